// Text conversions of COsLocale. UTF-8 and UTF-16 are converted by our own
// strict code: invalid input fails the whole conversion (0), it is never
// patched with replacement characters, so a name that cannot be represented
// never reaches a system call in an altered form. Every destination is
// zero-filled first and one place is kept back for the terminator: the
// converted text, terminator included, must fit into the size less one.
#include "os_coslocale.h"

#include "os_coslocaleimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platlocale.h"

#include <cstring>
#include <string>

namespace
{
// Length of a terminated UTF-16 text.
size_t Wcslen(const char16_t* a_szw)
{
    size_t sizet = 0;
    while (a_szw[sizet])
    {
        ++sizet;
    }
    return sizet;
}

// A UTF-8 form of a wide text for log lines ("?" when it is not valid).
std::string ForLog(const char16_t* a_szw)
{
    if (!a_szw)
    {
        return "(null)";
    }
    size_t sizet = Wcslen(a_szw);
    std::string str(sizet * 3 + 1, '\0');
    int64_t i64 = OsUtf16ToUtf8(a_szw, sizet, str.data(), str.size());
    if (i64 < 0)
    {
        return "?";
    }
    str.resize(static_cast<size_t>(i64));
    return str;
}

// UTF-8 (terminated) to UTF-16 into the destination, terminator included;
// 0 when invalid or when it needs more than the size less one.
size_t Utf8ToUtf16Terminated(char16_t* a_szwDst, size_t a_sizetDst, const std::string& a_strSrc)
{
    std::memset(a_szwDst, 0, a_sizetDst * sizeof(char16_t));
    if (a_sizetDst < 2)
    {
        return 0;
    }
    int64_t i64 = OsUtf8ToUtf16(a_strSrc.data(), a_strSrc.size(), a_szwDst, a_sizetDst - 2);
    if (i64 < 0)
    {
        std::memset(a_szwDst, 0, a_sizetDst * sizeof(char16_t));
        return 0;
    }
    return static_cast<size_t>(i64) + 1;
}

// UTF-16 to UTF-8 into the destination, terminated; the bytes written without
// the terminator, or -1 when invalid or longer than the size less one.
int64_t Utf16ToUtf8Bounded(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc, size_t a_sizetSrc)
{
    std::memset(a_szDst, 0, a_sizetDst);
    if (a_sizetDst < 2)
    {
        return -1;
    }
    int64_t i64 = OsUtf16ToUtf8(a_szwSrc, a_sizetSrc, a_szDst, a_sizetDst - 1);
    if (i64 < 0)
    {
        std::memset(a_szDst, 0, a_sizetDst);
    }
    return i64;
}

std::string Utf16ToString(const char16_t* a_szwSrc, bool* a_pblOk)
{
    size_t sizet = Wcslen(a_szwSrc);
    std::string str(sizet * 3 + 1, '\0');
    int64_t i64 = OsUtf16ToUtf8(a_szwSrc, sizet, str.data(), str.size());
    *a_pblOk = i64 >= 0;
    str.resize(i64 < 0 ? 0 : static_cast<size_t>(i64));
    return str;
}

// Copies a finished text into a byte destination of which the size less one
// may be used: the bytes written including the terminator, or 0.
size_t PutBytes(char* a_szDst, size_t a_sizetDst, const std::string& a_str)
{
    std::memset(a_szDst, 0, a_sizetDst);
    if (a_sizetDst < 2 || a_str.size() + 1 > a_sizetDst - 1)
    {
        return 0;
    }
    std::memcpy(a_szDst, a_str.data(), a_str.size());
    return a_str.size() + 1;
}
} // namespace

