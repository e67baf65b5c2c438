// The device-list text of a scanner's web-API entries: each entry written by
// the device-list writer on its own, then cut down to what matters for its
// connection kind.
#include "os_coswebapi.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Lines without a value that a usb device is better without.
const char* const s_aszUsbEmptyLines[] = {
    "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n", "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n",
    "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",            "\t\t\t<serialnumber></serialnumber>\r\n",
    "\t\t\t<devicefilename></devicefilename>\r\n",        "\t\t\t<speed>0x0</speed>\r\n",
};

// Lines without a value that a network device is better without.
const char* const s_aszNetworkEmptyLines[] = {
    "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n",
    "\t\t\t<devicefilename></devicefilename>\r\n",
    "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",
    "\t\t\t<nicfriendlyname></nicfriendlyname>\r\n",
    "\t\t\t<nicfriendlyname><![CDATA[]]></nicfriendlyname>\r\n",
    "\t\t\t<nicguid></nicguid>\r\n",
    "\t\t\t<ipdns><![CDATA[]]></ipdns>\r\n",
    "\t\t\t<ipv4></ipv4>\r\n",
    "\t\t\t<ipv4><![CDATA[]]></ipv4>\r\n",
    "\t\t\t<adapterindex></adapterindex>\r\n",
    "\t\t\t<lockportin></lockportin>\r\n",
    "\t\t\t<lockportout></lockportout>\r\n",
    "\t\t\t<eventportin></eventportin>\r\n",
    "\t\t\t<ssidname><![CDATA[]]></ssidname>\r\n",
    "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\r\n",
    "\t\t\t<ssidadhoc><![CDATA[]]></ssidadhoc>\r\n",
    "\t\t\t<mdnsname></mdnsname>\r\n",
};

// Elements emptied in an access point's Wi-Fi entry, and in every other
// network entry.
const char* const s_aszAccessPointEmptied[] = {"adapterindex", "mdnsname", "lockportin", "lockportout",
                                               "eventportin"};
const char* const s_aszNetworkEmptied[] = {"ssidadhoc", "devicefilename", "adapterindex", "nicfriendlyname",
                                           "nicguid",   "ssidname",       "ssidnamehex",  "ipv4",
                                           "lockportin", "lockportout",   "eventportin"};

void SetElement(std::vector<char>& a_vchDevice, const char* a_szElement, const char* a_szValue)
{
    std::string strOpen = std::string("<") + a_szElement + ">";
    std::string strClose = std::string("</") + a_szElement + ">";
    OsXmlSetValue(a_vchDevice.data(), a_vchDevice.size(), strOpen.c_str(), strClose.c_str(), a_szValue);
}

template <size_t N>
void RemoveLines(std::vector<char>& a_vchDevice, const char* const (&a_aszLines)[N])
{
    for (const char* szLine : a_aszLines)
    {
        SStrReplace(a_vchDevice.data(), a_vchDevice.size(), szLine, "", true);
    }
}

// One record as a device text of the list form, into a zeroed device buffer;
// false when it does not fit.
bool DeviceText(const OsUsbFind& a_osusbfind, std::vector<char>* a_pvchDevice)
{
    a_pvchDevice->assign(OS_WEBAPI_DEVICESIZE, 0);
    return COsDeviceList::CreateDeviceList(nullptr, false, &a_osusbfind, a_pvchDevice->data(), a_pvchDevice->size(),
                                           nullptr, false) != nullptr;
}

// Appends the device text, indented when the text so far ends a line; a
// device that would not fit the list's size is left out.
void Append(std::string* a_pstrText, const char* a_szDevice)
{
    std::string strDevice = (!a_pstrText->empty() && a_pstrText->back() == '\n') ? "\t" : "";
    strDevice += a_szDevice;
    if (a_pstrText->size() + strDevice.size() + sizeof("</devicelist>") > OS_WEBAPI_TEXTSIZE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> device list full, device left out...");
        return;
    }
    *a_pstrText += strDevice;
}
} // namespace

