// Opening and closing a USB device: the rules of the request's pipe table
// as tables, then the whole road on emulated scanners (tests/support/
// tqv_usbemu.h) from the registry probe's find through Open, bulk data on
// the opened pipes, both forms of Close, and the failures: a scanner gone
// between find and open, pipes without an endpoint, a second open.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_cosusbimplopen.h"
#include "os_platclock.h"
#include "os_platregistry.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"
#include "tqv_usbemudevicetest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace
{
// The expected strings below print flags as one decimal sum, so the bits matter: pause 1,
// alternate 2, button events 4, other events 8, bulk interrupt 16, not on Windows 32, not on net
// 64. "7:3:17" is therefore kind 7 on endpoint 3 with 16 + 1.
constexpr uint32_t kPause = OS_USBPIPEFLAGS_PAUSE;
constexpr uint32_t kAlternate = OS_USBPIPEFLAGS_ALTERNATE;
constexpr uint32_t kButtons = OS_USBPIPEFLAGS_MONITORBUTTONEVENTS;
constexpr uint32_t kNotButtons = OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS;
constexpr uint32_t kBulkInterrupt = OS_USBPIPEFLAGS_BULKINTERRUPT;
constexpr uint32_t kNotWindows = OS_USBPIPEFLAGS_REMOVEFROMWINDOWS;
constexpr uint32_t kNotNet = OS_USBPIPEFLAGS_REMOVEFROMNET;

OsUsbOpen Request(std::initializer_list<OsUsbOpenPipe> a_list)
{
    // Value initialisation leaves the entries after the list at kind 0, which is what ends a
    // request's table. The copy does not check the index, so a list must fit the table.
    OsUsbOpen osusbopen{};
    int i = 0;
    for (const OsUsbOpenPipe& osusbopenpipe : a_list)
    {
        osusbopen.aosusbopenpipe[i++] = osusbopenpipe;
    }
    return osusbopen;
}

// The kept table as "kind:endpoint:flags" words, kinds in order.
std::string Kept(const OsUsbOpenPipe* a_aosusbopenpipe)
{
    std::string str;
    for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
    {
        const OsUsbOpenPipe& osusbopenpipe = a_aosusbopenpipe[i];
        if (osusbopenpipe.eosusbpipe != OS_USBPIPE_UNDEFINED)
        {
            // The expected strings show only the kind stored in an entry, so an entry filed in the
            // wrong slot could still print correctly. This check ties the kind to its index.
            EXPECT_EQ(osusbopenpipe.eosusbpipe, i) << "filed at the index of its kind";
            str += (str.empty() ? "" : " ") + std::to_string(osusbopenpipe.eosusbpipe) + ":" +
                   std::to_string(osusbopenpipe.u8Endpoint) + ":" + std::to_string(osusbopenpipe.ulFlags);
        }
    }
    return str;
}
} // namespace

