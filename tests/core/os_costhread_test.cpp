// Threads: start and stop round trips, wakes, commands, a stop that times
// out, crashes and affinity.
#include "os_costhread.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <stdexcept>
#include <thread>

namespace
{
long ElapsedMs(std::chrono::steady_clock::time_point a_start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - a_start).count());
}

// Waits (bounded) until the condition holds.
template <typename F>
bool Eventually(F a_f)
{
    for (int ii = 0; ii < 2000 && !a_f(); ++ii)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return a_f();
}

// The usual procedure: loop while the command is "run", counting wakes.
int32_t LoopProc(COsThread* a_posthread)
{
    auto* pi32Wakes = static_cast<std::atomic<int32_t>*>(a_posthread->GetArg());
    while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        if (a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE__, __LINE__) == OS_STS_SUCCESS)
        {
            ++*pi32Wakes;
        }
    }
    return 0;
}

TEST(Thread, StartStopRoundTripsAndRestart)
{
    COsThread osthread;
    std::atomic<int32_t> i32Wakes{0};
    for (int iRound = 0; iRound < 3; ++iRound)
    {
        ASSERT_EQ(osthread.Start("worker", LoopProc, &i32Wakes), OS_STS_SUCCESS);
        EXPECT_TRUE(std::regex_match(osthread.GetName(), std::regex(R"(\d\d-\d\d:\d\d:\d\d\.\d\d\d-worker)")))
            << osthread.GetName();
        EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_RUNNING);
        EXPECT_EQ(osthread.IsAlive(), 2);
        uint64_t u64Tid = osthread.GetThreadId();
        EXPECT_TRUE(OsThreadIsAlive(u64Tid));
        EXPECT_EQ(osthread.GetArg(), &i32Wakes);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(osthread.Stop(false, 5000), OS_STS_SUCCESS);
        EXPECT_LT(ElapsedMs(start), 1000);
        EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_STOPPED);
        EXPECT_EQ(osthread.IsAlive(), 1);
        EXPECT_EQ(osthread.GetCommand(), OS_THREADCOMMAND_RUN);
        EXPECT_STREQ(osthread.GetName(), "");
        EXPECT_EQ(osthread.GetArg(), nullptr);
        EXPECT_TRUE(Eventually([&] { return !OsThreadIsAlive(u64Tid); }));
    }
}

// Once Stop or Wait returned, the thread touches nothing of the process any
// more: its share of the thread's state went before, so the owner's object
// frees that state itself and a log freed right after has no late writer.
TEST(Thread, StopAndWaitReturnAfterTheThreadDroppedItsShare)
{
    struct Way
    {
        const char* szName;
        OsThreadProc pfnProc;
        std::function<EOSSTS(COsThread&)> fnEnd;
    };
    const Way away[] = {
        {"stop", LoopProc, [](COsThread& a_osthread) { return a_osthread.Stop(false, 5000); }},
        {"wait", [](COsThread*) -> int32_t { return 0; },
         [](COsThread& a_osthread) { return a_osthread.Wait(5000); }},
    };
    for (const Way& way : away)
    {
        for (int iRound = 0; iRound < 20; ++iRound)
        {
            SCOPED_TRACE(std::string(way.szName) + " round " + std::to_string(iRound));
            TqvLogCapture logcapture(1);
            {
                COsThread osthread;
                std::atomic<int32_t> i32Wakes{0};
                ASSERT_EQ(osthread.Start(way.szName, way.pfnProc, &i32Wakes), OS_STS_SUCCESS);
                ASSERT_EQ(way.fnEnd(osthread), OS_STS_SUCCESS);
            }
            // The state was freed by the owner's object, on this thread.
            EXPECT_TRUE(logcapture.Contains("delete-object"));
        }
    }
}

