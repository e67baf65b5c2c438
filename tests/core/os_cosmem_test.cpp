// The memory tracker: traces, counters, slots, kinds of blocks, failures.
#include "os_cosmem.h"
#include "os_cosmemutil.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Lets a refused allocation come back as null under the sanitizers too.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
// Each sanitizer runtime looks for a hook under its own name when it starts, so the option has to
// be given once for each of them.
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace
{
// A log in a scratch folder as the process-wide log, and a memory manager.
class MemTest
{
public:
    // The members are built in the order they are declared: folder, path, log, manager. The path
    // needs the folder and the log needs the path, so that order must be kept. Tests then call the
    // free functions such as OsMemAlloc without passing this manager.
    explicit MemTest(int32_t a_i32Debug, int32_t a_i32Method = OS_MEM_METHOD_MALLOC)
        : m_strPath(m_tempdir.Join("mem.log")),
          m_poslog(std::make_unique<COsLog>("tqvtest", m_strPath.c_str(), a_i32Debug, nullptr)),
          m_posmem(std::make_unique<COsMem>(a_i32Method, 1))
    {
        g_poslog = m_poslog.get();
    }
    ~MemTest()
    {
        // The manager goes first, while g_poslog still points at a live log for anything written
        // during its teardown. The global pointer is cleared next, before the members' own
        // destruction deletes the log.
        m_posmem.reset();
        g_poslog = nullptr;
    }

    // Messages written so far (header lines left out).
    std::vector<std::string> Messages() const
    {
        std::ifstream stream(m_strPath, std::ios::binary);
        std::vector<std::string> vstr;
        // Group 1 captures the text after the fixed prefix. The file is read in binary and getline
        // drops only the line feed, so the carriage return is still there and the pattern has to
        // match it. A line of another shape is skipped silently, which means a change to the log's
        // prefix would make every message disappear from the tests.
        static const std::regex s_regex(R"(^\d{5,} \d{12} .{32} +-?\d+ +-?\d+ T\d+ S\d V. (.*)\r$)");
        for (std::string str; std::getline(stream, str);)
        {
            std::smatch match;
            // Searching backwards from position 0 can match only at the start, so rfind(x, 0) == 0
            // is a "starts with" test. The tests below use the same idiom.
            if (std::regex_match(str, match, s_regex) && match[1].str().rfind("###", 0) != 0)
            {
                vstr.push_back(match[1].str());
            }
        }
        return vstr;
    }

    // Counts whole messages, not substrings, so an expected text must be complete. The log is read
    // afresh on each call and therefore includes what was written just before.
    size_t Count(const std::string& a_strMessage) const
    {
        std::vector<std::string> vstr = Messages();
        return static_cast<size_t>(std::count(vstr.begin(), vstr.end(), a_strMessage));
    }

    OsMemCounters Counters() const
    {
        OsMemCounters counters{};
        EXPECT_TRUE(m_posmem->GetCounters(&counters));
        return counters;
    }

    COsMem* Mem() { return m_posmem.get(); }

private:
    TqvTempDir m_tempdir;
    std::string m_strPath;
    std::unique_ptr<COsLog> m_poslog;
    std::unique_ptr<COsMem> m_posmem;
};

// The attribute is on a separate declaration because the compiler does not accept it in this
// position on a definition. It makes the compiler check the arguments of each call against its
// format.
std::string Format(const char* a_szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* a_szFormat, ...)
{
    char sz[512];
    va_list valist;
    va_start(valist, a_szFormat);
    // A text longer than 511 characters would be cut off here, and a comparison with the log would
    // then fail.
    vsnprintf(sz, sizeof(sz), a_szFormat, valist);
    va_end(valist);
    return sz;
}

// Protection of the mapping that holds the address, from /proc/self/maps ("rw-p").
std::string Protection(const void* a_pv)
{
    std::ifstream stream("/proc/self/maps");
    uintptr_t u = reinterpret_cast<uintptr_t>(a_pv);
    for (std::string str; std::getline(stream, str);)
    {
        unsigned long long ullStart = 0;
        unsigned long long ullEnd = 0;
        char szPerm[8] = {};
        // The end address of a mapping is exclusive, hence u < ullEnd. The width 7 leaves room for
        // the terminator in the 8-byte buffer, and the permissions take only four characters.
        if (sscanf(str.c_str(), "%llx-%llx %7s", &ullStart, &ullEnd, szPerm) == 3 && u >= ullStart && u < ullEnd)
        {
            return szPerm;
        }
    }
    // An empty string means that no mapping covers the address, which is how a test can tell a
    // released range from one that merely has no access.
    return "";
}

struct MethodCase
{
    int32_t i32Method;
    // The letter that the trace lines show for blocks of this method, as in "m+" and "m-".
    char chType;
};

TEST(Mem, TracesEveryBlockAndCountersReturnAfterFree)
{
    for (const MethodCase& methodcase : {MethodCase{OS_MEM_METHOD_MALLOC, 'm'}, MethodCase{OS_MEM_METHOD_GLOBALALLOC, 'g'}})
    {
        // A new manager for each method lets the counters start from zero, so the expected values
        // are the same in both passes.
        MemTest memtest(1, methodcase.i32Method);
        auto pu8 = static_cast<uint8_t*>(OsMemAlloc(100, "caller.cpp", 10, OS_MEM_FLAG_NORMAL, 1, "buffer"));
        ASSERT_NE(pu8, nullptr);
        EXPECT_TRUE(std::all_of(pu8, pu8 + 164, [](uint8_t u8) { return u8 == 0; })) << "zero-filled with its pad";
        // With the malloc method the tracker counts the bytes asked for plus the pad, 100 + 64 =
        // 164. With the other method it counts what the heap really set aside, which can be more
        // through rounding, so the expected value is asked of the heap while the block is still
        // live.
        unsigned long long ullSize =
            methodcase.i32Method == OS_MEM_METHOD_MALLOC ? 164 : static_cast<unsigned long long>(malloc_usable_size(pu8));
        OsMemCounters counters = memtest.Counters();
        EXPECT_EQ(counters.i32Ac, 1);
        EXPECT_EQ(counters.i32Cc, 1);
        EXPECT_EQ(counters.u64Cb, ullSize);
        OsMemFree(pu8, "caller.cpp", 11, OS_MEM_FLAG_NORMAL, 1);
        counters = memtest.Counters();
        EXPECT_EQ(counters.i32Cc, 0);
        EXPECT_EQ(counters.i32Fc, 1);
        EXPECT_EQ(counters.u64Cb, 0u);
        // The peak keeps its value after the free, while the current bytes go back to 0.
        EXPECT_EQ(counters.u64Pb, ullSize);
        std::vector<std::string> vstr = memtest.Messages();
        ASSERT_EQ(vstr.size(), 2u);
        // The counters in a trace line already include the operation it reports: the allocation
        // line shows one request, no free and one live block. The field widths matter, because the
        // whole line is compared.
        EXPECT_EQ(vstr[0], Format("mem>>> %c+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s",
                                  methodcase.chType, static_cast<void*>(pu8), ullSize, 1, 0, 1, ullSize, ullSize,
                                  "buffer"));
        // The line for a release ends after "FN:", since a free is given no name.
        EXPECT_EQ(vstr[1], Format("mem>>> %c-   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:",
                                  methodcase.chType, static_cast<void*>(pu8), ullSize, 1, 1, 0, 0ull, ullSize));
    }
}

TEST(Mem, DoubleFreeAndUnknownBlocksAreReportedAndLeftAlone)
{
    MemTest memtest(0);
    void* pv = OS_MEM_ALLOC(10);
    OS_MEM_FREE(pv);
    // The first free removed the record, so this address is now as unknown to the tracker as the
    // stack variable below. Both get the same message.
    OS_MEM_FREE(pv);
    int iLocal = 0;
    OS_MEM_FREE(&iLocal);
    OS_MEM_FREE(nullptr);
    EXPECT_EQ(memtest.Count(Format("mem>>> Can't find managed item...%p", pv)), 1u);
    EXPECT_EQ(memtest.Count(Format("mem>>> Can't find managed item...%p", static_cast<void*>(&iLocal))), 1u);
    EXPECT_EQ(memtest.Count("mem>>> Attempt to free a NULL value..."), 1u);
    // Each of the three refused frees adds this line: the repeated one, the stack address and the
    // null. The one valid free does not, and it alone is counted in i32Fc.
    EXPECT_EQ(memtest.Count("mem>>> The error occurred here..."), 3u);
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Fc, 1);
    EXPECT_EQ(counters.i32Cc, 0);
}

