// The device object: what each monitor mode builds, the fixed checks of
// Init, destruction releasing what Init allocated, and an object without
// probe answering every walk with a failure.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosmonitor.h"
#include "os_cosresource.h"
#include "os_cosusbimpl.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_devicelibrary.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
// A function rather than a constant, because OsUsbHostKindSetForTest takes a function to call.
OsUsbHostKind HostNone()
{
    return OsUsbHostKind{0, 0};
}

// Both values set: the object built under it reports m_blWiaHost and m_blServiceHost as 1.
OsUsbHostKind HostWiaService()
{
    return OsUsbHostKind{1, 1};
}

// Fixture that gives each test its own services folder, shortened platform sleeps and a fixed host
// kind. Objects made in a test body are destroyed before TearDown stops the services they use.
class UsbObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        // Fixes the answer, so that results do not depend on which process runs the tests.
        OsUsbHostKindSetForTest(HostNone);
    }
    // Undoes SetUp in reverse order, with the services stopped last.
    void TearDown() override
    {
        OsUsbHostKindSetForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Passes no resource, device file name, friendly name or serial number, so these objects
    // register no device. "unique" goes to every mode, which lets a test see which mode keeps it.
    static std::unique_ptr<COsUsb> Make(int32_t a_i32Mode, const char* a_szDeviceList = nullptr,
                                        uint8_t a_blSkipClose = 0)
    {
        return std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, a_blSkipClose, a_i32Mode,
                                        a_szDeviceList, "unique", nullptr, nullptr, 0, nullptr, 0);
    }

    // As a member it is created before SetUp and removed after TearDown, so the folder exists for
    // as long as the services run.
    TqvTempDir m_tempdir;
};

// One row of the role table: each flag says whether the matching pointer of the implementation
// must be set (true) or null (false).
struct RoleCase
{
    int32_t i32Mode;
    bool blProbe;
    bool blLockFile;
    bool blPingLock;
    bool blWatch;
    bool blMonitor;
};

TEST_F(UsbObject, EachMonitorModeBuildsItsRole)
{
    // Mode 4 is the one row with both a probe and a monitor, and it still has no ping lock. Mode 0
    // is the reverse of modes 1 to 3 in every column.
    const RoleCase acase[] = {
        {0, true, true, true, false, false},   // plain device object
        {1, false, false, false, true, true}, // client with a fixed filter: monitor only
        {2, false, false, false, true, true}, // the scanner service: monitor only
        {3, false, false, false, true, true}, // client with an event callback: monitor only
        {4, true, true, false, true, true},   // client monitor plus what finds and opens devices
    };
    for (const RoleCase& c : acase)
    {
        auto posusb = Make(c.i32Mode);
        ASSERT_NE(posusb->m_posusbimpl, nullptr) << "mode " << c.i32Mode;
        const COsUsbImpl& r = *posusb->m_posusbimpl;
        // The implementation points back to the object that owns it.
        EXPECT_EQ(r.m_posusb, posusb.get()) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posusbprobe != nullptr, c.blProbe) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfileDeviceLock != nullptr, c.blLockFile) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfilePingLock != nullptr, c.blPingLock) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posfilePnpListWatch != nullptr, c.blWatch) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_posmonitor != nullptr, c.blMonitor) << "mode " << c.i32Mode;
        // Mode 0 has no monitor, so its members are looked at just where one was built.
        if (r.m_posmonitor)
        {
            EXPECT_EQ(r.m_posmonitor->m_eosmonitormode, c.i32Mode);
            EXPECT_STREQ(r.m_posmonitor->m_szUniqueName, c.i32Mode == 3 ? "unique" : "") << "kept in mode 3 only";
        }
        // From here on the checks are the same for every mode, including those without a probe.
        EXPECT_NE(r.m_posxmltaskLockInquiry, nullptr) << "mode " << c.i32Mode;
        EXPECT_NE(r.m_posxmltaskLock, nullptr) << "mode " << c.i32Mode;
        EXPECT_NE(r.m_posxmltaskUnlock, nullptr) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_usSocketVersion, 1) << "mode " << c.i32Mode;
        EXPECT_EQ(r.m_lDeviceLockInterval, 250) << "mode " << c.i32Mode;
        // Stays null because Make names no device to register; the registration test below covers
        // the other case.
        EXPECT_EQ(r.m_posusbpnplist, nullptr) << "mode " << c.i32Mode;
        // 36 is the length of a GUID in text form without braces: 32 hexadecimal digits and 4
        // hyphens.
        EXPECT_EQ(std::strlen(r.m_szPcid), 36u) << "this computer's identifier, mode " << c.i32Mode;
    }
    // Two objects of different modes are alive at once and must report the same identifier.
    auto posusbA = Make(0);
    auto posusbB = Make(2);
    EXPECT_STREQ(posusbA->m_posusbimpl->m_szPcid, posusbB->m_posusbimpl->m_szPcid) << "one identifier per computer";
}

