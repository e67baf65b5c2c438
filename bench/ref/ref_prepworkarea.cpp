// Reference for the tool benchmark: the least program that leaves the same
// result as `prepworkarea NAME` (the company folder 0777 with an open default
// ACL and its "common" folder), having made and removed the same per-run
// folders. It logs nothing, as the tool does at its default level.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* szAppData = std::getenv("TQV_APPDATADIR");
    std::string strRoot = std::string(szAppData ? szAppData : "/var/lib") + "/" + (argc > 1 ? argv[1] : "tqv_tarvo");
    mkdir(strRoot.c_str(), 0777);
    chmod(strRoot.c_str(), 0777);
    acl_t acl = acl_from_text("u::rwx,g::rwx,o::rwx,m::rwx");
    acl_set_file(strRoot.c_str(), ACL_TYPE_DEFAULT, acl);
    acl_free(acl);
    const std::string strUserRoot = strRoot + "/prepworkarea";
    const std::string strUser = strUserRoot + "/prepworkarea";
    const std::string strLog = strUser + "/log.20260101000000000000";
    for (const std::string& strFolder : {strRoot + "/common", strUserRoot, strUserRoot + "/common", strUser, strLog})
    {
        mkdir(strFolder.c_str(), 0777);
    }
    for (const std::string& strFolder : {strLog, strUser, strUserRoot + "/common", strUserRoot})
    {
        rmdir(strFolder.c_str());
    }
    return 0;
}
