// Text conversion (compared with python3's codecs) and the language table.
#include "os_coslocale.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Runs one python3 codec conversion per argument: hex in (named h), hex out or "ERR".
std::vector<std::string> Python(const char* a_szExpression, const std::vector<std::string>& a_vstrHex)
{
    return TqvPythonEach(std::string("(lambda h: (") + a_szExpression + ").hex())(a)", a_vstrHex);
}

const std::vector<std::string> s_vstrUtf8Cases = {
    "",                 // empty
    "41",               // ASCII
    "c3a9",             // U+00E9
    "e282ac",           // U+20AC
    "f09f9880",         // U+1F600: a surrogate pair, two units
    "f48fbfbf",         // U+10FFFF, the last code point
    "efbfbd",           // U+FFFD itself is valid
    "c0af",             // overlong "/"
    "e080af",           // overlong, three bytes
    "eda080",           // an encoded surrogate
    "f4908080",         // above U+10FFFF
    "80",               // a lone continuation byte
    "c3",               // cut at the end
    "e282",             // cut at the end
    "c328",             // a missing continuation byte
    "ff",               // never valid
    "61f09f988062",     // mixed
    // Long runs of ASCII (converted in blocks), and what may follow them.
    "6162636465666768696a6b6c6d6e6f7071",                                 // seventeen ASCII
    "6162636465666768696a6b6c6d6e6f70c3a96162636465666768696a6b6c6d6e6f70", // a run, é, a run
    "6162636465666768696a6b6c6d6e6f706162636465666768696a6b6c6d6e6f70ff",   // two runs, then a byte never valid
    "6162636465666768696a6b6c6d6e6fe282",                                 // fifteen, then a cut sequence
    "6162636465666768696a6b6c6d6e6f70f09f9880",                           // a run, then a pair
    "6162636465666768696a6b6c6d6ec3a96162",                               // é inside what would be a block
};

TEST(LocaleConvert, Utf8ToUtf16MatchesPython)
{
    std::vector<std::string> vstrExpected = Python("bytes.fromhex(h).decode('utf-8').encode('utf-16-le')",
                                                   s_vstrUtf8Cases);
    ASSERT_EQ(vstrExpected.size(), s_vstrUtf8Cases.size());
    for (size_t sizet = 0; sizet < s_vstrUtf8Cases.size(); ++sizet)
    {
        SCOPED_TRACE(s_vstrUtf8Cases[sizet]);
        std::string strIn = TqvUnhex(s_vstrUtf8Cases[sizet]);
        char16_t aszw[64];
        size_t sizetResult = OsCopyStringFromUtf8(aszw, 64, strIn.c_str());
        if (vstrExpected[sizet] == "ERR")
        {
            EXPECT_EQ(sizetResult, 0u);
            EXPECT_EQ(aszw[0], 0);
            continue;
        }
        ASSERT_EQ(sizetResult, vstrExpected[sizet].size() / 4 + 1); // units plus the terminator
        EXPECT_EQ(TqvHex(aszw, (sizetResult - 1) * 2), vstrExpected[sizet]);
        EXPECT_EQ(aszw[sizetResult - 1], 0);
    }
}

TEST(LocaleConvert, Utf16ToUtf8MatchesPython)
{
    const std::vector<std::string> vstrCases = {
        "4100",         "e900",     "ac20",     "3dd800de", // U+1F600 as a pair
        "ffdbffdf",     "3dd8",     "00de",     "00de3dd8", // lone and reversed surrogates
        "41003dd84100", "fffe",
    };
    std::vector<std::string> vstrExpected = Python("bytes.fromhex(h).decode('utf-16-le').encode('utf-8')", vstrCases);
    ASSERT_EQ(vstrExpected.size(), vstrCases.size());
    for (size_t sizet = 0; sizet < vstrCases.size(); ++sizet)
    {
        SCOPED_TRACE(vstrCases[sizet]);
        std::string strIn = TqvUnhex(vstrCases[sizet]);
        std::vector<char16_t> vszw(strIn.size() / 2 + 1, 0);
        std::memcpy(vszw.data(), strIn.data(), strIn.size());
        char szOut[64];
        size_t sizetResult = OsCopyUtf8FromUnicode(szOut, sizeof(szOut), vszw.data(), -1);
        if (vstrExpected[sizet] == "ERR")
        {
            EXPECT_EQ(sizetResult, 0u);
            EXPECT_EQ(szOut[0], 0);
            continue;
        }
        ASSERT_EQ(sizetResult, vstrExpected[sizet].size() / 2 + 1);
        EXPECT_EQ(TqvHex(szOut, sizetResult - 1), vstrExpected[sizet]);
        // With an explicit length the terminator is not counted.
        EXPECT_EQ(OsCopyUtf8FromUnicode(szOut, sizeof(szOut), vszw.data(), static_cast<int>(vszw.size() - 1)),
                  sizetResult - 1);
    }
}

