// COsSocket over TCP on loopback: connect results, accept, reads and writes,
// the waits' cancel, time-out and process watches, close and the settings.
#include "os_cossocket.h"

#include "os_coscfg.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costhreadspawn.h"
#include "os_platsocket.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point a_start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - a_start).count();
}

// A plain listening socket on a free loopback port.
struct PlainListener
{
    explicit PlainListener(int a_iBacklog = 8)
    {
        iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(iFd, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin));
        listen(iFd, a_iBacklog);
        socklen_t socklen = sizeof(sockaddrin);
        getsockname(iFd, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen);
        strPort = std::to_string(ntohs(sockaddrin.sin_port));
    }
    ~PlainListener() { close(iFd); }
    int Accept() const { return accept4(iFd, nullptr, nullptr, SOCK_CLOEXEC); }

    int iFd;
    std::string strPort;
};

// Fills the listener's queue (it never accepts), so that later connection
// requests are dropped and stay pending.
struct FullBacklog
{
    FullBacklog() : listener(0)
    {
        for (int ii = 0; ii < 4; ++ii)
        {
            int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sockaddrin = {};
            sockaddrin.sin_family = AF_INET;
            sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sockaddrin.sin_port = htons(static_cast<uint16_t>(std::stoi(listener.strPort)));
            connect(iFd, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin));
            viFd.push_back(iFd);
        }
    }
    ~FullBacklog()
    {
        for (int iFd : viFd)
        {
            close(iFd);
        }
    }
    PlainListener listener;
    std::vector<int> viFd;
};

// A port nobody listens on: bound once, then closed.
std::string FreePort()
{
    PlainListener listener;
    return listener.strPort;
}

// A connected pair of COsSockets: the server end came through SocketCreate,
// Listen and Accept, the client end through Connect.
struct SocketPair
{
    SocketPair()
    {
        EXPECT_EQ(server.SocketCreate(nullptr, "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
        EXPECT_EQ(server.Listen(4), OS_STS_SUCCESS);
        char szHost[64];
        char szPort[16];
        EXPECT_EQ(server.GetName(szHost, sizeof(szHost), szPort, sizeof(szPort)), OS_STS_SUCCESS);
        EXPECT_STREQ(szHost, "127.0.0.1");
        EXPECT_NE(std::string(szPort), "0");
        EXPECT_EQ(client.Connect("127.0.0.1", szPort, "test", 0, 1, 2000, true), OS_STS_SUCCESS);
        EXPECT_EQ(server.Accept(2000, nullptr, nullptr), OS_STS_SUCCESS);
    }
    COsSocket server;
    COsSocket client;
};

// Reads exactly the count (or fails the test).
std::string ReadAll(COsSocket* a_possocket, size_t a_sizetCount, int32_t a_i32TimeoutMs = 5000)
{
    std::string str;
    std::vector<char> vchBuffer(65536);
    while (str.size() < a_sizetCount)
    {
        uint32_t u32Received = 0;
        EOSSTS eossts = a_possocket->Read(vchBuffer.data(), static_cast<uint32_t>(vchBuffer.size()), &u32Received,
                                          a_i32TimeoutMs, OS_SOCKETWAIT_READ, nullptr, nullptr, false);
        if (eossts != OS_STS_SUCCESS)
        {
            ADD_FAILURE() << "read ended with " << eossts << " after " << str.size();
            break;
        }
        str.append(vchBuffer.data(), u32Received);
    }
    return str;
}

// A long read on the client that another thread ends 50 ms in, through
// a_fnEnd: the read reports a disconnect and nothing received, long before
// its own time-out.
template <typename Fn>
void ExpectReadEndedFromAnotherThread(SocketPair* a_ppair, bool a_blLogErrors, Fn a_fnEnd)
{
    std::thread threadEnd([&a_fnEnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        a_fnEnd();
    });
    char achBuffer[16];
    uint32_t u32Received = 99;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(a_ppair->client.Read(achBuffer, sizeof(achBuffer), &u32Received, 10000, OS_SOCKETWAIT_READ, nullptr,
                                   nullptr, a_blLogErrors),
              OS_STS_DISCONNECTED);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(u32Received, 0u);
    threadEnd.join();
}
} // namespace

TEST(Socket, ConnectAcceptAndBothDirections)
{
    SocketPair pair;
    uint32_t u32Written = 0;
    ASSERT_EQ(pair.client.Write("hello", 5, &u32Written, 1000, 0), OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, 5u);
    EXPECT_EQ(ReadAll(&pair.server, 5), "hello");
    ASSERT_EQ(pair.server.WriteString("back again", &u32Written), OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, 10u);
    EXPECT_EQ(ReadAll(&pair.client, 10), "back again");
}

TEST(Socket, ConnectResults)
{
    // A refused connection must never look like a connected one.
    struct Case
    {
        const char* szHost;
        std::string strPort;
        EOSSTS eosstsExpected;
    };
    const Case acase[] = {
        {"127.0.0.1", FreePort(), OS_STS_FAILURE}, // refused
        {"localhost", "80", OS_STS_FAILURE},       // names are resolved by the caller
        {"127.0.0.1", "70000", OS_STS_FAILURE},    // no such port
        {"127.0.0.1", "12x", OS_STS_FAILURE},
    };
    for (const Case& c : acase)
    {
        COsSocket ossocket;
        EXPECT_EQ(ossocket.Connect(c.szHost, c.strPort.c_str(), "test", 0, 1, 2000, false), c.eosstsExpected)
            << c.szHost << ":" << c.strPort;
        uint32_t u32Written = 0;
        EXPECT_EQ(ossocket.Write("x", 1, &u32Written, 0, 0), OS_STS_FAILURE) << "no connection is left open";
    }
    // A null host is the local machine.
    PlainListener listener;
    COsSocket ossocket;
    EXPECT_EQ(ossocket.Connect(nullptr, listener.strPort.c_str(), "test", 0, 1, 2000, true), OS_STS_SUCCESS);
}

TEST(Socket, ConnectTimesOutWhenTheBacklogIsFull)
{
    // A listener that never accepts and whose queue is full drops new
    // connection requests, so the attempt stays pending.
    FullBacklog backlog;
    const PlainListener& listener = backlog.listener;
    COsSocket ossocket;
    TqvLogCapture capture;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ossocket.Connect("127.0.0.1", listener.strPort.c_str(), "test", 0, 1, 300, true), OS_STS_TIMEOUT);
    EXPECT_GE(MsSince(start), 290);
    EXPECT_TRUE(capture.Contains("sock>>> WSAConnect timed out (device not found)..."));
}

