// Packed XML: the exact token bytes of small documents, numbers that travel
// as numbers only in their canonical form, dictionary words, the text that
// unpacking gives, and damaged streams refused without reading outside them.
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmlpack.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

Bytes Pack(const std::string& a_str, const char* a_szDictionary = nullptr, bool* a_pblOk = nullptr)
{
    uint8_t* pu8 = reinterpret_cast<uint8_t*>(1);
    uint32_t u32 = 77;
    bool blOk = OsXmlPack(&pu8, &u32, a_str.c_str(), a_szDictionary);
    if (a_pblOk)
    {
        *a_pblOk = blOk;
    }
    if (!blOk)
    {
        EXPECT_EQ(pu8, nullptr);
        EXPECT_EQ(u32, 0u);
        return {};
    }
    Bytes v(pu8, pu8 + u32);
    OS_MEM_FREE(pu8);
    return v;
}

// The unpacked text, or "<failed>" (with "+" and the text kept when the call
// failed but left one).
std::string Unpack(const Bytes& a_v, const char* a_szDictionary = nullptr, uint32_t a_u32Indent = 0)
{
    char* sz = reinterpret_cast<char*>(1);
    bool blOk = OsXmlUnpack(&sz, a_v.data(), static_cast<uint32_t>(a_v.size()), a_szDictionary, a_u32Indent);
    std::string str = blOk ? "" : "<failed>";
    if (sz)
    {
        str += (blOk ? "" : "+") + std::string(sz);
        OS_MEM_FREE(sz);
    }
    return str;
}

Bytes Str(const std::string& a_str)
{
    return Bytes(a_str.begin(), a_str.end());
}

Bytes Cat(std::initializer_list<Bytes> a_il)
{
    Bytes v;
    for (const Bytes& vPart : a_il)
    {
        v.insert(v.end(), vPart.begin(), vPart.end());
    }
    return v;
}
} // namespace

TEST(OsXmlPack, ElementWithTwoLeavesPacksToTheTokenBytes)
{
    Bytes vExpected = {0, 'e', 0, 2, 'a', 0, 7, 1, 2, 'b', 0, 5, 'w', 'o', 'r', 'd', 0, 4};
    Bytes v = Pack("<e a='x'>ignored<a>1</a><b>word</b></e><second>3</second>");
    EXPECT_EQ(v, vExpected);
    EXPECT_EQ(Unpack(v), "<e>\n\t<a>1</a>\n\t<b><![CDATA[word]]></b>\n</e>");
    EXPECT_EQ(Unpack(v, nullptr, 2), "\t\t<e>\n\t\t\t<a>1</a>\n\t\t\t<b><![CDATA[word]]></b>\n\t\t</e>");
}

// A leaf text packs as the token the row gives and unpacks to the text
// shown; only the canonical writing of a 32-bit value becomes a number.
TEST(OsXmlPack, NumbersTravelAsNumbersOnlyInCanonicalForm)
{
    struct Row
    {
        const char* szText;
        Bytes vToken;
        const char* szUnpacked;
    };
    const Row arow[] = {
        {"0", {7, 0}, "0"},
        {"255", {7, 255}, "255"},
        {"256", {8, 0, 1}, "256"},
        {"65535", {8, 255, 255}, "65535"},
        {"65536", {9, 0, 0, 1}, "65536"},
        {"16777216", {10, 0, 0, 0, 1}, "16777216"},
        {"4294967295", {10, 255, 255, 255, 255}, "4294967295"},
        {"-1", {11, 255}, "-1"},
        {"-255", {11, 1}, "-255"},
        {"-256", {12, 0, 255}, "-256"},
        {"-16777216", {14, 0, 0, 0, 255}, "-16777216"},
        {"-2147483648", {14, 0, 0, 0, 128}, "-2147483648"},
        {"4294967296", Cat({{5}, Str("4294967296"), {0}}), "<![CDATA[4294967296]]>"},
        {"-2147483649", Cat({{5}, Str("-2147483649"), {0}}), "<![CDATA[-2147483649]]>"},
        {"007", Cat({{5}, Str("007"), {0}}), "<![CDATA[007]]>"},
        {"+5", Cat({{5}, Str("+5"), {0}}), "<![CDATA[+5]]>"},
        {" 5", Cat({{5}, Str(" 5"), {0}}), "<![CDATA[ 5]]>"},
        {"-0", Cat({{5}, Str("-0"), {0}}), "<![CDATA[-0]]>"},
        {"5x", Cat({{5}, Str("5x"), {0}}), "<![CDATA[5x]]>"},
        {"", {5, 0}, ""},
    };
    for (const Row& row : arow)
    {
        Bytes v = Pack(std::string("<v>") + row.szText + "</v>");
        EXPECT_EQ(v, Cat({{2, 'v', 0}, row.vToken})) << row.szText;
        EXPECT_EQ(Unpack(v), std::string("<v>") + row.szUnpacked + "</v>") << row.szText;
    }
}

