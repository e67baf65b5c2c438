// A scanner's "SystemStatus" reply into device records and a device-list
// text. Everything here comes from the network: values are decoded, then
// made safe, before they reach a record or a text.
#include "os_coswebapi.h"

#include "os_cosdevicelist.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_cosxmlvalue.h"
#include "os_platdns.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

namespace
{
// Room for one raw value as the reply holds it. Text is still percent-encoded at this point, where
// a byte can take three characters, so 511 characters carry at least 170 decoded bytes.
constexpr size_t OS_WEBAPI_VALUESIZE = 512;
// ReverseName pauses after every "try again" answer, the last one included, so a name server that
// keeps giving it costs three pauses of 1000 ms, about 3 seconds on top of the lookups.
constexpr int OS_WEBAPI_REVERSETRIES = 3;
constexpr uint32_t OS_WEBAPI_REVERSEPAUSEMS = 1000;

// Null stands for the platform's own lookup; ReverseName makes that choice when it runs, so a
// function set here takes effect from the next lookup on.
std::atomic<OsWebApiNameOfAddressFn> s_pfnNameOfAddress{nullptr};

// How SetValue turns a reply value into a field. The kind also fixes the field's type: the first
// two write four bytes, the other two a terminated text.
enum eoswebapikind
{
    OS_WEBAPI_NUMBER,  // decimal
    OS_WEBAPI_ID,      // a 16-bit USB id: hexadecimal, optional "0x"
    OS_WEBAPI_TEXT,    // percent-decoded
    OS_WEBAPI_ADDRESS, // percent-decoded, kept only when an IPv4 address
};

// One row of the key table: the name under "SystemStatus", the conversion, and where the result
// lies inside OsWebApiSystemStatus. SetValue writes through the offset with no type check, so the
// kind must suit the field.
struct OsWebApiKey
{
    const char* szKey;
    eoswebapikind eoswebapikindValue;
    size_t sizetOffset;
    size_t sizetSize; // of a text field
};

// Takes offset and size from the same field, so a row stays right when the structure changes. For
// a character array the size is the whole array, terminator included.
#define OS_WEBAPI_FIELD(key, kind, field)                                                                            \
    {                                                                                                                \
        key, kind, offsetof(OsWebApiSystemStatus, field), sizeof(OsWebApiSystemStatus::field)                        \
    }

// In the reply's order, except that "UserMode" is asked last.
const OsWebApiKey s_aoswebapikey[] = {
    OS_WEBAPI_FIELD("USB_HOST_CONNECTED", OS_WEBAPI_NUMBER, iUsbHostConnected),
    OS_WEBAPI_FIELD("ETH0_CARRIER_DETECTED", OS_WEBAPI_NUMBER, iEth0CarrierDetected),
    OS_WEBAPI_FIELD("ETH0_IP_ADDRESS", OS_WEBAPI_ADDRESS, szEth0IpAddress),
    OS_WEBAPI_FIELD("WIFI_IP_ADDRESS", OS_WEBAPI_ADDRESS, szWifiIpAddress),
    OS_WEBAPI_FIELD("ETH0_NETMASK", OS_WEBAPI_TEXT, szEth0Netmask),
    OS_WEBAPI_FIELD("WIFI_NETMASK", OS_WEBAPI_TEXT, szWifiNetmask),
    OS_WEBAPI_FIELD("ETH0_MAC_ADDRESS", OS_WEBAPI_TEXT, szEth0MacAddress),
    OS_WEBAPI_FIELD("WIFI_MAC_ADDRESS", OS_WEBAPI_TEXT, szWifiMacAddress),
    OS_WEBAPI_FIELD("WIFI_SIGNAL_STRENGTH", OS_WEBAPI_NUMBER, iWifiSignalStrength),
    OS_WEBAPI_FIELD("WIFI_LINK_QUALITY", OS_WEBAPI_NUMBER, iWifiLinkQuality),
    OS_WEBAPI_FIELD("WIFI_BITRATE", OS_WEBAPI_TEXT, szWifiBitrate),
    OS_WEBAPI_FIELD("WIFI_ESSID", OS_WEBAPI_TEXT, szWifiEssid),
    OS_WEBAPI_FIELD("LOW_POWER_MODE", OS_WEBAPI_NUMBER, iLowPowerMode),
    OS_WEBAPI_FIELD("FLATBED_CONNECTED", OS_WEBAPI_NUMBER, iFlatbedConnected),
    OS_WEBAPI_FIELD("SW_UPDATE_STATUS", OS_WEBAPI_TEXT, szSwUpdateStatus),
    OS_WEBAPI_FIELD("WIFI_MODE", OS_WEBAPI_TEXT, szWifiMode),
    OS_WEBAPI_FIELD("ETH0_IP_MODE", OS_WEBAPI_TEXT, szEth0IpMode),
    OS_WEBAPI_FIELD("WIFI_STA_IP_MODE", OS_WEBAPI_TEXT, szWifiStaIpMode),
    OS_WEBAPI_FIELD("Vid", OS_WEBAPI_ID, u32Vid),
    OS_WEBAPI_FIELD("Pid", OS_WEBAPI_ID, u32Pid),
    OS_WEBAPI_FIELD("Mfg", OS_WEBAPI_TEXT, szMfg),
    OS_WEBAPI_FIELD("Mdl", OS_WEBAPI_TEXT, szMdl),
    OS_WEBAPI_FIELD("DisplayName", OS_WEBAPI_TEXT, szDisplayName),
    OS_WEBAPI_FIELD("HostName", OS_WEBAPI_TEXT, szHostName),
    OS_WEBAPI_FIELD("SerialNum", OS_WEBAPI_TEXT, szSerialNum),
    OS_WEBAPI_FIELD("PlatformVersion", OS_WEBAPI_TEXT, szPlatformVersion),
    OS_WEBAPI_FIELD("OCPGraphicFormat", OS_WEBAPI_TEXT, szOcpGraphicFormat),
    OS_WEBAPI_FIELD("OCPGraphicWidth", OS_WEBAPI_TEXT, szOcpGraphicWidth),
    OS_WEBAPI_FIELD("OCPGraphicHeight", OS_WEBAPI_TEXT, szOcpGraphicHeight),
    OS_WEBAPI_FIELD("UserMode", OS_WEBAPI_TEXT, szUserMode),
};

// A decoded text value into its field: refused (the field kept) when it does
// not fit with its terminator, or for an address field when it is none.
void SetText(const OsWebApiKey& a_key, char* a_szField, const char* a_szValue)
{
    // Decoding goes to a buffer of the field's own size and not to the field, so a value refused
    // at a later step leaves the field untouched.
    std::string strDecoded(a_key.sizetSize, '\0');
    int32_t i32Count = 0;
    int32_t i32Value = static_cast<int32_t>(std::strlen(a_szValue));
    if (COsMem::OsMemPercentDecode(strDecoded.data(), static_cast<int32_t>(a_key.sizetSize), &i32Count, a_szValue,
                                   i32Value) != OS_STS_SUCCESS)
    {
        return;
    }
    // A count equal to the size is refused too, as the terminator would have no place: a 16-byte
    // field takes at most 15 decoded bytes.
    if (static_cast<size_t>(i32Count) >= a_key.sizetSize)
    {
        OS_LOG(OS_LOG_ERROR, "destination is too small...%d %d", static_cast<int>(a_key.sizetSize), i32Value);
        return;
    }
    // A decoded NUL would cut the value where the scanner did not: the value
    // helper then replaces it like any other control byte.
    strDecoded.resize(static_cast<size_t>(i32Count));
    for (char& ch : strDecoded)
    {
        ch = ch ? ch : '\x01';
    }
    std::string strSafe;
    OsUsbXmlValue(&strSafe, strDecoded.c_str(), false, a_key.szKey);
    // An empty address passes and clears the field. Text that is not empty and is no IPv4 address
    // is refused, so later code can take a filled address field as a checked one.
    if (a_key.eoswebapikindValue == OS_WEBAPI_ADDRESS && !strSafe.empty() && !OsUsbIpv4IsValid(strSafe.c_str()))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> not an address...<%s> <%s>", a_key.szKey, strSafe.c_str());
        return;
    }
    std::memcpy(a_szField, strSafe.c_str(), strSafe.size() + 1);
}

