// The periodic timer. Period, callback and user value are atomics shared by
// the owner and the timer thread; the thread holds its own share of them, so
// a thread that outlives a stop time-out never reads freed memory.
#include "os_costime.h"

#include "os_coslog.h"
#include "os_costhread.h"

#include <atomic>
#include <memory>
#include <new>

namespace
{
// Bounds Start's wait for a finished timer thread, in milliseconds.
constexpr int32_t RELEASE_TIMEOUT_MS = 5000;

struct OsTimerState
{
    std::atomic<int32_t> i32Period{0};
    std::atomic<OsTimerCallback> pfnCallback{nullptr};
    std::atomic<intptr_t> iUser{0};
};
} // namespace

// Members are destroyed in reverse order of declaration, so the thread object goes first, while
// this object's share of the state still exists. Keep m_osthread last.
class COsTimeImpl
{
public:
    std::shared_ptr<OsTimerState> m_pstate = std::make_shared<OsTimerState>();
    COsThread m_osthread;
};

// If the allocation of the COsTimeImpl object fails, the pointer stays null, which is why the
// other methods test it before use.
COsTime::COsTime() : m_postimeimpl(new (std::nothrow) COsTimeImpl)
{
}

COsTime::~COsTime()
{
    delete m_postimeimpl; // the thread object stops and releases the timer thread
    m_postimeimpl = nullptr;
}

EOSSTS COsTime::Start(int32_t a_i32PeriodMs, OsTimerCallback a_pfnCallback, intptr_t a_iUser)
{
    if (!m_postimeimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_postimeimpl is null...");
        return OS_STS_FAILURE;
    }
    if (a_i32PeriodMs <= 0)
    {
        OS_LOG(OS_LOG_WARNING, "we don't timetravel, and we don't do a timer of 0...");
        return OS_STS_FAILURE;
    }
    if (!a_pfnCallback)
    {
        OS_LOG(OS_LOG_WARNING, "a_oscallbackTimer is null");
        return OS_STS_FAILURE;
    }
    // The values are stored before the test for a running thread, so a Start on a live timer
    // returns failure and still changes it. With a 1000 ms wait under way, a Start with 200 ms
    // leaves that wait alone; the new callback runs at its end and the next wait takes 200 ms.
    OsTimerState& state = *m_postimeimpl->m_pstate;
    state.i32Period = a_i32PeriodMs;
    state.pfnCallback = a_pfnCallback;
    state.iUser = a_iUser;
    COsThread& osthread = m_postimeimpl->m_osthread;
    if (osthread.IsAlive() == 2)
    {
        OS_LOG(OS_LOG_ERROR, "There's already a timer started on this object...");
        return OS_STS_FAILURE;
    }
    // A timer that ended by itself still holds its finished thread: release it first.
    osthread.Wait(RELEASE_TIMEOUT_MS);
    // The thread argument is a plain pointer, so a share of the state travels in a heap object.
    // Once the thread has started, OsTimerProcStart owns and deletes it; if the start fails, it is
    // deleted here.
    auto* ppstate = new (std::nothrow) std::shared_ptr<OsTimerState>(m_postimeimpl->m_pstate);
    if (!ppstate)
    {
        return OS_STS_FAILURE;
    }
    if (osthread.Start("Timer", OsTimerProcStart, ppstate) != OS_STS_SUCCESS)
    {
        delete ppstate;
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsTime::Stop()
{
    if (m_postimeimpl)
    {
        m_postimeimpl->m_osthread.SetCommand(OS_THREADCOMMAND_STOP, true);
    }
    return OS_STS_SUCCESS;
}

int32_t COsTime::IsAlive() const
{
    // Without a thread object the answer is 1, which differs from the 2 that Start takes as
    // running.
    return m_postimeimpl ? m_postimeimpl->m_osthread.IsAlive() : 1;
}

OsTimerCallback COsTime::GetCallback() const
{
    return m_postimeimpl ? m_postimeimpl->m_pstate->pfnCallback.load() : nullptr;
}

intptr_t COsTime::GetUserData() const
{
    return m_postimeimpl ? m_postimeimpl->m_pstate->iUser.load() : 0;
}

// The thread body waits one period, then runs the callback, and repeats. The next wait begins
// after the callback returns, so a 1000 ms period with a 300 ms callback fires about every 1300
// ms.
int32_t OsTimerProcStart(COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "OsTimerProcStart started...");
    auto* ppstate = a_posthread ? static_cast<std::shared_ptr<OsTimerState>*>(a_posthread->GetArg()) : nullptr;
    if (!ppstate)
    {
        OS_LOG(OS_LOG_ERROR, "a_pvArg is NULL...");
        return 0;
    }
    std::shared_ptr<OsTimerState> pstate = std::move(*ppstate);
    delete ppstate;
    OsTimerState& state = *pstate;
    try
    {
        for (;;)
        {
            if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "OsTimerProcStart exiting...");
                break;
            }
            // The period is read afresh for every wait: a Start while running changes it.
            EOSSTS eossts =
                a_posthread->WaitEvent(static_cast<uint32_t>(state.i32Period.load()), __FILE_NAME__, __LINE__);
            // The command is tested again before the wait result, so a stop that arrives during
            // the wait ends the thread without another callback, even if the period has run out.
            if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN || eossts == OS_STS_SUCCESS)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "OsTimerProcStart exiting...");
                break;
            }
            if (eossts == OS_STS_FAILURE)
            {
                OS_LOG(OS_LOG_ERROR, "OsTimerProcStart failed...");
                break;
            }
            if (eossts != OS_STS_TIMEOUT)
            {
                OS_LOG(OS_LOG_ERROR, "OsTimerProcStart unknown error...%d", static_cast<int>(eossts));
                break;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "OsTimerProcStart running callback...");
            // One load serves both the null test and the call, since Start may replace the pointer
            // in between.
            OsTimerCallback pfnCallback = state.pfnCallback.load();
            if (pfnCallback && pfnCallback(state.iUser.load()) != 0)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "OsTimerProcStart ended by callback...");
                break;
            }
        }
    }
    catch (...)
    {
        OS_LOG(OS_LOG_ERROR, "Exception in OsTimerProcStart...");
        return 0;
    }
    // After the loop ends, GetCallback and GetUserData report null and 0.
    state.i32Period = 0;
    state.pfnCallback = nullptr;
    state.iUser = 0;
    pstate.reset(); // Exit leaves this frame without destroying its objects
    a_posthread->Exit();
    return 0;
}
