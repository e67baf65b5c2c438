// The parts of USB I/O that need no device: trace tags and dumps, chunk
// sizes, the driver time-out and the device information text.
#include "os_cosusbimplioctl.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

// The data tag depends on more than the kind: for control requests the top bit of the first setup
// byte says which way the data go, so the same kind yields either tag. OsUsbIoctlDataIsWritten has
// to agree with the tag, since it decides whether data are traced before or after the transfer.
TEST(UsbIoctlTrace, TagsFollowTheKindAndTheSetupDirection)
{
    struct Case
    {
        int32_t i32Ioctl;
        int iSetup; // first byte of the command, -1 for none
        const char* szCommand;
        const char* szData;
        bool blWritten;
    };
    // Kind 3 comes four times: 0x80 and 0xc0 have the top bit set and read (USBCIN), 0x40 has it
    // clear and writes (USBCOU), and a missing command counts as written. Kinds without a name,
    // such as 35, 54 and -1, get the question marks; 39 has a command tag but no data tag.
    const Case acase[] = {
        {1, -1, "USBBIN:", "USBGET:", false},  {2, -1, "USBBOU:", "USBPUT:", true},
        {3, 0x80, "USBCTL:", "USBCIN:", false}, {3, 0xc0, "USBCTL:", "USBCIN:", false},
        {3, 0x40, "USBCTL:", "USBCOU:", true},  {3, -1, "USBCTL:", "USBCOU:", true},
        {6, -1, "USBINT:", "USBGET:", false},  {12, -1, "USBCIT:", "USBPUT:", true},
        {19, -1, "USBRST:", "USBRST:", false}, {20, -1, "SCSIIN:", "SCSIIN:", false},
        {35, -1, "USB???:", "USB???:", false}, {39, -1, "USBNFO:", "USB???:", false},
        {40, -1, "USBMDX:", "USBMDX:", false}, {43, -1, "USBXMR:", "USBXET:", false},
        {44, -1, "USBLKI:", "USBGET:", false}, {45, -1, "USBLKO:", "USBPUT:", true},
        {46, -1, "USBMGI:", "USBGET:", false}, {50, -1, "USBCMI:", "USBPUT:", true},
        {52, -1, "USBBKI:", "USBPUT:", true}, {53, -1, "USBCKI:", "USBPUT:", true},
        {54, -1, "USB???:", "USB???:", false}, {-1, -1, "USB???:", "USB???:", false},
    };
    for (const Case& c : acase)
    {
        // For -1 this becomes 0xff, which is not used: the pointer below is then null and the size
        // 0.
        const uint8_t u8Setup = static_cast<uint8_t>(c.iSetup);
        const void* pv = c.iSetup < 0 ? nullptr : &u8Setup;
        const uint32_t u32Size = c.iSetup < 0 ? 0 : 1;
        EXPECT_STREQ(OsUsbIoctlCommandTag(c.i32Ioctl), c.szCommand) << c.i32Ioctl;
        EXPECT_STREQ(OsUsbIoctlDataTag(c.i32Ioctl, pv, u32Size), c.szData) << c.i32Ioctl << " " << c.iSetup;
        EXPECT_EQ(OsUsbIoctlDataIsWritten(c.i32Ioctl, pv, u32Size), c.blWritten) << c.i32Ioctl << " " << c.iSetup;
    }
}

