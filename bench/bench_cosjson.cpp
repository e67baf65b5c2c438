// Parse and query of JSON documents of about 100 KB, 1 MB and 10 MB (the
// argument is the number of items): the reader against RapidJSON (in-situ DOM
// parse, then the same member and index look-ups), and the look-ups alone.
// Compare the two readers at the same size, within one run.
#include "os_cosjson.h"

#include <rapidjson/document.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
constexpr int s_iQueries = 64;

const std::string& Document(int a_iItems)
{
    static std::map<int, std::string> s_mapstr;
    std::string& str = s_mapstr[a_iItems];
    if (str.empty())
    {
        str = "{\"status\": {\"code\": 200, \"text\": \"ok\"}, \"items\": [";
        char sz[256];
        for (int i = 0; i < a_iItems; ++i)
        {
            std::snprintf(sz, sizeof(sz),
                          "%s{\"id\": %d, \"name\": \"item \\u00e9 %d\", \"price\": %d.25, \"ok\": %s,"
                          " \"tags\": [\"a\", \"b\", null], \"dim\": {\"w\": %d, \"h\": 1e3}}",
                          i ? ", " : "", i, i, i % 1000, i % 2 ? "true" : "false", i % 77);
            str += sz;
        }
        str += "], \"last\": \"end\"}";
    }
    return str;
}

// Item indexes spread over the whole array, the last items included.
std::vector<int> Indexes(int a_iItems)
{
    std::vector<int> vi;
    for (int i = 0; i < s_iQueries; ++i)
    {
        vi.push_back(a_iItems - 1 - (i * 7919) % a_iItems);
    }
    return vi;
}

std::vector<std::string> Keys(int a_iItems)
{
    std::vector<std::string> vstrKeys;
    for (int i : Indexes(a_iItems))
    {
        vstrKeys.push_back("items[" + std::to_string(i) + "].name");
        vstrKeys.push_back("items[" + std::to_string(i) + "].dim.w");
    }
    vstrKeys.push_back("last");
    return vstrKeys;
}

size_t CosJsonQueries(COsJson* a_posjson, const std::vector<std::string>& a_vstrKeys)
{
    char szBuffer[128];
    size_t sizet = 0;
    for (const std::string& strKey : a_vstrKeys)
    {
        if (a_posjson->GetCheck(strKey.c_str(), szBuffer, sizeof(szBuffer)))
        {
            sizet += std::strlen(szBuffer);
        }
    }
    return sizet;
}

size_t RapidJsonQueries(const rapidjson::Document& a_document, const std::vector<int>& a_vi)
{
    size_t sizet = 0;
    const rapidjson::Value& valueItems = a_document["items"];
    for (int i : a_vi)
    {
        const rapidjson::Value& valueItem = valueItems[static_cast<rapidjson::SizeType>(i)];
        sizet += valueItem["name"].GetStringLength();
        sizet += static_cast<size_t>(valueItem["dim"]["w"].GetInt());
    }
    sizet += a_document["last"].GetStringLength();
    return sizet;
}

// With fresh 0 each reader is kept across iterations with its memory
// (COsJson keeps its buffers from one Load to the next, RapidJSON parses into
// one pool buffer); with fresh 1 each iteration has a new reader, and both
// pay for fresh memory (the heap gives large blocks back when they are freed
// and faults them in again).
void BM_CosJsonParseQuery(benchmark::State& a_state)
{
    int iItems = static_cast<int>(a_state.range(0));
    bool bFresh = a_state.range(1) != 0;
    const std::string& str = Document(iItems);
    std::vector<std::string> vstrKeys = Keys(iItems);
    auto posjson = std::make_unique<COsJson>();
    for (auto _ : a_state)
    {
        if (bFresh)
        {
            posjson = std::make_unique<COsJson>();
        }
        if (!posjson->Load(str.c_str()))
        {
            a_state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(CosJsonQueries(posjson.get(), vstrKeys));
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(str.size()));
}

void BM_RapidJsonParseQuery(benchmark::State& a_state)
{
    int iItems = static_cast<int>(a_state.range(0));
    bool bFresh = a_state.range(1) != 0;
    const std::string& str = Document(iItems);
    std::vector<int> vi = Indexes(iItems);
    std::vector<char> vch;
    std::vector<char> vchPool(bFresh ? 64 : 8 * str.size());
    rapidjson::MemoryPoolAllocator<> allocator(vchPool.data(), vchPool.size());
    for (auto _ : a_state)
    {
        vch.assign(str.begin(), str.end());
        vch.push_back(0);
        allocator.Clear();
        rapidjson::Document document(bFresh ? nullptr : &allocator);
        document.ParseInsitu(vch.data());
        if (document.HasParseError())
        {
            a_state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(RapidJsonQueries(document, vi));
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(str.size()));
}

// The look-ups alone on a loaded document, one key path per iteration.
void BM_CosJsonQueryOnly(benchmark::State& a_state)
{
    int iItems = static_cast<int>(a_state.range(0));
    COsJson osjson;
    if (!osjson.Load(Document(iItems).c_str()))
    {
        a_state.SkipWithError("load failed");
        return;
    }
    std::vector<std::string> vstrKeys = Keys(iItems);
    char szBuffer[128];
    size_t sizet = 0;
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(osjson.GetCheck(vstrKeys[sizet++ % vstrKeys.size()].c_str(), szBuffer,
                                                 sizeof(szBuffer)));
    }
}

void BM_RapidJsonQueryOnly(benchmark::State& a_state)
{
    int iItems = static_cast<int>(a_state.range(0));
    const std::string& str = Document(iItems);
    std::vector<char> vch(str.begin(), str.end());
    vch.push_back(0);
    rapidjson::Document document;
    document.ParseInsitu(vch.data());
    std::vector<int> vi = Indexes(iItems);
    size_t sizet = 0;
    for (auto _ : a_state)
    {
        // The same two look-ups per item as the reader's two key paths, halved per iteration.
        const rapidjson::Value& valueItem = document["items"][static_cast<rapidjson::SizeType>(vi[sizet++ % vi.size()])];
        benchmark::DoNotOptimize(sizet % 2 ? valueItem["name"].GetStringLength()
                                           : static_cast<size_t>(valueItem["dim"]["w"].GetInt()));
    }
}
} // namespace

BENCHMARK(BM_CosJsonParseQuery)
    ->ArgsProduct({{800, 8000, 80000}, {0, 1}})
    ->ArgNames({"items", "fresh"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParseQuery)
    ->ArgsProduct({{800, 8000, 80000}, {0, 1}})
    ->ArgNames({"items", "fresh"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosJsonQueryOnly)->Arg(800)->Arg(8000)->Arg(80000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RapidJsonQueryOnly)->Arg(800)->Arg(8000)->Arg(80000)->Unit(benchmark::kNanosecond);
