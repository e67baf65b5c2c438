// The pnp.list watch of a device object: a found device published in the
// slot file by another process, the object's device lock, and a file watch
// on pnp.list calling the object's watch callback as an open device's watch
// does.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace
{
TqvListDevice UsbDevice(const char* a_szSerial, int a_iFile)
{
    TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1001);
    device.strSerial = a_szSerial;
    device.strDevicefilename = "\\\\.\\Usbscan" + std::to_string(a_iFile);
    return device;
}

// Waits up to 10 s for the condition.
bool WaitFor(const std::function<bool()>& a_fn)
{
    return TqvWaitUntil(a_fn, 10000);
}

class UsbPnpWatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_strCommon.c_str());
        OsUsbScannerServiceModeResetForTest();
        Publish("A", 1);
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                            nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
        ASSERT_EQ(m_posusb->Init(1, TqvDeviceList({UsbDevice("", 0)}).c_str(), nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbFind osusbfind{};
        ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
        ASSERT_STREQ(osusbfind.szSerialNumber, "A");
    }
    void TearDown() override
    {
        m_osfileWatch.MonitorStop();
        if (m_posusb && m_posusb->m_posusbimpl)
        {
            m_posusb->m_posusbimpl->DeviceUnlock(1, 0);
        }
        m_posusb.reset();
        m_posusbpnplistPublisher.reset();
        m_posusbpnplistOther.reset();
        OsUsbScannerServiceModeResetForTest();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Another process publishes the device in pnp.list.
    void Publish(const char* a_szSerial, int a_iFile)
    {
        const std::string strText = TqvPnpDevice(UsbDevice(a_szSerial, a_iFile));
        m_posusbpnplistPublisher.reset(COsUsbPnpList::Create(nullptr, strText.c_str(), nullptr));
        ASSERT_NE(m_posusbpnplistPublisher, nullptr);
    }
    // A change of pnp.list that leaves the watched device where it is.
    void Touch(const char* a_szSerial)
    {
        const std::string strText = TqvPnpDevice(UsbDevice(a_szSerial, 9));
        m_posusbpnplistOther.reset(COsUsbPnpList::Create(nullptr, strText.c_str(), nullptr));
        ASSERT_NE(m_posusbpnplistOther, nullptr);
    }
    EOSSTS Watch()
    {
        const std::string strPath =
            std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED)) + "/pnp.list";
        return m_osfileWatch.MonitorFile("COsUsbImpl::OpenAndDeviceLock(pnp.list)", strPath.c_str(),
                                         COsUsbImpl::OnPnpListChange, m_posusb->m_posusbimpl);
    }
    COsUsbImpl& Impl() { return *m_posusb->m_posusbimpl; }

    TqvScopedEnv m_env{"TQV_FORCEPROBE", "1"}; // the slot-file probe
    TqvTempDir m_tempdir;
    const std::string m_strCommon = m_tempdir.Join("common");
    std::unique_ptr<COsUsbPnpList> m_posusbpnplistPublisher;
    std::unique_ptr<COsUsbPnpList> m_posusbpnplistOther;
    std::unique_ptr<COsUsb> m_posusb;
    COsFile m_osfileWatch;
};

// The watch calls back once while it is being set up; that call must not
// judge the device (here it is gone, so a real call drops the lock).
TEST_F(UsbPnpWatch, TheCallAtSetUpDoesNothing)
{
    ASSERT_EQ(m_posusb->Lock(1000), OS_STS_SUCCESS);
    m_posusbpnplistPublisher.reset();
    ASSERT_EQ(Watch(), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
    EXPECT_EQ(Impl().m_blRelockPending, 0);

    Touch("OTHER");
    EXPECT_TRUE(WaitFor([&] { return m_posusb->IsDeviceLocked() == 0; })) << "a real change sees the device gone";
}

// A watch object that watches nothing answers no user value: nothing runs.
TEST_F(UsbPnpWatch, ACallWithoutWatchDoesNothing)
{
    ASSERT_EQ(m_posusb->Lock(1000), OS_STS_SUCCESS);
    m_posusbpnplistPublisher.reset();
    COsFile osfile;
    EXPECT_EQ(COsUsbImpl::OnPnpListChange(&osfile), 0);
    EXPECT_EQ(COsUsbImpl::OnPnpListChange(nullptr), 0);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
}

// The device goes away while this process holds its lock and an interrupt
// request is being served (the connection change then leaves the lock to
// the watch): the lock is dropped, so that other processes can have the
// device, and asked for again, for 30,000 ms, when the device is back on its
// wire.
TEST_F(UsbPnpWatch, ALockDroppedWhileTheDeviceIsAwayIsTakenAgainWhenItIsBack)
{
    ASSERT_EQ(m_posusb->Lock(1000), OS_STS_SUCCESS);
    Impl().m_blInterruptAccepted = 1;
    ASSERT_EQ(Watch(), OS_STS_SUCCESS);
    TqvLogCapture logcapture(1);
    m_posusbpnplistPublisher.reset();
    ASSERT_TRUE(WaitFor([&] { return Impl().m_blRelockPending.load() == 1; })) << logcapture.Text();
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
    {
        COsUsb osusbOther(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(osusbOther.m_posusbimpl, nullptr);
        osusbOther.m_posusbimpl->m_posusbinfo = Impl().m_posusbinfo;
        EXPECT_EQ(osusbOther.Lock(0), OS_STS_SUCCESS) << "the lock file is free while the device is away";
        osusbOther.m_posusbimpl->DeviceUnlock(1, 0);
        osusbOther.m_posusbimpl->m_posusbinfo = nullptr;
    }

    // Back on its wire: the lock is asked for with 30,000 ms and granted.
    // What the connection change then makes of the device is its own affair.
    // The watch wakes while the publisher still writes the list: its wait
    // for the list's lock must be a real one (the fixture's divisor would
    // shrink it to nothing).
    OsPlatSleepSetDivisorForTest(10);
    Publish("A", 4);
    const std::string strRequest = "tmo=30000 <MonitorPnpList>";
    auto Granted = [&]
    {
        const std::string strText = logcapture.Text();
        const size_t sizet = strText.find(strRequest);
        return sizet != std::string::npos && strText.find("device locked (ref=1)", sizet) != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(Granted)) << logcapture.Text();
    // The watch's thread writes the device record and logs into the capture:
    // it stops before the record is read and before the capture goes.
    m_osfileWatch.MonitorStop();
    EXPECT_STREQ(Impl().m_posusbinfo->osusbfind.szDevicefilename, "\\\\.\\Usbscan4")
        << "the device file the device came back with";
    Impl().m_blInterruptAccepted = 0;
}
} // namespace
