// INI profiles: keyed reads, edits, the write-back format and the cache.
#include "os_coscfg.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
class Profile : public ::testing::Test
{
protected:
    // Runs before the temporary folder is removed, and keeps profiles cached by one test from
    // reaching the next.
    void TearDown() override { OsCfgProfileFreeAll(); }

    std::string Write(const std::string& a_strName, const std::string& a_strText)
    {
        std::string strPath = m_tempdir.Join(a_strName);
        // Binary mode keeps the line ends exactly as given. The unnamed stream closes at the end
        // of the statement, so the text is in the file before the path is returned.
        std::ofstream(strPath, std::ios::binary) << a_strText;
        return strPath;
    }

        static std::string Get(const std::string& a_strFile, const char* a_szSection, const char* a_szKey,
                           EOSSTS a_eosstsExpected = OS_STS_SUCCESS)
    {
        // Filled beforehand so that the failure cases, which expect "", prove that a failed read
        // empties the buffer.
        char szValue[256] = "garbage";
        EXPECT_EQ(OsCfgProfileGet(a_strFile.c_str(), a_szSection, a_szKey, szValue, sizeof(szValue)),
                  a_eosstsExpected)
            << a_szSection << "/" << a_szKey;
        return szValue;
    }

    TqvTempDir m_tempdir;
};

TEST_F(Profile, GetReadsKeysWithoutRegardToCase)
{
    // Starts with a UTF-8 byte order mark and mixes both kinds of line end. The commented-out
    // Writeable comes before the real one and must not be taken for it.
    std::string strFile = Write("a.ini", "\xEF\xBB\xBF[Main]\r\nRoot=/data\r\n\r\n;Writeable=no\r\nwriteable=/w\r\n[Other]\nroot=x\n");
    EXPECT_EQ(Get(strFile, "main", "ROOT"), "/data");
    EXPECT_EQ(Get(strFile, "MAIN", "writeable"), "/w");
    EXPECT_EQ(Get(strFile, "other", "root"), "x");
    EXPECT_EQ(Get(strFile, "main", "missing", OS_STS_FAILURE), "");
    EXPECT_EQ(Get(strFile, "nosection", "root", OS_STS_FAILURE), "");
    EXPECT_EQ(Get(m_tempdir.Join("none.ini"), "main", "root", OS_STS_FAILURE), "");
}

TEST_F(Profile, PositionalKeys)
{
    // Positions count the lines below the section header from 0, comment lines included: "first"
    // is @0, the note @1 and "third" @2. @3 would be the header of [t].
    std::string strFile = Write("p.ini", "[s]\nfirst=1\n;note\nthird=3\n[t]\nx=9\n");
    EXPECT_EQ(Get(strFile, "s", "@0"), "1");
    EXPECT_EQ(Get(strFile, "s", "@2"), "3");
    EXPECT_EQ(Get(strFile, "s", "@1", OS_STS_FAILURE), ""); // the comment line has no "="
    EXPECT_EQ(Get(strFile, "s", "@3", OS_STS_FAILURE), ""); // the next section ends the count
}

TEST_F(Profile, SetReplacesKeepingTheKeySpellingAndInsertsAfterTheLastEntry)
{
    // The comment at the end of [a] belongs in front of [b]: "added" has to land after x=1 and
    // before that comment. The write then puts its blank line above the comment, not between it
    // and [b].
    std::string strFile = Write("s.ini", "[a]\r\nKey=old\r\nx=1\r\n;trailing comment\r\n[b]\r\ny=2\r\n");
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "A", "key", "new value"), OS_STS_SUCCESS);
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "a", "added", "z"), OS_STS_SUCCESS);
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "c", "k", "v"), OS_STS_SUCCESS);
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "b", "last", "w"), OS_STS_SUCCESS);
    EXPECT_EQ(Get(strFile, "a", "KEY"), "new value");
    EXPECT_EQ(OsCfgProfileWrite(strFile.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFile), "[a]\r\nKey=new value\r\nx=1\r\nadded=z\r\n\r\n;trailing comment\r\n[b]\r\ny=2\r\nlast=w\r\n"
                             "\r\n[c]\r\nk=v\r\n");
}

