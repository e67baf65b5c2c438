// Wi-Fi connections on request of the service: connect an adapter to a
// scanner's network (NicsSet), put the previous connection back (NicsRevert)
// and ask for fresh scans (NicsScanSsid), all through the Wi-Fi back end.
//
// The adapter is named by its friendly name, which on this system is the
// interface name. A profile the service stores is marked as its own and is
// the only kind it ever deletes; the mark, the connect and the saved
// connection all use the name under which the profile was really stored.
// The saved connection is kept whole by one mutex: a set and a revert from
// two request threads never interleave.
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosxmlvalue.h"
#include "os_platclock.h"
#include "os_platerror.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Buffer size in bytes for a profile file, 128 KiB; ProfileFile passes the same figure to the
// reader as its limit.
constexpr size_t s_sizetProfileMax = 131072;

// Two lower-case digits per byte, high half first: the bytes 0x4A 0x0F give "4a0f", and an empty
// vector gives an empty string. Used here for log lines, since a network name is raw bytes and
// need not be printable.
std::string Hex(const std::vector<uint8_t>& a_vu8)
{
    static const char s_achHex[] = "0123456789abcdef";
    std::string str;
    for (uint8_t u8 : a_vu8)
    {
        str += s_achHex[u8 >> 4];
        str += s_achHex[u8 & 0xF];
    }
    return str;
}

// The ".profile" sibling of a confined request, when it is confined as well
// and not empty.
bool ProfileFile(const char* a_szRequest, std::string* a_pstrProfile)
{
    // An empty path means the request was refused, so no sibling name is derived from it.
    const std::string strRequest = OsDnsNicsRequestPath(a_szRequest);
    if (strRequest.empty())
    {
        return false;
    }
    const std::string strSibling = OsDnsNicsProfilePath(strRequest);
    // The sibling goes through the confinement check on its own account: that the request passed
    // does not prove that the path derived from it does.
    if (!OsFileExists(strSibling.c_str()) || OsDnsNicsRequestPath(strSibling.c_str()).empty())
    {
        return false;
    }
    std::vector<char> vch(s_sizetProfileMax);
    size_t sizetRead = 0;
    // A failed read and an empty file count the same: the caller then falls back to the built-in
    // profile.
    if (OsLogReadFile(strSibling.c_str(), vch.data(), true, vch.size(), &sizetRead, -1) != OS_STS_SUCCESS ||
        sizetRead == 0)
    {
        return false;
    }
    // Assigned by length, so the buffer needs no terminator. The output is written on this one
    // path; after a false return the caller's string is unchanged.
    a_pstrProfile->assign(vch.data(), sizetRead);
    return true;
}

// Exact, case-sensitive match against the back end's list. When the list cannot be read, the name
// counts as unknown.
bool IsInterface(const OsPlatWlanBackend* a_pwlan, const char* a_szInterface)
{
    std::vector<std::string> vstr;
    if (!a_pwlan->pfnInterfaces(&vstr))
    {
        return false;
    }
    for (const std::string& str : vstr)
    {
        if (str == a_szInterface)
        {
            return true;
        }
    }
    return false;
}
} // namespace

