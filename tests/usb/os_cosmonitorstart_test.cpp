// Starting and stopping the service's monitor, the logged-in user it keeps,
// and the static-address watch against a loopback listener that stands in
// for a scanner's lock port.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorevents.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The road's texts, from the watch's thread, as "connected:wire" or
// "disconnected:wire".
std::mutex g_mutex;
// Shared between the thread that delivers events and the test's own thread, so each access holds
// g_mutex. The vector outlives a single test, which is why SetUp clears it: a leftover entry would
// satisfy WaitForEvents too early.
std::vector<std::string> g_vstrEvents;
// Reduces an event's XML to one short text by searching for tags. The search takes in the opening
// tag because "connected</event>" alone would also match inside a disconnected event. A text
// without the connected tag is recorded as "disconnected:", and one with neither wire tag gets
// "?".
int32_t Recorder(const char* a_szEvent, void*)
{
    std::string str = a_szEvent;
    std::string strWire = str.find("<staticip>") != std::string::npos ? "staticip"
                          : str.find("<usb>") != std::string::npos    ? "usb"
                                                                      : "?";
    // Taken after the text has been examined, so the lock covers just the append.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_vstrEvents.push_back((str.find("<event>connected</event>") != std::string::npos ? "connected:" : "disconnected:") +
                           strWire);
    return 0;
}

// Returns a copy made under the lock, so a test can compare it while the watch's thread goes on
// appending.
std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_vstrEvents;
}

