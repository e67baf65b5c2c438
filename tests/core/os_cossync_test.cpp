// Spin locks, events and mutexes: local, named across processes, groups,
// process watches and abandoned mutexes.
#include "os_coscfg.h"
#include "os_cossync.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"
#include "tqv_threadstate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A name no other test process uses.
std::string UniqueName(const char* a_szWhat)
{
    static int s_iCounter = 0;
    return std::string("tqvtest-") + a_szWhat + "-" + std::to_string(getpid()) + "-" + std::to_string(++s_iCounter);
}

bool Exists(const std::string& a_strPath)
{
    struct stat st;
    return lstat(a_strPath.c_str(), &st) == 0;
}

std::string FolderPath(const std::string& a_strFile)
{
    return std::string(OsPlatSyncFolder()) + "/" + a_strFile;
}

// Runs the function in a forked child, which exits with its result.
pid_t ForkChild(const std::function<int()>& a_function)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        _exit(a_function());
    }
    return pid;
}

int ExitCode(pid_t a_pid)
{
    int iStatus = 0;
    if (waitpid(a_pid, &iStatus, 0) != a_pid)
    {
        return -1;
    }
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
}

// Blocks until the other side writes a byte (or closes): the byte, or -1.
int ReadByte(int a_iFd)
{
    char ch = 0;
    return read(a_iFd, &ch, 1) == 1 ? ch : -1;
}

void WriteByte(int a_iFd, char a_ch)
{
    ASSERT_EQ(write(a_iFd, &a_ch, 1), 1);
}

// Runs closures one after another on a thread of its own: a mutex object
// belongs to the thread that created it.
class CWorker
{
public:
    CWorker() : m_thread([this] { Loop(); }) {}
    ~CWorker()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_blStop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    void Run(std::function<void()> a_function)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_function = std::move(a_function);
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_function; });
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_cv.wait(lock, [this] { return m_blStop || m_function; });
            if (!m_function)
            {
                return;
            }
            m_function();
            m_function = nullptr;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_function;
    bool m_blStop = false;
    std::thread m_thread;
};

// Runs the function in a child that has become the unprivileged user
// nobody; it writes 'r' to the ready pipe and holds on until the parent
// closes the go pipe. The child's pid, and its readiness in *a_pblReady.
pid_t ForkAsNobody(const std::function<bool()>& a_function, int* a_piGo, bool* a_pblReady)
{
    int aiReady[2];
    int aiGo[2];
    if (pipe(aiReady) != 0 || pipe(aiGo) != 0)
    {
        return -1;
    }
    pid_t pid = ForkChild([&] {
        close(aiReady[0]);
        close(aiGo[1]);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0 || !a_function())
        {
            return 2;
        }
        WriteByte(aiReady[1], 'r');
        ReadByte(aiGo[0]);
        return 0;
    });
    close(aiReady[1]);
    close(aiGo[0]);
    *a_pblReady = ReadByte(aiReady[0]) == 'r';
    close(aiReady[0]);
    *a_piGo = aiGo[1];
    return pid;
}

// The path of the object's lock file, the folder made sure to exist.
std::string LockFilePath(const std::string& a_strName)
{
    COsSync ossync;
    ossync.EventCreate(UniqueName("folder").c_str(), nullptr, 0);
    return FolderPath("Global_" + a_strName + ".lock");
}

