// The USB monitor: instance paths parsed at their markers, the cache merge
// with its callback contract, a device file written late or never, and the
// whole road on emulated scanners (plug, unplug and re-plug; two scanners of
// the same ids), with usb.list and the callbacks following.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosusbmonitor.h"
#include "os_platclock.h"
#include "os_platregistry.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
OsUsbFind Record(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerial, const char* a_szFile)
{
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = a_u32Vid;
    osusbfind.lPid = a_u32Pid;
    std::strcpy(osusbfind.szSerialNumber, a_szSerial);
    std::strcpy(osusbfind.szUsbSerialNumber, a_szSerial);
    std::strcpy(osusbfind.szDevicefilename, a_szFile);
    osusbfind.bValid = 1;
    osusbfind.bFound = 1;
    return osusbfind;
}

// What the callback saw, in order: "+serial" or "-serial", with the record's
// fields and the usb.list text at that moment.
struct Event
{
    std::string strWhat;
    std::string strDeviceFile;
    uint32_t u32Speed;
    uint8_t bValid;
    std::string strListAtCall;
};

class Recorder
{
public:
    static void Callback(OsUsbFind* a_posusbfind, uintptr_t a_uptrUser);
    void Expect(size_t a_sizet, int a_iSeconds = 10)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::seconds(a_iSeconds), [&] { return m_vevent.size() >= a_sizet; });
    }
    std::vector<Event> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Event> vevent;
        vevent.swap(m_vevent);
        return vevent;
    }
    std::string m_strListFile;
    bool m_blMark = false; // the callback marks added records (changes stay in the cache)

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_vevent;
};

Recorder* s_precorder = nullptr;

void Recorder::Callback(OsUsbFind* a_posusbfind, uintptr_t a_uptrUser)
{
    EXPECT_EQ(a_uptrUser, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)) << "the user value is pointer-sized";
    Recorder* precorder = s_precorder;
    Event event;
    event.strWhat = (a_posusbfind->lPnp == 1 ? "+" : a_posusbfind->lPnp == 2 ? "-" : "?") +
                    std::string(a_posusbfind->szUsbSerialNumber);
    event.strDeviceFile = a_posusbfind->szDevicefilename;
    event.u32Speed = a_posusbfind->eosusbversion;
    event.bValid = a_posusbfind->bValid;
    event.strListAtCall = precorder->m_strListFile.empty() ? "" : TqvReadFile(precorder->m_strListFile);
    if (precorder->m_blMark && a_posusbfind->lPnp == 1)
    {
        std::strcpy(a_posusbfind->szFolder, "marked");
    }
    std::lock_guard<std::mutex> lock(precorder->m_mutex);
    precorder->m_vevent.push_back(event);
    precorder->m_cv.notify_all();
}

std::vector<std::string> Whats(const std::vector<Event>& a_vevent)
{
    std::vector<std::string> vstr;
    for (const Event& event : a_vevent)
    {
        vstr.push_back(event.strWhat);
    }
    return vstr;
}

class UsbMonitorBase : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        ASSERT_NE(szFolder[0], 0);
        m_strFolder = szFolder;
        m_recorder.m_strListFile = m_strFolder + "/usb.list";
        s_precorder = &m_recorder;
        COsDeviceList::SetArmed(true);
        OsPlatSleepSetDivisorForTest(10);
        OsPlatRegistrySetRoot(m_tempdirRegistry.Path().c_str());
        // The family's model: the ids of the emulated scanners.
        OsUsbFind osusbfindModel = Record(0x1234, 0x5678, "", "");
        osusbfindModel.bFound = 0;
        std::strcpy(osusbfindModel.szGroup, "models");
        std::strcpy(osusbfindModel.szDeviceType, "adf");
        std::strcpy(osusbfindModel.szModelName, "Emulated Model");
        std::strcpy(osusbfindModel.szDeviceFriendlyName, "Emulated Friendly");
        m_models.LinkCreate(&osusbfindModel);
    }
    void TearDown() override
    {
        OsPlatRegistryViewSetForTest(nullptr);
        OsPlatRegistrySetRoot(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        COsDeviceList::SetArmed(false);
        std::filesystem::remove_all(m_strFolder);
        s_precorder = nullptr;
        OsServicesStop();
    }
    std::string List() const { return TqvReadFile(m_recorder.m_strListFile); }

    TqvTempDir m_tempdirRegistry;
    std::string m_strFolder;
    Recorder m_recorder;
    COsDeviceList m_models;
};

