// Events, mutexes, process watches and the one wait over all of them.
//
// Wait design. Everything a thread can wait for is a file descriptor that
// poll() reports readable once it is signalled, so that one wait covers local
// events, named events, a watched process and the caller's own descriptors
// (sockets, the shared-memory channel's files):
//   - an unnamed event is an eventfd counting the signals not yet taken;
//   - a named event is a FIFO in the machine-wide folder (OsPlatSyncFolder)
//     holding one byte per signal not yet taken;
//   - a watched process is a pidfd, readable once the process has ended;
//   - a named mutex is an open-file-description write lock on byte 0 of its
//     file "<name>.mutex", held by the kernel and dropped by it when the
//     holder's process ends. It cannot be polled: a wait that mixes it with
//     descriptors tries it between polls.
// Events reset themselves: a wake takes one signal. A set adds a signal only
// while there are fewer signals than waiters plus one, so that a set while a
// waiter is blocked releases that waiter and the next set leaves the event
// set, while sets with nobody waiting leave it set once. Waiters of a named
// event count themselves by holding a write lock on one byte of a slot range
// of the companion lock file, which the kernel drops when a waiter dies.
//
// Abandoned mutexes. A holder record (one word: held or free) lives in a
// System V shared-memory segment whose id and tag the mutex file names; the
// taker marks it held after taking the lock, the holder marks it free before
// releasing it. A taker that finds it marked held took over from a holder
// that ended without releasing. The segment has a fixed size that nobody can
// shrink, so another user who writes the file or the record can at worst
// fake or hide an abandoned report, never make this process fault; the lock
// itself is the kernel's. Taking and releasing the mutex costs one system
// call each; the recursion count is kept in the object.
//
// Lifetime. A named object lives while a process holds it: every holder keeps
// a shared open-file-description lock on byte 0 of the companion "<name>.lock"
// file. Open finds an object only when another holder's lock is there, a
// creator that finds no holder starts the object afresh, and the last holder
// to close removes its files. Names get the "Global\" prefix and "\" and "/"
// become "_".
//
// The folder. Every name is resolved relative to the folder opened without
// following a link and checked first: a folder that is not owned by root or
// by this user, or that others may write without the sticky bit, is refused
// (OS_PLATSYNC_REFUSED), so nothing is created, truncated or removed through
// a folder another user controls. No open waits without a time-out for a lock
// that another process holds.
#pragma once

#include <cstddef>
#include <cstdint>

enum eosplatsynckind : int32_t
{
    OS_PLATSYNC_NONE = 0,
    OS_PLATSYNC_EVENT = 1,
    OS_PLATSYNC_MUTEX = 2,
};

struct OsPlatSyncState;

// One event or mutex. Plain data: copy only while it is closed. One thread
// at a time takes or releases a given mutex object; events may be set and
// waited for from any thread.
struct OsPlatSync
{
    eosplatsynckind eKind = OS_PLATSYNC_NONE;
    int iFd = -1;                        // eventfd or FIFO of an event; the file of a mutex
    int iLockFd = -1;                    // companion lock file of a named object
    OsPlatSyncState* pstate = nullptr;   // counters of an event; holder record of a mutex
    uint32_t u32Held = 0;                // how often this object holds its mutex
    char szName[256] = {};               // file name of a named object in the folder, without suffix
};

enum eosplatsyncresult : int32_t
{
    OS_PLATSYNC_OK = 0,
    OS_PLATSYNC_NOTFOUND = 1, // no live object of that name and kind
    OS_PLATSYNC_FAILED = 2,   // the last error tells why
    OS_PLATSYNC_REFUSED = 3,  // the folder is not trusted (see above)
};

// The machine-wide folder of named objects ("/dev/shm/tqv-sync"), created
// world-writable with the sticky bit on first use.
const char* OsPlatSyncFolder();
// Test seam: puts the folder elsewhere (nullptr: back to the default).
void OsPlatSyncSetFolder(const char* a_szFolder);

// The file name a platform name maps to ("Global\x/y" -> "Global_x_y"); false
// when it does not fit.
bool OsPlatSyncMapName(const char* a_szName, char* a_szOut, size_t a_sizetOut);

// An unnamed auto-reset event.
eosplatsyncresult OsPlatSyncEventCreateLocal(OsPlatSync* a_posplatsync);
// Creates the named object or opens the live one of that name (then
// *a_pblExisted is true). a_u32Mode is the mode of created files (0: 0600).
eosplatsyncresult OsPlatSyncCreateNamed(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName,
                                        uint32_t a_u32Mode, bool* a_pblExisted);
// Opens a live named object; never creates one.
eosplatsyncresult OsPlatSyncOpenNamed(OsPlatSync* a_posplatsync, eosplatsynckind a_eKind, const char* a_szName);
// Closes the object; the last holder of a named object removes its files.
void OsPlatSyncClose(OsPlatSync* a_posplatsync);

bool OsPlatSyncEventSet(const OsPlatSync* a_posplatsync);
// Takes one signal when there is one: true when the event was set.
bool OsPlatSyncEventConsume(const OsPlatSync* a_posplatsync);
// Takes every signal.
void OsPlatSyncEventReset(const OsPlatSync* a_posplatsync);

// A named event's signal given or taken through its descriptor (the handle
// of the event), without the waiter count: for callers that keep their own
// record, in memory they share, of whether a waiter sleeps on the event. A
// signal given with nobody waiting stays until a later wait takes it. Both
// return false on failure (a full pipe counts as given); the take also when
// there was no signal.
bool OsPlatSyncNamedSignal(int a_iFd);
bool OsPlatSyncNamedTake(int a_iFd);

// One attempt at the mutex: 0 taken, EOWNERDEAD taken after its holder ended
// without releasing it, EBUSY held elsewhere, another errno on failure. The
// object that holds it already takes it again.
int OsPlatSyncMutexTryLock(OsPlatSync* a_posplatsync);
// False when the object does not hold it.
bool OsPlatSyncMutexUnlock(OsPlatSync* a_posplatsync);

// A pidfd for the process (-1 and the last error set when it cannot be watched).
int OsPlatProcessWatchOpen(uint64_t a_u64ProcessId);

// One step of a wait that spins on memory: tells the processor so (it saves
// power and lets the other hardware thread of the core run).
inline void OsPlatSyncCpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// One member of a wait: a plain descriptor that counts as signalled while it
// is readable (socket, pidfd, pipe), or an event (its signal is taken by the
// wake) or a mutex (taken by the wake).
struct OsPlatWaitItem
{
    int iFd = -1;
    OsPlatSync* posplatsync = nullptr;
};

constexpr uint32_t OS_PLATWAIT_INFINITE = 0xFFFFFFFFu;
constexpr int OS_PLATWAIT_TIMEOUT = -1;
constexpr int OS_PLATWAIT_FAILED = -2;

// Waits until one item is signalled and returns its index (the lowest of
// several), OS_PLATWAIT_TIMEOUT, or OS_PLATWAIT_FAILED (last error set). A
// zero time-out only looks. *a_pblAbandoned tells that the item is a mutex
// whose previous holder ended without releasing it; it is held by the caller now.
int OsPlatWaitAny(const OsPlatWaitItem* a_aosplatwaititem, size_t a_sizetItems, uint32_t a_u32TimeoutMs,
                  bool* a_pblAbandoned);
