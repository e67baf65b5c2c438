// Button monitoring of the scanner service: one cache per connected device,
// which opens a button session through the family's device library
// (os_cosdevicelibrary.h), turns the library's button callbacks into button
// events and starts the program a button names; and the manager that holds
// the caches and lets exactly one cache of a device (the one on the best
// wire) run the reconnection thread.
//
// Locks, in the order they may be taken:
//   1. the manager's operation mutex: New and Delete run one at a time, so a
//      cache collected under the list lock stays alive once it is released;
//   2. the manager's list lock (COsLnk): walks; never held while a
//      reconnection thread is stopped (that may take 70 s);
//   3. a cache's reconnection mutex: starting and stopping its thread (a
//      stop waits for the thread's end while holding it);
//   4. a cache's own mutex: every request to its library and the unloading
//      of the library, so no library is unloaded under a running call. It is
//      a blocking mutex, not a spin word: library calls take seconds;
//   5. a cache's thread mutex: only guards the thread pointer for the wake-up
//      of a connection-change callback (which may arrive while 4 is held by
//      the very thread that made the library call back).
// The live-cache registry (the callbacks' check of <userargumentptr>) is
// taken by a callback for the whole of its work and by a cache's
// destructor before anything else; it is never taken while 1 to 4 are
// waited for by its holder.
#pragma once

#include "os_cosdevicelibrary.h"
#include "os_cosusb.h"
#include "os_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class COsFile;
class COsLnk;
class COsThread;
class COsUsbPnpList;

// Sizes of the cache's texts.
constexpr size_t OS_MONITORCACHE_XMLSIZE = 65536;
constexpr size_t OS_MONITORCACHE_LOGGEDINSIZE = 16;
constexpr size_t OS_MONITORCACHE_SESSIONSIZE = 16;
constexpr size_t OS_MONITORCACHE_USERSIZE = 256;
constexpr size_t OS_MONITORCACHE_SERIALSIZE = 64;
// Arguments a button's program receives after its own path.
constexpr uint32_t OS_MONITORCACHE_MAXARGS = 16;
// Stop time-out of a reconnection thread.
constexpr int32_t OS_MONITORCACHE_STOPMS = 70000;

// True when a family name (a <folder> value, from files every user can
// write) is one plain path component: letters, digits, "_", "." and "-"
// only, at most 63 bytes, not "." or "..".
bool OsMonitorFamilyIsValid(const char* a_szFamily);

// The family name of a device text: its <folder> value as the device-list
// writer leaves it (inside CDATA). False when the element is missing or does
// not fit (the output empty) or is not one plain name (the output holds it
// for the caller's log line only: it must never reach a library or file path).
bool OsMonitorFamilyOf(const char* a_szXml, char* a_szOut, size_t a_sizetOut);

class COsMonitorCache
{
public:
    // Copies the texts (null counts as empty), derives wire, ids and serial
    // number from the device text and opens its own pnp list.
    COsMonitorCache(uint8_t a_u8StartPrograms, const char* a_szXml, const char* a_szLoggedIn,
                    const char* a_szSessionId, const char* a_szUserName);
    // Stops the reconnection thread, closes button monitoring, closes the list.
    ~COsMonitorCache();
    COsMonitorCache(const COsMonitorCache&) = delete;
    COsMonitorCache& operator=(const COsMonitorCache&) = delete;

    // Opens button monitoring through the family's library: false only when
    // resourcelock, sessionbegin or a registercallback fails.
    bool InitializeButtonMonitoring();
    // Closes button monitoring and unloads the library. With a device record
    // only for a device of the cache's vid and pid (false otherwise). With
    // the active-only flag nothing is done when monitoring is not open.
    // Serialised with InitializeButtonMonitoring by the cache's mutex.
    bool CleanupButtonMonitoring(bool a_blActiveOnly, const OsUsbFind* a_posusbfind);
    // Sends one task to the library's entry: the reply (the library's, or
    // the fixed failure reply). Busy replies are retried a_u32Attempts times
    // in all, a_u32DelayMs apart. The caller holds the cache's mutex.
    const char* SendTask(char* a_szTask, size_t a_sizetTask, uint32_t a_u32Attempts, uint32_t a_u32DelayMs);

    // The callbacks handed to the library (OsDeviceCallbackFn).
    static void ButtonEventCallback(const char* a_szText, OsUsbFind* a_posusbfind);
    static void ConnectionChangeCallback(const char* a_szText, OsUsbFind* a_posusbfind);
    // A pressed button: the slot's events, the family's ".events" file and
    // the button's program.
    void ButtonEvent(const char* a_szText, const OsUsbFind* a_posusbfind);
    // The <button> definition of the callback's button in the family's
    // ".buttons" file: true with it copied out.
    static bool ButtonFind(const char* a_szXml, const char* a_szText, char* a_szOut, size_t a_sizetOut);
    // True when both device texts name the same device (wire, vid, pid and
    // serial number; letters in any case; an empty serial number matches any).
    static bool IsDevice(const char* a_szXml1, const char* a_szXml2);
    // Stores the user state (all null: keeps the stored one), rewrites
    // "user.list" and tells a library on the event road.
    void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
    // The connection-change test of the callback without its checks: wakes
    // the reconnection thread when the text reports the device off-line.
    void WakeOnOffline(const char* a_szText);
    // Hands the family's ".buttons" description to the library (between a
    // resourcelock and a resourceunlock of its own with the flag).
    bool UpdateOcp(bool a_blWithLock);

