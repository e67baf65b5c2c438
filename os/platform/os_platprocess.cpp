/*
 * Starts child processes, waits for them and reaps them, and reads facts about processes and
 * logins from /proc and the login records. A start makes the pipes, launches the child through
 * posix_spawn or, for another user, fork and exec, and fills an OsPlatChild with the pid, a pidfd
 * and the parent's pipe ends. OsPlatProcessWaitEnd polls the pidfd without collecting the status;
 * OsPlatProcessReap collects it and closes the pidfd. An owner that will not wait calls
 * OsPlatProcessReapLater, which leaves a running child to one background thread. The pipes are
 * closed separately with OsPlatProcessClosePipes.
 */
#include "os_platprocess.h"

#include "os_platenv.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{
int PidFdOpen(pid_t a_pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, a_pid, 0));
}

// Storing -1 after the close makes a second call do nothing; closeAll relies on this for pipes
// that were never made.
void CloseFd(int* a_piFd)
{
    if (*a_piFd >= 0)
    {
        close(*a_piFd);
        *a_piFd = -1;
    }
}

// NULL-terminated pointer arrays over the texts (valid while the texts live).
std::vector<char*> PointerArray(const std::vector<std::string>& a_vstr)
{
    std::vector<char*> vsz;
    for (const std::string& str : a_vstr)
    {
        // The exec calls take non-const pointers but do not write to the texts, so the cast only
        // satisfies their signature.
        vsz.push_back(const_cast<char*>(str.c_str()));
    }
    vsz.push_back(nullptr);
    return vsz;
}

// Starts through fork and exec, switching to another user in the child.
// Every step of the child is a plain system call; an error goes back to
// the parent through a close-on-exec pipe.
bool StartAsUser(const OsPlatChildStart& a_start, const int a_aiChild[3], pid_t* a_ppid)
{
    struct passwd pw;
    struct passwd* ppw = nullptr;
    char achPw[4096];
    std::vector<gid_t> vgid(64);
    int iGroups = static_cast<int>(vgid.size());
    // Looked up before the fork: these calls may allocate or take locks, which the child of a
    // process with several threads must not do. getgrouplist returns -1 when the user has more
    // groups than the 64 there is room for; that ends in EINVAL, a user not found in ENOENT.
    if (getpwuid_r(a_start.uid, &pw, achPw, sizeof(achPw), &ppw) != 0 || !ppw ||
        getgrouplist(ppw->pw_name, a_start.gid, vgid.data(), &iGroups) < 0)
    {
        errno = ppw ? EINVAL : ENOENT;
        return false;
    }
    vgid.resize(static_cast<size_t>(iGroups));
    std::vector<char*> vszArgv = PointerArray(a_start.vstrArgv);
    std::vector<char*> vszEnv = PointerArray(a_start.vstrEnv);
    int aiError[2];
    if (pipe2(aiError, O_CLOEXEC) != 0)
    {
        return false;
    }
    pid_t pid = fork();
    if (pid < 0)
    {
        close(aiError[0]);
        close(aiError[1]);
        return false;
    }
    if (pid == 0)
    {
        // An entry of -1 leaves that stream as inherited. The copy dup2 makes does not carry the
        // close-on-exec flag, so it outlives the exec although the pipes were made with O_CLOEXEC.
        for (int i = 0; i < 3; ++i)
        {
            if (a_aiChild[i] >= 0 && dup2(a_aiChild[i], i) < 0)
            {
                break;
            }
        }
        int iErrorFd = aiError[1];
        // Nothing of the parent beyond the three streams survives the exec
        // (the error pipe is close-on-exec already and stays usable until then).
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // The order matters: the groups and the gid must be set while the process still has the
        // right to do so, which setuid gives up. The folder is entered before the switch, so with
        // the parent's rights.
        if ((a_start.strDirectory.empty() || chdir(a_start.strDirectory.c_str()) == 0) &&
            setgroups(vgid.size(), vgid.data()) == 0 && setgid(a_start.gid) == 0 && setuid(a_start.uid) == 0)
        {
            execve(a_start.szProgram, vszArgv.data(), vszEnv.data());
        }
        // Reached only when a step above failed, since execve does not return on success. _exit
        // skips the exit handlers and stream buffers copied from the parent, which are the
        // parent's to run and flush.
        int iErrno = errno;
        ssize_t ssizet = write(iErrorFd, &iErrno, sizeof(iErrno));
        (void)ssizet;
        _exit(127);
    }
    // The parent's write end must go before the read: the read sees the end of the pipe only once
    // no write end is open. A successful exec closes the child's end and the read returns 0; a
    // failed step delivers a whole errno value instead.
    close(aiError[1]);
    int iErrno = 0;
    ssize_t ssizet;
    do
    {
        ssizet = read(aiError[0], &iErrno, sizeof(iErrno));
    } while (ssizet < 0 && errno == EINTR);
    close(aiError[0]);
    if (ssizet == sizeof(iErrno))
    {
        // The caller gets no pid on failure, so the failed child is collected here or it would
        // stay a zombie.
        waitpid(pid, nullptr, 0);
        errno = iErrno;
        return false;
    }
    *a_ppid = pid;
    return true;
}

