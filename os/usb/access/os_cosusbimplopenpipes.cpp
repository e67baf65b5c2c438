// The pipes of a USB open: the rules of the request's pipe table
// (os_cosusbimplopen.h), the driver's queries on the device file, and the
// pipe files with their events and cross-process objects.
//
// The record's per-pipe slots are those of os_cosusbimplioctlpipe.h; each
// object is made with OS_USB_NEW and released by COsUsbImpl::ClosePipes
// (os_cosusbimplclose.cpp). The device's descriptors come from the device,
// so counts and lengths are checked before they are used.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_cosusbimplopen.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbremote.h"

#include <cstring>

namespace
{
// All timeouts are in milliseconds. The first three bound the control requests in OpenUsbQuery;
// the 120 seconds of kReadPipeTimeoutMs become the standing timeout of bulk read pipes in
// OpenUsbPipeFiles.
constexpr uint32_t kAlignTimeoutMs = 5000;
constexpr uint32_t kDescriptorTimeoutMs = 5000;
constexpr uint32_t kPipeConfigurationTimeoutMs = 1000;
constexpr uint32_t kReadPipeTimeoutMs = 120000;
constexpr uint32_t kReadAlignmentMin = 64;
// A USB endpoint address holds the direction in bit 7 and the number in the low four bits: 0x81 is
// IN endpoint 1, 0x02 is OUT endpoint 2. The matching code masks both sides with kEndpointNumber,
// so a request entry may carry the direction bit or leave it out.
constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kEndpointNumber = 0x0f;

// An entry of kind OS_USBPIPE_BULKINTERRUPT without the flag is not an interrupt line here, so the
// button rules of OsUsbOpenDropReason pass it by.
bool IsInterruptLine(const OsUsbOpenPipe& a_osusbopenpipe)
{
    return a_osusbopenpipe.eosusbpipe == OS_USBPIPE_INTERRUPT ||
           (a_osusbopenpipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0;
}

// The interrupt pipe is left out although it is read too: OsUsbOpenPipeKind matches it by a rule
// of its own, and OsUsbOpenPipeReads adds it separately.
bool IsBulkInKind(int32_t a_eosusbpipe)
{
    return a_eosusbpipe == OS_USBPIPE_BULKIN || a_eosusbpipe == OS_USBPIPE_IMAGEFRONT ||
           a_eosusbpipe == OS_USBPIPE_IMAGEREAR || a_eosusbpipe == OS_USBPIPE_LOCKIN || a_eosusbpipe == OS_USBPIPE_MGRIN;
}

// A kind that is in neither bulk list and is not the interrupt pipe matches no endpoint in
// OsUsbOpenPipeKind. A new bulk kind therefore has to be added to one of the two lists.
bool IsBulkOutKind(int32_t a_eosusbpipe)
{
    return a_eosusbpipe == OS_USBPIPE_BULKOUT || a_eosusbpipe == OS_USBPIPE_LOCKOUT ||
           a_eosusbpipe == OS_USBPIPE_MGROUT || a_eosusbpipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// The driver's records, bounded by the table whatever the count says.
uint32_t PipeCount(const OsPlatUsbPipeConfiguration& a_pipeconfiguration)
{
    return a_pipeconfiguration.u32Count < OS_PLATUSB_MAX_PIPES ? a_pipeconfiguration.u32Count : OS_PLATUSB_MAX_PIPES;
}

const char* TypeName(uint32_t a_u32Type)
{
    switch (a_u32Type)
    {
        case OS_PLATUSB_EP_CONTROL: return "control";
        case OS_PLATUSB_EP_ISOCHRONOUS: return "isochronous";
        case OS_PLATUSB_EP_BULK: return "bulk";
        case OS_PLATUSB_EP_INTERRUPT: return "interrupt";
        default: return "???";
    }
}

// Undefined slots are skipped rather than ending the walk, because the kept table is indexed by
// kind and has gaps. For a caller's table this also prints entries behind a gap, which
// OsUsbOpenFilterPipes does not read.
void TraceTable(const char* a_szTitle, const OsUsbOpenPipe* a_aosusbopenpipe)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "%s", a_szTitle);
    for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
    {
        const OsUsbOpenPipe& osusbopenpipe = a_aosusbopenpipe[i];
        if (osusbopenpipe.eosusbpipe == OS_USBPIPE_UNDEFINED)
        {
            continue;
        }
        // A control entry is only reported: OsUsbOpenPipeKind gives the control pipe none of the
        // driver's endpoints.
        if (osusbopenpipe.eosusbpipe == OS_USBPIPE_CONTROL)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "DMP : Pipe:                   ....OS_USBPIPE_CONTROL (this is bad)");
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "DMP : Pipe:                   ....%s endpoint:%u flags:0x%x",
                   OsUsbPipeLogName(osusbopenpipe.eosusbpipe), osusbopenpipe.u8Endpoint, osusbopenpipe.ulFlags);
    }
}

