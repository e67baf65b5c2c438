// The lock and data connections of a network scanner against the fake
// network scanner of the tests on loopback: the lock-out and lock-in
// connections with their echo test, the data connections in the order the
// granted reply names them, FreeSockets, and the failures that end the lock
// with 4 (a refused port, a wrong echo, the ping lock held by another
// process). The reply itself comes from a scripted peer behind the lock's
// I/O seam, so that every reply can be chosen.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplnetconn.h"
#include "os_cosusbping.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_fakenetscanner.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The seam takes a plain function that cannot reach the fixture, so SetUp points these two at the
// queues of the running test. They are valid only as long as that fixture lives, which is why
// TearDown takes the seam out again.
std::deque<std::string>* s_pdequeReplies = nullptr;
std::vector<std::string>* s_pvecstrRequests = nullptr;

// Plays the scanner for the lock exchange: what goes to the lock-out pipe is recorded, and any
// other request is served as a read of the next queued reply.
EOSSTS ScriptedIo(COsUsbImpl*, int32_t a_eosusbioctl, void* a_pvData, uint32_t a_ulSize, uint32_t* a_pulReturned,
                  uint8_t)
{
    if (a_eosusbioctl == OS_USBIOCTL_LOCKOUT)
    {
        // The size is passed along because the length of the message comes from the caller and not
        // from a terminator.
        s_pvecstrRequests->emplace_back(static_cast<const char*>(a_pvData), a_ulSize);
        *a_pulReturned = a_ulSize;
        return OS_STS_SUCCESS;
    }
    if (s_pdequeReplies->empty())
    {
        // A test that queues too few replies sees a time-out here, as if the scanner kept silent.
        return OS_STS_TIMEOUT;
    }
    std::string str = s_pdequeReplies->front();
    s_pdequeReplies->pop_front();
    // A reply longer than the caller's buffer is cut, and its rest is gone because the entry has
    // already left the queue. No terminator is written; the returned count tells the length.
    size_t sizetCopy = std::min<size_t>(str.size(), a_ulSize);
    std::memcpy(a_pvData, str.data(), sizetCopy);
    *a_pulReturned = static_cast<uint32_t>(sizetCopy);
    return OS_STS_SUCCESS;
}

