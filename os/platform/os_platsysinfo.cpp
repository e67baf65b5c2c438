/*
 * Gathers facts about the machine and the running process: kernel, distribution, processors,
 * memory, root volume, host, user and mapped libraries. The answers come from system calls or from
 * small texts under /proc, /etc and /sys, which ReadFile loads whole and ForEachLine, LineValue or
 * MeminfoValue pick apart. A text that cannot be read arrives empty, so the parsers find nothing
 * and the caller keeps its default. The kernel version alone is kept between calls; everything
 * else is asked afresh, so the functions need no set order.
 */
#include "os_platsysinfo.h"

#include "os_platfileread.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{
// A "Key: value kB" line of /proc/meminfo in bytes; false when missing.
bool MeminfoValue(const std::string& a_strText, const char* a_szKey, uint64_t* a_pu64)
{
    // The line feed in front pins the key to the start of a line and the colon ends it, so a
    // longer key that merely contains this one does not match. The text gets the same line feed in
    // front so that its first line can match too.
    std::string strKey = std::string("\n") + a_szKey + ":";
    std::string strText = "\n" + a_strText;
    size_t sizetAt = strText.find(strKey);
    if (sizetAt == std::string::npos)
    {
        // The output keeps its old value here; OsPlatMemoryStatusGet relies on that to fall back
        // on what it stored before the call.
        return false;
    }
    *a_pu64 = std::strtoull(strText.c_str() + sizetAt + strKey.size(), nullptr, 10) * 1024ull;
    return true;
}

// The whole of a small file (a /proc or /etc text), empty when it cannot be
// read. Plain reads: a stream's locale set-up would cost more than the read.
std::string ReadFile(const char* a_szPath)
{
    std::string str;
    int iFd = open(a_szPath, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        return str;
    }
    OsPlatReadToEnd(iFd, &str);
    close(iFd);
    return str;
}

// Calls a_fn(line) for each line of a text (without its line feed) until it answers false.
template <typename Fn>
void ForEachLine(const std::string& a_strText, Fn a_fn)
{
    // A last line without a line feed is still passed on, a final line feed adds no empty line,
    // and empty lines in between count: "a\n\nb\n" gives "a", "" and "b".
    size_t sizetStart = 0;
    while (sizetStart < a_strText.size())
    {
        size_t sizetEnd = a_strText.find('\n', sizetStart);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strText.size();
        }
        // The view points into the caller's text, which may be a temporary that ends with the
        // call, so a callback must copy what it wants to keep.
        if (!a_fn(std::string_view(a_strText).substr(sizetStart, sizetEnd - sizetStart)))
        {
            return;
        }
        sizetStart = sizetEnd + 1;
    }
}

// The number after the ":" of a "key : value" line, 0 without one.
double LineValue(std::string_view a_sv)
{
    // The copy into a string gives atof the terminator that a view lacks. Text after the colon
    // that is not a number also yields 0.
    size_t sizetColon = a_sv.find(':');
    return sizetColon == std::string_view::npos ? 0 : std::atof(std::string(a_sv.substr(sizetColon + 1)).c_str());
}
} // namespace

namespace
{
// The kernel's name and version, read and parsed once.
struct KernelVersionOnce
{
    bool blKnown = false;
    OsPlatKernelVersion osplatkernelversion = {};

    KernelVersionOnce()
    {
        struct utsname uts;
        if (uname(&uts) != 0)
        {
            return;
        }
        // Both fields are as long as the kernel's own (65 bytes, terminated).
        static_assert(sizeof(osplatkernelversion.szRelease) == sizeof(uts.release));
        static_assert(sizeof(osplatkernelversion.szMachine) == sizeof(uts.machine));
        std::memcpy(osplatkernelversion.szRelease, uts.release, sizeof(uts.release));
        std::memcpy(osplatkernelversion.szMachine, uts.machine, sizeof(uts.machine));
        unsigned uMajor = 0;
        unsigned uMinor = 0;
        unsigned uPatch = 0;
        // Parsing stops at the first mismatch and the rest stay 0: "6.8.0-45-generic" gives 6, 8,
        // 0, and "6.8-rc1" gives 6, 8 with patch 0.
        std::sscanf(uts.release, "%u.%u.%u", &uMajor, &uMinor, &uPatch);
        osplatkernelversion.u32Major = uMajor;
        osplatkernelversion.u32Minor = uMinor;
        osplatkernelversion.u32Patch = uPatch;
        blKnown = true;
    }
};
} // namespace

