// The scanner service's road: hand-made device records fed through the
// monitor's trampolines reach the device cache (in wire order), the pnp.list
// entries, the family's ".pnp.list" file and the event callback with the
// exact texts; the service's event handler starts and ends button
// monitoring.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosmonitorcache.h"
#include "os_cosstring.h"
#include "os_cosusbpnplist.h"
#include "tqv_eventtext.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
// What the road sent to the callback, then forwarded to the service's handler.
std::vector<std::string> g_vstrEvents;
// Events are kept in a global because the callback is a plain function that cannot reach the
// fixture. The text is stored before it is forwarded, so a test sees it whatever the handler does
// with it. With a null a_pvUser nothing is forwarded and the result is 0.
int32_t Recorder(const char* a_szEvent, void* a_pvUser)
{
    g_vstrEvents.push_back(a_szEvent);
    return a_pvUser ? COsMonitor::EventDispatchThunk(a_szEvent, a_pvUser) : 0;
}

// The tests use a_i32Wire 1 for USB, 2 for Ethernet, 4 for Wi-Fi and 16 for a static address. An
// a_i32Pnp of 1 means found and 2 means lost; other values are only printed by the monitor.
OsUsbFind Record(int32_t a_i32Wire, uint32_t a_u32Pid, const char* a_szSerial, int32_t a_i32Pnp)
{
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = static_cast<eosusbwire>(a_i32Wire);
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = a_u32Pid;
    osusbfind.lPnp = a_i32Pnp;
    osusbfind.bValid = 1;
    SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_szSerial);
    // A USB record is reached by its device file name, the others by adapter, IPv4 address and
    // host name. Record(2, 0x1001, "S", 1) gets szMdnsName "scanner-S.local" and leaves
    // szDevicefilename empty from the zero initialization above.
    if (a_i32Wire == OS_USBWIRE_USB)
    {
        SStrPrintf(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan-%s", a_szSerial);
    }
    else
    {
        osusbfind.lAdapterIndex = 3;
        SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), "192.0.2.7");
        SStrPrintf(osusbfind.szMdnsName, sizeof(osusbfind.szMdnsName), "scanner-%s.local", a_szSerial);
    }
    return osusbfind;
}

