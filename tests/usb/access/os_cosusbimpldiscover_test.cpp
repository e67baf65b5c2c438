// Static-address model discovery against fake network scanners on
// loopback: the model that the scanner's lock reply names, written with the
// caller's host and ports; scanners that do not answer, answer garbage, an
// unknown model or hostile texts; caller texts refused before anything is
// sent; and the device object as it was before the call.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplnetconn.h"
#include "os_platclock.h"
#include "os_platdns.h"
#include "tqv_devicelibrary.h"
#include "tqv_fakenetscanner.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kKeyLockInRead = 210; // ForceNetTimeoutLockInRead

// Builds one library entry. The wire name becomes the element around the children, and the
// children go in as they are, so they must already be well-formed.
std::string Device(const std::string& a_strModel, const std::string& a_strWire, const std::string& a_strChildren)
{
    return "<device><group>models</group><devicetype>adf</devicetype><model><![CDATA[" + a_strModel +
           "]]></model><devicefriendlyname><![CDATA[Acme " + a_strModel +
           "]]></devicefriendlyname><folder><![CDATA[acme]]></folder><vqscannerservice>true</vqscannerservice><" + a_strWire +
           ">" + a_strChildren + "</" + a_strWire + "></device>";
}

// The children of a staticip entry. Vendor id and manufacturer are the same for each model, so the
// product id is what tells two entries apart.
std::string Staticip(const std::string& a_strPid, const std::string& a_strMdl, const std::string& a_strLockOut,
                     const std::string& a_strLockIn, const std::string& a_strEvent)
{
    return "<vid>0x04a9</vid><pid>" + a_strPid + "</pid><mfg>Acme</mfg><mdl>" + a_strMdl +
           "</mdl><lockportout>" + a_strLockOut + "</lockportout><lockportin>" + a_strLockIn +
           "</lockportin><eventportin>" + a_strEvent + "</eventportin>";
}

// One element of a device text, opening tag to closing tag.
std::string Element(const std::string& a_strText, const std::string& a_strTag)
{
    // Finds plain tags only, without attributes, and takes the first of each. A missing tag gives
    // an empty text, which then fails the comparison in the test.
    const size_t sizetOpen = a_strText.find("<" + a_strTag + ">");
    const size_t sizetClose = a_strText.find("</" + a_strTag + ">");
    if (sizetOpen == std::string::npos || sizetClose == std::string::npos)
    {
        return "";
    }
    // The closing tag is the name plus three characters, as in "</mdl>" with 3 + 3 = 6, so the
    // result includes both tags.
    return a_strText.substr(sizetOpen, sizetClose + a_strTag.size() + 3 - sizetOpen);
}

// Wraps a scripted answer in the envelope of a lock reply, so that the cases spell out only what
// lies inside the resourcelock element.
std::string Lock(const std::string& a_strInside)
{
    return "<task><header><taskid>0</taskid></header><body><resourcelock>" + a_strInside +
           "</resourcelock></body></task>";
}

