// The driver error numbers of USB outcomes: what an emulated scanner's
// stall, time-out, cancel and unplug become, and the seam that fails issues.
#include "os_platerror.h"
#include "os_platusberror.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Each condition the scanner can produce, through libusb, to the number the
// device code branches on.
TEST(UsbEmuPlatUsbError, ConditionsOfTheScannerBecomeDriverErrors)
{
    ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
    auto pbench = std::make_unique<TqvUsbBench>();
    TqvUsbEmuScanner* pscanner = pbench->Plug(TqvUsbEmuStillImage("ERR1"));
    {
        // The files live in an inner block so that they close before pbench is destroyed.
        COsPlatUsbFile fileIn, fileOut;
        ASSERT_EQ(fileIn.Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_IN).c_str()), OS_PLATUSB_OK);
        ASSERT_EQ(fileOut.Open(pscanner->FileName(TQV_USBEMU_PIPE_BULK_OUT).c_str()), OS_PLATUSB_OK);
        uint8_t au8[64];
        uint32_t u32Done = 0;

        // This write gives the scanner something to answer, which the first read takes. The second
        // read then finds nothing and runs into its 30 ms.
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileOut.Transfer(au8, 4, &u32Done, 1000)), OS_PLAT_ERROR_SUCCESS);
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileIn.Transfer(au8, sizeof au8, &u32Done, 1000)),
                  OS_PLAT_ERROR_SUCCESS);
        // Nothing to read: the transfer's own time-out.
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileIn.Transfer(au8, sizeof au8, &u32Done, 30)),
                  OS_PLAT_ERROR_SEM_TIMEOUT);
        // The stall fails one read only: the later read on this same pipe has to wait until it is
        // cancelled.
        pscanner->StallBulkIn();
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileIn.Transfer(au8, sizeof au8, &u32Done, 1000)),
                  OS_PLAT_ERROR_GEN_FAILURE);
        // A write on an IN pipe.
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileIn.Transfer(nullptr, 4, &u32Done, 1000)),
                  OS_PLAT_ERROR_INVALID_PARAMETER);
        // Cancelled by another thread than the one that waits.
        std::thread threadCancel(
            [&fileIn]
            {
                // The pause lets the main thread get into its Transfer, so that there is something
                // to cancel.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                fileIn.Cancel();
            });
        // With a time-out of 0 the read has no limit of its own, and the cancel is what ends it.
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileIn.Transfer(au8, sizeof au8, &u32Done, 0)),
                  OS_PLAT_ERROR_OPERATION_ABORTED);
        // The lambda holds fileIn by reference, so the thread must end before the file leaves the
        // block.
        threadCancel.join();
        pbench->Unplug(pscanner);
        // The file was opened before the unplug; a transfer started afterwards still reports the
        // lost device.
        EXPECT_EQ(OsPlatUsbErrorFromOutcome(fileOut.Transfer(au8, 4, &u32Done, 1000)),
                  OS_PLAT_ERROR_DEVICE_NOT_CONNECTED);
    }
}

// An injection is a pipe number, an error and a count. Each successful take hands out the error
// and lowers that pipe's count; at zero, or with no injection, the take returns false. The counts
// live outside the scope object, which clears them when it ends so that they cannot reach other
// tests.
TEST(PlatUsbError, InjectedFailuresCountDownPerPipeAndEndWithTheScope)
{
    uint32_t u32Error = 0;
    {
        COsPlatUsbErrorInjectScope scope;
        OsPlatUsbErrorInjectForTest(1, OS_PLAT_ERROR_NOT_READY, 2);
        OsPlatUsbErrorInjectForTest(4, OS_PLAT_ERROR_NO_SYSTEM_RESOURCES, 1);
        EXPECT_FALSE(OsPlatUsbErrorTakeInjected(2, &u32Error)) << "another pipe is not touched";
        ASSERT_TRUE(OsPlatUsbErrorTakeInjected(1, &u32Error));
        EXPECT_EQ(u32Error, OS_PLAT_ERROR_NOT_READY);
        ASSERT_TRUE(OsPlatUsbErrorTakeInjected(4, &u32Error));
        EXPECT_EQ(u32Error, OS_PLAT_ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_FALSE(OsPlatUsbErrorTakeInjected(4, &u32Error)) << "one failure only";
        // Pipe 1 still has its second failure, 2 less 1, although pipe 4 was used up in between:
        // the counts are independent.
        ASSERT_TRUE(OsPlatUsbErrorTakeInjected(1, &u32Error));
        EXPECT_FALSE(OsPlatUsbErrorTakeInjected(1, &u32Error)) << "two failures, then the real issue";
        // Count 0 removes an injection.
        OsPlatUsbErrorInjectForTest(5, OS_PLAT_ERROR_NOT_READY, 3);
        OsPlatUsbErrorInjectForTest(5, 0, 0);
        EXPECT_FALSE(OsPlatUsbErrorTakeInjected(5, &u32Error));
        // None of these three is taken inside the block, so they are there for the end of the
        // scope to remove.
        OsPlatUsbErrorInjectForTest(6, OS_PLAT_ERROR_NOT_READY, 3);
    }
    EXPECT_FALSE(OsPlatUsbErrorTakeInjected(6, &u32Error)) << "the scope removed what was left";
}
