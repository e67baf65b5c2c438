// The split stream: one file's content as packages store it, written at the
// current position of an open file and read back from there. Little-endian:
//
//   header (28 bytes)   "TQVSPL01", u32 header length 28, u32 width of a
//                       chunk length 4, u64 file size, u32 chunk size
//                       (33,554,432; 0 for a file of 0 or 1 byte)
//   file of 2 bytes+    per chunk of 32 MiB (the last one holds the rest):
//                       u32 container length, then the compression container
//                       of the chunk (os_cosfilecompress.h)
//   file of 0 or 1 byte u32 file size, then the byte when there is one
//
// Streams come from other machines, so the reader accepts only the two chunk
// sizes a writer makes, checks every chunk length against its buffer and
// every container against the size still missing, and writes the file under
// a temporary name in the destination's folder that is renamed over the
// destination only when the whole file is there: a damaged or cancelled
// stream never leaves a partial file and never destroys an existing one.
#pragma once

#include "os_cosfile.h"
#include "os_types.h"

#include <cstdint>

constexpr uint32_t OS_SPLIT_HEADER = 28;
constexpr uint32_t OS_SPLIT_CHUNK = 33554432;            // 32 MiB
constexpr uint32_t OS_SPLIT_BUFFER = OS_SPLIT_CHUNK + 1048576; // a chunk's container and then some
constexpr uint64_t OS_SPLIT_TEXTLIMIT = 134217728;       // text files above 128 MiB are only run-length coded

// Progress of a split-stream or package operation, handed to its callback.
struct OsFilePackageProgress
{
    uint32_t u32OsFilePackageProgress; // size of this record, set by the operation that fills it
    char szFilename[512];              // the source path while writing, the destination while reading
    uint64_t u64FileBytes;             // size of that file
    uint64_t u64StepBytes;             // bytes of the current step
    uint64_t u64TotalBytes;            // bytes of the whole run (filled by the package operations)
    uint64_t u64DoneBytes;             // bytes of the whole run processed so far
};
static_assert(sizeof(OsFilePackageProgress) == 552, "the progress record has a fixed size");

// Called on the calling thread; 0 goes on, any other value cancels the
// operation, which then returns that value.
using OsFilePackageProgressCallback = EOSSTS (*)(OsFilePackageProgress* a_pprogress);

// The method the writer picks for the file when asked to choose (1): 2 for
// text by the extension of the lower-cased whole path (".hst", ".idp",
// ".inf", ".ini", ".list", ".log", ".profile", ".txt", ".xml") up to 128 MiB,
// 3 for everything else. A ".log" whose path holds "trace_" or "dsp" is
// judged by its first bytes instead, at any size: 2 when it is shorter than
// 32 bytes or bytes 4 to 32 are printable or blank, else 3. a_pu8Head holds
// the first min(32, size) bytes of the file (may be null when not needed:
// OsFileSplitNeedsHead tells).
uint32_t OsFileSplitChooseMethod(const char* a_szPath, uint64_t a_u64Size, const uint8_t* a_pu8Head);
bool OsFileSplitNeedsHead(const char* a_szPath);

// Appends the stream of the source file at the destination's current
// position with method 1 (choose), 2 or 3, adding every byte written to
// *a_pu64Written (cleared first). Nothing is written before the first chunk
// has been compressed; after a failure the bytes already appended stay and
// the count tells how many. 0, the failing step's status (1 mostly), or the
// callback's value when it cancels. The callback may be null; the record is
// then optional too.
EOSSTS OsFileSplitWrite(COsFile* a_posfileDestination, uint64_t* a_pu64Written, const char* a_szSource,
                        uint32_t a_u32Method, OsFilePackageProgressCallback a_pfnProgress,
                        OsFilePackageProgress* a_pprogress);

// Reads one stream from the source's current position into the destination
// file and leaves the source right behind the stream. *a_pu64Size is set on
// success only. 0, 1 for a damaged stream or a failing step, or the
// callback's value when it cancels; the destination is then untouched.
EOSSTS OsFileSplitRead(const char* a_szDestination, uint64_t* a_pu64Size, COsFile* a_posfileSource,
                       OsFilePackageProgressCallback a_pfnProgress, OsFilePackageProgress* a_pprogress);
