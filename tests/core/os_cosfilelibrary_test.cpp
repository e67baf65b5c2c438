// Shared libraries: load, suffix fallback, taking a loaded module, callback
// lookup by exported name, free, and the guards of the load path.
#include "os_coscfg.h"
#include "os_coscfgservicesstate.h"
#include "os_cosfilelibrary.h"
#include "os_platlibrary.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

// Loads real shared objects through COsFileLibrary, and once through COsFile, then asks the
// dynamic loader itself which files are mapped. Procedures found by name mostly go through Call,
// so the number a callback returns tells which function the lookup found. Two file-level variables
// link the nested-load test with a hook that the test library calls while it starts. All tests
// share one process and one argument lock, so a library or lock left held by one test would upset
// the checks of a later one.
struct OsXmlCallback;

// A template callback of the program itself, found by its exported name.
class TqvProgramCallbacks
{
public:
    // Public because the test compares its address with the looked-up one. The method's name
    // repeats the class name before the underscore, so the single string
    // "TqvProgramCallbacks_EnterProgram" gives the lookup both the class and the method.
    static int TqvProgramCallbacks_EnterProgram(OsXmlCallback* a_posxmlcallback);
};
int TqvProgramCallbacks::TqvProgramCallbacks_EnterProgram(OsXmlCallback*)
{
    // Differs from the 11 to 15 of the test library's callbacks and from the -1 of a failed
    // lookup, so a wrong match shows.
    return 21;
}

namespace
{
// Off except in the nested-load test; otherwise every load of the test library would start a
// second one.
bool s_blNestedLoad = false;
// Starts as success although the test expects failure, so a hook that never ran fails the test
// too.
EOSSTS s_eosstsNested = OS_STS_SUCCESS;
} // namespace

// Called by the test library's start routine: a library that loads another
// library while it is being loaded.
extern "C" void TqvTestHookOnLibraryLoad()
{
    if (s_blNestedLoad)
    {
        COsFileLibrary osfilelibrary;
        // Uses a different library from the outer load, so its absence can be checked separately
        // afterwards.
        s_eosstsNested = osfilelibrary.SharedLibraryLoad("tqvsuffix42", OS_LIBRARYOPEN_LOAD, nullptr, 0);
    }
}

