// The configuration dump file: its name, its sections in order and the
// failures of its folder and file.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace
{
// Has the running configuration write its dump file and checks the file's name, text, access
// rights and error codes. The fixture starts the services in a private folder; Dump(nullptr) then
// writes to the log folder, or to the folder in TQV_OSCFGDIR if that is set, and Dump with a
// folder writes there. The tests read the file back and search its text, where Count tells how
// often a part occurs. Some tests change state that outlives a single call, such as the umask, the
// current folder, the entity or the host tables, and put it back after use.
size_t Count(const std::string& a_strText, const std::string& a_strPart)
{
    size_t sizetCount = 0;
    // The search goes on one character after the last hit and not after its end, so overlapping
    // hits count: "aa" is found twice in "aaa".
    for (size_t pos = a_strText.find(a_strPart); pos != std::string::npos; pos = a_strText.find(a_strPart, pos + 1))
    {
        ++sizetCount;
    }
    return sizetCount;
}

class CfgDump : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TQV_APPDATADIR", m_tempdir.Path().c_str(), 1);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use g_poscfg
        // without checking it again.
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_NE(g_poscfg, nullptr);
    }
    void TearDown() override { OsServicesStop(); }

    // Asked from the running configuration because the folder's name differs from start to start.
    // It can be used only between start and stop.
    std::string LogFolder() const { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY); }

    TqvTempDir m_tempdir;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", nullptr};
    TqvScopedEnv m_envCompany{"TQV_COMPANYNAMESHORT", nullptr};
    // An inherited value would send the dumps away from the log folder, where most of these tests
    // look.
    TqvScopedEnv m_envOsCfgDir{"TQV_OSCFGDIR", nullptr};
    TqvScopedEnv m_envProbe{"TQV_DUMPPROBE", "probe value"};
    // The dump must list this variable by name but with asterisks in place of its value.
    TqvScopedEnv m_envSecret{"TQV_DUMP_PASSWORD", "hunter2"};
};

TEST_F(CfgDump, ApplicationWritesEverySectionInOrder)
{
    ASSERT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    const std::string strText = TqvReadFile(LogFolder() + "/tqvoscfg.txt");
    // Parts in the order the file must have them. A line break at the front pins a part to the
    // start of a line, and one at each end pins the whole line.
    const char* aszInOrder[] = {
        "\r\n*** Environmentals ***************************************\r\n\r\n",
        "\r\nTQV_DUMPPROBE=probe value\r\n",
        "\r\n*** CFG Info *********************************************\r\n\r\n",
        "OS_CFGINFO_OS_BUILDSTRING.............",
        "\r\nOS_CFGINFO_MEM_LOAD...................",
        "\r\nOS_CFGINFO_CPU_HYPERVENDORSTRING......",
        "\r\n*** OS Library Items *************************************\r\n",
        "\r\nOS_CFGSECTION_MAIN\r\n",
        "HomeDirectory                                    <",
        "\r\n0x00003e                                         <",
        "\r\nServiceName ",
        "\r\n\r\nOS_CFGSECTION_SUPPORTEDSIZES\r\nN00 ",
        "\r\nN50 ",
        "\r\n\r\nOS_CFGSECTION_TQV_ALL\r\nOS_CFGTAG_JPEGQUANTIZATION_Y_00 ",
        "\r\nOS_CFGTAG_JPEGQUANTIZATION_CBCR_05 ",
        "\r\nOS_CFGTAG_JPEGQUANTIZATION_CBCR_100 ",
        "\r\n\r\n*** There are no local items ************************\r\n",
        "\r\n*** Directories *************************************\r\n\r\n---\r\n",
        "m_szSystemDirectory                 = <",
        "\r\nm_szLogDirectory                    = <" ,
        "\r\nm_szServiceName                     = <",
    };
    size_t pos = 0;
    for (const char* szPart : aszInOrder)
    {
        size_t posFound = strText.find(szPart, pos);
        ASSERT_NE(posFound, std::string::npos) << "missing or out of order: " << szPart;
        // Stays at the start of the hit and not behind it, so neighbouring parts may share a line
        // break, as the probe variable's line and the CFG Info heading can.
        pos = posFound;
    }
    EXPECT_NE(strText.find("\r\nm_szLogDirectory                    = <" + LogFolder() + ">\r\n"), std::string::npos);
    // Names are padded to 48 columns. DebugDisplayLength has 18 characters, so 30 blanks follow,
    // then one more blank and the value in angle brackets.
    EXPECT_NE(strText.find("\r\nDebugDisplayLength" + std::string(48 - 18, ' ') + " <512>\r\n"), std::string::npos);
    EXPECT_TRUE(strText.ends_with("---\r\n"));
    EXPECT_EQ(Count(strText, "---\r\n"), 12u); // the opening line and one after each of 11 groups
    const size_t posSizes = strText.find("OS_CFGSECTION_SUPPORTEDSIZES");
    const std::string strSizes = strText.substr(posSizes, strText.find("OS_CFGSECTION_TQV_ALL") - posSizes);
    // N00 to N50 make 51 items. Each item line ends in a closing bracket and a line break, which
    // the heading lacks, so only items are counted.
    EXPECT_EQ(Count(strSizes, ">\r\n"), 51u);
    EXPECT_EQ(Count(strText, "OS_CFGTAG_JPEGQUANTIZATION_"), 42u);
    // Main keys 1 to 275 only, one line each.
    std::string strMain = strText.substr(strText.find("OS_CFGSECTION_MAIN"),
                                         strText.find("OS_CFGSECTION_SUPPORTEDSIZES") - strText.find("OS_CFGSECTION_MAIN"));
    EXPECT_EQ(Count(strMain, ">\r\n"), 275u);
    EXPECT_EQ(strText.find("hunter2"), std::string::npos) << "secrets are masked";
    EXPECT_NE(strText.find("\r\nTQV_DUMP_PASSWORD=********\r\n"), std::string::npos);
    EXPECT_EQ(strText.find("m_szLocalLowDirectory"), std::string::npos);
}