TEST(LocaleConvert, DestinationKeepsOnePlaceBack)
{
    // Four characters and the terminator must fit into the size less one.
    struct Case
    {
        size_t sizetDst;
        size_t sizetResult;
    };
    for (const Case& c : {Case{7, 5}, Case{6, 5}, Case{5, 0}, Case{4, 0}, Case{1, 0}})
    {
        SCOPED_TRACE(c.sizetDst);
        char16_t aszw[8];
        std::fill(std::begin(aszw), std::end(aszw), u'X');
        EXPECT_EQ(OsCopyStringFromUtf8(aszw, c.sizetDst, "abcd"), c.sizetResult);
        for (size_t sizet = (c.sizetResult ? 4 : 0); sizet < c.sizetDst; ++sizet)
        {
            EXPECT_EQ(aszw[sizet], 0) << sizet; // zero-filled within the size only
        }
        EXPECT_EQ(aszw[c.sizetDst], u'X');
    }
    // The same limit when the text is converted in blocks.
    for (const Case& c : {Case{18, 17}, Case{17, 0}, Case{10, 0}, Case{9, 0}})
    {
        SCOPED_TRACE(c.sizetDst);
        char16_t aszw[20];
        EXPECT_EQ(OsCopyStringFromUtf8(aszw, c.sizetDst, "abcdefghijklmnop"), c.sizetResult);
        EXPECT_EQ(aszw[0], c.sizetResult ? u'a' : 0);
    }
    // A pair counts as two units: "a" + U+1F600 needs 3 units + terminator.
    char16_t aszw[8];
    EXPECT_EQ(OsCopyStringFromUtf8(aszw, 5, "a\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(OsCopyStringFromUtf8(aszw, 4, "a\xF0\x9F\x98\x80"), 0u);
    char szOut[8];
    EXPECT_EQ(OsCopyUtf8FromUnicode(szOut, 6, u"abcd", -1), 5u);
    EXPECT_EQ(OsCopyUtf8FromUnicode(szOut, 5, u"abcd", -1), 0u);
    COsLocale oslocale;
    EXPECT_EQ(oslocale.CopyUtf8FromUnicode(szOut, sizeof(szOut), u"abcd", 0), 0u);
    EXPECT_EQ(OsCopyStringFromUtf8(nullptr, 8, "a"), 0u);
    EXPECT_EQ(OsCopyUtf8FromUnicode(szOut, sizeof(szOut), nullptr, -1), 0u);
}

// A text in UTF-8, the language whose code page carries it and that code
// page's name for the peer (python3's codec or iconv's character set).
struct CodePageCase
{
    const char* szLanguage;
    const char* szCodec;
    const char* szUtf8;
};

TEST(LocaleConvert, CodePagesMatchPython)
{
    const CodePageCase acase[] = {
        {"en_usa", "cp1252", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"pl_pol", "cp1250", "\xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {"ru_rus", "cp1251", "\xD0\x9C\xD0\xB8\xD1\x80"},
        {"jp_jpn", "cp932", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"ch_chn", "gbk", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"ko_kor", "cp949", "\xED\x95\x9C\xEA\xB5\xAD"},
        {"ch_twn", "cp950", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"th_tha", "cp874", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"},
    };
    for (const CodePageCase& c : acase)
    {
        SCOPED_TRACE(c.szLanguage);
        std::string strExpr = std::string("bytes.fromhex(h).decode('utf-8').encode('") + c.szCodec + "')";
        std::vector<std::string> vstrExpected = Python(strExpr.c_str(), {TqvHex(c.szUtf8, std::strlen(c.szUtf8))});
        ASSERT_EQ(vstrExpected.size(), 1u);
        COsLocale oslocale;
        ASSERT_EQ(oslocale.SetLanguage(c.szLanguage), OS_STS_SUCCESS);
        char szCodePage[64];
        size_t sizetBytes = oslocale.CopyMultibyteFromUtf8(szCodePage, sizeof(szCodePage), c.szUtf8);
        ASSERT_EQ(sizetBytes, vstrExpected[0].size() / 2 + 1);
        EXPECT_EQ(TqvHex(szCodePage, sizetBytes - 1), vstrExpected[0]);
        // And back, to UTF-8 and to UTF-16.
        char szUtf8[64];
        EXPECT_EQ(oslocale.CopyUtf8FromMultibyte(szUtf8, sizeof(szUtf8), szCodePage), std::strlen(c.szUtf8) + 1);
        EXPECT_STREQ(szUtf8, c.szUtf8);
        char16_t aszw[64];
        char16_t aszwExpected[64];
        size_t sizetUnits = oslocale.CopyUnicodeFromString(aszw, 64, szCodePage);
        ASSERT_EQ(sizetUnits, OsCopyStringFromUtf8(aszwExpected, 64, c.szUtf8));
        EXPECT_EQ(std::memcmp(aszw, aszwExpected, sizetUnits * 2), 0);
        char szBack[64];
        EXPECT_EQ(oslocale.CopyStringFromUnicode(szBack, sizeof(szBack), aszw), sizetBytes);
        EXPECT_STREQ(szBack, szCodePage);
    }
    COsLocale oslocale;
    ASSERT_EQ(oslocale.SetLanguage("en_usa"), OS_STS_SUCCESS);
    char16_t aszw[8];
    EXPECT_EQ(oslocale.CopyUnicodeFromString(aszw, 8, ""), 0u); // empty gives empty and 0
    char sz[8];
    EXPECT_EQ(oslocale.CopyMultibyteFromUtf8(sz, sizeof(sz), "\xE6\x97\xA5"), 0u); // not in cp1252
    EXPECT_EQ(oslocale.CopyMultibyteFromUtf8(sz, sizeof(sz), "\xC0\xAF"), 0u);     // not UTF-8
    EXPECT_EQ(oslocale.CopyMultibyteFromUtf8(sz, 4, "abcd"), 0u);                  // does not fit
}

// Code pages whose converter holds a character back to combine it with what
// follows: the last character must still come out at the end of the text.
TEST(LocaleConvert, CodePagesMatchIconv)
{
    const CodePageCase acase[] = {
        {"he_isr", "CP1255", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},             // four letters, ends in a base letter
        {"he_isr", "CP1255", "a\xD7\x91"},                                     // one Hebrew letter last
        {"vi_vnm", "CP1258", "Vi\xE1\xBB\x87t"},                               // a composed letter inside
        {"vi_vnm", "CP1258", "Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t"},              // and a last "t" held back
        {"vi_vnm", "CP1258", "\xC3\xA2"},                                      // a single letter that combines
        {"en_usa", "CP1252", "caf\xC3\xA9"},
    };
    for (const CodePageCase& c : acase)
    {
        SCOPED_TRACE(std::string(c.szLanguage) + " " + c.szUtf8);
        std::pair<bool, std::string> pairCodePage = TqvIconv("UTF-8", c.szCodec, c.szUtf8);
        ASSERT_TRUE(pairCodePage.first) << pairCodePage.second;
        std::pair<bool, std::string> pairBack = TqvIconv(c.szCodec, "UTF-8", pairCodePage.second);
        ASSERT_TRUE(pairBack.first) << pairBack.second;
        COsLocale oslocale;
        ASSERT_EQ(oslocale.SetLanguage(c.szLanguage), OS_STS_SUCCESS);
        char szCodePage[64];
        size_t sizetBytes = oslocale.CopyMultibyteFromUtf8(szCodePage, sizeof(szCodePage), c.szUtf8);
        ASSERT_EQ(sizetBytes, pairCodePage.second.size() + 1);
        EXPECT_EQ(TqvHex(szCodePage, sizetBytes - 1), TqvHex(pairCodePage.second.data(), pairCodePage.second.size()));
        char szUtf8[64];
        EXPECT_EQ(oslocale.CopyUtf8FromMultibyte(szUtf8, sizeof(szUtf8), szCodePage), pairBack.second.size() + 1);
        EXPECT_EQ(std::string(szUtf8), pairBack.second);
        char16_t aszw[64];
        char16_t aszwExpected[64];
        size_t sizetUnits = oslocale.CopyUnicodeFromString(aszw, 64, szCodePage);
        ASSERT_EQ(sizetUnits, OsCopyStringFromUtf8(aszwExpected, 64, pairBack.second.c_str()));
        EXPECT_EQ(std::memcmp(aszw, aszwExpected, sizetUnits * 2), 0);
        char szBack[64];
        EXPECT_EQ(oslocale.CopyStringFromUnicode(szBack, sizeof(szBack), aszw), sizetBytes);
        EXPECT_STREQ(szBack, szCodePage);
    }
}

// A conversion that fails leaves the caller's whole buffer zero-filled, so a
// caller that ignores the result still reads an empty, terminated text.
TEST(LocaleConvert, FailedCodePageConversionsZeroFill)
{
    COsLocale oslocale;
    ASSERT_EQ(oslocale.SetLanguage("he_isr"), OS_STS_SUCCESS);
    ASSERT_FALSE(TqvIconv("CP1255", "UTF-8", "a\xFF").first); // 0xFF is no character of the code page
    constexpr size_t SIZE = 16;
    auto byBytes = [&](size_t (COsLocale::*a_pfn)(char*, size_t, const char*), const char* a_szIn) {
        char ac[SIZE + 1];
        std::memset(ac, 'X', sizeof(ac));
        EXPECT_EQ((oslocale.*a_pfn)(ac, SIZE, a_szIn), 0u);
        EXPECT_EQ(std::string(ac, SIZE), std::string(SIZE, '\0'));
        EXPECT_EQ(ac[SIZE], 'X'); // nothing past the size
    };
    auto toWide = [&](size_t (COsLocale::*a_pfn)(char16_t*, size_t, const char*), const char* a_szIn) {
        char16_t aszw[SIZE + 1];
        std::fill(std::begin(aszw), std::end(aszw), u'X');
        EXPECT_EQ((oslocale.*a_pfn)(aszw, SIZE, a_szIn), 0u);
        EXPECT_EQ(std::u16string(aszw, SIZE), std::u16string(SIZE, u'\0'));
        EXPECT_EQ(aszw[SIZE], u'X');
    };
    auto fromWide = [&](size_t (COsLocale::*a_pfn)(char*, size_t, const char16_t*), const char16_t* a_szwIn) {
        char ac[SIZE + 1];
        std::memset(ac, 'X', sizeof(ac));
        EXPECT_EQ((oslocale.*a_pfn)(ac, SIZE, a_szwIn), 0u);
        EXPECT_EQ(std::string(ac, SIZE), std::string(SIZE, '\0'));
        EXPECT_EQ(ac[SIZE], 'X');
    };
    {
        SCOPED_TRACE("bytes that are not in the code page");
        byBytes(&COsLocale::CopyUtf8FromMultibyte, "a\xFF");
        toWide(&COsLocale::CopyUnicodeFromString, "a\xFF");
        toWide(&COsLocale::CopyUnicodeFromMultibyte, "a\xFF");
    }
    {
        SCOPED_TRACE("characters the code page cannot carry");
        byBytes(&COsLocale::CopyMultibyteFromUtf8, "a\xE6\x97\xA5");
        fromWide(&COsLocale::CopyStringFromUnicode, u"a\u65E5");
        fromWide(&COsLocale::CopyMultibyteFromUnicode, u"a\u65E5");
    }
    {
        SCOPED_TRACE("text that is not valid UTF-8 or UTF-16");
        byBytes(&COsLocale::CopyMultibyteFromUtf8, "a\xC0\xAF");
        const char16_t aszwLone[] = {u'a', static_cast<char16_t>(0xD800), 0};
        fromWide(&COsLocale::CopyStringFromUnicode, aszwLone);
        fromWide(&COsLocale::CopyMultibyteFromUnicode, aszwLone);
    }
    {
        SCOPED_TRACE("a missing source");
        byBytes(&COsLocale::CopyUtf8FromMultibyte, nullptr);
        byBytes(&COsLocale::CopyMultibyteFromUtf8, nullptr);
        toWide(&COsLocale::CopyUnicodeFromMultibyte, nullptr);
        fromWide(&COsLocale::CopyMultibyteFromUnicode, nullptr);
    }
}

TEST(LanguageTable, Shape)
{
    EXPECT_EQ(s_oslanguagelookup[OS_LANGUAGE_END].i32Neutral, OS_LANGUAGE_END);
    for (int32_t i32Row = 0; i32Row < OS_LANGUAGE_END; ++i32Row)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[i32Row];
        SCOPED_TRACE(std::to_string(i32Row) + " " + row.szShortName);
        ASSERT_LE(row.i32Neutral, i32Row);
        // A sublanguage follows its neutral row directly (no other neutral in between).
        for (int32_t i32 = row.i32Neutral + 1; i32 < i32Row; ++i32)
        {
            EXPECT_EQ(s_oslanguagelookup[i32].i32Neutral, row.i32Neutral);
        }
        EXPECT_EQ(s_oslanguagelookup[row.i32Neutral].i32Neutral, row.i32Neutral);
        // ISO tags carry no blank and use "-".
        EXPECT_EQ(std::strchr(row.szIso, ' '), nullptr);
        EXPECT_EQ(std::strchr(row.szIso, '_'), nullptr);
        EXPECT_EQ(row.szIso[0] == 0, row.szFolder[0] == 0);
        EXPECT_EQ(row.u8Rtl, (i32Row >= 4 && i32Row <= 20) || i32Row == 71 || i32Row == 86 || i32Row == 128 ||
                                 i32Row == 129 ? 1 : 0);
    }
    // The three tags that were malformed in the original table.
    EXPECT_STREQ(s_oslanguagelookup[58].szIso, "fi-FI");
    EXPECT_STREQ(s_oslanguagelookup[91].szIso, "ru-RU");
    EXPECT_STREQ(s_oslanguagelookup[97].szIso, "sr-Latn-BA");
    struct Row
    {
        int32_t i32Row;
        int32_t i32Neutral;
        const char* szShort;
        int32_t lLanguageId;
        uint32_t uiCodePage;
        const char* szFolder;
        const char* szIso;
        uint16_t u16Twain;
        uint8_t u8Rtl;
    };
    const Row arow[] = {
        {0, 0, "", 0, 9999, "", "", 0x4000, 0},
        {1, 1, "auto", 0, 9999, "", "", 65535, 0},
        {4, 4, "ar_arb", 1, 1256, "Arabic", "ar-SA", 16, 1},
        {16, 4, "twain_ar_arb", 0, 1256, "", "", 28, 1},
        {39, 39, "en_usa", 9, 1252, "English", "en-US", 2, 0},
        {40, 39, "en_aus", 3081, 1252, "Australian", "en-AU", 47, 0},
        {53, 39, "en_gbr", 2057, 1252, "English_UK", "en-GB", 52, 0},
        {54, 39, "twain_en_usa", 0, 1252, "", "", 13, 0},
        {61, 59, "fr_can", 3084, 1252, "French_Canadian", "fr-CA", 3, 0},
        {79, 79, "ko_kor", 1042, 949, "Korean", "ko-KR", 69, 0},
        {131, 131, "", 0, 9999, "", "", 0x4000, 0},
    };
    for (const Row& r : arow)
    {
        const OsLanguageLookup& row = s_oslanguagelookup[r.i32Row];
        SCOPED_TRACE(r.i32Row);
        EXPECT_EQ(row.i32Neutral, r.i32Neutral);
        EXPECT_STREQ(row.szShortName, r.szShort);
        EXPECT_EQ(row.lLanguageId, r.lLanguageId);
        EXPECT_EQ(row.uiCodePage, r.uiCodePage);
        EXPECT_STREQ(row.szFolder, r.szFolder);
        EXPECT_STREQ(row.szIso, r.szIso);
        EXPECT_EQ(row.u16Twain, r.u16Twain);
        EXPECT_EQ(row.u8Rtl, r.u8Rtl);
    }
}

TEST(LanguageTable, MatchLanguageId)
{
    struct Case
    {
        uint32_t u32Id;
        int32_t i32Row;
    };
    const Case acase[] = {
        {0x0409, 39}, // en-US: no row holds 0x0409, pass 2 finds the primary language
        {0x0809, 53}, // en-GB: pass 1
        {0x0C0C, 61}, // fr-CA
        {0x040C, 59}, // fr-FR: pass 2
        {0x0412, 79}, // ko-KR holds its full identifier
        {0x0804, 26}, // zh-CN: the first row of the primary language
        {0x0404, 30}, // zh-TW
        {0x007F, 39}, // a primary language in no row
        {0x0476, 39},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsLocaleMatchLanguageId(c.u32Id), c.i32Row) << std::hex << c.u32Id;
    }
}

TEST(LanguageTable, IdFromPosixName)
{
    struct Case
    {
        const char* szLocale;
        uint32_t u32Id;
    };
    const Case acase[] = {
        {"en_GB.UTF-8", 2057}, {"fr_CA.utf8", 3084}, {"de_DE@euro", 7}, {"fi_FI.UTF-8", 0x0b},
        {"ru_RU.KOI8-R", 0x19}, {"sr_BA@latin", 0x181A}, {"sr_RS", 0x281A}, {"C", 0x0409}, {"POSIX", 0x0409},
        {"C.UTF-8", 0x0409}, {"", 0x0409}, {"xx_YY", 0x0409},
        // A country without a row of its own: the language's first row.
        {"ru_UA.UTF-8", 0x19}, {"de_IT", 7}, {"es_CU", 0x0A}, {"ar_SD", 1}, {"nl_AW", 0x13},
        // The script stays: Serbian Cyrillic or Latin, never Croatian (same primary language).
        {"sr_XK", 0x0C1A}, {"sr_XK@latin", 0x081A},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsLocaleIdFromPosixName(c.szLocale), c.u32Id) << c.szLocale;
    }
}

TEST(LanguageTable, DesktopLanguageFromTheLocale)
{
    struct Case
    {
        const char* szLcAll;
        const char* szLang;
        int32_t i32Row;
    };
    const Case acase[] = {
        {nullptr, "en_GB.UTF-8", 53}, {"fr_CA.UTF-8", "en_GB.UTF-8", 61}, {nullptr, "C", 39},
        // Desktop languages of a country without a row fall back to the language, not to English.
        {nullptr, "ru_UA.UTF-8", 91}, {nullptr, "de_IT.UTF-8", 65}, {nullptr, "es_CU.UTF-8", 102},
        {nullptr, "ar_SD.UTF-8", 4}, {nullptr, "nl_AW.UTF-8", 37}, {nullptr, "sr_XK@latin", 96},
    };
    for (const Case& c : acase)
    {
        TqvScopedEnv envAll("LC_ALL", c.szLcAll);
        TqvScopedEnv envMessages("LC_MESSAGES", nullptr);
        TqvScopedEnv envLang("LANG", c.szLang);
        COsLocale oslocale;
        EXPECT_EQ(oslocale.GetCurrentLanguage(), c.i32Row) << c.szLang;
        // SetLanguage("auto") takes the desktop language.
        EXPECT_EQ(oslocale.SetLanguage("auto"), OS_STS_SUCCESS);
        EXPECT_EQ(oslocale.GetCurrentRow(), c.i32Row);
    }
}

TEST(LanguageTable, RegisterEnglishWithSublanguages)
{
    COsLocale oslocale;
    ASSERT_EQ(oslocale.RegisterLanguage("en_usa", OS_LANGUAGEFLAG_SUBLANGUAGES, 1), OS_STS_SUCCESS);
    // Walk the registered rows: auto, en_usa and every English sublanguage, nothing else.
    std::vector<int32_t> vi32;
    for (int32_t i32 = oslocale.GetRegisteredLanguage(0); i32; i32 = oslocale.GetRegisteredLanguage(i32))
    {
        vi32.push_back(i32);
    }
    std::vector<int32_t> vi32Expected = {1};
    for (int32_t i32 = 39; i32 <= 55; ++i32)
    {
        vi32Expected.push_back(i32);
    }
    EXPECT_EQ(vi32, vi32Expected);
    EXPECT_EQ(oslocale.ResolveLanguage(65, 1), 0); // de_deu not supported
    EXPECT_EQ(oslocale.SetLanguage("de_deu"), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.GetCurrentRow(), 39);
    EXPECT_STREQ(oslocale.GetLanguageLexicon(53), "en_usa"); // en_gbr is only included
    EXPECT_STREQ(oslocale.GetLanguageLexicon(39), "en_usa");
    EXPECT_STREQ(oslocale.GetLanguageLexicon(65), "en_usa"); // not supported, no usable neutral
    const char* szOut = "";
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral("en_gbr", 1, &szOut), 39);
    EXPECT_STREQ(szOut, "en_usa");
    // An out pointer that points at null is a bad argument: 0, nothing stored.
    {
        TqvLogCapture capture;
        szOut = nullptr;
        EXPECT_EQ(oslocale.CheckLanguageAndNeutral("en_gbr", 1, &szOut), 0);
        EXPECT_EQ(oslocale.CheckLanguageAndNeutral(39, 0, &szOut), 0);
        EXPECT_EQ(szOut, nullptr);
        EXPECT_TRUE(capture.Contains("VE CheckLanguageAndNeutral bad arg (53)...")) << capture.Text();
        EXPECT_TRUE(capture.Contains("VE CheckLanguageAndNeutral bad arg (39)...")) << capture.Text();
    }
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral("en_gbr", 0, nullptr), 0);
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral("en_usa", 0, nullptr), 39);
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral("de_deu", 1, nullptr), 0);
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral("xx_xxx", 1, nullptr), 0);
    EXPECT_EQ(oslocale.CheckLanguageAndNeutral(131, 1, nullptr), 0);
    EXPECT_EQ(oslocale.GetRegisteredLanguage(131), 0);
}

