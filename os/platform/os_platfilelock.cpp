/*
 * Takes, releases and probes locks with fcntl for byte ranges and flock for whole files. Each
 * range call describes its bytes through Range, and each lock attempt sorts its outcome into
 * taken, busy or error, with errno left from the failed call.
 */
#include "os_platfilelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace
{
// Offsets count from the file's start. A length of 0 means up to the end of the file, however far
// it grows.
struct flock Range(short a_sType, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    struct flock flk = {};
    flk.l_type = a_sType;
    flk.l_whence = SEEK_SET;
    flk.l_start = static_cast<off_t>(a_u64Offset);
    flk.l_len = static_cast<off_t>(a_u64Length);
    flk.l_pid = 0; // required by open-file-description locks
    return flk;
}
} // namespace

eosplatlock OsPlatFileLockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length, bool a_blExclusive)
{
    struct flock flk = Range(a_blExclusive ? F_WRLCK : F_RDLCK, a_u64Offset, a_u64Length);
    if (fcntl(a_iFd, F_OFD_SETLK, &flk) == 0)
    {
        return OS_PLATLOCK_TAKEN;
    }
    // POSIX lets a conflicting lock be reported with either errno value.
    return (errno == EAGAIN || errno == EACCES) ? OS_PLATLOCK_BUSY : OS_PLATLOCK_ERROR;
}

bool OsPlatFileUnlockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    struct flock flk = Range(F_UNLCK, a_u64Offset, a_u64Length);
    return fcntl(a_iFd, F_OFD_SETLK, &flk) == 0;
}

eosplatlock OsPlatFileShareLock(int a_iFd, bool a_blExclusive)
{
    int iResult;
    do
    {
        iResult = flock(a_iFd, (a_blExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (iResult != 0 && errno == EINTR);
    if (iResult == 0)
    {
        return OS_PLATLOCK_TAKEN;
    }
    return errno == EWOULDBLOCK ? OS_PLATLOCK_BUSY : OS_PLATLOCK_ERROR;
}

eosplatlock OsPlatFileLockQuery(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    // Probes with a write lock because that conflicts with shared and exclusive locks alike.
    struct flock flk = Range(F_WRLCK, a_u64Offset, a_u64Length);
    if (fcntl(a_iFd, F_OFD_GETLK, &flk) != 0)
    {
        return OS_PLATLOCK_ERROR;
    }
    // The kernel writes F_UNLCK when nothing conflicts; TAKEN then means the range is free, and no
    // lock has been acquired.
    return flk.l_type == F_UNLCK ? OS_PLATLOCK_TAKEN : OS_PLATLOCK_BUSY;
}
