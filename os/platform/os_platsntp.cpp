/*
 * Asks a time server for its clock with one UDP datagram and works out how far the local clock is
 * off. A query checks the name, connects a socket, sends a client packet carrying the local send
 * time, and reads datagrams until one echoes that time or the time-out ends. Times are kept as
 * Unix nanoseconds and take the big-endian NTP form only in the packet. The state shared between
 * calls is the atomic port override, read at each connect.
 */
#include "os_platsntp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800ull; // seconds from 1900 to 1970
constexpr size_t NTP_PACKET = 48;
std::atomic<uint16_t> s_u16Port{0};

int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// 64-bit NTP timestamp (seconds since 1900 . fraction) to and from Unix nanoseconds.
uint64_t NtpFromNs(int64_t a_i64Ns)
{
    uint64_t u64Seconds = static_cast<uint64_t>(a_i64Ns / 1000000000LL) + NTP_UNIX_OFFSET;
    // For times since 1970 the remainder is below 2^30, so the shift fits 64 bits. Half a second,
    // 500000000, becomes 0x80000000.
    uint64_t u64Fraction = (static_cast<uint64_t>(a_i64Ns % 1000000000LL) << 32) / 1000000000ull;
    return (u64Seconds << 32) | u64Fraction;
}

int64_t NsFromNtp(uint64_t a_u64Ntp)
{
    int64_t i64Seconds = static_cast<int64_t>(a_u64Ntp >> 32) - static_cast<int64_t>(NTP_UNIX_OFFSET);
    // The product stays below 2^62. Both conversions round down, so a time converted there and
    // back can lose a nanosecond.
    int64_t i64Ns = static_cast<int64_t>(((a_u64Ntp & 0xFFFFFFFFull) * 1000000000ull) >> 32);
    return i64Seconds * 1000000000LL + i64Ns;
}

uint64_t ReadBe64(const uint8_t* a_pu8)
{
    uint64_t u64 = 0;
    for (int i = 0; i < 8; ++i)
    {
        u64 = (u64 << 8) | a_pu8[i];
    }
    return u64;
}

void WriteBe64(uint8_t* a_pu8, uint64_t a_u64)
{
    for (int i = 7; i >= 0; --i)
    {
        a_pu8[i] = static_cast<uint8_t>(a_u64);
        a_u64 >>= 8;
    }
}

int ConnectUdp(const char* a_szServer)
{
    char szPort[8];
    uint16_t u16Port = s_u16Port.load();
    std::snprintf(szPort, sizeof(szPort), "%u", u16Port ? u16Port : 123u);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* paddrinfo = nullptr;
    if (getaddrinfo(a_szServer, szPort, &hints, &paddrinfo) != 0)
    {
        return -1;
    }
    int iFd = -1;
    // Takes the first address that connects. On a datagram socket connect sends nothing: it fixes
    // the peer, so datagrams from other addresses are not delivered and a refused port can surface
    // as an error from recv.
    for (struct addrinfo* p = paddrinfo; p && iFd < 0; p = p->ai_next)
    {
        iFd = socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
        if (iFd >= 0 && connect(iFd, p->ai_addr, p->ai_addrlen) != 0)
        {
            close(iFd);
            iFd = -1;
        }
    }
    freeaddrinfo(paddrinfo);
    return iFd;
}
} // namespace

bool OsPlatSntpIsServerName(const char* a_szServer)
{
    if (!a_szServer || !a_szServer[0] || a_szServer[0] == '-' || std::strlen(a_szServer) > 253)
    {
        return false;
    }
    for (const char* sz = a_szServer; *sz; ++sz)
    {
        // isalnum is undefined for negative values other than EOF, so bytes above 127 must not
        // reach it as a signed char.
        unsigned char uc = static_cast<unsigned char>(*sz);
        if (!std::isalnum(uc) && uc != '.' && uc != '-' && uc != ':')
        {
            return false;
        }
    }
    return true;
}

bool OsPlatSntpQuery(const char* a_szServer, int a_iTimeoutMs, int64_t* a_pi64UnixNs)
{
    if (!OsPlatSntpIsServerName(a_szServer) || !a_pi64UnixNs)
    {
        return false;
    }
    int iFd = ConnectUdp(a_szServer);
    if (iFd < 0)
    {
        return false;
    }
    uint8_t au8Request[NTP_PACKET] = {};
    au8Request[0] = 0x23; // no leap warning, version 4, mode 3 (client)
    int64_t i64T1 = NowNs();
    uint64_t u64Transmit = NtpFromNs(i64T1);
    // The server copies this field into the originate field at offset 24, which is how a reply is
    // matched to this request.
    WriteBe64(au8Request + 40, u64Transmit);
    bool blOk = false;
    if (send(iFd, au8Request, sizeof(au8Request), 0) == static_cast<ssize_t>(sizeof(au8Request)))
    {
        int64_t i64Deadline = i64T1 + static_cast<int64_t>(a_iTimeoutMs) * 1000000LL;
        for (;;)
        {
            // Worked out anew each round, so rejected datagrams use up the time-out instead of
            // restarting it.
            int64_t i64Left = (i64Deadline - NowNs()) / 1000000LL;
            struct pollfd pfd = {iFd, POLLIN, 0};
            if (i64Left <= 0 || poll(&pfd, 1, static_cast<int>(i64Left)) <= 0)
            {
                break;
            }
            uint8_t au8Reply[512];
            ssize_t ss = recv(iFd, au8Reply, sizeof(au8Reply), 0);
            // Taken before the checks, so their running time does not enter the offset.
            int64_t i64T4 = NowNs();
            if (ss < 0)
            {
                if (errno == EINTR)
                {
                    continue;
                }
                break; // e.g. refused: nobody listens
            }
            // A reply must be a server's (mode 4), synchronised (leap indicator
            // not 3, stratum 1 to 15) and answer our request (originate time).
            uint8_t u8Mode = au8Reply[0] & 7;
            uint8_t u8Leap = au8Reply[0] >> 6;
            uint8_t u8Stratum = au8Reply[1];
            if (ss < static_cast<ssize_t>(NTP_PACKET) || u8Mode != 4 || u8Leap == 3 || u8Stratum == 0 ||
                u8Stratum > 15 || ReadBe64(au8Reply + 24) != u64Transmit)
            {
                // A stray or late datagram does not end the query; the wait goes on for the time
                // left.
                continue;
            }
            int64_t i64T2 = NsFromNtp(ReadBe64(au8Reply + 32));
            int64_t i64T3 = NsFromNtp(ReadBe64(au8Reply + 40));
            // Averaging cancels the network delay when both directions take equally long. With T1
            // = 100, T2 = 160, T3 = 161 and T4 = 121 this is (60 + 40) / 2 = 50: the server is 50
            // ahead.
            int64_t i64Offset = ((i64T2 - i64T1) + (i64T3 - i64T4)) / 2;
            *a_pi64UnixNs = NowNs() + i64Offset;
            blOk = true;
            break;
        }
    }
    close(iFd);
    return blOk;
}

void OsPlatSntpSetPortForTest(uint16_t a_u16Port)
{
    s_u16Port.store(a_u16Port);
}