// Drives DeviceLock and DeviceUnlock against real loopback connections, while the request and
// reply texts pass through ScriptedIo. Make has to succeed before Impl, Port or Lock is used, as
// these go through the scanner or the device object without a check.
class NetLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        // Shortens the sleeps between retries so that the failing locks end quickly; TearDown sets
        // the divisor back to 1 for the tests that follow.
        OsPlatSleepSetDivisorForTest(1000);
        // Puts the lock file into this test's own directory, where RegionFree looks for it.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_tempdir.Path().c_str());
        // Keeps echo state left by an earlier test out of this one. It has to come before the
        // first lock, as WithTheEchoOffNoConnectionIsTested changes the setting between this call
        // and its lock.
        OsUsbNetConnEchoResetForTest();
        s_pdequeReplies = &m_dequeReplies;
        s_pvecstrRequests = &m_vecstrRequests;
        OsUsbLockIoSetForTest(ScriptedIo);
    }
    void TearDown() override
    {
        // Make may have failed halfway or a test may have released the object already, so both
        // pointers are checked.
        if (m_posusb && m_posusb->m_posusbimpl)
        {
            // The unlock comes first, while the seam, the services and the scanner are still there
            // for the unlock request and the closing of the connections.
            m_posusb->m_posusbimpl->DeviceUnlock(1, 0);
            // The record is a member of the fixture and not the device's own, so it is detached
            // before the device object is destroyed.
            m_posusb->m_posusbimpl->m_posusbinfo = nullptr;
        }
        m_posusb.reset();
        OsUsbLockIoSetForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // An ether scanner on loopback whose open description uses the lock
    // pipes and the data pipes given.
    bool Make(const std::vector<std::string>& a_vstrOptions, const std::vector<int32_t>& a_vecPipes)
    {
        // Can be called again in one test; the loops below reset the device object and then the
        // scanner before they do.
        m_pscanner = std::make_unique<TqvFakeNetScanner>();
        if (!m_pscanner->Start(a_vstrOptions))
        {
            return false;
        }
        m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        m_osusbinfo.osusbfind.lVid = 0x04a9;
        m_osusbinfo.osusbfind.lPid = 0x1906;
        // Vendor, product and serial number together make the lock file's name,
        // usb04a91906NET1.lock, which RegionFree repeats. A change here needs the same change
        // there.
        std::strcpy(m_osusbinfo.osusbfind.szSerialNumber, "NET1");
        std::strcpy(m_osusbinfo.osusbfind.szHost, "127.0.0.1");
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique", nullptr,
                                            nullptr, 0, nullptr, 0);
        if (!m_posusb->m_posusbimpl)
        {
            return false;
        }
        COsUsbImpl& impl = Impl();
        // The tests skip the opening of the device, so its record, its open description and its
        // lock ports are filled in by hand from here on.
        impl.m_posusbinfo = &m_osusbinfo;
        for (int32_t eosusbpipe : a_vecPipes)
        {
            // The description is indexed by the pipe's own number, and a non-zero number in the
            // entry marks the pipe as wanted.
            impl.m_osusbopen.aosusbopenpipe[eosusbpipe].eosusbpipe = eosusbpipe;
        }
        impl.m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe = OS_USBPIPE_LOCKIN;
        impl.m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKOUT].eosusbpipe = OS_USBPIPE_LOCKOUT;
        // Only the two lock ports are known beforehand. The data ports have to come from the
        // reply, which is what these tests are about.
        impl.m_aulSocketPort[OS_USBSOCKETPORT_LOCKIN] = static_cast<uint32_t>(m_pscanner->Port("lockin"));
        impl.m_aulSocketPort[OS_USBSOCKETPORT_LOCKOUT] = static_cast<uint32_t>(m_pscanner->Port("lockout"));
        return true;
    }
    COsUsbImpl& Impl() { return *m_posusb->m_posusbimpl; }
    EOSSTS Lock() { return Impl().DeviceLock(0, "OpenSocketAndDeviceLock", 0, 1, 0, nullptr, nullptr, 0); }
    // The fake scanner's port numbers are asked for at run time, so the replies are put together
    // from this text instead of fixed numbers.
    std::string Port(const char* a_szPipe) { return std::to_string(m_pscanner->Port(a_szPipe)); }
    // A granted reply with the lock id 7. The inquiry part goes behind the lock id as it is given;
    // with an empty text the reply names no ports at all.
    std::string Granted(const std::string& a_strInquiry)
    {
        return "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>\n"
               "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n\t<lockid>7</lockid>\n" +
               a_strInquiry + "</task>\n";
    }
    // Reads the count at once, which suits ports that are expected to stay without a connection.
    // For a connection just made or closed use WaitConnections, as the scanner may notice it a
    // little later.
    int Connections(const char* a_szPipe)
    {
        return static_cast<int>(TqvFakeNetScanner::Field(m_pscanner->Command(std::string("stat ") + a_szPipe), "conns"));
    }
    bool WaitConnections(const char* a_szPipe, int a_iCount)
    {
        return m_pscanner->Ok("waitconns " + std::string(a_szPipe) + " " + std::to_string(a_iCount) + " 10");
    }
    // The sockets hang in the device record, one place per pipe, and the fixture owns that record;
    // they can therefore be looked at after a lock has failed.
    bool AnySocket()
    {
        for (void* pv : m_osusbinfo.apossocket)
        {
            if (pv)
            {
                return true;
            }
        }
        return false;
    }
    bool RegionFree()
    {
        COsFile osfile;
        const std::string strPath = m_tempdir.Join("usb04a91906NET1.lock");
        return osfile.Open(strPath.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) ==
                   OS_STS_SUCCESS &&
               osfile.TryLock(0, 1) == OS_STS_SUCCESS;
    }

    // Members are destroyed in reverse order, so the directory outlives everything that keeps
    // files in it.
    TqvTempDir m_tempdir;
    std::unique_ptr<TqvFakeNetScanner> m_pscanner;
    // Stands before the device object because the device points at this record and must go first.
    OsUsbInfo m_osusbinfo{};
    std::unique_ptr<COsUsb> m_posusb;
    std::deque<std::string> m_dequeReplies;
    std::vector<std::string> m_vecstrRequests;
};

