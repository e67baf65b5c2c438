// The memory tracker: blocks from the runtime heap, "global" memory or
// committed pages, each registered in a fixed table of 2,048 slots with its
// kind and size, with counters, traces and a dump.
//
// On Linux global memory is the runtime heap as well (its size is what
// malloc_usable_size reports), a movable block is never moved (its handle is
// its address, locking only counts), and committed pages come from mmap.
#include "os_cosmem.h"

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmemimpl.h"
#include "os_cosmemshared.h"
#include "os_cosstring.h"
#include "os_platpages.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

COsMem* g_posmem = nullptr;

size_t OsMemPageSize()
{
    static const size_t s_sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return s_sizetPage;
}

namespace
{
// The configuration item that decides whether a host's entry points are used.
constexpr uint32_t kCfgKeyForceUseGlobalAlloc = 246;

// Trace characters by record type, for "+" and for "-" lines.
constexpr const char kTypeCharsPlus[] = ".mgvfe..";
constexpr const char kTypeCharsMinus[] = ".mgvfed..";

char TypeChar(const char* a_szTable, int32_t a_i32Type)
{
    return (a_i32Type >= 0 && a_i32Type <= OS_MEMTYPE_LAST) ? a_szTable[a_i32Type] : '.';
}

bool IsDebug()
{
    return OsLogIsDebug();
}

bool HeapCheck()
{
    COsLog* poslog = g_poslog;
    return poslog && (poslog->GetDebug() & OS_LOG_DEBUGBIT_HEAPCHECK);
}

// A line at the caller's source position.
#define MEM_LOG_AT(file, line, level, ...) COsLog::Printf(g_poslog, (file), (line), (level), __VA_ARGS__)

size_t RoundToPages(size_t a_sizet)
{
    return (a_sizet + OsMemPageSize() - 1) & ~(OsMemPageSize() - 1);
}

// The implementation, or null after the log line that every operation of a
// manager without implementation writes.
COsMemImpl* ImplOrReport(COsMemImpl* a_pimpl)
{
    if (!a_pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> m_posmemimpl is null...");
    }
    return a_pimpl;
}

// An allocation without a manager: two lines that point at the caller, and null.
void* RefuseWithoutManager(const char* a_szFile, int a_iLine)
{
    OS_LOG(OS_LOG_ERROR, "mem>>> m_posmemimpl is null...");
    MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_WARNING, "mem>>> Error occurred here...");
    return nullptr;
}

// False, after the two lines that point at the caller, for a null block.
bool BlockGiven(const void* a_pvBlock, const char* a_szFile, int a_iLine)
{
    if (!a_pvBlock)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Attempt to free a NULL value...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    return a_pvBlock != nullptr;
}

// One trace line of a block: type character, a three-character sign ("+  ",
// "-  ", "-* ", "-**"), the block, its size, the counters and the name.
void Trace(const char* a_szFile, int a_iLine, uint32_t a_u32Level, char a_chType, const char* a_szSign,
           const void* a_pvBlock, uint64_t a_u64Size, const OsMemCounters& a_counters, const char* a_szName)
{
    MEM_LOG_AT(a_szFile, a_iLine, a_u32Level,
               "mem>>> %c%s AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s", a_chType,
               a_szSign, a_pvBlock, static_cast<unsigned long long>(a_u64Size), a_counters.i32Ac, a_counters.i32Fc,
               a_counters.i32Cc, static_cast<unsigned long long>(a_counters.u64Cb),
               static_cast<unsigned long long>(a_counters.u64Pb), a_szName ? a_szName : "");
}

// A zero-filled heap block. The heap's per-thread cache serves small blocks
// to malloc but not to calloc, which takes the arena (and its lock) every
// time: a small block is taken from the cache and cleared here. Larger ones
// go to calloc, which need not clear pages it knows are fresh.
void* HeapZeroed(size_t a_sizetTotal)
{
    constexpr size_t kCachedBlock = 1024;
    if (a_sizetTotal > kCachedBlock)
    {
        return std::calloc(1, a_sizetTotal);
    }
    void* pv = std::malloc(a_sizetTotal);
    // The compiler would fold malloc and the clearing back into calloc.
    asm("" : "+r"(pv));
    if (pv)
    {
        std::memset(pv, 0, a_sizetTotal);
    }
    return pv;
}

