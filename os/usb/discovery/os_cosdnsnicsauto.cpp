// Reconnecting Wi-Fi devices: a scanner that the user reaches through its own
// access point (its device record says "szSsidAdhoc" true) gets the Wi-Fi
// adapter that sees its network back onto that network, through a stored
// profile of that network that connects by itself. An adapter already on
// that network is left alone. Nothing is joined without such a profile: a
// network known only by its name (which anyone can send) is never joined.
//
// Locks: the owner's device list and the network list are taken one at a
// time; the back end runs with neither held.
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslnk.h"
#include "os_coslog.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

void COsDnsNics::AutoConnect()
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    if (g_poscfg && g_poscfg->GetLong(OS_CFGSECTION_MAIN, 186) == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect is disabled...");
        return;
    }
    const OsPlatWlanBackend* pwlan = pimpl->Wlan();
    if (!pimpl->m_posdevicelist || !pimpl->m_poslnkNetworks || !pwlan)
    {
        return;
    }
    // The networks of the scanners' own access points.
    std::vector<OsUsbSsid> vosusbssid;
    OsUsbFind* posusbfind =
        pimpl->m_posdevicelist->LinkGetFirstAndLock("COsDnsNics::AutoConnect", __FILE_NAME__, __LINE__);
    for (; posusbfind; posusbfind = pimpl->m_posdevicelist->LinkGetNext(posusbfind))
    {
        if (posusbfind->eosusbwire == OS_USBWIRE_WIFI && std::strcmp(posusbfind->szSsidAdhoc, "true") == 0 &&
            posusbfind->osusbssid.szSsidNameHex[0])
        {
            vosusbssid.push_back(posusbfind->osusbssid);
        }
    }
    pimpl->m_posdevicelist->LinkUnlock();

    for (const OsUsbSsid& osusbssid : vosusbssid)
    {
        // The adapter that sees the network.
        std::string strInterface;
        void* pv = pimpl->m_poslnkNetworks->LinkGetFirstAndLock("COsDnsNics::AutoConnect", __FILE_NAME__, __LINE__,
                                                                true);
        for (; pv; pv = pimpl->m_poslnkNetworks->LinkGetNext(pv))
        {
            const OsNicEntry* posnicentry = static_cast<const OsNicEntry*>(pv);
            if (strcasecmp(posnicentry->osusbssid.szSsidNameHex, osusbssid.szSsidNameHex) == 0)
            {
                strInterface = posnicentry->szFriendlyName;
                break;
            }
        }
        pimpl->m_poslnkNetworks->LinkUnlock();
        const std::vector<uint8_t> vu8Ssid(osusbssid.abSsid, osusbssid.abSsid + osusbssid.bSsidLength);
        OsPlatWlanConnection connection;
        if (strInterface.empty() ||
            (pwlan->pfnCurrent(strInterface.c_str(), &connection) && connection.vu8Ssid == vu8Ssid))
        {
            continue;
        }
        std::vector<OsPlatWlanProfile> vprofile;
        const bool blProfiles = pwlan->pfnProfiles(strInterface.c_str(), &vprofile);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect wlanprofileinfolist...%d %d", blProfiles ? 0 : 1,
                   static_cast<int>(vprofile.size()));
        bool blNamed = false;
        for (const OsPlatWlanProfile& profile : vprofile)
        {
            if (profile.vu8Ssid != vu8Ssid)
            {
                continue;
            }
            blNamed = true;
            if (!profile.blAuto)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect, profile says don't connect...<%s>",
                           profile.strName.c_str());
                break;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect use profile...<%s>", profile.strName.c_str());
            if (!pwlan->pfnConnect(strInterface.c_str(), profile.strName.c_str(), vu8Ssid))
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect failed...%d <%s>", 1, profile.strName.c_str());
            }
            break;
        }
        if (!blNamed)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> autoconnect without a profile...not connecting");
        }
    }
}
