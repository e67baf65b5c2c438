// The registry probe: its template of exported callbacks (every one found by
// name, the models it reads, hostile texts and a list longer than the
// table), and the walks of Probe and Online over the registry view of
// scanners emulated on a umockdev testbed (UsbEmu* tests run under the
// preload): two attached scanners, one stale entry that is not linked, the
// two "linked" roads, the device-file option, and the device lock of Online.
#include "os_coscfg.h"
#include "os_cosusbdevicelock.h"
#include "os_cosusbprobelegacy.h"
#include "os_platclock.h"
#include "os_platidentity.h"
#include "os_platregistry.h"
#include "os_platsymbol.h"
#include "os_platusbview.h"
#include "tqv_devicelisttext.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
// Each name spells the element path it serves: EnterDevicelistDeviceUsbVid belongs to vid inside
// usb, device and devicelist. A callback added to the template has to be added here too, or the
// count of bindings no longer matches.
const char* const s_aszCallbacks[] = {
    "EnterDevicelist", "ExitDevicelist", "EnterDevicelistDevice", "ExitDevicelistDevice",
    "EnterDevicelistDeviceGroup", "EnterDevicelistDeviceDevicetype", "EnterDevicelistDeviceModel",
    "EnterDevicelistDeviceDevicefilename", "EnterDevicelistDeviceMdnsname",
    "EnterDevicelistDeviceDevicefriendlyname", "EnterDevicelistDeviceFlatbedintegrated",
    "EnterDevicelistDeviceFolder", "EnterDevicelistDeviceUsb", "ExitDevicelistDeviceUsb",
    "EnterDevicelistDeviceUsbVid", "EnterDevicelistDeviceUsbPid", "EnterDevicelistDeviceUsbMfg",
    "EnterDevicelistDeviceUsbMdl"};

// Shared by the template tests, which use it under an alias, and by the emulated-scanner fixture,
// which derives from it and wraps its SetUp and TearDown.
class ServicesStarted : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
    }
    void TearDown() override
    {
        // Full-length sleeps are restored before the services stop, so the shortened ones do not
        // reach past this fixture.
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
};

using RegistryProbeTemplate = ServicesStarted;

// Bindings are resolved by symbol name at run time, so a misspelt or unexported callback would
// still compile. The test closes that gap from both sides: each listed name must be exported and
// bound, and the template may bind nothing beyond the list.
TEST_F(RegistryProbeTemplate, EveryCallbackIsExportedAndNamedByTheTemplate)
{
    const std::string strTemplate = COsUsbProbeLegacy::Template();
    // Pins the exact length, so any edit of the template, even of white space, has to be matched
    // here.
    EXPECT_EQ(strTemplate.size(), 1079u);
    size_t sizetNamed = 0;
    for (size_t pos = strTemplate.find("'this."); pos != std::string::npos; pos = strTemplate.find("'this.", pos + 1))
    {
        ++sizetNamed;
    }
    EXPECT_EQ(sizetNamed, std::size(s_aszCallbacks)) << "one binding per callback, none more";
    for (const char* szName : s_aszCallbacks)
    {
        char szSymbol[256];
        // Builds the exported symbol from class, method and parameter type. The lookup therefore
        // breaks if a callback is renamed or its parameter type changes.
        ASSERT_TRUE(OsPlatSymbolName(szSymbol, sizeof(szSymbol), nullptr, "COsUsbProbeLegacy",
                                     (std::string("COsUsbProbeLegacy_") + szName).c_str(), "OsXmlCallback"));
        EXPECT_NE(dlsym(RTLD_DEFAULT, szSymbol), nullptr) << szName << " is exported";
        // The closing quote is part of the search. Without it "EnterDevicelist" would also match
        // inside "EnterDevicelistDevice", and a missing binding would pass unnoticed.
        EXPECT_NE(strTemplate.find(std::string("'this.") + szName + "'"), std::string::npos) << szName << " is bound";
    }
    EXPECT_TRUE(COsUsbProbeLegacy::CallbacksResolve());
}

