// Device records: merging, surprise removal, Wi-Fi names, whole copies and
// the value gate of the device texts.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_platidentity.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Gives a heap record with each byte zero. The merge test relies on this, because a zero or empty
// field there means "no value", and the assign test relies on it because it compares whole records
// byte by byte.
std::unique_ptr<OsUsbFind> NewRecord()
{
    auto p = std::make_unique<OsUsbFind>();
    // Clears the full size, padding included, so that memcmp over two records can't differ in
    // bytes that no field owns.
    std::memset(p.get(), 0, sizeof(OsUsbFind));
    return p;
}

// Each row fills a zeroed destination and a zeroed source, merges the source in and looks at the
// destination. The decision is made field by field: an empty source field leaves the destination
// alone, a filled one replaces it. The serial numbers, the surprise state, the SSID and the
// addresses follow rules of their own, and each has a row here.
TEST(UsbFind, CopyMergesOnlyFieldsThatCarryAValue)
{
    // The callbacks get the records by reference, so a row names just the fields it is about and
    // the rest stays zero.
    struct Case
    {
        const char* szName;
        std::function<void(OsUsbFind&)> fnDst;
        std::function<void(OsUsbFind&)> fnSrc;
        std::function<void(const OsUsbFind&)> fnCheck;
    };
    const Case acase[] = {
        {"empty model keeps the destination's",
         [](OsUsbFind& d) { std::strcpy(d.szModelName, "DST"); },
         [](OsUsbFind& s) { s.lVid = 0x4a9; },
         [](const OsUsbFind& d) {
             // The source brings a vendor id but no model, so "DST" survives while 0x4a9 moves
             // over in the same call.
             EXPECT_STREQ(d.szModelName, "DST");
             EXPECT_EQ(d.lVid, 0x4a9u);
         }},
        {"usb serial wins over the source's own serial",
         [](OsUsbFind& d) { std::strcpy(d.szSerialNumber, "OLD"); },
         [](OsUsbFind& s) {
             std::strcpy(s.szSerialNumber, "SERIAL");
             std::strcpy(s.szUsbSerialNumber, "USBSN");
         },
         [](const OsUsbFind& d) {
             // Three serial numbers compete here: the destination's "OLD", the source's "SERIAL"
             // and its USB form "USBSN". The USB form ends up in both fields.
             EXPECT_STREQ(d.szSerialNumber, "USBSN");
             EXPECT_STREQ(d.szUsbSerialNumber, "USBSN");
         }},
        {"txt serial becomes the serial",
         [](OsUsbFind&) {},
         [](OsUsbFind& s) { std::strcpy(s.szTxtSerialNumber, "TXT1"); },
         [](const OsUsbFind& d) { EXPECT_STREQ(d.szSerialNumber, "TXT1"); }},
        {"surprise state and last-seen are never carried",
         [](OsUsbFind& d) { d.lSurpriseCountdown = 5; },
         [](OsUsbFind& s) {
             s.bSurpriseRemoval = 1;
             s.lSurpriseCountdown = 9;
             s.llLastSeen = 77;
             s.llTimeStamp = 88;
         },
         [](const OsUsbFind& d) {
             // The surprise flag, its countdown and the last-seen time belong to the destination,
             // so 5 stays and 9 is dropped. The time stamp isn't part of that group, and its 88
             // does move over.
             EXPECT_EQ(d.bSurpriseRemoval, 0);
             EXPECT_EQ(d.lSurpriseCountdown, 5);
             EXPECT_EQ(d.llLastSeen, 0);
             EXPECT_EQ(d.llTimeStamp, 88);
         }},
        {"ssid only with a hex form, addresses only with a first byte",
         [](OsUsbFind& d) {
             // Building the SSID from text also fills its hex form, so the destination starts with
             // a complete SSID. The source below sets just the name, which isn't enough to replace
             // it.
             OsUsbSsidFromString(&d.osusbssid, "home");
             d.abIpv4[0] = 10;
         },
         [](OsUsbFind& s) {
             std::strcpy(s.osusbssid.szSsidName, "nohex");
             s.abIpv4[1] = 7; // first byte zero: not an address
             s.abIpv6[0] = 0xfe;
         },
         [](const OsUsbFind& d) {
             EXPECT_STREQ(d.osusbssid.szSsidName, "home");
             EXPECT_EQ(d.abIpv4[0], 10);
             // An address is taken or left as a whole. The source's 7 in the second byte must not
             // slip in beside the destination's 10.
             EXPECT_EQ(d.abIpv4[1], 0);
             EXPECT_EQ(d.abIpv6[0], 0xfe);
         }},
        {"txt block and 16-bit numbers",
         [](OsUsbFind& d) { d.usWeight = 3; },
         [](OsUsbFind& s) {
             // Nine bytes are two texts of three characters, their two terminators and the
             // literal's own closing zero. A copy that stopped at the first zero would lose "b=2".
             std::memcpy(s.achTxt, "a=1\0b=2\0", 9);
             s.usPriority = 10;
         },
         [](const OsUsbFind& d) {
             // A string comparison would end after "a=1", so the block is compared by length.
             EXPECT_EQ(std::memcmp(d.achTxt, "a=1\0b=2\0", 9), 0);
             EXPECT_EQ(d.usPriority, 10);
             EXPECT_EQ(d.usWeight, 3);
         }},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // New records for each row, so that nothing merged by one row can satisfy the checks of
        // the next.
        auto pDst = NewRecord();
        auto pSrc = NewRecord();
        c.fnDst(*pDst);
        c.fnSrc(*pSrc);
        ASSERT_TRUE(OsUsbFindCopy(pDst.get(), pSrc.get()));
        c.fnCheck(*pDst);
    }
    auto p = NewRecord();
    EXPECT_FALSE(OsUsbFindCopy(nullptr, p.get()));
    EXPECT_FALSE(OsUsbFindCopy(p.get(), nullptr));
}

