#include "os_platthreadid.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace
{
// Bumped in every forked child: the thread that called fork goes on in the
// child with the parent's cached id, which names a thread of another process.
std::atomic<uint32_t> s_u32ForkGeneration{1};

void OnForkChild()
{
    s_u32ForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

const int s_iAtForkRegistered = pthread_atfork(nullptr, nullptr, OnForkChild);
} // namespace

uint64_t OsPlatThreadId()
{
    thread_local uint64_t t_u64ThreadId = 0;
    thread_local uint32_t t_u32Generation = 0;
    uint32_t u32Generation = s_u32ForkGeneration.load(std::memory_order_relaxed);
    if (t_u32Generation != u32Generation)
    {
        t_u64ThreadId = static_cast<uint64_t>(syscall(SYS_gettid));
        t_u32Generation = u32Generation;
    }
    return t_u64ThreadId;
}

bool OsPlatThreadIsAlive(uint64_t a_u64ThreadId)
{
    if (a_u64ThreadId == 0)
    {
        return false;
    }
    // Signal 0 only checks that the thread exists; the caller's errno survives.
    int iErrnoSaved = errno;
    long lResult = syscall(SYS_tgkill, static_cast<long>(getpid()), static_cast<long>(a_u64ThreadId), 0);
    bool blAlive = lResult == 0 || errno == EPERM;
    errno = iErrnoSaved;
    return blAlive;
}