// Turns each model into one line so that a whole table compares at once. Ids are printed in
// hexadecimal; w, s and c stand before the wire, the probe state and the connection. The walk ends
// at the first null from GetNextModel, which can come before the last registered model.
std::vector<std::string> Models(COsUsbProbeLegacy& a_probe)
{
    std::vector<std::string> v;
    for (OsUsbInfo* p = a_probe.GetFirstModel(); p; p = a_probe.GetNextModel())
    {
        char sz[1200];
        std::snprintf(sz, sizeof(sz), "%s/%s/%s %04x:%04x <%s> <%s> <%s> w%d s%d c%d", p->osusbfind.szGroup,
                      p->osusbfind.szDeviceType, p->osusbfind.szModelName, p->osusbfind.lVid, p->osusbfind.lPid,
                      p->osusbfind.szMfg, p->osusbfind.szMdl, p->osusbfind.szDevicefilename, p->osusbfind.eosusbwire,
                      p->lProbeState, p->osusbfind.eosusbconnection);
        v.push_back(sz);
    }
    return v;
}

TEST_F(RegistryProbeTemplate, TheTemplateReadsModelsAndStopsAtBadWords)
{
    struct Case
    {
        const char* szWhat;
        std::string strList;
        EOSSTS eosstsExpected;
        std::vector<std::string> vstrModels;
        const char* szLog;
    };
    // In the first row "0x04A9" and "1905" are both read as hexadecimal, with or without the
    // prefix. The first usable value wins: "first" stays over "second", Usbscan3 over Usbscan4,
    // and the bare "0x" leaves room for 0x1234. In the second row N has no usb element, so the
    // walk ends before U. In the unknown-group row parsing fails at the second device, but S100,
    // already complete, stays in the table.
    const Case acase[] = {
        {"two models",
         "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>S100</model>"
         "<usb><vid>0x04A9</vid><pid>1905</pid><mfg>Maker</mfg><mdl>first</mdl><mdl>second</mdl></usb></device>"
         "<device><group>flatbed</group><devicetype>flatbedaccessory</devicetype><model>F1</model>"
         "<devicefilename>\\\\.\\Usbscan3</devicefilename><devicefilename>\\\\.\\Usbscan4</devicefilename>"
         "<usb><vid>0x</vid><vid>0x1234</vid><pid>0X12345</pid></usb></device></devicelist>",
         OS_STS_SUCCESS,
         // A product id past 16 bits is refused, never cut to its low bits.
         {"models/adf/S100 04a9:1905 <Maker> <first> <> w1 s1 c2",
          "flatbed/flatbedaccessory/F1 1234:0000 <> <> <\\\\.\\Usbscan3> w1 s1 c2"},
         "number refused...<pid> <0X12345> out of range"},
        {"a model without usb keeps wire 0 and ends the walk of models there",
         "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>N</model></device>"
         "<device><group>models</group><devicetype>adf</devicetype><model>U</model><usb><vid>1</vid></usb></device>"
         "</devicelist>",
         OS_STS_SUCCESS,
         {},
         nullptr},
        {"an unknown group",
         "<devicelist><device><group>models</group><devicetype>adf</devicetype><model>S100</model><usb><vid>1</vid>"
         "</usb></device><device><group>scanner</group><model>X</model><usb/></device></devicelist>",
         OS_STS_FAILURE,
         {"models/adf/S100 0001:0000 <> <> <> w1 s1 c2"},
         "unrecognized group...<scanner>"},
        {"an unknown device type",
         "<devicelist><device><group>models</group><devicetype>drum</devicetype></device></devicelist>",
         OS_STS_FAILURE,
         {},
         "unrecognized devicetype...<drum>"},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture;
        // A new probe for each row, so models left by a failed list cannot appear in the next one.
        COsUsbProbeLegacy probe(nullptr, nullptr);
        EXPECT_EQ(probe.RegisterDevicesForProbe(c.strList.c_str(), nullptr), c.eosstsExpected) << c.szWhat;
        EXPECT_EQ(Models(probe), c.vstrModels) << c.szWhat;
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szWhat << "\n" << logcapture.Text();
        }
    }
}

