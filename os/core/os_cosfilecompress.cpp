// The compression container (os_cosfilecompress.h): the writer cuts the
// input into blocks and runs the stages of the caller's method on each; the
// reader checks every header against the container and the caller's buffers
// before it runs the inverse stages.
#include "os_cosfilecompress.h"

#include "os_cosfilebytes.h"
#include "os_coslog.h"

#include <algorithm>
#include <cstring>

namespace
{
// Turns a buffer into a tagged container of independently coded blocks and back. Compress checks
// the caller's buffers against OsCompressBound, then has PackBlock fill each data area before it
// writes the block header, because the method and packed length are known only then. Decompress
// walks the container header by header and undoes each block straight into the output, with
// UnpackExact holding it to the recorded length. For the sorting method the stages pass data back
// and forth between the output and the caller's scratch buffer, so the two must not overlap.
constexpr char s_szTag[] = "TQVCMP01";

// Packs one block of b bytes into the data area (room for at most b - 1
// bytes: a block must shrink to be packed) and gives its method, index and
// packed length; stores it as it is when it does not shrink.
EOSSTS PackBlock(uint8_t* a_pu8Data, const uint8_t* a_pu8Input, uint32_t a_u32Block, uint32_t a_u32Method,
                 uint8_t* a_pu8Scratch, OsCompressSortState* a_psortstate, uint32_t* a_pu32Method,
                 uint32_t* a_pu32Index, uint32_t* a_pu32Packed)
{
    // What the run-length coder will read: the input itself, or the scratch buffer once the
    // sorting stages have run.
    const uint8_t* pu8Pack = a_pu8Input;
    *a_pu32Index = 0;
    if (a_u32Method == OS_COMPRESS_BWT)
    {
        // The transform borrows the data area for its whole block, so that area needs all b bytes
        // even though a packed result is shorter. MoveToFront then carries the result to scratch,
        // which frees the data area for PackBits to write the final bytes.
        if (COsFileCompress::BWTTransform(a_pu8Data, a_u32Block, a_pu8Input, a_u32Block, a_pu32Index,
                                          a_psortstate) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "BWTTransform failed...");
            return OS_STS_FAILURE;
        }
        if (COsFileCompress::MoveToFront(a_pu8Scratch, a_u32Block, a_pu8Data, a_u32Block) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "MoveToFront failed...");
            return OS_STS_FAILURE;
        }
        pu8Pack = a_pu8Scratch;
    }
    *a_pu32Method = a_u32Method;
    // Failure here is a normal outcome and not logged: it means the block would not shrink. Three
    // different bytes need a control byte and three literals, which exceeds the capacity of 2, so
    // they are stored; five equal bytes become 132, the byte, 1, the byte, which just fits the
    // capacity of 4. A one-byte block has capacity 0 and is stored.
    if (COsFileCompress::PackBits(a_pu8Data, a_u32Block - 1, pu8Pack, a_u32Block, a_pu32Packed) != OS_STS_SUCCESS)
    {
        *a_pu32Method = OS_COMPRESS_STORED;
        *a_pu32Index = 0;
        *a_pu32Packed = a_u32Block;
        // The copy comes from the input, not from pu8Pack, since a stored block is not
        // transformed; it also overwrites whatever PackBits left half written.
        std::memcpy(a_pu8Data, a_pu8Input, a_u32Block);
    }
    return OS_STS_SUCCESS;
}

