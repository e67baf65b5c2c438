// Copying and moving files and directory trees. A copy never replaces an
// existing target and keeps the source's permission bits and times; a
// symbolic link is copied as a link, its target is never read nor descended
// into. Targets are created relative to their folder's descriptor, reached
// without following a link planted in an open folder. The replacing copy
// (OsFileCopyReplace) writes a new file beside the target and renames it
// over the target (os_platfilereplace.h).
#include "os_cosfileimpl.h"

#include "os_coscfglayoutpath.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platfilereplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
bool CopyLink(int a_iSourceDir, const char* a_szSource, int a_iTargetDir, const char* a_szTarget)
{
    char szLink[OS_PATH_SIZE * 2];
    ssize_t sszLength = readlinkat(a_iSourceDir, a_szSource, szLink, sizeof(szLink) - 1);
    if (sszLength < 0 || static_cast<size_t>(sszLength) >= sizeof(szLink) - 1)
    {
        return false;
    }
    szLink[sszLength] = 0;
    return symlinkat(szLink, a_iTargetDir, a_szTarget) == 0;
}

bool CopyData(int a_iSource, int a_iTarget)
{
    for (;;)
    {
        ssize_t sszCopied = copy_file_range(a_iSource, nullptr, a_iTarget, nullptr, 1 << 30, 0);
        if (sszCopied == 0)
        {
            return true;
        }
        if (sszCopied > 0)
        {
            continue;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        {
            return false;
        }
        break; // not supported between these files: plain reads and writes
    }
    char achBuffer[65536];
    for (;;)
    {
        ssize_t sszRead = read(a_iSource, achBuffer, sizeof(achBuffer));
        if (sszRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (sszRead <= 0)
        {
            return sszRead == 0;
        }
        for (ssize_t sszDone = 0; sszDone < sszRead;)
        {
            ssize_t sszWritten = write(a_iTarget, achBuffer + sszDone, static_cast<size_t>(sszRead - sszDone));
            if (sszWritten < 0 && errno == EINTR)
            {
                continue;
            }
            if (sszWritten <= 0)
            {
                return false;
            }
            sszDone += sszWritten;
        }
    }
}

// Opens the regular file a_szSource of the folder open at a_iSourceDir for
// reading, never through a link: its descriptor with *a_pst filled, or -1
// with errno set (EINVAL for anything but a regular file).
int OpenSourceFile(int a_iSourceDir, const char* a_szSource, struct stat* a_pst)
{
    int iSource = openat(a_iSourceDir, a_szSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iSource < 0)
    {
        return -1;
    }
    if (fstat(iSource, a_pst) != 0 || !S_ISREG(a_pst->st_mode))
    {
        close(iSource);
        errno = EINVAL;
        return -1;
    }
    return iSource;
}

// Gives the copy the source's permission bits (never set-user-id,
// set-group-id or sticky) and times.
void TakeModeAndTimes(int a_iTarget, const struct stat& a_st)
{
    struct timespec atimespec[2] = {a_st.st_atim, a_st.st_mtim};
    fchmod(a_iTarget, a_st.st_mode & 0777);
    futimens(a_iTarget, atimespec);
}

// Copies the entry a_szSource of the folder open at a_iSourceDir into the
// entry a_szTarget of the folder open at a_iTargetDir, created here (never an
// existing file nor a link's target): 0, or the errno of the failure (the
// target is not left half made). The copy gets the permission bits only:
// set-user-id, set-group-id and sticky go, as with a plain cp, so copying
// another user's program never makes a privileged one.
int CopyOne(int a_iSourceDir, const char* a_szSource, int a_iTargetDir, const char* a_szTarget)
{
    struct stat st;
    if (fstatat(a_iSourceDir, a_szSource, &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        return errno;
    }
    if (S_ISLNK(st.st_mode))
    {
        return CopyLink(a_iSourceDir, a_szSource, a_iTargetDir, a_szTarget) ? 0 : (errno ? errno : EINVAL);
    }
    int iSource = OpenSourceFile(a_iSourceDir, a_szSource, &st);
    if (iSource < 0)
    {
        return errno;
    }
    mode_t modeCopy = st.st_mode & 0777;
    int iTarget = openat(a_iTargetDir, a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modeCopy);
    if (iTarget < 0)
    {
        int iErrno = errno;
        close(iSource);
        return iErrno;
    }
    int iErrno = 0;
    if (!CopyData(iSource, iTarget))
    {
        iErrno = errno ? errno : EIO;
    }
    else
    {
        TakeModeAndTimes(iTarget, st);
    }
    close(iSource);
    if (close(iTarget) != 0 && !iErrno)
    {
        iErrno = errno;
    }
    if (iErrno)
    {
        unlinkat(a_iTargetDir, a_szTarget, 0);
    }
    return iErrno;
}

// Copies the regular file a_szSource of the folder open at a_iSourceDir over
// the entry a_szTarget of the folder open at a_iTargetDir: the copy is made
// in a new file of that folder and renamed over the target, so the target
// is the old file or the whole copy at every moment, and a link at its name
// is replaced, never followed. 0, or the errno of the failure (the target
// is then unchanged and nothing is left beside it).
int CopyReplaceOne(int a_iSourceDir, const char* a_szSource, int a_iTargetDir, const char* a_szTarget)
{
    struct stat st;
    int iSource = OpenSourceFile(a_iSourceDir, a_szSource, &st);
    if (iSource < 0)
    {
        return errno;
    }
    COsPlatFileReplace osplatfilereplace;
    int iErrno = 0;
    if (!osplatfilereplace.BeginAt(a_iTargetDir, a_szTarget, st.st_mode & 0777) ||
        !CopyData(iSource, osplatfilereplace.Fd()))
    {
        iErrno = errno ? errno : EIO;
    }
    else
    {
        TakeModeAndTimes(osplatfilereplace.Fd(), st);
        if (!osplatfilereplace.Commit())
        {
            iErrno = errno ? errno : EIO;
        }
    }
    close(iSource);
    return iErrno;
}

// A path's folder, reached without a link planted in an open folder, and its
// last component.
class ParentEntry
{
public:
    ParentEntry() = default;
    ParentEntry(const ParentEntry&) = delete;
    ParentEntry& operator=(const ParentEntry&) = delete;
    ~ParentEntry()
    {
        if (m_iDir >= 0)
        {
            close(m_iDir);
        }
    }
    // 0, or the errno (ENAMETOOLONG for a path that does not fit or is empty).
    int Open(const char* a_szPath)
    {
        char szAbsolute[OS_PATH_SIZE];
        if (OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
        {
            return ENAMETOOLONG;
        }
        m_iDir = OsFileWalkParent(szAbsolute, m_szName, sizeof(m_szName));
        return m_iDir < 0 ? errno : 0;
    }
    int Dir() const { return m_iDir; }
    const char* Name() const { return m_szName; }

private:
    int m_iDir = -1;
    char m_szName[OS_PATH_SIZE] = {};
};

// Copies the source path to the target path with the copy routine (CopyOne
// or CopyReplaceOne): 0 or the errno.
int CopyToPath(const char* a_szSource, const char* a_szTarget,
               int (*a_pfnCopy)(int, const char*, int, const char*))
{
    ParentEntry parententrySource;
    ParentEntry parententryTarget;
    int iErrno = parententrySource.Open(a_szSource);
    if (!iErrno)
    {
        iErrno = parententryTarget.Open(a_szTarget);
    }
    return iErrno ? iErrno
                  : a_pfnCopy(parententrySource.Dir(), parententrySource.Name(), parententryTarget.Dir(),
                              parententryTarget.Name());
}

bool NamesGiven(const char* a_szFilename, const char* a_szNewFilename)
{
    if (!a_szFilename)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return false;
    }
    if (!a_szNewFilename)
    {
        OS_LOG(OS_LOG_ERROR, "a_szNewFilename is NULL...");
        return false;
    }
    return true;
}

// Creates the destination folder (an existing one counts as made) and keeps
// the descriptor the walk reached it by for the copies: 0 with *a_piDir,
// else the failure, logged.
EOSSTS OpenTarget(const std::string& a_strDestination, int* a_piDir)
{
    EOSSTS eossts = OsFileCreateDirectoryFd(a_strDestination.c_str(), nullptr, a_piDir);
    if (*a_piDir >= 0)
    {
        return OS_STS_SUCCESS;
    }
    OS_LOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", a_strDestination.c_str());
    if (eossts == OS_STS_ALREADYEXISTS)
    {
        // Something other than a folder stands at the name.
        OsPlatSetLastError(0);
        return OsFileStatusFromErrno(ENOTDIR);
    }
    return eossts;
}

// One folder still to copy: its source, its destination and the callback
// that decides for its entries (null: copy everything).
struct CopyJob
{
    std::string strSource;
    std::string strDestination;
    OsFileCopyCallback pfnCallback;
};

// Copies the files of one folder and queues its subfolders (with the recurse
// flag): the first failure, the walk always running to the end.
EOSSTS CopyFolder(const CopyJob& a_copyjob, bool a_blRecurse, uint32_t a_u32User, std::vector<CopyJob>* a_pvcopyjob)
{
    // An empty side is an error like one that does not fit: it would name "/".
    char szPattern[OS_PATH_SIZE];
    if (!OsCfgPathJoin(szPattern, sizeof(szPattern), a_copyjob.strSource.c_str(), "*") ||
        a_copyjob.strDestination.empty() || a_copyjob.strDestination.size() >= OS_PATH_SIZE)
    {
        OS_LOG(OS_LOG_ERROR, "path does not fit...<%s> <%s>", a_copyjob.strSource.c_str(),
               a_copyjob.strDestination.c_str());
        return OS_STS_FAILURE;
    }
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    uint32_t u32Overlong = OsFileFindOverlongCount();
    int iTargetDir = -1;
    bool blTargetTried = false;
    if (!a_copyjob.pfnCallback)
    {
        eosstsResult = OpenTarget(a_copyjob.strDestination, &iTargetDir);
        blTargetTried = true;
    }
    // The files are read relative to the source folder, reached without a planted link.
    int iSourceDir = OsFileWalkDirectory(a_copyjob.strSource.c_str(), false, nullptr, nullptr);
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (std::strcmp(osfileinfo.szName, ".") == 0 || std::strcmp(osfileinfo.szName, "..") == 0)
        {
            continue;
        }
        OsFileCopyInfo osfilecopyinfo = {sizeof(OsFileCopyInfo), nullptr, osfileinfo.szFullPath, a_u32User};
        EOSSTS eosstsEntry = OS_STS_SUCCESS;
        if (osfileinfo.eosfiletypeEntry == OS_FILETYPE_DIRECTORY)
        {
            if (!a_blRecurse)
            {
                continue;
            }
            EOSSTS eosstsAnswer =
                a_copyjob.pfnCallback ? a_copyjob.pfnCallback(&osfilecopyinfo) : OS_STS_SUCCESS;
            if (eosstsAnswer == OS_STS_SUCCESS || eosstsAnswer == OS_STS_NOSUCHNODE)
            {
                // Both sides of a subfolder must fit whole: a path that does
                // not fails this entry, never a copy from or into another place.
                char szSource[OS_PATH_SIZE];
                char szDestination[OS_PATH_SIZE];
                if (OsCfgPathJoin(szSource, sizeof(szSource), a_copyjob.strSource.c_str(), osfileinfo.szName) &&
                    OsCfgPathJoin(szDestination, sizeof(szDestination), a_copyjob.strDestination.c_str(),
                                  osfileinfo.szName))
                {
                    // 6: the subfolder is copied without asking again.
                    a_pvcopyjob->push_back(CopyJob{szSource, szDestination,
                                                   eosstsAnswer == OS_STS_NOSUCHNODE ? nullptr : a_copyjob.pfnCallback});
                }
                else
                {
                    OS_LOG(OS_LOG_ERROR, "OsFileCopyDirectory failed...<%s> <%s>", osfileinfo.szFullPath,
                           a_copyjob.strDestination.c_str());
                    eosstsEntry = OS_STS_FAILURE;
                }
            }
            else if (eosstsAnswer != OS_STS_CANCELLED)
            {
                OS_LOG(OS_LOG_WARNING, "Unexpected callback status: %d", static_cast<int>(eosstsAnswer));
                eosstsEntry = eosstsAnswer;
            }
        }
        else
        {
            osfilecopyinfo.posfileinfo = &osfileinfo;
            EOSSTS eosstsAnswer =
                a_copyjob.pfnCallback ? a_copyjob.pfnCallback(&osfilecopyinfo) : OS_STS_SUCCESS;
            if (eosstsAnswer == OS_STS_CANCELLED)
            {
                continue;
            }
            if (eosstsAnswer != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_WARNING, "Unexpected callback status: %d", static_cast<int>(eosstsAnswer));
                eosstsEntry = eosstsAnswer;
            }
            else
            {
                if (!blTargetTried)
                {
                    eosstsEntry = OpenTarget(a_copyjob.strDestination, &iTargetDir);
                    blTargetTried = true;
                }
                if (iTargetDir < 0 || iSourceDir < 0)
                {
                    eosstsEntry = OS_STS_FAILURE;
                }
                else if (int iErrno = CopyOne(iSourceDir, osfileinfo.szName, iTargetDir, osfileinfo.szName))
                {
                    OsPlatSetLastErrorFromErrno(iErrno);
                    OS_LOG_DBG(OS_LOG_DEBUG, "CopyFile failed...");
                    OsPlatSetLastError(0);
                    eosstsEntry = OS_STS_FAILURE;
                }
            }
            if (eosstsEntry != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "OsFileCopy failed...<%s> <%s/%s>", osfileinfo.szFullPath,
                       a_copyjob.strDestination.c_str(), osfileinfo.szName);
            }
        }
        if (eosstsEntry != OS_STS_SUCCESS && eosstsResult == OS_STS_SUCCESS)
        {
            eosstsResult = eosstsEntry;
        }
    }
    OsFileFindClose(&osfileinfo);
    // An entry the search left out (its full path did not fit) is not copied.
    if (OsFileFindOverlongCount() != u32Overlong && eosstsResult == OS_STS_SUCCESS)
    {
        eosstsResult = OS_STS_FAILURE;
    }
    for (int iDir : {iSourceDir, iTargetDir})
    {
        if (iDir >= 0)
        {
            close(iDir);
        }
    }
    return eosstsResult;
}

