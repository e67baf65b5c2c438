// The callback table of the device object: where a registration lands, how
// the call routine answers, and the connection callback a client monitor
// hands back to the device object.
#include "os_cosmonitor.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace
{
// What Remember leaves behind for the assertions. There is a single instance for the whole test
// program, because a plain function pointer carries no fixture with it, so SetUp has to clear it
// before each test.
struct Seen
{
    int iCalls = 0;
    OsUsbCallback osusbcallback{};
};
Seen s_seen;

// Counts the call, keeps the record and answers with the low byte of the record's argument, so a
// test picks the callback's status through pvArg. The arguments 0x300 and 0x500 used below have a
// low byte of 0 and so answer OS_STS_SUCCESS.
EOSSTS Remember(OsUsbCallback* a_posusbcallback)
{
    ++s_seen.iCalls;
    // Copied by value, because the sender's record may be gone by the time the test looks at it.
    s_seen.osusbcallback = *a_posusbcallback;
    return static_cast<EOSSTS>(reinterpret_cast<uintptr_t>(a_posusbcallback->pvArg) & 0xff);
}

class UsbCallbacks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        s_seen = Seen{};
    }
    void TearDown() override
    {
        // Left to the fixture's own destruction, the object would outlive the services, which stop
        // on the next step.
        m_posusb.reset();
        OsServicesStop();
    }
    // Builds the device object under test. The assertion inside leaves only this helper, not the
    // calling test. A second call would destroy the earlier object only after the new one is
    // built, so a test that wants one at a time resets m_posusb first.
    void Make(int32_t a_i32Mode, const char* a_szDeviceList)
    {
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, a_i32Mode, a_szDeviceList,
                                            "cbtest", nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    }
    // The table entries holding a procedure, as pipe x 10 + kind.
    std::set<int> Registered() const
    {
        std::set<int> setEntries;
        // Walks the flat table by index. Index 61 is pipe 6, kind 1, and index 132 is the device
        // row 13, kind 2.
        for (int i = 0; i < OS_USBCALLBACK_ROWS * OS_USBCALLBACK_KINDS; ++i)
        {
            if (m_posusb->m_posusbimpl->m_apfnCallback[i])
            {
                setEntries.insert(i);
            }
        }
        return setEntries;
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<COsUsb> m_posusb;
};

// The entries a registration for every pipe must fill: for kind 1 these are 11, 21 and so on up to
// 121. Row 13 stays out because it belongs to the device-wide kinds.
std::set<int> AllPipes(int a_iKind)
{
    std::set<int> setEntries;
    for (int iPipe = 1; iPipe <= 12; ++iPipe)
    {
        setEntries.insert(iPipe * 10 + a_iKind);
    }
    return setEntries;
}
} // namespace

