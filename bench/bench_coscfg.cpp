// Reading a configuration item against reading a plain array of text pointers.
#include "os_coscfg.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{
// Pairs each configuration read with a floor: Get against an indexed load from a static array,
// GetLong against a bare strtol. Starting and stopping the services stays outside the timed loops,
// which read through g_poscfg.
void BM_CfgGet(benchmark::State& a_state)
{
    OsServicesStart(nullptr);
    uint32_t u32Key = 1;
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(g_poscfg->Get(OS_CFGSECTION_MAIN, u32Key));
        u32Key = u32Key == 300 ? 1 : u32Key + 1;
    }
    OsServicesStop();
}
BENCHMARK(BM_CfgGet);

void BM_PlainArrayRead(benchmark::State& a_state)
{
    static const char* s_aszItem[6 * 370] = {};
    for (auto& sz : s_aszItem)
    {
        sz = "0";
    }
    uint32_t u32Key = 1;
    for (auto _ : a_state)
    {
        // The index runs from 371 to 670, inside the 2220 entries.
        benchmark::DoNotOptimize(s_aszItem[1 * 370 + u32Key]);
        u32Key = u32Key == 300 ? 1 : u32Key + 1;
    }
}
BENCHMARK(BM_PlainArrayRead);

void BM_CfgGetLong(benchmark::State& a_state)
{
    OsServicesStart(nullptr);
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCETHREADAFFINITY + 1));
    }
    OsServicesStop();
}
BENCHMARK(BM_CfgGetLong);

void BM_Strtol(benchmark::State& a_state)
{
    // The volatile pointer is loaded again on each pass, so strtol cannot be folded into a
    // constant.
    const char* volatile szText = "7";
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(std::strtol(szText, nullptr, 0));
    }
}
BENCHMARK(BM_Strtol);
} // namespace
