// The scanner's settings: "api/config/settings" fetched, merged with what
// the family's ".inquiry" file held before and written back; in the scanner
// service a changed identity or address also rebuilds the family's
// ".filter" device list.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttpimpl.h"
#include "os_coswebapi.h"
#include "os_cosxmlvalue.h"

#include <cstring>
#include <memory>
#include <string>

namespace
{
// A tracked text, freed at the end of the scope.
struct TrackedText
{
    // Owns the text it points to. Don't copy the struct: both copies would free the same text.
    char* sz = nullptr;
    ~TrackedText()
    {
        if (sz)
        {
            OS_MEM_FREE(sz);
        }
    }
};

// N is deduced from both arrays, so fields of different sizes do not compile. The whole array is
// copied, terminator included.
template <size_t N>
void CopyField(char (&a_szDst)[N], const char (&a_szSrc)[N])
{
    std::memcpy(a_szDst, a_szSrc, N);
}

} // namespace

// Merges the scanner's current settings with the ones kept before.
void OsUsbHttpMergeSettings(const OsWebApiSystemStatus& a_statusCurrent, OsWebApiSystemStatus* a_pstatusOld,
                            OsWebApiSystemStatus* a_pstatusNew)
{
    *a_pstatusNew = a_statusCurrent;
    // Clearing the old record turns the fallbacks below into copies of empty values, so one
    // scanner's addresses never end up in another's record. The caller's record is changed, which
    // is why GetApiConfigSettings takes a copy first.
    if (a_statusCurrent.u32Vid != a_pstatusOld->u32Vid || a_statusCurrent.u32Pid != a_pstatusOld->u32Pid)
    {
        *a_pstatusOld = OsWebApiSystemStatus{}; // another scanner's settings
    }
    const OsWebApiSystemStatus& old = *a_pstatusOld;
    OsWebApiSystemStatus& n = *a_pstatusNew;
    // With 1 kept and 0 reported, the merged record says 1 while a_statusCurrent still says 0.
    // GetApiConfigSettings tests the reported value, not this one.
    if (a_statusCurrent.iUsbHostConnected == 0 && old.iUsbHostConnected != 0)
    {
        n.iUsbHostConnected = old.iUsbHostConnected;
    }
    // Set whatever the scanner reported, so the merged record can differ from the reply here.
    n.iEth0CarrierDetected = 1;
    // The address decides for the whole group: when it is empty, mode, MAC address and netmask
    // come from the old record too, even if the reply filled them. That way an old address is not
    // paired with a new netmask.
    if (!n.szEth0IpAddress[0])
    {
        CopyField(n.szEth0IpAddress, old.szEth0IpAddress);
        CopyField(n.szEth0IpMode, old.szEth0IpMode);
        CopyField(n.szEth0MacAddress, old.szEth0MacAddress);
        CopyField(n.szEth0Netmask, old.szEth0Netmask);
    }
    // The Wi-Fi group follows the same rule, with link quality, signal strength and bit rate going
    // along with the address they were kept with.
    if (!n.szWifiIpAddress[0])
    {
        CopyField(n.szWifiBitrate, old.szWifiBitrate);
        n.iWifiLinkQuality = old.iWifiLinkQuality;
        n.iWifiSignalStrength = old.iWifiSignalStrength;
        CopyField(n.szWifiEssid, old.szWifiEssid);
        CopyField(n.szWifiIpAddress, old.szWifiIpAddress);
        CopyField(n.szWifiMacAddress, old.szWifiMacAddress);
        CopyField(n.szWifiMode, old.szWifiMode);
        CopyField(n.szWifiNetmask, old.szWifiNetmask);
        CopyField(n.szWifiStaIpMode, old.szWifiStaIpMode);
    }
    if (!n.szHostName[0])
    {
        CopyField(n.szHostName, old.szHostName);
    }
}