// Clearing the surprise flag loads the countdown from the configuration, and each query made with
// the flag set uses up one step. Until the steps are gone the removal is postponed, then it is
// due. A static-IP record refuses the flag altogether.
TEST(UsbFind, SurpriseRemovalCountsDownAndSparesStaticip)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    static const char s_szTwo[] = "2";
    g_poscfg->Set(OS_CFGSECTION_MAIN, 193, s_szTwo);
    auto p = NewRecord();
    // The 9 is a value the call doesn't write, so the 0 expected below shows that the output was
    // really set.
    uint8_t bPostponed = 9;
    // Never loaded: the first report is due at once.
    OsUsbFindSetSurpriseRemoval(p.get(), 1);
    EXPECT_TRUE(OsUsbFindSurpriseCountdown(p.get(), &bPostponed));
    EXPECT_EQ(bPostponed, 0);

    // Clearing the flag is what loads the countdown, here with the "2" configured above.
    OsUsbFindSetSurpriseRemoval(p.get(), 0);
    EXPECT_EQ(p->lSurpriseCountdown, 2);
    // With 2 loaded, the first and second reports are postponed (false, 1) and the third is due
    // (true, 0).
    const bool ablDue[] = {false, false, true};
    const uint8_t abPostponed[] = {1, 1, 0};
    for (int ii = 0; ii < 3; ++ii)
    {
        // Setting the flag again on each round must not reload the countdown. If it did, the third
        // report would be postponed as well and the removal would never fall due.
        OsUsbFindSetSurpriseRemoval(p.get(), 1);
        EXPECT_EQ(OsUsbFindSurpriseCountdown(p.get(), &bPostponed), ablDue[ii]) << ii;
        EXPECT_EQ(bPostponed, abPostponed[ii]) << ii;
    }

    // For a static-IP record the attempt is logged and the flag stays 0. Clearing the flag is
    // still allowed and loads the countdown as for other records.
    auto pStatic = NewRecord();
    pStatic->eosusbwire = OS_USBPIPE_STATICIP;
    {
        TqvLogCapture capture;
        OsUsbFindSetSurpriseRemoval(pStatic.get(), 1);
        EXPECT_EQ(pStatic->bSurpriseRemoval, 0);
        EXPECT_TRUE(capture.Contains("Denied attempt to set surprise removal on staticip..."));
    }
    OsUsbFindSetSurpriseRemoval(pStatic.get(), 0);
    EXPECT_EQ(pStatic->lSurpriseCountdown, 2);
    // With no record the answer is false and the output is left untouched, which the 7 makes
    // visible.
    bPostponed = 7;
    EXPECT_FALSE(OsUsbFindSurpriseCountdown(nullptr, &bPostponed));
    EXPECT_EQ(bPostponed, 7);
    OsServicesStop();
}

