// The presence threads of an open USB device.
//
// "usbmonitor" (MonitorUsbThread) watches the device itself. Once a second
// (its wake event cuts the wait short) it makes one pass:
//   - online: the suspend file ("suspend" in DeviceDirectoryShared) or a jump
//     of the wall clock of ForceUsbMonitorTimeout seconds since the last pass
//     (the computer slept) take the device offline; after a change of the
//     driver's entries (the registry view's watch, and for
//     ForceRegistryNotificationRetry passes after it) the device file is
//     looked up, and a lost one takes the device offline; for a document-feeder
//     device the shared pnp.list is polled and a change goes to the kind-8
//     callback;
//   - offline: while the suspend file is there, or within 5 seconds of the
//     removal, nothing; otherwise the probe is asked whether the device is
//     back, and when it is the device is reopened (connection added).
// "usbmonitorwia" (MonitorUsbThreadWia) serves a driver of the
// image-acquisition service, which learns of presence from that service and
// asks for a state with COsUsb::SetConnection: it takes the device offline
// when asked and brings it back when asked and the probe finds it, and
// publishes the device's entry in pnp.list while it is online.
// Both end when their command is no longer "run" or the device closes; the
// complete close stops them. Their fixed waits (the pass, the probe interval,
// the delay after a removal, measured on the monotonic clock) are scaled by
// the platform's sleep seam (os_platclock.h), read when the thread starts.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "os_platclock.h"
#include "os_platregistry.h"
#include "os_platusb.h"

#include <cstdlib>
#include <cstring>

namespace
{
// The fixed waits of a pass; the platform's sleep seam shortens them in tests.
constexpr uint32_t PASS_MS = 1000;
constexpr uint32_t PROBE_MS = 1000;
constexpr uint32_t REMOVAL_DELAY_MS = 5000;
constexpr int64_t WIA_POLL_AFTER_S = 30;
constexpr size_t CHANGE_SIZE = 65536;
constexpr size_t FRAGMENT_SIZE = 4096;
constexpr uint32_t KEY_REGISTRYRETRY = 155;  // ForceRegistryNotificationRetry
constexpr uint32_t KEY_USBMONITORTIMEOUT = 169; // ForceUsbMonitorTimeout
constexpr int32_t OSVERSION_WINDOWS7 = 12;
constexpr char KEY_DEVICECLASSES[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr char KEY_USBSCANENUM[] = "SYSTEM\\CurrentControlSet\\services\\usbscan\\Enum";

long ConfigLong(uint32_t a_u32Key, long a_lDefault)
{
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key) : nullptr;
    return szItem && szItem[0] ? std::strtol(szItem, nullptr, 0) : a_lDefault;
}

// The buffers and pnp.list handle of a presence thread, released on every end.
struct PresenceState
{
    ~PresenceState()
    {
        OS_USB_DELETE(posusbpnplist);
        if (szChange)
        {
            OS_MEM_FREE(szChange);
        }
        if (szFragment)
        {
            OS_MEM_FREE(szFragment);
        }
    }
    COsUsbPnpList* posusbpnplist = nullptr;
    char* szChange = nullptr;
    char* szFragment = nullptr;
};

// The change buffer and the pnp.list handle of a presence thread: false
// (logged) when either cannot be made.
bool PresenceOpenPnpList(PresenceState* a_ppresencestate, COsUsb* a_posusb)
{
    a_ppresencestate->szChange = static_cast<char*>(OS_MEM_ALLOC(CHANGE_SIZE));
    if (!a_ppresencestate->szChange)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return false;
    }
    a_ppresencestate->posusbpnplist = COsUsbPnpList::Create(a_posusb, nullptr, nullptr);
    if (!a_ppresencestate->posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return false;
    }
    return true;
}

// Whether the device is one the shared pnp.list matters to: a document
// feeder of a family that gave its device list.
bool WatchesPnpList(const OsUsbInfo* a_posusbinfo, const char* a_szDeviceList)
{
    return a_szDeviceList && strcasecmp(a_posusbinfo->osusbfind.szDeviceType, "adf") == 0;
}

