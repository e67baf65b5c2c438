// The rules of opening a USB device that need no device, as pure functions:
// which entries of an open request are kept (and filed by kind), the bulk
// interrupt line moved onto the interrupt pipe, which kept kind takes each
// of the driver's pipes, and the USB version that the driver's read
// alignment stands for. COsUsbImpl::OpenAndDeviceLock
// (os_cosusbimplopen.cpp) applies them to the device.
//
// The driver's pipe configuration describes a device, so it is outside
// input: every reader here takes the count as bounded by the table.
#pragma once

#include "os_cosusb.h"
#include "os_platusb.h"

#include <cstdint>

// Why an entry of the caller's request is dropped: the debug line to log,
// or null when it is kept. An interrupt line is an entry of kind
// OS_USBPIPE_INTERRUPT or any entry flagged OS_USBPIPEFLAGS_BULKINTERRUPT.
// a_i32ServiceMode is OsUsbScannerServiceMode's answer, a_eosusbwire the
// wire of the request's device copy, a_i32Platform the platform code (1 is
// Windows).
const char* OsUsbOpenDropReason(const OsUsbOpenPipe& a_osusbopenpipe, bool a_blWia, int32_t a_i32ServiceMode,
                                int32_t a_eosusbwire, int32_t a_i32Platform);

// Files the request's entries into the table at the index of their kind,
// from the first entry while the kind is 1 to 12 (0 or a larger kind ends
// the list); dropped entries are logged (debug). A later entry of a kind
// replaces an earlier one. The table is cleared first.
void OsUsbOpenFilterPipes(const OsUsbOpen& a_osusbopen, int32_t a_i32ServiceMode, int32_t a_i32Platform,
                          OsUsbOpenPipe* a_aosusbopenpipeKept);

// True when the request lists a lock pipe (kind 8 or 9) among its first 13 entries.
bool OsUsbOpenListsLockPipe(const OsUsbOpen& a_osusbopen);

// The bulk interrupt line (entry 7 of the kept table) becomes the interrupt
// pipe (entry 6) on the first IN endpoint of the driver whose number is the
// entry's endpoint: on an interrupt endpoint without the
// OS_USBPIPEFLAGS_BULKINTERRUPT flag, on a bulk endpoint with its flags as
// they are; other endpoint types are passed over. Entry 7 is cleared in any
// case. True when an endpoint took it.
bool OsUsbOpenPlaceBulkInterrupt(OsUsbOpenPipe* a_aosusbopenpipeKept,
                                 const OsPlatUsbPipeConfiguration& a_pipeconfiguration);

// The kept kind that takes one of the driver's pipes: kinds 1 to 12 in
// ascending order, skipping kinds that already have a pipe (a_ablTaken,
// indexed by kind); 0 when none fits. Bulk IN endpoints go to kinds 1, 4, 5,
// 8 and 10, bulk OUT endpoints to 2, 9, 11 and 12, an IN endpoint of
// interrupt type (or of bulk type for an entry flagged
// OS_USBPIPEFLAGS_BULKINTERRUPT) to 6; the control pipe (3) takes none.
int32_t OsUsbOpenPipeKind(const OsUsbOpenPipe* a_aosusbopenpipeKept, const bool* a_ablTaken,
                          const OsPlatUsbPipeInfo& a_pipeinfo);

// True for the kinds whose pipe is read (bulk IN endpoints and the interrupt pipe).
bool OsUsbOpenPipeReads(int32_t a_eosusbpipe);

// The USB version the read alignment stands for: 1,024 or more 0x300, 512
// to 1,023 0x200, below 512 0x101.
uint32_t OsUsbVersionFromAlignment(uint32_t a_u32ReadAlignment);

// Debug lines of the caller's request (null on a reopen: said so) and of the
// kept table.
void OsUsbOpenTraceTables(const OsUsbOpen* a_posusbopenCaller, const OsUsbOpenPipe* a_aosusbopenpipeKept);
