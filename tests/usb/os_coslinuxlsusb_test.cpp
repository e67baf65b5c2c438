// The USB devices present from the verbose listing of lsusb: device blocks,
// serial numbers, the speed from the endpoints' packet sizes and the
// endpoint addresses of the first two interface descriptors; the filter
// list; the whole run against a recorded listing (lines too long to parse
// are skipped) with its child reaped.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslinuxdiscovery.h"
#include "tqv_faketool.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// A device block as usbutils 014 prints it ("lsusb -v"), cut to the lines
// that matter plus enough of the others to look like the real thing. The
// empty line that separates the blocks comes before each, none after the last.
std::string Header(const char* a_szBusLine, const char* a_szSerialLine)
{
    std::string str = "\n" + std::string(a_szBusLine) + "\n";
    str += "Device Descriptor:\n"
           "  bLength                18\n"
           "  bDescriptorType         1\n"
           "  bcdUSB               2.00\n"
           "  bDeviceClass            0 \n"
           "  bMaxPacketSize0        64\n"
           "  iManufacturer           1 Canon\n";
    if (a_szSerialLine)
    {
        str += std::string(a_szSerialLine) + "\n";
    }
    str += "  bNumConfigurations      1\n"
           "  Configuration Descriptor:\n"
           "    bLength                 9\n"
           "    wTotalLength       0x0027\n"
           "    bmAttributes         0xc0\n"
           "      Self Powered\n";
    return str;
}

std::string Interface(int a_iNumber)
{
    return "    Interface Descriptor:\n"
           "      bLength                 9\n"
           "      bInterfaceNumber        " +
           std::to_string(a_iNumber) +
           "\n"
           "      bInterfaceClass       255 Vendor Specific Class\n";
}

std::string Endpoint(const char* a_szAddress, const char* a_szType, const char* a_szPacket)
{
    return std::string("      Endpoint Descriptor:\n"
                       "        bLength                 7\n"
                       "        bEndpointAddress     ") +
           a_szAddress + "\n          Transfer Type            " + a_szType + "\n        wMaxPacketSize     " +
           a_szPacket + "\n        bInterval               0\n";
}

const std::string s_strEnd = "Device Status:     0x0000\n  (Bus Powered)\n";

// A listing of six devices, with what each gives (or not).
struct Expected
{
    uint32_t u32Vid;
    uint32_t u32Pid;
    const char* szSerial;
    uint32_t u32Speed;
    std::vector<uint8_t> vu8Endpoints; // addresses of pipe entries 0..n-1
};

std::string Listing()
{
    std::string str;
    // A high-speed scanner: bulk 512 bytes, interrupt 16 bytes (logged as
    // too small, but the highest size of the device wins).
    str += Header("Bus 001 Device 007: ID 04a9:1912 Canon, Inc. CanoScan LiDE 400",
                  "  iSerial                 3 A1B2C3\r") +
           Interface(0) + Endpoint("0x81  EP 1 IN", "Bulk", "0x0200  1x 512 bytes") +
           Endpoint("0x02  EP 2 OUT", "Bulk", "0x0200  1x 512 bytes") +
           Endpoint("0x83  EP 3 IN", "Interrupt", "0x0010  1x 16 bytes") + s_strEnd;
    // Without any iSerial line; full speed.
    str += Header("Bus 001 Device 003: ID 04b8:0142 Seiko Epson Corp. GT-F730", nullptr) + Interface(0) +
           Endpoint("0x81  EP 1 IN", "Bulk", "0x0040  1x 64 bytes") + s_strEnd;
    // A zero vendor id: skipped as a whole.
    str += Header("Bus 001 Device 004: ID 0000:0001 (none)", "  iSerial                 1 SKIPPED") + Interface(0) +
           Endpoint("0x81  EP 1 IN", "Bulk", "0x0400  1x 1024 bytes") + s_strEnd;
    // SuperSpeed; the serial index 0 with no string.
    str += Header("Bus 002 Device 002: ID 04a9:1913 Canon, Inc. Scanner", "  iSerial                 0 ") +
           Interface(0) + Endpoint("0x81  EP 1 IN", "Bulk", "0x0400  1x 1024 bytes") +
           Endpoint("0x02  EP 2 OUT", "Bulk", "0x0400  1x 1024 bytes") + s_strEnd;
    // Three interfaces: the second overwrites pipe entries from entry 0,
    // the third is ignored (its 1024 bytes included). A high-bandwidth
    // interrupt endpoint of 2 x 512 bytes is a high-speed endpoint.
    str += Header("Bus 001 Device 009: ID 1083:162c Canon Electronics Inc. DR-C225",
                  "  iSerial                 5 DRC225X") +
           Interface(0) + Endpoint("0x81  EP 1 IN", "Bulk", "0x0200  1x 512 bytes") +
           Endpoint("0x02  EP 2 OUT", "Bulk", "0x0200  1x 512 bytes") +
           Endpoint("0x83  EP 3 IN", "Interrupt", "0x0008  1x 8 bytes") + Interface(1) +
           Endpoint("0x84  EP 4 IN", "Interrupt", "0x0a00  2x 512 bytes") + Interface(2) +
           Endpoint("0x85  EP 5 IN", "Bulk", "0x0400  1x 1024 bytes") +
           Endpoint("0x06  EP 6 OUT", "Bulk", "0x0400  1x 1024 bytes") + s_strEnd;
    // Sixteen endpoints in one interface: entries past the fourteenth are not stored.
    std::string strMany = Header("Bus 001 Device 010: ID 0bda:0129 Realtek", "  iSerial                 2 MANY") +
                          Interface(0);
    for (int ii = 1; ii <= 16; ++ii)
    {
        char szAddress[32];
        std::snprintf(szAddress, sizeof(szAddress), "0x%02x  EP %d IN", 0x80 + ii, ii);
        strMany += Endpoint(szAddress, "Bulk", "0x0200  1x 512 bytes");
    }
    str += strMany + s_strEnd;
    return str;
}

