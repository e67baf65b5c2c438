// Character data sections: each "]]>" is split so the value cannot end its
// section, and the project's readers join the sections again.

#include "os_cosxml.h"
#include "os_cosxmlcdata.h"
#include "os_cosxmlvalue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Reads the sections back: the text between the first opener and the last
// closer, with every section break between them taken out.
std::string ReadSections(const std::string& a_str)
{
    const std::string strOpen = "<![CDATA[";
    const std::string strClose = "]]>";
    const std::string strBreak = strClose + strOpen;
    if (a_str.size() < strOpen.size() + strClose.size() || a_str.compare(0, strOpen.size(), strOpen) != 0 ||
        a_str.compare(a_str.size() - strClose.size(), strClose.size(), strClose) != 0)
    {
        return "<not a section>";
    }
    std::string strBody = a_str.substr(strOpen.size(), a_str.size() - strOpen.size() - strClose.size());
    std::string strText;
    size_t sizetFrom = 0;
    for (size_t sizet = strBody.find(strBreak);; sizet = strBody.find(strBreak, sizetFrom))
    {
        std::string strSection = strBody.substr(sizetFrom, sizet == std::string::npos ? sizet : sizet - sizetFrom);
        // A closer left inside a section would have ended it early.
        if (strSection.find(strClose) != std::string::npos)
        {
            return "<closer inside a section>";
        }
        strText += strSection;
        if (sizet == std::string::npos)
        {
            return strText;
        }
        sizetFrom = sizet + strBreak.size();
    }
}

TEST(XmlCdata, SplitsEveryCloserAndKeepsTheText)
{
    struct Case
    {
        std::string strText;
        std::string strExpected;
    };
    const Case acase[] = {
        {"", "<![CDATA[]]>"},
        {"a < b & 'c' ] ]] >", "<![CDATA[a < b & 'c' ] ]] >]]>"},
        {"]]>x", "<![CDATA[]]]]><![CDATA[>x]]>"},
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"x]]>", "<![CDATA[x]]]]><![CDATA[>]]>"},
        {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
        {"]]]>>", "<![CDATA[]]]]]><![CDATA[>>]]>"},
        {"]]]]>", "<![CDATA[]]]]]]><![CDATA[>]]>"},
        {std::string("n\0]]>", 5), std::string("<![CDATA[n\0]]]]><![CDATA[>]]>", 29)},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strText);
        std::string str = "head:";
        OsXmlAppendCdata(&str, c.strText);
        ASSERT_EQ(str.substr(0, 5), "head:");
        EXPECT_EQ(str.substr(5), c.strExpected);
        EXPECT_EQ(ReadSections(str.substr(5)), c.strText);
    }
}

// Every text the writer wraps reads back unchanged through the single-value
// reader (into a buffer and in place) and the document reader, next to other
// elements and with markers of its own element inside it.
TEST(XmlCdata, WrittenValuesReadBackWhole)
{
    const std::vector<std::string> vstrText = {
        "plain", "", "a]]>b", "]]>x", "x]]>", "]]>]]>", "]]]>>", "]]]]>", "<![CDATA[in]]>",
        "a < b & 'c'", "</v>", "<v>x</v>", "]]></v><w>", "\tab\r\n line", "\xc3\xa9t\xc3\xa9 ]]> ok"};
    for (const std::string& strText : vstrText)
    {
        SCOPED_TRACE(strText);
        std::string strElement = "<v>";
        OsXmlAppendCdata(&strElement, strText);
        strElement += "</v>";
        const std::string strDocument = "<r><u>before</u>" + strElement + "<w>after</w></r>";

        char szValue[128];
        EXPECT_TRUE(OsXmlGetValue(strDocument.c_str(), "<v>", "</v>", szValue, true));
        EXPECT_EQ(std::string(szValue), strText);
        EXPECT_EQ(OsXmlReadValue(strDocument.c_str(), "<v>", "</v>", szValue, sizeof(szValue)),
                  strText.empty() ? OS_XML_VALUE_EMPTY : OS_XML_VALUE_FOUND);
        EXPECT_EQ(std::string(szValue), strText);
        // The next element reads as it stands (an opening marker is searched
        // as plain text, so only where the value does not hold it).
        if (strText.find("<w>") == std::string::npos)
        {
            char szWithW[128];
            EXPECT_TRUE(OsXmlGetValue(strDocument.c_str(), "<w>", "</w>", szWithW, true));
            EXPECT_STREQ(szWithW, "after");
        }
        // One byte short of the value's length is too small, never a cut value.
        if (!strText.empty())
        {
            std::vector<char> vchSmall(strText.size(), 'x');
            EXPECT_EQ(OsXmlReadValue(strDocument.c_str(), "<v>", "</v>", vchSmall.data(), vchSmall.size()),
                      OS_XML_VALUE_TOOLONG);
            EXPECT_EQ(vchSmall[0], 0);
        }
        std::string strInPlace = strDocument;
        EXPECT_EQ(OsXmlGetValue(strInPlace.data(), "<v>", "</v>", strInPlace.data(), 0, false), !strText.empty());
        EXPECT_EQ(std::string(strInPlace.c_str()), strText);

        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(strDocument.c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
        char szData[128];
        ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szData), strText);
        ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
        EXPECT_STREQ(szData, "after");
        // The parent's own text is the document's markup, unchanged.
        ASSERT_EQ(osxml.NodeReset(), OS_STS_SUCCESS);
        std::vector<char> vchRoot(strDocument.size());
        ASSERT_EQ(osxml.NodeGetData(vchRoot.data(), static_cast<int32_t>(vchRoot.size())), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(vchRoot.data()), "<u>before</u>" + strElement + "<w>after</w>");
    }
}

