// Multicast DNS sockets on Linux (see the header for the sharing and
// attribution options).
#include "os_platmdns.h"

#include "os_platerror.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29 // Linux 4.20 and later; older C headers lack the name
#endif

namespace
{
const uint8_t s_abGroupIpv4[4] = {224, 0, 0, 251};
const uint8_t s_abGroupIpv6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// Common exit of the open functions: records the error, names the failed step if the caller asked
// for it, closes the socket and returns -1. The error is recorded first because close may
// overwrite errno. The step must be a string literal or live as long, since only its pointer is
// handed on.
int Fail(int a_iFd, const char** a_pszStep, const char* a_szStep)
{
    OsPlatSetLastErrorFromErrno();
    if (a_pszStep)
    {
        *a_pszStep = a_szStep;
    }
    if (a_iFd >= 0)
    {
        // Puts back the errno of the failed step, whatever close did to it.
        int iErrno = errno;
        close(a_iFd);
        errno = iErrno;
    }
    return -1;
}

bool SetInt(int a_iFd, int a_iLevel, int a_iName, int a_iValue)
{
    return setsockopt(a_iFd, a_iLevel, a_iName, &a_iValue, sizeof(a_iValue)) == 0;
}

// The socket of the family with the options both kinds share: port sharing
// with a responder already on the machine.
int OpenShared(bool a_blIpv6, const char** a_pszStep)
{
    // Non-blocking, so a receive with nothing waiting returns at once, and close-on-exec, so
    // programs started by this process do not inherit the socket.
    int iFd = socket(a_blIpv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (iFd < 0)
    {
        return Fail(-1, a_pszStep, "socket");
    }
    // Both reuse options must be set before bind, which is where the port conflict would show;
    // that is why they belong here and not after the socket is handed back.
    if (!SetInt(iFd, SOL_SOCKET, SO_REUSEADDR, 1))
    {
        return Fail(iFd, a_pszStep, "setsockopt(SO_REUSEADDR)");
    }
    if (!SetInt(iFd, SOL_SOCKET, SO_REUSEPORT, 1))
    {
        return Fail(iFd, a_pszStep, "setsockopt(SO_REUSEPORT)");
    }
    // Without this an IPv6 socket bound to the wildcard address would also claim the IPv4 side of
    // the port and could clash with the separate IPv4 socket.
    if (a_blIpv6 && !SetInt(iFd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    {
        return Fail(iFd, a_pszStep, "setsockopt(IPV6_V6ONLY)");
    }
    // Only the groups this socket joined, on the interface it joined them on.
    if (!SetInt(iFd, a_blIpv6 ? IPPROTO_IPV6 : IPPROTO_IP, a_blIpv6 ? IPV6_MULTICAST_ALL : IP_MULTICAST_ALL, 0))
    {
        return Fail(iFd, a_pszStep, a_blIpv6 ? "setsockopt(IPV6_MULTICAST_ALL)" : "setsockopt(IP_MULTICAST_ALL)");
    }
    // Asks the kernel to attach the arrival interface and destination address to each datagram.
    // OsPlatMdnsReceive takes both from these control messages, as the socket address gives only
    // the sender.
    if (!SetInt(iFd, a_blIpv6 ? IPPROTO_IPV6 : IPPROTO_IP, a_blIpv6 ? IPV6_RECVPKTINFO : IP_PKTINFO, 1))
    {
        return Fail(iFd, a_pszStep, a_blIpv6 ? "setsockopt(IPV6_RECVPKTINFO)" : "setsockopt(IP_PKTINFO)");
    }
    return iFd;
}

// Binds to the mDNS port. A null address leaves the zeroed structure as it is, which is the
// wildcard address; otherwise it must point to 16 bytes for IPv6 or 4 for IPv4, in network order.
bool Bind(int a_iFd, bool a_blIpv6, const uint8_t* a_pu8Address, uint32_t a_u32Index)
{
    if (a_blIpv6)
    {
        sockaddr_in6 sockaddrin6 = {};
        sockaddrin6.sin6_family = AF_INET6;
        sockaddrin6.sin6_port = htons(OS_PLATMDNS_PORT);
        if (a_pu8Address)
        {
            std::memcpy(&sockaddrin6.sin6_addr, a_pu8Address, 16);
            // A link-local address is only meaningful with its interface.
            if (a_pu8Address[0] == 0xfe && (a_pu8Address[1] & 0xc0) == 0x80)
            {
                // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0x95
                // & 0xc0 is 0x80, while 0xc5 & 0xc0 is 0xc0 and does not. Without the scope the
                // kernel cannot tell which link is meant and the bind fails.
                sockaddrin6.sin6_scope_id = a_u32Index;
            }
        }
        return bind(a_iFd, reinterpret_cast<sockaddr*>(&sockaddrin6), sizeof(sockaddrin6)) == 0;
    }
    sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(OS_PLATMDNS_PORT);
    if (a_pu8Address)
    {
        std::memcpy(&sockaddrin.sin_addr, a_pu8Address, 4);
    }
    return bind(a_iFd, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin)) == 0;
}
} // namespace

// Opens a socket bound to the port but in no group yet. As delivery is limited to joined groups,
// multicast arrives only after OsPlatMdnsMembership has joined one on an interface.
int OsPlatMdnsReceiveOpen(bool a_blIpv6, uint32_t a_u32Hops, const char** a_pszStep)
{
    int iFd = OpenShared(a_blIpv6, a_pszStep);
    if (iFd < 0)
    {
        return -1;
    }
    // The hop limit of anything this socket might send; a failure changes
    // nothing that matters for receiving, so it is not fatal.
    if (!a_blIpv6)
    {
        SetInt(iFd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(a_u32Hops));
    }
    // The wildcard address is needed here: on Linux a socket bound to an adapter's unicast address
    // is not given datagrams sent to a group.
    if (!Bind(iFd, a_blIpv6, nullptr, 0))
    {
        return Fail(iFd, a_pszStep, "bind");
    }
    return iFd;
}

// Joins or leaves the group on one interface, so a socket serving several interfaces needs one
// call for each. A leave must name the same interface as its join. Joining twice or leaving a
// group not joined is reported by the kernel as an error and returns false.
bool OsPlatMdnsMembership(int a_iFd, bool a_blJoin, bool a_blIpv6, const uint8_t* a_pu8Ipv4, uint32_t a_u32Index)
{
    int iResult;
    if (a_blIpv6)
    {
        ipv6_mreq mreq = {};
        std::memcpy(&mreq.ipv6mr_multiaddr, s_abGroupIpv6, 16);
        mreq.ipv6mr_interface = a_u32Index;
        iResult = setsockopt(a_iFd, IPPROTO_IPV6, a_blJoin ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &mreq,
                             sizeof(mreq));
    }
    else
    {
        ip_mreqn mreqn = {};
        std::memcpy(&mreqn.imr_multiaddr, s_abGroupIpv4, 4);
        if (a_pu8Ipv4)
        {
            std::memcpy(&mreqn.imr_address, a_pu8Ipv4, 4);
        }
        // A nonzero index picks the interface and takes precedence over the address; the address
        // decides only when the index is 0.
        mreqn.imr_ifindex = static_cast<int>(a_u32Index);
        iResult = setsockopt(a_iFd, IPPROTO_IP, a_blJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreqn,
                             sizeof(mreqn));
    }
    if (iResult != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Opens a socket tied to one adapter, so sending on several adapters takes one socket each. For
// IPv4 the address must point to 4 bytes, as it is copied without a null test.
int OsPlatMdnsSendOpen(bool a_blIpv6, const uint8_t* a_pu8Address, uint32_t a_u32Index, uint32_t a_u32Hops,
                       const char** a_pszStep, bool* a_pblLoopFailed)
{
    if (a_pblLoopFailed)
    {
        *a_pblLoopFailed = false;
    }
    int iFd = OpenShared(a_blIpv6, a_pszStep);
    if (iFd < 0)
    {
        return -1;
    }
    if (a_blIpv6)
    {
        if (!SetInt(iFd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<int>(a_u32Hops)))
        {
            return Fail(iFd, a_pszStep, "setsockopt(IPV6_MULTICAST_HOPS)");
        }
        // Loopback lets other programs on this machine that joined the group hear what is sent
        // here.
        if (!SetInt(iFd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1))
        {
            return Fail(iFd, a_pszStep, "setsockopt(IPV6_MULTICAST_LOOP)");
        }
        // Fixes the outgoing interface for multicast; otherwise the routing table would choose
        // one, which may not be the adapter meant on a machine with several.
        if (!SetInt(iFd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(a_u32Index)))
        {
            return Fail(iFd, a_pszStep, "setsockopt(IPV6_MULTICAST_IF)");
        }
    }
    else
    {
        if (!SetInt(iFd, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<int>(a_u32Hops)))
        {
            return Fail(iFd, a_pszStep, "setsockopt(IP_MULTICAST_TTL)");
        }
        // For IPv4 a failure here does not stop the open: the socket can still reach other
        // machines, and the caller learns of it through the flag.
        if (!SetInt(iFd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) && a_pblLoopFailed)
        {
            *a_pblLoopFailed = true;
        }
        ip_mreqn mreqn = {};
        std::memcpy(&mreqn.imr_address, a_pu8Address, 4);
        mreqn.imr_ifindex = static_cast<int>(a_u32Index);
        if (setsockopt(iFd, IPPROTO_IP, IP_MULTICAST_IF, &mreqn, sizeof(mreqn)) != 0)
        {
            return Fail(iFd, a_pszStep, "setsockopt(IP_MULTICAST_IF)");
        }
    }
    // Binding to the adapter's address makes it the source address of what is sent, with the mDNS
    // port as source port.
    if (!Bind(iFd, a_blIpv6, a_pu8Address, a_u32Index))
    {
        return Fail(iFd, a_pszStep, "bind");
    }
    return iFd;
}

// Takes one datagram and returns its length, which may be 0 for an empty one, -1 when nothing is
// waiting, or -2 for a real failure. The peer is written only on success, so callers must check
// for a negative result before using it.
int64_t OsPlatMdnsReceive(int a_iFd, void* a_pvBuffer, size_t a_sizetBuffer, OsPlatMdnsPeer* a_ppeer)
{
    sockaddr_storage sockaddrstorage = {};
    iovec iov = {a_pvBuffer, a_sizetBuffer};
    // Aligned for cmsghdr because the CMSG macros read headers directly out of this buffer.
    alignas(cmsghdr) char achControl[256];
    msghdr msg = {};
    msg.msg_name = &sockaddrstorage;
    msg.msg_namelen = sizeof(sockaddrstorage);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = achControl;
    msg.msg_controllen = sizeof(achControl);
    ssize_t ssize;
    // A signal may interrupt the call before any data arrives; that is no failure, so the call is
    // repeated.
    do
    {
        ssize = recvmsg(a_iFd, &msg, 0);
    } while (ssize < 0 && errno == EINTR);
    if (ssize < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
    *a_ppeer = OsPlatMdnsPeer();
    if (sockaddrstorage.ss_family == AF_INET6)
    {
        const sockaddr_in6* psockaddrin6 = reinterpret_cast<const sockaddr_in6*>(&sockaddrstorage);
        a_ppeer->blIpv6 = true;
        std::memcpy(a_ppeer->abSource, &psockaddrin6->sin6_addr, 16);
        a_ppeer->u16SourcePort = ntohs(psockaddrin6->sin6_port);
    }
    else
    {
        const sockaddr_in* psockaddrin = reinterpret_cast<const sockaddr_in*>(&sockaddrstorage);
        std::memcpy(a_ppeer->abSource, &psockaddrin->sin_addr, 4);
        a_ppeer->u16SourcePort = ntohs(psockaddrin->sin_port);
    }
    // The order of control messages is not relied on: each is tested by level and type. If no
    // packet information came, the interface and destination keep the defaults of the reset peer.
    for (cmsghdr* pcmsghdr = CMSG_FIRSTHDR(&msg); pcmsghdr; pcmsghdr = CMSG_NXTHDR(&msg, pcmsghdr))
    {
        if (pcmsghdr->cmsg_level == IPPROTO_IP && pcmsghdr->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo pktinfo;
            // Copied out rather than read through a cast pointer, since CMSG_DATA does not promise
            // suitable alignment for the structure.
            std::memcpy(&pktinfo, CMSG_DATA(pcmsghdr), sizeof(pktinfo));
            a_ppeer->u32Index = static_cast<uint32_t>(pktinfo.ipi_ifindex);
            std::memcpy(a_ppeer->abDestination, &pktinfo.ipi_addr, 4);
        }
        else if (pcmsghdr->cmsg_level == IPPROTO_IPV6 && pcmsghdr->cmsg_type == IPV6_PKTINFO)
        {
            in6_pktinfo pktinfo;
            std::memcpy(&pktinfo, CMSG_DATA(pcmsghdr), sizeof(pktinfo));
            a_ppeer->u32Index = pktinfo.ipi6_ifindex;
            std::memcpy(a_ppeer->abDestination, &pktinfo.ipi6_addr, 16);
        }
    }
    return static_cast<int64_t>(ssize);
}

// Sends one datagram to the group of the given family, which must match the family the socket was
// opened with. The index matters for IPv6 only; an IPv4 socket uses the interface fixed when it
// was opened.
bool OsPlatMdnsSend(int a_iFd, bool a_blIpv6, uint32_t a_u32Index, const void* a_pvData, size_t a_sizetData)
{
    ssize_t ssize;
    do
    {
        if (a_blIpv6)
        {
            sockaddr_in6 sockaddrin6 = {};
            sockaddrin6.sin6_family = AF_INET6;
            sockaddrin6.sin6_port = htons(OS_PLATMDNS_PORT);
            std::memcpy(&sockaddrin6.sin6_addr, s_abGroupIpv6, 16);
            // ff02::fb exists on every link, so the scope says which one is meant.
            sockaddrin6.sin6_scope_id = a_u32Index;
            ssize = sendto(a_iFd, a_pvData, a_sizetData, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sockaddrin6),
                           sizeof(sockaddrin6));
        }
        else
        {
            sockaddr_in sockaddrin = {};
            sockaddrin.sin_family = AF_INET;
            sockaddrin.sin_port = htons(OS_PLATMDNS_PORT);
            std::memcpy(&sockaddrin.sin_addr, s_abGroupIpv4, 4);
            ssize = sendto(a_iFd, a_pvData, a_sizetData, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sockaddrin),
                           sizeof(sockaddrin));
        }
    } while (ssize < 0 && errno == EINTR);
    if (ssize < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return static_cast<size_t>(ssize) == a_sizetData;
}

// A negative descriptor is ignored, so the result of a failed open can be passed here.
void OsPlatMdnsClose(int a_iFd)
{
    if (a_iFd >= 0)
    {
        close(a_iFd);
    }
}

bool OsPlatMdnsOnLink(bool a_blIpv6, const uint8_t* a_pu8Source, const uint8_t* a_pu8Adapter,
                      uint8_t a_u8PrefixLength)
{
    // Routers do not forward link-local addresses, so such a sender is on the link whatever the
    // adapter's address and prefix are.
    if (a_blIpv6 && a_pu8Source[0] == 0xfe && (a_pu8Source[1] & 0xc0) == 0x80)
    {
        return true;
    }
    const unsigned uBits = a_blIpv6 ? 128u : 32u;
    unsigned uPrefix = a_u8PrefixLength;
    // The upper bound also keeps the loop below within the 4 or 16 address bytes.
    if (uPrefix == 0 || uPrefix > uBits)
    {
        // No prefix known: only the adapter's own address counts as on-link.
        uPrefix = uBits;
    }
    for (unsigned ii = 0; ii < uPrefix; ++ii)
    {
        // Bits are counted from the most significant bit of the first byte: bit 22 lies in byte 2
        // under mask 0x80 >> 6, which is 0x02.
        const uint8_t u8Mask = static_cast<uint8_t>(0x80u >> (ii % 8));
        if ((a_pu8Source[ii / 8] & u8Mask) != (a_pu8Adapter[ii / 8] & u8Mask))
        {
            return false;
        }
    }
    return true;
}
