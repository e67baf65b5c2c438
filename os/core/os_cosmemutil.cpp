// Byte-level routines beside the tracker: byte-pair swap, the XOR encoding of
// text lists, the byte sum, the Internet checksum, heap validation on demand
// and the bounded pattern search.
#include "os_cosmemutil.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"

#include <bit>
#include <cstring>

void OsMemSwab(void* a_pvDst, const void* a_pvSrc, int32_t a_i32Length)
{
    if (a_i32Length <= 0 || !a_pvDst || !a_pvSrc)
    {
        return;
    }
    uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
    const uint8_t* pu8Src = static_cast<const uint8_t*>(a_pvSrc);
    int32_t i32Pairs = a_i32Length / 2;
    for (int32_t i32 = 0; i32 < i32Pairs; ++i32)
    {
        // Both bytes are read before either is written: the buffers may be one.
        uint8_t u8First = pu8Src[2 * i32];
        uint8_t u8Second = pu8Src[2 * i32 + 1];
        pu8Dst[2 * i32] = u8Second;
        pu8Dst[2 * i32 + 1] = u8First;
    }
    // An odd last byte has no partner inside the length and stays as it is.
    if (a_i32Length % 2)
    {
        pu8Dst[a_i32Length - 1] = pu8Src[a_i32Length - 1];
    }
}

EOSSTS OsMemXorEncode(uint8_t* a_pu8Buffer, int32_t a_i32Size)
{
    if (!a_pu8Buffer || a_i32Size < 2)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorEncode bad argument...%p %d", static_cast<void*>(a_pu8Buffer),
               a_i32Size);
        return OS_STS_FAILURE;
    }
    // The list ends at its first two zero bytes in a row.
    int32_t i32List = 0;
    while (i32List + 1 < a_i32Size && !(a_pu8Buffer[i32List] == 0 && a_pu8Buffer[i32List + 1] == 0))
    {
        ++i32List;
    }
    if (i32List + 1 >= a_i32Size)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorEncode list not terminated...%d", a_i32Size);
        return OS_STS_FAILURE;
    }
    // Key, encoded bytes, end marker and a zero; one more zero while the
    // marker lies below position 54.
    int32_t i32Marker = i32List + 1;
    int32_t i32Needed = i32Marker + (i32Marker < 54 ? 3 : 2);
    if (i32Needed > a_i32Size)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorEncode buffer too small...%d %d", a_i32Size, i32Needed);
        return OS_STS_BUFFERTOOSMALL;
    }
    // The key is the smallest value from 1 up that the list does not use, so
    // that no encoded byte is zero.
    bool ablUsed[256] = {};
    for (int32_t i32 = 0; i32 < i32List; ++i32)
    {
        ablUsed[a_pu8Buffer[i32]] = true;
    }
    int iKey = 1;
    while (iKey < 256 && ablUsed[iKey])
    {
        ++iKey;
    }
    if (iKey == 256)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorEncode no free key...%d", i32List);
        return OS_STS_FAILURE;
    }
    const uint8_t u8Key = static_cast<uint8_t>(iKey);
    // The encoded bytes sit one position later than the list's: go backwards.
    for (int32_t i32 = i32List - 1; i32 >= 0; --i32)
    {
        a_pu8Buffer[i32 + 1] = a_pu8Buffer[i32] ^ u8Key;
    }
    a_pu8Buffer[0] = u8Key;
    a_pu8Buffer[i32Marker] = u8Key;
    a_pu8Buffer[i32Marker + 1] = 0;
    if (i32Marker < 54)
    {
        a_pu8Buffer[i32Marker + 2] = 0;
    }
    return OS_STS_SUCCESS;
}

int32_t OsMemXorDecode(uint8_t* a_pu8Buffer, int32_t a_i32Size)
{
    if (!a_pu8Buffer || a_i32Size < 2)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorDecode bad argument...%p %d", static_cast<void*>(a_pu8Buffer),
               a_i32Size);
        return 0;
    }
    if (a_pu8Buffer[1] == 0)
    {
        a_pu8Buffer[0] = 0;
        return 1;
    }
    const void* pvZero = std::memchr(a_pu8Buffer + 1, 0, static_cast<size_t>(a_i32Size - 1));
    if (!pvZero)
    {
        OS_LOG(OS_LOG_ERROR, "mem>>> OsMemXorDecode form not terminated...%d", a_i32Size);
        return 0;
    }
    const int32_t i32Zero = static_cast<int32_t>(static_cast<const uint8_t*>(pvZero) - a_pu8Buffer);
    const uint8_t u8Key = a_pu8Buffer[0];
    for (int32_t i32 = 1; i32 < i32Zero; ++i32)
    {
        a_pu8Buffer[i32 - 1] = a_pu8Buffer[i32] ^ u8Key;
    }
    // The end marker decodes to the first of the list's two final zeros.
    a_pu8Buffer[i32Zero - 1] = 0;
    return i32Zero;
}

