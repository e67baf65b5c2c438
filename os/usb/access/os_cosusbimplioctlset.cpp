// The settings around USB I/O on an open device: a pipe's time-out (and the
// driver time-out it stands for), the chunk size of the device's wire, the
// device information, the reset of every pipe and the request trace.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cossocket.h"

namespace
{
// The default counts only while there is no configuration object. Once g_poscfg exists, its own
// answer is returned and a_lDefault is not passed on to it.
long CfgLong(uint32_t a_u32Key, long a_lDefault)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : a_lDefault;
}
constexpr uint32_t KEY_FORCEMAXCHUNKUSB = 116;
constexpr uint32_t KEY_FORCEMAXCHUNKSOCKET = 117;
constexpr uint32_t KEY_FORCEMAXCHUNK1394 = 118;
constexpr uint32_t KEY_FORCEUSBRESET = 181;
// Limits the driver requests issued here, the time-out setting and the pipe resets. It is
// independent of the pipe time-outs that SetTimeout stores.
constexpr uint32_t DRIVER_REQUEST_TIMEOUT_MS = 1000;
} // namespace

// Returns the pipe's previous time-out so that a caller can put it back later. That value also
// comes back when nothing was changed, and 0 for a pipe out of range, so the result does not tell
// success from failure.
uint32_t COsUsbImpl::SetTimeout(int32_t a_eosusbpipe, uint32_t a_ulMilliseconds)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::SetTimeout(%d,%d)", a_eosusbpipe, static_cast<int>(a_ulMilliseconds));
    if (a_eosusbpipe < 0 || a_eosusbpipe >= OS_USBIMPL_PIPES)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbpipe...%d", a_eosusbpipe);
        return 0;
    }
    const uint32_t u32Old = m_aulSocketTimeout[a_eosusbpipe];
    if (!m_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::SetTimeout: must call init first...");
        return u32Old;
    }
    // Only a real USB device has a driver to tell. On other wires and in simulation the value is
    // just recorded below.
    if (m_posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_USB && !m_blSimulation)
    {
        bool blCut = false;
        const uint32_t u32Seconds = OsUsbDriverTimeoutSeconds(a_ulMilliseconds, &blCut);
        // The driver works in whole seconds, so anything below 1000 ms, such as 999, divides to 0
        // and is logged as a return to the default.
        if (a_ulMilliseconds / 1000 == 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "USBTMO : Resetting timeout to default %d seconds...", static_cast<int>(u32Seconds));
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "USBTMO : Setting timeout to %d seconds...",
                       static_cast<int>(a_ulMilliseconds / 1000));
        }
        if (blCut)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "USBTMO : maximum timeout exceeded...%d, max is 120 seconds...",
                       static_cast<int>(a_ulMilliseconds / 1000));
        }
        // Read, write and event time-outs of the driver.
        uint32_t au32[3] = {u32Seconds, u32Seconds, 0};
        // The request goes through the control pipe and carries no pipe number. The driver
        // therefore does not learn which pipe the time-out was meant for; that distinction lives
        // only in m_aulSocketTimeout.
        const EOSSTS eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_USBCTL_SET_TIMEOUT, au32, sizeof au32,
                                                   nullptr, 0, nullptr, DRIVER_REQUEST_TIMEOUT_MS, nullptr, nullptr,
                                                   0, 0);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> IOCTL_SET_TIMEOUT failed...%d", static_cast<int>(eossts));
            // Leaves before the store below, so a time-out the driver refused is not recorded as
            // the pipe's.
            return u32Old;
        }
    }
    // Keeps the caller's milliseconds, neither rounded nor cut: 2500 is logged as 2 seconds but
    // stored as 2500. TraceIoctl prints this value.
    m_aulSocketTimeout[a_eosusbpipe] = a_ulMilliseconds;
    return u32Old;
}

