// The registry view of the attached scanners, read through the registry
// stand-in as the still-image roads read it, merged with the file store, and
// its change notification on plug and unplug (emulated scanners, under
// umockdev's preload).
#include "os_platregistry.h"
#include "os_platusbview.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
constexpr const char* ENUM_KEY = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";

std::string Text(const COsPlatRegKey& a_key, const char* a_szName)
{
    std::vector<uint8_t> vu8;
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    if (a_key.QueryValue(a_szName, &eType, &vu8) != 0 || eType != OS_PLAT_REGTYPE_SZ || vu8.empty())
    {
        return "<none>";
    }
    return std::string(reinterpret_cast<const char*>(vu8.data()));
}

// Reads a 32-bit value; 0xdeadbeef stands for a value that is missing or has the wrong type or
// size, and differs from every number expected here.
uint32_t Dword(const COsPlatRegKey& a_key, const char* a_szName)
{
    std::vector<uint8_t> vu8;
    eosplatregtype eType = OS_PLAT_REGTYPE_NONE;
    if (a_key.QueryValue(a_szName, &eType, &vu8) != 0 || eType != OS_PLAT_REGTYPE_DWORD || vu8.size() != 4)
    {
        return 0xdeadbeef;
    }
    // The bytes are stored low byte first: 02 00 00 00 gives 2. The top byte is widened to
    // unsigned before the shift, because 0x80 or more shifted by 24 would not fit a signed int.
    return vu8[0] | vu8[1] << 8 | vu8[2] << 16 | static_cast<uint32_t>(vu8[3]) << 24;
}

// Collects subkey names, or value names when a_blKeys is false, by counting the index up until the
// enumeration returns non-zero. The order is kept as delivered, and the merge test compares it.
std::vector<std::string> Names(const COsPlatRegKey& a_key, bool a_blKeys)
{
    std::vector<std::string> vstr;
    std::string str;
    for (uint32_t u = 0; (a_blKeys ? a_key.EnumKey(u, &str) : a_key.EnumValue(u, &str)) == 0; ++u)
    {
        vstr.push_back(str);
    }
    return vstr;
}

// Fixture that puts the registry's file store in an empty temporary folder, so that a test sees
// only the scanners it plugs and the files it writes.
class UsbEmuRegistryView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        OsPlatRegistrySetRoot(m_tempdir.Path().c_str());
    }
    // The root outlives the fixture, so it is put back before the temporary folder goes away.
    void TearDown() override { OsPlatRegistrySetRoot(nullptr); }
    // Puts one value into the file store: the path is hive, key and value name, the content a type
    // line followed by the data line. The stream is a temporary and closes at the end of its
    // statement, so the file is complete before a key is opened.
    void Write(const std::string& a_strRelative, const std::string& a_strContent)
    {
        std::filesystem::path path = m_tempdir.Join(a_strRelative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << a_strContent;
    }
    // Plugs a scanner whose product name carries its serial, "Scanner REG-A" for REG-A, so that
    // the values of two scanners cannot be confused.
    TqvUsbEmuScanner* Plug(const char* a_szSerial, uint16_t a_u16Pid, uint16_t a_u16Revision)
    {
        TqvUsbEmuSpec spec = TqvUsbEmuStillImage(a_szSerial, a_u16Pid);
        spec.u16Revision = a_u16Revision;
        spec.strManufacturer = "Maker";
        spec.strProduct = std::string("Scanner ") + a_szSerial;
        return m_bench.Plug(spec);
    }

    TqvUsbBench m_bench;
    TqvTempDir m_tempdir;
};
} // namespace

