// Log-folder clean-up: every run of an owning program writes into a new
// "log.<time>" folder of its user folder. The run holds "log.lock" in its
// folder open without sharing for as long as its configuration lives; at the
// next start, folders whose newest log is an hour old and whose lock nobody
// holds are removed. The user folder lies in a tree every local user can
// write, so nothing here follows a symbolic link and nothing outside the
// program's own user folder is touched.
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"

#include "os_coscfgkeys.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
constexpr uint32_t s_u32Slots = 64;
constexpr int64_t s_i64StaleMs = 3600000;
// Folders of a log tree are shallow; a deeper tree is not walked further so
// that a planted deep tree cannot exhaust the stack.
constexpr int s_iMaxDepth = 16;

// The tracked work block: candidate folders, then the current folder and a lock path.
struct LogBackupBlock
{
    char aszFolder[s_u32Slots][512];
    char szCurrent[512];
    char szLockPath[512];
};
static_assert(sizeof(LogBackupBlock) == 33792);

void NewestBelow(OsFileInfo* a_posfileinfo, int a_iDepth)
{
    char szPattern[OS_PATH_SIZE];
    if (!OsCfgLayoutJoin(szPattern, a_posfileinfo->szFullPath, "*"))
    {
        return;
    }
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        if (osfileinfo.szName[0] == '.')
        {
            continue;
        }
        if (osfileinfo.eosfiletypeEntry == OS_FILETYPE_DIRECTORY)
        {
            // Searches report links as files, so this never leaves the tree.
            if (a_iDepth < s_iMaxDepth)
            {
                osfileinfo.timerecordModified = a_posfileinfo->timerecordModified;
                NewestBelow(&osfileinfo, a_iDepth + 1);
                a_posfileinfo->timerecordModified = osfileinfo.timerecordModified;
            }
        }
        else if (std::strstr(osfileinfo.szName, ".log") &&
                 OsTimeCompare(&osfileinfo.timerecordModified, &a_posfileinfo->timerecordModified) > 0)
        {
            a_posfileinfo->timerecordModified = osfileinfo.timerecordModified;
        }
    }
    OsFileFindClose(&osfileinfo);
}

// True when the folder is the user folder or below it, is reached without a
// symbolic link on the way, and belongs to this user. Anything else may have
// been planted by another user of the shared tree.
bool IsOwnLogParent(const char* a_szFolder, const char* a_szUserFolder)
{
    char szUser[OS_PATH_SIZE];
    OsFileCopyPath(szUser, sizeof(szUser), a_szUserFolder);
    size_t sizetUser = OsFileRemoveTrailingSlash(szUser);
    if (!sizetUser || std::strncmp(a_szFolder, szUser, sizetUser) != 0 ||
        (a_szFolder[sizetUser] != 0 && a_szFolder[sizetUser] != OS_FILE_SEPARATOR))
    {
        return false;
    }
    char szReal[PATH_MAX];
    if (!realpath(a_szFolder, szReal) || std::strcmp(szReal, a_szFolder) != 0)
    {
        return false;
    }
    struct stat st;
    return lstat(a_szFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}
} // namespace

void OsCfgLogFolderNewest(OsFileInfo* a_posfileinfo)
{
    if (!a_posfileinfo)
    {
        OS_LOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
        return;
    }
    NewestBelow(a_posfileinfo, 0);
}

