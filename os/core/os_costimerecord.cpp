#include "os_costime.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <sys/time.h>

#include <cstring>

namespace
{
void FillRecord(OsTimeRecord* a_ptimerecord, const struct tm& a_tm, int a_iMillisecond)
{
    a_ptimerecord->u16Year = static_cast<uint16_t>(a_tm.tm_year + 1900);
    a_ptimerecord->u16Month = static_cast<uint16_t>(a_tm.tm_mon + 1);
    a_ptimerecord->u16DayOfWeek = static_cast<uint16_t>(a_tm.tm_wday);
    a_ptimerecord->u16Day = static_cast<uint16_t>(a_tm.tm_mday);
    a_ptimerecord->u16Hour = static_cast<uint16_t>(a_tm.tm_hour);
    a_ptimerecord->u16Minute = static_cast<uint16_t>(a_tm.tm_min);
    a_ptimerecord->u16Second = static_cast<uint16_t>(a_tm.tm_sec);
    a_ptimerecord->u16Millisecond = static_cast<uint16_t>(a_iMillisecond);
}

EOSSTS GetNow(OsTimeRecord* a_ptimerecord, uint64_t* a_pu64Micro, bool a_blLocal)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmNow;
    if (!(a_blLocal ? localtime_r(&tv.tv_sec, &tmNow) : gmtime_r(&tv.tv_sec, &tmNow)))
    {
        OS_LOG(OS_LOG_ERROR, "localtime failed...");
        return OS_STS_FAILURE;
    }
    FillRecord(a_ptimerecord, tmNow, static_cast<int>(tv.tv_usec / 1000));
    if (a_pu64Micro)
    {
        *a_pu64Micro = static_cast<uint64_t>(tv.tv_usec % 1000);
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsTimeGetLocal(OsTimeRecord* a_ptimerecord, time_t a_timeSeconds, uint64_t* a_pu64Micro)
{
    if (a_pu64Micro)
    {
        *a_pu64Micro = 0;
    }
    if (!a_ptimerecord)
    {
        OS_LOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARGUMENT;
    }
    if (a_timeSeconds)
    {
        struct tm tmGiven;
        if (!localtime_r(&a_timeSeconds, &tmGiven))
        {
            OS_LOG(OS_LOG_ERROR, "localtime failed...");
            return OS_STS_FAILURE;
        }
        FillRecord(a_ptimerecord, tmGiven, 0);
        return OS_STS_SUCCESS;
    }
    return GetNow(a_ptimerecord, a_pu64Micro, true);
}

EOSSTS OsTimeGetUtc(OsTimeRecord* a_ptimerecord, uint64_t* a_pu64Micro)
{
    if (a_pu64Micro)
    {
        *a_pu64Micro = 0;
    }
    if (!a_ptimerecord)
    {
        OS_LOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARGUMENT;
    }
    return GetNow(a_ptimerecord, a_pu64Micro, false);
}

EOSSTS OsTimeToString(const OsTimeRecord* a_ptimerecord, char* a_szTime, size_t a_sizetTime)
{
    if (!a_szTime || !a_ptimerecord)
    {
        OS_LOG(OS_LOG_WARNING, "a_szTime is null...");
        return OS_STS_FAILURE;
    }
    if (a_sizetTime <= 18)
    {
        OS_LOG(OS_LOG_WARNING, "a_lTimeSize must be at least 18...%d", static_cast<int>(a_sizetTime));
        return OS_STS_FAILURE;
    }
    std::memset(a_szTime, 0, a_sizetTime);
    SStrPrintf(a_szTime, a_sizetTime - 1, "%04d%02d%02d%02d%02d%02d%03d", a_ptimerecord->u16Year,
               a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
               a_ptimerecord->u16Second, a_ptimerecord->u16Millisecond);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeToStringMicro(const OsTimeRecord* a_ptimerecord, uint64_t a_u64Micro, char* a_szTime,
                           size_t a_sizetTime)
{
    if (!a_szTime || !a_ptimerecord)
    {
        OS_LOG(OS_LOG_WARNING, "a_szTime is null...");
        return OS_STS_FAILURE;
    }
    if (a_sizetTime <= 21)
    {
        OS_LOG(OS_LOG_WARNING, "a_lTimeSize must be at least 21...%d", static_cast<int>(a_sizetTime));
        return OS_STS_FAILURE;
    }
    std::memset(a_szTime, 0, a_sizetTime);
    SStrPrintf(a_szTime, a_sizetTime, "%04d%02d%02d%02d%02d%02d%03d%03u", a_ptimerecord->u16Year,
               a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
               a_ptimerecord->u16Second, a_ptimerecord->u16Millisecond, static_cast<uint32_t>(a_u64Micro));
    return OS_STS_SUCCESS;
}
