// The device monitor's construction by mode, its destruction in the reverse
// order of use, the connection-callback setter and the trampolines handed to
// the discovery monitors.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbmonitor.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_coswebapi.h"
#include "os_platenv.h"

#include <cstring>
#include <string>

namespace
{
constexpr uint32_t OS_CFGKEY_FORCEMONITORMASK = 126;
// The values are single bits that can be combined: a mask of 6 asks for DNS and static addresses
// without USB.
constexpr int32_t OS_MONITORMASK_USB = 1;
constexpr int32_t OS_MONITORMASK_DNS = 2;
constexpr int32_t OS_MONITORMASK_STATICIP = 4;
constexpr int32_t OS_VERSIONCODE_VISTA = 10;

// The filter folder: TQV_MONITORFOLDER when set and not empty, else
// "vqscannerservice/filters" under RootCommonDirectory (created when missing).
void FilterFolder(char* a_szOut, size_t a_sizetOut)
{
    // Empty text is how the caller learns that there is no usable folder.
    a_szOut[0] = 0;
    std::string strFolder;
    if (OsPlatEnvGet("TQV_MONITORFOLDER", &strFolder) && !strFolder.empty())
    {
        // A folder from the environment that is too long ends in no folder at all and does not
        // fall back to the default. Equal length is too long as well, since the terminator needs a
        // place.
        if (strFolder.size() >= a_sizetOut)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> TQV_MONITORFOLDER does not fit...<%s>", strFolder.c_str());
            return;
        }
        OsFileCopyPath(a_szOut, a_sizetOut, strFolder.c_str());
        return;
    }
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    if (!szRoot || !szRoot[0] || SStrPrintf(a_szOut, a_sizetOut, "%s/vqscannerservice/filters", szRoot) < 0)
    {
        a_szOut[0] = 0;
        return;
    }
    OsFileNormalizeSlashes(a_szOut, OS_FILE_SEPARATOR);
    if (!OsFileExists(a_szOut))
    {
        EOSSTS eossts = OsFileCreateDirectory(a_szOut, OsCfgGetFileSecurityAttributes());
        // Another process may create the folder between the check and this call, so "already
        // exists" is as good as success. On other failures the path is still kept.
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_ALREADYEXISTS)
        {
            OS_LOG(OS_LOG_ERROR, "Failed to create: %s", a_szOut);
        }
    }
}

// The companion ".net" file of a client's filter (written by the client's
// filter setting) goes when a fixed filter is taken.
void DeleteNetCompanion()
{
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    // The model name becomes part of a file name that is deleted below, so it has to pass the
    // family check first.
    if (!szRoot || !szRoot[0] || !OsMonitorFamilyIsValid(szModel))
    {
        return;
    }
    char szPath[512];
    if (SStrPrintf(szPath, sizeof(szPath), "%s/vqscannerservice/filters/%s.net", szRoot, szModel) < 0)
    {
        return;
    }
    if (OsFileExists(szPath))
    {
        OsFileDelete(szPath, OS_FILETYPE_FILE, false, false);
    }
}
} // namespace

// Decides which discovery kinds may run. With a configured mask of 7, platform 1 gives 7 from
// version code 10 on and 1 below it; platforms 2 and 3 always give 1. An unknown platform is
// logged but keeps the mask. Without a configuration the answer is USB.
int32_t COsMonitor::MonitorMask()
{
    int32_t i32Mask = g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEMONITORMASK))
                               : OS_MONITORMASK_USB;
    const int32_t i32Platform = g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) : 0;
    const int32_t i32Version = g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) : 0;
    if ((i32Platform == 1 && i32Version < OS_VERSIONCODE_VISTA) || i32Platform == 2 || i32Platform == 3)
    {
        i32Mask = OS_MONITORMASK_USB;
        OS_LOG(OS_LOG_DEBUG, "COsMonitor::MonitorStart: USB only...");
    }
    else if (i32Platform != 1)
    {
        OS_LOG(OS_LOG_ERROR, "What platform is this...%d", i32Platform);
    }
    return i32Mask;
}