TEST(UsbOpenRules, TheRequestsPipeTableIsFilteredByCallerDeviceAndPlatform)
{
    // Each case gives one request and the surroundings it is filtered in. Platform 1 behaves as
    // Windows and 3 as another platform. Service mode 0 means no service, while 1 and 2 both count
    // as running with it.
    struct Case
    {
        const char* szWhat;
        OsUsbOpen osusbopen;
        int32_t i32ServiceMode;
        int32_t i32Platform;
        const char* szKept;
    };
    // The request is taken by value and handed back changed, so a case can wrap Request(...) in
    // place. These two helpers set the caller and the wire, which the pipe list itself cannot
    // express.
    auto wia = [](OsUsbOpen a_osusbopen) {
        a_osusbopen.blWia = 1;
        return a_osusbopen;
    };
    auto onWire = [](OsUsbOpen a_osusbopen, eosusbwire a_eosusbwire) {
        a_osusbopen.osusbfind.eosusbwire = a_eosusbwire;
        return a_osusbopen;
    };
    // An invalid kind stops the reading instead of being skipped: with kinds 1, 13, 2 the valid
    // entry for kind 2 is lost too. Duplicates go by order: endpoint 1 and then endpoint 5 for
    // kind 1 leaves "1:5:1". A dropped entry leaves its slot undefined, so an empty string means
    // that nothing was kept.
    const Case acase[] = {
        {"plain data pipes are kept by kind", Request({{2, 2, 0, ""}, {1, 1, 0, ""}}), 0, 1, "1:1:0 2:2:0"},
        {"a kind 0 entry ends the list", Request({{1, 1, 0, ""}, {0, 0, 0, ""}, {2, 2, 0, ""}}), 0, 1, "1:1:0"},
        {"a kind above 12 ends the list", Request({{1, 1, 0, ""}, {13, 2, 0, ""}, {2, 2, 0, ""}}), 0, 1, "1:1:0"},
        {"a later entry of a kind replaces the earlier", Request({{1, 1, 0, ""}, {1, 5, kPause, ""}}), 0, 1,
         "1:5:1"},
        {"an interrupt line without flags is not needed", Request({{6, 3, 0, ""}}), 0, 1, ""},
        {"a WIA caller keeps it", wia(Request({{6, 3, 0, ""}})), 0, 1, "6:3:0"},
        {"a paused interrupt line is kept", Request({{6, 3, kPause, ""}}), 0, 1, "6:3:1"},
        {"button events only for a WIA caller", Request({{6, 3, kButtons, ""}}), 0, 1, ""},
        {"button events for a WIA caller", wia(Request({{6, 3, kButtons, ""}})), 0, 1, "6:3:4"},
        {"other events not for a WIA caller", wia(Request({{6, 3, kNotButtons, ""}})), 0, 1, ""},
        {"other events for the rest", Request({{6, 3, kNotButtons, ""}}), 0, 1, "6:3:8"},
        {"any kind flagged bulk interrupt is an interrupt line", Request({{7, 3, kBulkInterrupt, ""}}), 0, 1, ""},
        {"a bulk interrupt line with pause", Request({{7, 3, kBulkInterrupt | kPause, ""}}), 0, 1, "7:3:17"},
        {"kind 7 without the flag is no interrupt line", Request({{7, 3, 0, ""}}), 0, 1, "7:3:0"},
        {"dropped on Windows", Request({{1, 1, kNotWindows, ""}, {2, 2, 0, ""}}), 0, 1, "2:2:0"},
        {"kept elsewhere", Request({{1, 1, kNotWindows, ""}}), 0, 3, "1:1:32"},
        {"not-on-net with the service and a network copy", onWire(Request({{11, 4, kNotNet, ""}}), OS_USBWIRE_ETHER),
         1, 3, ""},
        {"not-on-net with the service and a usb copy", onWire(Request({{11, 4, kNotNet, ""}}), OS_USBWIRE_USB), 2, 3,
         "11:4:64"},
        {"not-on-net without the service", onWire(Request({{11, 4, kNotNet, ""}}), OS_USBWIRE_ETHER), 0, 3,
         "11:4:64"},
        {"the control pipe is filed like any other", Request({{3, 0, 0, ""}}), 0, 1, "3:0:0"},
    };
    for (const Case& c : acase)
    {
        OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_COUNT];
        // The output starts as garbage, so the filter has to clear each slot itself. A slot it
        // left alone would hold a kind other than undefined and show up in the string.
        std::memset(aosusbopenpipe, 0xA5, sizeof(aosusbopenpipe));
        OsUsbOpenFilterPipes(c.osusbopen, c.i32ServiceMode, c.i32Platform, aosusbopenpipe);
        EXPECT_EQ(Kept(aosusbopenpipe), c.szKept) << c.szWhat;
    }
    // Kind 9 makes a request count as listing a lock pipe, while its neighbour 10 does not. Both
    // lists also hold an ordinary kind 1 entry, which must not affect the answer.
    EXPECT_TRUE(OsUsbOpenListsLockPipe(Request({{1, 1, 0, ""}, {9, 4, 0, ""}})));
    EXPECT_FALSE(OsUsbOpenListsLockPipe(Request({{1, 1, 0, ""}, {10, 4, 0, ""}})));
}

