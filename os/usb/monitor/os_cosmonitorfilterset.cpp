// A client's filter setting: the family's ".filter" file tells the scanner
// service which devices the family uses. The plain road writes the caller's
// text; the network road asks each scanner named by a pairing id for its
// settings and builds the filter from the first that answers with a device;
// the USB road builds it from this module's device configuration and the
// settings the service's HTTP side leaves in ".inquiry". Both waits for the
// service to answer through the family's ".pnp.list" and, at the end, for the
// outcome of the panel set-up in ".pistatus".
//
// The files lie in folders every local user can write: every read is
// bounded, the family and user names must be one plain path component, and a
// host of the pairing id reaches a URL only as a plain host name or address.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitorcache.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_coswebapi.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Carries out a client's filter request and reports what came of it, exchanging files with the
// service and polling for its answers. FilterSet derives the file names and picks the road;
// FilterSetNetwork or FilterSetUsb then fills a system status and a device array, from which
// FilterSetPublish writes the final filter. The order of the file steps matters: the old device
// list must be gone before a new one is awaited, and an old ".pistatus" is deleted before ".pi" is
// written. The waits sleep in the calling thread, so one call can block for more than a minute.
constexpr uint32_t OS_CFGKEY_FORCEHTTPEVENTTIMEOUTFILTERSET = 105;
// A ".pnp.list" of this many characters or more lists a device.
constexpr size_t OS_FILTERSET_LISTED = 50;
// The waits add up these pauses only. Time spent on file locks comes on top, so the limits below
// are lower bounds for the real time.
constexpr int32_t OS_FILTERSET_STEPMS = 500;
constexpr int32_t OS_FILTERSET_EMPTIEDMS = 30000;
constexpr int32_t OS_FILTERSET_FILLEDMS = 60000;
constexpr int32_t OS_FILTERSET_INQUIRYMS = 20000;
constexpr int32_t OS_FILTERSET_PISTATUSMS = 20000;
constexpr int32_t OS_FILTERSET_PISTATUSSTEPMS = 1000;
constexpr int OS_FILTERSET_PISTATUSREADS = 5;
constexpr int32_t OS_FILTERSET_WRITELOCKMS = 5000;
constexpr int32_t OS_FILTERSET_LISTLOCKMS = 5000;
constexpr int32_t OS_FILTERSET_USBLISTLOCKMS = 500;
constexpr int32_t OS_FILTERSET_RESULTLOCKMS = 10000;
constexpr int32_t OS_FILTERSET_STATUSLOCKMS = 1000;
// The inquiry must hold more than this to count.
constexpr size_t OS_FILTERSET_INQUIRYMIN = 10;
constexpr size_t OS_FILTERSET_MAXHOSTS = 8;
constexpr size_t OS_FILTERSET_HOSTSIZE = 127;
constexpr size_t OS_FILTERSET_DEVICESIZE = 2048;
// Largest file read here (the folders are open to every user).
constexpr size_t OS_FILTERSET_FILEMAX = 1024 * 1024;
constexpr char OS_FILTERSET_UPDATING[] = "<devicelist>\r\n\t<updating>true</updating>\r\n</devicelist>\r\n";
// This text is 26 characters long, below the 50 of OS_FILTERSET_LISTED, so a file in this form
// counts as listing no device.
constexpr char OS_FILTERSET_EMPTYLIST[] = "<devicelist>\n</devicelist>";

// The whole file, bounded: 0 with the text, else the read's status.
EOSSTS ReadText(const std::string& a_strPath, int32_t a_i32LockMs, std::string* a_pstrText)
{
    // Cleared first, so that a failed read leaves an empty text and not the one from an earlier
    // attempt of a polling caller.
    a_pstrText->clear();
    std::unique_ptr<char[]> psz(new (std::nothrow) char[OS_FILTERSET_FILEMAX + 1]);
    if (!psz)
    {
        return OS_STS_FAILURE;
    }
    size_t sizetRead = 0;
    EOSSTS eossts = OsLogReadFile(a_strPath.c_str(), psz.get(), true, OS_FILTERSET_FILEMAX + 1, &sizetRead, a_i32LockMs);
    if (eossts == OS_STS_SUCCESS)
    {
        // The text ends at the first zero byte or after sizetRead bytes, whichever comes first, so
        // it does not depend on a terminator in the buffer.
        a_pstrText->assign(psz.get(), strnlen(psz.get(), sizetRead));
    }
    return eossts;
}

