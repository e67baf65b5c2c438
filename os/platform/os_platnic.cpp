// Network adapters from getifaddrs, and the netlink change watch.
#include "os_platnic.h"

#include "os_platerror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace
{
uint8_t PrefixLength(const uint8_t* a_pu8Mask, size_t a_sizetBytes)
{
    uint8_t u8Length = 0;
    for (size_t ii = 0; ii < a_sizetBytes; ++ii)
    {
        for (int iBit = 7; iBit >= 0; --iBit)
        {
            if (!(a_pu8Mask[ii] & (1u << iBit)))
            {
                return u8Length;
            }
            ++u8Length;
        }
    }
    return u8Length;
}

// The sysfs number of the link of that name, or 0 when there is none.
uint32_t SysfsIndex(const std::string& a_strName)
{
    const std::string strPath = "/sys/class/net/" + a_strName + "/ifindex";
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return 0;
    }
    // The buffer is zeroed and one byte is held back from the read, so strtoul finds a terminated
    // string and stops at the newline.
    char ach[32] = {};
    ssize_t ssize = read(iFd, ach, sizeof(ach) - 1);
    close(iFd);
    return ssize > 0 ? static_cast<uint32_t>(std::strtoul(ach, nullptr, 10)) : 0;
}

bool IsWireless(const OsPlatNic& a_nic)
{
    // A "/" in the name would lead the path to another folder. A missing sysfs entry reads as
    // index 0, which differs from a listed adapter's index, so the answer is then false.
    if (a_nic.strName.find('/') != std::string::npos || SysfsIndex(a_nic.strName) != a_nic.u32Index)
    {
        return false;
    }
    struct stat st;
    return stat(("/sys/class/net/" + a_nic.strName + "/wireless").c_str(), &st) == 0 ||
           stat(("/sys/class/net/" + a_nic.strName + "/phy80211").c_str(), &st) == 0;
}

// Returns 0 when the MTU cannot be learned, also for a negative descriptor, so the caller need not
// check its socket.
uint32_t Mtu(int a_iFd, const std::string& a_strName)
{
    ifreq ifr = {};
    // The name must leave room for its terminating zero: with the 16 bytes of ifr_name, 15
    // characters fit. The zero itself comes from the cleared ifreq, as the copy leaves it out.
    if (a_iFd < 0 || a_strName.size() >= sizeof(ifr.ifr_name))
    {
        return 0;
    }
    std::memcpy(ifr.ifr_name, a_strName.c_str(), a_strName.size());
    return ioctl(a_iFd, SIOCGIFMTU, &ifr) == 0 ? static_cast<uint32_t>(ifr.ifr_mtu) : 0;
}
} // namespace

// getifaddrs gives one entry per address, so an adapter may appear several times. The entries are
// merged in a map keyed by interface index, whose order is the order of the result; MTU and Wi-Fi
// are filled in afterwards, once per adapter.
bool OsPlatNicList(std::vector<OsPlatNic>* a_pvnic)
{
    a_pvnic->clear();
    ifaddrs* pifaddrs = nullptr;
    if (getifaddrs(&pifaddrs) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    std::map<uint32_t, OsPlatNic> mapnic;
    for (ifaddrs* p = pifaddrs; p; p = p->ifa_next)
    {
        if (!p->ifa_name)
        {
            continue;
        }
        // Zero means the name no longer resolves, for instance because the link went away after
        // the list was taken. The entry is dropped.
        const uint32_t u32Index = if_nametoindex(p->ifa_name);
        if (!u32Index)
        {
            continue;
        }
        // The first entry of an index creates the adapter and later ones find it again. Name and
        // flags are rewritten each time, while addresses accumulate.
        OsPlatNic& nic = mapnic[u32Index];
        nic.u32Index = u32Index;
        nic.strName = p->ifa_name;
        // Both flags are needed: an enabled Ethernet port without a cable has IFF_UP but not
        // IFF_RUNNING.
        nic.blUp = (p->ifa_flags & IFF_UP) && (p->ifa_flags & IFF_RUNNING);
        nic.blLoopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        nic.blMulticast = (p->ifa_flags & IFF_MULTICAST) != 0;
        // The adapter is already in the map here, so one without an address is still listed.
        if (!p->ifa_addr)
        {
            continue;
        }
        if (p->ifa_addr->sa_family == AF_PACKET)
        {
            const sockaddr_ll* psockaddrll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
            nic.u32HardwareType = psockaddrll->sll_hatype;
            // The length is limited twice, by our array and by the 8 bytes of sll_addr. A 20-byte
            // hardware address is therefore stored as its first 8 bytes, and the copy never reads
            // past the field.
            nic.sizetMac = std::min<size_t>(psockaddrll->sll_halen, sizeof(nic.abMac));
            nic.sizetMac = std::min<size_t>(nic.sizetMac, sizeof(psockaddrll->sll_addr));
            std::memcpy(nic.abMac, psockaddrll->sll_addr, nic.sizetMac);
        }
        else if (p->ifa_addr->sa_family == AF_INET)
        {
            OsPlatNicAddress address;
            std::memcpy(address.abAddress, &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
            // Without a netmask the prefix length keeps its default of 0.
            if (p->ifa_netmask)
            {
                address.u8PrefixLength = PrefixLength(
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr),
                    4);
            }
            nic.vaddress.push_back(address);
        }
        else if (p->ifa_addr->sa_family == AF_INET6)
        {
            OsPlatNicAddress address;
            address.blIpv6 = true;
            std::memcpy(address.abAddress, &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
            if (p->ifa_netmask)
            {
                address.u8PrefixLength = PrefixLength(reinterpret_cast<const uint8_t*>(
                                                          &reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask)->sin6_addr),
                                                      16);
            }
            nic.vaddress.push_back(address);
        }
    }
    // Names and addresses have been copied into the map by now; the pointers into this list are
    // invalid from here on.
    freeifaddrs(pifaddrs);
    // Only a handle for the MTU query. If it cannot be opened the list still succeeds, with every
    // MTU 0.
    int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto& pair : mapnic)
    {
        pair.second.u32Mtu = Mtu(iFd, pair.second.strName);
        // Relies on the name and index set in the loop above.
        pair.second.blWireless = IsWireless(pair.second);
        a_pvnic->push_back(pair.second);
    }
    if (iFd >= 0)
    {
        close(iFd);
    }
    return true;
}

