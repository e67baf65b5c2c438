// UTF-8 and UTF-16 conversion: whatever converts must convert back to the
// same bytes, and nothing writes past its destination.
#include "os_coslocale.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    // The input held in a string, so that no pointer below is null, not even
    // for the empty input (memcpy and memcmp take no null pointer).
    const std::string strData(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    std::vector<char16_t> vszw(a_sizetData + 1);
    int64_t i64Units = OsUtf8ToUtf16(strData.data(), strData.size(), vszw.data(), vszw.size());
    if (i64Units >= 0)
    {
        std::vector<char> vch(a_sizetData + 1);
        int64_t i64Bytes = OsUtf16ToUtf8(vszw.data(), static_cast<size_t>(i64Units), vch.data(), vch.size());
        if (i64Bytes != static_cast<int64_t>(a_sizetData) || std::memcmp(vch.data(), strData.data(), a_sizetData) != 0)
        {
            std::abort();
        }
    }
    // The same bytes read as UTF-16 units.
    std::u16string strwIn(a_sizetData / 2, u'\0');
    std::memcpy(strwIn.data(), strData.data(), strwIn.size() * 2);
    std::vector<char> vchOut(strwIn.size() * 3 + 1);
    int64_t i64Bytes = OsUtf16ToUtf8(strwIn.data(), strwIn.size(), vchOut.data(), vchOut.size());
    if (i64Bytes >= 0)
    {
        std::vector<char16_t> vszwBack(strwIn.size() + 1);
        int64_t i64Back = OsUtf8ToUtf16(vchOut.data(), static_cast<size_t>(i64Bytes), vszwBack.data(), vszwBack.size());
        if (i64Back != static_cast<int64_t>(strwIn.size()) ||
            std::memcmp(vszwBack.data(), strwIn.data(), strwIn.size() * 2) != 0)
        {
            std::abort();
        }
    }
    return 0;
}
