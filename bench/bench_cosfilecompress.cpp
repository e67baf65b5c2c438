// The compression container on 1 MiB of log text, random bytes and zeros,
// both ways and with both methods, against libbz2 at its fastest level
// (BZ2_bzBuffToBuffCompress, 100k blocks) and against memcpy as the ceiling
// of unpacking.
#include "os_cosfilecompress.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace
{
// Generates a 1 MiB input of the requested kind, packs it and reports throughput, plus the ratio
// of input size to packed size where packing is timed. The generator has a fixed seed, so within
// one build the container and libbz2 work on the same bytes. The unpacking benchmarks pack once
// before their timed loop. The container's one also compares its output with the input once the
// loop is over.
constexpr size_t s_sizetInput = 1 << 20;

// The values travel as the first benchmark argument and come back through range(0). Input tests
// for RANDOM and ZERO and treats anything else as text.
enum Kind
{
    TEXT,
    RANDOM,
    ZERO
};

// Log lines as the services write them: time, thread, level and a message
// from a small vocabulary with numbers.
std::vector<uint8_t> Input(int64_t a_i64Kind)
{
    std::vector<uint8_t> v;
    std::mt19937 mt(1);
    if (a_i64Kind == RANDOM)
    {
        for (size_t i = 0; i < s_sizetInput; ++i)
        {
            // The cast keeps the low 8 bits of each 32-bit draw.
            v.push_back(static_cast<uint8_t>(mt()));
        }
        return v;
    }
    if (a_i64Kind == ZERO)
    {
        return std::vector<uint8_t>(s_sizetInput, 0);
    }
    static const char* const s_aszWords[] = {"scanner", "ready",   "page",  "feeder", "paper", "jam",     "cover",
                                             "open",    "status",  "retry", "after",  "ms",    "device",  "service",
                                             "started", "stopped", "error", "of",     "the",   "request", "sent",
                                             "reply",   "bytes",   "lock",  "wait",   "done",  "image",   "line"};
    char szLine[256];
    while (v.size() < s_sizetInput)
    {
        int iLength = std::snprintf(szLine, sizeof(szLine), "%05u %12u os_cosxml %5u %5u T%u S9 %s ",
                                    static_cast<unsigned>(mt() % 100000), static_cast<unsigned>(mt()),
                                    static_cast<unsigned>(mt() % 2000), static_cast<unsigned>(mt() % 300),
                                    static_cast<unsigned>(20000 + mt() % 8), mt() % 4 ? ". " : "E ");
        // Adds 3 to 10 words. The prefix takes 54 characters and a word with its separator at most
        // 10, so a line stays below the limit of 200, and the closing hex field of at most 9
        // characters still fits into szLine.
        for (uint32_t u32 = 3 + mt() % 8; u32 > 0 && iLength < 200; --u32)
        {
            iLength += std::snprintf(szLine + iLength, sizeof(szLine) - iLength, "%s%s", s_aszWords[mt() % 28],
                                     mt() % 6 ? " " : "...");
        }
        iLength += std::snprintf(szLine + iLength, sizeof(szLine) - iLength, "<0x%x>\r\n", static_cast<unsigned>(mt() % 4096));
        v.insert(v.end(), szLine, szLine + iLength);
    }
    // The last line usually runs past the target; cutting it gives all kinds exactly the same
    // size.
    v.resize(s_sizetInput);
    return v;
}

// The container keeps the size of the worst-case bound, so the packed data is its first u32Length
// bytes, not vContainer.size().
struct Compressed
{
    std::vector<uint8_t> vContainer;
    uint32_t u32Length;
};

// Allocates the output and one block of scratch on each call, while the sort state belongs to the
// caller, who can carry it from call to call and has to free it.
Compressed Compress(const std::vector<uint8_t>& a_vInput, uint32_t a_u32Method, OsCompressSortState* a_psortstate)
{
    Compressed compressed;
    compressed.vContainer.resize(OsCompressBound(a_vInput.size()));
    std::vector<uint8_t> vScratch(OS_COMPRESS_BLOCK);
    COsFileCompress::Compress(compressed.vContainer.data(), compressed.vContainer.size(), &compressed.u32Length,
                              a_vInput.data(), static_cast<uint32_t>(a_vInput.size()), a_u32Method, vScratch.data(),
                              OS_COMPRESS_BLOCK, a_psortstate);
    return compressed;
}

// One sort state serves all passes and is freed after the loop. The time includes the two buffers
// that Compress allocates on each pass.
void BM_Compress(benchmark::State& a_state)
{
    const std::vector<uint8_t> v = Input(a_state.range(0));
    const uint32_t u32Method = static_cast<uint32_t>(a_state.range(1));
    OsCompressSortState sortstate = {};
    Compressed compressed;
    for (auto _ : a_state)
    {
        compressed = Compress(v, u32Method, &sortstate);
        benchmark::DoNotOptimize(compressed.u32Length);
    }
    OsCompressSortStateFree(&sortstate);
    // Above 1 means that the data shrank: 1048576 bytes packed into 262144 give 4.
    a_state.counters["ratio"] = static_cast<double>(v.size()) / compressed.u32Length;
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(v.size()));
}
// Three kinds times two methods make six runs.
BENCHMARK(BM_Compress)->ArgsProduct({{TEXT, RANDOM, ZERO}, {2, 3}})->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& a_state)
{
    const std::vector<uint8_t> v = Input(a_state.range(0));
    OsCompressSortState sortstate = {};
    const Compressed compressed = Compress(v, static_cast<uint32_t>(a_state.range(1)), &sortstate);
    OsCompressSortStateFree(&sortstate);
    // Both buffers are made before the loop, so only the unpacking is timed.
    std::vector<uint8_t> vOut(v.size());
    std::vector<uint8_t> vScratch(OS_COMPRESS_BLOCK);
    for (auto _ : a_state)
    {
        uint32_t u32Out = 0;
        COsFileCompress::Decompress(vOut.data(), vOut.size(), &u32Out, compressed.vContainer.data(),
                                    compressed.u32Length, vScratch.data(), OS_COMPRESS_BLOCK);
        benchmark::DoNotOptimize(u32Out);
    }
    // Compares outside the timed loop; since each pass writes to the same buffer, this checks what
    // is there after the last one.
    if (vOut != v)
    {
        a_state.SkipWithError("the round trip changed the data");
    }
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Decompress)->ArgsProduct({{TEXT, RANDOM, ZERO}, {2, 3}})->Unit(benchmark::kMillisecond);

