// Stand-ins for system tools whose real output cannot be had here (no USB
// bus events, no Wi-Fi radio): a shell script that prints recorded output of
// the real tool in steps and then stays running, as a monitoring tool does.
//
//   TqvFakeTool tool("udevadm", {stepOne, stepTwo});
//   OsLinuxToolPathSetForTest(OS_LINUXTOOL_UDEVADM, tool.Path().c_str());
//   ...                      // step 0 is printed at once
//   tool.Release(1);         // prints step 1
//
// Also: the child processes of this process, to show that none is left.
#pragma once

#include "tqv_testenv.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

class TqvFakeTool
{
public:
    // The script prints step 0 at once and each later step once released;
    // after the last it waits (a_blStay) or ends.
    TqvFakeTool(const std::string& a_strName, const std::vector<std::string>& a_vstrSteps, bool a_blStay = true);
    TqvFakeTool(const TqvFakeTool&) = delete;
    TqvFakeTool& operator=(const TqvFakeTool&) = delete;

    const std::string& Path() const { return m_strPath; }
    void Release(size_t a_sizetStep);

private:
    TqvTempDir m_tempdir;
    std::string m_strPath;
};

// Sets each "NAME=value" of the list (a child environment such as a USB
// bench's) for the length of the scope, restoring the old values after.
class TqvScopedEnvList
{
public:
    explicit TqvScopedEnvList(const std::vector<std::string>& a_vstrVariables);

private:
    std::vector<std::unique_ptr<TqvScopedEnv>> m_vpenv;
};

// The lines of a text, each with its line feed, as a tool's reader hands them out.
std::vector<std::string> TqvLines(const std::string& a_strText);

// One child of this process: its id, state letter (R, S, Z, ...) and name.
struct TqvChildProcess
{
    pid_t pid;
    char chState;
    std::string strName;
};
std::vector<TqvChildProcess> TqvChildProcesses();
// Waits up to the seconds for this process to have no child left: the
// children still there at the end.
std::vector<TqvChildProcess> TqvWaitNoChildren(int a_iSeconds);
