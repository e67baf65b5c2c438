// The probe front: the choice of implementation by service mode and host,
// the shared tables (order, choice, the 32-record bound, the simulation
// road), the walks, the check of devices read from shared files, the wait of
// an image-acquisition host, and forwarding without an implementation.
#include "os_coscfg.h"
#include "os_cosusbprobe.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// One row of the choice table. The host arrives as plain fields, so a row can describe an
// image-acquisition host or a Windows path without the test process being either.
struct ChoiceCase
{
    int32_t i32Mode;
    bool blWia;
    const char* szExecutable;
    const char* szModule;
    bool blFamily;
    eosusbprobekind eosusbprobekindExpected;
};

// Calls the choice function directly and builds no front, so each expectation depends on the row
// alone.
TEST(ProbeChoice, ServiceModeHostAndFamilyFlagDecide)
{
    // The rows fix an order of precedence: mode first, then the image-acquisition host, then the
    // service running out of the device library, and the family flag last. With mode 1 and the
    // flag set, a host gets the usb.list probe, while an ordinary process with libdevice.so gets
    // the family list. Paths vary in letter case, separator and the "lib" prefix, so the name
    // match has to tolerate all three.
    const ChoiceCase acase[] = {
        // mode outside 1 and 2: the registry probe, whatever the host
        {0, true, "/opt/vqscannerservice/vqscannerservice", "/opt/acme/lib/libdevice.so", true, OS_USBPROBE_LEGACY},
        {3, false, "/usr/bin/app", "/usr/bin/app", true, OS_USBPROBE_LEGACY},
        {-1, false, "/usr/bin/app", "/usr/bin/app", false, OS_USBPROBE_LEGACY},
        // an image-acquisition host reads usb.list, also with the family flag
        {1, true, "/usr/bin/app", "/usr/bin/app", true, OS_USBPROBE_USBLIST},
        {2, true, "/usr/bin/app", "/usr/bin/app", false, OS_USBPROBE_USBLIST},
        // the service (or its test tool) whose services live in the device library
        {2, false, "/opt/VQScannerService/VQSCANNERSERVICE", "/opt/acme/lib/device.so", false, OS_USBPROBE_USBLIST},
        {1, false, "C:\\Tools\\QUMTST.exe", "C:\\acme\\Device.DLL", true, OS_USBPROBE_USBLIST},
        // the service without the device library: flag or slot file
        {2, false, "/opt/vqscannerservice/vqscannerservice", "/opt/vqscannerservice/vqscannerservice", false,
         OS_USBPROBE_PNPLIST},
        {2, false, "/opt/vqscannerservice/vqscannerservice", "/opt/vqscannerservice/vqscannerservice", true,
         OS_USBPROBE_FAMILYLIST},
        // the device library in a process that is not the service
        {1, false, "/usr/bin/app", "/opt/acme/lib/libdevice.so", false, OS_USBPROBE_PNPLIST},
        {1, false, "/usr/bin/app", "/opt/acme/lib/libdevice.so", true, OS_USBPROBE_FAMILYLIST},
        {2, false, "", "", false, OS_USBPROBE_PNPLIST},
    };
    for (const ChoiceCase& c : acase)
    {
        OsUsbProbeHost osusbprobehost{c.blWia, c.szExecutable, c.szModule};
        EXPECT_EQ(OsUsbProbeChoose(c.i32Mode, osusbprobehost, c.blFamily), c.eosusbprobekindExpected)
            << "mode " << c.i32Mode << " wia " << c.blWia << " exe " << c.szExecutable << " module " << c.szModule
            << " family " << c.blFamily;
    }
}

