// The local time record (taken for every log line) against bare
// clock_gettime and localtime_r, and the UTF-8 to UTF-16 converter against
// glibc's iconv.
#include "os_coslocale.h"
#include "os_costime.h"

#include <benchmark/benchmark.h>

#include <iconv.h>
#include <time.h>

#include <string>
#include <vector>

namespace
{
// Compares two library helpers with their plain system equivalents: local time against
// clock_gettime plus localtime_r, and UTF-8 to UTF-16 conversion against iconv. Both converters
// get the same sample text and an equally large output buffer, and report throughput in input
// bytes.
void BM_OsTimeGetLocal(benchmark::State& a_state)
{
    OsTimeRecord timerecord;
    uint64_t u64Micro = 0;
    for (auto _ : a_state)
    {
        OsTimeGetLocal(&timerecord, 0, &u64Micro);
        benchmark::DoNotOptimize(timerecord);
    }
}
BENCHMARK(BM_OsTimeGetLocal);

void BM_ClockGettimeLocaltimeR(benchmark::State& a_state)
{
    struct tm tmNow;
    for (auto _ : a_state)
    {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        localtime_r(&ts.tv_sec, &tmNow);
        benchmark::DoNotOptimize(tmNow);
    }
}
BENCHMARK(BM_ClockGettimeLocaltimeR);

std::string SampleText()
{
    std::string str;
    while (str.size() < 4000)
    {
        // Mixes ASCII with two-, three- and four-byte sequences. The literal is split before "e"
        // because a hex escape would otherwise take that letter as another digit. Each piece is 55
        // bytes, so the loop stops after 73 pieces at 4015 bytes.
        str += "/var/lib/tqv_tarvo/common/gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80/file.txt;";
    }
    return str;
}

void BM_OsCopyStringFromUtf8(benchmark::State& a_state)
{
    std::string str = SampleText();
    // UTF-16 never needs more units than UTF-8 needs bytes, so the byte count is enough, with room
    // for a terminator.
    std::vector<char16_t> vszw(str.size() + 2);
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(OsCopyStringFromUtf8(vszw.data(), vszw.size(), str.c_str()));
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_OsCopyStringFromUtf8);

void BM_IconvUtf8ToUtf16(benchmark::State& a_state)
{
    std::string str = SampleText();
    std::vector<char16_t> vszw(str.size() + 2);
    iconv_t iconvt = iconv_open("UTF-16LE", "UTF-8");
    for (auto _ : a_state)
    {
        // iconv advances both pointers and lowers both counts, so all four are set again for each
        // pass. The output count is in bytes, two per unit.
        char* pcIn = str.data();
        size_t sizetIn = str.size();
        char* pcOut = reinterpret_cast<char*>(vszw.data());
        size_t sizetOut = vszw.size() * 2;
        iconv(iconvt, &pcIn, &sizetIn, &pcOut, &sizetOut);
        benchmark::DoNotOptimize(pcOut);
    }
    iconv_close(iconvt);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_IconvUtf8ToUtf16);
} // namespace
