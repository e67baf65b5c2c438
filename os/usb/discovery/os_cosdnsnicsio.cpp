// The wait on every adapter socket, the receive with its checks, and the
// send of a message on every adapter.
//
// Only the monitor thread adds and removes socket records (UpdateList), and
// it is the thread that calls Read and Write: the descriptors of a snapshot
// taken under the list lock stay open while the lock is released for the
// wait or for the sends and their retry delays.
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmdnsmessage.h"
#include "os_cosmem.h"
#include "os_platclock.h"
#include "os_platmdns.h"
#include "os_platnic.h"

#include <cstring>
#include <vector>

namespace
{
// Datagrams taken from one socket per wake, so that a flood on one adapter
// cannot starve the others.
constexpr int s_iReceiveBurst = 32;

struct SocketSnapshot
{
    int iFd;
    OsNicAddress osnicaddress;
};

int32_t Item(uint32_t a_u32Key, int32_t a_i32Default)
{
    if (!g_poscfg)
    {
        return a_i32Default;
    }
    long lValue = g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key);
    return lValue < 0 ? a_i32Default : static_cast<int32_t>(lValue);
}

// Whether the datagram may be taken from that socket: it came in on the
// socket's adapter and from a source on that adapter's link. Anything else
// is dropped with a debug line (mDNS answers from off the link are not
// trusted).
bool Acceptable(const OsPlatMdnsPeer& a_peer, const OsNicAddress& a_osnicaddress)
{
    const bool blIpv6 = a_osnicaddress.lFamily == OS_NIC_FAMILY_IPV6;
    char szSource[64] = "";
    OsDnsAddressToString(blIpv6 ? OS_NIC_FAMILY_IPV6 : OS_NIC_FAMILY_IPV4, a_peer.abSource, szSource, sizeof(szSource));
    if (a_peer.u32Index != 0 && a_peer.u32Index != a_osnicaddress.ulIndex)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns drop, other adapter...%u %u <%s>", a_peer.u32Index,
                   a_osnicaddress.ulIndex, szSource);
        return false;
    }
    const uint8_t* pu8Adapter = blIpv6 ? a_osnicaddress.abIpv6 : OsNicIpv4(&a_osnicaddress);
    if (!OsPlatMdnsOnLink(blIpv6, a_peer.abSource, pu8Adapter, a_osnicaddress.u8PrefixLength))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns drop, source not on link...%u <%s>", a_osnicaddress.ulIndex, szSource);
        return false;
    }
    return true;
}
} // namespace

