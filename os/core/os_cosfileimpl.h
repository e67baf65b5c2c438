// The file object's private state and the helpers its units share.
#pragma once

#include "os_cosfile.h"
#include "os_cosfilelibrary.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

struct OsFileLockSlot
{
    uint32_t u32Offset;
    uint32_t u32Length; // 0: free slot
};

class COsFileImpl
{
public:
    char m_szName[OS_PATH_SIZE] = {};
    OsFileLockSlot m_aosfilelockslot[OS_FILE_LOCKSLOTS] = {};
    uint32_t m_u32PrintfSize = 65536;
    char* m_pszPrintf = nullptr;
    COsFile* m_posfile = nullptr;
    int m_iFd = -1;
    bool m_blWritable = false;      // byte-range locks are exclusive only on writable descriptors
    bool m_blDeleteOnClose = false;
    COsFileLibrary m_osfilelibrary; // the shared library this object holds, freed with it
};

// Status of a failed open, from errno.
EOSSTS OsFileStatusFromErrno(int a_iErrno);

// 100-ns units since 1601 <-> time since 1970.
uint64_t OsFileTimeFromTimespec(const struct timespec& a_timespec);
struct timespec OsFileTimespecFromFileTime(uint64_t a_u64FileTime);
// UTC record <-> time since 1970.
void OsFileRecordFromTimespec(const struct timespec& a_timespec, OsTimeRecord* a_ptimerecord);
struct timespec OsFileTimespecFromRecord(const OsTimeRecord* a_ptimerecord);

// Sleeps the calling thread (the lock retry pause).
void OsFileSleepMs(uint32_t a_u32Ms);
