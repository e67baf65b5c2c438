// The family-list watch of a client: the scanner service's "<family>.pnp.list"
// and "<family>.events" files (through COsUsbNewPnpList) become "connected",
// "disconnected", "unregister", "monitoring" and button texts, and the
// connection-change record of the device object.
//
// The lists folder is open to every local user: user.list's name, the
// events file's values and the device records are outside input. Values go
// into the texts through the shared value helper, the user name into its
// CDATA section; a network scanner is asked only at a checked IPv4 address,
// and the computer's identifier joins the query only as plain letters and
// digits.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorclientimpl.h"
#include "os_cosprocess.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlvalue.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t OS_CFGKEY_FORCEBUTTONEVENTGRACEPERIOD = 88;
// The settings request of an added network scanner.
constexpr int32_t OS_CLIENT_SETTINGSTIMEOUTMS = 1000;
constexpr int32_t OS_CLIENT_PCIDLOCKMS = 1000;
constexpr size_t OS_CLIENT_PCIDSIZE = 64;
constexpr size_t OS_CLIENT_USERLISTSIZE = 4096;
constexpr size_t OS_CLIENT_EVENTVALUESIZE = 64;
constexpr size_t OS_CLIENT_LISTDEVICESIZE = 8192;
constexpr int32_t OS_HTTP_FORBIDDEN = 403;

// The unregister decision of every monitor of the process.
std::mutex s_mutexUnregister;

// The installers whose run makes a vanished service an unregistration.
struct Installer
{
    const char* szProcess;
    const char* szReason;
    const char* szLog;
};
const Installer s_ainstaller[] = {
    {"UNWISE.EXE", "uninstall",
     "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent..."},
    {"set_up_wizard.exe", "install",
     "event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/set_up_wizard.exe callback sent..."},
};

// "pcid.txt" of the filters folder; empty unless it holds letters, digits,
// "-" and "_" only (it becomes part of a query).
std::string ComputerId()
{
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    char szPath[OS_PATH_SIZE];
    if (!szRoot || !szRoot[0] ||
        SStrPrintf(szPath, sizeof(szPath), "%s/vqscannerservice/filters/pcid.txt", szRoot) < 0)
    {
        return "";
    }
    char szId[OS_CLIENT_PCIDSIZE + 1] = "";
    if (OsLogReadFile(szPath, szId, true, sizeof(szId), nullptr, OS_CLIENT_PCIDLOCKMS) != OS_STS_SUCCESS)
    {
        return "";
    }
    std::string strId = szId;
    while (!strId.empty() && std::isspace(static_cast<unsigned char>(strId.back())))
    {
        strId.pop_back();
    }
    for (char ch : strId)
    {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_')
        {
            OS_LOG(OS_LOG_ERROR, "event>>> pcid.txt is not a plain identifier, not used...");
            return "";
        }
    }
    return strId;
}

// The third non-empty line of user.list, or empty.
std::string UserListName()
{
    char szPath[512] = "";
    OsUsbListsFile(szPath, sizeof(szPath), "user.list", false, false);
    char szText[OS_CLIENT_USERLISTSIZE] = "";
    if (!szPath[0] || !OsFileExists(szPath) ||
        OsLogReadFile(szPath, szText, true, sizeof(szText), nullptr, -1) != OS_STS_SUCCESS)
    {
        return "";
    }
    int iLine = 0;
    for (char* szLine = szText; szLine && *szLine;)
    {
        char* szEnd = std::strpbrk(szLine, "\r\n");
        std::string strLine = szEnd ? std::string(szLine, szEnd - szLine) : std::string(szLine);
        szLine = szEnd ? szEnd + 1 : nullptr;
        if (!strLine.empty() && ++iLine == 3)
        {
            return strLine;
        }
    }
    return "";
}

// A value of the events file, lower-cased and made safe for element text.
std::string EventValue(COsJson* a_posjson, const char* a_szKey, bool a_blLower)
{
    char szValue[OS_CLIENT_EVENTVALUESIZE] = "";
    if (!a_posjson->GetCheck(a_szKey, szValue, sizeof(szValue)))
    {
        return "";
    }
    if (a_blLower)
    {
        for (char* pch = szValue; *pch; ++pch)
        {
            *pch = static_cast<char>(std::tolower(static_cast<unsigned char>(*pch)));
        }
    }
    std::string strSafe;
    OsUsbXmlValue(&strSafe, szValue, true, a_szKey);
    return strSafe;
}
} // namespace

