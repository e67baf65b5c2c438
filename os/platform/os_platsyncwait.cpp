// Local events, event signals and waiter counts, process watches and the one
// wait that combines them with mutexes and any readable descriptor.
#include "os_platsync.h"
#include "os_platsyncstate.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace
{
// A wait that holds mutexes looks at them this often while it polls.
constexpr int64_t s_i64SliceMs = 10;
constexpr size_t s_sizetMaxItems = 64;

bool IsEvent(const OsPlatSync* a_posplatsync)
{
    return a_posplatsync && a_posplatsync->eKind == OS_PLATSYNC_EVENT && a_posplatsync->iFd >= 0 &&
           a_posplatsync->pstate;
}

bool IsNamed(const OsPlatSync* a_posplatsync)
{
    return a_posplatsync->iLockFd >= 0;
}

bool IsMutexItem(const OsPlatWaitItem& a_item)
{
    return a_item.posplatsync && a_item.posplatsync->eKind == OS_PLATSYNC_MUTEX;
}

// Waiters of a named event in other objects: the bytes of the slot range
// that their open file descriptions hold.
uint32_t CountOtherWaiters(int a_iLockFd)
{
    uint32_t u32Waiters = 0;
    off_t offStart = OS_PLATSYNC_SLOT_BASE;
    constexpr off_t offEnd = OS_PLATSYNC_SLOT_BASE + OS_PLATSYNC_SLOTS;
    while (offStart < offEnd)
    {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = offStart;
        fl.l_len = offEnd - offStart;
        if (fcntl(a_iLockFd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        {
            break;
        }
        off_t offLockEnd = fl.l_len == 0 ? offEnd : fl.l_start + fl.l_len;
        if (offLockEnd > offEnd)
        {
            offLockEnd = offEnd;
        }
        if (fl.l_start < offStart || offLockEnd <= offStart)
        {
            break; // a lock outside the range asked for: nothing more to learn
        }
        u32Waiters += static_cast<uint32_t>(offLockEnd - fl.l_start);
        offStart = offLockEnd;
    }
    return u32Waiters;
}

// One field of an unnamed event's counts (OsPlatSyncState::u64Local).
uint64_t CountOf(uint64_t a_u64Local, int a_iField)
{
    return (a_u64Local >> a_iField) & 0xFFFFu;
}

constexpr uint64_t One(int a_iField)
{
    return uint64_t{1} << a_iField;
}

// Moves up to a_u64Most free signals of an unnamed event to "claimed";
// returns how many it moved.
uint64_t Claim(OsPlatSyncState* a_pstate, uint64_t a_u64Most)
{
    uint64_t u64Local = a_pstate->u64Local.load(std::memory_order_acquire);
    uint64_t u64Taken = 0;
    do
    {
        u64Taken = std::min(CountOf(u64Local, OS_PLATSYNC_SIGNALS), a_u64Most);
        if (!u64Taken)
        {
            return 0;
        }
    } while (!a_pstate->u64Local.compare_exchange_weak(
        u64Local, u64Local - u64Taken * One(OS_PLATSYNC_SIGNALS) + u64Taken * One(OS_PLATSYNC_CLAIMED),
        std::memory_order_acq_rel));
    return u64Taken;
}

// Reads the caller's claimed signals out of the eventfd, one per read. None
// of these reads waits: the signals are there, and the only other readers
// are claimers and sleepers that a set served, each with a signal of its own
// (sleepers register only while nothing is claimed, and while one is
// registered sets serve it instead of adding free signals to claim).
void ReadClaimed(const OsPlatSync* a_posplatsync, uint64_t a_u64Count)
{
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64)
    {
        uint64_t u64Value = 0;
        while (read(a_posplatsync->iFd, &u64Value, sizeof(u64Value)) < 0 && errno == EINTR)
        {
        }
    }
    a_posplatsync->pstate->u64Local.fetch_sub(a_u64Count * One(OS_PLATSYNC_CLAIMED), std::memory_order_acq_rel);
}

// What a lone wait without end on an unnamed event did instead of a poll.
enum class esleep
{
    Taken,  // it took a signal
    Poll,   // other threads' claims are open: the wait polls instead
    Failed, // the read failed (last error set)
};

// A lone wait without end on an unnamed event: takes a free signal, or
// sleeps in read() until a set serves it, so that the wake and the take are
// one system call.
esleep SleepOnLocal(const OsPlatSync* a_posplatsync)
{
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    uint64_t u64Local = pstate->u64Local.load(std::memory_order_acquire);
    for (;;)
    {
        if (CountOf(u64Local, OS_PLATSYNC_SIGNALS))
        {
            if (Claim(pstate, 1))
            {
                ReadClaimed(a_posplatsync, 1);
                return esleep::Taken;
            }
            u64Local = pstate->u64Local.load(std::memory_order_acquire);
        }
        else if (CountOf(u64Local, OS_PLATSYNC_CLAIMED))
        {
            return esleep::Poll; // a sleeper now could read a claimer's signal
        }
        else if (pstate->u64Local.compare_exchange_weak(u64Local, u64Local + One(OS_PLATSYNC_SLEEPERS),
                                                        std::memory_order_acq_rel))
        {
            break;
        }
    }
    uint64_t u64Value = 0;
    ssize_t ssRead;
    do
    {
        ssRead = read(a_posplatsync->iFd, &u64Value, sizeof(u64Value));
    } while (ssRead < 0 && errno == EINTR);
    if (ssRead != sizeof(u64Value))
    {
        OsPlatSetLastErrorFromErrno(); // a descriptor closed under the wait; the counts no longer matter
        return esleep::Failed;
    }
    // The set that served this sleeper released its memory through the counts.
    pstate->u64Local.load(std::memory_order_acquire);
    return esleep::Taken;
}

// Counts the caller as a waiter of the event until Leave: a slot byte of a
// named event, the waiter count of a local one. -1 when no slot was free (the
// wait goes on uncounted).
int Enter(OsPlatSync* a_posplatsync)
{
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    if (!IsNamed(a_posplatsync))
    {
        pstate->u64Local.fetch_add(One(OS_PLATSYNC_WAITERS), std::memory_order_acq_rel);
        return 0;
    }
    std::lock_guard<std::mutex> lock(pstate->mutex);
    for (uint32_t u32Slot = 0; u32Slot < OS_PLATSYNC_SLOTS; ++u32Slot)
    {
        uint64_t u64Bit = uint64_t{1} << u32Slot;
        if (!(pstate->u64Slots & u64Bit) &&
            OsPlatSyncLockRange(a_posplatsync->iLockFd, F_WRLCK, OS_PLATSYNC_SLOT_BASE + u32Slot, 1, 0))
        {
            pstate->u64Slots |= u64Bit;
            return static_cast<int>(u32Slot);
        }
    }
    return -1;
}

void Leave(OsPlatSync* a_posplatsync, int a_iSlot)
{
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    if (!IsNamed(a_posplatsync))
    {
        pstate->u64Local.fetch_sub(One(OS_PLATSYNC_WAITERS), std::memory_order_acq_rel);
        return;
    }
    if (a_iSlot < 0)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(pstate->mutex);
    OsPlatSyncLockRange(a_posplatsync->iLockFd, F_UNLCK, OS_PLATSYNC_SLOT_BASE + a_iSlot, 1, 0);
    pstate->u64Slots &= ~(uint64_t{1} << a_iSlot);
}

// The waiters counted for the length of one wait, released on every return.
class CWaiters
{
public:
    CWaiters(const OsPlatWaitItem* a_aosplatwaititem, size_t a_sizetItems)
        : m_aosplatwaititem(a_aosplatwaititem), m_sizetItems(a_sizetItems)
    {
        for (size_t ii = 0; ii < m_sizetItems; ++ii)
        {
            OsPlatSync* posplatsync = m_aosplatwaititem[ii].posplatsync;
            m_aiSlot[ii] = IsEvent(posplatsync) ? Enter(posplatsync) : -1;
        }
    }
    ~CWaiters()
    {
        for (size_t ii = 0; ii < m_sizetItems; ++ii)
        {
            OsPlatSync* posplatsync = m_aosplatwaititem[ii].posplatsync;
            if (IsEvent(posplatsync))
            {
                Leave(posplatsync, m_aiSlot[ii]);
            }
        }
    }
    CWaiters(const CWaiters&) = delete;
    CWaiters& operator=(const CWaiters&) = delete;

private:
    const OsPlatWaitItem* m_aosplatwaititem;
    size_t m_sizetItems;
    int m_aiSlot[s_sizetMaxItems] = {};
};

// Outcome of one look at an item: -1 not signalled, 0 signalled, 1 an
// abandoned mutex taken, 2 failed.
int LookAt(const OsPlatWaitItem& a_item, short a_sRevents)
{
    if (IsMutexItem(a_item))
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
        // Another waiter may have taken the signal first.
        return OsPlatSyncEventConsume(a_item.posplatsync) ? 0 : -1;
    }
    return 0;
}

// A lone mutex: taken by the lock itself, without a poll.
int WaitMutex(OsPlatSync* a_posplatsync, uint32_t a_u32TimeoutMs, bool* a_pblAbandoned)
{
    int iError = OsPlatSyncMutexLockFor(a_posplatsync, a_u32TimeoutMs);
    if (iError == 0 || iError == EOWNERDEAD)
    {
        if (a_pblAbandoned)
        {
            *a_pblAbandoned = iError == EOWNERDEAD;
        }
        return 0;
    }
    if (iError == ETIMEDOUT)
    {
        return OS_PLATWAIT_TIMEOUT;
    }
    OsPlatSetLastErrorFromErrno(iError);
    return OS_PLATWAIT_FAILED;
}
} // namespace

