// File and folder watches: which writes call back and which do not, the
// callback contract (first call on the caller's thread, 257 when the watch
// fails, 8 ends the watch), stops from inside the callback, and the guards of
// the scan (FIFOs, pattern table).
//
// Writes that must not call back are checked against a later sentinel write:
// the watch handles changes in order, so once the sentinel's callback has
// come, any callback of the earlier write has come too.
#include "os_cosfile.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr auto s_durationDeadline = std::chrono::seconds(5);

// Shortens the watch's settle pause for the test's length.
struct FastSleep
{
    FastSleep() { OsPlatSleepSetDivisorForTest(20); }
    ~FastSleep() { OsPlatSleepSetDivisorForTest(1); }
};

std::string Base(const std::string& a_strPath)
{
    return a_strPath.substr(a_strPath.rfind('/') + 1);
}

// One call of the callback as the recorder saw it.
struct Call
{
    bool blInCallback;
    bool blCallerThread;
    EOSSTS eosstsStatus;
    bool blChanges;                              // what MonitorGetChanges answered
    std::map<std::string, uint32_t> mapstate;    // file name -> state, unchanged files left out
    std::vector<std::string> vstrTracked;        // every file handed out
};

// Records the calls of a watch; the test waits on it.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<Call> vcall;
    std::thread::id threadidCaller = std::this_thread::get_id();
    std::function<int32_t(COsFile*, const Call&)> fnReact; // the callback's answer (default 0)

    static int32_t Callback(COsFile* a_posfile)
    {
        void* pvUser = nullptr;
        Call call{};
        a_posfile->MonitorInfo(&call.blInCallback, nullptr, 0, &call.eosstsStatus, nullptr, &pvUser);
        Recorder* precorder = static_cast<Recorder*>(pvUser);
        call.blCallerThread = std::this_thread::get_id() == precorder->threadidCaller;
        OsFileMonitorEntry* pentry = nullptr;
        call.blChanges = a_posfile->MonitorGetChanges(&pentry);
        for (OsFileMonitorEntry* p = pentry; p; p = p->pNext)
        {
            call.vstrTracked.push_back(Base(p->szPath));
            if (p->eosfilemonitorstateEntry != OS_FILEMONITOR_UNCHANGED)
            {
                call.mapstate[Base(p->szPath)] = p->eosfilemonitorstateEntry;
            }
        }
        a_posfile->MonitorFreeChanges(&pentry);
        EXPECT_EQ(pentry, nullptr);
        int32_t i32Result = precorder->fnReact ? precorder->fnReact(a_posfile, call) : 0;
        std::lock_guard<std::mutex> lock(precorder->mutex);
        precorder->vcall.push_back(call);
        precorder->condition.notify_all();
        return i32Result;
    }

    // Waits until a call satisfies the predicate: its index, or -1 at the deadline.
    int WaitFor(const std::function<bool(const Call&)>& a_fn)
    {
        std::unique_lock<std::mutex> lock(mutex);
        int iFound = -1;
        condition.wait_for(lock, s_durationDeadline, [&]() {
            for (size_t sizet = 0; sizet < vcall.size(); sizet++)
            {
                if (a_fn(vcall[sizet]))
                {
                    iFound = static_cast<int>(sizet);
                    return true;
                }
            }
            return false;
        });
        return iFound;
    }

    int WaitForState(const std::string& a_strName, uint32_t a_u32State)
    {
        return WaitFor([&](const Call& a_call) {
            auto it = a_call.mapstate.find(a_strName);
            return it != a_call.mapstate.end() && it->second == a_u32State;
        });
    }

    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vcall;
    }
};

// Replaces the file in one step, so that no scan sees it half written.
void WriteAtomically(const std::string& a_strPath, const std::string& a_strText)
{
    TqvWriteFile(a_strPath + ".tmp~", a_strText);
    ASSERT_EQ(rename((a_strPath + ".tmp~").c_str(), a_strPath.c_str()), 0);
}

void MakeFifo(const std::string& a_strPath)
{
    ASSERT_EQ(mkfifo(a_strPath.c_str(), 0666), 0) << a_strPath;
}

