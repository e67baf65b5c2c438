// The tracker's table: 2,048 slots in groups of 64, each group taken by one
// shard, the shards' indexes from address to slot, their locks, counters and
// limits, the whole-tracker lock, the dump and the consistency check.
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"
#include "os_cosstring.h"
#include "os_platpages.h"

#include <sched.h>

#include <cstring>

// The steps of the common path, inlined into it (they are called from
// this file only).
#define TQV_MEM_INLINE inline __attribute__((always_inline))

namespace
{
// Tells the processor that this is a wait loop (saves power and lets the
// other hardware thread of the core run).
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

const char* TypeWord(int32_t a_i32Type, char* a_szBuffer, size_t a_sizetBuffer)
{
    static const char* const s_aszWord[] = {"undefined", "malloc", "globalalloc", "virtual",
                                            "memorymap", "external", "dsm", "last"};
    if (a_i32Type >= 0 && a_i32Type <= OS_MEMTYPE_LAST)
    {
        return s_aszWord[a_i32Type];
    }
    SStrPrintf(a_szBuffer, a_sizetBuffer, "?%d", a_i32Type);
    return a_szBuffer;
}
} // namespace

// A waiter spins only briefly, then yields: the tracker's steps are short,
// and threads spinning long on one word slow the holder down (measured 2.4
// times slower from 8 threads with 200 rounds than with 16).
void OsMemSpin::LockContended()
{
    std::atomic_ref<uint32_t> word(m_u32Word);
    for (uint32_t u32Round = 0;; ++u32Round)
    {
        if (word.load(std::memory_order_relaxed) == 0)
        {
            uint32_t u32Free = 0;
            if (word.compare_exchange_weak(u32Free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            {
                return;
            }
        }
        if (u32Round < 16)
        {
            CpuRelax();
        }
        else
        {
            sched_yield();
        }
    }
}

// ---------------------------------------------------------------- shards

namespace
{
constexpr size_t kShardBytes = COsMemImpl::kShards * sizeof(OsMemShard);
constexpr size_t kAddressBytes = OS_MEM_SLOTS * sizeof(void*);
constexpr size_t kCountedBytes = (OS_MEM_SLOTS + 63) & ~size_t{63};
static_assert(kShardBytes % 64 == 0 && kAddressBytes % 64 == 0);
static_assert(alignof(OsMemRecord) <= 64);
} // namespace

size_t COsMemImpl::TablesSize()
{
    return kShardBytes + kAddressBytes + kCountedBytes + OS_MEM_SLOTS * sizeof(OsMemRecord);
}

// Anonymous pages are zero, which is the empty state of every table; the
// heap would clear (and so touch) all of them.
COsMemImpl::COsMemImpl()
{
    void* pv = OsPlatPagesAllocSparse(TablesSize());
    if (!pv)
    {
        return;
    }
    auto* pu8 = static_cast<uint8_t*>(pv);
    m_ashard = reinterpret_cast<OsMemShard*>(pu8);
    m_apvAddress = reinterpret_cast<void**>(pu8 + kShardBytes);
    m_au8Counted = pu8 + kShardBytes + kAddressBytes;
    m_arecord = reinterpret_cast<OsMemRecord*>(pu8 + kShardBytes + kAddressBytes + kCountedBytes);
}

COsMemImpl::~COsMemImpl()
{
    if (m_ashard)
    {
        OsPlatPagesFreeSparse(m_ashard, TablesSize());
    }
}

// The allocator carves each arena out of 64 MiB heaps, and a thread keeps to
// its arena: the heap's number picks the shard, so threads meet each other's
// locks only when they share an arena or free each other's blocks.
TQV_MEM_INLINE uint32_t COsMemImpl::ShardOf(const void* a_pvAddress)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a_pvAddress) >> 26) & (kShards - 1);
}

TQV_MEM_INLINE uint32_t COsMemImpl::IndexHome(const void* a_pvAddress)
{
    uint64_t u64 = reinterpret_cast<uintptr_t>(a_pvAddress) >> 4;
    return static_cast<uint32_t>((u64 * 0x9E3779B97F4A7C15ull) >> 52) & (OsMemShard::kIndexSize - 1);
}

