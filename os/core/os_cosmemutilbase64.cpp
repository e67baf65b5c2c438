// Base64 in the URL- and file-name-safe alphabet ("-" and "_" for 62 and 63)
// with "=" as pad character. Texts of this kind travel in URLs, JSON and XML.
#include "os_cosmemutil.h"

#include "os_coslog.h"
#include "os_cosmem.h"

#include <cstring>

namespace
{
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of every byte in the alphabet, -1 for the others.
struct Base64Values
{
    int8_t ai8[256];
    constexpr Base64Values() : ai8()
    {
        for (int i = 0; i < 256; ++i)
        {
            ai8[i] = -1;
        }
        for (int i = 0; i < 64; ++i)
        {
            ai8[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
        }
    }
};
constexpr Base64Values kValues;
} // namespace

EOSSTS COsMem::OsMemBase64Encode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const void* a_pvSrc,
                                 int32_t a_i32Src)
{
    if (!a_szDst || a_i32Dst <= 0 || !a_pi32Count || !a_pvSrc || a_i32Src < 0)
    {
        OS_LOG(OS_LOG_ERROR, "bad argument...");
        return OS_STS_FAILURE;
    }
    std::memset(a_szDst, 0, static_cast<size_t>(a_i32Dst));
    *a_pi32Count = 0;
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_pvSrc);
    int32_t i32Out = 0;
    int32_t i32In = 0;
    // Every group of four characters, the padded last one included, needs
    // room for itself and a terminating zero.
    while (i32In < a_i32Src)
    {
        if (i32Out + 4 >= a_i32Dst)
        {
            OS_LOG(OS_LOG_ERROR, "destination overflow...%d %d", a_i32Dst, a_i32Src);
            return OS_STS_FAILURE;
        }
        const int32_t i32Left = a_i32Src - i32In;
        const uint32_t u32B0 = pu8[i32In];
        const uint32_t u32B1 = i32Left > 1 ? pu8[i32In + 1] : 0;
        const uint32_t u32B2 = i32Left > 2 ? pu8[i32In + 2] : 0;
        a_szDst[i32Out] = kAlphabet[u32B0 >> 2];
        a_szDst[i32Out + 1] = kAlphabet[((u32B0 & 0x03) << 4) | (u32B1 >> 4)];
        a_szDst[i32Out + 2] = i32Left > 1 ? kAlphabet[((u32B1 & 0x0F) << 2) | (u32B2 >> 6)] : '=';
        a_szDst[i32Out + 3] = i32Left > 2 ? kAlphabet[u32B2 & 0x3F] : '=';
        i32Out += 4;
        i32In += 3;
    }
    *a_pi32Count = i32Out;
    return OS_STS_SUCCESS;
}

EOSSTS OsMemBase64Decode(void* a_pvDst, int32_t a_i32Dst, int32_t* a_pi32Count, const char* a_szSrc,
                         int32_t a_i32Src)
{
    if (!a_pvDst || a_i32Dst <= 0 || !a_pi32Count || !a_szSrc || a_i32Src < 0)
    {
        OS_LOG(OS_LOG_ERROR, "bad argument...%p %d %p %p", a_pvDst, a_i32Dst, static_cast<void*>(a_pi32Count),
               static_cast<const void*>(a_szSrc));
        return OS_STS_FAILURE;
    }
    if (a_i32Src % 4)
    {
        // The text of this message is the one peers and readers know.
        OS_LOG(OS_LOG_ERROR, "a_iSrc is not a multiple of 3...%d", a_i32Src);
        return OS_STS_FAILURE;
    }
    uint8_t* pu8Dst = static_cast<uint8_t*>(a_pvDst);
    std::memset(pu8Dst, 0, static_cast<size_t>(a_i32Dst));
    *a_pi32Count = 0;

    // i32Done counts the complete bytes; the next byte may already hold its
    // leading bits, which are stored only inside the destination.
    int32_t i32Done = 0;
    auto Lead = [&](uint32_t a_u32Bits) {
        if (i32Done < a_i32Dst)
        {
            pu8Dst[i32Done] = static_cast<uint8_t>(a_u32Bits);
        }
    };
    auto Complete = [&](uint32_t a_u32Bits) {
        if (i32Done >= a_i32Dst)
        {
            OS_LOG(OS_LOG_ERROR, "destination overflow...%d %d", a_i32Dst, a_i32Src);
            return false;
        }
        pu8Dst[i32Done++] |= static_cast<uint8_t>(a_u32Bits);
        return true;
    };
    for (int32_t i32 = 0; i32 < a_i32Src; ++i32)
    {
        const uint8_t u8Char = static_cast<uint8_t>(a_szSrc[i32]);
        if (u8Char == '=')
        {
            break;
        }
        const int iValue = kValues.ai8[u8Char];
        if (iValue < 0)
        {
            OS_LOG(OS_LOG_ERROR, "illegal character...Base64-%d", u8Char);
            return OS_STS_FAILURE;
        }
        const uint32_t u32 = static_cast<uint32_t>(iValue);
        bool blOk = true;
        switch (i32 % 4)
        {
        case 0:
            Lead(u32 << 2);
            break;
        case 1:
            blOk = Complete(u32 >> 4);
            Lead((u32 & 0x0F) << 4);
            break;
        case 2:
            blOk = Complete(u32 >> 2);
            Lead((u32 & 0x03) << 6);
            break;
        default:
            blOk = Complete(u32);
            break;
        }
        if (!blOk)
        {
            return OS_STS_FAILURE;
        }
    }
    *a_pi32Count = i32Done;
    return OS_STS_SUCCESS;
}
