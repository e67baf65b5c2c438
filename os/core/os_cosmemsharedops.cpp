// Operations on registered shared views: the byte-0 lock, flush, check,
// remap, the settings queries and the process's shared mode. Every lookup
// takes the tracker lock; the address is the one OsMemSharedAlloc or Remap
// returned.
#include "os_cosmemshared.h"

#include "os_coslog.h"
#include "os_cosmemimpl.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platfilelock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace
{
// Logs under a position the caller passes in, so the line names the code that asked for the
// operation and not this file.
#define MEM_LOG_AT(file, line, level, ...) COsLog::Printf(g_poslog, (file), (line), (level), __VA_ARGS__)

// The view's record, or null after the lookup's lines (with the caller's
// position when a_blErrorLine).
OsMemRecord* FindView(COsMemImpl* a_pimpl, const void* a_pvMem, const char* a_szSrcFile, int a_iLine,
                      bool a_blErrorLine)
{
    // Manage takes no lock itself, so the tracker must already be locked here and stay locked
    // while the record is used. The match is on the exact registered address: a pointer into the
    // middle of a view isn't found, nor is null.
    OsMemRecord* precord = a_pimpl->Manage(a_pvMem, nullptr, nullptr, OS_MEMTRACKER_FINDBYADDRESS);
    const char* szWhy = !precord ? "mem>>> Manage didn't find mapping..."
                        : precord->eosmemtypeBlock != OS_MEMTYPE_MEMORYMAP ? "mem>>> This isn't a memory mapped pointer..."
                                                                           : nullptr;
    if (!szWhy)
    {
        return precord;
    }
    OS_LOG(OS_LOG_WARNING, "%s", szWhy);
    // SharedFlush and SharedCheck have no caller position and pass null for the file together with
    // false here, so the null never reaches the log call.
    if (a_blErrorLine)
    {
        MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
    }
    return nullptr;
}

// The byte-0 lock operations share their checks: 1 for a null address or
// without implementation, else what a_fn answers for the record.
template <typename Fn>
int32_t WithView(COsMemImpl* a_pimpl, void* a_pvMem, const char* a_szSrcFile, int a_iLine, Fn a_fn)
{
    if (!a_pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> m_posmemimpl is null...");
        return 1;
    }
    if (!a_pvMem)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> a_pvMem is NULL...");
        return 1;
    }
    a_pimpl->Lock();
    OsMemRecord* precord = FindView(a_pimpl, a_pvMem, a_szSrcFile, a_iLine, true);
    int32_t i32Result = precord ? a_fn(precord) : OS_SHARED_NOTHELD;
    a_pimpl->Unlock();
    return i32Result;
}

// Answers from the record's flag alone, without asking the system about the file.
int32_t Held(const OsMemRecord* a_precord)
{
    return (a_precord->u32SharedFlags & OS_SHAREDRECORD_LOCKED) ? OS_SHARED_HELD : OS_SHARED_NOTHELD;
}

void FillSettings(const COsMemImpl* a_pimpl, const OsMemRecord* a_precord, OsMemSettings* a_posmemsettings)
{
    // The slot is the distance from the start of the record table, so a_precord must point into
    // that table; a copy of a record would give a meaningless slot.
    a_posmemsettings->i32Slot = static_cast<int32_t>(a_precord - a_pimpl->m_arecord);
    a_posmemsettings->pvView = a_pimpl->m_apvAddress[a_posmemsettings->i32Slot];
    a_posmemsettings->i32Type = a_precord->eosmemtypeBlock;
    a_posmemsettings->u32Size = static_cast<uint32_t>(a_precord->u64Size);
    a_posmemsettings->u32ViewOffset = static_cast<uint32_t>(a_precord->u64ViewOffset);
    a_posmemsettings->u32ViewSize = static_cast<uint32_t>(a_precord->u64ViewSize);
    SStrCpy(a_posmemsettings->szName, sizeof(a_posmemsettings->szName), a_precord->szName);
}

