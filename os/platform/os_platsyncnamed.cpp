// Named events and mutexes in the machine-wide folder: the checked folder,
// the companion lock file that tells live objects from stale ones, the FIFO
// of an event, and the mutex file with its lock byte and holder record.
#include "os_platsync.h"
#include "os_platsyncstate.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace
{
constexpr char s_szDefaultFolder[] = "/dev/shm/tqv-sync";
constexpr uint64_t s_u64MutexMagic = 0x3158544d56515454ull; // "TTQVMTX1"
constexpr size_t s_sizetSegment = 4096;

std::mutex s_mutexFolder;
char s_szFolder[256] = "/dev/shm/tqv-sync";

// The head of a mutex file: which segment holds the record.
struct OsPlatMutexHead
{
    uint64_t u64Magic;
    int64_t i64Segment;
    uint64_t u64Tag;
};

const char* Suffix(eosplatsynckind a_eKind)
{
    return a_eKind == OS_PLATSYNC_MUTEX ? ".mutex" : ".event";
}

bool BuildName(const char* a_szName, const char* a_szSuffix, char* a_szOut, size_t a_sizetOut)
{
    int iLength = snprintf(a_szOut, a_sizetOut, "%s%s", a_szName, a_szSuffix);
    return iLength > 0 && static_cast<size_t>(iLength) < a_sizetOut;
}

// Opens the folder (creating it on first use) and checks that only root or
// this user controls it: owned by one of them, and either sticky or not
// writable by others. The descriptor, or -1 with *a_peResult telling why.
int OpenFolder(eosplatsyncresult* a_peResult)
{
    char szFolder[sizeof(s_szFolder)];
    {
        std::lock_guard<std::mutex> lock(s_mutexFolder);
        std::memcpy(szFolder, s_szFolder, sizeof(szFolder));
    }
    *a_peResult = OS_PLATSYNC_FAILED;
    if (mkdir(szFolder, 01777) != 0 && errno != EEXIST)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    int iDir = open(szFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iDir < 0)
    {
        if (errno == ELOOP || errno == ENOTDIR)
        {
            *a_peResult = OS_PLATSYNC_REFUSED; // a link or not a folder
            OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        }
        else
        {
            OsPlatSetLastErrorFromErrno();
        }
        return -1;
    }
    struct stat st;
    if (fstat(iDir, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        close(iDir);
        return -1;
    }
    uid_t uidSelf = geteuid();
    if (st.st_uid == uidSelf && (st.st_mode & 07777) != 01777 && fchmod(iDir, 01777) == 0)
    {
        st.st_mode = (st.st_mode & ~07777) | 01777; // the umask took bits away at its creation
    }
    bool blOwner = st.st_uid == 0 || st.st_uid == uidSelf;
    bool blOthersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!blOwner || (blOthersWrite && !(st.st_mode & S_ISVTX)))
    {
        *a_peResult = OS_PLATSYNC_REFUSED;
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        close(iDir);
        return -1;
    }
    return iDir;
}

// True when the other open file descriptions hold a lock on the live byte.
bool OthersHold(int a_iFd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = OS_PLATSYNC_LIVE_BYTE;
    fl.l_len = 1;
    return fcntl(a_iFd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// True when the name in the folder still names the open file (the last
// holder may have removed it between our open and our lock).
bool StillLinked(int a_iDir, const char* a_szName, int a_iFd)
{
    struct stat stFd;
    struct stat stName;
    return fstat(a_iFd, &stFd) == 0 && fstatat(a_iDir, a_szName, &stName, AT_SYMLINK_NOFOLLOW) == 0 &&
           stFd.st_dev == stName.st_dev && stFd.st_ino == stName.st_ino;
}

bool OwnedBySelf(int a_iFd)
{
    struct stat st;
    return fstat(a_iFd, &st) == 0 && st.st_uid == geteuid();
}

// Opens a file of the object without following a link and without blocking
// (another user may have put a FIFO there); -1 unless it is of the type.
int OpenOfType(int a_iDir, const char* a_szName, int a_iFlags, mode_t a_mode, mode_t a_modeType)
{
    int iFd = openat(a_iDir, a_szName, a_iFlags | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, a_mode);
    if (iFd < 0)
    {
        return -1;
    }
    struct stat st;
    if (fstat(iFd, &st) != 0 || (st.st_mode & S_IFMT) != a_modeType)
    {
        close(iFd);
        errno = EINVAL;
        return -1;
    }
    return iFd;
}

void DetachRecord(OsPlatSync* a_posplatsync)
{
    if (a_posplatsync->pstate && a_posplatsync->pstate->posplatmutexrecord)
    {
        shmdt(a_posplatsync->pstate->posplatmutexrecord);
        a_posplatsync->pstate->posplatmutexrecord = nullptr;
    }
}

// Attaches the segment the head names when it is one of ours: made by the
// owner of the mutex file, large enough, and carrying the head's tag.
bool AttachRecord(const OsPlatMutexHead& a_head, uid_t a_uidOwner, OsPlatSync* a_posplatsync)
{
    struct shmid_ds ds;
    if (a_head.u64Magic != s_u64MutexMagic || a_head.i64Segment < 0 || a_head.i64Segment > INT_MAX ||
        shmctl(static_cast<int>(a_head.i64Segment), IPC_STAT, &ds) != 0)
    {
        errno = EINVAL;
        return false;
    }
    if (ds.shm_perm.cuid != a_uidOwner || ds.shm_perm.uid != a_uidOwner || ds.shm_segsz < sizeof(OsPlatMutexRecord))
    {
        errno = EINVAL;
        return false;
    }
    void* pv = shmat(static_cast<int>(a_head.i64Segment), nullptr, 0);
    if (pv == reinterpret_cast<void*>(-1))
    {
        return false;
    }
    auto* posplatmutexrecord = static_cast<OsPlatMutexRecord*>(pv);
    if (__atomic_load_n(&posplatmutexrecord->u64Magic, __ATOMIC_RELAXED) != s_u64MutexMagic ||
        __atomic_load_n(&posplatmutexrecord->u64Tag, __ATOMIC_RELAXED) != a_head.u64Tag)
    {
        shmdt(pv);
        errno = EINVAL;
        return false;
    }
    a_posplatsync->pstate->posplatmutexrecord = posplatmutexrecord;
    return true;
}

// Opens the mutex file of a live object and attaches its record.
bool OpenMutexFile(int a_iDir, const char* a_szName, OsPlatSync* a_posplatsync)
{
    int iFd = OpenOfType(a_iDir, a_szName, 0, 0, S_IFREG);
    if (iFd < 0)
    {
        return false;
    }
    OsPlatMutexHead head = {};
    struct stat st;
    if (fstat(iFd, &st) != 0 || pread(iFd, &head, sizeof(head), 0) != static_cast<ssize_t>(sizeof(head)) ||
        !AttachRecord(head, st.st_uid, a_posplatsync))
    {
        int iErrno = errno == ENOENT ? EINVAL : errno;
        close(iFd);
        errno = iErrno;
        return false;
    }
    a_posplatsync->iFd = iFd;
    return true;
}

// Starts the object afresh; called while holding the exclusive lock, so no
// other process has it open and whatever carries its names is stale.
bool CreateObject(int a_iDir, const char* a_szName, eosplatsynckind a_eKind, mode_t a_mode,
                  OsPlatSync* a_posplatsync)
{
    if (unlinkat(a_iDir, a_szName, 0) != 0 && errno != ENOENT)
    {
        return false;
    }
    if (a_eKind == OS_PLATSYNC_EVENT)
    {
        if (mkfifoat(a_iDir, a_szName, a_mode) != 0)
        {
            return false;
        }
        a_posplatsync->iFd = OpenOfType(a_iDir, a_szName, 0, 0, S_IFIFO);
        if (a_posplatsync->iFd < 0)
        {
            return false;
        }
        fchmod(a_posplatsync->iFd, a_mode); // the umask took bits away
        return true;
    }
    int iFd = OpenOfType(a_iDir, a_szName, O_CREAT | O_EXCL, a_mode, S_IFREG);
    if (iFd < 0)
    {
        return false;
    }
    a_posplatsync->iFd = iFd;
    fchmod(iFd, a_mode);
    OsPlatMutexHead head = {s_u64MutexMagic, -1, 0};
    if (getrandom(&head.u64Tag, sizeof(head.u64Tag), 0) != static_cast<ssize_t>(sizeof(head.u64Tag)))
    {
        return false;
    }
    // A private segment with the object's access; marked for removal at
    // once, so that it goes with its last attachment whatever happens.
    int iSegment = shmget(IPC_PRIVATE, s_sizetSegment, IPC_CREAT | IPC_EXCL | (a_mode & 0666));
    if (iSegment < 0)
    {
        return false;
    }
    void* pv = shmat(iSegment, nullptr, 0);
    shmctl(iSegment, IPC_RMID, nullptr);
    if (pv == reinterpret_cast<void*>(-1))
    {
        return false;
    }
    auto* posplatmutexrecord = static_cast<OsPlatMutexRecord*>(pv);
    posplatmutexrecord->u64Magic = s_u64MutexMagic;
    posplatmutexrecord->u64Tag = head.u64Tag;
    posplatmutexrecord->u64Held = 0;
    a_posplatsync->pstate->posplatmutexrecord = posplatmutexrecord;
    head.i64Segment = iSegment;
    return pwrite(iFd, &head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head));
}

void CloseObjectFiles(OsPlatSync* a_posplatsync)
{
    DetachRecord(a_posplatsync);
    if (a_posplatsync->iFd >= 0)
    {
        close(a_posplatsync->iFd);
        a_posplatsync->iFd = -1;
    }
    if (a_posplatsync->iLockFd >= 0)
    {
        close(a_posplatsync->iLockFd);
        a_posplatsync->iLockFd = -1;
    }
    delete a_posplatsync->pstate;
    a_posplatsync->pstate = nullptr;
}

eosplatsyncresult Fail(OsPlatSync* a_posplatsync, int a_iDir, int a_iErrno)
{
    if (a_iErrno == EAGAIN)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_TIMEOUT); // another process kept the lock
    }
    else
    {
        OsPlatSetLastErrorFromErrno(a_iErrno);
    }
    CloseObjectFiles(a_posplatsync);
    if (a_iDir >= 0)
    {
        close(a_iDir);
    }
    *a_posplatsync = OsPlatSync();
    return OS_PLATSYNC_FAILED;
}

