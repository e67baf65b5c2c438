// Named events and mutexes in the machine-wide folder: the companion lock
// file that tells live objects from stale ones, the FIFO of an event and the
// mapped robust mutex.
#include "os_platsync.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
constexpr char s_szFolder[] = "/dev/shm/tqv-sync";
constexpr uint32_t s_u32MutexMagic = 0x5853514Du; // "MQSX"
constexpr size_t s_sizetMutexFile = 4096;

// The mapped file of a named mutex.
struct OsPlatMutexFile
{
    uint32_t u32Magic;
    uint32_t u32Reserved;
    pthread_mutex_t mutex;
};
static_assert(sizeof(OsPlatMutexFile) <= s_sizetMutexFile);

const char* Suffix(eosplatsynckind a_eKind)
{
    return a_eKind == OS_PLATSYNC_MUTEX ? ".mutex" : ".event";
}

bool BuildPath(const char* a_szName, const char* a_szSuffix, char* a_szOut, size_t a_sizetOut)
{
    int iLength = snprintf(a_szOut, a_sizetOut, "%s/%s%s", s_szFolder, a_szName, a_szSuffix);
    return iLength > 0 && static_cast<size_t>(iLength) < a_sizetOut;
}

bool EnsureFolder()
{
    static std::once_flag s_onceflag;
    static bool s_blReady = false;
    std::call_once(s_onceflag, [] {
        if (mkdir(s_szFolder, 01777) == 0)
        {
            chmod(s_szFolder, 01777); // the umask took bits away
        }
        struct stat st;
        if (lstat(s_szFolder, &st) != 0 || !S_ISDIR(st.st_mode))
        {
            return;
        }
        // Every user creates objects here; the sticky bit keeps users from
        // removing one another's files. A folder that another user made
        // without it is not trusted.
        if ((st.st_mode & 01777) != 01777)
        {
            if (st.st_uid != geteuid() || chmod(s_szFolder, 01777) != 0)
            {
                return;
            }
        }
        s_blReady = true;
    });
    if (!s_blReady)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_PATH_NOT_FOUND);
    }
    return s_blReady;
}

