/*
 * Starts a program by fork and exec, gathers its standard output and error through one pipe and
 * can feed its input through another. Start fills in the process id and pipe ends that the other
 * methods use, where -1 means there is none. Output is read only in WaitUntil, which WaitFor calls
 * too, so a child that fills the pipe blocks until one of them runs. Wait reaps the child for Kill
 * and, through Kill, for the destructor.
 */
#include "tqv_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace
{
// readlink adds no final zero, so its result gives the text's length. On failure the path is empty
// and Start returns without a child.
std::string SelfPath()
{
    char szSelf[4096] = "";
    ssize_t sizetSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    return sizetSelf > 0 ? std::string(szSelf, static_cast<size_t>(sizetSelf)) : std::string();
}
} // namespace

TqvChild::TqvChild(const std::string& a_strFilter, const std::vector<std::string>& a_vstrEnv)
    : m_pid(-1), m_iFd(-1)
{
    Start(SelfPath(), {"--gtest_filter=" + a_strFilter}, a_vstrEnv, false);
}

TqvChild::TqvChild(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
                   const std::vector<std::string>& a_vstrEnv, bool a_blInput)
    : m_pid(-1), m_iFd(-1)
{
    Start(a_strProgram, a_vstrArgs, a_vstrEnv, a_blInput);
}

void TqvChild::Start(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
                     const std::vector<std::string>& a_vstrEnv, bool a_blInput)
{
    int aiPipe[2];
    if (a_strProgram.empty() || pipe2(aiPipe, O_CLOEXEC) != 0)
    {
        // The members keep their -1, so WaitUntil judges empty output, Send returns false and Wait
        // returns -1.
        return;
    }
    int aiInput[2] = {-1, -1};
    if (a_blInput && pipe2(aiInput, O_CLOEXEC) != 0)
    {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return;
    }
    // The extra variables come first: a name given twice is read from its first entry.
    std::vector<std::string> vstrEnv(a_vstrEnv);
    for (char** ppsz = environ; *ppsz; ++ppsz)
    {
        vstrEnv.emplace_back(*ppsz);
    }
    std::vector<std::string> vstrArgs{a_strProgram};
    vstrArgs.insert(vstrArgs.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    std::vector<char*> vpszArgs;
    for (std::string& str : vstrArgs)
    {
        // The arrays point into these strings, so the vectors must not change between here and the
        // exec.
        vpszArgs.push_back(str.data());
    }
    vpszArgs.push_back(nullptr);
    std::vector<char*> vpszEnv;
    for (std::string& str : vstrEnv)
    {
        vpszEnv.push_back(str.data());
    }
    vpszEnv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0)
    {
        // The copies made by dup2 stay open across the exec, while the pipes' own descriptors
        // close there.
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        if (aiInput[0] >= 0)
        {
            dup2(aiInput[0], 0);
        }
        if (a_strProgram.find('/') == std::string::npos)
        {
            // A bare name is looked up in this process's PATH, not in one passed among the extra
            // variables.
            execvpe(a_strProgram.c_str(), vpszArgs.data(), vpszEnv.data());
        }
        else
        {
            execve(a_strProgram.c_str(), vpszArgs.data(), vpszEnv.data());
        }
        // Reached only when the exec failed; _exit skips the exit handlers and the stdio buffers
        // copied from the parent. Wait then returns 127 * 256 = 32512.
        _exit(127);
    }
    // While this process held the write end, read would never see the child's end. After a failed
    // fork no writer is left, so the first read ends at once.
    close(aiPipe[1]);
    m_iFd = aiPipe[0];
    if (aiInput[0] >= 0)
    {
        close(aiInput[0]);
        m_iFdInput = aiInput[1];
    }
}

TqvChild::~TqvChild()
{
    if (m_iFdInput >= 0)
    {
        close(m_iFdInput);
    }
    if (m_pid > 0)
    {
        Kill(SIGKILL);
    }
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
}

bool TqvChild::WaitFor(const std::string& a_strText, int a_iSeconds)
{
    return WaitUntil([&](const std::string& a_strOutput) { return a_strOutput.find(a_strText) != std::string::npos; },
                     a_iSeconds);
}

bool TqvChild::WaitUntil(const std::function<bool(const std::string&)>& a_fnDone, int a_iSeconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_iSeconds);
    while (m_iFd >= 0 && !a_fnDone(m_strOutput))
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        int iWaitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        pollfd pfd{m_iFd, POLLIN, 0};
        // A poll cut short by a signal goes round again with the time left recomputed. At zero
        // time left it still takes output that is already waiting.
        if (poll(&pfd, 1, iWaitMs) <= 0)
        {
            if (iWaitMs == 0)
            {
                break; // nothing more within the time
            }
            continue;
        }
        char ach[4096];
        ssize_t sizet = read(m_iFd, ach, sizeof(ach));
        if (sizet <= 0)
        {
            close(m_iFd);
            // Later calls skip the loop and judge only the text gathered so far.
            m_iFd = -1;
            break;
        }
        m_strOutput.append(ach, static_cast<size_t>(sizet));
    }
    return a_fnDone(m_strOutput);
}

bool TqvChild::Send(const std::string& a_strLine)
{
    if (m_iFdInput < 0)
    {
        return false;
    }
    // A child that has ended makes the write fail rather than end this process.
    static const bool s_blNoPipeSignal = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)s_blNoPipeSignal;
    const std::string strLine = a_strLine + "\n";
    size_t sizetDone = 0;
    while (sizetDone < strLine.size())
    {
        // A pipe may take only part of a long line, so the loop goes on from the bytes already
        // written.
        ssize_t sizet = write(m_iFdInput, strLine.data() + sizetDone, strLine.size() - sizetDone);
        if (sizet < 0 && errno == EINTR)
        {
            continue;
        }
        if (sizet <= 0)
        {
            return false;
        }
        sizetDone += static_cast<size_t>(sizet);
    }
    return true;
}

int TqvChild::Kill(int a_iSignal)
{
    if (m_pid <= 0)
    {
        return -1;
    }
    kill(m_pid, a_iSignal);
    return Wait();
}

int TqvChild::Wait()
{
    int iStatus = -1;
    if (m_pid > 0)
    {
        while (waitpid(m_pid, &iStatus, 0) < 0 && errno == EINTR)
        {
        }
        // Forgetting the id keeps a later Kill or the destructor from signalling a process that
        // has been given the same number.
        m_pid = -1;
    }
    return iStatus;
}
