// The thread's wake event on an eventfd: a set makes the counter nonzero, a
// reset or a successful wait drains it, so two sets before one wait wake once.
#include "os_costhreadimpl.h"

#include "os_platerror.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

COsThreadWake::~COsThreadWake()
{
    Close();
}

bool COsThreadWake::Create()
{
    Close();
    m_iFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
    }
    return m_iFd >= 0;
}

void COsThreadWake::Close()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
        m_iFd = -1;
    }
}

bool COsThreadWake::Set()
{
    uint64_t u64One = 1;
    return m_iFd >= 0 && write(m_iFd, &u64One, sizeof(u64One)) == sizeof(u64One);
}

bool COsThreadWake::Reset()
{
    uint64_t u64Count = 0;
    if (m_iFd < 0)
    {
        return false;
    }
    // Nonblocking: EAGAIN means it was not set.
    return read(m_iFd, &u64Count, sizeof(u64Count)) == sizeof(u64Count) || errno == EAGAIN;
}

EOSSTS COsThreadWake::Wait(uint32_t a_u32TimeoutMs)
{
    if (m_iFd < 0)
    {
        return OS_STS_FAILURE;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_u32TimeoutMs);
    for (;;)
    {
        int iTimeout = -1;
        if (a_u32TimeoutMs != OS_THREAD_INFINITE)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                            .count();
            iTimeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        struct pollfd pfd = {m_iFd, POLLIN, 0};
        int iReady = poll(&pfd, 1, iTimeout);
        if (iReady < 0 && errno == EINTR)
        {
            continue;
        }
        if (iReady < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        if (iReady == 0)
        {
            return OS_STS_TIMEOUT;
        }
        uint64_t u64Count = 0;
        if (read(m_iFd, &u64Count, sizeof(u64Count)) == sizeof(u64Count))
        {
            return OS_STS_SUCCESS;
        }
        if (errno != EAGAIN) // another waiter consumed it: wait on
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
    }
}
