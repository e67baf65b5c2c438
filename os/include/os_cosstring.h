// Bounded string helpers: every copy, append and format takes the destination
// size, never writes past it, and on a missing argument or a result that does
// not fit logs its own name with " failed..." (level 64) and leaves the
// destination empty (for an append, the whole destination). Without a log the
// helpers stay silent.
//
// Texts are byte strings (UTF-8) unless the name begins with SWcs: those work
// on UTF-16 texts of char16_t (wchar_t is 32-bit here), with sizes counted in
// 16-bit units.
#pragma once

#include "os_types.h"

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <type_traits>

// Copy, append and format. A size of 0 counts as a missing argument.
void SStrCpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
// At most a_sizetCount characters of the source (a count of 0 counts as missing).
void SStrNcpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount);
void SStrCat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
// At most a_sizetCount characters of the source (a count of 0 appends nothing).
void SStrNcat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount);
// Length written, or -1 (destination empty). SStrPrintf also clears the
// calling thread's last error on success.
int SStrPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...) __attribute__((format(printf, 3, 4)));
// Formats behind the text already there; the new total length, or -1.
int SStrCatf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrVprintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist);
int SMbsPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...) __attribute__((format(printf, 3, 4)));

// UTF-16 forms; sizes and counts in 16-bit units.
void SWcsCpy(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc);
void SWcsNcpy(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc, size_t a_sizetCount);
void SWcsCat(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc);
void SWcsNcat(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszSrc, size_t a_sizetCount);
// A UTF-16 format: "%s" and "%ls" take a UTF-16 text (char16_t*), "%S" and
// "%hs" a UTF-8 text, "%c" a UTF-16 unit, "%C" a byte; numbers as in printf,
// with "%I64d", "%I32d" and "%Id" accepted. "%n" is refused. The width and
// precision of a text or character count UTF-16 units of the result (never
// cutting a surrogate pair), whichever form the argument has; widths and
// precisions above 1,000,000 are refused.
int SWcsPrintf(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszFormat, ...);
int SWcsVprintf(char16_t* a_wszDst, size_t a_sizetDst, const char16_t* a_wszFormat, va_list a_valist);
// Next token of a UTF-16 text (null text continues from the context), or null.
char16_t* SWcsTok(char16_t* a_wszText, const char16_t* a_wszDelimiters, char16_t** a_pwszContext);
// Length of a UTF-16 text in units, without terminator (0 for null).
size_t SWcsLen(const char16_t* a_wszText);

// Numbers. a_iRadix 2 to 36; a negative value in radix 10 gets a "-", other
// radices show the value's bits as unsigned. Both return the destination
// (SStrFromNum64: null when an argument is missing).
char* SStrFromNum(int32_t a_i32Value, char* a_szDst, size_t a_sizetDst, int a_iRadix);
char* SStrFromNum64(int64_t a_i64Value, char* a_szDst, size_t a_sizetDst, int a_iRadix);
// The value as exactly 8 lower-case hexadecimal digits: 8, or 0 on failure.
int PtrToStr(char* a_szDst, size_t a_sizetDst, uint32_t a_u32Value);

// Hexadecimal texts with an optional "0x" prefix, read until the first other
// character and wrapping at the width; no digits give 0. The N forms read at
// most a_sizetMax characters after the prefix.
uint32_t SStrHexToUlong(const char* a_szText);
int32_t SStrHexToLong(const char* a_szText);
uint64_t SStrHexToUlonglong(const char* a_szText);
uint32_t SStrHexNToUlong(const char* a_szText, size_t a_sizetMax);
int32_t SStrHexNToLong(const char* a_szText, size_t a_sizetMax);
// True when every character is a decimal digit (the empty text too); false for null.
bool SStrIsNumeric(const char* a_szText);

// Numbers from outside text (files, lists, program output, replies, the
// network) into a field, through the checked parser of os_platnumber.h: one
// number of the base (10 or 8; 16 with an optional "0x"; 0 as C reads a
// literal) within the field's range [min, max], the whole text unless an end
// pointer is given (then set after the digits). Nothing before the digits
// but a "-" of a signed field; nothing wraps: 4294967297 in a 32-bit field,
// 0x1FFFF in a 16-bit one and -1 in an unsigned one are refused, not cut.
// A refusal logs "number refused...<field> <text> reason" (level 1; the
// text cut at 32 characters), leaves the field as it was and gives false.
bool SStrToUnsigned(const char* a_szText, int a_iBase, uint64_t a_u64Min, uint64_t a_u64Max, const char* a_szField,
                    uint64_t* a_pu64Value, const char** a_pszEnd = nullptr);
bool SStrToSigned(const char* a_szText, int a_iBase, int64_t a_i64Min, int64_t a_i64Max, const char* a_szField,
                  int64_t* a_pi64Value, const char** a_pszEnd = nullptr);

// The same for a field of any integer type, its range given in that type.
template <typename T>
bool SStrToNumber(const char* a_szText, int a_iBase, std::type_identity_t<T> a_tMin, std::type_identity_t<T> a_tMax,
                  const char* a_szField, T* a_ptValue, const char** a_pszEnd = nullptr)
{
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    if constexpr (std::is_signed_v<T>)
    {
        int64_t i64 = 0;
        if (!SStrToSigned(a_szText, a_iBase, a_tMin, a_tMax, a_szField, &i64, a_pszEnd))
        {
            return false;
        }
        *a_ptValue = static_cast<T>(i64);
    }
    else
    {
        uint64_t u64 = 0;
        if (!SStrToUnsigned(a_szText, a_iBase, a_tMin, a_tMax, a_szField, &u64, a_pszEnd))
        {
            return false;
        }
        *a_ptValue = static_cast<T>(u64);
    }
    return true;
}

