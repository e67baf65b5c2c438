// A second process of the test program running one test of its own (a
// "child" test that skips unless its variable is set), or a peer program such
// as a python3 server, for tests that need another process to hold a lock,
// write a file or answer requests while they look on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class TqvChild
{
public:
    // Starts this program with the gtest filter and the extra "NAME=value"
    // variables; its standard output comes back through a pipe.
    TqvChild(const std::string& a_strFilter, const std::vector<std::string>& a_vstrEnv);
    // Starts another program (no shell) with the arguments and extra
    // variables; with the input flag its standard input is a pipe that Send
    // writes to (else it shares ours).
    TqvChild(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
             const std::vector<std::string>& a_vstrEnv, bool a_blInput = false);
    ~TqvChild(); // kills and reaps a child still running
    TqvChild(const TqvChild&) = delete;
    TqvChild& operator=(const TqvChild&) = delete;

    // Reads the child's output until the text appears (true) or the child
    // ends or the seconds pass (false).
    bool WaitFor(const std::string& a_strText, int a_iSeconds);
    // Reads the child's output until the test answers true for all of it
    // read so far (true), or the child ends or the seconds pass (false).
    bool WaitUntil(const std::function<bool(const std::string&)>& a_fnDone, int a_iSeconds);
    // Writes the line and a new-line to the child's input: false without
    // an input pipe or when the write failed.
    bool Send(const std::string& a_strLine);
    // Kills the child with the signal and reaps it; the wait status.
    int Kill(int a_iSignal);
    // Waits for the child to end; the wait status.
    int Wait();
    const std::string& Output() const { return m_strOutput; }

private:
    void Start(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs,
               const std::vector<std::string>& a_vstrEnv, bool a_blInput);

    pid_t m_pid;
    int m_iFd;
    int m_iFdInput = -1;
    std::string m_strOutput;
};
