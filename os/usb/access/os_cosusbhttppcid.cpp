// The PCID, this computer's identifier towards its scanners: a GUID text in
// "pcid.txt". The file lies in a folder every local user may write, so what
// it holds is checked; anything but a 36-character GUID text is replaced.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool OsUsbHttpFiltersFolder(char* a_szFolder, size_t a_sizetFolder, bool a_blCreate)
{
    a_szFolder[0] = '\0';
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    if (!szRoot || !*szRoot)
    {
        return false;
    }
    if (SStrPrintf(a_szFolder, a_sizetFolder, "%s/vqscannerservice/filters", szRoot) < 0)
    {
        return false;
    }
    OsFileNormalizeSlashes(a_szFolder, OS_FILE_SEPARATOR);
    if (a_blCreate)
    {
        OsFileCreateDirectory(a_szFolder, OsCfgGetFileSecurityAttributes());
    }
    return true;
}

bool OsUsbHttpPcid(const char* a_szTestFolder, char* a_szPcid, size_t a_sizetPcid)
{
    if (!a_szPcid || a_sizetPcid == 0)
    {
        return false;
    }
    a_szPcid[0] = '\0';
    // The folder and the name whole, or no identifier: after a step that did
    // not fit, "pcid.txt" alone would be read, replaced or deleted in the
    // current folder.
    char szPath[OS_PATH_SIZE] = "";
    const bool blFolder = a_szTestFolder && *a_szTestFolder ? OsFileCopyPath(szPath, sizeof(szPath), a_szTestFolder)
                                                            : OsUsbHttpFiltersFolder(szPath, sizeof(szPath), true);
    if (!blFolder)
    {
        OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<no filters folder>");
        return false;
    }
    if (!OsFilePathAppend(szPath, sizeof(szPath), "pcid.txt"))
    {
        return false;
    }

    // Only a regular file is read (a FIFO planted there would hold the
    // reader); anything else there, or a text that is no GUID, is replaced.
    // Looked at and removed relative to its folder as the walk reached it:
    // a link put in place of a folder on the way is never followed.
    char szText[65] = "";
    char szName[OS_PATH_SIZE];
    int iFolder = OsFileOpenParentFolder(szPath, szName, sizeof(szName));
    if (iFolder < 0 && errno == ELOOP)
    {
        OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s>", szPath);
        return false;
    }
    struct stat statPcid{};
    if (iFolder >= 0 && fstatat(iFolder, szName, &statPcid, AT_SYMLINK_NOFOLLOW) == 0)
    {
        size_t sizetRead = 0;
        OsGuid osguid{};
        const bool blGood = S_ISREG(statPcid.st_mode) &&
                            OsLogReadFile(szPath, szText, true, sizeof(szText), &sizetRead, -1) == OS_STS_SUCCESS &&
                            SStrGuidFromString(&osguid, szText, false);
        if (!blGood)
        {
            OS_LOG(OS_LOG_ERROR, "Bad pcid (we'll try to make a new one)...<%s>", szPath);
            if (S_ISDIR(statPcid.st_mode))
            {
                OsFileDelete(szPath, OS_FILETYPE_DIRECTORY, true, false);
            }
            else
            {
                unlinkat(iFolder, szName, 0); // a link, FIFO or device goes itself, never what it names
            }
        }
    }
    if (iFolder >= 0)
    {
        close(iFolder);
    }
    if (!OsFileExists(szPath))
    {
        if (!SStrGuidCreate(szText, sizeof(szText), nullptr, false))
        {
            return false;
        }
        if (OsLogWriteFile(szPath, szText, true, true, 5000) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "OsFileWriteFile failed...<%s>", szPath);
            SStrCpy(a_szPcid, a_sizetPcid, szText);
            return a_szPcid[0] != '\0';
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "pcid is: <%s>", szText);
    SStrCpy(a_szPcid, a_sizetPcid, szText);
    return a_szPcid[0] != '\0';
}
