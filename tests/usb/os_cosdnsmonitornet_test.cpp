// The DNS-SD monitor on a private network: a veth pair between this test's
// own network namespace and a peer namespace where python3-zeroconf answers
// as a scanner would, and a plain socket in the peer namespace that sees the
// queries we send. The queries after an adapter change, a scanner appearing
// in "net.list" and reaching the callback, its goodbye, a scanner that
// vanishes without one, the re-query back-off on a test pause, Stop
// ending every thread in time, and the service's scan request reaching the
// adapter object whole. Root only (the tests skip otherwise).
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsnics.h"
#include "os_cosmdnsmessage.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cossocketinfo.h"
#include "os_costhread.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_dnsmonitortest.h"
#include "tqv_fakewlan.h"
#include "tqv_logcapture.h"
#include "tqv_netns.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace
{
std::atomic<int64_t> s_i64NicNow{2000000};
int64_t NicClock()
{
    return s_i64NicNow.load();
}

// The device reports, as the owner's callback sees them.
class Reports
{
public:
    static void Callback(OsUsbFind* a_posusbfind, void* a_pvUser)
    {
        Reports* preports = static_cast<Reports*>(a_pvUser);
        std::lock_guard<std::mutex> lock(preports->m_mutex);
        preports->m_vstrSeen.push_back(std::to_string(a_posusbfind->lPnp) + " " + a_posusbfind->szMdnsName);
        preports->m_condvar.notify_all();
    }
    // Waits (bounded) for that report: true when it came.
    bool WaitFor(const std::string& a_strReport, int a_iTimeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condvar.wait_for(lock, std::chrono::milliseconds(a_iTimeoutMs), [&]() {
            for (const std::string& str : m_vstrSeen)
            {
                if (str == a_strReport)
                {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vstrSeen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condvar;
    std::vector<std::string> m_vstrSeen;
};

// A query as the peer's socket saw it.
struct Query
{
    std::string strSource;
    uint16_t u16SourcePort;
    size_t sizetLength;
    uint16_t usId;
    uint16_t usClass;
    std::string strName;
    int64_t i64AtNs;
};

class DnsMonitorNetwork : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strReason;
        if (!m_tqvnetns.Up(&strReason))
        {
            GTEST_SKIP() << strReason;
        }
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        m_blStarted = true;
        g_poscfg->Set(OS_CFGSECTION_MAIN, 188, "3");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 189, "50");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 230, "3");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 231, "10");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 195, "100"); // a new address is looked at 100 ms after it came
        OsDnsNicsResetForTest();
        OsNicClockSetForTest(NicClock);
        COsDeviceList::SetArmed(true);
        m_pdevicelistModels = TqvDnsModelList();
        ASSERT_NE(m_pdevicelistModels, nullptr);
        m_iPeerSocket = m_tqvnetns.PeerMdnsSocket();
        ASSERT_GE(m_iPeerSocket, 0);
    }
    void TearDown() override
    {
        if (m_iPeerSocket >= 0)
        {
            close(m_iPeerSocket);
        }
        m_posdnsmonitor.reset();
        if (m_pdevicelistModels)
        {
            m_pdevicelistModels->LinkRemoveAll();
        }
        m_pdevicelistModels.reset();
        OsNicClockSetForTest(nullptr);
        if (m_blStarted)
        {
            COsDeviceList::SetArmed(false);
            OsServicesStop();
        }
    }

    void StartMonitor()
    {
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
        ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", Reports::Callback, &m_reports));
    }
    // Stops the monitor: it must end within 6 s with no thread left (the
    // adapter object goes only once both threads have ended).
    void StopMonitor()
    {
        const int64_t i64Start = OsPlatMonotonicNs();
        m_posdnsmonitor->Stop();
        EXPECT_LT(OsPlatMonotonicNs() - i64Start, 6000000000LL);
        char* szNics = m_posdnsmonitor->NicsGet();
        EXPECT_EQ(szNics, nullptr) << "a monitor thread outlived Stop";
        if (szNics)
        {
            OS_MEM_FREE(szNics);
        }
    }

    // Reads the queries the peer's socket sees for that long.
    std::vector<Query> Queries(int a_iMs)
    {
        std::vector<Query> vquery;
        const int64_t i64End = OsPlatMonotonicNs() + static_cast<int64_t>(a_iMs) * 1000000;
        for (int64_t i64Left = a_iMs; i64Left > 0; i64Left = (i64End - OsPlatMonotonicNs()) / 1000000)
        {
            pollfd pfd = {m_iPeerSocket, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(i64Left)) <= 0)
            {
                continue;
            }
            uint8_t au8[2048];
            sockaddr_in sockaddrin = {};
            socklen_t socklen = sizeof(sockaddrin);
            ssize_t ssize = recvfrom(m_iPeerSocket, au8, sizeof(au8), 0, reinterpret_cast<sockaddr*>(&sockaddrin),
                                     &socklen);
            OsMdnsHeader h = {};
            OsMdnsQuestion q = {};
            if (ssize <= 0 || OsMdnsParse(au8, static_cast<size_t>(ssize), &h, nullptr) != OS_MDNSPARSE_OK ||
                (h.usFlags & 0x8000) != 0 || !OsMdnsFirstQuestion(au8, static_cast<size_t>(ssize), &q))
            {
                continue; // responses and anything else
            }
            char szSource[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sockaddrin.sin_addr, szSource, sizeof(szSource));
            vquery.push_back({szSource, ntohs(sockaddrin.sin_port), static_cast<size_t>(ssize), h.usId, q.usClass,
                              q.szName, OsPlatMonotonicNs()});
        }
        return vquery;
    }

    TqvNetns m_tqvnetns;
    bool m_blStarted = false;
    int m_iPeerSocket = -1;
    std::unique_ptr<COsDeviceList> m_pdevicelistModels;
    std::unique_ptr<COsDnsMonitor> m_posdnsmonitor;
    Reports m_reports;
};

