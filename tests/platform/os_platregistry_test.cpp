// The registry stand-in: keys as folders, values as typed files, names
// without regard to case, enumeration and subtree change notification; and
// the single-value reader built on it.
#include "os_coscfg.h"
#include "os_platregistry.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Each test points the registry at a fresh temporary folder, writes value files there with
// ordinary file calls and reads them back through the key, watch and string-reader interfaces. A
// value file holds its type on the first line and its data after that; folders above it are the
// keys, below one folder per hive. The root is a process-wide setting, so it must be set before a
// key is opened and is put back after each test.
class Registry : public ::testing::Test
{
protected:
    void SetUp() override { OsPlatRegistrySetRoot(m_tempdir.Path().c_str()); }
    // Null brings back the built-in root, so later tests in this process don't look into this
    // test's folder.
    void TearDown() override { OsPlatRegistrySetRoot(nullptr); }

    // Writes a value file below the root ("HKLM/Key/Sub/Value").
    void Write(const std::string& a_strRelative, const std::string& a_strContent)
    {
        std::filesystem::path path = m_tempdir.Join(a_strRelative);
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the content is on
        // file before the caller goes on to read or wait. An existing file is truncated and
        // rewritten.
        std::ofstream(path, std::ios::binary) << a_strContent;
    }

    TqvTempDir m_tempdir;
};

TEST_F(Registry, RootDefaultsUnderEtc)
{
    OsPlatRegistrySetRoot(nullptr);
    EXPECT_EQ(OsPlatRegistryRoot(), "/etc/tqv/registry");
    OsPlatRegistrySetRoot("/tmp/x");
    EXPECT_EQ(OsPlatRegistryRoot(), "/tmp/x");
}

// Each file is paired with the exact bytes a query must return, or with the error it must give.
// The files vary on purpose in the case of the type name, the final newline and the spacing of hex
// digits, none of which may change the result.
TEST_F(Registry, ValueTypes)
{
    Write("HKLM/Types/sz", "REG_SZ\nhello world\n");
    Write("HKLM/Types/expand", "reg_expand_sz\n%TEMP%\\x");
    Write("HKLM/Types/multi", "REG_MULTI_SZ\nab\ncd\n");
    Write("HKLM/Types/dword", "REG_DWORD\n0x01020304\n");
    Write("HKLM/Types/qword", "REG_QWORD\n4294967296");
    Write("HKLM/Types/binary", "REG_BINARY\nde ad\nBE EF\n");
    Write("HKLM/Types/@", "REG_SZ\ndefault");
    // One more than 32 bits can hold; it must be refused, not cut down to 0.
    Write("HKLM/Types/bigdword", "REG_DWORD\n0x100000000\n");
    Write("HKLM/Types/badtype", "REG_FANCY\nx\n");
    // Three hex digits leave half a byte over, which makes the data invalid.
    Write("HKLM/Types/badhex", "REG_BINARY\nabc\n");
    Write("HKLM/Types/negative", "REG_DWORD\n-1\n");
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "Types"), 0u);
    struct Case
    {
        const char* szName;
        uint32_t u32Error;
        eosplatregtype eType;
        std::vector<uint8_t> vu8;
    };
    // Strings carry their terminating zero, and a multi-string ends with one more: ab, 0, cd, 0,
    // 0. Numbers come low byte first, so 0x01020304 reads 4, 3, 2, 1 and 4294967296, which is 2 to
    // the 32nd, has its single 1 in the fifth byte. The name \"..\" is reported as not found,
    // though the file system has such an entry in every folder.
    const std::vector<Case> vcase = {
        {"sz", 0, OS_PLAT_REGTYPE_SZ, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0}},
        {"expand", 0, OS_PLAT_REGTYPE_EXPAND_SZ, {'%', 'T', 'E', 'M', 'P', '%', '\\', 'x', 0}},
        {"multi", 0, OS_PLAT_REGTYPE_MULTI_SZ, {'a', 'b', 0, 'c', 'd', 0, 0}},
        {"dword", 0, OS_PLAT_REGTYPE_DWORD, {4, 3, 2, 1}},
        {"qword", 0, OS_PLAT_REGTYPE_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
        {"binary", 0, OS_PLAT_REGTYPE_BINARY, {0xde, 0xad, 0xbe, 0xef}},
        {"", 0, OS_PLAT_REGTYPE_SZ, {'d', 'e', 'f', 'a', 'u', 'l', 't', 0}},
        {"bigdword", OS_PLAT_ERROR_INVALID_DATA, OS_PLAT_REGTYPE_NONE, {}},
        {"badtype", OS_PLAT_ERROR_INVALID_DATA, OS_PLAT_REGTYPE_NONE, {}},
        {"badhex", OS_PLAT_ERROR_INVALID_DATA, OS_PLAT_REGTYPE_NONE, {}},
        {"negative", OS_PLAT_ERROR_INVALID_DATA, OS_PLAT_REGTYPE_NONE, {}},
        {"missing", 2, OS_PLAT_REGTYPE_NONE, {}},
        {"..", 2, OS_PLAT_REGTYPE_NONE, {}},
    };
    for (const Case& c : vcase)
    {
        SCOPED_TRACE(c.szName);
        eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
        std::vector<uint8_t> vu8;
        // Stops the test at the first wrong code, since type and data mean something only after a
        // query that returned 0.
        ASSERT_EQ(key.QueryValue(c.szName, &eType, &vu8), c.u32Error);
        if (c.u32Error == 0)
        {
            EXPECT_EQ(eType, c.eType);
            EXPECT_EQ(vu8, c.vu8);
        }
    }
}

