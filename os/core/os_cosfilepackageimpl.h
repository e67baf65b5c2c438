// What package creation and extraction share: reading a record at an
// offset, advancing over an entry without overflow, and the folder for the
// listing and for the stand-ins of unreadable files.
#pragma once

#include "os_cosfilepackage.h"

#include <string>

extern const char g_szOsPackageTag[9]; // "TQVPKG01"

// Seeks to the offset and reads a whole record: 0, or 1 after logging
// "Error reading chunk...<%s>" (or the read's status after "Read failed...<%s>").
EOSSTS OsFilePackageReadRecord(COsFile* a_posfile, uint64_t a_u64Offset, const char* a_szPackage,
                               OsFilePackageChunk* a_pchunk);

// Moves the offset over a_u64Length bytes: false, offset unchanged, when they
// would reach past the package's size.
bool OsFilePackageAdvance(uint64_t* a_pu64Offset, uint64_t a_u64Length, uint64_t a_u64PackageSize);

// The log folder (configuration item LogDirectory), or the folder of the
// given path when no configuration is running or the item is empty; empty
// (an error for every join) when that path's folder cannot be told, never
// the current folder.
std::string OsFilePackageWorkFolder(const char* a_szFallbackPath);