eosplatsyncresult OsPlatSyncEventCreateLocal(OsPlatSync* a_posplatsync)
{
    *a_posplatsync = OsPlatSync();
    a_posplatsync->pstate = new (std::nothrow) OsPlatSyncState;
    if (!a_posplatsync->pstate)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_NOT_ENOUGH_MEMORY);
        return OS_PLATSYNC_FAILED;
    }
    // A semaphore: each read takes one signal. Blocking, so that a lone
    // waiter sleeps in its read (see OsPlatSyncState).
    int iFd = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        OsPlatSyncClose(a_posplatsync);
        return OS_PLATSYNC_FAILED;
    }
    a_posplatsync->eKind = OS_PLATSYNC_EVENT;
    a_posplatsync->iFd = iFd;
    return OS_PLATSYNC_OK;
}

bool OsPlatSyncEventSet(const OsPlatSync* a_posplatsync)
{
    if (!IsEvent(a_posplatsync))
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
        return false;
    }
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    ssize_t ssWritten = 0;
    if (!IsNamed(a_posplatsync))
    {
        // A sleeper is served first; otherwise the signal is added while
        // there are no more signals than polling waiters.
        uint64_t u64Local = pstate->u64Local.load(std::memory_order_acquire);
        uint64_t u64New = 0;
        do
        {
            if (CountOf(u64Local, OS_PLATSYNC_SLEEPERS))
            {
                u64New = u64Local - One(OS_PLATSYNC_SLEEPERS);
            }
            else if (CountOf(u64Local, OS_PLATSYNC_SIGNALS) + CountOf(u64Local, OS_PLATSYNC_CLAIMED) >
                     CountOf(u64Local, OS_PLATSYNC_WAITERS))
            {
                return true; // set already, and every waiter has its signal
            }
            else
            {
                u64New = u64Local + One(OS_PLATSYNC_SIGNALS);
            }
        } while (!pstate->u64Local.compare_exchange_weak(u64Local, u64New, std::memory_order_acq_rel));
        // Counted first, written second: the write to an open eventfd that
        // holds so few signals cannot fail or block.
        uint64_t u64One = 1;
        do
        {
            ssWritten = write(a_posplatsync->iFd, &u64One, sizeof(u64One));
        } while (ssWritten < 0 && errno == EINTR);
    }
    else
    {
        std::lock_guard<std::mutex> lock(pstate->mutex);
        // Setters of all processes take turns on the set byte; one that
        // another process keeps too long is not waited for (the count may
        // then be off by one, never blocked).
        bool blTurn = OsPlatSyncLockRange(a_posplatsync->iLockFd, F_WRLCK, OS_PLATSYNC_SET_BYTE, 1,
                                          OS_PLATSYNC_BRIEF_MS);
        int iSignals = 0;
        uint32_t u32Waiters = CountOtherWaiters(a_posplatsync->iLockFd) +
                              static_cast<uint32_t>(__builtin_popcountll(pstate->u64Slots));
        if (ioctl(a_posplatsync->iFd, FIONREAD, &iSignals) != 0 || iSignals < 0 ||
            static_cast<uint32_t>(iSignals) <= u32Waiters)
        {
            char ch = 1;
            do
            {
                ssWritten = write(a_posplatsync->iFd, &ch, 1);
            } while (ssWritten < 0 && errno == EINTR);
        }
        if (blTurn)
        {
            OsPlatSyncLockRange(a_posplatsync->iLockFd, F_UNLCK, OS_PLATSYNC_SET_BYTE, 1, 0);
        }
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
    if (!IsEvent(a_posplatsync))
    {
        return false;
    }
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    if (!IsNamed(a_posplatsync))
    {
        if (!Claim(pstate, 1))
        {
            return false;
        }
        ReadClaimed(a_posplatsync, 1);
        return true;
    }
    std::lock_guard<std::mutex> lock(pstate->mutex);
    char ch;
    ssize_t ssRead;
    do
    {
        ssRead = read(a_posplatsync->iFd, &ch, 1);
    } while (ssRead < 0 && errno == EINTR);
    return ssRead > 0;
}

