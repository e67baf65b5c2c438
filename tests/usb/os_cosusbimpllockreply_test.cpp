// The texts of the lock exchange: the requests checked by independent XML
// readers (xmllint, python3's ElementTree), the reply statuses and values,
// and the port list of a granted reply with its connection order.
#include "os_coscfg.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplnetconn.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Starts the services before a test and stops them after it. The builders and readers of the texts
// are called directly, so no device and no connection takes part.
class LockTexts : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }
};

// The value of one element as python3's XML reader sees it.
std::string PythonValue(const std::string& a_strXml, const std::string& a_strPath)
{
    // The path goes into the Python source between single quotes, so it must hold no quote itself;
    // the XML travels apart from it as the argument a. The search starts below the root element,
    // which is why the callers' paths begin with resourcelock or resourceunlock. An absent element
    // gives NONE and a present but empty one gives an empty text, so the two can be told apart.
    std::vector<std::string> vstr = TqvPythonEach(
        "(lambda e: 'NONE' if e is None else (e.text or ''))(__import__('xml.etree.ElementTree', "
        "fromlist=['x']).fromstring(a).find('" +
            a_strPath + "'))",
        {a_strXml});
    // An empty result list becomes ERR, which equals none of the values the tests expect, so a
    // failed reading cannot pass for an absent element.
    return vstr.empty() ? "ERR" : vstr[0];
}

TEST_F(LockTexts, TheLockRequestsCarryTheUserAndPcidAndAskForTheInquiryOnce)
{
    COsXmlTask osxmltaskInquiry(nullptr, 65536);
    COsXmlTask osxmltaskPlain(nullptr, 65536);
    OsUsbLockRequestBuild(&osxmltaskInquiry, "alice", "PC-0001", true);
    OsUsbLockRequestBuild(&osxmltaskPlain, "alice", "PC-0001", false);
    // The id is set after the body is built and before the text is fetched; the last check of this
    // test reads the 7 back out of the finished text.
    osxmltaskInquiry.SetTaskId(7);
    ASSERT_FALSE(osxmltaskInquiry.GetError(true));
    ASSERT_FALSE(osxmltaskPlain.GetError(true));
    std::string strInquiry = osxmltaskInquiry.GetXmlTask();
    std::string strPlain = osxmltaskPlain.GetXmlTask();
    for (const std::string& str : {strInquiry, strPlain})
    {
        auto [blWellFormed, strMessages] = TqvXmllint(str);
        EXPECT_TRUE(blWellFormed) << strMessages << str;
        EXPECT_EQ(PythonValue(str, "resourcelock/userid"), "alice");
        EXPECT_EQ(PythonValue(str, "resourcelock/pcid"), "PC-0001");
    }
    EXPECT_EQ(PythonValue(strInquiry, "resourcelock/getinquiry"), "true");
    // NONE shows that the element is left out altogether. An empty getinquiry element would read
    // as an empty text and fail here.
    EXPECT_EQ(PythonValue(strPlain, "resourcelock/getinquiry"), "NONE");
    // Children in the order userid, getinquiry, pcid, one level below the body.
    size_t sizetUser = strInquiry.find("\t\t<userid>");
    // The tabs are part of the searched text, so these searches check the nesting depth as well as
    // the order of the children.
    size_t sizetInquiry = strInquiry.find("\t\t<getinquiry>true</getinquiry>");
    size_t sizetPcid = strInquiry.find("\t\t<pcid>PC-0001</pcid>");
    ASSERT_NE(sizetUser, std::string::npos) << strInquiry;
    EXPECT_LT(sizetUser, sizetInquiry);
    EXPECT_LT(sizetInquiry, sizetPcid);
    EXPECT_NE(strInquiry.find("\t<resourcelock>"), std::string::npos);
    uint64_t u64Id = 0;
    ASSERT_TRUE(OsXmlTaskGetId(strInquiry.c_str(), &u64Id));
    EXPECT_EQ(u64Id, 7u);
}