void Delete(const std::string& a_strPath)
{
    if (OsFileExists(a_strPath.c_str()))
    {
        OsFileDelete(a_strPath.c_str(), OS_FILETYPE_FILE, false, false);
    }
}

// Whether ".pnp.list" reads as a list of at least one device.
bool Listed(const std::string& a_strPath, int32_t a_i32LockMs)
{
    std::string strText;
    // A file that is missing or cannot be read within the lock time counts as not listed, just
    // like a short one. WaitEmptied therefore takes a deleted list as emptied, while
    // FilterSetPublish goes on waiting for it.
    return ReadText(a_strPath, a_i32LockMs, &strText) == OS_STS_SUCCESS && strText.size() >= OS_FILTERSET_LISTED;
}

// Waits for the service to empty the family's list after its filter went:
// false (logged) when it still lists devices after 30 s.
bool WaitEmptied(const std::string& a_strPath, int32_t a_i32LockMs)
{
    // The list is looked at before the first pause, so an already empty one costs no delay. At 500
    // ms a step, the limit of 30000 ms is reached after 60 pauses, and the file is read once more
    // before giving up.
    for (int32_t i32Waited = 0; Listed(a_strPath, a_i32LockMs); i32Waited += OS_FILTERSET_STEPMS)
    {
        if (i32Waited >= OS_FILTERSET_EMPTIEDMS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> .pnp.list file never got updated...");
            return false;
        }
        OS_SLEEP(OS_FILTERSET_STEPMS);
    }
    return true;
}

// Empties the value of the element's first occurrence.
void EmptyFirst(std::string* a_pstrText, const char* a_szElement)
{
    // The tags are matched literally, so an element written with attributes is not found. For
    // "ssidname", the text "<ssidname>office</ssidname>" becomes "<ssidname></ssidname>": the
    // element itself stays.
    const std::string strOpen = std::string("<") + a_szElement + ">";
    const std::string strClose = std::string("</") + a_szElement + ">";
    size_t pos = a_pstrText->find(strOpen);
    if (pos == std::string::npos)
    {
        return;
    }
    pos += strOpen.size();
    size_t posClose = a_pstrText->find(strClose, pos);
    if (posClose != std::string::npos)
    {
        a_pstrText->erase(pos, posClose - pos);
    }
}

// A host of the pairing id reaches a URL only when it is a plain host name
// or address.
bool HostIsPlain(const std::string& a_strHost)
{
    if (a_strHost.empty())
    {
        return false;
    }
    // Letters, digits, dots and hyphens are all that pass. A slash, "@", "?" or colon would let
    // the token change the path, user part, query or port of the URL built from it.
    for (char ch : a_strHost)
    {
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-')
        {
            return false;
        }
    }
    return true;
}

// The monitor's model list, or in a client that has none every family's
// (kept in the holder); null when none can be had.
COsDeviceList* ModelList(COsDeviceList* a_posdevicelistModels, std::unique_ptr<COsDeviceList>* a_pposdevicelistOwn)
{
    // The monitor's list is only borrowed. A list loaded here belongs to the caller's holder, so
    // the returned pointer is valid no longer than that holder.
    if (a_posdevicelistModels)
    {
        return a_posdevicelistModels;
    }
    a_pposdevicelistOwn->reset(new (std::nothrow) COsDeviceList);
    if (!*a_pposdevicelistOwn || (*a_pposdevicelistOwn)->Load(true, nullptr) != OS_STS_SUCCESS)
    {
        return nullptr;
    }
    return a_pposdevicelistOwn->get();
}
} // namespace

