// The TCP side of COsSocket: connect, listening end, accept, read, write and
// close over a non-blocking socket, every wait through OsSocketSelect.
//
// Reads and writes first try the socket and wait only when it has nothing
// (or no room): a ready socket is what the wait would report first anyway,
// and a busy connection then costs one system call per piece.
#include "os_cossocketimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_platclock.h"
#include "os_platerror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// An unlimited connection wait ends after this long.
constexpr int32_t s_i32ConnectLimitMs = 20000;

// The default counts when there is no configuration object at all; with one in place the answer of
// GetLong is returned as it is, so a_lDefault plays no part then.
long CfgLong(uint32_t a_u32Key, long a_lDefault)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : a_lDefault;
}

// A decimal port text, 0 to 65535.
bool ParsePort(const char* a_szPort, uint16_t* a_pu16Port)
{
    // A null or empty text is refused here, since the loop below would otherwise pass it as port
    // 0.
    if (!a_szPort || !*a_szPort)
    {
        return false;
    }
    unsigned long ulPort = 0;
    for (const char* pc = a_szPort; *pc; ++pc)
    {
        // The range test runs before the next digit is added, so ulPort stays small however long
        // the text is. "655360" reaches 65536 after five digits and is refused at the sixth; signs
        // and blanks fail the digit test.
        if (*pc < '0' || *pc > '9' || ulPort > 65535)
        {
            return false;
        }
        ulPort = ulPort * 10 + static_cast<unsigned long>(*pc - '0');
    }
    // Catches a value that only the last digit pushed over the limit: "65536" leaves the loop with
    // 65536, because no further digit came to trigger the test inside it.
    if (ulPort > 65535)
    {
        return false;
    }
    *a_pu16Port = static_cast<uint16_t>(ulPort);
    return true;
}

void LogAddress(uint32_t a_u32Level, const OsPlatSocketAddress& a_address)
{
    OS_LOG(a_u32Level, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", 2,
           static_cast<unsigned>(a_address.u16Port), static_cast<unsigned>(a_address.u32Address));
}

// Drops the connection, the listener and the process watch together and sets each descriptor to
// -1, the value the other functions test before they use one. Type, port and address stay as they
// are: connect and create set them anew, their failure paths reset the type, and OsSocketTcpClose
// clears port and address.
void CloseConnection(COsSocketImpl* a_pimpl)
{
    OsPlatSocketClose(a_pimpl->m_iSocket);
    a_pimpl->m_iSocket = -1;
    OsPlatSocketClose(a_pimpl->m_iListen);
    a_pimpl->m_iListen = -1;
    OsPlatSocketClose(a_pimpl->m_iProcessFd);
    a_pimpl->m_iProcessFd = -1;
    a_pimpl->m_u64ProcessId = 0;
    // The flag describes the old connection's receive queue; cleared, it lets the first read of
    // the next connection try the socket at once.
    a_pimpl->m_blReadDrained = false;
}

// Time left of a wait that began at a_i64StartNs (negative stays unlimited).
int32_t TimeLeft(int32_t a_i32TimeoutMs, int64_t a_i64StartNs)
{
    // Handing the negative value back unchanged lets callers test for 0 alone to see that the time
    // is up.
    if (a_i32TimeoutMs < 0)
    {
        return a_i32TimeoutMs;
    }
    int64_t i64Spent = (OsPlatMonotonicNs() - a_i64StartNs) / 1000000;
    // A limited wait that has run over gives 0 and not a negative number, which would read as
    // unlimited. With a time-out of 500 and 120 ms spent, 380 is left; with 510 ms spent, 0. A
    // time-out of 0 gives 0 whatever the start time.
    return i64Spent >= a_i32TimeoutMs ? 0 : static_cast<int32_t>(a_i32TimeoutMs - i64Spent);
}
} // namespace