const char* StateName(int32_t a_i32State)
{
    return a_i32State == 1 ? "online" : "offline";
}
} // namespace

int32_t OsUsbMonitorUsbThreadFriend(COsThread* a_posthread)
{
    COsUsbImpl* posusbimpl = a_posthread ? static_cast<COsUsbImpl*>(a_posthread->GetArg()) : nullptr;
    return posusbimpl ? posusbimpl->MonitorUsbThread(a_posthread) : OS_STS_FAILURE;
}

int32_t OsUsbMonitorUsbThreadWiaFriend(COsThread* a_posthread)
{
    COsUsbImpl* posusbimpl = a_posthread ? static_cast<COsUsbImpl*>(a_posthread->GetArg()) : nullptr;
    return posusbimpl ? posusbimpl->MonitorUsbThreadWia(a_posthread) : OS_STS_FAILURE;
}

EOSSTS COsUsbImpl::MonitorUsbThread(COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> MonitorUsbThread starting...");
    int64_t i64LastCheck = OsTimeNow();
    const long lSuspendSeconds = ConfigLong(KEY_USBMONITORTIMEOUT, 10);
    const long lRecheckPasses = ConfigLong(KEY_REGISTRYRETRY, 10);
    OsUsbInfo* posusbinfo = m_posusbinfo;
    PresenceState presencestate;
    if (WatchesPnpList(posusbinfo, m_szDeviceList) && !PresenceOpenPnpList(&presencestate, m_posusb))
    {
        return OS_STS_FAILURE;
    }
    char szSuspend[1024] = "";
    const char* szDeviceDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEVICEDIRECTORYSHARED) : "";
    if (SStrPrintf(szSuspend, sizeof szSuspend, "%s%ssuspend", szDeviceDirectory ? szDeviceDirectory : "",
                   szDeviceDirectory && szDeviceDirectory[0] &&
                           szDeviceDirectory[std::strlen(szDeviceDirectory) - 1] != '/'
                       ? "/"
                       : "") < 0)
    {
        szSuspend[0] = 0; // no suspend file can be watched
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "suspend file: Monitoring for <%s>...", szSuspend);

    // The driver's entries change when a device comes or goes.
    const int32_t i32Version = g_poscfg ? g_poscfg->InfoGetLong(8, 0, false) : 1;
    COsPlatRegKey osplatregkey;
    COsPlatRegWatch osplatregwatch;
    const bool blNotify =
        osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE,
                          i32Version < OSVERSION_WINDOWS7 ? KEY_DEVICECLASSES : KEY_USBSCANENUM) == 0 &&
        osplatregwatch.Start(osplatregkey, true) == 0;
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> notification system...%p",
               blNotify ? static_cast<void*>(&osplatregwatch) : nullptr);

    long lRecheck = 0;
    const uint32_t u32PassMs = OsPlatSleepScaleMs(PASS_MS);
    const uint32_t u32ProbeAgainMs = OsPlatSleepScaleMs(PROBE_MS);
    uint32_t u32ProbeMs = u32ProbeAgainMs;
    int32_t i32LinkLast = OsUsbLinkState(posusbinfo);
    auto Running = [&] { return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN && !m_vblIsClosing.load(); };
    while (Running())
    {
        a_posthread->WaitEvent(u32PassMs, __FILE_NAME__, __LINE__);
        if (!Running())
        {
            break;
        }
        bool blFileCheck = true;
        if (blNotify)
        {
            if (osplatregwatch.Wait(0) == 0)
            {
                lRecheck = lRecheckPasses;
            }
            else if (lRecheck > 0)
            {
                --lRecheck;
            }
            blFileCheck = lRecheck > 0;
        }
        const int32_t i32Link = OsUsbLinkState(posusbinfo);
        if (i32Link != i32LinkLast)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> connection is now %s", StateName(i32Link));
            i32LinkLast = i32Link;
        }
        if (i32Link != 1)
        {
            if (szSuspend[0] && OsFileExists(szSuspend))
            {
                OS_LOG(OS_LOG_ERROR, "suspend file: waiting for it to be removed...");
                continue;
            }
            const int64_t i64Removed = m_tRemoved.load();
            if (i64Removed)
            {
                if ((OsPlatMonotonicNs() - i64Removed) / 1000000 < OsPlatSleepScaleMs(REMOVAL_DELAY_MS))
                {
                    OS_LOG(OS_LOG_ERROR, "suspend file: waiting for delay to expire...");
                    continue;
                }
                m_tRemoved = 0;
            }
            if (a_posthread->WaitEvent(u32ProbeMs, __FILE_NAME__, __LINE__) == OS_STS_SUCCESS || !Running())
            {
                continue; // woken: the pass ends
            }
            u32ProbeMs = 0;
            if (PresenceProbe())
            {
                u32ProbeMs = u32ProbeAgainMs;
                if (OsUsbLinkState(posusbinfo) != 1)
                {
                    OS_LOG(OS_LOG_ERROR, "usb>>> even though online said true, we couldn't open the file...");
                    a_posthread->WaitEvent(u32ProbeAgainMs, __FILE_NAME__, __LINE__);
                }
                i64LastCheck = OsTimeNow();
            }
            continue;
        }
        if (szSuspend[0] && OsFileExists(szSuspend))
        {
            OS_LOG(OS_LOG_ERROR, "suspend file: detected, going off-line...");
            OsUsbSetConnection(2, 0, 0, 0);
            continue;
        }
        const int64_t i64Now = OsTimeNow();
        const int64_t i64Distance = std::llabs(i64Now - i64LastCheck);
        if (lSuspendSeconds > 0 && i64Distance >= lSuspendSeconds)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> exceeded timeout (%d >= %d), going off-line...",
                   static_cast<int>(i64Distance), static_cast<int>(lSuspendSeconds));
            i64LastCheck = i64Now;
            OsUsbSetConnection(2, 0, 0, 0);
            continue;
        }
        i64LastCheck = i64Now;
        if (blFileCheck)
        {
            // The device file as the open names it; a device that went (or
            // came back at another address) leads nowhere.
            OsPlatUsbDevice osplatusbdevice;
            if (OsPlatUsbFind(posusbinfo->osusbfind.szDevicefilename, &osplatusbdevice) != OS_PLATUSB_OK)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> we've lost our USBSCAN file...<%s>", posusbinfo->osusbfind.szDevicefilename);
                OsUsbSetConnection(2, 0, 0, 0);
                continue;
            }
        }
        if (presencestate.posusbpnplist)
        {
            PollPnpList(presencestate.posusbpnplist, presencestate.szChange, CHANGE_SIZE, false);
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> MonitorUsbThread being asked to stop...");
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::MonitorUsbThreadWia(COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> MonitorUsbThreadWia starting...");
    const int64_t i64Start = OsTimeNow();
    OsUsbInfo* posusbinfo = m_posusbinfo;
    PresenceState presencestate;
    if (WatchesPnpList(posusbinfo, m_szDeviceList))
    {
        presencestate.szFragment = static_cast<char*>(OS_MEM_ALLOC(FRAGMENT_SIZE));
        if (!presencestate.szFragment)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        std::memset(presencestate.szFragment, 0, FRAGMENT_SIZE);
        OsUsbFind osusbfind = posusbinfo->osusbfind;
        osusbfind.bValid = 1;
        if (!osusbfind.szDeviceType[0])
        {
            SStrCpy(osusbfind.szDeviceType, sizeof osusbfind.szDeviceType, "adf");
        }
        if (!OsUsbDeviceXml(presencestate.szFragment, FRAGMENT_SIZE, &osusbfind, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr) ||
            !presencestate.szFragment[0])
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> the device could not be described for pnp.list...");
            return OS_STS_FAILURE;
        }
        if (!PresenceOpenPnpList(&presencestate, m_posusb))
        {
            return OS_STS_FAILURE;
        }
    }
    bool blAdded = false;
    const uint32_t u32PassMs = OsPlatSleepScaleMs(PASS_MS);
    const uint32_t u32ProbeAgainMs = OsPlatSleepScaleMs(PROBE_MS);
    uint32_t u32ProbeMs = u32ProbeAgainMs;
    int32_t i32LinkLast = OsUsbLinkState(posusbinfo);
    int32_t i32RequestLast = m_eosusbconnection.load();
    auto Running = [&] { return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN && !m_vblIsClosing.load(); };
    while (Running())
    {
        a_posthread->WaitEvent(u32PassMs, __FILE_NAME__, __LINE__);
        if (!Running())
        {
            break;
        }
        const int32_t i32Link = OsUsbLinkState(posusbinfo);
        if (i32Link != i32LinkLast)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> connection is now %s", StateName(i32Link));
            i32LinkLast = i32Link;
        }
        const int32_t i32Request = m_eosusbconnection.load();
        if (i32Request != i32RequestLast)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> wia monitor is now requesting %s", StateName(i32Request));
            i32RequestLast = i32Request;
        }
        if (i32Link == 1)
        {
            if (presencestate.posusbpnplist && !blAdded)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> add ourselves to the pnp.list...");
                // Kept in the handle's image: its own polls do not report it.
                blAdded = presencestate.posusbpnplist->Add(presencestate.szFragment, nullptr, true) == OS_STS_SUCCESS;
            }
            if (i32Request == 2)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> we've been asked to go off-line...");
                OsUsbSetConnection(2, 0, 0, 0);
            }
            else if (presencestate.posusbpnplist && OsTimeNow() - i64Start >= WIA_POLL_AFTER_S)
            {
                PollPnpList(presencestate.posusbpnplist, presencestate.szChange, CHANGE_SIZE, true);
            }
            continue;
        }
        if (blAdded)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> remove ourselves from the pnp.list...");
            presencestate.posusbpnplist->FileRemoveEntry();
            blAdded = false;
        }
        if (i32Request != 1)
        {
            continue;
        }
        if (a_posthread->WaitEvent(u32ProbeMs, __FILE_NAME__, __LINE__) == OS_STS_SUCCESS || !Running())
        {
            continue;
        }
        u32ProbeMs = 0;
        if (PresenceProbe())
        {
            u32ProbeMs = u32ProbeAgainMs;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> MonitorUsbThreadWia being asked to stop...");
    return OS_STS_SUCCESS;
}

