// The device-list writer: records to <devicelist> (list form) or <pnplist>
// (pnp form) texts. Every value passes the shared value gate; ports and
// addresses are written only when they are ones.
#include "os_cosdevicelist.h"

#include "os_coscfg.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_platdns.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Writes device records as XML text, either a whole list or a single device. CreateDeviceList
// copies the wanted records while the list is locked, resolves staticip names with the lock
// released, and locks again to store the results. CDeviceWriter then builds the text in a string,
// which is copied to the buffer only if it fits whole. OsUsbDeviceXml uses the same path for one
// record in pnp form, or builds a shorter text itself from single values.
constexpr size_t OS_DEVICELIST_TEXTSIZE = 131072;
constexpr uint32_t OS_CFGKEY_FORCEMONITORSTATICIPGETNAMEINFO = 127;

// One record to write and, for a staticip record, the host name of its <ipdns>.
struct OsDeviceListEntry
{
    // A full copy, so the lookups and the writing can go on while other threads use the list.
    OsUsbFind osusbfind;
    std::string strHost;
    char szIpdnsBefore[256]; // the list's values before the resolution, to find the record again
    char szIpv4Before[32];
};

// Collects the text in m_str without a size limit; CreateDeviceList compares the length with the
// buffer at the end. Most elements are written even when their value is empty.
class CDeviceWriter
{
public:
    std::string m_str;

