// The shared-memory channel of COsSocket: rings, their events, the wait for
// the peer, and reads and writes that retry a taken ring lock and wait on
// the ring's events while the ring is empty or full.
//
// The hot path makes no system call beyond the ring lock. An end that finds
// the ring empty (or full) first watches the other end's counter for a few
// tens of microseconds, as the other end is usually in the middle of its
// next record. Only then does it mark itself sleeping in the ring header,
// look once more, and wait on its event; the other end sets the event only
// when it finds that mark, so that a stream in full flow sets no event at
// all. A taken ring lock is held for a header update only: it is tried again
// at once, and only a lock that stays taken waits the busy delay.
//
// Events of a ring take the ring file's name (without folder and extension)
// as their base: base + "EventOkToRead" (the writer sets it after each
// record), base + "EventOkToWrite" (the reader sets it after each record it
// has read in full, and on connecting) and base + "EventCancel". The
// creating end puts the two events its own side waits on into the group
// named by the base, so that one wait ends on either. Every wait on a ring
// also watches the peer's process, writes included: a writer whose reader
// died must not wait for ever.
#include "os_cossocketshm.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosringbuffer.h"
#include "os_cossync.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_platclock.h"
#include "os_platsync.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace
{
constexpr const char* kOkToRead = "EventOkToRead";
constexpr const char* kOkToWrite = "EventOkToWrite";
constexpr const char* kCancel = "EventCancel";
// How long an end watches the other end's counter before it sleeps: a
// budget per direction that halves after a watch that saw nothing (the other
// end is not running, or slower: watching only takes processor time from
// it) and doubles after one that saw it move, between these bounds.
constexpr int64_t kSpinMinNs = 2000;
constexpr int64_t kSpinMaxNs = 50000;
// How long attempts on a taken ring lock follow at once: first without a
// system call, then giving the processor away; later ones wait the busy delay.
constexpr int64_t kBusySpinNs = 20000;
constexpr int64_t kBusyYieldNs = 2000000;

// The events of one ring.
struct RingEvents
{
    COsSync** ppossyncOkToRead;
    COsSync** ppossyncOkToWrite;
    COsSync** ppossyncCancel;
};

RingEvents EventsOf(COsSocketImpl* a_pimpl, bool a_blReadRing)
{
    if (a_blReadRing)
    {
        return {&a_pimpl->m_possyncReadOkToRead, &a_pimpl->m_possyncReadOkToWrite, &a_pimpl->m_possyncReadCancel};
    }
    return {&a_pimpl->m_possyncWriteOkToRead, &a_pimpl->m_possyncWriteOkToWrite, &a_pimpl->m_possyncWriteCancel};
}

// The base of a ring's events: its file name without folder and extension.
void EventBase(const char* a_szPath, char* a_szBase, size_t a_sizetBase)
{
    const char* szSlash = std::strrchr(a_szPath, '/');
    std::snprintf(a_szBase, a_sizetBase, "%s", szSlash ? szSlash + 1 : a_szPath);
    char* szDot = std::strrchr(a_szBase, '.');
    if (szDot)
    {
        *szDot = 0;
    }
}

// The "socket" folder of the log directory, created when missing.
bool SocketFolder(char* a_szFolder, size_t a_sizetFolder)
{
    const char* szLog = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY) : nullptr;
    if (!szLog || !szLog[0])
    {
        return false;
    }
    // Whole or not at all: a cut log folder would be another folder, and
    // "socket" alone a folder of the current one, swept and filled with rings.
    if (!OsFilePathJoin(a_szFolder, a_sizetFolder, szLog, {"socket"}))
    {
        return false;
    }
    OsFileCreateDirectory(a_szFolder, nullptr);
    return true;
}

// Ring paths are built whole or not at all: a cut path names another file.
// The first a_sizetText characters of the text: false when they do not fit.
bool CopyFits(char* a_szPath, size_t a_sizetPath, const char* a_szText, size_t a_sizetText)
{
    if (a_sizetText >= a_sizetPath)
    {
        return false;
    }
    std::memcpy(a_szPath, a_szText, a_sizetText);
    a_szPath[a_sizetText] = 0;
    return true;
}

// The folder, then the name as a component of it: false when it does not fit.
bool JoinFits(const char* a_szFolder, const char* a_szName, char* a_szPath, size_t a_sizetPath)
{
    return OsFilePathJoin(a_szPath, a_sizetPath, a_szFolder, {a_szName});
}

// A generated ring path: side letter, UTC time (17 digits), channel name,
// creating process id; false when it does not fit.
bool RingName(const char* a_szFolder, char a_chSide, const char* a_szTime, const char* a_szName, char* a_szPath,
              size_t a_sizetPath)
{
    char szFile[256];
    int iFile = std::snprintf(szFile, sizeof(szFile), "%c%s%s_pid%llu%s", a_chSide, a_szTime, a_szName ? a_szName : "",
                              static_cast<unsigned long long>(getpid()), ".socket");
    return iFile > 0 && static_cast<size_t>(iFile) < sizeof(szFile) && JoinFits(a_szFolder, szFile, a_szPath, a_sizetPath);
}