// Opens the socket, optionally opens a watch on the peer process, starts the connection and waits
// for it if it is still under way. A failure after the address was parsed goes through the local
// fail, which leaves no descriptor open and the type at NONE. Cancel, process end and time-out
// keep their own status; other failures become OS_STS_FAILURE.
EOSSTS OsSocketTcpConnect(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort, const char* a_szName,
                          uint64_t a_u64ProcessId, int32_t a_i32TimeoutMs, bool a_blLogErrors)
{
    (void)a_szName;
    const uint32_t u32Level = a_blLogErrors ? OS_LOG_ERROR : OS_LOG_DEBUG;
    // A socket is reused: what a previous connection left goes first.
    CloseConnection(a_pimpl);
    a_pimpl->m_eossockettype = OS_SOCKETTYPE_TCP;
    // A null host alone means the local machine here. An empty text or "0" goes to the address
    // parser as it stands, unlike in OsSocketTcpCreate.
    std::snprintf(a_pimpl->m_szHost, 64, "%s", a_szHost ? a_szHost : "127.0.0.1");

    OsPlatSocketAddress address;
    if (!OsPlatSocketParseAddress(a_pimpl->m_szHost, &address.u32Address) || !ParsePort(a_szPort, &address.u16Port))
    {
        OS_LOG(u32Level, "sock>>> connect: inet_pton failed...<%s> <%s>", a_pimpl->m_szHost, a_szPort ? a_szPort : "");
        // No descriptor is open at this point, so putting the type back is all the undoing needed.
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return OS_STS_FAILURE;
    }
    a_pimpl->m_address = address;
    a_pimpl->m_u16Port = address.u16Port;
    // Shared exit for the failures below: it logs the address, closes whatever has been opened so
    // far and resets the type, then passes the given status through.
    auto fail = [&](EOSSTS a_eossts) {
        LogAddress(u32Level, address);
        CloseConnection(a_pimpl);
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return a_eossts;
    };

    a_pimpl->m_iSocket = OsPlatSocketTcpOpen();
    if (a_pimpl->m_iSocket < 0)
    {
        OS_LOG(u32Level, "sock>>> connect: socket failed...");
        return fail(OS_STS_FAILURE);
    }
    // Keep-alive is an extra: if it cannot be set, the failure is logged and the connection goes
    // on.
    if (CfgLong(OS_CFGKEY_FORCENETKEEPALIVE, 1) != 0 && !OsPlatSocketSetKeepAlive(a_pimpl->m_iSocket, true))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> connect: setsockopt(SO_KEEPALIVE) failed...");
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", 2,
               static_cast<unsigned>(address.u16Port), static_cast<unsigned>(address.u32Address));
    // The watch is opened before the connection starts, so that the connection wait below can
    // already end with OS_STS_PROCESSENDED. A process id of 0 means no watch; an id that cannot be
    // watched fails the whole connect.
    if (a_u64ProcessId)
    {
        a_pimpl->m_iProcessFd = OsPlatProcessWatchOpen(a_u64ProcessId);
        if (a_pimpl->m_iProcessFd < 0)
        {
            OS_LOG(u32Level, "sock>>> create: OpenProcess failed...");
            return fail(OS_STS_FAILURE);
        }
        a_pimpl->m_u64ProcessId = a_u64ProcessId;
    }

    int iStarted = OsPlatSocketConnectStart(a_pimpl->m_iSocket, address);
    if (iStarted < 0)
    {
        OS_LOG(u32Level, "sock>>> connect: WSAConnect failed...");
        return fail(OS_STS_FAILURE);
    }
    // The value 1 means the connection is still in progress. Other non-negative results skip the
    // wait and count as connected.
    if (iStarted == 1)
    {
        // A negative time-out is replaced by the 20000 ms limit, so a peer that does not answer
        // cannot hold the caller for good; zero and positive values are used as given.
        int32_t i32Timeout = a_i32TimeoutMs < 0 ? s_i32ConnectLimitMs : a_i32TimeoutMs;
        uint32_t u32Fired = 0;
        EOSSTS eossts =
            OsSocketSelect(a_pimpl, OS_SOCKETWAIT_CONNECT, false, i32Timeout, nullptr, nullptr, &u32Fired);
        switch (eossts)
        {
            case OS_STS_SUCCESS: break;
            case OS_STS_CANCELLED:
                OS_LOG(u32Level, "sock>>> WSAConnect canceled...");
                return fail(OS_STS_CANCELLED);
            case OS_STS_PROCESSENDED:
                OS_LOG(u32Level, "sock>>> WSAConnect process exited...");
                return fail(OS_STS_PROCESSENDED);
            case OS_STS_TIMEOUT:
                OS_LOG(u32Level, "sock>>> WSAConnect timed out (device not found)...");
                return fail(OS_STS_TIMEOUT);
            default:
                OS_LOG(u32Level, "sock>>> WSAConnect failed...%d", eossts);
                return fail(OS_STS_FAILURE);
        }
        // The wait ends on a failed attempt too: only the socket's error
        // tells a connection from a refusal.
        int iError = OsPlatSocketConnectError(a_pimpl->m_iSocket);
        if (iError != 0)
        {
            OS_LOG(u32Level, "sock>>> WSAConnect failed...%d", iError);
            return fail(OS_STS_FAILURE);
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> WSAConnect succeeded...");
    // Reset once the connection stands, so that a cancel signalled before this point does not
    // carry over into the waits of the new connection.
    OsPlatSyncEventReset(&a_pimpl->m_osplatsyncCancel);
    return OS_STS_SUCCESS;
}

// Binds the listening end without listening yet: OsSocketTcpListen and then OsSocketTcpAccept must
// follow. The socket may have been in use before; its old descriptors are closed first. On failure
// the type is back at NONE.
EOSSTS OsSocketTcpCreate(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort)
{
    CloseConnection(a_pimpl);
    a_pimpl->m_eossockettype = OS_SOCKETTYPE_TCP;
    const char* szHost = a_szHost && *a_szHost && std::strcmp(a_szHost, "0") != 0 ? a_szHost : "127.0.0.1";
    std::snprintf(a_pimpl->m_szHost, 64, "%s", szHost);
    OsPlatSocketAddress address;
    if (!OsPlatSocketParseAddress(a_pimpl->m_szHost, &address.u32Address) || !ParsePort(a_szPort, &address.u16Port))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> create: inet_pton failed...<%s> <%s>", a_pimpl->m_szHost, a_szPort);
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return OS_STS_FAILURE;
    }
    // A listener serves the family's own processes: it is never reachable
    // from another machine.
    if (!OsPlatSocketIsLoopback(address.u32Address))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> create: a listener binds a loopback address only...<%s>", a_pimpl->m_szHost);
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return OS_STS_FAILURE;
    }
    auto fail = [&]() {
        CloseConnection(a_pimpl);
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return OS_STS_FAILURE;
    };
    a_pimpl->m_iListen = OsPlatSocketTcpOpen();
    if (a_pimpl->m_iListen < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> create: socket failed...");
        return fail();
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> sin_family:%d sin_port:%04x sin_addr.s_addr:%08x", 2,
               static_cast<unsigned>(address.u16Port), static_cast<unsigned>(address.u32Address));
    if (!OsPlatSocketBind(a_pimpl->m_iListen, address))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> create: bind failed...");
        return fail();
    }
    // Port 0 passes ParsePort and lets the system pick a free port in the bind. The real number is
    // read back here, after the bind, so that m_u16Port and m_address hold the port a peer has to
    // connect to.
    if (!OsPlatSocketLocalPort(a_pimpl->m_iListen, &address.u16Port))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> create: getsockname failed...");
        return fail();
    }
    a_pimpl->m_address = address;
    a_pimpl->m_u16Port = address.u16Port;
    return OS_STS_SUCCESS;
}

