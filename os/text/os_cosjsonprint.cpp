// Printing the JSON tree (one line per node) and turning it into an XML text
// with typed element names. Both walks follow the tree's nesting, which the
// parser bounds.
#include "os_cosjson.h"
#include "os_cosjsonimpl.h"
#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxmlcdata.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
constexpr size_t OS_JSON_DUMPVALUE = 64 * 1024; // bytes of a printed value
constexpr int32_t OS_JSON_DUMPINDENT = 80;      // spaces of indentation at most

const char s_szSpaces[] = "                                                                                ";

// The value as GetValue reads it; a value longer than the buffer is shown as
// written, cut to what fits, so that a large document still prints.
bool ReadDumpValue(const COsJsonImpl* a_posjsonimpl, const OsJsonNode* a_posjsonnode, char* a_szBuffer)
{
    if (a_posjsonimpl->GetValue(a_posjsonnode, a_szBuffer, OS_JSON_DUMPVALUE, nullptr, nullptr))
    {
        return true;
    }
    size_t sizetUnits = static_cast<size_t>(a_posjsonnode->i32ValueLength);
    if (sizetUnits * 3 + 1 <= OS_JSON_DUMPVALUE)
    {
        return false;
    }
    const char16_t* szw = a_posjsonimpl->m_szwText + a_posjsonnode->i32ValueOffset;
    sizetUnits = (OS_JSON_DUMPVALUE - 4) / 3;
    if (szw[sizetUnits - 1] >= 0xd800 && szw[sizetUnits - 1] <= 0xdbff)
    {
        --sizetUnits; // never cut a surrogate pair
    }
    int64_t i64 = OsUtf16ToUtf8(szw, sizetUnits, a_szBuffer, OS_JSON_DUMPVALUE - 4);
    if (i64 < 0)
    {
        return false;
    }
    std::memcpy(a_szBuffer + i64, "...", 4);
    return true;
}

// Line feeds become "$", other control characters go.
void CleanDumpValue(char* a_sz)
{
    char* szOut = a_sz;
    for (; *a_sz; ++a_sz)
    {
        unsigned char uch = static_cast<unsigned char>(*a_sz);
        if (uch == '\n')
        {
            *szOut++ = '$';
        }
        else if (uch >= 0x20 && uch != 0x7f)
        {
            *szOut++ = *a_sz;
        }
    }
    *szOut = 0;
}

class CJsonDumper
{
public:
    CJsonDumper(const COsJsonImpl* a_posjsonimpl, bool a_bConsole, char* a_szValue)
        : m_posjsonimpl(a_posjsonimpl), m_bConsole(a_bConsole), m_szValue(a_szValue)
    {
    }

    bool Node(const OsJsonNode* a_posjsonnode, int32_t a_i32Level, int32_t a_i32Index, bool a_bRoot)
    {
        int iIndent = a_i32Level * 4 > OS_JSON_DUMPINDENT ? OS_JSON_DUMPINDENT : a_i32Level * 4;
        char szName[256];
        if (!m_posjsonimpl->GetProperty(a_posjsonnode, szName, sizeof(szName)))
        {
            return Fail(a_i32Level);
        }
        if (!ReadDumpValue(m_posjsonimpl, a_posjsonnode, m_szValue))
        {
            return Fail(a_i32Level);
        }
        CleanDumpValue(m_szValue);
        CleanDumpValue(szName);
        if (a_bRoot || a_posjsonnode->i32NameLength)
        {
            const char* sz = a_bRoot ? "root" : szName;
            OS_LOG(OS_LOG_ERROR, "%.*s%s: %s", iIndent, s_szSpaces, sz, m_szValue);
            if (m_bConsole)
            {
                std::printf("%.*s%s: %s\r\n", iIndent, s_szSpaces, sz, m_szValue);
            }
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "%.*s%d: %s", iIndent, s_szSpaces, a_i32Index, m_szValue);
            if (m_bConsole)
            {
                std::printf("%.*s%d: %s\r\n", iIndent, s_szSpaces, a_i32Index, m_szValue);
            }
        }
        int32_t i32Index = 0;
        for (const OsJsonNode* posjsonnode = a_posjsonnode->posjsonnodeChild; posjsonnode;
             posjsonnode = posjsonnode->posjsonnodeNext, ++i32Index)
        {
            if (!Node(posjsonnode, a_i32Level + 1, i32Index, false))
            {
                return false;
            }
        }
        return true;
    }

