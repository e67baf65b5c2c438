// How this process finds devices: by itself, through the pnp.list slot file,
// or through the running scanner service's lists. The first call decides
// (once, under a lock, whatever the threads); later calls in modes 1 and 2 ask the online
// marker again.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmonitoronline.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace
{
constexpr uint32_t OS_CFGKEY_FORCEPROBE = 183;

// The first call decides under the mutex; the path is written only then.
std::mutex s_mutexDecide;
std::atomic<bool> s_blDecided{false};
std::atomic<int32_t> s_i32Mode{0};
char s_szServicePath[512];

int32_t AskMarker()
{
    COsMonitorOnline* posmonitoronline = OS_USB_NEW(COsMonitorOnline, "COsMonitorOnline", OS_MONITORMODE_CLIENTCALLBACK);
    if (!posmonitoronline)
    {
        return 1;
    }
    bool blOnline = posmonitoronline->IsOnline();
    OS_USB_DELETE(posmonitoronline);
    if (blOnline)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice is running...");
        return 2;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice isn't running...<%s>", s_szServicePath);
    return 1;
}

// The force value: TQV_FORCEPROBE, else [dsidentity] ForceProbe of the
// family's device const.ini, else the item ForceProbe.
long ForceValue()
{
    char szValue[16] = "";
    GetEnv("TQV_FORCEPROBE", "", sizeof(szValue), szValue, false);
    if (szValue[0])
    {
        return std::strtol(szValue, nullptr, 10);
    }
    char szIni[512] = "";
    bool blIni = OsFileCopyPath(szIni, sizeof(szIni), g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED)) &&
                 szIni[0];
    if (blIni)
    {
        size_t sizetDirectory = 0;
        char* szName = nullptr;
        OsFilePathSplit(szIni, &sizetDirectory, &szName);
        if (sizetDirectory)
        {
            szIni[sizetDirectory] = 0;
            OsFilePathSplit(szIni, &sizetDirectory, &szName);
            if (sizetDirectory)
            {
                szIni[sizetDirectory] = 0;
                // Two levels up may still leave no room: then no const.ini
                // at all, never "const.ini" of the current folder.
                blIni = OsFilePathAppend(szIni, sizeof(szIni), "device") &&
                        OsFilePathAppend(szIni, sizeof(szIni), "const.ini");
            }
        }
        szValue[0] = 0;
        if (blIni)
        {
            OsCfgProfileGet(szIni, "dsidentity", "ForceProbe", szValue, sizeof(szValue));
        }
        if (szValue[0])
        {
            return std::strtol(szValue, nullptr, 10);
        }
    }
    return g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEPROBE);
}

int32_t Decide()
{
    // The service and the family library are looked for only where the
    // configuration puts them: a path that does not fit is "not there".
    char szPath[512] = "";
    OsFilePathJoin(szPath, sizeof(szPath), g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY),
                   {"vqscannerservice", "vqscannerservice"});
    OsFileAddExeExtension(szPath, sizeof(szPath));
    SStrCpy(s_szServicePath, sizeof(s_szServicePath), szPath);

    long lForce = ForceValue();
    if (lForce == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice ForceProbe=0, legacy path...");
        return 0;
    }
    if (lForce == 1)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice ForceProbe=1, force pnp.list path...");
        return 1;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice ForceProbe=%d, we'll figure it out...", static_cast<int>(lForce));
    if (!OsUsbIsServiceProcess())
    {
        char szLibrary[512] = "";
        OsFilePathJoin(szLibrary, sizeof(szLibrary), g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY),
                       {g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL), "lib", "device"});
        OsFileAddDllExtension(szLibrary, sizeof(szLibrary));
        if (!szLibrary[0] || !OsUsbDeviceConfigUsesService(szLibrary, nullptr))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice Device DLL doesn't use vqscannerservice...<%s>",
                       szLibrary);
            return 0;
        }
    }
    OsFileRedirection(false);
    bool blInstalled = szPath[0] && OsFileExists(szPath);
    OsFileRedirection(true);
    if (!blInstalled)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> vqscannerservice not found...<%s>", szPath);
        return 0;
    }
    return AskMarker();
}
} // namespace

int32_t OsUsbScannerServiceMode()
{
    if (!g_poscfg)
    {
        return 0;
    }
    bool blFirst = false;
    if (!s_blDecided.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> lock(s_mutexDecide);
        if (!s_blDecided.load(std::memory_order_relaxed))
        {
            s_i32Mode.store(Decide(), std::memory_order_relaxed);
            s_blDecided.store(true, std::memory_order_release);
            blFirst = true;
        }
    }
    int32_t i32Mode = s_i32Mode.load(std::memory_order_acquire);
    if (blFirst || i32Mode == 0)
    {
        return i32Mode;
    }
    return AskMarker();
}

void OsUsbScannerServiceModeResetForTest()
{
    std::lock_guard<std::mutex> lock(s_mutexDecide);
    s_blDecided.store(false, std::memory_order_release);
    s_i32Mode.store(0);
}
