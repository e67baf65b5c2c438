// Opening a network device: the open request is stored with its pipes filed
// by kind, the device lock is taken (its exchange opens the lock and data
// connections), the shared device list is watched, and the interrupt thread
// is started. Called without a request it reopens the device in place after
// a lost connection.
#include "os_cosusbimpl.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_cosusbprobe.h"

#include <cctype>
#include <chrono>
#include <cstring>

namespace
{
// Runs the steps of a network open in a fixed order and returns at the first error; m_lIsOpen is
// set only after the last one. The stored request m_osusbopen is the shared state: its pipe table
// is indexed by pipe kind, filled through OsUsbNetOpenKeepPipe, and read again by the connection
// code, the interrupt thread's start and a later reopen. The lock ports must be in m_aulSocketPort
// before DeviceLock runs.
constexpr uint32_t kKeyTimeoutLockOutConnect = 205; // ForceNetTimeoutLockOutConnect
constexpr uint32_t kLockOutConnectDefault = 10000;
// Slots of the port table (m_aulSocketPort) that the open fills.
constexpr int kPortLockIn = 0;
// These slot numbers must stay equal to OS_USBSOCKETPORT_LOCKIN, OS_USBSOCKETPORT_LOCKOUT and
// OS_USBSOCKETPORT_INTERRUPT, because the connection code reads the same table by those names.
constexpr int kPortLockOut = 1;
constexpr int kPortInterrupt = 10;
// The opener waits this long at most for the interrupt thread to report.
constexpr auto kThreadUpLimit = std::chrono::seconds(30);

// A line counts by its kind or by its flag, so a pipe of another kind that carries the bulk
// interrupt flag follows the interrupt rules too.
bool IsInterruptLine(const OsUsbOpenPipe& a_osusbopenpipe)
{
    return a_osusbopenpipe.eosusbpipe == OS_USBPIPE_INTERRUPT ||
           (a_osusbopenpipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
}
} // namespace

// False means the pipe is not filed and so never connected. Without WIA a button monitor line
// goes; with WIA it stays unless it is marked for removal from the network. The Windows test at
// the end applies to all kinds of pipe, not only to interrupt lines.
bool OsUsbNetOpenKeepPipe(const OsUsbOpenPipe& a_osusbopenpipe, bool a_blWia, int32_t a_i32Platform)
{
    const uint32_t ulFlags = a_osusbopenpipe.ulFlags;
    if (IsInterruptLine(a_osusbopenpipe))
    {
        const bool blRemoveFromNet = (ulFlags & OS_USBPIPEFLAGS_REMOVEFROMNET) != 0;
        if ((ulFlags & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && (!a_blWia || blRemoveFromNet))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Removing button monitor interrupt...");
            return false;
        }
        // Under WIA the line that does not monitor buttons goes. A line with both monitor flags is
        // not caught here; the test above decides about it.
        if (!(ulFlags & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && (ulFlags & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) &&
            a_blWia)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Removing non-button monitor interrupt...");
            return false;
        }
        // Only a line with none of the three flags is dropped here; the pause flag alone is enough
        // to keep it.
        if (!(ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS |
                         OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) &&
            (!a_blWia || blRemoveFromNet))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Removing interrupt line (we don't need it)...");
            return false;
        }
    }
    if (a_i32Platform == 1 && (ulFlags & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...");
        return false;
    }
    return true;
}

// Compares addresses only and never reads through the handle, so a stale pointer can be tested.
// The current record is accepted even without a probe object; others must be in the probe's found
// or model list.
bool COsUsbImpl::NetOpenKnownRecord(const void* a_pvHandle)
{
    if (a_pvHandle == m_posusbinfo)
    {
        return true;
    }
    if (!m_posusbprobe)
    {
        return false;
    }
    for (OsUsbInfo* posusbinfo = m_posusbprobe->GetFirstFound(); posusbinfo; posusbinfo = m_posusbprobe->GetNextFound())
    {
        if (posusbinfo == a_pvHandle)
        {
            return true;
        }
    }
    for (OsUsbInfo* posusbinfo = m_posusbprobe->GetFirstModel(); posusbinfo; posusbinfo = m_posusbprobe->GetNextModel())
    {
        if (posusbinfo == a_pvHandle)
        {
            return true;
        }
    }
    return false;
}

// A null request keeps the stored request and its pipes and uses a lock time-out of 0. Without
// a_blLock no lock is taken and no ports are set, only the control pipe's time-out. An error
// return does not undo the steps before it.
EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, uint8_t a_blLock, uint8_t a_blCallerHoldsSpin)
{
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    for (void*& pvPipe : m_posusbinfo->ahPipe)
    {
        // No pipe handle of an earlier open stays in the record.
        pvPipe = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
    }
    int32_t i32LockTimeout = 0;
    if (a_posusbopen)
    {
        // Checked before the request is copied, so a refused handle leaves the stored request as
        // it was.
        if (const EOSSTS eossts = OpenHandleCheck(a_posusbopen->pvHandle); eossts != OS_STS_SUCCESS)
        {
            m_blDisableOsUsbSetConnection = 0;
            return eossts;
        }
        m_osusbopen = *a_posusbopen;
        // The request lists its pipes one after another, the stored table is indexed by kind, so
        // the copied list is wiped and filed anew below. The request must therefore not be
        // m_osusbopen itself; a reopen passes null.
        std::memset(m_osusbopen.aosusbopenpipe, 0, sizeof(m_osusbopen.aosusbopenpipe));
        i32LockTimeout = static_cast<int32_t>(a_posusbopen->ulLockTimeout);
        if (a_posusbopen->pvHandle != m_posusbinfo)
        {
            OsUsbInfoAssign(m_posusbinfo, static_cast<const OsUsbInfo*>(a_posusbopen->pvHandle));
        }
        const int32_t i32Platform =
            g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) : 0;
        for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
        {
            const OsUsbOpenPipe& osusbopenpipe = a_posusbopen->aosusbopenpipe[i];
            // The first entry without a valid kind ends the list; entries after it are not looked
            // at.
            if (osusbopenpipe.eosusbpipe <= OS_USBPIPE_UNDEFINED || osusbopenpipe.eosusbpipe >= OS_USBPIPE_LAST)
            {
                break;
            }
            if (!OsUsbNetOpenKeepPipe(osusbopenpipe, a_posusbopen->blWia != 0, i32Platform))
            {
                continue;
            }
            // A removed pipe leaves its entry at kind 0, which the connection code skips. When a
            // kind is listed twice, the later entry replaces the earlier one.
            OsUsbOpenPipe& osusbopenpipeKept = m_osusbopen.aosusbopenpipe[osusbopenpipe.eosusbpipe];
            osusbopenpipeKept.eosusbpipe = osusbopenpipe.eosusbpipe;
            osusbopenpipeKept.u8Endpoint = osusbopenpipe.u8Endpoint;
            osusbopenpipeKept.ulFlags = osusbopenpipe.ulFlags;
            SStrCpy(osusbopenpipeKept.szSocketPort, sizeof(osusbopenpipeKept.szSocketPort), osusbopenpipe.szSocketPort);
        }
        // A bulk interrupt line with an endpoint becomes the interrupt pipe.
        OsUsbOpenPipe& osusbopenpipeBulk = m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT];
        if (osusbopenpipeBulk.u8Endpoint != 0)
        {
            OsUsbOpenPipe& osusbopenpipeInterrupt = m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT];
            osusbopenpipeInterrupt = osusbopenpipeBulk;
            // The entry must hold its own kind to count as in use, so the copied kind is changed.
            // The bulk entry is then emptied, so that the line is not filed twice; an interrupt
            // pipe filed before is overwritten.
            osusbopenpipeInterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
            osusbopenpipeInterrupt.ulFlags &= ~OS_USBPIPEFLAGS_BULKINTERRUPT;
            osusbopenpipeBulk = OsUsbOpenPipe{};
        }
    }
    if (!a_blLock)
    {
        std::atomic_ref<uint32_t>(m_aulSocketTimeout[OS_USBPIPE_CONTROL])
            .store(g_poscfg && g_poscfg->Get(OS_CFGSECTION_MAIN, kKeyTimeoutLockOutConnect)
                       ? static_cast<uint32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, kKeyTimeoutLockOutConnect))
                       : kLockOutConnectDefault);
    }
    else
    {
        const uint32_t ulLockIn = OsUsbPortNumber(m_osusbopen.osusbfind.szLockPortIn);
        const uint32_t ulLockOut = OsUsbPortNumber(m_osusbopen.osusbfind.szLockPortOut);
        m_aulSocketPort[kPortLockIn] = ulLockIn;
        m_aulSocketPort[kPortLockOut] = ulLockOut;
        m_aulSocketPort[kPortInterrupt] = OsUsbPortNumber(m_osusbopen.osusbfind.szEventPortIn);
        // Both ports are required even when the request asks for no device lock, since this test
        // comes first.
        if (ulLockIn == 0 || ulLockOut == 0)
        {
            OS_LOG(OS_LOG_ERROR, "Missing lock port...%u/%u", ulLockIn, ulLockOut);
            return OS_STS_FAILURE;
        }
        if (!m_osusbopen.blNoDeviceLock)
        {
            EOSSTS eossts = DeviceLock(i32LockTimeout, "OpenSocketAndDeviceLock", 0, 1, a_blCallerHoldsSpin,
                                       nullptr, nullptr, 0);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "DeviceLock failed...%d", static_cast<int>(eossts));
                return eossts;
            }
        }
        std::atomic_ref<int32_t>(m_posusbinfo->osusbfind.eosusbconnection).store(1);
    }
    EOSSTS eossts = NetOpenWatch();
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    {
        // The guard keeps the control socket from being detached and deleted by another thread
        // while its buffers are set. A failure here is only logged.
        std::lock_guard<std::mutex> lock(m_amutexSocket[OS_USBPIPE_CONTROL]);
        if (COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(OS_USBPIPE_CONTROL).load());
            possocket && possocket->SetBufferSizes(8192, 32768) != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> SetBufferSizes failed...");
        }
    }
    eossts = NetOpenInterruptThread();
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    m_lIsOpen = 1;
    // Set again because an open without a_blLock did not pass the store above.
    std::atomic_ref<int32_t>(m_posusbinfo->osusbfind.eosusbconnection).store(1);
    return OS_STS_SUCCESS;
}

