// Opening a network device against the fake network scanner: the pipe
// filter, the handle check, then the whole road of the lock exchange (lock
// file, ping lock, lock connections, request and reply, data connections in
// the reply's order) and messages on the data connections through
// IoctlSocket; a second device object meanwhile is told busy.
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplnetconn.h"
#include "os_platclock.h"
#include "tqv_fakenetscanner.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Declared here by hand because the test calls it directly. It must stay outside the unnamed
// namespace and match the definition's parameters, or the test will not link.
bool OsUsbNetOpenKeepPipe(const OsUsbOpenPipe& a_osusbopenpipe, bool a_blWia, int32_t a_i32Platform);

TEST(NetOpenFilter, InterruptLinesByCallerAndPlatform)
{
    struct Case
    {
        int32_t i32Pipe;
        uint32_t ulFlags;
        bool blWia;
        int32_t i32Platform;
        bool blKept;
    };
    // On the interrupt line button events are for a WIA caller, the opposite flag is for the
    // others, and the pause flag keeps the line for both. No flag counts like button events.
    // REMOVEFROMNET overrules them, but only on interrupt lines, as the bulk-out row shows.
    // REMOVEFROMWINDOWS drops a pipe of platform 1 and leaves it for platform 3.
    const Case acase[] = {
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, true, 0, true},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS, false, 0, false},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_MONITORBUTTONEVENTS | OS_USBPIPEFLAGS_REMOVEFROMNET, true, 0, false},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, false, 0, true},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS, true, 0, false},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_PAUSE, false, 0, true},
        {OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_PAUSE, true, 0, true},
        {OS_USBPIPE_INTERRUPT, 0, false, 0, false},
        {OS_USBPIPE_INTERRUPT, 0, true, 0, true},
        {OS_USBPIPE_BULKINTERRUPT, OS_USBPIPEFLAGS_BULKINTERRUPT, false, 0, false},
        {OS_USBPIPE_BULKOUT, OS_USBPIPEFLAGS_REMOVEFROMNET, false, 0, true},          // not an interrupt line
        {OS_USBPIPE_BULKOUT, OS_USBPIPEFLAGS_REMOVEFROMWINDOWS, false, 1, false},      // the Windows branch
        {OS_USBPIPE_BULKOUT, OS_USBPIPEFLAGS_REMOVEFROMWINDOWS, false, 3, true},
    };
    for (const Case& c : acase)
    {
        OsUsbOpenPipe osusbopenpipe{c.i32Pipe, 1, c.ulFlags, ""};
        EXPECT_EQ(c.blKept, OsUsbNetOpenKeepPipe(osusbopenpipe, c.blWia, c.i32Platform))
            << c.i32Pipe << " " << c.ulFlags << " " << c.blWia << " " << c.i32Platform;
    }
}

namespace
{
// Goes through OpenSocketAndDeviceLock, unlike tests that fill in the open description by hand:
// the request is filtered and filed by the code under test. Several device objects can share the
// one scanner, and m_vobjects keeps them until TearDown.
class NetOpen : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, m_tempdir.Path().c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, m_tempdir.Path().c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_tempdir.Path().c_str());
        OsUsbNetConnEchoResetForTest();
        // The scanner also offers manager-in and interrupt, which the request of Make does not
        // name; this shows that the request limits what is connected.
        ASSERT_TRUE(m_scanner.Start({"--pipes", "mgrin,bulkout,bulkin,interrupt", "--readtimeout", "5"}));
    }
    void TearDown() override
    {
        // The device is unlocked, detached from its record and destroyed while the record still
        // exists. Leaving this to the pair would destroy the record first, as its second member.
        for (auto& pair : m_vobjects)
        {
            if (pair.first && pair.first->m_posusbimpl)
            {
                pair.first->m_posusbimpl->DeviceUnlock(1, 0);
                pair.first->m_posusbimpl->m_posusbinfo = nullptr;
            }
            pair.first.reset();
        }
        OsServicesStop();
    }
    // A device object over a record of the fake scanner; its open request
    // names the lock pipes, bulk-in and bulk-out.
    COsUsbImpl* Make(OsUsbOpen* a_posusbopen)
    {
        auto pinfo = std::make_unique<OsUsbInfo>();
        OsUsbFind& osusbfind = pinfo->osusbfind;
        osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        std::strcpy(osusbfind.szSerialNumber, "NETOPEN1");
        std::strcpy(osusbfind.szHost, "127.0.0.1");
        osusbfind.eosusbconnection = 1;
        // The lock ports stand in the record as decimal text, which the opening has to parse and
        // check; RefusedRequests puts bad texts here.
        std::snprintf(osusbfind.szLockPortIn, sizeof(osusbfind.szLockPortIn), "%d", m_scanner.Port("lockin"));
        std::snprintf(osusbfind.szLockPortOut, sizeof(osusbfind.szLockPortOut), "%d", m_scanner.Port("lockout"));
        auto posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique", nullptr,
                                               nullptr, 0, nullptr, 0);
        if (!posusb->m_posusbimpl)
        {
            return nullptr;
        }
        COsUsbImpl* pimpl = posusb->m_posusbimpl;
        pimpl->m_posusbinfo = pinfo.get();
        *a_posusbopen = OsUsbOpen{};
        // The handle must be the very record the device holds. Another record is refused as a bad
        // argument, even if it is a valid one.
        a_posusbopen->pvHandle = pinfo.get();
        a_posusbopen->osusbfind = osusbfind;
        const int32_t ai32Pipe[] = {OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN, OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT};
        for (int i = 0; i < 4; ++i)
        {
            // A request lists its pipes in consecutive entries, lock-out first here, while the
            // device files them under their pipe numbers.
            a_posusbopen->aosusbopenpipe[i].eosusbpipe = ai32Pipe[i];
        }
        // Both objects move into the list, but their addresses stay the same, so the raw pointer
        // returned here and the handle in the request remain valid when the list grows.
        m_vobjects.emplace_back(std::move(posusb), std::move(pinfo));
        return pimpl;
    }

    TqvTempDir m_tempdir;
    TqvFakeNetScanner m_scanner;
    std::vector<std::pair<std::unique_ptr<COsUsb>, std::unique_ptr<OsUsbInfo>>> m_vobjects;
};
} // namespace