TEST(Socket, CancelFromAnotherThread)
{
    // A cancelled read reports a disconnect (7); a cancelled connect 8.
    SocketPair pair;
    ExpectReadEndedFromAnotherThread(&pair, false, [&pair] { pair.client.Cancel(); });
    // The cancel was taken by the wait it ended: the connection still works.
    ASSERT_EQ(pair.server.WriteString("after", nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ReadAll(&pair.client, 5), "after");

    FullBacklog backlog;
    const PlainListener& listener = backlog.listener;
    COsSocket ossocket;
    std::atomic<bool> blDone{false};
    std::thread threadConnectCancel([&] {
        while (!blDone.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ossocket.Cancel();
        }
    });
    const Clock::time_point startConnect = Clock::now();
    EXPECT_EQ(ossocket.Connect("127.0.0.1", listener.strPort.c_str(), "test", 0, 1, 10000, false), OS_STS_CANCELLED);
    EXPECT_LT(MsSince(startConnect), 5000);
    blDone = true;
    threadConnectCancel.join();
}

TEST(Socket, CloseFromAnotherThreadEndsAWaitingRead)
{
    SocketPair pair;
    ExpectReadEndedFromAnotherThread(&pair, true, [&pair] { EXPECT_EQ(pair.client.Close(false), OS_STS_SUCCESS); });
    char achBuffer[16];
    uint32_t u32Received = 0;
    EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 10, OS_SOCKETWAIT_READ, nullptr, nullptr,
                               true),
              OS_STS_FAILURE) << "closed: no transport left";
}