// Repeated elements are read one after the other, each written value whole;
// a section left open makes the element badly formed.
TEST(XmlCdata, RepeatedElementsReadInTurn)
{
    std::string strText = "<b>";
    for (const char* sz : {"a]]>b", "</argument>", "plain"})
    {
        strText += "<argument>";
        OsXmlAppendCdata(&strText, sz);
        strText += "</argument>";
    }
    strText += "<argument>as it stands</argument></b>";
    std::vector<std::string> vstr;
    std::string str;
    for (const char* sz = OsXmlNextValue(strText.c_str(), "<argument>", "</argument>", &str); sz;
         sz = OsXmlNextValue(sz, "<argument>", "</argument>", &str))
    {
        vstr.push_back(str);
    }
    EXPECT_EQ(vstr, (std::vector<std::string>{"a]]>b", "</argument>", "plain", "as it stands"}));
    EXPECT_EQ(OsXmlNextValue("<argument><![CDATA[a</argument>", "<argument>", "</argument>", &str), nullptr);
    EXPECT_EQ(OsXmlNextValue("<argument><![CDATA[a]]>b</argument>", "<argument>", "</argument>", &str), nullptr);
    EXPECT_EQ(str, "");
}

// Sections that are not back to back stay apart: the element's text is its
// last run, as before; a run that a blank ends is read as it stands.
TEST(XmlCdata, OnlySectionsBackToBackJoin)
{
    const char szDocument[] = "<r><a><![CDATA[x]]> <![CDATA[y]]]]><![CDATA[>z]]></a><b><![CDATA[p]]><![CDATA[q]]> </b></r>";
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(szDocument), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    char szData[64];
    ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
    EXPECT_STREQ(szData, "y]]>z");
    ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
    EXPECT_STREQ(szData, "pq");
    char szValue[64];
    EXPECT_TRUE(OsXmlGetValue(szDocument, "<b>", "</b>", szValue, true));
    EXPECT_STREQ(szValue, "<![CDATA[p]]><![CDATA[q]]> ");
    // Without the flag the value is the text as it stands.
    EXPECT_TRUE(OsXmlGetValue("<v><![CDATA[a]]]]><![CDATA[>b]]></v>", "<v>", "</v>", szValue, false));
    EXPECT_STREQ(szValue, "<![CDATA[a]]]]><![CDATA[>b]]>");
}
} // namespace

// The element reader builds its markers from the name: the longest name whose
// closing marker fits is read, a longer one is missing, never a cut marker
// that would find another element.
TEST(XmlCdata, ElementNameUpToItsMarkerSize)
{
    for (size_t sizetName : {60u, 61u})
    {
        SCOPED_TRACE(sizetName);
        const std::string strName(sizetName, 'n');
        const std::string strText = "<" + strName + "><![CDATA[a]]]]><![CDATA[>b]]></" + strName + ">";
        char szValue[16] = "x";
        EXPECT_EQ(OsXmlReadElement(strText.c_str(), strName.c_str(), szValue),
                  sizetName == 60 ? OS_XML_VALUE_FOUND : OS_XML_VALUE_MISSING);
        EXPECT_STREQ(szValue, sizetName == 60 ? "a]]>b" : "");
    }
}
