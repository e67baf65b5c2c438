// Log-folder clean-up at start: old log folders go unless a running process
// holds their lock; nothing outside the user folder and no link target is touched.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// Sets the access and modified times of a path (never through a link) to
// the given number of minutes ago.
void Age(const std::string& a_strPath, int a_iMinutes)
{
    struct timespec atimespec[2];
    atimespec[0].tv_sec = std::time(nullptr) - a_iMinutes * 60;
    atimespec[0].tv_nsec = 0;
    atimespec[1] = atimespec[0];
    ASSERT_EQ(utimensat(AT_FDCWD, a_strPath.c_str(), atimespec, AT_SYMLINK_NOFOLLOW), 0) << a_strPath;
}

// A child process that holds the file locked without sharing, as a running
// program holds its log.lock, until the object goes.
class LockHolder
{
public:
    explicit LockHolder(const std::string& a_strPath)
    {
        int aiReady[2];
        int aiRelease[2];
        EXPECT_EQ(pipe(aiReady), 0);
        EXPECT_EQ(pipe(aiRelease), 0);
        m_pid = fork();
        if (m_pid == 0)
        {
            close(aiReady[0]);
            close(aiRelease[1]);
            int iFd = open(a_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            char ch = (iFd >= 0 && flock(iFd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(aiReady[1], &ch, 1);
            (void)!read(aiRelease[0], &ch, 1); // until the parent closes its end
            _exit(0);
        }
        close(aiReady[1]);
        close(aiRelease[0]);
        m_iRelease = aiRelease[1];
        char ch = 0;
        EXPECT_EQ(read(aiReady[0], &ch, 1), 1);
        EXPECT_EQ(ch, 'y');
        close(aiReady[0]);
    }
    ~LockHolder()
    {
        close(m_iRelease);
        int iStatus = 0;
        waitpid(m_pid, &iStatus, 0);
    }

private:
    pid_t m_pid = -1;
    int m_iRelease = -1;
};

class LogBackup : public ::testing::Test
{
protected:
    void SetUp() override { setenv("TQV_APPDATADIR", m_tempdir.Path().c_str(), 1); }
    void TearDown() override { OsServicesStop(); }

    std::string UserFolder() const { return m_tempdir.Path() + "/tqv_tarvo/tqvtest/tqvtest"; }

    // An earlier run's folder holding one file; the file and the folder are
    // aged (the folder last: creating the file touched it).
    std::string OldFolder(const std::string& a_strName, const std::string& a_strFile, int a_iMinutes)
    {
        std::string strFolder = UserFolder() + "/" + a_strName;
        fs::create_directories(strFolder);
        if (!a_strFile.empty())
        {
            std::ofstream(strFolder + "/" + a_strFile) << "line\r\n";
            Age(strFolder + "/" + a_strFile, a_iMinutes);
        }
        Age(strFolder, a_iMinutes);
        return strFolder;
    }

    std::string CurrentLogFolder() const { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY); }

    TqvTempDir m_tempdir;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", nullptr};
    TqvScopedEnv m_envCompany{"TQV_COMPANYNAMESHORT", nullptr};
};

TEST_F(LogBackup, RemovesFoldersAnHourOldUnlessInUse)
{
    struct Case
    {
        const char* szFolder;
        const char* szFile;
        int iMinutes;
        bool blLocked;
        bool blKept;
    };
    const Case acase[] = {
        {"log.20200101000000001", "tqv.log", 61, false, false}, // stale
        {"log.20200101000000002", "tqv.log", 59, false, true},  // not an hour old yet
        {"log.20200101000000003", "", 120, false, false},       // stale, never had a lock
        {"log.20200101000000004", "tqv.log", 120, true, true},  // a running process holds it
        {"log.20200101000000005", "notes.txt", 120, false, false}, // only ".log" files count
        {"other.20200101000000006", "tqv.log", 120, false, true}, // not a log folder
    };
    for (const Case& c : acase)
    {
        OldFolder(c.szFolder, c.szFile, c.iMinutes);
    }
    Age(UserFolder() + "/log.20200101000000005/notes.txt", 0);
    // Folders count by their own time and the newest ".log" below them.
    std::string strNested = OldFolder("log.20200101000000007", "", 120);
    fs::create_directories(strNested + "/murex");
    std::ofstream(strNested + "/murex/murex.log") << "fresh";
    Age(strNested + "/murex", 120);
    Age(strNested, 120);
    LockHolder lockholder(UserFolder() + "/log.20200101000000004/log.lock");
    Age(UserFolder() + "/log.20200101000000004/log.lock", 120);
    Age(UserFolder() + "/log.20200101000000004", 120); // creating the lock touched it

    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    for (const Case& c : acase)
    {
        EXPECT_EQ(fs::exists(UserFolder() + "/" + c.szFolder), c.blKept) << c.szFolder;
    }
    EXPECT_TRUE(fs::exists(strNested)) << "a fresh .log in a sub-folder keeps its folder";
    EXPECT_TRUE(fs::exists(CurrentLogFolder() + "/log.lock"));
}

TEST_F(LogBackup, CurrentRunHoldsItsLockUntilStop)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    std::string strLock = CurrentLogFolder() + "/log.lock";
    // Another opener that shares nothing is refused while this run lives.
    COsFile osfile;
    EXPECT_EQ(osfile.Open(strLock.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE),
              OS_STS_SHARINGVIOLATION);
    std::string strFolder = CurrentLogFolder();
    OsServicesStop();
    EXPECT_FALSE(fs::exists(strLock));
    EXPECT_FALSE(fs::exists(strFolder)) << "the empty log folder goes at stop";
}

TEST_F(LogBackup, MinusOneKeepsEveryFolderButStillLocks)
{
    fs::create_directories(UserFolder());
    std::ofstream(UserFolder() + "/const.ini") << "[dsIdentity]\nLogBackup=-1\n";
    std::string strOld = OldFolder("log.20200101000000001", "tqv.log", 600);
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGBACKUP), "-1");
    EXPECT_TRUE(fs::exists(strOld));
    EXPECT_TRUE(fs::exists(CurrentLogFolder() + "/log.lock"));
}