// Stores one looked-up value. A missing key resets its field to 0 or to empty text even when Load
// was told not to clear, whereas a text that was found but refused by SetText keeps what the field
// held.
void SetValue(const OsWebApiKey& a_key, OsWebApiSystemStatus* a_pstatus, const char* a_szValue, bool a_blFound)
{
    // The field is reached by its byte offset; the numbers are then copied in with memcpy, which
    // needs no pointer of the field's type.
    char* pchField = reinterpret_cast<char*>(a_pstatus) + a_key.sizetOffset;
    switch (a_key.eoswebapikindValue)
    {
    case OS_WEBAPI_NUMBER:
    {
        // A value that is no number of the field's width stays 0, as a missing one.
        int32_t i32 = 0;
        if (a_blFound)
        {
            SStrToNumber(a_szValue, 10, a_key.szKey, &i32);
        }
        std::memcpy(pchField, &i32, sizeof(i32));
        break;
    }
    case OS_WEBAPI_ID:
    {
        // The digits are read as hexadecimal with or without the prefix: "1A2B" and "0x1A2B" both
        // give 6699.
        const uint32_t u32 = a_blFound ? OsUsbIdNumber(a_szValue, a_key.szKey) : 0;
        std::memcpy(pchField, &u32, sizeof(u32));
        break;
    }
    case OS_WEBAPI_TEXT:
    case OS_WEBAPI_ADDRESS:
        if (!a_blFound)
        {
            pchField[0] = 0;
        }
        else
        {
            SetText(a_key, pchField, a_szValue);
        }
        break;
    }
}

