// Snapshots of the monitor's lists and of the service's "net.list", and the
// network-adapter requests of each mode.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_monitorsystem.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{
// The records of a snapshot as "wire:pid", deleting it; {"null"} for none.
std::vector<std::string> Records(COsDeviceList* a_posdevicelist)
{
    // A null snapshot becomes the single word "null", so that the tables can tell it from a
    // snapshot without records, which gives an empty vector.
    if (!a_posdevicelist)
    {
        return {"null"};
    }
    std::vector<std::string> vstr;
    for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__); p;
         p = a_posdevicelist->LinkGetNext(p))
    {
        char sz[32];
        // The model number is written as four hex digits, so a Wi-Fi record of model 0x1001 reads
        // "wifi:1001".
        std::snprintf(sz, sizeof(sz), "%s:%04x", OsUsbWireShortName(p->eosusbwire), p->lPid);
        vstr.push_back(sz);
    }
    // The caller owns the snapshot. The lock is released before the delete, since the list cannot
    // be touched afterwards.
    a_posdevicelist->LinkUnlock();
    delete a_posdevicelist;
    return vstr;
}

class MonitorSnapshot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        m_psystem = std::make_unique<TqvMonitorSystem>();
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        m_strFilters = m_tempdir.Join("filters");
        std::filesystem::create_directories(m_strFilters);
        m_penv = std::make_unique<TqvScopedEnv>("TQV_MONITORFOLDER", m_strFilters.c_str());
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), false, true);
        m_strLists = szFolder;
        // The lists folder is not part of this test's temporary directory, so files of an earlier
        // test could still lie there and be taken for the service's current lists.
        std::filesystem::remove(m_strLists + "/net.list");
        std::filesystem::remove(m_strLists + "/nic.list");
        m_strFixed = TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)});
    }
    void TearDown() override
    {
        // The marker is dropped while the services still run, and the services, started first, are
        // stopped last. The sleep divisor applies to the whole process, so it goes back to 1 for
        // later tests.
        m_ponline.reset();
        OsPlatSleepSetDivisorForTest(1);
        m_penv.reset();
        m_psystem.reset();
        OsServicesStop();
    }
    // The service's marker, held as the running service holds it.
    void Online()
    {
        // The marker counts as online for as long as this object lives; resetting m_ponline takes
        // the service offline again.
        m_ponline = std::make_unique<COsMonitorOnline>(2);
        ASSERT_EQ(m_ponline->SetOnline(), OS_STS_SUCCESS);
    }
    std::unique_ptr<COsMonitor> Make(int32_t a_i32Mode)
    {
        // The filter reaches each mode differently: the service (2) finds it in the filter folder,
        // a client (1) gets the text as an argument, and the callback client (3) is given neither
        // here. The file stays for monitors made later in the same test.
        if (a_i32Mode == 2)
        {
            TqvWriteFile(m_strFilters + "/acme.filter", m_strFixed);
        }
        return std::make_unique<COsMonitor>(a_i32Mode, a_i32Mode == 1 ? m_strFixed.c_str() : nullptr, nullptr,
                                            nullptr, nullptr, 0, nullptr, 0, 0);
    }
    TqvTempDir m_tempdir;
    std::unique_ptr<TqvMonitorSystem> m_psystem;
    std::unique_ptr<TqvScopedEnv> m_penv;
    std::unique_ptr<COsMonitorOnline> m_ponline;
    std::string m_strFilters;
    std::string m_strLists;
    std::string m_strFixed;
};

TEST_F(MonitorSnapshot, EachViewHandsOutItsList)
{
    TqvListDevice wifiKnown = TqvFilterDevice("wifi", "acme", 0x1001);
    // No family with model 0x7777 was added, so this entry separates the views: a mode 1 client
    // leaves it out, the callback client gets it.
    TqvListDevice wifiUnknown = TqvFilterDevice("wifi", "acme", 0x7777);
    TqvListDevice ether = TqvFilterDevice("ether", "acme", 0x1001);
    wifiKnown.strSerial = "W1";
    wifiUnknown.strSerial = "W2";
    ether.strSerial = "E1";
    TqvWriteFile(m_strLists + "/net.list", TqvDeviceList({wifiKnown, ether, wifiUnknown}));
    struct Case
    {
        const char* szName;
        int32_t i32Mode;
        bool blOnline;
        bool blFiles;
        bool blCache;
        int32_t i32Wire;
        std::vector<std::string> vstrExpected;
    };
    // USB devices are not in net.list, so the "usb:1001" rows can only come from the filter. The
    // cache flag counts only when the files flag is off, and a client without a cache then answers
    // null. The offline row gets null although net.list is there.
    const Case acase[] = {
        {"client, Wi-Fi of known models", 1, true, true, false, 4, {"wifi:1001"}},
        {"client, Ethernet", 1, true, true, false, 2, {"ether:1001"}},
        {"callback client, every Wi-Fi entry", 3, true, true, false, 4, {"wifi:1001", "wifi:7777"}},
        {"service offline", 1, false, true, false, 2, {"null"}},
        {"USB is the filter list", 1, true, true, false, 1, {"usb:1001"}},
        {"the cache flag alone: the cache", 1, true, false, true, 1, {"null"}},
        {"the cache flag with files: the filter list", 1, true, true, true, 1, {"usb:1001"}},
        {"network wires without a network monitor", 2, true, false, false, 4, {"null"}},
        {"another wire", 1, true, true, false, 8, {"null"}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // The marker of the previous case has to go first, or the offline case would still find a
        // service running.
        m_ponline.reset();
        if (c.blOnline)
        {
            Online();
        }
        std::unique_ptr<COsMonitor> posmonitor = Make(c.i32Mode);
        EXPECT_EQ(Records(posmonitor->MonitorGetSnapshot(c.blFiles, c.blCache, c.i32Wire)), c.vstrExpected);
    }
    Online();
    TqvWriteFile(m_strLists + "/net.list", "");
    // An empty net.list gives null, not a list without records. The temporary monitor lives until
    // the end of the full expression, so it still exists while the snapshot is read.
    EXPECT_EQ(Records(Make(1)->MonitorGetSnapshot(true, false, 2)), std::vector<std::string>{"null"}) << "empty list";
}

TEST_F(MonitorSnapshot, StaticAddressesTakeTheHostNamesOfTheFamilysFilter)
{
    TqvListDevice staticip = TqvFilterDevice("staticip", "acme", 0x1001);
    staticip.strIpdns = "old.example";
    TqvWriteFile(m_strLists + "/net.list", TqvDeviceList({staticip}));
    // This names the client's own family, whose filter file is written below and supplies the host
    // name.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
    const std::string strOwn =
        std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED)) + "/vqscannerservice/filters";
    std::filesystem::create_directories(strOwn);
    TqvListDevice staticipOwn = staticip;
    staticipOwn.strIpdns = "192.0.2.44";
    TqvWriteFile(strOwn + "/acme.filter", TqvFilterText({staticipOwn}));
    Online();
    std::unique_ptr<COsMonitor> posmonitor = Make(1);
    COsDeviceList* posdevicelist = posmonitor->MonitorGetSnapshot(true, false, 16);
    ASSERT_NE(posdevicelist, nullptr);
    OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->szIpdns, "192.0.2.44");
    EXPECT_NE(posmonitor->m_posdnsresolver, nullptr) << "made on first need";
    posdevicelist->LinkUnlock();
    delete posdevicelist;
}