// True once the watched peer process has ended.
bool PeerEnded(const COsSocketImpl* a_pimpl)
{
    OsPlatWaitItem item;
    item.iFd = a_pimpl->m_iShmPeerFd;
    return item.iFd >= 0 && OsPlatWaitAny(&item, 1, 0, nullptr) == 0;
}

// The attempts on a taken ring lock since it was last obtained.
struct BusyStreak
{
    int64_t i64StartNs = 0; // the first refusal
    int32_t i32Delayed = 0; // attempts made after the busy delay
};

// Before the next attempt on a taken ring lock. The holder is the other end
// in the middle of a header update, so the first attempts follow at once:
// for a few microseconds without a system call, then giving the processor
// away (the holder may be waiting for it). A lock that stays taken longer
// is tried after the busy delay, at most a_i32Retries times, and may be held
// by a peer that died inside it: before each delayed attempt the peer's
// process is looked at. 0 to try again; OS_STS_BUSY once the delayed
// attempts are spent; OS_STS_FAILURE when the peer ended.
EOSSTS BusyAgain(COsSocketImpl* a_pimpl, int32_t a_i32Retries, BusyStreak* a_pbusystreak)
{
    int64_t i64Now = OsPlatMonotonicNs();
    if (!a_pbusystreak->i64StartNs)
    {
        a_pbusystreak->i64StartNs = i64Now;
    }
    int64_t i64Spent = i64Now - a_pbusystreak->i64StartNs;
    if (i64Spent < kBusySpinNs)
    {
        for (int i = 0; i < 64; ++i)
        {
            OsPlatSyncCpuRelax();
        }
        return OS_STS_SUCCESS;
    }
    if (i64Spent < kBusyYieldNs)
    {
        OsPlatSleepMs(0);
        return OS_STS_SUCCESS;
    }
    if (++a_pbusystreak->i32Delayed > a_i32Retries)
    {
        return OS_STS_BUSY;
    }
    if (PeerEnded(a_pimpl))
    {
        return OS_STS_FAILURE;
    }
    OsPlatSleepMs(static_cast<uint32_t>(a_pimpl->m_i32BusyDelay));
    return OS_STS_SUCCESS;
}

// Retries a ring access while the ring's lock is taken: the last result.
template <typename Fn>
EOSSTS WhileBusy(COsSocketImpl* a_pimpl, int32_t a_i32Retries, Fn a_fn)
{
    EOSSTS eossts = a_fn();
    BusyStreak busystreak;
    while (eossts == OS_STS_BUSY)
    {
        EOSSTS eosstsAgain = BusyAgain(a_pimpl, a_i32Retries, &busystreak);
        if (eosstsAgain != OS_STS_SUCCESS)
        {
            return eosstsAgain == OS_STS_BUSY ? OS_STS_BUSY : OS_STS_FAILURE;
        }
        eossts = a_fn();
    }
    return eossts;
}

// Watches the other end's counter for the direction's budget (never past
// the deadline, 0: none) and adapts the budget: true once it moved.
bool SpinForPeer(const COsRingBuffer* a_poringbuffer, std::atomic<int64_t>* a_pi64BudgetNs, int64_t a_i64DeadlineNs)
{
    int64_t i64Budget = a_pi64BudgetNs->load(std::memory_order_relaxed);
    i64Budget = i64Budget < kSpinMinNs ? kSpinMinNs : i64Budget > kSpinMaxNs ? kSpinMaxNs : i64Budget;
    int64_t i64End = OsPlatMonotonicNs() + i64Budget;
    if (a_i64DeadlineNs && a_i64DeadlineNs < i64End)
    {
        i64End = a_i64DeadlineNs;
    }
    for (uint32_t u32 = 1;; ++u32)
    {
        if (a_poringbuffer->PeerMoved())
        {
            a_pi64BudgetNs->store(i64Budget * 2, std::memory_order_relaxed);
            return true;
        }
        if (u32 % 64 == 0 && OsPlatMonotonicNs() >= i64End)
        {
            a_pi64BudgetNs->store(i64Budget / 2, std::memory_order_relaxed);
            return false;
        }
        OsPlatSyncCpuRelax();
    }
}

// How an end takes a ring: it reads it, writes it, or (connecting to a
// one-ring channel) takes the end the creator left free.
enum class RingSide
{
    Read,
    Write,
    Free,
};

