// The state behind COsSocket, shared by the files of the socket unit (TCP,
// the wait, the shared-memory channel, HTTP requests).
//
// Locking. m_mutexUse guards the lifetime of the descriptors and rings:
// every operation holds it shared for its whole length, Close holds it
// exclusively while it closes. Close sets the cancel event before it takes
// the lock, so a pending wait ends and lets it in. The cancel event itself
// lives as long as the object, so Cancel needs no lock. The remaining fields
// are used by the one thread that owns the operation under way.
#pragma once

#include "os_cossocket.h"
#include "os_platsocket.h"
#include "os_platsync.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>

class COsRingBuffer;
class COsSync;
struct OsSocketHttpState;

class COsSocketImpl
{
public:
    COsSocketImpl();
    ~COsSocketImpl();
    COsSocketImpl(const COsSocketImpl&) = delete;
    COsSocketImpl& operator=(const COsSocketImpl&) = delete;

    // TCP sends refused for a full window: tries and the delay between them (ms).
    int32_t m_i32WriteRetries = 8;
    int32_t m_i32WriteRetryDelay = 100;
    // Ring and user-area accesses that find the shared lock taken.
    int32_t m_i32BusyRetries = 500;
    int32_t m_i32BusyDelay = 10;
    // Read by Cancel on any thread.
    std::atomic<eossockettype> m_eossockettype{OS_SOCKETTYPE_NONE};
    char m_szHost[512] = {};
    // Payload size of each ring a creating end makes.
    int32_t m_i32RingSize = 0x20000;
    // Set by the destructor before it closes; an HTTP request reads it as its
    // stop flag.
    std::atomic<uint8_t> m_u8Destroying{0};

    // The shared-memory channel: ring paths (read ring, write ring), the name
    // of the event that ended the last wait, the rings and per ring its
    // "EventOkToRead", "EventOkToWrite" and "EventCancel" events.
    char m_szRingRead[512] = {};
    char m_szRingWrite[512] = {};
    char m_szEventName[512] = {};
    COsRingBuffer* m_poringbufferRead = nullptr;
    COsRingBuffer* m_poringbufferWrite = nullptr;
    COsSync* m_possyncReadOkToRead = nullptr;
    COsSync* m_possyncReadOkToWrite = nullptr;
    COsSync* m_possyncReadCancel = nullptr;
    COsSync* m_possyncWriteOkToRead = nullptr;
    COsSync* m_possyncWriteOkToWrite = nullptr;
    COsSync* m_possyncWriteCancel = nullptr;
    // The creating end (its waits also end on the rings' cancel events) and
    // the peer's process as a pidfd, watched by every wait on a ring.
    bool m_blShmCreator = false;
    int m_iShmPeerFd = -1;
    // How long a reading (0) and a writing (1) end watches the ring before it sleeps.
    std::atomic<int64_t> m_ai64ShmSpinNs[2] = {{20000}, {20000}};

    // TCP: the cancel event (an eventfd, set by Cancel and Close, taken back
    // by the wait that it ended), the watched peer process (a pidfd), the
    // listening and the connected socket, the port and the peer or bound address.
    OsPlatSync m_osplatsyncCancel;
    int m_iProcessFd = -1;
    uint64_t m_u64ProcessId = 0;
    int m_iListen = -1;
    int m_iSocket = -1;
    uint16_t m_u16Port = 0;
    OsPlatSocketAddress m_address;
    // The last read left nothing behind: the next one waits before it
    // tries, which spares a receive that would find nothing.
    bool m_blReadDrained = false;

    // HTTP requests: their state, made by the HTTP side on first use, and
    // the routine that ends a running request and frees that state (Close
    // calls it).
    OsSocketHttpState* m_psockethttp = nullptr;
    // Close reads it on its own thread, so it is atomic.
    std::atomic<void (*)(COsSocket* a_possocket)> m_pfnHttpRelease{nullptr};

    std::shared_mutex m_mutexUse;
    // Nonzero while a Close waits for the lock: waits that begin then end at
    // once as cancelled, so a caller that reads again cannot keep Close out.
    std::atomic<uint32_t> m_u32Closing{0};
};

// The one wait under every TCP operation: the socket (the connected one, else
// the listener), the cancel event, the peer process, the caller's stop event
// and the process of the caller's thread's spawned child. a_i32Kind is the
// read-type wait (eossocketwait) or -1; a_blWrite waits for room to send.
// On 0, *a_pu32Fired tells what the socket reported (OS_PLATSOCKET_*); a
// write wait that times out reports OS_PLATSOCKET_WRITABLE | 0x100 and 0.
// 0, 1, 3 (no socket), 5 time-out, 7 the socket is gone, 8 cancelled, 13 a
// watched process or the stop event.
constexpr uint32_t OS_SOCKET_FIRED_WRITETIMEOUT = 0x100;
EOSSTS OsSocketSelect(COsSocketImpl* a_pimpl, int32_t a_i32Kind, bool a_blWrite, int32_t a_i32TimeoutMs,
                      COsThread* a_posthread, COsSync* a_possyncStop, uint32_t* a_pu32Fired);

// TCP sides of the public operations (os_cossockettcp.cpp); the caller holds
// m_mutexUse (shared) and has checked the type.
EOSSTS OsSocketTcpConnect(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort, const char* a_szName,
                          uint64_t a_u64ProcessId, int32_t a_i32TimeoutMs, bool a_blLogErrors);
EOSSTS OsSocketTcpCreate(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort);
EOSSTS OsSocketTcpListen(COsSocketImpl* a_pimpl, int32_t a_i32Backlog);
EOSSTS OsSocketTcpAccept(COsSocketImpl* a_pimpl, int32_t a_i32TimeoutMs, COsThread* a_posthread,
                         COsSync* a_possyncStop);
EOSSTS OsSocketTcpRead(COsSocketImpl* a_pimpl, void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                       int32_t a_i32TimeoutMs, int32_t a_i32Kind, COsThread* a_posthread, COsSync* a_possyncStop,
                       bool a_blQuiet);
EOSSTS OsSocketTcpReadString(COsSocketImpl* a_pimpl, char* a_szBuffer, uint32_t a_u32Size,
                             uint32_t* a_pu32Received, int32_t a_i32TimeoutMs);
EOSSTS OsSocketTcpWrite(COsSocketImpl* a_pimpl, const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written,
                        int32_t a_i32TimeoutMs);
// Shuts the connection down (graceful: the sending side, then waits for the
// peer up to ForceNetCloseDelay) and closes every TCP descriptor except the
// cancel event. The caller holds m_mutexUse exclusively.
void OsSocketTcpClose(COsSocketImpl* a_pimpl, bool a_blGraceful);

// Logs "Unsupported...%d" at the level and answers 1.
EOSSTS OsSocketUnsupported(const COsSocketImpl* a_pimpl, uint32_t a_u32Level);
