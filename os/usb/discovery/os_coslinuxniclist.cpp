// The adapter-list text of "nic.list" from the network monitor's adapters,
// and the Wi-Fi networks of an interface from iwgetid (the connected one)
// and iwlist (those seen in the last scan). Names from the air are outside
// input: they go into the text only through the shared value helper.
//
// The text: "\t<niclist>", per adapter "\t\t<nic>" with "\t\t\t"-indented
// nicfriendlyname and nicdescription (CDATA), nicguid, iftype, wifi or
// ether, then one "\t\t\t<ssid>" block per network (ssidname, ssidnamehex,
// ssidprofile in CDATA, connected), "\t\t</nic>", and "\t</niclist>"; lines
// end in CR LF except the last.
#include "os_coslinuxdiscovery.h"

#include "os_cosdevicelist.h"
#include "os_coslinuxudevadmimpl.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_cosxmltask.h"

#include <cstring>
#include <string>

namespace
{
constexpr uint32_t OS_IWGETID_LINEMS = 1000;
constexpr uint32_t OS_IWLIST_LINEMS = 1000;
constexpr uint32_t OS_IWTOOL_KILLMS = 1000;
// Bytes of a network name taken from a tool's line.
constexpr size_t OS_ESSID_MAX = 255;

// The network name of a tool's line: the text after ESSID:" up to its last
// double quote (at most 255 bytes). False when the line names no network.
bool Essid(const char* a_szLine, std::string* a_pstrName)
{
    const char* sz = std::strstr(a_szLine, "ESSID:\"");
    if (!sz)
    {
        return false;
    }
    std::string strRest(sz + 7);
    size_t sizetQuote = strRest.rfind('"');
    if (sizetQuote == std::string::npos)
    {
        return false;
    }
    *a_pstrName = strRest.substr(0, sizetQuote < OS_ESSID_MAX ? sizetQuote : OS_ESSID_MAX);
    return !a_pstrName->empty();
}

// Runs a wireless tool on the interface through stdbuf: false when it could
// not be started (logged).
bool SpawnIwTool(COsThread* a_posthread, int32_t a_eoslinuxtool, const char* a_szInterface, bool a_blScan)
{
    char szStdbuf[512];
    char szTool[512];
    OsLinuxToolPath(OS_LINUXTOOL_STDBUF, szStdbuf, sizeof(szStdbuf));
    OsLinuxToolPath(a_eoslinuxtool, szTool, sizeof(szTool));
    uint32_t u32Flags = OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_NOWINDOW;
    EOSSTS eossts = a_blScan ? a_posthread->Spawn(u32Flags, szStdbuf, szStdbuf, "-oL", "-eL", szTool, a_szInterface,
                                                  "scanning", "last", nullptr)
                             : a_posthread->Spawn(u32Flags, szStdbuf, szStdbuf, "-oL", "-eL", szTool, a_szInterface,
                                                  nullptr);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
        return false;
    }
    return true;
}

// The value as it may stand in the text (the shared value helper's form).
std::string Safe(const char* a_szValue, bool a_blPlain, const char* a_szField)
{
    std::string str;
    OsUsbXmlValue(&str, a_szValue, a_blPlain, a_szField);
    return str;
}
} // namespace

