// Single-value XML helpers: reading between markers (separate and in place,
// CDATA, overflow), the UTF-16 form, replacing a value, searching, and the
// task header readers.
#include "os_cosxmlvalue.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The value that libc's own search finds between the markers, with the
// wrapper removed only when the value is one whole CDATA section.
bool OracleValue(const std::string& a_strXml, const char* a_szOpen, const char* a_szClose, bool a_blStrip,
                 std::string* a_pstrValue)
{
    const char* szXml = a_strXml.c_str();
    const char* szOpen = std::strstr(szXml, a_szOpen);
    if (!szOpen)
    {
        return false;
    }
    const char* szStart = szOpen + std::strlen(a_szOpen);
    // Starting the search at szStart keeps a closing marker that stands before the opening one
    // from matching: "</b><b>after</b>" yields "after".
    const char* szEnd = static_cast<const char*>(
        memmem(szStart, std::strlen(szStart), a_szClose, std::strlen(a_szClose)));
    if (!szEnd)
    {
        return false;
    }
    std::string str(szStart, szEnd);
    // The wrapper is 9 bytes in front and 3 behind, so 12 is the shortest whole section;
    // "<![CDATA[]]>" leaves an empty string, and the length check keeps size() - 12 from wrapping.
    if (a_blStrip && str.size() >= 12 && str.rfind("<![CDATA[", 0) == 0 && str.compare(str.size() - 3, 3, "]]>") == 0)
    {
        str = str.substr(9, str.size() - 12);
    }
    *a_pstrValue = str;
    return true;
}

// Runs each text through both forms of the call at four output sizes and takes the expected value
// from OracleValue, so the table holds no hand-written results.
TEST(XmlValue, SeparateAndInPlaceAgainstLibcSearch)
{
    TqvLogCapture capture;
    struct Case
    {
        const char* szXml;
        const char* szOpen;
        const char* szClose;
    };
    const Case acase[] = {
        {"<a><b>value</b></a>", "<b>", "</b>"},
        {"<b></b>", "<b>", "</b>"},
        {"<b><![CDATA[x<y>]]></b>", "<b>", "</b>"},
        {"<b><![CDATA[]]></b>", "<b>", "</b>"},
        {"<b><![CDATA[no end</b>", "<b>", "</b>"},  // not really wrapped: kept as it is
        {"<b><![CDATA[ab]]</b>", "<b>", "</b>"},    // "]]" without ">"
        {"<b>one</b><b>two</b>", "<b>", "</b>"},
        {"<x>no markers</x>", "<b>", "</b>"},
        {"<b>open only", "<b>", "</b>"},
        {"</b><b>after</b>", "<b>", "</b>"},        // the close is searched after the open
        {"<b>12345678</b>", "<b>", "</b>"},
    };
    for (const Case& c : acase)
    {
        for (bool blStrip : {false, true})
        {
            // "12345678" needs 9 bytes with its NUL, so it must fail at 8 and pass at 9; 4 is too
            // small even for "value", and 64 holds every value in the table.
            for (size_t sizetOut : {size_t(4), size_t(8), size_t(9), size_t(64)})
            {
                SCOPED_TRACE(std::string(c.szXml) + " strip=" + std::to_string(blStrip) +
                             " size=" + std::to_string(sizetOut));
                std::string strExpected;
                bool blFound = OracleValue(c.szXml, c.szOpen, c.szClose, blStrip, &strExpected);
                // Strictly less, because the terminating NUL takes one byte of the output.
                bool blFits = blFound && strExpected.size() < sizetOut;

                // The fill has no NUL, so an empty string after a failed call proves that the call
                // itself wrote the terminator.
                std::vector<char> vchOut(sizetOut, 'Z');
                bool blResult = OsXmlGetValue(c.szXml, c.szOpen, c.szClose, vchOut.data(), sizetOut, blStrip);
                EXPECT_EQ(blResult, blFits);
                EXPECT_STREQ(vchOut.data(), blFits ? strExpected.c_str() : "");

                // In place the wrapper is always removed and an empty value is a failure.
                std::string strInPlaceExpected;
                // The result can be dropped: stripping does not change whether the markers are
                // found, so blFound holds for this value too. When they are missing, the string
                // stays empty.
                OracleValue(c.szXml, c.szOpen, c.szClose, true, &strInPlaceExpected);
                // A fresh copy with its NUL is needed each time, since the in-place call
                // overwrites its own input.
                std::vector<char> vchText(c.szXml, c.szXml + std::strlen(c.szXml) + 1);
                // False is passed for stripping, yet "<b><![CDATA[x<y>]]></b>" must still come out
                // as "x<y>", because source and output are the same buffer.
                bool blInPlace = OsXmlGetValue(vchText.data(), c.szOpen, c.szClose, vchText.data(), sizetOut, false);
                bool blInPlaceFits = blFound && !strInPlaceExpected.empty() && strInPlaceExpected.size() < sizetOut;
                EXPECT_EQ(blInPlace, blInPlaceFits);
                EXPECT_STREQ(vchText.data(), blInPlaceFits ? strInPlaceExpected.c_str() : "");
            }
        }
    }
}