// Opens the named event, or creates it (manual reset, not set) for the
// device's processes.
COsPlatUsbEvent* NamedEvent(const char* a_szName)
{
    COsPlatUsbEvent* posplatusbevent = OS_USB_NEW(COsPlatUsbEvent, "COsPlatUsbEvent");
    if (!posplatusbevent)
    {
        return nullptr;
    }
    OS_LOG_DBG(OS_LOG_WIRE, "rc>>> opening event...<%s>", a_szName);
    // Opening comes first so that a process arriving later joins the event that exists. Whatever
    // the reason for a failed open, creation is tried next.
    if (posplatusbevent->OpenNamed(a_szName) != OS_PLATSYNC_OK)
    {
        OS_LOG_DBG(OS_LOG_WIRE, "rc>>> open failed, creating event...<%s>", a_szName);
        if (posplatusbevent->CreateNamed(a_szName, OS_USBREMOTE_MODE) != OS_PLATSYNC_OK)
        {
            // The pointer is returned after this delete and the caller tests it for null, so the
            // failure answer depends on OS_USB_DELETE leaving it null.
            OS_USB_DELETE(posplatusbevent);
        }
    }
    return posplatusbevent;
}

// An event without a name, used for transfers and cancels inside this process. The answer is null
// when either the allocation or the creation fails.
COsPlatUsbEvent* LocalEvent()
{
    COsPlatUsbEvent* posplatusbevent = OS_USB_NEW(COsPlatUsbEvent, "COsPlatUsbEvent");
    if (posplatusbevent && !posplatusbevent->CreateLocal())
    {
        OS_USB_DELETE(posplatusbevent);
    }
    return posplatusbevent;
}
} // namespace