// Splits the pairing id at spaces into at most eight hosts, in the order given and with duplicates
// kept. Null or empty input gives no hosts. The tokens are not checked for URL characters here;
// FilterSetNetwork does that with HostIsPlain before using one.
std::vector<std::string> OsMonitorPairingHosts(const char* a_szPairingId)
{
    std::vector<std::string> vstrHosts;
    const std::string strId = a_szPairingId ? a_szPairingId : "";
    for (size_t pos = 0; pos < strId.size() && vstrHosts.size() < OS_FILTERSET_MAXHOSTS;)
    {
        pos = strId.find_first_not_of(' ', pos);
        if (pos == std::string::npos)
        {
            break;
        }
        size_t posEnd = strId.find(' ', pos);
        std::string strToken = strId.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        pos = posEnd == std::string::npos ? strId.size() : posEnd;
        if (strToken.size() > OS_FILTERSET_HOSTSIZE)
        {
            // A cut token would name another host: it is passed over.
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> pairing id token too long...<%.127s>", strToken.c_str());
            continue;
        }
        // Only a token without a dot and with at least eight characters can be a code. Dotted
        // addresses, full domain names and short host names go through unchanged.
        if (strToken.find('.') == std::string::npos && strToken.size() >= 8)
        {
            // An 8-digit code stands for an IPv4 address; O, l and i are read
            // as the digits they look like.
            std::string strCode;
            // "COOOO2OA" turns into "c000020a" here, and its four bytes c0, 00, 02 and 0a give the
            // numbers 192, 0, 2 and 10 below.
            for (char ch : strToken)
            {
                if (std::isspace(static_cast<unsigned char>(ch)))
                {
                    continue;
                }
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                strCode += ch == 'o' ? '0' : (ch == 'l' || ch == 'i') ? '1' : ch;
            }
            bool blHex = !strCode.empty();
            for (char ch : strCode)
            {
                blHex = blHex && std::isxdigit(static_cast<unsigned char>(ch));
            }
            // One character that is no hex digit keeps the token as a host name: "scanner1" stays
            // as it is. The length is tested again because white space such as a tab was dropped
            // from the code; of a longer code only the first eight digits count.
            if (blHex && strCode.size() >= 8)
            {
                uint32_t ul = 0;
                SStrToNumber(strCode.substr(0, 8).c_str(), 16, "address code", &ul);
                strToken = std::to_string((ul >> 24) & 0xff) + "." + std::to_string((ul >> 16) & 0xff) + "." +
                           std::to_string((ul >> 8) & 0xff) + "." + std::to_string(ul & 0xff);
            }
        }
        vstrHosts.push_back(strToken);
    }
    return vstrHosts;
}

