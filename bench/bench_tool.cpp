// The whole tool run, process start to exit, against its floor: a minimal C
// program that makes, opens and removes the same folders. Besides the wall
// time each run reports the processor time the child spent ("cpu_us", user
// plus system), which a loaded machine disturbs less.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

void RunBench(benchmark::State& a_state, const std::string& a_strProgram)
{
    std::string strAppData = (std::filesystem::temp_directory_path() / ("tqvbench." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(strAppData);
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
} // namespace
