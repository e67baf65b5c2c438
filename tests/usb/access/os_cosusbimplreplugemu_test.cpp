// The device lock across a re-plug, against an emulated scanner
// (tests/support/tqv_usbemu.h), through the real find, open and presence
// thread: the scanner is unplugged while the device is open and plugged in
// again at a new address, by each road the device layer has for it, and
// afterwards the device holds the lock it held before (counted once), its
// I/O works, and another process cannot take the device's lock; once the
// device is closed it can.
//
// The presence thread's fixed waits (the pass, the probe interval and the
// delay after a removal) run through the platform's sleep seam, which these
// tests shorten.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_platclock.h"
#include "os_platfilelock.h"
#include "os_platregistry.h"
#include "os_platusbview.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbconnectionreports.h"
#include "tqv_usbemu.h"
#include "tqv_usbemudevicetest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kSleepDivisor = 10;

// The USB view of the registry without its change watch: the presence
// thread then cannot arm a notification and looks for the device file on
// every pass.
const OsPlatRegViewBackend* ViewWithoutWatch()
{
    static OsPlatRegViewBackend s_backend = [] {
        OsPlatRegViewBackend backend = *OsPlatUsbViewBackend();
        backend.pfnWatchStart = [] { return static_cast<void*>(nullptr); };
        return backend;
    }();
    return &s_backend;
}

// How the scanner goes and comes back.
enum class Road
{
    Unplug,      // unplugged and plugged in again
    AskOffline,  // the image-acquisition host asks for offline, then online, the scanner re-plugged meanwhile
};

struct Case
{
    Road road;
    bool blWia;             // opened as an image-acquisition driver ("usbmonitorwia")
    bool blInterrupt;       // an interrupt request waits while the scanner is away
    bool blNoNotification;  // the registry view has no watch
    int iLocksBefore;       // references the host adds before the removal
    int iUnlocksAway;       // references the host gives back while the scanner is away
    int32_t i32Expected;    // IsDeviceLocked() after the return
    const char* szRemovalLog; // the road's line that took the device offline
};

class UsbEmuDeviceReplug : public TqvUsbEmuDeviceTest
{
protected:
    UsbEmuDeviceReplug() : TqvUsbEmuDeviceTest("RPL1") {}
    // The waiting interrupt request's data area: the request keeps it until
    // the device is closed, which may be after Run has returned (teardown).
    uint8_t m_au8Interrupt[8] = {};
    void SetUp() override
    {
        TqvUsbEmuDeviceTest::SetUp();
        OsPlatSleepSetDivisorForTest(kSleepDivisor);
    }
    void TearDown() override
    {
        TqvUsbEmuDeviceTest::TearDown();
        OsPlatRegistryViewSetForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
    }
    void Open(TqvUsbConnectionReports* a_preports, bool a_blWia)
    {
        OpenFound(a_blWia, [&](COsUsb* a_posusb) {
            ASSERT_EQ(a_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED,
                                                 TqvUsbConnectionReports::OnConnection, a_preports),
                      OS_STS_SUCCESS);
        });
        ASSERT_FALSE(HasFatalFailure());
        m_pimpl = m_posusb->m_posusbimpl;
        ASSERT_NE(m_pimpl->m_posthreadUsbMonitor, nullptr) << "the presence thread runs";
        ASSERT_EQ(m_posusb->IsDeviceLocked(), 1);
    }
    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Returned)
    {
        return m_pimpl->IoctlUsb(a_i32Kind, nullptr, 0, a_pvData, a_u32Size, a_pu32Returned, 0, -1);
    }
    // Bytes written on bulk out come back reversed on bulk in.
    void ExpectIoWorks()
    {
        char ac[16] = "abc";
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, ac, 3, &u32Returned), OS_STS_SUCCESS);
        ASSERT_EQ(u32Returned, 3u);
        char acIn[16] = {};
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, acIn, sizeof acIn, &u32Returned), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(acIn, u32Returned), "cba");
    }
    // What another process gets when it tries the device's lock once:
    // "taken" or "busy".
    std::string OtherProcessTries()
    {
        TqvChild child("UsbEmuDeviceReplugChild.TryTheLockOnce",
                       {"TQV_TEST_REPLUGLOCK=" + std::string(m_pimpl->m_szDeviceLockFile)});
        child.WaitFor("lock ", 30);
        const int iStatus = child.Wait();
        EXPECT_EQ(iStatus, 0) << child.Output();
        for (const char* sz : {"taken", "busy"})
        {
            if (child.Output().find(std::string("lock ") + sz + "\n") != std::string::npos)
            {
                return sz;
            }
        }
        return "no answer: " + child.Output();
    }

    void Run(const Case& c);

    COsUsbImpl* m_pimpl = nullptr;
};
} // namespace

