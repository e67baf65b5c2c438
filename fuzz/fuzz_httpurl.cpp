// The HTTP request texts on any input (URLs come from discovered host names):
// the split never reads or writes out of bounds; what it accepts has a
// plain host, a port of 1 to 65535 and a path that begins with "/" or is
// empty, and comes back to the same parts through the composed URL; the
// status reader answers -1 or a three-digit code of an "HTTP/1." line; a
// method or URL that passes the checks holds no space or control byte.
#include "../os/transport/os_cossockethttpimpl.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
void Check(bool a_blCondition)
{
    if (!a_blCondition)
    {
        abort();
    }
}

bool HasControlOrSpace(const std::string& a_str)
{
    for (unsigned char uch : a_str)
    {
        if (uch <= 0x20 || uch == 0x7f)
        {
            return true;
        }
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    int32_t i32Status = OsHttpStatusFromLine(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    Check(i32Status == -1 || (i32Status >= 0 && i32Status <= 999 && a_sizetData >= 12 &&
                              memcmp(a_pu8Data, "HTTP/1.", 7) == 0));

    std::string strText(reinterpret_cast<const char*>(a_pu8Data), a_sizetData);
    strText = strText.c_str(); // up to the first NUL, as callers pass it
    Check(!OsHttpMethodIsClean(strText.c_str()) || !HasControlOrSpace(strText));
    bool blClean = OsHttpUrlIsClean(strText.c_str());
    Check(!blClean || !HasControlOrSpace(strText));

    OsHttpUrl osurl;
    if (!OsHttpUrlSplit(strText.c_str(), &osurl))
    {
        return 0;
    }
    size_t sizetHost = strlen(osurl.szHost);
    Check(sizetHost > 0 && sizetHost < sizeof(osurl.szHost));
    Check(osurl.u16Port != 0);
    Check(osurl.szPath[0] == '\0' || osurl.szPath[0] == '/');
    for (size_t sizet = 0; sizet < sizetHost; ++sizet)
    {
        char ch = osurl.szHost[sizet];
        Check(ch != '/' && ch != '@' && ch != '?' && ch != '#' && static_cast<unsigned char>(ch) > 0x20);
        Check(ch != ':' || osurl.szHost[0] == '[');
    }
    char szComposed[OS_HTTP_URL_MAX + 300];
    Check(OsHttpUrlCompose(osurl, szComposed, sizeof(szComposed)));
    Check(!blClean || OsHttpUrlIsClean(szComposed) || strlen(szComposed) > OS_HTTP_URL_MAX);
    OsHttpUrl osurlAgain;
    if (strlen(szComposed) <= OS_HTTP_URL_MAX)
    {
        Check(OsHttpUrlSplit(szComposed, &osurlAgain));
        Check(osurlAgain.blSecure == osurl.blSecure && osurlAgain.u16Port == osurl.u16Port);
        Check(strcmp(osurlAgain.szHost, osurl.szHost) == 0 && strcmp(osurlAgain.szPath, osurl.szPath) == 0);
    }
    return 0;
}
