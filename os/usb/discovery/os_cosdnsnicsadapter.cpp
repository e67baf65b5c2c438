// The sockets of one adapter address: a receiving socket on port 5353
// joined to the multicast DNS group on the adapter, and a sending socket
// bound to the adapter's address (see os_platmdns.h for the options).
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_platclock.h"
#include "os_platmdns.h"

namespace
{
// Reads a numeric setting. A missing configuration object or a negative value gives the default,
// while 0 counts as a real setting and is returned.
uint32_t Item(uint32_t a_u32Key, uint32_t a_u32Default)
{
    if (!g_poscfg)
    {
        return a_u32Default;
    }
    long lValue = g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key);
    return lValue < 0 ? a_u32Default : static_cast<uint32_t>(lValue);
}

const char* WireName(int32_t a_i32Wire)
{
    return a_i32Wire == OS_USBWIRE_WIFI ? "wifi" : (a_i32Wire == OS_USBWIRE_ETHER ? "ether" : "unknown");
}
} // namespace

// Opens both sockets for one address and hands them to the socket list. False covers an address
// that is already listed or not allowed as well as a real failure; *a_pblAdded becomes true only
// when a new record was stored.
bool COsDnsNics::AddAdapter(const OsNicAddress* a_posnicaddress, bool* a_pblAdded)
{
    if (a_pblAdded)
    {
        *a_pblAdded = false;
    }
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    if (!a_posnicaddress || !pimpl->m_possocketinfolist || Find(a_posnicaddress))
    {
        return false;
    }
    if (!pimpl->IndexAllowed(a_posnicaddress->ulIndex))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> ForceAdapterIndex skipping...%d", static_cast<int>(a_posnicaddress->ulIndex));
        return false;
    }
    OsSocketInfo ossocketinfo;
    OsSocketInfoInit(&ossocketinfo);
    // The work is done on a copy of the address, and the references and description pointer below
    // point into that copy, which is also what goes into the list.
    ossocketinfo.osnicaddress = *a_posnicaddress;
    const OsNicAddress& osnicaddress = ossocketinfo.osnicaddress;
    const uint32_t u32Index = osnicaddress.ulIndex;
    const char* szDescription = osnicaddress.szDescription;
    if (osnicaddress.lFamily != OS_NIC_FAMILY_IPV4 && osnicaddress.lFamily != OS_NIC_FAMILY_IPV6)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> unrecognized family: %u %s", u32Index, szDescription);
        return false;
    }
    const bool blIpv6 = osnicaddress.lFamily == OS_NIC_FAMILY_IPV6;
    const uint32_t u32Hops = Item(242, 1);
    // Captures the record by reference, so it closes whatever sockets are open at the moment of
    // the call. Each failure after this point has to leave through it, or a descriptor would leak.
    auto fail = [&ossocketinfo]()
    {
        OsPlatMdnsClose(ossocketinfo.iSocketReceive);
        OsPlatMdnsClose(ossocketinfo.iSocketSend);
        return false;
    };

    // The receiving socket and its group membership on this adapter; a
    // membership can fail for a while after an address appears (the link is
    // still coming up), hence the retries.
    const char* szStep = "socket";
    ossocketinfo.iSocketReceive = OsPlatMdnsReceiveOpen(blIpv6, u32Hops, &szStep);
    if (ossocketinfo.iSocketReceive < 0)
    {
        // A failed open is replaced by the "no socket" marker before fail() runs, so the record
        // holds no other negative value.
        ossocketinfo.iSocketReceive = OS_SOCKETINFO_NOSOCKET;
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> %s failed: %u %s", szStep, u32Index, szDescription);
        return fail();
    }
    // IPv6 uses fixed values, while IPv4 reads the configuration. With the defaults a join that
    // keeps failing sleeps 99 x 100 ms = 9.9 s for IPv6 and 9 x 500 ms = 4.5 s for IPv4, and the
    // caller is blocked for that time.
    const uint32_t u32Tries = blIpv6 ? 100 : Item(188, 10);
    const uint32_t u32Delay = blIpv6 ? 100 : Item(189, 500);
    bool blJoined = false;
    // A configured count of 0 still gives one attempt. The pause comes before each retry, so
    // neither a first success nor the last failure is followed by a sleep.
    for (uint32_t ii = 0; ii < (u32Tries ? u32Tries : 1) && !blJoined; ++ii)
    {
        if (ii)
        {
            OsPlatSleepMs(u32Delay);
        }
        blJoined = OsPlatMdnsMembership(ossocketinfo.iSocketReceive, true, blIpv6,
                                        OsNicIpv4(&osnicaddress), u32Index);
    }
    if (!blJoined)
    {
        if (blIpv6)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_ADD_MEMBERSHIP) failed: %u %s", u32Index, szDescription);
        }
        else
        {
            OS_LOG_DBG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_ADD_MEMBERSHIP): %d %u %s", static_cast<int>(u32Tries),
                       u32Index, szDescription);
        }
        return fail();
    }
    char szAddress[64] = "";
    OsNicAddressText(&osnicaddress, szAddress, sizeof(szAddress));
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns add nic index=%u wire=%s desc=%s %s=%s port=5353", u32Index,
               WireName(osnicaddress.eosusbwire), szDescription, blIpv6 ? "ipv6" : "ipv4", szAddress);

    // The sending socket, bound to the adapter's own address.
    bool blLoopFailed = false;
    ossocketinfo.iSocketSend =
        OsPlatMdnsSendOpen(blIpv6, blIpv6 ? osnicaddress.abIpv6 : OsNicIpv4(&osnicaddress), u32Index,
                           u32Hops, &szStep, &blLoopFailed);
    // A failed loopback option is reported but doesn't reject the adapter; only a missing socket
    // does.
    if (blLoopFailed)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IP_MULTICAST_LOOP) failed: %u %s", u32Index, szDescription);
    }
    if (ossocketinfo.iSocketSend < 0)
    {
        ossocketinfo.iSocketSend = OS_SOCKETINFO_NOSOCKET;
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> %s failed: %u %s", szStep, u32Index, szDescription);
        return fail();
    }
    // Once Add succeeds the sockets are left open for the list's record. If it fails nothing else
    // refers to them, so both are closed here.
    if (!pimpl->m_possocketinfolist->Add(&ossocketinfo))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> mdns add failed: %u %s", u32Index, szDescription);
        return fail();
    }
    if (a_pblAdded)
    {
        *a_pblAdded = true;
    }
    return true;
}
