// Bit fields: setting and copying runs (against a model of one bool per bit,
// overlapping runs included) and their display as log lines.
#include "os_cosmemutil.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// Bits of the buffer, bit 0 being the most significant bit of byte 0.
std::vector<bool> Model(const std::vector<uint8_t>& a_v)
{
    std::vector<bool> vbl;
    for (uint8_t u8 : a_v)
    {
        // The highest shift comes first, so index n of the result is the bit that the functions
        // under test address as offset n. The byte 0x07 gives five false entries and then three
        // true ones.
        for (int i = 7; i >= 0; --i)
        {
            vbl.push_back((u8 >> i) & 1);
        }
    }
    return vbl;
}

// The messages of the display lines, in order.
std::vector<std::string> DisplayLines(const std::string& a_strLog)
{
    std::vector<std::string> vstr;
    std::istringstream stream(a_strLog);
    // getline takes away the line feed but leaves the carriage return, so the pattern demands it
    // and keeps it out of the captured text. Blanks at the end of a message stay in the capture,
    // and the expected strings below contain them.
    static const std::regex s_regex(R"( VE dspbits>>> (.*)\r$)");
    for (std::string str; std::getline(stream, str);)
    {
        std::smatch match;
        if (std::regex_search(str, match, s_regex))
        {
            vstr.push_back(match[1]);
        }
    }
    return vstr;
}

TEST(OsMemBits, SetAndCopyKnownValues)
{
    uint8_t au8[2] = {0, 0};
    // Offset 4 and count 8 cover bits 4 to 11, which are the low half of byte 0 and the high half
    // of byte 1. The clearing call below takes bits 6 to 9 out of that run: 0x0F loses its last
    // two bits and 0xF0 its first two.
    ASSERT_EQ(OsMemSetBits(au8, 2, 4, 8, 1), OS_STS_SUCCESS);
    EXPECT_EQ(au8[0], 0x0F);
    EXPECT_EQ(au8[1], 0xF0);
    ASSERT_EQ(OsMemSetBits(au8, 2, 6, 4, 0), OS_STS_SUCCESS);
    EXPECT_EQ(au8[0], 0x0C);
    EXPECT_EQ(au8[1], 0x30);
    // Whole bytes: any nonzero value fills with 0xFF.
    uint8_t au8Whole[3] = {0x12, 0x34, 0x56};
    ASSERT_EQ(OsMemSetBits(au8Whole, 3, 8, 16, 7), OS_STS_SUCCESS);
    EXPECT_EQ(au8Whole[0], 0x12);
    EXPECT_EQ(au8Whole[1], 0xFF);
    EXPECT_EQ(au8Whole[2], 0xFF);

    const uint8_t u8Src = 0x07;
    uint8_t u8Dst = 0;
    // Bits 5 to 7 of 0x07 are 111 and land on bits 0 to 2, hence 0xE0.
    ASSERT_EQ(OsMemCpyBits(&u8Dst, 1, 0, &u8Src, 1, 5, 3), OS_STS_SUCCESS);
    EXPECT_EQ(u8Dst, 0xE0);
}

