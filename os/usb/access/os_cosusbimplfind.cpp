// Finding devices: FindFirst runs the probe and chooses the first device of
// the wanted group, FindNext walks on without changing that choice, the
// model and found iterators walk the probe's two tables; FillFind turns a
// probe record into the caller's record and WireName names its wire.
//
// An object without probe (a monitor-only object, or one whose construction
// stopped early) finds nothing: every walk answers 1.
#include "os_cosusbimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbprobe.h"

#include <cstdio>
#include <cstring>

namespace
{
// FillFind uses these values as thresholds for sorting a version into a class, while WireName
// compares them for an exact match, so changing one affects both.
constexpr uint32_t OS_USBVERSION_10 = 0x100;
constexpr uint32_t OS_USBVERSION_11 = 0x101;
constexpr uint32_t OS_USBVERSION_20 = 0x200;
constexpr uint32_t OS_USBVERSION_30 = 0x300;

// A record of another group is skipped; no group (null or empty) takes any.
bool OtherGroup(const OsUsbInfo* a_posusbinfo, const char* a_szGroup)
{
    // The null test and the empty test come before strcmp, so a null group never reaches it. The
    // comparison is exact and case-sensitive.
    return a_szGroup && a_szGroup[0] && std::strcmp(a_posusbinfo->osusbfind.szGroup, a_szGroup) != 0;
}

// The formatted wire names: one buffer per thread, so two threads never
// write into each other's text.
thread_local char t_szWireName[32];
} // namespace

// Runs a fresh probe, then leaves two things behind for later calls: the chosen record in
// m_posusbinfo, and the probe's walk position, from which FindNext goes on.
EOSSTS COsUsbImpl::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::FindFirst...");
    // Refused while open, because the search below replaces m_posusbinfo, the record that an open
    // device is working with.
    if (m_lIsOpen)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    if (!m_posusbprobe)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
        return OS_STS_FAILURE;
    }
    // A failed probe returns its own status before m_blSimulation or m_posusbinfo is touched, so
    // both keep their values from an earlier search.
    const EOSSTS eossts = m_posusbprobe->Probe();
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> nothing found...");
        return eossts;
    }
    m_blSimulation = m_posusbprobe->IsSimulation() ? 1 : 0;

    OsUsbInfo* posusbinfo = m_posusbprobe->GetFirst();
    // With records in groups A, B, B and group B wanted, one GetNext skips the A record and the
    // loop stops at the first B. The second B is left for FindNext.
    while (posusbinfo && OtherGroup(posusbinfo, a_szGroup))
    {
        posusbinfo = m_posusbprobe->GetNext();
    }
    // Stored even when null: a search that finds no match drops the earlier choice, and FindNext
    // then fails until a FindFirst succeeds.
    m_posusbinfo = posusbinfo;
    if (!posusbinfo)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> nothing found...");
        return OS_STS_NOSUCHNODE;
    }
    // The status can be ignored, as both pointers have been checked above and FillFind fails only
    // on a null one.
    FillFind(a_posusbfind, posusbinfo);
    // Comes after FillFind, so the caller's record already carries its handle and values. FindNext
    // has no such step.
    OsUsbFindCopy(a_posusbfind, &posusbinfo->osusbfind);
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::FindNext...");
    // m_posusbinfo serves as the sign that a FindFirst has succeeded. It is only tested here, and
    // its value is not the starting point of the walk.
    if (!m_posusbinfo || !m_posusbprobe)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> must call FindFirst first...");
        return OS_STS_FAILURE;
    }
    if (m_lIsOpen)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    // The result stays in a local variable, so the object still refers to the device FindFirst
    // chose. The group is applied afresh on each call: passing another one filters only the
    // records still ahead, and those already skipped are not looked at again.
    OsUsbInfo* posusbinfo = m_posusbprobe->GetNext();
    while (posusbinfo && OtherGroup(posusbinfo, a_szGroup))
    {
        posusbinfo = m_posusbprobe->GetNext();
    }
    if (!posusbinfo)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> nothing found...");
        return OS_STS_NOSUCHNODE;
    }
    FillFind(a_posusbfind, posusbinfo);
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> we found something...");
    return OS_STS_SUCCESS;
}