// The same over the whole range of the field's type.
template <typename T>
bool SStrToNumber(const char* a_szText, int a_iBase, const char* a_szField, T* a_ptValue,
                  const char** a_pszEnd = nullptr)
{
    return SStrToNumber<T>(a_szText, a_iBase, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), a_szField,
                           a_ptValue, a_pszEnd);
}

// Texts.
char* SStrTok(char* a_szText, const char* a_szDelimiters, char** a_pszContext);
// Length when a terminator lies within a_sizetMax bytes, else -1 (also for null).
int SStrLen(const char* a_szText, size_t a_sizetMax);
// UTF-16 units of the strict UTF-8 text (a supplementary character counts
// 2), without terminator; 0 for the empty text or an invalid one.
size_t SStrUtf8ToWideLength(const char* a_szText);
// First white-space character or the terminator; null for null.
const char* SStrSkipToSpace(const char* a_szText);
// First character after the leading white space; null for null.
const char* SStrSkipSpace(const char* a_szText);
inline char* SStrSkipToSpace(char* a_szText)
{
    return const_cast<char*>(SStrSkipToSpace(static_cast<const char*>(a_szText)));
}
inline char* SStrSkipSpace(char* a_szText)
{
    return const_cast<char*>(SStrSkipSpace(static_cast<const char*>(a_szText)));
}
// The source without leading and trailing white space; null on failure (the
// destination is then unchanged).
char* SStrTrim(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
// One line of the standard input without its line end ("\n" or "\r\n"); null
// at the end of the input.
char* SStrGet(char* a_szDst, size_t a_sizetDst);
// First occurrence of the pattern, letters compared without case; null when
// none. An empty pattern is found only in an empty text.
const char* StrIstr(const char* a_szText, const char* a_szPattern);
// First occurrence of the pattern within the first a_sizetMax bytes of the text.
const char* StrNstr(const char* a_szText, const char* a_szPattern, size_t a_sizetMax);
inline char* StrIstr(char* a_szText, const char* a_szPattern)
{
    return const_cast<char*>(StrIstr(static_cast<const char*>(a_szText), a_szPattern));
}
// Replaces the first (or every) occurrence in place: 0 replaced, 14 not
// found, 1 on a bad argument (an empty find text too) or when the result
// would not fit (the replacements made so far are kept).
EOSSTS SStrReplace(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFind, const char* a_szReplace,
                   bool a_blAll);
// "*" any run, "?" any one character, others themselves (case matters): 0
// when the text matches, else 1 or the first pattern character left over.
int SStrWildcardMatch(const char* a_szPattern, const char* a_szText);
// A copy of the text in tracked memory (free with OsMemFree), or null.
char* OsStrDup(const char* a_szText, const char* a_szFile, int a_iLine);

// GUID record: 32-bit, two 16-bit fields and 8 bytes.
struct OsGuid
{
    uint32_t u32Data1;
    uint16_t u16Data2;
    uint16_t u16Data3;
    uint8_t au8Data4[8];
};
static_assert(sizeof(OsGuid) == 16);

// Size of a GUID text with braces, terminator included.
constexpr size_t OS_GUID_TEXT_SIZE = 39;

// A new random (version 4) GUID into the record and/or, lower case, the text.
bool SStrGuidCreate(char* a_szText, size_t a_sizetText, OsGuid* a_posguid, bool a_blBraces);
bool SStrGuidToString(char* a_szText, size_t a_sizetText, const OsGuid* a_posguid, bool a_blBraces);
bool SStrGuidFromString(OsGuid* a_posguid, const char* a_szText, bool a_blBraces);

// Versions: packed "MMmmppbb" or dotted "M.m.p.b". Parse: 0, 1 on a missing
// argument, 3 on a malformed text or a number too large.
EOSSTS SStrVersionParse(const char* a_szText, int32_t* a_pi32Major, int32_t* a_pi32Minor, int32_t* a_pi32Patch,
                        int32_t* a_pi32Build);
void SStrVersionFormat(char* a_szDst, size_t a_sizetDst, bool a_blDotted, int32_t a_i32Major, int32_t a_i32Minor,
                       int32_t a_i32Patch, int32_t a_i32Build);
void SStrVersionNormalize(char* a_szDst, size_t a_sizetDst, bool a_blDotted, const char* a_szVersion);

// Second names with the same behaviour.
inline void SMbsCpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    SStrCpy(a_szDst, a_sizetDst, a_szSrc);
}
inline void SMbsNcpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount)
{
    SStrNcpy(a_szDst, a_sizetDst, a_szSrc, a_sizetCount);
}
inline void SMbsCat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    SStrCat(a_szDst, a_sizetDst, a_szSrc);
}
inline void SMbsNcat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount)
{
    SStrNcat(a_szDst, a_sizetDst, a_szSrc, a_sizetCount);
}
inline char* SMbsFromNum(int32_t a_i32Value, char* a_szDst, size_t a_sizetDst, int a_iRadix)
{
    return SStrFromNum(a_i32Value, a_szDst, a_sizetDst, a_iRadix);
}
