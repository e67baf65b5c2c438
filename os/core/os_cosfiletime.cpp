// Conversions between file times, UTC records and the platform's times.
#include "os_cosfileimpl.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace
{
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t s_u64EpochDelta = 11644473600ull;
} // namespace

EOSSTS OsFileStatusFromErrno(int a_iErrno)
{
    switch (a_iErrno)
    {
        case ENOENT:
        case ENOTDIR: return OS_STS_FILENOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS: return OS_STS_ACCESSDENIED;
        default: return OS_STS_FAILURE;
    }
}

uint64_t OsFileTimeFromTimespec(const struct timespec& a_timespec)
{
    int64_t i64Seconds = static_cast<int64_t>(a_timespec.tv_sec) + static_cast<int64_t>(s_u64EpochDelta);
    if (i64Seconds < 0)
    {
        return 0;
    }
    return static_cast<uint64_t>(i64Seconds) * 10000000ull + static_cast<uint64_t>(a_timespec.tv_nsec) / 100u;
}

struct timespec OsFileTimespecFromFileTime(uint64_t a_u64FileTime)
{
    struct timespec ts = {};
    ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(a_u64FileTime / 10000000ull) -
                                    static_cast<int64_t>(s_u64EpochDelta));
    ts.tv_nsec = static_cast<long>((a_u64FileTime % 10000000ull) * 100u);
    return ts;
}

void OsFileRecordFromTimespec(const struct timespec& a_timespec, OsTimeRecord* a_ptimerecord)
{
    struct tm tmUtc = {};
    time_t timeSeconds = a_timespec.tv_sec;
    gmtime_r(&timeSeconds, &tmUtc);
    a_ptimerecord->u16Year = static_cast<uint16_t>(tmUtc.tm_year + 1900);
    a_ptimerecord->u16Month = static_cast<uint16_t>(tmUtc.tm_mon + 1);
    a_ptimerecord->u16DayOfWeek = static_cast<uint16_t>(tmUtc.tm_wday);
    a_ptimerecord->u16Day = static_cast<uint16_t>(tmUtc.tm_mday);
    a_ptimerecord->u16Hour = static_cast<uint16_t>(tmUtc.tm_hour);
    a_ptimerecord->u16Minute = static_cast<uint16_t>(tmUtc.tm_min);
    a_ptimerecord->u16Second = static_cast<uint16_t>(tmUtc.tm_sec);
    a_ptimerecord->u16Millisecond = static_cast<uint16_t>(a_timespec.tv_nsec / 1000000);
}

struct timespec OsFileTimespecFromRecord(const OsTimeRecord* a_ptimerecord)
{
    struct tm tmUtc = {};
    tmUtc.tm_year = a_ptimerecord->u16Year - 1900;
    tmUtc.tm_mon = a_ptimerecord->u16Month - 1;
    tmUtc.tm_mday = a_ptimerecord->u16Day;
    tmUtc.tm_hour = a_ptimerecord->u16Hour;
    tmUtc.tm_min = a_ptimerecord->u16Minute;
    tmUtc.tm_sec = a_ptimerecord->u16Second;
    struct timespec ts = {};
    ts.tv_sec = timegm(&tmUtc);
    ts.tv_nsec = static_cast<long>(a_ptimerecord->u16Millisecond) * 1000000;
    return ts;
}

void OsFileSleepMs(uint32_t a_u32Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(a_u32Ms));
}
