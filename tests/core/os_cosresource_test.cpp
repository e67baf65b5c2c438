// Module resources: the table appended to files, the resource object, the
// text getter, and programs that carry resources.
#include "os_coscfg.h"
#include "os_cosresource.h"
#include "os_platresource.h"
#include "os_version.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{
// Rebuilds a little-endian 64-bit value by starting at the highest of the eight bytes and shifting
// down, so bytes 34 12 00 00 00 00 00 00 give 0x1234. Nothing checks the range: the caller must
// have eight bytes left at the offset.
uint64_t U64At(const std::string& a_str, size_t a_sizetOffset)
{
    uint64_t u64 = 0;
    for (int i = 7; i >= 0; --i)
    {
        // Going through uint8_t matters where char is signed: a byte of 0xff would otherwise widen
        // to all ones and overwrite the higher bytes already collected.
        u64 = (u64 << 8) | static_cast<uint8_t>(a_str[a_sizetOffset + static_cast<size_t>(i)]);
    }
    return u64;
}

// Inverse of U64At, used to patch table fields. Byte 0 gets the lowest eight bits, and negative
// values written as 0 - x wrap to the top of the unsigned range, which the damaged tables below
// rely on.
std::string U64Bytes(uint64_t a_u64)
{
    std::string str(8, '\0');
    for (size_t sizet = 0; sizet < 8; ++sizet)
    {
        str[sizet] = static_cast<char>(a_u64 >> (8 * sizet));
    }
    return str;
}

// Writes or replaces one resource in the appended table. Empty data is passed as null with size 0,
// which removes the name. In the calls of these tests a null last argument goes with writing and a
// pointer to a size goes with reading.
EOSSTS Write(const std::string& a_strFile, const char* a_szName, const std::string& a_strData)
{
    COsResource osresource;
    return osresource.FileResource(a_strFile.c_str(), a_szName, OS_RESOURCE_TYPE_RCDATA,
                                   static_cast<uint32_t>(a_strData.size()),
                                   a_strData.empty() ? nullptr : const_cast<char*>(a_strData.data()), true, nullptr);
}

// The resource as read through Open, or "<status>" when it fails.
std::string Read(const std::string& a_strFile, const char* a_szName)
{
    COsResource osresource;
    EOSSTS eossts = osresource.Open(a_strFile.c_str(), a_szName, OS_RESOURCE_TYPE_RCDATA);
    if (eossts != OS_STS_SUCCESS)
    {
        // The status number is put in angle brackets, so a failed read can be compared like
        // content: a name that is not in the table reads as "<14>".
        return "<" + std::to_string(eossts) + ">";
    }
    // Copies by size and not up to a zero byte, and does so before the resource object goes out of
    // scope.
    return std::string(static_cast<const char*>(osresource.GetData()), osresource.GetSize());
}

// Gives each test its own folder and a fresh file without resources. Googletest builds a new
// fixture object per test, so no table is carried over from one test to the next.
class Resource : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strFile = m_tempdir.Join("item.bin");
        m_strOriginal = "plain file content\n";
        // The counter passes 255 and wraps, so the content holds every byte value, including zero.
        // A copy that stopped at a zero byte or changed line ends would show. The file is 19 + 300
        // = 319 bytes long.
        for (int i = 0; i < 300; ++i)
        {
            m_strOriginal += static_cast<char>(i);
        }
        TqvWriteFile(m_strFile, m_strOriginal);
    }

    TqvTempDir m_tempdir;
    std::string m_strFile;
    std::string m_strOriginal;
};

