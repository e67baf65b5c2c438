// The scanner service as a process of its own for the tests: the helper
// program tqvservice (tests/service/tqvservice.cpp, its commands and output
// there) started over the test's roots and family libraries.
//
//   TqvServiceProcess service({"--item", "126=1"}, {"TQV_MONITORFOLDER=" + filters});
//   ASSERT_TRUE(service.Started()) << service.Output();
//   service.Send("add usb 1001 one");
//   service.WaitEvents(1);
//   service.Cache();   // {"usb:one"}
//   service.Quit();    // 0 when the program ended well
#pragma once

#include "tqv_child.h"

#include <string>
#include <vector>

// The options of a helper program with the roots and SystemDirectory of this
// process's configuration put first, as "--item KEY=VALUE".
std::vector<std::string> TqvWithRoots(std::vector<std::string> a_vstrOptions);

class TqvServiceProcess
{
public:
    // Starts the program with its options and extra variables; the roots
    // and SystemDirectory of this process's configuration go with them.
    TqvServiceProcess(const std::vector<std::string>& a_vstrOptions, const std::vector<std::string>& a_vstrEnv);

    // Waits for the monitor's start.
    bool Started(int a_iSeconds = 60);
    bool Send(const std::string& a_strCommand) { return m_child.Send(a_strCommand); }
    // The texts the road handed to the event callback so far, in order.
    std::vector<std::string> Events() const;
    // Waits until that many texts came: true when they did.
    bool WaitEvents(size_t a_sizet, int a_iSeconds = 30);
    // The device cache as "wire:serial", in order; {"?"} when no answer came.
    std::vector<std::string> Cache();
    // Ends the program through its input; its exit code, or -1 when it did
    // not end on its own within the seconds (then it is killed).
    int Quit(int a_iSeconds = 30);
    const std::string& Output() const { return m_child.Output(); }

private:
    std::vector<std::string> Lines(const std::string& a_strPrefix) const;

    TqvChild m_child;
    int m_iState = 0;
};
