// Replacing files whole: the helper itself, and the INI and resource writers
// that use it, killed at random points while they write.
#include "os_coscfg.h"
#include "os_platfilereplace.h"
#include "os_platresource.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Names in the folder other than the target's.
std::vector<std::string> Litter(const TqvTempDir& a_tempdir, const std::string& a_strTarget)
{
    std::vector<std::string> vstr;
    for (const auto& entry : std::filesystem::directory_iterator(a_tempdir.Path()))
    {
        if (entry.path().filename() != a_strTarget)
        {
            vstr.push_back(entry.path().filename().string());
        }
    }
    return vstr;
}

// Process id of a process that has ended and been reaped.
pid_t DeadPid()
{
    pid_t pid = fork();
    if (pid == 0)
    {
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return pid;
}

bool ReplaceWith(const std::string& a_strPath, const std::string& a_strText)
{
    COsPlatFileReplace osplatfilereplace;
    return osplatfilereplace.Begin(a_strPath.c_str(), 0644) &&
           osplatfilereplace.WriteAll(a_strText.data(), a_strText.size()) && osplatfilereplace.Commit();
}

// Takes the named-sibling road for the scope when asked to.
class CRoad
{
public:
    explicit CRoad(bool a_blUnnamed) { OsPlatFileReplaceUnnamedSetForTest(a_blUnnamed); }
    ~CRoad() { OsPlatFileReplaceUnnamedSetForTest(true); }
    CRoad(const CRoad&) = delete;
    CRoad& operator=(const CRoad&) = delete;
};

TEST(FileReplace, CommitPutsTheFileInPlaceAndAbortLeavesItAlone)
{
    for (bool blUnnamed : {true, false})
    {
        SCOPED_TRACE(blUnnamed ? "unnamed file" : "named sibling");
        CRoad road(blUnnamed);
        TqvTempDir tempdir;
        const std::string strFile = tempdir.Join("data.txt");
        TqvWriteFile(strFile, "old");
        {
            COsPlatFileReplace osplatfilereplace;
            ASSERT_TRUE(osplatfilereplace.Begin(strFile.c_str(), 0644));
            ASSERT_TRUE(osplatfilereplace.WriteAll("half", 4));
            EXPECT_EQ(TqvReadFile(strFile), "old"); // nothing shows before the commit
        } // dropped without a commit
        EXPECT_EQ(TqvReadFile(strFile), "old");
        EXPECT_EQ(Litter(tempdir, "data.txt"), std::vector<std::string>{});

        ASSERT_TRUE(ReplaceWith(strFile, "new content"));
        EXPECT_EQ(TqvReadFile(strFile), "new content");
        EXPECT_EQ(Litter(tempdir, "data.txt"), std::vector<std::string>{});
        struct stat st;
        ASSERT_EQ(stat(strFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u); // no more than the mode asked for

        // A link in the last component is replaced, never written through.
        TqvWriteFile(tempdir.Join("target"), "kept");
        std::filesystem::create_symlink(tempdir.Join("target"), tempdir.Join("link"));
        ASSERT_TRUE(ReplaceWith(tempdir.Join("link"), "replaced"));
        EXPECT_FALSE(std::filesystem::is_symlink(tempdir.Join("link")));
        EXPECT_EQ(TqvReadFile(tempdir.Join("link")), "replaced");
        EXPECT_EQ(TqvReadFile(tempdir.Join("target")), "kept");

        COsPlatFileReplace osplatfilereplace;
        errno = 0;
        EXPECT_FALSE(osplatfilereplace.Begin(tempdir.Join("missing/data.txt").c_str(), 0644));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(osplatfilereplace.Begin((tempdir.Path() + "/").c_str(), 0644));
        EXPECT_FALSE(osplatfilereplace.Commit());
    }
}

// What a killed writer left is removed by the next write to the same name,
// once its process is gone; nothing else is touched.
TEST(FileReplace, SiblingsOfDeadWritersAreSwept)
{
    TqvTempDir tempdir;
    const std::string strDead = std::to_string(DeadPid());
    struct Case
    {
        std::string strName;
        bool blSwept;
    };
    const Case acase[] = {
        {"data.ini.tqvtmp." + strDead + ".7", true},
        {"data.ini.tqvtmp." + strDead + ".0", true},
        {"data.ini.tqvtmp.1.0", false},                         // its writer still runs
        {"data.ini.tqvtmp." + std::to_string(getpid()) + ".0", false}, // this process's own
        {"other.ini.tqvtmp." + strDead + ".0", false},           // another file's
        {"data.ini.tqvtmp." + strDead + ".x", false},            // not a sibling's name
        {"data.ini.tqvtmp." + strDead, false},
        {"data.ini.tqvtmp.-" + strDead + ".0", false},
        {"data.ini.tqvtmp.99999999999999999999.0", false},
    };
    for (const Case& c : acase)
    {
        TqvWriteFile(tempdir.Join(c.strName), "left");
    }
    ASSERT_TRUE(ReplaceWith(tempdir.Join("data.ini"), "[s]\r\n"));
    for (const Case& c : acase)
    {
        EXPECT_EQ(std::filesystem::exists(tempdir.Join(c.strName)), !c.blSwept) << c.strName;
    }
}

// A writer that is killed at a random point leaves the old file or the new
// one whole, and no file beside it that a later write does not remove.
class KilledWriter : public ::testing::Test
{
protected:
    void TearDown() override { OsCfgProfileFreeAll(); }

    struct Writer
    {
        const char* szWhat;
        const char* szTarget;
        std::function<bool(const std::string&, int)> fnWrite; // writes version 0 or 1
    };

    void Run(const Writer& a_writer)
    {
        SCOPED_TRACE(a_writer.szWhat);
        const std::string strFile = m_tempdir.Join(a_writer.szTarget);
        // The two versions as the writer itself leaves them, and how long one write takes.
        ASSERT_TRUE(a_writer.fnWrite(strFile, 0));
        const std::string strVersion0 = TqvReadFile(strFile);
        auto timeStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(a_writer.fnWrite(strFile, 1));
        auto usWrite =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timeStart).count();
        const std::string strVersion1 = TqvReadFile(strFile);
        ASSERT_NE(strVersion0, strVersion1);

        const unsigned uSeed = std::random_device{}();
        SCOPED_TRACE("seed " + std::to_string(uSeed));
        std::mt19937 mt(uSeed);
        // From "killed before the first write began" to "a few writes done".
        std::uniform_int_distribution<long> distUs(0, 1000 + 2 * static_cast<long>(usWrite));
        constexpr int s_iKills = 100;
        for (int iKill = 0; iKill < s_iKills; ++iKill)
        {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
            {
                for (int i = 0;; ++i)
                {
                    if (!a_writer.fnWrite(strFile, i & 1))
                    {
                        _exit(1);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(distUs(mt)));
            kill(pid, SIGKILL);
            int iStatus = 0;
            ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(iStatus)) << "the writer failed on its own, kill " << iKill;
            const std::string strNow = TqvReadFile(strFile);
            ASSERT_TRUE(strNow == strVersion0 || strNow == strVersion1)
                << "torn file after kill " << iKill << ": " << strNow.size() << " bytes";
            // At most the one sibling a writer killed between link and rename
            // left: every write first removes those of dead writers.
            std::vector<std::string> vstrLitter = Litter(m_tempdir, a_writer.szTarget);
            ASSERT_LE(vstrLitter.size(), 1u) << "after kill " << iKill << ", first: " << vstrLitter[0];
        }
        ASSERT_TRUE(a_writer.fnWrite(strFile, 0));
        EXPECT_EQ(Litter(m_tempdir, a_writer.szTarget), std::vector<std::string>{});
        EXPECT_EQ(TqvReadFile(strFile), strVersion0);
    }

    TqvTempDir m_tempdir;
};

TEST_F(KilledWriter, IniWriteLeavesTheFileWholeAndNoLitter)
{
    Run({"INI", "killed.ini", [](const std::string& a_strFile, int a_iVersion) {
             // Enough keys that one write takes a while.
             const std::string strValue(200, a_iVersion ? 'b' : 'a');
             for (int iKey = 0; iKey < 150; ++iKey)
             {
                 std::string strKey = "key" + std::to_string(iKey);
                 if (OsCfgProfileSet(a_strFile.c_str(), "section", strKey.c_str(), strValue.c_str()) !=
                     OS_STS_SUCCESS)
                 {
                     return false;
                 }
             }
             return OsCfgProfileWrite(a_strFile.c_str()) == OS_STS_SUCCESS;
         }});
}

// Where the file system has no unnamed files, the sibling is named from the
// start; the sweep of the next write is then what removes a killed writer's.
TEST_F(KilledWriter, NamedSiblingsOfKilledWritersAreSwept)
{
    CRoad road(false);
    Run({"named sibling", "named.txt", [](const std::string& a_strFile, int a_iVersion) {
             return ReplaceWith(a_strFile, std::string(1 << 14, a_iVersion ? 'b' : 'a'));
         }});
}

TEST_F(KilledWriter, ResourceWriteLeavesTheFileWholeAndNoLitter)
{
    TqvWriteFile(m_tempdir.Join("killed.bin"), std::string(65536, 'c') + "own content");
    Run({"resource", "killed.bin", [](const std::string& a_strFile, int a_iVersion) {
             const std::string strData(1 << 16, a_iVersion ? 'b' : 'a');
             return OsPlatResourceWrite(a_strFile.c_str(), "DATA", strData.data(), strData.size()) ==
                    OS_PLATRESOURCE_OK;
         }});
}
} // namespace
