// COsUsbImpl::LocalDeviceIoControl: the one place where transfers and
// driver requests on an open USB device are issued and waited for.
//
// A request is issued on the pipe's file through the USB layer and waited
// for together with the pipe's cancel, pause and alternate events (one poll
// over their descriptors). How it ends is decided by the driver error number
// the USB layer reports (os_platusberror.h): time-outs give 5 with the
// transfer ended, cancels 8 with the events reset, "not supported" 1, and
// every failure that says nothing better is taken as the device going away:
// the connection is set to removed and 7 returned.
//
// Waits that repeat are bounded: the not-ready retry by the pipe's time-out,
// the interrupt pipe's endless wait by the calling thread's command word and
// the link state, each checked once a second.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_platclock.h"
#include "os_platerror.h"
#include "os_platusberror.h"

#include <cstring>

namespace
{
// Added to the not-ready total before each sleep, so this is both the pause between attempts and
// the unit in which the pipe's time-out is used up.
constexpr uint32_t NOTREADY_RETRY_MS = 3000;
// The longest an endless interrupt wait goes without looking at the thread's command word and the
// link, so it also bounds how late a stop or an unplug is noticed there.
constexpr uint32_t INTERRUPT_SLICE_MS = 1000;
// Keeps a request that fails at once from being reissued in a tight loop. It is also the step in
// which the service's close wait counts.
constexpr uint32_t REISSUE_PAUSE_MS = 100;
// With steps of 100 ms this gives at most 50 looks at the open count before the interrupt request
// is tried again.
constexpr uint32_t SERVICE_CLOSE_WAIT_MS = 5000;

// Ends the pipe's transfer, if one is out, and forgets the cancel it took:
// the caller's buffers are free again when this returns.
void CancelPipeIo(COsPlatUsbFile* a_pfile)
{
    // Callers pass what OsUsbPipeFile gave them without testing it, so a pipe without a file has
    // to be accepted here.
    if (!a_pfile)
    {
        return;
    }
    // End is called only for a transfer that is out. It must follow Cancel, because the request
    // still refers to the caller's buffer until its end has been collected.
    if (a_pfile->Busy())
    {
        a_pfile->Cancel();
        a_pfile->End(nullptr);
    }
    // Runs even when nothing was out, so that a cancel left on the file does not carry over to the
    // next request.
    a_pfile->ResetCancel();
}

// The number of seconds one wait slice may measure before WaitDeviceIoControl gives the wait up.
// It is 10 when no configuration is loaded; a setting of 0 or less turns the check off.
int32_t ForceUsbMonitorTimeout()
{
    return g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, 169)) : 10;
}
} // namespace

// Looks the pipe up in a table indexed by the pipe number itself. SimulateDeviceIoControl hands
// the result to the callback, so a pipe outside 1 to 12 still reaches it, with the cancel kind.
int32_t OsUsbSimulationKind(int32_t a_i32Pipe)
{
    // Entry 0 is there only so that pipe 1 sits at index 1; the range check below starts at 1 and
    // does not read it. Pipes 6 and 7 share one kind on purpose, and a new pipe needs both an
    // entry here and a wider range check.
    static const int32_t s_ai32Kind[13] = {
        OS_USBIOCTL_CANCELIOCONTROL, OS_USBIOCTL_BULKIN,     OS_USBIOCTL_BULKOUT, OS_USBIOCTL_CONTROL,
        OS_USBIOCTL_IMAGEFRONT,      OS_USBIOCTL_IMAGEREAR,  OS_USBIOCTL_INTERRUPT, OS_USBIOCTL_INTERRUPT,
        OS_USBIOCTL_LOCKIN,          OS_USBIOCTL_LOCKOUT,    OS_USBIOCTL_MGRIN,   OS_USBIOCTL_MGROUT,
        OS_USBIOCTL_BULKOUTINTERRUPT,
    };
    return a_i32Pipe >= 1 && a_i32Pipe <= 12 ? s_ai32Kind[a_i32Pipe] : OS_USBIOCTL_CANCELIOCONTROL;
}

// Picks the simulated or the real path and keeps exceptions from reaching the caller. A plain
// transfer uses a_pvOut and a_ulOutSize as its buffer in both directions, writes included; a_pvIn
// carries only the input of driver requests. a_blRead matters only to the real path, where it
// tells OfflineDeviceIoControl how to change the connection.
EOSSTS COsUsbImpl::LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                        void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulReturned,
                                        uint32_t a_ulTimeout, OsUsbCallback* a_posusbcallback,
                                        COsThread* a_posthread, uint32_t a_ulReserved, uint8_t a_blRead)
{
    (void)a_ulReserved;
    // The guard spans both paths, so an exception from a simulation or transfer callback ends here
    // as well.
    try
    {
        if (m_blSimulation)
        {
            return SimulateDeviceIoControl(a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulInSize, a_pvOut, a_ulOutSize,
                                           a_pulReturned, a_ulTimeout, a_posusbcallback, a_posthread);
        }
        return RunDeviceIoControl(a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulInSize, a_pvOut, a_ulOutSize, a_pulReturned,
                                  a_ulTimeout, a_posusbcallback, a_posthread, a_blRead);
    }
    catch (...)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> LocalDeviceIoControl exception...pipe:%s", OsUsbPipeLogName(a_eosusbpipe));
        // Only the status is given here: the connection change of OfflineDeviceIoControl is not
        // made for an exception.
        return OS_STS_DISCONNECTED;
    }
}

