// The directory layout per entity and override, computed into a private
// application-data folder.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"
#include "os_coscfglayoutpath.h"
#include "os_coscfgservicesstate.h"
#include "os_coslog.h"
#include "os_cosresource.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

namespace
{
// Computes the folder layout directly with COsCfgImpl, without starting the services, and compares
// the resulting paths with ones spelled out by hand. A test sets its environment first, because
// the layout is worked out from it, and then calls Compute, which loads the brand, sets the
// directories and returns the object for inspection. The layout goes below a temporary
// application-data folder, so listing that folder also proves that a refused layout created
// nothing. TqvScopedEnv members restore the variables, while globals such as the log, the module
// handle and the root from the arguments are put back by the tests themselves.
class Layout : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strAppData = m_tempdir.Path();
        // The name of the folder that holds the test program: for /a/b/tqv_tests it is "b". A
        // driver's layout uses it as a folder name.
        m_strProgramFolder = std::filesystem::path(ModulePath()).parent_path().filename().string();
    }

    // The brand has to come first, because it can change the company name that the directory paths
    // contain. If it fails, the directories are not touched and its status is the one compared.
    // The object is returned after a failure too, so a caller can still look at it.
    std::unique_ptr<COsCfgImpl> Compute(const char* a_szFudge, eoscfgentity a_eoscfgentity,
                                        EOSSTS a_eosstsExpected = OS_STS_SUCCESS)
    {
        auto pimpl = std::make_unique<COsCfgImpl>(a_szFudge, a_eoscfgentity);
        EOSSTS eossts = pimpl->BrandLoad();
        if (eossts == OS_STS_SUCCESS)
        {
            // False selects the full layout, which creates folders and needs no output buffers.
            // True is the query that only fills the buffers.
            eossts = pimpl->SetDirectories(false, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        }
        EXPECT_EQ(eossts, a_eosstsExpected);
        return pimpl;
    }

    static std::string ModulePath()
    {
        return std::filesystem::read_symlink("/proc/self/exe").string();
    }

    static bool IsDirectory(const std::string& a_strPath)
    {
        struct stat st;
        return stat(a_strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    TqvTempDir m_tempdir;
    // Null keeps an inherited value out of the test until UseAppData() or the test itself sets
    // one.
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", nullptr};
    TqvScopedEnv m_envCompany{"TQV_COMPANYNAMESHORT", nullptr};
    TqvScopedEnv m_envShell{"TQV_SHGETFOLDERPATH", nullptr};
    TqvScopedEnv m_envOverride{"TQV_OVERRIDEINI", nullptr};
    TqvScopedEnv m_envForce{"TQV_FORCESETACCESS", nullptr};
    std::string m_strAppData;
    std::string m_strProgramFolder;

    // The scoped variables above restore the environment after each test.
    void UseAppData() { setenv("TQV_APPDATADIR", m_strAppData.c_str(), 1); }
};

std::string LogFolderPattern(const std::string& a_strUser)
{
    // The caller matches the whole path against this, so nothing may follow the 20 digits. The
    // folder's number changes from run to run, which is why it is matched by shape.
    return a_strUser + "/log\\.[0-9]{20}";
}

TEST_F(Layout, ApplicationDefault)
{
    UseAppData();
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    const std::string strRoot = m_strAppData + "/tqv_tarvo";
    EXPECT_EQ(std::string(pimpl->m_szRootWriteableDirectory), strRoot);
    EXPECT_EQ(std::string(pimpl->m_szSharedRootWriteableDirectory), strRoot);
    EXPECT_EQ(std::string(pimpl->m_szRootCommonDirectory), strRoot + "/common");
    EXPECT_EQ(std::string(pimpl->m_szUserRootDirectory), strRoot + "/tqvtest");
    EXPECT_EQ(std::string(pimpl->m_szCommonDirectory), strRoot + "/tqvtest/common");
    EXPECT_EQ(std::string(pimpl->m_szUserDirectory), strRoot + "/tqvtest/tqvtest");
    EXPECT_EQ(std::string(pimpl->m_szSharedDeviceDirectory), strRoot + "/tqvtest/device");
    // For this entity the driver folder is the user folder itself and not one of its own.
    EXPECT_EQ(std::string(pimpl->m_szDriverDirectory), std::string(pimpl->m_szUserDirectory));
    EXPECT_TRUE(std::regex_match(std::string(pimpl->m_szLogDirectory), std::regex(LogFolderPattern(strRoot + "/tqvtest/tqvtest"))));
    EXPECT_EQ(std::string(pimpl->m_szLogFilename), std::string(pimpl->m_szLogDirectory) + "/tqvtest.log");
    EXPECT_EQ(std::string(pimpl->m_szTmpDirectory), std::string(pimpl->m_szLogDirectory) + "/tmp");
    EXPECT_EQ(std::string(pimpl->m_szConfigFilename), strRoot + "/tqvtest/tqvtest/tqvtest.ini");
    EXPECT_EQ(std::string(pimpl->m_szModelDirectory), "tqvtest");
    EXPECT_EQ(std::string(pimpl->m_szModelDirectoryReal), "tqvtest");
    EXPECT_EQ(std::string(pimpl->m_szSystemDirectory), "/usr/lib/tarvo");
    EXPECT_EQ(std::string(pimpl->m_szLibraryPath), ModulePath());
    EXPECT_EQ(std::string(pimpl->m_szLibraryName), "tqv_tests");
    EXPECT_EQ(std::string(pimpl->m_szMultimediaDirectory), "/usr/share/media");
    EXPECT_EQ(pimpl->m_eosstsLogDirectory, OS_STS_SUCCESS);
    // Only folders below the private root are checked on disk. The system and multimedia folders
    // are fixed paths outside it and are compared as names.
    for (const char* szFolder : {pimpl->m_szRootWriteableDirectory, pimpl->m_szRootCommonDirectory,
                                 pimpl->m_szCommonDirectory, pimpl->m_szUserDirectory, pimpl->m_szLogDirectory})
    {
        EXPECT_TRUE(IsDirectory(szFolder)) << szFolder;
    }
}

TEST_F(Layout, CompanyFromTheEnvironment)
{
    UseAppData();
    setenv("TQV_COMPANYNAMESHORT", "Acme", 1);
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_DLL);
    // The short name replaces the last folder of the root, and below it of the system folder,
    // while the parts under the root stay as in the default layout.
    EXPECT_EQ(std::string(pimpl->m_szRootWriteableDirectory), m_strAppData + "/Acme");
    EXPECT_EQ(std::string(pimpl->m_szCompanyNameShort), "Acme");
    EXPECT_EQ(std::string(pimpl->m_szSystemDirectory), "/usr/lib/Acme");
    EXPECT_EQ(std::string(pimpl->m_szUserDirectory), m_strAppData + "/Acme/tqvtest/tqvtest");
}

TEST_F(Layout, CompanyNamesThatAreNotOneComponentAreRefused)
{
    UseAppData();
    // Each name would climb out of the application-data folder or add a level to the path. The
    // backslash counts because the path join turns it into a slash.
    for (const char* szBad : {"../x", "a/b", "..", "a\\b"})
    {
        setenv("TQV_COMPANYNAMESHORT", szBad, 1);
        Compute("tqvtest", OS_CFGENTITY_APPLICATION, OS_STS_FAILURE);
    }
    // Refusing is not enough: it has to happen before the first folder is made.
    EXPECT_TRUE(TqvListTree(m_strAppData).empty());
}

// Runs the function with a scratch folder as the current folder and answers
// what it left there: a layout that went on with a relative path shows here.
std::vector<std::string> LeftInCurrentFolder(const std::function<void()>& a_fn)
{
    TqvTempDir current;
    const std::filesystem::path pathSaved = std::filesystem::current_path();
    // The current folder is shared by the whole process, so a_fn must not rely on relative paths
    // of its own.
    std::filesystem::current_path(current.Path());
    a_fn();
    // Has to come before the scratch folder is deleted at the end of the function. The listing
    // below is still taken while the folder exists.
    std::filesystem::current_path(pathSaved);
    return TqvListTree(current.Path());
}

TEST_F(Layout, NamesTheLayoutWouldChangeAreRefused)
{
    UseAppData();
    // ":" anywhere (an "X:" prefix reads as a drive to the path helpers: "C:.."
    // would become "..") and the wildcards, which the recursive delete refuses.
    for (const char* szBad : {"C:..", "C:", "x:y", "name:", "a*b", "*", "a?b", "?"})
    {
        SCOPED_TRACE(szBad);
        EXPECT_FALSE(OsCfgIsFolderName(szBad));
        setenv("TQV_COMPANYNAMESHORT", szBad, 1);
        // The same name is tried on two ways into the layout, first as the company from the
        // environment and then as the unique name.
        EXPECT_TRUE(LeftInCurrentFolder([&] { Compute("tqvtest", OS_CFGENTITY_APPLICATION, OS_STS_FAILURE); }).empty());
        // Removed so that the next failure can only come from the unique name and not from the
        // company.
        unsetenv("TQV_COMPANYNAMESHORT");
        // The unique name is a folder name of the layout too.
        Compute(szBad, OS_CFGENTITY_APPLICATION, OS_STS_FAILURE);
    }
    EXPECT_TRUE(TqvListTree(m_strAppData).empty());
    // Blanks, commas, dashes and dots inside a name are allowed; a rule that refused them would
    // lock out ordinary company names.
    for (const char* szGood : {"Acme", "Acme Imaging, Inc.", "a-b_c.d"})
    {
        EXPECT_TRUE(OsCfgIsFolderName(szGood)) << szGood;
    }
}

TEST_F(Layout, PathsThatDoNotFitFailBeforeAnythingIsCreated)
{
    // The application-data folder padded to the given length (it need not exist).
    auto AppDataOfLength = [&](size_t a_sizetLength) {
        std::string strPath = m_strAppData;
        while (strPath.size() < a_sizetLength)
        {
            // The - 1 leaves room for the slash, so the path ends at exactly the length asked for:
            // from 350 towards 427 it adds a slash and 76 characters. Parts of at most 100
            // characters stay within the limit for a single file name.
            strPath += "/" + std::string(std::min<size_t>(100, a_sizetLength - strPath.size() - 1), 'd');
        }
        return strPath;
    };
    struct Case
    {
        std::string strAppData;
        std::string strCompany;
    };
    // Measured against the 511 characters a 512-byte buffer holds. 427 + 1 + 120 gives 548 for the
    // root. 470 + 5 gives a root of 475, but /tqvtest/tqvtest adds 16 and the log folder 25, which
    // makes 516. 505 + 5 gives 510, with no room for anything below.
    const Case acase[] = {
        {AppDataOfLength(427), std::string(120, 'c')},  // the root itself does not fit
        {AppDataOfLength(470), "Acme"},                  // the root fits, the log file below it does not
        {AppDataOfLength(505), "Acme"},                  // only the company folder fits
        {m_strAppData + "/" + std::string(600, 'a'), ""}, // TQV_APPDATADIR longer than its buffer
        {"relative/appdata", "Acme"},                    // not an absolute path
        {"C:/appdata", "Acme"},
        {m_strAppData, std::string(600, 'c')},           // TQV_COMPANYNAMESHORT longer than its buffer
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::to_string(c.strAppData.size()) + " " + c.strAppData.substr(0, 40) + " / " +
                     std::to_string(c.strCompany.size()));
        // Both variables live for one row and go back at the end of it. An empty company in the
        // table means that the variable is unset, not that it is set to an empty text.
        TqvScopedEnv envAppData("TQV_APPDATADIR", c.strAppData.c_str());
        TqvScopedEnv envCompany("TQV_COMPANYNAMESHORT", c.strCompany.empty() ? nullptr : c.strCompany.c_str());
        std::unique_ptr<COsCfgImpl> pimpl;
        EXPECT_TRUE(LeftInCurrentFolder([&] { pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION, OS_STS_FAILURE); })
                        .empty());
        EXPECT_TRUE(TqvListTree(m_strAppData).empty());
    }
    // The longest application-data path whose whole layout fits still works.
    TqvScopedEnv envCompany("TQV_COMPANYNAMESHORT", "Acme");
    TqvScopedEnv envAppData("TQV_APPDATADIR", AppDataOfLength(400).c_str());
    // With 400 characters the root has 405, the log folder 446 and the log file 458.
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    EXPECT_TRUE(IsDirectory(pimpl->m_szLogDirectory));
}

