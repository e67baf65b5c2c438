// The DNS-SD monitor against the system's own DNS-SD browser in the same
// private network: avahi-daemon (on a private message bus of its own,
// bound to the test's veth end) with avahi-browse, and our monitor, both
// watching for the scanner that python3-zeroconf announces in the peer
// namespace. Ours must find a scanner that comes while both run no later
// than avahi-browse resolves it; the times of that and of a start with the
// scanner already there are printed. Root only; skips without avahi, dbus or zeroconf.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsnics.h"
#include "os_cossocketinfo.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "os_platprocess.h"
#include "tqv_dnsmonitortest.h"
#include "tqv_netns.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// The monitor reads this instead of a real clock once SetUp has installed NicClock. It is static
// and is not set back between tests, so it only grows: StartMonitor moves it from 3000000 to
// 3000010 and then 3000020.
std::atomic<int64_t> s_i64NicNow{3000000};
int64_t NicClock()
{
    return s_i64NicNow.load();
}

// SetUp puts the socket's path in place of @BUS@. The policy lets every user own names and send,
// so avahi-daemon needs no policy file of its own on this bus.
const char s_szBusConf[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@BUS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// The daemon is held to the veth end and to IPv4, which is why the tests look for lines with
// "tqv0;IPv4". With publishing off it announces nothing itself, so the scanner comes from the peer
// alone.
const char s_szAvahiConf[] = R"([server]
allow-interfaces=tqv0
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
disable-user-service-publishing=yes
)";

// The time (monotonic ns) the monitor first reported the scanner added.
struct Found
{
    std::mutex mutex;
    std::condition_variable condvar;
    // 0 stands for "not found yet". Read and written only under the mutex.
    int64_t i64AtNs = 0;

    static void Callback(OsUsbFind* a_posusbfind, void* a_pvUser)
    {
        Found* pfound = static_cast<Found*>(a_pvUser);
        std::lock_guard<std::mutex> lock(pfound->mutex);
        // Only the first arrival counts: once the time is set, a repeated report of the same
        // scanner cannot move it.
        if (a_posusbfind->lPnp == 1 && std::strcmp(a_posusbfind->szMdnsName, "TqvAvahi._scanner._tcp.local") == 0 &&
            pfound->i64AtNs == 0)
        {
            pfound->i64AtNs = OsPlatMonotonicNs();
            pfound->condvar.notify_all();
        }
    }
    int64_t Wait(int a_iMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping, so a scanner found before this call returns at
        // once. The result is the callback's time, not the time of waking; on a timeout it is
        // still 0.
        condvar.wait_for(lock, std::chrono::milliseconds(a_iMs), [this]() { return i64AtNs != 0; });
        return i64AtNs;
    }
};

