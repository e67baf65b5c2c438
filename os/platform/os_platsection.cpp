#include "os_platsection.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Every section carries this name prefix, which /proc shows as its link target.
constexpr char kPrefix[] = "tqvsection.";

// The effective user of the process from its /proc status: true when read.
bool ProcessOwner(pid_t a_pid, uid_t* a_puid)
{
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/%d/status", static_cast<int>(a_pid));
    int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    char szText[4096];
    ssize_t sstRead = read(iFd, szText, sizeof(szText) - 1);
    close(iFd);
    if (sstRead <= 0)
    {
        return false;
    }
    szText[sstRead] = 0;
    // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
    const char* szUid = std::strstr(szText, "\nUid:");
    unsigned long ulReal = 0;
    unsigned long ulEffective = 0;
    if (!szUid || std::sscanf(szUid + 5, "%lu %lu", &ulReal, &ulEffective) != 2)
    {
        return false;
    }
    *a_puid = static_cast<uid_t>(ulEffective);
    return true;
}
} // namespace

int OsPlatSectionCreate(const char* a_szName, uint64_t a_u64Size)
{
    char szName[200];
    std::snprintf(szName, sizeof(szName), "%s%s", kPrefix, a_szName ? a_szName : "");
    int iFd = static_cast<int>(syscall(SYS_memfd_create, szName, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    // Sealed against shrinking (and against further seals) once it has its
    // size: no holder in any process can cut it under another one's view,
    // which would fault there (SIGBUS) on the next touch.
    if (ftruncate(iFd, static_cast<off_t>(a_u64Size)) != 0 || fcntl(iFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        close(iFd);
        return -1;
    }
    return iFd;
}

bool OsPlatSectionIs(int a_iFd)
{
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", a_iFd);
    char szTarget[256];
    ssize_t sstLength = readlink(szPath, szTarget, sizeof(szTarget) - 1);
    if (sstLength <= 0)
    {
        return false;
    }
    szTarget[sstLength] = 0;
    struct stat st;
    return std::strncmp(szTarget, "/memfd:", 7) == 0 && std::strncmp(szTarget + 7, kPrefix, sizeof(kPrefix) - 1) == 0 &&
           fstat(a_iFd, &st) == 0 && S_ISREG(st.st_mode);
}

int OsPlatSectionOpenFromProcess(pid_t a_pid, int a_iFd, uid_t a_uidOwner, bool a_blWritable,
                                 eosplatsectionopen* a_peosplatsectionopen)
{
    *a_peosplatsectionopen = OS_PLATSECTION_NOPROCESS;
    if (a_pid <= 0 || a_iFd < 0)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return -1;
    }
    // The pidfd pins the process: the owner read below belongs to it as long
    // as the pidfd still answers afterwards (a reused pid would not).
    int iPidFd = static_cast<int>(syscall(SYS_pidfd_open, a_pid, 0));
    if (iPidFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    uid_t uid = 0;
    bool blOwner = ProcessOwner(a_pid, &uid);
    if (!blOwner || syscall(SYS_pidfd_send_signal, iPidFd, 0, nullptr, 0) != 0)
    {
        OsPlatSetLastErrorFromErrno(blOwner ? errno : ESRCH);
        close(iPidFd);
        return -1;
    }
    if (uid != a_uidOwner)
    {
        close(iPidFd);
        *a_peosplatsectionopen = OS_PLATSECTION_OWNER;
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        return -1;
    }
    // pidfd_getfd hands the descriptor over with close-on-exec set.
    int iFd = static_cast<int>(syscall(SYS_pidfd_getfd, iPidFd, a_iFd, 0));
    if (iFd < 0)
    {
        char szPath[64];
        std::snprintf(szPath, sizeof(szPath), "/proc/%d/fd/%d", static_cast<int>(a_pid), a_iFd);
        iFd = open(szPath, (a_blWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        // The process may have ended and its pid been reused between the two steps.
        if (iFd >= 0 && syscall(SYS_pidfd_send_signal, iPidFd, 0, nullptr, 0) != 0)
        {
            close(iFd);
            iFd = -1;
            errno = ESRCH;
        }
    }
    int iErrno = errno;
    close(iPidFd);
    if (iFd < 0)
    {
        *a_peosplatsectionopen = OS_PLATSECTION_DESCRIPTOR;
        OsPlatSetLastErrorFromErrno(iErrno);
        return -1;
    }
    if (!OsPlatSectionIs(iFd))
    {
        close(iFd);
        *a_peosplatsectionopen = OS_PLATSECTION_NOTSECTION;
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        return -1;
    }
    // Its size is checked next and trusted for the life of the view: only a
    // section nobody can shrink any more is taken.
    int iSeals = fcntl(iFd, F_GET_SEALS);
    if (iSeals < 0 || !(iSeals & F_SEAL_SHRINK))
    {
        close(iFd);
        *a_peosplatsectionopen = OS_PLATSECTION_UNSEALED;
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        return -1;
    }
    *a_peosplatsectionopen = OS_PLATSECTION_OPENED;
    return iFd;
}
