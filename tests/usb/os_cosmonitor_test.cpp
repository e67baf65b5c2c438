// The device monitor's construction by mode and the families' filters:
// which members each mode makes, which filter files the service keeps or
// removes, the report it gives, and the bounded wait for the updating marker.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
int32_t Callback(const char*, void*)
{
    return 0;
}

// Gives the filter entries in list order as folder, wire and product id. The id is printed in
// decimal, so 0x1001 appears as 4097.
std::vector<std::string> Filters(COsMonitor& a_osmonitor)
{
    std::vector<std::string> vstr;
    COsDeviceList* posdevicelist = a_osmonitor.m_posdevicelistFilters;
    for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = posdevicelist->LinkGetNext(p))
    {
        vstr.push_back(std::string(p->szFolder) + ":" + std::to_string(p->eosusbwire) + ":" + std::to_string(p->lPid));
    }
    // The lock taken by LinkGetFirstAndLock is held through the whole walk and given back here,
    // also when the list was empty.
    posdevicelist->LinkUnlock();
    return vstr;
}

std::vector<std::string> Families(COsMonitor& a_osmonitor)
{
    std::vector<std::string> vstr;
    // The table has a fixed number of slots and an empty name marks the first free one. A full
    // table has no such mark; the range loop then ends at the last slot, which the overflow test
    // needs to count 128.
    for (const char* sz : a_osmonitor.m_aszFamily)
    {
        if (!sz[0])
        {
            break;
        }
        vstr.push_back(sz);
    }
    return vstr;
}

class Monitor : public TqvMonitorServiceTest
{
protected:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        // A fatal failure in the base only leaves the base's SetUp, so without this check the next
        // step would run on a half-built fixture.
        if (HasFatalFailure())
        {
            return;
        }
        g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "7");
    }
    void TearDown() override
    {
        // The divisor is not part of the fixture and one test sets it to 1000. It goes back to 1
        // here, where that happens even if the test left early, so later tests sleep for their
        // real time.
        OsPlatSleepSetDivisorForTest(1);
        TqvMonitorServiceTest::TearDown();
    }
    // A second call with the same name replaces the file, which is how the tests turn the updating
    // marker into a real filter.
    void Filter(const std::string& a_strName, const std::string& a_strText)
    {
        TqvWriteFile(m_strFilters + "/" + a_strName, a_strText);
    }
    std::vector<std::string> Files(const std::string& a_strFolder)
    {
        std::vector<std::string> vstr = TqvListTree(a_strFolder);
        return vstr;
    }
};