// Owns one child process and its output pipes. A child that Wait has not reaped is terminated by
// End, at the latest in the destructor, so a test that returns early leaves no process behind.
class Child
{
public:
    ~Child() { End(); }
    bool Start(const std::vector<std::string>& a_vstrArgv, const std::vector<std::string>& a_vstrEnv)
    {
        std::string strPath;
        if (!OsPlatProcessResolve(a_vstrArgv[0].c_str(), &strPath))
        {
            return false;
        }
        OsPlatChildStart start;
        // Points into strPath, which therefore has to live until OsPlatProcessStart has returned.
        // The child still sees argv[0] as the caller wrote it.
        start.szProgram = strPath.c_str();
        start.vstrArgv = a_vstrArgv;
        start.vstrEnv = a_vstrEnv;
        start.blStdio = true;
        m_blRunning = OsPlatProcessStart(start, &m_child);
        return m_blRunning;
    }
    // Reads output until a line holds the text: the monotonic time it came, or 0.
    int64_t WaitLine(const std::string& a_strText, int a_iTimeoutMs)
    {
        // The cast comes before the multiplication because 20000 ms times 1000000 is 20000000000
        // ns, more than a 32-bit int holds.
        const int64_t i64End = OsPlatMonotonicNs() + static_cast<int64_t>(a_iTimeoutMs) * 1000000;
        for (;;)
        {
            size_t sizetEnd;
            // Lines already buffered are searched before anything new is read. Each one looked at
            // is consumed, the matching one too; what follows the match stays for the next call,
            // and a line without its newline waits for the rest.
            while ((sizetEnd = m_strPending.find('\n')) != std::string::npos)
            {
                const std::string strLine = m_strPending.substr(0, sizetEnd);
                m_strPending.erase(0, sizetEnd + 1);
                if (strLine.find(a_strText) != std::string::npos)
                {
                    return OsPlatMonotonicNs();
                }
            }
            // Whole milliseconds, rounded down: with 999999 ns left this is 0 and the wait ends,
            // so poll is not called with a zero or negative timeout.
            const int64_t i64Left = (i64End - OsPlatMonotonicNs()) / 1000000;
            if (i64Left <= 0)
            {
                return 0;
            }
            pollfd apollfd[2] = {{m_child.iFdOut, POLLIN, 0}, {m_child.iFdErr, POLLIN, 0}};
            if (poll(apollfd, 2, static_cast<int>(i64Left)) <= 0)
            {
                // A timeout and an interrupted poll both go round again; the deadline above
                // decides whether the wait is over, so a signal does not cut it short.
                continue;
            }
            char ach[4096];
            if (apollfd[1].revents)
            {
                // Error output is drained along with the rest, or a talkative child could block on
                // a full pipe. An end or error here adds nothing and does not finish the wait.
                ssize_t ssize = read(m_child.iFdErr, ach, sizeof(ach));
                m_strErr.append(ach, ssize > 0 ? static_cast<size_t>(ssize) : 0);
            }
            if (apollfd[0].revents)
            {
                ssize_t ssize = read(m_child.iFdOut, ach, sizeof(ach));
                // The end of standard output means no further line can come, so the wait stops
                // before its deadline. An unfinished last line is not searched.
                if (ssize <= 0)
                {
                    return 0;
                }
                m_strPending.append(ach, static_cast<size_t>(ssize));
            }
        }
    }
    // The exit code once it ended within the time, else -1.
    int Wait(int a_iTimeoutMs)
    {
        // On a timeout the child is left running and still counts as such, so End can terminate it
        // later.
        if (!OsPlatProcessWaitEnd(m_child, a_iTimeoutMs))
        {
            return -1;
        }
        int iExit = OsPlatProcessReap(&m_child);
        OsPlatProcessClosePipes(&m_child);
        // Once reaped, the pid may be given to another process; clearing the flag keeps End from
        // signalling it.
        m_blRunning = false;
        return iExit;
    }
    // Does nothing for a child that was not started or has already been reaped, so calling it
    // again is harmless. SIGTERM gives the child 5 s to leave by itself; SIGKILL, which cannot be
    // caught, follows.
    void End()
    {
        if (!m_blRunning)
        {
            return;
        }
        kill(m_child.pid, SIGTERM);
        if (!OsPlatProcessWaitEnd(m_child, 5000))
        {
            kill(m_child.pid, SIGKILL);
            OsPlatProcessWaitEnd(m_child, -1);
        }
        OsPlatProcessReap(&m_child);
        OsPlatProcessClosePipes(&m_child);
        m_blRunning = false;
    }
    const std::string& Err() const { return m_strErr; }

private:
    OsPlatChild m_child;
    bool m_blRunning = false;
    std::string m_strPending;
    std::string m_strErr;
};

std::string Replace(std::string a_str, const std::string& a_strFrom, const std::string& a_strTo)
{
    // Only the first occurrence is replaced. The text has to be there: with find returning npos,
    // replace throws std::out_of_range.
    a_str.replace(a_str.find(a_strFrom), a_strFrom.size(), a_strTo);
    return a_str;
}

