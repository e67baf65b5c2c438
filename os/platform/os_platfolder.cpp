/*
 * Answers folder and program path questions as text in a caller's buffer. Folder paths come from
 * environment variables with fallbacks or from fixed paths, and module paths from /proc/self/exe
 * or the dynamic loader. Results end in CopyOut, where an empty string stands for "not found", so
 * helpers report failure simply by returning one.
 */
#include "os_platfolder.h"

#include "os_platenv.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Never truncates: "/var/lib" needs 9 bytes with its terminator, and a smaller buffer gets an
// empty string and false.
bool CopyOut(const std::string& a_str, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szOut || a_str.empty() || a_str.size() + 1 > a_sizetOut)
    {
        if (a_szOut && a_sizetOut)
        {
            a_szOut[0] = 0;
        }
        return false;
    }
    std::memcpy(a_szOut, a_str.c_str(), a_str.size() + 1);
    return true;
}

std::string WithoutTrailingSlash(std::string a_str)
{
    // Stops at one character so that the root "/" survives; "/data//" becomes "/data".
    while (a_str.size() > 1 && a_str.back() == '/')
    {
        a_str.pop_back();
    }
    return a_str;
}

// A variable when it is set and non-empty, else home + the fallback.
std::string FromXdg(const char* a_szVariable, const char* a_szHomeRelative)
{
    std::string strValue;
    if (OsPlatEnvGet(a_szVariable, &strValue) && !strValue.empty())
    {
        return WithoutTrailingSlash(strValue);
    }
    std::string strHome;
    if (!OsPlatEnvGet("HOME", &strHome) || strHome.empty())
    {
        // With neither the variable nor HOME set there is no path, and the empty string makes
        // CopyOut return false.
        return std::string();
    }
    return WithoutTrailingSlash(strHome) + a_szHomeRelative;
}

std::string CommonAppData()
{
    std::string strValue;
    if (OsPlatEnvGet("TQV_APPDATADIR", &strValue) && !strValue.empty())
    {
        return WithoutTrailingSlash(strValue);
    }
    return "/var/lib";
}
} // namespace

bool OsPlatKnownFolder(eosplatfolder a_eosplatfolder, char* a_szOut, size_t a_sizetOut)
{
    switch (a_eosplatfolder)
    {
        case OS_PLATFOLDER_COMMONAPPDATA: return CopyOut(CommonAppData(), a_szOut, a_sizetOut);
        case OS_PLATFOLDER_COMMONDESKTOP: return CopyOut(CommonAppData() + "/Desktop", a_szOut, a_sizetOut);
        case OS_PLATFOLDER_SYSTEM: return CopyOut("/usr/lib", a_szOut, a_sizetOut);
        case OS_PLATFOLDER_WINDOWS: return CopyOut("/usr/share", a_szOut, a_sizetOut);
        case OS_PLATFOLDER_LOCALLOW: return CopyOut(FromXdg("XDG_DATA_HOME", "/.local/share"), a_szOut, a_sizetOut);
        case OS_PLATFOLDER_INTERNETCACHE: return CopyOut(FromXdg("XDG_CACHE_HOME", "/.cache"), a_szOut, a_sizetOut);
    }
    // Reached only for a value outside the cases above; the empty text clears the buffer and
    // returns false.
    return CopyOut(std::string(), a_szOut, a_sizetOut);
}

bool OsPlatModulePath(char* a_szOut, size_t a_sizetOut)
{
    // The program of a process does not change: its path is read once (the
    // start of a program asks for it several times).
    static const std::string s_strPath = [] {
        char szPath[4096];
        // readlink writes no terminator, so the string is built from the returned length. A
        // failure is cached as an empty string, and later calls then return false as well.
        ssize_t ssLength = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
        return ssLength <= 0 ? std::string() : std::string(szPath, static_cast<size_t>(ssLength));
    }();
    return CopyOut(s_strPath, a_szOut, a_sizetOut);
}

namespace
{
// Carries the address into the dl_iterate_phdr callback and the answer back out.
struct MainLookup
{
    uintptr_t uptrAddress;
    bool blFirst;
    bool blInMain;
};

// The first object dl_iterate_phdr reports is the program itself: tell whether
// the address lies in one of its loaded segments.
int FindInMain(struct dl_phdr_info* a_pinfo, size_t, void* a_pvData)
{
    MainLookup* plookup = static_cast<MainLookup*>(a_pvData);
    if (!plookup->blFirst)
    {
        return 1;
    }
    plookup->blFirst = false;
    for (int ii = 0; ii < a_pinfo->dlpi_phnum; ++ii)
    {
        const ElfW(Phdr)& phdr = a_pinfo->dlpi_phdr[ii];
        if (phdr.p_type != PT_LOAD)
        {
            continue;
        }
        // Segment addresses are relative to where the object was loaded: load address 0x5000,
        // p_vaddr 0x1000 and p_memsz 0x200 cover 0x6000 up to but not including 0x6200. p_memsz
        // also counts zero-filled data that is not in the file.
        uintptr_t uptrStart = a_pinfo->dlpi_addr + phdr.p_vaddr;
        if (plookup->uptrAddress >= uptrStart && plookup->uptrAddress < uptrStart + phdr.p_memsz)
        {
            plookup->blInMain = true;
        }
    }
    // A nonzero result ends the walk, so shared libraries are not visited.
    return 1;
}
} // namespace

bool OsPlatModulePathOf(const void* a_pvAddress, char* a_szOut, size_t a_sizetOut)
{
    if (!a_pvAddress)
    {
        return CopyOut(std::string(), a_szOut, a_sizetOut);
    }
    MainLookup lookup{reinterpret_cast<uintptr_t>(a_pvAddress), true, false};
    dl_iterate_phdr(FindInMain, &lookup);
    // The program is handled apart because dladdr may name it as it was started, possibly by a
    // relative path, while /proc/self/exe gives the full one.
    if (lookup.blInMain)
    {
        return OsPlatModulePath(a_szOut, a_sizetOut);
    }
    Dl_info dlinfo{};
    if (!dladdr(a_pvAddress, &dlinfo) || !dlinfo.dli_fname || !dlinfo.dli_fname[0])
    {
        return CopyOut(std::string(), a_szOut, a_sizetOut);
    }
    // With a null buffer realpath allocates the result, which is copied before it is freed. If it
    // fails, the loader's own name is used, and free accepts the null.
    char* szReal = realpath(dlinfo.dli_fname, nullptr);
    std::string strPath = szReal ? szReal : dlinfo.dli_fname;
    free(szReal);
    return CopyOut(strPath, a_szOut, a_sizetOut);
}
