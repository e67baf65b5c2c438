// Parse and query of a ~1 MB JSON document: the reader against RapidJSON
// (in-situ DOM parse, then the same member and index look-ups).
#include "os_cosjson.h"

#include <rapidjson/document.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int s_iItems = 8000;
constexpr int s_iQueries = 64;

const std::string& Document()
{
    static const std::string s_str = [] {
        std::string str = "{\"status\": {\"code\": 200, \"text\": \"ok\"}, \"items\": [";
        char sz[256];
        for (int i = 0; i < s_iItems; ++i)
        {
            std::snprintf(sz, sizeof(sz),
                          "%s{\"id\": %d, \"name\": \"item \\u00e9 %d\", \"price\": %d.25, \"ok\": %s,"
                          " \"tags\": [\"a\", \"b\", null], \"dim\": {\"w\": %d, \"h\": 1e3}}",
                          i ? ", " : "", i, i, i % 1000, i % 2 ? "true" : "false", i % 77);
            str += sz;
        }
        str += "]}";
        return str;
    }();
    return s_str;
}

std::vector<int> Indexes()
{
    std::vector<int> vi;
    for (int i = 0; i < s_iQueries; ++i)
    {
        vi.push_back((i * 7919) % s_iItems);
    }
    return vi;
}

void BM_CosJsonParseQuery(benchmark::State& a_state)
{
    const std::string& str = Document();
    std::vector<int> vi = Indexes();
    std::vector<std::string> vstrKeys;
    for (int i : vi)
    {
        vstrKeys.push_back("items[" + std::to_string(i) + "].name");
        vstrKeys.push_back("items[" + std::to_string(i) + "].dim.w");
    }
    COsJson osjson;
    char szBuffer[128];
    for (auto _ : a_state)
    {
        if (!osjson.Load(str.c_str()))
        {
            a_state.SkipWithError("load failed");
            break;
        }
        size_t sizet = 0;
        for (const std::string& strKey : vstrKeys)
        {
            if (osjson.GetCheck(strKey.c_str(), szBuffer, sizeof(szBuffer)))
            {
                sizet += std::strlen(szBuffer);
            }
        }
        benchmark::DoNotOptimize(sizet);
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(str.size()));
}

void BM_RapidJsonParseQuery(benchmark::State& a_state)
{
    const std::string& str = Document();
    std::vector<int> vi = Indexes();
    std::vector<char> vch;
    for (auto _ : a_state)
    {
        vch.assign(str.begin(), str.end());
        vch.push_back(0);
        rapidjson::Document document;
        document.ParseInsitu(vch.data());
        if (document.HasParseError())
        {
            a_state.SkipWithError("parse failed");
            break;
        }
        size_t sizet = 0;
        const rapidjson::Value& valueItems = document["items"];
        for (int i : vi)
        {
            const rapidjson::Value& valueItem = valueItems[static_cast<rapidjson::SizeType>(i)];
            sizet += valueItem["name"].GetStringLength();
            sizet += static_cast<size_t>(valueItem["dim"]["w"].GetInt());
        }
        benchmark::DoNotOptimize(sizet);
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations()) * static_cast<int64_t>(str.size()));
}

// Queries alone on a loaded document: the linear walk of the sibling chains.
void BM_CosJsonQueryOnly(benchmark::State& a_state)
{
    COsJson osjson;
    osjson.Load(Document().c_str());
    char szBuffer[128];
    int i = 0;
    for (auto _ : a_state)
    {
        std::string strKey = "items[" + std::to_string((i++ * 7919) % s_iItems) + "].name";
        benchmark::DoNotOptimize(osjson.GetCheck(strKey.c_str(), szBuffer, sizeof(szBuffer)));
    }
}
} // namespace

BENCHMARK(BM_CosJsonParseQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParseQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CosJsonQueryOnly)->Unit(benchmark::kMicrosecond);
