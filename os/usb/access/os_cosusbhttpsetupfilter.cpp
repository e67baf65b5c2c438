// OsUsbSetupFilterFile: the set-up entry that writes the family's ".filter"
// device list from the family's device configuration, keeping the non-USB
// devices the file already holds.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusbhttpimpl.h"

#include <cstring>
#include <string>

namespace
{
const char s_szInterfaceOpen[] =
    "<task bytes='00000000000000000316' id='00000000000000000001' reply='00000000000000000000'>\n"
    "\t<interfaceopen>\n\t\t<callername>setup</callername>\n\t\t<logging>on</logging>\n"
    "\t\t<logginglevel>1</logginglevel>\n\t</interfaceopen>\n</task>";
} // namespace

// Walks the list one device element at a time and copies those whose kind matches a_blUsb, each on
// its own indented line. An element counts as USB when a usb tag stands anywhere inside it. The
// search text includes the closing angle bracket, so the opening devicelist tag is not taken for a
// device.
void OsUsbHttpAppendDevices(std::string* a_pstrOut, const std::string& a_strList, bool a_blUsb)
{
    size_t sizetAt = 0;
    while ((sizetAt = a_strList.find("<device>", sizetAt)) != std::string::npos)
    {
        const size_t sizetEnd = a_strList.find("</device>", sizetAt);
        if (sizetEnd == std::string::npos)
        {
            break; // an element that never ends ends the walk
        }
        const size_t sizetNext = sizetEnd + std::strlen("</device>");
        const std::string strDevice = a_strList.substr(sizetAt, sizetNext - sizetAt);
        if ((strDevice.find("<usb>") != std::string::npos) == a_blUsb)
        {
            *a_pstrOut += "\r\n\t" + strDevice;
        }
        sizetAt = sizetNext;
    }
}

// Merges two sources: USB devices come from the device configuration, the others from the file
// already on disk. USB entries of the old file are not carried over, so a second run does not
// double them. Returns true only when the file was written.
bool OsUsbSetupFilterFile()
{
    OsServicesInterfaceOpen(s_szInterfaceOpen, false);
    // A failed start returns before the configuration is fetched, so there is nothing to free;
    // past this point every path runs down to OsServicesStop.
    if (OsServicesStart(nullptr) != OS_STS_SUCCESS)
    {
        return false;
    }
    bool blWritten = false;
    const char* szFamily = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : "";
    const std::string strFolder = OsUsbHttpCfgFolder(OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, "filters");
    char* szConfig = OsUsbDeviceConfig(nullptr);
    if (!szConfig)
    {
        OS_LOG(OS_LOG_ERROR, "DeviceConfig failed...");
    }
    else if (strFolder.empty() || !szFamily || !OsFileIsPlainComponent(szFamily))
    {
        OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<no filters folder>");
    }
    else
    {
        OsFileCreateDirectory(strFolder.c_str(), OsCfgGetFileSecurityAttributes());
        // The family name becomes part of the path, which is why it had to pass
        // OsFileIsPlainComponent first.
        const std::string strPath = strFolder + "/" + szFamily + ".filter";
        std::string strText = "<devicelist>";
        const char* szList = std::strstr(szConfig, "<devicelist>");
        const char* szListEnd = szList ? std::strstr(szList, "</devicelist>") : nullptr;
        if (szList && szListEnd)
        {
            // The range stops short of the closing list tag, which is added once, after both
            // sources are merged.
            OsUsbHttpAppendDevices(&strText, std::string(szList, static_cast<size_t>(szListEnd - szList)), true);
        }
        const std::string strMarker = "<usenewpnplist>true</usenewpnplist>";
        for (size_t sizetAt = 0; (sizetAt = strText.find(strMarker, sizetAt)) != std::string::npos;)
        {
            // sizetAt stays where it is, since the erase moves the following text down to that
            // position.
            strText.erase(sizetAt, strMarker.size());
        }
        char* szOld = nullptr;
        size_t sizetOld = 0;
        // A failed read adds nothing, and the file is then written with the USB devices alone.
        if (OsLogReadFile(strPath.c_str(), &szOld, true, 0, &sizetOld, 5000) == OS_STS_SUCCESS && szOld)
        {
            OsUsbHttpAppendDevices(&strText, std::string(szOld, sizetOld), false);
        }
        // Freed outside the success test, so a buffer handed back along with an error is released
        // too.
        if (szOld)
        {
            OS_MEM_FREE(szOld);
        }
        strText += "\r\n</devicelist>";
        blWritten = OsLogWriteFile(strPath.c_str(), strText.c_str(), false, true, 5000) == OS_STS_SUCCESS;
        if (!blWritten)
        {
            OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...");
        }
    }
    if (szConfig)
    {
        OS_MEM_FREE(szConfig);
    }
    OsServicesStop();
    return blWritten;
}
