// The scanner service's own event handler: the road's connected and
// disconnected texts start and end the button monitoring of a device;
// button texts are only logged. Runs on the road, under its lock.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"

#include <cstdlib>
#include <cstring>

// Sorts the event texts that arrive through the thunk by searching each for its event element,
// then hands the whole text to one handler. The thunk's void pointer has to be the COsMonitor
// itself; a null one yields 0. A connected text adds an entry to the cache m_posmonitorcachemgr,
// and a disconnected text takes the entry of the same device out again. The handlers return 0
// whether or not they changed anything, so the return value tells a caller nothing about failure.
int32_t COsMonitor::EventDispatchThunk(const char* a_szEvent, void* a_pvMonitor)
{
    return a_pvMonitor ? static_cast<COsMonitor*>(a_pvMonitor)->EventDispatch(a_szEvent) : 0;
}

int32_t COsMonitor::EventDispatch(const char* a_szEvent)
{
    if (!a_szEvent)
    {
        return 0;
    }
    if (std::strstr(a_szEvent, "<event>connected</event>"))
    {
        return EventConnect(a_szEvent);
    }
    if (std::strstr(a_szEvent, "<event>disconnected</event>"))
    {
        return EventDisconnected(a_szEvent);
    }
    if (std::strstr(a_szEvent, "<event>button</event>"))
    {
        return EventButton(a_szEvent);
    }
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> Urecognized event: <%s>", a_szEvent);
    return 0;
}

int32_t COsMonitor::EventConnect(const char* a_szEvent)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> EventConnect <%s>", a_szEvent);
    char szFolder[64] = "";
    char szPath[512] = "";
    const char* szSystem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY) : nullptr;
    // The folder comes from a filter file any user can write.
    if (!OsMonitorFamilyOf(a_szEvent, szFolder, sizeof(szFolder)))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> EventConnect: refused family name...<%s>", szFolder);
        return 0;
    }
    char szValue[16] = "";
    // szSystem can only be set when g_poscfg is, which is why the body uses g_poscfg without
    // another check.
    if (szSystem && szSystem[0] &&
        SStrPrintf(szPath, sizeof(szPath), "%s/%s/device/const.ini", szSystem, szFolder) >= 0)
    {
        g_poscfg->ProfileGetString(szPath, "dsidentity", "ForceProbe", szValue, sizeof(szValue));
    }
    // Only a value that is present and converts to 0 stops the monitoring: "0" ends here, "1" goes
    // on. An empty value goes on too, as it does when no system directory is configured.
    if (szValue[0] && std::strtol(szValue, nullptr, 10) == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice is ignoring this scanner: ForceProbe=%d in <%s>", 0,
                   szPath);
        return 0;
    }
    if (!m_posmonitorcachemgr ||
        !m_posmonitorcachemgr->New(1, 1, a_szEvent, m_szLoggedIn, m_szSessionId, m_szUserName))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> New failed...");
    }
    return 0;
}

int32_t COsMonitor::EventDisconnected(const char* a_szEvent)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> EventDisconnect <%s>", a_szEvent);
    char szDevice[OS_MONITOR_EVENTSIZE] = "";
    OsXmlGetValue(a_szEvent, "<device>", "</device>", szDevice, false);
    ButtonCacheDelete(szDevice, "COsMonitor::EventDisconnected");
    return 0;
}

// Walks the cache under its list lock and deletes at most one entry, the first whose stored text
// matches the device. A device without an entry changes nothing.
void COsMonitor::ButtonCacheDelete(const char* a_szDevice, const char* a_szHolder)
{
    if (!m_posmonitorcachemgr)
    {
        return;
    }
    COsMonitorCache* posmonitorcache = nullptr;
    for (COsMonitorCache* p = m_posmonitorcachemgr->GetFirstAndLock(a_szHolder, __FILE_NAME__, __LINE__); p;
         p = m_posmonitorcachemgr->GetNext())
    {
        if (COsMonitorCache::IsDevice(p->GetXml(), a_szDevice))
        {
            posmonitorcache = p;
            break;
        }
    }
    m_posmonitorcachemgr->Unlock();
    // Deleted after the walk: the deletion takes the list lock itself.
    if (posmonitorcache)
    {
        m_posmonitorcachemgr->Delete(&posmonitorcache);
    }
}

int32_t COsMonitor::EventButton(const char* a_szEvent)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> EventButton <%s>", a_szEvent);
    return 0;
}
