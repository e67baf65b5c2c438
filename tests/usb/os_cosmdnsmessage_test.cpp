// The multicast DNS reader and writer: a scanner's compressed announcement
// decodes field by field, a written query reads back, and hostile datagrams
// are refused as a whole with the fault named in the log.
#include "os_coslog.h"
#include "os_cosmdnsmessage.h"
#include "tqv_logcapture.h"
#include "tqv_mdnsmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Holds copies of what the visitor callbacks were handed, so a test can look at them after the
// parse has returned. vecTxt runs parallel to vecRecords: OnRecord adds one entry to both for each
// record, so vecTxt[2] belongs to vecRecords[2].
struct Seen
{
    std::vector<OsMdnsQuestion> vecQuestions;
    std::vector<OsMdnsRecord> vecRecords;
    std::vector<std::vector<std::string>> vecTxt;
};

bool OnQuestion(void* a_pv, const OsMdnsQuestion* a_pq)
{
    static_cast<Seen*>(a_pv)->vecQuestions.push_back(*a_pq);
    return true;
}

// The TXT walk runs for records of every type, which keeps the two vectors the same length; a
// record that yields no string gets an empty entry.
bool OnRecord(void* a_pv, const OsMdnsRecord* a_pr)
{
    Seen* pseen = static_cast<Seen*>(a_pv);
    pseen->vecRecords.push_back(*a_pr);
    std::vector<std::string> vecstr;
    // The caller owns the cursor of OsMdnsTxtNext: it starts at 0 for each record and goes back in
    // by address until the call returns false.
    uint32_t u32Offset = 0;
    const uint8_t* pu8 = nullptr;
    uint32_t u32Length = 0;
    while (OsMdnsTxtNext(a_pr, &u32Offset, &pu8, &u32Length))
    {
        vecstr.emplace_back(reinterpret_cast<const char*>(pu8), u32Length);
    }
    pseen->vecTxt.push_back(vecstr);
    return true;
}

// Passes null for the header, so the case table also covers a parse whose caller does not want the
// counts.
eosmdnsparse Parse(const TqvMdnsMessage& a_m, Seen* a_pseen)
{
    OsMdnsVisitor osmdnsvisitor = {OnQuestion, OnRecord, a_pseen};
    return OsMdnsParse(a_m.Data(), a_m.Size(), nullptr, &osmdnsvisitor);
}

TEST(MdnsMessage, AnnouncementDecodesEveryRecordThroughCompressedNames)
{
    TqvMdnsMessage m = TqvMdnsMessage::Announcement("Scan 1", "scan1", 5000, {"mdl=X9", "", "sn=ABC"}, 4500, 120,
                                                    4400, 0x80000001u);
    Seen seen;
    OsMdnsHeader osmdnsheader = {};
    OsMdnsVisitor osmdnsvisitor = {OnQuestion, OnRecord, &seen};
    ASSERT_EQ(OsMdnsParse(m.Data(), m.Size(), &osmdnsheader, &osmdnsvisitor), OS_MDNSPARSE_OK);
    EXPECT_EQ(osmdnsheader.usFlags, 0x8400);
    EXPECT_EQ(osmdnsheader.usAnswers, 5);
    ASSERT_EQ(seen.vecRecords.size(), 5u);
    const OsMdnsRecord& ptr = seen.vecRecords[0];
    EXPECT_EQ(ptr.usType, OS_MDNS_TYPE_PTR);
    EXPECT_STREQ(ptr.szName, "_scanner._tcp.local");
    EXPECT_STREQ(ptr.szTarget, "Scan 1._scanner._tcp.local");
    EXPECT_EQ(ptr.ulTtl, 4500u);
    const OsMdnsRecord& srv = seen.vecRecords[1];
    EXPECT_EQ(srv.usType, OS_MDNS_TYPE_SRV);
    EXPECT_STREQ(srv.szName, "Scan 1._scanner._tcp.local");
    EXPECT_STREQ(srv.szTarget, "scan1.local");
    EXPECT_EQ(srv.usPort, 5000);
    // Class 1 with the top bit set, which multicast DNS uses in a record to mark a cache flush.
    // The reader hands the bit on instead of masking it.
    EXPECT_EQ(srv.usClass, 0x8001);
    const OsMdnsRecord& txt = seen.vecRecords[2];
    EXPECT_EQ(txt.ulTxtCount, 3u);
    EXPECT_EQ(seen.vecTxt[2], (std::vector<std::string>{"mdl=X9", "", "sn=ABC"}));
    EXPECT_EQ(txt.ulTtl, 4400u);
    const OsMdnsRecord& a = seen.vecRecords[3];
    EXPECT_STREQ(a.szName, "scan1.local");
    EXPECT_EQ(std::vector<uint8_t>(a.abAddress, a.abAddress + 4), (std::vector<uint8_t>{169, 254, 7, 9}));
    EXPECT_EQ(a.ulTtl, 0u) << "a TTL with the top bit set counts as 0";
    const OsMdnsRecord& aaaa = seen.vecRecords[4];
    EXPECT_EQ(aaaa.usType, OS_MDNS_TYPE_AAAA);
    EXPECT_EQ(aaaa.abAddress[0], 0xfe);
    EXPECT_EQ(aaaa.abAddress[15], 9);
}

