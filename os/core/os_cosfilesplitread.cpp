// Reading a split stream (os_cosfilesplit.h) into a file. The stream is
// outside input: the header may name only what a writer makes, every length
// is checked before a buffer is used, and the file appears under its name
// only once it is whole (written beside it under a temporary name, then
// renamed over it).
#include "os_cosfilesplit.h"

#include "os_cosfilebytes.h"
#include "os_cosfilecompress.h"
#include "os_cosfileimpl.h"
#include "os_cosfilesplitimpl.h"
#include "os_coslog.h"
#include "os_platerror.h"
#include "os_platfilereplace.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{
// The stream reader of one file; every buffer is released with it, and the
// new file is dropped unless it was put in place.
class CSplitReader
{
public:
    // Without a record from the caller the reader counts in its own, so m_pprogress is never null
    // and Progress needs no test for it.
    CSplitReader(const char* a_szDestination, COsFile* a_posfileSource, OsFilePackageProgressCallback a_pfnProgress,
                 OsFilePackageProgress* a_pprogress)
        : m_szDestination(a_szDestination), m_posfileSource(a_posfileSource), m_pfnProgress(a_pfnProgress),
          m_pprogress(a_pprogress ? a_pprogress : &m_progressLocal)
    {
    }
    ~CSplitReader()
    {
        OS_FILE_BUFFER_FREE(m_pu8Container);
        OS_FILE_BUFFER_FREE(m_pu8Output);
        OS_FILE_BUFFER_FREE(m_pu8Scratch);
    }
    // A copy would release the same buffers a second time, and its m_pprogress could point into
    // the other object.
    CSplitReader(const CSplitReader&) = delete;
    CSplitReader& operator=(const CSplitReader&) = delete;

    // Runs the whole read once. The counters and the replacement file belong to that single run,
    // so another stream needs a new object.
    EOSSTS Run(uint64_t* a_pu64Size);

private:
    // Reads exactly the count: 0, 1 for a read error, 12 when the stream ends first.
    EOSSTS ReadExactly(uint8_t* a_pu8, uint32_t a_u32Bytes);
    EOSSTS ReadHeader();
    EOSSTS BeginDestination();
    EOSSTS Progress(uint64_t a_u64Step);
    EOSSTS WriteOut(const uint8_t* a_pu8, uint64_t a_u64Bytes);
    EOSSTS ReadSmall();
    EOSSTS ReadChunk();

    const char* m_szDestination;
    COsFile* m_posfileSource;
    OsFilePackageProgressCallback m_pfnProgress;
    OsFilePackageProgress m_progressLocal = {};
    OsFilePackageProgress* m_pprogress;
    COsPlatFileReplace m_osplatfilereplace;
    // Size of the finished file as the header states it. It decides the form of the body and
    // bounds everything written.
    uint64_t m_u64Size = 0;
    // Bytes written to the new file so far. It is raised only after a successful write, and the
    // chunk loop ends when it reaches m_u64Size.
    uint64_t m_u64Written = 0;
    uint64_t m_u64Reported = 0; // bytes already added to the progress record's done count
    uint8_t* m_pu8Container = nullptr;
    // Size of the container buffer, which is kept between chunks and replaced only when a longer
    // container arrives.
    uint32_t m_u32ContainerCapacity = 0;
    uint8_t* m_pu8Output = nullptr;
    uint64_t m_u64OutputCapacity = 0;
    uint8_t* m_pu8Scratch = nullptr;
};

// Read may deliver less than asked for, so the rest is requested until the count is complete. On
// failure the buffer may be partly filled.
EOSSTS CSplitReader::ReadExactly(uint8_t* a_pu8, uint32_t a_u32Bytes)
{
    uint32_t u32Done = 0;
    while (u32Done < a_u32Bytes)
    {
        uint32_t u32 = 0;
        if (m_posfileSource->Read(a_pu8 + u32Done, a_u32Bytes - u32Done, &u32) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Read failed...");
            return OS_STS_FAILURE;
        }
        // Success with no bytes is the end of the stream. Without this exit the loop would never
        // finish.
        if (u32 == 0)
        {
            return OS_STS_NODATA;
        }
        u32Done += u32;
    }
    return OS_STS_SUCCESS;
}

