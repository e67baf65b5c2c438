// System information: one process-wide block, loaded on first use and zeroed
// by OsServicesStop. Platform and version codes, product type and the like
// come from the platform identity (the services take decisions by them); the
// descriptive texts and figures describe the real machine.
//
// Loading, the lazy user, volume and host texts and the memory refresh run
// under one mutex, and a text is published only once it is complete, so a
// reader never sees a half-written text.
#include "os_coscfgsysinfo.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platfolder.h"
#include "os_platidentity.h"
#include "os_platsysinfo.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Answers questions about the system, its processors, memory, user, volume and host from one
// static block. OsCfgSystemInfoLoad fills the main part once, while the user, volume and host
// texts and the processor speeds wait for their first query. The numeric, yes/no and text queries
// first pass Prepare, which loads the block and checks the processor index. Functions ending in
// Locked expect s_mutexSysInfo to be held already; a std::mutex cannot be taken twice by one
// thread, so code under it must not call a function that locks it. OsCfgSystemInfoClear empties
// the block, and the next query loads it again.
struct SysInfoBlock
{
    // Set last when loading, so a thread that sees it true without the mutex also sees the fields
    // written before it.
    std::atomic<bool> blLoaded;
    uint32_t u32Platform;
    uint32_t u32VersionCode;
    uint32_t u32ServicePack;
    char szOsName[512];
    char szVersion[64];
    char szKernelVersion[64];
    char szBuild[128];
    char szUserName[256];
    // The user, volume and host parts have a flag each, because each is loaded at its own first
    // query and blLoaded says nothing about them.
    std::atomic<bool> blUserName;
    char szVolumeDeviceId[128];
    char szVolumeSerial[128];
    std::atomic<bool> blVolume;
    char szHostName[512];
    std::atomic<bool> blHostName;
    OsPlatMemoryStatus osplatmemorystatus;
    uint32_t u32CpuCount;
    // Heap array owned by the block, allocated in LoadLocked and freed in OsCfgSystemInfoClear.
    // Valid processor indexes end at u32CpuCount - 1, although the array is longer.
    OsCfgCpu* poscfgcpu;
    bool blMhz; // the records' speeds read (under the mutex)
};

// Static storage starts zeroed, so the flags begin false and the texts empty. Its addresses never
// change, which lets callers keep pointers to the texts inside it.
SysInfoBlock s_sysinfo;
std::mutex s_mutexSysInfo;

// The running kernel as the version predicate's "system": major.minor.patch
// as major, minor and build; platform and product type from the identity.
// The context is the system as read once for a whole search.
struct KernelSystem
{
    OsPlatKernelVersion kernel;
    OsPlatIdentity identity;
};

// Compares the system's value with the candidate: -1 when the system is lower, 1 when it is
// higher, 0 on a match. For minor version 8, candidate 127 gives -1 and candidate 3 gives 1.
// OsCfgVersionSearch steers by this sign.
int KernelPredicate(eoscfgversionfield a_eField, uint64_t a_u64Candidate, void* a_pvSystem)
{
    const OsPlatKernelVersion& kernel = static_cast<const KernelSystem*>(a_pvSystem)->kernel;
    const OsPlatIdentity& identity = static_cast<const KernelSystem*>(a_pvSystem)->identity;
    uint64_t u64System = 0;
    switch (a_eField)
    {
        case OS_CFGVERSION_MAJOR: u64System = kernel.u32Major; break;
        case OS_CFGVERSION_MINOR: u64System = kernel.u32Minor; break;
        case OS_CFGVERSION_BUILD: u64System = kernel.u32Patch; break;
        case OS_CFGVERSION_PLATFORMID: u64System = identity.u32PlatformCode; break;
        case OS_CFGVERSION_PRODUCTTYPE: u64System = identity.u32ProductType; break;
        // These fields have no counterpart in the kernel version, so the search for them settles
        // on 0.
        case OS_CFGVERSION_SERVICEPACKMAJOR:
        case OS_CFGVERSION_SERVICEPACKMINOR:
        case OS_CFGVERSION_SUITE: u64System = 0; break;
    }
    return u64System < a_u64Candidate ? -1 : (u64System > a_u64Candidate ? 1 : 0);
}

