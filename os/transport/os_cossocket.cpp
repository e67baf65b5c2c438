// COsSocket: the shell over COsSocketImpl. Every operation checks the
// implementation, takes the use lock and hands the work to the transport the
// socket carries.
#include "os_cossocketimpl.h"
#include "os_cossocketshm.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace
{
// The range test relies on the enum order: the shared-memory kinds must stay adjacent, with
// SHMREAD first and SHMDUPLEX last. A kind added outside that span would be treated as unsupported
// by the operations below.
bool IsSharedMemory(eossockettype a_eossockettype)
{
    return a_eossockettype >= OS_SOCKETTYPE_SHMREAD && a_eossockettype <= OS_SOCKETTYPE_SHMDUPLEX;
}

// Same reliance on enum order as for shared memory, here from MQREAD up to MQDUPLEX.
bool IsMessageQueue(eossockettype a_eossockettype)
{
    return a_eossockettype >= OS_SOCKETTYPE_MQREAD && a_eossockettype <= OS_SOCKETTYPE_MQDUPLEX;
}

// The constructor cannot report a failed allocation, so it leaves the pointer null and the
// operations test for it here before they touch the lock, which lives inside the implementation.
bool CheckImpl(const COsSocket* a_possocket)
{
    if (!a_possocket->m_possocketimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_possocketimpl is null...");
        return false;
    }
    return true;
}

// Buffer sizes are a TCP setting: a shared-memory or message-queue channel
// takes the call as done (its rings have a fixed size), any other kind is
// unsupported.
EOSSTS NonTcpBufferSizes(const COsSocketImpl* a_pimpl)
{
    const eossockettype eossockettypeNow = a_pimpl->m_eossockettype;
    if (IsSharedMemory(eossockettypeNow) || IsMessageQueue(eossockettypeNow))
    {
        // GetBufferSizes has zeroed its outputs before it gets here, so a channel reports success
        // with sizes 0 and 0.
        return OS_STS_SUCCESS;
    }
    // A socket that is not open, with type NONE, also ends here.
    return OsSocketUnsupported(a_pimpl, OS_LOG_WARNING);
}

// Copies with truncation and always terminates: "8080" into 4 bytes gives "808". A null buffer or
// zero size is skipped, which lets a caller of GetName ask for the host or the port alone.
void CopyText(char* a_szOut, size_t a_sizetOut, const char* a_szText)
{
    if (a_szOut && a_sizetOut)
    {
        std::snprintf(a_szOut, a_sizetOut, "%s", a_szText);
    }
}
} // namespace

// The cancel event is made once per implementation and reused by each connection; Close resets it
// instead of recreating it. The result is not tested here but by the COsSocket constructor, which
// looks for a negative iFd.
COsSocketImpl::COsSocketImpl()
{
    OsPlatSyncEventCreateLocal(&m_osplatsyncCancel);
}

COsSocketImpl::~COsSocketImpl()
{
    OsPlatSyncClose(&m_osplatsyncCancel);
}

// Logs the type stored in the implementation, not a requested one, so a caller that refuses a
// requested kind has to store it first. The result is always failure, so callers can return it
// directly.
EOSSTS OsSocketUnsupported(const COsSocketImpl* a_pimpl, uint32_t a_u32Level)
{
    OS_LOG(a_u32Level, "Unsupported...%d", static_cast<int>(a_pimpl->m_eossockettype));
    return OS_STS_FAILURE;
}

// The nothrow form turns an allocation failure into a null pointer instead of an exception, and
// that null is what CheckImpl looks for later.
COsSocket::COsSocket() : m_possocketimpl(new (std::nothrow) COsSocketImpl)
{
    if (!m_possocketimpl)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
        return;
    }
    if (m_possocketimpl->m_osplatsyncCancel.iFd < 0)
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> create: WSACreateEvent failed...");
    }
    OS_LOG_DBG(OS_LOG_MEM, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(m_possocketimpl),
               static_cast<int>(sizeof(COsSocketImpl)), "COsSocketImpl");
}