// The four table walks share one shape: check, take the probe's record, fill.
#define OS_USBIMPL_ITERATOR(NAME, PROBE)                                                                                   \
    EOSSTS COsUsbImpl::NAME(OsUsbFind* a_posusbfind)                                                                  \
    {                                                                                                                 \
        if (!a_posusbfind)                                                                                            \
        {                                                                                                             \
            OS_LOG(OS_LOG_ERROR, "a_posusbfind is null...");                                                          \
            return OS_STS_FAILURE;                                                                                    \
        }                                                                                                             \
        if (!m_posusbprobe)                                                                                           \
        {                                                                                                             \
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");                                                     \
            return OS_STS_FAILURE;                                                                                    \
        }                                                                                                             \
        const OsUsbInfo* posusbinfo = m_posusbprobe->PROBE();                                                        \
        if (!posusbinfo)                                                                                              \
        {                                                                                                             \
            return OS_STS_NOSUCHNODE;                                                                                 \
        }                                                                                                             \
        return FillFind(a_posusbfind, posusbinfo);                                                                    \
    }
// Unlike FindFirst and FindNext, these four have no group filter, do not mind an open device and
// leave m_posusbinfo alone. They also start no probe themselves, so they walk what the probe
// object holds at the time of the call.
OS_USBIMPL_ITERATOR(FindFirstModel, GetFirstModel)
OS_USBIMPL_ITERATOR(FindNextModel, GetNextModel)
OS_USBIMPL_ITERATOR(FindFirstFound, GetFirstFound)
OS_USBIMPL_ITERATOR(FindNextFound, GetNextFound)
#undef OS_USBIMPL_ITERATOR

EOSSTS COsUsbImpl::FillFind(OsUsbFind* a_posusbfind, const OsUsbInfo* a_posusbinfo)
{
    if (!a_posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "a_posusbfind is null...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "a_posusbinfo is null...");
        return OS_STS_FAILURE;
    }
    const OsUsbFind& rSrc = a_posusbinfo->osusbfind;
    OsUsbFind& rDst = *a_posusbfind;
    // The caller's handle to the probe record, for the open request.
    rDst.posusbinfo = const_cast<OsUsbInfo*>(a_posusbinfo);
    // Copied before the switch, so the caller sees the raw wire value even when no case below
    // knows it.
    rDst.eosusbwire = rSrc.eosusbwire;
    switch (rSrc.eosusbwire)
    {
    case OS_USBWIRE_USB:
        // Versions are rounded down to a known class, with 1.1 as the lowest: 0x100 and 0x110 both
        // give 0x101, 0x210 gives 0x200, and 0x300 or above gives 0x300.
        rDst.eosusbversion = rSrc.eosusbversion < OS_USBVERSION_20   ? OS_USBVERSION_11
                             : rSrc.eosusbversion < OS_USBVERSION_30 ? OS_USBVERSION_20
                                                                     : OS_USBVERSION_30;
        rDst.lVid = rSrc.lVid;
        rDst.lPid = rSrc.lPid;
        rDst.sizetMaxChunkSize = static_cast<uint32_t>(SetChunkSize(rSrc.eosusbwire, 1));
        // A USB device has neither a host nor 1394 data. Both are cleared because a caller may
        // reuse one record for a whole walk, and a network device's host would otherwise remain
        // from the previous step.
        rDst.szHost[0] = 0;
        std::memset(rDst.ab1394, 0, sizeof(rDst.ab1394));
        break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBPIPE_STATICIP:
        // The version has meaning only for USB, so the other known wires report 0 instead of a
        // value left from an earlier fill.
        rDst.eosusbversion = 0;
        rDst.lVid = rSrc.lVid;
        rDst.lPid = rSrc.lPid;
        rDst.sizetMaxChunkSize = static_cast<uint32_t>(SetChunkSize(rSrc.eosusbwire, 1));
        SStrCpy(rDst.szHost, sizeof(rDst.szHost), rSrc.szHost);
        std::memset(rDst.ab1394, 0, sizeof(rDst.ab1394));
        break;
    case OS_USBPIPE_1394:
        rDst.eosusbversion = 0;
        rDst.lVid = rSrc.lVid;
        rDst.lPid = rSrc.lPid;
        rDst.sizetMaxChunkSize = static_cast<uint32_t>(SetChunkSize(rSrc.eosusbwire, 1));
        rDst.szHost[0] = 0;
        // Both sides are the same OsUsbFind field, so the destination's size covers the source
        // exactly.
        std::memcpy(rDst.ab1394, rSrc.ab1394, sizeof(rDst.ab1394));
        break;
    // An unknown wire is logged but is not an error for the caller: version, ids, chunk size, host
    // and 1394 data keep what the record held before, the names below are still filled in, and the
    // call returns success.
    default:
        OS_LOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", static_cast<int>(rSrc.eosusbwire));
        break;
    }
    SStrCpy(rDst.szDeviceFriendlyName, sizeof(rDst.szDeviceFriendlyName), rSrc.szDeviceFriendlyName);
    SStrCpy(rDst.szModelName, sizeof(rDst.szModelName), rSrc.szModelName);
    SStrCpy(rDst.szDeviceType, sizeof(rDst.szDeviceType), rSrc.szDeviceType);
    SStrCpy(rDst.szGroup, sizeof(rDst.szGroup), rSrc.szGroup);
    SStrCpy(rDst.szMfg, sizeof(rDst.szMfg), rSrc.szMfg);
    SStrCpy(rDst.szMdl, sizeof(rDst.szMdl), rSrc.szMdl);
    SStrCpy(rDst.szSerialNumber, sizeof(rDst.szSerialNumber), rSrc.szSerialNumber);
    SStrCpy(rDst.szDevicefilename, sizeof(rDst.szDevicefilename), rSrc.szDevicefilename);
    SStrCpy(rDst.szMdnsName, sizeof(rDst.szMdnsName), rSrc.szMdnsName);
    SStrCpy(rDst.szFlatbedIntegrated, sizeof(rDst.szFlatbedIntegrated), rSrc.szFlatbedIntegrated);
    // Derived from the probe's state and not from the record's own eosusbconnection: lProbeState 2
    // or 3 gives 1 (added), any other value, such as 0, gives 2 (removed).
    rDst.eosusbconnection = a_posusbinfo->lProbeState == 2 || a_posusbinfo->lProbeState == 3 ? 1 : 2;

    // The values are logged from the filled record, so they show what the caller gets: a USB
    // version of 0x210 appears as 512, the decimal form of 0x200.
    if (OsLogIsDebug())
    {
        OS_LOG(OS_LOG_WIRE, "%s", "");
        OS_LOG(OS_LOG_WIRE, "usb>>> eosusbwire:             0x%x", static_cast<unsigned>(rDst.eosusbwire));
        OS_LOG(OS_LOG_WIRE, "usb>>> eosusbversion:          %d", static_cast<int>(rDst.eosusbversion));
        OS_LOG(OS_LOG_WIRE, "usb>>> lVid:                   0x%04x", rDst.lVid);
        OS_LOG(OS_LOG_WIRE, "usb>>> lPid:                   0x%04x", rDst.lPid);
        OS_LOG(OS_LOG_WIRE, "usb>>> szDeviceFriendlyName:   %s", rDst.szDeviceFriendlyName);
        OS_LOG(OS_LOG_WIRE, "usb>>> szModelName:            %s", rDst.szModelName);
        OS_LOG(OS_LOG_WIRE, "usb>>> szDeviceType:           %s", rDst.szDeviceType);
        OS_LOG(OS_LOG_WIRE, "usb>>> szGroup:                %s", rDst.szGroup);
        OS_LOG(OS_LOG_WIRE, "usb>>> szMfg:                  %s", rDst.szMfg);
        OS_LOG(OS_LOG_WIRE, "usb>>> szMdl:                  %s", rDst.szMdl);
        OS_LOG(OS_LOG_WIRE, "usb>>> szSerialNumber:         %s", rDst.szSerialNumber);
        OS_LOG(OS_LOG_WIRE, "usb>>> sizetMaxChunkSize:      %d", static_cast<int>(rDst.sizetMaxChunkSize));
        OS_LOG(OS_LOG_WIRE, "usb>>> eosusbconnection:       %d", static_cast<int>(rDst.eosusbconnection));
        OS_LOG(OS_LOG_WIRE, "usb>>> szFlatbedIntegrated:    %s", rDst.szFlatbedIntegrated);
    }
    return OS_STS_SUCCESS;
}

// The caller must not free the result. It is either a literal or this thread's buffer, and text in
// the buffer lasts only until the same thread formats another name.
const char* COsUsbImpl::WireName(const OsUsbInfo* a_posusbinfo)
{
    // Null means the object's own device, which is the one FindFirst chose.
    const OsUsbInfo* posusbinfo = a_posusbinfo ? a_posusbinfo : m_posusbinfo;
    if (!posusbinfo)
    {
        return "WIRE-???";
    }
    const OsUsbFind& r = posusbinfo->osusbfind;
    switch (r.eosusbwire)
    {
    case OS_USBWIRE_USB:
        // This reads the probe's record, not the caller's, so the version has not been rounded by
        // FillFind. That is why 1.0 has a name here although FillFind never reports it.
        switch (r.eosusbversion)
        {
        case OS_USBVERSION_10:
            return "USBSCAN/1.0";
        case OS_USBVERSION_11:
            return "USBSCAN/1.1";
        case OS_USBVERSION_20:
            return "USBSCAN/2.0";
        case OS_USBVERSION_30:
            return "USBSCAN/3.0";
        default:
            // The number is printed in decimal, so 0x210 gives USBSCAN/UNKNOWN(528). Even an
            // eleven-character negative number needs only 29 bytes with the terminator, which fits
            // the buffer of 32.
            std::snprintf(t_szWireName, sizeof(t_szWireName), "USBSCAN/UNKNOWN(%d)",
                          static_cast<int>(r.eosusbversion));
            return t_szWireName;
        }
    case OS_USBWIRE_ETHER:
        return "ETHER";
    case OS_USBWIRE_WIFI:
        return "WIFI";
    case OS_USBPIPE_STATICIP:
        return "STATICIP";
    default:
        std::snprintf(t_szWireName, sizeof(t_szWireName), "UNKNOWN(%d)", static_cast<int>(r.eosusbwire));
        return t_szWireName;
    }
}
