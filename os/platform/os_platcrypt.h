// The cipher service of the text-encryption helpers: an MD5 hash of a pass
// phrase, a 128-bit RC4 key derived from that hash value (the 16 hash bytes
// are the key) and RC4 over a buffer in place. The steps are separate so that
// a caller can report the one that failed; each session has its own library
// context, hash and key, and nothing is shared between sessions. Beside it,
// the SHA-256 digest of the string helpers, in one call.
#pragma once

#include <cstddef>

struct OsPlatCrypt;

// A new session, or null when the cipher service is not at hand.
OsPlatCrypt* OsPlatCryptAcquire();
// Starts the MD5 hash of the session.
bool OsPlatCryptHashCreate(OsPlatCrypt* a_posplatcrypt);
bool OsPlatCryptHashData(OsPlatCrypt* a_posplatcrypt, const void* a_pvData, size_t a_sizetData);
// Finishes the hash and makes the RC4 key of it (the hash value is wiped).
bool OsPlatCryptDeriveKey(OsPlatCrypt* a_posplatcrypt);
// Encrypts or decrypts (RC4 is its own inverse) the bytes in place, from the
// start of the key stream.
bool OsPlatCryptApply(OsPlatCrypt* a_posplatcrypt, void* a_pvData, size_t a_sizetData);
// Releases the key, the hash and the context, in that order (null is fine).
void OsPlatCryptRelease(OsPlatCrypt* a_posplatcrypt);

// The SHA-256 value of the bytes (32 bytes into a_au8Digest), through the
// library's default context; no session is needed. False when the library
// cannot give it.
bool OsPlatDigestSha256(const void* a_pvData, size_t a_sizetData, unsigned char a_au8Digest[32]);

// Steps of a session (and the digest), for the test seam below.
enum eosplatcryptstep : int
{
    OS_PLATCRYPT_STEP_NONE = 0,
    OS_PLATCRYPT_STEP_ACQUIRE = 1,
    OS_PLATCRYPT_STEP_HASHCREATE = 2,
    OS_PLATCRYPT_STEP_HASHDATA = 3,
    OS_PLATCRYPT_STEP_DERIVEKEY = 4,
    OS_PLATCRYPT_STEP_APPLY = 5,
    OS_PLATCRYPT_STEP_DIGEST = 6,
};

// Tests only: makes that step of every later session (or digest) fail (NONE
// restores).
void OsPlatCryptFailStepSet(eosplatcryptstep a_eosplatcryptstep);
