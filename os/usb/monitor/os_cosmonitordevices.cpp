// The service's device cache: filter entries merged with the devices found,
// held in wire order (USB first, newest first; then Ethernet, Wi-Fi, and
// static addresses and the rest in order of arrival), and the families'
// ".pnp.list" files written from it.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// The address of the debug lines: IPv4 when an IPv6 text is set, else the
// host, or IPv4 without a host.
const char* LogAddress(const OsUsbFind& a_r)
{
    // The result points into the record passed in, so it lasts no longer than that record. With no
    // IPv6 text and host "scan1" it is "scan1"; with neither it is the IPv4 text, which may be
    // empty but is never null.
    if (a_r.szIpv6[0] || !a_r.szHost[0])
    {
        return a_r.szIpv4;
    }
    return a_r.szHost;
}
} // namespace

// True means the device is in the cache, either found there or just added; a_pbAlreadyCached tells
// the two apart. False means a missing argument or cache, no matching filter entry, or a failed
// merge or insertion.
bool COsMonitor::CacheAdd(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindOut, uint8_t* a_pbAlreadyCached)
{
    // Cleared before the input is read, so a caller sees zeros on failure. The output must not be
    // the same record as the input, which would be wiped here.
    if (a_posusbfindOut)
    {
        std::memset(a_posusbfindOut, 0, sizeof(*a_posusbfindOut));
    }
    if (a_pbAlreadyCached)
    {
        *a_pbAlreadyCached = 0;
    }
    if (!a_posusbfind || !m_posdevicelistCache)
    {
        return false;
    }
    const OsUsbFind& r = *a_posusbfind;

    // DeviceFind leaves the list locked whether or not it finds something, so both outcomes need
    // the LinkUnlock, and p may be used only before it.
    OsUsbFind* p = m_posdevicelistCache->DeviceFind("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__, a_posusbfind,
                                                    false, false);
    if (p)
    {
        if (a_posusbfindOut)
        {
            *a_posusbfindOut = *p;
        }
        if (a_pbAlreadyCached)
        {
            *a_pbAlreadyCached = 1;
        }
        // The device is present again, so a removal mark left on its entry is taken back. This
        // path returns without rewriting the list files.
        OsUsbFindSetSurpriseRemoval(p, 0);
        m_posdevicelistCache->LinkUnlock();
        return true;
    }
    m_posdevicelistCache->LinkUnlock();

    p = m_posdevicelistCache->DeviceFind("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__, a_posusbfind, true, false);
    // A lower wire value ranks as better. Only then is button monitoring on the entry already held
    // closed; an equal or higher value leaves it running.
    if (p && r.eosusbwire < p->eosusbwire)
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> closing buttons for a better wire: %d < %d", r.eosusbwire, p->eosusbwire);
        // The cache stays locked during the walk (cache first, then the
        // manager's list); the cleanup serialises itself with the cache's
        // reconnection thread.
        if (m_posmonitorcachemgr)
        {
            for (COsMonitorCache* pcache =
                     m_posmonitorcachemgr->GetFirstAndLock("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__);
                 pcache; pcache = m_posmonitorcachemgr->GetNext())
            {
                pcache->CleanupButtonMonitoring(false, p);
            }
            m_posmonitorcachemgr->Unlock();
        }
    }
    m_posdevicelistCache->LinkUnlock();

    // Without filter entries every device is accepted and the base stays all zero. Otherwise the
    // matching filter entry becomes the base and the device found is merged over it.
    OsUsbFind osusbfindBase = {};
    if (m_posdevicelistFilters && !m_posdevicelistFilters->LinkIsEmpty())
    {
        p = m_posdevicelistFilters->DeviceFind("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__, a_posusbfind, false,
                                               false);
        if (!p)
        {
            m_posdevicelistFilters->LinkUnlock();
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> no match for: %04x/%04x/%s", r.lVid, r.lPid, r.szSerialNumber);
            return false;
        }
        // Copied while the filter list is locked, because p must not be used after the unlock.
        osusbfindBase = *p;
        p->llLastSeen = OsTimeNow();
        m_posdevicelistFilters->LinkUnlock();
    }
    if (!OsUsbFindCopy(&osusbfindBase, a_posusbfind))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Update failed...");
        return false;
    }

    // The place in wire order: the entry to insert after (null: new head),
    // or the tail.
    OsUsbFind* posusbfindPrevious = nullptr;
    bool blTail = true;
    if (r.eosusbwire == OS_USBWIRE_USB)
    {
        // Called for the lock alone. The previous entry stays null, which makes the new record the
        // head, so the USB device added last comes first.
        m_posdevicelistCache->LinkGetFirstAndLock("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__);
        blTail = false;
    }
    else if (r.eosusbwire == OS_USBWIRE_ETHER || r.eosusbwire == OS_USBWIRE_WIFI)
    {
        // Stops at the first entry that must come after the new one. With USB, Ethernet, Wi-Fi,
        // static in the cache, a new Ethernet record stops at Wi-Fi and goes in after the Ethernet
        // one. If the first entry already stops it, the record becomes the head.
        for (OsUsbFind* q = m_posdevicelistCache->LinkGetFirstAndLock("COsMonitor::CacheAdd", __FILE_NAME__, __LINE__);
             q; q = m_posdevicelistCache->LinkGetNext(q))
        {
            const bool blBefore = r.eosusbwire == OS_USBWIRE_ETHER
                                      ? (q->eosusbwire == OS_USBWIRE_WIFI || q->eosusbwire == OS_USBPIPE_STATICIP)
                                      : q->eosusbwire == OS_USBPIPE_STATICIP;
            if (blBefore)
            {
                blTail = false;
                break;
            }
            posusbfindPrevious = q;
        }
        // The walk ended without a stop, or the cache was empty. The lock is still held then and
        // is released before the tail insertion.
        if (blTail)
        {
            m_posdevicelistCache->LinkUnlock();
        }
    }
    // The positional form is entered with the cache still locked, so the neighbour found by the
    // walk cannot change before the insertion.
    const bool blCreated = blTail ? m_posdevicelistCache->LinkCreate(&osusbfindBase)
                                  : m_posdevicelistCache->LinkCreate(&osusbfindBase, posusbfindPrevious,
                                                                     posusbfindPrevious == nullptr);
    if (!blCreated)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...");
        return false;
    }
    UpdatePnpListFiles();
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns add %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s",
               OsUsbWireShortName(osusbfindBase.eosusbwire), osusbfindBase.lAdapterIndex,
               osusbfindBase.szNicDescription, osusbfindBase.lVid, osusbfindBase.lPid, osusbfindBase.szTxtSerialNumber,
               osusbfindBase.szDeviceFriendlyName, LogAddress(osusbfindBase));
    // The caller gets the merged record, filter values included, not a plain copy of its input.
    if (a_posusbfindOut)
    {
        *a_posusbfindOut = osusbfindBase;
    }
    return true;
}