// Needs the listener made by OsSocketTcpCreate and returns OS_STS_BADARGUMENT without one. A
// failed listen leaves that listener open and the type unchanged.
EOSSTS OsSocketTcpListen(COsSocketImpl* a_pimpl, int32_t a_i32Backlog)
{
    if (a_pimpl->m_iListen < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> listen: must call SocketCreate() first...");
        return OS_STS_BADARGUMENT;
    }
    if (!OsPlatSocketListen(a_pimpl->m_iListen, a_i32Backlog))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> listen: listen failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Takes one peer and turns the socket from a listening end into a connected one. On a failed wait
// or accept the listener stays open, so the call can be repeated; after a success it is gone, and
// a further accept returns OS_STS_BADARGUMENT until the next create.
EOSSTS OsSocketTcpAccept(COsSocketImpl* a_pimpl, int32_t a_i32TimeoutMs, COsThread* a_posthread,
                         COsSync* a_possyncStop)
{
    if (a_pimpl->m_iListen < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> accept: must call SocketCreate() first...");
        return OS_STS_BADARGUMENT;
    }
    // A zero time-out skips the wait and goes straight to the accept, which then returns
    // OS_STS_FAILURE if no peer can be taken; OS_STS_TIMEOUT comes from the wait alone.
    if (a_i32TimeoutMs != 0)
    {
        uint32_t u32Fired = 0;
        EOSSTS eossts =
            OsSocketSelect(a_pimpl, OS_SOCKETWAIT_ACCEPT, false, a_i32TimeoutMs, a_posthread, a_possyncStop, &u32Fired);
        if (eossts == OS_STS_TIMEOUT)
        {
            OS_LOG(OS_LOG_ERROR, "Select timeout on %d...", a_pimpl->m_u16Port);
            return eossts;
        }
        if (eossts == OS_STS_PROCESSENDED)
        {
            OS_LOG(OS_LOG_ERROR, "Select failed when process exited on %d...", a_pimpl->m_u16Port);
            return eossts;
        }
        // A cancelled wait ends up here too and keeps its status, whereas OsSocketTcpRead reports
        // a cancel as a disconnect.
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Select failed on %d...", a_pimpl->m_u16Port);
            return eossts;
        }
    }
    OsPlatSocketAddress addressPeer;
    int iFd = OsPlatSocketAccept(a_pimpl->m_iListen, &addressPeer);
    if (iFd < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> accept: accept failed...");
        return OS_STS_FAILURE;
    }
    // As in the connect, a failure to set keep-alive does not cost the connection.
    if (CfgLong(OS_CFGKEY_FORCENETKEEPALIVE, 1) != 0 && !OsPlatSocketSetKeepAlive(iFd, true))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> accept: setsockopt(SO_KEEPALIVE) failed...");
    }
    // One peer per socket: the listener goes.
    OsPlatSocketShutdown(a_pimpl->m_iListen, OS_PLATSOCKET_SHUTDOWN_BOTH);
    OsPlatSocketClose(a_pimpl->m_iListen);
    a_pimpl->m_iListen = -1;
    OsPlatSocketClose(a_pimpl->m_iSocket);
    // From here on the read and write functions work on the accepted descriptor, while m_u16Port
    // still holds the listener's port.
    a_pimpl->m_iSocket = iFd;
    return OS_STS_SUCCESS;
}