TEST(MdnsMessage, WrittenQueryReadsBackAndRefusesWhatDoesNotFit)
{
    uint8_t au8[512] = {};
    // The header comes first because each written question raises the count stored in it; the
    // reader finds 2 below though no count was passed.
    ASSERT_TRUE(OsMdnsWriteHeader(au8, sizeof(au8), 0x1234));
    size_t sizet = OsMdnsWriteQuestion(au8, sizeof(au8), OS_MDNS_HEADERSIZE, "_scanner._tcp.local", 12, 0x8001);
    // 12 header bytes, then 9 + 5 + 6 for the three labels with their length bytes, 1 for the root
    // and 4 for type and class: 37. The result is the new end of the message, so it is the start
    // offset for the next question.
    EXPECT_EQ(sizet, 37u);
    sizet = OsMdnsWriteQuestion(au8, sizeof(au8), sizet, "_uscan._tcp.local", 12, 1);
    ASSERT_NE(sizet, 0u);
    OsMdnsQuestion osmdnsquestion = {};
    ASSERT_TRUE(OsMdnsFirstQuestion(au8, sizet, &osmdnsquestion));
    EXPECT_STREQ(osmdnsquestion.szName, "_scanner._tcp.local");
    EXPECT_EQ(osmdnsquestion.usClass, 0x8001);
    Seen seen;
    OsMdnsVisitor osmdnsvisitor = {OnQuestion, OnRecord, &seen};
    OsMdnsHeader osmdnsheader = {};
    ASSERT_EQ(OsMdnsParse(au8, sizet, &osmdnsheader, &osmdnsvisitor), OS_MDNSPARSE_OK);
    EXPECT_EQ(osmdnsheader.usId, 0x1234);
    ASSERT_EQ(seen.vecQuestions.size(), 2u);
    EXPECT_STREQ(seen.vecQuestions[1].szName, "_uscan._tcp.local");
    EXPECT_EQ(seen.vecQuestions[1].usClass, 1);

    // Names the reader would refuse are never written; a full buffer takes nothing.
    const std::string strLong(64, 'x');
    // An empty label inside, in front and at the end, then a label of 64 characters where 63 is
    // the limit. Result 0 means refused, and sizet is left alone so that the later parse still
    // covers the two good questions.
    for (const char* szBad : {"a..b", ".a", "a.", strLong.c_str()})
    {
        EXPECT_EQ(OsMdnsWriteQuestion(au8, sizeof(au8), sizet, szBad, 12, 1), 0u) << szBad;
    }
    // The question needs 16 bytes for its name and 4 for type and class, 20 in all, and the buffer
    // has 10 left.
    EXPECT_EQ(OsMdnsWriteQuestion(au8, sizet + 10, sizet, "abcdefgh.local", 12, 1), 0u);
    EXPECT_EQ(osmdnsheader.usQuestions, 2);
    // The header is read again from the buffer, as the check before saw the copy from the earlier
    // parse. The null visitor asks for validation without callbacks.
    ASSERT_EQ(OsMdnsParse(au8, sizet, &osmdnsheader, nullptr), OS_MDNSPARSE_OK);
    EXPECT_EQ(osmdnsheader.usQuestions, 2) << "a refused question left the count alone";
}

// A chain of questions, each name a pointer to the previous question's name:
// the last one follows a_iHops pointers.
TqvMdnsMessage PointerChain(int a_iHops)
{
    TqvMdnsMessage m;
    m.Header(0, 0, static_cast<uint16_t>(a_iHops + 1), 0, 0, 0);
    uint16_t usPrevious = static_cast<uint16_t>(m.Size());
    m.Name("x").U16(1).U16(1);
    for (int i = 0; i < a_iHops; ++i)
    {
        // Taken before the pointer is appended, so that it is where this question's name starts.
        // The plain name sits at 12, and the pointers follow at 19, 25, 31 and so on, each aimed
        // at the one before.
        uint16_t usHere = static_cast<uint16_t>(m.Size());
        m.Pointer(usPrevious).U16(1).U16(1);
        usPrevious = usHere;
    }
    return m;
}