TEST(Thread, StartRefusals)
{
    TqvLogCapture logcapture;
    COsThread osthread;
    EXPECT_EQ(osthread.Start("x", nullptr, nullptr), OS_STS_BADARGUMENT);
    EXPECT_TRUE(logcapture.Contains("a_osthreadproc is NULL..."));
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start(nullptr, LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_TRUE(std::regex_match(osthread.GetName(), std::regex(R"(\d\d-\d\d:\d\d:\d\d\.\d\d\d-\(noname\))")));
    EXPECT_EQ(osthread.Start("again", LoopProc, &i32Wakes), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("you're already running this thread..."));

    COsThread osthreadNever;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(osthreadNever.Stop(false, 5000), OS_STS_SUCCESS);
    EXPECT_EQ(osthreadNever.Wait(5000), OS_STS_SUCCESS);
    EXPECT_LT(ElapsedMs(start), 100);
}

TEST(Thread, WakesAreConsumedOnce)
{
    struct Result
    {
        std::atomic<int32_t> i32First{-1};
        std::atomic<int32_t> i32Second{-1};
    } result;
    auto pfnProc = [](COsThread* a_posthread) -> int32_t {
        auto* presult = static_cast<Result*>(a_posthread->GetArg());
        a_posthread->SetEvent(1);
        a_posthread->SetEvent(1);
        presult->i32First = a_posthread->WaitEvent(0, __FILE__, __LINE__);
        presult->i32Second = a_posthread->WaitEvent(20, __FILE__, __LINE__);
        return 0;
    };
    COsThread osthread;
    ASSERT_EQ(osthread.Start("wakes", pfnProc, &result), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.Wait(-1), OS_STS_SUCCESS);
    EXPECT_EQ(result.i32First, OS_STS_SUCCESS);
    EXPECT_EQ(result.i32Second, OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.IsAlive(), 1);
    EXPECT_STREQ(osthread.GetName(), ""); // Wait released the object
}

TEST(Thread, SetCommandCannotOverwriteAStop)
{
    COsThread osthread;
    EXPECT_EQ(osthread.SetCommand(OS_THREADCOMMAND_STOP, true), OS_STS_FAILURE); // stopped object
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("cmd", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SetCommand(OS_THREADCOMMAND_STOP, true), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SetCommand(OS_THREADCOMMAND_STOP, true), OS_STS_BUSY);
    EXPECT_EQ(osthread.SetCommand(OS_THREADCOMMAND_RUN, true), OS_STS_BUSY);
    EXPECT_EQ(osthread.Wait(5000), OS_STS_SUCCESS); // the procedure saw the stop and returned
    EXPECT_EQ(osthread.IsAlive(), 1);
}

TEST(Thread, WaitTimesOutOnARunningThread)
{
    COsThread osthread;
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("wait", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.Wait(20), OS_STS_TIMEOUT);
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_RUNNING);
    EXPECT_EQ(osthread.SetEvent(1), 1);
    EXPECT_TRUE(Eventually([&] { return i32Wakes.load() == 1; }));
}

TEST(Thread, StopFromInsideTheThread)
{
    TqvLogCapture logcapture;
    struct Shared
    {
        std::atomic<int32_t> i32CommandAfterIgnored{0};
        std::atomic<int32_t> i32CommandAfterStop{0};
        std::atomic<bool> blReturned{false};
    } shared;
    auto pfnProc = [](COsThread* a_posthread) -> int32_t {
        auto* pshared = static_cast<Shared*>(a_posthread->GetArg());
        a_posthread->Stop(true, 1000); // ignored
        pshared->i32CommandAfterIgnored = a_posthread->GetCommand();
        a_posthread->Stop(false, 1000); // releases without waiting for itself
        pshared->i32CommandAfterStop = a_posthread->GetCommand();
        pshared->blReturned = true;
        return 0;
    };
    COsThread osthread;
    ASSERT_EQ(osthread.Start("self", pfnProc, &shared), OS_STS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return shared.blReturned.load(); }));
    EXPECT_EQ(shared.i32CommandAfterIgnored, OS_THREADCOMMAND_RUN);
    EXPECT_EQ(shared.i32CommandAfterStop, OS_THREADCOMMAND_STOP);
    EXPECT_TRUE(logcapture.Contains("stop called from thread it's stopping (bad programmer)..."));
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_STOPPED);
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    std::atomic<int32_t> i32Wakes{0};
    EXPECT_EQ(osthread.Start("again", LoopProc, &i32Wakes), OS_STS_SUCCESS);
}

