// The client's watcher of its family's list files in the scanner service's
// lists folder: a folder watch runs Check on its own thread and calls the
// owner back; Poll runs on the caller's thread. The two touch separate
// members.
#include "os_cosusbpnplist.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace
{
constexpr int32_t OS_NEWPNPLIST_CHECKLOCKMS = 10000;
constexpr int32_t OS_NEWPNPLIST_POLLLOCKMS = 5000;
constexpr size_t OS_NEWPNPLIST_PATTERN = 64;

// The whole file under its lock, bounded (its folder is open to every user):
// false when it is missing, unreadable or larger than any real list.
bool ReadListFile(const char* a_szPath, int32_t a_i32TimeoutMs, std::string* a_pstrText)
{
    a_pstrText->clear();
    if (!a_szPath[0] || !OsFileExists(a_szPath))
    {
        return false;
    }
    std::unique_ptr<char[]> pszText(new (std::nothrow) char[OS_USB_LISTFILEMAX + 1]);
    size_t sizetRead = 0;
    if (!pszText || OsLogReadFile(a_szPath, pszText.get(), true, OS_USB_LISTFILEMAX + 1, &sizetRead,
                                  a_i32TimeoutMs) != OS_STS_SUCCESS)
    {
        return false;
    }
    a_pstrText->assign(pszText.get(), strnlen(pszText.get(), sizetRead));
    return true;
}

uint16_t Checksum(const std::string& a_strText)
{
    return static_cast<uint16_t>(COsMem::OsMemChecksum(a_strText.data(), static_cast<int32_t>(a_strText.size())));
}

int32_t MonitorProc(COsFile* a_posfile)
{
    void* pvUser = nullptr;
    if (a_posfile->MonitorInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvUser) == OS_STS_SUCCESS && pvUser)
    {
        static_cast<COsUsbNewPnpList*>(pvUser)->Check();
    }
    return 0;
}

// A new list holding a copy of the record marked as added (1) or removed (2).
bool AddChange(COsDeviceList* a_posdevicelist, const OsUsbFind& a_osusbfind, int32_t a_i32Pnp)
{
    OsUsbFind osusbfind = a_osusbfind;
    osusbfind.lPnp = a_i32Pnp;
    return a_posdevicelist->LinkCreate(&osusbfind);
}

// The first record of the list, copied; false for an empty list.
bool First(COsDeviceList* a_posdevicelist, OsUsbFind* a_posusbfind)
{
    OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("COsUsbNewPnpList::Poll()", __FILE_NAME__, __LINE__);
    if (p)
    {
        std::memcpy(a_posusbfind, p, sizeof(*a_posusbfind));
    }
    a_posdevicelist->LinkUnlock();
    return p != nullptr;
}
} // namespace

COsUsbNewPnpList::COsUsbNewPnpList(void* a_pvOwner)
    : m_szListPath(), m_u16ListChecksum(0), m_szEventsPath(), m_u16EventsChecksum(0), m_posfileMonitor(nullptr),
      m_posdevicelistPoll(nullptr), m_u16PollChecksum(0), m_pfnCallback(nullptr), m_pvUser(nullptr),
      m_pvOwner(a_pvOwner)
{
    const char* szFamily = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : "";
    std::string strFamily = szFamily ? szFamily : "";
    // A family that is no plain file name leaves the paths empty.
    OsUsbListsFile(m_szListPath, sizeof(m_szListPath), (strFamily + ".pnp.list").c_str(), false, false);
    OsUsbListsFile(m_szEventsPath, sizeof(m_szEventsPath), (strFamily + ".events").c_str(), false, false);
}

COsUsbNewPnpList::~COsUsbNewPnpList()
{
    MonitorStop();
    OS_USB_DELETE(m_posdevicelistPoll);
}

