// The interrupt thread of a network device ("InterruptThread"): it sleeps
// until an interrupt request is handed over, then reads message after
// message from the interrupt connection into the request's buffer and calls
// the pipe's kind-1 callback for each. It ends when asked to stop, when the
// connection cannot be read or reopened, or on another failure; an end on a
// failure reaches the client through a last callback with the ended mark.
//
// Hand-over (shared with the USB interrupt thread): the request is stored
// under m_mutexInterruptHandOver (InterruptRequestStore) and the thread woken; the thread takes a copy
// under the same mutex each time it starts serving, and reports that it
// serves (m_blInterruptAccepted) through the condition variable.
#include "os_cosusbimpl.h"
#include "os_cosusbimplsocketreader.h"

#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_platclock.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace
{
constexpr uint32_t kPauseBackOffMs = 100;

} // namespace

void COsUsbImpl::InterruptRequestStore(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                                       uint32_t a_ulDataSize)
{
    std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
    m_osusbinterrupt.ulSize = sizeof(OsUsbInterrupt);
    // The thread reads the owner once as it starts, without the lock (it
    // finds the lock through it): the owner set before the start is never
    // written again, not even with the same value.
    if (m_osusbinterrupt.posusb != m_posusb)
    {
        m_osusbinterrupt.posusb = m_posusb;
    }
    m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
    m_osusbinterrupt.pvCommand = a_pvCommand;
    m_osusbinterrupt.ulCommandSize = a_ulCommandSize;
    m_osusbinterrupt.pvData = a_pvData;
    m_osusbinterrupt.ulDataSize = a_ulDataSize;
    m_osusbinterrupt.ulSpare = 0;
}

bool COsUsbImpl::InterruptRequestTake(OsUsbInterrupt* a_posusbinterrupt)
{
    {
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        *a_posusbinterrupt = m_osusbinterrupt;
    }
    if (a_posusbinterrupt->eosusbpipe != OS_USBPIPE_INTERRUPT || !a_posusbinterrupt->pvData ||
        !a_posusbinterrupt->ulDataSize)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %u)",
               a_posusbinterrupt->eosusbpipe, OS_USBPIPE_INTERRUPT, a_posusbinterrupt->pvData,
               a_posusbinterrupt->ulDataSize);
        return false;
    }
    return true;
}

void COsUsbImpl::InterruptFlagSet(std::atomic<uint8_t>* a_pblFlag, uint8_t a_blValue)
{
    {
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        a_pblFlag->store(a_blValue);
        if (a_pblFlag == &m_blInterruptAccepted && a_blValue)
        {
            ++m_u32InterruptAccepts;
        }
    }
    m_condInterruptHandOver.notify_all();
}

EOSSTS COsUsbImpl::InterruptHandOver(COsThread* a_posthread, void* a_pvCommand, uint32_t a_ulCommandSize,
                                     void* a_pvData, uint32_t a_ulDataSize, uint32_t a_u32BoundMs)
{
    auto Running = [a_posthread]
    { return a_posthread->IsAlive() == 2 && a_posthread->GetState() != OS_THREADSTATE_STOPPED; };
    if (!Running())
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    uint32_t u32Accepts;
    {
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        u32Accepts = m_u32InterruptAccepts;
    }
    InterruptRequestStore(a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize);
    a_posthread->SetEvent(1);
    // The thread's end is no flag change: the wait looks at it every 50 ms.
    std::unique_lock<std::mutex> lock(m_mutexInterruptHandOver);
    const auto tpLimit = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_u32BoundMs);
    while (m_u32InterruptAccepts == u32Accepts)
    {
        if (!Running())
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
            return OS_STS_FAILURE;
        }
        if (std::chrono::steady_clock::now() >= tpLimit)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread did not take the request...");
            return OS_STS_FAILURE;
        }
        m_condInterruptHandOver.wait_for(lock, std::chrono::milliseconds(50));
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::InterruptCallback(const OsUsbInterrupt& a_osusbinterrupt, uint32_t a_ulTransferred, bool a_blEnded)
{
    const int iEntry = OS_USBPIPE_INTERRUPT * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_TRANSFER;
    if (!m_apfnCallback[iEntry])
    {
        return;
    }
    OsUsbCallback osusbcallback{};
    osusbcallback.ulSize = OS_USBCALLBACK_SIZE;
    osusbcallback.eosusbpipe = OS_USBPIPE_INTERRUPT;
    osusbcallback.eosusbcallback = OS_USBCALLBACK_TRANSFER;
    osusbcallback.pvArg = m_apvCallbackArg[iEntry];
    osusbcallback.posusb = m_posusb;
    if (a_blEnded)
    {
        osusbcallback.ulInterruptError = 1;
    }
    else
    {
        osusbcallback.ulTimeout = std::atomic_ref<uint32_t>(m_aulSocketTimeout[OS_USBPIPE_INTERRUPT]).load();
        osusbcallback.osusbinterrupt = a_osusbinterrupt;
        osusbcallback.ulTransferred = a_ulTransferred;
    }
    InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &osusbcallback);
}

