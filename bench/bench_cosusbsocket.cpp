// Bulk-in reads of 4 MiB network messages through COsUsbImpl::IoctlSocket
// against a plain recv loop of the same bytes. A sender thread writes framed
// messages (16-byte header, 4 MiB of data) over loopback TCP as fast as the
// reader takes them; the figure is the reader's throughput.
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cosusbimpl.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
// Measures how fast 4 MiB messages can be read from a loopback TCP connection, once through
// COsUsbImpl::IoctlSocket and once through a bare recv loop. Link owns the listener and a thread
// that sends framed messages until told to stop, so the socket buffers stay supplied and the
// reader sets the pace. Each benchmark connects while a helper thread accepts, reads one whole
// message per iteration, then stops the sender before its own end is closed.
constexpr uint32_t kData = 4u * 1024u * 1024u;

// A listener on loopback; its accepted end is the sender.
struct Link
{
    Link()
    {
        iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t socklen = sizeof(sin);
        bind(iListen, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        listen(iListen, 1);
        // The port was left at 0, so bind let the kernel pick a free one; getsockname reads back
        // which.
        getsockname(iListen, reinterpret_cast<sockaddr*>(&sin), &socklen);
        usPort = ntohs(sin.sin_port);
    }
    ~Link()
    {
        // The order matters: the flag stops further messages, shutdown frees a send blocked on a
        // full buffer, and only then can join return. The descriptor is closed after the join so
        // the thread never uses a closed or reused number.
        blStop = true;
        if (iSend >= 0)
        {
            shutdown(iSend, SHUT_RDWR);
        }
        if (threadSend.joinable())
        {
            threadSend.join();
        }
        if (iSend >= 0)
        {
            close(iSend);
        }
        close(iListen);
    }
    // Accepts the reader's connection and starts sending framed messages.
    void StartSending()
    {
        // Blocks until a reader connects, which is why callers run this on a helper thread. Once
        // that thread is joined, iSend and threadSend are set and may be used.
        iSend = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
        threadSend = std::thread([this] {
            // Header and data form one buffer of 16 + 4194304 bytes, packed once and sent again
            // and again unchanged.
            std::vector<uint8_t> vb(OS_USBSOCKET_HEADERSIZE + kData, 0x5a);
            OsUsbSocketHeaderPack(vb.data(), kData, 1);
            while (!blStop)
            {
                size_t sizetAt = 0;
                while (sizetAt < vb.size())
                {
                    // send may take only part of the buffer, so the loop goes on from sizetAt;
                    // stopping midway would break the framing. MSG_NOSIGNAL turns a vanished
                    // reader into an error return instead of a SIGPIPE that would end the process.
                    ssize_t sst = send(iSend, vb.data() + sizetAt, vb.size() - sizetAt, MSG_NOSIGNAL);
                    if (sst <= 0)
                    {
                        return;
                    }
                    sizetAt += static_cast<size_t>(sst);
                }
            }
        });
    }
    int iListen = -1;
    int iSend = -1;
    uint16_t usPort = 0;
    std::atomic<bool> blStop{false};
    std::thread threadSend;
};

void BM_IoctlSocketBulkIn(benchmark::State& a_state)
{
    OsServicesStart(nullptr);
    {
        // This inner scope destroys the link and the device object before OsServicesStop runs.
        Link link;
        // The device object is given a pointer to this local record, so it is declared first and
        // outlives the object.
        OsUsbInfo osusbinfo{};
        osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        osusbinfo.osusbfind.eosusbconnection = 1;
        COsUsbImpl osusbimpl(nullptr);
        osusbimpl.m_posusbinfo = &osusbinfo;
        osusbimpl.m_lIsOpen = 1;
        osusbimpl.m_usSocketVersion = 1;
        for (uint32_t& ulTimeout : osusbimpl.m_aulSocketTimeout)
        {
            ulTimeout = 10000;
        }
        auto* possocket = new COsSocket;
        std::string strPort = std::to_string(link.usPort);
        std::thread threadAccept([&link] { link.StartSending(); });
        possocket->Connect("127.0.0.1", strPort.c_str(), "bench", 0, 0, 5000, true);
        threadAccept.join();
        osusbimpl.SocketAttach(OS_USBPIPE_BULKIN, possocket);
        std::vector<uint8_t> vb(kData);
        for (auto _ : a_state)
        {
            uint32_t ulOut = 0;
            // A short read counts as a failure too, since the throughput below assumes kData bytes
            // for each iteration.
            if (osusbimpl.IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, vb.data(), kData, &ulOut, 0, 0) !=
                    OS_STS_SUCCESS ||
                ulOut != kData)
            {
                a_state.SkipWithError("read failed");
                break;
            }
        }
        a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kData);
        link.blStop = true;
        shutdown(link.iSend, SHUT_RDWR);
        // SocketDetach hands the socket back, and it is deleted here. The sender's end is already
        // shut down by then.
        delete osusbimpl.SocketDetach(OS_USBPIPE_BULKIN);
        osusbimpl.m_posusbinfo = nullptr;
    }
    OsServicesStop();
}
BENCHMARK(BM_IoctlSocketBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes through a plain blocking recv loop.
void BM_PlainRecvBulkIn(benchmark::State& a_state)
{
    Link link;
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(link.usPort);
    std::thread threadAccept([&link] { link.StartSending(); });
    connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    threadAccept.join();
    // Room for the header as well, so each iteration consumes exactly one message and the next
    // starts on a header.
    std::vector<uint8_t> vb(OS_USBSOCKET_HEADERSIZE + kData);
    for (auto _ : a_state)
    {
        size_t sizetAt = 0;
        while (sizetAt < vb.size())
        {
            ssize_t sst = recv(iFd, vb.data() + sizetAt, vb.size() - sizetAt, 0);
            if (sst <= 0)
            {
                a_state.SkipWithError("recv failed");
                break;
            }
            sizetAt += static_cast<size_t>(sst);
        }
    }
    // Counts only the data, not the 16 header bytes also received, so the figure compares directly
    // with the IoctlSocket one.
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * kData);
    link.blStop = true;
    shutdown(link.iSend, SHUT_RDWR);
    close(iFd);
}
BENCHMARK(BM_PlainRecvBulkIn)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