eosplatsyncresult Finish(OsPlatSync* a_posplatsync, int a_iDir, eosplatsyncresult a_eResult)
{
    if (a_eResult != OS_PLATSYNC_OK)
    {
        CloseObjectFiles(a_posplatsync);
        *a_posplatsync = OsPlatSync();
    }
    close(a_iDir);
    return a_eResult;
}

// Open or create of a named object; a_blCreate selects which.
eosplatsyncresult Named(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName, bool a_blCreate,
                        mode_t a_mode, bool* a_pblExisted)
{
    *a_posplatsync = OsPlatSync();
    char szLock[300];
    char szObject[300];
    if (!OsPlatSyncMapName(a_szName, a_posplatsync->szName, sizeof(a_posplatsync->szName)) ||
        !BuildName(a_posplatsync->szName, ".lock", szLock, sizeof(szLock)) ||
        !BuildName(a_posplatsync->szName, Suffix(a_eKind), szObject, sizeof(szObject)))
    {
        return Fail(a_posplatsync, -1, ENAMETOOLONG);
    }
    eosplatsyncresult eFolder;
    int iDir = OpenFolder(&eFolder);
    if (iDir < 0)
    {
        *a_posplatsync = OsPlatSync();
        return eFolder;
    }
    // A few rounds: each retry means the last holder removed the files while
    // we were opening them.
    for (int iRound = 0; iRound < 16; ++iRound)
    {
        a_posplatsync->eKind = a_eKind;
        a_posplatsync->pstate = new (std::nothrow) OsPlatSyncState;
        if (!a_posplatsync->pstate)
        {
            return Fail(a_posplatsync, iDir, ENOMEM);
        }
        a_posplatsync->iLockFd = OpenOfType(iDir, szLock, a_blCreate ? O_CREAT : 0, a_mode, S_IFREG);
        if (a_posplatsync->iLockFd < 0)
        {
            if (!a_blCreate && errno == ENOENT)
            {
                return Finish(a_posplatsync, iDir, OS_PLATSYNC_NOTFOUND);
            }
            return Fail(a_posplatsync, iDir, errno);
        }
        int iLockFd = a_posplatsync->iLockFd;
        // Creator and closer hold the exclusive lock for a few calls only:
        // a holder that keeps it longer is not one of ours, and is not waited for.
        bool blExclusive =
            a_blCreate && OsPlatSyncLockRange(iLockFd, F_WRLCK, OS_PLATSYNC_LIVE_BYTE, 1, 0);
        if (!blExclusive &&
            !OsPlatSyncLockRange(iLockFd, F_RDLCK, OS_PLATSYNC_LIVE_BYTE, 1, OS_PLATSYNC_BRIEF_MS))
        {
            return Fail(a_posplatsync, iDir, errno);
        }
        if (!StillLinked(iDir, szLock, iLockFd))
        {
            CloseObjectFiles(a_posplatsync);
            continue;
        }
        if (blExclusive && !OwnedBySelf(iLockFd) && unlinkat(iDir, szLock, 0) == 0)
        {
            // A stale lock file of another user: its owner could remove it
            // under the live object later. Start again with one of our own.
            CloseObjectFiles(a_posplatsync);
            continue;
        }
        if (blExclusive)
        {
            // No live holder: the object starts afresh, whatever is left.
            fchmod(iLockFd, a_mode);
            if (!CreateObject(iDir, szObject, a_eKind, a_mode, a_posplatsync) ||
                !OsPlatSyncLockRange(iLockFd, F_RDLCK, OS_PLATSYNC_LIVE_BYTE, 1, 0))
            {
                return Fail(a_posplatsync, iDir, errno);
            }
            *a_pblExisted = false;
            return Finish(a_posplatsync, iDir, OS_PLATSYNC_OK);
        }
        if (!a_blCreate && !OthersHold(iLockFd))
        {
            return Finish(a_posplatsync, iDir, OS_PLATSYNC_NOTFOUND);
        }
        bool blOpened = false;
        if (a_eKind == OS_PLATSYNC_EVENT)
        {
            a_posplatsync->iFd = OpenOfType(iDir, szObject, 0, 0, S_IFIFO);
            blOpened = a_posplatsync->iFd >= 0;
        }
        else
        {
            blOpened = OpenMutexFile(iDir, szObject, a_posplatsync);
        }
        if (!blOpened)
        {
            if (errno == ENOENT)
            {
                // A live object of the other kind under this name.
                if (a_blCreate)
                {
                    Finish(a_posplatsync, iDir, OS_PLATSYNC_FAILED);
                    OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
                    return OS_PLATSYNC_FAILED;
                }
                return Finish(a_posplatsync, iDir, OS_PLATSYNC_NOTFOUND);
            }
            return Fail(a_posplatsync, iDir, errno);
        }
        if (a_pblExisted)
        {
            *a_pblExisted = true;
        }
        return Finish(a_posplatsync, iDir, OS_PLATSYNC_OK);
    }
    return Fail(a_posplatsync, iDir, EAGAIN);
}