// The ".inquiry" text of the record: 30 values, tab-indented, every value a
// JSON string (escaped), no line end after the last "}".
std::string OsUsbHttpInquiryText(const OsWebApiSystemStatus& a_status)
{
    char szVid[16];
    char szPid[16];
    // At least four digits, padded with zeros: 0x1A becomes "0x001A". Eight digits would still fit
    // the buffer.
    std::snprintf(szVid, sizeof(szVid), "0x%04X", a_status.u32Vid);
    std::snprintf(szPid, sizeof(szPid), "0x%04X", a_status.u32Pid);
    // The order here is the order in the file. Each value is a std::string of its own, so the
    // results of std::to_string outlive the initializer.
    const struct
    {
        const char* szKey;
        std::string strValue;
    } aline[] = {
        {"USB_HOST_CONNECTED", std::to_string(a_status.iUsbHostConnected)},
        {"ETH0_CARRIER_DETECTED", std::to_string(a_status.iEth0CarrierDetected)},
        {"ETH0_IP_ADDRESS", a_status.szEth0IpAddress},
        {"WIFI_IP_ADDRESS", a_status.szWifiIpAddress},
        {"ETH0_NETMASK", a_status.szEth0Netmask},
        {"WIFI_NETMASK", a_status.szWifiNetmask},
        {"ETH0_MAC_ADDRESS", a_status.szEth0MacAddress},
        {"WIFI_MAC_ADDRESS", a_status.szWifiMacAddress},
        {"WIFI_SIGNAL_STRENGTH", std::to_string(a_status.iWifiSignalStrength)},
        {"WIFI_LINK_QUALITY", std::to_string(a_status.iWifiLinkQuality)},
        {"WIFI_BITRATE", a_status.szWifiBitrate},
        {"WIFI_ESSID", a_status.szWifiEssid},
        {"LOW_POWER_MODE", std::to_string(a_status.iLowPowerMode)},
        {"FLATBED_CONNECTED", std::to_string(a_status.iFlatbedConnected)},
        {"SW_UPDATE_STATUS", a_status.szSwUpdateStatus},
        {"WIFI_MODE", a_status.szWifiMode},
        {"ETH0_IP_MODE", a_status.szEth0IpMode},
        {"WIFI_STA_IP_MODE", a_status.szWifiStaIpMode},
        {"Vid", szVid},
        {"Pid", szPid},
        {"Mfg", a_status.szMfg},
        {"Mdl", a_status.szMdl},
        {"DisplayName", a_status.szDisplayName},
        {"HostName", a_status.szHostName},
        {"SerialNum", a_status.szSerialNum},
        {"PlatformVersion", a_status.szPlatformVersion},
        {"OCPGraphicFormat", a_status.szOcpGraphicFormat},
        {"OCPGraphicWidth", a_status.szOcpGraphicWidth},
        {"OCPGraphicHeight", a_status.szOcpGraphicHeight},
        {"UserMode", a_status.szUserMode},
    };
    std::string str = "{\n\t\"SystemStatus\": {\n";
    const size_t sizetLines = sizeof(aline) / sizeof(aline[0]);
    for (size_t i = 0; i < sizetLines; ++i)
    {
        str += "\t\t\"";
        str += aline[i].szKey;
        str += "\":\"";
        // Values are escaped because names such as the ESSID may hold quotes or backslashes; the
        // keys are fixed texts that need none.
        str += OsUsbHttpJsonEscape(aline[i].strValue.c_str());
        // The last value gets no comma, since JSON allows none before the closing brace.
        str += i + 1 < sizetLines ? "\",\n" : "\"\n";
    }
    str += "\t}\n}";
    return str;
}

