// The rotation sort of the compression container and its inverse.
//
// A block s of n bytes is s = r^k for its shortest root r (k = 1 for most
// blocks). The rotations of r are all different, and the smallest of them,
// w, is a word smaller than each of its proper suffixes, none of which is
// also its prefix. For such a word the order of its rotations is the order
// of its suffixes followed by a terminator smaller than every byte: where
// one suffix v is a prefix of another u = v x, the rotations continue with
// w and x, and w < x differ before x ends. So the block is rotated to start
// at w and its suffixes are sorted; the rotations of s are those of r, each
// k times over, so each output byte of r is repeated k times.
//
// The suffixes are sorted by induced sorting (classify each position as
// smaller or larger than its successor, sort the leftmost-smaller positions,
// induce the rest from them, recurse on the names of the pieces between
// those positions when they are not yet unique). Every step is linear in
// the block whatever its content, so an all-zero block or "abab..." costs
// what text costs, where a comparison sort of rotations would compare up to
// n bytes per pair.
#include "os_cosfilecompress.h"

#include "os_cosfilebytes.h"
#include "os_coslog.h"

#include <algorithm>
#include <cstring>

namespace
{
// Sizes of the work arrays for blocks of up to a_u32Length bytes: the suffix
// order of the block and its terminator, the counters of every level (each
// level has at most half the names of the one above, the first 257) and the
// rotated block as 16-bit symbols.
inline uint64_t WorkEntries(uint32_t a_u32Length)
{
    const uint64_t u64N = static_cast<uint64_t>(a_u32Length) + 1;
    return u64N + (2 * u64N + 2 * 257) + (u64N + 1) / 2;
}

// Length of the shortest root r with s = r^k (n itself for most blocks),
// from the longest border of s; a_pi32Border holds n entries.
uint32_t RootLength(const uint8_t* a_pu8, uint32_t a_u32Length, int32_t* a_pi32Border)
{
    a_pi32Border[0] = 0;
    for (uint32_t u32 = 1; u32 < a_u32Length; ++u32)
    {
        int32_t i32 = a_pi32Border[u32 - 1];
        while (i32 > 0 && a_pu8[u32] != a_pu8[i32])
        {
            i32 = a_pi32Border[i32 - 1];
        }
        a_pi32Border[u32] = a_pu8[u32] == a_pu8[i32] ? i32 + 1 : i32;
    }
    const uint32_t u32Period = a_u32Length - static_cast<uint32_t>(a_pi32Border[a_u32Length - 1]);
    return a_u32Length % u32Period == 0 ? u32Period : a_u32Length;
}

// Start of the smallest rotation of r (all its rotations differ): two
// candidates race, and the loser skips past what it compared.
uint32_t SmallestRotation(const uint8_t* a_pu8, uint32_t a_u32Length)
{
    uint32_t i = 0, j = 1, k = 0;
    while (i < a_u32Length && j < a_u32Length && k < a_u32Length)
    {
        const uint32_t u32I = i + k < a_u32Length ? i + k : i + k - a_u32Length;
        const uint32_t u32J = j + k < a_u32Length ? j + k : j + k - a_u32Length;
        const uint8_t u8I = a_pu8[u32I];
        const uint8_t u8J = a_pu8[u32J];
        if (u8I == u8J)
        {
            ++k;
            continue;
        }
        if (u8I > u8J)
        {
            i += k + 1;
        }
        else
        {
            j += k + 1;
        }
        if (i == j)
        {
            ++j;
        }
        k = 0;
    }
    return i < j ? i : j;
}

// Makes the sort arrays hold blocks of a_u32Length bytes: kept when they are
// large enough, replaced when a longer block comes.
bool EnsureSortState(OsCompressSortState* a_psortstate, uint32_t a_u32Length)
{
    if (a_psortstate->pi32Work && a_psortstate->u32Cached >= a_u32Length)
    {
        return true;
    }
    OsCompressSortStateFree(a_psortstate);
    a_psortstate->pi32Work = reinterpret_cast<int32_t*>(OS_FILE_BUFFER_ALLOC(WorkEntries(a_u32Length) * sizeof(int32_t)));
    if (!a_psortstate->pi32Work)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
        OsCompressSortStateFree(a_psortstate);
        return false;
    }
    a_psortstate->u32Cached = a_u32Length;
    return true;
}

