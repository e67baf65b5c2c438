// The events-folder watch: a recent ".events" file written by this account
// starts the program its family's buttons file names, once per write, as the
// session's user; planted, old, foreign or unnamed ones start nothing.
#include "os_cosmonitorevents.h"
#include "os_platprocess.h"
#include "tqv_acl.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{
// Serves both as the session user and as the owner of planted files. The access-control text in
// SetUp spells the same number by hand, so change both together.
constexpr uid_t NOBODY = 65534;

// Polls up to 250 times, 20 ms apart, about 5 s. It counts newlines, so a half-written last line
// does not count. On a timeout it returns what is there, and the caller's comparison then fails
// showing that text.
std::string WaitForLines(const std::string& a_strPath, size_t a_sizetLines)
{
    std::string str;
    for (int i = 0; i < 250; ++i)
    {
        str = TqvReadFile(a_strPath);
        if (static_cast<size_t>(std::count(str.begin(), str.end(), '\n')) >= a_sizetLines)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return str;
}

class MonitorEvents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "needs root: programs start as another user, files are planted as nobody";
        }
        // nobody must reach the program and the marker.
        ASSERT_EQ(chmod(m_tempdir.Path().c_str(), 0755), 0);
        m_strLists = m_tempdir.Join("lists");
        m_strFilters = m_tempdir.Join("filters");
        ASSERT_EQ(mkdir(m_strLists.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(m_strFilters.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_tempdir.Join("out").c_str(), 0777), 0);
        // mkdir's mode is cut by the umask, chmod's is not. The program runs as nobody and has to
        // create the marker in here.
        ASSERT_EQ(chmod(m_tempdir.Join("out").c_str(), 0777), 0);
        m_strMarker = m_tempdir.Join("out/marker");
        // The program lies under /run, whose every folder on the way is
        // root's and closed to others (a build tree below /tmp is not); a
        // second one lies in a folder every user can write; a third lies
        // beside the first, 0755, with an access-control entry that lets
        // nobody write it.
        char szPrograms[] = "/run/tqvevents.XXXXXX";
        // mkdtemp fills in the X's in place, so the path has to be a writable array. The folder
        // starts as 0700, and without the chmod below the session user could not reach the
        // programs.
        if (!mkdtemp(szPrograms))
        {
            GTEST_SKIP() << "no folder of root's own to put programs in (/run)";
        }
        m_strPrograms = szPrograms;
        ASSERT_EQ(chmod(m_strPrograms.c_str(), 0755), 0);
        m_strProgram = m_strPrograms + "/button-program";
        ASSERT_EQ(mkdir(m_tempdir.Join("open").c_str(), 0777), 0);
        ASSERT_EQ(chmod(m_tempdir.Join("open").c_str(), 0777), 0);
        m_strOpenProgram = m_tempdir.Join("open/button-program");
        m_strAclProgram = m_strPrograms + "/acl-program";
        for (const std::string& strProgram : {m_strProgram, m_strOpenProgram, m_strAclProgram})
        {
            // Each run appends its effective user id as one line, so the marker tells both how
            // many programs ran and as whom.
            TqvWriteFile(strProgram, "#!/bin/sh\nid -u >> " + m_strMarker + "\n");
            ASSERT_EQ(chmod(strProgram.c_str(), 0755), 0);
        }
        // Has to follow the chmod above: on a file with such entries chmod's group digit sets the
        // mask, so a later 0755 would cut nobody's rwx down to r-x.
        ASSERT_TRUE(TqvSetAcl(m_strAclProgram, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
        // All three programs are named here, so a refusal of button 3 or 4 cannot come from a
        // missing name.
        TqvWriteFile(m_strFilters + "/acme.buttons",
                     "<ocpbuttons><button><buttonnumber>2</buttonnumber><program>" + m_strProgram +
                         "</program></button><button><buttonnumber>3</buttonnumber><program>" + m_strOpenProgram +
                         "</program></button><button><buttonnumber>4</buttonnumber><program>" + m_strAclProgram +
                         "</program></button></ocpbuttons>");
        const OsPlatSessionUser sessionuser{true, NOBODY, NOBODY};
        OsPlatSessionUserSetForTest(&sessionuser);
    }
    void TearDown() override
    {
        OsPlatSessionUserSetForTest(nullptr);
        // TearDown also runs after a skipped SetUp, when the path may still be empty. The folder
        // lies outside m_tempdir and has to be removed separately.
        if (!m_strPrograms.empty())
        {
            std::error_code ec;
            std::filesystem::remove_all(m_strPrograms, ec);
        }
    }

    // The family is the file name's stem: "acme" gives "acme.events", which belongs with
    // "acme.buttons". The path is returned so that a test can change mode, owner or age
    // afterwards.
    std::string WriteEvents(const std::string& a_strFamily, const std::string& a_strText)
    {
        const std::string strPath = m_strLists + "/" + a_strFamily + ".events";
        TqvWriteFile(strPath, a_strText);
        chmod(strPath.c_str(), 0644);
        return strPath;
    }

    TqvTempDir m_tempdir;
    std::string m_strLists;
    std::string m_strFilters;
    std::string m_strMarker;
    std::string m_strPrograms;
    std::string m_strProgram;
    std::string m_strOpenProgram;
    std::string m_strAclProgram;
};

TEST_F(MonitorEvents, StartsTheNamedProgramOncePerWriteAsTheSessionUser)
{
    // One object makes all three scans, so the second meets a write that the first already took.
    COsMonitorEvents osmonitorevents;
    const std::string strEvent = "{\"timestamp\":\"1\",\"username\":\"alice\",\"program\":\"" + m_strProgram +
                                 "\",\"Event\":\"2\"}";
    WriteEvents("acme", strEvent);
    EXPECT_EQ(osmonitorevents.Scan(m_strLists.c_str(), m_strFilters.c_str()), 1);
    // The program writes the marker in its own process, so the test polls for the line instead of
    // reading once after Scan.
    EXPECT_EQ(WaitForLines(m_strMarker, 1), std::to_string(NOBODY) + "\n");
    // The same write seen again starts nothing; a new write starts it again.
    EXPECT_EQ(osmonitorevents.Scan(m_strLists.c_str(), m_strFilters.c_str()), 0);
    // The added space leaves the JSON's meaning alone but makes the file one byte longer, so the
    // two writes differ even if they fall close together in time.
    WriteEvents("acme", strEvent + " ");
    EXPECT_EQ(osmonitorevents.Scan(m_strLists.c_str(), m_strFilters.c_str()), 1);
    EXPECT_EQ(WaitForLines(m_strMarker, 2), std::to_string(NOBODY) + "\n" + std::to_string(NOBODY) + "\n");
}

TEST_F(MonitorEvents, PlantedOldOrUnnamedEventsStartNothing)
{
    // Rows with this text vary the file's age, mode, owner or family; the other rows vary the text
    // itself.
    const std::string strGood = "{\"program\":\"" + m_strProgram + "\"}";
    struct Case
    {
        const char* szName;
        std::string strText;
        int iAgeSeconds;
        mode_t mode;
        uid_t uidOwner;
        const char* szFamily;
    };
    const Case acase[] = {
        {"written 10 s ago", strGood, 10, 0644, 0, "acme"},
        {"XML button text", "<button><program>" + m_strProgram + "</program></button>", 0, 0644, 0, "acme"},
        {"no program", "{\"Event\":\"2\"}", 0, 0644, 0, "acme"},
        {"a program the buttons do not name", "{\"program\":\"/bin/touch\"}", 0, 0644, 0, "acme"},
        {"a named program in a folder every user can write", "{\"program\":\"" + m_strOpenProgram + "\"}", 0,
         0644, 0, "acme"},
        {"a named program nobody may write through an access-control entry",
         "{\"program\":\"" + m_strAclProgram + "\"}", 0, 0644, 0, "acme"},
        {"writable by others", strGood, 0, 0666, 0, "acme"},
        {"planted by another user", strGood, 0, 0644, NOBODY, "acme"},
        {"a family without buttons file", strGood, 0, 0644, 0, "other"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strPath = WriteEvents(c.szFamily, c.strText);
        ASSERT_EQ(chmod(strPath.c_str(), c.mode), 0);
        ASSERT_EQ(chown(strPath.c_str(), c.uidOwner, c.uidOwner), 0);
        if (c.iAgeSeconds)
        {
            // Sets access and modification time back, for example from second 1000 to 990. The
            // change time cannot be set this way and stays current.
            timespec atimespec[2];
            clock_gettime(CLOCK_REALTIME, &atimespec[0]);
            atimespec[0].tv_sec -= c.iAgeSeconds;
            atimespec[1] = atimespec[0];
            ASSERT_EQ(utimensat(AT_FDCWD, strPath.c_str(), atimespec, 0), 0);
        }
        // A new object for each row, since most rows reuse the same path and a 0 should not come
        // from a write remembered from an earlier row.
        COsMonitorEvents osmonitorevents;
        EXPECT_EQ(osmonitorevents.Scan(m_strLists.c_str(), m_strFilters.c_str()), 0);
        // Without this a leftover acme.events would still be in the folder when the "other" family
        // is scanned.
        ASSERT_EQ(unlink(strPath.c_str()), 0);
    }
    // A program started by mistake could write after Scan returned, hence the pause. The marker is
    // shared by all rows, so only the Scan count above tells which row failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(TqvReadFile(m_strMarker), "");
}
} // namespace