// The members are public because the case lambdas reach them through a MonitorRoad reference. The
// test bodies are derived classes, and C++ would refuse them protected members through a reference
// to the base.
class MonitorRoad : public TqvMonitorServiceTest
{
public:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the lines below could use a fixture that was never fully built.
        if (HasFatalFailure())
        {
            return;
        }
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        // No reconnection threads: the road is tested, not the button sessions.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
        g_vstrEvents.clear();
    }
    void TearDown() override
    {
        // The monitor goes first, while everything the base fixture set up still exists. The armed
        // switch is static, so it is turned off here to keep it from leaking into the next test.
        m_posmonitor.reset();
        COsDeviceList::SetArmed(false);
        TqvMonitorServiceTest::TearDown();
    }
    // The service over the acme filter of these wires; its callback records.
    void Service(const std::vector<std::string>& a_vstrWires)
    {
        std::vector<TqvListDevice> vdevice;
        for (const std::string& strWire : a_vstrWires)
        {
            vdevice.push_back(TqvFilterDevice(strWire, "acme", 0x1001));
        }
        // The monitor below is given no filter text as an argument, so the filter file has to be
        // in place before it is constructed.
        TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText(vdevice));
        // Without this reset the new monitor would be constructed while the old one still lived,
        // because the assignment below destroys the old object only after make_unique has
        // returned.
        m_posmonitor.reset();
        m_posmonitor = std::make_unique<COsMonitor>(2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        ASSERT_NE(m_posmonitor->m_posmonitoronline, nullptr);
        // The constructor got no callback, so the field is set here. Texts sent from now on pass
        // through Recorder.
        m_posmonitor->m_pfnCallback = Recorder;
        COsDeviceList::SetArmed(true);
    }
    // The record is taken by value, so whatever the monitor writes into it is lost with the copy.
    // A test that wants to see such a mark calls the trampoline itself with its own record. This
    // trampoline takes the monitor as an integer, the network one as a pointer.
    void Usb(OsUsbFind a_osusbfind) { COsMonitor::CallbackUsbThunk(&a_osusbfind, reinterpret_cast<uintptr_t>(m_posmonitor.get())); }
    void Net(OsUsbFind a_osusbfind) { COsMonitor::CallbackDnsThunk(&a_osusbfind, m_posmonitor.get()); }
    // Nothing is sorted here, so the result shows the cache's own order: USB devices found as
    // "one", then "two" come back as "usb:two", "usb:one". The unlock follows the loop and so also
    // runs for an empty cache.
    std::vector<std::string> Cache()
    {
        std::vector<std::string> vstr;
        COsDeviceList* posdevicelist = m_posmonitor->m_posdevicelistCache;
        for (OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__); p;
             p = posdevicelist->LinkGetNext(p))
        {
            vstr.push_back(std::string(OsUsbWireShortName(p->eosusbwire)) + ":" + p->szSerialNumber);
        }
        posdevicelist->LinkUnlock();
        return vstr;
    }
    // A free place in the array is a null pointer, so counting the others gives the number of
    // pnp.list entries the monitor holds now.
    int Entries()
    {
        int i = 0;
        for (COsUsbPnpList* p : m_posmonitor->m_aposusbpnplist)
        {
            i += p != nullptr;
        }
        return i;
    }
    // These caches stand for button monitoring, apart from the device cache that Cache() reads.
    // GetNext() takes no argument, so the manager itself keeps the position of the walk, and the
    // lock is held until the walk is over.
    int Caches()
    {
        int i = 0;
        COsMonitorCacheMgr* p = m_posmonitor->m_posmonitorcachemgr;
        for (COsMonitorCache* q = p->GetFirstAndLock("t", __FILE__, __LINE__); q; q = p->GetNext())
        {
            ++i;
        }
        p->Unlock();
        return i;
    }
    // A summary reads event, slot, wire, serial, as in "connected:1:usb:one". A disconnected text
    // carries no slot, so its summary is "disconnected:usb:one".
    std::vector<std::string> Events()
    {
        std::vector<std::string> vstr;
        for (const std::string& str : g_vstrEvents)
        {
            vstr.push_back(TqvEventSummary(str));
        }
        return vstr;
    }
    std::string FamilyFile() { return TqvReadFile(m_strLists + "/acme.pnp.list"); }

    std::unique_ptr<COsMonitor> m_posmonitor;
};