// Of the 40 models, M0 to M31 fill the table and the other 8 each leave a log line. Registration
// still reports success, so a caller learns of the loss only from the log and the count.
TEST_F(RegistryProbeTemplate, ADeviceListLongerThanTheTableStopsAt32)
{
    TqvLogCapture logcapture;
    std::string strList = "<devicelist>";
    for (int ii = 0; ii < 40; ++ii)
    {
        strList += "<device><group>models</group><devicetype>adf</devicetype><model>M" + std::to_string(ii) +
                   "</model><usb><vid>0x04a9</vid><pid>" + std::to_string(1000 + ii) + "</pid></usb></device>";
    }
    strList += "</devicelist>";
    COsUsbProbeLegacy probe(nullptr, nullptr);
    EXPECT_EQ(probe.RegisterDevicesForProbe(strList.c_str(), nullptr), OS_STS_SUCCESS);
    std::vector<std::string> v = Models(probe);
    ASSERT_EQ(v.size(), 32u);
    // The 15 characters include the blank after the name, so the comparison covers the complete
    // model name and not just its beginning.
    EXPECT_EQ(v.back().substr(0, 15), "models/adf/M31 ");
    EXPECT_EQ(logcapture.Count("models table is full (32), model left out"), 8u);
}

// The registry probe over emulated scanners.
class UsbEmuRegistryProbe : public ServicesStarted
{
protected:
    void SetUp() override
    {
        // Checked before the services start: without the preload the emulated devices would not be
        // visible to this process, and the tests would look at the real system.
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        ServicesStarted::SetUp();
        // Points the registry store at a temporary directory, which lets PlantUnlinked add keys as
        // plain files that no other test sees.
        OsPlatRegistrySetRoot(m_tempdirRegistry.Path().c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_tempdirCommon.Path().c_str());
    }
    // Undoes SetUp and Restart. The registry root is reset while the temporary directory still
    // exists, since the fixture's members are destroyed after TearDown. The test identity goes
    // last, once the services that were started with it have stopped.
    void TearDown() override
    {
        OsPlatRegistrySetRoot(nullptr);
        ServicesStarted::TearDown();
        OsPlatIdentitySetForTest(nullptr);
    }
    // Starts the services again on a system of that version code.
    void Restart(uint32_t a_u32VersionCode)
    {
        // The services have to be down while the identity is replaced. The check of the
        // configuration after the start proves that the new version code was really taken over.
        OsServicesStop();
        OsPlatIdentity osplatidentity = OsPlatIdentityGet();
        osplatidentity.u32VersionCode = a_u32VersionCode;
        OsPlatIdentitySetForTest(&osplatidentity);
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(g_poscfg->InfoGetLong(8, 0, false), static_cast<int32_t>(a_u32VersionCode));
        // Set again after the restart, as in SetUp, so that lock files keep going to the temporary
        // directory.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_tempdirCommon.Path().c_str());
    }
    // The packet size decides which USB version the probe reports: in these tests 64 gives v101,
    // 512 gives v200 and 1024 gives v300. The serial is also part of the product string, which
    // becomes the model name when no models are registered.
    TqvUsbEmuScanner* Plug(const char* a_szSerial, uint16_t a_u16Pid, uint16_t a_u16Revision, uint16_t a_u16Packet)
    {
        TqvUsbEmuSpec spec = TqvUsbEmuStillImage(a_szSerial, a_u16Pid);
        spec.u16Revision = a_u16Revision;
        spec.strManufacturer = "Maker";
        spec.strProduct = std::string("Scanner ") + a_szSerial;
        spec.u16BulkPacket = a_u16Packet;
        return m_bench.Plug(spec);
    }
    // A key is a directory and a value is a file in it, whose first line holds the type and whose
    // second holds the text. Missing parent keys are created on the way.
    void WriteValue(const std::string& a_strKey, const char* a_szName, const std::string& a_strValue)
    {
        std::filesystem::path path = m_tempdirRegistry.Join("HKLM/" + a_strKey + "/" + a_szName);
        std::filesystem::create_directories(path.parent_path());
        TqvWriteFile(path.string(), "REG_SZ\n" + a_strValue + "\n");
    }
    // A stale entry in the file store: an imaging class key naming an
    // attached scanner's device file and an instance of its ids whose
    // interface was never linked.
    void PlantUnlinked(const TqvUsbEmuScanner* a_pscanner)
    {
        // The entry has to look complete for the link check to be what refuses it: the class key
        // 0001 names a real device file and matching ids, and the Driver value of the STALE-9
        // instance below leads back to that key.
        const std::string strClass =
            "SYSTEM/CurrentControlSet/Control/Class/{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}/0001";
        WriteValue(strClass, "CreateFileName", File(a_pscanner));
        char szMatching[64];
        std::snprintf(szMatching, sizeof(szMatching), "usb\\vid_%04x&pid_%04x", a_pscanner->Spec().u16Vid,
                      a_pscanner->Spec().u16Pid);
        WriteValue(strClass, "MatchingDeviceId", szMatching);
        char szHardware[64];
        std::snprintf(szHardware, sizeof(szHardware), "VID_%04X&PID_%04X&REV_0001", a_pscanner->Spec().u16Vid,
                      a_pscanner->Spec().u16Pid);
        WriteValue(std::string("SYSTEM/CurrentControlSet/Enum/USB/") + szHardware + "/STALE-9", "Driver",
                   std::string(OS_PLATUSB_IMAGE_CLASS) + "\\0001");
    }
    // The number is the bus times 1000 plus the address, so bus 1, address 5 gives Usbscan1005.
    // USB addresses stay below 128, so two buses cannot produce the same name.
    static std::string File(const TqvUsbEmuScanner* a_pscanner)
    {
        return "\\\\.\\Usbscan" + std::to_string(a_pscanner->Bus() * 1000 + a_pscanner->Address());
    }

