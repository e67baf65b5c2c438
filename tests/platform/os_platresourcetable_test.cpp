// The resource trailer checked as bytes: every offset and size is held
// against the trailer's start in 64 bits, whatever size the file claims.
#include "os_platresource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
// Added as a size, this value works as minus one modulo 2^64, which lets an offset past the
// trailer appear to end right at it.
constexpr uint64_t s_u64Max = UINT64_MAX;

struct Span
{
    uint64_t u64Offset;
    uint64_t u64Size;
};

// A trailer whose slots 62, 61, ... hold the spans, named S0, S1, ...
std::vector<uint8_t> Trailer(const std::vector<Span>& a_vspan)
{
    // The content size stays 0 while the spans start elsewhere. The parser is later expected to
    // report the first offset, 6000 in the first case, so that result can't be an echo of this
    // field.
    OsPlatResourceTable table{0, {}};
    for (size_t sizet = 0; sizet < a_vspan.size(); ++sizet)
    {
        table.vslot.push_back({"S" + std::to_string(sizet), a_vspan[sizet].u64Offset, a_vspan[sizet].u64Size});
    }
    std::vector<uint8_t> vu8(OS_PLATRESOURCE_TRAILER);
    // Spans that the parser must refuse still have to build here. The check is non-fatal because
    // gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(OsPlatResourceBuildTrailer(table, vu8.data()));
    return vu8;
}

TEST(ResourceTrailer, OffsetsAndSizesAreHeldAgainstTheTrailerStart)
{
    struct Case
    {
        const char* szWhat;
        uint64_t u64File;
        std::vector<Span> vspan;
        bool blValid;
    };
    const uint64_t u64File = 10000;
    const uint64_t u64Start = u64File - OS_PLATRESOURCE_TRAILER; // 6,416
    // Blocks must join without a gap and end exactly at 6416. The wrapping cases do reach 6416 in
    // plain 64-bit addition: 6417 plus 2^64 - 1 gives 6416, and 10512 minus 4098 gives 6414, where
    // the next block of 2 bytes starts. Comparing sums alone would accept them, so a range must
    // also be held against the room left before the trailer.
    const Case acase[] = {
        {"one block up to the trailer", u64File, {{6000, 416}}, true},
        {"two blocks back to back", u64File, {{6000, 400}, {6400, 16}}, true},
        {"the whole file before the trailer is blocks", u64File, {{0, u64Start}}, true},
        {"an empty block right at the trailer", u64File, {{u64Start, 0}}, true},
        {"a block reaching into the trailer", u64File, {{6000, 417}}, false},
        {"a block ending short of the trailer", u64File, {{6000, 415}}, false},
        {"a gap between blocks", u64File, {{6000, 200}, {6201, 215}}, false},
        {"first offset past the trailer, size wrapping back", u64File, {{u64Start + 1, s_u64Max}}, false},
        {"first offset far past, size wrapping back", u64File, {{u64Start + 0x1000, 0 - 0x1002ULL}, {u64Start - 2, 2}},
         false},
        {"first offset at the top of the range", u64File, {{s_u64Max - 15, 16 + u64Start}}, false},
        {"a later size wrapping back to an earlier block", u64File, {{6000, 100}, {6100, 0 - 100ULL}, {6000, 416}},
         false},
        {"a file shorter than a trailer", OS_PLATRESOURCE_TRAILER - 1, {{0, 0}}, false},
        {"a trailer alone, with an empty block", OS_PLATRESOURCE_TRAILER, {{0, 0}}, true},
        {"a file at the top of the range", s_u64Max, {{s_u64Max - OS_PLATRESOURCE_TRAILER - 5, 5}}, true},
        {"past the top of the range there", s_u64Max, {{s_u64Max - OS_PLATRESOURCE_TRAILER - 5, 6}}, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        std::vector<uint8_t> vu8 = Trailer(c.vspan);
        // The table starts with old content, so a refusal has to empty the slots and set the
        // content size, not just return false.
        OsPlatResourceTable table{123, {{"stale", 1, 2}}};
        ASSERT_EQ(OsPlatResourceParseTrailer(vu8.data(), c.u64File, &table), c.blValid);
        if (!c.blValid)
        {
            // Read as none: the whole file is the file's own content.
            EXPECT_EQ(table.u64Content, c.u64File);
            EXPECT_TRUE(table.vslot.empty());
            continue;
        }
        EXPECT_EQ(table.u64Content, c.vspan[0].u64Offset);
        ASSERT_EQ(table.vslot.size(), c.vspan.size());
        for (size_t sizet = 0; sizet < c.vspan.size(); ++sizet)
        {
            EXPECT_EQ(table.vslot[sizet].strName, "S" + std::to_string(sizet));
            EXPECT_EQ(table.vslot[sizet].u64Offset, c.vspan[sizet].u64Offset);
            EXPECT_EQ(table.vslot[sizet].u64Size, c.vspan[sizet].u64Size);
        }
    }
}

TEST(ResourceTrailer, BuildRefusesWhatCannotBeWritten)
{
    std::vector<uint8_t> vu8(OS_PLATRESOURCE_TRAILER);
    OsPlatResourceTable table{0, {}};
    EXPECT_FALSE(OsPlatResourceBuildTrailer(table, vu8.data())); // no slot
    table.vslot.push_back({std::string(OS_PLATRESOURCE_NAME, 'N'), 0, 0});
    EXPECT_FALSE(OsPlatResourceBuildTrailer(table, vu8.data())); // name without room for its end
    table.vslot[0].strName = "";
    EXPECT_FALSE(OsPlatResourceBuildTrailer(table, vu8.data()));
    // assign replaces the empty name too, which leaves the count, one over the limit, as the sole
    // reason for refusal.
    table.vslot.assign(OS_PLATRESOURCE_SLOTS + 1, {"N", 0, 0});
    EXPECT_FALSE(OsPlatResourceBuildTrailer(table, vu8.data()));
    table.vslot.resize(OS_PLATRESOURCE_SLOTS);
    EXPECT_TRUE(OsPlatResourceBuildTrailer(table, vu8.data()));
    // A file as long as the trailer puts the trailer's start at 0, where these empty blocks all
    // begin and end. Their shared name is accepted as well.
    EXPECT_TRUE(OsPlatResourceParseTrailer(vu8.data(), OS_PLATRESOURCE_TRAILER, &table));
    EXPECT_EQ(table.vslot.size(), OS_PLATRESOURCE_SLOTS);
}
} // namespace
