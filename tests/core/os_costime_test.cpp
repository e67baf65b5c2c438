// Time records: getters, text forms, parsing, comparison, conversions,
// sleeps and the network-time query against a local SNTP responder.
#include "os_costime.h"
#include "os_platregistry.h"
#include "os_platsntp.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace
{
// Builds a record by narrowing each int to 16 bits. The weekday is left at 0, and the byte-wise
// comparison in the parsing test relies on that. No range check is made, so tables can hold
// impossible dates such as month 13 or year 0.
OsTimeRecord Record(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iMs)
{
    OsTimeRecord timerecord = {};
    timerecord.u16Year = static_cast<uint16_t>(iYear);
    timerecord.u16Month = static_cast<uint16_t>(iMonth);
    timerecord.u16Day = static_cast<uint16_t>(iDay);
    timerecord.u16Hour = static_cast<uint16_t>(iHour);
    timerecord.u16Minute = static_cast<uint16_t>(iMinute);
    timerecord.u16Second = static_cast<uint16_t>(iSecond);
    timerecord.u16Millisecond = static_cast<uint16_t>(iMs);
    return timerecord;
}

TEST(TimeRecord, ToStringSizes)
{
    // Single-digit month, minute, second and millisecond values show the zero padding: 02, 05, 09
    // and 007.
    OsTimeRecord timerecord = Record(2024, 2, 29, 23, 5, 9, 7);
    struct Case
    {
        size_t sizetBuffer;
        bool blMicro;
        EOSSTS eossts;
        const char* szText;
    };
    // The plain form has 17 digits and the micro form 20. Both functions want one byte more than
    // digits plus terminator: 18 bytes are refused and 19 accepted for the plain form, 21 refused
    // and 22 accepted for the micro form. The rows on either side pin that limit exactly.
    const Case acase[] = {
        {19, false, OS_STS_SUCCESS, "20240229230509007"},    {18, false, OS_STS_FAILURE, ""},
        {64, false, OS_STS_SUCCESS, "20240229230509007"},    {22, true, OS_STS_SUCCESS, "20240229230509007042"},
        {21, true, OS_STS_FAILURE, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::to_string(c.sizetBuffer) + (c.blMicro ? " micro" : ""));
        char szText[64];
        // Refused rows expect an empty string, so the buffer needs a defined first byte even if
        // the call writes nothing.
        std::memset(szText, 0, sizeof(szText));
        // The size passed is the row's claim, not the real array size. A row may therefore claim
        // at most 64, or the callee would be told of room that does not exist.
        EOSSTS eossts = c.blMicro ? OsTimeToStringMicro(&timerecord, 42, szText, c.sizetBuffer)
                                  : OsTimeToString(&timerecord, szText, c.sizetBuffer);
        EXPECT_EQ(eossts, c.eossts);
        EXPECT_STREQ(szText, c.szText);
    }
    char szText[32];
    EXPECT_EQ(OsTimeToString(&timerecord, nullptr, 32), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeToStringMicro(&timerecord, 1, nullptr, 32), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeToString(nullptr, szText, 32), OS_STS_FAILURE);
}

TEST(TimeRecord, FromStringTable)
{
    struct Case
    {
        const char* szText;
        EOSSTS eossts;
        // Compared on success only; refused rows leave it empty.
        OsTimeRecord timerecord;
    };
    const Case acase[] = {
        {"2023/07/14 09:08:07", OS_STS_SUCCESS, Record(2023, 7, 14, 9, 8, 7, 0)},
        {"2023/07/14 09:08:07.123", OS_STS_SUCCESS, Record(2023, 7, 14, 9, 8, 7, 123)},
        {"2024/02/29 23:59:59.999", OS_STS_SUCCESS, Record(2024, 2, 29, 23, 59, 59, 999)},
        {"2023/07/14 09:08:07.", OS_STS_FAILURE, {}},     // 20 characters
        {"2023-07-14 09:08:07", OS_STS_FAILURE, {}},      // hyphens
        {"2023/13/14 09:08:07", OS_STS_FAILURE, {}},      // month 13
        {"2023/02/29 09:08:07", OS_STS_FAILURE, {}},      // not a leap year
        {"2023/07/14 24:08:07", OS_STS_FAILURE, {}},
        {"2023/07/14 09:60:07", OS_STS_FAILURE, {}},
        {"2023/07/1x 09:08:07", OS_STS_FAILURE, {}},      // not a digit
        {"2023/07/14T09:08:07", OS_STS_FAILURE, {}},
        {"2023/07/14 09:08:07,123", OS_STS_FAILURE, {}},
        {"+023/07/14 09:08:07", OS_STS_FAILURE, {}},
        {"", OS_STS_FAILURE, {}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szText);
        OsTimeRecord timerecord;
        // Filling the record with 0xFF makes the byte comparison below fail if the parser leaves
        // any byte unset, the weekday included.
        std::memset(&timerecord, 0xFF, sizeof(timerecord));
        ASSERT_EQ(OsTimeFromString(c.szText, &timerecord), c.eossts);
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_EQ(std::memcmp(&timerecord, &c.timerecord, sizeof(timerecord)), 0);
            // Round trip through the digit form.
            char szDigits[32];
            ASSERT_EQ(OsTimeToString(&timerecord, szDigits, sizeof(szDigits)), OS_STS_SUCCESS);
            // The expected digits are cut from the input at its fixed offsets: year 0, month 5,
            // day 8, hour 11, minute 14, second 17, millisecond 20. "2023/07/14 09:08:07.123"
            // becomes "20230714090807123". The 19-character form has no milliseconds, so "000" is
            // appended.
            std::string strDigits = std::string(c.szText, 4) + std::string(c.szText + 5, 2) +
                                    std::string(c.szText + 8, 2) + std::string(c.szText + 11, 2) +
                                    std::string(c.szText + 14, 2) + std::string(c.szText + 17, 2) +
                                    (std::strlen(c.szText) == 23 ? std::string(c.szText + 20, 3) : "000");
            EXPECT_EQ(strDigits, szDigits);
        }
    }
    OsTimeRecord timerecord;
    EXPECT_EQ(OsTimeFromString(nullptr, &timerecord), OS_STS_FAILURE);
    EXPECT_EQ(OsTimeFromString("2023/07/14 09:08:07", nullptr), OS_STS_FAILURE);
}

