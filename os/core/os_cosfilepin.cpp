// The run's log folder, held by a descriptor from the moment it is made.
// The folder lies in the open company tree, where any local user may rename
// it aside and put a link or a folder of theirs under its name; a process
// that went on using the path would then write through that link. Once
// pinned, every walk to the folder or below it (the log's own file, the lock,
// reports, dumps, the temporary folder) starts at the descriptor instead of
// resolving the path again, so it keeps reaching the folder this process made
// whatever stands under its name later.
#include "os_cosfileimpl.h"
#include "os_cosfilepin.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace
{
// The pinned folder: its absolute path as made and its descriptor (O_PATH),
// both under the lock; the flag spares the lock while nothing is pinned.
// Users of the descriptor share the lock (the log opens its file through it
// for every line, from any thread); only pinning and releasing exclude them.
std::shared_mutex s_mutexPin;
int s_iPinFd = -1;
char s_szPin[OS_PATH_SIZE] = {};
std::atomic<bool> s_blPinned{false};

// Length of the pinned path when a_szAbsolute is the pinned folder or lies
// below it (the caller holds the lock), else 0. A ".." below the folder would
// leave it by its real parent, which the path may no longer name: not pinned.
size_t PinnedPrefix(const char* a_szAbsolute)
{
    size_t sizetPin = std::strlen(s_szPin);
    if (s_iPinFd < 0 || std::strncmp(a_szAbsolute, s_szPin, sizetPin) != 0 ||
        (a_szAbsolute[sizetPin] && a_szAbsolute[sizetPin] != OS_FILE_SEPARATOR))
    {
        return 0;
    }
    for (const char* sz = a_szAbsolute + sizetPin; (sz = std::strstr(sz, "/..")) != nullptr; sz += 3)
    {
        if (!sz[3] || sz[3] == OS_FILE_SEPARATOR)
        {
            return 0;
        }
    }
    return sizetPin;
}
} // namespace

EOSSTS OsFileCreateDirectoryPinned(const char* a_szPath)
{
    char szPath[OS_PATH_SIZE];
    if (!a_szPath || OsFilePathAbsolute(a_szPath, szPath) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    int iFd = -1;
    EOSSTS eossts = OsFileCreateDirectoryFd(szPath, nullptr, &iFd);
    if (iFd < 0)
    {
        return eossts;
    }
    // The walk opened what stands at the name right after making it, without
    // following a link; a folder another user slipped in meanwhile (or made
    // before) is not this run's: it is not used.
    struct stat st;
    if (fstat(iFd, &st) != 0 || st.st_uid != geteuid())
    {
        OS_LOG(OS_LOG_ERROR, "folder of another user not used...<%s>", szPath);
        close(iFd);
        OsPlatSetLastError(0);
        return OS_STS_ACCESSDENIED;
    }
    std::lock_guard<std::shared_mutex> lock(s_mutexPin);
    if (s_iPinFd >= 0)
    {
        close(s_iPinFd);
    }
    s_iPinFd = iFd;
    std::memcpy(s_szPin, szPath, sizeof(szPath));
    s_blPinned = true;
    return eossts;
}

void OsFileUnpinDirectory(bool a_blRemove)
{
    int iFd = -1;
    char szPin[OS_PATH_SIZE];
    {
        std::lock_guard<std::shared_mutex> lock(s_mutexPin);
        iFd = s_iPinFd;
        std::memcpy(szPin, s_szPin, sizeof(szPin));
        s_iPinFd = -1;
        s_szPin[0] = 0;
        s_blPinned = false;
    }
    if (iFd < 0)
    {
        return;
    }
    // Removed only while its name still names the pinned folder, and only
    // when empty: a folder put in its place is left alone.
    char szName[OS_PATH_SIZE];
    int iParent = a_blRemove ? OsFileWalkParent(szPin, szName, sizeof(szName)) : -1;
    struct stat stPinned;
    struct stat stNamed;
    if (iParent >= 0 && fstat(iFd, &stPinned) == 0 && fstatat(iParent, szName, &stNamed, AT_SYMLINK_NOFOLLOW) == 0 &&
        stPinned.st_dev == stNamed.st_dev && stPinned.st_ino == stNamed.st_ino)
    {
        unlinkat(iParent, szName, AT_REMOVEDIR);
    }
    if (iParent >= 0)
    {
        close(iParent);
    }
    close(iFd);
}

int OsFilePinnedFolder(const char* a_szAbsolute, const char** a_pszRest)
{
    if (!s_blPinned.load(std::memory_order_acquire))
    {
        return -1;
    }
    std::shared_lock<std::shared_mutex> lock(s_mutexPin);
    size_t sizetPin = PinnedPrefix(a_szAbsolute);
    if (!sizetPin)
    {
        return -1;
    }
    *a_pszRest = a_szAbsolute + sizetPin;
    return fcntl(s_iPinFd, F_DUPFD_CLOEXEC, 0);
}

bool OsFileBelowPinned(const char* a_szAbsolute)
{
    if (!s_blPinned.load(std::memory_order_acquire))
    {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(s_mutexPin);
    return PinnedPrefix(a_szAbsolute) != 0;
}

bool OsFileOpenPinned(const char* a_szAbsolute, int a_iFlags, int* a_piFd)
{
    if (!s_blPinned.load(std::memory_order_acquire))
    {
        return false;
    }
    std::shared_lock<std::shared_mutex> lock(s_mutexPin);
    size_t sizetPin = PinnedPrefix(a_szAbsolute);
    const char* szName = a_szAbsolute + sizetPin;
    // Only an entry of the folder itself: "<pinned>/<name>".
    if (!sizetPin || szName[0] != OS_FILE_SEPARATOR || !szName[1] || std::strchr(szName + 1, OS_FILE_SEPARATOR) ||
        std::strcmp(szName + 1, ".") == 0 || std::strcmp(szName + 1, "..") == 0)
    {
        return false;
    }
    *a_piFd = openat(s_iPinFd, szName + 1, a_iFlags, 0666);
    return true;
}
