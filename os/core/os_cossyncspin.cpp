#include "os_cossync.h"

#include <sched.h>

void OsSpinLock(OsSpinWord* a_pu32Lock)
{
    for (;;)
    {
        uint32_t u32Expected = 0;
        if (a_pu32Lock->compare_exchange_weak(u32Expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        {
            return;
        }
        sched_yield();
    }
}

EOSSTS OsSpinTryLock(OsSpinWord* a_pu32Lock)
{
    uint32_t u32Expected = 0;
    return a_pu32Lock->compare_exchange_strong(u32Expected, 1, std::memory_order_acquire, std::memory_order_relaxed)
               ? OS_STS_SUCCESS
               : OS_STS_BUSY;
}

void OsSpinUnlock(OsSpinWord* a_pu32Lock)
{
    a_pu32Lock->store(0, std::memory_order_release);
}
