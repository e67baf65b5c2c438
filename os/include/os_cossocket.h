// COsSocket: one transport endpoint with cancellable waits. It carries a TCP
// connection, a shared-memory channel between two processes of the family
// made of one or two record rings, or one HTTP request at a time.
//
// Where each part lives:
//   - os/transport/os_cossocket.cpp        the shell, types, names, buffer sizes, retry setters
//   - os/transport/os_cossockettcp.cpp     TCP connect, create, listen, accept, read, write, close
//   - os/transport/os_cossocketselect.cpp  the shared wait of every TCP operation
//   - os/transport/os_cossocketping.cpp    OsSocketPing (ICMP echo)
//   - os/transport/os_cossockethttp.cpp    HttpRequest and HttpCancel
//   - the shared-memory channel (types 3 to 5) in its own files beside these
// The state of all of them is COsSocketImpl (os/transport/os_cossocketimpl.h).
//
// Threads. Reads and writes of one TCP socket come from one thread at a
// time; a shared-memory channel may be read by one thread and written by
// another. Cancel and Close may come from any thread: both wake the pending
// wait, and Close then waits for the operation to leave before it closes
// what the operation uses.
//
// Results: 0 success, 1 failure, 3 not open, 5 time-out, 7 disconnected (a
// cancel during a read or write, a peer close, a failed send or receive), 8
// cancelled while connecting or waiting, 12 nothing to read yet, 13 a
// watched process or thread ended.
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>

// The transport a socket carries.
enum eossockettype : int32_t
{
    OS_SOCKETTYPE_NONE = 0,         // not yet connected or created
    OS_SOCKETTYPE_TCP = 1,
    OS_SOCKETTYPE_SHMREAD = 3,      // shared memory, this end reads (one ring)
    OS_SOCKETTYPE_SHMWRITE = 4,     // shared memory, this end writes (one ring)
    OS_SOCKETTYPE_SHMDUPLEX = 5,    // shared memory, both directions (two rings)
    OS_SOCKETTYPE_MQREAD = 6,       // message queue forms: recognised, refused
    OS_SOCKETTYPE_MQWRITE = 7,
    OS_SOCKETTYPE_MQDUPLEX = 8,
};

// Wait kinds of a read-type wait.
enum eossocketwait : int32_t
{
    OS_SOCKETWAIT_READ = 0,    // data or close
    OS_SOCKETWAIT_ACCEPT = 1,  // an incoming connection or close
    OS_SOCKETWAIT_CONNECT = 2, // connection completed or close
};

// Hosts that select the named transports in Connect.
constexpr char OS_SOCKET_HOST_SHAREDMEMORY[] = "@SHAREDMEMORY";
constexpr char OS_SOCKET_HOST_MESSAGEQUEUE[] = "@MESSAGEQUEUE";

// A time-out without limit (milliseconds).
constexpr int32_t OS_SOCKET_INFINITE = -1;

class COsSocketImpl;
class COsSync;
class COsThread;

class COsSocket
{
public:
    COsSocket();
    ~COsSocket();
    COsSocket(const COsSocket&) = delete;
    COsSocket& operator=(const COsSocket&) = delete;