TEST_F(Profile, WriteFormat)
{
    struct Case
    {
        const char* szIn;
        const char* szOut;
    };
    // Blank lines of the input are dropped, and one is put before each section except the first,
    // or before the comment that leads into it. Line ends become CR LF.
    const Case acase[] = {
        {"[a]\n[b]\n", "[a]\r\n\r\n[b]\r\n"},
        {"[a]\nx=1\n[b]\ny=2\n", "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\n"},
        {"[a]\nx=1\n;c\n[b]\n", "[a]\r\nx=1\r\n\r\n;c\r\n[b]\r\n"},
        {"\n\n[a]\r\n\r\nx=1\n\n", "[a]\r\nx=1\r\n"},
    };
    int iFile = 0;
    for (const Case& c : acase)
    {
        // Each row gets a file name of its own, so no row meets the cached profile of the one
        // before.
        std::string strFile = Write("w" + std::to_string(iFile++) + ".ini", c.szIn);
        // An edit that changes nothing visible marks the profile dirty.
        ASSERT_EQ(OsCfgProfileDelete(strFile.c_str(), "a", "nosuchkey"), OS_STS_SUCCESS);
        ASSERT_EQ(OsCfgProfileWrite(strFile.c_str()), OS_STS_SUCCESS);
        EXPECT_EQ(TqvReadFile(strFile), c.szOut) << c.szIn;
    }
}

TEST_F(Profile, DeleteRemovesTheFirstMatchingEntry)
{
    std::string strFile = Write("d.ini", "[a]\nx=1\nx=2\ny=3\n");
    EXPECT_EQ(OsCfgProfileDelete(strFile.c_str(), "a", "X"), OS_STS_SUCCESS);
    EXPECT_EQ(Get(strFile, "a", "x"), "2");
    // An empty key is an error, while a section that does not exist counts as already deleted.
    EXPECT_EQ(OsCfgProfileDelete(strFile.c_str(), "a", ""), OS_STS_FAILURE);
    EXPECT_EQ(OsCfgProfileDelete(strFile.c_str(), "missing", "x"), OS_STS_SUCCESS);
    EXPECT_EQ(OsCfgProfileWrite(strFile.c_str()), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFile), "[a]\r\nx=2\r\ny=3\r\n");
}

TEST_F(Profile, UnchangedProfileIsNotWritten)
{
    std::string strFile = Write("u.ini", "[a]\nx=1\n");
    EXPECT_EQ(Get(strFile, "a", "x"), "1");
    EXPECT_EQ(OsCfgProfileWrite(strFile.c_str()), OS_STS_SUCCESS);
    // The bare line feeds are the proof: a write would have turned them into CR LF.
    EXPECT_EQ(TqvReadFile(strFile), "[a]\nx=1\n");
    // Writing works on cached profiles, so a file that was not read before has nothing to write
    // and fails.
    EXPECT_EQ(OsCfgProfileWrite(m_tempdir.Join("never-read.ini").c_str()), OS_STS_FAILURE);
}

TEST_F(Profile, ReloadsWhenTheFileChanges)
{
    std::string strFile = Write("r.ini", "[a]\nx=1\n");
    EXPECT_EQ(Get(strFile, "a", "x"), "1");
    Write("r.ini", "[a]\nx=2\n");
    // Both texts have the same length and may be written within one clock tick, so the modified
    // time is set by hand. It lies far in the past: a check that looks just for a later time would
    // miss the change.
    struct timespec atimespec[2] = {{0, UTIME_NOW}, {12345, 678}};
    ASSERT_EQ(utimensat(AT_FDCWD, strFile.c_str(), atimespec, 0), 0);
    EXPECT_EQ(Get(strFile, "a", "x"), "2");
}

TEST_F(Profile, NinthFileWritesBackAndFreesTheCache)
{
    std::string strFirst = Write("f0.ini", "[a]\nx=0\n");
    ASSERT_EQ(OsCfgProfileSet(strFirst.c_str(), "a", "x", "edited"), OS_STS_SUCCESS);
    // Seven more files beside f0.ini make eight, which the cache still holds together. Reading
    // f8.ini is what pushes the edit of the first file out to disk.
    for (int ii = 1; ii < 8; ++ii)
    {
        std::string strFile = Write("f" + std::to_string(ii) + ".ini", "[a]\nx=1\n");
        EXPECT_EQ(Get(strFile, "a", "x"), "1");
    }
    EXPECT_EQ(TqvReadFile(strFirst), "[a]\nx=0\n"); // still only in the cache
    std::string strNinth = Write("f8.ini", "[a]\nx=8\n");
    EXPECT_EQ(Get(strNinth, "a", "x"), "8");
    EXPECT_EQ(TqvReadFile(strFirst), "[a]\r\nx=edited\r\n");
    // The first file is no longer cached: a write finds no profile.
    EXPECT_EQ(OsCfgProfileWrite(strFirst.c_str()), OS_STS_FAILURE);
}

