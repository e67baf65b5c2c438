// Environment readers and writers and the environment list.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_platerror.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{
// Checks the functions that read and write single environment variables, and the ones that turn
// the environment into a list of name and value pairs. The reader and writer tests run without the
// services and share this one variable; a TqvScopedEnv sets or removes it for each table row and
// restores it afterwards. The two list tests start the services, walk the pairs up to the null
// name, and look up the memory pages in /proc/self/maps to see that they are read-only.
constexpr const char* VAR = "TQV_TEST_ENVVALUE";

TEST(CfgEnv, GetEnvTable)
{
    struct Case
    {
        const char* szValue; // null: variable missing
        const char* szDefault;
        size_t sizetBytes;
        EOSSTS eossts;
        const char* szOut;
    };
    const Case acase[] = {
        {nullptr, "dflt", 16, OS_STS_SUCCESS, "dflt"},     // missing: the default
        {nullptr, nullptr, 16, OS_STS_SUCCESS, ""},        // missing, no default: empty
        {"", "dflt", 16, OS_STS_SUCCESS, "dflt"},          // empty counts as not set
        {"value", "dflt", 16, OS_STS_SUCCESS, "value"},    // found
        {"12345", "x", 6, OS_STS_SUCCESS, "12345"},        // value of size - 1 fits
        {"123456", "x", 6, OS_STS_BUFFERTOOSMALL, ""},     // value of exactly the size does not
        {nullptr, "abcde", 6, OS_STS_SUCCESS, "abcde"},    // default of size - 1 fits
        {nullptr, "abcdef", 6, OS_STS_BUFFERTOOSMALL, ""}, // default of exactly the size does not
        {nullptr, "abcdefgh", 6, OS_STS_BUFFERTOOSMALL, ""},
    };
    // The plain and the UTF-8 path have to agree on every row, error codes included.
    for (bool blUtf8 : {false, true})
    {
        for (const Case& c : acase)
        {
            SCOPED_TRACE(std::string(c.szValue ? c.szValue : "(unset)") + " / " + (c.szDefault ? c.szDefault : "null") +
                         " / " + std::to_string(c.sizetBytes) + (blUtf8 ? " utf8" : ""));
            TqvScopedEnv env(VAR, c.szValue);
            char szOut[32];
            std::memset(szOut, 'X', sizeof(szOut));
            // Ends the filler, so a call that wrote nothing shows as 31 X characters and fails the
            // comparison instead of reading past the buffer.
            szOut[31] = 0;
            EXPECT_EQ(GetEnv(VAR, c.szDefault, c.sizetBytes, szOut, blUtf8), c.eossts);
            // A failure leaves an empty text, never the buffer's old bytes.
            EXPECT_STREQ(szOut, c.szOut);
        }
    }
}

TEST(CfgEnv, GetEnvBadArguments)
{
    char szOut[16];
    EXPECT_EQ(GetEnv(nullptr, "d", sizeof(szOut), szOut, false), OS_STS_BADARGUMENT);
    EXPECT_EQ(GetEnv("", "d", sizeof(szOut), szOut, false), OS_STS_BADARGUMENT);
    EXPECT_EQ(GetEnv(VAR, "d", sizeof(szOut), nullptr, false), OS_STS_BADARGUMENT);
    std::memset(szOut, 'X', sizeof(szOut));
    // One byte has room for the end mark alone and is refused as an argument, not reported as a
    // buffer that is too small.
    EXPECT_EQ(GetEnv(VAR, "d", 1, szOut, false), OS_STS_BADARGUMENT);
    EXPECT_EQ(szOut[0], 0); // a one-byte output still holds the empty text
    // The byte behind the stated size must stay untouched.
    EXPECT_EQ(szOut[1], 'X');
}

TEST(CfgEnv, GetEnvUtf8ValueComesBackWhole)
{
    // The literal is split before the e because a hex escape takes in every hex digit that
    // follows, and \x9Fe would be read as one number.
    TqvScopedEnv env(VAR, "gr\xC3\xBC\xC3\x9F" "e");
    char szOut[16];
    ASSERT_EQ(GetEnv(VAR, nullptr, sizeof(szOut), szOut, true), OS_STS_SUCCESS);
    EXPECT_STREQ(szOut, "gr\xC3\xBC\xC3\x9F" "e");
    // Too long for the output: 2, as on the plain path (not the default).
    char szSmall[6];
    // Sizes count bytes and not characters: the five characters take 7 bytes and need 8 with the
    // end mark, though 6 would do for five single-byte ones.
    EXPECT_EQ(GetEnv(VAR, "d", sizeof(szSmall), szSmall, true), OS_STS_BUFFERTOOSMALL);
}

