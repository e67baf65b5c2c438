// The reconnection thread against a fake library that fails a number of
// times (with the waits shortened through their configuration items), its
// wake-up by an off-line report, and the start of a button's program: as
// the logged-in user, from an argument vector, only when trusted, and not
// when it already runs.
#include "os_cosmonitorcache.h"
#include "os_cosprocess.h"
#include "os_cosusbpnplist.h"
#include "os_platprocess.h"
#include "os_platprogramtrust.h"
#include "tqv_acl.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_monitorfixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Shortens the thread's waits through items 201 and 203. The retry limit, item 202, is left to the
// test, which sets it for each case.
class MonitorReconnect : public MonitorTest
{
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        g_poscfg->Set(OS_CFGSECTION_MAIN, 201, "1");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 203, "1");
    }
};

TEST_F(MonitorReconnect, AFailingLibraryIsRetriedUpToTheLimit)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    TqvLogCapture logcapture(1);
    struct Case
    {
        const char* szScript;
        const char* szRetries;
        size_t sizetOpenings; // resourcelock requests until the thread sleeps
        bool blOpen;          // the last opening succeeded
    };
    // The first opening isn't a retry. With a limit of 2 and a library that keeps failing there
    // are 1 + 2 = 3 openings, and with a limit of 0 just one. In the first row three openings fail
    // and the fourth succeeds, within the limit of 5.
    const Case acase[] = {
        {"resourcelock=null*3", "5", 4, true},
        {"resourcelock=null", "2", 3, false},
        {"resourcelock=null", "0", 1, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szScript) + " retries " + c.szRetries);
        ClearRequests();
        logcapture.Clear();
        g_poscfg->Set(OS_CFGSECTION_MAIN, 202, c.szRetries);
        // Declared inside the loop so that each case runs under its own script, and set before the
        // thread starts opening.
        TqvScopedEnv envScript("TQV_DEVICELIB_SCRIPT", c.szScript);
        COsMonitorCache cache(1, Device("drv", "usb").c_str(), "false", "1", "u");
        cache.ReconnectionStart();
        ASSERT_TRUE(cache.HasReconnectionThread());
        // The thread works on its own, so the counts are read only after it has logged how the
        // round ended.
        const char* szEnd = c.blOpen ? "exit button init successful..." : "we hit our retry limit...";
        ASSERT_TRUE(WaitUntil([&] { return logcapture.Contains(szEnd); })) << logcapture.Text();
        EXPECT_EQ(Count("resourcelock"), c.sizetOpenings);
        // The message is logged once before each further try, so four openings give three messages
        // and a single opening gives none.
        EXPECT_EQ(logcapture.Count("we'll try again soon..."), c.sizetOpenings - 1);
        // Woken by an off-line report, the thread closes and opens again.
        ClearRequests();
        // An open device gets its report as an event fired through the library. Where the last
        // opening failed, the test hands the same text straight to the cache. The requests were
        // cleared just before, so those counted below come from the wake-up alone.
        if (c.blOpen)
        {
            ASSERT_TRUE(Fire("drv", "device", "connectionchange", "<deviceonline>true</deviceonline>"));
            ASSERT_TRUE(Fire("drv", "device", "connectionchange", "<deviceonline>false</deviceonline>"));
        }
        else
        {
            cache.WakeOnOffline("<deviceonline>false</deviceonline>");
        }
        // At least one, not an exact number, because a library that still fails is tried again and
        // the count may already have grown.
        ASSERT_TRUE(WaitUntil([&] { return Count("resourcelock") >= 1; })) << logcapture.Text();
        if (c.blOpen)
        {
            EXPECT_EQ(Requests().front(), "sessionend") << "closed before it opens again";
        }
        // The first stop ends the thread and says so; the second finds none to stop and returns
        // false.
        EXPECT_TRUE(cache.ReconnectionStop());
        EXPECT_FALSE(cache.ReconnectionStop());
        EXPECT_FALSE(cache.HasReconnectionThread());
    }
}