// A view that covers nothing: the registry is the file store alone.
const OsPlatRegViewBackend s_viewNone = {
    [](const std::string&) { return false; },
    []() { return std::shared_ptr<const OsPlatRegView>(); },
    []() -> void* { return nullptr; },
    [](void*) { return -1; },
    [](void*) { return false; },
    [](void*) {},
};
} // namespace

TEST(UsbMonitorPaths, InstancePathsParseAtTheirMarkersAfterPrefixAndLength)
{
    struct Case
    {
        const char* szPath;
        bool blParses;
        uint32_t u32Vid, u32Pid, u32Revision;
        const char* szInstance;
    } acase[] = {
        {"USB\\VID_040A&PID_601D\\ABC123", true, 0x40a, 0x601d, 0, "ABC123"},
        {"usb\\vid_04a9&pid_1905&rev_0100\\SN-1", true, 0x4a9, 0x1905, 0x100, "SN-1"},
        {"USB\\VID_04A9&PID_1905&MI_00\\6&1&0", true, 0x4a9, 0x1905, 0, "6&1&0"},
        {"USB\\", false, 0, 0, 0, ""},                      // the fixed offsets read past this one
        {"USB\\VID_04\\x", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_60\\x", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_601DX\\x", false, 0, 0, 0, ""},
        {"USB\\PID_601D&VID_040A\\x", false, 0, 0, 0, ""},  // markers where they do not belong
        {"HID\\VID_040A&PID_601D\\x", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_601D", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_601D\\", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_601D\\a\\b", false, 0, 0, 0, ""},
        {"USB\\VID_040A&PID_601D&REV_\\x", false, 0, 0, 0, ""},
        {"US", false, 0, 0, 0, ""},
    };
    for (const Case& c : acase)
    {
        OsUsbInstancePath osusbinstancepath;
        ASSERT_EQ(COsUsbMonitor::ParseInstancePath(c.szPath, &osusbinstancepath), c.blParses) << c.szPath;
        if (c.blParses)
        {
            EXPECT_EQ(osusbinstancepath.u32Vid, c.u32Vid) << c.szPath;
            EXPECT_EQ(osusbinstancepath.u32Pid, c.u32Pid) << c.szPath;
            EXPECT_EQ(osusbinstancepath.u32Revision, c.u32Revision) << c.szPath;
            EXPECT_STREQ(osusbinstancepath.szInstance, c.szInstance) << c.szPath;
        }
    }
    std::string strLong = "USB\\VID_040A&PID_601D\\" + std::string(128, 'a');
    OsUsbInstancePath osusbinstancepath;
    EXPECT_FALSE(COsUsbMonitor::ParseInstancePath(strLong.c_str(), &osusbinstancepath));
    strLong.pop_back();
    EXPECT_TRUE(COsUsbMonitor::ParseInstancePath(strLong.c_str(), &osusbinstancepath));
    EXPECT_FALSE(COsUsbMonitor::ParseInstancePath(nullptr, &osusbinstancepath));
}

using UsbMonitorCache = UsbMonitorBase;

// Removals are reported first with a copy, then usb.list is rewritten, then
// additions with the cached entry itself, whose changes stay.
TEST_F(UsbMonitorCache, RemovalsFirstThenTheListThenAdditions)
{
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_TRUE(osusbmonitor.IsValid());
    COsDeviceList scan;
    OsUsbFind aosusbfind[] = {Record(0x1234, 0x5678, "A", "\\\\.\\Usbscan1002"),
                              Record(0x1234, 0x5678, "B", "\\\\.\\Usbscan1003"),
                              Record(0x1234, 0x5678, "C", "\\\\.\\Usbscan1004")};
    m_recorder.m_blMark = true;
    // The monitor's callback is set by MonitorStart; the merge alone is run here.
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    ASSERT_EQ(osusbmonitor.MonitorStop(), OS_STS_SUCCESS);

    scan.LinkCreate(&aosusbfind[0]);
    scan.LinkCreate(&aosusbfind[1]);
    osusbmonitor.UpdateCache(&scan);
    std::vector<Event> vevent = m_recorder.Take();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"+A", "+B"}));
    EXPECT_NE(vevent[0].strListAtCall.find("Usbscan1003"), std::string::npos) << "the list is written before additions";

    scan.LinkRemoveAll();
    scan.LinkCreate(&aosusbfind[1]);
    scan.LinkCreate(&aosusbfind[2]);
    osusbmonitor.UpdateCache(&scan);
    vevent = m_recorder.Take();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"-A", "+C"}));
    EXPECT_EQ(vevent[0].bValid, 1);
    EXPECT_NE(vevent[0].strListAtCall.find("Usbscan1002"), std::string::npos) << "a removal comes before the list";
    EXPECT_EQ(vevent[1].strListAtCall.find("Usbscan1002"), std::string::npos);
    EXPECT_NE(vevent[1].strListAtCall.find("Usbscan1004"), std::string::npos);

    COsDeviceList* psnapshot = osusbmonitor.CacheGetSnapshot();
    ASSERT_NE(psnapshot, nullptr);
    int iCount = 0;
    for (OsUsbFind* p = psnapshot->LinkGetFirstAndLock("test", __FILE__, __LINE__); p; p = psnapshot->LinkGetNext(p))
    {
        ++iCount;
        EXPECT_EQ(p->lPnp, 0) << p->szUsbSerialNumber;
        EXPECT_STREQ(p->szFolder, "marked") << "the callback's change to the cached entry stays";
        EXPECT_STREQ(p->szModelName, "Emulated Model") << "a new record starts from its model";
    }
    psnapshot->LinkUnlock();
    EXPECT_EQ(iCount, 2);
    delete psnapshot;

    // Nothing changed: no callback, no rewrite.
    osusbmonitor.UpdateCache(&scan);
    EXPECT_TRUE(m_recorder.Take().empty());
}

