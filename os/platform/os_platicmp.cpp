// ICMP echo sockets and the check of a reply.
#include "os_platicmp.h"

#include "os_platerror.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

bool OsPlatIcmpResolve(const char* a_szHost, uint32_t* a_pu32Address)
{
    if (!a_szHost || !*a_szHost)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    // AF_INET makes the cast to sockaddr_in below valid, and naming one socket type avoids
    // repeated entries for the same address.
    addrinfo addrinfoHints = {};
    addrinfoHints.ai_family = AF_INET;
    addrinfoHints.ai_socktype = SOCK_RAW;
    addrinfo* paddrinfo = nullptr;
    if (getaddrinfo(a_szHost, nullptr, &addrinfoHints, &paddrinfo) != 0 || !paddrinfo)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    *a_pu32Address = ntohl(reinterpret_cast<const sockaddr_in*>(paddrinfo->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(paddrinfo);
    return true;
}

bool OsPlatIcmpOpen(OsPlatIcmpSocket* a_picmpsocket)
{
    // blRaw records which kind was opened, and with it whether received datagrams carry the IP
    // header. Any failure of the raw socket leads to the ping socket, so the error reported is
    // that of the second attempt.
    a_picmpsocket->iFd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    a_picmpsocket->blRaw = a_picmpsocket->iFd >= 0;
    if (a_picmpsocket->iFd < 0)
    {
        a_picmpsocket->iFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (a_picmpsocket->iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    int iTtl = 255;
    if (setsockopt(a_picmpsocket->iFd, IPPROTO_IP, IP_TTL, &iTtl, sizeof(iTtl)) != 0)
    {
        // The error is recorded before the close, which could overwrite errno.
        OsPlatSetLastErrorFromErrno();
        OsPlatIcmpClose(a_picmpsocket);
        return false;
    }
    return true;
}

void OsPlatIcmpClose(OsPlatIcmpSocket* a_picmpsocket)
{
    if (a_picmpsocket->iFd >= 0)
    {
        close(a_picmpsocket->iFd);
    }
    // Resetting the descriptor makes a second close harmless and keeps a reused number from being
    // closed by mistake.
    a_picmpsocket->iFd = -1;
}

uint16_t OsPlatIcmpIdentifier(const OsPlatIcmpSocket& a_icmpsocket, uint16_t a_u16Own)
{
    if (a_icmpsocket.blRaw)
    {
        return a_u16Own;
    }
    // A ping socket's identifier is its local port, as the kernel reports it. If that cannot be
    // read, the caller's own identifier is returned.
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    if (getsockname(a_icmpsocket.iFd, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen) != 0)
    {
        return a_u16Own;
    }
    // The kernel writes its port into the request as it lies in memory;
    // identifiers are compared the same way.
    return sockaddrin.sin_port;
}

bool OsPlatIcmpSend(const OsPlatIcmpSocket& a_icmpsocket, uint32_t a_u32Address, const void* a_pvMessage,
                    size_t a_sizetMessage)
{
    sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_addr.s_addr = htonl(a_u32Address);
    ssize_t ssize;
    // Only an interrupted call is repeated. A full send buffer on this non-blocking socket counts
    // as a failure.
    do
    {
        ssize = sendto(a_icmpsocket.iFd, a_pvMessage, a_sizetMessage, 0, reinterpret_cast<const sockaddr*>(&sockaddrin),
                       sizeof(sockaddrin));
    } while (ssize < 0 && errno == EINTR);
    if (ssize != static_cast<ssize_t>(a_sizetMessage))
    {
        // A short count leaves no meaningful errno, so EMSGSIZE stands in for it.
        OsPlatSetLastErrorFromErrno(ssize < 0 ? errno : EMSGSIZE);
        return false;
    }
    return true;
}

int64_t OsPlatIcmpReceive(const OsPlatIcmpSocket& a_icmpsocket, void* a_pvBuffer, size_t a_sizetBuffer,
                          uint32_t* a_pu32From)
{
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    for (;;)
    {
        // A datagram longer than the buffer is cut to fit and its rest is lost; the returned
        // length is what was stored.
        ssize_t ssize = recvfrom(a_icmpsocket.iFd, a_pvBuffer, a_sizetBuffer, 0, reinterpret_cast<sockaddr*>(&sockaddrin),
                                 &socklen);
        if (ssize >= 0)
        {
            *a_pu32From = ntohl(sockaddrin.sin_addr.s_addr);
            return ssize;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // An empty queue is no failure, so the last error stays untouched.
            return 0;
        }
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
}

bool OsPlatIcmpIsEchoReply(const uint8_t* a_pu8Datagram, size_t a_sizetDatagram, bool a_blIpHeader,
                           uint32_t a_u32From, uint32_t a_u32Target, uint16_t a_u16Id, uint16_t a_u16Sequence)
{
    // The sender is compared first, which drops the traffic of other hosts that a raw socket also
    // delivers.
    if (!a_pu8Datagram || a_u32From != a_u32Target)
    {
        return false;
    }
    size_t sizetOffset = 0;
    if (a_blIpHeader)
    {
        if (a_sizetDatagram < 20 || (a_pu8Datagram[0] >> 4) != 4)
        {
            return false;
        }
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options.
        // 0x44 would give 16, less than the smallest header, and is refused.
        sizetOffset = static_cast<size_t>(a_pu8Datagram[0] & 0x0F) * 4;
        if (sizetOffset < 20)
        {
            return false;
        }
    }
    // The ICMP header takes 8 bytes, so after a 20-byte IP header at least 28 are needed. The
    // reads below rely on this.
    if (a_sizetDatagram < sizetOffset + 8)
    {
        return false;
    }
    const uint8_t* pu8Icmp = a_pu8Datagram + sizetOffset;
    // Identifier and sequence travel as the requester wrote them: bytes 4-5
    // and 6-7 in the byte order of the request (little-endian here).
    uint16_t u16Id = static_cast<uint16_t>(pu8Icmp[4] | (pu8Icmp[5] << 8));
    // Bytes 0x34 0x12 give 0x1234.
    uint16_t u16Sequence = static_cast<uint16_t>(pu8Icmp[6] | (pu8Icmp[7] << 8));
    // On loopback the request itself comes back with the same identifier and sequence, but with
    // type 8, so the type test drops it.
    return pu8Icmp[0] == 0 && pu8Icmp[1] == 0 && u16Id == a_u16Id && u16Sequence == a_u16Sequence;
}
