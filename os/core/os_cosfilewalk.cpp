// Reaching a folder level by level from "/" through opened descriptors, so
// that a symbolic link planted in a folder other users can write is never
// followed. The trusted part of a path is its leading levels where only root
// or this user can change the entries: a folder owned by one of them with no
// group or other write bit, or a sticky one whose entry is owned by one of
// them (as a private folder inside /tmp). A link there is followed (the
// system's own /var/run and the like); below the first level anyone else can
// change, a link at any level is refused with ELOOP and a log line.
#include "os_cosfileimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
bool IsTrustedOwner(uid_t a_uid)
{
    return a_uid == 0 || a_uid == geteuid();
}

// True when nobody but root or this user can have put the entry into the folder.
bool GuardsEntry(const struct stat& a_stFolder, const struct stat& a_stEntry)
{
    if (!IsTrustedOwner(a_stFolder.st_uid))
    {
        return false;
    }
    if ((a_stFolder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    {
        return true;
    }
    return (a_stFolder.st_mode & S_ISVTX) != 0 && IsTrustedOwner(a_stEntry.st_uid);
}

// Length of the next component at a_sz (which starts after any separators).
size_t ComponentLength(const char* a_sz)
{
    const char* szEnd = std::strchr(a_sz, OS_FILE_SEPARATOR);
    return szEnd ? static_cast<size_t>(szEnd - a_sz) : std::strlen(a_sz);
}

void CloseKeepingErrno(int a_iFd)
{
    int iErrno = errno;
    close(a_iFd);
    errno = iErrno;
}
} // namespace

EOSSTS OsFilePathAbsolute(const char* a_szPath, char* a_szAbsolute)
{
    a_szAbsolute[0] = 0;
    if (!a_szPath || !a_szPath[0])
    {
        OS_LOG(OS_LOG_ERROR, "empty path refused...");
        return OS_STS_BADARGUMENT;
    }
    char szCurrent[OS_PATH_SIZE] = {};
    if (a_szPath[0] != '/' && a_szPath[0] != '\\' && !getcwd(szCurrent, sizeof(szCurrent)))
    {
        OS_LOG(OS_LOG_ERROR, "current folder unknown...<%s>", a_szPath);
        return OS_STS_FAILURE;
    }
    size_t sizetCurrent = std::strlen(szCurrent);
    size_t sizetPath = std::strlen(a_szPath);
    if (sizetCurrent + 1 + sizetPath >= OS_PATH_SIZE)
    {
        OS_LOG(OS_LOG_ERROR, "path does not fit...%u <%s>", static_cast<unsigned>(OS_PATH_SIZE), a_szPath);
        return OS_STS_FAILURE;
    }
    if (sizetCurrent)
    {
        std::memcpy(a_szAbsolute, szCurrent, sizetCurrent);
        a_szAbsolute[sizetCurrent++] = '/';
    }
    std::memcpy(a_szAbsolute + sizetCurrent, a_szPath, sizetPath + 1);
    OsFileRemoveTrailingSlash(a_szAbsolute);
    return OS_STS_SUCCESS;
}

int OsFileWalkDirectory(const char* a_szAbsolute, bool a_blCreate, const OsSecurityAttributes* a_possecurity,
                        bool* a_pblCreated)
{
    if (a_pblCreated)
    {
        *a_pblCreated = false;
    }
    if (!a_szAbsolute || a_szAbsolute[0] != OS_FILE_SEPARATOR)
    {
        errno = EINVAL;
        return -1;
    }
    int iFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat stFolder;
    if (iFd < 0 || fstat(iFd, &stFolder) != 0)
    {
        if (iFd >= 0)
        {
            CloseKeepingErrno(iFd);
        }
        return -1;
    }
    bool blTrusted = IsTrustedOwner(stFolder.st_uid);
    const char* sz = a_szAbsolute;
    for (;;)
    {
        while (*sz == OS_FILE_SEPARATOR)
        {
            ++sz;
        }
        if (!*sz)
        {
            return iFd;
        }
        size_t sizetComponent = ComponentLength(sz);
        char szName[OS_PATH_SIZE];
        std::memcpy(szName, sz, sizetComponent);
        szName[sizetComponent] = 0;
        sz += sizetComponent;
        if (std::strcmp(szName, ".") == 0)
        {
            continue;
        }

        // The entry itself, never what a link names: a link is looked at first.
        bool blMade = false;
        int iNext = openat(iFd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (iNext < 0 && errno == ENOENT && a_blCreate)
        {
            if (mkdirat(iFd, szName, 0777) == 0)
            {
                blMade = true;
            }
            else if (errno != EEXIST) // made by another process meanwhile: open it all the same
            {
                CloseKeepingErrno(iFd);
                return -1;
            }
            iNext = openat(iFd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        struct stat stEntry;
        if (iNext < 0 || fstat(iNext, &stEntry) != 0)
        {
            if (iNext >= 0)
            {
                CloseKeepingErrno(iNext);
            }
            CloseKeepingErrno(iFd);
            return -1;
        }
        // ".." cannot be planted: it is as trusted as the way that led here.
        bool blEntryTrusted = blTrusted && (std::strcmp(szName, "..") == 0 || GuardsEntry(stFolder, stEntry));
        if (S_ISLNK(stEntry.st_mode))
        {
            close(iNext);
            if (!blEntryTrusted)
            {
                OS_LOG(OS_LOG_ERROR, "link refused in an open folder...<%s> <%s>", a_szAbsolute, szName);
                close(iFd);
                errno = ELOOP;
                return -1;
            }
            iNext = openat(iFd, szName, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (iNext >= 0 && fstat(iNext, &stEntry) != 0)
            {
                CloseKeepingErrno(iNext);
                iNext = -1;
            }
        }
        else if (!S_ISDIR(stEntry.st_mode))
        {
            close(iNext);
            iNext = -1;
            errno = ENOTDIR;
        }
        CloseKeepingErrno(iFd);
        if (iNext < 0)
        {
            return -1;
        }
        iFd = iNext;
        stFolder = stEntry;
        if (blMade)
        {
            if (a_pblCreated)
            {
                *a_pblCreated = true;
            }
            if (a_possecurity && stFolder.st_uid == geteuid())
            {
                OsCfgSecurityApplyFd(a_possecurity, iFd);
            }
        }
        blTrusted = blEntryTrusted;
    }
}

int OsFileWalkParent(const char* a_szAbsolute, char* a_szName, size_t a_sizetName)
{
    char szParent[OS_PATH_SIZE];
    SStrCpy(szParent, sizeof(szParent), a_szAbsolute);
    char* szSlash = std::strrchr(szParent, OS_FILE_SEPARATOR);
    if (!szSlash || !szSlash[1] || std::strlen(szSlash + 1) >= a_sizetName || szParent[0] != OS_FILE_SEPARATOR ||
        std::strcmp(szSlash + 1, ".") == 0 || std::strcmp(szSlash + 1, "..") == 0)
    {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(a_szName, szSlash + 1, std::strlen(szSlash + 1) + 1);
    szSlash[szSlash == szParent ? 1 : 0] = 0;
    return OsFileWalkDirectory(szParent, false, nullptr, nullptr);
}

int OsFileOpenAbsolute(const char* a_szAbsolute, int a_iFlags)
{
    if (std::strcmp(a_szAbsolute, "/") == 0)
    {
        return open(a_szAbsolute, a_iFlags, 0666);
    }
    char szName[OS_PATH_SIZE];
    int iParent = OsFileWalkParent(a_szAbsolute, szName, sizeof(szName));
    if (iParent < 0)
    {
        return -1;
    }
    int iFd = openat(iParent, szName, a_iFlags, 0666);
    CloseKeepingErrno(iParent);
    return iFd;
}
