// Starting and stopping the monitor, and the logged-in user it hands to the
// button-monitoring caches.
//
// In the service a start clears the service's list files, arms list writing,
// clears stale pnp.list slots, starts the USB and DNS-SD monitors (each
// created once, kept across stops) and the static-address watch, and marks
// the service online; a stop goes offline first and then deletes the files.
#include "os_cosmonitor.h"

#include "os_coslog.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosfile.h"
#include "os_cosmonitorcache.h"
#include "os_cosmonitorevents.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbmonitor.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// Brings the monitor up and down according to its mode. A filter client has nothing to start, the
// other clients go through ClientStart, and the service starts the sources whose bits MonitorMask
// returns. MonitorStop tests each pointer rather than the progress of the start, so it also clears
// up after a start that failed halfway. MonitorUserChanged stands apart: it stores the login state
// in members and then passes it to the caches under their manager's lock.
constexpr int32_t OS_MONITORMASK_USB = 1;
constexpr int32_t OS_MONITORMASK_DNS = 2;
constexpr int32_t OS_MONITORMASK_STATICIP = 4;
constexpr char OS_MONITOR_SERVICETYPES[] = "_scanner._tcp.local";

// Handing UpdateFile a null text is how a file is removed here. The start passes false and leaves
// the pnp.list files of clients in place; the stop passes true and removes them as well.
void DeleteListFiles(bool a_blPnpLists)
{
    for (const char* szName : {"usb.list", "net.list", "nic.list"})
    {
        COsDeviceList::UpdateFile(szName, nullptr, nullptr, false, __FILE_NAME__, __LINE__);
    }
    if (a_blPnpLists)
    {
        COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, false, __FILE_NAME__, __LINE__);
    }
    COsDeviceList::UpdateFile("*.events", nullptr, nullptr, false, __FILE_NAME__, __LINE__);
}
} // namespace

bool COsMonitor::MonitorStart(uint8_t a_bVerbose)
{
    // The device layer's verbose switch: the DNS-SD side prints what it sees.
    OsUsbVerboseSet(a_bVerbose != 0);
    OS_LOG_DBG(OS_LOG_DEBUG, "COsMonitor::MonitorStart: mode=%d verbose=%d", m_eosmonitormode, a_bVerbose);
    switch (m_eosmonitormode)
    {
    case OS_MONITORMODE_CLIENTFILTER:
        return true;
    case OS_MONITORMODE_SERVICE:
        break;
    case OS_MONITORMODE_CLIENTCALLBACK:
    case OS_MONITORMODE_CLIENT:
        return ClientStart();
    default:
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> unrecognized mode...%d", m_eosmonitormode);
        return false;
    }

    DeleteListFiles(false);
    // Comes after the old files are removed and before any monitor runs, so that the first devices
    // reported already reach the new lists.
    COsDeviceList::SetArmed(true);
    // The bits combine freely: a mask of 5 is 1 + 4, which selects USB and the static-address
    // watch but no DNS-SD.
    const int32_t i32Mask = MonitorMask();
    // Opening pnp.list clears the slots of processes that have ended.
    if (COsUsbPnpList* posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(posusbpnplist),
                   static_cast<int>(sizeof(COsUsbPnpList)), "COsUsbPnpList");
        OS_USB_DELETE(posusbpnplist);
    }
    if ((i32Mask & OS_MONITORMASK_USB) && !m_posusbmonitor)
    {
        m_posusbmonitor = OS_USB_NEW(COsUsbMonitor, "COsUsbMonitor", m_posdevicelistModels);
        if (!m_posusbmonitor)
        {
            return false;
        }
        // The monitor gets this object as its callback argument, so the object must outlive any
        // report the monitor can still make.
        m_posusbmonitor->MonitorStart(&COsMonitor::CallbackUsbThunk, reinterpret_cast<uintptr_t>(this));
    }
    if ((i32Mask & OS_MONITORMASK_DNS) && !m_posdnsmonitor)
    {
        m_posdnsmonitor = OS_USB_NEW(COsDnsMonitor, "COsDnsMonitor", m_posdevicelistModels, m_posdevicelistFilters);
        if (!m_posdnsmonitor)
        {
            return false;
        }
        m_posdnsmonitor->Start(OS_MONITOR_SERVICETYPES, &COsMonitor::CallbackDnsThunk, this);
    }
    if ((i32Mask & OS_MONITORMASK_STATICIP) && m_posthreadStaticip)
    {
        if (m_posthreadStaticip->Start("staticipmonitor", &COsMonitor::StaticipThread, this) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
            return false;
        }
        // Staticip sets the flag as its first step, before its initial ten-second wait, so this
        // loop lasts only until the new thread gets to run.
        while (!m_i32StaticipStarted.load())
        {
            OS_SLEEP(0);
        }
    }
    // Stays last: clients read the list files only while the service is online, and the earlier
    // failure returns skip this step, leaving a failed start unannounced.
    if (m_posmonitoronline)
    {
        m_posmonitoronline->SetOnline();
    }
    return true;
}