// Starts the child as the current user. The actions run in the child in the order they are added,
// so closing from 3 up comes last; earlier it would close the pipe ends that the dup2 actions copy
// from.
bool StartSpawn(const OsPlatChildStart& a_start, const int a_aiChild[3], pid_t* a_ppid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i)
    {
        if (a_aiChild[i] >= 0)
        {
            posix_spawn_file_actions_adddup2(&actions, a_aiChild[i], i);
        }
    }
    if (!a_start.strDirectory.empty())
    {
        posix_spawn_file_actions_addchdir_np(&actions, a_start.strDirectory.c_str());
    }
    // Nothing of the parent beyond the three streams reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> vszArgv = PointerArray(a_start.vstrArgv);
    std::vector<char*> vszEnv = PointerArray(a_start.vstrEnv);
    int iError = posix_spawn(a_ppid, a_start.szProgram, &actions, nullptr, vszArgv.data(), vszEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error rather than setting errno, while the caller reads errno for
    // both ways of starting.
    errno = iError;
    return iError == 0;
}

// The process-wide reaper: one thread that waits on the pidfds of children
// whose owners let go of them while they ran, and reaps each as it ends.
class CReaper
{
public:
    static CReaper& Get()
    {
        // Never deleted, so the detached thread cannot outlast the object it works on, even while
        // statics are destroyed at exit.
        static CReaper* s_preaper = new CReaper(); // lives as long as the process
        return *s_preaper;
    }

    // Takes over the pid and the pidfd. The write ends the poll in Run so that its next pass
    // includes the new child; without it the child would go unwatched until something else woke
    // the thread.
    void Add(const OsPlatChild& a_child)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vchild.push_back(a_child);
        uint64_t u64 = 1;
        ssize_t ssizet = write(m_iWake, &u64, sizeof(u64));
        (void)ssizet;
    }

private:
    CReaper() : m_iWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        std::thread([this] { Run(); }).detach();
    }

    void Run()
    {
        for (;;)
        {
            // Entry 0 is the wake descriptor and the children follow from 1. The list is copied
            // under the mutex but polled without it, so that Add need not wait until a child ends.
            std::vector<pollfd> vpollfd{{m_iWake, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const OsPlatChild& child : m_vchild)
                {
                    vpollfd.push_back({child.iPidFd, POLLIN, 0});
                }
            }
            if (poll(vpollfd.data(), vpollfd.size(), -1) < 0)
            {
                continue;
            }
            uint64_t u64;
            // Resets the wake counter, or the next poll would return at once. When only a child
            // woke the thread the counter is 0, and the non-blocking read fails instead of
            // hanging.
            ssize_t ssizet = read(m_iWake, &u64, sizeof(u64));
            (void)ssizet;
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t sizet = 1; sizet < vpollfd.size(); ++sizet)
            {
                if (!(vpollfd[sizet].revents & (POLLIN | POLLHUP | POLLERR)))
                {
                    continue;
                }
                // Matched by descriptor, not by position: an erase shifts the list, and Add may
                // have appended to it during the poll.
                for (auto it = m_vchild.begin(); it != m_vchild.end(); ++it)
                {
                    if (it->iPidFd == vpollfd[sizet].fd)
                    {
                        // A readable pidfd means the child has ended, so this does not wait while
                        // the mutex is held.
                        OsPlatProcessReap(&*it);
                        m_vchild.erase(it);
                        break;
                    }
                }
            }
        }
    }

    std::mutex m_mutex;
    std::vector<OsPlatChild> m_vchild;
    int m_iWake;
};

