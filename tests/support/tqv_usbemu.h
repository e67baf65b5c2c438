// Emulated USB scanners for tests, played at the usbfs boundary with umockdev.
//
// A TqvUsbBench makes a umockdev testbed: a private sysfs and /dev tree in a
// temporary folder (exported as UMOCKDEV_DIR). Plug() adds a scanner to it:
// its sysfs entry (the attributes and the raw "descriptors" that libudev and
// libusb read), its /dev/bus/usb node and an ioctl handler that answers every
// usbfs request on that node; an "add" uevent goes to the udev monitors.
// Unplug() ends the transfers in flight as the kernel does (-ESHUTDOWN), fails
// every later request with ENODEV, sends "remove" and takes the device out.
//
// Who sees the bench:
//   - this process, when it runs under the preload (LD_PRELOAD holds
//     libumockdev-preload.so.0; ctest sets it for the tests named UsbEmu*,
//     see tests/CMakeLists.txt): libudev, libusb and our USB layer then read
//     the testbed in place of /sys and /dev;
//   - a child process started with ChildEnv() added to its environment (the
//     preload and UMOCKDEV_DIR), such as `lsusb -v`; that works whether or not
//     this process runs under the preload, because the handler always runs on
//     umockdev's worker thread in this process.
// Make the bench before anything in the process starts libusb (libusb lists
// no device of a testbed made after its start), and close every device
// handle (and reap children) before the bench goes away.
//
// Each scanner has one interface 0 (class as asked, 0xff by default) with
// three endpoints: 0x02 bulk OUT and 0x81 bulk IN (packet size as asked) and
// 0x83 interrupt IN (8 bytes). Two optional pairs follow them, in this order:
//   - web API pipes (blApiPipes): 0x83 becomes a bulk IN endpoint (the
//     interrupt line on a bulk endpoint, as such scanners have it) and 0x03
//     bulk OUT is added; ServeApi() carries the pair to a stream socket, such
//     as the frames end of tqv_fakescannerapi.h, so that the scanner answers
//     its web API on them;
//   - lock pipes (blLockPipes): 0x04 bulk OUT takes "resourcelock" and
//     "resourceunlock" texts, 0x84 bulk IN answers each to the open file that
//     sent it, from the scanner's own lock (tqv_usbemulock.h, LockSide()).
// Pipe() gives the pipe index of an endpoint. Its behaviour:
//   - bulk OUT bytes come back reversed on the bulk IN endpoint of the same
//     number (0x02 on 0x81; 0x03 on 0x83 while ServeApi has no socket);
//   - interrupt IN completes with the byte 0x01 once per PressButton(), or
//     with the bytes of SendInterrupt() (queued until a transfer takes them);
//   - StallBulkIn() makes the next bulk IN end with a stall (-EPIPE);
//   - control transfers on endpoint 0 answer GET_STATUS and the device,
//     configuration and string descriptors, and stall on anything else;
//   - one open file at a time may claim interface 0, another gets EBUSY.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TqvUsbEmuSpec
{
    uint16_t u16Vid = 0x1234;
    uint16_t u16Pid = 0x5678;
    uint16_t u16Revision = 0x0100; // bcdDevice
    std::string strSerial = "SN0001"; // empty: the device has no serial number
    std::string strManufacturer = "Emulated";
    std::string strProduct = "Emulated Scanner";
    uint8_t u8InterfaceClass = 0xff;
    uint16_t u16BulkPacket = 512; // 64: full speed, 512: high speed, 1024: super speed
    // Port on bus 1 (sysfs name "1-<port>"); 0 takes the next free one.
    uint32_t u32Port = 0;
    bool blApiPipes = false;  // bulk 0x83 and 0x03: the web API's pipes
    bool blLockPipes = false; // bulk 0x04 and 0x84: the scanner's lock pipes
};

// A still-image scanner (interface class 6) of the vendor the device tests
// use, told apart from its siblings by its serial number.
inline TqvUsbEmuSpec TqvUsbEmuStillImage(const char* a_szSerial, uint16_t a_u16Pid = 0x1905)
{
    TqvUsbEmuSpec spec;
    spec.u16Vid = 0x04a9;
    spec.u16Pid = a_u16Pid;
    spec.strSerial = a_szSerial;
    spec.u8InterfaceClass = 6;
    return spec;
}