EOSSTS CSplitReader::ReadHeader()
{
    uint8_t au8Header[OS_SPLIT_HEADER];
    // The first 16 bytes are read alone so that the tag is judged before the rest is needed: a
    // short foreign file that has them is reported as no split file and not as a failed read.
    EOSSTS eossts = ReadExactly(au8Header, 16);
    if (eossts == OS_STS_SUCCESS && std::memcmp(au8Header, "TQVSPL01", 8) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "Not a split file...");
        return OS_STS_FAILURE;
    }
    if (eossts == OS_STS_SUCCESS)
    {
        eossts = ReadExactly(au8Header + 16, OS_SPLIT_HEADER - 16);
    }
    // Catches a failure of either read. The end of the stream, which ReadExactly tells apart,
    // becomes a plain failure here, because a header must be complete.
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Read failed...");
        return OS_STS_FAILURE;
    }
    const uint32_t u32Header = OsBytesGetU32(au8Header + 8);
    const uint32_t u32Width = OsBytesGetU32(au8Header + 12);
    m_u64Size = OsBytesGetU64(au8Header + 16);
    const uint32_t u32ChunkSize = OsBytesGetU32(au8Header + 24);
    if (u32Header < OS_SPLIT_HEADER)
    {
        OS_LOG(OS_LOG_ERROR, "Not a split file...");
        return OS_STS_FAILURE;
    }
    if (u32Width != 4)
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk...");
        return OS_STS_FAILURE;
    }
    // Only what a writer makes: no chunks for 0 or 1 byte, else 32 MiB chunks.
    if (u32ChunkSize != (m_u64Size < 2 ? 0 : OS_SPLIT_CHUNK))
    {
        OS_LOG(OS_LOG_ERROR, "Bad chunk size %u for %llu bytes...", u32ChunkSize,
               static_cast<unsigned long long>(m_u64Size));
        return OS_STS_FAILURE;
    }
    // A header may state a greater length than the part known here. The surplus is skipped from
    // the current position, so that the next read starts at the body.
    if (u32Header > OS_SPLIT_HEADER &&
        m_posfileSource->SetFilePointer64(OS_FILEPOINTER_CURRENT, u32Header - OS_SPLIT_HEADER) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "SetFilePointer64 failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

EOSSTS CSplitReader::BeginDestination()
{
    // The new file is made beside the destination, in its folder reached
    // without following a link planted on the way.
    char szAbsolute[OS_PATH_SIZE];
    char szName[OS_PATH_SIZE];
    int iDir = -1;
    if (OsFilePathAbsolute(m_szDestination, szAbsolute) == OS_STS_SUCCESS)
    {
        iDir = OsFileWalkParent(szAbsolute, szName, sizeof(szName));
    }
    // The order of the test matters: szName is filled only when the walk succeeded.
    const bool blBegun = iDir >= 0 && m_osplatfilereplace.BeginAt(iDir, szName, 0666);
    // The error is saved before the folder's descriptor is closed, because close may overwrite
    // errno.
    if (!blBegun)
    {
        OsPlatSetLastErrorFromErrno();
    }
    if (iDir >= 0)
    {
        close(iDir);
    }
    if (!blBegun)
    {
        OS_LOG(OS_LOG_ERROR, "Open failed...<%s>", m_szDestination);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Passes on how far the file has come and adds only the bytes written since the previous call. If
// a 40 MiB file arrives as chunks of 32 and 8 MiB, the steps are 0, 32 and 40 MiB and the done
// count grows by 0, 32 and 8 MiB.
EOSSTS CSplitReader::Progress(uint64_t a_u64Step)
{
    // Over the whole file the done count grows by exactly its size.
    const uint64_t u64Done = m_u64Written - m_u64Reported;
    m_u64Reported = m_u64Written;
    return OsFileSplitReport(m_pfnProgress, m_pprogress, m_szDestination, m_u64Size, a_u64Step, u64Done);
}

EOSSTS CSplitReader::WriteOut(const uint8_t* a_pu8, uint64_t a_u64Bytes)
{
    // The bytes go to the temporary file, so a failure here leaves the destination as it was.
    if (!m_osplatfilereplace.WriteAll(a_pu8, static_cast<size_t>(a_u64Bytes)))
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_ERROR, "Write failed...");
        return OS_STS_FAILURE;
    }
    m_u64Written += a_u64Bytes;
    return OS_STS_SUCCESS;
}

// Handles files of 0 or 1 byte, which are stored as a 4-byte length followed by the plain byte, if
// there is one. Call it only with m_u64Size below 2: the buffer holds 5 bytes, and a larger size
// would run past it.
EOSSTS CSplitReader::ReadSmall()
{
    uint8_t au8Body[5];
    const uint32_t u32Body = 4 + static_cast<uint32_t>(m_u64Size);
    EOSSTS eossts = ReadExactly(au8Body, u32Body);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Read failed...");
        return OS_STS_FAILURE;
    }
    // The size is stored twice, in the header and here, and both must agree before anything is
    // written.
    if (OsBytesGetU32(au8Body) != m_u64Size)
    {
        OS_LOG(OS_LOG_ERROR, "Decompressed size doesn't match original size (%llu != %llu)...",
               static_cast<unsigned long long>(OsBytesGetU32(au8Body)), static_cast<unsigned long long>(m_u64Size));
        return OS_STS_FAILURE;
    }
    eossts = WriteOut(au8Body + 4, m_u64Size);
    return eossts == OS_STS_SUCCESS ? Progress(m_u64Size) : eossts;
}