void COsMonitor::CacheRemove(const OsUsbFind* a_posusbfind)
{
    if (a_posusbfind)
    {
        const OsUsbFind& r = *a_posusbfind;
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns remove %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s",
                   OsUsbWireShortName(r.eosusbwire), r.lAdapterIndex, r.szNicDescription, r.lVid, r.lPid,
                   r.szTxtSerialNumber, r.szDeviceFriendlyName, r.szHost);
    }
    if (m_posdevicelistFilters && !m_posdevicelistFilters->LinkIsEmpty())
    {
        OsUsbFind* p = m_posdevicelistFilters->DeviceFind("COsMonitor::CacheRemove", __FILE_NAME__, __LINE__,
                                                          a_posusbfind, false, false);
        if (p)
        {
            // A removal also counts as a sighting: the filter entry is stamped with the time the
            // device went away.
            p->llLastSeen = OsTimeNow();
        }
        m_posdevicelistFilters->LinkUnlock();
    }
    if (m_posdevicelistCache)
    {
        m_posdevicelistCache->LinkFree(a_posusbfind, true);
    }
    // Runs after the entry is freed, so the files no longer show it. A record with bMonitorMark
    // set leaves the files untouched; a null argument rewrites them.
    if (!a_posusbfind || !a_posusbfind->bMonitorMark)
    {
        UpdatePnpListFiles();
    }
}

// Rebuilds the cache from a new snapshot, with m_mutexRoad held throughout. If no snapshot comes
// back, the cache is left empty and the result is still true.
bool COsMonitor::CacheRefresh()
{
    std::lock_guard<std::mutex> lock(m_mutexRoad);
    COsDeviceList* posdevicelist = MonitorGetSnapshot(false, false, 0);
    if (m_posdevicelistCache)
    {
        m_posdevicelistCache->LinkRemoveAll();
    }
    if (posdevicelist)
    {
        // The snapshot is this call's own: its lock is no other walk's.
        for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsMonitor::CacheRefresh", __FILE_NAME__, __LINE__); p;
             p = posdevicelist->LinkGetNext(p))
        {
            // Each record passes the filters and the wire ordering again, and each one added
            // rewrites the list files. USB records A, B in the snapshot end up as B, A in the
            // cache.
            CacheAdd(p, nullptr, nullptr);
        }
        posdevicelist->LinkUnlock();
        OS_USB_DELETE(posdevicelist);
    }
    return true;
}

bool COsMonitor::UpdatePnpListFiles()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> UpdatePnpListFiles()");
    if (!m_posdevicelistCache)
    {
        return true; // without a cache UpdateFile would delete the files
    }
    for (const char* szFamily : m_aszFamily)
    {
        // The first empty name ends the table, so families must fill it from the front without
        // gaps.
        if (!szFamily[0])
        {
            break;
        }
        char szName[512];
        if (SStrPrintf(szName, sizeof(szName), "%s.pnp.list", szFamily) < 0)
        {
            continue;
        }
        // Only szFolder is set, so the family alone selects the entries: family "abc" gives the
        // file "abc.pnp.list".
        OsUsbFind osusbfindFilter = {};
        SStrCpy(osusbfindFilter.szFolder, sizeof(osusbfindFilter.szFolder), szFamily);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> UpdatePnpListFiles(%s,%s)", szName, szFamily);
        // The outcome is not looked at: one family's failure does not keep the next from being
        // written, and the method still returns true.
        COsDeviceList::UpdateFile(szName, m_posdevicelistCache, &osusbfindFilter, true, __FILE_NAME__, __LINE__);
    }
    return true;
}
