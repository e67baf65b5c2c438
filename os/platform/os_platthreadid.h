// Kernel thread ids: the id the log prints and the tracker puts into the names
// of per-thread blocks, and whether a thread of this process still runs.
#pragma once

#include <cstdint>

// The calling thread's kernel id (gettid), cached per thread and taken
// afresh in a forked child.
uint64_t OsPlatThreadId();

// True while a thread with this id exists in this process. Linux hands ids
// out again quickly, so a true answer for an old id may name a newer thread.
bool OsPlatThreadIsAlive(uint64_t a_u64ThreadId);
