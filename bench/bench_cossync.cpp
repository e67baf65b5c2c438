// Spin locks and events against std::mutex, pthread spin locks,
// std::condition_variable, a bare futex and a bare eventfd; the named mutex
// against a bare open-file-description lock and unlock of one byte of one file.
#include "os_cossync.h"
#include "os_platsync.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace
{
// Times lock-and-unlock pairs and wake-up round trips, each through the OS layer and through barer
// primitives doing the same job. The pair benchmarks add one to a shared counter inside the lock,
// so what differs between them is the lock itself. The round trips run in lockstep: one side
// signals ping and sleeps until pong, and the partner is ended after the timed loop by a flag or a
// signal. Wall-clock time is used throughout, so time spent asleep waiting for the partner counts.
OsSpinWord s_word{0};
std::mutex s_mutex;
pthread_spinlock_t s_spinlock;
// A plain integer, guarded by whichever lock the running benchmark takes. Benchmarks run one after
// another, so two different locks never guard it at once.
uint64_t s_u64Counter = 0;

void BM_SpinLockPair(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        OsSpinLock(&s_word);
        ++s_u64Counter;
        OsSpinUnlock(&s_word);
    }
}
// Runs with 1, 2, 4 and 8 threads on the same lock word: the first figure is the uncontended cost,
// the others show contention.
BENCHMARK(BM_SpinLockPair)->ThreadRange(1, 8)->UseRealTime();

void BM_StdMutexPair(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        s_mutex.lock();
        ++s_u64Counter;
        s_mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexPair)->ThreadRange(1, 8)->UseRealTime();

void BM_PthreadSpinPair(benchmark::State& a_state)
{
    // Only thread 0 initialises the shared lock. The others cannot touch it too early, because the
    // benchmark loop starts with a barrier that all threads must reach.
    if (a_state.thread_index() == 0)
    {
        pthread_spin_init(&s_spinlock, PTHREAD_PROCESS_PRIVATE);
    }
    for (auto _ : a_state)
    {
        pthread_spin_lock(&s_spinlock);
        ++s_u64Counter;
        pthread_spin_unlock(&s_spinlock);
    }
}
BENCHMARK(BM_PthreadSpinPair)->ThreadRange(1, 8)->UseRealTime();

// The floor of a named mutex: one lock and one unlock of byte 0 of a file
// in the same folder, uncontended.
void BM_OfdLockPair(benchmark::State& a_state)
{
    std::string strPath = std::string(OsPlatSyncFolder()) + "/tqvbench-ofd-" + std::to_string(getpid());
    int iFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroing the struct matters: l_start 0 selects byte 0, and open-file-description locks
    // require l_pid to be 0. The byte need not exist, so the new file can stay empty.
    struct flock flLock = {};
    flLock.l_type = F_WRLCK;
    flLock.l_whence = SEEK_SET;
    flLock.l_len = 1;
    struct flock flUnlock = flLock;
    flUnlock.l_type = F_UNLCK;
    for (auto _ : a_state)
    {
        // F_OFD_SETLK returns at once instead of waiting. The process id in the path keeps other
        // runs off this file, so nothing competes for the byte.
        benchmark::DoNotOptimize(fcntl(iFd, F_OFD_SETLK, &flLock));
        ++s_u64Counter;
        benchmark::DoNotOptimize(fcntl(iFd, F_OFD_SETLK, &flUnlock));
    }
    close(iFd);
    unlink(strPath.c_str());
}
BENCHMARK(BM_OfdLockPair)->UseRealTime();

// A named COsSync mutex: MutexLock and MutexUnlock, uncontended.
void BM_NamedMutexPair(benchmark::State& a_state)
{
    // The process id keeps two runs at the same time from sharing, and so contending for, one
    // mutex.
    std::string strName = "tqvbench-mutex-" + std::to_string(getpid());
    COsSync ossync;
    if (ossync.MutexCreate(strName.c_str(), nullptr) != OS_STS_SUCCESS)
    {
        a_state.SkipWithError("MutexCreate failed");
        return;
    }
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(ossync.MutexLock(OS_SYNC_INFINITE, nullptr, 0));
        ++s_u64Counter;
        benchmark::DoNotOptimize(ossync.MutexUnlock(strName.c_str()));
    }
}
BENCHMARK(BM_NamedMutexPair)->UseRealTime();

