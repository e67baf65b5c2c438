// The probe over the scanner service's "usb.list" or a family's ".pnp.list".
// Waits are bounded and go through the sleep seam: the usb.list file is
// awaited for 10 s (one log line, not one a second), then read up to 10
// times 1 s apart, each read under the file's lock for at most 10 s.
#include "os_cosusbprobenewpnplist.h"

#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbnew.h"

#include <cstring>

namespace
{
// The usb.list wait checks for the file 11 times with 10 pauses of 1000 ms between the checks. The
// read attempts pause only between tries, so ten tries cost 9 s of sleep plus whatever each read
// waits for the file's lock.
constexpr int OS_NEWPNP_WAITSECONDS = 10;
constexpr int OS_NEWPNP_ATTEMPTS = 10;
constexpr int32_t OS_NEWPNP_PAUSEMS = 1000;
constexpr int32_t OS_NEWPNP_LOCKMS = 10000;
} // namespace

// The kind of list is fixed here by a substring test: a path with "usb.list" anywhere in it is the
// service's list, and any other path, or a null one, is a family list. The same test is repeated
// for m_blUsbList and must stay in step with the base class argument.
COsUsbProbeNewPnpList::COsUsbProbeNewPnpList(const char* a_szPath)
    : COsUsbProbeImpl(a_szPath && std::strstr(a_szPath, "usb.list") ? OS_USBPROBE_USBLIST : OS_USBPROBE_FAMILYLIST),
      m_posdevicelistModels(nullptr), m_posdevicelistFile(nullptr), m_szPath(),
      m_blUsbList(a_szPath && std::strstr(a_szPath, "usb.list"))
{
    std::memset(m_aosusbinfoSaved, 0, sizeof(m_aosusbinfoSaved));
    SStrCpy(m_szPath, sizeof(m_szPath), a_szPath ? a_szPath : "");
    // Either allocation may yield null. The constructor does not report it, so the methods test
    // the pointers before using them.
    m_posdevicelistModels = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    m_posdevicelistFile = OS_USB_NEW(COsDeviceList, "COsDeviceList");
}

COsUsbProbeNewPnpList::~COsUsbProbeNewPnpList()
{
    OS_USB_DELETE(m_posdevicelistFile);
    OS_USB_DELETE(m_posdevicelistModels);
}

// A null device list turns the first argument of Load to true; a given text is loaded with false.
// The loaded list stays in m_posdevicelistModels, since ProbeAttempt searches it later.
EOSSTS COsUsbProbeNewPnpList::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ReadOptions(a_szOptions);
    ClearModels();
    if (!m_posdevicelistModels)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return OS_STS_FAILURE;
    }
    m_posdevicelistModels->LinkRemoveAll();
    if (m_posdevicelistModels->Load(a_szDeviceList == nullptr, a_szDeviceList) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return OS_STS_FAILURE;
    }
    for (OsUsbFind* p = m_posdevicelistModels->LinkGetFirstAndLock("COsUsbProbeNewPnpList::RegisterDevicesForProbe",
                                                                   __FILE_NAME__, __LINE__);
         p; p = m_posdevicelistModels->LinkGetNext(p))
    {
        // For usb.list only USB entries become models, but the loaded list still holds the others,
        // which is why ProbeAttempt tests the wire again. When AddModel refuses an entry the loop
        // ends, and the models added so far still count as a success.
        if ((!m_blUsbList || p->eosusbwire == OS_USBWIRE_USB) && !AddModel(*p))
        {
            break;
        }
    }
    m_posdevicelistModels->LinkUnlock();
    return OS_STS_SUCCESS;
}

// Replaces the content of m_posdevicelistFile with what the file holds now. The old entries go
// first, so a failed read cannot pass them off as current. a_blLog silences the messages for a
// failed read and an empty list, but not the one for a failed Load.
bool COsUsbProbeNewPnpList::ReadList(bool a_blLog)
{
    if (!m_posdevicelistFile)
    {
        return false;
    }
    m_posdevicelistFile->LinkRemoveAll();
    char* szText = nullptr;
    size_t sizetRead = 0;
    EOSSTS eossts = OsLogReadFile(m_szPath, &szText, true, 0, &sizetRead, OS_NEWPNP_LOCKMS);
    if (eossts != OS_STS_SUCCESS || !szText)
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileReadFile failed...");
        }
        // A failed read may still have set the buffer, so it is released here too.
        if (szText)
        {
            OS_MEM_FREE(szText);
        }
        return false;
    }
    eossts = m_posdevicelistFile->Load(false, szText);
    // Freed before the status is tested, so that both outcomes release the text.
    OS_MEM_FREE(szText);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Load failed...");
        return false;
    }
    // A list without entries counts as a failed read, which makes the callers try again while
    // their attempts last.
    if (m_posdevicelistFile->LinkIsEmpty())
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkIsEmpty is true...");
        }
        return false;
    }
    return true;
}