    TqvUsbBench m_bench;
    TqvTempDir m_tempdirRegistry;
    TqvTempDir m_tempdirCommon;
};

// Walks the found table itself, not the view with the chosen record put in. The version is printed
// in hexadecimal but the revision in decimal: a device revision of 0x0203 shows as r203 because
// the record holds the decimal number 203.
std::vector<std::string> Found(COsUsbProbeImpl& a_probe)
{
    std::vector<std::string> v;
    for (OsUsbInfo* p = a_probe.GetFirstFound(); p; p = a_probe.GetNextFound())
    {
        char sz[400];
        std::snprintf(sz, sizeof(sz), "%s/%s/%s %s %s v%x r%u s%d c%d", p->osusbfind.szGroup, p->osusbfind.szDeviceType,
                      p->osusbfind.szModelName, p->osusbfind.szDevicefilename, p->osusbfind.szSerialNumber,
                      p->osusbfind.eosusbversion, p->osusbfind.lRevision, p->lProbeState, p->osusbfind.eosusbconnection);
        v.push_back(sz);
    }
    return v;
}

// The flatbed is listed and plugged in first on purpose, so that finding it last proves the sort
// and not the order of arrival.
const char s_szModels[] =
    "<devicelist>"
    "<device><group>flatbed</group><devicetype>flatbedaccessory</devicetype><model>F1905</model>"
    "<usb><vid>0x04a9</vid><pid>0x1905</pid></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>S1906</model>"
    "<usb><vid>0x04a9</vid><pid>0x1906</pid></usb></device>"
    "</devicelist>";

