// Where the scanner service publishes its lists, and whether this process is
// that service.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosstring.h"

#include <cctype>
#include <cstring>
#include <string>

void OsUsbListsFolder(char* a_szOut, size_t a_sizetOut, bool a_blShared, bool a_blCreate)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return;
    }
    a_szOut[0] = 0;
    if (!g_poscfg)
    {
        return;
    }
    const char* szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, a_blShared ? OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED
                                                                       : OS_CFGKEY_ROOTCOMMONDIRECTORY);
    if (!szRoot || !szRoot[0])
    {
        return;
    }
    // Formatted in one step so that a root that does not fit leaves the path
    // empty: appending piece by piece would go on from an emptied buffer and
    // give a path relative to the current folder.
    if (SStrPrintf(a_szOut, a_sizetOut, "%s/vqscannerservice/lists", szRoot) < 0)
    {
        a_szOut[0] = 0;
        return;
    }
    OsFileNormalizeSlashes(a_szOut, OS_FILE_SEPARATOR);
    if (a_blCreate)
    {
        OsFileCreateDirectory(a_szOut, OsCfgGetFileSecurityAttributes());
    }
}

void OsUsbListsFile(char* a_szOut, size_t a_sizetOut, const char* a_szName, bool a_blShared, bool a_blCreate)
{
    if (!a_szOut || a_sizetOut == 0)
    {
        return;
    }
    a_szOut[0] = 0;
    if (!a_szName || !OsFileIsPlainComponent(a_szName))
    {
        return;
    }
    OsUsbListsFolder(a_szOut, a_sizetOut, a_blShared, a_blCreate);
    if (a_szOut[0] && SStrCatf(a_szOut, a_sizetOut, "/%s", a_szName) < 0)
    {
        a_szOut[0] = 0;
    }
}

bool OsUsbIsServiceProcess()
{
    const char* szApplication = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION) : nullptr;
    if (!szApplication)
    {
        return false;
    }
    std::string strLower(szApplication);
    for (char& ch : strLower)
    {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return strLower.find("vqscannerservice") != std::string::npos || strLower.find("qumtst") != std::string::npos;
}
