// Implementation of the memory manager, shared by the tracker
// (os_cosmem.cpp) and the named blocks and globals (os_cosmemnamed.cpp).
#pragma once

#include <cstdlib>

#include "os_cosmem.h"
#include "os_cossync.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

class COsLnk;

// A block handed out while every tracker slot was taken, kept aside so that
// OsMemFree can still release it.
struct OsMemAside
{
    eosmemtype eosmemtypeBlock;
    uint64_t u64Size;
};

// A spin lock word. A plain word (used through atomic_ref) keeps the shards
// trivial, so that their zero pages need no constructor and stay untouched
// until a shard is used.
struct OsMemSpin
{
    uint32_t m_u32Word;

    // Taken with one acquiring exchange and released with a plain releasing
    // store (no full barrier), as the steps it guards are few.
    void Lock()
    {
        uint32_t u32Free = 0;
        if (!std::atomic_ref<uint32_t>(m_u32Word).compare_exchange_strong(u32Free, 1, std::memory_order_acquire,
                                                                          std::memory_order_relaxed))
        {
            LockContended();
        }
    }
    void Unlock() { std::atomic_ref<uint32_t>(m_u32Word).store(0, std::memory_order_release); }

private:
    // Spins briefly (the holder is usually done within a few hundred
    // cycles), then yields the processor between attempts.
    void LockContended();
};

// One part of the tracker. A block belongs to the shard of its address (the
// allocator hands each thread's blocks out of its own arena, so a thread
// mostly meets its own shard), and the shard keeps what the common steps
// need behind its own lock: the index from address to slot, the counters
// of its blocks, and the slot groups it took from the pool.
struct alignas(64) OsMemShard
{
    static constexpr uint32_t kIndexSize = 4096; // twice the slots: open addressing, 0 empty, else slot + 1

    OsMemSpin m_spin;
    uint32_t m_u32Groups;     // slot groups this shard took from the pool
    uint32_t m_u32GroupsOpen; // of them, those with a free slot
    int32_t m_i32Ac;
    int32_t m_i32Cc;
    int32_t m_i32Fc;
    uint64_t m_u64Cb;
    // Bytes the shard may count before the peak must be looked at again:
    // the limits of all shards add up to no more than the peak, so a shard
    // that stays under its own cannot have raised it.
    uint64_t m_u64Limit;
    uint16_t m_au16Index[kIndexSize];
};

class COsMemImpl
{
public:
    static constexpr uint32_t kShards = 64;
    static constexpr uint32_t kGroupSlots = 64; // one taken-word
    static constexpr uint32_t kGroups = OS_MEM_SLOTS / kGroupSlots;
    static constexpr uint8_t kCountedGlobal = 0xFF;

    int32_t m_i32Method = OS_MEM_METHOD_GLOBALALLOC;
    // Counts of the tracker as a whole, beside those of the shards: requests
    // that failed, blocks kept aside, and the peak of the bytes (under the
    // whole-tracker lock).
    OsMemCounters m_counters = {};
    int32_t m_i32Release = 0;
    // The tables come zero-filled as whole pages of one mapping (see
    // MapTables): the pages of unused slots and shards are never touched,
    // which keeps the start of every program cheap. All null when the
    // mapping failed.
    OsMemShard* m_ashard = nullptr;
    // The slots' addresses, in groups of one cache line's multiple, so that
    // the slots of one group share no cache line with another's.
    void** m_apvAddress = nullptr;
    // Shard whose byte count holds the slot's block, one cache line per group.
    uint8_t* m_au8Counted = nullptr;
    OsMemRecord* m_arecord = nullptr;
    OsMemPfnAlloc m_pfnalloc = nullptr;
    OsMemPfnFree m_pfnfree = nullptr;
    OsMemPfnLock m_pfnlock = nullptr;
    OsMemPfnUnlock m_pfnunlock = nullptr;
    std::atomic<COsLnk*> m_poslnkGlobals{nullptr};
    std::unordered_map<void*, OsMemAside> m_mapAside;

    COsMemImpl();
    ~COsMemImpl();
    COsMemImpl(const COsMemImpl&) = delete;
    COsMemImpl& operator=(const COsMemImpl&) = delete;

    // The whole tracker: every shard in use, so that walks over the slots,
    // reports and the counters see one consistent state. Callers that pass
    // a_iLock 0 to Alloc and Free hold it.
    void Lock();
    void Unlock();

