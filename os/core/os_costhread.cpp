// Named threads: start with a hand-shake, loop on the command word, sleep on
// the wake event, stop cooperatively with a time-out. The implementation is
// shared with the running thread; a thread that does not stop in time is
// logged and detached, never killed, and keeps its implementation alive.
#include "os_costhreadimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platerror.h"
#include "os_platthreadid.h"

#include <setjmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <thread>
#include <vector>

namespace
{
constexpr int32_t s_i32HandshakeMs = 5000;
constexpr int32_t s_i32ReleaseTimeoutMs = 70000;

// Where Exit leaves the procedure for: set on the thread by RunWithExit
// while the procedure runs. Exit jumps there instead of throwing, because a
// catch-all in the procedure would take any exception (even the forced
// unwind of pthread_exit, which then aborts the process when not rethrown)
// and let the procedure carry on.
thread_local sigjmp_buf* t_pjmpbufExit = nullptr;

// Runs the procedure: an exception escaping it is a crash.
void RunProcedure(COsThreadImpl& a_impl, COsThread* a_posthread)
{
    try
    {
        a_impl.m_pfnProc(a_posthread);
    }
    catch (...)
    {
        OS_LOG(OS_LOG_WARNING, "thr>>> thread crash detected...");
        a_impl.m_i32State = OS_THREADSTATE_STOPPED;
    }
}

// Runs the procedure with Exit's landing place. This frame holds nothing
// with a destructor and reads nothing after the jump, so the jump back into
// it is well defined; the procedure's own frames are left without unwinding.
__attribute__((noinline)) void RunWithExit(COsThreadImpl& a_impl, COsThread* a_posthread)
{
    sigjmp_buf jmpbuf;
    if (sigsetjmp(jmpbuf, 0) == 0)
    {
        t_pjmpbufExit = &jmpbuf;
        RunProcedure(a_impl, a_posthread);
    }
    else
    {
        // Exit was called inside catch handlers: the runtime still counts
        // them as active. Ending them frees the exceptions they handled.
        while (std::current_exception())
        {
            abi::__cxa_end_catch();
        }
    }
    t_pjmpbufExit = nullptr;
}

bool IsOwnThread(const COsThreadImpl& a_impl)
{
    return a_impl.m_u64ThreadId.load() == OsGetCurrentThreadId();
}

// Releases the object after its thread ended (or was left running): the
// thread's resources go with the implementation, which the thread shares.
void Release(COsThreadImpl& a_impl, bool a_blEnded)
{
    if (a_blEnded)
    {
        a_impl.m_wake.Close();
        a_impl.m_pvArg = nullptr;
        a_impl.m_u64ThreadId = 0;
        a_impl.m_szName[0] = 0;
        a_impl.m_i32Command = OS_THREADCOMMAND_RUN;
        a_impl.m_blHasThread = false;
    }
    // A thread still running keeps its wake event, argument and the stop
    // command, so that it can see the request and end by returning.
    a_impl.m_i32State = OS_THREADSTATE_STOPPED;
    if (!a_blEnded)
    {
        a_impl.LeaveRunning();
    }
}

// Keeps the implementation of a thread that was left running once that thread
// ends. Releasing it logs and frees through the process-wide services, which
// may be gone by then (the owner did not wait): such a thread must not touch
// them, so the last reference is never dropped. A few objects, in a process
// whose threads did not stop in time.
void KeepLeftRunning(std::shared_ptr<COsThreadImpl> a_posthreadimpl)
{
    static std::mutex s_mutex;
    static auto* s_pvposthreadimpl = new std::vector<std::shared_ptr<COsThreadImpl>>();
    std::lock_guard<std::mutex> lock(s_mutex);
    s_pvposthreadimpl->push_back(std::move(a_posthreadimpl));
}

// Steps shared by Stop and Wait once the object lock is held and the object
// was started. True when the thread was left running.
bool StopLocked(COsThreadImpl& a_impl, int32_t a_i32TimeoutMs)
{
    a_impl.m_blStarted = false;
    OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> stopping...<%s>", a_impl.m_szName);
    if (!a_impl.m_blHasThread || a_impl.HasEnded())
    {
        Release(a_impl, true);
        return false;
    }
    if (IsOwnThread(a_impl))
    {
        OS_LOG(OS_LOG_WARNING, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>",
               a_impl.m_szName);
        a_impl.m_i32Command = OS_THREADCOMMAND_STOP;
        Release(a_impl, false);
        return true;
    }
    a_impl.m_i32Command = OS_THREADCOMMAND_STOP;
    a_impl.m_wake.Set();
    if (!a_impl.WaitEnded(a_i32TimeoutMs))
    {
        OS_LOG(OS_LOG_ERROR,
               "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating it...<%s>",
               a_impl.m_szName);
        Release(a_impl, false);
        return true;
    }
    Release(a_impl, true);
    return false;
}
} // namespace

