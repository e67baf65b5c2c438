// Manual-reset events over eventfds and the sync layer's named FIFOs (see
// os_platusbevent.h).
#include "os_platusbevent.h"

#include "os_platerror.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

COsPlatUsbEvent::~COsPlatUsbEvent()
{
    Close();
}

bool COsPlatUsbEvent::CreateLocal()
{
    // Closing first lets one object be made again, and keeps the eventfd and the named event from
    // being in use together: Fd, Set and Reset look at the eventfd first.
    Close();
    // Without EFD_NONBLOCK the last read in Reset would hang on a count of zero.
    m_iFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

eosplatsyncresult COsPlatUsbEvent::OpenNamed(const char* a_szName)
{
    Close();
    return OsPlatSyncOpenNamed(&m_osplatsync, OS_PLATSYNC_EVENT, a_szName);
}

eosplatsyncresult COsPlatUsbEvent::CreateNamed(const char* a_szName, uint32_t a_u32Mode)
{
    Close();
    bool blExisted = false;
    return OsPlatSyncCreateNamed(&m_osplatsync, OS_PLATSYNC_EVENT, a_szName, a_u32Mode, &blExisted);
}

void COsPlatUsbEvent::Close()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
        m_iFd = -1;
    }
    if (m_osplatsync.eKind != OS_PLATSYNC_NONE)
    {
        OsPlatSyncClose(&m_osplatsync);
        // The blank value drops the descriptor just closed, so a later Close cannot close it a
        // second time.
        m_osplatsync = OsPlatSync();
    }
}

int COsPlatUsbEvent::Fd() const
{
    return m_iFd >= 0 ? m_iFd : m_osplatsync.iFd;
}

bool COsPlatUsbEvent::Set()
{
    if (m_iFd >= 0)
    {
        // Sets add up in the counter: three of them make it 3, which still reads as one set event
        // and goes with one Reset.
        const uint64_t u64 = 1;
        // A full counter (never reached here) is as good as set.
        if (write(m_iFd, &u64, sizeof u64) < 0 && errno != EAGAIN)
        {
            OsPlatSetLastErrorFromErrno();
            return false;
        }
        return true;
    }
    if (m_osplatsync.iFd < 0)
    {
        return false;
    }
    // One byte while set: a second set finds it there. Two setters racing may
    // leave two bytes, which the reset takes both.
    return IsSet() || OsPlatSyncNamedSignal(m_osplatsync.iFd);
}

void COsPlatUsbEvent::Reset()
{
    if (m_iFd >= 0)
    {
        uint64_t u64;
        // One read takes the whole count and leaves zero; the next fails with EAGAIN, which ends
        // the loop.
        while (read(m_iFd, &u64, sizeof u64) > 0)
        {
        }
        return;
    }
    if (m_osplatsync.iFd >= 0)
    {
        while (OsPlatSyncNamedTake(m_osplatsync.iFd))
        {
        }
    }
}

bool COsPlatUsbEvent::IsSet() const
{
    const int iFd = Fd();
    if (iFd < 0)
    {
        return false;
    }
    // A time-out of 0 only looks. Nothing is read, so the event stays set for its other waiters.
    pollfd pfd{iFd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

int OsPlatUsbEventWaitAny(COsPlatUsbEvent* const* a_apevent, size_t a_sizetEvents, uint32_t a_u32TimeoutMs)
{
    constexpr size_t MAX = 16;
    if (a_sizetEvents == 0 || a_sizetEvents > MAX)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATWAIT_FAILED;
    }
    pollfd apfd[MAX];
    for (size_t i = 0; i < a_sizetEvents; ++i)
    {
        // A null entry counts as a closed event and fails the wait. Poll would skip a negative
        // descriptor silently, and the caller would wait on an event that can never wake it.
        apfd[i] = {a_apevent[i] ? a_apevent[i]->Fd() : -1, POLLIN, 0};
        if (apfd[i].fd < 0)
        {
            OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
            return OS_PLATWAIT_FAILED;
        }
    }
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so that signals interrupting poll do not lengthen the wait. An
    // infinite wait does not use it.
    const Clock::time_point tpEnd = Clock::now() + std::chrono::milliseconds(a_u32TimeoutMs);
    for (;;)
    {
        int iTimeout = -1;
        if (a_u32TimeoutMs != OS_PLATWAIT_INFINITE)
        {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - Clock::now()).count();
            // The time left: a wait of 500 ms interrupted after 200 goes on with 300. Once the end
            // has passed, 0 makes poll look one last time.
            iTimeout = ms > 0 ? static_cast<int>(ms < INT32_MAX ? ms : INT32_MAX) : 0;
        }
        const int iReady = poll(apfd, a_sizetEvents, iTimeout);
        if (iReady < 0 && errno == EINTR)
        {
            continue;
        }
        if (iReady < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_PLATWAIT_FAILED;
        }
        if (iReady == 0)
        {
            return OS_PLATWAIT_TIMEOUT;
        }
        // Array order decides when several are set, so a caller puts the event that must win
        // first. A broken descriptor ahead of a set event fails the wait.
        for (size_t i = 0; i < a_sizetEvents; ++i)
        {
            if (apfd[i].revents & POLLIN)
            {
                return static_cast<int>(i);
            }
            if (apfd[i].revents & (POLLERR | POLLNVAL))
            {
                OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
                return OS_PLATWAIT_FAILED;
            }
        }
    }
}
