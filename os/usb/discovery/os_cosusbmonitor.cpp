// The USB monitor over the still-image driver's registry entries (see
// os_cosusbmonitor.h for its thread, callback contract and locks).
#include "os_cosusbmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_platclock.h"
#include "os_platregistry.h"
#include "os_platsync.h"
#include "os_platusb.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Key read by Run and Scan. Its "Count" value gives the number of entries, and the values named
// "0", "1" and so on each hold one device's instance path.
constexpr const char* ENUM_KEY = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
// Pause before Run tries again, both while the key is missing and after Run has asked for a
// restart.
constexpr uint32_t RESTART_MS = 5000;
constexpr uint32_t SETTLE_MS = 1000;
constexpr uint32_t CREATEFILENAME_STEP_MS = 1000;
// Used only when there is no configuration object. Otherwise the configured value decides, even if
// it is zero.
constexpr uint32_t CREATEFILENAME_DEFAULT_MS = 15000;
constexpr uint32_t FORCE_RETRY_CREATEFILENAME = 120;

// Reads a text value into a fixed buffer. On failure it returns false, leaves a_szOut untouched
// and puts the reason in a_pu32Error: the registry's own error, 13 for a value that is not text,
// or 234 for text that does not fit. ScanOne tells a missing value (2) from the rest by this code.
bool ReadText(const COsPlatRegKey& a_key, const char* a_szName, char* a_szOut, size_t a_sizetOut, uint32_t* a_pu32Error)
{
    std::vector<uint8_t> vu8;
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    *a_pu32Error = a_key.QueryValue(a_szName, &eType, &vu8);
    if (*a_pu32Error == 0 && (eType != OS_PLAT_REGTYPE_SZ && eType != OS_PLAT_REGTYPE_EXPAND_SZ))
    {
        *a_pu32Error = 13;
    }
    if (*a_pu32Error != 0)
    {
        return false;
    }
    // Registry text need not end in a zero byte, so the search is bounded by the size of the data.
    const size_t sizet = strnlen(reinterpret_cast<const char*>(vu8.data()), vu8.size());
    // Equal length is refused too, because the terminator needs a byte: a 256-byte buffer takes at
    // most 255 characters.
    if (sizet >= a_sizetOut)
    {
        *a_pu32Error = 234;
        return false;
    }
    std::memcpy(a_szOut, vu8.data(), sizet);
    a_szOut[sizet] = 0;
    return true;
}

// Reads a 32-bit value stored low byte first: the bytes 02 01 00 00 give 0x0102, which is 258. The
// top byte is widened to unsigned before its shift, since 0x80 or more would otherwise move into
// the sign bit of an int. A wrong type or a size other than four bytes gives error 13.
bool ReadDword(const COsPlatRegKey& a_key, const char* a_szName, uint32_t* a_pu32, uint32_t* a_pu32Error)
{
    std::vector<uint8_t> vu8;
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    *a_pu32Error = a_key.QueryValue(a_szName, &eType, &vu8);
    if (*a_pu32Error == 0 && (eType != OS_PLAT_REGTYPE_DWORD || vu8.size() != 4))
    {
        *a_pu32Error = 13;
    }
    if (*a_pu32Error != 0)
    {
        return false;
    }
    *a_pu32 = vu8[0] | vu8[1] << 8 | vu8[2] << 16 | static_cast<uint32_t>(vu8[3]) << 24;
    return true;
}

// Exactly the digits wanted (at most that many for an open count), hexadecimal.
const char* Hex(const char* a_sz, int a_iMin, int a_iMax, uint32_t* a_pu32)
{
    uint32_t u32 = 0;
    int i = 0;
    // The terminating zero is no hex digit, so the loop cannot run past the end of a short string.
    for (; i < a_iMax && std::isxdigit(static_cast<unsigned char>(a_sz[i])); ++i)
    {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(a_sz[i])));
        // Each digit shifts the sum by four bits: "1a2B" gives 0x1a2b, which is 6699.
        u32 = u32 * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (i < a_iMin)
    {
        return nullptr;
    }
    *a_pu32 = u32;
    // Returns the place after the digits, so the caller can go on to the next marker. A digit too
    // many stays in the text and makes that next comparison fail, as in "VID_12345&PID_".
    return a_sz + i;
}