// The rules are tried in order and the first match decides. OsUsbOpenFilterPipes uses the returned
// text as a log format with the kind as its one argument, so a new text may hold at most one %d
// and no other conversion.
const char* OsUsbOpenDropReason(const OsUsbOpenPipe& a_osusbopenpipe, bool a_blWia, int32_t a_i32ServiceMode,
                                int32_t a_eosusbwire, int32_t a_i32Platform)
{
    const uint32_t ulFlags = a_osusbopenpipe.ulFlags;
    // All three conditions must hold: a flagged entry stays when the service mode is 0, and also
    // when the wire is plain USB.
    if ((ulFlags & OS_USBPIPEFLAGS_REMOVEFROMNET) && a_i32ServiceMode != 0 && a_eosusbwire != OS_USBWIRE_USB)
    {
        return "Removing usbhttp endpoint...%d";
    }
    if (IsInterruptLine(a_osusbopenpipe))
    {
        // This test and the next are mirror images: MONITORBUTTONEVENTS needs a_blWia set,
        // NOTMONITORBUTTONEVENTS needs it clear. An entry with both flags is dropped either way.
        if ((ulFlags & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && !a_blWia)
        {
            return "Removing button monitor interrupt...";
        }
        if ((ulFlags & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) && a_blWia)
        {
            return "Removing non-button monitor interrupt...";
        }
        // An interrupt line with none of the three flags is kept only when a_blWia is set. The
        // PAUSE flag alone is enough to keep it in both modes.
        if (!(ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS |
                         OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) &&
            !a_blWia)
        {
            return "Removing interrupt line (we don't need it)...";
        }
    }
    // This rule applies to every kind, and is reached by interrupt lines only when the rules above
    // kept them.
    if ((ulFlags & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS) && a_i32Platform == 1)
    {
        return "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...";
    }
    return nullptr;
}

void OsUsbOpenFilterPipes(const OsUsbOpen& a_osusbopen, int32_t a_i32ServiceMode, int32_t a_i32Platform,
                          OsUsbOpenPipe* a_aosusbopenpipeKept)
{
    // Clearing matters because OsUsbOpenPipeKind takes a slot as filled when its eosusbpipe equals
    // its index; a stale entry would still claim an endpoint.
    std::memset(a_aosusbopenpipeKept, 0, sizeof(OsUsbOpenPipe) * OS_USBPIPE_COUNT);
    for (const OsUsbOpenPipe& osusbopenpipe : a_osusbopen.aosusbopenpipe)
    {
        const int32_t i32Kind = osusbopenpipe.eosusbpipe;
        // The range test ends the list and also guards the index into the kept table below.
        // Entries behind the first out-of-range kind are not looked at, even valid ones.
        if (i32Kind <= OS_USBPIPE_UNDEFINED || i32Kind >= OS_USBPIPE_LAST)
        {
            break;
        }
        if (const char* szWhy = OsUsbOpenDropReason(osusbopenpipe, a_osusbopen.blWia != 0, a_i32ServiceMode,
                                                    a_osusbopen.osusbfind.eosusbwire, a_i32Platform))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, szWhy, i32Kind);
            continue;
        }
        // The position in the request does not matter, only the kind: an entry of kind 4 listed
        // first lands in slot 4. Of two entries of kind 1 with endpoints 1 and 3, endpoint 3
        // remains; if the second is dropped by a rule, the first stands.
        OsUsbOpenPipe& osusbopenpipeKept = a_aosusbopenpipeKept[i32Kind];
        osusbopenpipeKept.eosusbpipe = i32Kind;
        osusbopenpipeKept.u8Endpoint = osusbopenpipe.u8Endpoint;
        osusbopenpipeKept.ulFlags = osusbopenpipe.ulFlags;
        std::memcpy(osusbopenpipeKept.szSocketPort, osusbopenpipe.szSocketPort, sizeof(osusbopenpipeKept.szSocketPort));
        // The port text comes from the caller and may fill the whole array, so the last byte is
        // forced to zero to keep it a bounded string.
        osusbopenpipeKept.szSocketPort[sizeof(osusbopenpipeKept.szSocketPort) - 1] = 0;
    }
}

bool OsUsbOpenListsLockPipe(const OsUsbOpen& a_osusbopen)
{
    // This reads the raw request: it neither stops at an undefined kind nor applies the drop
    // rules, so it can answer true for a lock pipe that the kept table lacks.
    for (int i = 0; i < OS_USBPIPE_LAST; ++i)
    {
        const int32_t i32Kind = a_osusbopen.aosusbopenpipe[i].eosusbpipe;
        if (i32Kind == OS_USBPIPE_LOCKIN || i32Kind == OS_USBPIPE_LOCKOUT)
        {
            return true;
        }
    }
    return false;
}

bool OsUsbOpenPlaceBulkInterrupt(OsUsbOpenPipe* a_aosusbopenpipeKept,
                                 const OsPlatUsbPipeConfiguration& a_pipeconfiguration)
{
    OsUsbOpenPipe& osusbopenpipeBulk = a_aosusbopenpipeKept[OS_USBPIPE_BULKINTERRUPT];
    // With no bulk interrupt line kept, the table is left as it is, including an interrupt entry
    // filed directly under kind 6.
    if (osusbopenpipeBulk.eosusbpipe != OS_USBPIPE_BULKINTERRUPT)
    {
        return false;
    }
    bool blPlaced = false;
    for (uint32_t u32 = 0; u32 < PipeCount(a_pipeconfiguration) && !blPlaced; ++u32)
    {
        const OsPlatUsbPipeInfo& pipeinfo = a_pipeconfiguration.apipeinfo[u32];
        // The endpoint must be IN, carry the line's number and be of interrupt or bulk type. For a
        // line with endpoint 3, the driver's 0x83 fits while 0x03 (OUT) and 0x82 do not.
        if (!(pipeinfo.u8Endpoint & kEndpointIn) ||
            (pipeinfo.u8Endpoint & kEndpointNumber) != (osusbopenpipeBulk.u8Endpoint & kEndpointNumber) ||
            (pipeinfo.u32Type != OS_PLATUSB_EP_INTERRUPT && pipeinfo.u32Type != OS_PLATUSB_EP_BULK))
        {
            continue;
        }
        OsUsbOpenPipe& osusbopenpipeInterrupt = a_aosusbopenpipeKept[OS_USBPIPE_INTERRUPT];
        // The whole entry is copied over whatever was kept as the interrupt pipe. The kind must
        // then be rewritten, because OsUsbOpenPipeKind ignores a slot whose kind differs from its
        // index.
        osusbopenpipeInterrupt = osusbopenpipeBulk;
        osusbopenpipeInterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
        // On an interrupt endpoint the flag has no more use, since OsUsbOpenPipeKind accepts that
        // type without it. On a bulk endpoint the flag has to survive, because only with it does
        // kind 6 match a bulk endpoint.
        if (pipeinfo.u32Type == OS_PLATUSB_EP_INTERRUPT)
        {
            osusbopenpipeInterrupt.ulFlags &= ~OS_USBPIPEFLAGS_BULKINTERRUPT;
        }
        blPlaced = true;
    }
    osusbopenpipeBulk = OsUsbOpenPipe{};
    return blPlaced;
}

