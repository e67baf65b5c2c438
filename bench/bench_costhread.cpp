// Thread start and stop against std::thread create and join; a wake through
// the thread's event against a condition variable.
#include "os_costhread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
// Times two things on COsThread, each next to a standard library counterpart: starting and
// stopping a thread, and waking one that sleeps on its event. The thread procedures loop while
// their command is RUN and sleep in WaitEvent between checks. For wake latency the owner signals,
// then spins on an atomic answer count until it has caught up with the number sent, so one wake is
// outstanding at a time.
int32_t LoopProc(COsThread* a_posthread)
{
    while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE__, __LINE__);
    }
    return 0;
}

void BM_ThreadStartStop(benchmark::State& a_state)
{
    // One object serves all iterations, so its construction is not timed, only Start and Stop.
    COsThread osthread;
    for (auto _ : a_state)
    {
        osthread.Start("bench", LoopProc, nullptr);
        osthread.Stop(false, 5000);
    }
}
BENCHMARK(BM_ThreadStartStop)->UseRealTime();

void BM_StdThreadCreateJoin(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        std::atomic<bool> blStop{false};
        std::mutex mutex;
        std::condition_variable cond;
        std::thread thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // If the flag is set before the new thread gets here, the predicate is already true
            // and it never sleeps. An iteration may therefore cost a create and join without a
            // real wake.
            cond.wait(lock, [&] { return blStop.load(); });
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            blStop = true;
        }
        cond.notify_one();
        thread.join();
    }
}
BENCHMARK(BM_StdThreadCreateJoin)->UseRealTime();

// Ping-pong: the owner wakes the thread, the thread answers through an atomic.
struct PingPong
{
    std::atomic<uint64_t> u64Answered{0};
};

int32_t AnswerProc(COsThread* a_posthread)
{
    auto* ppingpong = static_cast<PingPong*>(a_posthread->GetArg());
    while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        // Only a successful wait counts as an answer; any other result just leads to another look
        // at the command.
        if (a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE__, __LINE__) == OS_STS_SUCCESS)
        {
            ++ppingpong->u64Answered;
        }
    }
    return 0;
}

void BM_ThreadWakeLatency(benchmark::State& a_state)
{
    // Declared before the thread object, and so destroyed after it, because AnswerProc uses it
    // through a raw pointer.
    PingPong pingpong;
    COsThread osthread;
    osthread.Start("wake", AnswerProc, &pingpong);
    uint64_t u64Sent = 0;
    for (auto _ : a_state)
    {
        osthread.SetEvent(1);
        ++u64Sent;
        // Spinning keeps a second sleep and wake out of the figure. In the third iteration u64Sent
        // is 3, and the loop holds until the count goes from 2 to 3.
        while (pingpong.u64Answered.load() < u64Sent)
        {
        }
    }
    osthread.Stop(false, 5000);
}
BENCHMARK(BM_ThreadWakeLatency)->UseRealTime();

void BM_CondVarWakeLatency(benchmark::State& a_state)
{
    std::mutex mutex;
    std::condition_variable cond;
    bool blSignalled = false;
    bool blStop = false;
    std::atomic<uint64_t> u64Answered{0};
    std::thread thread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            cond.wait(lock, [&] { return blSignalled || blStop; });
            if (blStop)
            {
                return;
            }
            blSignalled = false;
            // Counted with the mutex still held, so the owner's next lock may have to wait until
            // this thread is back in cond.wait.
            ++u64Answered;
        }
    });
    uint64_t u64Sent = 0;
    for (auto _ : a_state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            blSignalled = true;
        }
        cond.notify_one();
        ++u64Sent;
        while (u64Answered.load() < u64Sent)
        {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        blStop = true;
    }
    cond.notify_one();
    thread.join();
}
BENCHMARK(BM_CondVarWakeLatency)->UseRealTime();
} // namespace