// Marks the record held after a take: true when it was held already, that
// is, the previous holder ended without releasing the mutex.
bool MarkTaken(OsPlatSync* a_posplatsync)
{
    a_posplatsync->u32Held = 1;
    OsPlatMutexRecord* posplatmutexrecord = a_posplatsync->pstate->posplatmutexrecord;
    return __atomic_exchange_n(&posplatmutexrecord->u64Held, 1, __ATOMIC_ACQ_REL) != 0;
}

bool IsMutex(const OsPlatSync* a_posplatsync)
{
    return a_posplatsync && a_posplatsync->eKind == OS_PLATSYNC_MUTEX && a_posplatsync->iFd >= 0 &&
           a_posplatsync->pstate && a_posplatsync->pstate->posplatmutexrecord;
}

struct flock MutexByte(short a_sType)
{
    struct flock fl = {};
    fl.l_type = a_sType;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return fl;
}
} // namespace

int64_t OsPlatSyncNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void OsPlatSyncBackOff(int* a_piStep, int64_t a_i64DeadlineMs)
{
    int64_t i64Ms = *a_piStep < 4 ? (int64_t{1} << *a_piStep) : 10;
    ++*a_piStep;
    int64_t i64Left = a_i64DeadlineMs - OsPlatSyncNowMs();
    if (i64Left < i64Ms)
    {
        i64Ms = i64Left;
    }
    if (i64Ms <= 0)
    {
        return;
    }
    struct timespec ts = {static_cast<time_t>(i64Ms / 1000), static_cast<long>((i64Ms % 1000) * 1000000)};
    nanosleep(&ts, nullptr);
}