// Returns as soon as some bytes have arrived, so the count may be below a_u32Size and a caller who
// needs a fixed length must loop. The received count is written on success alone. A closed peer, a
// failed receive and a cancelled wait all come back as OS_STS_DISCONNECTED; a_blQuiet merely
// lowers the log level of failures.
EOSSTS OsSocketTcpRead(COsSocketImpl* a_pimpl, void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                       int32_t a_i32TimeoutMs, int32_t a_i32Kind, COsThread* a_posthread, COsSync* a_possyncStop,
                       bool a_blQuiet)
{
    if (a_pimpl->m_iSocket < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> read: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_pvBuffer || !a_u32Size)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> read: no buffer...");
        return OS_STS_BADARGUMENT;
    }
    // The clock is read for a positive time-out alone, because TimeLeft gives the right answer for
    // zero and negative ones without a start time.
    const int64_t i64Start = a_i32TimeoutMs > 0 ? OsPlatMonotonicNs() : 0;
    // If the last read emptied the queue, a receive now would most likely find nothing, so the
    // wait comes first. A zero time-out must still try the socket, as it would otherwise report a
    // time-out without having looked.
    bool blWaitFirst = a_pimpl->m_blReadDrained && a_i32TimeoutMs != 0;
    for (;;)
    {
        // The made-up WOULDBLOCK sends the first pass straight to the wait. The flag is cleared
        // right after, so later passes do receive.
        int64_t i64Received = blWaitFirst ? OS_PLATSOCKET_WOULDBLOCK
                                          : OsPlatSocketRecv(a_pimpl->m_iSocket, a_pvBuffer, a_u32Size);
        blWaitFirst = false;
        if (i64Received > 0)
        {
            // Fewer bytes than asked for mean the queue was emptied: 40 bytes into a buffer of 100
            // set the flag. A read that fills the buffer clears it, since more may be waiting.
            a_pimpl->m_blReadDrained = static_cast<uint64_t>(i64Received) < a_u32Size;
            // What follows the data reads as the end of a text.
            if (static_cast<uint64_t>(i64Received) < a_u32Size)
            {
                // With 40 bytes received, index 40 becomes 0. A read that fills the buffer has no
                // room for this, so a caller expecting text must go by the count.
                static_cast<char*>(a_pvBuffer)[i64Received] = 0;
            }
            if (a_pu32Received)
            {
                *a_pu32Received = static_cast<uint32_t>(i64Received);
            }
            return OS_STS_SUCCESS;
        }
        if (i64Received == 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> read: remote connection has been closed...");
            return OS_STS_DISCONNECTED;
        }
        if (i64Received == OS_PLATSOCKET_FAILED)
        {
            OS_LOG(a_blQuiet ? OS_LOG_DEBUG : OS_LOG_ERROR, "sock>>> read: recv failed...");
            return OS_STS_DISCONNECTED;
        }
        // Nothing there yet: a zero time-out does not wait.
        int32_t i32Left = TimeLeft(a_i32TimeoutMs, i64Start);
        // The time is worked out anew on each pass, so wake-ups without data use up the one
        // time-out instead of restarting it.
        if (i32Left == 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Select timeout on %d...%d %d", a_pimpl->m_u16Port, a_i32Kind, a_i32TimeoutMs);
            return OS_STS_TIMEOUT;
        }
        OS_LOG_DBG(OS_LOG_EXTRA, ">>> socket Select(read,%d,%d)", a_i32Kind, i32Left);
        uint32_t u32Fired = 0;
        // After a successful wait the loop goes back to the receive, which decides between data, a
        // closed peer and nothing yet.
        EOSSTS eossts = OsSocketSelect(a_pimpl, a_i32Kind, false, i32Left, a_posthread, a_possyncStop, &u32Fired);
        if (eossts == OS_STS_TIMEOUT)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Select timeout on %d...%d %d", a_pimpl->m_u16Port, a_i32Kind, a_i32TimeoutMs);
            return OS_STS_TIMEOUT;
        }
        if (eossts == OS_STS_CANCELLED)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Cancel on %d...%d %d, turning it into a disconnect...", a_pimpl->m_u16Port,
                       a_i32Kind, a_i32TimeoutMs);
            return OS_STS_DISCONNECTED;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            if (a_blQuiet)
            {
                OS_LOG_DBG(OS_LOG_DEBUG2, "Select failed on %d...%d", a_pimpl->m_u16Port, eossts);
            }
            else
            {
                OS_LOG(OS_LOG_ERROR, "Select failed on %d...%d", a_pimpl->m_u16Port, eossts);
            }
            return eossts;
        }
    }
}

