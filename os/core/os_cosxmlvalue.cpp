#include "os_cosxmlvalue.h"

#include "os_coslog.h"

#include <cstring>

namespace
{
constexpr char s_szCdataOpen[] = "<![CDATA[";
constexpr size_t s_sizetCdataOpen = sizeof(s_szCdataOpen) - 1;
} // namespace

bool OsXmlGetValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut,
                   size_t a_sizetOut, bool a_blStripCdata)
{
    if (!a_szXml || !a_szOpen || !a_szClose || !a_szOut)
    {
        return false;
    }
    bool blInPlace = a_szOut == a_szXml;
    if (!blInPlace)
    {
        a_szOut[0] = 0;
    }
    const char* szStart = std::strstr(a_szXml, a_szOpen);
    const char* szEnd = szStart ? std::strstr(szStart + std::strlen(a_szOpen), a_szClose) : nullptr;
    if (!szStart || !szEnd)
    {
        if (blInPlace)
        {
            a_szOut[0] = 0;
        }
        return false;
    }
    szStart += std::strlen(a_szOpen);
    if ((a_blStripCdata || blInPlace) && std::strncmp(szStart, s_szCdataOpen, s_sizetCdataOpen) == 0)
    {
        szStart += s_sizetCdataOpen;
        szEnd -= 3;
    }
    long lLength = static_cast<long>(szEnd - szStart);
    if (a_sizetOut && lLength >= static_cast<long>(a_sizetOut))
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_WARNING, "data overflow: %s %s", a_szOpen, a_szXml);
        a_szOut[0] = 0;
        return false;
    }
    if (lLength <= 0)
    {
        a_szOut[0] = 0;
        return !blInPlace;
    }
    std::memmove(a_szOut, szStart, static_cast<size_t>(lLength));
    a_szOut[lLength] = 0;
    return true;
}

bool OsXmlGetValue(char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szOut, size_t a_sizetOut,
                   bool a_blStripCdata)
{
    return OsXmlGetValue(static_cast<const char*>(a_szXml), a_szOpen, a_szClose, a_szOut, a_sizetOut, a_blStripCdata);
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
    size_t sizetMarker = std::strlen(a_szMarker);
    size_t sizetText = strnlen(a_szXml, static_cast<size_t>(a_iLength));
    if (sizetMarker > sizetText)
    {
        return false;
    }
    for (size_t ii = 0; ii + sizetMarker <= sizetText; ++ii)
    {
        if (std::memcmp(a_szXml + ii, a_szMarker, sizetMarker) == 0)
        {
            return true;
        }
    }
    return false;
}
