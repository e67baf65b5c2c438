// Local events, event signals, mutex attempts, process watches and the one
// wait that combines them with any readable descriptor.
#include "os_platsync.h"

#include "os_platerror.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace
{
// A wait that holds mutexes looks at them this often while it polls.
constexpr int64_t s_i64SliceMs = 10;
constexpr size_t s_sizetMaxItems = 64;

int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec AbsoluteIn(int64_t a_i64Ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += a_i64Ms / 1000;
    ts.tv_nsec += (a_i64Ms % 1000) * 1000000;
    if (ts.tv_nsec >= 1000000000)
    {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    return ts;
}

bool IsMutex(const OsPlatWaitItem& a_item)
{
    return a_item.posplatsync && a_item.posplatsync->eKind == OS_PLATSYNC_MUTEX;
}

// Outcome of one look at an item: -1 not signalled, 0 signalled, 1 an
// abandoned mutex taken, 2 failed.
int LookAt(const OsPlatWaitItem& a_item, short a_sRevents)
{
    if (IsMutex(a_item))
    {
        int iError = OsPlatSyncMutexTryLock(a_item.posplatsync);
        if (iError == 0)
        {
            return 0;
        }
        if (iError == EOWNERDEAD)
        {
            return 1;
        }
        if (iError == EBUSY)
        {
            return -1;
        }
        OsPlatSetLastErrorFromErrno(iError);
        return 2;
    }
    if (!(a_sRevents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
    {
        return -1;
    }
    if (a_sRevents & POLLNVAL)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
        return 2;
    }
    if (a_item.posplatsync)
    {
        // Another waiter may have drained the signal first.
        return OsPlatSyncEventConsume(a_item.posplatsync) ? 0 : -1;
    }
    return 0;
}
} // namespace

eosplatsyncresult OsPlatSyncEventCreateLocal(OsPlatSync* a_posplatsync)
{
    *a_posplatsync = OsPlatSync();
    int iFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATSYNC_FAILED;
    }
    a_posplatsync->eKind = OS_PLATSYNC_EVENT;
    a_posplatsync->iFd = iFd;
    return OS_PLATSYNC_OK;
}

bool OsPlatSyncEventSet(const OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync || a_posplatsync->eKind != OS_PLATSYNC_EVENT || a_posplatsync->iFd < 0)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
        return false;
    }
    ssize_t ssWritten;
    if (a_posplatsync->iLockFd < 0)
    {
        uint64_t u64One = 1;
        do
        {
            ssWritten = write(a_posplatsync->iFd, &u64One, sizeof(u64One));
        } while (ssWritten < 0 && errno == EINTR);
    }
    else
    {
        char ch = 1;
        do
        {
            ssWritten = write(a_posplatsync->iFd, &ch, 1);
        } while (ssWritten < 0 && errno == EINTR);
    }
    // A full pipe or counter is an event that is set already.
    if (ssWritten < 0 && errno != EAGAIN)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool OsPlatSyncEventConsume(const OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync || a_posplatsync->eKind != OS_PLATSYNC_EVENT || a_posplatsync->iFd < 0)
    {
        return false;
    }
    bool blSignalled = false;
    uint64_t au64Buffer[8];
    for (;;)
    {
        ssize_t ssRead = read(a_posplatsync->iFd, au64Buffer, sizeof(au64Buffer));
        if (ssRead > 0)
        {
            blSignalled = true;
            if (a_posplatsync->iLockFd < 0)
            {
                break; // an eventfd is empty after one read
            }
            continue;
        }
        if (ssRead < 0 && errno == EINTR)
        {
            continue;
        }
        break;
    }
    return blSignalled;
}

int OsPlatSyncMutexTryLock(const OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync || !a_posplatsync->pmutex)
    {
        return EINVAL;
    }
    int iError = pthread_mutex_trylock(a_posplatsync->pmutex);
    if (iError == EOWNERDEAD)
    {
        pthread_mutex_consistent(a_posplatsync->pmutex);
    }
    return iError;
}

bool OsPlatSyncMutexUnlock(const OsPlatSync* a_posplatsync)
{
    if (!a_posplatsync || !a_posplatsync->pmutex)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
        return false;
    }
    int iError = pthread_mutex_unlock(a_posplatsync->pmutex);
    if (iError != 0)
    {
        OsPlatSetLastErrorFromErrno(iError);
        return false;
    }
    return true;
}