TEST_F(UsbCallbacks, RegistrationLandsInThePipesRowOrTheDeviceRow)
{
    Make(0, nullptr);
    struct Case
    {
        int32_t i32Pipe;
        int32_t i32Kind;
        EOSSTS eosstsExpected;
        std::set<int> setEntries;
    };
    const Case acase[] = {
        {OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OS_STS_SUCCESS, {61}},
        {OS_USBPIPE_BULKOUTINTERRUPT, OS_USBCALLBACK_4, OS_STS_SUCCESS, {124}},
        {OS_USBPIPE_BULKIN, OS_USBCALLBACK_SIMULATION, OS_STS_SUCCESS, {15}},
        // a per-pipe kind for no pipe in 1..12 means every pipe
        {0, OS_USBCALLBACK_TRANSFER, OS_STS_SUCCESS, AllPipes(1)},
        {13, OS_USBCALLBACK_TRANSFER, OS_STS_SUCCESS, AllPipes(1)},
        {-1, OS_USBCALLBACK_SIMULATION, OS_STS_SUCCESS, AllPipes(5)},
        // device-wide kinds go to row 13 whatever the pipe
        {OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_CONNECTIONCHANGED, OS_STS_SUCCESS, {132}},
        {0, OS_USBCALLBACK_3, OS_STS_SUCCESS, {133}},
        {1, OS_USBCALLBACK_6, OS_STS_SUCCESS, {136}},
        {1, OS_USBCALLBACK_7, OS_STS_SUCCESS, {137}},
        {0, OS_USBCALLBACK_PNPLISTCHANGED, OS_STS_SUCCESS, {138}},
        // kinds outside 1..8 are refused and change nothing
        {1, OS_USBCALLBACK_UNDEFINED, OS_STS_FAILURE, {}},
        {1, OS_USBCALLBACK_LAST, OS_STS_FAILURE, {}},
        {1, -3, OS_STS_FAILURE, {}},
    };
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    for (const Case& c : acase)
    {
        // With both tables emptied, the expected set is the whole content after one registration,
        // so a stray entry left in another row fails the case as well.
        std::memset(r.m_apfnCallback, 0, sizeof r.m_apfnCallback);
        std::memset(r.m_apvCallbackArg, 0, sizeof r.m_apvCallbackArg);
        TqvLogCapture logcapture(1);
        // The address serves as a recognisable non-null value to find again in the argument table.
        void* pvArg = &logcapture;
        EXPECT_EQ(m_posusb->RegisterCallback(c.i32Pipe, c.i32Kind, Remember, pvArg), c.eosstsExpected)
            << c.i32Pipe << "/" << c.i32Kind;
        EXPECT_EQ(Registered(), c.setEntries) << c.i32Pipe << "/" << c.i32Kind;
        // A registration for every pipe must store the argument twelve times, once beside each
        // procedure. For a refused kind the set is empty and nothing is compared here.
        for (int iEntry : c.setEntries)
        {
            EXPECT_EQ(r.m_apvCallbackArg[iEntry], pvArg) << iEntry;
        }
        // The message has to appear for refused kinds and must be absent for accepted ones.
        EXPECT_EQ(logcapture.Contains("usb>>> unrecognized a_eosusbcallback..."), c.eosstsExpected != OS_STS_SUCCESS)
            << logcapture.Text();
    }
    // Without an implementation the shell answers 1.
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    // The implementation is only set aside. It is put back at the end, since otherwise nothing
    // would own it when the shell is destroyed.
    m_posusb->m_posusbimpl = nullptr;
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(m_posusb->RegisterCallback(1, OS_USBCALLBACK_TRANSFER, Remember, nullptr), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("m_posusbimpl is null...")) << logcapture.Text();
    }
    m_posusb->m_posusbimpl = posusbimpl;
}

