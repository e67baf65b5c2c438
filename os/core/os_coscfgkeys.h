// Internal tables of the configuration: the literal defaults.
#pragma once

#include <cstdint>

struct OsCfgDefault
{
    uint32_t u32Section;
    uint32_t u32Key;
    const char* szText;
};

// Ended by a row with a null text.
extern const OsCfgDefault g_aoscfgdefault[];
