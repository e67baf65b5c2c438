// USB I/O requests of the device object against an emulated scanner
// (tests/support/tqv_usbemu.h): the error classes of a transfer, the size
// checks of every request kind, the settings and the interrupt hand-over.
// The pipes are opened by the fixture itself through the USB layer into the
// record's per-pipe fields, as an open leaves them.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctl.h"
#include "os_cosusbnew.h"
#include "os_cosusbremote.h"
#include "os_costhread.h"
#include "os_platclock.h"
#include "os_platerror.h"
#include "os_platusb.h"
#include "os_platusberror.h"
#include "os_platusbevent.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_usbemu.h"
#include "tqv_usbhandopen.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Puts a COsUsbImpl over an emulated scanner without going through its open: the hand-open helper
// fills m_osusbinfo and the pipes, and the tests send requests through Ioctl. Tests read and set
// m_osusbinfo directly, above all eosusbconnection, where 1 lets requests through and 2 means the
// device is gone. The scanner answers bytes written on bulk out reversed on bulk in, which serves
// as proof that both pipes work.
class UsbEmuIoctl : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        m_pscanner = m_pbench->Plug(TqvUsbEmuStillImage("IO1"));
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        m_pimpl = std::make_unique<COsUsbImpl>(nullptr);
        m_handopen.Attach(m_pimpl.get(), "IO1");
        OpenPipes();
    }
    void TearDown() override
    {
        // The injected errors, the sleep divisor and the page table figure are global and outlive
        // the object; left set, they would change the tests that follow.
        OsPlatUsbErrorInjectClearForTest();
        OsPlatSleepSetDivisorForTest(1);
        OsUsbFreeSystemPtesSetForTest(0xFFFFFFFFu);
        TqvUsbHandOpen::Release(m_pimpl.get());
        // The record is a member of the fixture, so the object must let go of it before it is
        // destroyed. The bench goes last, as it came first in SetUp.
        m_pimpl->m_posusbinfo = nullptr;
        m_pimpl->m_lIsOpen = 0;
        m_pimpl.reset();
        OsServicesStop();
        m_pbench.reset();
    }
    // a_iEmuPipe is the scanner's endpoint, and -1 stands for the control pipe. The pipe's number
    // is also written into the open record, at the index of the same number.
    void OpenPipe(int32_t a_i32Pipe, int a_iEmuPipe)
    {
        ASSERT_TRUE(m_handopen.OpenPipe(m_pscanner, a_i32Pipe, a_iEmuPipe));
        m_pimpl->m_osusbopen.aosusbopenpipe[a_i32Pipe].eosusbpipe = a_i32Pipe;
    }
    // The pipes of the fixture (again, after a reconnection close).
    void OpenPipes()
    {
        // After a disconnected request File() answers null for the pipes, so this has to run
        // before a test touches them again.
        OpenPipe(OS_USBPIPE_BULKIN, TQV_USBEMU_PIPE_BULK_IN);
        OpenPipe(OS_USBPIPE_BULKOUT, TQV_USBEMU_PIPE_BULK_OUT);
        OpenPipe(OS_USBPIPE_CONTROL, -1);
        OpenPipe(OS_USBPIPE_INTERRUPT, TQV_USBEMU_PIPE_INTERRUPT);
    }
    COsPlatUsbEvent* NewEvent()
    {
        COsPlatUsbEvent* pevent = m_handopen.NewEvent();
        EXPECT_NE(pevent, nullptr);
        return pevent;
    }
    COsPlatUsbFile* File(int32_t a_i32Pipe) { return m_handopen.File(a_i32Pipe); }
    // Sends one request with the last two arguments fixed. A caller that does not want the
    // returned count may leave it out; a local variable then takes it, so the object gets a valid
    // pointer either way.
    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvCommand, uint32_t a_u32CommandSize, void* a_pvData,
                 uint32_t a_u32DataSize, uint32_t* a_pu32Returned = nullptr)
    {
        uint32_t u32Returned = 0;
        return m_pimpl->IoctlUsb(a_i32Kind, a_pvCommand, a_u32CommandSize, a_pvData, a_u32DataSize,
                                 a_pu32Returned ? a_pu32Returned : &u32Returned, 0, -1);
    }
    void SetPipeTimeout(int32_t a_i32Kind, uint32_t a_u32Ms)
    {
        ASSERT_EQ(Ioctl(a_i32Kind, &a_u32Ms, sizeof a_u32Ms, nullptr, 0), OS_STS_SUCCESS);
    }
    // Writes the bytes, which the scanner answers reversed on bulk in.
    void Feed(const std::string& a_str)
    {
        // A copy, because the request takes its data as a pointer to non-const even when it only
        // writes them out.
        std::string str = a_str;
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, str.data(), static_cast<uint32_t>(str.size()), &u32Returned),
                  OS_STS_SUCCESS);
        ASSERT_EQ(u32Returned, str.size());
    }
    // A read of bulk in that must answer the bytes reversed.
    void ExpectRoundTrip(const char* a_szWhy)
    {
        // Three bytes go out and must come back as "cba". Bytes left over from an earlier
        // transfer, or a read still pending, would spoil the answer, so this also shows that the
        // previous request ended completely.
        Feed("abc");
        char ac[16] = {};
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned), OS_STS_SUCCESS) << a_szWhy;
        EXPECT_EQ(std::string(ac, u32Returned), "cba") << a_szWhy;
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    std::unique_ptr<COsUsbImpl> m_pimpl;
    OsUsbInfo m_osusbinfo;
    // Takes the address of m_osusbinfo and is declared after it, so it is destroyed first.
    TqvUsbHandOpen m_handopen{&m_osusbinfo};
};
} // namespace

