// Whether a network scanner answers on its lock-out port. The device object
// COsUsb offers this as its static member Ping, a one-line forward to
// OsUsbPing, so that code without a device object (the static-address watch
// and the tests) can ping as well.
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>

// The lock-out port a port number of 0 stands for.
constexpr uint32_t OS_USBPING_DEFAULTPORT = 5000;

// Resolves the host (COsDnsResolver::QueryA) and opens TCP connections to
// the lock-out port, up to the number of attempts, each up to the time-out
// (milliseconds). Every attempt holds byte 0 of the ping lock file
// (RootCommonDirectoryShared/vqscannerservice/ping/lock), so that the
// processes of the computer never ping at the same time: a scanner serves one
// connection on that port at a time. The reserved argument is not read.
//
// True when a connection was made; false when none was, or the name did not
// resolve. By policy the answer is also true when the ping cannot run (0
// attempts, a time-out of 0, the lock file cannot be opened or the lock
// cannot be had within ForceNetPingLockTimeout): a ping that cannot run must
// not make a present scanner disappear. Each such case is logged.
class COsFile;

// Opens a lock file (the device lock file, the ping lock file) as the
// process's integrity level allows: a low-integrity process first tries the
// existing file read-only and logs "usb>>> <who>: device lock couldn't open
// <path>, so we're going to do it in LocalLow..." when that fails; otherwise,
// or then, the file is opened for reading and writing, created when missing,
// shared for both. The status of the last open.
EOSSTS OsUsbLockFileOpen(COsFile* a_posfile, const char* a_szPath, const char* a_szWho);

// The ping lock file's path (RootCommonDirectoryShared/vqscannerservice/ping/
// lock), its folder created when missing; empty without a configuration or
// when the path does not fit. The device lock's exchange with a network
// scanner holds the same file.
void OsUsbPingLockPath(char* a_szPath, size_t a_sizetPath);

bool OsUsbPing(const char* a_szHost, uint32_t a_u32PortOut, uint32_t a_u32Reserved, int32_t a_i32Attempts,
               int32_t a_i32TimeoutMs);