// One round of reading, matching and choosing. False means that this round gave no device, and
// Probe then decides whether to try again.
bool COsUsbProbeNewPnpList::ProbeAttempt()
{
    if (!ReadList(true) || !m_posdevicelistModels)
    {
        return false;
    }
    // Each attempt fills the table from the start; otherwise a device seen in an earlier round
    // could be entered twice.
    ClearFound();
    // Lock order: the file list, then the models list (no other code holds both).
    for (OsUsbFind* p = m_posdevicelistFile->LinkGetFirstAndLock("COsUsbProbeNewPnpList::Probe", __FILE_NAME__,
                                                                 __LINE__);
         p; p = m_posdevicelistFile->LinkGetNext(p))
    {
        // usb.list holds the service's USB devices; a model of another wire is never taken from it.
        if (std::strcmp(p->szGroup, "models") != 0 || (m_blUsbList && p->eosusbwire != OS_USBWIRE_USB))
        {
            // The group must be exactly "models" for both kinds of list; the wire test applies to
            // usb.list alone.
            continue;
        }
        // Only whether a match exists is kept, not the pointer, because the models list is
        // unlocked straight afterwards. The unlock follows a miss as well as a hit.
        bool blModel = m_posdevicelistModels->DeviceFind("COsUsbProbeNewPnpList::Probe", __FILE_NAME__, __LINE__, p,
                                                         false, false) != nullptr;
        m_posdevicelistModels->LinkUnlock();
        if (blModel && DeviceIsSound(*p, nullptr) && !AddFound(*p, 2))
        {
            break;
        }
    }
    m_posdevicelistFile->LinkUnlock();
    if (ChooseFirstModels() != OS_STS_SUCCESS)
    {
        return false;
    }
    // The ids are masked to 16 bits so that each prints as four hex digits: 0x4a9 appears as 04a9.
    const OsUsbFind& r = m_osusbinfoChosen.osusbfind;
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: <%d:%x> <%s> <%04x:%04x> <%s> <%s> <%s> <%s>", r.eosusbwire,
               r.eosusbversion, r.szModelName, r.lVid & 0xffff, r.lPid & 0xffff, r.szDevicefilename, r.szSerialNumber,
               r.szLockPortIn, r.szLockPortOut);
    return true;
}

// The object's lock is held through all waits, so a call to Online from another thread blocks
// until the probe has ended.
EOSSTS COsUsbProbeNewPnpList::Probe()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe COsUsbProbeNewPnpList::Probe() enter");
    if (m_posdevicelistFile)
    {
        m_posdevicelistFile->LinkRemoveAll();
    }
    // Simulation leaves before any file is touched, so it needs neither the wait nor the attempts.
    if (m_blSimulation)
    {
        return ProbeSimulation(false, false);
    }
    ClearFound();
    // The earlier choice is wiped before the first return that reports a missing device, so a
    // failed probe does not leave the old one standing.
    std::memset(&m_osusbinfoChosen, 0, sizeof(m_osusbinfoChosen));
    if (m_blUsbList)
    {
        // iSecond counts finished pauses: values 0 to 9 sleep, and 10 gives up. A file that is
        // already there costs no pause. A family list skips this wait, and its absence shows up as
        // failed reads below.
        for (int iSecond = 0; !OsFileExists(m_szPath); ++iSecond)
        {
            if (iSecond >= OS_NEWPNP_WAITSECONDS)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbProbeNewPnpList::Probe: no usb.list after %d s...",
                       OS_NEWPNP_WAITSECONDS);
                return OS_STS_NOSUCHNODE;
            }
            if (iSecond == 0)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbProbeNewPnpList::Probe: waiting for the usb.list file show up...");
            }
            OS_SLEEP(OS_NEWPNP_PAUSEMS);
        }
    }
    for (int iAttempt = 0; iAttempt < OS_NEWPNP_ATTEMPTS; ++iAttempt)
    {
        if (iAttempt)
        {
            OS_SLEEP(OS_NEWPNP_PAUSEMS);
        }
        if (ProbeAttempt())
        {
            return OS_STS_SUCCESS;
        }
    }
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> failed to find a device in the 'models' group...");
    return OS_STS_NOSUCHNODE;
}