TEST(Socket, WatchedProcessesEndTheWait)
{
    // The peer process given to Connect, the caller's stop event and the
    // thread's spawned child each end a read with 13.
    {
        PlainListener listener;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            pause();
            _exit(0);
        }
        COsSocket ossocket;
        ASSERT_EQ(ossocket.Connect("127.0.0.1", listener.strPort.c_str(), "peer", static_cast<uint64_t>(pid), 1, 2000,
                                   true),
                  OS_STS_SUCCESS);
        int iServer = listener.Accept();
        std::thread threadKill([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGKILL);
        });
        char achBuffer[16];
        uint32_t u32Received = 0;
        EXPECT_EQ(ossocket.Read(achBuffer, sizeof(achBuffer), &u32Received, 10000, OS_SOCKETWAIT_READ, nullptr,
                                nullptr, false),
                  OS_STS_PROCESSENDED);
        threadKill.join();
        waitpid(pid, nullptr, 0);
        close(iServer);
    }
    {
        SocketPair pair;
        COsSync ossyncStop;
        ASSERT_EQ(ossyncStop.EventCreate(nullptr, nullptr, 0), OS_STS_SUCCESS);
        std::thread threadStop([&ossyncStop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ossyncStop.EventSet();
        });
        char achBuffer[16];
        uint32_t u32Received = 0;
        EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 10000, OS_SOCKETWAIT_READ, nullptr,
                                   &ossyncStop, false),
                  OS_STS_PROCESSENDED);
        threadStop.join();
        // The stop stays visible to the thread that owns the event.
        EXPECT_EQ(ossyncStop.EventWait(0, nullptr, 0), OS_STS_SUCCESS);
    }
    {
        SocketPair pair;
        COsThread osthread;
        ASSERT_EQ(osthread.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", "sleep 0.1", nullptr), OS_STS_SUCCESS);
        char achBuffer[16];
        uint32_t u32Received = 0;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 10000, OS_SOCKETWAIT_READ, &osthread,
                                   nullptr, false),
                  OS_STS_PROCESSENDED);
        EXPECT_LT(MsSince(start), 5000);
        osthread.SpawnWait(5000);
    }
}

TEST(Socket, PartialSendsToASmallWindowArriveWhole)
{
    // The receiver's small window takes a big buffer in many pieces; Write
    // returns 0 only once every byte went out, and they all arrive in order.
    SocketPair pair;
    ASSERT_EQ(pair.server.SetBufferSizes(16384, 16384), OS_STS_SUCCESS);
    int32_t i32Send = 0;
    int32_t i32Receive = 0;
    ASSERT_EQ(pair.server.GetBufferSizes(&i32Send, &i32Receive), OS_STS_SUCCESS);
    EXPECT_GE(i32Receive, 16384);
    EXPECT_LT(i32Receive, 65536);
    ASSERT_EQ(pair.client.SetBufferSizes(16384, 16384), OS_STS_SUCCESS);

    std::string strData(1024 * 1024, '\0');
    for (size_t ii = 0; ii < strData.size(); ++ii)
    {
        strData[ii] = static_cast<char>((ii * 7919) >> 5);
    }
    std::string strRead;
    std::thread threadRead([&] {
        std::vector<char> vchBuffer(3000);
        while (strRead.size() < strData.size())
        {
            uint32_t u32Received = 0;
            if (pair.server.Read(vchBuffer.data(), static_cast<uint32_t>(vchBuffer.size()), &u32Received, 5000,
                                 OS_SOCKETWAIT_READ, nullptr, nullptr, false) != OS_STS_SUCCESS)
            {
                break;
            }
            strRead.append(vchBuffer.data(), u32Received);
        }
    });
    uint32_t u32Written = 0;
    EXPECT_EQ(pair.client.Write(strData.data(), static_cast<uint32_t>(strData.size()), &u32Written, 2000, 0),
              OS_STS_SUCCESS);
    EXPECT_EQ(u32Written, strData.size());
    threadRead.join();
    EXPECT_TRUE(strRead == strData) << "read " << strRead.size() << " of " << strData.size();
}

