// TCP sockets over IPv4 and the poll that every socket wait goes through.
#include "os_platsocket.h"

#include "os_platclock.h"
#include "os_platerror.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{
// Swaps both fields from the host order of OsPlatSocketAddress to the network order the kernel
// expects; the functions that read an address back swap the other way.
sockaddr_in ToSockaddr(const OsPlatSocketAddress& a_address)
{
    sockaddr_in sockaddrin = {};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(a_address.u16Port);
    sockaddrin.sin_addr.s_addr = htonl(a_address.u32Address);
    return sockaddrin;
}

bool SetIntOption(int a_iFd, int a_iLevel, int a_iOption, int a_iValue)
{
    if (setsockopt(a_iFd, a_iLevel, a_iOption, &a_iValue, sizeof(a_iValue)) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool GetIntOption(int a_iFd, int a_iLevel, int a_iOption, int* a_piValue)
{
    socklen_t socklen = sizeof(*a_piValue);
    if (getsockopt(a_iFd, a_iLevel, a_iOption, a_piValue, &socklen) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

// The poll events an item asks for.
short PollEvents(uint32_t a_u32Wait)
{
    short sEvents = 0;
    if (a_u32Wait & OS_PLATSOCKET_READABLE)
    {
        sEvents |= POLLIN;
    }
    if (a_u32Wait & OS_PLATSOCKET_WRITABLE)
    {
        sEvents |= POLLOUT;
    }
    return sEvents;
}

// poll reports POLLHUP and POLLERR unasked, so the closed bit can appear whatever the item waits
// for. It can also come with the readable bit: POLLIN and POLLHUP together give 1 | 4 = 5, and
// data may still be there to receive.
uint32_t Fired(short a_sRevents)
{
    uint32_t u32Fired = 0;
    if (a_sRevents & POLLIN)
    {
        u32Fired |= OS_PLATSOCKET_READABLE;
    }
    if (a_sRevents & POLLOUT)
    {
        u32Fired |= OS_PLATSOCKET_WRITABLE;
    }
    if (a_sRevents & (POLLHUP | POLLERR | POLLRDHUP))
    {
        u32Fired |= OS_PLATSOCKET_CLOSED;
    }
    return u32Fired;
}
} // namespace

bool OsPlatSocketParseAddress(const char* a_szHost, uint32_t* a_pu32Address)
{
    // inet_pton answers 0 for malformed text and does not set errno then, hence the fixed error
    // code. The caller's address stays untouched on failure.
    in_addr inaddr = {};
    if (!a_szHost || inet_pton(AF_INET, a_szHost, &inaddr) != 1)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return false;
    }
    *a_pu32Address = ntohl(inaddr.s_addr);
    return true;
}

void OsPlatSocketFormatAddress(uint32_t a_u32Address, char* a_szOut, size_t a_sizetOut)
{
    std::snprintf(a_szOut, a_sizetOut, "%u.%u.%u.%u", a_u32Address >> 24, (a_u32Address >> 16) & 0xFF,
                  (a_u32Address >> 8) & 0xFF, a_u32Address & 0xFF);
}

bool OsPlatSocketIsLoopback(uint32_t a_u32Address)
{
    // In host order the first part of the address is the top byte: 0x7F000001 >> 24 is 127.
    return (a_u32Address >> 24) == 127;
}

int OsPlatSocketTcpOpen()
{
    // Setting the flags in the call itself leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
    }
    return iFd;
}

void OsPlatSocketClose(int a_iFd)
{
    if (a_iFd >= 0)
    {
        close(a_iFd);
    }
}

bool OsPlatSocketSetKeepAlive(int a_iFd, bool a_blOn)
{
    return SetIntOption(a_iFd, SOL_SOCKET, SO_KEEPALIVE, a_blOn ? 1 : 0);
}

bool OsPlatSocketSetNoDelay(int a_iFd, bool a_blOn)
{
    return SetIntOption(a_iFd, IPPROTO_TCP, TCP_NODELAY, a_blOn ? 1 : 0);
}

int OsPlatSocketConnectStart(int a_iFd, const OsPlatSocketAddress& a_address)
{
    sockaddr_in sockaddrin = ToSockaddr(a_address);
    if (connect(a_iFd, reinterpret_cast<const sockaddr*>(&sockaddrin), sizeof(sockaddrin)) == 0)
    {
        return 0;
    }
    // The usual answer on a non-blocking socket. A connect interrupted by a signal also carries on
    // in the kernel, so both cases finish through a wait for writability and
    // OsPlatSocketConnectError.
    if (errno == EINPROGRESS || errno == EINTR)
    {
        return 1;
    }
    OsPlatSetLastErrorFromErrno();
    return -1;
}

int OsPlatSocketConnectError(int a_iFd)
{
    int iError = 0;
    // Reading SO_ERROR also clears it, so the caller should keep the result: a second call may not
    // find the same reason.
    if (!GetIntOption(a_iFd, SOL_SOCKET, SO_ERROR, &iError))
    {
        // 0 would mean connected, so a failed query must answer something else even if errno is
        // clear.
        return errno ? errno : EINVAL;
    }
    if (iError != 0)
    {
        OsPlatSetLastErrorFromErrno(iError);
        return iError;
    }
    // SO_ERROR is clear while the attempt still runs: only a peer name
    // proves the connection.
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    if (getpeername(a_iFd, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen) != 0)
    {
        // Not connected and no error recorded is reported as still in progress, so a caller that
        // asks too early can tell this from a failure.
        int iErrno = errno == ENOTCONN ? EINPROGRESS : errno;
        OsPlatSetLastErrorFromErrno(iErrno);
        return iErrno;
    }
    return 0;
}

bool OsPlatSocketBind(int a_iFd, const OsPlatSocketAddress& a_address)
{
    // Has to come before bind, which is where the kernel looks at the option.
    if (!SetIntOption(a_iFd, SOL_SOCKET, SO_REUSEADDR, 1))
    {
        return false;
    }
    sockaddr_in sockaddrin = ToSockaddr(a_address);
    if (bind(a_iFd, reinterpret_cast<const sockaddr*>(&sockaddrin), sizeof(sockaddrin)) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool OsPlatSocketListen(int a_iFd, int32_t a_i32Backlog)
{
    if (listen(a_iFd, a_i32Backlog) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

bool OsPlatSocketLocalPort(int a_iFd, uint16_t* a_pu16Port)
{
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    // After a bind to port 0 this gives the port the kernel chose.
    if (getsockname(a_iFd, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    *a_pu16Port = ntohs(sockaddrin.sin_port);
    return true;
}

int OsPlatSocketAccept(int a_iFd, OsPlatSocketAddress* a_paddressPeer)
{
    sockaddr_in sockaddrin = {};
    socklen_t socklen = sizeof(sockaddrin);
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for again here.
    int iFd = accept4(a_iFd, reinterpret_cast<sockaddr*>(&sockaddrin), &socklen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (iFd < 0)
    {
        // Both outcomes return -1; the separate last error lets the caller tell an empty queue
        // from a real failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            OsPlatSetLastError(OS_PLAT_ERROR_NO_DATA);
        }
        else
        {
            OsPlatSetLastErrorFromErrno();
        }
        return -1;
    }
    if (a_paddressPeer)
    {
        a_paddressPeer->u32Address = ntohl(sockaddrin.sin_addr.s_addr);
        a_paddressPeer->u16Port = ntohs(sockaddrin.sin_port);
    }
    return iFd;
}

int64_t OsPlatSocketSend(int a_iFd, const void* a_pvData, size_t a_sizetData)
{
    for (;;)
    {
        // MSG_NOSIGNAL turns a broken connection into EPIPE, and MSG_DONTWAIT keeps the call from
        // blocking whatever the descriptor's mode. The kernel may take only part of the data, so
        // the caller must send the rest itself.
        ssize_t ssize = send(a_iFd, a_pvData, a_sizetData, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (ssize >= 0)
        {
            return ssize;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            return OS_PLATSOCKET_WOULDBLOCK;
        }
        OsPlatSetLastErrorFromErrno();
        return OS_PLATSOCKET_FAILED;
    }
}

int64_t OsPlatSocketRecv(int a_iFd, void* a_pvBuffer, size_t a_sizetBuffer)
{
    for (;;)
    {
        // Pass a buffer of at least one byte: a receive of zero bytes answers 0, which reads as
        // the peer's close.
        ssize_t ssize = recv(a_iFd, a_pvBuffer, a_sizetBuffer, MSG_DONTWAIT);
        if (ssize >= 0)
        {
            return ssize;
        }
        if (errno == EINTR)
        {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            return OS_PLATSOCKET_WOULDBLOCK;
        }
        OsPlatSetLastErrorFromErrno();
        return OS_PLATSOCKET_FAILED;
    }
}

bool OsPlatSocketPending(int a_iFd, uint32_t* a_pu32Bytes)
{
    int iBytes = 0;
    // FIONREAD only counts; the bytes stay queued for OsPlatSocketRecv.
    if (ioctl(a_iFd, FIONREAD, &iBytes) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    *a_pu32Bytes = iBytes > 0 ? static_cast<uint32_t>(iBytes) : 0;
    return true;
}

bool OsPlatSocketGetBuffers(int a_iFd, int32_t* a_pi32Send, int32_t* a_pi32Receive)
{
    int iSend = 0;
    int iReceive = 0;
    // Both sizes go to locals first, so neither output changes if one query fails.
    if (!GetIntOption(a_iFd, SOL_SOCKET, SO_SNDBUF, &iSend) || !GetIntOption(a_iFd, SOL_SOCKET, SO_RCVBUF, &iReceive))
    {
        return false;
    }
    *a_pi32Send = iSend;
    *a_pi32Receive = iReceive;
    return true;
}

bool OsPlatSocketSetBuffers(int a_iFd, int32_t a_i32Send, int32_t a_i32Receive)
{
    // The send size is set first and stays changed if setting the receive size then fails.
    return SetIntOption(a_iFd, SOL_SOCKET, SO_SNDBUF, a_i32Send) &&
           SetIntOption(a_iFd, SOL_SOCKET, SO_RCVBUF, a_i32Receive);
}

bool OsPlatSocketShutdown(int a_iFd, eosplatsocketshutdown a_eHow)
{
    // Any value other than the send one shuts both directions. The descriptor remains open and
    // still needs OsPlatSocketClose.
    if (shutdown(a_iFd, a_eHow == OS_PLATSOCKET_SHUTDOWN_SEND ? SHUT_WR : SHUT_RDWR) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    return true;
}

int OsPlatSocketWait(OsPlatSocketWaitItem* a_aitem, size_t a_sizetItems, int32_t a_i32TimeoutMs)
{
    // Bounds the array on the stack; a wait with more items is refused rather than cut short.
    constexpr size_t sizetMax = 8;
    if (a_sizetItems == 0 || a_sizetItems > sizetMax)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATSOCKET_WAIT_FAILED;
    }
    pollfd apollfd[sizetMax] = {};
    for (size_t ii = 0; ii < a_sizetItems; ++ii)
    {
        // Cleared for each item up front, so a time-out or a failed poll leaves no bits from an
        // earlier wait.
        a_aitem[ii].u32Fired = 0;
        // poll skips a negative descriptor, so an item left at the default -1 never fires.
        apollfd[ii].fd = a_aitem[ii].iFd;
        apollfd[ii].events = PollEvents(a_aitem[ii].u32Wait);
    }
    // Fixed once, so a wait restarted after a signal lasts only for the remaining time. The 0 for
    // an unlimited wait is not read later.
    const int64_t i64Deadline =
        a_i32TimeoutMs < 0 ? 0 : OsPlatMonotonicNs() + static_cast<int64_t>(a_i32TimeoutMs) * 1000000;
    for (;;)
    {
        int iTimeout = -1;
        if (a_i32TimeoutMs >= 0)
        {
            int64_t i64Left = i64Deadline - OsPlatMonotonicNs();
            // Rounded up so the time-out is not reported early: 1500000 ns left gives 2 ms, and 1
            // ns gives 1 ms where rounding down would give 0. A time-out of 0 still polls once.
            iTimeout = i64Left <= 0 ? 0 : static_cast<int>((i64Left + 999999) / 1000000);
        }
        int iReady = poll(apollfd, a_sizetItems, iTimeout);
        if (iReady < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            OsPlatSetLastErrorFromErrno();
            return OS_PLATSOCKET_WAIT_FAILED;
        }
        if (iReady == 0)
        {
            return OS_PLATSOCKET_WAIT_TIMEOUT;
        }
        for (size_t ii = 0; ii < a_sizetItems; ++ii)
        {
            if (apollfd[ii].revents & POLLNVAL)
            {
                // The descriptor is not open. This fails the whole wait, unless an item with a
                // lower index was ready and has already been answered.
                OsPlatSetLastError(OS_PLAT_ERROR_INVALID_HANDLE);
                return OS_PLATSOCKET_WAIT_FAILED;
            }
            uint32_t u32Fired = Fired(apollfd[ii].revents);
            if (u32Fired)
            {
                // Only the lowest ready item gets its bits; others that are ready keep 0 and show
                // up in a later wait, as nothing was consumed. The order of the array is therefore
                // a priority: a cancel descriptor at index 0 wins over socket data at index 1.
                a_aitem[ii].u32Fired = u32Fired;
                return static_cast<int>(ii);
            }
        }
    }
}
