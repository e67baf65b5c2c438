// Bounded string helpers: every copy, append and format takes the destination
// size, never overruns it, and on a bad argument or a result that does not fit
// logs its own name with " failed..." (level 64) and leaves the destination empty.
#pragma once

#include "os_types.h"

#include <cstdarg>
#include <cstdint>

void SStrCpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
void SStrNcpy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount);
void SStrCat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
void SStrNcat(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetCount);
int SStrPrintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrCatf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, ...) __attribute__((format(printf, 3, 4)));
int SStrVprintf(char* a_szDst, size_t a_sizetDst, const char* a_szFormat, va_list a_valist);

// Hexadecimal texts with an optional "0x" prefix; no digits give 0.
uint32_t SStrHexToUlong(const char* a_szText);
int32_t SStrHexToLong(const char* a_szText);
uint64_t SStrHexToUlonglong(const char* a_szText);

// Case-insensitive search; null when not found or on a bad argument.
const char* StrIstr(const char* a_szText, const char* a_szPattern);

// A copy of the text in tracked memory (free with OsMemFree), or null.
char* OsStrDup(const char* a_szText, const char* a_szFile, int a_iLine);
