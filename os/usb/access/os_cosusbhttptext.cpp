// Texts of the HTTP channel: values made safe for the JSON bodies and files,
// secrets kept out of logs, and base URLs.
#include "os_cosusbhttp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Builds the text that goes between JSON quotes; the quotes themselves are left to the caller.
// Null gives an empty string. Bytes from 0x80 up pass unchanged, so UTF-8 sequences survive.
std::string OsUsbHttpJsonEscape(const char* a_szValue)
{
    std::string str;
    if (!a_szValue)
    {
        return str;
    }
    for (const char* pch = a_szValue; *pch; ++pch)
    {
        // Where char is signed, a byte such as 0xc3 would be negative and fall under the 0x20 test
        // without this cast.
        const unsigned char uch = static_cast<unsigned char>(*pch);
        if (uch == '"' || uch == '\\')
        {
            str += '\\';
            str += static_cast<char>(uch);
        }
        else if (uch < 0x20 || uch == 0x7f)
        {
            char szEscape[8];
            std::snprintf(szEscape, sizeof(szEscape), "\\u%04x", uch);
            str += szEscape;
        }
        else
        {
            str += static_cast<char>(uch);
        }
    }
    return str;
}

// Puts four stars in place of the value that follows a listed name and a colon, so the length of
// the value does not show either: "SecurityPin":"1234" becomes "SecurityPin":"****". Names are
// matched with their exact case.
std::string OsUsbHttpMaskSecrets(const char* a_szText)
{
    if (!a_szText)
    {
        return std::string();
    }
    std::string str = a_szText;
    static const char* const s_aszSecret[] = {"SecurityPin", "PairingId"};
    for (const char* szSecret : s_aszSecret)
    {
        size_t sizetAt = 0;
        while ((sizetAt = str.find(szSecret, sizetAt)) != std::string::npos)
        {
            size_t sizet = sizetAt + std::strlen(szSecret);
            // Past the name's closing quote, blanks and the colon.
            while (sizet < str.size() && (str[sizet] == '"' || str[sizet] == '\\' || str[sizet] == ' '))
            {
                ++sizet;
            }
            if (sizet >= str.size() || str[sizet] != ':')
            {
                // A name without a colon after it has no value to mask, so the search goes on
                // behind it.
                sizetAt = sizet;
                continue;
            }
            ++sizet;
            while (sizet < str.size() && str[sizet] == ' ')
            {
                ++sizet;
            }
            size_t sizetEnd = sizet;
            if (sizet < str.size() && str[sizet] == '"')
            {
                // A quoted value ends at the next quote that is not escaped.
                ++sizet;
                sizetEnd = sizet;
                while (sizetEnd < str.size() && str[sizetEnd] != '"')
                {
                    // A backslash takes the next character with it, so an escaped quote does not
                    // end the value. A backslash at the very end steps past the text, hence the
                    // std::min after the loop.
                    sizetEnd += str[sizetEnd] == '\\' ? 2 : 1;
                }
                sizetEnd = std::min(sizetEnd, str.size());
            }
            else
            {
                // JSON nested in a string also comes here, because its value begins with a
                // backslash: \"1234\" followed by a brace is replaced whole, up to the brace.
                while (sizetEnd < str.size() && str[sizetEnd] != ',' && str[sizetEnd] != '}' &&
                       str[sizetEnd] != '\n' && str[sizetEnd] != '&')
                {
                    ++sizetEnd;
                }
            }
            str.replace(sizet, sizetEnd - sizet, "****");
            sizetAt = sizet + 4;
        }
    }
    return str;
}

std::string OsUsbHttpBaseUrl(const char* a_szHost)
{
    const std::string strHost = a_szHost ? a_szHost : "";
    // An IPv6 address has at least two colons ("host:port" has one).
    if (std::count(strHost.begin(), strHost.end(), ':') >= 2 && strHost[0] != '[')
    {
        return "http://[" + strHost + "]";
    }
    return "http://" + strHost;
}
