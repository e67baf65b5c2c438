// Events, mutexes, process watches and the one wait over all of them.
//
// Wait design. Everything a thread can wait for is a file descriptor that
// poll() reports readable once it is signalled, so that one wait covers local
// events, named events, a watched process and the caller's own descriptors
// (sockets, the shared-memory channel's files):
//   - an unnamed event is an eventfd; set writes 1, a wake reads it back to 0;
//   - a named event is a FIFO in the machine-wide folder (OsPlatSyncFolder);
//     set writes one byte (a full pipe is already set), a wake drains it
//     without blocking, so one waiter wins a burst of sets (auto-reset) and
//     the others poll again with the time left;
//   - a watched process is a pidfd, readable once the process has ended;
//   - a named mutex is a robust, process-shared, recursive pthread mutex in a
//     small file of the same folder. It cannot be polled: a wait that mixes
//     it with descriptors takes it in 10-ms slices between polls. A holder
//     that dies leaves it "abandoned": the next taker owns it and is told so.
// A named object lives while a process holds it: every holder keeps a shared
// open-file-description lock on the companion "<name>.lock" file. Open finds
// an object only when another holder's lock is there, a creator that finds
// no holder starts the object afresh, and the last holder to close removes
// its files. Names get the "Global\" prefix and "\" and "/" become "_".
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

enum eosplatsynckind : int32_t
{
    OS_PLATSYNC_NONE = 0,
    OS_PLATSYNC_EVENT = 1,
    OS_PLATSYNC_MUTEX = 2,
};

// One event or mutex. Plain data: copy only while it is closed.
struct OsPlatSync
{
    eosplatsynckind eKind = OS_PLATSYNC_NONE;
    int iFd = -1;                      // eventfd or FIFO of an event; the file of a mutex
    int iLockFd = -1;                  // companion lock file of a named object
    pthread_mutex_t* pmutex = nullptr; // the mapped mutex
    char szName[256] = {};             // file name of a named object in the folder, without suffix
};

enum eosplatsyncresult : int32_t
{
    OS_PLATSYNC_OK = 0,
    OS_PLATSYNC_NOTFOUND = 1, // no live object of that name and kind
    OS_PLATSYNC_FAILED = 2,   // the last error tells why
};

// The machine-wide folder of named objects ("/dev/shm/tqv-sync"), created
// world-writable with the sticky bit on first use.
const char* OsPlatSyncFolder();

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
// Paths of a named object's files (lock file and FIFO or mutex file).
bool OsPlatSyncPaths(const OsPlatSync* a_posplatsync, char* a_szLock, size_t a_sizetLock, char* a_szObject,
                     size_t a_sizetObject);
// Closes the object; the last holder of a named object removes its files.
void OsPlatSyncClose(OsPlatSync* a_posplatsync);

bool OsPlatSyncEventSet(const OsPlatSync* a_posplatsync);
// Takes the signal when there is one: true when the event was set.
bool OsPlatSyncEventConsume(const OsPlatSync* a_posplatsync);

// One attempt at the mutex: 0 taken, EOWNERDEAD taken after its holder died
// (made consistent again), EBUSY held elsewhere, another errno on failure.
int OsPlatSyncMutexTryLock(const OsPlatSync* a_posplatsync);
// False when the calling thread does not hold it.
bool OsPlatSyncMutexUnlock(const OsPlatSync* a_posplatsync);

// A pidfd for the process (-1 and the last error set when it cannot be watched).
int OsPlatProcessWatchOpen(uint64_t a_u64ProcessId);

// One member of a wait: a plain descriptor that counts as signalled while it
// is readable (socket, pidfd, pipe), or an event (its signal is taken by the
// wake) or a mutex (taken by the wake).
struct OsPlatWaitItem
{
    int iFd = -1;
    const OsPlatSync* posplatsync = nullptr;
};

constexpr uint32_t OS_PLATWAIT_INFINITE = 0xFFFFFFFFu;
constexpr int OS_PLATWAIT_TIMEOUT = -1;
constexpr int OS_PLATWAIT_FAILED = -2;

// Waits until one item is signalled and returns its index (the lowest of
// several), OS_PLATWAIT_TIMEOUT, or OS_PLATWAIT_FAILED (last error set). A
// zero time-out only looks. *a_pblAbandoned tells that the item is a mutex
// whose previous holder died; it is held by the caller now.
int OsPlatWaitAny(const OsPlatWaitItem* a_aosplatwaititem, size_t a_sizetItems, uint32_t a_u32TimeoutMs,
                  bool* a_pblAbandoned);
