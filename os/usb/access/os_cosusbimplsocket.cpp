// I/O requests of network devices: every request kind addressed to a device
// on the ether, wifi or staticip wire. This file holds the entry checks, the
// dispatch and the requests that move no data (cancel, time-out, retry,
// chunk size and the rest); the transfers are in os_cosusbimplsocketio.cpp.
//
// Connections. Each pipe's connection (m_posusbinfo->apossocket) is used
// under the pipe's guard (m_amutexSocket). SocketDetach, through which the
// connections are closed, wakes a use that waits on the connection and takes
// the guard before it hands the connection over for deletion, so a
// connection is never deleted under a read or write of another thread. A
// reconnection never runs under a guard: it closes and opens connections.
#include "os_cosusbimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"
#include "os_platclock.h"

#include <atomic>
#include <cstring>

namespace
{
constexpr uint32_t kKeyTimeoutLockInRead = 210;   // ForceNetTimeoutLockInRead
constexpr uint32_t kKeyTimeoutBulkOutWrite = 213; // ForceNetTimeoutBulkOutWrite
constexpr uint32_t kKeyTimeoutBulkInRead = 216;   // ForceNetTimeoutBulkInRead
constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kChunkSizeControl = 4096;
constexpr uint32_t kChunkSizeInterrupt = 8;

// An item that is missing or empty gives the default; a negative one gives 0, since the cast would
// otherwise turn -1 into 4294967295.
uint32_t ConfigMs(uint32_t a_u32Key, uint32_t a_u32Default)
{
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key) : nullptr;
    if (!szItem || !szItem[0])
    {
        return a_u32Default;
    }
    long lValue = g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key);
    return lValue < 0 ? 0 : static_cast<uint32_t>(lValue);
}

// The default time-out of a pipe: the bulk-in item for the reading data
// pipes, the bulk-out item for bulk-out, the lock-in item for the rest.
uint32_t DefaultTimeout(int32_t a_eosusbpipe)
{
    switch (a_eosusbpipe)
    {
    case OS_USBPIPE_BULKIN:
    case OS_USBPIPE_IMAGEFRONT:
    case OS_USBPIPE_IMAGEREAR:
        return ConfigMs(kKeyTimeoutBulkInRead, kDefaultTimeoutMs);
    case OS_USBPIPE_BULKOUT:
        // Without a setting this pipe gets 0, not the 10000 ms of the other pipes.
        return ConfigMs(kKeyTimeoutBulkOutWrite, 0);
    default:
        return ConfigMs(kKeyTimeoutLockInRead, kDefaultTimeoutMs);
    }
}

bool IsWriteKind(int32_t a_eosusbioctl)
{
    return a_eosusbioctl == OS_USBIOCTL_BULKOUT || a_eosusbioctl == OS_USBIOCTL_LOCKOUT ||
           a_eosusbioctl == OS_USBIOCTL_MGROUT || a_eosusbioctl == OS_USBIOCTL_BULKOUTINTERRUPT;
}

// Interrupt is left out on purpose of the dispatch: IoctlSocket sends it to SocketInterrupt, and a
// kind in neither list ends in SocketSetting.
bool IsReadKind(int32_t a_eosusbioctl)
{
    switch (a_eosusbioctl)
    {
    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN:
        return true;
    default:
        return false;
    }
}
} // namespace

// An atomic view of the plain pointer in the shared record. Cancel and SocketDetach read the entry
// without the pipe's guard, so accesses have to go through here. Neither m_posusbinfo nor the pipe
// number is checked; callers must have done so.
std::atomic_ref<void*> COsUsbImpl::SocketEntry(int32_t a_eosusbpipe)
{
    return std::atomic_ref<void*>(m_posusbinfo->apossocket[a_eosusbpipe]);
}

// A snapshot: the connection can be detached right after the answer, so a use of it still has to
// load the entry under the guard.
bool COsUsbImpl::SocketPresent(int32_t a_eosusbpipe)
{
    return m_posusbinfo && a_eosusbpipe > 0 && a_eosusbpipe < OS_USBIMPL_PIPES &&
           SocketEntry(a_eosusbpipe).load() != nullptr;
}

// Waits for the pipe's guard, so the entry does not change under a running read or write. The
// pointer that was there is overwritten, not deleted; an old connection has to be detached first.
void COsUsbImpl::SocketAttach(int32_t a_eosusbpipe, COsSocket* a_possocket)
{
    std::lock_guard<std::mutex> lock(m_amutexSocket[a_eosusbpipe]);
    SocketEntry(a_eosusbpipe).store(a_possocket);
}