TEST(OsMemBits, CopyMatchesTheModelForRandomRuns)
{
    // The fixed seed makes each run test the same sequence, so a failing round can be reproduced.
    std::mt19937 rng(3);
    for (int iRound = 0; iRound < 2000; ++iRound)
    {
        std::vector<uint8_t> vSrc(1 + rng() % 9), vDst(1 + rng() % 9);
        for (uint8_t& u8 : vSrc)
        {
            u8 = static_cast<uint8_t>(rng());
        }
        for (uint8_t& u8 : vDst)
        {
            u8 = static_cast<uint8_t>(rng());
        }
        // Every third round in byte steps, so that the whole-byte road runs too.
        const uint64_t u64Step = iRound % 3 ? 1 : 8;
        // Counts and offsets are drawn in units of the step. Both buffers hold at least one byte,
        // so the maximum is at least 1 and the modulo below never divides by zero.
        const uint64_t u64Max = std::min(vSrc.size(), vDst.size()) * 8 / u64Step;
        const uint64_t u64Count = (1 + rng() % u64Max) * u64Step;
        // The count never exceeds the smaller buffer, so the subtraction cannot wrap. The added 1
        // admits the run that ends on the last bit: 3 bytes, count 16 and step 8 give (24 - 16) /
        // 8 + 1 = 2 choices, offset 0 or 8.
        const uint64_t u64SrcOffset = (rng() % ((vSrc.size() * 8 - u64Count) / u64Step + 1)) * u64Step;
        const uint64_t u64DstOffset = (rng() % ((vDst.size() * 8 - u64Count) / u64Step + 1)) * u64Step;
        // The model starts from the old destination, so the comparison also proves that bits
        // outside the run keep their values.
        std::vector<bool> vblExpect = Model(vDst);
        const std::vector<bool> vblSrc = Model(vSrc);
        for (uint64_t u64 = 0; u64 < u64Count; ++u64)
        {
            vblExpect[u64DstOffset + u64] = vblSrc[u64SrcOffset + u64];
        }
        ASSERT_EQ(OsMemCpyBits(vDst.data(), vDst.size(), u64DstOffset, vSrc.data(), vSrc.size(), u64SrcOffset,
                               u64Count),
                  OS_STS_SUCCESS);
        ASSERT_EQ(Model(vDst), vblExpect) << u64DstOffset << " " << u64SrcOffset << " " << u64Count;
    }
}

TEST(OsMemBits, OverlappingRunsInOneBufferCopyAsFromACopy)
{
    std::mt19937 rng(5);
    for (int iRound = 0; iRound < 2000; ++iRound)
    {
        std::vector<uint8_t> v(2 + rng() % 6);
        for (uint8_t& u8 : v)
        {
            u8 = static_cast<uint8_t>(rng());
        }
        const uint64_t u64Bits = v.size() * 8;
        const uint64_t u64Count = 1 + rng() % (u64Bits - 1);
        const uint64_t u64SrcOffset = rng() % (u64Bits - u64Count + 1);
        const uint64_t u64DstOffset = rng() % (u64Bits - u64Count + 1);
        // The expectation reads from this untouched snapshot. Reading from the vector being
        // changed would smear bits when the destination lies behind the source: copying two bits
        // of 1,0,0 from offset 0 to 1 must give 1,1,0, not 1,1,1.
        const std::vector<bool> vblBefore = Model(v);
        std::vector<bool> vblExpect = vblBefore;
        for (uint64_t u64 = 0; u64 < u64Count; ++u64)
        {
            vblExpect[u64DstOffset + u64] = vblBefore[u64SrcOffset + u64];
        }
        ASSERT_EQ(OsMemCpyBits(v.data(), v.size(), u64DstOffset, v.data(), v.size(), u64SrcOffset, u64Count),
                  OS_STS_SUCCESS);
        ASSERT_EQ(Model(v), vblExpect) << u64DstOffset << " " << u64SrcOffset << " " << u64Count;
    }
}

TEST(OsMemBits, RunsOutsideTheBufferAreRefusedBeforeAnyWrite)
{
    TqvLogCapture capture;
    uint8_t au8[2] = {0x5A, 0xA5};
    const uint8_t au8Src[2] = {0xFF, 0xFF};
    // This is 2^64 - 4. Adding a count of 8 wraps to 4, which would pass a plain test of offset
    // plus count against 16 bits.
    constexpr uint64_t kHuge = ~0ull - 3;
    struct Case
    {
        EOSSTS eossts;
        const char* szWhat;
    };
    // The calls run in order while this array is initialised, so the log capture has to exist
    // already; the loop below only compares the stored results. The cases past the end miss by one
    // bit, such as 9 + 8 = 17 against 16.
    const Case acase[] = {
        {OsMemSetBits(au8, 2, 9, 8, 1), "set past the end"},
        {OsMemSetBits(au8, 2, kHuge, 8, 1), "set offset wrapping"},
        {OsMemSetBits(au8, 2, 0, 0, 1), "set count 0"},
        {OsMemSetBits(au8, 0, 0, 1, 1), "set size 0"},
        {OsMemSetBits(nullptr, 2, 0, 1, 1), "set null"},
        {OsMemCpyBits(au8, 2, 9, au8Src, 2, 0, 8), "copy destination past the end"},
        {OsMemCpyBits(au8, 2, 0, au8Src, 1, 1, 8), "copy source past the end"},
        {OsMemCpyBits(au8, 2, 0, au8Src, 2, kHuge, 8), "copy source offset wrapping"},
        {OsMemCpyBits(au8, 2, 0, au8Src, 2, 0, 0), "copy count 0"},
        {OsMemCpyBits(au8, 2, 0, nullptr, 2, 0, 1), "copy null source"},
        {OsMemDspBits(au8, 2, 12, 5, 0), "display past the end"},
        {OsMemDspBits(nullptr, 2, 0, 0, 0), "display null"},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(c.eossts, OS_STS_FAILURE) << c.szWhat;
    }
    EXPECT_EQ(au8[0], 0x5A);
    EXPECT_EQ(au8[1], 0xA5);
    const std::string strLog = capture.Text();
    EXPECT_NE(strLog.find("VA OsMemCpyBits failed..."), std::string::npos) << strLog;
    EXPECT_TRUE(DisplayLines(strLog).empty());
}

