// Transfers of network devices: one message per write, one message (or the
// rest of one) per read, and the hand-over of interrupt requests to the
// interrupt thread. Framing and carries are os_cosusbimplsocketmsg.h; the
// pipe guards are described in os_cosusbimplsocket.cpp.
#include "os_cosusbimpl.h"
#include "os_cosusbimplsocketreader.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_costhread.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>

namespace
{
// How long a hand-over waits at most for the interrupt thread to take it
// when the thread neither takes it nor ends (it would be stuck).
constexpr uint32_t kHandOverLimitMs = 30000;

// Compares raw bytes within a_ulSize, so the data needs no terminating null. The search returning
// its end pointer means not found, also for a size of 0.
bool Contains(const void* a_pvData, uint32_t a_ulSize, const char* a_szText)
{
    if (!a_pvData)
    {
        return false;
    }
    const char* pch = static_cast<const char*>(a_pvData);
    return std::search(pch, pch + a_ulSize, a_szText, a_szText + std::strlen(a_szText)) != pch + a_ulSize;
}

// A plain cast would turn 4294967295 into -1, so values above INT_MAX are held at 2147483647 ms,
// about 24.8 days.
int32_t TimeoutMs(uint32_t a_ulMilliseconds)
{
    return a_ulMilliseconds > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int32_t>(a_ulMilliseconds);
}

// Failure and time-out rank with a disconnect, since part of a message may already have passed.
// Busy and cancelled are not in the list, so this test never closes connections over them.
bool IsLost(EOSSTS a_eossts)
{
    return a_eossts == OS_STS_DISCONNECTED || a_eossts == OS_STS_FAILURE || a_eossts == OS_STS_TIMEOUT;
}
} // namespace

EOSSTS COsUsbImpl::SocketSimulate(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand,
                                  uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut)
{
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> simulation %s...", OsUsbIoctlName(a_eosusbioctl));
    // The table is flat with OS_USBCALLBACK_KINDS entries for each pipe: the pipe number picks the
    // row and the kind the entry in it.
    auto pfn = reinterpret_cast<OsUsbSimulationFn>(reinterpret_cast<void (*)()>(
        m_apfnCallback[a_eosusbpipe * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION]));
    if (!pfn)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> no simulation callback for pipe %d...", a_eosusbpipe);
        return OS_STS_FAILURE;
    }
    return pfn(a_eosusbioctl, 0, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, a_pulOut, 0, nullptr, nullptr);
}

