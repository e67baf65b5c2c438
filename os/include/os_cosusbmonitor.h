// The USB monitor of the scanner service: it follows the scanners that the
// still-image driver's registry entries list, keeps one record per attached
// scanner in its cache, rewrites "usb.list" and tells its owner of every
// scanner that came or went.
//
// Thread "usbmonitornew": opens the driver's instance list (HKLM
// "SYSTEM\CurrentControlSet\Services\usbscan\Enum") and watches it; it waits
// on the stop event and the watch; it scans at start when the list is not
// empty and about a second after each change; it ends on the stop event, on
// a thread command other than run, or when it cannot make its own objects.
// On Linux the entries are the USB layer's registry view (os_platusbview.h),
// so a hot-plug event is the change that wakes it.
//
// Callback contract. The callback runs on the monitor's thread and must not
// call back into the monitor's cache. Removals come first: a removed scanner
// is reported with a copy of its record (bValid 1, lPnp 2) while its entry is
// still in the locked cache, and removed right after. Then "usb.list" is
// rewritten. Then each added scanner is reported with its cached entry
// itself (lPnp 1), the cache locked; changes the callback makes to it stay,
// and lPnp is set back to 0 after the call.
//
// Locks: the scan list's lock is taken before the cache's, the cache's before
// the model list's; the cache lock is held during the callbacks.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstdint>

class COsDeviceList;
class COsThread;
struct OsPlatSync;

// The user value is pointer-sized: owners pass themselves.
using OsUsbMonitorCallback = void (*)(OsUsbFind* a_posusbfind, uintptr_t a_uptrUser);

// The parts of a driver instance path "USB\VID_vvvv&PID_pppp[&REV_rrrr]\instance".
struct OsUsbInstancePath
{
    char szHardware[128]; // "VID_vvvv&PID_pppp&REV_rrrr"
    char szInstance[128];
    uint32_t u32Vid;
    uint32_t u32Pid;
    uint32_t u32Revision; // 0 without "&REV_"
};

class COsUsbMonitor
{
public:
    // The model list is the owner's (not owned); its entry matching a newly
    // found scanner is the base of that scanner's record.
    explicit COsUsbMonitor(COsDeviceList* a_posdevicelistModels);
    ~COsUsbMonitor();
    COsUsbMonitor(const COsUsbMonitor&) = delete;
    COsUsbMonitor& operator=(const COsUsbMonitor&) = delete;

    // False when the construction failed (no stop event: nothing can start).
    bool IsValid() const { return m_blValid; }

    // Starts "usbmonitornew": 0 once the thread runs, 1 when it cannot.
    EOSSTS MonitorStart(OsUsbMonitorCallback a_pfnCallback, uintptr_t a_uptrUser);
    // Ends the thread (waiting up to 10 s); 0.
    EOSSTS MonitorStop();

    // Copies of the cached scanners (the caller deletes the list); null when
    // none or out of memory.
    COsDeviceList* CacheGetSnapshot();

    // Merges one scan into the cache as the thread does after each scan:
    // new scanners cached with lPnp 1, vanished ones reported and removed,
    // "usb.list" rewritten, additions reported. A scanner found under another
    // device file than the cached one (re-plugged) counts as removed and added.
    void UpdateCache(COsDeviceList* a_posdevicelistScan);

    // Parses a driver instance path: "USB\" first, then "VID_" and four
    // hexadecimal digits, "&PID_" and four, optionally "&REV_" and up to four,
    // then "\" and the instance name (no further "\"); each part at most 127
    // characters. False for anything else.
    static bool ParseInstancePath(const char* a_szPath, OsUsbInstancePath* a_posusbinstancepath);

private:
    static int32_t MonitorThread(COsThread* a_posthread);
    // One run of the thread: true when the list key vanished and the run is to restart.
    bool Run(COsThread* a_posthread, bool* a_pblEnd);
    // Scans the list once into the scan list: false when the thread must end.
    bool Scan(COsThread* a_posthread, COsDeviceList* a_posdevicelistScan, bool* a_pblRestart);
    // The record of one list entry, or false (logged) to skip it.
    bool ScanOne(COsThread* a_posthread, const char* a_szPath, OsUsbFind* a_posusbfind, bool* a_pblEnd);
    static void RemoveThunk(OsUsbFind* a_posusbfind, void* a_pvUser);
    // Waits on the stop event alone: true when it was signalled.
    bool StopSignalled(uint32_t a_u32TimeoutMs);

    OsPlatSync* m_posplatsyncStop; // auto-reset event, signalled to end the thread
    bool m_blValid = false;
    COsThread* m_posthread = nullptr;
    COsDeviceList* m_posdevicelistCache = nullptr;
    COsDeviceList* m_posdevicelistModels;
    OsUsbMonitorCallback m_pfnCallback = nullptr;
    uintptr_t m_uptrUser = 0;
};

// Makes the vendor and product ids of the usb models of every installed
// device family (and of the list, when given) count as scanners for the USB
// layer, whatever the class of their interfaces.
void OsUsbScannerIdsInstall(COsDeviceList* a_posdevicelistModels);