// Runs one request from start to end. An empty filter together with an empty pairing id removes
// the family's files; otherwise a_pszDeviceList chooses between the plain road, when it is null,
// and the two roads that return a device list. That list is allocated with OS_MEM_ALLOC and passes
// to the caller.
EOSSTS COsMonitor::FilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect,
                             char** a_pszDeviceList, const char* a_szDisplayImage, const char* a_szDisplayString)
{
    const std::string strFilter = a_szFilter ? a_szFilter : "";
    const std::string strPairingId = a_szPairingId ? a_szPairingId : "";
    // Set to null before any exit, so a caller can test the pointer whatever status comes back.
    if (a_pszDeviceList)
    {
        *a_pszDeviceList = nullptr;
    }
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    const char* szFamily = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    // The family name becomes part of each path below, one of them a deletion pattern, so nothing
    // is touched before it has passed the check.
    if (!szRoot || !szRoot[0] || !m_szFilterFolder[0] || !OsMonitorFamilyIsValid(szFamily))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterSet: no family or folders...<%s>", szFamily ? szFamily : "");
        return OS_STS_FAILURE;
    }
    const std::string strFamily = szFamily;
    const std::string strService = std::string(szRoot) + "/vqscannerservice";
    const std::string strFilters = strService + "/filters";
    const std::string strLists = strService + "/lists";
    for (const std::string& strFolder : {strFilters, strLists})
    {
        if (!OsFileExists(strFolder.c_str()))
        {
            OsFileCreateDirectory(strFolder.c_str(), OsCfgGetFileSecurityAttributes());
        }
    }
    const std::string strFilterPath = std::string(m_szFilterFolder) + "/" + strFamily + ".filter";
    const std::string strPnpList = strLists + "/" + strFamily + ".pnp.list";
    const std::string strBase = strFilters + "/" + strFamily;
    const std::string strPi = strBase + ".pi";
    const std::string strPiStatus = strBase + ".pistatus";
    const std::string strInquiry = strBase + ".inquiry";
    const std::string strButtons = strBase + ".buttons";
    const std::string strBtmp = strBase + ".btmp";

    bool blSuccess = false;
    // The status returned whenever blSuccess is false at the end. On the plain road it can itself
    // become OS_STS_SUCCESS.
    EOSSTS eosstsFailure = OS_STS_FAILURE;
    OsUsbFind* posusbfindArray = nullptr;
    OsWebApiSystemStatus status{};
    bool blCreateList = false;
    bool blDecided = false;

    if (strFilter.empty() && strPairingId.empty())
    {
        const std::string strPattern = std::string(m_szFilterFolder) + "/" + strFamily + ".*";
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> COsMonitor::FilterSet: Removing .filter (and related files)...<%s>",
               strPattern.c_str());
        // The pattern takes the filter and each companion that shares the family's name, not the
        // filter alone.
        OsFileDelete(strPattern.c_str(), OS_FILETYPE_FILE, false, true);
        blSuccess = true;
    }
    else
    {
        // Set aside under ".btmp" while the request runs. No return lies between here and the end
        // of the method, so the move back is reached on failures too.
        if (OsFileExists(strButtons.c_str()))
        {
            OsFileMove(strButtons.c_str(), strBtmp.c_str());
        }
        if (a_szDisplayImage && a_szDisplayString)
        {
            FilterSetDisplay(strFilters, a_szDisplayImage, a_szDisplayString);
        }

        if (!a_pszDeviceList)
        {
            // The plain road: the caller's text without what only this
            // computer's adapters know.
            std::string strText = strFilter;
            // An ad hoc network loses only its adapter index and keeps its other network values.
            // In the other case all nine elements are emptied.
            if (strText.find("<ssidadhoc>true</ssidadhoc>") != std::string::npos)
            {
                EmptyFirst(&strText, "adapterindex");
            }
            else
            {
                for (const char* szElement : {"devicefilename", "adapterindex", "nicfriendlyname", "nicguid",
                                              "ssidname", "ssidnamehex", "ipv4", "lockportin", "lockportout"})
                {
                    EmptyFirst(&strText, szElement);
                }
            }
            // The marker goes in first, so that a reader arriving between the two writes waits
            // instead of taking the old text. If this write fails, the second is not tried.
            EOSSTS eossts = OsLogWriteFile(strFilterPath.c_str(), OS_FILTERSET_UPDATING, true, true,
                                           OS_FILTERSET_WRITELOCKMS);
            if (eossts == OS_STS_SUCCESS)
            {
                eossts = OsLogWriteFile(strFilterPath.c_str(), strText.c_str(), true, true, OS_FILTERSET_WRITELOCKMS);
            }
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d",
                       strFilterPath.c_str(), static_cast<int>(eossts));
            }
        }
        else
        {
            // These roads decide success themselves: a road that fails is
            // reported as a failure whatever the panel outcome says.
            blDecided = true;
            // The monitor's model list, or in a client that has none every family's.
            std::unique_ptr<COsDeviceList> posdevicelistOwn;
            // posdevicelistOwn must outlive the calls below, because the returned pointer may lead
            // into it.
            COsDeviceList* posdevicelistModels = ModelList(m_posdevicelistModels, &posdevicelistOwn);
            // A pairing id takes precedence: with one present, the USB road is not tried, even if
            // the network road finds no device.
            if (!strPairingId.empty())
            {
                blCreateList = FilterSetNetwork(strPairingId, strInquiry, strFilterPath, strPnpList, strPiStatus,
                                                strPi, posdevicelistModels, &status, &posusbfindArray);
            }
            else
            {
                FilterSetUsb(a_szDirect, strInquiry, strFilterPath, strPnpList, strPiStatus, strPi,
                             posdevicelistModels, &status, &posusbfindArray, a_pszDeviceList, &blSuccess,
                             &blCreateList);
            }
            // Set when the road gathered its data and the final filter is still to be written. The
            // direct USB road leaves it false, because it has already written the filter and
            // filled the caller's list.
            if (blCreateList)
            {
                blSuccess = FilterSetPublish(&status, posusbfindArray, posdevicelistModels, strFilterPath, strPnpList,
                                             a_pszDeviceList);
            }
        }
    }
    // Freed only here, after FilterSetPublish has used it; the roads just hand the array over.
    if (posusbfindArray)
    {
        OS_MEM_FREE(posusbfindArray);
    }

    // The end: the panel description back in place, then the outcome of the
    // panel set-up.
    if (OsFileExists(strBtmp.c_str()))
    {
        OsFileMove(strBtmp.c_str(), strButtons.c_str());
    }
    // Every road comes through this wait, removal and failed roads included. It looks once a
    // second for up to 20 seconds, and without the file even a road that succeeded is reported as
    // failed.
    int32_t i32Waited = 0;
    while (!OsFileExists(strPiStatus.c_str()) && i32Waited < OS_FILTERSET_PISTATUSMS)
    {
        OS_SLEEP(OS_FILTERSET_PISTATUSSTEPMS);
        i32Waited += OS_FILTERSET_PISTATUSSTEPMS;
    }
    if (!OsFileExists(strPiStatus.c_str()))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> .pistatus never arrived...<%s>", strPiStatus.c_str());
        blSuccess = false;
        eosstsFailure = OS_STS_FAILURE;
    }
    else
    {
        std::string strStatus;
        EOSSTS eossts = OS_STS_FAILURE;
        // The file can exist while its writer still holds it, so the read is tried up to five
        // times with a pause of one second after each failure.
        for (int i = 0; i < OS_FILTERSET_PISTATUSREADS; ++i)
        {
            eossts = ReadText(strPiStatus, OS_FILTERSET_STATUSLOCKMS, &strStatus);
            if (eossts == OS_STS_SUCCESS)
            {
                break;
            }
            OS_SLEEP(OS_FILTERSET_PISTATUSSTEPMS);
        }
        // An unreadable outcome, "busy" and "notowner" each override an earlier success with their
        // own status. The words are compared with the whole text, so any extra character makes
        // them an ordinary outcome.
        if (eossts != OS_STS_SUCCESS)
        {
            blSuccess = false;
            eosstsFailure = eossts;
        }
        else if (strStatus == "busy")
        {
            blSuccess = false;
            eosstsFailure = OS_STS_BUSY;
        }
        else if (strStatus == "notowner")
        {
            blSuccess = false;
            eosstsFailure = OS_STS_NOTOWNER;
        }
        else if (!blDecided)
        {
            // The plain road leaves blSuccess false, so its success is returned through
            // eosstsFailure. The other setting roads have blDecided set and keep their own result.
            eosstsFailure = OS_STS_SUCCESS;
        }
    }
    // Both go before the return. The plain road does not delete ".pistatus" before waiting for it,
    // so one left over from this call would pass for the answer to the next.
    Delete(strPi);
    Delete(strPiStatus);
    return blSuccess ? OS_STS_SUCCESS : eosstsFailure;
}