TQV_MEM_INLINE bool COsMemImpl::IsActive(uint32_t a_u32Shard) const
{
    return (m_u64Active.load(std::memory_order_relaxed) >> a_u32Shard) & 1;
}

void COsMemImpl::Lock()
{
    m_spinWhole.Lock();
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    // In shard order, the only order in which more than one shard is held.
    for (uint64_t u64 = u64Active; u64; u64 &= u64 - 1)
    {
        m_ashard[__builtin_ctzll(u64)].m_spin.Lock();
    }
}

void COsMemImpl::Unlock()
{
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    for (uint64_t u64 = u64Active; u64; u64 &= u64 - 1)
    {
        m_ashard[__builtin_ctzll(u64)].m_spin.Unlock();
    }
    m_spinWhole.Unlock();
}

// The shard's lock is taken out of order here, which is safe: a shard that
// is not active is held only by a step that sees it inactive and lets go of
// it without waiting for anything.
void COsMemImpl::Activate(uint32_t a_u32Shard)
{
    if (IsActive(a_u32Shard))
    {
        return;
    }
    m_ashard[a_u32Shard].m_spin.Lock();
    m_u64Active.fetch_or(1ull << a_u32Shard, std::memory_order_relaxed);
}

TQV_MEM_INLINE int32_t COsMemImpl::TakeOwnSlot(OsMemShard& a_shard, uint32_t a_u32Shard)
{
    if (!a_shard.m_u32GroupsOpen)
    {
        // The lowest group of the pool, so that a lone thread fills the
        // table in slot order.
        uint32_t u32Pool = m_u32PoolFree.load(std::memory_order_relaxed);
        uint32_t u32Group = 0;
        do
        {
            if (!u32Pool)
            {
                return -1;
            }
            u32Group = static_cast<uint32_t>(__builtin_ctz(u32Pool));
        } while (!m_u32PoolFree.compare_exchange_weak(u32Pool, u32Pool & ~(1u << u32Group), std::memory_order_acq_rel,
                                                      std::memory_order_relaxed));
        m_au8GroupOwner[u32Group].store(static_cast<uint8_t>(a_u32Shard), std::memory_order_relaxed);
        a_shard.m_u32Groups |= 1u << u32Group;
        a_shard.m_u32GroupsOpen |= 1u << u32Group;
    }
    uint32_t u32Group = static_cast<uint32_t>(__builtin_ctz(a_shard.m_u32GroupsOpen));
    uint64_t& u64Bits = m_ataken[u32Group].u64Bits;
    uint32_t u32Bit = static_cast<uint32_t>(__builtin_ctzll(~u64Bits));
    u64Bits |= 1ull << u32Bit;
    if (u64Bits == ~0ull)
    {
        a_shard.m_u32GroupsOpen &= ~(1u << u32Group);
    }
    return static_cast<int32_t>(u32Group * kGroupSlots + u32Bit);
}

// Asked only when the pool is empty: every group has its shard, whose
// record of open groups follows the slot.
int32_t COsMemImpl::TakeAnySlot()
{
    for (uint32_t u32Group = 0; u32Group < kGroups; ++u32Group)
    {
        uint64_t& u64Bits = m_ataken[u32Group].u64Bits;
        if (u64Bits == ~0ull || (m_u32PoolFree.load(std::memory_order_relaxed) & (1u << u32Group)))
        {
            continue;
        }
        uint32_t u32Bit = static_cast<uint32_t>(__builtin_ctzll(~u64Bits));
        u64Bits |= 1ull << u32Bit;
        if (u64Bits == ~0ull)
        {
            m_ashard[m_au8GroupOwner[u32Group].load(std::memory_order_relaxed)].m_u32GroupsOpen &= ~(1u << u32Group);
        }
        return static_cast<int32_t>(u32Group * kGroupSlots + u32Bit);
    }
    return -1;
}

