// The checked number parser (see os_platnumber.h).
#include "os_platnumber.h"

namespace
{
// The magnitude of the digits at the text (no sign): saturated to
// UINT64_MAX with a_pblOverflow set when it does not fit 64 bits, so that a
// long run of digits is a range refusal and never a wrapped value.
eosplatnumber Magnitude(const char* a_szText, int a_iBase, uint64_t* a_pu64, bool* a_pblOverflow,
                        const char** a_pszEnd)
{
    const char* sz = a_szText;
    int iBase = a_iBase;
    if ((iBase == 16 || iBase == 0) && sz[0] == '0' && (sz[1] == 'x' || sz[1] == 'X'))
    {
        sz += 2;
        iBase = 16;
    }
    else if (iBase == 0)
    {
        iBase = sz[0] == '0' ? 8 : 10;
    }
    if (iBase != 8 && iBase != 10 && iBase != 16)
    {
        return OS_PLATNUMBER_NOTNUMBER;
    }
    uint64_t u64 = 0;
    bool blOverflow = false;
    const char* szDigits = sz;
    for (int iDigit = OsPlatHexDigit(*sz); iDigit >= 0 && iDigit < iBase; iDigit = OsPlatHexDigit(*++sz))
    {
        const uint64_t u64Base = static_cast<uint64_t>(iBase);
        if (u64 > (UINT64_MAX - static_cast<uint64_t>(iDigit)) / u64Base)
        {
            blOverflow = true;
        }
        u64 = blOverflow ? UINT64_MAX : u64 * u64Base + static_cast<uint64_t>(iDigit);
    }
    if (sz == szDigits || (!a_pszEnd && *sz != 0))
    {
        return OS_PLATNUMBER_NOTNUMBER;
    }
    *a_pu64 = u64;
    *a_pblOverflow = blOverflow;
    if (a_pszEnd)
    {
        *a_pszEnd = sz;
    }
    return OS_PLATNUMBER_OK;
}

// A signed text's parts: its sign, the magnitude of its digits (see
// Magnitude) and, when asked, where the digits end.
struct NumberText
{
    bool blNegative = false;
    uint64_t u64 = 0;
    bool blOverflow = false;
    const char* szEnd = nullptr;
};

eosplatnumber ReadNumberText(const char* a_szText, int a_iBase, bool a_blEnd, NumberText* a_pnumbertext)
{
    if (!a_szText || !a_szText[0])
    {
        return OS_PLATNUMBER_EMPTY;
    }
    a_pnumbertext->blNegative = a_szText[0] == '-';
    return Magnitude(a_szText + (a_pnumbertext->blNegative ? 1 : 0), a_iBase, &a_pnumbertext->u64,
                     &a_pnumbertext->blOverflow, a_blEnd ? &a_pnumbertext->szEnd : nullptr);
}
} // namespace

eosplatnumber OsPlatNumberReadUnsigned(const char* a_szText, int a_iBase, uint64_t a_u64Min, uint64_t a_u64Max,
                                       uint64_t* a_pu64Value, const char** a_pszEnd)
{
    NumberText numbertext;
    const eosplatnumber eosplatnumber = ReadNumberText(a_szText, a_iBase, a_pszEnd != nullptr, &numbertext);
    if (eosplatnumber != OS_PLATNUMBER_OK)
    {
        return eosplatnumber;
    }
    const bool blNegative = numbertext.blNegative;
    const uint64_t u64 = numbertext.u64;
    const bool blOverflow = numbertext.blOverflow;
    const char* szEnd = numbertext.szEnd;
    // A negative number ("-0" too) is out of an unsigned range, not junk.
    if (blNegative || blOverflow || u64 < a_u64Min || u64 > a_u64Max)
    {
        return OS_PLATNUMBER_RANGE;
    }
    *a_pu64Value = u64;
    if (a_pszEnd)
    {
        *a_pszEnd = szEnd;
    }
    return OS_PLATNUMBER_OK;
}

eosplatnumber OsPlatNumberReadSigned(const char* a_szText, int a_iBase, int64_t a_i64Min, int64_t a_i64Max,
                                     int64_t* a_pi64Value, const char** a_pszEnd)
{
    NumberText numbertext;
    const eosplatnumber eosplatnumber = ReadNumberText(a_szText, a_iBase, a_pszEnd != nullptr, &numbertext);
    if (eosplatnumber != OS_PLATNUMBER_OK)
    {
        return eosplatnumber;
    }
    const bool blNegative = numbertext.blNegative;
    const uint64_t u64 = numbertext.u64;
    const bool blOverflow = numbertext.blOverflow;
    const char* szEnd = numbertext.szEnd;
    // INT64_MIN's magnitude is one past INT64_MAX.
    const uint64_t u64Limit = blNegative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    if (blOverflow || u64 > u64Limit)
    {
        return OS_PLATNUMBER_RANGE;
    }
    const int64_t i64 = blNegative ? static_cast<int64_t>(0 - u64) : static_cast<int64_t>(u64);
    if (i64 < a_i64Min || i64 > a_i64Max)
    {
        return OS_PLATNUMBER_RANGE;
    }
    *a_pi64Value = i64;
    if (a_pszEnd)
    {
        *a_pszEnd = szEnd;
    }
    return OS_PLATNUMBER_OK;
}