// Tells whether the device is still listed, by a different rule for each kind of list. usb.list is
// searched for the first found device, while a family list counts as online when it holds at least
// one sound record.
bool COsUsbProbeNewPnpList::Online(OsUsbFind* a_posusbfind, COsFile*)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_blSimulation)
    {
        return true;
    }
    // Only usb.list is read again after a failure; a family list gets a single try.
    const int iAttempts = m_blUsbList ? OS_NEWPNP_ATTEMPTS : 1;
    bool blRead = false;
    for (int iAttempt = 0; iAttempt < iAttempts && !blRead; ++iAttempt)
    {
        if (iAttempt)
        {
            OS_SLEEP(OS_NEWPNP_PAUSEMS);
        }
        blRead = ReadList(true);
    }
    if (!blRead)
    {
        return false;
    }
    if (m_blUsbList)
    {
        bool blListed = m_posdevicelistFile->DeviceFind("COsUsbProbeNewPnpList::Online", __FILE_NAME__, __LINE__,
                                                        &m_aosusbinfoFound[0].osusbfind, false, false) != nullptr;
        // The caller's record is filled from the found table whether or not the device was listed,
        // so the return value alone tells presence.
        m_posdevicelistFile->LinkUnlock();
        if (a_posusbfind)
        {
            OsUsbFindAssign(a_posusbfind, &m_aosusbinfoFound[0].osusbfind);
        }
        return blListed;
    }
    // The family list: rebuild the found table from the file. A record of a
    // wire that was found before keeps its probe state and open-device
    // tables; each saved record lends them to one new record only.
    std::memcpy(m_aosusbinfoSaved, m_aosusbinfoFound, sizeof(m_aosusbinfoSaved));
    // Taken before ClearFound, because it bounds the search through the saved copies.
    const int iSaved = m_iFoundCount;
    bool abUsed[OS_USBPROBE_TABLE] = {};
    ClearFound();
    bool blListed = false;
    for (OsUsbFind* p = m_posdevicelistFile->LinkGetFirstAndLock("COsUsbProbeNewPnpList::Online", __FILE_NAME__,
                                                                 __LINE__);
         p; p = m_posdevicelistFile->LinkGetNext(p))
    {
        if (!DeviceIsSound(*p, nullptr))
        {
            continue;
        }
        // The caller receives the first sound record of the file; later ones only fill the table.
        if (!blListed && a_posusbfind)
        {
            OsUsbFindAssign(a_posusbfind, p);
        }
        blListed = true;
        // Tested before the slot is used, since the code below writes to m_aosusbinfoFound
        // directly and would run past its end.
        if (m_iFoundCount >= OS_USBPROBE_TABLE)
        {
            AddFound(*p, 0); // logs and leaves it out
            break;
        }
        // With saved wires usb and ether and a file listing ether twice, the first ether record
        // takes saved entry 1 and the second finds it used, so iMatch stays -1.
        int iMatch = -1;
        for (int ii = 0; ii < iSaved && iMatch < 0; ++ii)
        {
            if (!abUsed[ii] && m_aosusbinfoSaved[ii].osusbfind.eosusbwire == p->eosusbwire)
            {
                iMatch = ii;
            }
        }
        OsUsbInfo& r = m_aosusbinfoFound[m_iFoundCount++];
        if (iMatch >= 0)
        {
            abUsed[iMatch] = true;
            std::memcpy(&r, &m_aosusbinfoSaved[iMatch], sizeof(OsUsbInfo));
        }
        // Must follow the copy of the saved record: the state comes from the old entry, the
        // description from the file. In the other order the old description would overwrite the
        // new one.
        OsUsbFindAssign(&r.osusbfind, p);
    }
    m_posdevicelistFile->LinkUnlock();
    return blListed;
}