// Stores the image and the text shown on the panel under the current user's name. Nothing is
// returned: a failure is logged, and the filter request goes on without the display files.
void COsMonitor::FilterSetDisplay(const std::string& a_strFilters, const char* a_szDisplayImage,
                                  const char* a_szDisplayString)
{
    const char* szUser = g_poscfg ? g_poscfg->InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false) : nullptr;
    // The user name becomes a file name in the filters folder, so it has to meet the same rule as
    // a family name. A missing image or an empty text drops both files together.
    if (!a_szDisplayString[0] || !OsFileExists(a_szDisplayImage) || !OsMonitorFamilyIsValid(szUser))
    {
        OS_LOG(OS_LOG_ERROR, "Error getting displaystring or displayimage...<%s> <%s>", a_szDisplayImage,
               a_szDisplayString);
        return;
    }
    const std::string strImage = a_strFilters + "/" + szUser + ".displayimage";
    const std::string strString = a_strFilters + "/" + szUser + ".displaystring";
    // A new image replaces the old one whole (a reader of the service never
    // sees a part of either), and a link planted at its name in this folder
    // open to every user is replaced, never written through.
    if (OsFileCopyReplace(a_szDisplayImage, strImage.c_str()) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Error copying displayimage...<%s> <%s>", a_szDisplayImage, strImage.c_str());
    }
    // Written even when the image copy failed, so the two files can come from different calls.
    if (OsLogWriteFile(strString.c_str(), a_szDisplayString, true, true, OS_FILTERSET_WRITELOCKMS) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Error writing displaystring...<%s> <%s>", strString.c_str(), a_szDisplayString);
    }
}