// Sets up what the mode needs. A constructor cannot return a status, so each failure logs or
// simply returns early, and the object is left partly built. The destructor has to cope with that,
// which is why it tests the pointers it calls through.
COsMonitor::COsMonitor(int32_t a_eosmonitormode, const char* a_szFilter, const char* a_szUniqueName,
                       OsMonitorCallback a_pfnCallback, void* a_pvUser, uint8_t a_bStartPrograms,
                       char* a_szReport, size_t a_sizetReport, uint8_t a_bUseNewPnpList)
{
    m_bStartPrograms = a_bStartPrograms;
    m_eosmonitormode = a_eosmonitormode;
    // The caller's name, callback and user value count in this mode alone. Service mode installs a
    // callback of its own further down, and the other modes leave them unset.
    if (a_eosmonitormode == OS_MONITORMODE_CLIENTCALLBACK)
    {
        if (a_szUniqueName)
        {
            SStrCpy(m_szUniqueName, sizeof(m_szUniqueName), a_szUniqueName);
        }
        m_pfnCallback = a_pfnCallback;
        m_pvUser = a_pvUser;
    }
    m_bUseNewPnpList = a_bUseNewPnpList;
    FilterFolder(m_szFilterFolder, sizeof(m_szFilterFolder));

    // These four objects are made for every mode, before the switch, whose cases already fill the
    // filter list.
    m_posdevicelistFilters = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!m_posdevicelistFilters)
    {
        return;
    }
    m_posdevicelistCache = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!m_posdevicelistCache)
    {
        return;
    }
    m_posmonitorcachemgr = OS_USB_NEW(COsMonitorCacheMgr, "COsMonitorCacheMgr");
    if (!m_posmonitorcachemgr)
    {
        return;
    }
    m_poswebapi = OS_USB_NEW(COsWebApi, "COsWebApi");
    if (!m_poswebapi)
    {
        return;
    }

    switch (a_eosmonitormode)
    {
    case OS_MONITORMODE_CLIENTFILTER:
        m_posdevicelistModels = OS_USB_NEW(COsDeviceList, "COsDeviceList");
        // The models list is loaded before the filter is added, and a failed load ends
        // construction without touching the filters.
        if (!m_posdevicelistModels || m_posdevicelistModels->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
            return;
        }
        // Emptied first so that the given filter is the whole list; a null filter therefore leaves
        // it empty.
        m_posdevicelistFilters->LinkRemoveAll();
        if (!a_szFilter)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> NULL filter, was this on purpose?");
            return;
        }
        if (!FilterAdd(a_szFilter))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> FilterAdd failed...");
            return;
        }
        // Reached when the new filter was accepted; a refused one leaves the companion file where
        // it is.
        DeleteNetCompanion();
        break;
    case OS_MONITORMODE_SERVICE:
    {
        const int32_t i32Mask = MonitorMask();
        m_posdevicelistModels = OS_USB_NEW(COsDeviceList, "COsDeviceList");
        if (!m_posdevicelistModels || m_posdevicelistModels->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
            return;
        }
        if (!FilterLoad(a_szReport, a_sizetReport))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> FilterLoad failed...<%s>", a_szReport ? a_szReport : "");
            return;
        }
        // With a mask of 1 the search is skipped, as static addresses play no part in USB-only
        // monitoring.
        if (i32Mask & (OS_MONITORMASK_DNS | OS_MONITORMASK_STATICIP))
        {
            bool blStaticip = false;
            // One static-address filter is enough, so the loop stops at the first. The first call
            // takes the list's lock, and the single unlock after the loop covers both a find and a
            // full pass.
            for (OsUsbFind* p = m_posdevicelistFilters->LinkGetFirstAndLock("COsDnsMonitor::COsDnsMonitor",
                                                                             __FILE_NAME__, __LINE__);
                 p && !blStaticip; p = m_posdevicelistFilters->LinkGetNext(p))
            {
                blStaticip = p->eosusbwire == OS_USBPIPE_STATICIP;
            }
            m_posdevicelistFilters->LinkUnlock();
            if (blStaticip)
            {
                // Just the thread object is made here, and no work is handed to it yet. Without a
                // static-address filter there is none.
                m_posthreadStaticip = OS_USB_NEW(COsThread, "COsThread");
            }
        }
        // In service mode events come back to this object: the thunk is a plain function and finds
        // its monitor through the user value. Both are set after the lists have loaded.
        m_pfnCallback = &COsMonitor::EventDispatchThunk;
        m_pvUser = this;
        break;
    }
    case OS_MONITORMODE_CLIENTCALLBACK:
        // This mode reads its devices straight into the filter list and needs no models list.
        if (m_posdevicelistFilters->Load(true, nullptr) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
            return;
        }
        break;
    // A plain client loads no list; the filter and cache lists stay as they were created.
    case OS_MONITORMODE_CLIENT:
        break;
    default:
        // An unknown mode is logged and otherwise treated like a plain client.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Unrecognized mode...%d", a_eosmonitormode);
        break;
    }

    // Made last, so it exists only when none of the steps above returned early.
    m_posmonitoronline = OS_USB_NEW(COsMonitorOnline, "COsMonitorOnline", a_eosmonitormode);
}

