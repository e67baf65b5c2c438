#include "os_cosxmlvalue.h"

#include "os_coslocale.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstring>
#include <string>
#include <string_view>

namespace
{
// What a value search found; the narrow and the UTF-16 readers map it to
// their own results.
enum class EValue
{
    Missing,  // a marker is missing
    Overflow, // the value does not fit the output
    Empty,    // the markers enclose nothing
    Copied,   // the value was copied and terminated
};

template <typename T>
const T* FindText(const T* a_szText, const T* a_szPattern)
{
    if constexpr (sizeof(T) == 1)
    {
        return std::strstr(a_szText, a_szPattern);
    }
    else
    {
        std::basic_string_view<T> sv(a_szText);
        size_t sizet = sv.find(a_szPattern);
        return sizet == std::basic_string_view<T>::npos ? nullptr : a_szText + sizet;
    }
}

template <typename T>
size_t TextLength(const T* a_szText)
{
    return std::basic_string_view<T>(a_szText).size();
}

// Whether the text starts with the prefix (ASCII or of the text's own type).
template <typename T, typename U>
bool StartsWith(const T* a_szText, const U* a_szPrefix)
{
    for (; *a_szPrefix; ++a_szText, ++a_szPrefix)
    {
        if (*a_szText != static_cast<T>(*a_szPrefix))
        {
            return false;
        }
    }
    return true;
}

// "<![CDATA[" and "]]>" in the text's own character type.
template <typename T>
bool IsCdataWrapped(const T* a_szStart, const T* a_szEnd)
{
    constexpr size_t sizetOpen = 9;
    constexpr size_t sizetClose = 3;
    return static_cast<size_t>(a_szEnd - a_szStart) >= sizetOpen + sizetClose && StartsWith(a_szStart, "<![CDATA[") &&
           StartsWith(a_szEnd - sizetClose, "]]>");
}

// A value as the system writes it in CDATA: one section, or several back to
// back where the value holds "]]>" (the writer ends a section after "]]" and
// starts the next before ">"). Calls a_fn(content, length) for each section
// in order and gives the end of the run, or null when no complete section
// starts at the text. Markers inside the sections are content.
template <typename T, typename F>
const T* CdataRun(const T* a_szText, F a_fn)
{
    const T* sz = a_szText;
    if (!StartsWith(sz, "<![CDATA["))
    {
        return nullptr;
    }
    while (StartsWith(sz, "<![CDATA["))
    {
        const T* szContent = sz + 9;
        const T* szEnd = szContent;
        while (*szEnd && !(szEnd[0] == static_cast<T>(']') && szEnd[1] == static_cast<T>(']') &&
                           szEnd[2] == static_cast<T>('>')))
        {
            ++szEnd;
        }
        if (!*szEnd)
        {
            return nullptr;
        }
        a_fn(szContent, static_cast<size_t>(szEnd - szContent));
        sz = szEnd + 3;
    }
    return sz;
}

// The shared reader. The output is emptied first unless it is the text
// itself, whose contents are still needed by the search.
template <typename T>
EValue GetValue(const T* a_szXml, const T* a_szOpen, const T* a_szClose, T* a_szOut, size_t a_sizetOut,
                bool a_blStripCdata)
{
    bool blInPlace = a_szOut == a_szXml;
    if (!blInPlace)
    {
        a_szOut[0] = 0;
    }
    const T* szStart = FindText(a_szXml, a_szOpen);
    if (!szStart)
    {
        return EValue::Missing;
    }
    szStart += TextLength(a_szOpen);
    if (a_blStripCdata || blInPlace)
    {
        // A run of CDATA sections that the closing marker follows directly is
        // the value, its sections joined; the copy never overtakes the
        // reading, so in place works too.
        size_t sizetLength = 0;
        const T* szRunEnd = CdataRun(szStart, [&sizetLength](const T*, size_t a_sizet) { sizetLength += a_sizet; });
        if (szRunEnd && StartsWith(szRunEnd, a_szClose))
        {
            if (a_sizetOut && sizetLength >= a_sizetOut)
            {
                return EValue::Overflow;
            }
            if (sizetLength == 0)
            {
                return EValue::Empty;
            }
            T* szOut = a_szOut;
            CdataRun(szStart, [&szOut](const T* a_sz, size_t a_sizet) {
                std::memmove(szOut, a_sz, a_sizet * sizeof(T));
                szOut += a_sizet;
            });
            *szOut = 0;
            return EValue::Copied;
        }
    }
    const T* szEnd = FindText(szStart, a_szClose);
    if (!szEnd)
    {
        return EValue::Missing;
    }
    // Otherwise a wrapper is removed only when the value really is one whole CDATA section.
    if ((a_blStripCdata || blInPlace) && IsCdataWrapped(szStart, szEnd))
    {
        szStart += 9;
        szEnd -= 3;
    }
    size_t sizetLength = static_cast<size_t>(szEnd - szStart);
    if (a_sizetOut && sizetLength >= a_sizetOut)
    {
        return EValue::Overflow;
    }
    if (sizetLength == 0)
    {
        return EValue::Empty;
    }
    std::memmove(a_szOut, szStart, sizetLength * sizeof(T));
    a_szOut[sizetLength] = 0;
    return EValue::Copied;
}

// A UTF-16 text for a log line.
std::string Utf8FromUtf16(const char16_t* a_wsz)
{
    size_t sizetSrc = SWcsLen(a_wsz);
    int64_t i64 = OsUtf16ToUtf8(a_wsz, sizetSrc, nullptr, 0);
    if (i64 < 0)
    {
        return "<not UTF-16>";
    }
    std::string str(static_cast<size_t>(i64), 0);
    OsUtf16ToUtf8(a_wsz, sizetSrc, str.data(), str.size());
    return str;
}

// Reads the number of a task-header attribute: "<task " at the start, the
// opener within the first 256 characters, then decimal digits.
bool TaskGetNumber(const char* a_szXml, uint64_t* a_pu64Out, const char* a_szOpener, const char* a_szNullOut,
                   bool a_blNeedsQuote)
{
    if (!a_szXml)
    {
        OS_LOG(OS_LOG_WARNING, "a_szXml is null");
        return false;
    }
    if (!a_pu64Out)
    {
        OS_LOG(OS_LOG_WARNING, "%s", a_szNullOut);
        return false;
    }
    if (std::strncmp(a_szXml, "<task ", 6) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "not an XML task");
        return false;
    }
    size_t sizetHead = strnlen(a_szXml, 256);
    const char* szAt = static_cast<const char*>(memmem(a_szXml, sizetHead, a_szOpener, std::strlen(a_szOpener)));
    if (!szAt)
    {
        return false;
    }
    const char* szDigits = szAt + std::strlen(a_szOpener);
    if (a_blNeedsQuote && !std::strchr(szDigits, '\''))
    {
        return false;
    }
    uint64_t u64 = 0;
    for (const char* sz = szDigits; *sz >= '0' && *sz <= '9'; ++sz)
    {
        uint64_t u64Digit = static_cast<uint64_t>(*sz - '0');
        if (u64 > (UINT64_MAX - u64Digit) / 10)
        {
            OS_LOG(OS_LOG_WARNING, "number too large in task header...<%.64s>", szDigits);
            return false;
        }
        u64 = u64 * 10 + u64Digit;
    }
    *a_pu64Out = u64;
    return true;
}
} // namespace

