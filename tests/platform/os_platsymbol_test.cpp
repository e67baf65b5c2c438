// Exported callback names: the built name must be the one the compiler exports.
#include "os_platsymbol.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

// Shapes of the callbacks the services look up; the test binary exports its
// symbols, so each is found by the name the compiler gave it.
struct OsXmlCallback;
// Stays incomplete: the callbacks take only a pointer to it, and the exported name needs no more
// than the type's name.
struct SimCallback;

class TqvSymbolProbe
{
public:
    static int TqvSymbolProbe_EnterRoot(OsXmlCallback* a_posxmlcallback);

private:
    // Access is no part of an exported name, so a private callback must be found just like a
    // public one. Only taking its address needs the friend below.
    static int TqvSymbolProbe_ExitRoot(OsXmlCallback* a_posxmlcallback);
    friend struct TqvSymbolProbeAccess;
};

int TqvSymbolProbe::TqvSymbolProbe_EnterRoot(OsXmlCallback*)
{
    // The callbacks return different numbers, 1 to 7, so no two bodies are identical and a linker
    // that folds equal functions can't give two of them one address.
    return 1;
}
int TqvSymbolProbe::TqvSymbolProbe_ExitRoot(OsXmlCallback*)
{
    return 2;
}

// A class named like the record it takes: the compiler abbreviates the repeat.
struct OsXmlCallback
{
    // The parameter repeats the class already spelled in the name, so it becomes a back reference:
    // _ZN13OsXmlCallback19OsXmlCallback_EnterEPS_, with S_ in place of a second 13OsXmlCallback.
    static int OsXmlCallback_Enter(OsXmlCallback* a_posxmlcallback);
};
int OsXmlCallback::OsXmlCallback_Enter(OsXmlCallback*)
{
    return 3;
}

namespace tqvsym
{
class COsA
{
public:
    static int COsA_EnterX(OsXmlCallback* a_posxmlcallback);
};
int COsA::COsA_EnterX(OsXmlCallback*)
{
    return 4;
}
// A namespace alone is enough for the nested form between N and E, even without a class:
// _ZN6tqvsym14SimInNamespaceEP11SimCallback.
int SimInNamespace(SimCallback*)
{
    return 5;
}
namespace inner
{
struct COsB
{
    static int COsB_ExitY(SimCallback* a_psimcallback);
};
int COsB::COsB_ExitY(SimCallback*)
{
    return 6;
}
} // namespace inner
} // namespace tqvsym

int TqvSimFree(SimCallback*)
{
    return 7;
}

// Has to stay in the global namespace, where the friend declaration looks for it. Inside the
// unnamed namespace it would be another type without access.
struct TqvSymbolProbeAccess
{
    static void* ExitRoot() { return reinterpret_cast<void*>(&TqvSymbolProbe::TqvSymbolProbe_ExitRoot); }
};

namespace
{
TEST(PlatSymbol, NamesMatchTheCompilersExports)
{
    struct Case
    {
        const char* szNamespace;
        const char* szClass;
        const char* szFunction;
        const char* szParam;
        void* pvExpected;
    };
    // A null and an empty namespace must give the same result, and a nested one is passed as a
    // single string joined by double colons.
    const Case acase[] = {
        {nullptr, "TqvSymbolProbe", "TqvSymbolProbe_EnterRoot", "OsXmlCallback",
         reinterpret_cast<void*>(&TqvSymbolProbe::TqvSymbolProbe_EnterRoot)},
        {"", "TqvSymbolProbe", "TqvSymbolProbe_ExitRoot", "OsXmlCallback", TqvSymbolProbeAccess::ExitRoot()},
        {nullptr, "OsXmlCallback", "OsXmlCallback_Enter", "OsXmlCallback",
         reinterpret_cast<void*>(&OsXmlCallback::OsXmlCallback_Enter)},
        {"tqvsym", "COsA", "COsA_EnterX", "OsXmlCallback", reinterpret_cast<void*>(&tqvsym::COsA::COsA_EnterX)},
        {"tqvsym", nullptr, "SimInNamespace", "SimCallback", reinterpret_cast<void*>(&tqvsym::SimInNamespace)},
        {"tqvsym::inner", "COsB", "COsB_ExitY", "SimCallback",
         reinterpret_cast<void*>(&tqvsym::inner::COsB::COsB_ExitY)},
        {nullptr, nullptr, "TqvSimFree", "SimCallback", reinterpret_cast<void*>(&TqvSimFree)},
    };
    for (const Case& c : acase)
    {
        char szName[256];
        ASSERT_TRUE(OsPlatSymbolName(szName, sizeof(szName), c.szNamespace, c.szClass, c.szFunction, c.szParam))
            << c.szFunction;
        // dlsym returns null for a name nobody exports, so a misspelled name can't equal the
        // function's address. The lookup needs the test binary's symbols in its dynamic table.
        EXPECT_EQ(dlsym(RTLD_DEFAULT, szName), c.pvExpected) << szName;
    }
}

TEST(PlatSymbol, KnownSpellings)
{
    char szName[128];
    ASSERT_TRUE(OsPlatSymbolName(szName, sizeof(szName), nullptr, "COsDeviceList", "COsDeviceList_EnterDevicelist",
                                 "OsXmlCallback"));
    // Each number is the length of the part after it: 13 for the class, 29 for the function, 13
    // for the parameter type. P marks the pointer, and the return type doesn't appear.
    EXPECT_STREQ(szName, "_ZN13COsDeviceList29COsDeviceList_EnterDevicelistEP13OsXmlCallback");
    ASSERT_TRUE(OsPlatSymbolName(szName, sizeof(szName), "ns", "COsA", "COsA_EnterX", "OsXmlCallback"));
    EXPECT_STREQ(szName, "_ZN2ns4COsA11COsA_EnterXEP13OsXmlCallback");
    ASSERT_TRUE(OsPlatSymbolName(szName, sizeof(szName), nullptr, nullptr, "SimFree", "SimCallback"));
    EXPECT_STREQ(szName, "_Z7SimFreeP11SimCallback");
}

TEST(PlatSymbol, RefusesMalformedPartsAndShortBuffers)
{
    struct Case
    {
        const char* szNamespace;
        const char* szClass;
        const char* szFunction;
        const char* szParam;
    };
    // A part must be a plain identifier. A leading digit, as in 1C, would run into the length
    // written before it, and the trailing colons of ns:: leave an empty last part.
    const Case acase[] = {
        {nullptr, "C", nullptr, "OsXmlCallback"}, {nullptr, "C", "C_X", nullptr},
        {nullptr, "C", "", "OsXmlCallback"},      {nullptr, "1C", "C_X", "OsXmlCallback"},
        {"ns::", "C", "C_X", "OsXmlCallback"},    {"n s", "C", "C_X", "OsXmlCallback"},
        {nullptr, "C", "C_X<int>", "OsXmlCallback"},
    };
    for (const Case& c : acase)
    {
        char szName[64] = "dirty";
        EXPECT_FALSE(OsPlatSymbolName(szName, sizeof(szName), c.szNamespace, c.szClass, c.szFunction, c.szParam));
        EXPECT_STREQ(szName, "");
    }
    // The full name takes 52 characters and a terminator. Twenty bytes hold little more than the
    // class part, and the cut name must not be left behind.
    char szShort[20] = "dirty";
    EXPECT_FALSE(OsPlatSymbolName(szShort, sizeof(szShort), nullptr, "COsDeviceList", "COsDeviceList_X",
                                  "OsXmlCallback"));
    EXPECT_STREQ(szShort, "");
}
} // namespace
