// The attached scanners from udev, device file names, the channel-alignment
// answer and the hot-plug monitor (see os_platusb.h).
#include "os_platusb.h"

#include "os_platfileread.h"
#include "os_platnumber.h"

#include <libudev.h>

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace
{
// Atomic because one thread may set the predicate while another lists. While it is null, only
// devices with a class-6 interface count as scanners.
std::atomic<OsPlatUsbIdsFn> s_pfnScannerIds{nullptr};

// Every call into libudev of this layer holds this lock: libudev keeps
// process-wide state of its own (its hash tables' random key is made on first
// use) without guarding it for threads, and a monitor's thread and a
// client's list may reach it at once.
std::mutex s_mutexUdev;

constexpr size_t MAX_DESCRIPTORS = 64 * 1024;

std::string Attribute(struct udev_device* a_pudevdevice, const char* a_szName)
{
    // The value belongs to the udev device, so it is copied before that is released. A missing
    // attribute becomes an empty string, just like an empty one.
    const char* sz = udev_device_get_sysattr_value(a_pudevdevice, a_szName);
    std::string str = sz ? sz : "";
    // The kernel ends these texts with a newline, which would otherwise end up in the serial
    // number and make it unfit for an instance name.
    while (!str.empty() && (str.back() == '\n' || str.back() == ' '))
    {
        str.pop_back();
    }
    return str;
}

// The raw descriptors: binary, so read as a file and not as a text attribute.
bool ReadDescriptors(const char* a_szSysPath, std::string* a_pstr)
{
    std::string strPath = std::string(a_szSysPath) + "/descriptors";
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    bool blFits = OsPlatReadToEnd(iFd, a_pstr, MAX_DESCRIPTORS);
    close(iFd);
    return blFits;
}

uint32_t Number(const std::string& a_str)
{
    // Any text that does not read as a number in range gives 0. That can serve as the failure
    // value because real bus numbers and device addresses start at 1, and DeviceFromUdev refuses
    // 0.
    uint64_t u64 = 0;
    return OsPlatNumberReadUnsigned(a_str.c_str(), 10, 0, 999999, &u64) == OS_PLATNUMBER_OK ? static_cast<uint32_t>(u64)
                                                                                           : 0;
}

// The scanner interface of a device, or null when it is none of ours.
const OsPlatUsbInterface* ScannerInterface(const OsPlatUsbDescriptors& a_desc)
{
    // This pass runs over all interfaces before the ids are asked. With a vendor-specific
    // interface 0 that has bulk endpoints and a class-6 interface 1, interface 1 is taken. The
    // result points into the caller's descriptors and lives only as long as they do.
    for (int i = 0; i < a_desc.u8InterfaceCount; ++i)
    {
        if (a_desc.ainterface[i].u8Class == 6)
        {
            return &a_desc.ainterface[i];
        }
    }
    // Loaded once, so that the null check and the call see the same pointer even if it is replaced
    // meanwhile.
    OsPlatUsbIdsFn pfn = s_pfnScannerIds.load();
    if (!pfn || !pfn(a_desc.u16Vid, a_desc.u16Pid))
    {
        return nullptr;
    }
    for (int i = 0; i < a_desc.u8InterfaceCount; ++i)
    {
        for (int e = 0; e < a_desc.ainterface[i].u8EndpointCount; ++e)
        {
            if (a_desc.ainterface[i].aendpoint[e].u8Type == OS_PLATUSB_EP_BULK)
            {
                return &a_desc.ainterface[i];
            }
        }
    }
    return nullptr;
}

// One udev device as a scanner record: false when it is not a scanner.
bool DeviceFromUdev(struct udev_device* a_pudevdevice, OsPlatUsbDevice* a_pdevice)
{
    std::string strRaw;
    OsPlatUsbDescriptors desc;
    // A device unplugged since the scan fails here and is passed over like one that is no scanner.
    if (!ReadDescriptors(udev_device_get_syspath(a_pudevdevice), &strRaw) ||
        !OsPlatUsbParseDescriptors(reinterpret_cast<const uint8_t*>(strRaw.data()), strRaw.size(), &desc))
    {
        return false;
    }
    const OsPlatUsbInterface* pinterface = ScannerInterface(desc);
    uint32_t u32Bus = Number(Attribute(a_pudevdevice, "busnum"));
    uint32_t u32Address = Number(Attribute(a_pudevdevice, "devnum"));
    // The limits keep the device number unique: the last three decimal digits are the address, so
    // bus 3, address 12 becomes 3012. An address of 1001 on bus 1 would collide with address 1 on
    // bus 2. The largest number, 4000999, fits 32 bits easily.
    if (!pinterface || u32Bus == 0 || u32Bus > 4000 || u32Address == 0 || u32Address > 999)
    {
        return false;
    }
    a_pdevice->u32Bus = u32Bus;
    a_pdevice->u32Address = u32Address;
    a_pdevice->u32Number = u32Bus * 1000 + u32Address;
    a_pdevice->u16Vid = desc.u16Vid;
    a_pdevice->u16Pid = desc.u16Pid;
    a_pdevice->u16Revision = desc.u16Revision;
    a_pdevice->u16Usb = desc.u16Usb;
    // The parser accepted the bytes, so at least 18 of them are there to copy.
    std::memcpy(a_pdevice->au8DeviceDescriptor, strRaw.data(), sizeof(a_pdevice->au8DeviceDescriptor));
    a_pdevice->strSerial = Attribute(a_pudevdevice, "serial");
    a_pdevice->strManufacturer = Attribute(a_pudevdevice, "manufacturer");
    a_pdevice->strProduct = Attribute(a_pudevdevice, "product");
    const char* szPort = udev_device_get_sysname(a_pudevdevice);
    a_pdevice->strPort = szPort ? szPort : "";
    a_pdevice->osplatusbinterface = *pinterface;
    // The largest bulk packet decides the speed. An interface without bulk endpoints leaves 0,
    // which reads as 0x101.
    uint32_t u32Packet = 0;
    for (int e = 0; e < pinterface->u8EndpointCount; ++e)
    {
        if (pinterface->aendpoint[e].u8Type == OS_PLATUSB_EP_BULK)
        {
            u32Packet = std::max<uint32_t>(u32Packet, pinterface->aendpoint[e].u16MaxPacket);
        }
    }
    a_pdevice->u32Speed = OsPlatUsbSpeedFromPacket(u32Packet);
    OsPlatUsbFileName(a_pdevice->u32Number, a_pdevice->szDeviceFile, sizeof(a_pdevice->szDeviceFile));
    return true;
}

// A serial number fit to name a registry key and to tell devices apart: one
// plain key name, so neither a separator nor "." or "..", which a key path
// (and the files named after the instance) would take as this key or its
// parent.
bool IsInstanceName(const std::string& a_str)
{
    if (a_str.empty() || a_str.size() > 63 || a_str == "." || a_str == "..")
    {
        return false;
    }
    for (unsigned char c : a_str)
    {
        // Bytes are compared unsigned, so anything from 0x7f up is refused. Refusing '&' also
        // keeps a serial number from looking like the "0&port" names that OsPlatUsbList makes.
        if (c <= ' ' || c >= 0x7f || c == '\\' || c == '/' || c == '#' || c == '&')
        {
            return false;
        }
    }
    return true;
}

bool ParseDecimal(const char** a_psz, uint32_t* a_pu32)
{
    uint64_t u64 = 0;
    const char* szEnd = nullptr;
    // On success the caller's pointer moves to the first character after the digits, where the
    // file name parser goes on. On failure neither the pointer nor the number changes.
    if (OsPlatNumberReadUnsigned(*a_psz, 10, 0, 0x7fffffff, &u64, &szEnd) != OS_PLATNUMBER_OK)
    {
        return false;
    }
    *a_pu32 = static_cast<uint32_t>(u64);
    *a_psz = szEnd;
    return true;
}
} // namespace