void LoadCpuRecord(OsCfgCpu* a_pcpu)
{
    uint32_t au32[4];
    OsPlatCpuid(0, 0, au32);
    uint32_t u32MaxLeaf = au32[0];
    // Leaf 0 delivers the vendor text in the register order EBX, EDX, ECX, hence the indexes 1, 3,
    // 2. The text is twelve characters without an end mark, which is added here.
    std::memcpy(a_pcpu->szVendor, &au32[1], 4);
    std::memcpy(a_pcpu->szVendor + 4, &au32[3], 4);
    std::memcpy(a_pcpu->szVendor + 8, &au32[2], 4);
    a_pcpu->szVendor[12] = 0;
    uint32_t u32Edx = 0;
    uint32_t u32Ecx = 0;
    if (u32MaxLeaf >= 1)
    {
        OsPlatCpuid(1, 0, au32);
        // Takes the 4-bit fields of the signature in EAX. For 0x000906EA that is family 6, model
        // 14 and stepping 10.
        a_pcpu->i32Family = static_cast<int32_t>((au32[0] >> 8) & 15);
        a_pcpu->i32Model = static_cast<int32_t>((au32[0] >> 4) & 15);
        a_pcpu->i32Stepping = static_cast<int32_t>(au32[0] & 15);
        u32Ecx = au32[2];
        u32Edx = au32[3];
    }
    // ECX bit 31 reports a hypervisor. Only then is its leaf read, and without one the hypervisor
    // vendor stays empty. The register order here is EBX, ECX, EDX, unlike the vendor text of leaf
    // 0.
    if (u32Ecx & (1u << 31))
    {
        OsPlatCpuid(0x40000000u, 0, au32);
        std::memcpy(a_pcpu->szHyperVendor, &au32[1], 4);
        std::memcpy(a_pcpu->szHyperVendor + 4, &au32[2], 4);
        std::memcpy(a_pcpu->szHyperVendor + 8, &au32[3], 4);
        a_pcpu->szHyperVendor[12] = 0;
    }
    size_t sizetByte = 0;
    // Packs bits 0 to 24 of EDX into bytes 0 to 22, leaving out bits 10 and 20. Bytes after a gap
    // therefore move down: bit 11 lands in byte 10 and bit 23 in byte 21. FeatureByte relies on
    // these positions, so both must change together.
    for (uint32_t u32Bit = 0; u32Bit <= 24; ++u32Bit)
    {
        if (u32Bit == 10 || u32Bit == 20)
        {
            continue;
        }
        a_pcpu->au8Feature[sizetByte++] = (u32Edx >> u32Bit) & 1;
    }
    a_pcpu->au8Feature[23] = (u32Edx >> 25) & 1;
    a_pcpu->au8Feature[24] = (u32Edx >> 26) & 1;
    a_pcpu->au8Feature[25] = u32Ecx & 1;
    a_pcpu->au8Feature[26] = (u32Ecx >> 9) & 1;
    a_pcpu->au8Feature[27] = (u32Ecx >> 19) & 1;
    a_pcpu->au8Feature[28] = (u32Ecx >> 20) & 1;
    a_pcpu->au8Feature[31] = (u32Ecx >> 23) & 1;
    a_pcpu->au8Feature[32] = (u32Edx >> 27) & 1;
    a_pcpu->au8Feature[33] = (u32Edx >> 28) & 1;
    // Extended leaves have their own upper limit, which must be asked for separately. Each block
    // below runs only if its leaf is within that limit; otherwise its fields keep their zero.
    OsPlatCpuid(0x80000000u, 0, au32);
    uint32_t u32MaxExtended = au32[0];
    if (u32MaxExtended >= 0x80000001u)
    {
        OsPlatCpuid(0x80000001u, 0, au32);
        a_pcpu->au8Feature[29] = (au32[2] >> 6) & 1;
        a_pcpu->au8Feature[30] = (au32[3] >> 31) & 1;
    }
    if (u32MaxExtended >= 0x80000004u)
    {
        // Three leaves of 16 bytes make up to 48 characters; the 49th byte stays zero and ends the
        // text even if all the others are used.
        char szModel[49] = {};
        for (uint32_t u32Leaf = 0; u32Leaf < 3; ++u32Leaf)
        {
            OsPlatCpuid(0x80000002u + u32Leaf, 0, au32);
            std::memcpy(szModel + u32Leaf * 16, au32, 16);
        }
        const char* sz = szModel;
        // Some processors pad the name with blanks in front; they are skipped so that the stored
        // text starts with its first visible character.
        while (*sz == ' ')
        {
            ++sz;
        }
        SStrCpy(a_pcpu->szModel, sizeof(a_pcpu->szModel), sz);
    }
    if (u32MaxExtended >= 0x80000006u)
    {
        OsPlatCpuid(0x80000006u, 0, au32);
        // The upper half of ECX holds the level 2 cache size in kilobytes: 0x01006040 gives
        // 0x0100, which is 256.
        a_pcpu->i32CacheSize = static_cast<int32_t>(au32[2] >> 16);
    }
}