int64_t OsUtf8ToUtf16(const char* a_szSrc, size_t a_sizetSrc, char16_t* a_szwDst, size_t a_sizetDst)
{
    const auto* pu8 = reinterpret_cast<const unsigned char*>(a_szSrc);
    size_t sizetOut = 0;
    for (size_t sizetAt = 0; sizetAt < a_sizetSrc;)
    {
        // Runs of ASCII (the bulk of most texts) go sixteen bytes at a time.
        while (sizetAt + 16 <= a_sizetSrc && (!a_szwDst || sizetOut + 16 <= a_sizetDst))
        {
            uint64_t au64[2];
            std::memcpy(au64, pu8 + sizetAt, 16);
            if ((au64[0] | au64[1]) & 0x8080808080808080u)
            {
                break;
            }
            if (a_szwDst)
            {
                for (size_t sizet = 0; sizet < 16; ++sizet)
                {
                    a_szwDst[sizetOut + sizet] = pu8[sizetAt + sizet];
                }
            }
            sizetAt += 16;
            sizetOut += 16;
        }
        if (sizetAt >= a_sizetSrc)
        {
            break;
        }
        unsigned char u8 = pu8[sizetAt];
        uint32_t u32Cp = 0;
        size_t sizetMore = 0;
        uint32_t u32Min = 0;
        if (u8 < 0x80)
        {
            u32Cp = u8;
        }
        else if (u8 >= 0xC2 && u8 <= 0xDF)
        {
            u32Cp = u8 & 0x1F;
            sizetMore = 1;
            u32Min = 0x80;
        }
        else if (u8 >= 0xE0 && u8 <= 0xEF)
        {
            u32Cp = u8 & 0x0F;
            sizetMore = 2;
            u32Min = 0x800;
        }
        else if (u8 >= 0xF0 && u8 <= 0xF4)
        {
            u32Cp = u8 & 0x07;
            sizetMore = 3;
            u32Min = 0x10000;
        }
        else
        {
            return -1; // a continuation byte, C0, C1 or F5 to FF
        }
        if (sizetAt + sizetMore >= a_sizetSrc && sizetMore)
        {
            return -1; // a sequence cut by the end of the text
        }
        for (size_t sizet = 1; sizet <= sizetMore; ++sizet)
        {
            unsigned char u8More = pu8[sizetAt + sizet];
            if ((u8More & 0xC0) != 0x80)
            {
                return -1;
            }
            u32Cp = (u32Cp << 6) | (u8More & 0x3F);
        }
        if (u32Cp < u32Min || u32Cp > 0x10FFFF || (u32Cp >= 0xD800 && u32Cp <= 0xDFFF))
        {
            return -1; // overlong form, beyond Unicode, or an encoded surrogate
        }
        sizetAt += sizetMore + 1;
        size_t sizetUnits = u32Cp >= 0x10000 ? 2 : 1;
        if (a_szwDst)
        {
            if (sizetOut + sizetUnits > a_sizetDst)
            {
                return -1;
            }
            if (sizetUnits == 2)
            {
                u32Cp -= 0x10000;
                a_szwDst[sizetOut] = static_cast<char16_t>(0xD800 + (u32Cp >> 10));
                a_szwDst[sizetOut + 1] = static_cast<char16_t>(0xDC00 + (u32Cp & 0x3FF));
            }
            else
            {
                a_szwDst[sizetOut] = static_cast<char16_t>(u32Cp);
            }
        }
        sizetOut += sizetUnits;
    }
    return static_cast<int64_t>(sizetOut);
}

int64_t OsUtf16ToUtf8(const char16_t* a_szwSrc, size_t a_sizetSrc, char* a_szDst, size_t a_sizetDst)
{
    size_t sizetOut = 0;
    for (size_t sizetAt = 0; sizetAt < a_sizetSrc; ++sizetAt)
    {
        uint32_t u32Cp = a_szwSrc[sizetAt];
        if (u32Cp >= 0xDC00 && u32Cp <= 0xDFFF)
        {
            return -1; // a low surrogate without its high one
        }
        if (u32Cp >= 0xD800 && u32Cp <= 0xDBFF)
        {
            if (sizetAt + 1 >= a_sizetSrc || a_szwSrc[sizetAt + 1] < 0xDC00 || a_szwSrc[sizetAt + 1] > 0xDFFF)
            {
                return -1; // a high surrogate without its low one
            }
            u32Cp = 0x10000 + ((u32Cp - 0xD800) << 10) + (a_szwSrc[sizetAt + 1] - 0xDC00u);
            ++sizetAt;
        }
        char ac[4];
        size_t sizetBytes = 0;
        if (u32Cp < 0x80)
        {
            ac[sizetBytes++] = static_cast<char>(u32Cp);
        }
        else if (u32Cp < 0x800)
        {
            ac[sizetBytes++] = static_cast<char>(0xC0 | (u32Cp >> 6));
            ac[sizetBytes++] = static_cast<char>(0x80 | (u32Cp & 0x3F));
        }
        else if (u32Cp < 0x10000)
        {
            ac[sizetBytes++] = static_cast<char>(0xE0 | (u32Cp >> 12));
            ac[sizetBytes++] = static_cast<char>(0x80 | ((u32Cp >> 6) & 0x3F));
            ac[sizetBytes++] = static_cast<char>(0x80 | (u32Cp & 0x3F));
        }
        else
        {
            ac[sizetBytes++] = static_cast<char>(0xF0 | (u32Cp >> 18));
            ac[sizetBytes++] = static_cast<char>(0x80 | ((u32Cp >> 12) & 0x3F));
            ac[sizetBytes++] = static_cast<char>(0x80 | ((u32Cp >> 6) & 0x3F));
            ac[sizetBytes++] = static_cast<char>(0x80 | (u32Cp & 0x3F));
        }
        if (a_szDst)
        {
            if (sizetOut + sizetBytes > a_sizetDst)
            {
                return -1;
            }
            std::memcpy(a_szDst + sizetOut, ac, sizetBytes);
        }
        sizetOut += sizetBytes;
    }
    return static_cast<int64_t>(sizetOut);
}

