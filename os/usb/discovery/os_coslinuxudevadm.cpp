// The udevadm monitor: a thread that runs "udevadm monitor --udev
// --property" (line-buffered through stdbuf) and turns its events into
// device records. The USB monitor keeps the caller's list and "usb.list" up
// to date; the network monitor keeps an adapter list of its own and
// "nic.list" (os_coslinuxniclist.cpp). Every record goes to the callback.
//
// Start: MonitorStart starts the thread and waits, with a time-out, until the
// thread reports that the tool runs or that it could not start it. The USB
// monitor then lists the devices present (lsusb) into the caller's list and
// only then lets the thread apply events, which wait in the tool's pipe
// meanwhile, so that an event never comes before the device it concerns.
// Stop: MonitorStop cancels the thread's read, waits for the thread to end,
// then kills and reaps the tool.
#include "os_coslinuxdiscovery.h"

#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslinuxudevadmimpl.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_cosxmltask.h"

#include <chrono>
#include <cstring>

namespace
{
// How long MonitorStart waits for the thread to report.
constexpr int32_t OS_UDEVADM_STARTMS = 10000;
// How long MonitorStop waits for the tool's end and for the thread's.
constexpr uint32_t OS_UDEVADM_KILLMS = 5000;
constexpr int32_t OS_UDEVADM_STOPMS = 70000;
// Bytes of the adapter-list text.
constexpr uint32_t OS_UDEVADM_NICTEXT = 65536;

// The same USB device: ids and serial number alike.
bool SameUsbDevice(const OsUsbFind& a_r, const OsUsbFind& a_k)
{
    return a_r.eosusbwire == a_k.eosusbwire && a_r.lVid == a_k.lVid && a_r.lPid == a_k.lPid &&
           std::strcmp(a_r.szSerialNumber, a_k.szSerialNumber) == 0;
}

// Appends the record unless the list holds that device already.
void AddUsbDevice(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind)
{
    OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("COsLinuxUdevadm::MonitorUdevadm", __FILE_NAME__, __LINE__);
    for (; p && !SameUsbDevice(*p, *a_posusbfind); p = a_posdevicelist->LinkGetNext(p))
    {
    }
    a_posdevicelist->LinkUnlock();
    if (!p && !a_posdevicelist->LinkCreate(a_posusbfind))
    {
        OS_LOG(OS_LOG_ERROR, "Add failed...");
    }
}

// Removes the adapter of the record's interface name, when the list has it.
void RemoveAdapter(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind)
{
    OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("COsLinuxUdevadm::MonitorUdevadmNic", __FILE_NAME__, __LINE__);
    for (; p && std::strcmp(p->szNicFriendlyName, a_posusbfind->szNicFriendlyName) != 0;
         p = a_posdevicelist->LinkGetNext(p))
    {
    }
    if (p)
    {
        a_posdevicelist->m_poslnk->LinkRemove(p, false, false);
    }
    a_posdevicelist->LinkUnlock();
}

// Spawns the monitor tool unless a stop has begun: true when it runs.
bool SpawnTool(COsLinuxUdevadmImpl* a_pimpl)
{
    char szStdbuf[512];
    char szUdevadm[512];
    OsLinuxToolPath(OS_LINUXTOOL_STDBUF, szStdbuf, sizeof(szStdbuf));
    OsLinuxToolPath(OS_LINUXTOOL_UDEVADM, szUdevadm, sizeof(szUdevadm));
    // stdbuf starts and only then finds its command missing: a missing tool
    // is found here, so that the start fails instead of a thread that ends.
    if (!OsFileExists(szUdevadm))
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...<%s>", szUdevadm);
        return false;
    }
    std::lock_guard<std::mutex> lock(a_pimpl->m_mutexState);
    if (a_pimpl->m_blStopping)
    {
        return false;
    }
    if (a_pimpl->m_posthreadTool->Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_NOWINDOW, szStdbuf,
                                        szStdbuf, "-oL", "-eL", szUdevadm, "monitor", "--udev", "--property",
                                        nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
        return false;
    }
    a_pimpl->m_blSpawned = true;
    return true;
}

// The start of both thread procedures: spawn, report, wait for the seeding.
// False when the thread is to end.
bool ThreadBegin(COsLinuxUdevadmImpl* a_pimpl)
{
    if (!SpawnTool(a_pimpl))
    {
        a_pimpl->SetStarted(COsLinuxUdevadmImpl::FAILED);
        return false;
    }
    a_pimpl->SetStarted(COsLinuxUdevadmImpl::RUNNING);
    std::unique_lock<std::mutex> lock(a_pimpl->m_mutexState);
    a_pimpl->m_condvarState.wait(lock, [a_pimpl] { return a_pimpl->m_blSeeded || a_pimpl->m_blStopping; });
    return !a_pimpl->m_blStopping;
}