// Attaches the ring: created or connected, given to the socket as its read
// or write ring. 0, or 1 (logged).
EOSSTS AttachRing(COsSocketImpl* a_pimpl, const char* a_szPath, RingSide a_ringside, bool a_blCreating,
                  bool* a_pblRead)
{
    auto* poringbuffer = new (std::nothrow) COsRingBuffer;
    if (!poringbuffer)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    bool blWriter = a_ringside == RingSide::Write;
    EOSSTS eossts = OS_STS_FAILURE;
    if (a_blCreating)
    {
        eossts = poringbuffer->Create(a_szPath, blWriter, a_pimpl->m_i32RingSize);
    }
    else if (a_ringside == RingSide::Free)
    {
        eossts = WhileBusy(a_pimpl, a_pimpl->m_i32BusyRetries,
                           [&]() { return poringbuffer->ConnectFreeSide(a_szPath); });
    }
    else
    {
        eossts = WhileBusy(a_pimpl, a_pimpl->m_i32BusyRetries,
                           [&]() { return poringbuffer->Connect(a_szPath, blWriter); });
    }
    *a_pblRead = !poringbuffer->IsWriter();
    (*a_pblRead ? a_pimpl->m_poringbufferRead : a_pimpl->m_poringbufferWrite) = poringbuffer;
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WARNING, "RingBuffer.Create failed...<%d>", eossts);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Opens the pidfd of the peer's process that every wait on a ring watches.
bool WatchPeerProcess(COsSocketImpl* a_pimpl, uint64_t a_u64Peer)
{
    if (a_pimpl->m_iShmPeerFd < 0)
    {
        a_pimpl->m_iShmPeerFd = OsPlatProcessWatchOpen(a_u64Peer);
    }
    return a_pimpl->m_iShmPeerFd >= 0;
}

// Opens one ring and its events (type 3: this end reads it, 4: writes it).
EOSSTS OpenRing(COsSocketImpl* a_pimpl, const char* a_szPath, RingSide a_ringside, bool a_blCreating,
                uint64_t a_u64Peer)
{
    bool blRead = false;
    EOSSTS eossts = AttachRing(a_pimpl, a_szPath, a_ringside, a_blCreating, &blRead);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    COsRingBuffer* poringbuffer = blRead ? a_pimpl->m_poringbufferRead : a_pimpl->m_poringbufferWrite;
    // The user area: the creator's process id, then the connector's.
    uint64_t au64User[2] = {};
    uint32_t u32Done = 0;
    if (!a_blCreating)
    {
        eossts = WhileBusy(a_pimpl, a_pimpl->m_i32BusyRetries,
                           [&]() { return poringbuffer->UserAreaRead(au64User, sizeof(au64User), &u32Done); });
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_WARNING, "RingBuffer.UserAreaRead failed...<%d>", eossts);
            return OS_STS_FAILURE;
        }
    }
    au64User[a_blCreating ? 0 : 1] = static_cast<uint64_t>(getpid());
    eossts = WhileBusy(a_pimpl, a_pimpl->m_i32BusyRetries,
                       [&]() { return poringbuffer->UserAreaWrite(au64User, sizeof(au64User), &u32Done); });
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WARNING, "RingBuffer.UserAreaWrite failed...<%d>", eossts);
        return OS_STS_FAILURE;
    }
    // The events, in the order OkToRead, OkToWrite, Cancel.
    char szBase[256];
    EventBase(a_szPath, szBase, sizeof(szBase));
    RingEvents events = EventsOf(a_pimpl, blRead);
    COsSync** appossync[3] = {events.ppossyncOkToRead, events.ppossyncOkToWrite, events.ppossyncCancel};
    const char* aszSuffix[3] = {kOkToRead, kOkToWrite, kCancel};
    for (int i = 0; i < 3; ++i)
    {
        *appossync[i] = new (std::nothrow) COsSync;
        if (!*appossync[i])
        {
            OS_LOG(OS_LOG_WARNING, i == 0 ? "OsMemNew failed..." : "OsMemNew failed to create ossync...");
            return OS_STS_FAILURE;
        }
        char szEvent[320];
        std::snprintf(szEvent, sizeof(szEvent), "%s%s", szBase, aszSuffix[i]);
        // The creating end's own side waits on OkToRead of the ring it reads,
        // OkToWrite of the ring it writes, and the cancel event: those share its group.
        bool blGrouped = i == 2 || (i == 0) == blRead;
        eossts = a_blCreating ? (*appossync[i])->EventCreate(szEvent, blGrouped ? szBase : nullptr, 0)
                              : (*appossync[i])->EventOpen(szEvent);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_WARNING,
                   (a_blCreating || i < 2) ? "OsSync.EventCreate failed...<%d>" : "OsSync.EventOpen failed...<%d>",
                   eossts);
            return OS_STS_FAILURE;
        }
    }
    if (!a_blCreating)
    {
        // The peer: given, else the creator's id from the user area.
        uint64_t u64Peer = a_u64Peer ? a_u64Peer : au64User[0];
        COsSync* possyncWaited = blRead ? *events.ppossyncOkToRead : *events.ppossyncOkToWrite;
        if (u64Peer && (possyncWaited->EventIncludeProcessId(u64Peer, 0) != OS_STS_SUCCESS || !WatchPeerProcess(a_pimpl, u64Peer)))
        {
            OS_LOG(OS_LOG_WARNING, "OsSync.EventIncludeProcessId failed...<%llu>", static_cast<unsigned long long>(u64Peer));
            return OS_STS_FAILURE;
        }
        // Wake the creating end.
        COsSync* possyncWake = blRead ? *events.ppossyncOkToWrite : *events.ppossyncOkToRead;
        eossts = possyncWake->EventSet();
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_WARNING, "OsSync.EventSet failed...<%d>", eossts);
            return OS_STS_FAILURE;
        }
    }
    return OS_STS_SUCCESS;
}

