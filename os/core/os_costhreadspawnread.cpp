// Child processes: reading the output line by line or as it comes, writing
// the input, and the cancel. Output is never lost when the child ends: the
// pipes are drained and a last line without a newline is delivered before
// the end is reported.
#include "os_costhreadspawn.h"

#include "os_coslog.h"
#include "os_costhreadspawnimpl.h"
#include "os_platerror.h"
#include "os_platprocess.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
int StreamFd(const COsThreadSpawnImpl* a_pimpl, int a_iStream)
{
    return a_iStream == 0 ? a_pimpl->m_child.iFdOut : a_pimpl->m_child.iFdErr;
}

// Moves the whole lines at the start of a stream's area to the line buffer,
// as many as fit. Lines that do not fit stay in the area and are moved by a
// later call once the reader has taken lines out: every read of a line calls
// this for both streams, so a complete line never waits for more output of
// its stream.
void MoveLines(COsThreadSpawnImpl* a_pimpl, int a_iStream)
{
    char* pchArea = a_pimpl->m_apchArea[a_iStream];
    uint32_t& u32Fill = a_pimpl->m_au32AreaFill[a_iStream];
    // The longest run of whole lines that fits the room of the line buffer.
    uint32_t u32Scan = std::min(u32Fill, OS_SPAWN_LINEBUFFER - (a_pimpl->m_u32LineFill - a_pimpl->m_u32LineStart));
    const void* pvNewline = u32Scan ? memrchr(pchArea, '\n', u32Scan) : nullptr;
    if (!pvNewline)
    {
        return;
    }
    uint32_t u32Lines = static_cast<uint32_t>(static_cast<const char*>(pvNewline) - pchArea) + 1;
    if (u32Lines > OS_SPAWN_LINEBUFFER - a_pimpl->m_u32LineFill)
    {
        // Only now is the delivered part at the start worth moving out.
        std::memmove(a_pimpl->m_pchLine, a_pimpl->m_pchLine + a_pimpl->m_u32LineStart,
                     a_pimpl->m_u32LineFill - a_pimpl->m_u32LineStart);
        a_pimpl->m_u32LineFill -= a_pimpl->m_u32LineStart;
        a_pimpl->m_u32LineStart = 0;
    }
    std::memcpy(a_pimpl->m_pchLine + a_pimpl->m_u32LineFill, pchArea, u32Lines);
    a_pimpl->m_u32LineFill += u32Lines;
    std::memmove(pchArea, pchArea + u32Lines, u32Fill - u32Lines);
    u32Fill -= u32Lines;
}

// One read of a stream into the free part of its area: the bytes read, 0 at
// the end of the stream (or nothing waiting), -1 on failure.
ssize_t ReadStream(COsThreadSpawnImpl* a_pimpl, int a_iStream)
{
    uint32_t& u32Fill = a_pimpl->m_au32AreaFill[a_iStream];
    if (a_pimpl->m_ablEof[a_iStream] || u32Fill == OS_SPAWN_LINEBUFFER)
    {
        return 0;
    }
    ssize_t ssizet;
    do
    {
        ssizet = read(StreamFd(a_pimpl, a_iStream), a_pimpl->m_apchArea[a_iStream] + u32Fill,
                      OS_SPAWN_LINEBUFFER - u32Fill);
    } while (ssizet < 0 && errno == EINTR);
    if (ssizet < 0 && errno == EAGAIN)
    {
        return 0;
    }
    if (ssizet <= 0)
    {
        if (ssizet < 0)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG(OS_LOG_ERROR, "ReadFile failed...");
        }
        a_pimpl->m_ablEof[a_iStream] = true;
        return ssizet;
    }
    u32Fill += static_cast<uint32_t>(ssizet);
    MoveLines(a_pimpl, a_iStream);
    return ssizet;
}

// Copies bytes to the caller as a terminated line: 0, or 1 when they do not fit.
EOSSTS Deliver(const char* a_pch, uint32_t a_u32Length, char* a_szBuffer, uint32_t a_u32Size,
               uint32_t* a_pu32Length)
{
    if (static_cast<uint64_t>(a_u32Length) + 1 > a_u32Size)
    {
        OS_LOG(OS_LOG_ERROR, "Buffer is too small...%u %u", a_u32Length, a_u32Size);
        return OS_STS_FAILURE;
    }
    std::memcpy(a_szBuffer, a_pch, a_u32Length);
    a_szBuffer[a_u32Length] = 0;
    *a_pu32Length = a_u32Length;
    return OS_STS_SUCCESS;
}

