// Overlapped transfers, the device queries and the manual-reset events of the
// USB layer, against emulated scanners (tests/support/tqv_usbemu.h) under
// umockdev's preload; the event and pipe-configuration tables need no device.
#include "os_platusb.h"
#include "os_platusbevent.h"
#include "tqv_testenv.h"
#include "tqv_threadstate.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

// Runs one sequence over two kinds of event. For the local event the setter and the waiter are the
// same object; for the named one, named sets while namedOther waits and resets, so each check
// there also proves that two holders share one state.
TEST(PlatUsbEvent, LocalAndNamedEventsStaySetUntilResetAndWake)
{
    char szFolder[] = "/tmp/tqv-usbevent-XXXXXX";
    ASSERT_NE(mkdtemp(szFolder), nullptr);
    // The named event is looked up relative to this fresh folder, so the NOTFOUND expected from
    // the first OpenNamed cannot be spoiled by an event of another run.
    OsPlatSyncSetFolder(szFolder);
    COsPlatUsbEvent local;
    COsPlatUsbEvent named;
    COsPlatUsbEvent namedOther; // a second holder, as another process opens it
    ASSERT_TRUE(local.CreateLocal());
    ASSERT_EQ(namedOther.OpenNamed("Global\\tqv_test_pause_event"), OS_PLATSYNC_NOTFOUND);
    ASSERT_EQ(named.CreateNamed("Global\\tqv_test_pause_event"), OS_PLATSYNC_OK);
    ASSERT_EQ(namedOther.OpenNamed("Global\\tqv_test_pause_event"), OS_PLATSYNC_OK);
    for (COsPlatUsbEvent* pevent : {&local, &named})
    {
        COsPlatUsbEvent* pseen = pevent == &named ? &namedOther : pevent;
        EXPECT_FALSE(pseen->IsSet());
        // A time-out of 0 only polls. The result is the index of the set event, or an OS_PLATWAIT_
        // code when there is none.
        EXPECT_EQ(OsPlatUsbEventWaitAny(&pseen, 1, 0), OS_PLATWAIT_TIMEOUT);
        ASSERT_TRUE(pevent->Set());
        // Setting a set event succeeds and is not counted: the single Reset further down clears
        // both calls.
        ASSERT_TRUE(pevent->Set());
        // Set stays set through any number of waits, for every holder.
        EXPECT_EQ(OsPlatUsbEventWaitAny(&pseen, 1, 0), 0);
        EXPECT_EQ(OsPlatUsbEventWaitAny(&pseen, 1, 0), 0);
        EXPECT_TRUE(pseen->IsSet());
        pseen->Reset();
        EXPECT_FALSE(pevent->IsSet()) << "a reset by one holder is seen by the other";
    }
    // A wait over several wakes on the set one when another thread sets it.
    COsPlatUsbEvent* apevent[2] = {&local, &namedOther};
    // Both events are clear here, since the loop ended each round with a Reset. Only this thread's
    // Set can end the wait.
    std::thread threadSet(
        [&named]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            named.Set();
        });
    Clock::time_point tp = Clock::now();
    // Index 1 is namedOther, although the thread sets the event through named.
    EXPECT_EQ(OsPlatUsbEventWaitAny(apevent, 2, 5000), 1);
    threadSet.join();
    // Shows that the wait really blocked. The clock is read after the thread has started, so
    // slightly less than its 50 ms sleep may be measured; 40 leaves room for that.
    EXPECT_GE(TqvMsSince(tp), 40);
    // An event that was never created makes the wait fail at once, which callers can tell from a
    // time-out.
    COsPlatUsbEvent closed;
    COsPlatUsbEvent* pclosed = &closed;
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pclosed, 1, 0), OS_PLATWAIT_FAILED);
    // Both holders close before the folder is removed, because rmdir only takes an empty
    // directory.
    named.Close();
    namedOther.Close();
    OsPlatSyncSetFolder(nullptr);
    rmdir(szFolder);
}