namespace
{
using Callback = int (*)(OsXmlCallback*);

int Call(void* a_pvProc)
{
    // A null lookup becomes -1 instead of a crash, which lets one table hold both hits and misses.
    // The callback receives a null record, so only callbacks that ignore their argument may be
    // called this way.
    return a_pvProc ? reinterpret_cast<Callback>(a_pvProc)(nullptr) : -1;
}

bool IsLoaded(const char* a_szFile)
{
    std::string strPath = std::filesystem::path(TQV_TESTLIB_PATH).parent_path().string() + "/" + a_szFile;
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so asking never loads
    // it.
    void* pv = dlopen(strPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (pv)
    {
        // The successful query added a reference of its own; without this close the library would
        // stay mapped and the later "not loaded" checks would fail.
        dlclose(pv);
    }
    return pv != nullptr;
}

TEST(FileLibrary, LoadFindAndFree)
{
    COsFileLibrary osfilelibrary;
    EXPECT_FALSE(osfilelibrary.IsLibraryLoaded());
    // OS_LIBRARY_HELD means the object's own library, and nothing is held yet.
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc("TqvTestLibPlain", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN), nullptr);
    ASSERT_EQ(osfilelibrary.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_TRUE(osfilelibrary.IsLibraryLoaded());
    using Plain = int (*)(int);
    auto pfnPlain = reinterpret_cast<Plain>(
        osfilelibrary.SharedLibraryGetProc("TqvTestLibPlain", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN));
    ASSERT_NE(pfnPlain, nullptr);
    EXPECT_EQ(pfnPlain(21), 42);

    struct Case
    {
        const char* szProcedure;
        int32_t i32Kind;
        int iExpected; // -1: not found
    };
    // Each found callback returns its own number, so a row checks which function was reached, not
    // just that something was. The same name under the other kind must miss, as with
    // TqvSimFree_Run: 15 as a simulation callback, -1 as an XML callback.
    const Case acase[] = {
        {"TqvTestLibCallbacks_EnterPrivate", OS_LIBRARYPROC_XMLCALLBACK, 12},
        {"TqvTestLibCallbacks_ExitPublic", OS_LIBRARYPROC_XMLCALLBACK, 11},
        {"tqvlib::COsLib_EnterNs", OS_LIBRARYPROC_XMLCALLBACK, 13},
        {"COsLib_EnterNs", OS_LIBRARYPROC_XMLCALLBACK, -1},            // the namespace is part of the name
        {"TqvSim_Run", OS_LIBRARYPROC_SIMCALLBACK, 14},                 // protected static member
        {"TqvSimFree_Run", OS_LIBRARYPROC_SIMCALLBACK, 15},             // free function
        {"TqvSimFree_Run", OS_LIBRARYPROC_XMLCALLBACK, -1},             // XML callbacks are members only
        {"TqvTestLibCallbacks_EnterPrivate", OS_LIBRARYPROC_SIMCALLBACK, -1}, // other record type
        {"TqvTestLibCallbacks_Missing", OS_LIBRARYPROC_XMLCALLBACK, -1},
        {"NoUnderscore", OS_LIBRARYPROC_XMLCALLBACK, -1},
        {"_Leading", OS_LIBRARYPROC_XMLCALLBACK, -1},
        {"TqvTestLibPlain", 9, -1},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(Call(osfilelibrary.SharedLibraryGetProc(c.szProcedure, OS_LIBRARY_HELD, c.i32Kind)), c.iExpected)
            << c.szProcedure << " kind " << c.i32Kind;
    }
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc(nullptr, OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN), nullptr);
    std::string strLong(600, 'A');
    // The underscore gives the 600-character name the Class_Method shape, so it is not turned away
    // merely for lacking one, as "NoUnderscore" could be.
    strLong[5] = '_';
    EXPECT_EQ(osfilelibrary.SharedLibraryGetProc(strLong.c_str(), OS_LIBRARY_HELD, OS_LIBRARYPROC_XMLCALLBACK),
              nullptr);

    // Shows that IsLoaded can see the library, which gives the same check after the free its
    // meaning.
    EXPECT_TRUE(IsLoaded("libtqvtestlib.so"));
    osfilelibrary.SharedLibraryFree();
    EXPECT_FALSE(osfilelibrary.IsLibraryLoaded());
    EXPECT_FALSE(IsLoaded("libtqvtestlib.so"));
}

TEST(FileLibrary, CallbackOfTheProgramByExportedName)
{
    COsFileLibrary osfilelibrary;
    // Passes the program's own module handle instead of OS_LIBRARY_HELD, so no load is needed
    // first.
    void* pvProc = osfilelibrary.SharedLibraryGetProc("TqvProgramCallbacks_EnterProgram", OsCfgGetModuleHandle(),
                                                      OS_LIBRARYPROC_XMLCALLBACK);
    EXPECT_EQ(pvProc, reinterpret_cast<void*>(&TqvProgramCallbacks::TqvProgramCallbacks_EnterProgram));
    EXPECT_EQ(Call(pvProc), 21);
}

TEST(FileLibrary, SuffixFallbackAndArgumentChecks)
{
    COsFileLibrary osfilelibrary;
    // The leading plus asks for a second try with the rest appended: "tqvsuffix" fails, then
    // "tqvsuffix" and "42" give libtqvsuffix42.so.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvsuffix", OS_LIBRARYOPEN_LOAD, "+42", 0), OS_STS_SUCCESS);
    EXPECT_TRUE(IsLoaded("libtqvsuffix42.so"));
    osfilelibrary.SharedLibraryFree();
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvnothere", OS_LIBRARYOPEN_LOAD, "+42", 0), OS_STS_FAILURE);
    // Without the plus the suffix is not tried, although tqvsuffix42 exists.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvsuffix", OS_LIBRARYOPEN_LOAD, "42", 0), OS_STS_FAILURE);
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad(nullptr, OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_BADARGUMENT);
    // An unknown open mode is a bad argument, unlike a library that cannot be found, which is a
    // plain failure.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvtestlib", 3, nullptr, 0), OS_STS_BADARGUMENT);
    EXPECT_FALSE(osfilelibrary.IsLibraryLoaded());
    // A full path in the program's folder, with the ".dll" of the original names.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad(TQV_TESTLIB_PATH, OS_LIBRARYOPEN_LOAD, nullptr, 1), OS_STS_SUCCESS);
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvsuffix42.dll", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_SUCCESS);
    // The second load released the first library.
    EXPECT_FALSE(IsLoaded("libtqvtestlib.so"));
    EXPECT_TRUE(IsLoaded("libtqvsuffix42.so"));
}

TEST(FileLibrary, LoadsOnlyFromTrustedFolders)
{
    TqvTempDir tempdir;
    const std::string strCopy = tempdir.Join("libplanted.so");
    // A copy of a library that loads elsewhere, so the refusal below comes from its folder and not
    // from its content.
    std::filesystem::copy_file(TQV_TESTLIB_PATH, strCopy);
    COsFileLibrary osfilelibrary;
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad(strCopy.c_str(), OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("../tests/libtqvtestlib.so", OS_LIBRARYOPEN_LOAD, nullptr, 0),
              OS_STS_FAILURE);
    // A path that climbs out of the program's folder is judged by where it ends.
    std::string strClimb = std::filesystem::path(TQV_TESTLIB_PATH).parent_path().string() + "/../../../../../../.." +
                           strCopy;
    // The text starts with the program's folder, so a plain prefix comparison would accept it.
    // Surplus ".." steps stay at the root, after which the path leads to the copy.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad(strClimb.c_str(), OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_FAILURE);
    EXPECT_FALSE(osfilelibrary.IsLibraryLoaded());
    std::string strPath;
    std::string strWhy;
    EXPECT_FALSE(OsPlatLibraryResolve(strCopy.c_str(), nullptr, &strPath, &strWhy));
    // A host's own module folder is trusted like the program's.
    EXPECT_TRUE(OsPlatLibraryResolve("planted", tempdir.Path().c_str(), &strPath, &strWhy)) << strWhy;
    // The result is the resolved path, so the expected side must be canonical too in case the
    // temporary folder is reached through a link.
    EXPECT_EQ(strPath, std::filesystem::canonical(strCopy).string());
}

TEST(FileLibrary, LibraryNamesMapToSharedObjects)
{
    EXPECT_EQ(OsPlatLibraryFileName("osjit"), "libosjit.so");
    EXPECT_EQ(OsPlatLibraryFileName("device.dll"), "libdevice.so");
    EXPECT_EQ(OsPlatLibraryFileName("libfoo.so"), "libfoo.so");
    // A version after ".so" counts as a complete name; nothing is appended.
    EXPECT_EQ(OsPlatLibraryFileName("libc.so.6"), "libc.so.6");
    EXPECT_EQ(OsPlatLibraryFileName("libbar"), "libbar.so");
}

TEST(FileLibrary, TakeAnExistingModuleWithoutUnloadingIt)
{
    COsFileLibrary osfilelibraryOwner;
    COsFileLibrary osfilelibraryUser;
    // OS_LIBRARYOPEN_EXISTING never loads. This holds only if the earlier tests have released the
    // library.
    EXPECT_EQ(osfilelibraryUser.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_EXISTING, nullptr, 0), OS_STS_FAILURE);
    ASSERT_EQ(osfilelibraryOwner.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(osfilelibraryUser.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_EXISTING, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Call(osfilelibraryUser.SharedLibraryGetProc("TqvTestLibCallbacks_ExitPublic", OS_LIBRARY_HELD,
                                                          OS_LIBRARYPROC_XMLCALLBACK)),
              11);
    osfilelibraryUser.SharedLibraryFree();
    EXPECT_FALSE(osfilelibraryUser.IsLibraryLoaded());
    EXPECT_TRUE(IsLoaded("libtqvtestlib.so"));
    // Suffix fallback for a module loaded by others, and a system library.
    EXPECT_EQ(osfilelibraryUser.SharedLibraryLoad("tqvtest", OS_LIBRARYOPEN_EXISTING, "+lib", 0), OS_STS_SUCCESS);
    // "tqvtest" with "lib" appended had matched the owner's tqvtestlib.
    osfilelibraryUser.SharedLibraryFree();
    EXPECT_EQ(osfilelibraryUser.SharedLibraryLoad("libc.so.6", OS_LIBRARYOPEN_EXISTING, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_NE(osfilelibraryUser.SharedLibraryGetProc("getpid", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN), nullptr);
    osfilelibraryUser.SharedLibraryFree();
    osfilelibraryOwner.SharedLibraryFree();
    // The owner's free is the last one, so this also shows that the user object left no reference
    // behind.
    EXPECT_FALSE(IsLoaded("libtqvtestlib.so"));
}

TEST(FileLibrary, LoadHandsTheArgumentsToTheLibraryAndReleasesTheLock)
{
    OsServicesArgumentsBuild("/l", nullptr, "1", nullptr, "/r", false, false);
    // Taken before the load, to compare with the text the library recorded while it was starting.
    const std::string strText = OsServicesArgumentsGet();
    COsFileLibrary osfilelibrary;
    ASSERT_EQ(osfilelibrary.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_SUCCESS);
    using Text = const char* (*)();
    auto pfnText = reinterpret_cast<Text>(
        osfilelibrary.SharedLibraryGetProc("TqvTestLibArgumentsAtLoad", OS_LIBRARY_HELD, OS_LIBRARYPROC_PLAIN));
    ASSERT_NE(pfnText, nullptr);
    EXPECT_EQ(std::string(pfnText()), strText);
    // The try succeeds only if the load gave the lock back. The unlock that follows is needed, or
    // the next load would find the lock taken.
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_SUCCESS);
    OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
    // A failed load releases the lock too.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvnothere", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_SUCCESS);
    OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
}

TEST(FileLibrary, ALoadDuringALoadIsRefusedNotHung)
{
    s_blNestedLoad = true;
    COsFileLibrary osfilelibrary;
    // EXPECT lets the test go on after a failure, so the flag is still reset below. The outer load
    // must succeed even though the one inside it is refused.
    EXPECT_EQ(osfilelibrary.SharedLibraryLoad("tqvtestlib", OS_LIBRARYOPEN_LOAD, nullptr, 0), OS_STS_SUCCESS);
    s_blNestedLoad = false;
    EXPECT_EQ(s_eosstsNested, OS_STS_FAILURE);
    // Other tests load this library without trouble, so its absence here comes from the nesting.
    EXPECT_FALSE(IsLoaded("libtqvsuffix42.so"));
    EXPECT_EQ(OsSpinTryLock(&g_osservicesstate.u32ArgumentsLock), OS_STS_SUCCESS);
    OsSpinUnlock(&g_osservicesstate.u32ArgumentsLock);
}
} // namespace

#include "os_cosfile.h"

namespace
{
TEST(FileLibrary, ThroughTheFileObject)
{
    {
        // The inner block ends the object's life before the last check, with no explicit free.
        COsFile osfile;
        EXPECT_FALSE(osfile.IsLibraryLoaded());
        ASSERT_EQ(osfile.SharedLibraryLoad("tqvtestlib", OS_FILEOPEN_CREATE, nullptr, 0), OS_STS_SUCCESS);
        EXPECT_TRUE(osfile.IsLibraryLoaded());
        EXPECT_EQ(Call(osfile.SharedLibraryGetProc("TqvTestLibCallbacks_EnterPrivate", OS_LIBRARY_HELD,
                                                   OS_LIBRARYPROC_XMLCALLBACK)),
                  12);
        // 7 is cast in to reach the argument check.
        EXPECT_EQ(osfile.SharedLibraryLoad("tqvtestlib", static_cast<eosfileopen>(7), nullptr, 0),
                  OS_STS_BADARGUMENT);
    }
    // The object's end frees what it loaded.
    EXPECT_FALSE(IsLoaded("libtqvtestlib.so"));
}
} // namespace
