// The XML reader on generated device lists of 0.1, 1 and 10 MB: load alone,
// and load plus a template walk that copies every field into a record,
// against pugixml parsing the same text and visiting the same fields.
// Reloading is also checked to allocate nothing once the reader's buffers
// are in place.
#include "os_cosmem.h"
#include "os_cosxml.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{
// Whole device elements are appended until the size is reached, so the text stays well formed and
// overshoots the request by less than one device plus the closing tag. A request below the length
// of the header gives a list without devices. The same size yields the same text on each call.
std::string DeviceList(size_t a_sizetBytes)
{
    std::string str = "<?xml version='1.0'?>\n<devicelist>\n";
    char szDevice[1024];
    for (int ii = 0; str.size() < a_sizetBytes; ++ii)
    {
        std::snprintf(szDevice, sizeof(szDevice),
                      "\t<device index='%d' wire='%s'>\n"
                      "\t\t<vid>04c5</vid>\n\t\t<pid>%04x</pid>\n\t\t<serialnumber>SN%08d</serialnumber>\n"
                      "\t\t<model><![CDATA[scanner <%d>]]></model>\n\t\t<devicefriendlyname>Scanner %d</devicefriendlyname>\n"
                      "\t\t<network><ipdns>10.0.%d.%d</ipdns><mdnsname>scan%d.local</mdnsname></network>\n"
                      "\t</device>\n",
                      ii, ii % 2 ? "usb" : "net", ii & 0xffff, ii, ii, ii, (ii >> 8) & 255, ii & 255, ii);
        str += szDevice;
    }
    str += "</devicelist>\n";
    return str;
}

// The device list of about the benchmark's size in bytes, made once.
const std::string& Document(const benchmark::State& a_state)
{
    static std::map<int64_t, std::string> s_mapstr;
    // Indexing inserts an empty string for a new size, and empty then means not built yet.
    // References into a std::map survive later insertions, so the one handed out stays valid while
    // other sizes are added.
    std::string& str = s_mapstr[a_state.range(0)];
    if (str.empty())
    {
        str = DeviceList(static_cast<size_t>(a_state.range(0)));
    }
    return str;
}

// 0.1, 1 and 10 MB.
void Sizes(benchmark::internal::Benchmark* a_pbenchmark)
{
    // The arguments are byte counts, 102400, 1048576 and 10485760, which Document reads back
    // through range(0).
    a_pbenchmark->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
}

// The record the walk fills, as a device-list reader would.
struct Device
{
    char szVid[8];
    char szPid[8];
    char szSerial[32];
    char szModel[64];
    char szIp[32];
    // Counts the devices visited in one pass; it is not read from the document.
    long lCount;
};

// Text too long for the field is cut to a_sizetOut - 1 characters, and the result is terminated
// either way. "04c5" into 8 bytes copies 4 characters and puts the terminator at index 4.
// a_sizetOut must be at least 1, because 0 - 1 would wrap to a huge bound. Both walks use this
// function, so their copying costs compare.
void Copy(char* a_szOut, size_t a_sizetOut, const char* a_szIn)
{
    size_t sizet = strnlen(a_szIn, a_sizetOut - 1);
    std::memcpy(a_szOut, a_szIn, sizet);
    a_szOut[sizet] = 0;
}
} // namespace

