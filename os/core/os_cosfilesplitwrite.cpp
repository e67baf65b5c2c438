// Writing a split stream (os_cosfilesplit.h): the method chosen from the
// file's name and first bytes, then the file compressed chunk by chunk and
// appended to the destination behind its header.
#include "os_cosfilesplit.h"

#include "os_cosfilebytes.h"
#include "os_cosfilecompress.h"
#include "os_cosfilesplitimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{
// The lower-cased path (as much as 512 bytes hold).
void LowerPath(const char* a_szPath, char* a_szLower, size_t a_sizetLower)
{
    SStrCpy(a_szLower, a_sizetLower, a_szPath);
    for (char* pch = a_szLower; *pch; ++pch)
    {
        *pch = static_cast<char>(std::tolower(static_cast<unsigned char>(*pch)));
    }
}

// The whole path's text from its last ".", or null: a dot in a folder name
// counts too ("logs.d/readme" has the extension ".d/readme").
const char* Extension(const char* a_szLower)
{
    return std::strrchr(a_szLower, '.');
}

// The comparison is exact, so the extension must already be lower-cased; a null one (no dot in the
// path) is not text.
bool IsTextExtension(const char* a_szExtension)
{
    static const char* const s_aszText[] = {".hst", ".idp", ".inf", ".ini", ".list", ".log", ".profile", ".txt",
                                            ".xml"};
    return a_szExtension && std::any_of(std::begin(s_aszText), std::end(s_aszText), [&](const char* a_sz) {
               return std::strcmp(a_szExtension, a_sz) == 0;
           });
}

// Trace and DSP logs may hold binary records: judged by their content.
bool IsJudgedLog(const char* a_szLower)
{
    const char* szExtension = Extension(a_szLower);
    // Both marks are sought in the whole path, so a folder name counts too: "/dsp/run.log" is
    // judged by content, "/data/run.log" is not.
    return szExtension && std::strcmp(szExtension, ".log") == 0 &&
           (std::strstr(a_szLower, "trace_") || std::strstr(a_szLower, "dsp"));
}

