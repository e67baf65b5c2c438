// Processor affinity of threads. The platform has no "ideal processor": it
// is computed as the index of the mask's lowest set bit, logged and kept for
// diagnostics.
#include "os_costhreadimpl.h"

#include "os_coslog.h"
#include "os_platerror.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <bit>

namespace
{
std::atomic<uint64_t> s_u64DefaultAffinity{0};
thread_local int32_t t_i32IdealProcessor = -1;

uint64_t MaskFromSet(const cpu_set_t& a_cpuset)
{
    uint64_t u64Mask = 0;
    for (int ii = 0; ii < 64; ++ii)
    {
        if (CPU_ISSET(ii, &a_cpuset))
        {
            u64Mask |= uint64_t(1) << ii;
        }
    }
    return u64Mask;
}

// The processors the process may run on (those of its main thread).
uint64_t ProcessMask()
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (sched_getaffinity(getpid(), sizeof(cpuset), &cpuset) != 0)
    {
        return 1;
    }
    uint64_t u64Mask = MaskFromSet(cpuset);
    return u64Mask ? u64Mask : 1;
}

// Applies the mask to the thread (0: the calling one): 0 or 1.
EOSSTS ApplyMask(pid_t a_tid, uint64_t a_u64Mask)
{
    int32_t i32Ideal = std::countr_zero(a_u64Mask);
    OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> ideal processor %d for mask 0x%llx", i32Ideal,
               static_cast<unsigned long long>(a_u64Mask));
    if (a_tid == 0 || static_cast<uint64_t>(a_tid) == OsGetCurrentThreadId())
    {
        t_i32IdealProcessor = i32Ideal;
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
    if (sched_setaffinity(a_tid, sizeof(cpuset), &cpuset) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_WARNING, "SetThreadAffinityMask failed...%d", static_cast<int>(a_u64Mask));
        return OS_STS_FAILURE;
    }
    sched_yield();
    return OS_STS_SUCCESS;
}
} // namespace

uint32_t OsThreadProcessorCount()
{
    return static_cast<uint32_t>(std::popcount(ProcessMask()));
}

uint64_t OsThreadDefaultAffinity()
{
    return s_u64DefaultAffinity;
}

void OsThreadSetDefaultAffinity(uint64_t a_u64Mask)
{
    s_u64DefaultAffinity = a_u64Mask;
}

int32_t OsThreadGetIdealProcessor()
{
    return t_i32IdealProcessor;
}

EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask)
{
    s_u64DefaultAffinity = a_u64Mask;
    if (OsThreadProcessorCount() <= 1)
    {
        return OS_STS_SUCCESS;
    }
    return ApplyMask(0, a_u64Mask ? a_u64Mask : ProcessMask());
}

uint64_t COsThread::GetAffinity()
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posthreadimpl is null...");
        return 0;
    }
    if (OsThreadProcessorCount() <= 1)
    {
        return 1;
    }
    uint64_t u64Expected = 0;
    m_posthreadimpl->m_u64Affinity.compare_exchange_strong(u64Expected, ProcessMask());
    return m_posthreadimpl->m_u64Affinity;
}

EOSSTS COsThread::SetAffinity(uint64_t a_u64Mask)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_WARNING, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    if (OsThreadProcessorCount() <= 1)
    {
        return OS_STS_SUCCESS;
    }
    uint64_t u64Mask = a_u64Mask ? a_u64Mask : GetAffinity();
    uint64_t u64Tid = m_posthreadimpl->m_u64ThreadId;
    if (!u64Tid)
    {
        OS_LOG(OS_LOG_WARNING, "SetThreadAffinityMask failed...%d", static_cast<int>(a_u64Mask));
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = ApplyMask(static_cast<pid_t>(u64Tid), u64Mask);
    if (eossts == OS_STS_SUCCESS)
    {
        m_posthreadimpl->m_u64Affinity = u64Mask;
    }
    return eossts;
}
