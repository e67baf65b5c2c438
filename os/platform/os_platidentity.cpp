#include "os_platidentity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace
{
std::mutex s_mutexIdentity;
std::optional<OsPlatIdentity> s_oidentityOverride;

bool ReadTracerPid()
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
    // The identity is asked for often (version checks run in loops): the
    // tracer is read once; OsPlatIsDebuggerPresent answers live.
    static const bool s_blTracedAtFirstUse = ReadTracerPid();
    identity.blDebuggerPresent = s_blTracedAtFirstUse;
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
