// Sweeps the ring files that a crashed creator left behind: a creating end
// removes its rings at close, but a process that dies first cannot. Each
// ring records its creator's process id in the first slot of its user area;
// a ring whose creator no longer runs is removed. Only plain files of the
// current user that look like rings are touched, and a link is removed as a
// name, never followed.
#include "os_cossocketshm.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosringbuffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr char kSuffix[] = ".socket";

// The creator's process id of the ring file (0: not a ring of ours or unknown).
uint64_t RingCreator(int a_iDirFd, const char* a_szName)
{
    int iFd = openat(a_iDirFd, a_szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0)
    {
        return 0;
    }
    uint64_t u64Pid = 0;
    struct stat st{};
    uint8_t au8[OS_RINGBUFFER_HEADERSIZE];
    if (fstat(iFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        st.st_size >= static_cast<off_t>(sizeof(au8)) &&
        pread(iFd, au8, sizeof(au8), 0) == static_cast<ssize_t>(sizeof(au8)) && au8[0] == 1 && au8[1] == 1)
    {
        int32_t i32Total = 0;
        std::memcpy(&i32Total, au8 + 2, sizeof(i32Total));
        // The file is the ring rounded up to whole pages.
        if (i32Total >= static_cast<int32_t>(sizeof(au8)) && i32Total <= st.st_size)
        {
            std::memcpy(&u64Pid, au8 + OS_RINGBUFFER_USERAREAOFFSET, sizeof(u64Pid));
        }
    }
    close(iFd);
    return u64Pid;
}

bool ProcessGone(uint64_t a_u64Pid)
{
    if (a_u64Pid == 0 || a_u64Pid > static_cast<uint64_t>(INT32_MAX))
    {
        return false;
    }
    return kill(static_cast<pid_t>(a_u64Pid), 0) != 0 && errno == ESRCH;
}
} // namespace

int OsSocketShmSweepStale(const char* a_szFolder)
{
    // The folder lies in the open tree: it is reached level by level, never
    // through a link put in place of it or of a folder on the way.
    int iFolder = a_szFolder && a_szFolder[0] ? OsFileOpenFolder(a_szFolder) : -1;
    DIR* pdir = iFolder >= 0 ? fdopendir(iFolder) : nullptr;
    if (!pdir)
    {
        if (iFolder >= 0)
        {
            close(iFolder);
        }
        return 0;
    }
    int iDirFd = dirfd(pdir);
    int iRemoved = 0;
    while (struct dirent* pdirent = readdir(pdir))
    {
        size_t sizetName = std::strlen(pdirent->d_name);
        if (sizetName <= sizeof(kSuffix) - 1 ||
            std::strcmp(pdirent->d_name + sizetName - (sizeof(kSuffix) - 1), kSuffix) != 0)
        {
            continue;
        }
        uint64_t u64Pid = RingCreator(iDirFd, pdirent->d_name);
        if (u64Pid != static_cast<uint64_t>(getpid()) && ProcessGone(u64Pid) &&
            unlinkat(iDirFd, pdirent->d_name, 0) == 0)
        {
            OS_LOG(OS_LOG_WARNING, "sock>>> removed the stale ring <%s> of process %llu", pdirent->d_name,
                   static_cast<unsigned long long>(u64Pid));
            ++iRemoved;
        }
    }
    closedir(pdir);
    return iRemoved;
}
