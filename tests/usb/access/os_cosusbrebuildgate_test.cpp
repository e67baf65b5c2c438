// The gate between a device object's operations and the rebuild of its
// implementation: operations pass (nested too) until a rebuild begins, a
// rebuild waits for the running ones and gives up after its bound, and the
// shell answers busy while a rebuild runs.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbrebuildgate.h"
#include "tqv_logcapture.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(UsbRebuildGate, ARebuildWaitsForRunningOperationsAndKeepsNewOnesOut)
{
    COsUsbRebuildGate gate;
    ASSERT_TRUE(gate.Enter());
    ASSERT_TRUE(gate.Enter()) << "passes nest";
    gate.Leave();

    // One operation still runs: the rebuild gives up after its bound and
    // the gate is open again.
    auto tp = std::chrono::steady_clock::now();
    EXPECT_FALSE(gate.RebuildBegin(100));
    EXPECT_GE(TqvMsSince(tp), 90);
    EXPECT_FALSE(gate.Rebuilding());
    ASSERT_TRUE(gate.Enter());
    gate.Leave();

    // The operation ends during the wait: the rebuild begins, and nothing
    // passes until it ends.
    std::thread thread(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            gate.Leave();
        });
    tp = std::chrono::steady_clock::now();
    EXPECT_TRUE(gate.RebuildBegin(5000));
    EXPECT_LT(TqvMsSince(tp), 4000);
    thread.join();
    EXPECT_TRUE(gate.Rebuilding());
    EXPECT_FALSE(gate.Enter());
    gate.RebuildEnd();
    EXPECT_TRUE(gate.Enter());
    gate.Leave();
}

// While a rebuild runs, each kind of shell operation answers its busy value
// and leaves the implementation alone.
TEST(UsbRebuildGate, ShellOperationsAnswerBusyWhileARebuildRuns)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(osusb.m_posusbimpl, nullptr);
        ASSERT_TRUE(osusb.m_osusbrebuildgate.RebuildBegin(0));
        TqvLogCapture logcapture;
        OsUsbFind osusbfind{};
        uint32_t u32Returned = 0;
        char ac[8] = "x";
        EXPECT_EQ(osusb.FindFirst(&osusbfind, "models"), OS_STS_BUSY);
        EXPECT_EQ(osusb.Lock(0), OS_STS_BUSY);
        EXPECT_EQ(osusb.IsDeviceLocked(), 0);
        EXPECT_EQ(osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned, 0), OS_STS_BUSY);
        EXPECT_EQ(osusb.SetTimeout(OS_USBPIPE_BULKIN, 5), 0u);
        EXPECT_EQ(osusb.GetDeviceChangeText(), nullptr);
        EXPECT_EQ(osusb.MonitorFilterSet("f", nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_BUSY);
        EXPECT_EQ(osusb.MonitorNicsGet(), nullptr);
        osusb.DiscoverStaticipModel("127.0.0.1", nullptr, nullptr, nullptr, ac, sizeof ac);
        EXPECT_STREQ(ac, "") << "the answer buffer is emptied";
        EXPECT_TRUE(logcapture.Contains("usb>>> the device object is being rebuilt...")) << logcapture.Text();
        osusb.m_osusbrebuildgate.RebuildEnd();
        EXPECT_EQ(osusb.Lock(0), OS_STS_SUCCESS) << "no device chosen: nothing to lock";
    }
    OsServicesStop();
}