COsSocket::~COsSocket()
{
    if (!m_possocketimpl)
    {
        return;
    }
    // Set before Close so that whatever Close calls, the HTTP release hook included, already finds
    // the socket marked as being destroyed.
    m_possocketimpl->m_u8Destroying.store(1);
    // Close waits for the exclusive lock, so operations under way have left the implementation
    // before it is deleted. Once it returns the lock is free again, so no other thread may start a
    // new call on this object.
    Close(false);
    OS_LOG_DBG(OS_LOG_MEM, "mem>>> addr:%p delete-object", static_cast<void*>(m_possocketimpl));
    delete m_possocketimpl;
    m_possocketimpl = nullptr;
}

// The host text picks the transport by an exact, case-sensitive match on two reserved names. Any
// other host, a null one included, goes to TCP.
EOSSTS COsSocket::Connect(const char* a_szHost, const char* a_szPort, const char* a_szName, uint64_t a_u64ProcessId,
                          uint8_t a_u8Flag, int32_t a_i32TimeoutMs, bool a_blLogErrors)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    // Operations share this lock, so a read and a write can run side by side on one socket. Close
    // takes it exclusively and therefore waits for them all.
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> <%s> <%s> <%s> %llu %d %d", a_szName ? a_szName : "",
               a_szHost ? a_szHost : "", a_szPort ? a_szPort : "", static_cast<unsigned long long>(a_u64ProcessId),
               a_u8Flag, a_i32TimeoutMs);
    if (a_szHost && std::strcmp(a_szHost, OS_SOCKET_HOST_MESSAGEQUEUE) == 0)
    {
        // The type is set only so that the log line shows the refused kind. It goes back to NONE
        // at once, or later calls would take the socket for an open message queue.
        pimpl->m_eossockettype = OS_SOCKETTYPE_MQDUPLEX;
        EOSSTS eossts = OsSocketUnsupported(pimpl, OS_LOG_ERROR);
        pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return eossts;
    }
    if (a_szHost && std::strcmp(a_szHost, OS_SOCKET_HOST_SHAREDMEMORY) == 0)
    {
        return OsSocketShmConnect(pimpl, a_szPort, a_u64ProcessId);
    }
    return OsSocketTcpConnect(pimpl, a_szHost, a_szPort, a_szName, a_u64ProcessId, a_i32TimeoutMs, a_blLogErrors);
}

EOSSTS COsSocket::SocketCreate(const char* a_szHost, const char* a_szPort, eossockettype a_eossockettype,
                               const char* a_szName)
{
    (void)a_szName;
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    // Tested ahead of the kind, so a null port fails the same way for every transport.
    if (!a_szPort)
    {
        OS_LOG(OS_LOG_ERROR, "a_szPort is null...");
        return OS_STS_FAILURE;
    }
    if (IsSharedMemory(a_eossockettype))
    {
        return OsSocketShmCreate(pimpl, a_szHost, a_szPort, a_eossockettype, a_szName);
    }
    if (a_eossockettype != OS_SOCKETTYPE_TCP)
    {
        // As in Connect, the requested kind is stored just long enough to be logged, then NONE is
        // restored.
        pimpl->m_eossockettype = a_eossockettype;
        EOSSTS eossts = OsSocketUnsupported(pimpl, OS_LOG_WARNING);
        pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
        return eossts;
    }
    return OsSocketTcpCreate(pimpl, a_szHost, a_szPort);
}

EOSSTS COsSocket::Listen(int32_t a_i32Backlog)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        return OsSocketTcpListen(pimpl, a_i32Backlog);
    }
    if (IsSharedMemory(pimpl->m_eossockettype))
    {
        // A ring has no separate listen step. Answering success lets server code run the same
        // create, listen and accept sequence on both transports.
        return OS_STS_SUCCESS;
    }
    return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
}

EOSSTS COsSocket::Accept(int32_t a_i32TimeoutMs, COsThread* a_posthread, COsSync* a_possyncStop)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        return OsSocketTcpAccept(pimpl, a_i32TimeoutMs, a_posthread, a_possyncStop);
    }
    if (IsSharedMemory(pimpl->m_eossockettype))
    {
        // The stop sync is not handed on here; a ring wait is ended through OsSocketShmCancel,
        // which both Cancel and Close call.
        return OsSocketShmAccept(pimpl, a_i32TimeoutMs, a_posthread);
    }
    return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
}

