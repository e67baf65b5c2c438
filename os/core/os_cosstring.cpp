// Bounded copy, append and format of byte strings.
#include "os_cosstring.h"

#include "os_cosstringimpl.h"
#include "os_platerror.h"

#include <cstdio>
#include <cstring>

namespace
{
// Bytes of the source shown in a failure line of a count form, whose source
// need not be terminated within the count.
int ShownLength(const char* a_szSrc, size_t a_sizetCount)
{
    // The count bounds the scan, since the source may have no terminator within it. The result
    // becomes the int precision of "%.*s", so the cap keeps the cast in range and bounds the log
    // line: 5000 characters within a count of 10000 show as 4096.
    size_t sizet = strnlen(a_szSrc, a_sizetCount);
    return sizet > 4096 ? 4096 : static_cast<int>(sizet);
}

// Formats into the room behind a_sizetUsed bytes: the length formatted, or
// -1 when it does not fit or the format is bad (the whole destination is
// then emptied and the failure logged under the helper's name).
int FormatAt(const char* a_szName, char* a_szDst, size_t a_sizetDst, size_t a_sizetUsed, const char* a_szFormat,
             va_list a_valist)
{
    // vsnprintf returns the length the whole text would have had, without the terminator, so a
    // result equal to the room already means a cut text. With 8 bytes and 5 of them used, 2 more
    // characters fit and 3 do not.
    int iLength = vsnprintf(a_szDst + a_sizetUsed, a_sizetDst - a_sizetUsed, a_szFormat, a_valist);
    if (iLength < 0 || static_cast<size_t>(iLength) >= a_sizetDst - a_sizetUsed)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("%s failed...<%s>", a_szName, a_szFormat);
        return -1;
    }
    return iLength;
}

// Has to run before a format helper looks at the destination. A refusal leaves the destination
// untouched, unlike a failed format, which empties it.
bool CheckFormatArguments(const char* a_szName, char* a_szDst, size_t a_sizetDst, const char* a_szFormat)
{
    if (!a_szDst || !a_sizetDst || !a_szFormat)
    {
        SSTR_FAIL("%s failed...%p %u %p", a_szName, static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst),
                  static_cast<const void*>(a_szFormat));
        return false;
    }
    return true;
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
    // The scan is bounded by the destination size, and the terminator needs a byte of its own:
    // with 4 bytes "abc" is copied, while "abcd" is refused and not cut.
    size_t sizetSrc = strnlen(a_szSrc, a_sizetDst);
    if (sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCpy failed...<%s>", a_szSrc);
        return;
    }
    // memmove lets source and destination overlap. The extra byte is the terminator found by the
    // scan.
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
    // Reads no further than the smaller of count and destination size. For "abcdef" and 4 bytes, a
    // count of 3 gives "abc"; a count of 10 scans 4 bytes and is refused.
    size_t sizetSrc = strnlen(a_szSrc, a_sizetCount < a_sizetDst ? a_sizetCount : a_sizetDst);
    if (sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrNcpy failed...<%.*s>", ShownLength(a_szSrc, a_sizetCount), a_szSrc);
        return;
    }
    std::memmove(a_szDst, a_szSrc, sizetSrc);
    // Written separately, because the count may have ended the scan before the source's own
    // terminator.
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
    size_t sizetUsed = strnlen(a_szDst, a_sizetDst);
    // A destination without a terminator has no end to append at: the source then counts as 0 and
    // the sum equals the size, which the check below refuses. Otherwise 8 bytes with 5 used leave
    // room for "ab" but not for "abc".
    size_t sizetSrc = sizetUsed < a_sizetDst ? strnlen(a_szSrc, a_sizetDst - sizetUsed) : 0;
    if (sizetUsed + sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCat failed...<%s>", a_szSrc);
        return;
    }
    std::memmove(a_szDst + sizetUsed, a_szSrc, sizetSrc + 1);
}

void SStrNcat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount)
{
    // A count of 0 is accepted here, unlike in SStrNcpy, and appends nothing.
    if (!a_szDst || !a_sizetDst || !a_szSrc)
    {
        SSTR_FAIL("SStrNcat failed...%p %p %p %u", static_cast<void*>(a_szDst), reinterpret_cast<void*>(a_sizetDst),
                  static_cast<const void*>(a_szSrc), static_cast<unsigned>(a_sizetCount));
        return;
    }
    size_t sizetUsed = strnlen(a_szDst, a_sizetDst);
    size_t sizetSrc = 0;
    if (sizetUsed < a_sizetDst)
    {
        size_t sizetRoom = a_sizetDst - sizetUsed;
        sizetSrc = strnlen(a_szSrc, a_sizetCount < sizetRoom ? a_sizetCount : sizetRoom);
    }
    if (sizetUsed + sizetSrc >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrNcat failed...<%.*s>", ShownLength(a_szSrc, a_sizetCount), a_szSrc);
        return;
    }
    std::memmove(a_szDst + sizetUsed, a_szSrc, sizetSrc);
    a_szDst[sizetUsed + sizetSrc] = 0;
}

namespace
{
int FormatNamed(const char* a_szName, char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist)
{
    if (!CheckFormatArguments(a_szName, a_szDst, a_sizetDst, a_szFormat))
    {
        return -1;
    }
    return FormatAt(a_szName, a_szDst, a_sizetDst, 0, a_szFormat, a_valist);
}
} // namespace

// The formatting uses up the caller's va_list, so the caller needs va_end, and a fresh or copied
// list for another pass. The last error is not cleared on success.
int SStrVprintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist)
{
    return FormatNamed("SStrVprintf", a_szDst, a_sizetDst, a_szFormat, a_valist);
}

int SStrPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = FormatNamed("SStrPrintf", a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    // Only a success clears the platform's last error, so callers that still need an earlier error
    // must read it before they format.
    if (iLength >= 0)
    {
        OsPlatSetLastError(0);
    }
    return iLength;
}

// Gives the same text and result as SStrPrintf but does not clear the last error on success.
int SMbsPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = FormatNamed("SMbsPrintf", a_szDst, a_sizetDst, a_szFormat, valist);
    va_end(valist);
    return iLength;
}

int SStrCatf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...)
{
    if (!CheckFormatArguments("SStrCatf", a_szDst, a_sizetDst, a_szFormat))
    {
        return -1;
    }
    size_t sizetUsed = strnlen(a_szDst, a_sizetDst);
    // An unterminated destination is refused here, before FormatAt, which would otherwise be given
    // a room of 0 bytes.
    if (sizetUsed >= a_sizetDst)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrCatf failed...<%s>", a_szFormat);
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = FormatAt("SStrCatf", a_szDst, a_sizetDst, sizetUsed, a_szFormat, valist);
    va_end(valist);
    // The result is the length of the whole text, not of the added part: 3 characters formatted
    // behind "ab" return 5.
    return iLength < 0 ? -1 : static_cast<int>(sizetUsed) + iLength;
}
