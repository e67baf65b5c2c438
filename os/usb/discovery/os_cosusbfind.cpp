// Filling, merging and ageing device records.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstring>
#include <iterator>

namespace
{
// Indexed directly by the wire value, so the order matters and unused values need a placeholder
// entry. Index 8 is the 1394 entry and index 16 the static IP entry.
const char* const s_aszWireLong[] = {
    "OS_USBWIRE_UNDEFINED", "OS_USBWIRE_USB", "OS_USBWIRE_ETHER", "OS_USBWIRE_3", "OS_USBWIRE_WIFI",
    "OS_USBWIRE_5",         "OS_USBWIRE_6",   "OS_USBWIRE_7",     "OS_USBPIPE_1394", "OS_USBPIPE_9",
    "OS_USBPIPE_10",        "OS_USBPIPE_11",  "OS_USBPIPE_12",    "OS_USBPIPE_13", "OS_USBPIPE_14",
    "OS_USBPIPE_15",        "OS_USBPIPE_STATICIP", "OS_USBPIPE_LAST"};
const char* const s_aszWireShort[] = {"undefined", "usb", "ether", "3",  "wifi", "5",  "6",  "7",        "1394",
                                      "9",         "10",  "11",    "12", "13",   "14", "15", "staticip", "last"};
// Both tables must cover 0 up to and including OS_USBWIRE_LAST. Adding a wire value without
// extending both stops the build instead of letting a lookup run past the end.
static_assert(std::size(s_aszWireLong) == OS_USBWIRE_LAST + 1 && std::size(s_aszWireShort) == OS_USBWIRE_LAST + 1);

// A null or empty value means "not given" and leaves the field as it is. A merge can therefore
// replace a text but cannot clear one. The array size is deduced, so the bound given to SStrCpy
// follows the field's declaration.
template <size_t N>
void SetText(char (&a_szField)[N], const char* a_szValue)
{
    if (a_szValue && a_szValue[0])
    {
        SStrCpy(a_szField, N, a_szValue);
    }
}

// Zero, or null for a pointer, means "not given". A bFound of 1 thus stays 1 when 0 is passed, and
// resetting a number has to be done on the field itself.
template <typename T>
void SetNumber(T& a_tField, T a_tValue)
{
    if (a_tValue)
    {
        a_tField = a_tValue;
    }
}
} // namespace

const char* OsUsbWireLongName(int32_t a_i32Wire)
{
    return a_i32Wire >= 0 && a_i32Wire <= OS_USBWIRE_LAST ? s_aszWireLong[a_i32Wire] : "???";
}

const char* OsUsbWireShortName(int32_t a_i32Wire)
{
    return a_i32Wire >= 0 && a_i32Wire <= OS_USBWIRE_LAST ? s_aszWireShort[a_i32Wire] : "???";
}