// Puts the device object between a family library on disk and scanners on loopback. The order in a
// test matters: a scanner must run before its port numbers exist, and Families writes those
// numbers into the library that the discovery reads.
class StaticipDiscovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        // Shortens the waits by a factor of 1000. The setting is not part of the fixture, so
        // TearDown puts it back to 1.
        OsPlatSleepSetDivisorForTest(1000);
        OsUsbNetConnEchoResetForTest();
        // The configuration keeps the pointers: the texts live in the fixture.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_strCommon.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, m_strSystem.c_str());
        // A scanner that keeps silent fails the lock after this long.
        g_poscfg->Set(OS_CFGSECTION_MAIN, kKeyLockInRead, "300");
        std::filesystem::create_directories(m_tempdir.Join("system"));
    }
    void TearDown() override
    {
        // One test lends the object the fixture's own m_osusbinfo. If an assertion ends that test
        // early the pointer is still set, so it is taken back here before the object is destroyed.
        if (m_posusb && m_posusb->m_posusbimpl && m_posusb->m_posusbimpl->m_posusbinfo == &m_osusbinfo)
        {
            m_posusb->m_posusbimpl->m_posusbinfo = nullptr;
        }
        // The object goes while the services still run; as a fixture member it would otherwise
        // outlive them.
        m_posusb.reset();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // The family library knows a usb model and the static-address models N500
    // (pid 0x1906, whose ports are scanner A's) and N700 (pid 0x1907, whose
    // configured ports are 9101 to 9103: nothing of the test listens there).
    void Families(const std::string& a_strLockOut, const std::string& a_strLockIn, const std::string& a_strEvent,
                  bool a_blStaticip = true)
    {
        // The usb model comes first on purpose of the order: the first staticip model is then not
        // the first entry of the list.
        std::string strList = Device("U100", "usb", "<vid>0x04a9</vid><pid>0x1001</pid>");
        if (a_blStaticip)
        {
            // N500 has to stand before N700, because a call without ports uses those of the first
            // staticip model, and these must lead to the test's scanner.
            strList += Device("N500", "staticip", Staticip("0x1906", "N500 net", a_strLockOut, a_strLockIn, a_strEvent)) +
                       Device("N700", "staticip", Staticip("0x1907", "N700 net", "9101", "9102", "9103"));
        }
        ASSERT_TRUE(TqvWriteDeviceLibrary(m_tempdir.Join("system/acme/lib/device.so"),
                                          "<devdevicelist><![CDATA[<devicelist>" + strList +
                                              "</devicelist>]]></devdevicelist>"));
    }
    // Gives null when the scanner does not start, so each test asserts the pointer before it asks
    // for a port. The scanner lives as long as the test holds the pointer.
    std::unique_ptr<TqvFakeNetScanner> Scanner(const std::vector<std::string>& a_vstrOptions)
    {
        auto pscanner = std::make_unique<TqvFakeNetScanner>();
        if (!pscanner->Start(a_vstrOptions))
        {
            return nullptr;
        }
        return pscanner;
    }
    // Creates the device object on first use and gives the same one afterwards, so a test can
    // start its scanners and write the library first.
    COsUsbImpl& Impl()
    {
        if (!m_posusb)
        {
            m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique", nullptr,
                                                nullptr, 0, nullptr, 0);
        }
        return *m_posusb->m_posusbimpl;
    }
    // Through the object's implementation: the status and the text.
    EOSSTS Discover(const char* a_szHost, const char* a_szLockOut, const char* a_szLockIn, const char* a_szEvent,
                    std::string* a_pstrText, uint32_t a_ulSize = 8192)
    {
        // The buffer is one byte longer than the size passed on, and that last byte must keep its
        // 'x'. The fill also gives an empty result its meaning: a call that wrote nothing would
        // come back as a row of x's.
        std::vector<char> vch(a_ulSize + 1, 'x');
        EOSSTS eossts = Impl().DiscoverStaticipModel(a_szHost, a_szLockOut, a_szLockIn, a_szEvent, vch.data(), a_ulSize);
        *a_pstrText = std::string(vch.data(), strnlen(vch.data(), a_ulSize));
        EXPECT_EQ(vch[a_ulSize], 'x') << "written beyond the size";
        return eossts;
    }
    // Reads the scanner's own count of locks, which shows how many exchanges got as far as a lock.
    static long long Locks(TqvFakeNetScanner& a_scanner)
    {
        return TqvFakeNetScanner::Field(a_scanner.Command("lock"), "locks");
    }
    // Reads the request count of the lock-out port. It backs the claim that nothing was sent,
    // which the lock count alone could not, as a request may arrive without leading to a lock.
    static long long LockRequests(TqvFakeNetScanner& a_scanner)
    {
        return TqvFakeNetScanner::Field(a_scanner.Command("stat lockout"), "count");
    }

    // Must be declared before the two paths below, whose initialisers call it; members are
    // initialised in the order of their declaration.
    TqvTempDir m_tempdir;
    const std::string m_strCommon = m_tempdir.Join("common");
    const std::string m_strSystem = m_tempdir.Join("system");
    OsUsbInfo m_osusbinfo{};
    std::unique_ptr<COsUsb> m_posusb;
};