bool Stopping(COsLinuxUdevadmImpl* a_pimpl)
{
    std::lock_guard<std::mutex> lock(a_pimpl->m_mutexState);
    return a_pimpl->m_blStopping;
}

// Writes "nic.list" when the adapter-list text differs from the one last
// written; what was written is remembered only after the write succeeded,
// so a failed write is tried again at the next event.
void UpdateNicList(COsLinuxUdevadmImpl* a_pimpl, COsXmlTask* a_posxmltask)
{
    std::string strText;
    if (!OsLinuxNicListText(a_pimpl->m_posdevicelistAdapters, a_posxmltask, &strText))
    {
        return;
    }
    uint16_t u16Checksum =
        static_cast<uint16_t>(COsMem::OsMemChecksum(strText.data(), static_cast<int32_t>(strText.size())));
    // The 16-bit sum alone misses changes that only move bytes: the text decides.
    if (a_pimpl->m_blNicWritten && u16Checksum == a_pimpl->m_u16NicChecksum && strText == a_pimpl->m_strNicText)
    {
        return;
    }
    char szPath[512];
    OsUsbListsFile(szPath, sizeof(szPath), "nic.list", false, true);
    if (!szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no lists folder for nic.list...");
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", strText.c_str());
    EOSSTS eossts = OsLogWriteFile(szPath, strText.c_str(), false, false, 10000);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...%d", eossts);
        return;
    }
    a_pimpl->m_u16NicChecksum = u16Checksum;
    a_pimpl->m_strNicText = strText;
    a_pimpl->m_blNicWritten = true;
}

// Reads the tool's events until it ends, the read fails or a stop begins:
// each complete record goes to the handler, then to the callback.
template <typename H>
void ReadEvents(COsLinuxUdevadmImpl* a_pimpl, bool (COsLinuxUdevadmImpl::*a_pfnParse)(OsUsbFind*, const char*),
                H a_handler)
{
    COsLinuxToolLines oslinuxtoollines(a_pimpl->m_posthreadTool);
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    char szLine[512];
    while (oslinuxtoollines.Next(szLine, OS_THREAD_INFINITE) == OS_STS_SUCCESS && !Stopping(a_pimpl))
    {
        if (!(a_pimpl->*a_pfnParse)(&osusbfind, szLine))
        {
            continue;
        }
        a_handler(&osusbfind);
        a_pimpl->Callback(&osusbfind);
        std::memset(&osusbfind, 0, sizeof(osusbfind));
    }
}

