// The device-list reader: a template of exported callbacks that fills the
// record being read element by element and adds each finished device. The
// texts come from files every user can write and from device libraries:
// every value is copied bounded, ports and addresses are taken only when
// they are ones.
#include "os_cosdevicelist.h"

#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosxml.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Turns a device configuration text into records of the list. LoadDeviceConfig registers the list
// object as "this" with a COsXml, loads the template whose elements name the callbacks, then
// dispatches the document through it. The callbacks share one record, m_osusbfind: entering a
// device zeroes it, the child elements fill it, and leaving the device checks it and adds it with
// LinkCreate. The order of elements therefore matters: a staticip address is handled differently
// once an ipdns has been read. The callbacks return success whatever the value was, so a bad value
// costs a field or a device.
constexpr char OS_USB_SERVICEMARKER[] = "<vqscannerservice>true</vqscannerservice>";

// A callback that arrives without its object gets nullptr here and does nothing, yet still returns
// success.
COsDeviceList* Self(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback ? static_cast<COsDeviceList*>(a_posxmlcallback->pvObject) : nullptr;
}

// Gives an empty string for a missing callback or text, so the callback bodies can test the first
// character and compare without a null check.
const char* Text(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback && a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// A text too long for its field leaves it empty (the copy logs why).
template <size_t N>
void SetText(char (&a_szField)[N], const char* a_szText)
{
    // N is deduced from the array reference, so the bound is the real size of the field; a plain
    // pointer would not compile.
    SStrCpy(a_szField, N, a_szText);
}

// A refused port clears the field, so a second, bad element erases a good port read before it.
// SetOneOf and SetAddress behave differently: they keep the old value on a refusal. An empty text
// clears the field too, but without a log line.
template <size_t N>
void SetPort(char (&a_szField)[N], const char* a_szText)
{
    if (OsUsbPortIsValid(a_szText))
    {
        SStrCpy(a_szField, N, a_szText);
        return;
    }
    a_szField[0] = 0;
    if (a_szText[0])
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> error unrecognized port...<%.16s>", a_szText);
    }
}

// Takes the text only when it is one of the accepted words.
template <size_t N>
void SetOneOf(char (&a_szField)[N], const char* a_szText, std::initializer_list<const char*> a_ilszAccepted,
              const char* a_szWhat)
{
    // The comparison is exact and case-sensitive: "flatbed" is taken for a group, "Flatbed" is
    // not. Without a match the field keeps what it had, which is empty unless the same device gave
    // an accepted word earlier.
    for (const char* szAccepted : a_ilszAccepted)
    {
        if (std::strcmp(a_szText, szAccepted) == 0)
        {
            SetText(a_szField, a_szText);
            return;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> error unrecognized %s...<%.64s>", a_szWhat, a_szText);
}

// The address and the host are set together from one text. An empty text is let through and
// empties both; a malformed one leaves both as they were.
void SetAddress(OsUsbFind& r, const char* a_szText)
{
    if (a_szText[0] && !OsUsbIpv4IsValid(a_szText))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> error unrecognized ipv4...<%.32s>", a_szText);
        return;
    }
    SetText(r.szIpv4, a_szText);
    SetText(r.szHost, a_szText);
}

// The template: every element with its callbacks on the object "this".
std::string BuildTemplate()
{
    // Callback names are put together from the element path, so the strings built here must match
    // the names given to the callback macros further down. A mismatch would not show up when
    // compiling, since the names are only text here.
    std::string str = "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>"
                      "<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>";
    // These are the direct children of a device. Each has an enter callback only, because the
    // element's text is already available on entering. "Pnp" becomes a pnp element that calls
    // this.EnterDevicelistDevicePnp.
    for (const char* szElement : {"Pnp", "Group", "Devicetype", "Model", "Devicefriendlyname", "Flatbedintegrated",
                                  "Folder", "Devicefilename", "Mdnsname"})
    {
        std::string strLower(szElement);
        // Only the first letter is changed, by its distance in the alphabet: 'P' - 'A' + 'a' gives
        // 'p'. The name must begin with a capital A to Z, otherwise the sum gives some other
        // character.
        strLower[0] = static_cast<char>(strLower[0] - 'A' + 'a');
        str += "<" + strLower + " enter='this.EnterDevicelistDevice" + szElement + "'></" + strLower + ">";
    }
    std::vector<std::pair<std::string, std::string>> vchild;
// Expands the shared list of wires and their children into pairs of strings, for example "Usb" and
// "Vid", so the template follows that list without a second copy here.
#define OS_DEVICELIST_CHILD(W, E) vchild.emplace_back(#W, #E);
    OS_DEVICELIST_CHILDREN(OS_DEVICELIST_CHILD)
#undef OS_DEVICELIST_CHILD
    auto Lower = [](std::string a_str) {
        a_str[0] = static_cast<char>(a_str[0] - 'A' + 'a');
        return a_str;
    };
    // Holds the wire whose element is open. A change of wire closes it and opens the next, so the
    // pairs of one wire must stand next to each other in the list; a wire that came back later
    // would be opened a second time. The pair "Usb", "Vid" opens usb if needed and adds vid with
    // the callback EnterDevicelistDeviceUsbVid.
    std::string strWire;
    for (const auto& child : vchild)
    {
        if (child.first != strWire)
        {
            // The name is empty only before the first pair, when there is no wire element to
            // close.
            if (!strWire.empty())
            {
                str += "</" + Lower(strWire) + ">";
            }
            strWire = child.first;
            str += "<" + Lower(strWire) + " enter='this.EnterDevicelistDevice" + strWire +
                   "' exit='this.ExitDevicelistDevice" + strWire + "'>";
        }
        std::string strElement = Lower(child.second);
        str += "<" + strElement + " enter='this.EnterDevicelistDevice" + child.first + child.second + "'></" +
               strElement + ">";
    }
    // The loop closes a wire only when another follows, so the last one is closed here. This
    // relies on the list having at least one pair, as Lower changes the first character of the
    // name.
    str += "</" + Lower(strWire) + "></device></devicelist>";
    return str;
}
} // namespace

