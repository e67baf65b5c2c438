// The 16-bit one's-complement checksum as the plain loop computes it, the
// reference of the checksum tests and benchmark, and the random data they
// feed it. Header only, so that the benchmarks can use it too.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// Little-endian 16-bit words into a 32-bit sum, a final odd byte as 0..255,
// two folds and the complement of all 32 bits.
inline uint32_t TqvPlainChecksum(const uint8_t* a_pu8, int32_t a_i32Length)
{
    uint32_t u32Sum = 0;
    int32_t i32 = 0;
    for (; i32 + 1 < a_i32Length; i32 += 2)
    {
        u32Sum += static_cast<uint32_t>(a_pu8[i32]) | (static_cast<uint32_t>(a_pu8[i32 + 1]) << 8);
    }
    if (i32 < a_i32Length)
    {
        u32Sum += a_pu8[i32];
    }
    uint32_t u32T = (u32Sum >> 16) + (u32Sum & 0xFFFF);
    return ~(u32T + (u32T >> 16));
}

// The same pseudo-random bytes for the same seed.
inline std::vector<uint8_t> TqvRandomBytes(size_t a_sizet, uint32_t a_u32Seed)
{
    std::mt19937 rng(a_u32Seed);
    std::vector<uint8_t> v(a_sizet);
    for (uint8_t& u8 : v)
    {
        u8 = static_cast<uint8_t>(rng());
    }
    return v;
}
