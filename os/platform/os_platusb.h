// The USB layer: the attached scanners, their hot-plug events and transfers.
//
// Sources. The list and the hot-plug events come from udev (sysfs through
// libudev): the device's attributes and its raw "descriptors", read without
// any request to the device, so listing never disturbs a device another
// process is using. Transfers go through libusb on the device's usbfs node.
//
// Device files. A scanner is reached by the name the still-image driver
// would give it, "\\.\UsbscanN", and one of its pipes by "\\.\UsbscanN\k",
// k being the index of the endpoint in the scanner interface's list (the
// driver's pipe configuration). N is bus number * 1000 + device address: the
// same in every process, with no state to share, and a name whose device
// went away (or came back at another address) leads to "gone", never to
// another device. The names are parsed here and never reach open(2).
//
// What counts as a scanner: a device with an interface of class 6 (still
// image), or one whose vendor and product the installed device families list
// (the predicate set with OsPlatUsbScannerIdsSet). Its scanner interface is
// the first class-6 interface, else the first interface with a bulk endpoint.
//
// Claims. Opening a device file claims the scanner interface; the claim is
// held while any file of that device (device file or pipe) is open in this
// process and released when the last closes. Another process holding it
// makes the open answer OS_PLATUSB_BUSY. The channel-alignment query and the
// list need no open and no claim.
//
// Outcomes. Every libusb result and transfer status becomes one of
// eosplatusb in one place (os_platusb.cpp, OsPlatUsbOutcome*).
//
// Threads. Transfers on different files may run at once on different
// threads; one file carries one transfer at a time. Cancel() may be called
// from any thread. The libusb context is shared by the process's open files:
// made at the first open, ended after the last close; while it lives, a
// thread of the layer handles libusb's events, so that overlapped transfers
// (Begin/End) complete while their caller waits on its own events.
#pragma once

#include "os_platusbdesc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum eosplatusb : int32_t
{
    OS_PLATUSB_OK = 0,
    OS_PLATUSB_TIMEOUT = 1,
    OS_PLATUSB_CANCELLED = 2,
    OS_PLATUSB_STALLED = 3,   // the endpoint answered with a stall
    OS_PLATUSB_GONE = 4,      // no such device (unplugged, or the name leads nowhere)
    OS_PLATUSB_BUSY = 5,      // another process holds the interface
    OS_PLATUSB_BADPARAM = 6,  // a malformed name, a pipe that does not exist, a wrong direction
    OS_PLATUSB_FAILED = 7,    // any other failure (the log says which)
};

// The outcome's name for log lines ("timeout", "gone", ...).
const char* OsPlatUsbOutcomeName(eosplatusb a_eosplatusb);
// The mapping of libusb's results (libusb_error) and transfer statuses
// (libusb_transfer_status); exposed for the table test.
eosplatusb OsPlatUsbOutcomeFromError(int a_iLibusbError);
eosplatusb OsPlatUsbOutcomeFromStatus(int a_iTransferStatus);

// One attached scanner.
struct OsPlatUsbDevice
{
    uint32_t u32Bus;
    uint32_t u32Address;
    uint32_t u32Number; // the N of "\\.\UsbscanN"
    uint16_t u16Vid;
    uint16_t u16Pid;
    uint16_t u16Revision; // bcdDevice
    uint16_t u16Usb;      // bcdUSB
    std::string strSerial; // empty when the device has none
    std::string strManufacturer;
    std::string strProduct;
    std::string strPort; // sysfs name, such as "1-4.2"
    std::string strInstance; // the serial number, or a name made from the port when there is none or it is shared
    uint8_t au8DeviceDescriptor[18]; // as the device reports it
    OsPlatUsbInterface osplatusbinterface; // the scanner interface
    uint32_t u32Speed; // 0x101, 0x200 or 0x300 from the bulk endpoints' packet size
    char szDeviceFile[32]; // "\\.\UsbscanN"
};

// Which devices of vendor-specific class count as scanners (null: none).
using OsPlatUsbIdsFn = bool (*)(uint16_t a_u16Vid, uint16_t a_u16Pid);
void OsPlatUsbScannerIdsSet(OsPlatUsbIdsFn a_pfn);

// The attached scanners, by device file number. False when udev cannot be
// asked (the list is then empty).
bool OsPlatUsbList(std::vector<OsPlatUsbDevice>* a_pvdevice);

// Parses "\\.\UsbscanN" (pipe -1) or "\\.\UsbscanN\k" ("usbscan" in any
// case, decimal numbers without sign): false for anything else.
bool OsPlatUsbParseFileName(const char* a_szName, uint32_t* a_pu32Number, int32_t* a_pi32Pipe);
// The device file name of a number.
void OsPlatUsbFileName(uint32_t a_u32Number, char* a_szOut, size_t a_sizetOut);

// The attached scanner a device file (or pipe) name leads to.
eosplatusb OsPlatUsbFind(const char* a_szName, OsPlatUsbDevice* a_pdevice);

// What the still-image driver answers about a device's transfer sizes: the
// interrupt endpoint's packet size and the bulk IN and OUT packet sizes.
struct OsPlatUsbChannelAlign
{
    uint32_t u32EventChannelSize;
    uint32_t u32ReadDataAlignment;
    uint32_t u32WriteDataAlignment;
};
void OsPlatUsbAlignFromInterface(const OsPlatUsbInterface& a_interface, OsPlatUsbChannelAlign* a_palign);
// The same by device file name, from the endpoints (no open, no claim).
eosplatusb OsPlatUsbQueryChannelAlign(const char* a_szName, OsPlatUsbChannelAlign* a_palign);