void OsPlatUsbScannerIdsSet(OsPlatUsbIdsFn a_pfn)
{
    s_pfnScannerIds.store(a_pfn);
}

bool OsPlatUsbList(std::vector<OsPlatUsbDevice>* a_pvdevice)
{
    a_pvdevice->clear();
    std::unique_lock<std::mutex> lock(s_mutexUdev);
    struct udev* pudev = udev_new();
    if (!pudev)
    {
        return false;
    }
    struct udev_enumerate* penumerate = udev_enumerate_new(pudev);
    if (!penumerate)
    {
        udev_unref(pudev);
        return false;
    }
    udev_enumerate_add_match_subsystem(penumerate, "usb");
    // The "usb" subsystem also holds the interfaces of each device; this match keeps only the
    // devices themselves.
    udev_enumerate_add_match_property(penumerate, "DEVTYPE", "usb_device");
    bool blListed = udev_enumerate_scan_devices(penumerate) >= 0;
    struct udev_list_entry* pentry = nullptr;
    udev_list_entry_foreach(pentry, udev_enumerate_get_list_entry(penumerate))
    {
        struct udev_device* pudevdevice = udev_device_new_from_syspath(pudev, udev_list_entry_get_name(pentry));
        // A device can vanish between the scan and this lookup; the others are still listed.
        if (!pudevdevice)
        {
            continue;
        }
        OsPlatUsbDevice device{};
        if (DeviceFromUdev(pudevdevice, &device))
        {
            a_pvdevice->push_back(std::move(device));
        }
        udev_device_unref(pudevdevice);
    }
    udev_enumerate_unref(penumerate);
    udev_unref(pudev);
    // The records hold copies and the last udev object is released, so the naming below needs no
    // lock and does not hold up other threads.
    lock.unlock();

    // Instance names: the serial number, unless the device has none (or one
    // unfit for a name) or an earlier device of the same ids has the same one;
    // then a name made from the port, which two attached devices never share.
    std::sort(a_pvdevice->begin(), a_pvdevice->end(),
              [](const OsPlatUsbDevice& a, const OsPlatUsbDevice& b) { return a.u32Number < b.u32Number; });
    // The sort has to come first, because "earlier" here means a lower device number. If 1004 and
    // 1007 have the same ids and both report serial "A1", 1004 keeps "A1" and 1007, on port 1-2,
    // becomes "0&1-2". The same serial under other ids is no clash.
    for (size_t i = 0; i < a_pvdevice->size(); ++i)
    {
        OsPlatUsbDevice& device = (*a_pvdevice)[i];
        bool blShared = false;
        for (size_t j = 0; j < i; ++j)
        {
            const OsPlatUsbDevice& other = (*a_pvdevice)[j];
            blShared = blShared || (other.u16Vid == device.u16Vid && other.u16Pid == device.u16Pid &&
                                    other.strSerial == device.strSerial);
        }
        device.strInstance = (!blShared && IsInstanceName(device.strSerial)) ? device.strSerial : "0&" + device.strPort;
    }
    return blListed;
}