TEST_F(NetLock, AGrantedLockConnectsTheDataPipesInTheOrderOfTheReply)
{
    // The scanner listens on both interrupt ports while the open description asks for the
    // interrupt pipe alone, so the reply decides which of the two is connected.
    ASSERT_TRUE(Make({"--pipes", "bulkin,bulkout,interrupt,bulkinterrupt,mgrin"},
                     {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_INTERRUPT, OS_USBPIPE_MGRIN}));
    TqvLogCapture logcapture(1);
    // Manager-in comes first here but last in the pipe list given to Make, so a connection order
    // taken from the description would fail the log checks below.
    m_dequeReplies.push_back(Granted("\t<reportinquiry>\n\t\t<mgrin>" + Port("mgrin") + "</mgrin>\n\t\t<bulkin>" +
                                     Port("bulkin") + "</bulkin>\n\t\t<bulkout>" + Port("bulkout") +
                                     "</bulkout>\n\t\t<interrupt>" + Port("interrupt") +
                                     "</interrupt>\n\t\t<bulkinterrupt>" + Port("bulkinterrupt") +
                                     "</bulkinterrupt>\n\t\t<readtimeout>30</readtimeout>\n\t</reportinquiry>\n"));
    ASSERT_EQ(Lock(), OS_STS_SUCCESS) << logcapture.Text();
    EXPECT_EQ(Impl().m_ulLockId.load(), 7u);
    for (const char* szPipe : {"lockout", "lockin", "mgrin", "bulkin", "bulkout", "bulkinterrupt"})
    {
        EXPECT_TRUE(WaitConnections(szPipe, 1)) << szPipe;
    }
    EXPECT_EQ(Connections("interrupt"), 0) << "the interrupt line goes to the bulk interrupt port";
    // The port the pipe really uses is written back into its entry of the open description, here
    // the bulk interrupt port under the interrupt pipe.
    EXPECT_STREQ(Impl().m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].szSocketPort, Port("bulkinterrupt").c_str());
    EXPECT_STREQ(Impl().m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].szSocketPort, Port("bulkin").c_str());
    // Connected in the order the reply names the pipes.
    const std::string strLog = logcapture.Text();
    size_t sizetMgrIn = strLog.find("MgrIn: port");
    size_t sizetBulkIn = strLog.find("BulkIn: port");
    size_t sizetBulkOut = strLog.find("BulkOut: port");
    size_t sizetInterrupt = strLog.find("BulkInterrupt: port");
    // Checking the last position is enough. A missing earlier line would give npos, the largest
    // size, and fail one of the three comparisons that follow.
    ASSERT_NE(sizetInterrupt, std::string::npos) << strLog;
    EXPECT_LT(sizetMgrIn, sizetBulkIn);
    EXPECT_LT(sizetBulkIn, sizetBulkOut);
    EXPECT_LT(sizetBulkOut, sizetInterrupt);
    // The read pipes wait at least as long as the scanner's read time-out.
    EXPECT_EQ(Impl().m_aulSocketTimeout[OS_USBPIPE_BULKIN], 30000u);
    // Manager-in already waits 120000 ms, longer than the 30000 ms of the reply, so its time-out
    // is not lowered.
    EXPECT_EQ(Impl().m_aulSocketTimeout[OS_USBPIPE_MGRIN], 120000u);

    // The release closes every connection.
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_FALSE(AnySocket());
    for (const char* szPipe : {"lockout", "lockin", "mgrin", "bulkin", "bulkout", "bulkinterrupt"})
    {
        EXPECT_TRUE(WaitConnections(szPipe, 0)) << szPipe;
    }
    // One lock request and one unlock request: the lock was granted at the first try, without a
    // repeated request.
    ASSERT_EQ(m_vecstrRequests.size(), 2u);
    EXPECT_NE(m_vecstrRequests[1].find("<resourceunlock>"), std::string::npos);

    // A later lock keeps the learned ports and order, without the inquiry.
    m_dequeReplies.push_back(Granted(""));
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    // Index 2 is the third request in all, after the first lock and its unlock. Its reply names no
    // ports, so the connections checked below can only come from what the first reply taught.
    EXPECT_EQ(m_vecstrRequests[2].find("getinquiry"), std::string::npos);
    for (const char* szPipe : {"mgrin", "bulkin", "bulkout", "bulkinterrupt"})
    {
        EXPECT_TRUE(WaitConnections(szPipe, 1)) << szPipe;
    }
}

