/*
 * Reports the process's address space as mapped regions, page residency and loaded modules. The
 * region walk cuts the maps text into lines inside a fixed stack buffer and hands each parsed one
 * to the callback. The module walk measures the load segments that dl_iterate_phdr reports,
 * passing its state through a context on the stack. The program's path lives in that context, so a
 * callback must not keep the pointer after the walk.
 */
#include "os_platworkingset.h"

#include "os_platfolder.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace
{
// One line of /proc/self/maps: "start-end perms offset dev inode [path]".
bool ParseRegion(const char* a_sz, OsPlatRegion* a_posplatregion)
{
    char* szEnd = nullptr;
    a_posplatregion->u64Start = std::strtoull(a_sz, &szEnd, 16);
    if (*szEnd != '-')
    {
        return false;
    }
    a_posplatregion->u64End = std::strtoull(szEnd + 1, &szEnd, 16);
    // Six characters are the least that hold the space, the four permission letters and one more,
    // so the four reads below stay inside the line.
    if (*szEnd != ' ' || std::strlen(szEnd) < 6)
    {
        return false;
    }
    const char* szPerms = szEnd + 1;
    a_posplatregion->blRead = szPerms[0] == 'r';
    a_posplatregion->blWrite = szPerms[1] == 'w';
    a_posplatregion->blExecute = szPerms[2] == 'x';
    a_posplatregion->blShared = szPerms[3] == 's';
    // Offset, device, then the inode.
    const char* sz = szPerms + 4;
    for (int i = 0; i < 3 && sz; ++i)
    {
        sz = std::strchr(sz + 1, ' ');
    }
    a_posplatregion->blFile = sz && std::strtoull(sz + 1, nullptr, 10) != 0;
    return a_posplatregion->u64End > a_posplatregion->u64Start;
}

// Carries the caller's callback through dl_iterate_phdr. The count also marks the first module,
// which gets the program's path.
struct ModulesContext
{
    OsPlatModuleFn pfn;
    void* pvContext;
    uint32_t u32Count;
    char szProgram[4096];
};

int OnModule(struct dl_phdr_info* a_pinfo, size_t, void* a_pvContext)
{
    ModulesContext* pcontext = static_cast<ModulesContext*>(a_pvContext);
    uint64_t u64Low = UINT64_MAX;
    uint64_t u64High = 0;
    // The span includes zero-filled memory, since p_memsz is used. Segments at 0x0 of 0x1000 bytes
    // and at 0x2000 of 0x500 give low 0 and high 0x2500, so a size of 0x2500.
    for (ElfW(Half) u = 0; u < a_pinfo->dlpi_phnum; ++u)
    {
        const ElfW(Phdr)& phdr = a_pinfo->dlpi_phdr[u];
        if (phdr.p_type == PT_LOAD)
        {
            u64Low = phdr.p_vaddr < u64Low ? phdr.p_vaddr : u64Low;
            u64High = phdr.p_vaddr + phdr.p_memsz > u64High ? phdr.p_vaddr + phdr.p_memsz : u64High;
        }
    }
    // Without a load segment the entry is neither reported nor counted, and 0 keeps the iteration
    // going.
    if (u64High == 0)
    {
        return 0;
    }
    const char* szPath = a_pinfo->dlpi_name;
    if (!szPath || !szPath[0])
    {
        // The program itself (the first entry), or the vDSO without a file.
        szPath = pcontext->u32Count == 0 ? pcontext->szProgram : "";
    }
    OsPlatModule osplatmodule{a_pinfo->dlpi_addr + u64Low, u64High - u64Low, szPath};
    pcontext->pfn(osplatmodule, pcontext->pvContext);
    pcontext->u32Count++;
    return 0;
}
} // namespace

bool OsPlatRegionsWalk(OsPlatRegionFn a_pfn, void* a_pvContext)
{
    int iFd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    // Lines are taken from a fixed buffer; a partial line at its end moves to
    // the front before the next read.
    char szBuffer[16384];
    size_t sizetHave = 0;
    bool blGoOn = true;
    while (blGoOn)
    {
        // One byte stays free for the terminator that strchr needs.
        ssize_t sstRead = read(iFd, szBuffer + sizetHave, sizeof(szBuffer) - 1 - sizetHave);
        if (sstRead <= 0)
        {
            break;
        }
        sizetHave += static_cast<size_t>(sstRead);
        szBuffer[sizetHave] = 0;
        char* szLine = szBuffer;
        for (char* szNewline; blGoOn && (szNewline = std::strchr(szLine, '\n')) != nullptr; szLine = szNewline + 1)
        {
            *szNewline = 0;
            OsPlatRegion osplatregion{};
            if (ParseRegion(szLine, &osplatregion))
            {
                blGoOn = a_pfn(osplatregion, a_pvContext);
            }
        }
        // What follows the last newline is an unfinished line: 16383 bytes with the last newline
        // at index 16299 leave 83 to move.
        sizetHave = static_cast<size_t>(szBuffer + sizetHave - szLine);
        if (sizetHave >= sizeof(szBuffer) - 1)
        {
            sizetHave = 0; // a line longer than the buffer is skipped
        }
        std::memmove(szBuffer, szLine, sizetHave);
    }
    close(iFd);
    return true;
}

bool OsPlatPagesResident(uint64_t a_u64Start, size_t a_sizetPages, uint8_t* a_pu8Out)
{
    const size_t sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The kernel sets bit 0 for a resident page and leaves the others clear.
    if (mincore(reinterpret_cast<void*>(a_u64Start), a_sizetPages * sizetPage, a_pu8Out) != 0)
    {
        // A failed mincore may have filled part of the array, so it is wiped whole.
        std::memset(a_pu8Out, 0, a_sizetPages);
        return false;
    }
    return true;
}

uint32_t OsPlatModulesWalk(OsPlatModuleFn a_pfn, void* a_pvContext)
{
    ModulesContext context{a_pfn, a_pvContext, 0, {}};
    // Without a path the walk still runs, and the program is reported with an empty one.
    if (!OsPlatModulePath(context.szProgram, sizeof(context.szProgram)))
    {
        context.szProgram[0] = 0;
    }
    dl_iterate_phdr(OnModule, &context);
    return context.u32Count;
}
