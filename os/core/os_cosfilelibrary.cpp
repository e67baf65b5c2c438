// Shared libraries of a file object: load, take, free.
#include "os_cosfilelibrary.h"

#include "os_coscfg.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platlibrary.h"

#include <cstring>
#include <string>

namespace
{
// The folder of the services' own module when a host stored one, else null
// (the program's folder is trusted anyway).
bool OwnModuleFolder(char* a_szOut, size_t a_sizetOut)
{
    // An empty string stands for "no folder". LoadNew ignores the return value and tests the first
    // character, so this must be set before any return.
    a_szOut[0] = 0;
    if (!OsCfgModuleHandleGiven())
    {
        return false;
    }
    OsCfgGetModuleFileName(OsCfgGetModuleHandle(), a_szOut, a_sizetOut, false);
    char* szSlash = std::strrchr(a_szOut, '/');
    // Cutting at the last slash turns "/opt/app/libx.so" into "/opt/app". A name without a slash
    // has no folder, so the buffer is emptied again rather than left holding a file name.
    if (!szSlash)
    {
        a_szOut[0] = 0;
        return false;
    }
    *szSlash = 0;
    return true;
}
} // namespace

COsFileLibrary::~COsFileLibrary()
{
    SharedLibraryFree();
}

// Checks every argument before the held library is released, so a rejected call leaves that
// library in place. The work then goes to LoadNew or TakeExisting; on a miss both end in
// TryAlternate, which calls back here once with the alternate name.
EOSSTS COsFileLibrary::SharedLibraryLoad(const char* a_szLibrary, int32_t a_i32Open, const char* a_szAlternate,
                                         uint32_t a_u32Flags)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "SharedLibraryLoad(%s,%d,%s,0x%x)", a_szLibrary ? a_szLibrary : "",
               static_cast<int>(a_i32Open), a_szAlternate ? a_szAlternate : "", a_u32Flags);
    if (OsLogIsDebug())
    {
        OsLogProcessMemory();
    }
    // Null means no alternate. An empty string is refused too, since its first character is not
    // "+".
    if (a_szAlternate && a_szAlternate[0] != '+')
    {
        OS_LOG(OS_LOG_WARNING, "Alternate library must started with + sign");
        return OS_STS_FAILURE;
    }
    if (!a_szLibrary)
    {
        OS_LOG(OS_LOG_ERROR, "a_szLibrary is NULL...");
        return OS_STS_BADARGUMENT;
    }
    if (a_i32Open != OS_LIBRARYOPEN_LOAD && a_i32Open != OS_LIBRARYOPEN_EXISTING)
    {
        OS_LOG(OS_LOG_ERROR, "Unrecognized a_eosfileopen...%d", static_cast<int>(a_i32Open));
        return OS_STS_BADARGUMENT;
    }
    // One object holds one library: the previous one is released, not leaked.
    SharedLibraryFree();
    return a_i32Open == OS_LIBRARYOPEN_LOAD ? LoadNew(a_szLibrary, a_szAlternate, a_u32Flags)
                                            : TakeExisting(a_szLibrary, a_szAlternate);
}

// Resolves the name to a path, loads that path, then ends in Hold on success or TryAlternate on
// failure.
EOSSTS COsFileLibrary::LoadNew(const char* a_szLibrary, const char* a_szAlternate, uint32_t a_u32Flags)
{
    (void)a_u32Flags; // dependencies follow the library's own RUNPATH on this platform
    char szFolder[OS_PATH_SIZE];
    OwnModuleFolder(szFolder, sizeof(szFolder));
    std::string strPath;
    std::string strWhy;
    void* pvModule = nullptr;
    if (!OsPlatLibraryResolve(a_szLibrary, szFolder[0] ? szFolder : nullptr, &strPath, &strWhy))
    {
        // A plain miss is expected and goes on quietly to the alternate. The test compares the
        // resolver's text, so a changed wording there would log each miss as an error.
        if (strWhy != "not found")
        {
            OS_LOG(OS_LOG_ERROR, "LoadLibrary refused, %s...<%s>", strWhy.c_str(), a_szLibrary);
        }
    }
    else
    {
        // The library's start code may start the services: it finds the
        // arguments text of this thread while the lock keeps other exports out.
        COsServicesArgumentsExport osservicesargumentsexport;
        // This refusal returns at once, without trying the alternate. In the other cases the
        // export ends with this block, before TryAlternate starts a second load that builds its
        // own.
        if (!osservicesargumentsexport.IsHeld())
        {
            OS_LOG(OS_LOG_ERROR, "LoadLibrary refused, called while loading a library...<%s>", a_szLibrary);
            OsPlatSetLastError(0);
            return OS_STS_FAILURE;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "LoadLibrary(%s) - new", strPath.c_str());
        pvModule = OsPlatLibraryLoad(strPath.c_str(), &strWhy);
    }
    if (pvModule)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "LoadLibrary succeeded...<%s>", strPath.c_str());
        return Hold(pvModule, 1, strPath.c_str());
    }
    // With an alternate given, this miss is not logged here; the second attempt has no alternate
    // and logs its own.
    if (!a_szAlternate)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "LoadLibrary failed...<%s> %s", a_szLibrary, strWhy.c_str());
    }
    return TryAlternate(a_szLibrary, OS_LIBRARYOPEN_LOAD, a_szAlternate);
}

