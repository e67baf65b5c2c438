// Byte-level routines: byte-pair swap, XOR-encoded text lists, byte sum,
// checksum (against the plain 16-bit loop and python3), heap validation on
// demand and the bounded pattern search.
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"
#include "os_cosmemutil.h"
#include "tqv_checksumplain.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace
{
std::vector<uint8_t> Bytes(std::initializer_list<int> a_list)
{
    std::vector<uint8_t> v;
    for (int i : a_list)
    {
        v.push_back(static_cast<uint8_t>(i));
    }
    return v;
}

TEST(OsMemSwab, PairsExchangedInsideTheLengthOnly)
{
    struct Case
    {
        std::vector<uint8_t> vSrc;
        int32_t i32Length;
        std::vector<uint8_t> vExpect; // destination of the same size, preset to 0xEE
    };
    const Case acase[] = {
        {Bytes({1, 2, 3, 4}), 4, Bytes({2, 1, 4, 3})},
        {Bytes({1, 2, 3, 4, 5}), 5, Bytes({2, 1, 4, 3, 5})},     // odd: last byte copied as it is
        {Bytes({1, 2, 3, 4, 5}), 3, Bytes({2, 1, 3, 0xEE, 0xEE})}, // nothing behind the length
        {Bytes({1, 2}), 0, Bytes({0xEE, 0xEE})},
        {Bytes({1, 2}), -4, Bytes({0xEE, 0xEE})},
    };
    for (const Case& c : acase)
    {
        std::vector<uint8_t> vDst(c.vSrc.size(), 0xEE);
        OsMemSwab(vDst.data(), c.vSrc.data(), c.i32Length);
        EXPECT_EQ(vDst, c.vExpect) << c.i32Length;
    }
    // In place: both bytes of a pair are read before either is written.
    std::vector<uint8_t> v = Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    OsMemSwab(v.data(), v.data(), 6);
    EXPECT_EQ(v, Bytes({0x22, 0x11, 0x44, 0x33, 0x66, 0x55}));
}

TEST(OsMemXor, EncodesTheListBehindAFreeKeyAndRestoresIt)
{
    // The list A, zero, zero: key 1, encoded bytes, the key as end marker.
    std::vector<uint8_t> v = Bytes({'A', 0, 0, 0xEE, 0xEE, 0xEE});
    ASSERT_EQ(OsMemXorEncode(v.data(), static_cast<int32_t>(v.size())), OS_STS_SUCCESS);
    EXPECT_EQ(v, Bytes({1, 0x40, 1, 0, 0, 0xEE}));
    EXPECT_EQ(OsMemXorDecode(v.data(), static_cast<int32_t>(v.size())), 3);
    EXPECT_EQ(v[0], 'A');
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);

    struct Case
    {
        std::vector<uint8_t> vList; // with its two final zeros
        uint8_t u8Key;
    };
    std::vector<uint8_t> vLong(60, 'x'); // the end marker lies past position 54
    vLong.insert(vLong.end(), {0, 0});
    const Case acase[] = {
        {Bytes({'a', 'b', 0, 'c', 0, 0}), 1},
        {Bytes({1, 2, 3, 5, 0, 4, 0, 0}), 6},   // the smallest unused value
        {Bytes({1, 0, 0}), 2},                  // the first byte counts too
        {Bytes({0, 0}), 1},                     // the empty list
        {Bytes({0, 7, 0, 0}), 1},               // a leading empty text
        {vLong, 1},
    };
    for (const Case& c : acase)
    {
        const int32_t i32List = static_cast<int32_t>(c.vList.size()) - 2;
        std::vector<uint8_t> vBuffer = c.vList;
        vBuffer.resize(c.vList.size() + 4, 0xEE);
        ASSERT_EQ(OsMemXorEncode(vBuffer.data(), static_cast<int32_t>(vBuffer.size())), OS_STS_SUCCESS);
        EXPECT_EQ(vBuffer[0], c.u8Key);
        for (int32_t i32 = 0; i32 < i32List; ++i32)
        {
            EXPECT_EQ(vBuffer[i32 + 1], c.vList[i32] ^ c.u8Key);
            EXPECT_NE(vBuffer[i32 + 1], 0); // no encoded byte is zero
        }
        EXPECT_EQ(vBuffer[i32List + 1], c.u8Key);
        EXPECT_EQ(vBuffer[i32List + 2], 0);
        // One more zero only while the marker lies below position 54.
        EXPECT_EQ(vBuffer[i32List + 3], i32List + 1 < 54 ? 0 : 0xEE) << i32List;

        EXPECT_EQ(OsMemXorDecode(vBuffer.data(), static_cast<int32_t>(vBuffer.size())), i32List + 2);
        EXPECT_TRUE(std::equal(c.vList.begin(), c.vList.end(), vBuffer.begin())) << i32List;
    }
}