TQV_MEM_INLINE void COsMemImpl::ReleaseSlot(uint32_t a_u32Slot)
{
    uint32_t u32Group = a_u32Slot / kGroupSlots;
    m_ataken[u32Group].u64Bits &= ~(1ull << (a_u32Slot % kGroupSlots));
    m_ashard[m_au8GroupOwner[u32Group].load(std::memory_order_relaxed)].m_u32GroupsOpen |= 1u << u32Group;
}

TQV_MEM_INLINE void COsMemImpl::IndexInsert(OsMemShard& a_shard, const void* a_pvAddress, uint32_t a_u32Slot)
{
    uint32_t u32 = IndexHome(a_pvAddress);
    while (a_shard.m_au16Index[u32])
    {
        u32 = (u32 + 1) & (OsMemShard::kIndexSize - 1);
    }
    a_shard.m_au16Index[u32] = static_cast<uint16_t>(a_u32Slot + 1);
}

// Linear-probing removal with backward shift, so that no tombstones pile up.
void COsMemImpl::IndexErase(OsMemShard& a_shard, const void* a_pvAddress)
{
    constexpr uint32_t kMask = OsMemShard::kIndexSize - 1;
    uint16_t* pu16Index = a_shard.m_au16Index;
    uint32_t u32 = IndexHome(a_pvAddress);
    while (pu16Index[u32] && m_apvAddress[pu16Index[u32] - 1] != a_pvAddress)
    {
        u32 = (u32 + 1) & kMask;
    }
    if (!pu16Index[u32])
    {
        return;
    }
    uint32_t u32Hole = u32;
    for (uint32_t u32Next = (u32Hole + 1) & kMask; pu16Index[u32Next]; u32Next = (u32Next + 1) & kMask)
    {
        uint32_t u32Home = IndexHome(m_apvAddress[pu16Index[u32Next] - 1]);
        // The entry may fill the hole when its home is not inside (hole, next].
        bool blStays = (u32Hole <= u32Next) ? (u32Home > u32Hole && u32Home <= u32Next)
                                            : (u32Home > u32Hole || u32Home <= u32Next);
        if (!blStays)
        {
            pu16Index[u32Hole] = pu16Index[u32Next];
            u32Hole = u32Next;
        }
    }
    pu16Index[u32Hole] = 0;
}

int32_t COsMemImpl::FindSlot(const void* a_pvAddress) const
{
    return a_pvAddress ? Probe(m_ashard[ShardOf(a_pvAddress)], a_pvAddress) : -1;
}

TQV_MEM_INLINE int32_t COsMemImpl::Probe(const OsMemShard& a_shard, const void* a_pvAddress) const
{
    const uint16_t* pu16Index = a_shard.m_au16Index;
    for (uint32_t u32 = IndexHome(a_pvAddress);; u32 = (u32 + 1) & (OsMemShard::kIndexSize - 1))
    {
        uint16_t u16 = pu16Index[u32];
        if (!u16)
        {
            return -1;
        }
        if (m_apvAddress[u16 - 1] == a_pvAddress)
        {
            return u16 - 1;
        }
    }
}

TQV_MEM_INLINE void COsMemImpl::Register(OsMemShard& a_shard, const void* a_pvAddress, uint32_t a_u32Slot)
{
    m_apvAddress[a_u32Slot] = const_cast<void*>(a_pvAddress);
    IndexInsert(a_shard, a_pvAddress, a_u32Slot);
    m_arecord[a_u32Slot].pvAddress = const_cast<void*>(a_pvAddress);
}