// Loads the block; the caller holds the mutex.
void LoadLocked()
{
    // Checked again under the mutex, because another thread may have finished loading while this
    // one waited. Without it the processor records would be allocated twice and the first array
    // lost.
    if (s_sysinfo.blLoaded.load())
    {
        return;
    }
    OsCfgVersionInfo osversion = {};
    OsCfgGetVersionInfoEx(&osversion, nullptr, nullptr);
    OsPlatIdentity identity = OsPlatIdentityGet();
    s_sysinfo.u32Platform = identity.u32PlatformCode;
    s_sysinfo.u32VersionCode = identity.u32VersionCode;
    // Combines both numbers into one: major 2 and minor 1 would give 201.
    s_sysinfo.u32ServicePack = osversion.u32ServicePackMajor * 100 + osversion.u32ServicePackMinor;
    SStrCpy(s_sysinfo.szOsName, sizeof(s_sysinfo.szOsName), OsPlatOsName().c_str());
    // Two digits each for major and minor, so kernel 6.8 gives "0608". The numeric query for the
    // kernel version later reads this text back as 608.
    SStrPrintf(s_sysinfo.szVersion, sizeof(s_sysinfo.szVersion), "%02u%02u", osversion.u32Major, osversion.u32Minor);
    SStrCpy(s_sysinfo.szKernelVersion, sizeof(s_sysinfo.szKernelVersion), s_sysinfo.szVersion);
    SStrPrintf(s_sysinfo.szBuild, sizeof(s_sysinfo.szBuild), "%u", osversion.u32Build);

    OsPlatKernelVersion kernel;
    OsPlatKernelVersionGet(&kernel);
    // Matches machine names such as "x86_64" and "aarch64", but not "i686". The process width
    // comes from the pointer size instead, so a 32-bit program on a 64-bit kernel reports 32 and
    // 64.
    bool blMachine64 = std::strstr(kernel.szMachine, "64") != nullptr;
    s_sysinfo.u32CpuCount = OsPlatCpuCount();
    // count + 1 records, at least 2, as callers expect.
    size_t sizetRecords = s_sysinfo.u32CpuCount + 1 < 2 ? 2 : s_sysinfo.u32CpuCount + 1;
    // The parentheses zero the records, so whatever the processor does not report reads as 0 or an
    // empty text. With 8 processors there are 9 records, and with a count of 0 there are still 2.
    s_sysinfo.poscfgcpu = new OsCfgCpu[sizetRecords]();
    OsCfgCpu& cpuFirst = s_sysinfo.poscfgcpu[0];
    LoadCpuRecord(&cpuFirst);
    cpuFirst.i32ProcessBits = static_cast<int32_t>(sizeof(void*) * 8);
    cpuFirst.i32MachineBits = blMachine64 ? 64 : 32;
    for (uint32_t u32Cpu = 0; u32Cpu < s_sysinfo.u32CpuCount; ++u32Cpu)
    {
        OsCfgCpu& cpu = s_sysinfo.poscfgcpu[u32Cpu];
        if (u32Cpu)
        {
            // The processor is identified once and the result copied, so all records agree except
            // for their index and, later, their speed.
            cpu = cpuFirst;
        }
        cpu.i32Index = static_cast<int32_t>(u32Cpu);
    }
    s_sysinfo.blMhz = false;
    OsPlatMemoryStatusGet(&s_sysinfo.osplatmemorystatus);
    s_sysinfo.blLoaded.store(true);
}

// The processors' speeds, read at the first query for one: the system
// formats them for every processor at each read, by far the dearest part of
// the block, and a short run never asks for them.
void LoadMhzLocked()
{
    // Does nothing once the speeds are read, or when there are no records to write them to, as
    // after a clear.
    if (s_sysinfo.blMhz || !s_sysinfo.poscfgcpu)
    {
        return;
    }
    // Starts out zeroed, so an entry the platform call leaves alone reads as a speed of 0.
    std::vector<int32_t> vi32Mhz(s_sysinfo.u32CpuCount);
    OsPlatCpuMhzGet(vi32Mhz.data(), s_sysinfo.u32CpuCount);
    for (uint32_t u32Cpu = 0; u32Cpu < s_sysinfo.u32CpuCount; ++u32Cpu)
    {
        s_sysinfo.poscfgcpu[u32Cpu].i32Mhz = vi32Mhz[u32Cpu];
    }
    s_sysinfo.blMhz = true;
}

void LoadVolumeLocked()
{
    if (s_sysinfo.blVolume.load())
    {
        return;
    }
    // The system volume is the root file system.
    SStrCpy(s_sysinfo.szVolumeDeviceId, sizeof(s_sysinfo.szVolumeDeviceId), "/");
    SStrCpy(s_sysinfo.szVolumeSerial, sizeof(s_sysinfo.szVolumeSerial), OsPlatRootVolumeId().c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "OS_CFGINFO_VOLUME_DEVICEID.............<%s>", s_sysinfo.szVolumeDeviceId);
    OS_LOG_DBG(OS_LOG_DEBUG, "OS_CFGINFO_VOLUME_SERIALNUMBER.........<%s>", s_sysinfo.szVolumeSerial);
    // Raised only after both texts are complete, since the two are loaded together and share this
    // flag.
    s_sysinfo.blVolume.store(true);
}