// Address ranges reserved by OsMemReserveVirtual, with their sizes for the release.
std::mutex s_mutexReserved;
std::map<void*, size_t> s_mapReserved;

// A new zero-filled block of the total size by the trace class and method:
// committed pages, a runtime-heap block or a global block (the heap's block,
// with the size the heap reports). The block stays null when the system
// refuses it or the method is unknown (with its line).
void ObtainBlock(int32_t a_i32Method, uint32_t a_u32Flags, size_t a_sizetTotal, void** a_ppvBlock,
                 uint64_t* a_pu64Size, int32_t* a_pi32Type)
{
    if ((a_u32Flags & 0x7FFF) == OS_MEM_FLAG_VIRTUAL)
    {
        size_t sizetPages = RoundToPages(a_sizetTotal);
        *a_ppvBlock = OsPlatPagesAlloc(sizetPages, true);
        *a_pu64Size = sizetPages;
        *a_pi32Type = OS_MEMTYPE_VIRTUAL;
        return;
    }
    if (a_i32Method == OS_MEM_METHOD_MALLOC)
    {
        *a_ppvBlock = HeapZeroed(a_sizetTotal);
        *a_pu64Size = a_sizetTotal;
        *a_pi32Type = OS_MEMTYPE_MALLOC;
        return;
    }
    if (a_i32Method == OS_MEM_METHOD_GLOBALALLOC)
    {
        *a_ppvBlock = HeapZeroed(a_sizetTotal);
        *a_pu64Size = *a_ppvBlock ? malloc_usable_size(*a_ppvBlock) : 0;
        *a_pi32Type = OS_MEMTYPE_GLOBALALLOC;
        return;
    }
    OS_LOG(OS_LOG_WARNING, "mem>>> unrecognized method...%d", a_i32Method);
}

// Releases a block by its type; false for a type that is not released here.
bool ReleaseByType(int32_t a_i32Type, void* a_pvBlock, uint64_t a_u64Size)
{
    switch (a_i32Type)
    {
        case OS_MEMTYPE_MALLOC:
        case OS_MEMTYPE_GLOBALALLOC: std::free(a_pvBlock); return true;
        case OS_MEMTYPE_VIRTUAL: OsPlatPagesFree(a_pvBlock, static_cast<size_t>(a_u64Size), false); return true;
        default: return false;
    }
}
} // namespace

// ---------------------------------------------------------------- the manager

COsMem::COsMem(int32_t a_i32Method, int32_t a_i32Release) : m_posmemimpl(nullptr)
{
    g_posmem = this;
    m_posmemimpl = new (std::nothrow) COsMemImpl();
    if (m_posmemimpl && (!m_posmemimpl->m_arecord || !m_posmemimpl->m_ashard))
    {
        delete m_posmemimpl;
        m_posmemimpl = nullptr;
    }
    if (m_posmemimpl)
    {
        m_posmemimpl->m_i32Method = a_i32Method;
        m_posmemimpl->m_i32Release = a_i32Release;
    }
}

COsMem::~COsMem()
{
    if (m_posmemimpl && m_posmemimpl->m_poslnkGlobals.load())
    {
        GlobalsDestroy();
    }
    if (m_posmemimpl && m_posmemimpl->m_i32Release)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(m_posmemimpl));
        delete m_posmemimpl;
        m_posmemimpl = nullptr;
    }
    if (g_posmem == this)
    {
        g_posmem = nullptr;
    }
}

int32_t COsMem::GetMethod() const
{
    return m_posmemimpl ? m_posmemimpl->m_i32Method : 0;
}

