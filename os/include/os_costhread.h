// Threads and child processes.
#pragma once

#include "os_types.h"

#include <cstdint>

// Binds the calling thread to the processors of the mask (bit n: processor n).
EOSSTS OsThreadSetAffinity(uint64_t a_u64Mask);
