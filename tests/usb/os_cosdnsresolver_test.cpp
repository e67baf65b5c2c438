// The resolver: literal addresses, names from the service's net.list, and DNS
// answers from a small server the test runs on loopback (never the machine's
// resolver or a real name).
#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_platdns.h"
#include "tqv_dnsserver.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
class DnsResolver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsUsbListsFile(m_szNetList, sizeof(m_szNetList), "net.list", false, true);
        ASSERT_NE(m_szNetList[0], 0);
    }
    void TearDown() override
    {
        OsPlatDnsSetServerForTest(nullptr, 0);
        OsFileDelete(m_szNetList, OS_FILETYPE_FILE, false, false);
        OsServicesStop();
    }
    std::string Resolve(const char* a_szHost)
    {
        COsDnsResolver osdnsresolver;
        char szAddress[32] = "x";
        int32_t i32 = osdnsresolver.QueryA(a_szHost, szAddress, sizeof(szAddress));
        EXPECT_EQ(i32 == 0, szAddress[0] != 0) << a_szHost;
        return szAddress;
    }
    char m_szNetList[512] = "";
};

std::string Device(const char* a_szWire, const char* a_szMdnsName, const char* a_szIpv4)
{
    return std::string("\t<device>\r\n\t\t<group>models</group>\r\n\t\t<") + a_szWire + ">\r\n\t\t\t<mdnsname><![CDATA[" +
           a_szMdnsName + "]]></mdnsname>\r\n\t\t\t<ipv4><![CDATA[" + a_szIpv4 + "]]></ipv4>\r\n\t\t</" + a_szWire +
           ">\r\n\t</device>\r\n";
}

TEST_F(DnsResolver, AddressesAndNetListNames)
{
    // A server that answers nothing we ask: the net.list answers must come first.
    OsPlatDnsSetServerForTest("127.0.0.1", 9);
    TqvWriteFile(m_szNetList, "<devicelist>\r\n" + Device("staticip", "SCAN42._scanner._tcp.local", "10.0.0.1") +
                                  Device("usb", "SCAN42._scanner._tcp.local", "10.0.0.2") +
                                  Device("ether", "bogus._scanner._tcp.local", "10.0.0.3<ipv4>") +
                                  Device("ether", "SCAN42._scanner._tcp.local", "10.0.0.4") +
                                  Device("wifi", "Printer.lan._scanner._tcp", "10.0.0.5") + "</devicelist>");
    struct Case
    {
        const char* szHost;
        const char* szAddress;
    };
    const Case acase[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"scan42.local", "10.0.0.4"}, // staticip and usb devices are never used
        {"scan42", "10.0.0.4"},       // no dot: ".local" is tried too
        {"SCAN42.LOCAL", "10.0.0.4"},
        {"printer.lan", "10.0.0.5"},
        {"printer", ""},              // has no ".local" form in the list
        {"bogus.local", ""},          // its address is no address
        {"192.168.001.020", ""},      // not an address in its own form, and unknown
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(Resolve(c.szHost), c.szAddress) << c.szHost;
    }
    COsDnsResolver osdnsresolver;
    EXPECT_EQ(osdnsresolver.QueryA(nullptr, nullptr, 0), 1);
}

// A list far beyond any real one is not read at all (the folder is open to
// every user), while one just below that size still answers.
TEST_F(DnsResolver, AnOversizedNetListIsNotRead)
{
    OsPlatDnsSetServerForTest("127.0.0.1", 9);
    const std::string strList =
        "<devicelist>\r\n" + Device("ether", "SCAN42._scanner._tcp.local", "10.0.0.4") + "</devicelist>";
    for (uintmax_t u64Size : {uintmax_t{1} << 20, (uintmax_t{1} << 20) + 1})
    {
        TqvWriteFile(m_szNetList, strList);
        std::filesystem::resize_file(m_szNetList, u64Size); // a zero-filled tail
        EXPECT_EQ(Resolve("scan42.local"), u64Size > (uintmax_t{1} << 20) ? "" : "10.0.0.4") << u64Size;
    }
}

TEST_F(DnsResolver, AnswersOfADnsServer)
{
    TqvDnsServer dnsserver;
    ASSERT_TRUE(dnsserver.Start());

    EXPECT_EQ(Resolve("plain.test"), "10.9.8.7");
    EXPECT_EQ(Resolve("scan.test"), "10.1.2.3") << "the A record, not the CNAME before it";
    TqvLogCapture capture(1);
    EXPECT_EQ(Resolve("cname.test"), "");
    EXPECT_EQ(Resolve("missing.test"), "");
    EXPECT_TRUE(capture.Contains("DnsQuery_UTF8 failed...<missing.test>"));
}

TEST(DnsAddress, ConversionsByFamily)
{
    uint8_t au8[16];
    char szText[64];
    EXPECT_EQ(OsDnsStringToAddress(2, "10.1.2.3", au8), 1);
    EXPECT_STREQ(OsDnsAddressToString(2, au8, szText, sizeof(szText)), "10.1.2.3");
    EXPECT_EQ(OsDnsStringToAddress(23, "fe80::1", au8), 1);
    EXPECT_STREQ(OsDnsAddressToString(23, au8, szText, sizeof(szText)), "fe80::1");
    EXPECT_EQ(OsDnsStringToAddress(10, "fe80::1", au8), 0) << "only the families 2 and 23";
    EXPECT_EQ(OsDnsAddressToString(10, au8, szText, sizeof(szText)), nullptr);
    EXPECT_EQ(OsDnsStringToAddress(2, "192.168.001.020", au8), 0);
    EXPECT_EQ(OsDnsStringToAddress(2, "fe80::1", au8), 0);
}
} // namespace