// Follows one file through its whole life: first resource, second resource, a replacement that
// changes size, and both removals. Each step depends on the layout left by the one before, so the
// order of the writes matters.
TEST_F(Resource, WriteReplaceRemoveRestoresTheFile)
{
    const size_t sizetN = m_strOriginal.size();
    ASSERT_EQ(Write(m_strFile, "BRAND", "<brand/>"), OS_STS_SUCCESS);
    std::string strFile = TqvReadFile(m_strFile);
    // Data goes right after the original content and the trailer comes last: 319 bytes, 8 for the
    // brand text, then the trailer.
    ASSERT_EQ(strFile.size(), sizetN + 8 + OS_PLATRESOURCE_TRAILER);
    EXPECT_EQ(strFile.substr(0, sizetN), m_strOriginal);
    // Slot 62 names BRAND at offset n; record 63 holds the marker.
    size_t sizetTrailer = strFile.size() - OS_PLATRESOURCE_TRAILER;
    // Records are 56 bytes each, so slot 62 starts 3472 bytes into the trailer. Within a record
    // the name is at byte 0, the data offset at 32 and the data size at 40.
    EXPECT_STREQ(strFile.c_str() + sizetTrailer + 62 * 56, "BRAND");
    EXPECT_EQ(U64At(strFile, sizetTrailer + 62 * 56 + 32), sizetN);
    EXPECT_EQ(U64At(strFile, sizetTrailer + 62 * 56 + 40), 8u);
    EXPECT_EQ(strFile.substr(sizetTrailer + 63 * 56, 9), "@!@tqv@!@");
    EXPECT_EQ(Read(m_strFile, "brand"), "<brand/>"); // names compare without case

    ASSERT_EQ(Write(m_strFile, "VERSION", "01020304"), OS_STS_SUCCESS);
    // Grows BRAND from 8 to 26 bytes while VERSION already lies behind it, so the later data has
    // to move and its offset has to be updated.
    ASSERT_EQ(Write(m_strFile, "BRAND", "<brand>longer text</brand>"), OS_STS_SUCCESS);
    EXPECT_EQ(Read(m_strFile, "BRAND"), "<brand>longer text</brand>");
    EXPECT_EQ(Read(m_strFile, "VERSION"), "01020304");
    strFile = TqvReadFile(m_strFile);
    sizetTrailer = strFile.size() - OS_PLATRESOURCE_TRAILER;
    EXPECT_STREQ(strFile.c_str() + sizetTrailer + 62 * 56, "BRAND"); // kept its slot
    EXPECT_STREQ(strFile.c_str() + sizetTrailer + 61 * 56, "VERSION");
    // VERSION used to start at 319 + 8 = 327 and now starts at 319 + 26 = 345, right behind the
    // longer text.
    EXPECT_EQ(U64At(strFile, sizetTrailer + 61 * 56 + 32), sizetN + 26);

    ASSERT_EQ(Write(m_strFile, "BRAND", ""), OS_STS_SUCCESS);
    EXPECT_EQ(Read(m_strFile, "BRAND"), "<14>");
    EXPECT_EQ(Read(m_strFile, "VERSION"), "01020304"); // moved up to slot 62
    // Taking out the last name must remove the trailer as well, or the comparison with the
    // original below would find extra bytes.
    ASSERT_EQ(Write(m_strFile, "VERSION", ""), OS_STS_SUCCESS);
    TqvWriteFile(m_tempdir.Join("original.bin"), m_strOriginal);
    // An outside program compares the files byte for byte, so this check does not depend on the
    // helpers that read them above.
    EXPECT_EQ(TqvRun("/usr/bin/cmp", {m_strFile, m_tempdir.Join("original.bin")}, {}).iExitCode, 0);
}

TEST_F(Resource, SixtyThirdNameIsRefusedAndTheFileKept)
{
    // Fills the table to its limit of 62 names. Each has different data, so an entry pointing at
    // another one's bytes would be noticed.
    for (int i = 1; i <= 62; ++i)
    {
        std::string strName = "R" + std::to_string(i);
        ASSERT_EQ(Write(m_strFile, strName.c_str(), "data" + std::to_string(i)), OS_STS_SUCCESS) << i;
    }
    const std::string strBefore = TqvReadFile(m_strFile);
    EXPECT_EQ(Write(m_strFile, "R63", "more"), OS_STS_FAILURE);
    // The refusal must come without any change to the file, not after a partly written table.
    EXPECT_EQ(TqvReadFile(m_strFile), strBefore);
    EXPECT_EQ(Read(m_strFile, "R1"), "data1");
    EXPECT_EQ(Read(m_strFile, "R62"), "data62");
    // Replacing a name in a full table still works.
    EXPECT_EQ(Write(m_strFile, "R30", "new"), OS_STS_SUCCESS);
    EXPECT_EQ(Read(m_strFile, "R30"), "new");
    // R30 shrank from the six bytes of "data30" to three, so everything stored behind it moved.
    // Reading its neighbour shows that the offsets followed.
    EXPECT_EQ(Read(m_strFile, "R31"), "data31");
}

