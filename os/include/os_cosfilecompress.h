// The compression container: one buffer packed into the in-memory form that
// split streams and packages store. Little-endian, no padding:
//
//   container header (24 bytes)   "TQVCMP01", u32 header length 24,
//                                 u32 block-header length 16, u64 total length
//   block header (16 bytes)       u32 method, u32 rotation index,
//                                 u32 original length, u32 packed length
//   packed data                   packed length bytes, then the next block
//
// The input is cut into blocks of 65,536 bytes (the last one holds the rest).
// Method 2 sorts the rotations of the block (the rotation index tells which
// output row holds the block itself), codes the result by move-to-front and
// packs it with the run-length coder; method 3 only packs; method 0 stores
// the bytes as they are. The writer uses the caller's method for every block
// but stores a block whose packing would not make it smaller as method 0, so
// a container never exceeds its input by more than its headers.
//
// Containers come back from other machines: Decompress trusts nothing in
// them. Headers and data must lie inside the container, every block unpacks
// to exactly its original length without writing past it, a rotation index
// lies below the block length, and the blocks together never exceed the
// stated total, which must fit the caller's buffer.
//
// Run-length coder, control byte first: 1..127 that many literal bytes
// follow; 129..255 one byte follows, repeated (control - 128) times; 128 one
// byte follows that stands for nothing; 0 stands for nothing. A run needs
// three equal bytes to start, and its last byte is coded again by what
// follows (three equal bytes at the end of a block give a run of two and a
// literal of one).
//
// Every operation returns 0 or 1 and logs its failure. Calls with different
// buffers and sort states may run in parallel.
#pragma once

#include "os_types.h"

#include <cstdint>

constexpr uint32_t OS_COMPRESS_HEADER = 24;
constexpr uint32_t OS_COMPRESS_BLOCKHEADER = 16;
constexpr uint32_t OS_COMPRESS_BLOCK = 65536;

enum eoscompressmethod : uint32_t
{
    OS_COMPRESS_STORED = 0,
    OS_COMPRESS_AUTOMATIC = 1, // chosen by the split stream from the file; never in a container
    OS_COMPRESS_BWT = 2,       // rotation sort, move-to-front, run-length coder
    OS_COMPRESS_PACKBITS = 3,  // run-length coder alone
};

// Work array of the rotation sort, owned by the caller for a sequence of
// blocks (one file) so that it is allocated once: zero-initialise, pass to
// every Compress or BWTTransform, release with OsCompressSortStateFree. It
// grows when a longer block comes.
struct OsCompressSortState
{
    uint32_t u32Cached; // block length the array is sized for; 0: none yet
    int32_t* pi32Work;  // text, suffix order and counters of the sort
};

void OsCompressSortStateFree(OsCompressSortState* a_psortstate);

// Largest container Compress can write for an input of the length: the
// headers plus the input (a block that does not shrink is stored).
uint64_t OsCompressBound(uint64_t a_u64Input);

class COsFileCompress
{
public:
    // Writes the container of the input (1 or more bytes) with method 2 or 3
    // into the output, which must hold OsCompressBound(input) bytes; the
    // scratch buffer holds at least one block (65,536 bytes). The 16 bytes
    // behind the container are cleared where the output has room for them.
    static EOSSTS Compress(uint8_t* a_pu8Output, uint64_t a_u64OutputCapacity, uint32_t* a_pu32Output,
                           const uint8_t* a_pu8Input, uint32_t a_u32Input, uint32_t a_u32Method,
                           uint8_t* a_pu8Scratch, uint32_t a_u32ScratchCapacity, OsCompressSortState* a_psortstate);

    // Unpacks every block into the output, one behind the other; the count
    // of bytes is set only on success. The header's total must fit the
    // capacity; the scratch buffer holds at least one block.
    static EOSSTS Decompress(uint8_t* a_pu8Output, uint64_t a_u64OutputCapacity, uint32_t* a_pu32Output,
                             const uint8_t* a_pu8Container, uint32_t a_u32Container, uint8_t* a_pu8Scratch,
                             uint32_t a_u32ScratchCapacity);

    // Rotation sort of one block: output byte i is the byte before the start
    // of the i-th smallest rotation; the index is the row of the rotation
    // starting at 0 (1 for a block of one byte, 0 for an empty one). Equal
    // rotations may come in any order.
    static EOSSTS BWTTransform(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                               uint32_t a_u32Length, uint32_t* a_pu32Index, OsCompressSortState* a_psortstate);
    // The inverse; the index must lie below the length for two bytes or more.
    // a_pu32Work, when not null, holds a_u32Length + 1 entries and spares the
    // call its own allocation.
    static EOSSTS BWTUntransform(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                 uint32_t a_u32Length, uint32_t a_u32Index, uint32_t* a_pu32Work = nullptr);

    // Move-to-front coding over a list of the 256 byte values, fresh per call.
    static EOSSTS MoveToFront(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                              uint32_t a_u32Length);
    static EOSSTS UnmoveToFront(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                uint32_t a_u32Length);

    // The run-length coder. PackBits fails when the packed form would not fit
    // the capacity; UnpackBits fails when the unpacked bytes would not.
    static EOSSTS PackBits(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                           uint32_t a_u32Length, uint32_t* a_pu32Packed);
    static EOSSTS UnpackBits(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                             uint32_t a_u32Packed, uint32_t* a_pu32Unpacked);
};