TEST_F(Registry, NamesIgnoreCaseAndLinksAreNotFollowed)
{
    Write("HKLM/SYSTEM/CurrentControlSet/Value", "REG_SZ\nyes");
    Write("HKCU/Software/Only", "REG_SZ\nuser");
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "system\\currentcontrolset"), 0u);
    std::vector<uint8_t> vu8;
    EXPECT_EQ(key.QueryValue("VALUE", nullptr, &vu8), 0u);
    // Software exists only under HKCU, so finding it here would mean that the hives are mixed.
    EXPECT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "Software"), 2u); // hives are apart
    EXPECT_EQ(key.Open(OS_PLAT_REGHIVE_CURRENTUSER, "SOFTWARE"), 0u);
    // A hive number outside the known ones gives 87, the Windows code for an invalid parameter,
    // and not 2, file not found.
    EXPECT_EQ(key.Open(static_cast<eosplatreghive>(3), "Software"), 87u);
    // As a plain file path this would lead back to the existing SYSTEM folder, so the result shows
    // that \"..\" is not resolved.
    EXPECT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "SYSTEM\\..\\SYSTEM"), 2u);
    EXPECT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "SYSTEM/CurrentControlSet"), 2u); // "/" is part of a name
    // A symbolic link inside the store is neither a key nor a value.
    std::filesystem::create_directory_symlink(m_tempdir.Join("HKLM/SYSTEM"), m_tempdir.Join("HKLM/Link"));
    symlink(m_tempdir.Join("HKLM/SYSTEM/CurrentControlSet/Value").c_str(),
            m_tempdir.Join("HKLM/SYSTEM/CurrentControlSet/LinkValue").c_str());
    // The link leads to a real key with a real value; following it would make this open succeed.
    EXPECT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "Link\\CurrentControlSet"), 2u);
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "SYSTEM\\CurrentControlSet"), 0u);
    EXPECT_EQ(key.QueryValue("LinkValue", nullptr, &vu8), 2u);
}

// Order ignores case as lookup does: A, b, C, where plain byte order would put b last. Keys and
// values are numbered separately, each from 0.
TEST_F(Registry, EnumeratesKeysAndValuesInNameOrder)
{
    Write("HKLM/Enum/b/v", "REG_SZ\n1");
    Write("HKLM/Enum/A/v", "REG_SZ\n1");
    Write("HKLM/Enum/C/v", "REG_SZ\n1");
    Write("HKLM/Enum/value2", "REG_DWORD\n2");
    Write("HKLM/Enum/Value1", "REG_DWORD\n1");
    Write("HKLM/Enum/@", "REG_SZ\nd");
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "Enum"), 0u);
    std::vector<std::string> vstrKeys;
    std::string strName;
    for (uint32_t u32 = 0; key.EnumKey(u32, &strName) == 0; ++u32)
    {
        vstrKeys.push_back(strName);
    }
    EXPECT_EQ(vstrKeys, (std::vector<std::string>{"A", "b", "C"}));
    std::vector<std::string> vstrValues;
    for (uint32_t u32 = 0; key.EnumValue(u32, &strName) == 0; ++u32)
    {
        vstrValues.push_back(strName);
    }
    EXPECT_EQ(vstrValues, (std::vector<std::string>{"", "Value1", "value2"}));
    // The loops above end on any error, so this checks that index 3, one past the three keys,
    // gives the proper end code.
    EXPECT_EQ(key.EnumKey(3, &strName), OS_PLAT_ERROR_NO_MORE_ITEMS);
    COsPlatRegKey keySub;
    ASSERT_EQ(keySub.OpenSubKey(key, "B"), 0u);
    EXPECT_EQ(keySub.EnumValue(0, &strName), 0u);
    EXPECT_EQ(strName, "v");
}