EOSSTS COsUsbImpl::InterruptServe(COsThread* a_posthread, OsUsbInfo* a_posusbinfoCopy, bool* a_pblEnd)
{
    *a_pblEnd = false;
    OsUsbInterrupt osusbinterrupt;
    if (!InterruptRequestTake(&osusbinterrupt))
    {
        return OS_STS_NOSUCHNODE; // back to sleep
    }
    // The pipe held by this process counts as passed (9: already held).
    EOSSTS eosstsPause = RemoteResume(a_posusbinfoCopy, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE);
    if (eosstsPause != OS_STS_SUCCESS && eosstsPause != OS_STS_ALREADYHELD)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> RemoteControl(pause) failed...");
        // Another controller holds the pipe: try again a little later,
        // unless asked to stop meanwhile.
        a_posthread->WaitEvent(kPauseBackOffMs, __FILE_NAME__, __LINE__);
        return OS_STS_SUCCESS;
    }
    InterruptFlagSet(&m_blInterruptAccepted, 1);
    OS_LOG_DBG(OS_LOG_ERROR, "usb>>> interrupt request of %u bytes...", osusbinterrupt.ulDataSize);
    uint32_t ulTransferred = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (m_blSimulation)
    {
        auto pfn = reinterpret_cast<OsUsbSimulationFn>(reinterpret_cast<void (*)()>(
            m_apfnCallback[OS_USBPIPE_INTERRUPT * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION]));
        eossts = pfn ? pfn(OS_USBIOCTL_INTERRUPT, 0, osusbinterrupt.pvCommand, osusbinterrupt.ulCommandSize,
                           osusbinterrupt.pvData, osusbinterrupt.ulDataSize, &ulTransferred, 0, nullptr, a_posthread)
                     : OS_STS_FAILURE;
        InterruptCallback(osusbinterrupt, ulTransferred, false);
        *a_pblEnd = eossts != OS_STS_SUCCESS;
        return eossts;
    }
    const uint32_t ulAttempts =
        std::max<uint32_t>(1, std::atomic_ref<uint32_t>(m_aosusbretry[OS_USBPIPE_INTERRUPT].ulAttempts).load());
    for (uint32_t ulAttempt = 1; ulAttempt <= ulAttempts; ++ulAttempt)
    {
        if (ulAttempts > 1)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> attempt %u of %u", ulAttempt, ulAttempts);
        }
        eossts = OS_STS_SUCCESS;
        if (!SocketPresent(OS_USBPIPE_INTERRUPT))
        {
            eossts = OpenSocketAndDeviceLock(nullptr, 1, 0);
            if (!SocketPresent(OS_USBPIPE_INTERRUPT))
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> no interrupt connection after reopening...%d", static_cast<int>(eossts));
                *a_pblEnd = true;
                return OS_STS_SUCCESS;
            }
        }
        if (m_usSocketVersion != OS_USBSOCKET_VERSION)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", m_usSocketVersion);
            *a_pblEnd = true;
            return OS_STS_FAILURE;
        }
        ulTransferred = 0;
        bool blHeaderFailed = false;
        {
            std::unique_lock<std::mutex> lock(m_amutexSocket[OS_USBPIPE_INTERRUPT]);
            COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(OS_USBPIPE_INTERRUPT).load());
            if (!possocket)
            {
                eossts = OS_STS_DISCONNECTED;
            }
            else
            {
                OsUsbSocketConnReader reader(possocket,
                                       std::atomic_ref<uint32_t>(m_aulSocketTimeout[OS_USBPIPE_INTERRUPT]).load());
                // The header is assembled across reads and checked like the
                // pipes'; what does not fit the buffer is read and dropped, so
                // the next message starts at its own header.
                OsUsbSocketCarry carry{};
                OsUsbSocketReadResult result{};
                eossts = OsUsbSocketReadMessage(&reader, &carry, osusbinterrupt.pvData, osusbinterrupt.ulDataSize,
                                                false, &result);
                ulTransferred = result.u32Received;
                blHeaderFailed = !result.blNewHeader;
                if (result.blProtocolError)
                {
                    OS_LOG(OS_LOG_ERROR, "usb>>> bad interrupt message header from the scanner...");
                }
                if (eossts == OS_STS_SUCCESS && carry.blCarry)
                {
                    OS_LOG(OS_LOG_ERROR, "usb>>> interrupt message longer than the buffer, %u bytes dropped...",
                           carry.osusbsocketheader.ulTotalLength);
                    eossts = OsUsbSocketDrop(&reader, carry.osusbsocketheader.ulTotalLength);
                }
            }
        }
        if (blHeaderFailed && eossts != OS_STS_SUCCESS)
        {
            // No message within the pipe's time-out, or the connection went
            // while waiting for one: the thread ends (with the ended mark).
            OS_LOG(OS_LOG_ERROR, "usb>>> error...%d", static_cast<int>(eossts));
            *a_pblEnd = true;
            return OS_STS_FAILURE;
        }
        InterruptCallback(osusbinterrupt, ulTransferred, false);
        if (eossts == OS_STS_DISCONNECTED || eossts == OS_STS_FAILURE || eossts == OS_STS_TIMEOUT)
        {
            FreeSockets();
            OsUsbSetConnection(2, 1, 0, 0);
            eossts = OS_STS_DISCONNECTED;
            continue;
        }
        break;
    }
    if (eossts == OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: %u", ulTransferred);
        return OS_STS_SUCCESS;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread ends...%d", static_cast<int>(eossts));
    *a_pblEnd = true;
    return eossts;
}

