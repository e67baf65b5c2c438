#include "os_platidentity.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace
{
std::mutex s_mutexIdentity;
std::optional<OsPlatIdentity> s_oidentityOverride;
// The first reading of the tracer in this process: -1 before it, else 0 or 1.
std::atomic<int> s_iTracedFirst{-1};

bool ReadTracerPidNow()
{
    FILE* pfile = std::fopen("/proc/self/status", "re");
    if (!pfile)
    {
        return false;
    }
    char szLine[256];
    bool blTraced = false;
    while (std::fgets(szLine, sizeof(szLine), pfile))
    {
        if (std::strncmp(szLine, "TracerPid:", 10) == 0)
        {
            blTraced = std::strtol(szLine + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(pfile);
    return blTraced;
}

bool ReadTracerPid()
{
    bool blTraced = ReadTracerPidNow();
    int iUnknown = -1;
    s_iTracedFirst.compare_exchange_strong(iUnknown, blTraced ? 1 : 0);
    return blTraced;
}
} // namespace

bool OsPlatIsDebuggerPresent()
{
    {
        std::lock_guard<std::mutex> lock(s_mutexIdentity);
        if (s_oidentityOverride)
        {
            return s_oidentityOverride->blDebuggerPresent;
        }
    }
    return ReadTracerPid();
}

OsPlatIdentity OsPlatIdentityGet()
{
    {
        std::lock_guard<std::mutex> lock(s_mutexIdentity);
        if (s_oidentityOverride)
        {
            return *s_oidentityOverride;
        }
    }
    OsPlatIdentity identity{};
    identity.u32PlatformCode = 1;
    identity.u32VersionCode = 18;
    identity.u32ProductType = OS_PLAT_PRODUCT_WORKSTATION;
    identity.u32SessionId = 1;
    identity.u32IntegrityLevel = OS_PLAT_INTEGRITY_MEDIUM;
    identity.blServiceProcess = false;
    identity.blImageAcquisitionHost = false;
    // The identity is asked for often (version checks run in loops): it
    // carries the first reading of the tracer in the process (a live answer
    // of OsPlatIsDebuggerPresent may have made it); OsPlatIsDebuggerPresent
    // answers live.
    if (s_iTracedFirst.load() < 0)
    {
        ReadTracerPid();
    }
    identity.blDebuggerPresent = s_iTracedFirst.load() == 1;
    return identity;
}

void OsPlatIdentitySetForTest(const OsPlatIdentity* a_posplatidentity)
{
    std::lock_guard<std::mutex> lock(s_mutexIdentity);
    if (a_posplatidentity)
    {
        s_oidentityOverride = *a_posplatidentity;
    }
    else
    {
        s_oidentityOverride.reset();
    }
}
