// Device entries from the DNS record store: an SRV record with the A, PTR and
// TXT records of its service on the same adapter, and the keys of the TXT
// strings. Every text from the network goes through the device records'
// value helper on its way into the entry.
#include "os_cosdnsrecordmgr.h"

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{
constexpr const char* kHolder = "COsDnsRecordMgr::DeviceGet";
constexpr size_t kTxtLimit = 1023; // achTxt bytes the strings may fill; the last stays 0

// The first live record of the adapter and type whose key text (owner or PTR
// target) equals the name.
OsDnsRecord* FindOn(COsLnk* a_poslnk, uint32_t a_ulIndex, uint16_t a_usType, const char* a_szName, bool a_blByTarget)
{
    // The walk asks for no lock of its own (the last argument is false), so the caller must
    // already hold the list's lock. It runs inside the walk of FindDevice, which carries on from
    // its own SRV record and not from a shared position.
    for (auto* p = static_cast<OsDnsRecord*>(a_poslnk->LinkGetFirstAndLock(kHolder, __FILE_NAME__, __LINE__, false));
         p; p = static_cast<OsDnsRecord*>(a_poslnk->LinkGetNext(p)))
    {
        // The type is tested before the text: data is a union, and szPtr holds a name in PTR
        // records only. Names are compared with case. An expired record stays in the list until
        // UpdateAndUnlock removes it, hence the test of lState.
        if (p->usType == a_usType && p->osnicaddress.ulIndex == a_ulIndex && p->lState != OS_DNSRECORD_EXPIRED &&
            std::strcmp(a_blByTarget ? p->data.szPtr : p->szOwner, a_szName) == 0)
        {
            return p;
        }
    }
    return nullptr;
}

// A 16-bit hexadecimal number after an optional "0x"; false
// (value untouched) for anything else.
bool ParseHex16(const char* a_szText, uint32_t* a_pulValue)
{
    return SStrToNumber(a_szText, 16, 0, 0xffff, "mdns TXT id", a_pulValue);
}

// A text that does not parse leaves the field as it was, which is 0 in an entry cleared by
// FindDevice. "04a9" gives 1193; "12345" is above 0xffff and changes nothing.
void HexField(uint32_t* a_pulField, const char* a_szValue, const char* a_szName)
{
    if (!ParseHex16(a_szValue, a_pulField))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns TXT %s is no 16-bit hexadecimal number...", a_szName);
    }
}

// The key includes its "=" and matches in any case: "PID=04a9" with the key "pid=" gives "04a9".
// The value points into the record's own string, so it lasts only as long as that string; without
// a match it is not written.
bool HasKey(const char* a_szString, const char* a_szKey, const char** a_pszValue)
{
    size_t sizetKey = std::strlen(a_szKey);
    if (strncasecmp(a_szString, a_szKey, sizetKey) != 0)
    {
        return false;
    }
    *a_pszValue = a_szString + sizetKey;
    return true;
}

// A port text from the network: kept only when it is a port number.
void PortField(char* a_szField, size_t a_sizetField, const char* a_szValue, const char* a_szName)
{
    if (!OsUsbPortIsValid(a_szValue))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns TXT %s is no port...", a_szName);
        // Unlike HexField, a bad value empties the field, even when an earlier string of the same
        // record had set it.
        a_szField[0] = 0;
        return;
    }
    SStrCpy(a_szField, a_sizetField, a_szValue);
}

} // namespace