// Sleeps until the other end, finding this end's sleeping mark, gives the
// ring's wake event a signal, the peer's process ends, the time runs out or
// (creating end) the ring's cancel event is set: 0, 1 (the peer ended, or a
// failure), 5, 8. One poll and one read: the mark tells the other end that
// somebody waits, so the events' own waiter counts are not needed here.
EOSSTS SleepRing(COsSocketImpl* a_pimpl, COsSync* a_possyncWake, COsSync* a_possyncCancel, uint32_t a_u32TimeoutMs)
{
    if (a_pimpl->m_u32Closing.load() != 0)
    {
        return OS_STS_CANCELLED;
    }
    // The wake first: what the peer wrote before it cancelled or ended is
    // still read (the lowest signalled item ends the wait).
    OsPlatWaitItem aitem[3];
    size_t sizetItems = 0;
    int iWake = static_cast<int>(a_possyncWake->GetHandle());
    aitem[sizetItems++].iFd = iWake;
    int iCancel = a_pimpl->m_blShmCreator && a_possyncCancel ? static_cast<int>(a_possyncCancel->GetHandle()) : -1;
    if (iCancel > 0)
    {
        aitem[sizetItems++].iFd = iCancel;
    }
    if (a_pimpl->m_iShmPeerFd >= 0)
    {
        aitem[sizetItems++].iFd = a_pimpl->m_iShmPeerFd;
    }
    int iIndex = OsPlatWaitAny(aitem, sizetItems, a_u32TimeoutMs, nullptr);
    if (iIndex == OS_PLATWAIT_TIMEOUT)
    {
        return OS_STS_TIMEOUT;
    }
    if (iIndex < 0 || iWake <= 0)
    {
        OS_LOG(OS_LOG_WARNING, "Event Failed %d...", iIndex);
        return OS_STS_FAILURE;
    }
    int iFd = aitem[iIndex].iFd;
    if (iFd == a_pimpl->m_iShmPeerFd)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "sock>>> the peer process ended...%llu",
                   static_cast<unsigned long long>(a_pimpl->m_u64ProcessId));
        return OS_STS_FAILURE;
    }
    OsPlatSyncNamedTake(iFd);
    return iFd == iCancel ? OS_STS_CANCELLED : OS_STS_SUCCESS;
}

// Waits on the event; 0 woken by data or room, 8 cancelled, 5, 1 (the peer ended, or a failure).
EOSSTS WaitRing(COsSocketImpl* a_pimpl, COsSync* a_possync, uint32_t a_u32TimeoutMs)
{
    if (a_pimpl->m_u32Closing.load() != 0)
    {
        return OS_STS_CANCELLED;
    }
    // A reading and a writing thread wait at once: the name is their own.
    char szEvent[512] = {};
    EOSSTS eossts = a_possync->EventWait(a_u32TimeoutMs, szEvent, sizeof(szEvent));
    switch (eossts)
    {
        case OS_STS_SUCCESS: return std::strstr(szEvent, "Cancel") ? OS_STS_CANCELLED : OS_STS_SUCCESS;
        case OS_STS_TIMEOUT: return OS_STS_TIMEOUT;
        case OS_STS_PROCESSENDED: return OS_STS_FAILURE;
        default: OS_LOG(OS_LOG_WARNING, "Event Failed %d...", eossts); return OS_STS_FAILURE;
    }
}

