// Packaging a log tree (about 200 MB of scanner-log-like text in 40 folders,
// TQV_BENCH_PACKAGE_MB to change it) and extracting it again, against
// "tar -cjf" and "tar -xjf" on the same tree, wall time, one run each.
#include "os_cosfile.h"
#include "os_cosfilepackage.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Times packing and unpacking of one generated log tree, in process through COsFile and in a child
// process through tar. All four benchmarks share the tree, which is built on first use and deleted
// by a static object's destructor at exit. Order matters: each unpacking benchmark reads the
// archive that its packing counterpart left in the tree's root, so the registrations at the end
// put packing first.
extern char** environ;

namespace
{
namespace fs = std::filesystem;

// u64Bytes counts the log text alone, not the archives later placed under the root, and is the
// base of every throughput and ratio here.
struct LogTree
{
    fs::path pathRoot;
    uint64_t u64Bytes = 0;
};

fs::path s_pathBuilt; // the tree to remove at the end, once made

// Lines as a scanner service writes them: time, thread, level, a message
// from a small set with changing numbers, now and then a hex dump.
const LogTree& Tree()
{
    // The lambda runs once, on the first call. Benchmarks call Tree before their loops, so
    // building is not timed.
    static LogTree s_logtree = [] {
        LogTree logtree;
        char szTemplate[] = "/tmp/benchpkg.XXXXXX";
        if (!mkdtemp(szTemplate))
        {
            std::abort();
        }
        logtree.pathRoot = szTemplate;
        // Stored before any file is written, so the cleanup at exit knows the folder even if
        // filling it ends early.
        s_pathBuilt = logtree.pathRoot;
        const char* szMb = std::getenv("TQV_BENCH_PACKAGE_MB");
        uint64_t u64Target = (szMb ? std::strtoull(szMb, nullptr, 10) : 200) * 1024 * 1024;
        const char* aszMessage[] = {"scan started page=%u dpi=%u", "usb read pipe=%u bytes=%u", "image line %u of %u",
                                    "event ready id=%u status=0x%x", "config reload key=%u value=%u"};
        std::mt19937 mt(17);
        // mt() returns uint_fast32_t, which can be 64 bits wide, while the %u and %x conversions
        // below need an unsigned int.
        auto next = [&mt] { return static_cast<unsigned>(mt()); };
        const uint32_t u32Folders = 40;
        // With the default of 200 this is 209715200 / 400 = 524288 bytes per file. A file ends
        // with the first line that reaches the target, so it can be slightly larger.
        const uint64_t u64PerFile = u64Target / (u32Folders * 10);
        for (uint32_t u32Folder = 0; u32Folder < u32Folders; ++u32Folder)
        {
            fs::path pathFolder = logtree.pathRoot / "logs" / ("service" + std::to_string(u32Folder));
            fs::create_directories(pathFolder);
            for (uint32_t u32File = 0; u32File < 10; ++u32File)
            {
                std::ofstream stream(pathFolder / ("trace_" + std::to_string(u32File) + ".log"), std::ios::binary);
                uint64_t u64Written = 0;
                uint32_t u32Line = 0;
                while (u64Written < u64PerFile)
                {
                    char szLine[256];
                    char szMessage[96];
                    // Any of the five formats can be picked because each takes exactly two
                    // unsigned values; a new one must do the same, and the 5 must follow the
                    // array's length.
                    std::snprintf(szMessage, sizeof(szMessage), aszMessage[next() % 5], next() % 5000, next() % 65536);
                    // u32Line is a clock in milliseconds, not a line count: 3725042 prints as
                    // 01:02:05.042.
                    int iLength = std::snprintf(szLine, sizeof(szLine), "2026-12-17 %02u:%02u:%02u.%03u [%5u] E %s\r\n",
                                                (u32Line / 3600000) % 24, (u32Line / 60000) % 60, (u32Line / 1000) % 60,
                                                u32Line % 1000, 4000 + next() % 8, szMessage);
                    // About one line in 16 is followed by a hex dump.
                    if (next() % 16 == 0)
                    {
                        iLength += std::snprintf(szLine + iLength, sizeof(szLine) - iLength, "  %08x %08x %08x %08x\r\n",
                                                 next(), next(), next(), next());
                    }
                    stream.write(szLine, iLength);
                    u64Written += static_cast<uint64_t>(iLength);
                    // Moves the clock on by 7 to 56 ms.
                    u32Line += 7 + next() % 50;
                }
                logtree.u64Bytes += u64Written;
            }
        }
        return logtree;
    }();
    return s_logtree;
}

// Runs a program and returns its exit code, or -1 if it could not be spawned or was ended by a
// signal. posix_spawn does not search PATH, so the first argument has to be a full path.
int Run(const std::vector<std::string>& a_vstrArgs)
{
    std::vector<char*> vszArgs;
    for (const std::string& str : a_vstrArgs)
    {
        // The pointers refer to the caller's strings, which outlive the child's start; the array
        // must end with a null pointer.
        vszArgs.push_back(const_cast<char*>(str.c_str()));
    }
    vszArgs.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, vszArgs[0], nullptr, nullptr, vszArgs.data(), environ) != 0)
    {
        return -1;
    }
    int iStatus = 0;
    // Waiting here makes the measured time cover the child's whole run.
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

