// The network scanner ping against listeners of the test on loopback: an
// answering port, a closed one, a scanner that never completes a connection
// (a listener whose queue is full), and the computer-wide ping lock held by
// another process, a foreign one (python3 fcntl.lockf) or a second ping.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbping.h"
#include "os_platclock.h"
#include "os_platdns.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kKeyPingLockTimeout = 228; // ForceNetPingLockTimeout

// A TCP listener on 127.0.0.1 (port 0: any); the kernel completes
// connections into its queue, so the test counts them afterwards.
class Listener
{
public:
    explicit Listener(uint16_t a_usPort = 0, int a_iBacklog = 8)
    {
        m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int iOn = 1;
        setsockopt(m_iFd, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(a_usPort);
        socklen_t socklen = sizeof(sin);
        if (bind(m_iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 || listen(m_iFd, a_iBacklog) != 0 ||
            getsockname(m_iFd, reinterpret_cast<sockaddr*>(&sin), &socklen) != 0)
        {
            close(m_iFd);
            m_iFd = -1;
            return;
        }
        m_usPort = ntohs(sin.sin_port);
    }
    ~Listener()
    {
        for (int iFd : m_veciFd)
        {
            close(iFd);
        }
        if (m_iFd >= 0)
        {
            close(m_iFd);
        }
    }
    // Connections waiting in the queue, taken off it.
    int Accepted()
    {
        int iCount = 0;
        pollfd pfd = {m_iFd, POLLIN, 0};
        while (poll(&pfd, 1, 0) == 1)
        {
            int iFd = accept4(m_iFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (iFd < 0)
            {
                break;
            }
            close(iFd);
            iCount++;
        }
        return iCount;
    }
    // Fills the queue (of a listener with backlog 0) so that further
    // connections are never completed: a scanner that does not answer.
    void Stuff()
    {
        int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(m_usPort);
        ASSERT_EQ(connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        m_veciFd.push_back(iFd);
    }
    int m_iFd = -1;
    uint16_t m_usPort = 0;
    std::vector<int> m_veciFd;
};

// A port on which nothing listens.
uint16_t ClosedPort()
{
    Listener listener;
    return listener.m_usPort;
}

std::string LockPath()
{
    return std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED)) +
           "/vqscannerservice/ping/lock";
}

class UsbPing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // Names the tests use are never asked of a real server.
        OsPlatDnsSetServerForTest("127.0.0.1", 9);
    }
    void TearDown() override
    {
        OsPlatDnsSetServerForTest(nullptr, 0);
        OsServicesStop();
    }
};

TEST_F(UsbPing, AnswersByTheLockOutPort)
{
    Listener listener;
    ASSERT_GE(listener.m_iFd, 0);
    const uint16_t usClosed = ClosedPort();
    struct Case
    {
        const char* szCase;
        const char* szHost;
        uint16_t usPort;
        int32_t i32Attempts;
        int32_t i32TimeoutMs;
        bool blExpected;
        int iConnections;
        const char* szLog;
    };
    const Case acase[] = {
        {"answering", "127.0.0.1", listener.m_usPort, 3, 2000, true, 1, nullptr},
        {"closed port, every attempt fails", "127.0.0.1", usClosed, 3, 300, false, 0, "Scanner not found"},
        {"no attempts: present without trying", "127.0.0.1", usClosed, 0, 300, true, 0, nullptr},
        {"no time-out: present without trying", "127.0.0.1", usClosed, 3, 0, true, 0, nullptr},
        {"unknown name", "nosuch.test", listener.m_usPort, 3, 300, false, 0, "QueryA failed...<nosuch.test>"},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(OsUsbPing(c.szHost, c.usPort, 0, c.i32Attempts, c.i32TimeoutMs), c.blExpected) << c.szCase;
        EXPECT_EQ(listener.Accepted(), c.iConnections) << c.szCase;
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szCase;
        }
    }
    EXPECT_TRUE(OsFileExists(LockPath().c_str()));

    // The device object offers the same ping without an object of its own.
    EXPECT_TRUE(COsUsb::Ping("127.0.0.1", listener.m_usPort, 0, 3, 2000));
    EXPECT_EQ(listener.Accepted(), 1);
    EXPECT_FALSE(COsUsb::Ping("127.0.0.1", usClosed, 0, 2, 300));
    EXPECT_TRUE(COsUsb::Ping("127.0.0.1", usClosed, 0, 0, 300));

    // Port 0 stands for 5000 (when the test can have that port).
    Listener listener5000(OS_USBPING_DEFAULTPORT);
    if (listener5000.m_iFd >= 0)
    {
        EXPECT_TRUE(OsUsbPing("127.0.0.1", 0, 0, 1, 2000));
        EXPECT_EQ(listener5000.Accepted(), 1);
    }
}