TEST_F(NetOpen, LockExchangeThenMessagesAndABusySecondClient)
{
    TqvLogCapture logcapture(1);
    OsUsbOpen osusbopen;
    COsUsbImpl* pimpl = Make(&osusbopen);
    ASSERT_NE(nullptr, pimpl);
    // The second argument asks for the lock; RefusedRequests passes 0 there to open without one.
    ASSERT_EQ(OS_STS_SUCCESS, pimpl->OpenSocketAndDeviceLock(&osusbopen, 1, 0)) << logcapture.Text();
    EXPECT_EQ(1, pimpl->m_lIsOpen.load());
    const std::string strLock = m_scanner.Command("lock");
    EXPECT_EQ(1, TqvFakeNetScanner::Field(strLock, "holder"));
    const uint32_t ulLockId = static_cast<uint32_t>(TqvFakeNetScanner::Field(strLock, "lockid"));
    EXPECT_EQ(ulLockId, pimpl->m_ulLockId.load());
    // Only the pipes the request names are connected (not mgrin).
    EXPECT_TRUE(m_scanner.Ok("waitconns bulkin 1 10"));
    EXPECT_TRUE(m_scanner.Ok("waitconns bulkout 1 10"));
    EXPECT_EQ(0, TqvFakeNetScanner::Field(m_scanner.Command("stat mgrin"), "conns"));

    std::vector<uint8_t> vb(1024, 0x33);
    uint32_t ulOut = 0;
    ASSERT_EQ(OS_STS_SUCCESS, pimpl->IoctlSocket(OS_USBIOCTL_BULKOUT, nullptr, 0, vb.data(), 100, &ulOut, 0, 0));
    EXPECT_EQ(100u, ulOut);
    ASSERT_TRUE(m_scanner.Ok("wait bulkout 1 10"));
    const std::string strStat = m_scanner.Command("stat bulkout");
    // The scanner receives 116 bytes for a payload of 100, so 16 bytes of framing are added. The
    // lock id it reports next travelled in that framing and must be the one it granted.
    EXPECT_EQ(116, TqvFakeNetScanner::Field(strStat, "total"));
    EXPECT_EQ(static_cast<long long>(ulLockId), TqvFakeNetScanner::Field(strStat, "lockid"));
    ASSERT_TRUE(m_scanner.Ok("msg bulkin 3000"));
    // One message of 3000 bytes is fetched through a buffer of 1024: two full reads and a rest of
    // 952. A read therefore returns part of a message and leaves the remainder for the next call.
    for (uint32_t ulExpected : {1024u, 1024u, 952u})
    {
        ASSERT_EQ(OS_STS_SUCCESS, pimpl->IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, vb.data(), 1024, &ulOut, 0, 0));
        EXPECT_EQ(ulExpected, ulOut);
    }

    // A second client of the same scanner is refused while the first holds it.
    // The configuration keeps the text's address: the text outlives the test.
    static std::string s_strOther;
    s_strOther = m_tempdir.Path() + "/other";
    // The second device gets another common directory, as if on another computer. Otherwise both
    // would meet at the same lock file, and the scanner would not be asked.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, s_strOther.c_str());
    OsUsbOpen osusbopenOther;
    COsUsbImpl* pimplOther = Make(&osusbopenOther);
    ASSERT_NE(nullptr, pimplOther);
    // The refused client repeats its request before it gives up, so the waits in between are
    // shortened for this one call.
    OsPlatSleepSetDivisorForTest(100);
    EXPECT_EQ(OS_STS_BUSY, pimplOther->OpenSocketAndDeviceLock(&osusbopenOther, 1, 0));
    OsPlatSleepSetDivisorForTest(1);
    EXPECT_EQ(0, pimplOther->m_lIsOpen.load());

    // Unlocking releases the scanner and every connection of the first.
    EXPECT_EQ(OS_STS_SUCCESS, pimpl->DeviceUnlock(1, 0));
    // Asked from the scanner, so the unlock request has arrived there and was not just noted on
    // the client's side.
    EXPECT_EQ(0, TqvFakeNetScanner::Field(m_scanner.Command("lock"), "holder"));
    EXPECT_TRUE(m_scanner.Ok("waitconns bulkin 0 10"));
    EXPECT_TRUE(m_scanner.Ok("waitconns lockout 0 10"));
    // Now the second one gets it.
    EXPECT_EQ(OS_STS_SUCCESS, pimplOther->OpenSocketAndDeviceLock(&osusbopenOther, 1, 0));
}

