// The pnp.list probe: published device texts parsed into the found table
// (hostile entries, missing values, 33 devices, a name resolved), devices
// published by two other processes, Online following the open device from
// USB to the network and back, and the front's watch of the slot file.
#include "os_coscfg.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "os_cosusbprobepnplist.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Set to "1", it lets Online go on with the open device on another wire. Left unset, only an entry
// on the device's own wire counts; the two Online tests below cover both sides.
constexpr uint32_t OS_CFGKEY_FORCEONLINEIGNOREWIRE = 138;

// Takes the number of the device file rather than its text: 4 becomes \\.\Usbscan4.
TqvListDevice Usb(const char* a_szModel, uint32_t a_u32Pid, int a_iFile, const char* a_szSerial = "SN1")
{
    TqvListDevice device("usb", "models", a_szModel, 0x4a9, a_u32Pid);
    device.strDevicefilename = "\\\\.\\Usbscan" + std::to_string(a_iFile);
    device.strSerial = a_szSerial;
    return device;
}

TqvListDevice Ether(const char* a_szModel, uint32_t a_u32Pid, const char* a_szIpv4, const char* a_szSerial = "SN1")
{
    TqvListDevice device("ether", "models", a_szModel, 0x4a9, a_u32Pid);
    device.strIpv4 = a_szIpv4;
    device.strSerial = a_szSerial;
    device.strMdnsname = std::string(a_szModel) + "._scanner._tcp.local";
    // A valid port, so that an ether device is accepted as it stands; the hostile case replaces it
    // with a number beyond 65535.
    device.strLockPortOut = "5000";
    return device;
}

// The registered models: a usb "models" device, a usb flatbed, a network model.
std::string Models()
{
    // Built directly rather than with Usb() and Ether(), so that no device file, address or serial
    // of a particular device gets into a registered model.
    TqvListDevice deviceS("usb", "models", "S100", 0x4a9, 0x1001);
    TqvListDevice deviceF("usb", "flatbed", "F200", 0x4a9, 0x1002);
    deviceF.strDevicetype = "flatbedaccessory";
    TqvListDevice deviceN("ether", "models", "N300", 0x4a9, 0x1003);
    return TqvDeviceList({deviceS, deviceF, deviceN});
}

// Puts the device texts one after another in the given order, without the enclosing list that
// TqvDeviceList writes. An empty vector gives an empty text.
std::string Published(const std::vector<TqvListDevice>& a_vdevice)
{
    std::string str;
    for (const TqvListDevice& device : a_vdevice)
    {
        str += TqvPnpDevice(device);
    }
    return str;
}

std::vector<std::string> Found(COsUsbProbeImpl& a_probe)
{
    std::vector<std::string> v;
    for (OsUsbInfo* p = a_probe.GetFirstFound(); p; p = a_probe.GetNextFound())
    {
        v.push_back(std::string(p->osusbfind.szGroup) + ":" + p->osusbfind.szModelName + "@" +
                    p->osusbfind.szDevicefilename + p->osusbfind.szIpv4);
    }
    return v;
}

class PnpListProbe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test works below its own temporary directory, so its published devices do not mix
        // with those of other tests. The child processes are given the same path in order to meet
        // the parent there.
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
    }
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // The device stays published as long as the returned object lives, and destroying the object
    // withdraws it. Callers must therefore keep the result in a variable; reset() on it is how the
    // tests unplug a device.
    static std::unique_ptr<COsUsbPnpList> Publish(const TqvListDevice& a_device)
    {
        std::string strText = TqvPnpDevice(a_device);
        return std::unique_ptr<COsUsbPnpList>(COsUsbPnpList::Create(nullptr, strText.c_str(), nullptr));
    }

    TqvTempDir m_tempdir;
};