// One round trip: this thread sets "ping", the partner wakes and sets "pong".
void BM_EventRoundTrip(benchmark::State& a_state)
{
    COsSync ossyncPing;
    COsSync ossyncPong;
    ossyncPing.EventCreate(nullptr, nullptr, 0);
    ossyncPong.EventCreate(nullptr, nullptr, 0);
    // A plain bool: it is written only while the partner has nothing left to answer, and the
    // EventSet that follows is what hands it over.
    bool blStop = false;
    std::thread thread([&] {
        for (;;)
        {
            ossyncPing.EventWait(OS_SYNC_INFINITE, nullptr, 0);
            if (blStop)
            {
                return;
            }
            ossyncPong.EventSet();
        }
    });
    for (auto _ : a_state)
    {
        ossyncPing.EventSet();
        ossyncPong.EventWait(OS_SYNC_INFINITE, nullptr, 0);
    }
    // The last pong has been received, so the partner is at or heading for its wait. This extra
    // ping wakes it to see the flag, and it returns without a pong.
    blStop = true;
    ossyncPing.EventSet();
    thread.join();
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

// The floor of an event round trip: two bare futex words, each a one-shot
// flag that the waiter takes back to zero, with no waiter count and no
// descriptor (nothing another thread could poll).
struct CFutexFlag
{
    std::atomic<uint32_t> u32Word{0};

    void Set()
    {
        // The word must be 1 before the wake, or a woken waiter would find 0 and sleep again.
        // Release pairs with the acquire in Wait, so writes made before Set are visible after it.
        // Two Sets before one Wait merge into a single wake.
        u32Word.store(1, std::memory_order_release);
        syscall(SYS_futex, &u32Word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Wait()
    {
        // The exchange tests and clears the flag in one step. If it was already 1, no system call
        // is made.
        while (u32Word.exchange(0, std::memory_order_acquire) == 0)
        {
            // The kernel sleeps only if the word is still 0. A Set that lands between the exchange
            // and this call makes it return at once, so no wake is lost; the loop also absorbs
            // spurious returns.
            syscall(SYS_futex, &u32Word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        }
    }
};

void BM_FutexRoundTrip(benchmark::State& a_state)
{
    CFutexFlag futexPing;
    CFutexFlag futexPong;
    std::atomic<bool> blStop{false};
    std::thread thread([&] {
        for (;;)
        {
            futexPing.Wait();
            if (blStop.load())
            {
                return;
            }
            futexPong.Set();
        }
    });
    for (auto _ : a_state)
    {
        futexPing.Set();
        futexPong.Wait();
    }
    blStop = true;
    futexPing.Set();
    thread.join();
}
BENCHMARK(BM_FutexRoundTrip)->UseRealTime();

void BM_ConditionVariableRoundTrip(benchmark::State& a_state)
{
    std::mutex mutex;
    std::condition_variable cvPing;
    std::condition_variable cvPong;
    bool blPing = false;
    bool blPong = false;
    bool blStop = false;
    std::thread thread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            // The flags carry the state, not the notifications: a ping sent before this thread
            // first waits is still found here. Waiting releases the mutex, which lets the other
            // side run.
            cvPing.wait(lock, [&] { return blPing || blStop; });
            if (blStop)
            {
                return;
            }
            blPing = false;
            blPong = true;
            cvPong.notify_one();
        }
    });
    for (auto _ : a_state)
    {
        std::unique_lock<std::mutex> lock(mutex);
        blPing = true;
        cvPing.notify_one();
        cvPong.wait(lock, [&] { return blPong; });
        blPong = false;
    }
    {
        // Set under the mutex so the change cannot fall between the partner's predicate check and
        // its sleep, where the notification would be missed.
        std::lock_guard<std::mutex> lock(mutex);
        blStop = true;
    }
    cvPing.notify_one();
    thread.join();
}
BENCHMARK(BM_ConditionVariableRoundTrip)->UseRealTime();

// Cross-process round trip over two named events.
void BM_NamedEventProcessRoundTrip(benchmark::State& a_state)
{
    std::string strPing = "tqvbench-ping-" + std::to_string(getpid());
    std::string strPong = "tqvbench-pong-" + std::to_string(getpid());
    COsSync ossyncPing;
    COsSync ossyncPong;
    ossyncPing.EventCreate(strPing.c_str(), nullptr, 0);
    ossyncPong.EventCreate(strPong.c_str(), nullptr, 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        // The child opens both events by name through objects of its own instead of using the ones
        // copied by fork.
        COsSync ossyncChildPing;
        COsSync ossyncChildPong;
        ossyncChildPing.EventOpen(strPing.c_str());
        ossyncChildPong.EventOpen(strPong.c_str());
        ossyncChildPing.EventIncludeProcessId(static_cast<uint64_t>(getppid()), 0);
        while (ossyncChildPing.EventWait(OS_SYNC_INFINITE, nullptr, 0) == OS_STS_SUCCESS)
        {
            ossyncChildPong.EventSet();
        }
        // _exit skips the destructors and exit handlers that the child inherited from the
        // benchmark process.
        _exit(0);
    }
    for (auto _ : a_state)
    {
        ossyncPing.EventSet();
        ossyncPong.EventWait(OS_SYNC_INFINITE, nullptr, 0);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_NamedEventProcessRoundTrip)->UseRealTime();

// The same round trip over two bare eventfds shared by fork.
void BM_EventfdProcessRoundTrip(benchmark::State& a_state)
{
    int iPing = eventfd(0, 0);
    int iPong = eventfd(0, 0);
    pid_t pid = fork();
    uint64_t u64 = 1;
    if (pid == 0)
    {
        while (read(iPing, &u64, 8) == 8)
        {
            // The read has overwritten u64 with the counter it took, so the value to add is set
            // again. In lockstep each side adds 1 and reads 1, and the read puts the counter back
            // to 0.
            u64 = 1;
            if (write(iPong, &u64, 8) != 8)
            {
                break;
            }
        }
        _exit(0);
    }
    for (auto _ : a_state)
    {
        u64 = 1;
        benchmark::DoNotOptimize(write(iPing, &u64, 8));
        benchmark::DoNotOptimize(read(iPong, &u64, 8));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(iPing);
    close(iPong);
}
BENCHMARK(BM_EventfdProcessRoundTrip)->UseRealTime();
} // namespace
