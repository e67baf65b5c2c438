// A network scanner (the fake network scanner) opened through a client
// device object that watches pnp.list, which then shows up on USB as well
// (an emulated scanner with the same serial number): the watch rebuilds the
// object as a plain device object open on USB, and the host hears a removal
// and then an arrival.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_cosusbimplnetconn.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_fakenetscanner.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"
#include "tqv_usbconnectionreports.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr char g_szSerial[] = "RB1";
constexpr uint32_t g_u32Pid = 0x1905;
constexpr uint32_t kKeyForceOnlineIgnoreWire = 138;

// The connection reports the host's callback received, in order.
using Reports = TqvUsbConnectionReports;
constexpr auto OnConnection = &TqvUsbConnectionReports::OnConnection;

// The same, and a host that locks the device as soon as it hears of its
// arrival.
EOSSTS OnConnectionLock(OsUsbCallback* a_posusbcallback)
{
    OnConnection(a_posusbcallback);
    if (a_posusbcallback->eosusbconnection == 1)
    {
        EXPECT_EQ(a_posusbcallback->posusb->Lock(5000), OS_STS_SUCCESS);
    }
    return OS_STS_SUCCESS;
}

// Waits up to 20 s for the condition.
bool WaitFor(const std::function<bool()>& a_fn)
{
    return TqvWaitUntil(a_fn, 20000);
}

std::string OpenText()
{
    std::string str = "<osusbopen>";
    for (const char* szPipe : {"<eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe><endpoint>4</endpoint>",
                               "<eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe><endpoint>132</endpoint>",
                               "<eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>129</endpoint>",
                               "<eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>2</endpoint>"})
    {
        str += std::string("<pipe>") + szPipe + "</pipe>";
    }
    return str + "</osusbopen>";
}

class UsbEmuRebuild : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        TqvUsbEmuSpec spec = TqvUsbEmuStillImage(g_szSerial, g_u32Pid);
        spec.blLockPipes = true;
        m_pscanner = m_pbench->Plug(spec);
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(100);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_strCommon.c_str());
        // The open device follows its scanner from one connection to another.
        g_poscfg->Set(OS_CFGSECTION_MAIN, kKeyForceOnlineIgnoreWire, "1");
        OsUsbScannerServiceModeResetForTest();
        OsUsbNetConnEchoResetForTest();
        ASSERT_TRUE(m_netscanner.Start({"--pipes", "bulkin,bulkout"}));

        const TqvListDevice deviceNet = m_netscanner.ListDevice("S100", 0x4a9, g_u32Pid, g_szSerial);
        m_posusbpnplistNet.reset(COsUsbPnpList::Create(nullptr, TqvPnpDevice(deviceNet).c_str(), nullptr));
        ASSERT_NE(m_posusbpnplistNet, nullptr);

        // A client with a monitor: the kind of object that watches pnp.list
        // for its open device.
        const std::string strModels = TqvDeviceList({TqvListDevice("usb", "models", "S100", 0x4a9, g_u32Pid),
                                                     TqvListDevice("ether", "models", "S100", 0x4a9, g_u32Pid)});
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 4, strModels.c_str(), "rebuild",
                                            nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
        ASSERT_NE(m_posusb->m_posusbimpl->m_posmonitor, nullptr);
        ASSERT_EQ(m_posusb->Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, strModels.c_str(), nullptr, nullptr),
                  OS_STS_SUCCESS);
        OsUsbFind osusbfind{};
        ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
        ASSERT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER);
        OsUsbOpen osusbopen{};
        ASSERT_EQ(m_posusb->LoadOsUsbOpen(OpenText().c_str(), &osusbopen), OS_STS_SUCCESS);
        osusbopen.pvHandle = osusbfind.posusbinfo;
        osusbopen.ulLockTimeout = 5000;
        ASSERT_EQ(m_posusb->RegisterCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED,
                                             OnConnection, &m_reports),
                  OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->Open(&osusbopen, 1), OS_STS_SUCCESS);
        ASSERT_EQ(m_posusb->m_posusbimpl->m_blPnpListWatch, 1) << "the network open watches pnp.list";
    }
    void TearDown() override
    {
        m_posusb.reset();
        m_posusbpnplistUsb.reset();
        m_posusbpnplistNet.reset();
        OsUsbScannerServiceModeResetForTest();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
        m_pbench.reset();
    }
    // The same scanner is published on USB as well.
    void PublishUsb()
    {
        TqvListDevice deviceUsb("usb", "models", "S100", 0x4a9, g_u32Pid);
        deviceUsb.strSerial = g_szSerial;
        deviceUsb.strDevicefilename = m_pscanner->FileName();
        m_posusbpnplistUsb.reset(COsUsbPnpList::Create(nullptr, TqvPnpDevice(deviceUsb).c_str(), nullptr));
        ASSERT_NE(m_posusbpnplistUsb, nullptr);
    }
    COsUsbImpl& Impl() { return *m_posusb->m_posusbimpl; }

    TqvScopedEnv m_env{"TQV_FORCEPROBE", "1"}; // the slot-file probe
    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    TqvTempDir m_tempdir;
    const std::string m_strCommon = m_tempdir.Join("common");
    TqvFakeNetScanner m_netscanner;
    std::unique_ptr<COsUsbPnpList> m_posusbpnplistNet;
    std::unique_ptr<COsUsbPnpList> m_posusbpnplistUsb;
    Reports m_reports;
    std::unique_ptr<COsUsb> m_posusb;
};
} // namespace

