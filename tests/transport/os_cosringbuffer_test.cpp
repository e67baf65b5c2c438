// The ring buffer of the shared-memory channel: the ring facts as one table
// of steps, damaged headers refused, the unread-record limit, a forked peer
// moving data through the ring, and an independent python3 reader of the
// file format.
#include "os_cosringbuffer.h"

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The header fields of a ring file, read and poked through a mapping of the
// test's own.
class RingFile
{
public:
    explicit RingFile(const std::string& a_strPath)
    {
        int iFd = open(a_strPath.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st;
        if (iFd >= 0 && fstat(iFd, &st) == 0)
        {
            m_sizet = static_cast<size_t>(st.st_size);
            void* pv = mmap(nullptr, m_sizet, PROT_READ | PROT_WRITE, MAP_SHARED, iFd, 0);
            m_pu8 = pv == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pv);
        }
        if (iFd >= 0)
        {
            close(iFd);
        }
    }
    ~RingFile()
    {
        if (m_pu8)
        {
            munmap(m_pu8, m_sizet);
        }
    }
    int32_t Get(uint32_t a_u32At) const
    {
        int32_t i32 = 0;
        std::memcpy(&i32, m_pu8 + a_u32At, 4);
        return i32;
    }
    void Put(uint32_t a_u32At, int32_t a_i32) { std::memcpy(m_pu8 + a_u32At, &a_i32, 4); }
    int32_t Total() const { return Get(2); }
    int32_t Free() const { return Get(6); }
    int32_t WriteOffset() const { return Get(10); }
    int32_t ReadOffset() const { return Get(14); }
    bool Mapped() const { return m_pu8 != nullptr; }

private:
    uint8_t* m_pu8 = nullptr;
    size_t m_sizet = 0;
};

class RingBuffer : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }

    std::string Path(const char* a_szName) const { return m_tempdir.Join(a_szName); }

    // A writer that creates the ring of the size and a reader connected to it.
    static void Attach(COsRingBuffer* a_pwriter, COsRingBuffer* a_preader, const std::string& a_strPath,
                       int32_t a_i32Size)
    {
        ASSERT_EQ(a_pwriter->Create(a_strPath.c_str(), true, a_i32Size), OS_STS_SUCCESS);
        ASSERT_EQ(a_preader->Connect(a_strPath.c_str(), false), OS_STS_SUCCESS);
    }

    TqvTempDir m_appdata;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", m_appdata.Path().c_str()};
    TqvTempDir m_tempdir;
};

TEST_F(RingBuffer, SizesOfANewRing)
{
    const std::string strPath = Path("default.ring");
    COsRingBuffer ring;
    ASSERT_EQ(ring.Create(strPath.c_str(), true, OS_RINGBUFFER_DEFAULTSIZE), OS_STS_SUCCESS);
    RingFile file(strPath);
    ASSERT_TRUE(file.Mapped());
    EXPECT_EQ(file.Total(), 131176);
    EXPECT_EQ(file.Free(), 131088);
    EXPECT_EQ(file.WriteOffset(), 88);
    EXPECT_EQ(file.ReadOffset(), 0);
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other user may inject records";
    // The ring and the side area behind it, raised to the 64 KiB granularity.
    EXPECT_EQ(st.st_size, 3 * 65536);
    EXPECT_EQ(COsRingBuffer::Overhead(), 104u);
    EXPECT_EQ(ring.Create(strPath.c_str(), true, 64), OS_STS_FAILURE);
    COsRingBuffer ringBig;
    EXPECT_EQ(ringBig.Create(Path("big.ring").c_str(), true, 2147483647 - 88 - 16 + 1), OS_STS_FAILURE);
    ring.Release();
    EXPECT_NE(access(strPath.c_str(), F_OK), 0) << "the last holder removes the ring file";
}