// The shared tables, filled by a probe of fixed records.
class FixedProbe : public COsUsbProbeImpl
{
public:
    // The kind defaults to a list probe because the wait in GetFirst depends on it: a probe built
    // with OS_USBPROBE_LEGACY returns from an empty walk at once.
    explicit FixedProbe(eosusbprobekind a_eosusbprobekind = OS_USBPROBE_PNPLIST) : COsUsbProbeImpl(a_eosusbprobekind) {}
    // The device list text is ignored and models come from m_vosusbfindModels. Options are still
    // read by the base, which is how the simulation flag and requested model get in. Clearing
    // first makes a second registration replace the models instead of adding to them. A full table
    // does not change the result, which stays success.
    EOSSTS RegisterDevicesForProbe(const char*, const char* a_szOptions) override
    {
        ReadOptions(a_szOptions);
        ClearModels();
        for (const OsUsbFind& r : m_vosusbfindModels)
        {
            AddModel(r);
        }
        return OS_STS_SUCCESS;
    }
    // Refills the found table from m_vosusbfindDevices on each call. In simulation those devices
    // are not looked at, and the base builds its record from the registered models, so
    // RegisterDevicesForProbe has to run first on that road.
    EOSSTS Probe() override
    {
        if (m_blSimulation)
        {
            return ProbeSimulation(true, false);
        }
        ClearFound();
        for (const OsUsbFind& r : m_vosusbfindDevices)
        {
            AddFound(r, 2);
        }
        // Sorting comes before choosing, so the chosen record is the first "models" one of the
        // final order. With sorting off, the devices stay in the order in which they were given.
        if (m_blSort)
        {
            SortFound();
        }
        return ChooseFirstModels();
    }
    bool Online(OsUsbFind*, COsFile*) override { return false; }
    // Gives test bodies a way to call the base class's check directly, with no instance and no
    // probe run.
    static bool IsSound(const OsUsbFind& a_osusbfind, const char* a_szText) { return DeviceIsSound(a_osusbfind, a_szText); }

    // The records are only read when RegisterDevicesForProbe or Probe runs, so a test fills both
    // vectors before those calls.
    std::vector<OsUsbFind> m_vosusbfindModels;
    std::vector<OsUsbFind> m_vosusbfindDevices;
    bool m_blSort = true;
};

// Zeroing the whole record leaves unset strings empty and unset numbers 0, which later checks rely
// on. The copies are unbounded, so group and model must fit their fields. All records share one
// vendor and product id, so tests tell them apart by model name.
OsUsbFind Record(const char* a_szGroup, const char* a_szModel, eosusbwire a_eosusbwire = OS_USBWIRE_USB)
{
    OsUsbFind r;
    std::memset(&r, 0, sizeof(r));
    r.eosusbwire = a_eosusbwire;
    std::strcpy(r.szGroup, a_szGroup);
    std::strcpy(r.szModelName, a_szModel);
    r.lVid = 0x4a9;
    r.lPid = 0x1000;
    return r;
}

// Renders the GetFirst/GetNext walk as "group:model", with "*" where the returned pointer is the
// chosen record itself. Comparing addresses rather than names proves the walk hands out that very
// record. The position lives in the probe, so two walks over one probe cannot be interleaved.
std::vector<std::string> Walk(COsUsbProbeImpl& a_probe)
{
    std::vector<std::string> v;
    for (OsUsbInfo* p = a_probe.GetFirst(); p; p = a_probe.GetNext())
    {
        v.push_back(std::string(p->osusbfind.szGroup) + ":" + p->osusbfind.szModelName +
                    (p == a_probe.Chosen() ? "*" : ""));
    }
    return v;
}

// Runs the services around each test, and divides sleeps by 1000 so that the long wait of GetFirst
// stays short.
class ProbeTables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
    }
    // The divisor goes back to 1 because it is set through a free function, not on a fixture
    // object, and would otherwise carry over into later tests.
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
};

