// Whether a network scanner answers on its lock-out port. The device object
// COsUsb offers this as its static member Ping, a one-line forward to
// OsUsbPing, so that code without a device object (the static-address watch
// and the tests) can ping as well.
#pragma once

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
bool OsUsbPing(const char* a_szHost, uint32_t a_u32PortOut, uint32_t a_u32Reserved, int32_t a_i32Attempts,
               int32_t a_i32TimeoutMs);