int32_t MonitorUdevadmUsb(COsThread* a_posthread)
{
    auto* pimpl = static_cast<COsLinuxUdevadmImpl*>(a_posthread->GetArg());
    if (!ThreadBegin(pimpl))
    {
        return 0;
    }
    ReadEvents(pimpl, &COsLinuxUdevadmImpl::ParseLineUsb, [pimpl](OsUsbFind* a_posusbfind) {
        COsDeviceList* posdevicelist = pimpl->m_posdevicelistMonitored;
        if (!posdevicelist)
        {
            return;
        }
        if (a_posusbfind->lPnp == 1)
        {
            AddUsbDevice(posdevicelist, a_posusbfind);
        }
        else if (a_posusbfind->lPnp == 2)
        {
            posdevicelist->LinkFree(a_posusbfind, true);
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating usb.list...");
        COsDeviceList::UpdateFile("usb.list", posdevicelist, nullptr, false, __FILE_NAME__, __LINE__);
    });
    return 0;
}

int32_t MonitorUdevadmNic(COsThread* a_posthread)
{
    auto* pimpl = static_cast<COsLinuxUdevadmImpl*>(a_posthread->GetArg());
    COsXmlTask* posxmltask = OS_USB_NEW(COsXmlTask, "COsXmlTask", nullptr, OS_UDEVADM_NICTEXT);
    if (!posxmltask)
    {
        pimpl->SetStarted(COsLinuxUdevadmImpl::FAILED);
        return 0;
    }
    if (ThreadBegin(pimpl))
    {
        ReadEvents(pimpl, &COsLinuxUdevadmImpl::ParseLineNic, [pimpl, posxmltask](OsUsbFind* a_posusbfind) {
            COsDeviceList* posdevicelist = pimpl->m_posdevicelistAdapters;
            if (a_posusbfind->lPnp == 1 || a_posusbfind->lPnp == 2)
            {
                // An interface name is one adapter: a new add replaces it.
                RemoveAdapter(posdevicelist, a_posusbfind);
            }
            if (a_posusbfind->lPnp == 1 && !posdevicelist->LinkCreate(a_posusbfind))
            {
                OS_LOG(OS_LOG_ERROR, "Add failed...");
            }
            UpdateNicList(pimpl, posxmltask);
        });
    }
    OS_USB_DELETE(posxmltask);
    return 0;
}

// Lists the devices present into the monitored list, hands each to the
// callback and writes usb.list.
void Seed(COsLinuxUdevadmImpl* a_pimpl)
{
    COsLinuxUdevadmImpl* pimpl = a_pimpl;
    COsDeviceList* posdevicelistFound = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    COsLinuxLsUsb* poslinuxlsusb = OS_USB_NEW(COsLinuxLsUsb, "COsLinuxLsUsb", pimpl->m_posdevicelistFilter);
    if (!posdevicelistFound || !poslinuxlsusb)
    {
        OS_USB_DELETE(posdevicelistFound);
        OS_USB_DELETE(poslinuxlsusb);
        return;
    }
    for (OsUsbOpen* p = poslinuxlsusb->GetFirstAndLock(); p; p = poslinuxlsusb->GetNext(p))
    {
        posdevicelistFound->LinkCreate(&p->osusbfind);
    }
    poslinuxlsusb->Unlock();
    OS_USB_DELETE(poslinuxlsusb);
    // The devices present enter the monitored list, so that the list (and
    // usb.list written from it) holds them before the first event.
    for (OsUsbFind* p = posdevicelistFound->LinkGetFirstAndLock("COsLinuxUdevadm::MonitorStart", __FILE_NAME__,
                                                                __LINE__);
         p; p = posdevicelistFound->LinkGetNext(p))
    {
        if (pimpl->m_posdevicelistMonitored)
        {
            AddUsbDevice(pimpl->m_posdevicelistMonitored, p);
        }
        OsUsbFind osusbfind = *p;
        pimpl->Callback(&osusbfind);
    }
    posdevicelistFound->LinkUnlock();
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsLinuxUdevadm::MonitorStart: updating usb.list...");
    COsDeviceList::UpdateFile("usb.list",
                              pimpl->m_posdevicelistMonitored ? pimpl->m_posdevicelistMonitored : posdevicelistFound,
                              nullptr, false, __FILE_NAME__, __LINE__);
    OS_USB_DELETE(posdevicelistFound);
}

} // namespace

void COsLinuxUdevadmImpl::SetStarted(int32_t a_i32Started)
{
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        m_i32Started = a_i32Started;
    }
    m_condvarState.notify_all();
}

void COsLinuxUdevadmImpl::Callback(OsUsbFind* a_posusbfind)
{
    if (!m_pfnCallback)
    {
        return;
    }
    OsSpinLock(&m_lockCallback);
    m_pfnCallback(a_posusbfind, m_pvUser);
    OsSpinUnlock(&m_lockCallback);
}

COsLinuxUdevadm::COsLinuxUdevadm(COsDeviceList* a_posdevicelistFilter)
    : m_poslinuxudevadmimpl(OS_USB_NEW(COsLinuxUdevadmImpl, "COsLinuxUdevadmImpl"))
{
    if (m_poslinuxudevadmimpl)
    {
        m_poslinuxudevadmimpl->m_posdevicelistFilter = a_posdevicelistFilter;
    }
}

COsLinuxUdevadm::~COsLinuxUdevadm()
{
    MonitorStop();
    OS_USB_DELETE(m_poslinuxudevadmimpl);
}

COsDeviceList* COsLinuxUdevadm::GetAdapterList()
{
    return m_poslinuxudevadmimpl ? m_poslinuxudevadmimpl->m_posdevicelistAdapters : nullptr;
}

bool COsLinuxUdevadm::ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine)
{
    return m_poslinuxudevadmimpl && m_poslinuxudevadmimpl->ParseLineUsb(a_posusbfind, a_szLine);
}

bool COsLinuxUdevadm::ParseLineNic(OsUsbFind* a_posusbfind, const char* a_szLine)
{
    return m_poslinuxudevadmimpl && m_poslinuxudevadmimpl->ParseLineNic(a_posusbfind, a_szLine);
}

bool COsLinuxUdevadm::AddSsids(const char* a_szInterface, COsXmlTask* a_posxmltask)
{
    return OsLinuxAddSsids(a_szInterface, a_posxmltask);
}

