// Shared pieces of the bounded string helpers: the failure report and the
// strict conversions between UTF-8 and UTF-16 used by the SWcs forms.
#pragma once

#include "os_coslog.h"
#include "os_platnumber.h"

#include <cstddef>
#include <string>

// Reports a failure of a helper at level 64; silent before the log exists.
#define SSTR_FAIL(...) COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_WARNING, __VA_ARGS__)

// Value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
inline int SStrHexDigit(char a_ch)
{
    return OsPlatHexDigit(a_ch);
}

// Strict UTF-8 to UTF-16: overlong forms, surrogate code points, values above
// U+10FFFF and cut sequences are refused (false, output undefined).
bool SStrUtf8ToUtf16(const char* a_szText, size_t a_sizetBytes, std::u16string* a_pwstrOut);
// Strict UTF-16 to UTF-8: an unpaired surrogate is refused.
bool SStrUtf16ToUtf8(const char16_t* a_wszText, size_t a_sizetUnits, std::string* a_pstrOut);
// The UTF-16 text as UTF-8 for a log line (invalid units become "?").
std::string SStrUtf16ForLog(const char16_t* a_wszText);
