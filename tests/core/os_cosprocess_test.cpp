// Process queries: finding programs and services, start time, integrity
// level, and the sleep with a wake timer through a recording backend.
#include "os_cosprocess.h"
#include "os_costhreadspawn.h"
#include "os_platenv.h"
#include "os_platidentity.h"
#include "os_platpower.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
// A running child with a program name of its own: a copy of sleep named
// after this test process (tests run side by side, each with its own child).
class Process : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strName = "tqvs" + std::to_string(getpid());
        m_strProgram = m_tempdir.Join(m_strName);
        std::ifstream streamIn("/bin/sleep", std::ios::binary);
        std::ofstream streamOut(m_strProgram, std::ios::binary);
        streamOut << streamIn.rdbuf();
        streamOut.close();
        chmod(m_strProgram.c_str(), 0755);
        m_i64Before = static_cast<int64_t>(time(nullptr));
        ASSERT_EQ(m_spawn.Spawn(OS_SPAWNFLAGS_NORETRY, m_strProgram.c_str(), m_strName.c_str(), "30", nullptr),
                  OS_STS_SUCCESS);
        m_u64Pid = m_spawn.SpawnGetProcess();
        ASSERT_NE(m_u64Pid, 0u);
    }
    void TearDown() override { m_spawn.SpawnKill(5000); }

    TqvTempDir m_tempdir;
    std::string m_strName;
    std::string m_strProgram;
    COsThreadSpawn m_spawn;
    uint64_t m_u64Pid = 0;
    int64_t m_i64Before = 0;
};