// A folder of programs that only root can write, and a folder every user
// can write for what the programs report. The programs' folder lies under
// /run, whose every folder on the way is root's and closed to others, so
// that the trust check sees the same chain wherever the build tree lies (a
// tree below /tmp passes through a folder every user can write).
class ButtonProgram : public MonitorTest
{
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        char szBase[] = "/run/tqvprograms.XXXXXX";
        // mkdtemp writes the final name into szBase, which is why it is an array and not a pointer
        // to a literal. Where /run can't be written the tests are skipped.
        if (!mkdtemp(szBase))
        {
            GTEST_SKIP() << "no folder of root's own to put programs in (/run)";
        }
        m_strBase = szBase;
        // mkdtemp creates the folder with mode 0700. Another user needs to pass through it to
        // reach the program, but must not be able to write it, or the trust check would refuse
        // what lies inside.
        chmod(m_strBase.c_str(), 0755);
        m_strPrograms = m_strBase + "/programs";
        std::filesystem::create_directories(m_strPrograms);
        chmod(m_tempdir.Path().c_str(), 0755);
        m_strOut = m_tempdir.Join("out");
        std::filesystem::create_directories(m_strOut);
        // The started program may run as a different user than the test and has to create its
        // report here. chmod is used because the umask would cut the mode given at creation.
        chmod(m_strOut.c_str(), 0777);
    }
    void TearDown() override
    {
        OsPlatSessionUserSetForTest(nullptr);
        // TearDown also runs after a skipped SetUp, when no folder was made and the path is still
        // empty.
        if (!m_strBase.empty())
        {
            // With an error code remove_all reports a failure there instead of throwing, so the
            // base class's TearDown is still reached.
            std::error_code ec;
            std::filesystem::remove_all(m_strBase, ec);
        }
        MonitorTest::TearDown();
    }
    // A script that writes its user id and its arguments, one a line.
    std::string ReportingProgram(const std::string& a_strName) const
    {
        std::string strPath = m_strPrograms + "/" + a_strName;
        // The script writes args.tmp and then renames it within the same folder, so args appears
        // complete: a test that waits for the file to exist never reads half a report. The quoted
        // "$@" keeps an argument with spaces on one line.
        TqvWriteFile(strPath, "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"" + m_strOut +
                                  "/args.tmp\"\nmv \"" + m_strOut + "/args.tmp\" \"" + m_strOut + "/args\"\n");
        // Everyone may run the script but only its owner may write it, which is the state the
        // trust check accepts. Tests that want a refusal loosen it afterwards.
        chmod(strPath.c_str(), 0755);
        return strPath;
    }
    std::string m_strBase;
    std::string m_strPrograms;
    std::string m_strOut;
};

TEST_F(ButtonProgram, RunsAsTheUserWithSixteenArgumentsIntact)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to start the program as another user";
    }
    // The user and group ids the program should run under. They differ from root's, so the id in
    // the report shows whether the change of user took place.
    OsPlatSessionUser sessionuser{true, 65534, 65534};
    OsPlatSessionUserSetForTest(&sessionuser);
    std::string strProgram = ReportingProgram("report");
    // A shell would expand, split or unquote these. They must arrive letter for letter, except
    // that the CDATA wrapper is removed.
    std::vector<std::string> vstrArgs = {"<![CDATA[two \"quoted\" words]]>", "$HOME", "a;b", "'x'"};
    // Four arguments are there already, so i runs from 4 to 16 and adds thirteen, arg4 to arg16,
    // for seventeen in all.
    for (int i = static_cast<int>(vstrArgs.size()); i < 17; ++i)
    {
        vstrArgs.push_back("arg" + std::to_string(i));
    }
    std::string strButton = "<buttonnumber>1</buttonnumber><program>" + strProgram + "</program>";
    for (const std::string& strArg : vstrArgs)
    {
        strButton += "<argument>" + strArg + "</argument>";
    }
    COsMonitorCache cache(1, Device("drv", "usb").c_str(), "true", "1", "u");
    ASSERT_TRUE(cache.ProgramStart(strButton.c_str()));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(m_strOut + "/args"); }));
    // First the output of id -u, then the first argument without its CDATA wrapper. The loop adds
    // indexes 1 to 15, which makes sixteen, so a report that also held arg16 would not match.
    std::string strExpected = "65534\ntwo \"quoted\" words\n";
    for (size_t i = 1; i < 16; ++i)
    {
        strExpected += vstrArgs[i] + "\n";
    }
    EXPECT_EQ(TqvReadFile(m_strOut + "/args"), strExpected) << "sixteen arguments, the seventeenth dropped";
}

