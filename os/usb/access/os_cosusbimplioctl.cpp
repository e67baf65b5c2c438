// COsUsbImpl::IoctlUsb: one request of a kind of eosusbioctl on a device of
// the usb or 1394 wire. Transfers go to LocalDeviceIoControl on the kind's
// pipe; the settings (time-outs, retry records, chunk sizes, minimum data
// transfer) are answered here; the interrupt request is handed to the
// interrupt thread. Sizes of commands and data are checked before anything
// is sent: a wrong size is 1 and never reaches the device.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_platclock.h"

#include <cstring>

namespace
{
// How long a caller of the interrupt request waits for the interrupt thread
// to take it: a thread that refuses it (no buffer, the other process could
// not be paused) never answers, so the wait is bounded.
// (The sleep seam's divisor shortens it in tests.)
constexpr uint32_t INTERRUPT_HANDOVER_MS = 5000;
// Bounds the wait in IoctlUsb after an interrupt cancel: 5000 ms in steps of 10 ms makes at most
// 500 sleeps.
constexpr uint32_t CANCEL_INTERRUPT_WAIT_MS = 5000;
constexpr uint32_t CANCEL_INTERRUPT_STEP_MS = 10;

// Kinds named here take the read path of IoctlUsb, which calls LocalDeviceIoControl with a last
// argument of 1. A new read kind must be added here, or it falls through to the later branches and
// ends as unrecognized.
bool IsReadKind(int32_t a_i32Ioctl)
{
    switch (a_i32Ioctl)
    {
        case OS_USBIOCTL_BULKIN:
        case OS_USBIOCTL_IMAGEFRONT:
        case OS_USBIOCTL_IMAGEREAR:
        case OS_USBIOCTL_BULKINVARIABLE:
        case OS_USBIOCTL_IMAGEFRONTVARIABLE:
        case OS_USBIOCTL_IMAGEREARVARIABLE:
        case OS_USBIOCTL_LOCKIN:
        case OS_USBIOCTL_MGRIN: return true;
        default: return false;
    }
}

// The counterpart of IsReadKind: these kinds send the caller's buffer, with a last argument of 0
// to LocalDeviceIoControl.
bool IsWriteKind(int32_t a_i32Ioctl)
{
    return a_i32Ioctl == OS_USBIOCTL_BULKOUT || a_i32Ioctl == OS_USBIOCTL_LOCKOUT || a_i32Ioctl == OS_USBIOCTL_MGROUT ||
           a_i32Ioctl == OS_USBIOCTL_BULKOUTINTERRUPT;
}

// Both tests are ranges over the enumeration, so they depend on its order: a value inserted
// between the end points would be treated as a cancel without further notice.
bool IsCancelKind(int32_t a_i32Ioctl)
{
    return (a_i32Ioctl >= OS_USBIOCTL_CANCELIOBULKIN && a_i32Ioctl <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
           (a_i32Ioctl >= OS_USBIOCTL_CANCELIOLOCKIN && a_i32Ioctl <= OS_USBIOCTL_CANCELIOMGROUT);
}
} // namespace

// The upper bound is itself refused, and so are both ends of 35 to 38. IoctlUsb asks this before
// it maps the kind to a pipe, so a refused kind never selects an event, time-out or retry record.
bool OsUsbIoctlRefused(int32_t a_i32Ioctl)
{
    return a_i32Ioctl <= OS_USBIOCTL_UNDEFINED || a_i32Ioctl >= OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT ||
           (a_i32Ioctl >= 35 && a_i32Ioctl <= 38);
}

// The state checks come first, then transfers, then the settings recognised by range.
// a_lReadTimeout only reaches the traces; the time-out in force is the pipe's entry in
// m_aulSocketTimeout. The returns before the count is zeroed leave *a_pulReturned as the caller
// had it.
EOSSTS COsUsbImpl::IoctlUsb(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                            uint32_t a_ulDataSize, uint32_t* a_pulReturned, uint8_t a_blLockTraffic,
                            int32_t a_lReadTimeout)
{
    (void)a_blLockTraffic;
    // Init creates this record only for an object without probe. With a probe it can still be null
    // after a successful Init, and the code below reads the wire and the cancel events through it.
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    // The two lock transfers are let through while the device does not yet count as open; other
    // kinds need m_lIsOpen to be set.
    if (m_lIsOpen.load() == 0 && a_eosusbioctl != OS_USBIOCTL_LOCKIN && a_eosusbioctl != OS_USBIOCTL_LOCKOUT)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    // The interrupt cancel must pass while the device is away: the interrupt thread then polls for
    // the device's return and looks at the cancel event in the same loop. Refusing it here would
    // leave that request waiting until the device came back.
    if (OsUsbLinkState(m_posusbinfo) != 1 && a_eosusbioctl != OS_USBIOCTL_CANCELIOINTERRUPT)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> device is offline...");
        return OS_STS_DISCONNECTED;
    }
    uint32_t ulReturnedLocal = 0;
    // With a local variable behind a null a_pulReturned, the branches below can write the count
    // without testing the pointer.
    uint32_t* pulReturned = a_pulReturned ? a_pulReturned : &ulReturnedLocal;
    *pulReturned = 0;
    if (OsUsbIoctlRefused(a_eosusbioctl))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
        return OS_STS_FAILURE;
    }
    // One index selects the pipe's cancel event, its time-out in m_aulSocketTimeout and its record
    // in m_aosusbretry.
    const int32_t i32Pipe = OsUsbIoctlPipe(a_eosusbioctl);
    const bool blTrace = OsLogIsDebug();
    const uint8_t* pu8Command = static_cast<const uint8_t*>(a_pvCommand);

    if (IsReadKind(a_eosusbioctl))
    {
        if (blTrace)
        {
            TraceIoctl(OS_USBTRACE_COMMAND, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, 0,
                       a_lReadTimeout);
        }
        // The cancel branch sets this event and does not reset it, so a cancel that came while the
        // pipe was idle could still be set and be taken for a cancel of this transfer. It has to
        // be cleared before the transfer starts, not after.
        if (COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(m_posusbinfo->ahCancelEvent, i32Pipe))
        {
            peventCancel->Reset();
        }
        const uint32_t ulTimeout = m_aulSocketTimeout[i32Pipe];
        // The command buffer of a transfer is traced but not sent. Without a data buffer no count
        // is asked for and *pulReturned stays 0. Callback and thread are null here, whereas
        // InterruptThread passes its own.
        const EOSSTS eossts = LocalDeviceIoControl(i32Pipe, OS_USBCTL_TRANSFER, nullptr, 0, a_pvData, a_ulDataSize,
                                                   a_pvData ? pulReturned : nullptr, ulTimeout, nullptr, nullptr, 0, 1);
        switch (eossts)
        {
            // The data are traced only now, with the returned count as their size, so the trace
            // covers what arrived and not the whole buffer.
            case OS_STS_SUCCESS:
                if (blTrace)
                {
                    TraceIoctl(OS_USBTRACE_DATA, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, *pulReturned,
                               *pulReturned, a_lReadTimeout);
                }
                return OS_STS_SUCCESS;
            case OS_STS_TIMEOUT:
                OS_LOG_DBG(OS_LOG_WIRE, "usb>>> BULKIN timeout...%d %d", static_cast<int>(eossts),
                           static_cast<int>(ulTimeout));
                return eossts;
            case OS_STS_CANCELLED: OS_LOG_DBG(OS_LOG_WIRE, "usb>>> BULKIN cancelled...%d", static_cast<int>(eossts)); return eossts;
            default: OS_LOG_DBG(OS_LOG_WIRE, "usb>>> BULKIN failed...%d", static_cast<int>(eossts)); return eossts;
        }
    }
    if (IsWriteKind(a_eosusbioctl))
    {
        if (blTrace)
        {
            // A write has its data in the buffer already, so command and data are traced together
            // before sending; a read needs a second trace afterwards.
            TraceIoctl(OS_USBTRACE_BOTH, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, 0,
                       a_lReadTimeout);
        }
        if (COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(m_posusbinfo->ahCancelEvent, i32Pipe))
        {
            peventCancel->Reset();
        }
        const EOSSTS eossts =
            LocalDeviceIoControl(i32Pipe, OS_USBCTL_TRANSFER, nullptr, 0, a_pvData, a_ulDataSize,
                                 a_pvData ? pulReturned : nullptr, m_aulSocketTimeout[i32Pipe], nullptr, nullptr, 0, 0);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> BULKOUT failed...%d", static_cast<int>(eossts));
        }
        return eossts;
    }
    switch (a_eosusbioctl)
    {
        case OS_USBIOCTL_CONTROL:
        {
            // The setup packet must be whole and the data buffer must hold
            // the length it asks for; a malformed request is the caller's
            // error, not the device's.
            const uint32_t u32Length = a_ulCommandSize >= 8 && pu8Command ? (pu8Command[6] | pu8Command[7] << 8) : 0;
            // Bytes 6 and 7 hold the length, low byte first: 0x12 and 0x01 give 0x0112, or 274
            // bytes. A missing data buffer counts as room for 0, so only a request of length 0
            // passes without one. A command longer than 8 bytes is refused too.
            if (!pu8Command || a_ulCommandSize != 8 || u32Length > (a_pvData ? a_ulDataSize : 0))
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> control request needs an 8-byte setup packet and room for its data...%d %d",
                       static_cast<int>(a_ulCommandSize), static_cast<int>(a_ulDataSize));
                return OS_STS_FAILURE;
            }
            // The top bit of the first setup byte gives the direction: 0x80 reads from the device,
            // 0x21 writes to it.
            const bool blIn = pu8Command[0] >= 0x80;
            if (blTrace)
            {
                TraceIoctl(blIn ? OS_USBTRACE_COMMAND : OS_USBTRACE_BOTH, a_eosusbioctl, a_pvCommand, a_ulCommandSize,
                           a_pvData, a_ulDataSize, 0, a_lReadTimeout);
            }
            // The length from the setup packet is passed, not the buffer size: with a 256-byte
            // buffer and a length of 18, the transfer is for 18 bytes.
            const EOSSTS eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_USBCTL_SEND_USB_REQUEST, a_pvCommand, 8,
                                                       a_pvData, u32Length, a_pvData ? pulReturned : nullptr,
                                                       m_aulSocketTimeout[OS_USBPIPE_CONTROL], nullptr, nullptr, 0,
                                                       blIn ? 1 : 0);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG_DBG(OS_LOG_WIRE, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", static_cast<int>(eossts));
                return eossts;
            }
            if (blIn && blTrace)
            {
                TraceIoctl(OS_USBTRACE_DATA, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, *pulReturned,
                           *pulReturned, a_lReadTimeout);
            }
            return OS_STS_SUCCESS;
        }
        case OS_USBIOCTL_INTERRUPT:
            if (blTrace)
            {
                TraceIoctl(OS_USBTRACE_COMMAND, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, 0,
                           a_lReadTimeout);
            }
            // The returned count stays 0 on this path, because the interrupt data arrive later
            // through the callback and not with this call.
            return HandInterrupt(a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize);
        case OS_USBIOCTL_RESETALL:
            if (blTrace)
            {
                TraceIoctl(OS_USBTRACE_COMMAND, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, 0,
                           a_lReadTimeout);
            }
            // The reset is skipped only when a configuration exists and its entry is 0; without a
            // configuration it is done. The caller gets success in both cases.
            if (!g_poscfg || g_poscfg->GetLong(OS_CFGSECTION_MAIN, 181) != 0)
            {
                UsbResetAll(0);
            }
            else
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
            }
            return OS_STS_SUCCESS;
        case OS_USBIOCTL_SCSIIN:
        case OS_USBIOCTL_SCSIOUT:
            OS_LOG(OS_LOG_WARNING, "unhandled a_eosusbioctl...%d", a_eosusbioctl);
            return OS_STS_FAILURE;
        default: break;
    }
    if (blTrace)
    {
        TraceIoctl(OS_USBTRACE_COMMAND, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize, 0,
                   a_lReadTimeout);
    }
    if (IsCancelKind(a_eosusbioctl))
    {
        COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(m_posusbinfo->ahCancelEvent, i32Pipe);
        if (!peventCancel || !peventCancel->IsOpen())
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> can't cancel, no handle...");
            return OS_STS_FAILURE;
        }
        // This only signals. For kinds other than the interrupt cancel the call returns at once,
        // perhaps before the transfer on the pipe has ended.
        peventCancel->Set();
        if (a_eosusbioctl == OS_USBIOCTL_CANCELIOINTERRUPT)
        {
            // The interrupt thread clears m_blInterruptAccepted once it has dealt with the cancel,
            // which can take up to one 500 ms poll while the device is offline. The bound matters
            // when a callback on that very thread cancels, since the thread cannot clear the flag
            // while it is in here. Success therefore means signalled, not ended.
            for (uint32_t u32Waited = 0; m_blInterruptAccepted.load() && u32Waited < CANCEL_INTERRUPT_WAIT_MS;
                 u32Waited += CANCEL_INTERRUPT_STEP_MS)
            {
                OsPlatSleepMs(CANCEL_INTERRUPT_STEP_MS);
            }
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosusbioctl >= OS_USBIOCTL_TIMEOUTBULKIN && a_eosusbioctl <= OS_USBIOCTL_TIMEOUTINTERRUPT)
    {
        // Both sizes are checked before anything changes, so a refused call leaves the time-out as
        // it was.
        if (a_pvCommand && a_ulCommandSize != sizeof(uint32_t))
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> timeout command value must be exactly four bytes in size...%d",
                   static_cast<int>(a_ulCommandSize));
            return OS_STS_FAILURE;
        }
        if (a_pvData && a_ulDataSize != sizeof(uint32_t))
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> timeout data return must be exactly four bytes in size...%d",
                   static_cast<int>(a_ulDataSize));
            return OS_STS_FAILURE;
        }
        // A call without a command is not a plain query: it puts the pipe back to the default that
        // Init uses, and can still fetch the previous value.
        uint32_t u32Timeout = OS_USBIMPL_SOCKETTIMEOUTMS;
        if (a_pvCommand)
        {
            std::memcpy(&u32Timeout, a_pvCommand, sizeof u32Timeout);
        }
        // The new value has been copied out of the command by now, so one four-byte buffer may
        // serve as both command and data: it goes in with the new time-out and comes back with the
        // old one.
        const uint32_t u32Old = SetTimeout(i32Pipe, u32Timeout);
        if (a_pvData)
        {
            std::memcpy(a_pvData, &u32Old, sizeof u32Old);
            *pulReturned = sizeof u32Old;
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosusbioctl >= OS_USBIOCTL_RETRYBULKIN && a_eosusbioctl <= OS_USBIOCTL_RETRYINTERRUPT)
    {
        if (a_pvCommand && a_ulCommandSize != sizeof(OsUsbRetry))
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> retry command value must be exactly eight bytes in size...%d",
                   static_cast<int>(a_ulCommandSize));
            return OS_STS_FAILURE;
        }
        if (a_pvData && a_ulDataSize != sizeof(OsUsbRetry))
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> retry data return must be exactly eight bytes in size...%d",
                   static_cast<int>(a_ulDataSize));
            return OS_STS_FAILURE;
        }
        // A null command clears the pipe's record to zeros, so asking with a data buffer alone
        // also changes the setting.
        if (a_pvCommand)
        {
            std::memcpy(&m_aosusbretry[i32Pipe], a_pvCommand, sizeof(OsUsbRetry));
        }
        else
        {
            std::memset(&m_aosusbretry[i32Pipe], 0, sizeof(OsUsbRetry));
        }
        // Unlike the time-outs, this hands back the record now in force, not the one it replaced.
        if (a_pvData)
        {
            std::memcpy(a_pvData, &m_aosusbretry[i32Pipe], sizeof(OsUsbRetry));
            *pulReturned = sizeof(OsUsbRetry);
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosusbioctl >= OS_USBIOCTL_GETCHUNKSIZEBULKIN && a_eosusbioctl <= OS_USBIOCTL_GETCHUNKSIZEINTERRUPT)
    {
        if (a_pvData && a_ulDataSize != sizeof(uint32_t) && a_ulDataSize != sizeof(uint64_t))
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> getchunksize data return must be 4 or 8 bytes in size...%d",
                   static_cast<int>(a_ulDataSize));
            return OS_STS_FAILURE;
        }
        // Control and interrupt have fixed sizes; the remaining kinds of the range get theirs from
        // SetChunkSize for the current wire, called with 1. OS_USBIOCTL_SCANBEGIN calls it with 0
        // and drops the result.
        uint64_t u64Chunk = a_eosusbioctl == OS_USBIOCTL_GETCHUNKSIZECONTROL     ? 4096
                            : a_eosusbioctl == OS_USBIOCTL_GETCHUNKSIZEINTERRUPT ? 8
                                                                                 : SetChunkSize(m_posusbinfo->osusbfind.eosusbwire, 1);
        if (a_pvData)
        {
            if (a_ulDataSize == sizeof(uint64_t))
            {
                std::memcpy(a_pvData, &u64Chunk, sizeof u64Chunk);
            }
            else
            {
                // Narrowing by value before the copy gives the low 32 bits whatever the byte
                // order; copying four bytes straight from the 64-bit value would not. Sizes below
                // 4 GiB come out exact.
                const uint32_t u32Chunk = static_cast<uint32_t>(u64Chunk);
                std::memcpy(a_pvData, &u32Chunk, sizeof u32Chunk);
            }
            *pulReturned = a_ulDataSize;
        }
        return OS_STS_SUCCESS;
    }
    switch (a_eosusbioctl)
    {
        case OS_USBIOCTL_SCANBEGIN:
            SetChunkSize(m_posusbinfo->osusbfind.eosusbwire, 0);
            *pulReturned = sizeof(uint64_t);
            return OS_STS_SUCCESS;
        case OS_USBIOCTL_DEVICEINFO: return GetDeviceInfo(static_cast<char*>(a_pvData), a_ulDataSize, pulReturned);
        case OS_USBIOCTL_SETMINIMUMDATAXFER:
            if (a_pvData && a_ulDataSize != sizeof(uint32_t))
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> minimumdataxfer must be 4 bytes in size...%d",
                       static_cast<int>(a_ulDataSize));
                return OS_STS_FAILURE;
            }
            // The new value comes in through the data buffer, not the command as for the
            // time-outs. Without a buffer the old value stays and the call still succeeds.
            if (a_pvData)
            {
                std::memcpy(&m_ulMinimumDataXfer, a_pvData, sizeof m_ulMinimumDataXfer);
                *pulReturned = a_ulDataSize;
            }
            return OS_STS_SUCCESS;
        // Reached by values that passed OsUsbIoctlRefused but belong to no list or range above,
        // such as gaps between the ranges.
        default:
            OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbioctl...%d", a_eosusbioctl);
            return OS_STS_FAILURE;
    }
}

// Hands the interrupt request to the interrupt thread and waits, bounded,
// until the thread takes it.
EOSSTS COsUsbImpl::HandInterrupt(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize)
{
    // InterruptThread sets this flag when it wakes and clears it just before it sleeps, so it
    // stays set while a request waits for an offline device. m_osusbinterrupt holds a single
    // request, hence the refusal of a second one.
    if (m_ablInterruptRunning[OS_USBPIPE_INTERRUPT].load())
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> an interrupt request is already running...");
        return OS_STS_FAILURE;
    }
    // Read once, so that the null test and the hand-over see the same pointer.
    COsThread* posthread = m_posthreadInterrupt;
    if (!posthread)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the Interrupt Thread isn't running...");
        return OS_STS_FAILURE;
    }
    // The thread accepts a request before it starts waiting on the device, so success here says
    // nothing about data having arrived.
    return InterruptHandOver(posthread, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                             OsPlatSleepScaleMs(INTERRUPT_HANDOVER_MS));
}