bool ThreadRuns(COsThread* a_posthread)
{
    return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN;
}
} // namespace

// Splits a path such as "USB\VID_1234&PID_5678&REV_0100\ABC" into hardware
// "VID_1234&PID_5678&REV_0100" and instance "ABC", with ids 0x1234 and 0x5678 and revision 0x0100.
// Letter case does not matter in the markers. On false the result may be partly filled and must
// not be used.
bool COsUsbMonitor::ParseInstancePath(const char* a_szPath, OsUsbInstancePath* a_posusbinstancepath)
{
    if (!a_szPath || !a_posusbinstancepath || strncasecmp(a_szPath, "USB\\", 4) != 0)
    {
        return false;
    }
    std::memset(a_posusbinstancepath, 0, sizeof(*a_posusbinstancepath));
    const char* szHardware = a_szPath + 4;
    const char* szSlash = std::strchr(szHardware, '\\');
    // Exactly one backslash must follow the prefix, with text on both sides of it. ScanOne builds
    // registry key names from the two parts, so neither may be empty or hold a further level.
    if (!szSlash || szSlash == szHardware || szSlash[1] == 0 || std::strchr(szSlash + 1, '\\'))
    {
        return false;
    }
    const size_t sizetHardware = static_cast<size_t>(szSlash - szHardware);
    const size_t sizetInstance = std::strlen(szSlash + 1);
    if (sizetHardware >= sizeof(a_posusbinstancepath->szHardware) ||
        sizetInstance >= sizeof(a_posusbinstancepath->szInstance))
    {
        return false;
    }
    // The hardware part is copied without a terminator; the zero after it comes from the memset
    // above. The instance part brings its own.
    std::memcpy(a_posusbinstancepath->szHardware, szHardware, sizetHardware);
    std::memcpy(a_posusbinstancepath->szInstance, szSlash + 1, sizetInstance + 1);
    const char* sz = a_posusbinstancepath->szHardware;
    if (strncasecmp(sz, "VID_", 4) != 0 || !(sz = Hex(sz + 4, 4, 4, &a_posusbinstancepath->u32Vid)) ||
        strncasecmp(sz, "&PID_", 5) != 0 || !(sz = Hex(sz + 5, 4, 4, &a_posusbinstancepath->u32Pid)))
    {
        return false;
    }
    // The revision is optional and stays 0 when the marker is absent.
    if (strncasecmp(sz, "&REV_", 5) == 0)
    {
        if (!(sz = Hex(sz + 5, 1, 4, &a_posusbinstancepath->u32Revision)))
        {
            return false;
        }
    }
    // Further "&" parts after the ids are accepted and ignored. Anything else, such as a fifth
    // digit, makes the path invalid.
    return *sz == 0 || *sz == '&';
}

// The models list is only borrowed and the destructor leaves it alone, so it has to outlive the
// monitor. The cache belongs to the monitor and survives a stop and a new start.
COsUsbMonitor::COsUsbMonitor(COsDeviceList* a_posdevicelistModels)
    : m_posplatsyncStop(new OsPlatSync), m_posdevicelistModels(a_posdevicelistModels)
{
    m_posdevicelistCache = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (OsPlatSyncEventCreateLocal(m_posplatsyncStop) != OS_PLATSYNC_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
        return;
    }
    // Reached only with a working stop event. MonitorStart refuses to run without it, since the
    // thread could not be woken from its endless wait.
    m_blValid = true;
}

COsUsbMonitor::~COsUsbMonitor()
{
    // The thread goes first: it uses both the cache and the stop event, which are released next.
    MonitorStop();
    OS_USB_DELETE(m_posdevicelistCache);
    OsPlatSyncClose(m_posplatsyncStop);
    delete m_posplatsyncStop;
}