TEST_F(UsbEmuRegistryProbe, TwoAttachedScannersAreFoundTheUnlinkedOneIsNot)
{
    TqvUsbEmuScanner* pscannerA = Plug("REG-A", 0x1905, 0x0100, 512);
    TqvUsbEmuScanner* pscannerB = Plug("REG-B", 0x1906, 0x0203, 1024);
    PlantUnlinked(pscannerA);
    // The planted entry names scanner A's own device file. If it slipped through the link check, a
    // further record would appear and this exact comparison would fail.
    const std::vector<std::string> vstrExpected = {
        "models/adf/S1906 " + File(pscannerB) + " REG-B v300 r203 s2 c1",
        "flatbed/flatbedaccessory/F1905 " + File(pscannerA) + " REG-A v200 r100 s2 c1",
    };
    // Both ways of the "linked" check: the interface key (systems before
    // version code 14, unless ForceNewRegistryProbe), and the usbscan list.
    struct Road
    {
        uint32_t u32VersionCode;
        const char* szForceNew;
        const char* szRefusal;
    };
    // Version code 12 with "0" takes the interface-key road; 12 with "1" and 18 with "0" both take
    // the usbscan list. The refusal text differs between the roads, so the log shows which one
    // really ran.
    const Road aroad[] = {
        {12, "0", "RegOpenKeyEx failed...SYSTEM\\CurrentControlSet\\Control\\DeviceClasses"},
        {12, "1", "we didn't find anything suitable in usbscan/enum"},
        {18, "0", "we didn't find anything suitable in usbscan/enum"},
    };
    for (const Road& road : aroad)
    {
        Restart(road.u32VersionCode);
        // Written after Restart, into the configuration of the services now running, and before
        // the probe is built and run.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 243, road.szForceNew);
        TqvLogCapture logcapture;
        COsUsbProbeLegacy probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(s_szModels, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS) << road.u32VersionCode << road.szForceNew;
        EXPECT_EQ(Found(probe), vstrExpected) << "flatbeds after models; " << road.u32VersionCode << road.szForceNew;
        EXPECT_STREQ(probe.Chosen()->osusbfind.szSerialNumber, "REG-B");
        EXPECT_TRUE(logcapture.Contains(road.szRefusal))
            << "the stale entry is refused by the link check\n"
            << logcapture.Text();
    }
}

