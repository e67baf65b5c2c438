// Chunked lists. A chunk is a row of slots; a slot is a 16-byte header (the
// pointer to the next slot in list order and the in-use word) followed by the
// item. Slots never move, so item pointers stay valid; a free slot is reused
// first in chunk order.
#include "os_coslnk.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_platthreadid.h"

#include <atomic>
#include <cstring>
#include <new>

namespace
{
// The header that sits in front of each item. Its size is fixed at 16 because ItemOf and SlotOf
// step over it with that literal, which the assertion below guards.
struct OsLnkSlot
{
    OsLnkSlot* pslotNext;
    // Zero means free. FindFreeSlot trusts this word alone once a chunk's counter says there is
    // room.
    uint32_t u32InUse;
    uint32_t u32Reserved;
};
static_assert(sizeof(OsLnkSlot) == 16);

// Table entry for one chunk. Entries may be copied or shifted when the table changes, but the slot
// block they point to stays where it is.
struct OsLnkChunk
{
    uint8_t* pu8Slots;
    uint32_t u32Free; // free slots, so that full chunks are skipped
};

// Chunks are freed only while this many free slots remain in the others, so
// that a list that shrinks and grows by one item does not churn chunks.
constexpr uint32_t kKeepFreeSlots = 3;

// Copies at most a_sizetOut - 1 characters and terminates the result, so a 300-character name in
// the 256-byte holder field keeps its first 255. a_sizetOut must not be 0.
void CopyHolderText(char* a_szOut, size_t a_sizetOut, const char* a_szIn)
{
    size_t sizet = strnlen(a_szIn, a_sizetOut - 1);
    std::memcpy(a_szOut, a_szIn, sizet);
    a_szOut[sizet] = 0;
}
} // namespace

// Default compare, bytewise over the item size. Padding bytes inside an item therefore count too.
int32_t OsLnkCompareBytes(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32Size)
{
    if (!a_pvItem || !a_pvKey)
    {
        // Non-zero, so a null on either side is never a match, not even null against null.
        return -999;
    }
    int iResult = std::memcmp(a_pvItem, a_pvKey, a_u32Size);
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return iResult == 0 ? 0 : (iResult < 0 ? -1 : 1);
}

// State and unlocked operations of one list. Except for TakeLock, ReleaseLock and Add, which may
// take the lock itself, the methods here expect the caller to hold the lock already.
class COsLnkImpl
{
public:
    uint32_t m_u32ItemSize = 0;
    // Item size plus header, rounded up to 16; the stride between neighbouring slots in a chunk.
    uint32_t m_u32SlotSize = 0;
    uint32_t m_u32ItemsPerChunk = 0;
    OsLnkSlot* m_pslotHead = nullptr;
    // Last slot in list order, kept so that appending needs no walk. Null exactly when the head is
    // null.
    OsLnkSlot* m_pslotTail = nullptr;
    uint32_t m_u32Chunks = 0;
    // Entries allocated in m_pchunk; m_u32Chunks of them are in use.
    uint32_t m_u32ChunkRoom = 0;
    OsLnkChunk* m_pchunk = nullptr;
    OsLnkPfnCompare m_pfncompare = nullptr;
    OsSpinWord m_u32Lock{0};
    // The thread that holds the lock (any taker), to report a second take by it.
    std::atomic<uint64_t> m_u64LockThread{0};
    // Who holds the lock, for the message in TakeLock. Only SetHolder fills these fields, so they
    // are blank when the lock came through a path that names no holder.
    char m_szHolder[256] = {};
    char m_szHolderFile[512] = {};
    int32_t m_i32HolderLine = 0;
    uint64_t m_u64HolderThread = 0;

    void TakeLock()
    {
        // Relaxed order is enough: the only value that matters is this thread's own id, and a
        // thread sees its own earlier stores.
        if (m_u64LockThread.load(std::memory_order_relaxed) == OsPlatThreadId())
        {
            // Logged before the spin, since this thread cannot release the lock while it waits for
            // it.
            OS_LOG(OS_LOG_ERROR, "list already locked by this thread, waiting for ever...<%s> <%s> %d", m_szHolder,
                   m_szHolderFile, m_i32HolderLine);
        }
        OsSpinLock(&m_u32Lock);
        m_u64LockThread.store(OsPlatThreadId(), std::memory_order_relaxed);
    }

    void ReleaseLock()
    {
        // All holder data is cleared while the lock is still held; after the unlock these writes
        // could wipe out what the next holder has stored.
        m_szHolder[0] = 0;
        m_szHolderFile[0] = 0;
        m_i32HolderLine = 0;
        m_u64HolderThread = 0;
        m_u64LockThread.store(0, std::memory_order_relaxed);
        OsSpinUnlock(&m_u32Lock);
    }

