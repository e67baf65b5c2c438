// The USB layer against emulated scanners (tests/support/tqv_usbemu.h): the
// list, hot-plug, names, claims and transfers, through the real libudev and
// libusb. The fixtures named UsbEmu* run under umockdev's preload (ctest sets
// it); the name and descriptor tables need no device.
#include "os_platusb.h"
#include "tqv_child.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The hook handed to the USB layer is a plain function that can't carry state, so its switch lives
// here. TearDown turns it off again for the next test.
bool s_blListedIds = false;
bool ListedIds(uint16_t a_u16Vid, uint16_t a_u16Pid)
{
    return s_blListedIds && a_u16Vid == 0x1234 && a_u16Pid == 0x5678;
}
} // namespace

TEST(PlatUsbNames, DeviceAndPipeNamesParseOnlyInTheirForm)
{
    // Without the doubled backslashes of the literals, \\.\Usbscan1002\3 gives number 1002 and
    // pipe 3, and a name without a pipe part gives pipe -1. The prefix matches in upper or lower
    // case, and the whole string must be used up, so 1x and a trailing backslash are refused.
    struct Case
    {
        const char* szName;
        bool blValid;
        uint32_t u32Number;
        int32_t i32Pipe;
    } acase[] = {
        {"\\\\.\\Usbscan0", true, 0, -1},
        {"\\\\.\\USBSCAN1002", true, 1002, -1},
        {"\\\\.\\usbscan1002\\3", true, 1002, 3},
        {"\\\\.\\Usbscan1002\\15", true, 1002, 15},
        {"\\\\.\\Usbscan1002\\16", false, 0, 0},   // more pipes than an interface has endpoints
        {"\\\\.\\Usbscan", false, 0, 0},
        {"\\\\.\\Usbscan-1", false, 0, 0},
        {"\\\\.\\Usbscan1\\", false, 0, 0},
        {"\\\\.\\Usbscan1x", false, 0, 0},
        {"\\\\.\\Usbscan1/../../etc/passwd", false, 0, 0},
        {"/dev/bus/usb/001/002", false, 0, 0},
        {"\\\\.\\Usbscan99999999999", false, 0, 0}, // does not fit
        {"\\\\?\\Usbscan1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : acase)
    {
        // No case expects 77, so a parse that succeeds without writing both results fails below.
        // After a refusal the results are not looked at.
        uint32_t u32Number = 77;
        int32_t i32Pipe = 77;
        EXPECT_EQ(OsPlatUsbParseFileName(c.szName, &u32Number, &i32Pipe), c.blValid) << c.szName;
        if (c.blValid)
        {
            EXPECT_EQ(u32Number, c.u32Number) << c.szName;
            EXPECT_EQ(i32Pipe, c.i32Pipe) << c.szName;
        }
    }
    EXPECT_FALSE(OsPlatUsbParseFileName(nullptr, nullptr, nullptr));
    char sz[32];
    // The built name goes back through the parser, which ties the two functions to one form
    // without fixing the spelling here.
    OsPlatUsbFileName(1002, sz, sizeof sz);
    uint32_t u32Number = 0;
    int32_t i32Pipe = 0;
    ASSERT_TRUE(OsPlatUsbParseFileName(sz, &u32Number, &i32Pipe)) << sz;
    EXPECT_EQ(u32Number, 1002u);
    EXPECT_EQ(i32Pipe, -1);
}

TEST(PlatUsbDescriptors, MalformedDescriptorsAreRefusedOrCutAtTheirEnd)
{
    const std::vector<uint8_t> vu8Good = {
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xa9, 0x04, 0x05, 0x19, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
        0x09, 0x04, 0x00, 0x00, 0x03, 0x06, 0x01, 0x01, 0x00,
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
        0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,
    };
    OsPlatUsbDescriptors desc;
    ASSERT_TRUE(OsPlatUsbParseDescriptors(vu8Good.data(), vu8Good.size(), &desc));
    EXPECT_EQ(desc.u16Vid, 0x04a9);
    EXPECT_EQ(desc.u16Pid, 0x1905);
    // Fatal, since the lines below index into the interface and would otherwise judge entries the
    // parser never filled.
    ASSERT_EQ(desc.u8InterfaceCount, 1);
    EXPECT_EQ(desc.ainterface[0].u8Class, 6);
    ASSERT_EQ(desc.ainterface[0].u8EndpointCount, 3);
    EXPECT_EQ(desc.ainterface[0].aendpoint[1].u8Address, 0x81);
    EXPECT_EQ(desc.ainterface[0].aendpoint[1].u16MaxPacket, 512);
    EXPECT_EQ(desc.ainterface[0].aendpoint[2].u8Type, OS_PLATUSB_EP_INTERRUPT);

    // Each case differs from the good set by one cut or one changed byte. Keeping 18 bytes still
    // parses, so a set without any interface is valid, while 17 bytes are one short of the device
    // descriptor.
    struct Case
    {
        const char* szWhat;
        size_t sizetKeep;   // bytes kept of the good set
        // Because 0 means no patch, the very first byte can't be patched by a case.
        size_t sizetPatch;  // offset patched (0: none)
        uint8_t u8Patch;
        bool blParses;
    } acase[] = {
        {"no device descriptor", 17, 0, 0, false},
        {"device descriptor only", 18, 0, 0, true},
        {"endpoint cut short", vu8Good.size() - 3, 0, 0, false},
        {"zero-length descriptor (would never end)", vu8Good.size(), 36, 0x00, false},
        {"length past the end", vu8Good.size(), 50, 0x40, false},
        {"wrong device descriptor type", vu8Good.size(), 1, 0x02, false},
    };
    for (const Case& c : acase)
    {
        // The copy is as long as the kept part, so the size given to the parser is the true end of
        // the buffer, and the good set stays whole for the next case.
        std::vector<uint8_t> vu8(vu8Good.begin(), vu8Good.begin() + static_cast<long>(c.sizetKeep));
        if (c.sizetPatch)
        {
            vu8[c.sizetPatch] = c.u8Patch;
        }
        EXPECT_EQ(OsPlatUsbParseDescriptors(vu8.data(), vu8.size(), &desc), c.blParses) << c.szWhat;
    }
}

TEST(PlatUsbOutcomes, SpeedAndAlignmentFollowThePacketSizes)
{
    // The neighbours 511 and 512, then 1023 and 1024, pin both thresholds: the result changes
    // exactly at 512 and at 1024.
    struct Case
    {
        uint32_t u32Packet;
        uint32_t u32Speed;
    } acase[] = {{8, 0x101}, {64, 0x101}, {511, 0x101}, {512, 0x200}, {1023, 0x200}, {1024, 0x300}};
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsPlatUsbSpeedFromPacket(c.u32Packet), c.u32Speed) << c.u32Packet;
    }
    OsPlatUsbInterface interface{};
    interface.u8EndpointCount = 4;
    interface.aendpoint[0] = {0x02, OS_PLATUSB_EP_BULK, 64, 0};
    // The top bit of an endpoint address marks the IN direction, so this is the first bulk IN pipe
    // and gives the read alignment of 512. Taking the last or the largest one would give 1024.
    interface.aendpoint[1] = {0x81, OS_PLATUSB_EP_BULK, 512, 0};
    interface.aendpoint[2] = {0x84, OS_PLATUSB_EP_BULK, 1024, 0}; // a second IN pipe does not count
    interface.aendpoint[3] = {0x83, OS_PLATUSB_EP_INTERRUPT, 16, 4};
    OsPlatUsbChannelAlign align;
    OsPlatUsbAlignFromInterface(interface, &align);
    EXPECT_EQ(align.u32EventChannelSize, 16u);
    EXPECT_EQ(align.u32ReadDataAlignment, 512u);
    EXPECT_EQ(align.u32WriteDataAlignment, 64u);
}

