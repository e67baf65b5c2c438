// Closing a device, in two forms. The complete close (flag 0) releases the
// device lock, stops the interrupt and presence threads, closes every pipe
// with its events and cross-process objects and forgets the chosen device.
// The reconnection close (flag 1), which the connection changes use when a
// device goes away, closes only the pipe files and keeps the events, the
// cross-process objects, the stored request and the open flag for the
// reopen.
//
// One close at a time: a second caller is answered 4 at once (the public
// object retries). The close may run on a device thread: a thread is never
// waited for from itself.
//
// A reconnection close may run while another thread (the interrupt thread,
// a request of the host) still holds a pipe file it took from the record:
// the file is closed, so that thread's transfer ends and later ones are
// refused, but it stays allocated (m_osusbclosedpipes) until the complete
// close, when the device's threads have ended. Its events stay as they are.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_platclock.h"

#include <cstring>
#include <mutex>

namespace
{
constexpr int32_t kThreadStopMs = 70000;
constexpr uint32_t kConnectionSpinWaitMs = 70000;

// The slot's object; the network open marks unused slots with -1.
template <typename T>
T* SlotObject(void* const& a_pvSlot)
{
    void* pv = OsUsbSlotLoad(a_pvSlot);
    return pv == reinterpret_cast<void*>(static_cast<intptr_t>(-1)) ? nullptr : static_cast<T*>(pv);
}

template <typename T>
void ReleaseEvent(void*& a_pvSlot)
{
    T* p = SlotObject<T>(a_pvSlot);
    OsUsbSlotStore(a_pvSlot, nullptr);
    OS_USB_DELETE(p);
}

void SetLinkState(OsUsbInfo* a_posusbinfo, int32_t a_eosusbconnection)
{
    std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).store(a_eosusbconnection);
}
} // namespace

COsUsbClosedPipes::~COsUsbClosedPipes()
{
    Free();
}

void COsUsbClosedPipes::Park(COsPlatUsbFile* a_posplatusbfile)
{
    if (a_posplatusbfile)
    {
        m_vpfile.push_back(a_posplatusbfile);
    }
}

void COsUsbClosedPipes::Free()
{
    for (COsPlatUsbFile*& posplatusbfile : m_vpfile)
    {
        OS_USB_DELETE(posplatusbfile);
    }
    m_vpfile.clear();
}

EOSSTS COsUsbImpl::Close(uint8_t a_blFlag, const char* a_szFile, int32_t a_i32Line)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb...%d <%s@%d>", a_blFlag, a_szFile ? a_szFile : "", a_i32Line);
    if (m_blSkipClose)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (skip requested)...");
        return OS_STS_SUCCESS;
    }
    OsSpinLock(&m_lCloseSpin);
    const bool blBusy = m_blCloseBusy.load() != 0;
    m_blCloseBusy = 1;
    OsSpinUnlock(&m_lCloseSpin);
    if (blBusy)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (busy)...");
        return OS_STS_BUSY;
    }
    if (!m_posusbinfo)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (pod.m_posusbinfo is null)...");
        m_blCloseBusy = 0;
        return OS_STS_SUCCESS;
    }
    if (!m_lIsOpen.load())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (pod.m_lIsOpen is 0)...");
        m_blCloseBusy = 0;
        return OS_STS_SUCCESS;
    }
    const bool blComplete = a_blFlag == 0;
    if (blComplete)
    {
        m_lIsOpen = 0;
        // Before the threads are stopped, so that callbacks in flight return at once.
        m_vblIsClosing = 1;
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (DeviceUnlock)...");
        DeviceLockDropAll(1);
    }
    else if (!m_blInterruptAccepted.load() && OsUsbLinkState(m_posusbinfo) != 1)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb (DeviceUnlock)...");
        DeviceUnlock(1, 1);
    }

    if (blComplete)
    {
        // Requests waiting on a pipe end now (cancelled).
        for (int32_t i32Pipe = OS_USBPIPE_BULKIN; i32Pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++i32Pipe)
        {
            if (COsPlatUsbEvent* posplatusbevent = SlotObject<COsPlatUsbEvent>(m_posusbinfo->ahCancelEvent[i32Pipe]))
            {
                posplatusbevent->Set();
            }
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: stop the interrupt thread...");
        StopThread(&m_posthreadInterrupt, true);
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: stop the monitor...");
        WaitConnectionChange();
        StopThread(&m_posthreadUsbMonitor, false);
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: stop completed...");
        m_osusbremote.CloseAll();
    }

    if (m_blSimulation && (m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe == OS_USBPIPE_INTERRUPT ||
                           m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe == OS_USBPIPE_BULKINTERRUPT))
    {
        // The simulation stands for the device: its interrupt wait is cancelled as a request would.
        auto pfn = reinterpret_cast<OsUsbSimulationFn>(reinterpret_cast<void (*)()>(
            m_apfnCallback[OS_USBPIPE_INTERRUPT * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION]));
        if (pfn)
        {
            uint32_t ulReturned = 0;
            pfn(OS_USBIOCTL_CANCELIOINTERRUPT, 1, nullptr, 0, nullptr, 0, &ulReturned, 0, nullptr, nullptr);
        }
    }
    ClosePipes(blComplete ? 1 : 0);

    SetLinkState(m_posusbinfo, 2);
    m_eosusbconnection = 2;
    m_blDeviceReady = 0;
    if (blComplete)
    {
        // The pnp.list watch reads the record under this guard.
        std::lock_guard<std::recursive_mutex> lock(m_mutexPnpListChange);
        SetLinkState(m_posusbinfo, 0);
        if (!m_osusbopen.blKeepOsUsbOpen)
        {
            std::memset(&m_osusbopen, 0, sizeof(m_osusbopen));
            m_blLockEndpoint = 0;
        }
        // The chosen device is the probe's; a record Init made for this
        // object is freed rather than forgotten.
        if (m_blOwnUsbInfo)
        {
            OS_MEM_FREE(m_posusbinfo);
            m_blOwnUsbInfo = 0;
        }
        m_posusbinfo = nullptr;
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: we are completely closed...");
    }
    m_blCloseBusy = 0;
    return OS_STS_SUCCESS;
}