// A scanner whose scan shows another device file than the cached one was
// re-plugged within one scan: the old entry is reported removed (with its
// file), then the new one added, and the list ends with the new name.
TEST_F(UsbMonitorCache, AScannerBackUnderAnotherDeviceFileIsRemovedThenAdded)
{
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_TRUE(osusbmonitor.IsValid());
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    ASSERT_EQ(osusbmonitor.MonitorStop(), OS_STS_SUCCESS);
    COsDeviceList scan;
    OsUsbFind osusbfindBefore = Record(0x1234, 0x5678, "A", "\\\\.\\Usbscan1002");
    OsUsbFind osusbfindOther = Record(0x1234, 0x5678, "B", "\\\\.\\Usbscan1003");
    scan.LinkCreate(&osusbfindBefore);
    scan.LinkCreate(&osusbfindOther);
    osusbmonitor.UpdateCache(&scan);
    ASSERT_EQ(Whats(m_recorder.Take()), (std::vector<std::string>{"+A", "+B"}));

    scan.LinkRemoveAll();
    OsUsbFind osusbfindAfter = Record(0x1234, 0x5678, "A", "\\\\.\\Usbscan1007");
    scan.LinkCreate(&osusbfindAfter);
    scan.LinkCreate(&osusbfindOther);
    osusbmonitor.UpdateCache(&scan);
    std::vector<Event> vevent = m_recorder.Take();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"-A", "+A"})) << "B is the same device, A a new one";
    EXPECT_EQ(vevent[0].strDeviceFile, "\\\\.\\Usbscan1002");
    EXPECT_EQ(vevent[1].strDeviceFile, "\\\\.\\Usbscan1007");
    EXPECT_EQ(vevent[1].strListAtCall.find("Usbscan1002"), std::string::npos) << vevent[1].strListAtCall;
    EXPECT_NE(vevent[1].strListAtCall.find("Usbscan1007"), std::string::npos) << vevent[1].strListAtCall;

    COsDeviceList* psnapshot = osusbmonitor.CacheGetSnapshot();
    ASSERT_NE(psnapshot, nullptr);
    std::vector<std::string> vstrFiles;
    for (OsUsbFind* p = psnapshot->LinkGetFirstAndLock("test", __FILE__, __LINE__); p; p = psnapshot->LinkGetNext(p))
    {
        vstrFiles.push_back(p->szDevicefilename);
    }
    psnapshot->LinkUnlock();
    delete psnapshot;
    std::sort(vstrFiles.begin(), vstrFiles.end());
    EXPECT_EQ(vstrFiles, (std::vector<std::string>{"\\\\.\\Usbscan1003", "\\\\.\\Usbscan1007"}));

    // The same scan again: nothing to tell.
    osusbmonitor.UpdateCache(&scan);
    EXPECT_TRUE(m_recorder.Take().empty());
}