TEST_F(ButtonProgram, OnlyTrustedProgramsAndWellFormedDefinitions)
{
    // The current user stands as the session user, so this test needs no change of user.
    OsPlatSessionUser sessionuser{true, geteuid(), getegid()};
    OsPlatSessionUserSetForTest(&sessionuser);
    TqvLogCapture logcapture(1);
    std::string strTrusted = ReportingProgram("trusted");
    std::string strOpen = ReportingProgram("open");
    // The last digit, 7, gives other users the right to write, the one difference from the trusted
    // script.
    chmod(strOpen.c_str(), 0757);
    // Mode 0755, but an access-control entry lets nobody write it.
    std::string strAcl = ReportingProgram("acl");
    // The named entry gives user 65534 write access, and the mask m::rwx lets that right take
    // effect; a mask of r-x would cancel it.
    ASSERT_TRUE(TqvSetAcl(strAcl, "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx"));
    std::string strInTemp = m_tempdir.Join("intemp");
    // copy_file carries the permissions over, so the copy itself is as good as the original and
    // the refusal must come from its folder.
    std::filesystem::copy_file(strTrusted, strInTemp);
    std::string strNotExecutable = m_strPrograms + "/plain";
    TqvWriteFile(strNotExecutable, "");
    // A link in the programs folder leading through a link in an open folder:
    // whoever may write there can turn the second link elsewhere after the check.
    std::string strOpenFolder = m_strBase + "/open";
    std::filesystem::create_directories(strOpenFolder);
    chmod(strOpenFolder.c_str(), 0777);
    std::filesystem::create_symlink(strTrusted, strOpenFolder + "/hop");
    std::filesystem::create_symlink(strOpenFolder + "/hop", m_strPrograms + "/chained");
    // Links and ".." through protected folders only stay trusted.
    std::filesystem::create_symlink("trusted", m_strPrograms + "/alias");
    // This link points to the folder it lies in. In self/self/../programs/./alias both links lead
    // to programs, ".." then goes up to the base folder, and programs/alias ends at trusted.
    // Cutting out "self/.." as text would give a path that doesn't exist, so links have to be
    // followed before ".." is applied.
    std::filesystem::create_symlink(m_strPrograms, m_strPrograms + "/self");
    for (const std::string& strGood :
         {strTrusted, m_strPrograms + "/alias", m_strPrograms + "/self/self/../programs/./alias"})
    {
        std::string strWhy;
        EXPECT_TRUE(OsPlatProgramIsTrusted(strGood.c_str(), &strWhy)) << strGood << ": " << strWhy;
    }
    struct Case
    {
        const char* szName;
        std::string strButton;
        std::string strLog;
    };
    // Each row names the reason expected in the log, so a definition refused for some other reason
    // still fails the test. The last two rows use the trusted program, which leaves the broken
    // argument as the only ground for refusal.
    const Case acase[] = {
        {"relative", "<program>programs/trusted</program>", "not an absolute path"},
        {"missing", "<program>" + m_strPrograms + "/missing</program>", "not found"},
        {"writable by others", "<program>" + strOpen + "</program>", "file writable by other users"},
        {"writable by nobody through its access-control list", "<program>" + strAcl + "</program>",
         "file writable by other users through its access-control list"},
        {"in an open folder", "<program>" + strInTemp + "</program>", "folder writable by other users"},
        {"linked through an open folder", "<program>" + m_strPrograms + "/chained</program>",
         "folder writable by other users: " + std::filesystem::canonical(strOpenFolder).string()},
        {"not executable", "<program>" + strNotExecutable + "</program>", "not an executable file"},
        {"no program", "<buttonnumber>1</buttonnumber>", "no program for this button"},
        {"argument not closed", "<program>" + strTrusted + "</program><argument>a", "Badly formed button data"},
        {"CDATA not closed", "<program>" + strTrusted + "</program><argument><![CDATA[a</argument>",
         "Badly formed button data"},
    };
    COsMonitorCache cache(1, Device("drv", "usb").c_str(), "true", "1", "u");
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // Without this a message from an earlier row could satisfy the check; two rows share the
        // same text.
        logcapture.Clear();
        EXPECT_FALSE(cache.ProgramStart(c.strButton.c_str()));
        EXPECT_TRUE(logcapture.Contains(c.strLog)) << logcapture.Text();
    }
    EXPECT_FALSE(std::filesystem::exists(m_strOut + "/args")) << "nothing was started";
}

