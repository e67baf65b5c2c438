// The client watchers: a mode-3 client turns pnp.list's slots into
// connected, disconnected and button texts for the devices its families
// know; the family-list watch turns the family's ".pnp.list" and ".events"
// files into connected, disconnected, unregister, monitoring and button
// texts and connection-change records, and goes silent for a network
// scanner that refuses this computer.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosprocess.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_fakescannerapi.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::mutex g_mutex;
std::vector<std::string> g_vstrTexts;
std::vector<std::string> g_vstrRecords; // connection changes as "connection:first:second"

int32_t Recorder(const char* a_szText, void* a_pvUser)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_vstrTexts.push_back(a_szText);
    EXPECT_EQ(a_pvUser, reinterpret_cast<void*>(0x5eed));
    return 0;
}

void ConnectionRecorder(void* a_pvRecord)
{
    const OsUsbCallback* p = static_cast<const OsUsbCallback*>(a_pvRecord);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(p->ulSize, 600u);
    EXPECT_EQ(p->eosusbpipe, 0u);
    EXPECT_EQ(p->eosusbcallback, 2u);
    EXPECT_EQ(p->ulTimeout, 0u);
    g_vstrRecords.push_back(std::to_string(p->eosusbconnection) + ":" +
                            std::to_string(reinterpret_cast<uintptr_t>(p->pvArg)) + ":" +
                            std::to_string(reinterpret_cast<uintptr_t>(p->posusb)));
}

std::vector<std::string> Texts()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_vstrTexts;
}

std::vector<std::string> Records()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_vstrRecords;
}

// Waits until that many texts arrived, then a little longer for any that
// should not come; the texts.
std::vector<std::string> WaitTexts(size_t a_sizet)
{
    for (int i = 0; i < 2000 && Texts().size() < a_sizet; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> v;
    v.swap(g_vstrTexts);
    return v;
}

// The content of a device text's <device> element.
std::string Content(const std::string& a_strDevice)
{
    return a_strDevice.substr(8, a_strDevice.size() - 8 - 9);
}

std::string SlotConnected(const std::string& a_strUser, const std::string& a_strDevice)
{
    return "<callback>\r\n\t<event>connected</event>\r\n\t<username><![CDATA[" + a_strUser +
           "]]></username>\r\n\t<device>\r\n\t\t" + Content(a_strDevice) + "</device>\r\n</callback>";
}

std::string SlotDisconnected(const std::string& a_strUser, const std::string& a_strDevice)
{
    return "<callback>\r\n\t<event>disconnected</event>\r\n\t<username><![CDATA[" + a_strUser +
           "]]></username>\r\n\t<device>\r\n\t\t" + Content(a_strDevice) + "</device>\r\n</callback>";
}

std::string SlotButton(const std::string& a_strUser, const std::string& a_strNumber)
{
    return "<callback>\n\t<event>button</event>\n\t<username><![CDATA[" + a_strUser + "]]></username>\t<button>" +
           a_strNumber + "</button>\n</callback>";
}

std::string Events(int64_t a_i64Stamp, const std::string& a_strNumber)
{
    return "<events><button><buttonnumber>" + a_strNumber + "</buttonnumber><timestamp>" +
           std::to_string(a_i64Stamp) + "</timestamp></button></events>";
}

class MonitorClient : public TqvMonitorServiceTest
{
public:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        std::lock_guard<std::mutex> lock(g_mutex);
        g_vstrTexts.clear();
        g_vstrRecords.clear();
    }

    static TqvListDevice Device(const std::string& a_strWire, uint32_t a_u32Pid, const std::string& a_strSerial)
    {
        TqvListDevice device(a_strWire, "models", "acme model", 0x4a9, a_u32Pid);
        device.strSerial = a_strSerial;
        device.strDevicefilename = a_strWire == "usb" ? "usbscan-" + a_strSerial : "";
        device.strMdnsname = a_strWire == "usb" ? "" : "scanner-" + a_strSerial + ".local";
        return device;
    }
};