TEST_F(MonitorRoad, DevicesReachTheCacheTheEntriesTheFamilyFileAndTheCallback)
{
    // The expectations are compared after all steps of a case have run, so they describe the end
    // state; only vstrEvents keeps the history. A null szLog means that the log is not checked.
    struct Case
    {
        const char* szName;
        std::vector<std::string> vstrFilterWires;
        std::function<void(MonitorRoad&)> fnSteps;
        std::vector<std::string> vstrEvents;
        std::vector<std::string> vstrCache;
        std::vector<std::string> vstrFamilyFile;
        int iEntries;
        int iCaches;
        const char* szLog;
    };
    const Case acase[] = {
        {"a device found again while cached",
         {"usb"},
         [](MonitorRoad& t) {
             t.Usb(Record(1, 0x1001, "one", 1));
             // The same serial on the same wire counts as the same device: the cache, the entries
             // and the family file stay at one, and no second text is sent.
             t.Usb(Record(1, 0x1001, "one", 1));
         },
         {"connected:1:usb:one"},
         {"usb:one"},
         {"usb:one"},
         1,
         1,
         nullptr},
        {"a better wire",
         {"ether", "wifi"},
         [](MonitorRoad& t) {
             // Both records carry serial S, yet the Ethernet one does not replace the Wi-Fi one.
             // Each keeps its own cache record, entry and slot. Only the buttons are affected,
             // since wire 2 is lower than wire 4 and so counts as better.
             t.Net(Record(4, 0x1001, "S", 1));
             t.Net(Record(2, 0x1001, "S", 1));
         },
         {"connected:1:wifi:S", "connected:2:ether:S"},
         {"ether:S", "wifi:S"},
         {"ether:S", "wifi:S"},
         2,
         2,
         "usbpnp>>> closing buttons for a better wire: 2 < 4"},
        {"two USB devices",
         {"usb"},
         [](MonitorRoad& t) {
             t.Usb(Record(1, 0x1001, "one", 1));
             t.Usb(Record(1, 0x1001, "two", 1));
         },
         {"connected:1:usb:one", "connected:2:usb:two"},
         {"usb:two", "usb:one"},
         {"usb:two", "usb:one"},
         2,
         2,
         nullptr},
        {"a device found and lost",
         {"usb", "ether"},
         [](MonitorRoad& t) {
             // The devices are lost in the reverse order of being found, so each removal has to
             // pick its own record out of two or one. Afterwards every store must be empty again.
             t.Net(Record(2, 0x1001, "S", 1));
             t.Usb(Record(1, 0x1001, "one", 1));
             t.Usb(Record(1, 0x1001, "one", 2));
             t.Net(Record(2, 0x1001, "S", 2));
         },
         {"connected:1:ether:S", "connected:2:usb:one", "disconnected:usb:one", "disconnected:ether:S"},
         {},
         {},
         0,
         0,
         nullptr},
        {"a static-address device after a network one",
         {"staticip", "wifi"},
         [](MonitorRoad& t) {
             // The serial is blank, which is why the expected summaries end in a colon. A
             // static-address device takes a cache record and an entry like any other but is left
             // out of the family file, hence two entries against one listed device.
             OsUsbFind osusbfind = Record(16, 0x1001, "", 1);
             SStrCpy(osusbfind.szIpdns, sizeof(osusbfind.szIpdns), "scanner.example");
             t.Net(osusbfind);
             t.Net(Record(4, 0x1001, "W", 1));
         },
         {"connected:1:staticip:", "connected:2:wifi:W"},
         {"wifi:W", "staticip:"},
         {"wifi:W"},
         2,
         2,
         nullptr},
        {"removal of an uncached device",
         {"usb", "ether"},
         [](MonitorRoad& t) {
             // Nothing was found before, so both trampolines must cope with a loss that matches no
             // cached record: a log line and no text.
             t.Net(Record(2, 0x1001, "X", 2));
             t.Usb(Record(1, 0x1001, "X", 2));
         },
         {},
         {},
         {},
         0,
         0,
         "usbpnp>>> Item not found..."},
        {"a device no filter names",
         {"usb"},
         [](MonitorRoad& t) { t.Usb(Record(1, 0x7777, "one", 1)); },
         {},
         {},
         {},
         0,
         0,
         nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // The recorded texts are shared by all cases, while Service() below builds a fresh
        // monitor, so slot numbers start at 1 again in each case.
        g_vstrEvents.clear();
        Service(c.vstrFilterWires);
        // Capturing starts only after the monitor is built, so the log text is looked for among
        // the lines of the steps and not those of the construction.
        TqvLogCapture logcapture(1);
        c.fnSteps(*this);
        EXPECT_EQ(Events(), c.vstrEvents);
        EXPECT_EQ(Cache(), c.vstrCache);
        EXPECT_EQ(TqvTextDevices(FamilyFile()), c.vstrFamilyFile);
        EXPECT_EQ(Entries(), c.iEntries);
        EXPECT_EQ(Caches(), c.iCaches);
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        }
        // Every text and the family file are well-formed documents.
        std::vector<std::string> vstrDocuments = g_vstrEvents;
        // An empty string is no XML document and would make the parser fail, so the family file is
        // added only when it has content.
        if (!FamilyFile().empty())
        {
            vstrDocuments.push_back(FamilyFile());
        }
        // Python parses each text and returns the name of its root element: "callback" for an
        // event and "devicelist" for the family file.
        for (const std::string& strResult : TqvPythonEach(
                 "__import__('xml.dom.minidom').dom.minidom.parseString(a).documentElement.tagName", vstrDocuments))
        {
            EXPECT_TRUE(strResult == "callback" || strResult == "devicelist") << strResult;
        }
    }
}

