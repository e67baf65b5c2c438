// The request trace of USB I/O: the tags of each request kind, the byte
// dumps and the lines COsUsbImpl::TraceIoctl writes. Nothing here runs while
// the log's debug word is 0 (the callers test it first), so tracing costs
// nothing on the transfer path of a quiet log.
#include "os_cosusbimplioctl.h"

#include "os_coslog.h"

#include <cstdio>

namespace
{
// Command tags by request kind 0..53 (null: "USB???:").
const char* const s_aszCommandTag[OS_USBIOCTL_LAST] = {
    nullptr,   "USBBIN:", "USBBOU:", "USBCTL:", "USBIMF:", "USBIMR:", "USBINT:", "USBCIN:", "USBCOU:", "USBCCT:",
    "USBCIF:", "USBCIR:", "USBCIT:", "USBTCI:", "USBTCO:", "USBTCC:", "USBTCF:", "USBTCR:", "USBTCT:", "USBRST:",
    "SCSIIN:", "SCSIOU:", "USBRTI:", "USBRTO:", "USBRTC:", "USBRTF:", "USBRTR:", "USBRTT:", "USBCZI:", "USBCZO:",
    "USBCZC:", "USBCZF:", "USBCZR:", "USBCZT:", "USBSBN:", nullptr,   nullptr,   nullptr,   nullptr,   "USBNFO:",
    "USBMDX:", "USBXIN:", "USBXMF:", "USBXMR:", "USBLKI:", "USBLKO:", "USBMGI:", "USBMGO:", "USBCLI:", "USBCLO:",
    "USBCMI:", "USBCMO:", "USBBKI:", "USBCKI:",
};

// The first byte of a USB setup packet has its top bit set when data flows from device to host:
// 0xC0 is in, 0x40 is out. A null or empty command counts as out.
bool IsControlIn(const void* a_pvCommand, uint32_t a_u32CommandSize)
{
    return a_pvCommand && a_u32CommandSize > 0 && *static_cast<const uint8_t*>(a_pvCommand) >= 0x80;
}
} // namespace

const char* OsUsbIoctlCommandTag(int32_t a_i32Ioctl)
{
    // The range is tested before the table is indexed. Kind 1 gives "USBBIN:", while 35 lies in
    // range but has a null entry and gives the fallback.
    if (a_i32Ioctl < 0 || a_i32Ioctl >= OS_USBIOCTL_LAST || !s_aszCommandTag[a_i32Ioctl])
    {
        return "USB???:";
    }
    return s_aszCommandTag[a_i32Ioctl];
}

// Tells whether the data buffer travels to the device. OsUsbTraceIoctlLines uses this to decide in
// which phase the buffer may be dumped, and OsUsbIoctlDataTag to pick its fallback tag.
bool OsUsbIoctlDataIsWritten(int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize)
{
    switch (a_i32Ioctl)
    {
        // A control request has no fixed direction, so its command bytes decide.
        case OS_USBIOCTL_CONTROL: return !IsControlIn(a_pvCommand, a_u32CommandSize);
        case OS_USBIOCTL_BULKOUT:
        case OS_USBIOCTL_LOCKOUT:
        case OS_USBIOCTL_MGROUT: return true;
        default:
            // Both ranges depend on the numeric order of the request kinds; a kind inserted inside
            // one is treated as written as well.
            return (a_i32Ioctl >= OS_USBIOCTL_CANCELIOBULKIN && a_i32Ioctl <= OS_USBIOCTL_CANCELIOINTERRUPT) ||
                   (a_i32Ioctl >= OS_USBIOCTL_CANCELIOLOCKIN && a_i32Ioctl <= OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT);
    }
}

// Data tags are separate from command tags, yet some texts occur in both: "USBCIN:" here marks
// data of a control request and is also the command tag of kind 7.
const char* OsUsbIoctlDataTag(int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize)
{
    switch (a_i32Ioctl)
    {
        case OS_USBIOCTL_BULKIN:
        case OS_USBIOCTL_IMAGEFRONT:
        case OS_USBIOCTL_IMAGEREAR:
        case OS_USBIOCTL_INTERRUPT:
        case OS_USBIOCTL_LOCKIN:
        case OS_USBIOCTL_MGRIN: return "USBGET:";
        case OS_USBIOCTL_CONTROL: return IsControlIn(a_pvCommand, a_u32CommandSize) ? "USBCIN:" : "USBCOU:";
        case OS_USBIOCTL_RESETALL: return "USBRST:";
        case OS_USBIOCTL_SCSIIN: return "SCSIIN:";
        case OS_USBIOCTL_SCSIOUT: return "SCSIOU:";
        case OS_USBIOCTL_SETMINIMUMDATAXFER: return "USBMDX:";
        case OS_USBIOCTL_BULKINVARIABLE:
        case OS_USBIOCTL_IMAGEFRONTVARIABLE:
        case OS_USBIOCTL_IMAGEREARVARIABLE: return "USBXET:";
        // Bulk, lock and manager writes get "USBPUT:" here, as do the cancel ranges.
        default: return OsUsbIoctlDataIsWritten(a_i32Ioctl, a_pvCommand, a_u32CommandSize) ? "USBPUT:" : "USB???:";
    }
}

