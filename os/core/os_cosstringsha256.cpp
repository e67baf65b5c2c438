// SHA-256 (FIPS 180-4) of a buffer, written as 64 upper-case hexadecimal
// characters. The working record lives on the stack for one call.
#include "os_cosstringdigest.h"

#include "os_coslog.h"

#include <cstring>

namespace
{
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

struct Sha256
{
    uint8_t au8Block[64];
    uint32_t u32Waiting;  // bytes waiting in the block
    uint64_t u64Bits;     // message bits already compressed
    uint32_t au32State[8];
};

inline uint32_t Rotr(uint32_t a_u32, int a_iBits)
{
    return (a_u32 >> a_iBits) | (a_u32 << (32 - a_iBits));
}

void Compress(Sha256& a_sha, const uint8_t* a_pu8Block)
{
    uint32_t au32W[64];
    for (int i = 0; i < 16; ++i)
    {
        au32W[i] = (static_cast<uint32_t>(a_pu8Block[4 * i]) << 24) |
                   (static_cast<uint32_t>(a_pu8Block[4 * i + 1]) << 16) |
                   (static_cast<uint32_t>(a_pu8Block[4 * i + 2]) << 8) | a_pu8Block[4 * i + 3];
    }
    for (int i = 16; i < 64; ++i)
    {
        const uint32_t u32S0 = Rotr(au32W[i - 15], 7) ^ Rotr(au32W[i - 15], 18) ^ (au32W[i - 15] >> 3);
        const uint32_t u32S1 = Rotr(au32W[i - 2], 17) ^ Rotr(au32W[i - 2], 19) ^ (au32W[i - 2] >> 10);
        au32W[i] = au32W[i - 16] + u32S0 + au32W[i - 7] + u32S1;
    }
    uint32_t a = a_sha.au32State[0], b = a_sha.au32State[1], c = a_sha.au32State[2], d = a_sha.au32State[3];
    uint32_t e = a_sha.au32State[4], f = a_sha.au32State[5], g = a_sha.au32State[6], h = a_sha.au32State[7];
    for (int i = 0; i < 64; ++i)
    {
        const uint32_t u32T1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + au32W[i];
        const uint32_t u32T2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + u32T1;
        d = c;
        c = b;
        b = a;
        a = u32T1 + u32T2;
    }
    a_sha.au32State[0] += a;
    a_sha.au32State[1] += b;
    a_sha.au32State[2] += c;
    a_sha.au32State[3] += d;
    a_sha.au32State[4] += e;
    a_sha.au32State[5] += f;
    a_sha.au32State[6] += g;
    a_sha.au32State[7] += h;
}

void Update(Sha256& a_sha, const uint8_t* a_pu8, size_t a_sizet)
{
    for (size_t sizet = 0; sizet < a_sizet; ++sizet)
    {
        a_sha.au8Block[a_sha.u32Waiting++] = a_pu8[sizet];
        if (a_sha.u32Waiting == 64)
        {
            Compress(a_sha, a_sha.au8Block);
            a_sha.u32Waiting = 0;
            a_sha.u64Bits += 512;
        }
    }
}

void Final(Sha256& a_sha, uint8_t a_au8Digest[32])
{
    const uint64_t u64Length = a_sha.u64Bits + 8ull * a_sha.u32Waiting;
    uint32_t u32 = a_sha.u32Waiting;
    a_sha.au8Block[u32++] = 0x80;
    // Fewer than 8 bytes left for the length: pad and compress one more block.
    if (u32 > 56)
    {
        std::memset(a_sha.au8Block + u32, 0, 64 - u32);
        Compress(a_sha, a_sha.au8Block);
        u32 = 0;
    }
    std::memset(a_sha.au8Block + u32, 0, 56 - u32);
    for (int i = 0; i < 8; ++i)
    {
        a_sha.au8Block[56 + i] = static_cast<uint8_t>(u64Length >> (56 - 8 * i));
    }
    Compress(a_sha, a_sha.au8Block);
    for (int i = 0; i < 8; ++i)
    {
        a_au8Digest[4 * i] = static_cast<uint8_t>(a_sha.au32State[i] >> 24);
        a_au8Digest[4 * i + 1] = static_cast<uint8_t>(a_sha.au32State[i] >> 16);
        a_au8Digest[4 * i + 2] = static_cast<uint8_t>(a_sha.au32State[i] >> 8);
        a_au8Digest[4 * i + 3] = static_cast<uint8_t>(a_sha.au32State[i]);
    }
}
} // namespace

EOSSTS SStrSha256(char* a_szDst, uint32_t a_u32Dst, const void* a_pvData, int32_t a_i32Length)
{
    if (a_u32Dst <= 64)
    {
        OS_LOG(OS_LOG_WARNING, "Bad argument...");
        return OS_STS_BUFFERTOOSMALL;
    }
    if (!a_szDst || a_i32Length < 0 || (!a_pvData && a_i32Length > 0))
    {
        OS_LOG(OS_LOG_WARNING, "Bad argument...");
        return OS_STS_BADARGUMENT;
    }
    Sha256 sha{};
    std::memcpy(sha.au32State, kInitial, sizeof(kInitial));
    Update(sha, static_cast<const uint8_t*>(a_pvData), static_cast<size_t>(a_i32Length));
    uint8_t au8Digest[32];
    Final(sha, au8Digest);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 32; ++i)
    {
        a_szDst[2 * i] = kHex[au8Digest[i] >> 4];
        a_szDst[2 * i + 1] = kHex[au8Digest[i] & 0x0F];
    }
    a_szDst[64] = '\0';
    return OS_STS_SUCCESS;
}
