// Multicast DNS sockets: UDP port 5353 on the groups 224.0.0.251 and
// ff02::fb, one receiving and one sending socket per adapter address.
//
// Sharing the port. A local responder (or another monitor) may already own
// port 5353; every socket here sets SO_REUSEADDR and SO_REUSEPORT so that
// they all bind it. Linux lets only sockets of the same user share a port
// through SO_REUSEPORT; SO_REUSEADDR alone is enough for multicast receivers
// of different users.
//
// Attribution. A socket bound to the any-address would, by Linux's default,
// get the traffic of every group joined by any socket of the process on any
// interface (IP_MULTICAST_ALL). It is switched off so that a receiving socket
// gets only the group it joined on its own interface, and IP_PKTINFO /
// IPV6_RECVPKTINFO report the interface a datagram really came in on, which
// the receiver checks against the adapter of the socket.
//
// Every socket is non-blocking and close-on-exec; a descriptor is readable
// in a poll when a datagram waits. Failures set the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t OS_PLATMDNS_PORT = 5353;

// Where a datagram came from and where it arrived.
struct OsPlatMdnsPeer
{
    bool blIpv6 = false;
    uint8_t abSource[16] = {};   // 4 bytes for IPv4
    uint16_t u16SourcePort = 0;
    uint32_t u32Index = 0;        // the interface it came in on (0 when unknown)
    uint8_t abDestination[16] = {}; // the group, or our unicast address
};

// The receiving socket of a family: any-address port 5353 with the sharing
// and attribution options above. -1 on failure, with *a_pszStep naming the
// call that failed ("socket", "setsockopt(SO_REUSEADDR)", "bind", ...).
int OsPlatMdnsReceiveOpen(bool a_blIpv6, uint32_t a_u32Hops, const char** a_pszStep);
// Joins or leaves the group: IPv4 on the adapter's address (and interface
// index), IPv6 on the interface index.
bool OsPlatMdnsMembership(int a_iFd, bool a_blJoin, bool a_blIpv6, const uint8_t* a_pu8Ipv4, uint32_t a_u32Index);
// The sending socket: bound to the adapter's address and port 5353, the
// group's outgoing interface that adapter, multicast loopback on (a local
// responder hears us), the hop limit as given. Also receives unicast answers.
// A failed loopback option is reported through *a_pblLoopFailed only.
int OsPlatMdnsSendOpen(bool a_blIpv6, const uint8_t* a_pu8Address, uint32_t a_u32Index, uint32_t a_u32Hops,
                       const char** a_pszStep, bool* a_pblLoopFailed);
// Receives one datagram: its length (0 is an empty datagram), -1 when none
// waits, -2 on failure.
int64_t OsPlatMdnsReceive(int a_iFd, void* a_pvBuffer, size_t a_sizetBuffer, OsPlatMdnsPeer* a_ppeer);
// Sends the datagram to the family's group, port 5353: true when the whole
// datagram went out.
bool OsPlatMdnsSend(int a_iFd, bool a_blIpv6, uint32_t a_u32Index, const void* a_pvData, size_t a_sizetData);
void OsPlatMdnsClose(int a_iFd);

// True when the source lies on the adapter's link: IPv4 in the adapter's
// prefix; IPv6 link-local (fe80::/10) or in the adapter's prefix.
bool OsPlatMdnsOnLink(bool a_blIpv6, const uint8_t* a_pu8Source, const uint8_t* a_pu8Adapter,
                      uint8_t a_u8PrefixLength);
