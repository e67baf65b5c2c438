// The device configuration of a family library, the choice of how a process
// finds devices, and the wait for the image-acquisition service.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_cosmonitoronline.h"
#include "os_cosresource.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_devicelibrary.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Builds the configuration text that the tests store in a library: a device list wrapped in CDATA,
// followed by an endpoint element. The endpoint lies outside the list, so a test can tell the
// whole text from the list alone.
std::string Config(bool a_blService)
{
    std::string strList = "<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n";
    if (a_blService)
    {
        strList += "\t\t<vqscannerservice>true</vqscannerservice>\r\n";
    }
    strList += "\t</device>\r\n</devicelist>";
    return "<devconfig><devdevicelist><![CDATA[" + strList + "]]></devdevicelist><endpoint>x</endpoint></devconfig>";
}

// Starts the services and points the configuration at a temporary system folder for model "acme".
// Nothing is installed there at first; each test writes the libraries and programs it needs.
class ServiceMode : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The services must be up before g_poscfg is used below. A failed assertion here skips the
        // test body, but TearDown still runs.
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        // The chosen mode is kept between calls, so a result left by an earlier test has to be
        // dropped first.
        OsUsbScannerServiceModeResetForTest();
        m_strSystem = m_tempdir.Join("system");
        m_strModel = "acme";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, m_strSystem.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, m_strModel.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORY, m_strModel.c_str());
    }
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // The path has to agree with the system and model folders set in SetUp, since the code under
    // test puts it together from those items.
    std::string Library() const { return m_strSystem + "/acme/lib/device.so"; }
    // An empty file is enough to count as installed, because the tests look for the program and
    // never start it.
    void InstallService() const
    {
        std::filesystem::create_directories(m_strSystem + "/vqscannerservice");
        TqvWriteFile(m_strSystem + "/vqscannerservice/vqscannerservice", "");
    }

    // The configuration items point into the strings below rather than holding copies, so the
    // strings are members that last through the test and not locals of SetUp.
    TqvTempDir m_tempdir;
    std::string m_strSystem;
    std::string m_strModel;
};

TEST_F(ServiceMode, DeviceConfigurationOfALibrary)
{
    ASSERT_TRUE(TqvWriteDeviceLibrary(Library(), Config(true)));
    char* szText = OsUsbDeviceConfig(Library().c_str());
    ASSERT_NE(szText, nullptr);
    // The text comes back whole, with the CDATA wrapper and the endpoint still in it. The caller
    // owns it and frees it.
    EXPECT_EQ(std::string(szText), Config(true));
    OS_MEM_FREE(szText);

    const std::string strPlain = m_tempdir.Join("plain.so");
    TqvWriteFile(strPlain, "no resources here");
    // A file without resources and a file that does not exist give the same answer. Even the empty
    // text is allocated and has to be freed.
    for (const std::string& strModule : {strPlain, m_tempdir.Join("missing.so")})
    {
        szText = OsUsbDeviceConfig(strModule.c_str());
        ASSERT_NE(szText, nullptr) << "an empty text, never null";
        EXPECT_STREQ(szText, "");
        OS_MEM_FREE(szText);
        // The second argument may be null when the caller wants just the yes or no.
        EXPECT_FALSE(OsUsbDeviceConfigUsesService(strModule.c_str(), nullptr));
    }

    char* szConfig = nullptr;
    EXPECT_TRUE(OsUsbDeviceConfigUsesService(Library().c_str(), &szConfig));
    ASSERT_NE(szConfig, nullptr);
    EXPECT_EQ(std::string(szConfig).rfind("<devicelist>", 0), 0u) << "the <devdevicelist> content, CDATA removed";
    EXPECT_EQ(std::string(szConfig).find("endpoint"), std::string::npos);
    OS_MEM_FREE(szConfig);
    // The library is rewritten under the same path, so the answer has to follow the file's present
    // content. The list is handed out for a "no" as well, hence the free after it.
    ASSERT_TRUE(TqvWriteDeviceLibrary(Library(), Config(false)));
    EXPECT_FALSE(OsUsbDeviceConfigUsesService(Library().c_str(), &szConfig));
    OS_MEM_FREE(szConfig);
}

