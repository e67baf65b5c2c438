// The byte forms of the package header and entry record, and the checks
// that turn a stored name into a path below the destination.
#include "os_coscfg.h"
#include "os_cosfilebytes.h"
#include "os_cosfilepackageimpl.h"
#include "os_coslog.h"

#include <cstring>
#include <string>

namespace
{
// Stores the low byte first, whatever the byte order of the machine: 2024 (0x07E8) becomes the
// bytes E8 07.
void PutU16(uint8_t* a_pu8, uint16_t a_u16)
{
    a_pu8[0] = static_cast<uint8_t>(a_u16);
    a_pu8[1] = static_cast<uint8_t>(a_u16 >> 8);
}

// Reverse of PutU16. Both bytes are widened to int before the shift, so the high byte keeps its
// bits: E8 07 gives 0x07E8, 2024 again.
uint16_t GetU16(const uint8_t* a_pu8)
{
    return static_cast<uint16_t>(a_pu8[0] | a_pu8[1] << 8);
}

// A time record is eight 16-bit fields in their declared order.
void PutTime(uint8_t* a_pu8, const OsTimeRecord& a_timerecord)
{
    // The order of this table is the stored order and must match the one in GetTime. Field ii goes
    // to offset 2 * ii, so a record takes 16 bytes.
    const uint16_t au16[8] = {a_timerecord.u16Year,   a_timerecord.u16Month,  a_timerecord.u16DayOfWeek,
                              a_timerecord.u16Day,    a_timerecord.u16Hour,   a_timerecord.u16Minute,
                              a_timerecord.u16Second, a_timerecord.u16Millisecond};
    for (int ii = 0; ii < 8; ++ii)
    {
        PutU16(a_pu8 + 2 * ii, au16[ii]);
    }
}

void GetTime(const uint8_t* a_pu8, OsTimeRecord* a_ptimerecord)
{
    uint16_t* apu16[8] = {&a_ptimerecord->u16Year,   &a_ptimerecord->u16Month,  &a_ptimerecord->u16DayOfWeek,
                          &a_ptimerecord->u16Day,    &a_ptimerecord->u16Hour,   &a_ptimerecord->u16Minute,
                          &a_ptimerecord->u16Second, &a_ptimerecord->u16Millisecond};
    for (int ii = 0; ii < 8; ++ii)
    {
        *apu16[ii] = GetU16(a_pu8 + 2 * ii);
    }
}
} // namespace

// Writes the fields one by one at fixed offsets, so neither padding nor the machine's byte order
// reaches the package: tag at 0, the two 32-bit values at 8 and 12, the 64-bit total at 16.
void OsFilePackageHeaderEncode(const OsFilePackageHeader& a_header, uint8_t a_au8[OS_PACKAGE_HEADER])
{
    std::memcpy(a_au8, a_header.au8Tag, 8);
    OsBytesPutU32(a_au8 + 8, a_header.u32OsFilePackageHeader);
    OsBytesPutU32(a_au8 + 12, a_header.u32OsFilePackageChunk);
    OsBytesPutU64(a_au8 + 16, a_header.u64TotalOriginalBytes);
}

// Only unpacks. The tag and the numbers are handed over as stored, and judging them is left to the
// caller.
void OsFilePackageHeaderDecode(const uint8_t a_au8[OS_PACKAGE_HEADER], OsFilePackageHeader* a_pheader)
{
    std::memcpy(a_pheader->au8Tag, a_au8, 8);
    a_pheader->u32OsFilePackageHeader = OsBytesGetU32(a_au8 + 8);
    a_pheader->u32OsFilePackageChunk = OsBytesGetU32(a_au8 + 12);
    a_pheader->u64TotalOriginalBytes = OsBytesGetU64(a_au8 + 16);
}

void OsFilePackageChunkEncode(const OsFilePackageChunk& a_chunk, uint8_t a_au8[OS_PACKAGE_CHUNK])
{
    OsBytesPutU64(a_au8, a_chunk.u64Size);
    std::memcpy(a_au8 + 8, a_chunk.szFilename, OS_PACKAGE_NAME);
    // A name that fills the whole field loses its last character here, so the stored name is
    // always terminated.
    a_au8[8 + OS_PACKAGE_NAME - 1] = 0;
    // The offsets from here on are literal and rest on a name field of 256 bytes (8 + 256 = 264).
    // Changing OS_PACKAGE_NAME means moving them here and in the decoder. The two times take 16
    // bytes each, so the record ends at 304.
    OsBytesPutU32(a_au8 + 264, a_chunk.u32OsFileType);
    OsBytesPutU32(a_au8 + 268, a_chunk.u32OsFileAccess);
    PutTime(a_au8 + 272, a_chunk.ostimerecordAccessed);
    PutTime(a_au8 + 288, a_chunk.ostimerecordModified);
}

void OsFilePackageChunkDecode(const uint8_t a_au8[OS_PACKAGE_CHUNK], OsFilePackageChunk* a_pchunk)
{
    a_pchunk->u64Size = OsBytesGetU64(a_au8);
    std::memcpy(a_pchunk->szFilename, a_au8 + 8, OS_PACKAGE_NAME);
    // The stored bytes may hold no terminator at all. Setting one keeps later string functions
    // inside the field.
    a_pchunk->szFilename[OS_PACKAGE_NAME - 1] = 0;
    a_pchunk->u32OsFileType = OsBytesGetU32(a_au8 + 264);
    a_pchunk->u32OsFileAccess = OsBytesGetU32(a_au8 + 268);
    GetTime(a_au8 + 272, &a_pchunk->ostimerecordAccessed);
    GetTime(a_au8 + 288, &a_pchunk->ostimerecordModified);
}

