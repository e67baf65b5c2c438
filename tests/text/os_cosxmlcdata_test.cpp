// Character data sections: each "]]>" is split so the value cannot end its section.

#include "os_cosxmlcdata.h"

#include <gtest/gtest.h>

#include <string>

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
} // namespace
