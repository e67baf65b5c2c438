// Current and temporary directories, temporary names, access attributes and
// the platform-only copy and redirection switches.
#include "os_cosfileimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
OsSpinWord s_u32TempLock{0};
bool s_blTempCreated = false;

// Read-only is the absence of write bits; normal gives the owner back the
// write bit and nothing more (group and others keep what they had).
mode_t AccessMode(mode_t a_mode, eosfileaccess a_eosfileaccess)
{
    a_mode &= 07777;
    return a_eosfileaccess == OS_FILEACCESS_READ ? (a_mode & ~0222) : (a_mode | S_IWUSR);
}

// Sets the access of the entry of the open folder without following a link:
// a link is left as it is (0); a special file, or a file with more than one
// name (a hard link planted in an open folder reaches another user's file),
// is refused (1).
EOSSTS SetAccessAt(int a_iDir, const char* a_szName, eosfileaccess a_eosfileaccess)
{
    int iFd = openat(a_iDir, a_szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (iFd < 0 || fstat(iFd, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        if (iFd >= 0)
        {
            close(iFd);
        }
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    if (S_ISLNK(st.st_mode))
    {
        eossts = OS_STS_SUCCESS; // never through a link
    }
    else if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1))
    {
        OS_LOG(OS_LOG_ERROR, "access not set on a linked or special file...<%s>", a_szName);
        eossts = OS_STS_FAILURE;
    }
    else
    {
        // chmod through the descriptor's /proc entry: the object looked at, never a link's target.
        char szProc[64];
        std::snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", iFd);
        if (chmod(szProc, AccessMode(st.st_mode, a_eosfileaccess)) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            eossts = OS_STS_FAILURE;
        }
    }
    close(iFd);
    return eossts;
}

// Sets the access of everything below the folder (absolute path); folders
// wait on a list, so the depth of the tree never grows the call stack.
void SetAccessBelow(const char* a_szFolder, eosfileaccess a_eosfileaccess)
{
    std::vector<std::string> vstrFolders{a_szFolder};
    while (!vstrFolders.empty())
    {
        std::string strFolder = std::move(vstrFolders.back());
        vstrFolders.pop_back();
        int iPath = OsFileWalkDirectory(strFolder.c_str(), false, nullptr, nullptr);
        int iDir = iPath >= 0 ? openat(iPath, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (iPath >= 0)
        {
            close(iPath);
        }
        DIR* pdir = iDir >= 0 ? fdopendir(iDir) : nullptr;
        if (!pdir)
        {
            if (iDir >= 0)
            {
                close(iDir);
            }
            continue;
        }
        while (struct dirent* pdirent = readdir(pdir))
        {
            if (std::strcmp(pdirent->d_name, ".") == 0 || std::strcmp(pdirent->d_name, "..") == 0)
            {
                continue;
            }
            struct stat st;
            if (fstatat(dirfd(pdir), pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            {
                continue;
            }
            if (S_ISDIR(st.st_mode))
            {
                std::string strChild = strFolder + "/" + pdirent->d_name;
                if (strChild.size() < OS_PATH_SIZE)
                {
                    vstrFolders.push_back(std::move(strChild));
                }
                else
                {
                    OS_LOG(OS_LOG_ERROR, "path does not fit...<%s>", strChild.c_str());
                }
            }
            SetAccessAt(dirfd(pdir), pdirent->d_name, a_eosfileaccess);
        }
        closedir(pdir);
    }
}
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
    if (szItem && szItem[0] && !a_szTempDir[0])
    {
        return OS_STS_BUFFERTOOSMALL; // a cut folder would be another one
    }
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
    // "<dir>/<prefix>XXXXXX.tmp" whole, or a failure: a cut name would be
    // another folder, and an empty folder would be the current one.
    if (!a_szTempDir[0])
    {
        OS_LOG(OS_LOG_ERROR, "a_szTempDir is empty...");
        return OS_STS_BADARGUMENT;
    }
    // Each bounded step leaves the template empty when it does not fit, and
    // the next step must not start over from that empty text (the prefix
    // alone, or the suffix alone, would name a file of the current folder).
    char szTemplate[OS_PATH_SIZE];
    SStrCpy(szTemplate, sizeof(szTemplate), a_szTempDir);
    if (szTemplate[0])
    {
        OsFilePathAppend(szTemplate, sizeof(szTemplate), a_szTempPrefix);
    }
    if (szTemplate[0])
    {
        SStrCat(szTemplate, sizeof(szTemplate), "XXXXXX.tmp");
    }
    char szPath[OS_PATH_SIZE];
    size_t sizetTemplate = std::strlen(szTemplate);
    if (sizetTemplate < 10 || std::strcmp(szTemplate + sizetTemplate - 10, "XXXXXX.tmp") != 0 ||
        OsFilePathAbsolute(szTemplate, szPath) != OS_STS_SUCCESS)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    if (std::strlen(szPath) >= a_sizetTempName)
    {
        return OS_STS_BUFFERTOOSMALL;
    }
    // Created relative to the folder, reached without a link planted in an open folder.
    char szName[OS_PATH_SIZE];
    int iDir = OsFileWalkParent(szPath, szName, sizeof(szName));
    if (iDir < 0)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    static const char s_szLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    size_t sizetName = std::strlen(szName);
    size_t sizetPath = std::strlen(szPath);
    int iFd = -1;
    for (int iTry = 0; iTry < 100 && iFd < 0; ++iTry)
    {
        unsigned char auch[6];
        if (getrandom(auch, sizeof(auch), 0) != static_cast<ssize_t>(sizeof(auch)))
        {
            break;
        }
        for (size_t ii = 0; ii < sizeof(auch); ++ii)
        {
            char ch = s_szLetters[auch[ii] % (sizeof(s_szLetters) - 1)];
            szName[sizetName - 10 + ii] = ch;
            szPath[sizetPath - 10 + ii] = ch;
        }
        iFd = openat(iDir, szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    close(iDir);
    if (iFd < 0)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    close(iFd);
    SStrCpy(a_szTempName, a_sizetTempName, szPath);
    return OS_STS_SUCCESS;
}

EOSSTS OsFileSetAccess(const char* a_szPath, eosfileaccess a_eosfileaccess, bool a_blRecurse, int32_t)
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
    char szName[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szPath) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    int iParent = OsFileWalkParent(szPath, szName, sizeof(szName));
    if (iParent < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    struct stat st;
    bool blFolder = fstatat(iParent, szName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    // The entries below first, as folders wait on a list rather than the call
    // stack; their results are ignored.
    if (a_blRecurse && blFolder)
    {
        SetAccessBelow(szPath, a_eosfileaccess);
    }
    EOSSTS eossts = SetAccessAt(iParent, szName, a_eosfileaccess);
    close(iParent);
    return eossts;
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