TEST_F(NetOpen, RefusedRequests)
{
    OsUsbOpen osusbopen;
    COsUsbImpl* pimpl = Make(&osusbopen);
    ASSERT_NE(nullptr, pimpl);
    // A complete record that the device does not hold, so only the comparison with the device's
    // own record can refuse it.
    OsUsbInfo osusbinfoStranger{};
    struct Case
    {
        const char* szName;
        void* pvHandle;
        const char* szLockPortIn;
        EOSSTS eossts;
    };
    // A null port leaves the good text of Make in place, so the first two rows fail because of the
    // handle alone; the last two have the right handle and fail because of the port. The 70000 is
    // above 65535, the highest port.
    const Case acase[] = {
        {"no handle", nullptr, nullptr, OS_STS_FAILURE},
        {"a record of nobody", &osusbinfoStranger, nullptr, OS_STS_BADARGUMENT},
        {"no lock-in port", pimpl->m_posusbinfo, "", OS_STS_FAILURE},
        {"lock-in port out of range", pimpl->m_posusbinfo, "70000", OS_STS_FAILURE},
    };
    for (const Case& c : acase)
    {
        // Each case changes its own copy, so a bad port does not carry over into the next case.
        OsUsbOpen osusbopenCase = osusbopen;
        osusbopenCase.pvHandle = c.pvHandle;
        if (c.szLockPortIn)
        {
            std::strcpy(osusbopenCase.osusbfind.szLockPortIn, c.szLockPortIn);
        }
        EXPECT_EQ(c.eossts, pimpl->OpenSocketAndDeviceLock(&osusbopenCase, 1, 0)) << c.szName;
        EXPECT_EQ(0, pimpl->m_lIsOpen.load()) << c.szName;
    }
    // Without the lock nothing is connected, and the bulk interrupt line
    // with an endpoint is filed as the interrupt pipe.
    OsUsbOpen osusbopenNoLock = osusbopen;
    // Entry 4 is the first one free behind the four pipes of Make. The endpoint 3 and the pause
    // flag are values the checks below can find again under the interrupt pipe.
    osusbopenNoLock.aosusbopenpipe[4] = OsUsbOpenPipe{OS_USBPIPE_BULKINTERRUPT, 3,
                                                      OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE, "77"};
    EXPECT_EQ(OS_STS_SUCCESS, pimpl->OpenSocketAndDeviceLock(&osusbopenNoLock, 0, 0));
    EXPECT_EQ(OS_USBPIPE_INTERRUPT, pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe);
    EXPECT_EQ(3, pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].u8Endpoint);
    // The flag that marked the line as bulk interrupt is taken off in the move, and only the pause
    // flag stays.
    EXPECT_EQ(OS_USBPIPEFLAGS_PAUSE, pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags);
    // The line is moved and not copied: its own entry stays empty.
    EXPECT_EQ(0, pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe);
    // The lock ports in this request are valid, so a connection would have been possible; none is
    // made because no lock was asked for.
    EXPECT_EQ(0, TqvFakeNetScanner::Field(m_scanner.Command("stat lockout"), "conns"));
}
