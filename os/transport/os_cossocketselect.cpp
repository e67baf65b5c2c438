// The wait under every TCP operation of a socket: one poll over the socket,
// the cancel event, the watched peer process, the caller's stop event and the
// process of the caller's thread's spawned child, ended by whichever comes
// first (the lowest of several).
#include "os_cossocketimpl.h"

#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costhread.h"

#include <unistd.h>

namespace
{
// What each item of one wait stands for.
enum class eitem
{
    Socket,
    Cancel,
    Peer,
    Stop,
    Child,
};

// The pidfd of the thread's running child for the length of one wait.
class CChildWatch
{
public:
    explicit CChildWatch(COsThread* a_posthread)
    {
        uint64_t u64Pid = a_posthread ? a_posthread->SpawnGetProcess() : 0;
        if (u64Pid)
        {
            m_iFd = OsPlatProcessWatchOpen(u64Pid);
        }
    }
    ~CChildWatch()
    {
        if (m_iFd >= 0)
        {
            close(m_iFd);
        }
    }
    CChildWatch(const CChildWatch&) = delete;
    CChildWatch& operator=(const CChildWatch&) = delete;
    int Fd() const { return m_iFd; }

private:
    int m_iFd = -1;
};
} // namespace

EOSSTS OsSocketSelect(COsSocketImpl* a_pimpl, int32_t a_i32Kind, bool a_blWrite, int32_t a_i32TimeoutMs,
                      COsThread* a_posthread, COsSync* a_possyncStop, uint32_t* a_pu32Fired)
{
    *a_pu32Fired = 0;
    eossockettype eType = a_pimpl->m_eossockettype;
    if (eType >= OS_SOCKETTYPE_SHMREAD && eType <= OS_SOCKETTYPE_SHMDUPLEX)
    {
        return OS_STS_SUCCESS;
    }
    if (eType != OS_SOCKETTYPE_TCP)
    {
        return OsSocketUnsupported(a_pimpl, OS_LOG_WARNING);
    }
    int iFd = a_pimpl->m_iSocket >= 0 ? a_pimpl->m_iSocket : a_pimpl->m_iListen;
    if (iFd < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> select: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }

    if (a_pimpl->m_u32Closing.load() != 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> select: we've been cancelled...");
        return OS_STS_CANCELLED;
    }

    OsPlatSocketWaitItem aitem[5];
    eitem aeitem[5];
    size_t sizetItems = 0;
    auto add = [&](int a_iFd, uint32_t a_u32Wait, eitem a_eitem) {
        if (a_iFd >= 0)
        {
            aitem[sizetItems].iFd = a_iFd;
            aitem[sizetItems].u32Wait = a_u32Wait;
            aeitem[sizetItems++] = a_eitem;
        }
    };
    // A connection attempt ends with the socket writable (or failed).
    uint32_t u32Wait = 0;
    if (a_i32Kind == OS_SOCKETWAIT_CONNECT)
    {
        u32Wait |= OS_PLATSOCKET_WRITABLE;
    }
    else if (a_i32Kind >= 0)
    {
        u32Wait |= OS_PLATSOCKET_READABLE;
    }
    if (a_blWrite)
    {
        u32Wait |= OS_PLATSOCKET_WRITABLE;
    }
    CChildWatch childwatch(a_posthread);
    add(iFd, u32Wait, eitem::Socket);
    add(a_pimpl->m_osplatsyncCancel.iFd, OS_PLATSOCKET_READABLE, eitem::Cancel);
    add(a_pimpl->m_iProcessFd, OS_PLATSOCKET_READABLE, eitem::Peer);
    // The stop event is looked at, not taken: the thread that owns it still
    // finds it set once this wait has ended.
    add(a_possyncStop ? static_cast<int>(a_possyncStop->GetHandle()) : -1, OS_PLATSOCKET_READABLE, eitem::Stop);
    add(childwatch.Fd(), OS_PLATSOCKET_READABLE, eitem::Child);

    int iIndex = OsPlatSocketWait(aitem, sizetItems, a_i32TimeoutMs);
    if (iIndex == OS_PLATSOCKET_WAIT_TIMEOUT)
    {
        if (a_blWrite)
        {
            OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> select: select timeout on write (this is okay)...");
            *a_pu32Fired = OS_PLATSOCKET_WRITABLE | OS_SOCKET_FIRED_WRITETIMEOUT;
            return OS_STS_SUCCESS;
        }
        OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> select: select timeout...");
        return OS_STS_TIMEOUT;
    }
    if (iIndex < 0)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> select: WSAWaitForMultipleEvents failed...%d", iIndex);
        return OS_STS_FAILURE;
    }
    switch (aeitem[iIndex])
    {
        case eitem::Socket:
        {
            uint32_t u32Fired = aitem[iIndex].u32Fired;
            // A connection attempt reports its failure through the socket's
            // error, which the caller reads; elsewhere a socket that only
            // reports its end is gone.
            if (u32Fired == OS_PLATSOCKET_CLOSED && a_i32Kind != OS_SOCKETWAIT_CONNECT)
            {
                OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> select: the socket isn't there anymore...");
                return OS_STS_DISCONNECTED;
            }
            *a_pu32Fired = u32Fired;
            return OS_STS_SUCCESS;
        }
        case eitem::Cancel:
            OS_LOG_DBG(OS_LOG_DEBUG2, "sock>>> select: we've been cancelled...");
            OsPlatSyncEventReset(&a_pimpl->m_osplatsyncCancel);
            return OS_STS_CANCELLED;
        case eitem::Stop:
            OS_LOG(OS_LOG_ERROR, "sock>>> select: thread wants to exit...");
            OsPlatSyncEventReset(&a_pimpl->m_osplatsyncCancel);
            return OS_STS_PROCESSENDED;
        case eitem::Peer:
        case eitem::Child:
            OS_LOG(OS_LOG_ERROR, "sock>>> select: remote process died...");
            OsPlatSyncEventReset(&a_pimpl->m_osplatsyncCancel);
            return OS_STS_PROCESSENDED;
    }
    return OS_STS_FAILURE;
}
