// Task messages: built texts are well-formed (xmllint), their bytes field
// equals their length and the header readers read id, reply and bytes back;
// order and depth refusals, CDATA values from outside, fragments, loaded
// tasks, per-thread named buffers and the constant replies.
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace
{
// xmllint's verdict on the text; the text is also kept for a python reader.
bool WellFormed(const TqvTempDir& a_tempdir, const std::string& a_strText, std::string* a_pstrFile = nullptr)
{
    static int s_iFile = 0;
    std::string strFile = a_tempdir.Join("t" + std::to_string(s_iFile++) + ".xml");
    std::ofstream(strFile, std::ios::binary) << a_strText;
    if (a_pstrFile)
    {
        *a_pstrFile = strFile;
    }
    TqvRunResult run = TqvRun("/usr/bin/xmllint", {"--noout", strFile}, {});
    return run.iExitCode == 0;
}

// The texts of every element with the name, as python3's ElementTree reads them.
std::string PeerTexts(const TqvTempDir& a_tempdir, const std::string& a_strFile, const char* a_szName)
{
    std::string strScript = a_tempdir.Join("texts.py");
    std::ofstream(strScript) << "import sys, xml.etree.ElementTree as ET\n"
                                "print('|'.join(e.text or '' for e in ET.parse(sys.argv[1]).iter(sys.argv[2])), end='')\n";
    TqvRunResult run = TqvRun("/usr/bin/python3", {strScript, a_strFile, a_szName}, {});
    EXPECT_EQ(run.iExitCode, 0) << run.strOutput;
    return run.strOutput;
}

void ExpectHeader(const char* a_szText, uint64_t a_u64Id, uint64_t a_u64Reply)
{
    uint64_t u64 = 0;
    ASSERT_TRUE(OsXmlTaskGetBytes(a_szText, &u64));
    EXPECT_EQ(u64, std::strlen(a_szText));
    ASSERT_TRUE(OsXmlTaskGetId(a_szText, &u64));
    EXPECT_EQ(u64, a_u64Id);
    ASSERT_TRUE(OsXmlTaskGetReply(a_szText, &u64));
    EXPECT_EQ(u64, a_u64Reply);
}

TEST(XmlTask, SuccessTaskHasTheFixedHeaderAndItsLength)
{
    TqvTempDir tempdir;
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(0, 0, "success");
    EXPECT_EQ(std::string(osxmltask.GetXmlTask(), 13), "<task bytes='");
    EXPECT_EQ(std::string(osxmltask.GetXmlTask() + 13, 20), std::string(20, '#'));
    osxmltask.TaskEnd();
    EXPECT_FALSE(osxmltask.GetError(false));
    std::string strText = osxmltask.GetXmlTask();
    EXPECT_EQ(strText.size(), 159u);
    EXPECT_EQ(osxmltask.GetLength(), 159u);
    EXPECT_EQ(strText,
              "<task bytes='00000000000000000159' id='00000000000000000000' reply='00000000000000000000'>\n"
              "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n</task>\n");
    EXPECT_TRUE(WellFormed(tempdir, strText));
    ExpectHeader(strText.c_str(), 0, 0);
}

TEST(XmlTask, BuiltTasksAreWellFormedAndReadBack)
{
    TqvTempDir tempdir;
    TqvLogCapture capture;
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.TaskBegin(12, 2147483647, nullptr);
    osxmltask.TagOpen("resourcelock", 1);
    osxmltask.TagValue("lockid", "abc");
    osxmltask.TagValueInt("pipes", -3);
    osxmltask.TagValueDouble("ratio", 0.5);
    osxmltask.TagValuePtr("handle", 0xBEEFu);
    osxmltask.TagOpen("inner", 2);
    osxmltask.TagValueAuto("plain", "no markup");
    osxmltask.TagValueAuto("ssid", "a<b>&'c");
    osxmltask.TagValueCdata("raw", "x]]>y]]>");
    osxmltask.TagClose("inner");
    osxmltask.TagClose("resourcelock");
    osxmltask.TaskEnd();
    ASSERT_FALSE(osxmltask.GetError(false)) << capture.Text();
    std::string strText = osxmltask.GetXmlTask();
    std::string strFile;
    ASSERT_TRUE(WellFormed(tempdir, strText, &strFile)) << strText;
    ExpectHeader(strText.c_str(), 12, 2147483647);
    EXPECT_NE(strText.find("\t\t<lockid>abc</lockid>\n\t\t<pipes>-3</pipes>\n\t\t<ratio>0.500000</ratio>\n"
                           "\t\t<handle>0000beef</handle>\n\t\t<inner>\n\t\t\t<plain>no markup</plain>\n"),
              std::string::npos)
        << strText;
    EXPECT_EQ(PeerTexts(tempdir, strFile, "ssid"), "a<b>&'c");
    EXPECT_EQ(PeerTexts(tempdir, strFile, "raw"), "x]]>y]]>");
    // The reader of this system sees the same CDATA content when there is one section.
    char szValue[32];
    ASSERT_TRUE(OsXmlGetValue(strText.c_str(), "<ssid>", "</ssid>", szValue, true));
    EXPECT_STREQ(szValue, "a<b>&'c");
}

TEST(XmlTask, OutsideTextCannotInjectElements)
{
    TqvTempDir tempdir;
    TqvLogCapture capture;
    const char* szSsid = "x]]></ssid><evil/><ssid><![CDATA[y";
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.XmlBegin("nic", 0);
    osxmltask.TagOpen("network", 1);
    osxmltask.TagValueAuto("ssid", szSsid);
    osxmltask.TagValueCdata("name", szSsid);
    osxmltask.TagValue("raw", szSsid); // refused: markup without CDATA
    EXPECT_TRUE(osxmltask.GetError(true));
    EXPECT_TRUE(capture.Contains("xmltask>>> markup in value, use CDATA...<raw>"));
    osxmltask.TagValue("ctl", "a\x01z"); // not well-formed even inside CDATA
    osxmltask.TagValueCdata("ctl", "a\x01z");
    EXPECT_TRUE(osxmltask.GetError(true));
    osxmltask.TagClose("network");
    osxmltask.XmlEnd("nic");
    EXPECT_FALSE(osxmltask.GetError(false));
    std::string strText = osxmltask.GetXmlTask();
    std::string strFile;
    ASSERT_TRUE(WellFormed(tempdir, strText, &strFile)) << strText;
    EXPECT_EQ(PeerTexts(tempdir, strFile, "evil"), "");
    EXPECT_EQ(strText.find("<evil/>") != std::string::npos, true); // only as text inside CDATA
    EXPECT_EQ(PeerTexts(tempdir, strFile, "ssid"), szSsid);
    EXPECT_EQ(PeerTexts(tempdir, strFile, "name"), szSsid);
    EXPECT_EQ(strText.find("<raw>"), std::string::npos);
    EXPECT_EQ(strText.find("<ctl>"), std::string::npos);
    // The whole text also loads in this system's reader: one network, two values.
    COsXml osxml;
    ASSERT_EQ(osxml.DocumentLoad(strText.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.GetAtomCount(), 4);
}

TEST(XmlTask, OrderAndDepthRefusals)
{
    TqvLogCapture capture;
    COsXmlTask osxmltask(nullptr, 0);
    struct Case
    {
        std::function<void(COsXmlTask*)> fnStep;
        const char* szMessage;
    };
    const Case acase[] = {
        {[](COsXmlTask* p) { p->TagOpen("a", 1); }, "xmltask>>> out of order..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagOpen("a", 2); }, "xmltask>>> depth error...2, must be 1"},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagValue("a", "1"); }, "xmltask>>> out of order..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagClose("a"); }, "xmltask>>> out of order..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagOpen("a", 1); p->TaskEnd(); }, "xmltask>>> out of order..."},
        {[](COsXmlTask* p) { p->TaskBegin(-1, 0, nullptr); }, "xmltask>>> a_nTaskId is negative..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, -5, nullptr); }, "xmltask>>> a_nReplyId is negative..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagOpen(nullptr, 1); }, "xmltask>>> a_pszName is null..."},
        {[](COsXmlTask* p) { p->TaskBegin(0, 0, nullptr); p->TagOpen("a", 1); p->TagValue("b", nullptr); },
         "xmltask>>> a_pszName or a_pszValue is null..."},
        {[](COsXmlTask* p) { p->XmlBegin("a", 0); p->TaskEnd(); }, "xmltask>>> no bytes field to write..."},
        {[](COsXmlTask* p) { p->XmlBegin("a", 0); p->SetTaskId(3); }, "xmltask>>> no id field to write..."},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szMessage);
        capture.Clear();
        osxmltask.Clear();
        c.fnStep(&osxmltask);
        EXPECT_TRUE(capture.Contains(c.szMessage)) << capture.Text();
        EXPECT_TRUE(osxmltask.GetError(true));
        EXPECT_FALSE(osxmltask.GetError(false)); // cleared by the read
    }
    // A refused end leaves the bytes field unwritten and the ids as they were.
    osxmltask.TaskBegin(-1, 0, nullptr);
    osxmltask.TagOpen("a", 1);
    osxmltask.TaskEnd();
    std::string strText = osxmltask.GetXmlTask();
    EXPECT_EQ(strText.substr(13, 20), std::string(20, '#'));
    EXPECT_EQ(strText.substr(39, 20), std::string(20, '0'));
}

