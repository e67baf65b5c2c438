// A scanner's "SystemStatus" reply: its values as read (numbers, hexadecimal
// ids, percent-decoded texts made safe, addresses checked), the device
// entries built from it, and golden device-list texts of fixture replies.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_coswebapi.h"
#include "os_platclock.h"
#include "tqv_dnsserver.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Each test runs with the services and its own DNS server up. Google Test calls TearDown even
// after a failed ASSERT in SetUp, so every call there must also work when SetUp stopped half way.
class WebApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // Names are asked of the tests' own DNS server, never the machine's.
        ASSERT_TRUE(m_dnsserver.Start());
        // Divides the sleeps of the retry waits for the time of one test. The setting outlives the
        // fixture object, hence the reset to 1 in TearDown.
        OsPlatSleepSetDivisorForTest(1000);
    }
    void TearDown() override
    {
        // Without this reset the lookup function of the reverse-name test would still answer in
        // later tests. The golden lists need plain.test, a name which FakeNameOfAddress does not
        // give.
        COsWebApi::SetNameOfAddressForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Google Test builds a new fixture object for each test, so no test sees the server of
    // another. As a member it is destroyed after TearDown has run, so it outlives the stop of the
    // services.
    TqvDnsServer m_dnsserver;
};

// Members are given as JSON text, separated by commas and without one at either end. Nothing is
// escaped here, so percent codes such as %00 reach Load exactly as written in a table.
std::string Reply(const std::string& a_strMembers)
{
    return "{\"SystemStatus\":{" + a_strMembers + "}}";
}