char* COsWebApi::CreateDeviceList(const OsWebApiSystemStatus* a_pstatus, const OsUsbFind* a_posusbfindArray,
                                  COsDeviceList* a_posdevicelist)
{
    char* szText = static_cast<char*>(OS_MEM_ALLOC(OS_WEBAPI_TEXTSIZE));
    if (!szText)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    std::string strText = "<devicelist>\r\n\t";
    std::vector<char> vchDevice;

    // The known usb devices of the scanner's folder.
    const OsUsbFind* posusbfindUsb = nullptr;
    for (uint32_t u32Index = 1; a_posusbfindArray && u32Index < OS_WEBAPI_ENTRIES && !posusbfindUsb; ++u32Index)
    {
        if (a_posusbfindArray[u32Index].eosusbwire == OS_USBWIRE_USB)
        {
            posusbfindUsb = &a_posusbfindArray[u32Index];
        }
    }
    if (a_posdevicelist && posusbfindUsb)
    {
        COsDeviceListUnlock unlock(a_posdevicelist);
        for (OsUsbFind* p =
                 a_posdevicelist->LinkGetFirstAndLock("COsWebApi::CreateDeviceList", __FILE_NAME__, __LINE__);
             p; p = a_posdevicelist->LinkGetNext(p))
        {
            if (p->eosusbwire == OS_USBWIRE_USB && std::strcmp(p->szFolder, posusbfindUsb->szFolder) == 0 &&
                DeviceText(*p, &vchDevice))
            {
                RemoveLines(vchDevice, s_aszUsbEmptyLines);
                Append(&strText, vchDevice.data());
            }
        }
    }

    // The network entries, each cut down to its kind.
    for (uint32_t u32Index = 1; a_posusbfindArray && u32Index < OS_WEBAPI_ENTRIES; ++u32Index)
    {
        const OsUsbFind& r = a_posusbfindArray[u32Index];
        if (r.eosusbwire == OS_USBWIRE_UNDEFINED || r.eosusbwire == OS_USBWIRE_USB || !DeviceText(r, &vchDevice))
        {
            continue;
        }
        if (u32Index == OS_USBPIPE_STATICIP)
        {
            // The scanner's own address stands in for an empty host name or
            // address (it passed the address check when it was read).
            const char* szAddress = a_pstatus && a_pstatus->szEth0IpAddress[0]   ? a_pstatus->szEth0IpAddress
                                    : a_pstatus && a_pstatus->szWifiIpAddress[0] ? a_pstatus->szWifiIpAddress
                                                                                 : "";
            for (const char* szElement : {"ipdns", "ipv4"})
            {
                std::string strValue =
                    szAddress[0] ? std::string("<") + szElement + "><![CDATA[" + szAddress + "]]></" + szElement + ">"
                                 : std::string();
                for (const std::string& strEmpty : {std::string("<") + szElement + "></" + szElement + ">",
                                                    std::string("<") + szElement + "><![CDATA[]]></" + szElement + ">"})
                {
                    SStrReplace(vchDevice.data(), vchDevice.size(), strEmpty.c_str(), strValue.c_str(), true);
                }
            }
        }
        else if (u32Index == OS_USBWIRE_WIFI && a_pstatus && std::strstr(a_pstatus->szWifiMode, "AP"))
        {
            SetElement(vchDevice, "ssidadhoc", "true");
            for (const char* szElement : s_aszAccessPointEmptied)
            {
                SetElement(vchDevice, szElement, "");
            }
        }
        else
        {
            for (const char* szElement : s_aszNetworkEmptied)
            {
                SetElement(vchDevice, szElement, "");
            }
        }
        RemoveLines(vchDevice, s_aszNetworkEmptyLines);
        Append(&strText, vchDevice.data());
    }
    strText += "</devicelist>";
    std::memcpy(szText, strText.c_str(), strText.size() + 1);
    return szText;
}
