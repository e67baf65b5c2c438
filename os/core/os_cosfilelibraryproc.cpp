// Procedure lookup in shared libraries: plain names and the exported names of
// template and simulation callbacks.
#include "os_cosfilelibrary.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platlibrary.h"
#include "os_platsymbol.h"

#include <cstring>

namespace
{
constexpr size_t s_sizetName = 512;

// The record types the callbacks take.
const char* ParamType(int32_t a_i32Kind)
{
    return a_i32Kind == OS_LIBRARYPROC_XMLCALLBACK ? "OsXmlCallback" : "SimCallback";
}
} // namespace

void* COsFileLibrary::SharedLibraryGetProc(const char* a_szProcedure, void* a_pvModule, int32_t a_i32Kind) const
{
    if (!a_szProcedure)
    {
        OS_LOG(OS_LOG_ERROR, "a_szProcedure is NULL...");
        return nullptr;
    }
    void* pvModule = a_pvModule;
    if (pvModule == OS_LIBRARY_HELD)
    {
        if (!m_pvModule)
        {
            OS_LOG(OS_LOG_ERROR, "Must open a library first...");
            return nullptr;
        }
        pvModule = m_pvModule;
    }
    if (std::strlen(a_szProcedure) >= s_sizetName)
    {
        OS_LOG(OS_LOG_WARNING, "Badly constructed szProcedure...<%.64s>", a_szProcedure);
        return nullptr;
    }
    char szProcedure[s_sizetName];
    SStrCpy(szProcedure, sizeof(szProcedure), a_szProcedure);
    if (a_i32Kind == OS_LIBRARYPROC_PLAIN)
    {
        return OsPlatLibrarySymbol(pvModule, szProcedure);
    }
    if (a_i32Kind != OS_LIBRARYPROC_XMLCALLBACK && a_i32Kind != OS_LIBRARYPROC_SIMCALLBACK)
    {
        OS_LOG(OS_LOG_WARNING, "Unrecognized %d...", static_cast<int>(a_i32Kind));
        return nullptr;
    }

    // "[ns::]Class_Method": the namespace before the first "::", the class
    // before the first "_" of the rest.
    char szNamespace[s_sizetName] = {};
    const char* szName = szProcedure;
    char* szColons = std::strstr(szProcedure, "::");
    if (szColons)
    {
        *szColons = 0;
        SStrCpy(szNamespace, sizeof(szNamespace), szProcedure);
        szName = szColons + 2;
    }
    const char* szUnderscore = std::strchr(szName, '_');
    if (!szUnderscore || szUnderscore == szName)
    {
        OS_LOG(OS_LOG_WARNING, "Badly constructed szProcedure...<%s>", a_szProcedure);
        return nullptr;
    }
    char szClass[s_sizetName];
    SStrNcpy(szClass, sizeof(szClass), szName, static_cast<size_t>(szUnderscore - szName));

    // A private, a protected and a public static member export the same name
    // here; the three tries of the original order collapse into one. A
    // simulation callback may also be a free function.
    char szSymbol[s_sizetName] = {};
    if (OsPlatSymbolName(szSymbol, sizeof(szSymbol), szNamespace, szClass, szName, ParamType(a_i32Kind)))
    {
        void* pvProc = OsPlatLibrarySymbol(pvModule, szSymbol);
        if (pvProc)
        {
            return pvProc;
        }
    }
    if (a_i32Kind == OS_LIBRARYPROC_SIMCALLBACK &&
        OsPlatSymbolName(szSymbol, sizeof(szSymbol), szNamespace, nullptr, szName, ParamType(a_i32Kind)))
    {
        void* pvProc = OsPlatLibrarySymbol(pvModule, szSymbol);
        if (pvProc)
        {
            return pvProc;
        }
    }
    OS_LOG(OS_LOG_WARNING, "::GetProcAddress failed...<%s>", szSymbol[0] ? szSymbol : a_szProcedure);
    return nullptr;
}
