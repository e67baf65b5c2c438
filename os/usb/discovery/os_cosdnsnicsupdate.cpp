// The adapter update: adapters and their addresses from the system, Wi-Fi
// networks from the WLAN back end into the network list, sockets for new
// addresses and the removal of vanished ones, "nic.list" when its text
// changed, and the firewall report beside it.
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platnft.h"
#include "os_platnic.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The rate limit of the updates and the last firewall report are
// process-wide: several adapter objects of one process share them.
std::atomic<int64_t> s_i64LastUpdate{INT64_MIN};
std::atomic<uint32_t> s_u32FirewallChecksum{0};
std::atomic<bool> s_blFirewallChecksum{false};

constexpr int64_t s_i64UpdateSeconds = 5;
constexpr size_t s_sizetNicList = 131072;
constexpr int32_t s_i32IfTypeEthernet = 6;
constexpr int32_t s_i32IfTypeWifi = 71;
constexpr int32_t s_i32IfTypeLoopback = 24;
constexpr int32_t s_i32IfTypeOther = 1;
constexpr uint32_t s_u32ArphrdEther = 1;

int32_t Item(uint32_t a_u32Key, int32_t a_i32Default)
{
    return g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key)) : a_i32Default;
}

// What one adapter of the system is, in the records' terms.
struct Adapter
{
    OsPlatNic nic;
    char szGuid[64];
    uint8_t abGuid[16];
    int32_t i32IfType;
    OsUsbSsid osusbssidConnected; // the Wi-Fi network it is connected to
};

void GuidBytes(const char* a_szGuid, uint8_t* a_pu8Guid)
{
    OsGuid osguid = {};
    SStrGuidFromString(&osguid, a_szGuid, true);
    std::memcpy(a_pu8Guid, &osguid, 16);
}

bool SsidFromBytes(OsUsbSsid* a_posusbssid, const std::vector<uint8_t>& a_vu8)
{
    OsUsbSsidClear(a_posusbssid);
    return !a_vu8.empty() && a_vu8.size() <= 32 &&
           OsUsbSsidFromBytes(a_posusbssid, a_vu8.data(), static_cast<uint32_t>(a_vu8.size()));
}

// Step 5: the networks of a Wi-Fi adapter into the network list.
void UpdateNetworks(COsLnk* a_poslnk, Adapter* a_padapter, const OsPlatWlanBackend* a_pwlan)
{
    const char* szName = a_padapter->nic.strName.c_str();
    void* pv = a_poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, true);
    for (; pv; pv = a_poslnk->LinkGetNext(pv))
    {
        OsNicEntry* posnicentry = static_cast<OsNicEntry*>(pv);
        if (std::memcmp(posnicentry->abGuid, a_padapter->abGuid, 16) == 0)
        {
            posnicentry->bPresent = 1;
        }
    }
    a_poslnk->LinkUnlock();
    OsPlatWlanConnection connection;
    if (a_pwlan->pfnCurrent(szName, &connection))
    {
        SsidFromBytes(&a_padapter->osusbssidConnected, connection.vu8Ssid);
    }
    std::vector<OsPlatWlanNetwork> vnetwork;
    if (!a_pwlan->pfnNetworks(szName, &vnetwork))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> WlanGetAvailableNetworkList failed...%d", 0);
        return;
    }
    const int32_t i32Retries = Item(199, 1);
    const int64_t i64Expiry = OsNicClockNow() + Item(200, 1);
    for (const OsPlatWlanNetwork& network : vnetwork)
    {
        OsNicEntry osnicentry = {};
        if (!SsidFromBytes(&osnicentry.osusbssid, network.vu8Ssid))
        {
            continue;
        }
        // Names from the air go into texts every local user reads: only
        // through the value helper, which never lets markup through.
        OsUsbXmlValue(osnicentry.szProfile, sizeof(osnicentry.szProfile), network.strProfile.c_str(), false,
                      "ssidprofile");
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> wlan network <%s> <%s> <%s> signal=%d security=<%s> connected=%d",
                   osnicentry.szProfile, osnicentry.osusbssid.szSsidNameHex, szName, network.i32Signal,
                   network.strSecurity.c_str(), network.blConnected ? 1 : 0);
        void* pvLast = nullptr;
        bool blFound = false;
        pv = a_poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, true);
        for (; pv; pv = a_poslnk->LinkGetNext(pv))
        {
            OsNicEntry* posnicentry = static_cast<OsNicEntry*>(pv);
            if (std::memcmp(posnicentry->abGuid, a_padapter->abGuid, 16) != 0)
            {
                continue;
            }
            pvLast = pv;
            if (std::strcmp(posnicentry->osusbssid.szSsidNameHex, osnicentry.osusbssid.szSsidNameHex) == 0 &&
                std::strcmp(posnicentry->szProfile, osnicentry.szProfile) == 0)
            {
                posnicentry->bSeen = 1;
                posnicentry->bPresent = 1;
                posnicentry->bWifi = 1;
                posnicentry->i32IfType = s_i32IfTypeWifi;
                posnicentry->bConnected = network.blConnected ? 1 : 0;
                posnicentry->i32ExpiryRetries = i32Retries;
                posnicentry->i64ExpiryTime = i64Expiry;
                blFound = true;
                break;
            }
        }
        if (blFound)
        {
            a_poslnk->LinkUnlock();
            continue;
        }
        OsUsbXmlValue(osnicentry.szFriendlyName, sizeof(osnicentry.szFriendlyName), szName, false, "nicfriendlyname");
        OsUsbXmlValue(osnicentry.szDescription, sizeof(osnicentry.szDescription), szName, false, "nicdescription");
        std::memcpy(osnicentry.abGuid, a_padapter->abGuid, 16);
        osnicentry.bSeen = 1;
        osnicentry.bPresent = 1;
        osnicentry.bWifi = 1;
        osnicentry.i32IfType = s_i32IfTypeWifi;
        osnicentry.bConnected = network.blConnected ? 1 : 0;
        osnicentry.i32ExpiryRetries = i32Retries;
        osnicentry.i64ExpiryTime = i64Expiry;
        // After the adapter's last record (which releases the lock), or at the end.
        bool blAdded = pvLast ? a_poslnk->LinkCreate(&osnicentry, pvLast, false)
                              : (a_poslnk->LinkUnlock(), a_poslnk->LinkCreate(&osnicentry, nullptr, false));
        if (!blAdded)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Add failed...");
        }
    }
}

