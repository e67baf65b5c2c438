// Path helpers: tables of inputs with both separators.
#include "os_cosfile.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Two separators at the very start survive as the start of a network path, while three or more
// characters such as "///x" shrink to one. Elsewhere any run becomes a single "/".
TEST(FilePath, NormalizeSlashes)
{
    struct Case
    {
        const char* szIn;
        const char* szOut;
    } acase[] = {
        {"a\\b//c\\\\d", "a/b/c/d"},
        {"/abs\\path/", "/abs/path/"},
        {"\\\\host//share\\\\x", "//host/share/x"},
        {"///x", "/x"},
        {"", ""},
        {"name", "name"},
        {"/usr/lib/tqv/x.ini", "/usr/lib/tqv/x.ini"}, // already normal
        {"/usr/lib//", "/usr/lib/"}, // a doubled separator only at the end
        {"usr/lib\\", "usr/lib/"}, // a backslash only at the end
    };
    for (const Case& c : acase)
    {
        char sz[64];
        std::strcpy(sz, c.szIn);
        // The result is the length before the change: a\b//c\\d has 9 characters and gives 9,
        // though the path left in the buffer, "a/b/c/d", has 7. It must not be taken as the new
        // length.
        EXPECT_EQ(OsFileNormalizeSlashes(sz, OS_FILE_SEPARATOR), std::strlen(c.szIn));
        EXPECT_STREQ(sz, c.szOut) << c.szIn;
    }
    EXPECT_EQ(OsFileNormalizeSlashes(nullptr, '/'), 0u);
}

TEST(FilePath, Append)
{
    // Sizes are those of the buffer; a result that does not fit is a failure
    // with the path empty, never the component alone.
    struct Case
    {
        const char* szPath;
        const char* szComponent;
        // Counts the terminator, so "/abc/de" with its 7 characters needs 8. The real buffer is 64
        // bytes, which lets a row claim a smaller one.
        size_t sizetPath;
        bool blFits;
        const char* szOut;
    } acase[] = {
        {"/root", "sub", 64, true, "/root/sub"},
        {"/root/", "\\sub\\x", 64, true, "/root/sub/x"},
        {"c:\\root", "d:\\sub", 64, true, "c:/root/sub"}, // the drive of the component goes
        {"rel", "a/b", 64, true, "rel/a/b"},
        {"", "name", 64, true, "name"}, // an empty path stays relative
        {"/", "x", 64, true, "/x"},
        {"/abc", "de", 8, true, "/abc/de"}, // exactly fills the buffer
        {"/abc", "toolong", 8, false, ""}, // an overflowing append leaves nothing
        {"/abcdef", "x", 8, false, ""}, // the separator alone fits: still nothing
        {"/abcdefg", "x", 8, false, ""}, // not even the separator fits
        {"", "12345678", 8, false, ""}, // a component alone too long
    };
    for (const Case& c : acase)
    {
        // A new capture for each row, because the overflow message is expected from the failing
        // rows and must be absent from the others.
        TqvLogCapture logcapture;
        char sz[64];
        std::strcpy(sz, c.szPath);
        EXPECT_EQ(OsFilePathAppend(sz, c.sizetPath, c.szComponent), c.blFits) << c.szPath << " + " << c.szComponent;
        EXPECT_STREQ(sz, c.szOut) << c.szPath << " + " << c.szComponent;
        EXPECT_EQ(logcapture.Contains("buffer overflow..."), !c.blFits) << c.szPath << " + " << c.szComponent;
    }
    EXPECT_FALSE(OsFilePathAppend(nullptr, 8, "x"));
}

