// Device-list texts in both directions: records written as list and pnp
// texts (hostile names included, every text well-formed for xmllint) and
// read back through the template of exported callbacks.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_platsymbol.h"
#include "tqv_dnsserver.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Starts from a record that the writer accepts: valid, with a group, a device type and a folder.
// The callback runs last, so it can override these; the wire stays 0 until it sets one.
std::unique_ptr<OsUsbFind> Record(const std::function<void(OsUsbFind&)>& a_fn)
{
    auto p = std::make_unique<OsUsbFind>();
    std::memset(p.get(), 0, sizeof(OsUsbFind));
    p->bValid = 1;
    std::strcpy(p->szGroup, "models");
    std::strcpy(p->szDeviceType, "adf");
    std::strcpy(p->szFolder, "acme");
    a_fn(*p);
    return p;
}

// Copies the records out while the list is locked and unlocks before returning, so the checks work
// on values that no longer depend on the list. The order of the list is kept, and the tests index
// by it.
std::vector<OsUsbFind> Records(COsDeviceList& a_osdevicelist)
{
    std::vector<OsUsbFind> v;
    for (OsUsbFind* p = a_osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = a_osdevicelist.LinkGetNext(p))
    {
        v.push_back(*p);
    }
    a_osdevicelist.LinkUnlock();
    return v;
}

// The plain list and the pnp text come from the same call, told apart by a_blPnp. With no buffer
// given the text is allocated and freed here. A null result fails the test but lets it go on with
// an empty string.
std::string Text(COsDeviceList* a_posdevicelist, bool a_blPnp, const OsUsbFind* a_posusbfindFilter = nullptr,
                 bool a_blFamily = false)
{
    char* sz = COsDeviceList::CreateDeviceList(a_posdevicelist, a_blPnp, nullptr, nullptr, 0, a_posusbfindFilter,
                                               a_blFamily);
    EXPECT_NE(sz, nullptr);
    std::string str = sz ? sz : "";
    if (sz)
    {
        OS_MEM_FREE(sz);
    }
    return str;
}

// The parser's messages are printed with the text, so a failure shows which byte broke the
// document.
void ExpectWellFormed(const std::string& a_strText)
{
    auto [blWellFormed, strMessages] = TqvXmllint(a_strText);
    EXPECT_TRUE(blWellFormed) << a_strText << "\n" << strMessages;
}

class DeviceListXml : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_TRUE(m_dnsserver.Start());
    }
    // Runs before the fixture's members are destroyed, so the services stop while the name server
    // still exists.
    void TearDown() override { OsServicesStop(); }
    TqvDnsServer m_dnsserver;
};