// Whatever can still call back or read shared data is stopped first, and the lists, web API and
// cache manager go last. Moving a list deletion upwards could leave a running monitor with freed
// memory.
COsMonitor::~COsMonitor()
{
    if (m_posusbmonitor)
    {
        m_posusbmonitor->MonitorStop();
        OS_USB_DELETE(m_posusbmonitor);
    }
    // Deleting the thread object asks the static-address watch to stop and
    // waits for it; the watch reads the lists deleted below.
    OS_USB_DELETE(m_posthreadStaticip);
    if (m_posdnsmonitor)
    {
        m_posdnsmonitor->Stop();
        OS_USB_DELETE(m_posdnsmonitor);
    }
    // Taken by reference so that the delete macro works on the array's own slot and not on a copy
    // of the pointer.
    for (COsUsbPnpList*& posusbpnplist : m_aposusbpnplist)
    {
        OS_USB_DELETE(posusbpnplist);
    }
    OS_USB_DELETE(m_posmonitoronline);
    OS_USB_DELETE(m_posusbpnplistWatch);
    EventsWatchStop();
    if (m_posusbnewpnplist)
    {
        m_posusbnewpnplist->MonitorStop();
        OS_USB_DELETE(m_posusbnewpnplist);
    }
    OS_USB_DELETE(m_posdevicelistModels);
    OS_USB_DELETE(m_posdnsresolver);
    OS_USB_DELETE(m_posdevicelistCache);
    OS_USB_DELETE(m_posdevicelistFilters);
    OS_USB_DELETE(m_poswebapi);
    OS_USB_DELETE(m_posmonitorcachemgr);
}

// Replaces all three values together, so the two numbers belong to the callback they were given
// with.
void COsMonitor::SetConnectionCallback(OsMonitorConnectionCallback a_pfnCallback, uintptr_t a_uptrFirst,
                                       uintptr_t a_uptrSecond)
{
    m_pfnConnectionCallback = a_pfnCallback;
    m_uptrConnectionFirst = a_uptrFirst;
    m_uptrConnectionSecond = a_uptrSecond;
}

// The monitor's address travels as an integer and is turned back here. It must still be alive when
// the call comes, which the destructor sees to by stopping the usb monitor before anything else.
void COsMonitor::CallbackUsbThunk(OsUsbFind* a_posusbfind, uintptr_t a_uptrMonitor)
{
    if (a_uptrMonitor)
    {
        reinterpret_cast<COsMonitor*>(a_uptrMonitor)->CallbackUsb(a_posusbfind);
    }
}

// Does the same for the DNS side, where the monitor travels as an untyped pointer; a null one
// makes the call do nothing.
void COsMonitor::CallbackDnsThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor)
{
    if (a_pvMonitor)
    {
        static_cast<COsMonitor*>(a_pvMonitor)->CallbackDns(a_posusbfind);
    }
}
