// Filling the configuration: the literal defaults, the items bound to the
// implementation's buffers and the log reconfigured from the items.
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgkeys.h"
#include "os_coslog.h"
#include "os_coscfgservicesstate.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_cosstring.h"
#include "os_platfolder.h"
#include "os_platworkingset.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

namespace
{
// Items whose value is a buffer of the implementation.
void BindDirectoryItems(COsCfgImpl* a_pimpl)
{
    struct Binding
    {
        uint32_t u32Key;
        const char* szMember;
    };
    const Binding abinding[] = {
        {OS_CFGKEY_HOMEDIRECTORY, a_pimpl->m_szHomeDirectory},
        {OS_CFGKEY_HOMENAME, a_pimpl->m_szProgramFileName},
        {OS_CFGKEY_ROOTCOMMONDIRECTORY, a_pimpl->m_szRootCommonDirectory},
        {OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, a_pimpl->m_szSharedRootCommonDirectory},
        {OS_CFGKEY_COMMONDIRECTORY, a_pimpl->m_szCommonDirectory},
        {OS_CFGKEY_DESKTOPDIRECTORY, a_pimpl->m_szDesktopDirectory},
        {OS_CFGKEY_DESKTOPDIRECTORYSHARED, a_pimpl->m_szSharedDesktopDirectory},
        {OS_CFGKEY_USERDIRECTORY, a_pimpl->m_szUserDirectory},
        {OS_CFGKEY_DRIVERDIRECTORY, a_pimpl->m_szDriverDirectory},
        {OS_CFGKEY_ROOTPATH, a_pimpl->m_szRootWriteableDirectory},
        {OS_CFGKEY_ROOTPATHSHARED, a_pimpl->m_szSharedRootWriteableDirectory},
        {OS_CFGKEY_LOGDIRECTORY, a_pimpl->m_szLogDirectory},
        {OS_CFGKEY_USERROOTDIRECTORY, a_pimpl->m_szUserRootDirectory},
        {OS_CFGKEY_USERROOTDIRECTORYSHARED, a_pimpl->m_szSharedUserRootDirectory},
        {OS_CFGKEY_DEVICEDIRECTORYSHARED, a_pimpl->m_szSharedDeviceDirectory},
        {OS_CFGKEY_MODELDIRECTORY, a_pimpl->m_szModelDirectory},
        {OS_CFGKEY_MODELDIRECTORYREAL, a_pimpl->m_szModelDirectoryReal},
        {OS_CFGKEY_MULTIMEDIADIRECTORY, a_pimpl->m_szMultimediaDirectory},
        {OS_CFGKEY_LOCALLOWDIRECTORY, a_pimpl->m_szLocalLowDirectory},
        {OS_CFGKEY_DRIVERNAME, a_pimpl->m_szLibraryName ? a_pimpl->m_szLibraryName : a_pimpl->m_szLibraryPath},
        {OS_CFGKEY_DRIVERPATH, a_pimpl->m_szLibraryPath},
        {OS_CFGKEY_SYSTEMDIRECTORY, a_pimpl->m_szSystemDirectory},
        {OS_CFGKEY_TMPDIRECTORY, a_pimpl->m_szTmpDirectory},
    };
    for (const Binding& binding : abinding)
    {
        a_pimpl->Set(OS_CFGSECTION_MAIN, binding.u32Key, binding.szMember);
    }
}

void BindMemberItems(COsCfgImpl* a_pimpl)
{
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG, a_pimpl->m_szLogDebug);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGFILTER, a_pimpl->m_szLogFilter);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGDISPLAYLENGTH, a_pimpl->m_szDebugDisplayLength);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM, a_pimpl->m_oscfgversion.szMajor);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM, a_pimpl->m_oscfgversion.szMinor);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_PATCHNUM, a_pimpl->m_oscfgversion.szPatch);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_BUILDNUM, a_pimpl->m_oscfgversion.szBuild);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_DAY, a_pimpl->m_oscfgversion.szDay);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MONTH, a_pimpl->m_oscfgversion.szMonth);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_YEAR, a_pimpl->m_oscfgversion.szYear);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_UITIMEOUT, a_pimpl->m_szUiTimeout);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCESOCKETMONITORTIMEOUT, a_pimpl->m_szForceSocketMonitorTimeout);
    a_pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEUSBMONITORTIMEOUT, a_pimpl->m_szForceUsbMonitorTimeout);
}
} // namespace