TEST_F(MonitorSnapshot, AdapterRequestsByMode)
{
    Online();
    std::unique_ptr<COsMonitor> posmonitorClient = Make(1);
    // NicsGet() hands over a string that the caller must release with OS_MEM_FREE, so it is copied
    // first. Null becomes "null" to keep the comparisons simple.
    auto Text = [](char* a_sz) {
        std::string str = a_sz ? a_sz : "null";
        if (a_sz)
        {
            OS_MEM_FREE(a_sz);
        }
        return str;
    };
    // Without a nic.list the client gets an empty but complete document. Once the file exists, its
    // text comes back unchanged.
    EXPECT_EQ(Text(posmonitorClient->NicsGet()), "<niclist>\n</niclist>");
    TqvWriteFile(m_strLists + "/nic.list", "<niclist>\n\t<nic/>\n</niclist>");
    EXPECT_EQ(Text(posmonitorClient->NicsGet()), "<niclist>\n\t<nic/>\n</niclist>");

    const std::string strRequest = m_tempdir.Join("request");
    EXPECT_TRUE(posmonitorClient->NicsRevert(strRequest.c_str(), nullptr));
    EXPECT_EQ(TqvReadFile(strRequest), "<net>\n\t<revert>true</revert>\n</net>");
    // The second request replaces the first in the same file. Its timestamp changes from run to
    // run, so only its 17 digits are matched. Unlike the revert request, its lines end in CR LF.
    EXPECT_TRUE(posmonitorClient->NicsScanSsid(strRequest.c_str(), nullptr, nullptr));
    EXPECT_TRUE(std::regex_match(
        TqvReadFile(strRequest),
        std::regex("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>[0-9]{17}</timestamp>\r\n</net>")))
        << TqvReadFile(strRequest);
    {
        // The block ends this capture before the next one starts further down. A request file that
        // cannot be written gives false and a log line, as does NicsSet(), which a mode 1 client
        // does not support.
        TqvLogCapture logcapture(1);
        EXPECT_FALSE(posmonitorClient->NicsRevert(m_tempdir.Join("no/such/folder/request").c_str(), nullptr));
        EXPECT_TRUE(logcapture.Contains("OsFileWriteFile failed...<" + m_tempdir.Join("no/such/folder/request")));
        EXPECT_FALSE(posmonitorClient->NicsSet("<settings/>", nullptr));
        EXPECT_TRUE(logcapture.Contains("not valid for this mode...1"));
    }

    // The service without a network monitor answers false to every request.
    std::unique_ptr<COsMonitor> posmonitorService = Make(2);
    ASSERT_NE(posmonitorService->m_posmonitoronline, nullptr);
    EXPECT_EQ(Text(posmonitorService->NicsGet()), "null");
    EXPECT_FALSE(posmonitorService->NicsRevert(strRequest.c_str(), nullptr));
    EXPECT_FALSE(posmonitorService->NicsScanSsid(nullptr, nullptr, nullptr));
    EXPECT_FALSE(posmonitorService->NicsSet("<settings/>", nullptr));

    std::unique_ptr<COsMonitor> posmonitorCallback = Make(3);
    TqvLogCapture logcapture(1);
    EXPECT_EQ(Text(posmonitorCallback->NicsGet()), "null");
    EXPECT_TRUE(logcapture.Contains("unsupported mode...3"));
    // The callback client refuses the scan although the same path worked for the mode 1 client, so
    // the mode decides and not the file.
    EXPECT_FALSE(posmonitorCallback->NicsScanSsid(strRequest.c_str(), nullptr, nullptr));
}
} // namespace
