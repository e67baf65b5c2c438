// Creating and deleting directory trees. Shared folders are writable by every
// user, so the tree walk never follows a symbolic link.
#include "os_cosfile.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace
{
EOSSTS StatusFromErrno(int a_iErrno)
{
    switch (a_iErrno)
    {
        case ENOENT:
        case ENOTDIR: return OS_STS_FILENOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS: return OS_STS_ACCESSDENIED;
        case EEXIST: return OS_STS_ALREADYEXISTS;
        default: return OS_STS_FAILURE;
    }
}

// Removes everything inside the directory open at a_iDirFd, then nothing else.
EOSSTS DeleteContents(int a_iDirFd)
{
    DIR* pdir = fdopendir(a_iDirFd);
    if (!pdir)
    {
        close(a_iDirFd);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    while (struct dirent* pdirent = readdir(pdir))
    {
        const char* szName = pdirent->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
        {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(pdir), szName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue;
        }
        if (S_ISDIR(st.st_mode))
        {
            int iChild = openat(dirfd(pdir), szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (iChild < 0 || DeleteContents(iChild) != OS_STS_SUCCESS)
            {
                eossts = OS_STS_FAILURE;
                continue;
            }
            if (unlinkat(dirfd(pdir), szName, AT_REMOVEDIR) != 0)
            {
                OsPlatSetLastErrorFromErrno();
                eossts = OS_STS_FAILURE;
            }
        }
        else if (unlinkat(dirfd(pdir), szName, 0) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            eossts = OS_STS_FAILURE;
        }
    }
    closedir(pdir);
    return eossts;
}
} // namespace

EOSSTS OsFileCreateDirectory(const char* a_szPath, const OsSecurityAttributes*)
{
    if (!a_szPath || !a_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "a_szPath is null...");
        return OS_STS_BADARGUMENT;
    }
    std::string strPath(a_szPath);
    for (char& ch : strPath)
    {
        if (ch == '\\')
        {
            ch = '/';
        }
    }
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        return OS_STS_ALREADYEXISTS;
    }
    for (size_t sizetSlash = strPath.find('/', 1);; sizetSlash = strPath.find('/', sizetSlash + 1))
    {
        std::string strLevel = strPath.substr(0, sizetSlash);
        if (!strLevel.empty() && mkdir(strLevel.c_str(), 0777) != 0 && errno != EEXIST)
        {
            OsPlatSetLastErrorFromErrno();
            return StatusFromErrno(errno);
        }
        if (sizetSlash == std::string::npos)
        {
            break;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileDelete(const char* a_szPath, eosfiletype a_eosfiletype, bool a_blRecurse, bool)
{
    if (!a_szPath || !a_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "a_szPath is null...");
        return OS_STS_BADARGUMENT;
    }
    if (a_eosfiletype != OS_FILETYPE_DIRECTORY)
    {
        if (unlink(a_szPath) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            return StatusFromErrno(errno);
        }
        return OS_STS_SUCCESS;
    }
    struct stat st;
    if (lstat(a_szPath, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return StatusFromErrno(errno);
    }
    if (S_ISLNK(st.st_mode))
    {
        // A link named as the directory: remove the link, never its target.
        return unlink(a_szPath) == 0 ? OS_STS_SUCCESS : StatusFromErrno(errno);
    }
    if (a_blRecurse)
    {
        int iDir = open(a_szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (iDir < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return StatusFromErrno(errno);
        }
        DeleteContents(iDir);
    }
    if (rmdir(a_szPath) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return StatusFromErrno(errno);
    }
    return OS_STS_SUCCESS;
}

bool OsFileExists(const char* a_szPath)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is NULL");
        return false;
    }
    struct stat st;
    return lstat(a_szPath, &st) == 0;
}
