// ICMP echo over IPv4: a raw socket where the process may open one (root or
// CAP_NET_RAW), else the kernel's unprivileged ping socket. A raw socket sees
// every ICMP message of the machine, its own requests on loopback included,
// so replies are told apart by OsPlatIcmpIsEchoReply.
#pragma once

#include <cstddef>
#include <cstdint>

struct OsPlatIcmpSocket
{
    int iFd = -1;
    bool blRaw = false; // received datagrams start with the IP header
};

// Resolves a name or dotted text to its first IPv4 address (host order).
bool OsPlatIcmpResolve(const char* a_szHost, uint32_t* a_pu32Address);
// Opens the socket, non-blocking, with a time-to-live of 255. False with the
// last error set when neither kind can be opened.
bool OsPlatIcmpOpen(OsPlatIcmpSocket* a_picmpsocket);
void OsPlatIcmpClose(OsPlatIcmpSocket* a_picmpsocket);
// The identifier that the replies to this socket's requests carry: the
// caller's own for a raw socket; the kernel puts its own into requests of a
// ping socket (known once the first request went out).
uint16_t OsPlatIcmpIdentifier(const OsPlatIcmpSocket& a_icmpsocket, uint16_t a_u16Own);
// Sends the message to the address: false with the last error set.
bool OsPlatIcmpSend(const OsPlatIcmpSocket& a_icmpsocket, uint32_t a_u32Address, const void* a_pvMessage,
                    size_t a_sizetMessage);
// One waiting datagram and its sender: its length, 0 when none waits, -1 on failure.
int64_t OsPlatIcmpReceive(const OsPlatIcmpSocket& a_icmpsocket, void* a_pvBuffer, size_t a_sizetBuffer,
                          uint32_t* a_pu32From);

// True when the datagram is an echo reply (type 0, code 0) from the target
// with the identifier and sequence number of the request. With a_blIpHeader
// the datagram starts with an IPv4 header of its stated length.
bool OsPlatIcmpIsEchoReply(const uint8_t* a_pu8Datagram, size_t a_sizetDatagram, bool a_blIpHeader,
                           uint32_t a_u32From, uint32_t a_u32Target, uint16_t a_u16Id, uint16_t a_u16Sequence);
