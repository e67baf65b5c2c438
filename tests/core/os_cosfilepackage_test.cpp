// Package files: the records a tree gives, a tree packed and extracted
// elsewhere (compared with diff -r, access and modification times), appends
// and their undoing, keep and no-keep extraction, the listing, and packages
// from outside (hostile names, damaged lengths) refused without writing
// anything outside the destination.
#include "os_cosfile.h"
#include "os_cosfilepackage.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace
{
// One record as the bytes of the package hold it, read here by offsets so
// that the check does not rest on the code under test.
struct Listed
{
    // Taken from byte 8 of the record up to its first zero byte, so parts of a path are still
    // joined by backslashes here, as in D\f.
    std::string strName;
    // Value 1 marks a directory and 2 a file; it sits at byte 264, right behind the 256 bytes of
    // the name.
    uint32_t u32Type;
    uint32_t u32Access;
    // Length of the data stored behind the record, which List has to skip to reach the next one.
    // For a file with content it is the length of its stream and differs from the file's own
    // length.
    uint64_t u64Size;
};

// Reads a little-endian number by going from its highest byte down to its lowest: the bytes 30 01
// 00 00 give 0x130, which is 304. The cast to uint8_t matters because a plain char of 0x80 or more
// could be negative and would set all the upper bits. The caller makes sure that the bytes lie
// inside the string.
uint64_t Le(const std::string& a_str, size_t a_sizetAt, int a_iBytes)
{
    uint64_t u64 = 0;
    for (int ii = a_iBytes - 1; ii >= 0; --ii)
    {
        u64 = u64 << 8 | static_cast<uint8_t>(a_str[a_sizetAt + ii]);
    }
    return u64;
}

// Walks a package from byte 24, stepping over each record and its data: a record at 24 with 100
// bytes of data puts the next one at 24 + 304 + 100 = 428. Damage is reported through EXPECT, as a
// gtest ASSERT cannot be used in a function that returns a value; hence the explicit return for a
// short file, which leaves the total untouched.
std::vector<Listed> List(const std::string& a_strPackage, uint64_t* a_pu64Total = nullptr)
{
    std::string str = TqvReadFile(a_strPackage);
    std::vector<Listed> vlisted;
    EXPECT_GE(str.size(), 24u);
    if (str.size() < 24)
    {
        return vlisted;
    }
    EXPECT_EQ(str.substr(0, 8), "TQVPKG01");
    EXPECT_EQ(Le(str, 8, 4), 24u);
    EXPECT_EQ(Le(str, 12, 4), 304u);
    if (a_pu64Total)
    {
        *a_pu64Total = Le(str, 16, 8);
    }
    // Fewer than 304 bytes left over at the end are not taken as a record and end the walk without
    // a complaint.
    for (size_t sizet = 24; sizet + 304 <= str.size();)
    {
        Listed listed{str.c_str() + sizet + 8, static_cast<uint32_t>(Le(str, sizet + 264, 4)),
                      static_cast<uint32_t>(Le(str, sizet + 268, 4)), Le(str, sizet, 8)};
        vlisted.push_back(listed);
        sizet += 304 + listed.u64Size;
        // Data that claims to reach past the file is reported here, and the loop condition then
        // ends the walk.
        EXPECT_LE(sizet, str.size());
    }
    return vlisted;
}

// Marks directories with a slash at the end, so that one comparison checks names, types and order
// together. The opening and the closing record of a folder look the same in this form.
std::vector<std::string> Names(const std::vector<Listed>& a_vlisted)
{
    std::vector<std::string> v;
    for (const Listed& listed : a_vlisted)
    {
        v.push_back(listed.strName + (listed.u32Type == 1 ? "/" : ""));
    }
    return v;
}

// Makes one level only and fails when the folder exists, so parents come first. The ASSERT leaves
// just this helper: the test that called it goes on with the failure recorded.
void MakeDir(const std::string& a_str)
{
    ASSERT_EQ(mkdir(a_str.c_str(), 0755), 0) << a_str;
}

// Sets both times of a path to the second and millisecond given.
void SetTimes(const std::string& a_str, time_t a_tSeconds, long a_lMs)
{
    // utimensat takes the access time first and the modification time second. Milliseconds become
    // nanoseconds, 42 giving 42000000, and must stay below 1000 because a full second in that
    // field is rejected.
    struct timespec atimespec[2] = {{a_tSeconds - 1000, a_lMs * 1000000}, {a_tSeconds, a_lMs * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, a_str.c_str(), atimespec, AT_SYMLINK_NOFOLLOW), 0) << a_str;
}

// Looks at a link itself and not at what it names. If the path is missing, the failure is recorded
// and a zeroed structure is returned.
struct stat Stat(const std::string& a_str)
{
    struct stat st{};
    EXPECT_EQ(lstat(a_str.c_str(), &st), 0) << a_str;
    return st;
}

// Cuts to whole milliseconds, the finest unit a time record has, so 42999999 ns counts as 42.
// Comparing nanoseconds would fail on file systems that keep them.
long Ms(const struct timespec& a_timespec)
{
    return a_timespec.tv_nsec / 1000000;
}

// Each call uses a COsFile of its own, so nothing is carried in the object from one packing to the
// next. The defaults are a recursive run without callback, prefix or images.
EOSSTS Create(const std::string& a_strPackage, const std::string& a_strSource, eosfilepackage a_eosfilepackage,
              bool a_blRecurse = true, OsFilePackageProgressCallback a_pfn = nullptr, const char* a_szPrefix = nullptr,
              bool a_blImages = false)
{
    COsFile osfile;
    return osfile.PackageCreate(a_strPackage.c_str(), a_strSource.c_str(), a_blImages, a_eosfilepackage, a_blRecurse,
                                1, a_pfn, a_szPrefix);
}

// The destination comes first here, while Create has the package first; both are strings, so a
// mix-up compiles. Without a_blKeep the package's first directory is replaced in the destination.
EOSSTS Extract(const std::string& a_strDestination, const std::string& a_strPackage, bool a_blKeep = false,
               bool a_blDump = false, OsFilePackageProgressCallback a_pfn = nullptr)
{
    COsFile osfile;
    return osfile.PackageExtract(a_strDestination.c_str(), a_strPackage.c_str(), a_blKeep, a_pfn, a_blDump);
}

// A package of hand-made records: directory records (size 0) unless a
// record is given data.
struct Made
{
    // Left implicit so that a test can write a record as {"d"} or {"d\\f", 2, "data"}. A name
    // alone gives a directory.
    Made(std::string a_strName, uint32_t a_u32Type = 1, std::string a_strData = std::string(), uint16_t a_u16Year = 2020)
        : strName(std::move(a_strName)), u32Type(a_u32Type), strData(std::move(a_strData)), u16Year(a_u16Year)
    {
    }
    std::string strName;
    uint32_t u32Type;
    std::string strData;
    // Goes into both times of the record; 0 and 65535 serve as years that cannot be applied.
    uint16_t u16Year;
};

// Builds the package byte by byte, apart from the code under test. The two length arguments change
// only what the header claims: the bytes written are still a 24-byte header and 304-byte records,
// which is how a test gets a header that contradicts its file.
std::string MakePackage(const std::vector<Made>& a_vmade, uint32_t a_u32Header = 24, uint32_t a_u32Chunk = 304)
{
    std::string str = "TQVPKG01";
    for (uint64_t u64 : {static_cast<uint64_t>(a_u32Header), static_cast<uint64_t>(a_u32Chunk)})
    {
        for (int ii = 0; ii < 4; ++ii)
        {
            str += static_cast<char>(u64 >> (8 * ii));
        }
    }
    // The total of original bytes stays 0 whatever data the records carry.
    str += std::string(8, '\0');
    for (const Made& made : a_vmade)
    {
        std::string strRecord(304, '\0');
        uint64_t u64Size = made.strData.size();
        for (int ii = 0; ii < 8; ++ii)
        {
            strRecord[ii] = static_cast<char>(u64Size >> (8 * ii));
        }
        // Replaces as many bytes as it inserts, so the record stays 304 bytes long. A name of 300
        // characters fills all 256 bytes of the field and leaves no terminator in it, a case the
        // hostile names make use of.
        strRecord.replace(8, std::min<size_t>(made.strName.size(), 256), made.strName.substr(0, 256));
        // Only the low byte is set, enough for the small values used; the other three are zero
        // already.
        strRecord[264] = static_cast<char>(made.u32Type);
        strRecord[268] = 3;
        // Both times 2020-01-02 03:04:05.006 unless the record asks for a year of its own.
        for (size_t sizetTime : {272u, 288u})
        {
            // The order is year, month, day of the week, day, hour, minute, second, millisecond:
            // the 4 is a Thursday and the 2 behind it the day of the month.
            const uint16_t au16[8] = {made.u16Year, 1, 4, 2, 3, 4, 5, 6};
            for (int ii = 0; ii < 8; ++ii)
            {
                // Low byte first: the year 2020 is 0x07e4 and is stored as e4 07.
                strRecord[sizetTime + 2 * ii] = static_cast<char>(au16[ii]);
                strRecord[sizetTime + 2 * ii + 1] = static_cast<char>(au16[ii] >> 8);
            }
        }
        str += strRecord + made.strData;
    }
    return str;
}

// Gives each test a scratch folder of its own, as gtest builds a new fixture object per test.
// Path("") names the folder itself, which lets a test list everything in it and so notice files
// left behind.
class Package : public ::testing::Test
{
protected:
    std::string Path(const std::string& a_str) const { return m_tempdir.Join(a_str); }

    // D holds f and the empty S.
    void SmallTree()
    {
        // Fails if D is still there, so a test that calls this more than once has to delete D in
        // between.
        MakeDir(Path("D"));
        // These 14 bytes are the total that the tests on this tree expect in the package header.
        TqvWriteFile(Path("D/f"), "hello package\n");
        MakeDir(Path("D/S"));
    }

    TqvTempDir m_tempdir;
};

// The callback receives nothing but the progress structure, so its counters live outside the
// fixture. They survive from one run to the next, and a test sets s_iCalls back to 0 before each
// run it counts.
int s_iCalls = 0;
// The call to cancel at, counted from 1. With 0 no call matches, and the callback merely counts.
int s_iCancelAt = 0;
EOSSTS CancelAtCall(OsFilePackageProgress* a_pprogress)
{
    EXPECT_EQ(a_pprogress->u32OsFilePackageProgress, sizeof(OsFilePackageProgress));
    // With s_iCancelAt at 2 the first call gets success and the second gets cancelled. A third
    // would get success again, so the packer has to stop at the single refusal.
    return ++s_iCalls == s_iCancelAt ? OS_STS_CANCELLED : OS_STS_SUCCESS;
}
} // namespace