void* COsMem::Alloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                    const char* a_szName)
{
    COsMemImpl* pimpl = m_posmemimpl;
    if (!pimpl)
    {
        return RefuseWithoutManager(a_szFile, a_iLine);
    }
    if (a_sizetBytes == 0)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> a_sizetBytes is 0...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_WARNING, "mem>>> Error occurred here (we're going to keep going)...");
    }
    // A size whose total with the pad (or its page rounding) overflows is refused.
    if (a_sizetBytes > SIZE_MAX - OS_MEM_PAD - OsMemPageSize())
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> a_sizetBytes is too large...%zu", a_sizetBytes);
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_WARNING, "mem>>> Error occurred here...");
        return nullptr;
    }
    size_t sizetTotal = a_sizetBytes + OS_MEM_PAD;
    // The block comes from the heap (or the pages from the kernel) before the
    // tracker lock is taken, so that threads wait on each other only for the
    // tracker's own few steps. A hand-over may go to a host's entry points,
    // which are read under the lock: that path allocates there.
    void* pvBlock = nullptr;
    uint64_t u64Size = 0;
    int32_t i32Type = OS_MEMTYPE_UNDEFINED;
    const bool blEarly = !(a_u32Flags & OS_MEM_FLAG_HANDOVER);
    if (blEarly)
    {
        ObtainBlock(pimpl->m_i32Method, a_u32Flags, sizetTotal, &pvBlock, &u64Size, &i32Type);
    }
    // The common case, a heap block or pages without tracing or checks,
    // needs only the lock of the block's shard.
    if (a_iLock && pvBlock && !IsDebug() && !HeapCheck() && pimpl->AddFast(pvBlock, u64Size, i32Type))
    {
        return pvBlock;
    }
    if (a_iLock)
    {
        pimpl->Lock();
    }
    OsMemCounters& counters = pimpl->Global();
    counters.i32Ac++;
    counters.i32Cc++;
    if (HeapCheck() && !pimpl->Validate())
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> HeapValidate before allocation failed...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }

    OsMemRecord* precord = nullptr;
    if (!blEarly && pimpl->m_pfnalloc)
    {
        pvBlock = pimpl->m_pfnalloc(a_sizetBytes);
        u64Size = a_sizetBytes;
        i32Type = OS_MEMTYPE_DSM;
        precord = pimpl->Manage(pvBlock, nullptr, nullptr, OS_MEMTRACKER_ADD);
        if (pvBlock && !precord)
        {
            OS_LOG(OS_LOG_WARNING, ">>> memory manager failed to allocate...");
        }
    }
    else
    {
        if (!blEarly)
        {
            ObtainBlock(pimpl->m_i32Method, a_u32Flags, sizetTotal, &pvBlock, &u64Size, &i32Type);
        }
        if (pvBlock)
        {
            precord = pimpl->Manage(pvBlock, nullptr, nullptr, OS_MEMTRACKER_ADD);
            if (!precord)
            {
                // Every slot is taken: the block is kept aside so that it can be released.
                OS_LOG(OS_LOG_WARNING, "mem>>> memory manager failed to allocate...");
                pimpl->m_mapAside[pvBlock] = OsMemAside{static_cast<eosmemtype>(i32Type), u64Size};
                pimpl->CountAside(u64Size);
            }
        }
    }
    uint32_t u32Slot = precord ? static_cast<uint32_t>(precord - pimpl->m_arecord) : 0;
    if (precord)
    {
        precord->eosmemtypeBlock = static_cast<eosmemtype>(i32Type);
        precord->u64Size = u64Size;
        precord->u64ViewOffset = 0;
        precord->u64ViewSize = u64Size;
        pimpl->CountAdded(u32Slot, u64Size);
    }
    if (HeapCheck() && !pimpl->Validate())
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> HeapValidate after allocation failed...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    if (IsDebug())
    {
        // A block without a tracker record (every slot taken) shows ".".
        Trace(a_szFile, a_iLine, a_u32Flags & 0xFFFF, precord ? TypeChar(kTypeCharsPlus, i32Type) : '.', "+  ",
              pvBlock, u64Size, pimpl->Sum(), a_szName);
    }
    if (pvBlock && (a_u32Flags & OS_MEM_FLAG_HANDOVER))
    {
        // The block now belongs to the receiving module.
        counters.i32Fc++;
        counters.i32Cc--;
        if (precord)
        {
            pimpl->CountRemoved(u32Slot, u64Size);
        }
        else if (pimpl->m_mapAside.erase(pvBlock))
        {
            counters.u64Cb -= u64Size;
        }
        if (IsDebug())
        {
            Trace(a_szFile, a_iLine, a_u32Flags & 0xFFFF, TypeChar(kTypeCharsMinus, i32Type), "-* ", pvBlock, u64Size,
                  pimpl->Sum(), a_szName);
        }
        if (precord)
        {
            pimpl->Manage(pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE);
        }
    }
    if (!pvBlock)
    {
        counters.i32Cc--;
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_WARNING, "mem>>> Error occurred here...");
        pimpl->DumpLocked(nullptr);
        OsMemReportWrite("TqvMemCrash.txt");
    }
    if (a_iLock)
    {
        pimpl->Unlock();
    }
    return pvBlock;
}

