// Opening a device: Open sends the chosen device by its wire, and
// OpenAndDeviceLock opens a device of the usb or 1394 wire through the USB
// layer: the device lock (at once, or over the lock pipes once they are
// open), the device file and the driver's queries, one file per kept pipe
// with its events and cross-process objects, the presence watch, the pipe
// reset and the interrupt thread.
//
// A failed open leaves nothing of itself behind. A first open (the device
// was not open) releases everything it made: pipe files, events,
// cross-process objects, the threads and the pnp.list watch it started, and
// the one lock reference it took, never one it did not take. A reopen of
// the reconnection road releases its pipe files and keeps the rest for the
// next reopen, the device staying disconnected.
//
// While an open runs, connection changes are ignored
// (m_blDisableOsUsbSetConnection); every way out clears that flag again.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_cosusbimplopen.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_platclock.h"
#include "os_platerror.h"

#include <cstring>

namespace
{
constexpr int kLockBusyRetries = 5;
constexpr uint32_t kLockBusyPauseMs = 1000;
constexpr uint32_t kKeyForceDisconnectPass = 95;
constexpr int32_t kPlatformWithoutPresence = 3;
constexpr uint32_t kDeviceFileTimeoutMs = 120000;

int32_t Platform()
{
    return g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) : 0;
}

void SetLinkState(OsUsbInfo* a_posusbinfo, int32_t a_eosusbconnection)
{
    std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).store(a_eosusbconnection);
}
} // namespace

EOSSTS COsUsbImpl::Open(OsUsbOpen* a_posusbopen, uint8_t a_blReconnect)
{
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAILURE;
    }
    int32_t eosusbwire = m_posusbinfo->osusbfind.eosusbwire;
    if (m_lIsOpen.load() && a_posusbopen)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (a_posusbopen)
    {
        if (!a_posusbopen->pvHandle)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure...");
            return OS_STS_FAILURE;
        }
        if (const EOSSTS eossts = OpenHandleCheck(a_posusbopen->pvHandle); eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        const OsUsbInfo* posusbinfo = static_cast<const OsUsbInfo*>(a_posusbopen->pvHandle);
        eosusbwire = posusbinfo->osusbfind.eosusbwire;
        if (std::strcmp(posusbinfo->osusbfind.szGroup, "models") == 0)
        {
            a_posusbopen->blModels = 1;
        }
        else if (std::strcmp(posusbinfo->osusbfind.szGroup, "flatbed") == 0)
        {
            a_posusbopen->blModels = 0;
        }
        if (a_posusbopen->osusbfind.eosusbwire == OS_USBWIRE_UNDEFINED)
        {
            OsUsbFindAssign(&a_posusbopen->osusbfind, &posusbinfo->osusbfind);
        }
    }
    switch (eosusbwire)
    {
        case OS_USBWIRE_USB:
        case OS_USBPIPE_1394: return OpenAndDeviceLock(a_posusbopen);
        case OS_USBWIRE_ETHER:
        case OS_USBWIRE_WIFI:
        case OS_USBPIPE_STATICIP: return OpenSocketAndDeviceLock(a_posusbopen, a_blReconnect, 0);
        default:
            OS_LOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d %p", eosusbwire, static_cast<void*>(a_posusbopen));
            return OS_STS_FAILURE;
    }
}