// Gives each test its own emulated bus and owns the files opened on it. Tests work with raw
// pointers to scanners and files, which must not be used after TearDown.
class UsbEmuLayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but not TearDown, which therefore has to cope
        // with a bench that was never made.
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
    }
    void TearDown() override
    {
        s_blListedIds = false;
        // The hook is global to the process and would otherwise change what the next test's list
        // contains.
        OsPlatUsbScannerIdsSet(nullptr);
        // Files go before the bench, so that they close while the devices they refer to still
        // exist.
        m_vpfile.clear();
        m_pbench.reset();
    }
    COsPlatUsbFile* Open(const std::string& a_strName)
    {
        // The vector holds pointers, so when it grows the file objects stay in place and pointers
        // returned earlier remain valid.
        m_vpfile.push_back(std::make_unique<COsPlatUsbFile>());
        // Non-fatal, as the function returns a value. The caller gets the file even when opening
        // failed and must ask IsOpen if that matters.
        EXPECT_EQ(m_vpfile.back()->Open(a_strName.c_str()), OS_PLATUSB_OK) << a_strName;
        return m_vpfile.back().get();
    }
    TqvUsbEmuScanner* PlugScanner(const char* a_szSerial, uint16_t a_u16Packet = 512)
    {
        TqvUsbEmuSpec spec;
        // Class 6, still image, is what gets a device into the list without its ids being known to
        // the hook.
        spec.u8InterfaceClass = 6;
        spec.strSerial = a_szSerial;
        spec.u16BulkPacket = a_u16Packet;
        return m_pbench->Plug(spec);
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
    std::vector<std::unique_ptr<COsPlatUsbFile>> m_vpfile;
};