TEST(OsXmlPack, DictionaryWordsAtOddOffsetsUnpackLikeInlineNames)
{
    // "root" at 3, "item" at 8, "hello" at 13: the code is the low four bits only.
    static const char s_szDictionary[] = "ab\0root\0item\0hello\0";
    const std::string strXml = "<root><item>hello</item><other>hello2</other></root>";
    Bytes v = Pack(strXml, s_szDictionary);
    Bytes vExpected = {(3 << 4) | 1, 0,  (8 << 4) | 3, 0, (13 << 4) | 6, 0,  2, 'o', 't', 'h', 'e',
                       'r',          0,  5,            'h', 'e',          'l', 'l', 'o', '2', 0,   4};
    EXPECT_EQ(v, vExpected);
    EXPECT_EQ(Unpack(v, s_szDictionary), "<root>\n\t<item>hello</item>\n\t<other><![CDATA[hello2]]></other>\n</root>");
    // The same words without a dictionary are a damaged stream.
    EXPECT_EQ(Unpack(v), "<failed>");
}

TEST(OsXmlPack, PackRefusesWhatCannotTravel)
{
    std::string strFiller(4100, 'f');
    std::string strDictionary = strFiller + '\0' + "far" + '\0' + '\0';
    std::string strDeep;
    for (int ii = 0; ii < 11; ++ii)
    {
        strDeep += "<d>";
    }
    strDeep += "1";
    for (int ii = 0; ii < 11; ++ii)
    {
        strDeep += "</d>";
    }
    struct Row
    {
        std::string strXml;
        const char* szDictionary;
        const char* szMessage;
    };
    const Row arow[] = {
        {"<far>1</far>", strDictionary.c_str(), "offset overflow..."},
        {"<a>far</a>", strDictionary.c_str(), "offset overflow..."},
        {"<" + std::string(64, 'n') + ">1</" + std::string(64, 'n') + ">", nullptr, "name too long..."},
        {"<a>" + std::string(1024, 't') + "</a>", nullptr, "text too long..."},
        {strDeep, nullptr, "too deep..."},
        {"<a><b>1</b>", nullptr, "DocumentLoad failed..."},
        {"<a>1</a>", "", nullptr}, // an empty dictionary is no fault
    };
    for (const Row& row : arow)
    {
        TqvLogCapture logcapture;
        bool blOk = false;
        Pack(row.strXml, row.szDictionary, &blOk);
        EXPECT_EQ(blOk, row.szMessage == nullptr) << row.strXml.substr(0, 40);
        if (row.szMessage)
        {
            EXPECT_TRUE(logcapture.Contains(row.szMessage)) << row.strXml.substr(0, 40) << logcapture.Text();
        }
    }
    // Names of 63 characters and ten levels still pack and come back.
    std::string strName(63, 'n');
    std::string strTen = strDeep.substr(3, strDeep.size() - 7);
    for (const std::string& str : {"<" + strName + ">1</" + strName + ">", strTen})
    {
        bool blOk = false;
        Bytes v = Pack(str, nullptr, &blOk);
        EXPECT_TRUE(blOk) << str;
        EXPECT_EQ(Pack(Unpack(v)), v) << str;
    }
}

TEST(OsXmlPack, NullArgumentsFailCleanly)
{
    uint8_t* pu8 = nullptr;
    uint32_t u32 = 5;
    EXPECT_FALSE(OsXmlPack(nullptr, &u32, "<a>1</a>", nullptr));
    EXPECT_FALSE(OsXmlPack(&pu8, nullptr, "<a>1</a>", nullptr));
    EXPECT_FALSE(OsXmlPack(&pu8, &u32, nullptr, nullptr));
    EXPECT_EQ(u32, 0u);
    char* sz = reinterpret_cast<char*>(1);
    const uint8_t au8[] = {2, 'a', 0, 7, 1};
    EXPECT_FALSE(OsXmlUnpack(&sz, au8, 0, nullptr, 0));
    EXPECT_EQ(sz, nullptr);
    EXPECT_FALSE(OsXmlUnpack(&sz, nullptr, 5, nullptr, 0));
    EXPECT_FALSE(OsXmlUnpack(nullptr, au8, 5, nullptr, 0));
}

TEST(OsXmlPack, LeafTextWithSectionEndIsSplitAcrossTwoSections)
{
    Bytes v = Cat({{2, 'v', 0, 5}, Str("a]]>b]]>"), {0}});
    std::string str = Unpack(v);
    EXPECT_EQ(str, "<v><![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]></v>");
    // No section ends before its text does: the reader sees one element.
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(str.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeReset(), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.NodeChild(), OS_STS_NOSUCHNODE);
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOSUCHNODE);
}

