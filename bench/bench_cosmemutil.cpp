// The checksum against the plain 16-bit loop, and Base64 and percent coding
// in both directions (python3's figures for the same sizes are in the report
// of the change that added this file).
#include "os_cosmem.h"
#include "os_cosmemutil.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
std::vector<uint8_t> Data(int64_t a_i64Length)
{
    std::mt19937 rng(1);
    std::vector<uint8_t> v(static_cast<size_t>(a_i64Length));
    for (uint8_t& u8 : v)
    {
        u8 = static_cast<uint8_t>(rng());
    }
    return v;
}

// The checksum as a plain loop over 16-bit little-endian words.
uint32_t PlainChecksum(const uint8_t* a_pu8, int32_t a_i32Length)
{
    uint32_t u32Sum = 0;
    int32_t i32 = 0;
    for (; i32 + 1 < a_i32Length; i32 += 2)
    {
        u32Sum += static_cast<uint32_t>(a_pu8[i32]) | (static_cast<uint32_t>(a_pu8[i32 + 1]) << 8);
    }
    if (i32 < a_i32Length)
    {
        u32Sum += a_pu8[i32];
    }
    uint32_t u32T = (u32Sum >> 16) + (u32Sum & 0xFFFF);
    return ~(u32T + (u32T >> 16));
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
        benchmark::DoNotOptimize(PlainChecksum(v.data(), static_cast<int32_t>(v.size())));
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_PlainChecksum)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Base64Encode(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
    std::vector<char> vText(v.size() / 3 * 4 + 8);
    int32_t i32Count = 0;
    for (auto _ : a_state)
    {
        COsMem::OsMemBase64Encode(vText.data(), static_cast<int32_t>(vText.size()), &i32Count, v.data(),
                                  static_cast<int32_t>(v.size()));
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
    COsMem::OsMemBase64Encode(vText.data(), static_cast<int32_t>(vText.size()), &i32Count, v.data(),
                              static_cast<int32_t>(v.size()));
    for (auto _ : a_state)
    {
        int32_t i32Bytes = 0;
        OsMemBase64Decode(v.data(), static_cast<int32_t>(v.size()), &i32Bytes, vText.data(), i32Count);
        benchmark::ClobberMemory();
    }
    a_state.SetBytesProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(65536);

void BM_PercentEncode(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Data(a_state.range(0));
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
