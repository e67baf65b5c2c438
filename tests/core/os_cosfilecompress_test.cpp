// The compression container and its stages: the exact bytes of the coders,
// round trips of every block shape, and damaged containers refused without
// a read or write outside the buffers.
#include "os_cosfilebytes.h"
#include "os_cosfilecompress.h"
#include "tqv_logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// Each int is narrowed to its low eight bits, so character literals and numbers such as 0xff can
// stand in one list without casts.
Bytes B(std::initializer_list<int> a_il)
{
    Bytes v;
    for (int i : a_il)
    {
        v.push_back(static_cast<uint8_t>(i));
    }
    return v;
}

// The value comes first here, while the vector constructor takes the count first. Round
// parentheses are needed: braces would make a list of two elements.
Bytes Repeat(uint8_t a_u8, size_t a_sizet)
{
    return Bytes(a_sizet, a_u8);
}

// The bytes 0, 1, ... (no two neighbours equal).
Bytes Counting(size_t a_sizet)
{
    // Past 256 bytes the values wrap from 255 to 0, which still leaves neighbours different.
    Bytes v(a_sizet);
    for (size_t i = 0; i < a_sizet; ++i)
    {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

Bytes Concat(std::initializer_list<Bytes> a_il)
{
    Bytes v;
    for (const Bytes& vPart : a_il)
    {
        v.insert(v.end(), vPart.begin(), vPart.end());
    }
    return v;
}

// Container header with the given total, then the blocks as given.
Bytes Header(uint64_t a_u64Total)
{
    // The layout is the tag at 0, the header length at 8, the length of a block header at 12 and
    // the 64-bit total of unpacked bytes at 16. The damage tests patch these same offsets, so a
    // change here has to be carried over there.
    Bytes v(24);
    std::memcpy(v.data(), "TQVCMP01", 8);
    OsBytesPutU32(v.data() + 8, 24);
    OsBytesPutU32(v.data() + 12, 16);
    OsBytesPutU64(v.data() + 16, a_u64Total);
    return v;
}

// The fields are method at 0, row index at 4, original length at 8 and packed length at 12. The
// packed length comes from the data and so agrees with it, while the original length is taken as
// given, which lets a caller build a block whose lengths contradict each other.
Bytes Block(uint32_t a_u32Method, uint32_t a_u32Index, uint32_t a_u32Original, const Bytes& a_vData)
{
    Bytes v(16);
    OsBytesPutU32(v.data(), a_u32Method);
    OsBytesPutU32(v.data() + 4, a_u32Index);
    OsBytesPutU32(v.data() + 8, a_u32Original);
    OsBytesPutU32(v.data() + 12, static_cast<uint32_t>(a_vData.size()));
    v.insert(v.end(), a_vData.begin(), a_vData.end());
    return v;
}

// The rotations sorted by plain comparison, as a reference for small blocks:
// the last column and the rows that hold the block itself.
Bytes NaiveBwt(const Bytes& a_v, std::vector<uint32_t>* a_pvu32Rows)
{
    const size_t n = a_v.size();
    std::vector<uint32_t> vu32(n);
    for (uint32_t u32 = 0; u32 < n; ++u32)
    {
        vu32[u32] = u32;
    }
    // Compares two rotations by their start offsets, reading the block as a ring. Equal rotations,
    // which a periodic block has, give false in both directions; that keeps the ordering valid for
    // the sort and serves as the equality test further down.
    auto Less = [&](uint32_t a, uint32_t b) {
        for (size_t k = 0; k < n; ++k)
        {
            uint8_t x = a_v[(a + k) % n], y = a_v[(b + k) % n];
            if (x != y)
            {
                return x < y;
            }
        }
        return false;
    };
    std::stable_sort(vu32.begin(), vu32.end(), Less);
    Bytes vLast(n);
    a_pvu32Rows->clear();
    for (size_t i = 0; i < n; ++i)
    {
        // The last column holds the byte in front of the rotation's start. Adding n before
        // subtracting 1 keeps the unsigned value from wrapping when the start is 0. For "banana"
        // the sorted starts are 5, 3, 1, 0, 4, 2, which gives "nnbaaa".
        vLast[i] = a_v[(vu32[i] + n - 1) % n];
        // Neither less nor greater than rotation 0 means that this row spells the block itself.
        // "banana" has one such row, 3; "abab" has two, as the rotation by 2 reads the same.
        if (!Less(vu32[i], 0) && !Less(0, vu32[i]))
        {
            a_pvu32Rows->push_back(static_cast<uint32_t>(i));
        }
    }
    return vLast;
}

Bytes Compress(const Bytes& a_v, uint32_t a_u32Method)
{
    // The room exceeds the bound by 16 bytes, so a result longer than the bound can still come
    // back and be caught by the size check in the round-trip test.
    Bytes vOut(OsCompressBound(a_v.size()) + 16);
    Bytes vScratch(OS_COMPRESS_BLOCK);
    // The sort state starts zeroed and is released right after the call, before the result is
    // judged, so a failed compression does not leak it.
    OsCompressSortState sortstate = {};
    uint32_t u32Out = 0;
    EOSSTS eossts = COsFileCompress::Compress(vOut.data(), vOut.size(), &u32Out, a_v.data(),
                                              static_cast<uint32_t>(a_v.size()), a_u32Method, vScratch.data(),
                                              static_cast<uint32_t>(vScratch.size()), &sortstate);
    OsCompressSortStateFree(&sortstate);
    // The fatal ASSERT macros need a function returning void, so this helper records the failure
    // and goes on. The caller then gets an empty vector instead of partly written bytes.
    EXPECT_EQ(eossts, OS_STS_SUCCESS);
    vOut.resize(eossts == OS_STS_SUCCESS ? u32Out : 0);
    return vOut;
}

// Decompresses into a buffer of exactly the capacity followed by a guard
// area that must stay untouched; the container is an exact-size copy, so
// the sanitizers see any read past it. True on success.
bool Decompress(const Bytes& a_vContainer, uint64_t a_u64Capacity, Bytes* a_pvOut, uint32_t a_u32Scratch = 65536)
{
    const size_t sizetGuard = 4096;
    // The buffer is filled with a marker byte, and the first a_u64Capacity bytes are what the
    // decompressor is told about. Any other value found behind them afterwards reveals a write
    // past the capacity, even in a build without sanitizers.
    Bytes vOut(a_u64Capacity + sizetGuard, 0xA5);
    Bytes vScratch(a_u32Scratch);
    std::unique_ptr<uint8_t[]> pu8Container(new uint8_t[a_vContainer.size() ? a_vContainer.size() : 1]);
    std::memcpy(pu8Container.get(), a_vContainer.data(), a_vContainer.size());
    // A successful call has to replace this value and a failed one has to leave it alone; both
    // outcomes are checked below. On failure the caller's vector also keeps what it held.
    uint32_t u32Out = 0xFFFFFFFF;
    EOSSTS eossts = COsFileCompress::Decompress(vOut.data(), a_u64Capacity, &u32Out, pu8Container.get(),
                                                static_cast<uint32_t>(a_vContainer.size()), vScratch.data(),
                                                a_u32Scratch);
    EXPECT_TRUE(std::all_of(vOut.begin() + a_u64Capacity, vOut.end(), [](uint8_t u8) { return u8 == 0xA5; }))
        << "written past the capacity";
    if (eossts != OS_STS_SUCCESS)
    {
        EXPECT_EQ(u32Out, 0xFFFFFFFFu) << "out length set on failure";
        return false;
    }
    EXPECT_LE(u32Out, a_u64Capacity);
    // The clamp keeps the guard bytes out of the result if the reported length is too large, a
    // case the check above has already recorded.
    vOut.resize(std::min<uint64_t>(u32Out, a_u64Capacity));
    *a_pvOut = vOut;
    return true;
}

// Used for comparing coder output, so that a mismatch shows as two readable strings. The four
// characters of the buffer hold two digits, a space and the terminator.
std::string Hex(const Bytes& a_v)
{
    std::string str;
    char sz[4];
    for (uint8_t u8 : a_v)
    {
        snprintf(sz, sizeof(sz), "%02x ", u8);
        str += sz;
    }
    return str;
}

// Inputs of a few kinds: text (words of a small vocabulary), random bytes,
// zeros, a period of two, and runs of exactly three that make the
// run-length coder expand.
Bytes Content(int a_iKind, size_t a_sizet, uint32_t a_u32Seed)
{
    // The text branch draws its index modulo 24, the number of entries here, so the two must
    // change together.
    static const char* const s_aszWords[] = {"the",     "scanner", "is",     "ready",  "page",    "feeder",
                                             "paper",   "jam",     "cover",  "open",   "<item/>", "status",
                                             "0x1f",    "retry",   "after",  "200",    "ms",      "device",
                                             "service", "started", "stopped", "error", "of",      "and"};
    // The output of mt19937 is fixed by the C++ standard, so a kind, size and seed name the same
    // input on every platform.
    std::mt19937 mt(a_u32Seed);
    Bytes v;
    v.reserve(a_sizet);
    // The counter counts passes, not bytes. In the text kind one pass adds a word and a separator;
    // in the other kinds it adds one byte, so there the counter equals the position.
    for (size_t i = 0; v.size() < a_sizet; ++i)
    {
        switch (a_iKind)
        {
            case 0:
            {
                // The size is tested before each character, so the last word may be cut short but
                // the result has exactly the length asked for.
                for (const char* sz = s_aszWords[mt() % 24]; *sz && v.size() < a_sizet; ++sz)
                {
                    v.push_back(static_cast<uint8_t>(*sz));
                }
                if (v.size() < a_sizet)
                {
                    v.push_back(mt() % 9 ? ' ' : '\n');
                }
                break;
            }
            case 1: v.push_back(static_cast<uint8_t>(mt())); break;
            case 2: v.push_back(0); break;
            case 3: v.push_back(i % 2 ? 'b' : 'a'); break;
            // Position divided by three yields 0, 0, 0, 1, 1, 1 and so on, wrapping to 0 after 768
            // bytes. Neighbouring groups differ even at the wrap, so no run grows beyond three.
            default: v.push_back(static_cast<uint8_t>(i / 3)); break;
        }
    }
    return v;
}

// Each row fixes both directions separately: the input must encode to the listed bytes, and the
// listed bytes, not the ones just produced, must decode to the input. An encoder and a decoder
// that changed in step would therefore still fail here.
TEST(FileCompress, ByteVectorsOfTheStages)
{
    enum Stage
    {
        PACK,
        ROTATE,
        CONTAINER2,
        CONTAINER3
    };
    struct Row
    {
        Stage stage;
        Bytes vIn;
        Bytes vOut;
        // Only the rotation rows read this; it is the row of the sorted rotations that holds the
        // block.
        uint32_t u32Index;
    };
    const Bytes vOneByteStored = Concat({Header(1), Block(0, 0, 1, B({0x41}))});
    // A control byte below 0x80 counts the literals that follow it; one above 0x80 repeats the
    // next byte as often as its low seven bits say. Both counts stop at 127. The encoder leaves
    // the last byte of a run to the literals behind it: "aaaab" becomes a run of 3 and the
    // literals "ab", and 300 equal bytes become 127 + 127 + 45 repeats and one literal.
    const std::vector<Row> vrow = {
        {PACK, B({0x61, 0x62, 0x63}), B({0x03, 0x61, 0x62, 0x63}), 0},
        {PACK, B({0x61, 0x61, 0x61, 0x61, 0x62}), B({0x83, 0x61, 0x02, 0x61, 0x62}), 0},
        {PACK, Repeat(0x78, 300), B({0xff, 0x78, 0xff, 0x78, 0xad, 0x78, 0x01, 0x78}), 0},
        {PACK, B({0x78, 0x79, 0x7a, 0x61, 0x61, 0x61}), B({0x03, 0x78, 0x79, 0x7a, 0x82, 0x61, 0x01, 0x61}), 0},
        {PACK, B({0x41}), B({0x01, 0x41}), 0},
        {PACK, Counting(128), Concat({B({0x7f}), Counting(127), B({0x01, 0x7f})}), 0},
        {PACK, Concat({Repeat(0x20, 127), B({0x21})}), B({0xfe, 0x20, 0x02, 0x20, 0x21}), 0},
        {PACK, Bytes(), Bytes(), 0},
        {ROTATE, B({0x62, 0x61, 0x6e, 0x61, 0x6e, 0x61}), B({0x6e, 0x6e, 0x62, 0x61, 0x61, 0x61}), 3},
        {ROTATE, B({0x41}), B({0x41}), 1},
        // A one-byte block cannot shrink: both methods store it as it is.
        {CONTAINER2, B({0x41}), vOneByteStored, 0},
        {CONTAINER3, B({0x41}), vOneByteStored, 0},
        {CONTAINER3, Repeat(0x78, 300), Concat({Header(300), Block(3, 0, 300, B({0xff, 0x78, 0xff, 0x78, 0xad, 0x78, 0x01, 0x78}))}), 0},
    };
    for (const Row& row : vrow)
    {
        SCOPED_TRACE(Hex(row.vIn).substr(0, 60));
        Bytes vOut(row.vIn.size() * 2 + 64);
        // One byte more than the input keeps this buffer from being empty in the row with no
        // input. The decoded length must then come from the value returned, not from the size of
        // the buffer.
        Bytes vBack(row.vIn.size() + 1);
        uint32_t u32 = 0;
        switch (row.stage)
        {
            case PACK:
                ASSERT_EQ(COsFileCompress::PackBits(vOut.data(), static_cast<uint32_t>(vOut.size()), row.vIn.data(),
                                                    static_cast<uint32_t>(row.vIn.size()), &u32),
                          OS_STS_SUCCESS);
                vOut.resize(u32);
                EXPECT_EQ(Hex(vOut), Hex(row.vOut));
                ASSERT_EQ(COsFileCompress::UnpackBits(vBack.data(), static_cast<uint32_t>(vBack.size()),
                                                      row.vOut.data(), static_cast<uint32_t>(row.vOut.size()), &u32),
                          OS_STS_SUCCESS);
                vBack.resize(u32);
                EXPECT_EQ(vBack, row.vIn);
                break;
            case ROTATE:
            {
                OsCompressSortState sortstate = {};
                ASSERT_EQ(COsFileCompress::BWTTransform(vOut.data(), static_cast<uint32_t>(vOut.size()),
                                                        row.vIn.data(), static_cast<uint32_t>(row.vIn.size()), &u32,
                                                        &sortstate),
                          OS_STS_SUCCESS);
                OsCompressSortStateFree(&sortstate);
                // The rotation stage permutes bytes and keeps their number, so the length is known
                // and the returned number is the row index instead.
                vOut.resize(row.vIn.size());
                EXPECT_EQ(Hex(vOut), Hex(row.vOut));
                // For "banana" this is row 3, counted from 0. A one-byte block is the odd case:
                // its index is 1, equal to its length, whereas the damage test below expects such
                // an index to be refused for a full block.
                EXPECT_EQ(u32, row.u32Index);
                ASSERT_EQ(COsFileCompress::BWTUntransform(vBack.data(), static_cast<uint32_t>(vBack.size()),
                                                          row.vOut.data(), static_cast<uint32_t>(row.vOut.size()),
                                                          row.u32Index),
                          OS_STS_SUCCESS);
                vBack.resize(row.vIn.size());
                EXPECT_EQ(vBack, row.vIn);
                break;
            }
            case CONTAINER2:
            case CONTAINER3:
            {
                Bytes vContainer = Compress(row.vIn, row.stage == CONTAINER2 ? 2 : 3);
                EXPECT_EQ(Hex(vContainer), Hex(row.vOut));
                ASSERT_TRUE(Decompress(row.vOut, row.vIn.size(), &vBack));
                EXPECT_EQ(vBack, row.vIn);
                break;
            }
        }
    }
}

// The compressor stores a one-byte block, so these packed forms do not come out of Compress. They
// are built by hand to show that the reader takes them all the same.
TEST(FileCompress, ReadersTakeEveryMethodOfAOneByteBlock)
{
    // The rotation method on one byte: index 1, the packed byte behind a
    // literal control; the run-length method with index 0; stored.
    for (const Bytes& vBlock : {Block(2, 1, 1, B({0x01, 0x41})), Block(3, 0, 1, B({0x01, 0x41})),
                                Block(0, 0, 1, B({0x41}))})
    {
        const Bytes vContainer = Concat({Header(1), vBlock});
        Bytes vOut;
        ASSERT_TRUE(Decompress(vContainer, 1, &vOut));
        EXPECT_EQ(vOut, B({0x41}));
    }
    Bytes vOut;
    // A header with a total of zero and no blocks is a valid, empty container for the reader,
    // although Compress refuses empty input.
    EXPECT_TRUE(Decompress(Header(0), 0, &vOut));
    EXPECT_TRUE(vOut.empty());
    // Longer headers than these are skipped by their stated lengths.
    Bytes vLonger = Concat({Header(3), B({9, 9, 9, 9}), Block(3, 0, 3, B({0x83, 0x41})), B({7, 7})});
    // The four nines lie at offsets 24 to 27, so a header length of 28 moves the first block
    // header behind them.
    OsBytesPutU32(vLonger.data() + 8, 28);
    OsBytesPutU32(vLonger.data() + 12, 18);
    OsBytesPutU32(vLonger.data() + 28 + 12, 2);
    // Two bytes go in behind the 16 known ones to match the stated block header length of 18.
    // Dropping the two trailing sevens then ends the container with the packed data: 28 + 18 + 2 =
    // 48 bytes. A reader that used fixed lengths would take the fillers for fields or data.
    vLonger.insert(vLonger.begin() + 28 + 16, {5, 5});
    vLonger.resize(vLonger.size() - 2);
    ASSERT_TRUE(Decompress(vLonger, 3, &vOut));
    EXPECT_EQ(vOut, B({0x41, 0x41, 0x41}));
}

TEST(FileCompress, RotationSortMatchesThePlainSortOfRotations)
{
    // The fixed seed makes every run test the same 400 blocks.
    std::mt19937 mt(7);
    for (int iRound = 0; iRound < 400; ++iRound)
    {
        // Lengths run from 2 to 41 and alphabets from one to four letters. The small alphabet
        // makes rotations share long prefixes, and with a single letter all rotations are equal.
        const size_t sizet = 2 + mt() % 40;
        Bytes v(sizet);
        const uint32_t u32Alphabet = 1 + mt() % 4;
        const size_t sizetPeriod = 1 + mt() % sizet;
        for (size_t i = 0; i < sizet; ++i)
        {
            // Some blocks are periodic, so that equal rotations occur.
            v[i] = iRound % 3 == 0 ? v[i % sizetPeriod] : static_cast<uint8_t>('a' + mt() % u32Alphabet);
            // In a periodic round the first period is filled with fresh letters here. The line
            // above copies from that part for later positions, which works because the loop goes
            // upwards and the source is already set.
            if (iRound % 3 == 0 && i < sizetPeriod)
            {
                v[i] = static_cast<uint8_t>('a' + mt() % u32Alphabet);
            }
        }
        SCOPED_TRACE(std::string(v.begin(), v.end()));
        std::vector<uint32_t> vu32Rows;
        const Bytes vExpected = NaiveBwt(v, &vu32Rows);
        OsCompressSortState sortstate = {};
        Bytes vLast(sizet);
        uint32_t u32Index = 0;
        ASSERT_EQ(COsFileCompress::BWTTransform(vLast.data(), static_cast<uint32_t>(sizet), v.data(),
                                                static_cast<uint32_t>(sizet), &u32Index, &sortstate),
                  OS_STS_SUCCESS);
        OsCompressSortStateFree(&sortstate);
        // The last column is the same however equal rotations are ordered, because they also end
        // in the same byte. It can thus be compared exactly, unlike the index.
        EXPECT_EQ(vLast, vExpected);
        // With equal rotations several rows hold the block and the transform may report any one of
        // them, so membership is tested instead of a fixed row.
        EXPECT_NE(std::find(vu32Rows.begin(), vu32Rows.end(), u32Index), vu32Rows.end()) << u32Index;
        // Any row that holds the block leads back to it.
        for (uint32_t u32Row : vu32Rows)
        {
            Bytes vBack(sizet);
            ASSERT_EQ(COsFileCompress::BWTUntransform(vBack.data(), static_cast<uint32_t>(sizet), vLast.data(),
                                                      static_cast<uint32_t>(sizet), u32Row),
                      OS_STS_SUCCESS);
            EXPECT_EQ(vBack, v);
        }
    }
}

TEST(FileCompress, SortStateGrowsWhenALongerBlockComes)
{
    // One sort state for a short block and then a longer one: the arrays
    // sized for the first must not be trusted for the second.
    OsCompressSortState sortstate = {};
    // The order matters: 10 allocates, 5000 has to grow, 7 runs in arrays larger than it needs,
    // and 65536 grows again to a full block. The state is deliberately not freed between the
    // sizes.
    for (size_t sizet : {10u, 5000u, 7u, 65536u})
    {
        const Bytes v = Content(0, sizet, static_cast<uint32_t>(sizet));
        Bytes vLast(sizet);
        Bytes vBack(sizet);
        uint32_t u32Index = 0;
        ASSERT_EQ(COsFileCompress::BWTTransform(vLast.data(), static_cast<uint32_t>(sizet), v.data(),
                                                static_cast<uint32_t>(sizet), &u32Index, &sortstate),
                  OS_STS_SUCCESS);
        // The state has to report room for at least the block just sorted; after the 7-byte block
        // it may still be larger.
        EXPECT_GE(sortstate.u32Cached, sizet);
        ASSERT_EQ(COsFileCompress::BWTUntransform(vBack.data(), static_cast<uint32_t>(sizet), vLast.data(),
                                                  static_cast<uint32_t>(sizet), u32Index),
                  OS_STS_SUCCESS);
        EXPECT_EQ(vBack, v);
    }
    OsCompressSortStateFree(&sortstate);
    // Freeing also clears the pointer, so the state does not keep an address that is no longer
    // valid.
    EXPECT_EQ(sortstate.pi32Work, nullptr);
}

TEST(FileCompress, MoveToFrontCodesPositionsInTheList)
{
    // The list starts as the values 0 to 255 in order. The first 'b' is found at its own value,
    // the second at 0. 'a' has moved back one place, giving 'a' + 1. Then the list begins a, b, 0,
    // so 0 is coded as 2; that puts 'b' third, again 2. 0xff is still last at 255, and its repeat
    // gives 0.
    const Bytes v = B({'b', 'b', 'a', 0, 'b', 0xff, 0xff});
    Bytes vCodes(v.size());
    ASSERT_EQ(COsFileCompress::MoveToFront(vCodes.data(), static_cast<uint32_t>(v.size()), v.data(),
                                           static_cast<uint32_t>(v.size())),
              OS_STS_SUCCESS);
    // 'a' sits one place behind its value once 'b' went to the front.
    EXPECT_EQ(vCodes, B({'b', 0, 'a' + 1, 2, 2, 0xff, 0}));
    Bytes vBack(v.size());
    ASSERT_EQ(COsFileCompress::UnmoveToFront(vBack.data(), static_cast<uint32_t>(v.size()), vCodes.data(),
                                             static_cast<uint32_t>(v.size())),
              OS_STS_SUCCESS);
    EXPECT_EQ(vBack, v);
    // The codes are as many as the input bytes, so room for six cannot take seven and the call has
    // to fail.
    EXPECT_EQ(COsFileCompress::MoveToFront(vCodes.data(), 6, v.data(), 7), OS_STS_FAILURE);
}

TEST(FileCompress, StagesNeverWritePastTheirCapacity)
{
    // Runs of exactly three expand by a third; packing into less room fails
    // without touching the byte behind the room.
    const Bytes v = Content(4, 3000, 0);
    Bytes vOut(5000, 0xA5);
    uint32_t u32 = 0;
    // The first call has ample room and serves to measure the size. Each group of three becomes a
    // run of 2 and one literal, four bytes in all, so 3000 bytes need 4000.
    ASSERT_EQ(COsFileCompress::PackBits(vOut.data(), 5000, v.data(), 3000, &u32), OS_STS_SUCCESS);
    EXPECT_GT(u32, 3900u);
    const uint32_t u32Needed = u32;
    std::fill(vOut.begin(), vOut.end(), 0xA5);
    // One byte too few has to fail, and the exact size further down has to succeed. Together they
    // pin the capacity check to the byte.
    EXPECT_EQ(COsFileCompress::PackBits(vOut.data(), u32Needed - 1, v.data(), 3000, &u32), OS_STS_FAILURE);
    // This index is the first one outside the stated capacity, though still inside the vector, so
    // the marker shows an overrun by a single byte.
    EXPECT_EQ(vOut[u32Needed - 1], 0xA5);
    EXPECT_EQ(COsFileCompress::PackBits(vOut.data(), u32Needed, v.data(), 3000, &u32), OS_STS_SUCCESS);
    EXPECT_EQ(u32, u32Needed);
    // Unpacking: one run code asks for 127 bytes out of two.
    Bytes vRun = B({0xff, 0x41});
    Bytes vDst(20, 0xA5);
    EXPECT_EQ(COsFileCompress::UnpackBits(vDst.data(), 10, vRun.data(), 2, &u32), OS_STS_FAILURE);
    // The vector has 20 bytes but the call was told 10, so a run that spilled over would show
    // here.
    EXPECT_EQ(vDst[10], 0xA5);
    // Literals that claim more bytes than follow.
    Bytes vLiteral = B({0x05, 0x41, 0x42});
    EXPECT_EQ(COsFileCompress::UnpackBits(vDst.data(), 20, vLiteral.data(), 3, &u32), OS_STS_FAILURE);
}

TEST(FileCompress, RoundTripsOfEveryBlockShape)
{
    for (uint32_t u32Method : {2u, 3u})
    {
        for (int iKind = 0; iKind < 5; ++iKind)
        {
            // The sizes lie around the block length of 65,536: one below, equal, and one above,
            // which leaves a last block of a single byte. 200,000 gives three full blocks and a
            // rest of 3,392.
            for (size_t sizet : {1u, 2u, 3u, 65535u, 65536u, 65537u, 200000u})
            {
                SCOPED_TRACE("method " + std::to_string(u32Method) + " kind " + std::to_string(iKind) + " size " +
                             std::to_string(sizet));
                const Bytes v = Content(iKind, sizet, static_cast<uint32_t>(sizet + iKind));
                const Bytes vContainer = Compress(v, u32Method);
                // Even the smallest container has the 24-byte header and one 16-byte block header.
                ASSERT_GE(vContainer.size(), 40u);
                EXPECT_LE(vContainer.size(), OsCompressBound(sizet));
                // Blocks of 65,536 bytes, the last one the rest.
                size_t sizetOffset = 24;
                size_t sizetBlocks = 0;
                // Walks the blocks as a reader would: each one starts 16 bytes plus its packed
                // length behind the previous one. The offset must land exactly on the end, which
                // rules out stray bytes after the last block.
                while (sizetOffset < vContainer.size())
                {
                    const uint32_t u32Original = OsBytesGetU32(vContainer.data() + sizetOffset + 8);
                    const size_t sizetLeft = sizet - sizetBlocks * 65536;
                    EXPECT_EQ(u32Original, std::min<size_t>(65536, sizetLeft));
                    const uint32_t u32BlockMethod = OsBytesGetU32(vContainer.data() + sizetOffset);
                    // The method is chosen block by block: one that does not shrink is stored as
                    // method 0, so a single container can mix the requested method with stored
                    // blocks.
                    EXPECT_TRUE(u32BlockMethod == u32Method || u32BlockMethod == 0);
                    sizetOffset += 16 + OsBytesGetU32(vContainer.data() + sizetOffset + 12);
                    ++sizetBlocks;
                }
                EXPECT_EQ(sizetOffset, vContainer.size());
                // The division rounds up: 65,537 bytes need two blocks and 200,000 need four.
                EXPECT_EQ(sizetBlocks, (sizet + 65535) / 65536);
                Bytes vBack;
                ASSERT_TRUE(Decompress(vContainer, sizet, &vBack));
                EXPECT_TRUE(vBack == v);
            }
        }
    }
}

TEST(FileCompress, CompressedFormsShrinkWhereTheyShould)
{
    // Text and zeros shrink; random bytes and expanding runs are stored.
    struct Row
    {
        int iKind;
        uint32_t u32Method;
        bool blShrinks;
    };
    // A period of two has no runs of its own, but sorting its rotations gathers equal bytes, so
    // the rotation method shrinks it. Groups of three turn into four bytes each under the
    // run-length method, so they are stored.
    for (const Row& row : std::vector<Row>{{0, 2, true}, {2, 2, true}, {2, 3, true}, {3, 2, true}, {1, 2, false},
                                           {1, 3, false}, {4, 3, false}})
    {
        const Bytes v = Content(row.iKind, 65536, 3);
        const Bytes vContainer = Compress(v, row.u32Method);
        // The input is exactly one block, so the method field at offset 24 speaks for the whole
        // container.
        const uint32_t u32Method = OsBytesGetU32(vContainer.data() + 24);
        EXPECT_EQ(u32Method, row.blShrinks ? row.u32Method : 0u) << row.iKind;
        // A stored block still carries 40 bytes of headers, so its container is longer than the
        // input: 65,576 bytes for 65,536.
        EXPECT_EQ(vContainer.size() < v.size(), row.blShrinks) << row.iKind;
    }
    // Text shrinks much more through the rotation method than by runs alone.
    const Bytes vText = Content(0, 65536, 9);
    EXPECT_LT(Compress(vText, 2).size() * 2, Compress(vText, 3).size());
}

TEST(FileCompress, CompressRefusesWhatItCannotDo)
{
    TqvLogCapture logcapture;
    Bytes vIn = Content(0, 100, 1);
    Bytes vOut(OsCompressBound(100));
    Bytes vScratch(65536);
    OsCompressSortState sortstate = {};
    uint32_t u32 = 0;
    // Empty input is an error for the compressor, even with a valid method and enough room.
    EXPECT_EQ(COsFileCompress::Compress(vOut.data(), vOut.size(), &u32, vIn.data(), 0, 2, vScratch.data(), 65536,
                                        &sortstate),
              OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("Programmer goofed..."));
    // Method 0 does occur in containers, but as the compressor's own choice for a block; a caller
    // cannot ask for it.
    for (uint32_t u32Method : {0u, 1u, 4u})
    {
        EXPECT_EQ(COsFileCompress::Compress(vOut.data(), vOut.size(), &u32, vIn.data(), 100, u32Method,
                                            vScratch.data(), 65536, &sortstate),
                  OS_STS_FAILURE);
    }
    EXPECT_TRUE(logcapture.Contains("Looks like we need to add a new compression handler..."));
    // The output room is held against the bound: one byte less is refused. Callers therefore have
    // to size the buffer with OsCompressBound.
    EXPECT_EQ(COsFileCompress::Compress(vOut.data(), vOut.size() - 1, &u32, vIn.data(), 100, 3, vScratch.data(),
                                        65536, &sortstate),
              OS_STS_FAILURE);
    // The scratch buffer has to hold the block being worked on; 99 bytes are one too few for this
    // input.
    EXPECT_EQ(COsFileCompress::Compress(vOut.data(), vOut.size(), &u32, vIn.data(), 100, 2, vScratch.data(), 99,
                                        &sortstate),
              OS_STS_FAILURE);
    OsCompressSortStateFree(&sortstate);
}

TEST(FileCompress, PeriodicBlocksSortInLinearTime)
{
    // A comparison sort of rotations compares whole blocks here: 64 KiB of
    // zeros or of "ab" would take billions of byte compares per block.
    for (int iKind : {2, 3})
    {
        const Bytes v = Content(iKind, 32 * 65536, 0);
        const Bytes vContainer = Compress(v, 2);
        // For a block of zeros, 65,535 repeats take 517 run codes and the last byte one literal,
        // 1,036 bytes in all. With headers, 32 such blocks make 33,688 bytes, below the limit of
        // 52,428.
        EXPECT_LT(vContainer.size(), v.size() / 40);
        Bytes vBack;
        ASSERT_TRUE(Decompress(vContainer, v.size(), &vBack));
        EXPECT_TRUE(vBack == v);
    }
}

TEST(FileCompress, DamagedContainersAreRefused)
{
    TqvLogCapture logcapture;
    // A good two-block container: a text block by rotations and a 2-byte rest.
    const Bytes vInput = Content(0, 65538, 5);
    const Bytes vGood = Compress(vInput, 2);
    const uint32_t u32FirstPacked = OsBytesGetU32(vGood.data() + 24 + 12);
    // The second block header starts behind the container header, the first block header and the
    // first packed data. The packed length depends on the text, so it is read from the container,
    // not written here as a constant.
    const size_t sizetSecond = 24 + 16 + u32FirstPacked;
    // Returns a copy of the good container with one 32-bit field replaced. Relative to the first
    // block at 24, the method is at 0, the index at 4, the original length at 8 and the packed
    // length at 12.
    auto Patched = [&](size_t a_sizetOffset, uint32_t a_u32) {
        Bytes v = vGood;
        OsBytesPutU32(v.data() + a_sizetOffset, a_u32);
        return v;
    };
    // Three literals, so it unpacks to three bytes; the row that uses it states an original length
    // of 2.
    const Bytes vPacked = B({0x03, 0x61, 0x62, 0x63});
    struct Row
    {
        const char* szWhat;
        Bytes vContainer;
        uint64_t u64Capacity;
        const char* szLog;
    };
    // The expected log text shows which check refused the container, so each row has to be valid
    // in everything tested before its damage. The 70,000-byte block, for instance, has a matching
    // total, data and capacity, leaving only the block limit to object. The wrapping length
    // 0xFFFFFFF0 plus a 16-byte header is 0 in 32 bits, so a bounds check that added them in that
    // width would let it through.
    const std::vector<Row> vrow = {
        {"bad tag", Concat({B({'T', 'Q', 'V', 'C', 'M', 'P', '0', '2'}), Bytes(vGood.begin() + 8, vGood.end())}),
         65538, "Not a compression file..."},
        {"shorter than a header", Bytes(vGood.begin(), vGood.begin() + 23), 65538, "Not a compression file..."},
        {"method 1", Patched(24, 1), 65538, "Looks like we need to add a new decompression handler...1"},
        {"method 4", Patched(sizetSecond, 4), 65538, "Looks like we need to add a new decompression handler...4"},
        {"index equal to the block length", Patched(24 + 4, 65536), 65538, "index 65536 not below 65536"},
        {"index far out", Patched(24 + 4, 0xFFFFFFF0u), 65538, "not below"},
        {"original length above what unpacks", Patched(24 + 8, 65535), 65538, "PackBits failed"},
        {"original length below what unpacks", Concat({Header(4), Block(3, 0, 2, vPacked)}), 4, "PackBits failed"},
        {"packed length past the end", Patched(24 + 12, u32FirstPacked + 100), 65538, "Error reading block"},
        {"packed length wrapping", Patched(24 + 12, 0xFFFFFFF0u), 65538, "Error reading block"},
        {"block header cut", Bytes(vGood.begin(), vGood.begin() + sizetSecond + 10), 65538, "Error reading block header"},
        {"header length past the end", Patched(8, 0x7FFFFFFF), 65538, "Not a compression file..."},
        {"header length too small", Patched(8, 8), 65538, "Not a compression file..."},
        {"block header length too small", Patched(12, 0), 65538, "Not a compression file..."},
        {"blocks beyond the total", Patched(16, 65536), 65538, "Error reading block"},
        {"total beyond the buffer", vGood, 65537, "Output buffer is too small..."},
        {"block longer than a block", Concat({Header(70000), Block(0, 0, 70000, Bytes(70000, 1))}), 70000,
         "Error reading block"},
        {"stored block with another length", Concat({Header(3), Block(0, 0, 3, B({1, 2}))}), 3, "Stored block"},
        {"literal past the data", Concat({Header(3), Block(3, 0, 3, B({0x05, 0x61, 0x62, 0x63}))}), 3,
         "PackBits failed"},
        {"run past the block", Concat({Header(3), Block(3, 0, 3, B({0xff, 0x61}))}), 3, "PackBits failed"},
    };
    for (const Row& row : vrow)
    {
        SCOPED_TRACE(row.szWhat);
        // Without this, a message left by an earlier row could satisfy the check of a later one.
        logcapture.Clear();
        Bytes vOut;
        EXPECT_FALSE(Decompress(row.vContainer, row.u64Capacity, &vOut));
        EXPECT_TRUE(logcapture.Contains(row.szLog)) << logcapture.Text();
    }
    Bytes vOut;
    // The unpatched container has to decompress with the same capacity, which shows that the
    // refusals above come from the damage and not from the base container.
    ASSERT_TRUE(Decompress(vGood, 65538, &vOut));
    EXPECT_TRUE(vOut == vInput);
}

TEST(FileCompress, EveryCutAndFlippedByteStaysInsideTheBuffers)
{
    // The parts bring text, groups of three and a long run of zeros into one block of 460 bytes,
    // small enough to try every position.
    const Bytes vInput = Concat({Content(0, 300, 1), Content(4, 60, 1), Content(2, 100, 1)});
    for (uint32_t u32Method : {2u, 3u})
    {
        const Bytes vGood = Compress(vInput, u32Method);
        // A cut container never decompresses to the whole input.
        for (size_t sizet = 1; sizet < vGood.size(); ++sizet)
        {
            Bytes vOut;
            // Success on a cut container is tolerated as long as less than the whole input comes
            // out; a full-length result would mean that lost bytes went unnoticed.
            if (Decompress(Bytes(vGood.begin(), vGood.begin() + sizet), vInput.size(), &vOut))
            {
                EXPECT_LT(vOut.size(), vInput.size()) << sizet;
            }
        }
        // Flipped bits anywhere: refused or some output within the buffer
        // (Decompress checks the guard area and the sanitizers the reads).
        for (size_t sizet = 0; sizet < vGood.size(); ++sizet)
        {
            // 0x01 changes a count or length by one, 0x80 turns a literal control byte into a run
            // and back, and 0xff inverts the whole byte.
            for (uint8_t u8Flip : {0x01, 0x80, 0xff})
            {
                Bytes v = vGood;
                v[sizet] ^= u8Flip;
                Bytes vOut;
                // The return value is ignored on purpose, since a flip may hit a byte whose change
                // still yields valid data. The checks are those inside the helper. The scratch
                // buffer is given just the input's length, so use of it beyond one block of this
                // size would leave the allocation.
                Decompress(v, vInput.size(), &vOut, static_cast<uint32_t>(vInput.size()));
            }
        }
    }
}
} // namespace