// Packs the strings one after another into achTxt, each with its terminator, and sets the fields
// of known keys on the way. The entry must arrive zeroed: nothing here writes the closing 0 after
// the last string or clears fields whose keys are absent. When a key repeats, the later string is
// applied over the earlier one.
void OsDnsTxtToUsbFind(OsUsbFind* a_posusbfind, const OsDnsRecord* a_posdnsrecordTxt)
{
    size_t sizetUsed = 0;
    int32_t lCount = a_posdnsrecordTxt->data.txt.lCount;
    if (lCount > static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS))
    {
        lCount = static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS);
    }
    std::string strSafe;
    for (int32_t l = 0; l < lCount; ++l)
    {
        const char* szRaw = a_posdnsrecordTxt->data.txt.aszString[l];
        // An empty string would put two zeros in a row and so look like the end of the packed
        // list.
        if (!szRaw[0])
        {
            continue;
        }
        // Replaced bytes keep the length, so the limit is the same either way.
        OsUsbXmlValue(&strSafe, szRaw, false, "txt");
        // Strings of 600 and 421 bytes take 601 + 422 = 1023 and just fit; one byte more ends the
        // loop. The string that does not fit is not searched for a key either, nor are those after
        // it.
        if (sizetUsed + strSafe.size() + 1 > kTxtLimit)
        {
            OS_LOG(OS_LOG_ERROR, "Data overflow!!!");
            break;
        }
        std::memcpy(a_posusbfind->achTxt + sizetUsed, strSafe.c_str(), strSafe.size() + 1);
        sizetUsed += strSafe.size() + 1;
        const char* szValue = nullptr;
        // Keys are looked up in the raw string, so each text value passes through the helper once,
        // cut to its own field.
        if (HasKey(szRaw, "displayname=", &szValue))
        {
            OsUsbXmlValue(a_posusbfind->szDeviceFriendlyName, sizeof(a_posusbfind->szDeviceFriendlyName), szValue,
                          false, "displayname");
        }
        else if (HasKey(szRaw, "lockportin=", &szValue))
        {
            PortField(a_posusbfind->szLockPortIn, sizeof(a_posusbfind->szLockPortIn), szValue, "lockportin");
        }
        else if (HasKey(szRaw, "eventportin=", &szValue))
        {
            PortField(a_posusbfind->szEventPortIn, sizeof(a_posusbfind->szEventPortIn), szValue, "eventportin");
        }
        else if (HasKey(szRaw, "mdl=", &szValue))
        {
            OsUsbXmlValue(a_posusbfind->szMdl, sizeof(a_posusbfind->szMdl), szValue, false, "mdl");
        }
        else if (HasKey(szRaw, "mfg=", &szValue))
        {
            OsUsbXmlValue(a_posusbfind->szMfg, sizeof(a_posusbfind->szMfg), szValue, false, "mfg");
        }
        else if (HasKey(szRaw, "pid=", &szValue))
        {
            HexField(&a_posusbfind->lPid, szValue, "pid");
        }
        else if (HasKey(szRaw, "vid=", &szValue))
        {
            HexField(&a_posusbfind->lVid, szValue, "vid");
        }
        else if (HasKey(szRaw, "sn=", &szValue))
        {
            OsUsbXmlValue(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), szValue, false, "sn");
            OsUsbXmlValue(a_posusbfind->szTxtSerialNumber, sizeof(a_posusbfind->szTxtSerialNumber), szValue, false,
                          "sn");
        }
    }
}

namespace
{
void Fill(OsUsbFind* a_posusbfind, const OsDnsRecord* a_pSrv, const OsDnsRecord* a_pA, const OsDnsRecord* a_pPtr,
          const OsDnsRecord* a_pTxt)
{
    // The entry lives no longer than its shortest-lived record: TTLs of 120, 4500, 120 and 4500
    // give 120. Starting at INT32_MAX also caps larger TTLs from the network.
    uint32_t ulTtl = INT32_MAX;
    for (const OsDnsRecord* p : {a_pA, a_pPtr, a_pSrv, a_pTxt})
    {
        ulTtl = p->ulTtl < ulTtl ? p->ulTtl : ulTtl;
    }
    a_posusbfind->lTtl = ulTtl;
    // FindOn matched the adapter index of all four records, so the SRV record's adapter stands for
    // the whole service.
    const OsNicAddress& nic = a_pSrv->osnicaddress;
    a_posusbfind->eosusbwire = nic.eosusbwire;
    SStrCpy(a_posusbfind->szNicDnsSuffix, sizeof(a_posusbfind->szNicDnsSuffix), nic.szDnsSuffix);
    SStrCpy(a_posusbfind->szNicDescription, sizeof(a_posusbfind->szNicDescription), nic.szDescription);
    SStrCpy(a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName), nic.szFriendlyName);
    SStrCpy(a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid), nic.szGuid);
    OsUsbSsidCopy(&a_posusbfind->osusbssid, &nic.osusbssid);
    a_posusbfind->lAdapterIndex = nic.ulIndex;
    std::memcpy(a_posusbfind->abIpv4, a_pA->data.abIpv4, sizeof(a_posusbfind->abIpv4));
    // In DNS service discovery the PTR record's owner is the service type and its target the
    // instance; the SRV record's owner is that same instance name.
    OsUsbXmlValue(a_posusbfind->szServiceName, sizeof(a_posusbfind->szServiceName), a_pPtr->szOwner, false,
                  "servicename");
    OsUsbXmlValue(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_pSrv->szOwner, false, "mdnsname");
    OsUsbXmlValue(a_posusbfind->szSrvTarget, sizeof(a_posusbfind->szSrvTarget), a_pSrv->data.srv.szTarget, false,
                  "srvtarget");
    SStrPrintf(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), "%u", a_pSrv->data.srv.usPort);
    a_posusbfind->usPriority = a_pSrv->data.srv.usPriority;
    a_posusbfind->usWeight = a_pSrv->data.srv.usWeight;
    OsDnsTxtToUsbFind(a_posusbfind, a_pTxt);
}
} // namespace