void COsUsbImpl::ClosePipes(uint8_t a_blComplete)
{
    OsUsbInfo* posusbinfo = m_posusbinfo;
    if (!posusbinfo)
    {
        return;
    }
    const int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    const bool blNetwork =
        eosusbwire == OS_USBWIRE_ETHER || eosusbwire == OS_USBWIRE_WIFI || eosusbwire == OS_USBPIPE_STATICIP;
    for (int32_t i32Pipe = 0; i32Pipe < OS_USBPIPE_COUNT; ++i32Pipe)
    {
        if (COsPlatUsbFile* posplatusbfile = SlotObject<COsPlatUsbFile>(posusbinfo->ahPipe[i32Pipe]))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: cancelio on pipe %d...", i32Pipe);
            posplatusbfile->Cancel();
            if (i32Pipe == OS_USBPIPE_INTERRUPT)
            {
                // A waiting interrupt thread wakes and finds its transfer ended.
                if (COsPlatUsbEvent* posplatusbevent = SlotObject<COsPlatUsbEvent>(posusbinfo->aoverlapped[i32Pipe]))
                {
                    posplatusbevent->Set();
                }
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: close pipe %d...", i32Pipe);
            OsUsbSlotStore(posusbinfo->ahPipe[i32Pipe], nullptr);
            posplatusbfile->Close();
            if (a_blComplete)
            {
                OS_USB_DELETE(posplatusbfile);
            }
            else
            {
                m_osusbclosedpipes.Park(posplatusbfile);
            }
        }
        if (blNetwork && i32Pipe > 0 && i32Pipe < OS_USBIMPL_PIPES && SocketPresent(i32Pipe))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> closing osusb: close socket %d...", i32Pipe);
            NetConnClose(i32Pipe);
        }
        if (a_blComplete)
        {
            ReleaseEvent<COsPlatUsbEvent>(posusbinfo->aoverlapped[i32Pipe]);
            ReleaseEvent<COsPlatUsbEvent>(posusbinfo->ahCancelEvent[i32Pipe]);
            ReleaseEvent<COsPlatUsbEvent>(posusbinfo->ahPauseEvent[i32Pipe]);
            ReleaseEvent<COsPlatUsbEvent>(posusbinfo->ahAlternateEvent[i32Pipe]);
            if (OsPlatSync* posplatsync = SlotObject<OsPlatSync>(posusbinfo->ahMutex[i32Pipe]))
            {
                OsUsbSlotStore(posusbinfo->ahMutex[i32Pipe], nullptr);
                OsPlatSyncClose(posplatsync);
                OS_USB_DELETE(posplatsync);
            }
            posusbinfo->aosusbwaitlist[i32Pipe] = OsUsbWaitList{};
        }
    }
    if (a_blComplete)
    {
        m_osusbclosedpipes.Free();
    }
}

void COsUsbImpl::StopThread(COsThread** a_pposthread, bool a_blInterrupt)
{
    COsThread* posthread = *a_pposthread;
    if (!posthread)
    {
        return;
    }
    if (a_blInterrupt && m_posusbinfo)
    {
        // A network device's interrupt thread may wait in a read of its connection.
        std::lock_guard<std::mutex> lock(m_mutexSocketDetach);
        if (COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(OS_USBPIPE_INTERRUPT).load()))
        {
            possocket->Cancel();
        }
    }
    // From the thread itself this only asks it to end: it is never waited for from itself.
    posthread->Stop(true, kThreadStopMs);
    *a_pposthread = nullptr;
    OS_USB_DELETE(posthread);
}

void COsUsbImpl::WaitConnectionChange()
{
    // Taken and released once: a connection change in progress finishes
    // first. Bounded, since a change that calls back into a close of this
    // object on its own thread still holds the word.
    const int64_t i64Limit = OsPlatMonotonicNs() + static_cast<int64_t>(kConnectionSpinWaitMs) * 1000000;
    for (;;)
    {
        if (OsSpinTryLock(&m_lConnectionSpin) == OS_STS_SUCCESS)
        {
            OsSpinUnlock(&m_lConnectionSpin);
            return;
        }
        if (OsPlatMonotonicNs() >= i64Limit)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> closing osusb: a connection change did not finish...");
            return;
        }
        OsPlatSleepMs(1);
    }
}