// Merges the arguments into an existing record field by field, so knowledge from several sources
// can build up in one record. If it holds vendor 0x1234 and serial "A1", a call with vendor 0 and
// an empty serial keeps both. A null record is the only failure.
bool OsUsbFindSet(OsUsbFind* a_posusbfind, eosusbwire a_eosusbwire, const char* a_szGroup, const char* a_szModelName,
                  const char* a_szSerialNumber, uint32_t a_sizetMaxChunkSize, OsUsbInfo* a_posusbinfo,
                  uint32_t a_eosusbversion, uint32_t a_lVid, uint32_t a_lPid, const uint8_t* a_ab1394,
                  int32_t a_eosusbconnection, const char* a_szHost, const char* a_szDevicefilename,
                  const char* a_szDeviceType, const char* a_szFlatbedIntegrated, uint32_t a_ulFlags, int32_t a_lPnp,
                  uint8_t a_bMonitorMark, const char* a_szDeviceFriendlyName, const char* a_szFolder,
                  const char* a_szMfg, const char* a_szMdl, uint8_t a_bValid, uint8_t a_bFound,
                  const char* a_szDirectory, const char* a_szResourceModelName, const char* a_szResourceDeviceType,
                  const char* a_szResourceDevicefilename, uint32_t a_lAdapterIndex, const char* a_szNicDnsSuffix,
                  const char* a_szNicDescription, const char* a_szNicFriendlyName, const char* a_szNicGuid,
                  const OsUsbSsid* a_posusbssid, const char* a_szSsidAdhoc, uint32_t a_lMtu, const char* a_szIpdns,
                  const char* a_szIpv4, const char* a_szIpv6, const uint8_t* a_abIpv4, const uint8_t* a_abIpv6,
                  const char* a_szLockPortIn, const char* a_szLockPortOut, const char* a_szEventPortIn,
                  const char* a_szServiceName, uint32_t a_lTtl, const char* a_szSrvTarget, const char* a_szMdnsName,
                  uint16_t a_usPriority, uint16_t a_usWeight, const char* a_szTxtSerialNumber, const char* a_achTxt,
                  uint8_t a_bStaticip, uint32_t a_lRevision, const char* a_szUsbSerialNumber, int64_t a_llTimeStamp)
{
    if (!a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return false;
    }
    OsUsbFind& r = *a_posusbfind;
    SetNumber(r.eosusbwire, a_eosusbwire);
    SetText(r.szGroup, a_szGroup);
    SetText(r.szModelName, a_szModelName);
    SetText(r.szSerialNumber, a_szSerialNumber);
    SetNumber(r.sizetMaxChunkSize, a_sizetMaxChunkSize);
    SetNumber(r.posusbinfo, a_posusbinfo);
    SetNumber(r.eosusbversion, a_eosusbversion);
    SetNumber(r.lVid, a_lVid);
    SetNumber(r.lPid, a_lPid);
    // These bytes have no "not given" value other than a null pointer, so zeros are copied too.
    // The pointer comparison avoids a memcpy of the field onto itself, which is undefined for
    // overlapping memory.
    if (a_ab1394 && a_ab1394 != r.ab1394)
    {
        std::memcpy(r.ab1394, a_ab1394, sizeof(r.ab1394));
    }
    SetNumber(r.eosusbconnection, a_eosusbconnection);
    SetText(r.szHost, a_szHost);
    SetText(r.szDevicefilename, a_szDevicefilename);
    SetText(r.szDeviceType, a_szDeviceType);
    SetText(r.szFlatbedIntegrated, a_szFlatbedIntegrated);
    SetNumber(r.ulFlags, a_ulFlags);
    SetNumber(r.lPnp, a_lPnp);
    SetNumber(r.bMonitorMark, a_bMonitorMark);
    SetText(r.szDeviceFriendlyName, a_szDeviceFriendlyName);
    SetText(r.szFolder, a_szFolder);
    SetText(r.szMfg, a_szMfg);
    SetText(r.szMdl, a_szMdl);
    SetNumber(r.bValid, a_bValid);
    SetNumber(r.bFound, a_bFound);
    SetText(r.szDirectory, a_szDirectory);
    SetText(r.szResourceModelName, a_szResourceModelName);
    SetText(r.szResourceDeviceType, a_szResourceDeviceType);
    SetText(r.szResourceDevicefilename, a_szResourceDevicefilename);
    SetNumber(r.lAdapterIndex, a_lAdapterIndex);
    SetText(r.szNicDnsSuffix, a_szNicDnsSuffix);
    SetText(r.szNicDescription, a_szNicDescription);
    SetText(r.szNicFriendlyName, a_szNicFriendlyName);
    SetText(r.szNicGuid, a_szNicGuid);
    // The hex form decides whether an SSID is present. The structure is then taken whole, so the
    // name and its hex form always come from the same source.
    if (a_posusbssid && a_posusbssid->szSsidNameHex[0] && a_posusbssid != &r.osusbssid)
    {
        r.osusbssid = *a_posusbssid;
    }
    SetText(r.szSsidAdhoc, a_szSsidAdhoc);
    SetNumber(r.lMtu, a_lMtu);
    SetText(r.szIpdns, a_szIpdns);
    SetText(r.szIpv4, a_szIpv4);
    SetText(r.szIpv6, a_szIpv6);
    if (a_abIpv4 && a_abIpv4[0] && a_abIpv4 != r.abIpv4)
    {
        std::memcpy(r.abIpv4, a_abIpv4, sizeof(r.abIpv4));
    }
    if (a_abIpv6 && a_abIpv6[0] && a_abIpv6 != r.abIpv6)
    {
        std::memcpy(r.abIpv6, a_abIpv6, sizeof(r.abIpv6));
    }
    SetText(r.szLockPortIn, a_szLockPortIn);
    SetText(r.szLockPortOut, a_szLockPortOut);
    SetText(r.szEventPortIn, a_szEventPortIn);
    SetText(r.szServiceName, a_szServiceName);
    SetNumber(r.lTtl, a_lTtl);
    SetText(r.szSrvTarget, a_szSrvTarget);
    SetText(r.szMdnsName, a_szMdnsName);
    SetNumber(r.usPriority, a_usPriority);
    SetNumber(r.usWeight, a_usWeight);
    // The serial from the TXT record also replaces the general one. This has to come after the
    // plain serial was set above, or that one would win.
    if (a_szTxtSerialNumber && a_szTxtSerialNumber[0])
    {
        SetText(r.szTxtSerialNumber, a_szTxtSerialNumber);
        SetText(r.szSerialNumber, a_szTxtSerialNumber);
    }
    // The field holds several strings separated by NULs, so it is copied at full size. A text copy
    // would stop after the first string. The source must be as large as the field.
    if (a_achTxt && a_achTxt[0] && a_achTxt != r.achTxt)
    {
        std::memcpy(r.achTxt, a_achTxt, sizeof(r.achTxt));
    }
    SetNumber(r.bStaticip, a_bStaticip);
    SetNumber(r.lRevision, a_lRevision);
    // Placed last, so the USB serial has the final say. With plain serial "A", TXT serial "B" and
    // USB serial "C", szSerialNumber ends as "C". Without a USB serial it ends as "B".
    if (a_szUsbSerialNumber && a_szUsbSerialNumber[0])
    {
        SetText(r.szUsbSerialNumber, a_szUsbSerialNumber);
        SetText(r.szSerialNumber, a_szUsbSerialNumber);
    }
    SetNumber(r.llTimeStamp, a_llTimeStamp);
    return true;
}