// Answers a request without a device. Reset and set-timeout are settled on the spot, the
// transfer-like codes go to the registered simulation callback, and what is not ended early leaves
// through CompleteDeviceIoControl, so the transfer callback runs as it does for a real transfer.
EOSSTS COsUsbImpl::SimulateDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn,
                                           uint32_t a_ulInSize, void* a_pvOut, uint32_t a_ulOutSize,
                                           uint32_t* a_pulReturned, uint32_t a_ulTimeout,
                                           OsUsbCallback* a_posusbcallback, COsThread* a_posthread)
{
    // Only a warning: the request goes on with the cancel kind and, if the pipe has no row of its
    // own, the callback of row 0.
    if (a_eosusbpipe < 1 || a_eosusbpipe > 12)
    {
        OS_LOG(OS_LOG_WARNING, "unsupported pipe for io...%s", OsUsbPipeLogName(a_eosusbpipe));
    }
    const int32_t i32Kind = OsUsbSimulationKind(a_eosusbpipe);
    uint32_t ulReturned = 0;
    if (a_ulIoctl == OS_USBCTL_RESET_PIPE || a_ulIoctl == OS_USBCTL_SET_TIMEOUT)
    {
        // Only the first four bytes are cleared, yet the whole buffer size is reported as
        // returned: a 16-byte buffer reports 16. With no buffer, or one under four bytes, the
        // count stays 0 and the request still succeeds.
        if (a_pvOut && a_ulOutSize >= sizeof(uint32_t))
        {
            std::memset(a_pvOut, 0, sizeof(uint32_t));
            ulReturned = a_ulOutSize;
        }
    }
    else if (a_ulIoctl == OS_USBCTL_CANCEL_IO || a_ulIoctl == OS_USBCTL_TRANSFER ||
             a_ulIoctl == OS_USBCTL_WAIT_ON_DEVICE_EVENT || a_ulIoctl == OS_USBCTL_SEND_USB_REQUEST ||
             a_ulIoctl == OS_USBCTL_SCSISCAN_CMD)
    {
        // The callback table is flat, one row per pipe with OS_USBCALLBACK_KINDS entries each, so
        // pipe 3 is found at 3 * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION. A pipe that is
        // invalid or beyond the last row is sent to row 0, which keeps the index inside the table.
        const int iSlot = (OsUsbPipeValid(a_eosusbpipe) && a_eosusbpipe < OS_USBCALLBACK_ROWS ? a_eosusbpipe : 0) *
                              OS_USBCALLBACK_KINDS +
                          OS_USBCALLBACK_SIMULATION;
        // The table holds the simulation entry under the common callback type.
        auto pfn = reinterpret_cast<OsUsbSimulationFn>(reinterpret_cast<void (*)()>(m_apfnCallback[iSlot]));
        // Without a callback there is nothing to stand for the device. This gives a plain failure
        // and not a disconnect, so the caller does not take it for a lost device.
        if (!pfn)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> no simulation callback...pipe:%s", OsUsbPipeLogName(a_eosusbpipe));
            return OS_STS_FAILURE;
        }
        // The second argument is 1 for a cancel and 0 for the other codes, which is how the
        // callback tells them apart, as it is not given the control code itself.
        const EOSSTS eossts = pfn(i32Kind, a_ulIoctl == OS_USBCTL_CANCEL_IO ? 1 : 0, a_pvIn, a_ulInSize, a_pvOut,
                                  a_ulOutSize, &ulReturned, a_ulTimeout, a_posusbcallback, a_posthread);
        // A simulated time-out, loss of the device or cancel ends the request
        // as the device would; everything else completes with what the
        // callback reported.
        if (eossts == OS_STS_TIMEOUT || eossts == OS_STS_DISCONNECTED || eossts == OS_STS_CANCELLED)
        {
            return eossts;
        }
    }
    else
    {
        // A code the simulation does not know is logged and then completed as a success with 0
        // bytes.
        OS_LOG(OS_LOG_ERROR, "usb>>> unexpected IOCTL...%d on pipe %d", static_cast<int>(a_ulIoctl), a_eosusbpipe);
    }
    return CompleteDeviceIoControl(a_eosusbpipe, ulReturned, a_pulReturned, a_posusbcallback);
}

