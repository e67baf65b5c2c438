/*
 * Turns a library name or absolute path into a real file inside a short list of permitted folders,
 * and wraps the dl functions that load, find and release modules. Resolving builds the folder list
 * anew on each call, makes candidate paths from it, and hands back the real path that passed the
 * check, which is the path meant for the load call. Finding a module already in the process goes
 * another way: it walks the loader's own list and applies no folder check. Loading and finding
 * each yield a handle holding one reference, to be given back through the release function.
 */
#include "os_platlibrary.h"

#include "os_platerror.h"
#include "os_platfolder.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// Symbolic links, "." and ".." are resolved by realpath, which also needs the path to exist, so an
// empty result means missing or unreachable.
std::string RealPath(const std::string& a_strPath)
{
    char szReal[PATH_MAX];
    return realpath(a_strPath.c_str(), szReal) ? std::string(szReal) : std::string();
}

std::string FolderOf(const std::string& a_strPath)
{
    size_t sizetSlash = a_strPath.rfind('/');
    return sizetSlash == std::string::npos ? std::string() : a_strPath.substr(0, sizetSlash);
}

// The trusted folders, as real paths, in search order.
std::vector<std::string> TrustedFolders(const char* a_szOwnModuleFolder)
{
    std::vector<std::string> vstrFolder;
    // Adds a folder by its real path, so two spellings of one folder count once and the first
    // keeps its place in the order. An empty or nonexistent folder is dropped silently.
    auto add = [&vstrFolder](const std::string& a_strFolder) {
        std::string strReal = a_strFolder.empty() ? std::string() : RealPath(a_strFolder);
        if (!strReal.empty())
        {
            for (const std::string& str : vstrFolder)
            {
                if (str == strReal)
                {
                    return;
                }
            }
            vstrFolder.push_back(strReal);
        }
    };
    char szProgram[PATH_MAX];
    if (OsPlatModulePath(szProgram, sizeof(szProgram)))
    {
        // The program's own path is resolved before its folder is cut off, so a program started
        // through a symbolic link gives the folder of the real file.
        add(FolderOf(RealPath(szProgram)));
    }
    if (a_szOwnModuleFolder)
    {
        add(a_szOwnModuleFolder);
    }
    char szSystem[PATH_MAX];
    if (OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szSystem, sizeof(szSystem)))
    {
        add(szSystem);
    }
    return vstrFolder;
}

// Compares text only, so both sides must already be real paths; a ".." left in the path would
// defeat the test.
bool IsInside(const std::string& a_strReal, const std::vector<std::string>& a_vstrFolder)
{
    for (const std::string& strFolder : a_vstrFolder)
    {
        // The closing slash keeps the match to whole folder names: "/usr/lib/" does not match
        // "/usr/lib64/x.so". The root already ends in a slash, and a second one would match
        // nothing.
        std::string strPrefix = strFolder == "/" ? strFolder : strFolder + "/";
        if (a_strReal.compare(0, strPrefix.size(), strPrefix) == 0)
        {
            return true;
        }
    }
    return false;
}

bool IsRegularFile(const std::string& a_strPath)
{
    struct stat statFile;
    return stat(a_strPath.c_str(), &statFile) == 0 && S_ISREG(statFile.st_mode);
}

bool EndsWithNoCase(const std::string& a_str, const char* a_szEnd)
{
    size_t sizetEnd = std::strlen(a_szEnd);
    // The length test comes first, as the pointer would otherwise start before the string.
    return a_str.size() >= sizetEnd && strcasecmp(a_str.c_str() + a_str.size() - sizetEnd, a_szEnd) == 0;
}

// Carries the search through dl_iterate_phdr, which passes its callback a single pointer. strFound
// stays empty until a module matches.
struct FindLoaded
{
    const char* szName;
    std::string strMapped;
    std::string strFound;
};

int FindLoadedCallback(struct dl_phdr_info* a_pinfo, size_t, void* a_pv)
{
    FindLoaded* pfind = static_cast<FindLoaded*>(a_pv);
    // The main program is listed with an empty name and is no library to be found.
    if (!a_pinfo->dlpi_name || !a_pinfo->dlpi_name[0])
    {
        return 0;
    }
    std::string strPath(a_pinfo->dlpi_name);
    size_t sizetSlash = strPath.rfind('/');
    std::string strBase = sizetSlash == std::string::npos ? strPath : strPath.substr(sizetSlash + 1);
    if (strPath == pfind->szName || strBase == pfind->szName || strBase == pfind->strMapped)
    {
        pfind->strFound = strPath;
        // A nonzero return ends the walk, so the first match in load order wins.
        return 1;
    }
    return 0;
}
} // namespace