TEST_F(ProbeTables, FlatbedsGoAfterModelsAndTheFirstModelsDeviceIsChosen)
{
    struct Case
    {
        std::vector<std::pair<const char*, const char*>> vDevices; // group, model
        EOSSTS eosstsExpected;
        std::vector<std::string> vstrWalk; // "*" marks the chosen record
    };
    // In the first row F is found first but moves behind A and B, and A becomes the choice. The
    // third row shows that flatbeds keep their own order, F before G. A record without a group is
    // not moved: X stays ahead of A, and F stays ahead of X when there is no "models" record to
    // choose.
    const Case acase[] = {
        {{{"flatbed", "F"}, {"models", "A"}, {"models", "B"}}, OS_STS_SUCCESS, {"models:A*", "models:B", "flatbed:F"}},
        {{{"models", "A"}, {"flatbed", "F"}, {"models", "B"}}, OS_STS_SUCCESS, {"models:A*", "models:B", "flatbed:F"}},
        {{{"flatbed", "F"}, {"flatbed", "G"}, {"models", "A"}}, OS_STS_SUCCESS, {"models:A*", "flatbed:F", "flatbed:G"}},
        // a device matching no model has no group: kept, never chosen
        {{{"", "X"}, {"models", "A"}}, OS_STS_SUCCESS, {":X", "models:A*"}},
        {{{"flatbed", "F"}, {"", "X"}}, OS_STS_NOSUCHNODE, {"flatbed:F", ":X"}},
        {{}, OS_STS_NOSUCHNODE, {}},
    };
    for (const Case& c : acase)
    {
        FixedProbe probe;
        for (const auto& device : c.vDevices)
        {
            probe.m_vosusbfindDevices.push_back(Record(device.first, device.second));
        }
        EXPECT_EQ(probe.Probe(), c.eosstsExpected);
        EXPECT_EQ(Walk(probe), c.vstrWalk);
        // Chosen() is dereferenced only in rows where a choice was made; the other rows have no
        // "*" in their walk.
        if (c.eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_STREQ(probe.Chosen()->osusbfind.szGroup, "models");
        }
    }
}

// The chosen record is kept apart from the table. GetFirst/GetNext put it in the place of the
// first "models" entry, while GetFirstFound/GetNextFound return the table entries themselves, so
// no pointer of the second walk equals Chosen().
TEST_F(ProbeTables, AWalkReplacesOnlyTheFirstModelsRecordByTheChosenOne)
{
    // A table left in its found order: flatbed, then two "models" devices.
    FixedProbe probe;
    probe.m_blSort = false;
    probe.m_vosusbfindDevices = {Record("flatbed", "F"), Record("models", "A"), Record("models", "B")};
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(Walk(probe), (std::vector<std::string>{"flatbed:F", "models:A*", "models:B"}));
    std::vector<std::string> v;
    for (OsUsbInfo* p = probe.GetFirstFound(); p; p = probe.GetNextFound())
    {
        EXPECT_NE(p, probe.Chosen()) << "the found walk shows the table itself";
        v.push_back(p->osusbfind.szModelName);
    }
    EXPECT_EQ(v, (std::vector<std::string>{"F", "A", "B"}));
    EXPECT_EQ(probe.GetNextFound(), nullptr) << "past the end stays null";
}

TEST_F(ProbeTables, TablesStopAt32WithALogLine)
{
    TqvLogCapture logcapture;
    FixedProbe probe;
    // Indexes run from 0 to 32, one more than the table holds. M31 and D31 are the last to fit,
    // and M32 and D32 are the ones named in the log.
    for (int ii = 0; ii < 33; ++ii)
    {
        probe.m_vosusbfindModels.push_back(Record("models", ("M" + std::to_string(ii)).c_str()));
        probe.m_vosusbfindDevices.push_back(Record("models", ("D" + std::to_string(ii)).c_str()));
    }
    probe.RegisterDevicesForProbe(nullptr, nullptr);
    EXPECT_EQ(probe.ModelCount(), OS_USBPROBE_TABLE);
    EXPECT_TRUE(logcapture.Contains("models table is full (32), model left out...<M32>"));
    // An overflow costs only the surplus device; the probe still succeeds and chooses among the 32
    // it kept.
    EXPECT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(probe.FoundCount(), OS_USBPROBE_TABLE);
    EXPECT_TRUE(logcapture.Contains("found table is full (32), device left out...<D32>"));
    std::vector<std::string> vModels;
    for (OsUsbInfo* p = probe.GetFirstModel(); p; p = probe.GetNextModel())
    {
        vModels.push_back(p->osusbfind.szModelName);
    }
    ASSERT_EQ(vModels.size(), 32u);
    EXPECT_EQ(vModels.back(), "M31");
    EXPECT_EQ(Walk(probe).size(), 32u);
    // Walk() has already run to the end, so both calls start past the last record and must neither
    // wrap round nor restart.
    EXPECT_EQ(probe.GetNext(), nullptr);
    EXPECT_EQ(probe.GetNext(), nullptr) << "a walk past the end stays at the end";
}