TEST(Mem, BlocksBeyondTheSlotsAreStillReleased)
{
    MemTest memtest(0);
    std::vector<void*> vpv;
    // The table has 2,048 slots, so 2,100 blocks leave 52 without one. Those callers still get
    // memory, and the counters include them, but each is reported twice in the log.
    for (int i = 0; i < 2100; ++i)
    {
        vpv.push_back(OS_MEM_ALLOC(static_cast<size_t>(i % 7 + 1)));
        ASSERT_NE(vpv.back(), nullptr);
    }
    EXPECT_EQ(memtest.Count("mem>>> No free slots..."), 52u);
    EXPECT_EQ(memtest.Count("mem>>> memory manager failed to allocate..."), 52u) << "the caller's refusal line";
    EXPECT_EQ(memtest.Counters().i32Cc, 2100);
    // Release in an order that mixes slot blocks and blocks kept aside.
    for (size_t i = 0; i < vpv.size(); i += 2)
    {
        // The even indexes go first and the odd ones after, so each pass releases blocks from the
        // slots (up to index 2047) and blocks kept aside (2048 to 2099).
        OS_MEM_FREE(vpv[i]);
    }
    for (size_t i = 1; i < vpv.size(); i += 2)
    {
        OS_MEM_FREE(vpv[i]);
    }
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Cc, 0);
    EXPECT_EQ(counters.u64Cb, 0u);
    EXPECT_EQ(counters.i32Fc, 2100);
    // The last block, index 2099, never had a slot. That its free raises no complaint shows the
    // search also covers the blocks kept aside.
    EXPECT_EQ(memtest.Count(Format("mem>>> Can't find managed item...%p", vpv.back())), 0u);
}