TEST_F(Resource, BadNamesAndTypesAreRefused)
{
    COsResource osresource;
    // The name field has 32 bytes including the terminator, so 31 characters are the longest name
    // and 32 are one too many.
    std::string strLong(32, 'N');
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), strLong.c_str(), 1, 1, const_cast<char*>("x"), true, nullptr),
              OS_STS_BADARGUMENT);
    // Only the type differs from an accepted call: 2 is refused, while 1 is what the working calls
    // of these tests pass.
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "X", 2, 1, const_cast<char*>("x"), true, nullptr),
              OS_STS_FAILURE);
    // Writing into a module's own resource section has no counterpart here.
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "X", 1, 1, const_cast<char*>("x"), false, nullptr),
              OS_STS_FAILURE);
    // Checked once after all three refused writes, so none of them may have touched the file.
    EXPECT_EQ(TqvReadFile(m_strFile), m_strOriginal);
    EXPECT_EQ(osresource.Open(m_strFile.c_str(), nullptr, 1), OS_STS_BADARGUMENT);
    EXPECT_EQ(osresource.Open(m_strFile.c_str(), "X", 2), OS_STS_FAILURE);
    EXPECT_EQ(osresource.Open(m_tempdir.Join("missing").c_str(), "X", 1), OS_STS_FAILURE);
}

// Damaged tables read as none, and a write keeps every byte of such a file.
TEST_F(Resource, DamagedTablesReadAsNone)
{
    // Builds the table that the cases damage: A takes slot 62 with 4 bytes at offset 319, B takes
    // slot 61 with 2 bytes at 323, and the trailer starts at 325.
    ASSERT_EQ(Write(m_strFile, "A", "aaaa"), OS_STS_SUCCESS);
    ASSERT_EQ(Write(m_strFile, "B", "bb"), OS_STS_SUCCESS);
    const std::string strGood = TqvReadFile(m_strFile);
    const size_t sizetTrailer = strGood.size() - OS_PLATRESOURCE_TRAILER;
    const size_t sizetSlot62 = sizetTrailer + 62 * 56;
    const size_t sizetSlot61 = sizetTrailer + 61 * 56;
    const uint64_t u64TrailerStart = sizetTrailer;
    struct Patch
    {
        size_t sizetOffset;
        std::string strBytes;
    };
    struct Case
    {
        const char* szWhat;
        std::vector<Patch> vpatch;
    };
    // Byte strings holding zeros need an explicit length, or they would end at the first zero. In
    // both wrapping cases the sum is taken modulo 2^64. With the trailer at 325, offset 325 +
    // 0x1000 plus size -0x1002 gives 323, the start of B; offset -0x10 plus size 0x10 + 325 - 2
    // gives 323 too. A check of sums alone would accept both, so offsets need a range check of
    // their own.
    const Case acase[] = {
        {"offset past the end", {{sizetSlot62 + 32, std::string("\xff\xff\xff\x7f\0\0\0\0", 8)}}},
        {"offset zero", {{sizetSlot62 + 32, std::string(8, '\0')}}},
        {"size past the trailer", {{sizetSlot61 + 40, std::string("\xff\xff\0\0\0\0\0\0", 8)}}},
        {"huge size", {{sizetSlot61 + 40, std::string(8, '\xff')}}},
        {"name not terminated", {{sizetSlot61, std::string(32, 'N')}}},
        {"gap between slots", {{sizetSlot62, std::string(56, '\0')}}},
        {"marker broken", {{sizetTrailer + 63 * 56, "@!@tqv@!X"}}},
        // The first block starts past the trailer and its size wraps the sum
        // back to where the second block starts: every sum matches.
        {"offset past the trailer, size wrapping back",
         {{sizetSlot62 + 32, U64Bytes(u64TrailerStart + 0x1000)}, {sizetSlot62 + 40, U64Bytes(0 - 0x1002ULL)}}},
        // The same near the top of the 64-bit range: a read there fails, and
        // a write copying "content" up to that offset would fail for ever.
        {"offset at the top of the range",
         {{sizetSlot62 + 32, U64Bytes(0 - 0x10ULL)}, {sizetSlot62 + 40, U64Bytes(0x10 + u64TrailerStart - 2)}}},
    };
    for (const Case& c : acase)
    {
        std::string strBad = strGood;
        for (const Patch& patch : c.vpatch)
        {
            // Replaces bytes with the same number of bytes, so the file keeps its length and the
            // trailer its place.
            strBad.replace(patch.sizetOffset, patch.strBytes.size(), patch.strBytes);
        }
        TqvWriteFile(m_strFile, strBad);
        // Both names must be gone even where a case damages just one record: the table is accepted
        // or dropped as a whole.
        EXPECT_EQ(Read(m_strFile, "A"), "<14>") << c.szWhat;
        EXPECT_EQ(Read(m_strFile, "B"), "<14>") << c.szWhat;
        ASSERT_EQ(Write(m_strFile, "C", "cc"), OS_STS_SUCCESS) << c.szWhat;
        std::string strAfter = TqvReadFile(m_strFile);
        // The new data and table go behind the damaged file, old trailer included, because those
        // bytes now count as plain content.
        EXPECT_EQ(strAfter.substr(0, strBad.size()), strBad) << c.szWhat;
        EXPECT_EQ(Read(m_strFile, "C"), "cc") << c.szWhat;
        ASSERT_EQ(Write(m_strFile, "C", ""), OS_STS_SUCCESS);
        // Removing the only name in the new table takes away just what the write added and leaves
        // the damaged bytes as they were.
        EXPECT_EQ(TqvReadFile(m_strFile), strBad) << c.szWhat;
    }
}