// An SSID can be built from hex digits, from text or from counted bytes. All three fill the raw
// bytes, the length, the name and the hex form, and all three stop at 32 bytes. An input that is
// refused must leave the record as it was.
TEST(UsbFind, SsidForms)
{
    struct Case
    {
        // Any other word, such as "bytes" in the table, goes to the counted-bytes function through
        // the last branch of the loop.
        const char* szHow; // "hex", "text"
        std::string strInput;
        bool blOk;
        std::string strName; // raw bytes
        // Null means the hex form is worked out from strName with TqvHex. It is spelled out where
        // the exact digits matter, as in "4a4B", whose mixed case must survive.
        const char* szHex;
    };
    // 64 digits make 32 bytes, the longest SSID (0x44 is 'D'), while 66 digits would make 33. Five
    // digits don't make whole bytes. An empty hex text is accepted and gives an empty SSID, but an
    // empty byte string is refused.
    const Case acase[] = {
        {"hex", "414243", true, "ABC", "414243"},
        {"hex", "4a4B", true, "JK", "4a4B"}, // the digits are kept as given
        {"hex", "", true, "", ""},
        {"hex", "41424", false, "", ""},
        {"hex", std::string(66, '4'), false, "", ""},
        {"hex", std::string(64, '4'), true, std::string(32, 'D'), nullptr},
        {"hex", "zz", false, "", ""},    // not hexadecimal at all
        {"hex", "4g41", false, "", ""},  // one bad digit
        {"hex", "0x41", false, "", ""},  // no prefix
        {"text", std::string(32, 'n'), true, std::string(32, 'n'), nullptr},
        {"text", std::string(33, 'n'), false, "", ""},
        {"text", "caf\xe9", true, "caf\xe9", "636166e9"},
        {"bytes", "\xe9\x01", true, "\xe9\x01", "e901"},
        {"bytes", std::string(33, 'b'), false, "", ""},
        {"bytes", "", false, "", ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szHow) + " " + TqvHex(c.strInput.data(), c.strInput.size()));
        OsUsbSsid osusbssid;
        // The fill value makes any write by a refused call visible: the length must still read
        // 0x5a afterwards.
        std::memset(&osusbssid, 0x5a, sizeof(osusbssid));
        bool blOk = false;
        if (std::string(c.szHow) == "hex")
        {
            blOk = OsUsbSsidFromHex(&osusbssid, c.strInput.c_str());
        }
        else if (std::string(c.szHow) == "text")
        {
            blOk = OsUsbSsidFromString(&osusbssid, c.strInput.c_str());
        }
        else
        {
            // The length travels separately, so this form doesn't depend on a terminator.
            blOk = OsUsbSsidFromBytes(&osusbssid, reinterpret_cast<const uint8_t*>(c.strInput.data()),
                                      static_cast<uint32_t>(c.strInput.size()));
        }
        // A wrong answer has to end the test here. The checks below would otherwise read texts
        // from a record that may still be all 0x5a, with no terminator in it.
        ASSERT_EQ(blOk, c.blOk);
        if (!c.blOk)
        {
            EXPECT_EQ(osusbssid.bSsidLength, 0x5a) << "a refused input leaves the record alone";
            continue;
        }
        EXPECT_EQ(osusbssid.bSsidLength, c.strName.size());
        // The raw bytes are read by their length, the name below by its terminator, so both ways
        // of reading the SSID are checked.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(osusbssid.abSsid), osusbssid.bSsidLength), c.strName);
        EXPECT_EQ(std::string(osusbssid.szSsidName), c.strName);
        std::string strHex = c.szHex ? c.szHex : TqvHex(c.strName.data(), c.strName.size());
        EXPECT_EQ(std::string(osusbssid.szSsidNameHex), strHex);
    }
    OsUsbSsid a, b;
    EXPECT_TRUE(OsUsbSsidFromString(&a, "net"));
    EXPECT_TRUE(OsUsbSsidCopy(&b, &a));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    EXPECT_TRUE(OsUsbSsidClear(&b));
    EXPECT_EQ(b.szSsidNameHex[0], 0);
    // Null is refused with false by each of the three functions tried here, whether it stands for
    // the target or for the source.
    EXPECT_FALSE(OsUsbSsidClear(nullptr));
    EXPECT_FALSE(OsUsbSsidCopy(&a, nullptr));
    EXPECT_FALSE(OsUsbSsidFromHex(nullptr, "41"));
}