TEST(Mem, ABlockWithoutASlotIsTracedWithoutAType)
{
    // Traces stay off while the table fills, so the log does not gain a line for each of these
    // blocks and an address reused later cannot be matched to an earlier trace.
    MemTest memtest(0);
    std::vector<void*> vpv;
    for (uint32_t u32 = 0; u32 < OS_MEM_SLOTS; ++u32)
    {
        vpv.push_back(OS_MEM_ALLOC(8));
    }
    g_poslog->SetDebug(1);
    void* pvSpare = OsMemAlloc(8, "full.cpp", 9, OS_MEM_FLAG_NORMAL, 1, "spare");
    ASSERT_NE(pvSpare, nullptr);
    void* pvLast = vpv.back();
    OS_MEM_FREE(pvLast); // a slot again: its block is traced with its type
    void* pvSlot = OsMemAlloc(8, "full.cpp", 10, OS_MEM_FLAG_NORMAL, 1, "slot");
    // The freed pointer is replaced by the new one, so the clean-up loop releases each block
    // exactly once.
    vpv.back() = pvSlot;
    g_poslog->SetDebug(0);
    std::vector<std::string> vstr = memtest.Messages();
    auto Traced = [&](const std::string& a_strStart) {
        return std::count_if(vstr.begin(), vstr.end(), [&](const std::string& a_str) {
            return a_str.rfind(a_strStart, 0) == 0;
        });
    };
    // The dot is a literal character here, not a pattern: it stands where a block with a record
    // shows its type letter. The size is 8 + 64 = 72, and the blank after it keeps a longer number
    // such as 720 from matching.
    EXPECT_EQ(Traced(Format("mem>>> .+   AD:%p   SZ:72 ", pvSpare)), 1) << "no record, no type";
    EXPECT_EQ(Traced(Format("mem>>> m+   AD:%p   SZ:72 ", pvSlot)), 1);
    EXPECT_EQ(memtest.Count("mem>>> No free slots..."), 1u);
    EXPECT_EQ(memtest.Count("mem>>> memory manager failed to allocate..."), 1u);
    OS_MEM_FREE(pvSpare);
    for (void* pv : vpv)
    {
        OS_MEM_FREE(pv);
    }
    EXPECT_EQ(memtest.Counters().i32Cc, 0);
}

// The heap hands a block just given back out again, with the bytes its last
// user and the heap's own bookkeeping left in it: every new block is
// zero-filled all the same, pad included, small and large, with and
// without traces, by both methods.
TEST(Mem, ABlockTakenAgainIsZeroFilled)
{
    struct Case
    {
        int32_t i32Method;
        int32_t i32Debug;
        size_t sizetBytes;
    } acase[] = {
        {OS_MEM_METHOD_MALLOC, 0, 64},     {OS_MEM_METHOD_GLOBALALLOC, 0, 64},   {OS_MEM_METHOD_GLOBALALLOC, 0, 900},
        {OS_MEM_METHOD_MALLOC, 0, 5000},   {OS_MEM_METHOD_GLOBALALLOC, 0, 5000}, {OS_MEM_METHOD_MALLOC, 1, 64},
        {OS_MEM_METHOD_GLOBALALLOC, 1, 64},
    };
    for (const Case& c : acase)
    {
        MemTest memtest(c.i32Debug, c.i32Method);
        size_t sizetTotal = c.sizetBytes + OS_MEM_PAD;
        // The first round may get memory that was never used. Later rounds are the ones likely to
        // receive the block released just before.
        for (int iRound = 0; iRound < 3; ++iRound)
        {
            auto pu8 = static_cast<uint8_t*>(OsMemAlloc(c.sizetBytes, "reuse.cpp", 7, OS_MEM_FLAG_NORMAL, 1, nullptr));
            ASSERT_NE(pu8, nullptr);
            EXPECT_TRUE(std::all_of(pu8, pu8 + sizetTotal, [](uint8_t u8) { return u8 == 0; }))
                << "method " << c.i32Method << " debug " << c.i32Debug << " size " << c.sizetBytes << " round "
                << iRound;
            // The pad is overwritten as well, so a later round would notice if only the requested
            // bytes were cleared.
            std::memset(pu8, 0xA5, sizetTotal);
            OsMemFree(pu8, "reuse.cpp", 8, OS_MEM_FLAG_NORMAL, 1);
        }
        EXPECT_EQ(memtest.Counters().i32Cc, 0);
    }
}

