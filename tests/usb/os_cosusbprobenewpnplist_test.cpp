// The probe over the scanner service's "usb.list" and a family's
// ".pnp.list": enumeration from fixture lists (hostile entries and a list
// longer than the table included), the bounded waits, the simulation road
// through the front, and the presence check of both variants.
#include "os_coscfg.h"
#include "os_cosusbprobe.h"
#include "os_cosusbprobenewpnplist.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// Every fixture device has the vendor id 0x4a9, so entries are told apart by group, product id and
// wire. A case that leaves the serial out gets "SN1", which several devices of one list may then
// share.
TqvListDevice Usb(const char* a_szGroup, const char* a_szModel, uint32_t a_u32Pid, const std::string& a_strFile,
                  const char* a_szSerial = "SN1")
{
    TqvListDevice device("usb", a_szGroup, a_szModel, 0x4a9, a_u32Pid);
    device.strDevicefilename = a_strFile;
    device.strSerial = a_szSerial;
    return device;
}

TqvListDevice Ether(const char* a_szGroup, const char* a_szModel, uint32_t a_u32Pid, const char* a_szIpv4)
{
    TqvListDevice device("ether", a_szGroup, a_szModel, 0x4a9, a_u32Pid);
    device.strIpv4 = a_szIpv4;
    device.strSerial = "SN9";
    // The mDNS name is built from the model: "N300" gives "N300._scanner._tcp.local".
    device.strMdnsname = std::string(a_szModel) + "._scanner._tcp.local";
    return device;
}

// The literal is escaped, so Scan(7) is the text \\.\Usbscan7. This is the only form of device
// file that the cases here expect to be accepted.
std::string Scan(int a_i)
{
    return "\\\\.\\Usbscan" + std::to_string(a_i);
}

// The registered models: two usb models and a network one.
std::string Models()
{
    // Ether() fills in a serial number and an mDNS name, which belong to one real device. A
    // registered model stands for a kind of device, so both are emptied again, and the usb models
    // pass an empty file and serial for the same reason.
    TqvListDevice deviceEther = Ether("models", "N300", 0x1003, "");
    deviceEther.strSerial.clear();
    deviceEther.strMdnsname.clear();
    return TqvDeviceList({Usb("models", "S100", 0x1001, "", ""), Usb("models", "S200", 0x1002, "", ""), deviceEther});
}

std::string Name(const OsUsbInfo* a_posusbinfo)
{
    return std::string(a_posusbinfo->osusbfind.szModelName) + "@" + a_posusbinfo->osusbfind.szDevicefilename +
           a_posusbinfo->osusbfind.szIpv4;
}

// The order in SetUp matters: the services have to run before g_poscfg is used, and the root and
// model directory have to be set before the lists folder is asked for, since it is derived from
// them.
class ServiceListProbe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // Shortens the platform sleeps a thousandfold, so a wait of ten seconds takes about ten
        // milliseconds.
        OsPlatSleepSetDivisorForTest(1000);
        ASSERT_EQ(g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, m_tempdir.Path().c_str()),
                  OS_STS_SUCCESS);
        // The model directory also names the family's list: "acme" leads to "acme.pnp.list", the
        // file the tests below write.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        char szFolder[512];
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        // With an empty folder the helpers below would build paths such as "/usb.list" at the file
        // system's root, so the test stops here instead.
        ASSERT_NE(szFolder[0], 0);
        m_strFolder = szFolder;
    }
    void TearDown() override
    {
        // The divisor is held outside the fixture and would carry over to later tests of the same
        // process.
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Replaces the list as a whole. A device missing from the new vector is therefore no longer
    // listed, which the Online tests use to unplug one.
    void Write(const char* a_szName, const std::vector<TqvListDevice>& a_vdevice) const
    {
        TqvWriteFile(m_strFolder + "/" + a_szName, TqvDeviceList(a_vdevice));
    }
    std::string Path(const char* a_szName) const { return m_strFolder + "/" + a_szName; }

    TqvTempDir m_tempdir;
    std::string m_strFolder;
};