TEST(XmlTask, PlainTextLengthCountsTheFinalNul)
{
    TqvTempDir tempdir;
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.XmlBegin("arguments", 0);
    osxmltask.TagOpen("item", 1);
    osxmltask.TagValue("rootpath", "/r");
    osxmltask.TagClose("item");
    osxmltask.XmlEnd("arguments");
    ASSERT_FALSE(osxmltask.GetError(false));
    std::string strText = osxmltask.GetXmlTask();
    EXPECT_EQ(strText, "<arguments>\n\t<item>\n\t\t<rootpath>/r</rootpath>\n\t</item>\n</arguments>\n");
    EXPECT_EQ(osxmltask.GetLength(), strText.size() + 1);
    EXPECT_TRUE(WellFormed(tempdir, strText));
    // Begun at a level, ended with elements still open.
    osxmltask.XmlBegin("inner", 2);
    osxmltask.TagValue("v", "1");
    osxmltask.XmlEnd("inner");
    EXPECT_FALSE(osxmltask.GetError(false));
    EXPECT_STREQ(osxmltask.GetXmlTask(), "\t\t<inner>\n\t\t\t<v>1</v>\n\t\t</inner>\n");
}

TEST(XmlTask, OverflowIsRefusedPieceByPiece)
{
    TqvLogCapture capture;
    COsXmlTask osxmltask(nullptr, 100); // the capacity is at least 65,536
    osxmltask.TaskBegin(0, 0, nullptr);
    osxmltask.TagOpen("list", 1);
    std::string strValue(1000, 'v');
    int iWritten = 0;
    for (int ii = 0; ii < 100 && !osxmltask.GetError(false); ++ii)
    {
        osxmltask.TagValue("item", strValue.c_str());
        iWritten += osxmltask.GetError(false) ? 0 : 1;
    }
    EXPECT_TRUE(osxmltask.GetError(false));
    EXPECT_TRUE(capture.Contains("xmltask>>> overflow..."));
    EXPECT_EQ(iWritten, 64);
    std::string strText = osxmltask.GetXmlTask();
    EXPECT_EQ(strText.size(), osxmltask.GetLength());
    EXPECT_LT(strText.size(), 65536u);
    EXPECT_EQ(strText.substr(strText.size() - 8), "</item>\n"); // only whole pieces
}

