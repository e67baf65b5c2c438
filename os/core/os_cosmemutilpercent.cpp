// Percent coding: letters and digits stand for themselves, every other byte
// ("-", ".", "_" and "~" included) is "%" with two upper-case hexadecimal
// digits. The decoder takes digits of either case and copies anything that
// is not a complete escape unchanged.
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstringimpl.h"

#include <cstring>

namespace
{
constexpr const char kHex[] = "0123456789ABCDEF";

// Plain ranges keep the answer independent of the locale; bytes from 0x80 up are never letters
// here and so get escaped.
bool IsAlnum(uint8_t a_u8)
{
    return (a_u8 >= '0' && a_u8 <= '9') || (a_u8 >= 'A' && a_u8 <= 'Z') || (a_u8 >= 'a' && a_u8 <= 'z');
}

bool BadArgument(const void* a_pvDst, int32_t a_i32Dst, const void* a_pvSrc, int32_t a_i32Src)
{
    // A null source is accepted only with length 0; the destination must be non-null even then.
    if (!a_pvDst || a_i32Dst < 0 || a_i32Src < 0 || (!a_pvSrc && a_i32Src > 0))
    {
        OS_LOG(OS_LOG_ERROR, "bad argument...%p %d %p %d", a_pvDst, a_i32Dst, a_pvSrc, a_i32Src);
        return true;
    }
    return false;
}
} // namespace

EOSSTS COsMem::OsMemPercentDecode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const char* a_szSrc,
                                  int32_t a_i32Src)
{
    if (BadArgument(a_szDst, a_i32Dst, a_szSrc, a_i32Src))
    {
        return OS_STS_BADARGUMENT;
    }
    // Each step writes one byte for one or three read, so the source length is always enough. With
    // equal sizes and no escape the output fills the buffer without a terminating zero, so the
    // caller needs the count.
    if (a_i32Dst < a_i32Src)
    {
        OS_LOG(OS_LOG_ERROR, "destination is too small...%d %d", a_i32Dst, a_i32Src);
        return OS_STS_BUFFERTOOSMALL;
    }
    // This runs before the source is read, so the two buffers must not overlap.
    std::memset(a_szDst, 0, static_cast<size_t>(a_i32Dst));
    int32_t i32Out = 0;
    int32_t i32In = 0;
    while (i32In < a_i32Src)
    {
        int iHigh = -1;
        int iLow = -1;
        if (a_szSrc[i32In] == '%' && a_i32Src - i32In >= 3)
        {
            iHigh = SStrHexDigit(a_szSrc[i32In + 1]);
            iLow = SStrHexDigit(a_szSrc[i32In + 2]);
        }
        // "%41" gives 4 * 16 + 1 = 65, "A". In "%4G" the second digit fails, so only "%" is copied
        // and "4" and "G" are then read as ordinary characters.
        if (iHigh >= 0 && iLow >= 0)
        {
            a_szDst[i32Out++] = static_cast<char>(iHigh * 16 + iLow);
            i32In += 3;
        }
        else
        {
            a_szDst[i32Out++] = a_szSrc[i32In++];
        }
    }
    if (a_pi32Count)
    {
        *a_pi32Count = i32Out;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsMem::OsMemPercentEncode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const void* a_pvSrc,
                                  int32_t a_i32Src)
{
    if (BadArgument(a_szDst, a_i32Dst, a_pvSrc, a_i32Src))
    {
        return OS_STS_BADARGUMENT;
    }
    // Room is demanded for the worst case plus a terminator: 10 bytes need 31, even if all are
    // letters. The 64-bit product cannot overflow, as 3 * 800,000,000 would in 32 bits.
    if (static_cast<int64_t>(a_i32Dst) < 3 * static_cast<int64_t>(a_i32Src) + 1)
    {
        OS_LOG(OS_LOG_ERROR, "destination is too small...%d %d", a_i32Dst, a_i32Src);
        return OS_STS_BUFFERTOOSMALL;
    }
    std::memset(a_szDst, 0, static_cast<size_t>(a_i32Dst));
    const uint8_t* pu8Src = static_cast<const uint8_t*>(a_pvSrc);
    int32_t i32Out = 0;
    for (int32_t i32 = 0; i32 < a_i32Src; ++i32)
    {
        const uint8_t u8 = pu8Src[i32];
        if (IsAlnum(u8))
        {
            a_szDst[i32Out++] = static_cast<char>(u8);
            continue;
        }
        a_szDst[i32Out++] = '%';
        // High half first: "/" is 0x2F and becomes "%2F".
        a_szDst[i32Out++] = kHex[u8 >> 4];
        a_szDst[i32Out++] = kHex[u8 & 0x0F];
    }
    if (a_pi32Count)
    {
        *a_pi32Count = i32Out;
    }
    return OS_STS_SUCCESS;
}