TEST(UsbOpenRules, DriverPipesGoToTheFirstFittingKindAndTheBulkInterruptLineMoves)
{
    // A scanner's pipes: bulk out 2, bulk in 1, interrupt in 3, bulk in 4, bulk out 4.
    OsPlatUsbPipeConfiguration pipeconfiguration{};
    // The second value is the endpoint address: bit 0x80 means IN and the low bits are the number.
    // So 0x84 and 0x04 are two different pipes that share number 4, and only the direction tells
    // them apart.
    pipeconfiguration.u32Count = 5;
    pipeconfiguration.apipeinfo[0] = {512, 0x02, 0, OS_PLATUSB_EP_BULK};
    pipeconfiguration.apipeinfo[1] = {512, 0x81, 0, OS_PLATUSB_EP_BULK};
    pipeconfiguration.apipeinfo[2] = {8, 0x83, 4, OS_PLATUSB_EP_INTERRUPT};
    pipeconfiguration.apipeinfo[3] = {512, 0x84, 0, OS_PLATUSB_EP_BULK};
    pipeconfiguration.apipeinfo[4] = {512, 0x04, 0, OS_PLATUSB_EP_BULK};

    struct Case
    {
        const char* szWhat;
        OsUsbOpen osusbopen;
        const char* szKeptAfterMove; // the kept table after the bulk interrupt line moved
        // The position is the index in apipeinfo and the value is the kind, with 0 for a driver
        // pipe that no kept kind claims. For {2, 1, 0, 10, 11} the interrupt endpoint at index 2
        // stays unused, because that request lists no interrupt line.
        int32_t ai32Kind[5];         // the kind each driver pipe goes to
    };
    // Two cases traced: kind 7 on endpoint 3 with flags 17 meets 0x83, a true interrupt endpoint,
    // so it moves to kind 6 and loses the 16, giving "6:3:1". On endpoint 4 with flags 19 it meets
    // 0x84, a bulk IN endpoint, so it moves to kind 6 but keeps all flags. Endpoint 2 exists only
    // as OUT, so that line is removed.
    const Case acase[] = {
        {"data pipes by direction and number",
         Request({{1, 1, 0, ""}, {2, 2, 0, ""}, {10, 4, 0, ""}, {11, 4, 0, ""}}), "1:1:0 2:2:0 10:4:0 11:4:0",
         {2, 1, 0, 10, 11}},
        {"the lower kind wins an endpoint two kinds name", Request({{4, 1, 0, ""}, {1, 1, 0, ""}}), "1:1:0 4:1:0",
         {0, 1, 0, 0, 0}},
        {"a number of the other direction does not fit", Request({{1, 2, 0, ""}, {2, 1, 0, ""}}), "1:2:0 2:1:0",
         {0, 0, 0, 0, 0}},
        {"bulk interrupt on an interrupt endpoint loses its flag", Request({{7, 3, kBulkInterrupt | kPause, ""}}),
         "6:3:1", {0, 0, 6, 0, 0}},
        {"bulk interrupt on a bulk endpoint keeps it", Request({{7, 4, kBulkInterrupt | kPause | kAlternate, ""}}),
         "6:4:19", {0, 0, 0, 6, 0}},
        {"bulk interrupt without such an IN endpoint goes", Request({{7, 2, kBulkInterrupt | kPause, ""}}), "",
         {0, 0, 0, 0, 0}},
        {"the interrupt pipe needs an interrupt endpoint", Request({{6, 4, kPause, ""}}), "6:4:1", {0, 0, 0, 0, 0}},
        {"or the bulk interrupt flag", Request({{6, 4, kPause | kBulkInterrupt, ""}}), "6:4:17", {0, 0, 0, 6, 0}},
        {"the interrupt pipe needs an endpoint number", Request({{6, 0, kPause, ""}}), "6:0:1", {0, 0, 0, 0, 0}},
        {"the control pipe takes none", Request({{3, 2, 0, ""}}), "3:2:0", {0, 0, 0, 0, 0}},
    };
    for (const Case& c : acase)
    {
        OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_COUNT];
        OsUsbOpenFilterPipes(c.osusbopen, 0, 3, aosusbopenpipe);
        // The move has to come after the filter, which fills the table, and before the matching
        // below, which reads the moved table. Matched earlier, the line would still stand under
        // kind 7 and not under the interrupt kind 6.
        OsUsbOpenPlaceBulkInterrupt(aosusbopenpipe, pipeconfiguration);
        EXPECT_EQ(Kept(aosusbopenpipe), c.szKeptAfterMove) << c.szWhat;
        bool ablTaken[OS_USBPIPE_COUNT] = {};
        for (int i = 0; i < 5; ++i)
        {
            const int32_t i32Kind = OsUsbOpenPipeKind(aosusbopenpipe, ablTaken, pipeconfiguration.apipeinfo[i]);
            EXPECT_EQ(i32Kind, c.ai32Kind[i]) << c.szWhat << ", driver pipe " << i;
            // Kind 0 means no match, so its slot must stay false; otherwise the first unmatched
            // driver pipe would mark it as taken. Real kinds are marked so that the next driver
            // pipe cannot get the same one.
            ablTaken[i32Kind] = i32Kind != 0;
        }
    }
    // A kind that has its pipe takes no second one.
    OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_COUNT];
    OsUsbOpenFilterPipes(Request({{1, 1, 0, ""}}), 0, 3, aosusbopenpipe);
    bool ablTaken[OS_USBPIPE_COUNT] = {};
    ablTaken[1] = true;
    // Driver pipe 1 is address 0x81, which fits the kept entry for kind 1 exactly. Only the taken
    // mark set above can turn the answer into 0.
    EXPECT_EQ(OsUsbOpenPipeKind(aosusbopenpipe, ablTaken, pipeconfiguration.apipeinfo[1]), 0);

    // The values sit on both sides of each limit: up to 511 gives 0x101, 512 to 1023 gives 0x200,
    // and 1024 gives 0x300.
    EXPECT_EQ(OsUsbVersionFromAlignment(32), 0x101u);
    EXPECT_EQ(OsUsbVersionFromAlignment(511), 0x101u);
    EXPECT_EQ(OsUsbVersionFromAlignment(512), 0x200u);
    EXPECT_EQ(OsUsbVersionFromAlignment(1023), 0x200u);
    EXPECT_EQ(OsUsbVersionFromAlignment(1024), 0x300u);
}