EOSSTS COsSocket::Read(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received, int32_t a_i32TimeoutMs,
                       int32_t a_i32WaitKind, COsThread* a_posthread, COsSync* a_possyncStop, bool a_blQuiet)
{
    // Cleared before any check, so an early failure still reports zero bytes.
    if (a_pu32Received)
    {
        *a_pu32Received = 0;
    }
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        return OsSocketTcpRead(pimpl, a_pvBuffer, a_u32Size, a_pu32Received, a_i32TimeoutMs, a_i32WaitKind,
                               a_posthread, a_possyncStop, a_blQuiet);
    }
    if (IsSharedMemory(pimpl->m_eossockettype))
    {
        return OsSocketShmRead(pimpl, a_pvBuffer, a_u32Size, a_pu32Received, a_i32TimeoutMs);
    }
    return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
}

EOSSTS COsSocket::ReadString(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received, int32_t a_i32TimeoutMs)
{
    if (a_pu32Received)
    {
        *a_pu32Received = 0;
    }
    if (a_szBuffer && a_u32Size)
    {
        // Leaves an empty, terminated string for the caller even if the call fails before reaching
        // a transport.
        a_szBuffer[0] = 0;
    }
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        return OsSocketTcpReadString(pimpl, a_szBuffer, a_u32Size, a_pu32Received, a_i32TimeoutMs);
    }
    // Unlike Read, which passes all three ring kinds on, a write-only channel is refused here.
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_SHMREAD || pimpl->m_eossockettype == OS_SOCKETTYPE_SHMDUPLEX)
    {
        return OsSocketShmReadString(pimpl, a_szBuffer, a_u32Size, a_pu32Received, a_i32TimeoutMs);
    }
    return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
}

EOSSTS COsSocket::Write(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written, int32_t a_i32TimeoutMs,
                        uint32_t a_u32Reserved)
{
    (void)a_u32Reserved;
    if (a_pu32Written)
    {
        *a_pu32Written = 0;
    }
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        return OsSocketTcpWrite(pimpl, a_pvData, a_u32Length, a_pu32Written, a_i32TimeoutMs);
    }
    if (IsSharedMemory(pimpl->m_eossockettype))
    {
        // The ring writer gets a local counter because the caller's pointer may be null. The count
        // is copied out whatever the result, so a failed write still reports what the ring code
        // counted.
        uint32_t u32Written = 0;
        EOSSTS eossts = OsSocketShmWrite(pimpl, a_pvData, a_u32Length, &u32Written);
        if (a_pu32Written)
        {
            *a_pu32Written = u32Written;
        }
        return eossts;
    }
    OS_LOG(OS_LOG_WARNING, "Unsuppported...%d", static_cast<int>(pimpl->m_eossockettype));
    return OS_STS_FAILURE;
}

// Sends the characters without the terminating zero: "abc" goes out as 3 bytes. No lock is taken
// here because Write takes it, and a thread must not lock a std::shared_mutex it already holds.
EOSSTS COsSocket::WriteString(const char* a_szText, uint32_t* a_pu32Written)
{
    if (!a_szText)
    {
        if (a_pu32Written)
        {
            *a_pu32Written = 0;
        }
        return OS_STS_BADARGUMENT;
    }
    return Write(a_szText, static_cast<uint32_t>(std::strlen(a_szText)), a_pu32Written, 0, 0);
}

