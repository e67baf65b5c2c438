// The device-library contract against the family libraries the tests build
// (tests/testlib/tqvdevicelib.cpp): their exports and configurations, the
// trusted folders, the request order with every reply status, a fault inside
// an entry, registered callbacks, and the wait for an old copy of the
// deviceevent library.
#include "os_coscfg.h"
#include "os_cosdevicelibrary.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Puts one request element inside a task element whose byte count and reply fields stay zero and
// whose id is 1. The body is pasted in as it is between the request's opening and closing tags, so
// a caller that passes one brings its own tabs and a final newline, as the callback test does.
std::string Task(const std::string& a_strRequest, const std::string& a_strBody = "")
{
    return "<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>\n\t<" +
           a_strRequest + ">\n" + a_strBody + "\t</" + a_strRequest + ">\n</task>";
}

// Splits at newlines. A final newline adds no empty last entry, so a log of ten finished lines
// compares equal to a vector of ten names; an empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& a_strText)
{
    std::vector<std::string> v;
    std::istringstream stream(a_strText);
    for (std::string strLine; std::getline(stream, strLine);)
    {
        v.push_back(strLine);
    }
    return v;
}

// Each test runs with the services started and the system folder set to the libraries built for
// the tests. The services come first because the configuration object is written right after them.
// A test that needs another folder sets the same key again in its own body.
class DeviceLibrary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // Pauses are divided by 1000, so a wait of a second takes about a millisecond. The divisor
        // would outlive the test, so TearDown sets it back to 1.
        OsPlatSleepSetDivisorForTest(1000);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, TQV_DEVICELIB_SYSTEM);
    }
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Builds the path in the layout that Load uses: system folder, family, lib, then the name with
    // .so. The first test compares it with Path() after a load.
    static std::string Library(const char* a_szName)
    {
        return std::string(TQV_DEVICELIB_SYSTEM) + "/acme/lib/" + a_szName + ".so";
    }
    TqvTempDir m_tempdir;
};

TEST_F(DeviceLibrary, BothLibrariesExportTheEntriesAndCarryTheirConfiguration)
{
    // One row per library: what it must export, which entry Load must choose, and whether the two
    // optional exports are there.
    struct Case
    {
        const char* szName;
        const char* szEntry;
        std::vector<std::string> vstrExports;
        bool blDeviceEvent;
        bool blSimulation;
    };
    const Case acase[] = {
        {"device", "ScannerEntry", {"DeviceEvent", "ScannerEntry", "SimulationCallback"}, true, true},
        {"deviceevent", "DeviceEventHttp", {"DeviceEventHttp"}, false, false},
    };
    for (const Case& c : acase)
    {
        // The exports as the dynamic symbol table shows them (plain C names).
        TqvRunResult result = TqvRun("/usr/bin/nm", {"-D", "--defined-only", Library(c.szName)}, {});
        // Checked before the exports, so that a tool that did not run is reported with its own
        // output and not as missing symbols.
        ASSERT_EQ(result.iExitCode, 0) << result.strOutput;
        for (const std::string& strExport : c.vstrExports)
        {
            // nm marks a global function in the code section with T. The space in front and the
            // newline behind make the whole name match, so a longer or a C++ mangled name does not
            // pass for it.
            EXPECT_NE(result.strOutput.find(" T " + strExport + "\n"), std::string::npos) << c.szName << " " << strExport;
        }

        COsDeviceLibrary osdevicelibrary;
        ASSERT_EQ(osdevicelibrary.Load("acme", c.szName), OS_STS_SUCCESS) << c.szName;
        EXPECT_STREQ(osdevicelibrary.Path(), Library(c.szName).c_str());
        EXPECT_STREQ(osdevicelibrary.EntryName(), c.szEntry);
        EXPECT_EQ(osdevicelibrary.ExportsDeviceEvent(), c.blDeviceEvent) << c.szName;
        EXPECT_EQ(osdevicelibrary.SimulationCallback() != nullptr, c.blSimulation) << c.szName;
        // Goes through the entry just found, so the load is shown to give a library that answers
        // and not merely one that is mapped.
        EXPECT_EQ(osdevicelibrary.Send(Task("interfaceopen").c_str()), OS_DEVICEREPLY_SUCCESS) << c.szName;
        osdevicelibrary.Free();
        EXPECT_FALSE(osdevicelibrary.IsLoaded());
        EXPECT_EQ(osdevicelibrary.Call(Task("interfaceopen").c_str()), nullptr) << "no entry once freed";
    }
    // These helpers take the path of the library file, not a loaded object; the ones from the loop
    // have been freed by now.
    EXPECT_TRUE(OsUsbDeviceConfigUsesService(Library("device").c_str(), nullptr));
    EXPECT_FALSE(OsUsbDeviceConfigUsesService(Library("deviceevent").c_str(), nullptr));
    char* szConfig = OsUsbDeviceConfig(Library("deviceevent").c_str());
    ASSERT_NE(szConfig, nullptr);
    EXPECT_NE(std::string(szConfig).find("BULKOUTINTERRUPT"), std::string::npos);
    // The configuration text belongs to the caller and goes back through the matching macro, after
    // the search above has made its own string of it.
    OS_MEM_FREE(szConfig);
}