// Each way a read on bulk in can end, produced by the scanner (time-out,
// cancel, stall, unplug) or by the driver's error numbers the USB layer
// cannot produce here (injected): the status, whether the device counts as
// gone, and that no transfer is left out on the pipe.
TEST_F(UsbEmuIoctl, ReadEndsByTheErrorClassOfItsTransfer)
{
    // Shortens the waits that go through the platform sleep to a hundredth. The test's own
    // sleep_for calls keep their length.
    OsPlatSleepSetDivisorForTest(100);
    // 150 ms is short enough to wait out in the first case, yet leaves room for the cancel that
    // arrives 50 ms into the read.
    SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, 150);
    struct Case
    {
        const char* szName;
        std::function<void()> fnBefore; // runs before the read
        std::function<void()> fnDuring; // runs on another thread 50 ms into the read
        EOSSTS eosstsExpected;
        const char* szLog;
    };
    // The endings fall into two groups. Time-out, cancel, abort and "not supported" leave the
    // device connected with its pipes open; the driver's time-out, a bad parameter, a refused
    // access and a stall count as loss of the device. An abort that nobody requested through this
    // object is answered as a time-out, not as a cancel.
    const Case acase[] = {
        {"nothing to read", nullptr, nullptr, OS_STS_TIMEOUT, "usb>>> BULKIN timeout...5 150"},
        {"cancel request", nullptr, [this] { Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0); },
         OS_STS_CANCELLED, "usb>>> Cancel received...pipe:OS_USBPIPE_BULKIN"},
        {"aborted by another", [] { OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_OPERATION_ABORTED, 1); },
         nullptr, OS_STS_TIMEOUT, "(operation aborted)...we're going to treat it like a timeout"},
        {"not supported", [] { OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_NOT_SUPPORTED, 1); },
         nullptr, OS_STS_FAILURE, "(not supported, this is okay for 1394)"},
        {"driver time-out", [] { OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_SEM_TIMEOUT, 1); },
         nullptr, OS_STS_DISCONNECTED, "(semaphore timeout)"},
        {"bad parameter", [] { OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_INVALID_PARAMETER, 1); },
         nullptr, OS_STS_DISCONNECTED, "(bad parameter)"},
        {"access denied", [] { OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_ACCESS_DENIED, 1); },
         nullptr, OS_STS_DISCONNECTED, "(access denied)"},
        {"stall", [this] { m_pscanner->StallBulkIn(); }, nullptr, OS_STS_DISCONNECTED,
         "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
    };
    for (const Case& c : acase)
    {
        TqvLogCapture logcapture(1);
        // A case that ended in a disconnection leaves 2 here, and the next request would then be
        // refused before it reached the pipe.
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        if (c.fnBefore)
        {
            c.fnBefore();
        }
        std::thread thread;
        if (c.fnDuring)
        {
            // The lambda holds a reference to the current case, and the thread is joined within
            // the same pass of the loop.
            thread = std::thread(
                [&c]
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    c.fnDuring();
                });
        }
        char ac[64];
        // 99 is no possible outcome, so the check for 0 shows that a failed read writes the count
        // too.
        uint32_t u32Returned = 99;
        EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned), c.eosstsExpected) << c.szName;
        if (thread.joinable())
        {
            thread.join();
        }
        EXPECT_EQ(u32Returned, 0u) << c.szName;
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szName << "\n" << logcapture.Text();
        if (c.eosstsExpected == OS_STS_DISCONNECTED)
        {
            // The device counts as gone: it is closed for a reconnection,
            // which a later arrival reopens; here the fixture does.
            EXPECT_EQ(m_osusbinfo.osusbfind.eosusbconnection, 2) << c.szName;
            // The pipes must be opened again before ClearHalt below, which is called through
            // File().
            EXPECT_EQ(File(OS_USBPIPE_BULKIN), nullptr) << c.szName << ": the pipes are closed";
            OpenPipes();
        }
        else
        {
            // A transfer still out could later write into ac, which is gone by then, or take the
            // answer meant for the next read.
            EXPECT_FALSE(File(OS_USBPIPE_BULKIN)->Busy()) << c.szName << ": a transfer is left out";
        }
        // The round trip needs a connected device, and a disconnected case has just set this to 2.
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        // A stalled endpoint refuses transfers until its halt is cleared.
        File(OS_USBPIPE_BULKIN)->ClearHalt();
        ExpectRoundTrip(c.szName);
    }
}