TEST_F(Layout, QueryModeFailsWhenTheRootDoesNotFit)
{
    std::string strLong = m_strAppData;
    while (strLong.size() < 500)
    {
        strLong += "/" + std::string(90, 'q');
    }
    // Cut to 505 characters, the path still fits a 512-byte buffer by itself, but the /tqv_tarvo
    // folder below it would end at 515. The query has to report that instead of handing out a
    // shortened path.
    TqvScopedEnv envAppData("TQV_APPDATADIR", strLong.substr(0, 505).c_str());
    COsCfgImpl impl("isis", OS_CFGENTITY_UTILITY);
    char szRoot[512];
    char szCompany[512];
    EXPECT_EQ(impl.SetDirectories(true, szRoot, sizeof(szRoot), nullptr, 0, nullptr, 0, szCompany, sizeof(szCompany)),
              OS_STS_FAILURE);
}

TEST_F(Layout, LocalLowIsTheCompanyFolderWithTheSharedUserRoot)
{
    UseAppData();
    TqvTempDir data;
    TqvScopedEnv envData("XDG_DATA_HOME", data.Path().c_str());
    setenv("TQV_COMPANYNAMESHORT", "Acme", 1);
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    // The shared user root is appended as a whole, with its own leading slash. With a data folder
    // /d and application data in /t this gives /d/Acme/t/Acme/tqvtest.
    EXPECT_EQ(std::string(pimpl->m_szLocalLowDirectory), data.Path() + "/Acme" + m_strAppData + "/Acme/tqvtest");
    EXPECT_TRUE(TqvListTree(data.Path()).empty()); // a name only: nothing is created there
}