TEST_F(ServiceListProbe, UsbListEnumeration)
{
    struct Case
    {
        const char* szWhat;
        std::vector<TqvListDevice> vdevice;
        EOSSTS eosstsExpected;
        std::vector<std::string> vstrFound; // the found walk
        // Null when the case expects no particular message.
        const char* szLog;
    };
    std::vector<TqvListDevice> vdeviceMany;
    std::vector<std::string> vstrMany;
    // One device more than the table's 32 places. Files 0 to 31 are expected back in list order,
    // and \\.\Usbscan32 is the one left out. Each entry has its own file and serial, so none can
    // pass for a repetition of another.
    for (int ii = 0; ii < 33; ++ii)
    {
        vdeviceMany.push_back(Usb("models", "S100", 0x1001, Scan(ii), ("SN" + std::to_string(ii)).c_str()));
        if (ii < 32)
        {
            vstrMany.push_back("S100@" + Scan(ii));
        }
    }
    // In the first case F1 has a registered product id but the wrong group, and X has the right
    // group but the unregistered id 0x2000, so neither is found. In the second, N300 is registered
    // for the network, which usb.list does not serve, and S100 is registered for usb but listed on
    // ether. In the third, one file name goes on after its number and the other has a different
    // form altogether; the valid S200 behind them must still be found and chosen.
    const Case acase[] = {
        {"two models devices among others",
         {Usb("models", "S100", 0x1001, Scan(0)), Usb("flatbed", "F1", 0x1001, Scan(5)),
          Usb("models", "S200", 0x1002, Scan(1)), Usb("models", "X", 0x2000, Scan(2))},
         OS_STS_SUCCESS,
         {"S100@" + Scan(0), "S200@" + Scan(1)},
         nullptr},
        {"a network model and a usb model listed on another wire",
         {Ether("models", "N300", 0x1003, "10.0.0.3"), Ether("models", "S100", 0x1001, "10.0.0.4")},
         OS_STS_NOSUCHNODE,
         {},
         "failed to find a device in the 'models' group"},
        {"a hostile device file",
         {Usb("models", "S100", 0x1001, Scan(0) + "&x"), Usb("models", "S100", 0x1001, "/dev/sda"),
          Usb("models", "S200", 0x1002, Scan(7))},
         OS_STS_SUCCESS,
         {"S200@" + Scan(7)},
         "malformed device (device file)"},
        {"33 devices", vdeviceMany, OS_STS_SUCCESS, vstrMany, "found table is full (32), device left out"},
        {"an empty list", {}, OS_STS_NOSUCHNODE, {}, "LinkIsEmpty is true"},
    };
    for (const Case& c : acase)
    {
        // Made anew for each case, so a message logged by an earlier case cannot satisfy the check
        // of a later one.
        TqvLogCapture logcapture;
        Write("usb.list", c.vdevice);
        COsUsbProbeNewPnpList probe(Path("usb.list").c_str());
        // The constructor receives nothing but the path, so the kind of list has to follow from
        // that.
        ASSERT_TRUE(probe.IsUsbList());
        // Registration comes before Probe because listed devices are matched against the
        // registered models.
        ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
        EXPECT_EQ(probe.Probe(), c.eosstsExpected) << c.szWhat;
        std::vector<std::string> vstrFound;
        for (OsUsbInfo* p = probe.GetFirstFound(); p; p = probe.GetNextFound())
        {
            // State 2 marks a record in the found walk; registered models carry state 1, as the
            // next test checks.
            EXPECT_EQ(p->lProbeState, 2);
            vstrFound.push_back(Name(p));
        }
        EXPECT_EQ(vstrFound, c.vstrFound) << c.szWhat;
        if (!c.vstrFound.empty())
        {
            EXPECT_EQ(Name(probe.Chosen()), c.vstrFound[0]) << c.szWhat;
            // The first found device is the chosen one, and GetFirst hands out that very record:
            // the pointers are compared, not the contents.
            OsUsbInfo* p = probe.GetFirst();
            EXPECT_EQ(p, probe.Chosen()) << c.szWhat;
        }
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szWhat << "\n" << logcapture.Text();
        }
    }
}