// A path made from a folder and components is whole or empty: an empty folder
// or any step that does not fit fails, never leaving a relative path behind.
TEST(FilePath, Join)
{
    using Join = bool (*)(char*, size_t);
    struct Case
    {
        const char* szWhat;
        // Braced component lists cannot sit in a table as they are, so each row wraps its call in
        // a lambda without captures, which converts to this pointer.
        Join pfnJoin;
        size_t sizetPath;
        bool blFits;
        const char* szOut;
    } acase[] = {
        {"three steps", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/sys", {"model", "lib", "device.so"}); },
         64, true, "/sys/model/lib/device.so"},
        {"separators", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/sys\\", {"\\model"}); }, 64, true,
         "/sys/model"},
        {"no steps", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/sys", {}); }, 64, true, "/sys"},
        {"an empty step", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/sys", {"", "x"}); }, 64, true,
         "/sys/x"},
        // No folder: never "model/lib" of the current folder.
        {"empty folder", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "", {"model", "lib"}); }, 64, false, ""},
        {"null folder", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, nullptr, {"model"}); }, 64, false, ""},
        {"folder too long", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/0123456", {"lib"}); }, 8, false,
         ""},
        {"later step too long", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/0123", {"ab", "lib"}); }, 8,
         false, ""},
        {"null step", [](char* sz, size_t n) { return OsFilePathJoin(sz, n, "/sys", {"a", nullptr}); }, 64, false,
         ""},
    };
    for (const Case& c : acase)
    {
        // Filled beforehand, so that an empty result after a failure proves the buffer was
        // cleared.
        char sz[64] = "stale";
        EXPECT_EQ(c.pfnJoin(sz, c.sizetPath), c.blFits) << c.szWhat;
        // In "later step too long", "/0123/ab" already needs 9 bytes of 8. Appending "lib" to the
        // emptied path would fit and give a relative "lib", so the join has to end at the first
        // failure.
        EXPECT_STREQ(sz, c.szOut) << c.szWhat;
    }
}

TEST(FilePath, Split)
{
    struct Case
    {
        const char* szIn;
        const char* szNormalised;
        // Length of the part before the last separator, without it: "a/b/c.txt" gives 3. Both
        // "c.txt" and "/c.txt" give 0, so 0 alone does not tell the root from no folder.
        size_t sizetDirectory;
        const char* szName;
    } acase[] = {
        {"a/b\\c.txt", "a/b/c.txt", 3, "c.txt"},
        {"c.txt", "c.txt", 0, "c.txt"},
        {"/c.txt", "/c.txt", 0, "c.txt"},
        {"/x//y/", "/x/y/", 4, ""},
    };
    for (const Case& c : acase)
    {
        char sz[64];
        std::strcpy(sz, c.szIn);
        // No row expects 99 or a null name, so an output left unset is noticed.
        size_t sizetDirectory = 99;
        char* szName = nullptr;
        OsFilePathSplit(sz, &sizetDirectory, &szName);
        EXPECT_STREQ(sz, c.szNormalised);
        EXPECT_EQ(sizetDirectory, c.sizetDirectory) << c.szIn;
        EXPECT_STREQ(szName, c.szName) << c.szIn;
    }
}

TEST(FilePath, TrailingSlashExtensionsAndCopy)
{
    char sz[32] = "/a\\b\\";
    // Here the result is the new length, unlike that of OsFileNormalizeSlashes: 5 characters go
    // in, 4 remain.
    EXPECT_EQ(OsFileRemoveTrailingSlash(sz), 4u);
    EXPECT_STREQ(sz, "/a/b");
    std::strcpy(sz, "/");
    // The root keeps its separator, since an empty string would no longer be an absolute path.
    EXPECT_EQ(OsFileRemoveTrailingSlash(sz), 1u);
    EXPECT_STREQ(sz, "/");

    struct Case
    {
        const char* szIn;
        const char* szOut;
    } acase[] = {{"lib", "lib.so"}, {"LIB.SO", "LIB.SO"}, {"so", "so.so"}, {"dir\\libx", "dir/libx.so"},
                 {"", ""}}; // an empty path gets no extension, never ".so" alone
    for (const Case& c : acase)
    {
        std::strcpy(sz, c.szIn);
        // An extension already there is recognised in either case, so "LIB.SO" stays, but "so"
        // without a dot is a plain name and becomes "so.so".
        OsFileAddDllExtension(sz, sizeof(sz));
        EXPECT_STREQ(sz, c.szOut);
    }
    // Executables carry no extension on this platform, so just the separator changes.
    std::strcpy(sz, "bin\\tool");
    OsFileAddExeExtension(sz, sizeof(sz));
    EXPECT_STREQ(sz, "bin/tool");

    TqvLogCapture logcapture;
    char szCopy[8] = "keep";
    EXPECT_TRUE(OsFileCopyPath(szCopy, sizeof(szCopy), "a\\\\b"));
    EXPECT_STREQ(szCopy, "a/b");
    // Eight characters need nine bytes. The failed copy also wipes the "a/b" of the call before.
    EXPECT_FALSE(OsFileCopyPath(szCopy, sizeof(szCopy), "12345678"));
    EXPECT_STREQ(szCopy, "");
    EXPECT_TRUE(logcapture.Contains("buffer overflow...8 <12345678>"));
}

