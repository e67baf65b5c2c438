// The JSON edit list on any text the reader accepts: building it never reads
// outside the text nor writes past an item, and the text it writes back, when
// it fits, loads again and is written back the same.
#include "os_cosjson.h"
#include "os_coslocale.h"
#include "os_cosmem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
std::string Utf8(const char16_t* a_szw)
{
    std::u16string wstr(a_szw);
    std::string str(wstr.size() * 3 + 1, '\0');
    int64_t i64 = OsUtf16ToUtf8(wstr.data(), wstr.size(), str.data(), str.size());
    if (i64 < 0)
    {
        std::abort();
    }
    str.resize(static_cast<size_t>(i64));
    return str;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    strText = strText.c_str();
    COsJson osjson;
    if (!osjson.Load(strText.c_str(), nullptr, 1))
    {
        return 0;
    }
    osjson.EditAdd("a.b");
    char16_t* szw = nullptr;
    if (!osjson.EditMakeString(&szw))
    {
        return 0;
    }
    std::string strWritten = Utf8(szw);
    OS_MEM_FREE(szw);
    COsJson osjsonAgain;
    if (!osjsonAgain.Load(strWritten.c_str(), nullptr, 1))
    {
        std::abort();
    }
    szw = nullptr;
    if (!osjsonAgain.EditMakeString(&szw) || Utf8(szw) != strWritten)
    {
        std::abort();
    }
    OS_MEM_FREE(szw);
    return 0;
}