EOSSTS COsSocket::Close(bool a_blGraceful)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    // A wait under way on another thread ends first and lets the lock go.
    // The cancel is taken back once the lock is held, so that a graceful
    // close can still wait for the peer.
    pimpl->m_u32Closing.fetch_add(1);
    // A waiting operation holds the shared lock for its whole wait. Without this signal, the
    // exclusive lock below could be held up until that wait ran out by itself.
    OsPlatSyncEventSet(&pimpl->m_osplatsyncCancel);
    // The pointer is loaded once, so the test and the call use the same value. The hook runs while
    // this function holds no lock, so it can call socket operations without locking twice on one
    // thread.
    if (void (*pfnHttpRelease)(COsSocket*) = pimpl->m_pfnHttpRelease.load())
    {
        pfnHttpRelease(this);
    }
    {
        // A channel's waits watch the cancel events of its rings.
        std::shared_lock<std::shared_mutex> lockCancel(pimpl->m_mutexUse);
        // A shared lock fits beside the waiters' own, whereas an exclusive one would wait for the
        // very waits it should end. The inner scope must release it before the exclusive lock is
        // requested, or this thread would block itself.
        OsSocketShmCancel(pimpl);
    }
    std::unique_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    // A count rather than a flag, since closes can overlap: with two threads closing it reaches 2,
    // and the first to get the lock leaves it at 1.
    pimpl->m_u32Closing.fetch_sub(1);
    OsPlatSyncEventReset(&pimpl->m_osplatsyncCancel);
    // Both transports are closed without looking at the type; the graceful choice matters to TCP
    // only.
    OsSocketTcpClose(pimpl, a_blGraceful);
    OsSocketShmClose(pimpl);
    // From here on Read, Write and the like answer unsupported until a new Connect or SocketCreate
    // sets a type.
    pimpl->m_eossockettype = OS_SOCKETTYPE_NONE;
    return OS_STS_SUCCESS;
}

EOSSTS COsSocket::Cancel()
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    switch (pimpl->m_eossockettype)
    {
        // Nothing is signalled on a closed socket, so no stale cancel is left behind for the next
        // connection.
        case OS_SOCKETTYPE_NONE: return OS_STS_SUCCESS;
        case OS_SOCKETTYPE_TCP:
            // The event outlives every connection, so a cancel that comes
            // between two waits is kept for the next one.
            OsPlatSyncEventSet(&pimpl->m_osplatsyncCancel);
            // No use lock is needed for this event, which is closed only with the implementation.
            // A cancel still pending at Close is dropped there by the reset.
            return OS_STS_SUCCESS;
        case OS_SOCKETTYPE_SHMREAD:
        case OS_SOCKETTYPE_SHMWRITE:
        case OS_SOCKETTYPE_SHMDUPLEX:
        {
            // The ring events live while the channel is open.
            std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
            // The shared lock can be had while a Read is waiting, so the cancel gets through, and
            // it keeps Close from taking the rings away meanwhile.
            OsSocketShmCancel(pimpl);
            return OS_STS_SUCCESS;
        }
        default: return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
    }
}

EOSSTS COsSocket::GetName(char* a_szHost, size_t a_sizetHost, char* a_szPort, size_t a_sizetPort)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype == OS_SOCKETTYPE_TCP)
    {
        // The largest port, 65535, needs 5 digits and a terminator, 6 of the 8 bytes.
        char szPort[8];
        std::snprintf(szPort, sizeof(szPort), "%u", static_cast<unsigned>(pimpl->m_u16Port));
        CopyText(a_szHost, a_sizetHost, pimpl->m_szHost);
        CopyText(a_szPort, a_sizetPort, szPort);
        return OS_STS_SUCCESS;
    }
    if (IsSharedMemory(pimpl->m_eossockettype) || IsMessageQueue(pimpl->m_eossockettype))
    {
        CopyText(a_szHost, a_sizetHost,
                 IsSharedMemory(pimpl->m_eossockettype) ? OS_SOCKET_HOST_SHAREDMEMORY : OS_SOCKET_HOST_MESSAGEQUEUE);
        // The duplex case prints straight into the buffer without CopyText, so null and zero size
        // must be ruled out here.
        if (a_szPort && a_sizetPort)
        {
            switch (pimpl->m_eossockettype)
            {
                case OS_SOCKETTYPE_SHMREAD:
                case OS_SOCKETTYPE_MQREAD: CopyText(a_szPort, a_sizetPort, pimpl->m_szRingRead); break;
                case OS_SOCKETTYPE_SHMWRITE:
                case OS_SOCKETTYPE_MQWRITE: CopyText(a_szPort, a_sizetPort, pimpl->m_szRingWrite); break;
                default:
                    // A duplex channel has two rings, reported as one text with the read ring
                    // first: rings "a" and "b" give "a;b". One-way kinds report their single ring
                    // name.
                    std::snprintf(a_szPort, a_sizetPort, "%s;%s", pimpl->m_szRingRead, pimpl->m_szRingWrite);
                    break;
            }
        }
        return OS_STS_SUCCESS;
    }
    return OsSocketUnsupported(pimpl, OS_LOG_WARNING);
}