// The flag comes from the device list text, the two host values from the host kind in force when
// the object is built.
TEST_F(UsbObject, TheHostKindAndTheNewPnpListFlagAreRecorded)
{
    OsUsbHostKindSetForTest(HostWiaService);
    auto posusbNew = Make(0, "<devicelist><usenewpnplist>true</usenewpnplist></devicelist>");
    ASSERT_NE(posusbNew->m_posusbimpl, nullptr);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blUseNewPnpList, 1);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blWiaHost, 1);
    EXPECT_EQ(posusbNew->m_posusbimpl->m_blServiceHost, 1);

    // Must come before the next Make: the objects below are expected to see the changed host kind.
    OsUsbHostKindSetForTest(HostNone);
    // No list, a list without the tag and an explicit false all give 0. The cast gives the braced
    // list a single element type, which a bare nullptr beside string literals would prevent.
    for (const char* szList : {static_cast<const char*>(nullptr), "<devicelist></devicelist>",
                               "<usenewpnplist>false</usenewpnplist>"})
    {
        auto posusb = Make(0, szList);
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        EXPECT_EQ(posusb->m_posusbimpl->m_blUseNewPnpList, 0) << (szList ? szList : "(null)");
        EXPECT_EQ(posusb->m_posusbimpl->m_blWiaHost, 0);
        EXPECT_EQ(posusb->m_posusbimpl->m_blServiceHost, 0);
    }
}

// Modes 0 and 4, the two with a probe, take both settings; mode 2 ignores them even when they are
// given.
TEST_F(UsbObject, DebugUsbAndSkipCloseAreTakenInModesZeroAndFour)
{
    struct Case
    {
        const char* szDebug;
        int32_t i32Mode;
        uint8_t blExpected;
    };
    // A leading 1 is enough, so "1abc" turns the setting on. "0", an empty value and an unset
    // variable leave it off, and in mode 2 even "1" has no effect.
    const Case acase[] = {{"1", 0, 1}, {"1abc", 4, 1}, {"0", 0, 0}, {"", 0, 0}, {nullptr, 4, 0}, {"1", 2, 0}};
    for (const Case& c : acase)
    {
        // Has to be in place before Make, since the result is read straight after construction. It
        // ends with each round, so no row sees the value of the one before; null stands for an
        // unset variable.
        TqvScopedEnv env("TQV_DEBUGUSB", c.szDebug);
        // Skip-close is given as 1 in every row, so the 0 expected in mode 2 shows that the
        // argument was dropped there.
        auto posusb = Make(c.i32Mode, nullptr, 1);
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        EXPECT_EQ(posusb->m_posusbimpl->m_blDebugUsb, c.blExpected)
            << (c.szDebug ? c.szDebug : "(unset)") << " mode " << c.i32Mode;
        EXPECT_EQ(posusb->m_posusbimpl->m_blSkipClose, c.i32Mode == 0 || c.i32Mode == 4 ? 1 : 0);
    }
}

// Tries the two ends of the range, the values just outside them and a negative one, all on the
// same object.
TEST_F(UsbObject, InitAcceptsWiresOneToSeventeenOnly)
{
    auto posusb = Make(0);
    TqvLogCapture logcapture;
    for (int32_t lWires : {0, 18, -1})
    {
        // Each refused value must be reported by a message of its own, not by one left from the
        // round before.
        logcapture.Clear();
        EXPECT_EQ(posusb->Init(lWires, nullptr, nullptr, nullptr), OS_STS_FAILURE) << lWires;
        EXPECT_TRUE(logcapture.Contains("usb>>> please specify one or more valid wires..." + std::to_string(lWires)))
            << logcapture.Text();
        // Holds because the refused values come first; after a successful Init the member would
        // keep that call's wires.
        EXPECT_EQ(posusb->m_posusbimpl->m_lWires, 0) << "a refused Init records nothing";
    }
    // Init may be repeated on an object that is not open, and the new value replaces the old one.
    // 2 after 17 shows this: combining the bits would give 19.
    for (int32_t lWires : {1, 17, 2})
    {
        EXPECT_EQ(posusb->Init(lWires, nullptr, nullptr, nullptr), OS_STS_SUCCESS) << lWires;
        EXPECT_EQ(posusb->m_posusbimpl->m_lWires, lWires);
    }
    // No options text was given to Init, and every entry then holds the same value.
    for (uint32_t ulTimeout : posusb->m_posusbimpl->m_aulSocketTimeout)
    {
        EXPECT_EQ(ulTimeout, 120000u);
    }
}

