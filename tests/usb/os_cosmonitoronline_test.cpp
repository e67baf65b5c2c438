// The online marker between two processes: a child holding it makes a client
// answer online, a killed child (its stale file left behind) offline.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmonitoronline.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Each test gets its own start and stop of the services, and m_szMarker lets it check the marker
// file directly, apart from what COsMonitorOnline answers.
class MonitorOnline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000); // the one-second retries take a millisecond
        OsUsbListsFile(m_szMarker, sizeof(m_szMarker), "online", true, true);
        // An empty path would make the later file checks meaningless, so the test ends here
        // instead.
        ASSERT_NE(m_szMarker[0], 0);
    }
    void TearDown() override
    {
        // The divisor holds for the whole process, so it goes back to 1 before other tests sleep.
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    char m_szMarker[512] = "";
};

// Runs in the second process: the service side holds the marker until killed.
TEST(MonitorOnlineChild, HoldTheMarker)
{
    // The loop below never ends, so an ordinary run of the whole suite has to skip this test or it
    // would hang.
    if (!std::getenv("TQV_TEST_HOLDMARKER"))
    {
        GTEST_SKIP() << "runs only as the marker-holding child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_SERVICE);
    ASSERT_EQ(osmonitoronline.SetOnline(), OS_STS_SUCCESS);
    EXPECT_TRUE(osmonitoronline.IsOnline());
    std::printf("marker held\n");
    // Output to a pipe is buffered and this process never exits normally, so without the flush the
    // parent would wait in vain. The line comes after SetOnline, so whoever reads it knows the
    // marker is held.
    std::fflush(stdout);
    // Leaving the loop would destroy the object and remove the marker. pause() returns after a
    // handled signal, hence the loop.
    for (;;)
    {
        pause();
    }
}

TEST_F(MonitorOnline, ChildHoldingTheMarkerIsOnlineAndKilledIsNot)
{
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENT);
    EXPECT_FALSE(osmonitoronline.IsOnline()) << "no marker yet";

    TqvChild child("MonitorOnlineChild.HoldTheMarker", {"TQV_TEST_HOLDMARKER=1"});
    ASSERT_TRUE(child.WaitFor("marker held", 30)) << child.Output();
    EXPECT_TRUE(osmonitoronline.IsOnline());
    EXPECT_TRUE(osmonitoronline.IsOnline()) << "a client's test never keeps the lock";

    // SIGKILL can't be caught, so no destructor runs in the child and the file stays. The offline
    // answer below therefore shows that the file's presence alone doesn't count.
    child.Kill(SIGKILL);
    ASSERT_TRUE(OsFileExists(m_szMarker)) << "a crash leaves the file behind";
    // Created after the kill, so the messages found belong to the last IsOnline call, which goes
    // through all five tries before it gives up.
    TqvLogCapture capture;
    EXPECT_FALSE(osmonitoronline.IsOnline());
    EXPECT_TRUE(capture.Contains("vqscannerservice maybe be offline, retrying...5 of 5"));
    EXPECT_TRUE(capture.Contains("vqscannerservice is offline..."));
}

TEST_F(MonitorOnline, ServiceSetsAndClearsTheMarker)
{
    {
        COsMonitorOnline osmonitoronline(OS_MONITORMODE_SERVICE);
        EXPECT_FALSE(osmonitoronline.IsOnline());
        ASSERT_EQ(osmonitoronline.SetOnline(), OS_STS_SUCCESS);
        EXPECT_TRUE(OsFileExists(m_szMarker));
        {
            TqvLogCapture capture;
            EXPECT_EQ(osmonitoronline.SetOnline(), OS_STS_FAILURE);
            EXPECT_TRUE(capture.Contains("We're already online..."));
        }
        COsMonitorOnline osmonitoronlineClient(OS_MONITORMODE_CLIENTFILTER);
        EXPECT_TRUE(osmonitoronlineClient.IsOnline()) << "the first lock is kept; another object sees it busy";
        // Going offline removes the file but leaves the object usable: the same object must be
        // able to go online again.
        osmonitoronline.SetOffline();
        EXPECT_FALSE(OsFileExists(m_szMarker));
        ASSERT_EQ(osmonitoronline.SetOnline(), OS_STS_SUCCESS);
    }
    EXPECT_FALSE(OsFileExists(m_szMarker)) << "the service's object goes offline when destroyed";

    COsMonitorOnline osmonitoronlineClient(OS_MONITORMODE_CLIENT);
    TqvLogCapture capture;
    EXPECT_EQ(osmonitoronlineClient.SetOnline(), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Mode should be monitor...4"));
}

TEST_F(MonitorOnline, UnknownModesAreOfflineAndTheServiceProcessAsksItself)
{
    // The marker is held here so that the offline answer below can't be put down to a missing
    // marker.
    COsMonitorOnline osmonitoronlineService(OS_MONITORMODE_SERVICE);
    ASSERT_EQ(osmonitoronlineService.SetOnline(), OS_STS_SUCCESS);
    {
        TqvLogCapture capture;
        COsMonitorOnline osmonitoronline(7);
        EXPECT_TRUE(capture.Contains("Unrecognized monitor mode...7"));
        EXPECT_EQ(osmonitoronline.m_eosmonitormode, OS_MONITORMODE_CLIENTCALLBACK);
        EXPECT_FALSE(osmonitoronline.IsOnline()) << "even with the marker held";
    }
    static const char s_szApplication[] = "/opt/tqv/VQScannerService";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, s_szApplication);
    // With the marker given up first, the online answer below can only come from the application's
    // name set above.
    osmonitoronlineService.SetOffline();
    COsMonitorOnline osmonitoronline(OS_MONITORMODE_CLIENTCALLBACK);
    EXPECT_TRUE(osmonitoronline.IsOnline()) << "the service process answers without the file";
}
} // namespace