TEST_F(Resource, WriteKeepsTheModeAndFollowsALink)
{
    // An unusual mode is chosen so that a newly created file with default permissions could not
    // match it by chance.
    chmod(m_strFile.c_str(), 0751);
    std::filesystem::create_symlink(m_strFile, m_tempdir.Join("link"));
    ASSERT_EQ(Write(m_tempdir.Join("link"), "X", "x"), OS_STS_SUCCESS);
    // Renaming a finished file over the link's own path would turn the link into a regular file,
    // so the write has to work on the target.
    EXPECT_TRUE(std::filesystem::is_symlink(m_tempdir.Join("link")));
    EXPECT_EQ(Read(m_strFile, "X"), "x");
    struct stat st;
    ASSERT_EQ(stat(m_strFile.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // No temporary file stays behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_tempdir.Path()))
    {
        EXPECT_EQ(entry.path().filename().string().find(".tqvres."), std::string::npos) << entry.path();
    }
}

TEST_F(Resource, OpenTwiceKeepsTheFirst)
{
    ASSERT_EQ(Write(m_strFile, "A", "first"), OS_STS_SUCCESS);
    ASSERT_EQ(Write(m_strFile, "B", "second"), OS_STS_SUCCESS);
    COsResource osresource;
    ASSERT_EQ(osresource.Open(m_strFile.c_str(), "A", 1), OS_STS_SUCCESS);
    // An object holds one resource at a time. The second Open is refused without disturbing the
    // data already held, and Close is needed before the object can be used for another name.
    EXPECT_EQ(osresource.Open(m_strFile.c_str(), "B", 1), OS_STS_FAILURE);
    EXPECT_EQ(std::string(static_cast<const char*>(osresource.GetData()), osresource.GetSize()), "first");
    osresource.Close();
    EXPECT_EQ(osresource.GetData(), nullptr);
    EXPECT_EQ(osresource.GetSize(), 0u);
    ASSERT_EQ(osresource.Open(m_strFile.c_str(), "B", 1), OS_STS_SUCCESS);
    EXPECT_EQ(osresource.GetSize(), 6u);
}

TEST_F(Resource, FileResourceReadSizes)
{
    ASSERT_EQ(Write(m_strFile, "A", "12345"), OS_STS_SUCCESS);
    COsResource osresource;
    char achBuffer[8] = {};
    // Preset to a value no call here returns, so a size that was left untouched would show.
    uint32_t u32Size = 99;
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "A", 1, 4, achBuffer, true, &u32Size), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(u32Size, 5u);
    // A null buffer is answered like one that is too small, whatever size is stated.
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "A", 1, 8, nullptr, true, &u32Size), OS_STS_BUFFERTOOSMALL);
    // Five bytes fit exactly into five: no terminator is added, so callers that want text must end
    // it themselves.
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "A", 1, 5, achBuffer, true, &u32Size), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(achBuffer, 5), "12345");
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "Z", 1, 8, achBuffer, true, &u32Size), OS_STS_NOTFOUND);
    EXPECT_EQ(u32Size, 0u);
    // Reading works with the flag set to false too, while writing with false is refused in
    // BadNamesAndTypesAreRefused.
    EXPECT_EQ(osresource.FileResource(m_strFile.c_str(), "A", 1, 8, achBuffer, false, &u32Size), OS_STS_SUCCESS);
}