// The first whole line of the line buffer: 0 or 1 when there is one, else -1.
int DeliverLine(COsThreadSpawnImpl* a_pimpl, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Length)
{
    if (a_pimpl->m_u32LineStart == a_pimpl->m_u32LineFill)
    {
        a_pimpl->m_u32LineStart = a_pimpl->m_u32LineFill = 0;
        return -1;
    }
    const char* pchStart = a_pimpl->m_pchLine + a_pimpl->m_u32LineStart;
    const char* pchNewline =
        static_cast<const char*>(std::memchr(pchStart, '\n', a_pimpl->m_u32LineFill - a_pimpl->m_u32LineStart));
    uint32_t u32Length = static_cast<uint32_t>(pchNewline - pchStart) + 1;
    EOSSTS eossts = Deliver(pchStart, u32Length, a_szBuffer, a_u32Size, a_pu32Length);
    if (eossts == OS_STS_SUCCESS)
    {
        a_pimpl->m_u32LineStart += u32Length;
    }
    return eossts;
}

// A stream's area as one piece (a line longer than the area, or the last
// line without a newline): 0 or 1, -1 when there is nothing to give.
int DeliverArea(COsThreadSpawnImpl* a_pimpl, int a_iStream, char* a_szBuffer, uint32_t a_u32Size,
                uint32_t* a_pu32Length)
{
    uint32_t& u32Fill = a_pimpl->m_au32AreaFill[a_iStream];
    if (!u32Fill)
    {
        return -1;
    }
    EOSSTS eossts = Deliver(a_pimpl->m_apchArea[a_iStream], u32Fill, a_szBuffer, a_u32Size, a_pu32Length);
    if (eossts == OS_STS_SUCCESS)
    {
        u32Fill = 0;
    }
    return eossts;
}

// Waits for output, the cancel or the child's end: the poll result and the
// ready flags of the streams (0 out, 1 err), the cancel and the child.
struct Ready
{
    int iReady;
    bool ablStream[2];
    bool blCancel;
    bool blChild;
};

Ready WaitReady(COsThreadSpawnImpl* a_pimpl, int a_iTimeoutMs)
{
    pollfd apollfd[4];
    int aiIndex[4] = {-1, -1, -1, -1}; // stream 0, stream 1, cancel, child
    nfds_t nfds = 0;
    for (int i = 0; i < 2; ++i)
    {
        // A full area takes no more: polling its stream would only spin.
        if (!a_pimpl->m_ablEof[i] && a_pimpl->m_au32AreaFill[i] < OS_SPAWN_LINEBUFFER)
        {
            aiIndex[i] = static_cast<int>(nfds);
            apollfd[nfds++] = {StreamFd(a_pimpl, i), POLLIN, 0};
        }
    }
    if (a_pimpl->m_iCancel >= 0)
    {
        aiIndex[2] = static_cast<int>(nfds);
        apollfd[nfds++] = {a_pimpl->m_iCancel, POLLIN, 0};
    }
    if (a_pimpl->m_child.iPidFd >= 0)
    {
        aiIndex[3] = static_cast<int>(nfds);
        apollfd[nfds++] = {a_pimpl->m_child.iPidFd, POLLIN, 0};
    }
    Ready ready{0, {false, false}, false, false};
    do
    {
        ready.iReady = poll(apollfd, nfds, a_iTimeoutMs);
    } while (ready.iReady < 0 && errno == EINTR);
    auto isSet = [&](int a_i) {
        return aiIndex[a_i] >= 0 && (apollfd[aiIndex[a_i]].revents & (POLLIN | POLLHUP | POLLERR));
    };
    ready.ablStream[0] = isSet(0);
    ready.ablStream[1] = isSet(1);
    ready.blCancel = isSet(2);
    ready.blChild = isSet(3);
    return ready;
}

