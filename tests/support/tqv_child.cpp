#include "tqv_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

TqvChild::TqvChild(const std::string& a_strFilter, const std::vector<std::string>& a_vstrEnv)
    : m_pid(-1), m_iFd(-1)
{
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0)
    {
        return;
    }
    std::vector<std::string> vstrEnv;
    for (char** ppsz = environ; *ppsz; ++ppsz)
    {
        vstrEnv.emplace_back(*ppsz);
    }
    vstrEnv.insert(vstrEnv.end(), a_vstrEnv.begin(), a_vstrEnv.end());
    std::string strFilter = "--gtest_filter=" + a_strFilter;
    std::vector<char*> vpszArgs{const_cast<char*>("/proc/self/exe"), strFilter.data(), nullptr};
    std::vector<char*> vpszEnv;
    for (std::string& str : vstrEnv)
    {
        vpszEnv.push_back(str.data());
    }
    vpszEnv.push_back(nullptr);
    char szSelf[4096] = "";
    ssize_t sizetSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    if (sizetSelf <= 0)
    {
        close(aiPipe[0]);
        close(aiPipe[1]);
        return;
    }
    vpszArgs[0] = szSelf;
    m_pid = fork();
    if (m_pid == 0)
    {
        dup2(aiPipe[1], 1);
        dup2(aiPipe[1], 2);
        execve(szSelf, vpszArgs.data(), vpszEnv.data());
        _exit(127);
    }
    close(aiPipe[1]);
    m_iFd = aiPipe[0];
}

TqvChild::~TqvChild()
{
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
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_iSeconds);
    while (m_iFd >= 0 && m_strOutput.find(a_strText) == std::string::npos)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            return false;
        }
        pollfd pfd{m_iFd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
        {
            continue;
        }
        char ach[4096];
        ssize_t sizet = read(m_iFd, ach, sizeof(ach));
        if (sizet <= 0)
        {
            close(m_iFd);
            m_iFd = -1;
            break;
        }
        m_strOutput.append(ach, static_cast<size_t>(sizet));
    }
    return m_strOutput.find(a_strText) != std::string::npos;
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
        m_pid = -1;
    }
    return iStatus;
}
