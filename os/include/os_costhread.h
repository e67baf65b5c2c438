// Threads: named threads that loop on a command word and sleep on a wake
// event, stopped cooperatively. A thread is never killed: one that does not
// stop in time is logged and left to end by itself, keeping what it uses alive.
#pragma once

#include "os_costhreadspawn.h"
#include "os_types.h"

#include <cstdint>
#include <memory>

class COsThread;
class COsThreadImpl;

// The procedure of a thread. It receives a thread object of its own that
// reaches the same thread (argument, command word, wake event, user value)
// and stays valid until the procedure returns.
using OsThreadProc = int32_t (*)(COsThread* a_posthread);

// Command word values.
enum eosthreadcommand : int32_t
{
    OS_THREADCOMMAND_RUN = 1,
    OS_THREADCOMMAND_STOP = 2,
};

// State values.
enum eosthreadstate : int32_t
{
    OS_THREADSTATE_RUNNING = 1,
    OS_THREADSTATE_STOPPED = 3,
};

// Time-out of WaitEvent that never ends.
constexpr uint32_t OS_THREAD_INFINITE = 0xffffffffu;

class COsThread
{
public:
    COsThread();
    ~COsThread();
    COsThread(const COsThread&) = delete;
    COsThread& operator=(const COsThread&) = delete;

    // 0 running, 1 failed, 3 no procedure.
    EOSSTS Start(const char* a_szName, OsThreadProc a_pfnProc, void* a_pvArg);
    // Raises the command to 2, wakes the thread and waits up to the time-out for its end. Always 0.
    EOSSTS Stop(bool a_blIgnoreSelf, int32_t a_i32TimeoutMs);
    // 0 ended (or nothing to wait for), 5 still running. Negative: 999,999,999 ms.
    EOSSTS Wait(int32_t a_i32TimeoutMs);
    // 0 woken (the wake is consumed), 5 time-out, 1 error. The caller's position is for diagnostics.
    EOSSTS WaitEvent(uint32_t a_u32TimeoutMs, const char* a_szFile, int a_iLine);
    // Sets (nonzero) or resets (0) the wake event: nonzero when done.
    int SetEvent(int a_iFlag);
    // 0 done, 1 thread stopped, 4 a stop is pending (with the signal flag).
    EOSSTS SetCommand(int32_t a_i32Command, bool a_blSignal);
    int32_t GetCommand() const;
    int32_t GetState() const;
    // 2 while the thread exists and has not ended, else 1.
    int32_t IsAlive() const;
    // Ends the calling thread when it is this object's thread, as the
    // platform's thread exit does: the procedure is left at once, without
    // returning into it and without unwinding, so no catch in the procedure
    // can stop it; the thread then ends as after a return. Objects on the
    // procedure's stack are not destroyed: call it last, holding no lock.
    // From another thread it logs "bad exit attempt..." and returns.
    void Exit();
    void* GetArg() const;
    uint64_t GetThreadId() const;
    int32_t SetUserValue(int32_t a_i32Value);
    int32_t GetUserValue() const;
    // The decorated name, "(empty)" text when released.
    const char* GetName() const;
    // The mask last applied to the thread; the process mask until then.
    uint64_t GetAffinity();
    // Binds the thread to the mask's processors (0: every processor of the process). 0 or 1.
    EOSSTS SetAffinity(uint64_t a_u64Mask);

    // The object as the handle of one child process (os_costhreadspawn.h):
    // program, argument 0, then up to 31 further arguments ended by a null.
    EOSSTS Spawn(uint32_t a_u32Flags, const char* a_szProgram, const char* a_szArg0, ...);
    EOSSTS SpawnReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Length, uint32_t a_u32TimeoutMs);
    EOSSTS SpawnRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t a_u32TimeoutMs);
    EOSSTS SpawnWrite(const void* a_pvBuffer, uint32_t a_u32Size);
    void SpawnSignal();
    uint64_t SpawnGetProcess();
    bool SpawnIsRunning();
    EOSSTS SpawnKill(uint32_t a_u32TimeoutMs);
    EOSSTS SpawnWait(uint32_t a_u32TimeoutMs);
    // The child part itself, for what the forwarding members do not cover.
    COsThreadSpawn* GetSpawn();

    std::shared_ptr<COsThreadImpl> m_posthreadimpl;

private:
    friend void* OsThreadEntry(void* a_pvArg);
    // The thread's own object, handed to the procedure: it shares the
    // implementation and never stops the thread when it goes.
    explicit COsThread(std::shared_ptr<COsThreadImpl> a_posthreadimpl);
    bool m_blThreadSide = false;
};

// Entry of every started thread (the argument is the thread's own share of the implementation).
void* OsThreadEntry(void* a_pvArg);

// Binds the calling thread to the processors of the mask (bit n: processor n;
// 0: the process mask) and makes it the default of new threads.
EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask);
// Stores the default mask of new threads only.
void OsThreadSetDefaultAffinity(uint64_t a_u64Mask);
// The ideal processor last asked for by the calling thread (index of the
// lowest bit of its mask); -1 before any. The platform has no such setting:
// it is computed, logged and kept for diagnostics.
int32_t OsThreadGetIdealProcessor();
// Processors this process may run on (its mask as it started, before any
// thread was narrowed).
uint32_t OsThreadProcessorCount();
uint64_t OsGetCurrentThreadId();
// True while a thread with that id exists.
bool OsThreadIsAlive(uint64_t a_u64ThreadId);
