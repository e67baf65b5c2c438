// The owner's side of a thread's end: waiting for it and giving up on it.
// The thread signals its end only after it dropped its share of the
// implementation, so an owner that saw the end holds the last share.
#include "os_costhreadimpl.h"

#include <chrono>

bool COsThreadImpl::WaitEnded(int64_t a_i64TimeoutMs)
{
    COsThreadEnd& end = *m_posend;
    std::unique_lock<std::mutex> lock(end.m_mutex);
    if (end.m_cond.wait_for(lock, std::chrono::milliseconds(a_i64TimeoutMs < 0 ? 0 : a_i64TimeoutMs),
                            [&end] { return end.m_blEnded; }))
    {
        return true;
    }
    // Past its procedure the thread only drops a share that is not the last
    // (the caller holds one): that ends without fail.
    end.m_cond.wait(lock, [&end] { return end.m_blEnded || !end.m_blDropping; });
    return end.m_blEnded;
}

bool COsThreadImpl::HasEnded()
{
    std::lock_guard<std::mutex> lock(m_posend->m_mutex);
    return m_posend->m_blEnded;
}

bool COsThreadImpl::LeaveRunning()
{
    COsThreadEnd& end = *m_posend;
    std::unique_lock<std::mutex> lock(end.m_mutex);
    end.m_cond.wait(lock, [&end] { return end.m_blEnded || !end.m_blDropping; });
    end.m_blLeftRunning = !end.m_blEnded;
    return end.m_blLeftRunning;
}
