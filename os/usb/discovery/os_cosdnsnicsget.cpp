// The adapter list text that "nic.list" holds: one <nic> group per adapter
// (its records lie together in the network list) with one <ssid> block per
// Wi-Fi network seen on it. Lines end with CR LF except the last; names from
// the system and from the air pass through the value helper, which keeps
// markup out of the CDATA sections.
#include "os_cosdnsnicsimpl.h"

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstring>
#include <string>

namespace
{
// Appends one line of the text: a_iTabs tabs, the content, then CR LF. Closing the list bypasses
// this helper, because the final line carries no line end.
void Line(std::string* a_pstr, int a_iTabs, const std::string& a_strText)
{
    a_pstr->append(static_cast<size_t>(a_iTabs), '\t');
    *a_pstr += a_strText;
    *a_pstr += "\r\n";
}

// Only the value goes through the value helper. The element name is written as it stands, so
// callers have to pass fixed names and not text from outside.
std::string Cdata(const char* a_szElement, const char* a_szValue)
{
    std::string strValue;
    OsUsbXmlValue(&strValue, a_szValue, false, a_szElement);
    return std::string("<") + a_szElement + "><![CDATA[" + strValue + "]]></" + a_szElement + ">";
}
} // namespace

// Builds the whole text in a string first and copies it out only if it fits, so the caller gets
// either the complete list or, with a usable buffer, an empty string and false.
bool COsDnsNics::NicsGet(char* a_szText, size_t a_sizetText)
{
    if (!a_szText || a_sizetText == 0)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return false;
    }
    a_szText[0] = 0;
    COsLnk* poslnk = m_posdnsnicsimpl->m_poslnkNetworks;
    std::string str;
    Line(&str, 1, "<niclist>");
    uint8_t abGuidPrevious[16];
    // The 0xFF fill stands for "no previous adapter", so the first record opens a group.
    std::memset(abGuidPrevious, 0xFF, sizeof(abGuidPrevious));
    bool blOpen = false;
    // The lock is held for the whole walk, because the records are read in place. Without a
    // network list the result is still a valid, empty niclist.
    void* pv = poslnk ? poslnk->LinkGetFirstAndLock("COsDnsNics::NicsGet", __FILE_NAME__, __LINE__, true) : nullptr;
    for (; pv; pv = poslnk->LinkGetNext(pv))
    {
        const OsNicEntry* posnicentry = static_cast<const OsNicEntry*>(pv);
        // A change of GUID starts a new group, which relies on an adapter's records being
        // adjacent: A, A, B gives two groups, but A, B, A would give three. The adapter's own
        // fields are taken from its first record only.
        if (std::memcmp(posnicentry->abGuid, abGuidPrevious, 16) != 0)
        {
            std::memcpy(abGuidPrevious, posnicentry->abGuid, 16);
            if (blOpen)
            {
                Line(&str, 2, "</nic>");
            }
            blOpen = true;
            Line(&str, 2, "<nic>");
            Line(&str, 3, Cdata("nicfriendlyname", posnicentry->szFriendlyName));
            Line(&str, 3, Cdata("nicdescription", posnicentry->szDescription));
            OsGuid osguid;
            // The raw bytes are copied into a real OsGuid instead of casting the pointer, which
            // avoids alignment and aliasing trouble.
            std::memcpy(&osguid, posnicentry->abGuid, sizeof(osguid));
            char szGuid[OS_GUID_TEXT_SIZE] = "";
            SStrGuidToString(szGuid, sizeof(szGuid), &osguid, true);
            Line(&str, 3, std::string("<nicguid>") + szGuid + "</nicguid>");
            Line(&str, 3, "<iftype>" + std::to_string(posnicentry->i32IfType) + "</iftype>");
            if (posnicentry->bWifi)
            {
                Line(&str, 3, "<wifi>true</wifi>");
            }
            if (posnicentry->bEther)
            {
                Line(&str, 3, "<ether>true</ether>");
            }
        }
        // A record without a network name still produces its nic group, just with no ssid block,
        // so adapters that see no network are listed too.
        if (posnicentry->osusbssid.szSsidNameHex[0])
        {
            Line(&str, 3, "<ssid>");
            Line(&str, 4, Cdata("ssidname", posnicentry->osusbssid.szSsidName));
            Line(&str, 4, Cdata("ssidnamehex", posnicentry->osusbssid.szSsidNameHex));
            Line(&str, 4, Cdata("ssidprofile", posnicentry->szProfile));
            Line(&str, 4, std::string("<connected>") + (posnicentry->bConnected ? "true" : "false") + "</connected>");
            Line(&str, 3, "</ssid>");
        }
    }
    if (poslnk)
    {
        poslnk->LinkUnlock();
    }
    // Inside the loop a group is closed only when the next adapter begins, so the last one has to
    // be closed here.
    if (blOpen)
    {
        Line(&str, 2, "</nic>");
    }
    str += "\t</niclist>";
    // The terminating zero needs a byte as well: a text of 100 characters is refused for a
    // 100-byte buffer and fits one of 101. Nothing is truncated, since a cut list would be broken
    // markup.
    if (str.size() >= a_sizetText)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsGet: the list does not fit...%d", static_cast<int>(str.size()));
        return false;
    }
    std::memcpy(a_szText, str.c_str(), str.size() + 1);
    return true;
}