bool OsLinuxAddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask)
{
    // The name becomes an argument of the tools: only a real interface name.
    if (!a_posxmltask || !OsLinuxNicNameIsValid(a_szInterface))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> AddSsids: refused interface...<%s>", a_szInterface ? a_szInterface : "");
        return false;
    }
    std::string strConnected;
    {
        COsThread osthread;
        if (SpawnIwTool(&osthread, OS_LINUXTOOL_IWGETID, a_szInterface, false))
        {
            COsLinuxToolLines oslinuxtoollines(&osthread);
            char szLine[512];
            if (oslinuxtoollines.Next(szLine, OS_IWGETID_LINEMS) == OS_STS_SUCCESS)
            {
                Essid(szLine, &strConnected);
            }
            osthread.SpawnKill(OS_IWTOOL_KILLMS);
        }
    }
    COsThread osthread;
    if (!SpawnIwTool(&osthread, OS_LINUXTOOL_IWLIST, a_szInterface, true))
    {
        return true;
    }
    COsLinuxToolLines oslinuxtoollines(&osthread);
    char szLine[512];
    while (oslinuxtoollines.Next(szLine, OS_IWLIST_LINEMS) == OS_STS_SUCCESS)
    {
        std::string strName;
        if (!Essid(szLine, &strName))
        {
            continue;
        }
        std::string strHex;
        static const char s_szDigits[] = "0123456789abcdef";
        for (unsigned char uch : strName)
        {
            strHex.push_back(s_szDigits[uch >> 4]);
            strHex.push_back(s_szDigits[uch & 0xf]);
        }
        std::string strSafe = Safe(strName.c_str(), false, "ssidname");
        a_posxmltask->TagOpen("ssid", 3);
        a_posxmltask->TagValueCdata("ssidname", strSafe.c_str());
        a_posxmltask->TagValueCdata("ssidnamehex", strHex.c_str());
        a_posxmltask->TagValueCdata("ssidprofile", strSafe.c_str());
        a_posxmltask->TagValue("connected", strName == strConnected ? "true" : "false");
        a_posxmltask->TagClose("ssid");
    }
    osthread.SpawnKill(OS_IWTOOL_KILLMS);
    return true;
}

bool OsLinuxNicListText(COsDeviceList* a_posdevicelist, COsXmlTask* a_posxmltask, std::string* a_pstrText)
{
    if (!a_posxmltask || !a_pstrText)
    {
        return false;
    }
    a_pstrText->clear();
    // A copy is walked: the networks of a Wi-Fi adapter come from tools that
    // may take a while, and the adapter list is not held meanwhile.
    COsDeviceList* posdevicelistCopy = a_posdevicelist ? a_posdevicelist->GetSnapshot(nullptr) : nullptr;
    a_posxmltask->GetError(true);
    a_posxmltask->Clear();
    a_posxmltask->XmlBegin("niclist", 1);
    if (posdevicelistCopy)
    {
        for (OsUsbFind* p = posdevicelistCopy->LinkGetFirstAndLock("COsLinuxUdevadm::MonitorUdevadmNic", __FILE_NAME__,
                                                                   __LINE__);
             p; p = posdevicelistCopy->LinkGetNext(p))
        {
            a_posxmltask->TagOpen("nic", 2);
            a_posxmltask->TagValueCdata("nicfriendlyname", Safe(p->szNicFriendlyName, false, "nicfriendlyname").c_str());
            a_posxmltask->TagValueCdata("nicdescription", Safe(p->szNicDescription, false, "nicdescription").c_str());
            a_posxmltask->TagValue("nicguid", Safe(p->szNicGuid, true, "nicguid").c_str());
            if (p->eosusbwire == OS_USBWIRE_ETHER)
            {
                a_posxmltask->TagValueInt("iftype", 6);
                a_posxmltask->TagValue("ether", "true");
            }
            else if (p->eosusbwire == OS_USBWIRE_WIFI)
            {
                a_posxmltask->TagValueInt("iftype", 71);
                a_posxmltask->TagValue("wifi", "true");
                OsLinuxAddSsids(p->szNicFriendlyName, a_posxmltask);
            }
            else
            {
                a_posxmltask->TagValueInt("iftype", 999);
            }
            a_posxmltask->TagClose("nic");
        }
        posdevicelistCopy->LinkUnlock();
        OS_USB_DELETE(posdevicelistCopy);
    }
    a_posxmltask->XmlEnd("niclist");
    const char* szText = a_posxmltask->GetXmlTask();
    if (a_posxmltask->GetError(true) || !szText)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> the adapter list does not fit its text...");
        return false;
    }
    // The task writes lines ending in a line feed; the list's lines end in
    // CR LF, the last one without a line end.
    for (const char* pch = szText; *pch; ++pch)
    {
        if (*pch == '\n')
        {
            if (!pch[1])
            {
                break;
            }
            a_pstrText->push_back('\r');
        }
        a_pstrText->push_back(*pch);
    }
    return true;
}
