// File watches: the delay from a write to its callback against a bare
// inotify loop that only waits for the event, and the rescan of a folder of
// 100 files of 4 KiB against a bare loop that reads the same files.
#include "os_cosfile.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Measures folder watches against plain system calls, each benchmark in a temporary folder of its
// own that it removes at the end. The first pair writes a file and waits for the news, either
// through a callback that wakes a condition variable or through poll on an inotify descriptor. The
// second pair rescans or just reads 100 prepared files. A watch is stopped before its folder is
// deleted.
std::string NewFolder()
{
    char szTemplate[] = "/tmp/tqvbench-XXXXXX";
    return mkdtemp(szTemplate) ? std::string(szTemplate) : std::string();
}

void RemoveFolder(const std::string& a_strFolder)
{
    OsFileDelete(a_strFolder.c_str(), OS_FILETYPE_DIRECTORY, true, false);
}

void WriteFile(const std::string& a_strPath, const std::string& a_strText)
{
    int iFd = open(a_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (iFd >= 0)
    {
        benchmark::DoNotOptimize(write(iFd, a_strText.data(), a_strText.size()));
        // Closing a descriptor opened for writing is what raises IN_CLOSE_WRITE for the bare
        // inotify loop.
        close(iFd);
    }
}

// Shared between the callback and the benchmark thread; the mutex guards u64Calls.
struct Waiter
{
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t u64Calls = 0;

    // A static function has no object, so it gets its Waiter back from the user pointer that was
    // given to MonitorFolder.
    static int32_t Callback(COsFile* a_posfile)
    {
        void* pvUser = nullptr;
        bool blFirst = false;
        a_posfile->MonitorInfo(&blFirst, nullptr, 0, nullptr, nullptr, &pvUser);
        // Calls flagged as first are not counted, as they would otherwise end the wait of a round
        // without its write.
        if (!blFirst)
        {
            Waiter* pwaiter = static_cast<Waiter*>(pvUser);
            std::lock_guard<std::mutex> lock(pwaiter->mutex);
            pwaiter->u64Calls++;
            pwaiter->condition.notify_all();
        }
        return 0;
    }
};

void BM_MonitorWriteToCallback(benchmark::State& a_state)
{
    std::string strFolder = NewFolder();
    Waiter waiter;
    COsFile osfile;
    osfile.MonitorFolder("bench", strFolder.c_str(), "*.events", Waiter::Callback, &waiter);
    uint64_t u64Round = 0;
    for (auto _ : a_state)
    {
        u64Round++;
        WriteFile(strFolder + "/x.events", std::to_string(u64Round));
        std::unique_lock<std::mutex> lock(waiter.mutex);
        // Round 3 goes on once the count is 3 or more. Testing the count also covers a callback
        // that ran before this thread took the lock, whose notification would be missed.
        waiter.condition.wait(lock, [&]() { return waiter.u64Calls >= u64Round; });
    }
    osfile.MonitorStop();
    RemoveFolder(strFolder);
}
// Wall time is used because the thread spends the round asleep, which CPU time would not show.
BENCHMARK(BM_MonitorWriteToCallback)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareInotifyWriteToEvent(benchmark::State& a_state)
{
    std::string strFolder = NewFolder();
    int iFd = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(iFd, strFolder.c_str(), IN_CLOSE_WRITE);
    uint64_t u64Round = 0;
    char ach[4096];
    for (auto _ : a_state)
    {
        WriteFile(strFolder + "/x.events", std::to_string(++u64Round));
        pollfd pollfdWatch{iFd, POLLIN, 0};
        poll(&pollfdWatch, 1, -1);
        // Reading takes the event off the queue; if it stayed there, the next poll would return at
        // once.
        benchmark::DoNotOptimize(read(iFd, ach, sizeof(ach)));
    }
    close(iFd);
    RemoveFolder(strFolder);
}
BENCHMARK(BM_BareInotifyWriteToEvent)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string FolderOf100Files()
{
    std::string strFolder = NewFolder();
    std::string strContent(4096, 'x');
    for (int i = 0; i < 100; i++)
    {
        // The first byte cycles through the alphabet, so f0 and f26 start with 'a' and f1 with
        // 'b'.
        strContent[0] = static_cast<char>('a' + i % 26);
        WriteFile(strFolder + "/f" + std::to_string(i) + ".events", strContent);
    }
    return strFolder;
}

int32_t Quiet(COsFile*)
{
    return 0;
}

void BM_MonitorRescan100Files(benchmark::State& a_state)
{
    std::string strFolder = FolderOf100Files();
    COsFile osfile;
    osfile.MonitorFolder("bench", strFolder.c_str(), "*.events", Quiet, nullptr);
    for (auto _ : a_state)
    {
        // No file changes during the loop, so this is the cost of a rescan that finds the folder
        // as it was.
        benchmark::DoNotOptimize(osfile.MonitorGetChanges(nullptr));
    }
    osfile.MonitorStop();
    RemoveFolder(strFolder);
}
BENCHMARK(BM_MonitorRescan100Files)->Unit(benchmark::kMicrosecond);

// The floor: open and read the same 100 files, nothing else.
void BM_BareRead100Files(benchmark::State& a_state)
{
    std::string strFolder = FolderOf100Files();
    std::vector<std::string> vstrPath;
    for (int i = 0; i < 100; i++)
    {
        // Paths are put together beforehand to keep string work out of the floor.
        vstrPath.push_back(strFolder + "/f" + std::to_string(i) + ".events");
    }
    // Larger than a 4096-byte file, so one read fetches it whole.
    char ach[8192];
    for (auto _ : a_state)
    {
        for (const std::string& strPath : vstrPath)
        {
            int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(read(iFd, ach, sizeof(ach)));
            close(iFd);
        }
    }
    RemoveFolder(strFolder);
}
BENCHMARK(BM_BareRead100Files)->Unit(benchmark::kMicrosecond);
} // namespace