TEST_F(Layout, UniqueNameTqvUsesTheTwainFolderAndConstIni)
{
    UseAppData();
    auto pimpl = Compute("tqv", OS_CFGENTITY_APPLICATION);
    // Under this unique name the user folder is twain instead of a second tqv, and the
    // configuration file is const.ini, where tqvtest got a file named after itself.
    const std::string strUser = m_strAppData + "/tqv_tarvo/tqv/twain";
    EXPECT_EQ(std::string(pimpl->m_szUserDirectory), strUser);
    EXPECT_EQ(std::string(pimpl->m_szConfigFilename), strUser + "/const.ini");
    EXPECT_EQ(std::string(pimpl->m_szLogFilename).rfind(strUser + "/log.", 0), 0u);
}

TEST_F(Layout, DriverTakesTheModuleFolder)
{
    UseAppData();
    auto pimpl = Compute("scan", OS_CFGENTITY_DRIVER);
    // A driver's user root is named after the folder its module lies in, and the unique name
    // becomes the user folder below it. A module in /a/b gives b/scan under the root.
    const std::string strUserRoot = m_strAppData + "/tqv_tarvo/" + m_strProgramFolder;
    EXPECT_EQ(std::string(pimpl->m_szUserRootDirectory), strUserRoot);
    EXPECT_EQ(std::string(pimpl->m_szUserDirectory), strUserRoot + "/scan");
    EXPECT_EQ(std::string(pimpl->m_szModelDirectoryReal), m_strProgramFolder);
}

