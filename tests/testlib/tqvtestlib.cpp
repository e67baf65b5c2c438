// A small shared library for the tests of library loading and callback
// lookup: a plain export, callbacks as private and public static members, a
// callback in a namespace, simulation callbacks, and a start routine that
// records the arguments text it was handed and calls the program's hook.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct OsXmlCallback;
struct SimCallback;

namespace
{
char s_szArgumentsAtLoad[4096];
} // namespace

extern "C" int TqvTestLibPlain(int a_i)
{
    return a_i * 2;
}

extern "C" const char* TqvTestLibArgumentsAtLoad()
{
    return s_szArgumentsAtLoad;
}

class TqvTestLibCallbacks
{
public:
    static int TqvTestLibCallbacks_ExitPublic(OsXmlCallback* a_posxmlcallback);

private:
    static int TqvTestLibCallbacks_EnterPrivate(OsXmlCallback* a_posxmlcallback);
};

int TqvTestLibCallbacks::TqvTestLibCallbacks_ExitPublic(OsXmlCallback*)
{
    return 11;
}

int TqvTestLibCallbacks::TqvTestLibCallbacks_EnterPrivate(OsXmlCallback*)
{
    return 12;
}

namespace tqvlib
{
class COsLib
{
public:
    static int COsLib_EnterNs(OsXmlCallback* a_posxmlcallback);
};
int COsLib::COsLib_EnterNs(OsXmlCallback*)
{
    return 13;
}
} // namespace tqvlib

class TqvSim
{
protected:
    static int TqvSim_Run(SimCallback* a_psimcallback);
};
int TqvSim::TqvSim_Run(SimCallback*)
{
    return 14;
}

int TqvSimFree_Run(SimCallback*)
{
    return 15;
}

// Start routine: what a library's own services start would see, and a call
// back into the loading program (when it exports the hook).
__attribute__((constructor)) static void TqvTestLibStart()
{
    const char* szArguments = std::getenv("TQV_OSSERVICESARGUMENTS");
    std::snprintf(s_szArgumentsAtLoad, sizeof(s_szArgumentsAtLoad), "%s", szArguments ? szArguments : "");
    using Hook = void (*)();
    Hook pfnHook = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "TqvTestHookOnLibraryLoad"));
    if (pfnHook)
    {
        pfnHook();
    }
}
