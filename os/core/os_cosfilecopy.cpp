// Copying and moving files and directory trees. A copy never replaces an
// existing target and keeps the source's mode and times; a symbolic link is
// copied as a link, its target is never read nor descended into.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
bool CopyLink(const char* a_szSource, const char* a_szTarget)
{
    char szLink[OS_PATH_SIZE * 2];
    ssize_t sszLength = readlink(a_szSource, szLink, sizeof(szLink) - 1);
    if (sszLength < 0 || static_cast<size_t>(sszLength) >= sizeof(szLink) - 1)
    {
        return false;
    }
    szLink[sszLength] = 0;
    return symlink(szLink, a_szTarget) == 0;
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

// 0, or the errno of the failure (the target is not left half made).
int CopyOne(const char* a_szSource, const char* a_szTarget)
{
    struct stat st;
    if (lstat(a_szSource, &st) != 0)
    {
        return errno;
    }
    if (S_ISLNK(st.st_mode))
    {
        return CopyLink(a_szSource, a_szTarget) ? 0 : (errno ? errno : EINVAL);
    }
    int iSource = open(a_szSource, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iSource < 0)
    {
        return errno;
    }
    if (fstat(iSource, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(iSource);
        return EINVAL;
    }
    int iTarget = open(a_szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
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
        struct timespec atimespec[2] = {st.st_atim, st.st_mtim};
        fchmod(iTarget, st.st_mode & 07777);
        futimens(iTarget, atimespec);
    }
    close(iSource);
    if (close(iTarget) != 0 && !iErrno)
    {
        iErrno = errno;
    }
    if (iErrno)
    {
        unlink(a_szTarget);
    }
    return iErrno;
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

EOSSTS CreateTarget(const char* a_szDestination)
{
    EOSSTS eossts = OsFileCreateDirectory(a_szDestination, nullptr);
    if (eossts == OS_STS_ALREADYEXISTS)
    {
        return OS_STS_SUCCESS;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "OsFileCreateDirectory failed...<%s>", a_szDestination);
    }
    return eossts;
}
} // namespace

EOSSTS OsFileCopy(const char* a_szFilename, const char* a_szNewFilename)
{
    if (!NamesGiven(a_szFilename, a_szNewFilename))
    {
        return OS_STS_BADARGUMENT;
    }
    int iErrno = CopyOne(a_szFilename, a_szNewFilename);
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

EOSSTS OsFileMove(const char* a_szFilename, const char* a_szNewFilename)
{
    if (!NamesGiven(a_szFilename, a_szNewFilename))
    {
        return OS_STS_BADARGUMENT;
    }
    int iErrno = 0;
    if (renameat2(AT_FDCWD, a_szFilename, AT_FDCWD, a_szNewFilename, RENAME_NOREPLACE) != 0)
    {
        iErrno = errno;
        // Across file systems a file is copied, then the source removed.
        struct stat st;
        if (iErrno == EXDEV && lstat(a_szFilename, &st) == 0 && !S_ISDIR(st.st_mode))
        {
            iErrno = CopyOne(a_szFilename, a_szNewFilename);
            if (!iErrno && unlink(a_szFilename) != 0)
            {
                iErrno = errno;
                unlink(a_szNewFilename);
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
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    bool blTargetMade = false;
    if (!a_pfnCallback)
    {
        eosstsResult = CreateTarget(a_szDestination);
        blTargetMade = true;
    }
    char szPattern[OS_PATH_SIZE];
    SStrCpy(szPattern, sizeof(szPattern), a_szSource);
    OsFilePathAppend(szPattern, sizeof(szPattern), "*");
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (std::strcmp(osfileinfo.szName, ".") == 0 || std::strcmp(osfileinfo.szName, "..") == 0)
        {
            continue;
        }
        char szTarget[OS_PATH_SIZE];
        SStrCpy(szTarget, sizeof(szTarget), a_szDestination);
        OsFilePathAppend(szTarget, sizeof(szTarget), osfileinfo.szName);
        OsFileCopyInfo osfilecopyinfo = {sizeof(OsFileCopyInfo), nullptr, osfileinfo.szFullPath, a_u32User};
        EOSSTS eosstsEntry = OS_STS_SUCCESS;
        if (osfileinfo.eosfiletypeEntry == OS_FILETYPE_DIRECTORY)
        {
            if (!a_blRecurse)
            {
                continue;
            }
            EOSSTS eosstsAnswer = a_pfnCallback ? a_pfnCallback(&osfilecopyinfo) : OS_STS_SUCCESS;
            if (eosstsAnswer == OS_STS_SUCCESS)
            {
                eosstsEntry = OsFileCopyDirectory(osfileinfo.szFullPath, szTarget, true, a_pfnCallback, a_u32User);
            }
            else if (eosstsAnswer == OS_STS_NOSUCHNODE)
            {
                eosstsEntry = OsFileCopyDirectory(osfileinfo.szFullPath, szTarget, true, nullptr, a_u32User);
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
            EOSSTS eosstsAnswer = a_pfnCallback ? a_pfnCallback(&osfilecopyinfo) : OS_STS_SUCCESS;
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
                if (!blTargetMade)
                {
                    eosstsEntry = CreateTarget(a_szDestination);
                    blTargetMade = true;
                }
                if (eosstsEntry == OS_STS_SUCCESS)
                {
                    eosstsEntry = OsFileCopy(osfileinfo.szFullPath, szTarget);
                }
            }
            if (eosstsEntry != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_ERROR, "OsFileCopy failed...<%s> <%s>", osfileinfo.szFullPath, szTarget);
            }
        }
        if (eosstsEntry != OS_STS_SUCCESS && eosstsResult == OS_STS_SUCCESS)
        {
            eosstsResult = eosstsEntry;
        }
    }
    OsFileFindClose(&osfileinfo);
    return eosstsResult;
}