// The child has ended (or is gone): reap it.
void ChildEnded(COsThreadSpawnImpl* a_pimpl)
{
    if (a_pimpl->m_child.pid)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Our process died...");
        a_pimpl->CheckEnded(-1);
    }
    a_pimpl->m_blEnded = true;
}
} // namespace

EOSSTS COsThreadSpawn::SpawnReadLine(char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Length,
                                     uint32_t a_u32TimeoutMs)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    if (!a_szBuffer || !a_u32Size || !a_pu32Length)
    {
        OS_LOG(OS_LOG_ERROR, "SpawnReadLine: a_szBuffer is null...");
        return OS_STS_FAILURE;
    }
    *a_pu32Length = 0;
    if (!pimpl->Buffers())
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    std::memset(a_szBuffer, 0, a_u32Size);
    for (;;)
    {
        // Lines that did not fit before may fit now that the reader took some.
        MoveLines(pimpl, 0);
        MoveLines(pimpl, 1);
        int iDelivered = DeliverLine(pimpl, a_szBuffer, a_u32Size, a_pu32Length);
        if (iDelivered >= 0)
        {
            return static_cast<EOSSTS>(iDelivered);
        }
        if (!pimpl->m_blStdio)
        {
            OS_LOG(OS_LOG_ERROR, "Not set up for standard io...");
            return OS_STS_FAILURE;
        }
        if (pimpl->IsCancelled())
        {
            return OS_STS_CANCELLED;
        }
        // The line buffer is empty, so no area holds a newline any more: a
        // full area is a line longer than the area and comes out in pieces
        // of the area's size.
        for (int i = 0; i < 2; ++i)
        {
            if (pimpl->m_au32AreaFill[i] == OS_SPAWN_LINEBUFFER)
            {
                OS_LOG(OS_LOG_WARNING, "line longer than %u bytes, delivered in pieces...", OS_SPAWN_LINEBUFFER);
                return static_cast<EOSSTS>(DeliverArea(pimpl, i, a_szBuffer, a_u32Size, a_pu32Length));
            }
        }
        if (pimpl->m_blEnded || (pimpl->m_ablEof[0] && pimpl->m_ablEof[1] && !pimpl->m_child.pid))
        {
            // The child is gone: what is still in the pipes, then the last
            // lines without a newline, then the end.
            if (ReadStream(pimpl, 0) > 0 || ReadStream(pimpl, 1) > 0)
            {
                continue;
            }
            for (int i = 0; i < 2; ++i)
            {
                int iLast = DeliverArea(pimpl, i, a_szBuffer, a_u32Size, a_pu32Length);
                if (iLast >= 0)
                {
                    return static_cast<EOSSTS>(iLast);
                }
            }
            return OS_STS_PROCESSENDED;
        }
        Ready ready = WaitReady(pimpl, static_cast<int>(a_u32TimeoutMs));
        if (ready.iReady < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        if (ready.iReady == 0)
        {
            return OS_STS_TIMEOUT;
        }
        if (ready.ablStream[0] || ready.ablStream[1])
        {
            for (int i = 0; i < 2; ++i)
            {
                if (ready.ablStream[i] && ReadStream(pimpl, i) < 0)
                {
                    return OS_STS_FAILURE;
                }
            }
            continue;
        }
        if (ready.blCancel)
        {
            return OS_STS_CANCELLED;
        }
        if (ready.blChild)
        {
            ChildEnded(pimpl);
        }
    }
}

