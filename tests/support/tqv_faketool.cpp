/*
 * Imitates a monitoring tool with a generated shell script and inspects the children of the test
 * process through /proc. Script, step texts and release marks share one temporary folder: the
 * constructor writes the steps and the script that prints them, and Release adds the file a
 * waiting step polls for. The child functions are independent of that and show whether a tool
 * started by the code under test has gone.
 */
#include "tqv_faketool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

TqvFakeTool::TqvFakeTool(const std::string& a_strName, const std::vector<std::string>& a_vstrSteps, bool a_blStay)
    : m_strPath(m_tempdir.Join(a_strName))
{
    std::string strScript = "#!/bin/sh\n";
    for (size_t ii = 0; ii < a_vstrSteps.size(); ++ii)
    {
        std::string strStep = m_tempdir.Join("step" + std::to_string(ii));
        TqvWriteFile(strStep, a_vstrSteps[ii]);
        if (ii > 0)
        {
            // Steps wait in order: with step 2 released before step 1, nothing more is printed
            // until step 1 is released too.
            strScript += "while [ ! -e '" + strStep + ".go' ]; do sleep 0.01; done\n";
        }
        strScript += "cat '" + strStep + "'\n";
    }
    // With exec the sleep takes over the shell's process id, so a signal to the started process
    // ends it and leaves no separate sleep behind.
    strScript += a_blStay ? "exec sleep 600\n" : "exit 0\n";
    TqvWriteFile(m_strPath, strScript);
    chmod(m_strPath.c_str(), 0755);
}

void TqvFakeTool::Release(size_t a_sizetStep)
{
    TqvWriteFile(m_tempdir.Join("step" + std::to_string(a_sizetStep) + ".go"), "");
}

TqvScopedEnvList::TqvScopedEnvList(const std::vector<std::string>& a_vstrVariables)
{
    for (const std::string& strVariable : a_vstrVariables)
    {
        // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
        size_t sizetEqual = strVariable.find('=');
        m_vpenv.push_back(std::make_unique<TqvScopedEnv>(strVariable.substr(0, sizetEqual).c_str(),
                                                         strVariable.substr(sizetEqual + 1).c_str()));
    }
}

std::vector<std::string> TqvLines(const std::string& a_strText)
{
    std::vector<std::string> vstr;
    std::istringstream iss(a_strText);
    std::string strLine;
    while (std::getline(iss, strLine))
    {
        // A last line without a line feed gains one: "a\nb" gives "a\n" and "b\n".
        vstr.push_back(strLine + "\n");
    }
    return vstr;
}

std::vector<TqvChildProcess> TqvChildProcesses()
{
    std::vector<TqvChildProcess> vchild;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
    {
        std::string strName = entry.path().filename().string();
        if (strName.find_first_not_of("0123456789") != std::string::npos)
        {
            continue;
        }
        std::ifstream ifs(entry.path() / "stat");
        std::string strStat((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        size_t sizetOpen = strStat.find('(');
        // The last parenthesis ends the name: in "42 (a) b) S 7" the name is "a) b" and the rest
        // parsed is "S 7". A process that ended since the listing gives an empty text and is
        // skipped.
        size_t sizetClose = strStat.rfind(')');
        if (sizetOpen == std::string::npos || sizetClose == std::string::npos || sizetClose + 2 >= strStat.size())
        {
            continue;
        }
        std::istringstream iss(strStat.substr(sizetClose + 2));
        char chState = 0;
        long lParent = 0;
        iss >> chState >> lParent;
        if (lParent == getpid())
        {
            vchild.push_back({static_cast<pid_t>(std::stol(strName)), chState,
                              strStat.substr(sizetOpen + 1, sizetClose - sizetOpen - 1)});
        }
    }
    return vchild;
}

std::vector<TqvChildProcess> TqvWaitNoChildren(int a_iSeconds)
{
    auto tpEnd = std::chrono::steady_clock::now() + std::chrono::seconds(a_iSeconds);
    std::vector<TqvChildProcess> vchild = TqvChildProcesses();
    // Nothing is reaped here: an ended child that nobody waits for stays listed in state Z until
    // the time is up.
    while (!vchild.empty() && std::chrono::steady_clock::now() < tpEnd)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        vchild = TqvChildProcesses();
    }
    return vchild;
}
