// Synchronisation: spin locks on a 32-bit word.
#pragma once

#include "os_types.h"

#include <atomic>
#include <cstdint>

// A spin-lock word: 0 free, 1 taken. No owner, no recursion, no time-out.
using OsSpinWord = std::atomic<uint32_t>;
static_assert(OsSpinWord::is_always_lock_free);

// Takes the word by an atomic change from 0 to 1, yielding between attempts.
void OsSpinLock(OsSpinWord* a_pu32Lock);
// One attempt: 0 taken, 4 busy.
EOSSTS OsSpinTryLock(OsSpinWord* a_pu32Lock);
// Releases the word by an atomic write of 0.
void OsSpinUnlock(OsSpinWord* a_pu32Lock);