TEST_F(UsbEmuIoctl, NotReadyIsRetriedWithinThePipeTimeOut)
{
    // The 3 s between two attempts become 3 ms, while the retries are still counted against the
    // full 10 s of the pipe.
    OsPlatSleepSetDivisorForTest(1000);
    COsPlatUsbErrorInjectScope scope;
    // The data are written before the errors are set, so they already wait in the scanner when the
    // third attempt goes through.
    Feed("xyz");
    // Two refusals, then the read goes through.
    OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_NOT_READY, 2);
    {
        TqvLogCapture logcapture(1);
        char ac[16] = {};
        uint32_t u32Returned = 0;
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned), OS_STS_SUCCESS);
        EXPECT_EQ(std::string(ac, u32Returned), "zyx");
        EXPECT_EQ(logcapture.Count("(not ready, retrying)"), 2u) << logcapture.Text();
    }
    // A driver that stays not ready: retried every 3 s while that fits the
    // pipe's 10 s, then a time-out.
    SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, 10000);
    // Far more refusals than the read can use up, so it can end only by its time limit.
    OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKIN, OS_PLAT_ERROR_NOT_READY, 1000);
    TqvLogCapture logcapture(1);
    char ac[16];
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac), OS_STS_TIMEOUT);
    // Three waits of 3 s make 9 s and fit into 10 s; a fourth would make 12 s, so the read gives
    // up after the third retry.
    EXPECT_EQ(logcapture.Count("(not ready, retrying)"), 3u) << logcapture.Text();
    EXPECT_EQ(m_osusbinfo.osusbfind.eosusbconnection, 1) << "not ready is no loss of the device";
}

// The loss is noticed by the read that is waiting, which marks the connection as 2 and closes the
// pipes. The write after it is then refused because of that mark.
TEST_F(UsbEmuIoctl, UnplugDuringAReadIsOfflineAndFurtherRequestsAreRefused)
{
    TqvLogCapture logcapture(1);
    std::thread thread(
        [this]
        {
            // Gives the main thread time to get into its read, so the unplug hits a transfer that
            // is under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            m_pbench->Unplug(m_pscanner);
        });
    char ac[64];
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac), OS_STS_DISCONNECTED);
    thread.join();
    EXPECT_EQ(m_osusbinfo.osusbfind.eosusbconnection, 2) << "the connection is set to removed";
    EXPECT_EQ(File(OS_USBPIPE_BULKIN), nullptr) << "the pipes are closed for a reconnection";
    EXPECT_TRUE(logcapture.Contains("!!! Device has been removed...")) << logcapture.Text();
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, ac, 4), OS_STS_DISCONNECTED);
}

// The driver's lack of resources has two effects: the request ends as a lost device, and a mark
// stays on the object that bounds later chunk sizes to 262144. The mark takes effect only when the
// size is worked out again, which a scan begin does.
TEST_F(UsbEmuIoctl, NoSystemResourcesIsOfflineAndKeepsChunksSmall)
{
    EXPECT_EQ(m_pimpl->SetChunkSize(OS_USBWIRE_USB, 0), 4194304u);
    COsPlatUsbErrorInjectScope scope;
    OsPlatUsbErrorInjectForTest(OS_USBPIPE_BULKOUT, OS_PLAT_ERROR_NO_SYSTEM_RESOURCES, 1);
    char ac[4] = {};
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, ac, sizeof ac), OS_STS_DISCONNECTED);
    EXPECT_NE(m_pimpl->m_blNoSystemResources.load(), 0);
    // With 1 as second argument the size worked out before is answered, so the mark does not show
    // yet.
    EXPECT_EQ(m_pimpl->SetChunkSize(OS_USBWIRE_USB, 1), 4194304u) << "the cached size until a scan begins";
    uint64_t u64Chunk = 0;
    // The failed write left the device as removed; without this the scan begin would be refused.
    m_osusbinfo.osusbfind.eosusbconnection = 1;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_SCANBEGIN, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_GETCHUNKSIZEBULKIN, nullptr, 0, &u64Chunk, sizeof u64Chunk), OS_STS_SUCCESS);
    EXPECT_EQ(u64Chunk, 262144u);
}