// Goes through the shell's own method and checks which source each part of the text has: the model
// comes from the ids in the reply, the host from the caller, and each port from the caller if
// given, else from the library.
TEST_F(StaticipDiscovery, TheModelTheScannerNamesIsWrittenWithTheCallersHostAndPorts)
{
    // A is an N500 and its ports are the configured ones; B is an N700 that
    // is only reached through the ports the caller gives.
    auto pscannerA = Scanner({"--vid", "0x04a9", "--pid", "0x1906"});
    // B states its ids without the 0x prefix and in capitals. It is recognised as N700 only if 4A9
    // and 1907 are read as the hexadecimal numbers 0x04a9 and 0x1907.
    auto pscannerB = Scanner({"--vid", "4A9", "--pid", "1907"});
    ASSERT_TRUE(pscannerA && pscannerB);
    const std::string strAOut = std::to_string(pscannerA->Port("lockout"));
    const std::string strAIn = std::to_string(pscannerA->Port("lockin"));
    const std::string strBOut = std::to_string(pscannerB->Port("lockout"));
    const std::string strBIn = std::to_string(pscannerB->Port("lockin"));
    // Only A's ports enter the library, so B can be reached only when the caller names its ports.
    Families(strAOut, strAIn, "7001");
    TqvClosedPort closedport;
    const std::string strClosed = std::to_string(closedport.m_iPort);

    struct Case
    {
        const char* szWhat;
        const char* szLockOut;
        const char* szLockIn;
        const char* szEvent;
        const char* szModel; // null: nothing found
        std::string strLockOut, strLockIn, strEvent;
    };
    // A port of "0", "00" or an empty text counts as not given, just like null. Each port is
    // decided by itself: an event port of 6002 alone leaves both lock ports as configured.
    const Case acase[] = {
        {"no ports: the first staticip model's", nullptr, nullptr, nullptr, "N500", strAOut, strAIn, "7001"},
        {"\"0\" and empty keep the model's", "0", "", "00", "N500", strAOut, strAIn, "7001"},
        {"the caller's ports reach B", strBOut.c_str(), strBIn.c_str(), "6001", "N700", strBOut, strBIn, "6001"},
        {"an event port alone", nullptr, nullptr, "6002", "N500", strAOut, strAIn, "6002"},
        {"nothing listens", strClosed.c_str(), strClosed.c_str(), nullptr, nullptr, "", "", ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        TqvLogCapture logcapture;
        // Called only to create m_posusb, which the next call uses directly instead of going
        // through Discover.
        Impl();
        char szOut[8192];
        // Without the fill, an empty result could be a zero byte that happened to be on the stack.
        std::memset(szOut, 'x', sizeof(szOut));
        m_posusb->DiscoverStaticipModel("127.0.0.1", c.szLockOut, c.szLockIn, c.szEvent, szOut, sizeof(szOut));
        const std::string strText(szOut, strnlen(szOut, sizeof(szOut)));
        if (!c.szModel)
        {
            EXPECT_EQ(strText, "");
            EXPECT_TRUE(logcapture.Contains("usbpnp>>> DiscoverStaticipModel: no device found...")) << logcapture.Text();
            continue;
        }
        ASSERT_NE(strText, "") << logcapture.Text();
        EXPECT_EQ(Element(strText, "model"), std::string("<model><![CDATA[") + c.szModel + "]]></model>");
        EXPECT_EQ(Element(strText, "mdl"), std::string("<mdl><![CDATA[") + c.szModel + " net]]></mdl>");
        EXPECT_NE(strText.find("<staticip>"), std::string::npos);
        EXPECT_EQ(Element(strText, "ipdns"), "<ipdns><![CDATA[127.0.0.1]]></ipdns>");
        EXPECT_EQ(Element(strText, "lockportout"), "<lockportout>" + c.strLockOut + "</lockportout>");
        EXPECT_EQ(Element(strText, "lockportin"), "<lockportin>" + c.strLockIn + "</lockportin>");
        EXPECT_EQ(Element(strText, "eventportin"), "<eventportin>" + c.strEvent + "</eventportin>");
        // A search backwards from position 0 can match only there, so this checks that the text
        // begins with the element.
        EXPECT_EQ(strText.rfind("<device>", 0), 0u) << "the one device's element";
    }
    // Each exchange was released again: neither scanner is left held.
    EXPECT_EQ(TqvFakeNetScanner::Field(pscannerA->Command("lock"), "holder"), 0);
    EXPECT_EQ(TqvFakeNetScanner::Field(pscannerB->Command("lock"), "holder"), 0);
    // A answered the two cases without usable ports and the one with just an event port, which
    // makes 3. B answered the one case that names its ports, and the closed port reached neither.
    EXPECT_EQ(Locks(*pscannerA), 3);
    EXPECT_EQ(Locks(*pscannerB), 1);
}

// Feeds scripted replies to the discovery. Only a complete pair of vendor and product id
// identifies a model; the status beside them does not matter, and no other text of the reply may
// reach the result.
TEST_F(StaticipDiscovery, OnlyTheScannersIdsCountAndOnlyWhenTheyAreWhole)
{
    // Without ids of its own: every id comes from the scripted answer.
    auto pscanner = Scanner({});
    ASSERT_TRUE(pscanner);
    // The scanner sits on the ports of N500's entry, so each case is sent there, whichever model
    // the reply then names.
    Families(std::to_string(pscanner->Port("lockout")), std::to_string(pscanner->Port("lockin")), "7001");
    // Cut to the 31 bytes a reply's id is read into, this vendor id would
    // read 0x04a9; whole, its low 16 bits are 0x1234.
    const std::string strLongVid = "0x" + std::string(25, '0') + "04a9" + "1234";

    struct Case
    {
        const char* szWhat;
        std::string strReply; // the "reply" control command's arguments
        const char* szModel;  // null: the buffer stays empty
        bool blNoDevice;      // "no device found" is logged
    };
    // The long vendor id has 2 + 25 + 4 + 4 = 35 characters, and its first 31 end in 04a9. Cut
    // short, it would pair with 0x1906 and wrongly give N500, so it must count as no id at all.
    const Case acase[] = {
        {"never answers", "none", nullptr, true},
        {"closes the reply connection", "drop", nullptr, true},
        {"granted without ids", "success", nullptr, true},
        {"no XML at all", "body not xml at all", nullptr, true},
        {"bytes without a message header", "raw 00ff00ff41424344", nullptr, true},
        {"a vendor id without a product id", "body " + Lock("<status>success</status><vid>0x04a9</vid>"), nullptr, true},
        {"an id too long for its buffer",
         "body " + Lock("<status>success</status><vid>" + strLongVid + "</vid><pid>0x1906</pid>"), nullptr, true},
        {"a model nobody knows", "body " + Lock("<status>success</status><vid>0x04a9</vid><pid>0x1999</pid>"),
         nullptr, false},
        {"busy, but with the ids", "body " + Lock("<status>busy</status><vid>0x04a9</vid><pid>0x1907</pid>"), "N700",
         false},
        {"texts of its own beside the ids",
         "body " + Lock("<status>success</status><lockid>5</lockid><vid>0x04a9</vid><pid>0x1907</pid>"
                        "<mdl><![CDATA[EVIL]]></mdl><ipdns>evil.example</ipdns><lockportout>1</lockportout>"),
         "N700", false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        // An assertion, because after a failed command the case would run against some other
        // script than its own.
        ASSERT_TRUE(pscanner->Ok("reply " + c.strReply));
        TqvLogCapture logcapture;
        std::string strText;
        const EOSSTS eossts = Discover("127.0.0.1", nullptr, nullptr, nullptr, &strText);
        // Both failures return the same status, and this line tells them apart: it is logged when
        // no usable ids came back, but not when whole ids match no model in the library.
        EXPECT_EQ(logcapture.Contains("usbpnp>>> DiscoverStaticipModel: no device found..."), c.blNoDevice)
            << logcapture.Text();
        if (!c.szModel)
        {
            EXPECT_EQ(eossts, OS_STS_NOSUCHNODE);
            EXPECT_EQ(strText, "");
            continue;
        }
        EXPECT_EQ(eossts, OS_STS_SUCCESS) << logcapture.Text();
        EXPECT_EQ(Element(strText, "model"), std::string("<model><![CDATA[") + c.szModel + "]]></model>");
        // The name comes from the library entry, so the scanner's own mdl text is not taken over.
        EXPECT_EQ(Element(strText, "mdl"), std::string("<mdl><![CDATA[") + c.szModel + " net]]></mdl>");
        EXPECT_EQ(Element(strText, "ipdns"), "<ipdns><![CDATA[127.0.0.1]]></ipdns>");
        // The caller named no port, so the found model's own is written: 9101 from N700's entry,
        // although the request itself went to the port in N500's entry.
        EXPECT_EQ(Element(strText, "lockportout"), "<lockportout>9101</lockportout>");
        // The search is case-sensitive and the scripted reply holds both spellings, one in the
        // host and one in the model name, so both are looked for.
        EXPECT_EQ(strText.find("evil"), std::string::npos);
        EXPECT_EQ(strText.find("EVIL"), std::string::npos);
    }
    // Even after broken or busy replies the scanner must not be left with a holder.
    EXPECT_EQ(TqvFakeNetScanner::Field(pscanner->Command("lock"), "holder"), 0);
}

// The host is written into a CDATA section and the ports stand as bare element text, so a text
// that could end its element must be turned away. The scanner here would answer properly, which
// makes its zero counts at the end meaningful.
TEST_F(StaticipDiscovery, CallerTextsThatDoNotFitOrBreakTheTextAreRefusedBeforeAnythingIsSent)
{
    auto pscanner = Scanner({"--vid", "0x04a9", "--pid", "0x1906"});
    ASSERT_TRUE(pscanner);
    Families(std::to_string(pscanner->Port("lockout")), std::to_string(pscanner->Port("lockin")), "7001");
    // One character decides: 255 pass the length check and fail only when the name is looked up,
    // while 256 are refused as a bad argument.
    const std::string strHost255(255, 'h');
    const std::string strHost256(256, 'h');

    struct Case
    {
        const char* szWhat;
        const char* szHost;
        const char* szLockOut;
        const char* szEvent;
        EOSSTS eossts;
    };
    // The port rule is tried on the lock-out and event ports; the lock-in port is null in each
    // case. Only the last case passes the argument checks, hence its different status.
    const Case acase[] = {
        {"no host", nullptr, nullptr, nullptr, OS_STS_BADARGUMENT},
        {"an empty host", "", nullptr, nullptr, OS_STS_BADARGUMENT},
        {"a host one byte too long for its field", strHost256.c_str(), nullptr, nullptr, OS_STS_BADARGUMENT},
        {"a host that ends the CDATA", "127.0.0.1]]><ipdns>x", nullptr, nullptr, OS_STS_BADARGUMENT},
        {"a host with markup", "<scanner>", nullptr, nullptr, OS_STS_BADARGUMENT},
        {"a host with a line break", "127.0.0.1\r\nE 00000", nullptr, nullptr, OS_STS_BADARGUMENT},
        {"a port beyond 65535", "127.0.0.1", "70000", nullptr, OS_STS_BADARGUMENT},
        {"a port with letters", "127.0.0.1", "80a", nullptr, OS_STS_BADARGUMENT},
        {"a negative port", "127.0.0.1", nullptr, "-1", OS_STS_BADARGUMENT},
        {"a port with markup", "127.0.0.1", nullptr, "1</eventportin><x>", OS_STS_BADARGUMENT},
        {"a longest host that fits, but resolves to nothing", strHost255.c_str(), nullptr, nullptr,
         OS_STS_NOSUCHNODE},
    };
    // Names are never asked of the machine's resolver: a dead loopback port.
    OsPlatDnsSetServerForTest("127.0.0.1", 9);
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        TqvLogCapture logcapture;
        std::string strText;
        EXPECT_EQ(Discover(c.szHost, c.szLockOut, nullptr, c.szEvent, &strText), c.eossts) << logcapture.Text();
        // Discover fills the buffer beforehand, so an empty text shows that a refused call still
        // writes the terminator.
        EXPECT_EQ(strText, "");
    }
    {
        TqvLogCapture logcapture;
        // Called without the helper, since Discover always brings a buffer of its own.
        EXPECT_EQ(Impl().DiscoverStaticipModel("127.0.0.1", nullptr, nullptr, nullptr, nullptr, 100),
                  OS_STS_BADARGUMENT);
        char szOut[4] = "abc";
        EXPECT_EQ(Impl().DiscoverStaticipModel("127.0.0.1", nullptr, nullptr, nullptr, szOut, 0), OS_STS_BADARGUMENT);
        EXPECT_STREQ(szOut, "abc") << "a size of 0 writes nothing";
        // A null buffer and a size of 0 are reported with the same message, one for each call.
        EXPECT_EQ(logcapture.Count("usbpnp>>> DiscoverStaticipModel: no output buffer..."), 2u) << logcapture.Text();
    }
    // The test server is set outside the fixture and TearDown does not touch it, so it has to be
    // put back here.
    OsPlatDnsSetServerForTest(nullptr, 0);
    EXPECT_EQ(LockRequests(*pscanner), 0) << "nothing was sent";
    EXPECT_EQ(Locks(*pscanner), 0);
}

// The name serves two purposes that must stay apart: its address is used to connect, but the text
// keeps the name as the caller wrote it.
TEST_F(StaticipDiscovery, TheHostIsResolvedForTheConnectionAndWrittenAsGiven)
{
    auto pscanner = Scanner({"--vid", "0x04a9", "--pid", "0x1906"});
    ASSERT_TRUE(pscanner);
    Families(std::to_string(pscanner->Port("lockout")), std::to_string(pscanner->Port("lockin")), "7001");
    // The scanner service's network list knows the name.
    char szNetList[OS_PATH_SIZE] = "";
    // Asks for the path of the list instead of composing it, so that the test writes where the
    // lookup reads.
    OsUsbListsFile(szNetList, sizeof(szNetList), "net.list", false, true);
    ASSERT_NE(szNetList[0], 0);
    // The list holds myscan.local while the caller says myscan, so the lookup must also match the
    // name without its suffix. With the DNS server set to a dead port, the address can only come
    // from this list.
    TqvWriteFile(szNetList, "<devicelist><device><group>models</group><ether><mdnsname>myscan.local</mdnsname>"
                            "<ipv4>127.0.0.1</ipv4></ether></device></devicelist>");
    OsPlatDnsSetServerForTest("127.0.0.1", 9);
    {
        TqvLogCapture logcapture;
        std::string strText;
        ASSERT_EQ(Discover("myscan", nullptr, nullptr, nullptr, &strText), OS_STS_SUCCESS) << logcapture.Text();
        EXPECT_EQ(Element(strText, "ipdns"), "<ipdns><![CDATA[myscan]]></ipdns>");
        EXPECT_EQ(Element(strText, "ipv4"), "<ipv4><![CDATA[]]></ipv4>");
    }
    {
        TqvLogCapture logcapture;
        std::string strText;
        // Neither the list nor the dead server knows this name, so the call ends before a
        // connection is made.
        EXPECT_EQ(Discover("otherscan", nullptr, nullptr, nullptr, &strText), OS_STS_NOSUCHNODE);
        EXPECT_EQ(strText, "");
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> DiscoverStaticipModel: couldn't find anything for...<otherscan>"))
            << logcapture.Text();
    }
    OsPlatDnsSetServerForTest(nullptr, 0);
    // Only the first name led to the scanner.
    EXPECT_EQ(Locks(*pscanner), 1);
}

// The library decides first: even with ports from the caller that lead to a working scanner, a
// list without any staticip model ends the discovery before a request goes out.
TEST_F(StaticipDiscovery, WithoutAStaticipModelNothingIsSent)
{
    auto pscanner = Scanner({"--vid", "0x04a9", "--pid", "0x1906"});
    ASSERT_TRUE(pscanner);
    // Leaves only the usb model in the library. The port texts are not used in that case.
    Families("", "", "", false);
    TqvLogCapture logcapture;
    std::string strText;
    const std::string strOut = std::to_string(pscanner->Port("lockout"));
    const std::string strIn = std::to_string(pscanner->Port("lockin"));
    EXPECT_EQ(Discover("127.0.0.1", strOut.c_str(), strIn.c_str(), nullptr, &strText), OS_STS_NOSUCHNODE);
    EXPECT_EQ(strText, "");
    EXPECT_TRUE(logcapture.Contains("upbpnp>>> DiscoverStaticipModel: no staticip's found...")) << logcapture.Text();
    EXPECT_EQ(LockRequests(*pscanner), 0);
}

// Measures the text with a large buffer, then tries the exact limit and one byte below it.
TEST_F(StaticipDiscovery, AnOutputBufferThatIsTooSmallStaysEmpty)
{
    auto pscanner = Scanner({"--vid", "0x04a9", "--pid", "0x1906"});
    ASSERT_TRUE(pscanner);
    Families(std::to_string(pscanner->Port("lockout")), std::to_string(pscanner->Port("lockin")), "7001");
    std::string strText;
    ASSERT_EQ(Discover("127.0.0.1", nullptr, nullptr, nullptr, &strText), OS_STS_SUCCESS);
    // One byte more than the text, for its terminator.
    const uint32_t ulNeeded = static_cast<uint32_t>(strText.size() + 1);
    struct Case
    {
        uint32_t ulSize;
        EOSSTS eossts;
    };
    for (const Case& c : {Case{ulNeeded - 1, OS_STS_BUFFERTOOSMALL}, Case{ulNeeded, OS_STS_SUCCESS}})
    {
        SCOPED_TRACE(c.ulSize);
        std::string strSmall;
        EXPECT_EQ(Discover("127.0.0.1", nullptr, nullptr, nullptr, &strSmall, c.ulSize), c.eossts);
        // A buffer that is one byte short yields an empty text and not a cut one, so a caller
        // never gets half an element.
        EXPECT_EQ(strSmall, c.eossts == OS_STS_SUCCESS ? strText : "");
    }
}

// Discovery borrows the object for an exchange with a different device. Everything the object held
// for its own device must be the same afterwards, and an object that is locked or open may not be
// borrowed.
TEST_F(StaticipDiscovery, TheObjectIsLeftAsItWasAndAnObjectInUseIsRefused)
{
    auto pscanner = Scanner({"--vid", "0x04a9", "--pid", "0x1906", "--pipes", "bulkin,bulkout"});
    ASSERT_TRUE(pscanner);
    Families(std::to_string(pscanner->Port("lockout")), std::to_string(pscanner->Port("lockin")), "7001");
    COsUsbImpl& impl = Impl();
    // A device the object had chosen before: a usb scanner without lock pipes.
    OsUsbInfo& osusbinfo = m_osusbinfo;
    // These four values come back in the name of the lock file further down: usb, 04a9, 1001 and
    // U1.
    osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbinfo.osusbfind.lVid = 0x04a9;
    osusbinfo.osusbfind.lPid = 0x1001;
    std::strcpy(osusbinfo.osusbfind.szSerialNumber, "U1");
    // The object only borrows the fixture's record, so the pointer is set back to null at the end
    // of the test.
    impl.m_posusbinfo = &osusbinfo;
    // Easily recognised values in fields that a network exchange could overwrite for itself; each
    // is compared again after both runs.
    impl.m_osusbopen.ulLockTimeout = 1234;
    impl.m_aulSocketPort[OS_USBSOCKETPORT_BULKIN] = 4321;
    impl.m_aulSocketTimeout[OS_USBPIPE_LOCKIN] = 120000;
    const OsUsbInfo osusbinfoBefore = osusbinfo;

    // Twice: the first reply carries the inquiry, which must not change what
    // the object's own device will be asked.
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        std::string strText;
        ASSERT_EQ(Discover("127.0.0.1", nullptr, nullptr, nullptr, &strText), OS_STS_SUCCESS);
        // Checks the pointer as well as the content: the object must refer to the same record
        // again, not to an equal one.
        EXPECT_EQ(impl.m_posusbinfo, &osusbinfo);
        EXPECT_EQ(std::memcmp(&osusbinfo, &osusbinfoBefore, sizeof(osusbinfo)), 0);
        EXPECT_EQ(impl.m_lIsOpen.load(), 0);
        EXPECT_EQ(impl.IsDeviceLocked(), 0);
        EXPECT_EQ(impl.m_osusbopen.ulLockTimeout, 1234u);
        EXPECT_EQ(impl.m_osusbopen.aosusbopenpipe[OS_USBPIPE_LOCKIN].eosusbpipe, 0);
        EXPECT_EQ(impl.m_aulSocketPort[OS_USBSOCKETPORT_BULKIN], 4321u);
        // The exchange used a lock-out port, yet the object, which had none before, must not keep
        // it.
        EXPECT_EQ(impl.m_aulSocketPort[OS_USBSOCKETPORT_LOCKOUT], 0u);
        EXPECT_EQ(impl.m_aeosusbpipeOrder[0], 0);
        EXPECT_EQ(impl.m_aulSocketTimeout[OS_USBPIPE_LOCKIN], 120000u);
        // Still there after both runs, so the object's own device will be sent the inquiry when it
        // is locked.
        EXPECT_NE(impl.m_posxmltaskLockInquiry, nullptr);
        EXPECT_FALSE(impl.m_posfileDeviceLock->IsOpen()) << "no lock file of the discovery stays open";
    }
    // The object's own device is then locked on its own lock file.
    ASSERT_EQ(impl.DeviceLock(0, "Lock", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_NE(std::string(impl.m_szDeviceLockFile).find("usb04a91001U1.lock"), std::string::npos)
        << impl.m_szDeviceLockFile;

    // Locked, and then open: refused, nothing sent.
    const long long llRequests = LockRequests(*pscanner);
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        if (i == 1)
        {
            // Releases the lock before the open flag is set, so the second round shows that being
            // open is by itself enough for a refusal.
            ASSERT_EQ(impl.DeviceUnlock(1, 0), OS_STS_SUCCESS);
            // Only the flag is set and no device is opened, so it has to be cleared again below
            // before the object is destroyed.
            impl.m_lIsOpen.store(1);
        }
        TqvLogCapture logcapture;
        std::string strText;
        EXPECT_EQ(Discover("127.0.0.1", nullptr, nullptr, nullptr, &strText), OS_STS_BUSY);
        EXPECT_EQ(strText, "");
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> DiscoverStaticipModel: device is in use...")) << logcapture.Text();
        EXPECT_EQ(impl.m_posusbinfo, &osusbinfo);
    }
    impl.m_lIsOpen.store(0);
    EXPECT_EQ(LockRequests(*pscanner), llRequests);
    impl.m_posusbinfo = nullptr;
}

// The shell has nobody to pass the call to, but the caller must not mistake old buffer content for
// a found device.
TEST_F(StaticipDiscovery, AnObjectWithoutImplementationClearsTheBuffer)
{
    Impl();
    COsUsbImpl* posusbimpl = m_posusb->m_posusbimpl;
    m_posusb->m_posusbimpl = nullptr;
    // Once the shell's pointer is null nothing else owns the implementation, so the test deletes
    // it. The pointer stays null, and TearDown checks for that.
    delete posusbimpl;
    TqvLogCapture logcapture;
    // Begins with visible content, so a call that returned without touching the buffer would fail
    // the check.
    char szOut[16] = "left over";
    m_posusb->DiscoverStaticipModel("127.0.0.1", nullptr, nullptr, nullptr, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "");
    EXPECT_TRUE(logcapture.Contains("m_posusbimpl is null...")) << logcapture.Text();
}
} // namespace
