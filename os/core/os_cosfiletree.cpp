// Deleting files, directory trees and pattern matches. Shared folders are
// writable by every user, so the tree walk works relative to open directory
// descriptors and never follows a symbolic link: a link is removed, its
// target left alone.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Lets the owner remove entries of a folder that was made read-only.
void MakeOwnerWritable(int a_iDirFd, const struct stat& a_st)
{
    if ((a_st.st_mode & S_IWUSR) == 0)
    {
        fchmod(a_iDirFd, (a_st.st_mode & 07777) | S_IRWXU);
    }
}

// One folder of the delete walk: its name in its parent, its identity (to
// check the way back up) and the subfolders still to remove.
struct DeleteFrame
{
    std::string strName;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> vstrSubfolders;
};

// The kind of an entry of the open folder as its listing tells it, else as
// its status does (without following a link); 0 when it is gone meanwhile.
mode_t EntryKind(int a_iDir, const struct dirent64* a_pdirent)
{
    switch (a_pdirent->d_type)
    {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        case DT_LNK: return S_IFLNK;
        case DT_UNKNOWN: break;
        default: return S_IFIFO; // a special file of some kind
    }
    struct stat st;
    return fstatat(a_iDir, a_pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Removes the files and links of the folder open at a_iDir (its status
// a_st, its descriptor not read before) and lists its subfolders in the
// frame: 0, or 1 at the first failure (a special file is one). The listing
// is read from the walk's own descriptor, in the kinds it carries.
EOSSTS ClearFolder(int a_iDir, const struct stat& a_st, DeleteFrame* a_pframe, const char* a_szPath)
{
    MakeOwnerWritable(a_iDir, a_st);
    alignas(struct dirent64) char achList[8192];
    EOSSTS eossts = OS_STS_SUCCESS;
    while (eossts == OS_STS_SUCCESS)
    {
        ssize_t sszList = getdents64(a_iDir, achList, sizeof(achList));
        if (sszList < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        if (sszList == 0)
        {
            break;
        }
        for (ssize_t ssz = 0; ssz < sszList && eossts == OS_STS_SUCCESS;)
        {
            const auto* pdirent = reinterpret_cast<const struct dirent64*>(achList + ssz);
            ssz += pdirent->d_reclen;
            const char* szName = pdirent->d_name;
            if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
            {
                continue;
            }
            mode_t modeKind = EntryKind(a_iDir, pdirent);
            if (modeKind == 0)
            {
                continue; // gone meanwhile
            }
            if (modeKind == S_IFDIR)
            {
                a_pframe->vstrSubfolders.emplace_back(szName);
            }
            else if (modeKind == S_IFREG || modeKind == S_IFLNK)
            {
                if (unlinkat(a_iDir, szName, 0) != 0 && errno != ENOENT)
                {
                    OsPlatSetLastErrorFromErrno();
                    OS_LOG_DBG(OS_LOG_DEBUG, "DeleteFile failed...%s/%s", a_szPath, szName);
                    eossts = OS_STS_FAILURE;
                }
            }
            else
            {
                eossts = OS_STS_FAILURE;
            }
        }
    }
    return eossts;
}

// Removes everything inside the folder open at a_iDirFd (which it closes).
// The walk keeps one descriptor and a list of frames on the heap, not one
// call per level, so a tree of any depth that another user planted cannot
// exhaust the stack or the descriptors. Going back up, ".." must be the
// folder the walk came from, else the walk stops (the tree was moved under
// it). The first failure ends the walk and is returned.
EOSSTS DeleteContents(int a_iDirFd, const char* a_szPath)
{
    struct stat st;
    if (fstat(a_iDirFd, &st) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        close(a_iDirFd);
        return OS_STS_FAILURE;
    }
    std::vector<DeleteFrame> vframe;
    vframe.push_back(DeleteFrame{"", st.st_dev, st.st_ino, {}});
    int iDir = a_iDirFd;
    EOSSTS eossts = ClearFolder(iDir, st, &vframe.back(), a_szPath);
    while (eossts == OS_STS_SUCCESS)
    {
        DeleteFrame& frame = vframe.back();
        if (!frame.vstrSubfolders.empty())
        {
            std::string strName = std::move(frame.vstrSubfolders.back());
            frame.vstrSubfolders.pop_back();
            int iChild = openat(iDir, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (iChild < 0)
            {
                if (errno == ENOENT)
                {
                    continue; // gone meanwhile
                }
                OsPlatSetLastErrorFromErrno();
                eossts = OS_STS_FAILURE;
                break;
            }
            if (fstat(iChild, &st) != 0)
            {
                OsPlatSetLastErrorFromErrno();
                close(iChild);
                eossts = OS_STS_FAILURE;
                break;
            }
            close(iDir);
            iDir = iChild;
            vframe.push_back(DeleteFrame{std::move(strName), st.st_dev, st.st_ino, {}});
            eossts = ClearFolder(iDir, st, &vframe.back(), a_szPath);
            continue;
        }
        if (vframe.size() == 1)
        {
            break; // the top folder is empty
        }
        int iParent = openat(iDir, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const DeleteFrame& frameParent = vframe[vframe.size() - 2];
        if (iParent < 0 || fstat(iParent, &st) != 0 || st.st_dev != frameParent.dev || st.st_ino != frameParent.ino)
        {
            OS_LOG(OS_LOG_ERROR, "folder moved during the delete...<%s> <%s>", a_szPath, frame.strName.c_str());
            if (iParent >= 0)
            {
                close(iParent);
            }
            eossts = OS_STS_FAILURE;
            break;
        }
        close(iDir);
        iDir = iParent;
        if (unlinkat(iDir, frame.strName.c_str(), AT_REMOVEDIR) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG_DBG(OS_LOG_DEBUG, "RemoveDirectory failed...%s/%s", a_szPath, frame.strName.c_str());
            eossts = OS_STS_FAILURE;
        }
        vframe.pop_back();
    }
    close(iDir);
    return eossts;
}

// Every match of the pattern, "." and ".." excepted: the first failure, 0 when all went or none matched.
EOSSTS DeleteMatches(const char* a_szPattern, eosfiletype a_eosfiletype, bool a_blRecurse)
{
    OsFileInfo osfileinfo;
    EOSSTS eosstsResult = OS_STS_SUCCESS;
    uint32_t u32Overlong = OsFileFindOverlongCount();
    for (EOSSTS eossts = OsFileFindFirst(a_szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (std::strcmp(osfileinfo.szName, ".") == 0 || std::strcmp(osfileinfo.szName, "..") == 0)
        {
            continue;
        }
        EOSSTS eosstsOne = OsFileDelete(osfileinfo.szFullPath, a_eosfiletype, a_blRecurse, false);
        if (eosstsOne != OS_STS_SUCCESS && eosstsResult == OS_STS_SUCCESS)
        {
            eosstsResult = eosstsOne;
        }
    }
    OsFileFindClose(&osfileinfo);
    // A match the search left out (its full path did not fit) was not deleted.
    if (OsFileFindOverlongCount() != u32Overlong && eosstsResult == OS_STS_SUCCESS)
    {
        eosstsResult = OS_STS_FAILURE;
    }
    return eosstsResult;
}

// Deletes the entry of the open folder once its type (0 when missing) is the one asked for.
EOSSTS DeleteEntry(int a_iParent, const char* a_szName, const char* a_szPath, eosfiletype a_eosfiletype, int a_iType,
                   bool a_blRecurse)
{
    if (a_eosfiletype != a_iType)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    if (a_eosfiletype == OS_FILETYPE_FILE)
    {
        if (unlinkat(a_iParent, a_szName, 0) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG_DBG(OS_LOG_DEBUG, "DeleteFile failed...%s", a_szPath);
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
    if (a_eosfiletype != OS_FILETYPE_DIRECTORY)
    {
        return OS_STS_FAILURE;
    }
    if (a_blRecurse)
    {
        int iDir = openat(a_iParent, a_szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (iDir < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        EOSSTS eossts = DeleteContents(iDir, a_szPath);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    if (unlinkat(a_iParent, a_szName, AT_REMOVEDIR) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG_DBG(OS_LOG_DEBUG, "RemoveDirectory failed...%s", a_szPath);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsFileDelete(const char* a_szPath, eosfiletype a_eosfiletype, bool a_blRecurse, bool a_blWildcard)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    if (a_blWildcard)
    {
        return DeleteMatches(a_szPath, a_eosfiletype, a_blRecurse);
    }
    if (std::strchr(a_szPath, '*'))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "we don't support deleting with wildcards...");
        return OS_STS_BADARGUMENT;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "Delete: <%s> %d %d", a_szPath, static_cast<int>(a_eosfiletype),
               static_cast<int>(a_blRecurse));
    // A path that does not fit, or an empty one, deletes nothing: never the current folder.
    char szPath[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szPath) != OS_STS_SUCCESS)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    // The entry is reached through its parent folder, without following a
    // link planted on the way.
    char szName[OS_PATH_SIZE];
    int iParent = OsFileWalkParent(szPath, szName, sizeof(szName));
    struct stat st;
    int iType = 0;
    if (iParent >= 0 && fstatat(iParent, szName, &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        iType = S_ISDIR(st.st_mode) ? OS_FILETYPE_DIRECTORY
                : (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ? OS_FILETYPE_FILE
                                                              : OS_FILETYPE_SYSTEM;
    }
    EOSSTS eossts = DeleteEntry(iParent, szName, szPath, a_eosfiletype, iType, a_blRecurse);
    if (iParent >= 0)
    {
        close(iParent);
    }
    return eossts;
}