void COsMem::Free(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl || !BlockGiven(a_pvBlock, a_szFile, a_iLine))
    {
        return;
    }
    if ((a_u32Flags & OS_MEM_FLAG_HANDOVER) && !pimpl->m_pfnfree)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> freeing value given to us by another DLL...%p", a_pvBlock);
        std::free(a_pvBlock);
        return;
    }
    // The common case, a heap block or pages of the shard's own slots without
    // tracing or checks, needs only the lock of the block's shard.
    int32_t i32FastType = OS_MEMTYPE_UNDEFINED;
    uint64_t u64FastSize = 0;
    if (a_iLock && !(a_u32Flags & OS_MEM_FLAG_HANDOVER) && !IsDebug() && !HeapCheck() &&
        pimpl->RemoveFast(a_pvBlock, &i32FastType, &u64FastSize))
    {
        ReleaseByType(i32FastType, a_pvBlock, u64FastSize);
        return;
    }
    if (a_iLock)
    {
        pimpl->Lock();
    }
    int32_t i32Slot = pimpl->FindSlot(a_pvBlock);
    auto iterAside = i32Slot < 0 ? pimpl->m_mapAside.find(a_pvBlock) : pimpl->m_mapAside.end();
    if (i32Slot < 0 && iterAside == pimpl->m_mapAside.end())
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Can't find managed item...%p", a_pvBlock);
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
        if (a_iLock)
        {
            pimpl->Unlock();
        }
        return;
    }
    if (HeapCheck() && !pimpl->Validate())
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> HeapValidate before free failed...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    OsMemRecord* precord = i32Slot >= 0 ? &pimpl->m_arecord[i32Slot] : nullptr;
    int32_t i32Type = precord ? precord->eosmemtypeBlock : iterAside->second.eosmemtypeBlock;
    uint64_t u64Size = precord ? precord->u64Size : iterAside->second.u64Size;
    OsMemCounters& counters = pimpl->Global();
    counters.i32Fc++;
    counters.i32Cc--;
    if (precord)
    {
        pimpl->CountRemoved(static_cast<uint32_t>(i32Slot), u64Size);
    }
    else
    {
        counters.u64Cb -= u64Size;
    }
    if (IsDebug())
    {
        Trace(a_szFile, a_iLine, a_u32Flags & 0xFFF, TypeChar(kTypeCharsMinus, i32Type),
              (a_u32Flags & OS_MEM_FLAG_HANDOVER) ? "-**" : "-  ", a_pvBlock, u64Size, pimpl->Sum(),
              precord ? precord->szName : "");
    }
    bool blCheckAfter = true;
    // Heap blocks and pages go back to the system after the tracker lock is
    // released: the tracker no longer knows the block by then.
    bool blRelease = false;
    if (!precord)
    {
        pimpl->m_mapAside.erase(iterAside);
        blRelease = true;
    }
    else if (a_u32Flags & OS_MEM_FLAG_HANDOVER)
    {
        pimpl->Manage(a_pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE);
    }
    else
    {
        switch (i32Type)
        {
            case OS_MEMTYPE_MALLOC:
            case OS_MEMTYPE_GLOBALALLOC:
            case OS_MEMTYPE_VIRTUAL:
                pimpl->Manage(a_pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE);
                blRelease = true;
                break;
            case OS_MEMTYPE_MEMORYMAP:
                // Mapped views are released by the shared-memory unit that made them.
                OsMemSharedRelease(pimpl, precord, a_szFile, a_iLine);
                break;
            case OS_MEMTYPE_EXTERNAL: pimpl->Manage(a_pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE); break;
            case OS_MEMTYPE_DSM:
                if (pimpl->m_pfnfree)
                {
                    pimpl->Manage(a_pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE);
                    pimpl->m_pfnfree(a_pvBlock);
                }
                else
                {
                    OS_LOG(OS_LOG_WARNING, "mem>>> m_pfnfree is null...");
                    blCheckAfter = false;
                }
                break;
            default:
                OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized eosmemtype...%d", i32Type);
                MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
                pimpl->Manage(a_pvBlock, nullptr, precord, OS_MEMTRACKER_REMOVE);
                blCheckAfter = false;
                break;
        }
    }
    if (blCheckAfter && HeapCheck() && !pimpl->Validate())
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> HeapValidate after free failed...");
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    if (a_iLock)
    {
        pimpl->Unlock();
    }
    if (blRelease)
    {
        ReleaseByType(i32Type, a_pvBlock, u64Size);
    }
}

