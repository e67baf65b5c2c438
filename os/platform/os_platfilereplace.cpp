/*
 * Writes new content to a temporary file and renames it over the target. Begin or BeginAt sets the
 * folder descriptor and base name, and BeginInFolder sweeps old siblings and opens the file,
 * unnamed if possible. WriteAll fills it, and Commit flushes, names and renames it. Every ending
 * runs through Abort, which uses m_blNamed to decide whether a sibling must be unlinked and
 * returns the object to its empty state, ready for another Begin.
 */
#include "os_platfilereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace
{
constexpr const char* s_szTag = ".tqvtmp.";
// Longest part of the target's name a sibling carries, so that the sibling
// name (tag, process id and counter added) stays within NAME_MAX.
constexpr size_t s_sizetBaseInSibling = 200;
// Bounds the retries when a generated sibling name already exists.
constexpr int s_iLinkTries = 16;

// Shared by all objects of the process, so two writers of the same target on different threads get
// different sibling names.
std::atomic<uint32_t> s_u32Counter{0};
std::atomic<bool> s_blUnnamed{true};

// "<name>.tqvtmp.": what every sibling of that target starts with.
std::string SiblingPrefix(const std::string& a_strBase)
{
    return a_strBase.substr(0, s_sizetBaseInSibling) + s_szTag;
}

std::string NextSibling(const std::string& a_strBase)
{
    char szTail[48];
    std::snprintf(szTail, sizeof(szTail), "%ld.%u", static_cast<long>(getpid()), s_u32Counter.fetch_add(1));
    return SiblingPrefix(a_strBase) + szTail;
}

// Process id of a sibling name "<prefix><pid>.<n>", or 0 when the name is
// not one.
pid_t SiblingPid(const char* a_szName, const std::string& a_strPrefix)
{
    if (std::strncmp(a_szName, a_strPrefix.c_str(), a_strPrefix.size()) != 0)
    {
        return 0;
    }
    const char* sz = a_szName + a_strPrefix.size();
    long lPid = 0;
    const char* szDigits = sz;
    // Stops once the value passes INT_MAX, so a long run of digits cannot overflow a 64-bit long;
    // the range check below then rejects it.
    while (*sz >= '0' && *sz <= '9' && lPid <= INT_MAX)
    {
        lPid = lPid * 10 + (*sz++ - '0');
    }
    if (sz == szDigits || *sz != '.' || lPid <= 0 || lPid > INT_MAX)
    {
        return 0;
    }
    const char* szCounter = ++sz;
    while (*sz >= '0' && *sz <= '9')
    {
        ++sz;
    }
    // Digits must follow the dot and end the name: for target "a", "a.tqvtmp.812.3" gives 812,
    // while "a.tqvtmp.812." and "a.tqvtmp.812.3x" give 0.
    return sz != szCounter && !*sz ? static_cast<pid_t>(lPid) : 0;
}

// Removes the siblings of the target whose writer no longer runs. A writer of
// another user answers EPERM and counts as running.
void SweepDeadSiblings(int a_iDirFd, const std::string& a_strBase)
{
    // Opens the folder anew because closedir closes the descriptor it was given and reading moves
    // its position; the caller's descriptor keeps both.
    int iFd = openat(a_iDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iFd < 0)
    {
        return;
    }
    DIR* pdir = fdopendir(iFd);
    if (!pdir)
    {
        close(iFd);
        return;
    }
    const std::string strPrefix = SiblingPrefix(a_strBase);
    const pid_t pidSelf = getpid();
    while (const struct dirent* pdirent = readdir(pdir))
    {
        pid_t pid = SiblingPid(pdirent->d_name, strPrefix);
        // Signal 0 delivers nothing and only tests whether the process exists. The check for pid >
        // 0 matters because kill treats 0 and negative numbers as process groups.
        if (pid > 0 && pid != pidSelf && kill(pid, 0) != 0 && errno == ESRCH)
        {
            unlinkat(a_iDirFd, pdirent->d_name, 0);
        }
    }
    closedir(pdir);
}
} // namespace

COsPlatFileReplace::~COsPlatFileReplace()
{
    Abort();
}

bool COsPlatFileReplace::Begin(const char* a_szPath, mode_t a_modeNew)
{
    Abort();
    if (!a_szPath || !a_szPath[0])
    {
        errno = EINVAL;
        return false;
    }
    std::string strPath(a_szPath);
    size_t sizetSlash = strPath.rfind('/');
    // "/x" gives folder "/" and name "x", "d/x" gives "d" and "x", and a bare "x" gives "." and
    // "x".
    std::string strDir = sizetSlash == std::string::npos ? "." : sizetSlash == 0 ? "/" : strPath.substr(0, sizetSlash);
    m_strBase = sizetSlash == std::string::npos ? strPath : strPath.substr(sizetSlash + 1);
    // A path ending in a slash leaves an empty name and is refused here as a folder.
    if (m_strBase.empty() || m_strBase == "." || m_strBase == "..")
    {
        errno = EISDIR;
        return false;
    }
    m_iDirFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_iDirFd < 0)
    {
        return false;
    }
    return BeginInFolder(a_modeNew);
}

