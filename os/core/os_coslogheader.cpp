// The "###" start header of a new log path, the facts it prints about the
// machine and the program, the log's own bounded formatting (which reports
// to the standard error stream, never through the log), and the stack and
// process-memory figures of the stop trace.
#include "os_coscfg.h"
#include "os_cosstring.h"
#include "os_coslogimpl.h"
#include "os_cosresource.h"
#include "os_platerror.h"
#include "os_platfolder.h"
#include "os_platresource.h"
#include "os_platidentity.h"
#include "os_version.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// The services version printed in the first header line.
constexpr const char* kServicesVersion = "8.55.0.0";

// What the header says about the machine. Filled from the kernel's own
// answers; the system-information unit can take this over once it exists.
struct LogSystemFacts
{
    int iArchitecture;   // 9 x86-64, 12 ARM64, 0 other
    int iPageSize;
    // Low 32 bits of ullSystemAffinity, so processors from number 32 upwards do not show in it.
    uint32_t u32ActiveMask;
    int iProcessors;
    int iProcessorType;  // 8664 for x86-64
    int iProcessorLevel; // CPU family
    int iProcessorRevision; // model << 8 | stepping
    int iProcessBits;
    int iMachineBits;
    int iMhz;
    unsigned long long ullPhysTotal;
    unsigned long long ullPhysAvail;
    unsigned long long ullVirtTotal;
    unsigned long long ullVirtAvail;
    // Percent of physical memory in use. It stays 0 when the memory totals could not be read.
    int iMemoryLoad;
    unsigned long long ullProcessAffinity;
    unsigned long long ullSystemAffinity;
    // Points at a string literal from IntegrityName, so nobody frees it and it outlives the
    // struct.
    const char* szIntegrity;
    char szOsName[72];
    int iMajor;
    int iMinor;
    // Third number of the kernel release. It stays 0 when the release text has fewer numbers.
    int iBuild;
    int iPlatform;
    char szOsInfo[512];
};

// The number after "key" and ":" in the first matching line of a /proc file.
long long ProcNumber(const char* a_szFile, const char* a_szKey)
{
    // The "e" in the mode opens the file close-on-exec, so a program started by another thread
    // meanwhile does not inherit the descriptor.
    FILE* pfile = std::fopen(a_szFile, "re");
    if (!pfile)
    {
        // Zero stands for an unreadable file, a missing key and a real zero alike. Callers print
        // the figure as it is and cannot tell these cases apart.
        return 0;
    }
    char szLine[512];
    long long llValue = 0;
    size_t sizetKey = std::strlen(a_szKey);
    // A line longer than the buffer arrives in pieces, and each piece is compared with the key as
    // if it were a line of its own.
    while (std::fgets(szLine, sizeof(szLine), pfile))
    {
        if (std::strncmp(szLine, a_szKey, sizetKey) == 0)
        {
            const char* szColon = std::strchr(szLine, ':');
            // atoll skips the blanks after the colon and stops at the first character that is no
            // digit. "VmSize:   20480 kB" gives 20480, and "cpu MHz : 2894.560" gives 2894. Units
            // are dropped, so the caller has to scale.
            llValue = szColon ? std::atoll(szColon + 1) : 0;
            break;
        }
    }
    std::fclose(pfile);
    return llValue;
}

// Folds the platform's levels into the words the header prints. High and system share one word,
// and a level not listed here becomes "undefined" instead of failing.
const char* IntegrityName(uint32_t a_u32Level)
{
    switch (a_u32Level)
    {
        case OS_PLAT_INTEGRITY_LOW: return "low";
        case OS_PLAT_INTEGRITY_MEDIUM: return "medium";
        case OS_PLAT_INTEGRITY_HIGH:
        case OS_PLAT_INTEGRITY_SYSTEM: return "high";
        default: return "undefined";
    }
}

