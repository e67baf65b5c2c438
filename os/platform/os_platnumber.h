// Numbers read from text, checked: the one parser under every number this
// system takes from a file, a list, a program's output, a reply or the
// network (SStrToNumber of os_cosstring.h adds the log line of a refusal).
//
// Unlike strtoul and its kin it never wraps, clamps or skips: a text is
// refused when it is empty, has anything before the digits (blanks, a "+",
// a "-" where the range has no negative values), has no digit, has anything
// after them (unless the caller asks where the digits end), or holds a value
// outside the field's range; 4294967297 is no 1, 0x100000000 no 0 and -1 no
// 0xffffffff. Pure: no log, no state, safe on every thread.
#pragma once

#include <cstdint>

enum eosplatnumber
{
    OS_PLATNUMBER_OK = 0,
    OS_PLATNUMBER_EMPTY = 1,    // null or empty text
    OS_PLATNUMBER_NOTNUMBER = 2, // no digits where they belong, or text around them
    OS_PLATNUMBER_RANGE = 3,    // a number, but outside the field's range
};

// Bases: 10 and 8 digits only; 16 with an optional "0x" or "0X"; 0 as C
// reads a literal ("0x" hexadecimal, a leading "0" octal, else decimal).
// With an end pointer the digits may be followed by other text and the
// pointer is set after them (only when the read succeeds); without one the
// whole text must be the number. A signed read takes one leading "-".
eosplatnumber OsPlatNumberReadUnsigned(const char* a_szText, int a_iBase, uint64_t a_u64Min, uint64_t a_u64Max,
                                       uint64_t* a_pu64Value, const char** a_pszEnd = nullptr);
eosplatnumber OsPlatNumberReadSigned(const char* a_szText, int a_iBase, int64_t a_i64Min, int64_t a_i64Max,
                                     int64_t* a_pi64Value, const char** a_pszEnd = nullptr);

// The value of a hexadecimal digit ("0"-"9", "a"-"f", "A"-"F"), or -1.
inline int OsPlatHexDigit(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9')
    {
        return a_ch - '0';
    }
    if (a_ch >= 'a' && a_ch <= 'f')
    {
        return a_ch - 'a' + 10;
    }
    if (a_ch >= 'A' && a_ch <= 'F')
    {
        return a_ch - 'A' + 10;
    }
    return -1;
}