const char s_szPatterns[] = "*.pnp.list;*.events";
const char s_szSentinel[] = "zz-sentinel.events";

TEST(FileMonitor, FolderWatchCallsBackForRealChangesOnly)
{
    FastSleep fastsleep;
    struct Case
    {
        const char* szName;
        std::function<void(const TqvTempDir&)> fnBefore; // files present at the start
        std::function<void(const TqvTempDir&)> fnAction;
        std::map<std::string, uint32_t> mapstateExpected; // besides the sentinel
    };
    const Case acase[] = {
        {"add", nullptr, [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "one"); },
         {{"a.pnp.list", OS_FILEMONITOR_ADDED}}},
        {"add upper-case name", nullptr, [](const TqvTempDir& d) { WriteAtomically(d.Join("B.EVENTS"), "x"); },
         {{"B.EVENTS", OS_FILEMONITOR_ADDED}}},
        {"change", [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "one"); },
         [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "two"); },
         {{"a.pnp.list", OS_FILEMONITOR_CHANGED}}},
        {"same bytes rewritten", [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "same"); },
         [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "same"); },
         {}},
        {"delete", [](const TqvTempDir& d) { WriteAtomically(d.Join("a.events"), "gone soon"); },
         [](const TqvTempDir& d) { ASSERT_EQ(unlink(d.Join("a.events").c_str()), 0); },
         {{"a.events", OS_FILEMONITOR_REMOVED}}},
        // Two entries of equal even length swapped: the same 16-bit words in another order.
        {"swap of two entries", [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "dev-001\ndev-002\n"); },
         [](const TqvTempDir& d) { WriteAtomically(d.Join("a.pnp.list"), "dev-002\ndev-001\n"); },
         {{"a.pnp.list", OS_FILEMONITOR_CHANGED}}},
        {"touched", [](const TqvTempDir& d) { TqvWriteFile(d.Join("a.pnp.list"), "same"); },
         [](const TqvTempDir& d) { ASSERT_EQ(utimensat(AT_FDCWD, d.Join("a.pnp.list").c_str(), nullptr, 0), 0); },
         {}},
        {"not a watched name", nullptr, [](const TqvTempDir& d) { WriteAtomically(d.Join("a.txt"), "x"); }, {}},
        // A FIFO that nobody writes would block a reader for ever.
        {"FIFOs", [](const TqvTempDir& d) { MakeFifo(d.Join("old.events")); },
         [](const TqvTempDir& d) { MakeFifo(d.Join("new.pnp.list")); },
         {}},
        {"link to a file", [](const TqvTempDir& d) { WriteAtomically(d.Join("target.txt"), "x"); },
         [](const TqvTempDir& d) { ASSERT_EQ(symlink(d.Join("target.txt").c_str(), d.Join("l.events").c_str()), 0); },
         {}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvTempDir tempdir;
        if (c.fnBefore)
        {
            c.fnBefore(tempdir);
        }
        Recorder recorder;
        COsFile osfile;
        ASSERT_EQ(osfile.MonitorFolder("test", tempdir.Path().c_str(), s_szPatterns, Recorder::Callback, &recorder),
                  OS_STS_SUCCESS);
        c.fnAction(tempdir);
        WriteAtomically(tempdir.Join(s_szSentinel), "s");
        ASSERT_GE(recorder.WaitForState(s_szSentinel, OS_FILEMONITOR_ADDED), 0);
        osfile.MonitorStop();

        std::vector<Call> vcall = recorder.Calls();
        ASSERT_GE(vcall.size(), 2u);
        EXPECT_TRUE(vcall[0].blInCallback);
        EXPECT_TRUE(vcall[0].blCallerThread);
        EXPECT_TRUE(vcall[0].mapstate.empty()); // the first look tracks everything as unchanged
        std::map<std::string, uint32_t> mapstateSeen;
        for (size_t sizet = 1; sizet < vcall.size(); sizet++)
        {
            EXPECT_FALSE(vcall[sizet].blInCallback);
            EXPECT_FALSE(vcall[sizet].blCallerThread);
            EXPECT_EQ(vcall[sizet].eosstsStatus, OS_STS_SUCCESS);
            // Every later call comes from a scan that found a change, and shows it.
            EXPECT_TRUE(vcall[sizet].blChanges);
            EXPECT_FALSE(vcall[sizet].mapstate.empty());
            for (const auto& [strName, u32State] : vcall[sizet].mapstate)
            {
                EXPECT_EQ(mapstateSeen.count(strName), 0u) << strName << " reported twice";
                mapstateSeen[strName] = u32State;
            }
        }
        std::map<std::string, uint32_t> mapstateExpected = c.mapstateExpected;
        mapstateExpected[s_szSentinel] = OS_FILEMONITOR_ADDED;
        EXPECT_EQ(mapstateSeen, mapstateExpected);
    }
}