TEST(XmlTask, InsertXmlShiftsIndentation)
{
    TqvLogCapture capture;
    struct Case
    {
        const char* szFragment;
        uint32_t u32Length;
        int32_t iShift;
        const char* szInserted;
    };
    const Case acase[] = {
        {"<a>\n\t<b/>\n</a>\n", 0, 0, "<a>\n\t<b/>\n</a>\n"},
        {"\n<a>\n\t<b/>\n</a>\n", 0, 0, "<a>\n\t<b/>\n</a>\n"},
        {"<a>\n\t<b/>\n</a>\nrest", 0, 1, "\t<a>\n\t\t<b/>\n\t</a>\n"},
        {"\n<a>\n</a>\n", 0, 2, "\t\t<a>\n\t\t</a>\n"},
        {"\t\t<a>\n\t\t\t<b/>\n\t\t</a>\n", 0, -2, "<a>\n\t<b/>\n</a>\n"},
        {"<a>\n\t<b/>\n</a>\nxxxx", 15, 0, "<a>\n\t<b/>\n</a>\n"},
        {"<a>\n\t", 0, 0, "<a>\n"}, // a trailing tab is taken back
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szFragment);
        COsXmlTask osxmltask(nullptr, 0);
        osxmltask.XmlBegin("r", 0);
        uint32_t u32Before = osxmltask.GetLength();
        osxmltask.InsertXml(c.szFragment, c.u32Length, c.iShift);
        EXPECT_FALSE(osxmltask.GetError(false));
        EXPECT_EQ(std::string(osxmltask.GetXmlTask() + u32Before), c.szInserted);
        EXPECT_EQ(osxmltask.GetLength(), std::strlen(osxmltask.GetXmlTask()));
    }
    COsXmlTask osxmltask(nullptr, 0);
    osxmltask.InsertXml("<a/>", 0, 0);
    EXPECT_TRUE(capture.Contains("xmltask>>> out of order..."));
    osxmltask.XmlBegin("r", 0);
    std::string strBig(70000, 'x');
    strBig += "\n";
    osxmltask.InsertXml(strBig.c_str(), 0, 1);
    EXPECT_TRUE(osxmltask.GetError(false)); // overflow: nothing half-written
    EXPECT_STREQ(osxmltask.GetXmlTask(), "<r>\n");
}