void OsCfgLogBackup(COsCfgImpl* a_pimpl)
{
    // 1. The work block, as committed pages: they come zero-filled from the
    // kernel, so only the pages this run writes are touched (most runs find
    // no candidate and write one page), where a heap block would be cleared
    // whole at every start.
    auto* pblock = static_cast<LogBackupBlock*>(
        OsMemAlloc(sizeof(LogBackupBlock), __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1, nullptr));
    if (!pblock)
    {
        OS_LOG(OS_LOG_WARNING, "allocation failed...");
        return;
    }

    // 2. This run's lock: created, held without sharing and deleted when the
    // configuration goes.
    OsFileCopyPath(pblock->szCurrent, sizeof(pblock->szCurrent), a_pimpl->m_szLogDirectory);
    OsFileRemoveTrailingSlash(pblock->szCurrent);
    if (!pblock->szCurrent[0] ||
        !OsCfgPathJoin(pblock->szLockPath, sizeof(pblock->szLockPath), pblock->szCurrent, "log.lock"))
    {
        pblock->szCurrent[0] = 0; // no lock, and no clean-up below
    }
    if (!a_pimpl->m_posfileLogLock)
    {
        a_pimpl->m_posfileLogLock = new (std::nothrow) COsFile;
    }
    if (!a_pimpl->m_posfileLogLock)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
    }
    else if (pblock->szCurrent[0])
    {
        EOSSTS eossts = a_pimpl->m_posfileLogLock->Open(pblock->szLockPath, OS_FILEOPEN_TEMPORARY,
                                                       OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_WARNING, "Open failed...%d <%s>", static_cast<int>(eossts), pblock->szLockPath);
        }
    }

    // 3. -1 keeps every old folder.
    const char* szLogBackup = a_pimpl->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGBACKUP);
    if (!pblock->szCurrent[0] || std::strtol(szLogBackup, OsCfgEndPtr(), 0) == -1)
    {
        OS_MEM_FREE(pblock);
        return;
    }

    // 4. The candidates: "log.*" folders beside this run's one.
    char szParent[OS_PATH_SIZE];
    SStrCpy(szParent, sizeof(szParent), pblock->szCurrent);
    for (int ii = 0; ii < 2; ++ii)
    {
        size_t sizetDirectory = 0;
        char* szName = nullptr;
        OsFilePathSplit(szParent, &sizetDirectory, &szName);
        if (ii == 1 && !std::strstr(szName, "log."))
        {
            break;
        }
        szParent[sizetDirectory] = 0;
    }
    if (!IsOwnLogParent(szParent, a_pimpl->m_szUserDirectory))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "log clean-up skipped...<%s>", szParent);
        OS_MEM_FREE(pblock);
        return;
    }
    char szPattern[OS_PATH_SIZE];
    if (!OsCfgLayoutJoin(szPattern, szParent, "log.*"))
    {
        OS_MEM_FREE(pblock);
        return;
    }

    uint32_t u32Recorded = 0;
    OsTimeRecord timerecordNow;
    OsTimeGetUtc(&timerecordNow, nullptr);
    OsFileInfo osfileinfo;
    for (EOSSTS eossts = OsFileFindFirst(szPattern, &osfileinfo); eossts == OS_STS_SUCCESS;
         eossts = OsFileFindNext(&osfileinfo))
    {
        // This run's own folder is never a candidate: it is not walked.
        if (osfileinfo.eosfiletypeEntry != OS_FILETYPE_DIRECTORY ||
            std::strcmp(osfileinfo.szFullPath, pblock->szCurrent) == 0)
        {
            continue;
        }
        OsCfgLogFolderNewest(&osfileinfo);
        if (OsTimeCompare(&timerecordNow, &osfileinfo.timerecordModified) >= s_i64StaleMs)
        {
            SStrCpy(pblock->aszFolder[u32Recorded % s_u32Slots], sizeof(pblock->aszFolder[0]), osfileinfo.szFullPath);
            ++u32Recorded;
        }
    }
    OsFileFindClose(&osfileinfo);

    // 5. A folder whose lock another process holds is still in use. The lock
    // is kept while the folder goes, so that a second cleaner skips it.
    uint32_t u32Folders = u32Recorded < s_u32Slots ? u32Recorded : s_u32Slots;
    for (uint32_t ii = 0; ii < u32Folders; ++ii)
    {
        const char* szFolder = pblock->aszFolder[ii];
        if (!szFolder[0])
        {
            continue;
        }
        // Without its lock's path the folder's use cannot be told: it stays.
        if (!OsCfgPathJoin(pblock->szLockPath, sizeof(pblock->szLockPath), szFolder, "log.lock"))
        {
            continue;
        }
        COsFile osfileLock;
        if (osfileLock.Open(pblock->szLockPath, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE) ==
            OS_STS_SHARINGVIOLATION)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "log folder in use...<%s>", szFolder);
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "removing old log folder...<%s>", szFolder);
        OsFileDelete(szFolder, OS_FILETYPE_DIRECTORY, true, false);
        osfileLock.Close();
    }

    // 6.
    OS_MEM_FREE(pblock);
}
