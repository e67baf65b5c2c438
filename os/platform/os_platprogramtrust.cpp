// The trust check of program files named from outside.
#include "os_platprogramtrust.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace
{
// Root or this process's user: who may write what we start anyway.
bool IsOwnAccount(uid_t a_uid)
{
    return a_uid == 0 || a_uid == geteuid();
}

// The write bit of an ACL entry, as limited by the mask where one applies.
bool EntryWrites(acl_entry_t a_aclentry, bool a_blMaskWrites)
{
    acl_permset_t aclpermset = nullptr;
    return acl_get_permset(a_aclentry, &aclpermset) == 0 && acl_get_perm(aclpermset, ACL_WRITE) == 1 &&
           a_blMaskWrites;
}

// Whether the extended access-control list of the path lets a user other
// than root or this process's user write it: a named-user entry of such a
// user, a named-group entry of a group other than root, or the owning
// group's entry when that group is not root, each only as far as the mask
// lets through. The owner's and the others' entries are the mode's bits,
// checked by the caller. An entry that cannot be read counts as writable.
bool AclLetsOthersWrite(acl_t a_acl, gid_t a_gidOwner)
{
    // The mask first: it bounds every entry of the group class.
    bool blMaskWrites = true;
    acl_entry_t aclentry = nullptr;
    for (int iWhich = ACL_FIRST_ENTRY; acl_get_entry(a_acl, iWhich, &aclentry) == 1; iWhich = ACL_NEXT_ENTRY)
    {
        acl_tag_t acltag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(aclentry, &acltag) == 0 && acltag == ACL_MASK)
        {
            blMaskWrites = EntryWrites(aclentry, true);
        }
    }
    for (int iWhich = ACL_FIRST_ENTRY; acl_get_entry(a_acl, iWhich, &aclentry) == 1; iWhich = ACL_NEXT_ENTRY)
    {
        acl_tag_t acltag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(aclentry, &acltag) != 0)
        {
            return true;
        }
        bool blOthersWrite = false;
        if (acltag == ACL_USER || acltag == ACL_GROUP)
        {
            void* pvQualifier = acl_get_qualifier(aclentry);
            if (!pvQualifier)
            {
                return true;
            }
            const bool blOwnAccount = acltag == ACL_USER ? IsOwnAccount(*static_cast<uid_t*>(pvQualifier))
                                                         : *static_cast<gid_t*>(pvQualifier) == 0;
            acl_free(pvQualifier);
            blOthersWrite = !blOwnAccount && EntryWrites(aclentry, blMaskWrites);
        }
        else if (acltag == ACL_GROUP_OBJ)
        {
            blOthersWrite = a_gidOwner != 0 && EntryWrites(aclentry, blMaskWrites);
        }
        if (blOthersWrite)
        {
            return true;
        }
    }
    return false;
}

// Owned by root or this process's user, and writable by no one else, neither
// through the mode nor through an access-control list. With an extended list
// the mode's group bits are the mask, not the owning group's right, so the
// group class is judged from the list's entries instead. The path is a file
// or folder reached through protected folders only, so nobody can swap it
// for a link between the lstat and the reading of its list. False with the
// reason ("writable by other users" and how) otherwise.
bool IsProtected(const char* a_szPath, const struct stat& a_stat, std::string* a_pstrWhy)
{
    if (!IsOwnAccount(a_stat.st_uid) || (a_stat.st_mode & S_IWOTH))
    {
        *a_pstrWhy = "writable by other users";
        return false;
    }
    const int iExtended = acl_extended_file_nofollow(a_szPath);
    if (iExtended == 0 || (iExtended < 0 && errno == ENOTSUP))
    {
        // No list beyond the mode (or a file system without lists).
        if ((a_stat.st_mode & S_IWGRP) && a_stat.st_gid != 0)
        {
            *a_pstrWhy = "writable by other users";
            return false;
        }
        return true;
    }
    acl_t acl = iExtended == 1 ? acl_get_file(a_szPath, ACL_TYPE_ACCESS) : nullptr;
    if (!acl)
    {
        *a_pstrWhy = "access-control list unreadable";
        return false;
    }
    const bool blOthersWrite = AclLetsOthersWrite(acl, a_stat.st_gid);
    acl_free(acl);
    if (blOthersWrite)
    {
        *a_pstrWhy = "writable by other users through its access-control list";
        return false;
    }
    return true;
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
    std::string strWhy;
    if (lstat("/", &st) != 0 || !IsProtected("/", st, &strWhy))
    {
        *a_pstrWhy = "folder " + strWhy + ": /";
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
        if (!IsProtected(strDone.c_str(), st, &strWhy))
        {
            *a_pstrWhy = "folder " + strWhy + ": " + strDone;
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
    std::string strWhyFile;
    if (!IsProtected(strReal.c_str(), st, &strWhyFile))
    {
        *pstrWhy = "file " + strWhyFile;
        return false;
    }
    return true;
}