TEST_F(Monitor, EachModeMakesItsMembers)
{
    struct Case
    {
        const char* szName;
        int32_t i32Mode;
        bool blFilterText; // mode 1: a fixed filter, else null
        const char* szFilterWire; // a filter file of the service family on that wire, or none
        bool blServiceFamily;
        const char* szMask;
        bool blModels;
        bool blNonEmptyFilters;
        bool blThread;
        bool blOnline;
        const char* szLog;
    };
    // In service mode the static-address thread needs both a static-address entry and network bits
    // in the mask: 7 makes it, 1 does not, and 6 without such an entry does not either. A null
    // fixed filter or a service without families stops construction before the online member is
    // made.
    const Case acase[] = {
        {"fixed filter", 1, true, nullptr, true, "7", true, true, false, true, nullptr},
        {"null fixed filter", 1, false, nullptr, true, "7", true, false, false, false,
         "usbpnp>>> NULL filter, was this on purpose?"},
        {"service", 2, false, "usb", true, "7", true, true, false, true, nullptr},
        {"service with a static-address entry", 2, false, "staticip", true, "7", true, true, true, true, nullptr},
        {"static-address entry, USB only", 2, false, "staticip", true, "1", true, true, false, true, nullptr},
        {"network bits, no static-address entry", 2, false, "ether", true, "6", true, true, false, true, nullptr},
        {"service without families", 2, false, nullptr, false, "7", true, false, false, false,
         "usbpnp>>> FilterLoad failed...<\t<reportstatus>\n\t\t<status>uninstall</status>"},
        {"client with a callback", 3, false, nullptr, true, "7", false, true, false, true, nullptr},
        {"client without a callback", 4, false, nullptr, true, "7", false, false, false, true, nullptr},
        {"unrecognised mode", 5, false, nullptr, true, "7", false, false, false, true,
         "usbpnp>>> Unrecognized mode...5"},
    };
    // Needs more than 32 bits on purpose: cut to 32 it would come back as 0x56789abc and the
    // comparison for mode 3 would fail. The test does not dereference it.
    void* const pvUser = reinterpret_cast<void*>(static_cast<uintptr_t>(0x123456789abcull));
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // A filter left by the previous row would otherwise still be there for the next one.
        std::filesystem::remove_all(m_strFilters);
        std::filesystem::create_directories(m_strFilters);
        // The reset destroys the old system before the new one is built; a plain assignment would
        // build the new one while the old still exists.
        m_psystem.reset();
        m_psystem = std::make_unique<TqvMonitorSystem>();
        if (c.blServiceFamily)
        {
            m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        }
        if (c.szFilterWire)
        {
            Filter("acme.filter", TqvFilterText({TqvFilterDevice(c.szFilterWire, "acme", 0x1001)}));
        }
        g_poscfg->Set(OS_CFGSECTION_MAIN, 126, c.szMask);
        const std::string strFixed = TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)});
        char szReport[256] = "";
        TqvLogCapture logcapture(1);
        COsMonitor osmonitor(c.i32Mode, c.blFilterText ? strFixed.c_str() : nullptr, "client-a", Callback, pvUser, 1,
                             szReport, sizeof(szReport), 0);
        EXPECT_NE(osmonitor.m_posdevicelistFilters, nullptr);
        EXPECT_NE(osmonitor.m_posdevicelistCache, nullptr);
        EXPECT_NE(osmonitor.m_posmonitorcachemgr, nullptr);
        EXPECT_NE(osmonitor.m_poswebapi, nullptr);
        EXPECT_EQ(osmonitor.m_posdevicelistModels != nullptr, c.blModels);
        EXPECT_EQ(!osmonitor.m_posdevicelistFilters->LinkIsEmpty(), c.blNonEmptyFilters);
        EXPECT_EQ(osmonitor.m_posthreadStaticip != nullptr, c.blThread);
        EXPECT_EQ(osmonitor.m_posmonitoronline != nullptr, c.blOnline);
        EXPECT_EQ(osmonitor.m_eosmonitormode, c.i32Mode);
        EXPECT_EQ(osmonitor.m_bStartPrograms, 1);
        // The service puts its own dispatch in place of the caller's callback, with itself as the
        // user pointer. A service that stopped early has not got that far and falls into the last
        // branch, though Callback was passed.
        if (c.i32Mode == 2 && c.blOnline)
        {
            EXPECT_EQ(osmonitor.m_pfnCallback, &COsMonitor::EventDispatchThunk);
            EXPECT_EQ(osmonitor.m_pvUser, &osmonitor);
        }
        else if (c.i32Mode == 3)
        {
            // Kept whole: a pointer does not fit 32 bits.
            EXPECT_EQ(osmonitor.m_pfnCallback, &Callback);
            EXPECT_EQ(osmonitor.m_pvUser, pvUser);
            EXPECT_STREQ(osmonitor.m_szUniqueName, "client-a");
        }
        else
        {
            // Outside client mode 3 and the running service, the callback passed in is dropped,
            // and so is the name "client-a".
            EXPECT_EQ(osmonitor.m_pfnCallback, nullptr);
            EXPECT_STREQ(osmonitor.m_szUniqueName, "");
        }
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        }
    }
}

TEST_F(Monitor, AnEarlyStoppedMonitorCopesWithItsNullMembers)
{
    // No family: the service's construction stops after the filter load.
    COsMonitor osmonitor(2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    ASSERT_EQ(osmonitor.m_posmonitoronline, nullptr);
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = 0x1001;
    for (int32_t i32Pnp : {1, 2})
    {
        osusbfind.lPnp = i32Pnp;
        // The USB entry takes the monitor as an integer and the DNS entry as a pointer; both must
        // return quietly with no online member behind them.
        COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(&osmonitor));
        COsMonitor::CallbackDnsThunk(&osusbfind, &osmonitor);
    }
    EXPECT_EQ(osmonitor.MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER), nullptr) << "no marker: offline";
    EXPECT_EQ(osmonitor.NicsGet(), nullptr);
    EXPECT_FALSE(osmonitor.NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_STREQ(osmonitor.FilterGet(), "");
    EXPECT_TRUE(osmonitor.UpdatePnpListFiles());
    EXPECT_EQ(osmonitor.EventDispatch("<callback>\n\t<event>disconnected</event>\n\t<device></device>\n</callback>"), 0);
}