bool OsPlatUsbParseFileName(const char* a_szName, uint32_t* a_pu32Number, int32_t* a_pi32Pipe)
{
    static const char s_szPrefix[] = "\\\\.\\usbscan";
    // The length leaves out the prefix's closing zero, so only the prefix itself is compared and
    // the digits may follow.
    if (!a_szName || strncasecmp(a_szName, s_szPrefix, sizeof(s_szPrefix) - 1) != 0)
    {
        return false;
    }
    const char* sz = a_szName + sizeof(s_szPrefix) - 1;
    uint32_t u32Number = 0;
    uint32_t u32Pipe = 0;
    if (!ParseDecimal(&sz, &u32Number))
    {
        return false;
    }
    // Stays -1 when no pipe part follows, which marks the device file itself.
    int32_t i32Pipe = -1;
    if (*sz == '\\')
    {
        ++sz;
        // Only the room of the endpoint table is checked here, so 0 to 15 pass. Whether the device
        // has that pipe is for OsPlatUsbFind to tell.
        if (!ParseDecimal(&sz, &u32Pipe) || u32Pipe >= OS_PLATUSB_MAX_ENDPOINTS)
        {
            return false;
        }
        i32Pipe = static_cast<int32_t>(u32Pipe);
    }
    // Leftover characters refuse the whole name, so "\\.\Usbscan1004x" does not pass for device
    // 1004. The outputs are written only after this check.
    if (*sz != 0)
    {
        return false;
    }
    *a_pu32Number = u32Number;
    *a_pi32Pipe = i32Pipe;
    return true;
}