TEST(TimeRecord, CompareTable)
{
    struct Case
    {
        OsTimeRecord a;
        OsTimeRecord b;
        int64_t i64Ms;
    };
    // The result is a minus b in milliseconds. The rows cross a midnight, a minute, a leap day and
    // a year end: 10:00:00.000 less 09:59:00.500 is 59500, and 28 February to 1 March 2024 is two
    // days because of the 29th.
    const Case acase[] = {
        {Record(2023, 1, 1, 23, 59, 59, 999), Record(2023, 1, 2, 0, 0, 0, 0), -1},
        {Record(2023, 1, 2, 0, 0, 0, 0), Record(2023, 1, 1, 23, 59, 59, 999), 1},
        {Record(2023, 5, 5, 10, 0, 0, 0), Record(2023, 5, 5, 9, 59, 0, 500), 59500},
        {Record(2024, 3, 1, 0, 0, 0, 0), Record(2024, 2, 28, 0, 0, 0, 0), 2LL * 86400 * 1000},
        {Record(2000, 1, 1, 0, 0, 0, 0), Record(1999, 12, 31, 0, 0, 0, 0), 86400000},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsTimeCompare(&c.a, &c.b), c.i64Ms);
    }
    // A null record gives -1, the same value as "one millisecond earlier" in the first row, so the
    // result alone does not tell the two apart.
    EXPECT_EQ(OsTimeCompare(nullptr, &acase[0].b), -1);
}