// One table of request kind x (command size, data size): what is refused
// before anything is sent, and what each accepted request answers.
TEST_F(UsbEmuIoctl, SizesOfCommandAndDataDecideBeforeAnythingIsSent)
{
    struct Case
    {
        int32_t i32Kind;
        uint32_t u32Command, u32Data;
        EOSSTS eosstsExpected;
        // The count is also answered without a buffer: SCANBEGIN reports 8 and DEVICEINFO the size
        // the caller has to provide. A refused request reports 0.
        uint32_t u32Returned;
    };
    const Case acase[] = {
        // time-outs: absent or exactly four bytes each way
        {OS_USBIOCTL_TIMEOUTBULKIN, 0, 0, OS_STS_SUCCESS, 0},
        {OS_USBIOCTL_TIMEOUTBULKIN, 4, 4, OS_STS_SUCCESS, 4},
        {OS_USBIOCTL_TIMEOUTINTERRUPT, 0, 4, OS_STS_SUCCESS, 4},
        {OS_USBIOCTL_TIMEOUTBULKOUT, 2, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_TIMEOUTBULKOUT, 8, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_TIMEOUTBULKOUT, 0, 2, OS_STS_FAILURE, 0},
        // retry records: absent or exactly eight bytes each way
        {OS_USBIOCTL_RETRYBULKIN, 8, 8, OS_STS_SUCCESS, 8},
        {OS_USBIOCTL_RETRYCONTROL, 0, 0, OS_STS_SUCCESS, 0},
        {OS_USBIOCTL_RETRYBULKIN, 4, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_RETRYBULKIN, 0, 4, OS_STS_FAILURE, 0},
        // chunk sizes: no buffer, four or eight bytes
        {OS_USBIOCTL_GETCHUNKSIZEBULKIN, 0, 0, OS_STS_SUCCESS, 0},
        {OS_USBIOCTL_GETCHUNKSIZEBULKOUT, 0, 4, OS_STS_SUCCESS, 4},
        {OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR, 0, 8, OS_STS_SUCCESS, 8},
        {OS_USBIOCTL_GETCHUNKSIZEBULKOUT, 0, 2, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_GETCHUNKSIZEBULKOUT, 0, 16, OS_STS_FAILURE, 0},
        // minimum data transfer: no buffer or four bytes
        {OS_USBIOCTL_SETMINIMUMDATAXFER, 0, 4, OS_STS_SUCCESS, 4},
        {OS_USBIOCTL_SETMINIMUMDATAXFER, 0, 8, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_SCANBEGIN, 0, 0, OS_STS_SUCCESS, 8},
        {OS_USBIOCTL_DEVICEINFO, 0, 0, OS_STS_SUCCESS, OS_USBDEVICEINFO_SIZE},
        // control: an 8-byte setup packet and room for its 18 bytes
        {OS_USBIOCTL_CONTROL, 8, 18, OS_STS_SUCCESS, 18},
        {OS_USBIOCTL_CONTROL, 8, 17, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_CONTROL, 4, 18, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_CONTROL, 0, 18, OS_STS_FAILURE, 0},
        // cancels need the pipe's cancel event (the image pipe has none)
        {OS_USBIOCTL_CANCELIOBULKOUT, 0, 0, OS_STS_SUCCESS, 0},
        {OS_USBIOCTL_CANCELIOIMAGEFRONT, 0, 0, OS_STS_FAILURE, 0},
        // refused kinds
        {OS_USBIOCTL_UNDEFINED, 0, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_SCSIIN, 0, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_SCSIOUT, 0, 0, OS_STS_FAILURE, 0},
        {35, 0, 0, OS_STS_FAILURE, 0},
        {38, 0, 0, OS_STS_FAILURE, 0},
        {OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, 0, 0, OS_STS_FAILURE, 0},
        {54, 0, 0, OS_STS_FAILURE, 0},
        {-1, 0, 0, OS_STS_FAILURE, 0},
    };
    // The standard GET_DESCRIPTOR request: 0x80 reads from the device, 6 is the request, the value
    // 0x0100 names the device descriptor, and the last two bytes ask for 18 bytes, low byte first.
    const uint8_t au8GetDevice[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    for (const Case& c : acase)
    {
        uint8_t au8Command[16] = {};
        uint8_t au8Data[32] = {};
        if (c.i32Kind == OS_USBIOCTL_CONTROL)
        {
            std::memcpy(au8Command, au8GetDevice, sizeof au8GetDevice);
        }
        else if (c.u32Command >= 4)
        {
            // A plausible setting for the kinds that take a command: 2000 ms as a time-out, or
            // 2000 in the first field of a retry record. Commands shorter than four bytes stay
            // zero, since only their size matters.
            const uint32_t u32 = 2000;
            std::memcpy(au8Command, &u32, sizeof u32);
        }
        // 77 is expected in no row, so a request that leaves the count unwritten fails here.
        uint32_t u32Returned = 77;
        // A size of 0 goes with a null pointer, which is what "absent" means in the table.
        const EOSSTS eossts = Ioctl(c.i32Kind, c.u32Command ? au8Command : nullptr, c.u32Command,
                                    c.u32Data ? au8Data : nullptr, c.u32Data, &u32Returned);
        EXPECT_EQ(eossts, c.eosstsExpected) << "kind " << c.i32Kind << " " << c.u32Command << "/" << c.u32Data;
        EXPECT_EQ(u32Returned, c.u32Returned) << "kind " << c.i32Kind << " " << c.u32Command << "/" << c.u32Data;
        if (c.i32Kind == OS_USBIOCTL_CONTROL && eossts == OS_STS_SUCCESS)
        {
            EXPECT_EQ(au8Data[0], 18) << "the device descriptor came back";
            // Bytes 8 and 9 of a device descriptor are the vendor id, low byte first: 0xa9 and
            // 0x04 make 0x04a9.
            EXPECT_EQ(au8Data[8] | au8Data[9] << 8, 0x04a9);
        }
    }
    // A refusal is the caller's mistake and must not be taken for a loss of the device, which
    // would have set this to 2 and closed the pipes.
    EXPECT_EQ(m_osusbinfo.osusbfind.eosusbconnection, 1) << "no refusal reached the device";
}

// The kinds answer differently: a time-out request returns the value from before the call, a retry
// request the record as it stands after it, and a chunk request the size in the width of the
// caller's buffer.
TEST_F(UsbEmuIoctl, SettingsAreStoredAndAnsweredBack)
{
    // Without a command the bulk-in time-out becomes 120,000 ms; the data
    // buffer gets the previous one.
    SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, 5000);
    uint32_t u32Old = 0;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, nullptr, 0, &u32Old, sizeof u32Old), OS_STS_SUCCESS);
    EXPECT_EQ(u32Old, 5000u);
    EXPECT_EQ(m_pimpl->m_aulSocketTimeout[OS_USBPIPE_BULKIN], 120000u);
    // Beyond two minutes the driver gets 120 s; the wait keeps the pipe's value.
    SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, 150000);
    EXPECT_EQ(m_pimpl->m_aulSocketTimeout[OS_USBPIPE_BULKIN], 150000u);
    // Two limits come from one request: 150000 ms stay on the pipe for the wait, while the
    // driver's own limit is capped at 120 s.
    EXPECT_EQ(m_pimpl->m_ulDriverTimeoutSeconds.load(), 120u);
    SetPipeTimeout(OS_USBIOCTL_TIMEOUTBULKIN, 0);
    EXPECT_EQ(m_pimpl->m_ulDriverTimeoutSeconds.load(), 30u) << "0 asks for the default";

    OsUsbRetry osusbretry{3, 700};
    OsUsbRetry osusbretryBack{};
    // Command and answer use separate records, so 3 and 700 can only have come back through the
    // object.
    ASSERT_EQ(Ioctl(OS_USBIOCTL_RETRYIMAGEFRONT, &osusbretry, sizeof osusbretry, &osusbretryBack, sizeof osusbretryBack),
              OS_STS_SUCCESS);
    EXPECT_EQ(osusbretryBack.ulAttempts, 3u);
    EXPECT_EQ(osusbretryBack.ulTimeout, 700u);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_RETRYIMAGEFRONT, nullptr, 0, &osusbretryBack, sizeof osusbretryBack), OS_STS_SUCCESS);
    EXPECT_EQ(osusbretryBack.ulAttempts, 0u) << "no command clears the record";

    struct ChunkCase
    {
        int32_t i32Kind;
        uint64_t u64Chunk;
    };
    // Set before the scan begin, because that is where the chunk size is worked out. 9000 is below
    // 10000, so the 4194304 of this connection is bounded to 2097152; the control and interrupt
    // sizes are fixed and not affected.
    OsUsbFreeSystemPtesSetForTest(9000);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_SCANBEGIN, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    for (const ChunkCase& c : {ChunkCase{OS_USBIOCTL_GETCHUNKSIZEBULKIN, 2097152}, ChunkCase{OS_USBIOCTL_GETCHUNKSIZECONTROL, 4096},
                               ChunkCase{OS_USBIOCTL_GETCHUNKSIZEINTERRUPT, 8}})
    {
        uint64_t u64 = 0;
        uint32_t u32 = 0;
        // Each size is asked for in eight bytes and again in four, and both widths must give the
        // same number.
        ASSERT_EQ(Ioctl(c.i32Kind, nullptr, 0, &u64, sizeof u64), OS_STS_SUCCESS);
        ASSERT_EQ(Ioctl(c.i32Kind, nullptr, 0, &u32, sizeof u32), OS_STS_SUCCESS);
        EXPECT_EQ(u64, c.u64Chunk) << c.i32Kind;
        EXPECT_EQ(u32, c.u64Chunk) << c.i32Kind;
    }
    uint32_t u32Minimum = 4096;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_SETMINIMUMDATAXFER, nullptr, 0, &u32Minimum, sizeof u32Minimum), OS_STS_SUCCESS);
    EXPECT_EQ(m_pimpl->m_ulMinimumDataXfer, 4096u);
}

