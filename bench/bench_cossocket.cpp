// COsSocket over loopback TCP against a plain blocking send/recv loop on the
// same kind of connection: 1 MB messages, and messages of a 16-byte header
// (carrying the body length) followed by a small or medium body. A receiver
// thread reads every message whole; the figure is the sender's throughput.
// The CPU column is the time of the whole process, both threads.
#include "os_cossocket.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Sends messages one way, from the benchmark thread to a receiver thread that discards them. The
// receiver has no message count: it stops when ReadExact or RecvExact fails, so each benchmark
// closes or shuts down the client before it joins the thread. In the header variants the first
// four bytes of the header tell the receiver how much body to read. The COsSocket and plain halves
// mirror each other so that their figures compare.
constexpr uint32_t s_u32Header = 16;

// ---- COsSocket -------------------------------------------------------------

bool ReadExact(COsSocket* a_possocket, uint8_t* a_pu8, uint32_t a_u32Count)
{
    // A read may return less than asked for, so it repeats at the new offset. If 600,000 bytes of
    // a 1,048,576-byte message are in, the next read asks for the other 448,576. A count of zero
    // succeeds without reading.
    uint32_t u32Have = 0;
    while (u32Have < a_u32Count)
    {
        uint32_t u32Received = 0;
        if (a_possocket->Read(a_pu8 + u32Have, a_u32Count - u32Have, &u32Received, 5000, OS_SOCKETWAIT_READ, nullptr,
                              nullptr, true) != OS_STS_SUCCESS)
        {
            // Also the normal end of a run, when the sender has closed; bytes already read of a
            // partial message are dropped.
            return false;
        }
        u32Have += u32Received;
    }
    return true;
}

struct OsPair
{
    OsPair()
    {
        server.SocketCreate(nullptr, "0", OS_SOCKETTYPE_TCP, "bench");
        // Listening has to come before the client connects. The connection can then wait in the
        // backlog, so one thread can connect first and accept afterwards.
        server.Listen(1);
        char szPort[16];
        // The socket was created on port "0", so the port actually given is read back for the
        // client.
        server.GetName(nullptr, 0, szPort, sizeof(szPort));
        client.Connect("127.0.0.1", szPort, "bench", 0, 1, 2000, true);
        // The same object goes on as the receiving end of the connection; the receiver threads
        // read from server itself.
        server.Accept(2000, nullptr, nullptr);
    }
    COsSocket server;
    COsSocket client;
};

// Raw messages of a fixed size: the receiver reads until the sender closes.
void BM_OsSocketMessages(benchmark::State& a_state)
{
    const uint32_t u32Size = static_cast<uint32_t>(a_state.range(0));
    OsPair pair;
    // The thread uses pair by reference, so it must be joined before pair is destroyed.
    std::thread threadReceive([&pair, u32Size] {
        std::vector<uint8_t> vu8(u32Size);
        while (ReadExact(&pair.server, vu8.data(), u32Size))
        {
        }
    });
    std::vector<uint8_t> vu8(u32Size, 0x5A);
    for (auto _ : a_state)
    {
        if (pair.client.Write(vu8.data(), u32Size, nullptr, 5000, 0) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("write failed");
            break;
        }
    }
    // Makes the receiver's next read fail once the data is used up, which ends its loop and lets
    // the join return.
    pair.client.Close(false);
    threadReceive.join();
    // Counts what was written; the last bytes may still be on their way when the timing stops.
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * u32Size);
}
BENCHMARK(BM_OsSocketMessages)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();

// A 16-byte header with the body length, then the body.
void BM_OsSocketHeaderMessages(benchmark::State& a_state)
{
    const uint32_t u32Body = static_cast<uint32_t>(a_state.range(0));
    OsPair pair;
    std::thread threadReceive([&pair] {
        // Holds the largest body the receiver can take, 1 MiB. The registered sizes, 256 and
        // 16,384, fit; a larger one needs a larger buffer here and in BM_PlainHeaderMessages.
        std::vector<uint8_t> vu8(1 << 20);
        uint8_t au8Header[s_u32Header];
        while (ReadExact(&pair.server, au8Header, s_u32Header))
        {
            uint32_t u32Length = 0;
            // Copied in the machine's own byte order, which works because both ends are in one
            // process. memcpy also avoids reading a uint32_t through a byte pointer.
            std::memcpy(&u32Length, au8Header, sizeof(u32Length));
            if (!ReadExact(&pair.server, vu8.data(), u32Length))
            {
                break;
            }
        }
    });
    std::vector<uint8_t> vu8(u32Body, 0x5A);
    uint8_t au8Header[s_u32Header] = {};
    std::memcpy(au8Header, &u32Body, sizeof(u32Body));
    for (auto _ : a_state)
    {
        // Header and body go out in two calls, so the cost of a short write before each body is
        // part of the figure. The body is not sent if the header failed.
        if (pair.client.Write(au8Header, s_u32Header, nullptr, 5000, 0) != OS_STS_SUCCESS ||
            pair.client.Write(vu8.data(), u32Body, nullptr, 5000, 0) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("write failed");
            break;
        }
    }
    pair.client.Close(false);
    threadReceive.join();
    // The header counts as payload: a 256-byte body makes 272 bytes per message.
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * (s_u32Header + u32Body));
}
BENCHMARK(BM_OsSocketHeaderMessages)->Arg(256)->Arg(16384)->UseRealTime()->MeasureProcessCPUTime();

