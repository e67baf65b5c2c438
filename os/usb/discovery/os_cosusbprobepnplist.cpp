// The pnp.list probe: registering this family's models, and parsing every
// published device of a forced poll into the found table. Each <device>
// element is read on its own, bounded (4,096 bytes); a value that does not
// fit its field or a device that fails the checks is skipped with the first
// 256 bytes of its text in the log, never the whole polled text.
#include "os_cosusbprobepnplist.h"

#include "os_cosdevicelist.h"
#include "os_cosdnsresolver.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlvalue.h"

#include <cstring>

namespace
{
constexpr size_t OS_PNPPROBE_POLLSIZE = 65536;
// The terminator is included, so the longest element text that is read has 4095 bytes.
constexpr size_t OS_PNPPROBE_DEVICESIZE = 4096;

// The value of the element as the device-list writer leaves it (CDATA
// removed): false when it is missing, empty or does not fit.
template <size_t N>
bool Value(const char* a_szDevice, const char* a_szName, char (&a_szOut)[N])
{
    // The array reference carries the size of the target field, so callers must pass real arrays,
    // not pointers.
    return OsXmlReadElement(a_szDevice, a_szName, a_szOut) == OS_XML_VALUE_FOUND;
}

// A required value: a missing one skips the device with its message.
template <size_t N>
bool Required(const char* a_szDevice, const char* a_szName, char (&a_szOut)[N])
{
    // Value has one false for all its causes, so the "Missing" message also appears for a value
    // that is empty or too long.
    if (Value(a_szDevice, a_szName, a_szOut))
    {
        return true;
    }
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> Missing %s...<%.256s>", a_szName, a_szDevice);
    return false;
}
} // namespace

// A failed Create is only logged here. Probe and Online test m_posusbpnplist themselves and report
// the failure then.
COsUsbProbePnpList::COsUsbProbePnpList(COsUsb* a_posusb, COsMonitor*)
    : COsUsbProbeImpl(OS_USBPROBE_PNPLIST), m_osusbfindWork(), m_posusbpnplist(nullptr), m_posusb(a_posusb)
{
    m_posusbpnplist = COsUsbPnpList::Create(a_posusb, nullptr, nullptr);
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
    }
}

COsUsbProbePnpList::~COsUsbProbePnpList()
{
    OS_USB_DELETE(m_posusbpnplist);
}

// The loaded list lives only for this call. Its records are handed to AddModel, and ProbeText
// later compares devices with m_aosusbinfoModels instead of the list.
EOSSTS COsUsbProbePnpList::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ReadOptions(a_szOptions);
    ClearModels();
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return OS_STS_FAILURE;
    }
    if (posdevicelist->Load(false, a_szDeviceList) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        OS_USB_DELETE(posdevicelist);
        return OS_STS_FAILURE;
    }
    // The work is done in the loop condition: AddModel runs once for each record, and the first
    // refusal ends the walk without turning the result into a failure.
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("COsUsbProbePnpList::RegisterDevicesForProbe", __FILE_NAME__,
                                                           __LINE__);
         p && AddModel(*p); p = posdevicelist->LinkGetNext(p))
    {
    }
    posdevicelist->LinkUnlock();
    OS_USB_DELETE(posdevicelist);
    return OS_STS_SUCCESS;
}