// The still-image driver's pipe configuration of a device: one record per
// endpoint of the scanner interface in the interface's order (the k of
// "\\.\UsbscanN\k"), at most 8. Byte-exact (68 bytes) as the driver hands
// it over; u32Type is the endpoint type (OS_PLATUSB_EP_*).
struct OsPlatUsbPipeInfo
{
    uint16_t u16MaxPacket;
    uint8_t u8Endpoint;
    uint8_t u8Interval;
    uint32_t u32Type;
};
constexpr uint32_t OS_PLATUSB_MAX_PIPES = 8;
struct OsPlatUsbPipeConfiguration
{
    uint32_t u32Count;
    OsPlatUsbPipeInfo apipeinfo[OS_PLATUSB_MAX_PIPES];
};
static_assert(sizeof(OsPlatUsbPipeConfiguration) == 68);
void OsPlatUsbPipeConfigurationFromInterface(const OsPlatUsbInterface& a_interface,
                                             OsPlatUsbPipeConfiguration* a_ppipeconfiguration);

class COsPlatUsbEvent;

// Hot-plug: a udev monitor of USB devices coming and going.
class COsPlatUsbHotplug
{
public:
    COsPlatUsbHotplug() = default;
    ~COsPlatUsbHotplug();
    COsPlatUsbHotplug(const COsPlatUsbHotplug&) = delete;
    COsPlatUsbHotplug& operator=(const COsPlatUsbHotplug&) = delete;

    // Starts listening: true when the monitor runs.
    bool Start();
    void Stop();
    // Readable while events wait; -1 when not started.
    int Fd() const;
    // Takes every waiting event: true when a USB device was added or removed.
    bool Drain();
    // Waits up to the time (ms, -1 for ever) for an add or remove: true when one came.
    bool Wait(int a_iTimeoutMs);

private:
    void* m_pudev = nullptr;
    void* m_pmonitor = nullptr;
};

struct OsPlatUsbOpenDevice;

// One open device file or pipe.
class COsPlatUsbFile
{
public:
    COsPlatUsbFile() = default;
    ~COsPlatUsbFile();
    COsPlatUsbFile(const COsPlatUsbFile&) = delete;
    COsPlatUsbFile& operator=(const COsPlatUsbFile&) = delete;

    // Opens a device file or a pipe of it and claims the scanner interface
    // (once per process and device): OK, GONE, BUSY, BADPARAM, FAILED. Close
    // may come from another thread than a transfer on the file: the transfer
    // ends CANCELLED and later ones are refused (BADPARAM), while the object
    // itself stays valid until it is deleted.
    eosplatusb Open(const char* a_szName);
    void Close();
    bool IsOpen() const { return m_popendevice.load() != nullptr; }
    // The device as found at open.
    const OsPlatUsbDevice* Device() const;
    // The pipe's endpoint (null for the device file).
    const OsPlatUsbEndpoint* Endpoint() const;

    // One bulk or interrupt transfer on the pipe, in the endpoint's direction,
    // waiting up to the time-out (ms; 0 for ever). The count transferred comes
    // back also when the transfer ends early.
    eosplatusb Transfer(void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Done, uint32_t a_u32TimeoutMs);
    // A control transfer on the device (any file of it): the 8-byte setup
    // packet, then the data (IN or OUT as the packet's first byte says).
    eosplatusb Control(const uint8_t a_au8Setup[8], void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Done,
                       uint32_t a_u32TimeoutMs);
    // Overlapped transfers. Begin starts one transfer on the pipe (in the
    // endpoint's direction) and returns at once; the event is reset first and
    // set when the transfer has ended. BeginControl does the same for a
    // control transfer on the device (setup packet then data, as Control).
    // End collects the outcome and the count transferred (for a control IN
    // transfer the data are copied to the caller's buffer here); while the
    // transfer still runs it waits for its end. One transfer per file at a
    // time: a Begin while one runs is BADPARAM. Cancel ends a running one.
    // The file's buffers must stay valid until End.
    eosplatusb Begin(void* a_pvData, uint32_t a_u32Size, uint32_t a_u32TimeoutMs, COsPlatUsbEvent* a_pevent);
    eosplatusb BeginControl(const uint8_t a_au8Setup[8], void* a_pvData, uint32_t a_u32Size, uint32_t a_u32TimeoutMs,
                            COsPlatUsbEvent* a_pevent);
    eosplatusb End(uint32_t* a_pu32Done);
    // True between a Begin that started a transfer and its End.
    bool Busy() const;

    // The device queries the still-image driver answers, from the device's
    // descriptors as found at open: the 18-byte device descriptor, the pipe
    // configuration and the transfer alignments. BADPARAM when not open.
    eosplatusb QueryDeviceDescriptor(uint8_t a_au8Descriptor[18]) const;
    eosplatusb QueryPipeConfiguration(OsPlatUsbPipeConfiguration* a_ppipeconfiguration) const;
    eosplatusb QueryChannelAlign(OsPlatUsbChannelAlign* a_palign) const;

    // Clears a stall of the pipe's endpoint.
    eosplatusb ClearHalt();
    // Ends the transfer in progress with CANCELLED; with none in progress the
    // next transfer ends so at once (the cancel is then taken), unless
    // ResetCancel comes first.
    void Cancel();
    void ResetCancel();

    struct Cancelling;

private:
    eosplatusb Start(int a_iKind, uint8_t a_u8Endpoint, uint8_t* a_pu8, uint32_t a_u32Size, uint32_t a_u32TimeoutMs,
                     COsPlatUsbEvent* a_pevent);

    std::atomic<OsPlatUsbOpenDevice*> m_popendevice{nullptr};
    int32_t m_i32Pipe = -1;
    Cancelling* m_pcancelling = nullptr;
};