TEST(TimeRecord, TimeTMatchesDate)
{
    // Compared with date(1): the record of N seconds and back.
    for (int64_t i64Seconds : {0LL, 951782400LL, 1700000000LL, 4102444799LL})
    {
        // The instants are the epoch, 2000-02-29, an ordinary moment in 2023, and the last second
        // of 2099, which no longer fits a signed 32-bit count.
        SCOPED_TRACE(i64Seconds);
        OsTimeRecord timerecord = {};
        ASSERT_EQ(OsTimeFromTimeT(&i64Seconds, &timerecord), OS_STS_SUCCESS);
        char szDigits[32];
        ASSERT_EQ(OsTimeToString(&timerecord, szDigits, sizeof(szDigits)), OS_STS_SUCCESS);
        // %3N prints three millisecond digits, so the output lines up with the 17-digit text form.
        // The tool also ends its line with a newline, which the comparison adds to the expected
        // side.
        TqvRunResult result = TqvRun("/usr/bin/date", {"-u", "-d", "@" + std::to_string(i64Seconds), "+%Y%m%d%H%M%S%3N"}, {});
        ASSERT_EQ(result.iExitCode, 0);
        EXPECT_EQ(std::string(szDigits) + "\n", result.strOutput);
        int64_t i64Back = 0;
        ASSERT_EQ(OsTimeToTimeT(&timerecord, &i64Back), OS_STS_SUCCESS);
        EXPECT_EQ(i64Back, i64Seconds);
        uint64_t u64FileTime = 0;
        ASSERT_EQ(OsTimeToFileTime(&timerecord, &u64FileTime), OS_STS_SUCCESS);
        // A file time counts units of 100 nanoseconds, so one second is 10000000 of them.
        EXPECT_EQ(u64FileTime, OS_FILETIME_UNIX_EPOCH + static_cast<uint64_t>(i64Seconds) * 10000000ull);
    }
    OsTimeRecord timerecord = {};
    ASSERT_EQ(OsTimeFromFileTime(0, &timerecord), OS_STS_SUCCESS);
    EXPECT_EQ(timerecord.u16Year, 1601);
    EXPECT_EQ(timerecord.u16DayOfWeek, 1); // 1601-01-01 was a Monday
    // 1234567 units are 123.4567 milliseconds; the record keeps 123 and the rest is cut off.
    ASSERT_EQ(OsTimeFromFileTime(OS_FILETIME_UNIX_EPOCH + 1234567, &timerecord), OS_STS_SUCCESS);
    EXPECT_EQ(timerecord.u16Millisecond, 123);
    int64_t i64 = 0;
    EXPECT_EQ(OsTimeToTimeT(nullptr, &i64), OS_STS_BADARGUMENT);
    EXPECT_EQ(OsTimeToTimeT(&timerecord, nullptr), OS_STS_BADARGUMENT);
}

TEST(TimeRecord, FileTimeRefusesWhatDoesNotFit)
{
    // The last file time a signed 64-bit value holds is 30828-09-14
    // 02:48:05.4775807; a record past it (or before 1601) is refused, and no
    // field value may overflow on the way.
    constexpr uint64_t u64Refused = ~0ull;
    struct Case
    {
        OsTimeRecord timerecord;
        // All ones marks a row that must be refused. It cannot clash with a real result, since
        // accepted values stay within the signed 64-bit range.
        uint64_t u64FileTime;
    };
    // The signed limit is 9223372036854775807. Millisecond 477 gives 9223372036854770000, and one
    // more millisecond adds 10000 units and passes the limit, so 478 is the first one refused. The
    // final rows use the largest field values to provoke overflow in the intermediate arithmetic.
    const Case acase[] = {
        {Record(1601, 1, 1, 0, 0, 0, 0), 0},
        {Record(1601, 1, 1, 0, 0, 0, 1), 10000},
        {Record(1600, 12, 31, 23, 59, 59, 999), u64Refused},
        {Record(0, 0, 0, 0, 0, 0, 0), u64Refused},
        {Record(30828, 9, 14, 2, 48, 5, 477), 9223372036854770000ull},
        {Record(30828, 9, 14, 2, 48, 5, 478), u64Refused},
        {Record(30828, 9, 14, 2, 48, 6, 0), u64Refused},
        {Record(30828, 9, 15, 0, 0, 0, 0), u64Refused},
        {Record(65535, 12, 31, 23, 59, 59, 999), u64Refused},
        {Record(65535, 65535, 65535, 65535, 65535, 65535, 65535), u64Refused},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(testing::Message() << c.timerecord.u16Year << "-" << c.timerecord.u16Month << "-"
                                        << c.timerecord.u16Day << " ms " << c.timerecord.u16Millisecond);
        // The seed 7 shows that a refused conversion leaves the caller's value untouched.
        uint64_t u64FileTime = 7;
        EOSSTS eossts = OsTimeToFileTime(&c.timerecord, &u64FileTime);
        if (c.u64FileTime == u64Refused)
        {
            EXPECT_EQ(eossts, OS_STS_FAILURE);
            EXPECT_EQ(u64FileTime, 7u);
        }
        else
        {
            ASSERT_EQ(eossts, OS_STS_SUCCESS);
            EXPECT_EQ(u64FileTime, c.u64FileTime);
        }
    }
}

