// The options every helper program of the tests takes:
//
//   --item KEY=VALUE   a configuration item of the main section, set after the
//                      services started (roots, SystemDirectory, ...)
//   --registry DIR     the registry store's root
//   --sleepdivisor N   the platform layer's sleeps are shortened by this factor
#pragma once

#include "os_coscfg.h"
#include "os_platclock.h"
#include "os_platregistry.h"

#include <cstdlib>
#include <cstring>

// Takes one option and its value: false when the option is none of these.
// The configuration keeps the value's address, so the value must live as
// long as the program (an argument of main does).
inline bool TqvHelperOption(const char* a_szOption, const char* a_szValue)
{
    const char* szEqual = std::strchr(a_szValue, '=');
    if (std::strcmp(a_szOption, "--item") == 0 && szEqual)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, static_cast<uint32_t>(std::strtoul(a_szValue, nullptr, 10)), szEqual + 1);
        return true;
    }
    if (std::strcmp(a_szOption, "--registry") == 0)
    {
        OsPlatRegistrySetRoot(a_szValue);
        return true;
    }
    if (std::strcmp(a_szOption, "--sleepdivisor") == 0)
    {
        OsPlatSleepSetDivisorForTest(static_cast<uint32_t>(std::strtoul(a_szValue, nullptr, 10)));
        return true;
    }
    return false;
}
