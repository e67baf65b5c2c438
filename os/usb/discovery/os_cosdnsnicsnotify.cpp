// Notifications of the system into update requests of the adapter object,
// its socket-record accessors and the record dump.
//
// On this system the IP-interface notifications come from the netlink watch
// that the receive wait reads (os_cosdnsnicsio.cpp): a new link or address is
// "added", a removed one "deleted", a flag change of an existing link a
// parameter change. WLAN notifications come from a Wi-Fi back end that has
// them; NetworkManager's back end has none (its connections show up as
// address changes).
#include "os_cosdnsnicsimpl.h"

#include "os_cosdnsmonitorimpl.h"

#include "os_coslog.h"
#include "os_platclock.h"

#include <cstdio>

namespace
{
// The WLAN notification codes that change the adapters (ACM: connection
// complete, disconnected, interface arrival and removal, network available,
// ad-hoc network state; MSM: connected, disconnected).
bool WlanWantsUpdate(const OsDnsWlanNotification& a_oswlan)
{
    if (a_oswlan.u32Source == OS_DNSWLAN_SOURCE_ACM)
    {
        switch (a_oswlan.u32Code)
        {
        case 7:
        case 8:
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns wlan (acm scan complete)...%u", a_oswlan.u32Code);
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring "
                                     "it)...%d",
                       static_cast<int>(a_oswlan.u32Code));
            return false;
        case 10:
        case 21:
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns wlan (acm something has changed)...");
            return true;
        case 13:
        case 14:
        case 19:
        case 22:
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed)...%d",
                       static_cast<int>(a_oswlan.u32Code));
            return true;
        default:
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has changed, ignoring "
                                     "it)...%d",
                       static_cast<int>(a_oswlan.u32Code));
            return false;
        }
    }
    if (a_oswlan.u32Source == OS_DNSWLAN_SOURCE_MSM && (a_oswlan.u32Code == 4 || a_oswlan.u32Code == 10))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns wlan (msm something has changed)...");
        return true;
    }
    return false;
}

long NewAdapterDelayMs()
{
    long lMs = OsDnsMonitorItem(195, 5000);
    return lMs < 0 ? 0 : lMs;
}
} // namespace

void COsDnsNics::NotificationCallback(void* a_pvNics, const void* /*a_pvRow*/, int32_t a_i32Type,
                                      const OsDnsWlanNotification* a_poswlannotification)
{
    COsDnsNics* posdnsnics = static_cast<COsDnsNics*>(a_pvNics);
    if (!posdnsnics)
    {
        return;
    }
    if (a_poswlannotification)
    {
        if (WlanWantsUpdate(*a_poswlannotification))
        {
            posdnsnics->Cancel(OSDNS_CANCEL_UPDATE);
        }
        return;
    }
    switch (a_i32Type)
    {
    case OS_DNSNICNOTIFY_PARAMETER:
        return;
    case OS_DNSNICNOTIFY_ADDED:
    {
        // The new adapter's addresses settle first: the receive wait ends
        // when the delay has passed and asks for the update then. A later
        // arrival moves the time on.
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something new has arrived)...");
        int64_t i64Due = OsPlatMonotonicNs() + static_cast<int64_t>(NewAdapterDelayMs()) * 1000000;
        if (i64Due == 0)
        {
            i64Due = 1;
        }
        posdnsnics->m_posdnsnicsimpl->m_i64UpdateDueNs.store(i64Due, std::memory_order_release);
        // The waiting thread takes the new time on its next round.
        OsPlatSyncEventSet(&posdnsnics->m_posdnsnicsimpl->m_osplatsyncWake);
        return;
    }
    case OS_DNSNICNOTIFY_DELETED:
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib something has been removed)...");
        break;
    default:
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns IpInterfaceChangeCallback (mib hmmmm)...%d", static_cast<int>(a_i32Type));
        break;
    }
    posdnsnics->Cancel(OSDNS_CANCEL_UPDATE);
}

void COsDnsNics::IpInterfaceChangeThunk(void* a_pvNics, const void* a_pvRow, int32_t a_i32Type)
{
    NotificationCallback(a_pvNics, a_pvRow, a_i32Type, nullptr);
}

OsSocketInfo* COsDnsNics::SocketInfoFirst(const char* a_szHolder, const char* a_szFile, int a_iLine)
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    return plist ? plist->GetFirstAndLock(a_szHolder, a_szFile, a_iLine) : nullptr;
}

OsSocketInfo* COsDnsNics::SocketInfoNext(const OsSocketInfo* a_possocketinfo)
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    return plist ? plist->GetNext(a_possocketinfo) : nullptr;
}

void COsDnsNics::SocketInfoUnlock()
{
    if (m_posdnsnicsimpl->m_possocketinfolist)
    {
        m_posdnsnicsimpl->m_possocketinfolist->Unlock();
    }
}

bool COsDnsNics::RemoveSocketInfo(const OsSocketInfo* a_possocketinfo)
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    return plist && a_possocketinfo && plist->Remove(&a_possocketinfo->osnicaddress, false);
}

void COsDnsNics::Dump()
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    const bool blConsole = OsUsbVerbose();
    const bool blLog = g_poslog && g_poslog->IsVerbose() && OsLogIsDebug();
    if (!plist || (!blConsole && !blLog))
    {
        return;
    }
    if (blConsole)
    {
        std::printf("\r\n*** List of NICs ***\r\n");
        std::fflush(stdout);
    }
    if (blLog)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns list of NICS...");
    }
    OsSocketInfo* possocketinfo = plist->GetFirstAndLock("COsDnsNics::Dump", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = plist->GetNext(possocketinfo))
    {
        const OsNicAddress& osnicaddress = possocketinfo->osnicaddress;
        char szAddress[64] = "";
        OsNicAddressText(&osnicaddress, szAddress, sizeof(szAddress));
        const unsigned uIndex = osnicaddress.ulIndex;
        if (osnicaddress.lFamily == OS_NIC_FAMILY_IPV4 || osnicaddress.lFamily == OS_NIC_FAMILY_IPV6)
        {
            const char* szFamily = osnicaddress.lFamily == OS_NIC_FAMILY_IPV4 ? "AF_INET " : "AF_INET6";
            if (blConsole)
            {
                std::printf("%03u  %s  %s\r\n", uIndex, szFamily, szAddress);
                std::fflush(stdout);
            }
            if (blLog)
            {
                OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns dmp nic %03u  %s  %s", uIndex, szFamily, szAddress);
            }
            continue;
        }
        const unsigned uFamily = static_cast<unsigned>(osnicaddress.lFamily);
        if (blConsole)
        {
            std::printf("%03u  %-7u   ???\r\n", uIndex, uFamily);
            std::fflush(stdout);
        }
        if (blLog)
        {
            OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns dmp nic %03u  %-7u   ???", uIndex, uFamily);
        }
    }
    plist->Unlock();
    if (blConsole)
    {
        std::printf("*** done ***\r\n");
        std::fflush(stdout);
    }
}