// Streams from outside: each row is refused (output dropped) or, for an end
// token with nothing open, fails keeping the text built so far.
TEST(OsXmlPack, DamagedStreamsAreRefused)
{
    static const char s_szDictionary[] = "name\0text\0";
    Bytes vEleven;
    for (int ii = 0; ii < 11; ++ii)
    {
        vEleven.insert(vEleven.end(), {0, 'd', 0});
    }
    struct Row
    {
        Bytes v;
        const char* szResult;
        const char* szMessage;
    };
    const Row arow[] = {
        {{4}, "<failed>+", "OS_XML_PACKTOKEN_TAG_END underflow..."},
        {{2, 'a', 0, 7, 1, 4}, "<failed>+<a>1</a>\n", "OS_XML_PACKTOKEN_TAG_END underflow..."},
        {{2, 'a', 0, 7, 1, 7, 1}, "<failed>+<a>1</a>\n", "iAutoEndTag underflow..."},
        {{15}, "<failed>", "unknown token...15"},
        {{0, 'a', 0, 0x0F}, "<failed>", "unknown token...15"},
        {{0, 'a'}, "<failed>", "unterminated string"},
        {{0}, "<failed>", "unterminated string"},
        {{2, 'a', 0, 5, 'x'}, "<failed>", "unterminated string"},
        {{(10 << 4) | 1, 0, 4}, "<failed>", "dictionary offset 10 out of range..."},
        {{(9 << 4) | 3, 0x70, 7, 1}, "<failed>", "out of range"},
        {{2, 'a', 0, (10 << 4) | 6, 0}, "<failed>", "out of range"},
        {{3}, "<failed>", "truncated token"},
        {{2, 'a', 0, 10, 1, 2, 3}, "<failed>", "truncated number"},
        {{2, 'a', 0, 14}, "<failed>", "truncated number"},
        {vEleven, "<failed>", "more than 10 open elements..."},
        {Cat({{0}, Str(std::string(64, 'n')), {0, 4}}), "<failed>", "bad element name..."},
        {{0, 'a', '<', 'b', 0, 4}, "<failed>", "bad element name..."},
        {{0, 'a', ' ', 'b', 0, 4}, "<failed>", "bad element name..."},
        {{0, 0, 4}, "<failed>", "bad element name..."},
        {{0, 'a', 0, 7, 1, 4}, "<failed>", "text outside a leaf"},
        {{2, 'a', 0, 0, 'b', 0}, "<failed>", "element inside a leaf"},
        {{2, 'a', 0, 4}, "<failed>", "end token inside a leaf"},
        {{0, 'a', 0, 2, 'b', 0, 7, 1}, "<failed>", "stream ends inside <a>..."},
        {{2, 'a', 0}, "<failed>", "stream ends inside <a>..."},
    };
    for (const Row& row : arow)
    {
        TqvLogCapture logcapture;
        EXPECT_EQ(Unpack(row.v, s_szDictionary), row.szResult) << testing::PrintToString(row.v);
        EXPECT_TRUE(logcapture.Contains(row.szMessage)) << testing::PrintToString(row.v) << logcapture.Text();
    }
}

// An element whose name starts with an at sign is closed by the name
// without it, at the start of its line.
TEST(OsXmlPack, AtSignNameClosesWithoutTheSignAndWithoutIndentation)
{
    Bytes v = {0, '@', 'a', 0, 2, 'b', 0, 7, 1, 4};
    EXPECT_EQ(Unpack(v, nullptr, 1), "\t<@a>\n\t\t<b>1</b>\n</a>");
}

TEST(OsXmlPack, UnpackedTextPastItsBufferIsRefused)
{
    // Each leaf unpacks to 10 bytes: 7,000 of them pass the 65,536 bytes.
    Bytes v = {0, 'r', 0};
    for (int ii = 0; ii < 7000; ++ii)
    {
        v.insert(v.end(), {2, 'l', 0, 7, 1});
    }
    v.push_back(4);
    TqvLogCapture logcapture;
    EXPECT_EQ(Unpack(v), "<failed>");
    EXPECT_TRUE(logcapture.Contains("overflow..."));
    // 6,000 fit.
    v.resize(3 + 6000 * 5);
    v.push_back(4);
    std::string str = Unpack(v);
    EXPECT_EQ(str.size(), 4 + 6000 * 10 + 4u);
}

TEST(OsXmlPack, UnpackedTextPacksToTheSameStream)
{
    static const char s_szDictionary[] = "config\0port\0on\0";
    const std::string strXml = "<config><net><port>8080</port><host>scan-01</host><mask>-7</mask></net>"
                               "<flags><on>on</on><empty></empty><neg>-70000</neg></flags><port>0</port></config>";
    for (const char* szDictionary : {static_cast<const char*>(nullptr), s_szDictionary})
    {
        Bytes v = Pack(strXml, szDictionary);
        ASSERT_FALSE(v.empty());
        std::string strUnpacked = Unpack(v, szDictionary, 1);
        EXPECT_EQ(Pack(strUnpacked, szDictionary), v) << strUnpacked;
    }
}
