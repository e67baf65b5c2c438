// Internal tables of the configuration: the literal defaults.
#pragma once

#include <cstddef>
#include <cstdint>

// One literal default: its item and where its text starts in the texts of
// the table. Offsets instead of pointers leave the table nothing for the
// loader to relocate at every start.
struct OsCfgDefault
{
    uint32_t u32Section;
    uint32_t u32Key;
    uint32_t u32Text;
};

// The literal defaults in table order, and their texts, each ended by a zero byte.
struct OsCfgDefaultTable
{
    const OsCfgDefault* aoscfgdefault;
    size_t sizetRows;
    const char* szTexts;
};
OsCfgDefaultTable OsCfgDefaults();