// For kinds not listed, control and interrupt among them, the trace prints -1 in place of the
// pipe's time-out.
bool OsUsbIoctlShowsTimeout(int32_t a_i32Ioctl)
{
    switch (a_i32Ioctl)
    {
        case OS_USBIOCTL_BULKIN:
        case OS_USBIOCTL_BULKOUT:
        case OS_USBIOCTL_IMAGEFRONT:
        case OS_USBIOCTL_IMAGEREAR:
        case OS_USBIOCTL_LOCKIN:
        case OS_USBIOCTL_LOCKOUT:
        case OS_USBIOCTL_MGRIN:
        case OS_USBIOCTL_MGROUT: return true;
        default: return false;
    }
}

// Builds one line from the tag and a space with two hex digits per byte: "USBGET:" with 0x1b and
// 0x2a gives "USBGET: 1b 2a". Apart from a null or zero-sized output, the result is terminated.
void OsUsbTraceBytes(char* a_szOut, size_t a_sizetOut, const char* a_szTag, const void* a_pv, uint32_t a_u32Size,
                     int32_t a_i32Display)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return;
    }
    int iUsed = snprintf(a_szOut, a_sizetOut, "%s", a_szTag ? a_szTag : "");
    if (iUsed < 0 || static_cast<size_t>(iUsed) >= a_sizetOut)
    {
        a_szOut[0] = 0; // a tag that does not fit is not cut
        return;
    }
    size_t sizetUsed = static_cast<size_t>(iUsed);
    const auto* pu8 = static_cast<const uint8_t*>(a_pv);
    // The smaller of size and display length wins: 64 bytes with a display length of 16 show 16.
    // Null data or a length of 0 or less leaves the tag alone.
    const uint32_t u32Count = !pu8 || a_i32Display <= 0 ? 0
                              : static_cast<uint32_t>(a_i32Display) < a_u32Size ? static_cast<uint32_t>(a_i32Display)
                                                                                : a_u32Size;
    static const char s_acHex[] = "0123456789abcdef";
    // Each byte needs three characters, and one more must remain for the terminator. With a
    // 7-character tag, a 2048-byte buffer takes at most 680 bytes; further ones are dropped
    // without a mark.
    for (uint32_t u32 = 0; u32 < u32Count && sizetUsed + 3 < a_sizetOut; ++u32)
    {
        a_szOut[sizetUsed++] = ' ';
        a_szOut[sizetUsed++] = s_acHex[pu8[u32] >> 4];
        a_szOut[sizetUsed++] = s_acHex[pu8[u32] & 0xf];
    }
    a_szOut[sizetUsed] = 0;
}

// The command phase prints the arguments and the command bytes, the data phase only data that was
// read, and the combined phase all of it. A bulk read traced in two phases thus shows its data in
// the second, once the buffer can be filled.
void OsUsbTraceIoctlLines(int32_t a_i32Phase, int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize,
                          const void* a_pvData, uint32_t a_u32DataSize, int32_t a_i32PipeTimeout,
                          int32_t a_i32ReadTimeout)
{
    COsLog* poslog = g_poslog;
    if (!poslog || poslog->GetDebug() == 0)
    {
        return;
    }
    const int32_t i32Display = poslog->GetDebugDisplayLength();
    char szDump[2048];
    if (a_i32Phase == OS_USBTRACE_COMMAND || a_i32Phase == OS_USBTRACE_BOTH)
    {
        OS_LOG(OS_LOG_DEBUG, "%s", "");
        // Printed even when both buffers are null, so each traced command leaves at least this
        // line.
        OS_LOG(OS_LOG_PROTOCOL, "USBARG: ioctl:%s cmd:%p/%d data:%p/%d timeout:%d/%d", OsUsbIoctlName(a_i32Ioctl),
               a_pvCommand, static_cast<int>(a_u32CommandSize), a_pvData, static_cast<int>(a_u32DataSize),
               OsUsbIoctlShowsTimeout(a_i32Ioctl) ? a_i32PipeTimeout : -1, a_i32ReadTimeout);
        if (a_pvCommand && a_u32CommandSize > 0)
        {
            OsUsbTraceBytes(szDump, sizeof szDump, OsUsbIoctlCommandTag(a_i32Ioctl), a_pvCommand, a_u32CommandSize,
                            i32Display);
            OS_LOG(OS_LOG_PROTOCOL, "%s", szDump);
        }
    }
    const bool blWritten = OsUsbIoctlDataIsWritten(a_i32Ioctl, a_pvCommand, a_u32CommandSize);
    // Written data is dumped only in the combined phase; a data-phase call for a bulk write prints
    // nothing.
    if (a_pvData && a_u32DataSize > 0 &&
        (a_i32Phase == OS_USBTRACE_BOTH || (a_i32Phase == OS_USBTRACE_DATA && !blWritten)))
    {
        // Reusing szDump is fine because the command line has already been handed to the log.
        OsUsbTraceBytes(szDump, sizeof szDump, OsUsbIoctlDataTag(a_i32Ioctl, a_pvCommand, a_u32CommandSize), a_pvData,
                        a_u32DataSize, i32Display);
        OS_LOG(OS_LOG_PROTOCOL, "%s", szDump);
    }
}