TEST_F(ServiceListProbe, TheUsbListKeepsOnlyUsbModelsTheFamilyListAll)
{
    struct Case
    {
        const char* szFile;
        std::vector<std::string> vstrModels;
    };
    // The same three models are registered with both probes. N300 is a network model, so usb.list
    // drops it while the family list keeps it.
    const Case acase[] = {
        {"usb.list", {"S100", "S200"}},
        {"acme.pnp.list", {"S100", "S200", "N300"}},
    };
    for (const Case& c : acase)
    {
        // Probe is never called here and no list file is written: the model walk is filled by
        // registration alone.
        COsUsbProbeNewPnpList probe(Path(c.szFile).c_str());
        ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
        std::vector<std::string> v;
        for (OsUsbInfo* p = probe.GetFirstModel(); p; p = probe.GetNextModel())
        {
            EXPECT_EQ(p->lProbeState, 1);
            EXPECT_EQ(p->osusbfind.eosusbconnection, 2);
            v.push_back(p->osusbfind.szModelName);
        }
        EXPECT_EQ(v, c.vstrModels) << c.szFile;
    }
}

TEST_F(ServiceListProbe, AMissingUsbListIsAwaitedTenSecondsLoggedOnce)
{
    TqvLogCapture logcapture;
    COsUsbProbeNewPnpList probe(Path("usb.list").c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    // The file is never written, so Probe runs through its whole wait. Nominally that is 10 s,
    // with the divisor about 10 ms; the limit of 5 s leaves room for a slow machine and still
    // fails if the sleeps are not shortened.
    int64_t i64Start = OsPlatMonotonicNs();
    EXPECT_EQ(probe.Probe(), OS_STS_NOSUCHNODE);
    EXPECT_LT(OsPlatMonotonicNs() - i64Start, 5'000'000'000) << "the wait is bounded";
    EXPECT_EQ(logcapture.Count("waiting for the usb.list file show up..."), 1u) << "logged once\n" << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("no usb.list after 10 s..."));
}

TEST_F(ServiceListProbe, TheFrontChoosesTheListAndSimulates)
{
    struct Case
    {
        const char* szOptions;
        const char* szChosen;
        const char* szLog;
    };
    // With "once" the first registered model is taken. With "true" a model named in mdl is taken
    // if it is registered, as S200 is; an unknown name such as Z9 falls back to the first model,
    // S100.
    const Case acase[] = {
        {"<simulation>once</simulation>", "S100", "simulation is 'once': first model found is <S100>"},
        {"<simulation>true</simulation><mdl>S200</mdl>", "S200", "simulation model requested and found is <S200>"},
        {"<simulation>true</simulation><mdl>Z9</mdl>", "S100",
         "simulation model <Z9> requested and NOT found; defaulting to model <S100>"},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture(1);
        // The front is given only the kind of list and works out the path from the configuration.
        // No list file is written in this test, so a successful Probe can come only from the
        // simulation.
        COsUsbProbe osusbprobe(nullptr, nullptr, OS_USBPROBE_FAMILYLIST);
        ASSERT_EQ(osusbprobe.Kind(), OS_USBPROBE_FAMILYLIST);
        EXPECT_STREQ(osusbprobe.m_posusbprobenewpnplist->Path(), Path("acme.pnp.list").c_str())
            << "the readers' folder is the writers' folder";
        ASSERT_EQ(osusbprobe.RegisterDevicesForProbe(Models().c_str(), c.szOptions), OS_STS_SUCCESS);
        EXPECT_TRUE(osusbprobe.IsSimulation());
        ASSERT_EQ(osusbprobe.Probe(), OS_STS_SUCCESS) << c.szOptions;
        OsUsbInfo* p = osusbprobe.GetFirst();
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->osusbfind.szModelName, c.szChosen);
        // The simulated device has a fixed device file instead of one from a list, and it is the
        // only device, so the walk ends after it.
        EXPECT_STREQ(p->osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
        EXPECT_EQ(osusbprobe.GetNext(), nullptr);
        EXPECT_TRUE(osusbprobe.Online(nullptr, nullptr)) << "a simulated device is always there";
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
    }
    COsUsbProbe osusbprobeUsb(nullptr, nullptr, OS_USBPROBE_USBLIST);
    ASSERT_EQ(osusbprobeUsb.Kind(), OS_USBPROBE_USBLIST);
    EXPECT_STREQ(osusbprobeUsb.m_posusbprobenewpnplist->Path(), Path("usb.list").c_str());
}

TEST_F(ServiceListProbe, OnlineFollowsTheListedDevice)
{
    for (const char* szFile : {"usb.list", "acme.pnp.list"})
    {
        // Both devices are registered and S100 comes first, so S100 is the one chosen. Removing it
        // afterwards shows how the variants differ: usb.list looks for the chosen device, the
        // family list is content with another one.
        Write(szFile, {Usb("models", "S100", 0x1001, Scan(0), "A1"), Usb("models", "S200", 0x1002, Scan(1), "B2")});
        COsUsbProbeNewPnpList probe(Path(szFile).c_str());
        ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS) << szFile;
        OsUsbFind osusbfind{};
        EXPECT_TRUE(probe.Online(&osusbfind, nullptr)) << szFile;
        EXPECT_STREQ(osusbfind.szModelName, "S100") << szFile;

        Write(szFile, {Usb("models", "S200", 0x1002, Scan(1), "B2")});
        // Cleared so that S200 below can only have been written by the second call, not left over
        // from the first.
        std::memset(&osusbfind, 0, sizeof(osusbfind));
        bool blOnline = probe.Online(&osusbfind, nullptr);
        if (probe.IsUsbList())
        {
            EXPECT_FALSE(blOnline) << "the chosen device is no longer listed";
        }
        else
        {
            EXPECT_TRUE(blOnline) << "the family list holds a device";
            EXPECT_STREQ(osusbfind.szModelName, "S200");
        }

        // Started only now, so the count covers the single Online call after the file is gone. For
        // usb.list the read is tried ten times before the device counts as absent, for the family
        // list once.
        TqvLogCapture logcapture;
        std::filesystem::remove(Path(szFile));
        EXPECT_FALSE(probe.Online(&osusbfind, nullptr)) << szFile;
        EXPECT_EQ(logcapture.Count("OsFileReadFile failed"), probe.IsUsbList() ? 10u : 1u) << szFile;
    }
}