// Checks the request first, then takes the lock and works in a fixed order: read the current
// connection, find or store a profile, connect, and after that clean up and save. True means that
// the network was already joined or that the back end accepted the connect.
bool COsDnsNics::NicsSet(const char* a_szRequest, const char* a_szSettings)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: enter <%s> <%s>", a_szRequest ? a_szRequest : "",
               a_szSettings ? a_szSettings : "");
    // 1.
    if (!a_szSettings || !a_szSettings[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    const OsPlatWlanBackend* pwlan = pimpl->Wlan();
    if (!pwlan)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
        return false;
    }
    // 2. The settings.
    char szSave[16] = "", szFriendlyName[256] = "", szGuid[64] = "", szSsidName[64] = "", szSsidHex[128] = "",
         szProfile[256] = "";
    // The results of these calls are not looked at; the buffers start out empty and the tests
    // below judge what was found.
    OsXmlGetValue(a_szSettings, "<save>", "</save>", szSave, true);
    OsXmlGetValue(a_szSettings, "<nicfriendlyname>", "</nicfriendlyname>", szFriendlyName, true);
    OsXmlGetValue(a_szSettings, "<nicguid>", "</nicguid>", szGuid, true);
    OsXmlGetValue(a_szSettings, "<ssidname>", "</ssidname>", szSsidName, true);
    OsXmlGetValue(a_szSettings, "<ssidnamehex>", "</ssidnamehex>", szSsidHex, true);
    OsXmlGetValue(a_szSettings, "<ssidprofile>", "</ssidprofile>", szProfile, true);
    // Friendly name and GUID are both required, while either form of the network name is enough.
    if (!szFriendlyName[0] || !szGuid[0] || (!szSsidName[0] && !szSsidHex[0]))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
        return false;
    }
    // An SSID holds at most 32 bytes, which is 64 hexadecimal digits; 66 digits would be 33 bytes.
    // A text of 65 digits passes here and is left to the conversion below, which deals with odd
    // lengths.
    if (std::strlen(szSsidHex) >= 66)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<%s> <%s>", szSsidName,
               szSsidHex);
        return false;
    }
    OsUsbSsid osusbssid;
    // The hexadecimal form wins when both are given, and the plain name is then not even measured.
    // The plain limit counts bytes, not characters: eleven characters of three UTF-8 bytes each
    // make 33 and are refused.
    OsUsbSsidClear(&osusbssid);
    // A hexadecimal name must be valid and of even length: no guessing bytes.
    if (szSsidHex[0] ? !OsUsbSsidFromHex(&osusbssid, szSsidHex)
                     : (std::strlen(szSsidName) > 32 || !OsUsbSsidFromString(&osusbssid, szSsidName)))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad network name...<%s> <%s>", szSsidName,
               szSsidHex);
        return false;
    }
    OsGuid osguid;
    // The GUID only has to parse, with or without a leading brace; the back end calls below pick
    // the adapter by its friendly name.
    if (!SStrGuidFromString(&osguid, szGuid, szGuid[0] == '{'))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<%s>", szGuid);
        return false;
    }
    // Done before the lock and before any change, so an unknown adapter name ends the request with
    // nothing touched.
    if (!IsInterface(pwlan, szFriendlyName))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit no such Wi-Fi adapter...<%s>", szFriendlyName);
        return false;
    }
    // Built from the stored length rather than from text, so that the comparisons below cover
    // length and all bytes, zero bytes included.
    const std::vector<uint8_t> vu8Ssid(osusbssid.abSsid, osusbssid.abSsid + osusbssid.bSsidLength);
    // Held to the end of the method, so the connection read in step 3 still belongs to the record
    // written in step 10 as far as other sets and reverts go. The mutex is not recursive: nothing
    // called from here may take it again.
    std::lock_guard<std::mutex> lock(pimpl->m_mutexWifi);

    // 3. The current connection.
    OsPlatWlanConnection connectionPrevious;
    // A false result is taken as "not connected" and does not end the request; step 10 then
    // records that there was no previous connection.
    const bool blConnected = pwlan->pfnCurrent(szFriendlyName, &connectionPrevious);
    if (!blConnected)
    {
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "usbpnp>>> COsDnsNics::NicsSet: WlanQueryInterface failed (we're probably not connected to an SSID)...%d %p <%s>",
                   0, static_cast<void*>(nullptr), szFriendlyName);
    }
    else if (connectionPrevious.vu8Ssid == vu8Ssid)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<%s> <%s>",
                   osusbssid.szSsidName, osusbssid.szSsidNameHex);
        // Leaves before step 10, so an earlier record survives. After a saved change from A to B,
        // a repeated set to B keeps A as the network to go back to, instead of recording B.
        return true;
    }

    // 4. The profile: a confined ".profile" sibling of the request, else the built-in one.
    std::string strProfileText;
    if (!ProfileFile(a_szRequest, &strProfileText))
    {
        // The built-in profile is named after the requested profile name, or after the network
        // when none was given.
        strProfileText = OsDnsNicsProfileBuiltIn(szProfile[0] ? szProfile : osusbssid.szSsidName, &osusbssid);
    }
    OsPlatWlanProfile profile;
    // File text and built-in text pass through the same reader. This runs before the stored
    // profiles are searched, so an unreadable profile fails the request even if a stored one would
    // have served.
    if (!OsDnsNicsProfileRead(strProfileText, &profile))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad profile...");
        return false;
    }

    // 5. Whether the profile of the current connection is our own.
    const bool blPreviousOurs = blConnected && !connectionPrevious.strProfile.empty() &&
                                pwlan->pfnMarkGet(connectionPrevious.strProfile.c_str());

    // 6. A stored profile of the network is used as it is.
    std::string strConnect;
    std::vector<OsPlatWlanProfile> vprofile;
    // A failed listing is no reason to stop: if no match turns up in the loop below, step 7 stores
    // our own profile.
    if (!pwlan->pfnProfiles(szFriendlyName, &vprofile))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> WlanGetProfileList failed (this is okay, it just means we don't have one)...%u",
                   0u);
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> %u profiles found, looking for the first one with SSID=%s...",
                   static_cast<unsigned>(vprofile.size()), osusbssid.szSsidNameHex);
    }
    for (const OsPlatWlanProfile& profileStored : vprofile)
    {
        // Matched by the network's bytes, not by profile name, and the first hit wins. A profile
        // found this way gets no mark here, so this set does not make it ours.
        if (profileStored.vu8Ssid == vu8Ssid)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> WlanGetProfileList(%d)...%s (we'll use this profile)", 0,
                       profileStored.strName.c_str());
            strConnect = profileStored.strName;
            break;
        }
    }

    // 7. Otherwise store ours and mark it, by the name it is stored under.
    if (strConnect.empty())
    {
        // Checked only when the profile is about to be stored. It keeps a profile file for network
        // X from being installed by a request for network Y.
        if (profile.vu8Ssid != vu8Ssid)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit the profile names another network...<%s>",
                   Hex(profile.vu8Ssid).c_str());
            return false;
        }
        if (!pwlan->pfnProfileStore(szFriendlyName, profile))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u",
                   OsPlatGetLastError(), 0u);
            return false;
        }
        // One string from here on serves the mark, the connect and the saved record, so a later
        // revert looks up the same name that was marked.
        strConnect = profile.strName;
        // The mark only matters for later deletion, so the connect goes ahead without it. A
        // profile that carries no mark is left in place by NicsRevert.
        if (!pwlan->pfnMarkSet(strConnect.c_str()))
        {
            OS_LOG(OS_LOG_ERROR,
                   "usbpnp>>> COsDnsNics::NicsSet: WlanSetProfileCustomUserData failed (we're okay with this)...%u", 0u);
        }
    }

    // 8. Connect.
    if (!pwlan->pfnConnect(szFriendlyName, strConnect.c_str(), vu8Ssid))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...%u <%s> <%s> <%s>", 0u,
               szFriendlyName, osusbssid.szSsidNameHex, strConnect.c_str());
        return false;
    }

    // 9. The previous connection's profile goes when it was our own.
    if (blConnected && !connectionPrevious.strProfile.empty())
    {
        // The mark was read in step 5, before step 7 could store and mark a profile of the same
        // name; asking only now could take a foreign profile for ours.
        if (blPreviousOurs)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: deleting old profile...<%s>",
                       connectionPrevious.strProfile.c_str());
            // The new connection is already requested at this point, so a failed deletion is
            // logged and the set still succeeds.
            if (!pwlan->pfnProfileDelete(szFriendlyName, connectionPrevious.strProfile.c_str()))
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: WlanDeleteProfile failed...%u", 0u);
            }
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: not our profile, leave it alone...<%s>",
                       connectionPrevious.strProfile.c_str());
        }
    }

    // 10. The connection to go back to.
    if (std::strcmp(szSave, "true") == 0)
    {
        OsDnsNicsSaved& saved = pimpl->m_saved;
        // Reset first so that no field of an earlier record shows through. A leftover blNoPrevious
        // from a set made while offline would make NicsRevert disconnect instead of rejoining the
        // network saved now.
        saved = OsDnsNicsSaved();
        saved.blSaved = true;
        saved.strInterface = szFriendlyName;
        saved.vu8SsidOurs = vu8Ssid;
        // This may be a profile found in step 6 that was never ours; NicsRevert asks for the mark
        // before it deletes anything by this name.
        saved.strProfileOurs = strConnect;
        if (blConnected)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information...");
            saved.vu8SsidPrevious = connectionPrevious.vu8Ssid;
            // The profile may be one that step 9 has just deleted, so the network's bytes are
            // saved beside the name and suffice to rejoin it.
            saved.strProfilePrevious = connectionPrevious.strProfile;
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: <%s> <%s> %d %d", szFriendlyName,
                       saved.strProfilePrevious.c_str(), 0, 0);
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG,
                       "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there wasn't any)...");
            saved.blNoPrevious = true;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsSet: exit.");
    return true;
}