// The start of a settings query: false (logged) without a tracker, key or
// output; otherwise the output is cleared.
bool SettingsQueryReady(const COsMemImpl* a_pimpl, bool a_blKey, const char* a_szKeyNull,
                        OsMemSettings* a_posmemsettings)
{
    if (!a_pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> m_posmemimpl is null...");
        return false;
    }
    if (!a_blKey || !a_posmemsettings)
    {
        OS_LOG(OS_LOG_WARNING, "%s", !a_blKey ? a_szKeyNull : "mem>>> a_posmemsettings is NULL...");
        return false;
    }
    // Cleared before the lookup, so a query that finds nothing leaves zeros. Slot 0 is a valid
    // slot, so the caller has to go by the return value and not by the contents.
    std::memset(a_posmemsettings, 0, sizeof(*a_posmemsettings));
    return true;
}

// The line of a settings query that found nothing (the address, or the name
// when given): quiet at debug level only. 1.
int32_t NotFound(bool a_blQuiet, const void* a_pvMem, const char* a_szFile)
{
    if (a_blQuiet && a_szFile)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> Manage didn't find mapping (this is okay)...<%s>", a_szFile);
    }
    else if (a_blQuiet)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> Manage didn't find mapping (this is okay)...%p", a_pvMem);
    }
    else if (a_szFile)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Manage didn't find mapping...<%s>", a_szFile);
    }
    else
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Manage didn't find mapping...%p", a_pvMem);
    }
    // The constant result lets both queries return this call directly as their failure value.
    return 1;
}
} // namespace

int32_t COsMem::SharedLock(void* a_pvMem, const char* a_szSrcFile, int a_iLine)
{
    return WithView(m_posmemimpl, a_pvMem, a_szSrcFile, a_iLine, [](OsMemRecord* a_precord) {
        // A view that already has the lock makes no second request. The lock is not counted: after
        // two SharedLock calls a single SharedUnlock gives it up.
        if (!(a_precord->u32SharedFlags & OS_SHAREDRECORD_LOCKED) && a_precord->iFile >= 0 &&
            OsPlatFileLockRange(static_cast<int>(a_precord->iFile), 0, 1, true) == OS_PLATLOCK_TAKEN)
        {
            // Set only when the lock was really taken, so a refused request, or a record without a
            // file, falls through to Held and answers OS_SHARED_NOTHELD.
            a_precord->u32SharedFlags |= OS_SHAREDRECORD_LOCKED;
        }
        return Held(a_precord);
    });
}

int32_t COsMem::SharedIsLocked(void* a_pvMem, const char* a_szSrcFile, int a_iLine)
{
    // Tells whether this view took the lock through SharedLock. A lock held by another process
    // does not show here.
    return WithView(m_posmemimpl, a_pvMem, a_szSrcFile, a_iLine, [](OsMemRecord* a_precord) { return Held(a_precord); });
}

int32_t COsMem::SharedUnlock(void* a_pvMem, const char* a_szSrcFile, int a_iLine)
{
    return WithView(m_posmemimpl, a_pvMem, a_szSrcFile, a_iLine, [](OsMemRecord* a_precord) {
        // Without the flag the file's range is left alone, so unlocking a view that isn't locked
        // does nothing and gives the same answer.
        if (a_precord->u32SharedFlags & OS_SHAREDRECORD_LOCKED)
        {
            OsPlatFileUnlockRange(static_cast<int>(a_precord->iFile), 0, 1);
            a_precord->u32SharedFlags &= ~OS_SHAREDRECORD_LOCKED;
        }
        return static_cast<int32_t>(OS_SHARED_NOTHELD);
    });
}

int32_t COsMem::SharedFlush(void* a_pvMem)
{
    if (!m_posmemimpl)
    {
        return 0;
    }
    // Held until msync is done, so that the view can't be unmapped or moved meanwhile.
    m_posmemimpl->Lock();
    OsMemRecord* precord = FindView(m_posmemimpl, a_pvMem, nullptr, 0, false);
    if (precord)
    {
        // From the page of the address to the end of the view: the page, not
        // the allocation granularity, which may lie before the mapping.
        uint8_t* pu8End = static_cast<uint8_t*>(precord->pvAddress) + precord->u64ViewSize;
        // msync wants an address on a page boundary. With 4,096-byte pages, an address ending in
        // 0x2345 and a view of 0x1000 bytes, the start is rounded down to 0x2000, the end is
        // 0x3345 and 0x1345 bytes are written back.
        uintptr_t uptrPage = reinterpret_cast<uintptr_t>(a_pvMem) & ~(static_cast<uintptr_t>(OsMemPageSize()) - 1);
        if (pu8End > reinterpret_cast<uint8_t*>(uptrPage) &&
            msync(reinterpret_cast<void*>(uptrPage), static_cast<size_t>(pu8End - reinterpret_cast<uint8_t*>(uptrPage)),
                  MS_SYNC) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            // A failed write-back shows only in the last error and the log; the result is 0 either
            // way.
            OS_LOG(OS_LOG_WARNING, "mem>>> FlushViewOfFile failed...");
        }
    }
    m_posmemimpl->Unlock();
    return 0;
}