class DnsMonitorAvahi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strReason;
        std::string strPath;
        for (const char* szProgram : {"avahi-daemon", "avahi-browse", "dbus-daemon"})
        {
            // The second try covers a PATH without /usr/sbin, where daemons are often installed.
            // The path found is not used further.
            if (!OsPlatProcessResolve(szProgram, &strPath) &&
                !OsPlatProcessResolve((std::string("/usr/sbin/") + szProgram).c_str(), &strPath))
            {
                GTEST_SKIP() << szProgram << " is not installed";
            }
        }
        if (!m_tqvnetns.Up(&strReason))
        {
            GTEST_SKIP() << strReason;
        }
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // googletest runs TearDown after a skip or failure in SetUp too; this flag tells it
        // whether there are services to stop.
        m_blStarted = true;
        OsDnsNicsResetForTest();
        OsNicClockSetForTest(NicClock);
        COsDeviceList::SetArmed(true);
        if (!m_tqvnetns.PeerStart(&strReason))
        {
            GTEST_SKIP() << strReason;
        }
        // A private system bus for avahi-daemon and avahi-browse.
        const std::string strBus = m_tempdir.Join("bus");
        TqvWriteFile(m_tempdir.Join("bus.conf"), Replace(s_szBusConf, "@BUS@", strBus));
        TqvWriteFile(m_tempdir.Join("avahi.conf"), s_szAvahiConf);
        // The order matters: BrowseToolModeFollowsTheScanner takes the bus address from element 2.
        m_vstrEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + strBus};
        // With --nofork the daemon stays our direct child, so End's signal reaches it.
        ASSERT_TRUE(m_childBus.Start({"dbus-daemon", "--nofork", "--config-file=" + m_tempdir.Join("bus.conf")},
                                     m_vstrEnv));
        struct stat st;
        // The socket file appears once the bus listens; 250 rounds of 20 ms give it about 5 s.
        for (int i = 0; i < 250 && stat(strBus.c_str(), &st) != 0; ++i)
        {
            OsPlatSleepMs(20);
        }
        ASSERT_EQ(stat(strBus.c_str(), &st), 0) << "no private bus";
        ASSERT_TRUE(m_childAvahi.Start({"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                        "-f", m_tempdir.Join("avahi.conf")},
                                       m_vstrEnv));
        // Ready once a browse answers.
        bool blReady = false;
        for (int i = 0; i < 100 && !blReady; ++i)
        {
            Child childProbe;
            ASSERT_TRUE(childProbe.Start({"avahi-browse", "-t", "-p", "_scanner._tcp"}, m_vstrEnv));
            // With -t avahi-browse exits after listing what is known, and exit code 0 shows that
            // it reached the daemon. A probe that hangs past 5 s gives -1 and is ended by
            // childProbe's destructor before the next round.
            blReady = childProbe.Wait(5000) == 0;
            if (!blReady)
            {
                OsPlatSleepMs(100);
            }
        }
        if (!blReady)
        {
            GTEST_SKIP() << "avahi-daemon did not come up here: " << m_childAvahi.Err();
        }
        m_pdevicelistModels = TqvDnsModelList();
        ASSERT_NE(m_pdevicelistModels, nullptr);
    }
    void TearDown() override
    {
        // The monitor goes first because it was given a raw pointer to the model list. The daemon
        // then ends before the bus it is connected to.
        m_posdnsmonitor.reset();
        m_childAvahi.End();
        m_childBus.End();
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
    // A failed ASSERT in here returns only from this helper, not from the test that called it. On
    // a second call the new monitor is built before the assignment destroys the old one.
    void StartMonitor(Found* a_pfound)
    {
        s_i64NicNow += 10;
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
        ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", Found::Callback, a_pfound));
    }

    // Members are destroyed in reverse order: the monitor before the model list, the children
    // before the folder and the network they use.
    TqvNetns m_tqvnetns;
    TqvTempDir m_tempdir;
    bool m_blStarted = false;
    std::vector<std::string> m_vstrEnv;
    Child m_childBus;
    Child m_childAvahi;
    std::unique_ptr<COsDeviceList> m_pdevicelistModels;
    std::unique_ptr<COsDnsMonitor> m_posdnsmonitor;
};