// The slot-file road: only the devices of a known family are told; an
// added slot that already carries events is followed by its button; a
// button stamped one second before this process started is told, two
// seconds before it is not; the user name cannot leave its CDATA section.
TEST_F(MonitorClient, TheSlotFileRoadTellsTheFamilysDevicesAndButtons)
{
    COsMonitor osmonitor(OS_MONITORMODE_CLIENTCALLBACK, nullptr, "client", Recorder, reinterpret_cast<void*>(0x5eed), 0,
                         nullptr, 0, 0);
    osmonitor.MonitorUserChanged("true", "1", "a]]>b");
    const std::string strUser = "a]]]]><![CDATA[>b";
    ASSERT_TRUE(osmonitor.MonitorStart(0));
    ASSERT_NE(osmonitor.m_posusbpnplistWatch, nullptr);
    ASSERT_EQ(osmonitor.m_posusbnewpnplist, nullptr);

    const int64_t i64Start = OsGetProcessStartTime(0);
    const std::string strUsb = TqvPnpDevice(Device("usb", 0x1001, "one"));
    const std::string strOther = TqvPnpDevice(Device("usb", 0x2002, "other"));
    std::string strEther = TqvPnpDevice(Device("ether", 0x1001, "two"));
    strEther.insert(strEther.size() - 9, Events(i64Start, "3"));

    std::unique_ptr<COsUsbPnpList> posusbpnplistUsb(COsUsbPnpList::Create(nullptr, strUsb.c_str(), nullptr));
    ASSERT_NE(posusbpnplistUsb, nullptr);
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{SlotConnected(strUser, strUsb)});

    std::unique_ptr<COsUsbPnpList> posusbpnplistOther(COsUsbPnpList::Create(nullptr, strOther.c_str(), nullptr));
    ASSERT_NE(posusbpnplistOther, nullptr);
    EXPECT_EQ(WaitTexts(0), std::vector<std::string>{}) << "a device of no known family";

    std::unique_ptr<COsUsbPnpList> posusbpnplistEther(COsUsbPnpList::Create(nullptr, strEther.c_str(), nullptr));
    ASSERT_NE(posusbpnplistEther, nullptr);
    EXPECT_EQ(WaitTexts(2), (std::vector<std::string>{SlotConnected(strUser, strEther), SlotButton(strUser, "3")}));

    // Later buttons of the USB device, by age.
    const uint32_t u32Slot = posusbpnplistUsb->GetSlot(strUsb.c_str());
    ASSERT_NE(u32Slot, 0u);
    struct Case
    {
        int64_t i64Age;
        const char* szNumber;
        bool blTold;
    };
    const Case acase[] = {{0, "4", true}, {1, "5", true}, {2, "6", false}, {60, "7", false}};
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szNumber);
        ASSERT_EQ(posusbpnplistUsb->UpdateEvents(u32Slot, 0, Events(i64Start - c.i64Age, c.szNumber).c_str()),
                  OS_STS_SUCCESS);
        std::vector<std::string> vstrExpected;
        if (c.blTold)
        {
            vstrExpected.push_back(SlotButton(strUser, c.szNumber));
        }
        EXPECT_EQ(WaitTexts(vstrExpected.size()), vstrExpected);
    }

    // A removal tells the slot's last text.
    posusbpnplistUsb.reset();
    std::string strUsbLast = strUsb;
    strUsbLast.insert(strUsbLast.size() - 9, Events(i64Start - 60, "7"));
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{SlotDisconnected(strUser, strUsbLast)});
    posusbpnplistOther.reset();
    EXPECT_EQ(WaitTexts(0), std::vector<std::string>{});
    osmonitor.MonitorStop();
    EXPECT_EQ(osmonitor.m_posusbpnplistWatch, nullptr);
}

std::string ListText(const char* a_szEvent, const std::string& a_strUser, const std::string& a_strDevice)
{
    return std::string("<callback><event>") + a_szEvent + "</event><username><![CDATA[" + a_strUser +
           "]]></username><device>" + a_strDevice + "</device></callback>";
}

class MonitorClientList : public MonitorClient
{
public:
    void SetUp() override
    {
        MonitorClient::SetUp();
        m_strList = m_strLists + "/acme.pnp.list";
        m_strEvents = m_strLists + "/acme.events";
    }
    std::unique_ptr<COsMonitor> Client()
    {
        auto posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENTCALLBACK, nullptr, "client", Recorder,
                                                       reinterpret_cast<void*>(0x5eed), 0, nullptr, 0, 1);
        posmonitor->SetConnectionCallback(ConnectionRecorder, 11, 22);
        return posmonitor;
    }
    // The device content the watch tells for a list device.
    static std::string Told(const TqvListDevice& a_device)
    {
        COsDeviceList osdevicelist;
        EXPECT_EQ(osdevicelist.Load(false, TqvDeviceList({a_device}).c_str()), OS_STS_SUCCESS);
        OsUsbFind* p = osdevicelist.LinkGetFirstAndLock("test", __FILE_NAME__, __LINE__);
        OsUsbFind osusbfind = p ? *p : OsUsbFind{};
        osdevicelist.LinkUnlock();
        osusbfind.bValid = 1;
        char sz[8192] = "";
        COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, sz, sizeof(sz), nullptr, false);
        std::string str = sz;
        size_t pos = str.find("<device>");
        size_t posEnd = str.find("</device>");
        return pos == std::string::npos || posEnd == std::string::npos ? "?" : str.substr(pos + 8, posEnd - pos - 8);
    }

    std::string m_strList;
    std::string m_strEvents;
};