TEST_F(Resource, FindListsTheNamesInSlotOrder)
{
    COsResource osresource;
    char szName[64];
    // FindNext needs a listing begun by FindFirst. Without one it fails outright, which differs
    // from the no-such-node answer given at the end of a list.
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_FAILURE);
    // A readable file without a table is an empty list, while a missing file, tried at the end of
    // this test, is a failure.
    EXPECT_EQ(osresource.FindFirst(m_strFile.c_str(), szName, sizeof(szName)), OS_STS_NOSUCHNODE);
    ASSERT_EQ(Write(m_strFile, "BRAND", "b"), OS_STS_SUCCESS);
    ASSERT_EQ(Write(m_strFile, "VERSION", "v"), OS_STS_SUCCESS);
    ASSERT_EQ(osresource.FindFirst(m_strFile.c_str(), szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "BRAND");
    ASSERT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_STREQ(szName, "VERSION");
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_NOSUCHNODE);
    osresource.FindClose();
    EXPECT_EQ(osresource.FindNext(szName, sizeof(szName)), OS_STS_FAILURE);
    EXPECT_EQ(osresource.FindFirst(m_tempdir.Join("missing").c_str(), szName, sizeof(szName)), OS_STS_FAILURE);
}

TEST_F(Resource, GetCopiesTextAndNormalisesVersions)
{
    ASSERT_EQ(Write(m_strFile, "VERSION", "01020304"), OS_STS_SUCCESS);
    ASSERT_EQ(Write(m_strFile, "VERSIONSIMPLE", "5.6"), OS_STS_SUCCESS);
    ASSERT_EQ(Write(m_strFile, "TEXT", std::string(40, 't')), OS_STS_SUCCESS);
    char szBuffer[32];
    EXPECT_EQ(OsResourceGet(m_strFile.c_str(), szBuffer, sizeof(szBuffer), "VERSION", true), OS_STS_SUCCESS);
    // Each pair of digits is one part and loses its leading zero: 01 02 03 04 becomes 1.2.3.4.
    EXPECT_STREQ(szBuffer, "1.2.3.4");
    EXPECT_EQ(OsResourceGet(m_strFile.c_str(), szBuffer, sizeof(szBuffer), "VERSIONSIMPLE", true), OS_STS_SUCCESS);
    EXPECT_STREQ(szBuffer, "5.6");
    EXPECT_EQ(OsResourceGet(m_strFile.c_str(), szBuffer, sizeof(szBuffer), "TEXT", true), OS_STS_SUCCESS);
    // Text of 40 characters is cut to 31 plus the terminator, and the call still reports success,
    // so callers cannot learn of the cut from the status.
    EXPECT_EQ(std::string(szBuffer), std::string(31, 't'));
    // Leftover text in the buffer shows that a missing resource also empties it.
    std::strcpy(szBuffer, "dirty");
    EXPECT_EQ(OsResourceGet(m_strFile.c_str(), szBuffer, sizeof(szBuffer), "MISSING", true), OS_STS_NOTFOUND);
    EXPECT_STREQ(szBuffer, "");
    // Without the non-module flag the module's file version is asked, which
    // Linux modules do not carry.
    EXPECT_EQ(OsResourceGet(m_strFile.c_str(), szBuffer, sizeof(szBuffer), "MISSING", false), OS_STS_FAILURE);
    EXPECT_EQ(OsResourceGetFileVersion(m_strFile.c_str(), szBuffer, sizeof(szBuffer), true), OS_STS_NOTFOUND);
}