TEST_F(NetLock, WithTheEchoOffNoConnectionIsTested)
{
    // Turns the test off on the client's side, while the scanner is started without an echo too. A
    // client that still asked for one would get no answer, and the lock would fail.
    TqvScopedEnv env("TQV_NETCONNECTECHO", "0x0");
    ASSERT_TRUE(Make({"--pipes", "bulkin", "--echo", "off"}, {OS_USBPIPE_BULKIN}));
    m_dequeReplies.push_back(Granted("<reportinquiry><bulkin>" + Port("bulkin") + "</bulkin></reportinquiry>"));
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_TRUE(WaitConnections("bulkin", 1));
}

struct FailCase
{
    const char* szName;
    const char* szEcho;       // the scanner's echo behaviour
    bool blRefuseLockOut;     // the lock-out port refuses
    bool blRefuseBulkIn;      // the reply names a refusing bulk-in port
    // All failures end with the same status, so the log line is what shows that the lock failed at
    // the intended place.
    const char* szLogLine;
};

TEST_F(NetLock, AFailedConnectionEndsTheLockWithBusyAndKeepsNothing)
{
    // The first three rows fail in the comparison of the echo. The long one expects a bounded run
    // of nines followed by a comma, so the logged text must end with the buffer. In the last row
    // the lock connections stand and the scanner has granted the lock when the data port refuses,
    // so a granted lock has to be undone.
    const FailCase acase[] = {
        {"a wrong echo", "bad", false, false, "echo compare failed(x,"},
        {"half an echo", "partial", false, false, "echo compare failed("},
        {"an echo longer than the buffer", "long", false, false, "echo compare failed(9999999999999999999999999999999,"},
        {"a refused lock-out port", "full", true, false, "Connect failed: lockout, we're changing this to a busy..."},
        {"a refused data port", "full", false, true, "Connect failed: bulkin...(ref=0)..."},
    };
    for (const FailCase& c : acase)
    {
        TqvClosedPort closedport;
        ASSERT_TRUE(Make({"--pipes", "bulkin", "--echo", c.szEcho}, {OS_USBPIPE_BULKIN})) << c.szName;
        if (c.blRefuseLockOut)
        {
            // Replaces the port that Make entered, so it has to come after Make.
            Impl().m_aulSocketPort[OS_USBSOCKETPORT_LOCKOUT] = static_cast<uint32_t>(closedport.m_iPort);
        }
        // Assigning drops what the round before left over: where the connection fails before the
        // exchange, the queued reply is not fetched.
        m_dequeReplies.assign(
            {Granted("<reportinquiry><bulkin>" +
                     (c.blRefuseBulkIn ? std::to_string(closedport.m_iPort) : Port("bulkin")) +
                     "</bulkin></reportinquiry>")});
        TqvLogCapture logcapture(1);
        EXPECT_EQ(Lock(), OS_STS_BUSY) << c.szName;
        EXPECT_TRUE(logcapture.Contains(c.szLogLine)) << c.szName << "\n" << logcapture.Text();
        // From here on the whole state is checked: no reference, no socket in the record, no
        // lock-file region and no scanner lock may stay behind.
        EXPECT_EQ(Impl().IsDeviceLocked(), 0) << c.szName;
        EXPECT_FALSE(AnySocket()) << c.szName;
        EXPECT_TRUE(RegionFree()) << c.szName << ": no lock-file region without a reference";
        EXPECT_EQ(Impl().m_blScannerLocked.load(), 0) << c.szName;
        // The same order as in TearDown, done by hand because the next round builds a new scanner
        // and device over the same record.
        Impl().m_posusbinfo = nullptr;
        m_posusb.reset();
        m_pscanner.reset();
    }
}

