// Where the configuration takes the brand text of the program's module from.
#pragma once

#include <cstddef>

// Copies the module's "BRAND" text into the buffer and returns its full
// length (0 when the module carries none).
using OsCfgBrandReader = size_t (*)(char* a_szOut, size_t a_sizetOut);

// Installs the reader (null: no brand text).
void OsCfgSetBrandReader(OsCfgBrandReader a_pfnReader);