bool COsPlatFileReplace::BeginAt(int a_iDirFd, const char* a_szName, mode_t a_modeNew)
{
    Abort();
    if (!a_szName || !a_szName[0] || std::strchr(a_szName, '/') || std::strcmp(a_szName, ".") == 0 ||
        std::strcmp(a_szName, "..") == 0)
    {
        errno = EINVAL;
        return false;
    }
    m_strBase = a_szName;
    // Opens its own descriptor for the folder, since Abort closes m_iDirFd; the caller's stays
    // open and remains the caller's.
    m_iDirFd = openat(a_iDirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_iDirFd < 0)
    {
        return false;
    }
    return BeginInFolder(a_modeNew);
}

// Expects m_iDirFd and m_strBase to be set. On failure it calls Abort, which closes the folder
// again.
bool COsPlatFileReplace::BeginInFolder(mode_t a_modeNew)
{
    SweepDeadSiblings(m_iDirFd, m_strBase);
    if (s_blUnnamed.load(std::memory_order_relaxed))
    {
        // O_EXCL must stay out of these flags: with O_TMPFILE it would forbid linking the file in
        // later.
        m_iFd = openat(m_iDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, a_modeNew);
    }
    else
    {
        // Imitates a file system without unnamed files, so the check below leads to the named
        // sibling.
        errno = EOPNOTSUPP;
    }
    if (m_iFd >= 0)
    {
        return true;
    }
    // These values can mean that O_TMPFILE is not supported here. Others, such as EACCES or
    // ENOSPC, end the attempt.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    {
        Abort();
        return false;
    }
    // No unnamed files here: the sibling is named from the start, and the
    // sweep above is what removes it should this process be killed.
    for (int i = 0; i < s_iLinkTries && m_iFd < 0; ++i)
    {
        m_strSibling = NextSibling(m_strBase);
        // O_EXCL refuses a name that exists, even as a symbolic link, so the loop moves on to the
        // next number instead of opening someone else's file.
        m_iFd = openat(m_iDirFd, m_strSibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, a_modeNew);
        if (m_iFd < 0 && errno != EEXIST)
        {
            break;
        }
    }
    if (m_iFd < 0)
    {
        Abort();
        return false;
    }
    // Set only once the file has been created, so the Abort calls above never unlink a name this
    // object does not own.
    m_blNamed = true;
    return true;
}

bool COsPlatFileReplace::WriteAll(const void* a_pv, size_t a_sizet)
{
    if (m_iFd < 0)
    {
        errno = EBADF;
        return false;
    }
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pv);
    while (a_sizet)
    {
        ssize_t ssizet = write(m_iFd, pu8, a_sizet);
        if (ssizet < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssizet <= 0)
        {
            if (ssizet == 0)
            {
                // A write that returns 0 sets no errno, so one is supplied for the caller.
                errno = ENOSPC;
            }
            return false;
        }
        pu8 += ssizet;
        a_sizet -= static_cast<size_t>(ssizet);
    }
    return true;
}

// Gives the unnamed file its sibling name (a name already taken, for example
// one planted by another user, is skipped).
bool COsPlatFileReplace::LinkIn()
{
    char szProc[64];
    std::snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", m_iFd);
    for (int i = 0; i < s_iLinkTries; ++i)
    {
        m_strSibling = NextSibling(m_strBase);
        // The /proc path needs no special privilege. ENOENT suggests that /proc is not mounted,
        // and then the descriptor itself is linked, which may require a capability.
        if (linkat(AT_FDCWD, szProc, m_iDirFd, m_strSibling.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(m_iFd, "", m_iDirFd, m_strSibling.c_str(), AT_EMPTY_PATH) == 0))
        {
            m_blNamed = true;
            return true;
        }
        if (errno != EEXIST)
        {
            break;
        }
    }
    m_strSibling.clear();
    return false;
}

bool COsPlatFileReplace::Commit()
{
    if (m_iFd < 0)
    {
        errno = EBADF;
        return false;
    }
    // The order matters: content is flushed before the target's name can point to it. The link
    // goes to a sibling first because linkat cannot replace an existing file, while renameat can.
    // A file named from the start skips LinkIn.
    bool blOk = fsync(m_iFd) == 0 && (m_blNamed || LinkIn()) &&
                renameat(m_iDirFd, m_strSibling.c_str(), m_iDirFd, m_strBase.c_str()) == 0;
    if (!blOk)
    {
        Abort();
        return false;
    }
    // Must be cleared before Abort, which would otherwise try to unlink the sibling name.
    m_blNamed = false; // the name is the target's now
    m_strSibling.clear();
    Abort();
    return true;
}

void COsPlatFileReplace::Abort()
{
    // Saved because unlinkat and close can overwrite errno, and callers need the value from the
    // step that failed.
    int iErrno = errno;
    if (m_blNamed && m_iDirFd >= 0)
    {
        unlinkat(m_iDirFd, m_strSibling.c_str(), 0);
    }
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
    if (m_iDirFd >= 0)
    {
        close(m_iDirFd);
    }
    m_iFd = -1;
    m_iDirFd = -1;
    m_blNamed = false;
    m_strSibling.clear();
    m_strBase.clear();
    errno = iErrno;
}

void OsPlatFileReplaceUnnamedSetForTest(bool a_blUse)
{
    s_blUnnamed.store(a_blUse, std::memory_order_relaxed);
}
