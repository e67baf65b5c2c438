// One table of values through every text the service and the clients write
// (the device text of a slot and a cache, the device list and the filter,
// the callback text) and back through every reader that takes it: values
// with markup, "]]>", a CDATA opener of their own, and long serial numbers.
// The texts come from the project's own writers, so a reader that misses
// their CDATA shows here.
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cosxml.h"
#include "os_cosxmlvalue.h"
#include "tqv_devicelisttext.h"
#include "tqv_monitorfixture.h"
// The client's callback texts and their writer, private to the monitor.
#include "../../os/usb/monitor/os_cosmonitorclientimpl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
class DeviceTextReaders : public MonitorTest
{
};

// What the writer's value gate leaves of a value: markup becomes "_".
std::string Gated(std::string a_str)
{
    for (char& ch : a_str)
    {
        ch = ch == '<' || ch == '>' ? '_' : ch;
    }
    return a_str;
}

std::string Value(const std::string& a_strText, const char* a_szElement)
{
    char sz[512];
    EXPECT_EQ(OsXmlReadElement(a_strText.c_str(), a_szElement, sz), OS_XML_VALUE_FOUND) << a_szElement;
    return sz;
}

TEST_F(DeviceTextReaders, EveryWrittenValueReadsBackThroughEveryReader)
{
    struct Case
    {
        const char* szName;
        std::string strModel;
        std::string strFriendly;
        std::string strSerial;
        std::string strDevicefilename;
    };
    const Case acase[] = {
        {"plain", "S100", "Desk scanner", "SN1", "\\\\.\\Usbscan0"},
        {"markup and a section end", "x]]>y", "A <b> & ]]> c", "s<1>", "a]]>b"},
        {"a CDATA opener of its own", "<![CDATA[m]]>", "<![CDATA[", "]]]]>", "]]"},
        {"52-character serial", "S100", "friendly", std::string(52, 'S'), "usbscan0"},
        {"63-character serial", "S100", std::string(63, 'f'), std::string(62, 'L') + "a", "usbscan0"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvListDevice device("usb", "models", c.strModel, 0x4a9, 0x1001);
        device.strFolder = "famA";
        device.strFriendly = c.strFriendly;
        device.strSerial = c.strSerial;
        device.strDevicefilename = c.strDevicefilename;
        const std::string strModel = Gated(c.strModel);
        const std::string strFriendly = Gated(c.strFriendly);
        const std::string strSerial = Gated(c.strSerial);
        const std::string strDevicefilename = Gated(c.strDevicefilename);

        // The device text of a slot and of a cache, as the service writes it.
        const std::string strDevice = TqvWrittenDevice(device);
        ASSERT_NE(strDevice.find("<folder><![CDATA[famA]]></folder>"), std::string::npos) << strDevice;
        EXPECT_EQ(Value(strDevice, "model"), strModel);
        EXPECT_EQ(Value(strDevice, "devicefriendlyname"), strFriendly);
        EXPECT_EQ(Value(strDevice, "serialnumber"), strSerial);
        EXPECT_EQ(Value(strDevice, "devicefilename"), strDevicefilename);
        char szFamily[128];
        EXPECT_TRUE(OsMonitorFamilyOf(strDevice.c_str(), szFamily, sizeof(szFamily)));
        EXPECT_STREQ(szFamily, "famA");
        COsMonitorCache cache(0, strDevice.c_str(), "false", "1", "alice");
        EXPECT_EQ(cache.GetWire(), OS_USBWIRE_USB);
        EXPECT_EQ(cache.GetVid(), 0x4a9u);
        EXPECT_EQ(cache.GetPid(), 0x1001u);
        EXPECT_EQ(std::string(cache.GetSerialNumber()), strSerial);
        EXPECT_TRUE(COsMonitorCache::IsDevice(strDevice.c_str(), strDevice.c_str()));
        TqvListDevice deviceOther = device;
        deviceOther.strSerial = c.strSerial + "2";
        if (deviceOther.strSerial.size() > 63)
        {
            deviceOther.strSerial = "Z" + c.strSerial.substr(1);
        }
        EXPECT_FALSE(COsMonitorCache::IsDevice(strDevice.c_str(), TqvWrittenDevice(deviceOther).c_str()));

        // The button-cache readers find the family's buttons file.
        WriteButtons("famA", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>"
                             "<![CDATA[/bin/true]]></program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>");
        char szButton[2048];
        EXPECT_TRUE(COsMonitorCache::ButtonFind(strDevice.c_str(), "<buttonnumber>1</buttonnumber>", szButton,
                                                sizeof(szButton)));

        // The list form (list files, the filter), read by the template walk.
        COsDeviceList osdevicelist;
        OsUsbFind osusbfind = TqvDeviceRecord(device);
        ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));
        std::unique_ptr<char, void (*)(void*)> pszList(
            COsDeviceList::CreateDeviceList(&osdevicelist, false, nullptr, nullptr, 0, nullptr, false),
            [](void* a_pv) { OS_MEM_FREE(a_pv); });
        ASSERT_NE(pszList, nullptr);
        COsDeviceList osdevicelistRead;
        ASSERT_TRUE(osdevicelistRead.LoadDeviceConfig(nullptr, pszList.get()));
        OsUsbFind* posusbfind = osdevicelistRead.LinkGetFirstAndLock("test", __FILE_NAME__, __LINE__);
        ASSERT_NE(posusbfind, nullptr);
        EXPECT_EQ(std::string(posusbfind->szModelName), strModel);
        EXPECT_EQ(std::string(posusbfind->szDeviceFriendlyName), strFriendly);
        EXPECT_EQ(std::string(posusbfind->szSerialNumber), strSerial);
        EXPECT_EQ(std::string(posusbfind->szDevicefilename), strDevicefilename);
        EXPECT_STREQ(posusbfind->szFolder, "famA");
        EXPECT_EQ(posusbfind->lVid, 0x4a9u);
        osdevicelistRead.LinkUnlock();

        // The callback text of a client: the user name in CDATA, the device text inside.
        const std::string strUser = "ann <" + c.strModel + "> ]]> " + c.strSerial;
        const std::string strCallback =
            OsMonitorClientText(OS_CLIENT_SLOTCONNECTED, strUser, strDevice.c_str());
        char szUser[512];
        EXPECT_TRUE(OsXmlGetValue(strCallback.c_str(), "<username>", "</username>", szUser, true));
        EXPECT_EQ(std::string(szUser), strUser);
        EXPECT_TRUE(OsMonitorFamilyOf(strCallback.c_str(), szFamily, sizeof(szFamily)));
        EXPECT_STREQ(szFamily, "famA");
        EXPECT_EQ(Value(strCallback, "serialnumber"), strSerial);
        COsXml osxml;
        ASSERT_EQ(osxml.DocumentLoad(strCallback.c_str()), OS_STS_SUCCESS) << strCallback;
        ASSERT_EQ(osxml.NodeChild(), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeNext(), OS_STS_SUCCESS);
        ASSERT_EQ(osxml.NodeGetData(szUser, sizeof(szUser)), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szUser), strUser);
    }
}
} // namespace