// The dump reads as od's one-byte hexadecimal form of the same bytes, cut at
// the display length and at the buffer (whole bytes only).
TEST(UsbIoctlTrace, DumpsMatchOdAndStopAtTheDisplayLengthAndTheBuffer)
{
    uint8_t au8[40];
    for (size_t i = 0; i < sizeof au8; ++i)
    {
        // 37 is odd, so the 40 values all differ modulo 256 (5, 42, 79, ...), and a skipped or
        // repeated byte shows in the dump.
        au8[i] = static_cast<uint8_t>(i * 37 + 5);
    }
    TqvTempDir tempdir;
    const std::string strPath = tempdir.Join("bytes");
    FILE* pfile = fopen(strPath.c_str(), "wb");
    ASSERT_NE(pfile, nullptr);
    // Only the 24 bytes of the display length go to od, while the dump is offered all 40 and has
    // to cut by itself.
    fwrite(au8, 1, 24, pfile);
    fclose(pfile);
    // -An drops the offsets, -v keeps repeated lines and -w24 puts all 24 bytes on one line, so
    // the output can be compared as one string.
    TqvRunResult result = TqvRun("/usr/bin/od", {"-An", "-v", "-tx1", "-w24", strPath}, {});
    ASSERT_EQ(result.iExitCode, 0) << result.strOutput;
    std::string strOd = result.strOutput;
    // Only the end is trimmed. The leading blank stays, because the dump too puts one blank before
    // each byte, the first included.
    strOd.erase(strOd.find_last_not_of(" \n") + 1);

    char sz[2048];
    OsUsbTraceBytes(sz, sizeof sz, "USBGET:", au8, sizeof au8, 24);
    EXPECT_EQ(std::string(sz), "USBGET:" + strOd) << "cut at the display length";
    OsUsbTraceBytes(sz, sizeof sz, "USBGET:", au8, 3, 24);
    // A byte takes three characters, a blank and two digits, so three bytes are the first 9 of
    // od's line.
    EXPECT_EQ(std::string(sz), "USBGET:" + strOd.substr(0, 9)) << "cut at the data";
    // Room for the tag and two whole bytes: the third is not begun.
    char szSmall[7 + 6 + 2];
    // The 15 bytes hold the tag (7), two dumped bytes (6) and the terminator, which leaves one
    // over; a third byte would need three.
    OsUsbTraceBytes(szSmall, sizeof szSmall, "USBGET:", au8, sizeof au8, 24);
    EXPECT_EQ(std::string(szSmall), "USBGET:" + strOd.substr(0, 6));
    OsUsbTraceBytes(sz, sizeof sz, "USBGET:", au8, sizeof au8, 0);
    EXPECT_STREQ(sz, "USBGET:");
    // A null pointer with a size of 8 must not be read: the tag stands alone, as with a display
    // length of 0.
    OsUsbTraceBytes(sz, sizeof sz, "USBGET:", nullptr, 8, 24);
    EXPECT_STREQ(sz, "USBGET:");
}

// Written data are known before the transfer and read data only after it, so the command phase
// shows the former and the data phase the latter. The calls share one capture, so each check for
// an absent tag must come before the call that writes that tag.
TEST(UsbIoctlTrace, WrittenDataShowOnlyWithTheCommandAndQuietLogsGetNothing)
{
    const uint8_t au8Data[4] = {1, 2, 3, 4};
    // The first byte has the top bit set, so this control request reads and its data belong to the
    // data phase.
    const uint8_t au8Setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    {
        TqvLogCapture logcapture(0);
        OsUsbTraceIoctlLines(OS_USBTRACE_BOTH, OS_USBIOCTL_BULKOUT, nullptr, 0, au8Data, 4, 5000, 7);
        EXPECT_FALSE(logcapture.Contains("USBARG:")) << "debug word 0 writes no trace";
    }
    TqvLogCapture logcapture(1);
    OsUsbTraceIoctlLines(OS_USBTRACE_DATA, OS_USBIOCTL_BULKOUT, nullptr, 0, au8Data, 4, 5000, 7);
    EXPECT_FALSE(logcapture.Contains("USBPUT:")) << "written data after the transfer";
    OsUsbTraceIoctlLines(OS_USBTRACE_BOTH, OS_USBIOCTL_BULKOUT, nullptr, 0, au8Data, 4, 5000, 7);
    // (nil) is how glibc prints a null pointer with %p.
    EXPECT_TRUE(logcapture.Contains("USBARG: ioctl:bulkout cmd:(nil)/0 data:")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("/4 timeout:5000/7")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("USBPUT:")) << logcapture.Text();
    logcapture.Clear();
    OsUsbTraceIoctlLines(OS_USBTRACE_COMMAND, OS_USBIOCTL_CONTROL, au8Setup, 8, au8Data, 4, 5000, 7);
    EXPECT_TRUE(logcapture.Contains("timeout:-1/7")) << "no pipe time-out for control requests";
    EXPECT_TRUE(logcapture.Contains("USBCTL:")) << logcapture.Text();
    EXPECT_FALSE(logcapture.Contains("USBCIN:")) << "read data only after the transfer";
    OsUsbTraceIoctlLines(OS_USBTRACE_DATA, OS_USBIOCTL_CONTROL, au8Setup, 8, au8Data, 4, 5000, 7);
    EXPECT_TRUE(logcapture.Contains("USBCIN:")) << logcapture.Text();
}

