/* The floor of the tool benchmark: the least C program that leaves the same
 * result as `prepworkarea NAME` (the company folder 0777 with an open default
 * ACL and its "common" folder), having made and removed the same per-run
 * folders. It logs nothing, as the tool does at its default level. */
#include <acl/libacl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* szAppData = getenv("TQV_APPDATADIR");
    char szRoot[4096];
    char szUserRoot[4096];
    char szUser[4096];
    char szLog[4096];
    char szCommon[4096];
    char szUserCommon[4096];
    snprintf(szRoot, sizeof(szRoot), "%s/%s", szAppData ? szAppData : "/var/lib", argc > 1 ? argv[1] : "tqv_tarvo");
    snprintf(szCommon, sizeof(szCommon), "%s/common", szRoot);
    snprintf(szUserRoot, sizeof(szUserRoot), "%s/prepworkarea", szRoot);
    snprintf(szUserCommon, sizeof(szUserCommon), "%s/common", szUserRoot);
    snprintf(szUser, sizeof(szUser), "%s/prepworkarea", szUserRoot);
    snprintf(szLog, sizeof(szLog), "%s/log.20260101000000000000", szUser);

    mkdir(szRoot, 0777);
    chmod(szRoot, 0777);
    acl_t acl = acl_from_text("u::rwx,g::rwx,o::rwx,m::rwx");
    acl_set_file(szRoot, ACL_TYPE_DEFAULT, acl);
    acl_free(acl);
    const char* aszMake[] = {szCommon, szUserRoot, szUserCommon, szUser, szLog};
    for (size_t i = 0; i < sizeof(aszMake) / sizeof(aszMake[0]); ++i)
    {
        mkdir(aszMake[i], 0777);
    }
    const char* aszRemove[] = {szLog, szUser, szUserCommon, szUserRoot};
    for (size_t i = 0; i < sizeof(aszRemove) / sizeof(aszRemove[0]); ++i)
    {
        rmdir(aszRemove[i]);
    }
    return 0;
}