bool COsDnsNics::Read(COsLnk* a_poslnkQueue, uint32_t a_u32TimeoutMs)
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    COsSocketInfoList* plist = pimpl->m_possocketinfolist;
    if (!a_poslnkQueue || !plist || !pimpl->m_pu8Receive)
    {
        return false;
    }
    // 1. The snapshot: both sockets of every record with a copy of its address.
    std::vector<SocketSnapshot> vsnapshot;
    OsSocketInfo* possocketinfo = plist->GetFirstAndLock("COsDnsNics::Read", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = plist->GetNext(possocketinfo))
    {
        for (int iFd : {possocketinfo->iSocketReceive, possocketinfo->iSocketSend})
        {
            if (iFd != OS_SOCKETINFO_NOSOCKET)
            {
                vsnapshot.push_back({iFd, possocketinfo->osnicaddress});
            }
        }
    }
    plist->Unlock();
    // The wait list: the wake event, the change watch, then the sockets. The
    // event is waited on as a plain descriptor, so that the wait does not
    // take its signal: it stays set until reset (manual reset).
    // Without a watch (no RegisterNotifications) its place stays out of the list.
    const bool blWatch = pimpl->m_iNetlink >= 0;
    const int iFirstSocket = blWatch ? 2 : 1;
    std::vector<OsPlatWaitItem> vitem(static_cast<size_t>(iFirstSocket) + vsnapshot.size());
    vitem[0].iFd = pimpl->m_osplatsyncWake.iFd;
    if (blWatch)
    {
        vitem[1].iFd = pimpl->m_iNetlink;
    }
    for (size_t ii = 0; ii < vsnapshot.size(); ++ii)
    {
        vitem[static_cast<size_t>(iFirstSocket) + ii].iFd = vsnapshot[ii].iFd;
    }
    const int64_t i64Deadline = OsPlatMonotonicNs() + static_cast<int64_t>(a_u32TimeoutMs) * 1000000;
    for (;;)
    {
        // A new adapter's update request, when it is due first, ends the wait.
        int64_t i64Due = pimpl->m_i64UpdateDueNs.load(std::memory_order_acquire);
        const int64_t i64End = i64Due && i64Due < i64Deadline ? i64Due : i64Deadline;
        int64_t i64Left = (i64End - OsPlatMonotonicNs() + 999999) / 1000000;
        int iReady = OsPlatWaitAny(vitem.data(), vitem.size(), static_cast<uint32_t>(i64Left > 0 ? i64Left : 0), nullptr);
        if (iReady == OS_PLATWAIT_TIMEOUT)
        {
            // 2. Nothing came, or the new adapter's time came: the caller
            // looks at the adapters again.
            if (i64Due && OsPlatMonotonicNs() >= i64Due)
            {
                pimpl->m_i64UpdateDueNs.compare_exchange_strong(i64Due, 0);
            }
            OsPlatSyncEventReset(&pimpl->m_osplatsyncWake);
            int32_t i32Old = OSDNS_CANCEL_NONE;
            while (!pimpl->m_i32Cancel.compare_exchange_weak(i32Old, OSDNS_CANCEL_UPDATE) &&
                   i32Old != OSDNS_CANCEL_EXIT)
            {
            }
            return false;
        }
        if (iReady == OS_PLATWAIT_FAILED)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> WSAWaitForMultipleEvents failed...%d", iReady);
            return false;
        }
        if (iReady == 0)
        {
            // 3. Woken: the caller reads the cancel state. A wake that only
            // set a new adapter's time goes on waiting, now with that time.
            OsPlatSyncEventReset(&pimpl->m_osplatsyncWake);
            if (pimpl->m_i32Cancel.load() == OSDNS_CANCEL_NONE && pimpl->m_i64UpdateDueNs.load() != 0)
            {
                continue;
            }
            return false;
        }
        if (blWatch && iReady == 1)
        {
            // Link or address changes, handed on as the system's notifications
            // would be: a removal asks for the update at once (the wake event
            // then ends this wait), an arrival after its delay, a parameter
            // change not at all.
            OsPlatNicChanges osplatnicchanges = {};
            if (OsPlatNicWatchDrain(pimpl->m_iNetlink, &osplatnicchanges) > 0)
            {
                if (osplatnicchanges.u32Added)
                {
                    IpInterfaceChangeThunk(this, nullptr, OS_DNSNICNOTIFY_ADDED);
                }
                if (osplatnicchanges.u32Removed)
                {
                    IpInterfaceChangeThunk(this, nullptr, OS_DNSNICNOTIFY_DELETED);
                }
                if (osplatnicchanges.u32Parameters)
                {
                    IpInterfaceChangeThunk(this, nullptr, OS_DNSNICNOTIFY_PARAMETER);
                }
                if (osplatnicchanges.u32Lost)
                {
                    // Messages were lost: anything may have changed.
                    IpInterfaceChangeThunk(this, nullptr, -1);
                }
            }
            continue;
        }
        break;
    }
    // 4. and 5. Every socket with datagrams waiting.
    bool blQueued = false;
    for (const SocketSnapshot& snapshot : vsnapshot)
    {
        for (int iBurst = 0; iBurst < s_iReceiveBurst; ++iBurst)
        {
            OsPlatMdnsPeer peer;
            int64_t i64Length = OsPlatMdnsReceive(snapshot.iFd, pimpl->m_pu8Receive, OS_DNSNICS_RECEIVE, &peer);
            if (i64Length == -1)
            {
                break;
            }
            if (i64Length < 0)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> recvfrom failed...");
                break;
            }
            if (i64Length == 0 || !Acceptable(peer, snapshot.osnicaddress))
            {
                continue;
            }
            // A malformed datagram goes no further (the reader logs why).
            if (OsMdnsParse(pimpl->m_pu8Receive, static_cast<size_t>(i64Length), nullptr, nullptr) != OS_MDNSPARSE_OK)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns drop, malformed datagram...%u %d",
                           snapshot.osnicaddress.ulIndex, static_cast<int>(i64Length));
                continue;
            }
            OsSocketInfo ossocketinfo;
            if (!plist->Find(&snapshot.osnicaddress, false, &ossocketinfo))
            {
                break; // the record is gone
            }
            const int32_t i32Both = OS_SOCKETINFO_CAST_MULTICAST | OS_SOCKETINFO_CAST_UNICAST;
            if ((ossocketinfo.i32Cast & i32Both) != i32Both)
            {
                OsMdnsQuestion osmdnsquestion;
                if (OsMdnsFirstQuestion(pimpl->m_pu8Receive, static_cast<size_t>(i64Length), &osmdnsquestion))
                {
                    const bool blUnicast = (osmdnsquestion.usClass & OS_MDNS_CLASS_TOPBIT) != 0;
                    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns QUERY REPLY...%s (%d)", blUnicast ? "unicast" : "multicast",
                               static_cast<int>(snapshot.osnicaddress.ulIndex));
                    plist->SetCast(&snapshot.osnicaddress,
                                   blUnicast ? OS_SOCKETINFO_CAST_UNICAST : OS_SOCKETINFO_CAST_MULTICAST);
                }
            }
            OsDnsDatagram osdnsdatagram = {};
            osdnsdatagram.i32Length = static_cast<int32_t>(i64Length);
            osdnsdatagram.osnicaddress = snapshot.osnicaddress;
            osdnsdatagram.u16SourcePort = peer.u16SourcePort;
            if (i64Length <= OS_DNSDATAGRAM_INLINE)
            {
                std::memcpy(osdnsdatagram.abData, pimpl->m_pu8Receive, static_cast<size_t>(i64Length));
            }
            else
            {
                osdnsdatagram.pbData = static_cast<uint8_t*>(OS_MEM_ALLOC(static_cast<size_t>(i64Length)));
                if (!osdnsdatagram.pbData)
                {
                    OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
                    continue;
                }
                std::memcpy(osdnsdatagram.pbData, pimpl->m_pu8Receive, static_cast<size_t>(i64Length));
            }
            if (!a_poslnkQueue->LinkCreate(&osdnsdatagram, nullptr, false))
            {
                OsDnsDatagramFree(&osdnsdatagram);
                continue;
            }
            blQueued = true;
        }
    }
    return blQueued;
}