// The common successful ending of real and simulated requests. It stores the byte count first and
// then, if the pipe has a transfer callback, fills the callback record and invokes it. The result
// is success in either case.
EOSSTS COsUsbImpl::CompleteDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulReturned, uint32_t* a_pulReturned,
                                           OsUsbCallback* a_posusbcallback)
{
    OS_LOG_DBG(OS_LOG_PROTOCOL, "USBXFR: %d", static_cast<int>(a_ulReturned));
    if (a_pulReturned)
    {
        *a_pulReturned = a_ulReturned;
    }
    // The validity and row tests come before the table is read, since the pipe number is used as
    // an index. A simulated request can arrive here with a pipe outside the table.
    if (!OsUsbPipeValid(a_eosusbpipe) || a_eosusbpipe >= OS_USBCALLBACK_ROWS ||
        !m_apfnCallback[a_eosusbpipe * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_TRANSFER])
    {
        return OS_STS_SUCCESS;
    }
    OsUsbCallback osusbcallbackLocal;
    OsUsbCallback* posusbcallback = a_posusbcallback ? a_posusbcallback : &osusbcallbackLocal;
    // Only the local record is cleared. A caller's own record keeps whatever the fields not set
    // below already hold, so data put there earlier in the request survives to the callback.
    if (!a_posusbcallback)
    {
        std::memset(&osusbcallbackLocal, 0, sizeof osusbcallbackLocal);
    }
    // These fields are set anew for each completion, so a caller may use one record for many
    // requests. A local record lives only until this method returns, so a callback must not keep
    // its address.
    posusbcallback->ulSize = OS_USBCALLBACK_SIZE;
    posusbcallback->eosusbpipe = static_cast<uint32_t>(a_eosusbpipe);
    posusbcallback->eosusbcallback = OS_USBCALLBACK_TRANSFER;
    posusbcallback->pvArg = m_apvCallbackArg[a_eosusbpipe * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_TRANSFER];
    posusbcallback->posusb = m_posusb;
    // The time-out array has its own bound, tested apart from the callback rows; a pipe beyond it
    // reports 0.
    posusbcallback->ulTimeout = a_eosusbpipe < OS_USBIMPL_PIPES ? m_aulSocketTimeout[a_eosusbpipe] : 0;
    posusbcallback->ulReserved = 0;
    posusbcallback->ulInterruptError = 0;
    posusbcallback->ulTransferred = a_ulReturned;
    InvokeCallback(a_eosusbpipe, OS_USBCALLBACK_TRANSFER, posusbcallback);
    return OS_STS_SUCCESS;
}

// The shared ending for requests that find the device gone. Callers return its result directly, so
// the connection has already been changed when they see the status.
EOSSTS COsUsbImpl::OfflineDeviceIoControl(uint8_t a_blRead)
{
    // A write may be a lock message sent while the device lock holds its
    // spin word: the connection change then takes neither it nor the
    // connection spin again.
    OsUsbSetConnection(2, 0, 0, a_blRead ? 0 : 1);
    return OS_STS_DISCONNECTED;
}

