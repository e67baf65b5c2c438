// The device object: what each monitor mode builds, the fixed checks of
// Init, destruction releasing what Init allocated, and an object without
// probe answering every walk with a failure.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{
OsUsbHostKind HostNone()
{
    return OsUsbHostKind{0, 0};
}

OsUsbHostKind HostWiaService()
{
    return OsUsbHostKind{1, 1};
}

class UsbObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, m_tempdir.Path().c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, m_tempdir.Path().c_str());
        OsUsbHostKindSetForTest(HostNone);
    }
    void TearDown() override
    {
        OsUsbHostKindSetForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    static std::unique_ptr<COsUsb> Make(int32_t a_i32Mode, const char* a_szDeviceList = nullptr,
                                        uint8_t a_blSkipClose = 0)
    {
        return std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, a_blSkipClose, a_i32Mode,
                                        a_szDeviceList, "unique", nullptr, nullptr, 0, nullptr, 0);
    }

    TqvTempDir m_tempdir;
};

struct RoleCase
{
    int32_t i32Mode;
    bool blProbe;
    bool blLockFile;
    bool blPingLock;
    bool blWatch;
};

TEST_F(UsbObject, EachMonitorModeBuildsItsRole)
{
    const RoleCase acase[] = {
        {0, true, true, true, false},   // plain device object
        {1, false, false, false, true}, // client with a fixed filter: monitor only
        {2, false, false, false, true}, // the scanner service: monitor only
        {3, false, false, false, true}, // client with an event callback: monitor only
        {4, true, true, false, true},   // client monitor plus what finds and opens devices
    };
    for (const RoleCase& c : acase)
    {
        auto posusb = Make(c.i32Mode);
        ASSERT_NE(posusb->m_posusbimpl, nullptr) << "mode " << c.i32Mode;
        const COsUsbImpl& r = *posusb->m_posusbimpl;
        EXPECT_EQ(r.m_posusb, posusb.get()) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posusbprobe != nullptr, c.blProbe) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfileDeviceLock != nullptr, c.blLockFile) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfilePingLock != nullptr, c.blPingLock) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfilePnpListWatch != nullptr, c.blWatch) << "mode " << c.i32Mode;
        EXPECT_NE(r.m_posxmltaskLockInquiry, nullptr) << "mode " << c.i32Mode;
        EXPECT_NE(r.m_posxmltaskLock, nullptr) << "mode " << c.i32Mode;
        EXPECT_NE(r.m_posxmltaskUnlock, nullptr) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_usSocketVersion, 1) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_lDeviceLockInterval, 250) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posusbpnplist, nullptr) << "mode " << c.i32Mode;
    }
}

TEST_F(UsbObject, TheHostKindAndTheNewPnpListFlagAreRecorded)
{
    OsUsbHostKindSetForTest(HostWiaService);
    auto posusbNew = Make(0, "<devicelist><usenewpnplist>true</usenewpnplist></devicelist>");
    ASSERT_NE(posusbNew->m_posusbimpl, nullptr);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blUseNewPnpList, 1);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blWiaHost, 1);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blServiceHost, 1);

    OsUsbHostKindSetForTest(HostNone);
    for (const char* szList : {static_cast<const char*>(nullptr), "<devicelist></devicelist>",
                               "<usenewpnplist>false</usenewpnplist>"})
    {
        auto posusb = Make(0, szList);
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        EXPECT_EQ(posusb->m_posusbimpl->m_blUseNewPnpList, 0) << (szList ? szList : "(null)");
        EXPECT_EQ(posusb->m_posusbimpl->m_blWiaHost, 0);
        EXPECT_EQ(posusb->m_posusbimpl->m_blServiceHost, 0);
    }
}