TEST(XmlTask, LoadedTaskFieldsAreRewritten)
{
    TqvLogCapture capture;
    COsXmlTask osxmltask(nullptr, 0);
    std::string strReply = OsXmlTaskReplyBusy();
    ASSERT_EQ(osxmltask.LoadTask(strReply.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(osxmltask.GetLength(), strReply.size());
    osxmltask.SetTaskId(77);
    osxmltask.SetReplyId(5);
    osxmltask.UpdateBytes();
    EXPECT_FALSE(osxmltask.GetError(false));
    std::string strText = osxmltask.GetXmlTask();
    ExpectHeader(strText.c_str(), 77, 5);
    // A loaded text cannot be continued.
    osxmltask.TagOpen("x", 1);
    EXPECT_TRUE(osxmltask.GetError(true));

    // Fields the text does not hold, or shorter than 20 digits, are left alone.
    const char* szShort = "<task id='5'><x>abcdefghijklmnopqrstuvwxyz</x></task>";
    ASSERT_EQ(osxmltask.LoadTask(szShort), OS_STS_SUCCESS);
    osxmltask.SetTaskId(1);
    osxmltask.SetReplyId(1);
    osxmltask.UpdateBytes();
    EXPECT_TRUE(osxmltask.GetError(false));
    EXPECT_STREQ(osxmltask.GetXmlTask(), szShort);

    std::string strTooLong(70000, 'x');
    EXPECT_EQ(osxmltask.LoadTask(strTooLong.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(osxmltask.GetLength(), 0u);
}

TEST(XmlTask, NamedBuffersBelongToTheirThread)
{
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1); // the per-thread blocks come from the memory manager
    COsXmlTask osxmltask("taskbuffer", 0);
    osxmltask.TaskBegin(1, 0, "busy");
    osxmltask.TaskEnd();
    std::string strMain = osxmltask.GetXmlTask();
    std::string strOther;
    std::thread thread([&] {
        osxmltask.XmlBegin("other", 0);
        osxmltask.XmlEnd("other");
        strOther = osxmltask.GetXmlTask();
    });
    thread.join();
    EXPECT_EQ(strOther, "<other>\n</other>\n");
    EXPECT_EQ(std::string(osxmltask.GetXmlTask()), strMain);
    ExpectHeader(strMain.c_str(), 1, 0);
}

// A named builder's text is the block of the thread that began it: steps of
// another thread (continuing, ending, rewriting fields) are refused and write
// neither that thread's block nor the first one's; the first thread goes on.
TEST(XmlTask, NamedTextIsContinuedOnlyByTheThreadThatBeganIt)
{
    TqvLogCapture capture;
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1);
    COsXmlTask osxmltask("taskbuffer", 0);
    osxmltask.TaskBegin(3, 0, nullptr);
    osxmltask.TagOpen("device", 1);
    const std::string strBegun = osxmltask.GetXmlTask();
    std::string strOther = "unread";
    bool blOtherError = false;
    std::thread thread([&] {
        osxmltask.TagValue("name", "scanner", false);
        osxmltask.TagClose("device");
        osxmltask.TaskEnd();
        osxmltask.SetTaskId(9);
        osxmltask.UpdateBytes();
        osxmltask.InsertXml("<x/>\n", 0, 0);
        blOtherError = osxmltask.GetError(true);
        strOther = osxmltask.GetXmlTask();
    });
    thread.join();
    EXPECT_TRUE(blOtherError);
    EXPECT_EQ(strOther, "") << "the other thread's block stays empty";
    EXPECT_EQ(std::string(osxmltask.GetXmlTask()), strBegun);
    EXPECT_TRUE(capture.Contains("VA xmltask>>> the text belongs to another thread...")) << capture.Text();
    osxmltask.TagValue("name", "scanner", false);
    osxmltask.TagClose("device");
    osxmltask.TaskEnd();
    EXPECT_FALSE(osxmltask.GetError(false));
    const std::string strText = osxmltask.GetXmlTask();
    ExpectHeader(strText.c_str(), 3, 0);
    EXPECT_EQ(strText.substr(91), "\t<device>\n\t\t<name>scanner</name>\n\t</device>\n</task>\n");
}

TEST(XmlTask, NamedModeWithoutBlocksRefusesEverything)
{
    TqvLogCapture capture;
    ASSERT_EQ(g_posmem, nullptr);
    COsXmlTask osxmltask("taskbuffer", 0);
    osxmltask.TaskBegin(1, 0, nullptr);
    EXPECT_TRUE(osxmltask.GetError(false));
    EXPECT_TRUE(capture.Contains("GetXmlTaskBuffer failed..."));
    EXPECT_EQ(osxmltask.GetXmlTask(), nullptr);
    EXPECT_EQ(osxmltask.LoadTask("<task/>"), OS_STS_FAILURE);
}

TEST(XmlTask, ConstantRepliesKeepTheirStoredForm)
{
    TqvTempDir tempdir;
    struct Case
    {
        const char* (*pfn)();
        const char* szStatus;
        size_t sizetLength;
    };
    const Case acase[] = {
        {OsXmlTaskReplySuccess, "success", 158},          {OsXmlTaskReplyFail, "fail", 155},
        {OsXmlTaskReplyBusy, "busy", 155},                {OsXmlTaskReplyDisconnected, "disconnected", 163},
        {OsXmlTaskReplyNotAvailable, "notavailable", 163}, {OsXmlTaskReplyNotOwner, "notowner", 159},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szStatus);
        const char* szReply = c.pfn();
        EXPECT_EQ(std::strlen(szReply), c.sizetLength);
        uint64_t u64 = 0;
        ASSERT_TRUE(OsXmlTaskGetBytes(szReply, &u64));
        EXPECT_EQ(u64, c.sizetLength - 1);
        char szStatus[32];
        ASSERT_TRUE(OsXmlGetValue(szReply, "<status>", "</status>", szStatus, false));
        EXPECT_STREQ(szStatus, c.szStatus);
        EXPECT_TRUE(WellFormed(tempdir, szReply));
        // A built reply differs only in its bytes field and final line feed.
        COsXmlTask osxmltask(nullptr, 0);
        osxmltask.TaskBegin(0, 0, c.szStatus);
        osxmltask.TaskEnd();
        std::string strBuilt = osxmltask.GetXmlTask();
        EXPECT_EQ(strBuilt.substr(33), std::string(szReply).substr(33) + "\n");
    }
}
} // namespace