bool COsLinuxUdevadm::MonitorStart(int32_t a_eoslinuxudevadmmode, COsDeviceList* a_posdevicelistMonitored,
                                   OsLinuxUdevadmCallback a_pfnCallback, void* a_pvUser)
{
    COsLinuxUdevadmImpl* pimpl = m_poslinuxudevadmimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> no implementation...");
        return false;
    }
    if (pimpl->m_posthreadMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: already started...");
        return false;
    }
    bool blUsb = a_eoslinuxudevadmmode == OS_UDEVADMMODE_USB;
    pimpl->m_eoslinuxudevadmmode = a_eoslinuxudevadmmode;
    pimpl->m_posdevicelistMonitored = blUsb ? a_posdevicelistMonitored : nullptr;
    pimpl->m_pfnCallback = a_pfnCallback;
    pimpl->m_pvUser = a_pvUser;
    pimpl->m_i32Started = COsLinuxUdevadmImpl::STARTING;
    pimpl->m_blSpawned = pimpl->m_blStopping = pimpl->m_blSeeded = false;
    pimpl->m_bInEvent = 0;
    pimpl->m_blNicWritten = false;
    pimpl->m_strNicText.clear();
    pimpl->m_posthreadTool = OS_USB_NEW(COsThread, "COsThread");
    pimpl->m_posthreadMonitor = OS_USB_NEW(COsThread, "COsThread");
    if (!blUsb)
    {
        pimpl->m_posdevicelistAdapters = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    }
    if (!pimpl->m_posthreadTool || !pimpl->m_posthreadMonitor || (!blUsb && !pimpl->m_posdevicelistAdapters))
    {
        MonitorStop();
        return false;
    }
    if (pimpl->m_posthreadMonitor->Start(blUsb ? "MonitorUdevadmUsb" : "MonitorUdevadmNic",
                                         blUsb ? MonitorUdevadmUsb : MonitorUdevadmNic, pimpl) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WARNING, "Start failed...");
        MonitorStop();
        return false;
    }
    bool blRunning;
    {
        std::unique_lock<std::mutex> lock(pimpl->m_mutexState);
        pimpl->m_condvarState.wait_for(lock, std::chrono::milliseconds(OS_UDEVADM_STARTMS),
                                       [pimpl] { return pimpl->m_i32Started != COsLinuxUdevadmImpl::STARTING; });
        blRunning = pimpl->m_i32Started == COsLinuxUdevadmImpl::RUNNING;
    }
    if (!blRunning)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStart: the monitor did not start...");
        MonitorStop();
        return false;
    }
    if (blUsb)
    {
        Seed(pimpl);
    }
    {
        std::lock_guard<std::mutex> lock(pimpl->m_mutexState);
        pimpl->m_blSeeded = true;
    }
    pimpl->m_condvarState.notify_all();
    return true;
}

void COsLinuxUdevadm::MonitorStop()
{
    COsLinuxUdevadmImpl* pimpl = m_poslinuxudevadmimpl;
    if (!pimpl || (!pimpl->m_posthreadTool && !pimpl->m_posthreadMonitor))
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pimpl->m_mutexState);
        pimpl->m_blStopping = true;
        if (pimpl->m_blSpawned)
        {
            pimpl->m_posthreadTool->SpawnSignal();
        }
    }
    pimpl->m_condvarState.notify_all();
    if (pimpl->m_posthreadMonitor)
    {
        pimpl->m_posthreadMonitor->Stop(false, OS_UDEVADM_STOPMS);
        if (pimpl->m_posthreadMonitor->IsAlive() == 2)
        {
            // The thread still uses the tool, the lists and this state: they
            // stay for it, and the monitor is left without them.
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStop: the monitor thread did not end, left...");
            m_poslinuxudevadmimpl = nullptr;
            return;
        }
    }
    // The thread is gone: the tool is killed and reaped here.
    if (pimpl->m_posthreadTool && pimpl->m_posthreadTool->SpawnKill(OS_UDEVADM_KILLMS) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsLinuxUdevadm::MonitorStop: the tool did not end...");
    }
    OS_USB_DELETE(pimpl->m_posthreadMonitor);
    OS_USB_DELETE(pimpl->m_posthreadTool);
    OS_USB_DELETE(pimpl->m_posdevicelistAdapters);
    pimpl->m_posdevicelistMonitored = nullptr;
    pimpl->m_blSpawned = false;
    pimpl->m_blStopping = false;
}
