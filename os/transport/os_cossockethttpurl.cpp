// The pure pieces of an HTTP request: the URL split, the status line and the
// checks that keep outside texts (host names found on the network) from
// adding lines to a request. No I/O, no log: the caller logs.
#include "os_cossockethttpimpl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace
{
bool IsDigit(char a_ch)
{
    return a_ch >= '0' && a_ch <= '9';
}

// Spelled-out ASCII ranges, so the answer does not depend on the locale. OsHttpMethodIsClean uses
// this set too, so a change here also changes which methods pass.
bool IsHostChar(char a_ch)
{
    return (a_ch >= 'a' && a_ch <= 'z') || (a_ch >= 'A' && a_ch <= 'Z') || IsDigit(a_ch) || a_ch == '.' ||
           a_ch == '-' || a_ch == '_';
}

bool IsHexOrColon(char a_ch)
{
    return IsDigit(a_ch) || (a_ch >= 'a' && a_ch <= 'f') || (a_ch >= 'A' && a_ch <= 'F') || a_ch == ':' ||
           a_ch == '.';
}
} // namespace

bool OsHttpUrlSplit(const char* a_szUrl, OsHttpUrl* a_posurl)
{
    // The length limit also guarantees that the path fits: szPath has OS_HTTP_URL_MAX + 1 bytes,
    // so the copy at the end never cuts it. After this check a false return can leave *a_posurl
    // partly filled, so callers use it only on true.
    if (!a_szUrl || !a_posurl || strlen(a_szUrl) > OS_HTTP_URL_MAX)
    {
        return false;
    }
    *a_posurl = OsHttpUrl{};
    const char* pch = a_szUrl;
    bool blScheme = false;
    uint32_t u32Port = 80;
    if (strncasecmp(pch, "https://", 8) == 0)
    {
        blScheme = true;
        a_posurl->blSecure = true;
        u32Port = 443;
        pch += 8;
    }
    else if (strncasecmp(pch, "http://", 7) == 0)
    {
        blScheme = true;
        pch += 7;
    }

    // The host part ends at the first "/"; only there are the host and the
    // port looked for.
    const char* pchSlash = strchr(pch, '/');
    const char* pchEnd = pchSlash ? pchSlash : pch + strlen(pch);
    const char* pchHostEnd = nullptr;
    if (*pch == '[')
    {
        // Bounded by pchEnd, so a bracket in the path cannot close the address. "[]" is refused as
        // empty.
        const char* pchClose = static_cast<const char*>(memchr(pch, ']', static_cast<size_t>(pchEnd - pch)));
        if (!pchClose || pchClose == pch + 1)
        {
            return false;
        }
        for (const char* pchIn = pch + 1; pchIn < pchClose; ++pchIn)
        {
            if (!IsHexOrColon(*pchIn))
            {
                return false;
            }
        }
        pchHostEnd = pchClose + 1;
        if (pchHostEnd < pchEnd && *pchHostEnd != ':')
        {
            return false;
        }
    }
    else
    {
        pchHostEnd = pch;
        while (pchHostEnd < pchEnd && *pchHostEnd != ':')
        {
            // A query directly after the host, as in "host?x=1", ends here: without a slash, "?"
            // counts as part of the host.
            if (!IsHostChar(*pchHostEnd))
            {
                return false;
            }
            ++pchHostEnd;
        }
    }
    size_t sizetHost = static_cast<size_t>(pchHostEnd - pch);
    // The longest host is 255 characters, brackets included, which leaves one byte for the
    // terminating zero.
    if (sizetHost == 0 || sizetHost >= sizeof(a_posurl->szHost))
    {
        return false;
    }
    memcpy(a_posurl->szHost, pch, sizetHost);
    a_posurl->szHost[sizetHost] = '\0';

    if (pchHostEnd < pchEnd)
    {
        // ":" and 1 to 5 digits naming a port of 1 to 65535.
        const char* pchPort = pchHostEnd + 1;
        size_t sizetDigits = static_cast<size_t>(pchEnd - pchPort);
        // The limit of five digits keeps the sum below at 99999 or less, so it cannot overflow.
        // Leading zeros count as digits: "00080" is port 80, "000080" is refused.
        if (sizetDigits == 0 || sizetDigits > 5)
        {
            return false;
        }
        u32Port = 0;
        for (const char* pchIn = pchPort; pchIn < pchEnd; ++pchIn)
        {
            if (!IsDigit(*pchIn))
            {
                return false;
            }
            u32Port = u32Port * 10 + static_cast<uint32_t>(*pchIn - '0');
        }
        if (u32Port == 0 || u32Port > 65535)
        {
            return false;
        }
    }
    a_posurl->u16Port = static_cast<uint16_t>(u32Port);
    if (!blScheme)
    {
        a_posurl->blSecure = u32Port == 443;
    }
    if (pchSlash)
    {
        snprintf(a_posurl->szPath, sizeof(a_posurl->szPath), "%s", pchSlash);
    }
    return true;
}

