// The probe front: the choice of implementation, the forwarding of every
// operation and the optional watch of the slot file or family list.
//
// The watch runs its callback on the file monitor's thread. It never probes
// there: it only marks the front dirty, and the owner's next GetFirst probes
// again on the owner's thread, so that no table is rewritten while the owner
// holds pointers into it.
#include "os_cosusbprobe.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbprobelegacy.h"
#include "os_cosusbprobenewpnplist.h"
#include "os_cosusbprobepnplist.h"
#include "os_platfolder.h"
#include "os_platlibrary.h"

#include <cctype>
#include <cstring>
#include <string>

namespace
{
// Puts one front before several ways of finding devices. The constructors settle on a kind, and
// Create builds the one implementation for it; Impl finds it again, and Forward does the same with
// a log entry when there is none. Probing and the walks over the results go straight to that
// implementation. MonitorStart adds a file watch, whose callback shares only the atomic m_blDirty
// with the owner's thread: the callback sets it, and Probe and GetFirst clear it.
constexpr char OS_PROBE_MONITORTAG[] = "COsUsbProbe::MonitorStart:pnp.list";
// Searched for as plain text in the device configuration, so spaces inside the element or other
// capitals would not match.
constexpr char OS_PROBE_NEWPNPLIST[] = "<usenewpnplist>true</usenewpnplist>";

// A null text becomes an empty one, so the searches in OsUsbProbeChoose need no null check of
// their own.
std::string Lower(const char* a_szText)
{
    std::string str = a_szText ? a_szText : "";
    for (char& ch : str)
    {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which a plain char can hold for non-ASCII bytes.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return str;
}

bool Contains(const std::string& a_str, const char* a_szPart)
{
    return a_str.find(a_szPart) != std::string::npos;
}

// The family list's file name: "<ModelDirectoryReal>.pnp.list"; empty when
// there is no model folder or the name is too long.
void FamilyListName(char* a_szOut, size_t a_sizetOut)
{
    a_szOut[0] = 0;
    const char* szModel = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL) : nullptr;
    // A negative result means the name did not fit. The buffer is emptied then, so that no cut-off
    // name is used as a file name.
    if (!szModel || !szModel[0] || SStrPrintf(a_szOut, a_sizetOut, "%s.pnp.list", szModel) < 0)
    {
        a_szOut[0] = 0;
    }
}
} // namespace

// Only asks whether the library is already in the process. The handle that was found is released
// again, so the question leaves no reference behind.
bool OsUsbProbeModuleLoaded(const char* a_szLibrary)
{
    void* pvModule = OsPlatLibraryFindLoaded(a_szLibrary);
    if (!pvModule)
    {
        return false;
    }
    OsPlatLibraryRelease(pvModule);
    return true;
}

// Wider than the constructor's own test, which asks for "wia.dll" alone.
bool OsUsbProbeIsWiaHost()
{
    return OsUsbProbeModuleLoaded("wia.dll") || OsUsbProbeModuleLoaded("wiawia.dll");
}

// The order of the tests decides. Modes other than 1 and 2 give the legacy probe whatever the host
// is; then a WIA host and the listed services get usb.list, even when a_blFamilyList is set; only
// the remaining hosts choose by that flag. Mode 1 with the program "VQScannerService" and the
// module "libdevice.so" thus gives OS_USBPROBE_USBLIST.
eosusbprobekind OsUsbProbeChoose(int32_t a_i32Mode, const OsUsbProbeHost& a_osusbprobehost, bool a_blFamilyList)
{
    if (a_i32Mode != 1 && a_i32Mode != 2)
    {
        return OS_USBPROBE_LEGACY;
    }
    if (a_osusbprobehost.blWiaLoaded)
    {
        return OS_USBPROBE_USBLIST;
    }
    // Both paths are put in lower case, so the parts searched for below have to be written in
    // lower case too.
    const std::string strExe = Lower(a_osusbprobehost.szExecutable);
    const std::string strModule = Lower(a_osusbprobehost.szModule);
    // The services held by the family's device library: "device.dll" there,
    // "device.so" (also as "libdevice.so") on this platform.
    if ((Contains(strExe, "vqscannerservice") || Contains(strExe, "qumtst")) &&
        (Contains(strModule, "device.dll") || Contains(strModule, "device.so")))
    {
        return OS_USBPROBE_USBLIST;
    }
    return a_blFamilyList ? OS_USBPROBE_FAMILYLIST : OS_USBPROBE_PNPLIST;
}

