// Strict conversions between UTF-8 and UTF-16 for the string helpers.
#include "os_cosstring.h"
#include "os_cosstringimpl.h"

#include <cstring>

namespace
{
// Decodes one code point at a_sz (a_sizetLeft bytes); the bytes used, or 0
// when the sequence is not well-formed UTF-8.
size_t DecodeOne(const unsigned char* a_sz, size_t a_sizetLeft, uint32_t* a_pu32Code)
{
    // Read without a look at a_sizetLeft, so callers must pass at least one byte; the loops in
    // this namespace's users run only while bytes remain.
    unsigned char ch = a_sz[0];
    if (ch < 0x80)
    {
        *a_pu32Code = ch;
        return 1;
    }
    size_t sizetLength;
    uint32_t u32Code;
    uint32_t u32Min;
    if ((ch & 0xE0) == 0xC0)
    {
        // The lead byte fixes the length and supplies the top bits. u32Min is the smallest code
        // that needs this length, used below to refuse overlong forms.
        sizetLength = 2, u32Code = ch & 0x1F, u32Min = 0x80;
    }
    else if ((ch & 0xF0) == 0xE0)
    {
        sizetLength = 3, u32Code = ch & 0x0F, u32Min = 0x800;
    }
    else if ((ch & 0xF8) == 0xF0)
    {
        sizetLength = 4, u32Code = ch & 0x07, u32Min = 0x10000;
    }
    else
    {
        // Continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF cannot start a sequence.
        return 0;
    }
    // Checked before the continuation bytes are touched, so a sequence cut at the end is refused
    // without reading past it.
    if (a_sizetLeft < sizetLength)
    {
        return 0;
    }
    for (size_t ii = 1; ii < sizetLength; ++ii)
    {
        if ((a_sz[ii] & 0xC0) != 0x80)
        {
            return 0;
        }
        // Each continuation byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and then
        // 0x20AC.
        u32Code = (u32Code << 6) | (a_sz[ii] & 0x3F);
    }
    // Refuses overlong forms, codes above the Unicode range and surrogates. C0 80, for example,
    // decodes to 0, which is below its minimum of 0x80.
    if (u32Code < u32Min || u32Code > 0x10FFFF || (u32Code >= 0xD800 && u32Code <= 0xDFFF))
    {
        return 0;
    }
    *a_pu32Code = u32Code;
    return sizetLength;
}
} // namespace

// Works by byte count, so a zero byte inside the range is converted like any other character. On
// false the output may hold the characters before the bad sequence; a_pwstrOut must not be null.
bool SStrUtf8ToUtf16(const char* a_szText, size_t a_sizetBytes, std::u16string* a_pwstrOut)
{
    a_pwstrOut->clear();
    const unsigned char* sz = reinterpret_cast<const unsigned char*>(a_szText);
    size_t sizetAt = 0;
    while (sizetAt < a_sizetBytes)
    {
        uint32_t u32Code;
        size_t sizetUsed = DecodeOne(sz + sizetAt, a_sizetBytes - sizetAt, &u32Code);
        if (!sizetUsed)
        {
            return false;
        }
        sizetAt += sizetUsed;
        if (u32Code >= 0x10000)
        {
            // Codes above 0xFFFF become a surrogate pair. 0x1F600 leaves 0xF600; its upper bits
            // 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
            u32Code -= 0x10000;
            a_pwstrOut->push_back(static_cast<char16_t>(0xD800 + (u32Code >> 10)));
            a_pwstrOut->push_back(static_cast<char16_t>(0xDC00 + (u32Code & 0x3FF)));
        }
        else
        {
            a_pwstrOut->push_back(static_cast<char16_t>(u32Code));
        }
    }
    return true;
}