void COsMonitor::MonitorNewPnpListCallback(void* a_pvMonitor, const char* a_szText)
{
    if (a_pvMonitor)
    {
        static_cast<COsMonitor*>(a_pvMonitor)->MonitorNewPnpListRegistercallback(a_szText);
    }
}

int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char* a_szText)
{
    if (a_szText)
    {
        ClientEvents(a_szText);
    }
    else
    {
        ClientListChanged();
    }
    return 0;
}

void COsMonitor::ClientListChanged()
{
    {
        std::lock_guard<std::mutex> lock(s_mutexUnregister);
        char szOnline[512] = "";
        OsUsbListsFile(szOnline, sizeof(szOnline), "online", false, false);
        if (!m_bUnregisterSent && szOnline[0] && !OsFileExists(szOnline))
        {
            for (const Installer& installer : s_ainstaller)
            {
                uint64_t u64Pid = 0;
                if (OsProcessFind(installer.szProcess, 0, &u64Pid, 1) != OS_STS_SUCCESS)
                {
                    continue;
                }
                const std::string strPid = std::to_string(u64Pid);
                ClientSend(OsMonitorClientText(OS_CLIENT_UNREGISTER, UserName(), installer.szReason, strPid.c_str())
                               .c_str());
                OS_LOG(OS_LOG_DEBUG, "%s", installer.szLog);
                m_bUnregisterSent = 1;
                break;
            }
        }
    }

    COsDeviceList* posdevicelist = m_posusbnewpnplist ? m_posusbnewpnplist->Poll() : nullptr;
    if (!posdevicelist)
    {
        return;
    }
    const std::string strListName = UserListName();
    if (!strListName.empty())
    {
        UserNameSet(strListName.c_str());
    }

    // The records are copied out under the list lock; the scanners are asked
    // and the callbacks called without it.
    std::vector<OsUsbFind> vosusbfind;
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsMonitor::MonitorNewPnpListRegistercallback()",
                                                           __FILE_NAME__, __LINE__);
         p; p = posdevicelist->LinkGetNext(p))
    {
        vosusbfind.push_back(*p);
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);

    for (OsUsbFind& osusbfind : vosusbfind)
    {
        osusbfind.bValid = 1;
        char szDevices[OS_CLIENT_LISTDEVICESIZE] = "";
        COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, szDevices, sizeof(szDevices), nullptr, false);
        char szDevice[OS_CLIENT_LISTDEVICESIZE] = "";
        if (!OsXmlGetValue(szDevices, "<device>", "</device>", szDevice, false) || !szDevice[0])
        {
            continue;
        }
        const bool blAdded = osusbfind.lPnp == 1;
        if (blAdded)
        {
            m_u32NotOwner.store(0);
            if (osusbfind.eosusbwire != OS_USBWIRE_USB)
            {
                ClientAskScanner(osusbfind);
            }
        }
        if (m_u32NotOwner.load() & 0xff)
        {
            continue;
        }
        ClientSend(OsMonitorClientText(blAdded ? OS_CLIENT_LISTCONNECTED : OS_CLIENT_LISTDISCONNECTED, UserName(),
                                       szDevice)
                       .c_str());
        if (m_pfnConnectionCallback)
        {
            OsUsbCallback osusbcallback{};
            osusbcallback.ulSize = OS_USBCALLBACK_SIZE;
            osusbcallback.eosusbpipe = 0;
            osusbcallback.eosusbcallback = 2;
            osusbcallback.eosusbconnection = blAdded ? 1 : 2;
            osusbcallback.pvArg = reinterpret_cast<void*>(m_uptrConnectionFirst);
            osusbcallback.posusb = reinterpret_cast<COsUsb*>(m_uptrConnectionSecond);
            m_pfnConnectionCallback(&osusbcallback);
        }
    }
}

