// The whole tool run, process start to exit, against its floor: a minimal C
// program that makes, opens and removes the same folders. Besides the wall
// time each run reports the processor time the child spent ("cpu_us", user
// plus system), which a loaded machine disturbs less. The two programs are
// measured one after the other, and again alternating run by run
// (BM_ToolOverFloor), where a machine whose speed drifts during the
// measurement slows both alike and the ratio stays steady.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace
{
void RunProgram(const std::string& a_strProgram, const std::string& a_strAppData)
{
    std::string strEnv = "TQV_APPDATADIR=" + a_strAppData;
    std::vector<char*> vszEnv{strEnv.data(), nullptr};
    std::string strName = "Acme";
    char* aszArgv[] = {const_cast<char*>(a_strProgram.c_str()), strName.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, a_strProgram.c_str(), nullptr, nullptr, aszArgv, vszEnv.data()) != 0)
    {
        std::abort();
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
}

// Processor time of every ended child so far, in microseconds.
double ChildrenCpuUs()
{
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

std::string MakeAppData()
{
    std::string strAppData = (std::filesystem::temp_directory_path() / ("tqvbench." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(strAppData);
    return strAppData;
}

void RunBench(benchmark::State& a_state, const std::string& a_strProgram)
{
    std::string strAppData = MakeAppData();
    double dCpuBefore = ChildrenCpuUs();
    for (auto _ : a_state)
    {
        RunProgram(a_strProgram, strAppData);
    }
    a_state.counters["cpu_us"] =
        benchmark::Counter(ChildrenCpuUs() - dCpuBefore, benchmark::Counter::kAvgIterations);
    std::filesystem::remove_all(strAppData);
}

void BM_ToolRun(benchmark::State& a_state)
{
    RunBench(a_state, TQV_PREPWORKAREA_PATH);
}
BENCHMARK(BM_ToolRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloorRun(benchmark::State& a_state)
{
    RunBench(a_state, TQV_REFERENCE_PATH);
}
BENCHMARK(BM_FloorRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Wall time of one run of each program, alternating; the iteration time is
// the pair's, the counters the mean of each and the ratio of their totals.
void BM_ToolOverFloor(benchmark::State& a_state)
{
    using Clock = std::chrono::steady_clock;
    std::string strAppData = MakeAppData();
    double dToolUs = 0;
    double dFloorUs = 0;
    for (auto _ : a_state)
    {
        Clock::time_point tp0 = Clock::now();
        RunProgram(TQV_PREPWORKAREA_PATH, strAppData);
        Clock::time_point tp1 = Clock::now();
        RunProgram(TQV_REFERENCE_PATH, strAppData);
        Clock::time_point tp2 = Clock::now();
        dToolUs += std::chrono::duration<double, std::micro>(tp1 - tp0).count();
        dFloorUs += std::chrono::duration<double, std::micro>(tp2 - tp1).count();
        a_state.SetIterationTime(std::chrono::duration<double>(tp2 - tp0).count());
    }
    a_state.counters["tool_us"] = benchmark::Counter(dToolUs, benchmark::Counter::kAvgIterations);
    a_state.counters["floor_us"] = benchmark::Counter(dFloorUs, benchmark::Counter::kAvgIterations);
    a_state.counters["ratio"] = dFloorUs > 0 ? dToolUs / dFloorUs : 0;
    std::filesystem::remove_all(strAppData);
}
BENCHMARK(BM_ToolOverFloor)->Unit(benchmark::kMicrosecond)->UseManualTime();
} // namespace
