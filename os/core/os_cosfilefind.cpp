// Directory searches and existence tests. Entries are described from lstat:
// a symbolic link is reported as a file and never followed. Patterns match
// the last path component case-sensitively, as the file system compares names.
#include "os_cosfileimpl.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

namespace
{
// Entries this thread's searches left out because their full path did not fit.
thread_local uint32_t t_u32Overlong = 0;

// An open search: the folder being read and the pattern of its entries.
struct OsFileSearch
{
    DIR* pdir = nullptr;           // null: a single entry was found, no more follow
    std::string strDirectory;      // the folder as given ("." when none), for lstat
    std::string strDirectoryFull;  // its absolute form, for the entries' full paths
    std::string strPattern;
};

// Only "*" and "?" are wildcards; every other character, "[" included, stands for itself.
bool HasWildcard(const char* a_szText)
{
    return std::strpbrk(a_szText, "*?") != nullptr;
}

// "*" matches any run (also empty), "?" any one character. Iterative with one
// backtrack point: linear in the name for each "*", never recursive.
bool MatchesPattern(const char* a_szPattern, const char* a_szName)
{
    const char* szStar = nullptr;
    const char* szResume = nullptr;
    while (*a_szName)
    {
        if (*a_szPattern == '*')
        {
            szStar = a_szPattern++;
            szResume = a_szName;
        }
        else if (*a_szPattern == '?')
        {
            // One character: a UTF-8 lead byte with its continuation bytes.
            ++a_szPattern;
            ++a_szName;
            while ((static_cast<unsigned char>(*a_szName) & 0xc0) == 0x80)
            {
                ++a_szName;
            }
        }
        else if (*a_szPattern && *a_szPattern == *a_szName)
        {
            ++a_szPattern;
            ++a_szName;
        }
        else if (szStar)
        {
            a_szPattern = szStar + 1;
            a_szName = ++szResume;
        }
        else
        {
            return false;
        }
    }
    while (*a_szPattern == '*')
    {
        ++a_szPattern;
    }
    return *a_szPattern == 0;
}

// Fills the record of one entry: false, with a log line and the record
// untouched, when the entry's full path does not fit the record. Such an
// entry is never handed out: an empty or cut full path would name another
// place (an empty one joined to "/*" lists the root).
bool FillInfo(OsFileInfo* a_posfileinfo, const OsFileSearch& a_search, const char* a_szName, const struct stat& a_st)
{
    std::string strFull = a_search.strDirectoryFull;
    if (strFull.empty() || strFull.back() != OS_FILE_SEPARATOR)
    {
        strFull += OS_FILE_SEPARATOR;
    }
    strFull += a_szName;
    if (strFull.size() >= sizeof(a_posfileinfo->szFullPath))
    {
        OS_LOG(OS_LOG_ERROR, "path does not fit...<%s> <%s>", a_search.strDirectoryFull.c_str(), a_szName);
        ++t_u32Overlong;
        return false;
    }
    SStrCpy(a_posfileinfo->szName, sizeof(a_posfileinfo->szName), a_szName);
    size_t ii = 0;
    for (; a_szName[ii] && ii + 1 < sizeof(a_posfileinfo->szNameLower); ++ii)
    {
        a_posfileinfo->szNameLower[ii] = static_cast<char>(std::tolower(static_cast<unsigned char>(a_szName[ii])));
    }
    a_posfileinfo->szNameLower[ii] = 0;
    SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), strFull.c_str());
    a_posfileinfo->u32Size = static_cast<uint32_t>(a_st.st_size);
    a_posfileinfo->eosfiletypeEntry = S_ISDIR(a_st.st_mode)                         ? OS_FILETYPE_DIRECTORY
                                      : (S_ISREG(a_st.st_mode) || S_ISLNK(a_st.st_mode)) ? OS_FILETYPE_FILE
                                                                                        : OS_FILETYPE_SYSTEM;
    a_posfileinfo->eosfileaccessEntry = (a_st.st_mode & 0222) ? OS_FILEACCESS_READWRITE : OS_FILEACCESS_READ;
    OsFileRecordFromTimespec(a_st.st_atim, &a_posfileinfo->timerecordAccessed);
    OsFileRecordFromTimespec(a_st.st_mtim, &a_posfileinfo->timerecordModified);
    return true;
}

// The next entry of the folder that matches the pattern: 0, or 257 at the end.
EOSSTS NextMatch(OsFileInfo* a_posfileinfo, OsFileSearch* a_psearch)
{
    if (!a_psearch->pdir)
    {
        return OS_STS_FILENOTFOUND;
    }
    while (struct dirent* pdirent = readdir(a_psearch->pdir))
    {
        // As on the system this stands in for, "*" also matches ".", ".." and dot files.
        if (!MatchesPattern(a_psearch->strPattern.c_str(), pdirent->d_name))
        {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(a_psearch->pdir), pdirent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            continue; // removed meanwhile
        }
        if (FillInfo(a_posfileinfo, *a_psearch, pdirent->d_name, st))
        {
            return OS_STS_SUCCESS;
        }
    }
    return OS_STS_FILENOTFOUND;
}

