// Memory reports: DumpSystem writes the process's memory picture into the log
// folder, OsMemFreeChunks answers the largest gaps, CleanRam flushes the file
// systems and trims the heap.
//
// The working set is the set of resident pages of the regions in
// /proc/self/maps (mincore tells which), walked in address order. The report
// runs right after an allocation failed, with the tracker lock held, so it
// formats into fixed buffers and writes with plain writes: nothing it calls
// allocates through the tracker. Addresses print as 16 hexadecimal digits.
// Regions above 4 GiB (sanitizer shadows and heaps, reservations) are not paged
// through, so that the walk stays bounded.
#include "os_cosmemshared.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platfilelock.h"
#include "os_platfolder.h"
#include "os_platpages.h"
#include "os_platsysinfo.h"
#include "os_platworkingset.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kUserTop = 1ull << 47;       // end of the user address space (x86-64)
constexpr uint64_t kRegionMax = 4ull << 30;     // larger regions are not paged through
constexpr uint64_t kBlock = 262144;             // one page-map line
// 262144 / 4096 gives 64 pages, so one page-map line covers 256 KiB with 64 characters. The block
// mask in PageMapVisitor needs kBlock to stay a power of two.
constexpr uint64_t kPagesPerBlock = kBlock / kPage;
// One byte per page, so the query buffer takes 4096 bytes of stack and covers 16 MiB of address
// space.
constexpr size_t kResidentBatch = 4096;         // pages per residency query
constexpr uint32_t kModulesMax = 256;
constexpr size_t kModuleLine = 512;
constexpr double kMegabyte = 1000000.0;

// A negative value means the real clock is used; zero or more replaces it, together with the
// milliseconds below.
std::atomic<int64_t> s_i64FixedSeconds{-1};
std::atomic<int32_t> s_i32FixedMilliseconds{0};

// Local time now (or the fixed time of a test).
void Now(struct tm* a_ptm, int* a_piMilliseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t timeNow = ts.tv_sec;
    *a_piMilliseconds = static_cast<int>(ts.tv_nsec / 1000000);
    // The seconds are loaded before the milliseconds, the reverse of the order in which
    // OsMemReportSetTimeForTest stores them. A reader that sees newly fixed seconds therefore also
    // sees the milliseconds that belong to them.
    int64_t i64Fixed = s_i64FixedSeconds.load();
    if (i64Fixed >= 0)
    {
        timeNow = static_cast<time_t>(i64Fixed);
        *a_piMilliseconds = s_i32FixedMilliseconds.load();
    }
    // When the conversion fails the fields are cleared, so that the file name and the heading are
    // formatted from zeros rather than from an uninitialised structure.
    if (!localtime_r(&timeNow, a_ptm))
    {
        std::memset(a_ptm, 0, sizeof(*a_ptm));
    }
}

// ---------------------------------------------------------------- the walk

struct Chunk
{
    uint64_t u64Start;
    // For a used chunk this is the start address of its last page, not the address after it: a run
    // of three pages from 0x1000 has the end 0x3000 and the size 0x3000.
    uint64_t u64End;
    uint64_t u64Size;
};

// The 16 largest chunks seen, in ascending order of size.
struct ChunkTable
{
    // Starts with all sizes zero, so the first offers displace empty entries. Entries that are not
    // filled stay zero and are still printed or returned.
    Chunk achunk[OS_MEM_CHUNKS] = {};

    void Offer(uint64_t a_u64Start, uint64_t a_u64End, uint64_t a_u64Size)
    {
        // Entry 0 is the smallest one kept, so this one comparison decides whether the offer
        // belongs in the table. An offer equal to the smallest is refused, which keeps the earlier
        // chunk.
        if (a_u64Size <= achunk[0].u64Size)
        {
            return;
        }
        achunk[0] = Chunk{a_u64Start, a_u64End, a_u64Size};
        // The new entry replaces the smallest and moves up until its upper neighbour is no
        // smaller. With the sizes 1, 4, 9 at the bottom, an offer of 6 gives 6, 4, 9, then 4, 6,
        // 9, and stops there because 9 is not below 6.
        for (uint32_t u32 = 1; u32 < OS_MEM_CHUNKS && achunk[u32].u64Size < achunk[u32 - 1].u64Size; ++u32)
        {
            Chunk chunk = achunk[u32];
            achunk[u32] = achunk[u32 - 1];
            achunk[u32 - 1] = chunk;
        }
    }
};