// Eight records go in: four ordinary ones, two with hostile values and two that must be left out.
// The list text is checked, read into a second list and compared by index. That works because the
// two left out stand last, so the six read back have the same indexes as in vp.
TEST_F(DeviceListXml, FourWiresAndHostileNamesRoundTrip)
{
    std::vector<std::unique_ptr<OsUsbFind>> vp;
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_USB;
        std::strcpy(r.szModelName, "Model A");
        std::strcpy(r.szDeviceFriendlyName, "Front desk");
        r.lVid = 0x4a9;
        r.lPid = 0x1234;
        std::strcpy(r.szMfg, "Acme & Sons");
        std::strcpy(r.szMdl, "A-1");
        std::strcpy(r.szSerialNumber, "SN1");
        std::strcpy(r.szDevicefilename, "usbscan0");
        r.eosusbversion = 0x200;
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_ETHER;
        std::strcpy(r.szGroup, "flatbed");
        std::strcpy(r.szDeviceType, "flatbedaccessory");
        std::strcpy(r.szModelName, "Model E");
        r.lVid = 0x5;
        r.lPid = 0x6;
        std::strcpy(r.szSerialNumber, "SN2");
        std::strcpy(r.szNicFriendlyName, "eth0");
        std::strcpy(r.szNicGuid, "{8F0E}");
        std::strcpy(r.szIpv4, "10.0.0.9");
        std::strcpy(r.szMdnsName, "Scan E._scanner._tcp.local");
        r.lAdapterIndex = 3;
        std::strcpy(r.szLockPortIn, "5000");
        std::strcpy(r.szLockPortOut, "5001");
        std::strcpy(r.szEventPortIn, "5002");
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_WIFI;
        std::strcpy(r.szDeviceType, "flatbedintegrated");
        std::strcpy(r.szModelName, "Model W");
        r.lVid = 0x7;
        r.lPid = 0x8;
        // Ten raw bytes, two of them angle brackets and one a control character. The length is
        // passed because such a name is not bound to be plain text.
        OsUsbSsidFromBytes(&r.osusbssid, reinterpret_cast<const uint8_t*>("home<net>\x01"), 10);
        std::strcpy(r.szSsidAdhoc, "true");
        std::strcpy(r.szIpv4, "10.0.0.10");
        std::strcpy(r.szLockPortOut, "5001");
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBPIPE_STATICIP;
        std::strcpy(r.szModelName, "Model S");
        r.lVid = 0x9;
        r.lPid = 0xa;
        std::strcpy(r.szIpdns, "plain.test");
        // A deliberately wrong address: writing the list has to replace it with the one that
        // plain.test resolves to.
        std::strcpy(r.szIpv4, "1.1.1.1");
        std::strcpy(r.szLockPortIn, "6000");
    }));
    vp.push_back(Record([](OsUsbFind& r) { // names a peer on the network chose
        r.eosusbwire = OS_USBWIRE_USB;
        // Tries to close the CDATA section with "]]>" and then to add an ipv4 element of its own.
        std::strcpy(r.szModelName, "x]]><ipv4>6.6.6.6</ipv4>");
        std::strcpy(r.szDeviceFriendlyName, "<devicefilename>evil</devicefilename>");
        std::strcpy(r.szSerialNumber, "sn\x01<&>");
        // A lone 0xe9 byte is not valid UTF-8, so it would make the document malformed if it were
        // written as it is.
        std::strcpy(r.szMfg, "caf\xe9");
        r.lVid = 0xb;
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_ETHER;
        r.lVid = 0xc;
        std::strcpy(r.szNicGuid, "{g&<x>}");
        std::strcpy(r.szMdnsName, "a]]>b<ipv4>6.6.6.6</ipv4>");
        // None of these four values is a usable address or port: a stray bracket twice, a number
        // above 65535, and a hexadecimal form where decimal is expected. All four read back as
        // empty.
        std::strcpy(r.szIpv4, "10.0.0.1<");
        std::strcpy(r.szLockPortIn, "80<");
        std::strcpy(r.szLockPortOut, "99999");
        std::strcpy(r.szEventPortIn, "0x50");
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_USB;
        r.bValid = 0; // not written
    }));
    vp.push_back(Record([](OsUsbFind& r) {
        r.eosusbwire = OS_USBWIRE_USB;
        r.szGroup[0] = 0; // not written
    }));
    COsDeviceList osdevicelist;
    for (auto& p : vp)
    {
        ASSERT_TRUE(osdevicelist.LinkCreate(p.get()));
    }

    std::string strList = Text(&osdevicelist, false);
    ExpectWellFormed(strList);
    // A find from the end, limited to position 0, is a test for the beginning. It pins the line
    // ends, the tabs and the group as first element of a device.
    EXPECT_EQ(strList.rfind("<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n", 0), 0u) << strList;
    // The tail is 25 characters: a tab, 9 for the device end tag, 2 for the line end and 13 for
    // the root end tag. One more line end would shift it and fail.
    EXPECT_EQ(strList.substr(strList.size() - 25), "\t</device>\r\n</devicelist>") << "no line end after the root";
    std::string strPnp = Text(&osdevicelist, true);
    ExpectWellFormed(strPnp);
    EXPECT_NE(strPnp.find("<wire>staticip</wire>"), std::string::npos);
    // The ad hoc flag has its value in the pnp text, while the plain list writes the element
    // empty. That is why the record read back from the list later has no flag.
    EXPECT_NE(strPnp.find("<ssidadhoc>true</ssidadhoc>"), std::string::npos);
    EXPECT_NE(strList.find("<ssidadhoc></ssidadhoc>"), std::string::npos);
    EXPECT_NE(strList.find("<ipdns><![CDATA[10.0.0.9]]></ipdns>"), std::string::npos) << "ipv4 stands in for ipdns";
    for (auto& p : vp)
    {
        char szXml[8192];
        // A record that is not to be written still gives true, with an empty text; false is kept
        // for a text that does not fit.
        ASSERT_TRUE(OsUsbDeviceXml(szXml, sizeof(szXml), p.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
        if (p->bValid && p->szGroup[0])
        {
            // The one-device text names its wire first, unlike the list form, which starts with
            // the group.
            EXPECT_EQ(std::string(szXml).rfind("<device>\r\n\t\t<wire>", 0), 0u) << szXml;
            ExpectWellFormed(szXml);
        }
        else
        {
            EXPECT_STREQ(szXml, "");
        }
    }
    // The staticip record's name was resolved, outside the lock, into the list.
    std::vector<OsUsbFind> vWritten = Records(osdevicelist);
    EXPECT_STREQ(vWritten[3].szIpv4, "10.9.8.7");

    COsDeviceList osdevicelistRead;
    ASSERT_EQ(osdevicelistRead.Load(false, strList.c_str()), OS_STS_SUCCESS);
    std::vector<OsUsbFind> v = Records(osdevicelistRead);
    // Eight records less the invalid one and the one without a group.
    ASSERT_EQ(v.size(), 6u);
    for (size_t ii = 0; ii < v.size(); ++ii)
    {
        SCOPED_TRACE(ii);
        const OsUsbFind& r = v[ii];
        const OsUsbFind& w = *vp[ii];
        EXPECT_EQ(r.eosusbwire, w.eosusbwire);
        EXPECT_EQ(r.bValid, 1);
        EXPECT_STREQ(r.szGroup, w.szGroup);
        EXPECT_STREQ(r.szDeviceType, w.szDeviceType);
        EXPECT_STREQ(r.szFolder, "acme");
        EXPECT_EQ(r.lVid, w.lVid);
        EXPECT_EQ(r.lPid, w.lPid);
    }
    EXPECT_STREQ(v[0].szModelName, "Model A");
    EXPECT_STREQ(v[0].szDeviceFriendlyName, "Front desk");
    EXPECT_STREQ(v[0].szMfg, "Acme & Sons");
    EXPECT_STREQ(v[0].szMdl, "A-1");
    EXPECT_STREQ(v[0].szSerialNumber, "SN1");
    EXPECT_STREQ(v[0].szDevicefilename, "usbscan0");
    EXPECT_EQ(v[0].eosusbversion, 0x200u);
    EXPECT_STREQ(v[1].szNicFriendlyName, "eth0");
    EXPECT_STREQ(v[1].szNicGuid, "{8F0E}");
    EXPECT_STREQ(v[1].szIpv4, "10.0.0.9");
    // The host was never set in the original record; reading fills it from the address.
    EXPECT_STREQ(v[1].szHost, "10.0.0.9");
    EXPECT_STREQ(v[1].szMdnsName, "Scan E._scanner._tcp.local");
    EXPECT_EQ(v[1].lAdapterIndex, 3u);
    EXPECT_STREQ(v[1].szLockPortIn, "5000");
    EXPECT_STREQ(v[1].szLockPortOut, "5001");
    EXPECT_STREQ(v[1].szEventPortIn, "5002");
    // The readable name loses its brackets and control character in the text, so the hex form is
    // what brings the ten bytes back: 3c and 3e are the brackets, 01 the control character.
    EXPECT_STREQ(v[2].osusbssid.szSsidNameHex, "686f6d653c6e65743e01") << "the raw name survives in its hex form";
    EXPECT_EQ(v[2].osusbssid.bSsidLength, 10);
    EXPECT_EQ(std::memcmp(v[2].osusbssid.abSsid, "home<net>\x01", 10), 0);
    EXPECT_STREQ(v[2].szSsidAdhoc, "");
    EXPECT_STREQ(v[2].szLockPortOut, "5001");
    EXPECT_STREQ(v[3].szIpdns, "plain.test");
    EXPECT_STREQ(v[3].szIpv4, "10.9.8.7");
    EXPECT_STREQ(v[3].szHost, "10.9.8.7");
    EXPECT_STREQ(v[3].szLockPortIn, "6000");
    // Hostile values arrive defused: no element of theirs was read.
    EXPECT_STREQ(v[4].szModelName, "x]]__ipv4_6.6.6.6_/ipv4_");
    EXPECT_STREQ(v[4].szDeviceFriendlyName, "_devicefilename_evil_/devicefilename_");
    EXPECT_STREQ(v[4].szDevicefilename, "");
    // The control character and both brackets are replaced, but the ampersand stays, since it
    // means nothing special inside CDATA.
    EXPECT_STREQ(v[4].szSerialNumber, "sn__&_");
    EXPECT_STREQ(v[4].szMfg, "caf_");
    EXPECT_STREQ(v[4].szIpv4, "");
    // Here the ampersand is replaced too, unlike in the serial number: "&<" gives two underscores.
    EXPECT_STREQ(v[5].szNicGuid, "{g__x_}");
    EXPECT_STREQ(v[5].szMdnsName, "a]]_b_ipv4_6.6.6.6_/ipv4_");
    EXPECT_STREQ(v[5].szIpv4, "");
    EXPECT_STREQ(v[5].szLockPortIn, "");
    EXPECT_STREQ(v[5].szLockPortOut, "");
    EXPECT_STREQ(v[5].szEventPortIn, "");
}

// Works on two records that differ in wire, folder and model, so finding one model name without
// the other shows which record a flag or filter removed.
TEST_F(DeviceListXml, FamilyFlagFilterAndSingleRecords)
{
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(Record([](OsUsbFind& r) {
                                r.eosusbwire = OS_USBWIRE_USB;
                                std::strcpy(r.szModelName, "usbmodel");
                            }).get());
    osdevicelist.LinkCreate(Record([](OsUsbFind& r) {
                                r.eosusbwire = OS_USBPIPE_STATICIP;
                                std::strcpy(r.szFolder, "other");
                                std::strcpy(r.szModelName, "staticmodel");
                                // The address is given without a name, so the ipdns element has to
                                // come from a reverse lookup.
                                std::strcpy(r.szIpv4, "10.9.8.7");
                            }).get());
    std::string str = Text(&osdevicelist, false);
    EXPECT_NE(str.find("usbmodel"), std::string::npos);
    EXPECT_NE(str.find("staticmodel"), std::string::npos);
    EXPECT_NE(str.find("<ipdns><![CDATA[plain.test]]></ipdns>"), std::string::npos)
        << "the reverse name of a static address: " << str;
    str = Text(&osdevicelist, false, nullptr, true);
    EXPECT_NE(str.find("usbmodel"), std::string::npos);
    EXPECT_EQ(str.find("staticmodel"), std::string::npos) << "the family flag hides staticip beside usb";
    // The filter shares group and device type with both records, so the folder decides. Its empty
    // model name does not exclude "staticmodel", which means an empty filter field matches
    // anything there.
    auto pFilter = Record([](OsUsbFind& r) { std::strcpy(r.szFolder, "other"); });
    str = Text(&osdevicelist, false, pFilter.get());
    EXPECT_EQ(str.find("usbmodel"), std::string::npos);
    EXPECT_NE(str.find("staticmodel"), std::string::npos);

    // A wire without an element, and texts that do not fit.
    auto pOdd = Record([](OsUsbFind& r) { r.eosusbwire = OS_USBPIPE_1394; });
    char szXml[4096];
    {
        TqvLogCapture capture;
        ASSERT_TRUE(OsUsbDeviceXml(szXml, sizeof(szXml), pOdd.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr));
        EXPECT_TRUE(capture.Contains("Uhhhh...sure...8"));
        EXPECT_NE(std::string(szXml).find("<wire>usb</wire>"), std::string::npos);
    }
    char szSmall[64];
    std::memset(szSmall, 'x', sizeof(szSmall));
    EXPECT_FALSE(OsUsbDeviceXml(szSmall, sizeof(szSmall), pOdd.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr));
    // Compares all 64 bytes, not just the first: the x filling has to be gone everywhere, so no
    // piece of the text is left behind the terminator.
    EXPECT_EQ(std::string(szSmall, sizeof(szSmall)), std::string(sizeof(szSmall), '\0')) << "never a cut text";
    // With a buffer given, a list that does not fit returns null; nothing is allocated in its
    // stead.
    EXPECT_EQ(COsDeviceList::CreateDeviceList(&osdevicelist, false, nullptr, szSmall, sizeof(szSmall), nullptr, false),
              nullptr);

    // Without a record: the names given, the log folder, and the resource
    // names only when all three are there.
    static const char s_szLogDirectory[] = "/var/log/acme";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, s_szLogDirectory);
    // The middle one of the three resource names is empty, so none of their elements may appear in
    // the expected text, not even for the two that were given.
    ASSERT_TRUE(OsUsbDeviceXml(szXml, sizeof(szXml), nullptr, "M<1>", "F]]>", "adf", "usbscan1", "S&N", "RM", "",
                               "usbscan2"));
    // Unlike a text made from a record, this one has no line ends or tabs. Brackets are replaced,
    // "F]]>" becoming "F]]_", and the ampersand in the serial number stays.
    EXPECT_EQ(std::string(szXml), "<device><wire>usb</wire><model><![CDATA[M_1_]]></model><devicefriendlyname>"
                                  "<![CDATA[F]]_]]></devicefriendlyname><devicetype>adf</devicetype><devicefilename>"
                                  "<![CDATA[usbscan1]]></devicefilename><serialnumber><![CDATA[S&N]]></serialnumber>"
                                  "<directory><![CDATA[/var/log/acme]]></directory><usb></usb></device>");
    // Now all three resource names are filled, so their elements are written, with the bracket in
    // the type replaced.
    ASSERT_TRUE(OsUsbDeviceXml(szXml, sizeof(szXml), nullptr, "M", "F", "adf", "d", "s", "RM", "flatbed<", "d2"));
    EXPECT_NE(std::string(szXml).find("<resourcedevicetype>flatbed_</resourcedevicetype>"), std::string::npos);
    ExpectWellFormed(szXml);
}

