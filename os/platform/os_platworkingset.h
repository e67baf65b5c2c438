// The process's address space as the memory report reads it: the regions of
// /proc/self/maps, which of their pages are resident (mincore), and the
// loaded modules (dl_iterate_phdr). Nothing here allocates from the heap: the
// report runs when an allocation has just failed, with the tracker locked.
#pragma once

#include <cstddef>
#include <cstdint>

// One mapped region.
struct OsPlatRegion
{
    uint64_t u64Start;
    uint64_t u64End;
    bool blRead;
    bool blWrite;
    bool blExecute;
    bool blShared; // "s": a shared mapping
    bool blFile;   // backed by a file (its inode is not 0)
};

// Calls the function for every region in address order until it answers
// false. False when the list cannot be read.
using OsPlatRegionFn = bool (*)(const OsPlatRegion& a_osplatregion, void* a_pvContext);
bool OsPlatRegionsWalk(OsPlatRegionFn a_pfn, void* a_pvContext);

// Residency of the pages from the page-aligned address on: one byte per page,
// 1 when the page is resident. False (all zero) when it cannot be told.
bool OsPlatPagesResident(uint64_t a_u64Start, size_t a_sizetPages, uint8_t* a_pu8Out);

// One loaded module: the start of its lowest loaded segment, the span up to
// the end of its highest, and its file (the program's own path for the program).
struct OsPlatModule
{
    uint64_t u64Base;
    uint64_t u64Size;
    const char* szPath;
};
using OsPlatModuleFn = void (*)(const OsPlatModule& a_osplatmodule, void* a_pvContext);
// The number of modules visited.
uint32_t OsPlatModulesWalk(OsPlatModuleFn a_pfn, void* a_pvContext);