// Starts the request on the pipe: 997 when a transfer is out (its end sets
// the overlapped event), 0 when the request was carried out at once, else
// the driver error number.
uint32_t COsUsbImpl::IssueDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                          void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulDone)
{
    *a_pulDone = 0;
    // Taken before anything is started, so an injected error leaves no transfer out and follows
    // the same handling in RunDeviceIoControl as a real one.
    uint32_t u32Injected = 0;
    if (OsPlatUsbErrorTakeInjected(a_eosusbpipe, &u32Injected))
    {
        return u32Injected;
    }
    OsUsbInfo* posusbinfo = m_posusbinfo;
    COsPlatUsbEvent* peventDone = OsUsbPipeEvent(posusbinfo->aoverlapped, a_eosusbpipe);
    // Read at each issue: a set-timeout request affects the next request, not one already out. A
    // stored 30 gives 30000 ms.
    const uint32_t u32DriverMs = m_ulDriverTimeoutSeconds.load(std::memory_order_relaxed) * 1000;
    // Waiting for a device event is the same operation as a read here: both start a transfer on
    // the pipe's own file and signal the pipe's overlapped event when it ends.
    if (a_ulIoctl == OS_USBCTL_TRANSFER || a_ulIoctl == OS_USBCTL_WAIT_ON_DEVICE_EVENT)
    {
        COsPlatUsbFile* pfile = OsUsbPipeFile(posusbinfo, a_eosusbpipe);
        if (!pfile || !pfile->IsOpen())
        {
            return OS_PLAT_ERROR_INVALID_HANDLE;
        }
        const eosplatusb eosplatusb = pfile->Begin(a_pvOut, a_ulOutSize, u32DriverMs, peventDone);
        return eosplatusb == OS_PLATUSB_OK ? OS_PLAT_ERROR_IO_PENDING : OsPlatUsbErrorFromOutcome(eosplatusb);
    }
    // Requests to the driver go through the device file.
    COsPlatUsbFile* pfileDevice = OsUsbPipeFile(posusbinfo, OS_USBPIPE_CONTROL);
    // This check comes before the switch, so even a cancel or a set-timeout, which do not use the
    // device file, needs it to be open.
    if (!pfileDevice || !pfileDevice->IsOpen())
    {
        return OS_PLAT_ERROR_INVALID_HANDLE;
    }
    switch (a_ulIoctl)
    {
        case OS_USBCTL_SEND_USB_REQUEST:
        {
            // A USB setup packet is 8 bytes long, and BeginControl gets no length for it, so a
            // shorter input must be stopped here.
            if (!a_pvIn || a_ulInSize < 8)
            {
                return OS_PLAT_ERROR_INVALID_PARAMETER;
            }
            // The data stage is the setup packet's length, taken from the
            // caller's buffer (which must hold it).
            peventDone = OsUsbPipeEvent(posusbinfo->aoverlapped, OS_USBPIPE_CONTROL);
            // The end is signalled on the control pipe's event, whatever pipe the caller named.
            // WaitDeviceIoControl picks the same event by comparing files; the two choices must
            // stay in step or the wait would watch an event that does not fire. Without a buffer
            // the size is passed as 0.
            const eosplatusb eosplatusb = pfileDevice->BeginControl(static_cast<const uint8_t*>(a_pvIn), a_pvOut,
                                                                    a_pvOut ? a_ulOutSize : 0, u32DriverMs, peventDone);
            return eosplatusb == OS_PLATUSB_OK ? OS_PLAT_ERROR_IO_PENDING : OsPlatUsbErrorFromOutcome(eosplatusb);
        }
        case OS_USBCTL_RESET_PIPE:
        {
            // The halt is cleared on the named pipe's own file, not on the device file tested
            // above.
            COsPlatUsbFile* pfile = OsUsbPipeFile(posusbinfo, a_eosusbpipe);
            if (!pfile || !pfile->IsOpen())
            {
                return OS_PLAT_ERROR_INVALID_HANDLE;
            }
            return OsPlatUsbErrorFromOutcome(pfile->ClearHalt());
        }
        case OS_USBCTL_SET_TIMEOUT:
        {
            // Two words are demanded, but only the first is kept. It then serves as the time-out
            // of transfers in both directions and of control requests.
            if (!a_pvIn || a_ulInSize < 2 * sizeof(uint32_t))
            {
                return OS_PLAT_ERROR_INVALID_PARAMETER;
            }
            uint32_t au32[2];
            std::memcpy(au32, a_pvIn, sizeof au32);
            m_ulDriverTimeoutSeconds.store(au32[0], std::memory_order_relaxed);
            return OS_PLAT_ERROR_SUCCESS;
        }
        case OS_USBCTL_CANCEL_IO:
            // The cancel has finished when this returns, so success is reported at once and there
            // is nothing to wait for.
            CancelPipeIo(OsUsbPipeFile(posusbinfo, a_eosusbpipe));
            return OS_PLAT_ERROR_SUCCESS;
        case OS_USBCTL_GET_USB_DESCRIPTOR:
            // 18 bytes is the size of a USB device descriptor. The count is set before the query
            // runs, which does no harm on failure because the caller uses it only with a success.
            if (!a_pvOut || a_ulOutSize < 18)
            {
                return OS_PLAT_ERROR_INVALID_PARAMETER;
            }
            *a_pulDone = 18;
            return OsPlatUsbErrorFromOutcome(pfileDevice->QueryDeviceDescriptor(static_cast<uint8_t*>(a_pvOut)));
        case OS_USBCTL_GET_PIPE_CONFIGURATION:
            if (!a_pvOut || a_ulOutSize < sizeof(OsPlatUsbPipeConfiguration))
            {
                return OS_PLAT_ERROR_INVALID_PARAMETER;
            }
            *a_pulDone = sizeof(OsPlatUsbPipeConfiguration);
            return OsPlatUsbErrorFromOutcome(
                pfileDevice->QueryPipeConfiguration(static_cast<OsPlatUsbPipeConfiguration*>(a_pvOut)));
        case OS_USBCTL_GET_CHANNEL_ALIGN_RQST:
            if (!a_pvOut || a_ulOutSize < sizeof(OsPlatUsbChannelAlign))
            {
                return OS_PLAT_ERROR_INVALID_PARAMETER;
            }
            *a_pulDone = sizeof(OsPlatUsbChannelAlign);
            return OsPlatUsbErrorFromOutcome(
                pfileDevice->QueryChannelAlign(static_cast<OsPlatUsbChannelAlign*>(a_pvOut)));
        // OS_USBCTL_SCSISCAN_CMD ends here too, although the simulation accepts it.
        // RunDeviceIoControl turns this error into a plain failure and leaves the connection
        // alone.
        default: return OS_PLAT_ERROR_NOT_SUPPORTED;
    }
}