const std::vector<Expected>& ExpectedDevices()
{
    static const std::vector<Expected> s_vexpected = {
        {0x04a9, 0x1912, "A1B2C3", 0x200, {0x81, 0x02, 0x83}},
        {0x04b8, 0x0142, "", 0x101, {0x81}},
        {0x04a9, 0x1913, "", 0x300, {0x81, 0x02}},
        {0x1083, 0x162c, "DRC225X", 0x200, {0x84, 0x02, 0x83}},
        {0x0bda, 0x0129, "MANY", 0x200,
         {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e}},
    };
    return s_vexpected;
}

void ExpectRecord(const OsUsbOpen& a_r, const Expected& a_e)
{
    SCOPED_TRACE(a_e.szSerial);
    EXPECT_EQ(a_r.osusbfind.eosusbwire, OS_USBWIRE_USB);
    EXPECT_EQ(a_r.osusbfind.lPnp, 1);
    EXPECT_EQ(a_r.osusbfind.lVid, a_e.u32Vid);
    EXPECT_EQ(a_r.osusbfind.lPid, a_e.u32Pid);
    EXPECT_STREQ(a_r.osusbfind.szSerialNumber, a_e.szSerial);
    EXPECT_STREQ(a_r.osusbfind.szUsbSerialNumber, a_e.szSerial);
    EXPECT_EQ(a_r.osusbfind.eosusbversion, a_e.u32Speed);
    for (int ii = 0; ii < OS_USBPIPE_COUNT; ++ii)
    {
        uint8_t u8Expected = ii < static_cast<int>(a_e.vu8Endpoints.size()) ? a_e.vu8Endpoints[ii] : 0;
        EXPECT_EQ(a_r.aosusbopenpipe[ii].u8Endpoint, u8Expected) << "pipe entry " << ii;
    }
}

class LinuxLsUsb : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override
    {
        OsLinuxToolPathSetForTest(OS_LINUXTOOL_LSUSB, nullptr);
        OsServicesStop();
    }

    // Every record the parser completes for the lines, in order; an empty
    // line stands for the listing's end, as in a run.
    static std::vector<OsUsbOpen> Parse(COsLinuxLsUsb* a_poslinuxlsusb, const std::string& a_strText)
    {
        std::vector<OsUsbOpen> vrecord;
        OsUsbOpen osusbopen;
        std::memset(&osusbopen, 0, sizeof(osusbopen));
        std::vector<std::string> vstrLine = TqvLines(a_strText);
        vstrLine.push_back("");
        for (const std::string& strLine : vstrLine)
        {
            if (a_poslinuxlsusb->ParseLine(&osusbopen, strLine.c_str()))
            {
                vrecord.push_back(osusbopen);
                std::memset(&osusbopen, 0, sizeof(osusbopen));
            }
        }
        return vrecord;
    }
};