// Reads exactly the count unless the file ends first: 0 or 1.
EOSSTS ReadFully(COsFile& a_osfile, uint8_t* a_pu8, uint32_t a_u32Bytes, uint32_t* a_pu32Read)
{
    *a_pu32Read = 0;
    // A read may deliver less than asked for, so the rest is requested again until a read yields
    // nothing. A short count still returns success; the callers compare it with what they need.
    while (*a_pu32Read < a_u32Bytes)
    {
        uint32_t u32 = 0;
        if (a_osfile.Read(a_pu8 + *a_pu32Read, a_u32Bytes - *a_pu32Read, &u32) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        if (u32 == 0)
        {
            break;
        }
        *a_pu32Read += u32;
    }
    return OS_STS_SUCCESS;
}

// The stream writer of one file; every buffer is released with it.
class CSplitWriter
{
public:
    // Without a record from the caller the local one stands in, so Progress has one to fill either
    // way.
    CSplitWriter(COsFile* a_posfileDestination, uint64_t* a_pu64Written, const char* a_szSource,
                 OsFilePackageProgressCallback a_pfnProgress, OsFilePackageProgress* a_pprogress)
        : m_posfileDestination(a_posfileDestination), m_pu64Written(a_pu64Written), m_szSource(a_szSource),
          m_pfnProgress(a_pfnProgress), m_pprogress(a_pprogress ? a_pprogress : &m_progressLocal)
    {
    }
    // The early returns of Run and WriteChunks rely on this release and do no cleanup of their
    // own. The destination is left open for the caller.
    ~CSplitWriter()
    {
        OS_FILE_BUFFER_FREE(m_pu8Read);
        OS_FILE_BUFFER_FREE(m_pu8Output);
        OS_FILE_BUFFER_FREE(m_pu8Scratch);
        OsCompressSortStateFree(&m_sortstate);
        m_osfileSource.Close();
    }
    // A copy would release the same buffers twice, and its progress pointer could still refer to
    // the local record of the other object.
    CSplitWriter(const CSplitWriter&) = delete;
    CSplitWriter& operator=(const CSplitWriter&) = delete;

    EOSSTS Run(uint32_t a_u32Method);

private:
    EOSSTS Progress(uint64_t a_u64Step, uint64_t a_u64Done);
    EOSSTS Write(const uint8_t* a_pu8, uint32_t a_u32Bytes);
    EOSSTS WriteHeader(uint32_t a_u32ChunkSize);
    EOSSTS ChooseMethod(uint32_t* a_pu32Method);
    EOSSTS WriteSmall();
    EOSSTS WriteChunks(uint32_t a_u32Method);

    COsFile* m_posfileDestination;
    // The caller's count of bytes put into the destination, header and length fields included.
    uint64_t* m_pu64Written;
    const char* m_szSource;
    OsFilePackageProgressCallback m_pfnProgress;
    OsFilePackageProgress m_progressLocal = {};
    OsFilePackageProgress* m_pprogress;
    COsFile m_osfileSource;
    // Taken once in Run and trusted from then on by header and loop: a source that shrinks
    // meanwhile fails as a short read, and bytes added later are left out.
    uint64_t m_u64Size = 0;
    uint8_t* m_pu8Read = nullptr;
    uint8_t* m_pu8Output = nullptr;
    uint8_t* m_pu8Scratch = nullptr;
    OsCompressSortState m_sortstate = {};
};

EOSSTS CSplitWriter::Progress(uint64_t a_u64Step, uint64_t a_u64Done)
{
    return OsFileSplitReport(m_pfnProgress, m_pprogress, m_szSource, m_u64Size, a_u64Step, a_u64Done);
}

// The count is raised before the result is checked, so after a failure the caller still learns how
// much reached the destination. A short write reported as success is turned into a failure.
EOSSTS CSplitWriter::Write(const uint8_t* a_pu8, uint32_t a_u32Bytes)
{
    uint32_t u32Written = 0;
    EOSSTS eossts = m_posfileDestination->Write(a_pu8, a_u32Bytes, &u32Written);
    *m_pu64Written += u32Written;
    if (eossts != OS_STS_SUCCESS || u32Written != a_u32Bytes)
    {
        OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", m_szSource);
        return eossts != OS_STS_SUCCESS ? eossts : OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// The whole source's size stands at offset 16 in 64 bits and the chunk size at offset 24. A chunk
// size of 0 goes with the uncompressed body of WriteSmall.
EOSSTS CSplitWriter::WriteHeader(uint32_t a_u32ChunkSize)
{
    uint8_t au8Header[OS_SPLIT_HEADER];
    std::memcpy(au8Header, "TQVSPL01", 8);
    OsBytesPutU32(au8Header + 8, OS_SPLIT_HEADER);
    OsBytesPutU32(au8Header + 12, 4);
    OsBytesPutU64(au8Header + 16, m_u64Size);
    OsBytesPutU32(au8Header + 24, a_u32ChunkSize);
    return Write(au8Header, sizeof(au8Header));
}

// The first 32 bytes are read only when the name calls for them and the file has that many.
// Otherwise null is passed on, and OsFileSplitChooseMethod settles a shorter file by its size.
EOSSTS CSplitWriter::ChooseMethod(uint32_t* a_pu32Method)
{
    uint8_t au8Head[32] = {};
    const bool blHead = OsFileSplitNeedsHead(m_szSource) && m_u64Size >= sizeof(au8Head);
    if (blHead)
    {
        uint32_t u32Read = 0;
        if (ReadFully(m_osfileSource, au8Head, sizeof(au8Head), &u32Read) != OS_STS_SUCCESS ||
            u32Read != sizeof(au8Head))
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
        // The chunks must start at byte 0 again; without this the first 32 bytes would be missing
        // from the stream and the last chunk would come up short.
        if (m_osfileSource.SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "SetFilePointer64 failed...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
    }
    *a_pu32Method = OsFileSplitChooseMethod(m_szSource, m_u64Size, blHead ? au8Head : nullptr);
    return OS_STS_SUCCESS;
}

// For 0 or 1 byte the body is the 4-byte size and then the byte itself, if there is one: 4 or 5
// bytes after the header. The source is read first, so a failed read leaves the destination
// untouched.
EOSSTS CSplitWriter::WriteSmall()
{
    uint8_t au8Body[5];
    OsBytesPutU32(au8Body, static_cast<uint32_t>(m_u64Size));
    if (m_u64Size == 1)
    {
        uint32_t u32Read = 0;
        if (ReadFully(m_osfileSource, au8Body + 4, 1, &u32Read) != OS_STS_SUCCESS || u32Read != 1)
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
    }
    EOSSTS eossts = WriteHeader(0);
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = Write(au8Body, 4 + static_cast<uint32_t>(m_u64Size));
    }
    // Reported after the writing, so a cancel here returns its status although the stream is
    // already complete.
    return eossts == OS_STS_SUCCESS ? Progress(m_u64Size, m_u64Size) : eossts;
}

EOSSTS CSplitWriter::WriteChunks(uint32_t a_u32Method)
{
    // Buffers for the largest chunk of this file: the chunk, its container
    // (never more than the chunk and its headers) and one block of codes.
    const uint32_t u32Chunk = static_cast<uint32_t>(std::min<uint64_t>(m_u64Size, OS_SPLIT_CHUNK));
    const uint64_t u64Output = OsCompressBound(u32Chunk);
    m_pu8Read = OS_FILE_BUFFER_ALLOC(u32Chunk);
    m_pu8Output = OS_FILE_BUFFER_ALLOC(u64Output);
    m_pu8Scratch = OS_FILE_BUFFER_ALLOC(OS_COMPRESS_BLOCK);
    if (!m_pu8Read || !m_pu8Output || !m_pu8Scratch)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // Announces the file with nothing done yet; a cancel at this point leaves the destination
    // untouched.
    EOSSTS eossts = Progress(0, 0);
    // Run sends only files of two bytes or more here, so the step is never 0. If the chunk limit
    // were 100, a file of 250 bytes would go in rounds of 100, 100 and 50.
    for (uint64_t u64Offset = 0; eossts == OS_STS_SUCCESS && u64Offset < m_u64Size; u64Offset += u32Chunk)
    {
        const uint32_t u32Bytes = static_cast<uint32_t>(std::min<uint64_t>(u32Chunk, m_u64Size - u64Offset));
        // Reported before the chunk is read, so the done count runs one chunk ahead of the data. A
        // cancel in a later round leaves the earlier chunks in the destination.
        eossts = Progress(u32Bytes, u32Bytes);
        if (eossts != OS_STS_SUCCESS)
        {
            break;
        }
        uint32_t u32Read = 0;
        if (ReadFully(m_osfileSource, m_pu8Read, u32Bytes, &u32Read) != OS_STS_SUCCESS || u32Read != u32Bytes)
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
        uint32_t u32Container = 0;
        // The same sort state serves each chunk and is freed once, by the destructor.
        if (COsFileCompress::Compress(m_pu8Output, u64Output, &u32Container, m_pu8Read, u32Bytes, a_u32Method,
                                      m_pu8Scratch, OS_COMPRESS_BLOCK, &m_sortstate) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Compress failed...<%s>", m_szSource);
            return OS_STS_FAILURE;
        }
        // Nothing reaches the destination before the first chunk is compressed.
        if (u64Offset == 0)
        {
            // The header carries the nominal chunk size, even when the file is smaller and its
            // buffers were cut to fit.
            eossts = WriteHeader(OS_SPLIT_CHUNK);
        }
        uint8_t au8Length[4];
        // Containers differ in length, so each one is preceded by its own.
        OsBytesPutU32(au8Length, u32Container);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = Write(au8Length, sizeof(au8Length));
        }
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = Write(m_pu8Output, u32Container);
        }
    }
    return eossts;
}

// The order matters: ChooseMethod needs the open source and its size, and both writers need the
// size and a read position at the start.
EOSSTS CSplitWriter::Run(uint32_t a_u32Method)
{
    EOSSTS eossts = m_osfileSource.Open(m_szSource, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", m_szSource);
        return eossts;
    }
    eossts = m_osfileSource.Size64(&m_u64Size);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Size64 failed...<%s>", m_szSource);
        return eossts;
    }
    uint32_t u32Method = a_u32Method;
    if (u32Method == OS_COMPRESS_AUTOMATIC)
    {
        eossts = ChooseMethod(&u32Method);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    // Checked ahead of the size, so an unknown method is refused for an empty file too, although
    // WriteSmall compresses nothing.
    if (u32Method != OS_COMPRESS_BWT && u32Method != OS_COMPRESS_PACKBITS)
    {
        OS_LOG(OS_LOG_WARNING, "Looks like we need to add a new compression handler...");
        return OS_STS_BADARGUMENT;
    }
    return m_u64Size < 2 ? WriteSmall() : WriteChunks(u32Method);
}
} // namespace