// Runs of resident pages ("used chunks") and the gaps before them ("free
// chunks"), fed page by page in ascending order.
struct Chunks
{
    uint64_t u64Pages = 0;
    uint32_t u32Free = 0;
    uint32_t u32Used = 0;
    ChunkTable tableFree;
    ChunkTable tableUsed;
    bool blRun = false;
    uint64_t u64RunFirst = 0;
    uint64_t u64RunLast = 0;
    // Zero at first, so the gap before the first resident page is measured from address 0.
    uint64_t u64PreviousEnd = 0;

    // Pages must arrive in ascending order without repeats. Only addresses are compared, so a run
    // continues across the border of two adjoining regions. The pages 0x1000, 0x2000 and 0x5000
    // make two runs: the third page does not follow 0x2000 directly, so it closes the first run
    // and opens another.
    void Page(uint64_t a_u64Page)
    {
        u64Pages++;
        if (blRun && a_u64Page == u64RunLast + kPage)
        {
            u64RunLast = a_u64Page;
            return;
        }
        // Must come before the gap is offered, because closing the old run sets u64PreviousEnd,
        // the lower bound of that gap.
        EndRun();
        u32Free++;
        tableFree.Offer(u64PreviousEnd, a_u64Page, a_u64Page - u64PreviousEnd + kPage);
        blRun = true;
        u64RunFirst = a_u64Page;
        u64RunLast = a_u64Page;
    }

    // Also has to be called once after the walk: the last run has no following page to close it
    // and would be missing from the count and the table. A second call changes nothing, as blRun
    // is already false. Afterwards u32Used equals u32Free, since each run was counted with the gap
    // before it; space after the last run is not counted.
    void EndRun()
    {
        if (blRun)
        {
            u32Used++;
            tableUsed.Offer(u64RunFirst, u64RunLast, u64RunLast - u64RunFirst + kPage);
            u64PreviousEnd = u64RunLast;
            blRun = false;
        }
    }
};

// Calls a_visitor.Page(region, page) for every resident page in address order.
template <typename Visitor>
struct ResidentWalk
{
    Visitor* pvisitor;

    // A static function with a context pointer, because OsPlatRegionsWalk takes a plain callback.
    // The context is the ResidentWalk object on the stack of WalkResident, so it is valid only
    // during that call.
    static bool OnRegion(const OsPlatRegion& a_osplatregion, void* a_pvContext)
    {
        Visitor* pvisitor = static_cast<ResidentWalk*>(a_pvContext)->pvisitor;
        if (a_osplatregion.u64Start >= kUserTop)
        {
            return false;
        }
        // A region of exactly 4 GiB is still paged through. A larger one adds no pages, but
        // returns true just as a fully walked region does.
        if (a_osplatregion.u64End - a_osplatregion.u64Start > kRegionMax)
        {
            return true;
        }
        uint8_t au8Resident[kResidentBatch];
        // Region bounds must be multiples of kPage, as each pass advances by whole pages. A region
        // of 5000 pages takes two queries, one of 4096 pages and one of 904.
        for (uint64_t u64 = a_osplatregion.u64Start; u64 < a_osplatregion.u64End;)
        {
            uint64_t u64Pages = (a_osplatregion.u64End - u64) / kPage;
            size_t sizetBatch = u64Pages < kResidentBatch ? static_cast<size_t>(u64Pages) : kResidentBatch;
            OsPlatPagesResident(u64, sizetBatch, au8Resident);
            for (size_t sizet = 0; sizet < sizetBatch;)
            {
                // Eight pages at a time while none of them is resident.
                uint64_t u64Eight = 0;
                // The shortcut applies only at multiples of eight with eight entries left, so the
                // copy stays inside the filled part of the buffer. In a batch of 10 pages, entries
                // 8 and 9 are tested singly. Once a group holds a resident page, its eight entries
                // are also tested one by one, which keeps the visits in address order.
                if (sizet % 8 == 0 && sizet + 8 <= sizetBatch)
                {
                    // Copied rather than read through a cast pointer, since the byte buffer
                    // guarantees neither the alignment nor the type of a 64-bit integer.
                    std::memcpy(&u64Eight, au8Resident + sizet, 8);
                    if (!u64Eight)
                    {
                        sizet += 8;
                        continue;
                    }
                }
                if (au8Resident[sizet])
                {
                    pvisitor->Page(a_osplatregion, u64 + sizet * kPage);
                }
                ++sizet;
            }
            u64 += sizetBatch * kPage;
        }
        return true;
    }
};

