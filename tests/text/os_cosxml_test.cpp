// The XML reader: accepted documents against xmllint and python3's
// ElementTree, refused documents with their messages, the cursor, the
// declaration and the reader's limits.
#include "os_cosxml.h"
#include "os_cosmem.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One element as python3's ElementTree reads it: depth, name, attributes in
// order, and the text of a leaf.
struct PeerElement
{
    int iDepth;
    std::string strName;
    std::vector<std::pair<std::string, std::string>> vattributes;
    // True when the element has no child elements. The text is compared just for these, since
    // ElementTree's text ends at the first child.
    bool blLeaf;
    std::string strText;
};

// Prints a tab-separated E line for an element, then an A line for each of its attributes, then
// goes into its children, which gives document order. esc doubles backslashes before it writes
// newlines and tabs as \n and \t; the other order would double the backslashes it had just added.
const char s_szPeerScript[] = R"(
import sys, xml.etree.ElementTree as ET
def esc(s): return (s or '').replace('\\', '\\\\').replace('\n', '\\n').replace('\t', '\\t')
def walk(e, d):
    print('E\t%d\t%s\t%d\t%s' % (d, e.tag, 1 if len(e) == 0 else 0, esc(e.text)))
    for k, v in e.attrib.items(): print('A\t%s\t%s' % (k, esc(v)))
    for c in e: walk(c, d + 1)
walk(ET.parse(sys.argv[1]).getroot(), 0)
)";

// Undoes esc from the script. The character after a backslash is taken together with it, so a
// doubled backslash followed by an n gives a backslash and an n, not a newline. A lone backslash
// at the end is kept.
std::string Unescape(const std::string& a_str)
{
    std::string str;
    for (size_t ii = 0; ii < a_str.size(); ++ii)
    {
        if (a_str[ii] == '\\' && ii + 1 < a_str.size())
        {
            char ch = a_str[++ii];
            str += ch == 'n' ? '\n' : ch == 't' ? '\t' : ch;
        }
        else
        {
            str += a_str[ii];
        }
    }
    return str;
}

std::vector<PeerElement> ReadWithPeer(const TqvTempDir& a_tempdir, const std::string& a_strFile)
{
    std::string strScript = a_tempdir.Join("peer.py");
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before python3 runs it.
    std::ofstream(strScript) << s_szPeerScript;
    TqvRunResult run = TqvRun("/usr/bin/python3", {strScript, a_strFile}, {});
    EXPECT_EQ(run.iExitCode, 0) << run.strOutput;
    std::vector<PeerElement> velements;
    std::istringstream iss(run.strOutput);
    std::string strLine;
    while (std::getline(iss, strLine))
    {
        std::vector<std::string> vstr;
        std::istringstream issLine(strLine);
        std::string strField;
        while (std::getline(issLine, strField, '\t'))
        {
            vstr.push_back(strField);
        }
        // getline gives no field after a trailing tab: the E line of <single/> has an empty text
        // and yields four fields. Padding to five keeps the reads below in range.
        vstr.resize(5);
        if (vstr[0] == "E")
        {
            velements.push_back({std::stoi(vstr[1]), vstr[2], {}, vstr[3] == "1", Unescape(vstr[4])});
        }
        else if (vstr[0] == "A" && !velements.empty())
        {
            velements.back().vattributes.emplace_back(vstr[1], Unescape(vstr[2]));
        }
    }
    return velements;
}

// Visits the loaded document's elements in order with the cursor.
void Collect(COsXml* a_posxml, int a_iDepth, std::vector<std::pair<int, std::string>>* a_pvelements)
{
    // Push saves the cursor's place before it goes down and pop brings it back, so NodeNext moves
    // on from the element itself and not from a descendant. Leaves are pushed too, because the pop
    // follows in either case. A failed ASSERT leaves just this level of the recursion, so the
    // caller still has to compare the element counts.
    do
    {
        char szName[128];
        ASSERT_EQ(a_posxml->NodeGetName(szName, sizeof(szName)), OS_STS_SUCCESS);
        ASSERT_EQ(a_posxml->NodeGetDepth(), a_iDepth);
        a_pvelements->emplace_back(a_iDepth, szName);
        ASSERT_EQ(a_posxml->NodePush(), OS_STS_SUCCESS);
        if (a_posxml->NodeChild() == OS_STS_SUCCESS)
        {
            Collect(a_posxml, a_iDepth + 1, a_pvelements);
        }
        ASSERT_EQ(a_posxml->NodePop(), OS_STS_SUCCESS);
    } while (a_posxml->NodeNext() == OS_STS_SUCCESS);
}