// Waits at most once, then receives at most once. The text is whatever one receive delivers, so it
// may be part of a message or hold several. Unlike OsSocketTcpRead, a cancelled wait is returned
// as it is and not as a disconnect.
EOSSTS OsSocketTcpReadString(COsSocketImpl* a_pimpl, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                             int32_t a_i32TimeoutMs)
{
    if (a_pimpl->m_iSocket < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> read: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }
    // Two bytes are the minimum: one for a character and one for the terminator.
    if (!a_szBuffer || a_u32Size < 2)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> readstring: no room for a text...");
        return OS_STS_BADARGUMENT;
    }
    if (a_i32TimeoutMs != 0)
    {
        uint32_t u32Fired = 0;
        EOSSTS eossts =
            OsSocketSelect(a_pimpl, OS_SOCKETWAIT_READ, false, a_i32TimeoutMs, nullptr, nullptr, &u32Fired);
        if (eossts == OS_STS_TIMEOUT)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Select timeout on %d...", a_pimpl->m_u16Port);
            return eossts;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    // The last byte of the buffer is kept for the terminator.
    const uint32_t u32Room = a_u32Size - 1;
    // The pending count serves the log line below and as a check that the socket still answers. A
    // count of 0 does not end the call, because the receive has to tell a closed peer from an
    // empty queue.
    uint32_t u32Pending = 0;
    if (!OsPlatSocketPending(a_pimpl->m_iSocket, &u32Pending))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> readstring: ioctlsocket failed...");
        return OS_STS_DISCONNECTED;
    }
    if (u32Pending > u32Room)
    {
        OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> readstring: reading requested %d bytes instead of available %d",
                   static_cast<int>(u32Room), static_cast<int>(u32Pending));
    }
    std::memset(a_szBuffer, 0, a_u32Size);
    int64_t i64Received = OsPlatSocketRecv(a_pimpl->m_iSocket, a_szBuffer, u32Room);
    // Reached with a zero time-out, or when the wait reported the socket ready but nothing could
    // be taken. OS_STS_NODATA differs from OS_STS_TIMEOUT so that the caller can tell this case
    // from a wait that ran out.
    if (i64Received == OS_PLATSOCKET_WOULDBLOCK)
    {
        OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> readstring: ioctlsocket says no data, ask for a retry");
        return OS_STS_NODATA;
    }
    if (i64Received == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> read: remote connection has been closed...");
        return OS_STS_DISCONNECTED;
    }
    if (i64Received < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> read: recv failed...");
        return OS_STS_DISCONNECTED;
    }
    // The receive was limited to u32Room, so the index is at most a_u32Size - 1 and stays inside
    // the buffer.
    a_szBuffer[i64Received] = 0;
    if (a_pu32Received)
    {
        *a_pu32Received = static_cast<uint32_t>(i64Received);
    }
    return OS_STS_SUCCESS;
}

