// The directory layout per company and program: the path members of the
// configuration are computed from the module path, the entity, the override
// files and variables and the brand, and the shared folders are created with
// open access.
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platfolder.h"
#include "os_platidentity.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
// Cuts the path at its last separator; the last component is returned in
// a_szLast (may be null). False when there is no separator.
bool CutLast(char* a_szPath, char* a_szLast, size_t a_sizetLast)
{
    size_t sizetDirectory = 0;
    char* szName = nullptr;
    OsFilePathSplit(a_szPath, &sizetDirectory, &szName);
    if (szName == a_szPath)
    {
        OS_LOG(OS_LOG_WARNING, "slash not found...<%s>", a_szPath);
        return false;
    }
    if (a_szLast)
    {
        SStrCpy(a_szLast, a_sizetLast, szName);
    }
    a_szPath[sizetDirectory] = 0;
    return true;
}

// The last component of a path, without changing it.
bool LastComponent(const char* a_szPath, char* a_szLast, size_t a_sizetLast)
{
    char szCopy[OS_PATH_SIZE];
    SStrCpy(szCopy, sizeof(szCopy), a_szPath);
    return CutLast(szCopy, a_szLast, a_sizetLast);
}

// Drives do not exist here: only an "X:" prefix is stripped.
const char* WithoutDrive(const char* a_szPath)
{
    return (std::isalpha(static_cast<unsigned char>(a_szPath[0])) && a_szPath[1] == ':') ? a_szPath + 2 : a_szPath;
}

// The application-data folder: TQV_APPDATADIR, else the common known folder.
bool ApplicationData(char* a_szOut)
{
    GetEnv("TQV_APPDATADIR", "", 511, a_szOut, false);
    if (a_szOut[0])
    {
        OsFileRemoveTrailingSlash(a_szOut);
        return true;
    }
    if (!OsPlatKnownFolder(OS_PLATFOLDER_COMMONAPPDATA, a_szOut, OS_PATH_SIZE))
    {
        OS_LOG(OS_LOG_WARNING, "LoadLibrary failed...");
        return false;
    }
    return true;
}

// The override root found by the layout, handed to child processes through
// TQV_OVERRIDEINI as the path of the override file.
char s_szOverrideIni[OS_PATH_SIZE];
} // namespace