// Kinds that must not reach a device that is gone, and the one that may.
TEST_F(UsbEmuIoctl, AnOfflineDeviceRefusesEveryKindButTheInterruptCancel)
{
    // Marks the device as gone without unplugging it, so the refusals below come from this mark
    // alone. Even a setting such as the time-out is refused, while the interrupt cancel still
    // succeeds.
    m_osusbinfo.osusbfind.eosusbconnection = 2;
    char ac[8];
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac), OS_STS_DISCONNECTED);
    EXPECT_EQ(Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, nullptr, 0, nullptr, 0), OS_STS_DISCONNECTED);
    EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0), OS_STS_SUCCESS);
    // Being gone and not being open are two checks with different answers. The connection is set
    // back to 1 so that only the closed state can cause the failure.
    m_pimpl->m_lIsOpen = 0;
    m_osusbinfo.osusbfind.eosusbconnection = 1;
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac), OS_STS_FAILURE) << "not open";
}

// The interrupt request is handed to the interrupt thread: taken, or
// refused in bounded time by a thread that never takes it.
TEST_F(UsbEmuIoctl, InterruptHandOverIsTakenOrRefusedInBoundedTime)
{
    uint8_t au8[8];
    // The fixture starts no interrupt thread, so nobody could take the request, and it fails
    // although the pipe is open.
    EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof au8), OS_STS_FAILURE) << "no thread";

    // Passed as the thread's argument, because a lambda used as a thread function cannot capture.
    struct Taker
    {
        COsUsbImpl* pimpl;
        bool blTake;
    };
    auto Proc = [](COsThread* a_posthread) -> int32_t
    {
        auto* ptaker = static_cast<Taker*>(a_posthread->GetArg());
        // Stands in for the interrupt thread: it wakes at least every 50 ms to look at its
        // command, so Stop ends it soon.
        while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
        {
            // Accepts only when woken by the event and when a buffer is in the request block. With
            // blTake false the event is received but never answered, which is what the requester
            // must survive.
            if (a_posthread->WaitEvent(50, __FILE__, __LINE__) == OS_STS_SUCCESS && ptaker->blTake &&
                ptaker->pimpl->m_osusbinterrupt.pvData)
            {
                ptaker->pimpl->InterruptFlagSet(&ptaker->pimpl->m_blInterruptAccepted, 1);
            }
        }
        return 0;
    };
    for (bool blTake : {true, false})
    {
        Taker taker{m_pimpl.get(), blTake};
        COsThread osthread;
        ASSERT_EQ(osthread.Start("InterruptThread", Proc, &taker), OS_STS_SUCCESS);
        m_pimpl->m_posthreadInterrupt = &osthread;
        // The first pass leaves this at 1; without the reset the second request would look
        // accepted although its thread takes nothing.
        m_pimpl->m_blInterruptAccepted = 0;
        m_pimpl->m_osusbinterrupt = OsUsbInterrupt{};
        OsPlatSleepSetDivisorForTest(20); // the 5 s bound becomes 250 ms
        const auto tp = std::chrono::steady_clock::now();
        EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof au8),
                  blTake ? OS_STS_SUCCESS : OS_STS_FAILURE);
        const long lMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tp).count());
        // The request block is filled in before the thread is woken, so it holds the caller's
        // buffer after a refusal too.
        EXPECT_EQ(m_pimpl->m_osusbinterrupt.pvData, au8);
        EXPECT_EQ(m_pimpl->m_osusbinterrupt.ulDataSize, sizeof au8);
        EXPECT_EQ(m_pimpl->m_osusbinterrupt.eosusbpipe, OS_USBPIPE_INTERRUPT);
        if (!blTake)
        {
            // The bound is 250 ms here; 200 allows for timer inaccuracy, and 3000 is still below
            // the unshortened 5 s.
            EXPECT_GE(lMs, 200) << "refused before the bound";
            EXPECT_LT(lMs, 3000) << "the refusal waits out the bound only";
        }
        // A running request refuses the next.
        m_pimpl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 1;
        // The thread is still alive, and in the first pass willing to accept, so the refusal comes
        // from the running mark.
        EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8, sizeof au8), OS_STS_FAILURE);
        m_pimpl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT] = 0;
        OsPlatSleepSetDivisorForTest(1);
        // The thread and its argument are locals of this pass, so it has to end before they go;
        // the object's pointer to it is cleared for the same reason.
        osthread.Stop(false, 2000);
        m_pimpl->m_posthreadInterrupt = nullptr;
    }
}

