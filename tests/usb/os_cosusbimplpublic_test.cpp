// The device object's own public operations: the setters and getters, and
// this process's pnp.list handle through the object.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
class UsbObjectPublic : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                            nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    }
    void TearDown() override
    {
        m_posusb.reset();
        OsServicesStop();
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<COsUsb> m_posusb;
};

TEST_F(UsbObjectPublic, SettersStoreWhatTheDeviceThreadsRead)
{
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    TqvLogCapture logcapture;
    EXPECT_EQ(m_posusb->SetConnection(3), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> unrecognized a_eosusbconnection...3")) << logcapture.Text();
    EXPECT_EQ(r.m_eosusbconnection, 0);
    EXPECT_EQ(m_posusb->SetConnection(2), OS_STS_SUCCESS) << "no open device: nothing to wake";
    EXPECT_EQ(r.m_eosusbconnection, 2);
    EXPECT_EQ(m_posusb->SetConnection(1), OS_STS_SUCCESS);
    EXPECT_EQ(r.m_eosusbconnection, 1);

    EXPECT_EQ(r.m_blDeviceReady, 0);
    EXPECT_EQ(m_posusb->DeviceIsReady(), OS_STS_SUCCESS);
    EXPECT_EQ(r.m_blDeviceReady, 1);
    m_posusb->SetDisconnectWontUnlock(1);
    EXPECT_EQ(r.m_blDisconnectWontUnlock, 1);
    m_posusb->SetDisconnectWontUnlock(0);
    EXPECT_EQ(r.m_blDisconnectWontUnlock, 0);
    m_posusb->SetSessionEnd();
    EXPECT_EQ(r.m_blSessionEnd, 1);
    EXPECT_EQ(m_posusb->GetDeviceChangeText(), nullptr) << "no change callback is running";
}

TEST_F(UsbObjectPublic, ThePnpListHandleIsMadeOnlyByTheQueries)
{
    TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1001);
    device.strDevicefilename = "\\\\.\\Usbscan7";
    device.strSerial = "SER7";
    const std::string strDevice = TqvPnpDevice(device);
    TqvLogCapture logcapture;
    EXPECT_EQ(m_posusb->PnpAdd(strDevice.c_str()), OS_STS_FAILURE);
    m_posusb->Remove();
    EXPECT_TRUE(logcapture.Contains("PnpAdd called at a bad time...")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("Remove called at a bad time...")) << logcapture.Text();
    EXPECT_EQ(m_posusb->m_posusbimpl->m_posusbpnplist, nullptr);

    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_FILENOTFOUND);
    ASSERT_NE(m_posusb->m_posusbimpl->m_posusbpnplist, nullptr) << "made on first use";
    ASSERT_EQ(m_posusb->PnpAdd(strDevice.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_SUCCESS);
    char szSerials[256] = "";
    ASSERT_EQ(m_posusb->PnpListGetSerialNumbers(szSerials, sizeof(szSerials)), OS_STS_SUCCESS);
    EXPECT_STREQ(szSerials, "SER7");
    m_posusb->Remove();
    EXPECT_EQ(m_posusb->IsResourceAvailable("\\\\.\\Usbscan7"), OS_STS_FILENOTFOUND) << "the entry is withdrawn";
}

TEST_F(UsbObjectPublic, WithoutImplementationEachOperationAnswersItsFailure)
{
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    m_posusb->m_posusbimpl = nullptr;
    TqvLogCapture logcapture;
    char szOut[16];
    EXPECT_EQ(m_posusb->IsResourceAvailable("x"), OS_STS_BUSY);
    EXPECT_EQ(m_posusb->PnpListGetSerialNumbers(szOut, sizeof(szOut)), OS_STS_FAILURE);
    EXPECT_EQ(m_posusb->PnpAdd("x"), OS_STS_BUSY);
    m_posusb->Remove();
    EXPECT_EQ(m_posusb->DeviceIsReady(), OS_STS_FAILURE);
    EXPECT_EQ(m_posusb->SetConnection(1), OS_STS_FAILURE);
    m_posusb->SetDisconnectWontUnlock(1);
    m_posusb->SetSessionEnd();
    EXPECT_STREQ(m_posusb->GetDeviceChangeText(), "");
    EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 8u) << logcapture.Text();
    m_posusb->m_posusbimpl = posusbimpl;
}
} // namespace
