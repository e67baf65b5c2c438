// The file object's private state and the helpers its units share.
#pragma once

#include "os_cosfile.h"
#include "os_cosfilelibrary.h"

#include <sys/stat.h>

#include <atomic>

#include <cstdint>
#include <ctime>

struct OsFileLockSlot
{
    uint32_t u32Offset;
    uint32_t u32Length; // 0: free slot
};

class COsFileMonitor;

class COsFileImpl
{
public:
    char m_szName[OS_PATH_SIZE] = {};
    char m_szAbsolute[OS_PATH_SIZE] = {}; // the name made absolute at open: what delete-on-close removes
    OsFileLockSlot m_aosfilelockslot[OS_FILE_LOCKSLOTS] = {};
    uint32_t m_u32PrintfSize = 65536;
    char* m_pszPrintf = nullptr;
    COsFile* m_posfile = nullptr;
    int m_iFd = -1;
    bool m_blWritable = false;      // byte-range locks are exclusive only on writable descriptors
    bool m_blDeleteOnClose = false;
    COsFileLibrary m_osfilelibrary; // the shared library this object holds, freed with it
    // The watch (os_cosfilemonitorimpl.h), null while idle; set and cleared by
    // the owner's thread, read by the watch's callbacks as well.
    std::atomic<COsFileMonitor*> m_posfilemonitor{nullptr};
};

// Status of a failed open, from errno.
EOSSTS OsFileStatusFromErrno(int a_iErrno);

// 100-ns units since 1601 <-> time since 1970.
uint64_t OsFileTimeFromTimespec(const struct timespec& a_timespec);
struct timespec OsFileTimespecFromFileTime(uint64_t a_u64FileTime);
// UTC record <-> time since 1970.
void OsFileRecordFromTimespec(const struct timespec& a_timespec, OsTimeRecord* a_ptimerecord);
struct timespec OsFileTimespecFromRecord(const OsTimeRecord* a_ptimerecord);

// The absolute, normalised form of a caller's path (OS_PATH_SIZE bytes), a
// relative one joined to the current folder: 0; 3 for a null or empty path;
// 1 when it does not fit. Both failures log and leave the output empty, so
// nothing that writes or deletes ever falls back on the current folder.
EOSSTS OsFilePathAbsolute(const char* a_szPath, char* a_szAbsolute);

// How many entries the searches of the calling thread have left out so far
// because their full path did not fit a record (each with a log line). A walk
// that must not silently miss an entry compares the count before and after.
uint32_t OsFileFindOverlongCount();

// Opens (O_PATH) the folder at the absolute path level by level from "/",
// refusing a symbolic link at any level below the trusted part of the path
// (errno ELOOP); with the create flag missing levels are made, mode 0777 and
// the security attributes applied through the descriptor, and *a_pblCreated
// (may be null) tells whether any was. -1 with errno on failure.
int OsFileWalkDirectory(const char* a_szAbsolute, bool a_blCreate, const OsSecurityAttributes* a_possecurity,
                        bool* a_pblCreated);
// Opens the parent folder of the absolute path the same way (no creation) and
// copies the last component into a_szName: the descriptor, or -1 with errno.
int OsFileWalkParent(const char* a_szAbsolute, char* a_szName, size_t a_sizetName);
// Opens the absolute path with the flags (mode 0666 when creating), its
// folder reached as above: the descriptor, or -1 with errno.
int OsFileOpenAbsolute(const char* a_szAbsolute, int a_iFlags);
// OsFileCreateDirectory that also hands out (when a_piFd is not null) the
// descriptor (O_PATH) of the folder as the walk reached it, made or found
// (-1 on failure), so that the caller never needs its path again.
EOSSTS OsFileCreateDirectoryFd(const char* a_szPath, const OsSecurityAttributes* a_possecurity, int* a_piFd);

// Delete-on-close: removes the absolute name only while it still names the
// open file (after a rename or a replacement, another file carries it and stays).
void OsFileUnlinkIfSame(const char* a_szAbsolute, int a_iFd);

// Sleeps the calling thread (the lock retry pause).
void OsFileSleepMs(uint32_t a_u32Ms);