EOSSTS COsUsbNewPnpList::MonitorStart(OsUsbNewPnpListCallback a_pfnCallback, void* a_pvUser)
{
    if (m_posfileMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> pnp.list file monitor is already running...");
        return OS_STS_FAILURE;
    }
    m_pfnCallback = a_pfnCallback;
    m_pvUser = a_pvUser;
    m_posfileMonitor = OS_USB_NEW(COsFile, "COsFile");
    if (!m_posfileMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    char szFolder[512] = "";
    OsUsbListsFolder(szFolder, sizeof(szFolder), false, true);
    // The watch matches lower-case names.
    const char* szFamily = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : "";
    char szPattern[OS_NEWPNPLIST_PATTERN] = "";
    SStrPrintf(szPattern, sizeof(szPattern), "%s.*", szFamily ? szFamily : "");
    for (char* pch = szPattern; *pch; ++pch)
    {
        *pch = static_cast<char>(std::tolower(static_cast<unsigned char>(*pch)));
    }
    if (!szFolder[0] || !m_szListPath[0] || !szPattern[0] ||
        m_posfileMonitor->MonitorFolder("COsUsbPnpList::MonitorStart(*.pnp.list/*.events)", szFolder, szPattern,
                                        MonitorProc, this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorStart failed...");
        MonitorStop();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

void COsUsbNewPnpList::MonitorStop()
{
    if (m_posfileMonitor)
    {
        m_posfileMonitor->MonitorStop();
        OS_USB_DELETE(m_posfileMonitor);
    }
}

bool COsUsbNewPnpList::ServicePresent()
{
    char szOnline[512] = "";
    OsUsbListsFile(szOnline, sizeof(szOnline), "online", true, false);
    return szOnline[0] && OsFileExists(szOnline) &&
           (OsUsbProcessFind(OS_USB_SERVICENAME, 1) == OS_STS_SUCCESS ||
            OsUsbProcessFind(OS_USB_SERVICEPROCESS, 0) == OS_STS_SUCCESS);
}

void COsUsbNewPnpList::Check()
{
    bool blPresent = ServicePresent();
    std::string strText;
    ReadListFile(m_szListPath, OS_NEWPNPLIST_CHECKLOCKMS, &strText);
    uint16_t u16Checksum = Checksum(strText);
    if ((!blPresent || u16Checksum != m_u16ListChecksum) && m_pfnCallback)
    {
        m_pfnCallback(m_pvUser, nullptr);
    }
    m_u16ListChecksum = u16Checksum;

    bool blRead = ReadListFile(m_szEventsPath, OS_NEWPNPLIST_CHECKLOCKMS, &strText);
    u16Checksum = Checksum(strText);
    if (u16Checksum != m_u16EventsChecksum && m_pfnCallback)
    {
        // A missing or unreadable file is told as null, like a list change.
        m_pfnCallback(m_pvUser, blRead ? strText.c_str() : nullptr);
    }
    m_u16EventsChecksum = u16Checksum;
}

COsDeviceList* COsUsbNewPnpList::Poll()
{
    std::string strText;
    if (!ReadListFile(m_szListPath, OS_NEWPNPLIST_POLLLOCKMS, &strText))
    {
        return nullptr;
    }
    uint16_t u16Checksum = Checksum(strText);
    if (u16Checksum == m_u16PollChecksum)
    {
        return nullptr;
    }
    m_u16PollChecksum = u16Checksum;

    COsDeviceList* posdevicelistNew = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelistNew)
    {
        return nullptr;
    }
    OsUsbFind osusbfindNew{};
    if (posdevicelistNew->Load(false, strText.c_str()) != OS_STS_SUCCESS || !First(posdevicelistNew, &osusbfindNew))
    {
        OS_USB_DELETE(posdevicelistNew); // a list that does not load, or an empty one, is none
    }
    OsUsbFind osusbfindPrevious{};
    bool blPrevious = m_posdevicelistPoll && First(m_posdevicelistPoll, &osusbfindPrevious);
    if (!blPrevious && !posdevicelistNew)
    {
        OS_USB_DELETE(m_posdevicelistPoll);
        return nullptr;
    }
    if (blPrevious && posdevicelistNew && std::memcmp(&osusbfindPrevious, &osusbfindNew, sizeof(OsUsbFind)) == 0)
    {
        OS_USB_DELETE(m_posdevicelistPoll);
        m_posdevicelistPoll = posdevicelistNew;
        return nullptr;
    }
    COsDeviceList* posdevicelistChange = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelistChange)
    {
        OS_USB_DELETE(posdevicelistNew);
        return nullptr;
    }
    // Removed first, then added; an emptied list gives the removal alone.
    bool blOk = (!blPrevious || AddChange(posdevicelistChange, osusbfindPrevious, 2)) &&
                (!posdevicelistNew || AddChange(posdevicelistChange, osusbfindNew, 1));
    OS_USB_DELETE(m_posdevicelistPoll);
    m_posdevicelistPoll = posdevicelistNew;
    if (!blOk)
    {
        OS_LOG(OS_LOG_ERROR, "LinkCreate failed...");
        OS_USB_DELETE(posdevicelistChange);
    }
    return posdevicelistChange;
}