private:
    bool Fail(int32_t a_i32Level)
    {
        if (m_bConsole)
        {
            std::printf("\r\nerror>>> %d\r\n", a_i32Level);
        }
        OS_LOG(OS_LOG_ERROR, "%s", "");
        OS_LOG(OS_LOG_ERROR, "json>>> Dump: error>>> %d", a_i32Level);
        return false;
    }

    const COsJsonImpl* m_posjsonimpl;
    bool m_bConsole;
    char* m_szValue;
};

// Next code point of a valid UTF-8 text (the reader's own conversion made it).
uint32_t NextCodePoint(const char** a_psz)
{
    const auto* pu8 = reinterpret_cast<const unsigned char*>(*a_psz);
    uint32_t u32 = pu8[0];
    size_t sizetMore = u32 < 0x80 ? 0 : u32 < 0xE0 ? 1 : u32 < 0xF0 ? 2 : 3;
    if (sizetMore)
    {
        u32 &= 0x3Fu >> sizetMore;
    }
    for (size_t sizet = 1; sizet <= sizetMore && pu8[sizet]; ++sizet)
    {
        u32 = (u32 << 6) | (pu8[sizet] & 0x3Fu);
    }
    *a_psz += 1 + sizetMore;
    return u32;
}

// A character XML 1.0 allows in a document: no control character but tab,
// line feed and carriage return, and neither U+FFFE nor U+FFFF.
bool IsXmlChar(uint32_t a_u32)
{
    return a_u32 == 0x09 || a_u32 == 0x0A || a_u32 == 0x0D || (a_u32 >= 0x20 && a_u32 <= 0xD7FF) ||
           (a_u32 >= 0xE000 && a_u32 <= 0xFFFD) || (a_u32 >= 0x10000 && a_u32 <= 0x10FFFF);
}