// The wire is settled first because it decides which values are required. On false the record may
// be partly filled, so the caller must not use it.
bool COsUsbProbePnpList::ParseDevice(const char* a_szDevice, OsUsbFind* a_posusbfind)
{
    OsUsbFind& r = *a_posusbfind;
    std::memset(&r, 0, sizeof(r));
    // The first tag found in this order wins, wherever it stands in the element. A device with
    // none of the four tags is treated as USB.
    if (std::strstr(a_szDevice, "<usb>"))
    {
        r.eosusbwire = OS_USBWIRE_USB;
    }
    else if (std::strstr(a_szDevice, "<ether>"))
    {
        r.eosusbwire = OS_USBWIRE_ETHER;
    }
    else if (std::strstr(a_szDevice, "<wifi>"))
    {
        r.eosusbwire = OS_USBWIRE_WIFI;
    }
    else if (std::strstr(a_szDevice, "<staticip>"))
    {
        r.eosusbwire = OS_USBPIPE_STATICIP;
    }
    else
    {
        r.eosusbwire = OS_USBWIRE_USB;
    }
    const bool blNetwork = r.eosusbwire != OS_USBWIRE_USB;
    // The tests stop at the first missing value, so a skipped device logs one missing field and
    // not all of them.
    if (!Required(a_szDevice, "model", r.szModelName) ||
        !Required(a_szDevice, "devicefriendlyname", r.szDeviceFriendlyName) ||
        !Required(a_szDevice, "devicetype", r.szDeviceType))
    {
        return false;
    }
    // Each wire must bring the name it is reached by: a device file for USB, an mDNS name for
    // ether and wifi, a host name or address for a static entry.
    if ((r.eosusbwire == OS_USBWIRE_USB && !Required(a_szDevice, "devicefilename", r.szDevicefilename)) ||
        ((r.eosusbwire == OS_USBWIRE_ETHER || r.eosusbwire == OS_USBWIRE_WIFI) &&
         !Required(a_szDevice, "mdnsname", r.szMdnsName)) ||
        (r.eosusbwire == OS_USBPIPE_STATICIP && !Required(a_szDevice, "ipdns", r.szIpdns)))
    {
        return false;
    }
    if (r.eosusbwire == OS_USBWIRE_WIFI)
    {
        Value(a_szDevice, "ssidname", r.osusbssid.szSsidName);
        Value(a_szDevice, "ssidnamehex", r.osusbssid.szSsidNameHex);
        // Local copies are needed because the two conversion functions write into the same
        // osusbssid that holds the text they would read.
        char szName[sizeof(r.osusbssid.szSsidName)];
        std::memcpy(szName, r.osusbssid.szSsidName, sizeof(szName));
        if (r.osusbssid.szSsidNameHex[0])
        {
            char szHex[sizeof(r.osusbssid.szSsidNameHex)];
            std::memcpy(szHex, r.osusbssid.szSsidNameHex, sizeof(szHex));
            // The hex form takes precedence. If it cannot be converted the plain name is not
            // tried, as that branch is reached only when no hex text was given.
            if (!OsUsbSsidFromHex(&r.osusbssid, szHex))
            {
                OsUsbSsidClear(&r.osusbssid);
            }
        }
        else if (szName[0])
        {
            OsUsbSsidFromString(&r.osusbssid, szName);
        }
        // Whichever form the device supplied, the hex text must be filled by now, or the wifi
        // device is refused.
        if (!r.osusbssid.szSsidNameHex[0])
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Missing ssidname...<%.256s>", a_szDevice);
            return false;
        }
    }
    // A static address entry may lack a serial number, but the directory is required on each wire.
    if ((r.eosusbwire != OS_USBPIPE_STATICIP && !Required(a_szDevice, "serialnumber", r.szSerialNumber)) ||
        !Required(a_szDevice, "directory", r.szDirectory))
    {
        return false;
    }
    char szId[1024];
    Value(a_szDevice, "vid", szId);
    r.lVid = OsUsbIdNumber(szId, "vid");
    Value(a_szDevice, "pid", szId);
    r.lPid = OsUsbIdNumber(szId, "pid");
    // Zero stands for an id that is absent or unusable. The message names vid when both are zero,
    // since pid is named only if vid is good.
    if (!r.lVid || !r.lPid)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> %s is zero...<%.256s>", r.lVid ? "pid" : "vid", a_szDevice);
        return false;
    }
    if (blNetwork)
    {
        // The published address serves as both host and IPv4 address. Only a static entry without
        // one goes on to the name lookup; ether and wifi devices keep the empty value.
        Value(a_szDevice, "ipv4", r.szHost);
        Value(a_szDevice, "ipv4", r.szIpv4);
        if (!r.szIpv4[0] && r.eosusbwire == OS_USBPIPE_STATICIP)
        {
            COsDnsResolver* posdnsresolver = OS_USB_NEW(COsDnsResolver, "COsDnsResolver");
            if (posdnsresolver)
            {
                // A failed query may leave text behind, so the address is emptied to keep the test
                // below reliable.
                if (posdnsresolver->QueryA(r.szIpdns, r.szIpv4, sizeof(r.szIpv4)) != 0)
                {
                    r.szIpv4[0] = 0;
                }
                OS_USB_DELETE(posdnsresolver);
            }
            // The host was read before the lookup and has to be set again to the resolved address.
            SStrCpy(r.szHost, sizeof(r.szHost), r.szIpv4);
            // An unresolved name is logged but does not return here; the remaining fields are read
            // and DeviceIsSound gives the verdict.
            if (!r.szIpv4[0])
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> unable to resolve...<%s>", r.szIpdns);
            }
        }
        Value(a_szDevice, "lockportin", r.szLockPortIn);
        Value(a_szDevice, "lockportout", r.szLockPortOut);
        Value(a_szDevice, "eventportin", r.szEventPortIn);
    }
    // These values are optional, so their results are ignored.
    Value(a_szDevice, "resourcemodelname", r.szResourceModelName);
    Value(a_szDevice, "resourcedevicetype", r.szResourceDeviceType);
    Value(a_szDevice, "resourcedevicefilename", r.szResourceDevicefilename);
    return DeviceIsSound(r, a_szDevice);
}

