// Whole pages from the kernel for large buffers, and the few kept for reuse.
#include "os_platpages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace
{
constexpr size_t kHugePage = 2u * 1024u * 1024u;
constexpr size_t kKeptAreas = 32;
constexpr size_t kKeptZeroAreas = 8;

size_t PageSize()
{
    static const size_t s_sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return s_sizetPage;
}

size_t WholePages(size_t a_sizet)
{
    return (a_sizet + PageSize() - 1) & ~(PageSize() - 1);
}

// Areas of half a huge page or more are whole huge pages, so that every page
// of them can be a huge one. Smaller areas for reuse are a power of two of
// pages, so that a buffer a little larger or smaller than the last one
// still finds it kept; smaller zero areas are whole pages.
size_t RoundedSize(size_t a_sizet, bool a_blReuse)
{
    if (a_sizet >= kHugePage / 2)
    {
        return (a_sizet + kHugePage - 1) & ~(kHugePage - 1);
    }
    if (!a_blReuse)
    {
        return WholePages(a_sizet);
    }
    size_t sizetRounded = PageSize();
    while (sizetRounded < a_sizet)
    {
        sizetRounded *= 2;
    }
    return sizetRounded;
}

// Areas kept for reuse: a faulted-in page costs far more than reusing one
// (measured here 240 ms against 6 ms for 60 MiB of fresh pages, and
// nothing for kept ones), as the heap keeps what it may hand out again.
// The first few megabytes are kept as they were left, like the heap's free
// blocks; marking an area reclaimable and writing it again costs a fault per
// page (about 1 ms per 8 MiB of huge pages, 5 ms per 4 MiB of small ones),
// so only huge-page areas beyond those are kept so.
struct KeptArea
{
    void* pv;
    size_t sizet;
    bool blAsLeft; // kept as its last user left it, not marked reclaimable
};
std::mutex s_mutexKept;
KeptArea s_akept[kKeptAreas];
size_t s_sizetKept = 0;
size_t s_sizetKeptAsLeft = 0; // of s_sizetKept, in areas kept as they were left

void* TakeKept(size_t a_sizetRounded)
{
    std::lock_guard<std::mutex> lock(s_mutexKept);
    for (KeptArea& kept : s_akept)
    {
        if (kept.pv && kept.sizet == a_sizetRounded)
        {
            void* pv = kept.pv;
            kept.pv = nullptr;
            s_sizetKept -= a_sizetRounded;
            s_sizetKeptAsLeft -= kept.blAsLeft ? a_sizetRounded : 0;
            return pv;
        }
    }
    return nullptr;
}

// Lists the area in a free place while the kept pages stay within
// OS_PLAT_PAGES_KEPT; false when it is not listed. The caller holds the mutex.
bool ListLocked(void* a_pv, size_t a_sizetRounded, bool a_blAsLeft)
{
    if (s_sizetKept + a_sizetRounded > OS_PLAT_PAGES_KEPT)
    {
        return false;
    }
    for (KeptArea& kept : s_akept)
    {
        if (!kept.pv)
        {
            kept = KeptArea{a_pv, a_sizetRounded, a_blAsLeft};
            s_sizetKept += a_sizetRounded;
            s_sizetKeptAsLeft += a_blAsLeft ? a_sizetRounded : 0;
            return true;
        }
    }
    return false;
}

// Keeps the area: as it is while the areas kept so stay within
// OS_PLAT_PAGES_KEPTASLEFT, else (huge pages only) marked reclaimable.
// False when it is not kept.
bool Keep(void* a_pv, size_t a_sizetRounded)
{
    {
        std::lock_guard<std::mutex> lock(s_mutexKept);
        if (s_sizetKeptAsLeft + a_sizetRounded <= OS_PLAT_PAGES_KEPTASLEFT)
        {
            return ListLocked(a_pv, a_sizetRounded, true);
        }
        if (a_sizetRounded < kHugePage)
        {
            return false;
        }
    }
    // The kernel may take the contents back when memory runs short; until
    // then a write finds the page still there, at the cost of a fault per
    // page (so per huge page here). Marked before it is listed, so that no
    // taker writes to it before the mark.
    madvise(a_pv, a_sizetRounded, MADV_FREE);
    std::lock_guard<std::mutex> lock(s_mutexKept);
    return ListLocked(a_pv, a_sizetRounded, false);
}

// Zero areas of small pages kept mapped after their release. Giving written
// pages back to the kernel costs far more than writing them (measured here:
// about 40 us to unmap an area of a few written pages, against 3 us to map
// one), and most releases come as the services stop, just before the process
// ends and the kernel takes back all of its memory in one pass. An area
// taken again is cleared then: its pages are dropped, and read zero when next
// touched, and it is made writable again. The caller of these holds
// s_mutexKept.
struct KeptZeroArea
{
    void* pv;
    size_t sizet;
};
KeptZeroArea s_akeptZero[kKeptZeroAreas];
size_t s_sizetKeptZero = 0;

void* TakeKeptZeroLocked(size_t a_sizetRounded)
{
    for (KeptZeroArea& kept : s_akeptZero)
    {
        if (kept.pv && kept.sizet == a_sizetRounded)
        {
            void* pv = kept.pv;
            kept.pv = nullptr;
            s_sizetKeptZero -= a_sizetRounded;
            return pv;
        }
    }
    return nullptr;
}

bool KeepZeroLocked(void* a_pv, size_t a_sizetRounded)
{
    if (s_sizetKeptZero + a_sizetRounded > OS_PLAT_PAGES_KEPTZERO)
    {
        return false;
    }
    for (KeptZeroArea& kept : s_akeptZero)
    {
        if (!kept.pv)
        {
            kept = KeptZeroArea{a_pv, a_sizetRounded};
            s_sizetKeptZero += a_sizetRounded;
            return true;
        }
    }
    return false;
}

// An area of a huge page or more starts on a huge-page boundary: only
// whole aligned huge pages can be given as such, and the small pages of an
// area marked reclaimable cost one fault each when written again (measured
// here: 5.5 ms to rewrite 4 MiB of small pages against 0.06 ms for two huge
// pages). The slack before and after the aligned span goes back at once.
void* MapHugeAligned(size_t a_sizetRounded)
{
    size_t sizetMapped = a_sizetRounded + kHugePage;
    void* pv = mmap(nullptr, sizetMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
    {
        return nullptr;
    }
    auto uptrMapped = reinterpret_cast<uintptr_t>(pv);
    uintptr_t uptrStart = (uptrMapped + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    size_t sizetHead = uptrStart - uptrMapped;
    size_t sizetTail = sizetMapped - sizetHead - a_sizetRounded;
    if (sizetHead)
    {
        munmap(pv, sizetHead);
    }
    if (sizetTail)
    {
        munmap(reinterpret_cast<void*>(uptrStart + a_sizetRounded), sizetTail);
    }
    // A hint only: where the system has huge pages to give, the area costs
    // a fault per huge page rather than one per page.
    madvise(reinterpret_cast<void*>(uptrStart), a_sizetRounded, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(uptrStart);
}
} // namespace

void* OsPlatPagesAlloc(size_t a_sizetBytes, bool a_blZero)
{
    if (a_sizetBytes == 0 || a_sizetBytes > SIZE_MAX / 2 - kHugePage)
    {
        return nullptr;
    }
    size_t sizetRounded = RoundedSize(a_sizetBytes, !a_blZero);
    if (sizetRounded >= kHugePage)
    {
        void* pv = a_blZero ? nullptr : TakeKept(sizetRounded);
        return pv ? pv : MapHugeAligned(sizetRounded);
    }
    if (a_blZero)
    {
        return OsPlatPagesAllocSparse(sizetRounded);
    }
    if (void* pv = TakeKept(sizetRounded))
    {
        return pv;
    }
    void* pv = mmap(nullptr, sizetRounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pv == MAP_FAILED ? nullptr : pv;
}

void* OsPlatPagesAllocSparse(size_t a_sizetBytes)
{
    if (a_sizetBytes == 0 || a_sizetBytes > SIZE_MAX / 2)
    {
        return nullptr;
    }
    size_t sizetRounded = WholePages(a_sizetBytes);
    void* pv = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutexKept);
        pv = TakeKeptZeroLocked(sizetRounded);
    }
    // Its last user may have left it read-only (a protected block).
    if (pv && madvise(pv, sizetRounded, MADV_DONTNEED) == 0 &&
        mprotect(pv, sizetRounded, PROT_READ | PROT_WRITE) == 0)
    {
        return pv;
    }
    if (pv)
    {
        munmap(pv, sizetRounded);
    }
    pv = mmap(nullptr, sizetRounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pv == MAP_FAILED ? nullptr : pv;
}

void OsPlatPagesFreeSparse(void* a_pv, size_t a_sizetBytes)
{
    if (!a_pv)
    {
        return;
    }
    size_t sizetRounded = WholePages(a_sizetBytes);
    {
        std::lock_guard<std::mutex> lock(s_mutexKept);
        if (KeepZeroLocked(a_pv, sizetRounded))
        {
            return;
        }
    }
    munmap(a_pv, sizetRounded);
}

size_t OsPlatPagesKept()
{
    std::lock_guard<std::mutex> lock(s_mutexKept);
    return s_sizetKept;
}

size_t OsPlatPagesKeptZero()
{
    std::lock_guard<std::mutex> lock(s_mutexKept);
    return s_sizetKeptZero;
}

void OsPlatPagesReleaseKept()
{
    KeptArea akept[kKeptAreas];
    KeptZeroArea akeptZero[kKeptZeroAreas];
    {
        std::lock_guard<std::mutex> lock(s_mutexKept);
        std::copy(std::begin(s_akept), std::end(s_akept), akept);
        std::fill(std::begin(s_akept), std::end(s_akept), KeptArea{});
        std::copy(std::begin(s_akeptZero), std::end(s_akeptZero), akeptZero);
        std::fill(std::begin(s_akeptZero), std::end(s_akeptZero), KeptZeroArea{});
        s_sizetKept = 0;
        s_sizetKeptAsLeft = 0;
        s_sizetKeptZero = 0;
    }
    for (const KeptArea& kept : akept)
    {
        if (kept.pv)
        {
            munmap(kept.pv, kept.sizet);
        }
    }
    for (const KeptZeroArea& kept : akeptZero)
    {
        if (kept.pv)
        {
            munmap(kept.pv, kept.sizet);
        }
    }
}

void OsPlatPagesFree(void* a_pv, size_t a_sizetBytes, bool a_blKeep)
{
    if (!a_pv)
    {
        return;
    }
    size_t sizetRounded = RoundedSize(a_sizetBytes, a_blKeep);
    if (!a_blKeep && sizetRounded < kHugePage)
    {
        OsPlatPagesFreeSparse(a_pv, sizetRounded);
        return;
    }
    if (a_blKeep && Keep(a_pv, sizetRounded))
    {
        return;
    }
    munmap(a_pv, sizetRounded);
}