// Works out the transfer chunk for one wire and remembers it in m_u64ChunkSize, where 0 means that
// nothing is remembered. Pass a_blUseCached as 0 after a change of configuration, pipes or
// resources, or the old size is returned.
uint64_t COsUsbImpl::SetChunkSize(int32_t a_eosusbwire, uint8_t a_blUseCached)
{
    // The remembered size is returned without looking at a_eosusbwire.
    if (a_blUseCached && m_u64ChunkSize != 0)
    {
        return m_u64ChunkSize;
    }
    switch (a_eosusbwire)
    {
        case OS_USBWIRE_USB:
        {
            const OsUsbInfo* posusbinfo = m_posusbinfo;
            // Both image pipes must have a file for this to be true; one alone, or no device
            // record, gives false.
            const bool blBothImage = posusbinfo && OsUsbPipeFile(posusbinfo, OS_USBPIPE_IMAGEFRONT) &&
                                     OsUsbPipeFile(posusbinfo, OS_USBPIPE_IMAGEREAR);
            uint64_t u64Chunk =
                OsUsbChunkSizeUsb(static_cast<uint32_t>(CfgLong(KEY_FORCEMAXCHUNKUSB, 0)),
                                  posusbinfo ? posusbinfo->osusbfind.eosusbversion : 0x200, blBothImage);
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> chunk size...%u", static_cast<unsigned>(u64Chunk));
            bool blRead = false;
            for (int32_t i32Pipe : {OS_USBPIPE_BULKIN, OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR, OS_USBPIPE_LOCKIN,
                                    OS_USBPIPE_MGRIN})
            {
                // An entry of the open request counts as in use when it holds its own pipe number.
                // The five pipes are the ones OsUsbPipeIsRead accepts.
                blRead = blRead || m_osusbopen.aosusbopenpipe[i32Pipe].eosusbpipe == i32Pipe;
            }
            if (!blRead)
            {
                // With no read pipe the size is returned without the resource bound. Clearing the
                // remembered value makes the next call compute again instead of reusing an
                // unbounded size.
                m_u64ChunkSize = 0;
                OS_LOG_DBG(OS_LOG_DEBUG, "Chunk size...%u", static_cast<unsigned>(u64Chunk));
                return u64Chunk;
            }
            // The bound depends on system resources at this moment. The result is remembered, so a
            // later shortage shows only when a call asks for a fresh size.
            u64Chunk = OsUsbChunkSizeBound(u64Chunk, OsUsbFreeSystemPtes(), m_blNoSystemResources.load() != 0);
            OS_LOG_DBG(OS_LOG_DEBUG, "Chunk size...%u", static_cast<unsigned>(u64Chunk));
            m_u64ChunkSize = u64Chunk;
            return u64Chunk;
        }
        case OS_USBWIRE_ETHER:
        case OS_USBWIRE_WIFI:
        case OS_USBPIPE_STATICIP:
        {
            bool blFixed = false;
            // When blFixed comes back true, the socket's buffers are neither queried nor changed
            // and the size stands as returned.
            uint64_t u64Chunk = OsUsbChunkSizeSocket(static_cast<uint32_t>(CfgLong(KEY_FORCEMAXCHUNKSOCKET, 0)), &blFixed);
            int32_t i32Send = 0, i32Receive = 0;
            auto* possocket = m_posusbinfo ? static_cast<COsSocket*>(m_posusbinfo->apossocket[OS_USBPIPE_BULKIN])
                                           : nullptr;
            // This first query supplies the send size, which is passed back unchanged when the
            // receive buffer is set, and the receive size to return to if that fails.
            if (!blFixed && possocket && possocket->GetBufferSizes(&i32Send, &i32Receive) == OS_STS_SUCCESS)
            {
                // The receive buffer is asked for the chunk; a smaller one
                // granted lowers the chunk to what the socket holds.
                if (possocket->SetBufferSizes(i32Send, static_cast<int32_t>(u64Chunk)) == OS_STS_SUCCESS &&
                    possocket->GetBufferSizes(&i32Send, &i32Receive) == OS_STS_SUCCESS)
                {
                    // Asked for 262144 and granted 131072, the chunk becomes 131072. A larger
                    // grant leaves the chunk alone, and a reported size of 0 or less is ignored.
                    if (i32Receive > 0 && static_cast<uint64_t>(i32Receive) < u64Chunk)
                    {
                        u64Chunk = static_cast<uint64_t>(i32Receive);
                    }
                }
                else
                {
                    // After a refused SetBufferSizes the two variables still hold the sizes from
                    // the first query, so this asks for the earlier buffers again. The chunk keeps
                    // the size that was wanted.
                    possocket->SetBufferSizes(i32Send, i32Receive);
                    OS_LOG(OS_LOG_ERROR, "usb>>> SetBufferSizes failed for %d", static_cast<int>(u64Chunk));
                }
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> chunk size...%u (%u/%u)", static_cast<unsigned>(u64Chunk),
                       static_cast<unsigned>(i32Send), static_cast<unsigned>(i32Receive));
            m_u64ChunkSize = u64Chunk;
            return u64Chunk;
        }
        case OS_USBPIPE_1394:
        {
            const long l = CfgLong(KEY_FORCEMAXCHUNK1394, 0);
            // A non-zero setting is used as it is, with no bound applied. Narrowing to 32 bits
            // first keeps a negative long from being sign-extended to 64 bits.
            m_u64ChunkSize = l != 0 ? static_cast<uint64_t>(static_cast<uint32_t>(l)) : OS_USBCHUNK_1394;
            return m_u64ChunkSize;
        }
        // An unknown wire returns 0 and leaves the remembered size untouched.
        default: OS_LOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", a_eosusbwire); return 0;
    }
}

