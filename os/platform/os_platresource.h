// Named data blocks of Linux modules. A Linux program, library or any other
// file carries its resources as a table appended to its end:
//
//   ... the file's own content ...
//   data of slot 62 | data of slot 61 | ...        (back to back)
//   trailer: 64 records of 56 bytes (3,584 bytes, little-endian)
//     record 0        unused, zero
//     records 1..62   slots: name[32] (zero-terminated, compared without
//                     case), u64 offset from the file's start, u64 size, u64 0
//     record 63       "@!@tqv@!@" then zeros
//
// Slots are used from 62 downward without gaps. An ELF program or library
// still runs and loads with these bytes appended.
//
// Everything read from a file is checked before use: names terminated, slots
// contiguous, blocks back to back from the content's end up to the trailer,
// every offset and size compared in 64 bits against the trailer's start. A
// table that fails a check is treated as absent (the whole file is then the
// file's own content), so nothing outside the file is ever read, a later
// write puts a sound table after it and never cuts the file short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t OS_PLATRESOURCE_RECORD = 56;
constexpr size_t OS_PLATRESOURCE_RECORDS = 64;
constexpr size_t OS_PLATRESOURCE_TRAILER = OS_PLATRESOURCE_RECORD * OS_PLATRESOURCE_RECORDS; // 3,584
constexpr size_t OS_PLATRESOURCE_SLOTS = 62;
constexpr size_t OS_PLATRESOURCE_NAME = 32; // name field, terminator included
constexpr char OS_PLATRESOURCE_MARKER[] = "@!@tqv@!@";

enum eosplatresource
{
    OS_PLATRESOURCE_OK = 0,
    OS_PLATRESOURCE_OPENFAILED,  // the file cannot be opened or read
    OS_PLATRESOURCE_NOTFOUND,    // no block of that name
    OS_PLATRESOURCE_BADNAME,     // empty, or longer than 31 bytes
    OS_PLATRESOURCE_NOFREESLOTS, // all 62 slots are in use
    OS_PLATRESOURCE_WRITEFAILED, // the new file could not be written; the old one is unchanged
};

// One used slot as read from a file.
struct OsPlatResourceSlot
{
    std::string strName;
    uint64_t u64Offset;
    uint64_t u64Size;
};

// The table of a file: its used slots in slot order 62, 61, ... and the
// length of the file's own content (the whole file when there is no table).
struct OsPlatResourceTable
{
    uint64_t u64Content;
    std::vector<OsPlatResourceSlot> vslot;
};

// Checks the trailer (the last OS_PLATRESOURCE_TRAILER bytes of a file of
// a_u64File bytes) and gives its table. Pure: reads only the trailer's bytes.
// False when the trailer is absent or damaged; the table is then empty with
// the whole file as content.
bool OsPlatResourceParseTrailer(const uint8_t* a_pu8Trailer, uint64_t a_u64File, OsPlatResourceTable* a_ptable);

// Builds the trailer of a table (1 to 62 slots, names of 1 to 31 bytes) into
// OS_PLATRESOURCE_TRAILER bytes. False when the table cannot be written.
bool OsPlatResourceBuildTrailer(const OsPlatResourceTable& a_table, uint8_t* a_pu8Trailer);

// Reads and checks the table of the file (an absent or damaged table gives
// an empty one). OPENFAILED when the file cannot be read; the thread's last
// error then tells why.
eosplatresource OsPlatResourceReadTable(const char* a_szPath, OsPlatResourceTable* a_ptable);

// Reads the block of that name (compared without case).
eosplatresource OsPlatResourceRead(const char* a_szPath, const char* a_szName, std::vector<uint8_t>* a_pvu8Data);

// Writes the block of that name: a block of that name keeps its slot and
// takes the new bytes, a new name takes the next free slot. A null or empty
// block removes the name (the slots below move up); removing the last one
// gives back the file's own content byte for byte. The new file replaces the
// old one whole (os_platfilereplace.h), with the old file's mode, so a failed
// or killed write never leaves a damaged file nor a temporary one. A symbolic
// link is followed to the file it names.
eosplatresource OsPlatResourceWrite(const char* a_szPath, const char* a_szName, const void* a_pvData,
                                    size_t a_sizetData);