TEST_F(UsbPing, AForeignLockHolderMakesThePingAnswerPresentUntried)
{
    Listener listener;
    ASSERT_TRUE(OsUsbPing("127.0.0.1", listener.m_usPort, 0, 1, 2000)); // makes the lock file
    ASSERT_EQ(listener.Accepted(), 1);
    ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, kKeyPingLockTimeout, "200"), OS_STS_SUCCESS);
    {
        // A classic POSIX record lock of another process conflicts with ours.
        TqvChild holder("/usr/bin/python3",
                        {"-c", "import fcntl,sys,time\nf=open(sys.argv[1],'r+')\nfcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                               "print('locked',flush=True)\ntime.sleep(60)\n",
                         LockPath()},
                        {});
        ASSERT_TRUE(holder.WaitFor("locked", 30)) << holder.Output();
        TqvLogCapture logcapture(1);
        EXPECT_TRUE(OsUsbPing("127.0.0.1", ClosedPort(), 0, 3, 300)) << "present by policy, not tried";
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsUsb::Ping: Lock failed..."));
        EXPECT_TRUE(OsUsbPing("127.0.0.1", listener.m_usPort, 0, 3, 300));
        EXPECT_EQ(listener.Accepted(), 0) << "no connection while another process holds the lock";
    }
    EXPECT_TRUE(OsUsbPing("127.0.0.1", listener.m_usPort, 0, 1, 2000));
    EXPECT_EQ(listener.Accepted(), 1);
}

// Runs in the second process: one ping of a scanner that never answers, so
// that the ping lock is held for the whole time-out.
TEST(UsbPingChild, PingAScannerThatNeverAnswers)
{
    const char* szPort = std::getenv("TQV_TEST_PINGPORT");
    if (!szPort)
    {
        GTEST_SKIP() << "runs only as the pinging child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    std::printf("pinging\n");
    std::fflush(stdout);
    bool blAnswered = OsUsbPing("127.0.0.1", static_cast<uint32_t>(std::atoi(szPort)), 0, 1, 3000);
    std::printf("done %d\n", blAnswered ? 1 : 0);
    std::fflush(stdout);
    OsServicesStop();
}

TEST_F(UsbPing, PingsOfTwoProcessesNeverOverlap)
{
    Listener listenerSilent(0, 0);
    ASSERT_GE(listenerSilent.m_iFd, 0);
    listenerSilent.Stuff();
    Listener listener;
    ASSERT_TRUE(OsUsbPing("127.0.0.1", listener.m_usPort, 0, 1, 2000)); // makes the lock file
    ASSERT_EQ(listener.Accepted(), 1);
    ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, kKeyPingLockTimeout, "20000"), OS_STS_SUCCESS);

    TqvChild child("UsbPingChild.PingAScannerThatNeverAnswers",
                   {"TQV_TEST_PINGPORT=" + std::to_string(listenerSilent.m_usPort)});
    ASSERT_TRUE(child.WaitFor("pinging", 30)) << child.Output();
    // Wait until the child's ping holds the lock.
    COsFile osfile;
    ASSERT_EQ(osfile.Open(LockPath().c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    bool blHeld = false;
    for (int i = 0; i < 1000 && !blHeld; ++i)
    {
        if (osfile.TryLock(0, 1) == OS_STS_SUCCESS)
        {
            osfile.Unlock(0, 1);
            OsPlatSleepMs(5);
        }
        else
        {
            blHeld = true;
        }
    }
    ASSERT_TRUE(blHeld) << child.Output();
    const int64_t llStart = OsPlatMonotonicNs();
    EXPECT_TRUE(OsUsbPing("127.0.0.1", listener.m_usPort, 0, 1, 2000));
    const int64_t llElapsedMs = (OsPlatMonotonicNs() - llStart) / 1000000;
    EXPECT_GE(llElapsedMs, 1000) << "our ping waited for the child's, which holds the lock for up to 3 s";
    EXPECT_EQ(listener.Accepted(), 1);
    ASSERT_TRUE(child.WaitFor("done 0", 30)) << child.Output();
}
} // namespace
