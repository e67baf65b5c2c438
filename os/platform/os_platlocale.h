// Locale facts of the platform: the desktop language's POSIX locale name,
// the measurement system, and 8-bit code-page conversions (glibc iconv).
#pragma once

#include <cstdint>
#include <string>

// The locale name that decides the user's messages: LC_ALL, else
// LC_MESSAGES, else LANG (the first non-empty one); empty when none is set.
std::string OsPlatLocaleName();

// The measurement system of the user's locale: 1 metric, 2 U.S., 0 unknown.
int OsPlatLocaleMeasurement();

// Converts between a Windows code page (1250-1258, 874, 932, 936, 949, 950)
// and UTF-8. False when the code page is unknown or the text is not valid in it.
bool OsPlatCodePageToUtf8(uint32_t a_u32CodePage, const std::string& a_strIn, std::string* a_pstrOut);
bool OsPlatCodePageFromUtf8(uint32_t a_u32CodePage, const std::string& a_strIn, std::string* a_pstrOut);