int32_t OsUsbOpenPipeKind(const OsUsbOpenPipe* a_aosusbopenpipeKept, const bool* a_ablTaken,
                          const OsPlatUsbPipeInfo& a_pipeinfo)
{
    const bool blIn = (a_pipeinfo.u8Endpoint & kEndpointIn) != 0;
    const uint8_t u8Number = a_pipeinfo.u8Endpoint & kEndpointNumber;
    // The ascending order settles ties. If kinds 1 and 4 are both kept with endpoint 1, the first
    // bulk IN record numbered 1 goes to kind 1, and only a second such record, with kind 1 marked
    // taken, goes to kind 4.
    for (int32_t i32Kind = OS_USBPIPE_BULKIN; i32Kind <= OS_USBPIPE_BULKOUTINTERRUPT; ++i32Kind)
    {
        const OsUsbOpenPipe& osusbopenpipe = a_aosusbopenpipeKept[i32Kind];
        if (osusbopenpipe.eosusbpipe != i32Kind || a_ablTaken[i32Kind])
        {
            continue;
        }
        const bool blNumber = (osusbopenpipe.u8Endpoint & kEndpointNumber) == u8Number;
        if (IsBulkInKind(i32Kind))
        {
            if (blIn && blNumber && a_pipeinfo.u32Type == OS_PLATUSB_EP_BULK)
            {
                return i32Kind;
            }
        }
        else if (IsBulkOutKind(i32Kind))
        {
            if (!blIn && blNumber && a_pipeinfo.u32Type == OS_PLATUSB_EP_BULK)
            {
                return i32Kind;
            }
        }
        else if (i32Kind == OS_USBPIPE_INTERRUPT)
        {
            const bool blType = a_pipeinfo.u32Type == OS_PLATUSB_EP_INTERRUPT ||
                                (a_pipeinfo.u32Type == OS_PLATUSB_EP_BULK &&
                                 (osusbopenpipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT));
            // An interrupt entry whose endpoint is 0 counts as having none and never matches; the
            // bulk kinds have no such test.
            if (osusbopenpipe.u8Endpoint != 0 && blIn && blNumber && blType)
            {
                return i32Kind;
            }
        }
    }
    return OS_USBPIPE_UNDEFINED;
}

bool OsUsbOpenPipeReads(int32_t a_eosusbpipe)
{
    return IsBulkInKind(a_eosusbpipe) || a_eosusbpipe == OS_USBPIPE_INTERRUPT;
}

uint32_t OsUsbVersionFromAlignment(uint32_t a_u32ReadAlignment)
{
    // The limits are the bulk packet sizes of the USB speeds: 1,024 bytes for SuperSpeed, 512 for
    // high speed, 64 or less for full speed. An alignment of 512 gives 0x200; 64, and also 0, give
    // 0x101.
    if (a_u32ReadAlignment >= 1024)
    {
        return 0x300;
    }
    return a_u32ReadAlignment >= 512 ? 0x200 : 0x101;
}