// The second process: one attempt at byte 0 of the device's lock file, as
// another device object takes it, and the answer on its output.
TEST(UsbEmuDeviceReplugChild, TryTheLockOnce)
{
    const char* szPath = std::getenv("TQV_TEST_REPLUGLOCK");
    if (!szPath)
    {
        GTEST_SKIP() << "runs as the second process of UsbEmuDeviceReplug";
    }
    const int iFd = open(szPath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(iFd, 0) << szPath;
    const eosplatlock eosplatlock = OsPlatFileLockRange(iFd, 0, 1, true);
    ASSERT_NE(eosplatlock, OS_PLATLOCK_ERROR);
    std::printf("lock %s\n", eosplatlock == OS_PLATLOCK_TAKEN ? "taken" : "busy");
    std::fflush(stdout);
    close(iFd);
}

// Opens the device, takes the scanner away and back by the case's road,
// and checks the device's lock at each step.
void UsbEmuDeviceReplug::Run(const Case& c)
{
    if (c.blNoNotification)
    {
        OsPlatRegistryViewSetForTest(ViewWithoutWatch());
    }
    TqvUsbConnectionReports reports;
    Open(&reports, c.blWia);
    EXPECT_EQ(std::string(m_pimpl->m_szDeviceLockFile), m_tempdirCommon.Path() + "/usb04a91905RPL1.lock");
    EXPECT_EQ(OtherProcessTries(), "busy") << "right after the open";
    if (c.blInterrupt)
    {
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, m_au8Interrupt, sizeof m_au8Interrupt, &u32Returned),
                  OS_STS_SUCCESS);
    }
    for (int i = 0; i < c.iLocksBefore; ++i)
    {
        ASSERT_EQ(m_posusb->Lock(0), OS_STS_SUCCESS);
    }

    TqvLogCapture logcapture(1);
    if (c.road == Road::AskOffline)
    {
        ASSERT_EQ(m_posusb->SetConnection(2), OS_STS_SUCCESS);
    }
    m_pbench->Unplug(m_pscanner);
    ASSERT_TRUE(reports.Wait(1, 10000)) << "the removal was not seen\n" << logcapture.Text();
    EXPECT_EQ(reports.Get(), std::vector<uint32_t>{2});
    EXPECT_TRUE(logcapture.Contains(c.szRemovalLog)) << logcapture.Text();
    if (!c.blInterrupt)
    {
        // The lock is released while the scanner is away.
        EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
        EXPECT_EQ(OtherProcessTries(), "taken") << "while the scanner is away";
    }
    for (int i = 0; i < c.iUnlocksAway; ++i)
    {
        EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    }

    const uint32_t u32AddressBefore = m_pscanner->Address();
    m_pscanner = m_pbench->Replug(m_pscanner);
    EXPECT_NE(m_pscanner->Address(), u32AddressBefore);
    if (c.road == Road::AskOffline)
    {
        ASSERT_EQ(m_posusb->SetConnection(1), OS_STS_SUCCESS);
    }
    ASSERT_TRUE(reports.Wait(2, 10000)) << "the return was not seen\n" << logcapture.Text();
    EXPECT_EQ(reports.Get(), (std::vector<uint32_t>{2, 1}));
    EXPECT_TRUE(logcapture.Contains("usb>>> Online reports true...")) << logcapture.Text();
    EXPECT_EQ(OsUsbLinkState(m_pimpl->m_posusbinfo), 1);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), c.i32Expected) << logcapture.Text();
    EXPECT_EQ(OtherProcessTries(), "busy") << "after the return";
    ExpectIoWorks();

    // The host gives back what it took; the open's reference stays.
    for (int i = 1; i < c.i32Expected; ++i)
    {
        EXPECT_EQ(m_posusb->Unlock(), OS_STS_SUCCESS);
    }
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(OtherProcessTries(), "busy") << "while the open holds its lock";
    m_posusb->Close(0, __FILE__, __LINE__);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(OtherProcessTries(), "taken") << "after the close";
}

// The registry view's watch sees the change, and the device file is looked
// for and missed.
TEST_F(UsbEmuDeviceReplug, NoRequestRegistryNotification)
{
    Run({Road::Unplug, false, false, false, 0, 0, 1, "usb>>> we've lost our USBSCAN file..."});
}

// No notification: the device file is looked for on every pass.
TEST_F(UsbEmuDeviceReplug, NoRequestDeviceFileCheck)
{
    Run({Road::Unplug, false, false, true, 0, 0, 1, "usb>>> we've lost our USBSCAN file..."});
}

// The waiting interrupt request ends offline and keeps the lock while the
// scanner is away, the host's own reference with it.
TEST_F(UsbEmuDeviceReplug, InterruptRequestWaiting)
{
    Run({Road::Unplug, false, true, false, 0, 0, 1, "!!! Device has been removed..."});
}

TEST_F(UsbEmuDeviceReplug, InterruptRequestWaitingWithHostLock)
{
    Run({Road::Unplug, false, true, false, 1, 0, 2, "!!! Device has been removed..."});
}

// The host's own references come back with the device's; one it gave back
// while the scanner was away stays given back.
TEST_F(UsbEmuDeviceReplug, HostLocksComeBack)
{
    Run({Road::Unplug, false, false, false, 2, 0, 3, "usb>>> we've lost our USBSCAN file..."});
}

TEST_F(UsbEmuDeviceReplug, HostUnlockWhileAway)
{
    Run({Road::Unplug, false, false, true, 1, 1, 1, "usb>>> we've lost our USBSCAN file..."});
}

// The image-acquisition host's presence thread, asked offline and online.
TEST_F(UsbEmuDeviceReplug, ImageAcquisitionHost)
{
    Run({Road::AskOffline, true, false, false, 0, 0, 1, "usb>>> we've been asked to go off-line..."});
}
