// Wi-Fi profile texts and the paths of Wi-Fi requests.
//
// A profile text is XML of the WLAN profile form. The built-in one is made
// here with every name entity-escaped, so that a network or profile name such
// as "x</name>..." stays a name and cannot add or change elements; the reader
// decodes the entities again. A hexadecimal network name must be valid and
// of even length, or the profile names no network.
//
// Request paths come from other processes. A request file and its
// ".profile" sibling are used only when their real paths lie inside the
// service folder, and the sibling is made by changing the file-name part
// only (a "." in a folder name is not a suffix).
#include "os_cosdnsnicsimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
std::string Escape(const std::string& a_str)
{
    std::string strOut;
    for (unsigned char uch : a_str)
    {
        switch (uch)
        {
        case '&': strOut += "&amp;"; break;
        case '<': strOut += "&lt;"; break;
        case '>': strOut += "&gt;"; break;
        case '"': strOut += "&quot;"; break;
        case '\'': strOut += "&apos;"; break;
        default:
            // Control bytes have no place in an XML text, not even as a
            // reference: the hexadecimal form carries the exact name.
            strOut += (uch < 0x20 || uch == 0x7f) ? '_' : static_cast<char>(uch);
            break;
        }
    }
    return strOut;
}

std::string Unescape(const std::string& a_str)
{
    std::string strOut;
    for (size_t ii = 0; ii < a_str.size(); ++ii)
    {
        if (a_str[ii] != '&')
        {
            strOut += a_str[ii];
            continue;
        }
        const size_t sizetEnd = a_str.find(';', ii);
        if (sizetEnd == std::string::npos || sizetEnd - ii > 10)
        {
            strOut += a_str[ii];
            continue;
        }
        const std::string strEntity = a_str.substr(ii + 1, sizetEnd - ii - 1);
        long lCode = -1;
        if (strEntity == "amp") lCode = '&';
        else if (strEntity == "lt") lCode = '<';
        else if (strEntity == "gt") lCode = '>';
        else if (strEntity == "quot") lCode = '"';
        else if (strEntity == "apos") lCode = '\'';
        else if (strEntity.size() > 1 && strEntity[0] == '#')
        {
            const bool blHex = strEntity[1] == 'x' || strEntity[1] == 'X';
            const std::string strDigits = strEntity.substr(blHex ? 2 : 1);
            uint8_t u8Code = 0;
            // "0x" once only: the "x" of "&#x" was the marker.
            if (strDigits.compare(0, 2, "0x") != 0 && strDigits.compare(0, 2, "0X") != 0 &&
                SStrToNumber(strDigits.c_str(), blHex ? 16 : 10, 1, 0xff, "character reference", &u8Code))
            {
                lCode = u8Code;
            }
        }
        if (lCode < 0)
        {
            strOut += a_str[ii];
            continue;
        }
        strOut += static_cast<char>(lCode);
        ii = sizetEnd;
    }
    return strOut;
}

// The text of the first <tag>...</tag> inside [from, to) of the text.
bool Element(const std::string& a_str, const char* a_szTag, size_t a_sizetFrom, size_t a_sizetTo, std::string* a_pstr)
{
    const std::string strOpen = std::string("<") + a_szTag + ">";
    const std::string strClose = std::string("</") + a_szTag + ">";
    const size_t sizetOpen = a_str.find(strOpen, a_sizetFrom);
    if (sizetOpen == std::string::npos || sizetOpen >= a_sizetTo)
    {
        return false;
    }
    const size_t sizetText = sizetOpen + strOpen.size();
    const size_t sizetClose = a_str.find(strClose, sizetText);
    if (sizetClose == std::string::npos || sizetClose > a_sizetTo)
    {
        return false;
    }
    *a_pstr = Unescape(a_str.substr(sizetText, sizetClose - sizetText));
    return true;
}

// The service folder: the parent of the lists folder.
std::string ServiceFolder()
{
    char szLists[OS_PATH_SIZE] = "";
    OsUsbListsFolder(szLists, sizeof(szLists), false, false);
    std::string str = szLists;
    const size_t sizetSlash = str.rfind('/');
    return sizetSlash == std::string::npos ? std::string() : str.substr(0, sizetSlash);
}