TEST_F(CfgDump, ShorterDumpLeavesNoTailOfAnOlderOne)
{
    const std::string strFile = LogFolder() + "/tqvoscfg.txt";
    // 4 << 20 bytes, or 4 MiB, is far longer than a dump, so writing over the start without
    // cutting the file would leave a run of X behind.
    std::ofstream(strFile, std::ios::binary) << std::string(4 << 20, 'X');
    ASSERT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    const std::string strText = TqvReadFile(strFile);
    // Looks for 64 in a row, since a single X may well occur in a listed value.
    EXPECT_EQ(strText.find(std::string(64, 'X')), std::string::npos);
    EXPECT_TRUE(strText.ends_with("---\r\n"));
}

// The dump lists the whole environment: only its owner may read it, also in
// the log folder whose default ACL opens new files to every user.
TEST_F(CfgDump, DumpIsReadableByItsOwnerOnly)
{
    const std::string strFile = LogFolder() + "/tqvoscfg.txt";
    // With a mask of 0 the process hides no permission bits. A strict inherited mask such as 077
    // would turn a request for 0666 into 0600 and let the check pass for the wrong reason.
    const mode_t modeUmask = umask(0);
    EXPECT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An older dump with open access is taken back to owner-only.
    chmod(strFile.c_str(), 0666);
    EXPECT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(stat(strFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Put back before the possible skip below, which returns from the test and would leave the
    // whole process with a mask of 0.
    umask(modeUmask);
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "the file planted by another user needs root";
    }
    // A file another user planted under the dump's name is not written.
    fs::remove(strFile);
    TqvWriteFile(strFile, "planted");
    ASSERT_EQ(chown(strFile.c_str(), 65534, 65534), 0);
    // Root could write this file whatever its mode, so the refusal has to come from the owner. The
    // unchanged text below shows that the file was not truncated first.
    EXPECT_EQ(g_poscfg->Dump(nullptr), OS_STS_CANNOTCREATE);
    EXPECT_EQ(TqvReadFile(strFile), "planted");
}

TEST_F(CfgDump, FolderWithoutRoomForTheFileNameGivesNoDump)
{
    TqvTempDir tempdirDump;
    std::string strFolder = tempdirDump.Path();
    // Pieces of at most 100 characters stay within the file system's limit for one name. The loop
    // ends at 500 to 505 characters, and "/tqvoscfg.txt" adds 13, so the full name has at least
    // 513.
    while (strFolder.size() < 500)
    {
        strFolder += "/" + std::string(std::min<size_t>(100, 504 - strFolder.size()), 'f');
    }
    // A name that did not fit used to become a relative one in the current folder.
    TqvTempDir current;
    // The current folder belongs to the whole process. It is put back before the scratch folder is
    // deleted and before other tests run.
    const fs::path pathSaved = fs::current_path();
    fs::current_path(current.Path());
    EXPECT_EQ(g_poscfg->Dump(strFolder.c_str()), OS_STS_CANNOTCREATE);
    fs::current_path(pathSaved);
    EXPECT_TRUE(TqvListTree(current.Path()).empty());
}

TEST_F(CfgDump, UtilityNameCarriesTheModelFolder)
{
    // The services already run as another entity, so the test sets the entity in the
    // implementation. Dump has to look at it, and at the model folder, at the time of the call.
    COsCfgImpl* pimpl = g_poscfg->m_poscfgimpl;
    const eoscfgentity eoscfgentitySaved = pimpl->m_eoscfgentity;
    const char* szSaved = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL);
    TqvTempDir tempdirDump;
    for (eoscfgentity eoscfgentityUtility : {OS_CFGENTITY_UTILITY, OS_CFGENTITY_APPUTILITY})
    {
        pimpl->m_eoscfgentity = eoscfgentityUtility;
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "abc");
        EXPECT_EQ(g_poscfg->Dump(tempdirDump.Path().c_str()), OS_STS_SUCCESS);
        EXPECT_TRUE(fs::exists(tempdirDump.Join("tqvoscfg_abc.txt")));
        // Removed so that the second entity cannot pass on the first one's file.
        fs::remove(tempdirDump.Join("tqvoscfg_abc.txt"));
    }
    pimpl->m_eoscfgentity = eoscfgentitySaved;
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, szSaved);
}