void LoadHostNameLocked()
{
    if (s_sysinfo.blHostName.load())
    {
        return;
    }
    SStrCpy(s_sysinfo.szHostName, sizeof(s_sysinfo.szHostName), OsPlatHostName().c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "OS_CFGINFO_NETWORK_HOSTNAME...........%s", s_sysinfo.szHostName);
    s_sysinfo.blHostName.store(true);
}

// The lower-cased file name of this program, without folder and extension.
std::string ProgramFileName()
{
    char szModule[OS_PATH_SIZE] = {};
    OsPlatModulePath(szModule, sizeof(szModule));
    const char* szFile = std::strrchr(szModule, '/');
    std::string str = szFile ? szFile + 1 : szModule;
    // Cuts at the first dot, not the last, so "VqScannerService.bin.1" becomes "vqscannerservice".
    // Without a dot the whole name is kept.
    str = str.substr(0, str.find('.'));
    for (char& c : str)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return str;
}

const char* UserNameLocked()
{
    if (s_sysinfo.blUserName.load())
    {
        return s_sysinfo.szUserName;
    }
    std::string strUser;
    // A loaded library of either name decides the answer before the program name or the real user
    // is looked at.
    if (OsPlatLibraryLoaded("wia.so") || OsPlatLibraryLoaded("wiawia.so"))
    {
        strUser = "WIA";
    }
    else
    {
        std::string strProgram = ProgramFileName();
        // The mutex is held during this lookup. The service name key does not take the branch in
        // Get that loads the system information, so the lock is not requested a second time; a
        // lookup of the system name here could block forever.
        const char* szService = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGKEY_SERVICENAME) : nullptr;
        // The scanner service itself answers with its service name.
        if (strProgram.find("vqscannerservice") != std::string::npos && szService && szService[0] &&
            strcasecmp(strProgram.c_str(), szService) == 0)
        {
            strUser = szService;
        }
        else
        {
            strUser = OsPlatUserName();
        }
    }
    // An empty name is not published, so a failed attempt is not remembered for the life of the
    // block.
    if (strUser.empty())
    {
        return ""; // tried again at the next query; the buffer stays unpublished
    }
    SStrNcpy(s_sysinfo.szUserName, sizeof(s_sysinfo.szUserName), strUser.c_str(), sizeof(s_sysinfo.szUserName) - 1);
    s_sysinfo.blUserName.store(true);
    return s_sysinfo.szUserName;
}

// The loaded block, and whether the CPU index is valid (logging when not).
bool Prepare(const char* a_szMethod, int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog, bool a_blWithId)
{
    // Must come before the index check: until the block is loaded the count is 0 and even
    // processor 0 would be refused.
    OsCfgSystemInfoLoad();
    // The sign is tested before the cast, as a negative index would turn into a huge unsigned
    // number. Queries that have nothing to do with a processor pass this check too, so they also
    // need a valid index.
    if (a_i32Cpu >= 0 && static_cast<uint32_t>(a_i32Cpu) < s_sysinfo.u32CpuCount)
    {
        return true;
    }
    if (a_blLog)
    {
        if (a_blWithId)
        {
            OS_LOG(OS_LOG_ERROR, "COsCfg::%s: Unsupported...%d %ld >= %ld", a_szMethod, a_i32Id,
                   static_cast<long>(a_i32Cpu), static_cast<long>(s_sysinfo.u32CpuCount));
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "COsCfg::%s: Unsupported...%ld >= %ld", a_szMethod, static_cast<long>(a_i32Cpu),
                   static_cast<long>(s_sysinfo.u32CpuCount));
        }
    }
    return false;
}

// Feature byte of a feature id, or -1.
int FeatureByte(int32_t a_i32Id)
{
    // Indexed by the distance from the first feature id. Id 20 gives entry 1 and so byte 21, which
    // LoadCpuRecord fills from EDX bit 23. The last two entries are not in ascending order: id 28
    // reads byte 31 and id 29 reads byte 30.
    static const int s_aiByte[] = {0, 21, 23, 24, 25, 26, 27, 28, 29, 31, 30}; // ids 19 to 29
    if (a_i32Id >= OS_CFGINFO_CPU_IS_FPU && a_i32Id <= OS_CFGINFO_CPU_IS_3DNOW)
    {
        return s_aiByte[a_i32Id - OS_CFGINFO_CPU_IS_FPU];
    }
    return a_i32Id == OS_CFGINFO_CPU_IS_HYPERTHREADING ? 33 : -1;
}

