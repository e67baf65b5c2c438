// Spin locks on a 32-bit word. Every operation is a full barrier.
#include "os_cossync.h"

#include <sched.h>

void OsSpinLock(OsSpinWord* a_pu32Lock)
{
    for (;;)
    {
        uint32_t u32Expected = 0;
        if (a_pu32Lock->compare_exchange_strong(u32Expected, 1, std::memory_order_seq_cst))
        {
            return;
        }
        // Give the holder the processor, then look before the next exchange so
        // that waiters do not keep stealing the cache line from the holder.
        do
        {
            sched_yield();
        } while (a_pu32Lock->load(std::memory_order_relaxed) != 0);
    }
}

EOSSTS OsSpinTryLock(OsSpinWord* a_pu32Lock)
{
    uint32_t u32Expected = 0;
    return a_pu32Lock->compare_exchange_strong(u32Expected, 1, std::memory_order_seq_cst) ? OS_STS_SUCCESS
                                                                                         : OS_STS_BUSY;
}

void OsSpinUnlock(OsSpinWord* a_pu32Lock)
{
    a_pu32Lock->exchange(0, std::memory_order_seq_cst);
}