    // Reconnection (os_cosmonitorreconnect.cpp).
    void ReconnectionStart();
    bool ReconnectionStop();
    static int32_t ReconnectionThreadProc(COsThread* a_posthread);
    void ReconnectionThread(COsThread* a_posthread);
    // Starts the button's program as the logged-in user: true when started.
    bool ProgramStart(const char* a_szButton);

    eosusbwire GetWire() const { return m_eosusbwire; }
    uint32_t GetVid() const { return m_u32Vid; }
    uint32_t GetPid() const { return m_u32Pid; }
    const char* GetSerialNumber() const { return m_szSerialNumber; }
    const char* GetXml() const { return m_szXml; }
    // True while a reconnection thread is recorded.
    bool HasReconnectionThread();
    // True when a stop timed out and the thread was left running: the cache
    // must then stay in memory.
    bool IsThreadDetached() const { return m_blThreadDetached.load(); }

    // Whether the pointer is a cache alive in this process (the check of a
    // callback's <userargumentptr>).
    static bool IsLive(const COsMonitorCache* a_posmonitorcache);

private:
    bool CleanupLocked(bool a_blActiveOnly);
    bool InitializeEventRoad(const char* a_szFolder);
    bool InitializeDriverRoad(const char* a_szFolder);
    void UserChangedLocked();
    bool SendOk(const char* a_szRequest, char* a_szTask, size_t a_sizetTask, uint32_t a_u32Attempts,
                uint32_t a_u32DelayMs, const char* a_szFailure);
    void WakeThread();
    bool UpdateOcpLocked(bool a_blWithLock);
    void StartButtonsMonitor(const char* a_szFolder);
    void CloseButtonsMonitor();
    static int32_t ButtonsChanged(COsFile* a_posfile);

    char* m_szXml;                     // OS_MONITORCACHE_XMLSIZE
    COsDeviceLibrary* m_posdevicelibrary; // loaded library, or null
    COsFile* m_posfileButtons;         // folder monitor of the ".buttons" files
    std::atomic<bool> m_blButtonsClosing; // its callback must give up waiting for the cache
    std::atomic<bool> m_blButtonsStarting; // its first call comes while the watch starts
    std::atomic<uint32_t> m_u32TaskId;
    std::mutex m_mutex;                // the cache lock (see the file's head)
    std::atomic<uint8_t> m_u8Monitoring;
    COsUsbPnpList* m_posusbpnplist;
    uint8_t m_u8StartPrograms;
    uint16_t m_u16ButtonsChecksum;
    char* m_szPanelTask;               // OS_MONITORCACHE_XMLSIZE
    std::atomic<uint8_t> m_u8InterfaceOpen;
    std::atomic<uint8_t> m_u8ResourceLocked;
    std::atomic<uint8_t> m_u8MonitorBegun;
    char m_szLoggedIn[OS_MONITORCACHE_LOGGEDINSIZE];
    char m_szSessionId[OS_MONITORCACHE_SESSIONSIZE];
    char m_szUserName[OS_MONITORCACHE_USERSIZE];
    std::mutex m_mutexReconnect;       // orders ReconnectionStart and ReconnectionStop
    std::mutex m_mutexThread;          // guards m_posthreadReconnect
    COsThread* m_posthreadReconnect;
    std::atomic<uint8_t> m_u8ThreadStarted;
    std::atomic<bool> m_blThreadDetached;
    eosusbwire m_eosusbwire;
    uint32_t m_u32Vid;
    uint32_t m_u32Pid;
    char m_szSerialNumber[OS_MONITORCACHE_SERIALSIZE];
};

class COsMonitorCacheMgr
{
public:
    COsMonitorCacheMgr();
    // Deletes every cache, then the list.
    ~COsMonitorCacheMgr();
    COsMonitorCacheMgr(const COsMonitorCacheMgr&) = delete;
    COsMonitorCacheMgr& operator=(const COsMonitorCacheMgr&) = delete;

    // Creates and lists a cache; with the reconnection flag the cache of the
    // device's ids on the lowest wire (the newest among equals) runs the
    // reconnection thread and the others' threads are stopped. Null on failure.
    COsMonitorCache* New(uint8_t a_u8StartPrograms, uint8_t a_u8Reconnection, const char* a_szXml,
                         const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
    // Unlists and deletes the cache (nulling the pointer); a thread it ran
    // passes to the best remaining cache of the same device.
    void Delete(COsMonitorCache** a_pposmonitorcache);
    // A walk over the caches under the list lock: the first cache (null when
    // none; the lock is held either way until Unlock).
    COsMonitorCache* GetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine);
    COsMonitorCache* GetNext();
    void Unlock();

private:
    COsLnk* m_poslnk;  // items: COsMonitorCache* (native pointers)
    void* m_pvCursor;  // the current item of a walk
    bool m_blLocked;   // a walk holds the list lock
    std::mutex m_mutexOps;
};
