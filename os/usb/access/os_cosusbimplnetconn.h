// The lock and data connections of a network scanner: what a granted lock
// reply says about them. A reply that carries "<reportinquiry>" names the
// port of each data pipe and the read time-out; the data connections are
// made in the order in which the reply first names their pipes. The
// connections themselves are made by COsUsbImpl::DeviceLock
// (os_cosusbimplnetconn.cpp); this header keeps the pure reading of the
// reply, which comes from the network and is checked as outside input.
#pragma once

#include <cstdint>

// Slots of the device object's port table (m_aulSocketPort).
enum eosusbsocketport : int32_t
{
    OS_USBSOCKETPORT_LOCKIN = 0,
    OS_USBSOCKETPORT_LOCKOUT = 1,
    OS_USBSOCKETPORT_CONTROL = 2,
    OS_USBSOCKETPORT_BULKIN = 3,
    OS_USBSOCKETPORT_BULKOUT = 4,
    OS_USBSOCKETPORT_IMAGEFRONT = 5,
    OS_USBSOCKETPORT_IMAGEREAR = 6,
    OS_USBSOCKETPORT_MGRIN = 7,
    OS_USBSOCKETPORT_MGROUT = 8,
    OS_USBSOCKETPORT_BULKINTERRUPT = 9,
    OS_USBSOCKETPORT_INTERRUPT = 10,
    OS_USBSOCKETPORT_BULKOUTINTERRUPT = 11,
    OS_USBSOCKETPORT_READTIMEOUT = 12, // milliseconds
    OS_USBSOCKETPORT_COUNT = 13,
};

// The longest read time-out a reply can set, in seconds: its value in
// milliseconds still fits a signed 32-bit time-out.
constexpr uint32_t OS_USBSOCKET_READTIMEOUTMAX = 2147483;

// Reads the port list of a reply into the table: every data port (a port
// outside 1 to 65535, or no decimal number, counts as absent: 0, logged)
// and the read time-out (seconds, clamped to the maximum above, stored in
// milliseconds). The lock-in and lock-out slots are left as they are. Then
// fills the order (13 pipe kinds, 0 for an empty slot) with the pipe kind of
// each of bulkin, bulkoutinterrupt, bulkout, control, imagefront, imagerear,
// interrupt, mgrin and mgrout that has a port, by the position of the tag's
// first occurrence in the reply.
void OsUsbLockReplyPorts(const char* a_szReply, uint32_t* a_pulPort, int32_t* a_peosusbpipeOrder);

// Reads the echo setting (ForceNetConnectEcho, TQV_NETCONNECTECHO) again at
// the next lock; it is otherwise read once per process.
void OsUsbNetConnEchoResetForTest();
