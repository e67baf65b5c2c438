// Locks on open files that belong to the open file description, as on
// Windows: two descriptors of one process exclude each other, and closing
// another descriptor of the same file drops nothing. Byte ranges use
// open-file-description locks (never classic process-owned locks); the
// whole-file share lock that emulates share modes uses flock(2), which is
// independent of the byte-range locks.
#pragma once

#include <cstdint>

enum eosplatlock : int
{
    OS_PLATLOCK_TAKEN = 0,
    OS_PLATLOCK_BUSY = 1,  // held through another open file description
    OS_PLATLOCK_ERROR = 2, // errno tells why
};

// One attempt, never waits. Exclusive needs a writable descriptor, shared a readable one.
eosplatlock OsPlatFileLockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length, bool a_blExclusive);
// Releases the range (a range not held is not an error).
bool OsPlatFileUnlockRange(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length);

// The whole-file share lock: exclusive for an opener that shares nothing, shared otherwise.
eosplatlock OsPlatFileShareLock(int a_iFd, bool a_blExclusive);

// Whether another open file description holds a lock on the range that would
// keep an exclusive lock out: OS_PLATLOCK_BUSY when one does, TAKEN when none.
eosplatlock OsPlatFileLockQuery(int a_iFd, uint64_t a_u64Offset, uint64_t a_u64Length);