// Step 6: the adapter's own record.
void UpdateAdapterRecord(COsLnk* a_poslnk, const Adapter& a_adapter)
{
    void* pv = a_poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, true);
    for (; pv; pv = a_poslnk->LinkGetNext(pv))
    {
        OsNicEntry* posnicentry = static_cast<OsNicEntry*>(pv);
        if (posnicentry->bAdapter && std::memcmp(posnicentry->abGuid, a_adapter.abGuid, 16) == 0)
        {
            posnicentry->bSeen = 1;
            posnicentry->bPresent = 1;
            break;
        }
    }
    a_poslnk->LinkUnlock();
    if (pv)
    {
        return;
    }
    OsNicEntry osnicentry = {};
    const char* szName = a_adapter.nic.strName.c_str();
    OsUsbXmlValue(osnicentry.szFriendlyName, sizeof(osnicentry.szFriendlyName), szName, false, "nicfriendlyname");
    OsUsbXmlValue(osnicentry.szDescription, sizeof(osnicentry.szDescription), szName, false, "nicdescription");
    std::memcpy(osnicentry.abGuid, a_adapter.abGuid, 16);
    osnicentry.bSeen = 1;
    osnicentry.bPresent = 1;
    osnicentry.bAdapter = 1;
    osnicentry.i32IfType = a_adapter.i32IfType;
    osnicentry.bEther = a_adapter.i32IfType == s_i32IfTypeEthernet ? 1 : 0;
    osnicentry.bWifi = a_adapter.i32IfType == s_i32IfTypeWifi ? 1 : 0;
    if (!a_poslnk->LinkCreate(&osnicentry, nullptr, false))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Add failed...");
    }
}

// Step 8: records no longer present, and networks past their expiry.
void SweepNetworks(COsLnk* a_poslnk)
{
    const int64_t i64Now = OsNicClockNow();
    void* pv = a_poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, true);
    while (pv)
    {
        OsNicEntry* posnicentry = static_cast<OsNicEntry*>(pv);
        bool blRemove = false;
        if (!posnicentry->bPresent)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> network removed (found is false)...<%s> <%s> <%s>",
                       posnicentry->szFriendlyName, posnicentry->osusbssid.szSsidName,
                       posnicentry->osusbssid.szSsidNameHex);
            blRemove = true;
        }
        else if (!posnicentry->bAdapter && !posnicentry->bSeen)
        {
            const int32_t i32Left = posnicentry->i32ExpiryRetries;
            posnicentry->i32ExpiryRetries -= 1;
            if (i32Left <= 1 && i64Now >= posnicentry->i64ExpiryTime)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> network removed (retry limit hit)...<%s> <%s> <%s>",
                           posnicentry->szFriendlyName, posnicentry->osusbssid.szSsidName,
                           posnicentry->osusbssid.szSsidNameHex);
                blRemove = true;
            }
        }
        if (!blRemove)
        {
            pv = a_poslnk->LinkGetNext(pv);
            continue;
        }
        a_poslnk->LinkRemove(pv, false, false);
        pv = a_poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, false);
    }
    a_poslnk->LinkUnlock();
}

