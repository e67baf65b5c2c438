#include "os_platfilelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

eosplatlock OsPlatFileLockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length, bool a_blExclusive)
{
    struct flock flk = {};
    flk.l_type = a_blExclusive ? F_WRLCK : F_RDLCK;
    flk.l_whence = SEEK_SET;
    flk.l_start = static_cast<off_t>(a_u64Offset);
    flk.l_len = static_cast<off_t>(a_u64Length);
    flk.l_pid = 0; // required by open-file-description locks
    if (fcntl(a_iFd, F_OFD_SETLK, &flk) == 0)
    {
        return OS_PLATLOCK_TAKEN;
    }
    return (errno == EAGAIN || errno == EACCES) ? OS_PLATLOCK_BUSY : OS_PLATLOCK_ERROR;
}

bool OsPlatFileUnlockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length)
{
    struct flock flk = {};
    flk.l_type = F_UNLCK;
    flk.l_whence = SEEK_SET;
    flk.l_start = static_cast<off_t>(a_u64Offset);
    flk.l_len = static_cast<off_t>(a_u64Length);
    flk.l_pid = 0;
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
