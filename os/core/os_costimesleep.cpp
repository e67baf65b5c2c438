// Sleeps, the seconds clock and the high-resolution counter.
#include "os_costime.h"

#include "os_platclock.h"

#include <time.h>

int64_t OsTimeNow()
{
    return static_cast<int64_t>(time(nullptr));
}

int32_t OsSleep(int32_t a_i32Milliseconds, const char*, int)
{
    // The caller's position identifies the sleep in traces; it changes nothing.
    if (a_i32Milliseconds >= 0)
    {
        OsPlatSleepMs(static_cast<uint32_t>(a_i32Milliseconds));
    }
    return a_i32Milliseconds;
}

int64_t OsPerfCounter()
{
    return OsPlatMonotonicNs();
}

int64_t OsPerfFrequency()
{
    return 1000000000LL;
}

double OsPerfElapsed(int64_t a_i64Start)
{
    return static_cast<double>(OsPerfCounter() - a_i64Start) / static_cast<double>(OsPerfFrequency());
}
