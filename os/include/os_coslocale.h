// Text conversion between UTF-8 and UTF-16 (and the 8-bit code page of the
// current language), and the language table with the current user-interface
// language.
#pragma once

#include "os_types.h"

#include <cstdint>

// Row indexes of the language table that the services name.
enum eoslanguage : int32_t
{
    OS_LANGUAGE_NONE = 0,
    OS_LANGUAGE_AUTO = 1,
    OS_LANGUAGE_EN_USA = 39,
    OS_LANGUAGE_EN_GBR = 53,
    OS_LANGUAGE_END = 131, // the end marker row
};

// Registration state of a row.
enum eoslanguagestate : int32_t
{
    OS_LANGUAGESTATE_UNTOUCHED = 0,
    OS_LANGUAGESTATE_INCLUDED = 1, // a sublanguage of a registered language
    OS_LANGUAGESTATE_REGISTERED = 2,
    OS_LANGUAGESTATE_NOTSUPPORTED = 3,
};

// Flags of RegisterLanguage.
enum : uint32_t
{
    OS_LANGUAGEFLAG_NEEDCODEPAGE = 1, // decline a language without a code page
    OS_LANGUAGEFLAG_SUBLANGUAGES = 2, // also include the sublanguages
    OS_LANGUAGEFLAG_FOLDERNAME = 4,   // the name is a folder (documentation) name
};

constexpr uint32_t OS_LANGUAGE_NOCODEPAGE = 9999;

// One row of the language table (immutable; the states are kept apart).
struct OsLanguageLookup
{
    int32_t i32Neutral;      // row of the neutral language (its own index for a neutral row)
    const char* szShortName; // "en_usa"
    int32_t lLanguageId;     // Windows language identifier
    uint32_t uiCodePage;     // 8-bit code page, 9999 when none
    const char* szRuntimeName;
    const char* szFolder;    // documentation folder name
    const char* szIso;       // language tag
    uint16_t u16Twain;       // TWAIN language code
    uint8_t u8Rtl;           // 1 for right-to-left languages
};

extern const OsLanguageLookup s_oslanguagelookup[OS_LANGUAGE_END + 1];

class COsLocaleImpl;

class COsLocale
{
public:
    COsLocale();
    ~COsLocale();
    COsLocale(const COsLocale&) = delete;
    COsLocale& operator=(const COsLocale&) = delete;

    EOSSTS RegisterLanguage(const char* a_szName, uint32_t a_u32Flags, uint8_t a_u8Reset);
    int32_t GetRegisteredLanguage(int32_t a_i32Row);
    int32_t CheckLanguageAndNeutral(const char* a_szShortName, uint8_t a_u8AllowNeutral, const char** a_pszOut);
    int32_t CheckLanguageAndNeutral(int32_t a_i32Row, uint8_t a_u8AllowNeutral, const char** a_pszOut);
    int32_t ResolveLanguage(int32_t a_i32Row, uint8_t a_u8WalkUp);
    EOSSTS SetLanguage(const char* a_szShortName);
    EOSSTS SetLanguageFromTwain(uint16_t a_u16Twain);
    EOSSTS SetLanguageIndex(int32_t a_i32Row);
    // Row of the user's desktop language (looked up once and cached).
    int32_t GetCurrentLanguage();
    int32_t GetLanguageId(const char* a_szShortName);
    EOSSTS GetLanguageLangId(const char* a_szShortName, int32_t* a_plLanguageId);
    const char* GetLanguageLexicon(int32_t a_i32Row);
    const char* GetCurrentLexicon();
    uint8_t GetLanguageRtl(const char* a_szShortName);
    int32_t GetAlternateLanguage(int32_t a_i32N, int32_t a_i32Mode);
    const char* GetAlternateFolder(int32_t a_i32N, int32_t a_i32Mode);
    const char* GetAlternateLexicon(int32_t a_i32N, int32_t a_i32Mode);
    // The <languageinfo> text of the current language (immutable, per row).
    const char* GetLanguageInfo();

    // The current row (39 until a SetLanguage changed it).
    int32_t GetCurrentRow() const;
    // The 8-bit code page of the current row.
    uint32_t GetCodePage() const;

    // Bounded copy (the copied length plus 1).
    size_t CopyString(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
    // UTF-8 to UTF-16: characters written including the terminator; 0 on failure.
    size_t CopyStringFromUtf8(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc);
    // UTF-16 (length in characters, -1 for terminated) to UTF-8: bytes written
    // (terminator included for -1); 0 on failure or for length 0.
    size_t CopyUtf8FromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc, int a_iLength);
    // Conversions with the current language's code page.
    size_t CopyUnicodeFromString(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc);
    size_t CopyUnicodeFromMultibyte(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc);
    size_t CopyStringFromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc);
    size_t CopyMultibyteFromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc);
    size_t CopyUtf8FromMultibyte(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
    size_t CopyMultibyteFromUtf8(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);

    COsLocaleImpl* m_poslocaleimpl;
};

// The process-wide text-conversion object; null before OsServicesStart and after OsServicesStop.
extern COsLocale* g_poslocale;

// The same conversions without an object.
size_t OsCopyString(char* a_szDst, size_t a_sizetDst, const char* a_szSrc);
size_t OsCopyStringFromUtf8(char16_t* a_szwDst, size_t a_sizetDst, const char* a_szSrc);
size_t OsCopyUtf8FromUnicode(char* a_szDst, size_t a_sizetDst, const char16_t* a_szwSrc, int a_iLength);

// Strict converters under the calls above (no logging, no terminator
// handling): invalid UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences) and lone surrogates fail. They return the units
// written, or -1 on invalid input or when the output does not fit; a null
// output only counts.
int64_t OsUtf8ToUtf16(const char* a_szSrc, size_t a_sizetSrc, char16_t* a_szwDst, size_t a_sizetDst);
int64_t OsUtf16ToUtf8(const char16_t* a_szwSrc, size_t a_sizetSrc, char* a_szDst, size_t a_sizetDst);

// Row of a language identifier: pass 1 the whole identifier, pass 2 the
// primary language (low 10 bits); 39 when neither matches.
int32_t OsLocaleMatchLanguageId(uint32_t a_u32LanguageId);
// The language identifier of a POSIX locale name ("en_GB.UTF-8" -> en-GB's
// row): 0x0409 when the name is empty, "C", "POSIX" or not in the table.
uint32_t OsLocaleIdFromPosixName(const char* a_szLocale);

// 1 metric, 2 U.S. (ForceMeasurement 1 or 2 wins over the locale).
int32_t OsLocaleGetMeasurement();

// True when the text begins with one of the ";"-separated entries (case ignored).
bool OsTokenListMatch(const char* a_szList, const char* a_szText);