// The numeric value of an id for the wide query; false when the id is not a number.
bool NumberOf(int32_t a_i32Id, int32_t a_i32Cpu, int64_t* a_pi64)
{
    // The index is not checked here; Prepare must have accepted it. The caller also holds the
    // mutex, which the speed query below needs.
    const OsCfgCpu& cpu = s_sysinfo.poscfgcpu[a_i32Cpu];
    int iByte = FeatureByte(a_i32Id);
    if (iByte >= 0)
    {
        *a_pi64 = cpu.au8Feature[iByte];
        return true;
    }
    const OsPlatMemoryStatus& mem = s_sysinfo.osplatmemorystatus;
    switch (a_i32Id)
    {
        case OS_CFGINFO_OS_KERNELVERSIONSTRING:
            *a_pi64 = std::strtol(s_sysinfo.szKernelVersion + (s_sysinfo.szKernelVersion[0] == '0' ? 1 : 0), nullptr,
                                  10);
            return true;
        // These two ids are answered with 0 as a valid number, so they do not produce the
        // "Unsupported" line.
        case 5:
        case 6: *a_pi64 = 0; return true;
        case OS_CFGINFO_OS_PLATFORM: *a_pi64 = s_sysinfo.u32Platform; return true;
        case OS_CFGINFO_OS_VERSIONCODE: *a_pi64 = s_sysinfo.u32VersionCode; return true;
        case OS_CFGINFO_MEM_TOTALPHYSICAL: *a_pi64 = static_cast<int64_t>(mem.u64TotalPhysical); return true;
        case OS_CFGINFO_MEM_AVAILABLEPHYSICAL: *a_pi64 = static_cast<int64_t>(mem.u64AvailablePhysical); return true;
        case OS_CFGINFO_MEM_TOTALVIRTUAL: *a_pi64 = static_cast<int64_t>(mem.u64TotalVirtual); return true;
        case OS_CFGINFO_MEM_AVAILABLEVIRTUAL: *a_pi64 = static_cast<int64_t>(mem.u64AvailableVirtual); return true;
        case OS_CFGINFO_MEM_TOTALPAGEFILE: *a_pi64 = static_cast<int64_t>(mem.u64TotalPageFile); return true;
        case OS_CFGINFO_MEM_AVAILABLEPAGEFILE: *a_pi64 = static_cast<int64_t>(mem.u64AvailablePageFile); return true;
        case OS_CFGINFO_MEM_LOAD: *a_pi64 = mem.u32Load; return true;
        case OS_CFGINFO_CPU_CACHESIZE: *a_pi64 = cpu.i32CacheSize; return true;
        case OS_CFGINFO_CPU_FAMILY: *a_pi64 = cpu.i32Family; return true;
        case OS_CFGINFO_CPU_LEVEL: *a_pi64 = cpu.i32Level; return true;
        case OS_CFGINFO_CPU_MODEL: *a_pi64 = cpu.i32Model; return true;
        case OS_CFGINFO_CPU_MHZ:
            // Fills the speeds in place under the mutex that AnsweredNumber holds. The reference
            // taken above points into the same record, so the next line reads the fresh value.
            LoadMhzLocked();
            *a_pi64 = cpu.i32Mhz;
            return true;
        case OS_CFGINFO_CPU_STEPPING: *a_pi64 = cpu.i32Stepping; return true;
        case OS_CFGINFO_CPU_TOTAL: *a_pi64 = s_sysinfo.u32CpuCount; return true;
        case OS_CFGINFO_CPU_PROCESSBITS: *a_pi64 = cpu.i32ProcessBits; return true;
        case OS_CFGINFO_CPU_MACHINEBITS: *a_pi64 = cpu.i32MachineBits; return true;
        case OS_CFGINFO_OS_SERVICEPACK: *a_pi64 = s_sysinfo.u32ServicePack; return true;
        default: return false;
    }
}
// The number of an id that the query answers, or 0 with the "Unsupported" line.
int64_t AnsweredNumber(const char* a_szMethod, int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog, bool a_blAnswered)
{
    int64_t i64 = 0;
    // An id must pass two gates: the calling method's own list and then NumberOf. Failing either
    // gives the same log line and a 0, so a returned 0 alone does not tell an unsupported id from
    // a true zero.
    if (a_blAnswered)
    {
        std::lock_guard<std::mutex> lock(s_mutexSysInfo);
        a_blAnswered = NumberOf(a_i32Id, a_i32Cpu, &i64);
    }
    if (!a_blAnswered)
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_ERROR, "COsCfg::%s: Unsupported...%d", a_szMethod, a_i32Id);
        }
        return 0;
    }
    return i64;
}
} // namespace

