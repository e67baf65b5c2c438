/*
 * Runs a function in a forked child that has given up root for another user, and uses that to let
 * the unprivileged user replace a name in an open folder with a link.
 */
#include "tqv_runas.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

int TqvRunAs(uid_t a_uid, mode_t a_modeUmask, const std::function<int()>& a_fn)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        umask(a_modeUmask);
        // Groups go first and the user last: once the root user is given up, the groups can no
        // longer be changed.
        if (setgroups(0, nullptr) != 0 || setresgid(a_uid, a_uid, a_uid) != 0 || setresuid(a_uid, a_uid, a_uid) != 0)
        {
            _exit(100);
        }
        // _exit skips the exit handlers and stream buffers inherited from the test program. Only
        // the low 8 bits of the result reach the parent.
        _exit(a_fn());
    }
    int iStatus = 0;
    if (pid < 0 || waitpid(pid, &iStatus, 0) != pid)
    {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

TqvSwapTree::TqvSwapTree() : m_strOpen(m_tempdir.Join("open")), m_strTheirs(m_tempdir.Join("theirs"))
{
    // The scratch folder itself must let the other user reach "open".
    chmod(m_tempdir.Path().c_str(), 0755);
    mkdir(m_strOpen.c_str(), 0777);
    // The umask cuts mkdir's mode (0777 under 022 becomes 0755), so the mode is set again.
    chmod(m_strOpen.c_str(), 0777);
    m_blReady = mkdir(m_strTheirs.c_str(), 0777) == 0 && chown(m_strTheirs.c_str(), TQV_UID_NOBODY, TQV_UID_NOBODY) == 0;
}

bool TqvSwapTree::SwapForLink(const std::string& a_strName) const
{
    const std::string strLink = m_strOpen + "/" + a_strName;
    std::error_code ec;
    std::filesystem::remove_all(strLink, ec);
    return m_blReady &&
           TqvRunAs(TQV_UID_NOBODY, 022, [&] { return symlink(m_strTheirs.c_str(), strLink.c_str()); }) == 0;
}