TQV_MEM_INLINE void COsMemImpl::ClearSlot(uint32_t a_u32Slot)
{
    OsMemRecord& record = m_arecord[a_u32Slot];
    if (m_apvAddress[a_u32Slot])
    {
        IndexErase(m_ashard[ShardOf(m_apvAddress[a_u32Slot])], m_apvAddress[a_u32Slot]);
    }
    record.eosmemtypeBlock = OS_MEMTYPE_UNDEFINED;
    record.pvAddress = nullptr;
    record.u64Size = 0;
    record.u64ViewOffset = 0;
    record.u64ViewSize = 0;
    record.szName[0] = 0;
    record.iFile = 0;
    record.pvMapping = nullptr;
    record.u32LockCount = 0;
    m_apvAddress[a_u32Slot] = nullptr;
    ReleaseSlot(a_u32Slot);
}

// ---------------------------------------------------------------- counters

void COsMemImpl::Rebalance(uint32_t a_u32Shard)
{
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    uint64_t u64Total = m_counters.u64Cb;
    for (uint64_t u64 = u64Active; u64; u64 &= u64 - 1)
    {
        u64Total += m_ashard[__builtin_ctzll(u64)].m_u64Cb;
    }
    if (u64Total > m_counters.u64Pb)
    {
        m_counters.u64Pb = u64Total;
    }
    // Every shard keeps at least its bytes; the room between the bytes and
    // the peak goes first to the shards that have it, and the rest to the
    // shard that grew. When the limits would pass the peak, the other shards
    // give room back (they meet it again on their next growth).
    OsMemShard& shardGrown = m_ashard[a_u32Shard];
    shardGrown.m_u64Limit = shardGrown.m_u64Cb;
    uint64_t u64Limits = m_counters.u64Cb;
    for (uint64_t u64 = u64Active; u64; u64 &= u64 - 1)
    {
        OsMemShard& shard = m_ashard[__builtin_ctzll(u64)];
        if (shard.m_u64Limit < shard.m_u64Cb)
        {
            shard.m_u64Limit = shard.m_u64Cb;
        }
        u64Limits += shard.m_u64Limit;
    }
    for (uint64_t u64 = u64Active; u64 && u64Limits > m_counters.u64Pb; u64 &= u64 - 1)
    {
        OsMemShard& shard = m_ashard[__builtin_ctzll(u64)];
        uint64_t u64Give = shard.m_u64Limit - shard.m_u64Cb;
        if (u64Give > u64Limits - m_counters.u64Pb)
        {
            u64Give = u64Limits - m_counters.u64Pb;
        }
        shard.m_u64Limit -= u64Give;
        u64Limits -= u64Give;
    }
    shardGrown.m_u64Limit += m_counters.u64Pb - u64Limits;
}

void COsMemImpl::CountAdded(uint32_t a_u32Slot, uint64_t a_u64Size)
{
    uint32_t u32Shard = ShardOf(m_apvAddress[a_u32Slot]);
    m_au8Counted[a_u32Slot] = static_cast<uint8_t>(u32Shard);
    m_ashard[u32Shard].m_u64Cb += a_u64Size;
    if (m_ashard[u32Shard].m_u64Cb > m_ashard[u32Shard].m_u64Limit)
    {
        Rebalance(u32Shard);
    }
}

void COsMemImpl::CountAside(uint64_t a_u64Size)
{
    m_counters.u64Cb += a_u64Size;
    // The aside bytes count against the peak beside the limits: make room.
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    Rebalance(u64Active ? static_cast<uint32_t>(__builtin_ctzll(u64Active)) : 0);
}

void COsMemImpl::CountRemoved(uint32_t a_u32Slot, uint64_t a_u64Size)
{
    m_ashard[m_au8Counted[a_u32Slot]].m_u64Cb -= a_u64Size;
}

OsMemCounters COsMemImpl::Sum() const
{
    OsMemCounters counters = m_counters;
    for (uint64_t u64 = m_u64Active.load(std::memory_order_relaxed); u64; u64 &= u64 - 1)
    {
        const OsMemShard& shard = m_ashard[__builtin_ctzll(u64)];
        counters.i32Ac += shard.m_i32Ac;
        counters.i32Cc += shard.m_i32Cc;
        counters.i32Fc += shard.m_i32Fc;
        counters.u64Cb += shard.m_u64Cb;
    }
    return counters;
}

// ---------------------------------------------------------------- steps of one shard