TEST(XmlReader, AcceptedDocumentsReadLikeThePeers)
{
    TqvLogCapture capture;
    TqvTempDir tempdir;
    // The documents keep to what the reader and the peers share: single-quoted, non-empty
    // attribute values, no comments and no DOCTYPE. The sections split around "]]>" must read as
    // one text: "a]]" and ">b" give "a]]>b".
    const char* aszDocument[] = {
        "<single/>",
        "<root><x>1</x><y k='v' id='7'>two words</y></root>",
        "\n\t <devicelist version='1'>\n\t<device>\n\t\t<vid>04c5</vid>\n\t\t<pid>1234</pid>\n\t</device>\n"
        "\t<device><vid>0001</vid><pid/></device>\n</devicelist>",
        "<?xml version='1.0' encoding='UTF-8'?>\n<r><c><![CDATA[<not> & markup]]></c></r>",
        "<r><c><![CDATA[x]]]></c><d><![CDATA[]]]]></d></r>",
        // A value holding "]]>" as the project's writer splits it.
        "<r><c><![CDATA[a]]]]><![CDATA[>b]]></c><d><![CDATA[]]]]><![CDATA[>]]></d></r>",
        "<r a='1' b='x y' c='&lt;'><e/><e/><e>t</e></r>",
        "<r><n1><n2><n3><n4>deep</n4></n3></n2></n1></r>",
        "<r>text<i>inner</i>tail</r>",
        "<r>\xc3\xa9t\xc3\xa9<s k='\xe2\x82\xac'>\xe2\x82\xac</s></r>",
    };
    int iCase = 0;
    for (const char* szDocument : aszDocument)
    {
        SCOPED_TRACE(szDocument);
        std::string strFile = tempdir.Join("doc" + std::to_string(iCase++) + ".xml");
        std::ofstream(strFile) << szDocument;
        TqvRunResult run = TqvRun("/usr/bin/xmllint", {"--noout", strFile}, {});
        EXPECT_EQ(run.iExitCode, 0) << run.strOutput;
        std::vector<PeerElement> vpeer = ReadWithPeer(tempdir, strFile);
        ASSERT_FALSE(vpeer.empty());

        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(szDocument), OS_STS_SUCCESS) << capture.Text();
        EXPECT_EQ(osxml.GetState(), 2);
        std::vector<std::pair<int, std::string>> velements;
        Collect(&osxml, 0, &velements);
        ASSERT_EQ(velements.size(), vpeer.size());
        // An element is one atom and so is an attribute: the second document has three elements
        // and two attributes, hence five atoms.
        size_t sizetAtoms = 0;
        for (size_t ii = 0; ii < vpeer.size(); ++ii)
        {
            EXPECT_EQ(velements[ii].first, vpeer[ii].iDepth);
            EXPECT_EQ(velements[ii].second, vpeer[ii].strName);
            sizetAtoms += 1 + vpeer[ii].vattributes.size();
        }
        EXPECT_EQ(static_cast<size_t>(osxml.GetAtomCount()), sizetAtoms);

        // Walk again to check attributes and leaf texts element by element.
        ASSERT_EQ(osxml.NodeReset(), OS_STS_SUCCESS);
        // Both sides list a parent ahead of its children, so one running index pairs them; the
        // sizes were found equal above, which keeps it in range.
        size_t sizetIndex = 0;
        std::function<void(int)> check = [&](int a_iDepth) {
            do
            {
                const PeerElement& peer = vpeer[sizetIndex++];
                for (const auto& attribute : peer.vattributes)
                {
                    char szValue[128];
                    ASSERT_EQ(osxml.NodeGetProperty(attribute.first.c_str(), szValue, sizeof(szValue)), OS_STS_SUCCESS);
                    if (!std::strchr(szValue, '&')) // the reader decodes no entities
                    {
                        EXPECT_EQ(szValue, attribute.second);
                    }
                }
                // An element with children is left out: the reader would give its raw inner text
                // with the markup, ElementTree the text up to the first child.
                if (peer.blLeaf)
                {
                    char szData[256];
                    ASSERT_EQ(osxml.NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
                    EXPECT_EQ(szData, peer.strText);
                }
                ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS);
                if (osxml.NodeChild() == OS_STS_SUCCESS)
                {
                    check(a_iDepth + 1);
                }
                osxml.NodePop();
            } while (osxml.NodeNext() == OS_STS_SUCCESS);
        };
        check(0);
    }
}