// Reverse of SStrUtf8ToUtf16 with the same contract: a unit count instead of a terminator, and
// possibly partial output on false. A surrogate without its partner is refused.
bool SStrUtf16ToUtf8(const char16_t* a_wszText, size_t a_sizetUnits, std::string* a_pstrOut)
{
    a_pstrOut->clear();
    for (size_t ii = 0; ii < a_sizetUnits; ++ii)
    {
        uint32_t u32Code = a_wszText[ii];
        if (u32Code >= 0xD800 && u32Code <= 0xDBFF)
        {
            // The count is tested first, so a high surrogate in the last position fails without
            // reading the unit behind it.
            if (ii + 1 >= a_sizetUnits || a_wszText[ii + 1] < 0xDC00 || a_wszText[ii + 1] > 0xDFFF)
            {
                return false;
            }
            // Rebuilds the code from both halves: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            u32Code = 0x10000 + ((u32Code - 0xD800) << 10) + (a_wszText[ii + 1] - 0xDC00);
            // Skips the low half; the loop's own step then moves to the next character.
            ++ii;
        }
        else if (u32Code >= 0xDC00 && u32Code <= 0xDFFF)
        {
            return false;
        }
        if (u32Code < 0x80)
        {
            // The branches pick the shortest encoding for the code, which is the one form
            // DecodeOne accepts.
            a_pstrOut->push_back(static_cast<char>(u32Code));
        }
        else if (u32Code < 0x800)
        {
            a_pstrOut->push_back(static_cast<char>(0xC0 | (u32Code >> 6)));
            a_pstrOut->push_back(static_cast<char>(0x80 | (u32Code & 0x3F)));
        }
        else if (u32Code < 0x10000)
        {
            a_pstrOut->push_back(static_cast<char>(0xE0 | (u32Code >> 12)));
            a_pstrOut->push_back(static_cast<char>(0x80 | ((u32Code >> 6) & 0x3F)));
            a_pstrOut->push_back(static_cast<char>(0x80 | (u32Code & 0x3F)));
        }
        else
        {
            // Example: 0x1F600 becomes F0 9F 98 80.
            a_pstrOut->push_back(static_cast<char>(0xF0 | (u32Code >> 18)));
            a_pstrOut->push_back(static_cast<char>(0x80 | ((u32Code >> 12) & 0x3F)));
            a_pstrOut->push_back(static_cast<char>(0x80 | ((u32Code >> 6) & 0x3F)));
            a_pstrOut->push_back(static_cast<char>(0x80 | (u32Code & 0x3F)));
        }
    }
    return true;
}

// Gives a printable text even for null or malformed input, so failure messages can use it without
// a check. The text must be terminated.
std::string SStrUtf16ForLog(const char16_t* a_wszText)
{
    if (!a_wszText)
    {
        return "(null)";
    }
    std::string str;
    size_t sizetUnits = SWcsLen(a_wszText);
    if (SStrUtf16ToUtf8(a_wszText, sizetUnits, &str))
    {
        return str;
    }
    // Drops what the failed conversion left behind. The fallback goes unit by unit, so valid
    // characters outside ASCII turn into "?" too, and a surrogate pair into two.
    str.clear();
    for (size_t ii = 0; ii < sizetUnits; ++ii)
    {
        str.push_back(a_wszText[ii] < 0x80 ? static_cast<char>(a_wszText[ii]) : '?');
    }
    return str;
}

// Counts the UTF-16 units that SStrUtf8ToUtf16 would produce, without a terminator. Null, empty
// and malformed texts all give 0; only the malformed one is logged.
size_t SStrUtf8ToWideLength(const char* a_szText)
{
    if (!a_szText || !a_szText[0])
    {
        return 0;
    }
    const unsigned char* sz = reinterpret_cast<const unsigned char*>(a_szText);
    size_t sizetBytes = std::strlen(a_szText);
    size_t sizetUnits = 0;
    for (size_t sizetAt = 0; sizetAt < sizetBytes;)
    {
        uint32_t u32Code;
        size_t sizetUsed = DecodeOne(sz + sizetAt, sizetBytes - sizetAt, &u32Code);
        if (!sizetUsed)
        {
            SSTR_FAIL("MultiByteToWideChar failed <%s>", a_szText);
            return 0;
        }
        sizetAt += sizetUsed;
        // Codes from 0x10000 up need a surrogate pair.
        sizetUnits += u32Code >= 0x10000 ? 2 : 1;
    }
    return sizetUnits;
}
