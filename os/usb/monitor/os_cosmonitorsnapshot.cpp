// Snapshots of the monitor's lists (or, in a client, of the network devices
// the service published in "net.list") and the network-adapter requests:
// in the service they go to the DNS-SD monitor's adapter object, a client
// with a fixed filter reads "nic.list" and writes request files.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "os_costime.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// Serves device lists and adapter texts from one of two sources: objects living in this process,
// or list files another process publishes. MonitorGetSnapshot and NicsGet test the online flag
// before they open such a file, so a leftover list is not served while the service is marked
// offline. The adapter methods dispatch on the monitor mode and refuse, with an error line, the
// modes they do not handle. A list or text built here passes to the caller, who has to free it.
constexpr char OS_MONITOR_EMPTYNICLIST[] = "<niclist>\n</niclist>";

// A whole list file of the service's lists folder (readers' view) as a new
// tracked text, or null (logged at debug level).
char* ReadListFile(const char* a_szName)
{
    char szPath[512];
    OsUsbListsFile(szPath, sizeof(szPath), a_szName, false, true);
    char* szText = nullptr;
    size_t sizetRead = 0;
    // An empty path counts as a failed read and never reaches the file layer.
    EOSSTS eossts = szPath[0] ? OsLogReadFile(szPath, &szText, true, 0, &sizetRead, OS_MONITOR_FILELOCKMS)
                              : OS_STS_FAILURE;
    // The size is judged after the read: a text of exactly OS_USB_LISTFILEMAX bytes passes, one
    // byte more is dropped although the read itself succeeded. In both failure cases szText may
    // already hold an allocation, hence the free below.
    if (eossts != OS_STS_SUCCESS || sizetRead > OS_USB_LISTFILEMAX)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> OsFileReadFile failed...<%s> %d", szPath, eossts);
        if (szText)
        {
            OS_MEM_FREE(szText);
        }
        return nullptr;
    }
    return szText;
}

bool WriteRequest(const char* a_szPath, const char* a_szText)
{
    // A null path becomes a status instead of a call, so it ends in the same error line and false
    // as a failed write.
    EOSSTS eossts = a_szPath ? OsLogWriteFile(a_szPath, a_szText, false, false, OS_MONITOR_FILELOCKMS)
                             : OS_STS_BADARGUMENT;
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s> %d", a_szPath ? a_szPath : "", eossts);
        return false;
    }
    return true;
}
} // namespace

// The published file is used only when a_blFiles is set and the wire is Ethernet, Wi-Fi or static
// address. Other combinations are answered from memory or with null. Null covers offline,
// unreadable, failed and nothing matched alike, so a caller cannot tell these apart.
COsDeviceList* COsMonitor::MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire)
{
    const bool blNetWire =
        a_i32Wire == OS_USBWIRE_ETHER || a_i32Wire == OS_USBWIRE_WIFI || a_i32Wire == OS_USBPIPE_STATICIP;
    if (!a_blFiles || !blNetWire)
    {
        // a_blCache counts only without a_blFiles, and then the wire is ignored: the snapshot
        // holds whatever the cache holds.
        if (a_blCache && !a_blFiles)
        {
            return m_posdevicelistCache ? m_posdevicelistCache->GetSnapshot(nullptr) : nullptr;
        }
        // USB is answered from the filter list, even when a_blFiles is set, because net.list is
        // consulted for network wires only.
        if (a_i32Wire == OS_USBWIRE_USB)
        {
            return m_posdevicelistFilters ? m_posdevicelistFilters->GetSnapshot(nullptr) : nullptr;
        }
        if (blNetWire)
        {
            return m_posdnsmonitor ? m_posdnsmonitor->CacheGetSnapshot() : nullptr;
        }
        return nullptr;
    }

    if (!m_posmonitoronline || !m_posmonitoronline->IsOnline())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice is offline...");
        return nullptr;
    }
    char* szText = ReadListFile("net.list");
    if (!szText)
    {
        return nullptr;
    }
    if (!szText[0])
    {
        OS_MEM_FREE(szText);
        return nullptr;
    }
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist || posdevicelist->Load(false, szText) != OS_STS_SUCCESS)
    {
        if (posdevicelist)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        }
        OS_USB_DELETE(posdevicelist);
        OS_MEM_FREE(szText);
        return nullptr;
    }
    // The refresh has to precede the loop below, which hands the entries on to the result; later
    // changes to this working list would come too late for it.
    if (a_i32Wire == OS_USBPIPE_STATICIP)
    {
        StaticipRefresh(posdevicelist);
    }
    OS_MEM_FREE(szText);

    COsDeviceList* posdevicelistResult = nullptr;
    bool blFailed = false;
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsMonitor::MonitorGetSnapshot", __FILE_NAME__, __LINE__);
         p && !blFailed; p = posdevicelist->LinkGetNext(p))
    {
        if (p->eosusbwire != a_i32Wire)
        {
            continue;
        }
        // Without a model list every entry of the wanted wire is accepted. With one, the found
        // entry is only compared with null, since the models are unlocked again right after the
        // search, found or not.
        if (m_posdevicelistModels)
        {
            OsUsbFind* posusbfindModel = m_posdevicelistModels->DeviceFind("COsMonitor::MonitorGetSnapshot",
                                                                           __FILE_NAME__, __LINE__, p, false, false);
            m_posdevicelistModels->LinkUnlock();
            if (!posusbfindModel)
            {
                continue;
            }
        }
        // The result is created at the first match, so a list without matches gives null and not
        // an empty list.
        if (!posdevicelistResult)
        {
            posdevicelistResult = OS_USB_NEW(COsDeviceList, "COsDeviceList");
            if (!posdevicelistResult)
            {
                blFailed = true;
                break;
            }
        }
        // One failed entry discards the whole result: the caller gets a complete list or null,
        // never a partial one. The return below counts on the delete leaving the pointer null.
        if (!posdevicelistResult->LinkCreate(p))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...");
            OS_USB_DELETE(posdevicelistResult);
            blFailed = true;
        }
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
    return posdevicelistResult;
}