// With no models registered nothing is filtered by id. Each scanner gets the group "models" and
// the type "adf", and its product string as model name, so the first one found, REG-A, is chosen.
TEST_F(UsbEmuRegistryProbe, WithoutModelsEveryLinkedScannerIsAModelsDevice)
{
    TqvUsbEmuScanner* pscannerA = Plug("REG-A", 0x1905, 0x0100, 64);
    TqvUsbEmuScanner* pscannerB = Plug("REG-B", 0x1906, 0x0100, 512);
    COsUsbProbeLegacy probe(nullptr, nullptr);
    ASSERT_EQ(probe.RegisterDevicesForProbe(nullptr, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    EXPECT_EQ(Found(probe), (std::vector<std::string>{
                                "models/adf/Scanner REG-A " + File(pscannerA) + " REG-A v101 r100 s2 c1",
                                "models/adf/Scanner REG-B " + File(pscannerB) + " REG-B v200 r100 s2 c1"}));
    const OsUsbFind& r = probe.Chosen()->osusbfind;
    EXPECT_STREQ(r.szSerialNumber, "REG-A");
    EXPECT_STREQ(r.szMfg, "Maker");
    EXPECT_STREQ(r.szMdl, "Scanner REG-A");
    EXPECT_EQ(r.lVid, 0x04a9u);
    EXPECT_EQ(r.lPid, 0x1905u);

    // The device-file option keeps one scanner only.
    COsUsbProbeLegacy probeOne(nullptr, nullptr);
    // Names the second scanner, because REG-A would be chosen even if the option were ignored.
    std::string strOptions = "<devicefilename>" + File(pscannerB) + "</devicefilename>";
    ASSERT_EQ(probeOne.RegisterDevicesForProbe(nullptr, strOptions.c_str()), OS_STS_SUCCESS);
    ASSERT_EQ(probeOne.Probe(), OS_STS_SUCCESS);
    ASSERT_EQ(Found(probeOne).size(), 1u);
    EXPECT_STREQ(probeOne.Chosen()->osusbfind.szSerialNumber, "REG-B");

    // Nothing attached of a registered model: nothing to choose.
    COsUsbProbeLegacy probeNone(nullptr, nullptr);
    // Two scanners are still attached, but a registered model turns the id filter on, and neither
    // of them is 1111:2222.
    ASSERT_EQ(probeNone.RegisterDevicesForProbe("<devicelist><device><group>models</group><devicetype>adf"
                                                "</devicetype><usb><vid>0x1111</vid><pid>0x2222</pid></usb></device>"
                                                "</devicelist>",
                                                nullptr),
              OS_STS_SUCCESS);
    EXPECT_EQ(probeNone.Probe(), OS_STS_NOSUCHNODE);
}

// Scanners whose serial numbers are "." and ".." (names a key path takes as
// the key itself or its parent) are found under their port-built instance
// names, on both roads of the link check.
TEST_F(UsbEmuRegistryProbe, DotSerialsAreFoundUnderTheirPortNames)
{
    TqvUsbEmuScanner* pscannerDot = Plug(".", 0x1905, 0x0100, 512);
    TqvUsbEmuScanner* pscannerDots = Plug("..", 0x1906, 0x0100, 512);
    // The expected instance name ends in the port the scanner sits on, here taken from the
    // emulated device. It also takes the place of the serial number in the found record, while the
    // product string keeps its dots.
    const std::string strDot = "0&1-" + std::to_string(pscannerDot->Port());
    const std::string strDots = "0&1-" + std::to_string(pscannerDots->Port());
    // By the version rule above, 12 goes through the interface key and 18 through the usbscan
    // list, so both have to cope with the replaced names.
    for (uint32_t u32VersionCode : {12u, 18u})
    {
        Restart(u32VersionCode);
        COsUsbProbeLegacy probe(nullptr, nullptr);
        ASSERT_EQ(probe.RegisterDevicesForProbe(nullptr, nullptr), OS_STS_SUCCESS);
        ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS) << u32VersionCode;
        const std::vector<std::string> vstrExpected = {
            "models/adf/Scanner . " + File(pscannerDot) + " " + strDot + " v200 r100 s2 c1",
            "models/adf/Scanner .. " + File(pscannerDots) + " " + strDots + " v200 r100 s2 c1"};
        EXPECT_EQ(Found(probe), vstrExpected) << u32VersionCode;
    }
}

// A device lock that counts the requests and hands them to the lock file.
class CountingLock : public COsUsbDeviceLock
{
public:
    // Passed on without counting, since the test is about requests to take the lock and not about
    // queries.
    bool IsDeviceLocked(const OsUsbFind& a_osusbfind) override { return m_lockfile.IsDeviceLocked(a_osusbfind); }
    EOSSTS Lock(const OsUsbFind& a_osusbfind, int32_t a_i32TimeoutMs) override
    {
        // Counted before the lock file answers, so a refused request counts as well. That is why
        // the total is already 1 after the first, failed Online.
        ++m_iRequests;
        return m_lockfile.Lock(a_osusbfind, a_i32TimeoutMs);
    }
    void Unlock() override { m_lockfile.Unlock(); }

    COsUsbDeviceLockFile m_lockfile;
    int m_iRequests = 0;
};

TEST_F(UsbEmuRegistryProbe, OnlineTakesTheLockOnceAndFollowsThePlug)
{
    Plug("REG-A", 0x1905, 0x0100, 512);
    TqvUsbEmuScanner* pscannerB = Plug("REG-B", 0x1906, 0x0203, 512);
    COsUsbProbeLegacy probe(nullptr, nullptr);
    // Declared after the probe and so destroyed before it. The probe holds only a pointer to it,
    // which is why the pointer is taken back at the end of the test.
    CountingLock lock;
    probe.SetDeviceLock(&lock);
    ASSERT_EQ(probe.RegisterDevicesForProbe(s_szModels, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(probe.Probe(), OS_STS_SUCCESS);
    ASSERT_STREQ(probe.Chosen()->osusbfind.szSerialNumber, "REG-B");

    // Another owner holds the device: not there for this one.
    {
        // Stands for a second owner by way of its own lock object on the same device. It goes out
        // of scope with this block, after which the probe's next request succeeds.
        COsUsbDeviceLockFile lockfileOther;
        ASSERT_EQ(lockfileOther.Lock(probe.Chosen()->osusbfind, 0), OS_STS_SUCCESS);
        EXPECT_FALSE(probe.Online(nullptr, nullptr));
        EXPECT_EQ(lock.m_iRequests, 1);
    }
    EXPECT_TRUE(probe.Online(nullptr, nullptr));
    // The second request is the one that succeeded. The three further calls below must not add to
    // it.
    EXPECT_EQ(lock.m_iRequests, 2);
    // Probe leaves a found device at connection 1, and a successful Online raises the chosen
    // record to 2.
    EXPECT_EQ(probe.Chosen()->osusbfind.eosusbconnection, 2);
    EXPECT_STREQ(probe.Chosen()->osusbfind.szDevicefilename, File(pscannerB).c_str());
    for (int ii = 0; ii < 3; ++ii)
    {
        EXPECT_TRUE(probe.Online(nullptr, nullptr));
    }
    EXPECT_EQ(lock.m_iRequests, 2) << "a lock already held counts as presence, without a new request";
    char szLock[512];
    COsUsbDeviceLockFile::LockPath(probe.Chosen()->osusbfind, szLock, sizeof(szLock));
    // The file name joins "usb", the vendor id 04a9, the product id 1906 and the serial number, so
    // two scanners of one model lock separately.
    EXPECT_EQ(std::string(szLock), m_tempdirCommon.Join("usb04a91906REG-B.lock"));

    // The test has not released the lock, so this shows that holding it is not enough: Online must
    // also notice that the device itself has gone.
    m_bench.Unplug(pscannerB);
    EXPECT_FALSE(probe.Online(nullptr, nullptr)) << "an unplugged scanner is gone";
    probe.SetDeviceLock(nullptr);
}

TEST_F(UsbEmuRegistryProbe, TheFrontChoosesTheRegistryProbeInModeZero)
{
    TqvScopedEnv env("TQV_FORCEPROBE", "0");
    // Has to follow the environment change and precede the front, so that a mode worked out
    // earlier is dropped and the forced value is read.
    OsUsbScannerServiceModeResetForTest();
    TqvUsbEmuScanner* pscanner = Plug("REG-B", 0x1906, 0x0100, 512);
    COsUsbProbe osusbprobe(nullptr, nullptr, true);
    ASSERT_EQ(osusbprobe.Kind(), OS_USBPROBE_LEGACY);
    // The registry probe has no list file to follow, so starting the monitor succeeds with nothing
    // to do.
    EXPECT_TRUE(osusbprobe.MonitorStart()) << "nothing to watch";
    ASSERT_EQ(osusbprobe.RegisterDevicesForProbe(s_szModels, nullptr), OS_STS_SUCCESS);
    ASSERT_EQ(osusbprobe.Probe(), OS_STS_SUCCESS);
    OsUsbInfo* p = osusbprobe.GetFirst();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->osusbfind.szDevicefilename, File(pscanner).c_str());
    // Only the S1906 model has a scanner attached, so the walk ends after one record.
    EXPECT_EQ(osusbprobe.GetNext(), nullptr);
    // Drops the forced mode again, so that later tests work it out from their own environment.
    OsUsbScannerServiceModeResetForTest();
}
} // namespace
