// Byte-range locks of the file object: up to 64 regions per object, retried
// every 100 ms up to the caller's time-out. The locks belong to the open file
// description, so another object of this process is excluded like another
// process. Read-only descriptors take shared locks (readers then share). A
// region that overlaps one the object holds, without being that very region,
// is refused as held (4), as the kernel would merge the two.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_platerror.h"
#include "os_platfilelock.h"

namespace
{
constexpr int32_t s_i32LockPauseMs = 100;

// An open file and a region of at least one byte.
bool RegionArgumentsOk(const COsFileImpl* a_posfileimpl, uint32_t a_sizetRegion)
{
    if (!a_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return false;
    }
    if (a_posfileimpl->m_iFd < 0)
    {
        OS_LOG(OS_LOG_ERROR, "Need to open a file first...");
        return false;
    }
    if (a_sizetRegion == 0)
    {
        OS_LOG(OS_LOG_ERROR, "a_sizetRegion must be greater than zero...");
        return false;
    }
    return true;
}

bool RegionsOverlap(const OsFileLockSlot& a_slot, uint32_t a_u32Offset, uint32_t a_u32Length)
{
    uint64_t u64SlotEnd = static_cast<uint64_t>(a_slot.u32Offset) + a_slot.u32Length;
    uint64_t u64End = static_cast<uint64_t>(a_u32Offset) + a_u32Length;
    return a_slot.u32Offset < u64End && a_u32Offset < u64SlotEnd;
}
} // namespace

EOSSTS COsFile::Lock(uint32_t a_u32Offset, uint32_t a_sizetRegion, int32_t a_i32TimeoutMs, const char* a_szName,
                     bool a_blLogBusy)
{
    if (!RegionArgumentsOk(m_posfileimpl, a_sizetRegion))
    {
        return OS_STS_FAILURE;
    }
    OsFileLockSlot* posfilelockslotFree = nullptr;
    for (OsFileLockSlot& slot : m_posfileimpl->m_aosfilelockslot)
    {
        if (slot.u32Length == a_sizetRegion && slot.u32Offset == a_u32Offset)
        {
            return OS_STS_SUCCESS; // already held through this object
        }
        // The kernel would merge an overlapping region into the one held, and
        // unlocking either would then free bytes the other still claims.
        if (slot.u32Length != 0 && RegionsOverlap(slot, a_u32Offset, a_sizetRegion))
        {
            if (a_blLogBusy)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "File is already locked...<%s>", a_szName ? a_szName : "(not specified)");
            }
            return OS_STS_BUSY;
        }
        if (!posfilelockslotFree && slot.u32Length == 0)
        {
            posfilelockslotFree = &slot;
        }
    }
    if (!posfilelockslotFree)
    {
        OS_LOG(OS_LOG_ERROR, "lock slots are all full...");
        return OS_STS_FAILURE;
    }
    // 0 to 100 ms: one attempt; 250 ms: three attempts with two pauses.
    for (int32_t i32Left = a_i32TimeoutMs < s_i32LockPauseMs ? s_i32LockPauseMs : a_i32TimeoutMs; i32Left > 0;
         i32Left -= s_i32LockPauseMs)
    {
        eosplatlock eosplatlockResult =
            OsPlatFileLockRange(m_posfileimpl->m_iFd, a_u32Offset, a_sizetRegion, m_posfileimpl->m_blWritable);
        if (eosplatlockResult == OS_PLATLOCK_TAKEN)
        {
            posfilelockslotFree->u32Offset = a_u32Offset;
            posfilelockslotFree->u32Length = a_sizetRegion;
            return OS_STS_SUCCESS;
        }
        if (eosplatlockResult == OS_PLATLOCK_ERROR)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        if (i32Left > s_i32LockPauseMs)
        {
            OsFileSleepMs(s_i32LockPauseMs);
        }
    }
    if (a_blLogBusy)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "File is already locked...<%s>", a_szName ? a_szName : "(not specified)");
    }
    return OS_STS_BUSY;
}

EOSSTS COsFile::Unlock(uint32_t a_u32Offset, uint32_t a_sizetRegion)
{
    if (!RegionArgumentsOk(m_posfileimpl, a_sizetRegion))
    {
        return OS_STS_FAILURE;
    }
    for (OsFileLockSlot& slot : m_posfileimpl->m_aosfilelockslot)
    {
        if (slot.u32Length == a_sizetRegion && slot.u32Offset == a_u32Offset)
        {
            slot.u32Length = 0;
            slot.u32Offset = 0;
            if (!OsPlatFileUnlockRange(m_posfileimpl->m_iFd, a_u32Offset, a_sizetRegion))
            {
                OsPlatSetLastErrorFromErrno();
                return OS_STS_FAILURE;
            }
            break;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFile::TryLock(uint32_t a_u32Offset, uint32_t a_sizetRegion)
{
    EOSSTS eossts = Lock(a_u32Offset, a_sizetRegion, 0, nullptr, true);
    if (eossts == OS_STS_SUCCESS)
    {
        Unlock(a_u32Offset, a_sizetRegion);
    }
    return eossts;
}