// The real path when it lies inside the real service folder; else empty.
std::string Confined(const std::string& a_strPath)
{
    const std::string strFolder = ServiceFolder();
    if (strFolder.empty() || a_strPath.empty())
    {
        return std::string();
    }
    char* szFolder = realpath(strFolder.c_str(), nullptr);
    char* szPath = realpath(a_strPath.c_str(), nullptr);
    std::string strResult;
    if (szFolder && szPath)
    {
        const std::string strPrefix = std::string(szFolder) + "/";
        if (std::strncmp(szPath, strPrefix.c_str(), strPrefix.size()) == 0)
        {
            strResult = szPath;
        }
    }
    std::free(szFolder);
    std::free(szPath);
    return strResult;
}
} // namespace

std::string OsDnsNicsProfileBuiltIn(const char* a_szName, const OsUsbSsid* a_posusbssid)
{
    const std::string strSsid(reinterpret_cast<const char*>(a_posusbssid->abSsid), a_posusbssid->bSsidLength);
    std::string str = "<?xml version=\"1.0\"?>\r\n"
                      "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\r\n";
    str += "\t<name>" + Escape(a_szName ? a_szName : "") + "</name>\r\n";
    str += "\t<SSIDConfig>\r\n\t\t<SSID>\r\n";
    str += std::string("\t\t\t<hex>") + a_posusbssid->szSsidNameHex + "</hex>\r\n";
    str += "\t\t\t<name>" + Escape(strSsid) + "</name>\r\n";
    str += "\t\t</SSID>\r\n\t</SSIDConfig>\r\n"
           "\t<connectionType>ESS</connectionType>\r\n"
           "\t<connectionMode>auto</connectionMode>\r\n"
           "\t<MSM>\r\n\t\t<security>\r\n\t\t\t<authEncryption>\r\n"
           "\t\t\t\t<authentication>open</authentication>\r\n"
           "\t\t\t\t<encryption>none</encryption>\r\n"
           "\t\t\t\t<useOneX>false</useOneX>\r\n"
           "\t\t\t</authEncryption>\r\n\t\t</security>\r\n\t</MSM>\r\n"
           "</WLANProfile>\r\n";
    return str;
}

bool OsDnsNicsProfileRead(const std::string& a_strProfile, OsPlatWlanProfile* a_pprofile)
{
    *a_pprofile = OsPlatWlanProfile();
    const size_t sizetConfig = a_strProfile.find("<SSIDConfig>");
    const size_t sizetConfigEnd = a_strProfile.find("</SSIDConfig>");
    if (sizetConfig == std::string::npos || sizetConfigEnd == std::string::npos || sizetConfigEnd < sizetConfig)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics: profile without a network...");
        return false;
    }
    // The profile's own name stands before the network's configuration.
    if (!Element(a_strProfile, "name", 0, sizetConfig, &a_pprofile->strName) || a_pprofile->strName.empty())
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics: profile without a name...");
        return false;
    }
    std::string strHex, strName;
    OsUsbSsid osusbssid;
    if (Element(a_strProfile, "hex", sizetConfig, sizetConfigEnd, &strHex))
    {
        if (strHex.empty() || !OsUsbSsidFromHex(&osusbssid, strHex.c_str()))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics: profile with a bad hexadecimal network...");
            return false;
        }
        a_pprofile->vu8Ssid.assign(osusbssid.abSsid, osusbssid.abSsid + osusbssid.bSsidLength);
    }
    else if (Element(a_strProfile, "name", sizetConfig, sizetConfigEnd, &strName) && !strName.empty() &&
             strName.size() <= 32)
    {
        a_pprofile->vu8Ssid.assign(strName.begin(), strName.end());
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics: profile without a network...");
        return false;
    }
    std::string strValue;
    a_pprofile->blAuto = !Element(a_strProfile, "connectionMode", 0, a_strProfile.size(), &strValue) ||
                         strValue == "auto";
    a_pprofile->blOpen = !Element(a_strProfile, "authentication", 0, a_strProfile.size(), &strValue) ||
                         strValue == "open";
    return true;
}

std::string OsDnsNicsRequestPath(const char* a_szRequest)
{
    const std::string strPath = Confined(a_szRequest ? a_szRequest : "");
    if (strPath.empty())
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics: request outside the service folder refused...<%s>",
               a_szRequest ? a_szRequest : "");
    }
    return strPath;
}

std::string OsDnsNicsProfilePath(const std::string& a_strRequest)
{
    const size_t sizetSlash = a_strRequest.rfind('/');
    const size_t sizetName = sizetSlash == std::string::npos ? 0 : sizetSlash + 1;
    const size_t sizetDot = a_strRequest.rfind('.');
    const std::string strStem =
        (sizetDot == std::string::npos || sizetDot < sizetName) ? a_strRequest : a_strRequest.substr(0, sizetDot);
    return strStem + ".profile";
}