bool OsPlatSyncLockRange(int a_iFd, short a_sType, off_t a_offStart, off_t a_offLength, int64_t a_i64TimeoutMs)
{
    struct flock fl = {};
    fl.l_type = a_sType;
    fl.l_whence = SEEK_SET;
    fl.l_start = a_offStart;
    fl.l_len = a_offLength;
    int64_t i64Deadline = a_i64TimeoutMs > 0 ? OsPlatSyncNowMs() + a_i64TimeoutMs : 0;
    int iStep = 0;
    for (;;)
    {
        if (fcntl(a_iFd, F_OFD_SETLK, &fl) == 0)
        {
            return true;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno != EAGAIN && errno != EACCES)
        {
            return false;
        }
        if (a_i64TimeoutMs <= 0 || OsPlatSyncNowMs() >= i64Deadline)
        {
            errno = EAGAIN;
            return false;
        }
        OsPlatSyncBackOff(&iStep, i64Deadline);
    }
}

const char* OsPlatSyncFolder()
{
    return s_szFolder;
}

void OsPlatSyncSetFolder(const char* a_szFolder)
{
    std::lock_guard<std::mutex> lock(s_mutexFolder);
    snprintf(s_szFolder, sizeof(s_szFolder), "%s", a_szFolder ? a_szFolder : s_szDefaultFolder);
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

void OsPlatSyncClose(OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync)
    {
        return;
    }
    if (a_posplatsync->iLockFd >= 0 &&
        OsPlatSyncLockRange(a_posplatsync->iLockFd, F_WRLCK, OS_PLATSYNC_LIVE_BYTE, 1, 0))
    {
        // The last holder (the exclusive lock is ours) removes the files,
        // through the checked folder; whoever opened them meanwhile sees
        // them unlinked and starts again.
        eosplatsyncresult eFolder;
        int iDir = OpenFolder(&eFolder);
        char szLock[300];
        char szObject[300];
        if (iDir >= 0 && BuildName(a_posplatsync->szName, ".lock", szLock, sizeof(szLock)) &&
            BuildName(a_posplatsync->szName, Suffix(a_posplatsync->eKind), szObject, sizeof(szObject)) &&
            StillLinked(iDir, szLock, a_posplatsync->iLockFd))
        {
            unlinkat(iDir, szObject, 0);
            unlinkat(iDir, szLock, 0);
        }
        if (iDir >= 0)
        {
            close(iDir);
        }
    }
    CloseObjectFiles(a_posplatsync);
    *a_posplatsync = OsPlatSync();
}