TEST_F(ServiceMode, DecisionTable)
{
    // One row sets up everything the decision depends on. The rows show the precedence:
    // environment, then the device const.ini, then the configuration item, then the name of the
    // process, and last what is installed and online.
    struct Case
    {
        const char* szName;
        const char* szForceEnv;           // TQV_FORCEPROBE, null unset
        const char* szForceItem;          // ForceProbe item, null default "3"
        const char* szConstIniForce;      // [dsidentity] ForceProbe of the device const.ini, null none
        const char* szApplication;        // null: this program
        int iLibrary;                     // 0 none, 1 without the marker, 2 with it
        bool blInstalled;
        bool blOnline;
        // 0 is the legacy search, 1 is pnp.list and 2 is the service.
        int32_t i32First;
        int32_t i32Later;                 // after the marker is released
    };
    // In the first row the environment's 1 wins although const.ini and the item both say 0. In the
    // last row the empty environment text counts as unset and "3" forces nothing, so the program
    // name decides: the answer is 2 although the service is not online.
    const Case acase[] = {
        {"environment forces pnp.list", "1", "0", "0", nullptr, 2, true, true, 1, 1},
        {"environment forces legacy", "0", "1", nullptr, nullptr, 2, true, true, 0, 0},
        {"const.ini forces pnp.list", nullptr, "0", "1", nullptr, 0, false, false, 1, 1},
        {"item forces legacy", nullptr, "0", nullptr, nullptr, 2, true, true, 0, 0},
        {"service process, nothing installed", nullptr, nullptr, nullptr, "/opt/x/vqscannerservice", 0, false,
         false, 0, 0},
        {"library without the marker", nullptr, nullptr, nullptr, nullptr, 1, true, true, 0, 0},
        {"library uses the service, not installed", nullptr, nullptr, nullptr, nullptr, 2, false, true, 0, 0},
        {"library uses the running service", nullptr, nullptr, nullptr, nullptr, 2, true, true, 2, 1},
        {"library uses the stopped service", nullptr, nullptr, nullptr, nullptr, 2, true, false, 1, 1},
        {"the test tool counts as the service", "", "3", nullptr, "/opt/x/QUMTST", 0, true, false, 2, 2},
    };
    // A list, not a vector: adding an element never moves the earlier ones, so the pointers held
    // by the items stay good.
    std::list<std::string> lstrKept; // the items keep pointers to these texts
    std::list<TqvTempDir> ltempdir;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // Clears the library and service of the row before; otherwise a row with iLibrary 0 would
        // still find them.
        std::filesystem::remove_all(m_strSystem);
        TqvTempDir& tempdirIni = ltempdir.emplace_back();
        const std::string& strConstIni = lstrKept.emplace_back(tempdirIni.Join("family/program/const.ini"));
        if (c.szConstIniForce)
        {
            // The item names family/program/const.ini, which is never created. The value is
            // written to the device folder beside it, so the row passes only if the lookup goes
            // from the program folder to its sibling.
            std::filesystem::create_directories(tempdirIni.Join("family/device"));
            TqvWriteFile(tempdirIni.Join("family/device/const.ini"),
                         std::string("[dsidentity]\nForceProbe=") + c.szConstIniForce + "\n");
        }
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED, strConstIni.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, 183, c.szForceItem ? c.szForceItem : "3");
        const std::string& strApplication =
            lstrKept.emplace_back(c.szApplication ? c.szApplication : "/usr/bin/tqv_tests");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, strApplication.c_str());
        if (c.iLibrary)
        {
            ASSERT_TRUE(TqvWriteDeviceLibrary(Library(), Config(c.iLibrary == 2)));
        }
        if (c.blInstalled)
        {
            InstallService();
        }
        TqvScopedEnv env("TQV_FORCEPROBE", c.szForceEnv);
        // Comes after all the inputs are in place, because the next call decides from them.
        OsUsbScannerServiceModeResetForTest();
        {
            // The object's lifetime is the service's online time: leaving this block releases the
            // marker.
            COsMonitorOnline osmonitoronline(OS_MONITORMODE_SERVICE);
            if (c.blOnline)
            {
                ASSERT_EQ(osmonitoronline.SetOnline(), OS_STS_SUCCESS);
            }
            EXPECT_EQ(OsUsbScannerServiceMode(), c.i32First);
        }
        // Called without a reset, so this shows what is decided anew. With the running service the
        // answer falls from 2 to 1 once the marker is gone, while a forced mode stays as it was.
        EXPECT_EQ(OsUsbScannerServiceMode(), c.i32Later);
        // Drops the profiles read so far, so that the next row reads its own const.ini.
        OsCfgProfileFreeAll();
    }
}