// Sends three control requests in turn: the read alignment, which sets the version in the device
// record; the device descriptor, which is checked and logged; and the pipe table, which
// OpenUsbPipeFiles takes. The first failure ends the sequence, and the caller's pipe table may be
// used only after OS_STS_SUCCESS.
EOSSTS COsUsbImpl::OpenUsbQuery(OsPlatUsbPipeConfiguration* a_ppipeconfiguration)
{
    OsPlatUsbChannelAlign osplatusbchannelalign{};
    uint32_t ulReturned = 0;
    OS_LOG_DBG(OS_LOG_WIRE, "CMD : IOCTL_GET_CHANNEL_ALIGN_RQST");
    EOSSTS eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_USBCTL_GET_CHANNEL_ALIGN_RQST, nullptr, 0,
                                         &osplatusbchannelalign, sizeof(osplatusbchannelalign), &ulReturned,
                                         kAlignTimeoutMs, nullptr, nullptr, 0, 1);
    // The length must match exactly, because the structure starts zeroed: after a short reply, an
    // unfilled field would read as alignment 0 and pass for USB 1.1.
    if (eossts != OS_STS_SUCCESS || ulReturned != sizeof(osplatusbchannelalign))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_CHANNEL_ALIGN_RQST failed...%d %d=%d", static_cast<int>(eossts),
               static_cast<int>(ulReturned), static_cast<int>(sizeof(osplatusbchannelalign)));
        return OS_STS_FAILURE;
    }
    const uint32_t u32Read = osplatusbchannelalign.u32ReadDataAlignment;
    // The version is stored before the later requests run, so it stays in the record even if one
    // of them fails.
    m_posusbinfo->osusbfind.eosusbversion = OsUsbVersionFromAlignment(u32Read);
    // Only a warning: the version chosen above is already 0x101 for such a value, and the open
    // goes on.
    if (u32Read < kReadAlignmentMin)
    {
        OS_LOG(OS_LOG_WARNING, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", u32Read);
    }

    // Device descriptor: type 1, index 0, language 0.
    uint8_t au8Request[4] = {1, 0, 0, 0};
    // A USB device descriptor is 18 bytes long and states that length in its first byte, so the
    // check below compares both the returned count and byte 0 with 18.
    uint8_t au8Descriptor[18] = {};
    ulReturned = 0;
    OS_LOG_DBG(OS_LOG_WIRE, "CMD : IOCTL_GET_USB_DESCRIPTOR(USB_DEVICE_DESCRIPTOR_TYPE)");
    eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_USBCTL_GET_USB_DESCRIPTOR, au8Request, sizeof(au8Request),
                                  au8Descriptor, sizeof(au8Descriptor), &ulReturned, kDescriptorTimeoutMs, nullptr,
                                  nullptr, 0, 1);
    if (eossts != OS_STS_SUCCESS || ulReturned != sizeof(au8Descriptor) || au8Descriptor[0] != sizeof(au8Descriptor))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_USB_DESCRIPTOR failed...%d %d=%d=%d", static_cast<int>(eossts),
               static_cast<int>(ulReturned), static_cast<int>(sizeof(au8Descriptor)), au8Descriptor[0]);
        return OS_STS_FAILURE;
    }
    // Descriptor words are little-endian: bytes 0x10, 0x02 at offset 2 read as 0x0210. The offset
    // must be at most 16, since the next byte is read too.
    auto u16At = [&au8Descriptor](int a_i) { return au8Descriptor[a_i] | (au8Descriptor[a_i + 1] << 8); };
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bLength:                ....%u", au8Descriptor[0]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bDescriptorType:        ....%u", au8Descriptor[1]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bcdUSB:                 ....0x%04x", u16At(2));
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bDeviceClass:           ....%u", au8Descriptor[4]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bDeviceSubClass:        ....%u", au8Descriptor[5]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bDeviceProtocol:        ....%u", au8Descriptor[6]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bMaxPacketSize0:        ....%u", au8Descriptor[7]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : idVendor:               ....0x%04x", u16At(8));
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : idProduct:              ....0x%04x", u16At(10));
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bcdDevice:              ....0x%04x", u16At(12));
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : iManufacturer:          ....%u", au8Descriptor[14]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : iProduct:               ....%u", au8Descriptor[15]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : iSerialNumber:          ....%u", au8Descriptor[16]);
    OS_LOG_DBG(OS_LOG_WIRE, "DSC : bNumConfigurations:     ....%u", au8Descriptor[17]);

    ulReturned = 0;
    OS_LOG_DBG(OS_LOG_WIRE, "CMD : IOCTL_GET_PIPE_CONFIGURATION");
    eossts = LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_USBCTL_GET_PIPE_CONFIGURATION, nullptr, 0,
                                  a_ppipeconfiguration, sizeof(*a_ppipeconfiguration), &ulReturned,
                                  kPipeConfigurationTimeoutMs, nullptr, nullptr, 0, 1);
    // The reply must be the full structure, however few pipes it lists. A count beyond the table
    // is refused here, which bounds the loop below; PipeCount, in contrast, cuts such a count
    // down.
    if (eossts != OS_STS_SUCCESS || ulReturned != sizeof(*a_ppipeconfiguration) ||
        a_ppipeconfiguration->u32Count > OS_PLATUSB_MAX_PIPES)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> IOCTL_GET_PIPE_CONFIGURATION failed...%d", static_cast<int>(eossts));
        return OS_STS_FAILURE;
    }
    for (uint32_t u32 = 0; u32 < a_ppipeconfiguration->u32Count; ++u32)
    {
        const OsPlatUsbPipeInfo& pipeinfo = a_ppipeconfiguration->apipeinfo[u32];
        OS_LOG_DBG(OS_LOG_DEBUG, "DMP : Driver pipe %u:          ....%s endpoint:%u %s interval:%u max:%u", u32,
                   TypeName(pipeinfo.u32Type), pipeinfo.u8Endpoint & kEndpointNumber,
                   (pipeinfo.u8Endpoint & kEndpointIn) ? "in" : "out", pipeinfo.u8Interval, pipeinfo.u16MaxPacket);
    }
    return OS_STS_SUCCESS;
}