void OsPlatUsbFileName(uint32_t a_u32Number, char* a_szOut, size_t a_sizetOut)
{
    // The longest name takes 22 bytes: 11 for the prefix, 10 digits and the closing zero. It fits
    // the 32 bytes of szDeviceFile.
    snprintf(a_szOut, a_sizetOut, "\\\\.\\Usbscan%u", a_u32Number);
}

eosplatusb OsPlatUsbFind(const char* a_szName, OsPlatUsbDevice* a_pdevice)
{
    uint32_t u32Number = 0;
    int32_t i32Pipe = -1;
    if (!OsPlatUsbParseFileName(a_szName, &u32Number, &i32Pipe))
    {
        return OS_PLATUSB_BADPARAM;
    }
    std::vector<OsPlatUsbDevice> vdevice;
    // Listed afresh on each call, so the name is matched against what is attached now and not
    // against an earlier state.
    OsPlatUsbList(&vdevice);
    for (OsPlatUsbDevice& device : vdevice)
    {
        if (device.u32Number == u32Number)
        {
            // The comparison is signed, so -1 for the device file passes. With three endpoints,
            // pipes 0 to 2 are accepted and 3 is a bad parameter, not a missing device.
            if (i32Pipe >= device.osplatusbinterface.u8EndpointCount)
            {
                return OS_PLATUSB_BADPARAM;
            }
            *a_pdevice = std::move(device);
            return OS_PLATUSB_OK;
        }
    }
    return OS_PLATUSB_GONE;
}

void OsPlatUsbAlignFromInterface(const OsPlatUsbInterface& a_interface, OsPlatUsbChannelAlign* a_palign)
{
    *a_palign = OsPlatUsbChannelAlign{};
    // Endpoints of bulk IN 512, bulk OUT 512 and interrupt IN 8 give an event size of 8 and
    // alignments of 512 and 512. Interrupt OUT and other endpoint types count for nothing, and a
    // kind the interface lacks stays 0.
    for (int e = 0; e < a_interface.u8EndpointCount; ++e)
    {
        const OsPlatUsbEndpoint& endpoint = a_interface.aendpoint[e];
        const bool blIn = (endpoint.u8Address & 0x80) != 0;
        uint32_t* pu32 = nullptr;
        if (endpoint.u8Type == OS_PLATUSB_EP_INTERRUPT && blIn)
        {
            pu32 = &a_palign->u32EventChannelSize;
        }
        else if (endpoint.u8Type == OS_PLATUSB_EP_BULK)
        {
            pu32 = blIn ? &a_palign->u32ReadDataAlignment : &a_palign->u32WriteDataAlignment;
        }
        // The first endpoint of each kind with a nonzero packet size wins; later ones do not
        // overwrite it.
        if (pu32 && *pu32 == 0)
        {
            *pu32 = endpoint.u16MaxPacket;
        }
    }
}

eosplatusb OsPlatUsbQueryChannelAlign(const char* a_szName, OsPlatUsbChannelAlign* a_palign)
{
    OsPlatUsbDevice device;
    eosplatusb eosplatusb = OsPlatUsbFind(a_szName, &device);
    // On any other outcome the caller's structure is left as it was.
    if (eosplatusb == OS_PLATUSB_OK)
    {
        OsPlatUsbAlignFromInterface(device.osplatusbinterface, a_palign);
    }
    return eosplatusb;
}