// The call routine gives the callback's answer, 0 with nothing registered,
// and 7 without calling while the device closes.
TEST_F(UsbCallbacks, InvokeAnswersForTheCallbackAndNotAtAllWhileClosing)
{
    Make(0, nullptr);
    COsUsbImpl& r = *m_posusb->m_posusbimpl;
    OsUsbCallback osusbcallback{};
    EXPECT_EQ(r.InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback), OS_STS_SUCCESS);
    EXPECT_EQ(s_seen.iCalls, 0);
    // The registered argument's low byte is the answer (see Remember).
    ASSERT_EQ(r.RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, Remember,
                                 reinterpret_cast<void*>(uintptr_t{OS_STS_BUSY})),
              OS_STS_SUCCESS);
    // Remember takes its answer from the record it is handed, so the record carries the same value
    // as the registration. This step therefore does not tell which of the two arrived; the
    // connection report below does.
    osusbcallback.pvArg = reinterpret_cast<void*>(uintptr_t{OS_STS_BUSY});
    osusbcallback.ulTransferred = 17;
    EXPECT_EQ(r.InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback), OS_STS_BUSY);
    EXPECT_EQ(s_seen.iCalls, 1);
    EXPECT_EQ(s_seen.osusbcallback.ulTransferred, 17u);
    r.m_vblIsClosing = 1;
    EXPECT_EQ(r.InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback), OS_STS_DISCONNECTED);
    EXPECT_EQ(s_seen.iCalls, 1) << "called while closing";
    // Cleared again, or the connection report below would be turned away before it reached the
    // callback.
    r.m_vblIsClosing = 0;

    // The connection report: size, pipe 0, kind 2, argument, state, owner.
    ASSERT_EQ(r.RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, Remember, reinterpret_cast<void*>(0x300)),
              OS_STS_SUCCESS);
    // Here the device object fills the record itself, so the 0x300 seen afterwards can only come
    // from the registration.
    EXPECT_EQ(r.ReportConnection(2), OS_STS_SUCCESS);
    ASSERT_EQ(s_seen.iCalls, 2);
    EXPECT_EQ(s_seen.osusbcallback.ulSize, OS_USBCALLBACK_SIZE);
    EXPECT_EQ(s_seen.osusbcallback.eosusbpipe, 0u);
    EXPECT_EQ(s_seen.osusbcallback.eosusbcallback, static_cast<uint32_t>(OS_USBCALLBACK_CONNECTIONCHANGED));
    EXPECT_EQ(s_seen.osusbcallback.pvArg, reinterpret_cast<void*>(0x300));
    EXPECT_EQ(s_seen.osusbcallback.eosusbconnection, 2u);
    EXPECT_EQ(s_seen.osusbcallback.posusb, m_posusb.get());
}

// A client of the family list: its connection callback is also the
// monitor's, and what the monitor reports reaches it through the device object.
TEST_F(UsbCallbacks, FamilyListClientGetsTheMonitorsReportsThroughItsOwnCallback)
{
    const std::string strList = "<devicelist><usenewpnplist>true</usenewpnplist></devicelist>";
    // Both rounds use mode 4, so the device list alone decides whether the monitor is given the
    // callback.
    for (const char* szList : {strList.c_str(), static_cast<const char*>(nullptr)})
    {
        Make(4, szList);
        COsMonitor* posmonitor = m_posusb->m_posusbimpl->m_posmonitor;
        ASSERT_NE(posmonitor, nullptr);
        ASSERT_EQ(m_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, Remember, reinterpret_cast<void*>(0x500)),
                  OS_STS_SUCCESS);
        if (!szList)
        {
            EXPECT_EQ(posmonitor->m_pfnConnectionCallback, nullptr) << "only a family-list client hands it over";
            m_posusb.reset();
            continue;
        }
        // The monitor gets the thunk and not Remember itself, together with two words that it
        // returns in each record.
        ASSERT_EQ(posmonitor->m_pfnConnectionCallback, OsUsbMonitorConnectionThunk);
        // The record as the monitor fills it: first word in the argument's
        // field, second in the owner's.
        OsUsbCallback osusbcallback{};
        osusbcallback.ulSize = OS_USBCALLBACK_SIZE;
        osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
        osusbcallback.eosusbconnection = 1;
        osusbcallback.pvArg = reinterpret_cast<void*>(posmonitor->m_uptrConnectionFirst);
        osusbcallback.posusb = reinterpret_cast<COsUsb*>(posmonitor->m_uptrConnectionSecond);
        // Plays the monitor's part. On the way the thunk must replace both words: the client has
        // to see its own argument 0x500 and its own device object.
        posmonitor->m_pfnConnectionCallback(&osusbcallback);
        // The count is not cleared between rounds; 1 holds because the round without a list sends
        // no report.
        ASSERT_EQ(s_seen.iCalls, 1);
        EXPECT_EQ(s_seen.osusbcallback.pvArg, reinterpret_cast<void*>(0x500));
        EXPECT_EQ(s_seen.osusbcallback.posusb, m_posusb.get());
        EXPECT_EQ(s_seen.osusbcallback.eosusbconnection, 1u);
        m_posusb.reset();
    }
}