void COsMem::FreeExternal(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl || !BlockGiven(a_pvBlock, a_szFile, a_iLine))
    {
        return;
    }
    if (a_iLock)
    {
        pimpl->Lock();
    }
    if (IsDebug())
    {
        MEM_LOG_AT(a_szFile, a_iLine, a_u32Flags & 0xFFF, "mem>>> x   AD:%p ", a_pvBlock);
    }
    if (pimpl->m_pfnfree)
    {
        pimpl->m_pfnfree(a_pvBlock);
    }
    else
    {
        std::free(a_pvBlock);
    }
    if (a_iLock)
    {
        pimpl->Unlock();
    }
}

int32_t COsMem::RegisterExternal(void* a_pvAddress, uint64_t a_u64Size)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl)
    {
        return 1;
    }
    pimpl->Lock();
    OsMemCounters& counters = pimpl->Global();
    counters.i32Ac++;
    counters.i32Cc++;
    OsMemRecord* precord = pimpl->Manage(a_pvAddress, nullptr, nullptr, OS_MEMTRACKER_ADD);
    if (!precord)
    {
        counters.i32Cc--;
        OS_LOG(OS_LOG_WARNING, "mem>>> Manage failed...<%p>", a_pvAddress);
        pimpl->Unlock();
        return 1;
    }
    precord->eosmemtypeBlock = OS_MEMTYPE_EXTERNAL;
    precord->u64Size = a_u64Size;
    pimpl->CountAdded(static_cast<uint32_t>(precord - pimpl->m_arecord), a_u64Size);
    if (IsDebug())
    {
        OsMemCounters countersAll = pimpl->Sum();
        OS_LOG(OS_LOG_MEMVIRTUAL, "mem>>> e+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu",
               a_pvAddress, static_cast<unsigned long long>(a_u64Size), countersAll.i32Ac, countersAll.i32Fc,
               countersAll.i32Cc, static_cast<unsigned long long>(countersAll.u64Cb),
               static_cast<unsigned long long>(countersAll.u64Pb));
    }
    pimpl->Unlock();
    return 0;
}

