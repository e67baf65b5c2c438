#include "os_platthreadid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

uint64_t OsPlatThreadId()
{
    thread_local uint64_t t_u64ThreadId = static_cast<uint64_t>(syscall(SYS_gettid));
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