// Assigning is the opposite of merging: the destination becomes a byte-for-byte copy, empty fields
// and bytes behind terminators included. Copying an info block also copies its pipe handles, but
// marks the copy as a borrower.
TEST(UsbFind, AssignCopiesWholeBuffersAndInfoCopiesBorrow)
{
    auto pSrc = NewRecord();
    std::strcpy(pSrc->szModelName, "M");
    pSrc->szModelName[10] = 'x'; // behind the terminator
    auto pDst = NewRecord();
    EXPECT_EQ(OsUsbFindAssign(pDst.get(), pSrc.get()), pDst.get());
    EXPECT_EQ(std::memcmp(pDst.get(), pSrc.get(), sizeof(OsUsbFind)), 0);
    // Assigning a record to itself must leave it as it was.
    OsUsbFindAssign(pDst.get(), pDst.get());
    EXPECT_EQ(std::memcmp(pDst.get(), pSrc.get(), sizeof(OsUsbFind)), 0);

    auto pinfoSrc = std::make_unique<OsUsbInfo>();
    std::memset(pinfoSrc.get(), 0, sizeof(OsUsbInfo));
    pinfoSrc->lProbeState = 2;
    // Any non-null pointer will do as a handle here, since it is only compared and no pipe is
    // opened.
    pinfoSrc->ahPipe[3] = pinfoSrc.get();
    auto pinfoDst = std::make_unique<OsUsbInfo>();
    OsUsbInfoAssign(pinfoDst.get(), pinfoSrc.get());
    EXPECT_EQ(pinfoDst->lProbeState, 2);
    EXPECT_EQ(pinfoDst->ahPipe[3], pinfoSrc.get());
    // Both blocks now hold the same handle. The mark in the copy tells the borrower from the
    // owner, so it must be 1 here and stay 0 in the source.
    EXPECT_EQ(pinfoDst->bHandlesBorrowed, 1);
    EXPECT_EQ(pinfoSrc->bHandlesBorrowed, 0);
}

TEST(UsbFind, WireNames)
{
    EXPECT_STREQ(OsUsbWireShortName(16), "staticip");
    EXPECT_STREQ(OsUsbWireLongName(16), "OS_USBPIPE_STATICIP");
    EXPECT_STREQ(OsUsbWireLongName(3), "OS_USBWIRE_3");
    EXPECT_STREQ(OsUsbWireShortName(9), "9");
    EXPECT_STREQ(OsUsbWireShortName(18), "???");
    EXPECT_STREQ(OsUsbWireLongName(-1), "???");
}

// Each byte that XML can't carry, or that could end the surrounding markup, becomes one "_", so
// the length doesn't change. The result is true when nothing had to be replaced.
TEST(UsbValue, HostileValuesAreMadeSafe)
{
    struct Case
    {
        std::string strIn;
        // True means the value will stand as plain element text, where "&" must go too. False
        // means it will stand inside a CDATA section, where "&" is harmless.
        bool blPlain;
        std::string strOut;
    };
    // In the third-closest threat to the markup, "x]]><ipv4>", the ">" after "]]" is replaced, so
    // the CDATA section can't be closed early. Malformed UTF-8 is replaced byte by byte: the three
    // bytes of a surrogate give three "_".
    const Case acase[] = {
        {"Scanner 42", false, "Scanner 42"},
        {"A&B", false, "A&B"},
        {"A&B", true, "A_B"},
        {"x]]><ipv4>6.6.6.6</ipv4>", false, "x]]__ipv4_6.6.6.6_/ipv4_"},
        {"<devicefilename>", true, "_devicefilename_"},
        {"tab\there\r\nnl", false, "tab_here__nl"},
        {"caf\xc3\xa9", false, "caf\xc3\xa9"},     // valid UTF-8 stays
        {"caf\xe9!", false, "caf_!"},               // a Latin-1 byte does not
        {"\xc0\xaf", false, "__"},                  // overlong
        {"\xed\xa0\x80", false, "___"},             // surrogate
        {"\xef\xbf\xbf", false, "___"},             // U+FFFF
        {"\xf0\x9f\x93\xa0", false, "\xf0\x9f\x93\xa0"},
        {"\x7f", false, "_"},
    };
    for (const Case& c : acase)
    {
        // Hex keeps the trace readable, since some inputs hold control characters or broken UTF-8.
        SCOPED_TRACE(TqvHex(c.strIn.data(), c.strIn.size()));
        char szOut[64];
        bool blSame = OsUsbXmlValue(szOut, sizeof(szOut), c.strIn.c_str(), c.blPlain, "test");
        EXPECT_EQ(std::string(szOut), c.strOut);
        EXPECT_EQ(blSame, c.strIn == c.strOut);
        // The value is wrapped the way its blPlain form is meant to be used, then xmllint judges
        // the document independently of the expected text in the table.
        std::string strDoc = c.blPlain ? "<a>" + std::string(szOut) + "</a>"
                                       : "<a><![CDATA[" + std::string(szOut) + "]]></a>";
        auto [blWellFormed, strMessages] = TqvXmllint(strDoc);
        EXPECT_TRUE(blWellFormed) << strDoc << "\n" << strMessages;
    }
}