TEST(FileMonitor, FirstCallShowsTheTrackedFiles)
{
    TqvTempDir tempdir;
    TqvWriteFile(tempdir.Join("one.pnp.list"), "1");
    TqvWriteFile(tempdir.Join("two.events"), "2");
    TqvWriteFile(tempdir.Join("skip.txt"), "3");
    MakeFifo(tempdir.Join("pipe.events"));
    ASSERT_EQ(mkdir(tempdir.Join("sub.events").c_str(), 0777), 0);
    Recorder recorder;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("test", tempdir.Path().c_str(), s_szPatterns, Recorder::Callback, &recorder),
              OS_STS_SUCCESS);
    std::vector<Call> vcall = recorder.Calls();
    ASSERT_EQ(vcall.size(), 1u);
    EXPECT_FALSE(vcall[0].blChanges);
    std::vector<std::string> vstrTracked = vcall[0].vstrTracked;
    std::sort(vstrTracked.begin(), vstrTracked.end());
    EXPECT_EQ(vstrTracked, (std::vector<std::string>{"one.pnp.list", "two.events"}));

    char szPath[OS_PATH_SIZE];
    void* pvUser = nullptr;
    OsFileMonitorCallback pfnCallback = nullptr;
    bool blInCallback = true;
    ASSERT_EQ(osfile.MonitorInfo(&blInCallback, szPath, sizeof(szPath), nullptr, &pfnCallback, &pvUser),
              OS_STS_SUCCESS);
    EXPECT_FALSE(blInCallback);
    EXPECT_EQ(std::string(szPath), tempdir.Join("*"));
    EXPECT_EQ(pfnCallback, &Recorder::Callback);
    EXPECT_EQ(pvUser, &recorder);
}

// A name whose full path would not fit an entry is left out, not handed
// out cut; the watch goes on for the others.
TEST(FileMonitor, ANameTooLongForAnEntryIsNotTracked)
{
    TqvTempDir tempdir;
    std::string strFolder = tempdir.Path();
    while (strFolder.size() < OS_PATH_SIZE - 150)
    {
        strFolder += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(strFolder.c_str(), 0777), 0) << strFolder;
    }
    TqvWriteFile(strFolder + "/" + std::string(200, 'n') + ".events", "long");
    TqvWriteFile(strFolder + "/short.events", "short");
    Recorder recorder;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("test", strFolder.c_str(), s_szPatterns, Recorder::Callback, &recorder),
              OS_STS_SUCCESS);
    std::vector<Call> vcall = recorder.Calls();
    ASSERT_EQ(vcall.size(), 1u);
    EXPECT_EQ(vcall[0].vstrTracked, (std::vector<std::string>{"short.events"}));
}