    // The text is added as it stands. Callers must pass fixed markup, numbers or values that have
    // already been through a check.
    void Line(int a_iTabs, const std::string& a_strLine)
    {
        m_str.append(static_cast<size_t>(a_iTabs), '\t');
        m_str += a_strLine;
        m_str += "\r\n";
    }
    // The false tells the gate that the value will stand inside CDATA; Plain passes true because
    // its value stands directly in the markup. A value moved from one method to the other is
    // therefore gated differently.
    void Cdata(int a_iTabs, const char* a_szTag, const char* a_szValue)
    {
        std::string strValue;
        OsUsbXmlValue(&strValue, a_szValue, false, a_szTag);
        Line(a_iTabs, std::string("<") + a_szTag + "><![CDATA[" + strValue + "]]></" + a_szTag + ">");
    }
    void Plain(int a_iTabs, const char* a_szTag, const char* a_szValue)
    {
        std::string strValue;
        OsUsbXmlValue(&strValue, a_szValue, true, a_szTag);
        Line(a_iTabs, std::string("<") + a_szTag + ">" + strValue + "</" + a_szTag + ">");
    }
    // The element is written in any case, empty when the port is not valid. The log names the tag
    // and not the refused value. The port must not be null, since its first character is read at
    // once.
    void Port(int a_iTabs, const char* a_szTag, const char* a_szPort)
    {
        if (a_szPort[0] && !OsUsbPortIsValid(a_szPort))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> port left out...<%s>", a_szTag);
        }
        Line(a_iTabs, std::string("<") + a_szTag + ">" + (OsUsbPortIsValid(a_szPort) ? a_szPort : "") + "</" +
                          a_szTag + ">");
    }
    // Same rule as Port: an invalid address becomes an empty element.
    void Address(int a_iTabs, const char* a_szTag, const char* a_szIpv4)
    {
        if (a_szIpv4[0] && !OsUsbIpv4IsValid(a_szIpv4))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> address left out...<%s>", a_szTag);
        }
        Cdata(a_iTabs, a_szTag, OsUsbIpv4IsValid(a_szIpv4) ? a_szIpv4 : "");
    }
    // One flag selects both the number format and the wrapping. Ids are padded to four digits, so
    // 0x4a9 is written as 0x04a9; the CDATA form has no padding, so 0x200 stays 0x200. The longest
    // result is ten characters and the closing null, which fits the 16 bytes.
    void Hex(int a_iTabs, const char* a_szTag, uint32_t a_u32, bool a_blCdata)
    {
        char szValue[16];
        std::snprintf(szValue, sizeof(szValue), a_blCdata ? "0x%x" : "0x%04x", a_u32);
        if (a_blCdata)
        {
            Cdata(a_iTabs, a_szTag, szValue);
        }
        else
        {
            Line(a_iTabs, std::string("<") + a_szTag + ">" + szValue + "</" + a_szTag + ">");
        }
    }

    void Ids(const OsUsbFind& r)
    {
        // The mask keeps the low 16 bits, so the id has exactly four digits: 0x104a9 is written as
        // 0x04a9.
        Hex(3, "vid", r.lVid & 0xffff, false);
        Hex(3, "pid", r.lPid & 0xffff, false);
        Cdata(3, "mfg", r.szMfg);
        Cdata(3, "mdl", r.szMdl);
        Cdata(3, "serialnumber", r.szSerialNumber);
    }
    void Ports(const OsUsbFind& r)
    {
        Port(3, "lockportin", r.szLockPortIn);
        Port(3, "lockportout", r.szLockPortOut);
        Port(3, "eventportin", r.szEventPortIn);
    }
    void Network(const OsUsbFind& r, bool a_blPnpForm)
    {
        // Anything but wifi is named ether here, so Device must call this for those two wires
        // only.
        const char* szWire = r.eosusbwire == OS_USBWIRE_WIFI ? "wifi" : "ether";
        Line(2, std::string("<") + szWire + ">");
        Ids(r);
        Cdata(3, "nicfriendlyname", r.szNicFriendlyName);
        Plain(3, "nicguid", r.szNicGuid);
        if (r.eosusbwire == OS_USBWIRE_WIFI)
        {
            Cdata(3, "ssidname", r.osusbssid.szSsidName);
            Cdata(3, "ssidnamehex", r.osusbssid.szSsidNameHex);
            // The list form leaves this element empty even when the record has a value. The pnp
            // form writes the value, or "false" when there is none.
            Plain(3, "ssidadhoc", a_blPnpForm ? (r.szSsidAdhoc[0] ? r.szSsidAdhoc : "false") : "");
        }
        // Without a DNS name the address stands in for it, so ipdns is empty only when both are.
        Cdata(3, "ipdns", r.szIpdns[0] ? r.szIpdns : r.szIpv4);
        Address(3, "ipv4", r.szIpv4);
        Cdata(3, "mdnsname", r.szMdnsName);
        Line(3, "<adapterindex>" + std::to_string(r.lAdapterIndex) + "</adapterindex>");
        Ports(r);
        Line(2, std::string("</") + szWire + ">");
    }

    // The two forms differ in a few elements: pnp adds wire, version and directory, the list form
    // adds the service marker. a_blInList changes only the indentation of the opening tag.
    void Device(const OsDeviceListEntry& a_entry, bool a_blPnpForm, bool a_blInList)
    {
        const OsUsbFind& r = a_entry.osusbfind;
        Line(a_blInList ? 1 : 0, "<device>");
        if (a_blPnpForm)
        {
            int32_t i32Wire = r.eosusbwire;
            // An unknown wire is announced as usb, while the switch further down logs it and
            // writes no wire element for it.
            bool blKnown = i32Wire == OS_USBWIRE_USB || i32Wire == OS_USBWIRE_ETHER || i32Wire == OS_USBWIRE_WIFI ||
                           i32Wire == OS_USBPIPE_STATICIP;
            Line(2, std::string("<wire>") + (blKnown ? OsUsbWireShortName(i32Wire) : "usb") + "</wire>");
            Line(2, "<version>1</version>");
        }
        Plain(2, "group", r.szGroup);
        Plain(2, "devicetype", r.szDeviceType);
        Cdata(2, "model", r.szModelName);
        Cdata(2, "devicefriendlyname", r.szDeviceFriendlyName);
        if (a_blPnpForm)
        {
            Cdata(2, "directory", g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : "");
        }
        Cdata(2, "folder", r.szFolder);
        if (!a_blPnpForm)
        {
            // LoadDeviceConfig searches for exactly this text before it reads a list, so the two
            // must be changed together.
            Line(2, "<vqscannerservice>true</vqscannerservice>");
        }
        switch (r.eosusbwire)
        {
        case OS_USBWIRE_USB:
            Line(2, "<usb>");
            Ids(r);
            Cdata(3, "devicefilename", r.szDevicefilename);
            Hex(3, "speed", r.eosusbversion, true);
            Line(2, "</usb>");
            break;
        case OS_USBWIRE_ETHER:
        case OS_USBWIRE_WIFI:
            Network(r, a_blPnpForm);
            break;
        case OS_USBPIPE_STATICIP:
            Line(2, "<staticip>");
            Ids(r);
            // The host name comes from the entry and not from the record, so ResolveStaticip must
            // have run first; otherwise ipdns would be empty.
            Cdata(3, "ipdns", a_entry.strHost.c_str());
            Address(3, "ipv4", r.szIpv4);
            Ports(r);
            Line(2, "</staticip>");
            break;
        default:
            OS_LOG(OS_LOG_ERROR, "Uhhhh...sure...%d", r.eosusbwire);
            break;
        }
        // The three resource values are written together or not at all.
        if (r.szResourceModelName[0] && r.szResourceDeviceType[0] && r.szResourceDevicefilename[0])
        {
            Cdata(0, "resourcemodelname", r.szResourceModelName);
            Plain(0, "resourcedevicetype", r.szResourceDeviceType);
            Cdata(0, "resourcedevicefilename", r.szResourceDevicefilename);
        }
        Line(1, "</device>");
    }
};

