// The wait of the brief spin lock.
#include "os_cosspinbrief.h"

#include "os_platsync.h"

#include <sched.h>

void OsSpinBriefWait(uint32_t* a_pu32Word, uint32_t a_u32SpinRounds)
{
    std::atomic_ref<uint32_t> word(*a_pu32Word);
    for (uint32_t u32Round = 0;; ++u32Round)
    {
        // Looks before the exchange, so that waiters do not keep taking the
        // cache line away from the holder.
        if (word.load(std::memory_order_relaxed) == 0)
        {
            uint32_t u32Free = 0;
            if (word.compare_exchange_weak(u32Free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            {
                return;
            }
        }
        if (u32Round < a_u32SpinRounds)
        {
            OsPlatSyncCpuRelax();
        }
        else
        {
            sched_yield();
        }
    }
}