TEST_F(ProbeTables, TheSimulationRoadChoosesTheRequestedModel)
{
    struct Case
    {
        const char* szOptions;
        bool blModels;
        EOSSTS eosstsExpected;
        const char* szChosen;
        const char* szLog;
    };
    // "once" takes the first model, and "true" looks for the one named in mdl, in CDATA or as
    // plain text. A name that is not registered falls back to the first model with a log line.
    // Without any models there is nothing to simulate, so the probe ends with no such node.
    const Case acase[] = {
        {"<simulation>once</simulation>", true, OS_STS_SUCCESS, "first", "simulation is 'once': first model found is <first>"},
        {"<simulation>true</simulation><mdl><![CDATA[second]]></mdl>", true, OS_STS_SUCCESS, "second",
         "simulation model requested and found is <second>"},
        {"<simulation>true</simulation><mdl>third</mdl>", true, OS_STS_SUCCESS, "first",
         "simulation model <third> requested and NOT found; defaulting to model <first>"},
        {"<simulation>once</simulation>", false, OS_STS_NOSUCHNODE, nullptr, nullptr},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture(1);
        FixedProbe probe;
        if (c.blModels)
        {
            probe.m_vosusbfindModels = {Record("models", "first"), Record("models", "second")};
        }
        // A device the ordinary road would find. It must not show up in simulation, which the
        // found count of 1, or 0 without models, confirms.
        probe.m_vosusbfindDevices = {Record("models", "real")};
        ASSERT_EQ(probe.RegisterDevicesForProbe(nullptr, c.szOptions), OS_STS_SUCCESS);
        EXPECT_TRUE(probe.IsSimulation()) << c.szOptions;
        EXPECT_EQ(probe.Probe(), c.eosstsExpected) << c.szOptions;
        if (!c.szChosen)
        {
            EXPECT_EQ(probe.FoundCount(), 0);
            continue;
        }
        const OsUsbFind& r = probe.Chosen()->osusbfind;
        EXPECT_STREQ(r.szModelName, c.szChosen) << c.szOptions;
        // Record() left these fields empty or zero, so the values checked here are filled in by
        // the simulation road.
        EXPECT_STREQ(r.szDevicefilename, "\\\\.\\Usbscan999");
        EXPECT_STREQ(r.szSerialNumber, "0000000000000000");
        EXPECT_EQ(r.eosusbversion, 0x200u);
        EXPECT_EQ(r.eosusbconnection, 1);
        EXPECT_EQ(probe.Chosen()->lProbeState, 2);
        EXPECT_EQ(probe.FoundCount(), 1);
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        // The flag stays for the life of the probe.
        probe.RegisterDevicesForProbe(nullptr, nullptr);
        EXPECT_TRUE(probe.IsSimulation());
    }
}