// Fills the facts from sysconf, /proc, sysinfo and uname. No step reports an error: one whose
// source fails leaves its fields at 0 or empty, so the header can still be written on a restricted
// system.
void GatherSystemFacts(LogSystemFacts* a_pfacts)
{
    // The later steps depend on this clearing: the affinity loop only ors bits in, sscanf may set
    // fewer than three numbers, and the names must be terminated even if uname fails.
    std::memset(a_pfacts, 0, sizeof(*a_pfacts));
#if defined(__x86_64__)
    a_pfacts->iArchitecture = 9;
    a_pfacts->iProcessorType = 8664;
#elif defined(__aarch64__)
    a_pfacts->iArchitecture = 12;
#endif
    a_pfacts->iPageSize = static_cast<int>(sysconf(_SC_PAGESIZE));
    a_pfacts->iProcessors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    a_pfacts->iProcessorLevel = static_cast<int>(ProcNumber("/proc/cpuinfo", "cpu family"));
    // The tab belongs to the key: it keeps "model name" from matching, which also begins with
    // "model". Model 85 with stepping 7 gives 85 << 8 | 7 = 21767.
    a_pfacts->iProcessorRevision = static_cast<int>((ProcNumber("/proc/cpuinfo", "model\t") << 8) |
                                                    ProcNumber("/proc/cpuinfo", "stepping"));
    a_pfacts->iMhz = static_cast<int>(ProcNumber("/proc/cpuinfo", "cpu MHz"));
    // Both bit counts come from the pointer size of this build: 8 bytes give 64.
    a_pfacts->iProcessBits = static_cast<int>(sizeof(void*) * 8);
    a_pfacts->iMachineBits = a_pfacts->iProcessBits;

    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (sched_getaffinity(0, sizeof(cpuset), &cpuset) == 0)
    {
        // The mask field has 64 bits, so processors beyond number 63 are left out even though
        // cpu_set_t can hold more.
        for (int i = 0; i < 64; ++i)
        {
            a_pfacts->ullProcessAffinity |= CPU_ISSET(i, &cpuset) ? (1ull << i) : 0;
        }
    }
    int iAll = a_pfacts->iProcessors < 64 ? a_pfacts->iProcessors : 64;
    // A shift by 64 is undefined for a 64-bit value, hence the separate case for a full mask. With
    // 8 processors the result is (1 << 8) - 1 = 0xff.
    a_pfacts->ullSystemAffinity = iAll >= 64 ? ~0ull : ((1ull << iAll) - 1);
    a_pfacts->u32ActiveMask = static_cast<uint32_t>(a_pfacts->ullSystemAffinity);

    struct sysinfo si;
    if (sysinfo(&si) == 0)
    {
        // sysinfo counts in units of mem_unit bytes. Widening before the multiplication keeps
        // large totals from overflowing where the counters are 32 bits wide.
        a_pfacts->ullPhysTotal = static_cast<unsigned long long>(si.totalram) * si.mem_unit;
        a_pfacts->ullPhysAvail = static_cast<unsigned long long>(si.freeram + si.bufferram) * si.mem_unit;
        // Guards the division below. With 16 GiB in total and 4 GiB available the load is 100 - 25
        // = 75; the quotient is cut off, so a fraction counts as load.
        if (a_pfacts->ullPhysTotal)
        {
            a_pfacts->iMemoryLoad =
                static_cast<int>(100 - (a_pfacts->ullPhysAvail * 100) / a_pfacts->ullPhysTotal);
        }
    }
    // The process's address space: 128 TiB of user space on x86-64, less what is mapped.
    a_pfacts->ullVirtTotal = 1ull << 47;
    // /proc gives VmSize in kB, hence the factor 1024. If it cannot be read, the mapped size is 0
    // and the whole address space is shown as available.
    unsigned long long ullMapped = static_cast<unsigned long long>(ProcNumber("/proc/self/status", "VmSize")) * 1024;
    a_pfacts->ullVirtAvail = a_pfacts->ullVirtTotal - ullMapped;
    a_pfacts->szIntegrity = IntegrityName(OsPlatIdentityGet().u32IntegrityLevel);

    struct utsname uts;
    if (uname(&uts) == 0)
    {
        std::snprintf(a_pfacts->szOsName, sizeof(a_pfacts->szOsName), "%s", uts.sysname);
        for (char* sz = a_pfacts->szOsName; *sz; ++sz)
        {
            *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
        }
        // Reads the leading numbers and stops at the first mismatch: "5.15.0-91-generic" gives 5,
        // 15 and 0. The full release text is kept in szOsInfo.
        std::sscanf(uts.release, "%d.%d.%d", &a_pfacts->iMajor, &a_pfacts->iMinor, &a_pfacts->iBuild);
        std::snprintf(a_pfacts->szOsInfo, sizeof(a_pfacts->szOsInfo), "%s %s", uts.release, uts.version);
    }
    a_pfacts->iPlatform = static_cast<int>(OsPlatIdentityGet().u32PlatformCode);
}

// The configured version "major.minor.patch.build", or "(n/a)" without configuration.
void ConfiguredVersion(char* a_szOut, size_t a_sizetOut)
{
    // A header may be due before the configuration exists, so both the object and its
    // implementation are checked before GetLong is called.
    if (!g_poscfg || !g_poscfg->m_poscfgimpl)
    {
        std::snprintf(a_szOut, a_sizetOut, "(n/a)");
        return;
    }
    std::snprintf(a_szOut, a_sizetOut, "%ld.%ld.%ld.%ld", g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM),
                  g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM),
                  g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_PATCHNUM),
                  g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_BUILDNUM));
}