    void SetHolder(const char* a_szHolder, const char* a_szFile, int a_iLine)
    {
        CopyHolderText(m_szHolder, sizeof(m_szHolder), a_szHolder);
        CopyHolderText(m_szHolderFile, sizeof(m_szHolderFile), a_szFile);
        m_i32HolderLine = a_iLine;
        m_u64HolderThread = OsPlatThreadId();
    }

    // True when the item of the slot equals the key. The default compare is
    // done inline: it runs once per item of every walk by key.
    bool Matches(OsLnkSlot* a_pslot, const void* a_pvKey) const
    {
        // A null key yields false here, the same outcome as the -999 from OsLnkCompareBytes.
        if (m_pfncompare == OsLnkCompareBytes)
        {
            return a_pvKey && std::memcmp(ItemOf(a_pslot), a_pvKey, m_u32ItemSize) == 0;
        }
        return m_pfncompare(ItemOf(a_pslot), a_pvKey, m_u32ItemSize) == 0;
    }

    static void* ItemOf(const OsLnkSlot* a_pslot) { return a_pslot ? const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(a_pslot)) + 16 : nullptr; }
    static OsLnkSlot* SlotOf(const void* a_pvItem)
    {
        // Plain pointer arithmetic with no check: the argument must be an item pointer handed out
        // by a list.
        return reinterpret_cast<OsLnkSlot*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(a_pvItem)) - 16);
    }

    // The chunk that holds the slot (a slot of this list in use), or -1.
    int32_t ChunkOf(const OsLnkSlot* a_pslot) const
    {
        size_t sizetChunk = static_cast<size_t>(m_u32ItemsPerChunk) * m_u32SlotSize;
        const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(a_pslot);
        for (uint32_t u32 = 0; u32 < m_u32Chunks; ++u32)
        {
            const uint8_t* pu8Start = m_pchunk[u32].pu8Slots;
            // The remainder test rejects addresses inside a slot. With 48-byte slots, offset 96 is
            // slot 2, while offset 100 leaves 4 and is refused.
            if (pu8 >= pu8Start && pu8 < pu8Start + sizetChunk && (pu8 - pu8Start) % m_u32SlotSize == 0)
            {
                return static_cast<int32_t>(u32);
            }
        }
        return -1;
    }

    // Returns the first free slot in chunk order and lowers the chunk's counter at once. The slot
    // itself is not marked, so the caller must set u32InUse before the next search or the same
    // slot is found again.
    OsLnkSlot* FindFreeSlot()
    {
        for (uint32_t u32Chunk = 0; u32Chunk < m_u32Chunks; ++u32Chunk)
        {
            if (!m_pchunk[u32Chunk].u32Free)
            {
                continue;
            }
            for (uint32_t u32 = 0; u32 < m_u32ItemsPerChunk; ++u32)
            {
                OsLnkSlot* pslot = reinterpret_cast<OsLnkSlot*>(m_pchunk[u32Chunk].pu8Slots +
                                                                static_cast<size_t>(u32) * m_u32SlotSize);
                if (!pslot->u32InUse)
                {
                    m_pchunk[u32Chunk].u32Free--;
                    return pslot;
                }
            }
        }
        return nullptr;
    }

    // Adds one chunk at the end of the chunk table.
    bool Grow()
    {
        if (m_u32Chunks == m_u32ChunkRoom)
        {
            // The table grows by two entries at a time: 0, 2, 4 and so on.
            uint32_t u32Room = m_u32Chunks + 2;
            auto pchunk = static_cast<OsLnkChunk*>(OS_MEM_ALLOC(sizeof(OsLnkChunk) * u32Room));
            if (!pchunk)
            {
                return false;
            }
            if (m_pchunk)
            {
                // Only the table entries are copied; the slot blocks stay put, which keeps item
                // pointers valid.
                std::memcpy(pchunk, m_pchunk, sizeof(OsLnkChunk) * m_u32Chunks);
                OS_MEM_FREE(m_pchunk);
            }
            m_pchunk = pchunk;
            m_u32ChunkRoom = u32Room;
        }
        auto pu8Slots = static_cast<uint8_t*>(OS_MEM_ALLOC(static_cast<size_t>(m_u32ItemsPerChunk) * m_u32SlotSize));
        // A table enlarged above is kept on this failure. m_u32Chunks is unchanged, so a later
        // attempt finds the room ready.
        if (!pu8Slots)
        {
            return false;
        }
        // Nothing is written into the slots here, so FindFreeSlot reads the in-use words just as
        // OS_MEM_ALLOC delivered them.
        m_pchunk[m_u32Chunks].pu8Slots = pu8Slots;
        m_pchunk[m_u32Chunks].u32Free = m_u32ItemsPerChunk;
        m_u32Chunks++;
        return true;
    }

    // Stores a byte copy of the data in a free slot and links it. A null return does not release
    // the lock; that is left to the caller.
    void* Add(const void* a_pvData, void* a_pvAfterItem, bool a_blLock, bool a_blNewHead)
    {
        // A positioned insert depends on an item the caller found under the lock, so the lock must
        // already be held. Taking it again here would make the thread wait for itself.
        bool blPosition = a_pvAfterItem || a_blNewHead;
        if (a_blLock && !blPosition)
        {
            TakeLock();
        }
        if (blPosition && !m_u32Lock.load(std::memory_order_relaxed))
        {
            // Reports only; the insert goes on.
            OS_LOG(OS_LOG_ERROR, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
        }
        // Both are 0 when the constructor refused the sizes, so such a list never gets an item.
        if (!m_u32ItemSize || !m_u32ItemsPerChunk)
        {
            return nullptr;
        }
        OsLnkSlot* pslot = FindFreeSlot();
        if (!pslot)
        {
            if (!Grow())
            {
                OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
                return nullptr;
            }
            pslot = FindFreeSlot();
        }
        if (!pslot)
        {
            OS_LOG(OS_LOG_WARNING, "poslnk is null...");
            return nullptr;
        }
        // Without data the item bytes stay as they are in the slot; a reused slot was zeroed when
        // its item was removed.
        if (a_pvData)
        {
            std::memcpy(ItemOf(pslot), a_pvData, m_u32ItemSize);
        }
        pslot->pslotNext = nullptr;
        pslot->u32InUse = 1;
        Link(pslot, a_pvAfterItem, a_blNewHead);
        return ItemOf(pslot);
    }

    // Places a slot in list order: new head first, then after the given item, else at the tail. In
    // an empty list the position arguments have no effect.
    void Link(OsLnkSlot* a_pslot, void* a_pvAfterItem, bool a_blNewHead)
    {
        if (!m_pslotHead)
        {
            m_pslotHead = m_pslotTail = a_pslot;
            return;
        }
        if (a_blNewHead)
        {
            a_pslot->pslotNext = m_pslotHead;
            m_pslotHead = a_pslot;
            return;
        }
        if (a_pvAfterItem)
        {
            // ChunkOf is tested before u32InUse so that the header is read only when the address
            // is known to be a slot of this list. The last test matters because the new slot is
            // already marked in use: an old item pointer to that same reused slot would otherwise
            // link it to itself.
            OsLnkSlot* pslotAfter = SlotOf(a_pvAfterItem);
            // Only a slot of this list that is in use can take a successor;
            // anything else appends at the tail.
            if (ChunkOf(pslotAfter) >= 0 && pslotAfter->u32InUse && pslotAfter != a_pslot)
            {
                a_pslot->pslotNext = pslotAfter->pslotNext;
                pslotAfter->pslotNext = a_pslot;
                // Inserting X after C in A, B, C makes X the tail; without this the next append
                // would overwrite C's link and drop X.
                if (m_pslotTail == pslotAfter)
                {
                    m_pslotTail = a_pslot;
                }
                return;
            }
        }
        m_pslotTail->pslotNext = a_pslot;
        m_pslotTail = a_pslot;
    }

    // Frees the first chunk whose slots are all free, when at least three free
    // slots remain in the others.
    void ReleaseIdleChunk()
    {
        // The only chunk is kept even when it is empty.
        if (m_u32Chunks < 2)
        {
            return;
        }
        int32_t i32Idle = -1;
        uint32_t u32FreeElsewhere = 0;
        for (uint32_t u32 = 0; u32 < m_u32Chunks; ++u32)
        {
            // Only the first idle chunk is the candidate; a second idle one counts as free room
            // elsewhere.
            if (i32Idle < 0 && m_pchunk[u32].u32Free == m_u32ItemsPerChunk)
            {
                i32Idle = static_cast<int32_t>(u32);
            }
            else
            {
                u32FreeElsewhere += m_pchunk[u32].u32Free;
            }
        }
        // With two chunks of 32, one idle and one holding 30 items, 2 free slots remain elsewhere
        // and the idle chunk stays. At 29 items there are 3, and it is freed.
        if (i32Idle < 0 || u32FreeElsewhere < kKeepFreeSlots)
        {
            return;
        }
        OS_MEM_FREE(m_pchunk[i32Idle].pu8Slots);
        // Closes the gap so that entries 0 to m_u32Chunks - 1 stay contiguous and keep their
        // order. For the last chunk the length is 0.
        std::memmove(&m_pchunk[i32Idle], &m_pchunk[i32Idle + 1],
                     sizeof(OsLnkChunk) * (m_u32Chunks - static_cast<uint32_t>(i32Idle) - 1));
        m_u32Chunks--;
    }

    // Removes the first match in list order only; later duplicates stay. The key is not read after
    // the match, so it may point into the item being removed.
    void RemoveMatch(const void* a_pvKey)
    {
        OsLnkSlot* pslotPrevious = nullptr;
        for (OsLnkSlot* pslot = m_pslotHead; pslot; pslotPrevious = pslot, pslot = pslot->pslotNext)
        {
            if (!Matches(pslot, a_pvKey))
            {
                continue;
            }
            // Unlinked first, marked free after, so that the list never holds a free slot.
            if (pslotPrevious)
            {
                pslotPrevious->pslotNext = pslot->pslotNext;
            }
            else
            {
                m_pslotHead = pslot->pslotNext;
            }
            if (m_pslotTail == pslot)
            {
                // When the sole item goes, pslotPrevious is null, so head and tail both become
                // null.
                m_pslotTail = pslotPrevious;
            }
            int32_t i32Chunk = ChunkOf(pslot);
            // Clears header and item together, which also marks the slot free.
            std::memset(pslot, 0, m_u32SlotSize);
            if (i32Chunk >= 0)
            {
                m_pchunk[i32Chunk].u32Free++;
            }
            // Must follow the counter update, since a chunk counts as idle only when its free
            // count is complete. The removed item's memory may be gone after this call.
            ReleaseIdleChunk();
            return;
        }
    }

    // Empties the list but keeps all chunks allocated for reuse.
    void ClearAll()
    {
        for (uint32_t u32 = 0; u32 < m_u32Chunks; ++u32)
        {
            std::memset(m_pchunk[u32].pu8Slots, 0, static_cast<size_t>(m_u32ItemsPerChunk) * m_u32SlotSize);
            m_pchunk[u32].u32Free = m_u32ItemsPerChunk;
        }
        m_pslotHead = m_pslotTail = nullptr;
    }
};