bool OsCfgVersionSearch(eoscfgversionfield a_eField, uint64_t a_u64Low, uint64_t a_u64High,
                        OsCfgVersionPredicate a_pfnPredicate, void* a_pvContext, uint64_t* a_pu64Value)
{
    *a_pu64Value = 0;
    // Halves the range by asking the predicate instead of reading the value. For 6 within 0 to 255
    // it tries 127, 63, 31, 15, 7, 3, 5 and then 6. The predicate is asked twice about a candidate
    // that misses, so it must answer the same each time.
    uint64_t u64Low = a_u64Low;
    uint64_t u64High = a_u64High;
    uint64_t u64Field = (u64Low + u64High) / 2;
    while (a_pfnPredicate(a_eField, u64Field, a_pvContext) != 0)
    {
        if (a_pfnPredicate(a_eField, u64Field, a_pvContext) > 0)
        {
            u64Low = u64Field;
        }
        else
        {
            u64High = u64Field;
        }
        u64Field = (u64Low + u64High) / 2;
        // The middle is rounded down, so with neighbouring bounds it stays on the lower one and
        // the loop would never end. Testing both bounds here ends it and also reaches the top
        // value: with 254 and 255 the middle is always 254.
        if (u64Field == u64Low)
        {
            for (uint64_t u64Try : {u64Low, u64High})
            {
                if (a_pfnPredicate(a_eField, u64Try, a_pvContext) == 0)
                {
                    *a_pu64Value = u64Try;
                    return true;
                }
            }
            // No value in the range matched, and the output keeps the 0 it was given at the start.
            return false;
        }
    }
    *a_pu64Value = u64Field;
    return true;
}

bool OsCfgGetVersionInfoEx(OsCfgVersionInfo* a_posversion, OsCfgVersionPredicate a_pfnPredicate,
                           void* a_pvContext)
{
    if (!a_posversion)
    {
        return false;
    }
    std::memset(a_posversion, 0, sizeof(*a_posversion));
    a_posversion->u32Size = 156;
    OsCfgVersionPredicate pfnPredicate = a_pfnPredicate ? a_pfnPredicate : KernelPredicate;
    KernelSystem system;
    // Only the built-in predicate uses this snapshot, and it replaces any context the caller
    // passed. Reading the system once keeps the answers consistent over all the searches; a
    // caller's own predicate gets its context unchanged.
    if (!a_pfnPredicate)
    {
        OsPlatKernelVersionGet(&system.kernel);
        system.identity = OsPlatIdentityGet();
        a_pvContext = &system;
    }
    struct Search
    {
        eoscfgversionfield eField;
        uint64_t u64High;
        uint32_t* pu32;
    };
    // A kernel's minor number goes beyond the 16 of the system this was
    // designed for, so the minor field is searched up to 255.
    const Search asearch[] = {
        {OS_CFGVERSION_PLATFORMID, 0xFFFFFFFFull, &a_posversion->u32PlatformId},
        {OS_CFGVERSION_MAJOR, 0xFFFFFFFFull, &a_posversion->u32Major},
        {OS_CFGVERSION_MINOR, 255, &a_posversion->u32Minor},
        {OS_CFGVERSION_BUILD, 0xFFFFFFFFull, &a_posversion->u32Build},
        {OS_CFGVERSION_SERVICEPACKMAJOR, 0xFFFF, &a_posversion->u32ServicePackMajor},
        {OS_CFGVERSION_SERVICEPACKMINOR, 0xFFFF, &a_posversion->u32ServicePackMinor},
        {OS_CFGVERSION_SUITE, 0xFFFF, &a_posversion->u32SuiteMask},
        {OS_CFGVERSION_PRODUCTTYPE, 255, &a_posversion->u32ProductType},
    };
    bool blAll = true;
    for (const Search& search : asearch)
    {
        uint64_t u64Value = 0;
        // The search stands to the left of the && so that it runs even after an earlier field has
        // failed. The remaining fields are still filled, a failed one becomes 0, and the result is
        // true only if all were found.
        blAll = OsCfgVersionSearch(search.eField, 0, search.u64High, pfnPredicate, a_pvContext, &u64Value) && blAll;
        *search.pu32 = static_cast<uint32_t>(u64Value);
    }
    if (a_posversion->u32ServicePackMajor)
    {
        SStrPrintf(a_posversion->szServicePack, sizeof(a_posversion->szServicePack), "Service Pack %u",
                   a_posversion->u32ServicePackMajor);
    }
    return blAll;
}