TEST(TimeRecord, LocalTimeFollowsTz)
{
    // 2023-07-01 12:00:00 UTC in New York (UTC-4 in summer) and Tokyo (UTC+9).
    int64_t i64Seconds = 1688212800;
    struct Case
    {
        const char* szTz;
        int iHour;
    };
    for (const Case& c : {Case{"UTC", 12}, Case{"America/New_York", 8}, Case{"Asia/Tokyo", 21}, Case{"EST5", 7}})
    {
        // Only names with a slash need a zone file; without it the C library would fall back to
        // UTC and the hour would be wrong. "EST5" is a complete rule in itself, five hours behind
        // UTC with no summer time, so 12 becomes 7 on any machine.
        if (std::string(c.szTz).find('/') != std::string::npos && access(("/usr/share/zoneinfo/" + std::string(c.szTz)).c_str(), R_OK) != 0)
        {
            continue; // no zone data for this name on the machine
        }
        TqvScopedEnv env("TZ", c.szTz);
        // The C library caches the zone, so it has to reread TZ after each change.
        tzset();
        OsTimeRecord timerecord = {};
        uint64_t u64Micro = 99;
        ASSERT_EQ(OsTimeGetLocal(&timerecord, static_cast<time_t>(i64Seconds), &u64Micro), OS_STS_SUCCESS);
        EXPECT_EQ(timerecord.u16Hour, c.iHour) << c.szTz;
        // A whole second has no fraction, so the seed 99 must be overwritten with 0.
        EXPECT_EQ(u64Micro, 0u);
    }
    // The cached zone outlives the loop; reread it from the environment as it now stands.
    tzset();
    EXPECT_EQ(OsTimeGetLocal(nullptr, 0, nullptr), OS_STS_BADARGUMENT);
    EXPECT_EQ(OsTimeGetUtc(nullptr, nullptr), OS_STS_BADARGUMENT);
}

TEST(TimeRecord, NowAgreesWithTheSystemClock)
{
    OsTimeRecord timerecord = {};
    // Seeded just outside the valid range of 0 to 999, so the check below also proves that the
    // call wrote it.
    uint64_t u64Micro = 1000;
    ASSERT_EQ(OsTimeGetUtc(&timerecord, &u64Micro), OS_STS_SUCCESS);
    EXPECT_LT(u64Micro, 1000u);
    int64_t i64Record = 0;
    ASSERT_EQ(OsTimeToTimeT(&timerecord, &i64Record), OS_STS_SUCCESS);
    // The clock is read at two moments that may fall on either side of a second boundary, hence
    // the tolerance of one.
    EXPECT_LE(std::llabs(i64Record - OsTimeNow()), 1);
    EXPECT_LE(std::llabs(OsTimeNow() - static_cast<int64_t>(time(nullptr))), 1);
    ASSERT_EQ(OsTimeGetLocal(&timerecord, 0, &u64Micro), OS_STS_SUCCESS);
    EXPECT_LT(u64Micro, 1000u);
}

TEST(TimeSleep, SleepAndCounter)
{
    EXPECT_EQ(OsSleep(-1, __FILE_NAME__, __LINE__), -1);
    EXPECT_EQ(OS_SLEEP(0), 0);
    int64_t i64Start = OsPerfCounter();
    EXPECT_EQ(OS_SLEEP(20), 20);
    double dElapsed = OsPerfElapsed(i64Start);
    // Elapsed time is in seconds. The lower bound allows a millisecond of slack on the 20
    // requested, and the upper one leaves room for a busy machine.
    EXPECT_GE(dElapsed, 0.019);
    EXPECT_LT(dElapsed, 2.0);
    EXPECT_EQ(OsPerfFrequency(), 1000000000LL);
}