// Starts the thread once. A second call fails until MonitorStop has run, and a failed start leaves
// no thread object behind, so it can be tried again.
EOSSTS COsUsbMonitor::MonitorStart(OsUsbMonitorCallback a_pfnCallback, uintptr_t a_uptrUser)
{
    if (!m_blValid || m_posthread)
    {
        return OS_STS_FAILURE;
    }
    // The callback and its argument are stored before the thread starts, because the thread reads
    // them without a lock.
    m_pfnCallback = a_pfnCallback;
    m_uptrUser = a_uptrUser;
    OsUsbScannerIdsInstall(m_posdevicelistModels);
    // MonitorStop leaves the event set. Without this reset, a thread started again would end at
    // its first wait.
    OsPlatSyncEventReset(m_posplatsyncStop);
    m_posthread = OS_USB_NEW(COsThread, "COsThread");
    if (!m_posthread)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    if (m_posthread->Start("usbmonitornew", MonitorThread, this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorStart: thread start failed...");
        OS_USB_DELETE(m_posthread);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbMonitor::MonitorStop()
{
    if (!m_posthread)
    {
        return OS_STS_SUCCESS;
    }
    // The event comes before Stop because the thread may be in a wait without a time limit, or in
    // one of its pauses, where it does not look at its command.
    OsPlatSyncEventSet(m_posplatsyncStop);
    m_posthread->Stop(true, 10000);
    OS_USB_DELETE(m_posthread);
    return OS_STS_SUCCESS;
}

// Builds a separate list from the cache, which the caller then owns. Null stands for an empty
// cache as well as for a failed copy; a partial list is never returned.
COsDeviceList* COsUsbMonitor::CacheGetSnapshot()
{
    if (!m_posdevicelistCache)
    {
        return nullptr;
    }
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return nullptr;
    }
    bool blAny = false;
    bool blFailed = false;
    for (OsUsbFind* p = m_posdevicelistCache->LinkGetFirstAndLock("COsUsbMonitor::CacheGetSnapshot", __FILE_NAME__,
                                                                  __LINE__);
         p; p = m_posdevicelistCache->LinkGetNext(p))
    {
        blAny = true;
        if (!posdevicelist->LinkCreate(p))
        {
            OS_LOG(OS_LOG_WARNING, "LinkCreate failed...");
            blFailed = true;
            break;
        }
    }
    // Needed for an empty cache too, as LinkGetFirstAndLock takes the lock even when it finds no
    // entry.
    m_posdevicelistCache->LinkUnlock();
    if (!blAny || blFailed)
    {
        // The return below counts on OS_USB_DELETE setting the pointer to null.
        OS_USB_DELETE(posdevicelist);
    }
    return posdevicelist;
}

// Bridges the removal pass of the device list to the owner's callback: a_pvUser carries the
// monitor, from which the callback and its own argument are taken.
void COsUsbMonitor::RemoveThunk(OsUsbFind* a_posusbfind, void* a_pvUser)
{
    auto* posusbmonitor = static_cast<COsUsbMonitor*>(a_pvUser);
    if (posusbmonitor->m_pfnCallback)
    {
        posusbmonitor->m_pfnCallback(a_posusbfind, posusbmonitor->m_uptrUser);
    }
}

// Brings the cache in line with a finished scan by marking and sweeping. With A and B cached and B
// and C scanned, B is marked found, C is added, A is reported and removed, usb.list is written,
// and C is reported last. Devices missing from the scan count as unplugged, so only a complete
// scan may be passed in.
void COsUsbMonitor::UpdateCache(COsDeviceList* a_posdevicelistScan)
{
    if (!m_posdevicelistCache || !a_posdevicelistScan)
    {
        return;
    }
    m_posdevicelistCache->DeviceFoundClearAll();
    for (OsUsbFind* pscan = a_posdevicelistScan->LinkGetFirstAndLock("COsUsbMonitor::UpdateCache", __FILE_NAME__,
                                                                     __LINE__);
         pscan; pscan = a_posdevicelistScan->LinkGetNext(pscan))
    {
        // DeviceFind leaves the cache locked whether or not it finds a match, so both paths below
        // must unlock it.
        OsUsbFind* pcached = m_posdevicelistCache->DeviceFind("COsUsbMonitor::UpdateCache", __FILE_NAME__, __LINE__,
                                                              pscan, false, false);
        // A scanner that came back under another device file (a re-plug gets
        // a new address, and a quick one falls into a single scan) is a new
        // device: the old entry stays unfound and is reported removed, the
        // new one is added, so every list and client learns the new name.
        if (pcached && std::strcmp(pcached->szDevicefilename, pscan->szDevicefilename) != 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::UpdateCache: %s is now %s...",
                       pcached->szDevicefilename, pscan->szDevicefilename);
            pcached = nullptr;
        }
        if (pcached)
        {
            // The mark is set while the lock is still held, as pcached points into the list.
            pcached->bFound = 1;
            m_posdevicelistCache->LinkUnlock();
            continue;
        }
        m_posdevicelistCache->LinkUnlock();
        OsUsbFind osusbfind;
        // With no matching model the record keeps zeros wherever the scan supplies nothing.
        std::memset(&osusbfind, 0, sizeof(osusbfind));
        if (m_posdevicelistModels)
        {
            OsUsbFind* pmodel = m_posdevicelistModels->DeviceFind("COsUsbMonitor::UpdateCache", __FILE_NAME__,
                                                                  __LINE__, pscan, false, false);
            if (pmodel)
            {
                // The model's data goes in first and the scan's is applied over it, so what was
                // read from the device itself has the last word.
                OsUsbFindAssign(&osusbfind, pmodel);
            }
            m_posdevicelistModels->LinkUnlock();
        }
        OsUsbFindCopy(&osusbfind, pscan);
        // The flags are set after the copy, which could otherwise overwrite them. bFound keeps the
        // new entry from being swept out below, and lPnp of 1 marks it as not yet announced.
        osusbfind.bValid = 1;
        osusbfind.bFound = 1;
        osusbfind.lPnp = 1;
        if (!m_posdevicelistCache->LinkCreate(&osusbfind))
        {
            OS_LOG(OS_LOG_ERROR, "LinkCreate failed...");
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns add usb %04x/%04x rev=%04x sn=%s %s %s", osusbfind.lVid,
                   osusbfind.lPid, osusbfind.lRevision, osusbfind.szUsbSerialNumber, osusbfind.szDeviceFriendlyName,
                   osusbfind.szDevicefilename);
    }
    a_posdevicelistScan->LinkUnlock();

    // Removals first, each reported while its entry is still cached.
    m_posdevicelistCache->DeviceFoundRemoveIfNotFound(RemoveThunk, this);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::UpdateCache: updating usb.list...");
    // Written between the two rounds of reports: removals have been told by now, and additions are
    // told only once the file has been updated.
    COsDeviceList::UpdateFile("usb.list", m_posdevicelistCache, nullptr, false, __FILE_NAME__, __LINE__);
    // Without a callback the new entries keep lPnp at 1, so they are still announced if the
    // monitor is later started again with one.
    if (!m_pfnCallback)
    {
        return;
    }
    for (OsUsbFind* p = m_posdevicelistCache->LinkGetFirstAndLock("COsUsbMonitor::UpdateCache", __FILE_NAME__,
                                                                  __LINE__);
         p; p = m_posdevicelistCache->LinkGetNext(p))
    {
        if (p->lPnp == 1)
        {
            // Runs on the monitor thread with the cache locked. The mark is cleared only
            // afterwards, so the callback still sees lPnp as 1 and each entry is announced once.
            m_pfnCallback(p, m_uptrUser);
            p->lPnp = 0;
        }
    }
    m_posdevicelistCache->LinkUnlock();
}

// Sleeps for the given time, but returns true at once when the stop event is set; false means that
// the time ran out. The monitor thread uses it for its pauses so that MonitorStop need not wait
// for them.
bool COsUsbMonitor::StopSignalled(uint32_t a_u32TimeoutMs)
{
    OsPlatWaitItem osplatwaititem;
    osplatwaititem.posplatsync = m_posplatsyncStop;
    return OsPlatWaitAny(&osplatwaititem, 1, OsPlatSleepScaleMs(a_u32TimeoutMs), nullptr) == 0;
}

// Calls Run again for as long as it asks for a restart, with a pause between the rounds. The cache
// is kept over a restart, so the next scan reports only what differs.
int32_t COsUsbMonitor::MonitorThread(COsThread* a_posthread)
{
    auto* posusbmonitor = static_cast<COsUsbMonitor*>(a_posthread->GetArg());
    bool blEnd = false;
    while (posusbmonitor->Run(a_posthread, &blEnd) && !blEnd)
    {
        // The list key vanished: wait for it to come back.
        if (posusbmonitor->StopSignalled(RESTART_MS))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
            break;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: restart...");
    }
    return 0;
}

// Waits for the key to exist, arms the watch, then alternates between waiting and scanning. True
// asks MonitorThread for a fresh start, which opens the key and arms the watch anew; false ends
// the thread. Each way out with false also sets a_pblEnd.
bool COsUsbMonitor::Run(COsThread* a_posthread, bool* a_pblEnd)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: running...");
    COsDeviceList* posdevicelistScan = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelistScan)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
        *a_pblEnd = true;
        return false;
    }
    COsPlatRegKey osplatregkey;
    for (;;)
    {
        uint32_t u32Error = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY);
        if (u32Error == 0)
        {
            break;
        }
        // Error 2 is the "not found" case and is worth waiting for. Other errors end the monitor
        // for good.
        if (u32Error != 2)
        {
            OS_LOG(OS_LOG_ERROR,
                   "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed "
                   "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
                   static_cast<int>(u32Error));
            OS_USB_DELETE(posdevicelistScan);
            *a_pblEnd = true;
            return false;
        }
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW not found "
                   "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
                   static_cast<int>(u32Error));
        if (StopSignalled(RESTART_MS))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
            OS_USB_DELETE(posdevicelistScan);
            *a_pblEnd = true;
            return false;
        }
    }
    // The watch is armed before the count is read, from a fresh open (a key
    // holds the values of its open): a scanner plugged in between is then
    // either counted or reported by the watch, never missed.
    COsPlatRegWatch osplatregwatch;
    uint32_t u32Error = osplatregwatch.Start(osplatregkey, true);
    if (u32Error == 0)
    {
        u32Error = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY);
    }
    uint32_t u32Count = 0;
    bool blRestart = false;
    // If an earlier step failed, ReadDword is not called and u32Error keeps that step's code for
    // the log.
    if (u32Error != 0 || !ReadDword(osplatregkey, "Count", &u32Count, &u32Error))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegNotifyChangeKeyValue failed...%d",
               static_cast<int>(u32Error));
        blRestart = true;
    }
    while (!blRestart && !*a_pblEnd)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: waiting for an event...%u", u32Count);
        // The count only decides whether the first round waits. With two devices present at the
        // start it is 2 and the scan runs at once; from then on it is 0 and each round waits for a
        // change.
        if (u32Count == 0)
        {
            OsPlatWaitItem aosplatwaititem[2];
            // The stop event stands first, so index 0 from the wait means stop.
            aosplatwaititem[0].posplatsync = m_posplatsyncStop;
            aosplatwaititem[1].iFd = osplatregwatch.Fd();
            int iWoken = OsPlatWaitAny(aosplatwaititem, 2, OS_PLATWAIT_INFINITE, nullptr);
            if (iWoken == 0)
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
                *a_pblEnd = true;
                break;
            }
            if (!ThreadRuns(a_posthread))
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
                *a_pblEnd = true;
                break;
            }
            // A zero timeout only asks whether the wake-up was a real change; any result but 0
            // leads back to the wait.
            int iChanged = osplatregwatch.Wait(0);
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: waking up...%u %d", u32Count,
                       iChanged);
            if (iChanged != 0)
            {
                continue; // the source's event changed nothing
            }
            // Let the burst of changes settle (the stop event cuts the pause short).
            if (StopSignalled(SETTLE_MS))
            {
                *a_pblEnd = true;
                break;
            }
        }
        else
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: skipped the wait...%u", 2u);
        }
        // Checked again for both branches, as the first round gets here without having waited.
        if (!ThreadRuns(a_posthread))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
            *a_pblEnd = true;
            break;
        }
        // An aborted scan never reaches UpdateCache. Its half-filled list would make the devices
        // not yet visited look unplugged.
        if (!Scan(a_posthread, posdevicelistScan, &blRestart))
        {
            *a_pblEnd = !blRestart;
            break;
        }
        u32Count = 0;
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: updating our cache...");
        UpdateCache(posdevicelistScan);
        // The list is reused for the next round, and entries left in it would keep unplugged
        // devices alive in the cache.
        posdevicelistScan->LinkRemoveAll();
    }
    OS_USB_DELETE(posdevicelistScan);
    return blRestart;
}