TEST(Mem, ZeroSizeGivesThePadAndTooLargeIsRefused)
{
    MemTest memtest(0);
    auto pu8 = static_cast<uint8_t*>(OsMemAlloc(0, "zero.cpp", 3, OS_MEM_FLAG_NORMAL, 1, nullptr));
    ASSERT_NE(pu8, nullptr);
    // Zero bytes plus the pad still make a real block of 64 bytes, which has to be freed like any
    // other.
    EXPECT_EQ(memtest.Counters().u64Cb, 64u);
    EXPECT_EQ(memtest.Count("mem>>> a_sizetBytes is 0..."), 1u);
    EXPECT_EQ(memtest.Count("mem>>> Error occurred here (we're going to keep going)..."), 1u);
    OS_MEM_FREE(pu8);

    // Adding the pad to this size would wrap around to 53 bytes and yield a tiny block for a huge
    // request. The size therefore has to be refused before the sum is used; the request counter
    // stays at 1, from the zero-size block above.
    EXPECT_EQ(OsMemAlloc(SIZE_MAX - 10, "big.cpp", 4, OS_MEM_FLAG_NORMAL, 1, nullptr), nullptr);
    EXPECT_EQ(memtest.Counters().i32Ac, 1) << "a refused size is no request";
}

TEST(Mem, AFailedAllocationDumpsTheTracker)
{
    MemTest memtest(0);
    void* pvKept = OS_MEM_ALLOC(8);
    // Unlike a size that wraps, 2^50 plus the pad is a valid number, so the request gets as far as
    // the allocator and fails there. That failure is what triggers the dump.
    EXPECT_EQ(OsMemAlloc(1ull << 50, "huge.cpp", 5, OS_MEM_FLAG_NORMAL, 1, nullptr), nullptr);
    EXPECT_EQ(memtest.Count("mem>>> Error occurred here..."), 1u);
    EXPECT_EQ(memtest.Count("mem>>> OsMemDump begin..."), 1u);
    EXPECT_EQ(memtest.Count(Format("mem>>> 0000       malloc %p(%p) s:72 o:0 v:72 f:(nil) m:(nil) <>", pvKept, pvKept)),
              1u);
    // The failed request leaves no trace in the live figures: one block of 8 + 64 = 72 bytes
    // remains.
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Cc, 1);
    EXPECT_EQ(counters.u64Cb, 72u);
    OS_MEM_FREE(pvKept);
}

TEST(Mem, DumpKeepsSlotOrderAndAFreedSlotIsReusedFirst)
{
    MemTest memtest(0);
    void* pv0 = OS_MEM_ALLOC(1);
    void* pv1 = OS_MEM_ALLOC(2);
    void* pv2 = OS_MEM_ALLOC(3);
    OS_MEM_FREE(pv1);
    // Slot 1 has just become free, so this fourth block is listed as 0001, between the first and
    // the third, and not as 0003.
    void* pv3 = OS_MEM_ALLOC(4);
    OsMemDump(nullptr);
    std::vector<std::string> vstr = memtest.Messages();
    std::vector<std::string> vstrExpected = {
        "mem>>> OsMemDump begin...",
        Format("mem>>> 0000       malloc %p(%p) s:65 o:0 v:65 f:(nil) m:(nil) <>", pv0, pv0),
        Format("mem>>> 0001       malloc %p(%p) s:68 o:0 v:68 f:(nil) m:(nil) <>", pv3, pv3),
        Format("mem>>> 0002       malloc %p(%p) s:67 o:0 v:67 f:(nil) m:(nil) <>", pv2, pv2),
        "mem>>> OsMemDump end...",
    };
    // Comparing the complete list also shows that ordinary allocations and frees write nothing at
    // debug level 0.
    EXPECT_EQ(vstr, vstrExpected);
    for (void* pv : {pv0, pv2, pv3})
    {
        OS_MEM_FREE(pv);
    }
}