TEST(OsMemBits, DisplayWithRulers)
{
    TqvLogCapture capture;
    const uint8_t u8 = 0xA5;
    // Count 0 with offset 0 displays the whole buffer. A blank follows each full group of eight,
    // even the last one.
    ASSERT_EQ(OsMemDspBits(&u8, 1, 0, 0, 1), OS_STS_SUCCESS);
    // No tens line: the count (8) is below 10.
    EXPECT_EQ(DisplayLines(capture.Text()), (std::vector<std::string>{"01234567 ", "~~~~~~~~ ", "10100101 "}));

    // 12 bits from offset 2, groups of eight following the display.
    capture.Clear();
    const uint8_t au8[2] = {0x3F, 0x0C};
    // The run takes six bits of 0x3F, 111111, and six of 0x0C, 000011. The rulers count from the
    // start of the run, not from the start of the buffer, so they begin at 0 although the offset
    // is 2.
    ASSERT_EQ(OsMemDspBits(au8, 2, 2, 12, 1), OS_STS_SUCCESS);
    EXPECT_EQ(DisplayLines(capture.Text()),
              (std::vector<std::string>{"00000000 0011", "01234567 8901", "~~~~~~~~ ~~~~", "11111100 0011"}));

    // A count of 0 with an offset: from the offset to the end, no rulers.
    capture.Clear();
    ASSERT_EQ(OsMemDspBits(au8, 2, 10, 0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(DisplayLines(capture.Text()), (std::vector<std::string>{"001100"}));
}

TEST(OsMemBits, LongDisplaysSplitIntoWholeLines)
{
    // 1,000 bits: the hundreds line comes in, and since one line holds 896
    // positions the rest follows in a second group of lines, numbered on.
    TqvLogCapture capture;
    std::vector<uint8_t> v(125, 0x80);
    ASSERT_EQ(OsMemDspBits(v.data(), v.size(), 0, 0, 1), OS_STS_SUCCESS);
    std::vector<std::string> vstr = DisplayLines(capture.Text());
    // Two groups of five lines: hundreds, tens, units, tildes and bits. Index 4 is the first line
    // of bits and index 5 the hundreds line of the second group.
    ASSERT_EQ(vstr.size(), 10u);
    EXPECT_EQ(vstr[0].size(), 896u + 112u);
    EXPECT_EQ(vstr[4].substr(0, 9), "10000000 ");
    // The second group starts at position 896, so four eights stand before the nines of 900 to
    // 999. Its 104 positions make 13 groups of eight, this one and the twelve added below.
    std::string strHundreds = "88889999 ";
    for (int i = 0; i < 12; ++i)
    {
        strHundreds += "99999999 ";
    }
    EXPECT_EQ(vstr[5], strHundreds);
    EXPECT_EQ(vstr[6].substr(0, 18), "99990000 00000011 ");
    EXPECT_EQ(vstr[7].substr(0, 18), "67890123 45678901 ");
    EXPECT_EQ(vstr[9].size(), 104u + 13u);
}
} // namespace