using UsbMonitorRegistry = UsbMonitorBase;

// A device whose driver key never gets a device file is skipped at once,
// without open attempts; one whose file name comes late is found.
TEST_F(UsbMonitorRegistry, DeviceFileWrittenLateIsFoundAndNeverWrittenIsSkippedAtOnce)
{
    OsPlatRegistryViewSetForTest(&s_viewNone);
    auto write = [this](const std::string& a_strRelative, const std::string& a_strText)
    {
        std::filesystem::path path = m_tempdirRegistry.Join(a_strRelative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << a_strText;
    };
    const std::string strEnum = "HKLM/SYSTEM/CurrentControlSet/Services/usbscan/Enum/";
    const std::string strClass = "HKLM/SYSTEM/CurrentControlSet/Control/Class/{6bdd1fc6-810f-11d0-bec7-08002be2092f}/";
    write(strEnum + "Count", "REG_DWORD\n2\n");
    write(strEnum + "0", "REG_SZ\nUSB\\VID_1234&PID_5678\\LATE\n");
    write(strEnum + "1", "REG_SZ\nUSB\\VID_1234&PID_5678\\NEVER\n");
    write("HKLM/SYSTEM/CurrentControlSet/Enum/USB/VID_1234&PID_5678/NEVER/Driver",
          "REG_SZ\n{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0007\n");
    write("HKLM/SYSTEM/CurrentControlSet/Enum/USB/VID_1234&PID_5678/LATE/Driver",
          "REG_SZ\n{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0008\n");
    write(strClass + "0007/DriverDesc", "REG_SZ\nno file\n");
    write(strClass + "0008/DriverDesc", "REG_SZ\nlate file\n");
    g_poscfg->Set(OS_CFGSECTION_MAIN, 120, "3000");

    TqvLogCapture capture(1);
    COsUsbMonitor osusbmonitor(&m_models);
    const auto tpStart = std::chrono::steady_clock::now();
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // A name that leads nowhere: the scan looks it up once and calls it stale.
    write(strClass + "0008/CreateFileName", "REG_SZ\n\\\\.\\Usbscan999999\n");
    // The device without a file is given the configured time (at a tenth
    // here), then skipped: no opens, no 25 s of them.
    const auto tpDeadline = tpStart + std::chrono::seconds(20);
    while (!capture.Contains("updating our cache") && std::chrono::steady_clock::now() < tpDeadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    osusbmonitor.MonitorStop();
    EXPECT_TRUE(capture.Contains("updating our cache"));
    EXPECT_TRUE(capture.Contains("no CreateFileName, skipping...(SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                 "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0007)"))
        << capture.Text();
    EXPECT_EQ(capture.Text().find("Usbscan\\0007"), std::string::npos);
    EXPECT_TRUE(capture.Contains("Open failed, probably a stale filename...\\\\.\\Usbscan999999 (gone)"))
        << "the late name was read after the retries and looked up once";
    EXPECT_LT(std::chrono::steady_clock::now() - tpStart, std::chrono::seconds(5));
    EXPECT_EQ(capture.Text().find("Open failed, probably a stale filename... ("), std::string::npos)
        << "never an open of an empty name";
}

class UsbEmuMonitor : public UsbMonitorBase
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        UsbMonitorBase::SetUp();
    }
    void TearDown() override
    {
        UsbMonitorBase::TearDown();
        m_pbench.reset();
    }
    TqvUsbEmuScanner* Plug(const char* a_szSerial, uint8_t a_u8Class = 6, uint16_t a_u16Packet = 512)
    {
        TqvUsbEmuSpec spec;
        spec.u8InterfaceClass = a_u8Class;
        spec.strSerial = a_szSerial;
        spec.u16BulkPacket = a_u16Packet;
        return m_pbench->Plug(spec);
    }
    static std::string FileOf(const TqvUsbEmuScanner* a_pscanner)
    {
        return "\\\\.\\Usbscan" + std::to_string(a_pscanner->Bus() * 1000 + a_pscanner->Address());
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
};

// Plug, unplug and re-plug, two scanners of the same ids told apart by their
// serial numbers: each step's callbacks and the usb.list that follows.
TEST_F(UsbEmuMonitor, PlugUnplugAndReplugAreFollowedByCallbacksAndTheList)
{
    TqvUsbEmuScanner* pfirst = Plug("EMU-A", 6, 1024); // present at start
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    m_recorder.Expect(1);
    std::vector<Event> vevent = m_recorder.Take();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"+EMU-A"})) << "found at start without a change";
    EXPECT_EQ(vevent[0].strDeviceFile, FileOf(pfirst));
    EXPECT_EQ(vevent[0].u32Speed, 0x300u) << "from the bulk IN packet size";

    TqvUsbEmuScanner* psecond = nullptr;
    struct Step
    {
        const char* szWhat;
        std::vector<std::string> vstrEvents;
        std::vector<std::string> vstrListed;
        std::vector<std::string> vstrNotListed;
    } astep[] = {
        {"plug B (same ids)", {"+EMU-B"}, {"EMU-A", "EMU-B"}, {}},
        {"unplug A", {"-EMU-A"}, {"EMU-B"}, {"EMU-A"}},
        {"re-plug A", {"+EMU-A"}, {"EMU-A", "EMU-B"}, {}},
        {"unplug both", {"-EMU-A", "-EMU-B"}, {}, {"EMU-A", "EMU-B"}},
    };
    std::string strFirstFileBefore = FileOf(pfirst);
    for (Step& step : astep)
    {
        SCOPED_TRACE(step.szWhat);
        if (std::strcmp(step.szWhat, "plug B (same ids)") == 0)
        {
            psecond = Plug("EMU-B");
        }
        else if (std::strcmp(step.szWhat, "unplug A") == 0)
        {
            m_pbench->Unplug(pfirst);
        }
        else if (std::strcmp(step.szWhat, "re-plug A") == 0)
        {
            pfirst = Plug("EMU-A");
        }
        else
        {
            m_pbench->Unplug(pfirst);
            m_pbench->Unplug(psecond);
        }
        m_recorder.Expect(step.vstrEvents.size());
        // A removal is called back before the list is rewritten: the list
        // is waited for. A late extra scan shows in a later step or at the end.
        std::string strList;
        TqvWaitUntil(
            [&]
            {
                strList = List();
                return std::all_of(step.vstrListed.begin(), step.vstrListed.end(),
                                   [&](const std::string& a_str) {
                                       return strList.find("<serialnumber><![CDATA[" + a_str + "]]></serialnumber>") !=
                                              std::string::npos;
                                   }) &&
                       std::none_of(step.vstrNotListed.begin(), step.vstrNotListed.end(),
                                    [&](const std::string& a_str) { return strList.find(a_str) != std::string::npos; });
            },
            10000);
        vevent = m_recorder.Take();
        std::vector<std::string> vstrWhats = Whats(vevent);
        std::sort(vstrWhats.begin(), vstrWhats.end());
        EXPECT_EQ(vstrWhats, step.vstrEvents);
        for (const std::string& str : step.vstrListed)
        {
            EXPECT_NE(strList.find("<serialnumber><![CDATA[" + str + "]]></serialnumber>"), std::string::npos)
                << str << "\n" << strList;
        }
        for (const std::string& str : step.vstrNotListed)
        {
            EXPECT_EQ(strList.find(str), std::string::npos) << str << "\n" << strList;
        }
    }
    EXPECT_NE(FileOf(pfirst), strFirstFileBefore) << "a re-plugged scanner comes back under its new address";
    osusbmonitor.MonitorStop();
    EXPECT_EQ(Whats(m_recorder.Take()), std::vector<std::string>{}) << "no late extra callback";
}