// Pins the boundary for a 6-byte output: five characters pass without a log entry, while six fail,
// clear the earlier "12345" and log the opening marker followed by the text.
TEST(XmlValue, OverflowAtSizeLogsAndEmpties)
{
    TqvLogCapture capture;
    char szOut[6] = "xxxxx";
    EXPECT_TRUE(OsXmlGetValue("<v>12345</v>", "<v>", "</v>", szOut, 6, false)); // size - 1 fits
    EXPECT_STREQ(szOut, "12345");
    // Has to be checked before the failing call below, whose message would otherwise already be in
    // the capture.
    EXPECT_FALSE(capture.Contains("data overflow"));
    EXPECT_FALSE(OsXmlGetValue("<v>123456</v>", "<v>", "</v>", szOut, 6, false));
    EXPECT_STREQ(szOut, "");
    EXPECT_TRUE(capture.Contains("data overflow: <v> <v>123456</v>"));
}

TEST(XmlValue, ArrayFormTakesTheRealSizeAndSizeZeroIsOnlyForInPlace)
{
    TqvLogCapture capture;
    char szSmall[4];
    // No size is passed: it comes from the array type, here 4, so "1234" has no room for its NUL
    // and "123" just fits.
    EXPECT_FALSE(OsXmlGetValue("<v>1234</v>", "<v>", "</v>", szSmall, false));
    EXPECT_TRUE(OsXmlGetValue("<v>123</v>", "<v>", "</v>", szSmall, false));
    EXPECT_STREQ(szSmall, "123");

    char szOut[64] = "keep";
    // The cast turns the array into a plain pointer, so the explicit 0 is the only size the call
    // gets. With a separate output that is refused and logged.
    EXPECT_FALSE(OsXmlGetValue("<v>1</v>", "<v>", "</v>", static_cast<char*>(szOut), 0, false));
    EXPECT_TRUE(capture.Contains("a_sizetOut is 0"));

    char szText[] = "<v><![CDATA[a long value]]></v>";
    // With the text as its own output, 0 is accepted as the size: the value is never longer than
    // the text it came from.
    EXPECT_TRUE(OsXmlGetValue(szText, "<v>", "</v>", szText, 0, false));
    EXPECT_STREQ(szText, "a long value");
}