TEST_F(Layout, UtilityFollowsItsLogFile)
{
    UseAppData();
    // The folders in this path matter, not only the file name: the expected user, log and firmware
    // folders below are derived from where the log lies. The file itself does not have to exist.
    const std::string strLog = m_strAppData + "/r/scan/isis/log/util/util_scan.log";
    COsLog log("util", strLog.c_str(), 0, "");
    // The global points at an object on this test's stack. It is set back to null right after
    // Compute, so that no later code finds a dead log behind it.
    g_poslog = &log;
    auto pimpl = Compute("util_x", OS_CFGENTITY_UTILITY);
    g_poslog = nullptr;
    const std::string strRoot = m_strAppData + "/tqv_tarvo";
    EXPECT_EQ(std::string(pimpl->m_szUserRootDirectory), strRoot + "/scan");
    EXPECT_EQ(std::string(pimpl->m_szCommonDirectory), strRoot + "/scan/util");
    // User and log folder are both the folder of the log file, outside the computed root, and the
    // firmware folder is its neighbour. User root, common folder and configuration file stay below
    // the root.
    EXPECT_EQ(std::string(pimpl->m_szUserDirectory), m_strAppData + "/r/scan/isis/log/util");
    // The member holds this text instead of a path, so it must not be used as one for a utility.
    EXPECT_EQ(std::string(pimpl->m_szSharedUserDirectory), "(not valid)");
    EXPECT_EQ(std::string(pimpl->m_szLogDirectory), m_strAppData + "/r/scan/isis/log/util");
    EXPECT_EQ(std::string(pimpl->m_szFwDirectory), m_strAppData + "/r/scan/isis/log/firmware");
    EXPECT_EQ(std::string(pimpl->m_szLogFilename), strLog);
    EXPECT_EQ(std::string(pimpl->m_szConfigFilename), strRoot + "/scan/util/util_x.ini");
}