// The firewall report beside nic.list: the rule set in a file of the log
// folder, deleted again when it says what the last one of the process said.
void FirewallReport()
{
    const char* szLogDirectory = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
    if (!szLogDirectory || !szLogDirectory[0])
    {
        return;
    }
    OsTimeRecord timerecord;
    OsTimeGetUtc(&timerecord, nullptr);
    char szTime[32] = "";
    OsTimeToString(&timerecord, szTime, sizeof(szTime));
    char szPath[OS_PATH_SIZE] = "";
    if (SStrPrintf(szPath, sizeof(szPath), "%s/firewall_%s.txt", szLogDirectory, szTime) < 0)
    {
        return;
    }
    // The log folder lies in the open tree: the report is made relative to
    // the folder as the walk reached it, never through a link on the way.
    char szName[OS_PATH_SIZE];
    int iFolder = OsFileOpenParentFolder(szPath, szName, sizeof(szName));
    if (iFolder < 0)
    {
        return;
    }
    bool blReport = OsPlatNftReportToFile(iFolder, szName);
    close(iFolder);
    if (!blReport)
    {
        return;
    }
    char* szReport = nullptr;
    size_t sizetRead = 0;
    if (OsLogReadFile(szPath, &szReport, true, 0, &sizetRead, -1) != OS_STS_SUCCESS || !szReport)
    {
        return;
    }
    const uint32_t u32Checksum = COsMem::OsMemChecksum(szReport, static_cast<int32_t>(sizetRead)) & 0xFFFF;
    OS_MEM_FREE(szReport);
    if (s_blFirewallChecksum.load() && s_u32FirewallChecksum.load() == u32Checksum)
    {
        OsFileDelete(szPath, OS_FILETYPE_FILE, false, false);
        return;
    }
    s_u32FirewallChecksum.store(u32Checksum);
    s_blFirewallChecksum.store(true);
}
} // namespace

void OsDnsNicsResetForTest()
{
    s_i64LastUpdate.store(INT64_MIN);
    s_blFirewallChecksum.store(false);
    s_u32FirewallChecksum.store(0);
}

