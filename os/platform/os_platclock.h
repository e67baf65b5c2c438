// The clock and sleep seam of the platform layer. Sleeps of the services go
// through OsPlatSleepMs so that tests can shorten long fixed waits.
#pragma once

#include <cstdint>

// Sleeps the calling thread (milliseconds; 0 yields the processor).
void OsPlatSleepMs(uint32_t a_u32Milliseconds);

// Divides every later sleep by the factor (tests; 1 restores real time).
void OsPlatSleepSetDivisorForTest(uint32_t a_u32Divisor);

// The length a wait of that many milliseconds really lasts under the divisor
// above, for waits that are not sleeps (time-outs of a poll or a transfer);
// never 0 for a nonzero length.
uint32_t OsPlatSleepScaleMs(uint32_t a_u32Milliseconds);

// Monotonic nanoseconds (for counters and elapsed times).
int64_t OsPlatMonotonicNs();
