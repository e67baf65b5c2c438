// The contract with a program family's own libraries, which lie outside this
// system: the "device" library and the optional "deviceevent" library in the
// "lib" folder of the family's folder under SystemDirectory.
//
// What they export (plain C names):
//   DeviceEvent         device library; only its presence counts (the
//                       service keeps the family's filter when it is there)
//   ScannerEntry        device library: one task text in, a reply text out
//   DeviceEventHttp     deviceevent library: the same shape
//   SimulationCallback  the library a host hands to the device object in
//                       simulation: stands in for the device's pipes
// A reply is owned by the library and read before the next call; it holds
// "<status>success</status>" (done) or "<status>busy</status>" (try again);
// null is a failure. A callback registered with the library is called with a
// callback text and a device record (which may be null), and returns nothing.
//
// Each library carries its device configuration as its "DEVICECONFIG"
// resource: in the device library a <devdevicelist> holding
// "<vqscannerservice>true</vqscannerservice>" says the family uses the
// scanner service; in the deviceevent library "BULKOUTINTERRUPT" selects
// DeviceEventHttp for events.
//
// A library is loaded only from the trusted folders (os_cosfilelibrary.h).
// A fault inside an entry can be caught only when it is a C++ exception; the
// call then counts as failed. Other faults end the process, as they would
// in the library's own use.
#pragma once

#include "os_cosfilelibrary.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>

struct OsUsbFind;

// The entries' shapes.
using OsDeviceEntryFn = const char* (*)(const char* a_szTask);
using OsDeviceCallbackFn = void (*)(const char* a_szText, OsUsbFind* a_posusbfind);

// What a reply says.
enum eosdevicereply : int32_t
{
    OS_DEVICEREPLY_FAILED = 0,  // no reply, or the entry failed
    OS_DEVICEREPLY_SUCCESS = 1, // "<status>success</status>"
    OS_DEVICEREPLY_BUSY = 2,    // "<status>busy</status>": try again
    OS_DEVICEREPLY_OTHER = 3,   // a reply with another or no status
};
eosdevicereply OsDeviceReplyStatus(const char* a_szReply);

// The requests of each entry, in the order the system sends them: opening
// (the device library's set-up of button monitoring, then the deviceevent
// library's), and closing.
extern const char* const g_aszDeviceEntryOpen[8];
extern const char* const g_aszDeviceEventOpen[3];
extern const char* const g_aszDeviceEntryClose[2];
extern const char* const g_aszDeviceEventClose[2];

// The path of a family's library ("device" or "deviceevent"): SystemDirectory,
// the family folder, "lib", the name with the library extension. Empty when
// a part is missing or is not one plain name, or the path does not fit.
void OsDeviceLibraryPath(char* a_szOut, size_t a_sizetOut, const char* a_szFamily, const char* a_szName);

class COsDeviceLibrary
{
public:
    COsDeviceLibrary() = default;
    ~COsDeviceLibrary() = default; // the held library is freed by its member
    COsDeviceLibrary(const COsDeviceLibrary&) = delete;
    COsDeviceLibrary& operator=(const COsDeviceLibrary&) = delete;

    // Loads the family's "device" library and looks up ScannerEntry, or the
    // "deviceevent" library and DeviceEventHttp. The deviceevent library is
    // loaded only once no copy of it is left in the process (checked every
    // second for up to 10 s). 0; 1 not loaded; 4 a copy is still loaded; 6
    // the entry is missing (the library is freed again).
    EOSSTS Load(const char* a_szFamily, const char* a_szName);
    // Sends one task: the reply (owned by the library) or null. A C++
    // exception thrown by the entry is caught and logged
    // ("scannerentry crashed..."): the answer is null.
    const char* Call(const char* a_szTask);
    // Sends one task and reads the reply's status.
    eosdevicereply Send(const char* a_szTask);

    // True when the device library exports DeviceEvent.
    bool ExportsDeviceEvent() const;
    // The library's SimulationCallback, or null.
    void* SimulationCallback() const;
    // "ScannerEntry" or "DeviceEventHttp" once loaded, else null.
    const char* EntryName() const { return m_szEntry; }
    const char* Path() const { return m_szPath; }
    bool IsLoaded() const { return m_osfilelibrary.IsLibraryLoaded(); }
    // Drops the entry and frees the library.
    void Free();

private:
    COsFileLibrary m_osfilelibrary;
    OsDeviceEntryFn m_pfnEntry = nullptr;
    const char* m_szEntry = nullptr;
    char m_szPath[512] = "";
};