// Allocates no chunk; the first Add does that. If the implementation cannot be allocated, the
// object still exists and its methods report that and do nothing.
COsLnk::COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32ItemsPerChunk, OsLnkPfnCompare a_pfncompare)
    : m_poslnkimpl(new (std::nothrow) COsLnkImpl())
{
    if (!m_poslnkimpl)
    {
        return;
    }
    m_poslnkimpl->m_pfncompare = a_pfncompare ? a_pfncompare : OsLnkCompareBytes;
    if (!a_u32ItemSize || !a_u32ItemsPerChunk)
    {
        OS_LOG(OS_LOG_WARNING, "size is == 0, or chunk is < 32, or we didn't get a compare function...");
    }
    else
    {
        m_poslnkimpl->m_u32ItemSize = a_u32ItemSize;
        m_poslnkimpl->m_u32ItemsPerChunk = a_u32ItemsPerChunk;
        // Slots are kept 16-byte aligned so that any item type may live in them.
        m_poslnkimpl->m_u32SlotSize = (a_u32ItemSize + sizeof(OsLnkSlot) + 15u) & ~15u;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_poslnkimpl),
               static_cast<int>(sizeof(COsLnkImpl)), "COsLnkImpl");
}

// Frees the slot blocks as raw memory, so no destructor runs for the items.
COsLnk::~COsLnk()
{
    COsLnkImpl* pimpl = m_poslnkimpl;
    if (!pimpl)
    {
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(pimpl));
    // Waits for another thread that still holds the list. The destroying thread must not hold the
    // lock itself.
    pimpl->TakeLock();
    for (uint32_t u32 = 0; u32 < pimpl->m_u32Chunks; ++u32)
    {
        OS_MEM_FREE(pimpl->m_pchunk[u32].pu8Slots);
    }
    if (pimpl->m_pchunk)
    {
        OS_MEM_FREE(pimpl->m_pchunk);
    }
    // The lock lives inside the object, so it is released before the delete.
    pimpl->ReleaseLock();
    delete pimpl;
    m_poslnkimpl = nullptr;
}