TEST_F(UsbEmuLayer, ListHoldsStillImageDevicesAndListedIdsOnly)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("A1", 1024);
    TqvUsbEmuSpec spec; // vendor class 0xff, ids 1234:5678
    spec.u16Pid = 0x5678;
    spec.strSerial = "V1";
    spec.u16BulkPacket = 64;
    TqvUsbEmuScanner* pvendor = m_pbench->Plug(spec);

    std::vector<OsPlatUsbDevice> vdevice;
    ASSERT_TRUE(OsPlatUsbList(&vdevice));
    // Both devices carry the ids 1234:5678, so only the interface class can keep the second one
    // out at this point.
    ASSERT_EQ(vdevice.size(), 1u) << "a vendor-class device counts only when a family lists it";
    const OsPlatUsbDevice& device = vdevice[0];
    EXPECT_EQ(device.u16Vid, 0x1234);
    EXPECT_EQ(device.u16Pid, 0x5678);
    EXPECT_EQ(device.u16Revision, 0x0100);
    EXPECT_EQ(device.strSerial, "A1");
    EXPECT_EQ(device.strInstance, "A1");
    EXPECT_EQ(device.strManufacturer, "Emulated");
    EXPECT_EQ(device.strProduct, "Emulated Scanner");
    EXPECT_EQ(device.u32Address, pscanner->Address());
    EXPECT_EQ(device.szDeviceFile, pscanner->FileName());
    EXPECT_EQ(device.osplatusbinterface.u8Class, 6);
    ASSERT_EQ(device.osplatusbinterface.u8EndpointCount, 3);
    EXPECT_EQ(device.osplatusbinterface.aendpoint[TQV_USBEMU_PIPE_BULK_IN].u8Address, 0x81);
    EXPECT_EQ(device.u32Speed, 0x300u);
    EXPECT_EQ(device.au8DeviceDescriptor[0], 18);
    // The shift binds tighter than the bitwise or, so this joins the low byte at 8 with the high
    // byte at 9.
    EXPECT_EQ(device.au8DeviceDescriptor[8] | device.au8DeviceDescriptor[9] << 8, 0x1234);
    EXPECT_EQ(device.au8DeviceDescriptor[3] << 8 | device.au8DeviceDescriptor[2], 0x0300) << "bcdUSB of a super-speed device";

    s_blListedIds = true;
    OsPlatUsbScannerIdsSet(ListedIds);
    // The vector still holds the first result. A size of 2 shows that the list replaces old
    // entries, since appending would give 3.
    ASSERT_TRUE(OsPlatUsbList(&vdevice));
    ASSERT_EQ(vdevice.size(), 2u);
    EXPECT_EQ(vdevice[1].szDeviceFile, pvendor->FileName());
    EXPECT_EQ(vdevice[1].u32Speed, 0x101u);
    OsPlatUsbChannelAlign align;
    ASSERT_EQ(OsPlatUsbQueryChannelAlign(pvendor->FileName().c_str(), &align), OS_PLATUSB_OK);
    EXPECT_EQ(align.u32ReadDataAlignment, 64u);
    EXPECT_EQ(align.u32EventChannelSize, 8u);

    m_pbench->Unplug(pscanner);
    // The name is still well formed but its device has left, which is a different outcome from the
    // name without a number on the next line.
    EXPECT_EQ(OsPlatUsbQueryChannelAlign(pscanner->FileName().c_str(), &align), OS_PLATUSB_GONE);
    EXPECT_EQ(OsPlatUsbQueryChannelAlign("\\\\.\\Usbscan", &align), OS_PLATUSB_BADPARAM);
}