uint32_t OsMemByteSum(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Accumulator)
{
    if (!a_pu32Accumulator)
    {
        return 0;
    }
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    uint32_t u32Sum = *a_pu32Accumulator;
    for (uint32_t u32 = 0; pu8 && u32 < a_u32Length; ++u32)
    {
        u32Sum += pu8[u32];
    }
    *a_pu32Accumulator = u32Sum;
    uint32_t u32Fold = (u32Sum & 0xFFFF) + (u32Sum >> 16);
    return (u32Fold & 0xFFFF) + (u32Fold >> 16);
}

namespace
{
// Sum of the data as little-endian 16-bit words (a final odd byte as 0..255),
// exact in 64 bits. Eight bytes at a time: two lanes of 32 bits per half-word
// position, which cannot overflow within one round of 65,536 steps.
uint64_t WordSum(const uint8_t* a_pu8, size_t a_sizet)
{
    uint64_t u64Total = 0;
    while (a_sizet >= 8)
    {
        size_t sizetSteps = a_sizet / 8;
        if (sizetSteps > 65536)
        {
            sizetSteps = 65536;
        }
        uint64_t u64Even = 0; // words at byte offsets 0 and 4
        uint64_t u64Odd = 0;  // words at byte offsets 2 and 6
        for (size_t sizet = 0; sizet < sizetSteps; ++sizet)
        {
            uint64_t u64;
            std::memcpy(&u64, a_pu8 + 8 * sizet, 8);
            if constexpr (std::endian::native == std::endian::big)
            {
                u64 = __builtin_bswap64(u64);
            }
            u64Even += u64 & 0x0000FFFF0000FFFFull;
            u64Odd += (u64 >> 16) & 0x0000FFFF0000FFFFull;
        }
        u64Total += (u64Even & 0xFFFFFFFF) + (u64Even >> 32) + (u64Odd & 0xFFFFFFFF) + (u64Odd >> 32);
        a_pu8 += 8 * sizetSteps;
        a_sizet -= 8 * sizetSteps;
    }
    for (; a_sizet >= 2; a_pu8 += 2, a_sizet -= 2)
    {
        u64Total += static_cast<uint32_t>(a_pu8[0]) | (static_cast<uint32_t>(a_pu8[1]) << 8);
    }
    if (a_sizet)
    {
        u64Total += a_pu8[0];
    }
    return u64Total;
}
} // namespace

uint32_t COsMem::OsMemChecksum(const void* a_pvData, int32_t a_i32Length)
{
    if (!a_pvData || a_i32Length <= 0)
    {
        return 0;
    }
    uint64_t u64Sum = WordSum(static_cast<const uint8_t*>(a_pvData), static_cast<size_t>(a_i32Length));
    // Beyond 128 KiB the word sum outgrows 32 bits: fold the carries back in
    // (2^32 is 1 modulo 65,535), so that the low 16 bits stay the checksum.
    while (u64Sum >> 32)
    {
        u64Sum = (u64Sum & 0xFFFFFFFF) + (u64Sum >> 32);
    }
    uint32_t u32Sum = static_cast<uint32_t>(u64Sum);
    uint32_t u32T = (u32Sum >> 16) + (u32Sum & 0xFFFF);
    uint32_t u32U = u32T + (u32T >> 16);
    return ~u32U;
}

int32_t OsMemHeapValidate(const char* a_szFile, int a_iLine)
{
    if (!g_poslog || !(g_poslog->GetDebug() & OS_LOG_DEBUGBIT_HEAPCHECK))
    {
        return 1;
    }
    // The runtime heap offers no walk of its own here; what can be checked is
    // the tracker through which every block passes.
    COsMemImpl* pimpl = g_posmem ? g_posmem->m_posmemimpl : nullptr;
    if (!pimpl)
    {
        return 1;
    }
    pimpl->Lock();
    bool blValid = pimpl->Validate();
    pimpl->Unlock();
    if (!blValid)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> HeapValidate failed...");
        COsLog::Printf(g_poslog, a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> The error occurred here...");
    }
    return 1;
}

uint64_t OsMemSearch(const void* a_pvData, uint64_t a_u64Start, uint64_t a_u64End, const void* a_pvPattern,
                     uint64_t a_u64Pattern)
{
    constexpr uint64_t kNone = ~0ull;
    if (!a_pvData || !a_pvPattern || static_cast<int64_t>(a_u64Start) < 0 || a_u64Start >= a_u64End ||
        a_u64Pattern == 0 || a_u64Pattern > a_u64End - a_u64Start)
    {
        return kNone;
    }
    const uint8_t* pu8Data = static_cast<const uint8_t*>(a_pvData);
    const uint8_t* pu8Pattern = static_cast<const uint8_t*>(a_pvPattern);
    const uint64_t u64Last = a_u64End - a_u64Pattern; // last candidate
    uint64_t u64 = a_u64Start;
    while (u64 <= u64Last)
    {
        const void* pvFirst = std::memchr(pu8Data + u64, pu8Pattern[0], static_cast<size_t>(u64Last - u64 + 1));
        if (!pvFirst)
        {
            break;
        }
        u64 = static_cast<uint64_t>(static_cast<const uint8_t*>(pvFirst) - pu8Data);
        if (std::memcmp(pu8Data + u64, pu8Pattern, static_cast<size_t>(a_u64Pattern)) == 0)
        {
            return u64;
        }
        ++u64;
    }
    return kNone;
}
