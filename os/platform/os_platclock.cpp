#include "os_platclock.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace
{
std::atomic<uint32_t> s_u32SleepDivisor{1};
}

void OsPlatSleepMs(uint32_t a_u32Milliseconds)
{
    uint32_t u32Divisor = s_u32SleepDivisor.load();
    uint32_t u32Ms = a_u32Milliseconds / (u32Divisor ? u32Divisor : 1);
    if (u32Ms == 0)
    {
        sched_yield();
        return;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(u32Ms / 1000);
    ts.tv_nsec = static_cast<long>(u32Ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

void OsPlatSleepSetDivisorForTest(uint32_t a_u32Divisor)
{
    s_u32SleepDivisor.store(a_u32Divisor ? a_u32Divisor : 1);
}

uint32_t OsPlatSleepScaleMs(uint32_t a_u32Milliseconds)
{
    uint32_t u32Divisor = s_u32SleepDivisor.load();
    uint32_t u32Ms = a_u32Milliseconds / (u32Divisor ? u32Divisor : 1);
    return (u32Ms == 0 && a_u32Milliseconds != 0) ? 1 : u32Ms;
}

int64_t OsPlatMonotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