// A list change is told as the removal of the family's old device and the
// arrival of the new one, each with its connection-change record; the user
// name comes from user.list's third line.
TEST_F(MonitorClientList, ListChangesBecomeConnectedAndDisconnectedTexts)
{
    TqvWriteFile(m_strLists + "/user.list", "true\n\n1\nbob\n");
    std::unique_ptr<COsMonitor> posmonitor = Client();
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    ASSERT_NE(posmonitor->m_posusbnewpnplist, nullptr);
    ASSERT_EQ(posmonitor->m_posusbpnplistWatch, nullptr);

    const TqvListDevice deviceOne = Device("usb", 0x1001, "one");
    const TqvListDevice deviceTwo = Device("usb", 0x1001, "two");
    TqvWriteFile(m_strList, TqvDeviceList({deviceOne}));
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{ListText("connected", "bob", Told(deviceOne))});
    TqvWriteFile(m_strList, TqvDeviceList({deviceTwo, deviceOne}));
    EXPECT_EQ(WaitTexts(2), (std::vector<std::string>{ListText("disconnected", "bob", Told(deviceOne)),
                                                      ListText("connected", "bob", Told(deviceTwo))}));
    TqvWriteFile(m_strList, "");
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{ListText("disconnected", "bob", Told(deviceTwo))});
    EXPECT_EQ(Records(), (std::vector<std::string>{"1:11:22", "2:11:22", "1:11:22", "2:11:22"}));
    posmonitor->MonitorStop();
    EXPECT_EQ(posmonitor->m_posusbnewpnplist, nullptr);
}

// The events file: exactly one monitoring text before the first other
// event (none when the first is "monitoring" itself), buttons with their
// source, other events with or without one, old events left out, and no
// markup from the file's values.
TEST_F(MonitorClientList, EventsBecomeMonitoringButtonAndOtherTexts)
{
    const int64_t i64Start = OsGetProcessStartTime(0);
    auto Json = [&](const std::string& a_strEvent, const std::string& a_strSource, int64_t a_i64Age) {
        return "{\"timestamp\": \"" + std::to_string(i64Start - a_i64Age) + "\", \"username\": \"carol\", " +
               "\"Source\": \"" + a_strSource + "\", \"Event\": \"" + a_strEvent + "\"}";
    };
    const std::string strMonitoring =
        "<callback><event>monitoring</event><username><![CDATA[carol]]></username></callback>";
    struct Case
    {
        const char* szName;
        std::vector<std::string> vstrJson;
        std::vector<std::string> vstrTexts;
    };
    const Case acase[] = {
        {"a button first",
         {Json("3", "Panel", 0)},
         {strMonitoring, "<callback><event>button</event><username><![CDATA[carol]]></username><source>panel</source>"
                         "<button>3</button></callback>"}},
        {"monitoring first",
         {Json("Monitoring", "", 600), Json("Logout", "", 0)},
         {"<callback><event>monitoring</event><username><![CDATA[carol]]></username></callback>",
          "<callback><event>logout</event><username><![CDATA[carol]]></username></callback>"}},
        {"an old event",
         {Json("Scan", "Panel", 2), Json("Scan", "Pan<el>", 0)},
         {strMonitoring, "<callback><event>scan</event><username><![CDATA[carol]]></username><source>pan_el_"
                         "</source></callback>"}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove(m_strEvents);
        std::unique_ptr<COsMonitor> posmonitor = Client();
        ASSERT_TRUE(posmonitor->MonitorStart(0));
        WaitTexts(0);
        std::vector<std::string> vstrTexts;
        for (const std::string& strJson : c.vstrJson)
        {
            TqvWriteFile(m_strEvents, strJson);
            std::vector<std::string> v = WaitTexts(1);
            vstrTexts.insert(vstrTexts.end(), v.begin(), v.end());
        }
        EXPECT_EQ(vstrTexts, c.vstrTexts);
    }
}

// The installer this test starts is seen by every process of the machine, so
// the family-list watchers of tests running beside it would report it too:
// fixtures named *Alone run by themselves (tests/CMakeLists.txt).
class MonitorClientListAlone : public MonitorClientList
{
};

// With the service gone and an installer running, one unregister text
// (with the installer's process id) precedes the list's texts; it is never
// sent twice.
TEST_F(MonitorClientListAlone, AnInstallerRunningWhileTheServiceIsGoneUnregistersOnce)
{
    const std::string strInstaller = m_tempdir.Join("set_up_wizard");
    std::filesystem::copy_file("/bin/sleep", strInstaller);
    TqvChild child(strInstaller, {"30"}, {});
    uint64_t u64Pid = 0;
    for (int i = 0; i < 200 && OsProcessFind("set_up_wizard.exe", 0, &u64Pid, 1) != OS_STS_SUCCESS; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(u64Pid, 0u);
    const std::string strUnregister = "<callback><event>unregister</event><username><![CDATA[]]></username>"
                                      "<reason>install</reason><pid>" +
                                      std::to_string(u64Pid) + "</pid></callback>";

    std::unique_ptr<COsMonitor> posmonitor = Client();
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{strUnregister});
    const TqvListDevice device = Device("usb", 0x1001, "one");
    TqvWriteFile(m_strList, TqvDeviceList({device}));
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{ListText("connected", "", Told(device))});
    TqvWriteFile(m_strList, "");
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{ListText("disconnected", "", Told(device))});
}