std::mutex s_mutexSession;
bool s_blSessionOverride = false;
OsPlatSessionUser s_sessionuser{};

// A file that cannot be opened or read gives an empty text, which the callers take as a process
// that is gone.
std::string ReadFirstLine(const std::string& a_strPath)
{
    std::ifstream stream(a_strPath);
    std::string strLine;
    std::getline(stream, strLine);
    return strLine;
}
} // namespace

bool OsPlatProcessResolve(const char* a_szProgram, std::string* a_pstrPath)
{
    a_pstrPath->clear();
    if (!a_szProgram || !a_szProgram[0])
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    char szCwd[PATH_MAX];
    // Puts the current folder before a relative path. An empty text gives the current folder
    // itself, which is what an empty entry in PATH stands for.
    auto absolute = [&szCwd](const std::string& a_str, std::string* a_pstrOut) {
        if (a_str[0] == '/')
        {
            *a_pstrOut = a_str;
            return true;
        }
        if (!getcwd(szCwd, sizeof(szCwd)))
        {
            return false;
        }
        *a_pstrOut = std::string(szCwd) + (a_str.empty() ? "" : "/" + a_str);
        return true;
    };
    // A name with a slash is not searched for, nor checked to exist: "tools/run" in "/srv" gives
    // "/srv/tools/run".
    if (std::strchr(a_szProgram, '/'))
    {
        if (!absolute(a_szProgram, a_pstrPath))
        {
            OsPlatSetLastErrorFromErrno();
            return false;
        }
        return true;
    }
    std::string strSearch;
    if (!OsPlatEnvGet("PATH", &strSearch))
    {
        char szDefault[256] = {};
        confstr(_CS_PATH, szDefault, sizeof(szDefault));
        strSearch = szDefault;
    }
    size_t sizetStart = 0;
    for (;;)
    {
        // For "/bin::/opt" the passes take "/bin", the empty entry and "/opt". On the last one
        // find returns npos, and substr clips the length to the rest of the text.
        size_t sizetColon = strSearch.find(':', sizetStart);
        std::string strFolder = strSearch.substr(sizetStart, sizetColon - sizetStart);
        std::string strCandidate;
        struct stat st;
        if (absolute(strFolder, &strCandidate))
        {
            strCandidate += std::string("/") + a_szProgram;
            // Folders can carry the execute permission too, hence the test for a regular file.
            if (stat(strCandidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(strCandidate.c_str(), X_OK) == 0)
            {
                *a_pstrPath = strCandidate;
                return true;
            }
        }
        if (sizetColon == std::string::npos)
        {
            break;
        }
        sizetStart = sizetColon + 1;
    }
    OsPlatSetLastErrorFromErrno(ENOENT);
    return false;
}

bool OsPlatProcessStart(const OsPlatChildStart& a_start, OsPlatChild* a_pchild)
{
    *a_pchild = OsPlatChild();
    if (!a_start.szProgram || a_start.vstrArgv.empty())
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    // [stream][0] read end, [1] write end; the child gets in[0], out[1], err[1].
    int aaiPipe[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&aaiPipe]() {
        for (auto& aiPipe : aaiPipe)
        {
            CloseFd(&aiPipe[0]);
            CloseFd(&aiPipe[1]);
        }
    };
    if (a_start.blStdio)
    {
        for (auto& aiPipe : aaiPipe)
        {
            if (pipe2(aiPipe, O_CLOEXEC) != 0)
            {
                OsPlatSetLastErrorFromErrno();
                closeAll();
                return false;
            }
        }
    }
    // Without pipes the entries are -1 and the child inherits the stream. A descriptor given in
    // iFdStdout is used only then, and is not closed here.
    int aiChild[3] = {aaiPipe[0][0], aaiPipe[1][1], aaiPipe[2][1]};
    if (!a_start.blStdio && a_start.iFdStdout >= 0)
    {
        aiChild[1] = a_start.iFdStdout;
    }
    pid_t pid = 0;
    bool blStarted = a_start.blAsUser ? StartAsUser(a_start, aiChild, &pid) : StartSpawn(a_start, aiChild, &pid);
    if (!blStarted)
    {
        OsPlatSetLastErrorFromErrno();
        closeAll();
        return false;
    }
    a_pchild->pid = pid;
    // An ended child keeps its pid until it is reaped, so the number still means this child. If
    // the open fails the start still counts, with iPidFd at -1.
    a_pchild->iPidFd = PidFdOpen(pid);
    if (a_start.blStdio)
    {
        // The child's ends must be closed here, or the parent would not see the end of the output
        // when the child closes its own.
        CloseFd(&aaiPipe[0][0]);
        CloseFd(&aaiPipe[1][1]);
        CloseFd(&aaiPipe[2][1]);
        a_pchild->iFdIn = aaiPipe[0][1];
        a_pchild->iFdOut = aaiPipe[1][0];
        a_pchild->iFdErr = aaiPipe[2][0];
        for (int iFd : {a_pchild->iFdIn, a_pchild->iFdOut, a_pchild->iFdErr})
        {
            // Each end of a pipe has its own status flags, so the child's ends stay blocking.
            fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) | O_NONBLOCK);
        }
    }
    return true;
}