bool OsXmlGetValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                   size_t a_sizetOut, bool a_blStripCdata)
{
    if (!a_szXml || !a_szOpen || !a_szClose || !a_szOut)
    {
        return false;
    }
    bool blInPlace = a_szOut == a_szXml;
    if (!blInPlace && a_sizetOut == 0)
    {
        // A separate buffer without its size would be an unbounded copy of outside text.
        OS_LOG(OS_LOG_WARNING, "a_sizetOut is 0...%s", a_szOpen);
        return false;
    }
    EValue evalue = GetValue(a_szXml, a_szOpen, a_szClose, a_szOut, a_sizetOut, a_blStripCdata);
    if (evalue == EValue::Overflow)
    {
        OS_LOG(OS_LOG_WARNING, "data overflow: %s %s", a_szOpen, a_szXml);
    }
    if (evalue == EValue::Copied)
    {
        return true;
    }
    a_szOut[0] = 0;
    return evalue == EValue::Empty && !blInPlace;
}

eosxmlvalue OsXmlReadValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                           size_t a_sizetOut)
{
    if (!a_szXml || !a_szOpen || !a_szClose || !a_szOut || a_sizetOut == 0 || a_szOut == a_szXml)
    {
        return OS_XML_VALUE_MISSING;
    }
    switch (GetValue(a_szXml, a_szOpen, a_szClose, a_szOut, a_sizetOut, true))
    {
    case EValue::Copied: return OS_XML_VALUE_FOUND;
    case EValue::Empty: a_szOut[0] = 0; return OS_XML_VALUE_EMPTY;
    case EValue::Overflow:
        OS_LOG(OS_LOG_WARNING, "data overflow: %s %s", a_szOpen, a_szXml);
        a_szOut[0] = 0;
        return OS_XML_VALUE_TOOLONG;
    case EValue::Missing: break;
    }
    a_szOut[0] = 0;
    return OS_XML_VALUE_MISSING;
}