TEST_F(DnsMonitorNetwork, AdapterChangeSendsOneQuAndThreeQm)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 244, "1"); // no re-query loop: only the change sends
    StartMonitor();
    EXPECT_TRUE(Queries(300).empty());
    s_i64NicNow += 10; // past the adapter object's 5-second rate limit
    const int64_t i64Time = static_cast<int64_t>(time(nullptr));
    ASSERT_EQ(m_tqvnetns.Ip({"addr", "add", "169.254.77.3/16", "dev", "tqv0"}), 0);
    // Three QM queries 250 ms apart take half a second; the rest is margin.
    std::vector<Query> vquery = Queries(3000);
    std::vector<Query> vqueryNew;
    for (const Query& query : vquery)
    {
        EXPECT_EQ(query.u16SourcePort, 5353);
        EXPECT_EQ(query.strName, "_scanner._tcp.local");
        EXPECT_EQ(query.sizetLength, 37u);
        if (query.strSource == "169.254.77.3")
        {
            vqueryNew.push_back(query);
        }
    }
    ASSERT_EQ(vqueryNew.size(), 4u);
    EXPECT_EQ(vqueryNew[0].usClass, 0x8001);
    const uint16_t usLow = static_cast<uint16_t>(i64Time & 0xffff);
    EXPECT_TRUE(vqueryNew[0].usId == usLow || vqueryNew[0].usId == static_cast<uint16_t>(usLow + 1) ||
                vqueryNew[0].usId == static_cast<uint16_t>(usLow + 2))
        << vqueryNew[0].usId << " vs " << usLow;
    for (size_t i = 1; i < 4; ++i)
    {
        EXPECT_EQ(vqueryNew[i].usClass, 1) << i;
        EXPECT_EQ(vqueryNew[i].usId, 0) << i;
        if (i > 1)
        {
            EXPECT_GE(vqueryNew[i].i64AtNs - vqueryNew[i - 1].i64AtNs, 200000000LL) << i;
        }
    }
    StopMonitor();
}