// Bucket starts or ends from the symbol counts.
void BucketStarts(const int32_t* a_pi32Count, int32_t* a_pi32Bucket, int32_t a_i32Symbols)
{
    int32_t i32Sum = 0;
    for (int32_t i = 0; i < a_i32Symbols; ++i)
    {
        a_pi32Bucket[i] = i32Sum;
        i32Sum += a_pi32Count[i];
    }
}

void BucketEnds(const int32_t* a_pi32Count, int32_t* a_pi32Bucket, int32_t a_i32Symbols)
{
    int32_t i32Sum = 0;
    for (int32_t i = 0; i < a_i32Symbols; ++i)
    {
        i32Sum += a_pi32Count[i];
        a_pi32Bucket[i] = i32Sum;
    }
}

// Each symbol carries the class of its position in its lowest bit: 1 when
// the suffix there is smaller than the next one. The induce passes then read
// one array where they would read two.
template <typename T>
inline bool IsLeftmostSmaller(const T* a_ps, int32_t a_i32)
{
    return a_i32 > 0 && (a_ps[a_i32] & 1) && !(a_ps[a_i32 - 1] & 1);
}

// Places the larger-class suffixes from the sorted ones in front of them
// (left to right), then the smaller-class ones (right to left).
template <typename T>
void Induce(const T* a_ps, int32_t* a_pi32Sa, int32_t a_i32N, const int32_t* a_pi32Count, int32_t* a_pi32Bucket,
            int32_t a_i32Symbols)
{
    BucketStarts(a_pi32Count, a_pi32Bucket, a_i32Symbols);
    for (int32_t i = 0; i < a_i32N; ++i)
    {
        const int32_t j = a_pi32Sa[i] - 1;
        if (j >= 0 && !(a_ps[j] & 1))
        {
            a_pi32Sa[a_pi32Bucket[a_ps[j] >> 1]++] = j;
        }
    }
    BucketEnds(a_pi32Count, a_pi32Bucket, a_i32Symbols);
    for (int32_t i = a_i32N - 1; i >= 0; --i)
    {
        const int32_t j = a_pi32Sa[i] - 1;
        if (j >= 0 && (a_ps[j] & 1))
        {
            a_pi32Sa[--a_pi32Bucket[a_ps[j] >> 1]] = j;
        }
    }
}