TEST_F(PnpListProbe, PublishedDevicesAreParsedCheckedAndOrdered)
{
    TqvListDevice deviceNoFile = Usb("S100", 0x1001, 1);
    deviceNoFile.strDevicefilename.clear();
    TqvListDevice deviceNoWire = Usb("S100", 0x1001, 1);
    deviceNoWire.strWire.clear();
    deviceNoWire.strDevicefilename.clear();
    TqvListDevice deviceNoSerial = Ether("N300", 0x1003, "10.0.0.3", "");
    TqvListDevice deviceStatic("staticip", "", "N300", 0x4a9, 0x1003);
    // Has both a name and an address, so nothing needs to be looked up. The next device has the
    // name alone and depends on net.list.
    deviceStatic.strIpdns = "scanner.example";
    deviceStatic.strIpv4 = "10.0.0.9";
    TqvListDevice deviceByName("staticip", "", "N300", 0x4a9, 0x1003);
    deviceByName.strIpdns = "scanner.example"; // in the service's net.list below
    TqvListDevice deviceVid = Usb("S100", 0x1001, 1);
    deviceVid.u32Vid = 0;
    TqvListDevice devicePid = Usb("S100", 0x1001, 1);
    devicePid.u32Pid = 0x10000; // the low 16 bits are 0
    TqvListDevice deviceLong = Usb("S100", 0x1001, 1);
    // Makes the device's text more than 5000 bytes long, which is too long to be accepted; only
    // its beginning may show up in the log.
    deviceLong.strExtra = "<mfg>" + std::string(5000, 'm') + "</mfg>";
    TqvListDevice devicePort = Ether("N300", 0x1003, "10.0.0.4");
    devicePort.strLockPortOut = "70000";
    std::vector<TqvListDevice> vdeviceMany;
    std::vector<std::string> vstrMany;
    // The table holds 32 devices, so the entry with number 32 is the one expected to be left out.
    for (int ii = 0; ii < 33; ++ii)
    {
        vdeviceMany.push_back(Usb("S100", 0x1001, ii, ("SN" + std::to_string(ii)).c_str()));
        if (ii < 32)
        {
            vstrMany.push_back("models:S100@\\\\.\\Usbscan" + std::to_string(ii));
        }
    }
    struct Case
    {
        const char* szWhat;
        std::vector<TqvListDevice> vdevice;
        EOSSTS eosstsExpected;
        std::vector<std::string> vstrFound;
        std::vector<std::string> vstrLog;
    };
    // The result and the found table are checked separately, because Probe succeeds only with a
    // device of the "models" group. In "missing values" the static N300 does get into the table,
    // but its group is empty, so the result is still OS_STS_NOSUCHNODE. The first case lists the
    // flatbed before S100 to show that the order in the table comes from the group and not from
    // the text.
    const Case acase[] = {
        {"flatbeds after models, an unknown device kept and never chosen",
         {Usb("F200", 0x1002, 2), Usb("S100", 0x1001, 1), Usb("X", 0x2000, 3)},
         OS_STS_SUCCESS,
         {"models:S100@\\\\.\\Usbscan1", "flatbed:F200@\\\\.\\Usbscan2", ":X@\\\\.\\Usbscan3"},
         {}},
        {"missing values",
         {deviceNoFile, deviceNoWire, deviceNoSerial, deviceStatic},
         OS_STS_NOSUCHNODE,
         {":N300@10.0.0.9"},
         {"usbpnp>>> Missing devicefilename...<", "usbpnp>>> Missing serialnumber...<"}},
        {"zero ids", {deviceVid, devicePid}, OS_STS_NOSUCHNODE, {}, {"usbpnp>>> vid is zero", "usbpnp>>> pid is zero"}},
        {"hostile values",
         {Usb("S100", 0x1001, 1), Ether("N300", 0x1003, "10.0.0.300"), devicePort, deviceLong},
         OS_STS_SUCCESS,
         {"models:S100@\\\\.\\Usbscan1"},
         {"malformed device (address)", "malformed device (port)", "bytes)...<<wire>usb</wire>"}},
        {"33 devices", vdeviceMany, OS_STS_SUCCESS, vstrMany, {"found table is full (32), device left out"}},
        {"a static address by name", {deviceByName}, OS_STS_NOSUCHNODE, {":N300@10.9.8.7"}, {}},
    };
    char szNetList[512];
    OsUsbListsFile(szNetList, sizeof(szNetList), "net.list", false, true);
    TqvWriteFile(szNetList, "<devicelist><device><ether><mdnsname>scanner.example</mdnsname><ipv4>10.9.8.7</ipv4>"
                            "</ether></device></devicelist>");
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture;
        COsUsbProbePnpList probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
        std::string strText = Published(c.vdevice);
        // A hostile text never gets into the log whole.
        strText += "<device><wire>usb</wire>" + std::string(300, 'x') + "TAIL</device>";
        // ProbeText is handed the text directly, so no device needs to be published. The device
        // appended to each case has a wire but no ids and never appears among the found ones. Its
        // closing TAIL lies behind 300 filler bytes, so a log cut at 256 bytes cannot reach it.
        EXPECT_EQ(probe.ProbeText(strText.c_str()), c.eosstsExpected) << c.szWhat;
        EXPECT_EQ(Found(probe), c.vstrFound) << c.szWhat;
        for (const std::string& strLog : c.vstrLog)
        {
            EXPECT_TRUE(logcapture.Contains(strLog)) << c.szWhat << ": " << strLog << "\n" << logcapture.Text();
        }
        EXPECT_FALSE(logcapture.Contains("TAIL")) << c.szWhat << ": at most 256 bytes of a device are logged";
        // A device is chosen only when the probe succeeds, so the other cases have no chosen
        // record to look at.
        if (c.eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_EQ(probe.Chosen()->osusbfind.eosusbwire, OS_USBWIRE_USB);
            EXPECT_STREQ(probe.Chosen()->osusbfind.szGroup, "models");
            EXPECT_STREQ(probe.Chosen()->osusbfind.szDeviceType, "adf") << "the model's values are laid over";
        }
    }
    // The resolved name is the host too.
    COsUsbProbePnpList probe(nullptr, nullptr);
    // No models are registered with this probe: looking up the name does not depend on them.
    probe.ProbeText(Published({deviceByName}).c_str());
    OsUsbInfo* p = probe.GetFirstFound();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->osusbfind.szHost, "10.9.8.7");
    EXPECT_EQ(p->lProbeState, 0) << "parsed devices keep probe state 0";
}