// The first call builds the record, and the language makes concurrent first calls wait for it. A
// uname that failed then is not tried again: every later call returns false with a zeroed
// structure.
bool OsPlatKernelVersionGet(OsPlatKernelVersion* a_posplatkernelversion)
{
    // The kernel does not change under a running process: ask it and parse
    // its answer once (the version bisection asks many times).
    static const KernelVersionOnce s_kernelversiononce;
    std::memset(a_posplatkernelversion, 0, sizeof(*a_posplatkernelversion));
    if (!s_kernelversiononce.blKnown)
    {
        return false;
    }
    *a_posplatkernelversion = s_kernelversiononce.osplatkernelversion;
    return true;
}

std::string OsPlatOsName()
{
    std::string strName;
    bool blFound = false;
    ForEachLine(ReadFile("/etc/os-release"), [&](std::string_view a_svLine) {
        // On a shorter line substr just returns what there is, so the comparison fails without an
        // exception; past this test the line has at least 12 characters.
        if (a_svLine.substr(0, 12) != "PRETTY_NAME=")
        {
            return true;
        }
        std::string_view svName = a_svLine.substr(12);
        // At least two characters are needed, or the length minus 2 below would wrap around.
        if (svName.size() >= 2 && (svName.front() == '"' || svName.front() == '\''))
        {
            svName = svName.substr(1, svName.size() - 2);
        }
        strName = svName;
        // A flag rather than a test for an empty name: an entry that is present but empty is
        // returned as it is, without the uname fallback.
        blFound = true;
        return false;
    });
    if (blFound)
    {
        return strName;
    }
    struct utsname uts;
    return uname(&uts) == 0 ? std::string(uts.sysname) : std::string("Linux");
}

uint32_t OsPlatCpuCount()
{
    long lCount = sysconf(_SC_NPROCESSORS_ONLN);
    return lCount > 0 ? static_cast<uint32_t>(lCount) : 1;
}

// Bit i stands for processor i of the calling thread's set, so processors 0 and 2 give 5.
// Processors from 64 up do not show. A failure gives 0, which OsPlatAffinitySet ignores, so
// handing the result back then changes nothing.
uint64_t OsPlatAffinityGet()
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (sched_getaffinity(0, sizeof(cpuset), &cpuset) != 0)
    {
        return 0;
    }
    uint64_t u64Mask = 0;
    for (int i = 0; i < 64; ++i)
    {
        if (CPU_ISSET(i, &cpuset))
        {
            u64Mask |= 1ull << i;
        }
    }
    return u64Mask;
}

void OsPlatAffinitySet(uint64_t a_u64Mask)
{
    if (!a_u64Mask)
    {
        return;
    }
    // The set is built from empty and replaces the old one, so processors from 64 up drop out of
    // it.
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    for (int i = 0; i < 64; ++i)
    {
        if (a_u64Mask & (1ull << i))
        {
            CPU_SET(i, &cpuset);
        }
    }
    sched_setaffinity(0, sizeof(cpuset), &cpuset);
}

bool OsPlatCpuid(uint32_t a_u32Leaf, uint32_t a_u32SubLeaf, uint32_t a_au32Out[4])
{
    // Zeroed first, so that a caller who overlooks a false result reads zeros.
    a_au32Out[0] = a_au32Out[1] = a_au32Out[2] = a_au32Out[3] = 0;
#if defined(__x86_64__) || defined(__i386__)
    // The hypervisor range has no "highest leaf" query of its own; callers
    // ask it only when leaf 1 reports a hypervisor.
    if ((a_u32Leaf & 0xF0000000u) == 0x40000000u)
    {
        // __get_cpuid_count would compare such a leaf, say 0x40000001, with the highest basic leaf
        // and refuse it.
        __cpuid_count(a_u32Leaf, a_u32SubLeaf, a_au32Out[0], a_au32Out[1], a_au32Out[2], a_au32Out[3]);
        return true;
    }
    // __get_cpuid_count checks the highest leaf of the leaf's range first.
    return __get_cpuid_count(a_u32Leaf, a_u32SubLeaf, &a_au32Out[0], &a_au32Out[1], &a_au32Out[2],
                             &a_au32Out[3]) != 0;
#else
    (void)a_u32Leaf;
    (void)a_u32SubLeaf;
    return false;
#endif
}