// Values longer than any fixed field are written whole, hostile bytes only
// replaced one for one: in the one-device text and in the pnp list.
TEST_F(DeviceListXml, LongValuesAreWrittenWhole)
{
    std::string strName;
    for (int ii = 0; ii < 2000; ++ii)
    {
        // Puts a bracket at positions 7, 507, 1007 and 1507, spread so that a value handled in
        // pieces would be caught wherever a piece was lost or left as it was.
        strName += ii % 500 == 7 ? '>' : static_cast<char>('a' + ii % 26);
    }
    // The expected value has the same 2000 characters with the four brackets replaced, so a cut, a
    // doubled or an inserted byte fails the search.
    std::string strSafe = strName;
    for (char& ch : strSafe)
    {
        ch = ch == '>' ? '_' : ch;
    }
    std::vector<char> vchXml(16384);
    ASSERT_TRUE(OsUsbDeviceXml(vchXml.data(), vchXml.size(), nullptr, "M", strName.c_str(), "adf", "d", "s", nullptr,
                               nullptr, nullptr));
    std::string strXml(vchXml.data());
    EXPECT_NE(strXml.find("<devicefriendlyname><![CDATA[" + strSafe + "]]></devicefriendlyname>"), std::string::npos)
        << strXml;
    ExpectWellFormed(strXml);

    // The configuration keeps the pointer: the earlier text goes back in place.
    const char* szBefore = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY);
    // 2009 characters, well beyond what a path field usually holds.
    std::string strDirectory = "/var/log/" + std::string(2000, 'l');
    ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, strDirectory.c_str()), OS_STS_SUCCESS);
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(Record([](OsUsbFind& r) { r.eosusbwire = OS_USBWIRE_USB; }).get());
    std::string strList = Text(&osdevicelist, true);
    // Comes before the checks and before strDirectory is destroyed; otherwise the configuration
    // would point at freed memory.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, szBefore);
    EXPECT_NE(strList.find("<directory><![CDATA[" + strDirectory + "]]></directory>"), std::string::npos) << strList;
    ExpectWellFormed(strList);
}