// Watches the peer in the waits of both rings.
EOSSTS WatchPeer(COsSocketImpl* a_pimpl, uint64_t a_u64Peer)
{
    COsSync* apossync[2] = {a_pimpl->m_possyncReadOkToRead, a_pimpl->m_possyncWriteOkToWrite};
    for (COsSync* possync : apossync)
    {
        if (possync && possync->EventIncludeProcessId(a_u64Peer, 0) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
    }
    if (!WatchPeerProcess(a_pimpl, a_u64Peer))
    {
        return OS_STS_FAILURE;
    }
    a_pimpl->m_u64ProcessId = a_u64Peer;
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsSocketShmCreate(COsSocketImpl* a_pimpl, const char* a_szHost, const char* a_szPort,
                         eossockettype a_eossockettype, const char* a_szName)
{
    if (a_pimpl->m_poringbufferRead || a_pimpl->m_poringbufferWrite)
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> create: already created...");
        return OS_STS_FAILURE;
    }
    bool blHost = a_szHost && a_szHost[0] && std::strcmp(a_szHost, "0") != 0;
    bool blPort = a_szPort && a_szPort[0] && std::strcmp(a_szPort, "0") != 0;
    char szFolder[OS_PATH_SIZE] = {};
    if (blHost)
    {
        if (!CopyFits(szFolder, sizeof(szFolder), a_szHost, std::strlen(a_szHost)))
        {
            OS_LOG(OS_LOG_WARNING, "sock>>> create: the folder does not fit...<%s>", a_szHost);
            return OS_STS_FAILURE;
        }
        OsFileCreateDirectory(szFolder, nullptr);
    }
    else if (!SocketFolder(szFolder, sizeof(szFolder)))
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> create: no log directory...");
        return OS_STS_FAILURE;
    }
    OsSocketShmSweepStale(szFolder);
    OsTimeRecord timerecord;
    OsTimeGetUtc(&timerecord, nullptr);
    char szTime[32];
    OsTimeToString(&timerecord, szTime, sizeof(szTime));
    a_pimpl->m_szRingRead[0] = 0;
    a_pimpl->m_szRingWrite[0] = 0;
    bool blFits = true;
    if (a_eossockettype == OS_SOCKETTYPE_SHMDUPLEX)
    {
        const char* szSemicolon = blPort ? std::strchr(a_szPort, ';') : nullptr;
        if (blHost && !szSemicolon)
        {
            OS_LOG(OS_LOG_WARNING, "badly constructed name...<%s>", a_szPort ? a_szPort : "");
            return OS_STS_FAILURE;
        }
        if (blHost)
        {
            blFits = CopyFits(a_pimpl->m_szRingRead, sizeof(a_pimpl->m_szRingRead), a_szPort,
                              static_cast<size_t>(szSemicolon - a_szPort)) &&
                     CopyFits(a_pimpl->m_szRingWrite, sizeof(a_pimpl->m_szRingWrite), szSemicolon + 1,
                              std::strlen(szSemicolon + 1));
        }
        else
        {
            blFits = RingName(szFolder, 'r', szTime, a_szName, a_pimpl->m_szRingRead, sizeof(a_pimpl->m_szRingRead)) &&
                     RingName(szFolder, 'w', szTime, a_szName, a_pimpl->m_szRingWrite, sizeof(a_pimpl->m_szRingWrite));
        }
    }
    else
    {
        bool blRead = a_eossockettype == OS_SOCKETTYPE_SHMREAD;
        char* szPath = blRead ? a_pimpl->m_szRingRead : a_pimpl->m_szRingWrite;
        size_t sizetPath = blRead ? sizeof(a_pimpl->m_szRingRead) : sizeof(a_pimpl->m_szRingWrite);
        blFits = blPort ? JoinFits(szFolder, a_szPort, szPath, sizetPath)
                        : RingName(szFolder, blRead ? 'r' : 'w', szTime, a_szName, szPath, sizetPath);
    }
    if (!blFits)
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> create: the ring path does not fit...<%s> <%s>", a_szPort ? a_szPort : "",
               a_szName ? a_szName : "");
        a_pimpl->m_szRingRead[0] = 0;
        a_pimpl->m_szRingWrite[0] = 0;
        return OS_STS_FAILURE;
    }
    a_pimpl->m_eossockettype = a_eossockettype;
    a_pimpl->m_blShmCreator = true;
    if ((a_pimpl->m_szRingRead[0] && OpenRing(a_pimpl, a_pimpl->m_szRingRead, RingSide::Read, true, 0) != OS_STS_SUCCESS) ||
        (a_pimpl->m_szRingWrite[0] && OpenRing(a_pimpl, a_pimpl->m_szRingWrite, RingSide::Write, true, 0) != OS_STS_SUCCESS))
    {
        OsSocketShmClose(a_pimpl);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsSocketShmConnect(COsSocketImpl* a_pimpl, const char* a_szPort, uint64_t a_u64ProcessId)
{
    if (!a_szPort || !a_szPort[0])
    {
        OS_LOG(OS_LOG_WARNING, "a_szPort is null...");
        return OS_STS_FAILURE;
    }
    const char* szSemicolon = std::strchr(a_szPort, ';');
    a_pimpl->m_szRingRead[0] = 0;
    a_pimpl->m_szRingWrite[0] = 0;
    // One ring: this end takes the side that the creating end left free, as
    // the ring's header tells; its file name may be any name the creator chose.
    char szOne[sizeof(a_pimpl->m_szRingRead)] = {};
    // Two rings: the creator's read ring is this end's write ring and the
    // other way round.
    bool blFits = szSemicolon ? CopyFits(a_pimpl->m_szRingWrite, sizeof(a_pimpl->m_szRingWrite), a_szPort,
                                         static_cast<size_t>(szSemicolon - a_szPort)) &&
                                    CopyFits(a_pimpl->m_szRingRead, sizeof(a_pimpl->m_szRingRead), szSemicolon + 1,
                                             std::strlen(szSemicolon + 1))
                              : CopyFits(szOne, sizeof(szOne), a_szPort, std::strlen(a_szPort));
    if (!blFits)
    {
        OS_LOG(OS_LOG_WARNING, "the ring path does not fit...<%s>", a_szPort);
        a_pimpl->m_szRingRead[0] = 0;
        a_pimpl->m_szRingWrite[0] = 0;
        return OS_STS_FAILURE;
    }
    bool blOpened = false;
    if (szSemicolon)
    {
        a_pimpl->m_eossockettype = OS_SOCKETTYPE_SHMDUPLEX;
        blOpened = OpenRing(a_pimpl, a_pimpl->m_szRingRead, RingSide::Read, false, a_u64ProcessId) == OS_STS_SUCCESS &&
                   OpenRing(a_pimpl, a_pimpl->m_szRingWrite, RingSide::Write, false, a_u64ProcessId) == OS_STS_SUCCESS;
    }
    else
    {
        blOpened = OpenRing(a_pimpl, szOne, RingSide::Free, false, a_u64ProcessId) == OS_STS_SUCCESS;
        bool blRead = a_pimpl->m_poringbufferRead != nullptr;
        std::memcpy(blRead ? a_pimpl->m_szRingRead : a_pimpl->m_szRingWrite, szOne, sizeof(szOne));
        a_pimpl->m_eossockettype = blRead ? OS_SOCKETTYPE_SHMREAD : OS_SOCKETTYPE_SHMWRITE;
    }
    if (!blOpened)
    {
        OsSocketShmClose(a_pimpl);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsSocketShmAccept(COsSocketImpl* a_pimpl, int32_t a_i32TimeoutMs, COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "Accept(sockettype=%d,timeout=%ld,thread=%p) lretry=%ld timeout=%ld",
               static_cast<int>(a_pimpl->m_eossockettype.load()), static_cast<long>(a_i32TimeoutMs),
               static_cast<void*>(a_posthread), static_cast<long>(a_pimpl->m_i32BusyRetries),
               static_cast<long>(a_pimpl->m_i32BusyDelay));
    bool blRead = a_pimpl->m_poringbufferRead != nullptr;
    COsRingBuffer* poringbuffer = blRead ? a_pimpl->m_poringbufferRead : a_pimpl->m_poringbufferWrite;
    COsSync* possync = blRead ? a_pimpl->m_possyncReadOkToRead : a_pimpl->m_possyncWriteOkToWrite;
    if (!poringbuffer || !possync)
    {
        OS_LOG(OS_LOG_WARNING, "This only create either readonly or writeonly shared memory socket type");
        return OS_STS_FAILURE;
    }
    uint64_t u64Child = a_posthread ? a_posthread->SpawnGetProcess() : 0;
    if (u64Child)
    {
        possync->EventIncludeProcessId(u64Child, 0);
    }
    uint32_t u32Timeout = a_i32TimeoutMs < 0 ? OS_SYNC_INFINITE : static_cast<uint32_t>(a_i32TimeoutMs);
    EOSSTS eossts = OS_STS_SUCCESS;
    uint64_t au64User[2] = {};
    // The connecting end wakes this one once it has written its id.
    while (au64User[1] == 0)
    {
        uint32_t u32Done = 0;
        eossts = WhileBusy(a_pimpl, a_pimpl->m_i32BusyRetries > a_i32TimeoutMs ? a_pimpl->m_i32BusyRetries : a_i32TimeoutMs,
                           [&]() { return poringbuffer->UserAreaRead(au64User, sizeof(au64User), &u32Done); });
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_WARNING, "Accept: RingBuffer.UserAreaRead failed...");
            return OS_STS_FAILURE;
        }
        if (au64User[1] != 0)
        {
            break;
        }
        eossts = WaitRing(a_pimpl, possync, u32Timeout);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, eossts == OS_STS_CANCELLED ? "Accept: EventWait cancelled..."
                                                                 : "Accept: EventWait failed...%d",
                       eossts);
            return eossts;
        }
    }
    if (WatchPeer(a_pimpl, au64User[1]) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_WARNING, "Accept: OsSync.EventIncludeProcessId failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// What an end does when the ring was empty (reading) or full (writing):
// watch the other end's counter first, then mark itself sleeping and look
// again, and only then wait on the event.
class CRingIdle
{
public:
    CRingIdle(COsRingBuffer* a_poringbuffer, std::atomic<int64_t>* a_pi64SpinNs)
        : m_poringbuffer(a_poringbuffer), m_pi64SpinNs(a_pi64SpinNs)
    {
    }
    ~CRingIdle()
    {
        if (m_blMarked)
        {
            m_poringbuffer->MarkSleeping(false);
        }
    }
    CRingIdle(const CRingIdle&) = delete;
    CRingIdle& operator=(const CRingIdle&) = delete;

    // True when the caller should look at the ring again before it waits.
    bool LookAgain(int64_t a_i64DeadlineNs)
    {
        if (!m_blSpun)
        {
            m_blSpun = true;
            if (SpinForPeer(m_poringbuffer, m_pi64SpinNs, a_i64DeadlineNs))
            {
                return true;
            }
        }
        if (!m_blAsleep)
        {
            m_blAsleep = true;
            m_blMarked = true;
            m_poringbuffer->MarkSleeping(true);
            return true;
        }
        return false;
    }
    // After a wait: the next empty look marks the end again (the other end
    // took the mark when it woke this one).
    void Woken() { m_blAsleep = false; }
    // After progress: the next empty look starts with a spin again.
    void Moved()
    {
        if (m_blMarked)
        {
            m_poringbuffer->MarkSleeping(false);
            m_blMarked = false;
        }
        m_blSpun = false;
        m_blAsleep = false;
    }

private:
    COsRingBuffer* m_poringbuffer;
    std::atomic<int64_t>* m_pi64SpinNs;
    bool m_blSpun = false;
    bool m_blAsleep = false;
    bool m_blMarked = false;
};

EOSSTS OsSocketShmRead(COsSocketImpl* a_pimpl, void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                       int32_t a_i32TimeoutMs)
{
    COsRingBuffer* poringbuffer = a_pimpl->m_poringbufferRead;
    if (!poringbuffer || !a_pimpl->m_possyncReadOkToRead)
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> read: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }
    const int64_t i64Start = OsPlatMonotonicNs();
    const int64_t i64DeadlineNs = a_i32TimeoutMs > 0 ? i64Start + int64_t{a_i32TimeoutMs} * 1000000 : 0;
    BusyStreak busystreak;
    CRingIdle ringidle(poringbuffer, &a_pimpl->m_ai64ShmSpinNs[0]);
    while (true)
    {
        uint32_t u32Read = 0;
        uint32_t u32Left = 0;
        EOSSTS eossts = poringbuffer->Read(a_pvBuffer, 0, a_u32Size, &u32Read, &u32Left);
        if (eossts != OS_STS_BUSY)
        {
            busystreak = BusyStreak();
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // A writer waiting for room is woken once half the ring is free,
            // or the ring is empty (the reader sleeps next): waking it for
            // every record would make both ends take turns.
            if (u32Left == 0 && a_pimpl->m_possyncReadOkToWrite &&
                (poringbuffer->FreeSeen() >= poringbuffer->RecordArea() / 2 || !poringbuffer->PeerMoved()) &&
                poringbuffer->TakePeerSleeping())
            {
                OsPlatSyncNamedSignal(static_cast<int>(a_pimpl->m_possyncReadOkToWrite->GetHandle()));
            }
            if (a_pu32Received)
            {
                *a_pu32Received = u32Read;
            }
            return OS_STS_SUCCESS;
        }
        if (eossts == OS_STS_BUSY)
        {
            eossts = BusyAgain(a_pimpl, a_pimpl->m_i32BusyRetries, &busystreak);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_WARNING, eossts == OS_STS_BUSY ? "Retry %d for the busy RingBuffer.Read()"
                                                             : "Retry %d for the busy RingBuffer.Read(): the peer ended",
                       busystreak.i32Delayed - 1);
                return OS_STS_FAILURE;
            }
            continue;
        }
        if (eossts != OS_STS_NOTFOUND)
        {
            OS_LOG(OS_LOG_WARNING, "RingBuffer.Read failed...");
            return OS_STS_FAILURE;
        }
        if (a_i32TimeoutMs != 0 && ringidle.LookAgain(i64DeadlineNs))
        {
            continue;
        }
        uint32_t u32Timeout = OS_SYNC_INFINITE;
        if (a_i32TimeoutMs >= 0)
        {
            int64_t i64Spent = (OsPlatMonotonicNs() - i64Start) / 1000000;
            if (i64Spent >= a_i32TimeoutMs && a_i32TimeoutMs > 0)
            {
                return OS_STS_TIMEOUT;
            }
            u32Timeout = static_cast<uint32_t>(a_i32TimeoutMs - (i64Spent < a_i32TimeoutMs ? i64Spent : a_i32TimeoutMs));
        }
        eossts = SleepRing(a_pimpl, a_pimpl->m_possyncReadOkToRead, a_pimpl->m_possyncReadCancel, u32Timeout);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        ringidle.Woken();
    }
}