// Overwrites the module pointer without releasing it, so it relies on SharedLibraryLoad having
// called SharedLibraryFree first.
EOSSTS COsFileLibrary::Hold(void* a_pvModule, uint32_t a_u32LoadedHere, const char* a_szName)
{
    m_pvModule = a_pvModule;
    m_u32LoadedHere = a_u32LoadedHere;
    OS_LOG_DBG(OS_LOG_DEBUG, "SharedLibrary: load %p <%s>", m_pvModule, a_szName);
    if (OsLogIsDebug())
    {
        OsLogProcessMemory();
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileLibrary::TryAlternate(const char* a_szLibrary, int32_t a_i32Open, const char* a_szAlternate)
{
    m_u32LoadedHere = 0;
    if (!a_szAlternate)
    {
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    char szAlternate[OS_PATH_SIZE];
    // The text after "+" goes at the very end of the name: "libfoo" with "+64.so" gives
    // "libfoo64.so", but "libfoo.so" with "+d" gives "libfoo.sod".
    SStrPrintf(szAlternate, sizeof(szAlternate), "%s%s", a_szLibrary, a_szAlternate + 1);
    // The null alternate ends the recursion after this one retry.
    return SharedLibraryLoad(szAlternate, a_i32Open, nullptr, 0);
}

// Only looks among modules already loaded and passes the name as given, without the path
// resolution LoadNew does.
EOSSTS COsFileLibrary::TakeExisting(const char* a_szLibrary, const char* a_szAlternate)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "LoadLibrary(%s) - existing", a_szLibrary);
    void* pvModule = OsPlatLibraryFindLoaded(a_szLibrary);
    if (pvModule)
    {
        return Hold(pvModule, 0, a_szLibrary);
    }
    return TryAlternate(a_szLibrary, OS_LIBRARYOPEN_EXISTING, a_szAlternate);
}

void COsFileLibrary::SharedLibraryFree()
{
    if (!m_pvModule)
    {
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "SharedLibrary: free %p", m_pvModule);
    // A module taken as existing holds only the reference taken here, so
    // releasing it never unloads what others loaded.
    OsPlatLibraryRelease(m_pvModule);
    // The flag decides only this memory log; the release above happens for both kinds of module.
    if (m_u32LoadedHere && OsLogIsDebug())
    {
        OsLogProcessMemory();
    }
    // Clearing the pointer makes a repeated call, or the destructor after an explicit free, do
    // nothing instead of releasing twice.
    m_pvModule = nullptr;
    m_u32LoadedHere = 0;
}

// The file object's face of its library.
EOSSTS COsFile::SharedLibraryLoad(const char* a_szLibrary, eosfileopen a_eosfileopen, const char* a_szAlternate,
                                  uint32_t a_u32Flags)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return OS_STS_FAILURE;
    }
    // The enum travels as a plain integer, and values other than load and existing are refused by
    // the callee.
    return m_posfileimpl->m_osfilelibrary.SharedLibraryLoad(a_szLibrary, static_cast<int32_t>(a_eosfileopen),
                                                            a_szAlternate, a_u32Flags);
}

void* COsFile::SharedLibraryGetProc(const char* a_szProcedure, void* a_pvModule, int32_t a_i32Kind)
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return nullptr;
    }
    return m_posfileimpl->m_osfilelibrary.SharedLibraryGetProc(a_szProcedure, a_pvModule, a_i32Kind);
}

void COsFile::SharedLibraryFree()
{
    if (!m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return;
    }
    m_posfileimpl->m_osfilelibrary.SharedLibraryFree();
}

bool COsFile::IsLibraryLoaded() const
{
    // A missing implementation simply counts as not loaded here, without the error log the other
    // calls write.
    return m_posfileimpl && m_posfileimpl->m_osfilelibrary.IsLibraryLoaded();
}