// Packs one message and tries to write it up to the pipe's attempt count, closing and reopening
// connections in between. Lock and unlock requests are recognised by their text, because their
// failures are judged differently here and in SocketRead.
EOSSTS COsUsbImpl::SocketWrite(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand,
                               uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut,
                               uint8_t a_blLockTraffic)
{
    // SocketRead judges lock replies by these two flags, so each write clears them first and an
    // early return leaves none from an earlier request.
    m_blLockPending = 0;
    m_blUnlockPending = 0;
    if (m_blSimulation)
    {
        return SocketSimulate(a_eosusbioctl, a_eosusbpipe, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                              a_pulOut);
    }
    const bool blLockOut = a_eosusbioctl == OS_USBIOCTL_LOCKOUT;
    const bool blLockRequest = blLockOut && Contains(a_pvData, a_ulDataSize, "<resourcelock>");
    const bool blUnlockRequest = blLockOut && Contains(a_pvData, a_ulDataSize, "<resourceunlock>");
    // An unlock has nothing to be written to once the lock-out connection is gone, so it succeeds
    // without reconnecting.
    if (blUnlockRequest && !SocketPresent(OS_USBPIPE_LOCKOUT))
    {
        OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: 0 (already disconnected)");
        return OS_STS_SUCCESS;
    }
    if (!SocketPresent(a_eosusbpipe) && !a_blLockTraffic)
    {
        EOSSTS eossts = SocketReconnect();
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    if (m_usSocketVersion != OS_USBSOCKET_VERSION)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", m_usSocketVersion);
        return OS_STS_FAILURE;
    }
    // Subtracting the header size from the limit avoids the wrap that adding it to a huge size
    // would cause; the largest data is 268435456 - 16 = 268435440 bytes. Null data is accepted
    // with a size of 0, and the header then goes out alone.
    if (a_ulDataSize > OS_USBSOCKET_MAXTOTAL - OS_USBSOCKET_HEADERSIZE || (a_ulDataSize && !a_pvData))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> bad write of %u bytes...", a_ulDataSize);
        return OS_STS_FAILURE;
    }
    // Header and data go out in one buffer and one write.
    const uint32_t ulMessage = a_ulDataSize + OS_USBSOCKET_HEADERSIZE;
    uint8_t* pbMessage = static_cast<uint8_t*>(OS_MEM_ALLOC(ulMessage));
    if (!pbMessage)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // SocketRead stores the lock id of a lock reply in m_ulLockId, and from here it travels in
    // later headers. The buffer is packed once, so each attempt sends the same bytes.
    OsUsbSocketHeaderPack(pbMessage, a_ulDataSize, m_ulLockId.load());
    if (a_ulDataSize)
    {
        std::memcpy(pbMessage + OS_USBSOCKET_HEADERSIZE, a_pvData, a_ulDataSize);
    }
    // A configured count of 0 still gives one attempt.
    const uint32_t ulAttempts = std::max<uint32_t>(1, std::atomic_ref<uint32_t>(m_aosusbretry[a_eosusbpipe].ulAttempts).load());
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blConnectionLost = false;
    for (uint32_t ulAttempt = 1; ulAttempt <= ulAttempts; ++ulAttempt)
    {
        if (ulAttempts > 1)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> attempt %u of %u", ulAttempt, ulAttempts);
        }
        blConnectionLost = false;
        eossts = OS_STS_SUCCESS;
        // After a lost attempt has called FreeSockets, the next one reconnects here. A reconnect
        // that fails skips the write but goes through the same status checks below.
        if (!SocketPresent(a_eosusbpipe))
        {
            if (a_blLockTraffic)
            {
                // Lock traffic runs inside the lock, which owns the
                // connections: it never reconnects.
                OS_LOG(OS_LOG_ERROR, "apossocket[%d] is null...", a_eosusbpipe);
                eossts = OS_STS_FAILURE;
                break;
            }
            eossts = SocketReconnect();
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // The entry is loaded again under the guard, as another thread may have removed the
            // socket since SocketPresent. The guard ends with this block, so FreeSockets below is
            // called without holding it.
            std::unique_lock<std::mutex> lock(m_amutexSocket[a_eosusbpipe]);
            COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(a_eosusbpipe).load());
            if (!possocket)
            {
                // Nothing written is a failure, never a success.
                lock.unlock();
                OS_LOG(OS_LOG_ERROR, "apossocket[%d] is null...", a_eosusbpipe);
                eossts = OS_STS_DISCONNECTED;
                break;
            }
            const int32_t i32Timeout = TimeoutMs(std::atomic_ref<uint32_t>(m_aulSocketTimeout[a_eosusbpipe]).load());
            eossts = possocket->Write(pbMessage, ulMessage, a_pulOut, i32Timeout, 0);
            // Only a disconnect is repeated at once on the same socket, with the whole message.
            // Two configured attempts can therefore mean up to four calls of Write.
            if (eossts == OS_STS_DISCONNECTED)
            {
                eossts = possocket->Write(pbMessage, ulMessage, a_pulOut, i32Timeout, 0);
                if (eossts != OS_STS_DISCONNECTED)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
                }
            }
        }
        // This test must come before IsLost, which also matches a disconnect and would report the
        // lock request as disconnected instead of busy.
        if (eossts == OS_STS_DISCONNECTED && blLockRequest)
        {
            // A lock request that cannot be written counts as busy, so that
            // the lock's offline allowance applies.
            FreeSockets();
            eossts = OS_STS_BUSY;
            blConnectionLost = true;
            continue;
        }
        // The three lost statuses become one for the caller. On the last attempt, continue ends
        // the loop and this status is returned.
        if (IsLost(eossts))
        {
            FreeSockets();
            OsUsbSetConnection(2, 1, blLockOut ? 1 : 0, 0);
            eossts = OS_STS_DISCONNECTED;
            blConnectionLost = true;
            continue;
        }
        break;
    }
    if (!blConnectionLost && blLockOut)
    {
        m_blLockPending = blLockRequest ? 1 : 0;
        m_blUnlockPending = blUnlockRequest ? 1 : 0;
    }
    // Write counts the header too, while the caller gets data bytes: 116 becomes 100, and 10, less
    // than a header, becomes 0 instead of wrapping.
    if (*a_pulOut)
    {
        *a_pulOut = *a_pulOut >= OS_USBSOCKET_HEADERSIZE ? *a_pulOut - OS_USBSOCKET_HEADERSIZE : 0;
    }
    OS_MEM_FREE(pbMessage);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> Socket write failed...%d", static_cast<int>(eossts));
    }
    else
    {
        OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: %u", *a_pulOut);
    }
    return eossts;
}