// Works in place on the caller's list. Each early return leaves the entries with the addresses the
// service published, so a missing or unreadable filter does not fail the snapshot.
void COsMonitor::StaticipRefresh(COsDeviceList* a_posdevicelist)
{
    // The host names come from the family's own filter, where its program
    // configured them; the address each resolves to now goes into the entry.
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED) : nullptr;
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    char szPath[512];
    // The family name becomes part of a file path, so it is checked before the path is built. A
    // negative result from the formatting also ends the refresh.
    if (!szRoot || !szRoot[0] || !OsMonitorFamilyIsValid(szModel) ||
        SStrPrintf(szPath, sizeof(szPath), "%s/vqscannerservice/filters/%s.filter", szRoot, szModel) < 0)
    {
        return;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    char* szFilter = FilterRead(szPath, &eossts);
    if (!szFilter)
    {
        return;
    }
    COsDeviceList* posdevicelistFilter = nullptr;
    if (szFilter[0])
    {
        // The resolver is created at the first non-empty filter and kept in the member for later
        // calls.
        if (!m_posdnsresolver)
        {
            m_posdnsresolver = OS_USB_NEW(COsDnsResolver, "COsDnsResolver");
        }
        posdevicelistFilter = m_posdnsresolver ? OS_USB_NEW(COsDeviceList, "COsDeviceList") : nullptr;
        if (posdevicelistFilter && posdevicelistFilter->Load(false, szFilter) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
            OS_USB_DELETE(posdevicelistFilter);
        }
    }
    OS_MEM_FREE(szFilter);
    if (!posdevicelistFilter)
    {
        return;
    }
    for (OsUsbFind* f = posdevicelistFilter->LinkGetFirstAndLock("COsMonitor::MonitorGetSnapshot", __FILE_NAME__,
                                                                  __LINE__);
         f; f = posdevicelistFilter->LinkGetNext(f))
    {
        if (f->eosusbwire != OS_USBPIPE_STATICIP || !f->szIpdns[0])
        {
            continue;
        }
        for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("COsMonitor::MonitorGetSnapshot", __FILE_NAME__,
                                                                  __LINE__);
             p; p = a_posdevicelist->LinkGetNext(p))
        {
            // Vendor and product id tie a filter entry to a published one. If two filter entries
            // carry the same pair, the later one overwrites the name and address set by the
            // earlier.
            if (p->eosusbwire == OS_USBPIPE_STATICIP && p->lVid == f->lVid && p->lPid == f->lPid)
            {
                SStrCpy(p->szIpdns, sizeof(p->szIpdns), f->szIpdns);
                m_posdnsresolver->QueryA(p->szIpdns, p->szIpv4, sizeof(p->szIpv4));
            }
        }
        a_posdevicelist->LinkUnlock();
    }
    posdevicelistFilter->LinkUnlock();
    OS_USB_DELETE(posdevicelistFilter);
}