// Unlike the char form, a missing marker gives true and an empty string here, so a caller can't
// tell it from an empty value by the result.
TEST(XmlValue, Utf16MissingMarkerIsTrueAndOnlyOverflowFails)
{
    TqvLogCapture capture;
    char16_t wszOut[8] = u"zz";
    EXPECT_TRUE(OsXmlGetValueW(u"<x>1</x>", u"<v>", u"</v>", wszOut, 8, false));
    EXPECT_EQ(std::u16string(wszOut), u"");
    EXPECT_TRUE(OsXmlGetValueW(u"<v></v>", u"<v>", u"</v>", wszOut, 8, false));
    EXPECT_EQ(std::u16string(wszOut), u"");
    // Wrapped, the value has 15 units and would not fit in 8; unwrapped it has 3. The limit
    // therefore applies to what is left after stripping.
    EXPECT_TRUE(OsXmlGetValueW(u"<v><![CDATA[\u00e9t\u00e9]]></v>", u"<v>", u"</v>", wszOut, 8, true));
    EXPECT_EQ(std::u16string(wszOut), u"\u00e9t\u00e9");
    EXPECT_TRUE(OsXmlGetValueW(u"<v>1234567</v>", u"<v>", u"</v>", wszOut, 8, false));
    EXPECT_EQ(std::u16string(wszOut), u"1234567");
    // Eight units plus the NUL need nine, one more than the buffer has. The output is emptied and
    // the text appears in the log as plain char.
    EXPECT_FALSE(OsXmlGetValueW(u"<v>12345678</v>", u"<v>", u"</v>", wszOut, 8, false));
    EXPECT_EQ(std::u16string(wszOut), u"");
    EXPECT_TRUE(capture.Contains("data overflow: <v> <v>12345678</v>"));

    char16_t wszText[] = u"<v><![CDATA[\u00fcber]]></v>";
    EXPECT_TRUE(OsXmlGetValueW(wszText, u"<v>", u"</v>", wszText, 0, false));
    EXPECT_EQ(std::u16string(wszText), u"\u00fcber");
    char16_t wszEmpty[] = u"<v></v>";
    // An empty value in place succeeds here, while the char form reports it as a failure.
    EXPECT_TRUE(OsXmlGetValueW(wszEmpty, u"<v>", u"</v>", wszEmpty, 0, false));
    EXPECT_EQ(std::u16string(wszEmpty), u"");
}

// Covers growing, shrinking and emptying a value, and the refusals, after which the text must be
// unchanged byte for byte up to its NUL.
TEST(XmlValue, SetValueReplacesTheFirstValueOrLeavesTheTextAlone)
{
    struct Case
    {
        const char* szXml;
        size_t sizetBuffer;
        const char* szValue;
        bool blResult;
        const char* szAfter;
    };
    // A value of 1024 characters is refused both as the old value and as the new one, though
    // either text needs only 3 + 1024 + 4 + 1 = 1032 bytes and the buffers are larger. Both
    // strings must outlive acase, which keeps pointers into them.
    std::string strLong(1024, 'x');
    std::string strLongXml = "<v>" + strLong + "</v>";
    const Case acase[] = {
        {"<a><v>old</v><v>old</v></a>", 64, "new value", true, "<a><v>new value</v><v>old</v></a>"},
        {"<v></v>", 64, "x", true, "<v>x</v>"},
        {"<v>abc</v>", 64, "", true, "<v></v>"},
        {"<a>none</a>", 64, "x", false, "<a>none</a>"},
        {"<v>abc</v>", 11, "abcd", false, "<v>abc</v>"}, // 11 bytes would need a 12th for the NUL
        {"<v>abc</v>", 12, "abcd", true, "<v>abcd</v>"},
        {strLongXml.c_str(), 2048, "y", false, strLongXml.c_str()},
        {"<v>a</v>", 4096, strLong.c_str(), false, "<v>a</v>"},
    };
    TqvLogCapture capture;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szXml).substr(0, 40) + " <- " + std::string(c.szValue).substr(0, 20));
        // Sixteen extra 'Z' bytes follow the stated size; the first of them is checked after the
        // call to catch a write one past the end.
        std::vector<char> vch(std::max(c.sizetBuffer, std::strlen(c.szXml) + 1) + 16, 'Z');
        std::memcpy(vch.data(), c.szXml, std::strlen(c.szXml) + 1);
        EXPECT_EQ(OsXmlSetValue(vch.data(), c.sizetBuffer, "<v>", "</v>", c.szValue), c.blResult);
        EXPECT_STREQ(vch.data(), c.szAfter);
        EXPECT_EQ(vch[std::max(c.sizetBuffer, std::strlen(c.szXml) + 1)], 'Z'); // nothing past the buffer
    }
}

