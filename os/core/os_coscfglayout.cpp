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

// The application-data folder: TQV_APPDATADIR, else the common known folder.
// It must be an absolute path: the layout appends to it and creates folders
// below it, and a relative one would land in whatever folder the program was
// started from. Drives do not exist here, so nothing is stripped from it.
bool ApplicationData(char* a_szOut)
{
    if (GetEnv("TQV_APPDATADIR", "", 511, a_szOut, false) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "TQV_APPDATADIR unusable...");
        return false;
    }
    if (!a_szOut[0] && !OsPlatKnownFolder(OS_PLATFOLDER_COMMONAPPDATA, a_szOut, OS_PATH_SIZE))
    {
        OS_LOG(OS_LOG_WARNING, "LoadLibrary failed...");
        return false;
    }
    OsFileRemoveTrailingSlash(a_szOut);
    if (a_szOut[0] != OS_FILE_SEPARATOR)
    {
        OS_LOG(OS_LOG_ERROR, "application data is not an absolute path...<%s>", a_szOut);
        return false;
    }
    return true;
}

// A path the layout builds on (override root, stand-in shell folder): absolute or refused.
bool IsAbsoluteOrEmpty(const char* a_szPath, const char* a_szWhat)
{
    if (a_szPath[0] && a_szPath[0] != OS_FILE_SEPARATOR)
    {
        OS_LOG(OS_LOG_ERROR, "%s is not an absolute path...<%s>", a_szWhat, a_szPath);
        return false;
    }
    return true;
}

// The override root found by the layout, handed to child processes through
// TQV_OVERRIDEINI as the path of the override file.
char s_szOverrideIni[OS_PATH_SIZE];
} // namespace

bool OsCfgIsFolderName(const char* a_szName)
{
    // A plain component, and nothing the path steps would change or read as a
    // pattern: ":" (an "X:" prefix is a drive to the path helpers) and the
    // wildcards "*" and "?" (the recursive delete refuses them, so a folder so
    // named would stay behind).
    return OsFileIsPlainComponent(a_szName) && !std::strpbrk(a_szName, ":*?");
}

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
            if (GetEnv("TQV_OVERRIDEINI", "", sizeof(szInherited), szInherited, false) == OS_STS_SUCCESS &&
                szInherited[0] && OsCfgProfileGet(szInherited, "main", "root", szRoot, sizeof(szRoot)) == OS_STS_SUCCESS)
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
            if (GetEnv("TQV_SHGETFOLDERPATH", "", 511, szWriteable, false) != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "TQV_SHGETFOLDERPATH unusable...");
                return OS_STS_FAILURE;
            }
            blShellFolder = szWriteable[0] != 0;
        }
        if (!IsAbsoluteOrEmpty(szRoot, "override root") || !IsAbsoluteOrEmpty(szWriteable, "writeable folder"))
        {
            return OS_STS_FAILURE;
        }
        // 6. The LocalLow folder of the company (the shared user root is
        // appended below). Copies of protected-mode browsers do not exist
        // here: no virtualized folder.
        m_szLocalLowDirectory[0] = 0;
        m_szVirtualizedDirectory[0] = 0;
        char szLocalLow[OS_PATH_SIZE];
        if (OsPlatKnownFolder(OS_PLATFOLDER_LOCALLOW, szLocalLow, sizeof(szLocalLow)) &&
            !OsCfgLayoutJoin(m_szLocalLowDirectory, szLocalLow, m_szCompanyNameShort))
        {
            return OS_STS_FAILURE;
        }
        // 7. No process runs at the protected-low level here, but the rule stands.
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
        // The company folder, the program folder and the unique name come
        // from outside (the command line, the environment, a brand, the
        // arguments text): one folder name each, which the layout uses as it is.
        if (!OsCfgIsFolderName(m_szRootDirectory) || !OsCfgIsFolderName(szProgramFolder) ||
            !OsCfgIsFolderName(m_szFudge))
        {
            OS_LOG(OS_LOG_ERROR, "bad folder name...<%s> <%s> <%s>", m_szRootDirectory, szProgramFolder, m_szFudge);
            return OS_STS_FAILURE;
        }
    }

    // 9. The root.
    char szAppData[OS_PATH_SIZE];
    if (!ApplicationData(szAppData))
    {
        return OS_STS_FAILURE;
    }
    // The application-data path is absolute, so appending it to a root keeps
    // all of it (there is no drive to drop).
    m_szRootWriteableDirectory[0] = 0;
    bool blFits = true;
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
            blFits = OsCfgLayoutJoin(m_szRootWriteableDirectory, m_szRootWriteableDirectory, szAppData);
        }
        if (m_szRootDirectory[0])
        {
            blFits = blFits && OsCfgLayoutJoin(m_szRootWriteableDirectory, m_szRootWriteableDirectory, m_szRootDirectory);
        }
        blFits = blFits && OsCfgLayoutJoin(m_szSharedRootWriteableDirectory, szAppData, m_szRootDirectory);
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
            blFits = OsCfgLayoutJoin(m_szSharedRootWriteableDirectory, szAppData, m_szRootDirectory);
        }
    }
    OsFileRemoveTrailingSlash(m_szRootWriteableDirectory);
    OsFileRemoveTrailingSlash(m_szSharedRootWriteableDirectory);
    // Every folder of the layout lies below these two: both must be whole,
    // absolute paths, or nothing is created or handed on.
    if (!blFits || m_szRootWriteableDirectory[0] != OS_FILE_SEPARATOR ||
        m_szSharedRootWriteableDirectory[0] != OS_FILE_SEPARATOR)
    {
        OS_LOG(OS_LOG_ERROR, "root is not a whole absolute path...<%s> <%s>", m_szRootWriteableDirectory,
               m_szSharedRootWriteableDirectory);
        m_szRootWriteableDirectory[0] = 0;
        m_szSharedRootWriteableDirectory[0] = 0;
        return OS_STS_FAILURE;
    }

    // 10. The answers of a query.
    if (a_blQuery)
    {
        if (a_szCompanyRoot &&
            !OsCfgPathJoin(a_szCompanyRoot, a_sizetCompanyRoot, m_szRootWriteableDirectory, "tqv_tarvo"))
        {
            return OS_STS_FAILURE;
        }
        if (a_szRootPath)
        {
            if (std::strlen(m_szRootWriteableDirectory) >= a_sizetRootPath)
            {
                OS_LOG(OS_LOG_ERROR, "path too long...<%s>", m_szRootWriteableDirectory);
                return OS_STS_FAILURE;
            }
            SStrCpy(a_szRootPath, a_sizetRootPath, m_szRootWriteableDirectory);
        }
        return OS_STS_SUCCESS;
    }
    return SetDirectoriesFull(szModulePath, szModuleFolder, szProgramFileName, szProgramFolder, szRoot,
                              blShellFolder, blOverrideRoot);
}
