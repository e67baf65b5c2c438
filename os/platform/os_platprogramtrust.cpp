// The trust check of program files named from outside.
#include "os_platprogramtrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace
{
// Owned by root or this process's user, and writable by no one else.
bool IsProtected(const struct stat& a_stat)
{
    if (a_stat.st_uid != 0 && a_stat.st_uid != geteuid())
    {
        return false;
    }
    if (S_ISLNK(a_stat.st_mode))
    {
        return true; // a link's own mode means nothing; its folder is checked
    }
    if (a_stat.st_mode & S_IWOTH)
    {
        return false;
    }
    return !(a_stat.st_mode & S_IWGRP) || a_stat.st_gid == 0;
}

// Every folder above the path, from its parent up to "/", is protected.
bool FoldersProtected(const std::string& a_strPath, std::string* a_pstrWhy)
{
    std::string strFolder = a_strPath;
    while (true)
    {
        size_t pos = strFolder.find_last_of('/');
        if (pos == std::string::npos)
        {
            return true;
        }
        strFolder = pos == 0 ? std::string("/") : strFolder.substr(0, pos);
        struct stat st;
        if (lstat(strFolder.c_str(), &st) != 0)
        {
            *a_pstrWhy = "folder not found: " + strFolder;
            return false;
        }
        if (!IsProtected(st))
        {
            *a_pstrWhy = "folder writable by other users: " + strFolder;
            return false;
        }
        if (strFolder == "/")
        {
            return true;
        }
    }
}
} // namespace

bool OsPlatProgramIsTrusted(const char* a_szPath, std::string* a_pstrWhy)
{
    std::string strWhy;
    std::string* pstrWhy = a_pstrWhy ? a_pstrWhy : &strWhy;
    if (!a_szPath || a_szPath[0] != '/')
    {
        *pstrWhy = "not an absolute path";
        return false;
    }
    char szReal[PATH_MAX];
    if (!realpath(a_szPath, szReal))
    {
        *pstrWhy = "not found";
        return false;
    }
    struct stat st;
    if (stat(szReal, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    {
        *pstrWhy = "not an executable file";
        return false;
    }
    if (!IsProtected(st))
    {
        *pstrWhy = "file writable by other users";
        return false;
    }
    // The folders of the path as written (a link on the way is replaceable
    // by whoever may write its folder) and of the file itself.
    return FoldersProtected(a_szPath, pstrWhy) && FoldersProtected(szReal, pstrWhy);
}