void OsPlatSyncEventReset(const OsPlatSync* a_posplatsync)
{
    if (!IsEvent(a_posplatsync))
    {
        return;
    }
    OsPlatSyncState* pstate = a_posplatsync->pstate;
    if (!IsNamed(a_posplatsync))
    {
        // Every free signal; a sleeper that a set served keeps its wake.
        ReadClaimed(a_posplatsync, Claim(pstate, UINT64_MAX));
        return;
    }
    std::lock_guard<std::mutex> lock(pstate->mutex);
    char achBuffer[64];
    for (;;)
    {
        ssize_t ssRead = read(a_posplatsync->iFd, achBuffer, sizeof(achBuffer));
        if (ssRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssRead <= 0)
        {
            break;
        }
    }
}

bool OsPlatSyncNamedSignal(int a_iFd)
{
    char ch = 1;
    ssize_t ssWritten;
    do
    {
        ssWritten = write(a_iFd, &ch, 1);
    } while (ssWritten < 0 && errno == EINTR);
    if (ssWritten < 0 && errno != EAGAIN)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool OsPlatSyncNamedTake(int a_iFd)
{
    char ch;
    ssize_t ssRead;
    do
    {
        ssRead = read(a_iFd, &ch, 1);
    } while (ssRead < 0 && errno == EINTR);
    return ssRead == 1;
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
    if (a_sizetItems == 1 && IsMutexItem(a_aosplatwaititem[0]))
    {
        return WaitMutex(a_aosplatwaititem[0].posplatsync, a_u32TimeoutMs, a_pblAbandoned);
    }
    const OsPlatSync* posplatsyncLone = a_sizetItems == 1 ? a_aosplatwaititem[0].posplatsync : nullptr;
    if (a_u32TimeoutMs == OS_PLATWAIT_INFINITE && IsEvent(posplatsyncLone) && !IsNamed(posplatsyncLone))
    {
        esleep eSleep = SleepOnLocal(posplatsyncLone);
        if (eSleep != esleep::Poll)
        {
            return eSleep == esleep::Taken ? 0 : OS_PLATWAIT_FAILED;
        }
    }
    struct pollfd apollfd[s_sizetMaxItems];
    size_t sizetMutexes = 0;
    for (size_t ii = 0; ii < a_sizetItems; ++ii)
    {
        const OsPlatWaitItem& item = a_aosplatwaititem[ii];
        apollfd[ii].fd = IsMutexItem(item) ? -1 : (item.posplatsync ? item.posplatsync->iFd : item.iFd);
        apollfd[ii].events = POLLIN;
        apollfd[ii].revents = 0;
        if (IsMutexItem(item))
        {
            ++sizetMutexes;
        }
        else if (apollfd[ii].fd < 0 || (item.posplatsync && !IsEvent(item.posplatsync)))
        {
            OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
            return OS_PLATWAIT_FAILED;
        }
    }
    // Waiters count themselves before they look, so that a set meanwhile
    // leaves a signal for them.
    CWaiters waiters(a_aosplatwaititem, a_sizetItems);
    bool blInfinite = a_u32TimeoutMs == OS_PLATWAIT_INFINITE;
    int64_t i64Deadline = OsPlatSyncNowMs() + (blInfinite ? 0 : static_cast<int64_t>(a_u32TimeoutMs));
    // Without mutexes the first poll may block at once: poll reports every
    // descriptor that is ready already. Mutexes are tried first without waiting.
    int iPollMs = 0;
    if (!sizetMutexes)
    {
        iPollMs = blInfinite ? -1 : static_cast<int>(a_u32TimeoutMs > INT32_MAX ? INT32_MAX : a_u32TimeoutMs);
    }
    bool blDescriptors = sizetMutexes < a_sizetItems;
    bool blUntakenBefore = false;
    for (;;)
    {
        int iReady = 0;
        if (blDescriptors || iPollMs > 0)
        {
            iReady = poll(apollfd, a_sizetItems, iPollMs);
            if (iReady < 0 && errno != EINTR)
            {
                OsPlatSetLastErrorFromErrno();
                return OS_PLATWAIT_FAILED;
            }
        }
        bool blUntaken = false;
        for (size_t ii = 0; ii < a_sizetItems; ++ii)
        {
            short sRevents = iReady > 0 ? apollfd[ii].revents : 0;
            int iLook =
                (IsMutexItem(a_aosplatwaititem[ii]) || sRevents) ? LookAt(a_aosplatwaititem[ii], sRevents) : -1;
            blUntaken = blUntaken || (iLook < 0 && sRevents && a_aosplatwaititem[ii].posplatsync);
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
        int64_t i64Left = blInfinite ? INT32_MAX : i64Deadline - OsPlatSyncNowMs();
        if (i64Left <= 0)
        {
            return OS_PLATWAIT_TIMEOUT;
        }
        if (sizetMutexes)
        {
            i64Left = i64Left < s_i64SliceMs ? i64Left : s_i64SliceMs;
        }
        iPollMs = blInfinite && !sizetMutexes ? -1 : static_cast<int>(i64Left);
        // An event that stays readable while it has no signal to take holds
        // the signal of a sleeper a set served, until that sleeper reads it:
        // pause a moment instead of polling the readable event in a loop.
        if (blUntaken && blUntakenBefore)
        {
            poll(nullptr, 0, 1);
        }
        blUntakenBefore = blUntaken;
    }
}