TEST_F(Layout, ShellFolderMakesSharedMembersTheirTwins)
{
    UseAppData();
    TqvTempDir shell;
    setenv("TQV_SHGETFOLDERPATH", shell.Path().c_str(), 1);
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    // The whole application-data path is repeated below the shell folder, and the company folder
    // follows it.
    const std::string strRoot = shell.Path() + m_strAppData + "/tqv_tarvo";
    EXPECT_EQ(std::string(pimpl->m_szRootWriteableDirectory), strRoot);
    EXPECT_STREQ(pimpl->m_szSharedRootWriteableDirectory, pimpl->m_szRootWriteableDirectory);
    EXPECT_STREQ(pimpl->m_szSharedUserDirectory, pimpl->m_szUserDirectory);
    EXPECT_STREQ(pimpl->m_szSharedConfigFilename, pimpl->m_szConfigFilename);
    // The device folder has no twin of its own, so it becomes the common folder, not the separate
    // device folder of the default layout.
    EXPECT_STREQ(pimpl->m_szSharedDeviceDirectory, pimpl->m_szCommonDirectory);
    EXPECT_TRUE(IsDirectory(strRoot));
}

TEST_F(Layout, InheritedOverrideIniGivesTheRoot)
{
    UseAppData();
    TqvTempDir other;
    const std::string strIni = other.Join("override.ini");
    // The stream closes with the statement, so the file is complete before Compute reads it. The
    // carriage return at the line's end must not become part of the root.
    std::ofstream(strIni) << "[main]\r\nroot=" << other.Path() << "/data\r\n";
    setenv("TQV_OVERRIDEINI", strIni.c_str(), 1);
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    EXPECT_EQ(std::string(pimpl->m_szRootWriteableDirectory), other.Path() + "/data" + m_strAppData + "/tqv_tarvo");
    // Unlike with the shell folder, the shared members keep the plain application-data root here.
    // Only the private ones move, and the system folder moves with them.
    EXPECT_EQ(std::string(pimpl->m_szSharedRootWriteableDirectory), m_strAppData + "/tqv_tarvo");
    EXPECT_EQ(std::string(pimpl->m_szSystemDirectory), other.Path() + "/data/usr/lib/tarvo");
    // An override root replaces the desktop by the user-files folder.
    EXPECT_EQ(std::string(pimpl->m_szDesktopDirectory), std::string(pimpl->m_szUserRootDirectory) + "/userfiles");
    EXPECT_TRUE(IsDirectory(pimpl->m_szDesktopDirectory));
}

TEST_F(Layout, RootHandedDownInTheArgumentsWins)
{
    UseAppData();
    std::snprintf(g_osservicesstate.szArgumentsRootPath, sizeof(g_osservicesstate.szArgumentsRootPath), "%s/handed",
                  m_strAppData.c_str());
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    // No scoped object restores this global, so it is cleared at once; otherwise later layouts in
    // the same process would take this root too.
    g_osservicesstate.szArgumentsRootPath[0] = 0;
    // The root from the arguments is used as it stands, with no company folder added, and the
    // shared root does not follow it.
    EXPECT_EQ(std::string(pimpl->m_szRootWriteableDirectory), m_strAppData + "/handed");
    EXPECT_EQ(std::string(pimpl->m_szSharedRootWriteableDirectory), m_strAppData + "/tqv_tarvo");
}