// Unpacks the run-length coded data of a block to exactly its original length.
EOSSTS UnpackExact(uint8_t* a_pu8Destination, const uint8_t* a_pu8Data, uint32_t a_u32Packed, uint32_t a_u32Original)
{
    uint32_t u32Unpacked = 0;
    // The original length serves as the capacity, so too long a result fails inside UnpackBits,
    // and the comparison below catches one that is too short.
    if (COsFileCompress::UnpackBits(a_pu8Destination, a_u32Original, a_pu8Data, a_u32Packed, &u32Unpacked) !=
        OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "PackBits failed...");
        return OS_STS_FAILURE;
    }
    if (u32Unpacked != a_u32Original)
    {
        OS_LOG(OS_LOG_ERROR, "PackBits failed: error unpacking...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}
} // namespace

uint64_t OsCompressBound(uint64_t a_u64Input)
{
    // Rounds up, so one byte more than a full block counts as two blocks. The sum is the worst
    // case, every block stored unpacked behind its own header.
    const uint64_t u64Blocks = (a_u64Input + OS_COMPRESS_BLOCK - 1) / OS_COMPRESS_BLOCK;
    return OS_COMPRESS_HEADER + u64Blocks * OS_COMPRESS_BLOCKHEADER + a_u64Input;
}

EOSSTS COsFileCompress::Compress(uint8_t* a_pu8Output, uint64_t a_u64OutputCapacity, uint32_t* a_pu32Output,
                                 const uint8_t* a_pu8Input, uint32_t a_u32Input, uint32_t a_u32Method,
                                 uint8_t* a_pu8Scratch, uint32_t a_u32ScratchCapacity,
                                 OsCompressSortState* a_psortstate)
{
    if (a_u32Input == 0 || !a_pu8Output || !a_pu32Output || !a_pu8Input)
    {
        OS_LOG(OS_LOG_WARNING, "Programmer goofed...");
        return OS_STS_FAILURE;
    }
    if (a_u32Method != OS_COMPRESS_BWT && a_u32Method != OS_COMPRESS_PACKBITS)
    {
        OS_LOG(OS_LOG_WARNING, "Looks like we need to add a new compression handler...");
        return OS_STS_FAILURE;
    }
    const uint64_t u64Bound = OsCompressBound(a_u32Input);
    // The bound must fit 32 bits because the output length is returned as a uint32_t. Scratch
    // matters only to the sorting method and need not exceed the largest block, which for a short
    // input is the input itself.
    if (a_u64OutputCapacity < u64Bound || u64Bound > UINT32_MAX ||
        (a_u32Method == OS_COMPRESS_BWT && (!a_pu8Scratch || a_u32ScratchCapacity < std::min(a_u32Input, OS_COMPRESS_BLOCK))))
    {
        OS_LOG(OS_LOG_WARNING, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    std::memcpy(a_pu8Output, s_szTag, 8);
    // Both header sizes are recorded in the container; the reader steps by these values rather
    // than by its own constants.
    OsBytesPutU32(a_pu8Output + 8, OS_COMPRESS_HEADER);
    OsBytesPutU32(a_pu8Output + 12, OS_COMPRESS_BLOCKHEADER);
    OsBytesPutU64(a_pu8Output + 16, a_u32Input);
    uint64_t u64Offset = OS_COMPRESS_HEADER;
    for (uint32_t u32Done = 0; u32Done < a_u32Input;)
    {
        const uint32_t u32Block = std::min(OS_COMPRESS_BLOCK, a_u32Input - u32Done);
        uint8_t* pu8Header = a_pu8Output + u64Offset;
        uint32_t u32Method = 0;
        uint32_t u32Index = 0;
        uint32_t u32Packed = 0;
        // No room check is needed per block: earlier blocks took at most their share of the bound,
        // so a full block still fits behind this header. The method asked for goes in, the method
        // really used comes back.
        if (PackBlock(pu8Header + OS_COMPRESS_BLOCKHEADER, a_pu8Input + u32Done, u32Block, a_u32Method, a_pu8Scratch,
                      a_psortstate, &u32Method, &u32Index, &u32Packed) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        OsBytesPutU32(pu8Header, u32Method);
        OsBytesPutU32(pu8Header + 4, u32Index);
        OsBytesPutU32(pu8Header + 8, u32Block);
        OsBytesPutU32(pu8Header + 12, u32Packed);
        // Advances by the packed length only, so the next header overwrites what the stages left
        // behind the packed bytes.
        u64Offset += OS_COMPRESS_BLOCKHEADER + u32Packed;
        u32Done += u32Block;
    }
    // The unused next block header behind the end is cleared where there is room.
    std::memset(a_pu8Output + u64Offset, 0,
                static_cast<size_t>(std::min<uint64_t>(OS_COMPRESS_BLOCKHEADER, a_u64OutputCapacity - u64Offset)));
    *a_pu32Output = static_cast<uint32_t>(u64Offset);
    return OS_STS_SUCCESS;
}

EOSSTS COsFileCompress::Decompress(uint8_t* a_pu8Output, uint64_t a_u64OutputCapacity, uint32_t* a_pu32Output,
                                   const uint8_t* a_pu8Container, uint32_t a_u32Container, uint8_t* a_pu8Scratch,
                                   uint32_t a_u32ScratchCapacity)
{
    // The output pointer is not tested yet, because a container with a total of zero succeeds
    // without one.
    if (a_u32Container == 0 || !a_pu8Container || !a_pu32Output)
    {
        OS_LOG(OS_LOG_WARNING, "Programmer goofed...");
        return OS_STS_FAILURE;
    }
    // The length is tested first, so that neither the tag comparison nor the fixed fields read
    // below go past a short container.
    if (a_u32Container < OS_COMPRESS_HEADER || std::memcmp(a_pu8Container, s_szTag, 8) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "Not a compression file...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32Header = OsBytesGetU32(a_pu8Container + 8);
    const uint32_t u32BlockHeader = OsBytesGetU32(a_pu8Container + 12);
    const uint64_t u64Total = OsBytesGetU64(a_pu8Container + 16);
    if (u64Total == 0)
    {
        *a_pu32Output = 0;
        return OS_STS_SUCCESS;
    }
    // Larger headers than the known ones are accepted and their extra bytes skipped; smaller ones
    // could not hold the fields read here. The upper limit of the block header is checked in the
    // loop, where its position is known.
    if (u32Header < OS_COMPRESS_HEADER || u32Header > a_u32Container || u32BlockHeader < OS_COMPRESS_BLOCKHEADER ||
        u64Total > UINT32_MAX)
    {
        OS_LOG(OS_LOG_ERROR, "Not a compression file...");
        return OS_STS_FAILURE;
    }
    if (!a_pu8Output || u64Total > a_u64OutputCapacity)
    {
        OS_LOG(OS_LOG_WARNING, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    // Allocated by the first sorted block that needs it, reused by later ones and released once
    // after the loop, so failures inside must leave through the loop and not return.
    uint32_t* pu32Work = nullptr;
    EOSSTS eossts = OS_STS_SUCCESS;
    uint64_t u64Done = 0;
    uint64_t u64Position = u32Header;
    // Blocks are read until the container's length is used up, so that length must be exact:
    // further bytes would be taken for another block header. Positions are 64-bit, so adding
    // 32-bit lengths cannot wrap.
    while (eossts == OS_STS_SUCCESS && u64Position < a_u32Container)
    {
        // The block header and its data lie inside the container, and the
        // block inside what the header's total leaves.
        const uint64_t u64Data = u64Position + u32BlockHeader;
        if (u64Data > a_u32Container)
        {
            OS_LOG(OS_LOG_ERROR, "Error reading block header at %llu...", static_cast<unsigned long long>(u64Position));
            eossts = OS_STS_FAILURE;
            break;
        }
        const uint8_t* pu8Header = a_pu8Container + u64Position;
        const uint32_t u32Method = OsBytesGetU32(pu8Header);
        const uint32_t u32Index = OsBytesGetU32(pu8Header + 4);
        const uint32_t u32Original = OsBytesGetU32(pu8Header + 8);
        const uint32_t u32Packed = OsBytesGetU32(pu8Header + 12);
        // Neither subtraction can go below zero, as the data start was just checked and each
        // earlier block was held to the remaining total. With a total of 100 and 60 bytes done, a
        // block of 41 is refused; this is what keeps writes inside the output.
        if (u32Packed > a_u32Container - u64Data || u32Original > OS_COMPRESS_BLOCK || u32Original > u64Total - u64Done)
        {
            OS_LOG(OS_LOG_ERROR, "Error reading block at %llu: lengths %u, %u...",
                   static_cast<unsigned long long>(u64Position), u32Original, u32Packed);
            eossts = OS_STS_FAILURE;
            break;
        }
        const uint8_t* pu8Data = a_pu8Container + u64Data;
        uint8_t* pu8Out = a_pu8Output + u64Done;
        switch (u32Method)
        {
            case OS_COMPRESS_STORED:
                if (u32Packed != u32Original)
                {
                    OS_LOG(OS_LOG_ERROR, "Stored block of %u bytes holds %u...", u32Original, u32Packed);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                std::memcpy(pu8Out, pu8Data, u32Packed);
                break;
            case OS_COMPRESS_PACKBITS: eossts = UnpackExact(pu8Out, pu8Data, u32Packed, u32Original); break;
            case OS_COMPRESS_BWT:
                // A block of fewer than two bytes skips the index check and also gets no work
                // buffer.
                if (u32Original >= 2 && u32Index >= u32Original)
                {
                    OS_LOG(OS_LOG_ERROR, "BWTUntransform failed: index %u not below %u...", u32Index, u32Original);
                    eossts = OS_STS_FAILURE;
                    break;
                }
                if (!a_pu8Scratch || a_u32ScratchCapacity < u32Original)
                {
                    OS_LOG(OS_LOG_WARNING, "Output buffer is too small...");
                    eossts = OS_STS_FAILURE;
                    break;
                }
                if (!pu32Work && u32Original >= 2)
                {
                    // Sized for the largest block allowed rather than this one, so that it serves
                    // any later block too.
                    pu32Work =
                        reinterpret_cast<uint32_t*>(OS_FILE_BUFFER_ALLOC((OS_COMPRESS_BLOCK + 1) * sizeof(uint32_t)));
                    if (!pu32Work)
                    {
                        OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
                        eossts = OS_STS_FAILURE;
                        break;
                    }
                }
                // The output area first holds the unpacked move-to-front positions, scratch then
                // receives the sorted bytes, and the last stage overwrites the output with the
                // original ones. A failure midway can therefore leave intermediate data in the
                // output.
                eossts = UnpackExact(pu8Out, pu8Data, u32Packed, u32Original);
                if (eossts != OS_STS_SUCCESS)
                {
                    break;
                }
                if (UnmoveToFront(a_pu8Scratch, a_u32ScratchCapacity, pu8Out, u32Original) != OS_STS_SUCCESS)
                {
                    OS_LOG(OS_LOG_ERROR, "UnmoveToFront failed...");
                    eossts = OS_STS_FAILURE;
                    break;
                }
                if (BWTUntransform(pu8Out, u32Original, a_pu8Scratch, u32Original, u32Index, pu32Work) !=
                    OS_STS_SUCCESS)
                {
                    OS_LOG(OS_LOG_ERROR, "BWTUntransform failed...");
                    eossts = OS_STS_FAILURE;
                }
                break;
            default:
                OS_LOG(OS_LOG_WARNING, "Looks like we need to add a new decompression handler...%d",
                       static_cast<int>(u32Method));
                eossts = OS_STS_FAILURE;
                break;
        }
        // Also reached after a failure, as the breaks above leave only the switch; the loop
        // condition then ends the walk.
        u64Done += u32Original;
        u64Position = u64Data + u32Packed;
    }
    OS_FILE_BUFFER_FREE(pu32Work);
    if (eossts != OS_STS_SUCCESS)
    {
        // The caller's output length is left untouched on failure.
        return eossts;
    }
    *a_pu32Output = static_cast<uint32_t>(u64Done);
    return OS_STS_SUCCESS;
}