// The template names its callbacks as text, and they are looked up by symbol when it is loaded. A
// missing or unexported one would still compile, so each name from the two macro lists is looked
// up and searched for in the template. Finally the real loader has to accept the whole template.
TEST(DeviceListReader, EveryTemplateCallbackIsExportedAndBinds)
{
    std::vector<std::string> vstrNames;
// Both macros turn list entries into strings. The child form joins wire and element behind a fixed
// prefix, so each pair stands for one callback.
#define OS_TEST_CHILD(W, E) vstrNames.push_back("EnterDevicelistDevice" #W #E);
#define OS_TEST_DEVICE(N) vstrNames.push_back(#N);
    OS_DEVICELIST_CHILDREN(OS_TEST_CHILD)
    OS_DEVICELIST_DEVICECALLBACKS(OS_TEST_DEVICE)
#undef OS_TEST_CHILD
#undef OS_TEST_DEVICE
    EXPECT_EQ(vstrNames.size(), 66u);
    std::string strTemplate = COsDeviceList::Template();
    for (const std::string& strName : vstrNames)
    {
        char szSymbol[256];
        // The symbol is built from class, method and parameter type the way the loader needs it;
        // the method carries the class name as a prefix.
        ASSERT_TRUE(OsPlatSymbolName(szSymbol, sizeof(szSymbol), nullptr, "COsDeviceList",
                                     ("COsDeviceList_" + strName).c_str(), "OsXmlCallback"));
        EXPECT_NE(dlsym(RTLD_DEFAULT, szSymbol), nullptr) << strName;
        // Quotes on both sides make this a match of the whole name; a longer callback beginning
        // with the same words does not count.
        EXPECT_NE(strTemplate.find("'this." + strName + "'"), std::string::npos) << strName << " is bound";
    }
    COsDeviceList osdevicelist;
    COsXml osxml;
    // The object has to be known under "this" before the template is loaded, as its callbacks are
    // written as "this." and a name.
    ASSERT_EQ(osxml.DispatchAddObject("this", "COsDeviceList", &osdevicelist), OS_STS_SUCCESS);
    EXPECT_EQ(osxml.DispatchLoad(COsDeviceList::Template()), OS_STS_SUCCESS);
    ExpectWellFormed(strTemplate);
}