// The closing record repeats the name and type of the opening one, and whatever lies in the folder
// stands between the two. An empty folder therefore gives two records in a row.
TEST_F(Package, DirectoryGivesARecordBeforeAndAfterItsContents)
{
    SmallTree();
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    uint64_t u64Total = 0;
    std::vector<Listed> vlisted = List(Path("p.pkg"), &u64Total);
    // Entries of one folder come in the file system's order.
    std::vector<std::string> vstrNames = Names(vlisted);
    // Two orders are right, since f may come before or after S; the pair of S stays together in
    // both.
    EXPECT_TRUE(vstrNames == (std::vector<std::string>{"D/", "D\\f", "D\\S/", "D\\S/", "D/"}) ||
                vstrNames == (std::vector<std::string>{"D/", "D\\S/", "D\\S/", "D\\f", "D/"}))
        << testing::PrintToString(vstrNames);
    EXPECT_EQ(u64Total, 14u);
    ASSERT_EQ(vlisted.size(), 5u);
    // The file is at index 1 when it was met before S and at index 3 when it came after.
    const Listed& listedFile = vlisted[1].u32Type == 2 ? vlisted[1] : vlisted[3];
    EXPECT_GT(listedFile.u64Size, 28u); // the split stream's length, not the file's
    EXPECT_EQ(listedFile.u32Access, 3u);

    ASSERT_EQ(Create(Path("flat.pkg"), Path("D"), OS_FILEPACKAGE_CREATE, false), OS_STS_SUCCESS);
    // Without recursion the subfolder gives no record at all, not even an empty pair.
    EXPECT_EQ(Names(List(Path("flat.pkg"))), (std::vector<std::string>{"D/", "D\\f", "D/"}));
}