// Whole seconds are cut off, not rounded: 5500 ms gives 5. Below 1000 ms nothing is left and the
// default of 30 applies. The cap is judged on whole seconds, so 120999 ms is still 120 and uncut,
// while 121000 ms is cut.
TEST(UsbIoctlSizes, DriverTimeoutIsWholeSecondsWithDefaultAndCap)
{
    struct Case
    {
        uint32_t u32Ms;
        uint32_t u32Seconds;
        bool blCut;
    };
    const Case acase[] = {
        {0, 30, false},      {999, 30, false},      {1000, 1, false},    {5500, 5, false},
        {120000, 120, false}, {120999, 120, false}, {121000, 120, true}, {150000, 120, true},
        {0xFFFFFFFFu, 120, true},
    };
    for (const Case& c : acase)
    {
        // Starting from the opposite of the expected value makes a call that leaves the flag
        // unwritten fail.
        bool blCut = !c.blCut;
        EXPECT_EQ(OsUsbDriverTimeoutSeconds(c.u32Ms, &blCut), c.u32Seconds) << c.u32Ms;
        EXPECT_EQ(blCut, c.blCut) << c.u32Ms;
    }
}

TEST(UsbIoctlSizes, ChunkSizesByWireVersionPipesAndPageTables)
{
    struct UsbCase
    {
        uint32_t u32Setting, u32Version;
        bool blBothImage;
        uint64_t u64Chunk;
    };
    // A setting other than 0 is taken as it stands, even 8388608, above the built-in sizes.
    // Otherwise versions 0x100 and 0x101 get 262144, and from 0x110 on it is 4194304, halved when
    // both image pipes are in use.
    const UsbCase ausbcase[] = {
        {0, 0x100, false, 262144},   {0, 0x101, true, 262144},   {0, 0x110, false, 4194304},
        {0, 0x200, false, 4194304},  {0, 0x200, true, 2097152},  {0, 0x300, true, 2097152},
        {65536, 0x101, false, 65536}, {8388608, 0x200, true, 8388608},
    };
    for (const UsbCase& c : ausbcase)
    {
        EXPECT_EQ(OsUsbChunkSizeUsb(c.u32Setting, c.u32Version, c.blBothImage), c.u64Chunk)
            << c.u32Setting << " " << c.u32Version << " " << c.blBothImage;
    }
    struct BoundCase
    {
        uint64_t u64Chunk;
        uint32_t u32Ptes;
        bool blNoResources;
        uint64_t u64Bound;
    };
    // The bound only lowers a size: 100000 stays 100000 even at 4999 entries. 10000 entries leave
    // the size alone, 9999 cap it at 2097152, 4999 at 262144; the no-resources mark caps it at
    // 262144 however many entries there are.
    const BoundCase aboundcase[] = {
        {4194304, 0xFFFFFFFFu, false, 4194304}, {4194304, 10000, false, 4194304},
        {4194304, 9999, false, 2097152},        {2097152, 9999, false, 2097152},
        {4194304, 4999, false, 262144},         {2097152, 0, false, 262144},
        {100000, 4999, false, 100000},          {4194304, 0xFFFFFFFFu, true, 262144},
        {262143, 0xFFFFFFFFu, true, 262143},    {262144, 4999, true, 262144},
    };
    for (const BoundCase& c : aboundcase)
    {
        EXPECT_EQ(OsUsbChunkSizeBound(c.u64Chunk, c.u32Ptes, c.blNoResources), c.u64Bound)
            << c.u64Chunk << " " << c.u32Ptes << " " << c.blNoResources;
    }
    struct SocketCase
    {
        uint32_t u32Setting;
        uint64_t u64Chunk;
        bool blFixed;
    };
    // Both high bits are taken out of the size: 0x88010000 leaves 0x10000, which is 65536. When
    // nothing is left, the default of 1048576 applies as for setting 0, but the flag is still
    // reported.
    const SocketCase asocketcase[] = {
        {0, 1048576, false},
        {524288, 524288, false},
        // the fixed flag is a marker, never part of the size
        {0x8000000u | 65536, 65536, true},
        {0x80000000u | 0x8000000u | 65536, 65536, true},
        {0x8000000u, 1048576, true},
    };
    for (const SocketCase& c : asocketcase)
    {
        bool blFixed = !c.blFixed;
        EXPECT_EQ(OsUsbChunkSizeSocket(c.u32Setting, &blFixed), c.u64Chunk) << std::hex << c.u32Setting;
        EXPECT_EQ(blFixed, c.blFixed) << std::hex << c.u32Setting;
    }
    EXPECT_EQ(OsUsbFreeSystemPtes(), 0xFFFFFFFFu) << "the figure is not read here: plenty";
    // The override stays until it is set again, so the last line puts back the value that the
    // check above and other tests start from.
    OsUsbFreeSystemPtesSetForTest(4000);
    EXPECT_EQ(OsUsbFreeSystemPtes(), 4000u);
    OsUsbFreeSystemPtesSetForTest(0xFFFFFFFFu);
}