// ---- plain blocking sockets ---------------------------------------------------

bool RecvExact(int a_iFd, uint8_t* a_pu8, size_t a_sizetCount)
{
    size_t sizetHave = 0;
    while (sizetHave < a_sizetCount)
    {
        ssize_t ssize = recv(a_iFd, a_pu8 + sizetHave, a_sizetCount - sizetHave, 0);
        // Zero means that the peer has closed and a negative value is an error; either one ends
        // the receiver's loop.
        if (ssize <= 0)
        {
            return false;
        }
        sizetHave += static_cast<size_t>(ssize);
    }
    return true;
}

bool SendAll(int a_iFd, const uint8_t* a_pu8, size_t a_sizetCount)
{
    size_t sizetSent = 0;
    while (sizetSent < a_sizetCount)
    {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and by default
        // end the process; with it the call returns -1.
        ssize_t ssize = send(a_iFd, a_pu8 + sizetSent, a_sizetCount - sizetSent, MSG_NOSIGNAL);
        if (ssize <= 0)
        {
            return false;
        }
        sizetSent += static_cast<size_t>(ssize);
    }
    return true;
}

struct PlainPair
{
    PlainPair()
    {
        int iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets bind choose a free one, which getsockname stores back into this
        // struct for connect.
        sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(iListen, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin));
        listen(iListen, 1);
        socklen_t socklen = sizeof(sockaddrin);
        getsockname(iListen, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen);
        iClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Returns before accept is called, because the kernel completes the connection in the
        // listen backlog.
        connect(iClient, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin));
        iServer = accept(iListen, nullptr, nullptr);
        // Only the listening socket goes; the accepted connection has its own descriptor.
        close(iListen);
    }
    ~PlainPair()
    {
        close(iClient);
        close(iServer);
    }
    int iServer = -1;
    int iClient = -1;
};

void BM_PlainMessages(benchmark::State& a_state)
{
    const size_t sizetSize = static_cast<size_t>(a_state.range(0));
    PlainPair pair;
    std::thread threadReceive([&pair, sizetSize] {
        std::vector<uint8_t> vu8(sizetSize);
        while (RecvExact(pair.iServer, vu8.data(), sizetSize))
        {
        }
    });
    std::vector<uint8_t> vu8(sizetSize, 0x5A);
    for (auto _ : a_state)
    {
        if (!SendAll(pair.iClient, vu8.data(), sizetSize))
        {
            a_state.SkipWithError("send failed");
            break;
        }
    }
    // Shuts the connection down but keeps the descriptor, which the destructor of PlainPair
    // closes. The receiver reads what is queued, then gets zero and stops.
    shutdown(pair.iClient, SHUT_RDWR);
    threadReceive.join();
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(sizetSize));
}
BENCHMARK(BM_PlainMessages)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();

void BM_PlainHeaderMessages(benchmark::State& a_state)
{
    const uint32_t u32Body = static_cast<uint32_t>(a_state.range(0));
    PlainPair pair;
    std::thread threadReceive([&pair] {
        std::vector<uint8_t> vu8(1 << 20);
        uint8_t au8Header[s_u32Header];
        while (RecvExact(pair.iServer, au8Header, s_u32Header))
        {
            uint32_t u32Length = 0;
            std::memcpy(&u32Length, au8Header, sizeof(u32Length));
            // Fails if the connection ends between header and body, and the receiver stops there
            // too.
            if (!RecvExact(pair.iServer, vu8.data(), u32Length))
            {
                break;
            }
        }
    });
    std::vector<uint8_t> vu8(u32Body, 0x5A);
    uint8_t au8Header[s_u32Header] = {};
    std::memcpy(au8Header, &u32Body, sizeof(u32Body));
    for (auto _ : a_state)
    {
        if (!SendAll(pair.iClient, au8Header, s_u32Header) || !SendAll(pair.iClient, vu8.data(), u32Body))
        {
            a_state.SkipWithError("send failed");
            break;
        }
    }
    shutdown(pair.iClient, SHUT_RDWR);
    threadReceive.join();
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * (s_u32Header + u32Body));
}
BENCHMARK(BM_PlainHeaderMessages)->Arg(256)->Arg(16384)->UseRealTime()->MeasureProcessCPUTime();
} // namespace