namespace
{
// Host programs recognised by the names of the executable and the loaded
// libraries; each sets its flag item to "1".
struct HostProgram
{
    const char* szNamePart; // compared case-insensitively with file names
    uint32_t u32Key;
};
const HostProgram s_ahostprogram[] = {
    {"simple-scan", 250}, {"xsane", 250},      {"skanlite", 250},  {"gscan2pdf", 251},   {"gimp", 252},
    {"eog", 253},         {"libtwain", 254},   {"twaindsm", 254},  {"wia", 255},         {"isis", 256},
    {"libsane", 257},     {"soffice", 258},    {"firefox", 259},   {"chromium", 259},    {"nautilus", 260},
    {"dolphin", 260},     {"vqscannerservice", 261}, {"tqv_tests", 262},
};

// Sets the flag items of the host programs whose name part occurs in a file
// name of the executable or of a loaded library. The loader's own list is
// read rather than the system's map of the address space, which costs a
// file read and a formatted line per region.
void AddModuleName(const OsPlatModule& a_osplatmodule, void* a_pvNames)
{
    if (a_osplatmodule.szPath && a_osplatmodule.szPath[0])
    {
        auto* pstrNames = static_cast<std::string*>(a_pvNames);
        *pstrNames += a_osplatmodule.szPath;
        *pstrNames += '\n';
    }
}

void DetectHostPrograms(COsCfgImpl* a_pimpl)
{
    std::string strNames;
    OsPlatModulesWalk(AddModuleName, &strNames);
    for (char& ch : strNames)
    {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    for (const HostProgram& host : s_ahostprogram)
    {
        if (strNames.find(host.szNamePart) != std::string::npos)
        {
            a_pimpl->Set(OS_CFGSECTION_MAIN, host.u32Key, "1");
        }
    }
}

// Binds a brand item to its member when the brand gave it a value.
void BindBrandItem(COsCfgImpl* a_pimpl, uint32_t a_u32Key, const char* a_szMember)
{
    if (a_szMember[0])
    {
        a_pimpl->Set(OS_CFGSECTION_BRAND, a_u32Key, a_szMember);
    }
}

// The setup or simulator file: the INI file's path when it gave one, else
// the common folder (utilities) or the user folder, then the file name.
void BindFileItem(COsCfgImpl* a_pimpl, uint32_t a_u32Key, char* a_szMember, const char* a_szName)
{
    const char* szFromIni = a_pimpl->Get(OS_CFGSECTION_MAIN, a_u32Key);
    if (szFromIni[0] && std::strlen(szFromIni) >= OS_PATH_SIZE)
    {
        OS_LOG(OS_LOG_WARNING, "path too long...<%s>", szFromIni);
        szFromIni = "";
    }
    if (szFromIni[0])
    {
        SStrCpy(a_szMember, OS_PATH_SIZE, szFromIni);
        OsFileNormalizeSlashes(a_szMember, '/');
    }
    else
    {
        if (a_pimpl->m_eoscfgentity < OS_CFGENTITY_APPLICATION || a_pimpl->m_eoscfgentity > OS_CFGENTITY_DLL)
        {
            OS_LOG(OS_LOG_WARNING, "Unrecognized entity...%d", static_cast<int>(a_pimpl->m_eoscfgentity));
        }
        bool blUtility = a_pimpl->m_eoscfgentity == OS_CFGENTITY_UTILITY;
        // The layout built the same path already, so it fits; a failure leaves it empty.
        if (!OsCfgLayoutJoin(a_szMember,
                             a_pimpl->Get(OS_CFGSECTION_MAIN,
                                          blUtility ? OS_CFGKEY_COMMONDIRECTORY : OS_CFGKEY_USERDIRECTORY),
                             a_szName))
        {
            OS_LOG(OS_LOG_WARNING, "no path for...<%s>", a_szName);
        }
    }
    a_pimpl->Set(OS_CFGSECTION_MAIN, a_u32Key, a_szMember);
}
} // namespace

void COsCfgImpl::SetDefaults()
{
    // 1, 2. Brand and layout first: the items bind to what they compute. The
    // system information is loaded when first asked for (see OsName below).
    if (BrandLoad() != OS_STS_SUCCESS ||
        SetDirectories(false, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetDirectories failed...");
        return;
    }
    // 3 to 6. The literal defaults and the items bound to members.
    OS_LOG_DBG(OS_LOG_DEBUG, "Setting configuration defaults...");
    // A table that no item was stored in yet is zero already (a new store is):
    // clearing its 18 KiB again is work at every start for nothing.
    if (m_blItemsStored)
    {
        std::memset(m_aszItem, 0, sizeof(m_aszItem));
        m_blItemsStored = false;
    }
    // The text of an earlier INI file is cleared; a store that never read
    // one is zero already, and its 64 KiB of pages stay untouched.
    if (m_szFileData[0])
    {
        std::memset(m_szFileData, 0, sizeof(m_szFileData));
    }
    const OsCfgDefaultTable defaults = OsCfgDefaults();
    for (size_t ii = 0; ii < defaults.sizetRows; ++ii)
    {
        const OsCfgDefault& row = defaults.aoscfgdefault[ii];
        Set(row.u32Section, row.u32Key, defaults.szTexts + row.u32Text);
    }
    BindMemberItems(this);
    long lMajor = std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM), OsCfgEndPtr(), 0);
    long lMinor = std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM), OsCfgEndPtr(), 0);

    // 7, 8. The shared INI file overrides the literals.
    EOSSTS eossts = LoadFile();
    if (eossts != OS_STS_SUCCESS && eossts != OS_STS_FILENOTFOUND)
    {
        OS_LOG(OS_LOG_WARNING, "LoadFile failed...");
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Done setting configuration defaults...");
    if (std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MAJORNUM), OsCfgEndPtr(), 0) != lMajor ||
        std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_VERSION_MINORNUM), OsCfgEndPtr(), 0) != lMinor)
    {
        m_u8VersionOverridden = 1;
    }

    // 9, 10. Only the desktop folder can be moved by the INI file; every other
    // directory item is bound to the layout again.
    const char* szDesktop = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DESKTOPDIRECTORY);
    if (szDesktop[0])
    {
        char szCopy[OS_PATH_SIZE];
        SStrCpy(szCopy, sizeof(szCopy), szDesktop);
        SStrCpy(m_szDesktopDirectory, sizeof(m_szDesktopDirectory), szCopy);
        SStrCpy(m_szSharedDesktopDirectory, sizeof(m_szSharedDesktopDirectory), szCopy);
    }
    BindDirectoryItems(this);

    // 11. The log follows the configuration.
    if (g_poslog)
    {
        g_poslog->Start(m_szLogFilename,
                        g_poslog->GetDebug() |
                            static_cast<int32_t>(std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUG), OsCfgEndPtr(), 0)),
                        Get(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGFILTER), nullptr);
    }

    // 12, 13. Brand items and the log file.
    BindBrandItem(this, OS_CFGKEY_COMPANYNAME, m_szCompanyName);
    BindBrandItem(this, OS_CFGKEY_COMPANYNAMESHORT, m_szCompanyNameShort);
    BindBrandItem(this, OS_CFGKEY_COPYRIGHT, m_szCopyright);
    BindBrandItem(this, OS_CFGKEY_PRODUCTFAMILY, m_szProductFamily);
    BindBrandItem(this, OS_CFGKEY_PRODUCTNAME, m_szProductName);
    BindBrandItem(this, OS_CFGKEY_URLCOMPANY, m_szUrlCompany);
    BindBrandItem(this, OS_CFGKEY_URLSUPPORT, m_szUrlSupport);
    BindBrandItem(this, OS_CFGKEY_URLSUPPORTMODEL, m_szUrlSupportModel);
    BindBrandItem(this, OS_CFGKEY_MACMFGIDENTITY, m_szMacMfgIdentity);
    BindBrandItem(this, OS_CFGKEY_SERVICENAME, m_szServiceName);
    if (m_szCompanyName[0])
    {
        Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MANUFACTURER, m_szCompanyName);
    }
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_TQVLOG, m_szLogFilename);

    // 14, 15. Folders below the log base end with a separator; a driver's
    // murex log goes there unless the INI file said otherwise.
    OsFilePathAppend(m_szFwDirectory, sizeof(m_szFwDirectory), "");
    OsFilePathAppend(m_szMurexDirectory, sizeof(m_szMurexDirectory), "");
    OsFilePathAppend(m_szUiDirectory, sizeof(m_szUiDirectory), "");
    if (m_eoscfgentity == OS_CFGENTITY_DRIVER && !Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MUREX_LOGPATH)[0])
    {
        Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MUREX_LOGPATH, m_szMurexDirectory);
    }

    // 16, 17. The setup and simulator files.
    BindFileItem(this, OS_CFGKEY_SETUP001INI, m_szGuiFilename, "setup001.ini");
    BindFileItem(this, OS_CFGKEY_RAMSCANTXT, m_szSimulatorFilename, "ramscan.txt");
    char szHomeSimulator[OS_PATH_SIZE];
    if (!OsFileExists(m_szSimulatorFilename) && OsCfgLayoutJoin(szHomeSimulator, m_szHomeDirectory, "ramscan.txt"))
    {
        SStrCpy(m_szSimulatorFilename, sizeof(m_szSimulatorFilename), szHomeSimulator);
    }

    // 18, 19. Configuration files and the external version text.
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_OSNAME, OsCfgOsNameBuffer());
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINI, m_szConfigFilename);
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED, m_szSharedConfigFilename);
    if (std::strtol(Get(OS_CFGSECTION_MAIN, OS_CFGKEY_VIRORARUDVERSION), OsCfgEndPtr(), 0) == 0)
    {
        if (GetEnv("VIRORARUD_VERSION", "00000000", sizeof(g_osservicesstate.szViroRarudVersion),
                   g_osservicesstate.szViroRarudVersion, false) != OS_STS_SUCCESS)
        {
            SStrCpy(g_osservicesstate.szViroRarudVersion, sizeof(g_osservicesstate.szViroRarudVersion), "00000000");
        }
        Set(OS_CFGSECTION_MAIN, OS_CFGKEY_VIRORARUDVERSION, g_osservicesstate.szViroRarudVersion);
    }

    // 20. The program path, unless one was handed down or forced.
    if (!m_szApplication[0])
    {
        OsCfgGetModuleFileName(OsCfgGetModuleHandle(), m_szApplication, sizeof(m_szApplication), true);
    }
    OsFileNormalizeSlashes(m_szApplication, '/');
    const char* szForced = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEPROGRAMNAME);
    if (szForced[0])
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Real program is...<%s>", m_szApplication);
        SStrCpy(m_szApplication, sizeof(m_szApplication), szForced);
        OsFileNormalizeSlashes(m_szApplication, '/');
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Program is...<%s>", m_szApplication);
    Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, m_szApplication);
    DetectHostPrograms(this);

    // 21. The program that founded the arguments text holds its log folder
    // and removes stale ones of earlier runs.
    if (g_osservicesstate.blArgumentsOwner)
    {
        OsCfgLogBackup(this);
    }
}
