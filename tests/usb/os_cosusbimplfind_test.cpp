// Finding devices through the device object over the probes' sources: the
// pnp.list slot file, a family's ".pnp.list" and the service's "usb.list";
// group filtering, FindNext keeping the chosen device, the table walks,
// FillFind's version mapping and wire handling, the wire names, and Init in
// simulation with the family's device library.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfilelibrary.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Builds a usb record with vendor id 0x4a9. The number becomes the tail of the device file name,
// so 2 gives \\.\Usbscan2, which lets each published device have a name of its own.
TqvListDevice Usb(const char* a_szGroup, const char* a_szModel, uint32_t a_u32Pid, int a_iFile,
                  const char* a_szSerial)
{
    TqvListDevice device("usb", a_szGroup, a_szModel, 0x4a9, a_u32Pid);
    device.strDevicefilename = "\\\\.\\Usbscan" + std::to_string(a_iFile);
    device.strSerial = a_szSerial;
    // The group decides the device type: a flatbed is marked as an accessory, while a record of
    // another group keeps what the constructor gave it.
    if (std::strcmp(a_szGroup, "flatbed") == 0)
    {
        device.strDevicetype = "flatbedaccessory";
    }
    return device;
}

// The registered models: a usb "models" device, a usb flatbed, a network model.
std::vector<TqvListDevice> ModelDevices()
{
    // The order of this list matters: the model walk further down expects S100, F200, N300 exactly
    // as they stand here.
    TqvListDevice deviceN("ether", "models", "N300", 0x4a9, 0x1003);
    return {TqvListDevice("usb", "models", "S100", 0x4a9, 0x1001), Usb("flatbed", "F200", 0x1002, 0, ""), deviceN};
}

// The text handed to Init. With the flag set, the same list also asks for the new pnp list, which
// is how the first test steers the search to the family's file instead of the slot file.
std::string Models(bool a_blNewPnpList = false)
{
    std::string str = TqvDeviceList(ModelDevices());
    if (a_blNewPnpList)
    {
        // The element goes in directly behind the opening tag, so this relies on TqvDeviceList
        // writing that tag without attributes.
        str.insert(str.find("<devicelist>") + std::strlen("<devicelist>"), "<usenewpnplist>true</usenewpnplist>");
    }
    return str;
}

// What a found record says, for comparisons.
std::string Name(const OsUsbFind& a_osusbfind)
{
    // Model and serial number joined by a slash, such as "S100/A". The serial is what tells the
    // two published S100 devices apart.
    return std::string(a_osusbfind.szModelName) + "/" + a_osusbfind.szSerialNumber;
}

// Starts the services in a folder of the test's own and lends the tests unconfigured device
// objects, published devices and paths for list files. The tests reach into m_posusbimpl to
// compare the inner state with what the calls return.
class UsbObjectFind : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // This comes first because the settings below go through g_poscfg.
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        // The divisor is a global setting rather than part of a device object, so TearDown puts it
        // back to 1.
        OsPlatSleepSetDivisorForTest(1000);
        // The family name "acme" ties several places together: the first test writes
        // "acme.pnp.list", and the simulation test loads its libraries from the "acme/lib" folder
        // under the system directory set next.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, TQV_DEVICELIB_SYSTEM);
        OsUsbScannerServiceModeResetForTest();
    }
    void TearDown() override
    {
        // The published devices are given up while the services still run; left to the fixture's
        // destructor, they would go only after OsServicesStop.
        m_vpublisher.clear();
        OsUsbScannerServiceModeResetForTest();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    static std::unique_ptr<COsUsb> Make()
    {
        // Everything is null or zero here, since the wires, the device list and the simulation
        // text arrive later through Init, and one test needs an object that was never initialised.
        return std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                        0, nullptr, 0);
    }
    // Publishes each device in pnp.list as another process would.
    void Publish(const std::vector<TqvListDevice>& a_vdevice)
    {
        for (const TqvListDevice& device : a_vdevice)
        {
            const std::string strText = TqvPnpDevice(device);
            // The vector owns the created object and keeps it alive until TearDown, so the devices
            // stay published for the whole test.
            m_vpublisher.emplace_back(COsUsbPnpList::Create(nullptr, strText.c_str(), nullptr));
            ASSERT_NE(m_vpublisher.back(), nullptr);
        }
    }
    std::string ListsFile(const char* a_szName) const
    {
        char szFolder[512];
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        return std::string(szFolder) + "/" + a_szName;
    }

    // Declared before the publishers and therefore destroyed after them.
    TqvTempDir m_tempdir;
    std::vector<std::unique_ptr<COsUsbPnpList>> m_vpublisher;
};

