// The public device object: a shell whose only member is its
// implementation. Every operation checks the implementation first and
// answers its failure value without one.
#include "os_cosusb.h"

#include "os_coslog.h"
#include "os_cosusbgated.h"
#include "os_cosusbimpl.h"
#include "os_cosusbnew.h"
#include "os_cosusbping.h"
#include "os_platclock.h"

#include <limits>

namespace
{
// Together these bound how long Close can hold its caller: 100 tries with a 10 ms pause after each
// failed one make about one second of sleeping, plus the time the tries themselves take.
constexpr int OS_USB_CLOSETRIES = 100;
constexpr uint32_t OS_USB_CLOSEPAUSEMS = 10;
} // namespace

// A constructor has no status to return, so a failed construction shows only later: m_posusbimpl
// stays null and the operations that need it answer their failure value.
COsUsb::COsUsb(COsResource* a_posresourceDeviceConfig, const char* a_szDevicefilename,
               const char* a_szDeviceFriendlyName, const char* a_szSerialNumber, uint8_t a_blSkipClose,
               int32_t a_i32MonitorMode, const char* a_szDeviceList, const char* a_szUniqueName,
               OsMonitorCallback a_pfnCallback, void* a_pvUser, uint8_t a_blStartPrograms, char* a_szReport,
               uint32_t a_ulReportSize)
    : m_posusbimpl(nullptr)
{
    // The values are matched by position, so their order here has to follow OsUsbConstruct
    // exactly.
    const OsUsbConstruct osusbconstruct{a_posresourceDeviceConfig,
                                        a_szDevicefilename,
                                        a_szDeviceFriendlyName,
                                        a_szSerialNumber,
                                        a_blSkipClose,
                                        a_i32MonitorMode,
                                        a_szDeviceList,
                                        a_szUniqueName,
                                        a_pfnCallback,
                                        a_pvUser,
                                        a_blStartPrograms,
                                        a_szReport,
                                        a_ulReportSize};
    // Kept in a local until Construct has succeeded. The implementation is handed this object, and
    // anything that calls back into it during construction still finds m_posusbimpl null and gets
    // the failure value instead of a half-built implementation.
    COsUsbImpl* posusbimpl = OS_USB_NEW(COsUsbImpl, "COsUsbImpl", this);
    if (!posusbimpl)
    {
        return;
    }
    // A construction that leaves nothing usable gives no implementation.
    if (posusbimpl->Construct(osusbconstruct, 1) != OS_STS_SUCCESS)
    {
        OS_USB_DELETE(posusbimpl);
        return;
    }
    m_posusbimpl = posusbimpl;
}

// Close has to come before the delete because it works through m_posusbimpl. It gives up after its
// last try, so the delete follows even when no try succeeded.
COsUsb::~COsUsb()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "In ~COsUsb...");
    Close(0, __FILE_NAME__, __LINE__);
    OS_USB_DELETE(m_posusbimpl);
}

// Returns nothing, so a caller learns of a close that never succeeded only from the log. The file
// and line are passed on to the implementation's Close.
void COsUsb::Close(uint8_t a_blFlag, const char* a_szFile, int32_t a_i32Line)
{
    if (!m_posusbimpl)
    {
        return;
    }
    // Another thread's Close (a device thread after a removal) answers
    // nonzero until it is done.
    for (int i = 0; i < OS_USB_CLOSETRIES; ++i)
    {
        // A gate refusal during a rebuild yields OS_STS_BUSY and so counts as a failed try like a
        // nonzero answer from the implementation. The gate is entered anew on each try and is not
        // held during the sleep.
        if (OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY),
                       [&] { return m_posusbimpl->Close(a_blFlag, a_szFile, a_i32Line); }) == OS_STS_SUCCESS)
        {
            return;
        }
        OsPlatSleepMs(OS_USB_CLOSEPAUSEMS);
    }
    OS_LOG(OS_LOG_ERROR, "Unable to fully close COsUsbImpl, exiting anyways...");
}

// Shows the pattern most operations here follow: no implementation answers OS_STS_FAILURE, a
// running rebuild answers OS_STS_BUSY, and otherwise the implementation's own status is passed
// through. Has to succeed before Ioctl, which refuses to work while the implementation has no
// device information.
EOSSTS COsUsb::Init(int32_t a_lWires, const char* a_szDeviceList, const char* a_szProbeOptions,
                    COsFile* a_posfileLibrary)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    // OsUsbGated takes its return type from the busy value alone, hence the cast to EOSSTS.
    // Capturing by reference is fine because the lambda runs before this call returns.
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->Init(a_lWires, a_szDeviceList, a_szProbeOptions, a_posfileLibrary); });
}

// When the answer comes from the null check or the gate, a_posusbfind has not been written, so the
// status has to be checked before the structure is read.
EOSSTS COsUsb::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindFirst(a_posusbfind, a_szGroup); });
}