int32_t COsMem::SharedCheck(void* a_pvMem)
{
    if (!m_posmemimpl)
    {
        return 0;
    }
    m_posmemimpl->Lock();
    // The lookup is the whole check: its log lines are the only outcome, and the function answers
    // 0 whether or not the view exists.
    FindView(m_posmemimpl, a_pvMem, nullptr, 0, false);
    m_posmemimpl->Unlock();
    return 0;
}

// Moves a view to another part of its mapping and returns the new address, after which the old one
// is no longer registered. Null has two meanings for the old view: after a failed lookup or a bad
// offset it is untouched, but after a failed mmap it has been released with its record.
void* COsMem::Remap(void* a_pvMem, int64_t a_i64ViewOffset, int64_t a_i64ViewSize, const char* a_szSrcFile, int a_iLine,
                    bool a_blLock, uint64_t a_u64FileSize)
{
    COsMemImpl* pimpl = m_posmemimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> m_posmemimpl is null...");
        return nullptr;
    }
    // With a_blLock false the caller must already hold the tracker lock, because the lookup, the
    // counters and the index are all changed below.
    if (a_blLock)
    {
        pimpl->Lock();
    }
    void* pvNew = nullptr;
    OsMemRecord* precord = FindView(pimpl, a_pvMem, a_szSrcFile, a_iLine, true);
    uint64_t u64Offset = a_i64ViewOffset > 0 ? static_cast<uint64_t>(a_i64ViewOffset) : 0;
    // Checked against the size before any cut, and before anything is unmapped, so a bad offset
    // leaves the old view usable.
    if (precord && (a_i64ViewOffset < 0 || u64Offset >= precord->u64Size))
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> The offset is larger than the file...");
        MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
        precord = nullptr;
    }
    const uint64_t u64Granularity = OS_MEM_ALLOCATION_GRANULARITY;
    const char* szName = precord && precord->szName[0] ? precord->szName : "(null file)";
    if (precord && (precord->u32SharedFlags & OS_SHAREDRECORD_MAPALL))
    {
        // The whole mapping is mapped: only the address moves.
        pvNew = static_cast<uint8_t*>(a_pvMem) - precord->u64ViewOffset + u64Offset;
        uint64_t u64Rest = precord->u64Size - u64Offset;
        // A size of zero, a negative one or one past the end means the rest. With 0x8000 bytes in
        // all and offset 0x5000, a request for 0x4000 gives 0x3000.
        precord->u64ViewSize = a_i64ViewSize > 0 && static_cast<uint64_t>(a_i64ViewSize) < u64Rest
                                   ? static_cast<uint64_t>(a_i64ViewSize)
                                   : u64Rest;
    }
    else if (precord)
    {
        // Has to come before the unmap, while there is still a mapped range to write back. A
        // failure is logged by the call and does not stop the move.
        OsMemSharedFlushView(*precord, u64Granularity);
        void* pvBase = nullptr;
        size_t sizetLength = 0;
        OsMemSharedViewRange(*precord, u64Granularity, &pvBase, &sizetLength);
        if (munmap(pvBase, sizetLength) != 0)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> UnmapViewOfFile failed...we'll keep going...");
            MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
        }
        // A smaller file size cuts the file (a section's file is its link,
        // which keeps its size), and only while no other process maps it.
        if (a_u64FileSize != 0 && a_u64FileSize <= UINT32_MAX && a_u64FileSize < precord->u64Size &&
            OsMemSharedSectionFd(*precord) < 0 && precord->iFile >= 0)
        {
            // The file is cut to a multiple of 64 KiB while the record keeps the exact size: for
            // 70,000 bytes the file gets 131,072.
            uint64_t u64Cut = (a_u64FileSize + 0xFFFF) & ~static_cast<uint64_t>(0xFFFF);
            if (OsMemSharedResize(static_cast<int>(precord->iFile), u64Cut, szName))
            {
                fsync(static_cast<int>(precord->iFile));
                // The counted bytes and the record's size must shrink by the same amount, or
                // Validate finds a different sum. The difference needs the old size, so it is
                // taken before the store below: from 200,000 to 70,000 it is 130,000.
                pimpl->CountRemoved(static_cast<uint32_t>(precord - pimpl->m_arecord),
                                    precord->u64Size - a_u64FileSize);
                precord->u64Size = a_u64FileSize;
            }
        }
        // The cut may have left the offset behind the new end, for example offset 100,000 with
        // 70,000 bytes left. The view then starts at 0, which also keeps the subtraction for the
        // rest of the file from wrapping.
        if (u64Offset >= precord->u64Size)
        {
            u64Offset = 0;
        }
        uint64_t u64Lead = 0;
        uint64_t u64View = 0;
        // A size of zero ignores the requested offset here, unlike in the branch above, where it
        // means the rest from that offset.
        if (a_i64ViewSize == 0)
        {
            // The first granularity block of the file.
            u64Offset = 0;
            u64View = precord->u64Size < u64Granularity ? precord->u64Size : u64Granularity;
        }
        else
        {
            // A mapping can't start at just any byte, so it starts at the granularity boundary
            // below the offset and the lead is mapped in addition. With a granularity of 65,536,
            // offset 70,000 gives a lead of 4,464 and a file offset of 65,536.
            u64Lead = u64Offset % u64Granularity;
            uint64_t u64Rest = precord->u64Size - u64Offset;
            u64View = a_i64ViewSize > 0 && static_cast<uint64_t>(a_i64ViewSize) < u64Rest
                          ? static_cast<uint64_t>(a_i64ViewSize)
                          : u64Rest;
        }
        bool blReadOnly = precord->u32SharedFlags & OS_SHAREDRECORD_READONLY;
        bool blCopy = precord->u32SharedFlags & OS_SHAREDRECORD_COPYONWRITE;
        // A copy-on-write view is writable even when the read-only flag is set too, since
        // MAP_PRIVATE keeps its changes out of the file.
        void* pvMapped =
            mmap(nullptr, static_cast<size_t>(u64Lead + u64View),
                 blReadOnly && !blCopy ? PROT_READ : PROT_READ | PROT_WRITE, blCopy ? MAP_PRIVATE : MAP_SHARED,
                 OsMemSharedMapFd(*precord), static_cast<off_t>(u64Offset - u64Lead));
        if (pvMapped == MAP_FAILED)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG(OS_LOG_WARNING,
                   "mem>>> MapViewOfFile failed...<%s> 0x%0x uoff=%llu uview=%llu coff=%llu cview=%llu pagesize=%llu "
                   "aview=%llu size=%llu",
                   szName, OsPlatGetLastError(), static_cast<unsigned long long>(a_i64ViewOffset),
                   static_cast<unsigned long long>(a_i64ViewSize), static_cast<unsigned long long>(u64Offset - u64Lead),
                   static_cast<unsigned long long>(u64Lead + u64View),
                   static_cast<unsigned long long>(u64Granularity), static_cast<unsigned long long>(u64View),
                   static_cast<unsigned long long>(precord->u64Size));
            MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
            // The old view is gone: its slot, section and file go with it.
            OsMemCounters& counters = pimpl->Global();
            // OsMemSharedRelease expects the release to be counted already. The size taken off is
            // the record's present one, so bytes removed by a cut are not subtracted twice.
            counters.i32Fc++;
            counters.i32Cc--;
            pimpl->CountRemoved(static_cast<uint32_t>(precord - pimpl->m_arecord), precord->u64Size);
            precord->pvAddress = pvBase; // nothing is mapped there any more
            precord->u64ViewSize = 0;
            precord->u64ViewOffset = 0;
            precord->u32SharedFlags &= ~(OS_SHAREDRECORD_MAPALL);
            OsMemSharedRelease(pimpl, precord, a_szSrcFile, a_iLine);
            // Skips the index update below, since the record has been released; pvNew is still
            // null and becomes the result.
            precord = nullptr;
        }
        else
        {
            // Steps over the lead, so the caller gets the byte at the requested offset and not the
            // start of the mapping.
            pvNew = static_cast<uint8_t*>(pvMapped) + u64Lead;
            precord->u64ViewSize = u64View;
        }
    }
    if (precord)
    {
        void* pvOld = a_pvMem;
        // Takes the old address out of the index and enters the new one, which may belong to
        // another shard. The record keeps its slot, and its bytes stay counted in the shard where
        // they were added.
        if (!pimpl->Manage(pvOld, pvNew, precord, OS_MEMTRACKER_REMAP))
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> Manage failed...");
        }
        // Must follow the Manage call, which leaves the old address in this field.
        precord->pvAddress = pvNew;
        // The next remap of a wholly mapped view works back from this offset to the start of the
        // mapping, so address and offset have to change together.
        precord->u64ViewOffset = u64Offset;
        if (OsLogIsDebug())
        {
            MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_MEMVIRTUAL, "mem>>> remap: %p --> %p %9d %9d %s", pvOld, pvNew,
                       static_cast<int>(u64Offset), static_cast<int>(precord->u64ViewSize), szName);
        }
    }
    if (a_blLock)
    {
        pimpl->Unlock();
    }
    return pvNew;
}