// Takes the connection out of its entry and hands it to the caller, who then owns it; null when
// there was none. It must not be called by a thread that holds this pipe's guard, since it waits
// until that guard is free.
COsSocket* COsUsbImpl::SocketDetach(int32_t a_eosusbpipe)
{
    if (!m_posusbinfo || a_eosusbpipe <= 0 || a_eosusbpipe >= OS_USBIMPL_PIPES)
    {
        return nullptr;
    }
    // One detacher at a time, so the connection woken below is never one
    // another detacher has deleted meanwhile.
    std::lock_guard<std::mutex> lockDetach(m_mutexSocketDetach);
    // Only tried, not waited for: the holder may be waiting on the connection, and a plain lock
    // would sit here until that wait ended by itself.
    std::unique_lock<std::mutex> lock(m_amutexSocket[a_eosusbpipe], std::try_to_lock);
    while (!lock.owns_lock())
    {
        // A read or write holds the pipe: wake it, it gives the guard back.
        if (COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(a_eosusbpipe).load()))
        {
            possocket->Cancel();
        }
        // The cancel is repeated after each short sleep, because one sent before the other thread
        // has begun to wait might not reach it.
        OsPlatSleepMs(1);
        lock.try_lock();
    }
    // What was carried belongs to the stream that goes with the connection.
    m_aosusbsocketcarry[a_eosusbpipe] = OsUsbSocketCarry{};
    // The entry becomes null while both locks are held, so a cancel that comes later finds no
    // connection instead of one about to be deleted.
    return static_cast<COsSocket*>(SocketEntry(a_eosusbpipe).exchange(nullptr));
}

EOSSTS COsUsbImpl::SocketReconnect()
{
    EOSSTS eossts = OpenSocketAndDeviceLock(nullptr, 1, 0);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OpenSocketAndDeviceLock failed...");
    }
    return eossts;
}

// The entry for requests to a network device. It checks the state and the request, brings an
// offline device back if it can, then sends writes, reads and the interrupt to their transfer
// methods and the rest to SocketSetting.
EOSSTS COsUsbImpl::IoctlSocket(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                               uint32_t a_ulDataSize, uint32_t* a_pulOut, uint8_t a_blLockTraffic,
                               int32_t a_lReadTimeout)
{
    uint32_t ulOut = 0;
    // Gives the methods below a valid counter, so they can write to it without a test. It is
    // cleared before the first check, and an early failure therefore reports 0 bytes.
    uint32_t* pulOut = a_pulOut ? a_pulOut : &ulOut;
    *pulOut = 0;
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    // The two lock kinds pass even while m_lIsOpen is 0; other kinds are refused then.
    const bool blLockKind = a_eosusbioctl == OS_USBIOCTL_LOCKIN || a_eosusbioctl == OS_USBIOCTL_LOCKOUT;
    if (!m_lIsOpen.load())
    {
        if (!blLockKind)
        {
            OS_LOG(OS_LOG_ERROR, "m_lIsOpen isn't open...");
            return OS_STS_FAILURE;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> allowing locking IO, even though we don't think we're open...");
    }
    // The bounds themselves are not requests. The test comes before the kind is turned into a
    // pipe, which is used as an index further down.
    if (a_eosusbioctl <= OS_USBIOCTL_UNDEFINED || a_eosusbioctl >= OS_USBIOCTL_LAST)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
        return OS_STS_FAILURE;
    }
    const int32_t eosusbpipe = OsUsbIoctlPipe(a_eosusbioctl);
    std::atomic_ref<int32_t> connection(m_posusbinfo->osusbfind.eosusbconnection);
    // Cancelling the interrupt is exempt, so it reaches its connection on an offline device
    // without setting off a reconnection.
    if (a_eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT && connection.load() != 1)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "IoctlSocket:: reconnecting...%d %d %p", eosusbpipe, connection.load(),
                   SocketEntry(eosusbpipe).load());
        // Lock traffic marks the device connected directly and goes on. Other requests go through
        // OsUsbSetConnection, and the state is read again below to see whether that worked.
        if (a_blLockTraffic)
        {
            connection.store(1);
        }
        else
        {
            OsUsbSetConnection(1, 0, 0, 0);
        }
        if (connection.load() != 1)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> device is offline...");
            return OS_STS_DISCONNECTED;
        }
    }
    if (IsWriteKind(a_eosusbioctl))
    {
        return SocketWrite(a_eosusbioctl, eosusbpipe, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, pulOut,
                           a_blLockTraffic);
    }
    if (IsReadKind(a_eosusbioctl))
    {
        // A read time-out of 0 or less is passed on as 0.
        return SocketRead(a_eosusbioctl, eosusbpipe, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, pulOut,
                          a_blLockTraffic, a_lReadTimeout > 0 ? static_cast<uint32_t>(a_lReadTimeout) : 0);
    }
    if (a_eosusbioctl == OS_USBIOCTL_INTERRUPT)
    {
        return SocketInterrupt(a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize);
    }
    EOSSTS eossts = SocketSetting(a_eosusbioctl, eosusbpipe, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                                  pulOut);
    return eossts;
}