TEST_F(Process, FindsARunningProgram)
{
    uint64_t au64Pid[4] = {9, 9, 9, 9};
    const char* szName = m_strName.c_str();
    EXPECT_EQ(OsProcessFind(szName, 0, au64Pid, 4), OS_STS_SUCCESS);
    EXPECT_EQ(au64Pid[0], m_u64Pid);
    EXPECT_EQ(au64Pid[1], 0u);
    EXPECT_EQ(OsProcessFind(("TQVS" + m_strName.substr(4) + ".exe").c_str(), 0, nullptr, 1), OS_STS_SUCCESS);
    EXPECT_EQ(OsProcessFind(("/some/folder/" + m_strName).c_str(), 0, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(OsProcessFind(m_strName.substr(0, m_strName.size() - 1).c_str(), 0, nullptr, 0), OS_STS_FAILURE);
    EXPECT_EQ(OsProcessFind(nullptr, 0, nullptr, 0), OS_STS_FAILURE);
    // The same answer as pgrep.
    TqvRunResult result = TqvRun("/usr/bin/pgrep", {"-x", m_strName}, {});
    EXPECT_EQ(result.strOutput, std::to_string(m_u64Pid) + "\n");
    m_spawn.SpawnKill(5000);
    EXPECT_EQ(OsProcessFind(szName, 0, au64Pid, 4), OS_STS_FAILURE);
    EXPECT_EQ(au64Pid[0], 0u);
}

// A program known under another name through a link is found by the link,
// whether it was started through the link or under its own name.
TEST_F(Process, FindsAProgramThroughALink)
{
    const std::string strLinkName = "tqvl" + std::to_string(getpid());
    const std::string strLink = m_tempdir.Join(strLinkName);
    ASSERT_EQ(symlink(m_strProgram.c_str(), strLink.c_str()), 0);
    const std::string strOther = m_tempdir.Join("tqvo" + std::to_string(getpid()));
    ASSERT_EQ(symlink("/bin/true", strOther.c_str()), 0); // another program, not running
    // A second child started through the link: its short name and argument 0 are the link's.
    COsThreadSpawn spawnLink;
    ASSERT_EQ(spawnLink.Spawn(OS_SPAWNFLAGS_NORETRY, strLink.c_str(), strLinkName.c_str(), "30", nullptr),
              OS_STS_SUCCESS);
    const uint64_t u64PidLink = spawnLink.SpawnGetProcess();
    ASSERT_NE(u64PidLink, 0u);
    std::string strPath;
    ASSERT_TRUE(OsPlatEnvGet("PATH", &strPath));
    const std::string strWithTemp = m_tempdir.Path() + ":" + strPath;

    std::vector<uint64_t> vu64Both = {m_u64Pid, u64PidLink};
    std::sort(vu64Both.begin(), vu64Both.end());
    struct Case
    {
        std::string strName;
        bool blTempOnPath;
        std::vector<uint64_t> vu64Expected;
    };
    const Case acase[] = {
        {strLink, false, vu64Both},              // the link's path names the program of both
        {strLinkName, true, vu64Both},           // so does its bare name found through PATH
        {strLinkName, false, {u64PidLink}},      // off PATH: the one started under that name
        {m_strName, false, vu64Both},            // the program's own name
        {strOther, false, {}},                   // a link to a program that does not run
    };
    for (const Case& c : acase)
    {
        std::unique_ptr<TqvScopedEnv> pscopedenv;
        if (c.blTempOnPath)
        {
            pscopedenv = std::make_unique<TqvScopedEnv>("PATH", strWithTemp.c_str());
        }
        uint64_t au64Pid[4] = {};
        EOSSTS eossts = OsProcessFind(c.strName.c_str(), 0, au64Pid, 4);
        std::vector<uint64_t> vu64Found;
        for (uint64_t u64Pid : au64Pid)
        {
            if (u64Pid)
            {
                vu64Found.push_back(u64Pid);
            }
        }
        std::sort(vu64Found.begin(), vu64Found.end());
        EXPECT_EQ(eossts, c.vu64Expected.empty() ? OS_STS_FAILURE : OS_STS_SUCCESS) << c.strName;
        EXPECT_EQ(vu64Found, c.vu64Expected) << c.strName << " " << c.blTempOnPath;
    }
    spawnLink.SpawnKill(5000);
}

TEST_F(Process, FindsAServiceByItsPidFile)
{
    TqvScopedEnv rundir("TQV_RUNDIR", m_tempdir.Path().c_str());
    std::ofstream(m_tempdir.Join(m_strName + ".pid")) << m_u64Pid << "\n";
    uint64_t u64Pid = 0;
    EXPECT_EQ(OsProcessFind(m_strName.c_str(), 1, &u64Pid, 1), OS_STS_SUCCESS);
    EXPECT_EQ(u64Pid, m_u64Pid);
    // A pid file naming another program's process, or none at all.
    std::ofstream(m_tempdir.Join("otherservice.pid")) << m_u64Pid << "\n";
    EXPECT_EQ(OsProcessFind("otherservice", 1, &u64Pid, 1), OS_STS_FAILURE);
    EXPECT_EQ(OsProcessFind("missingservice", 1, &u64Pid, 1), OS_STS_FAILURE);
    EXPECT_EQ(OsProcessFind(("../" + m_strName).c_str(), 1, nullptr, 0), OS_STS_SUCCESS); // the name part only
    // A stale pid file once the service ended.
    m_spawn.SpawnKill(5000);
    EXPECT_EQ(OsProcessFind(m_strName.c_str(), 1, &u64Pid, 1), OS_STS_FAILURE);
}

TEST_F(Process, StartTimeOfAChildAndOfThisProcess)
{
    int64_t i64Start = OsGetProcessStartTime(m_u64Pid);
    int64_t i64Now = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(i64Start, m_i64Before - 1);
    EXPECT_LE(i64Start, i64Now + 1);
    EXPECT_LE(OsGetProcessStartTime(0), i64Start);
    EXPECT_GT(OsGetProcessStartTime(0), i64Now - 3600);
    EXPECT_EQ(OsGetProcessStartTime(999999999), 0);
    EXPECT_EQ(OsGetCurrentProcessId(), static_cast<uint64_t>(getpid()));
}

TEST(ProcessIntegrity, FromThePlatformIdentity)
{
    OsPlatIdentity identity = OsPlatIdentityGet();
    identity.u32IntegrityLevel = OS_PLAT_INTEGRITY_HIGH;
    OsPlatIdentitySetForTest(&identity);
    EXPECT_EQ(OsGetIntegrityLevel(), 6);
    OsPlatIdentitySetForTest(nullptr);
    EXPECT_EQ(OsGetIntegrityLevel(), 6); // computed once per process
}

TEST(ProcessIntegrity, MediumByDefault)
{
    EXPECT_EQ(OsGetIntegrityLevel(), 4);
}

// A backend that records what the real one would do.
struct PowerRecord
{
    int64_t i64Wake = 0;
    int iSuspend = -1; // 0 suspend, 1 hibernate
    bool blHybrid = false;
    bool blWakeFails = false;
};
PowerRecord s_powerrecord;

TEST(Power, SuspendArmsTheWakeTimerAhead)
{
    OsPlatPowerBackend backend = {
        [](int64_t a_i64Wake) {
            s_powerrecord.i64Wake = a_i64Wake;
            return !s_powerrecord.blWakeFails;
        },
        [](bool a_blHibernate) {
            s_powerrecord.iSuspend = a_blHibernate ? 1 : 0;
            return true;
        },
        []() {
            s_powerrecord.blHybrid = true;
            return true;
        },
        []() {},
    };
    OsPlatPowerBackendSet(&backend);
    int64_t i64Now = static_cast<int64_t>(time(nullptr));
    EXPECT_EQ(OsPowerSuspend(0, 600, 0), OS_STS_SUCCESS);
    EXPECT_GE(s_powerrecord.i64Wake, i64Now + 600);
    EXPECT_LE(s_powerrecord.i64Wake, i64Now + 602);
    EXPECT_EQ(s_powerrecord.iSuspend, 0);
    EXPECT_EQ(OsPowerSuspend(1, 5, 0), OS_STS_SUCCESS);
    EXPECT_EQ(s_powerrecord.iSuspend, 1);
    s_powerrecord.iSuspend = -1;
    EXPECT_EQ(OsPowerSuspend(0, 5, 1), OS_STS_SUCCESS);
    EXPECT_TRUE(s_powerrecord.blHybrid);
    EXPECT_EQ(s_powerrecord.iSuspend, -1);
    s_powerrecord.blWakeFails = true;
    EXPECT_EQ(OsPowerSuspend(0, 5, 0), OS_STS_FAILURE);
    EXPECT_EQ(s_powerrecord.iSuspend, -1); // no sleep without a wake-up
    OsPlatPowerBackendSet(nullptr);
}
} // namespace
