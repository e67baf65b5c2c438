// The service road: every device a discovery monitor finds or loses. A
// device that matches a family's filter enters the device cache (which
// rewrites the family files), is published in pnp.list through one of the
// 32 device entries and announced to the callback as a "connected" text; a
// lost one is announced "disconnected", leaves the cache and frees its entry.
// A USB device of a known model outside every filter gets button monitoring
// only.
//
// Each call runs whole under the road lock (os_cosmonitor.h).
#include "os_cosmonitor.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"

#include <cstdio>
#include <cstring>
#include <memory>

// Leaves a_szOut empty and returns false when no complete text can be made, so a caller sends only
// after true. The first byte is written before any check, so the buffer must hold at least one.
// a_u32Slot appears in the connected form only; the removal paths pass 0.
bool COsMonitor::EventText(char* a_szOut, size_t a_sizetOut, const OsUsbFind* a_posusbfind, bool a_blConnected,
                           uint32_t a_u32Slot)
{
    a_szOut[0] = 0;
    char szDevice[OS_MONITOR_EVENTSIZE] = {};
    if (!OsUsbDeviceXml(szDevice, sizeof(szDevice), a_posusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr) ||
        !szDevice[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no device text, event not sent...");
        return false;
    }
    // snprintf returns the length the whole text needs, without its terminator. With a 100-byte
    // buffer a result of 99 still fits, while 100 means the last character was cut, hence the test
    // with >= below.
    const int iLength =
        a_blConnected
            ? std::snprintf(a_szOut, a_sizetOut, "<callback>\n\t<event>connected</event>\n\t<slot>%u</slot>\n%s\n</callback>",
                            a_u32Slot, szDevice)
            : std::snprintf(a_szOut, a_sizetOut, "<callback>\n\t<event>disconnected</event>\n\t%s\n</callback>", szDevice);
    // A cut text would hand the readers a device without its end: refused.
    if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizetOut)
    {
        a_szOut[0] = 0;
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> event text too long (%d bytes), event not sent...", iLength);
        return false;
    }
    return true;
}

// Calls the callback directly on the thread that reported the device, with the road lock still
// held on the add and remove paths. The lock is a plain std::mutex, so a callback that enters
// CallbackUsb or CallbackDns again would deadlock. The text is the caller's stack buffer and must
// be copied if it is needed after the callback returns.
void COsMonitor::SendEvent(const char* a_szText)
{
    if (!m_pfnCallback)
    {
        return;
    }
    OS_LOG(OS_LOG_DEBUG, "event>>> %s", a_szText);
    m_pfnCallback(a_szText, m_pvUser);
}

// Takes lPnp 1 as an arrival and 2 as a removal; other values are only printed. The record is not
// const because an arrival may set a mark in it.
void COsMonitor::CallbackUsb(OsUsbFind* a_posusbfind)
{
    if (!a_posusbfind)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexRoad);
    switch (a_posusbfind->lPnp)
    {
    case 1:
        DeviceAdded(a_posusbfind, true);
        break;
    case 2:
        DeviceRemovedUsb(a_posusbfind);
        break;
    default:
        std::printf("\r\n*** USB Event: %d\r\n", a_posusbfind->lPnp);
        std::fflush(stdout);
        break;
    }
}

// Shares its lock with CallbackUsb, so a USB and a network event cannot interleave while they
// search and change the same cache and entry table.
void COsMonitor::CallbackDns(OsUsbFind* a_posusbfind)
{
    if (!a_posusbfind)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutexRoad);
    switch (a_posusbfind->lPnp)
    {
    case 1:
        DeviceAdded(a_posusbfind, false);
        break;
    case 2:
        DeviceRemovedNet(a_posusbfind);
        break;
    default:
        std::printf("\r\n*** NET Event: %d\r\n", a_posusbfind->lPnp);
        std::fflush(stdout);
        break;
    }
}