// Reads one length and its container, unpacks it and appends the result to the new file. Each
// length taken from the stream is checked before it is used for an allocation, a read or a write.
EOSSTS CSplitReader::ReadChunk()
{
    uint8_t au8Length[4];
    EOSSTS eossts = ReadExactly(au8Length, sizeof(au8Length));
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk...");
        return OS_STS_FAILURE;
    }
    // A writer's container never exceeds a chunk and its headers; the
    // reader accepts up to a chunk and a mebibyte.
    const uint32_t u32Container = OsBytesGetU32(au8Length);
    // The lower bound ensures a whole container header, from which the total is read further down.
    // The upper bound limits how much memory a stream can ask for.
    if (u32Container < OS_COMPRESS_HEADER || u32Container > OS_SPLIT_BUFFER)
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk: length %u...", u32Container);
        return OS_STS_FAILURE;
    }
    if (u32Container > m_u32ContainerCapacity)
    {
        // The old content is no longer needed, so it is released first and the two buffers never
        // exist together.
        OS_FILE_BUFFER_FREE(m_pu8Container);
        m_pu8Container = OS_FILE_BUFFER_ALLOC(u32Container);
        // After a failed allocation the capacity is 0, so it never describes a buffer that is not
        // there.
        m_u32ContainerCapacity = m_pu8Container ? u32Container : 0;
        if (!m_pu8Container)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
    }
    if (ReadExactly(m_pu8Container, u32Container) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk...");
        return OS_STS_FAILURE;
    }
    // The container's total must fit what is still missing of the file.
    const uint64_t u64Left = m_u64Size - m_u64Written;
    const uint64_t u64Total = OsBytesGetU64(m_pu8Container + 16);
    // Checked before unpacking. Together with the comparison of u32Out and the total below, it
    // keeps m_u64Written from passing m_u64Size, so the subtraction above cannot wrap.
    if (u64Total > u64Left)
    {
        OS_LOG(OS_LOG_ERROR, "Decompressed size doesn't match original size (%llu != %llu)...",
               static_cast<unsigned long long>(m_u64Written + u64Total), static_cast<unsigned long long>(m_u64Size));
        return OS_STS_FAILURE;
    }
    uint32_t u32Out = 0;
    // The limit is the smaller of the buffer and the bytes still missing: with 8 MiB left of a 40
    // MiB file it is 8 MiB, although the buffer holds 32.
    if (COsFileCompress::Decompress(m_pu8Output, std::min(u64Left, m_u64OutputCapacity), &u32Out, m_pu8Container,
                                    u32Container, m_pu8Scratch, OS_COMPRESS_BLOCK) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Decompress failed...");
        return OS_STS_FAILURE;
    }
    // Every chunk brings the file forward, so the chunks cannot outnumber its bytes.
    if (u32Out == 0 || u32Out != u64Total)
    {
        OS_LOG(OS_LOG_ERROR, "Error reading chunk: %u bytes of %llu...", u32Out,
               static_cast<unsigned long long>(u64Total));
        return OS_STS_FAILURE;
    }
    return WriteOut(m_pu8Output, u32Out);
}