// The visitor keeps whatever it collected when the result is false, so callers check the result
// before using it as a complete picture. Visitors that hold back their last item need their
// closing call (EndRun or Flush) afterwards.
template <typename Visitor>
bool WalkResident(Visitor* a_pvisitor)
{
    ResidentWalk<Visitor> walk{a_pvisitor};
    return OsPlatRegionsWalk(&ResidentWalk<Visitor>::OnRegion, &walk);
}

struct ChunkVisitor
{
    Chunks chunks;
    void Page(const OsPlatRegion&, uint64_t a_u64Page) { chunks.Page(a_u64Page); }
};

// ---------------------------------------------------------------- the file

// Buffered plain writes to the report's descriptor.
class Writer
{
public:
    explicit Writer(int a_iFd) : m_iFd(a_iFd) {}

    // Splits the text wherever the buffer fills up: with 8190 of 8192 bytes used, a text of 5
    // bytes is stored as 2 bytes, a flush, and 3 bytes. The buffer is written out only when more
    // text arrives, so the last part stays in memory until the caller flushes; there is no
    // destructor that does it.
    void Put(const char* a_sz, size_t a_sizet)
    {
        while (a_sizet)
        {
            if (m_sizetUsed == sizeof(m_szBuffer))
            {
                Flush();
            }
            size_t sizetPart = sizeof(m_szBuffer) - m_sizetUsed < a_sizet ? sizeof(m_szBuffer) - m_sizetUsed : a_sizet;
            std::memcpy(m_szBuffer + m_sizetUsed, a_sz, sizetPart);
            m_sizetUsed += sizetPart;
            a_sz += sizetPart;
            a_sizet -= sizetPart;
        }
    }
    void Put(const char* a_sz) { Put(a_sz, std::strlen(a_sz)); }

    // Formats into a fixed line, so one call yields at most 1023 characters and anything longer is
    // cut.
    __attribute__((format(printf, 2, 3))) void Printf(const char* a_szFormat, ...)
    {
        char szLine[1024];
        va_list valist;
        va_start(valist, a_szFormat);
        int iLength = std::vsnprintf(szLine, sizeof(szLine), a_szFormat, valist);
        va_end(valist);
        if (iLength > 0)
        {
            // vsnprintf returns the length the whole text would have had, which can exceed the
            // buffer. It is limited to the characters actually stored, without the terminating
            // zero.
            Put(szLine, static_cast<size_t>(iLength) < sizeof(szLine) ? static_cast<size_t>(iLength) : sizeof(szLine) - 1);
        }
    }