TEST(Mem, CommittedPagesAndTheirProtection)
{
    MemTest memtest(0);
    void* pv = OsMemAlloc(5000, "pages.cpp", 1, OS_MEM_FLAG_VIRTUAL, 1, nullptr);
    ASSERT_NE(pv, nullptr);
    size_t sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % sizetPage, 0u);
    // Committed memory is counted in whole pages. With pages of 4,096 bytes, 5,000 + 64 = 5,064
    // bytes become (5,064 + 4,095) / 4,096 = 2 pages, or 8,192 bytes.
    EXPECT_EQ(memtest.Counters().u64Cb, ((5064 + sizetPage - 1) / sizetPage) * sizetPage);
    EXPECT_EQ(memtest.Mem()->SetAccess(pv, OS_MEMACCESS_READONLY), 0);
    // The kernel's own view of the mapping is checked, so a return value of 0 without a real
    // change of protection would not pass.
    EXPECT_EQ(Protection(pv), "r--p");
    EXPECT_EQ(memtest.Mem()->SetAccess(pv, OS_MEMACCESS_READWRITE), 0);
    EXPECT_EQ(Protection(pv), "rw-p");
    EXPECT_EQ(memtest.Mem()->SetAccess(pv, static_cast<eosmemaccess>(7)), 1);
    OsMemFree(pv, "pages.cpp", 2, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(memtest.Counters().u64Cb, 0u);

    void* pvHeap = OS_MEM_ALLOC(10);
    // Heap blocks share their pages with other blocks, so protection is changed only for page
    // allocations. A heap block is refused with 1 and a message.
    EXPECT_EQ(memtest.Mem()->SetAccess(pvHeap, OS_MEMACCESS_READONLY), 1);
    EXPECT_EQ(memtest.Count("mem>>> Unrecognized memtype...1"), 1u);
    OS_MEM_FREE(pvHeap);
}

TEST(Mem, ReservedRangesHaveNoAccess)
{
    MemTest memtest(0);
    void* pv = OsMemReserveVirtual(1 << 20);
    ASSERT_NE(pv, nullptr);
    // The range holds its addresses but cannot be read, written or executed.
    EXPECT_EQ(Protection(pv), "---p") << "never read-write-execute";
    OsMemFreeVirtual(pv);
    // Once freed, the address belongs to no mapping at all, which differs from the "---p" seen
    // while it was reserved.
    EXPECT_EQ(Protection(pv), "");
    EXPECT_EQ(OsMemReserveVirtual(0), nullptr);
    EXPECT_EQ(memtest.Count("a_u64Size is 0..."), 1u);
}

TEST(Mem, AHandedOverBlockLeavesTheTracker)
{
    MemTest memtest(1);
    // With the hand-over flag the tracker counts the block as allocated and released within the
    // same call. The log therefore has two lines, "m+" and then "m-*", while the memory itself
    // stays valid for its receiver.
    void* pv = OsMemAlloc(32, "give.cpp", 1, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_HANDOVER, 1, "gift");
    ASSERT_NE(pv, nullptr);
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Cc, 0);
    EXPECT_EQ(counters.i32Fc, 1);
    EXPECT_EQ(counters.u64Cb, 0u);
    std::vector<std::string> vstr = memtest.Messages();
    ASSERT_EQ(vstr.size(), 2u);
    EXPECT_EQ(vstr[0].rfind("mem>>> m+   AD:", 0), 0u) << vstr[0];
    EXPECT_EQ(vstr[1].rfind("mem>>> m-*  AD:", 0), 0u) << vstr[1];
    // The receiving side releases it without the tracker.
    OsMemFree(pv, "take.cpp", 2, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_HANDOVER, 1);
    // The same flag on the release skips the search for a record, which would find none. Freeing
    // without it would be reported as an unknown block.
    EXPECT_EQ(memtest.Count(Format("mem>>> freeing value given to us by another DLL...%p", pv)), 1u);
}

TEST(Mem, ExternalAndMovableBlocks)
{
    MemTest memtest(0, OS_MEM_METHOD_GLOBALALLOC);
    // Static storage makes the point of the test: this memory never came from the heap, so handing
    // it to the heap's free would be an error. It is counted as its 256 bytes, with no pad added.
    alignas(16) static uint8_t s_au8External[256];
    EXPECT_EQ(memtest.Mem()->RegisterExternal(s_au8External, sizeof(s_au8External)), 0);
    EXPECT_EQ(memtest.Counters().u64Cb, 256u);
    OS_MEM_FREE(s_au8External); // only forgotten, never released
    EXPECT_EQ(memtest.Counters().u64Cb, 0u);

    void* pvHandle = OsMemAlloc(40, "move.cpp", 1, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_MOVABLE, 1, nullptr);
    // For a movable block the allocation returns a handle, and the bytes may be used only through
    // the pointer that Lock gives, until Unlock. The later free takes the handle, not that
    // pointer.
    void* pv = memtest.Mem()->Lock(pvHandle);
    ASSERT_NE(pv, nullptr);
    std::memset(pv, 0x5a, 40);
    memtest.Mem()->Unlock(pvHandle);
    EXPECT_EQ(memtest.Mem()->Lock(nullptr), nullptr);
    OS_MEM_FREE(pvHandle);
    EXPECT_EQ(memtest.Counters().i32Cc, 0);
}

