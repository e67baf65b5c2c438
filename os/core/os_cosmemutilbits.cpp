// Bit fields: setting, copying and displaying runs of bits, bit 0 of a byte
// being its most significant bit. Whole bytes are filled or copied when the
// offsets and the count allow it; otherwise the run goes bit by bit.
#include "os_cosmemutil.h"

#include "os_coslog.h"
#include "os_cosstring.h"

#include <cstring>

namespace
{
// True when the run of bits lies inside a buffer of that many bytes, without
// overflowing on the way.
bool RunInside(uint64_t a_u64Size, uint64_t a_u64Offset, uint64_t a_u64Count)
{
    const uint64_t u64Bits = (a_u64Size > (~0ull >> 3)) ? ~0ull : a_u64Size * 8;
    return a_u64Offset <= u64Bits && a_u64Count <= u64Bits - a_u64Offset;
}

inline bool GetBit(const uint8_t* a_pu8, uint64_t a_u64Bit)
{
    return a_pu8[a_u64Bit / 8] & (0x80u >> (a_u64Bit % 8));
}

inline void PutBit(uint8_t* a_pu8, uint64_t a_u64Bit, bool a_blSet)
{
    const uint8_t u8Mask = static_cast<uint8_t>(0x80u >> (a_u64Bit % 8));
    a_pu8[a_u64Bit / 8] = a_blSet ? (a_pu8[a_u64Bit / 8] | u8Mask) : (a_pu8[a_u64Bit / 8] & ~u8Mask);
}

int Low(uint64_t a_u64)
{
    return static_cast<int>(static_cast<uint32_t>(a_u64));
}

int High(uint64_t a_u64)
{
    return static_cast<int>(static_cast<uint32_t>(a_u64 >> 32));
}

// Positions shown per group of display lines: with a blank behind every eight
// and the prefix, a line stays inside its 1,024-byte buffer.
constexpr uint64_t kDisplayChunk = 896;
constexpr const char kDisplayPrefix[] = "dspbits>>> ";
} // namespace

