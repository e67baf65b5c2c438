// The state of one file or folder watch, shared by its units:
// os_cosfilemonitor.cpp (start, stop, information, change lists),
// os_cosfilemonitorthreads.cpp (the two threads) and
// os_cosfilemonitorscan.cpp (patterns and the folder scan).
//
// Threads. A watch runs two threads of its own:
//   - the monitor thread ("monitorfile-<name>" or "monitorfolder-<name>")
//     waits on the stop event and the folder's change descriptor
//     (os_platwatch.h). For a change of a watched name it counts a notice and
//     wakes the events thread. A failure of the watch (the folder gone, a
//     failed read) is reported to the callback with status 257 and ends it.
//   - the events thread ("COsFileImpl::Monitor(events)") waits on its wake
//     event, pauses 100 ms so that a burst of changes can end, takes every
//     notice counted so far at once, scans once and calls back when the scan
//     found a real change. A burst of writes thus costs a scan or two, not
//     one per write.
// The owner's thread starts the watch, makes the first call of the callback
// and stops the watch.
//
// Lifetime. MonitorStop on the owner's thread stops both threads and frees
// the state. A stop asked from inside a callback, or a callback result of 8,
// only raises the stop flag: the events thread then ends the monitor thread,
// frees the tracked records as it leaves and ends; the owner frees what is
// left at its next MonitorStop, a new start, or the end of the object. No
// thread ever frees what another thread still uses.
//
// Locks. m_mutexRecords guards m_vrecord; it is held during a scan and while
// a change list is copied or trimmed, never while the callback runs. The
// flags and counters shared by the threads are atomics; everything else is
// written before the threads start and only read afterwards.
#pragma once

#include "os_cosfile.h"
#include "os_costhread.h"
#include "os_platsync.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One tracked file of a folder watch.
struct OsFileMonitorRecord
{
    std::string strPath;
    eosfilemonitorstate eosfilemonitorstateRecord;
    uint64_t u64Size;
    uint64_t u64Hash;
    bool blSeen;
};

class COsFileMonitor
{
public:
    COsFileMonitor() = default;
    ~COsFileMonitor();
    COsFileMonitor(const COsFileMonitor&) = delete;
    COsFileMonitor& operator=(const COsFileMonitor&) = delete;

    // Fixed at the start.
    COsFile* m_posfile = nullptr;
    bool m_blFolder = false;
    char m_szTag[64] = {};
    char m_szWatched[OS_PATH_SIZE] = {}; // the file, or the folder followed by "/*" (what MonitorInfo shows)
    char m_szTarget[OS_PATH_SIZE] = {};  // the file or the folder itself, absolute
    char m_szFolder[OS_PATH_SIZE] = {};  // the folder the change descriptor watches
    char m_szName[OS_PATH_SIZE] = {};    // file watch: the file's name in that folder
    char m_szPatternText[256] = {};      // the patterns, lower case, split at ";"
    const char* m_apszPattern[OS_FILEMONITOR_PATTERNS] = {};
    uint32_t m_u32Patterns = 0;
    OsFileMonitorCallback m_pfnCallback = nullptr;
    void* m_pvUser = nullptr;

    // The threads (created by the start, joined by the owner's stop).
    std::unique_ptr<COsThread> m_posthreadMonitor;
    std::unique_ptr<COsThread> m_posthreadEvents;
    OsPlatSync m_osplatsyncStop;
    std::atomic<int> m_iWatchFd{-1};

    // Shared by the threads.
    std::atomic<bool> m_blStop{false};
    std::atomic<bool> m_blInCallback{false};  // only during the first call
    bool m_blMonitorEnded = false; // the monitor thread's loop has ended (under m_mutexEnded)
    std::mutex m_mutexEnded;
    std::condition_variable m_conditionEnded;
    std::atomic<uint32_t> m_u32Notices{0};
    std::atomic<uint32_t> m_u32Status{OS_STS_SUCCESS};

    // File watch: the last-write time last seen (monitor thread only).
    struct timespec m_timespecModified = {};

    // Folder watch: the tracked files.
    std::mutex m_mutexRecords;
    std::vector<OsFileMonitorRecord> m_vrecord;
};

// Which callback, if any, the calling thread is inside of.
enum eosfilemonitorcall : int32_t
{
    OS_FILEMONITORCALL_NONE = 0,
    OS_FILEMONITORCALL_FIRST = 1,   // the synchronous first call
    OS_FILEMONITORCALL_CHANGE = 2,  // after a change found by a scan
    OS_FILEMONITORCALL_FAILURE = 3, // the watch failed (status 257)
};

// The watch whose callback the calling thread runs (null when none) and the kind of that call.
COsFileMonitor* OsFileMonitorCurrent(eosfilemonitorcall* a_peosfilemonitorcall);

// Calls the callback on the calling thread, marking the thread as inside it: its result.
int32_t OsFileMonitorCall(COsFileMonitor* a_posfilemonitor, eosfilemonitorcall a_eosfilemonitorcall);

// Starts the two threads: 0, or the failing start's result (nothing left running).
EOSSTS OsFileMonitorStartThreads(COsFileMonitor* a_posfilemonitor, const char* a_szThreadName);

// Raises the stop flag and signals the stop event.
void OsFileMonitorRequestStop(COsFileMonitor* a_posfilemonitor);

// Splits the ";"-separated patterns (lower case) into the table; more than
// the table holds are ignored with a log line. No pattern: "*".
void OsFileMonitorSetPatterns(COsFileMonitor* a_posfilemonitor, const char* a_szPatterns);

// True when the entry name matches one of the patterns (folder watch) or is
// the watched file's name (file watch).
bool OsFileMonitorWants(const COsFileMonitor* a_posfilemonitor, const char* a_szName);

// Scans the folder and updates the records (the caller holds m_mutexRecords):
// true when a file was added, changed or removed. With the first-scan flag
// every file found is tracked as unchanged.
bool OsFileMonitorScanLocked(COsFileMonitor* a_posfilemonitor, bool a_blFirst);

// Drops the records of removed files (the caller holds m_mutexRecords).
void OsFileMonitorDropRemovedLocked(COsFileMonitor* a_posfilemonitor);

// The size and a 64-bit hash of the content of a regular file, opened from
// the folder descriptor without following a link or blocking (a FIFO or a
// device is refused before it is read). False when it is not a regular file
// or cannot be read.
bool OsFileMonitorHashFile(int a_iFolderFd, const char* a_szName, uint64_t* a_pu64Size, uint64_t* a_pu64Hash);

// The 64-bit hash that judges a content change (FNV-style over 8-byte words,
// then single bytes; the running value starts at OS_FILEMONITOR_HASHSEED).
// Blocks must be fed at the same boundaries for the same content.
constexpr uint64_t OS_FILEMONITOR_HASHSEED = 0xcbf29ce484222325ull;
uint64_t OsFileMonitorHash(uint64_t a_u64Hash, const void* a_pvData, size_t a_sizetData);