    void Flush()
    {
        for (size_t sizetDone = 0; sizetDone < m_sizetUsed;)
        {
            ssize_t sst = write(m_iFd, m_szBuffer + sizetDone, m_sizetUsed - sizetDone);
            // A signal that arrived before anything was written is no failure, so the same bytes
            // are tried again.
            if (sst < 0 && errno == EINTR)
            {
                continue;
            }
            if (sst <= 0)
            {
                // The mark is never cleared, so one failed write makes the whole report count as
                // failed, even if later writes succeed.
                m_blFailed = true;
                break;
            }
            sizetDone += static_cast<size_t>(sst);
            m_u64Written += static_cast<uint64_t>(sst);
        }
        // Also done after a failure, where the unwritten bytes are dropped. Put relies on an empty
        // buffer after each flush; with a full one it could not make progress.
        m_sizetUsed = 0;
    }

    bool Failed() const { return m_blFailed; }
    // Counts bytes accepted by write, not those still buffered, so it gives the report's length
    // only after the last Flush.
    uint64_t Written() const { return m_u64Written; }

private:
    // Borrowed: whoever created the Writer closes the descriptor.
    int m_iFd;
    char m_szBuffer[8192];
    size_t m_sizetUsed = 0;
    uint64_t m_u64Written = 0;
    bool m_blFailed = false;
};

const char kTildes[] = "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~";
// 73 tildes and the terminating zero.
static_assert(sizeof(kTildes) == 74);

// An address as the report prints it: 16 upper-case hexadecimal digits.
struct Addr
{
    char sz[17];
    explicit Addr(uint64_t a_u64) { std::snprintf(sz, sizeof(sz), "%016llX", static_cast<unsigned long long>(a_u64)); }
};

void ChunkLines(Writer* a_pwriter, const char* a_szTitle, const ChunkTable& a_table)
{
    a_pwriter->Put(a_szTitle);
    // Counts down, since the table is ascending and the report shows the largest chunk first. The
    // decrement happens in the test, so the body sees 15 to 0 and the unsigned index does not wrap
    // inside it.
    for (uint32_t u32 = OS_MEM_CHUNKS; u32-- > 0;)
    {
        const Chunk& chunk = a_table.achunk[u32];
        // The temporary Addr objects live until the end of the full statement, so their text is
        // still valid while Printf reads it.
        a_pwriter->Printf("  %s:%s %12.3f MB\r\n", Addr(chunk.u64Start).sz, Addr(chunk.u64End).sz,
                          static_cast<double>(chunk.u64Size) / kMegabyte);
    }
    a_pwriter->Put("\r\n");
}

// The module lines, collected in memory of their own (never the tracker's).
struct Modules
{
    char (*aszLine)[kModuleLine];
    uint32_t u32Count;
};

void OnModule(const OsPlatModule& a_osplatmodule, void* a_pvContext)
{
    Modules* pmodules = static_cast<Modules*>(a_pvContext);
    if (pmodules->u32Count < kModulesMax)
    {
        std::snprintf(pmodules->aszLine[pmodules->u32Count], kModuleLine, "%s %10d %s\r\n",
                      Addr(a_osplatmodule.u64Base).sz, static_cast<int>(a_osplatmodule.u64Size), a_osplatmodule.szPath);
        // A cut line still ends its line.
        char* szLine = pmodules->aszLine[pmodules->u32Count];
        // snprintf stores at most 511 characters, so a length of 511 means the line was cut or
        // just fitted. Positions 509 and 510 then become the line end; for a line that just
        // fitted, they already held it.
        if (std::strlen(szLine) == kModuleLine - 1)
        {
            szLine[kModuleLine - 3] = '\r';
            szLine[kModuleLine - 2] = '\n';
        }
    }
    // Counts modules beyond the limit as well, although their lines are not stored, so that
    // ModuleTable can tell how many there were.
    pmodules->u32Count++;
}

