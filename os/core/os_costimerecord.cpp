/*
 * Fills date records from the system clock and converts them to and from text, Unix seconds and
 * file times. Unix seconds are the hub: both file-time conversions go through OsTimeToTimeT or
 * OsTimeFromTimeT, which read the record as UTC because it holds no zone. That hub carries whole
 * seconds, so the file-time functions add the milliseconds themselves. Microseconds have no place
 * in the record and travel in a separate argument. Comparison works on the fields within one day
 * and on file times otherwise.
 */
#include "os_costime.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <time.h>

#include <cstdint>
#include <cstring>

namespace
{
// struct tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2. It has
// no milliseconds, hence the extra argument.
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
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    if (!(a_blLocal ? localtime_r(&ts.tv_sec, &tmNow) : gmtime_r(&ts.tv_sec, &tmNow)))
    {
        OS_LOG(OS_LOG_ERROR, "localtime failed...");
        return OS_STS_FAILURE;
    }
    // The microseconds are only the part below the millisecond: 123456789 ns gives 123 ms here and
    // 456 in a_pu64Micro.
    FillRecord(a_ptimerecord, tmNow, static_cast<int>(ts.tv_nsec / 1000000));
    if (a_pu64Micro)
    {
        *a_pu64Micro = static_cast<uint64_t>((ts.tv_nsec / 1000) % 1000);
    }
    return OS_STS_SUCCESS;
}

// Reads exactly the digits of a field; false on anything else or out of range.
bool ReadField(const char* a_szText, size_t a_sizetDigits, int a_iMin, int a_iMax, uint16_t* a_pu16)
{
    int iValue = 0;
    for (size_t sizet = 0; sizet < a_sizetDigits; ++sizet)
    {
        // The terminator is not a digit either, so a short text ends the loop before anything
        // behind it is read.
        if (a_szText[sizet] < '0' || a_szText[sizet] > '9')
        {
            return false;
        }
        iValue = iValue * 10 + (a_szText[sizet] - '0');
    }
    if (iValue < a_iMin || iValue > a_iMax)
    {
        return false;
    }
    *a_pu16 = static_cast<uint16_t>(iValue);
    return true;
}

// The month must be 1 to 12, as it indexes the table. The century rule makes 2000 a leap year and
// 1900 a common one.
int DaysInMonth(int a_iYear, int a_iMonth)
{
    static const int s_aiDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool blLeap = (a_iYear % 4 == 0 && a_iYear % 100 != 0) || a_iYear % 400 == 0;
    return a_iMonth == 2 && blLeap ? 29 : s_aiDays[a_iMonth - 1];
}

// Reverses FillRecord but leaves out the weekday, which timegm ignores, and the milliseconds.
// Fields are not checked: timegm normalizes them, so month 0 becomes December of the year before.
struct tm TmFromRecord(const OsTimeRecord* a_ptimerecord)
{
    struct tm tmRecord = {};
    tmRecord.tm_year = a_ptimerecord->u16Year - 1900;
    tmRecord.tm_mon = a_ptimerecord->u16Month - 1;
    tmRecord.tm_mday = a_ptimerecord->u16Day;
    tmRecord.tm_hour = a_ptimerecord->u16Hour;
    tmRecord.tm_min = a_ptimerecord->u16Minute;
    tmRecord.tm_sec = a_ptimerecord->u16Second;
    return tmRecord;
}
} // namespace