// While the bytes of every thread hover at the peak, the shards keep
// running out of room in turn: each growth past a limit would stop every
// shard to look at the whole tracker, only to take the room of a shard that
// just let go of its block. Room is moved instead from shards that have some
// to spare, which needs only the whole-tracker spin (it orders every step
// that holds more than one shard, so the order of the shard locks does not
// matter here) and the two shards' locks. The sum of the limits stays the
// same, so the peak stays exact; only when no shard can give the room does
// the step go to the whole tracker. On success the shard's own lock is
// still held.
bool COsMemImpl::BorrowRoom(uint32_t a_u32Shard, uint64_t a_u64Size)
{
    m_spinWhole.Lock();
    // While the threads' bytes hover at the peak, room only moves round:
    // every so often the step goes to the whole tracker instead, whose look
    // at every shard at once lets the peak rise to what the threads really
    // hold together, which ends the borrowing.
    if ((++m_u32Borrows & (kBorrowsPerLook - 1)) == 0)
    {
        m_spinWhole.Unlock();
        return false;
    }
    OsMemShard& shard = m_ashard[a_u32Shard];
    shard.m_spin.Lock();
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    for (uint64_t u64 = u64Active & ~(1ull << a_u32Shard); u64; u64 &= u64 - 1)
    {
        if (shard.m_u64Cb + a_u64Size <= shard.m_u64Limit)
        {
            break;
        }
        OsMemShard& shardDonor = m_ashard[__builtin_ctzll(u64)];
        shardDonor.m_spin.Lock();
        if (shardDonor.m_u64Limit > shardDonor.m_u64Cb)
        {
            uint64_t u64Need = shard.m_u64Cb + a_u64Size - shard.m_u64Limit;
            uint64_t u64Give = shardDonor.m_u64Limit - shardDonor.m_u64Cb;
            u64Give = u64Give < u64Need ? u64Give : u64Need;
            shardDonor.m_u64Limit -= u64Give;
            shard.m_u64Limit += u64Give;
        }
        shardDonor.m_spin.Unlock();
    }
    m_spinWhole.Unlock();
    if (shard.m_u64Cb + a_u64Size <= shard.m_u64Limit)
    {
        return true;
    }
    shard.m_spin.Unlock();
    return false;
}

bool COsMemImpl::AddFast(void* a_pvBlock, uint64_t a_u64Size, int32_t a_i32Type)
{
    uint32_t u32Shard = ShardOf(a_pvBlock);
    OsMemShard& shard = m_ashard[u32Shard];
    shard.m_spin.Lock();
    uint64_t u64Active = m_u64Active.load(std::memory_order_relaxed);
    // The only shard in use: its lock is the whole tracker's, so the peak
    // can be raised here too.
    bool blAlone = u64Active == (1ull << u32Shard);
    bool blActive = (u64Active >> u32Shard) & 1;
    if (blActive && !blAlone && shard.m_u64Cb + a_u64Size > shard.m_u64Limit)
    {
        shard.m_spin.Unlock();
        if (!BorrowRoom(u32Shard, a_u64Size))
        {
            return false;
        }
    }
    int32_t i32Slot = -1;
    if (blActive && (blAlone || shard.m_u64Cb + a_u64Size <= shard.m_u64Limit))
    {
        i32Slot = TakeOwnSlot(shard, u32Shard);
    }
    if (i32Slot < 0)
    {
        shard.m_spin.Unlock();
        return false;
    }
    uint32_t u32Slot = static_cast<uint32_t>(i32Slot);
    Register(shard, a_pvBlock, u32Slot);
    OsMemRecord& record = m_arecord[u32Slot];
    record.eosmemtypeBlock = static_cast<eosmemtype>(a_i32Type);
    record.u64Size = a_u64Size;
    record.u64ViewOffset = 0;
    record.u64ViewSize = a_u64Size;
    shard.m_i32Ac++;
    shard.m_i32Cc++;
    m_au8Counted[u32Slot] = static_cast<uint8_t>(u32Shard);
    shard.m_u64Cb += a_u64Size;
    if (shard.m_u64Cb > shard.m_u64Limit)
    {
        Rebalance(u32Shard); // the only shard in use: its lock is the whole tracker's
    }
    shard.m_spin.Unlock();
    return true;
}