void COsMonitor::ClientAskScanner(const OsUsbFind& a_osusbfind)
{
    char szHost[32] = "";
    if (a_osusbfind.szIpdns[0])
    {
        if (!m_posdnsresolver)
        {
            m_posdnsresolver = OS_USB_NEW(COsDnsResolver, "COsDnsResolver");
        }
        if (!m_posdnsresolver || m_posdnsresolver->QueryA(a_osusbfind.szIpdns, szHost, sizeof(szHost)) != 0)
        {
            szHost[0] = 0;
        }
    }
    else
    {
        SStrCpy(szHost, sizeof(szHost), a_osusbfind.szIpv4);
    }
    // Only an address reaches the URL: the record comes from a shared file.
    if (!szHost[0] || !OsUsbIpv4IsValid(szHost))
    {
        return;
    }
    const std::string strBase = std::string("http://") + szHost;
    COsSocket ossocket;
    char* szReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    const EOSSTS eossts = ossocket.HttpRequest((strBase + "/api/config/settings").c_str(), "GET", nullptr, 0, &szReply,
                                               &u32Reply, OS_CLIENT_SETTINGSTIMEOUTMS, 0, 0, &i32Status);
    const bool blSingle = eossts == OS_STS_SUCCESS && szReply && std::strstr(szReply, "\"SINGLE\"");
    if (szReply)
    {
        OS_MEM_FREE(szReply);
    }
    if (!blSingle)
    {
        return;
    }
    const std::string strId = ComputerId();
    if (strId.empty())
    {
        return;
    }
    i32Status = 0;
    szReply = nullptr;
    ossocket.HttpRequest((strBase + "/api/scanner/event?PCID=" + strId).c_str(), "DELETE", nullptr, 0, &szReply,
                         &u32Reply, OS_CLIENT_SETTINGSTIMEOUTMS, 0, 0, &i32Status);
    if (szReply)
    {
        OS_MEM_FREE(szReply);
    }
    if (i32Status == OS_HTTP_FORBIDDEN)
    {
        OS_LOG(OS_LOG_DEBUG, "event>>> disabled (not owner)");
        m_u32NotOwner.store(1);
    }
}

void COsMonitor::ClientEvents(const char* a_szText)
{
    if (!a_szText[0])
    {
        return;
    }
    if (m_u32NotOwner.load() & 0xff)
    {
        OS_LOG(OS_LOG_DEBUG, "event>>> disabled (not owner)");
        return;
    }
    COsJson* posjson = OS_USB_NEW(COsJson, "COsJson");
    if (!posjson)
    {
        return;
    }
    if (!posjson->Load(a_szText))
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...<%s>", a_szText);
        OS_USB_DELETE(posjson);
        return;
    }
    char szStamp[OS_CLIENT_EVENTVALUESIZE] = "";
    if (!posjson->GetCheck("timestamp", szStamp, sizeof(szStamp)))
    {
        szStamp[0] = 0;
    }
    char szUserName[256] = "";
    if (posjson->GetCheck("username", szUserName, sizeof(szUserName)))
    {
        UserNameSet(szUserName);
    }
    const std::string strSource = EventValue(posjson, "Source", true);
    const std::string strEvent = EventValue(posjson, "Event", true);
    OS_USB_DELETE(posjson);
    // An event that is no button number (a name such as "monitoring") is sent as an event.
    int32_t i32Button = 0;
    if (!strEvent.empty() && strEvent[0] >= '0' && strEvent[0] <= '9')
    {
        SStrToNumber(strEvent.c_str(), 10, "Event", &i32Button);
    }
    int64_t i64Stamp = OsMonitorClientStamp(szStamp);

    if (strEvent == "monitoring")
    {
        m_bMonitoringSent = 1;
        i64Stamp = OsGetProcessStartTime(0);
    }
    else if (!m_bMonitoringSent)
    {
        ClientSend(OsMonitorClientText(OS_CLIENT_MONITORING, UserName(), nullptr).c_str());
        OS_LOG(OS_LOG_DEBUG, "event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...");
        m_bMonitoringSent = 1;
    }
    const int64_t i64Grace = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEBUTTONEVENTGRACEPERIOD) : 0;
    if (!OsMonitorClientEventIsRecent(i64Stamp, i64Grace))
    {
        return;
    }
    if (i32Button != 0)
    {
        ClientSend(
            OsMonitorClientText(OS_CLIENT_EVENTBUTTON, UserName(), strSource.c_str(), strEvent.c_str()).c_str());
    }
    else if (!strSource.empty())
    {
        ClientSend(
            OsMonitorClientText(OS_CLIENT_EVENTSOURCE, UserName(), strEvent.c_str(), strSource.c_str()).c_str());
    }
    else
    {
        ClientSend(OsMonitorClientText(OS_CLIENT_EVENT, UserName(), strEvent.c_str()).c_str());
    }
    // Inside the service's process the events-folder watch starts the
    // program of the button; it is not started a second time here.
}
