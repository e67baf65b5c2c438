// The device lock's guard: one holder at a time across threads, and a thread
// that comes back while it holds the guard goes on (logged) instead of
// waiting for itself.
#include "os_coscfg.h"
#include "os_cosusbimpllock.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
class LockMutex : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }
};

TEST_F(LockMutex, ASelfReentryGoesOnAndIsLoggedOnlyWhenUnannounced)
{
    TqvLogCapture logcapture;
    COsUsbLockMutex osusblockmutex;
    {
        COsUsbLockHold holdOuter(&osusblockmutex, 0, "Outer");
        EXPECT_TRUE(osusblockmutex.HeldByThisThread());
        {
            COsUsbLockHold holdAnnounced(&osusblockmutex, 1, "Announced");
            COsUsbLockHold holdUnannounced(&osusblockmutex, 0, "Unannounced");
            EXPECT_TRUE(osusblockmutex.HeldByThisThread());
        }
        EXPECT_TRUE(osusblockmutex.HeldByThisThread()) << "an inner hold must not release the outer one";
    }
    EXPECT_FALSE(osusblockmutex.HeldByThisThread());
    EXPECT_EQ(logcapture.Count("device lock re-entered by the thread that holds it"), 1u);
    EXPECT_TRUE(logcapture.Contains("usb>>> Unannounced: device lock re-entered"));
    // Free again: another thread takes it at once.
    std::thread thread([&] { EXPECT_TRUE(osusblockmutex.Enter()); osusblockmutex.Leave(); });
    thread.join();
}

TEST_F(LockMutex, AHoldThatClaimsTheGuardWithoutHavingItStillTakesIt)
{
    COsUsbLockMutex osusblockmutex;
    std::atomic<int> iInside{0};
    std::atomic<int> iOverlaps{0};
    std::vector<std::thread> vthread;
    for (int ii = 0; ii < 4; ++ii)
    {
        // Half of the threads say they hold the guard; none does.
        vthread.emplace_back([&, ii] {
            for (int jj = 0; jj < 2000; ++jj)
            {
                COsUsbLockHold hold(&osusblockmutex, static_cast<uint8_t>(ii & 1), "Claim");
                if (iInside.fetch_add(1) != 0)
                {
                    iOverlaps.fetch_add(1);
                }
                std::this_thread::yield();
                iInside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    EXPECT_EQ(iOverlaps.load(), 0);
    EXPECT_FALSE(osusblockmutex.HeldByThisThread());
}
} // namespace
