#include "tqv_runas.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int TqvRunAs(uid_t a_uid, mode_t a_modeUmask, const std::function<int()>& a_fn)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        umask(a_modeUmask);
        if (setgroups(0, nullptr) != 0 || setresgid(a_uid, a_uid, a_uid) != 0 || setresuid(a_uid, a_uid, a_uid) != 0)
        {
            _exit(100);
        }
        _exit(a_fn());
    }
    int iStatus = 0;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid)
    {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}