// In simulation a callback stands in for the device: what it reports is
// the transfer, and its time-out, loss of the device or cancel end the
// request the same way.
TEST_F(UsbEmuIoctl, SimulationPassesTheCallbacksEndingsThrough)
{
    // Static, so that the lambda can read it without a capture, which would keep it from becoming
    // a plain function pointer.
    static EOSSTS s_eosstsAnswer;
    auto Simulate = [](int32_t a_i32Kind, uint8_t, void*, uint32_t, void* a_pvData, uint32_t a_u32Size,
                       uint32_t* a_pu32Returned, uint32_t, OsUsbCallback*, COsThread*) -> EOSSTS
    {
        // The data and the count are filled in whatever the answer is, so the cases that map to
        // success can all expect "sim".
        if (a_i32Kind == OS_USBIOCTL_BULKIN && a_pvData && a_u32Size >= 3)
        {
            std::memcpy(a_pvData, "sim", 3);
            *a_pu32Returned = 3;
        }
        return s_eosstsAnswer;
    };
    m_pimpl->m_blSimulation = 1;
    // The callbacks lie in one flat array, OS_USBCALLBACK_KINDS slots for each pipe. The slot's
    // type has another signature than the simulation callback, hence the cast by way of void
    // (*)(); the plus turns the lambda into a function pointer first.
    m_pimpl->m_apfnCallback[OS_USBPIPE_BULKIN * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION] =
        reinterpret_cast<OsUsbCallbackFn>(reinterpret_cast<void (*)()>(+Simulate));
    // Only a time-out, a loss and a cancel pass through; a failure or a busy answer still counts
    // as a completed transfer. The cancel comes after the loss, so it also needs the object to go
    // on taking requests then.
    const std::pair<EOSSTS, EOSSTS> apair[] = {
        {OS_STS_SUCCESS, OS_STS_SUCCESS},       {OS_STS_FAILURE, OS_STS_SUCCESS},
        {OS_STS_BUSY, OS_STS_SUCCESS},          {OS_STS_TIMEOUT, OS_STS_TIMEOUT},
        {OS_STS_DISCONNECTED, OS_STS_DISCONNECTED}, {OS_STS_CANCELLED, OS_STS_CANCELLED},
    };
    const unsigned uIoctls = m_pscanner->Ioctls();
    for (const auto& [eosstsAnswer, eosstsExpected] : apair)
    {
        s_eosstsAnswer = eosstsAnswer;
        char ac[8] = {};
        uint32_t u32Returned = 0;
        EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned), eosstsExpected) << eosstsAnswer;
        if (eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_EQ(std::string(ac, u32Returned), "sim");
        }
    }
    EXPECT_EQ(m_pscanner->Ioctls(), uIoctls) << "a simulated request reached the device";
}