EOSSTS COsUsbImpl::OpenHandleCheck(const void* a_pvHandle)
{
    if (!a_pvHandle)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
        return OS_STS_FAILURE;
    }
    // The handle comes from the caller: only a record of this object is
    // taken, never an arbitrary address.
    if (!NetOpenKnownRecord(a_pvHandle))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is not a device of this object...");
        return OS_STS_BADARGUMENT;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::OpenAndDeviceLock(OsUsbOpen* a_posusbopen)
{
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAILURE;
    }
    if (m_lIsOpen.load() && a_posusbopen)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    const bool blFirst = m_lIsOpen.load() == 0;
    m_blDisableOsUsbSetConnection = 1;
    if (a_posusbopen)
    {
        if (const EOSSTS eossts = OpenHandleCheck(a_posusbopen->pvHandle); eossts != OS_STS_SUCCESS)
        {
            m_blDisableOsUsbSetConnection = 0;
            return eossts;
        }
        m_osusbopen = *a_posusbopen;
        if (a_posusbopen->pvHandle != m_posusbinfo)
        {
            // The device fields only: the record's pipe state is this object's.
            OsUsbFindAssign(&m_posusbinfo->osusbfind, &static_cast<const OsUsbInfo*>(a_posusbopen->pvHandle)->osusbfind);
        }
        OsUsbOpenFilterPipes(*a_posusbopen, OsUsbScannerServiceMode(), Platform(), m_osusbopen.aosusbopenpipe);
        m_blLockEndpoint = OsUsbOpenListsLockPipe(*a_posusbopen) ? 1 : 0;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "DMP : blLockEndpoint:         ....%d", m_blLockEndpoint);
    if (blFirst)
    {
        // A new open after a complete close: its threads and callbacks report again.
        m_vblIsClosing = 0;
    }

    // A device without lock pipes is locked before anything is opened.
    bool blLockTaken = false;
    if (!m_blLockEndpoint && !m_osusbopen.blNoDeviceLock)
    {
        EOSSTS eossts = OS_STS_SUCCESS;
        for (int i = 0;; ++i)
        {
            eossts = DeviceLock(static_cast<int32_t>(m_osusbopen.ulLockTimeout), "OpenAndDeviceLock", 0, 0, 0, nullptr,
                                nullptr, 0);
            if (eossts != OS_STS_BUSY || i == kLockBusyRetries)
            {
                break;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> unable to acquire device lock...<busy>");
            OsPlatSleepMs(kLockBusyPauseMs);
        }
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> unable to acquire device lock...<%d>", static_cast<int>(eossts));
            m_blDisableOsUsbSetConnection = 0;
            return eossts;
        }
        blLockTaken = true;
    }

    const int32_t i32LinkBefore = OsUsbLinkState(m_posusbinfo);
    bool blWatchStarted = false;
    COsThread* posthreadPresenceBefore = m_posthreadUsbMonitor;
    COsThread* posthreadInterruptBefore = m_posthreadInterrupt;
    EOSSTS eossts = OS_STS_SUCCESS;
    EOSSTS eosstsPresence = OS_STS_SUCCESS;
    if (m_blSimulation)
    {
        // Nothing to touch: the simulation answers for the device.
        m_lIsOpen = 1;
        SetLinkState(m_posusbinfo, 1);
        m_eosusbconnection = 1;
    }
    else
    {
        eossts = OpenUsbDevice(a_posusbopen);
        bool blLockedByPipes = false;
        if (eossts == OS_STS_SUCCESS && m_blLockEndpoint && !m_osusbopen.blNoDeviceLock)
        {
            eossts = DeviceLock(static_cast<int32_t>(m_osusbopen.ulLockTimeout), "OpenAndDeviceLock", 0, 0, 0, nullptr,
                                nullptr, 1);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> unable to acquire device lock...<%d>", static_cast<int>(eossts));
            }
            blLockTaken = blLockedByPipes = eossts == OS_STS_SUCCESS;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = OpenUsbPresence(&eosstsPresence, &blWatchStarted);
        }
        if (eossts == OS_STS_SUCCESS)
        {
            if (m_posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB && !blLockedByPipes)
            {
                UsbResetAll(0);
            }
            m_lIsOpen = 1;
        }
    }
    if (eossts == OS_STS_SUCCESS)
    {
        SetChunkSize(m_posusbinfo->osusbfind.eosusbwire, 0);
        eossts = NetOpenInterruptThread();
        // A presence thread that did not start fails the open, unless an
        // interrupt thread now watches the device.
        if (eossts == OS_STS_SUCCESS && eosstsPresence != OS_STS_SUCCESS &&
            (m_posthreadInterrupt == posthreadInterruptBefore || !m_posthreadInterrupt))
        {
            eossts = eosstsPresence;
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        if (blFirst)
        {
            // Only what this open started is stopped.
            if (m_posthreadUsbMonitor != posthreadPresenceBefore)
            {
                StopThread(&m_posthreadUsbMonitor, false);
            }
            if (m_posthreadInterrupt != posthreadInterruptBefore)
            {
                StopThread(&m_posthreadInterrupt, true);
            }
            if (blWatchStarted)
            {
                m_posfilePnpListWatch->MonitorStop();
                m_blPnpListWatch = 0;
            }
            m_lIsOpen = 0;
        }
        ClosePipes(blFirst ? 1 : 0);
        SetLinkState(m_posusbinfo, blFirst ? i32LinkBefore : 2);
        if (blLockTaken)
        {
            DeviceUnlock(0, 0);
        }
        m_blDisableOsUsbSetConnection = 0;
        OsPlatSetLastError(0);
        return eossts;
    }
    m_blDisableOsUsbSetConnection = 0;
    OsPlatSetLastError(0);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::OpenUsbDevice(const OsUsbOpen* a_posusbopenCaller)
{
    OsUsbInfo* posusbinfo = m_posusbinfo;
    const char* szDevice = posusbinfo->osusbfind.szDevicefilename;
    // Nothing may stay open from an earlier open: a reconnection close
    // leaves the files closed, a first open finds none.
    ClosePipes(0);
    if (!OsUsbPipeEvent(posusbinfo->aoverlapped, OS_USBPIPE_CONTROL))
    {
        COsPlatUsbEvent* posplatusbevent = OS_USB_NEW(COsPlatUsbEvent, "COsPlatUsbEvent");
        if (!posplatusbevent || !posplatusbevent->CreateLocal())
        {
            OS_USB_DELETE(posplatusbevent);
            OS_LOG(OS_LOG_ERROR, "usb>>> CreateEvent failed...");
            return OS_STS_FAILURE;
        }
        OsUsbSlotStore(posusbinfo->aoverlapped[OS_USBPIPE_CONTROL], posplatusbevent);
    }
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> CreateFile(%s,RW)", szDevice);
    COsPlatUsbFile* posplatusbfile = OS_USB_NEW(COsPlatUsbFile, "COsPlatUsbFile");
    const eosplatusb eosplatusb = posplatusbfile ? posplatusbfile->Open(szDevice) : OS_PLATUSB_FAILED;
    if (eosplatusb != OS_PLATUSB_OK)
    {
        OS_USB_DELETE(posplatusbfile);
        OS_LOG(OS_LOG_ERROR, "usb>>> CreateFile control pipe failed...<%s>", szDevice);
        // Another process holds the device's interface: busy, worth a retry.
        return eosplatusb == OS_PLATUSB_BUSY ? OS_STS_BUSY : OS_STS_FAILURE;
    }
    OsUsbSlotStore(posusbinfo->ahPipe[OS_USBPIPE_CONTROL], posplatusbfile);
    OsUsbWaitList& osusbwaitlist = posusbinfo->aosusbwaitlist[OS_USBPIPE_CONTROL];
    osusbwaitlist.ahWait[0] = OsUsbSlotLoad(posusbinfo->aoverlapped[OS_USBPIPE_CONTROL]);
    osusbwaitlist.u32Count = 1;
    SetLinkState(posusbinfo, 1);
    m_eosusbconnection = 1;
    SetTimeout(OS_USBPIPE_CONTROL, kDeviceFileTimeoutMs);

    OsPlatUsbPipeConfiguration pipeconfiguration{};
    if (posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB)
    {
        const EOSSTS eossts = OpenUsbQuery(&pipeconfiguration);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        OsUsbOpenTraceTables(a_posusbopenCaller, m_osusbopen.aosusbopenpipe);
        if (m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe == OS_USBPIPE_BULKINTERRUPT)
        {
            const bool blPlaced = OsUsbOpenPlaceBulkInterrupt(m_osusbopen.aosusbopenpipe, pipeconfiguration);
            OS_LOG_DBG(OS_LOG_DEBUG, "DMP : OsUsbOpen (internal, bulk interrupt retry=%d)", blPlaced ? 1 : 0);
            OsUsbOpenTraceTables(nullptr, m_osusbopen.aosusbopenpipe);
        }
    }
    return OpenUsbPipeFiles(pipeconfiguration);
}

EOSSTS COsUsbImpl::OpenUsbPresence(EOSSTS* a_peosstsThread, bool* a_pblWatchStarted)
{
    *a_peosstsThread = OS_STS_SUCCESS;
    *a_pblWatchStarted = false;
    if (m_posfilePnpListWatch)
    {
        // The device is followed through the family's list of the scanner
        // service, except in the service itself.
        if (OsUsbIsServiceProcess() || m_blPnpListWatch.load())
        {
            return OS_STS_SUCCESS;
        }
        const EOSSTS eossts =
            PnpListWatchOutcome(PnpListWatchFamily("COsUsbImpl::OpenAndDeviceLock(*.pnp.list)"));
        *a_pblWatchStarted = m_blPnpListWatch.load() != 0;
        return eossts;
    }
    if (m_posthreadUsbMonitor)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> the COsUsb monitor is already running (this is okay)...");
        return OS_STS_SUCCESS;
    }
    const long lDisconnectPass = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, kKeyForceDisconnectPass) : 0;
    if (lDisconnectPass != 0 || Platform() == kPlatformWithoutPresence)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the COsUsb monitor has been turned off...");
        return OS_STS_SUCCESS;
    }
    COsThread* posthread = OS_USB_NEW(COsThread, "COsThread");
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> failed to new usbmonitor...");
        return OS_STS_SUCCESS;
    }
    const bool blWia = m_osusbopen.blWia != 0;
    const EOSSTS eossts = posthread->Start(blWia ? "usbmonitorwia" : "usbmonitor",
                                           blWia ? OsUsbMonitorUsbThreadWiaFriend : OsUsbMonitorUsbThreadFriend, this);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> failed to start usbmonitor...");
        OS_USB_DELETE(posthread);
        *a_peosstsThread = eossts;
        return OS_STS_SUCCESS;
    }
    m_posthreadUsbMonitor = posthread;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::PnpListWatchFamily(const char* a_szTag)
{
    char szFolder[512];
    OsUsbListsFolder(szFolder, sizeof(szFolder), true, false);
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    char szPattern[64];
    if (!szFolder[0] || !szModel || SStrPrintf(szPattern, sizeof(szPattern), "%s.pnp.list", szModel) < 0)
    {
        return OS_STS_FAILURE;
    }
    return m_posfilePnpListWatch->MonitorFolder(a_szTag, szFolder, szPattern, OnPnpListChange, this);
}

EOSSTS COsUsbImpl::PnpListWatchOutcome(EOSSTS a_eosstsStart)
{
    if (a_eosstsStart == OS_STS_FILENOTFOUND)
    {
        // No list to follow yet: the open goes on (a later open tries again).
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> no pnp.list to watch yet...");
        return OS_STS_SUCCESS;
    }
    if (a_eosstsStart != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> MonitorStart failed...");
        return a_eosstsStart;
    }
    m_blPnpListWatch = 1;
    return OS_STS_SUCCESS;
}