TEST(UsbOpenShell, WithoutImplementationOpenFails)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        COsUsbImpl* posusbimpl = osusb.m_posusbimpl;
        // The implementation is set aside to reach the null branch of Open. It has to be put back
        // before the second half, or that Open would stop at the same branch and never reach the
        // missing find.
        osusb.m_posusbimpl = nullptr;
        TqvLogCapture logcapture;
        OsUsbOpen osusbopen{};
        EXPECT_EQ(osusb.Open(&osusbopen, 0), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("m_posusbimpl is null...")) << logcapture.Text();
        osusb.m_posusbimpl = posusbimpl;
        // Before any find there is no device to open.
        TqvLogCapture logcaptureFind;
        EXPECT_EQ(osusb.Open(&osusbopen, 0), OS_STS_FAILURE);
        EXPECT_TRUE(logcaptureFind.Contains("usb>>> must call GetFirst first...")) << logcaptureFind.Text();
    }
    OsServicesStop();
}

namespace
{
// A plain device object finds the emulated scanner through the registry
// probe; the scanner answers bulk OUT bytes reversed on bulk IN.
class UsbEmuOpen : public TqvUsbEmuDeviceTest
{
protected:
    UsbEmuOpen() : TqvUsbEmuDeviceTest("OPEN1") {}
    void TearDown() override
    {
        // The second object goes before the base class takes its fixture down, so it does not
        // outlive what it was opened on. The sleep divisor is set back here and not in the test,
        // because TearDown also runs after an ASSERT has ended a test early.
        m_posusbSecond.reset();
        OsPlatSleepSetDivisorForTest(1);
        TqvUsbEmuDeviceTest::TearDown();
    }
    // The request: bulk in 1, bulk out 2 and a paused interrupt line on 3,
    // for the record found.
    static OsUsbOpen DataRequest(const OsUsbFind& a_osusbfind)
    {
        OsUsbOpen osusbopen = Request({{OS_USBPIPE_BULKIN, 1, 0, ""},
                                       {OS_USBPIPE_BULKOUT, 2, 0, ""},
                                       {OS_USBPIPE_INTERRUPT, 3, kPause, ""}});
        // The handle ties the request to the record of one find, so a request has to be built
        // again after a new find. Without a valid handle Open refuses, as the last test shows.
        osusbopen.pvHandle = a_osusbfind.posusbinfo;
        return osusbopen;
    }
    // One string serves both directions: for bulk out it holds the bytes to send, for bulk in its
    // current size is the room for the answer. A reader must therefore size it before the call and
    // then use only the returned count.
    static EOSSTS Ioctl(COsUsb* a_posusb, int32_t a_i32Kind, std::string* a_pstr, uint32_t* a_pu32Returned)
    {
        return a_posusb->m_posusbimpl->IoctlUsb(a_i32Kind, nullptr, 0, a_pstr->data(),
                                                static_cast<uint32_t>(a_pstr->size()), a_pu32Returned, 0, -1);
    }
    // Bytes written on bulk out come back reversed on bulk in.
    static void ExpectRoundTrip(COsUsb* a_posusb, const std::string& a_str, const char* a_szWhy)
    {
        std::string str = a_str;
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(a_posusb, OS_USBIOCTL_BULKOUT, &str, &u32Returned), OS_STS_SUCCESS) << a_szWhy;
        EXPECT_EQ(u32Returned, a_str.size()) << a_szWhy;
        // The answer has to fit these 64 bytes, as there is a single read. Only the returned count
        // is compared, so the zero bytes left behind it do not matter. "again" is expected back as
        // "niaga".
        std::string strIn(64, '\0');
        ASSERT_EQ(Ioctl(a_posusb, OS_USBIOCTL_BULKIN, &strIn, &u32Returned), OS_STS_SUCCESS) << a_szWhy;
        EXPECT_EQ(strIn.substr(0, u32Returned), std::string(a_str.rbegin(), a_str.rend())) << a_szWhy;
    }
    static bool SlotsEmpty(const OsUsbInfo* a_posusbinfo)
    {
        for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
        {
            // One handle left in one slot is enough to fail. The tests use this after a complete
            // close and after a failed open, since both must give back everything an open creates.
            if (a_posusbinfo->ahPipe[i] || a_posusbinfo->aoverlapped[i] || a_posusbinfo->ahCancelEvent[i] ||
                a_posusbinfo->ahPauseEvent[i] || a_posusbinfo->ahAlternateEvent[i] || a_posusbinfo->ahMutex[i])
            {
                return false;
            }
        }
        return true;
    }
    // Whether another object of this process gets the device lock of the
    // scanner (its ids and serial number) now; it works on a copy of the
    // record, so that it also answers once the scanner is gone.
    static bool LockIsFree(const OsUsbFind& a_osusbfind)
    {
        auto posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                               nullptr, 0, nullptr, 0);
        auto posusbinfo = std::make_unique<OsUsbInfo>();
        posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_USB;
        posusbinfo->osusbfind.lVid = a_osusbfind.lVid;
        posusbinfo->osusbfind.lPid = a_osusbfind.lPid;
        std::strcpy(posusbinfo->osusbfind.szSerialNumber, a_osusbfind.szSerialNumber);
        posusb->m_posusbimpl->m_posusbinfo = posusbinfo.get();
        // The result is saved before the unlock, so the answer tells how the lock stood at the
        // time of the call. The unlock follows in either case, so that asking does not keep the
        // lock from the next open.
        const EOSSTS eossts = posusb->m_posusbimpl->DeviceLock(0, "test", 0, 0, 0, nullptr, nullptr, 0);
        posusb->m_posusbimpl->DeviceUnlock(1, 0);
        // Locals are destroyed in reverse order, so the record copy is freed before the device
        // object. Clearing the pointer keeps that object from being destroyed while it still
        // points at freed memory.
        posusb->m_posusbimpl->m_posusbinfo = nullptr;
        // The copied serial number is part of what identifies the device for the lock. With an
        // empty one the answer would not be about this scanner.
        EXPECT_NE(a_osusbfind.szSerialNumber[0], 0);
        return eossts == OS_STS_SUCCESS;
    }

    std::unique_ptr<COsUsb> m_posusbSecond;
};
} // namespace