TEST(PlatUsbPipes, PipeConfigurationFollowsTheInterfaceUpToEightPipes)
{
    OsPlatUsbInterface interface{};
    interface.u8EndpointCount = 3;
    interface.aendpoint[0] = {0x02, OS_PLATUSB_EP_BULK, 512, 0};
    interface.aendpoint[1] = {0x81, OS_PLATUSB_EP_BULK, 512, 0};
    interface.aendpoint[2] = {0x83, OS_PLATUSB_EP_INTERRUPT, 8, 4};
    OsPlatUsbPipeConfiguration config;
    // Filled with a non-zero pattern so that the zero expected in record 3 can only come from the
    // function clearing it.
    std::memset(&config, 0xee, sizeof config);
    OsPlatUsbPipeConfigurationFromInterface(interface, &config);
    ASSERT_EQ(config.u32Count, 3u);
    EXPECT_EQ(config.apipeinfo[1].u8Endpoint, 0x81);
    EXPECT_EQ(config.apipeinfo[1].u32Type, uint32_t{OS_PLATUSB_EP_BULK});
    EXPECT_EQ(config.apipeinfo[2].u16MaxPacket, 8);
    EXPECT_EQ(config.apipeinfo[2].u8Interval, 4);
    EXPECT_EQ(config.apipeinfo[2].u32Type, uint32_t{OS_PLATUSB_EP_INTERRUPT});
    EXPECT_EQ(config.apipeinfo[3].u8Endpoint, 0) << "unused records are cleared";
    // A count of 12 exceeds the pipe records of the configuration, so the result is held at
    // OS_PLATUSB_MAX_PIPES instead of following the interface.
    interface.u8EndpointCount = 12;
    OsPlatUsbPipeConfigurationFromInterface(interface, &config);
    EXPECT_EQ(config.u32Count, OS_PLATUSB_MAX_PIPES);
}

// Fixture with one plugged scanner, the files opened on it and one event shared by the transfers
// of a test. Each test opens the pipes it needs through Open and leaves closing them to TearDown.
class UsbEmuLayerAsync : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        TqvUsbEmuSpec spec = TqvUsbEmuStillImage("ASYNC1");
        // The queries test expects this 64 back, both as the bulk packet size and as the read
        // alignment.
        spec.u16BulkPacket = 64;
        m_pscanner = m_pbench->Plug(spec);
        ASSERT_TRUE(m_event.CreateLocal());
    }
    // The files go first, while the scanner and m_event still exist. Left to the destructors,
    // m_event would go before the files, as members are destroyed in reverse order, and a transfer
    // still out holds a pointer to it.
    void TearDown() override
    {
        m_vpfile.clear();
        m_pbench.reset();
    }
    // The fixture owns the file; the returned pointer stays valid when the vector grows, because
    // only the unique_ptr moves. The check is an EXPECT, since ASSERT cannot be used in a function
    // that returns a value, so a file that failed to open is returned too.
    COsPlatUsbFile* Open(const std::string& a_strName)
    {
        m_vpfile.push_back(std::make_unique<COsPlatUsbFile>());
        EXPECT_EQ(m_vpfile.back()->Open(a_strName.c_str()), OS_PLATUSB_OK) << a_strName;
        return m_vpfile.back().get();
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    std::vector<std::unique_ptr<COsPlatUsbFile>> m_vpfile;
    COsPlatUsbEvent m_event;
};