// This is a merge through OsUsbFindSet, not an exact copy: empty and zero source fields leave the
// target's values standing. The surprise removal mark and its countdown are not carried over. Use
// OsUsbFindAssign for an exact copy.
bool OsUsbFindCopy(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc)
{
    if (!a_posusbfindSrc)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return false;
    }
    if (a_posusbfindDst == a_posusbfindSrc)
    {
        return true;
    }
    const OsUsbFind& s = *a_posusbfindSrc;
    return OsUsbFindSet(a_posusbfindDst, s.eosusbwire, s.szGroup, s.szModelName, s.szSerialNumber,
                        s.sizetMaxChunkSize, s.posusbinfo, s.eosusbversion, s.lVid, s.lPid, s.ab1394,
                        s.eosusbconnection, s.szHost, s.szDevicefilename, s.szDeviceType, s.szFlatbedIntegrated,
                        s.ulFlags, s.lPnp, s.bMonitorMark, s.szDeviceFriendlyName, s.szFolder, s.szMfg, s.szMdl,
                        s.bValid, s.bFound, s.szDirectory, s.szResourceModelName, s.szResourceDeviceType,
                        s.szResourceDevicefilename, s.lAdapterIndex, s.szNicDnsSuffix, s.szNicDescription,
                        s.szNicFriendlyName, s.szNicGuid, &s.osusbssid, s.szSsidAdhoc, s.lMtu, s.szIpdns, s.szIpv4,
                        s.szIpv6, s.abIpv4, s.abIpv6, s.szLockPortIn, s.szLockPortOut, s.szEventPortIn,
                        s.szServiceName, s.lTtl, s.szSrvTarget, s.szMdnsName, s.usPriority, s.usWeight,
                        s.szTxtSerialNumber, s.achTxt, s.bStaticip, s.lRevision, s.szUsbSerialNumber, s.llTimeStamp);
}

void OsUsbFindSetSurpriseRemoval(OsUsbFind* a_posusbfind, uint8_t a_bFlag)
{
    if (!a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "a_posusbfind is null");
        return;
    }
    // A static IP record may not be marked for surprise removal, but clearing the mark on it is
    // still allowed.
    if (a_bFlag && a_posusbfind->eosusbwire == OS_USBPIPE_STATICIP)
    {
        OS_LOG(OS_LOG_ERROR, "Denied attempt to set surprise removal on staticip...");
        return;
    }
    a_posusbfind->bSurpriseRemoval = a_bFlag;
    if (!a_bFlag)
    {
        // Clearing the mark means the device is back, so the countdown starts afresh from the
        // configuration. Without a configuration it is zero, and the next mark is due at the first
        // check.
        a_posusbfind->lSurpriseCountdown =
            g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, 193)) : 0;
    }
}

// Returns true when a marked record has used up its postponements. With a countdown of 2, the
// first two marked checks postpone and leave 1 and then 0, and the third is due. An unmarked
// record is neither due nor postponed.
bool OsUsbFindSurpriseCountdown(OsUsbFind* a_posusbfind, uint8_t* a_pbPostponed)
{
    if (!a_posusbfind)
    {
        return false;
    }
    uint8_t bPostponed = 0;
    bool blDue = false;
    if (a_posusbfind->bSurpriseRemoval)
    {
        if (a_posusbfind->lSurpriseCountdown <= 0)
        {
            blDue = true;
        }
        else
        {
            // The mark is dropped directly and not through OsUsbFindSetSurpriseRemoval, which
            // would reload the countdown so that it never ran out. The device must be marked again
            // before the next step counts.
            a_posusbfind->bSurpriseRemoval = 0;
            a_posusbfind->lSurpriseCountdown -= 1;
            bPostponed = 1;
        }
    }
    if (a_pbPostponed)
    {
        *a_pbPostponed = bPostponed;
    }
    return blDue;
}

// Replaces the whole target byte for byte, including empty fields and the surprise removal state.
// The posusbinfo pointer is copied as it is, so both records then refer to the same OsUsbInfo.
// Neither argument may be null unless both are.
OsUsbFind* OsUsbFindAssign(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc)
{
    if (a_posusbfindDst != a_posusbfindSrc)
    {
        std::memcpy(a_posusbfindDst, a_posusbfindSrc, sizeof(OsUsbFind));
    }
    return a_posusbfindDst;
}

OsUsbInfo* OsUsbInfoAssign(OsUsbInfo* a_posusbinfoDst, const OsUsbInfo* a_posusbinfoSrc)
{
    // Assigning an object to itself must do nothing. Otherwise the owner of the pipe handles would
    // be marked as a borrower of its own handles.
    if (a_posusbinfoDst != a_posusbinfoSrc)
    {
        std::memcpy(a_posusbinfoDst, a_posusbinfoSrc, sizeof(OsUsbInfo));
        // The pipe handles stay the source's: the copy may use, never close them.
        a_posusbinfoDst->bHandlesBorrowed = 1;
    }
    return a_posusbinfoDst;
}
