// System information: the machine's identity, processors, memory, volume,
// host and user, loaded once per process and answered by numeric ids through
// COsCfg::InfoGetLong, InfoGetLongLong, InfoGetBool and InfoGetString.
#pragma once

#include "os_types.h"

#include <cstdint>

enum eoscfginfo : int32_t
{
    OS_CFGINFO_OS_BUILDSTRING = 1,
    OS_CFGINFO_OS_NAMESTRING = 2,
    OS_CFGINFO_OS_VERSIONSTRING = 3,
    OS_CFGINFO_OS_KERNELVERSIONSTRING = 4,
    OS_CFGINFO_OS_PLATFORM = 7,
    OS_CFGINFO_OS_VERSIONCODE = 8,
    OS_CFGINFO_OS_USERNAME = 9,
    OS_CFGINFO_MEM_TOTALPHYSICAL = 10,
    OS_CFGINFO_MEM_AVAILABLEPHYSICAL = 11,
    OS_CFGINFO_MEM_TOTALVIRTUAL = 12,
    OS_CFGINFO_MEM_AVAILABLEVIRTUAL = 13,
    OS_CFGINFO_MEM_TOTALPAGEFILE = 14,
    OS_CFGINFO_MEM_AVAILABLEPAGEFILE = 15,
    OS_CFGINFO_MEM_LOAD = 16,
    OS_CFGINFO_CPU_CACHESIZE = 17,
    OS_CFGINFO_CPU_FAMILY = 18,
    OS_CFGINFO_CPU_IS_FPU = 19,
    OS_CFGINFO_CPU_IS_MMX = 20,
    OS_CFGINFO_CPU_IS_SSE = 21,
    OS_CFGINFO_CPU_IS_SSE2 = 22,
    OS_CFGINFO_CPU_IS_SSE3 = 23,
    OS_CFGINFO_CPU_IS_SSSE3 = 24,
    OS_CFGINFO_CPU_IS_SSE41 = 25,
    OS_CFGINFO_CPU_IS_SSE42 = 26,
    OS_CFGINFO_CPU_IS_SSE4A = 27,
    OS_CFGINFO_CPU_IS_POPCNT = 28,
    OS_CFGINFO_CPU_IS_3DNOW = 29,
    OS_CFGINFO_CPU_LEVEL = 30,
    OS_CFGINFO_CPU_MODEL = 31,
    OS_CFGINFO_CPU_MHZ = 32,
    OS_CFGINFO_CPU_MODELSTRING = 33,
    OS_CFGINFO_CPU_STEPPING = 34,
    OS_CFGINFO_CPU_TOTAL = 35,
    OS_CFGINFO_CPU_VENDORSTRING = 36,
    OS_CFGINFO_CPU_HYPERVENDORSTRING = 37,
    OS_CFGINFO_CPU_PROCESSBITS = 38,
    OS_CFGINFO_CPU_MACHINEBITS = 39,
    OS_CFGINFO_CPU_IS_HYPERTHREADING = 40,
    OS_CFGINFO_VOLUME_DEVICEID = 41,
    OS_CFGINFO_VOLUME_SERIALNUMBER = 42,
    OS_CFGINFO_NETWORK_HOSTNAME = 43,
    OS_CFGINFO_OS_SERVICEPACK = 44,
};

constexpr uint32_t OS_CFGCPU_FEATURES = 34;

// One processor's record (field order and text sizes as the system keeps them).
struct OsCfgCpu
{
    int32_t i32Index;
    char szVendor[16];
    char szHyperVendor[16];
    int32_t i32Family;
    int32_t i32Model;
    char szModel[52];
    int32_t i32Stepping;
    int32_t i32Mhz;
    int32_t i32CacheSize;
    int32_t i32Level;
    int32_t i32ProcessBits;
    int32_t i32MachineBits;
    uint8_t au8Feature[OS_CFGCPU_FEATURES];
};

// The version record filled by OsCfgGetVersionInfoEx.
struct OsCfgVersionInfo
{
    uint32_t u32Size;
    uint32_t u32Major;
    uint32_t u32Minor;
    uint32_t u32Build;
    uint32_t u32PlatformId;
    char szServicePack[128];
    uint32_t u32ServicePackMajor;
    uint32_t u32ServicePackMinor;
    uint32_t u32SuiteMask;
    uint32_t u32ProductType;
};

// Version fields the bisection searches.
enum eoscfgversionfield : uint32_t
{
    OS_CFGVERSION_MINOR = 0x1,
    OS_CFGVERSION_MAJOR = 0x2,
    OS_CFGVERSION_BUILD = 0x4,
    OS_CFGVERSION_PLATFORMID = 0x8,
    OS_CFGVERSION_SERVICEPACKMINOR = 0x10,
    OS_CFGVERSION_SERVICEPACKMAJOR = 0x20,
    OS_CFGVERSION_SUITE = 0x40,
    OS_CFGVERSION_PRODUCTTYPE = 0x80,
};

// The "compare field" predicate of the bisection: the system's value of the
// field compared with the candidate, -1 below, 0 equal, 1 above.
using OsCfgVersionPredicate = int (*)(eoscfgversionfield a_eField, uint64_t a_u64Candidate, void* a_pvContext);

// Finds a field's value between low and high by bisection, asking only
// "equal?" and "greater?": true with the value, or false with 0.
bool OsCfgVersionSearch(eoscfgversionfield a_eField, uint64_t a_u64Low, uint64_t a_u64High,
                        OsCfgVersionPredicate a_pfnPredicate, void* a_pvContext, uint64_t* a_pu64Value);

// Fills the version record by bisection over the given predicate (null: the
// running kernel's version). True when every field was found.
bool OsCfgGetVersionInfoEx(OsCfgVersionInfo* a_posversion, OsCfgVersionPredicate a_pfnPredicate,
                           void* a_pvContext);

// Loads the information once (later calls do nothing until it is cleared).
void OsCfgSystemInfoLoad();
// Zeroes the information block and frees the CPU table (services stop).
void OsCfgSystemInfoClear();
// Refreshes the memory figures.
void OsCfgMemoryStatus();
// The OS name text (bound to the item OsName), loading the information first.
const char* OsCfgOsName();
// The buffer of the OS name without loading anything. The item OsName points
// at it from the start, and the store loads the information when the item is
// first read: reading it costs a handful of system files, which most runs
// never need.
const char* OsCfgOsNameBuffer();

// CPUID: in, leaf, spare, sub-leaf, spare; out EAX, EBX, ECX, EDX.
void OsCfgCpuid(uint32_t a_au32Regs[4]);
// Cores per package from CPUID leaf 4 (1 when not reported).
uint32_t OsCfgCpuCoresPerPackage();

bool OsCfgIsDebuggerPresent();
bool OsCfgAlwaysFalse();