TEST_F(DeviceLibrary, OnlyTrustedFoldersAreLoadedFrom)
{
    TqvLogCapture logcapture;
    std::filesystem::create_directories(m_tempdir.Join("acme/lib"));
    // An exact copy of a library that loads from the built folder, so the refusal below comes from
    // where the file lies and not from what it holds.
    std::filesystem::copy_file(Library("device"), m_tempdir.Join("acme/lib/device.so"));
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, m_tempdir.Path().c_str());
    COsDeviceLibrary osdevicelibrary;
    EXPECT_EQ(osdevicelibrary.Load("acme", "device"), OS_STS_FAILURE);
    EXPECT_FALSE(osdevicelibrary.IsLoaded());
    // The failure status alone could also mean a missing file; the log text ties it to the
    // refusal.
    EXPECT_TRUE(logcapture.Contains("LoadLibrary refused")) << logcapture.Text();
    // Names that are not one plain folder or file name give no path at all.
    for (const char* szFamily : {"..", "a/b", ""})
    {
        EXPECT_EQ(osdevicelibrary.Load(szFamily, "device"), OS_STS_FAILURE) << szFamily;
    }
    EXPECT_EQ(osdevicelibrary.Load("acme", "../device"), OS_STS_FAILURE);
}

// Sends the whole open sequence and then the whole close sequence to one loaded library, and
// compares the statuses with what the script made the library answer. Send returns a status even
// when the entry throws, so the sequence runs on to its end.
TEST_F(DeviceLibrary, RequestsGoInOrderAndEveryReplyStatusIsRead)
{
    TqvLogCapture logcapture;
    std::string strLog = m_tempdir.Join("requests.log");
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", strLog.c_str());
    // Each part gives one request its answer. The busy answer is read as BUSY, the null reply and
    // the throw both as FAILED, and the odd one as OTHER; interfaceopen and interfaceclose are not
    // named here and succeed.
    TqvScopedEnv envScript("TQV_DEVICELIB_SCRIPT", "resourcelock=busy;sessionbegin=null;setocpbuttons=throw;"
                                                   "resourceunlock=odd");
    COsDeviceLibrary osdevicelibrary;
    ASSERT_EQ(osdevicelibrary.Load("acme", "device"), OS_STS_SUCCESS);
    std::vector<eosdevicereply> veosdevicereply;
    std::vector<std::string> vstrSent;
    for (const char* szRequest : g_aszDeviceEntryOpen)
    {
        veosdevicereply.push_back(osdevicelibrary.Send(Task(szRequest).c_str()));
        vstrSent.push_back(szRequest);
    }
    for (const char* szRequest : g_aszDeviceEntryClose)
    {
        veosdevicereply.push_back(osdevicelibrary.Send(Task(szRequest).c_str()));
        vstrSent.push_back(szRequest);
    }
    const std::vector<eosdevicereply> veosdevicereplyExpected = {
        OS_DEVICEREPLY_SUCCESS, OS_DEVICEREPLY_BUSY,    OS_DEVICEREPLY_FAILED,  OS_DEVICEREPLY_FAILED,
        OS_DEVICEREPLY_SUCCESS, OS_DEVICEREPLY_SUCCESS, OS_DEVICEREPLY_OTHER,   OS_DEVICEREPLY_OTHER,
        OS_DEVICEREPLY_SUCCESS, OS_DEVICEREPLY_SUCCESS};
    EXPECT_EQ(veosdevicereply, veosdevicereplyExpected);
    // The log also holds the request that threw, so the library writes its line before it acts on
    // the script.
    EXPECT_EQ(Lines(TqvReadFile(strLog)), vstrSent) << "the library saw every request, in order";
    EXPECT_EQ(vstrSent.front(), "interfaceopen");
    EXPECT_EQ(vstrSent.back(), "interfaceclose");
    EXPECT_TRUE(logcapture.Contains("scannerentry crashed...<device library fault>")) << logcapture.Text();
    EXPECT_EQ(OsDeviceReplyStatus(nullptr), OS_DEVICEREPLY_FAILED);
}

// The callback has no parameter for user data, so what it receives is kept at namespace scope
// where the test can read it.
std::vector<std::string> s_vstrCallbackTexts;
std::vector<OsUsbFind*> s_vposusbfindCallback;

void Callback(const char* a_szText, OsUsbFind* a_posusbfind)
{
    // A null text is kept as an empty string, because a std::string cannot be built from a null
    // pointer.
    s_vstrCallbackTexts.push_back(a_szText ? a_szText : "");
    s_vposusbfindCallback.push_back(a_posusbfind);
}

