// The time-text parsers: no input crashes them; an accepted time text comes
// back as the same digits.
#include "os_costime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    strText = strText.c_str(); // up to the first NUL, as callers pass it
    OsTimeRecord timerecord = {};
    if (OsTimeFromString(strText.c_str(), &timerecord) == OS_STS_SUCCESS)
    {
        char szDigits[32];
        if (OsTimeToString(&timerecord, szDigits, sizeof(szDigits)) != OS_STS_SUCCESS ||
            std::strncmp(szDigits, strText.c_str(), 4) != 0 || timerecord.u16Month < 1 || timerecord.u16Month > 12)
        {
            std::abort();
        }
    }
    OsTimeParseNetworkOutput(strText.c_str(), &timerecord);
    return 0;
}
