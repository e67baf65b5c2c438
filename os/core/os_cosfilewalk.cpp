// Reaching a folder level by level from "/" through opened descriptors (or
// in one step when no link lies on the way), so that a symbolic link planted
// in a folder other users can write is never followed. The trusted part of a path is its leading levels where only root
// or this user can change the entries: a folder owned by one of them with no
// group or other write bit, or a sticky one whose entry is owned by one of
// them (as a private folder inside /tmp). A link there is followed (the
// system's own /var/run and the like); below the first level anyone else can
// change, a link at any level is refused with ELOOP and a log line.
#include "os_cosfileimpl.h"
#include "os_cosfilepin.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The next component other than "." (at most a path's length), moving the
// position past it; false at the end of the path.
bool NextComponent(const char** a_psz, char* a_szName)
{
    for (;;)
    {
        const char* sz = *a_psz;
        while (*sz == OS_FILE_SEPARATOR)
        {
            ++sz;
        }
        if (!*sz)
        {
            *a_psz = sz;
            return false;
        }
        size_t sizetComponent = ComponentLength(sz);
        std::memcpy(a_szName, sz, sizetComponent);
        a_szName[sizetComponent] = 0;
        *a_psz = sz + sizetComponent;
        if (std::strcmp(a_szName, ".") != 0)
        {
            return true;
        }
    }
}

void CloseKeepingErrno(int a_iFd)
{
    int iErrno = errno;
    close(a_iFd);
    errno = iErrno;
}

// The entry opened without following a link, made as a folder first when
// asked and missing (one made by another process meanwhile is opened all
// the same); *a_pblMade tells whether this call made it. The parent stays
// open; -1 with errno on failure.
int OpenOrMake(int a_iParent, const char* a_szName, int a_iFlags, bool a_blCreate, bool* a_pblMade,
               bool a_blMakeFirst = false)
{
    *a_pblMade = false;
    // Below a level just found missing or just made, the entry is made first
    // (an existing one fails with EEXIST and is opened the same way).
    int iNext = a_blMakeFirst && a_blCreate ? -1 : openat(a_iParent, a_szName, a_iFlags);
    if (iNext < 0 && (a_blMakeFirst || errno == ENOENT) && a_blCreate)
    {
        if (mkdirat(a_iParent, a_szName, 0777) == 0)
        {
            *a_pblMade = true;
        }
        else if (errno != EEXIST)
        {
            return -1;
        }
        iNext = openat(a_iParent, a_szName, a_iFlags);
    }
    return iNext;
}

// One level below the trusted part: the folder's entry opened as a folder
// without following a link (a link or a file fails with ENOTDIR; a link is
// then told apart for its refusal), made first when asked. Closes the
// parent; the level's descriptor, or -1.
int WalkUntrusted(int a_iParent, const char* a_szName, const char* a_szAbsolute, bool a_blCreate,
                  const OsSecurityAttributes* a_possecurity, bool* a_pblCreated, bool a_blMakeFirst = false)
{
    bool blMade = false;
    int iNext = OpenOrMake(a_iParent, a_szName, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC, a_blCreate, &blMade,
                           a_blMakeFirst);
    if (iNext < 0 && errno == ENOTDIR)
    {
        struct stat stEntry;
        if (fstatat(a_iParent, a_szName, &stEntry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(stEntry.st_mode))
        {
            OS_LOG(OS_LOG_ERROR, "link refused in an open folder...<%s> <%s>", a_szAbsolute, a_szName);
            errno = ELOOP;
        }
        else
        {
            errno = ENOTDIR;
        }
    }
    CloseKeepingErrno(a_iParent);
    if (iNext < 0 || !blMade)
    {
        return iNext;
    }
    if (a_pblCreated)
    {
        *a_pblCreated = true;
    }
    // Another user may have put a folder of theirs in the place of the one
    // just made: its access is left alone.
    struct stat stMade;
    if (a_possecurity && fstat(iNext, &stMade) == 0 && stMade.st_uid == geteuid())
    {
        OsCfgSecurityApplyFd(a_possecurity, iNext);
    }
    return iNext;
}

// Opens the path in one step in which the kernel refuses every link (mode
// 0666 when creating); -1 with errno (ENOSYS without the call).
int OpenNoLinks(const char* a_szPath, int a_iFlags)
{
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(a_iFlags);
    how.mode = (a_iFlags & (O_CREAT | O_TMPFILE)) ? 0666 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int iFd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, a_szPath, &how, sizeof(how)));
    if (iFd < 0 && (errno == EPERM || errno == EINVAL || errno == E2BIG))
    {
        errno = ENOSYS; // a kernel or filter without the call: the walk does it
    }
    return iFd;
}