TEST(FileMonitor, StartResults)
{
    TqvTempDir tempdir;
    TqvWriteFile(tempdir.Join("f.txt"), "x");
    TqvWriteFile(tempdir.Join("g.txt"), "x");
    Recorder recorder;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFile("t", tempdir.Join("f.txt").c_str(), Recorder::Callback, &recorder), OS_STS_SUCCESS);
    // The same path again starts nothing new; another path is refused.
    EXPECT_EQ(osfile.MonitorFile("t", tempdir.Join("f.txt").c_str(), Recorder::Callback, &recorder), OS_STS_SUCCESS);
    EXPECT_EQ(osfile.MonitorFile("t", tempdir.Join("g.txt").c_str(), Recorder::Callback, &recorder), OS_STS_FAILURE);
    EXPECT_EQ(recorder.Calls().size(), 1u);
    osfile.MonitorStop();
    osfile.MonitorStop(); // twice is harmless

    COsFile osfileOther;
    EXPECT_EQ(osfileOther.MonitorFile("t", tempdir.Join("missing").c_str(), Recorder::Callback, &recorder),
              OS_STS_FILENOTFOUND);
    EXPECT_EQ(osfileOther.MonitorFolder("t", tempdir.Join("missing").c_str(), "*", Recorder::Callback, &recorder),
              OS_STS_FILENOTFOUND);
    EXPECT_EQ(osfileOther.MonitorFolder("t", tempdir.Join("f.txt").c_str(), "*", Recorder::Callback, &recorder),
              OS_STS_FILENOTFOUND);
    EXPECT_EQ(recorder.Calls().size(), 1u);
    // After a stop the object watches anew.
    EXPECT_EQ(osfile.MonitorFile("t", tempdir.Join("g.txt").c_str(), Recorder::Callback, &recorder), OS_STS_SUCCESS);
    EXPECT_EQ(recorder.Calls().size(), 2u);
}

TEST(FileMonitor, FileWatchFollowsTheLastWriteTime)
{
    FastSleep fastsleep;
    TqvTempDir tempdir;
    const std::string strFile = tempdir.Join("pnp.list");
    TqvWriteFile(strFile, "one");
    struct stat stBefore;
    ASSERT_EQ(stat(strFile.c_str(), &stBefore), 0);
    Recorder recorder;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFile("t", strFile.c_str(), Recorder::Callback, &recorder), OS_STS_SUCCESS);

    // Other files of the folder, and a replacement that keeps the time, call nothing back.
    TqvWriteFile(tempdir.Join("other"), "x");
    TqvWriteFile(tempdir.Join("next"), "two");
    const struct timespec atimespec[2] = {stBefore.st_atim, stBefore.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tempdir.Join("next").c_str(), atimespec, 0), 0);
    ASSERT_EQ(rename(tempdir.Join("next").c_str(), strFile.c_str()), 0);
    // A new time does.
    const struct timespec atimespecNew[2] = {{0, UTIME_OMIT}, {stBefore.st_mtim.tv_sec + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, strFile.c_str(), atimespecNew, 0), 0);
    ASSERT_GE(recorder.WaitFor([](const Call& a_call) { return !a_call.blInCallback; }), 0);
    osfile.MonitorStop();
    std::vector<Call> vcall = recorder.Calls();
    ASSERT_EQ(vcall.size(), 2u);
    EXPECT_TRUE(vcall[1].blChanges); // a file watch always answers true
    EXPECT_TRUE(vcall[1].vstrTracked.empty());
    EXPECT_FALSE(vcall[1].blCallerThread);
}

TEST(FileMonitor, AFailedWatchReports257)
{
    FastSleep fastsleep;
    for (bool blFolder : {true, false})
    {
        SCOPED_TRACE(blFolder ? "folder" : "file");
        TqvTempDir tempdir;
        const std::string strFolder = tempdir.Join("watched");
        ASSERT_EQ(mkdir(strFolder.c_str(), 0777), 0);
        TqvWriteFile(strFolder + "/f.events", "x");
        Recorder recorder;
        COsFile osfile;
        EOSSTS eossts = blFolder
                            ? osfile.MonitorFolder("t", strFolder.c_str(), "*.events", Recorder::Callback, &recorder)
                            : osfile.MonitorFile("t", (strFolder + "/f.events").c_str(), Recorder::Callback, &recorder);
        ASSERT_EQ(eossts, OS_STS_SUCCESS);
        // The file goes first, then the folder itself.
        ASSERT_EQ(unlink((strFolder + "/f.events").c_str()), 0);
        ASSERT_EQ(rmdir(strFolder.c_str()), 0);
        ASSERT_GE(recorder.WaitFor([](const Call& a_call) { return a_call.eosstsStatus == OS_STS_FILENOTFOUND; }), 0);
        EOSSTS eosstsStatus = OS_STS_SUCCESS;
        osfile.MonitorInfo(nullptr, nullptr, 0, &eosstsStatus, nullptr, nullptr);
        EXPECT_EQ(eosstsStatus, OS_STS_FILENOTFOUND);
        osfile.MonitorStop();
        for (const Call& call : recorder.Calls())
        {
            if (call.eosstsStatus == OS_STS_FILENOTFOUND)
            {
                EXPECT_FALSE(call.blCallerThread);
                EXPECT_FALSE(call.blInCallback);
            }
        }
    }
}