// A character XML 1.0 allows in a name, less ":" (the tag's own prefix
// separator). The kind prefix starts the tag, so a name may begin with any of
// these, digits, "-" and "." included.
bool IsXmlNameChar(uint32_t a_u32)
{
    static const uint32_t s_au32Range[][2] = {
        {'-', '.'},       {'0', '9'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},
        {0xB7, 0xB7},     {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x37D},    {0x37F, 0x1FFF},
        {0x200C, 0x200D}, {0x203F, 0x2040}, {0x2070, 0x218F}, {0x2C00, 0x2FEF}, {0x3001, 0xD7FF},
        {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
    };
    for (const auto& au32 : s_au32Range)
    {
        if (a_u32 >= au32[0] && a_u32 <= au32[1])
        {
            return true;
        }
    }
    return false;
}

// The decoded text, a_sizetBytes long, holds no NUL (which would cut it) and
// only characters the predicate accepts.
bool IsCarried(const char* a_sz, size_t a_sizetBytes, bool (*a_pfnAccepts)(uint32_t))
{
    if (std::strlen(a_sz) != a_sizetBytes)
    {
        return false;
    }
    while (*a_sz)
    {
        if (!a_pfnAccepts(NextCodePoint(&a_sz)))
        {
            return false;
        }
    }
    return true;
}

// Text from the document goes in plain when it holds no markup (nor the
// apostrophe that quotes this system's XML attributes), else into
// CDATA with every "]]>" split across two sections.
void AppendXmlText(std::string* a_pstr, const char* a_szText)
{
    if (!std::strpbrk(a_szText, "<>&'"))
    {
        *a_pstr += a_szText;
        return;
    }
    OsXmlAppendCdata(a_pstr, a_szText);
}

class CJsonXmlWriter
{
public:
    explicit CJsonXmlWriter(const COsJsonImpl* a_posjsonimpl) : m_posjsonimpl(a_posjsonimpl) {}

    bool Node(const OsJsonNode* a_posjsonnode)
    {
        std::string strTag;
        if (!Tag(a_posjsonnode, &strTag))
        {
            return false;
        }
        m_strXml += '<';
        m_strXml += strTag;
        m_strXml += '>';
        if (!a_posjsonnode->posjsonnodeChild)
        {
            m_strValue.assign(3 * static_cast<size_t>(a_posjsonnode->i32ValueLength) + 1, '\0');
            int32_t i32Bytes = 0;
            if (!m_posjsonimpl->GetValue(a_posjsonnode, m_strValue.data(), m_strValue.size(), nullptr, &i32Bytes))
            {
                return false;
            }
            if (!IsCarried(m_strValue.c_str(), static_cast<size_t>(i32Bytes), IsXmlChar))
            {
                OS_LOG(OS_LOG_ERROR, "json>>> ToXml: value holds a character XML does not allow...");
                return false;
            }
            AppendXmlText(&m_strXml, m_strValue.c_str());
        }
        for (const OsJsonNode* posjsonnode = a_posjsonnode->posjsonnodeChild; posjsonnode;
             posjsonnode = posjsonnode->posjsonnodeNext)
        {
            if (!Node(posjsonnode))
            {
                return false;
            }
        }
        m_strXml += "</";
        m_strXml += strTag;
        m_strXml += '>';
        return true;
    }

    const std::string& Xml() const { return m_strXml; }

private:
    bool Tag(const OsJsonNode* a_posjsonnode, std::string* a_pstrTag) const
    {
        static const char s_szNamed[] = "zaosbnu"; // by eosjsontype
        static const char s_szNameless[] = "zaozzzz";
        int32_t i32Kind = a_posjsonnode->eosjsontypeKind;
        if (i32Kind < 0 || i32Kind > OS_JSONTYPE_NULL)
        {
            i32Kind = 0;
        }
        if (!a_posjsonnode->i32NameLength)
        {
            *a_pstrTag = s_szNameless[i32Kind];
            return true;
        }
        std::string strName(3 * static_cast<size_t>(a_posjsonnode->i32NameLength) + 1, '\0');
        int64_t i64Bytes = m_posjsonimpl->DecodeString(a_posjsonnode->i32NameOffset, a_posjsonnode->i32NameLength,
                                                       strName.data(), strName.size());
        if (i64Bytes <= 0 || !IsCarried(strName.c_str(), static_cast<size_t>(i64Bytes), IsXmlNameChar))
        {
            OS_LOG(OS_LOG_ERROR, "json>>> ToXml: member name is not usable in an element name...");
            return false;
        }
        *a_pstrTag = s_szNamed[i32Kind];
        *a_pstrTag += ':';
        *a_pstrTag += strName.c_str();
        return true;
    }

    const COsJsonImpl* m_posjsonimpl;
    std::string m_strXml;
    std::string m_strValue;
};
} // namespace

void COsJson::Dump(uint8_t a_u8Console)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return;
    }
    if (!m_posjsonimpl->m_posjsonnodeRoot)
    {
        return;
    }
    char* szValue = static_cast<char*>(OS_MEM_ALLOC(OS_JSON_DUMPVALUE));
    if (!szValue)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> Dump: OsMemAlloc failed...");
        return;
    }
    CJsonDumper jsondumper(m_posjsonimpl, a_u8Console != 0, szValue);
    jsondumper.Node(m_posjsonimpl->m_posjsonnodeRoot, 0, 0, true);
    if (a_u8Console)
    {
        std::fflush(stdout);
    }
    OS_MEM_FREE(szValue);
}

bool COsJson::ToXml(char** a_pszXml)
{
    if (!m_posjsonimpl)
    {
        OS_LOG(OS_LOG_WARNING, "null impl...");
        return false;
    }
    if (!a_pszXml)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ToXml: null argument...");
        return false;
    }
    *a_pszXml = nullptr;
    if (!m_posjsonimpl->m_posjsonnodeRoot)
    {
        OS_LOG(OS_LOG_ERROR, "json>>> ToXml: empty JSON string...");
        return false;
    }
    CJsonXmlWriter jsonxmlwriter(m_posjsonimpl);
    if (!jsonxmlwriter.Node(m_posjsonimpl->m_posjsonnodeRoot))
    {
        return false;
    }
    const std::string& strXml = jsonxmlwriter.Xml();
    char* szXml = static_cast<char*>(OS_MEM_ALLOC(strXml.size() + 1));
    if (!szXml)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return false;
    }
    std::memcpy(szXml, strXml.c_str(), strXml.size() + 1);
    *a_pszXml = szXml;
    return true;
}