// Undoes the last saved set, provided the adapter is still on the network that set chose or on
// none. Having nothing to undo counts as success; false comes from a null argument or a refused
// connect. The two texts are only checked for null and logged.
bool COsDnsNics::NicsRevert(const char* a_szRequest, const char* a_szText)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: enter <%s> <%s>", a_szRequest ? a_szRequest : "",
               a_szText ? a_szText : "");
    // This exit comes before the lock and leaves the saved connection in place.
    if (!a_szRequest || !a_szText)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
        return false;
    }
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    std::lock_guard<std::mutex> lock(pimpl->m_mutexWifi);
    // Every exit forgets the saved connection.
    const OsDnsNicsSaved saved = pimpl->m_saved;
    // The rest works from the copy taken above. Clearing at once makes a revert a single attempt:
    // after a failed connect, a second call finds nothing saved and returns true.
    pimpl->m_saved = OsDnsNicsSaved();
    const OsPlatWlanBackend* pwlan = pimpl->Wlan();
    // 1.
    if (!pwlan)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
        return true;
    }
    if (!saved.blSaved)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to...");
        return true;
    }
    // Points into the local copy, which is not modified and lives to the end of the method; the
    // lambda below relies on that too.
    const char* szInterface = saved.strInterface.c_str();
    OsPlatWlanConnection connection;
    const bool blConnected = pwlan->pfnCurrent(szInterface, &connection);
    // Returns true only when the profile bears our mark and was really deleted. The mark is asked
    // for again here rather than remembered from the set.
    auto deleteOurs = [&](const std::string& a_strProfile) -> bool
    {
        if (!pwlan->pfnMarkGet(a_strProfile.c_str()))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%s>",
                       a_strProfile.c_str());
            return false;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%s>", a_strProfile.c_str());
        if (!pwlan->pfnProfileDelete(szInterface, a_strProfile.c_str()))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", 0u);
            return false;
        }
        return true;
    };

    // 2. There was no connection before ours.
    if (saved.blNoPrevious)
    {
        if (!blConnected)
        {
            OS_LOG_DBG(OS_LOG_DEBUG,
                       "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're probably not connected to an SSID)...%d %p",
                       0, static_cast<void*>(nullptr));
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
            return true;
        }
        // Another network means that someone switched after our set, and that choice is respected.
        if (connection.vu8Ssid != saved.vu8SsidOurs)
        {
            OS_LOG_DBG(OS_LOG_DEBUG,
                       "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so we're leaving things alone)...");
            return true;
        }
        // Deleting our profile ends its connection; otherwise disconnect.
        if (connection.strProfile.empty() || !deleteOurs(connection.strProfile))
        {
            // Reached when the connection has no profile, when its profile is not ours, or when
            // deleting it failed. A failed disconnect is logged and does not change the result.
            if (!pwlan->pfnDisconnect(szInterface))
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDisconnect failed...%u", 0u);
            }
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected...");
        return true;
    }

    // 3. There was a connection before ours.
    if (!blConnected)
    {
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're not connected to an SSID, we'll keep going)...%d %p",
                   0, static_cast<void*>(nullptr));
    }
    else if (connection.vu8Ssid != saved.vu8SsidOurs)
    {
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so we're leaving things alone)...");
        return true;
    }
    else if (connection.vu8Ssid == saved.vu8SsidPrevious)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit we're already connected to this SSID...%s",
                   Hex(connection.vu8Ssid).c_str());
        return true;
    }
    // 4. Our profile goes.
    if (!saved.strProfileOurs.empty())
    {
        // Uses the saved name, since there may be no current connection to take it from. The
        // result is ignored: a profile that stays behind does not prevent the return to the
        // previous network.
        deleteOurs(saved.strProfileOurs);
    }
    // 5. Back to the previous network.
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: attempting to revert connection...");
    // A previous profile that is gone meanwhile (a set deletes the previous
    // profile when it was our own) cannot carry the connection: then the
    // network is joined without a profile.
    std::string strProfilePrevious = saved.strProfilePrevious;
    std::vector<OsPlatWlanProfile> vprofile;
    // If the list cannot be read, the name is kept and tried as it is; it is dropped only when a
    // list was read and lacks it.
    if (!strProfilePrevious.empty() && pwlan->pfnProfiles(szInterface, &vprofile))
    {
        bool blStored = false;
        for (const OsPlatWlanProfile& profile : vprofile)
        {
            // Compared by name, unlike the search in NicsSet, because the connect below needs
            // exactly this profile. If a set deleted our profile "A" when moving to B, "A" is not
            // listed here and the join uses the network's bytes alone.
            blStored = blStored || profile.strName == strProfilePrevious;
        }
        if (!blStored)
        {
            strProfilePrevious.clear();
        }
    }
    if (!pwlan->pfnConnect(szInterface, strProfilePrevious.c_str(), saved.vu8SsidPrevious))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: exit WlanConnect failed...%u", 0u);
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt...");
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsRevert: exit...");
    return true;
}