// Takes the old filter away, waits until the service has emptied the device list, and then asks
// the hosts one after the other. The first host that yields a device array ends the search; the
// caller frees that array. False tells FilterSet not to publish a filter.
bool COsMonitor::FilterSetNetwork(const std::string& a_strPairingId, const std::string& a_strInquiry,
                                  const std::string& a_strFilterPath, const std::string& a_strPnpList,
                                  const std::string& a_strPiStatus, const std::string& a_strPi,
                                  COsDeviceList* a_posdevicelistModels, OsWebApiSystemStatus* a_pstatus,
                                  OsUsbFind** a_pposusbfindArray)
{
    Delete(a_strInquiry);
    Delete(a_strFilterPath);
    if (!WaitEmptied(a_strPnpList, OS_FILTERSET_LISTLOCKMS))
    {
        return false;
    }
    // The limit applies to each host's request, not to the whole loop. Without a configuration it
    // is 10 seconds.
    const int32_t i32TimeoutMs =
        g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEHTTPEVENTTIMEOUTFILTERSET))
                 : 10000;
    for (const std::string& strHost : OsMonitorPairingHosts(a_strPairingId.c_str()))
    {
        if (!HostIsPlain(strHost))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> pairing id host is not a plain host name...<%s>", strHost.c_str());
            continue;
        }
        const std::string strUrl = "http://" + strHost + "/api/config/settings";
        COsSocket ossocket;
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        EOSSTS eossts = ossocket.HttpRequest(strUrl.c_str(), "GET", nullptr, 0, &szReply, &u32Reply, i32TimeoutMs, 0,
                                             0, &i32Status);
        // An empty reply counts as a failed request. Either way the loop moves on to the next
        // host, so one scanner that is switched off does not end the search.
        if (eossts != OS_STS_SUCCESS || !szReply || !szReply[0])
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> HttpRequest failed...<%d> <%d> <%s> <%s>", static_cast<int>(eossts),
                   i32Status, strHost.c_str(), strUrl.c_str());
            // A failed request can still have delivered a reply, which has to be freed here as
            // well.
            if (szReply)
            {
                OS_MEM_FREE(szReply);
            }
            continue;
        }
        const bool blLoaded = COsWebApi::Load(szReply, a_pstatus, true);
        if (!blLoaded)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", szReply);
        }
        // Freed after the message above has used it and before the three ways on from here, so
        // none of them has to do it.
        OS_MEM_FREE(szReply);
        // A reply that does not load ends the whole road, whereas a failed request or a reply
        // without a matching device goes on to the next host.
        if (!blLoaded)
        {
            return false;
        }
        OsUsbFind* posusbfindArray = COsWebApi::BuildOsUsbFindArray(a_pstatus, a_posdevicelistModels, strHost.c_str());
        if (!posusbfindArray)
        {
            continue;
        }
        *a_pposusbfindArray = posusbfindArray;
        // Deleted before ".pi" is written, so that the outcome FilterSet reads at the end belongs
        // to this request and not to an earlier one.
        Delete(a_strPiStatus);
        if (OsLogWriteFile(a_strPi.c_str(), a_strPairingId.c_str(), true, true, OS_FILTERSET_WRITELOCKMS) !=
            OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> failed to write file...<%s> <%s>", a_strPi.c_str(),
                   a_strPairingId.c_str());
        }
        break;
    }
    return true;
}