TEST_F(UsbEmuLayer, ScannersOfTheSameIdsAreToldApartBySerialOrPort)
{
    TqvUsbEmuScanner* pfirst = PlugScanner("SAME-1");
    TqvUsbEmuScanner* psecond = PlugScanner("SAME-2");
    TqvUsbEmuScanner* pthird = PlugScanner("SAME-2"); // a maker that gives every unit one serial
    TqvUsbEmuScanner* pfourth = PlugScanner("");
    // "." and ".." would name the key itself or its parent in a key path.
    TqvUsbEmuScanner* pfifth = PlugScanner(".");
    TqvUsbEmuScanner* psixth = PlugScanner("..");
    std::vector<OsPlatUsbDevice> vdevice;
    ASSERT_TRUE(OsPlatUsbList(&vdevice));
    ASSERT_EQ(vdevice.size(), 6u);
    const TqvUsbEmuScanner* apscanner[] = {pfirst, psecond, pthird, pfourth, pfifth, psixth};
    // The first unit with a usable serial keeps it as its instance. A repeated, empty, "." or ".."
    // serial is replaced by one made from the port, which differs between units plugged in at the
    // same time.
    const std::string astrInstance[] = {"SAME-1",
                                        "SAME-2",
                                        "0&1-" + std::to_string(pthird->Port()),
                                        "0&1-" + std::to_string(pfourth->Port()),
                                        "0&1-" + std::to_string(pfifth->Port()),
                                        "0&1-" + std::to_string(psixth->Port())};
    for (size_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(vdevice[i].szDeviceFile, apscanner[i]->FileName()) << i;
        EXPECT_EQ(vdevice[i].strInstance, astrInstance[i]) << i;
    }
    // Each name reaches its own device: the claim of one leaves the other free.
    COsPlatUsbFile* pfile = Open(pfirst->FileName(TQV_USBEMU_PIPE_BULK_OUT));
    // A name with a pipe part must lead to the same device as the plain name, so the serial is
    // compared through both forms.
    ASSERT_TRUE(pfile->IsOpen());
    EXPECT_EQ(pfile->Device()->strSerial, "SAME-1");
    COsPlatUsbFile* pfileOther = Open(psecond->FileName());
    ASSERT_TRUE(pfileOther->IsOpen());
    EXPECT_EQ(pfileOther->Device()->strSerial, "SAME-2");
}

TEST_F(UsbEmuLayer, HotplugReportsAddAndRemove)
{
    COsPlatUsbHotplug hotplug;
    // Watching has to begin before the plug, or the arrival could pass unseen and the wait below
    // would run out.
    ASSERT_TRUE(hotplug.Start());
    EXPECT_FALSE(hotplug.Wait(0)) << "nothing happened yet";
    TqvUsbEmuScanner* pscanner = PlugScanner("HP1");
    EXPECT_TRUE(hotplug.Wait(5000));
    m_pbench->Unplug(pscanner);
    EXPECT_TRUE(hotplug.Wait(5000));
    // The two waits must have consumed what they reported, so nothing is left over to announce a
    // third change.
    EXPECT_FALSE(hotplug.Drain());
}

