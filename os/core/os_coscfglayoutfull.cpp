// The full directory layout: every path member of the configuration from the
// root, the program folder and the entity, and the shared folders created.
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platfolder.h"
#include "os_platidentity.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
// The folder of a path (cut at its last separator); unchanged without one.
void DirectoryOf(char* a_szDst, const char* a_szPath)
{
    SStrCpy(a_szDst, OS_PATH_SIZE, a_szPath);
    size_t sizetDirectory = 0;
    char* szName = nullptr;
    OsFilePathSplit(a_szDst, &sizetDirectory, &szName);
    if (szName != a_szDst)
    {
        a_szDst[sizetDirectory] = 0;
    }
}

bool IsUtility(eoscfgentity a_eoscfgentity)
{
    return a_eoscfgentity == OS_CFGENTITY_UTILITY || a_eoscfgentity == OS_CFGENTITY_APPUTILITY;
}

void LogFilePath(char* a_szOut)
{
    a_szOut[0] = 0;
    if (g_poslog)
    {
        g_poslog->GetPath(a_szOut, OS_PATH_SIZE);
    }
}
} // namespace

EOSSTS COsCfgImpl::SetDirectoriesFull(const char* a_szModulePath, const char* a_szModuleFolder,
                                      const char* a_szProgramFileName, const char* a_szProgramFolder,
                                      const char* a_szOverrideRoot, bool a_blShellFolder, bool a_blOverrideRoot)
{
    const bool blUtility = IsUtility(m_eoscfgentity);
    const char* szRoot = m_szRootWriteableDirectory;
    const char* szSharedRoot = m_szSharedRootWriteableDirectory;

    // 11. The system folder (where libraries load from) per company.
    char szSystem[OS_PATH_SIZE];
    OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szSystem, sizeof(szSystem));
    if (a_blOverrideRoot)
    {
        OsCfgLayoutJoin(m_szSystemDirectory, a_szOverrideRoot, szSystem);
    }
    else
    {
        SStrCpy(m_szSystemDirectory, OS_PATH_SIZE, szSystem);
    }
    OsCfgLayoutJoin(m_szSystemDirectory, m_szSystemDirectory, m_szCompanyNameShort[0] ? m_szCompanyNameShort : "tarvo");

    // 12. The time stamp of this run's log folder.
    OsTimeRecord timerecord{};
    uint64_t u64Micro = 0;
    OsTimeGetUtc(&timerecord, &u64Micro);
    OsTimeToStringMicro(&timerecord, u64Micro, m_szLogTimeStamp, sizeof(m_szLogTimeStamp));

    // 13. The desktop folders.
    if (!OsPlatKnownFolder(OS_PLATFOLDER_COMMONDESKTOP, m_szSharedDesktopDirectory, OS_PATH_SIZE))
    {
        OS_LOG(OS_LOG_WARNING, "LoadLibrary failed...");
        return OS_STS_FAILURE;
    }
    bool blLow = OsPlatIdentityGet().u32IntegrityLevel == OS_PLAT_INTEGRITY_LOW;
    SStrCpy(m_szDesktopDirectory, OS_PATH_SIZE, blLow ? "" : m_szSharedDesktopDirectory);

    // 14, 15. The program's home and the root's common folders.
    SStrCpy(m_szHomeDirectory, OS_PATH_SIZE, a_szModuleFolder);
    SStrCpy(m_szProgramFileName, OS_PATH_SIZE, a_szProgramFileName);
    OsCfgLayoutJoin(m_szRootCommonDirectory, szRoot, "common");
    OsCfgLayoutJoin(m_szSharedRootCommonDirectory, szSharedRoot, "common");

    // 16. The program's common folder.
    OsCfgLayoutJoin(m_szCommonDirectory, szRoot, a_szProgramFolder);
    OsCfgLayoutJoin(m_szSharedCommonDirectory, szSharedRoot, a_szProgramFolder);
    if (blUtility)
    {
        for (char* szCommon : {m_szCommonDirectory, m_szSharedCommonDirectory})
        {
            OsCfgLayoutJoin(szCommon, szCommon, m_szFudge);
            char* szLast = std::strrchr(szCommon, '/');
            if (char* szUnderscore = std::strchr(szLast ? szLast : szCommon, '_'))
            {
                *szUnderscore = 0;
            }
        }
    }
    else
    {
        OsCfgLayoutJoin(m_szCommonDirectory, m_szCommonDirectory, "common");
        OsCfgLayoutJoin(m_szSharedCommonDirectory, m_szSharedCommonDirectory, "common");
    }

    // 17, 18. The device and user folders.
    OsCfgLayoutJoin(m_szSharedDeviceDirectory, szSharedRoot, a_szProgramFolder);
    OsCfgLayoutJoin(m_szSharedDeviceDirectory, m_szSharedDeviceDirectory, "device");
    char szLogPath[OS_PATH_SIZE];
    LogFilePath(szLogPath);
    if (blUtility)
    {
        DirectoryOf(m_szUserDirectory, szLogPath);
        SStrCpy(m_szSharedUserDirectory, OS_PATH_SIZE, "(not valid)");
    }
    else
    {
        const char* szUserName = std::strcmp(m_szFudge, "tqv") == 0 ? "twain" : m_szFudge;
        OsCfgLayoutJoin(m_szUserDirectory, szRoot, a_szProgramFolder);
        OsCfgLayoutJoin(m_szUserDirectory, m_szUserDirectory, szUserName);
        OsCfgLayoutJoin(m_szSharedUserDirectory, szSharedRoot, a_szProgramFolder);
        OsCfgLayoutJoin(m_szSharedUserDirectory, m_szSharedUserDirectory, szUserName);
    }

    // 19. The user roots and the model folder.
    OsCfgLayoutJoin(m_szUserRootDirectory, szRoot, a_szProgramFolder);
    OsCfgLayoutJoin(m_szSharedUserRootDirectory, szSharedRoot, a_szProgramFolder);
    SStrCpy(m_szModelDirectory, OS_PATH_SIZE, a_szProgramFolder);
    if (m_szLocalLowDirectory[0])
    {
        const char* szColon = std::strchr(m_szSharedUserRootDirectory, ':');
        OsCfgLayoutJoin(m_szLocalLowDirectory, m_szLocalLowDirectory, szColon ? szColon + 1 : m_szSharedUserRootDirectory);
    }

    // 20. The real model folder.
    char szModuleFolder[OS_PATH_SIZE];
    SStrCpy(szModuleFolder, sizeof(szModuleFolder), a_szModuleFolder);
    switch (m_eoscfgentity)
    {
        case OS_CFGENTITY_APPLICATION:
        case OS_CFGENTITY_DLL: SStrCpy(m_szModelDirectoryReal, OS_PATH_SIZE, a_szProgramFolder); break;
        case OS_CFGENTITY_DRIVER:
        case OS_CFGENTITY_UTILITY:
        case OS_CFGENTITY_APPUTILITY:
        {
            if (m_eoscfgentity != OS_CFGENTITY_DRIVER)
            {
                DirectoryOf(szModuleFolder, szModuleFolder);
            }
            char* szLast = std::strrchr(szModuleFolder, '/');
            SStrCpy(m_szModelDirectoryReal, OS_PATH_SIZE, szLast ? szLast + 1 : szModuleFolder);
            break;
        }
        case OS_CFGENTITY_UNDEFINED:
            OS_LOG(OS_LOG_WARNING, "Unsupported m_eoscfgentity...%d", static_cast<int>(m_eoscfgentity));
            return OS_STS_FAILURE;
    }

    // 21. Media folder and the module's own path.
    char szWindows[OS_PATH_SIZE];
    OsPlatKnownFolder(OS_PLATFOLDER_WINDOWS, szWindows, sizeof(szWindows));
    OsCfgLayoutJoin(m_szMultimediaDirectory, szWindows, "media");
    SStrCpy(m_szLibraryPath, OS_PATH_SIZE, a_szModulePath);
    const char* szLibraryName = std::strrchr(m_szLibraryPath, '/');
    m_szLibraryName = szLibraryName ? szLibraryName + 1 : m_szLibraryPath;

    // 22, 23. This run's log folder and the folders below its base.
    char szLogBase[OS_PATH_SIZE];
    if (blUtility)
    {
        DirectoryOf(m_szLogDirectory, szLogPath);
        DirectoryOf(szLogBase, m_szLogDirectory);
    }
    else
    {
        char szLogName[64];
        SStrPrintf(szLogName, sizeof(szLogName), "log.%s", m_szLogTimeStamp);
        OsCfgLayoutJoin(m_szLogDirectory, m_szUserDirectory, szLogName);
        SStrCpy(szLogBase, sizeof(szLogBase), m_szLogDirectory);
    }
    OsCfgLayoutJoin(m_szTmpDirectory, m_szLogDirectory, "tmp");
    OsCfgLayoutJoin(m_szFwDirectory, szLogBase, "firmware");
    OsCfgLayoutJoin(m_szMurexDirectory, szLogBase, "murex");
    OsCfgLayoutJoin(m_szUiDirectory, szLogBase, "ui");
    SStrCpy(m_szDriverDirectory, OS_PATH_SIZE, m_szUserDirectory);

    // 24, 25. The INI files: a "const.ini" in the shared folder wins, then the ".txt" forms.
    char szIniName[OS_PATH_SIZE];
    SStrPrintf(szIniName, sizeof(szIniName), "%s.ini", m_szFudge);
    const char* szIniFolder = blUtility ? m_szCommonDirectory : m_szUserDirectory;
    const char* szSharedIniFolder = blUtility ? m_szSharedCommonDirectory : m_szSharedUserDirectory;
    OsCfgLayoutJoin(m_szConfigFilenameConstIni, szIniFolder, "const.ini");
    OsCfgLayoutJoin(m_szSharedConfigFilenameConstIni, szSharedIniFolder, "const.ini");
    if (!blUtility && std::strcmp(m_szFudge, "tqv") == 0)
    {
        SStrCpy(m_szConfigFilename, OS_PATH_SIZE, m_szConfigFilenameConstIni);
        SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szSharedConfigFilenameConstIni);
    }
    else
    {
        OsCfgLayoutJoin(m_szConfigFilename, szIniFolder, szIniName);
        OsCfgLayoutJoin(m_szSharedConfigFilename, szSharedIniFolder, szIniName);
    }
    if (OsFileExists(m_szSharedConfigFilenameConstIni))
    {
        SStrCpy(m_szConfigFilename, OS_PATH_SIZE, m_szConfigFilenameConstIni);
        SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szSharedConfigFilenameConstIni);
    }
    else
    {
        SStrCat(m_szSharedConfigFilenameConstIni, OS_PATH_SIZE, ".txt");
        if (OsFileExists(m_szSharedConfigFilenameConstIni))
        {
            SStrCat(m_szConfigFilenameConstIni, OS_PATH_SIZE, ".txt");
            SStrCpy(m_szConfigFilename, OS_PATH_SIZE, m_szConfigFilenameConstIni);
            SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szSharedConfigFilenameConstIni);
        }
    }

    // 26. The log file, setup and simulator files.
    if (blUtility)
    {
        SStrCpy(m_szLogFilename, OS_PATH_SIZE, szLogPath);
    }
    else
    {
        char szLogFile[OS_PATH_SIZE];
        SStrPrintf(szLogFile, sizeof(szLogFile), "%s.log", m_szFudge);
        OsCfgLayoutJoin(m_szLogFilename, m_szLogDirectory, szLogFile);
    }
    OsCfgLayoutJoin(m_szGuiFilename, m_szUserDirectory, "setup001.ini");
    OsCfgLayoutJoin(m_szSimulatorFilename, m_szCommonDirectory, "ramscan.txt");

    // 27. A folder standing in for the shell's: every shared member is its twin.
    if (a_blShellFolder)
    {
        SStrCpy(m_szSharedRootWriteableDirectory, OS_PATH_SIZE, m_szRootWriteableDirectory);
        SStrCpy(m_szSharedRootCommonDirectory, OS_PATH_SIZE, m_szRootCommonDirectory);
        SStrCpy(m_szSharedUserRootDirectory, OS_PATH_SIZE, m_szUserRootDirectory);
        SStrCpy(m_szSharedCommonDirectory, OS_PATH_SIZE, m_szCommonDirectory);
        SStrCpy(m_szSharedUserDirectory, OS_PATH_SIZE, m_szUserDirectory);
        SStrCpy(m_szSharedConfigFilenameConstIni, OS_PATH_SIZE, m_szConfigFilenameConstIni);
        SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szConfigFilename);
        SStrCpy(m_szSharedDesktopDirectory, OS_PATH_SIZE, m_szDesktopDirectory);
        SStrCpy(m_szSharedDeviceDirectory, OS_PATH_SIZE, m_szCommonDirectory);
    }

    // 28. The root folder with open access, applied again when forced.
    OsFileCreateDirectory(m_szRootWriteableDirectory, OsCfgGetFileSecurityAttributes());
    char szForce[32];
    GetEnv("TQV_FORCESETACCESS", "0", sizeof(szForce), szForce, false);
    if (m_u8ForceSetAccess || szForce[0] == '1')
    {
        OsCfgSetPathAccess(m_szRootWriteableDirectory, 3);
    }
    // 29, 30. The common and user folders; a user-files folder stands in for a missing desktop.
    OsFileCreateDirectory(m_szRootCommonDirectory, nullptr);
    OsFileCreateDirectory(m_szCommonDirectory, nullptr);
    OsFileCreateDirectory(m_szUserDirectory, nullptr);
    if (a_blOverrideRoot || !m_szDesktopDirectory[0])
    {
        OsCfgLayoutJoin(m_szDesktopDirectory, m_szUserRootDirectory, "userfiles");
        OsFileCreateDirectory(m_szDesktopDirectory, nullptr);
    }
    // 31. Copies of protected-mode browsers do not exist here (no virtualized folder).
    // 32. The log folder; the log writes no lines until it exists.
    if (m_eosstsLogDirectory == OS_STS_LOGDIRNOTCREATED)
    {
        m_eosstsLogDirectory = OsFileCreateDirectory(m_szLogDirectory, nullptr);
    }
    // 33. A configuration dump on request.
    if (GetEnvLong("TQV_DEBUG", 0) != 0 && g_poscfg)
    {
        g_poscfg->Dump(nullptr);
    }
    return OS_STS_SUCCESS;
}