TEST_F(NetLock, AReplyPortOutOfRangeConnectsNothingThere)
{
    ASSERT_TRUE(Make({"--pipes", "bulkin,bulkout"}, {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT}));
    // 70000 would be port 4464 if cut to 16 bits.
    m_dequeReplies.push_back(Granted("<reportinquiry><bulkin>70000</bulkin><bulkout>" + Port("bulkout") +
                                     "</bulkout></reportinquiry>"));
    // The unusable port does not fail the lock. The pipe is left out and bulk-out is connected as
    // usual.
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_TRUE(WaitConnections("bulkout", 1));
    // Checked on both sides: the record holds no socket for the pipe, and the scanner saw no
    // connection on its real bulk-in port.
    EXPECT_EQ(m_osusbinfo.apossocket[OS_USBPIPE_BULKIN], nullptr);
    EXPECT_EQ(Connections("bulkin"), 0);
}

TEST_F(NetLock, ThePingLockHeldByAnotherProcessMakesTheLockBusy)
{
    ASSERT_TRUE(Make({"--pipes", "bulkin"}, {OS_USBPIPE_BULKIN}));
    g_poscfg->Set(OS_CFGSECTION_MAIN, 228, "10"); // ForceNetPingLockTimeout: 100 ms
    // The path is asked from the code under test, so the child locks the very file the device will
    // try.
    char szPing[OS_PATH_SIZE];
    OsUsbPingLockPath(szPing, sizeof(szPing));
    ASSERT_NE(szPing[0], 0);
    // A second process is needed because a POSIX record lock belongs to its process and does not
    // conflict with one taken in the same process. The child locks one byte at offset 0, opens the
    // file for appending so that it is created but not emptied, and flushes its output because a
    // pipe would otherwise hold the word back. The sleep keeps the lock held during the test.
    TqvChild childHolder("/usr/bin/python3",
                         {"-c",
                          "import fcntl,sys,time\nf=open(sys.argv[1],'a+')\n"
                          "fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0)\nprint('HELD',flush=True)\ntime.sleep(60)\n",
                          szPing},
                         {});
    // Without this wait the device could take the ping lock before the child does, and the test
    // would fail by chance.
    ASSERT_TRUE(childHolder.WaitFor("HELD", 20));
    TqvLogCapture logcapture(1);
    EXPECT_EQ(Lock(), OS_STS_BUSY);
    EXPECT_TRUE(logcapture.Contains("ping failed, we're changing this to a busy...4")) << logcapture.Text();
    EXPECT_EQ(Connections("lockout"), 0) << "no connection is made without the ping lock";
    EXPECT_TRUE(RegionFree());
}
} // namespace