// Reports through its pointers, not a return value: the direct case sets a_pblSuccess, the full
// case sets a_pblCreateList, and an early exit sets neither, which FilterSet returns as a failure.
void COsMonitor::FilterSetUsb(const char* a_szDirect, const std::string& a_strInquiry,
                              const std::string& a_strFilterPath, const std::string& a_strPnpList,
                              const std::string& a_strPiStatus, const std::string& a_strPi,
                              COsDeviceList* a_posdevicelistModels, OsWebApiSystemStatus* a_pstatus,
                              OsUsbFind** a_pposusbfindArray,
                              char** a_pszDeviceList, bool* a_pblSuccess, bool* a_pblCreateList)
{
    char* szConfig = OsUsbDeviceConfig(nullptr);
    if (!szConfig)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...<%s>", "DEVICECONFIG");
        return;
    }
    std::string strText = szConfig;
    OS_MEM_FREE(szConfig);
    const size_t posOpen = strText.find("<devicelist>");
    if (posOpen == std::string::npos)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> <devicelist> missing...<%.256s>", strText.c_str());
        return;
    }
    const size_t posClose = strText.find("</devicelist>", posOpen);
    if (posClose == std::string::npos)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> </devicelist> missing...<%.256s>", strText.c_str());
        return;
    }
    // The closing tag is included, so the cut text is a complete device list on its own, without
    // what surrounds it in the configuration.
    strText = strText.substr(posOpen, posClose + std::strlen("</devicelist>") - posOpen);
    // Only the USB devices stay.
    for (size_t pos = strText.find("<device>"); pos != std::string::npos;)
    {
        const size_t posEnd = strText.find("</device>", pos);
        // A device element without an end stops the filtering, and the text from there on stays as
        // it is.
        if (posEnd == std::string::npos)
        {
            break;
        }
        const size_t sizetElement = posEnd + std::strlen("</device>") - pos;
        if (sizetElement < OS_FILTERSET_DEVICESIZE && strText.substr(pos, sizetElement).find("<usb>") == std::string::npos)
        {
            // After the erase, pos already stands on what followed the removed element, so the
            // search resumes there without moving on. A kept element is jumped over as a whole in
            // the other branch.
            strText.erase(pos, sizetElement);
            pos = strText.find("<device>", pos);
        }
        else
        {
            pos = strText.find("<device>", pos + sizetElement);
        }
    }
    for (size_t pos = strText.find("<usenewpnplist>true</usenewpnplist>"); pos != std::string::npos;
         pos = strText.find("<usenewpnplist>true</usenewpnplist>", pos))
    {
        // The following search starts at the same position, because the text behind the removed
        // element has moved up to it.
        strText.erase(pos, std::strlen("<usenewpnplist>true</usenewpnplist>"));
    }

    // The direct case writes the filter and returns the same text as the device list at once,
    // without asking the service which devices are present. Only the exact text "true" selects it.
    if (a_szDirect && std::strcmp(a_szDirect, "true") == 0)
    {
        if (OsLogWriteFile(a_strFilterPath.c_str(), strText.c_str(), true, true, OS_FILTERSET_WRITELOCKMS) !=
            OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...<%s>", a_strFilterPath.c_str());
            return;
        }
        *a_pszDeviceList = static_cast<char*>(OS_MEM_ALLOC(strText.size() + 1));
        if (*a_pszDeviceList)
        {
            // The extra byte copies the terminator, so the caller gets a proper C string.
            std::memcpy(*a_pszDeviceList, strText.c_str(), strText.size() + 1);
            *a_pblSuccess = true;
        }
        return;
    }

    // The old inquiry must go before the new filter is written, or the wait below could take
    // settings from an earlier run for the answer to this one.
    Delete(a_strInquiry);
    Delete(a_strFilterPath);
    if (!WaitEmptied(a_strPnpList, OS_FILTERSET_USBLISTLOCKMS))
    {
        return;
    }
    // This filter is provisional: it names the possible USB devices so that the service can open
    // the scanner. FilterSetPublish later replaces it with one built from the scanner's own
    // settings.
    if (OsLogWriteFile(a_strFilterPath.c_str(), strText.c_str(), true, true, OS_FILTERSET_WRITELOCKMS) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d",
               a_strFilterPath.c_str(), 1);
        return;
    }
    // No pending device installs to wait for on this platform: the service's
    // HTTP side writes the inquiry once it has opened the scanner.
    std::string strInquiryText;
    // The file may exist before its content does, so the loop goes on until more than ten
    // characters can be read. At 500 ms a step it gives up after 40 pauses.
    for (int32_t i32Waited = 0;; i32Waited += OS_FILTERSET_STEPMS)
    {
        if (ReadText(a_strInquiry, -1, &strInquiryText) == OS_STS_SUCCESS &&
            strInquiryText.size() > OS_FILTERSET_INQUIRYMIN)
        {
            break;
        }
        if (i32Waited >= OS_FILTERSET_INQUIRYMS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> .inquiry data never arrived...");
            return;
        }
        OS_SLEEP(OS_FILTERSET_STEPMS);
    }
    if (!COsWebApi::Load(strInquiryText.c_str(), a_pstatus, true))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", strInquiryText.c_str());
        return;
    }
    *a_pposusbfindArray = COsWebApi::BuildOsUsbFindArray(a_pstatus, a_posdevicelistModels, "");
    if (!*a_pposusbfindArray)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> BuildOsUsbFindArray failed...");
        return;
    }
    // As on the network road, the old outcome goes before the new request is written. The ".pi"
    // file stays empty here, since there is no pairing id to pass on.
    Delete(a_strPiStatus);
    OsLogWriteFile(a_strPi.c_str(), "", true, true, OS_FILTERSET_WRITELOCKMS);
    *a_pblCreateList = true;
}