TEST(XmlReader, RefusedDocumentsWithTheirMessages)
{
    // szMessage need only be part of what is logged. A blank after a value announces another
    // property, so "<a b='1' >" fails for want of a "=". An empty value is refused in an element
    // as well as in the declaration.
    struct Case
    {
        const char* szDocument;
        const char* szMessage;
    };
    // Positions count from 0: in "<a></a></b>" the second closing tag starts at 7. In the
    // out-of-synch message 1 and 7 are where the names "abc" and "ab" start, and 12 is the length
    // of the text. The x's at its end leave enough text to compare the names; "<abcdef></abc>" has
    // too little left for six letters and reports the end of the buffer instead.
    const Case acase[] = {
        {"  text <a/>", "XML abort...first char not <"},
        {"<a><!-- c --></a>", "XML abort...invalid CDATA section. pos=<3>"},
        {"<!DOCTYPE a><a/>", "XML abort...invalid CDATA section. pos=<0>"},
        {"<![CDATA[x]]><a/>", "XML abort...invalid CDATA section. pos=<0>"}, // outside every element
        {"<a></a></b>", "XML abort...more closing tags than opens. pos=<7>"},
        {"<a></>xxxx", "XML abort...didn't find '>' in closing tag.  pos=<3>"},
        {"<abc></ab>xx", "XML abort...tags out of synch (closing doesn't match opening) 1 7 12 <abc></ab>xx"},
        {"<abcdef></ab", "XML abort...didn't find '>' in closing tag.  pos=<8>"},
        {"<abcdef></abc>", "XML abort...ran out of buffer.  pos=<8>"},
        {"<a b=\"1\"/>", "XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<5>"},
        {"<a b= '1'/>", "XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<5>"},
        {"<a b=''/>xx", "XML abort...can't find closing ' in property data.  pos=<6>"},
        {"<a b/>xxxxx", "XML abort...can't find '=' in property. pos=<3>"},
        {"<a b='1'c='2'/>", "XML abort...expected closing bracket '>' or '/>'.  pos=<8>"},
        {"<a b='1' >x</a>", "XML abort...can't find '=' in property. pos=<9>"},
        {"< a></a>", "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<0>"},
        {"<abcdefg", "XML abort...can't find ' ' or '>' or '/>' in tag. pos=<0>"},
        {"<a><b></b>", "XML abort...nesting problem in document."},
        {"<a><![CDATA[open", "XML abort...nesting problem in document."},
        {"<?xml?><a/>", "XML abort...didn't find '=' in property name. pos=<2>"},
        {"<?xml v=1?><a/>", "XML abort...expected single quote. pos=<8>"},
        {"<?xml v=''?><a/>", "XML abort...didn't find ending single quote in property. pos=<9>"},
        {"<?xml v='1'><a/>", "XML abort...expected '?' character. pos=<11>"},
        {"<?xml v='1'?<a/>", "XML abort...expected '>'. pos=<12>"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szDocument);
        // Capture and reader are new for each case, so a message cannot come from an earlier one.
        // The good document loaded first is there to be lost: on a reader that had held nothing,
        // the checks for an empty one would prove little.
        TqvLogCapture capture;
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad("<ok>1</ok>"), OS_STS_SUCCESS);
        EXPECT_EQ(osxml.DocumentLoad(c.szDocument), OS_STS_FAILURE);
        EXPECT_TRUE(capture.Contains(c.szMessage)) << capture.Text();
        // The reader then holds no document.
        EXPECT_EQ(osxml.GetAtomCount(), 0);
        char szName[16];
        EXPECT_EQ(osxml.NodeGetName(szName, sizeof(szName)), OS_STS_NOSUCHNODE);
        EXPECT_EQ(osxml.NodeReset(), OS_STS_FAILURE);
        EXPECT_EQ(osxml.NodeGetDepth(), -1);
    }
}