// Runs in another process: publishes TQV_TEST_PROBETEXT in the slot file
// below TQV_TEST_PROBEROOT, says so, and stays until killed.
TEST(PnpListProbeChild, Publish)
{
    const char* szRoot = std::getenv("TQV_TEST_PROBEROOT");
    const char* szText = std::getenv("TQV_TEST_PROBETEXT");
    // In an ordinary run the variables are not set and the test is skipped; otherwise the endless
    // loop below would hang the whole test program.
    if (!szRoot || !szText)
    {
        GTEST_SKIP() << "runs only as the publishing child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    // Uses the parent's directory, so both processes work on the same slot file.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, szRoot);
    COsUsbPnpList* posusbpnplist = COsUsbPnpList::Create(nullptr, szText, nullptr);
    ASSERT_NE(posusbpnplist, nullptr);
    std::printf("published %u\n", posusbpnplist->m_u32OwnFirst);
    // Output to a pipe is buffered and this process never ends by itself. Without the flush the
    // parent would wait in vain for "published".
    std::fflush(stdout);
    // pause() returns after a handled signal, hence the loop. The publisher is never deleted,
    // because the device has to stay listed until the process is killed.
    for (;;)
    {
        pause();
    }
}

TEST_F(PnpListProbe, DevicesOfTwoOtherProcessesAreEnumeratedFlatbedsLast)
{
    // The flatbed is published first, and the second child starts only after the first has
    // reported. That S100 still comes first in the found table is thus due to the ordering by
    // group, not to the order of publishing.
    TqvChild childFlatbed("PnpListProbeChild.Publish",
                          {"TQV_TEST_PROBEROOT=" + m_tempdir.Path(),
                           "TQV_TEST_PROBETEXT=" + TqvPnpDevice(Usb("F200", 0x1002, 2, "FB"))});
    ASSERT_TRUE(childFlatbed.WaitFor("published", 30)) << childFlatbed.Output();
    TqvChild childModels("PnpListProbeChild.Publish",
                         {"TQV_TEST_PROBEROOT=" + m_tempdir.Path(),
                          "TQV_TEST_PROBETEXT=" + TqvPnpDevice(Usb("S100", 0x1001, 1, "MD"))});
    ASSERT_TRUE(childModels.WaitFor("published", 30)) << childModels.Output();

    COsUsbProbePnpList probe(nullptr, nullptr);
    ASSERT_TRUE(probe.IsOpen());
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    // Nothing is published between the rounds, so the second one fails if Probe reports only
    // changes.
    for (int iRound = 0; iRound < 2; ++iRound)
    {
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS) << "round " << iRound << ": a probe sees what is published, "
                                                 << "not only what changed";
        EXPECT_EQ(Found(probe),
                  (std::vector<std::string>{"models:S100@\\\\.\\Usbscan1", "flatbed:F200@\\\\.\\Usbscan2"}));
        EXPECT_STREQ(probe.GetFirst()->osusbfind.szSerialNumber, "MD");
    }
    // A publisher that ended leaves nothing behind.
    childModels.Kill(SIGKILL);
    // SIGKILL leaves the child no chance to withdraw its device, so the entry of a dead process
    // has to be passed over here. The flatbed is still found, but without a "models" device the
    // result is OS_STS_NOSUCHNODE.
    EXPECT_EQ(probe.Probe(), OS_STS_NOSUCHNODE);
    EXPECT_EQ(Found(probe), (std::vector<std::string>{"flatbed:F200@\\\\.\\Usbscan2"}));
}