TEST_F(MonitorRoad, ACachedDeviceFoundAgainGetsItsCountdownBack)
{
    Service({"usb"});
    Usb(Record(1, 0x1001, "one", 1));
    {
        // The cached record itself is changed under the list's lock, to look like a device whose
        // countdown has run out. The lock is given back before the next record is fed in, because
        // the road works on the same list.
        COsDeviceList* posdevicelist = m_posmonitor->m_posdevicelistCache;
        OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__);
        ASSERT_NE(p, nullptr);
        p->bSurpriseRemoval = 1;
        p->lSurpriseCountdown = 0;
        posdevicelist->LinkUnlock();
    }
    Usb(Record(1, 0x1001, "one", 1));
    COsDeviceList* posdevicelist = m_posmonitor->m_posdevicelistCache;
    OsUsbFind* p = posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    // Finding the device again changes the cached record in place: the flag goes from 1 to 0 and
    // the countdown from 0 to 3. The single recorded event shows that this happens silently.
    EXPECT_EQ(p->bSurpriseRemoval, 0);
    EXPECT_EQ(p->lSurpriseCountdown, 3);
    posdevicelist->LinkUnlock();
    EXPECT_EQ(g_vstrEvents.size(), 1u);
}

TEST_F(MonitorRoad, The33rdDeviceRunsOutOfEntries)
{
    Service({"usb", "ether"});
    // The serials u0 to u31 are all different, so each device takes an entry of its own and the 32
    // places are used up exactly.
    for (int i = 0; i < 32; ++i)
    {
        Usb(Record(1, 0x1001, ("u" + std::to_string(i)).c_str(), 1));
    }
    ASSERT_EQ(Entries(), 32);
    ASSERT_EQ(g_vstrEvents.size(), 32u);
    TqvLogCapture logcapture(1);
    // With no entry free, the wires differ: a network device is logged and not announced, while
    // the USB device below is still announced, with slot 0. The log counts are cumulative, so the
    // second failure makes two.
    Net(Record(2, 0x1001, "net", 1));
    EXPECT_EQ(logcapture.Count("usbpnp>>> We ran out of slots!"), 1u);
    EXPECT_EQ(g_vstrEvents.size(), 32u) << "a network device gets no text";
    Usb(Record(1, 0x1001, "u32", 1));
    EXPECT_EQ(logcapture.Count("usbpnp>>> We ran out of slots!"), 2u);
    ASSERT_EQ(g_vstrEvents.size(), 33u);
    EXPECT_EQ(TqvEventSummary(g_vstrEvents.back()), "connected:0:usb:u32") << "slot 0: no slot";
    // Losing one frees its entry for the next.
    Usb(Record(1, 0x1001, "u5", 2));
    // The loss of u5 brings the count from 32 to 31, and u40 fills the gap. The last check asks
    // only for a slot other than 0, not for a particular one.
    EXPECT_EQ(Entries(), 31);
    Usb(Record(1, 0x1001, "u40", 1));
    EXPECT_EQ(Entries(), 32);
    EXPECT_NE(TqvEventSummary(g_vstrEvents.back()), "connected:0:usb:u40");
}