// A missing filter, or one with an empty folder, lets every folder through; otherwise the folder
// must match exactly, including case. Records that are not valid or have no group are left out in
// any case.
bool IsWritten(const OsUsbFind& r, const OsUsbFind* a_posusbfindFilter, bool a_blLeaveOutStaticip)
{
    return r.bValid && !(a_blLeaveOutStaticip && r.eosusbwire == OS_USBPIPE_STATICIP) && r.szGroup[0] &&
           (!a_posusbfindFilter || !a_posusbfindFilter->szFolder[0] ||
            std::strcmp(r.szFolder, a_posusbfindFilter->szFolder) == 0);
}

// Finds the host name of a staticip record; runs with no list locked (the
// lookups may take seconds).
void ResolveStaticip(OsDeviceListEntry& a_entry, std::unique_ptr<COsDnsResolver>& a_posdnsresolver, bool a_blFamilyList)
{
    // Changes only the entry's copy. CreateDeviceList carries the new name and address back to the
    // list afterwards.
    OsUsbFind& r = a_entry.osusbfind;
    // A record known only by its address takes that address as its name, which makes the
    // comparison further down succeed and leads to the lookup of a real name.
    if (!r.szIpdns[0])
    {
        SStrCpy(r.szIpdns, sizeof(r.szIpdns), r.szIpv4);
    }
    else
    {
        // The resolver is created for the first record that needs one and is then shared by the
        // following records.
        if (!a_posdnsresolver)
        {
            a_posdnsresolver.reset(OS_USB_NEW(COsDnsResolver, "COsDnsResolver"));
        }
        if (!a_posdnsresolver)
        {
            OS_LOG(OS_LOG_ERROR, "COsDsnResolver failed...<%s>", r.szIpdns);
        }
        else
        {
            char szIpv4[32] = "";
            // A failed query keeps the address the record already had.
            if (a_posdnsresolver->QueryA(r.szIpdns, szIpv4, sizeof(szIpv4)) == 0)
            {
                SStrCpy(r.szIpv4, sizeof(r.szIpv4), szIpv4);
            }
            else
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "QueryA failed...<%s>", r.szIpdns);
            }
        }
    }
    a_entry.strHost = r.szIpdns;
    // An address is turned into a name only when the name and the address are the same text. A
    // record with no name and address A gets A as szIpdns, and a successful lookup giving "scan1"
    // puts "scan1" into strHost while szIpdns stays A. If szIpdns was "scan1" from the start, the
    // texts differ and no lookup is made. For a family list the setting must be nonzero as well.
    bool blLookUp = !a_blFamilyList ||
                    (g_poscfg && g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEMONITORSTATICIPGETNAMEINFO) != 0);
    if (blLookUp && r.szIpdns[0] && strcasecmp(r.szIpdns, r.szIpv4) == 0)
    {
        char szName[1025] = "";
        if (OsPlatDnsNameOfAddress(r.szIpv4, szName, sizeof(szName)))
        {
            a_entry.strHost = szName;
        }
    }
}
} // namespace

