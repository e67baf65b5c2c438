// Module paths, the locked full-path conversion and the TWAIN data source
// manager's location.
#include "os_coscfg.h"

#include "os_coscfglayoutpath.h"
#include "os_coslog.h"
#include "os_cosfile.h"
#include "os_cossync.h"
#include "os_cosstring.h"
#include "os_platfolder.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Held only while the absolute form is built; the copy into the caller's buffer works on a local
// string and needs no lock.
OsSpinWord s_u32FullPathLock{0};

// Lexical absolute form: "." and ".." resolved, no link followed.
std::string AbsoluteLexical(const char* a_szName)
{
    // Backslashes become separators, and a relative or empty name is put behind the current
    // folder: with "/home/u" current, "..\x" becomes "/home/u/../x" and ends as "/home/x".
    std::string strInput(a_szName);
    for (char& ch : strInput)
    {
        if (ch == '\\')
        {
            ch = '/';
        }
    }
    if (strInput.empty() || strInput[0] != '/')
    {
        char szCwd[4096];
        if (!getcwd(szCwd, sizeof(szCwd)))
        {
            // Empty can only mean this failure, since a path that resolves to nothing comes back
            // as "/".
            return std::string();
        }
        strInput = std::string(szCwd) + "/" + strInput;
    }
    // Serves as a stack: "/a/./b/../c" pushes a and b, pops b, then pushes c, giving "/a/c". A
    // ".." at the root has nothing to pop and is dropped.
    std::vector<std::string> vstrPart;
    size_t sizetStart = 0;
    while (sizetStart <= strInput.size())
    {
        size_t sizetSlash = strInput.find('/', sizetStart);
        // Without a further slash the count is huge and substr clamps it to the end of the text; a
        // trailing slash yields one empty part, skipped below.
        std::string strPart = strInput.substr(sizetStart, sizetSlash - sizetStart);
        if (strPart == "..")
        {
            if (!vstrPart.empty())
            {
                vstrPart.pop_back();
            }
        }
        else if (!strPart.empty() && strPart != ".")
        {
            vstrPart.push_back(strPart);
        }
        if (sizetSlash == std::string::npos)
        {
            break;
        }
        sizetStart = sizetSlash + 1;
    }
    std::string strOut;
    for (const std::string& strPart : vstrPart)
    {
        strOut += "/" + strPart;
    }
    return strOut.empty() ? "/" : strOut;
}
} // namespace

// Returns 0 on failure, otherwise the length without the terminator. For "/a/b" a buffer of 5
// gives 4, while a buffer of 4 stays unwritten and gives 5, so callers must treat any result at or
// above their buffer size as failure.
size_t LockGetFullPathName(const char* a_szName, size_t a_sizetOut, char* a_szOut)
{
    if (!a_szName || !a_szOut)
    {
        return 0;
    }
    // The result depends on the process's current folder.
    OsSpinLock(&s_u32FullPathLock);
    std::string strFull = AbsoluteLexical(a_szName);
    OsSpinUnlock(&s_u32FullPathLock);
    if (strFull.empty())
    {
        return 0;
    }
    if (strFull.size() + 1 > a_sizetOut)
    {
        return strFull.size() + 1; // the size needed, as the platform reports it
    }
    std::memcpy(a_szOut, strFull.c_str(), strFull.size() + 1);
    return strFull.size();
}

// Failure is shown only by an empty a_szOut; a_blLog merely decides whether it is also logged.
void OsCfgGetModuleFileName(void* a_pvModule, char* a_szOut, size_t a_sizetOut, bool a_blLog)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    a_szOut[0] = 0;
    char szModule[4096] = {};
    bool blFound = false;
    // The program's own handle is needed for comparison because its link map carries an empty
    // name. The reference taken here is given back by dlclose below.
    void* pvMain = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!a_pvModule || a_pvModule == pvMain)
    {
        blFound = OsPlatModulePath(szModule, sizeof(szModule));
    }
    else
    {
        // A handle a host stored: the file of that loaded library.
        struct link_map* plinkmap = nullptr;
        if (dlinfo(a_pvModule, RTLD_DI_LINKMAP, &plinkmap) == 0 && plinkmap && plinkmap->l_name)
        {
            SStrCpy(szModule, sizeof(szModule), plinkmap->l_name);
            blFound = szModule[0] != 0;
        }
    }
    if (pvMain)
    {
        dlclose(pvMain);
    }
    if (!blFound)
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_WARNING, "GetModuleFileNameW failed...");
        }
        return;
    }
    char szFull[OS_PATH_SIZE];
    size_t sizetFull = LockGetFullPathName(szModule, sizeof(szFull), szFull);
    if (sizetFull == 0 || sizetFull >= sizeof(szFull))
    {
        if (a_blLog)
        {
            OS_LOG(OS_LOG_WARNING, "LockGetFullPathName failed...");
        }
        return;
    }
    SStrNcpy(a_szOut, a_sizetOut, szFull, a_sizetOut - 1);
}

// The first existing file wins: the environment override, then TWAINDSM.DLL if preferred, then
// TWAIN_32.DLL. Each attempt reuses a_szOut, so its text counts only when the result is true.
bool OsCfgGetTwainDsmPath(char* a_szOut, size_t a_sizetOut, bool a_blPreferNew)
{
    if (!a_szOut || !a_sizetOut)
    {
        return false;
    }
    if (GetEnv("TQV_ALTERNATEDSM", "", a_sizetOut, a_szOut, false) == OS_STS_SUCCESS && a_szOut[0] &&
        OsFileExists(a_szOut))
    {
        return true;
    }
    char szFolder[OS_PATH_SIZE];
    if (a_blPreferNew && OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szFolder, sizeof(szFolder)) &&
        OsCfgPathJoin(a_szOut, a_sizetOut, szFolder, "TWAINDSM.DLL") && OsFileExists(a_szOut))
    {
        return true;
    }
    return OsPlatKnownFolder(OS_PLATFOLDER_WINDOWS, szFolder, sizeof(szFolder)) &&
           OsCfgPathJoin(a_szOut, a_sizetOut, szFolder, "TWAIN_32.DLL") && OsFileExists(a_szOut);
}