int OsPlatProcessWatchOpen(uint64_t a_u64ProcessId)
{
    if (a_u64ProcessId == 0 || a_u64ProcessId > INT32_MAX)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return -1;
    }
    int iFd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(a_u64ProcessId), 0));
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    return iFd; // pidfds are close-on-exec
}

int OsPlatWaitAny(const OsPlatWaitItem* a_aosplatwaititem, size_t a_sizetItems, uint32_t a_u32TimeoutMs,
                  bool* a_pblAbandoned)
{
    if (a_pblAbandoned)
    {
        *a_pblAbandoned = false;
    }
    if (!a_aosplatwaititem || !a_sizetItems || a_sizetItems > s_sizetMaxItems)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATWAIT_FAILED;
    }
    struct pollfd apollfd[s_sizetMaxItems];
    size_t sizetMutexes = 0;
    size_t sizetLastMutex = 0;
    for (size_t ii = 0; ii < a_sizetItems; ++ii)
    {
        const OsPlatWaitItem& item = a_aosplatwaititem[ii];
        apollfd[ii].fd = IsMutex(item) ? -1 : (item.posplatsync ? item.posplatsync->iFd : item.iFd);
        apollfd[ii].events = POLLIN;
        apollfd[ii].revents = 0;
        if (IsMutex(item))
        {
            ++sizetMutexes;
            sizetLastMutex = ii;
        }
        else if (apollfd[ii].fd < 0)
        {
            OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
            return OS_PLATWAIT_FAILED;
        }
    }
    bool blInfinite = a_u32TimeoutMs == OS_PLATWAIT_INFINITE;
    int64_t i64Deadline = NowMs() + (blInfinite ? 0 : static_cast<int64_t>(a_u32TimeoutMs));
    // Without mutexes the first poll may block at once: poll reports every
    // descriptor that is ready already. Mutexes are tried first without waiting.
    int iPollMs = 0;
    if (!sizetMutexes)
    {
        iPollMs = blInfinite ? -1 : static_cast<int>(a_u32TimeoutMs > INT32_MAX ? INT32_MAX : a_u32TimeoutMs);
    }
    for (;;)
    {
        int iReady = poll(apollfd, a_sizetItems, iPollMs);
        if (iReady < 0 && errno != EINTR)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_PLATWAIT_FAILED;
        }
        for (size_t ii = 0; ii < a_sizetItems; ++ii)
        {
            short sRevents = iReady > 0 ? apollfd[ii].revents : 0;
            int iLook = (IsMutex(a_aosplatwaititem[ii]) || sRevents) ? LookAt(a_aosplatwaititem[ii], sRevents) : -1;
            if (iLook == 2)
            {
                return OS_PLATWAIT_FAILED;
            }
            if (iLook >= 0)
            {
                if (a_pblAbandoned)
                {
                    *a_pblAbandoned = iLook == 1;
                }
                return static_cast<int>(ii);
            }
        }
        int64_t i64Left = blInfinite ? INT32_MAX : i64Deadline - NowMs();
        if (i64Left <= 0)
        {
            return OS_PLATWAIT_TIMEOUT;
        }
        if (sizetMutexes == 1 && a_sizetItems == 1)
        {
            // A lone mutex: block in the lock itself until the deadline.
            const OsPlatSync* posplatsync = a_aosplatwaititem[sizetLastMutex].posplatsync;
            struct timespec ts = AbsoluteIn(i64Left);
            int iError = blInfinite ? pthread_mutex_lock(posplatsync->pmutex)
                                    : pthread_mutex_clocklock(posplatsync->pmutex, CLOCK_MONOTONIC, &ts);
            if (iError == 0 || iError == EOWNERDEAD)
            {
                if (iError == EOWNERDEAD)
                {
                    pthread_mutex_consistent(posplatsync->pmutex);
                }
                if (a_pblAbandoned)
                {
                    *a_pblAbandoned = iError == EOWNERDEAD;
                }
                return 0;
            }
            if (iError != ETIMEDOUT)
            {
                OsPlatSetLastErrorFromErrno(iError);
                return OS_PLATWAIT_FAILED;
            }
            return OS_PLATWAIT_TIMEOUT;
        }
        if (sizetMutexes)
        {
            i64Left = i64Left < s_i64SliceMs ? i64Left : s_i64SliceMs;
        }
        iPollMs = blInfinite && !sizetMutexes ? -1 : static_cast<int>(i64Left);
    }
}