TEST(Thread, IgnoredSelfStopDuringTheOwnersStopDoesNotStallIt)
{
    auto pfnProc = [](COsThread* a_posthread) -> int32_t {
        while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
        {
            a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE__, __LINE__);
        }
        a_posthread->Stop(true, 70000); // the owner is stopping us meanwhile
        return 0;
    };
    COsThread osthread;
    ASSERT_EQ(osthread.Start("selfstop", pfnProc, nullptr), OS_STS_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(osthread.Stop(false, 3000), OS_STS_SUCCESS);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(osthread.IsAlive(), 1);
}

// A procedure that ignores the stop until the test lets it go, then reads its
// object once more: that object must still be alive.
struct Stubborn
{
    std::atomic<bool> blGo{false};
    std::atomic<int32_t> i32CommandSeen{0};
    std::atomic<bool> blDone{false};
};

int32_t StubbornProc(COsThread* a_posthread)
{
    auto* pstubborn = static_cast<Stubborn*>(a_posthread->GetArg());
    while (!pstubborn->blGo)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pstubborn->i32CommandSeen = a_posthread->GetCommand();
    a_posthread->WaitEvent(0, __FILE__, __LINE__);
    pstubborn->blDone = true;
    return 0;
}

TEST(Thread, StopThatTimesOutLogsAndDetaches)
{
    TqvLogCapture logcapture;
    Stubborn stubborn;
    uint64_t u64Tid = 0;
    {
        COsThread osthread;
        ASSERT_EQ(osthread.Start("stubborn", StubbornProc, &stubborn), OS_STS_SUCCESS);
        u64Tid = osthread.GetThreadId();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(osthread.Stop(false, 100), OS_STS_SUCCESS);
        long lElapsed = ElapsedMs(start);
        EXPECT_GE(lElapsed, 95);
        EXPECT_LT(lElapsed, 1000);
        EXPECT_TRUE(logcapture.Contains(
            "something is wrong, a thread we asked to stop isn't terminating, so we're terminating it..."));
        EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_STOPPED);
        EXPECT_TRUE(OsThreadIsAlive(u64Tid)); // never killed
    } // the owner's object goes while the thread still runs
    stubborn.blGo = true;
    ASSERT_TRUE(Eventually([&] { return stubborn.blDone.load(); }));
    EXPECT_EQ(stubborn.i32CommandSeen, OS_THREADCOMMAND_STOP);
    EXPECT_TRUE(Eventually([&] { return !OsThreadIsAlive(u64Tid); }));
}