TEST_F(UsbEmuOpen, OpenMovesBulkDataAndCompleteCloseReleasesEverything)
{
    OsUsbFind osusbfind;
    m_posusb = Found(&osusbfind);
    OsUsbInfo* posusbinfo = osusbfind.posusbinfo;
    ASSERT_NE(posusbinfo, nullptr);
    OsUsbOpen osusbopen = DataRequest(osusbfind);
    TqvLogCapture logcapture(1);
    ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS) << logcapture.Text();
    COsUsbImpl* pimpl = m_posusb->m_posusbimpl;
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 1);
    EXPECT_EQ(osusbopen.blModels, 1) << "the found record's group is models";
    EXPECT_STREQ(osusbopen.osusbfind.szSerialNumber, "OPEN1") << "an empty device copy is filled from the record";
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, 1);
    EXPECT_EQ(posusbinfo->osusbfind.eosusbversion, 0x200u) << "512-byte bulk packets: USB 2";
    // The control pipe is opened although the request never lists it. With bulk in, bulk out and
    // interrupt that makes four files, the count the reconnection test expects among the closed
    // pipes.
    for (int32_t i32Pipe : {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_INTERRUPT})
    {
        EXPECT_NE(OsUsbPipeFile(posusbinfo, i32Pipe), nullptr) << i32Pipe;
        EXPECT_NE(OsUsbPipeEvent(posusbinfo->ahCancelEvent, i32Pipe), nullptr) << i32Pipe;
    }
    EXPECT_EQ(posusbinfo->aosusbwaitlist[OS_USBPIPE_BULKIN].u32Count, 2u);
    // The paused interrupt line has the pipe's cross-process objects.
    EXPECT_NE(OsUsbPipeMutex(posusbinfo, OS_USBPIPE_INTERRUPT), nullptr);
    EXPECT_NE(OsUsbPipeEvent(posusbinfo->ahPauseEvent, OS_USBPIPE_INTERRUPT), nullptr);
    // One handle more than the bulk in pipe waits on, whose entry carries no pause flag.
    EXPECT_EQ(posusbinfo->aosusbwaitlist[OS_USBPIPE_INTERRUPT].u32Count, 3u);
    EXPECT_NE(pimpl->m_posthreadInterrupt, nullptr) << "an interrupt line starts the interrupt thread";
    EXPECT_NE(pimpl->m_posthreadUsbMonitor, nullptr) << "the presence thread watches the device";
    EXPECT_EQ(pimpl->IsDeviceLocked(), 1) << "a device without lock pipes is locked by the open";
    EXPECT_FALSE(LockIsFree(osusbfind));

    ExpectRoundTrip(m_posusb.get(), "hello scanner", "after the open");
    ExpectRoundTrip(m_posusb.get(), "again", "a second exchange");

    // The complete close.
    m_posusb->Close(0, __FILE__, __LINE__);
    // The implementation pointer and the record pointer were both taken before the close, and the
    // checks below depend on that: the close clears the object's own link to the record, so the
    // released slots can no longer be reached through it.
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 0);
    // The closing mark stays set after a complete close and only the next open clears it, as
    // checked after the reopen below.
    EXPECT_EQ(pimpl->m_vblIsClosing.load(), 1);
    EXPECT_EQ(pimpl->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(pimpl->m_posthreadUsbMonitor, nullptr);
    EXPECT_EQ(pimpl->m_posusbinfo, nullptr) << "the probe's record is forgotten";
    EXPECT_TRUE(SlotsEmpty(posusbinfo)) << "every pipe, event and object released";
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, 0);
    EXPECT_EQ(pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].eosusbpipe, 0) << "the stored request is cleared";
    EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
    EXPECT_TRUE(LockIsFree(osusbfind));
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb: we are completely closed...")) << logcapture.Text();
    // A second complete close has nothing to do.
    EXPECT_EQ(pimpl->Close(0, "test", __LINE__), OS_STS_SUCCESS);

    // A new find and open on the same object works, and the object reports again.
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    osusbopen = DataRequest(osusbfind);
    ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS) << logcapture.Text();
    EXPECT_EQ(pimpl->m_vblIsClosing.load(), 0);
    ExpectRoundTrip(m_posusb.get(), "third", "after the reopen");
    // The device's threads log into the capture: they end with the close,
    // before the capture goes.
    m_posusb->Close(0, __FILE__, __LINE__);
}