// A registered external block is traced as "e+" at the page-trace level
// (4352) and, released, as "e-" at the level of the release's flags less
// the bits above 0xFFF: memory-trace levels, written under debug bit 0x40
// (memory traces only) and not under bit 0x10 (wire traces only).
TEST(Mem, ExternalBlocksAreTracedWhenRegisteredAndReleased)
{
    for (int32_t i32Debug : {OS_LOG_DEBUGBIT_MEMONLY, OS_LOG_DEBUGBIT_WIREONLY})
    {
        MemTest memtest(i32Debug, OS_MEM_METHOD_GLOBALALLOC);
        alignas(16) static uint8_t s_au8External[512];
        ASSERT_EQ(memtest.Mem()->RegisterExternal(s_au8External, sizeof(s_au8External)), 0);
        // The flag says virtual although the block was registered as external. The record decides
        // how it is released, and the flag only sets the level of the trace.
        OsMemFree(s_au8External, "ext.cpp", 9, OS_MEM_FLAG_VIRTUAL, 1);
        std::vector<std::string> vstr = memtest.Messages();
        if (i32Debug == OS_LOG_DEBUGBIT_WIREONLY)
        {
            EXPECT_TRUE(vstr.empty()) << ::testing::PrintToString(vstr);
            // With the wire bit alone neither line may appear, so there is nothing further to
            // compare in this pass.
            continue;
        }
        ASSERT_EQ(vstr.size(), 2u) << ::testing::PrintToString(vstr);
        EXPECT_EQ(vstr[0].rfind(Format("mem>>> e+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:",
                                       static_cast<void*>(s_au8External), 512, 1, 0, 1, 512ull),
                                0),
                  0u)
            << vstr[0];
        EXPECT_EQ(vstr[1].rfind(Format("mem>>> e-   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:",
                                       static_cast<void*>(s_au8External), 512, 1, 1, 0, 0ull),
                                0),
                  0u)
            << vstr[1];
    }
}

TEST(Mem, WithoutAManagerBlocksComeUntrackedFromTheHeap)
{
    // The rest of the test means something only if no manager is alive, so it depends on every
    // earlier test having removed its own.
    ASSERT_EQ(g_posmem, nullptr);
    auto pu8 = static_cast<uint8_t*>(OS_MEM_ALLOC(10));
    ASSERT_NE(pu8, nullptr);
    // The pad is added on this path too: 10 + 64 = 74 bytes. The heap may round up, hence "at
    // least".
    EXPECT_GE(malloc_usable_size(pu8), 74u);
    EXPECT_TRUE(std::all_of(pu8, pu8 + 74, [](uint8_t u8) { return u8 == 0; }));
    OS_MEM_FREE(pu8);
    // The check against a size that wraps also holds when no manager is there.
    EXPECT_EQ(OS_MEM_ALLOC(SIZE_MAX - 10), nullptr);

    // A manager whose implementation is missing refuses.
    MemTest memtest(0);
    COsMemImpl* pimpl = memtest.Mem()->m_posmemimpl;
    memtest.Mem()->m_posmemimpl = nullptr;
    EXPECT_EQ(OS_MEM_ALLOC(10), nullptr);
    // The pointer has to be put back before memtest goes out of scope, so that the manager is
    // destroyed with its implementation in place.
    memtest.Mem()->m_posmemimpl = pimpl;
    EXPECT_EQ(memtest.Count("mem>>> m_posmemimpl is null..."), 1u);
}

TEST(Mem, EightThreadsKeepTheTrackerConsistent)
{
    // The heap check runs with the calls, while the wire bit keeps the memory traces of thousands
    // of operations out of the log.
    MemTest memtest(OS_LOG_DEBUGBIT_HEAPCHECK | OS_LOG_DEBUGBIT_WIREONLY);
    std::vector<std::thread> vthread;
    for (int t = 0; t < 8; ++t)
    {
        vthread.emplace_back([t] {
            std::vector<void*> vpv;
            for (int i = 0; i < 300; ++i)
            {
                vpv.push_back(OS_MEM_ALLOC(static_cast<size_t>(t * 10 + i % 13 + 1)));
                // After every third allocation the oldest block is freed, so allocations and frees
                // from all threads overlap. Each thread frees 100 blocks here and its remaining
                // 200 below, which gives 8 * 300 = 2,400 in total.
                if (i % 3 == 2)
                {
                    OS_MEM_FREE(vpv.front());
                    vpv.erase(vpv.begin());
                }
            }
            for (void* pv : vpv)
            {
                OS_MEM_FREE(pv);
            }
        });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Ac, 2400);
    EXPECT_EQ(counters.i32Fc, 2400);
    EXPECT_EQ(counters.i32Cc, 0);
    EXPECT_EQ(counters.u64Cb, 0u);
    for (const std::string& str : memtest.Messages())
    {
        // gtest assertions inside the threads are avoided; a failed heap check shows up as a
        // message in the log, which is searched after all threads have ended.
        EXPECT_EQ(str.find("HeapValidate"), std::string::npos) << str;
    }
}