TEST(Thread, CrashesAndExitAreContained)
{
    TqvLogCapture logcapture;
    COsThread osthread;
    auto pfnThrow = [](COsThread*) -> int32_t { throw std::runtime_error("boom"); };
    ASSERT_EQ(osthread.Start("thrower", pfnThrow, nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(Eventually([&] { return osthread.IsAlive() == 1; }));
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_STOPPED);
    EXPECT_TRUE(logcapture.Contains("thread crash detected..."));
    EXPECT_EQ(osthread.Wait(1000), OS_STS_SUCCESS);

    static std::atomic<bool> s_blAfterExit{false};
    auto pfnExit = [](COsThread* a_posthread) -> int32_t {
        a_posthread->Exit();
        s_blAfterExit = true;
        return 0;
    };
    ASSERT_EQ(osthread.Start("exiter", pfnExit, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.Wait(5000), OS_STS_SUCCESS);
    EXPECT_FALSE(s_blAfterExit);
    // Exit is no crash: the only crash line is the thrower's.
    std::string strLog = logcapture.Text();
    EXPECT_EQ(strLog.find("thread crash detected..."), strLog.rfind("thread crash detected..."));

    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("other", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    osthread.Exit(); // not its thread
    EXPECT_TRUE(logcapture.Contains("bad exit attempt..."));
    EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_RUNNING);
}

// Exit ends the thread wherever the procedure calls it from: a catch-all
// around the call, or the handler it runs in, never sees it and nothing after
// the call runs.
std::atomic<int32_t> s_i32AfterExit{0};

// An exception that counts its live objects: one handled when Exit is called
// from its handler must still be freed.
struct CountedError
{
    static inline std::atomic<int32_t> s_i32Live{0};
    CountedError() { ++s_i32Live; }
    CountedError(const CountedError&) { ++s_i32Live; }
    ~CountedError() { --s_i32Live; }
};

void ExitDeeper(COsThread* a_posthread)
{
    try
    {
        a_posthread->Exit();
    }
    catch (const std::exception&)
    {
        ++s_i32AfterExit;
    }
    ++s_i32AfterExit;
}

TEST(Thread, ExitIsNotCaughtByTheProcedure)
{
    const OsThreadProc apfnProc[] = {
        [](COsThread* a_posthread) -> int32_t {
            try
            {
                a_posthread->Exit();
            }
            catch (...)
            {
                ++s_i32AfterExit;
            }
            ++s_i32AfterExit;
            return 0;
        },
        [](COsThread* a_posthread) -> int32_t {
            for (int ii = 0; ii < 3; ++ii)
            {
                try
                {
                    ExitDeeper(a_posthread);
                }
                catch (...)
                {
                    ++s_i32AfterExit;
                }
            }
            ++s_i32AfterExit;
            return 0;
        },
        [](COsThread* a_posthread) -> int32_t {
            try
            {
                throw CountedError();
            }
            catch (...)
            {
                try
                {
                    a_posthread->Exit();
                }
                catch (...)
                {
                    ++s_i32AfterExit;
                }
                ++s_i32AfterExit;
            }
            ++s_i32AfterExit;
            return 0;
        },
    };
    TqvLogCapture logcapture;
    COsThread osthread;
    for (OsThreadProc pfnProc : apfnProc)
    {
        ASSERT_EQ(osthread.Start("exiter", pfnProc, nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(osthread.Wait(5000), OS_STS_SUCCESS);
        EXPECT_EQ(osthread.IsAlive(), 1);
        EXPECT_EQ(osthread.GetState(), OS_THREADSTATE_STOPPED);
        EXPECT_EQ(s_i32AfterExit, 0);
    }
    EXPECT_FALSE(logcapture.Contains("thread crash detected..."));
    EXPECT_EQ(CountedError::s_i32Live, 0);
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("after", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_EQ(osthread.SetEvent(1), 1);
    EXPECT_TRUE(Eventually([&] { return i32Wakes.load() == 1; }));
}

uint64_t AffinityOf(pid_t a_tid)
{
    cpu_set_t cpuset;
    CPU_ZERO(&cpuset);
    EXPECT_EQ(sched_getaffinity(a_tid, sizeof(cpuset), &cpuset), 0);
    uint64_t u64Mask = 0;
    for (int ii = 0; ii < 64; ++ii)
    {
        if (CPU_ISSET(ii, &cpuset))
        {
            u64Mask |= uint64_t(1) << ii;
        }
    }
    return u64Mask;
}

// The two lowest processors this process may use.
uint64_t TwoProcessors()
{
    uint64_t u64Process = AffinityOf(0);
    uint64_t u64First = u64Process & (~u64Process + 1);
    uint64_t u64Rest = u64Process & ~u64First;
    return u64Rest ? (u64First | (u64Rest & (~u64Rest + 1))) : 0;
}

TEST(Thread, AffinityOnTwoProcessors)
{
    uint64_t u64Two = TwoProcessors();
    if (!u64Two)
    {
        GTEST_SKIP() << "needs two processors";
    }
    uint64_t u64High = u64Two & (u64Two - 1); // the higher of the two
    // The calling thread, on a helper so that the test's own thread keeps its mask.
    std::thread([&] {
        EXPECT_EQ(OsThreadSetAffinity(u64High), OS_STS_SUCCESS);
        EXPECT_EQ(AffinityOf(0), u64High);
        EXPECT_EQ(OsThreadGetIdealProcessor(), std::countr_zero(u64High)); // lowest set bit, not mask - 1
    }).join();
    OsThreadSetDefaultAffinity(0);

    COsThread osthread;
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("affine", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    pid_t tid = static_cast<pid_t>(osthread.GetThreadId());
    EXPECT_EQ(osthread.GetAffinity(), AffinityOf(0));
    EXPECT_EQ(osthread.SetAffinity(u64High), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(tid), u64High);
    EXPECT_EQ(osthread.GetAffinity(), u64High);
    osthread.Stop(false, 5000);

    // The default mask is applied by every new thread to itself.
    OsThreadSetDefaultAffinity(u64Two);
    COsThread osthreadDefault;
    ASSERT_EQ(osthreadDefault.Start("default", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(static_cast<pid_t>(osthreadDefault.GetThreadId())), u64Two);
    OsThreadSetDefaultAffinity(0);
}
// What ForceThreadAffinity does at start: the main thread is narrowed to one
// processor. The process mask stays the one the process started with.
TEST(Thread, AffinityAfterTheMainThreadWasNarrowed)
{
    uint64_t u64Two = TwoProcessors();
    if (!u64Two)
    {
        GTEST_SKIP() << "needs two processors";
    }
    ASSERT_EQ(static_cast<pid_t>(OsGetCurrentThreadId()), getpid()) << "the test must run on the main thread";
    const uint64_t u64Process = AffinityOf(0);
    const uint64_t u64Low = u64Two & (~u64Two + 1);
    ASSERT_EQ(OsThreadSetAffinity(u64Low), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(0), u64Low);
    EXPECT_EQ(OsThreadProcessorCount(), static_cast<uint32_t>(std::popcount(u64Process)));

    // A new thread runs on the process's processors narrowed by the default
    // mask, and each change of its mask is real and reported.
    COsThread osthread;
    std::atomic<int32_t> i32Wakes{0};
    ASSERT_EQ(osthread.Start("narrowed", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    pid_t tid = static_cast<pid_t>(osthread.GetThreadId());
    EXPECT_EQ(AffinityOf(tid), u64Low);
    EXPECT_EQ(osthread.GetAffinity(), u64Low);
    EXPECT_EQ(osthread.SetAffinity(u64Two), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(tid), u64Two);
    EXPECT_EQ(osthread.GetAffinity(), u64Two);
    EXPECT_EQ(osthread.SetAffinity(0), OS_STS_SUCCESS); // the process mask
    EXPECT_EQ(AffinityOf(tid), u64Process);
    EXPECT_EQ(osthread.GetAffinity(), u64Process);
    osthread.Stop(false, 5000);

    // Without a default mask a new thread still gets the process mask, not
    // the narrowed mask of the thread that started it.
    OsThreadSetDefaultAffinity(0);
    ASSERT_EQ(osthread.Start("undefaulted", LoopProc, &i32Wakes), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(static_cast<pid_t>(osthread.GetThreadId())), u64Process);
    EXPECT_EQ(osthread.GetAffinity(), u64Process);
    osthread.Stop(false, 5000);

    // A zero mask puts the main thread back on every processor of the process.
    EXPECT_EQ(OsThreadSetAffinity(0), OS_STS_SUCCESS);
    EXPECT_EQ(AffinityOf(0), u64Process);
    OsThreadSetDefaultAffinity(0);
}
} // namespace