TEST_F(UsbEmuOpen, KeptPipesFollowTheScannersEndpoints)
{
    struct Case
    {
        const char* szWhat;
        OsUsbOpen osusbopen;
        // Kind 3 appears in each expected list, since the control pipe is opened whatever the
        // request says. The last case opens nothing else and Open still succeeds, so success alone
        // does not promise a data pipe.
        const char* szOpenPipes;     // the record's open pipe kinds
        const char* szKept;          // the stored table after the open
        bool blInterruptThread;
    };
    // The stored table and the open pipes can differ. Kind 4 on the absent endpoint 5 stays in the
    // table as "4:5:0" but gets no file, while a bulk interrupt line without a fitting endpoint is
    // removed from the table as well.
    const Case acase[] = {
        {"bulk interrupt on the interrupt endpoint becomes the interrupt pipe",
         Request({{1, 1, 0, ""}, {7, 3, kBulkInterrupt | kPause, ""}}), "1 3 6", "1:1:0 6:3:1", true},
        {"bulk interrupt without such an endpoint opens nothing",
         Request({{1, 1, 0, ""}, {7, 4, kBulkInterrupt | kPause, ""}}), "1 3", "1:1:0", false},
        {"an interrupt line without flags is dropped", Request({{2, 2, 0, ""}, {6, 3, 0, ""}}), "2 3", "2:2:0",
         false},
        {"a pipe on an endpoint the scanner lacks stays closed", Request({{1, 1, 0, ""}, {4, 5, 0, ""}}), "1 3",
         "1:1:0 4:5:0", false},
        {"a number of the other direction fits nothing", Request({{1, 2, 0, ""}, {2, 1, 0, ""}}), "3",
         "1:2:0 2:1:0", false},
    };
    for (const Case& c : acase)
    {
        OsUsbFind osusbfind;
        m_posusb = Found(&osusbfind);
        OsUsbOpen osusbopen = c.osusbopen;
        osusbopen.pvHandle = osusbfind.posusbinfo;
        TqvLogCapture logcapture(1);
        ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS) << c.szWhat << "\n" << logcapture.Text();
        COsUsbImpl* pimpl = m_posusb->m_posusbimpl;
        std::string strOpen;
        for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
        {
            if (OsUsbPipeFile(osusbfind.posusbinfo, i))
            {
                strOpen += (strOpen.empty() ? "" : " ") + std::to_string(i);
            }
        }
        EXPECT_EQ(strOpen, c.szOpenPipes) << c.szWhat;
        EXPECT_EQ(Kept(pimpl->m_osusbopen.aosusbopenpipe), c.szKept) << c.szWhat;
        EXPECT_EQ(pimpl->m_posthreadInterrupt != nullptr, c.blInterruptThread) << c.szWhat;
        // The close comes before the log capture of this pass goes out of scope, as the device's
        // threads write to it. It also frees the device lock, which the next pass needs for its
        // own object.
        m_posusb->Close(0, __FILE__, __LINE__);
        EXPECT_TRUE(SlotsEmpty(osusbfind.posusbinfo)) << c.szWhat;
        m_posusb.reset();
    }
}

TEST_F(UsbEmuOpen, AScannerGoneBeforeTheOpenLeavesNothingBehind)
{
    OsUsbFind osusbfind;
    m_posusb = Found(&osusbfind);
    COsUsbImpl* pimpl = m_posusb->m_posusbimpl;
    // The find has already succeeded, so the record still names a device file that no longer
    // exists. Open therefore gets past its checks and the device lock and fails at the first file
    // it opens, the control pipe.
    m_pbench->Unplug(m_pscanner);

    // The open's own lock reference is given back.
    OsUsbOpen osusbopen = DataRequest(osusbfind);
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("usb>>> CreateFile control pipe failed...<" +
                                        std::string(osusbfind.szDevicefilename) + ">"))
            << logcapture.Text();
    }
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 0);
    EXPECT_EQ(pimpl->m_blDisableOsUsbSetConnection.load(), 0) << "connection changes apply again";
    EXPECT_TRUE(SlotsEmpty(osusbfind.posusbinfo));
    EXPECT_EQ(pimpl->m_posthreadUsbMonitor, nullptr);
    EXPECT_EQ(pimpl->IsDeviceLocked(), 0);
    EXPECT_TRUE(LockIsFree(osusbfind));

    // A device with lock pipes is not locked before its files are open; a
    // reference the host holds itself stays when that open fails.
    ASSERT_EQ(pimpl->DeviceLock(0, "host", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    osusbopen = Request({{OS_USBPIPE_BULKIN, 1, 0, ""}, {OS_USBPIPE_LOCKIN, 4, 0, ""}, {OS_USBPIPE_LOCKOUT, 4, 0, ""}});
    osusbopen.pvHandle = osusbfind.posusbinfo;
    EXPECT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_FAILURE);
    EXPECT_EQ(pimpl->IsDeviceLocked(), 1) << "the host's own reference is not the open's to give back";
    EXPECT_FALSE(LockIsFree(osusbfind));
    pimpl->DeviceUnlock(1, 0);
}