const char* OsXmlNextValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, std::string* a_pstrOut)
{
    if (!a_pstrOut)
    {
        return nullptr;
    }
    a_pstrOut->clear();
    if (!a_szXml || !a_szOpen || !a_szClose)
    {
        return nullptr;
    }
    const char* szStart = std::strstr(a_szXml, a_szOpen);
    if (!szStart)
    {
        return nullptr;
    }
    szStart += std::strlen(a_szOpen);
    const char* szRunEnd =
        CdataRun(szStart, [a_pstrOut](const char* a_sz, size_t a_sizet) { a_pstrOut->append(a_sz, a_sizet); });
    if (szRunEnd && StartsWith(szRunEnd, a_szClose))
    {
        return szRunEnd + std::strlen(a_szClose);
    }
    a_pstrOut->clear();
    const char* szEnd = std::strstr(szStart, a_szClose);
    if (!szEnd || StartsWith(szStart, "<![CDATA["))
    {
        // A value that opens a section must be whole sections up to the
        // closing marker; anything else is a badly formed element.
        return nullptr;
    }
    a_pstrOut->assign(szStart, static_cast<size_t>(szEnd - szStart));
    return szEnd + std::strlen(a_szClose);
}

eosxmlvalue OsXmlReadElement(const char* a_szXml, const char* a_szName, char* a_szOut, size_t a_sizetOut)
{
    char szOpen[64];
    char szClose[64];
    if (!a_szName || SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szName) < 0 ||
        SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szName) < 0)
    {
        if (a_szOut && a_sizetOut)
        {
            a_szOut[0] = 0;
        }
        return OS_XML_VALUE_MISSING;
    }
    return OsXmlReadValue(a_szXml, szOpen, szClose, a_szOut, a_sizetOut);
}

bool OsXmlGetValue(char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizetOut,
                   bool a_blStripCdata)
{
    return OsXmlGetValue(static_cast<const char*>(a_szXml), a_szOpen, a_szClose, a_szOut, a_sizetOut, a_blStripCdata);
}