// A network scanner in single-user mode that refuses this computer's
// identifier makes the watch silent (no texts, no records, no events)
// until another device arrives.
TEST_F(MonitorClientList, AScannerThatRefusesThisComputerSilencesTheWatch)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root: the fake scanner listens on port 80 of a loopback address";
    }
    const std::string strAddress = "127.78." + std::to_string((getpid() >> 8) & 0xff) + "." +
                                   std::to_string((getpid() & 0xff) | 1);
    TqvFakeScannerApi fake(false, strAddress, 80);
    ASSERT_NE(fake.Port(), 0);
    ASSERT_TRUE(fake.Script("DELETE api/scanner/event", {403}));
    const char* szRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    std::filesystem::create_directories(std::string(szRoot) + "/vqscannerservice/filters");
    TqvWriteFile(std::string(szRoot) + "/vqscannerservice/filters/pcid.txt", "PC-0042\n");

    // The watch logs each silenced step: the refusal, then every events text.
    const std::string strSilenced = "event>>> disabled (not owner)";
    TqvLogCapture capture(1);
    std::unique_ptr<COsMonitor> posmonitor = Client();
    ASSERT_TRUE(posmonitor->MonitorStart(0));
    TqvListDevice deviceNet = Device("ether", 0x1001, "net");
    deviceNet.strIpv4 = strAddress;
    TqvWriteFile(m_strList, TqvDeviceList({deviceNet}));
    EXPECT_TRUE(fake.WaitFor("DELETE api/scanner/event", 1, 5000));
    // The events file is written only once the refusal holds, and the next
    // device only once the watch took that text: the watch reads the list
    // and the events file in no fixed order.
    ASSERT_TRUE(capture.WaitFor(strSilenced, 10000)) << capture.Text();
    EXPECT_EQ(WaitTexts(0), std::vector<std::string>{});
    EXPECT_EQ(fake.Bodies("DELETE api/scanner/event").size(), 1u);
    EXPECT_NE(fake.Log().find("api/scanner/event?PCID=PC-0042"), std::string::npos) << fake.Log();
    TqvWriteFile(m_strEvents, "{\"Event\": \"3\", \"Source\": \"panel\"}");
    EXPECT_TRUE(TqvWaitUntil([&] { return capture.Count(strSilenced) >= 2; }, 10000)) << capture.Text();
    EXPECT_EQ(WaitTexts(0), std::vector<std::string>{}) << "events are silent too";
    EXPECT_EQ(Records(), std::vector<std::string>{});

    // A USB device takes the network scanner's place: its removal is still
    // silent, the arrival clears the refusal and is told.
    const TqvListDevice deviceUsb = Device("usb", 0x1001, "one");
    TqvWriteFile(m_strList, TqvDeviceList({deviceUsb}));
    EXPECT_EQ(WaitTexts(1), std::vector<std::string>{ListText("connected", "", Told(deviceUsb))});
    EXPECT_EQ(Records(), std::vector<std::string>{"1:11:22"});
}
} // namespace