TEST(LanguageTable, RegisterByFolderNameSkipsRowsWithoutFolder)
{
    COsLocale oslocale;
    ASSERT_EQ(oslocale.RegisterLanguage("English",
                                        OS_LANGUAGEFLAG_FOLDERNAME | OS_LANGUAGEFLAG_SUBLANGUAGES, 1),
              OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.ResolveLanguage(54, 0), 0);  // twain_en_usa has no folder: stays not supported
    EXPECT_EQ(oslocale.ResolveLanguage(53, 0), 53); // en_gbr included
    EXPECT_EQ(oslocale.ResolveLanguage(39, 0), 39);
    // Flag 1 declines a language without a code page; the call still succeeds.
    EXPECT_EQ(oslocale.RegisterLanguage("hi_ind", OS_LANGUAGEFLAG_NEEDCODEPAGE, 0), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.ResolveLanguage(72, 0), 0);
    EXPECT_EQ(oslocale.RegisterLanguage("xx_xxx", 0, 0), OS_STS_BADARGUMENT);
}

TEST(LanguageTable, SetLanguageFromTwain)
{
    COsLocale oslocale;
    EXPECT_EQ(oslocale.SetLanguageFromTwain(13), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.GetCurrentRow(), 54); // twain_en_usa, usable while untouched
    EXPECT_EQ(oslocale.SetLanguageFromTwain(0x4002), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.GetCurrentRow(), 41); // en_blz, the first row with that code
    EXPECT_EQ(oslocale.SetLanguageFromTwain(0x7777), OS_STS_FAILURE);
    EXPECT_EQ(oslocale.GetCurrentRow(), 41);
    EXPECT_EQ(oslocale.SetLanguage("nonsense"), OS_STS_FAILURE);
    EXPECT_EQ(oslocale.SetLanguageIndex(131), OS_STS_BADARGUMENT);
    EXPECT_EQ(oslocale.SetLanguageIndex(61), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.GetCurrentRow(), 61);
    EXPECT_STREQ(oslocale.GetCurrentLexicon(), "fr_can");
}