// Merges the list's strictly matching device into the entry.
void Merge(COsDeviceList* a_posdevicelist, OsUsbFind* a_posusbfind)
{
    // Without a list the entry stays as it was built from the reply.
    if (!a_posdevicelist)
    {
        return;
    }
    // Declared before the search so that its destructor runs after the copy below: the found
    // record belongs to the list and is read until then.
    COsDeviceListUnlock unlock(a_posdevicelist);
    OsUsbFind* posusbfindFound =
        a_posdevicelist->DeviceFind("COsMonitor::FilterSet", __FILE_NAME__, __LINE__, a_posusbfind, false, false);
    if (posusbfindFound)
    {
        OsUsbFindCopy(a_posusbfind, posusbfindFound);
    }
}

// Fills what the Ethernet and Wi-Fi entries have in common; they differ in the wire alone until
// Merge adds what the list knows. It has to run before Merge, which searches the list with these
// values.
void NetworkEntry(OsUsbFind* a_posusbfind, eosusbwire a_eosusbwire, const OsWebApiSystemStatus& a_status)
{
    a_posusbfind->eosusbwire = a_eosusbwire;
    a_posusbfind->lVid = a_status.u32Vid;
    a_posusbfind->lPid = a_status.u32Pid;
    a_posusbfind->bValid = 1;
    char szMdnsName[sizeof(a_posusbfind->szMdnsName)] = "";
    // Built aside first, so a name that does not fit leaves szMdnsName as it was instead of cut
    // short. Host "scan1" gives "scan1._scanner._tcp.local".
    if (SStrPrintf(szMdnsName, sizeof(szMdnsName), "%s._scanner._tcp.local", a_status.szHostName) > 0)
    {
        SStrCpy(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), szMdnsName);
    }
    SStrCpy(a_posusbfind->szSrvTarget, sizeof(a_posusbfind->szSrvTarget), a_status.szHostName);
    SStrCpy(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), a_status.szSerialNum);
    SStrCpy(a_posusbfind->szTxtSerialNumber, sizeof(a_posusbfind->szTxtSerialNumber), a_status.szSerialNum);
}

