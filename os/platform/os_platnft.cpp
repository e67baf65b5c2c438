// Running nft and reading its table listings.
#include "os_platnft.h"

#include "os_platclock.h"
#include "os_platerror.h"
#include "os_platprocess.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace
{
std::mutex s_mutexProgram;
std::string s_strProgramForTest;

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
        return ssize < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::string Trim(const std::string& a_str)
{
    size_t sizetBegin = a_str.find_first_not_of(" \t\r");
    if (sizetBegin == std::string::npos)
    {
        return std::string();
    }
    size_t sizetEnd = a_str.find_last_not_of(" \t\r");
    return a_str.substr(sizetBegin, sizetEnd - sizetBegin + 1);
}
} // namespace

bool OsPlatNftResolve(std::string* a_pstrPath)
{
    std::string strProgram;
    {
        std::lock_guard<std::mutex> lock(s_mutexProgram);
        strProgram = s_strProgramForTest.empty() ? "nft" : s_strProgramForTest;
    }
    // A path with a "/" is only made absolute: whether it runs is checked here.
    if (!OsPlatProcessResolve(strProgram.c_str(), a_pstrPath) || access(a_pstrPath->c_str(), X_OK) != 0)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

void OsPlatNftSetProgramForTest(const char* a_szProgram)
{
    std::lock_guard<std::mutex> lock(s_mutexProgram);
    s_strProgramForTest = a_szProgram ? a_szProgram : "";
}

bool OsPlatNftRun(const std::vector<std::string>& a_vstrArgs, int* a_piExit, std::string* a_pstrOutput,
                  int a_iTimeoutMs)
{
    a_pstrOutput->clear();
    *a_piExit = -1;
    std::string strPath;
    if (!OsPlatNftResolve(&strPath))
    {
        return false;
    }
    OsPlatChildStart start;
    start.szProgram = strPath.c_str();
    start.vstrArgv.push_back("nft");
    start.vstrArgv.insert(start.vstrArgv.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    start.vstrEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    start.blStdio = true;
    OsPlatChild child;
    if (!OsPlatProcessStart(start, &child))
    {
        return false;
    }
    close(child.iFdIn);
    child.iFdIn = -1;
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
            apollfd[ii].fd = ablOpen[ii] ? aiFd[ii] : -1;
            apollfd[ii].events = POLLIN;
        }
        if (poll(apollfd, 2, static_cast<int>(i64Left)) < 0 && errno != EINTR)
        {
            break;
        }
        for (int ii = 0; ii < 2; ++ii)
        {
            if (ablOpen[ii] && apollfd[ii].revents)
            {
                ablOpen[ii] = Drain(aiFd[ii], a_pstrOutput);
            }
        }
    }
    bool blEnded = OsPlatProcessWaitEnd(child, static_cast<int>(std::max<int64_t>(
                                                   0, (i64Deadline - OsPlatMonotonicNs()) / 1000000)));
    if (!blEnded)
    {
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

std::vector<OsPlatNftRule> OsPlatNftParseListing(const std::string& a_strListing)
{
    std::vector<OsPlatNftRule> vrule;
    std::string strChain;
    size_t sizetAt = 0;
    while (sizetAt < a_strListing.size())
    {
        size_t sizetEnd = a_strListing.find('\n', sizetAt);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strListing.size();
        }
        std::string strLine = Trim(a_strListing.substr(sizetAt, sizetEnd - sizetAt));
        sizetAt = sizetEnd + 1;
        if (strLine.rfind("chain ", 0) == 0)
        {
            size_t sizetName = strLine.find_first_of(" {", 6);
            strChain = Trim(strLine.substr(6, sizetName == std::string::npos ? std::string::npos : sizetName - 6));
            continue;
        }
        if (strLine == "}")
        {
            strChain.clear();
            continue;
        }
        static const char s_szComment[] = "comment \"";
        size_t sizetComment = strLine.find(s_szComment);
        if (strChain.empty() || sizetComment == std::string::npos)
        {
            continue;
        }
        size_t sizetText = sizetComment + sizeof(s_szComment) - 1;
        size_t sizetQuote = strLine.rfind('"');
        if (sizetQuote == std::string::npos || sizetQuote < sizetText)
        {
            continue;
        }
        OsPlatNftRule rule;
        rule.strChain = strChain;
        rule.strComment = strLine.substr(sizetText, sizetQuote - sizetText);
        rule.strText = strLine;
        vrule.push_back(rule);
    }
    return vrule;
}

bool OsPlatNftPrivileged()
{
    return geteuid() == 0;
}
