/*
 * Holds one error number per thread and translates errno values into the Windows-style numbers.
 * Both errno setters go through OsPlatErrorFromErrno, so a failed Linux call ends up in the same
 * thread-local slot that OsPlatSetLastError writes.
 */
#include "os_platerror.h"

#include <cerrno>

namespace
{
thread_local uint32_t s_u32LastError = 0;
}

uint32_t OsPlatGetLastError()
{
    return s_u32LastError;
}

void OsPlatSetLastError(uint32_t a_u32Error)
{
    s_u32LastError = a_u32Error;
}

uint32_t OsPlatErrorFromErrno(int a_iErrno)
{
    switch (a_iErrno)
    {
        case 0: return OS_PLAT_ERROR_SUCCESS;
        case ENOENT: return OS_PLAT_ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return OS_PLAT_ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return OS_PLAT_ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM: return OS_PLAT_ERROR_ACCESS_DENIED;
        case EBADF: return OS_PLAT_ERROR_INVALID_HANDLE;
        case ENOMEM: return OS_PLAT_ERROR_NOT_ENOUGH_MEMORY;
        case EROFS: return OS_PLAT_ERROR_WRITE_PROTECT;
        // On Linux EAGAIN has the same value, so it lands here too; a separate case for it would
        // not compile.
        case EWOULDBLOCK: return OS_PLAT_ERROR_LOCK_VIOLATION;
        case ENOTSUP: return OS_PLAT_ERROR_NOT_SUPPORTED;
        case EEXIST: return OS_PLAT_ERROR_ALREADY_EXISTS;
        case EINVAL: return OS_PLAT_ERROR_INVALID_PARAMETER;
        case EPIPE: return OS_PLAT_ERROR_BROKEN_PIPE;
        case ENOSPC: return OS_PLAT_ERROR_DISK_FULL;
        case ERANGE: return OS_PLAT_ERROR_INSUFFICIENT_BUFFER;
        case ENOTEMPTY: return OS_PLAT_ERROR_DIR_NOT_EMPTY;
        case EBUSY: return OS_PLAT_ERROR_BUSY;
        case ENAMETOOLONG: return OS_PLAT_ERROR_FILENAME_EXCED_RANGE;
        case ETIMEDOUT: return OS_PLAT_ERROR_TIMEOUT;
        case ECONNREFUSED: return OS_PLAT_ERROR_CONNECTION_REFUSED;
        case ECANCELED:
        case EINTR: return OS_PLAT_ERROR_INTERRUPTED;
        case ELOOP: return OS_PLAT_ERROR_CANT_RESOLVE_FILENAME;
        // The flag keeps raw errno values apart from the vocabulary: EIO (5) becomes 0x20000005
        // and not 5, which means access denied.
        default: return OS_PLAT_ERROR_ERRNO_FLAG | static_cast<uint32_t>(a_iErrno);
    }
}

void OsPlatSetLastErrorFromErrno(int a_iErrno)
{
    s_u32LastError = OsPlatErrorFromErrno(a_iErrno);
}

void OsPlatSetLastErrorFromErrno()
{
    // Reads errno as it stands, so call this straight after the failing call, before another
    // library call can change it.
    OsPlatSetLastErrorFromErrno(errno);
}