void COsMonitor::MonitorStop()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "COsMonitor::MonitorStop...");
    if (m_eosmonitormode == OS_MONITORMODE_SERVICE)
    {
        // The USB and DNS-SD monitors are still running and are stopped only further down.
        // Disarming first keeps them from writing a list again after its deletion, and the pause
        // gives a write already under way 100 ms to end.
        COsDeviceList::SetArmed(false);
        OS_SLEEP(100);
        if (m_posmonitoronline)
        {
            m_posmonitoronline->SetOffline();
        }
        DeleteListFiles(true);
    }
    // Both client watches are stopped before they are deleted, and ClientStart relies on the
    // pointers being null afterwards to build new ones.
    if (m_posusbpnplistWatch)
    {
        m_posusbpnplistWatch->MonitorStop();
        OS_USB_DELETE(m_posusbpnplistWatch);
    }
    if (m_posusbnewpnplist)
    {
        m_posusbnewpnplist->MonitorStop();
        OS_USB_DELETE(m_posusbnewpnplist);
    }
    EventsWatchStop();
    if (m_posusbmonitor)
    {
        m_posusbmonitor->MonitorStop();
    }
    if (m_posdnsmonitor)
    {
        m_posdnsmonitor->Stop();
    }
}

bool COsMonitor::ClientStart()
{
    // Inside the scanner service's process the ".events" files start the
    // programs of pressed buttons.
    if (OsUsbIsServiceProcess() && !m_posfileEvents)
    {
        char szLists[512] = "";
        OsUsbListsFolder(szLists, sizeof(szLists), false, true);
        m_posmonitorevents = OS_USB_NEW(COsMonitorEvents, "COsMonitorEvents");
        // Needs both the events object and a non-empty folder. If either is missing, the else
        // branch drops the events object and the start goes on, since the button watch is
        // optional.
        m_posfileEvents = m_posmonitorevents && szLists[0] ? OS_USB_NEW(COsFile, "COsFile") : nullptr;
        if (m_posfileEvents)
        {
            // The folders are filled in before the watch begins because the callback receives this
            // object and may run as soon as MonitorFolder is called.
            m_posmonitorevents->m_strListsFolder = szLists;
            m_posmonitorevents->m_strFiltersFolder = m_szFilterFolder;
            m_posfileEvents->MonitorFolder("events", szLists, "*.events", OsMonitorEventsCallback, m_posmonitorevents);
        }
        else
        {
            OS_USB_DELETE(m_posmonitorevents);
        }
    }
    // A second start keeps the watch that runs.
    if (m_posusbnewpnplist || m_posusbpnplistWatch)
    {
        return true;
    }
    // This switch outranks the mode: with it set, a plain client gets a watch with a callback too.
    if (m_bUseNewPnpList)
    {
        m_posusbnewpnplist = OS_USB_NEW(COsUsbNewPnpList, "COsUsbNewPnpList", this);
        if (!m_posusbnewpnplist)
        {
            return false;
        }
        m_bMonitoringSent = 0;
        if (m_posusbnewpnplist->MonitorStart(&COsMonitor::MonitorNewPnpListCallback, this) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
            return false;
        }
        return true;
    }
    // A plain client that does not use the new list has nothing to watch and still reports
    // success.
    if (m_eosmonitormode == OS_MONITORMODE_CLIENTCALLBACK)
    {
        // Create logs why it failed (the memory, the open of pnp.list or
        // its first read): no second line with a guessed cause.
        m_posusbpnplistWatch = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
        if (!m_posusbpnplistWatch)
        {
            return false;
        }
        if (m_posusbpnplistWatch->MonitorStart(&COsMonitor::MonitorPnpListCallback, this) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
            return false;
        }
    }
    return true;
}

// The file watch goes first because its callback works on the events object; deleting that one
// earlier would leave a running callback with a dangling pointer. Also called when no watch
// exists.
void COsMonitor::EventsWatchStop()
{
    if (m_posfileEvents)
    {
        m_posfileEvents->MonitorStop();
        OS_USB_DELETE(m_posfileEvents);
    }
    OS_USB_DELETE(m_posmonitorevents);
}

void COsMonitor::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName)
{
    // Only the exact text "true" counts as logged in; null, "TRUE" and "1" are all stored as
    // "false".
    SStrCpy(m_szLoggedIn, sizeof(m_szLoggedIn), a_szLoggedIn && std::strcmp(a_szLoggedIn, "true") == 0 ? "true" : "false");
    SStrCpy(m_szSessionId, sizeof(m_szSessionId), a_szSessionId ? a_szSessionId : "");
    UserNameSet(a_szUserName ? a_szUserName : "");
    // The members are already updated here, so the login state is kept even when there are no
    // caches to tell.
    if (!m_posmonitorcachemgr)
    {
        return;
    }
    // A local string keeps the pointer handed to the caches valid for the whole loop.
    const std::string strUserName = UserName();
    // GetNext takes no position, so the lock is held across the whole walk, including the calls
    // into each cache.
    for (COsMonitorCache* p =
             m_posmonitorcachemgr->GetFirstAndLock("COsMonitor::MonitorUserChanged", __FILE_NAME__, __LINE__);
         p; p = m_posmonitorcachemgr->GetNext())
    {
        p->MonitorUserChanged(m_szLoggedIn, m_szSessionId, strUserName.c_str());
    }
    m_posmonitorcachemgr->Unlock();
}