int OsPlatNicWatchOpen()
{
    int iFd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    sockaddr_nl sockaddrnl = {};
    sockaddrnl.nl_family = AF_NETLINK;
    // The subscription takes effect with the bind. Changes made before it are not reported, so a
    // list taken earlier may already be out of date.
    sockaddrnl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(iFd, reinterpret_cast<sockaddr*>(&sockaddrnl), sizeof(sockaddrnl)) != 0)
    {
        // The error is saved before close(), which may change errno.
        OsPlatSetLastErrorFromErrno();
        close(iFd);
        return -1;
    }
    return iFd;
}

// Reads until the socket has nothing left, which depends on the descriptor being non-blocking, as
// OsPlatNicWatchOpen makes it. One datagram may hold several messages.
uint32_t OsPlatNicWatchDrain(int a_iFd, OsPlatNicChanges* a_posplatnicchanges)
{
    OsPlatNicChanges osplatnicchanges = {};
    uint32_t u32Changes = 0;
    // Aligned because the bytes are read in place as nlmsghdr structures.
    alignas(nlmsghdr) char achBuffer[16384];
    for (;;)
    {
        ssize_t ssize = recv(a_iFd, achBuffer, sizeof(achBuffer), 0);
        if (ssize < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            if (errno == ENOBUFS)
            {
                // Messages were lost: something changed for sure.
                ++u32Changes;
                // The overrun is reported as an error of its own, and messages still queued can be
                // read after it, so the loop goes on.
                ++osplatnicchanges.u32Lost;
                continue;
            }
            // Normally EAGAIN, meaning the queue is empty. Other errors end the drain too, and the
            // counts so far are returned.
            break;
        }
        if (ssize == 0)
        {
            break;
        }
        // A signed variable because NLMSG_NEXT subtracts each message's aligned length from it,
        // and NLMSG_OK ends the walk when too little remains.
        int iLength = static_cast<int>(ssize);
        for (nlmsghdr* pnlmsghdr = reinterpret_cast<nlmsghdr*>(achBuffer); NLMSG_OK(pnlmsghdr, iLength);
             pnlmsghdr = NLMSG_NEXT(pnlmsghdr, iLength))
        {
            switch (pnlmsghdr->nlmsg_type)
            {
            case RTM_NEWLINK:
            {
                // A new link reports every field as changed; an existing
                // one only the flags that changed.
                const ifinfomsg* pifinfomsg = static_cast<const ifinfomsg*>(NLMSG_DATA(pnlmsghdr));
                // The length is tested first, so ifi_change is read only when the message is long
                // enough to hold it. A shorter message counts as a parameter change.
                const bool blNew = pnlmsghdr->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)) &&
                                   pifinfomsg->ifi_change == 0xFFFFFFFFu;
                ++(blNew ? osplatnicchanges.u32Added : osplatnicchanges.u32Parameters);
                ++u32Changes;
                break;
            }
            case RTM_NEWADDR:
                ++osplatnicchanges.u32Added;
                ++u32Changes;
                break;
            case RTM_DELLINK:
            case RTM_DELADDR:
                ++osplatnicchanges.u32Removed;
                ++u32Changes;
                break;
            default:
                break;
            }
        }
    }
    if (a_posplatnicchanges)
    {
        *a_posplatnicchanges = osplatnicchanges;
    }
    // The total equals the sum of the four kinds: one new link, one removed address and one
    // overrun give 3.
    return u32Changes;
}

void OsPlatNicWatchClose(int a_iFd)
{
    // Accepts the -1 of a failed open and does nothing.
    if (a_iFd >= 0)
    {
        close(a_iFd);
    }
}
