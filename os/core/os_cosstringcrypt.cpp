// Encryption of a text under the caller's pass phrase: the MD5 hash of the
// pass phrase is the 128-bit RC4 key, through the platform's cipher service.
// Every call has its own session, released on every road out. The pass phrase
// is never logged.
#include "os_cosstringdigest.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platcrypt.h"

#include <cstring>

namespace
{
// Opens a session keyed by the pass phrase, logging the step that failed.
OsPlatCrypt* OpenKeyed(const char* a_szPassPhrase)
{
    OsPlatCrypt* posplatcrypt = OsPlatCryptAcquire();
    if (!posplatcrypt)
    {
        OS_LOG(OS_LOG_ERROR, "CryptAcquireContext failed...");
        return nullptr;
    }
    bool blOk = false;
    if (!OsPlatCryptHashCreate(posplatcrypt))
    {
        OS_LOG(OS_LOG_ERROR, "CryptCreateHash failed...");
    }
    else if (!OsPlatCryptHashData(posplatcrypt, a_szPassPhrase, std::strlen(a_szPassPhrase)))
    {
        OS_LOG(OS_LOG_ERROR, "CryptHashData failed...");
    }
    else if (!OsPlatCryptDeriveKey(posplatcrypt))
    {
        OS_LOG(OS_LOG_ERROR, "CryptDeriveKey failed...");
    }
    else
    {
        blOk = true;
    }
    if (!blOk)
    {
        OsPlatCryptRelease(posplatcrypt);
        return nullptr;
    }
    return posplatcrypt;
}

bool Empty(const char* a_sz)
{
    return !a_sz || !a_sz[0];
}

// Allocates the caller's block (zero-filled), copies the bytes into it and
// runs the cipher over them in place. The block goes to the caller even when
// the cipher fails; the session is released in every case.
bool CipherIntoBlock(OsPlatCrypt* a_posplatcrypt, void** a_ppvBlock, size_t a_sizetBlock, const void* a_pvData,
                     size_t a_sizetData, const char* a_szFailure)
{
    bool blOk = false;
    void* pvBlock = OsMemAlloc(a_sizetBlock, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1, nullptr);
    *a_ppvBlock = pvBlock;
    if (!pvBlock)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    }
    else
    {
        std::memcpy(pvBlock, a_pvData, a_sizetData);
        blOk = OsPlatCryptApply(a_posplatcrypt, pvBlock, a_sizetData);
        if (!blOk)
        {
            OS_LOG(OS_LOG_ERROR, "%s", a_szFailure);
        }
    }
    OsPlatCryptRelease(a_posplatcrypt);
    return blOk;
}
} // namespace

EOSSTS SStrEncrypt(void** a_ppvBlock, uint32_t* a_pu32Length, const char* a_szText, const char* a_szPassPhrase,
                   uint32_t a_u32BlockSize)
{
    if (!a_ppvBlock || !a_pu32Length || Empty(a_szText) || Empty(a_szPassPhrase) || a_u32BlockSize == 0)
    {
        OS_LOG(OS_LOG_ERROR, "Bad argument...");
        return OS_STS_FAILURE;
    }
    // The text with its terminator, raised to the next multiple of the block
    // size: a whole further block when it already is one.
    const uint64_t u64Plain = static_cast<uint64_t>(std::strlen(a_szText)) + 1;
    const uint64_t u64Block = u64Plain + (a_u32BlockSize - u64Plain % a_u32BlockSize);
    if (u64Block > UINT32_MAX)
    {
        OS_LOG(OS_LOG_ERROR, "Bad argument...");
        return OS_STS_FAILURE;
    }
    OsPlatCrypt* posplatcrypt = OpenKeyed(a_szPassPhrase);
    if (!posplatcrypt)
    {
        return OS_STS_FAILURE;
    }
    // The tail behind the terminator stays zero and is not encrypted.
    if (!CipherIntoBlock(posplatcrypt, a_ppvBlock, static_cast<size_t>(u64Block), a_szText,
                         static_cast<size_t>(u64Plain), "CryptEncrypt failed..."))
    {
        return OS_STS_FAILURE;
    }
    *a_pu32Length = static_cast<uint32_t>(u64Block);
    return OS_STS_SUCCESS;
}

EOSSTS SStrDecrypt(void** a_ppvBlock, uint32_t* a_pu32Length, const void* a_pvData, uint32_t a_u32Length,
                   const char* a_szPassPhrase, uint32_t a_u32BlockSize)
{
    if (!a_ppvBlock || !a_pu32Length || !a_pvData || a_u32Length == 0 || Empty(a_szPassPhrase) ||
        a_u32BlockSize == 0)
    {
        OS_LOG(OS_LOG_ERROR, "Bad argument...");
        return OS_STS_FAILURE;
    }
    OsPlatCrypt* posplatcrypt = OpenKeyed(a_szPassPhrase);
    if (!posplatcrypt)
    {
        return OS_STS_FAILURE;
    }
    // Room for the whole data, whatever its length, and a zero behind it, so
    // that even data that was no encrypted text reads as a terminated text.
    if (!CipherIntoBlock(posplatcrypt, a_ppvBlock, static_cast<size_t>(a_u32Length) + 1, a_pvData, a_u32Length,
                         "CryptDecrypt failed..."))
    {
        return OS_STS_FAILURE;
    }
    *a_pu32Length = a_u32Length;
    return OS_STS_SUCCESS;
}