TEST_F(Layout, BrandResourceNamesTheCompany)
{
    UseAppData();
    // A library host whose module carries a "BRAND" resource: a copy of the
    // test library with the resource appended, stored as the services' module.
    const std::string strLibrary = m_tempdir.Join("libbranded.so");
    // Works on a copy because the resource is written into the file, and the built library has to
    // stay unchanged for other tests.
    std::filesystem::copy_file(TQV_TESTLIB_PATH, strLibrary);
    const std::string strBrand =
        "<brand><companyname>Tarvo Quenly, Inc.</companyname><companynameshort>TARVO</companynameshort>"
        "<productname>Scan Pro</productname></brand>";
    COsResource osresource;
    ASSERT_EQ(osresource.FileResource(strLibrary.c_str(), "BRAND", OS_RESOURCE_TYPE_RCDATA,
                                      static_cast<uint32_t>(strBrand.size()), const_cast<char*>(strBrand.data()), true,
                                      nullptr),
              OS_STS_SUCCESS);
    // Loaded only after the resource has been written, so that the module found through the handle
    // is the one that carries it.
    void* pvLibrary = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvLibrary, nullptr) << dlerror();
    void* pvSaved = g_pvOsModuleHandle;
    g_pvOsModuleHandle = pvLibrary;
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    // The saved handle goes back before dlclose, so the global does not keep a closed one. The
    // checks then read the object with the library closed, so its texts must not depend on the
    // library.
    g_pvOsModuleHandle = pvSaved;
    dlclose(pvLibrary);
    EXPECT_EQ(std::string(pimpl->m_szBrand), strBrand);
    // The brand changes the company names but not the root folder. The system folder follows the
    // short name, as the last check shows.
    EXPECT_EQ(std::string(pimpl->m_szRootDirectory), "tqv_tarvo");
    EXPECT_EQ(std::string(pimpl->m_szCompanyNameShort), "TARVO");
    EXPECT_EQ(std::string(pimpl->m_szCompanyName), "Tarvo Quenly, Inc.");
    EXPECT_EQ(std::string(pimpl->m_szProductName), "Scan Pro");
    // Made from the long company name in lower case, without its blanks, comma and dot, with
    // "scanner" at the end.
    EXPECT_EQ(std::string(pimpl->m_szServiceName), "tarvoquenlyincscanner");
    // The brand text has no element for the product family, so a default has to fill it.
    EXPECT_FALSE(std::string(pimpl->m_szProductFamily).empty());
    EXPECT_EQ(std::string(pimpl->m_szSystemDirectory), "/usr/lib/TARVO");
}

TEST_F(Layout, NoBrandResourceKeepsTheDefaults)
{
    UseAppData();
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    EXPECT_STREQ(pimpl->m_szBrand, "");
    EXPECT_EQ(std::string(pimpl->m_szRootDirectory), "tqv_tarvo");
}

TEST_F(Layout, TxtFallbackOfTheSharedConstIni)
{
    UseAppData();
    const std::string strUser = m_strAppData + "/tqv_tarvo/tqvtest/tqvtest";
    // Made by hand because no layout has run yet, and the file must be there before the first one.
    std::filesystem::create_directories(strUser);
    std::ofstream(strUser + "/const.ini.txt") << "[dsIdentity]\n";
    auto pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    // With only the .txt file present, both configuration names lead to it. ApplicationDefault,
    // where neither file exists, gets tqvtest.ini instead.
    EXPECT_EQ(std::string(pimpl->m_szConfigFilename), strUser + "/const.ini.txt");
    EXPECT_EQ(std::string(pimpl->m_szSharedConfigFilename), strUser + "/const.ini.txt");
    // Once const.ini exists as well it wins, though the .txt file is still there. A new object is
    // computed because the names are settled while the layout is made.
    std::ofstream(strUser + "/const.ini") << "[dsIdentity]\n";
    pimpl = Compute("tqvtest", OS_CFGENTITY_APPLICATION);
    EXPECT_EQ(std::string(pimpl->m_szConfigFilename), strUser + "/const.ini");
}