bool OsXmlGetValueW(const char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose,
                    char16_t* a_wszOut, size_t a_sizetOut, bool a_blStripCdata)
{
    if (!a_wszXml || !a_wszOpen || !a_wszClose || !a_wszOut)
    {
        return false;
    }
    bool blInPlace = a_wszOut == a_wszXml;
    if (!blInPlace && a_sizetOut == 0)
    {
        OS_LOG(OS_LOG_WARNING, "a_sizetOut is 0...%s", Utf8FromUtf16(a_wszOpen).c_str());
        return false;
    }
    EValue evalue = GetValue(a_wszXml, a_wszOpen, a_wszClose, a_wszOut, a_sizetOut, a_blStripCdata);
    if (evalue == EValue::Overflow)
    {
        OS_LOG(OS_LOG_WARNING, "data overflow: %s %s", Utf8FromUtf16(a_wszOpen).c_str(),
               Utf8FromUtf16(a_wszXml).c_str());
    }
    if (evalue == EValue::Copied)
    {
        return true;
    }
    a_wszOut[0] = 0;
    return evalue != EValue::Overflow;
}

bool OsXmlGetValueW(char16_t* a_wszXml, const char16_t* a_wszOpen, const char16_t* a_wszClose, char16_t* a_wszOut,
                    size_t a_sizetOut, bool a_blStripCdata)
{
    return OsXmlGetValueW(static_cast<const char16_t*>(a_wszXml), a_wszOpen, a_wszClose, a_wszOut, a_sizetOut,
                          a_blStripCdata);
}

bool OsXmlSetValue(char* a_szXml, size_t a_sizetXml, const char* a_szOpen, const char* a_szClose,
                   const char* a_szValue)
{
    if (!a_szXml || !a_szOpen || !a_szClose || !a_szValue || a_sizetXml == 0)
    {
        return false;
    }
    // The old value must be readable into 1,024 bytes and the new element must
    // fit a 1,024-byte line, as for every other single-value reader.
    char szOld[1024];
    if (!OsXmlGetValue(static_cast<const char*>(a_szXml), a_szOpen, a_szClose, szOld, sizeof(szOld), false))
    {
        return false;
    }
    size_t sizetOpen = std::strlen(a_szOpen);
    size_t sizetClose = std::strlen(a_szClose);
    size_t sizetValue = std::strlen(a_szValue);
    if (sizetOpen + sizetValue + sizetClose >= 1024)
    {
        OS_LOG(OS_LOG_WARNING, "data overflow: %s %s", a_szOpen, a_szValue);
        return false;
    }
    // The value sits right after the first opening marker; it is replaced there.
    size_t sizetText = strnlen(a_szXml, a_sizetXml);
    char* szValue = std::strstr(a_szXml, a_szOpen) + sizetOpen;
    size_t sizetOld = std::strlen(szOld);
    if (sizetText - sizetOld + sizetValue >= a_sizetXml)
    {
        OS_LOG(OS_LOG_WARNING, "buffer overflow...%s", a_szOpen);
        return false;
    }
    std::memmove(szValue + sizetValue, szValue + sizetOld, sizetText - static_cast<size_t>(szValue - a_szXml) - sizetOld + 1);
    std::memcpy(szValue, a_szValue, sizetValue);
    return true;
}

bool OsXmlFind(const char* a_szXml, const char* a_szMarker, int a_iLength)
{
    if (!a_szXml || !a_szMarker)
    {
        return false;
    }
    if (a_iLength < 0)
    {
        return std::strstr(a_szXml, a_szMarker) != nullptr;
    }
    return StrNstr(a_szXml, a_szMarker, static_cast<size_t>(a_iLength)) != nullptr;
}

bool OsXmlFindBoth(const char* a_szXml, const char* a_szFirst, const char* a_szSecond, int a_iLength)
{
    return OsXmlFind(a_szXml, a_szSecond, a_iLength) && OsXmlFind(a_szXml, a_szFirst, a_iLength);
}

bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id)
{
    return TaskGetNumber(a_szXml, a_pu64Id, "id='", "a_pu64Id is null", false);
}

bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply)
{
    return TaskGetNumber(a_szXml, a_pu64Reply, "reply='", "a_pu64Reply is null", false);
}

bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes)
{
    return TaskGetNumber(a_szXml, a_pu64Bytes, "bytes='", "a_pu64Bytes is null", true);
}