void ModuleTable(Writer* a_pwriter)
{
    // One mapping holds both parts: 256 lines of 512 bytes (131072 bytes), then 256 pointers. The
    // pointers start at a multiple of 512 and are therefore aligned.
    size_t sizetBytes = kModulesMax * kModuleLine + kModulesMax * sizeof(char*);
    void* pv = mmap(nullptr, sizetBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> GlobalAlloc failed...");
        // Only the module table is left out; the caller goes on with the rest of the report.
        return;
    }
    Modules modules{static_cast<char(*)[kModuleLine]>(pv), 0};
    OsPlatModulesWalk(OnModule, &modules);
    if (modules.u32Count > kModulesMax)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> Only got %d of %d modules...", static_cast<int>(modules.u32Count),
               static_cast<int>(kModulesMax));
        // The count went past the array, so it is brought back to the lines that exist before
        // anything is indexed with it.
        modules.u32Count = kModulesMax;
    }
    // Sorted as byte strings (insertion sort of the line pointers).
    char** apszSorted = reinterpret_cast<char**>(static_cast<char*>(pv) + kModulesMax * kModuleLine);
    for (uint32_t u32 = 0; u32 < modules.u32Count; ++u32)
    {
        char* szLine = modules.aszLine[u32];
        uint32_t u32At = u32;
        // Each line begins with its base address as 16 digits of fixed width, so byte order is
        // also address order. Only pointers move, not the 512-byte lines.
        for (; u32At > 0 && std::strcmp(apszSorted[u32At - 1], szLine) > 0; --u32At)
        {
            apszSorted[u32At] = apszSorted[u32At - 1];
        }
        apszSorted[u32At] = szLine;
    }
    a_pwriter->Put("DLLs\r\nAddress    Size     Filename\r\n");
    a_pwriter->Put(kTildes);
    a_pwriter->Put("\r\n");
    for (uint32_t u32 = 0; u32 < modules.u32Count; ++u32)
    {
        a_pwriter->Put(apszSorted[u32]);
    }
    // Comes last, because the sorted pointers and the lines both lie in this mapping; Put has
    // copied or written the text by then.
    munmap(pv, sizetBytes);
}

// One character per page: "." not resident, else by the protection; upper
// case for a shared mapping.
char PageChar(const OsPlatRegion& a_osplatregion)
{
    char ch;
    // The tests go from the strongest right to the weakest, so a page that is both writable and
    // executable shows as x, and g remains for a page with no access at all.
    if (a_osplatregion.blExecute)
    {
        ch = 'x';
    }
    else if (a_osplatregion.blWrite)
    {
        // A private writable view of a file is copy-on-write.
        ch = (a_osplatregion.blFile && !a_osplatregion.blShared) ? 'c' : 'w';
    }
    else if (a_osplatregion.blRead)
    {
        ch = 'r';
    }
    else
    {
        ch = 'g';
    }
    // Shifts the letter by the distance between the two cases: w becomes W for a shared writable
    // page.
    return a_osplatregion.blShared ? static_cast<char>(ch - 'a' + 'A') : ch;
}

struct PageMapVisitor
{
    Writer* pwriter;
    // UINT64_MAX stands for "no block open" here and for "nothing printed yet" in u64Printed. It
    // cannot be a real block address, as those are multiples of 262144.
    uint64_t u64Block = UINT64_MAX;
    uint64_t u64Printed = UINT64_MAX;
    // One character more than the pages of a block: the last stays zero and ends the string for
    // Printf.
    char szLine[kPagesPerBlock + 1] = {};

    void Page(const OsPlatRegion& a_osplatregion, uint64_t a_u64Page)
    {
        // Pages in the first 256 KiB of the address space are left out of the map.
        if (a_u64Page < kBlock)
        {
            return;
        }
        // Rounds down to the start of the block: page 0x43000 belongs to block 0x40000 and sets
        // character 3 of its line.
        uint64_t u64Block = a_u64Page & ~(kBlock - 1);
        if (u64Block != this->u64Block)
        {
            // The finished line has to be printed before the buffer is refilled with dots for the
            // new block.
            Flush();
            this->u64Block = u64Block;
            std::memset(szLine, '.', kPagesPerBlock);
        }
        szLine[(a_u64Page - u64Block) / kPage] = PageChar(a_osplatregion);
    }

