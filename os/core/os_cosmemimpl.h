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

class COsMemImpl
{
public:
    int32_t m_i32Method = OS_MEM_METHOD_GLOBALALLOC;
    OsMemCounters m_counters = {}; // under the tracker lock
    int32_t m_i32Release = 0;
    void* m_apvAddress[OS_MEM_SLOTS] = {};
    // The records come zero-filled from calloc: the pages of unused slots are
    // never touched, which keeps the start of every program cheap.
    OsMemRecord* m_arecord = static_cast<OsMemRecord*>(std::calloc(OS_MEM_SLOTS, sizeof(OsMemRecord)));
    uint64_t m_u64Granularity = 4096;
    OsSpinWord m_u32Lock{0};
    OsMemPfnAlloc m_pfnalloc = nullptr;
    OsMemPfnFree m_pfnfree = nullptr;
    OsMemPfnLock m_pfnlock = nullptr;
    OsMemPfnUnlock m_pfnunlock = nullptr;
    std::atomic<COsLnk*> m_poslnkGlobals{nullptr};

    // Index beside the slot table, so that a lookup by address costs one probe
    // instead of a walk over 2,048 slots: open addressing, 0 empty, else slot + 1.
    static constexpr uint32_t kIndexSize = 4096;
    uint16_t m_au16Index[kIndexSize] = {};
    // Taken slots, one bit each, to find the first free slot in slot order.
    uint64_t m_au64Taken[OS_MEM_SLOTS / 64] = {};
    uint32_t m_u32FirstOpenWord = 0; // no word before it has a free slot
    std::unordered_map<void*, OsMemAside> m_mapAside;

    COsMemImpl() = default;
    ~COsMemImpl() { std::free(m_arecord); }
    COsMemImpl(const COsMemImpl&) = delete;
    COsMemImpl& operator=(const COsMemImpl&) = delete;

    // The tracker lock: taken with one acquiring exchange and released with a
    // plain releasing store (no full barrier), as the steps it guards are few.
    void Lock()
    {
        uint32_t u32Free = 0;
        if (!m_u32Lock.compare_exchange_strong(u32Free, 1, std::memory_order_acquire, std::memory_order_relaxed))
        {
            LockContended();
        }
    }
    void Unlock() { m_u32Lock.store(0, std::memory_order_release); }

    // The tracker primitive (the caller holds the lock). For the name
    // operations the first argument is the text; operation 5 takes the start
    // index through a_pvArg (uint32_t*) and operation 6 the new address.
    OsMemRecord* Manage(const void* a_pvAddress, void* a_pvArg, OsMemRecord* a_precord, int32_t a_i32Operation);

    // Slot of the address, or -1.
    int32_t FindSlot(const void* a_pvAddress) const;
    // Logs the slots without taking the lock.
    void DumpLocked(const void* a_pvAddress) const;
    // Tracker consistency: the counted bytes equal the recorded sizes and no
    // address is taken twice.
    bool Validate() const;

private:
    // Waits for the lock: spins briefly (the holder is usually done within a
    // few hundred cycles), then yields the processor between attempts.
    void LockContended();
    uint32_t IndexHome(const void* a_pvAddress) const;
    void IndexInsert(const void* a_pvAddress, uint32_t a_u32Slot);
    void IndexErase(const void* a_pvAddress);
    void ClearSlot(uint32_t a_u32Slot);
};