bool COsMemImpl::RemoveFast(void* a_pvBlock, int32_t* a_pi32Type, uint64_t* a_pu64Size)
{
    uint32_t u32Shard = ShardOf(a_pvBlock);
    OsMemShard& shard = m_ashard[u32Shard];
    shard.m_spin.Lock();
    int32_t i32Slot = IsActive(u32Shard) && a_pvBlock ? Probe(shard, a_pvBlock) : -1;
    // Only heap blocks and pages of this shard's own groups, counted here.
    bool blHere = i32Slot >= 0 && m_au8Counted[i32Slot] == u32Shard &&
                  ((shard.m_u32Groups >> (static_cast<uint32_t>(i32Slot) / kGroupSlots)) & 1);
    const OsMemRecord* precord = blHere ? &m_arecord[i32Slot] : nullptr;
    if (!precord || (precord->eosmemtypeBlock != OS_MEMTYPE_MALLOC &&
                     precord->eosmemtypeBlock != OS_MEMTYPE_GLOBALALLOC && precord->eosmemtypeBlock != OS_MEMTYPE_VIRTUAL))
    {
        shard.m_spin.Unlock();
        return false;
    }
    *a_pi32Type = precord->eosmemtypeBlock;
    *a_pu64Size = precord->u64Size;
    shard.m_i32Fc++;
    shard.m_i32Cc--;
    shard.m_u64Cb -= precord->u64Size;
    ClearSlot(static_cast<uint32_t>(i32Slot));
    shard.m_spin.Unlock();
    return true;
}

// ---------------------------------------------------------------- the whole tracker

OsMemRecord* COsMemImpl::Manage(const void* a_pvAddress, void* a_pvArg, OsMemRecord* a_precord,
                                int32_t a_i32Operation)
{
    switch (a_i32Operation)
    {
        case OS_MEMTRACKER_ADD:
        {
            if (!a_pvAddress)
            {
                return nullptr;
            }
            uint32_t u32Shard = ShardOf(a_pvAddress);
            Activate(u32Shard);
            OsMemShard& shard = m_ashard[u32Shard];
            int32_t i32Slot = TakeOwnSlot(shard, u32Shard);
            if (i32Slot < 0)
            {
                i32Slot = TakeAnySlot();
            }
            if (i32Slot < 0)
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> No free slots...");
                return nullptr;
            }
            Register(shard, a_pvAddress, static_cast<uint32_t>(i32Slot));
            m_au8Counted[i32Slot] = static_cast<uint8_t>(u32Shard);
            return &m_arecord[i32Slot];
        }
        case OS_MEMTRACKER_REMOVE:
        {
            int32_t i32Slot = a_precord ? static_cast<int32_t>(a_precord - m_arecord) : FindSlot(a_pvAddress);
            if (i32Slot < 0 || i32Slot >= static_cast<int32_t>(OS_MEM_SLOTS))
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> Failed to find address...");
                return nullptr;
            }
            ClearSlot(static_cast<uint32_t>(i32Slot));
            return nullptr;
        }
        case OS_MEMTRACKER_FINDBYADDRESS:
        {
            int32_t i32Slot = FindSlot(a_pvAddress);
            if (i32Slot < 0)
            {
                return nullptr;
            }
            m_arecord[i32Slot].pvAddress = const_cast<void*>(a_pvAddress);
            return &m_arecord[i32Slot];
        }
        case OS_MEMTRACKER_FINDBYNAME:
        case OS_MEMTRACKER_NEXTBYNAMEPART:
        {
            const char* szName = static_cast<const char*>(a_pvAddress);
            uint32_t* pu32Index = static_cast<uint32_t*>(a_pvArg);
            bool blExact = a_i32Operation == OS_MEMTRACKER_FINDBYNAME;
            uint32_t u32Start = (!blExact && pu32Index) ? *pu32Index : 0;
            for (uint32_t u32 = u32Start; szName && u32 < OS_MEM_SLOTS; ++u32)
            {
                const char* szRecord = m_arecord[u32].szName;
                if (szRecord[0] && (blExact ? std::strcmp(szRecord, szName) == 0 : std::strstr(szRecord, szName) != nullptr))
                {
                    if (!blExact && pu32Index)
                    {
                        *pu32Index = u32;
                    }
                    m_arecord[u32].pvAddress = m_apvAddress[u32];
                    return &m_arecord[u32];
                }
            }
            if (!blExact && pu32Index)
            {
                *pu32Index = OS_MEM_SLOTS;
            }
            return nullptr;
        }
        case OS_MEMTRACKER_REMAP:
        {
            int32_t i32Slot = a_precord ? static_cast<int32_t>(a_precord - m_arecord) : FindSlot(a_pvAddress);
            if (i32Slot < 0 || i32Slot >= static_cast<int32_t>(OS_MEM_SLOTS))
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> Failed to find address...");
                return nullptr;
            }
            if (m_apvAddress[i32Slot])
            {
                IndexErase(m_ashard[ShardOf(m_apvAddress[i32Slot])], m_apvAddress[i32Slot]);
            }
            // The bytes stay counted where they were; only the index moves.
            uint32_t u32Shard = ShardOf(a_pvArg);
            Activate(u32Shard);
            m_apvAddress[i32Slot] = a_pvArg;
            IndexInsert(m_ashard[u32Shard], a_pvArg, static_cast<uint32_t>(i32Slot));
            m_arecord[i32Slot].pvAddress = const_cast<void*>(a_pvAddress);
            return &m_arecord[i32Slot];
        }
        default:
            OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized a_eosmemtracker...%d", a_i32Operation);
            return nullptr;
    }
}