// Unplugged and plugged again 300 ms later, well inside the monitor's
// settling pause: one scan sees the scanner back at a new address, which
// must still read as a removal and an arrival under the new device file.
TEST_F(UsbEmuMonitor, AQuickReplugIsReportedUnderTheNewDeviceFile)
{
    OsPlatSleepSetDivisorForTest(1); // the whole settling pause, so that both changes meet in one scan
    TqvUsbEmuScanner* pscanner = Plug("EMU-Q");
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    m_recorder.Expect(1);
    ASSERT_EQ(Whats(m_recorder.Take()), (std::vector<std::string>{"+EMU-Q"}));
    const std::string strBefore = FileOf(pscanner);

    m_pbench->Unplug(pscanner);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the gap under test, not a synchronisation
    pscanner = m_pbench->Replug(pscanner);
    const std::string strAfter = FileOf(pscanner);
    ASSERT_NE(strAfter, strBefore);

    // Whether the two changes fall into one scan or two, the reports end
    // with the removal of the old file and the arrival of the new one.
    std::vector<Event> vevent;
    ASSERT_TRUE(TqvWaitUntil(
        [&] {
            for (Event& event : m_recorder.Take())
            {
                vevent.push_back(event);
            }
            return vevent.size() >= 2;
        },
        20000))
        << vevent.size();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"-EMU-Q", "+EMU-Q"}));
    EXPECT_EQ(vevent[0].strDeviceFile, strBefore);
    EXPECT_EQ(vevent[1].strDeviceFile, strAfter);
    const std::string strList = List();
    EXPECT_EQ(strList.find(strBefore.substr(4)), std::string::npos) << strList;
    EXPECT_NE(strList.find(strAfter.substr(4)), std::string::npos) << strList;
    osusbmonitor.MonitorStop();
}

