// The cipher service and the SHA-256 digest through OpenSSL's libcrypto. RC4 lives in the library's
// "legacy" provider; it is loaded into a library context of the session's
// own, so that the process-wide default context stays as every other user of
// the library expects it.
#include "os_platcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <new>

struct OsPlatCrypt
{
    OSSL_LIB_CTX* plibctx = nullptr;
    OSSL_PROVIDER* pproviderDefault = nullptr;
    OSSL_PROVIDER* pproviderLegacy = nullptr;
    EVP_MD* pmd = nullptr;
    EVP_MD_CTX* pmdctx = nullptr;
    EVP_CIPHER* pcipher = nullptr;
    EVP_CIPHER_CTX* pcipherctx = nullptr;
};

namespace
{
std::atomic<int> s_iFailStep{OS_PLATCRYPT_STEP_NONE};

bool Failing(eosplatcryptstep a_eosplatcryptstep)
{
    return s_iFailStep.load() == a_eosplatcryptstep;
}

constexpr int kKeyBytes = 16; // 128 bits: the whole MD5 value
} // namespace

OsPlatCrypt* OsPlatCryptAcquire()
{
    if (Failing(OS_PLATCRYPT_STEP_ACQUIRE))
    {
        return nullptr;
    }
    OsPlatCrypt* posplatcrypt = new (std::nothrow) OsPlatCrypt();
    if (!posplatcrypt)
    {
        return nullptr;
    }
    posplatcrypt->plibctx = OSSL_LIB_CTX_new();
    if (posplatcrypt->plibctx)
    {
        posplatcrypt->pproviderDefault = OSSL_PROVIDER_load(posplatcrypt->plibctx, "default");
        posplatcrypt->pproviderLegacy = OSSL_PROVIDER_load(posplatcrypt->plibctx, "legacy");
    }
    if (!posplatcrypt->pproviderDefault || !posplatcrypt->pproviderLegacy)
    {
        OsPlatCryptRelease(posplatcrypt);
        return nullptr;
    }
    return posplatcrypt;
}

bool OsPlatCryptHashCreate(OsPlatCrypt* a_posplatcrypt)
{
    if (!a_posplatcrypt || Failing(OS_PLATCRYPT_STEP_HASHCREATE))
    {
        return false;
    }
    a_posplatcrypt->pmd = EVP_MD_fetch(a_posplatcrypt->plibctx, "MD5", nullptr);
    a_posplatcrypt->pmdctx = a_posplatcrypt->pmd ? EVP_MD_CTX_new() : nullptr;
    return a_posplatcrypt->pmdctx && EVP_DigestInit_ex2(a_posplatcrypt->pmdctx, a_posplatcrypt->pmd, nullptr) == 1;
}

bool OsPlatCryptHashData(OsPlatCrypt* a_posplatcrypt, const void* a_pvData, size_t a_sizetData)
{
    if (!a_posplatcrypt || !a_posplatcrypt->pmdctx || Failing(OS_PLATCRYPT_STEP_HASHDATA))
    {
        return false;
    }
    return EVP_DigestUpdate(a_posplatcrypt->pmdctx, a_pvData, a_sizetData) == 1;
}

bool OsPlatCryptDeriveKey(OsPlatCrypt* a_posplatcrypt)
{
    if (!a_posplatcrypt || !a_posplatcrypt->pmdctx || Failing(OS_PLATCRYPT_STEP_DERIVEKEY))
    {
        return false;
    }
    unsigned char au8Key[EVP_MAX_MD_SIZE];
    unsigned int uKey = 0;
    bool blOk = EVP_DigestFinal_ex(a_posplatcrypt->pmdctx, au8Key, &uKey) == 1 && uKey == kKeyBytes;
    if (blOk)
    {
        a_posplatcrypt->pcipher = EVP_CIPHER_fetch(a_posplatcrypt->plibctx, "RC4", nullptr);
        a_posplatcrypt->pcipherctx = a_posplatcrypt->pcipher ? EVP_CIPHER_CTX_new() : nullptr;
        blOk = a_posplatcrypt->pcipherctx && EVP_CIPHER_get_key_length(a_posplatcrypt->pcipher) == kKeyBytes &&
               EVP_CipherInit_ex2(a_posplatcrypt->pcipherctx, a_posplatcrypt->pcipher, au8Key, nullptr, 1, nullptr) ==
                   1;
    }
    OPENSSL_cleanse(au8Key, sizeof(au8Key));
    return blOk;
}

bool OsPlatCryptApply(OsPlatCrypt* a_posplatcrypt, void* a_pvData, size_t a_sizetData)
{
    if (!a_posplatcrypt || !a_posplatcrypt->pcipherctx || Failing(OS_PLATCRYPT_STEP_APPLY))
    {
        return false;
    }
    unsigned char* pu8 = static_cast<unsigned char*>(a_pvData);
    // The cipher takes int lengths: feed large buffers in pieces.
    while (a_sizetData > 0)
    {
        const int iPiece = a_sizetData > (1u << 30) ? (1 << 30) : static_cast<int>(a_sizetData);
        int iOut = 0;
        if (EVP_CipherUpdate(a_posplatcrypt->pcipherctx, pu8, &iOut, pu8, iPiece) != 1 || iOut != iPiece)
        {
            return false;
        }
        pu8 += iPiece;
        a_sizetData -= static_cast<size_t>(iPiece);
    }
    return true;
}

void OsPlatCryptRelease(OsPlatCrypt* a_posplatcrypt)
{
    if (!a_posplatcrypt)
    {
        return;
    }
    EVP_CIPHER_CTX_free(a_posplatcrypt->pcipherctx); // the key schedule is wiped with it
    EVP_CIPHER_free(a_posplatcrypt->pcipher);
    EVP_MD_CTX_free(a_posplatcrypt->pmdctx);
    EVP_MD_free(a_posplatcrypt->pmd);
    if (a_posplatcrypt->pproviderLegacy)
    {
        OSSL_PROVIDER_unload(a_posplatcrypt->pproviderLegacy);
    }
    if (a_posplatcrypt->pproviderDefault)
    {
        OSSL_PROVIDER_unload(a_posplatcrypt->pproviderDefault);
    }
    OSSL_LIB_CTX_free(a_posplatcrypt->plibctx);
    delete a_posplatcrypt;
}

bool OsPlatDigestSha256(const void* a_pvData, size_t a_sizetData, unsigned char a_au8Digest[32])
{
    if (Failing(OS_PLATCRYPT_STEP_DIGEST))
    {
        return false;
    }
    // An empty message may come without a buffer; the library wants one.
    static const unsigned char s_u8Empty = 0;
    unsigned int uDigest = 0;
    return EVP_Digest(a_sizetData ? a_pvData : &s_u8Empty, a_sizetData, a_au8Digest, &uDigest, EVP_sha256(),
                      nullptr) == 1 &&
           uDigest == 32;
}

void OsPlatCryptFailStepSet(eosplatcryptstep a_eosplatcryptstep)
{
    s_iFailStep.store(a_eosplatcryptstep);
}