const char* COsDeviceList::Template()
{
    // Built once, on the first call, and kept until the program ends, so the returned pointer
    // stays valid for every load. The language makes the first initialization happen once even
    // when several threads get here together.
    static const std::string s_strTemplate = BuildTemplate();
    return s_strTemplate.c_str();
}

// One callback: the body acts on the record being read (r) with the element's text (sz).
#define OS_DEVICELIST_CALLBACK(NAME, BODY)                                                                           \
    EOSSTS COsDeviceList::COsDeviceList_##NAME(OsXmlCallback* a_posxmlcallback)                                      \
    {                                                                                                                \
        COsDeviceList* pthis = Self(a_posxmlcallback);                                                               \
        if (pthis)                                                                                                   \
        {                                                                                                            \
            [[maybe_unused]] OsUsbFind& r = pthis->m_osusbfind;                                                      \
            [[maybe_unused]] const char* sz = Text(a_posxmlcallback);                                                \
            BODY;                                                                                                    \
        }                                                                                                            \
        return OS_STS_SUCCESS;                                                                                       \
    }
// For callbacks that the template names but that have nothing to do; they still need a definition.
#define OS_DEVICELIST_NOTHING(NAME) OS_DEVICELIST_CALLBACK(NAME, (void)0)
#define OS_DEVICELIST_TEXT(NAME, FIELD) OS_DEVICELIST_CALLBACK(NAME, SetText(r.FIELD, sz))
// The wire is set by the presence of its element, not by its text. Leaving the element does not
// reset it, because ExitDevicelistDevice still needs it. If a device holds more than one wire
// element, the last one read decides.
#define OS_DEVICELIST_WIRE(W, VALUE)                                                                                 \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W, r.eosusbwire = VALUE)                                          \
    OS_DEVICELIST_NOTHING(ExitDevicelistDevice##W)
// The children every wire has, and the network wires' own.
#define OS_DEVICELIST_IDS(W)                                                                                         \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Vid, r.lVid = OsUsbIdNumber(sz, "vid"))                         \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Pid, r.lPid = OsUsbIdNumber(sz, "pid"))                         \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Mfg, szMfg)                                                         \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Mdl, szMdl)                                                         \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Lockportout, SetPort(r.szLockPortOut, sz))                     \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Lockportin, SetPort(r.szLockPortIn, sz))                       \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Eventportin, SetPort(r.szEventPortIn, sz))
// Ether and wifi use this set. Staticip takes only the ids and ports, as its ipv4 callback has to
// look up a name first instead of storing the text directly.
#define OS_DEVICELIST_NETWORK(W)                                                                                     \
    OS_DEVICELIST_IDS(W)                                                                                             \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Serialnumber, szSerialNumber)                                       \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Nicfriendlyname, szNicFriendlyName)                                 \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Nicguid, szNicGuid)                                                 \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Ipv4, SetAddress(r, sz))                                        \
    OS_DEVICELIST_TEXT(EnterDevicelistDevice##W##Mdnsname, szMdnsName)                                               \
    OS_DEVICELIST_CALLBACK(EnterDevicelistDevice##W##Adapterindex,                                                   \
                           SStrToNumber(sz, 10, "adapterindex", &r.lAdapterIndex))

// Zeroing the record on entry keeps the values of one device from leaking into the next. Callbacks
// with more to decide forward to the member of the same name. Some fields have two sources:
// szMdnsName is filled by mdnsname under the device and under a network wire, and szDevicefilename
// under the device and under usb, so the element read later wins.
OS_DEVICELIST_NOTHING(EnterDevicelist)
OS_DEVICELIST_NOTHING(ExitDevicelist)
OS_DEVICELIST_CALLBACK(EnterDevicelistDevice, std::memset(&r, 0, sizeof(r)))
OS_DEVICELIST_CALLBACK(ExitDevicelistDevice, pthis->ExitDevicelistDevice(a_posxmlcallback))
OS_DEVICELIST_CALLBACK(EnterDevicelistDevicePnp, pthis->EnterDevicelistDevicePnp(a_posxmlcallback))
OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceGroup, pthis->EnterDevicelistDeviceGroup(a_posxmlcallback))
OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceDevicetype, pthis->EnterDevicelistDeviceDevicetype(a_posxmlcallback))
OS_DEVICELIST_TEXT(EnterDevicelistDeviceModel, szModelName)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceDevicefriendlyname, szDeviceFriendlyName)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceFlatbedintegrated, szFlatbedIntegrated)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceFolder, szFolder)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceDevicefilename, szDevicefilename)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceMdnsname, szMdnsName)
OS_DEVICELIST_WIRE(Usb, OS_USBWIRE_USB)
OS_DEVICELIST_WIRE(Ether, OS_USBWIRE_ETHER)
OS_DEVICELIST_WIRE(Wifi, OS_USBWIRE_WIFI)
OS_DEVICELIST_WIRE(Staticip, OS_USBPIPE_STATICIP)

OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceUsbVid, r.lVid = OsUsbIdNumber(sz, "vid"))
OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceUsbPid, r.lPid = OsUsbIdNumber(sz, "pid"))
OS_DEVICELIST_TEXT(EnterDevicelistDeviceUsbMfg, szMfg)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceUsbMdl, szMdl)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceUsbSerialnumber, szSerialNumber)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceUsbDevicefilename, szDevicefilename)
OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceUsbSpeed, SStrToNumber(sz, 16, "speed", &r.eosusbversion))

OS_DEVICELIST_NETWORK(Ether)
OS_DEVICELIST_NETWORK(Wifi)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceWifiSsidname, osusbssid.szSsidName)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceWifiSsidnamehex, osusbssid.szSsidNameHex)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceWifiSsidadhoc, szSsidAdhoc)

OS_DEVICELIST_IDS(Staticip)
OS_DEVICELIST_TEXT(EnterDevicelistDeviceStaticipIpdns, szIpdns)
OS_DEVICELIST_CALLBACK(EnterDevicelistDeviceStaticipIpv4, pthis->EnterDevicelistDeviceStaticipIpv4(a_posxmlcallback))

EOSSTS COsDeviceList::EnterDevicelistDevicePnp(OsXmlCallback* a_posxmlcallback)
{
    // "added" gives 1 and "removed" gives 2. Other text changes nothing, so lPnp stays 0 from the
    // zeroing on entry.
    const char* sz = Text(a_posxmlcallback);
    if (std::strcmp(sz, "added") == 0)
    {
        m_osusbfind.lPnp = 1;
    }
    else if (std::strcmp(sz, "removed") == 0)
    {
        m_osusbfind.lPnp = 2;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceGroup(OsXmlCallback* a_posxmlcallback)
{
    // A device whose group is not one of these words ends with an empty szGroup, and
    // ExitDevicelistDevice then drops it.
    SetOneOf(m_osusbfind.szGroup, Text(a_posxmlcallback), {"models", "flatbed"}, "group");
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::EnterDevicelistDeviceDevicetype(OsXmlCallback* a_posxmlcallback)
{
    // As with the group, a device without an accepted type is not added.
    SetOneOf(m_osusbfind.szDeviceType, Text(a_posxmlcallback), {"adf", "flatbedaccessory", "flatbedintegrated"},
             "devicetype");
    return OS_STS_SUCCESS;
}

// Works on the ipdns read so far, so ipdns must come before ipv4 in the document. Without a name
// the text is taken as address and host. With a name, szIpv4 comes from the lookup alone and the
// text goes only to szHost. The lookup runs inside the dispatch, so loading waits for it.
EOSSTS COsDeviceList::EnterDevicelistDeviceStaticipIpv4(OsXmlCallback* a_posxmlcallback)
{
    const char* sz = Text(a_posxmlcallback);
    if (!m_osusbfind.szIpdns[0])
    {
        SetAddress(m_osusbfind, sz);
        return OS_STS_SUCCESS;
    }
    COsDnsResolver* posdnsresolver = OS_USB_NEW(COsDnsResolver, "COsDnsResolver");
    // Without a resolver the device is still loaded, with szIpv4 and szHost left as they were.
    if (!posdnsresolver)
    {
        OS_LOG(OS_LOG_ERROR, "COsDsnResolver failed...<%s>", m_osusbfind.szIpdns);
        return OS_STS_SUCCESS;
    }
    char szIpv4[32] = "";
    // QueryA returns 0 on success. After a failed lookup szIpv4 is not filled from the element's
    // text.
    if (posdnsresolver->QueryA(m_osusbfind.szIpdns, szIpv4, sizeof(szIpv4)) == 0)
    {
        SetText(m_osusbfind.szIpv4, szIpv4);
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "QueryA failed...<%s>", m_osusbfind.szIpdns);
    }
    OS_USB_DELETE(posdnsresolver);
    // An empty text is accepted and empties the host; a malformed address leaves it alone.
    if (!sz[0] || OsUsbIpv4IsValid(sz))
    {
        SetText(m_osusbfind.szHost, sz);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::ExitDevicelistDevice(OsXmlCallback*)
{
    // A device lacking a wire, a group or a type is passed over without a log line or an error,
    // and reading goes on with the next one.
    OsUsbFind& r = m_osusbfind;
    if (r.eosusbwire == OS_USBWIRE_UNDEFINED || !r.szGroup[0] || !r.szDeviceType[0])
    {
        return OS_STS_SUCCESS;
    }
    r.bValid = 1;
    // The hex form of the network name takes precedence; the readable name is used only when there
    // is no hex.
    if (r.osusbssid.szSsidNameHex[0])
    {
        if (!OsUsbSsidFromHex(&r.osusbssid, r.osusbssid.szSsidNameHex))
        {
            OsUsbSsidClear(&r.osusbssid); // no half-read network name
        }
    }
    else
    {
        // The name is copied out first because it lies inside the very structure that
        // OsUsbSsidFromString is given to fill.
        char szName[sizeof(r.osusbssid.szSsidName)];
        std::memcpy(szName, r.osusbssid.szSsidName, sizeof(szName));
        OsUsbSsidFromString(&r.osusbssid, szName);
    }
    // A record that could not be added is logged only, so the remaining devices still get their
    // turn.
    if (!LinkCreate(&r))
    {
        OS_LOG(OS_LOG_ERROR, "LinkCreate failed...");
    }
    return OS_STS_SUCCESS;
}

// Returns true both for a loaded text and for one that is not meant for the service; false means
// that no text was available or an XML step failed. A passed text takes precedence, and the
// library then only serves as the name in the log.
bool COsDeviceList::LoadDeviceConfig(const char* a_szLibrary, const char* a_szText)
{
    char* szOwned = nullptr;
    const char* szText = a_szText;
    if (a_szText)
    {
        // A plain substring search, so blanks inside the element would make it miss.
        // CreateDeviceList writes this text once per device in the list form and not in the pnp
        // form: an empty list or a pnp text is skipped here and still returns true.
        if (!std::strstr(a_szText, OS_USB_SERVICEMARKER))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> skipping DEVICECONFIG for...<%s>", "(passed in)");
            return true;
        }
    }
    else if (a_szLibrary)
    {
        if (!OsUsbDeviceConfigUsesService(a_szLibrary, &szOwned))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> skipping DEVICECONFIG for...<%s>", a_szLibrary);
            // The library call can hand over a text even when it answers no, so the text is freed
            // on this path as well.
            if (szOwned)
            {
                OS_MEM_FREE(szOwned);
            }
            return true;
        }
        szText = szOwned;
    }
    // Reached when neither argument was given, or when the library answered yes without a text.
    // There is nothing to free in either case.
    if (!szText)
    {
        return false;
    }
    const char* szWhat = a_szLibrary ? a_szLibrary : "(passed in)";
    bool blLoaded = false;
    // Each step runs only if the one before succeeded: the object is registered under the name the
    // template uses, the template is loaded, and the document is dispatched last. Devices already
    // added are not taken back on a failure, so false does not prove that the list is unchanged.
    COsXml* posxml = OS_USB_NEW(COsXml, "COsXml");
    if (!posxml)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
    else if (posxml->DispatchAddObject("this", "COsDeviceList", this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DispatchAddObject failed...");
    }
    else if (posxml->DispatchLoad(Template()) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DispatchLoad failed...<%s>", szWhat);
    }
    else if (posxml->DocumentLoadAndDispatch(szText, nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> DocumentLoadAndDispatch failed...<%s>", szWhat);
    }
    else
    {
        blLoaded = true;
    }
    OS_USB_DELETE(posxml);
    // Only a text obtained from the library is freed; one passed in still belongs to the caller.
    if (szOwned)
    {
        OS_MEM_FREE(szOwned);
    }
    return blLoaded;
}