EOSSTS COsThreadSpawn::SpawnRead(void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Count, uint32_t a_u32TimeoutMs)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    COsThreadSpawnImpl* pimpl = m_posthreadspawnimpl;
    if (!a_pvBuffer || !a_u32Size || !a_pu32Count)
    {
        OS_LOG(OS_LOG_ERROR, "SpawnRead: a_pvBuffer is null...");
        return OS_STS_FAILURE;
    }
    *a_pu32Count = 0;
    if (!pimpl->m_blStdio)
    {
        OS_LOG(OS_LOG_ERROR, "Not set up for standard io...");
        return OS_STS_FAILURE;
    }
    // Bytes the line reader already took out of the pipes come first.
    if (pimpl->m_pchLine && pimpl->m_u32LineFill > pimpl->m_u32LineStart)
    {
        uint32_t u32Count = std::min(a_u32Size, pimpl->m_u32LineFill - pimpl->m_u32LineStart);
        std::memcpy(a_pvBuffer, pimpl->m_pchLine + pimpl->m_u32LineStart, u32Count);
        pimpl->m_u32LineStart += u32Count;
        *a_pu32Count = u32Count;
        return OS_STS_SUCCESS;
    }
    for (int i = 0; i < 2; ++i)
    {
        uint32_t& u32Fill = pimpl->m_au32AreaFill[i];
        if (pimpl->m_apchArea[i] && u32Fill)
        {
            uint32_t u32Count = std::min(a_u32Size, u32Fill);
            std::memcpy(a_pvBuffer, pimpl->m_apchArea[i], u32Count);
            std::memmove(pimpl->m_apchArea[i], pimpl->m_apchArea[i] + u32Count, u32Fill - u32Count);
            u32Fill -= u32Count;
            *a_pu32Count = u32Count;
            return OS_STS_SUCCESS;
        }
    }
    for (;;)
    {
        if (pimpl->IsCancelled())
        {
            return OS_STS_CANCELLED;
        }
        bool blGone = pimpl->m_blEnded || (pimpl->m_ablEof[0] && pimpl->m_ablEof[1] && !pimpl->m_child.pid);
        Ready ready = blGone ? Ready{1, {!pimpl->m_ablEof[0], !pimpl->m_ablEof[1]}, false, false}
                             : WaitReady(pimpl, static_cast<int>(a_u32TimeoutMs));
        if (ready.iReady < 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        if (ready.iReady == 0)
        {
            return OS_STS_TIMEOUT;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (!ready.ablStream[i])
            {
                continue;
            }
            ssize_t ssizet;
            do
            {
                ssizet = read(StreamFd(pimpl, i), a_pvBuffer, a_u32Size);
            } while (ssizet < 0 && errno == EINTR);
            if (ssizet > 0)
            {
                *a_pu32Count = static_cast<uint32_t>(ssizet);
                return OS_STS_SUCCESS;
            }
            if (ssizet == 0 || errno != EAGAIN || blGone)
            {
                pimpl->m_ablEof[i] = true; // ended, or nothing more from a child that is gone
            }
        }
        if (blGone)
        {
            return OS_STS_PROCESSENDED;
        }
        if (ready.blCancel)
        {
            return OS_STS_CANCELLED;
        }
        if (ready.blChild)
        {
            ChildEnded(pimpl);
        }
    }
}

EOSSTS COsThreadSpawn::SpawnWrite(const void* a_pvBuffer, uint32_t a_u32Size)
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return OS_STS_FAILURE;
    }
    int iFd = m_posthreadspawnimpl->m_child.iFdIn;
    if (iFd < 0 || !a_pvBuffer)
    {
        return OS_STS_FAILURE;
    }
    const char* pch = static_cast<const char*>(a_pvBuffer);
    while (a_u32Size)
    {
        // A child that does not read its input must not block the writer for ever.
        pollfd pollfdIn{iFd, POLLOUT, 0};
        if (poll(&pollfdIn, 1, 1000) <= 0)
        {
            return OS_STS_FAILURE;
        }
        ssize_t ssizet = OsPlatPipeWrite(iFd, pch, a_u32Size);
        if (ssizet < 0 && (errno == EINTR || errno == EAGAIN))
        {
            continue;
        }
        if (ssizet <= 0)
        {
            OsPlatSetLastErrorFromErrno();
            return OS_STS_FAILURE;
        }
        pch += ssizet;
        a_u32Size -= static_cast<uint32_t>(ssizet);
    }
    return OS_STS_SUCCESS;
}

void COsThreadSpawn::SpawnSignal()
{
    if (!m_posthreadspawnimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posthreadimpl is null...");
        return;
    }
    if (m_posthreadspawnimpl->m_iCancel >= 0)
    {
        uint64_t u64 = 1;
        ssize_t ssizet = write(m_posthreadspawnimpl->m_iCancel, &u64, sizeof(u64));
        (void)ssizet;
    }
}
