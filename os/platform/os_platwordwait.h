// Sleeping on a word of memory: the kernel's wait and wake on a 32-bit word
// private to the process (a futex), for locks whose waiters should leave the
// processor instead of spinning or yielding in a loop.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps while the word holds the value. Returns at once when it does not,
// on a wake, or for no reason (the caller looks at the word again).
void OsPlatWordWait(std::atomic<uint32_t>* a_pu32Word, uint32_t a_u32Value);
// Wakes one thread sleeping on the word.
void OsPlatWordWakeOne(std::atomic<uint32_t>* a_pu32Word);