void OsPlatCpuMhzFromText(const std::string& a_strCpuinfo, int32_t* a_ai32Mhz, uint32_t a_u32Count)
{
    for (uint32_t u32Cpu = 0; u32Cpu < a_u32Count; ++u32Cpu)
    {
        a_ai32Mhz[u32Cpu] = -1;
    }
    // The processor whose block is being read, carried from line to line; -1 while none is known,
    // which makes "cpu MHz" lines be skipped.
    int64_t i64Processor = -1;
    ForEachLine(a_strCpuinfo, [&](std::string_view a_svLine) {
        if (a_svLine.substr(0, 9) == "processor")
        {
            i64Processor = a_svLine.find(':') == std::string_view::npos ? -1 : static_cast<int64_t>(LineValue(a_svLine));
        }
        else if (a_svLine.substr(0, 7) == "cpu MHz" && a_svLine.find(':') != std::string_view::npos &&
                 i64Processor >= 0 && i64Processor < static_cast<int64_t>(a_u32Count))
        {
            // Rounds to the nearest MHz: 2893.612 becomes 2894. Entries never reached here stay
            // -1, the mark by which OsPlatCpuMhzGet finds those to fill from cpufreq.
            a_ai32Mhz[i64Processor] = static_cast<int32_t>(LineValue(a_svLine) + 0.5);
        }
        return true;
    });
}

void OsPlatCpuMhzGet(int32_t* a_ai32Mhz, uint32_t a_u32Count)
{
    // One pass over /proc/cpuinfo gives every processor's "cpu MHz".
    OsPlatCpuMhzFromText(ReadFile("/proc/cpuinfo"), a_ai32Mhz, a_u32Count);
    // Processors without a "cpu MHz" line: cpufreq's maximum, where there is one.
    for (uint32_t u32Cpu = 0; u32Cpu < a_u32Count; ++u32Cpu)
    {
        if (a_ai32Mhz[u32Cpu] >= 0)
        {
            continue;
        }
        char szPath[96];
        std::snprintf(szPath, sizeof(szPath), "/sys/devices/system/cpu/cpu%u/cpufreq/cpuinfo_max_freq", u32Cpu);
        std::string strKhz = ReadFile(szPath);
        if (!strKhz.empty())
        {
            // The file holds kHz, so 3600000 becomes 3600. Without the file the entry stays -1.
            a_ai32Mhz[u32Cpu] = static_cast<int32_t>(std::atoll(strKhz.c_str()) / 1000);
        }
    }
}

bool OsPlatMemoryStatusGet(OsPlatMemoryStatus* a_posplatmemorystatus)
{
    std::memset(a_posplatmemorystatus, 0, sizeof(*a_posplatmemorystatus));
    struct sysinfo si;
    if (sysinfo(&si) != 0)
    {
        return false;
    }
    // sysinfo counts in blocks of mem_unit bytes; a zero unit is taken as single bytes.
    uint64_t u64Unit = si.mem_unit ? si.mem_unit : 1;
    OsPlatMemoryStatus& status = *a_posplatmemorystatus;
    status.u64TotalPhysical = static_cast<uint64_t>(si.totalram) * u64Unit;
    status.u64AvailablePhysical = static_cast<uint64_t>(si.freeram) * u64Unit;
    uint64_t u64SwapTotal = static_cast<uint64_t>(si.totalswap) * u64Unit;
    uint64_t u64SwapFree = static_cast<uint64_t>(si.freeswap) * u64Unit;
    // The sysinfo figures above are only defaults. MemAvailable also counts memory the kernel can
    // reclaim, such as page cache, which freeram leaves out.
    std::string strMeminfo = ReadFile("/proc/meminfo");
    MeminfoValue(strMeminfo, "MemAvailable", &status.u64AvailablePhysical);
    MeminfoValue(strMeminfo, "SwapTotal", &u64SwapTotal);
    MeminfoValue(strMeminfo, "SwapFree", &u64SwapFree);
    status.u64TotalPageFile = status.u64TotalPhysical + u64SwapTotal;
    status.u64AvailablePageFile = status.u64AvailablePhysical + u64SwapFree;
    // With 16 GiB in total and 4 GiB available this is 100 - 25 = 75; the test avoids a division
    // by zero.
    status.u32Load = status.u64TotalPhysical
                         ? static_cast<uint32_t>(100 - status.u64AvailablePhysical * 100 / status.u64TotalPhysical)
                         : 0;
    // The user address space: the address-space limit, else 47 bits (x86-64).
    struct rlimit rl;
    status.u64TotalVirtual = 1ull << 47;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < status.u64TotalVirtual)
    {
        status.u64TotalVirtual = rl.rlim_cur;
    }
    uint64_t u64VmSize = 0;
    MeminfoValue(ReadFile("/proc/self/status"), "VmSize", &u64VmSize);
    // Clamped at 0, since the unsigned difference would wrap if the size reached the limit.
    status.u64AvailableVirtual = u64VmSize < status.u64TotalVirtual ? status.u64TotalVirtual - u64VmSize : 0;
    return true;
}