std::string Doc(const std::string& a_strDevices)
{
    return "<devicelist>" + a_strDevices + "</devicelist>";
}

// One complete USB device with the service marker set, so the inner text is the part under test.
// Passing another group or type is how the refusals are provoked.
std::string UsbDevice(const std::string& a_strInner, const char* a_szGroup = "flatbed",
                      const char* a_szType = "adf")
{
    return std::string("<device><group>") + a_szGroup + "</group><devicetype>" + a_szType +
           "</devicetype><vqscannerservice>true</vqscannerservice><usb>" + a_strInner + "</usb></device>";
}

// The numbers of a device text at the bounds of their fields, one over, and
// in the forms a cast would wrap: a refused number leaves its field 0.
TEST_F(DeviceListXml, NumbersAreRangeCheckedNeverWrapped)
{
    // Each row fills one USB and one ETHER device, since the ids and the speed belong to the first
    // and the adapter index to the second.
    struct Case
    {
        const char* szUsb;   // inside <usb>
        const char* szEther; // inside <ether>
        uint32_t u32Vid;
        uint32_t u32Pid;
        uint32_t u32Version;
        uint32_t u32AdapterIndex;
        // A part of the refusal message to find in the log, or null when no number may be refused
        // at all.
        const char* szLog;
    };
    // The first row holds the highest values that fit. In the others a cast would give believable
    // results: 0x1FFFF cut to 16 bits is 0xffff, 0x1000004a9 cut to 32 bits is 0x4a9, 4294967297
    // is 1 and -1 is 4294967295. The last row has a leading blank before an id and a hexadecimal
    // adapter index, which is taken as decimal only.
    const Case acase[] = {
        {"<vid>0xffff</vid><pid>0xFFFF</pid><speed><![CDATA[0xffffffff]]></speed>",
         "<adapterindex>4294967295</adapterindex>", 0xffff, 0xffff, 0xffffffff, 4294967295u, nullptr},
        {"<vid>0x10000</vid><pid>0x1FFFF</pid>", "", 0, 0, 0, 0, "number refused...<pid> <0x1FFFF> out of range"},
        {"<vid>0x1000004a9</vid>", "", 0, 0, 0, 0, "number refused...<vid> <0x1000004a9> out of range"},
        {"<speed><![CDATA[0x100000300]]></speed>", "", 0, 0, 0, 0, "number refused...<speed> <0x100000300>"},
        {"<vid>-1</vid>", "<adapterindex>4294967296</adapterindex>", 0, 0, 0, 0,
         "number refused...<adapterindex> <4294967296> out of range"},
        {"", "<adapterindex>4294967297</adapterindex>", 0, 0, 0, 0, "number refused...<adapterindex> <4294967297>"},
        {"", "<adapterindex>-1</adapterindex>", 0, 0, 0, 0, "number refused...<adapterindex> <-1> out of range"},
        {"<vid> 04a9</vid>", "<adapterindex>0x10</adapterindex>", 0, 0, 0, 0,
         "number refused...<adapterindex> <0x10> not a number"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szUsb) + c.szEther);
        const std::string strDoc =
            Doc(UsbDevice(c.szUsb, "models") +
                "<device><group>models</group><devicetype>adf</devicetype><vqscannerservice>true</vqscannerservice>"
                "<ether>" +
                c.szEther + "</ether></device>");
        TqvLogCapture capture;
        COsDeviceList osdevicelist;
        // A refused number does not fail the load, and its device stays in the list; the field
        // alone is lost.
        ASSERT_EQ(osdevicelist.Load(false, strDoc.c_str()), OS_STS_SUCCESS);
        std::vector<OsUsbFind> v = Records(osdevicelist);
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0].lVid, c.u32Vid);
        EXPECT_EQ(v[0].lPid, c.u32Pid);
        EXPECT_EQ(v[0].eosusbversion, c.u32Version);
        EXPECT_EQ(v[1].lAdapterIndex, c.u32AdapterIndex);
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