int OsPlatSyncMutexTryLock(OsPlatSync* a_posplatsync)
{
    if (!IsMutex(a_posplatsync))
    {
        return EINVAL;
    }
    if (a_posplatsync->u32Held)
    {
        if (a_posplatsync->u32Held == UINT32_MAX)
        {
            return EAGAIN;
        }
        ++a_posplatsync->u32Held;
        return 0;
    }
    struct flock fl = MutexByte(F_WRLCK);
    if (fcntl(a_posplatsync->iFd, F_OFD_SETLK, &fl) != 0)
    {
        return (errno == EAGAIN || errno == EACCES || errno == EINTR) ? EBUSY : errno;
    }
    return MarkTaken(a_posplatsync) ? EOWNERDEAD : 0;
}

int OsPlatSyncMutexLockFor(OsPlatSync* a_posplatsync, uint32_t a_u32TimeoutMs)
{
    int iError = OsPlatSyncMutexTryLock(a_posplatsync);
    if (iError != EBUSY || a_u32TimeoutMs == 0)
    {
        return iError == EBUSY ? ETIMEDOUT : iError;
    }
    if (a_u32TimeoutMs == OS_PLATWAIT_INFINITE)
    {
        struct flock fl = MutexByte(F_WRLCK);
        while (fcntl(a_posplatsync->iFd, F_OFD_SETLKW, &fl) != 0)
        {
            if (errno != EINTR)
            {
                return errno;
            }
        }
        return MarkTaken(a_posplatsync) ? EOWNERDEAD : 0;
    }
    // The kernel's blocking lock has no time-out: try again with a short back-off.
    int64_t i64Deadline = OsPlatSyncNowMs() + a_u32TimeoutMs;
    int iStep = 0;
    for (;;)
    {
        OsPlatSyncBackOff(&iStep, i64Deadline);
        iError = OsPlatSyncMutexTryLock(a_posplatsync);
        if (iError != EBUSY)
        {
            return iError;
        }
        if (OsPlatSyncNowMs() >= i64Deadline)
        {
            return ETIMEDOUT;
        }
    }
}

bool OsPlatSyncMutexUnlock(OsPlatSync* a_posplatsync)
{
    if (!IsMutex(a_posplatsync))
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
        return false;
    }
    if (!a_posplatsync->u32Held)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED); // not the owner
        return false;
    }
    if (--a_posplatsync->u32Held)
    {
        return true;
    }
    __atomic_store_n(&a_posplatsync->pstate->posplatmutexrecord->u64Held, 0, __ATOMIC_RELEASE);
    struct flock fl = MutexByte(F_UNLCK);
    if (fcntl(a_posplatsync->iFd, F_OFD_SETLK, &fl) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}
