// A written log line against the floor of the same design (open, append and
// close of one formatted line with write(2)), and a line that the filters
// drop against an empty call.
#include "os_coslog.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
std::string ScratchFile(const std::string& a_strName)
{
    static std::string s_strDir = [] {
        char szTemplate[] = "/tmp/tqvbench.XXXXXX";
        return std::string(mkdtemp(szTemplate));
    }();
    return s_strDir + "/" + a_strName;
}

void BM_LogWrittenLine(benchmark::State& a_state)
{
    static COsLog* s_poslog = nullptr;
    if (a_state.thread_index() == 0)
    {
        std::string strPath = ScratchFile("written.log");
        unlink(strPath.c_str());
        s_poslog = new COsLog("bench", strPath.c_str(), 1, nullptr);
    }
    int i = 0;
    for (auto _ : a_state)
    {
        COsLog::Printf(s_poslog, "bench_coslog.cpp", 42, OS_LOG_DEBUG, "a written line %d <%s>", ++i, "text");
    }
    if (a_state.thread_index() == 0)
    {
        delete s_poslog;
    }
}
BENCHMARK(BM_LogWrittenLine)->Threads(1)->Threads(8)->UseRealTime();

// The floor: the same open-append-close per line, with one formatted line of
// the same length written by write(2), all threads into one file as the log's
// lines are.
void BM_FloorOpenAppendClose(benchmark::State& a_state)
{
    static const std::string s_strPath = [] {
        std::string strPath = ScratchFile("floor.log");
        unlink(strPath.c_str());
        return strPath;
    }();
    const std::string& strPath = s_strPath;
    char szLine[256];
    int i = 0;
    for (auto _ : a_state)
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        int iLength = snprintf(szLine, sizeof(szLine),
                               "%05d %012ld %-32.32s %5d %5d T%04llu S%d V%c a written line %d <%s>\r\n", i,
                               static_cast<long>(tv.tv_usec), "bench_coslog", 42, 0, 1234ull, 9, '.', i, "text");
        ++i;
        int iFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
        benchmark::DoNotOptimize(write(iFd, szLine, static_cast<size_t>(iLength)));
        close(iFd);
    }
}
BENCHMARK(BM_FloorOpenAppendClose)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogDroppedLine(benchmark::State& a_state)
{
    std::string strPath = ScratchFile("dropped.log");
    COsLog log("bench", strPath.c_str(), OS_LOG_DEBUGBIT_WIREONLY, nullptr);
    int i = 0;
    for (auto _ : a_state)
    {
        COsLog::Printf(&log, "bench_coslog.cpp", 42, OS_LOG_DEBUG, "a dropped line %d", ++i);
    }
}
BENCHMARK(BM_LogDroppedLine);

__attribute__((noinline)) void EmptyCall(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                                         const char* a_szFormat, ...)
{
    benchmark::DoNotOptimize(a_poslog);
    benchmark::DoNotOptimize(a_szSource);
    benchmark::DoNotOptimize(a_iLine);
    benchmark::DoNotOptimize(a_u32Level);
    benchmark::DoNotOptimize(a_szFormat);
}

void BM_EmptyCall(benchmark::State& a_state)
{
    COsLog* poslog = nullptr;
    int i = 0;
    for (auto _ : a_state)
    {
        EmptyCall(poslog, "bench_coslog.cpp", 42, OS_LOG_DEBUG, "a dropped line %d", ++i);
    }
}
BENCHMARK(BM_EmptyCall);
} // namespace
