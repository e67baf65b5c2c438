// The JSON reader on any text: no input crashes it or makes it write beyond
// a buffer; an accepted text comes back whole through the empty key, and
// every query, the dump and the XML form run over it.
#include "os_cosjson.h"
#include "os_cosmem.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    // The first line (up to 64 bytes) is a key path, the rest the document.
    std::string strInput(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    strInput = strInput.c_str(); // up to the first NUL, as callers pass it
    size_t sizetNewline = strInput.find('\n');
    std::string strKey = "a.b[1].c";
    std::string strText = strInput;
    if (sizetNewline != std::string::npos && sizetNewline <= 64)
    {
        strKey = strInput.substr(0, sizetNewline);
        strText = strInput.substr(sizetNewline + 1);
    }
    COsJson osjson;
    int32_t i32Position = -1;
    if (!osjson.Load(strText.c_str(), &i32Position))
    {
        if (i32Position < 0 || static_cast<size_t>(i32Position) > strText.size())
        {
            std::abort();
        }
        return 0;
    }
    std::vector<char> vchWhole(strText.size() + 1);
    eosjsontype eosjsontypeKind = OS_JSONTYPE_NONE;
    if (!osjson.GetCheck("", vchWhole.data(), vchWhole.size(), &eosjsontypeKind) || strText != vchWhole.data() ||
        (eosjsontypeKind != OS_JSONTYPE_ARRAY && eosjsontypeKind != OS_JSONTYPE_OBJECT))
    {
        std::abort();
    }
    // A small buffer with a guard after it: a query never writes past its size.
    char szBuffer[40];
    std::memset(szBuffer, 0x5a, sizeof(szBuffer));
    int32_t i32Length = 0;
    if (osjson.GetCheck(strKey.c_str(), szBuffer, 32, &eosjsontypeKind, 0, &i32Length) &&
        (std::strlen(szBuffer) != static_cast<size_t>(i32Length) && eosjsontypeKind != OS_JSONTYPE_STRING))
    {
        std::abort();
    }
    for (size_t sizet = 32; sizet < sizeof(szBuffer); ++sizet)
    {
        if (szBuffer[sizet] != 0x5a)
        {
            std::abort();
        }
    }
    osjson.Dump(0);
    char* szXml = nullptr;
    if (osjson.ToXml(&szXml))
    {
        OS_MEM_FREE(szXml);
    }
    return 0;
}