    // Opens a client end: "@SHAREDMEMORY" with the creator's ring path(s) as
    // the port, or TCP to a dotted IPv4 host (null: 127.0.0.1) at the decimal
    // port. A non-zero process id is watched: its end gives 13. The flag has
    // no effect. An unlimited time-out waits at most 20,000 ms.
    // 0, 1 (refused or failed), 5, 8 (cancelled), 13.
    EOSSTS Connect(const char* a_szHost, const char* a_szPort, const char* a_szName, uint64_t a_u64ProcessId,
                   uint8_t a_u8Flag, int32_t a_i32TimeoutMs, bool a_blLogErrors);
    // Creates a listening end of the type. TCP binds a loopback host (null:
    // 127.0.0.1) at the port; port "0" lets the system choose.
    EOSSTS SocketCreate(const char* a_szHost, const char* a_szPort, eossockettype a_eossockettype,
                        const char* a_szName);
    EOSSTS Listen(int32_t a_i32Backlog);
    // Takes one peer; the TCP listener is closed afterwards. The thread's
    // spawned child and the stop event end the wait with 13.
    EOSSTS Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possyncStop);
    // Waits up to the time-out (0: no wait) and reads what is there, at most
    // the size. 0 with the count, 5, 7 (peer closed, cancelled, failed), 3.
    // The wait kind is an eossocketwait value (callers pass 0 for data).
    EOSSTS Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received, int32_t a_i32TimeoutMs,
                int32_t a_i32WaitKind, COsThread* a_posthread, COsSync* a_possyncStop, bool a_blQuiet);
    // Reads at most size - 1 bytes of what is pending and always terminates
    // the text; 12 when nothing is pending.
    EOSSTS ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received, int32_t a_i32TimeoutMs);
    // 0 only once every byte was sent (the count may be null); 7 when the
    // peer is gone, the wait was cancelled or sends keep being refused.
    EOSSTS Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
                 uint32_t a_u32Reserved);
    // The text without its terminator, as Write with a time-out of 0.
    EOSSTS WriteString(const char* a_szText, uint32_t* a_pu32Written);
    // Graceful: shut down the sending side and wait up to ForceNetCloseDelay
    // for the peer first. Any thread.
    EOSSTS Close(bool a_blGraceful);
    // Wakes every pending wait of the socket. Any thread.
    EOSSTS Cancel();
    // TCP: the host and the port as decimal text; channels: the host text
    // and the ring path(s). Either output may be null.
    EOSSTS GetName(char* a_szHost, size_t a_sizetHost, char* a_szPort, size_t a_sizetPort);
    EOSSTS GetBufferSizes(int32_t* a_pi32SendSize, int32_t* a_pi32ReceiveSize);
    EOSSTS SetBufferSizes(int32_t a_i32SendSize, int32_t a_i32ReceiveSize);
    // Sends refused because the peer's window is full are tried again after
    // the delay (ms), this many times plus one.
    int32_t GetWriteRetries();
    void SetWriteRetries(int32_t a_i32Retries);
    int32_t GetWriteRetryDelay();
    void SetWriteRetryDelay(int32_t a_i32DelayMs);

    // One HTTP request (defined in os/transport/os_cossockethttp.cpp).
    EOSSTS HttpRequest(const char* a_szUrl, const char* a_szMethod, const void* a_pvBody, uint32_t a_u32BodyLength,
                       char** a_pszResponse, uint32_t* a_pu32ResponseLength, int32_t a_i32TimeoutMs,
                       uint32_t a_u32Reserved1, uint32_t a_u32Reserved2, int32_t* a_pi32Status);
    // Ends a running request; a set stop flag refuses requests (7) until a
    // call with the flag clear (defined in os/transport/os_cossockethttp.cpp).
    void HttpCancel(uint8_t a_u8Stop);

    COsSocketImpl* m_possocketimpl;
};

// The transport a program uses between its own processes, from the item
// ForceGuiSockets: 1 gives TCP, 6 to 8 give 8, anything else 5.
eossockettype OsSocketDefaultType();

// ICMP echo to the host, count requests: 0 when an echo reply of ours came
// back, 5 when none did, 1 on a set-up failure. Needs root or ping sockets.
EOSSTS OsSocketPing(const char* a_szHost, int32_t a_i32Count, int32_t a_i32TimeoutMs);

// Makes sure the firewall lets the program (null: this program) receive and
// send multicast DNS (UDP 5353): true when a rule naming the program exists
// or both rules "<name> (in)" and "<name> (out)" were added.
bool OsFirewallRulesAdd(const char* a_szProgram, const char* a_szName, const char* a_szDescription,
                        const char* a_szGroup, const char* a_szUnused);