// Works in the order cache, entry, event, because the event text needs the slot number that
// publishing yields. Without filters nothing happens, not even the model-only handling.
void COsMonitor::DeviceAdded(OsUsbFind* a_posusbfind, bool a_blUsb)
{
    if (!m_posdevicelistFilters || m_posdevicelistFilters->LinkIsEmpty())
    {
        return;
    }
    OsUsbFind osusbfind;
    uint8_t bAlreadyCached = 0;
    // osusbfind, filled here, is what gets published and announced further down, not the monitor's
    // own record.
    if (!CacheAdd(a_posusbfind, &osusbfind, &bAlreadyCached))
    {
        if (a_blUsb && m_eosmonitormode == OS_MONITORMODE_SERVICE)
        {
            ModelOnlyAdded(a_posusbfind);
        }
        return;
    }
    // A repeated arrival stops here; going on would take a second entry for the same device and
    // announce it twice. In client filter mode the cache is the only thing updated.
    if (bAlreadyCached || m_eosmonitormode == OS_MONITORMODE_CLIENTFILTER)
    {
        return;
    }
    char szDevice[OS_MONITOR_EVENTSIZE] = {};
    if (!OsUsbDeviceXml(szDevice, sizeof(szDevice), &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr) ||
        !szDevice[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no device text, not published...");
        return;
    }
    uint32_t u32Slot = 0;
    int iEntry = 0;
    // Takes the lowest free entry, so gaps left by removals are reused: with 0 and 1 taken and 2
    // empty, iEntry ends as 2. The bound is tested first, so a full table is never read past its
    // end.
    while (iEntry < OS_MONITOR_DEVICEENTRIES && m_aposusbpnplist[iEntry])
    {
        ++iEntry;
    }
    if (iEntry == OS_MONITOR_DEVICEENTRIES)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> We ran out of slots!");
        if (!a_blUsb)
        {
            return;
        }
        // The USB device is still announced, with slot 0, which every
        // reader takes as "no slot".
    }
    else
    {
        COsUsbPnpList* posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
        if (!posusbpnplist)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posusbpnplist),
                   static_cast<int>(sizeof(COsUsbPnpList)), "COsUsbPnpList");
        // The slot comes back from Add and is independent of iEntry, the index in this table. The
        // last argument is true for a network device.
        EOSSTS eossts = posusbpnplist->Add(szDevice, &u32Slot, !a_blUsb);
        if (eossts != OS_STS_SUCCESS)
        {
            // The entry holds nothing: it is not kept as a used one.
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Add failed...%d", eossts);
            OS_USB_DELETE(posusbpnplist);
            return;
        }
        // From here the table owns the object, until EntryRemove deletes it.
        m_aposusbpnplist[iEntry] = posusbpnplist;
    }
    if (m_pfnCallback)
    {
        char szText[OS_MONITOR_EVENTSIZE];
        if (EventText(szText, sizeof(szText), &osusbfind, true, u32Slot))
        {
            SendEvent(szText);
        }
    }
    OsUsbFindDump(a_blUsb ? "USB Add" : "NET Add", &osusbfind);
}

void COsMonitor::ModelOnlyAdded(OsUsbFind* a_posusbfind)
{
    if (!m_posdevicelistModels)
    {
        return;
    }
    OsUsbFind* posusbfindModel = m_posdevicelistModels->DeviceFind("COsMonitor::CallbackUsb", __FILE_NAME__, __LINE__,
                                                                   a_posusbfind, false, false);
    // Unlocked whether or not a model was found. Afterwards the pointer is only logged and
    // compared with null, never followed.
    m_posdevicelistModels->LinkUnlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> DeviceConfig finding=%p", static_cast<void*>(posusbfindModel));
    if (!posusbfindModel)
    {
        return;
    }
    // Marked in the USB monitor's own record, so its removal record carries it.
    a_posusbfind->bMonitorMark = 1;
    // Copied after the mark is set, so the copy carries it too.
    OsUsbFind osusbfind = *a_posusbfind;
    char szDevice[OS_MONITOR_EVENTSIZE] = {};
    OsUsbDeviceXml(szDevice, sizeof(szDevice), &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
    if (!m_posmonitorcachemgr ||
        !m_posmonitorcachemgr->New(1, 1, szDevice, m_szLoggedIn, m_szSessionId, m_szUserName))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> New failed...");
    }
}