// Resets go to the pipes the mode names (the lock pipes alone, or all but
// them), the interrupt pipe only when it may sit on a bulk endpoint, and
// nowhere while the setting disables them.
TEST_F(UsbEmuIoctl, ResetAllClearsThePipesOfItsMode)
{
    // The lock pipes share the endpoints of the bulk pipes, but each has a file of its own and is
    // reset on its own, so it adds to the count.
    OpenPipe(OS_USBPIPE_LOCKIN, TQV_USBEMU_PIPE_BULK_IN);
    OpenPipe(OS_USBPIPE_LOCKOUT, TQV_USBEMU_PIPE_BULK_OUT);
    struct Case
    {
        int32_t i32Mode;
        uint32_t u32InterruptFlags;
        const char* szForceReset;
        unsigned uResets; // bulk in, bulk out, interrupt, lock in, lock out
    };
    // One ioctl is counted for each pipe reset. Mode 0 takes bulk in, bulk out and both lock pipes
    // (4), and the interrupt pipe with its flag (5); mode 1 the lock pipes alone (2), whatever the
    // flag; mode 2 the bulk pipes (2), or 3 with the interrupt pipe. With the setting at 0 none is
    // reset, and the call still succeeds.
    const Case acase[] = {
        {0, 0, "1", 4}, {0, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", 5}, {1, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", 2},
        {2, 0, "1", 2}, {2, OS_USBPIPEFLAGS_BULKINTERRUPT, "1", 3}, {0, OS_USBPIPEFLAGS_BULKINTERRUPT, "0", 0},
    };
    for (const Case& c : acase)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, 181, c.szForceReset);
        m_pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags = c.u32InterruptFlags;
        // The counter runs on over the scanner's life, so each case looks at the difference.
        const unsigned uBefore = m_pscanner->Ioctls();
        EXPECT_EQ(m_pimpl->UsbResetAll(c.i32Mode), OS_STS_SUCCESS);
        EXPECT_EQ(m_pscanner->Ioctls() - uBefore, c.uResets) << "mode " << c.i32Mode << " flags " << c.u32InterruptFlags
                                                            << " setting " << c.szForceReset;
    }
    // The configuration is global, and the last case has left resets disabled.
    g_poscfg->Set(OS_CFGSECTION_MAIN, 181, "1");
}

TEST_F(UsbEmuIoctl, ReadsAreTracedOnlyWhileDebugIsOn)
{
    // 16 bytes are more than the three of the round trip, so the dumps below are not cut.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGDISPLAYLENGTH, "16");
    {
        TqvLogCapture logcapture(0);
        ExpectRoundTrip("quiet log");
        EXPECT_FALSE(logcapture.Contains("USBARG:")) << logcapture.Text();
    }
    TqvLogCapture logcapture(1);
    ExpectRoundTrip("debug log");
    EXPECT_TRUE(logcapture.Contains("USBARG: ioctl:bulkin cmd:(nil)/0 data:")) << logcapture.Text();
    // 61 62 63 are the bytes of "abc" as they went out; the read shows them reversed, and USBXFR
    // gives the number that came in.
    EXPECT_TRUE(logcapture.Contains("USBPUT: 61 62 63")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("USBGET: 63 62 61")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("USBXFR: 3")) << logcapture.Text();
}

// Another process pauses the pipe: the waiting read gives its transfer up,
// takes the pause (the pauser's acknowledgement) and waits for the pipe's
// mutex; when the pauser resumes the read is issued again and completes, and
// a cancel during the pause ends it with 8.
TEST_F(UsbEmuIoctl, PausedReadResumesWithTheMutexOrEndsOnCancel)
{
    // The process id keeps test runs side by side from sharing the mutex.
    const std::string strName = "Global\\tqvtest-usbio-pause-" + std::to_string(getpid());
    OsPlatSync osplatsyncMine, osplatsyncPauser;
    ASSERT_EQ(OsPlatSyncCreateNamed(&osplatsyncMine, OS_PLATSYNC_MUTEX, strName.c_str(), 0, nullptr), OS_PLATSYNC_OK);
    // A second handle to the same mutex plays the other process: the object waits on its own
    // handle while the pauser thread holds the lock through this one.
    ASSERT_EQ(OsPlatSyncOpenNamed(&osplatsyncPauser, OS_PLATSYNC_MUTEX, strName.c_str()), OS_PLATSYNC_OK);
    COsPlatUsbEvent* peventPause = NewEvent();
    m_osusbinfo.ahPauseEvent[OS_USBPIPE_BULKIN] = peventPause;
    m_osusbinfo.ahMutex[OS_USBPIPE_BULKIN] = &osplatsyncMine;
    for (bool blCancel : {false, true})
    {
        TqvLogCapture logcapture(1);
        std::thread threadPauser(
            [&, blCancel]
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // The mutex is taken before the pause is signalled. The other way round, the
                // reader could give up its transfer, find the mutex free and go straight on.
                ASSERT_EQ(OsPlatSyncMutexTryLock(&osplatsyncPauser), 0);
                peventPause->Set();
                // The reader acknowledges by resetting the event; this waits for that up to 200
                // times 5 ms, about a second.
                for (int i = 0; i < 200 && peventPause->IsSet(); ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_FALSE(peventPause->IsSet()) << "the pause was not acknowledged";
                // Leaves the reader time to get from the acknowledgement to its wait for the
                // mutex, so that the cancel or the data arrive during the pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (blCancel)
                {
                    // Sent while the mutex is still held, so the read has to end without ever
                    // getting it.
                    Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0);
                }
                else
                {
                    // Only bulk in is paused, so the write goes through and its answer waits in
                    // the scanner for the read that is issued again.
                    Feed("paused");
                }
                // Released by the thread that locked it, as a mutex requires; in the resume case
                // this is what lets the read go on.
                OsPlatSyncMutexUnlock(&osplatsyncPauser);
            });
        char ac[16] = {};
        uint32_t u32Returned = 0;
        const EOSSTS eossts = Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, ac, sizeof ac, &u32Returned);
        threadPauser.join();
        EXPECT_TRUE(logcapture.Contains("rc>>> Pause received...pipe:OS_USBPIPE_BULKIN")) << logcapture.Text();
        if (blCancel)
        {
            EXPECT_EQ(eossts, OS_STS_CANCELLED);
            EXPECT_TRUE(logcapture.Contains("rc>>> canceled during pause")) << logcapture.Text();
        }
        else
        {
            EXPECT_EQ(eossts, OS_STS_SUCCESS);
            EXPECT_EQ(std::string(ac, u32Returned), "desuap");
        }
        EXPECT_FALSE(File(OS_USBPIPE_BULKIN)->Busy());
    }
    // The mutex is a local of this test, so the record must not point at it once the handles are
    // closed.
    m_osusbinfo.ahMutex[OS_USBPIPE_BULKIN] = nullptr;
    OsPlatSyncClose(&osplatsyncPauser);
    OsPlatSyncClose(&osplatsyncMine);
}