void BM_PackageCreate(benchmark::State& a_state)
{
    const LogTree& logtree = Tree();
    std::string strPackage = (logtree.pathRoot / "logs.pkg").string();
    for (auto _ : a_state)
    {
        COsFile osfile;
        // The package is written beside the logs folder, not into it, so it never becomes part of
        // its own input.
        if (osfile.PackageCreate(strPackage.c_str(), (logtree.pathRoot / "logs").c_str(), false, OS_FILEPACKAGE_CREATE,
                                 true, 1, nullptr, nullptr) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("PackageCreate failed");
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * logtree.u64Bytes));
    // Packed size over raw size, so smaller is better: 20 MB from 200 MB gives 0.1.
    a_state.counters["ratio"] = static_cast<double>(fs::file_size(strPackage)) / static_cast<double>(logtree.u64Bytes);
}

void BM_TarCjf(benchmark::State& a_state)
{
    const LogTree& logtree = Tree();
    std::string strArchive = (logtree.pathRoot / "logs.tar.bz2").string();
    for (auto _ : a_state)
    {
        // With -C the stored names start at "logs" instead of the temporary path.
        if (Run({"/usr/bin/tar", "-C", logtree.pathRoot.string(), "-cjf", strArchive, "logs"}) != 0)
        {
            a_state.SkipWithError("tar -cjf failed");
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * logtree.u64Bytes));
    a_state.counters["ratio"] = static_cast<double>(fs::file_size(strArchive)) / static_cast<double>(logtree.u64Bytes);
}

void BM_PackageExtract(benchmark::State& a_state)
{
    const LogTree& logtree = Tree();
    std::string strPackage = (logtree.pathRoot / "logs.pkg").string();
    std::string strOut = (logtree.pathRoot / "out").string();
    for (auto _ : a_state)
    {
        COsFile osfile;
        if (osfile.PackageExtract(strOut.c_str(), strPackage.c_str(), false, nullptr, false) != OS_STS_SUCCESS)
        {
            a_state.SkipWithError("PackageExtract failed (run the create benchmark first)");
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * logtree.u64Bytes));
}

void BM_TarXjf(benchmark::State& a_state)
{
    const LogTree& logtree = Tree();
    std::string strOut = (logtree.pathRoot / "tarout").string();
    // tar changes into the -C folder and fails if it does not exist.
    fs::create_directories(strOut);
    for (auto _ : a_state)
    {
        if (Run({"/usr/bin/tar", "-C", strOut, "-xjf", (logtree.pathRoot / "logs.tar.bz2").string()}) != 0)
        {
            a_state.SkipWithError("tar -xjf failed (run the tar -cjf benchmark first)");
        }
    }
    a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * logtree.u64Bytes));
}

// The tree goes when the program ends.
struct TreeRemover
{
    // This object is defined after s_pathBuilt and therefore destroyed before it, so the path is
    // still valid here. It stays empty if no benchmark asked for the tree. The error_code overload
    // reports failure without throwing, which would end the program in a destructor.
    ~TreeRemover()
    {
        if (!s_pathBuilt.empty())
        {
            std::error_code ec;
            fs::remove_all(s_pathBuilt, ec);
        }
    }
} s_treeremover;
} // namespace

// Wall time is needed for a fair comparison, since tar's work happens in another process and would
// be absent from this one's CPU time.
BENCHMARK(BM_PackageCreate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarCjf)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackageExtract)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarXjf)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