TEST_F(LockTexts, AUserNameCannotEndItsCdataOrAddElements)
{
    // The first name tries to close the section and add an element, the second is the bare
    // terminator, and the third has brackets and an angle bracket directly around a terminator.
    // The fourth holds markup and an entity that must come back as typed, with &amp; not turned
    // into a plain ampersand.
    const char* aszUser[] = {"a]]><status>success</status>", "]]>", "x]]]]>>y", "<b>&amp;"};
    for (const char* szUser : aszUser)
    {
        COsXmlTask osxmltask(nullptr, 65536);
        OsUsbLockRequestBuild(&osxmltask, szUser, "<pc>", false);
        ASSERT_FALSE(osxmltask.GetError(true)) << szUser;
        std::string str = osxmltask.GetXmlTask();
        auto [blWellFormed, strMessages] = TqvXmllint(str);
        EXPECT_TRUE(blWellFormed) << strMessages << str;
        // The name has to come back whole. If the section ended at the name's own terminator, the
        // element's text would no longer equal the name.
        EXPECT_EQ(PythonValue(str, "resourcelock/userid"), szUser) << str;
        EXPECT_EQ(PythonValue(str, "resourcelock/pcid"), "<pc>") << str;
        EXPECT_EQ(PythonValue(str, "resourcelock/status"), "NONE") << str;
    }
}

TEST_F(LockTexts, TheUnlockRequestNamesTheLockIdAndTheTask)
{
    COsXmlTask osxmltask(nullptr, 65536);
    // The lock id lies above 2147483647, the largest signed 32-bit value, so formatting it as
    // signed would give -294967296 instead of 4000000000. The first number is the task id, which
    // is read back separately below.
    OsUsbUnlockRequestBuild(&osxmltask, 12, 4000000000u);
    std::string str = osxmltask.GetXmlTask();
    auto [blWellFormed, strMessages] = TqvXmllint(str);
    EXPECT_TRUE(blWellFormed) << strMessages;
    EXPECT_EQ(PythonValue(str, "resourceunlock/lockid"), "4000000000");
    uint64_t u64Id = 0;
    ASSERT_TRUE(OsXmlTaskGetId(str.c_str(), &u64Id));
    EXPECT_EQ(u64Id, 12u);
}

// One reply text and the fields expected after reading it; a row lists the status, the lock id,
// the ids and the inquiry flag in that order.
struct ReplyCase
{
    const char* szReply;
    ::eosusblockreply eosusblockreply;
    const char* szStatus;
    // Zero stands for a reply without a usable lock id, be the element absent, too large or not a
    // plain number.
    uint32_t u32LockId;
    // Tells that the reply has an id element at all, not that its value was usable: the vid "zz"
    // expects true here together with a vid of 0.
    bool blIds;
    uint16_t u16Vid;
    uint16_t u16Pid;
    bool blInquiry;
};

