/*
 * Polls a thread's stat line under /proc until its state letter is S, for at most five seconds.
 */
#include "tqv_threadstate.h"

#include "tqv_testenv.h"

#include <string>

bool TqvWaitUntilSleeping(pid_t a_tid)
{
    const std::string strPath = "/proc/self/task/" + std::to_string(a_tid) + "/stat";
    return TqvWaitUntil(
        [&strPath] {
            std::string strStat = TqvReadFile(strPath);
            // The thread name in parentheses may itself contain ")", so the last one counts: in
            // "12 (a) b) S" the state stands two characters after it.
            size_t sizetParen = strStat.rfind(')');
            return sizetParen != std::string::npos && sizetParen + 2 < strStat.size() && strStat[sizetParen + 2] == 'S';
        },
        5000);
}
