// The operator-panel registration: the family's buttons file walked with the
// <ocpbuttons> template, the display image and the "EventButtons" array
// built from it, and the "SetOcpButtons" body posted to the scanner.
//
// The buttons file, the ".pi" file and the pictures they name come from
// files every local user may write: picture paths are read only as regular
// picture files under a size cap, the user name becomes a path component
// only when it is one plain component, and every value goes into the body
// JSON-escaped or percent-encoded. The PIN and the pairing id never reach a
// log line in clear.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttpimpl.h"
#include "os_cosxml.h"
#include "os_platimage.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char DISPLAYIMAGE_PLACEHOLDER[] = "@@@DISPLAYIMAGE@@@";
constexpr char MONITORING_EVENT[] = "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}";

COsUsbHttp* Self(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback ? static_cast<COsUsbHttp*>(a_posxmlcallback->pvObject) : nullptr;
}

const char* Text(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback && a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// Standard Base64 with "=" padding (the shared encoder writes the URL-safe
// alphabet; its two letters are mapped back).
std::string Base64(const std::string& a_strData)
{
    const int32_t i32Size = static_cast<int32_t>((a_strData.size() + 2) / 3 * 4 + 1);
    std::string str(static_cast<size_t>(i32Size), '\0');
    int32_t i32Count = 0;
    if (COsMem::OsMemBase64Encode(str.data(), i32Size, &i32Count, a_strData.data(),
                                  static_cast<int32_t>(a_strData.size())) != OS_STS_SUCCESS)
    {
        return std::string();
    }
    str.resize(std::strlen(str.c_str()));
    for (char& ch : str)
    {
        ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
    }
    return str;
}

// Percent-encoded into a buffer of 3 x length + 1, so no text is ever cut.
std::string PercentEncode(const char* a_szText)
{
    const size_t sizetText = std::strlen(a_szText);
    std::string str(sizetText * 3 + 1, '\0');
    int32_t i32Count = 0;
    if (COsMem::OsMemPercentEncode(str.data(), static_cast<int32_t>(str.size()), &i32Count, a_szText,
                                   static_cast<int32_t>(sizetText)) != OS_STS_SUCCESS)
    {
        return std::string();
    }
    str.resize(std::strlen(str.c_str()));
    return str;
}

// A picture file named by a user-writable file, in Base64; empty when it is
// not a regular picture file under the cap.
std::string PictureBase64(const char* a_szPath)
{
    std::string strData;
    std::string strWhy;
    eosplatimagekind eosplatimagekindFile = OS_PLATIMAGE_NONE;
    if (!OsPlatImageReadFile(a_szPath, OS_PLATIMAGE_MAXFILE, &strData, &eosplatimagekindFile, &strWhy))
    {
        OS_LOG(OS_LOG_ERROR, "event>>> picture refused...<%s> %s", a_szPath, strWhy.c_str());
        return std::string();
    }
    return Base64(strData);
}

void Copy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc, size_t a_sizetMax)
{
    SStrNcpy(a_szDst, a_sizetDst, a_szSrc, a_sizetMax);
    if (!*a_szSrc)
    {
        a_szDst[0] = '\0';
    }
}
} // namespace

const char* COsUsbHttp::ButtonsTemplate()
{
    return "<ocpbuttons enter='this.EnterOcpbuttons' exit='this.ExitOcpbuttons'>\n"
           "\t<displayimage exit='this.ExitOcpbuttonsDisplayimage'></displayimage>\n"
           "\t<displaystring exit='this.ExitOcpbuttonsDisplaystring'></displaystring>\n"
           "\t<securitypin exit='this.ExitOcpbuttonsSecuritypin'></securitypin>\n"
           "\t<button enter='this.EnterOcpbuttonsButton' exit='this.ExitOcpbuttonsButton'>\n"
           "\t\t<buttonnumber exit='this.ExitOcpbuttonsButtonButtonnumber'></buttonnumber>\n"
           "\t\t<text exit='this.ExitOcpbuttonsButtonText'></text>\n"
           "\t\t<papersource exit='this.ExitOcpbuttonsButtonPapersource'></papersource>\n"
           "\t\t<filename exit='this.ExitOcpbuttonsButtonFilename'></filename>\n"
           "\t\t<ocpgraphiclocation exit='this.ExitOcpbuttonsButtonOcpgraphiclocation'></ocpgraphiclocation>\n"
           "\t\t<program exit='this.ExitOcpbuttonsButtonProgram'></program>\n"
           "\t</button>\n"
           "</ocpbuttons>\n";
}