TEST_F(WebApi, LoadReadsDecodesAndChecksTheValues)
{
    // The fields after the members are what the record must hold after Load. A null szLog means
    // only that the log is not looked at for that row.
    struct Case
    {
        const char* szName;
        std::string strMembers;
        uint32_t u32Vid;
        const char* szDisplayName;
        const char* szEth0IpAddress;
        const char* szSerialNum;
        const char* szLog;
    };
    // The rows keep only a pointer to this text, so the string has to be declared before the table
    // and live as long as it. With its ending zero it takes 64 bytes, the most the field can hold.
    const std::string strSerial63(63, 'S');
    // One character more needs 65 bytes. The record then keeps its former serial number whole,
    // rather than a cut-off one, and the log names 64 twice.
    const std::string strSerial64(64, 'S');
    // The replacement works on decoded text: %3Cb%3Ex%5D%5D%3E becomes <b>x]]> and then _b_x]]_,
    // so both angle brackets are replaced while the square ones stay. A decoded zero byte becomes
    // an underscore too, so a%00b gives a_b and does not end after the a. Carriage return and line
    // feed are replaced one by one, which gives two underscores.
    const Case acase[] = {
        {"hexadecimal with 0x", "\"Vid\":\"0x04A9\"", 0x4a9, "", "1.1.1.1", "old", nullptr},
        {"hexadecimal without 0x", "\"Vid\":\"04a9\"", 0x4a9, "", "1.1.1.1", "old", nullptr},
        {"upper-case prefix", "\"Vid\":\"0X4a9\"", 0x4a9, "", "1.1.1.1", "old", nullptr},
        {"percent-encoded blank", "\"DisplayName\":\"My%20Scanner\"", 0, "My Scanner", "1.1.1.1", "old", nullptr},
        {"markup decoded", "\"DisplayName\":\"%3Cb%3Ex%5D%5D%3E\"", 0, "_b_x]]_", "1.1.1.1", "old",
         "usbpnp>>> unsafe value replaced..."},
        {"a decoded NUL", "\"DisplayName\":\"a%00b\"", 0, "a_b", "1.1.1.1", "old", "usbpnp>>> unsafe value replaced..."},
        {"control bytes", "\"DisplayName\":\"a%0D%0Ab\"", 0, "a__b", "1.1.1.1", "old",
         "usbpnp>>> unsafe value replaced..."},
        {"address", "\"ETH0_IP_ADDRESS\":\"10.0.0.7\"", 0, "", "10.0.0.7", "old", nullptr},
        {"no address", "\"ETH0_IP_ADDRESS\":\"10.0.0.7%3Cx\"", 0, "", "1.1.1.1", "old", "usbpnp>>> not an address..."},
        {"text that just fits", "\"SerialNum\":\"" + strSerial63 + "\"", 0, "", "1.1.1.1", strSerial63.c_str(),
         nullptr},
        {"text too long", "\"SerialNum\":\"" + strSerial64 + "\"", 0, "", "1.1.1.1", "old",
         "destination is too small...64 64"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsWebApiSystemStatus status{};
        // The record starts with values that differ from an empty one, so the checks can tell a
        // value that was kept from one that was cleared or newly set.
        std::strcpy(status.szEth0IpAddress, "1.1.1.1");
        std::strcpy(status.szSerialNum, "old");
        std::strcpy(status.szDisplayName, "old");
        // No row names Pid, so this 7 must be gone after every load: a missing number is written
        // as 0 and does not keep its old value.
        status.u32Pid = 7;
        // Every key asked for is set or emptied; the ones of the case keep
        // the record's value only when refused.
        std::string strMembers = c.strMembers;
        // A missing key would empty the address and look like a wrong result in rows about
        // something else. The added text starts with a comma, so a row must have at least one
        // member of its own.
        if (strMembers.find("ETH0_IP_ADDRESS") == std::string::npos)
        {
            strMembers += ",\"ETH0_IP_ADDRESS\":\"1.1.1.1\"";
        }
        if (strMembers.find("SerialNum") == std::string::npos)
        {
            strMembers += ",\"SerialNum\":\"old\"";
        }
        // Must exist before Load is called, as the messages of that call are looked up in it. A
        // new one for each row keeps a message from an earlier row from satisfying a later one.
        TqvLogCapture capture;
        // The last argument is false so that the record is not cleared first. With true, the rows
        // with refused texts could not show that the old value stays.
        ASSERT_TRUE(COsWebApi::Load(Reply(strMembers).c_str(), &status, false));
        EXPECT_EQ(status.u32Vid, c.u32Vid);
        EXPECT_EQ(status.u32Pid, 0u) << "a missing key is 0";
        EXPECT_STREQ(status.szDisplayName, c.szDisplayName);
        EXPECT_STREQ(status.szEth0IpAddress, c.szEth0IpAddress);
        EXPECT_STREQ(status.szSerialNum, c.szSerialNum);
        if (c.szLog)
        {
            EXPECT_TRUE(capture.Contains(c.szLog)) << capture.Text();
        }
    }

    OsWebApiSystemStatus status{};
    // A number may come bare, as the 1 here, or as a quoted text, as the -2. Both forms must end
    // up in the same kind of signed field.
    ASSERT_TRUE(COsWebApi::Load(Reply("\"USB_HOST_CONNECTED\":1,\"LOW_POWER_MODE\":\"-2\",\"UserMode\":\"admin\"").c_str(),
                                &status, true));
    EXPECT_EQ(status.iUsbHostConnected, 1);
    EXPECT_EQ(status.iLowPowerMode, -2);
    EXPECT_STREQ(status.szUserMode, "admin");
    std::strcpy(status.szHostName, "kept");
    TqvLogCapture capture;
    // The text breaks off inside the object, so nothing can be read from it. Load returns false,
    // logs the whole text between angle brackets and leaves the record as it was.
    EXPECT_FALSE(COsWebApi::Load("{\"SystemStatus\":{", &status, false));
    EXPECT_TRUE(capture.Contains("usbpnp>>> Load failed...<{\"SystemStatus\":{>"));
    EXPECT_STREQ(status.szHostName, "kept") << "cleared only with the flag";
    // This text is broken as well, but the flag is set. The clearing does not depend on a
    // successful load, so a caller who sets it loses the old values even when false comes back.
    EXPECT_FALSE(COsWebApi::Load("[1,", &status, true));
    EXPECT_STREQ(status.szHostName, "");
}

// The ids are the ones the golden replies carry, so there the folder and the wire tell the entries
// apart. Fields not set here start as zero or empty text, and the caller adds the ones that belong
// to its wire.
OsUsbFind Known(eosusbwire a_eosusbwire, const char* a_szFolder)
{
    OsUsbFind r{};
    r.eosusbwire = a_eosusbwire;
    r.lVid = 0x4a9;
    r.lPid = 0x1a2b;
    r.bValid = 1;
    std::strcpy(r.szGroup, "models");
    std::strcpy(r.szDeviceType, "adf");
    std::strcpy(r.szModelName, "M1");
    std::strcpy(r.szFolder, a_szFolder);
    return r;
}

// The devices already known: usb ones of two folders, a Wi-Fi one and an
// Ethernet one with their addresses and ports.
void FillList(COsDeviceList* a_posdevicelist, bool a_blWifi, bool a_blEther)
{
    OsUsbFind r = Known(OS_USBWIRE_USB, "fam");
    std::strcpy(r.szDevicefilename, "usbscan0");
    a_posdevicelist->LinkCreate(&r);
    // Same ids as the first entry but another folder. No golden text has usbscan1 in it, so a list
    // that took this entry too would not match.
    r = Known(OS_USBWIRE_USB, "other");
    std::strcpy(r.szDevicefilename, "usbscan1");
    a_posdevicelist->LinkCreate(&r);
    if (a_blWifi)
    {
        // Assigning a whole new record also drops the device file name of the usb entry before it.
        // The ports come back in the static entry of the golden text, the adapter names and the
        // ssid in the access point entry.
        r = Known(OS_USBWIRE_WIFI, "fam");
        std::strcpy(r.szIpv4, "192.168.0.10");
        std::strcpy(r.szLockPortIn, "9100");
        std::strcpy(r.szEventPortIn, "9102");
        r.lAdapterIndex = 3;
        std::strcpy(r.szNicGuid, "{G}");
        std::strcpy(r.szNicFriendlyName, "wlan0");
        OsUsbSsidFromString(&r.osusbssid, "net");
        a_posdevicelist->LinkCreate(&r);
    }
    if (a_blEther)
    {
        // No event port is set for this one, which is why the golden static entry for Ethernet
        // ends after lockportin while the Wi-Fi one also has eventportin.
        r = Known(OS_USBWIRE_ETHER, "fam");
        std::strcpy(r.szIpv4, "10.9.8.7");
        std::strcpy(r.szLockPortIn, "9100");
        r.lAdapterIndex = 2;
        a_posdevicelist->LinkCreate(&r);
    }
}

// Every expected device starts with this text, with the values set by Known. It is a plain
// character array, so it is ready before the strings below are joined from it at program start.
const char s_szHead[] = "\t<device>\r\n"
                        "\t\t<group>models</group>\r\n"
                        "\t\t<devicetype>adf</devicetype>\r\n"
                        "\t\t<model><![CDATA[M1]]></model>\r\n"
                        "\t\t<devicefriendlyname><![CDATA[]]></devicefriendlyname>\r\n"
                        "\t\t<folder><![CDATA[fam]]></folder>\r\n"
                        "\t\t<vqscannerservice>true</vqscannerservice>\r\n";
// The ids are written with 0x and four lower-case digits, whichever way the reply spelled them:
// 04a9, 0x04a9 and 0x04A9 all give 0x04a9. The two texts stay empty because no test entry sets
// them.
const char s_szIds[] = "\t\t\t<vid>0x04a9</vid>\r\n"
                       "\t\t\t<pid>0x1a2b</pid>\r\n"
                       "\t\t\t<mfg><![CDATA[]]></mfg>\r\n"
                       "\t\t\t<mdl><![CDATA[]]></mdl>\r\n";
// The usb entry has no serial number element, although the replies it is compared for do carry
// SerialNum.
const std::string s_strUsb = std::string(s_szHead) + "\t\t<usb>\r\n" + s_szIds +
                             "\t\t\t<devicefilename><![CDATA[usbscan0]]></devicefilename>\r\n"
                             "\t\t</usb>\r\n"
                             "\t</device>\r\n";
// With WIFI_MODE as AP the entry describes the network itself: net appears as text and byte by
// byte in hexadecimal, 6e 65 74. The host name of the reply is not used here.
const std::string s_strWifiAccessPoint = std::string(s_szHead) + "\t\t<wifi>\r\n" + s_szIds +
                                         "\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n"
                                         "\t\t\t<nicfriendlyname><![CDATA[wlan0]]></nicfriendlyname>\r\n"
                                         "\t\t\t<nicguid>{G}</nicguid>\r\n"
                                         "\t\t\t<ssidname><![CDATA[net]]></ssidname>\r\n"
                                         "\t\t\t<ssidnamehex><![CDATA[6e6574]]></ssidnamehex>\r\n"
                                         "\t\t\t<ssidadhoc>true</ssidadhoc>\r\n"
                                         "\t\t\t<ipdns><![CDATA[192.168.0.10]]></ipdns>\r\n"
                                         "\t\t\t<ipv4><![CDATA[192.168.0.10]]></ipv4>\r\n"
                                         "\t\t</wifi>\r\n"
                                         "\t</device>\r\n";
// With WIFI_MODE as STA the ssid elements stay but are empty, and the network card and ipv4
// elements are gone. In their place comes the name built from HostName, scan1 followed by
// ._scanner._tcp.local.
const std::string s_strWifiStation = std::string(s_szHead) + "\t\t<wifi>\r\n" + s_szIds +
                                     "\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n"
                                     "\t\t\t<ssidname></ssidname>\r\n"
                                     "\t\t\t<ssidnamehex></ssidnamehex>\r\n"
                                     "\t\t\t<ssidadhoc></ssidadhoc>\r\n"
                                     "\t\t\t<ipdns><![CDATA[192.168.0.10]]></ipdns>\r\n"
                                     "\t\t\t<mdnsname><![CDATA[scan1._scanner._tcp.local]]></mdnsname>\r\n"
                                     "\t\t</wifi>\r\n"
                                     "\t</device>\r\n";
// Serves both Wi-Fi cases, as the static entry does not depend on the mode. With no reverse name
// found, ipdns repeats the address.
const std::string s_strStaticWifi = std::string(s_szHead) + "\t\t<staticip>\r\n" + s_szIds +
                                    "\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n"
                                    "\t\t\t<ipdns><![CDATA[192.168.0.10]]></ipdns>\r\n"
                                    "\t\t\t<ipv4><![CDATA[192.168.0.10]]></ipv4>\r\n"
                                    "\t\t\t<lockportin>9100</lockportin>\r\n"
                                    "\t\t\t<eventportin>9102</eventportin>\r\n"
                                    "\t\t</staticip>\r\n"
                                    "\t</device>\r\n";
// HostName comes as scan%20one and is written here with a real blank, so the name is built from
// the decoded text.
const std::string s_strEther = std::string(s_szHead) + "\t\t<ether>\r\n" + s_szIds +
                               "\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n"
                               "\t\t\t<ipdns><![CDATA[10.9.8.7]]></ipdns>\r\n"
                               "\t\t\t<mdnsname><![CDATA[scan one._scanner._tcp.local]]></mdnsname>\r\n"
                               "\t\t</ether>\r\n"
                               "\t</device>\r\n";
// Here the reverse lookup gives a name: ipdns holds plain.test while ipv4 keeps the address it was
// found for.
const std::string s_strStaticEther = std::string(s_szHead) + "\t\t<staticip>\r\n" + s_szIds +
                                     "\t\t\t<serialnumber><![CDATA[SN1]]></serialnumber>\r\n"
                                     "\t\t\t<ipdns><![CDATA[plain.test]]></ipdns>\r\n"
                                     "\t\t\t<ipv4><![CDATA[10.9.8.7]]></ipv4>\r\n"
                                     "\t\t\t<lockportin>9100</lockportin>\r\n"
                                     "\t\t</staticip>\r\n"
                                     "\t</device>\r\n";

// The ids are 16 bits and the numbers 32: each at its bound, one over, and
// the forms a cast would wrap into a valid value, as a scanner may send them.
TEST_F(WebApi, NumbersOfTheReplyAreRangeCheckedNeverWrapped)
{
    // Unlike in the first table, a null szLog is checked as well: no refusal may be logged for
    // such a row.
    struct Case
    {
        std::string strMembers;
        uint32_t u32Vid;
        uint32_t u32Pid;
        int32_t i32UsbHost;
        const char* szLog;
    };
    // Cut to 16 bits, 0x1FFFF would become 0xFFFF and -1 would too; cut to 32 bits, 0x1000004a9
    // would become the valid 0x4a9 and 4294967297 would become 1. All of these have to end as 0.
    // Text after the digits, even one blank, refuses the whole value instead of using the part
    // before it.
    const Case acase[] = {
        {"\"Vid\":\"0xFFFF\",\"Pid\":\"ffff\"", 0xffff, 0xffff, 0, nullptr},
        {"\"Vid\":\"0x10000\",\"Pid\":\"0x1FFFF\"", 0, 0, 0, "number refused...<Pid> <0x1FFFF> out of range"},
        {"\"Vid\":\"0x123456789\"", 0, 0, 0, "number refused...<Vid> <0x123456789> out of range"},
        {"\"Vid\":\"0x1000004a9\"", 0, 0, 0, "number refused...<Vid> <0x1000004a9> out of range"},
        {"\"Vid\":\"-1\"", 0, 0, 0, "number refused...<Vid> <-1> out of range"},
        {"\"Vid\":\"04a9 \"", 0, 0, 0, "number refused...<Vid> <04a9 > not a number"},
        {"\"Vid\":\"x4a9\"", 0, 0, 0, "number refused...<Vid> <x4a9> not a number"},
        {"\"USB_HOST_CONNECTED\":\"2147483647\"", 0, 0, INT32_MAX, nullptr},
        {"\"USB_HOST_CONNECTED\":\"-2147483648\"", 0, 0, INT32_MIN, nullptr},
        {"\"USB_HOST_CONNECTED\":\"2147483648\"", 0, 0, 0, "number refused...<USB_HOST_CONNECTED> <2147483648>"},
        {"\"USB_HOST_CONNECTED\":\"4294967297\"", 0, 0, 0, "number refused...<USB_HOST_CONNECTED> <4294967297>"},
        {"\"USB_HOST_CONNECTED\":\"1abc\"", 0, 0, 0, "number refused...<USB_HOST_CONNECTED> <1abc> not a number"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strMembers);
        OsWebApiSystemStatus status{};
        // No row expects 7, so a number that Load left alone shows up at once. A refused number
        // becomes 0, unlike a refused text, which keeps its old value.
        status.u32Vid = 7;
        status.u32Pid = 7;
        status.iUsbHostConnected = 7;
        TqvLogCapture capture;
        ASSERT_TRUE(COsWebApi::Load(Reply(c.strMembers).c_str(), &status, false));
        EXPECT_EQ(status.u32Vid, c.u32Vid);
        EXPECT_EQ(status.u32Pid, c.u32Pid);
        EXPECT_EQ(status.iUsbHostConnected, c.i32UsbHost);
        if (c.szLog)
        {
            EXPECT_TRUE(capture.Contains(c.szLog)) << capture.Text();
        }
        else
        {
            EXPECT_FALSE(capture.Contains("number refused")) << capture.Text();
        }
    }
}

TEST_F(WebApi, GoldenDeviceListsOfFixtureReplies)
{
    // The flags choose which known devices FillList adds, and szHost is the host text handed to
    // BuildOsUsbFindArray. The text must match the finished list to the last byte.
    struct Case
    {
        const char* szName;
        std::string strReply;
        const char* szHost;
        bool blWifi;
        bool blEther;
        std::vector<int32_t> vi32Wires; // of entries 1, 2, 4 and 16
        const char* szStaticHost;       // the static entry's host name
        std::string strText;
    };
    // An entry in the array is not yet an entry in the text: the last three cases fill 1, 2, 4 and
    // 16, but Wi-Fi cases print no ether and the Ethernet case no wifi. The first case knows
    // devices on all wires and still gets usb alone, as its reply has no address and its host is
    // empty.
    const Case acase[] = {
        {"no host name: the usb entry alone",
         Reply("\"USB_HOST_CONNECTED\":1,\"Vid\":\"0x04a9\",\"Pid\":\"0x1A2B\",\"SerialNum\":\"SN1\""), "", true, true,
         {1, 0, 0, 0}, "", "<devicelist>\r\n" + s_strUsb + "</devicelist>"},
        {"access point, static address without a reverse name",
         Reply("\"WIFI_IP_ADDRESS\":\"192.168.0.10\",\"WIFI_MODE\":\"AP\",\"Vid\":\"04a9\",\"Pid\":\"1a2b\","
               "\"HostName\":\"scan1\",\"SerialNum\":\"SN1\""),
         "192.168.0.10", true, false, {1, 2, 4, 16}, "192.168.0.10",
         "<devicelist>\r\n" + s_strUsb + s_strWifiAccessPoint + s_strStaticWifi + "</devicelist>"},
        {"station",
         Reply("\"WIFI_IP_ADDRESS\":\"192.168.0.10\",\"WIFI_MODE\":\"STA\",\"Vid\":\"04a9\",\"Pid\":\"1a2b\","
               "\"HostName\":\"scan1\",\"SerialNum\":\"SN1\""),
         "192.168.0.10", true, false, {1, 2, 4, 16}, "192.168.0.10",
         "<devicelist>\r\n" + s_strUsb + s_strWifiStation + s_strStaticWifi + "</devicelist>"},
        {"ethernet, static address with a reverse name",
         Reply("\"ETH0_IP_ADDRESS\":\"10.9.8.7\",\"WIFI_MODE\":\"STA\",\"Vid\":\"0x04A9\",\"Pid\":\"1a2b\","
               "\"HostName\":\"scan%20one\",\"SerialNum\":\"SN1\""),
         "10.9.8.7", false, true, {1, 2, 4, 16}, "plain.test",
         "<devicelist>\r\n" + s_strUsb + s_strEther + s_strStaticEther + "</devicelist>"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsWebApiSystemStatus status{};
        ASSERT_TRUE(COsWebApi::Load(c.strReply.c_str(), &status, true));
        COsDeviceList osdevicelist;
        FillList(&osdevicelist, c.blWifi, c.blEther);
        OsUsbFind* aosusbfind = COsWebApi::BuildOsUsbFindArray(&status, &osdevicelist, c.szHost);
        ASSERT_NE(aosusbfind, nullptr);
        std::vector<int32_t> vi32Wires;
        // The wire value of a filled entry equals its index, and 0 marks an unused one. Collecting
        // the four in a vector makes a failure print all of them together.
        for (int iIndex : {1, 2, 4, 16})
        {
            vi32Wires.push_back(aosusbfind[iIndex].eosusbwire);
        }
        EXPECT_EQ(vi32Wires, c.vi32Wires);
        // The places between the used ones, such as 3 and 8, must stay empty, so that code walking
        // the whole array meets no stray entry.
        for (uint32_t u32Index = 0; u32Index < OS_WEBAPI_ENTRIES; ++u32Index)
        {
            if (u32Index != 1 && u32Index != 2 && u32Index != 4 && u32Index != 16)
            {
                EXPECT_EQ(aosusbfind[u32Index].eosusbwire, 0) << u32Index;
            }
        }
        EXPECT_STREQ(aosusbfind[16].szIpdns, c.szStaticHost);
        char* szText = COsWebApi::CreateDeviceList(&status, aosusbfind, &osdevicelist);
        ASSERT_NE(szText, nullptr);
        // Tabs and line ends count in this comparison, and nothing follows the closing devicelist
        // tag.
        EXPECT_EQ(std::string(szText), c.strText);
        // Both the text and the array belong to the caller and are released with OS_MEM_FREE once
        // the checks have read them.
        OS_MEM_FREE(szText);
        OS_MEM_FREE(aosusbfind);
    }
}

// The reverse lookup of the static entry: tried again after a temporary
// failure, three times at most; a name with markup counts as none.
int g_iCalls = 0;
// Kept global because the lookup function is a plain function without room for test data. It must
// hold at least one answer, since the index is limited to size() - 1.
std::vector<int32_t> g_vi32Answers;
int32_t FakeNameOfAddress(const char*, char* a_szOut, size_t a_sizetOut)
{
    // Once the answers run out the last one repeats: a single 11002 stands for a lookup that fails
    // on every try.
    int32_t i32 = g_vi32Answers[std::min<size_t>(static_cast<size_t>(g_iCalls), g_vi32Answers.size() - 1)];
    ++g_iCalls;
    std::snprintf(a_szOut, a_sizetOut, "%s", i32 == 0 ? "again.test" : i32 == 1 ? "a<b>.test" : "");
    // The 1 exists only in these tests. It is returned as 0, so the caller sees a successful
    // lookup and has to notice the markup in the name by itself.
    return i32 == 1 ? 0 : i32;
}

TEST_F(WebApi, ReverseNameIsAskedAgainOnlyAfterATemporaryFailure)
{
    COsWebApi::SetNameOfAddressForTest(FakeNameOfAddress);
    struct Case
    {
        const char* szName;
        std::vector<int32_t> vi32Answers; // 1: a name with markup
        int iCalls;
        const char* szIpdns;
        const char* szLog;
    };
    // In the fourth row a second call would find again.test, so the single call and the bare
    // address prove that 11001 is not retried. In the last row the lookup succeeds, but the name
    // is refused and logged with the same 11001. Whenever no name is found, the entry falls back
    // to its address.
    const Case acase[] = {
        {"found at once", {0}, 1, "again.test", nullptr},
        {"found on the third try", {11002, 11002, 0}, 3, "again.test", nullptr},
        {"never found", {11002}, 3, "10.9.8.7", "usbpnp>>> getnameinfo(10.9.8.7) failed...11002"},
        {"no name", {11001, 0}, 1, "10.9.8.7", "usbpnp>>> getnameinfo(10.9.8.7) failed...11001"},
        {"a name with markup", {1}, 1, "10.9.8.7", "usbpnp>>> getnameinfo(10.9.8.7) failed...11001"},
    };
    OsWebApiSystemStatus status{};
    ASSERT_TRUE(COsWebApi::Load(Reply("\"ETH0_IP_ADDRESS\":\"10.9.8.7\",\"Vid\":\"04a9\",\"Pid\":\"1a2b\","
                                      "\"HostName\":\"scan1\",\"SerialNum\":\"SN1\"")
                                    .c_str(),
                                &status, true));
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // The counter is also the index into the answers, so it must go back to 0 before each
        // build or the case would start in the middle of its list.
        g_iCalls = 0;
        g_vi32Answers = c.vi32Answers;
        COsDeviceList osdevicelist;
        FillList(&osdevicelist, false, true);
        TqvLogCapture capture;
        OsUsbFind* aosusbfind = COsWebApi::BuildOsUsbFindArray(&status, &osdevicelist, "10.9.8.7");
        ASSERT_NE(aosusbfind, nullptr);
        EXPECT_EQ(g_iCalls, c.iCalls);
        EXPECT_STREQ(aosusbfind[16].szIpdns, c.szIpdns);
        if (c.szLog)
        {
            EXPECT_TRUE(capture.Contains(c.szLog)) << capture.Text();
        }
        OS_MEM_FREE(aosusbfind);
    }
    // A host text other than the entry's address is not looked up.
    g_iCalls = 0;
    COsDeviceList osdevicelist;
    FillList(&osdevicelist, false, true);
    // The answers of the last case are still in place, so a lookup would work and be counted. The
    // count of 0 therefore shows that none was tried, and the given host text is used unchanged.
    OsUsbFind* aosusbfind = COsWebApi::BuildOsUsbFindArray(&status, &osdevicelist, "scan1.example");
    ASSERT_NE(aosusbfind, nullptr);
    EXPECT_EQ(g_iCalls, 0);
    EXPECT_STREQ(aosusbfind[16].szIpdns, "scan1.example");
    OS_MEM_FREE(aosusbfind);
}
} // namespace