TEST_F(ServiceListProbe, TheFamilyListKeepsTheOpenDeviceStateOfItsWire)
{
    Write("acme.pnp.list", {Usb("models", "S100", 0x1001, Scan(0), "A1")});
    COsUsbProbeNewPnpList probe(Path("acme.pnp.list").c_str());
    ASSERT_EQ(probe.RegisterDevicesForProbe(Models().c_str(), nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    OsUsbInfo* p = probe.GetFirstFound();
    ASSERT_NE(p, nullptr);
    // Only the address of this variable matters: it is recognisable and differs from the null a
    // fresh record has.
    int iMarker = 0;
    p->apossocket[3] = &iMarker; // what device access keeps there while the device is open

    // The device now also on the network, and on usb under a new device file.
    Write("acme.pnp.list", {Ether("models", "S100", 0x1001, "10.0.0.8"), Usb("models", "S100", 0x1001, Scan(4), "A1")});
    OsUsbFind osusbfind{};
    ASSERT_TRUE(probe.Online(&osusbfind, nullptr));
    EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER) << "the first listed entry is handed out";
    std::vector<std::string> v;
    // The usb entry has moved to second place and its file from Usbscan0 to Usbscan4, yet it must
    // still carry the marker. The state therefore goes with the wire, neither with the position in
    // the list nor with the device file.
    for (OsUsbInfo* pFound = probe.GetFirstFound(); pFound; pFound = probe.GetNextFound())
    {
        v.push_back(Name(pFound));
        if (pFound->osusbfind.eosusbwire == OS_USBWIRE_USB)
        {
            EXPECT_EQ(pFound->apossocket[3], &iMarker) << "the usb record keeps its open-device state";
            EXPECT_EQ(pFound->lProbeState, 2);
        }
        else
        {
            EXPECT_EQ(pFound->apossocket[3], nullptr) << "a new wire starts clear";
        }
    }
    EXPECT_EQ(v, (std::vector<std::string>{"S100@10.0.0.8", "S100@" + Scan(4)}));
}
} // namespace
