// The firewall report: the rule set as nft prints it, straight into a file.
#include "os_platnft.h"

#include "os_platerror.h"
#include "os_platprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

// Creates the file first, then hands its descriptor to the child as standard output and waits.
// Only exit code 0 counts as success.
bool OsPlatNftReportToFile(int a_iFolder, const char* a_szName, int a_iTimeoutMs)
{
    std::string strProgram;
    if (!a_szName || !OsPlatNftResolve(&strProgram))
    {
        return false;
    }
    // O_EXCL refuses a name that already exists, so an earlier report is never overwritten.
    int iFd = openat(a_iFolder, a_szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    OsPlatChildStart start;
    start.szProgram = strProgram.c_str();
    start.vstrArgv = {"nft", "-j", "list", "ruleset"};
    start.vstrEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    start.iFdStdout = iFd;
    OsPlatChild child;
    const bool blStarted = OsPlatProcessStart(start, &child);
    // Closed before the start result is looked at, so both paths release our descriptor.
    close(iFd);
    if (!blStarted)
    {
        return false;
    }
    const bool blEnded = OsPlatProcessWaitEnd(child, a_iTimeoutMs);
    if (!blEnded)
    {
        // The child is not reaped yet, so its pid cannot have been reused. The second wait has no
        // time limit because SIGKILL cannot be ignored.
        kill(child.pid, SIGKILL);
        OsPlatProcessWaitEnd(child, -1);
    }
    const int iExit = OsPlatProcessReap(&child);
    if (!blEnded)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_TIMEOUT);
        return false;
    }
    return iExit == 0;
}
