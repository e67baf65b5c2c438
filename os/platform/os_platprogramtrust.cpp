// The trust check of program files named from outside.
#include "os_platprogramtrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace
{
// Owned by root or this process's user, and writable by no one else.
bool IsProtected(const struct stat& a_stat)
{
    if (a_stat.st_uid != 0 && a_stat.st_uid != geteuid())
    {
        return false;
    }
    if (a_stat.st_mode & S_IWOTH)
    {
        return false;
    }
    return !(a_stat.st_mode & S_IWGRP) || a_stat.st_gid == 0;
}

// Resolves the absolute path component by component as the kernel does,
// following links, into the real path of what it names; every folder passed
// through on the way (also those holding links of a chain, which whoever may
// write them could replace between this check and the start) is protected.
bool ResolveProtected(const std::string& a_strPath, std::string* a_pstrReal, std::string* a_pstrWhy)
{
    constexpr int OS_TRUST_MAXLINKS = 40;
    std::vector<std::string> vstrPending; // components still to walk, last one first
    auto Push = [&vstrPending](const std::string& a_str)
    {
        std::vector<std::string> vstr;
        size_t pos = 0;
        while (pos <= a_str.size())
        {
            size_t posEnd = a_str.find('/', pos);
            posEnd = posEnd == std::string::npos ? a_str.size() : posEnd;
            if (posEnd > pos)
            {
                vstr.push_back(a_str.substr(pos, posEnd - pos));
            }
            pos = posEnd + 1;
        }
        vstrPending.insert(vstrPending.end(), vstr.rbegin(), vstr.rend());
    };
    struct stat st;
    if (lstat("/", &st) != 0 || !IsProtected(st))
    {
        *a_pstrWhy = "folder writable by other users: /";
        return false;
    }
    std::string strDone; // the real path walked so far; empty for "/"
    int iLinks = 0;
    Push(a_strPath);
    while (!vstrPending.empty())
    {
        std::string strName = vstrPending.back();
        vstrPending.pop_back();
        if (strName == ".")
        {
            continue;
        }
        if (strName == "..")
        {
            strDone.erase(std::min(strDone.size(), strDone.find_last_of('/')));
            continue;
        }
        std::string strNext = strDone + "/" + strName;
        if (lstat(strNext.c_str(), &st) != 0)
        {
            *a_pstrWhy = "not found";
            return false;
        }
        if (S_ISLNK(st.st_mode))
        {
            char szTarget[PATH_MAX];
            ssize_t ssLength = readlink(strNext.c_str(), szTarget, sizeof(szTarget) - 1);
            if (++iLinks > OS_TRUST_MAXLINKS || ssLength <= 0)
            {
                *a_pstrWhy = "not found";
                return false;
            }
            szTarget[ssLength] = '\0';
            if (szTarget[0] == '/')
            {
                strDone.clear();
            }
            Push(szTarget);
            continue;
        }
        strDone = strNext;
        if (vstrPending.empty())
        {
            break; // the file itself, checked by the caller
        }
        if (!S_ISDIR(st.st_mode))
        {
            *a_pstrWhy = "not found";
            return false;
        }
        if (!IsProtected(st))
        {
            *a_pstrWhy = "folder writable by other users: " + strDone;
            return false;
        }
    }
    *a_pstrReal = strDone.empty() ? std::string("/") : strDone;
    return true;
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
    std::string strReal;
    if (!ResolveProtected(a_szPath, &strReal, pstrWhy))
    {
        return false;
    }
    struct stat st;
    if (stat(strReal.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
    {
        *pstrWhy = "not an executable file";
        return false;
    }
    if (!IsProtected(st))
    {
        *pstrWhy = "file writable by other users";
        return false;
    }
    return true;
}