bool COsUsbImpl::InterruptThreadBegin(COsThread* a_posthread, OsUsbInfo* a_posusbinfoCopy)
{
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread launched...");
    OsUsbInterrupt* posusbinterrupt = a_posthread ? static_cast<OsUsbInterrupt*>(a_posthread->GetArg()) : nullptr;
    if (!posusbinterrupt)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> a_pvArg is null...");
        return false;
    }
    // The pause checks use the device's ids and serial number as they are now.
    a_posusbinfoCopy->osusbfind = m_posusbinfo->osusbfind;
    int32_t i32Pipe;
    {
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        i32Pipe = posusbinterrupt->eosusbpipe;
        m_blInterruptThreadUp = 1;
    }
    m_condInterruptHandOver.notify_all();
    if (i32Pipe != OS_USBPIPE_INTERRUPT)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsUsbInterrupt not set properly...");
        return false;
    }
    return true;
}

EOSSTS COsUsbImpl::InterruptThreadSocket(COsThread* a_posthread)
{
    OsUsbInfo osusbinfoCopy{};
    if (!InterruptThreadBegin(a_posthread, &osusbinfoCopy))
    {
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blEnd = false;
    while (!blEnd && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread going to sleep...");
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE_NAME__, __LINE__);
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread waking up...");
        m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 1;
        while (!blEnd && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
        {
            eossts = InterruptServe(a_posthread, &osusbinfoCopy, &blEnd);
            if (eossts == OS_STS_NOSUCHNODE)
            {
                eossts = OS_STS_SUCCESS;
                break;
            }
        }
    }
    if (!blEnd)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread being asked to stop...");
        eossts = OS_STS_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutexInterruptHandOver);
        m_blInterruptAccepted = 0;
        m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
    }
    m_condInterruptHandOver.notify_all();
    if (eossts != OS_STS_SUCCESS)
    {
        OsUsbInterrupt osusbinterrupt{};
        InterruptCallback(osusbinterrupt, 0, true);
    }
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> InterruptThread exiting...");
    return eossts;
}
