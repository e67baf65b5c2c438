// Network adapters of the calling thread's network namespace, and the watch
// that tells when their links or addresses change.
//
// The list comes from getifaddrs (names, flags, addresses with their
// prefixes, the hardware address and type of each link) and a socket query
// of the MTU; all of these answer for the namespace of the caller. Whether a
// link is Wi-Fi is read from /sys/class/net/<name>/wireless, but only when
// that folder's ifindex is the link's own: a sysfs mounted for another
// namespace must not lend its links' properties to ours.
//
// The watch is a NETLINK_ROUTE socket subscribed to link, IPv4 address and
// IPv6 address changes. Its descriptor is readable in a poll when a change
// arrived; draining it tells how many relevant messages came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OsPlatNicAddress
{
    bool blIpv6 = false;
    uint8_t abAddress[16] = {}; // 4 bytes for IPv4
    uint8_t u8PrefixLength = 0;
};

struct OsPlatNic
{
    uint32_t u32Index = 0;
    std::string strName;
    uint8_t abMac[32] = {};
    size_t sizetMac = 0;
    uint32_t u32HardwareType = 0; // ARPHRD_* (1 Ethernet, 772 loopback)
    bool blUp = false;            // administratively up and running
    bool blLoopback = false;
    bool blMulticast = false;
    bool blWireless = false;
    uint32_t u32Mtu = 0;
    std::vector<OsPlatNicAddress> vaddress;
};

// The adapters in interface index order; false (last error set) when the
// system could not be asked.
bool OsPlatNicList(std::vector<OsPlatNic>* a_pvnic);

// The change watch: a descriptor, or -1 with the last error set.
int OsPlatNicWatchOpen();
// The changes one drain of the watch saw, by the kinds the adapter object
// tells apart: an interface or address that came, one that went, a change
// of an existing link's parameters (its flags), and messages the kernel
// dropped for lack of room (anything may have changed then).
struct OsPlatNicChanges
{
    uint32_t u32Added;
    uint32_t u32Removed;
    uint32_t u32Parameters;
    uint32_t u32Lost;
};
// Reads every waiting message: how many were link or address changes
// (0 when nothing relevant waited), and by kind when asked.
uint32_t OsPlatNicWatchDrain(int a_iFd, OsPlatNicChanges* a_posplatnicchanges = nullptr);
void OsPlatNicWatchClose(int a_iFd);