    // Prints the open block, if there is one. It must be called once more after the walk, since no
    // later page pushes out the last line.
    void Flush()
    {
        if (u64Block == UINT64_MAX)
        {
            return;
        }
        // A blank line marks skipped blocks, which had no resident page. After 0x40000 the block
        // 0x80000 follows directly, while 0xC0000 gets a blank line before it.
        if (u64Printed != UINT64_MAX && u64Block != u64Printed + kBlock)
        {
            pwriter->Put("\r\n");
        }
        pwriter->Printf("%s %s\r\n", Addr(u64Block).sz, szLine);
        u64Printed = u64Block;
        u64Block = UINT64_MAX;
    }
};

// Opens the report file (open always, write, shared with nobody): the
// descriptor, or -1.
int OpenReport(const char* a_szPath)
{
    char szAbsolute[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
    {
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a pipe without a reader. O_TRUNC is absent, so an existing file keeps its
    // content until the checks below have passed.
    const int iBase = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // Exclusive creation comes first because its outcome tells a new file from a found one, and
    // only a found one needs the owner and link checks.
    int iFd = OsFileOpenAbsolute(szAbsolute, iBase | O_CREAT | O_EXCL);
    bool blCreated = iFd >= 0;
    if (iFd < 0 && errno == EEXIST)
    {
        iFd = OsFileOpenAbsolute(szAbsolute, iBase);
    }
    // A file found under the name must be this user's own with no other name:
    // one planted in the log folder (another user's, or a hard link to a file
    // elsewhere) would receive the report.
    struct stat st;
    // The checks use the open descriptor rather than the path, so they concern the very file that
    // will be written, even if the name is changed meanwhile.
    if (iFd >= 0 && (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) ||
                     (!blCreated && (st.st_uid != geteuid() || st.st_nlink != 1)) ||
                     OsPlatFileShareLock(iFd, true) != OS_PLATLOCK_TAKEN))
    {
        close(iFd);
        return -1;
    }
    if (blCreated)
    {
        // Applied only to a file created here; one that already existed keeps its permissions.
        OsCfgSecurityApplyFd(OsCfgGetFileSecurityAttributes(), iFd);
    }
    return iFd;
}
} // namespace

void OsMemReportSetTimeForTest(int64_t a_i64Seconds, int32_t a_i32Milliseconds)
{
    // The milliseconds go first, so that they are in place once the seconds switch the fixed time
    // on. Negative seconds switch back to the real clock.
    s_i32FixedMilliseconds.store(a_i32Milliseconds);
    s_i64FixedSeconds.store(a_i64Seconds);
}

// Leaves a_szOut untouched when it returns false. At 09:05:07.042, "dump.txt" becomes
// "dump_090507042.txt", "dump" becomes "dump_090507042", and a null name gives
// "TqvMem_090507042.txt".
bool OsMemReportPath(const char* a_szLogDirectory, const char* a_szFile, int a_iHour, int a_iMinute, int a_iSecond,
                     int a_iMillisecond, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szLogDirectory || !a_szLogDirectory[0] || a_sizetOut < 2)
    {
        return false;
    }
    char szSuffix[32];
    std::snprintf(szSuffix, sizeof(szSuffix), "_%02d%02d%02d%03d", a_iHour, a_iMinute, a_iSecond, a_iMillisecond);
    // The name and the path are whole or refused: a cut name is another
    // file, and a log folder that does not fit must not leave the name alone,
    // a report in the current folder.
    char szName[OS_PATH_SIZE];
    int iName = 0;
    if (a_szFile)
    {
        // The last dot counts, so "a.b.txt" keeps "a.b" in front of the time and ".txt" after it.
        const char* szDot = std::strrchr(a_szFile, '.');
        if (szDot)
        {
            iName = std::snprintf(szName, sizeof(szName), "%.*s%s%s", static_cast<int>(szDot - a_szFile), a_szFile,
                                  szSuffix, szDot);
        }
        else
        {
            iName = std::snprintf(szName, sizeof(szName), "%s%s", a_szFile, szSuffix);
        }
    }
    else
    {
        iName = std::snprintf(szName, sizeof(szName), "TqvMem%s.txt", szSuffix);
    }
    char szPath[OS_PATH_SIZE];
    // snprintf returns the length it needed, so a value of at least the buffer size means the name
    // was cut. The name is checked as a single component before it is joined to the folder.
    if (iName < 0 || static_cast<size_t>(iName) >= sizeof(szName) || !OsFileIsPlainComponent(szName) ||
        !OsFilePathJoin(szPath, sizeof(szPath), a_szLogDirectory, {szName}))
    {
        return false;
    }
    if (std::strlen(szPath) >= a_sizetOut)
    {
        return false;
    }
    SStrCpy(a_szOut, a_sizetOut, szPath);
    return true;
}