void OsCfgSystemInfoLoad()
{
    // Fast path without the mutex once the block is loaded. Two threads that both find it unloaded
    // are sorted out by the second check in LoadLocked.
    if (s_sysinfo.blLoaded.load())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexSysInfo);
    LoadLocked();
}

// Returns the block to its unloaded state. Model, vendor and hypervisor texts handed out earlier
// lie in the freed records and must no longer be used; the other texts lie in the static block and
// merely become empty. A configuration item that points at the name buffer stays valid and
// triggers a new load when read.
void OsCfgSystemInfoClear()
{
    std::lock_guard<std::mutex> lock(s_mutexSysInfo);
    delete[] s_sysinfo.poscfgcpu;
    s_sysinfo.poscfgcpu = nullptr;
    s_sysinfo.blMhz = false;
    s_sysinfo.blLoaded.store(false);
    s_sysinfo.blUserName.store(false);
    s_sysinfo.blVolume.store(false);
    s_sysinfo.blHostName.store(false);
    s_sysinfo.u32Platform = 0;
    s_sysinfo.u32VersionCode = 0;
    s_sysinfo.u32ServicePack = 0;
    s_sysinfo.u32CpuCount = 0;
    s_sysinfo.szOsName[0] = 0;
    s_sysinfo.szVersion[0] = 0;
    s_sysinfo.szKernelVersion[0] = 0;
    s_sysinfo.szBuild[0] = 0;
    s_sysinfo.szUserName[0] = 0;
    s_sysinfo.szVolumeDeviceId[0] = 0;
    s_sysinfo.szVolumeSerial[0] = 0;
    s_sysinfo.szHostName[0] = 0;
    std::memset(&s_sysinfo.osplatmemorystatus, 0, sizeof(s_sysinfo.osplatmemorystatus));
}

void OsCfgMemoryStatus()
{
    // Loads before locking, because the load takes the same mutex itself.
    OsCfgSystemInfoLoad();
    std::lock_guard<std::mutex> lock(s_mutexSysInfo);
    OsPlatMemoryStatusGet(&s_sysinfo.osplatmemorystatus);
}

const char* OsCfgOsName()
{
    OsCfgSystemInfoLoad();
    return s_sysinfo.szOsName;
}

// Gives the address without loading anything, so the buffer may still be empty. The configuration
// store compares its item with this address to notice that the name has yet to be loaded.
const char* OsCfgOsNameBuffer()
{
    return s_sysinfo.szOsName;
}

// The array is input and output: entry 0 selects the leaf and entry 2 the subleaf, then all four
// are overwritten with the registers. Entries 1 and 3 are ignored on input.
void OsCfgCpuid(uint32_t a_au32Regs[4])
{
    uint32_t au32Out[4];
    OsPlatCpuid(a_au32Regs[0], a_au32Regs[2], au32Out);
    std::memcpy(a_au32Regs, au32Out, sizeof(au32Out));
}

uint32_t OsCfgCpuCoresPerPackage()
{
    uint32_t au32[4] = {0, 0, 0, 0};
    OsCfgCpuid(au32);
    // Leaf 0 returns the highest basic leaf. A processor that does not reach leaf 4 cannot be
    // asked for its cores and is counted as one.
    if (au32[0] < 4)
    {
        return 1;
    }
    uint32_t au32Leaf4[4] = {4, 0, 0, 0};
    OsCfgCpuid(au32Leaf4);
    if ((au32Leaf4[0] & 0x1F) == 0)
    {
        return 1; // no cache reported
    }
    // Bits 26 to 31 hold the number of core ids minus one. For 0x1C004121 the shift gives 7, so
    // the result is 8.
    return (au32Leaf4[0] >> 26) + 1;
}

bool OsCfgIsDebuggerPresent()
{
    return OsPlatIsDebuggerPresent();
}

bool OsCfgAlwaysFalse()
{
    return false;
}

int32_t COsCfg::InfoGetCpuCount()
{
    OsCfgSystemInfoLoad();
    return static_cast<int32_t>(s_sysinfo.u32CpuCount);
}

int64_t COsCfg::InfoGetLongLong(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog)
{
    if (!Prepare("InfoGetLongLong", a_i32Id, a_i32Cpu, a_blLog, false))
    {
        return 0;
    }
    // Ids outside this list are refused even if NumberOf could answer them. InfoGetLong keeps a
    // different list, so an id added to NumberOf must be considered in both.
    bool blAnswered = (a_i32Id >= 5 && a_i32Id <= 32) || a_i32Id == 34 || a_i32Id == 35 ||
                      (a_i32Id >= 38 && a_i32Id <= 40) || a_i32Id == 44;
    // These figures change all the time, so they are read afresh for each query, while totals come
    // from the loaded block. The refresh takes the mutex itself and so has to finish before
    // AnsweredNumber locks it.
    if (a_i32Id == OS_CFGINFO_MEM_AVAILABLEPHYSICAL || a_i32Id == OS_CFGINFO_MEM_AVAILABLEVIRTUAL ||
        a_i32Id == OS_CFGINFO_MEM_AVAILABLEPAGEFILE || a_i32Id == OS_CFGINFO_MEM_LOAD)
    {
        OsCfgMemoryStatus();
    }
    return AnsweredNumber("InfoGetLongLong", a_i32Id, a_i32Cpu, a_blLog, blAnswered);
}