// A value is only ever replaced byte for byte, never cut: the text form takes
// any length whole, and a fixed field too small for the value is left empty
// (false, logged as such), never filled with a prefix.
TEST(UsbValue, ValuesAreNeverCut)
{
    // The "<" and a two-byte character are added when ii is a multiple of 97, which happens 21
    // times from 0 to 1940. With 1979 single letters that makes 1979 + 63 = 2042 bytes.
    std::string strLong;
    for (int ii = 0; ii < 2000; ++ii)
    {
        strLong += ii % 97 == 0 ? "<\xc3\xa9" : "n";
    }
    // Guards the test data itself: the text has to stay longer than 1024 bytes if the loop is ever
    // changed.
    ASSERT_GT(strLong.size(), 1024u);
    // The expected text differs just in its "<" bytes. The two-byte characters are valid UTF-8 and
    // must come through.
    std::string strSafe = strLong;
    for (char& ch : strSafe)
    {
        ch = ch == '<' ? '_' : ch;
    }
    struct Case
    {
        std::string strIn;
        std::string strOut;
    };
    const Case acase[] = {
        {std::string(2000, 'd'), std::string(2000, 'd')},
        {strLong, strSafe},
    };
    for (const Case& c : acase)
    {
        // The old content shows that the result replaces the string and isn't added to it.
        std::string strOut = "stale";
        EXPECT_EQ(OsUsbXmlValue(&strOut, c.strIn.c_str(), false, "test"), c.strIn == c.strOut);
        EXPECT_EQ(strOut, c.strOut);
        // One byte more than the input is enough even when characters are replaced, because
        // replacing keeps the length.
        std::vector<char> vchOut(c.strIn.size() + 1, 'x');
        EXPECT_EQ(OsUsbXmlValue(vchOut.data(), vchOut.size(), c.strIn.c_str(), false, "test"), c.strIn == c.strOut);
        EXPECT_EQ(std::string(vchOut.data()), c.strOut) << "a field just large enough";
    }
    std::string strOut = "stale";
    // Null counts as an empty value that needed no change: true, and the old text is cleared.
    EXPECT_TRUE(OsUsbXmlValue(&strOut, nullptr, true, "test"));
    EXPECT_EQ(strOut, "");

    TqvLogCapture capture;
    // Each value is four bytes long and needs a fifth for the terminator. Cutting the first one to
    // fit would also split its two-byte character.
    for (const char* sz : {"ab\xc3\xa9", "abcd", "a<cd"})
    {
        SCOPED_TRACE(sz);
        char szSmall[4];
        std::memset(szSmall, 'x', sizeof(szSmall));
        EXPECT_FALSE(OsUsbXmlValue(szSmall, sizeof(szSmall), sz, false, "smallfield"));
        // All four bytes are compared, so leftovers of the 'x' fill or of the value behind a
        // leading zero would be found.
        EXPECT_EQ(std::string(szSmall, sizeof(szSmall)), std::string(sizeof(szSmall), '\0')) << "never a prefix";
    }
    EXPECT_TRUE(capture.Contains("usbpnp>>> value does not fit its field...<smallfield> 4"));
    EXPECT_FALSE(capture.Contains("unsafe value replaced...<smallfield>"))
        << "a value that does not fit is not reported as replaced";
    // "a<c" and its terminator take exactly four bytes, so this one fits. False here means
    // "replaced", not "too long"; a caller can tell the two apart by whether the field is empty.
    char szFits[4];
    EXPECT_FALSE(OsUsbXmlValue(szFits, sizeof(szFits), "a<c", false, "fitfield"));
    EXPECT_STREQ(szFits, "a_c");
    EXPECT_TRUE(capture.Contains("unsafe value replaced...<fitfield> <a_c>"));
}