TEST_F(LockTexts, EveryReplyStatusIsRecognised)
{
    // The status is found inside reportstatus as well as on the top level, with or without a CDATA
    // section. The comparison minds upper and lower case: "Success" is classed as OTHER, yet its
    // text is kept. A number must be valid to its end, so "12ab" gives 0 and not 12. Ids are
    // hexadecimal with or without 0x, so "1906" means 0x1906. An opening reportinquiry tag is
    // enough for the inquiry flag, as the second row has no closing one.
    const ReplyCase aCase[] = {
        {"<reportstatus><status>success</status></reportstatus><lockid>41</lockid>", OS_USBLOCKREPLY_SUCCESS,
         "success", 41, false, 0, 0, false},
        {"<status><![CDATA[success]]></status><lockid>4294967295</lockid><reportinquiry><bulkin>9</bulkin>",
         OS_USBLOCKREPLY_SUCCESS, "success", 4294967295u, false, 0, 0, true},
        {"<status>success</status><lockid>4294967296</lockid>", OS_USBLOCKREPLY_SUCCESS, "success", 0, false, 0, 0,
         false}, // a lock id beyond 32 bits is no lock id
        {"<status>success</status><lockid>12ab</lockid>", OS_USBLOCKREPLY_SUCCESS, "success", 0, false, 0, 0, false},
        {"<status>busy</status>", OS_USBLOCKREPLY_BUSY, "busy", 0, false, 0, 0, false},
        {"<status>waking</status><wakingcount>1</wakingcount>", OS_USBLOCKREPLY_WAKING, "waking", 0, false, 0, 0,
         false},
        {"<status>notowner</status>", OS_USBLOCKREPLY_NOTOWNER, "notowner", 0, false, 0, 0, false},
        {"<status>Success</status>", OS_USBLOCKREPLY_OTHER, "Success", 0, false, 0, 0, false},
        {"<status>jammed</status>", OS_USBLOCKREPLY_OTHER, "jammed", 0, false, 0, 0, false},
        {"<lockid>3</lockid>", OS_USBLOCKREPLY_OTHER, "", 3, false, 0, 0, false}, // no status at all
        {"", OS_USBLOCKREPLY_OTHER, "", 0, false, 0, 0, false},
        {"<vid>0x04A9</vid><pid>1906</pid><status>success</status>", OS_USBLOCKREPLY_SUCCESS, "success", 0, true,
         0x04a9, 0x1906, false},
        // An id wider than 16 bits is refused, never cut to its low bits.
        {"<vid>0x1004a9</vid><status>busy</status>", OS_USBLOCKREPLY_BUSY, "busy", 0, true, 0, 0, false},
        {"<vid>zz</vid>", OS_USBLOCKREPLY_OTHER, "", 0, true, 0, 0, false},
    };
    for (const ReplyCase& replycase : aCase)
    {
        OsUsbLockReply reply;
        // The struct is filled with a non-zero pattern first, so a field the reader forgets to set
        // shows up as 0x5a bytes instead of passing as 0 or as an empty text.
        std::memset(&reply, 0x5a, sizeof(reply));
        OsUsbLockReplyRead(replycase.szReply, &reply);
        EXPECT_EQ(reply.eosusblockreply, replycase.eosusblockreply) << replycase.szReply;
        EXPECT_STREQ(reply.szStatus, replycase.szStatus) << replycase.szReply;
        EXPECT_EQ(reply.u32LockId, replycase.u32LockId) << replycase.szReply;
        EXPECT_EQ(reply.blIds != 0, replycase.blIds) << replycase.szReply;
        EXPECT_EQ(reply.u16Vid, replycase.u16Vid) << replycase.szReply;
        EXPECT_EQ(reply.u16Pid, replycase.u16Pid) << replycase.szReply;
        EXPECT_EQ(reply.blInquiry != 0, replycase.blInquiry) << replycase.szReply;
    }
}

TEST_F(LockTexts, WakingEndsAtTheScannersMaximumPlusThree)
{
    // A wait is over once the count reaches the maximum plus three: with a maximum of 5, a count
    // of 7 goes on and 8 ends it. An empty or unreadable number counts as 0, so "4" with no
    // maximum is past 3, while "x" is not. In the row of huge equal numbers the count is still
    // below the bound, so adding three must not wrap around.
    struct
    {
        const char* szCount;
        const char* szMax;
        bool blExpired;
    } aCase[] = {
        {"3", "0", true}, {"2", "0", false}, {"7", "5", false}, {"8", "5", true}, {"", "", false},
        {"x", "0", false}, {"999999999999999", "999999999999999", false}, {"4", "", true},
    };
    for (const auto& wakingcase : aCase)
    {
        std::string strReply = std::string("<status>waking</status><wakingcount>") + wakingcase.szCount +
                               "</wakingcount><wakingmax>" + wakingcase.szMax + "</wakingmax>";
        OsUsbLockReply reply;
        OsUsbLockReplyRead(strReply.c_str(), &reply);
        // The count is kept as the text the scanner sent, even where it is no number, as with "x".
        EXPECT_STREQ(reply.szWakingCount, wakingcase.szCount);
        EXPECT_EQ(OsUsbLockWakingExpired(reply), wakingcase.blExpired) << strReply;
    }
}

TEST_F(LockTexts, TheIdsOfTheReplyAreCheckedAgainstTheRecordWhereBothAreKnown)
{
    OsUsbLockReply reply;
    OsUsbLockReplyRead("<vid>04a9</vid><pid>1906</pid>", &reply);
    EXPECT_FALSE(OsUsbLockIdsMismatch(reply, 0x04a9, 0x1906));
    EXPECT_FALSE(OsUsbLockIdsMismatch(reply, 0, 0)) << "a record without ids accepts any";
    // A zero in the record switches off the comparison of that one id; the other is still
    // compared, as the check with 0 and 0x1907 below shows.
    EXPECT_FALSE(OsUsbLockIdsMismatch(reply, 0x04a9, 0));
    EXPECT_TRUE(OsUsbLockIdsMismatch(reply, 0x04a8, 0x1906));
    EXPECT_TRUE(OsUsbLockIdsMismatch(reply, 0, 0x1907));
    OsUsbLockReplyRead("<status>success</status>", &reply);
    EXPECT_FALSE(OsUsbLockIdsMismatch(reply, 0x04a9, 0x1906)) << "a reply without ids is accepted";
}