// Succeeds at once without a watch object, when the list is already watched, or in the service
// process, so a reopen does not start a second watch.
EOSSTS COsUsbImpl::NetOpenWatch()
{
    if (!m_posfilePnpListWatch || m_blPnpListWatch.load() || OsUsbIsServiceProcess())
    {
        return OS_STS_SUCCESS;
    }
    char* szConfig = OsUsbDeviceConfig(nullptr);
    // The answer is taken before the text is freed; the text belongs to this method.
    const bool blNewList = szConfig && std::strstr(szConfig, "<usenewpnplist>true</usenewpnplist>");
    OS_MEM_FREE(szConfig);
    // Stays a failure when no shared root directory is configured. PnpListWatchOutcome then
    // decides what the open gets to see.
    EOSSTS eossts = OS_STS_FAILURE;
    if (blNewList)
    {
        eossts = PnpListWatchFamily("COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)");
    }
    else
    {
        const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED) : nullptr;
        char szPath[1024];
        if (szRoot && SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szRoot) >= 0)
        {
            eossts = m_posfilePnpListWatch->MonitorFile("COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)", szPath,
                                                        OnPnpListChange, this);
        }
    }
    return PnpListWatchOutcome(eossts);
}

// A running thread is kept on a reopen, and a device without an interrupt pipe needs none; both
// count as success. Only a thread that fails to start makes the open fail.
EOSSTS COsUsbImpl::NetOpenInterruptThread()
{
    if (m_posthreadInterrupt)
    {
        return OS_STS_SUCCESS;
    }
    const int32_t i32Kind = m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> InterruptThread started if: %d == %d Or %d", i32Kind, OS_USBPIPE_INTERRUPT,
               OS_USBPIPE_BULKINTERRUPT);
    if (i32Kind != OS_USBPIPE_INTERRUPT && i32Kind != OS_USBPIPE_BULKINTERRUPT)
    {
        return OS_STS_SUCCESS;
    }
    {
        // Filled and cleared before the thread starts, so that it finds a complete hand-over and
        // its report cannot be wiped afterwards.
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        std::memset(&m_osusbinterrupt, 0, sizeof(m_osusbinterrupt));
        m_osusbinterrupt.posusb = m_posusb;
        m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
        m_blInterruptThreadUp = 0;
    }
    COsThread* posthread = OS_USB_NEW(COsThread, "COsThread");
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> OsMemNew failed...");
        // Without memory for the thread the open goes on, without interrupt events.
        return OS_STS_SUCCESS;
    }
    // The thread gets the address of a member, so this object must outlive it.
    EOSSTS eossts = posthread->Start("InterruptThread", OsUsbInterruptThreadFriend, &m_osusbinterrupt);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> the InterruptThread failed to start...%d", static_cast<int>(eossts));
        OS_USB_DELETE(posthread);
        return eossts;
    }
    // Stored only after a successful start, so a failed one leaves the member empty and a later
    // open can try again.
    m_posthreadInterrupt = posthread;
    // The thread reports when it runs; a thread that ends first, or never
    // reports, does not keep the opener waiting.
    std::unique_lock<std::mutex> lock(m_mutexInterruptHandOver);
    const auto tpLimit = std::chrono::steady_clock::now() + kThreadUpLimit;
    while (!m_blInterruptThreadUp.load() && posthread->IsAlive() == 2 && std::chrono::steady_clock::now() < tpLimit)
    {
        // The wait releases the mutex so that the thread can report under it. It wakes at least
        // every 50 ms to test the thread's state and the limit, since a thread that has ended
        // sends no signal. Running into the limit still counts as success.
        m_condInterruptHandOver.wait_for(lock, std::chrono::milliseconds(50));
    }
    return OS_STS_SUCCESS;
}