COsUsbProbe::COsUsbProbe(COsUsb* a_posusb, COsMonitor* a_posmonitor, bool a_blFamilyList)
    : m_posusbprobelegacy(nullptr), m_posusbprobepnplist(nullptr), m_posusbprobenewpnplist(nullptr),
      m_posfileMonitor(nullptr)
{
    const int32_t i32Mode = OsUsbScannerServiceMode();
    eosusbprobekind eosusbprobekindChosen = OS_USBPROBE_LEGACY;
    // The host is looked at only in the modes where it matters; in the others the legacy kind set
    // above stands.
    if (i32Mode == 1 || i32Mode == 2)
    {
        char szExecutable[OS_PATH_SIZE] = "";
        char szModule[OS_PATH_SIZE] = "";
        OsPlatModulePath(szExecutable, sizeof(szExecutable));
        OsCfgGetModuleFileName(OsCfgGetModuleHandle(), szModule, sizeof(szModule), false);
        OsUsbProbeHost osusbprobehost{OsUsbProbeModuleLoaded("wia.dll"), szExecutable, szModule};
        eosusbprobekindChosen = OsUsbProbeChoose(i32Mode, osusbprobehost, a_blFamilyList);
    }
    Create(a_posusb, a_posmonitor, eosusbprobekindChosen);
}

// Takes the kind as given: neither the service mode nor the host is consulted.
COsUsbProbe::COsUsbProbe(COsUsb* a_posusb, COsMonitor* a_posmonitor, eosusbprobekind a_eosusbprobekind)
    : m_posusbprobelegacy(nullptr), m_posusbprobepnplist(nullptr), m_posusbprobenewpnplist(nullptr),
      m_posfileMonitor(nullptr)
{
    Create(a_posusb, a_posmonitor, a_eosusbprobekind);
}

// Sets one of the three pointers at most. The constructors have set them to null, so a kind
// without a case here leaves a front whose operations log an error and return their failure value.
void COsUsbProbe::Create(COsUsb* a_posusb, COsMonitor* a_posmonitor, eosusbprobekind a_eosusbprobekind)
{
    char szPath[512] = "";
    switch (a_eosusbprobekind)
    {
    case OS_USBPROBE_LEGACY:
        m_posusbprobelegacy = OS_USB_NEW(COsUsbProbeLegacy, "COsUsbProbeLegacy", a_posusb, a_posmonitor);
        break;
    case OS_USBPROBE_PNPLIST:
        m_posusbprobepnplist = OS_USB_NEW(COsUsbProbePnpList, "COsUsbProbePnpList", a_posusb, a_posmonitor);
        break;
    case OS_USBPROBE_USBLIST:
        // usb.list and the family list are served by the same class; only the path handed to it
        // differs.
        OsUsbListsFile(szPath, sizeof(szPath), "usb.list", true, false);
        m_posusbprobenewpnplist = OS_USB_NEW(COsUsbProbeNewPnpList, "COsUsbProbeNewPnpList", szPath);
        break;
    case OS_USBPROBE_FAMILYLIST:
    {
        char szName[128];
        FamilyListName(szName, sizeof(szName));
        OsUsbListsFile(szPath, sizeof(szPath), szName, true, false);
        m_posusbprobenewpnplist = OS_USB_NEW(COsUsbProbeNewPnpList, "COsUsbProbeNewPnpList", szPath);
        break;
    }
    default:
        break;
    }
}

COsUsbProbe::~COsUsbProbe()
{
    // The watch goes first: its callback must find the front whole.
    if (m_posfileMonitor)
    {
        m_posfileMonitor->MonitorStop();
    }
    OS_USB_DELETE(m_posfileMonitor);
    OS_USB_DELETE(m_posusbprobelegacy);
    OS_USB_DELETE(m_posusbprobepnplist);
    OS_USB_DELETE(m_posusbprobenewpnplist);
}

COsUsbProbeImpl* COsUsbProbe::Impl() const
{
    // Tried in the order registry, slot file, service list (one is set at most).
    if (m_posusbprobelegacy)
    {
        return m_posusbprobelegacy;
    }
    if (m_posusbprobepnplist)
    {
        return m_posusbprobepnplist;
    }
    if (m_posusbprobenewpnplist)
    {
        return m_posusbprobenewpnplist;
    }
    return nullptr;
}

// Uses Impl and not Forward, so asking a front without an implementation for its kind is no error
// and logs nothing.
eosusbprobekind COsUsbProbe::Kind() const
{
    COsUsbProbeImpl* posusbprobeimpl = Impl();
    return posusbprobeimpl ? posusbprobeimpl->Kind() : OS_USBPROBE_NONE;
}

COsUsbProbeImpl* COsUsbProbe::Forward() const
{
    COsUsbProbeImpl* posusbprobeimpl = Impl();
    if (!posusbprobeimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    }
    return posusbprobeimpl;
}

EOSSTS COsUsbProbe::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions)
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->RegisterDevicesForProbe(a_szDeviceList, a_szOptions) : OS_STS_FAILURE;
}

EOSSTS COsUsbProbe::Probe()
{
    COsUsbProbeImpl* p = Forward();
    if (!p)
    {
        return OS_STS_FAILURE;
    }
    // Cleared before the probe, not after it: a change reported while the probe runs sets the mark
    // again, and the next GetFirst picks it up. Cleared afterwards, that change would be lost.
    m_blDirty.store(false, std::memory_order_release);
    return p->Probe();
}

