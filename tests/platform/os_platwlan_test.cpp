// The readers of nmcli's terse output, and the on-link test that decides
// which multicast DNS answers are taken.
#include "os_platmdns.h"
#include "os_platwlan.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace
{
TEST(PlatWlan, NmcliTerseFields)
{
    struct Case
    {
        const char* szLine;
        std::vector<std::string> vstr;
    };
    // The second row is the text a\:b:c\\d: once C++ has read the literal. A backslash makes the
    // next character plain, so the first colon stays in "a:b" and the double backslash becomes one
    // in "c\d"; the last colon opens one more, empty field. An empty line likewise gives one empty
    // field, not none.
    const Case acase[] = {
        {"wlan0:wifi", {"wlan0", "wifi"}},
        {"a\\:b:c\\\\d:", {"a:b", "c\\d", ""}},
        {"", {""}},
        {"x\r\n", {"x"}},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsPlatWlanNmFields(c.szLine), c.vstr) << c.szLine;
    }
}

TEST(PlatWlan, NmcliNetworkList)
{
    // IN-USE, SSID-HEX, SIGNAL, SECURITY as "nmcli -t" prints them.
    const std::string strOutput = "*:5363616E31:80:\n"
                                  " :486F6D65:54:WPA2\n"
                                  " ::30:WPA2\n"                     // hidden network: no name
                                  " :4:20:\n"                        // odd hex
                                  " :zz:20:\n"                       // no hex
                                  " :" + std::string(66, 'a') + ":1:\n" // 33 bytes
                                  "garbage\n"
                                  " :3C2F3E:10:WPA1 WPA2";           // "</>" without a final line end
    const std::vector<OsPlatWlanNetwork> vnetwork = OsPlatWlanNmParseNetworks(strOutput);
    // Three of the eight lines survive: the first, the second and the last. The 66 digits would
    // make 33 bytes, one over the 32 an SSID can have. This must be an ASSERT, as the lines below
    // index the vector.
    ASSERT_EQ(vnetwork.size(), 3u);
    EXPECT_EQ(std::string(vnetwork[0].vu8Ssid.begin(), vnetwork[0].vu8Ssid.end()), "Scan1");
    EXPECT_TRUE(vnetwork[0].blConnected);
    EXPECT_EQ(vnetwork[0].i32Signal, 80);
    EXPECT_EQ(std::string(vnetwork[1].vu8Ssid.begin(), vnetwork[1].vu8Ssid.end()), "Home");
    EXPECT_FALSE(vnetwork[1].blConnected);
    EXPECT_EQ(vnetwork[1].strSecurity, "WPA2");
    EXPECT_EQ(std::string(vnetwork[2].vu8Ssid.begin(), vnetwork[2].vu8Ssid.end()), "</>");
    EXPECT_EQ(vnetwork[2].strSecurity, "WPA1 WPA2");
}

TEST(PlatMdns, SourceOnTheAdaptersLink)
{
    struct Case
    {
        const char* szSource;
        const char* szAdapter;
        uint8_t u8Prefix;
        bool blOnLink;
    };
    // The /25 row shows that bits are compared, not whole bytes: 129 is 10000001 and 10 is
    // 00001010, so they differ in the 25th bit, though a /24 would take them as one link.
    const Case acase[] = {
        {"169.254.77.2", "169.254.77.1", 16, true},
        {"169.254.200.9", "169.254.77.1", 16, true},
        {"169.253.77.2", "169.254.77.1", 16, false},
        {"192.168.1.77", "192.168.1.10", 24, true},
        {"192.168.2.77", "192.168.1.10", 24, false},
        {"192.168.1.129", "192.168.1.10", 25, false},
        {"10.0.0.1", "10.0.0.1", 0, true},          // no prefix known: only the adapter itself
        {"10.0.0.2", "10.0.0.1", 0, false},
        {"fe80::1234", "2001:db8::1", 64, true},    // link-local is always on the link
        {"2001:db8::77", "2001:db8::1", 64, true},
        {"2001:db8:1::77", "2001:db8::1", 64, false},
    };
    for (const Case& c : acase)
    {
        const bool blIpv6 = std::string(c.szSource).find(':') != std::string::npos;
        // Sixteen bytes hold either family; an IPv4 address fills the first four and the rest stay
        // zero. The source's colon picks the family for both, so a row mixing families stops at
        // the second ASSERT.
        uint8_t abSource[16] = {}, abAdapter[16] = {};
        ASSERT_EQ(inet_pton(blIpv6 ? AF_INET6 : AF_INET, c.szSource, abSource), 1);
        ASSERT_EQ(inet_pton(blIpv6 ? AF_INET6 : AF_INET, c.szAdapter, abAdapter), 1);
        EXPECT_EQ(OsPlatMdnsOnLink(blIpv6, abSource, abAdapter, c.u8Prefix), c.blOnLink) << c.szSource;
    }
}
} // namespace