TEST_F(UsbEmuLayer, BulkRoundTripAndControlRequest)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("RT1");
    // Each file is bound to the one pipe in its name, so a round trip takes two files, and both
    // must be able to use the same scanner at once.
    COsPlatUsbFile* pout = Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_OUT));
    COsPlatUsbFile* pin = Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN));
    uint32_t u32Done = 0;
    char ac[64] = "scan me";
    ASSERT_EQ(pout->Transfer(ac, 7, &u32Done, 1000), OS_PLATUSB_OK);
    EXPECT_EQ(u32Done, 7u);
    std::memset(ac, 0, sizeof ac);
    // The reply of 7 bytes is shorter than the 64 asked for and still counts as success. Only
    // u32Done tells how much of the buffer is valid.
    ASSERT_EQ(pin->Transfer(ac, sizeof ac, &u32Done, 1000), OS_PLATUSB_OK);
    EXPECT_EQ(std::string(ac, u32Done), "em nacs");
    // A write on an IN pipe's file is refused before anything is sent.
    EXPECT_EQ(pin->Transfer(nullptr, 4, &u32Done, 1000), OS_PLATUSB_BADPARAM);

    // GET_DESCRIPTOR (device) through the device file.
    COsPlatUsbFile* pdevice = Open(pscanner->FileName());
    const uint8_t au8Setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    uint8_t au8[18] = {};
    ASSERT_EQ(pdevice->Control(au8Setup, au8, sizeof au8, &u32Done, 1000), OS_PLATUSB_OK);
    EXPECT_EQ(u32Done, 18u);
    EXPECT_EQ(au8[8] | au8[9] << 8, 0x1234);
    // An unknown request stalls.
    const uint8_t au8Unknown[8] = {0xc0, 0x42, 0, 0, 0, 0, 4, 0};
    EXPECT_EQ(pdevice->Control(au8Unknown, au8, sizeof au8, &u32Done, 1000), OS_PLATUSB_STALLED);
    // The setup packet asks for 18 bytes while the buffer is said to hold 4, so the call must be
    // refused instead of writing past the stated size.
    EXPECT_EQ(pdevice->Control(au8Setup, au8, 4, &u32Done, 1000), OS_PLATUSB_BADPARAM) << "buffer below wLength";

    pscanner->StallBulkIn();
    EXPECT_EQ(pin->Transfer(ac, sizeof ac, &u32Done, 1000), OS_PLATUSB_STALLED);
    // A stalled pipe stays halted until the host clears it, so this step has to come before any
    // further transfer on the pipe.
    EXPECT_EQ(pin->ClearHalt(), OS_PLATUSB_OK);
}

TEST_F(UsbEmuLayer, InterruptCompletesOnAButtonAndTimesOutWithout)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("IRQ1");
    COsPlatUsbFile* pinterrupt = Open(pscanner->FileName(TQV_USBEMU_PIPE_INTERRUPT));
    uint8_t au8[8] = {};
    // Starts at 9 so that the timeout has to write the 0 expected below.
    uint32_t u32Done = 9;
    Clock::time_point tp = Clock::now();
    EXPECT_EQ(pinterrupt->Transfer(au8, sizeof au8, &u32Done, 150), OS_PLATUSB_TIMEOUT);
    // Allows 10 ms less than the timeout of 150, for rounding between the two clocks.
    EXPECT_GE(TqvMsSince(tp), 140);
    EXPECT_EQ(u32Done, 0u);

    std::thread threadPress(
        [pscanner]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pscanner->PressButton();
        });
    // The clock starts after the thread does, so slightly less than its 100 ms sleep may be
    // measured; hence the bound of 90 below.
    tp = Clock::now();
    eosplatusb eosplatusb = pinterrupt->Transfer(au8, sizeof au8, &u32Done, 5000);
    // Joined before the fatal check, because returning with a joinable thread would end the whole
    // program.
    threadPress.join();
    ASSERT_EQ(eosplatusb, OS_PLATUSB_OK) << OsPlatUsbOutcomeName(eosplatusb);
    EXPECT_EQ(u32Done, 1u);
    EXPECT_EQ(au8[0], 0x01);
    EXPECT_GE(TqvMsSince(tp), 90) << "completed before the button";
}

TEST_F(UsbEmuLayer, CancelEndsTheWaitingTransferAndAPendingCancelTheNext)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("CAN1");
    COsPlatUsbFile* pin = Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN));
    std::thread threadCancel(
        [pin]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pin->Cancel();
        });
    uint8_t au8[64];
    uint32_t u32Done = 0;
    Clock::time_point tp = Clock::now();
    // A timeout of 0 has to mean no limit: the transfer must still be waiting when the cancel
    // arrives after 100 ms, or the result would be a timeout.
    EXPECT_EQ(pin->Transfer(au8, sizeof au8, &u32Done, 0), OS_PLATUSB_CANCELLED);
    threadCancel.join();
    EXPECT_LT(TqvMsSince(tp), 4000);
    // The cancel was taken: the next transfer runs (and times out).
    EXPECT_EQ(pin->Transfer(au8, sizeof au8, &u32Done, 50), OS_PLATUSB_TIMEOUT);
    // A cancel with nothing in flight ends the next transfer at once ...
    pin->Cancel();
    // The cancel is remembered although no transfer was running, and it is used up by this one.
    EXPECT_EQ(pin->Transfer(au8, sizeof au8, &u32Done, 5000), OS_PLATUSB_CANCELLED);
    // ... unless it is reset first.
    pin->Cancel();
    // Drops the remembered cancel, so the transfer below runs its full 50 ms and ends as a
    // timeout.
    pin->ResetCancel();
    EXPECT_EQ(pin->Transfer(au8, sizeof au8, &u32Done, 50), OS_PLATUSB_TIMEOUT);
}