// Returns the caller's buffer, or an allocated one that the caller must release with OS_MEM_FREE,
// as UpdateFile does. Returns nullptr when allocation fails or the text does not fit. If both a
// list and a single record are given, the list is written and the record ignored.
char* COsDeviceList::CreateDeviceList(COsDeviceList* a_posdevicelist, bool a_blPnpForm, const OsUsbFind* a_posusbfind,
                                      char* a_szBuffer, size_t a_sizetBuffer, const OsUsbFind* a_posusbfindFilter,
                                      bool a_blFamilyList)
{
    bool blOwnBuffer = false;
    if (a_szBuffer && a_sizetBuffer)
    {
        std::memset(a_szBuffer, 0, a_sizetBuffer);
    }
    else
    {
        // A single record is written only into a caller's buffer. Without a buffer, or with a size
        // of 0, it is dropped, and a call that has no list either returns an allocated empty text.
        a_posusbfind = nullptr;
        a_sizetBuffer = OS_DEVICELIST_TEXTSIZE;
        a_szBuffer = static_cast<char*>(OS_MEM_ALLOC(a_sizetBuffer));
        if (!a_szBuffer)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            return nullptr;
        }
        blOwnBuffer = true;
    }

    // The records to write are copied under the lock; what they need of the
    // network is looked up after it is released.
    std::vector<std::unique_ptr<OsDeviceListEntry>> ventry;
    // Entries are held by pointer, so a growing vector moves pointers instead of whole records.
    // The name and address are saved before ResolveStaticip can change them.
    auto Take = [&ventry](const OsUsbFind& r) {
        auto pentry = std::make_unique<OsDeviceListEntry>();
        pentry->osusbfind = r;
        SStrCpy(pentry->szIpdnsBefore, sizeof(pentry->szIpdnsBefore), r.szIpdns);
        SStrCpy(pentry->szIpv4Before, sizeof(pentry->szIpv4Before), r.szIpv4);
        ventry.push_back(std::move(pentry));
    };
    if (a_posdevicelist)
    {
        bool blLeaveOutStaticip = false;
        // In a family list, staticip records are written only if the list holds no usb, ether or
        // wifi record. This first pass looks at the wire alone, not at validity or filter, and
        // stops at the first hit. The lock is released before the second pass, so the list may
        // change in between.
        if (a_blFamilyList)
        {
            for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("COsDeviceList::CreateDeviceList", __FILE_NAME__,
                                                                     __LINE__);
                 p && !blLeaveOutStaticip; p = a_posdevicelist->LinkGetNext(p))
            {
                blLeaveOutStaticip = p->eosusbwire == OS_USBWIRE_USB || p->eosusbwire == OS_USBWIRE_ETHER ||
                                     p->eosusbwire == OS_USBWIRE_WIFI;
            }
            a_posdevicelist->LinkUnlock();
        }
        for (OsUsbFind* p =
                 a_posdevicelist->LinkGetFirstAndLock("COsDeviceList::CreateDeviceList", __FILE_NAME__, __LINE__);
             p; p = a_posdevicelist->LinkGetNext(p))
        {
            if (IsWritten(*p, a_posusbfindFilter, blLeaveOutStaticip))
            {
                Take(*p);
            }
        }
        // LinkUnlock follows LinkGetFirstAndLock even when the list gave no record.
        a_posdevicelist->LinkUnlock();
    }
    else if (a_posusbfind && IsWritten(*a_posusbfind, a_posusbfindFilter, false))
    {
        Take(*a_posusbfind);
    }

    std::unique_ptr<COsDnsResolver> posdnsresolver;
    bool blResolved = false;
    for (auto& pentry : ventry)
    {
        // Only staticip records need the network. Without one, the second walk over the list is
        // skipped.
        if (pentry->osusbfind.eosusbwire == OS_USBPIPE_STATICIP)
        {
            ResolveStaticip(*pentry, posdnsresolver, a_blFamilyList);
            blResolved = true;
        }
    }
    if (posdnsresolver)
    {
        // The object came from OS_USB_NEW and has to go back through OS_USB_DELETE. It is released
        // first so that unique_ptr does not destroy it with a plain delete.
        COsDnsResolver* p = posdnsresolver.release();
        OS_USB_DELETE(p);
    }
    // The list keeps what the lookups found, on records still unchanged.
    if (blResolved && a_posdevicelist)
    {
        // The list was unlocked during the lookups, so no pointer into it was kept. A record is
        // recognized by wire, ids and its earlier name and address; one that was changed or
        // removed meanwhile is not touched. Identical records all take the result of the first
        // matching entry.
        for (OsUsbFind* p =
                 a_posdevicelist->LinkGetFirstAndLock("COsDeviceList::CreateDeviceList", __FILE_NAME__, __LINE__);
             p; p = a_posdevicelist->LinkGetNext(p))
        {
            for (auto& pentry : ventry)
            {
                const OsUsbFind& r = pentry->osusbfind;
                if (p->eosusbwire == OS_USBPIPE_STATICIP && r.eosusbwire == OS_USBPIPE_STATICIP && p->lVid == r.lVid &&
                    p->lPid == r.lPid && std::strcmp(p->szIpdns, pentry->szIpdnsBefore) == 0 &&
                    std::strcmp(p->szIpv4, pentry->szIpv4Before) == 0)
                {
                    // Only szIpdns and szIpv4 go back. The name found for an address stays in
                    // strHost and appears in this text alone.
                    std::memcpy(p->szIpdns, r.szIpdns, sizeof(p->szIpdns));
                    std::memcpy(p->szIpv4, r.szIpv4, sizeof(p->szIpv4));
                    break;
                }
            }
        }
        a_posdevicelist->LinkUnlock();
    }

    CDeviceWriter writer;
    const char* szRoot = a_blPnpForm ? "pnplist" : "devicelist";
    // The root element belongs to lists only. A list with no record to write still gives a root
    // element, while a single record that is left out gives an empty text, which is not an error.
    if (a_posdevicelist)
    {
        writer.Line(0, std::string("<") + szRoot + ">");
    }
    for (auto& pentry : ventry)
    {
        writer.Device(*pentry, a_blPnpForm, a_posdevicelist != nullptr);
    }
    if (a_posdevicelist)
    {
        writer.m_str += std::string("</") + szRoot + ">";
    }
    // A text that does not fit is never cut: half a list would be read as a
    // smaller one.
    if (writer.m_str.size() >= a_sizetBuffer)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> device list does not fit...%u %u", static_cast<unsigned>(writer.m_str.size()),
               static_cast<unsigned>(a_sizetBuffer));
        // A caller's buffer is not freed; it was zeroed at the start and so holds an empty text.
        if (blOwnBuffer)
        {
            OS_MEM_FREE(a_szBuffer);
        }
        return nullptr;
    }
    // The extra byte is the closing null. The check above keeps room for it: the allocated 131072
    // bytes take at most 131071 characters.
    std::memcpy(a_szBuffer, writer.m_str.c_str(), writer.m_str.size() + 1);
    return a_szBuffer;
}

