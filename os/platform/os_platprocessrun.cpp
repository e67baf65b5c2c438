// Running a program to its end and collecting what it writes (the tools the
// platform layer asks: nft, nmcli).
#include "os_platprocess.h"

#include "os_platclock.h"
#include "os_platerror.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{
// Reads what the descriptor has; false once it reached its end (or failed).
bool Drain(int a_iFd, std::string* a_pstrOutput)
{
    char achBuffer[4096];
    for (;;)
    {
        ssize_t ssize = read(a_iFd, achBuffer, sizeof(achBuffer));
        if (ssize > 0)
        {
            a_pstrOutput->append(achBuffer, static_cast<size_t>(ssize));
            continue;
        }
        if (ssize < 0 && errno == EINTR)
        {
            continue;
        }
        // An empty non-blocking pipe fails with EAGAIN and counts as still open; a read of 0 or
        // another error ends the stream.
        return ssize < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}
} // namespace

bool OsPlatProcessRun(const char* a_szProgram, const std::vector<std::string>& a_vstrArgv,
                      const std::vector<std::string>& a_vstrEnv, int* a_piExit, std::string* a_pstrOutput,
                      int a_iTimeoutMs)
{
    a_pstrOutput->clear();
    *a_piExit = -1;
    OsPlatChildStart start;
    start.szProgram = a_szProgram;
    start.vstrArgv = a_vstrArgv;
    start.vstrEnv = a_vstrEnv;
    start.blStdio = true;
    OsPlatChild child;
    if (!OsPlatProcessStart(start, &child))
    {
        return false;
    }
    // Closed at once so that a child reading its standard input sees the end instead of waiting;
    // the -1 keeps OsPlatProcessClosePipes from closing the number again.
    close(child.iFdIn);
    child.iFdIn = -1;
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for a 32-bit int.
    const int64_t i64Deadline = OsPlatMonotonicNs() + static_cast<int64_t>(a_iTimeoutMs) * 1000000;
    bool ablOpen[2] = {true, true};
    const int aiFd[2] = {child.iFdOut, child.iFdErr};
    while (ablOpen[0] || ablOpen[1])
    {
        int64_t i64Left = (i64Deadline - OsPlatMonotonicNs()) / 1000000;
        if (i64Left <= 0)
        {
            break;
        }
        pollfd apollfd[2] = {};
        for (int ii = 0; ii < 2; ++ii)
        {
            // poll skips a negative descriptor, so a stream that has ended no longer wakes the
            // loop.
            apollfd[ii].fd = ablOpen[ii] ? aiFd[ii] : -1;
            apollfd[ii].events = POLLIN;
        }
        if (poll(apollfd, 2, static_cast<int>(i64Left)) < 0 && errno != EINTR)
        {
            break;
        }
        for (int ii = 0; ii < 2; ++ii)
        {
            // Tests for any event, since a hang-up can come without POLLIN; after EINTR the zeroed
            // revents make this pass do nothing.
            if (ablOpen[ii] && apollfd[ii].revents)
            {
                ablOpen[ii] = Drain(aiFd[ii], a_pstrOutput);
            }
        }
    }
    // Clamped to 0 because a negative time-out waits for ever. A child that has ended counts as
    // success even when a descendant held the pipes open until the deadline.
    bool blEnded = OsPlatProcessWaitEnd(child, static_cast<int>(std::max<int64_t>(
                                                   0, (i64Deadline - OsPlatMonotonicNs()) / 1000000)));
    if (!blEnded)
    {
        // Not reaped yet, so the pid cannot have passed to another process.
        kill(child.pid, SIGKILL);
        OsPlatProcessWaitEnd(child, -1);
    }
    int iExit = OsPlatProcessReap(&child);
    OsPlatProcessClosePipes(&child);
    if (!blEnded)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_TIMEOUT);
        return false;
    }
    *a_piExit = iExit;
    return true;
}