EOSSTS OsTimeGetLocal(OsTimeRecord* a_ptimerecord, time_t a_timeSeconds, uint64_t* a_pu64Micro)
{
    // Cleared before any check, so the caller has a defined value on failure and for a given time,
    // which has no microseconds.
    if (a_pu64Micro)
    {
        *a_pu64Micro = 0;
    }
    if (!a_ptimerecord)
    {
        OS_LOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARGUMENT;
    }
    // Zero asks for the current time, so the first second of 1970 cannot be requested through this
    // argument.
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
    // With a four-digit year the text has 17 digits, such as 20240305070809045, and a terminator.
    // One byte is held back from the formatter below, so 19 is the smallest size accepted.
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

// Appends three more digits to the layout of OsTimeToString. a_u64Micro must be below 1000,
// because the format sets a minimum width and a larger number would lengthen the text.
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

// Accepts "2024/03/05 07:08:09", optionally followed by ".045", and not the bare digits that
// OsTimeToString writes. The weekday is not worked out and stays 0.
EOSSTS OsTimeFromString(const char* a_szTime, OsTimeRecord* a_ptimerecord)
{
    if (!a_szTime || !a_ptimerecord)
    {
        OS_LOG(OS_LOG_WARNING, "a_szTime or a_ptimerecord are null...");
        return OS_STS_FAILURE;
    }
    size_t sizetTime = std::strlen(a_szTime);
    // Only these two lengths pass, which keeps the fixed positions read below inside the text.
    if (sizetTime != 19 && sizetTime != 23)
    {
        OS_LOG(OS_LOG_ERROR, "a_lTimeSize not proper length...<%s> %ld", a_szTime, static_cast<long>(sizetTime));
        return OS_STS_FAILURE;
    }
    // From here a badly formed text leaves the caller's record all zero, while a wrong length has
    // left it untouched.
    std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    OsTimeRecord timerecord = {};
    // Separators first, then every field as digits within its range.
    bool blOk = a_szTime[4] == '/' && a_szTime[7] == '/' && a_szTime[10] == ' ' && a_szTime[13] == ':' &&
                a_szTime[16] == ':' && (sizetTime == 19 || a_szTime[19] == '.');
    blOk = blOk && ReadField(a_szTime, 4, 1601, 9999, &timerecord.u16Year) &&
           ReadField(a_szTime + 5, 2, 1, 12, &timerecord.u16Month) &&
           ReadField(a_szTime + 8, 2, 1, 31, &timerecord.u16Day) &&
           ReadField(a_szTime + 11, 2, 0, 23, &timerecord.u16Hour) &&
           ReadField(a_szTime + 14, 2, 0, 59, &timerecord.u16Minute) &&
           ReadField(a_szTime + 17, 2, 0, 59, &timerecord.u16Second) &&
           (sizetTime == 19 || ReadField(a_szTime + 20, 3, 0, 999, &timerecord.u16Millisecond));
    // Reached only with a month already checked, as DaysInMonth needs. This refuses 2023/02/29,
    // which the range 1 to 31 lets through.
    blOk = blOk && timerecord.u16Day <= DaysInMonth(timerecord.u16Year, timerecord.u16Month);
    if (!blOk)
    {
        OS_LOG(OS_LOG_ERROR, "a_lTimeSize not format...<%s>", a_szTime);
        return OS_STS_FAILURE;
    }
    *a_ptimerecord = timerecord;
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeToTimeT(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Seconds)
{
    if (!a_ptimerecord || !a_pi64Seconds)
    {
        OS_LOG(OS_LOG_ERROR, "a_ptimerecord or a_ptimet are NULL...");
        return OS_STS_BADARGUMENT;
    }
    // timegm takes the fields as UTC, so the result does not depend on the local zone. The
    // milliseconds are dropped.
    struct tm tmRecord = TmFromRecord(a_ptimerecord);
    time_t timeSeconds = timegm(&tmRecord);
    if (timeSeconds == static_cast<time_t>(-1))
    {
        return OS_STS_FAILURE;
    }
    *a_pi64Seconds = static_cast<int64_t>(timeSeconds);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromTimeT(const int64_t* a_pi64Seconds, OsTimeRecord* a_ptimerecord)
{
    if (!a_pi64Seconds || !a_ptimerecord)
    {
        return OS_STS_FAILURE;
    }
    time_t timeSeconds = static_cast<time_t>(*a_pi64Seconds);
    struct tm tmUtc;
    // The null test comes first because tmUtc is filled only on success. The year limits also keep
    // the value within the 16-bit field.
    if (!gmtime_r(&timeSeconds, &tmUtc) || tmUtc.tm_year + 1900 < 1601 || tmUtc.tm_year + 1900 > 30827)
    {
        return OS_STS_FAILURE;
    }
    FillRecord(a_ptimerecord, tmUtc, 0);
    return OS_STS_SUCCESS;
}

// Scales to 100-ns units and drops any remainder: 1 s and 550 ns add 10,000,005 units to the
// epoch. The seconds must be small enough for the product to fit a signed 64-bit value.
uint64_t OsTimeFileTimeFromUnix(int64_t a_i64Seconds, uint32_t a_u32Nanoseconds)
{
    return static_cast<uint64_t>(static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH) + a_i64Seconds * 10000000LL +
                                 a_u32Nanoseconds / 100);
}

EOSSTS OsTimeToFileTime(const OsTimeRecord* a_ptimerecord, uint64_t* a_pu64FileTime)
{
    // A file time counts 100-ns units from 1601 and must fit a signed 64-bit
    // value (callers subtract two of them): the seconds are bounded before
    // they are scaled, so no record (year 65535, fields at their maximum)
    // can overflow the arithmetic.
    constexpr int64_t i64Units = 10000000;
    constexpr int64_t i64EpochSeconds = static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH) / i64Units;
    int64_t i64Seconds = 0;
    // OsTimeToTimeT refuses a null record, so the millisecond field can be read further down. The
    // lower bound rejects times before 1601, which would give a negative count.
    if (!a_pu64FileTime || OsTimeToTimeT(a_ptimerecord, &i64Seconds) != OS_STS_SUCCESS ||
        i64Seconds < -i64EpochSeconds || i64Seconds > INT64_MAX / i64Units - i64EpochSeconds)
    {
        return OS_STS_FAILURE;
    }
    int64_t i64Units1601 = (i64Seconds + i64EpochSeconds) * i64Units;
    int64_t i64Milli = static_cast<int64_t>(a_ptimerecord->u16Millisecond) * 10000;
    // The bound above covers whole seconds only. A millisecond field of 65535 adds 655,350,000
    // units, so the room left is tested by subtraction, which cannot overflow.
    if (i64Milli > INT64_MAX - i64Units1601)
    {
        return OS_STS_FAILURE;
    }
    *a_pu64FileTime = static_cast<uint64_t>(i64Units1601 + i64Milli);
    return OS_STS_SUCCESS;
}

EOSSTS OsTimeFromFileTime(uint64_t a_u64FileTime, OsTimeRecord* a_ptimerecord)
{
    // Both divisions are done unsigned and the subtraction signed, so times before 1970 become
    // negative seconds.
    int64_t i64Seconds = static_cast<int64_t>(a_u64FileTime / 10000000ull) -
                         static_cast<int64_t>(OS_FILETIME_UNIX_EPOCH / 10000000ull);
    EOSSTS eossts = OsTimeFromTimeT(&i64Seconds, a_ptimerecord);
    if (eossts == OS_STS_SUCCESS)
    {
        // Set after the conversion, which writes 0 here. For 12,345,678 units the seconds part is
        // 1 and this gives 234; anything finer is lost.
        a_ptimerecord->u16Millisecond = static_cast<uint16_t>((a_u64FileTime / 10000ull) % 1000ull);
    }
    return eossts;
}

// Gives A minus B in milliseconds, positive when A is later. A null argument gives -1, the same
// value as A being one millisecond earlier.
int64_t OsTimeCompare(const OsTimeRecord* a_ptimerecordA, const OsTimeRecord* a_ptimerecordB)
{
    if (!a_ptimerecordA || !a_ptimerecordB)
    {
        OS_LOG(OS_LOG_WARNING, "argument is null...");
        return -1;
    }
    const OsTimeRecord& a = *a_ptimerecordA;
    const OsTimeRecord& b = *a_ptimerecordB;
    if (a.u16Year == b.u16Year && a.u16Month == b.u16Month && a.u16Day == b.u16Day)
    {
        // Borrows work out by themselves: 10:00:01.500 against 09:59:59.000 is 1 hour, -59
        // minutes, -58 seconds and 500 ms, which makes 2500.
        return ((static_cast<int64_t>(a.u16Hour - b.u16Hour) * 60 + (a.u16Minute - b.u16Minute)) * 60 +
                (a.u16Second - b.u16Second)) * 1000 +
               (a.u16Millisecond - b.u16Millisecond);
    }
    // A record that cannot be converted keeps this 0 and so counts as the start of 1601.
    uint64_t u64A = 0;
    uint64_t u64B = 0;
    OsTimeToFileTime(&a, &u64A);
    OsTimeToFileTime(&b, &u64B);
    // OsTimeToFileTime yields only values from 0 to the signed 64-bit maximum, so neither the
    // casts nor the difference can overflow.
    return (static_cast<int64_t>(u64A) - static_cast<int64_t>(u64B)) / 10000;
}