TEST_F(CfgDump, OsCfgDirGivesOneFilePerDumpThere)
{
    TqvTempDir tempdirDumps;
    // Set after the services have started, so Dump has to read the variable when it is called.
    TqvScopedEnv env("TQV_OSCFGDIR", tempdirDumps.Path().c_str());
    ASSERT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    EXPECT_FALSE(fs::exists(LogFolder() + "/tqvoscfg.txt"));
    std::vector<std::string> vstrNames;
    for (const fs::directory_entry& entry : fs::directory_iterator(tempdirDumps.Path()))
    {
        vstrNames.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(vstrNames.size(), 1u);
    EXPECT_TRUE(std::regex_match(vstrNames[0], std::regex("tqvoscfg_[0-9]{17}\\.txt"))) << vstrNames[0];
}

TEST_F(CfgDump, FolderOrFileThatCannotBeCreatedGives259)
{
    TqvTempDir tempdirDump;
    std::ofstream(tempdirDump.Join("plainfile")) << "x";
    // No folder can be created below a plain file, not even by root, so the result does not depend
    // on who runs the test.
    EXPECT_EQ(g_poscfg->Dump(tempdirDump.Join("plainfile/sub").c_str()), OS_STS_CANNOTCREATE);
    // The file's name is taken by a folder.
    fs::create_directories(tempdirDump.Join("tqvoscfg.txt"));
    EXPECT_EQ(g_poscfg->Dump(tempdirDump.Path().c_str()), OS_STS_CANNOTCREATE);
}

TEST_F(CfgDump, HostTablesListTheirItems)
{
    // Two section rows and two tag rows; section 1002 and tag 1002 have no row
    // of their own and are listed by number.
    static const OsCfgTableRow s_asection[] = {{"hostsection", 1001}, {"zzz", 1005}, {nullptr, 0}};
    static const OsCfgTableRow s_atag[] = {{"hostfirst", 1001}, {"hostthird", 1003}, {nullptr, 0}};
    static const char* s_aszData[9] = {};
    // Numbers count from 1, so row 0 and column 0 of the 3 by 3 array stay unused, and section 1
    // with tag 1 lies at 1 + 3 * 1 = 4.
    s_aszData[1 + 3 * 1] = "value-1-1";
    char szTables[256];
    // The tables are handed over as addresses inside a text, so the arrays themselves must stay
    // alive until the dump is written.
    std::snprintf(szTables, sizeof(szTables),
                  "<cfgsectionptr>%p</cfgsectionptr><cfgtagptr>%p</cfgtagptr><cfgdataptr>%p</cfgdataptr>",
                  static_cast<const void*>(s_asection), static_cast<const void*>(s_atag),
                  static_cast<const void*>(s_aszData));
    g_poscfg->m_poscfgimpl->SetHostTables(szTables);
    ASSERT_EQ(g_poscfg->Dump(nullptr), OS_STS_SUCCESS);
    g_poscfg->m_poscfgimpl->SetHostTables(nullptr);
    const std::string strText = TqvReadFile(LogFolder() + "/tqvoscfg.txt");
    EXPECT_EQ(strText.find("There are no local items"), std::string::npos);
    // Both tables have two rows, so numbers 1 and 2 are listed. Ids 1005 and 1003 lie beyond that,
    // which is why neither zzz nor hostthird appears. Number 2 has no name and shows as 0x000002,
    // padded with 40 blanks to column 48.
    const std::string strLocal =
        "\r\n*** Local Items *************************************\r\n"
        "\r\n[hostsection]\r\n" +
        std::string("hostfirst") + std::string(48 - 9, ' ') + " <value-1-1>\r\n" + "0x000002" +
        std::string(48 - 8, ' ') + " <>\r\n" +
        "\r\n[0x000002]\r\n" + "hostfirst" + std::string(48 - 9, ' ') + " <>\r\n" + "0x000002" +
        std::string(48 - 8, ' ') + " <>\r\n" +
        "\r\n*** Directories";
    EXPECT_NE(strText.find(strLocal), std::string::npos);
}
} // namespace