TEST(UsbIoctlInfo, OneTabLessForTheFirstThreeLevelsOfElementLines)
{
    // An array and not a pointer to the literal, because the text is shortened in place. Lines
    // with one to three tabs before a "<" lose one; four tabs before <e> stay, and so does the tab
    // before plain text.
    char sz[] = "<a>\n\t<b>\n\t\t<c>\n\t\t\t<d>\n\t\t\t\t<e>\n\ttext\n\t\t</c>\n\t</b>";
    OsUsbDeviceInfoOneTabLess(sz);
    EXPECT_STREQ(sz, "<a>\n<b>\n\t<c>\n\t\t<d>\n\t\t\t\t<e>\n\ttext\n\t</c>\n</b>");
}

TEST(UsbIoctlInfo, DeviceInformationIsOneRecordOfWellFormedXml)
{
    uint32_t u32Needed = 0;
    // Without a record and a buffer the call is a size query, which answers the full record size
    // and not the length of a text.
    EXPECT_EQ(OsUsbDeviceInfo(nullptr, nullptr, 0, &u32Needed), OS_STS_SUCCESS);
    EXPECT_EQ(u32Needed, OS_USBDEVICEINFO_SIZE);

    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof osusbfind);
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    std::strcpy(osusbfind.szGroup, "models");
    std::strcpy(osusbfind.szModelName, "ModelX");
    // The serial number holds characters that XML reserves, so the xmllint check below also fails
    // if they are written unescaped.
    std::strcpy(osusbfind.szSerialNumber, "SN<&>1");
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = 0x1905;
    char sz[OS_USBDEVICEINFO_SIZE];
    u32Needed = 0;
    EXPECT_EQ(OsUsbDeviceInfo(&osusbfind, sz, sizeof sz, &u32Needed), OS_STS_SUCCESS);
    const std::string strInfo = sz;
    // The figure counts the terminator.
    EXPECT_EQ(u32Needed, strInfo.size() + 1);
    EXPECT_NE(strInfo.find("ModelX"), std::string::npos) << strInfo;
    // A list puts the ids three levels deep; here they are two.
    EXPECT_NE(strInfo.find("\n\t\t<vid>0x04a9</vid>"), std::string::npos) << strInfo;
    EXPECT_EQ(strInfo.find("\n\t\t\t<"), std::string::npos) << "one level less than in a list: " << strInfo;
    auto [blWellFormed, strMessages] = TqvXmllint(strInfo);
    EXPECT_TRUE(blWellFormed) << strMessages << "\n" << strInfo;
    EXPECT_EQ(osusbfind.bValid, 0) << "the caller's record is not changed";

    // A buffer the text does not fit stays empty.
    char szSmall[16];
    EXPECT_EQ(OsUsbDeviceInfo(&osusbfind, szSmall, sizeof szSmall, &u32Needed), OS_STS_SUCCESS);
    EXPECT_STREQ(szSmall, "");
    // The figure is that of the empty text, its terminator alone, and not the size the text would
    // have needed.
    EXPECT_EQ(u32Needed, 1u);
}