// Writes the final filter and waits for the service to list a device under it. On success the
// caller owns the text in a_pszDeviceList; on each failure that pointer is left untouched.
bool COsMonitor::FilterSetPublish(const OsWebApiSystemStatus* a_pstatus, const OsUsbFind* a_posusbfindArray,
                                  COsDeviceList* a_posdevicelistModels, const std::string& a_strFilterPath, const std::string& a_strPnpList,
                                  char** a_pszDeviceList)
{
    char* szList = COsWebApi::CreateDeviceList(a_pstatus, a_posusbfindArray, a_posdevicelistModels);
    if (!szList)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> CreateDeviceList failed...");
        return false;
    }
    // Removed before the filter is written, so that the wait below is not satisfied by a list made
    // for the previous filter.
    Delete(a_strPnpList);
    EOSSTS eossts = OsLogWriteFile(a_strFilterPath.c_str(), szList, true, true, OS_FILTERSET_WRITELOCKMS);
    OS_MEM_FREE(szList);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d",
               a_strFilterPath.c_str(), static_cast<int>(eossts));
        return false;
    }
    // Waits for the opposite of WaitEmptied: the list has to reach 50 characters. The limit of
    // 60000 ms is reached after 120 pauses; the filter just written stays in place then.
    for (int32_t i32Waited = 0; !Listed(a_strPnpList, OS_FILTERSET_USBLISTLOCKMS); i32Waited += OS_FILTERSET_STEPMS)
    {
        if (i32Waited >= OS_FILTERSET_FILLEDMS)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> .pnp.list file never got updated...");
            return false;
        }
        OS_SLEEP(OS_FILTERSET_STEPMS);
    }
    std::string strList;
    // The file was long enough a moment ago but may be locked or replaced by now. This read
    // therefore waits longer for the lock, and if it still fails the caller gets an empty list and
    // success.
    if (ReadText(a_strPnpList, OS_FILTERSET_RESULTLOCKMS, &strList) != OS_STS_SUCCESS)
    {
        strList = OS_FILTERSET_EMPTYLIST;
    }
    // The buffer has at least 256 bytes: the 26 characters of the empty list get 256, a list of
    // 300 characters gets 301, terminator included.
    char* szOut = static_cast<char*>(OS_MEM_ALLOC(std::max<size_t>(strList.size() + 1, 256)));
    if (!szOut)
    {
        return false;
    }
    std::memcpy(szOut, strList.c_str(), strList.size() + 1);
    *a_pszDeviceList = szOut;
    return true;
}