EOSSTS COsCfgImpl::SetDirectories(bool a_blQuery, char* a_szRootPath, size_t a_sizetRootPath,
                                  char* a_szProgramFolder, size_t a_sizetProgramFolder, char* a_szParentFolder,
                                  size_t a_sizetParentFolder, char* a_szCompanyRoot, size_t a_sizetCompanyRoot)
{
    // 1. The module path, its folder and its lower-cased file name.
    char szModulePath[OS_PATH_SIZE];
    OsCfgGetModuleFileName(OsCfgGetModuleHandle(), szModulePath, sizeof(szModulePath), true);
    char szModuleFolder[OS_PATH_SIZE];
    SStrCpy(szModuleFolder, sizeof(szModuleFolder), szModulePath);
    size_t sizetDirectory = 0;
    char* szFileName = nullptr;
    OsFilePathSplit(szModuleFolder, &sizetDirectory, &szFileName);
    char szProgramFileName[OS_PATH_SIZE];
    SStrCpy(szProgramFileName, sizeof(szProgramFileName), szFileName ? szFileName : "");
    for (char* sz = szProgramFileName; *sz; ++sz)
    {
        *sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*sz)));
    }
    if (sizetDirectory >= 1 && sizetDirectory <= 511)
    {
        szModuleFolder[sizetDirectory] = 0;
    }

    char szRoot[OS_PATH_SIZE] = {};
    char szWriteable[OS_PATH_SIZE] = {};
    char szProgramFolder[64] = {};
    bool blShellFolder = false;
    bool blOverrideRoot = false;

    if (a_blQuery)
    {
        // 2. The program folder is the module's folder (a "lib" folder stands for its parent).
        SStrCpy(m_szTmp, sizeof(m_szTmp), szModuleFolder);
        OsFileRemoveTrailingSlash(m_szTmp);
        char szLast[OS_PATH_SIZE];
        if (!CutLast(m_szTmp, szLast, sizeof(szLast)))
        {
            return OS_STS_FAILURE;
        }
        if (strcasecmp(szLast, "lib") == 0 && !CutLast(m_szTmp, szLast, sizeof(szLast)))
        {
            return OS_STS_FAILURE;
        }
        SStrNcpy(szProgramFolder, sizeof(szProgramFolder), szLast, sizeof(szProgramFolder) - 1);
        if (a_szProgramFolder)
        {
            SStrCpy(a_szProgramFolder, a_sizetProgramFolder, szLast);
        }
        if (a_szParentFolder)
        {
            char szParent[OS_PATH_SIZE];
            if (!CutLast(m_szTmp, szParent, sizeof(szParent)))
            {
                return OS_STS_FAILURE;
            }
            SStrCpy(a_szParentFolder, a_sizetParentFolder, szParent);
        }
    }
    else
    {
        // 4. The override file beside the program, or the one a parent published.
        char szOverrideFile[OS_PATH_SIZE];
        SStrCpy(szOverrideFile, sizeof(szOverrideFile), szModulePath);
        char* szDot = std::strrchr(szOverrideFile, '.');
        if (szDot && !std::strchr(szDot, '/'))
        {
            *szDot = 0;
        }
        SStrCat(szOverrideFile, sizeof(szOverrideFile), "_override.ini");
        bool blOverrideExists = OsFileExists(szOverrideFile);
        if (blOverrideExists && OsCfgProfileGet(szOverrideFile, "main", "root", szRoot, sizeof(szRoot)) == OS_STS_SUCCESS &&
            szRoot[0])
        {
            SStrCpy(s_szOverrideIni, sizeof(s_szOverrideIni), szOverrideFile);
            SetEnv("TQV_OVERRIDEINI", s_szOverrideIni);
        }
        else
        {
            szRoot[0] = 0;
            char szInherited[OS_PATH_SIZE];
            GetEnv("TQV_OVERRIDEINI", "", sizeof(szInherited), szInherited, false);
            if (szInherited[0] && OsCfgProfileGet(szInherited, "main", "root", szRoot, sizeof(szRoot)) == OS_STS_SUCCESS)
            {
                OsFileNormalizeSlashes(szRoot, '/');
            }
        }
        blOverrideRoot = szRoot[0] != 0;
        if (!szRoot[0] && blOverrideExists)
        {
            OsCfgProfileGet(szOverrideFile, "main", "writeable", szWriteable, sizeof(szWriteable));
        }
        // 5. A folder standing in for the shell's: the shared members equal their twins.
        if (!szRoot[0] && !szWriteable[0])
        {
            GetEnv("TQV_SHGETFOLDERPATH", "", 511, szWriteable, false);
            blShellFolder = szWriteable[0] != 0;
        }
        // 6, 7. No shell known folders (LocalLow, internet cache) are consulted, and
        // no process runs at the protected-low level here.
        m_szLocalLowDirectory[0] = 0;
        m_szVirtualizedDirectory[0] = 0;
        if (!szRoot[0] && !szWriteable[0] && OsPlatIdentityGet().u32IntegrityLevel == OS_PLAT_INTEGRITY_LOW)
        {
            SStrCpy(szWriteable, sizeof(szWriteable), m_szLocalLowDirectory);
        }
        // 8. The program folder by entity.
        switch (m_eoscfgentity)
        {
            case OS_CFGENTITY_APPLICATION:
            case OS_CFGENTITY_DLL: SStrNcpy(szProgramFolder, sizeof(szProgramFolder), m_szFudge, 63); break;
            case OS_CFGENTITY_DRIVER:
            {
                char szLast[OS_PATH_SIZE];
                if (!LastComponent(szModuleFolder, szLast, sizeof(szLast)))
                {
                    OS_LOG(OS_LOG_WARNING, "OsFilePathSplit failed...<%s>", szModuleFolder);
                    return OS_STS_FAILURE;
                }
                SStrNcpy(szProgramFolder, sizeof(szProgramFolder), szLast, 63);
                break;
            }
            case OS_CFGENTITY_UTILITY:
            case OS_CFGENTITY_APPUTILITY:
            {
                char szLogPath[OS_PATH_SIZE] = {};
                if (g_poslog)
                {
                    g_poslog->GetPath(szLogPath, sizeof(szLogPath));
                }
                for (int ii = 0; ii < 4; ++ii)
                {
                    if (!CutLast(szLogPath, nullptr, 0))
                    {
                        return OS_STS_FAILURE;
                    }
                }
                char szLast[OS_PATH_SIZE];
                if (!LastComponent(szLogPath, szLast, sizeof(szLast)))
                {
                    return OS_STS_FAILURE;
                }
                SStrNcpy(szProgramFolder, sizeof(szProgramFolder), szLast, 63);
                break;
            }
            case OS_CFGENTITY_UNDEFINED:
                OS_LOG(OS_LOG_WARNING, "Unsupported m_eoscfgentity...%d", static_cast<int>(m_eoscfgentity));
                return OS_STS_FAILURE;
        }
        // The company folder and the program folder come from outside (the
        // command line, the environment, a brand): one plain component each.
        if (!OsFileIsPlainComponent(m_szRootDirectory) || !OsFileIsPlainComponent(szProgramFolder))
        {
            OS_LOG(OS_LOG_ERROR, "bad folder name...<%s> <%s>", m_szRootDirectory, szProgramFolder);
            return OS_STS_FAILURE;
        }
    }

    // 9. The root.
    char szAppData[OS_PATH_SIZE];
    if (!ApplicationData(szAppData))
    {
        return OS_STS_FAILURE;
    }
    m_szRootWriteableDirectory[0] = 0;
    if (!g_osservicesstate.szArgumentsRootPath[0])
    {
        SStrCpy(m_szRootWriteableDirectory, OS_PATH_SIZE,
                (!szRoot[0] && szWriteable[0] && OsFileExists(szWriteable)) ? szWriteable : szRoot);
        if (!m_szRootWriteableDirectory[0])
        {
            SStrCpy(m_szRootWriteableDirectory, OS_PATH_SIZE, szAppData);
        }
        else
        {
            OsCfgLayoutJoin(m_szRootWriteableDirectory, m_szRootWriteableDirectory, WithoutDrive(szAppData));
        }
        if (m_szRootDirectory[0])
        {
            OsCfgLayoutJoin(m_szRootWriteableDirectory, m_szRootWriteableDirectory, m_szRootDirectory);
        }
        OsCfgLayoutJoin(m_szSharedRootWriteableDirectory, szAppData, m_szRootDirectory);
    }
    else
    {
        SStrCpy(m_szRootWriteableDirectory, OS_PATH_SIZE, g_osservicesstate.szArgumentsRootPath);
        if (blOverrideRoot)
        {
            SStrCpy(m_szSharedRootWriteableDirectory, OS_PATH_SIZE, m_szRootWriteableDirectory);
        }
        else
        {
            OsCfgLayoutJoin(m_szSharedRootWriteableDirectory, szAppData, m_szRootDirectory);
        }
    }
    OsFileRemoveTrailingSlash(m_szSharedRootWriteableDirectory);

    // 10. The answers of a query.
    if (a_blQuery)
    {
        if (a_szCompanyRoot)
        {
            char szCompanyRoot[OS_PATH_SIZE];
            OsCfgLayoutJoin(szCompanyRoot, m_szRootWriteableDirectory, "tqv_tarvo");
            SStrCpy(a_szCompanyRoot, a_sizetCompanyRoot, szCompanyRoot);
        }
        if (a_szRootPath)
        {
            SStrCpy(a_szRootPath, a_sizetRootPath, m_szRootWriteableDirectory);
        }
        return OS_STS_SUCCESS;
    }
    return SetDirectoriesFull(szModulePath, szModuleFolder, szProgramFileName, szProgramFolder, szRoot,
                              blShellFolder, blOverrideRoot);
}
