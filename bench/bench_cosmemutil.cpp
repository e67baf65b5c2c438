// The checksum against the plain 16-bit loop, and Base64 and percent coding
// in both directions (python3's figures for the same sizes are in the report
// of the change that added this file).
#include "os_cosmem.h"
#include "os_cosmemutil.h"
#include "../tests/support/tqv_checksumplain.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
// Runs the checksums and codecs over generated bytes, with input and output buffers made before
// the loop so that only the coding is timed. The byte rates count the binary side in both
// directions, never the longer text, so encoding and decoding figures compare directly.
std::vector<uint8_t> Data(int64_t a_i64Length)
{
    return TqvRandomBytes(static_cast<size_t>(a_i64Length), 1);
}

void BM_OsMemChecksum(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(COsMem::OsMemChecksum(v.data(), static_cast<int32_t>(v.size())));
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_OsMemChecksum)->Arg(64)->Arg(4096)->Arg(65536);

void BM_PlainChecksum(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(TqvPlainChecksum(v.data(), static_cast<int32_t>(v.size())));
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_PlainChecksum)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Base64Encode(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    // Room for the padded text and a terminator: 65,536 bytes give 21,845 * 4 + 8 = 87,388, while
    // the text takes 21,846 groups of four, 87,384. The extra 8 covers the group that the division
    // rounds away.
    std::vector<char> vText(v.size() / 3 * 4 + 8);
    int32_t i32Count = 0;
    for (auto _ : a_state)
    {
        COsMem::OsMemBase64Encode(vText.data(), static_cast<int32_t>(vText.size()), &i32Count, v.data(),
                                  static_cast<int32_t>(v.size()));
        // The result lies only in the buffer, so the compiler is told that memory is read here and
        // must keep the writes.
        benchmark::ClobberMemory();
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(65536);

void BM_Base64Decode(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    std::vector<char> vText(v.size() / 3 * 4 + 8);
    int32_t i32Count = 0;
    // Encoded once before the loop; i32Count then holds the text length that every decoding pass
    // uses.
    COsMem::OsMemBase64Encode(vText.data(), static_cast<int32_t>(vText.size()), &i32Count, v.data(),
                              static_cast<int32_t>(v.size()));
    for (auto _ : a_state)
    {
        int32_t i32Bytes = 0;
        // Decodes over the source bytes. The text was made from v, so the result is exactly
        // v.size() long and the buffer needs no spare room.
        OsMemBase64Decode(v.data(), static_cast<int32_t>(v.size()), &i32Bytes, vText.data(), i32Count);
        benchmark::ClobberMemory();
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(65536);

void BM_PercentEncode(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    // The worst case is three characters for each byte (%XX) and a terminator: 196,609 for 65,536
    // bytes.
    std::vector<char> vText(v.size() * 3 + 1);
    for (auto _ : a_state)
    {
        COsMem::OsMemPercentEncode(vText.data(), static_cast<int32_t>(vText.size()), nullptr, v.data(),
                                   static_cast<int32_t>(v.size()));
        benchmark::ClobberMemory();
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_PercentEncode)->Arg(65536);
} // namespace
