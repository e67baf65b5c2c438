// Stateless byte-level routines beside the memory tracker: byte-pair swap,
// 16-bit sums, the XOR encoding of zero-separated text lists, a bounded
// pattern search, bit fields, heap validation on demand and Base64 decoding.
// The checksum, Base64 encoding and percent coding are static members of
// COsMem (os_cosmem.h). None of them allocates; failures are logged and
// returned.
//
// Bit addressing: sizes are in bytes, offsets and counts in bits. Bit k lies
// in byte k / 8 under the mask 0x80 >> (k % 8): bit 0 of a byte is its most
// significant bit, and a run goes from there to the least significant bit and
// on into the next byte.
#pragma once

#include "os_types.h"

#include <cstdint>

// Copies the length in bytes with the two bytes of every pair exchanged;
// source and destination may be the same buffer. With an odd length the last
// byte is copied as it is. A length of 0 or less does nothing.
void OsMemSwab(void* a_pvDst, const void* a_pvSrc, int32_t a_i32Length);

// Replaces, in place, the text list in the buffer (zero-terminated texts and
// one more zero) by its encoded form: a key byte that occurs nowhere in the
// list, the list's bytes XORed with the key, the key as end marker and a zero
// (and one more zero while the marker's position is below 54). The encoded
// form needs the list's length before its two final zeros plus 4 bytes.
// 0; 1 when the list has no two final zeros inside the buffer or uses every
// byte value from 1 to 255; 2 when the buffer lacks the room.
EOSSTS OsMemXorEncode(uint8_t* a_pu8Buffer, int32_t a_i32Size);
// Restores the list in place and answers the position of the zero byte that
// ended the encoded form (the list's length before its two final zeros plus 2),
// or 1 when the form is empty (position 1 holds a zero); 0, with the buffer
// left as it was, when no zero ends the form inside the buffer.
int32_t OsMemXorDecode(uint8_t* a_pu8Buffer, int32_t a_i32Size);

// Adds every byte to the caller's accumulator, which keeps the unfolded sum so
// that pieces can be summed in turn, and answers it folded to 16 bits.
uint32_t OsMemByteSum(const void* a_pvData, uint32_t a_u32Length, uint32_t* a_pu32Accumulator);

// Under debug bit 0x200 validates the process-wide tracker and, at the first
// inconsistency, logs it at the caller's position. Always 1.
int32_t OsMemHeapValidate(const char* a_szFile, int a_iLine);

// Position of the first match of the pattern that lies wholly inside
// [start, end), or all ones.
uint64_t OsMemSearch(const void* a_pvData, uint64_t a_u64Start, uint64_t a_u64End, const void* a_pvPattern,
                     uint64_t a_u64Pattern);

// Sets (value not 0) or clears the bits. 0, or 1 when the run does not lie
// inside the buffer (nothing is written then).
EOSSTS OsMemSetBits(void* a_pvDst, uint64_t a_u64Size, uint64_t a_u64Offset, uint64_t a_u64Count, uint8_t a_u8Value);
// Copies a run of bits; the runs may overlap. 0, or 1 when a run does not lie
// inside its buffer (nothing is written then).
EOSSTS OsMemCpyBits(void* a_pvDst, uint64_t a_u64DstSize, uint64_t a_u64DstOffset, const void* a_pvSrc,
                    uint64_t a_u64SrcSize, uint64_t a_u64SrcOffset, uint64_t a_u64Count);
// Logs the bits as "dspbits>>> " lines (level 1), with ruler lines numbering
// the displayed positions when the flag is set; a count of 0 shows the bits
// from the offset to the end of the buffer. 0, or 1.
EOSSTS OsMemDspBits(const void* a_pvData, uint64_t a_u64Size, uint64_t a_u64Offset, uint64_t a_u64Count,
                    uint8_t a_u8Ruler);

// Decodes URL-safe Base64 ("-" and "_"; "+" and "/" are illegal); a "=" ends
// the text. The source length must be a multiple of 4. The count receives the
// number of complete bytes. 0, or 1.
EOSSTS OsMemBase64Decode(void* a_pvDst, int32_t a_i32Dst, int32_t* a_pi32Count, const char* a_szSrc,
                         int32_t a_i32Src);