bool COsLnk::LinkCreate(const void* a_pvData, void* a_pvAfterItem, bool a_blNewHead)
{
    if (!m_poslnkimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return false;
    }
    // For a positioned insert Add takes no lock, so the release that follows ends the one the
    // caller took beforehand.
    void* pvItem = m_poslnkimpl->Add(a_pvData, a_pvAfterItem, true, a_blNewHead);
    m_poslnkimpl->ReleaseLock();
    return pvItem != nullptr;
}

// Returns with the lock still held if a_blLock took it, also when Add yields null; LinkUnlock ends
// it.
void* COsLnk::LinkCreateAndLock(const void* a_pvData, void* a_pvAfterItem, bool a_blLock, bool a_blNewHead)
{
    if (!m_poslnkimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return nullptr;
    }
    return m_poslnkimpl->Add(a_pvData, a_pvAfterItem, a_blLock, a_blNewHead);
}

void* COsLnk::LinkGetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock)
{
    COsLnkImpl* pimpl = m_poslnkimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return nullptr;
    }
    // Refused before the lock is touched, so this null leaves nothing to unlock.
    if (!a_szHolder || !a_szHolder[0] || !a_szFile || !a_szFile[0] || !a_iLine)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...<%s> <%s> %d", a_szHolder ? a_szHolder : "(null)",
               a_szFile ? a_szFile : "(null)", a_iLine);
        return nullptr;
    }
    if (a_blLock)
    {
        pimpl->TakeLock();
    }
    else if (!pimpl->m_u32Lock.load(std::memory_order_relaxed))
    {
        OS_LOG(OS_LOG_ERROR, "somebody forgot to lock...<%s> <%s> %d", a_szHolder, a_szFile, a_iLine);
    }
    // Unlike a miss in LinkFindAndLock, an empty list keeps the lock, so the caller can add an
    // item before calling LinkUnlock.
    if (!pimpl->m_pslotHead)
    {
        return nullptr;
    }
    pimpl->SetHolder(a_szHolder, a_szFile, a_iLine);
    return COsLnkImpl::ItemOf(pimpl->m_pslotHead);
}