TEST_F(UsbObject, DebugUsbAndSkipCloseAreTakenInModesZeroAndFour)
{
    struct Case
    {
        const char* szDebug;
        int32_t i32Mode;
        uint8_t blExpected;
    };
    const Case acase[] = {{"1", 0, 1}, {"1abc", 4, 1}, {"0", 0, 0}, {"", 0, 0}, {nullptr, 4, 0}, {"1", 2, 0}};
    for (const Case& c : acase)
    {
        TqvScopedEnv env("TQV_DEBUGUSB", c.szDebug);
        auto posusb = Make(c.i32Mode, nullptr, 1);
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        EXPECT_EQ(posusb->m_posusbimpl->m_blDebugUsb, c.blExpected)
            << (c.szDebug ? c.szDebug : "(unset)") << " mode " << c.i32Mode;
        EXPECT_EQ(posusb->m_posusbimpl->m_blSkipClose, c.i32Mode == 0 || c.i32Mode == 4 ? 1 : 0);
    }
}

TEST_F(UsbObject, InitAcceptsWiresOneToSeventeenOnly)
{
    auto posusb = Make(0);
    TqvLogCapture logcapture;
    for (int32_t lWires : {0, 18, -1})
    {
        logcapture.Clear();
        EXPECT_EQ(posusb->Init(lWires, nullptr, nullptr, nullptr), OS_STS_FAILURE) << lWires;
        EXPECT_TRUE(logcapture.Contains("usb>>> please specify one or more valid wires..." + std::to_string(lWires)))
            << logcapture.Text();
        EXPECT_EQ(posusb->m_posusbimpl->m_lWires, 0) << "a refused Init records nothing";
    }
    for (int32_t lWires : {1, 17, 2})
    {
        EXPECT_EQ(posusb->Init(lWires, nullptr, nullptr, nullptr), OS_STS_SUCCESS) << lWires;
        EXPECT_EQ(posusb->m_posusbimpl->m_lWires, lWires);
    }
    for (uint32_t ulTimeout : posusb->m_posusbimpl->m_aulSocketTimeout)
    {
        EXPECT_EQ(ulTimeout, 120000u);
    }
}

TEST_F(UsbObject, InitRefusesAnOpenDevice)
{
    auto posusb = Make(0);
    posusb->m_posusbimpl->m_lIsOpen = 1;
    TqvLogCapture logcapture;
    EXPECT_EQ(posusb->Init(1, nullptr, nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> device is already open...")) << logcapture.Text();
    OsUsbFind osusbfind{};
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    posusb->m_posusbimpl->m_lIsOpen = 0;
}

TEST_F(UsbObject, AnObjectWithoutProbeFindsNothingAndFreesItsOwnRecord)
{
    // Mode 2 has no probe: Init gives it a record of its own, which the
    // destruction must release (LeakSanitizer watches the rest).
    auto posusb = Make(2);
    ASSERT_EQ(posusb->Init(1, "<devicelist></devicelist>", "<options/>", nullptr), OS_STS_SUCCESS);
    ASSERT_NE(posusb->m_posusbimpl->m_posusbinfo, nullptr);
    EXPECT_EQ(posusb->m_posusbimpl->m_blOwnUsbInfo, 1);
    OsUsbFind osusbfind{};
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNext(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_STREQ(posusb->GetWireName(nullptr), "UNKNOWN(0)") << "the zeroed own record has no wire";
    posusb.reset();
}

TEST_F(UsbObject, AShellWithoutImplementationAnswersFailures)
{
    auto posusb = Make(0);
    COsUsbImpl* posusbimpl = posusb->m_posusbimpl;
    posusb->m_posusbimpl = nullptr;
    TqvLogCapture logcapture;
    OsUsbFind osusbfind{};
    OsUsbOpen osusbopen{};
    EXPECT_EQ(posusb->Init(1, nullptr, nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNext(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_STREQ(posusb->GetWireName(nullptr), "???");
    EXPECT_EQ(posusb->LoadOsUsbOpen("<osusbopen/>", &osusbopen), OS_STS_FAILURE);
    posusb->Close(0, __FILE__, __LINE__);
    EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 7u) << logcapture.Text();
    posusb->m_posusbimpl = posusbimpl;
}
} // namespace