TEST(CfgEnv, GetEnvLongReadsDecimalLikeAtol)
{
    struct Case
    {
        const char* szValue;
        int32_t i32Result;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so
    // "12abc" gives 12 and "0x10" gives 0. Text without a number also gives 0; the default 77 is
    // for missing, empty, overlong or out-of-range values.
    const Case acase[] = {
        {nullptr, 77}, {"", 77},       {"42", 42},     {"-17", -17}, {"  8", 8},
        {"0x10", 0},   {"12abc", 12},  {"abc", 0},     {"+5", 5},    {"2147483647", 2147483647},
        // Past 32 bits the default counts, never the low bits (4294967297 is no 1).
        {"-2147483648", INT32_MIN}, {"2147483648", 77}, {"-2147483649", 77}, {"4294967297", 77},
        {"99999999999999999999", 77},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szValue ? c.szValue : "(unset)");
        TqvScopedEnv env(VAR, c.szValue);
        EXPECT_EQ(GetEnvLong(VAR, 77), c.i32Result);
    }
    // Without a name the result is 0 and not the default.
    EXPECT_EQ(GetEnvLong(nullptr, 77), 0);
    // A value too long for the 32-byte reading gives the default.
    TqvScopedEnv env(VAR, std::string(40, '1').c_str());
    EXPECT_EQ(GetEnvLong(VAR, 77), 77);
}

TEST(CfgEnv, GetEnvBoolTable)
{
    struct Case
    {
        const char* szValue;
        bool blDefault;
        bool blResult;
    };
    // TRUE, true and 1 mean true, False and 0 mean false, and other text falls back to the
    // default. "yes" is listed with both defaults to show that the result follows the default and
    // not the word.
    const Case acase[] = {
        {nullptr, true, true}, {nullptr, false, false}, {"TRUE", false, true}, {"true", false, true},
        {"1", false, true},    {"False", true, false},  {"0", true, false},    {"yes", true, true},
        {"yes", false, false}, {"2", false, false},     {"", true, true},
        {"a value far too long for sixteen bytes", true, true},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szValue ? c.szValue : "(unset)") + (c.blDefault ? " true" : " false"));
        TqvScopedEnv env(VAR, c.szValue);
        EXPECT_EQ(GetEnvBool(VAR, c.blDefault), c.blResult);
    }
    EXPECT_FALSE(GetEnvBool(nullptr, true));
}