TEST_F(UsbEmuOpen, ASecondOpenIsRefusedUntilTheFirstCloses)
{
    // The refused open of the second object waits between its attempts. Dividing the sleeps by 100
    // keeps the test short without changing the number of attempts.
    OsPlatSleepSetDivisorForTest(100);
    OsUsbFind osusbfind;
    m_posusb = Found(&osusbfind);
    OsUsbOpen osusbopen = DataRequest(osusbfind);
    ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS);
    COsUsbImpl* pimpl = m_posusb->m_posusbimpl;
    // Kept to show that the refused open leaves the very same file in place, which a check for
    // non-null would not prove.
    void* pvBulkIn = osusbfind.posusbinfo->ahPipe[OS_USBPIPE_BULKIN];

    // Again on the same object: refused, nothing changes.
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("usb>>> device is already open...")) << logcapture.Text();
    }
    EXPECT_EQ(osusbfind.posusbinfo->ahPipe[OS_USBPIPE_BULKIN], pvBulkIn);
    EXPECT_EQ(pimpl->IsDeviceLocked(), 1);
    ExpectRoundTrip(m_posusb.get(), "still mine", "after the refused open");

    // Another object: the device lock stays busy through all six attempts.
    OsUsbFind osusbfindSecond;
    m_posusbSecond = Found(&osusbfindSecond);
    OsUsbOpen osusbopenSecond = DataRequest(osusbfindSecond);
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(m_posusbSecond->Open(&osusbopenSecond, 0), OS_STS_BUSY);
        // Six attempts leave five <busy> lines and one last line of the other form, so an exact
        // count here also pins the number of attempts.
        EXPECT_EQ(logcapture.Count("usb>>> unable to acquire device lock...<busy>"), 5u) << logcapture.Text();
        EXPECT_TRUE(logcapture.Contains("usb>>> unable to acquire device lock...<4>")) << logcapture.Text();
    }
    EXPECT_EQ(m_posusbSecond->m_posusbimpl->m_lIsOpen.load(), 0);
    EXPECT_TRUE(SlotsEmpty(osusbfindSecond.posusbinfo));
    ExpectRoundTrip(m_posusb.get(), "untouched", "the first object after the second one's try");

    // The first closes; the second opens and moves data.
    m_posusb->Close(0, __FILE__, __LINE__);
    // The request of the failed try is used again without a new find. This works because a busy
    // answer leaves the second object's record in place, with nothing half opened in it.
    ASSERT_EQ(m_posusbSecond->Open(&osusbopenSecond, 0), OS_STS_SUCCESS);
    ExpectRoundTrip(m_posusbSecond.get(), "second object", "the second object after the first closed");
}