// Sends until every byte is handed to the system or an error ends the loop. The time-out applies
// to each stall and not to the whole write, so a slow peer can stretch the call well beyond it. On
// an error a_pu32Written is left untouched although part of the data may have gone out. A length
// of 0 succeeds without a send, even with null data.
EOSSTS OsSocketTcpWrite(COsSocketImpl* a_pimpl, const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written,
                        int32_t a_i32TimeoutMs)
{
    if (a_pimpl->m_iSocket < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> write: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }
    if (!a_pvData && a_u32Length)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> write: no data...");
        return OS_STS_BADARGUMENT;
    }
    const uint8_t* pu8Data = static_cast<const uint8_t*>(a_pvData);
    uint32_t u32Sent = 0;
    // After the full wait found no room, each refused send waits the retry
    // delay; the count starts again whenever a piece goes out.
    bool blWaited = false;
    int32_t i32Refused = 0;
    // A send that took only part of what it was given found the window
    // full: the next one waits first, which spares a send that would be refused.
    bool blWaitFirst = false;
    while (u32Sent < a_u32Length)
    {
        int64_t i64Sent = blWaitFirst ? OS_PLATSOCKET_WOULDBLOCK
                                      : OsPlatSocketSend(a_pimpl->m_iSocket, pu8Data + u32Sent, a_u32Length - u32Sent);
        blWaitFirst = false;
        if (i64Sent > 0)
        {
            // Must be worked out before u32Sent moves on, since it compares with what this send
            // was offered. With 10000 bytes to go and 4000 taken, the flag is set and the next
            // pass waits; when the rest is taken whole, it stays false.
            blWaitFirst = static_cast<uint64_t>(i64Sent) < a_u32Length - u32Sent;
            u32Sent += static_cast<uint32_t>(i64Sent);
            blWaited = false;
            i32Refused = 0;
            continue;
        }
        // Any other result that is not positive counts as no room and leads to the wait.
        if (i64Sent == OS_PLATSOCKET_FAILED)
        {
            OS_LOG(OS_LOG_ERROR, "sock>>> write: send failed...");
            return OS_STS_DISCONNECTED;
        }
        int32_t i32Wait = a_i32TimeoutMs;
        if (blWaited)
        {
            // The count grows when a wait succeeded and the next send was still refused. With
            // m_i32WriteRetries at 2, the full wait is followed by up to three short ones; the
            // next refusal makes the count 4, which is over 3, and ends the write as a disconnect.
            if (++i32Refused > a_pimpl->m_i32WriteRetries + 1)
            {
                OS_LOG(OS_LOG_ERROR, "sock>>> write: send failed...");
                return OS_STS_DISCONNECTED;
            }
            OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> write: send failed WSAEWOULDBLOCK. Sleep (%d) and retry again (%d)",
                       a_pimpl->m_i32WriteRetryDelay, i32Refused);
            i32Wait = a_pimpl->m_i32WriteRetryDelay;
        }
        // Set before the wait, so that a refusal straight after it takes the short delay and not
        // the full time-out again.
        blWaited = true;
        uint32_t u32Fired = 0;
        EOSSTS eossts = OsSocketSelect(a_pimpl, -1, true, i32Wait, nullptr, nullptr, &u32Fired);
        if (eossts == OS_STS_CANCELLED)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Cancel on %d, turning it into a disconnect...", a_pimpl->m_u16Port);
            return OS_STS_DISCONNECTED;
        }
        // A time-out ends the write here as well, so the retries above do not extend a wait that
        // ran out.
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "Select failed on %d...%d", a_pimpl->m_u16Port, eossts);
            return eossts;
        }
    }
    if (a_pu32Written)
    {
        *a_pu32Written = u32Sent;
    }
    return OS_STS_SUCCESS;
}