// Handles the requests that transfer nothing. a_pvCommand brings a new value in, a_pvData takes a
// value out, and either may be null for time-out and retry. Wrong sizes are refused before
// anything is changed.
EOSSTS COsUsbImpl::SocketSetting(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand,
                                 uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut)
{
    EOSSTS eossts = OS_STS_SUCCESS;
    switch (a_eosusbioctl)
    {
    case OS_USBIOCTL_CANCELIOBULKIN:
    case OS_USBIOCTL_CANCELIOBULKOUT:
    case OS_USBIOCTL_CANCELIOCONTROL:
    case OS_USBIOCTL_CANCELIOIMAGEFRONT:
    case OS_USBIOCTL_CANCELIOIMAGEREAR:
    case OS_USBIOCTL_CANCELIOINTERRUPT:
    case OS_USBIOCTL_CANCELIOLOCKIN:
    case OS_USBIOCTL_CANCELIOLOCKOUT:
    case OS_USBIOCTL_CANCELIOMGRIN:
    case OS_USBIOCTL_CANCELIOMGROUT:
    case OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT: {
        OS_LOG_DBG(OS_LOG_ERROR, "usb>>> cancel %s...", OsUsbIoctlName(a_eosusbioctl));
        // A cancel must reach a read that holds the pipe's guard, so it goes
        // to the connection under the detach lock only, which keeps the
        // connection from being deleted meanwhile.
        std::lock_guard<std::mutex> lockDetach(m_mutexSocketDetach);
        if (COsSocket* possocket = static_cast<COsSocket*>(SocketEntry(a_eosusbpipe).load()))
        {
            possocket->Cancel();
        }
        else
        {
            // A pipe without a connection is logged, but the cancel still succeeds.
            OS_LOG(OS_LOG_ERROR, "we have no socket...");
        }
        break;
    }
    case OS_USBIOCTL_TIMEOUTBULKIN:
    case OS_USBIOCTL_TIMEOUTBULKOUT:
    case OS_USBIOCTL_TIMEOUTCONTROL:
    case OS_USBIOCTL_TIMEOUTIMAGEFRONT:
    case OS_USBIOCTL_TIMEOUTIMAGEREAR:
    case OS_USBIOCTL_TIMEOUTINTERRUPT: {
        if (a_pvCommand && a_ulCommandSize != 4)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> timeout command value must be exactly four bytes in size...%u",
                   a_ulCommandSize);
            return OS_STS_FAILURE;
        }
        if (a_pvData && a_ulDataSize != 4)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> timeout data return must be exactly four bytes in size...%u", a_ulDataSize);
            return OS_STS_FAILURE;
        }
        // Swaps the value and returns the old one. With 10000 stored and 3000 in the command, the
        // caller gets 10000 and 3000 is kept. A null command puts the pipe's default back, so
        // asking for the value alone also resets it.
        std::atomic_ref<uint32_t> timeout(m_aulSocketTimeout[a_eosusbpipe]);
        uint32_t ulNew = DefaultTimeout(a_eosusbpipe);
        if (a_pvCommand)
        {
            std::memcpy(&ulNew, a_pvCommand, 4);
        }
        // One atomic step, so two threads that set the time-out at once each get the value they
        // really replaced.
        uint32_t ulOld = timeout.exchange(ulNew);
        if (a_pvData)
        {
            std::memcpy(a_pvData, &ulOld, 4);
            *a_pulOut = 4;
        }
        break;
    }
    case OS_USBIOCTL_RETRYBULKIN:
    case OS_USBIOCTL_RETRYBULKOUT:
    case OS_USBIOCTL_RETRYCONTROL:
    case OS_USBIOCTL_RETRYIMAGEFRONT:
    case OS_USBIOCTL_RETRYIMAGEREAR:
    case OS_USBIOCTL_RETRYINTERRUPT: {
        if (a_pvCommand && a_ulCommandSize != 8)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> retry command value must be exactly eight bytes in size...%u",
                   a_ulCommandSize);
            return OS_STS_FAILURE;
        }
        if (a_pvData && a_ulDataSize != 8)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> retry data return must be exactly eight bytes in size...%u", a_ulDataSize);
            return OS_STS_FAILURE;
        }
        // The record has two words, and the lock keeps one request from mixing its words with
        // those of another. It is held until the record has been copied out.
        std::lock_guard<std::mutex> lock(m_mutexSocketRetry);
        if (a_pvCommand)
        {
            // The second word is kept with the record only.
            std::memcpy(&m_aosusbretry[a_eosusbpipe], a_pvCommand, 8);
        }
        else
        {
            // Without a command the record is cleared and the pipe's time-out returns to its
            // default as well.
            m_aosusbretry[a_eosusbpipe] = OsUsbRetry{};
            std::atomic_ref<uint32_t>(m_aulSocketTimeout[a_eosusbpipe]).store(DefaultTimeout(a_eosusbpipe));
        }
        if (a_pvData)
        {
            // Unlike the time-out request, this returns the record as it stands after the change.
            std::memcpy(a_pvData, &m_aosusbretry[a_eosusbpipe], 8);
            *a_pulOut = 8;
        }
        break;
    }
    case OS_USBIOCTL_GETCHUNKSIZEBULKIN:
    case OS_USBIOCTL_GETCHUNKSIZEBULKOUT:
    case OS_USBIOCTL_GETCHUNKSIZECONTROL:
    case OS_USBIOCTL_GETCHUNKSIZEIMAGEFRONT:
    case OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR:
    case OS_USBIOCTL_GETCHUNKSIZEINTERRUPT: {
        // With nowhere to put the size, the request succeeds and reports 0 bytes.
        if (!a_pvData)
        {
            return OS_STS_SUCCESS;
        }
        if (a_ulDataSize != 4 && a_ulDataSize != 8)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%u", a_ulDataSize);
            return OS_STS_FAILURE;
        }
        // Control and interrupt have fixed sizes; the data pipes share one value, got from
        // SetChunkSize for the wire in use.
        uint64_t u64Chunk = a_eosusbioctl == OS_USBIOCTL_GETCHUNKSIZECONTROL     ? kChunkSizeControl
                            : a_eosusbioctl == OS_USBIOCTL_GETCHUNKSIZEINTERRUPT ? kChunkSizeInterrupt
                                                                                  : SetChunkSize(
                                                                                        m_posusbinfo->osusbfind.eosusbwire, 1);
        // The caller's size picks the width: the control pipe's 4096 fills 8 bytes or 4, and in 4
        // bytes the low half of the value is returned.
        if (a_ulDataSize == 8)
        {
            std::memcpy(a_pvData, &u64Chunk, 8);
        }
        else
        {
            uint32_t u32Chunk = static_cast<uint32_t>(u64Chunk);
            std::memcpy(a_pvData, &u32Chunk, 4);
        }
        *a_pulOut = a_ulDataSize;
        break;
    }
    case OS_USBIOCTL_SCANBEGIN:
        SetChunkSize(m_posusbinfo->osusbfind.eosusbwire, 0);
        *a_pulOut = 8;
        break;
    case OS_USBIOCTL_DEVICEINFO:
        eossts = GetDeviceInfo(static_cast<char*>(a_pvData), a_ulDataSize, a_pulOut);
        break;
    case OS_USBIOCTL_SETMINIMUMDATAXFER:
        // A null buffer leaves the stored minimum as it was and still succeeds.
        if (!a_pvData)
        {
            return OS_STS_SUCCESS;
        }
        if (a_ulDataSize != 4)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> minimumdataxfer must be 4 bytes in size...%u", a_ulDataSize);
            return OS_STS_FAILURE;
        }
        std::memcpy(&m_ulMinimumDataXfer, a_pvData, 4);
        *a_pulOut = 4;
        return OS_STS_SUCCESS;
    // Accepted so that callers need not tell the wires apart; beyond the log line nothing is done.
    case OS_USBIOCTL_RESETALL:
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> resetall...");
        break;
    case OS_USBIOCTL_CONTROL:
        OS_LOG(OS_LOG_ERROR, "usb>>> control not supported for sockets...");
        eossts = OS_STS_FAILURE;
        break;
    // Kinds that passed the range check in IoctlSocket but have no case here end as a failure.
    default:
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
        eossts = OS_STS_FAILURE;
        break;
    }
    // Reached by the cases that break; those that return early leave no status line in the log.
    OS_LOG_DBG(OS_LOG_PROTOCOL, "USBSTS: %d", static_cast<int>(eossts));
    return eossts;
}