EOSSTS CSplitReader::Run(uint64_t* a_pu64Size)
{
    EOSSTS eossts = ReadHeader();
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // Begun only after the header was accepted, so a stream that is no split file creates nothing
    // in the destination's folder.
    eossts = BeginDestination();
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    if (m_u64Size < 2)
    {
        eossts = ReadSmall();
    }
    else
    {
        // A file smaller than a chunk needs only its own size: 5 MiB for a 5 MiB file, 32 MiB for
        // anything from 32 MiB up.
        m_u64OutputCapacity = std::min<uint64_t>(m_u64Size, OS_SPLIT_CHUNK);
        m_pu8Output = OS_FILE_BUFFER_ALLOC(m_u64OutputCapacity);
        m_pu8Scratch = OS_FILE_BUFFER_ALLOC(OS_COMPRESS_BLOCK);
        if (!m_pu8Output || !m_pu8Scratch)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        while (eossts == OS_STS_SUCCESS && m_u64Written < m_u64Size)
        {
            // Reported before the chunk is read, so the callback can cancel before that work
            // starts. Its value ends the loop and becomes the result of Run.
            eossts = Progress(m_u64Written);
            if (eossts == OS_STS_SUCCESS)
            {
                eossts = ReadChunk();
            }
        }
        if (eossts == OS_STS_SUCCESS)
        {
            // The loop reports only the state before each chunk, so the full size is reported
            // here. This still comes before Commit: a callback that cancels now keeps the new file
            // from being put in place.
            eossts = Progress(m_u64Size);
        }
    }
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // Reached only when every byte is written and no callback has cancelled. Until this call the
    // destination's name still stands for whatever was there before.
    if (!m_osplatfilereplace.Commit())
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_ERROR, "Write failed...<%s>", m_szDestination);
        return OS_STS_FAILURE;
    }
    *a_pu64Size = m_u64Size;
    return OS_STS_SUCCESS;
}
} // namespace

// Reads from the stream's current position, which must be the start of the split header. On
// failure the size stays 0, since Run sets it only after the file is in place.
EOSSTS OsFileSplitRead(const char* a_szDestination, uint64_t* a_pu64Size, COsFile* a_posfileSource,
                       OsFilePackageProgressCallback a_pfnProgress, OsFilePackageProgress* a_pprogress)
{
    if (!a_szDestination || !a_pu64Size || !a_posfileSource)
    {
        OS_LOG(OS_LOG_WARNING, "Programmer goofed...");
        return OS_STS_BADARGUMENT;
    }
    *a_pu64Size = 0;
    CSplitReader splitreader(a_szDestination, a_posfileSource, a_pfnProgress, a_pprogress);
    return splitreader.Run(a_pu64Size);
}