TEST_F(ServiceMode, FirstCallsFromManyThreadsAgree)
{
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    // -1 is no valid mode, so a thread that stored nothing would show up. The vector has its full
    // size before the threads start, and each thread writes just its own element, so no lock is
    // needed.
    std::vector<int32_t> vi32(8, -1);
    std::vector<std::thread> vthread;
    for (size_t ii = 0; ii < vi32.size(); ++ii)
    {
        vthread.emplace_back([&vi32, ii]() { vi32[ii] = OsUsbScannerServiceMode(); });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    for (int32_t i32 : vi32)
    {
        EXPECT_EQ(i32, 1);
    }
}

// The process lookup is replaced through a plain function pointer, which cannot carry state, so
// the switch is a variable outside the test.
bool s_blStisvcRuns = false;
// Succeeds just for stisvc.exe asked for as a service; a lookup with another name or another flag
// fails even while the switch is on.
EOSSTS FakeProcessFind(const char* a_szName, uint8_t a_u8Service)
{
    return s_blStisvcRuns && std::string(a_szName) == "stisvc.exe" && a_u8Service == 1 ? OS_STS_SUCCESS
                                                                                       : OS_STS_FAILURE;
}

// Each step removes the reason for the previous early exit, so the order matters: flags,
// environment, missing libraries, service not running, and finally the search of the log folders.
TEST_F(ServiceMode, WaitForWiaExitsEarlyOrWaitsForOnline)
{
    OsUsbSetProcessFindForTest(FakeProcessFind);
    const std::string strUserRoot = m_tempdir.Join("userroot");
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_USERROOTDIRECTORY, strUserRoot.c_str());
    TqvLogCapture capture(1);
    // The second flag is enough by itself to end the wait.
    OsUsbWiaFlags osusbwiaflags = {0, 1};
    WaitForWia(&osusbwiaflags);
    EXPECT_TRUE(capture.Contains("we're not waiting for WIA (either we are WIA or we own interrupts)"));
    {
        // The value is more than a bare "1" and still counts as set. The block ends before the
        // next call, which must not see the variable.
        TqvScopedEnv env("TQV_WIADISABLED", "1yes");
        capture.Clear();
        WaitForWia(nullptr);
        EXPECT_TRUE(capture.Contains("TQV_WIADISABLED is set, so we won't wait..."));
    }
    capture.Clear();
    WaitForWia(nullptr);
    EXPECT_TRUE(capture.Contains("wia.dll and wiawia.dll not found, so we won't wait..."));

    // One of the two libraries is enough to get past the "not found" exit, and an empty file will
    // do.
    std::filesystem::create_directories(m_strSystem + "/acme/lib");
    TqvWriteFile(m_strSystem + "/acme/lib/wiawia.so", "");
    capture.Clear();
    WaitForWia(nullptr);
    EXPECT_TRUE(capture.Contains("WIA isn't running, so we won't wait..."));

    s_blStisvcRuns = true;
    // Three folders tell the cases apart: log.1 has a lock and an online file, log.2 is empty, and
    // other has a lock but a name that does not match log.*.
    std::filesystem::create_directories(strUserRoot + "/wia/log.1");
    std::filesystem::create_directories(strUserRoot + "/wia/log.2");
    std::filesystem::create_directories(strUserRoot + "/wia/other");
    TqvWriteFile(strUserRoot + "/wia/log.1/log.lock", "");
    TqvWriteFile(strUserRoot + "/wia/log.1/online", "");
    TqvWriteFile(strUserRoot + "/wia/other/log.lock", "");
    TqvWriteFile(strUserRoot + "/wia/other/notcomplete", "");
    capture.Clear();
    WaitForWia(nullptr);
    std::string strLog = capture.Text();
    EXPECT_NE(strLog.find("WaitForWia>>> online...<" + strUserRoot + "/wia/log.1/online>"), std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("notcomplete"), std::string::npos) << "only log.* folders are tested";
    EXPECT_NE(strLog.find("WaitForWia>>> exit..."), std::string::npos);

    // A folder whose full path fills the buffer: its files' paths do not fit,
    // and the bare names are never looked for in the current folder.
    std::filesystem::remove_all(strUserRoot + "/wia/log.1");
    // Two nested names of 200 characters, because common file systems limit a single name to 255.
    const std::string strDeep = strUserRoot + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    // The 9 is the length of "/wia/log.". If strDeep has 432 characters, 70 x's follow, and 432 +
    // 9 + 70 = 511, which leaves one byte of 512 for the terminating zero.
    const std::string strLong = strDeep + "/wia/log." + std::string(511 - strDeep.size() - 9, 'x');
    ASSERT_EQ(strLong.size(), 511u);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_USERROOTDIRECTORY, strDeep.c_str());
    std::filesystem::create_directories(strLong);
    const std::filesystem::path pathCurrent = std::filesystem::current_path();
    // The current folder now holds both file names as bait: a lookup by bare name would find
    // online and log it.
    std::filesystem::current_path(m_tempdir.Path());
    TqvWriteFile(m_tempdir.Join("log.lock"), "");
    TqvWriteFile(m_tempdir.Join("online"), "");
    capture.Clear();
    WaitForWia(nullptr);
    std::filesystem::current_path(pathCurrent);
    EXPECT_EQ(capture.Text().find("WaitForWia>>> online..."), std::string::npos) << capture.Text();
    // The replacement outlives the test unless it is taken out here.
    OsUsbSetProcessFindForTest(nullptr);
}