TEST(UsbValue, PortsAndAddresses)
{
    for (const char* sz : {"1", "80", "65535", "5000"})
    {
        EXPECT_TRUE(OsUsbPortIsValid(sz)) << sz;
    }
    for (const char* sz : {"", "0", "65536", "-1", "+80", "80 ", "8o", "123456", "0x50"})
    {
        EXPECT_FALSE(OsUsbPortIsValid(sz)) << sz;
    }
    EXPECT_FALSE(OsUsbPortIsValid(nullptr));
    EXPECT_TRUE(OsUsbIpv4IsValid("192.168.1.20"));
    for (const char* sz : {"", "192.168.001.020", "1.2.3", "1.2.3.4<", "::1", "host"})
    {
        EXPECT_FALSE(OsUsbIpv4IsValid(sz)) << sz;
    }
}

// The 16-bit ids of the device texts and replies: the forms the system and
// scanners write, the bound, and the wider values a cast would cut to a valid
// id. Empty is no id and says nothing; a refused text is logged by its field.
TEST(UsbValue, IdsAreSixteenBitsNeverCut)
{
    struct Case
    {
        const char* szId;
        uint32_t u32Id;
        const char* szLog;
    };
    // Zero is the result for "0x0000", for an empty text and for each refused one, so the log line
    // is what tells them apart. Cut to 16 bits, 0x1004a9 would pass for 0x04a9.
    const Case acase[] = {
        {"0x04a9", 0x4a9, nullptr},
        {"04A9", 0x4a9, nullptr},
        {"0XFFFF", 0xffff, nullptr},
        {"0x0000", 0, nullptr},
        {"", 0, nullptr},
        {"0x10000", 0, "number refused...<pid> <0x10000> out of range"},
        {"0x1004a9", 0, "number refused...<pid> <0x1004a9> out of range"},
        {"-1", 0, "number refused...<pid> <-1> out of range"},
        {"0x", 0, "number refused...<pid> <0x> not a number"},
        {" 04a9", 0, "number refused...<pid> < 04a9> not a number"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szId);
        TqvLogCapture capture;
        EXPECT_EQ(OsUsbIdNumber(c.szId, "pid"), c.u32Id);
        if (c.szLog)
        {
            EXPECT_TRUE(capture.Contains(c.szLog)) << capture.Text();
        }
        else
        {
            EXPECT_FALSE(capture.Contains("number refused")) << capture.Text();
        }
    }
    EXPECT_EQ(OsUsbIdNumber(nullptr, "vid"), 0u);
}
} // namespace