// Builds the found table from a text of <device> elements and picks one. A null or empty text
// passes through the same steps with no devices. The lock is taken again when Probe calls this,
// which the recursive mutex allows.
EOSSTS COsUsbProbePnpList::ProbeText(const char* a_szText)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ClearFound();
    std::memset(&m_osusbinfoChosen, 0, sizeof(m_osusbinfoChosen));
    char szDevice[OS_PNPPROBE_DEVICESIZE];
    OsUsbFind osusbfind;
    // Each element is read up to its end; the next search starts behind it,
    // so that a change entry wrapping the slot's own <device> text is read once.
    const char* szEnd = nullptr;
    for (const char* szAt = a_szText ? std::strstr(a_szText, "<device>") : nullptr; szAt;
         szAt = std::strstr(szEnd, "<device>"))
    {
        const char* szBegin = szAt + std::strlen("<device>");
        // When no end tag follows this start there can be none for a later start either, so the
        // scan stops instead of moving on.
        szEnd = std::strstr(szBegin, "</device>");
        if (!szEnd)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> malformed device (no end)...<%.256s>", szAt);
            break;
        }
        // For "<device>abc</device>" szBegin points at the a and the size is 3. The comparison
        // uses >= to keep a byte for the terminator: 4095 bytes pass, 4096 are skipped, and the
        // scan resumes at szEnd.
        const size_t sizetDevice = static_cast<size_t>(szEnd - szBegin);
        if (sizetDevice >= sizeof(szDevice))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> malformed device (%zu bytes)...<%.256s>", sizetDevice, szBegin);
            continue;
        }
        std::memcpy(szDevice, szBegin, sizetDevice);
        szDevice[sizetDevice] = 0;
        // A slot that was emptied is no device (a forced poll lists what is there).
        if (std::strncmp(szDevice, "<pnp>removed</pnp>", 18) == 0 || !ParseDevice(szDevice, &osusbfind))
        {
            // The 18 characters compared are the full removed tag (5 + 7 + 6), so it counts only
            // at the very start of the element.
            continue;
        }
        // The first registered model with the same wire, vid and pid is applied to the device. A
        // device that matches no model is still added.
        for (int ii = 0; ii < m_iModelCount; ++ii)
        {
            const OsUsbFind& rModel = m_aosusbinfoModels[ii].osusbfind;
            if (rModel.eosusbwire == osusbfind.eosusbwire && rModel.lVid == osusbfind.lVid &&
                rModel.lPid == osusbfind.lPid)
            {
                OsUsbFindCopy(&osusbfind, &rModel);
                break;
            }
        }
        if (!AddFound(osusbfind, 0))
        {
            break;
        }
    }
    // Sorting has to come before the choice, which works on the table in its final order.
    SortFound();
    EOSSTS eossts = ChooseFirstModels();
    // Online follows the chosen device from here on (never merely the last one parsed).
    OsUsbFindAssign(&m_osusbfindWork, &m_osusbinfoChosen.osusbfind);
    return eossts;
}

EOSSTS COsUsbProbePnpList::Probe()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_blSimulation)
    {
        EOSSTS eossts = ProbeSimulation(true, false);
        // Simulation sets the work record as well, so that it agrees with the chosen record on
        // this path too.
        OsUsbFindAssign(&m_osusbfindWork, &m_osusbinfoChosen.osusbfind);
        return eossts;
    }
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
        return OS_STS_FAILURE;
    }
    // Every device published now, whether or not an earlier reading saw it
    // (a change text lists only what changed since the last one).
    EOSSTS eossts = m_posusbpnplist->Lock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
        return eossts;
    }
    eossts = m_posusbpnplist->FileRead(false);
    std::string strDevices;
    // Slot 0 is not read as a device: with m_u32Slots at 4, slots 1, 2 and 3 are visited. A failed
    // FileRead makes the condition false at once, and control still reaches the Unlock.
    for (uint32_t u32Slot = 1; eossts == OS_STS_SUCCESS && u32Slot < m_posusbpnplist->m_u32Slots; ++u32Slot)
    {
        std::string strText =
            COsUsbPnpList::SlotText(m_posusbpnplist->m_vchCurrent, m_posusbpnplist->m_u32SlotSize, u32Slot);
        // A slot that would bring the total to 65536 or more is left out, but a shorter one after
        // it can still fit: at 65000 bytes, a text of 600 is skipped and one of 500 is taken.
        if (COsUsbPnpList::IsDeviceText(strText) && strDevices.size() + strText.size() < OS_PNPPROBE_POLLSIZE)
        {
            strDevices += strText;
        }
    }
    // Released before the text is parsed, so that a slow name lookup in ParseDevice does not hold
    // up other users of the list.
    m_posusbpnplist->Unlock();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Poll failed...");
        return eossts;
    }
    return ProbeText(strDevices.c_str());
}