void* COsMem::Lock(void* a_pvBlock)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl)
    {
        return nullptr;
    }
    if (!a_pvBlock)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> a_handle is null...");
        return nullptr;
    }
    pimpl->Lock();
    void* pvResult = nullptr;
    int32_t i32Slot = pimpl->FindSlot(a_pvBlock);
    if (i32Slot < 0)
    {
        pvResult = pimpl->m_pfnlock ? pimpl->m_pfnlock(a_pvBlock) : a_pvBlock;
    }
    else
    {
        OsMemRecord& record = pimpl->m_arecord[i32Slot];
        switch (record.eosmemtypeBlock)
        {
            case OS_MEMTYPE_GLOBALALLOC:
                record.u32LockCount++;
                pvResult = a_pvBlock; // a movable block never moves here
                break;
            case OS_MEMTYPE_DSM:
                if (pimpl->m_pfnlock)
                {
                    pvResult = pimpl->m_pfnlock(a_pvBlock);
                }
                else
                {
                    OS_LOG(OS_LOG_WARNING, "mem>>> m_pfnlock is null...");
                }
                break;
            default: OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized memtype...%d", record.eosmemtypeBlock); break;
        }
    }
    pimpl->Unlock();
    return pvResult;
}

void COsMem::Unlock(void* a_pvBlock)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl)
    {
        return;
    }
    if (!a_pvBlock)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> a_handle is null...");
        return;
    }
    pimpl->Lock();
    int32_t i32Slot = pimpl->FindSlot(a_pvBlock);
    if (i32Slot < 0)
    {
        if (pimpl->m_pfnunlock)
        {
            pimpl->m_pfnunlock(a_pvBlock);
        }
    }
    else
    {
        OsMemRecord& record = pimpl->m_arecord[i32Slot];
        switch (record.eosmemtypeBlock)
        {
            case OS_MEMTYPE_GLOBALALLOC:
                if (record.u32LockCount)
                {
                    record.u32LockCount--;
                }
                break;
            case OS_MEMTYPE_DSM:
                if (pimpl->m_pfnunlock)
                {
                    pimpl->m_pfnunlock(a_pvBlock);
                }
                else
                {
                    OS_LOG(OS_LOG_WARNING, "mem>>> m_pfnunlock is null...");
                }
                break;
            default: OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized memtype...%d", record.eosmemtypeBlock); break;
        }
    }
    pimpl->Unlock();
}

int32_t COsMem::SetAccess(void* a_pvAddress, eosmemaccess a_eosmemaccess)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl)
    {
        return 1;
    }
    pimpl->Lock();
    int32_t i32Result = 1;
    int32_t i32Slot = pimpl->FindSlot(a_pvAddress);
    if (i32Slot < 0)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> SetAccess on unmanaged handle...");
    }
    else if (pimpl->m_arecord[i32Slot].eosmemtypeBlock != OS_MEMTYPE_VIRTUAL)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized memtype...%d", pimpl->m_arecord[i32Slot].eosmemtypeBlock);
    }
    else if (a_eosmemaccess != OS_MEMACCESS_READONLY && a_eosmemaccess != OS_MEMACCESS_READWRITE)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized a_eosmemaccess...%d", a_eosmemaccess);
    }
    else if (mprotect(a_pvAddress, static_cast<size_t>(pimpl->m_arecord[i32Slot].u64Size),
                      a_eosmemaccess == OS_MEMACCESS_READONLY ? PROT_READ : PROT_READ | PROT_WRITE) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> VirtualProtect failed...");
    }
    else
    {
        i32Result = 0;
    }
    pimpl->Unlock();
    return i32Result;
}

