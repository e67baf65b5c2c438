// Test helper: waiting until another thread of this process blocks.
#pragma once

#include <sys/types.h>

// Waits (at most 5 s) until the thread of this process sleeps in the kernel
// (state S in its stat line): blocked in a wait, not on its way to one.
bool TqvWaitUntilSleeping(pid_t a_tid);
