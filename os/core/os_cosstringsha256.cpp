// SHA-256 of a buffer, written as 64 upper-case hexadecimal characters. The
// digest itself comes from the platform's cipher service (libcrypto).
#include "os_cosstringdigest.h"

#include "os_coslog.h"
#include "os_platcrypt.h"

// The size is checked first, so a short buffer is reported as too small even when another argument
// is bad. 65 bytes are needed: 64 digits and the terminator.
EOSSTS SStrSha256(char* a_szDst, uint32_t a_u32Dst, const void* a_pvData, int32_t a_i32Length)
{
    if (a_u32Dst <= 64)
    {
        OS_LOG(OS_LOG_WARNING, "Bad argument...");
        return OS_STS_BUFFERTOOSMALL;
    }
    // Null data is accepted with length 0, which asks for the digest of an empty input.
    if (!a_szDst || a_i32Length < 0 || (!a_pvData && a_i32Length > 0))
    {
        OS_LOG(OS_LOG_WARNING, "Bad argument...");
        return OS_STS_BADARGUMENT;
    }
    unsigned char au8Digest[32];
    if (!OsPlatDigestSha256(a_pvData, static_cast<size_t>(a_i32Length), au8Digest))
    {
        OS_LOG(OS_LOG_ERROR, "SHA-256 digest failed...");
        return OS_STS_FAILURE;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte gives two characters, the upper four bits first: 0xA7 becomes "A7".
    for (int i = 0; i < 32; ++i)
    {
        a_szDst[2 * i] = kHex[au8Digest[i] >> 4];
        a_szDst[2 * i + 1] = kHex[au8Digest[i] & 0x0F];
    }
    a_szDst[64] = '\0';
    return OS_STS_SUCCESS;
}
