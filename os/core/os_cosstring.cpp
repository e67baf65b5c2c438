#include "os_cosstring.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platerror.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{
// Reports a failure of a helper at level 64; silent before the log exists.
#define SSTR_FAIL(...) COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_WARNING, __VA_ARGS__)

int FormatInto(const char* a_szName, char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist)
{
    int iLength = vsnprintf(a_szDst, a_sizetDst, a_szFormat, a_valist);
    if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("%s failed...<%s>", a_szName, a_szFormat);
        return -1;
    }
    return iLength;
}
} // namespace

void SStrCpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    if (!a_szDst || !a_sizetDst || !a_szSrc)
    {
        SSTR_FAIL("SStrCpy failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szSrc));
        return;
    }
    size_t sizetSrc = strnlen(a_szSrc, a_sizetDst);
    if (sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCpy failed...<%s>", a_szSrc);
        return;
    }
    std::memmove(a_szDst, a_szSrc, sizetSrc + 1);
}

void SStrNcpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount)
{
    if (!a_szDst || !a_sizetDst || !a_szSrc || !a_sizetCount)
    {
        SSTR_FAIL("SStrNcpy failed...%p %u %p %u", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szSrc), static_cast<unsigned>(a_sizetCount));
        return;
    }
    size_t sizetSrc = strnlen(a_szSrc, a_sizetCount);
    if (sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrNcpy failed...<%s>", a_szSrc);
        return;
    }
    std::memmove(a_szDst, a_szSrc, sizetSrc);
    a_szDst[sizetSrc] = 0;
}

void SStrCat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    if (!a_szDst || !a_sizetDst || !a_szSrc)
    {
        SSTR_FAIL("SStrCat failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szSrc));
        return;
    }
    size_t sizetDst = strnlen(a_szDst, a_sizetDst);
    size_t sizetSrc = strnlen(a_szSrc, a_sizetDst);
    if (sizetDst + sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCat failed...<%s>", a_szSrc);
        return;
    }
    std::memmove(a_szDst + sizetDst, a_szSrc, sizetSrc + 1);
}

void SStrNcat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount)
{
    if (!a_szDst || !a_sizetDst || !a_szSrc)
    {
        SSTR_FAIL("SStrNcat failed...%p %p %p %u", static_cast<void*>(a_szDst),
                  reinterpret_cast<void*>(a_sizetDst), static_cast<const void*>(a_szSrc),
                  static_cast<unsigned>(a_sizetCount));
        return;
    }
    size_t sizetDst = strnlen(a_szDst, a_sizetDst);
    size_t sizetSrc = strnlen(a_szSrc, a_sizetCount);
    if (sizetDst + sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrNcat failed...<%s>", a_szSrc);
        return;
    }
    std::memmove(a_szDst + sizetDst, a_szSrc, sizetSrc);
    a_szDst[sizetDst + sizetSrc] = 0;
}

int SStrVprintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist)
{
    if (!a_szDst || !a_sizetDst || !a_szFormat)
    {
        SSTR_FAIL("SStrVprintf failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szFormat));
        return -1;
    }
    return FormatInto("SStrVprintf", a_szDst, a_sizetDst, a_szFormat, a_valist);
}

int SStrPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...)
{
    if (!a_szDst || !a_sizetDst || !a_szFormat)
    {
        SSTR_FAIL("SStrPrintf failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szFormat));
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = FormatInto("SStrPrintf", a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    if (iLength >= 0)
    {
        OsPlatSetLastError(0);
    }
    return iLength;
}

int SStrCatf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...)
{
    if (!a_szDst || !a_sizetDst || !a_szFormat)
    {
        SSTR_FAIL("SStrCatf failed...%p %u %p", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szFormat));
        return -1;
    }
    size_t sizetUsed = strnlen(a_szDst, a_sizetDst);
    if (sizetUsed >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = vsnprintf(a_szDst + sizetUsed, a_sizetDst - sizetUsed, a_szFormat, valist);
    va_end(valist);
    if (iLength < 0 || sizetUsed + static_cast<size_t>(iLength) >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    return static_cast<int>(sizetUsed) + iLength;
}

uint64_t SStrHexToUlonglong(const char* a_szText)
{
    if (!a_szText)
    {
        return 0;
    }
    if (a_szText[0] == '0' && (a_szText[1] == 'x' || a_szText[1] == 'X'))
    {
        a_szText += 2;
    }
    uint64_t u64Value = 0;
    for (; std::isxdigit(static_cast<unsigned char>(*a_szText)); ++a_szText)
    {
        int iDigit = std::isdigit(static_cast<unsigned char>(*a_szText))
                         ? *a_szText - '0'
                         : std::tolower(static_cast<unsigned char>(*a_szText)) - 'a' + 10;
        u64Value = u64Value * 16 + static_cast<uint64_t>(iDigit);
    }
    return u64Value;
}

uint32_t SStrHexToUlong(const char* a_szText)
{
    return static_cast<uint32_t>(SStrHexToUlonglong(a_szText));
}

int32_t SStrHexToLong(const char* a_szText)
{
    return static_cast<int32_t>(SStrHexToUlong(a_szText));
}

const char* StrIstr(const char* a_szText, const char* a_szPattern)
{
    if (!a_szText || !a_szPattern)
    {
        SSTR_FAIL("StrIstr failed...%p %p", static_cast<const void*>(a_szText), static_cast<const void*>(a_szPattern));
        return nullptr;
    }
    if (!a_szPattern[0])
    {
        return a_szText[0] ? nullptr : a_szText;
    }
    for (const char* szStart = a_szText; *szStart; ++szStart)
    {
        size_t ii = 0;
        while (a_szPattern[ii] && szStart[ii] &&
               std::tolower(static_cast<unsigned char>(szStart[ii])) ==
                   std::tolower(static_cast<unsigned char>(a_szPattern[ii])))
        {
            ++ii;
        }
        if (!a_szPattern[ii])
        {
            return szStart;
        }
        if (!szStart[ii])
        {
            return nullptr;
        }
    }
    return nullptr;
}

char* OsStrDup(const char* a_szText, const char* a_szFile, int a_iLine)
{
    if (!a_szText)
    {
        return nullptr;
    }
    size_t sizetBytes = std::strlen(a_szText) + 1;
    char* szCopy = static_cast<char*>(OsMemAlloc(sizetBytes, a_szFile, a_iLine, OS_LOG_MEM, 1, nullptr));
    if (!szCopy)
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    std::memcpy(szCopy, a_szText, sizetBytes);
    return szCopy;
}