EOSSTS COsSocket::GetBufferSizes(int32_t* a_pi32SendSize, int32_t* a_pi32ReceiveSize)
{
    if (a_pi32SendSize)
    {
        *a_pi32SendSize = 0;
    }
    if (a_pi32ReceiveSize)
    {
        *a_pi32ReceiveSize = 0;
    }
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype != OS_SOCKETTYPE_TCP)
    {
        return NonTcpBufferSizes(pimpl);
    }
    // Filled locally so that a failed query leaves the caller's values at the zeros set above.
    int32_t i32Send = 0;
    int32_t i32Receive = 0;
    if (!OsPlatSocketGetBuffers(pimpl->m_iSocket, &i32Send, &i32Receive))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> getbuffersizes: getsockopt failed...");
        return OS_STS_FAILURE;
    }
    if (a_pi32SendSize)
    {
        *a_pi32SendSize = i32Send;
    }
    if (a_pi32ReceiveSize)
    {
        *a_pi32ReceiveSize = i32Receive;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocket::SetBufferSizes(int32_t a_i32SendSize, int32_t a_i32ReceiveSize)
{
    if (!CheckImpl(this))
    {
        return OS_STS_FAILURE;
    }
    COsSocketImpl* pimpl = m_possocketimpl;
    std::shared_lock<std::shared_mutex> lock(pimpl->m_mutexUse);
    if (pimpl->m_eossockettype != OS_SOCKETTYPE_TCP)
    {
        return NonTcpBufferSizes(pimpl);
    }
    int32_t i32Send = 0;
    int32_t i32Receive = 0;
    // The old sizes are read for the log, and a failure here returns before anything is changed.
    if (!OsPlatSocketGetBuffers(pimpl->m_iSocket, &i32Send, &i32Receive))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> setbuffersizes: getsockopt failed...");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> setbuffersizes: was send:%d receive:%d", i32Send, i32Receive);
    if (!OsPlatSocketSetBuffers(pimpl->m_iSocket, a_i32SendSize, a_i32ReceiveSize))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> setbuffersizes: setsockopt failed...");
        return OS_STS_FAILURE;
    }
    // Read back because the system may adjust the request; Linux, for one, reports double the size
    // that was set. A failure here is returned although the new sizes have already been applied.
    if (!OsPlatSocketGetBuffers(pimpl->m_iSocket, &i32Send, &i32Receive))
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> setbuffersizes: getsockopt failed...");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> setbuffersizes: now send:%d receive:%d", i32Send, i32Receive);
    return OS_STS_SUCCESS;
}

// Answers 1 when there is no implementation. The retry settings are reached without the use lock,
// so these calls do not wait for a Close in progress.
int32_t COsSocket::GetWriteRetries()
{
    return CheckImpl(this) ? m_possocketimpl->m_i32WriteRetries : 1;
}

void COsSocket::SetWriteRetries(int32_t a_i32Retries)
{
    if (CheckImpl(this))
    {
        m_possocketimpl->m_i32WriteRetries = a_i32Retries;
    }
}

int32_t COsSocket::GetWriteRetryDelay()
{
    return CheckImpl(this) ? m_possocketimpl->m_i32WriteRetryDelay : 1;
}

void COsSocket::SetWriteRetryDelay(int32_t a_i32DelayMs)
{
    if (CheckImpl(this))
    {
        m_possocketimpl->m_i32WriteRetryDelay = a_i32DelayMs;
    }
}

// Turns the configured number into a type that can carry both directions, or TCP. Without a
// configuration object the number is 0.
eossockettype OsSocketDefaultType()
{
    long lType = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEGUISOCKETS) : 0;
    if (lType == OS_SOCKETTYPE_TCP)
    {
        return OS_SOCKETTYPE_TCP;
    }
    if (lType >= OS_SOCKETTYPE_MQREAD && lType <= OS_SOCKETTYPE_MQDUPLEX)
    {
        // One-way queue kinds are widened, so a configured MQREAD yields MQDUPLEX.
        return OS_SOCKETTYPE_MQDUPLEX;
    }
    // Everything else lands here, including the one-way shared-memory kinds and numbers outside
    // the enum.
    return OS_SOCKETTYPE_SHMDUPLEX;
}
