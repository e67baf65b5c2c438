// The periodic timer on its "Timer" thread.
#include "os_costime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{
struct Counter
{
    std::atomic<int> iCalls{0};
    int iEndAt = 0; // the call whose result ends the timer (0: never)
};

int32_t CountCallback(intptr_t a_iUser)
{
    Counter* pcounter = reinterpret_cast<Counter*>(a_iUser);
    int iCall = ++pcounter->iCalls;
    return pcounter->iEndAt && iCall >= pcounter->iEndAt ? 1 : 0;
}

int32_t OtherCallback(intptr_t)
{
    return 0;
}

// Waits up to two seconds for the timer thread to end.
bool WaitEnded(const COsTime& a_ostime)
{
    for (int i = 0; i < 200 && a_ostime.IsAlive() == 2; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return a_ostime.IsAlive() == 1;
}

TEST(Timer, RefusesBadArguments)
{
    COsTime ostime;
    Counter counter;
    EXPECT_EQ(ostime.Start(0, CountCallback, reinterpret_cast<intptr_t>(&counter)), OS_STS_FAILURE);
    EXPECT_EQ(ostime.Start(-5, CountCallback, reinterpret_cast<intptr_t>(&counter)), OS_STS_FAILURE);
    EXPECT_EQ(ostime.Start(10, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(ostime.IsAlive(), 1);
    EXPECT_EQ(ostime.GetCallback(), nullptr);
}

TEST(Timer, CallbackResultEndsItAfterOnePeriod)
{
    COsTime ostime;
    Counter counter;
    counter.iEndAt = 1;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ostime.Start(30, CountCallback, reinterpret_cast<intptr_t>(&counter)), OS_STS_SUCCESS);
    EXPECT_EQ(ostime.IsAlive(), 2);
    ASSERT_TRUE(WaitEnded(ostime));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(counter.iCalls.load(), 1);
    // An ended timer clears what it ran with.
    EXPECT_EQ(ostime.GetCallback(), nullptr);
    EXPECT_EQ(ostime.GetUserData(), 0);
}

TEST(Timer, RunsUntilStoppedAndRestarts)
{
    COsTime ostime;
    Counter counter;
    ASSERT_EQ(ostime.Start(5, CountCallback, reinterpret_cast<intptr_t>(&counter)), OS_STS_SUCCESS);
    for (int i = 0; i < 400 && counter.iCalls.load() < 3; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(counter.iCalls.load(), 3);
    // A second Start while running is refused, and its values apply to the running timer.
    EXPECT_EQ(ostime.Start(7, OtherCallback, 42), OS_STS_FAILURE);
    EXPECT_EQ(ostime.GetCallback(), OtherCallback);
    EXPECT_EQ(ostime.GetUserData(), 42);
    EXPECT_EQ(ostime.Stop(), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitEnded(ostime));
    // A timer that ended can be started again on the same object.
    Counter counterAgain;
    counterAgain.iEndAt = 2;
    ASSERT_EQ(ostime.Start(5, CountCallback, reinterpret_cast<intptr_t>(&counterAgain)), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitEnded(ostime));
    EXPECT_EQ(counterAgain.iCalls.load(), 2);
    ASSERT_EQ(ostime.Start(5, CountCallback, reinterpret_cast<intptr_t>(&counterAgain)), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitEnded(ostime));
    EXPECT_EQ(counterAgain.iCalls.load(), 3);
}

TEST(Timer, DestroyingARunningTimerStopsIt)
{
    Counter counter;
    {
        COsTime ostime;
        ASSERT_EQ(ostime.Start(5, CountCallback, reinterpret_cast<intptr_t>(&counter)), OS_STS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int iCalls = counter.iCalls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counter.iCalls.load(), iCalls); // no call after the object went
}
} // namespace