namespace
{
// The result is 2 for session aware and 1 for not. A configured 1 or 2 decides alone; the other
// values tried, "", "0" and "3", leave it to the system. Then it takes a version code of at least
// 15, a product other than a workstation and session 0 to get 2.
TEST(UsbSession, SessionAwareDecisionTable)
{
    struct Case
    {
        const char* szForced;
        uint32_t u32Version;
        uint32_t u32Product;
        uint32_t u32Session;
        int32_t i32Result;
    };
    const Case acase[] = {
        {"", 18, OS_PLAT_PRODUCT_WORKSTATION, 0, 1},  // a workstation
        {"0", 18, OS_PLAT_PRODUCT_SERVER, 1, 1},      // a user session on a server
        {"3", 18, OS_PLAT_PRODUCT_SERVER, 0, 2},      // a service on a server
        {"", 14, OS_PLAT_PRODUCT_SERVER, 0, 1},       // too old a release
        {"", 15, OS_PLAT_PRODUCT_DOMAINCONTROLLER, 0, 2},
        {"1", 18, OS_PLAT_PRODUCT_SERVER, 0, 1},      // forced off
        {"2", 18, OS_PLAT_PRODUCT_WORKSTATION, 1, 2}, // forced on
        {"0x2", 6, OS_PLAT_PRODUCT_WORKSTATION, 1, 2},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szForced) + " " + std::to_string(c.u32Version) + " " +
                     std::to_string(c.u32Product) + " " + std::to_string(c.u32Session));
        // Starts from the real identity and changes three fields, so the rest stays plausible for
        // the services.
        OsPlatIdentity osplatidentity = OsPlatIdentityGet();
        osplatidentity.u32VersionCode = c.u32Version;
        osplatidentity.u32ProductType = c.u32Product;
        osplatidentity.u32SessionId = c.u32Session;
        OsPlatIdentitySetForTest(&osplatidentity); // the services read it when they start
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        g_poscfg->Set(OS_CFGSECTION_MAIN, 101, c.szForced);
        // The decision is remembered after the first query. Without this reset each row would get
        // the answer of the row before.
        OsUsbFileFlagSessionAwareResetForTest();
        EXPECT_EQ(OsUsbFileFlagSessionAware(), c.i32Result);
        // A domain controller counts as a server too, and the configured override has no influence
        // on this answer.
        EXPECT_EQ(OsUsbIsServerProduct(), c.u32Product != OS_PLAT_PRODUCT_WORKSTATION);
        // Kept: a later change of the item changes nothing.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 101, c.i32Result == 1 ? "2" : "1");
        EXPECT_EQ(OsUsbFileFlagSessionAware(), c.i32Result);
        // The services are stopped in each round, so that the next start picks up the next row's
        // identity.
        OsServicesStop();
    }
    // Ends the replacement, so that later tests don't run with the last row's identity.
    OsPlatIdentitySetForTest(nullptr);
}

// The dump writes to the log and to the console, in two different layouts, and to neither while
// debugging is off.
TEST(UsbDump, LinesOnlyWhileDebugging)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    auto p = NewRecord();
    p->eosusbwire = OS_USBWIRE_ETHER;
    // Wider than 16 bits on purpose: the dump below must show just the low part, 0x04a9.
    p->lVid = 0x104a9;
    std::strcpy(p->szModelName, "Model");
    // The 21 bytes are three texts with their terminators (5 + 6 + 9) and the literal's closing
    // zero, which ends the list.
    std::memcpy(p->achTxt, "sn=1\0mdl=X\0vid=04a9\0", 21);
    static const char s_szTool[] = "/opt/acme/qumtxt";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, s_szTool);
    {
        TqvLogCapture capture(0);
        testing::internal::CaptureStdout();
        OsUsbFindDump("NET Add", p.get());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing without debug, the console neither";
        EXPECT_FALSE(capture.Contains("NET Add"));
    }
    {
        TqvLogCapture capture(1);
        testing::internal::CaptureStdout();
        OsUsbFindDump("NET Add", p.get());
        std::string strConsole = testing::internal::GetCapturedStdout();
        std::string strLog = capture.Text();
        EXPECT_NE(strLog.find("*** NET Add ***"), std::string::npos);
        EXPECT_NE(strLog.find("eosusbwire.................................OS_USBWIRE_ETHER 0"), std::string::npos);
        EXPECT_NE(strLog.find("Version/VID/PID/Rev........................0x0 0x04a9 0x0000 0x0000"), std::string::npos);
        // Counts the "Text" lines by searching on from one byte behind each hit. Three are
        // expected: one for each entry, none for the empty text that ends the block.
        size_t sizetTexts = 0;
        for (size_t sizet = strLog.find("Text......................................."); sizet != std::string::npos;
             sizet = strLog.find("Text.......................................", sizet + 1))
        {
            ++sizetTexts;
        }
        EXPECT_EQ(sizetTexts, 3u);
        // The entries keep the order they have in the block.
        EXPECT_LT(strLog.find("sn=1"), strLog.find("vid=04a9"));
        // The console layout has a shorter row of dots, ends its lines with "\r\n" and leaves out
        // the number behind the wire name.
        EXPECT_NE(strConsole.find("\r\n*** NET Add ***\r\neosusbwire..............................OS_USBWIRE_ETHER\r\n"),
                  std::string::npos);
        EXPECT_NE(strConsole.find("Text....................................mdl=X\r\n"), std::string::npos);
    }
    OsServicesStop();
}
} // namespace