// A stop from the owner while a callback runs on a watch thread waits for
// that callback: until it has returned, the object still answers with its watch.
namespace
{
struct SlowFailure
{
    std::atomic<bool> blEntered{false};
    std::atomic<bool> blUserSeen{false};
    int iMarker = 0;
};
SlowFailure* s_pslowfailure = nullptr;

int32_t SlowFailureCallback(COsFile* a_posfile)
{
    bool blInCallback = false;
    EOSSTS eosstsStatus = OS_STS_SUCCESS;
    a_posfile->MonitorInfo(&blInCallback, nullptr, 0, &eosstsStatus, nullptr, nullptr);
    if (blInCallback || eosstsStatus != OS_STS_FILENOTFOUND || s_pslowfailure->blEntered.exchange(true))
    {
        return 0;
    }
    // Leaves the owner time to ask for the stop, then looks at the watch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    void* pvUser = nullptr;
    a_posfile->MonitorInfo(nullptr, nullptr, 0, nullptr, nullptr, &pvUser);
    s_pslowfailure->blUserSeen = pvUser == &s_pslowfailure->iMarker;
    return 0;
}
} // namespace

TEST(FileMonitor, AStopWaitsForTheCallbackOnAWatchThread)
{
    TqvTempDir tempdir;
    const std::string strFolder = tempdir.Join("watched");
    ASSERT_EQ(mkdir(strFolder.c_str(), 0777), 0);
    SlowFailure slowfailure;
    s_pslowfailure = &slowfailure;
    {
        COsFile osfile;
        ASSERT_EQ(osfile.MonitorFolder("t", strFolder.c_str(), "*", SlowFailureCallback, &slowfailure.iMarker),
                  OS_STS_SUCCESS);
        ASSERT_EQ(rmdir(strFolder.c_str()), 0);
        auto timepointDeadline = std::chrono::steady_clock::now() + s_durationDeadline;
        while (!slowfailure.blEntered && std::chrono::steady_clock::now() < timepointDeadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(slowfailure.blEntered);
        osfile.MonitorStop();
        EXPECT_TRUE(slowfailure.blUserSeen);
    }
    s_pslowfailure = nullptr;
}

// A callback that ends the watch, by its result or by stopping it, gets no
// further call; the object is freed and restarted safely afterwards.
TEST(FileMonitor, TheCallbackEndsTheWatch)
{
    FastSleep fastsleep;
    for (bool blByResult : {true, false})
    {
        SCOPED_TRACE(blByResult ? "result 8" : "MonitorStop inside the callback");
        TqvTempDir tempdir;
        Recorder recorder;
        recorder.fnReact = [&](COsFile* a_posfile, const Call& a_call) -> int32_t {
            if (a_call.blInCallback)
            {
                return 0;
            }
            // A change the watch would see while the callback runs.
            TqvWriteFile(tempdir.Join("later.events"), "x");
            if (blByResult)
            {
                return OS_STS_CANCELLED;
            }
            a_posfile->MonitorStop();
            // The state is still there for the rest of the callback.
            char szPath[OS_PATH_SIZE] = {};
            a_posfile->MonitorInfo(nullptr, szPath, sizeof(szPath), nullptr, nullptr, nullptr);
            EXPECT_EQ(std::string(szPath), tempdir.Join("*"));
            return 0;
        };
        auto posfile = std::make_unique<COsFile>();
        ASSERT_EQ(posfile->MonitorFolder("t", tempdir.Path().c_str(), "*.events", Recorder::Callback, &recorder),
                  OS_STS_SUCCESS);
        WriteAtomically(tempdir.Join("first.events"), "x");
        ASSERT_GE(recorder.WaitForState("first.events", OS_FILEMONITOR_ADDED), 0);
        // Time for a further call, were the watch still running (its pause is 5 ms here).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        TqvWriteFile(tempdir.Join("more.events"), "x");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(recorder.Calls().size(), 2u);

        // The ended watch no longer holds the object: a new one starts.
        Recorder recorderNew;
        ASSERT_EQ(posfile->MonitorFolder("t", tempdir.Path().c_str(), "*.events", Recorder::Callback, &recorderNew),
                  OS_STS_SUCCESS);
        WriteAtomically(tempdir.Join("new.events"), "x");
        ASSERT_GE(recorderNew.WaitForState("new.events", OS_FILEMONITOR_ADDED), 0);
        posfile.reset(); // the object's end stops the watch
        EXPECT_EQ(recorder.Calls().size(), 2u);
    }
}

TEST(FileMonitor, StopInsideTheFirstCallStartsNothing)
{
    TqvTempDir tempdir;
    Recorder recorder;
    recorder.fnReact = [](COsFile* a_posfile, const Call&) -> int32_t {
        a_posfile->MonitorStop();
        return 0;
    };
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("t", tempdir.Path().c_str(), "*", Recorder::Callback, &recorder), OS_STS_SUCCESS);
    char szPath[OS_PATH_SIZE] = "x";
    osfile.MonitorInfo(nullptr, szPath, sizeof(szPath), nullptr, nullptr, nullptr);
    EXPECT_STREQ(szPath, ""); // no watch left
    EXPECT_EQ(recorder.Calls().size(), 1u);
}