bool SetLock(int a_iFd, short a_sType, bool a_blWait)
{
    struct flock fl = {};
    fl.l_type = a_sType;
    fl.l_whence = SEEK_SET;
    for (;;)
    {
        if (fcntl(a_iFd, a_blWait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
        {
            return true;
        }
        if (errno != EINTR)
        {
            return false;
        }
    }
}

// True when another open file description holds a lock on the file.
bool OthersHold(int a_iFd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(a_iFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// True when the path still names the open file (the last holder may have
// removed it between our open and our lock).
bool StillLinked(int a_iFd, const char* a_szPath)
{
    struct stat stFd;
    struct stat stPath;
    return fstat(a_iFd, &stFd) == 0 && lstat(a_szPath, &stPath) == 0 && stFd.st_dev == stPath.st_dev &&
           stFd.st_ino == stPath.st_ino;
}

bool OpenFifo(const char* a_szPath, OsPlatSync* a_posplatsync)
{
    int iFd = open(a_szPath, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    struct stat st;
    if (fstat(iFd, &st) != 0 || !S_ISFIFO(st.st_mode))
    {
        close(iFd);
        errno = EINVAL;
        return false;
    }
    a_posplatsync->iFd = iFd;
    return true;
}

bool MapMutex(int a_iFd, OsPlatSync* a_posplatsync)
{
    void* pv = mmap(nullptr, s_sizetMutexFile, PROT_READ | PROT_WRITE, MAP_SHARED, a_iFd, 0);
    if (pv == MAP_FAILED)
    {
        return false;
    }
    a_posplatsync->iFd = a_iFd;
    a_posplatsync->pmutex = &static_cast<OsPlatMutexFile*>(pv)->mutex;
    return true;
}

// Opens the mutex file of a live object.
bool OpenMutexFile(const char* a_szPath, OsPlatSync* a_posplatsync)
{
    int iFd = open(a_szPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    struct stat st;
    OsPlatMutexFile osplatmutexfile;
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(s_sizetMutexFile) ||
        pread(iFd, &osplatmutexfile.u32Magic, 4, 0) != 4 || osplatmutexfile.u32Magic != s_u32MutexMagic ||
        !MapMutex(iFd, a_posplatsync))
    {
        close(iFd);
        errno = EINVAL;
        return false;
    }
    return true;
}

// Starts the object afresh; called while holding the exclusive lock, so no
// other process has it open.
bool CreateObject(const char* a_szPath, eosplatsynckind a_eKind, mode_t a_mode, OsPlatSync* a_posplatsync)
{
    if (a_eKind == OS_PLATSYNC_EVENT)
    {
        if (mkfifo(a_szPath, a_mode) != 0 && errno != EEXIST)
        {
            return false;
        }
        if (!OpenFifo(a_szPath, a_posplatsync))
        {
            // Something else sits under the name: replace it once.
            if (errno != EINVAL || unlink(a_szPath) != 0 || mkfifo(a_szPath, a_mode) != 0 ||
                !OpenFifo(a_szPath, a_posplatsync))
            {
                return false;
            }
        }
        fchmod(a_posplatsync->iFd, a_mode);
        return true;
    }
    int iFd = open(a_szPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, a_mode);
    struct stat st;
    if (iFd < 0)
    {
        return false;
    }
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(iFd, 0) != 0 ||
        ftruncate(iFd, s_sizetMutexFile) != 0 || !MapMutex(iFd, a_posplatsync))
    {
        close(iFd);
        return false;
    }
    fchmod(iFd, a_mode);
    OsPlatMutexFile* posplatmutexfile =
        reinterpret_cast<OsPlatMutexFile*>(reinterpret_cast<char*>(a_posplatsync->pmutex) -
                                           offsetof(OsPlatMutexFile, mutex));
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE); // an owner may take it again, as on Windows
    int iError = pthread_mutex_init(&posplatmutexfile->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (iError != 0)
    {
        errno = iError;
        return false;
    }
    posplatmutexfile->u32Magic = s_u32MutexMagic;
    return true;
}

void CloseObjectFiles(OsPlatSync* a_posplatsync)
{
    if (a_posplatsync->pmutex)
    {
        munmap(reinterpret_cast<char*>(a_posplatsync->pmutex) - offsetof(OsPlatMutexFile, mutex), s_sizetMutexFile);
        a_posplatsync->pmutex = nullptr;
    }
    if (a_posplatsync->iFd >= 0)
    {
        close(a_posplatsync->iFd);
        a_posplatsync->iFd = -1;
    }
}

eosplatsyncresult Fail(OsPlatSync* a_posplatsync, int a_iErrno)
{
    OsPlatSetLastErrorFromErrno(a_iErrno);
    CloseObjectFiles(a_posplatsync);
    if (a_posplatsync->iLockFd >= 0)
    {
        close(a_posplatsync->iLockFd);
    }
    *a_posplatsync = OsPlatSync();
    return OS_PLATSYNC_FAILED;
}

// Open or create of a named object; a_blCreate selects which.
eosplatsyncresult Named(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName, bool a_blCreate,
                        mode_t a_mode, bool* a_pblExisted)
{
    *a_posplatsync = OsPlatSync();
    if (!EnsureFolder())
    {
        return OS_PLATSYNC_FAILED;
    }
    char szLock[512];
    char szObject[512];
    if (!OsPlatSyncMapName(a_szName, a_posplatsync->szName, sizeof(a_posplatsync->szName)) ||
        !BuildPath(a_posplatsync->szName, ".lock", szLock, sizeof(szLock)) ||
        !BuildPath(a_posplatsync->szName, Suffix(a_eKind), szObject, sizeof(szObject)))
    {
        return Fail(a_posplatsync, ENAMETOOLONG);
    }
    a_posplatsync->eKind = a_eKind;
    // A few rounds: each retry means the last holder removed the files while
    // we were opening them.
    for (int iRound = 0; iRound < 16; ++iRound)
    {
        int iFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (a_blCreate ? O_CREAT : 0);
        int iLockFd = open(szLock, iFlags, a_mode);
        if (iLockFd < 0)
        {
            if (!a_blCreate && errno == ENOENT)
            {
                *a_posplatsync = OsPlatSync();
                return OS_PLATSYNC_NOTFOUND;
            }
            return Fail(a_posplatsync, errno);
        }
        a_posplatsync->iLockFd = iLockFd;
        bool blExclusive = a_blCreate && SetLock(iLockFd, F_WRLCK, false);
        if (!blExclusive && !SetLock(iLockFd, F_RDLCK, true))
        {
            return Fail(a_posplatsync, errno);
        }
        if (!StillLinked(iLockFd, szLock))
        {
            close(iLockFd);
            a_posplatsync->iLockFd = -1;
            continue;
        }
        if (blExclusive)
        {
            // No live holder: the object starts afresh, whatever is left.
            fchmod(iLockFd, a_mode);
            if (!CreateObject(szObject, a_eKind, a_mode, a_posplatsync) || !SetLock(iLockFd, F_RDLCK, false))
            {
                return Fail(a_posplatsync, errno);
            }
            *a_pblExisted = false;
            return OS_PLATSYNC_OK;
        }
        if (!a_blCreate && !OthersHold(iLockFd))
        {
            close(iLockFd);
            *a_posplatsync = OsPlatSync();
            return OS_PLATSYNC_NOTFOUND;
        }
        bool blOpened = a_eKind == OS_PLATSYNC_EVENT ? OpenFifo(szObject, a_posplatsync)
                                                     : OpenMutexFile(szObject, a_posplatsync);
        if (!blOpened)
        {
            if (errno == ENOENT)
            {
                // A live object of the other kind under this name.
                close(iLockFd);
                *a_posplatsync = OsPlatSync();
                if (a_blCreate)
                {
                    OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
                    return OS_PLATSYNC_FAILED;
                }
                return OS_PLATSYNC_NOTFOUND;
            }
            return Fail(a_posplatsync, errno);
        }
        if (a_pblExisted)
        {
            *a_pblExisted = true;
        }
        return OS_PLATSYNC_OK;
    }
    return Fail(a_posplatsync, EAGAIN);
}
} // namespace

const char* OsPlatSyncFolder()
{
    return s_szFolder;
}

bool OsPlatSyncMapName(const char* a_szName, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szName || !a_szName[0] || !a_szOut || !a_sizetOut)
    {
        return false;
    }
    // The longest suffix (".mutex", ".event") must still fit a file name.
    size_t sizetLength = std::strlen(a_szName);
    if (sizetLength >= a_sizetOut || sizetLength + 6 > 255)
    {
        return false;
    }
    for (size_t ii = 0; ii <= sizetLength; ++ii)
    {
        char ch = a_szName[ii];
        a_szOut[ii] = (ch == '\\' || ch == '/') ? '_' : ch;
    }
    // The namespace prefix is one namespace in any letter case.
    if (strncasecmp(a_szOut, "Global_", 7) == 0)
    {
        std::memcpy(a_szOut, "Global_", 7);
    }
    return true;
}

eosplatsyncresult OsPlatSyncCreateNamed(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName,
                                        uint32_t a_u32Mode, bool* a_pblExisted)
{
    bool blExisted = false;
    eosplatsyncresult eResult =
        Named(a_posplatsync, a_eKind, a_szName, true, a_u32Mode ? static_cast<mode_t>(a_u32Mode) : 0600, &blExisted);
    if (a_pblExisted)
    {
        *a_pblExisted = blExisted;
    }
    return eResult;
}

eosplatsyncresult OsPlatSyncOpenNamed(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName)
{
    return Named(a_posplatsync, a_eKind, a_szName, false, 0, nullptr);
}

bool OsPlatSyncPaths(const OsPlatSync* a_posplatsync, char* a_szLock, size_t a_sizetLock, char* a_szObject,
                     size_t a_sizetObject)
{
    if (a_posplatsync->iLockFd < 0)
    {
        return false;
    }
    return BuildPath(a_posplatsync->szName, ".lock", a_szLock, a_sizetLock) &&
           BuildPath(a_posplatsync->szName, Suffix(a_posplatsync->eKind), a_szObject, a_sizetObject);
}

void OsPlatSyncClose(OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync)
    {
        return;
    }
    if (a_posplatsync->iLockFd >= 0)
    {
        // The last holder (the exclusive lock is ours) removes the files;
        // whoever opened them meanwhile sees them unlinked and starts again.
        if (SetLock(a_posplatsync->iLockFd, F_WRLCK, false))
        {
            char szLock[512];
            char szObject[512];
            if (OsPlatSyncPaths(a_posplatsync, szLock, sizeof(szLock), szObject, sizeof(szObject)) &&
                StillLinked(a_posplatsync->iLockFd, szLock))
            {
                unlink(szObject);
                unlink(szLock);
            }
        }
    }
    CloseObjectFiles(a_posplatsync);
    if (a_posplatsync->iLockFd >= 0)
    {
        close(a_posplatsync->iLockFd);
    }
    *a_posplatsync = OsPlatSync();
}
