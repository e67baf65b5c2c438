// Split streams: files of every shape written and read back (checked by
// sha256sum), the method chosen from name and content, damaged streams that
// leave the destination as it was, and progress with cancellation.
#include "os_cosfilebytes.h"
#include "os_cosfilecompress.h"
#include "os_cosfilesplit.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
// An outside tool does the comparing, so the check does not rest on the code under test. The first
// 64 characters are the hex digest; the file name after them is cut off because it differs between
// source and copy.
std::string Sha256(const std::string& a_strPath)
{
    TqvRunResult result = TqvRun("/usr/bin/sha256sum", {a_strPath}, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    return result.strOutput.substr(0, 64);
}

// Log-like text with some binary records and zero runs, so that blocks of
// every method occur.
std::string Content(size_t a_sizet, uint32_t a_u32Seed)
{
    static const char* const s_aszWords[] = {"scanner", "ready", "page", "feeder", "jam", "status", "0x1f", "ms"};
    // The generator's sequence is fixed by the standard, so the same seed and size give the same
    // bytes in each run and a failure can be repeated.
    std::mt19937 mt(a_u32Seed);
    std::string str;
    str.reserve(a_sizet);
    while (str.size() < a_sizet)
    {
        // Of 64 values, 0 gives 300 random bytes, 1 gives 200 zeros, and the other 62 give a word.
        // One word in five, on average, ends a line instead of being followed by a space.
        const uint32_t u32 = mt() % 64;
        if (u32 == 0)
        {
            for (int i = 0; i < 300; ++i)
            {
                str.push_back(static_cast<char>(mt()));
            }
        }
        else if (u32 == 1)
        {
            str.append(200, '\0');
        }
        else
        {
            str += s_aszWords[mt() % 8];
            str += mt() % 5 ? " " : "\r\n";
        }
    }
    // The last piece may run past the requested size, so the text is cut to the exact length.
    str.resize(a_sizet);
    return str;
}

// Writes the stream of the source file into a new stream file: the status,
// the count written, and the stream's bytes.
struct WriteResult
{
    EOSSTS eossts;
    uint64_t u64Written;
    std::string strStream;
};

// Methods 2 and 3 are used as given; 1 leaves the choice to the writer, which looks at the name
// and the first bytes. The stream file is created before the source is opened, so it exists even
// when the writer fails.
WriteResult WriteStream(const std::string& a_strSource, const std::string& a_strStream, uint32_t a_u32Method,
                        OsFilePackageProgressCallback a_pfn = nullptr, OsFilePackageProgress* a_pprogress = nullptr)
{
    COsFile osfile;
    EXPECT_EQ(osfile.Open(a_strStream.c_str(), OS_FILEOPEN_CREATE, OS_FILEACCESS_READWRITE, OS_FILESHARE_READ),
              OS_STS_SUCCESS);
    WriteResult result = {};
    // A value that no test expects, so a writer that fails without setting the count to 0 is found
    // out.
    result.u64Written = 12345;
    result.eossts = OsFileSplitWrite(&osfile, &result.u64Written, a_strSource.c_str(), a_u32Method, a_pfn, a_pprogress);
    // Closed before the file is read back through its path.
    osfile.Close();
    result.strStream = TqvReadFile(a_strStream);
    return result;
}

// Reads one stream from the file at the offset into the destination: the
// status, the size received and where the source was left.
struct ReadResult
{
    EOSSTS eossts;
    uint64_t u64Size;
    uint64_t u64Position;
};

// The offset lets a test read a stream that lies behind another one in the same file. Neither
// helper asserts success of the call under test: the status goes back to the caller, since many
// tests want a failure.
ReadResult ReadStream(const std::string& a_strStream, const std::string& a_strDestination, uint64_t a_u64Offset = 0,
                      OsFilePackageProgressCallback a_pfn = nullptr, OsFilePackageProgress* a_pprogress = nullptr)
{
    COsFile osfile;
    EXPECT_EQ(osfile.Open(a_strStream.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READ),
              OS_STS_SUCCESS);
    EXPECT_EQ(osfile.SetFilePointer64(OS_FILEPOINTER_BEGIN, static_cast<int64_t>(a_u64Offset)), OS_STS_SUCCESS);
    ReadResult result = {};
    // Like the count in WriteStream, a marker: after a failure the size has to be 0, not this
    // value.
    result.u64Size = 777;
    result.eossts = OsFileSplitRead(a_strDestination.c_str(), &result.u64Size, &osfile, a_pfn, a_pprogress);
    // Taken after the read, to show that the reader consumed its own stream and nothing behind it.
    osfile.GetFilePointer64(&result.u64Position);
    return result;
}

// Lays out the 28 bytes: the 8-byte mark, header length at 8, width of the chunk-length field at
// 12, file size at 16 and chunk size at 24. The defaults are the valid values, and tests of damage
// override one of them.
std::string Header(uint64_t a_u64Size, uint32_t a_u32Chunk, uint32_t a_u32Length = 28, uint32_t a_u32Width = 4)
{
    std::string str(28, '\0');
    uint8_t* pu8 = reinterpret_cast<uint8_t*>(str.data());
    std::memcpy(pu8, "TQVSPL01", 8);
    OsBytesPutU32(pu8 + 8, a_u32Length);
    OsBytesPutU32(pu8 + 12, a_u32Width);
    OsBytesPutU64(pu8 + 16, a_u64Size);
    OsBytesPutU32(pu8 + 24, a_u32Chunk);
    return str;
}

std::string U32(uint32_t a_u32)
{
    std::string str(4, '\0');
    OsBytesPutU32(reinterpret_cast<uint8_t*>(str.data()), a_u32);
    return str;
}

// A chunk: its length and the container of the bytes.
std::string Chunk(const std::string& a_strBytes)
{
    // Sized for the worst case, so content that does not shrink fits as well.
    std::vector<uint8_t> vOut(OsCompressBound(a_strBytes.size()));
    std::vector<uint8_t> vScratch(OS_COMPRESS_BLOCK);
    // Has to start zeroed, and is freed after the call below.
    OsCompressSortState sortstate = {};
    uint32_t u32 = 0;
    // Calls the compressor directly rather than the stream writer, so a test can put a chunk under
    // a header that states another size.
    EXPECT_EQ(COsFileCompress::Compress(vOut.data(), vOut.size(), &u32,
                                        reinterpret_cast<const uint8_t*>(a_strBytes.data()),
                                        static_cast<uint32_t>(a_strBytes.size()), 2, vScratch.data(),
                                        OS_COMPRESS_BLOCK, &sortstate),
              OS_STS_SUCCESS);
    OsCompressSortStateFree(&sortstate);
    // The first u32 bytes of vOut are the container; the rest of the vector is unused room and
    // must not get into the stream.
    return U32(u32) + std::string(vOut.begin(), vOut.begin() + u32);
}

TEST(FileSplit, RoundTripsOfEveryFileShape)
{
    TqvTempDir tempdir;
    const std::string strSource = tempdir.Join("source.bin");
    const std::string strStream = tempdir.Join("stream.bin");
    const std::string strBack = tempdir.Join("back.bin");
    for (uint32_t u32Method : {2u, 3u})
    {
        // Sizes 0 and 1 are stored without a container, 2 is the smallest that gets a chunk, and
        // the others lie on both sides of 65536.
        for (size_t sizet : {0u, 1u, 2u, 65535u, 65536u, 65537u})
        {
            SCOPED_TRACE("method " + std::to_string(u32Method) + " size " + std::to_string(sizet));
            TqvWriteFile(strSource, Content(sizet, static_cast<uint32_t>(sizet)));
            WriteResult written = WriteStream(strSource, strStream, u32Method);
            ASSERT_EQ(written.eossts, OS_STS_SUCCESS);
            EXPECT_EQ(written.u64Written, written.strStream.size());
            const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(written.strStream.data());
            // Even an empty file gives the 28-byte header and a 4-byte field. The test stops here
            // if they are missing, because the reads below go through a raw pointer.
            ASSERT_GE(written.strStream.size(), 32u);
            EXPECT_EQ(written.strStream.substr(0, 8), "TQVSPL01");
            EXPECT_EQ(OsBytesGetU32(pu8 + 8), 28u);
            EXPECT_EQ(OsBytesGetU32(pu8 + 12), 4u);
            EXPECT_EQ(OsBytesGetU64(pu8 + 16), sizet);
            // 33554432 is 32 MiB, the full chunk size, and is written even if the file is much
            // shorter. A file below two bytes has no chunks and states 0.
            EXPECT_EQ(OsBytesGetU32(pu8 + 24), sizet < 2 ? 0u : 33554432u);
            if (sizet < 2)
            {
                // The size, then the byte itself.
                EXPECT_EQ(written.strStream, Header(sizet, 0) + U32(static_cast<uint32_t>(sizet)) +
                                                 TqvReadFile(strSource));
            }
            else
            {
                // One chunk: its length runs to the end of the stream.
                EXPECT_EQ(OsBytesGetU32(pu8 + 28) + 32u, written.strStream.size());
            }
            ReadResult read = ReadStream(strStream, strBack);
            ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
            EXPECT_EQ(read.u64Size, sizet);
            // The reader has to stop exactly at the end of its stream, or a stream stored behind
            // it could not be found.
            EXPECT_EQ(read.u64Position, written.strStream.size());
            EXPECT_EQ(Sha256(strBack), Sha256(strSource));
        }
    }
}

TEST(FileSplit, AFileOfMoreThanOneChunk)
{
    // 32 MiB and one byte: two chunks, the second a container of one byte.
    // Varied content at both ends of the first chunk; between them blocks of
    // a 4 KiB period, which sort fast (their root is short) and keep the
    // test quick under the sanitizers.
    TqvTempDir tempdir;
    const std::string strSource = tempdir.Join("big.log");
    const std::string strStream = tempdir.Join("stream.bin");
    const std::string strBack = tempdir.Join("back.log");
    const std::string strPeriod = Content(4096, 12);
    std::string strBig = Content(262144, 11);
    // The start and the period are both multiples of 4096 bytes, so the loop ends exactly 262144
    // bytes before the chunk boundary. The 262145 bytes added after it then reach one byte into
    // the second chunk.
    while (strBig.size() < OS_SPLIT_CHUNK - 262144)
    {
        strBig += strPeriod;
    }
    strBig += Content(262145, 13);
    ASSERT_EQ(strBig.size(), OS_SPLIT_CHUNK + 1u);
    TqvWriteFile(strSource, strBig);
    const std::string strSha = Sha256(strSource);
    for (uint32_t u32Method : {2u, 3u})
    {
        SCOPED_TRACE(u32Method);
        WriteResult written = WriteStream(strSource, strStream, u32Method);
        ASSERT_EQ(written.eossts, OS_STS_SUCCESS);
        // Below nine tenths of one chunk, which shows that the content was compressed and not
        // merely stored.
        EXPECT_LT(written.strStream.size(), OS_SPLIT_CHUNK * 9u / 10u);
        const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(written.strStream.data());
        // Offset of the second chunk's length field: 28 for the header, 4 for the first length,
        // then the first container.
        const size_t sizetSecond = 32 + OsBytesGetU32(pu8 + 28);
        ASSERT_LT(sizetSecond + 4, written.strStream.size());
        // The one-byte container: header, a stored block of that byte.
        EXPECT_EQ(OsBytesGetU32(pu8 + sizetSecond), 24u + 16u + 1u);
        EXPECT_EQ(sizetSecond + 4 + 41, written.strStream.size());
        // A stored block holds its byte unchanged, so the stream ends with the last byte of the
        // file.
        EXPECT_EQ(written.strStream.back(), strBig.back());
        ReadResult read = ReadStream(strStream, strBack);
        ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(read.u64Size, OS_SPLIT_CHUNK + 1u);
        EXPECT_EQ(Sha256(strBack), strSha);
    }
}

TEST(FileSplit, MethodChosenFromNameSizeAndContent)
{
    // The head that is judged has 32 bytes. Each variant changes single places in it, so that one
    // byte decides the outcome.
    std::string strText(32, 'a');
    std::string strZero = strText;
    strZero[20] = '\0';
    std::string strHigh = strText;
    // The damage sits in the last of the 32 bytes, which shows that the judgement reaches to the
    // end of the head.
    strHigh[31] = '\x80';
    std::string strEarly = strText;
    strEarly[1] = '\0'; // the first three bytes are not judged
    std::string strBlank = strText;
    // Tab, carriage return and vertical tab are below the printable range but still count as text.
    strBlank[10] = '\t';
    strBlank[11] = '\r';
    strBlank[12] = '\v';
    struct Row
    {
        const char* szPath;
        uint64_t u64Size;
        // Null stands for no head given; the name and size then decide.
        const std::string* pstrHead;
        uint32_t u32Method;
    };
    // Extensions match in either case and whole, so ".xmlx" and ".tx" do not count. The limit for
    // text is 134217728 bytes inclusive; one more gives 3. A ".log" is judged when "trace_" or
    // "dsp" occurs in its path, even in a folder name as in "/dsp/x.log". A log of 31 bytes is too
    // short to judge and keeps 2.
    const std::vector<Row> vrow = {
        {"/d/readme.TXT", 1000, nullptr, 2},
        {"/d/readme.TXT", 134217728, nullptr, 2},
        {"/d/readme.txt", 134217729, nullptr, 3},
        {"/d/image.bin", 1000, nullptr, 3},
        {"/d/noextension", 1000, nullptr, 3},
        {"/d/logs.d/readme", 1000, nullptr, 3}, // the folder's dot gives ".d/readme"
        {"/d/logs.txt/readme", 1000, nullptr, 3},
        {"/d/a.hst", 10, nullptr, 2},
        {"/d/a.idp", 10, nullptr, 2},
        {"/d/a.inf", 10, nullptr, 2},
        {"/d/a.INI", 10, nullptr, 2},
        {"/d/a.list", 10, nullptr, 2},
        {"/d/a.log", 10, nullptr, 2},
        {"/d/a.profile", 10, nullptr, 2},
        {"/d/a.xml", 10, nullptr, 2},
        {"/d/a.xmlx", 10, nullptr, 3},
        {"/d/a.tx", 10, nullptr, 3},
        {"/d/TRACE_1.log", 1000, &strZero, 3},
        {"/d/trace_1.log", 1000, &strHigh, 3},
        {"/d/trace_1.log", 31, nullptr, 2},
        {"/d/trace_1.log", 1000, &strText, 2},
        {"/d/trace_1.log", 1000, &strEarly, 2},
        {"/d/trace_1.log", 1000, &strBlank, 2},
        {"/d/trace_1.log", 200000000, &strText, 2}, // judged logs have no size limit
        {"/d/mydsp.log", 1000, &strZero, 3},
        {"/dsp/x.log", 1000, &strZero, 3},
        {"/d/trace_1.txt", 1000, &strZero, 2}, // only ".log" is judged
    };
    for (const Row& row : vrow)
    {
        SCOPED_TRACE(std::string(row.szPath) + " " + std::to_string(row.u64Size));
        // No length goes with the head, so a pointer that is not null must point to the full 32
        // bytes.
        EXPECT_EQ(OsFileSplitChooseMethod(row.szPath, row.u64Size,
                                          row.pstrHead ? reinterpret_cast<const uint8_t*>(row.pstrHead->data())
                                                       : nullptr),
                  row.u32Method);
    }
}

TEST(FileSplit, WriterJudgesTheFirstBytesAndStillWritesTheWholeFile)
{
    TqvTempDir tempdir;
    const std::string strStream = tempdir.Join("stream.bin");
    const std::string strBack = tempdir.Join("back");
    // Text compresses by rotations; a trace log with a binary head only by runs.
    std::string strText;
    while (strText.size() < 20000)
    {
        strText += "scanner ready, page 1 of 2 fed          \r\n";
    }
    std::string strBinary = strText;
    // Index 5 lies behind the three leading bytes that are not judged, so this one control byte
    // makes the trace log binary.
    strBinary[5] = '\x01';
    struct Row
    {
        const char* szName;
        const std::string* pstr;
        uint32_t u32Method;
    };
    // "image.bin" holds the same text as "readme.TXT" but still gets 3: for names like these the
    // content has no say.
    for (const Row& row : std::vector<Row>{{"readme.TXT", &strText, 2}, {"trace_x.log", &strBinary, 3},
                                           {"trace_y.log", &strText, 2}, {"image.bin", &strText, 3}})
    {
        SCOPED_TRACE(row.szName);
        const std::string strSource = tempdir.Join(row.szName);
        TqvWriteFile(strSource, *row.pstr);
        // Method 1 asks the writer to choose, so this also covers reading the head from a real
        // file.
        WriteResult written = WriteStream(strSource, strStream, 1);
        ASSERT_EQ(written.eossts, OS_STS_SUCCESS);
        // The first block of the only chunk: 28 + 4 + container header.
        const uint8_t* pu8 = reinterpret_cast<const uint8_t*>(written.strStream.data());
        EXPECT_EQ(OsBytesGetU32(pu8 + 28 + 4 + 24), row.u32Method);
        ASSERT_EQ(ReadStream(strStream, strBack).eossts, OS_STS_SUCCESS);
        // A writer that went on from where the judging stopped would lose the first bytes, which
        // this comparison would show.
        EXPECT_EQ(TqvReadFile(strBack), *row.pstr);
    }
}

TEST(FileSplit, StreamsFollowEachOtherInOneFile)
{
    TqvTempDir tempdir;
    // The first stream has a chunk and the second is the short form for one byte, so both ways of
    // ending a stream are followed by more data.
    const std::string strFirst = Content(70000, 1);
    const std::string strSecond = "x";
    TqvWriteFile(tempdir.Join("a"), strFirst);
    TqvWriteFile(tempdir.Join("b"), strSecond);
    const std::string strA = WriteStream(tempdir.Join("a"), tempdir.Join("sa"), 2).strStream;
    const std::string strB = WriteStream(tempdir.Join("b"), tempdir.Join("sb"), 3).strStream;
    // The extra text shows that the second read also leaves what follows it alone.
    TqvWriteFile(tempdir.Join("both"), strA + strB + "trailing");
    ReadResult read = ReadStream(tempdir.Join("both"), tempdir.Join("a2"));
    ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(read.u64Position, strA.size());
    read = ReadStream(tempdir.Join("both"), tempdir.Join("b2"), strA.size());
    ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(read.u64Position, strA.size() + strB.size());
    EXPECT_EQ(TqvReadFile(tempdir.Join("a2")), strFirst);
    EXPECT_EQ(TqvReadFile(tempdir.Join("b2")), strSecond);
    // A longer header is skipped by its stated length.
    TqvWriteFile(tempdir.Join("longer"), Header(70000, OS_SPLIT_CHUNK, 40) + "twelve bytes" + strA.substr(28));
    read = ReadStream(tempdir.Join("longer"), tempdir.Join("a3"));
    ASSERT_EQ(read.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(tempdir.Join("a3")), strFirst);
}

TEST(FileSplit, DamagedStreamsLeaveTheDestinationAsItWas)
{
    TqvLogCapture logcapture;
    TqvTempDir tempdir;
    const std::string strGood = Content(100, 3);
    TqvWriteFile(tempdir.Join("src"), strGood);
    const std::string strValid = WriteStream(tempdir.Join("src"), tempdir.Join("valid"), 2).strStream;
    struct Row
    {
        const char* szWhat;
        std::string strStream;
        const char* szLog;
    };
    // Several rows join a changed front to the rest of a valid stream: substr(28) drops its
    // header, and substr(32) the first chunk length as well. The remaining bytes are good, so the
    // changed field alone causes the failure. A length of 5000 fits the buffer but not the stream,
    // while OS_SPLIT_BUFFER + 1 is the first that must be refused before reading.
    std::vector<Row> vrow = {
        {"a chunk of 110 bytes for 100", Header(100, OS_SPLIT_CHUNK) + Chunk(Content(110, 1)),
         "Decompressed size doesn't match original size (110 != 100)..."},
        {"a chunk of 90 bytes for 100, then the end", Header(100, OS_SPLIT_CHUNK) + Chunk(Content(90, 1)),
         "Error reading chunk..."},
        {"not a split stream", "TQVSPL02" + strValid.substr(8), "Not a split file..."},
        {"header cut", strValid.substr(0, 20), "Read failed..."},
        {"header length below 28", Header(100, OS_SPLIT_CHUNK, 16) + strValid.substr(28), "Not a split file..."},
        {"chunk-length width 8", Header(100, OS_SPLIT_CHUNK, 28, 8) + strValid.substr(28), "Error reading chunk..."},
        {"chunk size that wraps a 32-bit sum", Header(100, 0xFFF00000u) + strValid.substr(28), "Bad chunk size"},
        {"chunk size 1", Header(100, 1) + strValid.substr(28), "Bad chunk size"},
        {"chunk size 0 for 100 bytes", Header(100, 0) + strValid.substr(28), "Bad chunk size"},
        {"chunk size for one byte", Header(1, OS_SPLIT_CHUNK) + U32(1) + "x", "Bad chunk size"},
        {"size field other than the header's", Header(1, 0) + U32(0) + "x", "doesn't match"},
        {"one-byte stream without its byte", Header(1, 0) + U32(1), "Read failed..."},
        {"chunk length beyond the buffer", Header(100, OS_SPLIT_CHUNK) + U32(OS_SPLIT_BUFFER + 1) + strValid.substr(32),
         "Error reading chunk: length"},
        {"chunk length past the stream", Header(100, OS_SPLIT_CHUNK) + U32(5000) + strValid.substr(32),
         "Error reading chunk..."},
        {"container of nothing", Header(100, OS_SPLIT_CHUNK) + U32(24) + strValid.substr(32, 16) + std::string(8, '\0'),
         "Error reading chunk: 0 bytes"},
    };
    // Every cut of a valid stream.
    for (size_t sizet = 0; sizet < strValid.size(); sizet += 7)
    {
        vrow.push_back({"cut", strValid.substr(0, sizet), ""});
    }
    const std::string strDestination = tempdir.Join("dest.txt");
    for (const Row& row : vrow)
    {
        SCOPED_TRACE(row.szWhat);
        // Without this, a message from an earlier row could satisfy the check of this one.
        logcapture.Clear();
        // Written anew for each row, because the second half of the loop removes it.
        TqvWriteFile(strDestination, "the old file");
        TqvWriteFile(tempdir.Join("damaged"), row.strStream);
        ReadResult read = ReadStream(tempdir.Join("damaged"), strDestination);
        EXPECT_EQ(read.eossts, OS_STS_FAILURE);
        EXPECT_EQ(read.u64Size, 0u);
        EXPECT_TRUE(logcapture.Contains(row.szLog)) << logcapture.Text();
        // The reader may not touch the destination until the whole stream has proved good.
        EXPECT_EQ(TqvReadFile(strDestination), "the old file");
        // Without an old file, none is left behind.
        unlink(strDestination.c_str());
        // The same damage again with no destination present: a failed read must not create one.
        EXPECT_EQ(ReadStream(tempdir.Join("damaged"), strDestination).eossts, OS_STS_FAILURE);
        EXPECT_FALSE(OsFileExists(strDestination.c_str()));
    }
    // Nothing but the test's own files remains in the folder.
    EXPECT_EQ(TqvListTree(tempdir.Path()), (std::vector<std::string>{"damaged", "src", "valid"}));
}

// Counts the calls, records the last one and answers the value set for the n-th call.
struct Calls
{
    int iCalls = 0;
    // Index of the call to cancel, counted from 0; -1 matches no call.
    int iCancelAt = -1;
    EOSSTS eosstsCancel = OS_STS_SUCCESS;
    // Copies of the structure as it stood at each call, since the library goes on changing the
    // caller's one.
    std::vector<OsFilePackageProgress> vprogress;
};
// The callback gets no argument for test data, so it finds its record here. It must be set before
// Record is handed to a reader or writer.
Calls* s_pcalls = nullptr;

EOSSTS Record(OsFilePackageProgress* a_pprogress)
{
    s_pcalls->vprogress.push_back(*a_pprogress);
    // The index is compared before it is raised, so iCancelAt 0 means the first call.
    return s_pcalls->iCalls++ == s_pcalls->iCancelAt ? s_pcalls->eosstsCancel : OS_STS_SUCCESS;
}

TEST(FileSplit, ProgressCountsEveryByteOnceAndCancels)
{
    TqvTempDir tempdir;
    const std::string strSource = tempdir.Join("source.txt");
    const std::string strStream = tempdir.Join("stream");
    const std::string strBack = tempdir.Join("back.txt");
    TqvWriteFile(strSource, Content(5000, 2));
    Calls calls;
    s_pcalls = &calls;
    OsFilePackageProgress progress = {};
    progress.u64TotalBytes = 99999;
    // Work done before this file: the writer adds to it, so 1000 becomes 6000 after 5000 bytes.
    // The total belongs to the caller and stays as set.
    progress.u64DoneBytes = 1000;
    ASSERT_EQ(WriteStream(strSource, strStream, 1, Record, &progress).eossts, OS_STS_SUCCESS);
    // One call before any data with a step of 0, and one for the single chunk.
    ASSERT_EQ(calls.vprogress.size(), 2u);
    EXPECT_EQ(calls.vprogress[0].u64StepBytes, 0u);
    EXPECT_EQ(calls.vprogress[0].u64DoneBytes, 1000u);
    EXPECT_EQ(calls.vprogress[1].u64StepBytes, 5000u);
    EXPECT_EQ(progress.u64DoneBytes, 6000u);
    EXPECT_EQ(progress.u64TotalBytes, 99999u);
    EXPECT_EQ(progress.u32OsFilePackageProgress, 552u);
    EXPECT_EQ(progress.u64FileBytes, 5000u);
    EXPECT_STREQ(progress.szFilename, strSource.c_str());

    // Assignment keeps the object's address, so s_pcalls stays valid while the counts start again.
    calls = Calls();
    // The sum runs on from file to file, so it is reset to check the reader alone.
    progress.u64DoneBytes = 0;
    ASSERT_EQ(ReadStream(strStream, strBack, 0, Record, &progress).eossts, OS_STS_SUCCESS);
    EXPECT_EQ(progress.u64DoneBytes, 5000u);
    EXPECT_EQ(calls.vprogress.back().u64StepBytes, 5000u);
    // The reader reports the destination as the file name, where the writer reports its source.
    EXPECT_STREQ(progress.szFilename, strBack.c_str());

    // A cancel on the first call: the writer writes nothing and answers the value.
    for (int iAt : {0, 1})
    {
        calls = Calls();
        calls.iCancelAt = iAt;
        calls.eosstsCancel = OS_STS_CANCELLED;
        WriteResult written = WriteStream(strSource, tempdir.Join("cancelled"), 2, Record, &progress);
        EXPECT_EQ(written.eossts, OS_STS_CANCELLED);
        EXPECT_EQ(written.u64Written, 0u);
        // This holds for the second call too, which comes with the bytes of the only chunk: not
        // even a header may be left in the stream file.
        EXPECT_TRUE(written.strStream.empty());
    }
    // The reader cancelled at its first or last call keeps the old file.
    for (int iAt : {0, 1})
    {
        calls = Calls();
        calls.iCancelAt = iAt;
        // Another value than in the writer's loop, to show that the callback's own status is
        // handed back and not a fixed one.
        calls.eosstsCancel = static_cast<EOSSTS>(42);
        TqvWriteFile(strBack, "old");
        EXPECT_EQ(ReadStream(strStream, strBack, 0, Record, &progress).eossts, 42);
        EXPECT_EQ(TqvReadFile(strBack), "old");
    }
    // The record is local to this test, so the pointer would dangle after it.
    s_pcalls = nullptr;
    // "cancelled" is listed because WriteStream creates it before the writer runs; it is empty. No
    // temporary file of the cancelled reads remains.
    EXPECT_EQ(TqvListTree(tempdir.Path()), (std::vector<std::string>{"back.txt", "cancelled", "source.txt", "stream"}));
}

TEST(FileSplit, MissingSourceWritesNothing)
{
    TqvLogCapture logcapture;
    TqvTempDir tempdir;
    WriteResult written = WriteStream(tempdir.Join("missing"), tempdir.Join("stream"), 1);
    // Any failure status will do here; the log line below is what pins the cause to opening the
    // source.
    EXPECT_NE(written.eossts, OS_STS_SUCCESS);
    EXPECT_TRUE(written.strStream.empty());
    EXPECT_TRUE(logcapture.Contains("Open failed...<" + tempdir.Join("missing") + ">"));
}
} // namespace