bool COsUsbProbe::IsSimulation()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->IsSimulation() : false;
}

// Starts a walk, and is the only walk call that looks at the mark. As it can probe again and so
// rewrite the table, pointers from an earlier walk must not be used after it.
OsUsbInfo* COsUsbProbe::GetFirst()
{
    COsUsbProbeImpl* p = Forward();
    if (!p)
    {
        return nullptr;
    }
    // The exchange reads and clears the mark in one step, so a mark set by the monitor's thread in
    // between is not lost, and one mark leads to one probe.
    if (m_blDirty.exchange(false, std::memory_order_acq_rel) && p->Kind() == OS_USBPROBE_PNPLIST)
    {
        p->Probe();
    }
    return p->GetFirst();
}

// Leaves the mark alone, so a change reported in the middle of a walk does not move the table
// under it.
OsUsbInfo* COsUsbProbe::GetNext()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->GetNext() : nullptr;
}

OsUsbInfo* COsUsbProbe::GetFirstModel()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->GetFirstModel() : nullptr;
}

OsUsbInfo* COsUsbProbe::GetNextModel()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->GetNextModel() : nullptr;
}

OsUsbInfo* COsUsbProbe::GetFirstFound()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->GetFirstFound() : nullptr;
}

OsUsbInfo* COsUsbProbe::GetNextFound()
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->GetNextFound() : nullptr;
}

bool COsUsbProbe::Online(OsUsbFind* a_posusbfind, COsFile* a_posfile)
{
    COsUsbProbeImpl* p = Forward();
    return p ? p->Online(a_posusbfind, a_posfile) : false;
}

// Only the legacy probe takes the lock; for the other kinds the call does nothing and logs
// nothing.
void COsUsbProbe::SetDeviceLock(COsUsbDeviceLock* a_posusbdevicelock)
{
    if (m_posusbprobelegacy)
    {
        m_posusbprobelegacy->SetDeviceLock(a_posusbdevicelock);
    }
}

bool COsUsbProbe::MonitorStart()
{
    // True also when there is nothing to watch, as with the legacy probe. A monitor that already
    // exists is kept, so a second call does not make another.
    if ((!m_posusbprobepnplist && !m_posusbprobenewpnplist) || m_posfileMonitor)
    {
        return true;
    }
    m_posfileMonitor = OS_USB_NEW(COsFile, "COsFile");
    if (!m_posfileMonitor)
    {
        return false;
    }
    char* szConfig = OsUsbDeviceConfig(nullptr);
    // Worked out before the text is freed below; the configuration text belongs to this method.
    // The result picks the file to watch, independently of which implementation was built.
    const bool blFamilyList = szConfig && std::strstr(szConfig, OS_PROBE_NEWPNPLIST);
    if (szConfig)
    {
        OS_MEM_FREE(szConfig);
    }
    // Readers and the service's writers agree on one lists folder (the shared one).
    EOSSTS eossts = OS_STS_FAILURE;
    if (blFamilyList)
    {
        char szFolder[512];
        char szName[64];
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, false);
        FamilyListName(szName, sizeof(szName));
        // With no folder or no name, the status stays at the failure it started with, and the
        // common check below reports it.
        if (szFolder[0] && szName[0])
        {
            eossts = m_posfileMonitor->MonitorFolder(OS_PROBE_MONITORTAG, szFolder, szName, MonitorCallback, this);
        }
    }
    else
    {
        // The slot file where its writers keep it.
        char szPath[512] = "";
        const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : "";
        if (szRoot && szRoot[0] && SStrPrintf(szPath, sizeof(szPath), "%s/pnp.list", szRoot) >= 0)
        {
            OsFileNormalizeSlashes(szPath, OS_FILE_SEPARATOR);
            eossts = m_posfileMonitor->MonitorFile(OS_PROBE_MONITORTAG, szPath, MonitorCallback, this);
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "MonitorStart failed...");
        return false;
    }
    return true;
}

// Runs on the monitor's thread. The user pointer it gets back is the front that MonitorStart
// passed in, so that front has to outlive the watch; the destructor sees to it by stopping the
// watch first.
int32_t COsUsbProbe::MonitorCallback(COsFile* a_posfile)
{
    bool blStarting = false;
    void* pvUser = nullptr;
    // The call that announces the start of the watch is passed over, since no file has changed
    // yet.
    if (!a_posfile || a_posfile->MonitorInfo(&blStarting, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS ||
        blStarting || !pvUser)
    {
        return 0;
    }
    COsUsbProbe* posusbprobe = static_cast<COsUsbProbe*>(pvUser);
    // Only the slot file's probe is marked. With the list implementation a change is received but
    // leads to no new probe from here.
    if (posusbprobe->m_posusbprobepnplist)
    {
        // The release store pairs with the acquire in GetFirst's exchange, as the two run on
        // different threads.
        posusbprobe->m_blDirty.store(true, std::memory_order_release);
    }
    return 0;
}
