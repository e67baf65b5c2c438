// The plug-in opener: where the plug-in is looked for, what its answers give,
// and the goodbye at the configuration's end. The test plug-ins (built by the
// tests' CMake into folders below the test program's) report every task they
// get through the hook below.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_cosxmltask.h"
#include "os_cosxmlvalue.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Filled by the hook below and shared by both tests, so each test, and each table row, clears it
// before it opens a plug-in.
std::vector<std::pair<std::string, std::string>> s_vtask; // (variant, task) in arrival order
} // namespace

// External linkage and an unmangled name let the separately built plug-ins call this. Both texts
// are copied into strings, so the record stays valid after the plug-in's own buffers are gone.
extern "C" void TqvTestHookOsjitTask(const char* a_szVariant, const char* a_szTask)
{
    s_vtask.emplace_back(a_szVariant, a_szTask);
}

namespace
{
const std::string s_strRoot = TQV_OSJIT_ROOT;

TEST(CfgOsjit, FindsTheRightPlugInAndJudgesItsReply)
{
    TqvTempDir tempdirUntrusted;
    // A copy of the plug-in that answers in the "beside" row, so its refusal comes from the folder
    // it lies in and not from the library itself.
    std::filesystem::copy_file(s_strRoot + "/beside/libosjit.so", tempdirUntrusted.Join("libosjit.so"));
    const std::string strSuccess = OsXmlTaskReplySuccess();
    struct Case
    {
        const char* szName;
        std::string strDriverPath;
        std::string strSystem;
        const char* szModel;
        // Tested for null alone: the "=" is not compared with anything, strReply holds the text
        // that counts.
        const char* szReply;       // null: no reply
        std::string strReply;      // when szReply is "=": the expected text
        const char* szVariant;     // the plug-in that got the tasks; null: none
        bool blClosedAtOnce;       // the goodbye came before the configuration's end
        const char* szLog;
    };
    // 2046 characters and the closing zero make 2047, which still fits. One character more is
    // refused, as the last two rows show.
    const std::string strLong(2046, 'r');
    // The rows also pin the search order. The program's folder goes before the system folder, and
    // a plug-in found there without the entry ends the search: "no entry" gives null although the
    // system folder holds a good one.
    const Case acase[] = {
        {"none anywhere", s_strRoot + "/nothing/prog", s_strRoot + "/nothing", "model", "=", strSuccess, nullptr,
         false, nullptr},
        {"beside the program wins", s_strRoot + "/beside/prog", s_strRoot + "/system", "model", "=",
         "<reply>beside</reply>", "beside", false, nullptr},
        {"model library folder", s_strRoot + "/nothing/prog", s_strRoot + "/system", "model", "=",
         "<reply>model</reply>", "model", false, nullptr},
        {"driver path without a folder", "prog", s_strRoot + "/system", "model", "=", "<reply>model</reply>", "model",
         false, nullptr},
        {"untrusted folder", tempdirUntrusted.Join("prog"), s_strRoot + "/nothing", "model", "=", strSuccess, nullptr,
         false, "LoadLibrary refused, outside the program's and the system folder"},
        {"no entry", s_strRoot + "/noentry/prog", s_strRoot + "/system", "model", nullptr, "", nullptr, false,
         "SharedLibraryGetProc failed..."},
        {"empty reply", s_strRoot + "/empty/prog", s_strRoot + "/nothing", "model", "=", strSuccess, "empty", false,
         nullptr},
        {"reply of 2,046 characters", s_strRoot + "/fits/prog", s_strRoot + "/nothing", "model", "=", strLong, "fits",
         false, nullptr},
        {"reply of 2,047 characters", s_strRoot + "/long/prog", s_strRoot + "/nothing", "model", nullptr, "", "long",
         true, "the reply does not fit 2047 characters"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvLogCapture logcapture;
        s_vtask.clear();
        // A new object for each row, because the reply is kept once the plug-in was asked. It is
        // held by pointer so that its end can be set off below, before the tasks are counted.
        auto pimpl = std::make_unique<COsCfgImpl>("tqvtest", OS_CFGENTITY_APPLICATION);
        ASSERT_EQ(pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DRIVERPATH, c.strDriverPath.c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, c.strSystem.c_str()), OS_STS_SUCCESS);
        ASSERT_EQ(pimpl->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY, c.szModel), OS_STS_SUCCESS);
        const char* szReply = pimpl->OsjitOpen();
        if (c.szReply)
        {
            ASSERT_NE(szReply, nullptr);
            EXPECT_EQ(std::string(szReply), c.strReply);
            // Asked again: the kept reply, without loading anything again.
            EXPECT_EQ(pimpl->OsjitOpen(), szReply);
        }
        else
        {
            EXPECT_EQ(szReply, nullptr);
        }
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        }
        // Taken before the object goes, to tell a goodbye sent during the open from one sent at
        // the end.
        size_t sizetBeforeEnd = s_vtask.size();
        pimpl.reset();
        if (!c.szVariant)
        {
            EXPECT_TRUE(s_vtask.empty());
            continue;
        }
        // One open and one close. For the reply that is too long both came during the open, so the
        // end must not add a second goodbye.
        ASSERT_EQ(s_vtask.size(), 2u);
        EXPECT_EQ(sizetBeforeEnd, c.blClosedAtOnce ? 2u : 1u);
        for (const auto& [strVariant, strTask] : s_vtask)
        {
            EXPECT_EQ(strVariant, c.szVariant);
        }
        const std::string& strOpen = s_vtask[0].second;
        EXPECT_NE(strOpen.find("\t<interfaceopen>"), std::string::npos) << strOpen;
        // Starts at a value that neither check expects, so a getter that leaves it alone is
        // noticed.
        uint64_t u64 = 99;
        EXPECT_TRUE(OsXmlTaskGetId(strOpen.c_str(), &u64));
        EXPECT_EQ(u64, 1u);
        EXPECT_TRUE(OsXmlTaskGetReply(strOpen.c_str(), &u64));
        EXPECT_EQ(u64, 0u);
        EXPECT_EQ(s_vtask[1].second, "<task><interfaceclose></interfaceclose></task>");
    }
}

TEST(CfgOsjit, TheConfigurationOpensThroughItsImplementation)
{
    s_vtask.clear();
    {
        // The block ends the configuration before the last check: one task while it lives, two
        // once its end has sent the goodbye.
        COsCfg oscfg("tqvtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, nullptr);
        if (!oscfg.m_poscfgimpl)
        {
            GTEST_SKIP() << "the configuration could not be made here";
        }
        const std::string strDriverPath = s_strRoot + "/beside/prog";
        oscfg.Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DRIVERPATH, strDriverPath.c_str());
        const char* szReply = oscfg.OsCfgOsjitOpen();
        ASSERT_NE(szReply, nullptr);
        EXPECT_STREQ(szReply, "<reply>beside</reply>");
        EXPECT_EQ(s_vtask.size(), 1u);
    }
    EXPECT_EQ(s_vtask.size(), 2u);
}
} // namespace
