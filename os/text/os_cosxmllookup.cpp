// Finding a template callback "[ns::]Class_Function" in the stored module by
// the name under which the compiler exports the static member
// Class::Class_Function(OsXmlCallback*).
#include "os_cosxmlimpl.h"

#include "os_coslog.h"
#include "os_platsymbol.h"

#include <dlfcn.h>

#include <cstring>

OsXmlCallbackFunction COsXmlImpl::LookupCallback(const char* a_szName)
{
    if (!a_szName || !m_pvModule)
    {
        return nullptr;
    }
    char szNamespace[512] = "";
    const char* szName = a_szName;
    const char* szColons = std::strstr(a_szName, "::");
    if (szColons)
    {
        size_t sizetNamespace = static_cast<size_t>(szColons - a_szName);
        if (sizetNamespace >= sizeof(szNamespace))
        {
            return nullptr;
        }
        std::memcpy(szNamespace, a_szName, sizetNamespace);
        szNamespace[sizetNamespace] = 0;
        szName = szColons + 2;
    }
    const char* szUnderscore = std::strchr(szName, '_');
    if (!szUnderscore || szUnderscore == szName)
    {
        OS_LOG(OS_LOG_WARNING, "Badly constructed szProcedure...<%s>", a_szName);
        return nullptr;
    }
    char szClass[512];
    size_t sizetClass = static_cast<size_t>(szUnderscore - szName);
    if (sizetClass >= sizeof(szClass))
    {
        return nullptr;
    }
    std::memcpy(szClass, szName, sizetClass);
    szClass[sizetClass] = 0;
    char szSymbol[1024];
    if (!OsPlatSymbolName(szSymbol, sizeof(szSymbol), szNamespace, szClass, szName, "OsXmlCallback"))
    {
        OS_LOG(OS_LOG_WARNING, "Badly constructed szProcedure...<%s>", a_szName);
        return nullptr;
    }
    void* pv = dlsym(m_pvModule, szSymbol);
    if (!pv)
    {
        OS_LOG(OS_LOG_WARNING, "::GetProcAddress failed...<%s>", szSymbol);
        return nullptr;
    }
    return reinterpret_cast<OsXmlCallbackFunction>(pv);
}