// Each exported callback forwards to the member of the same name.
#define OS_USBHTTP_FORWARD(N)                                                                                        \
    EOSSTS COsUsbHttp::COsUsbHttp_##N(OsXmlCallback* a_posxmlcallback)                                               \
    {                                                                                                                \
        COsUsbHttp* posusbhttp = Self(a_posxmlcallback);                                                             \
        return posusbhttp ? posusbhttp->N(a_posxmlcallback) : OS_STS_SUCCESS;                                        \
    }
OS_USBHTTP_BUTTONCALLBACKS(OS_USBHTTP_FORWARD)
#undef OS_USBHTTP_FORWARD

void OsUsbHttpButtonsClear(COsUsbHttp* a_posusbhttp)
{
    a_posusbhttp->m_strEventButtons.clear();
    a_posusbhttp->m_strDisplayImage.clear();
    a_posusbhttp->m_ocpbutton = OsUsbOcpButton{};
    for (OsUsbOcpButton& osusbocpbutton : a_posusbhttp->m_aocpbutton)
    {
        osusbocpbutton = OsUsbOcpButton{};
    }
}

EOSSTS COsUsbHttp::EnterOcpbuttons(OsXmlCallback*)
{
    OsUsbHttpButtonsClear(this);
    m_szDisplayImageFile[0] = '\0';
    m_szSecurityPin[0] = '\0';
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttons(OsXmlCallback*)
{
    m_strDisplayImage.clear();
    if (m_szDisplayImageFile[0])
    {
        char szPng[OS_PATH_SIZE] = "";
        if (OsUsbUserImageToPng(szPng, sizeof(szPng), 64, 64, m_szDisplayImageFile) && szPng[0])
        {
            m_strDisplayImage = PictureBase64(szPng);
            if (!m_strDisplayImage.empty())
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "user image from registercallback caller...");
            }
        }
    }
    if (m_strDisplayImage.empty() && m_szAvatarsFolder[0])
    {
        std::string strUser;
        {
            std::lock_guard<std::mutex> lockguard(m_mutexUser);
            strUser = m_szUserName;
        }
        // The user name becomes a file name only as one plain component.
        if (OsFileIsPlainComponent(strUser.c_str()))
        {
            const std::string strAvatar = std::string(m_szAvatarsFolder) + "/" + strUser + ".png";
            if (OsFileExists(strAvatar.c_str()))
            {
                m_strDisplayImage = PictureBase64(strAvatar.c_str());
                if (!m_strDisplayImage.empty())
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "user image from username.png file...");
                }
            }
        }
        else if (!strUser.empty())
        {
            OS_LOG(OS_LOG_ERROR, "event>>> user name is no plain file name...<%s>", strUser.c_str());
        }
    }
    if (m_strDisplayImage.empty())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "user image not found...<%s>", m_szDisplayImageFile);
        m_strDisplayImage = DISPLAYIMAGE_PLACEHOLDER;
    }

    std::string strArray = "\"EventButtons\":[";
    bool blFirst = true;
    for (uint32_t n = 1; n <= OS_USBHTTP_MAXBUTTONS; ++n)
    {
        OsUsbOcpButton& osusbocpbutton = m_aocpbutton[n];
        if (osusbocpbutton.i32Number <= 0 || static_cast<uint32_t>(osusbocpbutton.i32Number) > m_u32MaxButtons)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Skipping #%u: no data...%d", n, osusbocpbutton.i32Number);
        }
        else if (!osusbocpbutton.szProgram[0] || !OsFileExists(osusbocpbutton.szProgram))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "Skipping #%u: missing program...%d <%s>", n, osusbocpbutton.i32Number,
                       osusbocpbutton.szProgram);
        }
        else
        {
            if (!blFirst)
            {
                strArray += ",";
            }
            blFirst = false;
            strArray += "{\"ButtonNumber\":\"" + std::to_string(osusbocpbutton.i32Number) + "\",\"Text\":\"" +
                        PercentEncode(osusbocpbutton.szText) + "\",\"PaperSource\":\"" +
                        OsUsbHttpJsonEscape(osusbocpbutton.szPaperSource) + "\",\"OcpGraphicLocation\":\"" +
                        OsUsbHttpJsonEscape(osusbocpbutton.szGraphicLocation) + "\",\"Image\":\"" +
                        osusbocpbutton.strImage + "\"}";
        }
        osusbocpbutton.strImage.clear();
    }
    strArray += "]";
    m_strEventButtons = strArray.find("ButtonNumber") != std::string::npos ? strArray : std::string();
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsDisplayimage(OsXmlCallback* a_posxmlcallback)
{
    Copy(m_szDisplayImageFile, sizeof(m_szDisplayImageFile), Text(a_posxmlcallback), 511);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsDisplaystring(OsXmlCallback* a_posxmlcallback)
{
    std::lock_guard<std::mutex> lockguard(m_mutexUser);
    Copy(m_szDisplayString, sizeof(m_szDisplayString), Text(a_posxmlcallback), 255);
    if (OsUsbHttpCfgLong(OS_USBHTTP_KEY_ADDHOSTNAME, 0) != 0 && g_poscfg)
    {
        SStrCatf(m_szDisplayString, sizeof(m_szDisplayString), " - %s",
                 g_poscfg->InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsSecuritypin(OsXmlCallback* a_posxmlcallback)
{
    Copy(m_szSecurityPin, sizeof(m_szSecurityPin), Text(a_posxmlcallback), 15);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::EnterOcpbuttonsButton(OsXmlCallback*)
{
    m_ocpbutton = OsUsbOcpButton{};
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButton(OsXmlCallback*)
{
    const int32_t i32Number = m_ocpbutton.i32Number;
    if (i32Number >= 1 && static_cast<uint32_t>(i32Number) <= m_u32MaxButtons)
    {
        m_aocpbutton[i32Number] = std::move(m_ocpbutton);
    }
    m_ocpbutton = OsUsbOcpButton{};
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonButtonnumber(OsXmlCallback* a_posxmlcallback)
{
    int32_t i32Number = 0;
    SStrToNumber(Text(a_posxmlcallback), 10, 0, 1000000, "buttonnumber", &i32Number);
    m_ocpbutton.i32Number = i32Number;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonText(OsXmlCallback* a_posxmlcallback)
{
    Copy(m_ocpbutton.szText, sizeof(m_ocpbutton.szText), Text(a_posxmlcallback), 255);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonPapersource(OsXmlCallback* a_posxmlcallback)
{
    const char* sz = Text(a_posxmlcallback);
    const char* szValue = "Either";
    if (strcasecmp(sz, "adf") == 0)
    {
        szValue = "ADF";
    }
    else if (std::strcmp(sz, "flatbed") == 0)
    {
        szValue = "Flatbed";
    }
    else if (std::strcmp(sz, "either") != 0)
    {
        OS_LOG(OS_LOG_ERROR, "unrecognized papersource...<%s>..using either", sz);
    }
    SStrCpy(m_ocpbutton.szPaperSource, sizeof(m_ocpbutton.szPaperSource), szValue);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonFilename(OsXmlCallback* a_posxmlcallback)
{
    const char* sz = Text(a_posxmlcallback);
    if (*sz)
    {
        m_ocpbutton.strImage = PictureBase64(sz);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback* a_posxmlcallback)
{
    const char* sz = Text(a_posxmlcallback);
    const char* szValue = "Left";
    if (std::strcmp(sz, "topoftext") == 0)
    {
        szValue = "Top";
    }
    else if (std::strcmp(sz, "bottomoftext") == 0)
    {
        szValue = "Bottom";
    }
    else if (std::strcmp(sz, "rightoftext") == 0)
    {
        szValue = "Right";
    }
    else if (strcasecmp(sz, "leftoftext") != 0)
    {
        OS_LOG(OS_LOG_ERROR, "unrecognized ocpgraphiclocation...<%s>..using leftoftext", sz);
    }
    SStrCpy(m_ocpbutton.szGraphicLocation, sizeof(m_ocpbutton.szGraphicLocation), szValue);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonProgram(OsXmlCallback* a_posxmlcallback)
{
    Copy(m_ocpbutton.szProgram, sizeof(m_ocpbutton.szProgram), Text(a_posxmlcallback), 511);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::PostApiScannerEvent(uint8_t a_u8IncludeButtons, uint8_t a_u8Force)
{
    m_u32EventSeqNum = 0;
    if (m_szBtmpPath[0] && OsFileExists(m_szBtmpPath))
    {
        if (!OsFileExists(m_szButtonsPath))
        {
            OS_LOG(OS_LOG_DEBUG, "event>>> btmp file seen, so we're disabled until it's gone <%s>", m_szBtmpPath);
            return OS_STS_FILENOTFOUND;
        }
        OS_LOG(OS_LOG_DEBUG, "event>>> zapping a stale .btmp file <%s>", m_szBtmpPath);
        OsFileDelete(m_szBtmpPath, OS_FILETYPE_FILE, false, false);
    }

    char szPairingId[128] = "";
    size_t sizetRead = 0;
    const EOSSTS eosstsPi =
        m_szPiPath[0] ? OsLogReadFile(m_szPiPath, szPairingId, true, sizeof(szPairingId), &sizetRead, 5000)
                      : OS_STS_FILENOTFOUND;
    const bool blPaired = eosstsPi == OS_STS_SUCCESS;
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> pairingid...%d <%s> <%s> (if pairingid is empty, it's usb)",
               static_cast<int>(eosstsPi), m_szPiPath, szPairingId[0] ? "****" : "");

    std::string strButtons;
    bool blButtonsRead = false;
    {
        char* szButtons = nullptr;
        size_t sizetButtons = 0;
        if (m_szButtonsPath[0] &&
            OsLogReadFile(m_szButtonsPath, &szButtons, true, 0, &sizetButtons, 5000) == OS_STS_SUCCESS && szButtons)
        {
            strButtons.assign(szButtons, sizetButtons);
            blButtonsRead = true;
        }
        if (szButtons)
        {
            OS_MEM_FREE(szButtons);
        }
    }

    EOSSTS eossts = OS_STS_SUCCESS;
    std::string strReply;
    if (!blButtonsRead && blPaired && strcasecmp(m_webapistatus.szUserMode, "MULTI") == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> we have a pairing id, but we're multi-pc with no buttons, so just say "
                                 "we're okay, there is no 'registering' in this case...");
        strReply = "{}";
    }
    else
    {
        if (!blButtonsRead)
        {
            if (!blPaired)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "event>>> Button file has gone AWOL...%d <%s>", 0, m_szButtonsPath);
                return OS_STS_FILENOTFOUND;
            }
            strButtons = "<ocpbuttons></ocpbuttons>";
        }
        m_u16ButtonsChecksum = static_cast<uint16_t>(
            COsMem::OsMemChecksum(strButtons.data(), static_cast<int32_t>(strButtons.size())) & 0xffff);
        // The whole text decides (a checksum alone misses colliding changes).
        if (!blPaired && !a_u8Force && strButtons == m_strButtonsLast)
        {
            OS_LOG_DBG(OS_LOG_DEBUG,
                       "event>>> COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...");
            return OS_STS_SUCCESS;
        }
        m_strButtonsLast = strButtons;
        if (strButtons.find("<ocpbuttons>") == std::string::npos || !m_posxml)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> Button file doesn't have good data <%s> <%zu bytes>", m_szButtonsPath,
                       strButtons.size());
            return OS_STS_FILENOTFOUND;
        }
        m_posxml->DocumentLoadDispatch(strButtons.c_str(), nullptr);

        std::string strDisplayString;
        {
            std::lock_guard<std::mutex> lockguard(m_mutexUser);
            strDisplayString = m_szDisplayString;
        }
        const std::string strPairing =
            blPaired ? "\"PairingId\":\"" + OsUsbHttpJsonEscape(szPairingId) + "\"," : std::string();
        const std::string strImage =
            m_strDisplayImage == DISPLAYIMAGE_PLACEHOLDER ? std::string() : m_strDisplayImage;
        const uint32_t u32JobInfoId =
            m_strEventButtons.empty()
                ? 0
                : COsMem::OsMemChecksum(m_strEventButtons.data(), static_cast<int32_t>(m_strEventButtons.size())) &
                      0xffff;
        // The body is sized from its parts, whatever the image's size.
        std::string strBody = "{\"EventType\":\"SetOcpButtons\"," + strPairing + "\"PCID\":\"" +
                              OsUsbHttpJsonEscape(m_szPcid) + "\",\"EventSeqNum\":\"" +
                              std::to_string(m_u32EventSeqNum.load()) + "\",\"DisplayString\":\"" +
                              PercentEncode(strDisplayString.c_str()) + "\",\"SecurityPin\":\"" +
                              OsUsbHttpJsonEscape(m_szSecurityPin) + "\",\"JobInfoId\":\"" +
                              std::to_string(u32JobInfoId) + "\",\"DisplayImage\":\"" + strImage + "\"";
        if (a_u8IncludeButtons && !m_strEventButtons.empty())
        {
            strBody += "," + m_strEventButtons;
        }
        strBody += "}";
        m_strDisplayImage.clear();

        if (m_vblStopping)
        {
            return OS_STS_CANCELLED;
        }
        char* szReply = nullptr;
        int32_t i32Status = 0;
        eossts = WriteRead("POST", "api/scanner/event", strBody.c_str(), static_cast<uint32_t>(strBody.size()),
                           &szReply, nullptr, 10000, 0, &i32Status);
        strReply = szReply ? szReply : "";
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
        if (m_vblStopping)
        {
            return OS_STS_CANCELLED;
        }
        if (i32Status == 403)
        {
            eossts = OS_STS_NOTOWNER;
        }
        const std::string strMasked = OsUsbHttpMaskSecrets(strBody.c_str());
        if (eossts == OS_STS_SUCCESS && !strReply.empty() && strReply.find("<html>") == std::string::npos)
        {
            if (!m_blMonitoringSent)
            {
                m_blMonitoringSent = 1;
                OsUsbHttpQueue(this, false, 200, MONITORING_EVENT);
            }
        }
        else if (eossts == OS_STS_SUCCESS && !strReply.empty())
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> WriteRead payload reports an error...POST %s/api/scanner/event <%s> <%s>",
                       m_szBaseUrl, OsUsbHttpMaskSecrets(strReply.c_str()).c_str(), strMasked.c_str());
            eossts = OS_STS_FAILURE;
        }
        else if (eossts == OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "event>>> WriteRead failed to get data...POST %s/api/scanner/event <%s>", m_szBaseUrl,
                   strMasked.c_str());
            eossts = OS_STS_FAILURE;
        }
        else if (eossts != OS_STS_NOTOWNER)
        {
            OS_LOG(OS_LOG_ERROR, "event>>> WriteRead failed...POST %s/api/scanner/event <%d> <%s>", m_szBaseUrl,
                   static_cast<int>(eossts), strMasked.c_str());
        }
    }

    if (blPaired)
    {
        std::string strStatusPath = m_szPiPath;
        strStatusPath.replace(strStatusPath.size() - 3, 3, ".pistatus");
        const char* szStatus = eossts == OS_STS_SUCCESS    ? "success"
                               : eossts == OS_STS_BUSY     ? "busy"
                               : eossts == OS_STS_NOTOWNER ? "notowner"
                                                           : "fail";
        OsLogWriteFile(strStatusPath.c_str(), szStatus, true, true, 1000);
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> write %s: <%s>", strStatusPath.c_str(), szStatus);
        if (eossts == OS_STS_SUCCESS && strReply.find('{') != std::string::npos)
        {
            OsFileDelete(m_szPiPath, OS_FILETYPE_FILE, false, false);
        }
    }
    if (eossts == OS_STS_SUCCESS && !blButtonsRead)
    {
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "event>>> PostApiScannerEvent() - we don't have any buttons, returning FILE_NOTFOUND...");
        return OS_STS_FILENOTFOUND;
    }
    return eossts;
}