namespace
{
// Meant for the reply as received, before the merge. An address that was known and is now reported
// empty therefore counts as a change, even though the merged record keeps the old one.
bool SameIdentity(const OsWebApiSystemStatus& a_old, const OsWebApiSystemStatus& a_current)
{
    return a_current.u32Vid == a_old.u32Vid && a_current.u32Pid == a_old.u32Pid &&
           std::strcmp(a_current.szHostName, a_old.szHostName) == 0 &&
           std::strcmp(a_current.szSerialNum, a_old.szSerialNum) == 0 &&
           std::strcmp(a_current.szEth0IpAddress, a_old.szEth0IpAddress) == 0 &&
           std::strcmp(a_current.szWifiIpAddress, a_old.szWifiIpAddress) == 0;
}

// Rebuilds the ".filter" device list from the settings: 17 when it was
// rewritten, 0 when it stays, else the failure.
EOSSTS RefreshFilter(const char* a_szFilterPath, const OsWebApiSystemStatus& a_statusNew)
{
    TrackedText trackedtextFilter;
    size_t sizetFilter = 0;
    EOSSTS eossts = OsLogReadFile(a_szFilterPath, &trackedtextFilter.sz, true, 0, &sizetFilter, 5000);
    // A missing filter file is not created here. An empty one returns success, as the read itself
    // succeeded, so the caller sees no update.
    if (eossts != OS_STS_SUCCESS || sizetFilter == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> Filter file not found, or empty...<%s> <%s>", a_szFilterPath,
                   a_statusNew.szSerialNum);
        return eossts;
    }
    // The filter is a device list as the system writes it: the serial number in CDATA.
    char szSerial[64];
    // This merely tests that the file holds a device list with a serial number; the value is not
    // used afterwards.
    if (!OsXmlGetValue(trackedtextFilter.sz, "<serialnumber>", "</serialnumber>", szSerial, true) || !szSerial[0])
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> Missing filter file's serial number...<%s> <%s>", a_szFilterPath,
                   a_statusNew.szSerialNum);
        return OS_STS_FAILURE;
    }
    TrackedText trackedtextConfig;
    trackedtextConfig.sz = OsUsbDeviceConfig(nullptr);
    if (!trackedtextConfig.sz)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> OsUsbDeviceConfig failed...<%s> <%s>", a_szFilterPath,
               a_statusNew.szSerialNum);
        return OS_STS_FAILURE;
    }
    // The family's device list, CDATA removed as for every reader of the configuration.
    OsXmlGetValue(trackedtextConfig.sz, "<devdevicelist>", "</devdevicelist>", trackedtextConfig.sz, 0, true);
    // The configuration keeps the list under "devdevicelist"; its content is wrapped in
    // "devicelist" before it goes to Load.
    const std::string strDevices = std::string("<devicelist>") + trackedtextConfig.sz + "</devicelist>";
    // The nothrow form gives null instead of an exception, so running out of memory ends in a
    // logged failure. The unique_ptr releases the list on each return below.
    std::unique_ptr<COsDeviceList> posdevicelist(new (std::nothrow) COsDeviceList());
    if (!posdevicelist)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    if (posdevicelist->Load(false, strDevices.c_str()) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> Load failed...<%s> <%s>", a_szFilterPath, strDevices.c_str());
        return OS_STS_FAILURE;
    }
    OsUsbFind* posusbfindArray = COsWebApi::BuildOsUsbFindArray(&a_statusNew, posdevicelist.get(), "");
    if (!posusbfindArray)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> BuildOsUsbFindArray failed...<%s> <%s>", a_szFilterPath,
               a_statusNew.szSerialNum);
        return OS_STS_FAILURE;
    }
    TrackedText trackedtextNew;
    trackedtextNew.sz = COsWebApi::CreateDeviceList(&a_statusNew, posusbfindArray, posdevicelist.get());
    // The array is needed just for CreateDeviceList. Freeing it before the result is checked
    // covers success and failure alike.
    OS_MEM_FREE(posusbfindArray);
    if (!trackedtextNew.sz)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> CreateDeviceList failed...");
        return OS_STS_FAILURE;
    }
    // Whole texts are compared: a checksum would miss changes that collide.
    if (std::strcmp(trackedtextNew.sz, trackedtextFilter.sz) == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> No change to the filter data (CRC matches)...");
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOG_DEBUG, "usbpnp>>> COsMonitor::FilterSet: <%s> <%s>", a_szFilterPath, trackedtextNew.sz);
    eossts = OsLogWriteFile(a_szFilterPath, trackedtextNew.sz, false, true, 10000);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", a_szFilterPath,
               static_cast<int>(eossts));
        return eossts;
    }
    // Reached after a successful write of a changed text; the caller passes this code on so that
    // its own caller learns the filter is new.
    return OS_STS_UPDATE;
}
} // namespace