TEST_F(UsbEmuLayerAsync, QueriesAnswerFromTheDescriptors)
{
    COsPlatUsbFile* pdevice = Open(m_pscanner->FileName());
    uint8_t au8[18] = {};
    ASSERT_EQ(pdevice->QueryDeviceDescriptor(au8), OS_PLATUSB_OK);
    EXPECT_EQ(au8[0], 18);
    EXPECT_EQ(au8[1], 1);
    // The vendor id is stored low byte first: 0xa9 in byte 8 and 0x04 in byte 9 give 0x04a9.
    EXPECT_EQ(au8[8] | au8[9] << 8, 0x04a9);
    OsPlatUsbPipeConfiguration config{};
    ASSERT_EQ(pdevice->QueryPipeConfiguration(&config), OS_PLATUSB_OK);
    ASSERT_EQ(config.u32Count, 3u);
    EXPECT_EQ(config.apipeinfo[TQV_USBEMU_PIPE_BULK_OUT].u8Endpoint, 0x02);
    EXPECT_EQ(config.apipeinfo[TQV_USBEMU_PIPE_BULK_IN].u8Endpoint, 0x81);
    EXPECT_EQ(config.apipeinfo[TQV_USBEMU_PIPE_BULK_IN].u16MaxPacket, 64);
    EXPECT_EQ(config.apipeinfo[TQV_USBEMU_PIPE_INTERRUPT].u32Type, uint32_t{OS_PLATUSB_EP_INTERRUPT});
    OsPlatUsbChannelAlign align{};
    ASSERT_EQ(pdevice->QueryChannelAlign(&align), OS_PLATUSB_OK);
    EXPECT_EQ(align.u32ReadDataAlignment, 64u);
    EXPECT_EQ(align.u32EventChannelSize, 8u);
    COsPlatUsbFile closed;
    EXPECT_EQ(closed.QueryPipeConfiguration(&config), OS_PLATUSB_BADPARAM);
}

// Follows the overlapped protocol: Begin starts a transfer, the event reports its completion, and
// End collects the outcome and byte count and frees the file for the next Begin.
TEST_F(UsbEmuLayerAsync, OverlappedTransferSetsItsEventAndEndCollectsIt)
{
    COsPlatUsbFile* pout = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_BULK_OUT));
    COsPlatUsbFile* pin = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN));
    COsPlatUsbFile* pinterrupt = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_INTERRUPT));
    uint8_t au8[16] = {};
    uint32_t u32Done = 99;
    // The read waits: nothing to read yet, the event stays clear.
    ASSERT_EQ(pin->Begin(au8, sizeof au8, 5000, &m_event), OS_PLATUSB_OK);
    EXPECT_TRUE(pin->Busy());
    EXPECT_EQ(pin->Begin(au8, sizeof au8, 5000, &m_event), OS_PLATUSB_BADPARAM) << "one transfer per file";
    COsPlatUsbEvent* pevent = &m_event;
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pevent, 1, 100), OS_PLATWAIT_TIMEOUT);
    char ac[] = "abc";
    // The scanner sends back what it is written in reverse order, which completes the waiting read
    // with 3 of its 16 bytes. The length 3 leaves out the terminator of ac.
    ASSERT_EQ(pout->Transfer(ac, 3, &u32Done, 1000), OS_PLATUSB_OK);
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pevent, 1, 5000), 0);
    ASSERT_EQ(pin->End(&u32Done), OS_PLATUSB_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(au8), u32Done), "cba");
    EXPECT_FALSE(pin->Busy());
    EXPECT_EQ(pin->End(&u32Done), OS_PLATUSB_BADPARAM) << "nothing begun";

    // Interrupt data of several bytes; a cancel ends the next wait.
    m_pscanner->SendInterrupt({0x05, 0x06, 0x07});
    ASSERT_EQ(pinterrupt->Begin(au8, 8, 0, &m_event), OS_PLATUSB_OK);
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pevent, 1, 5000), 0);
    ASSERT_EQ(pinterrupt->End(&u32Done), OS_PLATUSB_OK);
    EXPECT_EQ(std::vector<uint8_t>(au8, au8 + u32Done), (std::vector<uint8_t>{0x05, 0x06, 0x07}));
    ASSERT_EQ(pinterrupt->Begin(au8, 8, 0, &m_event), OS_PLATUSB_OK);
    // Cancel does not collect the transfer: End must still be called, and it reports the cancel.
    pinterrupt->Cancel();
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pevent, 1, 5000), 0);
    EXPECT_EQ(pinterrupt->End(&u32Done), OS_PLATUSB_CANCELLED);
    // The cancel was taken; a time-out ends the next.
    ASSERT_EQ(pinterrupt->Begin(au8, 8, 50, &m_event), OS_PLATUSB_OK);
    // No event wait comes first: End itself blocks until the 50 ms have run out.
    EXPECT_EQ(pinterrupt->End(&u32Done), OS_PLATUSB_TIMEOUT);

    // A control transfer, overlapped: the data reach the buffer at End.
    COsPlatUsbFile* pdevice = Open(m_pscanner->FileName());
    // A standard USB request for the device descriptor; the last two bytes are the length, 18, low
    // byte first, matching the buffer.
    const uint8_t au8Setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    uint8_t au8Descriptor[18] = {};
    ASSERT_EQ(pdevice->BeginControl(au8Setup, au8Descriptor, sizeof au8Descriptor, 1000, &m_event), OS_PLATUSB_OK);
    ASSERT_EQ(pdevice->End(&u32Done), OS_PLATUSB_OK);
    // Counts the data bytes only, not the 8 setup bytes.
    EXPECT_EQ(u32Done, 18u);
    EXPECT_EQ(au8Descriptor[1], 1);
    EXPECT_TRUE(m_event.IsSet());
}