TEST_F(MonitorRoad, AKnownModelOutsideTheFiltersGetsButtonMonitoringOnly)
{
    Service({"ether"});
    OsUsbFind osusbfind = Record(1, 0x1001, "one", 1);
    // The filter names only Ethernet, but the model belongs to the family added in SetUp. The
    // trampoline is called directly so that the mark it sets stays visible in this record.
    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(m_posmonitor.get()));
    EXPECT_EQ(osusbfind.bMonitorMark, 1) << "marked in the USB monitor's own record";
    EXPECT_TRUE(g_vstrEvents.empty());
    EXPECT_EQ(Entries(), 0);
    EXPECT_EQ(Cache(), std::vector<std::string>{});
    EXPECT_EQ(Caches(), 1);
    // The same record is used again, so the loss arrives with the mark from the first call still
    // in it. It must end the button monitoring without any text.
    osusbfind.lPnp = 2;
    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(m_posmonitor.get()));
    EXPECT_EQ(Caches(), 0);
    EXPECT_TRUE(g_vstrEvents.empty());
}

TEST_F(MonitorRoad, OtherEventsArePrintedOnly)
{
    Service({"usb"});
    // The capture starts after Service(), so the output compared below holds only what the two
    // records print. Codes 3 and 0 are neither found nor lost, and the device is neither cached
    // nor announced.
    testing::internal::CaptureStdout();
    Usb(Record(1, 0x1001, "one", 3));
    Net(Record(2, 0x1001, "one", 0));
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "\r\n*** USB Event: 3\r\n\r\n*** NET Event: 0\r\n");
    EXPECT_TRUE(Cache().empty());
    EXPECT_TRUE(g_vstrEvents.empty());
}

TEST_F(MonitorRoad, AnEmptyFilterListIgnoresEverything)
{
    Service({"usb"});
    Usb(Record(1, 0x1001, "one", 1));
    // A null argument empties the whole filter list. After that even the loss of the cached device
    // "one" is ignored, so it stays in the cache and no disconnected text follows.
    m_posmonitor->FilterRemove(nullptr);
    Usb(Record(1, 0x1001, "two", 1));
    Usb(Record(1, 0x1001, "one", 2));
    EXPECT_EQ(Cache(), std::vector<std::string>{"usb:one"});
    EXPECT_EQ(g_vstrEvents.size(), 1u);
}

TEST_F(MonitorRoad, AClientWithACallbackGetsTheTexts)
{
    TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
    // Here the callback goes in through the constructor and the fixture's own monitor is not used.
    // The monitor is a local object, so it is gone before TearDown runs.
    COsMonitor osmonitor(3, nullptr, "client", Recorder, nullptr, 0, nullptr, 0, 0);
    OsUsbFind osusbfind = Record(1, 0x1001, "one", 1);
    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(&osmonitor));
    osusbfind.lPnp = 2;
    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(&osmonitor));
    std::vector<std::string> vstrEvents;
    for (const std::string& str : g_vstrEvents)
    {
        vstrEvents.push_back(TqvEventSummary(str));
    }
    EXPECT_EQ(vstrEvents, (std::vector<std::string>{"connected:1:usb:one", "disconnected:usb:one"}));
}