// The handlers are static and have no object of their own; they reach the record through the
// callback's pvObject.
class CBench
{
public:
    Device device;
    static EOSSTS CBench_EnterDevice(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CBench_EnterVid(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CBench_EnterPid(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CBench_EnterSerial(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CBench_EnterModel(OsXmlCallback* a_posxmlcallback);
    static EOSSTS CBench_EnterIp(OsXmlCallback* a_posxmlcallback);
};

// Only the count changes here. The fields keep the previous device's texts until their own
// handlers overwrite them, which works because each generated device carries all five.
EOSSTS CBench::CBench_EnterDevice(OsXmlCallback* a_posxmlcallback)
{
    // The cast relies on pvObject being the CBench registered under "this".
    ++static_cast<CBench*>(a_posxmlcallback->pvObject)->device.lCount;
    return OS_STS_SUCCESS;
}

// Copies the element's text into one field of the record being filled.
template <size_t N>
EOSSTS SetField(OsXmlCallback* a_posxmlcallback, char (Device::*a_pszField)[N])
{
    // N is deduced from the member pointer, so the bound follows the field's declaration:
    // &Device::szVid gives 8, &Device::szModel gives 64. Resizing a field needs no change here.
    Device& device = static_cast<CBench*>(a_posxmlcallback->pvObject)->device;
    Copy(device.*a_pszField, N, a_posxmlcallback->szData);
    return OS_STS_SUCCESS;
}

EOSSTS CBench::CBench_EnterVid(OsXmlCallback* a_posxmlcallback)
{
    return SetField(a_posxmlcallback, &Device::szVid);
}

EOSSTS CBench::CBench_EnterPid(OsXmlCallback* a_posxmlcallback)
{
    return SetField(a_posxmlcallback, &Device::szPid);
}

EOSSTS CBench::CBench_EnterSerial(OsXmlCallback* a_posxmlcallback)
{
    return SetField(a_posxmlcallback, &Device::szSerial);
}

EOSSTS CBench::CBench_EnterModel(OsXmlCallback* a_posxmlcallback)
{
    return SetField(a_posxmlcallback, &Device::szModel);
}

EOSSTS CBench::CBench_EnterIp(OsXmlCallback* a_posxmlcallback)
{
    return SetField(a_posxmlcallback, &Device::szIp);
}

namespace
{
// The nesting mirrors DeviceList, so a change to the elements there must be repeated here. The
// friendly name and mdnsname carry no handler, and the pugixml walk leaves the same two out.
const char s_szTemplate[] =
    "<devicelist><device enter='this.EnterDevice'><vid enter='this.EnterVid'/><pid enter='this.EnterPid'/>"
    "<serialnumber enter='this.EnterSerial'/><model enter='this.EnterModel'/><devicefriendlyname/>"
    "<network><ipdns enter='this.EnterIp'/><mdnsname/></network></device></devicelist>";

// Reloads through the memory tracker, whose counters show that a reload of a
// document of the same size allocates nothing.
void BM_OsXmlLoad(benchmark::State& a_state)
{
    const std::string& str = Document(a_state);
    // Declared before the reader, so the tracker is destroyed after it.
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1);
    COsXml osxml;
    // This untimed load puts the buffers in place before the first counter snapshot. Its result is
    // not needed, as the loop loads the same text and checks it.
    osxml.DocumentLoad(str.c_str(), static_cast<int32_t>(str.size()));
    OsMemCounters countersBefore{};
    osmem.GetCounters(&countersBefore);
    for (auto _ : a_state)
    {
        if (osxml.DocumentLoad(str.c_str(), static_cast<int32_t>(str.size())) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(osxml.GetAtomCount());
    }
    OsMemCounters countersAfter{};
    osmem.GetCounters(&countersAfter);
    // The difference covers the timed reloads only. It is divided as double so that rare
    // allocations still show: 5 over 1000 iterations gives 0.005, where integer division would
    // give 0.
    a_state.counters["allocs_per_reload"] =
        static_cast<double>(countersAfter.i32Ac - countersBefore.i32Ac) / static_cast<double>(a_state.iterations());
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_OsXmlLoad)->Apply(Sizes);

// A fresh reader per load: the copy and the atom array are allocated and grown.
void BM_OsXmlFirstLoad(benchmark::State& a_state)
{
    const std::string& str = Document(a_state);
    for (auto _ : a_state)
    {
        // Living inside the loop, the reader is also constructed and destroyed within the timed
        // part.
        COsXml osxml;
        if (osxml.DocumentLoad(str.c_str(), static_cast<int32_t>(str.size())) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(osxml.GetAtomCount());
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_OsXmlFirstLoad)->Apply(Sizes);

void BM_OsXmlLoadWalk(benchmark::State& a_state)
{
    const std::string& str = Document(a_state);
    CBench bench = {};
    COsXml osxml;
    // The reader is given the address of bench, which is declared first and so outlives it. The
    // name "this" is the prefix used by the template's handlers.
    osxml.DispatchAddObject("this", "CBench", &bench);
    // The template is loaded once, outside the timing, and serves every iteration.
    if (osxml.DispatchLoad(s_szTemplate) != OS_STS_SUCCESS)
    {
        a_state.SkipWithError("template failed");
        return;
    }
    for (auto _ : a_state)
    {
        // Without the reset the count would add up over iterations, and the "devices" counter
        // would no longer be the number in one document.
        bench.device.lCount = 0;
        if (osxml.DocumentLoadAndDispatch(str.c_str(), static_cast<int32_t>(str.size()), nullptr) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("walk failed");
            break;
        }
        benchmark::DoNotOptimize(bench.device);
    }
    // Should equal the counter of BM_PugixmlLoadWalk for the same size; a difference means that
    // the two walks did not do the same work.
    a_state.counters["devices"] = static_cast<double>(bench.device.lCount);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_OsXmlLoadWalk)->Apply(Sizes);

void BM_PugixmlLoad(benchmark::State& a_state)
{
    const std::string& str = Document(a_state);
    for (auto _ : a_state)
    {
        // A new document per iteration makes this comparable with BM_OsXmlFirstLoad rather than
        // with the reload. load_buffer parses a private copy, so the shared text stays unchanged.
        pugi::xml_document doc;
        if (!doc.load_buffer(str.data(), str.size()))
        {
            a_state.SkipWithError("pugixml failed");
            break;
        }
        benchmark::DoNotOptimize(doc.first_child());
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_PugixmlLoad)->Apply(Sizes);

void BM_PugixmlLoadWalk(benchmark::State& a_state)
{
    const std::string& str = Document(a_state);
    Device device = {};
    for (auto _ : a_state)
    {
        pugi::xml_document doc;
        if (!doc.load_buffer(str.data(), str.size()))
        {
            a_state.SkipWithError("pugixml failed");
            break;
        }
        device.lCount = 0;
        // If "devicelist" were missing, child would return a null node whose range is empty, and
        // the count would stay 0.
        for (pugi::xml_node node : doc.child("devicelist").children("device"))
        {
            ++device.lCount;
            // child_value gives an empty string, not a null pointer, for a missing element, so
            // Copy can take it directly.
            Copy(device.szVid, sizeof(device.szVid), node.child_value("vid"));
            Copy(device.szPid, sizeof(device.szPid), node.child_value("pid"));
            Copy(device.szSerial, sizeof(device.szSerial), node.child_value("serialnumber"));
            // child_value accepts CDATA as well as plain text, so the model needs no special
            // handling.
            Copy(device.szModel, sizeof(device.szModel), node.child_value("model"));
            Copy(device.szIp, sizeof(device.szIp), node.child("network").child_value("ipdns"));
        }
        benchmark::DoNotOptimize(device);
    }
    a_state.counters["devices"] = static_cast<double>(device.lCount);
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * str.size()));
}
BENCHMARK(BM_PugixmlLoadWalk)->Apply(Sizes);
} // namespace