// Returns 0 when the whole report was written and the file closed without error, otherwise 1.
// Without a configuration there is no log folder, so no path can be formed and the result is 1.
int32_t OsMemReportWrite(const char* a_szFile)
{
    struct tm tmNow;
    int iMilliseconds = 0;
    Now(&tmNow, &iMilliseconds);
    const char* szLogDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
    char szPath[OS_PATH_SIZE] = {};
    int iFd = -1;
    if (OsMemReportPath(szLogDirectory, a_szFile, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, iMilliseconds, szPath,
                        sizeof(szPath)))
    {
        iFd = OpenReport(szPath);
    }
    if (iFd < 0)
    {
        // An empty szPath means the path itself could not be formed, so the message names the
        // requested file instead.
        OS_LOG(OS_LOG_ERROR, "mem>>> error creating...<%s>", szPath[0] ? szPath : (a_szFile ? a_szFile : ""));
        return 1;
    }
    Writer writer(iFd);
    ChunkVisitor chunkvisitor;
    // The first of two walks. The heading and the chunk tables need its totals before the page map
    // can be written. Residency can change between the walks, so the map need not match the totals
    // exactly.
    bool blWalked = WalkResident(&chunkvisitor);
    chunkvisitor.chunks.EndRun();
    if (!blWalked)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> QueryWorkingSet failed...");
        close(iFd);
        return 1;
    }
    OsPlatMemoryStatus status;
    OsPlatMemoryStatusGet(&status);

    writer.Printf("TQV Memory Dump (%04d/%02d/%02d %02d:%02d:%02d.%03d)\r\n\r\n", tmNow.tm_year + 1900,
                  tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, iMilliseconds);
    char szApplication[OS_PATH_SIZE] = {};
    char szModule[OS_PATH_SIZE] = {};
    OsPlatModulePath(szApplication, sizeof(szApplication));
    OsCfgGetModuleFileName(OsCfgGetModuleHandle(), szModule, sizeof(szModule), false);
    const Chunks& chunks = chunkvisitor.chunks;
    writer.Printf("Application:          %s\r\nModule:               %s\r\n\r\n"
                  "Memory Load:          %d%% in use\r\n"
                  "Total Physical:   %12.3f MB\r\nTotal Virtual:    %12.3f MB\r\nTotal Pagefile:   %12.3f MB\r\n"
                  "Avail Physical:   %12.3f MB\r\nAvail Virtual:    %12.3f MB\r\nAvail Pagefile:   %12.3f MB\r\n"
                  "Avail Extended:   %12.3f MB\r\n\r\n"
                  "Bytes:            %12.3f MB\r\nPages:            %12d\r\nFree Chunks:      %12d\r\n"
                  "Used Chunks:      %12d\r\n\r\n",
                  szApplication, szModule, static_cast<int>(status.u32Load),
                  static_cast<double>(status.u64TotalPhysical) / kMegabyte,
                  static_cast<double>(status.u64TotalVirtual) / kMegabyte,
                  static_cast<double>(status.u64TotalPageFile) / kMegabyte,
                  static_cast<double>(status.u64AvailablePhysical) / kMegabyte,
                  static_cast<double>(status.u64AvailableVirtual) / kMegabyte,
                  static_cast<double>(status.u64AvailablePageFile) / kMegabyte, 0.0,
                  static_cast<double>(chunks.u64Pages * kPage) / kMegabyte, static_cast<int>(chunks.u64Pages),
                  static_cast<int>(chunks.u32Free), static_cast<int>(chunks.u32Used));
    ChunkLines(&writer, "Top 16 Largest Contiguous Free Chunks in User-Space:\r\n", chunks.tableFree);
    ChunkLines(&writer, "Top 16 Largest Contiguous Used Chunks in User-Space:\r\n", chunks.tableUsed);
    ModuleTable(&writer);
    writer.Put("\r\nKey\r\n");
    writer.Put(kTildes);
    writer.Put("\r\n\r\nr - readonly          w - read/write       x - executable\r\n"
               "c - copy-on-write     g - guard page       ? - not accessed\r\n"
               ". - free              (uppercase means it's shared)\r\n\r\n"
               "Memory Dump\r\n");
    writer.Put(kTildes);
    writer.Put("\r\n\r\n");
    PageMapVisitor pagemapvisitor{&writer};
    WalkResident(&pagemapvisitor);
    pagemapvisitor.Flush();
    writer.Flush();
    // Open-always keeps an older file's tail: the report ends where it ends.
    if (!writer.Failed())
    {
        ftruncate(iFd, static_cast<off_t>(writer.Written()));
    }
    int iClose = close(iFd);
    // Errors of delayed writing can surface only at the close, so its result counts as well.
    return (iClose == 0 && !writer.Failed()) ? 0 : 1;
}