int32_t COsMem::SharedGetSettings(const void* a_pvMem, OsMemSettings* a_posmemsettings, bool a_blQuiet)
{
    if (!SettingsQueryReady(m_posmemimpl, a_pvMem != nullptr, "mem>>> a_pvMem is NULL...", a_posmemsettings))
    {
        return 1;
    }
    m_posmemimpl->Lock();
    int32_t i32Slot = m_posmemimpl->FindSlot(a_pvMem);
    if (i32Slot >= 0)
    {
        // The type is not checked here, so any tracked block is answered, and i32Type tells the
        // caller what it is. The query by name accepts memory maps only.
        FillSettings(m_posmemimpl, &m_posmemimpl->m_arecord[i32Slot], a_posmemsettings);
    }
    m_posmemimpl->Unlock();
    // The slot number was copied out under the lock, so the log line can be written after it is
    // released.
    return i32Slot < 0 ? NotFound(a_blQuiet, a_pvMem, nullptr) : 0;
}

int32_t COsMem::SharedGetSettingsByName(const char* a_szFile, OsMemSettings* a_posmemsettings, bool a_blQuiet)
{
    if (!SettingsQueryReady(m_posmemimpl, a_szFile != nullptr, "mem>>> a_szFile is NULL...", a_posmemsettings))
    {
        return 1;
    }
    m_posmemimpl->Lock();
    bool blFound = false;
    // Names have no index, so the table is walked in slot order; when several views share a name,
    // the lowest slot is the one reported.
    for (uint32_t u32 = 0; u32 < OS_MEM_SLOTS && !blFound; ++u32)
    {
        const OsMemRecord& record = m_posmemimpl->m_arecord[u32];
        // A slot without an address is free, so it is passed over before its name is compared. The
        // comparison is exact, including upper and lower case.
        if (m_posmemimpl->m_apvAddress[u32] && record.eosmemtypeBlock == OS_MEMTYPE_MEMORYMAP &&
            std::strcmp(record.szName, a_szFile) == 0)
        {
            FillSettings(m_posmemimpl, &record, a_posmemsettings);
            blFound = true;
        }
    }
    m_posmemimpl->Unlock();
    return blFound ? 0 : NotFound(a_blQuiet, nullptr, a_szFile);
}

// Returns the mode that was set before, so a caller can put it back later. The value is stored as
// given; an unknown one only changes the debug line. The mode belongs to the process, so no
// tracker is needed.
int32_t COsMem::SetSharedMode(int32_t a_i32Mode)
{
    int32_t i32Previous = OsMemSharedModeGet();
    OsMemSharedModeStore(a_i32Mode);
    if (OsLogIsDebug())
    {
        const char* szName = OsMemSharedModeName(a_i32Mode);
        if (szName)
        {
            OS_LOG(OS_LOG_DEBUG, "mem>>> new shared mode is %s", szName);
        }
        else
        {
            OS_LOG(OS_LOG_DEBUG, "mem>>> new shared mode is unknown...%d", a_i32Mode);
        }
    }
    return i32Previous;
}

// Stores the mode like SetSharedMode, but without the debug line and without reporting the
// previous mode: the result is 0 for any value.
int32_t COsMem::SharedModeSet(int32_t a_i32Mode, const char* a_szSrcFile, int a_iLine)
{
    (void)a_szSrcFile;
    (void)a_iLine;
    OsMemSharedModeStore(a_i32Mode);
    return 0;
}