// A library name is looked for whole: a name that does not fit never leaves
// ".so" of the current folder.
TEST(FilePath, SharedLibraryExistsOnlyWhole)
{
    TqvTempDir tempdir;
    TqvTempDir tempdirCwd;
    TqvWriteFile(tempdir.Join("libx.so"), "");
    TqvWriteFile(tempdirCwd.Join(".so"), "");
    // Makes the bare ".so" reachable by a relative name, so a lookup cut down to the extension
    // would wrongly answer true. Declared after both folders, it is destroyed before them.
    TqvScopedChdir scopedchdir(tempdirCwd.Path());
    struct Case
    {
        std::string strName;
        bool blExists;
    } acase[] = {
        {tempdir.Join("libx"), true},
        {tempdir.Join("liby"), false},
        {tempdir.Join(std::string(OS_PATH_SIZE - 3 - tempdir.Join("").size(), 'n')), false}, // no room for ".so"
        {tempdir.Join(std::string(OS_PATH_SIZE, 'n')), false},
    };
    for (const Case& c : acase)
    {
        // The third name is sized so that adding ".so" gives OS_PATH_SIZE characters, leaving no
        // byte for the terminator. Lengths are printed because the names are too long to read.
        EXPECT_EQ(OsFileSharedLibraryExists(c.strName.c_str()), c.blExists) << c.strName.size();
    }
}

TEST(FilePath, FullPathNameIsLexicalAndNeedNotExist)
{
    char szCurrent[512];
    ASSERT_NE(getcwd(szCurrent, sizeof(szCurrent)), nullptr);
    struct Case
    {
        const char* szIn;
        std::string strOut;
    } acase[] = {
        {"/a/b/../c/./d", "/a/c/d"},
        {"\\x\\\\y\\", "/x/y"},
        {"/..", "/"},
        {"missing/file", std::string(szCurrent) + "/missing/file"},
        {".", szCurrent},
    };
    for (const Case& c : acase)
    {
        char szOut[512];
        // Stops the test on failure, since szOut has no initial value to compare.
        ASSERT_EQ(OsFileGetFullPathName(szOut, sizeof(szOut), c.szIn), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szOut), c.strOut) << c.szIn;
    }
    char szTiny[4];
    EXPECT_EQ(OsFileGetFullPathName(szTiny, sizeof(szTiny), "/abcdef"), OS_STS_FAILURE);
    EXPECT_EQ(OsFileGetFullPathName(nullptr, 4, "/a"), OS_STS_FAILURE);
}

TEST(FilePath, PlainComponents)
{
    EXPECT_TRUE(OsFileIsPlainComponent("Company Name"));
    for (const char* sz : {"", ".", "..", "-x", "a/b", "a\\b", "a\nb"})
    {
        EXPECT_FALSE(OsFileIsPlainComponent(sz)) << sz;
    }
    // Length is limited too: 128 characters are already too many.
    EXPECT_FALSE(OsFileIsPlainComponent(std::string(128, 'a').c_str()));
}

TEST(FilePath, CurrentDirectoryCountsBytes)
{
    TqvTempDir tempdir;
    char szOld[512];
    ASSERT_NE(getcwd(szOld, sizeof(szOld)), nullptr);
    // Three characters but five bytes, so counting characters would come out two short.
    std::string strDir = tempdir.Join("\xc3\xa9t\xc3\xa9"); // two-byte characters
    ASSERT_EQ(OsFileCreateDirectory(strDir.c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(OsFileSetCurrentDirectory(strDir.c_str()), OS_STS_SUCCESS);
    char szCurrent[512];
    ASSERT_EQ(OsFileGetCurrentDirectory(szCurrent, sizeof(szCurrent)), OS_STS_SUCCESS);
    char szResolved[512];
    // The system reports the current directory with links resolved, so the expected path needs the
    // same.
    ASSERT_NE(realpath(strDir.c_str(), szResolved), nullptr);
    EXPECT_STREQ(szCurrent, szResolved);
    std::vector<char> vchSmall(std::strlen(szResolved) + 64, '#');
    // The stated size lacks one byte for the terminator. A count in characters would think the
    // path fits, and the untouched '#' shows nothing was written. The real buffer is larger, so a
    // wrong write stays inside it.
    EXPECT_EQ(OsFileGetCurrentDirectory(vchSmall.data(), std::strlen(szResolved)), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(vchSmall[0], '#');
    EXPECT_EQ(OsFileSetCurrentDirectory(tempdir.Join("missing").c_str()), OS_STS_FAILURE);
    // The current directory belongs to the whole process, so later tests need the old one back.
    ASSERT_EQ(chdir(szOld), 0);
}
} // namespace
