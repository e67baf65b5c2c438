// Package files: a directory tree, one file or the matches of a pattern in
// one file, every file stored as a split stream (os_cosfilesplit.h).
// Little-endian, no padding:
//
//   header (24 bytes)  "TQVPKG01", u32 header length 24, u32 record length
//                      304, u64 sum of the original sizes counted when the
//                      entries were written (an append adds its own count)
//   entries            a 304-byte record, then u64Size bytes of split stream:
//                        u64 size of the data that follow (0 for a directory
//                        and an empty file), 256-byte NUL-terminated relative
//                        name with "\" separators, u32 type (1 directory,
//                        2 file), u32 access (1 read-only, 3 read-write),
//                        accessed and modified time records (UTC)
//
// Every directory has a record before and one after its contents, so that
// extraction sets its times again once its files are written. A package
// carries no checksum and no entry count: its end is the end of the file.
//
// Packages come from other machines. The reader refuses a header shorter
// than 24 or a record length shorter than 304 bytes, sizes that reach past
// the file, names that are absolute or hold an empty, "." or ".." component,
// and any target reached through a symbolic link, so that nothing is written
// outside the destination. Packaging never follows a link and skips links,
// FIFOs, sockets and devices; extraction creates only folders and plain files.
#pragma once

#include "os_cosfile.h"
#include "os_cosfilesplit.h"
#include "os_costime.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>

enum eosfilepackage : int32_t
{
    OS_FILEPACKAGE_CREATE = 1,         // create or truncate the package
    OS_FILEPACKAGE_APPEND = 2,         // append, creating the package when missing
    OS_FILEPACKAGE_APPENDEXTRA = 3,    // append below "<first directory>\extra"
    OS_FILEPACKAGE_APPENDLOCALLOW = 4, // append below "<first directory>_locallow"
    OS_FILEPACKAGE_APPENDNORMAL = 5,   // append below "<first directory>_normal"
};

constexpr uint32_t OS_PACKAGE_HEADER = 24;
constexpr uint32_t OS_PACKAGE_CHUNK = 304;
constexpr size_t OS_PACKAGE_NAME = 256;   // bytes of a stored name, NUL included
constexpr int32_t OS_PACKAGE_MAXLEVEL = 32; // directory levels below the source, exclusive
constexpr char OS_PACKAGE_DUMPFILE[] = "ospackagedump.txt";

struct OsFilePackageHeader
{
    uint8_t au8Tag[8];
    uint32_t u32OsFilePackageHeader;
    uint32_t u32OsFilePackageChunk;
    uint64_t u64TotalOriginalBytes;
};

struct OsFilePackageChunk
{
    uint64_t u64Size;
    char szFilename[OS_PACKAGE_NAME];
    uint32_t u32OsFileType;
    uint32_t u32OsFileAccess;
    OsTimeRecord ostimerecordAccessed;
    OsTimeRecord ostimerecordModified;
};

// Byte forms of the two records.
void OsFilePackageHeaderEncode(const OsFilePackageHeader& a_header, uint8_t a_au8[OS_PACKAGE_HEADER]);
void OsFilePackageHeaderDecode(const uint8_t a_au8[OS_PACKAGE_HEADER], OsFilePackageHeader* a_pheader);
void OsFilePackageChunkEncode(const OsFilePackageChunk& a_chunk, uint8_t a_au8[OS_PACKAGE_CHUNK]);
// The name always ends up NUL-terminated.
void OsFilePackageChunkDecode(const uint8_t a_au8[OS_PACKAGE_CHUNK], OsFilePackageChunk* a_pchunk);

// The target of a stored name below the destination: true with the joined
// path when the name is relative, its components ("\" or "/" separated) are
// neither empty, "." nor "..", it holds no drive prefix and the path fits
// the output.
bool OsFilePackageTarget(const char* a_szDestination, const char* a_szName, char* a_szTarget, size_t a_sizetTarget);

// Writes (mode 1) or appends to (modes 2-5) the package: a directory source
// with its files (and, with the recurse flag, its subdirectories), a file, or
// the matches of a pattern holding "*" or "?". Without the images flag image
// and PDF files are left out unless under a "profiles" folder. The prefix
// (may be null) is put before the names. A file that cannot be opened is
// packaged from a copy, or as a proxy text naming the failure (logged). A
// failed or cancelled create deletes the package; a failed or cancelled
// append restores the package as it was. 0, the failing step's status, or
// the callback's value.
EOSSTS OsFilePackageCreate(const char* a_szPackage, const char* a_szSource, bool a_blImages,
                           eosfilepackage a_eosfilepackage, bool a_blRecurse, uint32_t a_u32Method,
                           OsFilePackageProgressCallback a_pfnProgress, const char* a_szPrefix);

// Recreates the package's entries below the destination (created when
// missing), with their access and times. Without the keep flag the folder of
// the package's first directory record is deleted before it is extracted.
// With the dump flag the records are also listed in "ospackagedump.txt" in
// the log folder. 0, 1 for a damaged package, 3 for a refused name, the
// failing step's status, or the callback's value.
EOSSTS OsFilePackageExtract(const char* a_szDestination, const char* a_szPackage, bool a_blKeep,
                            OsFilePackageProgressCallback a_pfnProgress, bool a_blDump);