bool OsHttpUrlCompose(const OsHttpUrl& a_osurl, char* a_szOut, size_t a_sizetOut)
{
    int iWritten = snprintf(a_szOut, a_sizetOut, "%s://%s:%u%s", a_osurl.blSecure ? "https" : "http",
                            a_osurl.szHost, static_cast<unsigned>(a_osurl.u16Port), a_osurl.szPath);
    return iWritten > 0 && static_cast<size_t>(iWritten) < a_sizetOut;
}

int32_t OsHttpStatusFromLine(const char* a_pchLine, size_t a_sizetLine)
{
    // "HTTP/1.x NNN" is 12 characters; a reason phrase follows after a space.
    if (!a_pchLine || a_sizetLine < 12 || memcmp(a_pchLine, "HTTP/1.", 7) != 0 || !IsDigit(a_pchLine[7]) ||
        a_pchLine[8] != ' ' || !IsDigit(a_pchLine[9]) || !IsDigit(a_pchLine[10]) || !IsDigit(a_pchLine[11]) ||
        (a_sizetLine > 12 && a_pchLine[12] != ' '))
    {
        return -1;
    }
    // The line is read by length and needs no terminating zero. For "HTTP/1.1 404 Not Found" this
    // gives 4 * 100 + 0 * 10 + 4 = 404.
    return (a_pchLine[9] - '0') * 100 + (a_pchLine[10] - '0') * 10 + (a_pchLine[11] - '0');
}

bool OsHttpUrlIsClean(const char* a_szUrl)
{
    if (!a_szUrl || !*a_szUrl)
    {
        return false;
    }
    size_t sizetLength = 0;
    for (const unsigned char* puch = reinterpret_cast<const unsigned char*>(a_szUrl); *puch; ++puch)
    {
        // Read as unsigned, so bytes from 0x80 up, as in UTF-8, pass; as signed characters they
        // would be negative and fall under the 0x20 test. The counter stops the scan at the first
        // byte past the limit.
        if (*puch <= 0x20 || *puch == 0x7f || ++sizetLength > OS_HTTP_URL_MAX)
        {
            return false;
        }
    }
    return true;
}

bool OsHttpMethodIsClean(const char* a_szMethod)
{
    if (!a_szMethod || !*a_szMethod || strlen(a_szMethod) > OS_HTTP_METHOD_MAX)
    {
        return false;
    }
    for (const char* pch = a_szMethod; *pch; ++pch)
    {
        // The signs ".", "-" and "_" come from IsHostChar. strchr would also find the terminating
        // zero of its list, but the loop ends before *pch can be zero.
        bool blToken = IsHostChar(*pch) || strchr("!#$%&'*+^`|~", *pch) != nullptr;
        if (!blToken)
        {
            return false;
        }
    }
    return true;
}