TEST_F(Monitor, TheFolderComesFromTheEnvironmentOrTheServiceRoot)
{
    const char* szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    const std::string strDefault = std::string(szRoot) + "/vqscannerservice/filters";
    // Removed first, so that the two existence checks tell what the constructors did.
    std::filesystem::remove_all(strDefault);
    {
        COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        EXPECT_EQ(std::string(osmonitor.m_szFilterFolder), m_strFilters);
        EXPECT_FALSE(std::filesystem::exists(strDefault)) << "the default folder is neither used nor created";
    }
    // The fixture's environment object goes before the new value is set; released afterwards, it
    // could undo the empty value.
    m_penv.reset();
    // An empty value counts as not set: the constructor falls back to the default folder and
    // creates it.
    TqvScopedEnv env("TQV_MONITORFOLDER", "");
    COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    EXPECT_EQ(std::string(osmonitor.m_szFilterFolder), strDefault);
    EXPECT_TRUE(std::filesystem::is_directory(strDefault));
}

// The load judges a filter by its family and takes the related files with the same stem along:
// nodev.buttons goes with nodev.filter. The file with a space in its stem and the one with another
// ending are left alone.
TEST_F(Monitor, TheServiceKeepsUsableFiltersAndRemovesStaleOnes)
{
    struct Case
    {
        const char* szName;
        std::vector<std::pair<std::string, TqvFamily>> vfamily;
        std::vector<std::string> vstrFiles; // planted in the filter folder
        std::vector<std::string> vstrLeft;  // what the load leaves there
        const char* szStatus;
        // True while a family still uses the service, even with no usable filter: then the status
        // is notconfigured and not uninstall.
        bool blAnswer;
        std::vector<std::string> vstrFamilies;
        std::vector<std::string> vstrLists; // family list files afterwards
    };
    const Case acase[] = {
        {"usable and stale filters",
         {{"acme", TqvFamily::Service},
          {"nodev", TqvFamily::NoDeviceEvent},
          {"nosvc", TqvFamily::NoService},
          {"broken", TqvFamily::Unloadable}},
         {"acme.filter", "acme.pi", "nodev.filter", "nodev.buttons", "nosvc.filter", "nosvc.net", "broken.filter",
          "broken.inquiry", "ghost.filter", "ghost.btmp", "bad name.filter", "notes.txt"},
         {"acme.filter", "acme.pi", "bad name.filter", "notes.txt"},
         "success",
         true,
         {"acme"},
         {"acme.pnp.list"}},
        {"no filter, a family uses the service",
         {{"acme", TqvFamily::Service}, {"nosvc", TqvFamily::NoService}},
         {"notes.txt"},
         {"notes.txt"},
         "notconfigured",
         true,
         {},
         {}},
        {"no family uses the service",
         {{"nodev", TqvFamily::NoDeviceEvent}, {"nosvc", TqvFamily::NoService}, {"broken", TqvFamily::Unloadable}},
         {"nodev.filter", "nodev.pi"},
         {},
         "uninstall",
         false,
         {},
         {}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove_all(m_strFilters);
        std::filesystem::create_directories(m_strFilters);
        m_psystem.reset();
        m_psystem = std::make_unique<TqvMonitorSystem>();
        uint32_t u32Pid = 0x1001;
        for (const auto& family : c.vfamily)
        {
            m_psystem->AddFamily(family.first, family.second, u32Pid++);
        }
        for (const std::string& strFile : c.vstrFiles)
        {
            // Takes what stands before the first dot: "acme.pi" gives "acme" and "bad name.filter"
            // gives "bad name".
            const std::string strFamily = strFile.substr(0, strFile.find('.'));
            // The usable family's filter also names a family that is no plain name.
            std::vector<TqvListDevice> vdevice = {TqvFilterDevice("usb", strFamily, 0x1001)};
            if (strFamily == "acme")
            {
                vdevice.push_back(TqvFilterDevice("ether", "../x", 0x1001));
            }
            Filter(strFile, TqvFilterText(vdevice));
        }
        // No row has a family of this name, so the load has to remove the list each time.
        TqvWriteFile(m_strLists + "/stale.pnp.list", "<devicelist>\r\n</devicelist>\r\n");
        COsDeviceList::SetArmed(true);

        char szReport[256] = "";
        TqvLogCapture logcapture(1);
        // Mode 4 is built without a callback, and the test calls FilterLoad itself to see the
        // answer and the report.
        COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        EXPECT_EQ(osmonitor.FilterLoad(szReport, sizeof(szReport)), c.blAnswer);
        EXPECT_EQ(std::string(szReport),
                  std::string("\t<reportstatus>\n\t\t<status>") + c.szStatus + "</status>\n\t</reportstatus>\n");
        EXPECT_EQ(Files(m_strFilters), c.vstrLeft);
        EXPECT_EQ(Families(osmonitor), c.vstrFamilies);
        std::vector<std::string> vstrLists;
        for (const std::string& strFile : Files(m_strLists))
        {
            // ".pnp.list" is 9 characters long. The size check comes first because size() - 9
            // would wrap for a shorter name.
            if (strFile.size() > 9 && strFile.compare(strFile.size() - 9, 9, ".pnp.list") == 0)
            {
                vstrLists.push_back(strFile);
                EXPECT_EQ(TqvReadFile(m_strLists + "/" + strFile), "") << "written empty at the load";
            }
        }
        EXPECT_EQ(vstrLists, c.vstrLists);
        if (c.blAnswer && c.vstrFamilies.size())
        {
            EXPECT_EQ(Filters(osmonitor), std::vector<std::string>{"acme:1:4097"}) << "the ../x entry is refused";
            EXPECT_TRUE(logcapture.Contains("usbpnp>>> FilterAdd: refused family name...<../x>"));
            EXPECT_TRUE(logcapture.Contains(
                "usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<" + m_strFilters +
                "/ghost.filter>"));
        }
    }
}

TEST_F(Monitor, TheUpdatingMarkerIsWaitedForWithABound)
{
    m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
    // A filter file in this state is still being written; the loader waits until the marker is
    // gone or the time is up.
    const std::string strMarker = "<devicelist>\r\n\t<updating>true</updating>\r\n</devicelist>\r\n";
    const std::string strFilter = TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)});
    {
        SCOPED_TRACE("a writer that finishes after 250 ms");
        Filter("acme.filter", strMarker);
        // The writer runs on a second thread because FilterLoad blocks this one while it waits.
        // Without the replaced file the load would end in the timeout.
        std::thread thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            Filter("acme.filter", strFilter);
        });
        auto start = std::chrono::steady_clock::now();
        COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        EXPECT_TRUE(osmonitor.FilterLoad(nullptr, 0));
        // Taken before the join, so the time is that of the constructor and the load, not of
        // waiting for the writer.
        auto elapsed = std::chrono::steady_clock::now() - start;
        thread.join();
        EXPECT_GE(elapsed, std::chrono::milliseconds(250));
        EXPECT_EQ(Filters(osmonitor), std::vector<std::string>{"acme:1:4097"});
    }
    {
        SCOPED_TRACE("a writer that never finished");
        // Sleeps are divided by 1000, so the wait of 10000 ms passes in about 10 ms. The log text
        // still names the undivided bound.
        OsPlatSleepSetDivisorForTest(1000);
        Filter("acme.filter", strMarker);
        TqvLogCapture logcapture(1);
        COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        char szReport[256] = "";
        EXPECT_TRUE(osmonitor.FilterLoad(szReport, sizeof(szReport))) << "the family still uses the service";
        // The skipped filter leaves no entry, which gives the same status as a folder without
        // filters.
        EXPECT_NE(std::string(szReport).find("notconfigured"), std::string::npos);
        EXPECT_TRUE(osmonitor.m_posdevicelistFilters->LinkIsEmpty());
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> the updating marker stayed for 10000 ms, filter skipped...<" +
                                        m_strFilters + "/acme.filter>"));
        EXPECT_TRUE(std::filesystem::exists(m_strFilters + "/acme.filter")) << "skipped, not removed";

        // FilterGet takes the family from the configuration at the time of the call, so the same
        // monitor answers for different families below.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        // The marker is still in the file; its text must not be handed out as a filter.
        EXPECT_STREQ(osmonitor.FilterGet(), "") << "answered empty";
        Filter("acme.filter", strFilter);
        EXPECT_EQ(std::string(osmonitor.FilterGet()), strFilter);
        // Joined to the folder, this would name a file one level up, outside the filter folder.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "../acme");
        EXPECT_STREQ(osmonitor.FilterGet(), "") << "a family that is no plain name names no file";
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "other");
        EXPECT_STREQ(osmonitor.FilterGet(), "") << "no filter file";
    }
}

