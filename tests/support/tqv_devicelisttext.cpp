/*
 * Turns a TqvListDevice into hand-assembled list text, hand-assembled slot text, or an OsUsbFind
 * record that COsDeviceList can write out in the system's own form. Both text forms are
 * concatenated from Element and Cdata and share Wire for the connection part. Values go in
 * unescaped, so markup inside a value becomes part of the output. The record form checks its texts
 * with gtest expectations and therefore belongs inside a running test.
 */
#include "tqv_devicelisttext.h"

#include "os_cosdevicelist.h"
#include "os_cosstring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace
{
std::string Element(const char* a_szName, const std::string& a_strValue)
{
    // An empty value drops the whole element, so a reader meets a missing element and not an empty
    // one.
    if (a_strValue.empty())
    {
        return "";
    }
    return std::string("<") + a_szName + ">" + a_strValue + "</" + a_szName + ">";
}

// An element whose value the system writes in CDATA, written the same way.
std::string Cdata(const char* a_szName, const std::string& a_strValue)
{
    if (a_strValue.empty())
    {
        return "";
    }
    return std::string("<") + a_szName + "><![CDATA[" + a_strValue + "]]></" + a_szName + ">";
}

std::string Hex(uint32_t a_u32)
{
    // Pads to at least four digits, so 0x4a9 becomes "0x04a9". The longest result, "0xffffffff",
    // takes 11 characters with its terminator.
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%04x", a_u32);
    return sz;
}

std::string Wire(const TqvListDevice& a_device)
{
    std::string str = Element("vid", Hex(a_device.u32Vid)) + Element("pid", Hex(a_device.u32Pid)) +
                      Cdata("serialnumber", a_device.strSerial) +
                      Cdata("devicefilename", a_device.strDevicefilename) + Cdata("ipdns", a_device.strIpdns) +
                      Cdata("ipv4", a_device.strIpv4) + Cdata("mdnsname", a_device.strMdnsname) +
                      Element("lockportout", a_device.strLockPortOut) + a_device.strExtra;
    // Without a wire name the fields stand directly in the device element; with "usb" they are
    // enclosed as "<usb><vid>0x04a9</vid>...</usb>".
    if (a_device.strWire.empty())
    {
        return str;
    }
    return "<" + a_device.strWire + ">" + str + "</" + a_device.strWire + ">";
}
} // namespace

std::string TqvDeviceElement(const TqvListDevice& a_device)
{
    return "<device>" + Element("group", a_device.strGroup) + Element("devicetype", a_device.strDevicetype) +
           Cdata("model", a_device.strModel) + Cdata("devicefriendlyname", a_device.strFriendly) +
           "<vqscannerservice>true</vqscannerservice>" + Wire(a_device) + "</device>";
}

std::string TqvDeviceList(const std::vector<TqvListDevice>& a_vdevice)
{
    std::string str = "<devicelist>";
    for (const TqvListDevice& device : a_vdevice)
    {
        str += TqvDeviceElement(device);
    }
    return str + "</devicelist>";
}

std::string TqvPnpDevice(const TqvListDevice& a_device)
{
    // The wire appears twice in this form: as the value of its own element here, and as the name
    // of the element that Wire puts around the connection fields.
    return "<device>" + Element("wire", a_device.strWire) + Element("group", a_device.strGroup) +
           Element("devicetype", a_device.strDevicetype) + Cdata("model", a_device.strModel) +
           Cdata("devicefriendlyname", a_device.strFriendly) + Cdata("directory", a_device.strDirectory) +
           Cdata("folder", a_device.strFolder) + Wire(a_device) +
           Cdata("resourcemodelname", a_device.strResourceModel) +
           Element("resourcedevicetype", a_device.strResourceType) +
           Cdata("resourcedevicefilename", a_device.strResourceFile) + "</device>";
}

namespace
{
template <size_t N>
void Field(char (&a_szField)[N], const std::string& a_strValue, const char* a_szName)
{
    // The comparison is strict because the terminator needs a place: a field of 64 holds at most
    // 63 characters. N is deduced from the array, so the limit follows the record's declaration.
    EXPECT_LT(a_strValue.size(), N) << a_szName << " does not fit the record: " << a_strValue;
    SStrCpy(a_szField, N, a_strValue.c_str());
}
} // namespace

OsUsbFind TqvDeviceRecord(const TqvListDevice& a_device)
{
    OsUsbFind osusbfind{};
    osusbfind.bValid = 1;
    // The static IP value comes from the OS_USBPIPE constants and needs the cast. A name not
    // listed here, the empty one included, becomes OS_USBWIRE_UNDEFINED.
    osusbfind.eosusbwire = a_device.strWire == "usb"        ? OS_USBWIRE_USB
                           : a_device.strWire == "ether"    ? OS_USBWIRE_ETHER
                           : a_device.strWire == "wifi"     ? OS_USBWIRE_WIFI
                           : a_device.strWire == "staticip" ? static_cast<eosusbwire>(OS_USBPIPE_STATICIP)
                                                            : OS_USBWIRE_UNDEFINED;
    osusbfind.lVid = a_device.u32Vid;
    osusbfind.lPid = a_device.u32Pid;
    Field(osusbfind.szGroup, a_device.strGroup, "group");
    Field(osusbfind.szDeviceType, a_device.strDevicetype, "devicetype");
    Field(osusbfind.szModelName, a_device.strModel, "model");
    Field(osusbfind.szDeviceFriendlyName, a_device.strFriendly, "devicefriendlyname");
    Field(osusbfind.szFolder, a_device.strFolder, "folder");
    Field(osusbfind.szSerialNumber, a_device.strSerial, "serialnumber");
    Field(osusbfind.szDevicefilename, a_device.strDevicefilename, "devicefilename");
    Field(osusbfind.szIpv4, a_device.strIpv4, "ipv4");
    Field(osusbfind.szIpdns, a_device.strIpdns, "ipdns");
    Field(osusbfind.szMdnsName, a_device.strMdnsname, "mdnsname");
    Field(osusbfind.szLockPortOut, a_device.strLockPortOut, "lockportout");
    Field(osusbfind.szResourceModelName, a_device.strResourceModel, "resourcemodelname");
    Field(osusbfind.szResourceDeviceType, a_device.strResourceType, "resourcedevicetype");
    Field(osusbfind.szResourceDevicefilename, a_device.strResourceFile, "resourcedevicefilename");
    return osusbfind;
}

std::string TqvWrittenDevice(const TqvListDevice& a_device)
{
    const OsUsbFind osusbfind = TqvDeviceRecord(a_device);
    // The buffer starts out zeroed, so the length taken below is well defined even when the writer
    // fails and leaves it untouched. The resize then cuts the 65536 characters down to the text.
    std::string str(65536, '\0');
    EXPECT_NE(COsDeviceList::CreateDeviceList(nullptr, true, &osusbfind, str.data(), str.size(), nullptr, false),
              nullptr);
    str.resize(std::strlen(str.c_str()));
    return str;
}
