/*
 * Drives the service program as a child process: commands go to its input, and everything the
 * tests learn is parsed from the text it has printed so far. The configured roots are put in front
 * of the caller's options when the child is created. Events are read from the whole output each
 * time, while a cache query picks out the block between its own numbered begin and end lines.
 * Started should come before commands, and Quit ends the child and collects its exit code.
 */
#include "tqv_serviceprocess.h"

#include "os_coscfg.h"
#include "tqv_linetext.h"

#include <signal.h>
#include <sys/wait.h>

#include <sstream>

std::vector<std::string> TqvWithRoots(std::vector<std::string> a_vstrOptions)
{
    for (uint32_t u32Key : {OS_CFGKEY_ROOTCOMMONDIRECTORY, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED,
                            OS_CFGKEY_SYSTEMDIRECTORY})
    {
        const char* szValue = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, u32Key) : nullptr;
        // Unset and empty items are left out, so the child gets no "KEY=" option for them.
        if (szValue && szValue[0])
        {
            // Each pair goes to the very front, so the keys end up in reverse order, all ahead of
            // the caller's options.
            a_vstrOptions.insert(a_vstrOptions.begin(), {"--item", std::to_string(u32Key) + "=" + szValue});
        }
    }
    return a_vstrOptions;
}

TqvServiceProcess::TqvServiceProcess(const std::vector<std::string>& a_vstrOptions,
                                     const std::vector<std::string>& a_vstrEnv)
    : m_child(TQV_SERVICE_PATH, TqvWithRoots(a_vstrOptions), a_vstrEnv, true)
{
}

bool TqvServiceProcess::Started(int a_iSeconds)
{
    return m_child.WaitUntil(
        [](const std::string& a_strOutput) {
            // "bye" also ends the wait, so a service that gives up early does not use up the full
            // time; the search after the wait then tells the two cases apart.
            return a_strOutput.find("started\n") != std::string::npos || a_strOutput.find("bye\n") != std::string::npos;
        },
        a_iSeconds) &&
           m_child.Output().find("started\n") != std::string::npos;
}

std::vector<std::string> TqvServiceProcess::Lines(const std::string& a_strPrefix) const
{
    std::vector<std::string> vstr;
    std::istringstream stream(m_child.Output());
    for (std::string strLine; std::getline(stream, strLine);)
    {
        if (strLine.compare(0, a_strPrefix.size(), a_strPrefix) == 0)
        {
            // The prefix is cut off before unescaping, so only the text itself is decoded.
            vstr.push_back(TqvUnescapeLine(strLine.substr(a_strPrefix.size())));
        }
    }
    return vstr;
}

std::vector<std::string> TqvServiceProcess::Events() const
{
    return Lines("event ");
}

bool TqvServiceProcess::WaitEvents(size_t a_sizet, int a_iSeconds)
{
    return m_child.WaitUntil(
        [&](const std::string&) { return Events().size() >= a_sizet; }, a_iSeconds);
}

std::vector<std::string> TqvServiceProcess::Cache()
{
    // A fresh number for each query keeps the block of an earlier one from matching: the second
    // call looks only for "state 2 begin" and "state 2 end".
    const std::string strNumber = std::to_string(++m_iState);
    const std::string strBegin = "state " + strNumber + " begin\n";
    const std::string strEnd = "state " + strNumber + " end\n";
    if (!m_child.Send("state " + strNumber) || !m_child.WaitFor(strEnd, 30))
    {
        return {"?"};
    }
    const std::string& strOutput = m_child.Output();
    // Starts just behind the begin line, so the substring holds only the lines between the two
    // markers.
    const size_t posBegin = strOutput.find(strBegin) + strBegin.size();
    std::vector<std::string> vstr;
    std::istringstream stream(strOutput.substr(posBegin, strOutput.find(strEnd) - posBegin));
    for (std::string strLine; std::getline(stream, strLine);)
    {
        if (strLine.compare(0, 6, "cache ") == 0)
        {
            vstr.push_back(TqvUnescapeLine(strLine.substr(6)));
        }
    }
    return vstr;
}

int TqvServiceProcess::Quit(int a_iSeconds)
{
    m_child.Send("quit");
    // The output ends when the program does; a program that is still there
    // after the seconds is killed, one that ended is only reaped by the kill.
    m_child.WaitUntil([](const std::string&) { return false; }, a_iSeconds);
    const int iStatus = m_child.Kill(SIGKILL);
    // A child that the SIGKILL ended has no exit code, which gives -1.
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}