TEST_F(UsbEmuOpen, ReconnectionCloseKeepsEventsAndObjectsForTheReopen)
{
    OsUsbFind osusbfind;
    m_posusb = Found(&osusbfind);
    OsUsbInfo* posusbinfo = osusbfind.posusbinfo;
    OsUsbOpen osusbopen = DataRequest(osusbfind);
    ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS);
    COsUsbImpl* pimpl = m_posusb->m_posusbimpl;
    // These pointers are compared after the close and after the reopen. Threads may still be
    // waiting on these objects, so they must be the same ones and not equal replacements.
    void* pvCancel = posusbinfo->ahCancelEvent[OS_USBPIPE_BULKIN];
    void* pvDone = posusbinfo->aoverlapped[OS_USBPIPE_BULKIN];
    void* pvMutex = posusbinfo->ahMutex[OS_USBPIPE_INTERRUPT];
    void* pvPause = posusbinfo->ahPauseEvent[OS_USBPIPE_INTERRUPT];
    COsThread* posthreadInterrupt = pimpl->m_posthreadInterrupt;

    // The first argument picks the form of close: 1 closes the files for a reconnection, 0 closes
    // completely. The connection value follows it: 1 while open, 2 after this close, 0 after a
    // complete one.
    EXPECT_EQ(pimpl->Close(1, "test", __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 1) << "still open for the reopen";
    EXPECT_EQ(pimpl->m_vblIsClosing.load(), 0);
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, 2);
    EXPECT_EQ(pimpl->m_eosusbconnection.load(), 2);
    for (int i = 0; i < OS_USBPIPE_COUNT; ++i)
    {
        EXPECT_EQ(posusbinfo->ahPipe[i], nullptr) << i;
    }
    EXPECT_EQ(pimpl->m_osusbclosedpipes.Count(), 4u) << "kept, closed, for threads that may still hold them";
    EXPECT_EQ(posusbinfo->ahCancelEvent[OS_USBPIPE_BULKIN], pvCancel);
    EXPECT_EQ(posusbinfo->ahMutex[OS_USBPIPE_INTERRUPT], pvMutex);
    EXPECT_EQ(pimpl->m_posthreadInterrupt, posthreadInterrupt) << "the threads live on";
    std::string str = "gone";
    uint32_t u32Returned = 0;
    // The object still counts as open, yet its pipes have no files. A transfer in this gap has to
    // report the disconnection instead of using a closed file.
    EXPECT_EQ(Ioctl(m_posusb.get(), OS_USBIOCTL_BULKOUT, &str, &u32Returned), OS_STS_DISCONNECTED);

    // The reopen (null request) takes new files and the same events and objects.
    TqvLogCapture logcapture(1);
    // A request given to an open object is refused as already open. The null request is accepted
    // here because the reconnection close left the device waiting for new files, and the stored
    // request says which pipes to open.
    ASSERT_EQ(m_posusb->Open(nullptr, 0), OS_STS_SUCCESS) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("DMP : OsUsbOpen (from the caller)...this is NULL, and that's okay..."))
        << logcapture.Text();
    EXPECT_EQ(posusbinfo->osusbfind.eosusbconnection, 1);
    EXPECT_NE(posusbinfo->ahPipe[OS_USBPIPE_BULKIN], nullptr);
    EXPECT_EQ(posusbinfo->ahCancelEvent[OS_USBPIPE_BULKIN], pvCancel);
    EXPECT_EQ(posusbinfo->aoverlapped[OS_USBPIPE_BULKIN], pvDone);
    EXPECT_EQ(posusbinfo->ahMutex[OS_USBPIPE_INTERRUPT], pvMutex);
    EXPECT_EQ(posusbinfo->ahPauseEvent[OS_USBPIPE_INTERRUPT], pvPause);
    EXPECT_EQ(pimpl->m_posthreadInterrupt, posthreadInterrupt) << "no second interrupt thread";
    ExpectRoundTrip(m_posusb.get(), "back again", "after the reopen");

    m_posusb->Close(0, __FILE__, __LINE__);
    // The complete close also empties the list of closed pipe files, which had been kept only
    // while the device's threads lived on.
    EXPECT_EQ(pimpl->m_osusbclosedpipes.Count(), 0u);
    EXPECT_TRUE(SlotsEmpty(posusbinfo));
}

TEST_F(UsbEmuOpen, CloseAnswersBusyDuringAnotherCloseAndSkipsWhenAsked)
{
    OsUsbFind osusbfind;
    m_posusb = Found(&osusbfind);
    OsUsbOpen osusbopen = DataRequest(osusbfind);
    ASSERT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_SUCCESS);
    COsUsbImpl* pimpl = m_posusb->m_posusbimpl;

    // Another close runs: answered at once, nothing closed.
    pimpl->m_blCloseBusy = 1;
    EXPECT_EQ(pimpl->Close(0, "test", __LINE__), OS_STS_BUSY);
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 1);
    pimpl->m_blCloseBusy = 0;

    // An object told to skip its closes keeps the device open and locked.
    pimpl->m_blSkipClose = 1;
    TqvLogCapture logcapture(1);
    EXPECT_EQ(pimpl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb (skip requested)...")) << logcapture.Text();
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 1);
    ExpectRoundTrip(m_posusb.get(), "not closed", "after a skipped close");
    // The skip mark has to go before the next close, which would otherwise report success and
    // leave the device open.
    pimpl->m_blSkipClose = 0;

    // An open request naming a record of no device of this object is refused.
    m_posusb->Close(0, __FILE__, __LINE__);
    // Without this find Open would already fail for the missing record, and the handle checks
    // below would not be reached.
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    OsUsbInfo osusbinfoStranger{};
    osusbopen = DataRequest(osusbfind);
    osusbopen.pvHandle = &osusbinfoStranger;
    // The two bad handles give different answers: a record that does not belong to this object is
    // a bad argument, while a null handle is a plain failure. Neither may leave the object marked
    // as open.
    EXPECT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_BADARGUMENT);
    osusbopen.pvHandle = nullptr;
    EXPECT_EQ(m_posusb->Open(&osusbopen, 0), OS_STS_FAILURE);
    EXPECT_EQ(pimpl->m_lIsOpen.load(), 0);
}
