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

// The mask of a thread (0: the calling one); 0 when it cannot be read.
uint64_t ThreadMask(pid_t a_tid)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    if (sched_getaffinity(a_tid, sizeof(cpuset), &cpuset) != 0)
    {
        return 0;
    }
    return MaskFromSet(cpuset);
}

// The processors the process may run on. Linux has no process mask, only
// one per thread, and OsThreadSetAffinity narrows the main thread itself:
// so the main thread's mask is taken once, when the library is loaded, and
// never read back afterwards.
uint64_t ProcessMask()
{
    static const uint64_t s_u64Mask = [] {
        uint64_t u64Mask = ThreadMask(getpid());
        return u64Mask ? u64Mask : uint64_t(1);
    }();
    return s_u64Mask;
}
[[maybe_unused]] const uint64_t s_u64ProcessMaskAtLoad = ProcessMask();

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

void OsThreadSetDefaultAffinity(uint64_t a_u64Mask)
{
    s_u64DefaultAffinity = a_u64Mask;
}

int32_t OsThreadGetIdealProcessor()
{
    return t_i32IdealProcessor;
}

void OsThreadApplyStartAffinity(COsThread* a_posthread)
{
    if (OsThreadProcessorCount() <= 1)
    {
        return;
    }
    // A new thread inherits the mask of the thread that started it; it is to
    // run on the process's processors, narrowed by the default mask.
    uint64_t u64Default = s_u64DefaultAffinity;
    uint64_t u64Mask = a_posthread->GetAffinity() & (u64Default ? u64Default : ~uint64_t(0));
    if (u64Mask && (u64Default || ThreadMask(0) != u64Mask))
    {
        a_posthread->SetAffinity(u64Mask);
    }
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
    // A zero mask puts the thread back on every processor of the process.
    uint64_t u64Mask = a_u64Mask ? a_u64Mask : ProcessMask();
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