// Threads that allocate in rounds, each from its own heap arena (so from its
// own tracker shard, where the allocator gives threads arenas of their own),
// with every thread's blocks live at once at the end of a round.
TEST(Mem, ThePeakCoversTheBlocksOfEveryThreadAtOnce)
{
    MemTest memtest(0);
    constexpr int kThreads = 4;
    struct Round
    {
        int aiBlocks[kThreads]; // blocks of 1,000 bytes per thread
        int iPeakBlocks;        // the peak after the round
    };
    // A lone thread sets the peak first; later rounds spread as many blocks
    // or more over every thread, so the peak is only right when the shards'
    // counts are added up at the moment they grow.
    const Round arounds[] = {
        {{10, 0, 0, 0}, 10}, {{3, 3, 2, 2}, 10}, {{3, 3, 3, 3}, 12}, {{0, 0, 0, 1}, 12}, {{6, 1, 6, 1}, 14},
    };
    constexpr uint64_t kBlock = 1000 + OS_MEM_PAD;
    for (const Round& round : arounds)
    {
        // The extra count is for the main thread. It gets past this latch only when all threads
        // hold their blocks, and the second latch stops them from freeing any until the counters
        // have been read.
        std::latch latchHeld(kThreads + 1);
        std::latch latchRelease(1);
        std::vector<std::thread> vthread;
        for (int t = 0; t < kThreads; ++t)
        {
            vthread.emplace_back([&, t] {
                std::vector<void*> vpv;
                for (int i = 0; i < round.aiBlocks[t]; ++i)
                {
                    vpv.push_back(OS_MEM_ALLOC(1000));
                }
                // This only counts down and does not wait; the thread is held by latchRelease on
                // the next line.
                latchHeld.count_down();
                latchRelease.wait();
                for (void* pv : vpv)
                {
                    OS_MEM_FREE(pv);
                }
            });
        }
        latchHeld.arrive_and_wait();
        int iLive = 0;
        for (int iBlocks : round.aiBlocks)
        {
            iLive += iBlocks;
        }
        OsMemCounters counters = memtest.Counters();
        EXPECT_EQ(counters.i32Cc, iLive);
        EXPECT_EQ(counters.u64Cb, static_cast<uint64_t>(iLive) * kBlock);
        EXPECT_EQ(counters.u64Pb, static_cast<uint64_t>(round.iPeakBlocks) * kBlock) << "round of " << iLive;
        // Without this the threads would wait for ever and the joins below would never return.
        latchRelease.count_down();
        for (std::thread& thread : vthread)
        {
            thread.join();
        }
        EXPECT_EQ(memtest.Counters().u64Cb, 0u);
    }
}