// A version resource of a module file (null: the program) as text, "(none)"
// when the module carries none. Read straight from the file's own resource
// table, as the resource object would read it: the header can be written
// from inside the memory tracker (a traced allocation that is the first line
// of a new log file), so this must neither allocate through the tracker nor
// log, or the tracker's lock would be taken again by its holder.
void VersionResource(const char* a_szModule, const char* a_szName, char* a_szOut, size_t a_sizetOut)
{
    // The module's own path is read as given; only the program's is looked up.
    char szProgram[OS_PATH_SIZE] = {};
    // If the program's path cannot be found either, the name becomes empty, the read below is
    // skipped and the result is "(none)".
    const char* szFile = a_szModule ? a_szModule : OsPlatModulePath(szProgram, sizeof(szProgram)) ? szProgram : "";
    std::vector<uint8_t> vu8Data;
    a_szOut[0] = 0;
    if (szFile[0] && OsPlatResourceRead(szFile, a_szName, &vu8Data) == OS_PLATRESOURCE_OK)
    {
        // At most what the output holds, as text.
        vu8Data.resize(std::min(vu8Data.size(), a_sizetOut - 1));
        // The resource bytes need not end in a zero, but the normalizer takes a C string. The cut
        // above leaves room for it: for a 64-byte output at most 63 bytes are kept. The output
        // size must be at least 1, or the subtraction would wrap.
        vu8Data.push_back(0);
        SStrVersionNormalize(a_szOut, a_sizetOut, true, reinterpret_cast<const char*>(vu8Data.data()));
    }
    if (!a_szOut[0])
    {
        std::snprintf(a_szOut, a_sizetOut, "(none)");
    }
}

// Reports a failure of the log's own formatting on the standard error stream.
int ReportFailure(const char* a_szName, char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat)
{
    // Bad arguments are shown as raw values because none of them can be relied on as text.
    // Otherwise the format is printed, as plain text and without its arguments. The result is -1
    // in both cases, so callers return it directly.
    if (!a_szBuffer || !a_sizetBuffer || !a_szFormat)
    {
        std::fprintf(stderr, "%s failed...%p %u %p\n", a_szName, static_cast<void*>(a_szBuffer),
                     static_cast<unsigned>(a_sizetBuffer), static_cast<const void*>(a_szFormat));
    }
    else
    {
        std::fprintf(stderr, "%s failed...<%s>\n", a_szName, a_szFormat);
    }
    std::fflush(stderr);
    return -1;
}

// Shared core of LogSStrPrintf and LogSStrCatf: formats behind the first a_sizetUsed characters
// and returns the length of the whole text, not of the added part. The callers have checked the
// pointers and that a_sizetUsed is below the buffer size.
int LogVprintfAt(const char* a_szName, char* a_szBuffer, size_t a_sizetBuffer, size_t a_sizetUsed,
                 const char* a_szFormat, va_list a_valist)
{
    int iLength = std::vsnprintf(a_szBuffer + a_sizetUsed, a_sizetBuffer - a_sizetUsed, a_szFormat, a_valist);
    // Text that does not fit counts as a failure, not as a shortened success. With a buffer of 10
    // and 6 used, 3 more characters fit and return 9, while 4 leave no room for the end and fail.
    if (iLength < 0 || a_sizetUsed + static_cast<size_t>(iLength) >= a_sizetBuffer)
    {
        // Cuts off the partly written text, so after a failure the buffer holds what it held
        // before the call.
        a_szBuffer[a_sizetUsed] = 0;
        return ReportFailure(a_szName, a_szBuffer, a_sizetBuffer, a_szFormat);
    }
    // Success resets the thread's last error. A caller that still needs the earlier value must
    // save it before formatting.
    OsPlatSetLastError(0);
    return static_cast<int>(a_sizetUsed) + iLength;
}
} // namespace