TEST_F(LinuxLsUsb, DeviceBlocksGiveTheirIdsSerialsSpeedsAndEndpoints)
{
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    TqvLogCapture logcapture;
    std::vector<OsUsbOpen> vrecord = Parse(&oslinuxlsusb, Listing());
    ASSERT_EQ(vrecord.size(), ExpectedDevices().size());
    for (size_t ii = 0; ii < vrecord.size(); ++ii)
    {
        ExpectRecord(vrecord[ii], ExpectedDevices()[ii]);
    }
    // An interrupt endpoint of 16 bytes is reported, one of 64 is not.
    EXPECT_TRUE(logcapture.Contains("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...16"));
    EXPECT_FALSE(logcapture.Contains("Invalid uReadDataAlignment, assuming 64 (USB 1.1)...64"));
}

TEST_F(LinuxLsUsb, OnlyDevicesOfTheFilterAreCollectedWithTheirEntry)
{
    COsDeviceList osdevicelistFilter;
    OsUsbFind osusbfindModel;
    std::memset(&osusbfindModel, 0, sizeof(osusbfindModel));
    osusbfindModel.eosusbwire = OS_USBWIRE_USB;
    osusbfindModel.lVid = 0x1083;
    osusbfindModel.lPid = 0x162c;
    osusbfindModel.bValid = 1;
    std::strcpy(osusbfindModel.szGroup, "models");
    std::strcpy(osusbfindModel.szModelName, "DR-C225");
    ASSERT_TRUE(osdevicelistFilter.LinkCreate(&osusbfindModel));

    COsLinuxLsUsb oslinuxlsusb(&osdevicelistFilter);
    std::vector<OsUsbOpen> vrecord = Parse(&oslinuxlsusb, Listing());
    ASSERT_EQ(vrecord.size(), 1u);
    ExpectRecord(vrecord[0], ExpectedDevices()[3]);
    EXPECT_STREQ(vrecord[0].osusbfind.szGroup, "models");
    EXPECT_STREQ(vrecord[0].osusbfind.szModelName, "DR-C225");
    EXPECT_EQ(vrecord[0].osusbfind.bValid, 1);
    // The filter's lock was released: the list can be walked again.
    EXPECT_NE(osdevicelistFilter.LinkGetFirstAndLock("test", __FILE__, __LINE__), nullptr);
    osdevicelistFilter.LinkUnlock();
}

TEST_F(LinuxLsUsb, TheRunReadsTheToolSkipsOverlongLinesAndReapsIt)
{
    // A recorded listing with a line longer than the parser's 512 bytes in
    // the first block (an iSerial whose last word would otherwise count)
    // and one longer than the spawn's 64 KiB line buffer in the second,
    // whose short tail comes as a piece of its own.
    std::string strListing = Listing();
    std::string strLong = "  iProduct                2 " + std::string(600, 'x') + " iSerial LONG\n";
    strListing.insert(strListing.find("  bNumConfigurations"), strLong);
    std::string strHuge = "  iProduct                2 " + std::string(65554, 'y') + " iSerial HUGE\n";
    ASSERT_EQ(strHuge.size(), 65536u + 60u);
    strListing.insert(strListing.find("  bNumConfigurations", strListing.find("04b8:0142")), strHuge);
    TqvFakeTool tqvfaketool("lsusb", {strListing}, false);
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_LSUSB, tqvfaketool.Path().c_str());

    COsLinuxLsUsb oslinuxlsusb(nullptr);
    std::vector<OsUsbOpen> vrecord;
    for (OsUsbOpen* p = oslinuxlsusb.GetFirstAndLock(); p; p = oslinuxlsusb.GetNext(p))
    {
        vrecord.push_back(*p);
    }
    oslinuxlsusb.Unlock();
    ASSERT_EQ(vrecord.size(), ExpectedDevices().size());
    for (size_t ii = 0; ii < vrecord.size(); ++ii)
    {
        ExpectRecord(vrecord[ii], ExpectedDevices()[ii]);
    }
    EXPECT_TRUE(TqvWaitNoChildren(5).empty());

    // A second run starts afresh: Unlock emptied the list.
    OsUsbOpen* p = oslinuxlsusb.GetFirstAndLock();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->osusbfind.lPid, 0x1912u);
    size_t sizetCount = 0;
    for (; p; p = oslinuxlsusb.GetNext(p))
    {
        ++sizetCount;
    }
    oslinuxlsusb.Unlock();
    EXPECT_EQ(sizetCount, ExpectedDevices().size());
}

