// Current and temporary directories, temporary names, access attributes and
// the platform-only copy and redirection switches.
#include "os_cosfile.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_platerror.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{
OsSpinWord s_u32TempLock{0};
bool s_blTempCreated = false;
} // namespace

EOSSTS OsFileGetCurrentDirectory(char* a_szDirectory, size_t a_sizetDirectory)
{
    if (!a_szDirectory)
    {
        OS_LOG(OS_LOG_ERROR, "a_szDirectory is NULL...");
        return OS_STS_BADARGUMENT;
    }
    char szCurrent[OS_PATH_SIZE];
    if (!getcwd(szCurrent, sizeof(szCurrent)))
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    // The room is counted in bytes, terminator included.
    if (std::strlen(szCurrent) + 1 > a_sizetDirectory)
    {
        return OS_STS_BUFFERTOOSMALL;
    }
    std::memcpy(a_szDirectory, szCurrent, std::strlen(szCurrent) + 1);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileSetCurrentDirectory(const char* a_szDirectory)
{
    if (!a_szDirectory)
    {
        OS_LOG(OS_LOG_ERROR, "a_szDirectory is NULL...");
        return OS_STS_BADARGUMENT;
    }
    char szPath[OS_PATH_SIZE];
    OsFileCopyPath(szPath, sizeof(szPath), a_szDirectory);
    if (!szPath[0] || chdir(szPath) != 0)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t a_sizetTempDir)
{
    if (!a_szTempDir)
    {
        OS_LOG(OS_LOG_ERROR, "a_szTempDir is null...");
        return OS_STS_BADARGUMENT;
    }
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_TMPDIRECTORY) : nullptr;
    OsFileCopyPath(a_szTempDir, a_sizetTempDir, szItem ? szItem : "");
    OsSpinLock(&s_u32TempLock);
    if (!s_blTempCreated && a_szTempDir[0])
    {
        OsFileCreateDirectory(a_szTempDir, nullptr);
        s_blTempCreated = true;
    }
    OsSpinUnlock(&s_u32TempLock);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempFileName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix,
                             size_t a_sizetTempName)
{
    if (!a_szTempDir)
    {
        OS_LOG(OS_LOG_ERROR, "a_szTempDir is NULL...%d", static_cast<int>(a_sizetTempName));
        return OS_STS_BADARGUMENT;
    }
    if (!a_szTempName)
    {
        OS_LOG(OS_LOG_ERROR, "a_szTempName is NULL...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_szTempPrefix)
    {
        OS_LOG(OS_LOG_ERROR, "a_szTempPrefix is NULL...");
        return OS_STS_BADARGUMENT;
    }
    char szTemplate[OS_PATH_SIZE];
    SStrCpy(szTemplate, sizeof(szTemplate), a_szTempDir);
    OsFilePathAppend(szTemplate, sizeof(szTemplate), a_szTempPrefix);
    SStrCat(szTemplate, sizeof(szTemplate), "XXXXXX.tmp");
    int iFd = szTemplate[0] ? mkostemps(szTemplate, 4, O_CLOEXEC) : -1;
    if (iFd < 0)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    close(iFd);
    if (std::strlen(szTemplate) >= a_sizetTempName)
    {
        unlink(szTemplate);
        return OS_STS_BUFFERTOOSMALL;
    }
    SStrCpy(a_szTempName, a_sizetTempName, szTemplate);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileSetAccess(const char* a_szPath, eosfileaccess a_eosfileaccess, bool a_blRecurse, int32_t a_i32Depth)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    OsFileInfo osfileinfo;
    if (OsFileFindFirst(a_szPath, &osfileinfo) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Can't find file to set its access: %s", a_szPath);
        return OS_STS_FILENOTFOUND;
    }
    OsFileFindClose(&osfileinfo);
    if (a_eosfileaccess != OS_FILEACCESS_READ && a_eosfileaccess != OS_FILEACCESS_READWRITE)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Invalid file access for SetFileAccess: %d", static_cast<int>(a_eosfileaccess));
        return OS_STS_BADARGUMENT;
    }
    char szPath[OS_PATH_SIZE];
    OsFileCopyPath(szPath, sizeof(szPath), a_szPath);
    OsFileRemoveTrailingSlash(szPath);
    struct stat st;
    if (lstat(szPath, &st) != 0)
    {
        return OS_STS_FAILURE;
    }
    if (S_ISLNK(st.st_mode))
    {
        return OS_STS_SUCCESS; // never through a link
    }
    if (a_blRecurse && S_ISDIR(st.st_mode))
    {
        char szPattern[OS_PATH_SIZE];
        SStrCpy(szPattern, sizeof(szPattern), szPath);
        OsFilePathAppend(szPattern, sizeof(szPattern), "*");
        for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
             eossts = OsFileFindNext(&osfileinfo))
        {
            if (std::strcmp(osfileinfo.szName, ".") != 0 && std::strcmp(osfileinfo.szName, "..") != 0)
            {
                OsFileSetAccess(osfileinfo.szFullPath, a_eosfileaccess, true, a_i32Depth + 1);
            }
        }
        OsFileFindClose(&osfileinfo);
    }
    // Read-only is the absence of write bits; normal gives write to every
    // class that may read.
    mode_t modeNew = a_eosfileaccess == OS_FILEACCESS_READ ? (st.st_mode & 07777 & ~0222)
                                                           : ((st.st_mode & 07777) | ((st.st_mode & 0444) >> 1));
    int iFd = open(szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    char szProc[64];
    bool blDone = false;
    if (iFd >= 0)
    {
        // chmod through the descriptor's /proc entry: the object lstat saw, never a link's target.
        std::snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", iFd);
        blDone = chmod(szProc, modeNew) == 0;
        close(iFd);
    }
    if (!blDone)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileSetSecurity(const char* a_szPath, int32_t a_i32Kind)
{
    return OsCfgSetPathAccess(a_szPath, a_i32Kind);
}

EOSSTS OsFileProtectedModeCopy(const char* a_szFilename, const char* a_szNewFilename)
{
    if (!a_szFilename)
    {
        OS_LOG(OS_LOG_WARNING, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_szNewFilename)
    {
        OS_LOG(OS_LOG_WARNING, "a_szNewFilename is NULL...");
        return OS_STS_BADARGUMENT;
    }
    return OsFileCopy(a_szFilename, a_szNewFilename);
}

EOSSTS OsFileRedirection(bool)
{
    return OS_STS_SUCCESS;
}