std::string OsPlatRootVolumeId()
{
    struct stat stRoot;
    if (stat("/", &stRoot) == 0)
    {
        if (DIR* pdir = opendir("/dev/disk/by-uuid"))
        {
            std::string strUuid;
            while (struct dirent* pdirent = readdir(pdir))
            {
                if (pdirent->d_name[0] == '.')
                {
                    continue;
                }
                struct stat stDevice;
                std::string strPath = std::string("/dev/disk/by-uuid/") + pdirent->d_name;
                // The entries are symbolic links named by UUID. stat follows them to the block
                // device, whose own number (st_rdev) must equal the device that holds the root
                // directory (st_dev).
                if (stat(strPath.c_str(), &stDevice) == 0 && S_ISBLK(stDevice.st_mode) &&
                    stDevice.st_rdev == stRoot.st_dev)
                {
                    strUuid = pdirent->d_name;
                    break;
                }
            }
            closedir(pdir);
            if (!strUuid.empty())
            {
                return strUuid;
            }
        }
    }
    // Reached when no link matches, as when the root is not directly on a block device. The two
    // halves of the file system id are folded into the first group: 0x12345678 and 0x0000ffff give
    // 1234a987. If statfs fails too, the id is all zeros.
    struct statfs sfs;
    uint32_t u32Fsid = 0;
    if (statfs("/", &sfs) == 0)
    {
        int aiFsid[2];
        std::memcpy(aiFsid, &sfs.f_fsid, sizeof(aiFsid));
        u32Fsid = static_cast<uint32_t>(aiFsid[0]) ^ static_cast<uint32_t>(aiFsid[1]);
    }
    char szId[64];
    std::snprintf(szId, sizeof(szId), "%08x-0000-0000-0000-000000000000", u32Fsid);
    return szId;
}

std::string OsPlatHostName()
{
    char szHost[HOST_NAME_MAX + 1] = {};
    // One byte is held back, so the zeroed last byte ends the name even if it was cut short.
    if (gethostname(szHost, sizeof(szHost) - 1) != 0)
    {
        return std::string();
    }
    std::string strName = szHost;
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* paddrinfo = nullptr;
    // This may ask a name server and so can block. If it fails, the plain host name stands.
    if (getaddrinfo(szHost, nullptr, &hints, &paddrinfo) == 0)
    {
        if (paddrinfo && paddrinfo->ai_canonname && paddrinfo->ai_canonname[0])
        {
            strName = paddrinfo->ai_canonname;
        }
        freeaddrinfo(paddrinfo);
    }
    // Keeps the first label only: "node7.lan" becomes "node7".
    size_t sizetDot = strName.find('.');
    return sizetDot == std::string::npos ? strName : strName.substr(0, sizetDot);
}

std::string OsPlatUserName()
{
    long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> vch(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
    struct passwd pw;
    struct passwd* ppw = nullptr;
    // A user without an entry gives 0 with a null result, hence both tests. The strings of the
    // entry lie in vch, so the name is copied out on return.
    if (getpwuid_r(geteuid(), &pw, vch.data(), vch.size(), &ppw) != 0 || !ppw)
    {
        return std::string();
    }
    return ppw->pw_name;
}

bool OsPlatLibraryLoaded(const char* a_szFileName)
{
    // The slash demands the whole file name: "foo.so" does not match a path ending in
    // "/libfoo.so".
    std::string strSuffix = std::string("/") + a_szFileName;
    bool blLoaded = false;
    ForEachLine(ReadFile("/proc/self/maps"), [&](std::string_view a_svLine) {
        blLoaded = a_svLine.size() >= strSuffix.size() && a_svLine.substr(a_svLine.size() - strSuffix.size()) == strSuffix;
        // Stops at the first match, as the next line would overwrite blLoaded.
        return !blLoaded;
    });
    return blLoaded;
}