// Data another process hands over for a pipe stand for the read waiting on
// it; data longer than the reader's buffer fill it and answer 2, never
// success.
TEST_F(UsbEmuIoctl, HandedOverDataStandForTheReadAndOverlongOnesAnswerTwo)
{
    // The pipe as an open with the hand-over flag leaves it.
    auto* peventCancel = static_cast<COsPlatUsbEvent*>(m_osusbinfo.ahCancelEvent[OS_USBPIPE_BULKIN]);
    // The fixture's event is taken out and deleted first, so that OpenUsbPipeObjects starts from
    // an empty slot and the old event is not leaked.
    m_osusbinfo.ahCancelEvent[OS_USBPIPE_BULKIN] = nullptr;
    OS_USB_DELETE(peventCancel);
    // The flag has to be set before the objects are opened: it is what the hand-over event,
    // checked below, depends on.
    m_pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_BULKIN].ulFlags = OS_USBPIPEFLAGS_ALTERNATE;
    ASSERT_EQ(m_pimpl->OpenUsbPipeObjects(OS_USBPIPE_BULKIN), OS_STS_SUCCESS);
    ASSERT_NE(m_osusbinfo.ahAlternateEvent[OS_USBPIPE_BULKIN], nullptr);

    struct Case
    {
        uint32_t u32Buffer;
        EOSSTS eosstsExpected;
    };
    // 300 lies between the two buffers: it fits into 512 and is 44 bytes too long for 256.
    constexpr uint32_t u32Offered = 300;
    std::vector<uint8_t> vu8Sent(u32Offered);
    for (uint32_t u32 = 0; u32 < u32Offered; ++u32)
    {
        // 7 is odd, so the values repeat only after 256 bytes, and data copied to a wrong offset
        // would show.
        vu8Sent[u32] = static_cast<uint8_t>(u32 * 7);
    }
    for (const Case& c : {Case{512, OS_STS_SUCCESS}, Case{256, OS_STS_BUFFERTOOSMALL}})
    {
        TqvLogCapture logcapture(1);
        // Written by the sender thread and read only after the join. It starts as a failure, so a
        // sender that never got its answer is noticed.
        EOSSTS eosstsSend = OS_STS_FAILURE;
        std::thread threadSender(
            [&]
            {
                // The read should already be waiting on the pipe with its own transfer when the
                // data are offered.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                COsUsbRemote osusbremote;
                eosstsSend = osusbremote.Control(0x04a9, 0x1905, "IO1", OS_USBPIPE_BULKIN,
                                                 OS_USBREMOTECONTROL_ALTERNATE, u32Offered, vu8Sent.data(), false);
            });
        std::vector<uint8_t> vu8(c.u32Buffer);
        uint32_t u32Returned = 0;
        EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, vu8.data(), c.u32Buffer, &u32Returned), c.eosstsExpected)
            << c.u32Buffer << "\n" << logcapture.Text();
        threadSender.join();
        EXPECT_EQ(eosstsSend, OS_STS_SUCCESS) << "the reader took the hand-over";
        // The bytes that fit must be right in both cases: all 300 in the large buffer, the first
        // 256 in the small one.
        const uint32_t u32Taken = std::min(u32Offered, c.u32Buffer);
        EXPECT_TRUE(std::equal(vu8Sent.begin(), vu8Sent.begin() + u32Taken, vu8.begin())) << c.u32Buffer;
        if (c.eosstsExpected == OS_STS_SUCCESS)
        {
            EXPECT_EQ(u32Returned, u32Offered);
        }
        else
        {
            // The log names the bytes offered and the room there was. The sender still gets
            // success, so only the reader learns that 44 bytes are lost.
            EXPECT_TRUE(logcapture.Contains("usb>>> we're losing data...sorry...300 256")) << logcapture.Text();
        }
        // The read had begun a transfer of its own before the hand-over came. It must be taken
        // back, or it could still write into vu8 after the buffer is gone.
        EXPECT_FALSE(File(OS_USBPIPE_BULKIN)->Busy()) << "the read's own transfer is not left out";
    }
}