COsThread::COsThread() : m_posthreadimpl(std::make_shared<COsThreadImpl>())
{
}

COsThread::COsThread(std::shared_ptr<COsThreadImpl> a_posthreadimpl)
    : m_posthreadimpl(std::move(a_posthreadimpl)), m_blThreadSide(true)
{
}

COsThread::~COsThread()
{
    if (m_posthreadimpl && !m_blThreadSide)
    {
        Stop(false, s_i32ReleaseTimeoutMs);
    }
}

EOSSTS COsThread::Start(const char* a_szName, OsThreadProc a_pfnProc, void* a_pvArg)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    OsTimeRecord timerecord = {};
    OsTimeGetLocal(&timerecord, 0, nullptr);
    char szName[512];
    SStrPrintf(szName, sizeof(szName), "%02d-%02d:%02d:%02d.%03d-%s", timerecord.u16Day, timerecord.u16Hour,
               timerecord.u16Minute, timerecord.u16Second, timerecord.u16Millisecond, a_szName ? a_szName : "(noname)");
    if (!a_pfnProc)
    {
        OS_LOG(OS_LOG_ERROR, "thr>>> a_osthreadproc is NULL...<%s>", szName);
        return OS_STS_BADARGUMENT;
    }
    if (m_posthreadimpl->m_blHasThread && !m_posthreadimpl->HasEnded() &&
        m_posthreadimpl->m_i32State == OS_THREADSTATE_STOPPED)
    {
        // The previous thread was released while still running: it keeps its
        // implementation and this object starts over with a new one.
        auto posthreadimpl = std::make_shared<COsThreadImpl>();
        posthreadimpl->m_i32User = m_posthreadimpl->m_i32User.load();
        posthreadimpl->m_u64Affinity = m_posthreadimpl->m_u64Affinity.load();
        m_posthreadimpl = posthreadimpl;
    }
    COsThreadImpl& impl = *m_posthreadimpl;
    OsSpinLock(&impl.m_u32Lock);
    if (impl.m_i32State != OS_THREADSTATE_STOPPED)
    {
        OsSpinUnlock(&impl.m_u32Lock);
        OS_LOG(OS_LOG_WARNING, "thr>>> you're already running this thread...<%s>", szName);
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_PROTOCOL, "thr>>> starting <%s>", a_szName ? a_szName : "(noname)");
    SStrCpy(impl.m_szName, sizeof(impl.m_szName), szName);
    if (!impl.m_wake.Create())
    {
        OS_LOG(OS_LOG_ERROR, "thr>>> createEvent failed...<%s>", szName);
        impl.m_szName[0] = 0;
        OsSpinUnlock(&impl.m_u32Lock);
        return OS_STS_FAILURE;
    }
    impl.m_pvArg = a_pvArg;
    impl.m_i32State = OS_THREADSTATE_RUNNING;
    impl.m_i32Command = OS_THREADCOMMAND_RUN;
    impl.m_pfnProc = a_pfnProc;
    impl.m_blStarted = false;
    impl.m_i32Handshake = OS_THREADHANDSHAKE_WAITING;
    impl.m_u64ThreadId = 0;
    {
        std::lock_guard<std::mutex> lock(impl.m_posend->m_mutex);
        impl.m_posend->m_blEnded = false;
        impl.m_posend->m_blDropping = false;
        impl.m_posend->m_blLeftRunning = false;
    }
    // The new thread owns its own share of the implementation.
    auto* pposthreadimpl = new std::shared_ptr<COsThreadImpl>(m_posthreadimpl);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pthread;
    int iError = pthread_create(&pthread, &attr, OsThreadEntry, pposthreadimpl);
    pthread_attr_destroy(&attr);
    if (iError != 0)
    {
        delete pposthreadimpl;
        OsPlatSetLastErrorFromErrno(iError);
        OS_LOG(OS_LOG_ERROR, "thr>>> _beginthreadex failed...<%s>", szName);
        impl.m_wake.Close();
        impl.m_szName[0] = 0;
        impl.m_pvArg = nullptr;
        impl.m_i32State = OS_THREADSTATE_STOPPED;
        {
            std::lock_guard<std::mutex> lock(impl.m_posend->m_mutex);
            impl.m_posend->m_blEnded = true;
        }
        OsSpinUnlock(&impl.m_u32Lock);
        return OS_STS_FAILURE;
    }
    impl.m_blHasThread = true;

    // Hand-shake: the new thread marks itself started just before its procedure.
    auto start = std::chrono::steady_clock::now();
    bool blStarted;
    {
        std::unique_lock<std::mutex> lock(impl.m_posend->m_mutex);
        blStarted = impl.m_posend->m_cond.wait_for(lock, std::chrono::milliseconds(s_i32HandshakeMs), [&impl] {
            return impl.m_i32Handshake.load() == OS_THREADHANDSHAKE_STARTED;
        });
    }
    int32_t i32Expected = OS_THREADHANDSHAKE_WAITING;
    if (!blStarted && impl.m_i32Handshake.compare_exchange_strong(i32Expected, OS_THREADHANDSHAKE_ABANDONED))
    {
        // The late thread will return without running the procedure.
        OS_LOG(OS_LOG_ERROR, "thr>>> pthread_create failed...%d",
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                       .count()));
        Release(impl, impl.HasEnded());
        OsSpinUnlock(&impl.m_u32Lock);
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_PROTOCOL, "thr>>> id:%llu handle:%d name:<%s>",
               static_cast<unsigned long long>(impl.m_u64ThreadId.load()), 1, szName);
    OsSpinUnlock(&impl.m_u32Lock);
    return OS_STS_SUCCESS;
}