// Each row is a whole document with the number of devices expected from it and, where some are, a
// check of their fields.
TEST_F(DeviceListXml, ReaderTable)
{
    struct Case
    {
        std::string strDoc;
        size_t sizetCount;
        // Left empty in the rows that expect no device, as there is no record to look at.
        std::function<void(const std::vector<OsUsbFind>&)> fnCheck;
    };
    // Rows expecting 0 show what makes a device drop out: no group, a group in the wrong case, an
    // unknown type, no wire element, or no service marker in the document.
    const Case acase[] = {
        {Doc(UsbDevice("<vid>0x04A9</vid>") + UsbDevice("<vid>04a9</vid>") + UsbDevice("<vid>0X4a9</vid>")), 3,
         [](const std::vector<OsUsbFind>& v) {
             for (const OsUsbFind& r : v)
             {
                 // The prefix may be 0x, 0X or absent, the digits in either case and with leading
                 // zeros; all three spellings mean the same id.
                 EXPECT_EQ(r.lVid, 0x4a9u);
                 EXPECT_EQ(r.bValid, 1);
                 EXPECT_EQ(r.eosusbwire, OS_USBWIRE_USB);
             }
         }},
        {Doc(UsbDevice("<vid>0x</vid><pid>0x12345</pid><speed>0x200</speed>") + UsbDevice("<speed>200</speed>")), 2,
         [](const std::vector<OsUsbFind>& v) {
             // A prefix without digits is no number.
             EXPECT_EQ(v[0].lVid, 0u);
             EXPECT_EQ(v[0].lPid, 0u) << "an id wider than 16 bits is refused, never cut";
             EXPECT_EQ(v[0].eosusbversion, 0x200u);
             // The speed is read as hexadecimal with or without its prefix, so 200 means 0x200 and
             // not two hundred.
             EXPECT_EQ(v[1].eosusbversion, 0x200u);
         }},
        {Doc("<device><devicetype>adf</devicetype><vqscannerservice>true</vqscannerservice><usb></usb></device>"), 0,
         nullptr},
        {Doc(UsbDevice("", "Models")), 0, nullptr},
        {Doc(UsbDevice("", "models", "scanner")), 0, nullptr},
        {Doc("<device><group>models</group><devicetype>adf</devicetype><vqscannerservice>true</vqscannerservice>"
             "</device>"),
         0, nullptr},
        {Doc("<device><group>models</group><devicetype>adf</devicetype><model><![CDATA[" + std::string(32, 'm') +
             "]]></model><folder><![CDATA[acme]]></folder><vqscannerservice>true</vqscannerservice><ether><ipv4><![CDATA[192.168.1.20]]></ipv4>"
             "<adapterindex>12abc</adapterindex><lockportin>65536</lockportin><lockportout>5001</lockportout>"
             "</ether></device>" +
             UsbDevice("<mfg><![CDATA[second]]></mfg>")),
         2,
         [](const std::vector<OsUsbFind>& v) {
             // 32 characters leave no room for the terminator, and the name is dropped rather than
             // cut to 31.
             EXPECT_STREQ(v[0].szModelName, "") << "too long for the field";
             EXPECT_STREQ(v[0].szIpv4, "192.168.1.20");
             EXPECT_STREQ(v[0].szHost, "192.168.1.20");
             // The leading 12 of "12abc" is not taken: the text has to be a number from end to
             // end.
             EXPECT_EQ(v[0].lAdapterIndex, 0u) << "no number";
             // 65536 is one more than the highest port, while 5001 in the same device is kept.
             EXPECT_STREQ(v[0].szLockPortIn, "");
             EXPECT_STREQ(v[0].szLockPortOut, "5001");
             // The first device has a folder and an address, the second neither, so values carried
             // over from one device to the next would show here.
             EXPECT_STREQ(v[1].szFolder, "") << "nothing of the first device leaks into the second";
             EXPECT_STREQ(v[1].szIpv4, "");
             EXPECT_STREQ(v[1].szMfg, "second");
             EXPECT_STREQ(v[0].szMfg, "");
         }},
        {Doc("<device><group>models</group><devicetype>adf</devicetype><vqscannerservice>true</vqscannerservice>"
             "<staticip><ipdns><![CDATA[plain.test]]></ipdns><ipv4><![CDATA[10.0.0.1]]></ipv4></staticip></device>"
             "<device><group>models</group><devicetype>adf</devicetype><vqscannerservice>true</vqscannerservice>"
             "<staticip><ipv4><![CDATA[10.0.0.2]]></ipv4></staticip></device>"),
         2,
         [](const std::vector<OsUsbFind>& v) {
             EXPECT_STREQ(v[0].szIpv4, "10.9.8.7") << "the name resolved";
             EXPECT_STREQ(v[0].szHost, "10.0.0.1") << "the address the text gave";
             EXPECT_STREQ(v[1].szIpv4, "10.0.0.2");
             EXPECT_STREQ(v[1].szHost, "10.0.0.2");
         }},
        {Doc("<device><pnp>removed</pnp><group>models</group><devicetype>adf</devicetype>"
             "<vqscannerservice>true</vqscannerservice><wifi><ssidname><![CDATA[net]]></ssidname><ssidnamehex><![CDATA[zz41]]></ssidnamehex>"
             "</wifi></device><device><pnp>added</pnp><group>models</group><devicetype>adf</devicetype><wifi>"
             "<ssidname><![CDATA[net]]></ssidname></wifi></device>"),
         2,
         [](const std::vector<OsUsbFind>& v) {
             // The pnp element is stored as a number, 2 for removed and 1 for added. The second
             // device has no service marker of its own and is loaded all the same, because the one
             // in the first device counts for the whole document.
             EXPECT_EQ(v[0].lPnp, 2);
             // The readable name "net" was fine, but "zz41" beside it is not hex, and the two are
             // taken or dropped together.
             EXPECT_STREQ(v[0].osusbssid.szSsidName, "") << "a name whose hex form is no hex is dropped";
             EXPECT_EQ(v[1].lPnp, 1);
             // The letters n, e and t are 6e, 65 and 74.
             EXPECT_STREQ(v[1].osusbssid.szSsidNameHex, "6e6574") << "completed from the name";
         }},
        {"<devicelist><device><group>models</group><devicetype>adf</devicetype><usb></usb></device></devicelist>", 0,
         nullptr}, // no service marker: nothing is loaded
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strDoc);
        COsDeviceList osdevicelist;
        // A document whose devices are all refused still loads with success; an empty list is a
        // valid result.
        ASSERT_EQ(osdevicelist.Load(false, c.strDoc.c_str()), OS_STS_SUCCESS);
        std::vector<OsUsbFind> v = Records(osdevicelist);
        ASSERT_EQ(v.size(), c.sizetCount);
        if (c.fnCheck)
        {
            c.fnCheck(v);
        }
    }
    TqvLogCapture capture(1);
    COsDeviceList osdevicelist;
    osdevicelist.Load(false, Doc(UsbDevice("", "models", "scanner")).c_str());
    EXPECT_TRUE(capture.Contains("usbpnp>>> error unrecognized devicetype...<scanner>"));
    // The text ends inside an open device, so it is not well-formed. This is a failure of the
    // load, unlike a refused device.
    EXPECT_EQ(osdevicelist.Load(false, "<devicelist><vqscannerservice>true</vqscannerservice><device>"), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("Load failed..."));
}
} // namespace
