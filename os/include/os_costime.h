// Time records: eight unsigned 16-bit fields, formatted as fixed-width digit
// strings for log lines, file and folder names.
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
