// Time records: eight unsigned 16-bit fields, formatted as fixed-width digit
// strings for log lines, file and folder names; sleeps, the high-resolution
// counter, file times and the network-time query.
#pragma once

#include "os_types.h"

#include <cstdint>
#include <ctime>

struct OsTimeRecord
{
    uint16_t u16Year;
    uint16_t u16Month;     // 1 to 12
    uint16_t u16DayOfWeek; // 0 Sunday to 6
    uint16_t u16Day;
    uint16_t u16Hour;
    uint16_t u16Minute;
    uint16_t u16Second;
    uint16_t u16Millisecond;
};
static_assert(sizeof(OsTimeRecord) == 16);

// Local time of the given seconds since 1970 (0: now), with the microseconds within the millisecond.
EOSSTS OsTimeGetLocal(OsTimeRecord* a_ptimerecord, time_t a_timeSeconds, uint64_t* a_pu64Micro);
EOSSTS OsTimeGetUtc(OsTimeRecord* a_ptimerecord, uint64_t* a_pu64Micro);
// 17 digits: year, month, day, hour, minute, second, millisecond.
EOSSTS OsTimeToString(const OsTimeRecord* a_ptimerecord, char* a_szTime, size_t a_sizetTime);
// 20 digits: the 17 of OsTimeToString and the microseconds.
EOSSTS OsTimeToStringMicro(const OsTimeRecord* a_ptimerecord, uint64_t a_u64Micro, char* a_szTime,
                           size_t a_sizetTime);

// Reads "YYYY/MM/DD hh:mm:ss" or "YYYY/MM/DD hh:mm:ss.mmm" (digits and ranges
// checked): 0, or 1 refused. The day of week stays 0.
EOSSTS OsTimeFromString(const char* a_szTime, OsTimeRecord* a_ptimerecord);

// Seconds since 1970.
int64_t OsTimeNow();

// Sleeps: a negative time does not sleep, 0 yields the processor. Returns the time given.
int32_t OsSleep(int32_t a_i32Milliseconds, const char* a_szFile, int a_iLine);
#define OS_SLEEP(ms) OsSleep((ms), __FILE_NAME__, __LINE__)

// a minus b in milliseconds; -1 when an argument is null.
int64_t OsTimeCompare(const OsTimeRecord* a_ptimerecordA, const OsTimeRecord* a_ptimerecordB);

// The record read as UTC to seconds since 1970 and back: 0, 1 not representable, 3 null argument.
EOSSTS OsTimeToTimeT(const OsTimeRecord* a_ptimerecord, int64_t* a_pi64Seconds);
EOSSTS OsTimeFromTimeT(const int64_t* a_pi64Seconds, OsTimeRecord* a_ptimerecord);

// File times: 100-ns units since 1601-01-01 UTC.
constexpr uint64_t OS_FILETIME_UNIX_EPOCH = 116444736000000000ull; // 1970-01-01 as a file time
uint64_t OsTimeFileTimeFromUnix(int64_t a_i64Seconds, uint32_t a_u32Nanoseconds);
// The record (UTC) as a file time: 0, or 1 not representable.
EOSSTS OsTimeToFileTime(const OsTimeRecord* a_ptimerecord, uint64_t* a_pu64FileTime);
EOSSTS OsTimeFromFileTime(uint64_t a_u64FileTime, OsTimeRecord* a_ptimerecord);

// The high-resolution counter (monotonic, nanoseconds), its frequency, and
// the seconds elapsed since an earlier counter value.
int64_t OsPerfCounter();
int64_t OsPerfFrequency();
double OsPerfElapsed(int64_t a_i64Start);

// The UTC time of a time server (a host name or address; null for the
// "NtpServer" value of the registry), asked over SNTP: 0, 3 null record, 1 failed.
EOSSTS OsTimeGetNetwork(OsTimeRecord* a_ptimerecord, const char* a_szServer);

// Parses the clock offset at the end of a time-service tool's output
// ("... -01.5000000s") and gives the current UTC time moved by its whole
// seconds (millisecond 0): 0, 3 empty text, 1 not understood.
EOSSTS OsTimeParseNetworkOutput(const char* a_szOutput, OsTimeRecord* a_ptimerecord);

class COsThread;
class COsTimeImpl;

// The callback of a periodic timer: a nonzero result ends the timer.
using OsTimerCallback = int32_t (*)(intptr_t a_iUser);

// A periodic timer: the callback runs on a thread named "Timer" every period
// until it returns nonzero, Stop is called or the object goes.
class COsTime
{
public:
    COsTime();
    ~COsTime();
    COsTime(const COsTime&) = delete;
    COsTime& operator=(const COsTime&) = delete;

    // 0 started; 1 refused (period of 0 or less, no callback, or a timer
    // already runs: the new period, callback and user value then apply to it).
    EOSSTS Start(int32_t a_i32PeriodMs, OsTimerCallback a_pfnCallback, intptr_t a_iUser);
    // Asks the timer thread to end. Always 0.
    EOSSTS Stop();
    // 2 while the timer thread runs, else 1.
    int32_t IsAlive() const;
    OsTimerCallback GetCallback() const;
    intptr_t GetUserData() const;

    COsTimeImpl* m_postimeimpl;
};

// The timer thread's procedure.
int32_t OsTimerProcStart(COsThread* a_posthread);