// Two watches on the same key, one for the subtree and one for the key alone, show which changes
// each reports. Wait returns 0 for a change and 5 when the time runs out without one; both watches
// are started once and keep reporting over several waits.
TEST_F(Registry, WatchSeesChangesInTheSubtree)
{
    Write("HKLM/Watched/Deep/Deeper/v", "REG_SZ\n1");
    Write("HKLM/Other/v", "REG_SZ\n1");
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "Watched"), 0u);
    COsPlatRegWatch watchTree;
    COsPlatRegWatch watchFlat;
    ASSERT_EQ(watchTree.Start(key, true), 0u);
    ASSERT_EQ(watchFlat.Start(key, false), 0u);
    EXPECT_EQ(watchTree.Wait(0), 5);

    Write("HKLM/Other/v2", "REG_SZ\n2"); // outside: no change
    // Where no change is expected the wait is short, as it runs its full time; where one is
    // expected, 2000 ms is only an upper bound.
    EXPECT_EQ(watchTree.Wait(50), 5);

    Write("HKLM/Watched/Deep/Deeper/v", "REG_SZ\n2"); // deep inside: only the subtree watch
    EXPECT_EQ(watchTree.Wait(2000), 0);
    EXPECT_EQ(watchFlat.Wait(50), 5);

    // A key created later is watched from then on.
    std::filesystem::create_directories(m_tempdir.Join("HKLM/Watched/New"));
    EXPECT_EQ(watchTree.Wait(2000), 0);
    // The new folder lies directly in the watched key, so the flat watch reports it too.
    EXPECT_EQ(watchFlat.Wait(2000), 0);
    // Nothing may be left over from creating the folder, or the next wait could succeed without
    // seeing the write inside it.
    EXPECT_EQ(watchTree.Wait(0), 5);
    Write("HKLM/Watched/New/v", "REG_SZ\n3");
    EXPECT_EQ(watchTree.Wait(2000), 0);
    EXPECT_EQ(watchFlat.Wait(50), 5);
}

// The last part of the path names the value and the parts before it the key. Forward slashes count
// as separators unless blKeepSlashes is set; then the whole path is one name and the lookup fails.
TEST_F(Registry, GetStringTable)
{
    Write("HKLM/SOFTWARE/Vendor/Product/Path", "REG_SZ\n/opt/product");
    Write("HKLM/SOFTWARE/Vendor/Product/Exact", "REG_SZ\n1234567");
    Write("HKLM/SOFTWARE/Vendor/Product/Count", "REG_DWORD\n7");
    Write("HKCU/Software/Vendor/Name", "REG_SZ\nuser value");
    struct Case
    {
        eoscfgregistry eHive;
        const char* szKey;
        size_t sizetBuffer;
        bool blKeepSlashes;
        EOSSTS eossts;
        const char* szOut;
    };
    // The value 1234567 needs 8 bytes with its terminator: a buffer of 8 just fits and one of 7 is
    // refused, not filled with a shortened string.
    const Case acase[] = {
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Product\\Path", 64, false, OS_STS_SUCCESS, "/opt/product"},
        {OS_CFGREGISTRY_LOCALMACHINE, "software/vendor/product/path", 64, false, OS_STS_SUCCESS, "/opt/product"},
        {OS_CFGREGISTRY_LOCALMACHINE, "software/vendor/product/path", 64, true, OS_STS_BADARGUMENT, ""},
        {OS_CFGREGISTRY_CURRENTUSER, "Software\\Vendor\\Name", 64, false, OS_STS_SUCCESS, "user value"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Missing\\Path", 64, false, OS_STS_BADARGUMENT, ""},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Product\\Missing", 64, false, OS_STS_BADARGUMENT, ""},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Product\\Exact", 8, false, OS_STS_SUCCESS, "1234567"},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Product\\Exact", 7, false, OS_STS_BUFFERTOOSMALL, ""},
        {OS_CFGREGISTRY_LOCALMACHINE, "SOFTWARE\\Vendor\\Product\\Path", 4, false, OS_STS_BUFFERTOOSMALL, ""},
        {static_cast<eoscfgregistry>(3), "SOFTWARE\\Vendor\\Product\\Path", 64, false, OS_STS_BADARGUMENT, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szKey) + " " + std::to_string(c.sizetBuffer));
        char szOut[64];
        // Filling with X makes sure that a zero found later was written by the call, on the
        // failing rows as well.
        std::memset(szOut, 'X', sizeof(szOut));
        EXPECT_EQ(OsCfgRegistryGetString(c.eHive, c.szKey, szOut, c.sizetBuffer, c.blKeepSlashes), c.eossts);
        // Always terminated within the caller's size.
        EXPECT_NE(std::memchr(szOut, 0, c.sizetBuffer), nullptr);
        EXPECT_STREQ(szOut, c.szOut);
    }
    char szOut[8];
    EXPECT_EQ(OsCfgRegistryGetString(OS_CFGREGISTRY_LOCALMACHINE, nullptr, szOut, 8, false), OS_STS_BADARGUMENT);
    EXPECT_EQ(OsCfgRegistryGetString(OS_CFGREGISTRY_LOCALMACHINE, "a\\b", nullptr, 8, false), OS_STS_BADARGUMENT);
}
} // namespace