void COsMonitor::DeviceRemovedUsb(const OsUsbFind* a_posusbfind)
{
    if (!m_posdevicelistFilters || m_posdevicelistFilters->LinkIsEmpty())
    {
        return;
    }
    // A marked device came in through ModelOnlyAdded, which takes no entry and sends no event, so
    // only its button monitoring has to be ended.
    if (a_posusbfind->bMonitorMark)
    {
        char szDevice[OS_MONITOR_EVENTSIZE] = {};
        OsUsbDeviceXml(szDevice, sizeof(szDevice), a_posusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
        if (szDevice[0])
        {
            ButtonCacheDelete(szDevice, "COsMonitor::CallbackUsb");
        }
        return;
    }
    OsUsbFind osusbfindCached;
    bool blFound = false;
    if (m_posdevicelistCache)
    {
        OsUsbFind* p = m_posdevicelistCache->DeviceFind("COsMonitor::CallbackUsb", __FILE_NAME__, __LINE__,
                                                        a_posusbfind, false, false);
        if (p)
        {
            // Copied before the unlock, because p points to the list's record and is not used once
            // the list is free to change.
            osusbfindCached = *p;
            blFound = true;
        }
        m_posdevicelistCache->LinkUnlock();
    }
    if (blFound)
    {
        if (m_pfnCallback)
        {
            char szText[OS_MONITOR_EVENTSIZE];
            if (EventText(szText, sizeof(szText), &osusbfindCached, false, 0))
            {
                SendEvent(szText);
            }
        }
        OsUsbFindDump("USB Remove", &osusbfindCached);
    }
    // Must follow the lookup above, which would otherwise find nothing to announce. Both removals
    // also run when the cache did not hold the device.
    CacheRemove(a_posusbfind);
    EntryRemove(a_posusbfind, true);
}

// Unlike the USB removal, this ends without touching any entry when the cache does not know the
// device.
void COsMonitor::DeviceRemovedNet(const OsUsbFind* a_posusbfind)
{
    if (!m_posdevicelistFilters || m_posdevicelistFilters->LinkIsEmpty() || !m_posdevicelistCache)
    {
        return;
    }
    OsUsbFind osusbfindCached;
    OsUsbFind* p = m_posdevicelistCache->DeviceFind("COsMonitor::CallbackDns", __FILE_NAME__, __LINE__, a_posusbfind,
                                                    false, false);
    const bool blFound = p != nullptr;
    if (p)
    {
        osusbfindCached = *p;
    }
    m_posdevicelistCache->LinkUnlock();
    if (!blFound)
    {
        return;
    }
    if (m_pfnCallback)
    {
        char szText[OS_MONITOR_EVENTSIZE];
        if (EventText(szText, sizeof(szText), &osusbfindCached, false, 0))
        {
            SendEvent(szText);
        }
    }
    OsUsbFindDump("NET Remove", &osusbfindCached);
    CacheRemove(a_posusbfind);
    EntryRemove(a_posusbfind, false);
}

// Asks each used entry for its stored record and deletes the first that matches, so one call frees
// at most one entry.
void COsMonitor::EntryRemove(const OsUsbFind* a_posusbfind, bool a_blUsb)
{
    std::unique_ptr<OsUsbInfo> posusbinfo(new (std::nothrow) OsUsbInfo());
    if (!posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemQuickAlloc failed...");
        return;
    }
    for (COsUsbPnpList*& posusbpnplist : m_aposusbpnplist)
    {
        if (!posusbpnplist)
        {
            continue;
        }
        // Cleared on each pass, so that nothing read from the previous entry can take part in this
        // comparison.
        std::memset(posusbinfo.get(), 0, sizeof(OsUsbInfo));
        if (posusbpnplist->Find(posusbinfo.get(), nullptr, true) != OS_STS_SUCCESS)
        {
            continue;
        }
        const OsUsbFind& r = posusbinfo->osusbfind;
        // A USB device is identified by its device file name alone. A network device needs
        // adapter, vendor, product and serial number to agree: if one device was published through
        // adapters 2 and 3, its loss on 3 leaves the entry for 2 in place.
        const bool blMatch =
            a_blUsb ? std::strcmp(r.szDevicefilename, a_posusbfind->szDevicefilename) == 0
                    : r.lAdapterIndex == a_posusbfind->lAdapterIndex && r.lVid == a_posusbfind->lVid &&
                          r.lPid == a_posusbfind->lPid &&
                          std::strcmp(r.szSerialNumber, a_posusbfind->szSerialNumber) == 0;
        if (blMatch)
        {
            OS_USB_DELETE(posusbpnplist);
            return;
        }
    }
    if (a_blUsb)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Item not found...");
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Item not found (it's probably a different adapter, which is okay)...");
    }
}