TEST_F(PnpListProbe, OnlineFollowsTheDeviceFromUsbToTheNetworkAndBack)
{
    // Needed for the changes of wire below; without it the network entry would not count as the
    // open device.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEONLINEIGNOREWIRE, "1");
    auto ppublisherUsb = Publish(Usb("S100", 0x1001, 1));
    COsUsbProbePnpList probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_TRUE(probe.Online(&osusbfind, nullptr));
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_USB);

    // The device leaves USB and shows up on the network.
    auto ppublisherEther = Publish(Ether("S100", 0x1001, "10.0.0.5"));
    // The usb entry is withdrawn only after the network entry is there, so the device is listed on
    // at least one wire throughout the move.
    ppublisherUsb.reset();
    ASSERT_TRUE(probe.Online(&osusbfind, nullptr));
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_STREQ(osusbfind.szMdnsName, "S100._scanner._tcp.local");
    EXPECT_STREQ(osusbfind.szIpv4, "10.0.0.5");
    // The probe's own working record has moved to the new wire too, not just the copy handed to
    // the caller.
    EXPECT_EQ(probe.Work().eosusbwire, OS_USBWIRE_ETHER);
    // Emptied so that the wire must be filled in again, even by a call that finds nothing changed.
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    ASSERT_TRUE(probe.Online(&osusbfind, nullptr)) << "nothing changed: still there";
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER);

    // Back on USB, which ranks before the network.
    ppublisherUsb = Publish(Usb("S100", 0x1001, 4));
    ASSERT_TRUE(probe.Online(&osusbfind, nullptr));
    // The network entry is still published, so usb wins by rank. File number 4 instead of the
    // earlier 1 proves that the data come from the new entry.
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_STREQ(osusbfind.szDevicefilename, "\\\\.\\Usbscan4");

    // Gone from both.
    ppublisherUsb.reset();
    ppublisherEther.reset();
    EXPECT_FALSE(probe.Online(&osusbfind, nullptr));
    EXPECT_FALSE(probe.Online(&osusbfind, nullptr)) << "and stays gone";
}

TEST_F(PnpListProbe, OnlineMatchesOnlyItsOwnWireUnlessTold)
{
    // The ignore-wire key is not set in this test. The same move from usb to the network that
    // succeeds in the test above must therefore end with the device offline.
    auto ppublisherUsb = Publish(Usb("S100", 0x1001, 1));
    COsUsbProbePnpList probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    ASSERT_TRUE(probe.Online(nullptr, nullptr));
    auto ppublisherEther = Publish(Ether("S100", 0x1001, "10.0.0.5"));
    ppublisherUsb.reset();
    EXPECT_FALSE(probe.Online(nullptr, nullptr)) << "the network entry is another wire";
}