TEST(CfgEnv, IsUnsetAndSet)
{
    {
        TqvScopedEnv env(VAR, nullptr);
        EXPECT_TRUE(GetEnvIsUnset(VAR));
        // Read directly after the call, before another one can change the last error.
        EXPECT_EQ(OsPlatGetLastError(), OS_PLAT_ERROR_ENVVAR_NOT_FOUND);
        ASSERT_EQ(SetEnv(VAR, "a value longer than sixteen bytes"), OS_STS_SUCCESS);
        EXPECT_FALSE(GetEnvIsUnset(VAR)); // long values count as present
        ASSERT_EQ(SetEnvUnicode(VAR, "\xE2\x82\xAC"), OS_STS_SUCCESS);
        char szOut[8];
        ASSERT_EQ(GetEnv(VAR, nullptr, sizeof(szOut), szOut, true), OS_STS_SUCCESS);
        EXPECT_STREQ(szOut, "\xE2\x82\xAC");
        // A null value removes the variable, while a null name, further down, is a bad argument.
        ASSERT_EQ(SetEnv(VAR, nullptr), OS_STS_SUCCESS);
        EXPECT_TRUE(GetEnvIsUnset(VAR));
    }
    EXPECT_TRUE(GetEnvIsUnset(nullptr));
    EXPECT_EQ(SetEnv(nullptr, "x"), OS_STS_BADARGUMENT);
    EXPECT_EQ(SetEnvUnicode(nullptr, "x"), OS_STS_BADARGUMENT);
    // The first = in an environment entry ends the name, so a name cannot contain one. The refusal
    // comes back as OS_STS_BUFFERTOOSMALL and not as a bad argument.
    EXPECT_EQ(SetEnv("BAD=NAME", "x"), OS_STS_BUFFERTOOSMALL);
    // The wide form refuses what it cannot convert, and changes nothing then.
    TqvScopedEnv env(VAR, "kept");
    // C0 AF is an overlong form, which UTF-8 forbids, so the text cannot be converted. The next
    // two lines are refused for length: a name of 64 characters and a value of 65536.
    EXPECT_EQ(SetEnvUnicode(VAR, "bad \xC0\xAF utf-8"), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(SetEnvUnicode(std::string(64, 'N').c_str(), "x"), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(SetEnvUnicode(VAR, std::string(65536, 'v').c_str()), OS_STS_BUFFERTOOSMALL);
    char szOut[8];
    ASSERT_EQ(GetEnv(VAR, nullptr, sizeof(szOut), szOut, true), OS_STS_SUCCESS);
    EXPECT_STREQ(szOut, "kept");
    EXPECT_EQ(SetEnvUnicode(VAR, nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(GetEnvIsUnset(VAR));
}

// The permissions of the mapping that holds the address ("r--p" ...), from /proc/self/maps.
std::string PagePermissions(const void* a_pv)
{
    std::ifstream stream("/proc/self/maps");
    uintptr_t uAddress = reinterpret_cast<uintptr_t>(a_pv);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        unsigned long long ullBegin = 0;
        unsigned long long ullEnd = 0;
        char szPermissions[8] = {};
        // A mapping's end address is the first byte behind it, hence the strict comparison. %4s
        // needs five bytes with the end mark, which the array has.
        if (std::sscanf(strLine.c_str(), "%llx-%llx %4s", &ullBegin, &ullEnd, szPermissions) == 3 &&
            uAddress >= ullBegin && uAddress < ullEnd)
        {
            return szPermissions;
        }
    }
    // An address in no mapping gives an empty text, which can never equal "r--p".
    return std::string();
}

std::map<std::string, std::string> PairsToMap(const char** a_pszPairs)
{
    std::map<std::string, std::string> map;
    // Names sit at even places and values at odd ones, so pair 1 is at 2 and 3. A null name ends
    // the list.
    for (size_t sizet = 0; a_pszPairs[sizet * 2]; ++sizet)
    {
        map[a_pszPairs[sizet * 2]] = a_pszPairs[sizet * 2 + 1];
    }
    return map;
}

TEST(CfgEnv, EnvListMapping)
{
    OsServicesStart(nullptr);
    char* szBlock = nullptr;
    const char** pszPairs = nullptr;
    // Entries that begin with = are left out. The others split at their first =, so "A=B=C" is A
    // with the value B=C, and an entry without = gets an empty value.
    ASSERT_TRUE(OsCfgEnvListBuild({"=C:=C:\\work", "A=B=C", "EMPTY=", "NOEQ", "=::=::\\", "LAST=1"}, &szBlock,
                                  &pszPairs));
    std::vector<std::pair<std::string, std::string>> vpair;
    for (size_t sizet = 0; pszPairs[sizet * 2]; ++sizet)
    {
        vpair.emplace_back(pszPairs[sizet * 2], pszPairs[sizet * 2 + 1]);
    }
    const std::vector<std::pair<std::string, std::string>> vpairExpected = {
        {"A", "B=C"}, {"EMPTY", ""}, {"NOEQ", ""}, {"LAST", "1"}};
    EXPECT_EQ(vpair, vpairExpected);
    // The list ends with a whole pair of nulls: after four pairs, places 8 and 9 are both null.
    EXPECT_EQ(pszPairs[vpair.size() * 2 + 1], nullptr);
    // Both blocks are read-only pages now.
    EXPECT_EQ(PagePermissions(szBlock), "r--p");
    EXPECT_EQ(PagePermissions(pszPairs), "r--p");
    // The caller owns both blocks and frees them with the virtual flag while the services still
    // run.
    OsMemFree(szBlock, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    OsMemFree(pszPairs, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    OsServicesStop();
}

TEST(CfgEnv, GetEnvListMatchesTheProcessEnvironment)
{
    TqvScopedEnv env(VAR, "x=y");
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    ASSERT_NE(g_poscfg, nullptr);
    const char** pszPairs = g_poscfg->GetEnvList();
    ASSERT_NE(pszPairs, nullptr);
    std::map<std::string, std::string> map = PairsToMap(pszPairs);
    EXPECT_EQ(map[VAR], "x=y");
    EXPECT_EQ(PagePermissions(pszPairs), "r--p");
    // Compared with what /usr/bin/env prints for the same environment.
    TqvRunResult result = TqvRun("/usr/bin/env", {}, {});
    ASSERT_EQ(result.iExitCode, 0);
    size_t sizetLines = 0;
    size_t sizetAt = 0;
    while (sizetAt < result.strOutput.size())
    {
        size_t sizetEol = result.strOutput.find('\n', sizetAt);
        std::string strLine = result.strOutput.substr(sizetAt, sizetEol - sizetAt);
        // Without a last line break find gives npos, and npos + 1 would wrap to 0 and read the
        // output from the start again.
        sizetAt = sizetEol == std::string::npos ? result.strOutput.size() : sizetEol + 1;
        size_t sizetEq = strLine.find('=');
        // A value with line breaks is printed over several lines, and a continuation without = is
        // no variable.
        if (sizetEq == std::string::npos || strLine.find('\n') != std::string::npos)
        {
            continue;
        }
        ++sizetLines;
        std::string strName = strLine.substr(0, sizetEq);
        if (map.count(strName))
        {
            EXPECT_EQ(map[strName], strLine.substr(sizetEq + 1)) << strName;
        }
    }
    // Without this an empty output from env would pass, as the loop would have nothing to compare.
    EXPECT_GT(sizetLines, 0u);
    // A second call replaces the first list.
    EXPECT_NE(g_poscfg->GetEnvList(), nullptr);
    OsServicesStop();
}
} // namespace