EOSSTS OsSocketShmReadString(COsSocketImpl* a_pimpl, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                             int32_t a_i32TimeoutMs)
{
    if (!a_szBuffer || a_u32Size < 2)
    {
        OS_LOG(OS_LOG_ERROR, "sock>>> readstring: no room for a text...");
        return OS_STS_BADARGUMENT;
    }
    std::memset(a_szBuffer, 0, a_u32Size);
    EOSSTS eossts = OsSocketShmRead(a_pimpl, a_szBuffer, a_u32Size - 1, a_pu32Received, a_i32TimeoutMs);
    // As over TCP, "nothing yet" asks the caller to come back.
    return eossts == OS_STS_TIMEOUT ? OS_STS_NODATA : eossts;
}

EOSSTS OsSocketShmWrite(COsSocketImpl* a_pimpl, const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Written)
{
    COsRingBuffer* poringbuffer = a_pimpl->m_poringbufferWrite;
    if (!poringbuffer || !a_pimpl->m_possyncWriteOkToWrite)
    {
        OS_LOG(OS_LOG_WARNING, "sock>>> write: must open a socket first...");
        return OS_STS_BADARGUMENT;
    }
    uint32_t u32Written = 0;
    BusyStreak busystreak;
    CRingIdle ringidle(poringbuffer, &a_pimpl->m_ai64ShmSpinNs[1]);
    // Records of at most a quarter of the ring, so that the reader gives
    // room back while the writer still fills: a record the size of half the
    // ring would let each end wait for the other in turn.
    const uint32_t u32Piece = poringbuffer->RecordArea() / 4 > 8 ? poringbuffer->RecordArea() / 4 : 8;
    while (u32Written < a_u32Length)
    {
        uint32_t u32Done = 0;
        uint32_t u32Left = a_u32Length - u32Written;
        EOSSTS eossts = poringbuffer->Write(a_pvData, u32Written, u32Left < u32Piece ? u32Left : u32Piece, &u32Done);
        if (eossts != OS_STS_BUSY)
        {
            busystreak = BusyStreak();
        }
        if (eossts == OS_STS_SUCCESS)
        {
            u32Written += u32Done;
            ringidle.Moved();
            // A reader waiting for data is woken once half the ring is in
            // use, or by the last record of this write.
            if (a_pimpl->m_possyncWriteOkToRead &&
                (u32Written == a_u32Length || poringbuffer->FreeSeen() <= poringbuffer->RecordArea() / 2) &&
                poringbuffer->TakePeerSleeping())
            {
                OsPlatSyncNamedSignal(static_cast<int>(a_pimpl->m_possyncWriteOkToRead->GetHandle()));
            }
            continue;
        }
        if (eossts == OS_STS_BUSY)
        {
            eossts = BusyAgain(a_pimpl, a_pimpl->m_i32BusyRetries, &busystreak);
            if (eossts != OS_STS_SUCCESS)
            {
                OS_LOG(OS_LOG_WARNING, eossts == OS_STS_BUSY ? "Retry %d for the busy RingBuffer.Write()"
                                                             : "Retry %d for the busy RingBuffer.Write(): the peer ended",
                       busystreak.i32Delayed - 1);
                *a_pu32Written = u32Written;
                return OS_STS_FAILURE;
            }
            continue;
        }
        if (eossts != OS_STS_NOTFOUND)
        {
            OS_LOG(OS_LOG_WARNING, "RingBuffer.Write failed...");
            *a_pu32Written = u32Written;
            return OS_STS_FAILURE;
        }
        if (ringidle.LookAgain(0))
        {
            continue;
        }
        // Before this end sleeps on a full ring, a reader that sleeps too is woken.
        if (a_pimpl->m_possyncWriteOkToRead && poringbuffer->TakePeerSleeping())
        {
            OsPlatSyncNamedSignal(static_cast<int>(a_pimpl->m_possyncWriteOkToRead->GetHandle()));
        }
        // Full: wait for room (or the peer's end).
        eossts = SleepRing(a_pimpl, a_pimpl->m_possyncWriteOkToWrite, a_pimpl->m_possyncWriteCancel,
                           OS_PLATWAIT_INFINITE);
        if (eossts != OS_STS_SUCCESS)
        {
            *a_pu32Written = u32Written;
            return eossts;
        }
        ringidle.Woken();
    }
    *a_pu32Written = u32Written;
    return OS_STS_SUCCESS;
}