// The contents cover an empty file, a single byte, long regular text and bytes without a pattern.
// After extraction diff compares contents, stat the times and the write bits, and the tree listing
// shows that nothing was added.
TEST_F(Package, TreePackedAndExtractedElsewhereIsTheSame)
{
    MakeDir(Path("src"));
    MakeDir(Path("src/logs"));
    MakeDir(Path("src/logs/deep"));
    MakeDir(Path("src/empty"));
    std::string strText;
    for (int ii = 0; ii < 3000; ++ii)
    {
        strText += "2026-12-17 10:00:00.000 scanner line " + std::to_string(ii) + "\n";
    }
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 mt(7);
    std::string strRandom(70000, '\0');
    for (char& ch : strRandom)
    {
        ch = static_cast<char>(mt());
    }
    TqvWriteFile(Path("src/logs/scan.log"), strText);
    TqvWriteFile(Path("src/logs/deep/blob.bin"), strRandom);
    TqvWriteFile(Path("src/empty.txt"), "");
    TqvWriteFile(Path("src/one"), "x");
    TqvWriteFile(Path("src/readonly.ini"), "[a]\nb=1\n");
    ASSERT_EQ(chmod(Path("src/readonly.ini").c_str(), 0444), 0);
    time_t tBase = 1700000000;
    int iFile = 0;
    for (const char* sz : {"logs/scan.log", "logs/deep/blob.bin", "empty.txt", "one", "readonly.ini", "logs/deep",
                           "logs", "empty"})
    {
        // Each path gets its own second and millisecond, 1700000000.100 for the first and
        // 1700001000.101 for the second, so times applied to the wrong entry show up.
        SetTimes(Path("src/") + sz, tBase + 1000 * iFile, 100 + iFile);
        ++iFile;
    }
    // Neither followed nor recreated: a link to a file outside and a FIFO.
    TqvWriteFile(Path("outside.txt"), "secret");
    ASSERT_EQ(symlink(Path("outside.txt").c_str(), Path("src/logs/link.log").c_str()), 0);
    ASSERT_EQ(symlink(Path("src/logs").c_str(), Path("src/dirlink").c_str()), 0);
    // Opening a FIFO for reading waits for a writer, so a packer that tried to read this one would
    // hang the test.
    ASSERT_EQ(mkfifo(Path("src/logs/pipe").c_str(), 0644), 0);
    // Set last, because making dirlink changed the modification time of src. The same happened to
    // logs through its link and FIFO, which is why the check further down compares with stat
    // results and not with the values set above.
    SetTimes(Path("src"), tBase + 9000, 999);

    ASSERT_EQ(Create(Path("tree.pkg"), Path("src"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    const std::vector<std::string> vstrCompared = {"logs/scan.log", "logs/deep/blob.bin", "empty.txt", "one",
                                                   "readonly.ini", "logs/deep", "logs", "empty", ""};
    std::vector<struct stat> vstSource;
    for (const std::string& str : vstrCompared)
    {
        // Has to happen before the unlink calls, which change the modification times of src and
        // logs once more.
        vstSource.push_back(Stat(Path("src/") + str));
    }
    // diff would report these three as present in src only, since the package does not hold them.
    ASSERT_EQ(unlink(Path("src/logs/link.log").c_str()), 0);
    ASSERT_EQ(unlink(Path("src/dirlink").c_str()), 0);
    ASSERT_EQ(unlink(Path("src/logs/pipe").c_str()), 0);
    ASSERT_EQ(Extract(Path("out"), Path("tree.pkg")), OS_STS_SUCCESS);

    TqvRunResult run = TqvRun("/usr/bin/diff", {"-r", Path("src"), Path("out/src")}, {});
    EXPECT_EQ(run.iExitCode, 0) << run.strOutput;
    for (size_t ii = 0; ii < vstrCompared.size(); ++ii)
    {
        const char* sz = vstrCompared[ii].c_str();
        const struct stat& stSource = vstSource[ii];
        struct stat stOut = Stat(Path("out/src/") + sz);
        EXPECT_EQ(stOut.st_mtim.tv_sec, stSource.st_mtim.tv_sec) << sz;
        EXPECT_EQ(Ms(stOut.st_mtim), Ms(stSource.st_mtim)) << sz;
        EXPECT_EQ(S_ISDIR(stOut.st_mode), S_ISDIR(stSource.st_mode)) << sz;
        // The package keeps read-only against read-write.
        EXPECT_EQ((stOut.st_mode & 0222) != 0, (stSource.st_mode & 0222) != 0) << sz;
    }
    // The full list proves that neither link nor the FIFO got into the package.
    EXPECT_EQ(TqvListTree(Path("out")), (std::vector<std::string>{"src/", "src/empty.txt", "src/empty/", "src/logs/",
                                                                  "src/logs/deep/", "src/logs/deep/blob.bin",
                                                                  "src/logs/scan.log", "src/one", "src/readonly.ini"}));
}

// Names from a package that would land outside the destination, or on it,
// are refused; nothing is written outside and the destination keeps its file.
TEST_F(Package, HostileNamesAreRefusedAndNothingLeavesTheDestination)
{
    MakeDir(Path("dest"));
    MakeDir(Path("outside"));
    TqvWriteFile(Path("dest/keep.me"), "mine");
    // A link inside the destination that leads out of it: records named planted or planted\x must
    // not be followed to the folder behind it.
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("dest/planted").c_str()), 0);
    // Each inner list is one package, and the name to refuse is in its last record. The names
    // cover steps upwards, absolute paths, drive letters, empty or dot parts, a control byte, a
    // way through the link and a file used as a folder.
    const std::vector<std::vector<Made>> avmade = {
        {{".."}},
        {{"..\\outside\\x"}},
        {{"a\\..\\..\\outside\\x"}},
        {{"a/../../outside/x"}},
        {{"/tmp/x"}},
        {{"\\outside"}},
        {{"C:\\outside"}},
        {{"c:outside"}},
        {{"."}},
        {{".\\x"}},
        {{"a\\.\\x"}},
        {{"a\\\\x"}},
        {{"a\\"}},
        {{""}},
        {{"a\x01" "b"}},
        {{"planted"}},
        {{"planted\\x"}},
        {{"planted\\x", 2, std::string("\x00", 1)}},
        {{"keep.me\\x"}},
        {{"ok"}, {"..\\x", 2}},
        {{std::string(300, 'n')}},
    };
    for (const std::vector<Made>& vmade : avmade)
    {
        // The destination is shared by all rounds, so a change made by one package would be seen
        // in the rounds after it as well.
        TqvWriteFile(Path("bad.pkg"), MakePackage(vmade));
        EOSSTS eossts = Extract(Path("dest"), Path("bad.pkg"));
        if (vmade[0].strName.size() == 300)
        {
            // A name of 256 bytes or more is cut to 255 by its terminator: a plain name.
            EXPECT_EQ(eossts, OS_STS_SUCCESS);
            // The field held 256 times n without a terminator; the name used is its first 255
            // characters, the longest name that common Linux file systems take.
            EXPECT_TRUE(OsFileExists((Path("dest/") + std::string(255, 'n')).c_str()));
            continue;
        }
        EXPECT_NE(eossts, OS_STS_SUCCESS) << vmade.back().strName;
        EXPECT_EQ(TqvListTree(Path("outside")), std::vector<std::string>{}) << vmade.back().strName;
        EXPECT_EQ(TqvReadFile(Path("dest/keep.me")), "mine") << vmade.back().strName;
    }
    // dest/ok/ is there because its record came before the refused one: extraction stops at a bad
    // name but does not take back what it already made. There is no dest/a/, so names such as
    // a\.\x were refused before their first folder was created.
    EXPECT_EQ(TqvListTree(Path("")), (std::vector<std::string>{"bad.pkg", "dest/", "dest/keep.me",
                                                               "dest/" + std::string(255, 'n') + "/", "dest/ok/",
                                                               "dest/planted", "outside/"}));
}

// A stored name holds 255 bytes: a file whose name is longer is left out
// (never stored cut), one whose name just fits packs and comes back.
TEST_F(Package, NamesLongerThanARecordHoldsAreLeftOut)
{
    const std::string strFolder(200, 'd');
    struct Case
    {
        size_t sizetFile; // "D\\" + folder + "\\" + file: 203 bytes besides the file
        bool blFits;
    };
    // 203 + 52 = 255 bytes just fit, and 203 + 53 = 256 would leave no room for the terminator.
    for (const Case& c : {Case{52, true}, Case{53, false}})
    {
        std::string strSource = Path("src" + std::to_string(c.sizetFile));
        MakeDir(strSource);
        MakeDir(strSource + "/D");
        MakeDir(strSource + "/D/" + strFolder);
        std::string strFile = "D/" + strFolder + "/" + std::string(c.sizetFile, 'f');
        TqvWriteFile(strSource + "/" + strFile, "text");
        std::string strPackage = strSource + ".pkg";
        // Leaving a file out is no error: packing reports success in both cases.
        ASSERT_EQ(Create(strPackage, strSource + "/D", OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS) << c.sizetFile;
        std::string strOut = strSource + ".out";
        ASSERT_EQ(Extract(strOut, strPackage), OS_STS_SUCCESS) << c.sizetFile;
        // The folders are expected either way, as their own names fit.
        std::vector<std::string> vstrExpected = {"D/", "D/" + strFolder + "/"};
        if (c.blFits)
        {
            vstrExpected.push_back(strFile);
            EXPECT_EQ(TqvReadFile(strOut + "/" + strFile), "text") << c.sizetFile;
        }
        EXPECT_EQ(TqvListTree(strOut), vstrExpected) << c.sizetFile;
    }
}

// Lengths from a damaged package end the walk with an error: none of them
// may stop it from advancing or reach past the file.
TEST_F(Package, DamagedLengthsAreRefusedWithoutHanging)
{
    // A good package of 24 + 2 * 304 = 632 bytes, from which several of the damaged ones are made.
    std::string strGood = MakePackage({{"d"}, {"d"}});
    std::string strHugeSize = strGood;
    for (int ii = 0; ii < 8; ++ii)
    {
        // Byte 24 starts the size of the first record. With all bits set, 24 + 304 + size wraps
        // around to 327, which looks like a place inside the file; a check on the sum alone would
        // accept it and walk backwards.
        strHugeSize[24 + ii] = '\xff';
    }
    std::string strPastEnd = strGood;
    // The smallest overrun: one claimed byte moves the second record to 329, and it would end at
    // 633 in a file of 632 bytes.
    strPastEnd[24] = 1;
    // All lengths agree here, and only the 40 bytes of data are wrong, so the error can come from
    // reading the stream and not from the walk over the records.
    std::string strStreamLonger = MakePackage({{"d"}, {"d\\f", 2, std::string(40, 'x')}});
    struct Case
    {
        const char* szWhat;
        std::string strPackage;
        bool blLayoutBroken; // an append refuses it as well
    };
    // The header and record lengths include 23 and 303, one less than the real sizes, besides 0,
    // which would keep a walk from moving on.
    const Case acase[] = {
        {"header length 0", MakePackage({{"d"}}, 0), true},
        {"header length 23", MakePackage({{"d"}}, 23), true},
        {"header past the end", MakePackage({}, 4000), true},
        {"record length 0", MakePackage({{"d"}}, 24, 0), true},
        {"record length 303", MakePackage({{"d"}}, 24, 303), true},
        {"record cut short", strGood.substr(0, strGood.size() - 10), true},
        {"size wraps", strHugeSize, true},
        {"size past the end", strPastEnd, true},
        {"not a package", "TQVPKG02" + strGood.substr(8), true},
        {"short", "TQVPKG01", true},
        {"data that is not a stream", strStreamLonger, false},
    };
    for (const Case& acaseOne : acase)
    {
        TqvWriteFile(Path("bad.pkg"), acaseOne.strPackage);
        EXPECT_NE(Extract(Path("dest"), Path("bad.pkg")), OS_STS_SUCCESS) << acaseOne.szWhat;
        // The file with the broken stream must not be left behind half written.
        EXPECT_FALSE(OsFileExists(Path("dest/d/f").c_str())) << acaseOne.szWhat;
        if (!acaseOne.blLayoutBroken)
        {
            continue;
        }
        // Appending to it is refused and leaves it as it was.
        SmallTree();
        // The source is a good tree, so the refusal can only come from the package, and the next
        // check shows that not a byte of it was changed.
        EXPECT_EQ(Create(Path("bad.pkg"), Path("D"), OS_FILEPACKAGE_APPEND), OS_STS_FAILURE) << acaseOne.szWhat;
        EXPECT_EQ(TqvReadFile(Path("bad.pkg")), acaseOne.strPackage) << acaseOne.szWhat;
        // SmallTree makes D anew in the next round and would fail if it were still there.
        ASSERT_EQ(OsFileDelete(Path("D").c_str(), OS_FILETYPE_DIRECTORY, true, false), OS_STS_SUCCESS);
    }
}

// Times outside what a time record can hold are not applied; the entry is
// still extracted.
TEST_F(Package, RecordTimesOutOfRangeAreNotApplied)
{
    // Year 65535 is tried on a directory and year 0 on a file, next to a record with a proper
    // time. The records have no closing partners, and extraction accepts that.
    TqvWriteFile(Path("t.pkg"), MakePackage({{"good"}, {"bad", 1, "", 65535}, {"bad\\e", 2, "", 0}}));
    // Has to exist before the extraction, because the refused times show up only as log lines
    // while the call itself returns success.
    TqvLogCapture logcapture;
    ASSERT_EQ(Extract(Path("out"), Path("t.pkg")), OS_STS_SUCCESS);
    EXPECT_EQ(Stat(Path("out/good")).st_mtim.tv_sec, 1577934245); // 2020-01-02 03:04:05 UTC
    EXPECT_EQ(Ms(Stat(Path("out/good")).st_mtim), 6);
    EXPECT_TRUE(logcapture.Contains("SetFileTimes failed...<" + Path("out/bad") + ">")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("SetFileTimes failed...<" + Path("out/bad/e") + ">")) << logcapture.Text();
    EXPECT_TRUE(OsFileExists(Path("out/bad/e").c_str()));
}

// The three ways to append differ in the folder put before the names: extra inside the first
// directory D, a sibling called D_normal, or the caller's prefix, whose slashes become
// backslashes.
TEST_F(Package, AppendsAddEntriesBelowTheFirstDirectory)
{
    MakeDir(Path("D"));
    TqvWriteFile(Path("D/f"), "hello package\n");
    MakeDir(Path("E"));
    TqvWriteFile(Path("E/g.txt"), "appended");
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    ASSERT_EQ(Create(Path("p.pkg"), Path("E"), OS_FILEPACKAGE_APPENDEXTRA), OS_STS_SUCCESS);
    ASSERT_EQ(Create(Path("p.pkg"), Path("E"), OS_FILEPACKAGE_APPENDNORMAL), OS_STS_SUCCESS);
    ASSERT_EQ(Create(Path("p.pkg"), Path("E"), OS_FILEPACKAGE_APPEND, true, nullptr, "pre/x"), OS_STS_SUCCESS);
    uint64_t u64Total = 0;
    EXPECT_EQ(Names(List(Path("p.pkg"), &u64Total)),
              (std::vector<std::string>{"D/", "D\\f", "D/", "D\\extra\\E/", "D\\extra\\E\\g.txt",
                                        "D\\extra\\E/", "D_normal\\E/", "D_normal\\E\\g.txt", "D_normal\\E/",
                                        "pre\\x\\E/", "pre\\x\\E\\g.txt", "pre\\x\\E/"}));
    // Each append adds the 8 bytes of g.txt to the total in the header: 14 + 3 * 8 = 38.
    EXPECT_EQ(u64Total, 14u + 3 * 8u);
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg")), OS_STS_SUCCESS);
    // The records below D\extra follow the closing record of D, and they still land inside it.
    EXPECT_EQ(TqvReadFile(Path("out/D/extra/E/g.txt")), "appended");
    EXPECT_EQ(TqvReadFile(Path("out/pre/x/E/g.txt")), "appended");

    // Appending to a missing package creates it; to a file that is not one is refused.
    ASSERT_EQ(Create(Path("new.pkg"), Path("E"), OS_FILEPACKAGE_APPENDEXTRA), OS_STS_SUCCESS);
    // There is no first directory to go below yet, so the names start at E, without extra.
    EXPECT_EQ(Names(List(Path("new.pkg"))), (std::vector<std::string>{"E/", "E\\g.txt", "E/"}));
    // Longer than the 24 bytes of a header, so it is refused for its content and not for its
    // length.
    TqvWriteFile(Path("notes.txt"), "not a package at all, but long enough to hold a header");
    EXPECT_EQ(Create(Path("notes.txt"), Path("E"), OS_FILEPACKAGE_APPEND), OS_STS_FAILURE);
    EXPECT_EQ(TqvReadFile(Path("notes.txt")), "not a package at all, but long enough to hold a header");
}

// A cancel at any progress call leaves an appended package as it was, and
// deletes a package being created.
TEST_F(Package, CancelledAppendLeavesTheOldPackageReadable)
{
    SmallTree();
    MakeDir(Path("E"));
    TqvWriteFile(Path("E/a.txt"), "first file");
    TqvWriteFile(Path("E/b.txt"), "");
    TqvWriteFile(Path("E/c.txt"), "third file");
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    const std::string strBefore = TqvReadFile(Path("p.pkg"));
    s_iCalls = 0;
    s_iCancelAt = 0;
    // A run that is never cancelled, made only to learn how many progress calls packing E takes.
    ASSERT_EQ(Create(Path("count.pkg"), Path("E"), OS_FILEPACKAGE_CREATE, true, CancelAtCall), OS_STS_SUCCESS);
    const int iCalls = s_iCalls;
    // Guards the loop below, which would check nothing if the callback were hardly called.
    ASSERT_GE(iCalls, 3);
    for (int iAt = 1; iAt <= iCalls; ++iAt)
    {
        s_iCalls = 0;
        s_iCancelAt = iAt;
        // Works on the same p.pkg in each round. That is sound because each cancelled append has
        // to restore it byte for byte, so the next round starts from the same state.
        EXPECT_EQ(Create(Path("p.pkg"), Path("E"), OS_FILEPACKAGE_APPEND, true, CancelAtCall), OS_STS_CANCELLED);
        EXPECT_EQ(TqvReadFile(Path("p.pkg")), strBefore) << iAt;
        // Only the count goes back to 0; the call to cancel at stays the same for the new package.
        s_iCalls = 0;
        EXPECT_EQ(Create(Path("c.pkg"), Path("E"), OS_FILEPACKAGE_CREATE, true, CancelAtCall), OS_STS_CANCELLED);
        EXPECT_FALSE(OsFileExists(Path("c.pkg").c_str())) << iAt;
    }
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg")), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(Path("out/D/f")), "hello package\n");
}

// Runs the same package twice over one destination. With keep, f is overwritten and other stays;
// without it D is emptied first, so other is gone, while beside, which is not in D, is left alone.
TEST_F(Package, ExtractionReplacesTheFirstDirectoryUnlessKept)
{
    SmallTree();
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    MakeDir(Path("out"));
    MakeDir(Path("out/D"));
    TqvWriteFile(Path("out/D/f"), "old");
    TqvWriteFile(Path("out/D/other"), "other");
    TqvWriteFile(Path("out/beside"), "beside");
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg"), true), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(Path("out/D/f")), "hello package\n");
    EXPECT_EQ(TqvReadFile(Path("out/D/other")), "other");
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg"), false), OS_STS_SUCCESS);
    EXPECT_EQ(TqvListTree(Path("out")), (std::vector<std::string>{"D/", "D/S/", "D/f", "beside"}));
    // A destination that is a file is refused.
    EXPECT_EQ(Extract(Path("out/beside"), Path("p.pkg")), OS_STS_FAILURE);
}

// Compares the whole dump as text, down to the dots and the \r\n line ends, so a change to the
// layout of the listing has to be made here too.
TEST_F(Package, ListingHasItsExactLines)
{
    MakeDir(Path("D"));
    TqvWriteFile(Path("D/e"), "");
    SetTimes(Path("D/e"), 1700000000, 42); // 2023-11-14 22:13:20.042 UTC, a Tuesday
    SetTimes(Path("D"), 1700000000, 42);
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg"), false, true), OS_STS_SUCCESS);
    // The dump is written to the scratch folder that holds the package, not into the destination
    // out.
    std::string strDump = TqvReadFile(Path("ospackagedump.txt"));
    const std::string strTime = "2023/11/14 22:13:20.042 (2)\r\n";
    const std::string strAccessed = " ostimerecordAccessed.....";
    const std::string strModified = " ostimerecordModified.....";
    std::string strExpected = "Package: " + Path("p.pkg") +
                              "\r\n\r\nPackage Common Header\r\n au8Tag...................TQVPKG01\r\n"
                              " u32OsFilePackageHeader...24\r\n u32OsFilePackageChunk....304\r\n"
                              "\r\nPackage Header\r\n au8Tag...................TQVPKG01\r\n"
                              " u32OsFilePackageHeader...24\r\n u32OsFilePackageChunk....304\r\n"
                              " u64TotalOriginalBytes....0\r\n";
    // The opening record of the source folder carries its access time, which
    // the counting walk may have changed: only its form is checked.
    size_t sizetAccessed = strDump.find(strAccessed);
    ASSERT_NE(sizetAccessed, std::string::npos);
    sizetAccessed += strAccessed.size();
    std::string strFirstAccessed = strDump.substr(sizetAccessed, strTime.size());
    EXPECT_TRUE(std::regex_match(strFirstAccessed, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(\d\)\r\n)")))
        << strFirstAccessed;
    // The new text has the same length as the one it replaces, so the rest of the dump keeps its
    // place and can be compared in one piece.
    strDump.replace(sizetAccessed, strTime.size(), strTime);
    const char* aszRecord[][2] = {{"D", "1 (dir)"}, {"D\\e", "2 (file)"}, {"D", "1 (dir)"}};
    for (size_t ii = 0; ii < 3; ++ii)
    {
        // The records follow each other without gaps at 24, 328 and 632, as none has data: an
        // empty file is stored with size 0 and without a stream.
        strExpected += "\r\nPackage Chunk (count=" + std::to_string(ii + 1) + " offset=" + std::to_string(24 + 304 * ii) +
                       ")\r\n u64Size..................0\r\n szFilename..............." + aszRecord[ii][0] +
                       "\r\n u32OsFileType............" + aszRecord[ii][1] +
                       "\r\n u32OsFileAccess..........3 (readwrite)\r\n" + strAccessed + strTime + strModified + strTime;
    }
    EXPECT_EQ(strDump, strExpected);
}

TEST_F(Package, SelectionOfFilesAndNamesOfPatternSources)
{
    MakeDir(Path("D"));
    MakeDir(Path("D/profiles"));
    TqvWriteFile(Path("D/photo.JPG"), "jpeg");
    TqvWriteFile(Path("D/profiles/photo.JPG"), "jpeg");
    TqvWriteFile(Path("D/Thumbs.db"), "cache");
    TqvWriteFile(Path("D/trace.nolog"), "private");
    TqvWriteFile(Path("D/a.log"), "log a");
    TqvWriteFile(Path("D/b.log"), "log b");
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    uint64_t u64Total = 0;
    std::vector<std::string> vstr = Names(List(Path("p.pkg"), &u64Total));
    // Sorted because the order inside a folder depends on the file system.
    std::sort(vstr.begin(), vstr.end());
    EXPECT_EQ(vstr, (std::vector<std::string>{"D/", "D/", "D\\a.log", "D\\b.log", "D\\profiles/", "D\\profiles/",
                                              "D\\profiles\\photo.JPG"}));
    EXPECT_EQ(u64Total, 4u + 4u + 5u + 5u); // images counted in both places
    ASSERT_EQ(Create(Path("img.pkg"), Path("D"), OS_FILEPACKAGE_CREATE, false, nullptr, nullptr, true),
              OS_STS_SUCCESS);
    // With images switched on and no recursion, five records are the two of D, its photo.JPG and
    // the two logs.
    EXPECT_EQ(List(Path("img.pkg")).size(), 5u);

    // A pattern names its matches without a folder record, below the prefix.
    ASSERT_EQ(Create(Path("logs.pkg"), Path("D/*.log"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    vstr = Names(List(Path("logs.pkg")));
    std::sort(vstr.begin(), vstr.end());
    EXPECT_EQ(vstr, (std::vector<std::string>{"a.log", "b.log"}));
    ASSERT_EQ(Create(Path("one.pkg"), Path("D/a.log"), OS_FILEPACKAGE_CREATE, true, nullptr, "logs"), OS_STS_SUCCESS);
    EXPECT_EQ(Names(List(Path("one.pkg"))), (std::vector<std::string>{"logs\\a.log"}));
    ASSERT_EQ(Extract(Path("out"), Path("one.pkg")), OS_STS_SUCCESS);
    // The package has no record for logs, so extraction makes the missing parent folder by itself.
    EXPECT_EQ(TqvReadFile(Path("out/logs/a.log")), "log a");
    // A pattern without a match is reported as file not found, and no empty package is left on the
    // disk.
    EXPECT_EQ(Create(Path("none.pkg"), Path("D/*.none"), OS_FILEPACKAGE_CREATE), OS_STS_FILENOTFOUND);
    EXPECT_FALSE(OsFileExists(Path("none.pkg").c_str()));
}

// A file another opener holds without sharing is packaged from a copy under
// a name of its own, which is gone afterwards.
TEST_F(Package, FileHeldWithoutSharingIsPackagedFromACopy)
{
    SmallTree();
    COsFile osfileHolder;
    // The holder stays open during the whole packing run, so an ordinary open of D/f meets a file
    // that is not shared.
    ASSERT_EQ(osfileHolder.Open(Path("D/f").c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SUCCESS);
    TqvLogCapture logcapture;
    ASSERT_EQ(Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("File packaged from a copy...<" + Path("D/f") + "> eossts=0x104")) << logcapture.Text();
    osfileHolder.Close();
    // Lists the whole scratch folder, so a copy left in it under whatever name would be noticed.
    EXPECT_EQ(TqvListTree(Path("")), (std::vector<std::string>{"D/", "D/S/", "D/f", "p.pkg"}));
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg")), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(Path("out/D/f")), "hello package\n");
}

// A file the packaging user cannot read is stored as a text that names the
// failure, under the file's own name, and the stand-in is gone afterwards.
TEST_F(Package, UnreadableFileBecomesAProxyText)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to package as another user";
    }
    // The other user has to create p.pkg in this folder, which belongs to root.
    ASSERT_EQ(chmod(m_tempdir.Path().c_str(), 0777), 0);
    MakeDir(Path("D"));
    TqvWriteFile(Path("D/secret"), "not for everyone");
    TqvWriteFile(Path("D/open.txt"), "for everyone");
    ASSERT_EQ(chmod(Path("D/secret").c_str(), 0600), 0);
    // The packing runs as the unprivileged user, for whom mode 0600 closes the file; root would
    // simply read it. The checks inside are folded into one number, 0 when both hold, which is
    // tested outside.
    int iResult = TqvRunAs(TQV_UID_NOBODY, 022, [this] {
        TqvLogCapture logcapture;
        EOSSTS eossts = Create(Path("p.pkg"), Path("D"), OS_FILEPACKAGE_CREATE);
        return eossts == OS_STS_SUCCESS && logcapture.Contains("File packaged as a proxy text...<" + Path("D/secret"))
                   ? 0
                   : 1;
    });
    ASSERT_EQ(iResult, 0);
    ASSERT_EQ(Extract(Path("out"), Path("p.pkg")), OS_STS_SUCCESS);
    std::string strProxy = TqvReadFile(Path("out/D/secret"));
    EXPECT_TRUE(std::regex_match(strProxy, std::regex("Unable to package file: eossts=0x[0-9a-f]+\r\n"))) << strProxy;
    EXPECT_EQ(TqvReadFile(Path("out/D/open.txt")), "for everyone");
    uint64_t u64Total = 0;
    List(Path("p.pkg"), &u64Total);
    // The total counts the text that was stored and not the 16 bytes of the file it stands for;
    // the 12 are those of open.txt.
    EXPECT_EQ(u64Total, strProxy.size() + 12);
    EXPECT_EQ(TqvListTree(Path("")), (std::vector<std::string>{"D/", "D/open.txt", "D/secret", "out/", "out/D/",
                                                               "out/D/open.txt", "out/D/secret", "p.pkg"}));
}
