// Waiting for the system's image-acquisition service to finish starting
// before a process uses a USB scanner. On Linux that service never runs, so
// the wait ends at the process search; the search is a seam for tests.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosprocess.h"
#include "os_cosstring.h"
#include "os_costime.h"

#include <atomic>
#include <cstring>

namespace
{
constexpr int32_t OS_WIA_PASSMS = 250;
constexpr int32_t OS_WIA_PASSBUDGETMS = 5000;
constexpr int32_t OS_WIA_TESTMS = 500;
constexpr int32_t OS_WIA_TESTBUDGETMS = 30000;

EOSSTS ProcessFind(const char* a_szName, uint8_t a_u8Service)
{
    return OsProcessFind(a_szName, a_u8Service, nullptr, 0);
}

std::atomic<OsUsbProcessFindFn> s_pfnProcessFind{ProcessFind};

// Whether the folder holds the file; its path in a_szPath. Formatted in one
// step: a path that does not fit is no path, never the name alone (which
// would be looked for in the current folder).
bool FileIn(const char* a_szFolder, const char* a_szName, char (&a_szPath)[OS_PATH_SIZE])
{
    return SStrPrintf(a_szPath, sizeof(a_szPath), "%s/%s", a_szFolder, a_szName) >= 0 && OsFileExists(a_szPath);
}

// Tests one "log.*" folder until it has no log.lock, or says online (true).
bool WaitForFolder(const char* a_szFolder)
{
    char szPath[OS_PATH_SIZE];
    for (int32_t i32Budget = OS_WIA_TESTBUDGETMS; i32Budget > 0; i32Budget -= OS_WIA_TESTMS)
    {
        if (!FileIn(a_szFolder, "log.lock", szPath))
        {
            return false;
        }
        if (FileIn(a_szFolder, "notcomplete", szPath))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> notcomplete...<%s>", szPath);
            OS_SLEEP(OS_WIA_TESTMS);
            continue;
        }
        if (FileIn(a_szFolder, "online", szPath))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> online...<%s>", szPath);
            return true;
        }
        OS_SLEEP(OS_WIA_TESTMS);
    }
    return false;
}
} // namespace

EOSSTS OsUsbProcessFind(const char* a_szName, uint8_t a_u8Service)
{
    return s_pfnProcessFind.load()(a_szName, a_u8Service);
}

void OsUsbSetProcessFindForTest(OsUsbProcessFindFn a_pfn)
{
    s_pfnProcessFind.store(a_pfn ? a_pfn : ProcessFind);
}

void WaitForWia(const OsUsbWiaFlags* a_posusbwiaflags)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> enter...");
    OsFileInfo* posfileinfo = static_cast<OsFileInfo*>(OS_MEM_ALLOC(sizeof(OsFileInfo)));
    if (!posfileinfo)
    {
        OS_LOG(OS_LOG_ERROR, "WaitForWia>>> OsMemAlloc failed...");
        OS_LOG(OS_LOG_ERROR, "WaitForWia>>> exit...");
        return;
    }
    char szFolder[512] = "";
    if (a_posusbwiaflags && (a_posusbwiaflags->bIsWia || a_posusbwiaflags->bOwnsInterrupts))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> we're not waiting for WIA (either we are WIA or we own interrupts)...");
        goto exit;
    }
    {
        char szDisabled[16] = "";
        GetEnv("TQV_WIADISABLED", "", sizeof(szDisabled), szDisabled, false);
        if (szDisabled[0] == '1')
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> TQV_WIADISABLED is set, so we won't wait...");
            goto exit;
        }
    }
    // A folder that does not fit stays empty (never a relative one): nothing found.
    if (g_poscfg)
    {
        OsFilePathJoin(szFolder, sizeof(szFolder), g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY),
                       {g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY), "lib"});
    }
    {
        char szWia[32] = "wia";
        char szWiaWia[32] = "wiawia";
        OsFileAddDllExtension(szWia, sizeof(szWia));
        OsFileAddDllExtension(szWiaWia, sizeof(szWiaWia));
        char szPath[OS_PATH_SIZE];
        if (!szFolder[0] || (!FileIn(szFolder, szWia, szPath) && !FileIn(szFolder, szWiaWia, szPath)))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> wia.dll and wiawia.dll not found, so we won't wait...");
            goto exit;
        }
    }
    if (s_pfnProcessFind.load()("stisvc.exe", 1) != OS_STS_SUCCESS)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> WIA isn't running, so we won't wait...");
        goto exit;
    }
    {
        char szPattern[512] = "";
        const bool blPattern = OsFilePathJoin(szPattern, sizeof(szPattern),
                                              g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_USERROOTDIRECTORY),
                                              {"wia", "log.*"});
        bool blOnline = false;
        for (int32_t i32Budget = OS_WIA_PASSBUDGETMS; blPattern && i32Budget > 0 && !blOnline;
             i32Budget -= OS_WIA_PASSMS)
        {
            for (EOSSTS eossts = OsFileFindFirst(szPattern, posfileinfo); eossts == OS_STS_SUCCESS;
                 eossts = OsFileFindNext(posfileinfo))
            {
                if (WaitForFolder(posfileinfo->szFullPath))
                {
                    blOnline = true;
                }
            }
            OsFileFindClose(posfileinfo);
            if (!blOnline)
            {
                OS_SLEEP(OS_WIA_PASSMS);
            }
        }
    }
exit:
    OS_LOG_DBG(OS_LOG_DEBUG, "WaitForWia>>> exit...");
    OS_MEM_FREE(posfileinfo);
}