TEST_F(DnsMonitorAvahi, ScannerFoundNoLaterThanAvahiBrowse)
{
    // 1. Both watch; then the scanner comes.
    Found foundLive;
    StartMonitor(&foundLive);
    Child childBrowse;
    // Without -t the browse keeps running and reports later arrivals; -r resolves them and -p
    // prints lines with semicolons between the fields.
    ASSERT_TRUE(childBrowse.Start({"avahi-browse", "-r", "-p", "_scanner._tcp"}, m_vstrEnv));
    OsPlatSleepMs(500); // let the browse settle
    // Taken before the command is sent, so both live times include the peer's own registration
    // work.
    const int64_t i64Register = OsPlatMonotonicNs();
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvAvahi 9200", "registered", 20000));
    // A leading "=" marks a resolved entry; the "+" line printed earlier for a merely discovered
    // one does not match.
    const int64_t i64AvahiLive = childBrowse.WaitLine("=;tqv0;IPv4;TqvAvahi;", 20000);
    // Waiting for avahi-browse first does not distort our time, because the callback has already
    // stamped it.
    const int64_t i64OursLive = foundLive.Wait(20000);
    childBrowse.End();
    ASSERT_NE(i64OursLive, 0) << "our monitor did not find the scanner";
    ASSERT_NE(i64AvahiLive, 0) << "avahi-browse did not resolve the scanner: " << childBrowse.Err();
    m_posdnsmonitor->Stop();

    // 2. The scanner is there; both start at once (avahi-browse -r -t).
    Found foundStart;
    // One starting point for both, taken before either is launched; the scanner is still
    // registered from part 1.
    const int64_t i64Start = OsPlatMonotonicNs();
    Child childBrowseT;
    ASSERT_TRUE(childBrowseT.Start({"avahi-browse", "-r", "-t", "-p", "_scanner._tcp"}, m_vstrEnv));
    StartMonitor(&foundStart);
    const int64_t i64AvahiStart = childBrowseT.WaitLine("=;tqv0;IPv4;TqvAvahi;", 20000);
    const int64_t i64OursStart = foundStart.Wait(20000);
    ASSERT_NE(i64OursStart, 0) << "our monitor did not find the scanner";
    ASSERT_NE(i64AvahiStart, 0) << "avahi-browse -t did not resolve the scanner: " << childBrowseT.Err();

    // Nanoseconds to milliseconds: a difference of 250000000 ns prints as 250.
    const double dOursLive = static_cast<double>(i64OursLive - i64Register) / 1e6;
    const double dAvahiLive = static_cast<double>(i64AvahiLive - i64Register) / 1e6;
    const double dOursStart = static_cast<double>(i64OursStart - i64Start) / 1e6;
    const double dAvahiStart = static_cast<double>(i64AvahiStart - i64Start) / 1e6;
    std::cout << "scanner arrives: ours " << dOursLive << " ms, avahi-browse -r " << dAvahiLive << " ms\n"
              << "start with scanner present: ours " << dOursStart << " ms, avahi-browse -r -t " << dAvahiStart
              << " ms" << std::endl;
    RecordProperty("ours_live_ms", std::to_string(dOursLive));
    RecordProperty("avahi_live_ms", std::to_string(dAvahiLive));
    RecordProperty("ours_start_ms", std::to_string(dOursStart));
    RecordProperty("avahi_start_ms", std::to_string(dAvahiStart));
    // A scanner that comes is found by both from the same announcement:
    // ours must be first. At a start avahi-browse reads the daemon's cache,
    // filled long before, while ours asks the network and waits for the
    // responder's answer; those times are printed only.
    EXPECT_LE(i64OursLive, i64AvahiLive);
}

// The browse-tool mode with the real avahi-browse on the private bus: the
// scanner the peer announces arrives through the tool's resolved line and
// leaves through its removal line after the goodbye.
TEST_F(DnsMonitorAvahi, BrowseToolModeFollowsTheScanner)
{
    // Cuts off the variable's name and keeps its whole value, "unix:path=" included.
    const std::string strBus = m_vstrEnv[2].substr(std::strlen("DBUS_SYSTEM_BUS_ADDRESS="));
    // The monitor launches the tool itself, so m_vstrEnv cannot be handed over; the address has to
    // be in this process's environment before Start.
    TqvScopedEnv envBus("DBUS_SYSTEM_BUS_ADDRESS", strBus.c_str());
    // Has to come before the monitor is built; the UsesBrowseTool check below confirms that the
    // setting took effect.
    g_poscfg->Set(OS_CFGSECTION_MAIN, 247, "1");
    TqvDnsReports reports;
    m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
    ASSERT_TRUE(m_posdnsmonitor->UsesBrowseTool());
    ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", TqvDnsReports::Callback, &reports));
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvAvahi 9200", "registered", 20000));
    std::vector<std::string> vstr = reports.WaitCount(1, 20000);
    ASSERT_EQ(1u, vstr.size()) << "avahi-browse did not bring the scanner";
    // Event 1 is an arrival, then name, address, port and serial number; 9200 is the port given to
    // the register command.
    EXPECT_EQ("1 TqvAvahi._scanner._tcp.local 169.254.77.2 9200 SN42", vstr[0]);
    ASSERT_TRUE(m_tqvnetns.PeerCommand("unregister", "unregistered", 20000));
    // The count runs from the start of the test, so the removal is the second report, at index 1.
    vstr = reports.WaitCount(2, 20000);
    ASSERT_EQ(2u, vstr.size()) << "the goodbye did not remove the scanner";
    // avahi-browse's removal line names only the service, so the address, port and serial number
    // here come from the entry the monitor kept since the arrival.
    EXPECT_EQ("2 TqvAvahi._scanner._tcp.local 169.254.77.2 9200 SN42", vstr[1]);
    m_posdnsmonitor->Stop();
}
} // namespace