// Walks the driver's records, gives each a kept kind and opens a file for it, then builds the wait
// lists. Objects go into the record's slots as they are made, so after a failure the earlier ones
// are still there for ClosePipes. Success does not mean that every kept kind found a pipe: a kind
// without a matching endpoint is not reported.
EOSSTS COsUsbImpl::OpenUsbPipeFiles(const OsPlatUsbPipeConfiguration& a_pipeconfiguration)
{
    OsUsbInfo* posusbinfo = m_posusbinfo;
    const char* szDevice = posusbinfo->osusbfind.szDevicefilename;
    // The control pipe's cancel event, so that a control request can be
    // cancelled like any other.
    if (!OsUsbPipeEvent(posusbinfo->ahCancelEvent, OS_USBPIPE_CONTROL))
    {
        COsPlatUsbEvent* posplatusbevent = LocalEvent();
        if (!posplatusbevent)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", OS_USBPIPE_CONTROL, szDevice);
            return OS_STS_FAILURE;
        }
        OsUsbSlotStore(posusbinfo->ahCancelEvent[OS_USBPIPE_CONTROL], posplatusbevent);
    }
    // Marks the kinds served in this call. Without it, two driver records that match one entry
    // would both store a file in the same ahPipe slot.
    bool ablTaken[OS_USBPIPE_COUNT] = {};
    for (uint32_t u32 = 0; u32 < PipeCount(a_pipeconfiguration); ++u32)
    {
        const int32_t i32Kind = OsUsbOpenPipeKind(m_osusbopen.aosusbopenpipe, ablTaken, a_pipeconfiguration.apipeinfo[u32]);
        if (i32Kind == OS_USBPIPE_UNDEFINED)
        {
            continue;
        }
        ablTaken[i32Kind] = true;
        char szPipe[64];
        // The pipe file is named by the record's index in the driver's table, not by its endpoint
        // number: the record at index 2 opens the device name followed by \2, whatever its
        // endpoint. Skipped records still count, so the index must not be renumbered.
        if (SStrPrintf(szPipe, sizeof(szPipe), "%s\\%u", szDevice, u32) < 0)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> CreateFile pipe %d failed...<%s>", i32Kind, szDevice);
            return OS_STS_FAILURE;
        }
        // A transfer event already in the slot is used again, so a repeated open does not replace
        // it.
        if (!OsUsbPipeEvent(posusbinfo->aoverlapped, i32Kind))
        {
            COsPlatUsbEvent* posplatusbevent = LocalEvent();
            if (!posplatusbevent)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> CreateEvent failed...<%s>", szPipe);
                return OS_STS_FAILURE;
            }
            OsUsbSlotStore(posusbinfo->aoverlapped[i32Kind], posplatusbevent);
        }
        // The direction serves only the trace line; Open is given the path alone.
        const bool blRead = OsUsbOpenPipeReads(i32Kind);
        OS_LOG_DBG(OS_LOG_WIRE, "usb>>> CreateFile(%s,%s) - %d", szPipe, blRead ? "R" : "W", i32Kind);
        COsPlatUsbFile* posplatusbfile = OS_USB_NEW(COsPlatUsbFile, "COsPlatUsbFile");
        // A failed allocation is turned into OS_PLATUSB_FAILED, so that one branch handles it
        // together with a failed open.
        const eosplatusb eosplatusb = posplatusbfile ? posplatusbfile->Open(szPipe) : OS_PLATUSB_FAILED;
        if (eosplatusb != OS_PLATUSB_OK)
        {
            OS_USB_DELETE(posplatusbfile);
            OS_LOG(OS_LOG_ERROR, "usb>>> CreateFile pipe %d failed...<%s>", i32Kind, szDevice);
            // Busy is passed on as its own status, so that the caller can tell a device in use
            // from one that cannot be opened.
            return eosplatusb == OS_PLATUSB_BUSY ? OS_STS_BUSY : OS_STS_FAILURE;
        }
        // The slot takes the file before OpenUsbPipeObjects runs; if that fails, the open file can
        // still be found and released.
        OsUsbSlotStore(posusbinfo->ahPipe[i32Kind], posplatusbfile);
        // Kinds 1, 4, 5 and 10 get the long read timeout. The lock pipe and the interrupt pipe are
        // read as well, but their timeouts are not set here.
        if (IsBulkInKind(i32Kind) && i32Kind != OS_USBPIPE_LOCKIN)
        {
            SetTimeout(i32Kind, kReadPipeTimeoutMs);
        }
        const EOSSTS eossts = OpenUsbPipeObjects(i32Kind);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    // The wait list of each pipe: the transfer's event, the cancel event,
    // then the pause and alternate events when the pipe has them.
    for (int32_t i32Pipe = OS_USBPIPE_BULKIN; i32Pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++i32Pipe)
    {
        // The lists are rebuilt for kinds 1 to 12 on each successful pass, including kinds without
        // a file; a kind with no events gets count 0.
        OsUsbWaitList& osusbwaitlist = posusbinfo->aosusbwaitlist[i32Pipe];
        uint32_t u32Count = 0;
        for (void* const* aph : {posusbinfo->aoverlapped, posusbinfo->ahCancelEvent, posusbinfo->ahPauseEvent,
                                 posusbinfo->ahAlternateEvent})
        {
            // Empty slots leave no hole: a pipe with transfer, cancel and alternate events but no
            // pause event gets three entries, the alternate event at index 2. An index past the
            // cancel event therefore does not tell which event it is. The list holds copies of the
            // slots' pointers, so it must not be used once those objects are released.
            if (void* pv = OsUsbSlotLoad(aph[i32Pipe]))
            {
                osusbwaitlist.ahWait[u32Count++] = pv;
            }
        }
        osusbwaitlist.u32Count = u32Count;
    }
    return OS_STS_SUCCESS;
}