// Issues the request, waits if a transfer is out, and turns the driver error into a status or
// another pass of the loop. Each pass uses the same buffers and the full a_ulTimeout again, so
// reissues can make a request last longer than its time-out.
EOSSTS COsUsbImpl::RunDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                      void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulReturned,
                                      uint32_t a_ulTimeout, OsUsbCallback* a_posusbcallback, COsThread* a_posthread,
                                      uint8_t a_blRead)
{
    const char* szPipe = OsUsbPipeLogName(a_eosusbpipe);
    if (!OsUsbPipeValid(a_eosusbpipe) || !m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbpipe...%d", a_eosusbpipe);
        return OfflineDeviceIoControl(a_blRead);
    }
    if (a_ulIoctl == OS_USBCTL_RESET_PIPE)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, a_eosusbpipe == OS_USBPIPE_INTERRUPT
                                     ? "usb>>> reset...pipe:%s (it's really the bulkinterrupt)"
                                     : "usb>>> reset...pipe:%s",
                   szPipe);
    }
    OsUsbInfo* posusbinfo = m_posusbinfo;
    // Must be the file the request is really issued on, as the wait ends and cancels the transfer
    // through it. A control request runs on the control pipe's file even when another pipe was
    // named.
    COsPlatUsbFile* pfile = OsUsbPipeFile(posusbinfo, a_ulIoctl == OS_USBCTL_SEND_USB_REQUEST ? OS_USBPIPE_CONTROL
                                                                                               : a_eosusbpipe);
    const bool blInterrupt = a_eosusbpipe == OS_USBPIPE_INTERRUPT;
    // Kept outside the loop so that the not-ready time adds up over all passes, including passes
    // caused by something else.
    uint32_t u32NotReadyMs = 0;
    for (;;) // one pass per issue of the request
    {
        if (a_pulReturned)
        {
            *a_pulReturned = 0;
        }
        // Tested on each pass, which is what stops the otherwise unlimited interrupt retries once
        // the device is gone.
        if (OsUsbLinkState(posusbinfo) != 1)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> device is offline...pipe:%s", szPipe);
            return OfflineDeviceIoControl(a_blRead);
        }
        const bool blTransfer = a_ulIoctl == OS_USBCTL_TRANSFER || a_ulIoctl == OS_USBCTL_WAIT_ON_DEVICE_EVENT;
        // Only plain transfers need a pipe with a direction. Driver requests may name any valid
        // pipe, such as the control pipe.
        if (blTransfer && !OsUsbPipeIsRead(a_eosusbpipe) && !OsUsbPipeIsWrite(a_eosusbpipe) && !blInterrupt)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbpipe...%d", a_eosusbpipe);
            return OfflineDeviceIoControl(a_blRead);
        }
        uint32_t u32Done = 0;
        uint32_t u32Error = IssueDeviceIoControl(a_eosusbpipe, a_ulIoctl, a_pvIn, a_ulInSize, a_pvOut, a_ulOutSize,
                                                 &u32Done);
        bool blReissue = false;
        // Three outcomes are possible: pending means a transfer is out and must be waited for,
        // success means the request is already done, and anything else goes straight to the error
        // switch.
        if (u32Error == OS_PLAT_ERROR_IO_PENDING)
        {
            const int32_t i32Wait = WaitDeviceIoControl(a_eosusbpipe, pfile, a_ulTimeout, a_posthread, a_pvOut,
                                                        a_ulOutSize, a_posusbcallback, &u32Error, &u32Done);
            if (i32Wait == WAIT_REISSUE)
            {
                continue;
            }
            // The wait answers with statuses and its own two WAIT_ values in one integer, so those
            // two must differ from every status. A time-out, a cancel or a too-small buffer is
            // returned as it is; only a disconnect also changes the connection.
            if (i32Wait != WAIT_COMPLETED)
            {
                if (i32Wait == OS_STS_DISCONNECTED)
                {
                    return OfflineDeviceIoControl(a_blRead);
                }
                return static_cast<EOSSTS>(i32Wait);
            }
            if (u32Error == OS_PLAT_ERROR_SUCCESS)
            {
                return CompleteDeviceIoControl(a_eosusbpipe, u32Done, a_pulReturned, a_posusbcallback);
            }
            // The transfer ended with an error: the classes of an issue,
            // with the general failure of the interrupt pipe retried in the
            // scanner service until the device closes.
            if (u32Error == OS_PLAT_ERROR_GEN_FAILURE && blInterrupt && !m_blWiaHost && m_blServiceHost)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)",
                           szPipe);
                CancelPipeIo(pfile);
                // Sleeps up to 5 seconds but leaves within about 100 ms once the open count drops
                // to 0. The next pass then starts with the link check.
                for (uint32_t u32Waited = 0; u32Waited < SERVICE_CLOSE_WAIT_MS && m_lIsOpen.load() != 0;
                     u32Waited += REISSUE_PAUSE_MS)
                {
                    OsPlatSleepMs(REISSUE_PAUSE_MS);
                }
                continue;
            }
            // Only these errors of an ended transfer are treated like errors of an issue. A
            // semaphore time-out, for example, makes the interrupt pipe retry when the issue
            // reports it, but counts as a lost device when the transfer ends with it.
            const bool blAsIssue = (u32Error == OS_PLAT_ERROR_GEN_FAILURE && blInterrupt && m_blWiaHost) ||
                                   u32Error == OS_PLAT_ERROR_OPERATION_ABORTED ||
                                   u32Error == OS_PLAT_ERROR_NO_SYSTEM_RESOURCES;
            if (!blAsIssue)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> GetOverlappedResult failed...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
            }
        }
        else if (u32Error == OS_PLAT_ERROR_SUCCESS)
        {
            return CompleteDeviceIoControl(a_eosusbpipe, u32Done, a_pulReturned, a_posusbcallback);
        }
        switch (u32Error)
        {
            // For the interrupt pipe silence is normal, so it asks again without a pause; on other
            // pipes the device is taken as gone.
            case OS_PLAT_ERROR_SEM_TIMEOUT:
                if (blInterrupt)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s",
                               szPipe);
                    blReissue = true;
                    break;
                }
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
            case OS_PLAT_ERROR_OPERATION_ABORTED:
                if (OsUsbPipeIsRead(a_eosusbpipe))
                {
                    OS_LOG_DBG(OS_LOG_DEBUG,
                               "usb>>> DeviceIoControl failed...(operation aborted)...we're going to treat it like a "
                               "timeout...pipe:%s",
                               szPipe);
                    // A read that the driver gave up on is reported as a time-out, so the
                    // connection stays up and the caller may read again. An aborted write falls
                    // through to a plain failure below.
                    CancelPipeIo(pfile);
                    return OS_STS_TIMEOUT;
                }
                if (blInterrupt)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG,
                               m_blWiaHost ? "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s (WHQL)"
                                           : "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:%s",
                               szPipe);
                    CancelPipeIo(pfile);
                    OsPlatSleepMs(REISSUE_PAUSE_MS);
                    blReissue = true;
                    break;
                }
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(operation aborted)...pipe:%s", szPipe);
                return OS_STS_FAILURE;
            case OS_PLAT_ERROR_INVALID_PARAMETER:
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(bad parameter)...pipe:%s", szPipe);
                OS_LOG(OS_LOG_ERROR, "m_posusbinfo=%p handle=%p ioctl=%x in=%p insize=%u out=%p outsize=%u",
                       static_cast<void*>(posusbinfo), static_cast<void*>(pfile), a_ulIoctl, a_pvIn, a_ulInSize,
                       a_pvOut, a_ulOutSize);
                return OfflineDeviceIoControl(a_blRead);
            case OS_PLAT_ERROR_ACCESS_DENIED:
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(access denied)...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
            case OS_PLAT_ERROR_INVALID_HANDLE:
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(invalid handle)...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
            case OS_PLAT_ERROR_NOT_READY:
                // The driver asks for patience; the wait never outlasts the
                // pipe's time-out.
                u32NotReadyMs += NOTREADY_RETRY_MS;
                // With a time-out of 10000 ms the total goes 3000, 6000, 9000 with a sleep each
                // time, and the fourth answer makes 12000 and ends the request after 9000 ms of
                // sleep. With 2000 ms the first answer already ends it, without sleeping. An
                // infinite time-out skips the limit.
                if (a_ulTimeout != OS_PLATWAIT_INFINITE && u32NotReadyMs > a_ulTimeout)
                {
                    OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(not ready for %u ms)...pipe:%s",
                           u32NotReadyMs - NOTREADY_RETRY_MS, szPipe);
                    return OS_STS_TIMEOUT;
                }
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> DeviceIoControl failed...(not ready, retrying)...pipe:%s", szPipe);
                OsPlatSleepMs(NOTREADY_RETRY_MS);
                blReissue = true;
                break;
            case OS_PLAT_ERROR_GEN_FAILURE:
                // Only the WIA host retries here. The service's own retry is handled before the
                // switch, and only for a transfer that had started.
                if (blInterrupt && m_blWiaHost)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG,
                               "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:%s (WHQL)", szPipe);
                    CancelPipeIo(pfile);
                    OsPlatSleepMs(REISSUE_PAUSE_MS);
                    blReissue = true;
                    break;
                }
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
            case OS_PLAT_ERROR_NOT_SUPPORTED:
                OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> DeviceIoControl failed...(not supported, this is okay for 1394)...pipe:%d",
                           a_eosusbpipe);
                // The request is refused but the device is still there, so the connection is not
                // changed.
                return OS_STS_FAILURE;
            case OS_PLAT_ERROR_NO_SYSTEM_RESOURCES:
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...(no system resources)...pipe:%s", szPipe);
                // The flag is set on the object and so outlasts this request, which itself ends as
                // a disconnect.
                m_blNoSystemResources.store(1);
                return OfflineDeviceIoControl(a_blRead);
            default:
                OS_LOG(OS_LOG_ERROR, "usb>>> DeviceIoControl failed...pipe:%s", szPipe);
                return OfflineDeviceIoControl(a_blRead);
        }
        if (!blReissue)
        {
            return OS_STS_FAILURE;
        }
    }
}