// Returns the first SRV record, from the start record on, whose service is complete. The pointer
// leads into the list, so the lock must be held for the call and for as long as the result is
// used.
OsDnsRecord* COsDnsRecordMgr::FindDevice(OsDnsRecord* a_posdnsrecordStart, OsUsbFind* a_posusbfind)
{
    // Cleared before the search, so a null result comes with an all-zero entry.
    if (a_posusbfind)
    {
        std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    }
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    for (OsDnsRecord* pSrv = a_posdnsrecordStart; poslnk && pSrv;
         pSrv = static_cast<OsDnsRecord*>(poslnk->LinkGetNext(pSrv)))
    {
        if (pSrv->usType != OS_MDNS_TYPE_SRV || pSrv->lState == OS_DNSRECORD_EXPIRED)
        {
            continue;
        }
        const uint32_t ulIndex = pSrv->osnicaddress.ulIndex;
        // The SRV record joins the others: its target is the A record's owner, its own owner is
        // the PTR record's target and the TXT record's owner. A device heard on two adapters gives
        // two entries, one for each.
        OsDnsRecord* pA = FindOn(poslnk, ulIndex, OS_MDNS_TYPE_A, pSrv->data.srv.szTarget, false);
        OsDnsRecord* pPtr = FindOn(poslnk, ulIndex, OS_MDNS_TYPE_PTR, pSrv->szOwner, true);
        OsDnsRecord* pTxt = FindOn(poslnk, ulIndex, OS_MDNS_TYPE_TXT, pSrv->szOwner, false);
        // An incomplete service is passed over, not reported in part; one with only an AAAA
        // address is skipped too.
        if (!pA || !pPtr || !pTxt)
        {
            continue;
        }
        if (a_posusbfind)
        {
            Fill(a_posusbfind, pSrv, pA, pPtr, pTxt);
        }
        return pSrv;
    }
    return nullptr;
}

// Nothing here unlocks, even when no device is found: a caller that passed a_blLock as true ends
// the walk with Unlock or UpdateAndUnlock.
OsDnsRecord* COsDnsRecordMgr::DeviceGetFirst(const char* a_szHolder, const char* a_szFile, int a_iLine,
                                             OsUsbFind* a_posusbfind, bool a_blLock)
{
    // The list is made here too, so that the lock Unlock releases is always
    // one this walk took.
    COsLnk* poslnk = List();
    if (!poslnk)
    {
        // FindDevice is not reached without a list, so the entry is cleared here.
        if (a_posusbfind)
        {
            std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
        }
        return nullptr;
    }
    auto* pFirst = static_cast<OsDnsRecord*>(poslnk->LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, a_blLock));
    return FindDevice(pFirst, a_posusbfind);
}

// The previous record must still be in the list, so the lock has to be held since DeviceGetFirst.
// The search starts behind it, which keeps a device from coming twice. A null previous record ends
// the walk with null and a cleared entry.
OsDnsRecord* COsDnsRecordMgr::DeviceGetNext(const OsDnsRecord* a_posdnsrecordPrevious, OsUsbFind* a_posusbfind)
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    auto* pNext = poslnk && a_posdnsrecordPrevious
                      ? static_cast<OsDnsRecord*>(poslnk->LinkGetNext(a_posdnsrecordPrevious))
                      : nullptr;
    return FindDevice(pNext, a_posusbfind);
}
