// Bounded string helpers against the plain C library they wrap.
#include "os_cosstring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{
// Times each helper beside the C library calls that do the same work, on the same text and buffer
// sizes, so the difference is the price of the bounds handling. Source cuts its text to length in
// a single static buffer: each call changes what earlier pointers see, and the length must be from
// 0 to 1023. Inputs are hidden from the optimizer and outputs marked as used, or the loops could
// be reduced to constants.
const char* Source(int64_t a_i64Length)
{
    static char s_sz[1024];
    // Refilling removes the terminator of the previous call: after Source(16), a text of 200 would
    // otherwise still end at 16. The last byte is left zero.
    std::memset(s_sz, 'a', sizeof(s_sz) - 1);
    s_sz[a_i64Length] = 0;
    return s_sz;
}

void BM_SStrCpy(benchmark::State& a_state)
{
    const char* szSrc = Source(a_state.range(0));
    char sz[512];
    for (auto _ : a_state)
    {
        // Makes the pointer opaque, so the length of the text cannot be worked out once and reused
        // for all passes.
        benchmark::DoNotOptimize(szSrc);
        SStrCpy(sz, sizeof(sz), szSrc);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SStrCpy)->Arg(16)->Arg(200);

void BM_MemcpyStrlen(benchmark::State& a_state)
{
    const char* szSrc = Source(a_state.range(0));
    char sz[512];
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(szSrc);
        // The added 1 copies the terminator; the longest text here takes 201 of the 512 bytes.
        std::memcpy(sz, szSrc, std::strlen(szSrc) + 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyStrlen)->Arg(16)->Arg(200);

void BM_SStrCat(benchmark::State& a_state)
{
    const char* szSrc = Source(a_state.range(0));
    char sz[512];
    for (auto _ : a_state)
    {
        // Eight bytes are the seven characters and the terminator. Restoring the prefix on each
        // pass keeps the text from growing: with 200 characters it would pass 512 bytes on the
        // third append.
        std::memcpy(sz, "prefix/", 8);
        benchmark::DoNotOptimize(szSrc);
        SStrCat(sz, sizeof(sz), szSrc);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SStrCat)->Arg(16)->Arg(200);

void BM_StrlenMemcpyAppend(benchmark::State& a_state)
{
    const char* szSrc = Source(a_state.range(0));
    char sz[512];
    for (auto _ : a_state)
    {
        std::memcpy(sz, "prefix/", 8);
        benchmark::DoNotOptimize(szSrc);
        // Searches for the end as a general append has to, although it is at 7 on every pass.
        size_t sizetUsed = std::strlen(sz);
        std::memcpy(sz + sizetUsed, szSrc, std::strlen(szSrc) + 1);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StrlenMemcpyAppend)->Arg(16)->Arg(200);

void BM_SStrPrintf(benchmark::State& a_state)
{
    char sz[512];
    int iValue = 12345;
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(iValue);
        // Gives folder/12345/00003039, 21 characters, well within the buffer.
        benchmark::DoNotOptimize(SStrPrintf(sz, sizeof(sz), "%s/%d/%08x", "folder", iValue, iValue));
    }
}
BENCHMARK(BM_SStrPrintf);

void BM_Snprintf(benchmark::State& a_state)
{
    char sz[512];
    int iValue = 12345;
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(iValue);
        benchmark::DoNotOptimize(snprintf(sz, sizeof(sz), "%s/%d/%08x", "folder", iValue, iValue));
    }
}
BENCHMARK(BM_Snprintf);

// A path-like text with the pattern near its end.
const char s_szText[] = "/var/lib/tqv/common/vqscannerservice/lists/Family_Model.pnp.list/log/TQVSCANNER.log";

void BM_StrIstr(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        // The text has the name in capitals, so only a search that ignores case finds it. The
        // earlier /tqv/ matches three characters and then fails.
        benchmark::DoNotOptimize(StrIstr(s_szText, "tqvscanner"));
    }
}
BENCHMARK(BM_StrIstr);

void BM_Strcasestr(benchmark::State& a_state)
{
    for (auto _ : a_state)
    {
        // A GNU extension, not standard C, with the same text and pattern as above.
        benchmark::DoNotOptimize(strcasestr(s_szText, "tqvscanner"));
    }
}
BENCHMARK(BM_Strcasestr);
} // namespace
