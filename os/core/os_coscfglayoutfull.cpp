// The full directory layout: every path member of the configuration from the
// root, the program folder and the entity, and the shared folders created.
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfile.h"
#include "os_cosfilepin.h"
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
    // Every path below is checked: one that does not fit fails the layout
    // before anything is created.
    bool blFits = true;
    auto Join = [&blFits](char* a_szDst, const char* a_szBase, const char* a_szComponent) {
        blFits = OsCfgLayoutJoin(a_szDst, a_szBase, a_szComponent) && blFits;
    };

    // 11. The system folder (where libraries load from) per company.
    char szSystem[OS_PATH_SIZE];
    if (!OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szSystem, sizeof(szSystem)))
    {
        OS_LOG(OS_LOG_WARNING, "GetSystemDirectory failed...");
        return OS_STS_FAILURE;
    }
    if (a_blOverrideRoot)
    {
        Join(m_szSystemDirectory, a_szOverrideRoot, szSystem);
    }
    else
    {
        SStrCpy(m_szSystemDirectory, OS_PATH_SIZE, szSystem);
    }
    Join(m_szSystemDirectory, m_szSystemDirectory, m_szCompanyNameShort[0] ? m_szCompanyNameShort : "tarvo");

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
    Join(m_szRootCommonDirectory, szRoot, "common");
    Join(m_szSharedRootCommonDirectory, szSharedRoot, "common");

    // 16. The program's common folder.
    Join(m_szCommonDirectory, szRoot, a_szProgramFolder);
    Join(m_szSharedCommonDirectory, szSharedRoot, a_szProgramFolder);
    if (blUtility)
    {
        for (char* szCommon : {m_szCommonDirectory, m_szSharedCommonDirectory})
        {
            Join(szCommon, szCommon, m_szFudge);
            char* szLast = std::strrchr(szCommon, '/');
            if (char* szUnderscore = std::strchr(szLast ? szLast : szCommon, '_'))
            {
                *szUnderscore = 0;
            }
        }
    }
    else
    {
        Join(m_szCommonDirectory, m_szCommonDirectory, "common");
        Join(m_szSharedCommonDirectory, m_szSharedCommonDirectory, "common");
    }

    // 17, 18. The device and user folders.
    Join(m_szSharedDeviceDirectory, szSharedRoot, a_szProgramFolder);
    Join(m_szSharedDeviceDirectory, m_szSharedDeviceDirectory, "device");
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
        Join(m_szUserDirectory, szRoot, a_szProgramFolder);
        Join(m_szUserDirectory, m_szUserDirectory, szUserName);
        Join(m_szSharedUserDirectory, szSharedRoot, a_szProgramFolder);
        Join(m_szSharedUserDirectory, m_szSharedUserDirectory, szUserName);
    }

    // 19. The user roots and the model folder.
    Join(m_szUserRootDirectory, szRoot, a_szProgramFolder);
    Join(m_szSharedUserRootDirectory, szSharedRoot, a_szProgramFolder);
    SStrCpy(m_szModelDirectory, OS_PATH_SIZE, a_szProgramFolder);
    // LocalLow gets the shared user root appended behind its drive; paths
    // carry no drive here, so all of it.
    if (m_szLocalLowDirectory[0])
    {
        Join(m_szLocalLowDirectory, m_szLocalLowDirectory, m_szSharedUserRootDirectory);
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
    if (!OsPlatKnownFolder(OS_PLATFOLDER_WINDOWS, szWindows, sizeof(szWindows)))
    {
        OS_LOG(OS_LOG_WARNING, "GetWindowsDirectory failed...");
        return OS_STS_FAILURE;
    }
    Join(m_szMultimediaDirectory, szWindows, "media");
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
        Join(m_szLogDirectory, m_szUserDirectory, szLogName);
        SStrCpy(szLogBase, sizeof(szLogBase), m_szLogDirectory);
    }
    Join(m_szTmpDirectory, m_szLogDirectory, "tmp");
    Join(m_szFwDirectory, szLogBase, "firmware");
    Join(m_szMurexDirectory, szLogBase, "murex");
    Join(m_szUiDirectory, szLogBase, "ui");
    // The defaults end these three with a separator: leave room for it.
    for (const char* szBelowBase : {m_szFwDirectory, m_szMurexDirectory, m_szUiDirectory})
    {
        if (std::strlen(szBelowBase) + 1 >= OS_PATH_SIZE)
        {
            OS_LOG(OS_LOG_ERROR, "path too long...<%s>", szBelowBase);
            blFits = false;
        }
    }
    SStrCpy(m_szDriverDirectory, OS_PATH_SIZE, m_szUserDirectory);

    // 24, 25. The INI files: a "const.ini" in the shared folder wins, then the ".txt" forms.
    char szIniName[OS_PATH_SIZE];
    SStrPrintf(szIniName, sizeof(szIniName), "%s.ini", m_szFudge);
    const char* szIniFolder = blUtility ? m_szCommonDirectory : m_szUserDirectory;
    const char* szSharedIniFolder = blUtility ? m_szSharedCommonDirectory : m_szSharedUserDirectory;
    Join(m_szConfigFilenameConstIni, szIniFolder, "const.ini");
    Join(m_szSharedConfigFilenameConstIni, szSharedIniFolder, "const.ini");
    if (!blUtility && std::strcmp(m_szFudge, "tqv") == 0)
    {
        SStrCpy(m_szConfigFilename, OS_PATH_SIZE, m_szConfigFilenameConstIni);
        SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szSharedConfigFilenameConstIni);
    }
    else
    {
        Join(m_szConfigFilename, szIniFolder, szIniName);
        Join(m_szSharedConfigFilename, szSharedIniFolder, szIniName);
    }
    if (OsFileExists(m_szSharedConfigFilenameConstIni))
    {
        SStrCpy(m_szConfigFilename, OS_PATH_SIZE, m_szConfigFilenameConstIni);
        SStrCpy(m_szSharedConfigFilename, OS_PATH_SIZE, m_szSharedConfigFilenameConstIni);
    }
    else
    {
        SStrCat(m_szSharedConfigFilenameConstIni, OS_PATH_SIZE, ".txt");
        blFits = blFits && m_szSharedConfigFilenameConstIni[0];
        if (blFits && OsFileExists(m_szSharedConfigFilenameConstIni))
        {
            SStrCat(m_szConfigFilenameConstIni, OS_PATH_SIZE, ".txt");
            blFits = blFits && m_szConfigFilenameConstIni[0];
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
        Join(m_szLogFilename, m_szLogDirectory, szLogFile);
    }
    Join(m_szGuiFilename, m_szUserDirectory, "setup001.ini");
    Join(m_szSimulatorFilename, m_szCommonDirectory, "ramscan.txt");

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

    if (!blFits)
    {
        OS_LOG(OS_LOG_ERROR, "path too long, no folder created...<%s>", m_szRootWriteableDirectory);
        return OS_STS_FAILURE;
    }

    // 28. The root folder with open access, applied again when forced to a
    // folder that was there before (one made just now has it already).
    EOSSTS eosstsRoot = OsFileCreateDirectory(m_szRootWriteableDirectory, OsCfgGetFileSecurityAttributes());
    char szForce[32];
    bool blForceFromEnvironment =
        GetEnv("TQV_FORCESETACCESS", "0", sizeof(szForce), szForce, false) == OS_STS_SUCCESS && szForce[0] == '1';
    if ((m_u8ForceSetAccess || blForceFromEnvironment) && eosstsRoot != OS_STS_SUCCESS)
    {
        OsCfgSetPathAccess(m_szRootWriteableDirectory, 3);
    }
    // 29, 30. The common and user folders; a user-files folder stands in for a missing desktop.
    OsFileCreateDirectory(m_szRootCommonDirectory, nullptr);
    OsFileCreateDirectory(m_szCommonDirectory, nullptr);
    OsFileCreateDirectory(m_szUserDirectory, nullptr);
    if ((a_blOverrideRoot || !m_szDesktopDirectory[0]) &&
        OsCfgLayoutJoin(m_szDesktopDirectory, m_szUserRootDirectory, "userfiles"))
    {
        OsFileCreateDirectory(m_szDesktopDirectory, nullptr);
    }
    // 31. Copies of protected-mode browsers do not exist here (no virtualized folder).
    // 32. The log folder; the log writes no lines until it exists. It lies
    // in the open tree, so it is held by the descriptor taken as it is made:
    // the log and every file of the run in it are reached through that,
    // never through its name, which another user may point elsewhere.
    if (m_eosstsLogDirectory == OS_STS_LOGDIRNOTCREATED)
    {
        m_eosstsLogDirectory = OsFileCreateDirectoryPinned(m_szLogDirectory);
    }
    // 33. A configuration dump on request.
    if (GetEnvLong("TQV_DEBUG", 0) != 0 && g_poscfg)
    {
        g_poscfg->Dump(nullptr);
    }
    return OS_STS_SUCCESS;
}
