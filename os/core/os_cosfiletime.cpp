// Conversions between file times, UTC records and the platform's times.
#include "os_cosfileimpl.h"

#include "os_costime.h"
#include "os_platclock.h"

#include <cerrno>

// Maps errno values to status codes and converts between Unix timespecs, UTC records and file
// times, which count 100 ns units from 1601. The file time is the middle step: records and
// timespecs are turned into each other by way of it.
EOSSTS OsFileStatusFromErrno(int a_iErrno)
{
    switch (a_iErrno)
    {
        case ENOENT:
        case ENOTDIR: return OS_STS_FILENOTFOUND;
        case EACCES:
        case EPERM:
        case ELOOP: // a link refused where links are not followed
        case EROFS: return OS_STS_ACCESSDENIED;
        default: return OS_STS_FAILURE;
    }
}

uint64_t OsFileTimeFromTimespec(const struct timespec& a_timespec)
{
    if (static_cast<int64_t>(a_timespec.tv_sec) < -static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH / 10000000ull))
    {
        return 0; // before 1601
    }
    return OsTimeFileTimeFromUnix(a_timespec.tv_sec, static_cast<uint32_t>(a_timespec.tv_nsec));
}

struct timespec OsFileTimespecFromFileTime(uint64_t a_u64FileTime)
{
    int64_t i64Units = static_cast<int64_t>(a_u64FileTime) - static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH);
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(i64Units / 10000000LL);
    int64_t i64Rest = i64Units % 10000000LL;
    // Division rounds toward zero, but tv_nsec may not be negative, so a second is borrowed. One
    // unit before 1970 gives quotient 0 and rest -1, which become tv_sec -1 and tv_nsec 999999900.
    if (i64Rest < 0)
    {
        i64Rest += 10000000LL;
        --ts.tv_sec;
    }
    ts.tv_nsec = static_cast<long>(i64Rest * 100);
    return ts;
}

void OsFileRecordFromTimespec(const struct timespec& a_timespec, OsTimeRecord* a_ptimerecord)
{
    OsTimeFromFileTime(OsFileTimeFromTimespec(a_timespec), a_ptimerecord);
}

struct timespec OsFileTimespecFromRecord(const OsTimeRecord* a_ptimerecord)
{
    uint64_t u64FileTime = 0;
    OsTimeToFileTime(a_ptimerecord, &u64FileTime);
    return OsFileTimespecFromFileTime(u64FileTime);
}

void OsFileSleepMs(uint32_t a_u32Ms)
{
    OsPlatSleepMs(a_u32Ms);
}