void CloseSearch(OsFileInfo* a_posfileinfo)
{
    auto* psearch = static_cast<OsFileSearch*>(a_posfileinfo->pvSearch);
    if (psearch)
    {
        if (psearch->pdir)
        {
            closedir(psearch->pdir);
        }
        delete psearch;
    }
    a_posfileinfo->pvSearch = nullptr;
}
} // namespace

EOSSTS OsFileFindFirst(const char* a_szPath, OsFileInfo* a_posfileinfo)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is null...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_posfileinfo)
    {
        OS_LOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
        return OS_STS_BADARGUMENT;
    }
    char szPath[OS_PATH_SIZE];
    OsFileCopyPath(szPath, sizeof(szPath), a_szPath);
    OsFileRemoveTrailingSlash(szPath);
    std::memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    if (!szPath[0])
    {
        return OS_STS_FILENOTFOUND;
    }

    auto* psearch = new OsFileSearch;
    char* szSlash = std::strrchr(szPath, OS_FILE_SEPARATOR);
    const char* szName = szPath;
    if (!szSlash)
    {
        psearch->strDirectory.push_back('.');
    }
    else if (szSlash == szPath)
    {
        psearch->strDirectory.push_back(OS_FILE_SEPARATOR);
        szName = szSlash + 1;
    }
    else
    {
        psearch->strDirectory.assign(szPath, static_cast<size_t>(szSlash - szPath));
        szName = szSlash + 1;
    }
    char szFull[OS_PATH_SIZE];
    if (OsFileGetFullPathName(szFull, sizeof(szFull), psearch->strDirectory.c_str()) != OS_STS_SUCCESS)
    {
        delete psearch;
        return OS_STS_FILENOTFOUND;
    }
    psearch->strDirectoryFull = szFull;

    EOSSTS eossts;
    if (!szName[0])
    {
        // The root itself.
        struct stat st;
        eossts = lstat("/", &st) == 0 ? OS_STS_SUCCESS : OS_STS_FILENOTFOUND;
        if (eossts == OS_STS_SUCCESS)
        {
            psearch->strDirectoryFull.clear();
            FillInfo(a_posfileinfo, *psearch, "", st);
            SStrCpy(a_posfileinfo->szFullPath, sizeof(a_posfileinfo->szFullPath), "/");
        }
    }
    else if (HasWildcard(szName))
    {
        psearch->strPattern = szName;
        psearch->pdir = opendir(psearch->strDirectory.c_str());
        eossts = psearch->pdir ? NextMatch(a_posfileinfo, psearch) : OS_STS_FILENOTFOUND;
    }
    else
    {
        // A plain path: the entry itself (a folder is found, not listed).
        struct stat st;
        eossts = lstat(szPath, &st) == 0 ? OS_STS_SUCCESS : OS_STS_FILENOTFOUND;
        if (eossts == OS_STS_SUCCESS && !FillInfo(a_posfileinfo, *psearch, szName, st))
        {
            eossts = OS_STS_FILENOTFOUND;
        }
    }
    a_posfileinfo->pvSearch = psearch;
    if (eossts != OS_STS_SUCCESS)
    {
        CloseSearch(a_posfileinfo);
        OsPlatSetLastError(0);
    }
    return eossts;
}

EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo)
{
    if (!a_posfileinfo)
    {
        OS_LOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
        return OS_STS_BADARGUMENT;
    }
    auto* psearch = static_cast<OsFileSearch*>(a_posfileinfo->pvSearch);
    if (!psearch)
    {
        return OS_STS_FILENOTFOUND;
    }
    EOSSTS eossts = NextMatch(a_posfileinfo, psearch);
    if (eossts != OS_STS_SUCCESS)
    {
        CloseSearch(a_posfileinfo);
    }
    return eossts;
}

EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo)
{
    if (!a_posfileinfo)
    {
        OS_LOG(OS_LOG_ERROR, "a_posfileinfo is NULL...");
        return OS_STS_BADARGUMENT;
    }
    CloseSearch(a_posfileinfo);
    std::memset(a_posfileinfo, 0, sizeof(*a_posfileinfo));
    return OS_STS_SUCCESS;
}

uint32_t OsFileFindOverlongCount()
{
    return t_u32Overlong;
}

bool OsFileExists(const char* a_szPath)
{
    if (!a_szPath)
    {
        OS_LOG(OS_LOG_ERROR, "a_szFilename is NULL");
        return false;
    }
    char szPath[OS_PATH_SIZE];
    OsFileCopyPath(szPath, sizeof(szPath), a_szPath);
    OsFileRemoveTrailingSlash(szPath);
    struct stat st;
    return szPath[0] && lstat(szPath, &st) == 0;
}