// Suffix order of s (n symbols below a_i32Symbols, the last one 0 and
// unique) into a_pi32Sa; s is rewritten as symbol * 2 + class. The counters
// of this level come first in their work area; deeper levels use what follows.
template <typename T>
void SuffixSort(T* a_ps, int32_t* a_pi32Sa, int32_t a_i32N, int32_t a_i32Symbols, int32_t* a_pi32Counters)
{
    int32_t* pi32Count = a_pi32Counters;
    int32_t* pi32Bucket = a_pi32Counters + a_i32Symbols;
    std::fill(pi32Count, pi32Count + a_i32Symbols, 0);
    T next = a_ps[a_i32N - 1];
    bool blNextSmaller = true;
    ++pi32Count[next];
    a_ps[a_i32N - 1] = static_cast<T>(next * 2 + 1);
    for (int32_t i = a_i32N - 2; i >= 0; --i)
    {
        const T here = a_ps[i];
        blNextSmaller = here < next || (here == next && blNextSmaller);
        ++pi32Count[here];
        a_ps[i] = static_cast<T>(here * 2 + (blNextSmaller ? 1 : 0));
        next = here;
    }

    // Sort the pieces that start at the leftmost-smaller positions.
    BucketEnds(pi32Count, pi32Bucket, a_i32Symbols);
    std::fill(a_pi32Sa, a_pi32Sa + a_i32N, -1);
    for (int32_t i = 1; i < a_i32N; ++i)
    {
        if (IsLeftmostSmaller(a_ps, i))
        {
            a_pi32Sa[--pi32Bucket[a_ps[i] >> 1]] = i;
        }
    }
    Induce(a_ps, a_pi32Sa, a_i32N, pi32Count, pi32Bucket, a_i32Symbols);

    // Gather them in their order and name them: equal pieces get equal names.
    int32_t i32Pieces = 0;
    for (int32_t i = 0; i < a_i32N; ++i)
    {
        if (IsLeftmostSmaller(a_ps, a_pi32Sa[i]))
        {
            a_pi32Sa[i32Pieces++] = a_pi32Sa[i];
        }
    }
    std::fill(a_pi32Sa + i32Pieces, a_pi32Sa + a_i32N, -1);
    int32_t i32Names = 0;
    int32_t i32Previous = -1;
    for (int32_t i = 0; i < i32Pieces; ++i)
    {
        const int32_t i32Pos = a_pi32Sa[i];
        bool blDiffers = false;
        // Every piece ends at the next leftmost-smaller position, the last
        // one at the terminator, so the walk stays inside the text. Symbols
        // compare with their classes.
        for (int32_t d = 0;; ++d)
        {
            if (i32Previous < 0 || a_ps[i32Pos + d] != a_ps[i32Previous + d])
            {
                blDiffers = true;
                break;
            }
            if (d > 0 && (IsLeftmostSmaller(a_ps, i32Pos + d) || IsLeftmostSmaller(a_ps, i32Previous + d)))
            {
                break;
            }
        }
        if (blDiffers)
        {
            ++i32Names;
            i32Previous = i32Pos;
        }
        // Those positions are at least two apart: half of each is a free slot.
        a_pi32Sa[i32Pieces + i32Pos / 2] = i32Names - 1;
    }
    for (int32_t i = a_i32N - 1, j = a_i32N - 1; i >= i32Pieces; --i)
    {
        if (a_pi32Sa[i] >= 0)
        {
            a_pi32Sa[j--] = a_pi32Sa[i];
        }
    }

    // Order of the pieces' suffixes: directly when the names are unique.
    int32_t* pi32Reduced = a_pi32Sa + a_i32N - i32Pieces;
    if (i32Names < i32Pieces)
    {
        SuffixSort<int32_t>(pi32Reduced, a_pi32Sa, i32Pieces, i32Names, a_pi32Counters + 2 * a_i32Symbols);
    }
    else
    {
        for (int32_t i = 0; i < i32Pieces; ++i)
        {
            a_pi32Sa[pi32Reduced[i]] = i;
        }
    }

    // Put them at the ends of their buckets in that order and induce the rest.
    for (int32_t i = 1, j = 0; i < a_i32N; ++i)
    {
        if (IsLeftmostSmaller(a_ps, i))
        {
            pi32Reduced[j++] = i;
        }
    }
    for (int32_t i = 0; i < i32Pieces; ++i)
    {
        a_pi32Sa[i] = pi32Reduced[a_pi32Sa[i]];
    }
    std::fill(a_pi32Sa + i32Pieces, a_pi32Sa + a_i32N, -1);
    BucketEnds(pi32Count, pi32Bucket, a_i32Symbols);
    for (int32_t i = i32Pieces - 1; i >= 0; --i)
    {
        const int32_t j = a_pi32Sa[i];
        a_pi32Sa[i] = -1;
        a_pi32Sa[--pi32Bucket[a_ps[j] >> 1]] = j;
    }
    Induce(a_ps, a_pi32Sa, a_i32N, pi32Count, pi32Bucket, a_i32Symbols);
}
} // namespace

void OsCompressSortStateFree(OsCompressSortState* a_psortstate)
{
    if (!a_psortstate)
    {
        return;
    }
    OS_FILE_BUFFER_FREE(a_psortstate->pi32Work);
    a_psortstate->pi32Work = nullptr;
    a_psortstate->u32Cached = 0;
}