TEST_F(DnsMonitorNetwork, AnnouncedScannerAppearsAndItsGoodbyeRemovesIt)
{
    StartMonitor();
    std::string strReason;
    if (!m_tqvnetns.PeerStart(&strReason))
    {
        StopMonitor();
        GTEST_SKIP() << strReason;
    }
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvScan 9100", "registered", 20000));
    ASSERT_TRUE(m_reports.WaitFor("1 TqvScan._scanner._tcp.local", 20000)) << ::testing::PrintToString(m_reports.Seen());
    char szNetList[512] = "";
    OsUsbListsFile(szNetList, sizeof(szNetList), "net.list", false, false);
    const std::string strNetList = TqvReadFile(szNetList);
    for (const char* szPart : {"TqvScan._scanner._tcp.local", "169.254.77.2", "9100", "SN42"})
    {
        EXPECT_NE(strNetList.find(szPart), std::string::npos) << szPart << "\n" << strNetList;
    }
    ASSERT_TRUE(m_tqvnetns.PeerCommand("unregister", "unregistered", 20000));
    ASSERT_TRUE(m_reports.WaitFor("2 TqvScan._scanner._tcp.local", 20000)) << ::testing::PrintToString(m_reports.Seen());
    // The list file is rewritten right after the removal reports.
    bool blGone = false;
    for (int i = 0; i < 250 && !blGone; ++i)
    {
        blGone = TqvReadFile(szNetList).find("TqvScan._scanner._tcp.local") == std::string::npos;
        if (!blGone)
        {
            OsPlatSleepMs(20);
        }
    }
    EXPECT_TRUE(blGone) << TqvReadFile(szNetList);
    // Reported once each way.
    const std::vector<std::string> vstrSeen = m_reports.Seen();
    EXPECT_EQ(std::count(vstrSeen.begin(), vstrSeen.end(), "1 TqvScan._scanner._tcp.local"), 1);
    StopMonitor();
    // The same object starts again after a stop and finds the next scanner.
    s_i64NicNow += 10;
    ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", Reports::Callback, &m_reports));
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvAgain 9102", "registered", 20000));
    ASSERT_TRUE(m_reports.WaitFor("1 TqvAgain._scanner._tcp.local", 20000)) << ::testing::PrintToString(m_reports.Seen());
    StopMonitor();
}

// A scanner that loses power sends no goodbye, and with no re-query loop
// nothing else arrives either: the read time-out alone ages it out.
TEST_F(DnsMonitorNetwork, VanishedScannerAgesOutAfterItsTimeToLive)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 244, "1");
    StartMonitor();
    std::string strReason;
    if (!m_tqvnetns.PeerStart(&strReason))
    {
        StopMonitor();
        GTEST_SKIP() << strReason;
    }
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvGone 9101 3", "registered", 20000));
    ASSERT_TRUE(m_reports.WaitFor("1 TqvGone._scanner._tcp.local", 20000)) << ::testing::PrintToString(m_reports.Seen());
    ASSERT_TRUE(m_tqvnetns.PeerVanish());
    const int64_t i64Vanished = OsPlatMonotonicNs();
    ASSERT_TRUE(m_reports.WaitFor("2 TqvGone._scanner._tcp.local", 20000)) << ::testing::PrintToString(m_reports.Seen());
    // Not before its records could have run out (3 s from the last one,
    // which came before the vanishing), and well within the wait above.
    EXPECT_GE(OsPlatMonotonicNs() - i64Vanished, 1000000000LL);
    StopMonitor();
}

// The re-query pauses, taken from a test pause instead of the thread's wait:
// 1, 2, 4 ... 64 s and then 96 s for good, or the fixed pause when one is
// configured; a query follows each pause.
struct Pauses
{
    std::mutex mutex;
    std::condition_variable condvar;
    std::vector<uint32_t> vu32;
    size_t sizetWant = 0;
    int64_t i64ClockMs = 0; // the test clock the pauses advance

    static bool Pause(void* a_pvContext, uint32_t a_u32Ms)
    {
        Pauses* ppauses = static_cast<Pauses*>(a_pvContext);
        std::lock_guard<std::mutex> lock(ppauses->mutex);
        ppauses->i64ClockMs += a_u32Ms;
        if (a_u32Ms != 10) // the sleeps after each query
        {
            ppauses->vu32.push_back(a_u32Ms);
        }
        ppauses->condvar.notify_all();
        return ppauses->vu32.size() < ppauses->sizetWant;
    }
};