// Reads one message, or the rest of one, through the pipe's carry. Failures of a lock reply become
// busy or success according to the flags SocketWrite left; other lost connections are closed and
// tried again up to the pipe's attempt count.
EOSSTS COsUsbImpl::SocketRead(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand, uint32_t a_ulCommandSize,
                              void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut, uint8_t a_blLockTraffic,
                              uint32_t a_ulReadTimeout)
{
    const uint32_t ulTimeout =
        a_ulReadTimeout ? a_ulReadTimeout : std::atomic_ref<uint32_t>(m_aulSocketTimeout[a_eosusbpipe]).load();
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> read %s %u bytes, timeout %u...", OsUsbIoctlName(a_eosusbioctl), a_ulDataSize,
               ulTimeout);
    if (m_blSimulation)
    {
        return SocketSimulate(a_eosusbioctl, a_eosusbpipe, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                              a_pulOut);
    }
    const bool blLockIn = a_eosusbioctl == OS_USBIOCTL_LOCKIN;
    // No reply to an unlock can come once its connection is gone, so the release counts as done.
    // Clearing the flag lets it excuse this one read only.
    if (blLockIn && m_blUnlockPending && !SocketPresent(OS_USBPIPE_LOCKIN))
    {
        m_blUnlockPending = 0;
        OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: 0 (already disconnected)");
        return OS_STS_SUCCESS;
    }
    // A size of 0 may come with a null buffer: without a carry the header is read and all the data
    // is left for the next read.
    if (a_ulDataSize && !a_pvData)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> bad read of %u bytes...", a_ulDataSize);
        return OS_STS_FAILURE;
    }
    const bool blSingleRead = a_eosusbioctl == OS_USBIOCTL_BULKINVARIABLE ||
                              a_eosusbioctl == OS_USBIOCTL_IMAGEFRONTVARIABLE ||
                              a_eosusbioctl == OS_USBIOCTL_IMAGEREARVARIABLE;
    const uint32_t ulAttempts = std::max<uint32_t>(1, std::atomic_ref<uint32_t>(m_aosusbretry[a_eosusbpipe].ulAttempts).load());
    EOSSTS eossts = OS_STS_SUCCESS;
    for (uint32_t ulAttempt = 1; ulAttempt <= ulAttempts; ++ulAttempt)
    {
        if (ulAttempts > 1)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> attempt %u of %u", ulAttempt, ulAttempts);
        }
        *a_pulOut = 0;
        eossts = OS_STS_SUCCESS;
        if (!SocketPresent(a_eosusbpipe) && !a_blLockTraffic)
        {
            eossts = SocketReconnect();
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // The guard covers the carry as well as the socket and is held for the whole message
            // read, waiting included.
            std::unique_lock<std::mutex> lock(m_amutexSocket[a_eosusbpipe]);
            COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(a_eosusbpipe).load());
            if (!possocket)
            {
                lock.unlock();
                OS_LOG(OS_LOG_ERROR, "apossocket[%d] is null...", a_eosusbpipe);
                return OS_STS_FAILURE;
            }
            if (m_usSocketVersion != OS_USBSOCKET_VERSION)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> unsupported version...%d", m_usSocketVersion);
                return OS_STS_FAILURE;
            }
            OsUsbSocketCarry& carry = m_aosusbsocketcarry[a_eosusbpipe];
            // Taken before the read, because OsUsbSocketReadMessage overwrites the carry. It tells
            // a failure within a message from one while waiting for a new header.
            const bool blCarried = carry.blCarry != 0;
            OsUsbSocketConnReader reader(possocket, ulTimeout);
            OsUsbSocketReadResult result{};
            eossts = OsUsbSocketReadMessage(&reader, &carry, a_pvData, a_ulDataSize, blSingleRead, &result);
            *a_pulOut = result.u32Received;
            if (result.blOversize)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> size error, request greater than available...%u >= %u", a_ulDataSize,
                       result.u32Available);
            }
            if (result.blProtocolError)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> bad message header from the scanner on pipe %d...", a_eosusbpipe);
            }
            // If 40 of 100 data bytes came before a time-out, the carry of 60 would make the next
            // read take a new connection's header for data.
            if (IsLost(eossts))
            {
                // The stream is out of step: nothing of it is carried on.
                carry = OsUsbSocketCarry{};
            }
            if (blLockIn && result.blNewHeader)
            {
                m_ulLockId = result.u32LockId;
            }
            // A failed header read of the lock reply is the scanner being busy.
            if (eossts != OS_STS_SUCCESS && !blCarried && !result.blNewHeader && !result.blProtocolError &&
                a_eosusbpipe == OS_USBPIPE_LOCKIN)
            {
                // Busy is not a lost status, so unless a lock or unlock is pending the connection
                // stays open and the loop ends.
                eossts = OS_STS_BUSY;
            }
        }
        // The pending checks come before IsLost, so they return without another attempt. An unlock
        // counts as done even when its reply fails.
        if (eossts != OS_STS_SUCCESS && blLockIn && m_blUnlockPending)
        {
            FreeSockets();
            return OS_STS_SUCCESS;
        }
        // Any failure in the reply to a pending lock request, even a refused header, is reported
        // as busy.
        if (eossts != OS_STS_SUCCESS && blLockIn && m_blLockPending)
        {
            FreeSockets();
            return OS_STS_BUSY;
        }
        // Closing the connections first makes ordinary traffic reconnect at the top of the next
        // attempt, where it starts with a new header.
        if (IsLost(eossts))
        {
            FreeSockets();
            if (blLockIn)
            {
                OsUsbSetConnection(2, 1, eossts == OS_STS_DISCONNECTED ? 1 : 0, 0);
            }
            else
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> looks like we've lost the connection...");
                OsUsbSetConnection(2, 0, 0, 0);
            }
            eossts = OS_STS_DISCONNECTED;
            continue;
        }
        break;
    }
    switch (eossts)
    {
    case OS_STS_SUCCESS:
        OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: %u", *a_pulOut);
        break;
    case OS_STS_BUSY:
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> eosusbpipe %d busy...%d", a_eosusbpipe, static_cast<int>(eossts));
        break;
    case OS_STS_TIMEOUT:
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> eosusbpipe %d timeout...%d %u", a_eosusbpipe, static_cast<int>(eossts),
                   ulTimeout);
        break;
    case OS_STS_CANCELLED:
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> eosusbpipe %d cancelled...%d", a_eosusbpipe, static_cast<int>(eossts));
        break;
    default:
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> eosusbpipe %d failed...%d", a_eosusbpipe, static_cast<int>(eossts));
        break;
    }
    return eossts;
}

// Nothing is transferred on this thread. Without an interrupt thread the request fails at once;
// otherwise the hand-over waits at most 30 seconds for it to be taken.
EOSSTS COsUsbImpl::SocketInterrupt(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize)
{
    OS_LOG_DBG(OS_LOG_ERROR, "usb>>> interrupt request of %u bytes...", a_ulDataSize);
    COsThread* posthread = m_posthreadInterrupt;
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    return InterruptHandOver(posthread, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, kHandOverLimitMs);
}