// The road of the monitor and the probe: the Enum list, then each instance's
// driver key, then its class key, then the link of its interface.
TEST_F(UsbEmuRegistryView, EveryScannerIsPublishedFromEnumToClassKey)
{
    TqvUsbEmuScanner* apscanner[] = {Plug("REG-A", 0x1905, 0x0100), Plug("REG-B", 0x1906, 0x0203)};
    COsPlatRegKey keyEnum;
    ASSERT_EQ(keyEnum.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY), 0u);
    ASSERT_EQ(Dword(keyEnum, "Count"), 2u);
    // The expected strings are built from the ids, the revision (0x0203 gives REV_0203) and the
    // serial. Their order is that of plugging, which lets index i pick both the string and the
    // scanner.
    const char* aszInstance[] = {"USB\\VID_04A9&PID_1905&REV_0100\\REG-A", "USB\\VID_04A9&PID_1906&REV_0203\\REG-B"};
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        const std::string strValue = Text(keyEnum, std::to_string(i).c_str());
        ASSERT_EQ(strValue, aszInstance[i]);
        // Drops the leading "USB\" of 4 characters and the serial. For REG-A the last backslash is
        // at 30, so 26 characters remain: VID_04A9&PID_1905&REV_0100.
        const std::string strHardware = strValue.substr(4, strValue.rfind('\\') - 4);
        const std::string strInstance = strValue.substr(strValue.rfind('\\') + 1);
        COsPlatRegKey keyHardware;
        ASSERT_EQ(keyHardware.Open(OS_PLAT_REGHIVE_LOCALMACHINE,
                                   ("SYSTEM\\CurrentControlSet\\Enum\\Usb\\" + strHardware).c_str()),
                  0u);
        COsPlatRegKey keyInstance;
        ASSERT_EQ(keyInstance.OpenSubKey(keyHardware, strInstance.c_str()), 0u);
        const std::string strDriver = Text(keyInstance, "Driver");
        // Bus and address make one number: bus 1, address 5 gives 1005. The driver key shows it
        // padded to four digits, the CreateFileName without padding.
        const unsigned uNumber = apscanner[i]->Bus() * 1000 + apscanner[i]->Address();
        char szNumber[16];
        snprintf(szNumber, sizeof szNumber, "%04u", uNumber);
        EXPECT_EQ(strDriver, std::string(OS_PLATUSB_IMAGE_CLASS) + "\\" + szNumber);
        COsPlatRegKey keyClass;
        ASSERT_EQ(keyClass.Open(OS_PLAT_REGHIVE_LOCALMACHINE,
                                ("SYSTEM\\CurrentControlSet\\Control\\Class\\" + strDriver).c_str()),
                  0u);
        EXPECT_EQ(Text(keyClass, "CreateFileName"), "\\\\.\\Usbscan" + std::to_string(uNumber));
        // Unlike the instance string, this id is in lower case and has no revision.
        EXPECT_EQ(Text(keyClass, "MatchingDeviceId"), i == 0 ? "usb\\vid_04a9&pid_1905" : "usb\\vid_04a9&pid_1906");
        EXPECT_EQ(Text(keyClass, "ProviderName"), "Maker");
        EXPECT_EQ(Text(keyClass, "DriverDesc"), std::string("Scanner ") + (i == 0 ? "REG-A" : "REG-B"));
        // The interface link, in both forms the probes try (names as they build them).
        for (const std::string& strIds : {strHardware.substr(0, 17), strHardware})
        {
            COsPlatRegKey keyLink;
            // The 17 characters of the shorter form are the vendor and product ids,
            // VID_04A9&PID_1905; the longer form adds the revision. Both must lead to a link.
            ASSERT_EQ(keyLink.Open(OS_PLAT_REGHIVE_LOCALMACHINE,
                                   ("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" +
                                    std::string(OS_PLATUSB_IMAGE_CLASS) + "\\##?#USB#" + strIds + "#" + strInstance +
                                    "#" + OS_PLATUSB_IMAGE_CLASS + "\\#\\Control")
                                       .c_str()),
                      0u)
                << strIds;
            EXPECT_EQ(Dword(keyLink, "Linked"), 1u);
        }
    }
    // Read-only: a key the view does not hold is not there.
    COsPlatRegKey keyMissing;
    EXPECT_EQ(keyMissing.Open(OS_PLAT_REGHIVE_LOCALMACHINE,
                              "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_04A9&PID_1905&REV_0100\\REG-C"),
              2u);
    EXPECT_EQ(keyMissing.Open(OS_PLAT_REGHIVE_CURRENTUSER, ENUM_KEY), 2u) << "the view is in HKLM only";
}

TEST_F(UsbEmuRegistryView, ViewKeysMergeWithTheFileStore)
{
    Plug("MERGE-1", 0x1905, 0x0100);
    // The files cover three cases: Count exists in the view too, with another number; NextInstance
    // and Extra exist only in the file store; and the key "other" lies outside the view's own
    // path.
    Write("HKLM/SYSTEM/CurrentControlSet/Services/usbscan/Enum/Count", "REG_DWORD\n9\n");
    Write("HKLM/SYSTEM/CurrentControlSet/Services/usbscan/Enum/NextInstance", "REG_DWORD\n1\n");
    Write("HKLM/SYSTEM/CurrentControlSet/Services/usbscan/Enum/Extra/x", "REG_SZ\nfile\n");
    Write("HKLM/SYSTEM/CurrentControlSet/Services/other/Start", "REG_DWORD\n3\n");
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY), 0u);
    EXPECT_EQ(Dword(key, "Count"), 1u) << "the view's value comes before the file's";
    EXPECT_EQ(Dword(key, "NextInstance"), 1u);
    // "0" comes from the view and NextInstance from the file, while Count, held by both, is listed
    // once.
    EXPECT_EQ(Names(key, false), (std::vector<std::string>{"0", "Count", "NextInstance"}));
    EXPECT_EQ(Names(key, true), (std::vector<std::string>{"Extra"}));
    COsPlatRegKey keyServices;
    // Opened in lower case on purpose: key names must match regardless of case, in the view and in
    // the file store alike.
    ASSERT_EQ(keyServices.Open(OS_PLAT_REGHIVE_LOCALMACHINE, "system\\currentcontrolset\\services"), 0u);
    // usbscan exists in both sources and still appears once.
    EXPECT_EQ(Names(keyServices, true), (std::vector<std::string>{"other", "usbscan"}));
}

// Wait returns 0 when a change was reported and 5 when the time ran out without one. A wait of 0
// ms therefore checks that nothing is pending.
TEST_F(UsbEmuRegistryView, PlugAndUnplugNotifyAWatchOfTheEnumKey)
{
    COsPlatRegKey key;
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY), 0u);
    EXPECT_EQ(Dword(key, "Count"), 0u) << "the list stands also with no scanner";
    COsPlatRegWatch watch;
    // The watch starts before the scanner is plugged, so that the plug itself is the change it
    // reports.
    ASSERT_EQ(watch.Start(key, true), 0u);
    EXPECT_EQ(watch.Wait(0), 5);
    TqvUsbEmuScanner* pscanner = Plug("HOT-1", 0x1905, 0x0100);
    EXPECT_EQ(watch.Wait(5000), 0);
    // The key is opened again after each change, so the count is read through a fresh handle.
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY), 0u);
    EXPECT_EQ(Dword(key, "Count"), 1u);
    m_bench.Unplug(pscanner);
    // No second Start is needed: the same watch goes on to report the unplug.
    EXPECT_EQ(watch.Wait(5000), 0);
    // The unplug leaves no further notification behind once it has been taken.
    EXPECT_EQ(watch.Wait(0), 5);
    ASSERT_EQ(key.Open(OS_PLAT_REGHIVE_LOCALMACHINE, ENUM_KEY), 0u);
    EXPECT_EQ(Dword(key, "Count"), 0u);
}