// Works in two ways: "UpdateList" just notes the time and signals, then returns at once; anything
// else scans in the caller's thread, blocks for the configured delay and then updates the list.
// The Wi-Fi mutex is not taken, so a scan does not hold up a set or a revert.
bool COsDnsNics::NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsScanSsid: enter <%s> <%s> %p", a_szRequest ? a_szRequest : "",
               a_szText ? a_szText : "", static_cast<void*>(a_posthread));
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    // 2. Only a request for the monitor thread.
    if (a_szRequest && std::strcmp(a_szRequest, "UpdateList") == 0)
    {
        // Stored before the Cancel call, so that a thread woken by it finds the new time.
        pimpl->m_i64ScanTime.store(OsNicClockNow());
        Cancel(OSDNS_CANCEL_SCANSSID);
        return true;
    }
    // 3. The request file is used up; only one inside the service folder.
    if (a_szRequest && a_szRequest[0])
    {
        // A path outside the folder is left undeleted, but the scan goes on. Deletion comes before
        // the Wi-Fi tests, so the file is used up even where there is no adapter.
        const std::string strRequest = OsDnsNicsRequestPath(a_szRequest);
        if (!strRequest.empty())
        {
            OsFileDelete(strRequest.c_str(), OS_FILETYPE_FILE, false, false);
        }
    }
    // 4. and 5.
    const OsPlatWlanBackend* pwlan = pimpl->Wlan();
    if (!pwlan)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan...");
        return false;
    }
    std::vector<std::string> vstrInterface;
    if (!pwlan->pfnInterfaces(&vstrInterface) || vstrInterface.empty())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsScanSsid: exit no wlan interfaces...");
        return false;
    }
    for (const std::string& strInterface : vstrInterface)
    {
        // One adapter that fails to scan does not stop the others, nor does it change the result.
        if (!pwlan->pfnScan(strInterface.c_str()))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsScanSsid: WlanScan failed...%u", 0u);
        }
    }
    // 6. The scan's time to finish, in steps that notice a stop: of the
    // caller's thread, or of this object (its owner waits for the call).
    const int32_t i32Delay = g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, 197)) : 0;
    // The delay is in milliseconds and rounds up to whole steps: 250 gives three sleeps, 300 ms in
    // all. Without a configuration, or with zero or less, there is no wait.
    for (int32_t i32Waited = 0; i32Waited < i32Delay; i32Waited += 100)
    {
        // Tested before each sleep, so a stop is noticed after about 100 ms at the latest. A null
        // thread is not asked, and a cancel value other than OSDNS_CANCEL_EXIT does not end the
        // wait. An aborted wait skips the list update.
        if ((a_posthread && a_posthread->GetCommand() != 1) || pimpl->m_i32Cancel.load() == OSDNS_CANCEL_EXIT)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsScanSsid: aborted...");
            return false;
        }
        OsPlatSleepMs(100);
    }
    // 7.
    UpdateList(nullptr, nullptr, nullptr);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::NicsScanSsid: exit...");
    return true;
}
