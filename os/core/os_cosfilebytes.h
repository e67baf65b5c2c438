// Helpers of the file formats the services write (containers, split
// streams, packages): little-endian fields stored and read byte by byte, so
// that neither the host's byte order nor the alignment of the buffer
// matters, and the page-granular tracked buffers that hold their data.
#pragma once

#include "os_cosmem.h"

#include <cstdint>

// A zero-filled buffer of committed pages from the calling source position; null on failure.
#define OS_FILE_BUFFER_ALLOC(bytes) \
    static_cast<uint8_t*>(OsMemAlloc((bytes), __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1, nullptr))
// Releases such a buffer; a null one is left alone.
#define OS_FILE_BUFFER_FREE(block)                                                \
    do                                                                            \
    {                                                                             \
        if (block)                                                                \
        {                                                                         \
            OsMemFree((block), __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1); \
        }                                                                         \
    } while (0)

inline void OsBytesPutU32(uint8_t* a_pu8, uint32_t a_u32)
{
    for (int i = 0; i < 4; ++i)
    {
        a_pu8[i] = static_cast<uint8_t>(a_u32 >> (8 * i));
    }
}

inline void OsBytesPutU64(uint8_t* a_pu8, uint64_t a_u64)
{
    for (int i = 0; i < 8; ++i)
    {
        a_pu8[i] = static_cast<uint8_t>(a_u64 >> (8 * i));
    }
}

inline uint32_t OsBytesGetU32(const uint8_t* a_pu8)
{
    return static_cast<uint32_t>(a_pu8[0]) | static_cast<uint32_t>(a_pu8[1]) << 8 |
           static_cast<uint32_t>(a_pu8[2]) << 16 | static_cast<uint32_t>(a_pu8[3]) << 24;
}

inline uint64_t OsBytesGetU64(const uint8_t* a_pu8)
{
    return static_cast<uint64_t>(OsBytesGetU32(a_pu8)) | static_cast<uint64_t>(OsBytesGetU32(a_pu8 + 4)) << 32;
}