TEST(OsMemXor, RefusesWhatItCannotEncodeAndLeavesTheBuffer)
{
    TqvLogCapture capture;
    // Every value from 1 to 255 in the list: no key is free.
    std::vector<uint8_t> vFull;
    for (int i = 1; i < 256; ++i)
    {
        vFull.push_back(static_cast<uint8_t>(i));
    }
    vFull.insert(vFull.end(), {0, 0, 0, 0, 0});
    std::vector<uint8_t> v = vFull;
    EXPECT_EQ(OsMemXorEncode(v.data(), static_cast<int32_t>(v.size())), OS_STS_FAILURE);
    EXPECT_EQ(v, vFull);
    EXPECT_TRUE(capture.Contains("no free key")) << capture.Text();

    // No two final zeros inside the buffer, or no room for the encoded form.
    std::vector<uint8_t> vOpen = Bytes({'a', 0, 'b', 0});
    v = vOpen;
    EXPECT_EQ(OsMemXorEncode(v.data(), 4), OS_STS_FAILURE);
    EXPECT_EQ(v, vOpen);
    std::vector<uint8_t> vTight = Bytes({'a', 'b', 0, 0, 0xEE});
    v = vTight;
    EXPECT_EQ(OsMemXorEncode(v.data(), 5), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(v, vTight);
    EXPECT_EQ(OsMemXorEncode(nullptr, 10), OS_STS_FAILURE);

    // A form without its ending zero inside the buffer is left alone.
    std::vector<uint8_t> vNoEnd = Bytes({1, 0x40, 1});
    v = vNoEnd;
    EXPECT_EQ(OsMemXorDecode(v.data(), 3), 0);
    EXPECT_EQ(v, vNoEnd);
    // Position 1 holding a zero: the empty form.
    v = Bytes({5, 0, 9});
    EXPECT_EQ(OsMemXorDecode(v.data(), 3), 1);
    EXPECT_EQ(v, Bytes({0, 0, 9}));
}

TEST(OsMemByteSum, AccumulatesAcrossPiecesAndFoldsTo16Bits)
{
    std::vector<uint8_t> v(1000, 0xFF); // 255,000: above 16 bits
    uint32_t u32Accumulator = 0;
    OsMemByteSum(v.data(), 400, &u32Accumulator);
    uint32_t u32Folded = OsMemByteSum(v.data() + 400, 600, &u32Accumulator);
    EXPECT_EQ(u32Accumulator, 255000u);
    // 255,000 = 0x3E418: 0xE418 + 3.
    EXPECT_EQ(u32Folded, 0xE41Bu);
    // A second fold catches the carry of the first.
    u32Accumulator = 0xFFFFFFFF;
    EXPECT_EQ(OsMemByteSum(v.data(), 0, &u32Accumulator), 0xFFFFu);
    u32Accumulator = 0x0001FFFF;
    EXPECT_EQ(OsMemByteSum(nullptr, 5, &u32Accumulator), 1u);
}

TEST(OsMemChecksum, KnownValues)
{
    const uint8_t au8[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(COsMem::OsMemChecksum(nullptr, 10), 0u);
    EXPECT_EQ(COsMem::OsMemChecksum(au8, 0), 0u);
    EXPECT_EQ(COsMem::OsMemChecksum(au8, -1), 0u);
    EXPECT_EQ(COsMem::OsMemChecksum(au8, 2) & 0xFFFF, 0xFDFEu);
    EXPECT_EQ(COsMem::OsMemChecksum(au8, 3) & 0xFFFF, 0xFDFBu);
    // The example of RFC 1071 (section 3), its bytes taken as little-endian words.
    const uint8_t au8Rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // Big-endian it gives 0x220D; little-endian the same bytes swapped.
    EXPECT_EQ(COsMem::OsMemChecksum(au8Rfc, 8) & 0xFFFF, 0x0D22u);
}

TEST(OsMemChecksum, SameAsThePlainLoopOverEveryAlignmentAndLength)
{
    // The whole 32-bit value equals the plain loop's as long as its sum fits
    // in 32 bits (below 128 KiB), whatever the start address and length.
    std::vector<uint8_t> v = TqvRandomBytes(70000, 7);
    for (int32_t i32Length : {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 65536 + 13, 69990})
    {
        for (int32_t i32Start = 0; i32Start < 8; ++i32Start)
        {
            EXPECT_EQ(COsMem::OsMemChecksum(v.data() + i32Start, i32Length),
                      TqvPlainChecksum(v.data() + i32Start, i32Length))
                << i32Length << " " << i32Start;
        }
    }
    // All bytes 0xFF: the largest words, the folds' carries in play.
    std::vector<uint8_t> vOnes(131070, 0xFF);
    EXPECT_EQ(COsMem::OsMemChecksum(vOnes.data(), 131070), TqvPlainChecksum(vOnes.data(), 131070));
}

TEST(OsMemChecksum, MatchesTheInternetChecksumOfPython)
{
    // Lengths up to 1 MiB: beyond 128 KiB the word sum outgrows 32 bits, and
    // the low 16 bits must still be the checksum.
    TqvTempDir tempdir;
    std::vector<std::string> vstrFiles;
    std::vector<uint32_t> vu32;
    std::vector<uint8_t> vAll = TqvRandomBytes(1 << 20, 11);
    std::fill(vAll.begin() + 300000, vAll.end(), 0xFF);
    for (int32_t i32Length : {1, 2, 5, 100, 131072, 131073, 262147, 1 << 20})
    {
        std::string strFile = tempdir.Join("data" + std::to_string(i32Length));
        std::ofstream(strFile, std::ios::binary).write(reinterpret_cast<const char*>(vAll.data()), i32Length);
        vstrFiles.push_back(strFile);
        vu32.push_back(COsMem::OsMemChecksum(vAll.data(), i32Length) & 0xFFFF);
    }
    std::vector<std::string> vstr = TqvPythonEach(
        "(lambda s: ~((s - 1) % 0xFFFF + 1 if s else 0) & 0xFFFF)((lambda d: sum(int.from_bytes(d[i:i + 2], "
        "'little') for i in range(0, len(d), 2)))(open(a, 'rb').read()))",
        vstrFiles);
    for (size_t sizet = 0; sizet < vstrFiles.size(); ++sizet)
    {
        EXPECT_EQ(std::to_string(vu32[sizet]), vstr[sizet]) << vstrFiles[sizet];
    }
}

TEST(OsMemHeapValidate, ReportsAnInconsistentTrackerAtTheCallersPosition)
{
    TqvLogCapture capture(OS_LOG_DEBUGBIT_HEAPCHECK);
    auto posmem = std::make_unique<COsMem>(OS_MEM_METHOD_MALLOC, 1);
    EXPECT_EQ(OsMemHeapValidate("caller.cpp", 77), 1);
    EXPECT_FALSE(capture.Contains("HeapValidate failed")) << capture.Text();

    // A byte count the slots do not add up to.
    posmem->m_posmemimpl->m_counters.u64Cb += 1;
    EXPECT_EQ(OsMemHeapValidate("caller.cpp", 77), 1);
    const std::string strLog = capture.Text();
    EXPECT_NE(strLog.find("VA mem>>> HeapValidate failed..."), std::string::npos) << strLog;
    EXPECT_TRUE(std::regex_search(strLog, std::regex(R"(caller +77 .* VE mem>>> The error occurred here\.\.\.)")))
        << strLog;

    // Without the debug bit nothing is checked.
    capture.Clear();
    g_poslog->SetDebug(0);
    EXPECT_EQ(OsMemHeapValidate("caller.cpp", 77), 1);
    EXPECT_FALSE(capture.Contains("HeapValidate")) << capture.Text();
    posmem->m_posmemimpl->m_counters.u64Cb -= 1;
}

TEST(OsMemSearch, FindsTheFirstMatchInsideTheRange)
{
    const char szData[] = "abcabcabd";
    constexpr uint64_t kNone = ~0ull;
    struct Case
    {
        uint64_t u64Start;
        uint64_t u64End;
        const char* szPattern;
        uint64_t u64Expect;
    };
    const Case acase[] = {
        {0, 9, "abc", 0},
        {1, 9, "abc", 3},
        {0, 9, "abd", 6},       // ends exactly at end
        {0, 8, "abd", kNone},   // one byte short
        {6, 9, "abdx", kNone},  // one byte longer than end - start
        {0, 9, "c", 2},
        {0, 9, "x", kNone},
        {5, 5, "a", kNone},     // start not below end
        {7, 5, "a", kNone},
        {~0ull - 2, 9, "a", kNone}, // negative start
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsMemSearch(szData, c.u64Start, c.u64End, c.szPattern, std::strlen(c.szPattern)), c.u64Expect)
            << c.szPattern << " " << c.u64Start << " " << c.u64End;
    }
    EXPECT_EQ(OsMemSearch(szData, 0, 9, "a", 0), kNone);
    EXPECT_EQ(OsMemSearch(nullptr, 0, 9, "a", 1), kNone);
    EXPECT_EQ(OsMemSearch(szData, 0, 9, nullptr, 1), kNone);
    // Binary data with zeros and partial matches before the real one.
    const uint8_t au8[] = {0, 1, 0, 1, 0, 1, 2, 0};
    const uint8_t au8Pattern[] = {0, 1, 2};
    EXPECT_EQ(OsMemSearch(au8, 0, sizeof(au8), au8Pattern, 3), 4u);
}
} // namespace
