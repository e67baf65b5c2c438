// Numbers to text and hexadecimal texts to numbers.
#include "os_cosstring.h"

#include "os_cosstringimpl.h"

#include <cstring>

namespace
{
// Writes the magnitude in the radix, with a "-" when negative: false when a
// argument is bad or the text and its terminator do not fit.
bool FormatNumber(uint64_t a_u64Magnitude, bool a_blNegative, char* a_szDst, size_t a_sizetDst, int a_iRadix)
{
    if (a_iRadix < 2 || a_iRadix > 36)
    {
        return false;
    }
    // Radix 2 is the longest case, with 64 digits for a 64-bit value; the sign is not kept here.
    char szDigits[72];
    size_t sizetDigits = 0;
    // The loop runs at least once, so that 0 gives "0". Digits come out lowest first and are
    // written back in reverse below.
    do
    {
        unsigned uDigit = static_cast<unsigned>(a_u64Magnitude % static_cast<unsigned>(a_iRadix));
        szDigits[sizetDigits++] = static_cast<char>(uDigit < 10 ? '0' + uDigit : 'a' + uDigit - 10);
        a_u64Magnitude /= static_cast<unsigned>(a_iRadix);
    } while (a_u64Magnitude);
    size_t sizetLength = sizetDigits + (a_blNegative ? 1 : 0);
    // Equality is refused too, as the terminator needs a byte: "-12" takes 4. Nothing has been
    // written yet at this point.
    if (sizetLength >= a_sizetDst)
    {
        return false;
    }
    size_t sizetAt = 0;
    if (a_blNegative)
    {
        a_szDst[sizetAt++] = '-';
    }
    while (sizetDigits)
    {
        a_szDst[sizetAt++] = szDigits[--sizetDigits];
    }
    a_szDst[sizetAt] = 0;
    return true;
}

uint64_t HexRead(const char* a_szText, size_t a_sizetMax)
{
    if (!a_szText)
    {
        return 0;
    }
    // The prefix is optional and does not count towards a_sizetMax: "0x12ab" with a limit of 2
    // gives 0x12.
    if (a_szText[0] == '0' && (a_szText[1] == 'x' || a_szText[1] == 'X'))
    {
        a_szText += 2;
    }
    uint64_t u64Value = 0;
    for (size_t ii = 0; ii < a_sizetMax; ++ii)
    {
        int iDigit = SStrHexDigit(a_szText[ii]);
        // The first character that is no hex digit, the terminator included, ends the number
        // without an error. A text with no digits therefore gives 0, just like "0".
        if (iDigit < 0)
        {
            break;
        }
        // More than 16 digits wrap, so the last 16 remain.
        u64Value = u64Value * 16 + static_cast<uint64_t>(iDigit);
    }
    return u64Value;
}
} // namespace

char* SStrFromNum(int32_t a_i32Value, char* a_szDst, size_t a_sizetDst, int a_iRadix)
{
    if (!a_szDst || !a_sizetDst)
    {
        SSTR_FAIL("SStrFromNum failed...%p %u", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst));
        return a_szDst;
    }
    // Only radix 10 shows a sign. In other radixes the 32-bit pattern is written, so -1 in radix
    // 16 is "ffffffff". The value is widened before it is negated, as INT32_MIN has no positive
    // counterpart in 32 bits.
    bool blNegative = a_iRadix == 10 && a_i32Value < 0;
    uint64_t u64Magnitude = blNegative ? static_cast<uint64_t>(-static_cast<int64_t>(a_i32Value))
                                       : static_cast<uint64_t>(static_cast<uint32_t>(a_i32Value));
    if (!FormatNumber(u64Magnitude, blNegative, a_szDst, a_sizetDst, a_iRadix))
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrFromNum failed...<%ld>", static_cast<long>(a_i32Value));
    }
    return a_szDst;
}

char* SStrFromNum64(int64_t a_i64Value, char* a_szDst, size_t a_sizetDst, int a_iRadix)
{
    if (!a_szDst || !a_sizetDst)
    {
        SSTR_FAIL("SStrFromNum64 failed...%p %u", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst));
        // Returns null for a bad destination, where SStrFromNum hands back the pointer it was
        // given. A number that does not fit yields an empty text in both.
        return nullptr;
    }
    bool blNegative = a_iRadix == 10 && a_i64Value < 0;
    // Negated as an unsigned value, because negating INT64_MIN as a signed one would overflow;
    // this gives its magnitude, 2 to the power of 63.
    uint64_t u64Magnitude = blNegative ? 0 - static_cast<uint64_t>(a_i64Value) : static_cast<uint64_t>(a_i64Value);
    if (!FormatNumber(u64Magnitude, blNegative, a_szDst, a_sizetDst, a_iRadix))
    {
        a_szDst[0] = 0;
        SSTR_FAIL("SStrFromNum64 failed...<%lld>", static_cast<long long>(a_i64Value));
    }
    return a_szDst;
}

int PtrToStr(char* a_szDst, size_t a_sizetDst, uint32_t a_u32Value)
{
    if (!a_szDst || !a_sizetDst)
    {
        SSTR_FAIL("PtrToStr failed...%p %u", static_cast<void*>(a_szDst), static_cast<unsigned>(a_sizetDst));
        return 0;
    }
    if (a_sizetDst < 9)
    {
        a_szDst[0] = 0;
        SSTR_FAIL("a_lValueSizeInBytes too small...");
        return 0;
    }
    static const char s_szHex[] = "0123456789abcdef";
    // Filled from the right with the lowest four bits first, always eight digits: 0x1A2B gives
    // "00001a2b".
    for (int ii = 7; ii >= 0; --ii)
    {
        a_szDst[ii] = s_szHex[a_u32Value & 0xF];
        a_u32Value >>= 4;
    }
    a_szDst[8] = 0;
    return 8;
}

uint64_t SStrHexToUlonglong(const char* a_szText)
{
    return HexRead(a_szText, SIZE_MAX);
}

uint32_t SStrHexToUlong(const char* a_szText)
{
    // Keeps the low 32 bits of a longer number: "123456789" gives 0x23456789.
    return static_cast<uint32_t>(HexRead(a_szText, SIZE_MAX));
}

int32_t SStrHexToLong(const char* a_szText)
{
    // The 32 bits are taken over as a signed value, so "ffffffff" gives -1.
    return static_cast<int32_t>(SStrHexToUlong(a_szText));
}

uint32_t SStrHexNToUlong(const char* a_szText, size_t a_sizetMax)
{
    return static_cast<uint32_t>(HexRead(a_szText, a_sizetMax));
}

int32_t SStrHexNToLong(const char* a_szText, size_t a_sizetMax)
{
    return static_cast<int32_t>(SStrHexNToUlong(a_szText, a_sizetMax));
}

bool SStrIsNumeric(const char* a_szText)
{
    if (!a_szText)
    {
        return false;
    }
    // An empty text passes as numeric, so callers that need a digit must check the length
    // themselves.
    for (; *a_szText; ++a_szText)
    {
        if (*a_szText < '0' || *a_szText > '9')
        {
            return false;
        }
    }
    return true;
}
