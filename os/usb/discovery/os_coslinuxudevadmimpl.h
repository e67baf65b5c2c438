// State of a udevadm monitor (os_coslinuxudevadm.cpp).
//
// Locks: m_mutexState guards the start state, the spawned and stopping
// flags and the seeded gate; it is never held while a tool runs a line or a
// callback runs. m_lockCallback serialises the callback (taken after any list
// lock is released). The monitored list and the adapter list are written by
// the monitor thread only (after the start's seeding, which the thread waits
// for), through the lists' own locks.
#pragma once

#include "os_coslinuxdiscovery.h"
#include "os_cossync.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class COsLinuxUdevadmImpl
{
public:
    // Start state of the monitor thread.
    enum : int32_t
    {
        STARTING = 0, // not yet known
        RUNNING = 1,  // the tool runs and the thread reads it
        FAILED = 2,   // the thread ended before it ran (no object, no tool)
    };

    COsDeviceList* m_posdevicelistFilter = nullptr;
    int32_t m_eoslinuxudevadmmode = 0;
    COsDeviceList* m_posdevicelistMonitored = nullptr; // the caller's (USB mode); never freed here
    COsDeviceList* m_posdevicelistAdapters = nullptr;  // own adapter list (network mode)
    OsLinuxUdevadmCallback m_pfnCallback = nullptr;
    void* m_pvUser = nullptr;
    OsSpinWord m_lockCallback{0};

    COsThread* m_posthreadTool = nullptr;    // holds the udevadm child
    COsThread* m_posthreadMonitor = nullptr; // runs the monitor

    std::mutex m_mutexState;
    std::condition_variable m_condvarState;
    int32_t m_i32Started = STARTING;
    bool m_blSpawned = false;  // the tool was spawned: a stop must cancel its read
    bool m_blStopping = false; // MonitorStop began: no spawn, no more waiting
    bool m_blSeeded = false;   // the start's devices are in the monitored list

    // Parser state: inside an event, and the event's subsystem and device type.
    uint8_t m_bInEvent = 0;
    char m_szSubsystem[32] = "";
    char m_szDevtype[32] = "";

    // The nic.list text last written, and its 16-bit checksum.
    uint16_t m_u16NicChecksum = 0;
    bool m_blNicWritten = false;
    std::string m_strNicText;

    // Marks the start state and wakes the starter.
    void SetStarted(int32_t a_i32Started);
    // Calls the callback under the callback lock (no-op without one).
    void Callback(OsUsbFind* a_posusbfind);
    // The line parsers of the monitor (os_coslinuxudevadmparse.cpp).
    bool ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine);
    bool ParseLineNic(OsUsbFind* a_posusbfind, const char* a_szLine);
};

// The Wi-Fi networks of the interface as <ssid> elements of the open <nic>
// (os_coslinuxniclist.cpp): false when the interface name is refused.
bool OsLinuxAddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask);