// The flatbed stands first on purpose: a search for "models" has to step over it to reach S100/A,
// and S100/B behind it shows that the first match is taken and gives FindNext something to find.
const std::vector<TqvListDevice> g_vdevicePublished = {
    Usb("flatbed", "F200", 0x1002, 2, "F"),
    Usb("models", "S100", 0x1001, 1, "A"),
    Usb("models", "S100", 0x1001, 3, "B"),
};

// Runs each case with a fresh object while all three sources hold the same devices, so a case
// differs only in which source is consulted and which group is asked for. A null or empty group
// finds S100/A although F200/F was published first, so it acts like "models" and not like "any
// group". "Models" finds nothing, as the comparison heeds case.
TEST_F(UsbObjectFind, FindFirstTakesTheFirstDeviceOfTheGroupFromEachSource)
{
    struct Case
    {
        const char* szSource;
        const char* szGroup;
        EOSSTS eosstsExpected;
        const char* szFound;
    };
    const Case acase[] = {
        {"slot", "models", OS_STS_SUCCESS, "S100/A"}, {"slot", "flatbed", OS_STS_SUCCESS, "F200/F"},
        {"slot", "", OS_STS_SUCCESS, "S100/A"},       {"slot", nullptr, OS_STS_SUCCESS, "S100/A"},
        {"slot", "Models", OS_STS_NOSUCHNODE, ""},    {"family", "models", OS_STS_SUCCESS, "S100/A"},
        {"family", "flatbed", OS_STS_SUCCESS, "F200/F"}, {"family", "other", OS_STS_NOSUCHNODE, ""},
        {"usb", "models", OS_STS_SUCCESS, "S100/A"},
    };
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    Publish(g_vdevicePublished);
    TqvWriteFile(ListsFile("acme.pnp.list"), TqvDeviceList(g_vdevicePublished));
    TqvWriteFile(ListsFile("usb.list"), TqvDeviceList(g_vdevicePublished));
    for (const Case& c : acase)
    {
        // Needed in each round, because the mode is kept outside the device object and one case's
        // setting would otherwise reach the next.
        OsUsbScannerServiceModeResetForTest();
        const std::string strSource = c.szSource;
        // The "usb" case uses the same device list as the "slot" cases; what sets it apart is that
        // this library is loaded in the process while the probe runs.
        void* pvWia = strSource == "usb" ? dlopen(TQV_WIA_PATH, RTLD_NOW) : nullptr;
        auto posusb = Make();
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        // The family source is selected through the list's own text, by the element that Models
        // adds when its argument is true.
        ASSERT_EQ(posusb->Init(1, Models(strSource == "family").c_str(), nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbFind osusbfind{};
        EXPECT_EQ(posusb->FindFirst(&osusbfind, c.szGroup), c.eosstsExpected) << c.szSource << " " << c.szGroup;
        COsUsbImpl& r = *posusb->m_posusbimpl;
        if (c.eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_EQ(Name(osusbfind), c.szFound) << c.szSource << " " << c.szGroup;
            ASSERT_NE(r.m_posusbinfo, nullptr);
            EXPECT_EQ(Name(r.m_posusbinfo->osusbfind), c.szFound) << "the chosen device";
            // The caller's record carries the address of the inner record, not a copy, so it must
            // be the very object that was chosen.
            EXPECT_EQ(osusbfind.posusbinfo, r.m_posusbinfo) << "the handle for the open request";
            EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_USB);
            // The probe record's own values are merged over FillFind's.
            const int32_t lConnection = r.m_posusbinfo->osusbfind.eosusbconnection;
            // A value of 0 in the probe's record counts as unset and leaves FillFind's 1 standing;
            // a nonzero one wins, so 2 in the record is expected as 2 here.
            EXPECT_EQ(osusbfind.eosusbconnection, lConnection ? lConnection : 1) << c.szSource << " " << c.szGroup;
            EXPECT_EQ(r.m_blSimulation, 0);
        }
        else
        {
            // A search without a match must leave no chosen device behind.
            EXPECT_EQ(r.m_posusbinfo, nullptr) << c.szSource << " " << c.szGroup;
        }
        // The object goes before the library is unloaded, so it never outlives code it may have
        // found there.
        posusb.reset();
        if (pvWia)
        {
            dlclose(pvWia);
        }
    }
}

// Covers the order of calls: FindNext needs a FindFirst before it, then moves through the matches
// while the device chosen by FindFirst stays put, and both are refused once the device is open.
TEST_F(UsbObjectFind, FindNextWalksOnWithoutChangingTheChosenDevice)
{
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    Publish(g_vdevicePublished);
    auto posusb = Make();
    ASSERT_EQ(posusb->Init(1, Models().c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    TqvLogCapture logcapture;
    EXPECT_EQ(posusb->FindNext(&osusbfind, "models"), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> must call FindFirst first...")) << logcapture.Text();

    ASSERT_EQ(posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    const OsUsbInfo* posusbinfoChosen = posusb->m_posusbimpl->m_posusbinfo;
    // Seeded with FindFirst's result, so the list compared below holds the whole walk: S100/A from
    // here and S100/B from the loop.
    std::vector<std::string> v{Name(osusbfind)};
    EOSSTS eossts;
    while ((eossts = posusb->FindNext(&osusbfind, "models")) == OS_STS_SUCCESS)
    {
        v.push_back(Name(osusbfind));
        EXPECT_EQ(posusb->m_posusbimpl->m_posusbinfo, posusbinfoChosen);
    }
    // Running out of devices has its own status, distinct from the OS_STS_FAILURE given for a call
    // out of order.
    EXPECT_EQ(eossts, OS_STS_NOSUCHNODE);
    EXPECT_EQ(v, (std::vector<std::string>{"S100/A", "S100/B"}));
    // The pointer was compared in the loop; this checks that the record behind it was not
    // overwritten with S100/B either.
    EXPECT_EQ(Name(posusb->m_posusbimpl->m_posusbinfo->osusbfind), "S100/A");

    // Set by hand, as no device is really opened. It goes back to 0 at the end so that the
    // destructor does not meet an object that claims to be open.
    posusb->m_posusbimpl->m_lIsOpen = 1;
    // Drops the earlier messages, so the count of 2 below stands for one refusal from each of the
    // two calls.
    logcapture.Clear();
    EXPECT_EQ(posusb->FindNext(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(logcapture.Count("usb>>> device is already open..."), 2u) << logcapture.Text();
    posusb->m_posusbimpl->m_lIsOpen = 0;
}

TEST_F(UsbObjectFind, TheModelAndFoundWalksCoverTheProbesTables)
{
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    Publish(g_vdevicePublished);
    auto posusb = Make();
    ASSERT_EQ(posusb->Init(1, Models().c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    std::vector<std::string> vModels;
    // The registered models can be walked straight after Init, with no FindFirst before it.
    for (EOSSTS e = posusb->FindFirstModel(&osusbfind); e == OS_STS_SUCCESS; e = posusb->FindNextModel(&osusbfind))
    {
        vModels.push_back(osusbfind.szModelName);
        EXPECT_EQ(osusbfind.eosusbconnection, 2) << "a registered model is not connected";
    }
    EXPECT_EQ(vModels, (std::vector<std::string>{"S100", "F200", "N300"}));
    // Asking again past the end gives the same status instead of starting over.
    EXPECT_EQ(posusb->FindNextModel(&osusbfind), OS_STS_NOSUCHNODE);

    // Runs the search whose results the found walk then reads.
    ASSERT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_SUCCESS);
    std::vector<std::string> vFound;
    for (EOSSTS e = posusb->FindFirstFound(&osusbfind); e == OS_STS_SUCCESS; e = posusb->FindNextFound(&osusbfind))
    {
        vFound.push_back(Name(osusbfind));
    }
    // All three published devices are there, the flatbed too, although the search itself settles
    // on the "models" group: the walk does not filter. Only the number is checked, not the order.
    EXPECT_EQ(vFound.size(), 3u);
    EXPECT_EQ(posusb->FindFirstFound(nullptr), OS_STS_FAILURE);
}

// Feeds FillFind hand-made records, so neither Init nor a probe is needed.
TEST_F(UsbObjectFind, FillFindMapsVersionsAndWires)
{
    auto posusb = Make();
    COsUsbImpl& r = *posusb->m_posusbimpl;
    struct Case
    {
        // A plain integer, so that the wire and the pipe constants can share one column; it is
        // cast when the record is filled.
        int32_t eosusbwire;
        uint32_t u32Version;
        // States 2 and 3 are reported as connection 1, state 1 as connection 2.
        int32_t lProbeState;
        // On the USB wire the version is brought down to a known step: 0x110 becomes 0x101, 0x250
        // becomes 0x200 and 0x310 becomes 0x300. On other wires it is 0, even where the record
        // holds 0x200.
        uint32_t u32Version_expected;
        bool blHost;
        bool bl1394;
        int32_t lConnection;
        // The name is made from the record's raw version, not the mapped one, and only exact
        // values have a name: 0x110 is 272 in decimal, hence "USBSCAN/UNKNOWN(272)" although its
        // mapped version is 0x101.
        const char* szWireName;
    };
    const Case acase[] = {
        {OS_USBWIRE_USB, 0x100, 2, 0x101, false, false, 1, "USBSCAN/1.0"},
        {OS_USBWIRE_USB, 0x110, 2, 0x101, false, false, 1, "USBSCAN/UNKNOWN(272)"},
        {OS_USBWIRE_USB, 0x200, 3, 0x200, false, false, 1, "USBSCAN/2.0"},
        {OS_USBWIRE_USB, 0x250, 1, 0x200, false, false, 2, "USBSCAN/UNKNOWN(592)"},
        {OS_USBWIRE_USB, 0x310, 2, 0x300, false, false, 1, "USBSCAN/UNKNOWN(784)"},
        {OS_USBWIRE_USB, 0x300, 2, 0x300, false, false, 1, "USBSCAN/3.0"},
        {OS_USBWIRE_ETHER, 0x200, 2, 0, true, false, 1, "ETHER"},
        {OS_USBWIRE_WIFI, 0, 2, 0, true, false, 1, "WIFI"},
        {OS_USBPIPE_STATICIP, 0, 1, 0, true, false, 2, "STATICIP"},
        {OS_USBPIPE_1394, 0x200, 2, 0, false, true, 1, "UNKNOWN(8)"},
    };
    for (const Case& c : acase)
    {
        OsUsbInfo osusbinfo{};
        osusbinfo.osusbfind.eosusbwire = static_cast<eosusbwire>(c.eosusbwire);
        osusbinfo.osusbfind.eosusbversion = c.u32Version;
        osusbinfo.osusbfind.lVid = 0x4a9;
        osusbinfo.osusbfind.lPid = 0x1001;
        // Each record gets both a host and 1394 data, so the wire alone decides which of them may
        // reach the caller.
        std::strcpy(osusbinfo.osusbfind.szHost, "host.example");
        std::memset(osusbinfo.osusbfind.ab1394, 0x11, sizeof(osusbinfo.osusbfind.ab1394));
        std::strcpy(osusbinfo.osusbfind.szModelName, "S100");
        std::strcpy(osusbinfo.osusbfind.szMdnsName, "S100._scanner._tcp.local");
        std::strcpy(osusbinfo.osusbfind.szFlatbedIntegrated, "yes");
        osusbinfo.lProbeState = c.lProbeState;
        OsUsbFind osusbfind{};
        // The target starts with leftovers, because a field that does not belong to the wire must
        // be cleared, not merely left alone.
        std::strcpy(osusbfind.szHost, "stale");
        std::memset(osusbfind.ab1394, 0x22, sizeof(osusbfind.ab1394));
        ASSERT_EQ(r.FillFind(&osusbfind, &osusbinfo), OS_STS_SUCCESS);
        EXPECT_EQ(osusbfind.eosusbversion, c.u32Version_expected) << c.szWireName;
        EXPECT_EQ(osusbfind.lVid, 0x4a9u);
        EXPECT_EQ(osusbfind.posusbinfo, &osusbinfo);
        EXPECT_STREQ(osusbfind.szHost, c.blHost ? "host.example" : "") << c.szWireName;
        // Looks at the last byte of the 256: 0x11 means copied through to the end, 0 means
        // cleared, and 0x22 would be the leftover.
        EXPECT_EQ(osusbfind.ab1394[255], c.bl1394 ? 0x11 : 0) << c.szWireName;
        EXPECT_EQ(osusbfind.eosusbconnection, c.lConnection) << c.szWireName;
        EXPECT_STREQ(osusbfind.szMdnsName, "S100._scanner._tcp.local");
        EXPECT_STREQ(osusbfind.szFlatbedIntegrated, "yes");
        EXPECT_STREQ(posusb->GetWireName(&osusbinfo), c.szWireName);
    }
    TqvLogCapture logcapture;
    OsUsbInfo osusbinfoOdd{};
    // A wire value that FillFind does not know is logged but is no failure; only a null argument
    // is.
    osusbinfoOdd.osusbfind.eosusbwire = static_cast<eosusbwire>(3);
    OsUsbFind osusbfind{};
    EXPECT_EQ(r.FillFind(&osusbfind, &osusbinfoOdd), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("unrecognized eosusbwire...3")) << logcapture.Text();
    EXPECT_EQ(r.FillFind(nullptr, &osusbinfoOdd), OS_STS_FAILURE);
    EXPECT_EQ(r.FillFind(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("a_posusbinfo is null...")) << logcapture.Text();
    EXPECT_STREQ(posusb->GetWireName(nullptr), "WIRE-???") << "no record and no chosen device";
}

// The returned pointer leads to text formatted on demand, so two threads asking the same object
// must not share one buffer.
TEST_F(UsbObjectFind, FormattedWireNamesBelongToTheirThread)
{
    auto posusb = Make();
    OsUsbInfo osusbinfoA{};
    osusbinfoA.osusbfind.eosusbwire = OS_USBPIPE_1394;
    OsUsbInfo osusbinfoB{};
    osusbinfoB.osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbinfoB.osusbfind.eosusbversion = 0x123;
    const char* szA = posusb->GetWireName(&osusbinfoA);
    std::string strB;
    // The name is copied into a string inside the thread, since storage belonging to a thread ends
    // with it.
    std::thread thread([&] { strB = posusb->GetWireName(&osusbinfoB); });
    thread.join();
    // Read only after the other thread has formatted its own name; with a shared buffer this would
    // now say "USBSCAN/UNKNOWN(291)", 291 being 0x123.
    EXPECT_STREQ(szA, "UNKNOWN(8)") << "another thread's name does not overwrite this one";
    EXPECT_EQ(strB, "USBSCAN/UNKNOWN(291)");
}

TEST_F(UsbObjectFind, AFailedRegistrationIsTriedAgainByTheNextInit)
{
    // The registry probe refuses a device list with an unknown group; the
    // copy is dropped, so a later Init with a good list registers it.
    TqvScopedEnv env("TQV_FORCEPROBE", "0");
    auto posusb = Make();
    TqvLogCapture logcapture;
    TqvListDevice deviceBad("usb", "nosuchgroup", "S100", 0x4a9, 0x1001);
    EXPECT_EQ(posusb->Init(1, TqvDeviceList({deviceBad}).c_str(), nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> RegisterDevicesForProbe failed...")) << logcapture.Text();
    // Null marks "nothing registered yet", which is what allows the next Init to try again.
    EXPECT_EQ(posusb->m_posusbimpl->m_szDeviceList, nullptr);
    ASSERT_EQ(posusb->Init(1, Models().c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_NE(posusb->m_posusbimpl->m_szDeviceList, nullptr);
    EXPECT_EQ(std::string(posusb->m_posusbimpl->m_szDeviceList), Models());
    OsUsbFind osusbfind{};
    ASSERT_EQ(posusb->FindFirstModel(&osusbfind), OS_STS_SUCCESS);
    EXPECT_STREQ(osusbfind.szModelName, "S100");

    // Once recorded, a later list is ignored.
    EXPECT_EQ(posusb->Init(2, TqvDeviceList({deviceBad}).c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    // The bad list would be refused if it were read, so the success above and the unchanged text
    // show that it was not. The wires are still taken from the later call, hence 2.
    EXPECT_EQ(std::string(posusb->m_posusbimpl->m_szDeviceList), Models());
    EXPECT_EQ(posusb->m_posusbimpl->m_lWires, 2);
}

// Init is given a file object whose library may supply the simulation callback; the cases are a
// library with that function, one without it, and no library at all.
TEST_F(UsbObjectFind, SimulationTakesTheCallbackOfTheDeviceLibrary)
{
    struct Case
    {
        const char* szLibrary; // null: a file object without library
        EOSSTS eosstsExpected;
        const char* szLog;
    };
    const Case acase[] = {
        {"device", OS_STS_SUCCESS, nullptr},
        {"deviceevent", OS_STS_FAILURE, "usb>>> SimulationCallback not found..."},
        {nullptr, OS_STS_FAILURE, "usb>>> osfile provided, but no library loaded..."},
    };
    TqvScopedEnv env("TQV_FORCEPROBE", "1");
    for (const Case& c : acase)
    {
        OsUsbScannerServiceModeResetForTest();
        auto posusb = Make();
        // Declared after posusb and so destroyed before it at the end of the round, which is why
        // posusb is reset explicitly below: it holds a pointer into this library.
        COsFile osfile;
        if (c.szLibrary)
        {
            const std::string strPath = std::string(TQV_DEVICELIB_SYSTEM) + "/acme/lib/" + c.szLibrary + ".so";
            ASSERT_EQ(osfile.SharedLibraryLoad(strPath.c_str(), OS_FILEOPEN_CREATE, nullptr, 0), OS_STS_SUCCESS)
                << strPath;
        }
        TqvLogCapture logcapture;
        EXPECT_EQ(posusb->Init(3, Models().c_str(), "<simulation>once</simulation>", &osfile), c.eosstsExpected)
            << (c.szLibrary ? c.szLibrary : "(none)");
        COsUsbImpl& r = *posusb->m_posusbimpl;
        EXPECT_EQ(r.m_lWires, 3) << "the wires are recorded before the library is looked at";
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
            // The table is flat, with one row per pipe and one column per kind, so the index is
            // pipe times kinds plus kind. Pipe 1 would be filled on success and must stay empty
            // here.
            EXPECT_EQ(r.m_apfnCallback[1 * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION], nullptr);
        }
        else
        {
            // Looked up a second time to learn the address the table entries should hold.
            void* pvProc = osfile.SharedLibraryGetProc("SimulationCallback", OS_LIBRARY_HELD, 1);
            ASSERT_NE(pvProc, nullptr);
            for (int iPipe = 0; iPipe < OS_USBCALLBACK_ROWS; ++iPipe)
            {
                // The callback is entered for pipes 1 to 12 only; row 0 and any row past 12 stay
                // null.
                const bool blSet = iPipe >= 1 && iPipe <= 12;
                EXPECT_EQ(reinterpret_cast<void*>(r.m_apfnCallback[iPipe * OS_USBCALLBACK_KINDS + 5]),
                          blSet ? pvProc : nullptr)
                    << "pipe " << iPipe;
                EXPECT_EQ(r.m_apvCallbackArg[iPipe * OS_USBCALLBACK_KINDS + 5], nullptr);
            }
            OsUsbFind osusbfind{};
            ASSERT_EQ(posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
            // This test publishes nothing, so the S100 found must come from the simulation; its
            // file number 999 also differs from the 1 to 3 of the published devices.
            EXPECT_EQ(r.m_blSimulation, 1);
            EXPECT_STREQ(osusbfind.szModelName, "S100");
            EXPECT_STREQ(osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
        }
        posusb.reset();
    }
}
} // namespace