class TqvUsbEmuScanner;
class TqvUsbEmuLockSide;

// The pipe indexes of the emulated scanner, by the order of its endpoints.
constexpr int TQV_USBEMU_PIPE_BULK_OUT = 0;
constexpr int TQV_USBEMU_PIPE_BULK_IN = 1;
constexpr int TQV_USBEMU_PIPE_INTERRUPT = 2;

// Milliseconds since the time point of the steady clock.
long TqvMsSince(std::chrono::steady_clock::time_point a_tp);

class TqvUsbBench
{
public:
    TqvUsbBench();
    ~TqvUsbBench();
    TqvUsbBench(const TqvUsbBench&) = delete;
    TqvUsbBench& operator=(const TqvUsbBench&) = delete;

    // True when this process itself runs under the umockdev preload.
    static bool InProcess();

    // Adds and announces a scanner; the bench owns it. Each plug gets a new
    // device address (as a re-plug does on real hardware).
    TqvUsbEmuScanner* Plug(const TqvUsbEmuSpec& a_spec);
    // Unplugs the scanner; the object stays valid until the bench goes.
    void Unplug(TqvUsbEmuScanner* a_pscanner);
    // Plugs the same scanner in again at its port (unplugging it first when
    // it is still there): a new device at a new address.
    TqvUsbEmuScanner* Replug(TqvUsbEmuScanner* a_pscanner);

    // "LD_PRELOAD=..." and "UMOCKDEV_DIR=..." for a child process.
    std::vector<std::string> ChildEnv() const;
    const std::string& Root() const { return m_strRoot; }

private:
    void* m_ptestbed; // UMockdevTestbed
    std::string m_strRoot;
    uint32_t m_u32NextPort = 1;
    uint32_t m_u32NextAddress = 2;
    std::vector<std::unique_ptr<TqvUsbEmuScanner>> m_vpscanner;
};

class TqvUsbEmuScanner
{
public:
    ~TqvUsbEmuScanner();
    TqvUsbEmuScanner(const TqvUsbEmuScanner&) = delete;
    TqvUsbEmuScanner& operator=(const TqvUsbEmuScanner&) = delete;

    // Completes (or arms) one interrupt IN transfer with the byte 0x01.
    void PressButton();
    // Completes (or queues for) one interrupt IN transfer with these bytes
    // (cut to the transfer's size).
    void SendInterrupt(const std::vector<uint8_t>& a_vu8);
    // The next bulk IN transfer ends with a stall.
    void StallBulkIn();
    // Carries the web API pipes to the stream socket (a copy of the
    // descriptor is kept): bytes written on 0x03 are sent to it, bytes
    // received from it are read on 0x83. -1 ends the carrying.
    void ServeApi(int a_iFd);
    // The scanner's own lock; null without lock pipes.
    TqvUsbEmuLockSide* LockSide();
    // The pipe index of an endpoint address; -1 when the scanner has none.
    int Pipe(uint8_t a_u8Endpoint) const;

    const TqvUsbEmuSpec& Spec() const { return m_spec; }
    uint32_t Bus() const { return 1; }
    uint32_t Address() const { return m_u32Address; }
    uint32_t Port() const { return m_u32Port; }
    const std::string& SysPath() const { return m_strSysPath; } // /sys/devices/...
    const std::string& DevNode() const { return m_strDevNode; } // /dev/bus/usb/001/NNN
    // The USB layer's name of the device file ("\\.\UsbscanN") or, with a
    // pipe index (the endpoints' order: 0 bulk OUT, 1 bulk IN, 2 interrupt),
    // of one of its pipes.
    std::string FileName(int a_iPipe = -1) const;
    // usbfs requests the handler answered, and files opened on the node.
    unsigned Ioctls();
    unsigned Clients();

private:
    friend class TqvUsbBench;
    struct State;
    TqvUsbEmuScanner(void* a_ptestbed, const TqvUsbEmuSpec& a_spec, uint32_t a_u32Port, uint32_t a_u32Address);
    void Unplug();

    void* m_ptestbed;
    TqvUsbEmuSpec m_spec;
    uint32_t m_u32Port;
    uint32_t m_u32Address;
    std::string m_strSysPath;
    std::string m_strDevNode;
    bool m_blGone = false;
    std::unique_ptr<State> m_pstate;
};
