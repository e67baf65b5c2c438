/*
 * Builds a system folder of scanner families on disk and the filter texts that go with them. The
 * constructor makes an empty folder named after the process id and enters it in the configuration
 * if that object exists by then, so the services have to be started first; the destructor deletes
 * the folder. AddFamily and AddFamilyLibrary put a lib/device.so below it and attach a device list
 * as its DEVICECONFIG resource. TqvFilterDevice uses the same vendor, group, model and folder
 * values as that list, so a filter entry matches a family that AddFamily made with the same name
 * and product id.
 */
#include "tqv_monitorsystem.h"

#include "os_coscfg.h"
#include "os_cosresource.h"
#include "tqv_devicelibrary.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace
{
std::string Wire(const char* a_szWire, const char* a_szPid)
{
    return std::string("<") + a_szWire + "><vid>0x04a9</vid><pid>" + a_szPid + "</pid></" + a_szWire + ">";
}

std::string Config(const std::string& a_strFamily, uint32_t a_u32Pid, bool a_blService)
{
    // At least four hex digits, padded with zeros: 0xab gives "0x00ab". A full 32-bit id needs ten
    // characters and the terminator, so 16 are enough.
    char szPid[16];
    std::snprintf(szPid, sizeof(szPid), "0x%04x", a_u32Pid);
    // One device per wire: a device element names one wire.
    std::string strDevices;
    for (const char* szWire : {"usb", "ether", "wifi", "staticip"})
    {
        // Without the service the element is left out, not written as false. This is the only
        // difference between a Service and a NoService family.
        strDevices += "<device><group>models</group><devicetype>adf</devicetype><model>" + a_strFamily +
                      " model</model><devicefriendlyname>" + a_strFamily + " scanner</devicefriendlyname><folder>" +
                      a_strFamily + "</folder>" + (a_blService ? "<vqscannerservice>true</vqscannerservice>" : "") +
                      Wire(szWire, szPid) + "</device>";
    }
    return "<devconfig>\n\t<devdevicelist><![CDATA[<devicelist>" + strDevices +
           "</devicelist>]]></devdevicelist>\n</devconfig>";
}

bool SetConfig(const std::string& a_strPath, const std::string& a_strConfig)
{
    COsResource osresource;
    // The size is that of the text alone, without a terminating null.
    return osresource.FileResource(a_strPath.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA,
                                   static_cast<uint32_t>(a_strConfig.size()), const_cast<char*>(a_strConfig.data()),
                                   true, nullptr) == OS_STS_SUCCESS;
}
} // namespace

TqvMonitorSystem::TqvMonitorSystem()
    : m_strPath(std::string(TQV_DEVICELIB_SYSTEM) + "/../system-monitor-" + std::to_string(getpid()))
{
    std::error_code errorcode;
    std::filesystem::remove_all(m_strPath, errorcode);
    std::filesystem::create_directories(m_strPath, errorcode);
    // Resolves the "/../" in the path, which works only once the folder exists, hence after
    // create_directories.
    m_strPath = std::filesystem::canonical(m_strPath, errorcode).string();
    if (g_poscfg)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, m_strPath.c_str());
    }
}

TqvMonitorSystem::~TqvMonitorSystem()
{
    std::error_code errorcode;
    std::filesystem::remove_all(m_strPath, errorcode);
}

void TqvMonitorSystem::AddFamily(const std::string& a_strFamily, TqvFamily a_tqvfamily, uint32_t a_u32Pid)
{
    const std::string strLib = m_strPath + "/" + a_strFamily + "/lib";
    const std::string strDevice = strLib + "/device.so";
    std::error_code errorcode;
    std::filesystem::create_directories(strLib, errorcode);
    const std::string strBuilt = std::string(TQV_DEVICELIB_SYSTEM) + "/acme/lib/";
    switch (a_tqvfamily)
    {
    case TqvFamily::Service:
        std::filesystem::copy_file(strBuilt + "device.so", strDevice, errorcode);
        SetConfig(strDevice, Config(a_strFamily, a_u32Pid, true));
        break;
    case TqvFamily::NoDeviceEvent:
        // The built deviceevent.so goes in under the name device.so: a real library, but one
        // without the DeviceEvent export.
        std::filesystem::copy_file(strBuilt + "deviceevent.so", strDevice, errorcode);
        SetConfig(strDevice, Config(a_strFamily, a_u32Pid, true));
        break;
    case TqvFamily::NoService:
        std::filesystem::copy_file(strBuilt + "device.so", strDevice, errorcode);
        SetConfig(strDevice, Config(a_strFamily, a_u32Pid, false));
        break;
    case TqvFamily::Unloadable:
        // Writes the file itself, so nothing is copied and no resource is set afterwards.
        TqvWriteDeviceLibrary(strDevice, Config(a_strFamily, a_u32Pid, true));
        break;
    }
}

bool TqvMonitorSystem::AddFamilyLibrary(const std::string& a_strFamily, const std::string& a_strLibrary,
                                        const std::string& a_strConfig)
{
    const std::string strLib = m_strPath + "/" + a_strFamily + "/lib";
    std::error_code errorcode;
    std::filesystem::create_directories(strLib, errorcode);
    // copy_file does not replace an existing file, so a second call for the same family returns
    // false and leaves the first library and its configuration as they were.
    return std::filesystem::copy_file(a_strLibrary, strLib + "/device.so", errorcode) &&
           SetConfig(strLib + "/device.so", a_strConfig);
}

TqvListDevice TqvFilterDevice(const std::string& a_strWire, const std::string& a_strFamily, uint32_t a_u32Pid)
{
    TqvListDevice device(a_strWire, "models", a_strFamily + " model", 0x4a9, a_u32Pid);
    device.strFolder = a_strFamily;
    return device;
}

std::string TqvFilterText(const std::vector<TqvListDevice>& a_vdevice)
{
    std::string str = "<devicelist>\r\n";
    for (const TqvListDevice& device : a_vdevice)
    {
        std::string strDevice = TqvDeviceElement(device);
        // The insert position is the length of the opening tag, 8, which makes the folder the
        // first child of the device.
        strDevice.insert(std::string("<device>").size(), "<folder><![CDATA[" + device.strFolder + "]]></folder>");
        str += "\t" + strDevice + "\r\n";
    }
    return str + "</devicelist>\r\n";
}
