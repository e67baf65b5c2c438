// The whole tool run, process start to exit, against a reference program that
// makes, opens and removes the same folders.
#include <benchmark/benchmark.h>

#include <spawn.h>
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

void RunBench(benchmark::State& a_state, const std::string& a_strProgram)
{
    std::string strAppData = (std::filesystem::temp_directory_path() / ("tqvbench." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(strAppData);
    for (auto _ : a_state)
    {
        RunProgram(a_strProgram, strAppData);
    }
    std::filesystem::remove_all(strAppData);
}

void BM_ToolRun(benchmark::State& a_state)
{
    RunBench(a_state, TQV_PREPWORKAREA_PATH);
}
BENCHMARK(BM_ToolRun)->Unit(benchmark::kMicrosecond);

void BM_ReferenceRun(benchmark::State& a_state)
{
    RunBench(a_state, TQV_REFERENCE_PATH);
}
BENCHMARK(BM_ReferenceRun)->Unit(benchmark::kMicrosecond);
} // namespace