// Maps by text alone, without looking at the disk. "x.dll" loses 4 characters and becomes
// "libx.so", while a versioned name such as "libx.so.1" is returned unchanged.
std::string OsPlatLibraryFileName(const char* a_szName)
{
    std::string strName(a_szName ? a_szName : "");
    if (EndsWithNoCase(strName, ".dll"))
    {
        strName.resize(strName.size() - 4);
    }
    else if (EndsWithNoCase(strName, ".so") || strName.find(".so.") != std::string::npos)
    {
        return strName;
    }
    if (strName.compare(0, 3, "lib") != 0)
    {
        strName = "lib" + strName;
    }
    return strName + ".so";
}

bool OsPlatLibraryResolve(const char* a_szName, const char* a_szOwnModuleFolder, std::string* a_pstrPath,
                          std::string* a_pstrWhy)
{
    a_pstrPath->clear();
    if (!a_szName || !a_szName[0])
    {
        *a_pstrWhy = "empty name";
        return false;
    }
    std::vector<std::string> vstrFolder = TrustedFolders(a_szOwnModuleFolder);
    std::vector<std::string> vstrCandidate;
    // Either kind of slash makes the name a path, so "sub/x.so" and "C:\x.dll" are both refused
    // below rather than searched for.
    if (std::strchr(a_szName, '/') || std::strchr(a_szName, '\\'))
    {
        if (a_szName[0] != '/')
        {
            *a_pstrWhy = "not an absolute path";
            return false;
        }
        vstrCandidate.push_back(a_szName);
    }
    else
    {
        std::string strFile = OsPlatLibraryFileName(a_szName);
        if (strFile == "." || strFile == "..")
        {
            *a_pstrWhy = "not a library name";
            return false;
        }
        for (const std::string& strFolder : vstrFolder)
        {
            vstrCandidate.push_back(strFolder + "/" + strFile);
        }
    }
    for (const std::string& strCandidate : vstrCandidate)
    {
        if (!IsRegularFile(strCandidate))
        {
            continue;
        }
        std::string strReal = RealPath(strCandidate);
        // The first candidate that exists decides. If a link in a permitted folder leads outside,
        // the call fails here instead of going on to the next folder.
        if (strReal.empty() || !IsInside(strReal, vstrFolder))
        {
            *a_pstrWhy = "outside the program's and the system folder";
            return false;
        }
        *a_pstrPath = strReal;
        return true;
    }
    *a_pstrWhy = "not found";
    OsPlatSetLastError(OS_PLAT_ERROR_FILE_NOT_FOUND);
    return false;
}

void* OsPlatLibraryLoad(const char* a_szPath, std::string* a_pstrWhy)
{
    // Clears any error left by an earlier dl call, so the text read below belongs to this dlopen.
    dlerror();
    void* pvModule = dlopen(a_szPath, RTLD_NOW | RTLD_LOCAL);
    if (!pvModule)
    {
        // Reading the message also clears it, so it is fetched once and kept.
        const char* szError = dlerror();
        *a_pstrWhy = szError ? szError : "unknown";
        OsPlatSetLastError(OS_PLAT_ERROR_FILE_NOT_FOUND);
    }
    return pvModule;
}

void* OsPlatLibraryFindLoaded(const char* a_szName)
{
    if (!a_szName || !a_szName[0])
    {
        return nullptr;
    }
    FindLoaded find{a_szName, OsPlatLibraryFileName(a_szName), std::string()};
    dl_iterate_phdr(FindLoadedCallback, &find);
    if (find.strFound.empty())
    {
        return nullptr;
    }
    // RTLD_NOLOAD only takes a reference on a module still present; one unloaded since the walk
    // gives null and is not loaded again.
    return dlopen(find.strFound.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void OsPlatLibraryRelease(void* a_pvModule)
{
    if (a_pvModule)
    {
        dlclose(a_pvModule);
    }
}

void* OsPlatLibrarySymbol(void* a_pvModule, const char* a_szSymbol)
{
    if (!a_pvModule || !a_szSymbol)
    {
        return nullptr;
    }
    return dlsym(a_pvModule, a_szSymbol);
}