TEST_F(ButtonProgram, AProgramAlreadyRunningIsNotStartedAgain)
{
    OsPlatSessionUser sessionuser{true, geteuid(), getegid()};
    OsPlatSessionUserSetForTest(&sessionuser);
    TqvLogCapture logcapture(1);
    std::string strProgram = m_strPrograms + "/tqvbuttonbusy";
    // A copy under its own path keeps the search from matching any other sleep that runs on the
    // machine.
    std::filesystem::copy_file("/bin/sleep", strProgram);
    TqvChild child(strProgram, {"30"}, {});
    uint64_t au64Pids[4] = {};
    // Starting a process takes a moment. The search must find it before ProgramStart is tried, or
    // the program might not count as running yet.
    ASSERT_TRUE(WaitUntil([&] { return OsProcessFind(strProgram.c_str(), 0, au64Pids, 4) == OS_STS_SUCCESS; }));
    COsMonitorCache cache(1, Device("drv", "usb").c_str(), "true", "1", "u");
    EXPECT_FALSE(cache.ProgramStart(("<program>" + strProgram + "</program><argument>1</argument>").c_str()));
    EXPECT_TRUE(logcapture.Contains("program is already running")) << logcapture.Text();
    ASSERT_EQ(OsProcessFind(strProgram.c_str(), 0, au64Pids, 4), OS_STS_SUCCESS);
    // The array starts zeroed and has room for four ids, so a second running copy would show up as
    // a nonzero id in the second place.
    EXPECT_EQ(au64Pids[1], 0u) << "one copy only";
    child.Kill(SIGKILL);
}

// The whole road in the service: a button on the device starts its program.
TEST_F(ButtonProgram, AButtonOfTheServiceStartsItsProgram)
{
    OsPlatSessionUser sessionuser{true, geteuid(), getegid()};
    OsPlatSessionUserSetForTest(&sessionuser);
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, "/usr/sbin/vqscannerservice");
    std::string strProgram = ReportingProgram("scan");
    // The button number here is the one the event below carries, which is how the event finds this
    // program and its argument.
    WriteButtons("drv", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<program>" +
                            strProgram + "</program>\n\t\t\t<owner>any</owner>\n\t\t\t<argument>--button</argument>\n"
                                         "\t\t</button>\n</ocpbuttons>");
    // The device as the service publishes it: the event needs its slot.
    std::unique_ptr<COsUsbPnpList> posusbpnplist(
        COsUsbPnpList::Create(nullptr, Device("drv", "usb").c_str(), nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    // The same event is fired with program starting switched off and then on, so the flag is the
    // only difference between the passes.
    for (uint8_t u8StartPrograms : {0, 1})
    {
        // The cast makes the trace show 0 or 1; a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(u8StartPrograms));
        // Clears any earlier report, so that a file found afterwards belongs to this pass.
        std::filesystem::remove(m_strOut + "/args");
        COsMonitorCache cache(u8StartPrograms, Device("drv", "usb").c_str(), "true", "1", "u");
        // Monitoring has to be set up before the event is fired, since the event is what leads to
        // the program.
        ASSERT_TRUE(cache.InitializeButtonMonitoring());
        ASSERT_TRUE(Fire("drv", "device", "buttonevent", "<buttonnumber>2</buttonnumber>"));
        if (u8StartPrograms)
        {
            ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(m_strOut + "/args"); }));
            EXPECT_EQ(TqvReadFile(m_strOut + "/args"), std::to_string(geteuid()) + "\n--button\n");
        }
        else
        {
            // That nothing happens can't be waited for as a condition, so the test gives a wrongly
            // started program 100 milliseconds to report.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(std::filesystem::exists(m_strOut + "/args"));
        }
    }
}
} // namespace