// Blocks freed by another thread than their own, the whole-tracker walks
// (dump, counters, named blocks) while the shards are busy, and a table
// that fills up from several threads at once.
TEST(Mem, ThreadsShareBlocksAndTheWholeTrackerWithoutLosingOne)
{
    MemTest memtest(0);
    constexpr int kThreads = 6;
    constexpr int kBlocks = 345; // 2,070 wanted: more than the slots
    // The outer vector has its full size from the start, so each thread can append to its own
    // inner vector without a lock and without moving the others.
    std::vector<std::vector<void*>> vvpv(kThreads);
    std::latch latchAllocated(kThreads);
    std::vector<std::thread> vthread;
    for (int t = 0; t < kThreads; ++t)
    {
        vthread.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i)
            {
                vvpv[t].push_back(OS_MEM_ALLOC(static_cast<size_t>(t + 1)));
                if (i % 50 == 0)
                {
                    OsMemCounters counters{};
                    memtest.Mem()->GetCounters(&counters);
                    // This must hold in every snapshot, even while other threads are changing the
                    // shards.
                    EXPECT_LE(counters.u64Cb, counters.u64Pb);
                    // Each thread asks for the same name seven times, at i = 0, 50 and so on up to
                    // 300, but holds at most one such block, which it releases once at the end.
                    void* pvNamed = memtest.Mem()->ThreadSafeAlloc("scratch", 16, "t.cpp", 1, OS_MEM_FLAG_NORMAL);
                    EXPECT_NE(pvNamed, nullptr);
                }
            }
            // Nobody frees before everyone has finished allocating. This makes the table overflow
            // for certain, and it also makes the neighbour's vector complete and visible before it
            // is read.
            latchAllocated.arrive_and_wait();
            // Every thread frees the blocks of the next one.
            for (void* pv : vvpv[(t + 1) % kThreads])
            {
                OS_MEM_FREE(pv);
            }
            memtest.Mem()->ThreadSafeFree("scratch", "t.cpp", 2, OS_MEM_FLAG_NORMAL);
        });
    }
    // The dumps run on the main thread while the others work, so how many blocks they list depends
    // on timing. Only their presence in the log is checked.
    for (int i = 0; i < 3; ++i)
    {
        OsMemDump(nullptr);
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    std::vector<std::string> vstr = memtest.Messages();
    auto Lines = [&](const std::string& a_strStart) {
        return static_cast<size_t>(std::count_if(vstr.begin(), vstr.end(), [&](const std::string& a_str) {
            return a_str.rfind(a_strStart, 0) == 0;
        }));
    };
    size_t sizetRefused = Lines("mem>>> No free slots...");
    EXPECT_EQ(sizetRefused, Lines("mem>>> memory manager failed to allocate..."));
    // Every slot was used before a block was kept aside: the named blocks
    // took some, so at least 2,070 + named - 2,048 were refused, and at most
    // that with every named block live at once.
    EXPECT_GE(sizetRefused, static_cast<size_t>(kThreads * kBlocks) - OS_MEM_SLOTS);
    // In numbers: 6 * 345 = 2,070 blocks against 2,048 slots gives at least 22 refusals, and with
    // six named blocks live at most 28. Timing decides where in that range a run ends.
    EXPECT_LE(sizetRefused, static_cast<size_t>(kThreads * kBlocks + kThreads) - OS_MEM_SLOTS);
    EXPECT_EQ(Lines("mem>>> Can't find managed item..."), 0u);
    EXPECT_GT(Lines("mem>>> OsMemDump begin..."), 0u);
    OsMemCounters counters = memtest.Counters();
    EXPECT_EQ(counters.i32Cc, 0);
    EXPECT_EQ(counters.u64Cb, 0u);
    EXPECT_EQ(counters.i32Ac, counters.i32Fc);
    // The heap check is switched on only now, for one validation of the heap after all the
    // cross-thread frees.
    g_poslog->SetDebug(OS_LOG_DEBUGBIT_HEAPCHECK);
    OsMemHeapValidate("t.cpp", 3);
    EXPECT_EQ(memtest.Count("mem>>> HeapValidate failed..."), 0u);
}

// A host's memory manager that counts its calls.
int s_iHostAllocs = 0;
int s_iHostLocks = 0;
void* HostAlloc(size_t a_sizet)
{
    ++s_iHostAllocs;
    // The memory is returned zeroed, as the tracker's own blocks are.
    return std::calloc(1, a_sizet);
}
void HostFree(void* a_pv)
{
    std::free(a_pv);
}
void* HostLock(void* a_pv)
{
    ++s_iHostLocks;
    // Returning the same address makes a handle and its locked pointer equal, so the counter is
    // what shows that the host's function was called.
    return a_pv;
}
void HostUnlock(void*) {}

TEST(Mem, AHostManagerIsUsedOnlyWhenTheConfigurationSaysSo)
{
    TqvTempDir tempdir;
    // The variable has to be set before the services start, and both objects are declared first so
    // that they outlive OsServicesStop at the end.
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    // A set of functions without a way to free is refused with 1.
    EXPECT_EQ(g_posmem->SetMemoryManager(HostAlloc, nullptr, HostLock, HostUnlock), 1);
    // The result is 0 even though the host's functions stay unused under the default setting: the
    // hand-over block below leaves the call count at 0.
    EXPECT_EQ(g_posmem->SetMemoryManager(HostAlloc, HostFree, HostLock, HostUnlock), 0);
    void* pv = OsMemAlloc(16, "dsm.cpp", 1, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_HANDOVER, 1, nullptr);
    EXPECT_EQ(s_iHostAllocs, 0) << "ForceUseGlobalAlloc is 2 by default";
    OsMemFree(pv, "dsm.cpp", 2, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_HANDOVER, 1);

    g_poscfg->Set(OS_CFGSECTION_MAIN, 246, "1");
    // The functions are registered again after the setting has changed, and the next hand-over
    // block then comes from HostAlloc.
    EXPECT_EQ(g_posmem->SetMemoryManager(HostAlloc, HostFree, HostLock, HostUnlock), 0);
    pv = OsMemAlloc(16, "dsm.cpp", 3, OS_MEM_FLAG_NORMAL | OS_MEM_FLAG_HANDOVER, 1, nullptr);
    EXPECT_EQ(s_iHostAllocs, 1);
    EXPECT_EQ(g_posmem->Lock(pv), pv);
    EXPECT_EQ(s_iHostLocks, 1) << "a handed-over block is locked by the host";
    // The block came from the host, so it is released through the manager's external path while
    // the services are still running.
    g_posmem->FreeExternal(pv, "dsm.cpp", 4, OS_MEM_FLAG_NORMAL, 1);
    OsServicesStop();
}
} // namespace