TEST(XmlReader, ShortAndNullTextsAreRefusedBeforeAnythingChanges)
{
    TqvLogCapture capture;
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<keep/>"), OS_STS_SUCCESS);
    // Cut to six characters the text is too short, while "<keep/>" with seven loaded above. A
    // refusal at this point leaves the earlier document in place, unlike a text that fails while
    // it is being read.
    EXPECT_EQ(osxml.DocumentLoad("<a/>   ", 6), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_lDocumentLength is too small..."));
    EXPECT_EQ(osxml.DocumentLoad(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szDocument is null..."));
    char szName[16];
    ASSERT_EQ(osxml.NodeGetName(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "keep");
    // The length is cut at the first NUL.
    EXPECT_EQ(osxml.DocumentLoad("<a>1</a>\0garbage", 16), OS_STS_SUCCESS);
}

TEST(XmlReader, TextsOffsetsAndQuirks)
{
    TqvLogCapture capture;
    COsXml osxml;
    // Leading blanks are dropped and offsets count from the first "<".
    ASSERT_EQ(osxml.DocumentLoad(" \r\n\t<a>xy</a>"), OS_STS_SUCCESS);
    int32_t lOffset = -1;
    int32_t lSize = -1;
    ASSERT_EQ(osxml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
    // The opening tag fills offsets 0 to 2, so the text starts at 3; the four blanks in front are
    // not counted.
    EXPECT_EQ(lOffset, 3);
    EXPECT_EQ(lSize, 2);
    EXPECT_EQ(osxml.NodeGetDataOffset(nullptr, &lSize), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_plOffset is null..."));

    // A closing tag that begins with the open name closes it; the character
    // after a self-closing "/" is not examined.
    ASSERT_EQ(osxml.DocumentLoad("<a><b/x</abc>"), OS_STS_SUCCESS);
    char sz[32];
    // The x after "<b/" is passed over, so b is a complete, empty child of a, and "</abc>" then
    // closes a.
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeGetName(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "b");
    ASSERT_EQ(osxml.NodeGetData(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "");

    // An element holding a CDATA section reads as its content, the last one winning.
    ASSERT_EQ(osxml.DocumentLoad("<a>\n  <![CDATA[one]]> x <![CDATA[t<w>o]]>\n</a>"), OS_STS_SUCCESS);
    // The blanks and the x around the sections are dropped. With text between them the second
    // section replaces the first, whereas the split "]]>" in the accepted documents, with nothing
    // between its sections, is joined.
    ASSERT_EQ(osxml.NodeGetData(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "t<w>o");
    // An element's text is its raw inner text, child markup included.
    ASSERT_EQ(osxml.DocumentLoad("<a>x<b k='1'>y</b>z</a>"), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeGetData(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "x<b k='1'>y</b>z");
    // Several top-level elements and trailing text are accepted.
    ASSERT_EQ(osxml.DocumentLoad("<a/><b/>trailing"), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    ASSERT_EQ(osxml.NodeGetName(sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "b");
}

TEST(XmlReader, BufferSizesAtTheLimit)
{
    TqvLogCapture capture;
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<name id='1234' idx='x'>abcd</name>"), OS_STS_SUCCESS);
    // "name" and "abcd" need five bytes with the NUL, so one buffer just fits and the other is one
    // byte short. A size of 0 or a null buffer is reported as a failure and logged, not as a
    // buffer that is too small.
    char szFive[5] = "zzzz";
    char szFour[4] = "zzz";
    EXPECT_EQ(osxml.NodeGetName(szFive, sizeof(szFive)), OS_STS_SUCCESS);
    EXPECT_STREQ(szFive, "name");
    EXPECT_EQ(osxml.NodeGetName(szFour, sizeof(szFour)), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(osxml.NodeGetName(szFour, 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_lName is too small...0"));
    EXPECT_EQ(osxml.NodeGetName(nullptr, 4), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_szName is null..."));

    // The calls treat a short buffer differently: NodeGetData leaves it as it was, while
    // NodeGetProperty, at the end of this test, empties it. A caller has to go by the status and
    // not by the buffer.
    EXPECT_EQ(osxml.NodeGetData(szFour, sizeof(szFour)), OS_STS_BUFFERTOOSMALL);
    EXPECT_STREQ(szFour, "zzz"); // untouched
    EXPECT_EQ(osxml.NodeGetData(szFive, sizeof(szFive)), OS_STS_SUCCESS);
    EXPECT_STREQ(szFive, "abcd");

    // Property names match whole: "idx" is not "id", and "i" finds nothing.
    EXPECT_EQ(osxml.NodeGetProperty("idx", szFive, sizeof(szFive)), OS_STS_SUCCESS);
    EXPECT_STREQ(szFive, "x");
    EXPECT_EQ(osxml.NodeGetProperty("id", szFive, sizeof(szFive)), OS_STS_SUCCESS);
    EXPECT_STREQ(szFive, "1234");
    strcpy(szFour, "zzz");
    EXPECT_EQ(osxml.NodeGetProperty("i", szFour, sizeof(szFour)), OS_STS_FAILURE);
    EXPECT_STREQ(szFour, "zzz"); // not found leaves the buffer
    EXPECT_EQ(osxml.NodeGetProperty("id", szFour, sizeof(szFour)), OS_STS_BUFFERTOOSMALL);
    EXPECT_STREQ(szFour, ""); // too small empties it
}

TEST(XmlReader, PropertiesBelongToTheirElementOnly)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a x='1'><b y='2'/></a>"), OS_STS_SUCCESS);
    // The search for a property must end with the element's own ones: were it to run on, a would
    // answer with the y of its child. The "keep" shows that a name not found writes nothing.
    char sz[8] = "keep";
    EXPECT_EQ(osxml.NodeGetProperty("y", sz, sizeof(sz)), OS_STS_FAILURE); // the child's
    EXPECT_STREQ(sz, "keep");
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.NodeGetProperty("x", sz, sizeof(sz)), OS_STS_FAILURE); // the parent's
    EXPECT_EQ(osxml.NodeGetProperty("y", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "2");
}

// Builds elements inside each other: two levels give "<n0><n1></n1></n0>". They are closed in
// reverse because a closing tag has to begin with the name of the innermost open element.
std::string Nested(int a_iLevels)
{
    std::string str;
    for (int ii = 0; ii < a_iLevels; ++ii)
    {
        str += "<n" + std::to_string(ii) + ">";
    }
    for (int ii = a_iLevels - 1; ii >= 0; --ii)
    {
        str += "</n" + std::to_string(ii) + ">";
    }
    return str;
}

TEST(XmlReader, SixtyFourLevelsLoadAndTheCursorStopsAtItsLimit)
{
    TqvLogCapture capture;
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(Nested(64).c_str()), OS_STS_SUCCESS);
    for (int ii = 0; ii < 63; ++ii)
    {
        // A push and a step to the child go down one level, so 63 pairs lead from level 0 to level
        // 63, the deepest of 64.
        ASSERT_EQ(osxml.NodePush(), OS_STS_SUCCESS) << ii;
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS) << ii;
    }
    EXPECT_EQ(osxml.NodeGetDepth(), 63);
    // The cursor has no room for a push at level 63. The refusal leaves it where it was: the
    // innermost element has neither child nor sibling, and 63 pops still lead back to the root.
    EXPECT_EQ(osxml.NodePush(), OS_STS_BUFFERTOOSMALL);
    EXPECT_TRUE(capture.Contains("pod.m_lCurrentNode is in trouble...63"));
    EXPECT_EQ(osxml.NodeChild(), OS_STS_NOSUCHNODE);
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOSUCHNODE);
    for (int ii = 0; ii < 63; ++ii)
    {
        ASSERT_EQ(osxml.NodePop(), OS_STS_SUCCESS);
    }
    EXPECT_EQ(osxml.NodeGetDepth(), 0);
    EXPECT_EQ(osxml.NodePop(), OS_STS_SUCCESS); // at level 0 nothing changes
    EXPECT_EQ(osxml.NodeGetDepth(), 0);

    EXPECT_EQ(osxml.DocumentLoad(Nested(65).c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("XML abort...exceeded max tag depth. pos=<"));
}

TEST(XmlReader, DeclarationPropertiesGrowAsNeeded)
{
    TqvLogCapture capture;
    std::string strDocument = "<?xml version='1.0'";
    for (int ii = 0; ii < 20; ++ii)
    {
        strDocument += " p" + std::to_string(ii) + "='v" + std::to_string(ii) + "'";
    }
    strDocument += "?>\n<r/>";
    COsXml osxml;
    char sz[16] = "keep";
    // A reader with nothing loaded fails, while a loaded document without a declaration has no
    // such node. The failure empties the buffer, unlike NodeGetProperty, which keeps it when a
    // name is not found.
    EXPECT_EQ(osxml.PrologGetProperty("p1", sz, sizeof(sz)), OS_STS_FAILURE); // nothing loaded
    EXPECT_STREQ(sz, "");
    // The blanks bring the text to seven characters; six are too few for a load.
    ASSERT_EQ(osxml.DocumentLoad("<r/>   "), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.PrologGetProperty("p1", sz, sizeof(sz)), OS_STS_NOSUCHNODE); // never read one
    ASSERT_EQ(osxml.DocumentLoad(strDocument.c_str()), OS_STS_SUCCESS);
    // The declaration's name and the first property's name form one name.
    EXPECT_EQ(osxml.PrologGetProperty("xml version", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "1.0");
    EXPECT_EQ(osxml.PrologGetProperty("version", sz, sizeof(sz)), OS_STS_FAILURE);
    EXPECT_EQ(osxml.PrologGetProperty("p19", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "v19");
    EXPECT_EQ(osxml.PrologGetProperty("p19", sz, 3), OS_STS_BUFFERTOOSMALL);
    EXPECT_STREQ(sz, "");
    EXPECT_EQ(osxml.PrologGetProperty("p1", sz, 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("a_lValue is too small...0"));
    EXPECT_EQ(osxml.GetAtomCount(), 1); // declaration properties are not atoms
}

TEST(XmlReader, StatesUnloadAndGrowSteps)
{
    TqvLogCapture capture;
    COsXml osxml;
    // State 1 is a reader without a document, 2 one with a document and 3 one set to skip.
    // Skipping from state 1 is quiet; from state 2 it is logged as not free. A load is accepted in
    // state 3 and leads to state 2.
    EXPECT_EQ(osxml.GetState(), 1);
    EXPECT_EQ(osxml.NodeNext(), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Must call COsXmlImpl::Load first..."));
    osxml.SetSkip();
    EXPECT_FALSE(capture.Contains("Setting to skip something that wasn't free..."));
    EXPECT_EQ(osxml.GetState(), 3);
    ASSERT_EQ(osxml.DocumentLoad("<a><b/></a>"), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetState(), 2);
    osxml.SetSkip();
    EXPECT_TRUE(capture.Contains("Setting to skip something that wasn't free..."));
    osxml.DocumentUnload();
    EXPECT_EQ(osxml.GetState(), 1);
    EXPECT_EQ(osxml.GetAtomCount(), 0);
    EXPECT_EQ(osxml.NodeChild(), OS_STS_FAILURE);

    // The call returns the step in force before it. 100 is not taken, which the next call shows by
    // returning 256 again; 1024 is taken and comes back from the third. That one leaves 256 for
    // the load below, whose 2,001 atoms amount to nearly eight steps.
    EXPECT_EQ(osxml.SetGrowStep(100), 256);  // ignored
    EXPECT_EQ(osxml.SetGrowStep(1024), 256);
    EXPECT_EQ(osxml.SetGrowStep(256), 1024);
    EXPECT_EQ(osxml.SetTemplateGrowStep(512), 256);

    // Many atoms grow the array step by step and keep every one.
    std::string strDocument = "<r>";
    for (int ii = 0; ii < 1000; ++ii)
    {
        strDocument += "<e i='" + std::to_string(ii) + "'/>";
    }
    strDocument += "</r>";
    ASSERT_EQ(osxml.DocumentLoad(strDocument.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetAtomCount(), 2001);
    ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
    // The child is element 0, so 999 steps lead to element 999 and a further one finds no sibling.
    // The walk checks that the links between siblings hold across the array's growth.
    for (int ii = 0; ii < 999; ++ii)
    {
        ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
    }
    char sz[8];
    ASSERT_EQ(osxml.NodeGetProperty("i", sz, sizeof(sz)), OS_STS_SUCCESS);
    EXPECT_STREQ(sz, "999");
    EXPECT_EQ(osxml.NodeNext(), OS_STS_NOSUCHNODE);
}

TEST(XmlReader, DumpPrintsEveryAtom)
{
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad("<a k='v'>t</a>"), OS_STS_SUCCESS);
    // The capture starts after the load, so it holds what Dump writes. The two atoms are the tag
    // and its property. The pairs of numbers are offset and length: in "<a k='v'>" the name a is
    // at 1 and the value v at 6.
    testing::internal::CaptureStdout();
    osxml.Dump();
    std::string str = testing::internal::GetCapturedStdout();
    EXPECT_NE(str.find("pod.m_lAtomsInUse=2\n"), std::string::npos);
    EXPECT_NE(str.find("eosxmltype=OS_XML_TYPE_TAG\n"), std::string::npos);
    EXPECT_NE(str.find("szName,lName=1,1 \"a\"\n"), std::string::npos);
    EXPECT_NE(str.find("szData,lData=6,1 \"v\"\n"), std::string::npos);
    EXPECT_NE(str.find("pCallbacks=null\n"), std::string::npos);
}
} // namespace

namespace
{
TEST(XmlReader, ReloadingASimilarDocumentAllocatesNothing)
{
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1);
    auto allocations = [&osmem] {
        OsMemCounters counters{};
        EXPECT_TRUE(osmem.GetCounters(&counters));
        return counters.i32Ac;
    };
    std::string strBig = "<r>";
    for (int ii = 0; ii < 2000; ++ii)
    {
        strBig += "<e i='" + std::to_string(ii) + "'>text</e>";
    }
    strBig += "</r>";
    // Emptying the first text makes the document four characters shorter but keeps its 1 + 2,000 *
    // 2 = 4,001 atoms.
    std::string strSmaller = strBig;
    strSmaller.replace(strSmaller.find("text"), 4, "");
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(strBig.c_str()), OS_STS_SUCCESS);
    // The reading is taken after the first load, which has to allocate. Going back and forth
    // between the shorter and the longer text then checks that neither shrinking nor growing back
    // within the same room allocates.
    int32_t i32Before = allocations();
    for (int ii = 0; ii < 3; ++ii)
    {
        ASSERT_EQ(osxml.DocumentLoad(strSmaller.c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.DocumentLoad(strBig.c_str()), OS_STS_SUCCESS);
    }
    EXPECT_EQ(allocations(), i32Before);
    EXPECT_EQ(osxml.GetAtomCount(), 4001);
    // A larger text needs a larger copy.
    ASSERT_EQ(osxml.DocumentLoad((strBig + std::string(1000, ' ')).c_str()), OS_STS_SUCCESS);
    // The counter does move when the copy has to grow, so the equality above is not that of a
    // counter standing still.
    EXPECT_GT(allocations(), i32Before);
}
} // namespace

namespace
{
// Every element in document order with its depth, name and text.
std::vector<std::string> Elements(COsXml* a_posxml)
{
    std::vector<std::string> vstr;
    // The same walk as Collect with the text added: an entry such as "3 c 1" holds depth, name and
    // text. An element with children gives its raw inner text, markup included, which has to fit
    // in the 256 bytes. The lambda returns void, which allows ASSERT inside a function that
    // returns a vector.
    std::function<void(int)> visit = [&](int a_iDepth) {
        do
        {
            char szName[64];
            char szData[256];
            EXPECT_EQ(a_posxml->NodeGetName(szName, sizeof(szName)), OS_STS_SUCCESS);
            EXPECT_EQ(a_posxml->NodeGetData(szData, sizeof(szData)), OS_STS_SUCCESS);
            vstr.push_back(std::to_string(a_iDepth) + " " + szName + " " + szData);
            ASSERT_EQ(a_posxml->NodePush(), OS_STS_SUCCESS);
            if (a_posxml->NodeChild() == OS_STS_SUCCESS)
            {
                visit(a_iDepth + 1);
            }
            a_posxml->NodePop();
        } while (a_posxml->NodeNext() == OS_STS_SUCCESS);
    };
    visit(0);
    return vstr;
}

TEST(XmlReader, AReusedReaderMovesLikeAFreshOne)
{
    // The second text of each pair is loaded by a reader that held the first
    // (larger, deeper or flatter) one: siblings, children and texts must be
    // those of a fresh reader.
    const std::pair<const char*, const char*> apair[] = {
        {"<r><a k='1'><b><c>1</c><c>2</c></b><d/></a><e>3</e></r>", "<r><a/><b k='x'>t</b><c><d>u</d></c></r>"},
        {"<r><a/><a/><a/><a/><a/><a/></r>", "<r><a><b><c/></b></a><a k='v'/></r>"},
        {"<x><y><z><w>deep</w></z></y></x>", "<x/><y>two</y><z k='1'><w/></z>"},
        {"<devicelist>\n\t<device index='0'>\n\t\t<vid>04c5</vid>\n\t</device>\n</devicelist>",
         "<devicelist><device index='1' wire='usb'><vid>04c5</vid><model><![CDATA[a <b>]]></model></device>"
         "<device index='2'/></devicelist>"},
    };
    for (const auto& pair : apair)
    {
        SCOPED_TRACE(pair.second);
        COsXml osxmlFresh;
        ASSERT_EQ(osxmlFresh.DocumentLoad(pair.second), OS_STS_SUCCESS);
        COsXml osxmlReused;
        ASSERT_EQ(osxmlReused.DocumentLoad(pair.first), OS_STS_SUCCESS);
        // The result is not needed: the walk uses the cursor on the levels of the first document,
        // so that places it has saved would show if the reload kept them.
        Elements(&osxmlReused);
        ASSERT_EQ(osxmlReused.DocumentLoad(pair.second), OS_STS_SUCCESS);
        EXPECT_EQ(osxmlReused.GetAtomCount(), osxmlFresh.GetAtomCount());
        EXPECT_EQ(Elements(&osxmlReused), Elements(&osxmlFresh));
    }
}

TEST(XmlReader, AReusedReaderStopsAtTheFirstNulAndTheGivenLength)
{
    // A reader whose copy is already larger than the text measures the text
    // while copying it; the end must be the same: the first NUL within the
    // given length, wherever it lies, else the given length.
    COsXml osxml;
    const std::string strLarge = "<r>" + std::string(100000, 'x') + "</r>";
    // The NUL lands after 7 + the text size copied characters: in the first
    // block, on either side of and at a block boundary, and far beyond.
    for (size_t sizetText : {10u, 16376u, 16377u, 16378u, 40000u})
    {
        SCOPED_TRACE(sizetText);
        // A failed load frees the copy: the large text makes it large again.
        ASSERT_EQ(osxml.DocumentLoad(strLarge.c_str()), OS_STS_SUCCESS);
        // The two blanks are dropped, so the copied text is three characters of opening tag, the
        // y's and four of closing tag. 16,377 + 7 = 16,384 puts the NUL right at a block boundary,
        // with 16,376 and 16,378 one to either side.
        std::string strText = "  <r>" + std::string(sizetText, 'y') + "</r>";
        // The NUL is added as a one-character string because a literal would end at it. Were the
        // <s/> behind it read, there would be two atoms and NodeNext would find a sibling.
        std::string strNul = strText + std::string(1, '\0') + "<s/>";
        ASSERT_EQ(osxml.DocumentLoad(strNul.data(), static_cast<int32_t>(strNul.size())), OS_STS_SUCCESS);
        EXPECT_EQ(osxml.GetAtomCount(), 1);
        int32_t lOffset = -1;
        int32_t lSize = -1;
        ASSERT_EQ(osxml.NodeGetDataOffset(&lOffset, &lSize), OS_STS_SUCCESS);
        EXPECT_EQ(lOffset, 3);
        EXPECT_EQ(lSize, static_cast<int32_t>(sizetText));
        EXPECT_EQ(osxml.NodeNext(), OS_STS_NOSUCHNODE);
        // Cut by the length inside the closing tag, the element stays open.
        TqvLogCapture capture;
        // One character less takes away the final ">". No NUL lies within that length, so the
        // length itself has to end the text.
        EXPECT_EQ(osxml.DocumentLoad(strText.data(), static_cast<int32_t>(strText.size() - 1)), OS_STS_FAILURE);
        EXPECT_TRUE(capture.Contains("XML abort...didn't find '>' in closing tag. "));
    }
}
} // namespace
