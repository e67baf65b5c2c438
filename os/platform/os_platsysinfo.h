// Facts about the machine for the system information: kernel version,
// processors and CPUID, memory, the root volume, host and user names.
#pragma once

#include <cstdint>
#include <string>

struct OsPlatKernelVersion
{
    uint32_t u32Major;
    uint32_t u32Minor;
    uint32_t u32Patch;
    char szRelease[65]; // uname -r
    char szMachine[65]; // uname -m
};
bool OsPlatKernelVersionGet(OsPlatKernelVersion* a_posplatkernelversion);

// A descriptive name of the running system ("Debian GNU/Linux 12 (bookworm)"),
// from /etc/os-release, else the kernel's name.
std::string OsPlatOsName();

// Processors online (at least 1), and the calling thread's affinity mask.
uint32_t OsPlatCpuCount();
uint64_t OsPlatAffinityGet();
void OsPlatAffinitySet(uint64_t a_u64Mask);

// CPUID leaf and sub-leaf into EAX, EBX, ECX, EDX; false (all zero) where the
// processor has no CPUID.
bool OsPlatCpuid(uint32_t a_u32Leaf, uint32_t a_u32SubLeaf, uint32_t a_au32Out[4]);

// The speed in MHz of processors 0 to a_u32Count - 1 ("cpu MHz" of
// /proc/cpuinfo, else cpufreq's maximum), -1 where unknown; one read for all.
void OsPlatCpuMhzGet(int32_t* a_ai32Mhz, uint32_t a_u32Count);
// The "cpu MHz" part of that from a /proc/cpuinfo text: each value rounded and
// filed under the "processor" line above it; -1 where there is none.
void OsPlatCpuMhzFromText(const std::string& a_strCpuinfo, int32_t* a_ai32Mhz, uint32_t a_u32Count);

struct OsPlatMemoryStatus
{
    uint64_t u64TotalPhysical;
    uint64_t u64AvailablePhysical;
    uint64_t u64TotalVirtual;     // the address space a process may use
    uint64_t u64AvailableVirtual; // that less what this process maps now
    uint64_t u64TotalPageFile;    // physical memory plus swap
    uint64_t u64AvailablePageFile;
    uint32_t u32Load;             // per cent of physical memory in use
};
bool OsPlatMemoryStatusGet(OsPlatMemoryStatus* a_posplatmemorystatus);

// The root file system's identity: its UUID (/dev/disk/by-uuid), else its
// file-system id as "%08x-0000-0000-0000-000000000000".
std::string OsPlatRootVolumeId();

// The host name (canonical name cut at its first "."), and the user name of
// the effective user id.
std::string OsPlatHostName();
std::string OsPlatUserName();

// True when a shared library whose file name is the given one is mapped into this process.
bool OsPlatLibraryLoaded(const char* a_szFileName);