// The name bytes go in unchecked, so they can be malformed. They start at offset 12, right behind
// the header, which is why Pointer(12) in the cases means the name itself.
TqvMdnsMessage OneQuestion(const TqvMdnsMessage& a_mName)
{
    TqvMdnsMessage m;
    m.Header(0, 0, 1, 0, 0, 0);
    m.m_vecu8.insert(m.m_vecu8.end(), a_mName.m_vecu8.begin(), a_mName.m_vecu8.end());
    return m.U16(1).U16(1);
}

// a_iLengthDelta makes the declared data length differ from the bytes present: 1 with 4 bytes
// declares 5, and -2 with the 11 bytes of "abc.local" declares 9.
TqvMdnsMessage OneRecord(uint16_t a_usType, const TqvMdnsMessage& a_mData, int a_iLengthDelta = 0)
{
    TqvMdnsMessage m;
    m.Header(0, 0x8400, 0, 1, 0, 0).Name("h.local");
    m.Fixed(a_usType, 1, 120, static_cast<uint16_t>(static_cast<int>(a_mData.Size()) + a_iLengthDelta));
    m.m_vecu8.insert(m.m_vecu8.end(), a_mData.m_vecu8.begin(), a_mData.m_vecu8.end());
    return m;
}

TqvMdnsMessage Raw(std::initializer_list<uint8_t> a_list)
{
    TqvMdnsMessage m;
    m.m_vecu8.assign(a_list);
    return m;
}

TEST(MdnsMessage, HostileDatagramsAreRefusedWhole)
{
    const std::string str63(63, 'a');
    const std::string str64(64, 'a');
    struct Case
    {
        const char* szCase;
        TqvMdnsMessage m;
        eosmdnsparse eosmdnsparseExpected;
    };
    TqvMdnsMessage mAnnouncement = TqvMdnsMessage::Announcement("S", "h", 80, {"a=b"});
    TqvMdnsMessage mMore = mAnnouncement;
    // Byte 7 is the low byte of the big-endian answer count.
    mMore.m_vecu8[7] = 6; // six answers counted, five there
    TqvMdnsMessage mCut = mAnnouncement;
    mCut.m_vecu8.resize(mCut.Size() - 1);
    TqvMdnsMessage mTxtOver = OneRecord(16, TqvMdnsMessage().Label("ab").U8(5).Bytes("abc"));
    // Four labels of 63 with three dots give 255 characters and are accepted; one more label is
    // refused. Pointer(16) lands inside the datagram, in the question's class field, so its
    // direction alone has to get it refused.
    const Case acase[] = {
        {"eleven bytes", Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), OS_MDNSPARSE_SHORT},
        {"question counted, none there", TqvMdnsMessage().Header(0, 0, 1, 0, 0, 0), OS_MDNSPARSE_TRUNCATED},
        {"well-formed announcement", mAnnouncement, OS_MDNSPARSE_OK},
        {"answers counted past the end", mMore, OS_MDNSPARSE_TRUNCATED},
        {"last byte cut", mCut, OS_MDNSPARSE_TRUNCATED},
        {"label of 63", OneQuestion(TqvMdnsMessage().Name(str63 + ".local")), OS_MDNSPARSE_OK},
        {"label of 64", OneQuestion(TqvMdnsMessage().Name(str64 + ".local")), OS_MDNSPARSE_LABEL},
        {"reserved label kind", OneQuestion(TqvMdnsMessage().U8(0x41).Bytes("a").U8(0)), OS_MDNSPARSE_LABEL},
        {"zero byte in a label", OneQuestion(TqvMdnsMessage().Label(std::string("a\0b", 3)).U8(0)),
         OS_MDNSPARSE_LABEL},
        {"label past the end", TqvMdnsMessage().Header(0, 0, 1, 0, 0, 0).U8(20).Bytes("abc"),
         OS_MDNSPARSE_TRUNCATED},
        {"name of 255", OneQuestion(TqvMdnsMessage().Name(str63 + "." + str63 + "." + str63 + "." + str63)),
         OS_MDNSPARSE_OK},
        {"name of 256", OneQuestion(TqvMdnsMessage().Name(str63 + "." + str63 + "." + str63 + "." + str63 + ".a")),
         OS_MDNSPARSE_NAME},
        {"pointer back into its own name", OneQuestion(TqvMdnsMessage().Label("a").Pointer(12)),
         OS_MDNSPARSE_POINTER},
        {"pointer to itself", OneQuestion(TqvMdnsMessage().Pointer(12)), OS_MDNSPARSE_POINTER},
        {"pointer forward", OneQuestion(TqvMdnsMessage().Pointer(16)), OS_MDNSPARSE_POINTER},
        {"pointer into the header", OneQuestion(TqvMdnsMessage().Pointer(4)), OS_MDNSPARSE_POINTER},
        {"pointer cut in half", TqvMdnsMessage().Header(0, 0, 1, 0, 0, 0).U8(0xC0), OS_MDNSPARSE_TRUNCATED},
        // name at 12 is "a" then a pointer to 20; the name at 20 points back to 12.
        {"loop through two names",
         TqvMdnsMessage().Header(0, 0, 2, 0, 0, 0).Label("a").Pointer(20).U16(1).U16(1).Pointer(12).U16(1).U16(1),
         OS_MDNSPARSE_POINTER},
        {"16 pointer hops", PointerChain(16), OS_MDNSPARSE_OK},
        {"17 pointer hops", PointerChain(17), OS_MDNSPARSE_POINTER},
        {"record without its fixed part", TqvMdnsMessage().Header(0, 0, 0, 1, 0, 0).Name("a").U16(1).U16(1),
         OS_MDNSPARSE_TRUNCATED},
        {"data length past the end", OneRecord(1, Raw({1, 2, 3, 4}), 1), OS_MDNSPARSE_TRUNCATED},
        {"A of 5 bytes", OneRecord(1, Raw({1, 2, 3, 4, 5})), OS_MDNSPARSE_RDATA},
        {"AAAA of 4 bytes", OneRecord(28, Raw({1, 2, 3, 4})), OS_MDNSPARSE_RDATA},
        {"PTR name past its data", OneRecord(12, TqvMdnsMessage().Name("abc.local"), -2), OS_MDNSPARSE_TRUNCATED},
        {"PTR data longer than its name", OneRecord(12, TqvMdnsMessage().Name("abc").U8(0)), OS_MDNSPARSE_RDATA},
        {"SRV of 6 bytes", OneRecord(33, Raw({0, 0, 0, 0, 0, 80})), OS_MDNSPARSE_RDATA},
        {"SRV target pointing forward", OneRecord(33, TqvMdnsMessage().U16(0).U16(0).U16(80).Pointer(200)),
         OS_MDNSPARSE_POINTER},
        {"TXT string past its data", mTxtOver, OS_MDNSPARSE_RDATA},
        {"unknown type is skipped", OneRecord(99, Raw({1, 2, 3})), OS_MDNSPARSE_OK},
    };
    TqvLogCapture logcapture(1);
    for (const Case& c : acase)
    {
        Seen seen;
        // Cleared for each case, or the message of an earlier case could satisfy the check below.
        logcapture.Clear();
        EXPECT_EQ(Parse(c.m, &seen), c.eosmdnsparseExpected) << c.szCase;
        if (c.eosmdnsparseExpected != OS_MDNSPARSE_OK)
        {
            // Datagrams that break late must report nothing either: the one with its last byte cut
            // still holds four whole records. The reader therefore has to check the entire
            // datagram before it calls the visitor.
            EXPECT_TRUE(seen.vecQuestions.empty() && seen.vecRecords.empty()) << c.szCase;
            EXPECT_TRUE(logcapture.Contains(std::string("mdns datagram dropped...") +
                                            OsMdnsParseText(c.eosmdnsparseExpected)))
                << c.szCase;
        }
    }
}

