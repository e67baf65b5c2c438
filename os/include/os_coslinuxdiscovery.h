// Device discovery with the Linux system tools: USB devices from the verbose
// listing of lsusb, and USB or network-adapter events from udevadm's monitor.
// The tools run as child processes, read line by line; their output is
// outside input and parsed with bounds.
//
// Threads: a monitor (COsLinuxUdevadm) runs one thread, "MonitorUdevadmUsb"
// or "MonitorUdevadmNic", that reads the udevadm child's lines (no time-out)
// and is the only writer of the list it keeps. It ends when the tool ends or
// its output cannot be read, and is stopped by MonitorStop, which cancels the
// pending read, waits for the thread and then kills and reaps the tool.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

class COsDeviceList;
class COsLnk;
class COsThread;
class COsXmlTask;

// The programs and folders discovery uses, by fixed absolute path.
enum eoslinuxtool : int32_t
{
    OS_LINUXTOOL_LSUSB = 0,   // "/usr/bin/lsusb"
    OS_LINUXTOOL_STDBUF = 1,  // "/usr/bin/stdbuf"
    OS_LINUXTOOL_UDEVADM = 2, // "/sbin/udevadm" ("/bin/udevadm" where the system keeps it there)
    OS_LINUXTOOL_IWGETID = 3, // "/sbin/iwgetid"
    OS_LINUXTOOL_IWLIST = 4,  // "/sbin/iwlist"
    OS_LINUXTOOL_SYSNET = 5,  // "/sys/class/net", the kernel's network interfaces
    OS_LINUXTOOL_AVAHIBROWSE = 6, // "/usr/bin/avahi-browse", the DNS-SD browse tool
    OS_LINUXTOOL_COUNT = 7,
};

// The path of a tool into the buffer (empty for an unknown tool).
void OsLinuxToolPath(int32_t a_eoslinuxtool, char* a_szOut, size_t a_sizetOut);
#ifdef TQV_TEST_BUILD
// Test builds only: points a tool at another path (null restores the fixed one).
void OsLinuxToolPathSetForTest(int32_t a_eoslinuxtool, const char* a_szPath);
#endif

// A value of a tool's line into a record field: without its trailing
// carriage return and line feed, cut to the field's size.
void OsLinuxToolValue(char* a_szOut, size_t a_sizetOut, const char* a_szText);

// Reads the lines of a tool through its COsThread object. A line longer than
// the reader's buffer (512 bytes for the parsers) is skipped whole (logged),
// never cut or run into the next one.
class COsLinuxToolLines
{
public:
    explicit COsLinuxToolLines(COsThread* a_posthreadTool);
    ~COsLinuxToolLines();
    COsLinuxToolLines(const COsLinuxToolLines&) = delete;
    COsLinuxToolLines& operator=(const COsLinuxToolLines&) = delete;

    // The next line (newline kept) into the 512-byte buffer: as SpawnReadLine,
    // 0 line, 5 time-out, 8 cancelled, 13 the tool ended, 1 failed.
    EOSSTS Next(char (&a_szLine)[512], uint32_t a_u32TimeoutMs);
    // The same into a buffer of the given size (at most the spawn's line
    // buffer): lines that do not fit it are skipped whole.
    EOSSTS Next(char* a_szLine, uint32_t a_u32Size, uint32_t a_u32TimeoutMs);

private:
    COsThread* m_posthreadTool;
    char* m_pchBuffer;
    bool m_blInLongLine = false; // the last piece was a long line without its end yet
};

// The USB devices present, once, from "lsusb -v".
class COsLinuxLsUsb
{
public:
    // With a filter list only devices found in it are collected, each merged
    // with its entry; null collects every device with nonzero ids.
    explicit COsLinuxLsUsb(COsDeviceList* a_posdevicelistFilter);
    ~COsLinuxLsUsb();
    COsLinuxLsUsb(const COsLinuxLsUsb&) = delete;
    COsLinuxLsUsb& operator=(const COsLinuxLsUsb&) = delete;