EOSSTS OsMemSetBits(void* a_pvDst, uint64_t a_u64Size, uint64_t a_u64Offset, uint64_t a_u64Count, uint8_t a_u8Value)
{
    if (!a_pvDst || a_u64Size == 0 || a_u64Count == 0 || !RunInside(a_u64Size, a_u64Offset, a_u64Count))
    {
        OS_LOG(OS_LOG_WARNING, "OsMemCpyBits failed...%p %d %d %d %d", a_pvDst, Low(a_u64Size), High(a_u64Size),
               Low(a_u64Offset), High(a_u64Offset));
        return OS_STS_FAILURE;
    }
    uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
    if (a_u64Offset % 8 == 0 && a_u64Count % 8 == 0)
    {
        std::memset(pu8Dst + a_u64Offset / 8, a_u8Value ? 0xFF : 0x00, static_cast<size_t>(a_u64Count / 8));
        return OS_STS_SUCCESS;
    }
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64)
    {
        PutBit(pu8Dst, a_u64Offset + u64, a_u8Value != 0);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemCpyBits(void* a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstOffset, const void* a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcOffset, uint64_t a_u64Count)
{
    if (!a_pvDst || !a_pvSrc || a_u64DstSize == 0 || a_u64SrcSize == 0 || a_u64Count == 0 ||
        !RunInside(a_u64SrcSize, a_u64SrcOffset, a_u64Count) || !RunInside(a_u64DstSize, a_u64DstOffset, a_u64Count))
    {
        // The arguments in order (low halves), then the high halves of the
        // two offsets, the usual cause of a run outside its buffer.
        OS_LOG(OS_LOG_WARNING, "OsMemCpyBits failed...%p %d %d %p %d %d %d %d %d", a_pvDst, Low(a_u64DstSize),
               Low(a_u64DstOffset), a_pvSrc, Low(a_u64SrcSize), Low(a_u64SrcOffset), Low(a_u64Count),
               High(a_u64DstOffset), High(a_u64SrcOffset));
        return OS_STS_FAILURE;
    }
    uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
    const uint8_t* pu8Src = static_cast<const uint8_t*>(a_pvSrc);
    if (a_u64DstOffset % 8 == 0 && a_u64SrcOffset % 8 == 0 && a_u64Count % 8 == 0)
    {
        std::memmove(pu8Dst + a_u64DstOffset / 8, pu8Src + a_u64SrcOffset / 8, static_cast<size_t>(a_u64Count / 8));
        return OS_STS_SUCCESS;
    }
    // Overlapping runs in one buffer: when the destination run starts behind
    // the source run, copy from the end so that no source bit is overwritten
    // before it is read.
    const uintptr_t uptrDst = reinterpret_cast<uintptr_t>(pu8Dst) + a_u64DstOffset / 8;
    const uintptr_t uptrSrc = reinterpret_cast<uintptr_t>(pu8Src) + a_u64SrcOffset / 8;
    const bool blBackwards = uptrDst > uptrSrc || (uptrDst == uptrSrc && a_u64DstOffset % 8 > a_u64SrcOffset % 8);
    for (uint64_t u64 = 0; u64 < a_u64Count; ++u64)
    {
        const uint64_t u64Bit = blBackwards ? a_u64Count - 1 - u64 : u64;
        PutBit(pu8Dst, a_u64DstOffset + u64Bit, GetBit(pu8Src, a_u64SrcOffset + u64Bit));
    }
    return OS_STS_SUCCESS;
}

EOSSTS OsMemDspBits(const void* a_pvData, uint64_t a_u64Size, uint64_t a_u64Offset, uint64_t a_u64Count,
                    uint8_t a_u8Ruler)
{
    if (!a_pvData || a_u64Size == 0 || !RunInside(a_u64Size, a_u64Offset, a_u64Count))
    {
        OS_LOG(OS_LOG_WARNING, "OsMemCpyBits failed...%p %d %d %d %d", a_pvData, Low(a_u64Size), Low(a_u64Offset),
               Low(a_u64Count), a_u8Ruler);
        return OS_STS_FAILURE;
    }
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvData);
    // A count of 0 shows everything from the offset to the end.
    const uint64_t u64Count = a_u64Count ? a_u64Count : a_u64Size * 8 - a_u64Offset;

    // One line: the prefix, then one character per position with a blank
    // behind every eighth.
    auto Line = [&](uint64_t a_u64First, uint64_t a_u64Last, auto a_fnChar) {
        char szLine[1024];
        SStrCpy(szLine, sizeof(szLine), kDisplayPrefix);
        size_t sizetLength = sizeof(kDisplayPrefix) - 1;
        for (uint64_t u64 = a_u64First; u64 < a_u64Last; ++u64)
        {
            szLine[sizetLength++] = a_fnChar(u64);
            if ((u64 + 1) % 8 == 0)
            {
                szLine[sizetLength++] = ' ';
            }
        }
        szLine[sizetLength] = '\0';
        OS_LOG(OS_LOG_ERROR, "%s", szLine);
    };
    auto Digit = [](uint64_t a_u64) { return static_cast<char>('0' + a_u64 % 10); };

    for (uint64_t u64First = 0; u64First < u64Count; u64First += kDisplayChunk)
    {
        const uint64_t u64Last = (u64Count - u64First > kDisplayChunk) ? u64First + kDisplayChunk : u64Count;
        if (a_u8Ruler)
        {
            if (u64Count >= 100)
            {
                Line(u64First, u64Last, [&](uint64_t a_u64) { return Digit(a_u64 / 100); });
            }
            if (u64Count >= 10)
            {
                Line(u64First, u64Last, [&](uint64_t a_u64) { return Digit(a_u64 / 10); });
            }
            Line(u64First, u64Last, [&](uint64_t a_u64) { return Digit(a_u64); });
            Line(u64First, u64Last, [](uint64_t) { return '~'; });
        }
        Line(u64First, u64Last, [&](uint64_t a_u64) { return GetBit(pu8, a_u64Offset + a_u64) ? '1' : '0'; });
    }
    return OS_STS_SUCCESS;
}