// Fills the list with the devices that can be used at present. False means the scan is incomplete:
// with a_pblRestart set, the key or its count has gone and Run should start over; otherwise the
// thread is to end.
bool COsUsbMonitor::Scan(COsThread* a_posthread, COsDeviceList* a_posdevicelistScan, bool* a_pblRestart)
{
    // The list is read afresh: a key's values are those of its open.
    COsPlatRegKey osplatregkey;
    uint32_t u32Error = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY);
    uint32_t u32Count = 0;
    if (u32Error != 0 || !ReadDword(osplatregkey, "Count", &u32Count, &u32Error))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d",
               static_cast<int>(u32Error));
        *a_pblRestart = u32Error == 2;
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: number of devices to check...%u", u32Count);
    // Entries are named by decimal index, so a count of 3 reads "0", "1" and "2".
    for (uint32_t u32Index = 0; u32Index < u32Count; ++u32Index)
    {
        if (!ThreadRuns(a_posthread))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
            return false;
        }
        char szName[16];
        char szPath[256];
        std::snprintf(szName, sizeof(szName), "%u", u32Index);
        if (!ReadText(osplatregkey, szName, szPath, sizeof(szPath), &u32Error))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x",
                   static_cast<int>(u32Error), u32Error);
            // One unreadable entry does not stop the scan. The device is merely absent from the
            // result, so UpdateCache reports it removed if it was cached.
            continue;
        }
        OsUsbFind osusbfind;
        bool blEnd = false;
        // The record is uninitialized until ScanOne returns true, so LinkCreate must stay behind
        // that test.
        if (ScanOne(a_posthread, szPath, &osusbfind, &blEnd) && !a_posdevicelistScan->LinkCreate(&osusbfind))
        {
            OS_LOG_DBG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: LinkCreate failed...");
        }
        // Tells a stop request from a device that was just skipped; both come back as false from
        // ScanOne.
        if (blEnd)
        {
            return false;
        }
    }
    return true;
}