TEST_F(LogBackup, NeverFollowsSymbolicLinks)
{
    // A link named like a log folder, pointing at an old folder elsewhere.
    TqvTempDir tempdirOutside;
    std::string strTarget = tempdirOutside.Join("log.target");
    fs::create_directories(strTarget);
    std::ofstream(strTarget + "/tqv.log") << "x";
    Age(strTarget + "/tqv.log", 600);
    Age(strTarget, 600);
    fs::create_directories(UserFolder());
    fs::create_directory_symlink(strTarget, UserFolder() + "/log.20200101000000001");

    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_TRUE(fs::is_symlink(UserFolder() + "/log.20200101000000001"));
    EXPECT_TRUE(fs::exists(strTarget + "/tqv.log"));
}

TEST_F(LogBackup, LinksOnTheWayToTheUserFolderStopTheCleanUp)
{
    // Another user of the shared tree swapped the user folder, or a folder
    // above it, for a link to a folder of this user's own: the old "log.*"
    // folders found there must survive.
    const std::string strProgramFolder = fs::path(UserFolder()).parent_path().string();
    for (const std::string& strLinked : {UserFolder(), strProgramFolder})
    {
        SCOPED_TRACE(strLinked);
        TqvTempDir tempdirOutside;
        const std::string strTarget = tempdirOutside.Join("target");
        const std::string strVictim = strTarget + (strLinked == UserFolder() ? "" : "/tqvtest") + "/log.keepme";
        fs::create_directories(strVictim);
        Age(strVictim, 600);
        fs::remove_all(strProgramFolder);
        fs::create_directories(fs::path(strLinked).parent_path());
        fs::create_directory_symlink(strTarget, strLinked);

        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        EXPECT_TRUE(fs::exists(strVictim));
        OsServicesStop();
        fs::remove(strLinked);
    }
}

TEST(LogFolderNewest, TakesTheNewestLogBelowTheFolder)
{
    TqvTempDir tempdir;
    std::string strFolder = tempdir.Join("log.1");
    fs::create_directories(strFolder + "/sub/deeper");
    std::ofstream(strFolder + "/a.log") << "a";
    std::ofstream(strFolder + "/sub/deeper/b.log") << "b";
    std::ofstream(strFolder + "/sub/newer.txt") << "c";
    std::ofstream(strFolder + "/.hidden.log") << "d";
    Age(strFolder + "/a.log", 300);
    Age(strFolder + "/sub/deeper/b.log", 100);
    Age(strFolder + "/sub/newer.txt", 1);
    Age(strFolder + "/.hidden.log", 1);
    Age(strFolder + "/sub/deeper", 400);
    Age(strFolder + "/sub", 400);
    Age(strFolder, 400);

    OsFileInfo osfileinfo;
    ASSERT_EQ(OsFileFindFirst(strFolder.c_str(), &osfileinfo), OS_STS_SUCCESS);
    OsFileFindClose(&osfileinfo);
    ASSERT_EQ(OsFileFindFirst(strFolder.c_str(), &osfileinfo), OS_STS_SUCCESS);
    OsCfgLogFolderNewest(&osfileinfo);
    int64_t i64Seconds = 0;
    ASSERT_EQ(OsTimeToTimeT(&osfileinfo.timerecordModified, &i64Seconds), OS_STS_SUCCESS);
    OsFileFindClose(&osfileinfo);
    // b.log, 100 minutes old: neither the ".txt" nor the dot file counts.
    int64_t i64Age = std::time(nullptr) - i64Seconds;
    EXPECT_GE(i64Age, 100 * 60);
    EXPECT_LT(i64Age, 100 * 60 + 30);
}
} // namespace