// Waits until the recorder holds that many events (at most 20 s).
bool WaitForEvents(size_t a_sizet)
{
    // The count is a minimum: true means at least that many events, so a test that needs an exact
    // number must check the size itself. The early return keeps a passing test from waiting out
    // the 2000 rounds of 10 ms.
    for (int i = 0; i < 2000; ++i)
    {
        if (Events().size() >= a_sizet)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A TCP listener on loopback: a scanner's lock port that accepts.
class Listener
{
public:
    // Port 0 lets the kernel choose a free port, which is then read back. A given port is used to
    // reopen the listener where an earlier one stood.
    explicit Listener(uint16_t a_u16Port = 0)
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int iOn = 1;
        // Needed for reopening the same port: connections of the closed listener may still linger
        // in the kernel and would otherwise make bind fail.
        setsockopt(m_iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(a_u16Port);
        EXPECT_EQ(bind(m_iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Nothing here calls accept. The kernel completes a connection by itself while the backlog
        // has room, and that is enough for a connect to succeed.
        EXPECT_EQ(listen(m_iFd, 128), 0);
        socklen_t socklen = sizeof(addr);
        // Overwrites addr with the bound address, so that m_u16Port holds the real port even when
        // 0 was asked for.
        getsockname(m_iFd, reinterpret_cast<sockaddr*>(&addr), &socklen);
        m_u16Port = ntohs(addr.sin_port);
    }
    // Once the socket is closed a connect to the port is refused, which is how a test makes the
    // scanner disappear.
    ~Listener() { close(m_iFd); }
    uint16_t Port() const { return m_u16Port; }

private:
    int m_iFd;
    uint16_t m_u16Port;
};

// Fixture for a monitor that runs in the test process. Service writes the filter file and builds
// the monitor, and its events reach the tests through Recorder and WaitForEvents.
class MonitorStart : public TqvMonitorServiceTest
{
protected:
    void SetUp() override
    {
        // A fatal failure in the base class returns from that function alone, so it is asked for
        // here before m_psystem is used.
        TqvMonitorServiceTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        // Only the static-address watch: no discovery on this machine's own devices and networks.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "4");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 134, "30");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 135, "1");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 136, "500");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
        std::lock_guard<std::mutex> lock(g_mutex);
        g_vstrEvents.clear();
    }
    // Puts back process-wide state that a test may have left behind, including one that ended at a
    // failed ASSERT before its MonitorStop.
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        COsDeviceList::SetArmed(false);
        TqvMonitorServiceTest::TearDown();
    }
    // The filter must be on disk before the constructor runs: the tests find m_posthreadStaticip
    // set or null straight after construction, depending on the entries written here.
    std::unique_ptr<COsMonitor> Service(const std::vector<TqvListDevice>& a_vdevice)
    {
        TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText(a_vdevice));
        auto posmonitor = std::make_unique<COsMonitor>(2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        // The constructor gets no callback, so the recorder is put in place here, before
        // MonitorStart can let the watch deliver its first event.
        posmonitor->m_pfnCallback = Recorder;
        return posmonitor;
    }
    // A filter entry whose scanner is this machine's loopback address; the port is written as
    // text, as the filter holds it.
    TqvListDevice Static(uint16_t a_u16Port)
    {
        TqvListDevice device = TqvFilterDevice("staticip", "acme", 0x1001);
        device.strIpdns = "127.0.0.1";
        device.strLockPortOut = std::to_string(a_u16Port);
        return device;
    }
};

// Follows the files of the list folder through a start and a stop, then checks that a stopped
// service can start again and that the mode decides whether a start is possible.
TEST_F(MonitorStart, TheServiceGoesOnlineAndStopsOffline)
{
    std::unique_ptr<COsMonitor> posmonitor = Service({TqvFilterDevice("usb", "acme", 0x1001)});
    ASSERT_EQ(posmonitor->m_posthreadStaticip, nullptr) << "no static-address entry";
    // Plants files as an earlier run could have left them. The start must delete these four but
    // keep other.pnp.list, which goes at the stop.
    for (const char* szName : {"usb.list", "net.list", "nic.list", "acme.events"})
    {
        TqvWriteFile(m_strLists + "/" + szName, "<devicelist>\r\n</devicelist>\r\n");
    }
    TqvWriteFile(m_strLists + "/other.pnp.list", "<devicelist>\r\n</devicelist>\r\n");
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    EXPECT_TRUE(COsDeviceList::IsArmed());
    EXPECT_TRUE(posmonitor->m_posmonitoronline->IsOnline());
    for (const char* szName : {"usb.list", "net.list", "nic.list", "acme.events"})
    {
        EXPECT_FALSE(std::filesystem::exists(m_strLists + "/" + szName)) << szName;
    }
    EXPECT_TRUE(std::filesystem::exists(m_strLists + "/other.pnp.list")) << "family lists stay at a start";
    EXPECT_EQ(posmonitor->m_posusbmonitor, nullptr);
    EXPECT_EQ(posmonitor->m_posdnsmonitor, nullptr);

    posmonitor->MonitorStop();
    EXPECT_FALSE(COsDeviceList::IsArmed());
    EXPECT_FALSE(std::filesystem::exists(m_strLists + "/online"));
    EXPECT_FALSE(std::filesystem::exists(m_strLists + "/other.pnp.list")) << "every family's list goes at a stop";
    EXPECT_FALSE(std::filesystem::exists(m_strLists + "/acme.pnp.list"));
    // A second start succeeds here because the filter has no static-address entry and so no watch
    // thread is left running. The static-address test below shows the opposite case.
    EXPECT_TRUE(posmonitor->MonitorStart(0)) << "started again";
    posmonitor->MonitorStop();

    // Mode 1 is handed its filter as text in the constructor instead of taking it from the filters
    // folder.
    std::unique_ptr<COsMonitor> posmonitorClient = std::make_unique<COsMonitor>(
        1, TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}).c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    EXPECT_TRUE(posmonitorClient->MonitorStart(0));
    // An unknown mode is not refused at construction; it shows as a failed start with the number
    // in the log.
    COsMonitor osmonitorOther(7, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    TqvLogCapture logcapture(1);
    EXPECT_FALSE(osmonitorOther.MonitorStart(0));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> unrecognized mode...7"));
}

// Which watchers a client builds depends on its mode, on the configured application and on the
// last constructor argument. A stop must release them and null the pointers.
TEST_F(MonitorStart, AClientWatchesTheEventsFilesOnlyInTheServicesProcess)
{
    COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    EXPECT_TRUE(osmonitor.MonitorStart(0));
    EXPECT_EQ(osmonitor.m_posfileEvents, nullptr) << "not the service's process";
    osmonitor.MonitorStop();

    const char* szApplication = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION);
    // The object and its mode stay the same, so this setting alone makes the second start build
    // the events watch that the first one left out.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, "/opt/tarvo/VQScannerService");
    EXPECT_TRUE(osmonitor.MonitorStart(0));
    ASSERT_NE(osmonitor.m_posfileEvents, nullptr);
    ASSERT_NE(osmonitor.m_posmonitorevents, nullptr);
    EXPECT_EQ(osmonitor.m_posmonitorevents->m_strFiltersFolder, m_strFilters);
    osmonitor.MonitorStop();
    EXPECT_EQ(osmonitor.m_posfileEvents, nullptr);
    EXPECT_EQ(osmonitor.m_posmonitorevents, nullptr);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, szApplication);

    EXPECT_EQ(osmonitor.m_posusbpnplistWatch, nullptr) << "mode 4 watches no slots";
    EXPECT_EQ(osmonitor.m_posusbnewpnplist, nullptr);

    // Mode 3 watches pnp.list's slots, or with the family list that list's files.
    struct Case
    {
        uint8_t bUseNewPnpList;
        bool blSlots;
    };
    // Exactly one of the two watchers exists in each round: argument 0 gives m_posusbpnplistWatch,
    // argument 1 gives m_posusbnewpnplist.
    for (const Case& c : {Case{0, true}, Case{1, false}})
    {
        COsMonitor osmonitorCallback(3, nullptr, "client", Recorder, nullptr, 0, nullptr, 0, c.bUseNewPnpList);
        EXPECT_TRUE(osmonitorCallback.MonitorStart(0));
        EXPECT_EQ(osmonitorCallback.m_posusbpnplistWatch != nullptr, c.blSlots);
        EXPECT_EQ(osmonitorCallback.m_posusbnewpnplist != nullptr, !c.blSlots);
        EXPECT_EQ(osmonitorCallback.m_posfileEvents, nullptr);
        osmonitorCallback.MonitorStop();
        EXPECT_EQ(osmonitorCallback.m_posusbpnplistWatch, nullptr);
        EXPECT_EQ(osmonitorCallback.m_posusbnewpnplist, nullptr);
    }
}

TEST_F(MonitorStart, TheUserIsKeptWholeOrNotAtAll)
{
    std::unique_ptr<COsMonitor> posmonitor = Service({TqvFilterDevice("usb", "acme", 0x1001)});
    struct Case
    {
        const char* szLoggedIn;
        std::string strSession;
        std::string strUser;
        const char* szLoggedInExpected;
        std::string strSessionExpected;
        std::string strUserExpected;
    };
    // A user name cut to fit could name another user: it is not kept.
    const Case acase[] = {
        {"true", "2", "alice", "true", "2", "alice"},
        {"TRUE", "2", "alice", "false", "2", "alice"},
        {nullptr, "", "", "false", "", ""},
        {"true", "123456789012345", std::string(255, 'u'), "true", "123456789012345", std::string(255, 'u')},
        {"true", "1234567890123456", std::string(256, 'u'), "true", "", ""},
    };
    // All rows use the same monitor, so the last one also shows that an overlong value clears what
    // the row before had stored.
    for (const Case& c : acase)
    {
        posmonitor->MonitorUserChanged(c.szLoggedIn, c.strSession.c_str(), c.strUser.c_str());
        EXPECT_STREQ(posmonitor->m_szLoggedIn, c.szLoggedInExpected);
        EXPECT_EQ(std::string(posmonitor->m_szSessionId), c.strSessionExpected);
        EXPECT_EQ(std::string(posmonitor->m_szUserName), c.strUserExpected);
    }
}

// Takes one scanner through five events in a fixed order: it appears, goes, comes back, and is
// then replaced by a USB device.
TEST_F(MonitorStart, AStaticAddressScannerComesAndGoesWithItsLockPort)
{
    OsPlatSleepSetDivisorForTest(1000); // the watch's first pause
    auto plistener = std::make_unique<Listener>();
    // Kept apart from the listener, which is destroyed before the port is needed again.
    const uint16_t u16Port = plistener->Port();
    std::unique_ptr<COsMonitor> posmonitor = Service({Static(u16Port), TqvFilterDevice("usb", "acme", 0x1001)});
    ASSERT_NE(posmonitor->m_posthreadStaticip, nullptr);
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    EXPECT_EQ(posmonitor->m_i32StaticipStarted.load(), 1);
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(Events(), std::vector<std::string>{"connected:staticip"});

    plistener.reset(); // the scanner goes
    ASSERT_TRUE(WaitForEvents(2));
    EXPECT_EQ(Events().back(), "disconnected:staticip");

    // Must be the same port, as the filter entry names it; a newly chosen one would not bring the
    // scanner back.
    plistener = std::make_unique<Listener>(u16Port);
    ASSERT_TRUE(WaitForEvents(3));
    EXPECT_EQ(Events().back(), "connected:staticip");

    // A USB device arrives: the static-address one is withdrawn, not pinged.
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = 0x1001;
    osusbfind.lPnp = 1;
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "U");
    SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan0");
    // Calls the callback directly with the monitor's address as its integer context, so no real
    // USB device is needed.
    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(posmonitor.get()));
    // Two events follow from the one call, the arrival first and the withdrawal second. The
    // listener is still open here, so the disconnect does not come from a refused connection.
    ASSERT_TRUE(WaitForEvents(5));
    EXPECT_EQ(Events()[3], "connected:usb");
    EXPECT_EQ(Events()[4], "disconnected:staticip");

    // The watch runs on: a second start asks its thread to start again.
    posmonitor->MonitorStop();
    TqvLogCapture logcapture(1);
    // MonitorStop leaves the watch's thread running, and a thread that runs cannot be started
    // again, so this start fails.
    EXPECT_FALSE(posmonitor->MonitorStart(0));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Start failed..."));
    posmonitor->MonitorStop();
    posmonitor.reset();
    // Read after the monitor is gone: the stops, the refused start and the destruction added no
    // event.
    EXPECT_EQ(Events().size(), 5u);
}

// The sleep divisor is not set here, so the first pause has its full length and the stop has to
// cut it short.
TEST_F(MonitorStart, AStopWithinTheFirstPauseEndsTheWatchEarly)
{
    std::unique_ptr<COsMonitor> posmonitor = Service({Static(9)});
    ASSERT_NE(posmonitor->m_posthreadStaticip, nullptr);
    TqvLogCapture logcapture(1);
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    posmonitor->MonitorStop();
    // Timing begins after the stop, so the limit of 5 s applies to the destruction alone.
    auto start = std::chrono::steady_clock::now();
    posmonitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(logcapture.Contains("staticip>>> early shutdown..."));
    EXPECT_TRUE(Events().empty());
}
} // namespace