TEST_F(Resource, DumpVersion)
{
    ASSERT_EQ(Write(m_strFile, "VERSION", "01020304"), OS_STS_SUCCESS);
    const std::string strOut = m_tempdir.Join("version.txt");
    COsResource osresource;
    // BRAND is refused because of its name, while VERSIONSIMPLE is accepted as a name and then not
    // found. Neither may create the output file.
    EXPECT_EQ(osresource.DumpVersion(m_strFile.c_str(), "BRAND", strOut.c_str(), true), OS_STS_BADARGUMENT);
    EXPECT_EQ(osresource.DumpVersion(m_strFile.c_str(), "VERSIONSIMPLE", strOut.c_str(), true), OS_STS_NOTFOUND);
    EXPECT_FALSE(std::filesystem::exists(strOut));
    EXPECT_EQ(osresource.DumpVersion(m_strFile.c_str(), "version", strOut.c_str(), true), OS_STS_SUCCESS);
    // The dump holds the stored bytes as they are, without the dotted form that OsResourceGet
    // makes.
    EXPECT_EQ(TqvReadFile(strOut), "01020304");
    // A resource larger than the first buffer is read again at its size.
    const std::string strLarge(70000, 'v');
    ASSERT_EQ(Write(m_strFile, "VERSIONLARGE", strLarge), OS_STS_SUCCESS);
    EXPECT_EQ(osresource.DumpVersion(m_strFile.c_str(), "VERSIONLARGE", strOut.c_str(), true), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strOut), strLarge);
}

// A program that carries resources still runs and reads them: the tool takes
// its company folder from "BRAND".
TEST(ResourceProgram, ToolCarryingABrandRunsAndUsesIt)
{
    TqvTempDir tempdir;
    const std::string strTool = tempdir.Join("prepworkarea");
    // Works on a copy, since writing the brand into the built tool itself would change what other
    // tests run.
    std::filesystem::copy_file(TQV_PREPWORKAREA_PATH, strTool);
    const std::string strBrand = "<companyname>Acme Scan</companyname><companynameshort>acmescan</companynameshort>";
    ASSERT_EQ(Write(strTool, "BRAND", strBrand), OS_STS_SUCCESS);
    const std::string strAppData = tempdir.Join("appdata");
    std::filesystem::create_directory(strAppData);
    TqvRunResult result = TqvRun(strTool, {}, {"TQV_APPDATADIR=" + strAppData, "TQV_COMPANYNAMESHORT="});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    EXPECT_TRUE(std::filesystem::is_directory(strAppData + "/acmescan")) << result.strOutput;
    EXPECT_FALSE(std::filesystem::exists(strAppData + "/tqv_tarvo"));
}

TEST(ResourceProgram, TheBuildPutsTheVersionIntoTheTool)
{
    char szPacked[32];
    std::snprintf(szPacked, sizeof(szPacked), "%02d%02d%02d%02d", OS_VERSION_MAJOR, OS_VERSION_MINOR, OS_VERSION_PATCH,
                  OS_VERSION_BUILD + 0);
    EXPECT_EQ(Read(TQV_PREPWORKAREA_PATH, "VERSION"), szPacked);
    EXPECT_EQ(Read(TQV_PREPWORKAREA_PATH, "VERSIONSIMPLE"),
              std::to_string(OS_VERSION_MAJOR) + "." + std::to_string(OS_VERSION_MINOR));
}

// Run inside a copy of the test program that carries a "VERSION" resource.
TEST(ResourceProgram, VersionOfTheProgramChild)
{
    const char* szExpected = std::getenv("TQV_TEST_EXPECTVERSION");
    // In an ordinary run the variable is not set and the test skips itself.
    // VersionResourceGivesTheProgramVersion sets it for the copy that it starts.
    if (!szExpected)
    {
        GTEST_SKIP() << "runs only inside a program carrying a VERSION resource";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_STREQ(g_poscfg->GetVersion(), szExpected);
    OsServicesStop();
}

TEST(ResourceProgram, VersionResourceGivesTheProgramVersion)
{
    TqvTempDir tempdir;
    const std::string strCopy = tempdir.Join("tqv_tests_versioned");
    // Opening this path follows it to the running test program, so the copy contains the child
    // test as well.
    std::filesystem::copy_file("/proc/self/exe", strCopy);
    ASSERT_EQ(Write(strCopy, "VERSION", "07080910"), OS_STS_SUCCESS);
    TqvRunResult result = TqvRun(strCopy, {"--gtest_filter=ResourceProgram.VersionOfTheProgramChild"},
                                 {"TQV_APPDATADIR=" + tempdir.Path(), "TQV_TEST_EXPECTVERSION=7.8.9.10"});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    // A skipped test also ends with exit code 0, so the count of passed tests is what proves that
    // the child really compared the version.
    EXPECT_NE(result.strOutput.find("[  PASSED  ] 1 test"), std::string::npos) << result.strOutput;
}
} // namespace