size_t OsCopyString(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    SStrCpy(a_szDst, a_sizetDst, a_szSrc);
    return (a_szDst && a_sizetDst) ? std::strlen(a_szDst) + 1 : 0;
}

size_t OsCopyStringFromUtf8(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc)
{
    if (!a_szwDst || !a_szSrc)
    {
        OS_LOG(OS_LOG_WARNING, "CopyStringFromUtf8 failed <%s>", a_szSrc ? a_szSrc : "(null)");
        return 0;
    }
    size_t sizet = Utf8ToUtf16Terminated(a_szwDst, a_sizetDst, a_szSrc);
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "CopyStringFromUtf8 failed <%s>", a_szSrc);
    }
    return sizet;
}

size_t OsCopyUtf8FromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc, int a_iLength)
{
    if (!a_szDst || !a_szwSrc || a_iLength == 0 || a_iLength < -1)
    {
        if (a_szDst)
        {
            std::memset(a_szDst, 0, a_sizetDst);
        }
        OS_LOG(OS_LOG_WARNING, "WideCharToMultiByte failed...");
        return 0;
    }
    bool blTerminated = a_iLength == -1;
    size_t sizetSrc = blTerminated ? Wcslen(a_szwSrc) : static_cast<size_t>(a_iLength);
    int64_t i64 = Utf16ToUtf8Bounded(a_szDst, a_sizetDst, a_szwSrc, sizetSrc);
    // A terminated source also needs room for its terminator within the size less one.
    if (i64 < 0 || (blTerminated && static_cast<size_t>(i64) + 1 > a_sizetDst - 1))
    {
        std::memset(a_szDst, 0, a_sizetDst);
        OS_LOG(OS_LOG_WARNING, "WideCharToMultiByte failed...");
        return 0;
    }
    return static_cast<size_t>(i64) + (blTerminated ? 1 : 0);
}

size_t COsLocale::CopyString(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    return OsCopyString(a_szDst, a_sizetDst, a_szSrc);
}

size_t COsLocale::CopyStringFromUtf8(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc)
{
    return OsCopyStringFromUtf8(a_szwDst, a_sizetDst, a_szSrc);
}

size_t COsLocale::CopyUtf8FromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc, int a_iLength)
{
    if (a_iLength == 0)
    {
        if (a_szDst)
        {
            std::memset(a_szDst, 0, a_sizetDst);
        }
        return 0;
    }
    return OsCopyUtf8FromUnicode(a_szDst, a_sizetDst, a_szwSrc, a_iLength);
}