void* OsThreadEntry(void* a_pvArg)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> new thread starting...");
    if (!a_pvArg)
    {
        OS_LOG(OS_LOG_ERROR, "a_pvArg is NULL...");
        return nullptr;
    }
    std::shared_ptr<COsThreadImpl> posthreadimpl = std::move(*static_cast<std::shared_ptr<COsThreadImpl>*>(a_pvArg));
    delete static_cast<std::shared_ptr<COsThreadImpl>*>(a_pvArg);
    COsThreadImpl& impl = *posthreadimpl;
    OsPlatSetLastError(0);
    impl.m_u64ThreadId = OsGetCurrentThreadId();
    {
        COsThread osthread(posthreadimpl);
        // The mask applies before Start returns.
        OsThreadApplyStartAffinity(&osthread);
        int32_t i32Expected = OS_THREADHANDSHAKE_WAITING;
        bool blRun;
        {
            std::lock_guard<std::mutex> lock(impl.m_posend->m_mutex);
            blRun = impl.m_i32Handshake.compare_exchange_strong(i32Expected, OS_THREADHANDSHAKE_STARTED);
            if (blRun)
            {
                impl.m_blStarted = true;
            }
        }
        impl.m_posend->m_cond.notify_all();
        if (blRun)
        {
            RunWithExit(impl, &osthread);
        }
    }
    // The share of the implementation goes before the end is signalled:
    // releasing the implementation logs and frees through the process-wide
    // services, which the owner may tear down as soon as it saw the end. The
    // owner keeps its share while it waits, so the release here is never the
    // last; a thread left running keeps its share for good. After the signal
    // this thread touches only the end object, whose share it holds.
    std::shared_ptr<COsThreadEnd> posend = impl.m_posend;
    bool blLeftRunning;
    {
        std::lock_guard<std::mutex> lock(posend->m_mutex);
        blLeftRunning = posend->m_blLeftRunning;
        posend->m_blDropping = !blLeftRunning;
    }
    if (blLeftRunning)
    {
        KeepLeftRunning(std::move(posthreadimpl));
    }
    posthreadimpl.reset();
    {
        std::lock_guard<std::mutex> lock(posend->m_mutex);
        posend->m_blEnded = true;
        posend->m_blDropping = false;
    }
    posend->m_cond.notify_all();
    return nullptr;
}

EOSSTS COsThread::Stop(bool a_blIgnoreSelf, int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        return OS_STS_SUCCESS;
    }
    COsThreadImpl& impl = *m_posthreadimpl;
    // Checked before the lock: the owner may hold it while it waits for this very thread.
    if (a_blIgnoreSelf && IsOwnThread(impl))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>", impl.m_szName);
        return OS_STS_SUCCESS;
    }
    OsSpinLock(&impl.m_u32Lock);
    if (!impl.m_blStarted)
    {
        OsSpinUnlock(&impl.m_u32Lock);
        return OS_STS_SUCCESS;
    }
    StopLocked(impl, a_i32TimeoutMs);
    OsSpinUnlock(&impl.m_u32Lock);
    return OS_STS_SUCCESS;
}