// Whatever stands at the ring's path already: only a plain file of this
// user is taken (and made owner-only); another user's file, a link and a
// FIFO are refused and left as they are, without waiting on the FIFO.
TEST_F(RingBuffer, WhatStandsAtThePathFirst)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting another user's file needs root";
    }
    const std::string strTarget = Path("target");
    TqvWriteFile(strTarget, "keep");
    struct Case
    {
        const char* szName;
        int (*pfnPlant)(const std::string& a_strPath, const std::string& a_strTarget);
        bool blTaken;
    };
    const Case acase[] = {
        {"own-leftover",
         [](const std::string& a_strPath, const std::string&) {
             int iFd = open(a_strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return iFd >= 0 && fchmod(iFd, 0666) == 0 && close(iFd) == 0 ? 0 : -1;
         },
         true},
        {"foreign",
         [](const std::string& a_strPath, const std::string&) {
             int iFd = open(a_strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             return iFd >= 0 && fchmod(iFd, 0666) == 0 && fchown(iFd, 65534, 65534) == 0 && close(iFd) == 0 ? 0 : -1;
         },
         false},
        {"link", [](const std::string& a_strPath, const std::string& a_strTarget) {
             return symlink(a_strTarget.c_str(), a_strPath.c_str());
         }, false},
        {"fifo", [](const std::string& a_strPath, const std::string&) { return mkfifo(a_strPath.c_str(), 0666); },
         false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strPath = Path(c.szName);
        ASSERT_EQ(c.pfnPlant(strPath, strTarget), 0);
        struct stat stBefore;
        ASSERT_EQ(lstat(strPath.c_str(), &stBefore), 0);
        COsRingBuffer ring;
        EXPECT_EQ(ring.Create(strPath.c_str(), true, 64), c.blTaken ? OS_STS_SUCCESS : OS_STS_FAILURE);
        struct stat st;
        if (c.blTaken)
        {
            ASSERT_EQ(stat(strPath.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other user may inject records";
            RingFile file(strPath);
            ASSERT_TRUE(file.Mapped());
            EXPECT_EQ(file.Total(), 168);
            continue;
        }
        ASSERT_EQ(lstat(strPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, stBefore.st_mode);
        EXPECT_EQ(st.st_uid, stBefore.st_uid);
        EXPECT_EQ(st.st_size, stBefore.st_size) << "a refused file is not cut";
    }
    EXPECT_EQ(TqvReadFile(strTarget), "keep");
}

// The ring facts, step by step on one small ring: a 64-byte ring has an
// 80-byte record area and a total of 168 bytes.
TEST_F(RingBuffer, RecordsWrapAndTheTailIsSkipped)
{
    const std::string strPath = Path("small.ring");
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_EQ(writer.Create(strPath.c_str(), true, 64), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Connect(strPath.c_str(), false), OS_STS_SUCCESS);
    COsRingBuffer second;
    TqvLogCapture logcapture;
    EXPECT_EQ(second.Connect(strPath.c_str(), true), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("writer process is already in use"));
    EXPECT_EQ(second.Connect(strPath.c_str(), false), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("reader process is already in use"));
    RingFile file(strPath);
    ASSERT_TRUE(file.Mapped());
    ASSERT_EQ(file.Total(), 168);

    std::vector<uint8_t> vu8(200);
    for (size_t sizet = 0; sizet < vu8.size(); ++sizet)
    {
        vu8[sizet] = static_cast<uint8_t>(sizet * 13 + 1);
    }
    uint8_t au8[200];
    uint32_t u32Done = 0;
    uint32_t u32Left = 0;
    EXPECT_EQ(reader.Read(au8, 0, sizeof(au8), &u32Done, &u32Left), OS_STS_NOTFOUND);
    // 56 bytes fill the area up to 8 bytes before the end.
    ASSERT_EQ(writer.Write(vu8.data(), 0, 56, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 56u);
    EXPECT_EQ(file.WriteOffset(), 160);
    EXPECT_EQ(file.Free(), 8);
    EXPECT_EQ(writer.Write(vu8.data(), 0, 10, &u32Done), OS_STS_NOTFOUND);
    EXPECT_EQ(reader.ReadAvailable(), 56u);
    ASSERT_EQ(reader.Read(au8, 0, sizeof(au8), &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 56u);
    EXPECT_EQ(u32Left, 0u);
    EXPECT_EQ(std::memcmp(au8, vu8.data(), 56), 0);
    EXPECT_EQ(file.Free(), 80);
    EXPECT_EQ(file.ReadOffset(), 160);
    // The next header cannot start in the last 8 bytes: it goes to 88, and
    // those 8 bytes are used until the reader passes them.
    ASSERT_EQ(writer.Write(vu8.data(), 100, 200 - 100, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 56u); // 80 - 8 - 16: a partial write
    EXPECT_EQ(file.Free(), 0);
    EXPECT_EQ(file.WriteOffset(), 160);
    ASSERT_EQ(reader.Read(au8, 0, 30, &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 30u);
    EXPECT_EQ(u32Left, 26u);
    EXPECT_EQ(file.Free(), 8); // the tail given back
    ASSERT_EQ(reader.Read(au8, 30, 30, &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 26u);
    EXPECT_EQ(u32Left, 0u);
    EXPECT_EQ(std::memcmp(au8, vu8.data() + 100, 56), 0);
    EXPECT_EQ(file.Free(), 80);
    EXPECT_EQ(reader.Read(au8, 0, sizeof(au8), &u32Done, &u32Left), OS_STS_NOTFOUND);
}

// 24 free bytes take an 8-byte record, 23 take none; a 100-byte record read
// 30 bytes at a time takes four reads, the last freeing 16 + 104 bytes; a
// payload wraps round the end of the area.
TEST_F(RingBuffer, FreeSpaceEdgesAndPiecewiseReads)
{
    const std::string strPath = Path("edges.ring");
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_EQ(writer.Create(strPath.c_str(), true, 8), OS_STS_SUCCESS); // area of 24 bytes
    ASSERT_EQ(reader.Connect(strPath.c_str(), false), OS_STS_SUCCESS);
    RingFile file(strPath);
    const char szData[] = "0123456789abcdef";
    uint32_t u32Done = 0;
    uint32_t u32Left = 0;
    ASSERT_EQ(file.Free(), 24);
    file.Put(6, 23);
    EXPECT_EQ(writer.Write(szData, 0, 10, &u32Done), OS_STS_NOTFOUND);
    file.Put(6, 24);
    ASSERT_EQ(writer.Write(szData, 0, 10, &u32Done), OS_STS_SUCCESS);
    EXPECT_EQ(u32Done, 8u);
    char sz[16] = {};
    ASSERT_EQ(reader.Read(sz, 0, sizeof(sz), &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz, u32Done), "01234567");
    writer.Release();
    reader.Release();

    const std::string strBig = Path("pieces.ring");
    ASSERT_EQ(writer.Create(strBig.c_str(), true, 200), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Connect(strBig.c_str(), false), OS_STS_SUCCESS);
    RingFile big(strBig);
    std::vector<uint8_t> vu8(100);
    for (size_t sizet = 0; sizet < vu8.size(); ++sizet)
    {
        vu8[sizet] = static_cast<uint8_t>(255 - sizet);
    }
    // Move the offsets close to the end so that the payload wraps.
    ASSERT_EQ(writer.Write(vu8.data(), 0, 96, &u32Done), OS_STS_SUCCESS);
    uint8_t au8[100];
    ASSERT_EQ(reader.Read(au8, 0, 100, &u32Done, &u32Left), OS_STS_SUCCESS);
    const int32_t i32FreeEmpty = big.Free();
    ASSERT_EQ(writer.Write(vu8.data(), 0, 100, &u32Done), OS_STS_SUCCESS);
    ASSERT_EQ(u32Done, 100u);
    EXPECT_LT(big.WriteOffset(), 88 + 120) << "the payload wrapped round";
    const uint32_t au32Expected[][2] = {{30, 70}, {30, 40}, {30, 10}, {10, 0}};
    uint32_t u32At = 0;
    for (const auto& au32 : au32Expected)
    {
        ASSERT_EQ(reader.Read(au8, u32At, 30, &u32Done, &u32Left), OS_STS_SUCCESS);
        EXPECT_EQ(u32Done, au32[0]);
        EXPECT_EQ(u32Left, au32[1]);
        u32At += u32Done;
    }
    EXPECT_EQ(std::memcmp(au8, vu8.data(), 100), 0);
    EXPECT_EQ(big.Free(), i32FreeEmpty);
}

// A writer stops at 255 unread records: the 8-bit counter would otherwise
// come round to the reader's count and the ring would look empty.
TEST_F(RingBuffer, AWriterStopsAt255UnreadRecords)
{
    const std::string strPath = Path("many.ring");
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_EQ(writer.Create(strPath.c_str(), true, OS_RINGBUFFER_DEFAULTSIZE), OS_STS_SUCCESS);
    ASSERT_EQ(reader.Connect(strPath.c_str(), false), OS_STS_SUCCESS);
    uint32_t u32Done = 0;
    uint32_t u32Left = 0;
    for (uint32_t u32 = 0; u32 < 255; ++u32)
    {
        uint8_t u8 = static_cast<uint8_t>(u32);
        ASSERT_EQ(writer.Write(&u8, 0, 1, &u32Done), OS_STS_SUCCESS) << u32;
    }
    uint8_t u8 = 0;
    EXPECT_EQ(writer.Write(&u8, 0, 1, &u32Done), OS_STS_NOTFOUND);
    ASSERT_EQ(reader.Read(&u8, 0, 1, &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(u8, 0);
    u8 = 255;
    ASSERT_EQ(writer.Write(&u8, 0, 1, &u32Done), OS_STS_SUCCESS);
    for (uint32_t u32 = 1; u32 <= 255; ++u32)
    {
        ASSERT_EQ(reader.Read(&u8, 0, 1, &u32Done, &u32Left), OS_STS_SUCCESS) << u32;
        EXPECT_EQ(u8, static_cast<uint8_t>(u32));
    }
    EXPECT_EQ(reader.Read(&u8, 0, 1, &u32Done, &u32Left), OS_STS_NOTFOUND);
}

// Numbers in the block come from another process: out-of-range ones are refused.
TEST_F(RingBuffer, DamagedHeadersAreRefused)
{
    const std::string strPath = Path("damaged.ring");
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_NO_FATAL_FAILURE(Attach(&writer, &reader, strPath, 256));
    RingFile file(strPath);
    uint32_t u32Done = 0;
    uint32_t u32Left = 0;
    const char szData[] = "payload";
    ASSERT_EQ(writer.Write(szData, 0, 7, &u32Done), OS_STS_SUCCESS);
    struct Poke
    {
        uint32_t u32At;
        int32_t i32Value;
    };
    const Poke apoke[] = {
        {88, 100000},   // record length beyond the area
        {88, -5},       // negative length
        {92, 9},        // more read than the record holds
        {14, 92},       // read offset not on 8 bytes
        {14, 100000},   // read offset past the end
        {6, 1000000},   // more free bytes than the area
        {2, 1 << 30},   // a total larger than the mapping
    };
    char sz[16];
    for (const Poke& poke : apoke)
    {
        SCOPED_TRACE(poke.u32At);
        int32_t i32Old = file.Get(poke.u32At);
        file.Put(poke.u32At, poke.i32Value);
        EXPECT_EQ(reader.Read(sz, 0, sizeof(sz), &u32Done, &u32Left), OS_STS_FAILURE);
        file.Put(poke.u32At, i32Old);
    }
    ASSERT_EQ(reader.Read(sz, 0, sizeof(sz), &u32Done, &u32Left), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(sz, u32Done), "payload");
}

// A forked writer streams records to the reader in the test, both sides
// retrying on a taken lock and a full or empty ring; the bytes arrive in order.
TEST_F(RingBuffer, ForkedWriterStreamsToTheReader)
{
    const std::string strPath = Path("stream.ring");
    COsRingBuffer reader;
    ASSERT_EQ(reader.Create(strPath.c_str(), false, 4096), OS_STS_SUCCESS);
    const uint32_t u32Total = 1 << 20;
    auto Byte = [](uint32_t a_u32) { return static_cast<uint8_t>((a_u32 * 2654435761u) >> 24); };
    pid_t pid = fork();
    if (pid == 0)
    {
        COsRingBuffer writer;
        EOSSTS eossts;
        while ((eossts = writer.Connect(strPath.c_str(), true)) == OS_STS_BUSY)
        {
        }
        if (eossts != OS_STS_SUCCESS)
        {
            _exit(1);
        }
        std::vector<uint8_t> vu8(3000);
        for (uint32_t u32Sent = 0; u32Sent < u32Total;)
        {
            uint32_t u32N = std::min<uint32_t>(static_cast<uint32_t>(vu8.size()), u32Total - u32Sent);
            for (uint32_t u32 = 0; u32 < u32N; ++u32)
            {
                vu8[u32] = Byte(u32Sent + u32);
            }
            uint32_t u32Done = 0;
            eossts = writer.Write(vu8.data(), 0, u32N, &u32Done);
            if (eossts != OS_STS_SUCCESS && eossts != OS_STS_BUSY && eossts != OS_STS_NOTFOUND)
            {
                _exit(2);
            }
            u32Sent += u32Done;
        }
        writer.Release();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    std::vector<uint8_t> vu8(1000);
    uint32_t u32Received = 0;
    bool blInOrder = true;
    while (u32Received < u32Total)
    {
        uint32_t u32Done = 0;
        uint32_t u32Left = 0;
        EOSSTS eossts = reader.Read(vu8.data(), 0, static_cast<uint32_t>(vu8.size()), &u32Done, &u32Left);
        ASSERT_TRUE(eossts == OS_STS_SUCCESS || eossts == OS_STS_BUSY || eossts == OS_STS_NOTFOUND)
            << eossts;
        for (uint32_t u32 = 0; u32 < u32Done; ++u32)
        {
            blInOrder &= vu8[u32] == Byte(u32Received + u32);
        }
        u32Received += u32Done;
    }
    EXPECT_TRUE(blInOrder);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_EQ(WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1, 0);
}

// The header holds only the format's fields: bytes 19 to 23 stay zero while
// both ends work the ring (records read in full, sleeping marks, the lock),
// whose own state lies in the side area behind the ring's total.
TEST_F(RingBuffer, TheHeaderKeepsItsFiveZeroBytes)
{
    const std::string strPath = Path("zeros.ring");
    COsRingBuffer writer;
    COsRingBuffer reader;
    ASSERT_NO_FATAL_FAILURE(Attach(&writer, &reader, strPath, 4096));
    RingFile file(strPath);
    ASSERT_TRUE(file.Mapped());
    const uint32_t u32Total = static_cast<uint32_t>(file.Total());
    ASSERT_EQ(u32Total, 88u + 4096 + 16);
    auto HeaderZeros = [&]() { return file.Get(19) == 0 && file.Get(20) == 0; }; // bytes 19 to 23
    uint32_t u32Done = 0;
    uint32_t u32Left = 0;
    char sz[16];
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(writer.Write("record", 0, 6, &u32Done), OS_STS_SUCCESS);
        reader.MarkSleeping(true);
        writer.MarkSleeping(true);
        EXPECT_TRUE(HeaderZeros());
        ASSERT_EQ(reader.Read(sz, 0, sizeof(sz), &u32Done, &u32Left), OS_STS_SUCCESS);
        EXPECT_TRUE(writer.TakePeerSleeping());
        EXPECT_TRUE(reader.TakePeerSleeping());
        EXPECT_TRUE(HeaderZeros());
    }
    EXPECT_EQ(file.Get(18) & 0xFF, 3) << "the record counter";
    EXPECT_EQ(file.Get(u32Total) & 0xFF, 3) << "records read in full, in the side area";
    EXPECT_EQ(file.Get(u32Total + 3) & 0xFF, 0) << "the ring lock is free";
}

// python3 reads the file with mmap and struct, knowing only the format.
TEST_F(RingBuffer, PythonReadsTheFormat)
{
    const std::string strPath = Path("python.ring");
    COsRingBuffer writer;
    ASSERT_EQ(writer.Create(strPath.c_str(), true, 1000), OS_STS_SUCCESS);
    uint32_t u32Done = 0;
    const uint8_t au8User[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(writer.UserAreaWrite(au8User, sizeof(au8User), &u32Done), OS_STS_SUCCESS);
    ASSERT_EQ(writer.Write("first", 0, 5, &u32Done), OS_STS_SUCCESS);
    ASSERT_EQ(writer.Write("second record", 0, 13, &u32Done), OS_STS_SUCCESS);
    const std::string strScript =
        "(lambda m: (lambda h: '%d %d %d %d %d %d %d %s ' % (h[0], h[1], h[2], h[3], h[4], h[5], h[6], "
        "m[24:40].hex()) + ' '.join(__import__('struct').unpack_from('<ii', m, o)[0].__str__() + ':' + "
        "m[o + 16:o + 16 + __import__('struct').unpack_from('<i', m, o)[0]].decode() for o in (88, 88 + 16 + 8)))"
        "(__import__('struct').unpack_from('<BBiiiiB', m, 0)))(open(a, 'rb').read())";
    std::vector<std::string> vstr = TqvPythonEach(strScript, {strPath});
    ASSERT_EQ(vstr.size(), 1u);
    EXPECT_EQ(vstr[0],
              "1 1 1104 960 144 0 2 0102030405060708090a0b0c0d0e0f10 5:first 13:second record");
}
} // namespace