// The reverse name of the entry's address into its host name, or the host
// text when there is none.
void ReverseName(OsUsbFind* a_posusbfind, const char* a_szHost)
{
    // Read once, so that all tries use the same function.
    OsWebApiNameOfAddressFn pfn = s_pfnNameOfAddress.load();
    pfn = pfn ? pfn : OsPlatDnsNameOfAddressStatus;
    char szName[sizeof(a_posusbfind->szIpdns)] = "";
    int32_t i32Status = OS_PLAT_DNS_NONAME;
    for (int iTry = 0; iTry < OS_WEBAPI_REVERSETRIES; ++iTry)
    {
        i32Status = pfn(a_posusbfind->szIpv4, szName, sizeof(szName));
        // Nothing but "try again" is worth another round; success and every other failure end the
        // loop at once.
        if (i32Status != OS_PLAT_DNS_TRYAGAIN)
        {
            break;
        }
        OS_SLEEP(OS_WEBAPI_REVERSEPAUSEMS);
    }
    // The name counts when the lookup succeeded, gave some text and the value helper accepted it;
    // the helper writes straight into szIpdns. In all other cases the fallback at the end
    // overwrites that field.
    if (i32Status == 0 && szName[0] &&
        OsUsbXmlValue(a_posusbfind->szIpdns, sizeof(a_posusbfind->szIpdns), szName, false, "ipdns"))
    {
        return;
    }
    if (i32Status == 0)
    {
        i32Status = OS_PLAT_DNS_NONAME; // a name that is no safe value is none
    }
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> getnameinfo(%s) failed...%d", a_posusbfind->szIpv4, static_cast<int>(i32Status));
    SStrCpy(a_posusbfind->szIpdns, sizeof(a_posusbfind->szIpdns), a_szHost ? a_szHost : "");
}
} // namespace

// Passing null brings back the platform's lookup.
void COsWebApi::SetNameOfAddressForTest(OsWebApiNameOfAddressFn a_pfn)
{
    s_pfnNameOfAddress.store(a_pfn);
}

// Reads a reply into a_pstatus. True means the text could be parsed, not that all keys were there.
// Clearing comes before parsing, so a bad reply leaves zeros when a_blClear is set and the former
// values when it is not.
bool COsWebApi::Load(const char* a_szReply, OsWebApiSystemStatus* a_pstatus, bool a_blClear)
{
    if (!a_pstatus)
    {
        return false;
    }
    if (a_blClear)
    {
        std::memset(a_pstatus, 0, sizeof(*a_pstatus));
    }
    COsJson* posjson = OS_USB_NEW(COsJson, "COsJson");
    if (!posjson)
    {
        return false;
    }
    if (!a_szReply || !posjson->Load(a_szReply))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...<%s>", a_szReply ? a_szReply : "");
        OS_USB_DELETE(posjson);
        return false;
    }
    for (const OsWebApiKey& key : s_aoswebapikey)
    {
        // The longest key, "ETH0_CARRIER_DETECTED", makes a path of 13 + 21 = 34 characters, well
        // within the 64. A much longer key added to the table would need a larger buffer.
        char szPath[64];
        char szValue[OS_WEBAPI_VALUESIZE] = "";
        SStrPrintf(szPath, sizeof(szPath), "SystemStatus.%s", key.szKey);
        bool blFound = posjson->GetCheck(szPath, szValue, sizeof(szValue));
        SetValue(key, a_pstatus, szValue, blFound);
    }
    OS_USB_DELETE(posjson);
    return true;
}