int32_t COsMem::SetMemoryManager(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                                 OsMemPfnUnlock a_pfnunlock)
{
    COsMemImpl* pimpl = ImplOrReport(m_posmemimpl);
    if (!pimpl)
    {
        return 1;
    }
    if (!a_pfnalloc || !a_pfnfree || !a_pfnlock || !a_pfnunlock)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> null argument...");
        return 1;
    }
    long lForce = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, kCfgKeyForceUseGlobalAlloc) : 0;
    pimpl->Lock();
    if (lForce == 1)
    {
        pimpl->m_pfnalloc = a_pfnalloc;
        pimpl->m_pfnfree = a_pfnfree;
        pimpl->m_pfnlock = a_pfnlock;
        pimpl->m_pfnunlock = a_pfnunlock;
    }
    else
    {
        pimpl->m_pfnalloc = nullptr;
        pimpl->m_pfnfree = nullptr;
        pimpl->m_pfnlock = nullptr;
        pimpl->m_pfnunlock = nullptr;
    }
    pimpl->Unlock();
    if (lForce == 1)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> using DSM...");
    }
    else
    {
        OS_LOG_DBG(lForce == 2 ? OS_LOG_DEBUG : OS_LOG_ERROR, "mem>>> not using DSM (using GlobalAlloc)...");
    }
    return 0;
}

void COsMem::Dump(const void* a_pvAddress)
{
    if (!ImplOrReport(m_posmemimpl))
    {
        return;
    }
    // Taken here so that the dump never reads a slot that another thread changes.
    m_posmemimpl->Lock();
    m_posmemimpl->DumpLocked(a_pvAddress);
    m_posmemimpl->Unlock();
}

uint32_t COsMem::GetAllocationGranularity() const
{
    return m_posmemimpl ? static_cast<uint32_t>(OS_MEM_ALLOCATION_GRANULARITY) : 1;
}

bool COsMem::GetCounters(OsMemCounters* a_pcounters) const
{
    if (!m_posmemimpl || !a_pcounters)
    {
        return false;
    }
    m_posmemimpl->Lock();
    *a_pcounters = m_posmemimpl->Sum();
    m_posmemimpl->Unlock();
    return true;
}

void* OsMemAlloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                 const char* a_szName)
{
    if (!g_posmem)
    {
        // Before the services start and after they stop (tools and tests use
        // helpers without the services), blocks come untracked from the
        // runtime heap, with the same pad, and OsMemFree gives them back.
        return a_sizetBytes <= SIZE_MAX - OS_MEM_PAD ? std::calloc(1, a_sizetBytes + OS_MEM_PAD) : nullptr;
    }
    return g_posmem->Alloc(a_sizetBytes, a_szFile, a_iLine, a_u32Flags, a_iLock, a_szName);
}

void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock)
{
    if (!g_posmem)
    {
        std::free(a_pvBlock);
        return;
    }
    g_posmem->Free(a_pvBlock, a_szFile, a_iLine, a_u32Flags, a_iLock);
}

void OsMemDump(const void* a_pvAddress)
{
    if (g_posmem)
    {
        g_posmem->Dump(a_pvAddress);
    }
}

void* OsMemReserveVirtual(uint64_t a_u64Size)
{
    if (a_u64Size == 0)
    {
        OS_LOG(OS_LOG_WARNING, "a_u64Size is 0...");
        return nullptr;
    }
    if (a_u64Size > SIZE_MAX - OsMemPageSize())
    {
        OS_LOG(OS_LOG_WARNING, "a_u64Size is too large...%llu", static_cast<unsigned long long>(a_u64Size));
        return nullptr;
    }
    // Reserved without any access (no read-write-execute memory); committing
    // a part later means changing its protection.
    size_t sizetRange = RoundToPages(static_cast<size_t>(a_u64Size));
    void* pv = mmap(nullptr, sizetRange, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED)
    {
        OS_LOG(OS_LOG_WARNING, "mmap failed...%llu", static_cast<unsigned long long>(a_u64Size));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s_mutexReserved);
    s_mapReserved[pv] = sizetRange;
    return pv;
}

void OsMemFreeVirtual(void* a_pvAddress)
{
    if (!a_pvAddress)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexReserved);
    auto iter = s_mapReserved.find(a_pvAddress);
    if (iter == s_mapReserved.end())
    {
        OS_LOG(OS_LOG_WARNING, "not a reserved range...%p", a_pvAddress);
        return;
    }
    munmap(iter->first, iter->second);
    s_mapReserved.erase(iter);
}
