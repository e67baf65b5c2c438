#include "tqv_devicelisttext.h"

#include <cstdio>

namespace
{
std::string Element(const char* a_szName, const std::string& a_strValue)
{
    if (a_strValue.empty())
    {
        return "";
    }
    return std::string("<") + a_szName + ">" + a_strValue + "</" + a_szName + ">";
}

std::string Hex(uint32_t a_u32)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%04x", a_u32);
    return sz;
}

std::string Wire(const TqvListDevice& a_device)
{
    std::string str = Element("vid", Hex(a_device.u32Vid)) + Element("pid", Hex(a_device.u32Pid)) +
                      Element("serialnumber", a_device.strSerial) +
                      Element("devicefilename", a_device.strDevicefilename) + Element("ipdns", a_device.strIpdns) +
                      Element("ipv4", a_device.strIpv4) + Element("mdnsname", a_device.strMdnsname) +
                      Element("lockportout", a_device.strLockPortOut) + a_device.strExtra;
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
           Element("model", a_device.strModel) + Element("devicefriendlyname", a_device.strFriendly) +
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
    return "<device>" + Element("wire", a_device.strWire) + Element("group", a_device.strGroup) +
           Element("devicetype", a_device.strDevicetype) + Element("model", a_device.strModel) +
           Element("devicefriendlyname", a_device.strFriendly) + Element("directory", a_device.strDirectory) +
           Element("folder", a_device.strFolder) + Wire(a_device) +
           Element("resourcemodelname", a_device.strResourceModel) +
           Element("resourcedevicetype", a_device.strResourceType) +
           Element("resourcedevicefilename", a_device.strResourceFile) + "</device>";
}