// Runs the function in a child and gives its exit code, or -1 when it is
// still running after the time limit (then it is killed).
int RunBounded(const std::function<int()>& a_function, std::chrono::milliseconds a_msLimit)
{
    pid_t pid = ForkChild(a_function);
    auto deadline = std::chrono::steady_clock::now() + a_msLimit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        int iStatus = 0;
        if (waitpid(pid, &iStatus, WNOHANG) == pid)
        {
            return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(SpinLock, TryLockUnlockAndMutualExclusion)
{
    OsSpinWord word{0};
    EXPECT_EQ(OsSpinTryLock(&word), OS_STS_SUCCESS);
    EXPECT_EQ(OsSpinTryLock(&word), OS_STS_BUSY);
    EXPECT_EQ(word.load(), 1u); // still held
    OsSpinUnlock(&word);
    EXPECT_EQ(word.load(), 0u);
    OsSpinUnlock(&word); // a free word stays free
    EXPECT_EQ(word.load(), 0u);

    // Unsynchronised read-modify-write under the lock: any lapse loses counts.
    uint64_t u64Counter = 0;
    std::vector<std::thread> vthread;
    for (int ii = 0; ii < 4; ++ii)
    {
        vthread.emplace_back([&] {
            for (int jj = 0; jj < 50000; ++jj)
            {
                OsSpinLock(&word);
                uint64_t u64 = u64Counter;
                u64Counter = u64 + 1;
                OsSpinUnlock(&word);
            }
        });
    }
    for (auto& thread : vthread)
    {
        thread.join();
    }
    EXPECT_EQ(u64Counter, 200000u);
}

TEST(Sync, UnnamedEventIsAutoReset)
{
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(nullptr, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.GetType(), OS_SYNCTYPE_EVENT);
    EXPECT_NE(ossync.GetHandle(), 0);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(ossync.EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_SUCCESS); // two sets wake once
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);
    ossync.EventSet();
    ossync.EventReset();
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);

    // A set from another thread wakes a waiter.
    std::thread thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ossync.EventSet();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ossync.EventWait(5000, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    thread.join();
}

TEST(Sync, SimpleInterface)
{
    COsSync ossync;
    TqvLogCapture capture;
    EXPECT_EQ(ossync.Init(nullptr, false), OS_STS_FAILURE);
    EXPECT_EQ(ossync.Init("", true), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("bad argument..."));
    ASSERT_EQ(ossync.Init(nullptr, true), OS_STS_SUCCESS);
    ossync.Set();
    EXPECT_EQ(ossync.Wait(0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.Wait(10), OS_STS_TIMEOUT);
    ossync.Close();
    EXPECT_EQ(ossync.GetType(), OS_SYNCTYPE_UNDEFINED);
    EXPECT_EQ(ossync.GetHandle(), 0);
}

TEST(Sync, RefusalsAreLogged)
{
    TqvLogCapture capture;
    COsSync ossync;
    EXPECT_EQ(ossync.EventCreate(nullptr, "group", 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> cannot specify a group for an unnamed event..."));
    EXPECT_EQ(ossync.MutexCreate(nullptr, nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> a mutex must have a name..."));
    EXPECT_EQ(ossync.EventSet(), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> must create/open first..."));
    ASSERT_EQ(ossync.EventCreate(nullptr, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventCreate(nullptr, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> this object is already in use..."));
    char sz[8];
    ossync.EventSet();
    EXPECT_EQ(ossync.EventWait(0, sz, 0), OS_STS_FAILURE); // refused before waiting
    EXPECT_TRUE(capture.Contains("sync>>> a_sizetName is 0 with a non-null a_szName..."));
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_SUCCESS); // the set was not consumed
    EXPECT_EQ(ossync.MutexLock(0, nullptr, 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> sync type isn't a mutex...1"));
    ossync.MutexClose();
    EXPECT_EQ(ossync.GetType(), OS_SYNCTYPE_EVENT); // left alone
}

TEST(Sync, NamedEventGetsThePrefixAndOpenNeverCreates)
{
    std::string strName = UniqueName("named");
    std::string strFile = FolderPath("Global_" + strName + ".event");
    COsSync ossyncOpen;
    {
        TqvLogCapture capture;
        EXPECT_EQ(ossyncOpen.EventOpen(strName.c_str()), OS_STS_FILENOTFOUND);
        EXPECT_TRUE(capture.Contains("sync>>> CreateEvent failed..."));
    }
    EXPECT_FALSE(Exists(strFile)); // nothing left behind
    EXPECT_EQ(ossyncOpen.GetType(), OS_SYNCTYPE_UNDEFINED);

    COsSync ossyncCreate;
    ASSERT_EQ(ossyncCreate.EventCreate(strName.c_str(), nullptr, 0), OS_STS_SUCCESS);
    EXPECT_TRUE(Exists(strFile));
    struct stat st;
    ASSERT_EQ(stat(OsPlatSyncFolder(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // Any letter case of the prefix reaches the same object.
    std::string strPrefixed = "GLOBAL\\" + strName;
    ASSERT_EQ(ossyncOpen.EventOpen(strPrefixed.c_str()), OS_STS_SUCCESS);
    char szName[64];
    ASSERT_EQ(ossyncOpen.GetName(szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strPrefixed, szName);
    EXPECT_EQ(ossyncOpen.EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(ossyncCreate.EventWait(1000, szName, sizeof(szName)), OS_STS_SUCCESS);
    EXPECT_EQ(strName, szName);
    EXPECT_EQ(ossyncOpen.EventWait(0, nullptr, 0), OS_STS_TIMEOUT); // consumed by the first wake
    ossyncOpen.EventSet();
    ossyncCreate.EventSet();
    EXPECT_EQ(ossyncOpen.EventWait(0, nullptr, 0), OS_STS_SUCCESS); // two sets wake once
    EXPECT_EQ(ossyncCreate.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);

    // A mutex is not an event of the same name.
    COsSync ossyncMutex;
    EXPECT_EQ(ossyncMutex.MutexOpen(strName.c_str()), OS_STS_FILENOTFOUND);

    ossyncCreate.EventClose();
    EXPECT_TRUE(Exists(strFile)); // still held by the opener
    ossyncOpen.EventClose();
    EXPECT_FALSE(Exists(strFile)); // the last holder removes it
    EXPECT_FALSE(Exists(FolderPath("Global_" + strName + ".lock")));
}

TEST(Sync, StaleFilesDoNotCountAsAnObject)
{
    std::string strName = UniqueName("stale");
    std::string strLock = FolderPath("Global_" + strName + ".lock");
    std::string strFifo = FolderPath("Global_" + strName + ".event");
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(strName.c_str(), nullptr, 0), OS_STS_SUCCESS); // creates the folder too
    ossync.EventClose();
    // Files left by a crashed holder: no live lock on them.
    int iFd = open(strLock.c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(iFd, 0);
    close(iFd);
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0666), 0);
    EXPECT_EQ(ossync.EventOpen(strName.c_str()), OS_STS_FILENOTFOUND);
    ASSERT_EQ(ossync.EventCreate(strName.c_str(), nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);
    ossync.EventClose();
    EXPECT_FALSE(Exists(strLock));
}

TEST(Sync, TwoProcessesSignalANamedEventBothWays)
{
    std::string strPing = UniqueName("ping");
    std::string strPong = UniqueName("pong");
    COsSync ossyncPing;
    COsSync ossyncPong;
    ASSERT_EQ(ossyncPing.EventCreate(strPing.c_str(), nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(ossyncPong.EventCreate(strPong.c_str(), nullptr, 0), OS_STS_SUCCESS);
    constexpr int s_iRounds = 200;
    pid_t pid = ForkChild([&] {
        COsSync ossyncChildPing;
        COsSync ossyncChildPong;
        if (ossyncChildPing.EventOpen(strPing.c_str()) != OS_STS_SUCCESS ||
            ossyncChildPong.EventOpen(strPong.c_str()) != OS_STS_SUCCESS)
        {
            return 2;
        }
        for (int ii = 0; ii < s_iRounds; ++ii)
        {
            if (ossyncChildPing.EventWait(5000, nullptr, 0) != OS_STS_SUCCESS || ossyncChildPong.EventSet() != 0)
            {
                return 3;
            }
        }
        return 0;
    });
    ASSERT_GT(pid, 0);
    int iRoundsDone = 0;
    for (; iRoundsDone < s_iRounds; ++iRoundsDone)
    {
        ASSERT_EQ(ossyncPing.EventSet(), OS_STS_SUCCESS);
        if (ossyncPong.EventWait(5000, nullptr, 0) != OS_STS_SUCCESS)
        {
            break;
        }
    }
    EXPECT_EQ(iRoundsDone, s_iRounds);
    EXPECT_EQ(ExitCode(pid), 0);
}

TEST(Sync, WaitEndsWith13WhenTheWatchedProcessEnds)
{
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    pid_t pid = ForkChild([&] {
        close(aiPipe[1]);
        ReadByte(aiPipe[0]); // until the parent closes its end
        return 0;
    });
    close(aiPipe[0]);
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(nullptr, nullptr, 0), OS_STS_SUCCESS);
    ASSERT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(pid), 0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(20, nullptr, 0), OS_STS_TIMEOUT); // alive
    ossync.EventSet();
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_SUCCESS); // the event still works
    close(aiPipe[1]);
    EXPECT_EQ(ossync.EventWait(5000, nullptr, 0), OS_STS_PROCESSENDED);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_PROCESSENDED); // ended already: at once
    EXPECT_EQ(ExitCode(pid), 0);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_PROCESSENDED); // reaped: still ended
    EXPECT_EQ(ossync.EventIncludeProcessId(0, 0), OS_STS_SUCCESS);    // watch removed
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT);

    // A pidfd given by the caller is watched as it is and never closed here.
    int iPidFd = OsPlatProcessWatchOpen(static_cast<uint64_t>(getpid()));
    ASSERT_GE(iPidFd, 0);
    ASSERT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(getpid()), iPidFd), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.EventWait(0, nullptr, 0), OS_STS_TIMEOUT); // we are alive
    ossync.EventClose();
    EXPECT_EQ(fcntl(iPidFd, F_GETFD), FD_CLOEXEC);
    close(iPidFd);
    ASSERT_EQ(ossync.EventCreate(nullptr, nullptr, 0), OS_STS_SUCCESS);

    TqvLogCapture capture;
    EXPECT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(pid), -1), OS_STS_FAILURE);
    EXPECT_EQ(ossync.EventIncludeProcessId(static_cast<uint64_t>(pid), 0), OS_STS_FAILURE); // gone
    EXPECT_TRUE(capture.Contains("sync>>> OpenProcess failed..."));
}

// The services with a common root in a scratch folder, for group blocks.
class SyncGroup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OsServicesStart(nullptr);
        ASSERT_NE(g_poscfg, nullptr);
        m_strRoot = m_tempdir.Path();
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, m_strRoot.c_str());
        m_strGroup = UniqueName("group");
    }
    void TearDown() override { OsServicesStop(); }

    std::string BlockName(int a_iSlot)
    {
        OsSyncGroup osyncgroup{};
        int iFd = open(m_tempdir.Join(m_strGroup).c_str(), O_RDONLY);
        if (iFd >= 0)
        {
            if (read(iFd, &osyncgroup, sizeof(osyncgroup)) != static_cast<ssize_t>(sizeof(osyncgroup)))
            {
                osyncgroup = OsSyncGroup{};
            }
            close(iFd);
        }
        return osyncgroup.au32Handle[a_iSlot] ? osyncgroup.aszName[a_iSlot] : "";
    }

    TqvTempDir m_tempdir;
    TqvScopedEnv m_env{"TQV_APPDATADIR", m_tempdir.Path().c_str()};
    std::string m_strRoot;
    std::string m_strGroup;
};

TEST_F(SyncGroup, EightMembersSlotsInOrderAndFreedSlotsReused)
{
    COsSync aossync[9];
    std::vector<std::string> vstrName;
    for (int ii = 0; ii < 8; ++ii)
    {
        vstrName.push_back(UniqueName("member"));
        ASSERT_EQ(aossync[ii].EventCreate(vstrName[ii].c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
        EXPECT_EQ(BlockName(ii), vstrName[ii]);
    }
    struct stat st;
    ASSERT_EQ(stat(m_tempdir.Join(m_strGroup).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4144);
    {
        TqvLogCapture capture;
        std::string strNinth = UniqueName("ninth");
        EXPECT_EQ(aossync[8].EventCreate(strNinth.c_str(), m_strGroup.c_str(), 0), OS_STS_FAILURE);
        EXPECT_TRUE(capture.Contains("sync>>> m_possyncgroupShared is full...<" + strNinth + "> <" + m_strGroup + ">"));
    }
    for (int ii = 0; ii < 8; ++ii)
    {
        EXPECT_EQ(BlockName(ii), vstrName[ii]); // the refused one took nothing
    }
    aossync[5].EventClose();
    aossync[2].EventClose();
    EXPECT_EQ(BlockName(2), "");
    std::string strNew = UniqueName("new");
    ASSERT_EQ(aossync[8].EventCreate(strNew.c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    EXPECT_EQ(BlockName(2), strNew); // lowest free slot
    EXPECT_EQ(BlockName(5), "");
    char szGroup[128];
    aossync[8].GetGroupName(szGroup, sizeof(szGroup));
    EXPECT_EQ(m_strGroup, szGroup);
}

TEST_F(SyncGroup, TheLastMemberToLeaveRemovesTheBlockFile)
{
    const std::string strPath = m_tempdir.Join(m_strGroup);
    COsSync aossync[2];
    for (COsSync& ossync : aossync)
    {
        ASSERT_EQ(ossync.EventCreate(UniqueName("member").c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    }
    // A member of another process that is killed without leaving.
    int aiToParent[2];
    ASSERT_EQ(pipe(aiToParent), 0);
    std::string strRemote = UniqueName("remote");
    pid_t pid = ForkChild([&] {
        COsSync ossync;
        if (ossync.EventCreate(strRemote.c_str(), m_strGroup.c_str(), 0) != OS_STS_SUCCESS)
        {
            return 2;
        }
        WriteByte(aiToParent[1], 'c');
        pause();
        return 0;
    });
    ASSERT_EQ(ReadByte(aiToParent[0]), 'c');
    close(aiToParent[0]);
    close(aiToParent[1]);
    EXPECT_EQ(BlockName(2), strRemote);
    aossync[0].EventClose();
    EXPECT_EQ(access(strPath.c_str(), F_OK), 0) << "members remain";
    kill(pid, SIGKILL);
    ExitCode(pid);
    aossync[1].EventClose();
    EXPECT_NE(access(strPath.c_str(), F_OK), 0) << "a dead member's slot keeps no file";
    // The group forms again under its name.
    std::string strAgain = UniqueName("again");
    COsSync ossyncAgain;
    ASSERT_EQ(ossyncAgain.EventCreate(strAgain.c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    EXPECT_EQ(BlockName(0), strAgain);
    ossyncAgain.EventClose();
    EXPECT_NE(access(strPath.c_str(), F_OK), 0);
}

TEST_F(SyncGroup, OneWaitCoversEveryMemberAndNamesTheOneThatFired)
{
    COsSync aossync[3];
    std::string astrName[3];
    for (int ii = 0; ii < 3; ++ii)
    {
        astrName[ii] = UniqueName("m");
        ASSERT_EQ(aossync[ii].EventCreate(astrName[ii].c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    }
    char szFired[128];
    EXPECT_EQ(aossync[0].EventWait(0, szFired, sizeof(szFired)), OS_STS_TIMEOUT);
    aossync[2].EventSet();
    ASSERT_EQ(aossync[0].EventWait(1000, szFired, sizeof(szFired)), OS_STS_SUCCESS);
    EXPECT_EQ(astrName[2], szFired);
    EXPECT_EQ(aossync[0].EventWait(0, szFired, sizeof(szFired)), OS_STS_TIMEOUT); // consumed

    // A member created by another process is reached by its name.
    int aiToParent[2];
    int aiToChild[2];
    ASSERT_EQ(pipe(aiToParent), 0);
    ASSERT_EQ(pipe(aiToChild), 0);
    std::string strRemote = UniqueName("remote");
    pid_t pid = ForkChild([&] {
        COsSync ossync;
        if (ossync.EventCreate(strRemote.c_str(), m_strGroup.c_str(), 0) != OS_STS_SUCCESS)
        {
            return 2;
        }
        WriteByte(aiToParent[1], 'c'); // member in place
        ReadByte(aiToChild[0]);        // parent waits
        ossync.EventSet();
        ReadByte(aiToChild[0]); // parent done
        return 0;
    });
    ASSERT_EQ(ReadByte(aiToParent[0]), 'c');
    EXPECT_EQ(BlockName(3), strRemote);
    WriteByte(aiToChild[1], 'w');
    EXPECT_EQ(aossync[1].EventWait(5000, szFired, sizeof(szFired)), OS_STS_SUCCESS);
    EXPECT_EQ(strRemote, szFired);
    WriteByte(aiToChild[1], 'd');
    EXPECT_EQ(ExitCode(pid), 0);
    for (int iFd : {aiToParent[0], aiToParent[1], aiToChild[0], aiToChild[1]})
    {
        close(iFd);
    }
    // The member's process is gone: its slot is free for the next one.
    COsSync ossyncNext;
    std::string strNext = UniqueName("next");
    ASSERT_EQ(ossyncNext.EventCreate(strNext.c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    EXPECT_EQ(BlockName(3), strNext);
}

// The group block lies in the open common folder: another user may own it
// and cut it while members use it. Nothing maps it, so a cut block reads as
// free slots and the members' waits and leaving go on unharmed.
TEST_F(SyncGroup, ABlockFileAnotherUserCutsNeverFaultsItsMembers)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "a block file of another user needs root";
    }
    chmod(m_tempdir.Path().c_str(), 0777);
    const std::string strPath = m_tempdir.Join(m_strGroup);
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&] {
                  int iFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                  return iFd >= 0 && close(iFd) == 0 ? 0 : 1;
              }),
              0);
    COsSync aossync[2];
    const std::string astrName[2] = {UniqueName("cut"), UniqueName("cut")};
    for (int ii = 0; ii < 2; ++ii)
    {
        ASSERT_EQ(aossync[ii].EventCreate(astrName[ii].c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    }
    EXPECT_EQ(BlockName(1), astrName[1]);
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&] { return truncate(strPath.c_str(), 0); }), 0);
    char szFired[128] = {};
    EXPECT_EQ(aossync[0].EventWait(0, szFired, sizeof(szFired)), OS_STS_TIMEOUT);
    ASSERT_EQ(aossync[0].EventSet(), OS_STS_SUCCESS);
    EXPECT_EQ(aossync[0].EventWait(1000, szFired, sizeof(szFired)), OS_STS_SUCCESS);
    EXPECT_STREQ(szFired, astrName[0].c_str());
}

// A common root that leaves no room for the group's name fails the join; the
// block is never made under the group's name alone, in the current folder.
TEST_F(SyncGroup, ARootThatLeavesNoRoomForTheBlockFailsTheJoin)
{
    TqvTempDir tempdirCwd;
    TqvScopedChdir scopedchdir(tempdirCwd.Path());
    const std::string strRoot = "/" + std::string(OS_PATH_SIZE - 2, 'r');
    TqvScopedCfgItem scopedcfgitem(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, strRoot);
    ASSERT_STREQ(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY), strRoot.c_str());
    TqvLogCapture capture;
    COsSync ossync;
    EXPECT_EQ(ossync.EventCreate(UniqueName("noroom").c_str(), m_strGroup.c_str(), 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> OsMemSharedAlloc failed...")) << capture.Text();
    EXPECT_EQ(TqvListTree(tempdirCwd.Path()), std::vector<std::string>{});
}

// One group wait at a time per object: a second one waits for the first
// only as long as its own time-out, and the first still gets the set.
TEST_F(SyncGroup, ASecondGroupWaitOfOneObjectEndsAtItsTimeOut)
{
    std::string strName = UniqueName("waits");
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(strName.c_str(), m_strGroup.c_str(), 0), OS_STS_SUCCESS);
    std::atomic<pid_t> tidFirst{0};
    EOSSTS eosstsFirst = OS_STS_FAILURE;
    std::thread thread([&] {
        tidFirst = static_cast<pid_t>(syscall(SYS_gettid));
        eosstsFirst = ossync.EventWait(5000, nullptr, 0);
    });
    while (!tidFirst)
    {
        std::this_thread::yield();
    }
    ASSERT_TRUE(TqvWaitUntilSleeping(tidFirst));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ossync.EventWait(30, nullptr, 0), OS_STS_TIMEOUT);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    EXPECT_LT(elapsed, std::chrono::seconds(3));
    ossync.EventSet();
    thread.join();
    EXPECT_EQ(eosstsFirst, OS_STS_SUCCESS);
}

TEST_F(SyncGroup, ABlockTooSmallIsRefused)
{
    uint64_t u64Size = 100;
    int iFd = open(m_tempdir.Join(m_strGroup).c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(write(iFd, &u64Size, sizeof(u64Size)), 8);
    close(iFd);
    TqvLogCapture capture;
    COsSync ossync;
    std::string strName = UniqueName("small");
    EXPECT_EQ(ossync.EventCreate(strName.c_str(), m_strGroup.c_str(), 0), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> mismatch detected in OsSyncGroup...100 < 4144"));
    EXPECT_EQ(ossync.GetType(), OS_SYNCTYPE_UNDEFINED);
    EXPECT_FALSE(Exists(FolderPath("Global_" + strName + ".event"))); // closed again
}

// A child process that opens the named mutex and holds it until its go pipe
// closes; then it releases the mutex and ends.
struct MutexHolder
{
    explicit MutexHolder(const std::string& a_strName)
    {
        int aiReady[2];
        int aiGo[2];
        if (pipe(aiReady) != 0 || pipe(aiGo) != 0)
        {
            return;
        }
        pid = ForkChild([&] {
            close(aiGo[1]);
            COsSync ossync;
            if (ossync.MutexOpen(a_strName.c_str()) != OS_STS_SUCCESS ||
                ossync.MutexLock(1000, nullptr, 0) != OS_STS_SUCCESS)
            {
                return 2;
            }
            WriteByte(aiReady[1], 'l');
            ReadByte(aiGo[0]);
            return ossync.MutexUnlock(a_strName.c_str()) ? 0 : 3;
        });
        close(aiReady[1]);
        close(aiGo[0]);
        blHolding = ReadByte(aiReady[0]) == 'l';
        close(aiReady[0]);
        iGo = aiGo[1];
    }
    ~MutexHolder()
    {
        if (iGo >= 0)
        {
            close(iGo);
        }
    }
    // Lets it release the mutex and end: its exit code.
    int Release()
    {
        close(iGo);
        iGo = -1;
        return ExitCode(pid);
    }
    int Kill()
    {
        kill(pid, SIGKILL);
        return Release();
    }

    pid_t pid = -1;
    int iGo = -1;
    bool blHolding = false;
};

TEST(SyncMutex, HeldElsewhereTimesOutAndAnAbandonedOneIsReported)
{
    std::string strName = UniqueName("mutex");
    COsSync ossync;
    ASSERT_EQ(ossync.MutexCreate(strName.c_str(), nullptr), OS_STS_SUCCESS);
    MutexHolder holder(strName);
    ASSERT_TRUE(holder.blHolding);
    EXPECT_EQ(ossync.MutexLock(30, nullptr, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(holder.Kill(), 128 + SIGKILL); // dies holding it
    char szName[128];
    TqvLogCapture capture;
    EXPECT_EQ(ossync.MutexLock(5000, szName, sizeof(szName)), OS_STS_PROCESSENDED);
    EXPECT_EQ(strName, szName);
    EXPECT_TRUE(capture.Contains("sync>>> WaitForSingleObject returned WAIT_ABANDONED..."));
    // Ours now, and usable as before.
    EXPECT_EQ(ossync.MutexLock(0, nullptr, 0), OS_STS_SUCCESS); // the owner may take it again
    EXPECT_EQ(ossync.MutexUnlock(strName.c_str()), 1);
    EXPECT_EQ(ossync.MutexUnlock(strName.c_str()), 1);
    EXPECT_EQ(ossync.MutexUnlock(strName.c_str()), 0); // not held any more
}

TEST(SyncMutex, TiedToTheCreatorThread)
{
    std::string strName = UniqueName("owner");
    COsSync ossync;
    ASSERT_EQ(ossync.MutexCreate(strName.c_str(), nullptr), OS_STS_SUCCESS);
    TqvLogCapture capture;
    EOSSTS eosstsOther = OS_STS_SUCCESS;
    std::thread thread([&] { eosstsOther = ossync.MutexLock(0, nullptr, 0); });
    thread.join();
    EXPECT_EQ(eosstsOther, OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("sync>>> a mutex can only be used in the thread that created it..."));
    EXPECT_EQ(ossync.MutexUnlock("other"), 0);
    EXPECT_TRUE(capture.Contains("sync>>> mutex not found...<other>"));

    // A second object in this process is excluded like another process.
    COsSync ossyncSecond;
    ASSERT_EQ(ossyncSecond.MutexOpen(strName.c_str()), OS_STS_SUCCESS);
    EOSSTS eosstsSecond = OS_STS_SUCCESS;
    ASSERT_EQ(ossync.MutexLock(0, nullptr, 0), OS_STS_SUCCESS);
    std::thread threadSecond([&] {
        COsSync ossyncThread;
        ossyncThread.MutexOpen(strName.c_str());
        eosstsSecond = ossyncThread.MutexLock(20, nullptr, 0);
    });
    threadSecond.join();
    EXPECT_EQ(eosstsSecond, OS_STS_TIMEOUT);
    EXPECT_EQ(ossync.MutexUnlock(strName.c_str()), 1);
}

TEST(SyncMutex, WaitWithAWatchedProcessEndsWhenItEnds)
{
    std::string strName = UniqueName("watched");
    COsSync ossync;
    ASSERT_EQ(ossync.MutexCreate(strName.c_str(), nullptr), OS_STS_SUCCESS);
    MutexHolder holder(strName);
    ASSERT_TRUE(holder.blHolding);
    ASSERT_EQ(ossync.MutexIncludeProcessId(static_cast<uint64_t>(holder.pid), 0), OS_STS_SUCCESS);
    EXPECT_EQ(ossync.MutexLock(30, nullptr, 0), OS_STS_TIMEOUT);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(ossync.MutexLock(5000, nullptr, 0), OS_STS_PROCESSENDED);
}
// Two quick sets while a waiter is blocked: the first releases the waiter,
// the second leaves the event set for the next wait (and only for one). A
// wait without end on an unnamed event sleeps in a read of its own, a timed
// one polls: both ways are covered.
TEST(Sync, TwoSetsWhileAWaiterIsBlockedReleaseItAndLeaveTheEventSet)
{
    for (bool blNamed : {false, true})
    {
        for (uint32_t u32TimeoutMs : {uint32_t{5000}, OS_SYNC_INFINITE})
        {
            SCOPED_TRACE(std::string(blNamed ? "named" : "unnamed") +
                         (u32TimeoutMs == OS_SYNC_INFINITE ? ", no time-out" : ", timed"));
            std::string strName = UniqueName("double");
            COsSync ossyncSetter;
            ASSERT_EQ(ossyncSetter.EventCreate(blNamed ? strName.c_str() : nullptr, nullptr, 0), OS_STS_SUCCESS);
            COsSync ossyncOpened;
            COsSync* possyncWaiter = &ossyncSetter;
            if (blNamed)
            {
                ASSERT_EQ(ossyncOpened.EventOpen(strName.c_str()), OS_STS_SUCCESS);
                possyncWaiter = &ossyncOpened;
            }
            std::atomic<pid_t> tidWaiter{0};
            std::atomic<bool> blDone{false};
            EOSSTS eosstsFirst = OS_STS_FAILURE;
            std::thread thread([&] {
                tidWaiter = static_cast<pid_t>(syscall(SYS_gettid));
                eosstsFirst = possyncWaiter->EventWait(u32TimeoutMs, nullptr, 0);
                blDone = true;
            });
            while (!tidWaiter)
            {
                std::this_thread::yield();
            }
            EXPECT_TRUE(TqvWaitUntilSleeping(tidWaiter));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(ossyncSetter.EventSet(), OS_STS_SUCCESS);
            EXPECT_EQ(ossyncSetter.EventSet(), OS_STS_SUCCESS);
            EXPECT_TRUE(TqvWaitUntil([&] { return blDone.load(); }, 5000)) << "the sets did not release the waiter";
            while (!blDone)
            {
                ossyncSetter.EventSet(); // frees a waiter the sets missed, so that the test ends
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            thread.join();
            EXPECT_EQ(eosstsFirst, OS_STS_SUCCESS);
            EXPECT_EQ(possyncWaiter->EventWait(0, nullptr, 0), OS_STS_SUCCESS); // the second set
            EXPECT_EQ(possyncWaiter->EventWait(0, nullptr, 0), OS_STS_TIMEOUT);
        }
    }
}

// Processes that increment a counter in a file under the mutex, with a
// pause between read and write: any lapse in exclusion loses increments. A
// holder that released cleanly before it ended leaves no abandoned mutex.
TEST(SyncMutex, ExcludesOtherProcesses)
{
    std::string strName = UniqueName("cross");
    TqvTempDir tempdir;
    std::string strCounter = tempdir.Join("counter");
    TqvWriteFile(strCounter, std::string(8, '\0'));
    COsSync ossync;
    ASSERT_EQ(ossync.MutexCreate(strName.c_str(), nullptr), OS_STS_SUCCESS);
    constexpr int s_iChildren = 4;
    constexpr int s_iRounds = 100;
    std::vector<pid_t> vpid;
    for (int ii = 0; ii < s_iChildren; ++ii)
    {
        vpid.push_back(ForkChild([&] {
            COsSync ossyncChild;
            int iFd = open(strCounter.c_str(), O_RDWR);
            if (iFd < 0 || ossyncChild.MutexOpen(strName.c_str()) != OS_STS_SUCCESS)
            {
                return 2;
            }
            for (int jj = 0; jj < s_iRounds; ++jj)
            {
                uint64_t u64 = 0;
                if (ossyncChild.MutexLock(OS_SYNC_INFINITE, nullptr, 0) != OS_STS_SUCCESS ||
                    pread(iFd, &u64, 8, 0) != 8)
                {
                    return 3;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++u64;
                if (pwrite(iFd, &u64, 8, 0) != 8 || ossyncChild.MutexUnlock(strName.c_str()) != 1)
                {
                    return 4;
                }
            }
            return 0;
        }));
    }
    for (pid_t pid : vpid)
    {
        EXPECT_EQ(ExitCode(pid), 0);
    }
    std::string strCount = TqvReadFile(strCounter);
    uint64_t u64Count = 0;
    ASSERT_EQ(strCount.size(), 8u);
    std::memcpy(&u64Count, strCount.data(), 8);
    EXPECT_EQ(u64Count, static_cast<uint64_t>(s_iChildren * s_iRounds));
    EXPECT_EQ(ossync.MutexLock(0, nullptr, 0), OS_STS_SUCCESS); // released cleanly: not abandoned
    EXPECT_EQ(ossync.MutexUnlock(strName.c_str()), 1);
}

// Every user may write the files of a named mutex: a holder and a second
// object keep their exclusion, and nobody faults, whatever is written there.
TEST(SyncMutex, ARewrittenMutexFileNeitherBreaksExclusionNorCrashes)
{
    struct Case
    {
        const char* szWhat;
        std::function<bool(int)> damage;
    };
    const Case acase[] = {
        {"zeroed", [](int a_iFd) { return pwrite(a_iFd, std::string(4096, '\0').data(), 4096, 0) == 4096; }},
        {"truncated", [](int a_iFd) { return ftruncate(a_iFd, 0) == 0; }},
        {"filled", [](int a_iFd) { return pwrite(a_iFd, std::string(4096, '\xff').data(), 4096, 0) == 4096; }},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        std::string strName = UniqueName("rewritten");
        std::string strFile = FolderPath("Global_" + strName + ".mutex");
        // In a child, so that a fault ends only the child.
        int iExit = RunBounded(
            [&] {
                COsSync ossyncHolder;
                CWorker worker;
                COsSync ossyncOther;
                EOSSTS eossts = OS_STS_FAILURE;
                if (ossyncHolder.MutexCreate(strName.c_str(), nullptr) != OS_STS_SUCCESS)
                {
                    return 2;
                }
                worker.Run([&] { eossts = ossyncOther.MutexOpen(strName.c_str()); });
                if (eossts != OS_STS_SUCCESS || ossyncHolder.MutexLock(0, nullptr, 0) != OS_STS_SUCCESS)
                {
                    return 3;
                }
                int iFd = open(strFile.c_str(), O_RDWR);
                if (iFd < 0 || !c.damage(iFd))
                {
                    return 4;
                }
                close(iFd);
                worker.Run([&] { eossts = ossyncOther.MutexLock(0, nullptr, 0); });
                if (eossts != OS_STS_TIMEOUT)
                {
                    return 5; // taken while held
                }
                if (ossyncHolder.MutexUnlock(strName.c_str()) != 1)
                {
                    return 6;
                }
                int iUnlocked = 0;
                worker.Run([&] {
                    eossts = ossyncOther.MutexLock(0, nullptr, 0);
                    iUnlocked = ossyncOther.MutexUnlock(strName.c_str());
                });
                return eossts == OS_STS_SUCCESS && iUnlocked == 1 ? 0 : 7;
            },
            std::chrono::seconds(20));
        EXPECT_EQ(iExit, 0);
    }
}

// Another user who holds a write lock on an object's lock file delays
// create and open for a bounded time only; they then fail.
TEST(SyncNamed, AnotherUsersLockOnTheLockFileDoesNotBlockForEver)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to act as another user";
    }
    std::string strName = UniqueName("held");
    std::string strLock = LockFilePath(strName);
    int iGo = -1;
    bool blReady = false;
    pid_t pid = ForkAsNobody(
        [&] {
            int iFd = open(strLock.c_str(), O_RDWR | O_CREAT, 0666);
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            return iFd >= 0 && fcntl(iFd, F_OFD_SETLK, &fl) == 0;
        },
        &iGo, &blReady);
    ASSERT_TRUE(blReady);
    const std::pair<const char*, std::function<EOSSTS(COsSync&)>> aop[] = {
        {"EventCreate", [&](COsSync& a_ossync) { return a_ossync.EventCreate(strName.c_str(), nullptr, 0); }},
        {"EventOpen", [&](COsSync& a_ossync) { return a_ossync.EventOpen(strName.c_str()); }},
        {"MutexCreate", [&](COsSync& a_ossync) { return a_ossync.MutexCreate(strName.c_str(), nullptr); }},
        {"MutexOpen", [&](COsSync& a_ossync) { return a_ossync.MutexOpen(strName.c_str()); }},
    };
    for (const auto& op : aop)
    {
        SCOPED_TRACE(op.first);
        int iExit = RunBounded(
            [&] {
                COsSync ossync;
                return op.second(ossync) == OS_STS_SUCCESS ? 1 : 0;
            },
            std::chrono::seconds(15));
        EXPECT_EQ(iExit, 0); // -1: still blocked; 1: an object behind another user's lock
    }
    close(iGo);
    EXPECT_EQ(ExitCode(pid), 0);
    unlink(strLock.c_str());
}

// A lock file that another user left (no holder) is replaced by the
// creator's own, so that its former owner cannot remove it under the object.
TEST(SyncNamed, AStaleLockFileOfAnotherUserIsReplaced)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to act as another user";
    }
    std::string strName = UniqueName("stalelock");
    std::string strLock = LockFilePath(strName);
    int iGo = -1;
    bool blReady = false;
    pid_t pid = ForkAsNobody(
        [&] {
            int iFd = open(strLock.c_str(), O_RDWR | O_CREAT, 0666);
            return iFd >= 0 && close(iFd) == 0;
        },
        &iGo, &blReady);
    ASSERT_TRUE(blReady);
    close(iGo);
    EXPECT_EQ(ExitCode(pid), 0);
    COsSync ossync;
    ASSERT_EQ(ossync.EventCreate(strName.c_str(), nullptr, 0), OS_STS_SUCCESS);
    struct stat st;
    ASSERT_EQ(lstat(strLock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ossync.EventClose();
    EXPECT_FALSE(Exists(strLock));
}

// The folder of named objects is used only when root or this user controls
// it; otherwise create and open refuse it with a log line, and nothing in it
// (or behind a link) is created, truncated or removed.
TEST(SyncNamed, AFolderAnotherUserControlsIsRefused)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to give folders to another user";
    }
    TqvTempDir tempdir;
    std::string strTarget = tempdir.Join("target");
    ASSERT_EQ(mkdir(strTarget.c_str(), 0700), 0);
    ASSERT_EQ(chmod(strTarget.c_str(), 01777), 0);
    struct Case
    {
        const char* szWhat;
        std::function<bool(const std::string&)> make;
        bool blRefused;
    };
    const Case acase[] = {
        {"root's sticky folder",
         [](const std::string& a_str) { return mkdir(a_str.c_str(), 0700) == 0 && chmod(a_str.c_str(), 01777) == 0; },
         false},
        {"another user's sticky folder",
         [](const std::string& a_str) {
             return mkdir(a_str.c_str(), 0700) == 0 && chown(a_str.c_str(), 65534, 65534) == 0 &&
                    chmod(a_str.c_str(), 01777) == 0;
         },
         true},
        {"another user's private folder",
         [](const std::string& a_str) {
             return mkdir(a_str.c_str(), 0755) == 0 && chown(a_str.c_str(), 65534, 65534) == 0;
         },
         true},
        {"a link to a good folder",
         [&](const std::string& a_str) { return symlink(strTarget.c_str(), a_str.c_str()) == 0; }, true},
        {"a file in place of the folder", [](const std::string& a_str) { return TqvWriteFile(a_str, ""), true; },
         true},
    };
    int iCase = 0;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szWhat);
        std::string strFolder = tempdir.Join("sync" + std::to_string(++iCase));
        ASSERT_TRUE(c.make(strFolder));
        std::string strName = UniqueName("folder");
        // What a previous object left behind, in the folder and behind the link.
        std::string strPlanted = "Global_" + strName + ".mutex";
        TqvWriteFile(strTarget + "/" + strPlanted, "keep");
        OsPlatSyncSetFolder(strFolder.c_str());
        TqvLogCapture capture;
        COsSync ossyncMutex;
        COsSync ossyncEvent;
        COsSync ossyncOpen;
        EOSSTS eosstsMutex = ossyncMutex.MutexCreate(strName.c_str(), nullptr);
        EOSSTS eosstsEvent = ossyncEvent.EventCreate((strName + "e").c_str(), nullptr, 0);
        EOSSTS eosstsOpen = ossyncOpen.EventOpen((strName + "e").c_str());
        ossyncMutex.MutexClose();
        ossyncEvent.EventClose();
        ossyncOpen.EventClose();
        OsPlatSyncSetFolder(nullptr);
        bool blLogged = capture.Contains("sync>>> refusing the folder of named objects, another user controls it...<" +
                                         strFolder + ">");
        if (c.blRefused)
        {
            EXPECT_EQ(eosstsMutex, OS_STS_FAILURE);
            EXPECT_EQ(eosstsEvent, OS_STS_FAILURE);
            EXPECT_EQ(eosstsOpen, OS_STS_FAILURE);
            EXPECT_TRUE(blLogged);
        }
        else
        {
            EXPECT_EQ(eosstsMutex, OS_STS_SUCCESS);
            EXPECT_EQ(eosstsEvent, OS_STS_SUCCESS);
            EXPECT_EQ(eosstsOpen, OS_STS_SUCCESS);
            EXPECT_FALSE(blLogged);
        }
        EXPECT_EQ(TqvReadFile(strTarget + "/" + strPlanted), "keep");
        EXPECT_EQ(TqvListTree(strTarget).size(), static_cast<size_t>(iCase)); // only what was planted
    }
}
} // namespace