TEST(TimeNetwork, ParseToolOutput)
{
    struct Case
    {
        const char* szOutput;
        EOSSTS eossts;
        int64_t i64Offset;
    };
    // The offset is the number before the final "s", with trailing white space ignored. Its
    // fraction is cut, not rounded: -01.5 gives -1 and 120.25 gives 120. Blank output is a bad
    // argument, while text that cannot be read or leads to an unusable time is a failure.
    const Case acase[] = {
        {"Tracking time.example [1.2.3.4:123].\r\n12:00:00, -01.5000000s\r\n", OS_STS_SUCCESS, -1},
        {"12:00:00, +03.0000000s", OS_STS_SUCCESS, 3},
        {"12:00:00, 120.25s\n\t ", OS_STS_SUCCESS, 120},
        {"12:00:00, -01.5000000", OS_STS_FAILURE, 0},  // last character not "s"
        {"12:00:00, -01,5000000s", OS_STS_FAILURE, 0}, // no decimal point
        {"12:00:00,x01.5s", OS_STS_FAILURE, 0},        // no sign
        {"-.5s", OS_STS_FAILURE, 0},
        {"+99999999999999999999.s", OS_STS_FAILURE, 0}, // past the 64-bit range
        {"+9223372036854775807.0s", OS_STS_FAILURE, 0},  // in range, but "now" plus it is not
        {"-9223372036854775807.0s", OS_STS_FAILURE, 0},  // before the first year a record holds
        {"+3153600000.0s", OS_STS_SUCCESS, 3153600000},  // a hundred years on
        {"", OS_STS_BADARGUMENT, 0},
        {" \r\n", OS_STS_BADARGUMENT, 0},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szOutput);
        OsTimeRecord timerecord = {};
        // The parser adds the offset to the current time, so the result is bracketed by clock
        // readings before and after the call. A second that turns over in between then does no
        // harm.
        int64_t i64Before = OsTimeNow();
        ASSERT_EQ(OsTimeParseNetworkOutput(c.szOutput, &timerecord), c.eossts);
        if (c.eossts != OS_STS_SUCCESS)
        {
            continue;
        }
        int64_t i64Result = 0;
        ASSERT_EQ(OsTimeToTimeT(&timerecord, &i64Result), OS_STS_SUCCESS);
        EXPECT_GE(i64Result, i64Before + c.i64Offset);
        EXPECT_LE(i64Result, OsTimeNow() + c.i64Offset);
        EXPECT_EQ(timerecord.u16Millisecond, 0);
    }
}