// Tells a caller whether OsFileSplitChooseMethod will want the first 32 bytes of this file.
bool OsFileSplitNeedsHead(const char* a_szPath)
{
    char szLower[OS_PATH_SIZE];
    LowerPath(a_szPath ? a_szPath : "", szLower, sizeof(szLower));
    return IsJudgedLog(szLower);
}

// Extensions outside the text list get PackBits whatever the size. Text gets BWT up to a size
// limit, except the judged logs, where the content decides and that limit does not apply.
uint32_t OsFileSplitChooseMethod(const char* a_szPath, uint64_t a_u64Size, const uint8_t* a_pu8Head)
{
    char szLower[OS_PATH_SIZE];
    LowerPath(a_szPath ? a_szPath : "", szLower, sizeof(szLower));
    const char* szExtension = Extension(szLower);
    if (!IsTextExtension(szExtension))
    {
        return OS_COMPRESS_PACKBITS;
    }
    if (IsJudgedLog(szLower))
    {
        // Must come before the null check, as the writer passes no head for such a file: a judged
        // log of 31 bytes gets BWT.
        if (a_u64Size < 32)
        {
            return OS_COMPRESS_BWT;
        }
        if (!a_pu8Head)
        {
            return OS_COMPRESS_PACKBITS;
        }
        // The first three bytes are not judged (a byte-order mark, a record tag).
        for (int i = 3; i < 32; ++i)
        {
            const uint8_t u8 = a_pu8Head[i];
            // Printable ASCII and the controls from tab to carriage return pass. One other byte is
            // enough for PackBits, so a UTF-8 letter such as 0xC3 0xA9 within these bytes counts
            // as binary.
            if (!(u8 >= 0x20 && u8 <= 0x7E) && !(u8 >= '\t' && u8 <= '\r'))
            {
                return OS_COMPRESS_PACKBITS;
            }
        }
        return OS_COMPRESS_BWT;
    }
    return a_u64Size <= OS_SPLIT_TEXTLIMIT ? OS_COMPRESS_BWT : OS_COMPRESS_PACKBITS;
}

// After a failure or a cancel the count tells how many bytes were already appended; they are not
// taken back here.
EOSSTS OsFileSplitWrite(COsFile* a_posfileDestination, uint64_t* a_pu64Written, const char* a_szSource,
                        uint32_t a_u32Method, OsFilePackageProgressCallback a_pfnProgress,
                        OsFilePackageProgress* a_pprogress)
{
    if (!a_posfileDestination || !a_pu64Written || !a_szSource)
    {
        OS_LOG(OS_LOG_WARNING, "Programmer goofed...");
        return OS_STS_BADARGUMENT;
    }
    *a_pu64Written = 0;
    CSplitWriter splitwriter(a_posfileDestination, a_pu64Written, a_szSource, a_pfnProgress, a_pprogress);
    return splitwriter.Run(a_u32Method);
}