TEST_F(DnsMonitorNetwork, RequeryBackOffFollowsTheTestPause)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 191, "1");  // one sleep after each query
    g_poscfg->Set(OS_CFGSECTION_MAIN, 192, "10"); // of 10 ms
    g_poscfg->Set(OS_CFGSECTION_MAIN, 240, "1");  // one QM per query
    g_poscfg->Set(OS_CFGSECTION_MAIN, 241, "0");
    struct
    {
        const char* szWait;
        std::vector<uint32_t> vu32Want;
    } acase[] = {
        {"0", {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000, 96000, 96000}},
        {"5000", {5000, 5000, 5000}},
    };
    for (const auto& c : acase)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, 190, c.szWait);
        Pauses pauses;
        pauses.sizetWant = c.vu32Want.size();
        s_i64NicNow += 10; // a new adapter object reads the adapters at once
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
        m_posdnsmonitor->SetPauseForTest(Pauses::Pause, &pauses);
        ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", Reports::Callback, &m_reports));
        {
            std::unique_lock<std::mutex> lock(pauses.mutex);
            ASSERT_TRUE(pauses.condvar.wait_for(lock, std::chrono::seconds(20),
                                                [&]() { return pauses.vu32.size() >= pauses.sizetWant; }));
        }
        // The loop ended at the last pause; the queries before it went out:
        // one QM per pause but the last.
        std::vector<Query> vquery = Queries(500);
        size_t sizetQm = 0;
        for (const Query& query : vquery)
        {
            sizetQm += query.usClass == 1 && query.strSource == "169.254.77.1";
        }
        StopMonitor();
        std::lock_guard<std::mutex> lock(pauses.mutex);
        EXPECT_EQ(pauses.vu32, c.vu32Want) << c.szWait;
        EXPECT_EQ(sizetQm, c.vu32Want.size() - 1) << c.szWait;
        int64_t i64Sum = 0;
        for (uint32_t u32 : c.vu32Want)
        {
            i64Sum += u32;
        }
        EXPECT_EQ(pauses.i64ClockMs, i64Sum + 10 * static_cast<int64_t>(c.vu32Want.size() - 1)) << c.szWait;
        m_posdnsmonitor.reset();
    }
}

// The service's monitor hands a scan request all three of its arguments:
// the caller's thread, told to stop, ends the scan's wait at once (with the
// network monitor's own running thread in its place it would sit out the
// whole wait).
TEST_F(DnsMonitorNetwork, TheServiceHandsAScanRequestAllItsArguments)
{
    TqvFakeWlan fake;
    fake.AddInterface("wlan0");
    g_poscfg->Set(OS_CFGSECTION_MAIN, 197, "60000"); // ForceNetScanSsidDelay
    StartMonitor();
    // No family: the service's construction stops early, without a network
    // monitor of its own; it is given the one running here.
    COsMonitor osmonitor(2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    osmonitor.m_posdnsmonitor = m_posdnsmonitor.get();
    COsThread osthread;
    osthread.SetCommand(OS_THREADCOMMAND_STOP, false);
    char szThread[32] = "";
    std::snprintf(szThread, sizeof(szThread), "%p", static_cast<void*>(&osthread));
    TqvLogCapture logcapture(1);
    const int64_t i64Start = OsPlatMonotonicNs();
    EXPECT_TRUE(osmonitor.NicsScanSsid("", "scan text", &osthread));
    EXPECT_LT(OsPlatMonotonicNs() - i64Start, 20000000000LL) << "the wait did not see the caller's thread";
    EXPECT_TRUE(logcapture.Contains(std::string("COsDnsNics::NicsScanSsid: enter <> <scan text> ") + szThread))
        << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("COsDnsNics::NicsScanSsid: aborted...")) << logcapture.Text();
    osmonitor.m_posdnsmonitor = nullptr;
    StopMonitor();
    EXPECT_EQ(std::count(fake.m_vstrJournal.begin(), fake.m_vstrJournal.end(), "scan wlan0"), 1)
        << "one scan was asked for";
}

// Stop while another thread is inside a scan's wait (its own thread still
// running): the wait ends with the adapter object's stop, and Stop deletes
// the object only after the call has left it.
TEST_F(DnsMonitorNetwork, StopEndsAScanOfAnotherThreadBeforeTheAdapterObjectGoes)
{
    TqvFakeWlan fake;
    fake.AddInterface("wlan0");
    g_poscfg->Set(OS_CFGSECTION_MAIN, 197, "60000"); // ForceNetScanSsidDelay
    StartMonitor();
    COsThread osthread; // never told to stop
    TqvLogCapture logcapture(1);
    std::atomic<bool> blReturned{false};
    std::thread threadScan([&] {
        m_posdnsmonitor->NicsScanSsid("", "scan text", &osthread);
        blReturned = true;
    });
    ASSERT_TRUE(TqvWaitUntil([&] { return logcapture.Contains("COsDnsNics::NicsScanSsid: enter <> <scan text>"); },
                             20000))
        << logcapture.Text();
    StopMonitor();
    // The scan writes this line inside the adapter object: Stop came back
    // only after it (the thread's own return may follow a moment later).
    EXPECT_TRUE(logcapture.Contains("COsDnsNics::NicsScanSsid: aborted..."))
        << "Stop came back while the scan was still inside the adapter object\n"
        << logcapture.Text();
    threadScan.join();
    EXPECT_TRUE(blReturned);
}
} // namespace