int32_t COsMem::DumpSystem(const char* a_szFile)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> DumpSystem running...");
    return OsMemReportWrite(a_szFile);
}

void COsMem::CleanRam()
{
    int64_t i64Physical = g_poscfg ? g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false) : 0;
    int64_t i64Virtual = g_poscfg ? g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false) : 0;
    OS_LOG(OS_LOG_ERROR, "mem>>> CleanRam Before: FreePhysical:%lld FreeVirtual:%lld", static_cast<long long>(i64Physical),
           static_cast<long long>(i64Virtual));
    // Every file system's dirty buffers, then the heap's free pages and the
    // large areas kept for reuse.
    sync();
    // The argument 0 asks for no spare room to be kept at the top of the heap.
    malloc_trim(0);
    OsPlatPagesReleaseKept();
    i64Physical = g_poscfg ? g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false) : 0;
    i64Virtual = g_poscfg ? g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, false) : 0;
    OS_LOG(OS_LOG_ERROR, "mem>>> CleanRam After:  FreePhysical:%lld FreeVirtual:%lld", static_cast<long long>(i64Physical),
           static_cast<long long>(i64Virtual));
}

EOSSTS OsMemFreeChunks(OsMemFreeChunkList* a_posmemlist)
{
    if (!a_posmemlist)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> a_posmemlist is null...");
        return OS_STS_FAILURE;
    }
    // Cleared before the walk, so a caller that gets a failure finds zeros in the list.
    std::memset(a_posmemlist, 0, sizeof(*a_posmemlist));
    ChunkVisitor chunkvisitor;
    if (!WalkResident(&chunkvisitor))
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> QueryWorkingSet failed...");
        return OS_STS_FAILURE;
    }
    chunkvisitor.chunks.EndRun();
    // The full table size, even when fewer gaps were found; the surplus entries then have the size
    // 0.
    a_posmemlist->u64Count = OS_MEM_CHUNKS;
    for (uint32_t u32 = 0; u32 < OS_MEM_CHUNKS; ++u32)
    {
        // Reverses the ascending table: entry 0 of the list takes the last chunk, the largest.
        a_posmemlist->au64Size[u32] = chunkvisitor.chunks.tableFree.achunk[OS_MEM_CHUNKS - 1 - u32].u64Size;
    }
    return OS_STS_SUCCESS;
}
