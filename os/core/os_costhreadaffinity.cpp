#include "os_costhread.h"

#include "os_coslog.h"
#include "os_platerror.h"

#include <sched.h>

EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask)
{
    if (!a_u64Mask)
    {
        return OS_STS_BADARGUMENT;
    }
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    for (int ii = 0; ii < 64; ++ii)
    {
        if (a_u64Mask & (uint64_t(1) << ii))
        {
            CPU_SET(ii, &cpuset);
        }
    }
    if (sched_setaffinity(0, sizeof(cpuset), &cpuset) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_ERROR, "thr>>> SetThreadAffinityMask failed...0x%llx", static_cast<unsigned long long>(a_u64Mask));
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
