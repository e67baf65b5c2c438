// The network-time query. The time service's own tool does not exist here:
// a small SNTP client of the platform layer asks the server directly, so no
// command line is built and no result file is written. The parser of the
// tool's output is kept for callers that hold such output.
#include "os_costime.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platsntp.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr int SNTP_TIMEOUT_MS = 5000;
constexpr const char* NTPSERVER_VALUE = "SYSTEM\\CurrentControlSet\\services\\W32Time\\Parameters\\NtpServer";

// UTC "now" moved by whole seconds, millisecond 0.
EOSSTS RecordFromNow(int64_t a_i64OffsetSeconds, OsTimeRecord* a_ptimerecord)
{
    OsTimeRecord timerecordNow = {};
    int64_t i64Now = 0;
    if (OsTimeGetUtc(&timerecordNow, nullptr) != OS_STS_SUCCESS ||
        OsTimeToTimeT(&timerecordNow, &i64Now) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    // An offset from outside can be any size: a sum past the 64-bit range is
    // no time at all, and anything in range but past the record's years is
    // refused by the conversion.
    int64_t i64Then = 0;
    if (__builtin_add_overflow(i64Now, a_i64OffsetSeconds, &i64Then))
    {
        return OS_STS_FAILURE;
    }
    return OsTimeFromTimeT(&i64Then, a_ptimerecord);
}
} // namespace

EOSSTS OsTimeParseNetworkOutput(const char* a_szOutput, OsTimeRecord* a_ptimerecord)
{
    if (!a_szOutput || !a_ptimerecord)
    {
        return OS_STS_BADARGUMENT;
    }
    size_t sizetEnd = std::strlen(a_szOutput);
    while (sizetEnd > 0 && std::strchr("\t\n\r ", a_szOutput[sizetEnd - 1]))
    {
        --sizetEnd;
    }
    if (sizetEnd == 0)
    {
        return OS_STS_BADARGUMENT;
    }
    if (a_szOutput[sizetEnd - 1] != 's')
    {
        return OS_STS_FAILURE;
    }
    // Back to the decimal point, then over the whole seconds to the sign.
    size_t sizetPoint = sizetEnd - 1;
    while (sizetPoint > 0 && a_szOutput[sizetPoint] != '.')
    {
        --sizetPoint;
    }
    if (a_szOutput[sizetPoint] != '.')
    {
        return OS_STS_FAILURE;
    }
    size_t sizetSign = sizetPoint;
    while (sizetSign > 0 && std::isdigit(static_cast<unsigned char>(a_szOutput[sizetSign - 1])))
    {
        --sizetSign;
    }
    if (sizetSign == 0 || sizetSign == sizetPoint)
    {
        return OS_STS_FAILURE;
    }
    char cSign = a_szOutput[sizetSign - 1];
    if (cSign != '+' && cSign != '-' && cSign != ' ')
    {
        return OS_STS_FAILURE;
    }
    char szSeconds[32];
    if (sizetPoint - sizetSign >= sizeof(szSeconds))
    {
        return OS_STS_FAILURE;
    }
    std::memcpy(szSeconds, a_szOutput + sizetSign, sizetPoint - sizetSign);
    szSeconds[sizetPoint - sizetSign] = 0;
    // The sign stands before the digits; a number past the range is refused
    // rather than taken as the largest one.
    int64_t i64Offset = 0;
    if (!SStrToNumber(szSeconds, 10, 0, INT64_MAX, "time offset", &i64Offset))
    {
        return OS_STS_FAILURE;
    }
    return RecordFromNow(cSign == '-' ? -i64Offset : i64Offset, a_ptimerecord);
}

EOSSTS OsTimeGetNetwork(OsTimeRecord* a_ptimerecord, const char* a_szServer)
{
    if (!a_ptimerecord)
    {
        OS_LOG(OS_LOG_ERROR, "a_ptimerecord is NULL...");
        return OS_STS_BADARGUMENT;
    }
    std::memset(a_ptimerecord, 0, sizeof(*a_ptimerecord));
    char szServer[256];
    if (a_szServer)
    {
        SStrCpy(szServer, sizeof(szServer), a_szServer);
    }
    else if (OsCfgRegistryGetString(OS_CFGREGISTRY_LOCALMACHINE, NTPSERVER_VALUE, szServer, sizeof(szServer),
                                    false) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "RegQueryValueExW failed...");
        return OS_STS_FAILURE;
    }
    else if (char* szComma = std::strchr(szServer, ','))
    {
        *szComma = 0; // "host,0x9": the flags behind the comma are not part of the name
    }
    // The name goes to the resolver only: a host name or an address, nothing else.
    if (!OsPlatSntpIsServerName(szServer))
    {
        OS_LOG(OS_LOG_ERROR, "Time failed...<%s>", szServer);
        return OS_STS_FAILURE;
    }
    int64_t i64UnixNs = 0;
    if (!OsPlatSntpQuery(szServer, SNTP_TIMEOUT_MS, &i64UnixNs))
    {
        OS_LOG(OS_LOG_ERROR, "Couldn't read results for <%s>", szServer);
        return OS_STS_FAILURE;
    }
    uint64_t u64FileTime = OsTimeFileTimeFromUnix(i64UnixNs / 1000000000LL,
                                                  static_cast<uint32_t>(i64UnixNs % 1000000000LL));
    if (OsTimeFromFileTime(u64FileTime, a_ptimerecord) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Couldn't read results for <%s>", szServer);
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Network time: %04d-%02d-%02d %02d:%02d:%02d.%03d", a_ptimerecord->u16Year,
               a_ptimerecord->u16Month, a_ptimerecord->u16Day, a_ptimerecord->u16Hour, a_ptimerecord->u16Minute,
               a_ptimerecord->u16Second, a_ptimerecord->u16Millisecond);
    return OS_STS_SUCCESS;
}
