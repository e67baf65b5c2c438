// Open access for shared folders, files and named objects.
#include "os_coscfg.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"

#include "os_platidentity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{
// A default ACL granting read, write and search to owner, group and others:
// files and folders created inside inherit it, so they stay open to every
// user whatever the creator's umask (no execute bit reaches a file created
// with mode 0666).
bool SetOpenDefaultAcl(const char* a_szPath)
{
    acl_t acl = acl_from_text("u::rwx,g::rwx,o::rwx,m::rwx");
    if (!acl)
    {
        return false;
    }
    bool blDone = acl_set_file(a_szPath, ACL_TYPE_DEFAULT, acl) == 0;
    acl_free(acl);
    return blDone;
}

// The three records of a running services start; zero (apply nothing) otherwise.
OsSecurityAttributes s_ossecurityFile{};
OsSecurityAttributes s_ossecurityEvent{};
OsSecurityAttributes s_ossecurityMutex{};
} // namespace

EOSSTS OsCfgSecurityCreate(const char*)
{
    s_ossecurityFile = OsSecurityAttributes{0777, 0666, true};
    s_ossecurityEvent = OsSecurityAttributes{0, 0666, false};
    s_ossecurityMutex = OsSecurityAttributes{0, 0666, false};
    return OS_STS_SUCCESS;
}

void OsCfgSecurityFree()
{
    s_ossecurityFile = OsSecurityAttributes{};
    s_ossecurityEvent = OsSecurityAttributes{};
    s_ossecurityMutex = OsSecurityAttributes{};
}

const OsSecurityAttributes* OsCfgGetFileSecurityAttributes()
{
    return &s_ossecurityFile;
}

const OsSecurityAttributes* OsCfgGetEventSecurityAttributes()
{
    return &s_ossecurityEvent;
}

const OsSecurityAttributes* OsCfgGetMutexSecurityAttributes()
{
    return &s_ossecurityMutex;
}

EOSSTS OsCfgSecurityApply(const OsSecurityAttributes* a_possecurity, const char* a_szPath)
{
    if (!a_possecurity || !a_szPath)
    {
        return OS_STS_SUCCESS;
    }
    // Open without following a link, then change the object through its descriptor.
    int iFd = open(a_szPath, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_STS_FAILURE;
    }
    struct stat st;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (fstat(iFd, &st) != 0 || S_ISLNK(st.st_mode))
    {
        eossts = OS_STS_FAILURE;
    }
    else
    {
        uint32_t u32Mode = S_ISDIR(st.st_mode) ? a_possecurity->u32DirectoryMode : a_possecurity->u32FileMode;
        char szProc[64];
        snprintf(szProc, sizeof(szProc), "/proc/self/fd/%d", iFd);
        if (u32Mode && chmod(szProc, u32Mode) != 0)
        {
            OsPlatSetLastErrorFromErrno();
            eossts = OS_STS_FAILURE;
        }
        else if (S_ISDIR(st.st_mode) && a_possecurity->blDefaultAcl && !SetOpenDefaultAcl(szProc))
        {
            OsPlatSetLastErrorFromErrno();
            eossts = OS_STS_FAILURE;
        }
    }
    close(iFd);
    return eossts;
}

EOSSTS OsCfgSetPathAccess(const char* a_szPath, int32_t a_i32Mode)
{
    if (a_i32Mode != 3 || OsPlatIdentityGet().u32VersionCode <= 7)
    {
        return OS_STS_SUCCESS;
    }
    if (!a_szPath)
    {
        return OS_STS_FAILURE;
    }
    char szPath[OS_PATH_SIZE];
    SStrCpy(szPath, sizeof(szPath), a_szPath);
    OsFileRemoveTrailingSlash(szPath);
    if (!s_ossecurityFile.u32DirectoryMode)
    {
        return OS_STS_FAILURE; // no descriptor: the services are not started
    }
    return OsCfgSecurityApply(&s_ossecurityFile, szPath);
}