int32_t COsCfg::InfoGetLong(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog)
{
    if (!Prepare("InfoGetLong", a_i32Id, a_i32Cpu, a_blLog, false))
    {
        return 0;
    }
    bool blAnswered = (a_i32Id >= 4 && a_i32Id <= 8) || (a_i32Id >= 16 && a_i32Id <= 23) ||
                      (a_i32Id >= 25 && a_i32Id <= 32) || a_i32Id == 34 || a_i32Id == 35 ||
                      (a_i32Id >= 38 && a_i32Id <= 40) || a_i32Id == 44;
    // The number is cut to 32 bits, so large values belong to InfoGetLongLong.
    return static_cast<int32_t>(AnsweredNumber("InfoGetLong", a_i32Id, a_i32Cpu, a_blLog, blAnswered));
}

bool COsCfg::InfoGetBool(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog)
{
    if (!Prepare("InfoGetBool", a_i32Id, a_i32Cpu, a_blLog, false))
    {
        return false;
    }
    // Only processor features have a yes/no answer. Other ids are refused here, even those that
    // have a number.
    int iByte = FeatureByte(a_i32Id);
    if (iByte < 0)
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_ERROR, "COsCfg::InfoGetBool: Unsupported...%d", a_i32Id);
        }
        return false;
    }
    return s_sysinfo.poscfgcpu[a_i32Cpu].au8Feature[iByte] != 0;
}

const char* COsCfg::InfoGetString(int32_t a_i32Id, int32_t a_i32Cpu, bool a_blLog)
{
    // Failure is reported as the text "(nodata)" and never as null, so the result can be printed
    // directly. Successful answers point into the block or its records and are not copies.
    if (!Prepare("InfoGetString", a_i32Id, a_i32Cpu, a_blLog, true))
    {
        return "(nodata)";
    }
    switch (a_i32Id)
    {
        case OS_CFGINFO_OS_BUILDSTRING: return s_sysinfo.szBuild;
        case OS_CFGINFO_OS_NAMESTRING: return s_sysinfo.szOsName;
        case OS_CFGINFO_OS_VERSIONSTRING: return s_sysinfo.szVersion;
        case OS_CFGINFO_OS_KERNELVERSIONSTRING: return s_sysinfo.szKernelVersion;
        case OS_CFGINFO_OS_USERNAME:
        {
            // Held across the check and the loading, so two threads asking at once do not both
            // write the buffer. The pointer is used after the lock is released, which works
            // because a published text is not rewritten before a clear.
            std::lock_guard<std::mutex> lock(s_mutexSysInfo);
            return UserNameLocked();
        }
        case OS_CFGINFO_CPU_MODELSTRING:
            // Covers the case of missing records; a processor that merely reports no model gives
            // an empty text instead.
            return s_sysinfo.poscfgcpu ? s_sysinfo.poscfgcpu[a_i32Cpu].szModel : "***none***";
        case OS_CFGINFO_CPU_VENDORSTRING:
            return s_sysinfo.poscfgcpu ? s_sysinfo.poscfgcpu[a_i32Cpu].szVendor : "***none***";
        case OS_CFGINFO_CPU_HYPERVENDORSTRING:
            return s_sysinfo.poscfgcpu ? s_sysinfo.poscfgcpu[a_i32Cpu].szHyperVendor : "***none***";
        case OS_CFGINFO_VOLUME_DEVICEID:
        case OS_CFGINFO_VOLUME_SERIALNUMBER:
        {
            std::lock_guard<std::mutex> lock(s_mutexSysInfo);
            LoadVolumeLocked();
            return a_i32Id == OS_CFGINFO_VOLUME_DEVICEID ? s_sysinfo.szVolumeDeviceId : s_sysinfo.szVolumeSerial;
        }
        case OS_CFGINFO_NETWORK_HOSTNAME:
        {
            std::lock_guard<std::mutex> lock(s_mutexSysInfo);
            LoadHostNameLocked();
            return s_sysinfo.szHostName;
        }
        default: break;
    }
    if (a_blLog)
    {
        OS_LOG(OS_LOG_ERROR, "COsCfg::InfoGetString: Unsupported...%d", a_i32Id);
    }
    return "(nodata)";
}