// Uses the open device's record if there is one, otherwise the record in the open request, so it
// also answers before a device is open. A null buffer or a size of 0 only reports the size to
// allocate.
EOSSTS COsUsbImpl::GetDeviceInfo(char* a_szBuffer, uint32_t a_ulSize, uint32_t* a_pulNeeded)
{
    const OsUsbFind* posusbfind = m_posusbinfo ? &m_posusbinfo->osusbfind : &m_osusbopen.osusbfind;
    return OsUsbDeviceInfo(posusbfind, a_szBuffer, a_ulSize, a_pulNeeded);
}

// Mode 1 resets only the two lock pipes, mode 2 everything except them, and other values both
// groups. A failed reset is logged and the loop goes on to the next pipe; the result is success in
// every case.
EOSSTS COsUsbImpl::UsbResetAll(int32_t a_i32Mode)
{
    OS_LOG_DBG(OS_LOG_WIRE, "usb>>> COsUsbImpl::UsbResetAll...%d", a_i32Mode);
    if (!m_posusbinfo || m_posusbinfo->osusbfind.eosusbwire != OS_USBWIRE_USB)
    {
        return OS_STS_SUCCESS;
    }
    // Only an explicit 0 turns the resets off; without a configuration object they are on.
    if (CfgLong(KEY_FORCEUSBRESET, 1) == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
        return OS_STS_SUCCESS;
    }
    // The range relies on the numeric order of the pipe constants. A pipe numbered outside it
    // would not be reset, and a new one inside it lands in the default case.
    for (int32_t i32Pipe = OS_USBPIPE_BULKIN; i32Pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++i32Pipe)
    {
        if (!OsUsbPipeFile(m_posusbinfo, i32Pipe))
        {
            continue;
        }
        // Stays 0 when the mode or the pipe's flags rule out a reset, and is tested after the
        // switch. It must start at 0 for each pipe, or the previous pipe's type would carry over.
        uint32_t u32Type = 0;
        switch (i32Pipe)
        {
            // The continue leaves the switch and moves the loop to the next pipe.
            case OS_USBPIPE_CONTROL: continue;
            case OS_USBPIPE_BULKINTERRUPT: OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized pipe...%d", i32Pipe); continue;
            case OS_USBPIPE_INTERRUPT:
                // The interrupt pipe is reset only if it was opened with the bulk-interrupt flag,
                // and then as a read pipe.
                if (a_i32Mode != 1 && (m_osusbopen.aosusbopenpipe[i32Pipe].ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT))
                {
                    u32Type = OS_USBRESET_READPIPE;
                }
                break;
            case OS_USBPIPE_LOCKIN: u32Type = a_i32Mode != 2 ? OS_USBRESET_READPIPE : 0; break;
            case OS_USBPIPE_LOCKOUT: u32Type = a_i32Mode != 2 ? OS_USBRESET_WRITEPIPE : 0; break;
            default:
                if (a_i32Mode != 1)
                {
                    // What OsUsbPipeIsRead does not accept is reset as a write pipe, so a new read
                    // pipe has to be added there too.
                    u32Type = OsUsbPipeIsRead(i32Pipe) ? OS_USBRESET_READPIPE : OS_USBRESET_WRITEPIPE;
                }
                break;
        }
        if (u32Type == 0)
        {
            continue;
        }
        // The lock pipes are reset by the device lock while it holds its
        // spin word: their failure must not take it again.
        const EOSSTS eossts = LocalDeviceIoControl(i32Pipe, OS_USBCTL_RESET_PIPE, &u32Type, sizeof u32Type, nullptr, 0,
                                                   nullptr, DRIVER_REQUEST_TIMEOUT_MS, nullptr, nullptr, 0,
                                                   a_i32Mode == 1 ? 0 : 1);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_WIRE, "usb>>> IOCTL_RESET_PIPE failed...%d", static_cast<int>(eossts));
        }
    }
    return OS_STS_SUCCESS;
}

// Adds the pipe's stored time-out to the request's details and leaves the formatting to
// OsUsbTraceIoctlLines.
void COsUsbImpl::TraceIoctl(int32_t a_i32Phase, int32_t a_eosusbioctl, const void* a_pvCommand,
                            uint32_t a_ulCommandSize, const void* a_pvData, uint32_t a_ulDataSize,
                            uint32_t a_ulReturned, int32_t a_lReadTimeout)
{
    (void)a_ulReturned;
    const int32_t i32Pipe = OsUsbIoctlPipe(a_eosusbioctl);
    // The range test guards the array index; a request kind with no such pipe is traced with -1.
    const int32_t i32PipeTimeout =
        i32Pipe >= 0 && i32Pipe < OS_USBIMPL_PIPES ? static_cast<int32_t>(m_aulSocketTimeout[i32Pipe]) : -1;
    OsUsbTraceIoctlLines(a_i32Phase, a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                         i32PipeTimeout, a_lReadTimeout);
}