namespace
{
// The whole road without the seam: the requests and replies travel as
// framed messages over the lock connections to the fake scanner, which
// grants, refuses or keeps its own lock holder.
class NetLockRoad : public NetLock
{
protected:
    void SetUp() override
    {
        NetLock::SetUp();
        // Runs after the base SetUp, which installs the script. The reply queue is therefore of no
        // use in these tests; replies are queued at the scanner instead.
        OsUsbLockIoSetForTest(nullptr);
    }
    // The lock through the network pipes; skips while they are not built.
    EOSSTS RoadLock(COsUsbImpl* a_posusbimpl)
    {
        TqvLogCapture logcapture(1);
        EOSSTS eossts = a_posusbimpl->DeviceLock(0, "OpenSocketAndDeviceLock", 0, 1, 0, nullptr, nullptr, 0);
        // Set anew with each call, so a test reads it right after its first RoadLock and skips
        // before it judges the status.
        m_blStandIn = logcapture.Contains("IoctlSocket is not available");
        return eossts;
    }
    bool m_blStandIn = false;
};

struct RoadCase
{
    const char* szName;
    std::vector<std::string> vstrOptions;
    std::vector<std::string> vstrReplies; // control commands queued before the lock
    EOSSTS eosstsExpected;
};

TEST_F(NetLockRoad, TheScannersAnswersOverTheLockConnections)
{
    // With nothing queued the scanner decides by itself and grants the lock. Three busy replies
    // are therefore needed to keep the client's repeated tries from succeeding. Waking with count
    // 3 and maximum 0 has reached the bound of 0 plus three. The record holds 04a9 and 1906, so a
    // scanner reporting 1111 counts as another device.
    const RoadCase acase[] = {
        {"granted", {}, {}, OS_STS_SUCCESS},
        {"busy three times", {}, {"reply busy", "reply busy", "reply busy"}, OS_STS_BUSY},
        {"notowner", {}, {"reply notowner"}, OS_STS_NOTOWNER},
        {"waking past its bound", {}, {"reply waking 3 0"}, OS_STS_BUSY},
        {"another scanner's ids", {"--vid", "1111", "--pid", "1906"}, {}, OS_STS_DISCONNECTED},
        {"this scanner's ids", {"--vid", "04a9", "--pid", "1906"}, {}, OS_STS_SUCCESS},
    };
    for (const RoadCase& c : acase)
    {
        std::vector<std::string> vstrOptions = {"--pipes", "bulkin,bulkout"};
        vstrOptions.insert(vstrOptions.end(), c.vstrOptions.begin(), c.vstrOptions.end());
        ASSERT_TRUE(Make(vstrOptions, {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT})) << c.szName;
        for (const std::string& strReply : c.vstrReplies)
        {
            ASSERT_TRUE(m_pscanner->Ok(strReply));
        }
        EOSSTS eossts = RoadLock(&Impl());
        if (m_blStandIn)
        {
            GTEST_SKIP() << "needs IoctlSocket";
        }
        EXPECT_EQ(eossts, c.eosstsExpected) << c.szName;
        // Asks the scanner for its own view of the lock, so that holder and lock id are compared
        // from both ends.
        const std::string strLock = m_pscanner->Command("lock");
        if (c.eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_EQ(TqvFakeNetScanner::Field(strLock, "holder"), 1) << c.szName;
            EXPECT_EQ(Impl().m_ulLockId.load(), static_cast<uint32_t>(TqvFakeNetScanner::Field(strLock, "lockid")));
            EXPECT_TRUE(WaitConnections("bulkin", 1)) << c.szName;
            EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
            // The scanner is new in each round, so its count of unlocks starts at 0 and must now
            // be exactly 1.
            EXPECT_EQ(TqvFakeNetScanner::Field(m_pscanner->Command("lock"), "unlocks"), 1) << c.szName;
        }
        EXPECT_EQ(Impl().IsDeviceLocked(), 0) << c.szName;
        EXPECT_TRUE(WaitConnections("lockout", 0)) << c.szName;
        Impl().m_posusbinfo = nullptr;
        m_posusb.reset();
        m_pscanner.reset();
    }
}

TEST_F(NetLockRoad, TwoHoldersOfOneScannerTakeTurns)
{
    // Two device objects with lock files of their own (as on two computers)
    // meet at the scanner's lock.
    ASSERT_TRUE(Make({"--pipes", "bulkin"}, {OS_USBPIPE_BULKIN}));
    // Copied before the first lock, while the record holds no sockets that two devices could end
    // up sharing.
    OsUsbInfo osusbinfoOther = m_osusbinfo;
    // Another serial number gives another lock file, so the refusal comes from the scanner and not
    // from the file on this machine.
    std::strcpy(osusbinfoOther.osusbfind.szSerialNumber, "NET1-OTHER");
    auto posusbOther = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique",
                                                nullptr, nullptr, 0, nullptr, 0);
    ASSERT_NE(posusbOther->m_posusbimpl, nullptr);
    COsUsbImpl& implOther = *posusbOther->m_posusbimpl;
    implOther.m_posusbinfo = &osusbinfoOther;
    // The second device gets the description and the lock ports that Make set up for the first. It
    // learns its data ports from its own granted reply.
    implOther.m_osusbopen = Impl().m_osusbopen;
    std::memcpy(implOther.m_aulSocketPort, Impl().m_aulSocketPort, sizeof(implOther.m_aulSocketPort));
    EOSSTS eossts = RoadLock(&Impl());
    if (m_blStandIn)
    {
        // The second record is local to this test and unknown to TearDown, so the device is
        // detached from it here before both go.
        implOther.m_posusbinfo = nullptr;
        GTEST_SKIP() << "needs IoctlSocket";
    }
    ASSERT_EQ(eossts, OS_STS_SUCCESS);
    EXPECT_EQ(RoadLock(&implOther), OS_STS_BUSY) << "the scanner serves one holder";
    EXPECT_EQ(implOther.IsDeviceLocked(), 0);
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(RoadLock(&implOther), OS_STS_SUCCESS) << "and the next one after the release";
    EXPECT_EQ(implOther.DeviceUnlock(0, 0), OS_STS_SUCCESS);
    implOther.m_posusbinfo = nullptr;
}
} // namespace