// OS_STS_BUSY from the gate means that the step was not taken at all. A loop over the devices must
// not read it as the end of the list.
EOSSTS COsUsb::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindNext(a_posusbfind, a_szGroup); });
}

EOSSTS COsUsb::FindFirstModel(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindFirstModel(a_posusbfind); });
}

EOSSTS COsUsb::FindNextModel(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindNextModel(a_posusbfind); });
}

EOSSTS COsUsb::FindFirstFound(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindFirstFound(a_posusbfind); });
}

EOSSTS COsUsb::FindNextFound(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->FindNextFound(a_posusbfind); });
}

const char* COsUsb::GetWireName(const OsUsbInfo* a_posusbinfo)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return "???";
    }
    return OsUsbGated(&m_osusbrebuildgate, "???", [&] { return m_posusbimpl->WireName(a_posusbinfo); });
}

// Has no status, so the output buffer carries the outcome: it is made an empty string whenever the
// implementation was not asked. A null buffer or a size of 0 is left alone.
void COsUsb::DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                                   const char* a_szEventPortIn, char* a_szOut, uint32_t a_ulSize)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        if (a_szOut && a_ulSize)
        {
            a_szOut[0] = 0;
        }
        return;
    }
    // The discovery runs inside this condition. OsUsbGatedVoid answers false only when the gate
    // refused, and only then is the buffer emptied; after a real run it keeps what the
    // implementation wrote.
    if (!OsUsbGatedVoid(&m_osusbrebuildgate,
                        [&]
                        {
                            m_posusbimpl->DiscoverStaticipModel(a_szHost, a_szLockPortOut, a_szLockPortIn,
                                                                a_szEventPortIn, a_szOut, a_ulSize);
                        }) &&
        a_szOut && a_ulSize)
    {
        a_szOut[0] = 0;
    }
}

EOSSTS COsUsb::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->LoadOsUsbOpen(a_szXml, a_posusbopen); });
}

EOSSTS COsUsb::Open(OsUsbOpen* a_posusbopen, uint8_t a_blFlag)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->Open(a_posusbopen, a_blFlag); });
}

// Without an implementation this answers OS_STS_BUSY, not the OS_STS_FAILURE used by most
// operations, so a caller sees the same status as during a rebuild.
EOSSTS COsUsb::IsResourceAvailable(const char* a_szDevicefilename)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_BUSY;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->IsResourceAvailable(a_szDevicefilename); });
}

// Unlike DiscoverStaticipModel, this leaves a_szOut untouched when the implementation is not
// reached, so old contents may still be in it unless the status is OS_STS_SUCCESS.
EOSSTS COsUsb::PnpListGetSerialNumbers(char* a_szOut, uint32_t a_ulSize)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->PnpListGetSerialNumbers(a_szOut, a_ulSize); });
}

// As in IsResourceAvailable, a missing implementation is reported as OS_STS_BUSY.
EOSSTS COsUsb::PnpAdd(const char* a_szText)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_BUSY;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->PnpAdd(a_szText); });
}

void COsUsb::Remove()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return;
    }
    OsUsbGatedVoid(&m_osusbrebuildgate, [&] { m_posusbimpl->Remove(); });
}

EOSSTS COsUsb::Lock(int32_t a_lTimeout)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->DeviceLock(a_lTimeout, "Lock", 0, 0, 0, nullptr, nullptr, 0); });
}

// A 0 is also the answer without an implementation and during a rebuild, so it does not prove that
// the device was asked.
int32_t COsUsb::IsDeviceLocked()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return 0;
    }
    return OsUsbGated(&m_osusbrebuildgate, 0, [&] { return m_posusbimpl->IsDeviceLocked(); });
}

EOSSTS COsUsb::Unlock()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->DeviceUnlock(0, 0); });
}

// The whole of IoctlGated runs under a single gate pass, so the checks on the device information,
// the open state and the size belong to the same pass as the transfer they allow.
EOSSTS COsUsb::Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                     uint32_t a_ulDataSize, uint32_t* a_pulReturned, int32_t a_lReadTimeout)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY),
                      [&] { return IoctlGated(a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                                              a_pulReturned, a_lReadTimeout); });
}