    // Runs the listing and returns the first record with the record list
    // locked, or null (also for an empty listing). End every walk with Unlock.
    OsUsbOpen* GetFirstAndLock();
    OsUsbOpen* GetNext(const OsUsbOpen* a_posusbopen);
    // Removes every record and releases the list when a walk holds it.
    void Unlock();
    // One line of the listing into the record: true when a device block ended.
    bool ParseLine(OsUsbOpen* a_posusbopen, const char* a_szLine);

    COsDeviceList* m_posdevicelistFilter;
    COsLnk* m_poslnk;
    bool m_blLocked;
    uint8_t m_bInBlock;
    int32_t m_i32Interface; // interface descriptor seen last in the block, -1 before any
    int32_t m_i32Endpoint;  // endpoint descriptor seen last within it, -1 before any
};

// The callback of a monitor: every event record, on the monitor thread,
// serialised by the monitor's callback lock.
using OsLinuxUdevadmCallback = void (*)(OsUsbFind* a_posusbfind, void* a_pvUser);

// Modes of a monitor.
enum eoslinuxudevadmmode : int32_t
{
    OS_UDEVADMMODE_USB = 1, // USB devices, "usb.list"
    OS_UDEVADMMODE_NIC = 2, // network adapters, "nic.list" (any value but 1)
};

class COsLinuxUdevadmImpl;

class COsLinuxUdevadm
{
public:
    // Only USB devices found in the filter list are reported (null: all).
    explicit COsLinuxUdevadm(COsDeviceList* a_posdevicelistFilter);
    // Stops a running monitor.
    ~COsLinuxUdevadm();
    COsLinuxUdevadm(const COsLinuxUdevadm&) = delete;
    COsLinuxUdevadm& operator=(const COsLinuxUdevadm&) = delete;

    // Starts the monitor thread and the tool and waits (with a time-out) until
    // both run: false when either failed, leaving the monitor idle. USB mode
    // keeps the caller's list (may be null) up to date, seeded with the devices
    // present at the start, and writes "usb.list"; network mode keeps an
    // adapter list of its own (GetAdapterList) and writes "nic.list". The
    // caller's list is never replaced or freed and must outlive MonitorStop.
    bool MonitorStart(int32_t a_eoslinuxudevadmmode, COsDeviceList* a_posdevicelistMonitored,
                      OsLinuxUdevadmCallback a_pfnCallback, void* a_pvUser);
    // Ends the tool and the thread; the adapter list goes with them.
    void MonitorStop();
    // The network monitor's adapter list while it runs (null otherwise).
    COsDeviceList* GetAdapterList();

    // One line of udevadm output into the record: true when an event record
    // is complete (a USB device, or a network adapter with a known wire).
    bool ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine);
    bool ParseLineNic(OsUsbFind* a_posusbfind, const char* a_szLine);
    // Appends the interface's Wi-Fi networks as <ssid> elements to the open
    // <nic> of the task: false when the interface name is refused.
    bool AddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask);

    COsLinuxUdevadmImpl* m_poslinuxudevadmimpl;
};

// The wire of a network interface name: 4 Wi-Fi for "wlan*" and "wl*" or an
// interface with a "wireless" folder in the kernel's interface folder, 2
// Ethernet for "eth*" and "en*" (letter case ignored), else 0. Names that are
// no valid interface name give 0.
int32_t OsLinuxNicWire(const char* a_szInterface);
// True for a name the kernel could give an interface: 1..15 bytes of
// letters, digits and "_-.:@", not starting with "-" and not "." or "..".
bool OsLinuxNicNameIsValid(const char* a_szInterface);
// The text of "nic.list" for the adapters of the list (null: none), built
// in the task, with the networks of each Wi-Fi adapter: tab-indented lines
// ending in CR LF, the last one without a line end. False when the text
// could not be built.
bool OsLinuxNicListText(COsDeviceList* a_posdevicelist, COsXmlTask* a_posxmltask, std::string* a_pstrText);
