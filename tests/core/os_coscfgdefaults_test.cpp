// Configuration defaults: literal values, items bound to the layout, and the
// shared INI file overriding what it may.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_platsysinfo.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

namespace
{
// Starts the OS services against a private application-data folder and reads configuration items
// back by section and key number, or by name. The fixture first points TQV_APPDATADIR at its
// temporary folder; a test then writes const.ini below it if it needs one, calls OsServicesStart
// and reads through the global g_poscfg. The ini file has to be in place before the start, because
// the tests expect its values right afterwards. A test that starts the services more than once
// stops them in between, and TearDown stops them even when a failed ASSERT ends the test early.
class Defaults : public ::testing::Test
{
protected:
    void SetUp() override { setenv("TQV_APPDATADIR", m_tempdir.Path().c_str(), 1); }
    // Two tests stop the services themselves after their last start, so this call also has to cope
    // with services that are already stopped.
    void TearDown() override { OsServicesStop(); }

    // Spelled out by hand instead of read from g_poscfg, since WriteConstIni needs the path before
    // the services run. A change of the default layout has to be repeated here.
    std::string UserFolder() const { return m_tempdir.Path() + "/tqv_tarvo/tqvtest/tqvtest"; }

    // Writes the shared INI file that a start then loads.
    void WriteConstIni(const std::string& a_strText)
    {
        // An ofstream creates no folders, so before the first start the file would silently not be
        // written without this.
        std::filesystem::create_directories(UserFolder());
        // Binary mode keeps line ends and the byte order mark as given. The temporary stream
        // closes at the end of the statement, so the file is complete before a start reads it.
        std::ofstream(UserFolder() + "/const.ini", std::ios::binary) << a_strText;
    }

    TqvTempDir m_tempdir;
    // A null value unsets the variable for the test. SetUp then uses plain setenv, and this
    // member's destructor brings the old value back.
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", nullptr};
    // A company name inherited from the shell would replace the tqv_tarvo folder that UserFolder()
    // spells out.
    TqvScopedEnv m_envCompany{"TQV_COMPANYNAMESHORT", nullptr};
    TqvScopedEnv m_envViro{"VIRORARUD_VERSION", nullptr};
};

TEST_F(Defaults, LiteralValues)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    struct Case
    {
        uint32_t u32Section;
        uint32_t u32Key;
        const char* szValue;
    };
    // The rows pin key numbers as well as values. Later tests build on some of them: key 126
    // starts as 7, key 183 as 3 and section 3 key 41 as false, which is how an override is told
    // from a default.
    const Case acase[] = {
        {1, 37, "0"},           {1, 57, "00000000"},      {1, 63, "3"},      {1, 64, "500"},
        {1, 67, "-1"},          {1, 74, "177592500"},     {1, 99, "16777216"}, {1, 100, "511"},
        {1, 114, "-1"},         {1, 115, "1800000000"},   {1, 126, "7"},     {1, 129, "5000"},
        {1, 145, "ping.exe -n 1 -w 10000 %s"},            {1, 154, "1"},     {1, 183, "3"},
        {1, 222, "120000"},     {1, 229, "99999"},        {1, 246, "2"},     {1, 248, ""},
        {3, 39, "0"},           {3, 40, "0"},             {3, 41, "false"},  {2, 266, "Tarvo Quenly Inc."},
        {2, 270, "TARVO zXXXX Scanner"},                  {2, 271, ""},      {4, 319, ""},
        {1, 86, ""},            {1, 147, ""},             {1, 38, "512"},    {1, 163, "10"},
    };
    for (const Case& c : acase)
    {
        EXPECT_STREQ(g_poscfg->Get(c.u32Section, c.u32Key), c.szValue) << c.u32Section << "," << c.u32Key;
    }
    EXPECT_EQ(std::string(g_poscfg->Get(5, 297)).substr(0, 8), "0C111421"); // JpegQuantization_Y_50
    EXPECT_STREQ(g_poscfg->Get(5, 277), "");                              // JpegQuantization_Y_0
}