TEST_F(MonitorRoad, ATextThatDoesNotFitIsRefusedNotCut)
{
    // The device text carries the log folder: a long one makes it grow.
    OsUsbFind osusbfind = Record(2, 0x1001, "S", 1);
    char szText[OS_MONITOR_EVENTSIZE];
    // The item holds the pointer: the old one is put back before the text goes.
    const char* szDirectoryOld = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY);
    // Declared outside the loop because the configuration keeps the pointer and not a copy: the
    // last, longest folder must still be alive when the road uses it further down.
    std::string strDirectory;
    size_t sizetFound = 0;
    for (size_t sizet = 2000; sizet < OS_MONITOR_EVENTSIZE && !sizetFound; ++sizet)
    {
        strDirectory = "/" + std::string(sizet, 'd');
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, strDirectory.c_str());
        char szDevice[OS_MONITOR_EVENTSIZE] = {};
        ASSERT_TRUE(OsUsbDeviceXml(szDevice, sizeof(szDevice), &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr))
            << "the device text alone fits";
        ASSERT_TRUE(szDevice[0]);
        // The device text has just been shown to fit alone, so a failure here comes from the
        // wrapping. Head and tail take 53 + 12 = 65 characters. A device text of the buffer size
        // minus 66 leaves room for the terminating null; one character more does not, and that is
        // the first length refused.
        if (!COsMonitor::EventText(szText, sizeof(szText), &osusbfind, true, 1))
        {
            sizetFound = std::strlen(szDevice);
            EXPECT_STREQ(szText, "") << "nothing is handed out";
        }
    }
    // The head "<callback>...<slot>1</slot>\n" and the tail "\n</callback>".
    EXPECT_EQ(sizetFound, OS_MONITOR_EVENTSIZE - 53 - 12);
    // On the road such a device is published but announced to nobody.
    Service({"ether"});
    TqvLogCapture logcapture(1);
    Net(osusbfind);
    EXPECT_TRUE(g_vstrEvents.empty());
    EXPECT_EQ(Entries(), 1);
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> event text too long (")) << logcapture.Text();
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, szDirectoryOld);
}

TEST_F(MonitorRoad, AnEntryWhoseTextCannotBePublishedIsDropped)
{
    // A pnp.list of the largest slots, filled by other publishers up to the
    // largest image: the service's entry gets no slot.
    const std::string strPath = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY)) + "/pnp.list";
    // The image is built by hand: eight zero bytes, the header text, then zeros up to one largest
    // slot plus eight bytes.
    std::string strFile(8, '\0');
    strFile += COsUsbPnpList::HeaderText(OS_PNPLIST_MAXSLOTSIZE, 8);
    strFile.resize(OS_PNPLIST_MAXSLOTSIZE + 8, '\0');
    TqvWriteFile(strPath, strFile);
    std::vector<std::unique_ptr<COsUsbPnpList>> vfiller;
    // Counting starts at 1 because the header already fills one slot. The fillers then take the
    // rest, each as much as one entry may hold and the last only what is left.
    for (uint32_t u32Slots = 1; u32Slots < OS_PNPLIST_MAXIMAGE / OS_PNPLIST_MAXSLOTSIZE;)
    {
        const uint32_t u32Take = std::min<uint32_t>(OS_PNPLIST_MAXENTRYSLOTS,
                                                    OS_PNPLIST_MAXIMAGE / OS_PNPLIST_MAXSLOTSIZE - u32Slots);
        // The tags add 17 characters to u32Take - 1 full slots, so the text spills into one more
        // slot. With u32Take 3, two full slots of "f" plus the tags need three slots.
        const std::string strText = "<device>" + std::string((u32Take - 1) * OS_PNPLIST_MAXSLOTSIZE, 'f') + "</device>";
        vfiller.emplace_back(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
        ASSERT_NE(vfiller.back(), nullptr);
        uint32_t u32First = 0;
        ASSERT_EQ(vfiller.back()->Add(strText.c_str(), &u32First, true), OS_STS_SUCCESS);
        u32Slots += u32Take;
    }
    Service({"ether"});
    TqvLogCapture logcapture(1);
    Net(Record(2, 0x1001, "S", 1));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Add failed...")) << logcapture.Text();
    EXPECT_EQ(Entries(), 0) << "no entry is kept that holds nothing";
    EXPECT_TRUE(g_vstrEvents.empty());
    // The failed entry does not undo the caching: the device stays known to the monitor although
    // it was neither published nor announced.
    EXPECT_EQ(Cache(), std::vector<std::string>{"ether:S"});
    // With room again the next device is published.
    vfiller.pop_back();
    // A new serial is needed, because S is still cached and finding it again would only refresh
    // its record.
    Net(Record(2, 0x1001, "T", 1));
    EXPECT_EQ(Entries(), 1);
    EXPECT_EQ(g_vstrEvents.size(), 1u);
}