// Waits for the transfer out on the pipe together with its cancel, pause
// and alternate events. WAIT_COMPLETED: the transfer ended (*a_pu32Error and
// *a_pu32Done tell how; also for alternate data, which stand for it);
// WAIT_REISSUE: issue the request again; otherwise the status to return
// (7 for the offline ending).
int32_t COsUsbImpl::WaitDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, uint32_t a_ulTimeout,
                                        COsThread* a_posthread, void* a_pvOut, uint32_t a_ulOutSize,
                                        OsUsbCallback* a_posusbcallback, uint32_t* a_pu32Error, uint32_t* a_pu32Done)
{
    const char* szPipe = OsUsbPipeLogName(a_eosusbpipe);
    OsUsbInfo* posusbinfo = m_posusbinfo;
    // Must name the event that IssueDeviceIoControl gave to the transfer: the control pipe's for a
    // control request, else the pipe's own.
    COsPlatUsbEvent* peventDone = OsUsbPipeEvent(posusbinfo->aoverlapped,
                                                 a_pfile == OsUsbPipeFile(posusbinfo, OS_USBPIPE_CONTROL)
                                                     ? OS_USBPIPE_CONTROL
                                                     : a_eosusbpipe);
    // Without a done event the end of the transfer could not be noticed, so it is ended here and
    // reported as cancelled.
    if (!peventDone || !peventDone->IsOpen())
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> the thread is being cancelled...pipe:%s", szPipe);
        CancelPipeIo(a_pfile);
        return OS_STS_CANCELLED;
    }
    COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(posusbinfo->ahCancelEvent, a_eosusbpipe);
    COsPlatUsbEvent* peventPause = OsUsbPipeEvent(posusbinfo->ahPauseEvent, a_eosusbpipe);
    COsPlatUsbEvent* peventAlternate = OsUsbPipeEvent(posusbinfo->ahAlternateEvent, a_eosusbpipe);
    // The wait list in its fixed order: index 0 the transfer, 1 cancel,
    // 2 pause, 3 alternate (a missing event is a descriptor that never fires).
    OsPlatWaitItem aitem[4];
    // The order is also the priority. If the transfer and a cancel are both ready, the finished
    // transfer is delivered and the cancel event stays set for the next wait.
    aitem[0].iFd = peventDone->Fd();
    aitem[1].iFd = peventCancel && peventCancel->IsOpen() ? peventCancel->Fd() : -1;
    aitem[2].iFd = peventPause && peventPause->IsOpen() ? peventPause->Fd() : -1;
    aitem[3].iFd = peventAlternate && peventAlternate->IsOpen() ? peventAlternate->Fd() : -1;
    size_t sizetItems = 4;
    // Missing events at the end are dropped: with only a cancel event present, two items remain.
    // Index 0 is kept in any case.
    while (sizetItems > 1 && aitem[sizetItems - 1].iFd < 0)
    {
        --sizetItems;
    }
    // A gap in the middle cannot be dropped without shifting the indexes the switch below relies
    // on. With only the alternate event present, items 1 and 2 get the transfer's descriptor and
    // index 3 keeps its meaning.
    for (size_t i = 1; i < sizetItems; ++i)
    {
        if (aitem[i].iFd < 0)
        {
            aitem[i].iFd = aitem[0].iFd; // never chosen: the lower index wins
        }
    }
    // Only an endless wait on the interrupt pipe is cut into slices; other waits run once for
    // their full time-out.
    const bool blSliced = a_eosusbpipe == OS_USBPIPE_INTERRUPT && a_ulTimeout == OS_PLATWAIT_INFINITE;
    int iWait;
    for (;;)
    {
        const int64_t i64SliceStart = OsPlatMonotonicNs();
        iWait = OsPlatWaitAny(aitem, sizetItems, blSliced ? INTERRUPT_SLICE_MS : a_ulTimeout, nullptr);
        if (!blSliced || iWait != OS_PLATWAIT_TIMEOUT)
        {
            break;
        }
        // Looked at only between slices and only when the caller passed its thread. Any command
        // other than run ends the wait.
        if (a_posthread && a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
        {
            OS_LOG(OS_LOG_DEBUG, "usb>>> the thread is being cancelled...pipe:%s", szPipe);
            CancelPipeIo(a_pfile);
            return OS_STS_CANCELLED;
        }
        const int32_t i32Suspend = ForceUsbMonitorTimeout();
        const int64_t i64Seconds = (OsPlatMonotonicNs() - i64SliceStart) / 1000000000LL;
        // A slice asks for 1000 ms, so one that measured the limit or more, 10 seconds by default,
        // was held up. It ends as a time-out, which leaves the connection as it is. Devices opened
        // for WIA skip this test.
        if (!m_osusbopen.blWia && i32Suspend > 0 && i64Seconds >= i32Suspend)
        {
            OS_LOG(OS_LOG_DEBUG, "usb>>> possible standby/hibernate: %lld seconds...pipe:%s",
                   static_cast<long long>(i64Seconds), szPipe);
            CancelPipeIo(a_pfile);
            return OS_STS_TIMEOUT;
        }
        if (OsUsbLinkState(posusbinfo) != 1)
        {
            CancelPipeIo(a_pfile);
            return OS_STS_DISCONNECTED;
        }
    }
    switch (iWait)
    {
        case 0:
        {
            // End collects the outcome and the byte count. The answer is WAIT_COMPLETED even if
            // the transfer failed, so the caller must look at the error before using the count.
            const eosplatusb eosplatusb = a_pfile->End(a_pu32Done);
            *a_pu32Error = OsPlatUsbErrorFromOutcome(eosplatusb);
            return WAIT_COMPLETED;
        }
        case OS_PLATWAIT_TIMEOUT: CancelPipeIo(a_pfile); return OS_STS_TIMEOUT;
        case 1:
            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> Cancel received...pipe:%s", szPipe);
            // The transfer is ended first because its end signals the done event; resetting that
            // event earlier would leave it set for the next request. The cancel event is cleared
            // too, or it would end the next request as well.
            CancelPipeIo(a_pfile);
            peventDone->Reset();
            peventCancel->Reset();
            return OS_STS_CANCELLED;
        case 2: return PauseDeviceIoControl(a_eosusbpipe, a_pfile, peventDone);
        case 3:
            return AlternateDeviceIoControl(a_eosusbpipe, a_pfile, a_pvOut, a_ulOutSize, a_posusbcallback, a_pu32Error,
                                            a_pu32Done);
        // Reached when the wait itself failed. The transfer is still out then and must be ended
        // before the caller gets its buffer back.
        default:
            OS_LOG(OS_LOG_ERROR, "usb>>> WaitForSingleObject failed...%d pipe:%s", static_cast<int>(OsPlatGetLastError()),
                   szPipe);
            CancelPipeIo(a_pfile);
            return OS_STS_DISCONNECTED;
    }
}