TEST_F(Defaults, DirectoryItemsAreBoundToTheLayout)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    const std::string strRoot = m_tempdir.Path() + "/tqv_tarvo";
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_ROOTPATH)), strRoot);
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_USERROOTDIRECTORY)), strRoot + "/tqvtest");
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_USERDIRECTORY)), UserFolder());
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_SETUP001INI)), UserFolder() + "/setup001.ini");
    // rfind with position 0 can match only at the start, so this is a prefix check; the rest of
    // the log folder's name changes from run to run.
    EXPECT_EQ(std::string(g_poscfg->GetByName("dsIdentity", "TQV.LOG")).rfind(UserFolder() + "/log.", 0), 0u);
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_APPLICATION)),
              std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_STREQ(g_poscfg->Get(1, 262), "1"); // the test program is recognised as a host
    EXPECT_STRNE(g_poscfg->Get(1, OS_CFGKEY_OSNAME), "");
}

// The system information is read only when the item is first asked for; a
// stop empties it, and the next start's item reads it again.
TEST_F(Defaults, TheOsNameItemReadsTheSystemsNameAfterEveryStart)
{
    const std::string strName = OsPlatOsName();
    ASSERT_NE(strName, "");
    for (int iStart = 0; iStart < 2; ++iStart)
    {
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        EXPECT_EQ(std::string(g_poscfg->GetByName("dsIdentity", "OsName")), strName) << iStart;
        EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_OSNAME)), strName) << iStart;
        OsServicesStop();
    }
}

TEST_F(Defaults, ConstIniOverridesItemsButNotDirectories)
{
    // The byte order mark must not become part of the first section name, or the dsIdentity lines
    // would not count. ForceWire appears twice, once commented out and once under an unknown
    // section, and neither line may reach the item.
    WriteConstIni("\xEF\xBB\xBF[dsIdentity]\r\n"
                  "RootPath=/elsewhere\r\n"
                  "ForceMonitorMask=3\r\n"
                  "Debug = 5\r\n"
                  "ForceProbe=\t 1  \r\n"
                  "; ForceWire=9\r\n"
                  "[Simulation]\r\n"
                  "simulation=true\r\n"
                  "[NoSuchSection]\r\n"
                  "ForceWire=8\r\n");
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_ROOTPATH)), m_tempdir.Path() + "/tqv_tarvo");
    EXPECT_STREQ(g_poscfg->Get(1, 126), "3");
    EXPECT_STREQ(g_poscfg->Get(1, OS_CFGKEY_DEBUG), "0"); // "Debug " is no key name
    EXPECT_STREQ(g_poscfg->Get(1, 183), "1  ");           // leading blanks go, trailing ones stay
    EXPECT_STREQ(g_poscfg->Get(3, 41), "true");
    EXPECT_STREQ(g_poscfg->Get(1, 235), "0");             // ForceWire: comment and unknown section ignored
    EXPECT_EQ(std::string(g_poscfg->Get(1, OS_CFGKEY_CONSTINI)), UserFolder() + "/const.ini");
}

TEST_F(Defaults, ConstIniMovesTheDesktopAndTheVersion)
{
    WriteConstIni("[dsIdentity]\nDesktopDirectory=/srv/desk\nVersion.MajorNum=9\nVersion.MinorNum=2\n");
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    // One DesktopDirectory line shows in both key 6 and key 7.
    EXPECT_STREQ(g_poscfg->Get(1, 6), "/srv/desk");
    EXPECT_STREQ(g_poscfg->Get(1, 7), "/srv/desk");
    EXPECT_STREQ(g_poscfg->GetVersion(), "9.2");
}

TEST_F(Defaults, ViroRarudVersionFromTheEnvironmentUnlessTheIniSetsIt)
{
    setenv("VIRORARUD_VERSION", "12345678", 1);
    OsServicesStart(nullptr);
    EXPECT_STREQ(g_poscfg->Get(1, OS_CFGKEY_VIRORARUDVERSION), "12345678");
    OsServicesStop();
    // The variable still holds 12345678 here, so reading 5 after the second start proves that the
    // file wins over the environment.
    WriteConstIni("[dsIdentity]\nViroRarudVersion=5\n");
    OsServicesStart(nullptr);
    EXPECT_STREQ(g_poscfg->Get(1, OS_CFGKEY_VIRORARUDVERSION), "5");
}

