// prepworkarea: prepares the shared data folder of the scanner programs. It
// starts the services for the company named on the command line (default
// layout otherwise), which creates the company's shared root folder with
// access open to every user, then stops them and deletes its own folder tree.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosstring.h"

#include <cstdio>

const char g_szOsServicesArguments[] =
    "<arguments>\n\t<uniquename>prepworkarea</uniquename>\n\t<entity>application</entity>\n</arguments>";

int main(int argc, char** argv)
{
    if (argc > 1)
    {
        // The name becomes a folder that is opened to every user and partly
        // deleted again: accept one plain path component only.
        if (!OsCfgIsFolderName(argv[1]))
        {
            std::fprintf(stderr,
                         "prepworkarea: the company name must be one plain folder name (no \"/\", \"\\\", \":\", "
                         "\"*\" or \"?\", not \".\" or \"..\", no control characters, at most 127 bytes, not "
                         "starting with \"-\"); nothing was done.\n");
            return 0;
        }
        SetEnv("TQV_COMPANYNAMESHORT", argv[1]);
    }
    SetEnv("TQV_FORCESETACCESS", "1");
    OsServicesStart(nullptr);
    char szUserRootDirectory[OS_PATH_SIZE] = {};
    if (g_poscfg)
    {
        const char* szItem = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_USERROOTDIRECTORY);
        if (szItem)
        {
            SStrCpy(szUserRootDirectory, sizeof(szUserRootDirectory), szItem);
        }
    }
    OsServicesStop();
    // Only a whole absolute path is deleted: a layout that failed leaves the
    // item empty, and an empty or relative path would name the current folder.
    if (szUserRootDirectory[0] == '/')
    {
        OsFileDelete(szUserRootDirectory, OS_FILETYPE_DIRECTORY, true, false);
    }
    return 0;
}