// Another process pauses the pipe: the transfer is ended, the pause taken
// (the pauser reads that as the acknowledgement), and the pipe waits for the
// pauser to give its mutex back (or to die) before the request is issued
// again; a cancel meanwhile ends the request.
int32_t COsUsbImpl::PauseDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, COsPlatUsbEvent* a_peventDone)
{
    const char* szPipe = OsUsbPipeLogName(a_eosusbpipe);
    OsUsbInfo* posusbinfo = m_posusbinfo;
    OS_LOG(OS_LOG_DEBUG, "rc>>> Pause received...pipe:%s", szPipe);
    // The order matters: the pause event may be cleared only after the transfer has ended, since
    // the pauser takes the clearing as leave to use the pipe.
    CancelPipeIo(a_pfile);
    a_peventDone->Reset();
    COsPlatUsbEvent* peventPause = OsUsbPipeEvent(posusbinfo->ahPauseEvent, a_eosusbpipe);
    peventPause->Reset();
    COsPlatUsbEvent* peventCancel = OsUsbPipeEvent(posusbinfo->ahCancelEvent, a_eosusbpipe);
    OsPlatSync* posplatsyncMutex = OsUsbPipeMutex(posusbinfo, a_eosusbpipe);
    OsPlatWaitItem aitem[2];
    // Cancel has index 0 and the mutex index 1. There is no time-out on this wait, so only those
    // two can end it.
    aitem[0].iFd = peventCancel && peventCancel->IsOpen() ? peventCancel->Fd() : -1;
    aitem[1].posplatsync = posplatsyncMutex;
    const size_t sizetItems = posplatsyncMutex ? 2 : 1;
    bool blAbandoned = false;
    // If there is no cancel event, the list is passed from its second item, so the mutex is
    // reported as 0 and the next statement moves it back to 1. With neither to wait for, the wait
    // counts as failed and not as endless.
    const int iWait = aitem[0].iFd < 0 && !posplatsyncMutex
                          ? OS_PLATWAIT_FAILED
                          : OsPlatWaitAny(aitem[0].iFd < 0 ? aitem + 1 : aitem, aitem[0].iFd < 0 ? 1 : sizetItems,
                                          OS_PLATWAIT_INFINITE, &blAbandoned);
    const int iItem = aitem[0].iFd < 0 && iWait >= 0 ? iWait + 1 : iWait;
    if (iItem == 0)
    {
        OS_LOG(OS_LOG_DEBUG, "rc>>> canceled during pause...%d pipe:%s", iItem, szPipe);
        // The mutex was not taken on this way out, so it must not be unlocked here.
        peventCancel->Reset();
        return OS_STS_CANCELLED;
    }
    if (iItem == 1)
    {
        OS_LOG(OS_LOG_DEBUG, "rc>>> remote died during pause, auto-resuming...%d pipe:%s", iItem, szPipe);
        // A pause event still set would stop the reissued transfer at once.
        peventPause->Reset();
        // The wait made this thread the owner of the mutex. It has to be given back, or the next
        // pauser could not take it.
        OsPlatSyncMutexUnlock(posplatsyncMutex);
        return WAIT_REISSUE;
    }
    OS_LOG(OS_LOG_ERROR, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", iWait, szPipe);
    return OS_STS_DISCONNECTED;
}

// Another process hands this pipe's data over: they stand for the transfer,
// which is ended. Data longer than the caller's buffer are cut and answered
// with 2, never as a success; when the hand-over cannot be read the request
// is issued again.
int32_t COsUsbImpl::AlternateDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, void* a_pvOut,
                                             uint32_t a_ulOutSize, OsUsbCallback* a_posusbcallback,
                                             uint32_t* a_pu32Error, uint32_t* a_pu32Done)
{
    const char* szPipe = OsUsbPipeLogName(a_eosusbpipe);
    OsUsbInfo* posusbinfo = m_posusbinfo;
    OS_LOG(OS_LOG_DEBUG, "rc>>> Alternate data received...pipe:%s", szPipe);
    // The pipe's transfer must be over before TakeAlternate fills the same buffer, or both could
    // write to it.
    CancelPipeIo(a_pfile);
    uint32_t u32Received = 0;
    uint32_t u32Offered = 0;
    // Without a buffer the room is given as 0, so anything offered counts as cut below.
    if (TakeAlternate(a_eosusbpipe, a_pvOut, a_pvOut ? a_ulOutSize : 0, &u32Received, &u32Offered, a_posusbcallback) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> OsMemSharedAlloc failed...<alternate.shm> pipe:%s", szPipe);
        COsPlatUsbEvent* peventAlternate = OsUsbPipeEvent(posusbinfo->ahAlternateEvent, a_eosusbpipe);
        if (peventAlternate)
        {
            // The event is cleared before the reissue, or the same failed hand-over would
            // interrupt the new transfer at once.
            peventAlternate->Reset();
        }
        return WAIT_REISSUE;
    }
    // For example, 600 bytes offered and 512 received gives the too-small status. The caller's
    // returned count stays 0 then, as only CompleteDeviceIoControl sets it, though the buffer may
    // already hold the first part.
    if (u32Offered > u32Received)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> we're losing data...sorry...%u %u pipe:%s", u32Offered, a_ulOutSize, szPipe);
        return OS_STS_BUFFERTOOSMALL;
    }
    OS_LOG(OS_LOG_DEBUG, "rc>>> Alternate complete...pipe:%s", szPipe);
    *a_pu32Error = OS_PLAT_ERROR_SUCCESS;
    *a_pu32Done = u32Received;
    // The caller now completes the request as if the device had sent the data, including the
    // transfer callback.
    return WAIT_COMPLETED;
}
