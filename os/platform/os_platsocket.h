// TCP over IPv4 and the wait of a socket operation. Every socket is opened
// non-blocking and close-on-exec: operations wait through OsPlatSocketWait,
// which also watches the other descriptors of a wait (a cancel eventfd, the
// pidfd of a watched process, a stop event's descriptor), so that one poll
// ends on whichever comes first. Failures set the thread's last error from
// errno (a refused connection becomes OS_PLAT_ERROR_CONNECTION_REFUSED).
#pragma once

#include <cstddef>
#include <cstdint>

// An IPv4 address and port in host byte order.
struct OsPlatSocketAddress
{
    uint32_t u32Address = 0;
    uint16_t u16Port = 0;
};

// Reads a dotted IPv4 text ("127.0.0.1"); false for anything else (names too).
bool OsPlatSocketParseAddress(const char* a_szHost, uint32_t* a_pu32Address);
// The dotted text of the address into the buffer (16 bytes are enough).
void OsPlatSocketFormatAddress(uint32_t a_u32Address, char* a_szOut, size_t a_sizetOut);
// True for 127.0.0.0/8.
bool OsPlatSocketIsLoopback(uint32_t a_u32Address);

// A TCP socket: the descriptor, or -1.
int OsPlatSocketTcpOpen();
// Closes the descriptor (negative: nothing).
void OsPlatSocketClose(int a_iFd);
bool OsPlatSocketSetKeepAlive(int a_iFd, bool a_blOn);
// Sends of small pieces go out at once (no coalescing delay).
bool OsPlatSocketSetNoDelay(int a_iFd, bool a_blOn);

// Starts a connection: 0 connected, 1 in progress (wait for writability,
// then OsPlatSocketConnectError), -1 failed.
int OsPlatSocketConnectStart(int a_iFd, const OsPlatSocketAddress& a_address);
// The outcome of a finished connection attempt: 0 connected, else the errno
// (also set as the last error).
int OsPlatSocketConnectError(int a_iFd);

// Binds with address reuse, so that a port of a closed listener can be taken
// again at once.
bool OsPlatSocketBind(int a_iFd, const OsPlatSocketAddress& a_address);
bool OsPlatSocketListen(int a_iFd, int32_t a_i32Backlog);
// The locally bound port.
bool OsPlatSocketLocalPort(int a_iFd, uint16_t* a_pu16Port);
// One pending connection as a non-blocking, close-on-exec socket: its
// descriptor, -1 when none is pending (last error OS_PLAT_ERROR_NO_DATA) or
// on failure.
int OsPlatSocketAccept(int a_iFd, OsPlatSocketAddress* a_paddressPeer);

// Results of a send or receive that moved nothing.
constexpr int64_t OS_PLATSOCKET_WOULDBLOCK = -1; // try again later
constexpr int64_t OS_PLATSOCKET_FAILED = -2;     // last error tells why

// Bytes sent (at least 1), or one of the results above. Never raises SIGPIPE.
int64_t OsPlatSocketSend(int a_iFd, const void* a_pvData, size_t a_sizetData);
// Bytes received, 0 when the peer closed its sending side, or one of the results above.
int64_t OsPlatSocketRecv(int a_iFd, void* a_pvBuffer, size_t a_sizetBuffer);
// Bytes waiting to be received.
bool OsPlatSocketPending(int a_iFd, uint32_t* a_pu32Bytes);

// The kernel's send and receive buffer sizes (Linux doubles what is set).
bool OsPlatSocketGetBuffers(int a_iFd, int32_t* a_pi32Send, int32_t* a_pi32Receive);
bool OsPlatSocketSetBuffers(int a_iFd, int32_t a_i32Send, int32_t a_i32Receive);

enum eosplatsocketshutdown : int32_t
{
    OS_PLATSOCKET_SHUTDOWN_SEND = 1,
    OS_PLATSOCKET_SHUTDOWN_BOTH = 2,
};
bool OsPlatSocketShutdown(int a_iFd, eosplatsocketshutdown a_eHow);

// What a wait item waits for.
enum : uint32_t
{
    OS_PLATSOCKET_READABLE = 1, // data, an incoming connection, the peer's close, a signalled descriptor
    OS_PLATSOCKET_WRITABLE = 2, // room to send, or a finished connection attempt
};

struct OsPlatSocketWaitItem
{
    int iFd = -1;
    uint32_t u32Wait = OS_PLATSOCKET_READABLE;
    // Set by the wait for the item that ended it: OS_PLATSOCKET_* bits, and
    // OS_PLATSOCKET_CLOSED when the peer is gone or the socket failed.
    uint32_t u32Fired = 0;
};
constexpr uint32_t OS_PLATSOCKET_CLOSED = 4;

constexpr int OS_PLATSOCKET_WAIT_TIMEOUT = -1;
constexpr int OS_PLATSOCKET_WAIT_FAILED = -2;

// Waits up to the time-out (negative: without limit) until an item is ready
// and answers the lowest ready index, OS_PLATSOCKET_WAIT_TIMEOUT, or
// OS_PLATSOCKET_WAIT_FAILED (last error set). Takes nothing from the items:
// an event stays signalled until its owner resets it.
int OsPlatSocketWait(OsPlatSocketWaitItem* a_aitem, size_t a_sizetItems, int32_t a_i32TimeoutMs);
