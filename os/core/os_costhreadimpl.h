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

    // The thread's end, signalled by the thread itself.
    std::mutex m_mutexEnd;
    std::condition_variable m_condEnd;
    bool m_blEnded = true;
    bool m_blLeftRunning = false; // a stop (or start) gave up on the running thread

    // Waits up to the time-out for the thread's end: true when it ended.
    bool WaitEnded(int64_t a_i64TimeoutMs);
    bool HasEnded();
};

// Called by a new thread on itself before its procedure runs: puts it on the
// process's processors narrowed by the default mask.
void OsThreadApplyStartAffinity(COsThread* a_posthread);
