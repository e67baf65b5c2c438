/*
 * Reads the user's locale settings from environment variables and converts text between Windows
 * code pages and UTF-8 through iconv. Both public conversion functions go through one routine that
 * differs only in which side is UTF-8. The measurement lookup opens a temporary locale object of
 * its own, so the locale of the process is never changed.
 */
#include "os_platlocale.h"

#include "os_platenv.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>

namespace
{
// glibc names of a Windows code page, best first.
void CodePageNames(uint32_t a_u32CodePage, const char* a_aszNames[2])
{
    a_aszNames[0] = nullptr;
    a_aszNames[1] = nullptr;
    switch (a_u32CodePage)
    {
        case 874: a_aszNames[0] = "CP874"; a_aszNames[1] = "TIS-620"; return;
        case 932: a_aszNames[0] = "CP932"; a_aszNames[1] = "SHIFT_JIS"; return;
        case 936: a_aszNames[0] = "CP936"; a_aszNames[1] = "GBK"; return;
        case 949: a_aszNames[0] = "CP949"; a_aszNames[1] = "UHC"; return;
        case 950: a_aszNames[0] = "CP950"; a_aszNames[1] = "BIG5"; return;
        default: break;
    }
}

bool Convert(uint32_t a_u32CodePage, bool a_blToUtf8, const std::string& a_strIn, std::string* a_pstrOut)
{
    char szWindows[16];
    const char* aszNames[2];
    CodePageNames(a_u32CodePage, aszNames);
    // Code pages without a fixed entry are accepted only from 1250 to 1258 and named by number, so
    // 1252 becomes "CP1252". The buffer lives in this function because the name array merely
    // points to it.
    if (!aszNames[0])
    {
        if (a_u32CodePage < 1250 || a_u32CodePage > 1258)
        {
            return false;
        }
        std::snprintf(szWindows, sizeof(szWindows), "CP%u", a_u32CodePage);
        aszNames[0] = szWindows;
    }
    iconv_t iconvt = reinterpret_cast<iconv_t>(-1);
    // The second name is tried only when iconv does not know the first.
    for (const char* szName : aszNames)
    {
        if (szName && iconvt == reinterpret_cast<iconv_t>(-1))
        {
            iconvt = a_blToUtf8 ? iconv_open("UTF-8", szName) : iconv_open(szName, "UTF-8");
        }
    }
    if (iconvt == reinterpret_cast<iconv_t>(-1))
    {
        return false;
    }
    a_pstrOut->clear();
    char* pcIn = const_cast<char*>(a_strIn.data());
    size_t sizetIn = a_strIn.size();
    char ac[1024];
    bool blOk = true;
    // Each round fills at most 1024 bytes. E2BIG means only that the buffer is full: iconv has
    // moved the input pointer and count forward, so the next round continues there. Other errors,
    // such as an invalid or cut-off character, end the conversion, and the output keeps what was
    // converted before it.
    while (sizetIn > 0)
    {
        char* pcOut = ac;
        size_t sizetOut = sizeof(ac);
        size_t sizetDone = iconv(iconvt, &pcIn, &sizetIn, &pcOut, &sizetOut);
        a_pstrOut->append(ac, static_cast<size_t>(pcOut - ac));
        if (sizetDone == static_cast<size_t>(-1) && errno != E2BIG)
        {
            blOk = false;
            break;
        }
    }
    // Converters that combine characters (CP1255, CP1258) hold the last one
    // back until they know nothing combines with it: flush that state.
    while (blOk)
    {
        char* pcOut = ac;
        size_t sizetOut = sizeof(ac);
        size_t sizetDone = iconv(iconvt, nullptr, nullptr, &pcOut, &sizetOut);
        a_pstrOut->append(ac, static_cast<size_t>(pcOut - ac));
        if (sizetDone != static_cast<size_t>(-1))
        {
            break;
        }
        // A full buffer is the one error worth another round; any other ends the loop and fails
        // the conversion.
        blOk = errno == E2BIG;
    }
    iconv_close(iconvt);
    return blOk;
}
} // namespace

std::string OsPlatLocaleName()
{
    for (const char* szName : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        std::string strValue;
        if (OsPlatEnvGet(szName, &strValue) && !strValue.empty())
        {
            return strValue;
        }
    }
    return std::string();
}

int OsPlatLocaleMeasurement()
{
    std::string strName;
    // The first non-empty variable wins, as for messages, but with the measurement category in the
    // middle.
    for (const char* szName : {"LC_ALL", "LC_MEASUREMENT", "LANG"})
    {
        if (OsPlatEnvGet(szName, &strName) && !strName.empty())
        {
            break;
        }
        strName.clear();
    }
    // With no variable set, "C" is passed explicitly, because newlocale takes an empty name as a
    // request to read the environment itself.
    locale_t locale = newlocale(LC_MEASUREMENT_MASK, strName.empty() ? "C" : strName.c_str(), static_cast<locale_t>(0));
    // A locale that is named but not installed cannot be opened, so the "C" locale answers
    // instead.
    if (!locale)
    {
        locale = newlocale(LC_MEASUREMENT_MASK, "C", static_cast<locale_t>(0));
    }
    if (!locale)
    {
        return 0;
    }
    // The answer is the numeric value of the string's first byte, not a digit character. It must
    // be read before the locale is freed, as the string belongs to it.
    int iMeasurement = static_cast<unsigned char>(nl_langinfo_l(_NL_MEASUREMENT_MEASUREMENT, locale)[0]);
    freelocale(locale);
    return iMeasurement;
}

bool OsPlatCodePageToUtf8(uint32_t a_u32CodePage, const std::string& a_strIn, std::string* a_pstrOut)
{
    return Convert(a_u32CodePage, true, a_strIn, a_pstrOut);
}

bool OsPlatCodePageFromUtf8(uint32_t a_u32CodePage, const std::string& a_strIn, std::string* a_pstrOut)
{
    return Convert(a_u32CodePage, false, a_strIn, a_pstrOut);
}