// Appends the name to the destination one component at a time and refuses it at the first bad one.
// Destination "/out/" with name "a\b.txt" gives "/out/a/b.txt", while "a/../b" is refused.
bool OsFilePackageTarget(const char* a_szDestination, const char* a_szName, char* a_szTarget, size_t a_sizetTarget)
{
    if (!a_szDestination || !a_szName || !a_szTarget || !a_sizetTarget || !*a_szDestination)
    {
        return false;
    }
    // Emptied before the name is looked at, so a refused name leaves an empty target and not an
    // old path.
    a_szTarget[0] = 0;
    // A drive prefix ("C:") or a leading separator makes a name absolute.
    if (!*a_szName || *a_szName == '\\' || *a_szName == '/' ||
        (((*a_szName | 0x20) >= 'a' && (*a_szName | 0x20) <= 'z') && a_szName[1] == ':'))
    {
        return false;
    }
    std::string strTarget(a_szDestination);
    // The size test keeps the root: "/out//" becomes "/out", but "/" stays.
    while (strTarget.size() > 1 && strTarget.back() == OS_FILE_SEPARATOR)
    {
        strTarget.pop_back();
    }
    const char* sz = a_szName;
    for (;;)
    {
        size_t sizetComponent = std::strcspn(sz, "\\/");
        // An empty component comes from a doubled or a trailing separator. The lengths are
        // compared too, so that names such as "..." or "..a" still pass.
        if (!sizetComponent || (sizetComponent == 1 && sz[0] == '.') ||
            (sizetComponent == 2 && sz[0] == '.' && sz[1] == '.'))
        {
            return false;
        }
        for (size_t ii = 0; ii < sizetComponent; ++ii)
        {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 names would be refused as control characters.
            if (static_cast<unsigned char>(sz[ii]) < 0x20)
            {
                return false;
            }
        }
        if (strTarget.back() != OS_FILE_SEPARATOR)
        {
            strTarget += OS_FILE_SEPARATOR;
        }
        strTarget.append(sz, sizetComponent);
        sz += sizetComponent;
        if (!*sz)
        {
            break;
        }
        ++sz; // the separator; an empty component after it is refused above
    }
    // Equal sizes are refused as well, because the terminator needs one more byte. A path that is
    // too long is never cut short.
    if (strTarget.size() >= a_sizetTarget)
    {
        return false;
    }
    std::memcpy(a_szTarget, strTarget.c_str(), strTarget.size() + 1);
    return true;
}

const char g_szOsPackageTag[9] = "TQVPKG01";

EOSSTS OsFilePackageReadRecord(COsFile* a_posfile, uint64_t a_u64Offset, const char* a_szPackage,
                               OsFilePackageChunk* a_pchunk)
{
    // Cleared first, so that after a failure the caller finds an empty record and not the previous
    // entry.
    std::memset(a_pchunk, 0, sizeof(*a_pchunk));
    EOSSTS eossts = a_posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Offset));
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", a_szPackage);
        return eossts;
    }
    uint8_t au8[OS_PACKAGE_CHUNK];
    uint32_t u32Read = 0;
    eossts = a_posfile->Read(au8, sizeof(au8), &u32Read);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", a_szPackage);
        return eossts;
    }
    // A read that meets the end of the package can succeed with fewer bytes, so the count needs
    // its own check.
    if (u32Read != sizeof(au8))
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk...<%s>", a_szPackage);
        return OS_STS_FAILURE;
    }
    OsFilePackageChunkDecode(au8, a_pchunk);
    return OS_STS_SUCCESS;
}

bool OsFilePackageAdvance(uint64_t* a_pu64Offset, uint64_t a_u64Length, uint64_t a_u64PackageSize)
{
    // Compared by subtraction because offset plus length could wrap around. The first test keeps
    // the subtraction itself from wrapping. With size 1000 and offset 904, a length of 96 is
    // accepted and ends exactly at 1000, while 97 is refused.
    if (*a_pu64Offset > a_u64PackageSize || a_u64Length > a_u64PackageSize - *a_pu64Offset)
    {
        return false;
    }
    *a_pu64Offset += a_u64Length;
    return true;
}

std::string OsFilePackageWorkFolder(const char* a_szFallbackPath)
{
    const char* szLog = g_poscfg && g_poscfg->m_poscfgimpl ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY)
                                                           : nullptr;
    if (szLog && *szLog)
    {
        return szLog;
    }
    char szPath[OS_PATH_SIZE];
    // The path is made absolute first, so that even a bare file name has a folder to split off.
    if (OsFileGetFullPathName(szPath, sizeof(szPath), a_szFallbackPath) != OS_STS_SUCCESS)
    {
        return std::string();
    }
    size_t sizetDirectory = 0;
    char* szName = nullptr;
    OsFilePathSplit(szPath, &sizetDirectory, &szName);
    // The length excludes the last separator: "/data/a.pkg" gives 5 and "/data". For "/a.pkg" it
    // is 0, which after an absolute path can only mean the root.
    return sizetDirectory ? std::string(szPath, sizetDirectory) : std::string("/");
}