int32_t COsDnsNics::Write(const void* a_pvMessage, int32_t a_i32Length, bool a_blUnicast)
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    COsSocketInfoList* plist = pimpl->m_possocketinfolist;
    if (!a_pvMessage || a_i32Length <= 0 || !plist)
    {
        return OS_STS_BADARGUMENT;
    }
    const int32_t i32Retries = Item(230, 50);
    const int32_t i32Delay = Item(231, 100);
    // The records to send on, with the unicast mark taken under the lock.
    std::vector<SocketSnapshot> vsnapshot;
    OsSocketInfo* possocketinfo = plist->GetFirstAndLock("COsDnsNics::Write", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = plist->GetNext(possocketinfo))
    {
        if (possocketinfo->iSocketSend == OS_SOCKETINFO_NOSOCKET)
        {
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns QUERY.........%s (index=%d uniflag=%d)",
                   a_blUnicast ? "unicast" : "multicast", static_cast<int>(possocketinfo->osnicaddress.ulIndex),
                   possocketinfo->bUnicastQuery);
        if (a_blUnicast)
        {
            if (possocketinfo->bUnicastQuery)
            {
                continue;
            }
            OsSocketInfoSetUnicast(possocketinfo, 1);
        }
        vsnapshot.push_back({possocketinfo->iSocketSend, possocketinfo->osnicaddress});
    }
    plist->Unlock();
    int32_t i32Result = OS_STS_SUCCESS;
    for (const SocketSnapshot& snapshot : vsnapshot)
    {
        const bool blIpv6 = snapshot.osnicaddress.lFamily == OS_NIC_FAMILY_IPV6;
        bool blSent = false;
        for (int32_t ii = 0; ii < (i32Retries > 0 ? i32Retries : 1) && !blSent; ++ii)
        {
            if (ii)
            {
                if (pimpl->m_i32Cancel.load() == OSDNS_CANCEL_EXIT)
                {
                    break;
                }
                OsPlatSleepMs(static_cast<uint32_t>(i32Delay));
            }
            blSent = OsPlatMdnsSend(snapshot.iFd, blIpv6, snapshot.osnicaddress.ulIndex, a_pvMessage,
                                    static_cast<size_t>(a_i32Length));
        }
        if (!blSent)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> sendto failed...<%s> <%s> <%s>", snapshot.osnicaddress.szFriendlyName,
                   snapshot.osnicaddress.szGuid, snapshot.osnicaddress.osusbssid.szSsidName);
            i32Result = OS_STS_DISCONNECTED;
        }
    }
    return i32Result;
}