EOSSTS COsThread::Wait(int32_t a_i32TimeoutMs)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadImpl& impl = *m_posthreadimpl;
    if (!impl.m_blHasThread)
    {
        return OS_STS_SUCCESS;
    }
    // On its own thread the wait could only time out: release without waiting.
    if (!IsOwnThread(impl) && !impl.WaitEnded(a_i32TimeoutMs < 0 ? 999999999 : a_i32TimeoutMs))
    {
        return OS_STS_TIMEOUT;
    }
    OsSpinLock(&impl.m_u32Lock);
    if (impl.m_blStarted)
    {
        StopLocked(impl, s_i32ReleaseTimeoutMs);
    }
    OsSpinUnlock(&impl.m_u32Lock);
    return OS_STS_SUCCESS;
}

EOSSTS COsThread::WaitEvent(uint32_t a_u32TimeoutMs, const char*, int)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    if (!m_posthreadimpl->m_wake.IsCreated())
    {
        OS_LOG(OS_LOG_ERROR, "thr>>> pod.m_hEvent is NULL...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = m_posthreadimpl->m_wake.Wait(a_u32TimeoutMs);
    if (eossts == OS_STS_FAILURE)
    {
        OS_LOG(OS_LOG_ERROR, "thr>>> unexpected status, assuming the thread is dead...%d <%s>", 1,
               m_posthreadimpl->m_szName);
    }
    return eossts;
}

int COsThread::SetEvent(int a_iFlag)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> setevent %d <%s>", a_iFlag, m_posthreadimpl->m_szName);
    if (!m_posthreadimpl->m_wake.IsCreated())
    {
        return 0;
    }
    return (a_iFlag ? m_posthreadimpl->m_wake.Set() : m_posthreadimpl->m_wake.Reset()) ? 1 : 0;
}

EOSSTS COsThread::SetCommand(int32_t a_i32Command, bool a_blSignal)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadImpl& impl = *m_posthreadimpl;
    if (!a_blSignal)
    {
        impl.m_i32Command = a_i32Command;
        return OS_STS_SUCCESS;
    }
    if (impl.m_i32State == OS_THREADSTATE_STOPPED)
    {
        return OS_STS_FAILURE;
    }
    // A stop cannot be overwritten.
    int32_t i32Expected = OS_THREADCOMMAND_RUN;
    if (!impl.m_i32Command.compare_exchange_strong(i32Expected, a_i32Command))
    {
        return OS_STS_BUSY;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "thr>>> setevent %d <%s>", 1, impl.m_szName);
    impl.m_wake.Set();
    return OS_STS_SUCCESS;
}

int32_t COsThread::GetCommand() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_THREADCOMMAND_RUN;
    }
    return m_posthreadimpl->m_i32Command;
}

int32_t COsThread::GetState() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_THREADSTATE_STOPPED;
    }
    int32_t i32State = m_posthreadimpl->m_i32State;
    return i32State == 0 ? OS_THREADSTATE_STOPPED : i32State;
}

int32_t COsThread::IsAlive() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return 1;
    }
    return m_posthreadimpl->m_blHasThread && !m_posthreadimpl->HasEnded() ? 2 : 1;
}

void COsThread::Exit()
{
    if (!m_posthreadimpl)
    {
        return;
    }
    COsThreadImpl& impl = *m_posthreadimpl;
    sigjmp_buf* pjmpbuf = t_pjmpbufExit;
    if (!IsOwnThread(impl) || !pjmpbuf)
    {
        OS_LOG(OS_LOG_ERROR, "thr>>> bad exit attempt...<%s> %u %llu", impl.m_szName,
               static_cast<unsigned>(OsGetCurrentThreadId()), static_cast<unsigned long long>(impl.m_u64ThreadId.load()));
        return;
    }
    impl.m_i32State = OS_THREADSTATE_STOPPED;
    OS_LOG_DBG(OS_LOG_PROTOCOL, "thr>>> Exiting...<%s>", impl.m_szName);
    // Back to OsThreadEntry, which ends the thread as after a return.
    siglongjmp(*pjmpbuf, 1);
}

void* COsThread::GetArg() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return nullptr;
    }
    return m_posthreadimpl->m_pvArg;
}

uint64_t COsThread::GetThreadId() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_u64ThreadId;
}

int32_t COsThread::SetUserValue(int32_t a_i32Value)
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return a_i32Value;
    }
    m_posthreadimpl->m_i32User = a_i32Value;
    return a_i32Value;
}

int32_t COsThread::GetUserValue() const
{
    if (!m_posthreadimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return 0;
    }
    return m_posthreadimpl->m_i32User;
}

const char* COsThread::GetName() const
{
    return m_posthreadimpl ? m_posthreadimpl->m_szName : "";
}

uint64_t OsGetCurrentThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

bool OsThreadIsAlive(uint64_t a_u64ThreadId)
{
    // Only threads of this process count (an id under /proc may be another process).
    return a_u64ThreadId && OsPlatThreadIsAlive(a_u64ThreadId);
}
