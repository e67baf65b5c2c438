// OsMemAlloc and OsMemFree of 64 bytes with 0, 100 and 1,500 live blocks
// against calloc and free with as many live blocks.
#include "os_coslog.h"
#include "os_cosmem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace
{
// Times one allocate and free pair while a chosen number of other blocks stays allocated, so a
// cost that grows with the live count shows. Thread 0 alone fills and empties the shared list,
// outside the loop; the benchmark library holds all threads at the start and end of the loop, so
// the others allocate only in between.
void BM_OsMemAllocFree(benchmark::State& a_state)
{
    static COsMem* s_posmem = nullptr;
    static std::vector<void*> s_vpvLive;
    if (a_state.thread_index() == 0)
    {
        // The macros name no manager object, so it has to exist before the first OS_MEM_ALLOC and
        // outlive the last OS_MEM_FREE.
        s_posmem = new COsMem(OS_MEM_METHOD_GLOBALALLOC, 1);
        for (int64_t i = 0; i < a_state.range(0); ++i)
        {
            s_vpvLive.push_back(OS_MEM_ALLOC(64));
        }
    }
    for (auto _ : a_state)
    {
        void* pv = OS_MEM_ALLOC(64);
        benchmark::DoNotOptimize(pv);
        OS_MEM_FREE(pv);
    }
    if (a_state.thread_index() == 0)
    {
        for (void* pv : s_vpvLive)
        {
            OS_MEM_FREE(pv);
        }
        s_vpvLive.clear();
        delete s_posmem;
    }
}
BENCHMARK(BM_OsMemAllocFree)->Arg(0)->Arg(100)->Arg(1500);
// Eight threads share the one manager, which adds contention to the figure.
BENCHMARK(BM_OsMemAllocFree)->Arg(1500)->Threads(8)->UseRealTime();

void BM_CallocFree(benchmark::State& a_state)
{
    static std::vector<void*> s_vpvLive;
    if (a_state.thread_index() == 0)
    {
        for (int64_t i = 0; i < a_state.range(0); ++i)
        {
            s_vpvLive.push_back(std::calloc(1, 64));
        }
    }
    for (auto _ : a_state)
    {
        void* pv = std::calloc(1, 64);
        // Without this the compiler may drop the calloc and free pair altogether.
        benchmark::DoNotOptimize(pv);
        std::free(pv);
    }
    if (a_state.thread_index() == 0)
    {
        for (void* pv : s_vpvLive)
        {
            std::free(pv);
        }
        s_vpvLive.clear();
    }
}
BENCHMARK(BM_CallocFree)->Arg(0)->Arg(100)->Arg(1500);
BENCHMARK(BM_CallocFree)->Arg(1500)->Threads(8)->UseRealTime();
} // namespace
