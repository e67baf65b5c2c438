// COsSocket over TCP on loopback: connect results, accept, reads and writes,
// the waits' cancel, time-out and process watches, close and the settings.
#include "os_cossocket.h"

#include "os_coscfg.h"
#include "os_cossync.h"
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
    PlainListener listener(0);
    std::vector<int> viFd;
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
    COsSocket ossocket;
    TqvLogCapture capture;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(ossocket.Connect("127.0.0.1", listener.strPort.c_str(), "test", 0, 1, 300, true), OS_STS_TIMEOUT);
    EXPECT_GE(MsSince(start), 290);
    EXPECT_TRUE(capture.Contains("sock>>> WSAConnect timed out (device not found)..."));
    for (int iFd : viFd)
    {
        close(iFd);
    }
}