void COsMemImpl::DumpLocked(const void* a_pvAddress) const
{
    OS_LOG(OS_LOG_DEBUG, "mem>>> OsMemDump begin...");
    for (uint32_t u32 = 0; u32 < OS_MEM_SLOTS; ++u32)
    {
        const OsMemRecord& record = m_arecord[u32];
        if (a_pvAddress && m_apvAddress[u32] != a_pvAddress)
        {
            continue;
        }
        if (!record.eosmemtypeBlock && !record.pvAddress && !m_apvAddress[u32] && !record.u64Size &&
            !record.u64ViewOffset && !record.u64ViewSize && !record.iFile && !record.pvMapping && !record.szName[0])
        {
            continue;
        }
        char szType[16];
        OS_LOG(OS_LOG_DEBUG, "mem>>> %04u %12s %p(%p) s:%llu o:%llu v:%llu f:%p m:%p <%s>", u32,
               TypeWord(record.eosmemtypeBlock, szType, sizeof(szType)), record.pvAddress, m_apvAddress[u32],
               static_cast<unsigned long long>(record.u64Size), static_cast<unsigned long long>(record.u64ViewOffset),
               static_cast<unsigned long long>(record.u64ViewSize), reinterpret_cast<void*>(record.iFile),
               record.pvMapping, record.szName);
    }
    OS_LOG(OS_LOG_DEBUG, "mem>>> OsMemDump end...");
}

bool COsMemImpl::Validate() const
{
    uint64_t u64Sum = 0;
    for (uint32_t u32 = 0; u32 < OS_MEM_SLOTS; ++u32)
    {
        if (!m_apvAddress[u32])
        {
            continue;
        }
        if (FindSlot(m_apvAddress[u32]) != static_cast<int32_t>(u32))
        {
            return false; // the address is held by another slot too
        }
        u64Sum += m_arecord[u32].u64Size;
    }
    for (const auto& pair : m_mapAside)
    {
        u64Sum += pair.second.u64Size;
    }
    return u64Sum == Sum().u64Cb;
}