TEST_F(DeviceLibrary, ARegisteredCallbackTakesTextAndRecord)
{
    COsDeviceLibrary osdevicelibrary;
    ASSERT_EQ(osdevicelibrary.Load("acme", "device"), OS_STS_SUCCESS);
    // Assigned to the typed pointer first, so the compiler checks the signature before the cast
    // below turns the address into a number.
    OsDeviceCallbackFn pfn = Callback;
    char szCallback[32];
    // The address travels inside the request as bare hexadecimal digits. A 64-bit address needs at
    // most 16 of them, so 32 characters hold it with its end mark.
    std::snprintf(szCallback, sizeof(szCallback), "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pfn)));
    for (const char* szName : {"buttonevent", "connectionchange"})
    {
        std::string strBody = std::string("\t\t<callbackname>") + szName + "</callbackname>\n\t\t<callback>" +
                              szCallback + "</callback>\n\t\t<userargumentptr>beef</userargumentptr>\n";
        EXPECT_EQ(osdevicelibrary.Send(Task("registercallback", strBody).c_str()), OS_DEVICEREPLY_SUCCESS);
    }
    // Read with no wait after the sends, so the library has to call back before Send returns. The
    // first text belongs to buttonevent and the second to connectionchange.
    ASSERT_EQ(s_vstrCallbackTexts.size(), 2u);
    EXPECT_NE(s_vstrCallbackTexts[0].find("<callbackname>buttonevent</callbackname>"), std::string::npos);
    EXPECT_NE(s_vstrCallbackTexts[0].find("<userargumentptr>beef</userargumentptr>"), std::string::npos);
    EXPECT_NE(s_vstrCallbackTexts[0].find("<buttonnumber>3</buttonnumber>"), std::string::npos);
    EXPECT_NE(s_vstrCallbackTexts[1].find("<deviceonline>false</deviceonline>"), std::string::npos);
    EXPECT_EQ(s_vposusbfindCallback, (std::vector<OsUsbFind*>{nullptr, nullptr}));
}

TEST_F(DeviceLibrary, TheEventLibraryWaitsUntilNoCopyIsLeft)
{
    TqvLogCapture logcapture;
    // This handle keeps the library mapped in the process, which stands for an old copy that
    // something else has not yet let go.
    void* pvCopy = dlopen(Library("deviceevent").c_str(), RTLD_NOW);
    ASSERT_NE(pvCopy, nullptr) << dlerror();
    COsDeviceLibrary osdevicelibrary;
    int64_t i64Start = OsPlatMonotonicNs();
    EXPECT_EQ(osdevicelibrary.Load("acme", "deviceevent"), OS_STS_BUSY);
    // Ten pauses of one second divided by 1000 make 10 ms; the bound of 9 ms leaves a little room.
    EXPECT_GE(OsPlatMonotonicNs() - i64Start, 9'000'000) << "ten pauses of a second (shortened)";
    EXPECT_TRUE(logcapture.Contains("already loaded")) << logcapture.Text();
    EXPECT_FALSE(osdevicelibrary.IsLoaded());
    dlclose(pvCopy);
    // The same object loads once the last handle is closed, so a busy answer leaves it fit for
    // another try.
    EXPECT_EQ(osdevicelibrary.Load("acme", "deviceevent"), OS_STS_SUCCESS);
    // The device library has no such wait.
    COsDeviceLibrary osdevicelibraryDevice;
    EXPECT_EQ(osdevicelibraryDevice.Load("acme", "device"), OS_STS_SUCCESS);
}

TEST_F(DeviceLibrary, ALibraryWithoutItsEntryIsFreedAgain)
{
    // A "device" library that is really the deviceevent library, in a
    // trusted folder below the test program's own.
    std::string strSystem = std::string(TQV_DEVICELIB_SYSTEM) + "/../system-" + std::to_string(getpid());
    std::filesystem::create_directories(strSystem + "/other/lib");
    std::filesystem::copy_file(Library("deviceevent"), strSystem + "/other/lib/device.so");
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, strSystem.c_str());
    {
        TqvLogCapture logcapture;
        COsDeviceLibrary osdevicelibrary;
        // The name "device" makes Load look for ScannerEntry, while this file exports
        // DeviceEventHttp instead. The file itself opens, so the answer is NOSUCHNODE and not the
        // plain failure of a refused path.
        EXPECT_EQ(osdevicelibrary.Load("other", "device"), OS_STS_NOSUCHNODE);
        EXPECT_FALSE(osdevicelibrary.IsLoaded());
        EXPECT_EQ(osdevicelibrary.EntryName(), nullptr);
        EXPECT_TRUE(logcapture.Contains("Unabled to load the ScannerEntry for the library"));
    }
    // Runs after the inner scope, when the library object is gone and nothing there still uses the
    // copied file.
    std::filesystem::remove_all(strSystem);
}
} // namespace
