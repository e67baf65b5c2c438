// The description of one network adapter address, as the multicast DNS
// sockets, the received datagrams and the DNS record store carry it: each
// keeps a whole copy, so the record is a flat value of fixed-size fields.
#pragma once

#include "os_cosusb.h"

#include <netinet/in.h>

#include <cstdint>

// Address families of an adapter address (the values the records carry).
constexpr int32_t OS_NIC_FAMILY_IPV4 = 2;
constexpr int32_t OS_NIC_FAMILY_IPV6 = 23;

struct OsNicAddress
{
    int32_t lFamily;          // OS_NIC_FAMILY_IPV4 or OS_NIC_FAMILY_IPV6
    uint32_t ulIndex;         // interface index
    ::eosusbwire eosusbwire;  // OS_USBWIRE_ETHER or OS_USBWIRE_WIFI
    sockaddr_in sockaddrin;   // the adapter's IPv4 address (family, port, address)
    uint8_t abIpv6[16];       // the adapter's IPv6 address
    char szDnsSuffix[128];
    char szDescription[256];
    char szFriendlyName[256];
    char szGuid[64];          // braced, lower case
    OsUsbSsid osusbssid;      // the Wi-Fi network; empty for a wired adapter
    uint32_t ulMtu;
    // The length of the address's network prefix: which sources are on the
    // adapter's link (answers from elsewhere are dropped).
    uint8_t u8PrefixLength;
};
static_assert(sizeof(sockaddr_in) == 16);