// The file copies' common road: names checked, the copy made, a failure
// logged with the thread's last error set from it.
EOSSTS CopyFileByPath(const char* a_szFilename, const char* a_szNewFilename,
                      int (*a_pfnCopy)(int, const char*, int, const char*))
{
    if (!NamesGiven(a_szFilename, a_szNewFilename))
    {
        return OS_STS_BADARGUMENT;
    }
    int iErrno = CopyToPath(a_szFilename, a_szNewFilename, a_pfnCopy);
    if (iErrno)
    {
        OsPlatSetLastErrorFromErrno(iErrno);
        OS_LOG_DBG(OS_LOG_DEBUG, "CopyFile failed...");
        OS_LOG_DBG(OS_LOG_DEBUG, "src: %s", a_szFilename);
        OS_LOG_DBG(OS_LOG_DEBUG, "dst: %s", a_szNewFilename);
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename)
{
    return CopyFileByPath(a_szFilename, a_szNewFilename, CopyOne);
}

EOSSTS OsFileCopyReplace(const char* a_szFilename, const char* a_szNewFilename)
{
    return CopyFileByPath(a_szFilename, a_szNewFilename, CopyReplaceOne);
}

EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename)
{
    if (!NamesGiven(a_szFilename, a_szNewFilename))
    {
        return OS_STS_BADARGUMENT;
    }
    // Both names are taken relative to their folders, reached without a planted link.
    ParentEntry parententrySource;
    ParentEntry parententryTarget;
    int iErrno = parententrySource.Open(a_szFilename);
    if (!iErrno)
    {
        iErrno = parententryTarget.Open(a_szNewFilename);
    }
    if (!iErrno && renameat2(parententrySource.Dir(), parententrySource.Name(), parententryTarget.Dir(),
                             parententryTarget.Name(), RENAME_NOREPLACE) != 0)
    {
        iErrno = errno;
        // Across file systems a file is copied, then the source removed.
        struct stat st;
        if (iErrno == EXDEV &&
            fstatat(parententrySource.Dir(), parententrySource.Name(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode))
        {
            iErrno = CopyOne(parententrySource.Dir(), parententrySource.Name(), parententryTarget.Dir(),
                             parententryTarget.Name());
            if (!iErrno && unlinkat(parententrySource.Dir(), parententrySource.Name(), 0) != 0)
            {
                iErrno = errno;
                unlinkat(parententryTarget.Dir(), parententryTarget.Name(), 0);
            }
        }
    }
    if (iErrno)
    {
        OsPlatSetLastErrorFromErrno(iErrno);
        OS_LOG(OS_LOG_ERROR, "MoveFileW failed...");
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsFileCopyDirectory(const char* a_szSource, const char* a_szDestination, bool a_blRecurse,
                           OsFileCopyCallback a_pfnCallback, uint32_t a_u32User)
{
    if (!a_szSource || !a_szDestination)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return OS_STS_BADARGUMENT;
    }
    // Neither side may fall back on the current folder: both must fit whole.
    char szSource[OS_PATH_SIZE];
    char szDestination[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szSource, szSource) != OS_STS_SUCCESS ||
        OsFilePathAbsolute(a_szDestination, szDestination) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    // Folders wait on a list instead of the call stack, so the depth of a
    // tree another user planted cannot exhaust the stack.
    std::vector<CopyJob> vcopyjob;
    vcopyjob.push_back(CopyJob{szSource, szDestination, a_pfnCallback});
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    while (!vcopyjob.empty())
    {
        CopyJob copyjob = std::move(vcopyjob.back());
        vcopyjob.pop_back();
        EOSSTS eossts = CopyFolder(copyjob, a_blRecurse, a_u32User, &vcopyjob);
        if (eossts != OS_STS_SUCCESS && eosstsResult == OS_STS_SUCCESS)
        {
            eosstsResult = eossts;
        }
    }
    return eosstsResult;
}