TEST(XmlValue, FindWithinALength)
{
    const char* szXml = "<a><b>1</b></a>";
    // A length of -1 means the whole text. "<b>" covers offsets 3 to 5, so a length of 6 just
    // includes it and 5 cuts off its last character.
    EXPECT_TRUE(OsXmlFind(szXml, "<b>", -1));
    EXPECT_TRUE(OsXmlFind(szXml, "<b>", 6));
    EXPECT_FALSE(OsXmlFind(szXml, "<b>", 5));
    EXPECT_FALSE(OsXmlFind(szXml, "<c>", -1));
    EXPECT_TRUE(OsXmlFind(szXml, "</a>", 1000)); // a length past the text stops at its end
    EXPECT_TRUE(OsXmlFindBoth(szXml, "<a>", "</b>", -1));
    // "</b>" ends at offset 11, so a length of 8 cuts it off, and finding "<a>" alone is not
    // enough.
    EXPECT_FALSE(OsXmlFindBoth(szXml, "<a>", "</b>", 8));
    EXPECT_FALSE(OsXmlFindBoth(szXml, "<z>", "</b>", -1));
}

TEST(XmlValue, TaskHeaderReaders)
{
    TqvLogCapture capture;
    const std::string strHeader =
        "<task bytes='00000000000000000159' id='00000000000000000012' reply='18446744073709551615'>\n";
    uint64_t u64 = 7;
    // Leading zeros don't make the number octal: '00000000000000000012' is 12, not 10.
    EXPECT_TRUE(OsXmlTaskGetId(strHeader.c_str(), &u64));
    EXPECT_EQ(u64, 12u);
    EXPECT_TRUE(OsXmlTaskGetBytes(strHeader.c_str(), &u64));
    EXPECT_EQ(u64, 159u);
    EXPECT_TRUE(OsXmlTaskGetReply(strHeader.c_str(), &u64)); // above 2^31 - 1 reads whole
    EXPECT_EQ(u64, 18446744073709551615ull);

    // A value other than 0 shows that the refused number below leaves the output alone.
    u64 = 7;
    EXPECT_FALSE(OsXmlTaskGetReply("<task reply='18446744073709551616'>", &u64)); // one past the largest
    EXPECT_EQ(u64, 7u);
    EXPECT_TRUE(OsXmlTaskGetId("<task id=''>", &u64)); // no digits read as 0
    EXPECT_EQ(u64, 0u);
    EXPECT_FALSE(OsXmlTaskGetBytes("<task bytes='12", &u64)); // no closing quote
    // The spaces push "id=" to offset 256, and the reader gives up before it although the header
    // is otherwise well formed.
    EXPECT_FALSE(OsXmlTaskGetId(("<task " + std::string(250, ' ') + "id='1'>").c_str(), &u64));

    // Drops what the calls above logged, so the messages checked next can only come from the calls
    // that follow.
    capture.Clear();
    // Without a space after "task" the tag does not count as a task header, even though "id='1'"
    // can be found in it.
    EXPECT_FALSE(OsXmlTaskGetId("<taskid='1'>", &u64));
    EXPECT_TRUE(capture.Contains("not an XML task"));
    EXPECT_FALSE(OsXmlTaskGetId(nullptr, &u64));
    EXPECT_TRUE(capture.Contains("a_szXml is null"));
    EXPECT_FALSE(OsXmlTaskGetBytes(strHeader.c_str(), nullptr));
    EXPECT_TRUE(capture.Contains("a_pu64Bytes is null"));
}
} // namespace