// Ends the connection at once or gracefully, then releases every descriptor, including a listener
// that never got a peer. The type is left as it was. The graceful way can block for the close
// delay, as it waits for the peer to finish.
void OsSocketTcpClose(COsSocketImpl* a_pimpl, bool a_blGraceful)
{
    // Shutting down and draining make sense on a connected TCP socket alone; the clean-up at the
    // end runs in either case.
    if (a_pimpl->m_iSocket >= 0 && a_pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        if (!a_blGraceful)
        {
            OsPlatSocketShutdown(a_pimpl->m_iSocket, OS_PLATSOCKET_SHUTDOWN_BOTH);
        }
        else
        {
            // The peer reads what was sent, then closes its side: what it
            // still sends is read and dropped until then.
            OsPlatSocketShutdown(a_pimpl->m_iSocket, OS_PLATSOCKET_SHUTDOWN_SEND);
            // The wait for the peer lasts 3000 ms without a configuration object, otherwise what
            // the configuration gives. At 0 the loop stops as soon as nothing is left to read; a
            // negative value waits without limit.
            const int32_t i32Delay = static_cast<int32_t>(CfgLong(OS_CFGKEY_FORCENETCLOSEDELAY, 3000));
            const int64_t i64Start = OsPlatMonotonicNs();
            char achDrop[4096];
            for (;;)
            {
                // Dropped data must be read, because closing a TCP socket with unread data can
                // reset the connection and cost the peer what was sent last.
                int64_t i64Received = OsPlatSocketRecv(a_pimpl->m_iSocket, achDrop, sizeof(achDrop));
                if (i64Received > 0)
                {
                    continue;
                }
                int32_t i32Left = TimeLeft(i32Delay, i64Start);
                // A result of 0 means the peer has closed its side, which is the end hoped for; a
                // failed receive stops the loop too.
                if (i64Received != OS_PLATSOCKET_WOULDBLOCK || i32Left == 0)
                {
                    break;
                }
                uint32_t u32Fired = 0;
                // Any status but success ends the draining, so a cancel or the end of a watched
                // process cuts the delay short.
                if (OsSocketSelect(a_pimpl, OS_SOCKETWAIT_READ, false, i32Left, nullptr, nullptr, &u32Fired) !=
                    OS_STS_SUCCESS)
                {
                    break;
                }
            }
        }
    }
    CloseConnection(a_pimpl);
    a_pimpl->m_u16Port = 0;
    a_pimpl->m_address = OsPlatSocketAddress{};
}