// Serial numbers "." and ".." cannot name a key or a file of their own: such
// scanners are followed under their port-built instance names, from plug to
// unplug, in the callbacks and in usb.list.
TEST_F(UsbEmuMonitor, DotSerialsAreFollowedUnderTheirPortNames)
{
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    TqvUsbEmuScanner* pdot = Plug(".");
    TqvUsbEmuScanner* pdots = Plug("..");
    const std::string strDot = "0&1-" + std::to_string(pdot->Port());
    const std::string strDots = "0&1-" + std::to_string(pdots->Port());
    m_recorder.Expect(2);
    std::vector<std::string> vstrWhats = Whats(m_recorder.Take());
    std::sort(vstrWhats.begin(), vstrWhats.end());
    EXPECT_EQ(vstrWhats, (std::vector<std::string>{"+" + strDot, "+" + strDots}));
    const std::string strList = List();
    for (const std::string& str : {strDot, strDots})
    {
        EXPECT_NE(strList.find("<serialnumber><![CDATA[" + str + "]]></serialnumber>"), std::string::npos)
            << str << "\n" << strList;
    }

    m_pbench->Unplug(pdot);
    m_recorder.Expect(1);
    EXPECT_EQ(Whats(m_recorder.Take()), (std::vector<std::string>{"-" + strDot}));
    // The removal is reported before usb.list is rewritten.
    std::string strAfter;
    EXPECT_TRUE(TqvWaitUntil(
        [&] {
            strAfter = List();
            return strAfter.find(strDots) != std::string::npos && strAfter.find(strDot + "]") == std::string::npos;
        },
        10000))
        << strAfter;
    osusbmonitor.MonitorStop();
}

// A vendor-class device counts when the model list names its ids; any other does not.
TEST_F(UsbEmuMonitor, VendorClassDeviceCountsWhenAFamilyListsIt)
{
    COsUsbMonitor osusbmonitor(&m_models);
    ASSERT_EQ(osusbmonitor.MonitorStart(Recorder::Callback, static_cast<uintptr_t>(0x5a5a5a5a5a5aull)), OS_STS_SUCCESS);
    TqvUsbEmuSpec spec;
    spec.u16Pid = 0x9999;
    spec.strSerial = "OTHER";
    m_pbench->Plug(spec); // class 0xff, ids no family lists
    Plug("LISTED", 0xff, 64);
    m_recorder.Expect(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<Event> vevent = m_recorder.Take();
    ASSERT_EQ(Whats(vevent), (std::vector<std::string>{"+LISTED"}));
    EXPECT_EQ(vevent[0].u32Speed, 0x101u);
    osusbmonitor.MonitorStop();
}
