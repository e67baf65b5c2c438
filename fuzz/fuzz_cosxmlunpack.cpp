// The packed-XML unpacker on any stream, with a fixed dictionary and a
// starting indentation from the first byte: it never reads outside the
// stream or the dictionary nor writes past its output; a stream it accepts
// gives a text shorter than its buffer, and a refused one gives no text.
#include "os_cosmem.h"
#include "os_cosxmlpack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
const char s_szDictionary[] = "root\0item\0name\0value\0on\0off\0@attr\0scan\0]]>\0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 1)
    {
        return 0;
    }
    uint32_t u32Indent = a_pu8Data[0] % 32;
    // A copy of exactly the stream's length, so that any read past it is caught.
    std::vector<uint8_t> vu8(a_pu8Data + 1, a_pu8Data + a_sizetData);
    char* szXml = reinterpret_cast<char*>(1);
    bool blOk = OsXmlUnpack(&szXml, vu8.data(), static_cast<uint32_t>(vu8.size()), s_szDictionary, u32Indent);
    if (blOk && (!szXml || std::strlen(szXml) >= OS_XML_PACK_OUTPUT))
    {
        std::abort();
    }
    if (szXml == reinterpret_cast<char*>(1))
    {
        std::abort();
    }
    if (szXml)
    {
        OS_MEM_FREE(szXml);
    }
    return 0;
}