TEST_F(Defaults, ForcedProgramName)
{
    WriteConstIni("[dsIdentity]\nForceProgramName=/opt/x/y\n");
    OsServicesStart(nullptr);
    EXPECT_STREQ(g_poscfg->Get(1, OS_CFGKEY_APPLICATION), "/opt/x/y");
}

// The shared INI file lies in a folder every user can write: the loader
// takes only a regular file it opened without following a link and without
// blocking, and, running as root, only root's own file.
TEST_F(Defaults, SharedIniThatIsNotASafeFileIsNotLoaded)
{
    const bool blRoot = geteuid() == 0;
    TqvTempDir tempdirOther;
    const std::string strTarget = tempdirOther.Join("root-only.ini");
    // The target is a valid ini file its owner can read. A loader that followed the link would set
    // key 126 to 5, so a 7 shows a refusal and not a failed read.
    TqvWriteFile(strTarget, "[dsIdentity]\nForceMonitorMask=5\n");
    chmod(strTarget.c_str(), 0600);
    const std::string strIni = UserFolder() + "/const.ini";
    struct Case
    {
        const char* szWhat;
        std::function<void()> fnPlant;
        bool blLoaded;
    };
    const Case acase[] = {
        {"regular file of this user", [&] { TqvWriteFile(strIni, "[dsIdentity]\nForceMonitorMask=5\n"); }, true},
        {"link to another file", [&] { symlink(strTarget.c_str(), strIni.c_str()); }, false},
        {"FIFO", [&] { mkfifo(strIni.c_str(), 0666); }, false},
        {"file behind a linked folder",
         [&] {
             // The program folder is open to every user, as the layout makes it.
             std::filesystem::remove_all(UserFolder());
             chmod((m_tempdir.Path() + "/tqv_tarvo/tqvtest").c_str(), 0777);
             TqvWriteFile(tempdirOther.Join("const.ini"), "[dsIdentity]\nForceMonitorMask=5\n");
             // The link takes the folder's own name, hence the removal first. const.ini itself is
             // then a regular file, and only a folder on the way to it is a link.
             symlink(tempdirOther.Path().c_str(), UserFolder().c_str());
         },
         false},
        {"folder", [&] { mkdir(strIni.c_str(), 0777); }, false},
        {"file of another user",
         [&] {
             TqvWriteFile(strIni, "[dsIdentity]\nForceMonitorMask=5\n");
             // If the owner did not change, root would still own the file and it would be loaded,
             // so a failed chown is reported by itself.
             if (chown(strIni.c_str(), 65534, 65534) != 0)
             {
                 ADD_FAILURE() << "chown";
             }
         },
         !blRoot},
    };
    for (const Case& c : acase)
    {
        if (!blRoot && std::string(c.szWhat) == "file of another user")
        {
            continue; // only root can give a file away, and only root refuses it
        }
        SCOPED_TRACE(c.szWhat);
        // Each case starts from an empty tree. remove_all deletes a link itself and not what it
        // points to, so tempdirOther keeps its files.
        std::filesystem::remove_all(m_tempdir.Path() + "/tqv_tarvo");
        std::filesystem::create_directories(UserFolder());
        c.fnPlant();
        // A reader that blocked on the FIFO would hang here: end the test instead.
        alarm(30);
        OsServicesStart(nullptr);
        // Cancels the timer, which would otherwise end the whole test program up to 30 seconds
        // later.
        alarm(0);
        ASSERT_NE(g_poscfg, nullptr);
        EXPECT_STREQ(g_poscfg->Get(1, 126), c.blLoaded ? "5" : "7");
        OsServicesStop();
    }
    // Comes after the loop so that the other five cases also run for an ordinary user.
    if (!blRoot)
    {
        GTEST_SKIP() << "the case of another user's file needs root";
    }
}

TEST_F(Defaults, SetDefaultsAgainForgetsSetItems)
{
    OsServicesStart(nullptr);
    g_poscfg->Set(1, 126, "1");
    EXPECT_STREQ(g_poscfg->Get(1, 126), "1");
    // Brings the item back to 7 without a restart of the services.
    g_poscfg->SetDefaults();
    EXPECT_STREQ(g_poscfg->Get(1, 126), "7");
}
} // namespace