TEST_F(UsbEmuLayer, UnplugEndsTransfersAsGone)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("GONE1");
    COsPlatUsbFile* pinterrupt = Open(pscanner->FileName(TQV_USBEMU_PIPE_INTERRUPT));
    COsPlatUsbFile* pout = Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_OUT));
    // The unplug comes from a second thread while this one is blocked in its transfer, which must
    // then end long before its 5000 ms are over.
    std::thread threadUnplug(
        [this, pscanner]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            m_pbench->Unplug(pscanner);
        });
    uint8_t au8[8];
    uint32_t u32Done = 0;
    EXPECT_EQ(pinterrupt->Transfer(au8, sizeof au8, &u32Done, 5000), OS_PLATUSB_GONE);
    threadUnplug.join();
    // This file was idle during the unplug and must report the loss on its next use. Opening the
    // name anew, below, gives the same outcome.
    EXPECT_EQ(pout->Transfer(au8, 1, &u32Done, 1000), OS_PLATUSB_GONE);
    COsPlatUsbFile file;
    EXPECT_EQ(file.Open(pscanner->FileName().c_str()), OS_PLATUSB_GONE);
}

// Runs in the second process: holds the claim of the scanner named by the
// variable until killed.
TEST(UsbEmuLayerChild, HoldTheClaim)
{
    // In an ordinary run the variable is missing and the test skips itself; otherwise it would
    // never return.
    const char* szName = std::getenv("TQV_TEST_USBCLAIM");
    if (!szName)
    {
        GTEST_SKIP() << "runs only as the claiming child";
    }
    COsPlatUsbFile file;
    // If the claim fails, the child ends without printing its line, and the parent's wait for that
    // line fails too.
    ASSERT_EQ(file.Open(szName), OS_PLATUSB_OK);
    std::printf("claim held\n");
    // Output to a pipe is held back in a buffer, and this process never exits normally to empty
    // it, so the parent would wait in vain.
    std::fflush(stdout);
    for (;;)
    {
        // pause returns after a handled signal, so the loop keeps the file, and with it the claim,
        // alive.
        pause();
    }
}

TEST_F(UsbEmuLayer, ClaimHeldByAnotherProcessIsBusyAndFreedWithIt)
{
    TqvUsbEmuScanner* pscanner = PlugScanner("BUSY1");
    const std::string strName = pscanner->FileName();
    {
        TqvChild child("UsbEmuLayerChild.HoldTheClaim", {"TQV_TEST_USBCLAIM=" + strName});
        ASSERT_TRUE(child.WaitFor("claim held", 30)) << child.Output();
        COsPlatUsbFile file;
        // The child opened the plain name and this is a pipe name of the same scanner, so the
        // claim has to cover every pipe, not just one name.
        EXPECT_EQ(file.Open((strName + "\\1").c_str()), OS_PLATUSB_BUSY);
        EXPECT_FALSE(file.IsOpen());
        // SIGKILL lets no destructor run, so the claim can only be freed by the end of the process
        // itself.
        child.Kill(SIGKILL);
    }
    // The claim ends with the holder's process; ours then works, and a second
    // file of this process shares it. The emulation learns of the ended
    // process on its own thread a moment later (the kernel does it before the
    // reap), hence the bounded retry.
    m_vpfile.push_back(std::make_unique<COsPlatUsbFile>());
    COsPlatUsbFile* pfile = m_vpfile.back().get();
    Clock::time_point tp = Clock::now();
    // Starting as busy makes the loop try at least once. Any other outcome, good or bad, ends it
    // at once and is judged below.
    eosplatusb eosplatusb = OS_PLATUSB_BUSY;
    while (eosplatusb == OS_PLATUSB_BUSY && TqvMsSince(tp) < 5000)
    {
        eosplatusb = pfile->Open(strName.c_str());
        if (eosplatusb == OS_PLATUSB_BUSY)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(eosplatusb, OS_PLATUSB_OK) << OsPlatUsbOutcomeName(eosplatusb);
    // The first file is still open here, so this succeeds only if files of one process share the
    // claim.
    COsPlatUsbFile* ppipe = Open(strName + "\\0");
    ASSERT_TRUE(ppipe->IsOpen());
}