TEST_F(Layout, QueryModeAnswersWithoutCreating)
{
    UseAppData();
    COsCfgImpl impl("isis", OS_CFGENTITY_UTILITY);
    char szRoot[512];
    char szProgram[64];
    char szParent[64];
    char szCompany[512];
    // The query runs on a fresh object without BrandLoad. It gives the application-data folder
    // without the company, the names of the module's folder and of the folder above it, and the
    // company folder: for a module /a/b/tqv_tests the names are "b" and "a".
    ASSERT_EQ(impl.SetDirectories(true, szRoot, sizeof(szRoot), szProgram, sizeof(szProgram), szParent,
                                  sizeof(szParent), szCompany, sizeof(szCompany)),
              OS_STS_SUCCESS);
    std::filesystem::path pathModule(ModulePath());
    EXPECT_EQ(std::string(szRoot), m_strAppData);
    EXPECT_EQ(std::string(szProgram), pathModule.parent_path().filename().string());
    EXPECT_EQ(std::string(szParent), pathModule.parent_path().parent_path().filename().string());
    EXPECT_EQ(std::string(szCompany), m_strAppData + "/tqv_tarvo");
    EXPECT_TRUE(TqvListTree(m_strAppData).empty());
}

TEST_F(Layout, UndefinedEntityFails)
{
    UseAppData();
    // The unique name and the folder are the ones that work elsewhere, so the failure comes from
    // the entity alone.
    Compute("tqvtest", OS_CFGENTITY_UNDEFINED, OS_STS_FAILURE);
}

// The join every layout path is made with: separators normalised, and a
// result that does not fit (before or after normalising) refused with an
// empty destination, never cut.
TEST(LayoutPathJoin, JoinsNormalisesAndRefusesWhatDoesNotFit)
{
    const std::string strLong(505, 'a');
    struct Case
    {
        std::string strBase;
        std::string strComponent;
        size_t sizetDst;
        bool blFits;
        std::string strJoined;
    };
    // An empty component leaves the base with a slash at its end, while an empty base is refused.
    // The row with size 511 repeats the one that just fits with a byte less: 511 characters and
    // the end mark need 512. The row with five extra slashes is 513 characters long as joined and
    // 508 once they are merged.
    const Case acase[] = {
        {"/var/lib", "Acme", 512, true, "/var/lib/Acme"},
        {"/var/lib/", "Acme", 512, true, "/var/lib/Acme"},
        {"/var\\lib", "a\\b", 512, true, "/var/lib/a/b"},
        {"/var/lib", "", 512, true, "/var/lib/"},
        {"", "Acme", 512, false, ""},
        // 1 + 505 + 1 + 4 = 511 bytes and the end: just fits; one more does not.
        {"/" + strLong, "abcd", 512, true, "/" + strLong + "/abcd"},
        {"/" + strLong, "abcde", 512, false, ""},
        {"/" + strLong, "abcd", 511, false, ""},
        // Longer than the destination as joined, short enough once normalised.
        {"/" + strLong + "/////", "b", 512, true, "/" + strLong + "/b"},
        // Longer than any joined path may be.
        {"/" + std::string(1000, 'a'), std::string(100, 'b'), 512, false, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strBase.substr(0, 20) + " + " + c.strComponent.substr(0, 20) + " in " +
                     std::to_string(c.sizetDst));
        char szDst[512];
        // The filler shows that a refused join really empties the destination and does not leave
        // it as it was.
        std::memset(szDst, 'x', sizeof(szDst));
        EXPECT_EQ(OsCfgPathJoin(szDst, c.sizetDst, c.strBase.c_str(), c.strComponent.c_str()), c.blFits);
        EXPECT_EQ(std::string(szDst), c.strJoined);
    }
    // The destination may be the base itself.
    char szInPlace[512] = "/var/lib/";
    // The slash at the end of the base must not be doubled, and the base has to be read before it
    // is written over.
    ASSERT_TRUE(OsCfgLayoutJoin(szInPlace, szInPlace, "Acme"));
    EXPECT_STREQ(szInPlace, "/var/lib/Acme");
}
} // namespace