COsPlatUsbHotplug::~COsPlatUsbHotplug()
{
    Stop();
}

bool COsPlatUsbHotplug::Start()
{
    // Must come before the lock: Stop takes the same mutex, which is not recursive, so calling it
    // with the lock held would deadlock.
    Stop();
    std::lock_guard<std::mutex> lock(s_mutexUdev);
    struct udev* pudev = udev_new();
    // The "udev" source delivers events after the udev daemon has handled them, unlike "kernel",
    // which sends them raw.
    struct udev_monitor* pmonitor = pudev ? udev_monitor_new_from_netlink(pudev, "udev") : nullptr;
    // The filter is set before receiving starts, so events of other subsystems do not get queued
    // first.
    if (!pmonitor || udev_monitor_filter_add_match_subsystem_devtype(pmonitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(pmonitor) < 0)
    {
        if (pmonitor)
        {
            udev_monitor_unref(pmonitor);
        }
        if (pudev)
        {
            udev_unref(pudev);
        }
        return false;
    }
    // Stored only when every step has worked, so after a failed start Fd still gives -1 and Drain
    // and Wait return false at once.
    m_pudev = pudev;
    m_pmonitor = pmonitor;
    return true;
}

void COsPlatUsbHotplug::Stop()
{
    std::lock_guard<std::mutex> lock(s_mutexUdev);
    // Null members are skipped, which lets Stop run on a monitor that never started or has already
    // stopped, as Start and the destructor do.
    if (m_pmonitor)
    {
        udev_monitor_unref(static_cast<struct udev_monitor*>(m_pmonitor));
    }
    if (m_pudev)
    {
        udev_unref(static_cast<struct udev*>(m_pudev));
    }
    m_pmonitor = nullptr;
    m_pudev = nullptr;
}

int COsPlatUsbHotplug::Fd() const
{
    return m_pmonitor ? udev_monitor_get_fd(static_cast<struct udev_monitor*>(m_pmonitor)) : -1;
}

bool COsPlatUsbHotplug::Drain()
{
    bool blChanged = false;
    if (!m_pmonitor)
    {
        return false;
    }
    struct pollfd pfd = {Fd(), POLLIN, 0};
    // The lock is taken anew for each event and not held over the loop, so a list on another
    // thread can get in between.
    while (poll(&pfd, 1, 0) > 0)
    {
        std::lock_guard<std::mutex> lock(s_mutexUdev);
        struct udev_device* pudevdevice = udev_monitor_receive_device(static_cast<struct udev_monitor*>(m_pmonitor));
        // Being readable does not promise an event: the receive may still yield none. Stopping
        // here avoids spinning on the descriptor.
        if (!pudevdevice)
        {
            break;
        }
        const char* szAction = udev_device_get_action(pudevdevice);
        // Other actions, such as "bind" or "change", are taken off the queue but not reported.
        // Several adds and removes merge into one true, so the caller has to list again to learn
        // what changed.
        if (szAction && (std::strcmp(szAction, "add") == 0 || std::strcmp(szAction, "remove") == 0))
        {
            blChanged = true;
        }
        udev_device_unref(pudevdevice);
    }
    return blChanged;
}

bool COsPlatUsbHotplug::Wait(int a_iTimeoutMs)
{
    if (!m_pmonitor)
    {
        return false;
    }
    struct pollfd pfd = {Fd(), POLLIN, 0};
    for (;;)
    {
        // Polls without the udev lock; holding it here would block every list for as long as the
        // wait lasts.
        int iReady = poll(&pfd, 1, a_iTimeoutMs);
        if (iReady < 0 && errno == EINTR)
        {
            continue;
        }
        if (iReady <= 0)
        {
            return false;
        }
        // Drain empties the queue either way. When it held no add or remove, the loop goes back to
        // waiting and does not wake the caller for nothing.
        if (Drain())
        {
            return true;
        }
    }
}