// Follows one device through the registry: the instance path leads to its key under Enum\Usb, the
// "Driver" value there to a key under Control\Class, and "CreateFileName" there to the device
// file. False skips the device, unless a_pblEnd is set, which ends the whole scan. The record is
// written only after each check has passed.
bool COsUsbMonitor::ScanOne(COsThread* a_posthread, const char* a_szPath, OsUsbFind* a_posusbfind, bool* a_pblEnd)
{
    // "USB\<hardware>\<instance>": the ids are read where their markers stand,
    // after the prefix and the length have been checked.
    OsUsbInstancePath osusbinstancepath;
    if (!ParseInstancePath(a_szPath, &osusbinstancepath))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: bad instance path...<%s>", a_szPath);
        return false;
    }
    const std::string strHardwareKey = std::string("SYSTEM\\CurrentControlSet\\Enum\\Usb\\") + osusbinstancepath.szHardware;
    COsPlatRegKey keyHardware;
    COsPlatRegKey keyInstance;
    if (keyHardware.Open(OS_PLAT_REGHIVE_LOCALMACHINE, strHardwareKey.c_str()) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s)...",
               strHardwareKey.c_str());
        return false;
    }
    if (keyInstance.OpenSubKey(keyHardware, osusbinstancepath.szInstance) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed (%s\\%s)...",
               strHardwareKey.c_str(), osusbinstancepath.szInstance);
        return false;
    }
    char szDriver[256];
    uint32_t u32Error = 0;
    if (!ReadText(keyInstance, "Driver", szDriver, sizeof(szDriver), &u32Error))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\%s\\Driver)",
               static_cast<int>(u32Error), u32Error, strHardwareKey.c_str(), osusbinstancepath.szInstance);
        return false;
    }
    // The Driver value is itself a path relative to the Class key, so it is appended as it stands.
    const std::string strClassKey = std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + szDriver;
    COsPlatRegKey keyClass;
    if (keyClass.Open(OS_PLAT_REGHIVE_LOCALMACHINE, strClassKey.c_str()) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed... (%s)",
               strClassKey.c_str());
        return false;
    }

    // The device file, which the driver may write a moment after the rest:
    // read at least once, then once a second until the configured time ran
    // out. A device still without one is skipped at once: there is nothing
    // to open.
    long lRetryMs = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, FORCE_RETRY_CREATEFILENAME)
                             : static_cast<long>(CREATEFILENAME_DEFAULT_MS);
    // Zero or a negative setting means a single read without waiting.
    const uint32_t u32RetryMs = lRetryMs > 0 ? OsPlatSleepScaleMs(static_cast<uint32_t>(lRetryMs)) : 0;
    // Widened before the multiplication: 15000 ms are 15,000,000,000 ns, which does not fit in 32
    // bits.
    const int64_t i64Until = OsPlatMonotonicNs() + static_cast<int64_t>(u32RetryMs) * 1000000;
    char szCreateFileName[256] = "";
    for (;;)
    {
        if (ReadText(keyClass, "CreateFileName", szCreateFileName, sizeof(szCreateFileName), &u32Error))
        {
            break;
        }
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\CreateFileName)",
               static_cast<int>(u32Error), u32Error, strClassKey.c_str());
        // Only a missing value can still turn up. A wrong type or an overlong name would not get
        // better by waiting, so the device is skipped.
        if (u32Error != 2)
        {
            return false;
        }
        if (OsPlatMonotonicNs() >= i64Until)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: no CreateFileName, skipping...(%s)",
                   strClassKey.c_str());
            return false;
        }
        if (StopSignalled(CREATEFILENAME_STEP_MS) || !ThreadRuns(a_posthread))
        {
            *a_pblEnd = true;
            return false;
        }
        keyClass.Open(OS_PLAT_REGHIVE_LOCALMACHINE, strClassKey.c_str()); // a fresh look at the key
    }
    // Only this copy is lowered for the search; the name is used further on as the registry spells
    // it.
    std::string strLower = szCreateFileName;
    for (char& c : strLower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (strLower.find("usbscan") == std::string::npos)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: Bad registry entry for CreateFileName...(%s\\%s)",
               strClassKey.c_str(), szCreateFileName);
        return false;
    }

    // The channel alignment of the device file: answered from the device's
    // endpoints without opening it, so a device another process has open is
    // seen as well; a file that leads to no device is stale.
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsUsbMonitor::MonitorThread: %d - %s %d...", 1, szCreateFileName,
               OsUsbFileFlagSessionAware());
    OsPlatUsbChannelAlign osplatusbchannelalign;
    eosplatusb eosplatusb = OsPlatUsbQueryChannelAlign(szCreateFileName, &osplatusbchannelalign);
    if (eosplatusb != OS_PLATUSB_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename...%s (%s)",
               szCreateFileName, OsPlatUsbOutcomeName(eosplatusb));
        return false;
    }
    uint32_t u32Alignment = osplatusbchannelalign.u32ReadDataAlignment;
    // The alignment serves as the packet size from which the USB version is derived below. A
    // reported 8 becomes 64, while 512 stays as it is.
    if (u32Alignment < 64)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u",
               u32Alignment);
        u32Alignment = 64;
    }

    std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    a_posusbfind->eosusbwire = OS_USBWIRE_USB;
    a_posusbfind->lVid = osusbinstancepath.u32Vid;
    a_posusbfind->lPid = osusbinstancepath.u32Pid;
    a_posusbfind->lRevision = osusbinstancepath.u32Revision;
    a_posusbfind->eosusbversion = OsPlatUsbSpeedFromPacket(u32Alignment);
    // Cut to 31 characters. UpdateCache compares this field to notice a new device file, and both
    // sides of that comparison have been cut the same way.
    std::snprintf(a_posusbfind->szDevicefilename, sizeof(a_posusbfind->szDevicefilename), "%.31s", szCreateFileName);
    // The instance part of the path stands in for the serial number in both fields, cut to 63
    // characters.
    std::snprintf(a_posusbfind->szUsbSerialNumber, sizeof(a_posusbfind->szUsbSerialNumber), "%.63s",
                  osusbinstancepath.szInstance);
    std::snprintf(a_posusbfind->szSerialNumber, sizeof(a_posusbfind->szSerialNumber), "%.63s",
                  osusbinstancepath.szInstance);
    a_posusbfind->bValid = 1;
    a_posusbfind->bFound = 1;
    return true;
}