TEST(Socket, RefusedSendsAreRetriedThenGiveUp)
{
    // Nobody reads: once the windows are full each send is refused; after the
    // wait and the retries the write ends as a disconnect.
    SocketPair pair;
    ASSERT_EQ(pair.server.SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    ASSERT_EQ(pair.client.SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    pair.client.SetWriteRetries(2);
    pair.client.SetWriteRetryDelay(40);
    EXPECT_EQ(pair.client.GetWriteRetries(), 2);
    EXPECT_EQ(pair.client.GetWriteRetryDelay(), 40);
    std::string strData(4 * 1024 * 1024, 'x');
    TqvLogCapture capture(1);
    uint32_t u32Written = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.client.Write(strData.data(), static_cast<uint32_t>(strData.size()), &u32Written, 100, 0),
              OS_STS_DISCONNECTED);
    const int64_t i64Ms = MsSince(start);
    // The time-out once, then three more refusals 40 ms apart.
    EXPECT_GE(i64Ms, 100 + 3 * 40 - 10);
    EXPECT_LT(i64Ms, 3000);
    EXPECT_EQ(u32Written, 0u);
    EXPECT_TRUE(capture.Contains("Sleep (40) and retry again (3)"));
    EXPECT_FALSE(capture.Contains("Sleep (40) and retry again (4)"));
    EXPECT_TRUE(capture.Contains("sock>>> write: send failed..."));
}

TEST(Socket, ReadsEndOnTimeOutAndPeerClose)
{
    SocketPair pair;
    char achBuffer[16];
    uint32_t u32Received = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 100, OS_SOCKETWAIT_READ, nullptr, nullptr,
                               false),
              OS_STS_TIMEOUT);
    EXPECT_GE(MsSince(start), 90);
    // A zero time-out does not wait.
    start = Clock::now();
    EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 0, OS_SOCKETWAIT_READ, nullptr, nullptr,
                               false),
              OS_STS_TIMEOUT);
    EXPECT_LT(MsSince(start), 50);
    // Data that is already there comes back at once, even with a zero time-out.
    ASSERT_EQ(pair.server.WriteString("abc", nullptr), OS_STS_SUCCESS);
    for (int ii = 0; ii < 200 && u32Received == 0; ++ii)
    {
        if (pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 0, OS_SOCKETWAIT_READ, nullptr, nullptr,
                             false) == OS_STS_TIMEOUT)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(std::string(achBuffer, u32Received), "abc");
    EXPECT_EQ(pair.server.Close(false), OS_STS_SUCCESS);
    EXPECT_EQ(pair.client.Read(achBuffer, sizeof(achBuffer), &u32Received, 2000, OS_SOCKETWAIT_READ, nullptr, nullptr,
                               false),
              OS_STS_DISCONNECTED);
    // Sends to a peer that closed fail once its reset came back.
    EOSSTS eossts = OS_STS_SUCCESS;
    for (int ii = 0; ii < 100 && eossts == OS_STS_SUCCESS; ++ii)
    {
        eossts = pair.client.Write("x", 1, nullptr, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(eossts, OS_STS_DISCONNECTED);
}

TEST(Socket, ReadStringKeepsRoomForTheTerminator)
{
    SocketPair pair;
    ASSERT_EQ(pair.server.WriteString("abcdefghij", nullptr), OS_STS_SUCCESS);
    // Four bytes of room behind which a guard must stay untouched.
    char achBuffer[8];
    std::memset(achBuffer, '#', sizeof(achBuffer));
    uint32_t u32Received = 0;
    ASSERT_EQ(pair.client.ReadString(achBuffer, 4, &u32Received, 2000), OS_STS_SUCCESS);
    EXPECT_EQ(u32Received, 3u);
    EXPECT_STREQ(achBuffer, "abc");
    EXPECT_EQ(std::string(achBuffer + 4, 4), "####");
    std::string strRest;
    char szBig[64];
    while (strRest.size() < 7 && pair.client.ReadString(szBig, sizeof(szBig), &u32Received, 2000) == OS_STS_SUCCESS)
    {
        EXPECT_EQ(std::strlen(szBig), u32Received);
        strRest += szBig;
    }
    EXPECT_EQ(strRest, "defghij");
    // Nothing pending: ask again later.
    EXPECT_EQ(pair.client.ReadString(szBig, sizeof(szBig), &u32Received, 0), OS_STS_NODATA);
    EXPECT_STREQ(szBig, "");
    EXPECT_EQ(pair.client.ReadString(szBig, sizeof(szBig), &u32Received, 50), OS_STS_TIMEOUT);
}

TEST(Socket, GracefulCloseLetsThePeerReadEverything)
{
    SocketPair pair;
    std::string strData(200000, 'g');
    ASSERT_EQ(pair.client.Write(strData.data(), static_cast<uint32_t>(strData.size()), nullptr, 2000, 0),
              OS_STS_SUCCESS);
    std::string strRead;
    std::thread threadPeer([&] {
        strRead = ReadAll(&pair.server, strData.size());
        // The sending side's end comes through as a disconnect.
        char achBuffer[16];
        uint32_t u32Received = 0;
        EXPECT_EQ(pair.server.Read(achBuffer, sizeof(achBuffer), &u32Received, 2000, OS_SOCKETWAIT_READ, nullptr,
                                   nullptr, false),
                  OS_STS_DISCONNECTED);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server.Close(false);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(pair.client.Close(true), OS_STS_SUCCESS);
    // Close waited for the peer's own close, not for the whole close delay.
    EXPECT_GE(MsSince(start), 40);
    EXPECT_LT(MsSince(start), 2900);
    threadPeer.join();
    EXPECT_EQ(strRead.size(), strData.size());
}

TEST(Socket, ListenerAndSettingsRefusals)
{
    TqvLogCapture capture;
    COsSocket ossocket;
    // A listener is for the family's own processes: loopback only.
    EXPECT_EQ(ossocket.SocketCreate("0.0.0.0", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_FAILURE);
    EXPECT_EQ(ossocket.SocketCreate("192.168.1.1", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sock>>> create: a listener binds a loopback address only...<0.0.0.0>"));
    EXPECT_EQ(ossocket.SocketCreate(nullptr, nullptr, OS_SOCKETTYPE_TCP, "test"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szPort is null..."));
    EXPECT_EQ(ossocket.SocketCreate(nullptr, "0", OS_SOCKETTYPE_MQDUPLEX, "test"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Unsupported...8"));
    // Nothing open: operations refuse.
    EXPECT_EQ(ossocket.Listen(1), OS_STS_FAILURE);
    EXPECT_EQ(ossocket.GetBufferSizes(nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(ossocket.Connect(OS_SOCKET_HOST_MESSAGEQUEUE, "x", "test", 0, 1, 100, true), OS_STS_FAILURE);
    // No peer comes: the accept wait times out.
    ASSERT_EQ(ossocket.SocketCreate("127.0.0.1", "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
    ASSERT_EQ(ossocket.Listen(1), OS_STS_SUCCESS);
    EXPECT_EQ(ossocket.Accept(50, nullptr, nullptr), OS_STS_TIMEOUT);
    EXPECT_EQ(ossocket.Accept(0, nullptr, nullptr), OS_STS_FAILURE);
    // A second listener on the same port fails and leaves the object usable.
    char szPort[16];
    ASSERT_EQ(ossocket.GetName(nullptr, 0, szPort, sizeof(szPort)), OS_STS_SUCCESS);
    COsSocket ossocketSecond;
    EXPECT_EQ(ossocketSecond.SocketCreate(nullptr, szPort, OS_SOCKETTYPE_TCP, "test"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sock>>> create: bind failed..."));
    EXPECT_EQ(ossocketSecond.SocketCreate(nullptr, "0", OS_SOCKETTYPE_TCP, "test"), OS_STS_SUCCESS);
    EXPECT_EQ(ossocketSecond.Listen(1), OS_STS_SUCCESS);
}

TEST(Socket, DefaultTypeFollowsTheItem)
{
    TqvTempDir tempdir;
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(OsSocketDefaultType(), OS_SOCKETTYPE_SHMDUPLEX) << "the default item is 0";
    const std::pair<const char*, eossockettype> acase[] = {
        {"1", OS_SOCKETTYPE_TCP},          {"0", OS_SOCKETTYPE_SHMDUPLEX}, {"2", OS_SOCKETTYPE_SHMDUPLEX},
        {"5", OS_SOCKETTYPE_SHMDUPLEX},    {"6", OS_SOCKETTYPE_MQDUPLEX},  {"7", OS_SOCKETTYPE_MQDUPLEX},
        {"8", OS_SOCKETTYPE_MQDUPLEX},     {"9", OS_SOCKETTYPE_SHMDUPLEX}, {"0x1", OS_SOCKETTYPE_TCP},
    };
    for (const auto& c : acase)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEGUISOCKETS, c.first);
        EXPECT_EQ(OsSocketDefaultType(), c.second) << c.first;
    }
    OsServicesStop();
}

TEST(Socket, BufferSizesAreATcpSetting)
{
    // A shared-memory channel has rings of a fixed size: both calls succeed
    // and report no socket buffers; a socket of no kind refuses both.
    TqvTempDir tempdir;
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    COsSocket ossocketShm;
    EXPECT_EQ(ossocketShm.SocketCreate(nullptr, "0", OS_SOCKETTYPE_SHMDUPLEX, "test"), OS_STS_SUCCESS);
    int32_t i32Send = -1;
    int32_t i32Receive = -1;
    EXPECT_EQ(ossocketShm.SetBufferSizes(4096, 4096), OS_STS_SUCCESS);
    EXPECT_EQ(ossocketShm.GetBufferSizes(&i32Send, &i32Receive), OS_STS_SUCCESS);
    EXPECT_EQ(i32Send, 0);
    EXPECT_EQ(i32Receive, 0);
    {
        TqvLogCapture capture;
        COsSocket ossocketNone;
        EXPECT_EQ(ossocketNone.SetBufferSizes(4096, 4096), OS_STS_FAILURE);
        EXPECT_TRUE(capture.Contains("Unsupported...0"));
    }
    ossocketShm.Close(false);
    OsServicesStop();
}