TEST(MdnsMessage, FirstQuestionNeedsAWellFormedDatagram)
{
    OsMdnsQuestion osmdnsquestion = {};
    TqvMdnsMessage mAnswerOnly = TqvMdnsMessage::Announcement("S", "h", 80, {});
    EXPECT_FALSE(OsMdnsFirstQuestion(mAnswerOnly.Data(), mAnswerOnly.Size(), &osmdnsquestion));
    // A good first question in front of a broken second one is refused too.
    TqvMdnsMessage m = TqvMdnsMessage().Header(0, 0, 2, 0, 0, 0).Name("a.local").U16(12).U16(0x8001).Pointer(40);
    m.U16(12).U16(1);
    EXPECT_FALSE(OsMdnsFirstQuestion(m.Data(), m.Size(), &osmdnsquestion));
    // The name at 12 takes 9 bytes and type and class 4, so the second question's pointer is at 25
    // of 31 bytes, which is Size() - 6. It aimed at 40, past the end; now it aims at 12, the first
    // name, and the same datagram passes.
    m.m_vecu8[m.Size() - 6] = 0xC0;
    m.m_vecu8[m.Size() - 5] = 12;
    ASSERT_TRUE(OsMdnsFirstQuestion(m.Data(), m.Size(), &osmdnsquestion));
    EXPECT_EQ(osmdnsquestion.usClass & OS_MDNS_CLASS_TOPBIT, OS_MDNS_CLASS_TOPBIT);
}
} // namespace
