// Deleting files, directory trees and pattern matches. Shared folders are
// writable by every user, so the tree walk works relative to open directory
// descriptors and never follows a symbolic link: a link is removed, its
// target left alone.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace
{
// Lets the owner remove entries of a folder that was made read-only.
void MakeOwnerWritable(int a_iDirFd)
{
    struct stat st;
    if (fstat(a_iDirFd, &st) == 0 && (st.st_mode & S_IWUSR) == 0)
    {
        fchmod(a_iDirFd, (st.st_mode & 07777) | S_IRWXU);
    }
}

// Removes everything inside the directory open at a_iDirFd (which it closes).
// The first failure ends the walk and is returned; a special file (type 3)
// is such a failure.
EOSSTS DeleteContents(int a_iDirFd, const char* a_szPath)
{
    MakeOwnerWritable(a_iDirFd);
    DIR* pdir = fdopendir(a_iDirFd);
    if (!pdir)
    {
        OsPlatSetLastErrorFromErrno();
        close(a_iDirFd);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    while (eossts == OS_STS_SUCCESS)
    {
        struct dirent* pdirent = readdir(pdir);
        if (!pdirent)
        {
            break;
        }
        const char* szName = pdirent->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
        {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(pdir), szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue; // gone meanwhile
        }
        if (S_ISDIR(st.st_mode))
        {
            int iChild = openat(dirfd(pdir), szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (iChild < 0)
            {
                OsPlatSetLastErrorFromErrno();
                eossts = OS_STS_FAILURE;
            }
            else if ((eossts = DeleteContents(iChild, a_szPath)) == OS_STS_SUCCESS &&
                     unlinkat(dirfd(pdir), szName, AT_REMOVEDIR) != 0)
            {
                OsPlatSetLastErrorFromErrno();
                OS_LOG_DBG(OS_LOG_DEBUG, "RemoveDirectory failed...%s/%s", a_szPath, szName);
                eossts = OS_STS_FAILURE;
            }
        }
        else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
        {
            if (unlinkat(dirfd(pdir), szName, 0) != 0)
            {
                OsPlatSetLastErrorFromErrno();
                OS_LOG_DBG(OS_LOG_DEBUG, "DeleteFile failed...%s/%s", a_szPath, szName);
                eossts = OS_STS_FAILURE;
            }
        }
        else
        {
            eossts = OS_STS_FAILURE;
        }
    }
    closedir(pdir);
    return eossts;
}

// Every match of the pattern, "." and ".." excepted: the first failure, 0 when all went or none matched.
EOSSTS DeleteMatches(const char* a_szPattern, eosfiletype a_eosfiletype, bool a_blRecurse)
{
    OsFileInfo osfileinfo;
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    for (EOSSTS eossts = OsFileFindFirst(a_szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (std::strcmp(osfileinfo.szName, ".") == 0 || std::strcmp(osfileinfo.szName, "..") == 0)
        {
            continue;
        }
        EOSSTS eosstsOne = OsFileDelete(osfileinfo.szFullPath, a_eosfiletype, a_blRecurse, false);
        if (eosstsOne != OS_STS_SUCCESS && eosstsResult == OS_STS_SUCCESS)
        {
            eosstsResult = eosstsOne;
        }
    }
    OsFileFindClose(&osfileinfo);
    return eosstsResult;
}
} // namespace

EOSSTS OsFileDelete(const char* a_szPath, eosfiletype a_eosfiletype, bool a_blRecurse, bool a_blWildcard)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    if (a_blWildcard)
    {
        return DeleteMatches(a_szPath, a_eosfiletype, a_blRecurse);
    }
    if (std::strchr(a_szPath, '*'))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "we don't support deleting with wildcards...");
        return OS_STS_BADARGUMENT;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Delete: <%s> %d %d", a_szPath, static_cast<int>(a_eosfiletype),
               static_cast<int>(a_blRecurse));
    char szPath[OS_PATH_SIZE];
    OsFileCopyPath(szPath, sizeof(szPath), a_szPath);
    OsFileRemoveTrailingSlash(szPath);
    struct stat st;
    int iType = 0;
    if (szPath[0] && lstat(szPath, &st) == 0)
    {
        iType = S_ISDIR(st.st_mode) ? OS_FILETYPE_DIRECTORY
                : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? OS_FILETYPE_FILE
                                                              : OS_FILETYPE_SYSTEM;
    }
    if (a_eosfiletype != iType)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    if (a_eosfiletype == OS_FILETYPE_FILE)
    {
        if (unlink(szPath) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG_DBG(OS_LOG_DEBUG, "DeleteFile failed...%s", szPath);
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosfiletype != OS_FILETYPE_DIRECTORY)
    {
        return OS_STS_FAILURE;
    }
    if (a_blRecurse)
    {
        int iDir = open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (iDir < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        EOSSTS eossts = DeleteContents(iDir, szPath);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    if (rmdir(szPath) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG_DBG(OS_LOG_DEBUG, "RemoveDirectory failed...%s", szPath);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
