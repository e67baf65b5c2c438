// The scanner service as a process of its own: a child of the test program
// constructs the monitor in the service's mode over the test's scratch root
// and family libraries, starts it and feeds found devices through the
// trampolines; the test looks on from outside as a client would (the online
// marker, pnp.list, the family's ".pnp.list"), then kills the service.
//
// The child's script (TQV_TEST_MONITORSERVICE): steps separated by ";", each
// "usb:<pid>:<serial>" or "ether:<pid>:<serial>" (a device found).
#include "os_coscfg.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_monitorsystem.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The service process: runs until killed.
TEST(MonitorServiceChild, Run)
{
    const char* szScript = std::getenv("TQV_TEST_MONITORSERVICE");
    const char* szSystem = std::getenv("TQV_TEST_SYSTEMDIR");
    if (!szScript || !szSystem)
    {
        GTEST_SKIP() << "runs only as the scanner-service child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, szSystem);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "0"); // the steps stand in for the discovery monitors
    g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
    char szReport[256] = "";
    COsMonitor osmonitor(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, 0, 1, szReport, sizeof(szReport), 0);
    std::printf("report %s", szReport);
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    for (const std::string& strStep : TqvSplit(szScript, ';'))
    {
        std::vector<std::string> vstr = TqvSplit(strStep, ':');
        ASSERT_EQ(vstr.size(), 3u) << strStep;
        OsUsbFind osusbfind = {};
        osusbfind.eosusbwire = vstr[0] == "usb" ? OS_USBWIRE_USB : OS_USBWIRE_ETHER;
        osusbfind.lVid = 0x4a9;
        osusbfind.lPid = static_cast<uint32_t>(std::strtoul(vstr[1].c_str(), nullptr, 16));
        osusbfind.lPnp = 1;
        SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), vstr[2].c_str());
        if (osusbfind.eosusbwire == OS_USBWIRE_USB)
        {
            SStrPrintf(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan-%s",
                       vstr[2].c_str());
            COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(&osmonitor));
        }
        else
        {
            osusbfind.lAdapterIndex = 2;
            SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), "192.0.2.8");
            COsMonitor::CallbackDnsThunk(&osusbfind, &osmonitor);
        }
    }
    std::printf("service ready\n");
    std::fflush(stdout);
    for (;;)
    {
        pause();
    }
}

TEST(MonitorService, AClientSeesTheServiceProcessPublishAndGo)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        TqvMonitorSystem system;
        system.AddFamily("acme", TqvFamily::Service, 0x1001);
        TqvTempDir tempdir;
        const std::string strFilters = tempdir.Join("filters");
        std::filesystem::create_directories(strFilters);
        TqvWriteFile(strFilters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001),
                                                                 TqvFilterDevice("ether", "acme", 0x1001)}));
        TqvScopedEnv env("TQV_MONITORFOLDER", strFilters.c_str());
        char szLists[512] = "";
        OsUsbListsFolder(szLists, sizeof(szLists), false, true);

        TqvChild child("MonitorServiceChild.Run", {"TQV_TEST_MONITORSERVICE=ether:1001:S;usb:1001:one;usb:1001:two",
                                                    "TQV_TEST_SYSTEMDIR=" + system.Path()});
        ASSERT_TRUE(child.WaitFor("service ready", 60)) << child.Output();
        EXPECT_NE(child.Output().find("report \t<reportstatus>\n\t\t<status>success</status>"), std::string::npos);

        // A client of the family: the service is online, its devices listed.
        COsMonitor osmonitorClient(OS_MONITORMODE_CLIENT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        ASSERT_NE(osmonitorClient.m_posmonitoronline, nullptr);
        EXPECT_TRUE(osmonitorClient.m_posmonitoronline->IsOnline());
        const std::string strFamily = TqvReadFile(std::string(szLists) + "/acme.pnp.list");
        const size_t posTwo = strFamily.find("two");
        const size_t posOne = strFamily.find("one");
        const size_t posEther = strFamily.find("<ether>");
        EXPECT_TRUE(posTwo < posOne && posOne < posEther) << "newest USB first, then Ethernet: " << strFamily;

        std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
        ASSERT_NE(posusbpnplist, nullptr);
        char szChange[65536] = "";
        ASSERT_EQ(posusbpnplist->Poll(szChange, sizeof(szChange), true, true), OS_STS_SUCCESS);
        const std::string strChange = szChange;
        size_t sizetAdded = 0;
        for (size_t pos = strChange.find("<pnp>added</pnp>"); pos != std::string::npos;
             pos = strChange.find("<pnp>added</pnp>", pos + 1))
        {
            ++sizetAdded;
        }
        EXPECT_EQ(sizetAdded, 3u) << strChange;

        // The service dies: its slots are free for the next reader, and it is offline.
        child.Kill(SIGKILL);
        OsPlatSleepSetDivisorForTest(1000);
        EXPECT_FALSE(osmonitorClient.m_posmonitoronline->IsOnline());
        std::unique_ptr<COsUsbPnpList> posusbpnplistAfter(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
        ASSERT_NE(posusbpnplistAfter, nullptr);
        szChange[0] = 0;
        ASSERT_EQ(posusbpnplistAfter->Poll(szChange, sizeof(szChange), true, true), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(szChange).find("<pnp>added</pnp>"), std::string::npos) << szChange;
        OsPlatSleepSetDivisorForTest(1);
    }
    OsServicesStop();
}
} // namespace