TEST_F(PnpListProbe, OnlineStartsFromTheChosenDeviceNotTheLastParsed)
{
    // The flatbed is published after S100, sorts behind it, and is the only one with resource
    // values. If the probe went on from the last parsed record, the serial "FB" or the resource
    // model "F200" would show up in the checks below.
    TqvListDevice deviceFlatbed = Usb("F200", 0x1002, 2, "FB");
    deviceFlatbed.strResourceModel = "F200";
    deviceFlatbed.strResourceType = "flatbedaccessory";
    deviceFlatbed.strResourceFile = "\\\\.\\Usbscan2";
    auto ppublisherModels = Publish(Usb("S100", 0x1001, 1, "MD"));
    auto ppublisherFlatbed = Publish(deviceFlatbed);
    COsUsbProbePnpList probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    ASSERT_STREQ(probe.Chosen()->osusbfind.szSerialNumber, "MD");
    EXPECT_STREQ(probe.Work().szSerialNumber, "MD");
    TqvLogCapture logcapture(1);
    // The first call starts from what Probe left behind, the second from what the first Online
    // call left; neither may drift to the flatbed.
    for (int ii = 0; ii < 2; ++ii)
    {
        OsUsbFind osusbfind{};
        ASSERT_TRUE(probe.Online(&osusbfind, nullptr));
        EXPECT_STREQ(osusbfind.szDevicefilename, "\\\\.\\Usbscan1");
        EXPECT_STREQ(osusbfind.szSerialNumber, "MD");
        EXPECT_STREQ(osusbfind.szResourceModelName, "") << "nothing of the other device";
    }
    EXPECT_FALSE(logcapture.Contains("changing device")) << logcapture.Text();
}

TEST_F(PnpListProbe, TheFrontWatchesTheSlotFileAndProbesOnTheOwnersNextWalk)
{
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    // The service mode is remembered beyond a single front, so it is reset before this one is
    // built and again at the end of the test.
    OsUsbScannerServiceModeResetForTest();
    auto ppublisherFirst = Publish(Usb("S100", 0x1001, 1, "A"));
    COsUsbProbe osusbprobe(nullptr, nullptr, false);
    ASSERT_EQ(osusbprobe.Kind(), OS_USBPROBE_PNPLIST);
    ASSERT_EQ(osusbprobe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osusbprobe.Probe(), OS_STS_SUCCESS);
    ASSERT_TRUE(osusbprobe.MonitorStart());
    EXPECT_FALSE(osusbprobe.IsDirty()) << "the watch's first call changes nothing";
    // This pointer into the found table is held while the second device is published. The watch
    // may only mark the front dirty; parsing at that moment would change the record under its
    // holder.
    OsUsbInfo* pFirst = osusbprobe.GetFirstFound();
    ASSERT_NE(pFirst, nullptr);
    // A copy, since comparing the record with itself later would prove nothing.
    const std::string strBefore = pFirst->osusbfind.szSerialNumber;

    auto ppublisherSecond = Publish(Usb("F200", 0x1002, 2, "B"));
    // Gives the watch up to 500 times 10 ms, or 5 s, and stops as soon as the flag is up. The
    // standard library's sleep is not shortened by the platform divisor, so this is real time.
    for (int ii = 0; ii < 500 && !osusbprobe.IsDirty(); ++ii)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(osusbprobe.IsDirty()) << "the watch saw the change";
    EXPECT_EQ(std::string(pFirst->osusbfind.szSerialNumber), strBefore)
        << "the table under the owner's pointer is left alone";
    // The owner's walk is where the postponed probe takes place: GetFirst sees the dirty flag,
    // probes again and clears it. From here on pFirst is not used any more, because the table may
    // have been refilled.
    ASSERT_NE(osusbprobe.GetFirst(), nullptr);
    EXPECT_FALSE(osusbprobe.IsDirty());
    std::vector<std::string> v;
    for (OsUsbInfo* p = osusbprobe.GetFirstFound(); p; p = osusbprobe.GetNextFound())
    {
        v.push_back(p->osusbfind.szSerialNumber);
    }
    EXPECT_EQ(v, (std::vector<std::string>{"A", "B"})) << "probed again on the owner's walk";
    OsUsbScannerServiceModeResetForTest();
}
} // namespace