bool COsDnsNics::UpdateList(bool* a_pblChanged, OsSocketInfoRemoved a_pfnRemoved, void* a_pvContext)
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    if (a_pblChanged)
    {
        *a_pblChanged = false;
    }
    // 1. At most once every 5 seconds in the process.
    const int64_t i64Now = OsNicClockNow();
    int64_t i64Last = s_i64LastUpdate.load();
    if (i64Last != INT64_MIN && i64Now - i64Last < s_i64UpdateSeconds)
    {
        return false;
    }
    s_i64LastUpdate.store(i64Now);
    if (!pimpl->m_possocketinfolist || !pimpl->m_poslnkNetworks)
    {
        return false;
    }
    COsLnk* poslnk = pimpl->m_poslnkNetworks;

    // 2. The adapters of the system.
    pimpl->m_possocketinfolist->ClearAllAdapterFound();
    std::vector<OsPlatNic> vnic;
    if (!OsPlatNicList(&vnic))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> pfngetadaptersaddresses failed...%d %d", 0, 0);
        return false;
    }
    // 3. Every network record starts unseen and absent.
    void* pv = poslnk->LinkGetFirstAndLock("COsDnsNics::UpdateList", __FILE_NAME__, __LINE__, true);
    for (; pv; pv = poslnk->LinkGetNext(pv))
    {
        static_cast<OsNicEntry*>(pv)->bSeen = 0;
        static_cast<OsNicEntry*>(pv)->bPresent = 0;
    }
    poslnk->LinkUnlock();
    const OsPlatWlanBackend* pwlan = pimpl->Wlan();
    std::vector<std::string> vstrWlan;
    if (pwlan && !pwlan->pfnInterfaces(&vstrWlan))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> WlanEnumInterfaces failed (this is okay, it just means we don't have any)...%u",
                   0u);
    }

    bool blChanged = false;
    for (const OsPlatNic& nic : vnic)
    {
        // Loopback carries no scanner, and a link without multicast no mDNS.
        if (nic.blLoopback || !nic.blMulticast)
        {
            continue;
        }
        // 4. The adapter's record template.
        Adapter adapter;
        adapter.nic = nic;
        OsNicGuidFromMac(nic.abMac, nic.sizetMac, nic.strName.c_str(), adapter.szGuid, sizeof(adapter.szGuid));
        GuidBytes(adapter.szGuid, adapter.abGuid);
        OsUsbSsidClear(&adapter.osusbssidConnected);
        bool blWlan = nic.blWireless;
        for (const std::string& str : vstrWlan)
        {
            blWlan = blWlan || str == nic.strName;
        }
        adapter.i32IfType = blWlan ? s_i32IfTypeWifi
                                   : (nic.u32HardwareType == s_u32ArphrdEther ? s_i32IfTypeEthernet : s_i32IfTypeOther);
        // 6. The adapter's own record, first of its records: it heads the
        // adapter's group in the list, so that no network record stands in
        // for the adapter (and is kept alive by its presence) after the
        // network has gone.
        UpdateAdapterRecord(poslnk, adapter);
        // 5. A Wi-Fi adapter's networks, after its other records.
        if (blWlan && pwlan)
        {
            UpdateNetworks(poslnk, &adapter, pwlan);
        }
        // 7. Sockets for every IPv4 address of an adapter that is up.
        if (!nic.blUp)
        {
            continue;
        }
        for (const OsPlatNicAddress& address : nic.vaddress)
        {
            if (address.blIpv6)
            {
                continue;
            }
            OsNicAddress osnicaddress = {};
            osnicaddress.lFamily = OS_NIC_FAMILY_IPV4;
            osnicaddress.ulIndex = nic.u32Index;
            osnicaddress.sockaddrin.sin_family = OS_NIC_FAMILY_IPV4;
            std::memcpy(OsNicIpv4(&osnicaddress), address.abAddress, 4);
            osnicaddress.u8PrefixLength = address.u8PrefixLength;
            OsUsbXmlValue(osnicaddress.szDescription, sizeof(osnicaddress.szDescription), nic.strName.c_str(), false,
                          "nicdescription");
            OsUsbXmlValue(osnicaddress.szFriendlyName, sizeof(osnicaddress.szFriendlyName), nic.strName.c_str(),
                          false, "nicfriendlyname");
            SStrCpy(osnicaddress.szGuid, sizeof(osnicaddress.szGuid), adapter.szGuid);
            osnicaddress.osusbssid = adapter.osusbssidConnected;
            osnicaddress.ulMtu = nic.u32Mtu;
            char szAddress[64] = "";
            OsNicAddressText(&osnicaddress, szAddress, sizeof(szAddress));
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> try nic <%s> <%s> <%s> <%s> %u", osnicaddress.szFriendlyName,
                       osnicaddress.szGuid, szAddress, osnicaddress.osusbssid.szSsidName, osnicaddress.ulMtu);
            if (Find(&osnicaddress))
            {
                continue;
            }
            osnicaddress.eosusbwire = blWlan ? OS_USBWIRE_WIFI : OS_USBWIRE_ETHER;
            bool blAdded = false;
            if (!AddAdapter(&osnicaddress, &blAdded))
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> AddAdapter failed...");
            }
            blChanged = blChanged || blAdded;
        }
    }
    // 8. The sweep of the network list.
    SweepNetworks(poslnk);
    // 9. Scanners' own networks.
    AutoConnect();

    // 10. nic.list when its text changed, with the firewall report.
    bool blWritten = false;
    std::vector<char> vchText(s_sizetNicList);
    if (NicsGet(vchText.data(), vchText.size()))
    {
        const uint16_t u16Checksum = static_cast<uint16_t>(
            COsMem::OsMemChecksum(vchText.data(), static_cast<int32_t>(std::strlen(vchText.data()))) & 0xFFFF);
        if (!pimpl->m_blNicListWritten || u16Checksum != pimpl->m_u16NicListChecksum)
        {
            char szPath[OS_PATH_SIZE] = "";
            OsUsbListsFile(szPath, sizeof(szPath), "nic.list", false, true);
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", szPath);
            EOSSTS eossts = szPath[0] ? OsLogWriteFile(szPath, vchText.data(), true, true, 10000) : OS_STS_FAILURE;
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d", static_cast<int>(eossts));
            }
            else
            {
                pimpl->m_u16NicListChecksum = u16Checksum;
                pimpl->m_blNicListWritten = true;
                blWritten = true;
                FirewallReport();
            }
        }
    }
    // 11. Sockets of addresses that are gone.
    bool blRemoved = false;
    pimpl->m_possocketinfolist->RemoveAllUnusedAdapters(a_pfnRemoved, a_pvContext, &blRemoved);
    blChanged = blChanged || blRemoved;
    if (a_pblChanged)
    {
        *a_pblChanged = blChanged;
    }
    Dump();
    return blWritten;
}