// On a match the lock stays held until LinkUnlock, protecting the returned item; on a miss it is
// released here.
void* COsLnk::LinkFindAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, const void* a_pvKey)
{
    COsLnkImpl* pimpl = m_poslnkimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return nullptr;
    }
    pimpl->TakeLock();
    if (a_pvKey && pimpl->m_u32Chunks)
    {
        for (OsLnkSlot* pslot = pimpl->m_pslotHead; pslot; pslot = pslot->pslotNext)
        {
            if (pimpl->Matches(pslot, a_pvKey))
            {
                pimpl->SetHolder(a_szHolder ? a_szHolder : "", a_szFile ? a_szFile : "", a_iLine);
                return COsLnkImpl::ItemOf(pslot);
            }
        }
    }
    pimpl->ReleaseLock();
    return nullptr;
}

// Takes no lock: the walk runs under the one from LinkGetFirstAndLock or LinkFindAndLock. Fetch
// the next item before removing the current one, because removal zeroes its link and may free its
// chunk.
void* COsLnk::LinkGetNext(const void* a_pvItem)
{
    if (!m_poslnkimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return nullptr;
    }
    if (!a_pvItem || !m_poslnkimpl->m_pslotHead)
    {
        return nullptr;
    }
    return COsLnkImpl::ItemOf(COsLnkImpl::SlotOf(a_pvItem)->pslotNext);
}

void COsLnk::LinkUnlock()
{
    if (!m_poslnkimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return;
    }
    m_poslnkimpl->ReleaseLock();
}

// Takes the lock itself, so a thread already holding it must not call this. The answer can be
// outdated as soon as it returns.
bool COsLnk::LinkIsEmpty()
{
    if (!m_poslnkimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return true;
    }
    m_poslnkimpl->TakeLock();
    bool blEmpty = m_poslnkimpl->m_pslotHead == nullptr;
    m_poslnkimpl->ReleaseLock();
    return blEmpty;
}

// Pass a_blLock as false when the caller already holds the lock, for instance during a walk.
// a_blClearAll takes precedence over the key, and a null key without it removes nothing.
void COsLnk::LinkRemove(const void* a_pvKey, bool a_blClearAll, bool a_blLock)
{
    COsLnkImpl* pimpl = m_poslnkimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_poslnkimpl is null...");
        return;
    }
    if (a_blLock)
    {
        pimpl->TakeLock();
    }
    if (pimpl->m_u32Chunks)
    {
        if (a_blClearAll)
        {
            pimpl->ClearAll();
        }
        else if (a_pvKey)
        {
            pimpl->RemoveMatch(a_pvKey);
        }
    }
    if (a_blLock)
    {
        pimpl->ReleaseLock();
    }
}