// Makes the cancel event and, for pipes flagged for pause or alternate use, a named mutex and the
// named events. The names are built from the vendor and product numbers, the serial number and the
// pipe kind, so processes that open the same device arrive at the same objects.
EOSSTS COsUsbImpl::OpenUsbPipeObjects(int32_t a_eosusbpipe)
{
    OsUsbInfo* posusbinfo = m_posusbinfo;
    const char* szDevice = posusbinfo->osusbfind.szDevicefilename;
    if (OsUsbPipeEvent(posusbinfo->ahCancelEvent, a_eosusbpipe))
    {
        return OS_STS_SUCCESS; // made by an earlier open: kept across a reconnection
    }
    COsPlatUsbEvent* posplatusbevent = LocalEvent();
    if (!posplatusbevent)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> CreateEvent (cancel) pipe %d failed...<%s>", a_eosusbpipe, szDevice);
        return OS_STS_FAILURE;
    }
    OsUsbSlotStore(posusbinfo->ahCancelEvent[a_eosusbpipe], posplatusbevent);

    // The objects other processes pause this pipe and hand its data over with.
    const uint32_t ulFlags = m_osusbopen.aosusbopenpipe[a_eosusbpipe].ulFlags;
    if (!(ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)))
    {
        return OS_STS_SUCCESS;
    }
    const OsUsbFind& osusbfind = posusbinfo->osusbfind;
    char szName[256];
    if (!OsUsbRemoteObjectName(szName, sizeof(szName), osusbfind.lVid, osusbfind.lPid, osusbfind.szSerialNumber,
                               a_eosusbpipe, "mutex"))
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> create mutex failed...<%s>", szDevice);
        return OS_STS_FAILURE;
    }
    OsPlatSync* posplatsync = OS_USB_NEW(OsPlatSync, "OsPlatSync");
    // The mutex is opened only if the object could be allocated; both failures share the branch
    // below.
    if (!posplatsync || !OsUsbRemoteMutexOpen(posplatsync, szName))
    {
        OS_LOG(OS_LOG_ERROR, "rc>>> create mutex failed...<%s>", szName);
        OS_USB_DELETE(posplatsync);
        return OS_STS_FAILURE;
    }
    // Stored before the events are made, so that a failure among them leaves the mutex in its slot
    // for release.
    OsUsbSlotStore(posusbinfo->ahMutex[a_eosusbpipe], posplatsync);
    // Each row ties a flag to the name suffix, the slot array and the error text of its event. A
    // pipe with only the PAUSE flag gets the mutex and the pause event, and its alternate slot is
    // not touched.
    struct NamedEventKind
    {
        uint32_t ulFlag;
        const char* szKind;
        void** aphEvent;
        const char* szFailure;
    };
    const NamedEventKind anamedeventkind[] = {
        {OS_USBPIPEFLAGS_PAUSE, "pause_event", posusbinfo->ahPauseEvent,
         "rc>>> CreateEvent (pause) pipe %d failed...<%s>"},
        {OS_USBPIPEFLAGS_ALTERNATE, "alternate_event", posusbinfo->ahAlternateEvent,
         "usb>>> CreateEvent (alternate) pipe %d failed...<%s>"},
    };
    for (const NamedEventKind& namedeventkind : anamedeventkind)
    {
        if (!(ulFlags & namedeventkind.ulFlag))
        {
            continue;
        }
        // The name buffer is reused for each object. A name that cannot be built yields null, and
        // so ends in the same error branch as an event that cannot be made.
        COsPlatUsbEvent* posplatusbevent =
            OsUsbRemoteObjectName(szName, sizeof(szName), osusbfind.lVid, osusbfind.lPid, osusbfind.szSerialNumber,
                                  a_eosusbpipe, namedeventkind.szKind)
                ? NamedEvent(szName)
                : nullptr;
        if (!posplatusbevent)
        {
            // The row's text is the log format here, so each row must take the pipe number first
            // and the device name second.
            OS_LOG(OS_LOG_ERROR, namedeventkind.szFailure, a_eosusbpipe, szDevice);
            return OS_STS_FAILURE;
        }
        OsUsbSlotStore(namedeventkind.aphEvent[a_eosusbpipe], posplatusbevent);
    }
    return OS_STS_SUCCESS;
}

void OsUsbOpenTraceTables(const OsUsbOpen* a_posusbopenCaller, const OsUsbOpenPipe* a_aosusbopenpipeKept)
{
    if (a_posusbopenCaller)
    {
        TraceTable("DMP : OsUsbOpen (from the caller)", a_posusbopenCaller->aosusbopenpipe);
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "DMP : OsUsbOpen (from the caller)...this is NULL, and that's okay...");
    }
    // Unlike the caller's request, the kept table may not be null: TraceTable reads its slots
    // without a test.
    TraceTable("DMP : OsUsbOpen (internal)", a_aosusbopenpipeKept);
}