TEST_F(Monitor, FilterAddKeepsTheFirstEntryAndRecordsFamiliesInOrder)
{
    COsMonitor osmonitor(4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
    ASSERT_TRUE(osmonitor.FilterAdd(TqvFilterText({TqvFilterDevice("usb", "one", 0x1001)}).c_str()));
    // The same device for another family: not added, the family not recorded.
    ASSERT_TRUE(osmonitor.FilterAdd(TqvFilterText({TqvFilterDevice("usb", "two", 0x1001)}).c_str()));
    EXPECT_EQ(Families(osmonitor), std::vector<std::string>{"one"});
    // The first entry is a duplicate again and is skipped; the second is new, and with it the
    // family "two" gets its slot.
    ASSERT_TRUE(osmonitor.FilterAdd(
        TqvFilterText({TqvFilterDevice("usb", "two", 0x1001), TqvFilterDevice("wifi", "two", 0x1002)}).c_str()));
    EXPECT_EQ(Families(osmonitor), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(Filters(osmonitor), (std::vector<std::string>{"one:1:4097", "two:4:4098"}));
    EXPECT_FALSE(osmonitor.FilterAdd(nullptr));

    osmonitor.FilterRemove(TqvFilterText({TqvFilterDevice("wifi", "two", 0x1002)}).c_str());
    EXPECT_EQ(Filters(osmonitor), std::vector<std::string>{"one:1:4097"});
    EXPECT_EQ(Families(osmonitor), (std::vector<std::string>{"one", "two"})) << "names stay recorded";
    // Null means different things in the two calls: FilterAdd refuses it, FilterRemove empties the
    // list.
    osmonitor.FilterRemove(nullptr);
    EXPECT_TRUE(osmonitor.m_posdevicelistFilters->LinkIsEmpty());

    // 129 families: the last one overflows the table.
    std::vector<TqvListDevice> vdevice;
    // "one" and "two" still hold slots 0 and 1, so f0 to f125 fill slots 2 to 127 of the 128 and
    // three names are left over. The ids differ so that no device is dropped as a duplicate.
    for (uint32_t u32 = 0; u32 < 129; ++u32)
    {
        vdevice.push_back(TqvFilterDevice("usb", "f" + std::to_string(u32), 0x2000 + u32));
    }
    TqvLogCapture logcapture(1);
    ASSERT_TRUE(osmonitor.FilterAdd(TqvFilterText(vdevice).c_str()));
    std::vector<std::string> vstrFamilies = Families(osmonitor);
    ASSERT_EQ(vstrFamilies.size(), 128u);
    EXPECT_EQ(vstrFamilies[2], "f0");
    EXPECT_EQ(vstrFamilies[127], "f125");
    EXPECT_EQ(logcapture.Count("family name overflow..."), 3u) << "f126, f127 and f128";
}

// The service reloads the filters with the same scanner present (a client
// changed its family's filter): the loader empties the family's list file,
// and the list of the same device written before must be written again, or
// the family's clients see no device (and a client setting its filter waits
// in vain for its list).
TEST_F(Monitor, AReloadedFilterListsThePresentDeviceAgain)
{
    m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
    Filter("acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
    g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "0"); // the test stands in for the discovery monitors
    g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = 0x1001;
    osusbfind.lPnp = 1;
    osusbfind.bValid = 1;
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), "SER1");
    SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan-SER1");
    // The second round stands for the reload: a new monitor loads the same filter while the list
    // file from the first round is still there. Nothing is cleared between the rounds, or the case
    // would not arise.
    for (int iLoad = 1; iLoad <= 2; ++iLoad)
    {
        SCOPED_TRACE("load " + std::to_string(iLoad));
        char szReport[256] = "";
        COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 1, szReport,
                             sizeof(szReport), 0);
        ASSERT_TRUE(osmonitor.MonitorStart(0));
        // The callback takes a pointer it may write through, so each round gets its own copy with
        // the same values.
        OsUsbFind osusbfindCopy = osusbfind;
        COsMonitor::CallbackUsbThunk(&osusbfindCopy, reinterpret_cast<uintptr_t>(&osmonitor));
        // Read straight after the callback, with no wait: the list has to be on disk by the time
        // the call returns.
        const std::string strList = TqvReadFile(m_strLists + "/acme.pnp.list");
        EXPECT_NE(strList.find("SER1"), std::string::npos) << "<" << strList << ">";
        // The check above is an EXPECT, so a missing list does not skip the stop.
        osmonitor.MonitorStop();
    }
}
} // namespace
