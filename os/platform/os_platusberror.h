// The Windows error numbers that USB transfers end with, as the still-image
// driver reports them, so that the device code branches on one vocabulary
// whatever the USB layer underneath (os_platerror.h holds the numbers).
//
// Classes, as the device code treats them:
//   - 997 pending: the transfer was started and is waited for;
//   - 121 semaphore time-out: the driver's own time-out ran out (libusb's
//     time-out of the transfer, which the driver time-out stands for);
//   - 995 aborted: the transfer was cancelled by somebody else than the
//     waiter (the waiter's own cancels never ask for the outcome);
//   - 31 general failure: a stall of the endpoint, or any failure that has
//     no better name (a bus error, an answer libusb does not know);
//   - 1167 not connected: the device went away (ENODEV, ESHUTDOWN);
//   - 87 bad parameter: a pipe, size or direction the device cannot take;
//   - 170 busy: another process holds the interface;
//   - 21 not ready and 1450 no system resources: produced by the driver
//     only; on this layer they come from the test seam below, because libusb
//     folds both into other results.
//
// Test seam. A test makes the next issues on one pipe fail with a chosen
// error (OsPlatUsbErrorInjectForTest); the device code asks before each
// issue (OsPlatUsbErrorTakeInjected) and takes one failure per issue. The
// pipe is a plain number for this layer (the device code's pipe kind).
#pragma once

#include "os_platusb.h"

#include <cstdint>

// The error number an outcome of the USB layer stands for (0 for OK).
uint32_t OsPlatUsbErrorFromOutcome(eosplatusb a_eosplatusb);

// The next a_u32Count issues on the pipe fail with the error (count 0
// removes the pipe's injection). Any thread.
void OsPlatUsbErrorInjectForTest(int32_t a_i32Pipe, uint32_t a_u32Error, uint32_t a_u32Count);
// Takes one injected failure of the pipe: true and the error when there is one.
bool OsPlatUsbErrorTakeInjected(int32_t a_i32Pipe, uint32_t* a_pu32Error);
// Removes every injection.
void OsPlatUsbErrorInjectClearForTest();

// Removes every injection when the scope ends (a failed assertion included).
class COsPlatUsbErrorInjectScope
{
public:
    COsPlatUsbErrorInjectScope() = default;
    ~COsPlatUsbErrorInjectScope() { OsPlatUsbErrorInjectClearForTest(); }
    COsPlatUsbErrorInjectScope(const COsPlatUsbErrorInjectScope&) = delete;
    COsPlatUsbErrorInjectScope& operator=(const COsPlatUsbErrorInjectScope&) = delete;
};