// Replaces the buffer's content. On overflow the buffer is left as an empty string and -1 is
// returned.
int LogSStrPrintf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
{
    if (!a_szBuffer || !a_sizetBuffer || !a_szFormat)
    {
        return ReportFailure("LogSStrPrintf", a_szBuffer, a_sizetBuffer, a_szFormat);
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = LogVprintfAt("LogSStrPrintf", a_szBuffer, a_sizetBuffer, 0, a_szFormat, valist);
    va_end(valist);
    return iLength;
}

// Appends to the text already in the buffer and returns the total length, which WriteHeader passes
// on as the number of bytes to write.
int LogSStrCatf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
{
    if (!a_szBuffer || !a_sizetBuffer || !a_szFormat)
    {
        return ReportFailure("LogSStrCatf", a_szBuffer, a_sizetBuffer, a_szFormat);
    }
    // The bounded length keeps the search inside the buffer. If no end is found there, nothing can
    // be appended and the call fails without touching the content.
    size_t sizetUsed = strnlen(a_szBuffer, a_sizetBuffer);
    if (sizetUsed >= a_sizetBuffer)
    {
        return ReportFailure("LogSStrCatf", a_szBuffer, a_sizetBuffer, a_szFormat);
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = LogVprintfAt("LogSStrCatf", a_szBuffer, a_sizetBuffer, sizetUsed, a_szFormat, valist);
    va_end(valist);
    return iLength;
}

// Builds each line in the shared buffer as counter, slot prefix and "###" text, then writes it out
// before building the next. The facts are gathered once up front, so all lines describe the same
// moment.
void COsLogImpl::WriteHeader(const COsLogSlot* a_pslot, int a_iFd, bool a_blNeutral)
{
    LogSystemFacts facts;
    GatherSystemFacts(&facts);
    char szProgram[OS_PATH_SIZE] = {};
    OsPlatModulePath(szProgram, sizeof(szProgram));
    char szFileVersion[64];
    std::snprintf(szFileVersion, sizeof(szFileVersion), "%d.%d.%d.%d", OS_VERSION_MAJOR, OS_VERSION_MINOR,
                  OS_VERSION_PATCH, OS_VERSION_BUILD);
    char szCfgVersion[96];
    ConfiguredVersion(szCfgVersion, sizeof(szCfgVersion));
    // Acquire order makes the contents of the settings visible along with the pointer. Settings
    // must have been published before a header is written, since the first line reads the filter
    // through it.
    const COsLogSettings* psettings = m_psettings.load(std::memory_order_acquire);
    const OsTimeRecord& tr = a_pslot->timerecord;
    bool blLibrary = OsCfgModuleHandleGiven();
    // When a module handle was given, a fifth line describes the library, and the configured
    // version moves from the program's line to that one.
    int iLines = blLibrary ? 5 : 4;

    m_i32LineCounter = 0;
    for (int iLine = 0; iLine < iLines; ++iLine)
    {
        char* szLine = m_achLine;
        // Header lines are held to OS_LOG_PREFIXSIZE although the shared buffer is far larger. A
        // neutral header prints 00000 on every line, while the counter itself still runs.
        if (LogSStrPrintf(szLine, OS_LOG_PREFIXSIZE, "%05d%s", a_blNeutral ? 0 : m_i32LineCounter,
                          a_pslot->szPrefix) < 0)
        {
            // A prefix that cannot be formatted costs only this line; the loop goes on with the
            // next.
            continue;
        }
        // Stays negative unless the line is completed, so a failed append is never written to the
        // file.
        int iLength = -1;
        switch (iLine)
        {
            // The full date appears here, taken from the slot's time record instead of a new clock
            // reading, so it agrees with the line that caused the header.
            case 0:
                iLength = LogSStrCatf(szLine, OS_LOG_PREFIXSIZE,
                                      "### (%04d/%02d/%02d %02d:%02d:%02d.%03d) Debug=%d DebugFilter=<%s> Version=~%s\r\n",
                                      tr.u16Year, tr.u16Month, tr.u16Day, tr.u16Hour, tr.u16Minute, tr.u16Second,
                                      tr.u16Millisecond, m_i32GivenDebug, psettings->szDisplay, kServicesVersion);
                break;
            case 1:
                iLength = LogSStrCatf(
                    szLine, OS_LOG_PREFIXSIZE,
                    "### systemInfo <arch:%d ps:%d pmask:0x%08x ncpu:%d cputype:%d cpulevel:%d cpurev:%d stack:%llu"
                    " bits:proc-%d/mach-%d spd:~%d pid:%llu pmem:%lld/%lld vmem:%lld/%lld memload:%d"
                    " proc-affinity:0x%016llx sys-affinity:0x%016llx integrity:%s>\r\n",
                    facts.iArchitecture, facts.iPageSize, facts.u32ActiveMask, facts.iProcessors,
                    facts.iProcessorType, facts.iProcessorLevel, facts.iProcessorRevision,
                    static_cast<unsigned long long>(g_poslog ? OsLogStackSize() : 0), facts.iProcessBits,
                    facts.iMachineBits, facts.iMhz, static_cast<unsigned long long>(getpid()),
                    static_cast<long long>(facts.ullPhysTotal), static_cast<long long>(facts.ullPhysAvail),
                    static_cast<long long>(facts.ullVirtTotal), static_cast<long long>(facts.ullVirtAvail),
                    facts.iMemoryLoad, facts.ullProcessAffinity, facts.ullSystemAffinity, facts.szIntegrity);
                break;
            case 2:
                iLength = LogSStrCatf(szLine, OS_LOG_PREFIXSIZE,
                                      "### osInfo <Os:%s Major:%d Minor:%d Build:%d/0x%08x Platform:%d Info:[%s]>\r\n",
                                      facts.szOsName, facts.iMajor, facts.iMinor, facts.iBuild,
                                      static_cast<unsigned>(facts.iBuild), facts.iPlatform, facts.szOsInfo);
                break;
            case 3:
            {
                char szResource[64];
                char szSimple[64];
                VersionResource(nullptr, "VERSION", szResource, sizeof(szResource));
                VersionResource(nullptr, "VERSIONSIMPLE", szSimple, sizeof(szSimple));
                iLength = LogSStrCatf(szLine, OS_LOG_PREFIXSIZE,
                                      "### appInfo <%s> versioninfo=%s versioncfg=%s versionresource=%s "
                                      "versionsimple=%s\r\n",
                                      szProgram, szFileVersion, blLibrary ? "(n/a)" : szCfgVersion, szResource,
                                      szSimple);
                break;
            }
            default:
            {
                char szLibrary[OS_PATH_SIZE] = {};
                // The address of a function in this file leads to the module this code is linked
                // into, which differs from the program when it runs as a library.
                OsPlatModulePathOf(reinterpret_cast<const void*>(&GatherSystemFacts), szLibrary, sizeof(szLibrary));
                char szResource[64];
                char szSimple[64];
                VersionResource(szLibrary, "VERSION", szResource, sizeof(szResource));
                VersionResource(szLibrary, "VERSIONSIMPLE", szSimple, sizeof(szSimple));
                iLength = LogSStrCatf(szLine, OS_LOG_PREFIXSIZE,
                                      "### dllInfo <%s> versioninfo=%s versioncfg=%s versionresource=%s "
                                      "versionsimple=%s\r\n",
                                      szLibrary, szFileVersion, szCfgVersion, szResource, szSimple);
                break;
            }
        }
        if (iLength > 0)
        {
            WriteAll(a_iFd, szLine, static_cast<size_t>(iLength));
            // In flush mode every header line is forced to disk before the next is built. Standard
            // error is left out.
            if (m_i32FlushMode.load(std::memory_order_relaxed) && a_iFd != STDERR_FILENO)
            {
                fdatasync(a_iFd);
            }
        }
        // No step after the last line: once all lines are through, the counter holds the number of
        // the last one, 3 without a library and 4 with it.
        if (iLine + 1 < iLines)
        {
            ++m_i32LineCounter;
        }
    }
}

// Stack size of the calling thread, not of the process's main thread, in bytes; 0 when the
// attributes cannot be read.
uint64_t OsLogStackSize()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
    {
        return 0;
    }
    size_t sizetStack = 0;
    pthread_attr_getstacksize(&attr, &sizetStack);
    // pthread_getattr_np may allocate memory inside the attribute object, so it must be destroyed
    // on every path after it succeeded.
    pthread_attr_destroy(&attr);
    return sizetStack;
}

void OsLogProcessMemory()
{
    // Leaves early when debug logging is off, which spares three reads of /proc for a line nobody
    // would see.
    if (!OsLogIsDebug())
    {
        return;
    }
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
    {
        return;
    }
    // Peak resident set for the peak working set; swapped-out memory and the
    // peak of the address space stand for the page-file figures.
    unsigned long long ullPeakWorking = static_cast<unsigned long long>(ProcNumber("/proc/self/status", "VmHWM")) * 1024;
    // Each figure opens and scans the status file anew, so the three are not one snapshot. A key
    // the kernel does not list gives 0.
    unsigned long long ullSwap = static_cast<unsigned long long>(ProcNumber("/proc/self/status", "VmSwap")) * 1024;
    unsigned long long ullPeak = static_cast<unsigned long long>(ProcNumber("/proc/self/status", "VmPeak")) * 1024;
    // The fault count adds minor faults, served without disk access, and major ones, which needed
    // it.
    OS_LOG(OS_LOG_DEBUG, "mem>>> pagefaults:%u peakworking:%llu pagefileusage:%llu peakpagefileusage:%llu",
           static_cast<unsigned>(ru.ru_minflt + ru.ru_majflt), ullPeakWorking, ullSwap, ullPeak);
}