TEST_F(UsbObject, InitRefusesAnOpenDevice)
{
    auto posusb = Make(0);
    // The open state is simulated by setting the member directly; no device is involved.
    posusb->m_posusbimpl->m_lIsOpen = 1;
    TqvLogCapture logcapture;
    EXPECT_EQ(posusb->Init(1, nullptr, nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("usb>>> device is already open...")) << logcapture.Text();
    OsUsbFind osusbfind{};
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    // Nothing was really opened, so the mark is taken back before the destructor runs.
    posusb->m_posusbimpl->m_lIsOpen = 0;
}

TEST_F(UsbObject, AnObjectWithoutProbeFindsNothingAndFreesItsOwnRecord)
{
    // Mode 2 has no probe: Init gives it a record of its own, which the
    // destruction must release (LeakSanitizer watches the rest).
    auto posusb = Make(2);
    // Init succeeds although the object cannot search: the missing probe shows in the walks below,
    // not here.
    ASSERT_EQ(posusb->Init(1, "<devicelist></devicelist>", "<options/>", nullptr), OS_STS_SUCCESS);
    ASSERT_NE(posusb->m_posusbimpl->m_posusbinfo, nullptr);
    // Marks the record as the object's own, which tells the destruction that it has to release it.
    EXPECT_EQ(posusb->m_posusbimpl->m_blOwnUsbInfo, 1);
    OsUsbFind osusbfind{};
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNext(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_STREQ(posusb->GetWireName(nullptr), "UNKNOWN(0)") << "the zeroed own record has no wire";
    // Destroys the object inside the test body, so the release of the record is part of what is
    // tested.
    posusb.reset();
}

// Takes the implementation away from a finished object and checks that the public methods report
// this instead of using the null pointer.
TEST_F(UsbObject, AShellWithoutImplementationAnswersFailures)
{
    auto posusb = Make(0);
    // Keeps hold of the implementation, which nothing else points to while the member is null.
    COsUsbImpl* posusbimpl = posusb->m_posusbimpl;
    posusb->m_posusbimpl = nullptr;
    TqvLogCapture logcapture;
    OsUsbFind osusbfind{};
    OsUsbOpen osusbopen{};
    EXPECT_EQ(posusb->Init(1, nullptr, nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirst(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNext(&osusbfind, nullptr), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindFirstModel(&osusbfind), OS_STS_FAILURE);
    EXPECT_EQ(posusb->FindNextFound(&osusbfind), OS_STS_FAILURE);
    EXPECT_STREQ(posusb->GetWireName(nullptr), "???");
    EXPECT_EQ(posusb->LoadOsUsbOpen("<osusbopen/>", &osusbopen), OS_STS_FAILURE);
    posusb->Close(0, __FILE__, __LINE__);
    EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 7u) << logcapture.Text();
    // Given back so that the destructor can release it; left null, the implementation would leak.
    posusb->m_posusbimpl = posusbimpl;
}
// A family configuration with two devices; the registration road takes the
// one whose friendly name the process was given. The device list stands
// without a CDATA wrapper here, so that a value of its own may be in CDATA.
constexpr char g_szConfig[] =
    "<devconfig><devdevicelist><devicelist>"
    "<device><group>models</group><devicetype>adf</devicetype><model>S100</model>"
    "<devicefriendlyname>Acme S100</devicefriendlyname><folder>acme</folder>"
    "<usb><vid>0x04a9</vid><pid>1001</pid><mfg>Acme</mfg><mdl>S100 USB</mdl></usb></device>"
    "<device><group>models</group><devicetype>adf</devicetype><model>S200</model>"
    "<devicefriendlyname><![CDATA[Acme S200]]></devicefriendlyname><folder>acme</folder>"
    "<usb><vid>04A9</vid><pid>0x1002</pid><mfg>Acme</mfg><mdl>S200 USB</mdl></usb></device>"
    "<device><group>models</group><devicetype></devicetype><model>S300</model>"
    "<devicefriendlyname>Acme S300</devicefriendlyname></device>"
    "</devicelist></devdevicelist></devconfig>";

// The device texts of the slots of pnp.list (the header slot left out).
std::vector<std::string> PublishedDevices(const std::string& a_strRoot)
{
    // Read as a whole, since the slots lie one after another in the same file and zero bytes may
    // separate their texts.
    const std::string strFile = TqvReadFile(a_strRoot + "/pnp.list");
    std::vector<std::string> v;
    // Searching again from one character further on moves past the match just found.
    for (size_t sizet = strFile.find("<device>"); sizet != std::string::npos; sizet = strFile.find("<device>", sizet + 1))
    {
        // Building the string from a plain pointer stops at the first zero byte, which cuts the
        // text off at the end of its slot instead of running on into the next.
        v.push_back(std::string(strFile.c_str() + sizet));
    }
    return v;
}

// Builds the object from a device library with a friendly name, then reads pnp.list back to see
// what was published. Names that match no usable entry must publish nothing, yet still leave a
// working object.
TEST_F(UsbObject, TheRegistrationRoadPublishesExactlyTheNamedDevice)
{
    const std::string strLibrary = m_tempdir.Join("lib/device.so");
    // Checks first that the configuration is well-formed XML, so that a later failure cannot come
    // from a slip in the test's own text.
    const auto resultConfig = TqvXmllint(g_szConfig);
    ASSERT_TRUE(resultConfig.first) << resultConfig.second;
    ASSERT_TRUE(TqvWriteDeviceLibrary(strLibrary, g_szConfig));
    struct Case
    {
        const char* szFriendly;
        const char* szModel; // null: nothing published
        uint32_t u32Pid;
    };
    // The two matches also cover different spellings: S200 has its friendly name in CDATA and its
    // pid as 0x1002, S100 has a plain name and the pid as 1001.
    const Case acase[] = {
        {"Acme S200", "S200", 0x1002},
        {"Acme S100", "S100", 0x1001},
        {"acme s100", nullptr, 0}, // the comparison is exact
        {"Acme S300", nullptr, 0}, // an entry without device type
        {"Nope", nullptr, 0},
    };
    for (const Case& c : acase)
    {
        // Declared before posusb, so it is destroyed after the object that was given a pointer to
        // it.
        COsResource osresource;
        ASSERT_EQ(osresource.Open(strLibrary.c_str(), "DEVICECONFIG", OS_RESOURCE_TYPE_RCDATA), OS_STS_SUCCESS);
        TqvLogCapture logcapture;
        // Mode 0 with all four leading arguments filled in: the library, the device file name, the
        // friendly name and the serial number. Make leaves these null.
        auto posusb = std::make_unique<COsUsb>(&osresource, "\\\\.\\Usbscan4", c.szFriendly, "SER42", 0, 0,
                                               nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        ASSERT_NE(posusb->m_posusbimpl, nullptr) << c.szFriendly << ": construction still succeeds";
        ASSERT_NE(posusb->m_posusbimpl->m_posusbprobe, nullptr);
        const std::vector<std::string> v = PublishedDevices(m_tempdir.Path());
        // The probe exists in this case too; what is missing is the list object and any device
        // text in the file.
        if (!c.szModel)
        {
            EXPECT_EQ(posusb->m_posusbimpl->m_posusbpnplist, nullptr) << c.szFriendly;
            EXPECT_TRUE(v.empty()) << c.szFriendly;
            // The message quotes the name that was looked for, followed by the beginning of the
            // configuration.
            EXPECT_TRUE(logcapture.Contains(std::string("Bad device config (can't find friendly name)...<") +
                                            c.szFriendly + "> <<devconfig>"))
                << logcapture.Text();
            continue;
        }
        ASSERT_NE(posusb->m_posusbimpl->m_posusbpnplist, nullptr) << c.szFriendly;
        // The library describes several devices, so a count of one proves that the others were
        // left out.
        ASSERT_EQ(v.size(), 1u) << c.szFriendly;
        const std::string& strDevice = v[0];
        const auto result = TqvXmllint(strDevice);
        EXPECT_TRUE(result.first) << result.second << "\n" << strDevice;
        // The published value is wrapped in CDATA although the configuration has the model as
        // plain text.
        EXPECT_NE(strDevice.find(std::string("<model><![CDATA[") + c.szModel + "]]></model>"), std::string::npos) << strDevice;
        EXPECT_NE(strDevice.find("SER42"), std::string::npos) << strDevice;
        EXPECT_NE(strDevice.find("Usbscan4"), std::string::npos) << strDevice;
        char szPid[32];
        // The pid is published in one form, 0x and four lower-case digits, however it was written:
        // both 1001 and 0x1002 are read as hexadecimal.
        std::snprintf(szPid, sizeof(szPid), "<pid>0x%04x</pid>", c.u32Pid);
        EXPECT_NE(strDevice.find(szPid), std::string::npos) << strDevice;
        // Holds for both devices, although the S200 entry spells it 04A9, without prefix and in
        // capitals.
        EXPECT_NE(strDevice.find("<vid>0x04a9</vid>"), std::string::npos) << strDevice;
        EXPECT_NE(strDevice.find("<mdl><![CDATA[" + std::string(c.szModel) + " USB]]></mdl>"), std::string::npos)
            << strDevice;

        // The slot is released with the object.
        posusb.reset();
        // The file is read again after the destruction, and no device text may be left in it.
        EXPECT_TRUE(PublishedDevices(m_tempdir.Path()).empty()) << c.szFriendly;
    }
}
} // namespace
