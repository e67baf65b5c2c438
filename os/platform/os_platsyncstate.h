// What the units of the platform's events and mutexes share: the per-object
// state behind OsPlatSync, the layout of a named object's files and the
// bounded lock attempts every named object uses.
#pragma once

#include "os_platsync.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// The holder record of a named mutex, in its shared-memory segment.
struct OsPlatMutexRecord
{
    uint64_t u64Magic;
    uint64_t u64Tag;  // the tag the mutex file names, so that only this segment matches
    uint64_t u64Held; // nonzero from a take to the matching release
};

// An unnamed event's counts, four 16-bit fields of one word changed without
// a lock, so that no setter holds a lock across its system call (a waiter it
// wakes would block on that lock at once). The eventfd is blocking, and
// nobody reads it without a signal counted for them, so that a lone waiter
// can sleep in read() and take its signal with the same system call:
//   signals  given to the eventfd and free for any waiter to take;
//   claimed  taken off "signals" by a thread that has not read it out yet;
//   sleepers threads blocked in read() that no set has served yet (a set
//            serves one first: its signal is read by one of them);
//   waiters  threads whose wait polls the event.
constexpr int OS_PLATSYNC_SIGNALS = 0;
constexpr int OS_PLATSYNC_CLAIMED = 16;
constexpr int OS_PLATSYNC_SLEEPERS = 32;
constexpr int OS_PLATSYNC_WAITERS = 48;

struct OsPlatSyncState
{
    std::mutex mutex;        // orders sets, takes and waiter counts of a named object
    std::atomic<uint64_t> u64Local{0}; // unnamed event: its counts (above)
    uint64_t u64Slots = 0;   // named event: waiter slots that this object's waiters hold
    OsPlatMutexRecord* posplatmutexrecord = nullptr; // named mutex: the attached record
};

// Bytes of the companion lock file: byte 0 carries every holder's shared
// lock, byte 1 a setter's exclusive lock, and each waiter of a named event
// holds one byte of the slot range.
constexpr off_t OS_PLATSYNC_LIVE_BYTE = 0;
constexpr off_t OS_PLATSYNC_SET_BYTE = 1;
constexpr off_t OS_PLATSYNC_SLOT_BASE = 64;
constexpr uint32_t OS_PLATSYNC_SLOTS = 64;

// The longest a named object waits for a lock that another process holds
// during an open, a close or a set: those holders keep it for a few system calls.
constexpr int64_t OS_PLATSYNC_BRIEF_MS = 1000;

int64_t OsPlatSyncNowMs();
// Sleeps the next step of a back-off (1, 2, 4, 8, then 10 ms), never past
// the deadline.
void OsPlatSyncBackOff(int* a_piStep, int64_t a_i64DeadlineMs);
// Takes an open-file-description lock on the range, trying again until the
// time-out (0: one attempt); F_UNLCK releases it. False with errno EAGAIN
// when another holder kept it, another errno on failure.
bool OsPlatSyncLockRange(int a_iFd, short a_sType, off_t a_offStart, off_t a_offLength, int64_t a_i64TimeoutMs);
// Takes the mutex, waiting up to the time-out (OS_PLATWAIT_INFINITE never
// ends): as OsPlatSyncMutexTryLock, ETIMEDOUT when the time ran out.
int OsPlatSyncMutexLockFor(OsPlatSync* a_posplatsync, uint32_t a_u32TimeoutMs);