void BM_Bz2Compress(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Input(a_state.range(0));
    // libbz2 asks for room of the input plus 1 percent plus 600 bytes in the worst case, here
    // 1048576 + 10485 + 600 = 1059661.
    std::vector<char> vOut(v.size() + v.size() / 100 + 600);
    unsigned int uiOut = 0;
    for (auto _ : a_state)
    {
        // uiOut is the capacity on entry and the packed size on return. Without this reset the
        // second pass would get only as much room as the first result took.
        uiOut = static_cast<unsigned int>(vOut.size());
        BZ2_bzBuffToBuffCompress(vOut.data(), &uiOut, reinterpret_cast<char*>(v.data()),
                                 static_cast<unsigned int>(v.size()), 1, 0, 0);
        benchmark::DoNotOptimize(uiOut);
    }
    a_state.counters["ratio"] = static_cast<double>(v.size()) / uiOut;
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Bz2Compress)->Arg(TEXT)->Arg(RANDOM)->Arg(ZERO)->Unit(benchmark::kMillisecond);

void BM_Bz2Decompress(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Input(a_state.range(0));
    std::vector<char> vPacked(v.size() + v.size() / 100 + 600);
    unsigned int uiPacked = static_cast<unsigned int>(vPacked.size());
    BZ2_bzBuffToBuffCompress(vPacked.data(), &uiPacked, reinterpret_cast<char*>(v.data()),
                             static_cast<unsigned int>(v.size()), 1, 0, 0);
    std::vector<char> vOut(v.size());
    for (auto _ : a_state)
    {
        // Reset on each pass for the same reason as when packing: the call overwrites the capacity
        // with the length.
        unsigned int uiOut = static_cast<unsigned int>(vOut.size());
        BZ2_bzBuffToBuffDecompress(vOut.data(), &uiOut, vPacked.data(), uiPacked, 0, 0);
        benchmark::DoNotOptimize(uiOut);
    }
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Bz2Decompress)->Arg(TEXT)->Arg(RANDOM)->Arg(ZERO)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& a_state)
{
    std::vector<uint8_t> v = Input(TEXT);
    std::vector<uint8_t> vOut(v.size());
    for (auto _ : a_state)
    {
        std::memcpy(vOut.data(), v.data(), v.size());
        // Makes the compiler assume that memory is read here, so that it does not drop the copy as
        // a store nobody uses.
        benchmark::ClobberMemory();
    }
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
} // namespace