EOSSTS COsFileCompress::BWTTransform(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                     uint32_t a_u32Length, uint32_t* a_pu32Index, OsCompressSortState* a_psortstate)
{
    if (a_u32Capacity < a_u32Length)
    {
        OS_LOG(OS_LOG_WARNING, "a_szOutput buffer is too small...");
        return OS_STS_FAILURE;
    }
    // Positions and counters of the sort are signed 32-bit numbers.
    if (a_u32Length > 0x3FFFFFFEu)
    {
        OS_LOG(OS_LOG_WARNING, "Buffer overflow, need a bigger uNumber_t...");
        return OS_STS_FAILURE;
    }
    if (a_u32Length < 2)
    {
        if (a_u32Length == 1)
        {
            a_pu8Destination[0] = a_pu8Source[0];
        }
        *a_pu32Index = a_u32Length;
        return OS_STS_SUCCESS;
    }
    if (!a_psortstate || !EnsureSortState(a_psortstate, a_u32Length))
    {
        return OS_STS_FAILURE;
    }
    int32_t* pi32Sa = a_psortstate->pi32Work;
    const uint32_t u32Root = RootLength(a_pu8Source, a_u32Length, pi32Sa);
    const uint32_t u32Repeats = a_u32Length / u32Root;
    const uint32_t u32Start = SmallestRotation(a_pu8Source, u32Root);
    // The root rotated to its smallest rotation, bytes + 1, then the terminator 0.
    const int32_t i32N = static_cast<int32_t>(u32Root) + 1;
    int32_t* pi32Counters = pi32Sa + i32N;
    uint16_t* pu16Text = reinterpret_cast<uint16_t*>(pi32Counters + 2 * static_cast<int64_t>(i32N) + 2 * 257);
    for (uint32_t u32 = u32Start; u32 < u32Root; ++u32)
    {
        pu16Text[u32 - u32Start] = static_cast<uint16_t>(a_pu8Source[u32] + 1);
    }
    for (uint32_t u32 = 0; u32 < u32Start; ++u32)
    {
        pu16Text[u32Root - u32Start + u32] = static_cast<uint16_t>(a_pu8Source[u32] + 1);
    }
    pu16Text[u32Root] = 0;
    SuffixSort<uint16_t>(pu16Text, pi32Sa, i32N, 257, pi32Counters);

    // Row i of the root (after the terminator's row 0) starts at rotated
    // position q; its last byte is the one before q, cyclically. The block
    // itself starts where the rotated position wraps to 0.
    const uint32_t u32Home = u32Start == 0 ? 0 : u32Root - u32Start;
    for (int32_t i = 1; i < i32N; ++i)
    {
        const uint32_t u32Q = static_cast<uint32_t>(pi32Sa[i]);
        if (u32Q == u32Home)
        {
            *a_pu32Index = static_cast<uint32_t>(i - 1) * u32Repeats;
        }
        pi32Sa[i - 1] = (pu16Text[u32Q == 0 ? u32Root - 1 : u32Q - 1] >> 1) - 1;
    }
    if (u32Repeats == 1)
    {
        for (uint32_t u32 = 0; u32 < u32Root; ++u32)
        {
            a_pu8Destination[u32] = static_cast<uint8_t>(pi32Sa[u32]);
        }
    }
    else
    {
        for (uint32_t u32 = 0; u32 < u32Root; ++u32)
        {
            std::memset(a_pu8Destination + static_cast<size_t>(u32) * u32Repeats, pi32Sa[u32], u32Repeats);
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileCompress::BWTUntransform(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                       uint32_t a_u32Length, uint32_t a_u32Index, uint32_t* a_pu32Work)
{
    if (a_u32Capacity < a_u32Length)
    {
        OS_LOG(OS_LOG_WARNING, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    if (a_u32Length < 2)
    {
        if (a_u32Length == 1)
        {
            a_pu8Destination[0] = a_pu8Source[0];
        }
        return OS_STS_SUCCESS;
    }
    if (a_u32Index >= a_u32Length)
    {
        OS_LOG(OS_LOG_ERROR, "BWTUntransform failed: index %u not below %u...", a_u32Index, a_u32Length);
        return OS_STS_FAILURE;
    }
    uint32_t* pu32Next = a_pu32Work;
    if (!pu32Next)
    {
        pu32Next = reinterpret_cast<uint32_t*>(
            OS_FILE_BUFFER_ALLOC((static_cast<uint64_t>(a_u32Length) + 1) * sizeof(uint32_t)));
        if (!pu32Next)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
    }
    // The positions of the block's bytes in sorted order, equal bytes by
    // increasing position: row k of the sorted rotations continues in row
    // pu32Next[k].
    uint32_t au32Start[256] = {};
    for (uint32_t u32 = 0; u32 < a_u32Length; ++u32)
    {
        ++au32Start[a_pu8Source[u32]];
    }
    uint32_t u32Sum = 0;
    for (uint32_t& u32Start : au32Start)
    {
        const uint32_t u32Count = u32Start;
        u32Start = u32Sum;
        u32Sum += u32Count;
    }
    for (uint32_t u32 = 0; u32 < a_u32Length; ++u32)
    {
        pu32Next[au32Start[a_pu8Source[u32]]++] = u32;
    }
    uint32_t u32Row = pu32Next[a_u32Index];
    for (uint32_t u32 = 0; u32 < a_u32Length; ++u32)
    {
        a_pu8Destination[u32] = a_pu8Source[u32Row];
        u32Row = pu32Next[u32Row];
    }
    if (!a_pu32Work)
    {
        OS_FILE_BUFFER_FREE(pu32Next);
    }
    return OS_STS_SUCCESS;
}