    // Registers a heap block or pages with the lock of its shard only; false
    // when the step needs the whole tracker (nothing has changed then).
    bool AddFast(void* a_pvBlock, uint64_t a_u64Size, int32_t a_i32Type);
    // Forgets a heap block or pages with the lock of its shard only; false
    // when the step needs the whole tracker (nothing has changed then).
    bool RemoveFast(void* a_pvBlock, int32_t* a_pi32Type, uint64_t* a_pu64Size);

    // The tracker primitive (the caller holds the whole tracker). For the
    // name operations the first argument is the text; operation 5 takes the
    // start index through a_pvArg (uint32_t*) and operation 6 the new address.
    OsMemRecord* Manage(const void* a_pvAddress, void* a_pvArg, OsMemRecord* a_precord, int32_t a_i32Operation);

    // Counts a new block of the slot (whole tracker held) and raises the peak.
    void CountAdded(uint32_t a_u32Slot, uint64_t a_u64Size);
    // Counts a block kept aside (whole tracker held) and raises the peak.
    void CountAside(uint64_t a_u64Size);
    // Takes the block of the slot off the bytes of its shard (whole tracker held).
    void CountRemoved(uint32_t a_u32Slot, uint64_t a_u64Size);
    // The counters of the whole tracker (whole tracker held).
    OsMemCounters Sum() const;
    OsMemCounters& Global() { return m_counters; }

    // Slot of the address, or -1 (its shard's lock or the whole tracker held).
    int32_t FindSlot(const void* a_pvAddress) const;
    // Logs the slots without taking the lock.
    void DumpLocked(const void* a_pvAddress) const;
    // Tracker consistency: the counted bytes equal the recorded sizes and no
    // address is taken twice.
    bool Validate() const;

private:
    alignas(64) OsMemSpin m_spinWhole{}; // taken first by whoever takes every shard
    static constexpr uint32_t kBorrowsPerLook = 64;
    uint32_t m_u32Borrows = 0; // borrows so far (whole-tracker spin held)
    // Shards that have been used, one bit each: set under the whole-tracker
    // lock and the shard's own, so a holder of a shard's lock reads its own
    // bit reliably.
    // Read by every step of every shard: a cache line of its own, away
    // from the whole-tracker spin and borrow count, which other threads
    // write while they move room or take the whole tracker.
    alignas(64) std::atomic<uint64_t> m_u64Active{0};
    std::atomic<uint32_t> m_u32PoolFree{~0u}; // slot groups not yet taken by a shard
    std::atomic<uint8_t> m_au8GroupOwner[kGroups] = {};
    struct alignas(64) Taken
    {
        uint64_t u64Bits;
    };
    Taken m_ataken[kGroups] = {};

    // The bytes of the tables' mapping: shards, addresses, shard bytes, records.
    static size_t TablesSize();
    // Slot of the address in the shard's index, or -1.
    int32_t Probe(const OsMemShard& a_shard, const void* a_pvAddress) const;
    static uint32_t ShardOf(const void* a_pvAddress);
    static uint32_t IndexHome(const void* a_pvAddress);
    bool IsActive(uint32_t a_u32Shard) const;
    // Makes the shard part of the whole tracker (whole tracker held).
    void Activate(uint32_t a_u32Shard);
    // Takes a slot of the shard's groups, or a group from the pool; -1 when
    // both are exhausted.
    int32_t TakeOwnSlot(OsMemShard& a_shard, uint32_t a_u32Shard);
    // The first free slot of any group (whole tracker held), or -1.
    int32_t TakeAnySlot();
    void IndexInsert(OsMemShard& a_shard, const void* a_pvAddress, uint32_t a_u32Slot);
    void IndexErase(OsMemShard& a_shard, const void* a_pvAddress);
    void ReleaseSlot(uint32_t a_u32Slot);
    void ClearSlot(uint32_t a_u32Slot);
    void Register(OsMemShard& a_shard, const void* a_pvAddress, uint32_t a_u32Slot);
    // Re-establishes the limits after the shard's bytes or the aside bytes
    // grew, raising the peak to the current total (whole tracker held).
    void Rebalance(uint32_t a_u32Shard);
    // Moves room from shards with unused room to the shard, which outgrew
    // its limit by the size; true (with the shard's lock held) when it now fits.
    bool BorrowRoom(uint32_t a_u32Shard, uint64_t a_u64Size);
};

// The page size of the platform (mappings start and msync works on pages;
// the allocation granularity is a multiple of it).
size_t OsMemPageSize();