TEST_F(LinuxLsUsb, AMissingToolGivesNoRecordsAndNoLock)
{
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_LSUSB, "/nonexistent/lsusb");
    COsLinuxLsUsb oslinuxlsusb(nullptr);
    TqvLogCapture logcapture;
    EXPECT_EQ(oslinuxlsusb.GetFirstAndLock(), nullptr);
    EXPECT_TRUE(logcapture.Contains("Spawn failed..."));
    EXPECT_FALSE(oslinuxlsusb.m_blLocked);
    // The record list is free: a walk of a working tool can follow.
    TqvFakeTool tqvfaketool("lsusb", {Listing()}, false);
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_LSUSB, tqvfaketool.Path().c_str());
    EXPECT_NE(oslinuxlsusb.GetFirstAndLock(), nullptr);
    oslinuxlsusb.Unlock();
}
TEST_F(LinuxLsUsb, TheRealListingOfEmulatedScannersIsParsed)
{
    // The real lsusb lists scanners emulated on a umockdev testbed: it reads
    // their sysfs entries and asks their strings through control transfers
    // that the emulation in this process answers. Two of one model are told
    // apart by their serial numbers; packet sizes give the three speeds.
    TqvUsbBench tqvusbbench;
    TqvUsbEmuSpec specA = TqvUsbEmuStillImage("EMU-A");
    TqvUsbEmuSpec specB = specA;
    specB.strSerial = "EMU-B";
    specB.u16BulkPacket = 1024;
    TqvUsbEmuSpec specC = specA;
    specC.u16Pid = 0x1906;
    specC.strSerial = "";
    specC.u16BulkPacket = 64;
    tqvusbbench.Plug(specA);
    TqvUsbEmuScanner* pscannerB = tqvusbbench.Plug(specB);
    tqvusbbench.Plug(specC);
    TqvScopedEnvList tqvscopedenvlist(tqvusbbench.ChildEnv());

    auto listing = [&]() {
        std::vector<OsUsbOpen> vrecord;
        COsLinuxLsUsb oslinuxlsusb(nullptr);
        for (OsUsbOpen* p = oslinuxlsusb.GetFirstAndLock(); p; p = oslinuxlsusb.GetNext(p))
        {
            vrecord.push_back(*p);
        }
        oslinuxlsusb.Unlock();
        return vrecord;
    };
    // The scanner's interface: bulk OUT 0x02, bulk IN 0x81, interrupt IN 0x83.
    const std::vector<uint8_t> vu8Endpoints = {0x02, 0x81, 0x83};
    const std::vector<Expected> vexpected = {
        {0x04a9, 0x1905, "EMU-A", 0x200, vu8Endpoints},
        {0x04a9, 0x1905, "EMU-B", 0x300, vu8Endpoints},
        {0x04a9, 0x1906, "", 0x101, vu8Endpoints},
    };
    std::vector<OsUsbOpen> vrecord = listing();
    ASSERT_EQ(vrecord.size(), vexpected.size());
    // lsusb lists the devices of a bus from the highest address down.
    for (size_t ii = 0; ii < vexpected.size(); ++ii)
    {
        const Expected& expected = vexpected[ii];
        auto it = std::find_if(vrecord.begin(), vrecord.end(), [&](const OsUsbOpen& a_r) {
            return a_r.osusbfind.lPid == expected.u32Pid && expected.szSerial == std::string(a_r.osusbfind.szSerialNumber);
        });
        ASSERT_NE(it, vrecord.end()) << expected.szSerial;
        ExpectRecord(*it, expected);
    }
    EXPECT_TRUE(TqvWaitNoChildren(5).empty());

    // Unplugged, B is no longer listed.
    tqvusbbench.Unplug(pscannerB);
    vrecord = listing();
    ASSERT_EQ(vrecord.size(), 2u);
    for (const OsUsbOpen& r : vrecord)
    {
        EXPECT_STRNE(r.osusbfind.szSerialNumber, "EMU-B");
    }
}
} // namespace
