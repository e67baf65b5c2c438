// The thread object's private state, shared between the owner's object and
// the running thread, so that a thread left running never touches freed memory.
#pragma once

#include "os_costhread.h"
#include "os_cossync.h"
#include "os_costhreadspawn.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The wake event: manual reset, consumed by the waiter. An eventfd, so that
// it can later join waits on other descriptors.
class COsThreadWake
{
public:
    COsThreadWake() = default;
    ~COsThreadWake();
    COsThreadWake(const COsThreadWake&) = delete;
    COsThreadWake& operator=(const COsThreadWake&) = delete;

    bool Create();
    void Close();
    bool IsCreated() const { return m_iFd >= 0; }
    bool Set();
    bool Reset();
    // 0 woken (and reset), 5 time-out, 1 error.
    EOSSTS Wait(uint32_t a_u32TimeoutMs);

private:
    int m_iFd = -1;
};

// Hand-shake between Start and the new thread.
enum eosthreadhandshake : int32_t
{
    OS_THREADHANDSHAKE_WAITING = 0,
    OS_THREADHANDSHAKE_STARTED = 1,
    OS_THREADHANDSHAKE_ABANDONED = 2, // Start gave up: the procedure must not run
};

// The thread's end, signalled by the thread itself. Kept apart from the
// implementation and shared with the thread, so that the thread can drop its
// share of the implementation (whose release logs and frees through the
// process-wide services) before it signals: once its owner sees the end, the
// thread touches nothing but this object any more.
class COsThreadEnd
{
public:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_blEnded = true;
    bool m_blDropping = false;    // past its procedure, the thread drops its share
    bool m_blLeftRunning = false; // a stop (or start) gave up on the running thread
};

class COsThreadImpl
{
public:
    OsSpinWord m_u32Lock{0};               // serialises Start, Stop and Wait
    void* m_pvArg = nullptr;
    OsThreadProc m_pfnProc = nullptr;
    std::atomic<int32_t> m_i32State{OS_THREADSTATE_STOPPED};
    std::atomic<int32_t> m_i32Command{OS_THREADCOMMAND_RUN};
    std::atomic<int32_t> m_i32User{0};
    char m_szName[512] = {};
    std::atomic<uint64_t> m_u64Affinity{0};
    std::atomic<bool> m_blStarted{false};  // set by the thread, cleared by the release
    std::atomic<int32_t> m_i32Handshake{OS_THREADHANDSHAKE_WAITING};
    std::atomic<uint64_t> m_u64ThreadId{0};
    bool m_blHasThread = false;            // a platform thread was started and not yet released
    COsThreadWake m_wake;
    COsThreadSpawn m_osthreadspawn;        // the child process this object serves as handle of

    // The start hand-shake and the thread's end.
    std::shared_ptr<COsThreadEnd> m_posend = std::make_shared<COsThreadEnd>();

    // Waits up to the time-out for the thread's end: true when it ended. A
    // thread already dropping its share is waited for past the time-out.
    bool WaitEnded(int64_t a_i64TimeoutMs);
    bool HasEnded();
    // Marks the thread as left running unless it ended (a thread dropping its
    // share is waited for first): true when it was left running.
    bool LeaveRunning();
};

// Called by a new thread on itself before its procedure runs: puts it on the
// process's processors narrowed by the default mask.
void OsThreadApplyStartAffinity(COsThread* a_posthread);