// Only the first call runs (it stops the watch), so that no watch thread
// outlives the captured log.
TEST(FileMonitor, PatternsBeyondTheTableAreIgnoredAndLogged)
{
    TqvLogCapture logcapture;
    TqvTempDir tempdir;
    std::string strPatterns;
    for (int i = 0; i < 40; i++)
    {
        strPatterns += "*.p" + std::to_string(i) + ";";
        TqvWriteFile(tempdir.Join("x.p" + std::to_string(i)), "x");
    }
    Recorder recorder;
    recorder.fnReact = [](COsFile* a_posfile, const Call&) -> int32_t {
        a_posfile->MonitorStop();
        return 0;
    };
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("t", tempdir.Path().c_str(), strPatterns.c_str(), Recorder::Callback, &recorder),
              OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("only 32 patterns are kept, 8 ignored")) << logcapture.Text();
    std::vector<Call> vcall = recorder.Calls();
    ASSERT_EQ(vcall.size(), 1u);
    std::vector<std::string> vstrTracked = vcall[0].vstrTracked;
    std::sort(vstrTracked.begin(), vstrTracked.end());
    std::vector<std::string> vstrExpected;
    for (int i = 0; i < 32; i++)
    {
        vstrExpected.push_back("x.p" + std::to_string(i));
    }
    std::sort(vstrExpected.begin(), vstrExpected.end());
    EXPECT_EQ(vstrTracked, vstrExpected);
}

// A burst of writes costs a few scans, not one per write: with the real
// pause before a scan, one scan per write would take many seconds.
TEST(FileMonitor, ABurstCollapsesIntoFewScans)
{
    TqvTempDir tempdir;
    Recorder recorder;
    COsFile osfile;
    ASSERT_EQ(osfile.MonitorFolder("t", tempdir.Path().c_str(), "*.events", Recorder::Callback, &recorder),
              OS_STS_SUCCESS);
    for (int i = 0; i < 200; i++)
    {
        TqvWriteFile(tempdir.Join("burst.events"), std::to_string(i));
    }
    WriteAtomically(tempdir.Join(s_szSentinel), "s");
    auto timepointStart = std::chrono::steady_clock::now();
    ASSERT_GE(recorder.WaitForState(s_szSentinel, OS_FILEMONITOR_ADDED), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - timepointStart, std::chrono::seconds(3));
    osfile.MonitorStop();
    EXPECT_LE(recorder.Calls().size(), 10u);
}
} // namespace