TEST_F(Profile, SetThatWouldOverflowIsRefused)
{
    std::string strFile = Write("o.ini", "[a]\nx=1\n");
    // Tried both as a replacement and as a new entry. A refused edit must leave the profile as it
    // was: x keeps its old value and y does not appear.
    std::string strHuge(131072, 'v');
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "a", "x", strHuge.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(OsCfgProfileSet(strFile.c_str(), "a", "y", strHuge.c_str()), OS_STS_FAILURE);
    EXPECT_EQ(Get(strFile, "a", "x"), "1");
    EXPECT_EQ(Get(strFile, "a", "y", OS_STS_FAILURE), "");
}

TEST_F(Profile, WriteReplacesTheFileWhole)
{
    std::string strFile = Write("k.ini", "[a]\nx=1\n");
    // Differs from the 0644 that a new file gets under the common umask 022, so the mode checked
    // below must come from the old file.
    chmod(strFile.c_str(), 0640);
    ASSERT_EQ(OsCfgProfileSet(strFile.c_str(), "a", "x", "2"), OS_STS_SUCCESS);
    ASSERT_EQ(OsCfgProfileWrite(strFile.c_str()), OS_STS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the new file keeps the old one's mode
    EXPECT_EQ(TqvListTree(m_tempdir.Path()), std::vector<std::string>{"k.ini"}); // no temporary left
    EXPECT_EQ(Get(strFile, "a", "x"), "2");
}
// In a folder every user can write, another user's planted link is never
// written through, and a planted set-id mode never reaches the new file.
TEST_F(Profile, WritesInAnOpenFolderIgnoreWhatAnotherUserPlanted)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to plant files as another user";
    }
    ASSERT_EQ(chmod(m_tempdir.Path().c_str(), 0755), 0); // the other user reaches the open folder
    std::string strOpen = m_tempdir.Join("open");
    std::string strTarget = m_tempdir.Join("target");
    ASSERT_EQ(mkdir(strOpen.c_str(), 0777), 0);
    // mkdir takes the umask off the mode it is given, so the write permission for others has to be
    // set separately.
    ASSERT_EQ(chmod(strOpen.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(strTarget.c_str(), 0700), 0);
    std::string strSecret = Write("target/x.ini", "[a]\nx=1\n");
    // The lambda does its work as the other user and gives 0 when all of it succeeded. Otherwise
    // the test stops here, since the checks below would prove nothing.
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 022,
                       [&] {
                           int iFd = open((strOpen + "/p.ini").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                           // The mode is set after the text is written, because on Linux a write
                           // by an ordinary user clears the set-id bits.
                           bool blOk = iFd >= 0 && write(iFd, "[a]\nx=1\n", 8) == 8 && close(iFd) == 0 &&
                                       chmod((strOpen + "/p.ini").c_str(), 06777) == 0;
                           return blOk && symlink(strTarget.c_str(), (strOpen + "/sub").c_str()) == 0 ? 0 : 1;
                       }),
              0);

    std::string strThroughLink = strOpen + "/sub/x.ini";
    // The result is left open, as the edit may fail or stay in the cache. What counts is that the
    // write after it does not succeed.
    OsCfgProfileSet(strThroughLink.c_str(), "a", "x", "2");
    EXPECT_NE(OsCfgProfileWrite(strThroughLink.c_str()), OS_STS_SUCCESS);
    // Read straight from the disk, since a profile read could answer from the cache.
    std::ifstream ifs(strSecret);
    std::stringstream ss;
    ss << ifs.rdbuf();
    EXPECT_EQ(ss.str(), "[a]\nx=1\n");
    // A temporary file left behind the link would show up here.
    EXPECT_EQ(TqvListTree(strTarget), std::vector<std::string>{"x.ini"});

    std::string strPlanted = strOpen + "/p.ini";
    ASSERT_EQ(OsCfgProfileSet(strPlanted.c_str(), "a", "x", "2"), OS_STS_SUCCESS);
    ASSERT_EQ(OsCfgProfileWrite(strPlanted.c_str()), OS_STS_SUCCESS);
    struct stat st;
    // lstat looks at the path itself, so a link in its place would not be followed. The mask 07000
    // covers set-user-id, set-group-id and the sticky bit.
    ASSERT_EQ(lstat(strPlanted.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(Get(strPlanted, "a", "x"), "2");
}
} // namespace