// Reads the kept record, fetches the current settings, merges both, writes the ".inquiry" file and
// then decides whether the filter needs rebuilding. Returns 17 when the filter was rewritten, 0
// when all went well without that, else a failure code.
EOSSTS COsUsbHttp::GetApiConfigSettings(uint8_t a_u8Renew)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> GetApiConfigSettings enter...");
    // Three records are kept apart: the reply as received, what the file held, and the merge of
    // both. The change tests use the first two, the files are written from the third.
    OsWebApiSystemStatus statusCurrent{};
    OsWebApiSystemStatus statusOld{};
    OsWebApiSystemStatus statusNew{};
    EOSSTS eossts = OS_STS_SUCCESS;
    bool blLoaded = false;
    // Runs once; a break is the way to the common end, where m_webapistatus is set for success and
    // failure alike.
    do
    {
        if (!m_szInquiryPath[0])
        {
            OS_LOG(OS_LOG_ERROR, "event>>> OsMemNew failed...<%s> <%s>", m_szInquiryPath, m_szBaseUrl);
            eossts = OS_STS_FAILURE;
            break;
        }
        {
            // A copy is split, because the folder is cut off by writing a terminator into the text
            // and m_szInquiryPath must stay whole.
            char szFolder[OS_PATH_SIZE];
            SStrCpy(szFolder, sizeof(szFolder), m_szInquiryPath);
            size_t sizetDirectory = 0;
            char* szName = nullptr;
            OsFilePathSplit(szFolder, &sizetDirectory, &szName);
            szFolder[sizetDirectory] = '\0';
            OsFileCreateDirectory(szFolder, OsCfgGetFileSecurityAttributes());
        }
        TrackedText trackedtextInquiry;
        size_t sizetInquiry = 0;
        // A file that cannot be read is no failure: statusOld stays zeroed, and its vendor number
        // 0 later stands for "nothing kept before". A file that reads but does not load ends the
        // call before the scanner is asked.
        if (OsLogReadFile(m_szInquiryPath, &trackedtextInquiry.sz, true, 0, &sizetInquiry, 2000) == OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> USB <%s>", trackedtextInquiry.sz);
            if (!COsWebApi::Load(trackedtextInquiry.sz, &statusOld, true))
            {
                OS_LOG(OS_LOG_ERROR, "event>>> Load failed...<%s>", m_szInquiryPath);
                eossts = OS_STS_FAILURE;
                break;
            }
        }
        TrackedText trackedtextReply;
        // At most three tries, and OS_STS_NODATA is the one result that leads to another.
        for (int iTry = 0; iTry < 3; ++iTry)
        {
            if (a_u8Renew)
            {
                // Done before each try, so a retry repeats it as well.
                DeleteApiScannerEvent(1, 1);
            }
            if (trackedtextReply.sz)
            {
                OS_MEM_FREE(trackedtextReply.sz);
                trackedtextReply.sz = nullptr;
            }
            int32_t i32Status = 0;
            eossts = WriteRead("GET", "api/config/settings", nullptr, 0, &trackedtextReply.sz, nullptr, 5000, 0,
                               &i32Status);
            // On the network the status comes back as it is: a busy scanner
            // is retried like a 429 frame on USB, and no other refusal is
            // ever read as settings.
            if (eossts == OS_STS_SUCCESS && i32Status == 429)
            {
                eossts = OS_STS_NODATA;
            }
            else if (eossts == OS_STS_SUCCESS && i32Status != 0 && i32Status != 200)
            {
                // Status 0, the starting value, is let through together with 200; a 404, for
                // example, becomes a failure.
                eossts = OS_STS_FAILURE;
            }
            if (eossts == OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_DEBUG, "event>>> inquiry=<%s>", m_szInquiryPath);
                OS_LOG_DBG(OS_LOG_DEBUG, "event>>> USB <%s>",
                           trackedtextReply.sz ? OsUsbHttpMaskSecrets(trackedtextReply.sz).c_str() : "");
                break;
            }
            OS_LOG(OS_LOG_ERROR, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", m_szBaseUrl);
            if (trackedtextReply.sz)
            {
                OS_MEM_FREE(trackedtextReply.sz);
                trackedtextReply.sz = nullptr;
            }
            // Other results are folded into OS_STS_FAILURE, so a time-out of WriteRead does not
            // reach the caller as such.
            if (eossts != OS_STS_NODATA)
            {
                eossts = OS_STS_FAILURE;
                break;
            }
        }
        // Three busy answers in a row leave OS_STS_NODATA and a null text. That passes here, then
        // fails the null test below, so the caller gets OS_STS_FAILURE.
        if (eossts != OS_STS_SUCCESS && eossts != OS_STS_NODATA)
        {
            break;
        }
        eossts = OS_STS_SUCCESS;
        if (!trackedtextReply.sz || !COsWebApi::Load(trackedtextReply.sz, &statusCurrent, true))
        {
            OS_LOG(OS_LOG_ERROR, "event>>> Load failed...<%s> <%s>", m_szInquiryPath,
                   trackedtextReply.sz ? trackedtextReply.sz : "");
            statusCurrent = OsWebApiSystemStatus{};
            eossts = OS_STS_FAILURE;
            break;
        }
        blLoaded = true;
        // Must be taken before the merge, which empties statusOld when the vendor or product
        // number differs; the test below would then mistake another scanner for a first run.
        const OsWebApiSystemStatus statusOldRead = statusOld;
        OsUsbHttpMergeSettings(statusCurrent, &statusOld, &statusNew);
        // Written before the test for changes, so values outside the identity, such as signal
        // strength, are refreshed in the file too.
        const std::string strInquiry = OsUsbHttpInquiryText(statusNew);
        if (OsLogWriteFile(m_szInquiryPath, strInquiry.c_str(), false, true, 10000) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "event>>> OsFileWriteFile failed...<%s>", m_szInquiryPath);
            eossts = OS_STS_FAILURE;
            break;
        }
        if (statusOldRead.u32Vid != 0 &&
            (statusCurrent.iUsbHostConnected == 0 || SameIdentity(statusOldRead, statusCurrent)))
        {
            break; // nothing changed
        }
        // The item counts as 1 when unset, so the filter is updated unless the configuration says
        // 0.
        if (OsUsbHttpCfgLong(OS_USBHTTP_KEY_UPDATESFILTERFILE, 1) == 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> skip updating the filter file (const.ini)...");
            break;
        }
        // Other processes finish here with success: the inquiry file is up to date, and the filter
        // is left to the service.
        if (!OsUsbIsServiceProcess())
        {
            break;
        }
        // Still needed for a first run, where the test above lets a scanner through whatever it
        // reports about USB.
        if (statusCurrent.iUsbHostConnected == 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> USB not detected (this is okay)...<%s>", m_szInquiryPath);
            break;
        }
        // The merge has no fallback for the serial number, so one missing in the reply is missing
        // in statusNew too.
        if (!statusCurrent.szSerialNum[0])
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> Missing inquiry's serial number...<%s>", m_szInquiryPath);
            break;
        }
        // A failure here becomes the result of the call, although the inquiry file is already
        // written and the settings stay loaded.
        eossts = RefreshFilter(m_szFilterPath, statusNew);
    } while (false);

    // The channel keeps the reply as received, not the merged record. It stays set when a later
    // write fails; if no reply was loaded, the earlier status is replaced by an empty one.
    m_webapistatus = blLoaded ? statusCurrent : OsWebApiSystemStatus{};
    if (eossts == OS_STS_UPDATE)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> GetApiConfigSettings exit...OS_STS_UPDATE");
        return OS_STS_UPDATE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> GetApiConfigSettings exit...OS_STS_SUCCESS");
    return eossts;
}