TEST_F(UsbEmuLayerAsync, ClosingAFileWithATransferOutEndsItAndUnplugEndsOthersAsGone)
{
    COsPlatUsbFile* pin = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN));
    uint8_t au8[16];
    // A time-out of 0 sets no limit, so the Close is what has to end this read.
    ASSERT_EQ(pin->Begin(au8, sizeof au8, 0, &m_event), OS_PLATUSB_OK);
    pin->Close(); // must not hang, must not leave the completion to freed state
    EXPECT_FALSE(pin->Busy());

    // A close from another thread while a thread waits in End: the waiter
    // gets its transfer's end, later transfers on the closed file are refused.
    COsPlatUsbFile* pother = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN));
    ASSERT_EQ(pother->Begin(au8, sizeof au8, 0, &m_event), OS_PLATUSB_OK);
    // A plain variable is enough for the outcome, since it is read only after the join. The thread
    // id is polled while the thread runs and so must be atomic.
    eosplatusb eosplatusbWaiter = OS_PLATUSB_OK;
    std::atomic<pid_t> tidWaiter{0};
    std::thread threadWaiter([&] {
        tidWaiter = gettid();
        eosplatusbWaiter = pother->End(nullptr);
    });
    // The close comes once the waiter blocks in End (a failed wait still
    // closes, so that the thread ends).
    EXPECT_TRUE(TqvWaitUntil([&] { return tidWaiter != 0; }, 10000) && TqvWaitUntilSleeping(tidWaiter))
        << "the waiter never blocked in End";
    pother->Close();
    threadWaiter.join();
    EXPECT_EQ(eosplatusbWaiter, OS_PLATUSB_CANCELLED);
    EXPECT_EQ(pother->Begin(au8, sizeof au8, 0, &m_event), OS_PLATUSB_BADPARAM);

    COsPlatUsbFile* pinterrupt = Open(m_pscanner->FileName(TQV_USBEMU_PIPE_INTERRUPT));
    ASSERT_EQ(pinterrupt->Begin(au8, 8, 0, &m_event), OS_PLATUSB_OK);
    m_pbench->Unplug(m_pscanner);
    COsPlatUsbEvent* pevent = &m_event;
    EXPECT_EQ(OsPlatUsbEventWaitAny(&pevent, 1, 5000), 0);
    uint32_t u32Done = 0;
    // An unplug is reported as GONE, distinct from the CANCELLED that a close gives.
    EXPECT_EQ(pinterrupt->End(&u32Done), OS_PLATUSB_GONE);
    // Plugged in again, the scanner answers at its new name.
    TqvUsbEmuScanner* pscanner = m_pbench->Replug(m_pscanner);
    EXPECT_EQ(pscanner->Port(), m_pscanner->Port());
    EXPECT_NE(pscanner->Address(), m_pscanner->Address());
    COsPlatUsbFile* pagain = Open(pscanner->FileName(TQV_USBEMU_PIPE_INTERRUPT));
    // Pressed before a read is out, so the transfer below must still find the interrupt data.
    pscanner->PressButton();
    EXPECT_EQ(pagain->Transfer(au8, 8, &u32Done, 5000), OS_PLATUSB_OK);
}
