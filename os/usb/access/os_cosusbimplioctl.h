// The parts of USB I/O that need no open device: the trace tags and byte
// dumps of a request, the chunk-size rules of each wire, the driver time-out
// a pipe time-out stands for, the one-record device information text and the
// free page-table figure that bounds the chunk size. COsUsbImpl's request
// routines (os_cosusbimplioctl*.cpp) build on them.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>

// Kinds no usb-wire device serves: 0, 35 to 38, 53 and any outside 1..52.
bool OsUsbIoctlRefused(int32_t a_i32Ioctl);

// Trace tags of a request kind: the command's ("USBBIN:", "USB???:" for
// kinds without one) and the data's ("USBGET:", "USBPUT:", ...; a control
// request's tag follows the direction bit of its setup packet, when given).
const char* OsUsbIoctlCommandTag(int32_t a_i32Ioctl);
const char* OsUsbIoctlDataTag(int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize);
// True when the request's data go to the device: they are dumped only with
// the command (trace phase 3), never after the transfer (phase 2).
bool OsUsbIoctlDataIsWritten(int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize);
// True for the kinds whose trace shows the pipe's time-out.
bool OsUsbIoctlShowsTimeout(int32_t a_i32Ioctl);

// The tag followed by " %02x" for each byte, at most a_i32Display bytes and
// as many as fit the buffer (whole bytes only); the text is always ended.
void OsUsbTraceBytes(char* a_szOut, size_t a_sizetOut, const char* a_szTag, const void* a_pv, uint32_t a_u32Size,
                     int32_t a_i32Display);

// Trace phases of COsUsbImpl::TraceIoctl.
constexpr int32_t OS_USBTRACE_COMMAND = 1;
constexpr int32_t OS_USBTRACE_DATA = 2;
constexpr int32_t OS_USBTRACE_BOTH = 3;
// Writes the request trace (phase, kind, buffers, the pipe's time-out or -1,
// the caller's read time-out) while the log's debug word is nonzero.
void OsUsbTraceIoctlLines(int32_t a_i32Phase, int32_t a_i32Ioctl, const void* a_pvCommand, uint32_t a_u32CommandSize,
                          const void* a_pvData, uint32_t a_u32DataSize, int32_t a_i32PipeTimeout,
                          int32_t a_i32ReadTimeout);

// The driver's read and write time-out in seconds for a pipe time-out in
// milliseconds: 0 gives the default of 30, more than 120 is cut to 120.
// *a_pblCut tells of the cut (for its log line).
uint32_t OsUsbDriverTimeoutSeconds(uint32_t a_u32Ms, bool* a_pblCut);

// Chunk sizes.
constexpr uint64_t OS_USBCHUNK_USB11 = 262144;
constexpr uint64_t OS_USBCHUNK_USB2IMAGE = 2097152;
constexpr uint64_t OS_USBCHUNK_USB = 4194304;
constexpr uint64_t OS_USBCHUNK_SOCKET = 1048576;
constexpr uint64_t OS_USBCHUNK_1394 = 2097152;
// The flag of a socket setting that takes it as the chunk size as it stands.
constexpr uint32_t OS_USBCHUNK_SOCKETFIXED = 0x8000000;
// Chunk of the usb wire before the page-table bound: the setting when
// nonzero, else by the USB version (0x101 or lower) and whether both image
// pipes are open.
uint64_t OsUsbChunkSizeUsb(uint32_t a_u32Setting, uint32_t a_u32UsbVersion, bool a_blBothImagePipes);
// The page-table bound: with the no-resources flag or fewer than 5,000 free
// entries at most 262,144, with fewer than 10,000 at most 2,097,152.
// 0xFFFFFFFF (figure not readable) counts as plenty.
uint64_t OsUsbChunkSizeBound(uint64_t a_u64Chunk, uint32_t a_u32FreePtes, bool a_blNoSystemResources);
// Chunk of a network wire from its setting: 0 gives 1 MiB; *a_pblFixed tells
// that the setting carries the fixed flag, which is taken out of the size.
uint64_t OsUsbChunkSizeSocket(uint32_t a_u32Setting, bool* a_pblFixed);

// Free system page-table entries: 0xFFFFFFFF when the figure cannot be read
// (always on this platform, where kernel mappings are not a scarce pool),
// else the test's figure.
uint32_t OsUsbFreeSystemPtes();
// Test seam: the figure OsUsbFreeSystemPtes answers (0xFFFFFFFF restores).
void OsUsbFreeSystemPtesSetForTest(uint32_t a_u32Ptes);

// Size of the device information text a caller should provide.
constexpr uint32_t OS_USBDEVICEINFO_SIZE = 8192;
// The device information: the record as device-list XML of that one
// record, one indentation level less. Without a buffer (or size 0) only the
// needed size (8,192); otherwise the text and its length plus one. 0.
EOSSTS OsUsbDeviceInfo(const OsUsbFind* a_posusbfind, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Needed);
// Takes one tab from each of the first three indentation levels of lines
// that start an element, in place.
void OsUsbDeviceInfoOneTabLess(char* a_sz);

// The still-image driver's control codes as the device code names them
// (device type 0x8000, function 0x800 + n, buffered). They never reach a
// kernel: COsUsbImpl::LocalDeviceIoControl carries each out through the USB
// layer. Code 0 is a plain read or write on the pipe's own file.
constexpr uint32_t OsUsbCtlCode(uint32_t a_u32Function)
{
    return 0x80000000u | ((0x800u + a_u32Function) << 2);
}
constexpr uint32_t OS_USBCTL_TRANSFER = 0;
constexpr uint32_t OS_USBCTL_CANCEL_IO = OsUsbCtlCode(1);
constexpr uint32_t OS_USBCTL_WAIT_ON_DEVICE_EVENT = OsUsbCtlCode(2);
constexpr uint32_t OS_USBCTL_GET_CHANNEL_ALIGN_RQST = OsUsbCtlCode(5);
constexpr uint32_t OS_USBCTL_RESET_PIPE = OsUsbCtlCode(7);
constexpr uint32_t OS_USBCTL_GET_USB_DESCRIPTOR = OsUsbCtlCode(8);
constexpr uint32_t OS_USBCTL_SEND_USB_REQUEST = OsUsbCtlCode(9);
constexpr uint32_t OS_USBCTL_GET_PIPE_CONFIGURATION = OsUsbCtlCode(10);
constexpr uint32_t OS_USBCTL_SET_TIMEOUT = OsUsbCtlCode(11);
constexpr uint32_t OS_USBCTL_SCSISCAN_CMD = 0x00190012u;

// Pipe types of a reset request.
constexpr uint32_t OS_USBRESET_READPIPE = 1;
constexpr uint32_t OS_USBRESET_WRITEPIPE = 2;

// The request kind a pipe stands for when a request is simulated: pipes 1
// to 5 the same number, 6 and 7 the interrupt, 8 to 12 the lock, manager and
// bulk-out-interrupt kinds; 9 (canceliocontrol, which no simulation serves)
// for any other pipe.
int32_t OsUsbSimulationKind(int32_t a_i32Pipe);
