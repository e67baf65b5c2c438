// Bounded string helpers: fits, exact fill, overflow and bad arguments, with
// and without a log; search, replace, wildcard, numbers, GUID and versions.
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosstringimpl.h"
#include "os_platerror.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace
{
// Destination buffer preset with a marker, so that untouched bytes show.
struct Dst
{
    // Larger than any size the tests state, so the byte just behind the stated size still belongs
    // to the array and can be inspected.
    char sz[32];
    Dst() { std::memset(sz, 'X', sizeof(sz)); }
};

// Runs the four copy and append helpers through one table. The stated size includes the
// terminator, and text that does not fit leaves an empty destination and a log line, not a cut
// text.
TEST(SStr, CopyAndAppendTable)
{
    enum Op
    {
        Cpy,
        Ncpy,
        Cat,
        Ncat
    };
    struct Case
    {
        Op op;
        const char* szBefore; // destination text before (appends)
        size_t sizetDst;
        const char* szSrc;
        // Read by the two counted operations only; the rows for the others carry 0.
        size_t sizetCount;
        const char* szExpect;
        const char* szLogged; // failure line expected, or null
    };
    // Three characters need size 4, and "ab" plus "cd" needs 5, so size 4 fails. For the counted
    // operations only the counted part must fit and only that part is logged: three characters of
    // "abcdef" into size 3 fail with <abc>.
    const Case acase[] = {
        {Cpy, "", 10, "abc", 0, "abc", nullptr},
        {Cpy, "", 4, "abc", 0, "abc", nullptr},                         // exactly fills
        {Cpy, "", 10, "0123456789", 0, "", "SStrCpy failed...<0123456789>"}, // 10 into 10
        {Ncpy, "", 10, "abcdef", 3, "abc", nullptr},
        {Ncpy, "", 4, "abcdef", 3, "abc", nullptr},
        {Ncpy, "", 3, "abcdef", 3, "", "SStrNcpy failed...<abc>"},
        {Ncpy, "", 10, "ab", 5, "ab", nullptr},
        {Cat, "ab", 10, "cd", 0, "abcd", nullptr},
        {Cat, "ab", 5, "cd", 0, "abcd", nullptr},
        {Cat, "ab", 4, "cd", 0, "", "SStrCat failed...<cd>"}, // whole destination emptied
        {Ncat, "ab", 10, "cdef", 2, "abcd", nullptr},
        {Ncat, "ab", 10, "cdef", 0, "ab", nullptr},
        {Ncat, "ab", 4, "cdef", 2, "", "SStrNcat failed...<cd>"},
    };
    for (const Case& c : acase)
    {
        // Created anew for each row, so a line logged by an earlier failure cannot satisfy or
        // spoil a later check.
        TqvLogCapture capture;
        Dst dst;
        // Places the text to append to. For the copy rows this is empty and changes byte 0 only,
        // leaving the marker in the rest.
        std::strcpy(dst.sz, c.szBefore);
        switch (c.op)
        {
            case Cpy: SStrCpy(dst.sz, c.sizetDst, c.szSrc); break;
            case Ncpy: SStrNcpy(dst.sz, c.sizetDst, c.szSrc, c.sizetCount); break;
            case Cat: SStrCat(dst.sz, c.sizetDst, c.szSrc); break;
            case Ncat: SStrNcat(dst.sz, c.sizetDst, c.szSrc, c.sizetCount); break;
        }
        SCOPED_TRACE(std::string(c.szBefore) + "+" + c.szSrc + " size " + std::to_string(c.sizetDst));
        EXPECT_STREQ(dst.sz, c.szExpect);
        // With size 4 and "abc" the terminator lands on index 3, and index 4 must still hold the
        // marker.
        EXPECT_EQ(dst.sz[c.sizetDst], 'X'); // never past the size
        if (c.szLogged)
        {
            EXPECT_TRUE(capture.Contains(c.szLogged)) << capture.Text();
        }
        else
        {
            EXPECT_EQ(capture.Text(), "");
        }
    }
}

TEST(SStr, MissingArgumentsAreLoggedAndNothingIsWritten)
{
    TqvLogCapture capture;
    Dst dst;
    SStrCpy(dst.sz, 0, "a");
    SStrCpy(nullptr, 5, "a");
    SStrCpy(dst.sz, 5, nullptr);
    // A count of 0 is treated as a missing argument by SStrNcpy, while SStrNcat accepts it in the
    // table above and appends nothing.
    SStrNcpy(dst.sz, 5, "a", 0);
    SStrCat(dst.sz, 0, "a");
    EXPECT_EQ(SStrPrintf(dst.sz, 0, "x"), -1);
    EXPECT_EQ(SStrCatf(nullptr, 4, "x"), -1);
    // Missing arguments are handled differently from overflow: the destination is not even
    // emptied, also where it is valid and only the source is null.
    EXPECT_EQ(dst.sz[0], 'X');
    std::string strLog = capture.Text();
    for (const char* sz : {"SStrCpy failed...", "SStrNcpy failed...", "SStrCat failed...", "SStrPrintf failed...",
                           "SStrCatf failed..."})
    {
        EXPECT_NE(strLog.find(sz), std::string::npos) << sz;
    }
    EXPECT_NE(strLog.find(" VA "), std::string::npos); // level 64
}

TEST(SStr, SilentWithoutALog)
{
    // Checks the precondition: no log capture may be alive here, since the point is that failures
    // work with no log to write to.
    ASSERT_EQ(g_poslog, nullptr);
    char sz[4];
    SStrCpy(sz, sizeof(sz), "toolong");
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(SStrPrintf(sz, sizeof(sz), "%s", "long"), -1);
}

TEST(SStr, PrintfBoundaries)
{
    char sz[8];
    EXPECT_EQ(SStrPrintf(sz, 4, "%d", 123), 3);
    EXPECT_STREQ(sz, "123");
    // Three digits and the terminator need four bytes. On overflow the result is -1 and the buffer
    // is emptied, so no partial number remains.
    EXPECT_EQ(SStrPrintf(sz, 3, "%d", 123), -1);
    EXPECT_STREQ(sz, "");
    // Sets an error first to show that a successful format clears the last error to 0.
    OsPlatSetLastError(5);
    EXPECT_EQ(SStrPrintf(sz, sizeof(sz), "a"), 1);
    EXPECT_EQ(OsPlatGetLastError(), 0u);
    std::strcpy(sz, "ab");
    // The result is the length of the whole text, 2 + 3 = 5, not the number of characters
    // appended.
    EXPECT_EQ(SStrCatf(sz, sizeof(sz), "%s", "cde"), 5);
    EXPECT_STREQ(sz, "abcde");
    // Five characters plus three plus the terminator need 9 bytes of 8, and the text that was
    // there before is lost as well.
    EXPECT_EQ(SStrCatf(sz, sizeof(sz), "%s", "fgh"), -1);
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(SMbsPrintf(sz, sizeof(sz), "%x", 255), 2);
    EXPECT_STREQ(sz, "ff");
}

TEST(SWcs, CopyAppendAndFormat)
{
    char16_t wsz[8];
    SWcsCpy(wsz, 8, u"abc");
    EXPECT_EQ(std::u16string(wsz), u"abc");
    // Seven units and the terminator fill the buffer exactly.
    SWcsCat(wsz, 8, u"defg");
    EXPECT_EQ(std::u16string(wsz), u"abcdefg");
    SWcsCat(wsz, 8, u"h"); // 9 units into 8
    EXPECT_EQ(std::u16string(wsz), u"");
    SWcsNcpy(wsz, 8, u"xyz", 2);
    EXPECT_EQ(std::u16string(wsz), u"xy");
    SWcsNcat(wsz, 8, u"123456", 5);
    EXPECT_EQ(std::u16string(wsz), u"xy12345");

    TqvLogCapture capture;
    char16_t wszOut[64];
    // Here %s takes UTF-16 text and %S narrow text. The length counts units: 6 + 7 + 3 + 6 + 2 +
    // 14 with the separators, and 2 for the last character, a surrogate pair, make 40. The value
    // 2.25 lies exactly halfway and rounds to the even digit, 2.2.
    EXPECT_EQ(SWcsPrintf(wszOut, 64, u"%s|%S|%d|%05.1f|%c|%I64d|%ls", u"wide\u00e9", "narrow", -7, 2.25, u'\u20ac',
                         static_cast<long long>(1) << 40, u"\U0001F600"),
              40);
    EXPECT_EQ(std::u16string(wszOut), u"wide\u00e9|narrow|-7|002.2|\u20ac|1099511627776|\U0001F600");
    EXPECT_EQ(SWcsPrintf(wszOut, 4, u"%s", u"abcd"), -1);
    EXPECT_EQ(wszOut[0], 0);
    EXPECT_TRUE(capture.Contains("SWcsPrintf failed...<%s>"));
    EXPECT_EQ(SWcsPrintf(wszOut, 64, u"%n", nullptr), -1); // refused
    // The pair uses up both allowed units, so the x behind it is left out.
    EXPECT_EQ(SWcsPrintf(wszOut, 64, u"%.2s", u"\U0001F600x"), 2); // a pair is never cut
    EXPECT_EQ(std::u16string(wszOut), u"\U0001F600");
}

// Formats into a 64-unit buffer: the text, or "<failed>" when the call answered -1.
std::u16string WcsFormat(const char16_t* a_wszFormat, ...)
{
    char16_t wszOut[64];
    va_list valist;
    va_start(valist, a_wszFormat);
    int iLength = SWcsVprintf(wszOut, 64, a_wszFormat, valist);
    // Ends the argument list before the result is looked at, so both return paths are covered.
    va_end(valist);
    if (iLength < 0)
    {
        return u"<failed>";
    }
    // Compares the reported length with the text really written. An EXPECT is used because ASSERT
    // returns without a value and cannot be used in a function returning a string.
    EXPECT_EQ(static_cast<size_t>(iLength), std::char_traits<char16_t>::length(wszOut));
    return wszOut;
}

// Width and precision of texts and characters count UTF-16 units of the
// result, whether the argument is UTF-16 or UTF-8; a pair is never cut.
TEST(SWcs, TextWidthAndPrecisionCountUnits)
{
    struct Case
    {
        std::u16string wstrResult;
        std::u16string wstrExpected;
    };
    // All calls run while this table is built. The three CJK characters take nine UTF-8 bytes but
    // three units, so precision 3 keeps all of them. A pair counts as two: width 3 adds one space,
    // and precision 1 leaves nothing because half a pair is not allowed. A negative width given
    // through * aligns to the left, as in C.
    const Case acase[] = {
        {WcsFormat(u"%5s|", u"\u00e9"), u"    \u00e9|"},
        {WcsFormat(u"%5S|", "\xC3\xA9"), u"    \u00e9|"},
        {WcsFormat(u"%-5S|", "\xC3\xA9"), u"\u00e9    |"},
        {WcsFormat(u"%.1S|", "\xC3\xA9x"), u"\u00e9|"},
        {WcsFormat(u"%.3hs|", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9Ex"), u"\u65e5\u672c\u8a9e|"},
        {WcsFormat(u"%6.3S|%-4ls|", "ab\xE2\x82\xAC" "cd", u"\u00e9"), u"   ab\u20ac|\u00e9   |"},
        {WcsFormat(u"%*S|", 4, "\xE2\x82\xAC"), u"   \u20ac|"},
        {WcsFormat(u"%*s|", -4, u"\u00e9"), u"\u00e9   |"},
        {WcsFormat(u"%.*S|", 2, "\xC3\xA9\xC3\xA8\xC3\xAA"), u"\u00e9\u00e8|"},
        {WcsFormat(u"%3c|%-3c|", u'\u00e9', u'\u20ac'), u"  \u00e9|\u20ac  |"},
        {WcsFormat(u"%3C|", 'a'), u"  a|"},
        {WcsFormat(u"%4.2s|", u"\U0001F600x"), u"  \U0001F600|"},
        {WcsFormat(u"%.1s|", u"\U0001F600x"), u"|"},
        {WcsFormat(u"%.1S|", "\xF0\x9F\x98\x80x"), u"|"},
        {WcsFormat(u"%3S|", "\xF0\x9F\x98\x80"), u" \U0001F600|"},
        {WcsFormat(u"%2S|", "abc"), u"abc|"},
        {WcsFormat(u"%8S|", nullptr), u"  (null)|"},
        {WcsFormat(u"%5.2S|", "a\xC3"), u"<failed>"}, // cut UTF-8 in the argument stays refused
        {WcsFormat(u"%*d|%05d|%-3x|", -4, 7, -7, 255), u"7   |-0007|ff |"}, // numbers keep their flags
        {WcsFormat(u"%2000000s|", u"a"), u"<failed>"},                   // a width past a million
        {WcsFormat(u"%*S|", -2000000, "a"), u"<failed>"},
    };
    // Failures are labelled by index, since the rows keep only the results and not the format
    // used.
    for (size_t sizet = 0; sizet < std::size(acase); ++sizet)
    {
        EXPECT_EQ(acase[sizet].wstrResult, acase[sizet].wstrExpected) << "case " << sizet;
    }
}

TEST(SWcs, Tokens)
{
    // An array and not a pointer to a literal, because the tokenizer takes writable text.
    char16_t wsz[] = u",,a,bc,,d";
    char16_t* wszContext = nullptr;
    std::u16string wstr;
    // The first call passes the text, later ones pass null and continue from the context. Runs of
    // separators and leading ones yield no empty tokens, which leaves a, bc and d.
    for (char16_t* wszTok = SWcsTok(wsz, u",", &wszContext); wszTok; wszTok = SWcsTok(nullptr, u",", &wszContext))
    {
        wstr += std::u16string(wszTok) + u"|";
    }
    EXPECT_EQ(wstr, u"a|bc|d|");
}

TEST(SStr, Utf8ToWideLengthMatchesUtf16Units)
{
    struct Case
    {
        const char* sz;
        size_t sizetUnits;
    };
    // Lengths leave out the terminator. A four-byte sequence becomes a surrogate pair and counts
    // 2. Invalid input gives 0, the same as empty text, so only the log tells the two apart.
    const Case acase[] = {
        {"", 0}, {"abc", 3}, {"\xc3\xa9", 1}, {"\xe2\x82\xac", 1}, {"\xf0\x9f\x98\x80", 2},
        {"\xc0\xaf", 0},         // overlong
        {"\xed\xa0\x80", 0},     // surrogate code point
        {"\xf4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xe2\x82", 0},         // cut
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(SStrUtf8ToWideLength(c.sz), c.sizetUnits) << c.sz;
    }
    TqvLogCapture capture;
    // The byte 0xff never occurs in valid UTF-8.
    SStrUtf8ToWideLength("\xff");
    EXPECT_TRUE(capture.Contains("MultiByteToWideChar failed <"));
}

TEST(SStr, NumbersTable)
{
    char sz[16];
    struct Case
    {
        int32_t i32;
        int iRadix;
        const char* szExpect;
    };
    // Radix 10 writes a sign, while radix 16 shows the 32-bit pattern, so -1 becomes ffffffff.
    // Radix 36 uses the letters up to z: 35 is the last single digit.
    const Case acase[] = {{0, 10, "0"}, {-42, 10, "-42"}, {255, 16, "ff"}, {-1, 16, "ffffffff"}, {5, 2, "101"},
                          {35, 36, "z"}};
    for (const Case& c : acase)
    {
        EXPECT_STREQ(SStrFromNum(c.i32, sz, sizeof(sz), c.iRadix), c.szExpect);
    }
    // The smallest 64-bit value needs 19 digits, a sign and the terminator, 21 bytes in all.
    char szWide[21];
    EXPECT_STREQ(SStrFromNum64(INT64_MIN, szWide, sizeof(szWide), 10), "-9223372036854775808"); // exactly fills
    EXPECT_EQ(SStrFromNum64(1, nullptr, 4, 10), nullptr);
    EXPECT_STREQ(SStrFromNum(12345, sz, 5, 10), ""); // 5 digits do not fit 5 bytes
    // Radix 1 is refused and leaves an empty text.
    EXPECT_STREQ(SStrFromNum(1, sz, sizeof(sz), 1), "");

    // Eight digits padded with zeros plus the terminator need 9 bytes. One byte less gives 0 and
    // an empty text.
    EXPECT_EQ(PtrToStr(sz, 9, 0x1a2b), 8);
    EXPECT_STREQ(sz, "00001a2b");
    TqvLogCapture capture;
    EXPECT_EQ(PtrToStr(sz, 8, 1), 0);
    EXPECT_STREQ(sz, "");
    EXPECT_TRUE(capture.Contains("a_lValueSizeInBytes too small..."));
}

TEST(SStr, HexAgainstStrtoul)
{
    const char* aszCase[] = {"0x1a2bz", "zz", "", "0X", "FfFf", "123456789", "0xffffffff", "7fffffff"};
    for (const char* sz : aszCase)
    {
        // The C library serves as the reference. On 64-bit Linux its result has 64 bits, so
        // "123456789" keeps all nine digits in the wide comparison, while the 32-bit one expects
        // the low part, 0x23456789.
        unsigned long ulPeer = std::strtoul(sz, nullptr, 16);
        EXPECT_EQ(SStrHexToUlong(sz), static_cast<uint32_t>(ulPeer)) << sz;
        EXPECT_EQ(SStrHexToUlonglong(sz), static_cast<uint64_t>(ulPeer)) << sz;
    }
    EXPECT_EQ(SStrHexToUlong("0x1a2bz"), 0x1A2Bu);
    EXPECT_EQ(SStrHexToLong("ffffffff"), -1);
    EXPECT_EQ(SStrHexToUlonglong("0x123456789abcdef0"), 0x123456789abcdef0ull);
    // The prefix does not use up the count: two digits are read after 0x, giving 0x12.
    EXPECT_EQ(SStrHexNToUlong("0x1234", 2), 0x12u);
    EXPECT_EQ(SStrHexNToLong("ff", 0), 0);
    EXPECT_EQ(SStrHexToUlong(nullptr), 0u);
    // Empty text passes as numeric, so callers that need a digit must check for that themselves.
    // Null does not pass.
    EXPECT_TRUE(SStrIsNumeric(""));
    EXPECT_TRUE(SStrIsNumeric("0123"));
    EXPECT_FALSE(SStrIsNumeric("12a"));
    EXPECT_FALSE(SStrIsNumeric(nullptr));
}

TEST(SStr, SearchFindsMatchesInsidePartialMatches)
{
    struct Case
    {
        const char* szText;
        const char* szPattern;
    };
    // In "aab" the first a begins a match that breaks at the second, which is itself the start of
    // the real one. "mississippi" fails on the fifth character from index 1 and matches from index
    // 4. A search that skipped all compared characters after a failed attempt would miss both.
    const Case acase[] = {{"aab", "ab"}, {"xxAbAbC", "abc"}, {"hello", "LLO"}, {"abc", "abcd"}, {"", "a"},
                          {"aaa", "aaaa"}, {"mississippi", "ISSIP"}, {"abc", "x"}};
    for (const Case& c : acase)
    {
        const char* szPeer = strcasestr(c.szText, c.szPattern);
        // Compares pointers, so the position of the match has to agree and not just whether there
        // is one.
        EXPECT_EQ(StrIstr(c.szText, c.szPattern), szPeer) << c.szText << " / " << c.szPattern;
    }
    const char* szEmpty = "";
    EXPECT_EQ(StrIstr(szEmpty, ""), szEmpty);
    // An empty pattern is found only in an empty text. The C library would return the text here,
    // so this case is kept out of the comparison table.
    EXPECT_EQ(StrIstr("a", ""), nullptr);

    const char* szText = "aabxab";
    EXPECT_EQ(StrNstr(szText, "ab", 6), szText + 1);
    EXPECT_EQ(StrNstr(szText, "ab", 2), nullptr); // the match ends past the maximum
    EXPECT_EQ(StrNstr(szText, "xab", 6), szText + 3);
    // The maximum limits where a match may end: "xab" covers indexes 3 to 5 and needs a maximum of
    // 6.
    EXPECT_EQ(StrNstr(szText, "xab", 5), nullptr);
    EXPECT_EQ(StrNstr(szEmpty, "", 1), szEmpty);
    EXPECT_EQ(StrNstr(szEmpty, "", 0), nullptr);
    TqvLogCapture capture;
    EXPECT_EQ(StrIstr(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(StrNstr("a", nullptr, 1), nullptr);
    EXPECT_TRUE(capture.Contains("StrIstr failed..."));
    EXPECT_TRUE(capture.Contains("StrNstr failed..."));
}

TEST(SStr, Replace)
{
    struct Case
    {
        const char* szBefore;
        size_t sizetBuffer;
        const char* szFind;
        const char* szReplace;
        bool blAll;
        EOSSTS eossts;
        const char* szAfter;
    };
    // Sizes include the terminator: "bbXbb" needs 6. With size 5 the first replacement gives
    // "bbXa", which just fits, and the second does not. The earlier one is not undone, so a failed
    // call can leave changed text behind.
    const Case acase[] = {
        {"aXa", 6, "a", "bb", true, OS_STS_SUCCESS, "bbXbb"},
        {"aXa", 5, "a", "bb", true, OS_STS_FAILURE, "bbXa"}, // first made, second overflows
        {"aXa", 6, "a", "bb", false, OS_STS_SUCCESS, "bbXa"},
        {"abcabc", 10, "bc", "", true, OS_STS_SUCCESS, "aa"},
        {"aaa", 10, "a", "aa", true, OS_STS_SUCCESS, "aaaaaa"}, // replacements are never searched again
        {"abc", 10, "x", "y", true, OS_STS_NOTFOUND, "abc"},
        {"abc", 10, "", "y", true, OS_STS_FAILURE, "abc"}, // an empty find text is refused
    };
    for (const Case& c : acase)
    {
        TqvLogCapture capture;
        // Larger than the sizes stated in the table, so a write past the stated size would stay
        // inside the array.
        char sz[16];
        std::strcpy(sz, c.szBefore);
        EXPECT_EQ(SStrReplace(sz, c.sizetBuffer, c.szFind, c.szReplace, c.blAll), c.eossts) << c.szBefore;
        EXPECT_STREQ(sz, c.szAfter);
        if (c.eossts == OS_STS_FAILURE)
        {
            // Two rows fail, for different reasons. The empty find text picks the argument
            // message, the other row the overflow message.
            EXPECT_TRUE(capture.Contains(c.szFind[0] ? "buffer overflow...<bbXa> 5 <a> <bb>" : "null argument..."))
                << capture.Text();
        }
    }
}

TEST(SStr, WildcardMatchesLikeFnmatch)
{
    struct Case
    {
        const char* szPattern;
        const char* szText;
    };
    // Consecutive stars, a star at either end and empty texts are the edge cases. "*x*y" against
    // "xxyxy" needs a retry: the first y found is not the last character.
    const Case acase[] = {{"*.log", "x.log"}, {"*.log", "x.txt"}, {"a?c", "abc"}, {"", ""},       {"", "a"},
                          {"*", ""},          {"*", "abc"},       {"a*b*c", "aXbYc"}, {"a*b*c", "aXbY"},
                          {"*a*", "bab"},     {"??", "a"},        {"ab", "AB"},   {"a**", "a"},     {"*x*y", "xxyxy"}};
    for (const Case& c : acase)
    {
        // Without FNM_NOESCAPE the reference would treat a backslash as an escape. Both functions
        // answer 0 for a match, and only that is compared.
        bool blPeer = fnmatch(c.szPattern, c.szText, FNM_NOESCAPE) == 0;
        EXPECT_EQ(SStrWildcardMatch(c.szPattern, c.szText) == 0, blPeer) << c.szPattern << " ~ " << c.szText;
    }
    // Random differential run over a small alphabet.
    std::mt19937 mt(7);
    const char szAlphabet[] = "ab*?";
    for (int ii = 0; ii < 3000; ++ii)
    {
        std::string strPattern;
        std::string strText;
        for (int jj = static_cast<int>(mt() % 6); jj > 0; --jj)
        {
            // Patterns draw from all four characters and have 0 to 5 of them; texts use only a and
            // b and have 0 to 6. So few letters make matches and near misses frequent.
            strPattern.push_back(szAlphabet[mt() % 4]);
        }
        for (int jj = static_cast<int>(mt() % 7); jj > 0; --jj)
        {
            strText.push_back(szAlphabet[mt() % 2]);
        }
        bool blPeer = fnmatch(strPattern.c_str(), strText.c_str(), FNM_NOESCAPE) == 0;
        ASSERT_EQ(SStrWildcardMatch(strPattern.c_str(), strText.c_str()) == 0, blPeer)
            << strPattern << " ~ " << strText;
    }
    // Results other than 0 differ: when the text ends early the unmatched pattern character comes
    // back, while a plain mismatch gives 1. Callers should test for 0 only.
    EXPECT_EQ(SStrWildcardMatch("ab", "a"), 'b');
    EXPECT_EQ(SStrWildcardMatch("x", "a"), 1);
}

TEST(SStr, TextHelpers)
{
    char sz[8];
    EXPECT_STREQ(SStrTrim(sz, sizeof(sz), "  ab c \t\n"), "ab c");
    EXPECT_STREQ(SStrTrim(sz, sizeof(sz), " \t "), "");
    std::strcpy(sz, "keep");
    TqvLogCapture capture;
    // After trimming, "abcd" needs 5 bytes. Unlike the copy helpers, this one answers null and
    // leaves the destination alone.
    EXPECT_EQ(SStrTrim(sz, 4, " abcd "), nullptr);
    EXPECT_STREQ(sz, "keep"); // unchanged
    EXPECT_TRUE(capture.Contains("SStrTrim failed...< abcd >"));

    EXPECT_STREQ(SStrSkipSpace(" \t x y"), "x y");
    EXPECT_STREQ(SStrSkipToSpace("ab cd"), " cd");
    EXPECT_EQ(SStrSkipSpace(static_cast<const char*>(nullptr)), nullptr);

    EXPECT_EQ(SStrLen("abc", 4), 3);
    // The terminator must lie within the maximum, so three characters need at least 4. A result of
    // -1 means it was not found there.
    EXPECT_EQ(SStrLen("abc", 3), -1);
    EXPECT_EQ(SStrLen(nullptr, 3), -1);
    capture.Clear();
    const char achUnterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(SStrLen(achUnterminated, 4), -1);
    EXPECT_TRUE(capture.Contains("SStrLen failed...<wxyz>")); // at most the maximum is read

    // Both characters of the separator text count on their own, so comma and space together end
    // one token and the double comma yields no empty one.
    char szTokens[] = "a, b,,c";
    char* szContext = nullptr;
    std::string str;
    for (char* szTok = SStrTok(szTokens, ", ", &szContext); szTok; szTok = SStrTok(nullptr, ", ", &szContext))
    {
        str += std::string(szTok) + "|";
    }
    EXPECT_EQ(str, "a|b|c|");
    EXPECT_EQ(SStrTok(szTokens, nullptr, &szContext), nullptr);
    EXPECT_TRUE(capture.Contains("SStrTok failed..."));
}

TEST(SStr, GetStripsOnlyARealLineEnd)
{
    // Feeds standard input from a pipe. The text is far smaller than the pipe's buffer, so it can
    // be written completely before anyone reads.
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    const char szInput[] = "one\r\ntwo\nabcdefgh\nlast";
    ASSERT_EQ(write(aiPipe[1], szInput, sizeof(szInput) - 1), static_cast<ssize_t>(sizeof(szInput) - 1));
    // The reader sees the end of input only once the write end is closed; left open, the loop
    // below would wait for ever.
    close(aiPipe[1]);
    // Keeps the original descriptor 0 so that it can be put back for later tests in the same
    // process.
    int iSaved = dup(0);
    dup2(aiPipe[0], 0);
    close(aiPipe[0]);
    clearerr(stdin);
    // Room for five characters and the terminator, so "abcdefgh" arrives in two pieces, abcde and
    // fgh.
    char sz[6];
    std::string strLines;
    while (SStrGet(sz, sizeof(sz)))
    {
        strLines += std::string(sz) + "|";
    }
    dup2(iSaved, 0);
    close(iSaved);
    // The loop ran into the end of the pipe. That state belongs to the stream and not to the
    // descriptor, so it must be cleared after the restore.
    clearerr(stdin);
    // A line cut at the size keeps its last character; so does a last line without a line end.
    EXPECT_EQ(strLines, "one|two|abcde|fgh|last|");
}

TEST(SStr, DupIsTracked)
{
    char* sz = OsStrDup("copy", __FILE_NAME__, __LINE__);
    ASSERT_NE(sz, nullptr);
    EXPECT_STREQ(sz, "copy");
    // The copy belongs to the caller and is released through the matching memory macro, not
    // through free.
    OS_MEM_FREE(sz);
    EXPECT_EQ(OsStrDup(nullptr, __FILE_NAME__, __LINE__), nullptr);
}

TEST(SStr, GuidText)
{
    char sz[OS_GUID_TEXT_SIZE];
    OsGuid osguid;
    ASSERT_TRUE(SStrGuidCreate(sz, sizeof(sz), &osguid, true));
    // 32 digits, 4 dashes and 2 braces.
    ASSERT_EQ(std::strlen(sz), 38u);
    // Behind the brace, eight digits, a dash, four digits and a dash, index 15 is the first digit
    // of the third group. Index 20 opens the fourth group and holds the variant, which is 8, 9, a
    // or b.
    EXPECT_EQ(sz[15], '4'); // version 4
    EXPECT_NE(std::string("89ab").find(sz[20]), std::string::npos);
    OsGuid osguidBack;
    ASSERT_TRUE(SStrGuidFromString(&osguidBack, sz, true));
    EXPECT_EQ(std::memcmp(&osguid, &osguidBack, sizeof(osguid)), 0);

    // The text form of a known GUID, as python3 uuid writes it.
    const char szKnown[] = "12345678-9abc-def0-0123-456789abcdef";
    ASSERT_TRUE(SStrGuidFromString(&osguid, szKnown, false));
    EXPECT_EQ(osguid.u32Data1, 0x12345678u);
    EXPECT_EQ(osguid.u16Data2, 0x9abc);
    EXPECT_EQ(osguid.u16Data3, 0xdef0);
    // The first three groups are numbers, while the last two are stored byte by byte in text
    // order, so 0123 gives 01 and then 23.
    EXPECT_EQ(osguid.au8Data4[0], 0x01);
    EXPECT_EQ(osguid.au8Data4[7], 0xef);
    ASSERT_TRUE(SStrGuidToString(sz, sizeof(sz), &osguid, false));
    EXPECT_STREQ(sz, szKnown);
    EXPECT_FALSE(SStrGuidFromString(&osguid, szKnown, true)); // 36 characters with braces wanted
    EXPECT_EQ(osguid.u32Data1, 0u);                           // zeroed first
    EXPECT_FALSE(SStrGuidFromString(&osguid, "{12345678-9abc-def0-0123-456789abcdeg}", true));
    // The form with braces needs 39 bytes with its terminator.
    EXPECT_FALSE(SStrGuidToString(sz, 37, &osguid, true));
    char szOther[OS_GUID_TEXT_SIZE];
    // Null is accepted for the binary form when only the text is wanted.
    SStrGuidCreate(szOther, sizeof(szOther), nullptr, false);
    SStrGuidCreate(sz, sizeof(sz), nullptr, false);
    EXPECT_STRNE(sz, szOther);
}

TEST(SStr, Versions)
{
    struct Case
    {
        const char* sz;
        EOSSTS eossts;
        int32_t ai32[4];
    };
    const Case acase[] = {
        {"08550000", OS_STS_SUCCESS, {8, 55, 0, 0}}, {"8.55", OS_STS_SUCCESS, {8, 55, 0, 0}},
        {"1.2.3.4", OS_STS_SUCCESS, {1, 2, 3, 4}},   {"8.x", OS_STS_BADARGUMENT, {0, 0, 0, 0}},
        {"1.2.3.4.5", OS_STS_BADARGUMENT, {0, 0, 0, 0}},
        {"99999999999.1", OS_STS_BADARGUMENT, {0, 0, 0, 0}}, // does not fit an int
        {"2147483647", OS_STS_SUCCESS, {2147483647, 0, 0, 0}},
    };
    for (const Case& c : acase)
    {
        // Starts at -1 so that a refused text is seen to set all four parts to 0.
        int32_t ai32[4] = {-1, -1, -1, -1};
        EXPECT_EQ(SStrVersionParse(c.sz, &ai32[0], &ai32[1], &ai32[2], &ai32[3]), c.eossts) << c.sz;
        for (int ii = 0; ii < 4; ++ii)
        {
            EXPECT_EQ(ai32[ii], c.ai32[ii]) << c.sz << " field " << ii;
        }
    }
    int32_t i32;
    // A null output is reported as a failure, unlike unreadable text, which is a bad argument.
    EXPECT_EQ(SStrVersionParse("1", &i32, &i32, &i32, nullptr), OS_STS_FAILURE);

    char sz[32];
    // The dotted form drops trailing zero parts, so 8, 55, 0, 0 gives "8.55". The packed form
    // keeps all four at two digits each.
    SStrVersionFormat(sz, sizeof(sz), true, 8, 55, 0, 0);
    EXPECT_STREQ(sz, "8.55");
    SStrVersionFormat(sz, sizeof(sz), false, 8, 55, 0, 0);
    EXPECT_STREQ(sz, "08550000");
    SStrVersionFormat(sz, sizeof(sz), true, 1, 2, 3, 0);
    EXPECT_STREQ(sz, "1.2.3");
    SStrVersionNormalize(sz, sizeof(sz), true, "01020304");
    EXPECT_STREQ(sz, "1.2.3.4");
    // In dotted form unrecognised text is passed through unchanged. The packed form has no room
    // for it and falls back to all zeros with a log line.
    SStrVersionNormalize(sz, sizeof(sz), true, "beta");
    EXPECT_STREQ(sz, "beta");
    TqvLogCapture capture;
    SStrVersionNormalize(sz, sizeof(sz), false, "beta");
    EXPECT_STREQ(sz, "00000000");
    EXPECT_TRUE(capture.Contains("version not supported, use v0...<beta>"));
}
} // namespace