// Writes one device in either of two ways: from a_posusbfind when it is given, in which case the
// single values are ignored, or else from those values.
bool OsUsbDeviceXml(char* a_szXml, size_t a_sizetXml, const OsUsbFind* a_posusbfind, const char* a_szModel,
                    const char* a_szFriendlyName, const char* a_szDeviceType, const char* a_szDevicefilename,
                    const char* a_szSerialNumber, const char* a_szResourceModelName,
                    const char* a_szResourceDeviceType, const char* a_szResourceDevicefilename)
{
    if (!a_szXml || a_sizetXml == 0)
    {
        return false;
    }
    std::memset(a_szXml, 0, a_sizetXml);
    if (a_posusbfind)
    {
        // A record that is not valid or has no group gives true with an empty text, so callers
        // must look at the text to know whether a device was written.
        if (!a_posusbfind->bValid || !a_posusbfind->szGroup[0])
        {
            return true;
        }
        return COsDeviceList::CreateDeviceList(nullptr, true, a_posusbfind, a_szXml, a_sizetXml, nullptr, false) !=
               nullptr;
    }
    // Wraps the value gate so that it can be used inside the concatenation; the flag has the same
    // meaning as in Cdata and Plain.
    auto Safe = [](const char* a_szValue, bool a_blPlain, const char* a_szField) {
        std::string strValue;
        OsUsbXmlValue(&strValue, a_szValue, a_blPlain, a_szField);
        return strValue;
    };
    // The wire is fixed to usb and its element stays empty, as no ids are passed in. The text is
    // one line without the tabs and line ends of CDeviceWriter, and it has no group element.
    std::string str = "<device><wire>usb</wire><model><![CDATA[" + Safe(a_szModel, false, "model") +
                      "]]></model><devicefriendlyname><![CDATA[" + Safe(a_szFriendlyName, false, "devicefriendlyname") +
                      "]]></devicefriendlyname><devicetype>" + Safe(a_szDeviceType, true, "devicetype") +
                      "</devicetype><devicefilename><![CDATA[" + Safe(a_szDevicefilename, false, "devicefilename") +
                      "]]></devicefilename><serialnumber><![CDATA[" + Safe(a_szSerialNumber, false, "serialnumber") +
                      "]]></serialnumber><directory><![CDATA[" +
                      Safe(g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : "", false,
                           "directory") +
                      "]]></directory><usb></usb>";
    // All three must be present and not empty, as in Device. The model name stands here without
    // CDATA, so it is gated as a plain value.
    if (a_szResourceModelName && a_szResourceModelName[0] && a_szResourceDeviceType && a_szResourceDeviceType[0] &&
        a_szResourceDevicefilename && a_szResourceDevicefilename[0])
    {
        str += "<resourcemodelname>" + Safe(a_szResourceModelName, true, "resourcemodelname") +
               "</resourcemodelname><resourcedevicetype>" + Safe(a_szResourceDeviceType, true, "resourcedevicetype") +
               "</resourcedevicetype><resourcedevicefilename><![CDATA[" +
               Safe(a_szResourceDevicefilename, false, "resourcedevicefilename") + "]]></resourcedevicefilename>";
    }
    str += "</device>";
    // Equal length is refused too, because the closing null needs a byte. The buffer was zeroed
    // before, so false leaves an empty text and not a part of one.
    if (str.size() >= a_sizetXml)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> device text does not fit...%u %u", static_cast<unsigned>(str.size()),
               static_cast<unsigned>(a_sizetXml));
        return false;
    }
    std::memcpy(a_szXml, str.c_str(), str.size() + 1);
    return true;
}