char* COsMonitor::NicsGet()
{
    if (m_eosmonitormode == OS_MONITORMODE_SERVICE)
    {
        return m_posdnsmonitor ? m_posdnsmonitor->NicsGet() : nullptr;
    }
    if (m_eosmonitormode != OS_MONITORMODE_CLIENTFILTER)
    {
        OS_LOG(OS_LOG_ERROR, "unsupported mode...%d", m_eosmonitormode);
        return nullptr;
    }
    if (!m_posmonitoronline || !m_posmonitoronline->IsOnline())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice is offline...");
        return nullptr;
    }
    char* szText = ReadListFile("nic.list");
    // The caller owns this text, just as it owns the fallback allocated below.
    if (szText)
    {
        return szText;
    }
    // An online service without a readable list yields a valid empty list, while an offline one
    // yields null. The constant has 20 characters, so with its terminator it takes 21 of the 64
    // bytes.
    szText = static_cast<char*>(OS_MEM_ALLOC(64));
    if (!szText)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    SStrCpy(szText, 64, OS_MONITOR_EMPTYNICLIST);
    return szText;
}

bool COsMonitor::NicsRevert(const char* a_szRequest, const char* a_szArgument)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> NicsRevert...");
    switch (m_eosmonitormode)
    {
    case OS_MONITORMODE_CLIENTFILTER:
        // In a client a_szRequest is the path of the request file and a_szArgument is unused. True
        // means that the file was written, not that the adapters were reverted.
        return WriteRequest(a_szRequest, "<net>\n\t<revert>true</revert>\n</net>");
    case OS_MONITORMODE_SERVICE:
        return m_posdnsmonitor && m_posdnsmonitor->NicsRevert(a_szRequest, a_szArgument);
    default:
        OS_LOG(OS_LOG_ERROR, "unsupported mode...%d", m_eosmonitormode);
        return false;
    }
}

bool COsMonitor::NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> NicsScanSsid(%p,%p,%p)...", static_cast<const void*>(a_szRequest),
               static_cast<const void*>(a_szText), static_cast<const void*>(a_posthread));
    switch (m_eosmonitormode)
    {
    case OS_MONITORMODE_CLIENTFILTER:
    {
        OsTimeRecord timerecord = {};
        OsTimeGetLocal(&timerecord, 0, nullptr);
        // Starts empty so that the request stays well formed even if no time is written into it.
        char szTime[32] = "";
        OsTimeToString(&timerecord, szTime, sizeof(szTime));
        // szTime holds at most 31 characters and the fixed text takes 67, so the longest request
        // has 98 and fits with room to spare. a_szText and a_posthread play no part in a client's
        // request.
        char szText[256];
        SStrPrintf(szText, sizeof(szText),
                   "<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>%s</timestamp>\r\n</net>", szTime);
        return WriteRequest(a_szRequest, szText);
    }
    case OS_MONITORMODE_SERVICE:
        // Without a network monitor nothing can scan: false, as a revert answers.
        return m_posdnsmonitor && m_posdnsmonitor->NicsScanSsid(a_szRequest, a_szText, a_posthread);
    default:
        OS_LOG(OS_LOG_ERROR, "unsupported mode...%d", m_eosmonitormode);
        return false;
    }
}

bool COsMonitor::NicsSet(const char* a_szSettings, const char* a_szSecond)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> NicsSet...");
    // Stricter than revert and scan: a client with a fixed filter is refused here too, as settings
    // have no request file.
    if (m_eosmonitormode != OS_MONITORMODE_SERVICE)
    {
        OS_LOG(OS_LOG_ERROR, "not valid for this mode...%d", m_eosmonitormode);
        return false;
    }
    // The DNS-SD monitor asks the network once for unicast and once for
    // multicast answers when the settings were taken.
    return m_posdnsmonitor && m_posdnsmonitor->NicsSet(a_szSettings, a_szSecond);
}