TEST_F(MonitorRoad, TheServiceHandlesConnectAndDisconnectTexts)
{
    struct Case
    {
        const char* szName;
        const char* szConstIni; // null: no file
        const char* szFolder;
        int iCaches;
    };
    // A ForceProbe of 0 or one without digits keeps button monitoring from starting. An empty
    // value, a missing file or 2 lets it start. The last row has no file either, so its 0 comes
    // from the folder name alone.
    const Case acase[] = {
        {"ForceProbe 0", "[dsidentity]\nForceProbe=0\n", "acme", 0},
        {"ForceProbe without digits", "[dsidentity]\nForceProbe=off\n", "acme", 0},
        {"ForceProbe 2", "[dsidentity]\nForceProbe=2\n", "acme", 1},
        {"ForceProbe empty", "[dsidentity]\nForceProbe=\n", "acme", 1},
        {"no const.ini", nullptr, "acme", 1},
        {"a family that is no plain name", nullptr, "../acme", 0},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        Service({"usb"});
        const std::string strIni = m_psystem->Path() + "/acme/device/const.ini";
        std::filesystem::create_directories(m_psystem->Path() + "/acme/device");
        // The file of the previous case would otherwise still be there for the rows that have
        // none. Removing a file that does not exist is no error.
        std::filesystem::remove(strIni);
        if (c.szConstIni)
        {
            TqvWriteFile(strIni, c.szConstIni);
        }
        // As the service writes a device text: the values in CDATA.
        const std::string strDevice = std::string("<device><folder><![CDATA[") + c.szFolder +
                                      "]]></folder><usb><vid>0x04a9</vid><pid>0x1001</pid><serialnumber><![CDATA[one"
                                      "]]></serialnumber></usb></device>";
        const std::string strConnected = "<callback>\n\t<event>connected</event>\n\t<slot>1</slot>\n" + strDevice +
                                         "\n</callback>";
        // The text goes straight to the handler, so no device is cached or published. The result
        // is 0 even where monitoring is refused, so only the cache count tells the rows apart.
        EXPECT_EQ(m_posmonitor->EventDispatch(strConnected.c_str()), 0);
        EXPECT_EQ(Caches(), c.iCaches);
        const std::string strDisconnected =
            "<callback>\n\t<event>disconnected</event>\n\t" + strDevice + "\n</callback>";
        // In the rows where nothing was started this ends a monitoring that does not exist, which
        // must also return 0.
        EXPECT_EQ(m_posmonitor->EventDispatch(strDisconnected.c_str()), 0);
        EXPECT_EQ(Caches(), 0);
    }
}

TEST_F(MonitorRoad, DispatchTakesTheFirstKnownEvent)
{
    Service({"usb"});
    const std::string strDevice =
        "<device><folder><![CDATA[acme]]></folder><usb><vid>0x04a9</vid><pid>0x1001</pid></usb></device>";
    TqvLogCapture logcapture(1);
    // The button event stands first in the text, yet the connected one is acted on: the order of
    // the handler's own checks decides, not the order in the text.
    EXPECT_EQ(m_posmonitor->EventDispatch(
                  ("<callback>\n\t<event>button</event>\n\t<event>connected</event>\n" + strDevice + "</callback>").c_str()),
              0);
    EXPECT_EQ(Caches(), 1) << "connected is looked for first";
    // An event the handler does not know is logged with its full text and still returns 0.
    EXPECT_EQ(m_posmonitor->EventDispatch("<callback><event>unregister</event></callback>"), 0);
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Urecognized event: <<callback><event>unregister</event></callback>>"));
    EXPECT_EQ(m_posmonitor->EventDispatch(("<callback><event>button</event>" + strDevice + "</callback>").c_str()), 0);
    EXPECT_EQ(Caches(), 1) << "a button only logs";
}
} // namespace
