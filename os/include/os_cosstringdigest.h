// Digest and text-encryption helpers beside the bounded string functions:
// the SHA-256 digest of a buffer as 64 upper-case hexadecimal characters, and
// the encryption of a zero-terminated text under a pass phrase that the caller
// brings with each call (the MD5 hash of the pass phrase is the 128-bit key of
// RC4). No key or pass phrase is kept anywhere, and none is ever logged.
#pragma once

#include "os_types.h"

#include <cstdint>

// Size of the digest text, terminator included.
constexpr uint32_t OS_SHA256_TEXT_SIZE = 65;

// Writes the digest text of the data. 0; 2 when the destination size is 64 or
// less (nothing is written); 3 for a missing destination or data, or a
// negative length; 1 (logged, nothing written) when the cipher service
// cannot give the digest.
EOSSTS SStrSha256(char* a_szDst, uint32_t a_u32Dst, const void* a_pvData, int32_t a_i32Length);

// Encrypts the text and its terminator into a new tracked block whose length
// is the text's with its terminator raised to the next multiple of the block
// size (a whole further block when it already is one); the bytes behind the
// terminator stay zero and unencrypted. The caller releases the block with
// OS_MEM_FREE. 0, or 1 on failure. When the failure comes after the block was
// allocated, the block pointer holds it and releasing it falls to the caller;
// the length is written only on success.
EOSSTS SStrEncrypt(void** a_ppvBlock, uint32_t* a_pu32Length, const char* a_szText, const char* a_szPassPhrase,
                   uint32_t a_u32BlockSize);

// Decrypts the data into a new tracked block, which begins with the text and
// its terminator and is always followed by one more zero byte. The length
// received is the data length. 0, or 1 on failure (block pointer as above).
EOSSTS SStrDecrypt(void** a_ppvBlock, uint32_t* a_pu32Length, const void* a_pvData, uint32_t a_u32Length,
                   const char* a_szPassPhrase, uint32_t a_u32BlockSize);