bool COsUsbImpl::PresenceProbe()
{
    if (!m_posusbprobe || !m_posusbprobe->Online(nullptr, nullptr))
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> Online reports true...");
    OsUsbSetConnection(1, 0, 0, 0);
    // The reference the probe took to see the device, when it took one and
    // the connection change did not count it into the device's lock (the
    // change was skipped: the device closes or an open runs).
    m_osusbimplprobelock.Unlock();
    return true;
}

void COsUsbImpl::PollPnpList(COsUsbPnpList* a_posusbpnplist, char* a_szChange, size_t a_sizetChange, bool a_blQuiet)
{
    a_szChange[0] = 0;
    if (a_posusbpnplist->Poll(a_szChange, a_sizetChange, false, a_blQuiet) != OS_STS_SUCCESS || !a_szChange[0])
    {
        return;
    }
    const int iEntry = OS_USBCALLBACK_DEVICEROW * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_PNPLISTCHANGED;
    if (!std::atomic_ref<OsUsbCallbackFn>(m_apfnCallback[iEntry]).load())
    {
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> calling pnp.list's devicechange callback...");
    OsUsbCallback osusbcallback{};
    osusbcallback.ulSize = OS_USBCALLBACK_SIZE;
    osusbcallback.eosusbpipe = OS_USBCALLBACK_DEVICEROW;
    osusbcallback.eosusbcallback = OS_USBCALLBACK_PNPLISTCHANGED;
    osusbcallback.pvArg = std::atomic_ref<void*>(m_apvCallbackArg[iEntry]).load();
    osusbcallback.posusb = m_posusb;
    m_szDeviceChangeText = a_szChange;
    InvokeCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_PNPLISTCHANGED, &osusbcallback);
    m_szDeviceChangeText = nullptr;
}