// A system folder that leaves no room for the family's paths finds nothing:
// the family library, the service program and the image-acquisition
// libraries are never looked for under their bare names in the current
// folder, which holds them all here.
TEST_F(ServiceMode, ASystemFolderWithoutRoomFindsNothingInTheCurrentFolder)
{
    // Fuller than the text from Config, because this library is also loaded into a device list.
    const std::string strLibrary =
        "<devconfig><devdevicelist><![CDATA[<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n"
        "\t\t<devicetype>adf</devicetype>\r\n\t\t<model>Acme One</model>\r\n"
        "\t\t<vqscannerservice>true</vqscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n"
        "\t\t</usb>\r\n\t</device>\r\n</devicelist>]]></devdevicelist><endpoint>x</endpoint></devconfig>";
    TqvTempDir tempdirCwd;
    // Both folders get the same files, so a row that should find nothing fails if the search slips
    // into the current folder.
    for (const std::string& strFolder : {m_strSystem, tempdirCwd.Path()})
    {
        ASSERT_TRUE(TqvWriteDeviceLibrary(strFolder + "/acme/lib/device.so", strLibrary));
        TqvWriteFile(strFolder + "/acme/lib/wiawia.so", "");
        std::filesystem::create_directories(strFolder + "/vqscannerservice");
        TqvWriteFile(strFolder + "/vqscannerservice/vqscannerservice", "");
    }
    // What a path that lost its folder and its first component would name.
    ASSERT_TRUE(TqvWriteDeviceLibrary(tempdirCwd.Join("lib/device.so"), strLibrary));
    TqvWriteFile(tempdirCwd.Join("lib/wiawia.so"), "");
    // No file is created under this folder, so const.ini forces nothing and the installed files
    // decide.
    TqvScopedCfgItem scopedcfgitemIni(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED,
                                      m_tempdir.Join("family/program/const.ini"));
    TqvScopedCfgItem scopedcfgitemApplication(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, "/usr/bin/tqv_tests");
    TqvScopedCfgItem scopedcfgitemForce(OS_CFGSECTION_MAIN, 183, "3"); // ForceProbe: decide by what is installed
    TqvScopedEnv env("TQV_FORCEPROBE", nullptr);
    const std::string strDeep = m_tempdir.Join(std::string(200, 'd') + "/" + std::string(200, 'e') + "/");
    // The first long folder has OS_PATH_SIZE - 1 characters, which fills a buffer of that size
    // together with the terminating zero. The second is two shorter, leaving room for a separator
    // and one more character, too little for any of the names that follow. Neither folder is
    // created.
    struct Case
    {
        const char* szWhat;
        std::string strSystem;
        bool blFound;
    } acase[] = {
        {"the configured folder", m_strSystem, true},
        {"no room for a separator", strDeep + std::string(OS_PATH_SIZE - 1 - strDeep.size(), 'f'), false},
        {"no room for a component", strDeep + std::string(OS_PATH_SIZE - 3 - strDeep.size(), 'f'), false},
    };
    // Changed after the files are written, and put back on leaving the test, even through a failed
    // assertion.
    TqvScopedChdir scopedchdir(tempdirCwd.Path());
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        TqvScopedCfgItem scopedcfgitem(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, c.strSystem);
        // Makes sure the configuration kept the long folder uncut; a shortened one would have room
        // again and the row would prove nothing.
        ASSERT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY), c.strSystem.c_str());
        OsUsbScannerServiceModeResetForTest();
        // The service is installed but not online, so finding it gives 1 and not 2.
        EXPECT_EQ(OsUsbScannerServiceMode(), c.blFound ? 1 : 0) << "the library and the service are found";
        COsDeviceList osdevicelist;
        EXPECT_EQ(osdevicelist.Load(false, nullptr), c.blFound ? OS_STS_SUCCESS : OS_STS_FAILURE);
        EXPECT_EQ(osdevicelist.LinkIsEmpty(), !c.blFound) << "this family's library";
        // Loading every family succeeds even when nothing is found, unlike the load of one family
        // above, so the emptiness of the list has to be checked separately.
        EXPECT_EQ(osdevicelist.Load(true, nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(osdevicelist.LinkIsEmpty(), !c.blFound) << "every family's library";
        TqvLogCapture capture(1);
        WaitForWia(nullptr);
        EXPECT_EQ(capture.Contains("wia.dll and wiawia.dll not found, so we won't wait..."), !c.blFound)
            << capture.Text();
    }
}
} // namespace
