// Reading a child's output: 100 MB of short lines through SpawnReadLine
// against popen with getline, the raw pipe throughput through SpawnRead, the
// start-to-first-line time and the round trip of one line through a
// streaming child; and a child's start to exit through Spawn and SpawnWait
// against bare posix_spawn and waitpid.
#include "os_costhreadspawn.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace
{
// 100 MB of "y\n" lines: 52,428,800 lines.
const char s_szScript[] = "yes | head -c 104857600";
constexpr int64_t s_i64Bytes = 104857600;

void BM_SpawnReadLine100MB(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        COsThreadSpawn spawn;
        spawn.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", s_szScript, nullptr);
        char szLine[256];
        uint32_t u32Length = 0;
        int64_t i64Lines = 0;
        while (spawn.SpawnReadLine(szLine, sizeof(szLine), &u32Length, 10000) == OS_STS_SUCCESS)
        {
            ++i64Lines;
        }
        if (i64Lines != s_i64Bytes / 2)
        {
            a_state.SkipWithError("lines lost");
        }
    }
    a_state.SetBytesProcessed(a_state.iterations() * s_i64Bytes);
}
BENCHMARK(BM_SpawnReadLine100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PopenGetline100MB(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        FILE* pfile = popen(s_szScript, "r");
        char* szLine = nullptr;
        size_t sizetLine = 0;
        int64_t i64Lines = 0;
        while (getline(&szLine, &sizetLine, pfile) > 0)
        {
            ++i64Lines;
        }
        free(szLine);
        pclose(pfile);
        if (i64Lines != s_i64Bytes / 2)
        {
            a_state.SkipWithError("lines lost");
        }
    }
    a_state.SetBytesProcessed(a_state.iterations() * s_i64Bytes);
}
BENCHMARK(BM_PopenGetline100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SpawnReadRaw100MB(benchmark::State& a_state)
{
    static char s_achBuffer[65536];
    for (auto _ : a_state)
    {
        COsThreadSpawn spawn;
        spawn.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c", s_szScript, nullptr);
        uint32_t u32Count = 0;
        int64_t i64Bytes = 0;
        while (spawn.SpawnRead(s_achBuffer, sizeof(s_achBuffer), &u32Count, 10000) == OS_STS_SUCCESS)
        {
            i64Bytes += u32Count;
        }
        if (i64Bytes != s_i64Bytes)
        {
            a_state.SkipWithError("bytes lost");
        }
    }
    a_state.SetBytesProcessed(a_state.iterations() * s_i64Bytes);
}
BENCHMARK(BM_SpawnReadRaw100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// One line from a child that writes it: start to first line.
void BM_SpawnFirstLineLatency(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        COsThreadSpawn spawn;
        spawn.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, "/bin/echo", "echo", "line", nullptr);
        char szLine[64];
        uint32_t u32Length = 0;
        spawn.SpawnReadLine(szLine, sizeof(szLine), &u32Length, 10000);
        spawn.SpawnWait(10000);
    }
}
BENCHMARK(BM_SpawnFirstLineLatency)->Unit(benchmark::kMicrosecond);
// A streaming child (like "udevadm monitor"): one line written to a child that
// echoes it, until the line is back through SpawnReadLine.
void BM_SpawnStreamingLineRoundTrip(benchmark::State& a_state)
{
    COsThreadSpawn spawn;
    spawn.Spawn(OS_SPAWNFLAGS_STDIO | OS_SPAWNFLAGS_NORETRY, "/bin/sh", "sh", "-c",
                "while read l; do echo \"$l\"; done", nullptr);
    char szLine[64];
    uint32_t u32Length = 0;
    for (auto _ : a_state)
    {
        spawn.SpawnWrite("event\n", 6);
        if (spawn.SpawnReadLine(szLine, sizeof(szLine), &u32Length, 10000) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("no line");
            break;
        }
    }
    spawn.SpawnKill(1000);
}
BENCHMARK(BM_SpawnStreamingLineRoundTrip)->Unit(benchmark::kMicrosecond);

// A child's start to its end: /bin/true started without pipes and waited for.
void BM_SpawnTrueToExit(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        COsThreadSpawn spawn;
        if (spawn.Spawn(OS_SPAWNFLAGS_NORETRY, "/bin/true", "true", nullptr) != OS_STS_SUCCESS ||
            spawn.SpawnWait(10000) != OS_STS_SUCCESS || spawn.SpawnGetExitCode() != 0)
        {
            a_state.SkipWithError("spawn failed");
            break;
        }
    }
}
BENCHMARK(BM_SpawnTrueToExit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same child through posix_spawn and waitpid.
void BM_PosixSpawnTrueToExit(benchmark::State& a_state)
{
    char szTrue[] = "true";
    char* aszArgv[] = {szTrue, nullptr};
    for (auto _ : a_state)
    {
        pid_t pid = 0;
        int iStatus = -1;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, aszArgv, environ) != 0 ||
            waitpid(pid, &iStatus, 0) != pid || iStatus != 0)
        {
            a_state.SkipWithError("posix_spawn failed");
            break;
        }
    }
}
BENCHMARK(BM_PosixSpawnTrueToExit)->Unit(benchmark::kMicrosecond)->UseRealTime();
} // namespace