TEST_F(UsbEmuRebuild, ANetworkDeviceThatShowsUpOnUsbIsOpenedThereAfterARemovalReport)
{
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    COsFile* posfileWatch = posusbimpl->m_posfilePnpListWatch;
    // USB ranks above the network: the device moves there.
    PublishUsb();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Get().size() >= 2; })) << "reports: " << m_reports.Get().size();
    EXPECT_EQ(m_reports.Get(), (std::vector<uint32_t>{2, 1})) << "removal, then arrival";
    EXPECT_EQ(m_posusb->m_posusbimpl, posusbimpl) << "rebuilt in place";
    EXPECT_EQ(Impl().m_posmonitor, nullptr) << "a plain device object now";
    EXPECT_EQ(Impl().m_posfilePnpListWatch, posfileWatch) << "the watch is handed over";
    EXPECT_EQ(Impl().m_blPnpListWatch, 1);
    ASSERT_NE(Impl().m_posusbinfo, nullptr);
    EXPECT_EQ(Impl().m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(Impl().m_lIsOpen, 1);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0) << "the open's own lock is released";
    EXPECT_TRUE(m_netscanner.Ok("waitconns lockout 0 10")) << "the network connections are closed";

    // The host's requests now go to the USB scanner: bytes written come back
    // reversed on bulk in.
    char ac[16] = "abc";
    uint32_t u32Returned = 0;
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, ac, 3, &u32Returned, 0), OS_STS_SUCCESS);
    ASSERT_EQ(m_posusb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned, 0), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(ac, u32Returned), "cba");
}

// The device goes away from the network while this process holds its lock
// (an interrupt request being served keeps it through the connection
// change), so the watch drops the lock and marks it for retaking; then it
// comes back on USB. The rebuild does not carry the mark: the host heard of
// an arrival and locks again itself, and a later change of the lists takes
// no lock behind its back.
TEST_F(UsbEmuRebuild, ALockDroppedOnTheOldWireIsNotTakenBackAfterTheRebuild)
{
    ASSERT_GE(m_posusb->IsDeviceLocked(), 1);
    Impl().m_blInterruptAccepted = 1;
    m_posusbpnplistNet.reset();
    ASSERT_TRUE(WaitFor([&] { return Impl().m_blRelockPending.load() == 1; }));
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    EXPECT_EQ(m_reports.Get(), (std::vector<uint32_t>{2})) << "the connection change reported the removal";
    Impl().m_blInterruptAccepted = 0;

    TqvLogCapture logcapture(1);
    PublishUsb();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Get().size() >= 2; }));
    EXPECT_EQ(m_reports.Get(), (std::vector<uint32_t>{2, 1})) << "no second removal: the device was offline";
    EXPECT_EQ(Impl().m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(Impl().m_blRelockPending, 0);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);

    // Another change of the lists with the device still on USB.
    TqvListDevice deviceOther("usb", "models", "S100", 0x4a9, g_u32Pid);
    deviceOther.strSerial = "OTHER";
    deviceOther.strDevicefilename = "\\\\.\\Usbscan77";
    std::unique_ptr<COsUsbPnpList> posusbpnplistOther(
        COsUsbPnpList::Create(nullptr, TqvPnpDevice(deviceOther).c_str(), nullptr));
    ASSERT_NE(posusbpnplistOther, nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_reports.Get().size() >= 3; })) << "the watch saw the change";
    EXPECT_EQ(m_reports.Get().back(), 3u) << "still there";
    EXPECT_FALSE(logcapture.Contains("<MonitorPnpList>")) << logcapture.Text();
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
}

// A host operation that runs on (here: a pass held on the gate) puts the
// rebuild off: the device is only set removed from its old connection, and
// the host's object stays as it was.
TEST_F(UsbEmuRebuild, ARebuildIsPutOffWhileAHostOperationRuns)
{
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    ASSERT_TRUE(m_posusb->m_osusbrebuildgate.Enter());
    TqvLogCapture logcapture(1);
    PublishUsb();
    ASSERT_TRUE(WaitFor([&] { return logcapture.Contains("usb>>> rebuild put off, the device object is in use..."); }))
        << logcapture.Text();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Get().size() >= 1; }));
    EXPECT_EQ(m_reports.Get(), (std::vector<uint32_t>{2})) << "removed from its old connection only";
    m_posusb->m_osusbrebuildgate.Leave();
    EXPECT_EQ(m_posusb->m_posusbimpl, posusbimpl);
    EXPECT_NE(Impl().m_posmonitor, nullptr) << "not rebuilt";
    EXPECT_EQ(Impl().m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_EQ(OsUsbLinkState(Impl().m_posusbinfo), 2);
}

// The rebuild releases the lock its own open took before it reports the
// arrival: a lock the host takes on hearing of the arrival stays the host's.
TEST_F(UsbEmuRebuild, ALockTheHostTakesOnTheArrivalIsKept)
{
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED, OnConnectionLock,
                                         &m_reports),
              OS_STS_SUCCESS);
    PublishUsb();
    ASSERT_TRUE(WaitFor([&] { return m_reports.Get().size() >= 2; })) << "reports: " << m_reports.Get().size();
    EXPECT_EQ(m_reports.Get(), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(Impl().m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
}