TEST(LanguageTable, LookupsAndInfo)
{
    COsLocale oslocale;
    EXPECT_EQ(oslocale.GetLanguageId(nullptr), 39);
    EXPECT_EQ(oslocale.GetLanguageId("FR_CAN"), 61);
    EXPECT_EQ(oslocale.GetLanguageId("nope"), 0);
    int32_t lId = 0;
    EXPECT_EQ(oslocale.GetLanguageLangId("en_gbr", &lId), OS_STS_SUCCESS);
    EXPECT_EQ(lId, 2057);
    EXPECT_EQ(oslocale.GetLanguageLangId("nope", &lId), OS_STS_FAILURE);
    EXPECT_EQ(oslocale.GetLanguageRtl("he_isr"), 1);
    EXPECT_EQ(oslocale.GetLanguageRtl("en_usa"), 0);
    EXPECT_EQ(oslocale.GetLanguageRtl("nope"), 0);
    EXPECT_EQ(oslocale.GetLanguageRtl(nullptr), 0);
    EXPECT_STREQ(oslocale.GetLanguageInfo(),
                 "\t\t<languageinfo>\n\t\t\t<language>en_usa</language>\n\t\t\t<languagefolder><![CDATA[English]]>"
                 "</languagefolder>\n\t\t\t<languageiso>en-US</languageiso>\n\t\t\t<languagertl>false</languagertl>"
                 "\n\t\t</languageinfo>\n");
    ASSERT_EQ(oslocale.SetLanguage("ar_egy"), OS_STS_SUCCESS);
    EXPECT_NE(std::strstr(oslocale.GetLanguageInfo(), "<languagertl>true</languagertl>"), nullptr);
    EXPECT_NE(std::strstr(oslocale.GetLanguageInfo(), "<languageiso>ar-EG</languageiso>"), nullptr);
    EXPECT_EQ(oslocale.GetLanguageRtl(nullptr), 1);
}

