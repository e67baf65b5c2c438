// Putting the machine to sleep with a wake-up time. The steps go through a
// backend: the real one programs the RTC wake alarm and writes the sleep
// state; tests install one that records what would have been done.
#pragma once

#include <cstdint>

struct OsPlatPowerBackend
{
    // Arms the wake-up at that time (seconds since 1970, UTC).
    bool (*pfnSetWake)(int64_t a_i64WakeUtc);
    // Suspends to memory, or hibernates to disk.
    bool (*pfnSuspend)(bool a_blHibernate);
    // The hybrid shutdown (hibernate image, then power off).
    bool (*pfnHybrid)();
    // Lets the machine settle before the caller goes on.
    void (*pfnSettle)();
};

// The backend in force: the replacement when one is set, else the real one.
const OsPlatPowerBackend& OsPlatPowerBackendGet();
// Replaces the backend (a copy is kept); null restores the real one.
void OsPlatPowerBackendSet(const OsPlatPowerBackend* a_pbackend);
