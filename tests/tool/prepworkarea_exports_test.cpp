// What the programs export: every callback the services may look up by name,
// and nothing else of their own (the dynamic loader's work at start grows
// with each exported symbol).
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Defined symbols of a program as "nm -C" shows them (type letter and demangled
// name), from the whole symbol table or from the dynamic one.
std::vector<std::pair<char, std::string>> Symbols(const std::string& a_strProgram, bool a_blDynamic)
{
    std::vector<std::string> vstrArgs{"--defined-only", "--extern-only", "-C", a_strProgram};
    if (a_blDynamic)
    {
        vstrArgs.insert(vstrArgs.begin(), "-D");
    }
    TqvRunResult result = TqvRun("/usr/bin/nm", vstrArgs, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    std::vector<std::pair<char, std::string>> vsymbol;
    std::istringstream stream(result.strOutput);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        // "<address> <type> <name>"; the name may hold blanks.
        size_t sizetType = strLine.find(' ');
        if (sizetType == std::string::npos || sizetType + 3 > strLine.size())
        {
            continue;
        }
        std::string strName = strLine.substr(sizetType + 3);
        size_t sizetVersion = strName.find('@'); // "stderr@GLIBC_2.2.5"
        vsymbol.emplace_back(strLine[sizetType + 1], strName.substr(0, sizetVersion));
    }
    return vsymbol;
}

bool EndsWith(const std::string& a_str, const std::string& a_strEnd)
{
    return a_str.size() >= a_strEnd.size() && a_str.compare(a_str.size() - a_strEnd.size(), a_strEnd.size(), a_strEnd) == 0;
}

bool IsCallback(const std::string& a_strName)
{
    return EndsWith(a_strName, "(OsXmlCallback*)") || EndsWith(a_strName, "(SimCallback*)");
}

// What a program may export besides its callbacks: the copies of C and C++
// runtime symbols the linker exports so that the runtime libraries bind to
// them (a sanitizer runtime's option hooks among them), and names a
// program's own export list adds.
bool IsRuntimeOrListed(const std::string& a_strName, const std::set<std::string>& a_setListed)
{
    static const char* const s_aszPrefix[] = {"std::",           "typeinfo for std::", "vtable for std::",
                                              "VTT for std::",   "typeinfo name for std::",
                                              "vtable for __cxxabiv1::", "typeinfo for __cxxabiv1::",
                                              "__asan_",         "__tsan_",
                                              "__ubsan_",        "__lsan_"};
    for (const char* szPrefix : s_aszPrefix)
    {
        if (a_strName.rfind(szPrefix, 0) == 0)
        {
            return true;
        }
    }
    static const std::set<std::string> s_setLibc{"stdin", "stdout", "stderr", "environ", "__environ",
                                                 "__libc_single_threaded", "optarg", "optind", "opterr"};
    return s_setLibc.count(a_strName) || a_setListed.count(a_strName);
}

std::string SelfPath()
{
    char szSelf[4096] = "";
    EXPECT_GT(readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    return szSelf;
}

TEST(Exports, EveryCallbackAndNothingElseOfTheProgramsOwn)
{
    struct Case
    {
        std::string strProgram;
        std::set<std::string> setListed; // further exports the program's build names
        size_t sizetMinCallbacks;
    };
    const Case acase[] = {
        {TQV_PREPWORKAREA_PATH, {}, 0},
        {SelfPath(), {"TqvTestHookOnLibraryLoad", "TqvTestHookOsjitTask"}, 10},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strProgram);
        std::set<std::string> setExported;
        for (const auto& symbol : Symbols(c.strProgram, true))
        {
            setExported.insert(symbol.second);
            EXPECT_TRUE(IsCallback(symbol.second) || IsRuntimeOrListed(symbol.second, c.setListed))
                << "exported: " << symbol.second;
        }
        size_t sizetCallbacks = 0;
        for (const auto& symbol : Symbols(c.strProgram, false))
        {
            if ((symbol.first == 'T' || symbol.first == 'W') && IsCallback(symbol.second))
            {
                ++sizetCallbacks;
                EXPECT_TRUE(setExported.count(symbol.second)) << "not exported: " << symbol.second;
            }
        }
        EXPECT_GE(sizetCallbacks, c.sizetMinCallbacks);
        for (const std::string& strListed : c.setListed)
        {
            EXPECT_TRUE(setExported.count(strListed)) << "not exported: " << strListed;
        }
    }
}
TEST(Exports, TheToolLoadsNoSharedCxxRuntime)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds link the shared C++ runtime";
#endif
    TqvRunResult result = TqvRun("/usr/bin/readelf", {"-d", TQV_PREPWORKAREA_PATH}, {});
    ASSERT_EQ(result.iExitCode, 0) << result.strOutput;
    ASSERT_NE(result.strOutput.find("(NEEDED)"), std::string::npos) << result.strOutput;
    for (const char* szLibrary : {"libstdc++", "libgcc_s", "libm."})
    {
        EXPECT_EQ(result.strOutput.find(std::string("[") + szLibrary), std::string::npos) << szLibrary;
    }
}
} // namespace