// The folder at the first bytes of the absolute path, opened in one step in
// which the kernel refuses every link; -1 with errno (ENOSYS without the call).
int OpenWithoutLinks(const char* a_szAbsolute, size_t a_sizetLength)
{
    char szPath[OS_PATH_SIZE];
    if (a_sizetLength >= sizeof(szPath))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(szPath, a_szAbsolute, a_sizetLength);
    szPath[a_sizetLength] = 0;
    return OpenNoLinks(szPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The file at an absolute path opened in one step, when the kernel meets no
// link on the whole way: then no level can have been planted, and the walk
// (a folder descriptor per level) is not needed. -1 when that does not apply
// or the open fails; the caller then takes the walk, which decides, reports
// and sets errno. Not for a path below the pinned folder, which is reached
// through its descriptor, nor for a last component the walk refuses.
int OpenFileWithoutLinks(const char* a_szAbsolute, int a_iFlags)
{
    const char* szLast = std::strrchr(a_szAbsolute, OS_FILE_SEPARATOR);
    if (a_szAbsolute[0] != OS_FILE_SEPARATOR || !szLast[1] || std::strcmp(szLast + 1, ".") == 0 ||
        std::strcmp(szLast + 1, "..") == 0 || std::strlen(a_szAbsolute) >= OS_PATH_SIZE ||
        OsFileBelowPinned(a_szAbsolute))
    {
        return -1;
    }
    return OpenNoLinks(a_szAbsolute, a_iFlags);
}

// Walks the components of a_szRest below the folder open at a_iFd (which it
// closes) as below the trusted part: the last level's descriptor, or -1.
int WalkBelow(int a_iFd, const char* a_szRest, const char* a_szAbsolute, bool a_blCreate,
              const OsSecurityAttributes* a_possecurity, bool* a_pblCreated)
{
    char szName[OS_PATH_SIZE];
    while (a_iFd >= 0 && NextComponent(&a_szRest, szName))
    {
        a_iFd = WalkUntrusted(a_iFd, szName, a_szAbsolute, a_blCreate, a_possecurity, a_pblCreated);
    }
    return a_iFd;
}

// Makes the missing levels of the path below its deepest existing folder;
// -1 with ENOSYS when the walk level by level has to decide.
int WalkFromExisting(const char* a_szAbsolute, const OsSecurityAttributes* a_possecurity, bool* a_pblCreated)
{
    size_t sizetExisting = std::strlen(a_szAbsolute);
    int iFd = -1;
    while (iFd < 0)
    {
        while (sizetExisting > 1 && a_szAbsolute[sizetExisting - 1] != OS_FILE_SEPARATOR)
        {
            --sizetExisting;
        }
        while (sizetExisting > 1 && a_szAbsolute[sizetExisting - 1] == OS_FILE_SEPARATOR)
        {
            --sizetExisting;
        }
        iFd = OpenWithoutLinks(a_szAbsolute, sizetExisting);
        if (iFd < 0 && (errno != ENOENT || sizetExisting <= 1))
        {
            errno = ENOSYS;
            return -1;
        }
    }
    for (const char* sz = a_szAbsolute + sizetExisting;;)
    {
        char szName[OS_PATH_SIZE];
        if (!NextComponent(&sz, szName))
        {
            return iFd;
        }
        // Every level below the deepest existing folder was missing just now.
        iFd = WalkUntrusted(iFd, szName, a_szAbsolute, true, a_possecurity, a_pblCreated, true);
        if (iFd < 0)
        {
            return -1;
        }
    }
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
    // Only an absolute path is walked: an empty one (what a bounded copy
    // leaves when the path did not fit) is an error here, at the bottom of
    // every road, so that no caller reaches "/" or the current folder by it.
    if (!a_szAbsolute || a_szAbsolute[0] != OS_FILE_SEPARATOR)
    {
        OS_LOG(OS_LOG_ERROR, "path refused (empty or not absolute)...<%s>", a_szAbsolute ? a_szAbsolute : "(null)");
        errno = EINVAL;
        return -1;
    }
    // The pinned folder (the run's log folder) and what lies below it are
    // reached from its descriptor, whatever stands under its name now.
    const char* szRest = nullptr;
    int iPinned = OsFilePinnedFolder(a_szAbsolute, &szRest);
    if (iPinned >= 0)
    {
        return WalkBelow(iPinned, szRest, a_szAbsolute, a_blCreate, a_possecurity, a_pblCreated);
    }
    // A folder reached without any link on the way needs no level-by-level
    // trust: the kernel resolves it in one step and refuses every link.
    // Anything else (a link in the trusted part, a level to make, a kernel
    // without the call) takes the walk below.
    int iFd = OpenWithoutLinks(a_szAbsolute, std::strlen(a_szAbsolute));
    if (iFd >= 0)
    {
        return iFd;
    }
    if (errno == ENOENT && a_blCreate)
    {
        // The levels to make hang below the deepest folder that exists: it
        // is reached in one step, and the new levels one by one as below
        // the trusted part (a link there is refused, as nobody but this
        // process made them).
        int iBelow = WalkFromExisting(a_szAbsolute, a_possecurity, a_pblCreated);
        if (iBelow >= 0 || errno != ENOSYS)
        {
            return iBelow;
        }
    }
    iFd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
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
        char szName[OS_PATH_SIZE];
        if (!NextComponent(&sz, szName))
        {
            return iFd;
        }

        if (!blTrusted)
        {
            // Below the trusted part every level is a folder opened without
            // following a link, and its status is not needed for trust.
            iFd = WalkUntrusted(iFd, szName, a_szAbsolute, a_blCreate, a_possecurity, a_pblCreated);
            if (iFd < 0)
            {
                return -1;
            }
            continue;
        }

        // The entry itself, never what a link names: a link is looked at first.
        bool blMade = false;
        int iNext = OpenOrMake(iFd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC, a_blCreate, &blMade);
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
    int iFd = -1;
    if (OsFileOpenPinned(a_szAbsolute, a_iFlags, &iFd))
    {
        return iFd;
    }
    iFd = OpenFileWithoutLinks(a_szAbsolute, a_iFlags);
    if (iFd >= 0)
    {
        return iFd;
    }
    char szName[OS_PATH_SIZE];
    int iParent = OsFileWalkParent(a_szAbsolute, szName, sizeof(szName));
    if (iParent < 0)
    {
        return -1;
    }
    iFd = openat(iParent, szName, a_iFlags, 0666);
    CloseKeepingErrno(iParent);
    return iFd;
}
