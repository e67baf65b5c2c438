/*
 * Wraps an inotify descriptor that watches one folder. OsPlatWatchOpen creates the descriptor,
 * OsPlatWatchRead empties its queue into a list of events, and OsPlatWatchClose releases it. The
 * descriptor is the only state, and the caller owns it.
 */
#include "os_platwatch.h"

#include "os_platerror.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
// Every change that can alter a file's name, bytes or time stamp.
constexpr uint32_t s_u32Mask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

uint32_t What(uint32_t a_u32Mask)
{
    // Tested first, because an overflow record concerns the whole queue and carries no entry name.
    if (a_u32Mask & IN_Q_OVERFLOW)
    {
        return OS_PLATWATCH_OVERFLOW;
    }
    // Removing the folder raises IN_DELETE_SELF and then IN_IGNORED, so a reader may get GONE more
    // than once.
    if (a_u32Mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
    {
        return OS_PLATWATCH_GONE;
    }
    return OS_PLATWATCH_ENTRY;
}
} // namespace

int OsPlatWatchOpen(const char* a_szFolder)
{
    int iFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    if (inotify_add_watch(iFd, a_szFolder, s_u32Mask) < 0)
    {
        // close() may overwrite errno, so the cause of the failure is kept across it.
        int iErrno = errno;
        close(iFd);
        errno = iErrno;
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    return iFd;
}

bool OsPlatWatchRead(int a_iFd, std::vector<OsPlatWatchEvent>* a_pvevent)
{
    // Must hold at least one record with the longest file name, or read() fails instead of
    // returning it.
    alignas(struct inotify_event) char achBuffer[16384];
    for (;;)
    {
        ssize_t ssizet = read(a_iFd, achBuffer, sizeof(achBuffer));
        if (ssizet < 0 && errno == EINTR)
        {
            continue;
        }
        // The queue is empty, which is the normal way out. It relies on the non-blocking
        // descriptor; a blocking one would wait here.
        if (ssizet < 0 && errno == EAGAIN)
        {
            return true;
        }
        if (ssizet <= 0)
        {
            OsPlatSetLastErrorFromErrno();
            return false;
        }
        // The kernel hands out whole records only.
        for (ssize_t ssizetAt = 0; ssizetAt + static_cast<ssize_t>(sizeof(struct inotify_event)) <= ssizet;)
        {
            struct inotify_event event;
            std::memcpy(&event, achBuffer + ssizetAt, sizeof(event));
            OsPlatWatchEvent osplatwatchevent;
            osplatwatchevent.u32What = What(event.mask);
            if (event.len && osplatwatchevent.u32What == OS_PLATWATCH_ENTRY)
            {
                const char* szName = achBuffer + ssizetAt + sizeof(event);
                // The length counts the zero padding after the name, so the text ends at the first
                // zero byte.
                osplatwatchevent.strName.assign(szName, strnlen(szName, event.len));
            }
            a_pvevent->push_back(std::move(osplatwatchevent));
            ssizetAt += static_cast<ssize_t>(sizeof(event) + event.len);
        }
    }
}

void OsPlatWatchClose(int a_iFd)
{
    if (a_iFd >= 0)
    {
        close(a_iFd);
    }
}
