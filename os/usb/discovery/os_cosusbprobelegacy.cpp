// The registry probe's models: the device-list text read through the
// class's own template, whose callbacks fill the models table slot by slot
// (never past the last one), and the start-up check that every callback the
// template names can be found by its exported name.
#include "os_cosusbprobelegacy.h"

#include "os_coscfg.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbdevicelock.h"
#include "os_cosusbnew.h"
#include "os_cosxml.h"

#include <cstring>

namespace
{
// Each enter or exit attribute names a method of the object registered as "this", so a name here,
// its exported function and its entry in OS_PROBELEGACY_CALLBACKS must agree. It is an array and
// not a pointer because RegisterDevicesForProbe takes its length with sizeof, less one for the
// terminating zero.
constexpr char OS_PROBELEGACY_TEMPLATE[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t</usb>\n"
    "\t</device>\n"
    "</devicelist>";

// The cast from void* is unchecked, so pvObject has to hold the COsUsbProbeLegacy pointer that
// RegisterDevicesForProbe hands to DispatchAddObject.
COsUsbProbeLegacy* Self(OsXmlCallback* a_posxmlcallback)
{
    return static_cast<COsUsbProbeLegacy*>(a_posxmlcallback->pvObject);
}

// An element without text may arrive as a null pointer; the empty string lets the callbacks copy
// and compare without a test of their own.
const char* Text(OsXmlCallback* a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// The first non-empty text wins: after "A" a second tag holding "B" changes nothing, while an
// empty first tag leaves the field open. This relies on the record being zeroed when the device
// element starts. N comes from the array itself, so a plain pointer does not compile here.
template <size_t N>
void SetIfEmpty(char (&a_szField)[N], const char* a_szText)
{
    if (!a_szField[0])
    {
        SStrCpy(a_szField, N, a_szText);
    }
}

// Takes the text when it is one of the words: 0, else 1 (logged), which ends the walk.
template <size_t N>
EOSSTS SetOneOf(char (&a_szField)[N], const char* a_szText, const char* const* a_aszWords, const char* a_szWhat)
{
    // The word list has to end with nullptr, which is what stops the loop. The comparison is exact
    // and case-sensitive, so "ADF" is refused where "adf" is listed, and so is an empty text. The
    // field is written on a match only.
    for (const char* const* psz = a_aszWords; *psz; ++psz)
    {
        if (std::strcmp(a_szText, *psz) == 0)
        {
            SStrCpy(a_szField, N, a_szText);
            return OS_STS_SUCCESS;
        }
    }
    OS_LOG(OS_LOG_ERROR, "unrecognized %s...<%.64s>", a_szWhat, a_szText);
    return OS_STS_FAILURE;
}

// Body of the callbacks that have no work to do. They must still exist, since the template names
// them and CallbacksResolve looks for them.
EOSSTS Nothing(OsXmlCallback*)
{
    return OS_STS_SUCCESS;
}
} // namespace

const char* COsUsbProbeLegacy::Template()
{
    return OS_PROBELEGACY_TEMPLATE;
}

// m_iModelCount is both the number of finished models and the index of the one being read: with
// two finished, the callbacks write to entry 2. Once the table is full they all get the overflow
// record, so none of them needs a bounds check.
OsUsbFind* COsUsbProbeLegacy::Slot()
{
    if (m_iModelCount < OS_USBPROBE_TABLE)
    {
        return &m_aosusbinfoModels[m_iModelCount].osusbfind;
    }
    return &m_osusbinfoOverflow.osusbfind; // read and dropped at the device's end
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelist(OsXmlCallback* a_posxmlcallback)
{
    return Nothing(a_posxmlcallback);
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelist(OsXmlCallback* a_posxmlcallback)
{
    return Nothing(a_posxmlcallback);
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDevice(OsXmlCallback* a_posxmlcallback)
{
    COsUsbProbeLegacy* pthis = Self(a_posxmlcallback);
    // Makes the same choice as Slot but clears the whole OsUsbInfo. The zeros matter: SetIfEmpty
    // and the vid and pid callbacks take a zero as "not set yet", so leftovers of an earlier
    // device would block the new values.
    std::memset(pthis->m_iModelCount < OS_USBPROBE_TABLE ? &pthis->m_aosusbinfoModels[pthis->m_iModelCount]
                                                         : &pthis->m_osusbinfoOverflow,
                0, sizeof(OsUsbInfo));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDevice(OsXmlCallback* a_posxmlcallback)
{
    COsUsbProbeLegacy* pthis = Self(a_posxmlcallback);
    // A full table is no failure: the device is logged and dropped, the count stays, and success
    // lets the walk go on with the next device.
    if (pthis->m_iModelCount >= OS_USBPROBE_TABLE)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> models table is full (%d), model left out...<%s>", OS_USBPROBE_TABLE,
               pthis->m_osusbinfoOverflow.osusbfind.szModelName);
        return OS_STS_SUCCESS;
    }
    // The count moves only here, after the device's other callbacks have run, so that they all
    // write to the same entry. A device whose end is never reached is not counted.
    OsUsbInfo& r = pthis->m_aosusbinfoModels[pthis->m_iModelCount++];
    r.lProbeState = 1;
    r.osusbfind.eosusbconnection = 2;
    return OS_STS_SUCCESS;
}

// Group and devicetype are the two callbacks that can return a failure; the others accept whatever
// text they get.
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceGroup(OsXmlCallback* a_posxmlcallback)
{
    static const char* const s_aszGroups[] = {"models", "flatbed", nullptr};
    return SetOneOf(Self(a_posxmlcallback)->Slot()->szGroup, Text(a_posxmlcallback), s_aszGroups, "group");
}

// Probe later looks at the first model's type and may wait when it starts with "adf".
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicetype(OsXmlCallback* a_posxmlcallback)
{
    static const char* const s_aszTypes[] = {"adf", "flatbedaccessory", "flatbedintegrated", nullptr};
    return SetOneOf(Self(a_posxmlcallback)->Slot()->szDeviceType, Text(a_posxmlcallback), s_aszTypes, "devicetype");
}

// Copies without asking whether the field is filled, so a repeated tag replaces the earlier name,
// unlike the tags that go through SetIfEmpty. The overflow message prints this name.
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceModel(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    SStrCpy(p->szModelName, sizeof(p->szModelName), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicefilename(OsXmlCallback* a_posxmlcallback)
{
    SetIfEmpty(Self(a_posxmlcallback)->Slot()->szDevicefilename, Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceMdnsname(OsXmlCallback* a_posxmlcallback)
{
    SetIfEmpty(Self(a_posxmlcallback)->Slot()->szMdnsName, Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicefriendlyname(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    SStrCpy(p->szDeviceFriendlyName, sizeof(p->szDeviceFriendlyName), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceFlatbedintegrated(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    SStrCpy(p->szFlatbedIntegrated, sizeof(p->szFlatbedIntegrated), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceFolder(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    SStrCpy(p->szFolder, sizeof(p->szFolder), Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsb(OsXmlCallback* a_posxmlcallback)
{
    return Nothing(a_posxmlcallback);
}

// Set at the end of the usb element, so a device without one keeps the zero written when the
// device started.
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDeviceUsb(OsXmlCallback* a_posxmlcallback)
{
    Self(a_posxmlcallback)->Slot()->eosusbwire = OS_USBWIRE_USB;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbVid(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    // Zero stands for "not set": the first number other than zero is kept, and a text that gives 0
    // leaves the field open for a later tag.
    if (!p->lVid)
    {
        p->lVid = OsUsbIdNumber(Text(a_posxmlcallback), "vid");
    }
    return OS_STS_SUCCESS;
}

// Same rule as for the vid. Both walks use only the low 16 bits of the two ids when they build the
// text to match.
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbPid(OsXmlCallback* a_posxmlcallback)
{
    OsUsbFind* p = Self(a_posxmlcallback)->Slot();
    if (!p->lPid)
    {
        p->lPid = OsUsbIdNumber(Text(a_posxmlcallback), "pid");
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbMfg(OsXmlCallback* a_posxmlcallback)
{
    SetIfEmpty(Self(a_posxmlcallback)->Slot()->szMfg, Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbMdl(OsXmlCallback* a_posxmlcallback)
{
    SetIfEmpty(Self(a_posxmlcallback)->Slot()->szMdl, Text(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

// m_posusbdevicelockOwn is the lock this object owns, m_posusbdevicelock the one in use, at first
// the same. If the allocation gives null, both are null, and Online then passes over every
// candidate.
COsUsbProbeLegacy::COsUsbProbeLegacy(COsUsb* a_posusb, COsMonitor* a_posmonitor)
    : COsUsbProbeImpl(OS_USBPROBE_LEGACY), m_posusb(a_posusb), m_posmonitor(a_posmonitor),
      m_posusbdevicelock(nullptr), m_posusbdevicelockOwn(nullptr)
{
    std::memset(&m_osusbinfoOverflow, 0, sizeof(m_osusbinfoOverflow));
    m_posusbdevicelockOwn = OS_USB_NEW(COsUsbDeviceLockFile, "COsUsbDeviceLockFile");
    m_posusbdevicelock = m_posusbdevicelockOwn;
}

// Only the own lock is deleted; one given through SetDeviceLock stays with the caller.
COsUsbProbeLegacy::~COsUsbProbeLegacy()
{
    OS_USB_DELETE(m_posusbdevicelockOwn);
}

// Null switches back to the own lock. The object given is not owned, so it has to stay alive for
// as long as it is set. Online holds the same mutex, so the lock cannot change in the middle of
// its walk.
void COsUsbProbeLegacy::SetDeviceLock(COsUsbDeviceLock* a_posusbdevicelock)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_posusbdevicelock = a_posusbdevicelock ? a_posusbdevicelock : m_posusbdevicelockOwn;
}

EOSSTS COsUsbProbeLegacy::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ReadOptions(a_szOptions);
    COsXml* posxml = OS_USB_NEW(COsXml, "COsXml");
    if (!posxml)
    {
        OS_LOG(OS_LOG_ERROR, "new failed...");
        return OS_STS_FAILURE;
    }
    // The name "this" has to match the prefix of the callbacks in the template.
    EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbProbeLegacy", this);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "DispatchAddObject failed...");
    }
    else if ((eossts = posxml->DispatchLoadLength(Template(), static_cast<int32_t>(sizeof(OS_PROBELEGACY_TEMPLATE) - 1))) !=
             OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "DispatchLoad failed...<%.256s>", a_szDeviceList ? a_szDeviceList : "");
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_USB_DELETE(posxml);
        return eossts;
    }
    // The old models go only after the template has loaded, so a failure before this point leaves
    // the table as it was, though the options have been read already.
    ClearModels();
    // A null or empty list is a success with no models, which makes Probe accept scanners of any
    // id.
    if (a_szDeviceList && a_szDeviceList[0])
    {
        // The callbacks fill the table during this call. On a failure the table is not cleared
        // again, so devices that had already ended stay counted.
        eossts = posxml->DocumentLoadDispatch(a_szDeviceList, nullptr);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...<%.256s>", a_szDeviceList);
        }
    }
    OS_USB_DELETE(posxml);
    return eossts;
}

bool COsUsbProbeLegacy::CallbacksResolve()
{
    const std::string strTemplate = Template();
    bool blAll = true;
// Checks one name two ways: the exported function and the quoted name in the template. The closing
// quote is part of the search, so 'this.ExitDevicelist' is not mistaken for the start of
// 'this.ExitDevicelistDevice'.
#define OS_PROBELEGACY_RESOLVE(N)                                                                                     \
    if (!COsFileLibrary().SharedLibraryGetProc("COsUsbProbeLegacy_" #N, OsCfgGetModuleHandle(),                      \
                                               OS_LIBRARYPROC_XMLCALLBACK) ||                                         \
        strTemplate.find("'this." #N "'") == std::string::npos)                                                       \
    {                                                                                                                 \
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> template callback not found...<COsUsbProbeLegacy_%s>", #N);                  \
        blAll = false;                                                                                                \
    }
    // Expands the check once for each listed callback. It does not stop at the first miss, so one
    // run logs all the names that fail.
    OS_PROBELEGACY_CALLBACKS(OS_PROBELEGACY_RESOLVE)
#undef OS_PROBELEGACY_RESOLVE
    return blAll;
}