TEST_F(ProbeTables, DevicesFromSharedFilesAreCheckedBeforeUse)
{
    struct Case
    {
        const char* szDevicefilename;
        const char* szIpv4;
        const char* szPort;
        bool blSound;
    };
    // An empty field is not checked, so each row can exercise one field alone. The device name
    // needs digits and nothing else after "Usbscan", in either letter case shown. Ports run from 1
    // to 65535: 0 and 65536 are refused, and so is "80a", where a lenient parser would stop at 80.
    const Case acase[] = {
        {"\\\\.\\Usbscan0", "", "", true},
        {"\\\\.\\usbscan12", "", "", true},
        {"", "10.0.0.1", "5000", true},
        {"", "", "65535", true},
        {"\\\\.\\Usbscan", "", "", false},
        {"\\\\.\\Usbscan1a", "", "", false},
        {"\\\\.\\Usbscan1/../../etc", "", "", false},
        {"/dev/sda", "", "", false},
        {"", "host.example", "", false},
        {"", "1.2.3.4.5", "", false},
        {"", "", "0", false},
        {"", "", "65536", false},
        {"", "", "80a", false},
    };
    for (const Case& c : acase)
    {
        OsUsbFind r = Record("models", "M");
        std::strcpy(r.szDevicefilename, c.szDevicefilename);
        std::strcpy(r.szIpv4, c.szIpv4);
        std::strcpy(r.szLockPortOut, c.szPort);
        EXPECT_EQ(FixedProbe::IsSound(r, nullptr), c.blSound)
            << c.szDevicefilename << " " << c.szIpv4 << " " << c.szPort;
    }
    // A refused device logs the first 256 bytes of its text, not the whole.
    TqvLogCapture logcapture;
    OsUsbFind r = Record("models", "M");
    std::strcpy(r.szDevicefilename, "bad");
    // "<device>" is 8 bytes and the run of "a" is 248, together exactly 256. "BEYOND" therefore
    // starts at the first byte that must not be logged.
    std::string strText = "<device>" + std::string(248, 'a') + "BEYOND" + std::string(4000, 'b') + "</device>";
    EXPECT_FALSE(FixedProbe::IsSound(r, strText.c_str()));
    std::string strLog = logcapture.Text();
    EXPECT_NE(strLog.find("malformed device (device file)...<<device>" + std::string(248, 'a') + ">"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("BEYOND"), std::string::npos);
}

// The order of the blocks matters: the case without a wait has to run before the library is
// loaded, since loading it is what turns this process into an image-acquisition host.
TEST_F(ProbeTables, AnImageAcquisitionHostWaitsForADeviceOthersDoNot)
{
    FixedProbe probe;
    {
        TqvLogCapture logcapture(1);
        int64_t i64Start = OsPlatMonotonicNs();
        EXPECT_EQ(probe.GetFirst(), nullptr);
        EXPECT_LT(OsPlatMonotonicNs() - i64Start, 50'000'000) << "no wait outside such a host";
        EXPECT_FALSE(logcapture.Contains("GetFirst didn't find a device"));
    }
    // From here until dlclose the process counts as such a host, also for the legacy probe below,
    // so its quick answer comes from its kind and not from the host.
    void* pvWia = dlopen(TQV_WIA_PATH, RTLD_NOW);
    ASSERT_NE(pvWia, nullptr) << dlerror();
    EXPECT_TRUE(OsUsbProbeIsWiaHost());
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(probe.GetFirst(), nullptr);
        EXPECT_EQ(logcapture.Count("GetFirst didn't find a device"), 599u) << "600 walks, a pause between each two";
    }
    {
        // The registry probe never waits.
        FixedProbe probeLegacy(OS_USBPROBE_LEGACY);
        TqvLogCapture logcapture(1);
        EXPECT_EQ(probeLegacy.GetFirst(), nullptr);
        EXPECT_FALSE(logcapture.Contains("GetFirst didn't find a device"));
    }
    probe.m_vosusbfindDevices = {Record("models", "A")};
    probe.Probe();
    OsUsbInfo* p = probe.GetFirst();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->osusbfind.szModelName, "A");
    dlclose(pvWia);
}

// Each forwarding call has to give its harmless default and one log line. The ten lines belong to
// the calls from RegisterDevicesForProbe to GetNextFound, leaving out Kind and MonitorStart.
TEST_F(ProbeTables, TheFrontWithoutAnImplementationAnswersNothing)
{
    TqvLogCapture logcapture;
    COsUsbProbe osusbprobe(nullptr, nullptr, OS_USBPROBE_NONE);
    EXPECT_EQ(osusbprobe.Kind(), OS_USBPROBE_NONE);
    EXPECT_EQ(osusbprobe.RegisterDevicesForProbe("<devicelist/>", nullptr), OS_STS_FAILURE);
    EXPECT_EQ(osusbprobe.Probe(), OS_STS_FAILURE);
    EXPECT_FALSE(osusbprobe.IsSimulation());
    EXPECT_FALSE(osusbprobe.Online(nullptr, nullptr));
    EXPECT_EQ(osusbprobe.GetFirst(), nullptr);
    EXPECT_EQ(osusbprobe.GetNext(), nullptr);
    EXPECT_EQ(osusbprobe.GetFirstModel(), nullptr);
    EXPECT_EQ(osusbprobe.GetNextModel(), nullptr);
    EXPECT_EQ(osusbprobe.GetFirstFound(), nullptr);
    EXPECT_EQ(osusbprobe.GetNextFound(), nullptr);
    EXPECT_TRUE(osusbprobe.MonitorStart()) << "nothing to watch";
    EXPECT_EQ(logcapture.Count("usbpnp>>> Not initialized..."), 10u) << logcapture.Text();
}
} // namespace