// Call only from inside the gate and with m_posusbimpl set: it uses the pointer without a check of
// its own. It then tests in order that Init has left device information, that the device is open
// and that the data fits, before the wire type picks the transport.
EOSSTS COsUsb::IoctlGated(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                          uint32_t a_ulDataSize, uint32_t* a_pulReturned, int32_t a_lReadTimeout)
{
    const OsUsbInfo* posusbinfo = m_posusbimpl->m_posusbinfo;
    if (!posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    // A found but unopened device answers the same line as a missing
    // implementation: callers match on it.
    if (!m_posusbimpl->m_lIsOpen.load())
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    const int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    // The limit depends on the wire type. The comparison is made in 64 bits so that neither side
    // is cut short, and a size equal to the limit passes: with a limit of 1000, 1000 bytes go
    // through and 1001 are refused.
    const uint64_t u64Chunk = m_posusbimpl->SetChunkSize(eosusbwire, 1);
    if (static_cast<uint64_t>(a_ulDataSize) > u64Chunk)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> ioctl data size exceeds max chunk size...%ld > %ld", static_cast<long>(a_ulDataSize),
               static_cast<long>(u64Chunk));
        return OS_STS_FAILURE;
    }
    // Labels from two name families, OS_USBWIRE_ and OS_USBPIPE_, share this switch, so their
    // values must stay distinct or it will not compile. A new wire type needs a case here,
    // otherwise its ioctls end in the default branch as failures.
    switch (eosusbwire)
    {
        case OS_USBWIRE_USB:
        case OS_USBPIPE_1394:
            return m_posusbimpl->IoctlUsb(a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                                          a_pulReturned, 0, a_lReadTimeout);
        case OS_USBWIRE_ETHER:
        case OS_USBWIRE_WIFI:
        case OS_USBPIPE_STATICIP:
            return m_posusbimpl->IoctlSocket(a_eosusbioctl, a_pvCommand, a_ulCommandSize, a_pvData, a_ulDataSize,
                                             a_pulReturned, 0, a_lReadTimeout);
        default:
            OS_LOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", eosusbwire);
            return OS_STS_FAILURE;
    }
}

// Takes seconds, while the implementation takes milliseconds. The result is the implementation's
// own answer and is not scaled back; 0 also stands for no implementation or a running rebuild.
uint32_t COsUsb::SetTimeout(int32_t a_eosusbpipe, uint32_t a_ulSeconds)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return 0;
    }
    // Seconds that do not fit in milliseconds wait as long as can be said,
    // never wrapped round to a short time-out.
    constexpr uint32_t u32MaxSeconds = std::numeric_limits<uint32_t>::max() / 1000;
    // The largest value that still fits is 4294967 seconds, giving 4294967000 ms. One second more
    // would wrap round to 704 ms, so from 4294968 on the maximum of 4294967295 is used instead.
    const uint32_t ulMilliseconds =
        a_ulSeconds > u32MaxSeconds ? std::numeric_limits<uint32_t>::max() : a_ulSeconds * 1000;
    return OsUsbGated(&m_osusbrebuildgate, 0u, [&] { return m_posusbimpl->SetTimeout(a_eosusbpipe, ulMilliseconds); });
}

EOSSTS COsUsb::RemoteControl(uint32_t a_ulVid, uint32_t a_ulPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                             int32_t a_eosusbremotecontrol, uint32_t a_ulSize, void* a_pvData)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->RemoteControl(a_ulVid, a_ulPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol,
                                       a_ulSize, a_pvData); });
}

// Needs neither the implementation nor the gate, so it also works after a failed construction and
// while a rebuild runs.
bool COsUsb::Ping(const char* a_szHost, uint32_t a_u32PortOut, uint32_t a_u32PortIn, int32_t a_i32Retries,
                  int32_t a_i32TimeoutMs)
{
    return OsUsbPing(a_szHost, a_u32PortOut, a_u32PortIn, a_i32Retries, a_i32TimeoutMs);
}

EOSSTS COsUsb::DeviceIsReady()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->DeviceIsReady(); });
}

EOSSTS COsUsb::SetConnection(int32_t a_eosusbconnection)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->SetConnection(a_eosusbconnection); });
}

// The setting is not kept for later: without an implementation or during a rebuild it is dropped,
// and only the log tells of it.
void COsUsb::SetDisconnectWontUnlock(uint8_t a_blFlag)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return;
    }
    OsUsbGatedVoid(&m_osusbrebuildgate, [&] { m_posusbimpl->SetDisconnectWontUnlock(a_blFlag); });
}

// The one operation that passes over a missing implementation without a log line.
void COsUsb::SetSessionEnd()
{
    if (m_posusbimpl)
    {
        OsUsbGatedVoid(&m_osusbrebuildgate, [&] { m_posusbimpl->SetSessionEnd(); });
    }
}

// After OS_STS_BUSY from the gate nothing has been registered, so the caller has to register again
// once the rebuild is over.
EOSSTS COsUsb::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfnCallback,
                                void* a_pvArg)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<EOSSTS>(OS_STS_BUSY), [&] { return m_posusbimpl->RegisterCallback(a_eosusbpipe, a_eosusbcallback, a_pfnCallback, a_pvArg); });
}

// The two fallbacks differ: an empty string without an implementation, but a null pointer during a
// rebuild, so a caller has to test the pointer before reading the text. The cast is needed because
// a bare nullptr would give the gate the wrong return type.
const char* COsUsb::GetDeviceChangeText()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return "";
    }
    return OsUsbGated(&m_osusbrebuildgate, static_cast<const char*>(nullptr), [&] { return m_posusbimpl->GetDeviceChangeText(); });
}