// True once the child has ended, false on a timeout; 0 only looks and a negative timeout waits
// without limit. The child still has to be reaped. Without a pidfd there is nothing to poll, so it
// answers true and the wait falls to waitpid in OsPlatProcessReap.
bool OsPlatProcessWaitEnd(const OsPlatChild& a_child, int a_iTimeoutMs)
{
    if (a_child.iPidFd < 0)
    {
        return true;
    }
    pollfd pollfdChild{a_child.iPidFd, POLLIN, 0};
    int iReady;
    do
    {
        iReady = poll(&pollfdChild, 1, a_iTimeoutMs);
    } while (iReady < 0 && errno == EINTR);
    return iReady > 0;
}

// Blocks until the child ends. An exit code is returned as it is, a death by signal as 128 plus
// its number, so 137 for SIGKILL (9); -1 means there was no child or no status to collect.
// Clearing the pid keeps a second call from waiting on a reused number.
int OsPlatProcessReap(OsPlatChild* a_pchild)
{
    int iResult = -1;
    if (a_pchild->pid > 0)
    {
        int iStatus = 0;
        pid_t pid;
        do
        {
            pid = waitpid(a_pchild->pid, &iStatus, 0);
        } while (pid < 0 && errno == EINTR);
        if (pid == a_pchild->pid)
        {
            iResult = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
    }
    CloseFd(&a_pchild->iPidFd);
    a_pchild->pid = 0;
    return iResult;
}

void OsPlatProcessReapLater(OsPlatChild* a_pchild)
{
    if (a_pchild->pid <= 0)
    {
        return;
    }
    // A child that has already ended is reaped here, without the thread; so is one without a
    // pidfd, which the thread could not poll.
    if (a_pchild->iPidFd < 0 || OsPlatProcessWaitEnd(*a_pchild, 0))
    {
        OsPlatProcessReap(a_pchild);
        return;
    }
    // Only the pid and the pidfd move to the reaper, and the caller's copies are cleared so that
    // the child has one owner. The pipes stay with the caller.
    OsPlatChild child;
    child.pid = a_pchild->pid;
    child.iPidFd = a_pchild->iPidFd;
    CReaper::Get().Add(child);
    a_pchild->pid = 0;
    a_pchild->iPidFd = -1;
}

void OsPlatProcessClosePipes(OsPlatChild* a_pchild)
{
    CloseFd(&a_pchild->iFdIn);
    CloseFd(&a_pchild->iFdOut);
    CloseFd(&a_pchild->iFdErr);
}

bool OsPlatSessionUserGet(uid_t* a_puid, gid_t* a_pgid)
{
    {
        std::lock_guard<std::mutex> lock(s_mutexSession);
        // While an override is set the login records are not read, and its ids are stored even
        // when it says that no user was found.
        if (s_blSessionOverride)
        {
            *a_puid = s_sessionuser.uid;
            *a_pgid = s_sessionuser.gid;
            return s_sessionuser.blFound;
        }
    }
    // A login on a console or graphical seat ("tty*", ":*"): its user.
    bool blFound = false;
    setutxent();
    while (struct utmpx* putmpx = getutxent())
    {
        if (putmpx->ut_type != USER_PROCESS || !putmpx->ut_user[0])
        {
            continue;
        }
        // Lines such as "tty2" or ":0" pass, while "pts/0" of a terminal window or remote login
        // does not. The first match with a known account wins.
        if (std::strncmp(putmpx->ut_line, "tty", 3) != 0 && putmpx->ut_line[0] != ':')
        {
            continue;
        }
        // ut_user has no terminating zero when the name fills it, hence the extra zeroed byte.
        char szUser[sizeof(putmpx->ut_user) + 1] = {};
        std::memcpy(szUser, putmpx->ut_user, sizeof(putmpx->ut_user));
        struct passwd pw;
        struct passwd* ppw = nullptr;
        char achPw[4096];
        if (getpwnam_r(szUser, &pw, achPw, sizeof(achPw), &ppw) == 0 && ppw)
        {
            *a_puid = ppw->pw_uid;
            *a_pgid = ppw->pw_gid;
            blFound = true;
            break;
        }
    }
    endutxent();
    return blFound;
}

void OsPlatSessionUserSetForTest(const OsPlatSessionUser* a_psessionuser)
{
    std::lock_guard<std::mutex> lock(s_mutexSession);
    s_blSessionOverride = a_psessionuser != nullptr;
    if (a_psessionuser)
    {
        s_sessionuser = *a_psessionuser;
    }
}

bool OsPlatProcessList(std::vector<OsPlatProcessEntry>* a_pventry)
{
    a_pventry->clear();
    DIR* pdir = opendir("/proc");
    if (!pdir)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    while (struct dirent* pdirent = readdir(pdir))
    {
        char* szEnd = nullptr;
        // Only names that are wholly digits are processes: "self" reads as 0, and a name with text
        // after the digits leaves szEnd before that text.
        unsigned long long ullPid = std::strtoull(pdirent->d_name, &szEnd, 10);
        if (!ullPid || *szEnd)
        {
            continue;
        }
        std::string strBase = "/proc/" + std::string(pdirent->d_name);
        OsPlatProcessEntry entry{ullPid, ReadFirstLine(strBase + "/comm"), {}, {}, {}};
        if (entry.strComm.empty())
        {
            continue; // ended meanwhile
        }
        char szExe[PATH_MAX];
        // readlink does not terminate the text, so one byte is held back for the zero. Where the
        // link cannot be read, as for kernel threads, the entry is listed with both program fields
        // empty.
        ssize_t ssizet = readlink((strBase + "/exe").c_str(), szExe, sizeof(szExe) - 1);
        if (ssizet > 0)
        {
            szExe[ssizet] = 0;
            std::string strExe(szExe);
            const std::string strDeleted = " (deleted)";
            // The kernel adds this suffix once the file is unlinked, as when an update replaces a
            // running program; "/usr/bin/tool (deleted)" becomes "/usr/bin/tool".
            if (strExe.size() > strDeleted.size() &&
                strExe.compare(strExe.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0)
            {
                strExe.resize(strExe.size() - strDeleted.size());
            }
            // Without a slash rfind gives npos, and npos + 1 is 0, so the whole text is taken.
            // This must come before strExe is moved from.
            entry.strProgram = strExe.substr(strExe.rfind('/') + 1);
            entry.strExe = std::move(strExe);
        }
        std::ifstream streamCmdline(strBase + "/cmdline", std::ios::binary);
        std::string strArgv0;
        // The arguments are separated by zero bytes, so this reads the first one; an empty cmdline
        // leaves strArgv0 empty.
        if (std::getline(streamCmdline, strArgv0, '\0'))
        {
            entry.strArgv0 = strArgv0.substr(strArgv0.rfind('/') + 1);
        }
        a_pventry->push_back(std::move(entry));
    }
    closedir(pdir);
    return true;
}

std::string OsPlatProcessComm(uint64_t a_u64Pid)
{
    return ReadFirstLine("/proc/" + std::to_string(a_u64Pid) + "/comm");
}

// The start time in whole seconds since 1970, or 0 when it cannot be told; pid 0 asks for this
// process. With a boot time of 1000000, 250000 ticks at 100 per second give 1002500.
int64_t OsPlatProcessStartTime(uint64_t a_u64Pid)
{
    std::string strStat = ReadFirstLine("/proc/" + (a_u64Pid ? std::to_string(a_u64Pid) : std::string("self")) +
                                        "/stat");
    // The name (field 2) may hold blanks and ")": the fields after it follow the last ")".
    size_t sizetParen = strStat.rfind(')');
    if (sizetParen == std::string::npos)
    {
        return 0;
    }
    // Skips the ")" and the blank after it, so the first word read is field 3. Field 22 is the
    // start time in clock ticks since boot.
    std::istringstream stream(strStat.substr(sizetParen + 2));
    std::string strField;
    unsigned long long ullTicks = 0;
    for (int iField = 3; iField <= 22 && stream >> strField; ++iField)
    {
        if (iField == 22)
        {
            ullTicks = std::strtoull(strField.c_str(), nullptr, 10);
        }
    }
    std::ifstream streamStat("/proc/stat");
    std::string strLine;
    long long llBoot = 0;
    while (std::getline(streamStat, strLine))
    {
        if (strLine.compare(0, 6, "btime ") == 0)
        {
            llBoot = std::atoll(strLine.c_str() + 6);
            break;
        }
    }
    long lTicks = sysconf(_SC_CLK_TCK);
    if (!llBoot || lTicks <= 0 || !ullTicks)
    {
        return 0;
    }
    return static_cast<int64_t>(llBoot + static_cast<long long>(ullTicks / static_cast<unsigned long long>(lTicks)));
}

std::string OsPlatServiceRunFolder()
{
    std::string strFolder;
    // A variable that is set but empty counts as not set.
    if (OsPlatEnvGet("TQV_RUNDIR", &strFolder) && !strFolder.empty())
    {
        return strFolder;
    }
    return "/run";
}

// SIGPIPE is blocked for this thread only and for this one write; the signal
// the write raised (thread-directed) is taken back before the mask is
// restored. One already pending before the write is left for its owner.
ssize_t OsPlatPipeWrite(int a_iFd, const void* a_pv, size_t a_sizet)
{
    sigset_t sigsetPipe;
    sigset_t sigsetOld;
    sigemptyset(&sigsetPipe);
    sigaddset(&sigsetPipe, SIGPIPE);
    sigset_t sigsetPending;
    sigpending(&sigsetPending);
    // Noted before the write, because a second SIGPIPE merges with a pending one and could not be
    // told from it afterwards.
    bool blPending = sigismember(&sigsetPending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigsetPipe, &sigsetOld);
    ssize_t ssizet = write(a_iFd, a_pv, a_sizet);
    int iErrno = errno;
    if (ssizet < 0 && iErrno == EPIPE && !blPending)
    {
        const struct timespec timespecZero = {0, 0};
        // The zero timeout makes this take the signal if it is there and not wait if it is not.
        sigtimedwait(&sigsetPipe, nullptr, &timespecZero);
    }
    pthread_sigmask(SIG_SETMASK, &sigsetOld, nullptr);
    // The signal calls after the write may change errno, so the caller gets back the value the
    // write left.
    errno = iErrno;
    return ssizet;
}