TEST(LanguageTable, AlternateLanguages)
{
    COsLocale oslocale;
    ASSERT_EQ(oslocale.RegisterLanguage("fr_fra", OS_LANGUAGEFLAG_SUBLANGUAGES, 1), OS_STS_SUCCESS);
    ASSERT_EQ(oslocale.RegisterLanguage("en_usa", 0, 0), OS_STS_SUCCESS);
    ASSERT_EQ(oslocale.SetLanguage("fr_can"), OS_STS_SUCCESS);
    EXPECT_EQ(oslocale.GetAlternateLanguage(0, 2), 61);
    EXPECT_EQ(oslocale.GetAlternateLanguage(1, 2), 59); // the neutral
    EXPECT_EQ(oslocale.GetAlternateLanguage(2, 0), 0);  // mode 0 stops there
    // Then the other sublanguages in table order, then English in mode 2.
    std::vector<int32_t> vi32;
    for (int32_t i32N = 2; int32_t i32Row = oslocale.GetAlternateLanguage(i32N, 2); ++i32N)
    {
        vi32.push_back(i32Row);
    }
    EXPECT_EQ(vi32, (std::vector<int32_t>{60, 62, 63, 64, 39}));
    EXPECT_EQ(oslocale.GetAlternateLanguage(6, 1), 0); // mode 1 has no English
    EXPECT_STREQ(oslocale.GetAlternateFolder(1, 2), "French");
    EXPECT_STREQ(oslocale.GetAlternateLexicon(6, 2), "en_usa");
    EXPECT_EQ(oslocale.GetAlternateLexicon(7, 2), nullptr);
}

TEST(LocaleHelpers, TokenListMatch)
{
    struct Case
    {
        const char* szList;
        const char* szText;
        bool blMatch;
    };
    const Case acase[] = {
        {"abc;DEF", "defgh", true}, {"abc;def", "ABCx", true}, {"abc;def", "ab", false},
        {"abc;;def", "xyz", false}, {";", "x", false},          {"", "x", false},
        {nullptr, "x", false},      {"abc", nullptr, false},    {"a;b;", "b", true},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsTokenListMatch(c.szList, c.szText), c.blMatch)
            << (c.szList ? c.szList : "null") << " / " << (c.szText ? c.szText : "null");
    }
}

TEST(LocaleHelpers, MeasurementOfTheCLocaleIsMetric)
{
    TqvScopedEnv env("LC_ALL", "C");
    EXPECT_EQ(OsLocaleGetMeasurement(), 1);
}
} // namespace