// A small SNTP server on 127.0.0.1 whose clock runs a fixed offset ahead.
class SntpResponder
{
public:
    // Binds to port 0 so that the kernel picks a free one, then reads the choice back. The thread
    // starts last because Serve uses the socket and the settings at once.
    SntpResponder(int64_t a_i64OffsetSeconds, uint8_t a_u8Stratum) : m_i64Offset(a_i64OffsetSeconds), m_u8Stratum(a_u8Stratum)
    {
        m_iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_iFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t socklen = sizeof(addr);
        getsockname(m_iFd, reinterpret_cast<sockaddr*>(&addr), &socklen);
        m_u16Port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SntpResponder()
    {
        // The order matters: raise the flag, wait for Serve to see it, which takes about one poll
        // timeout, and only then close the socket it was using.
        m_blStop = true;
        m_thread.join();
        close(m_iFd);
    }
    uint16_t Port() const { return m_u16Port; }
    int Requests() const { return m_iRequests; }

private:
    void Serve()
    {
        while (!m_blStop)
        {
            pollfd pfd = {m_iFd, POLLIN, 0};
            // The short timeout brings the loop back to the stop flag even when no client sends
            // anything.
            if (poll(&pfd, 1, 20) <= 0)
            {
                continue;
            }
            uint8_t au8[48];
            sockaddr_in addrPeer = {};
            socklen_t socklen = sizeof(addrPeer);
            // A basic SNTP packet has 48 bytes. Shorter datagrams are neither counted nor
            // answered.
            if (recvfrom(m_iFd, au8, sizeof(au8), 0, reinterpret_cast<sockaddr*>(&addrPeer), &socklen) != 48)
            {
                continue;
            }
            ++m_iRequests;
            uint8_t au8Reply[48] = {};
            au8Reply[0] = 0x24; // version 4, mode 4 (server)
            au8Reply[1] = m_u8Stratum;
            std::memcpy(au8Reply + 24, au8 + 40, 8); // originate = the client's transmit
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            // NTP time has seconds since 1900 in the upper 32 bits and a binary fraction in the
            // lower 32; 2208988800 is the number of seconds from 1900 to 1970. Half a second,
            // 500000000 ns, becomes 0x80000000. Shifting before dividing keeps the precision, and
            // the product still fits in 64 bits.
            uint64_t u64Ntp = ((static_cast<uint64_t>(ts.tv_sec + m_i64Offset) + 2208988800ull) << 32) |
                              ((static_cast<uint64_t>(ts.tv_nsec) << 32) / 1000000000ull);
            for (int i = 0; i < 8; ++i)
            {
                // Writes the value most significant byte first, as both the receive time (offset
                // 32) and the transmit time (offset 40), so the server seems to spend no time on
                // the request.
                au8Reply[32 + i] = au8Reply[40 + i] = static_cast<uint8_t>(u64Ntp >> (56 - 8 * i));
            }
            sendto(m_iFd, au8Reply, sizeof(au8Reply), 0, reinterpret_cast<sockaddr*>(&addrPeer), socklen);
        }
    }

    // Seconds added to the real clock; a negative value puts the server behind. It is fixed before
    // the thread starts, so Serve reads it without a lock.
    int64_t m_i64Offset;
    uint8_t m_u8Stratum;
    int m_iFd = -1;
    uint16_t m_u16Port = 0;
    std::atomic<bool> m_blStop{false};
    // Atomic because the test reads it while Serve may still be counting.
    std::atomic<int> m_iRequests{0};
    std::thread m_thread;
};

TEST(TimeNetwork, SntpAgainstALocalResponder)
{
    // An hour's lead shows that the result came from the responder and not from the local clock.
    SntpResponder responder(3600, 2);
    OsPlatSntpSetPortForTest(responder.Port());
    OsTimeRecord timerecord = {};
    ASSERT_EQ(OsTimeGetNetwork(&timerecord, "127.0.0.1"), OS_STS_SUCCESS);
    int64_t i64Result = 0;
    ASSERT_EQ(OsTimeToTimeT(&timerecord, &i64Result), OS_STS_SUCCESS);
    EXPECT_LE(std::llabs(i64Result - (OsTimeNow() + 3600)), 2);
    EXPECT_EQ(responder.Requests(), 1);
    // The port setting outlives the responder, so it is set to 0 again before the test ends.
    OsPlatSntpSetPortForTest(0);
}

TEST(TimeNetwork, RefusesBadNamesAndBadServers)
{
    {
        SntpResponder responder(0, 0); // stratum 0: a kiss-of-death reply, not a time
        OsPlatSntpSetPortForTest(responder.Port());
        int64_t i64 = 0;
        EXPECT_FALSE(OsPlatSntpQuery("127.0.0.1", 300, &i64));
        // The count shows that the request did arrive, so the query failed because of the reply
        // and not for want of one.
        EXPECT_GE(responder.Requests(), 1);
    }
    OsTimeRecord timerecord = {};
    // Only a host name or an address is accepted: no options, no blanks, no paths.
    for (const char* szServer : {"-n", "a b", "host;reboot", "/etc/passwd", "", "host,0x9"})
    {
        EXPECT_EQ(OsTimeGetNetwork(&timerecord, szServer), OS_STS_FAILURE) << szServer;
    }
    EXPECT_EQ(OsTimeGetNetwork(nullptr, "127.0.0.1"), OS_STS_BADARGUMENT);
    OsPlatSntpSetPortForTest(0);
}

TEST(TimeNetwork, ServerFromTheRegistry)
{
    TqvTempDir tempdir;
    // Under the test root a registry key is a directory, and a value is a file with its type on
    // the first line and its data on the second.
    std::string strKey = tempdir.Join("HKLM/SYSTEM/CurrentControlSet/services/W32Time/Parameters");
    std::filesystem::create_directories(strKey);
    FILE* pfile = std::fopen((strKey + "/NtpServer").c_str(), "w");
    ASSERT_NE(pfile, nullptr);
    // The ",0x9" suffix is accepted in the registry value, although the same suffix in a server
    // name passed by the caller is refused.
    std::fputs("REG_SZ\n127.0.0.1,0x9\n", pfile);
    // Closing flushes the buffered text, which must be on disk before the lookup reads it.
    std::fclose(pfile);
    OsPlatRegistrySetRoot(tempdir.Path().c_str());
    SntpResponder responder(-7200, 3);
    OsPlatSntpSetPortForTest(responder.Port());
    OsTimeRecord timerecord = {};
    // With no server name given, the lookup falls back to the registry value.
    ASSERT_EQ(OsTimeGetNetwork(&timerecord, nullptr), OS_STS_SUCCESS);
    int64_t i64Result = 0;
    ASSERT_EQ(OsTimeToTimeT(&timerecord, &i64Result), OS_STS_SUCCESS);
    EXPECT_LE(std::llabs(i64Result - (OsTimeNow() - 7200)), 2);
    OsPlatRegistrySetRoot(nullptr);
    // The responder is still running here, so the failure comes from the missing server name and
    // not from a silent server.
    EXPECT_EQ(OsTimeGetNetwork(&timerecord, nullptr), OS_STS_FAILURE); // no such value under /etc
    OsPlatSntpSetPortForTest(0);
}
} // namespace