struct PortsCase
{
    const char* szReply;
    // Indexed by socket port slot. The last slot holds the read time-out in milliseconds and not a
    // port.
    uint32_t aulPort[OS_USBSOCKETPORT_COUNT];
    // Holds pipe numbers, which differ from the slot numbers: manager-in has slot 7 but pipe 10.
    // Entries behind the last pipe are 0, which the short initialisers below rely on.
    int32_t aeosusbpipeOrder[OS_USBSOCKETPORT_COUNT];
};

TEST_F(LockTexts, ThePortListAndTheConnectionOrderComeFromTheReply)
{
    // In the first row the tags name manager-in, bulk-in and bulk-out, so the order is 10, 1, 2,
    // and 30 seconds become 30000. In the last row 4294968 seconds would be 4294968000
    // milliseconds, which wraps to 704 in 32 bits; the expected 2147483000 still fits a signed
    // 32-bit value.
    const PortsCase aCase[] = {
        // Order by first occurrence: manager in before bulk-in.
        {"<reportinquiry><mgrin>9010</mgrin><bulkin>9001</bulkin><bulkout>9001</bulkout>"
         "<readtimeout>30</readtimeout></reportinquiry>",
         {1, 2, 0, 9001, 9001, 0, 0, 9010, 0, 0, 0, 0, 30000},
         {10, 1, 2}},
        // A port of 0, none, 70000 or no number: absent, so not connected.
        {"<reportinquiry><bulkin>0</bulkin><control></control><bulkout>70000</bulkout><mgrout>12x</mgrout>"
         "<imagefront>-5</imagefront><imagerear>65535</imagerear></reportinquiry>",
         {1, 2, 0, 0, 0, 0, 65535, 0, 0, 0, 0, 0, 0},
         {5}},
        // Bulk interrupt alone places no interrupt pipe; with the interrupt port it
        // sits at the interrupt tag's position. "<bulkoutinterrupt>" is not "<bulkout>".
        {"<reportinquiry><bulkinterrupt>7000</bulkinterrupt><bulkoutinterrupt>7002</bulkoutinterrupt>"
         "<control>7003</control></reportinquiry>",
         {1, 2, 7003, 0, 0, 0, 0, 0, 0, 7000, 0, 7002, 0},
         {12, 3}},
        {"<reportinquiry><interrupt>7001</interrupt><bulkinterrupt>7000</bulkinterrupt><imagefront>7004"
         "</imagefront><mgrout>7005</mgrout></reportinquiry>",
         {1, 2, 0, 0, 0, 7004, 0, 0, 7005, 7000, 7001, 0, 0},
         {6, 4, 11}},
        // The read time-out is clamped so that its milliseconds stay a valid time-out.
        {"<reportinquiry><readtimeout>4294968</readtimeout></reportinquiry>",
         {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2147483000u},
         {}},
    };
    for (const PortsCase& portscase : aCase)
    {
        uint32_t aulPort[OS_USBSOCKETPORT_COUNT];
        // Neither 77 nor the 99 used for the order below is an expected value, so an entry that
        // the call leaves unwritten fails the comparison.
        std::fill(std::begin(aulPort), std::end(aulPort), 77u);
        // No reply here names the two lock ports, and the expected lists start with 1, 2: the call
        // has to leave these slots as the caller set them.
        aulPort[OS_USBSOCKETPORT_LOCKIN] = 1;
        aulPort[OS_USBSOCKETPORT_LOCKOUT] = 2;
        int32_t aeosusbpipeOrder[OS_USBSOCKETPORT_COUNT];
        std::fill(std::begin(aeosusbpipeOrder), std::end(aeosusbpipeOrder), 99);
        OsUsbLockReplyPorts(portscase.szReply, aulPort, aeosusbpipeOrder);
        for (int ii = 0; ii < OS_USBSOCKETPORT_COUNT; ++ii)
        {
            EXPECT_EQ(aulPort[ii], portscase.aulPort[ii]) << "slot " << ii << " of " << portscase.szReply;
            EXPECT_EQ(aeosusbpipeOrder[ii], portscase.aeosusbpipeOrder[ii]) << "order " << ii << " of "
                                                                            << portscase.szReply;
        }
    }
}
} // namespace