namespace
{
// The code-page conversions clear the whole destination before they start,
// so that every failure leaves an empty, terminated text behind.
template <typename T>
void ZeroFill(T* a_pDst, size_t a_sizetDst)
{
    if (a_pDst)
    {
        std::memset(a_pDst, 0, a_sizetDst * sizeof(T));
    }
}

// Text in the code page to UTF-16, terminator included; 0 on failure.
size_t CodePageToUtf16(uint32_t a_u32CodePage, char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc)
{
    ZeroFill(a_szwDst, a_sizetDst);
    std::string strUtf8;
    if (!a_szwDst || !a_szSrc || !OsPlatCodePageToUtf8(a_u32CodePage, a_szSrc, &strUtf8))
    {
        return 0;
    }
    return Utf8ToUtf16Terminated(a_szwDst, a_sizetDst, strUtf8);
}

// UTF-8 (already valid) to the code page, terminator included; 0 on failure.
size_t Utf8ToCodePage(uint32_t a_u32CodePage, char* a_szDst, size_t a_sizetDst, const std::string& a_strUtf8)
{
    ZeroFill(a_szDst, a_sizetDst);
    std::string strCodePage;
    if (!a_szDst || !OsPlatCodePageFromUtf8(a_u32CodePage, a_strUtf8, &strCodePage))
    {
        return 0;
    }
    return PutBytes(a_szDst, a_sizetDst, strCodePage);
}

// UTF-16 to the code page, terminator included; 0 on failure.
size_t Utf16ToCodePage(uint32_t a_u32CodePage, char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc)
{
    ZeroFill(a_szDst, a_sizetDst);
    bool blOk = false;
    std::string strUtf8 = a_szwSrc ? Utf16ToString(a_szwSrc, &blOk) : std::string();
    return blOk ? Utf8ToCodePage(a_u32CodePage, a_szDst, a_sizetDst, strUtf8) : 0;
}

bool IsEmptyText(const char* a_szText)
{
    return a_szText && !a_szText[0];
}

bool IsEmptyText(const char16_t* a_szwText)
{
    return a_szwText && !a_szwText[0];
}
} // namespace

size_t COsLocale::CopyUnicodeFromString(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc)
{
    if (a_szwDst && IsEmptyText(a_szSrc))
    {
        std::memset(a_szwDst, 0, a_sizetDst * sizeof(char16_t));
        return 0;
    }
    size_t sizet = CodePageToUtf16(GetCodePage(), a_szwDst, a_sizetDst, a_szSrc);
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "CopyUnicodeFromString failed <%s>", a_szSrc ? a_szSrc : "(null)");
    }
    return sizet;
}

size_t COsLocale::CopyUnicodeFromMultibyte(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc)
{
    size_t sizet = CodePageToUtf16(GetCodePage(), a_szwDst, a_sizetDst, a_szSrc);
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "CopyUnicodeFromMultibyte failed <%s>", a_szSrc ? a_szSrc : "(null)");
    }
    return sizet;
}

size_t COsLocale::CopyStringFromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc)
{
    if (a_szDst && IsEmptyText(a_szwSrc))
    {
        std::memset(a_szDst, 0, a_sizetDst);
        return 0;
    }
    size_t sizet = Utf16ToCodePage(GetCodePage(), a_szDst, a_sizetDst, a_szwSrc);
    if (!sizet)
    {
        OS_LOG(OS_LOG_ERROR, "CopyStringFromUnicode failed <%s>", ForLog(a_szwSrc).c_str());
    }
    return sizet;
}

size_t COsLocale::CopyMultibyteFromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc)
{
    size_t sizet = Utf16ToCodePage(GetCodePage(), a_szDst, a_sizetDst, a_szwSrc);
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "CopyMultibyteFromUnicode failed <%s>", ForLog(a_szwSrc).c_str());
    }
    return sizet;
}

size_t COsLocale::CopyUtf8FromMultibyte(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    ZeroFill(a_szDst, a_sizetDst);
    std::string strUtf8;
    size_t sizet = 0;
    if (a_szDst && a_szSrc && OsPlatCodePageToUtf8(GetCodePage(), a_szSrc, &strUtf8))
    {
        sizet = PutBytes(a_szDst, a_sizetDst, strUtf8);
    }
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "WideCharToMultiByte overflow...<%s>", a_szSrc ? a_szSrc : "(null)");
    }
    return sizet;
}

size_t COsLocale::CopyMultibyteFromUtf8(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    ZeroFill(a_szDst, a_sizetDst);
    size_t sizet = 0;
    if (a_szSrc && OsUtf8ToUtf16(a_szSrc, std::strlen(a_szSrc), nullptr, 0) >= 0)
    {
        sizet = Utf8ToCodePage(GetCodePage(), a_szDst, a_sizetDst, a_szSrc);
    }
    if (!sizet)
    {
        OS_LOG(OS_LOG_WARNING, "MultiByteToWideChar overflow...<%s>", a_szSrc ? a_szSrc : "(null)");
    }
    return sizet;
}