// Builds an array of OS_WEBAPI_ENTRIES records, indexed by wire or pipe kind, that the caller has
// to free. Null comes back for a null status or when memory runs out. Entries the reply gives no
// ground for stay zeroed, with bValid 0.
OsUsbFind* COsWebApi::BuildOsUsbFindArray(const OsWebApiSystemStatus* a_pstatus, COsDeviceList* a_posdevicelist,
                                          const char* a_szHost)
{
    if (!a_pstatus)
    {
        return nullptr;
    }
    OsUsbFind* aosusbfind = static_cast<OsUsbFind*>(OS_MEM_ALLOC(OS_WEBAPI_ENTRIES * sizeof(OsUsbFind)));
    if (!aosusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
        return nullptr;
    }
    // The zeros are relied on below: a network entry that is never filled has vendor id 0, which
    // keeps it from being chosen for the static address.
    std::memset(static_cast<void*>(aosusbfind), 0, OS_WEBAPI_ENTRIES * sizeof(OsUsbFind));
    const OsWebApiSystemStatus& status = *a_pstatus;
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> iUsbHostConnected is %d...", status.iUsbHostConnected);

    OsUsbFind& usb = aosusbfind[OS_USBWIRE_USB];
    usb.eosusbwire = OS_USBWIRE_USB;
    usb.lVid = status.u32Vid;
    usb.lPid = status.u32Pid;
    usb.bValid = 1;
    Merge(a_posdevicelist, &usb);

    OsUsbFind& ether = aosusbfind[OS_USBWIRE_ETHER];
    OsUsbFind& wifi = aosusbfind[OS_USBWIRE_WIFI];
    // The network entries are named after the host, so without a host name both stay zeroed and
    // the function returns with the usb entry alone.
    if (status.szHostName[0])
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> iEth0CarrierDetected is %d...", status.iEth0CarrierDetected);
        NetworkEntry(&ether, OS_USBWIRE_ETHER, status);
        Merge(a_posdevicelist, &ether);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> szWifiMode is %s...", status.szWifiMode);
        NetworkEntry(&wifi, OS_USBWIRE_WIFI, status);
        Merge(a_posdevicelist, &wifi);
    }

    OsUsbFind& staticip = aosusbfind[OS_USBPIPE_STATICIP];
    bool blWifi = false;
    // Ethernet wins when both addresses are present. With an empty Ethernet address and a filled
    // Wi-Fi one, the Wi-Fi entry is taken. Either way the source entry needs both ids to be
    // nonzero.
    if (status.szEth0IpAddress[0] && ether.lVid && ether.lPid)
    {
        // Copied after the merge, so the static entry also gets what the device list added to its
        // source.
        staticip = ether;
    }
    else if (status.szWifiIpAddress[0] && wifi.lVid && wifi.lPid)
    {
        staticip = wifi;
        blWifi = true;
    }
    else
    {
        return aosusbfind;
    }
    // The copy brought the source's wire along, so the kind is set again before the last Merge
    // searches with it.
    staticip.eosusbwire = OS_USBPIPE_STATICIP;
    staticip.bValid = 1;
    // A host given by the caller replaces the copied name; an empty or null one leaves that name
    // in place.
    if (a_szHost && a_szHost[0])
    {
        SStrCpy(staticip.szIpdns, sizeof(staticip.szIpdns), a_szHost);
    }
    // When name and address are the same text, the entry has no real name yet, so one is looked
    // up. No line here sets szIpv4 directly; it is filled when a merge brought an address.
    if (staticip.szIpv4[0] && std::strcmp(staticip.szIpv4, staticip.szIpdns) == 0)
    {
        ReverseName(&staticip, a_szHost);
    }
    if (blWifi)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> going with static wifi...");
    }
    Merge(a_posdevicelist, &staticip);
    return aosusbfind;
}