void OsSocketShmCancel(COsSocketImpl* a_pimpl)
{
    for (COsSync* possync : {a_pimpl->m_possyncReadCancel, a_pimpl->m_possyncWriteCancel})
    {
        if (possync)
        {
            possync->EventSet();
        }
    }
}

void OsSocketShmClose(COsSocketImpl* a_pimpl)
{
    COsSync** appossync[6] = {&a_pimpl->m_possyncReadOkToRead,  &a_pimpl->m_possyncReadOkToWrite,
                              &a_pimpl->m_possyncReadCancel,    &a_pimpl->m_possyncWriteOkToRead,
                              &a_pimpl->m_possyncWriteOkToWrite, &a_pimpl->m_possyncWriteCancel};
    for (COsSync** ppossync : appossync)
    {
        delete *ppossync;
        *ppossync = nullptr;
    }
    delete a_pimpl->m_poringbufferRead;
    delete a_pimpl->m_poringbufferWrite;
    a_pimpl->m_poringbufferRead = nullptr;
    a_pimpl->m_poringbufferWrite = nullptr;
    a_pimpl->m_szRingRead[0] = 0;
    a_pimpl->m_szRingWrite[0] = 0;
    a_pimpl->m_u64ProcessId = 0;
    a_pimpl->m_blShmCreator = false;
    if (a_pimpl->m_iShmPeerFd >= 0)
    {
        close(a_pimpl->m_iShmPeerFd);
        a_pimpl->m_iShmPeerFd = -1;
    }
}
