// The one wait of the platform layer over events, mutexes and plain descriptors.
#include "os_platsync.h"
#include "tqv_testenv.h"
#include "tqv_threadstate.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{
std::string UniqueName(const char* a_szWhat)
{
    static int s_iCounter = 0;
    return std::string("Global\\tqvtest-plat-") + a_szWhat + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++s_iCounter);
}

// Two objects of one named mutex: the creator's and one opened by name.
struct MutexPair
{
    explicit MutexPair(const char* a_szWhat)
    {
        std::string strName = UniqueName(a_szWhat);
        blOk = OsPlatSyncCreateNamed(&osplatsyncMine, OS_PLATSYNC_MUTEX, strName.c_str(), 0, nullptr) ==
                   OS_PLATSYNC_OK &&
               OsPlatSyncOpenNamed(&osplatsyncOther, OS_PLATSYNC_MUTEX, strName.c_str()) == OS_PLATSYNC_OK;
    }
    ~MutexPair()
    {
        OsPlatSyncClose(&osplatsyncMine);
        OsPlatSyncClose(&osplatsyncOther);
    }
    MutexPair(const MutexPair&) = delete;
    MutexPair& operator=(const MutexPair&) = delete;

    OsPlatSync osplatsyncMine;
    OsPlatSync osplatsyncOther;
    bool blOk = false;
};

TEST(PlatSync, MapName)
{
    char sz[32];
    ASSERT_TRUE(OsPlatSyncMapName("gLoBaL\\a/b\\c", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "Global_a_b_c");
    EXPECT_FALSE(OsPlatSyncMapName("", sz, sizeof(sz)));
    EXPECT_FALSE(OsPlatSyncMapName(std::string(300, 'x').c_str(), sz, sizeof(sz)));
}

TEST(PlatSync, WaitReturnsTheLowestSignalledItem)
{
    OsPlatSync aosplatsync[2];
    ASSERT_EQ(OsPlatSyncEventCreateLocal(&aosplatsync[0]), OS_PLATSYNC_OK);
    ASSERT_EQ(OsPlatSyncEventCreateLocal(&aosplatsync[1]), OS_PLATSYNC_OK);
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    OsPlatWaitItem aitem[3];
    aitem[0].iFd = aiPipe[0];
    aitem[1].posplatsync = &aosplatsync[0];
    aitem[2].posplatsync = &aosplatsync[1];
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), OS_PLATWAIT_TIMEOUT);
    OsPlatSyncEventSet(&aosplatsync[1]);
    OsPlatSyncEventSet(&aosplatsync[0]);
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), 1);
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), 2);
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), OS_PLATWAIT_TIMEOUT);
    // A plain descriptor stays signalled while readable: the wait never reads it.
    ASSERT_EQ(write(aiPipe[1], "x", 1), 1);
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), 0);
    EXPECT_EQ(OsPlatWaitAny(aitem, 3, 0, nullptr), 0);
    OsPlatWaitItem itemBad;
    EXPECT_EQ(OsPlatWaitAny(&itemBad, 1, 0, nullptr), OS_PLATWAIT_FAILED);
    close(aiPipe[0]);
    close(aiPipe[1]);
    OsPlatSyncClose(&aosplatsync[0]);
    OsPlatSyncClose(&aosplatsync[1]);
}

// A waiter of an unnamed event on a thread of its own; Finish waits (bounded)
// for its end and, should the sets under test have missed it, sets the event
// until it ends, so that a fault fails the test instead of hanging it.
class CLocalWaiter
{
public:
    CLocalWaiter(OsPlatSync* a_posplatsync, int a_iExtraFd, uint32_t a_u32TimeoutMs) : m_posplatsync(a_posplatsync)
    {
        m_thread = std::thread([this, a_iExtraFd, a_u32TimeoutMs] {
            m_tid = static_cast<pid_t>(syscall(SYS_gettid));
            OsPlatWaitItem aitem[2];
            aitem[0].posplatsync = m_posplatsync;
            aitem[1].iFd = a_iExtraFd;
            m_iResult = OsPlatWaitAny(aitem, a_iExtraFd >= 0 ? 2 : 1, a_u32TimeoutMs, nullptr);
            m_blDone = true;
        });
    }
    ~CLocalWaiter() { Finish(); }
    CLocalWaiter(const CLocalWaiter&) = delete;
    CLocalWaiter& operator=(const CLocalWaiter&) = delete;

    bool Sleeping() const { return TqvWaitUntil([this] { return m_tid != 0; }, 5000) && TqvWaitUntilSleeping(m_tid); }
    // The wait's result, or -100 when the sets did not end it.
    int Finish()
    {
        bool blEnded = TqvWaitUntil([this] { return m_blDone.load(); }, 5000);
        while (!m_blDone)
        {
            OsPlatSyncEventSet(m_posplatsync);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        return blEnded ? m_iResult : -100;
    }

private:
    OsPlatSync* m_posplatsync;
    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_blDone{false};
    int m_iResult = 0;
};

// A wait without end on a lone unnamed event sleeps in the eventfd's read;
// a wait with another descriptor polls. One set releases one of them
// whichever way it waits, nobody takes another's signal, and a reset right
// after a set leaves the waiter the set released its wake.
TEST(PlatSync, SleepingAndPollingWaitersOfAnUnnamedEventTakeOneSetEach)
{
    OsPlatSync osplatsync;
    ASSERT_EQ(OsPlatSyncEventCreateLocal(&osplatsync), OS_PLATSYNC_OK);
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    OsPlatWaitItem item;
    item.posplatsync = &osplatsync;
    {
        CLocalWaiter waiterSleeping(&osplatsync, -1, OS_PLATWAIT_INFINITE);
        ASSERT_TRUE(waiterSleeping.Sleeping());
        CLocalWaiter waiterPolling(&osplatsync, aiPipe[0], 5000);
        ASSERT_TRUE(waiterPolling.Sleeping());
        OsPlatSyncEventSet(&osplatsync);
        OsPlatSyncEventSet(&osplatsync);
        EXPECT_EQ(waiterSleeping.Finish(), 0);
        EXPECT_EQ(waiterPolling.Finish(), 0);
        EXPECT_EQ(OsPlatWaitAny(&item, 1, 0, nullptr), OS_PLATWAIT_TIMEOUT); // two sets, two waiters
    }
    {
        CLocalWaiter waiterSleeping(&osplatsync, -1, OS_PLATWAIT_INFINITE);
        ASSERT_TRUE(waiterSleeping.Sleeping());
        OsPlatSyncEventSet(&osplatsync);
        OsPlatSyncEventReset(&osplatsync);
        EXPECT_EQ(waiterSleeping.Finish(), 0);
        EXPECT_EQ(OsPlatWaitAny(&item, 1, 0, nullptr), OS_PLATWAIT_TIMEOUT);
    }
    // Without a waiter the set stays for the next wait, once.
    OsPlatSyncEventSet(&osplatsync);
    OsPlatSyncEventSet(&osplatsync);
    EXPECT_EQ(OsPlatWaitAny(&item, 1, OS_PLATWAIT_INFINITE, nullptr), 0);
    EXPECT_EQ(OsPlatWaitAny(&item, 1, 0, nullptr), OS_PLATWAIT_TIMEOUT);
    close(aiPipe[0]);
    close(aiPipe[1]);
    OsPlatSyncClose(&osplatsync);
}

TEST(PlatSync, OneWaiterWinsASetOfANamedEvent)
{
    std::string strName = UniqueName("burst");
    OsPlatSync aosplatsync[3];
    bool blExisted = true;
    ASSERT_EQ(OsPlatSyncCreateNamed(&aosplatsync[0], OS_PLATSYNC_EVENT, strName.c_str(), 0666, &blExisted),
              OS_PLATSYNC_OK);
    EXPECT_FALSE(blExisted);
    ASSERT_EQ(OsPlatSyncCreateNamed(&aosplatsync[1], OS_PLATSYNC_EVENT, strName.c_str(), 0666, &blExisted),
              OS_PLATSYNC_OK);
    EXPECT_TRUE(blExisted);
    ASSERT_EQ(OsPlatSyncOpenNamed(&aosplatsync[2], OS_PLATSYNC_EVENT, strName.c_str()), OS_PLATSYNC_OK);
    std::atomic<int> iWoken{0};
    std::thread athread[2];
    for (int ii = 0; ii < 2; ++ii)
    {
        athread[ii] = std::thread([&, ii] {
            OsPlatWaitItem item;
            item.posplatsync = &aosplatsync[ii];
            if (OsPlatWaitAny(&item, 1, 300, nullptr) == 0)
            {
                ++iWoken;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    OsPlatSyncEventSet(&aosplatsync[2]); // one set releases one waiter
    for (auto& thread : athread)
    {
        thread.join();
    }
    EXPECT_EQ(iWoken.load(), 1);
    for (auto& osplatsync : aosplatsync)
    {
        OsPlatSyncClose(&osplatsync);
    }
    EXPECT_EQ(OsPlatSyncOpenNamed(&aosplatsync[0], OS_PLATSYNC_EVENT, strName.c_str()), OS_PLATSYNC_NOTFOUND);
}

TEST(PlatSync, MutexWithADescriptorIsTakenBetweenPolls)
{
    MutexPair pair("mutex");
    ASSERT_TRUE(pair.blOk);
    OsPlatSync& osplatsyncMine = pair.osplatsyncMine;
    OsPlatSync& osplatsyncOther = pair.osplatsyncOther;
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    std::atomic<bool> blHeld{false};
    std::atomic<bool> blRelease{false};
    std::thread thread([&] {
        OsPlatSyncMutexTryLock(&osplatsyncOther);
        blHeld = true;
        while (!blRelease)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        OsPlatSyncMutexUnlock(&osplatsyncOther);
    });
    while (!blHeld)
    {
        std::this_thread::yield();
    }
    OsPlatWaitItem aitem[2];
    aitem[0].iFd = aiPipe[0];
    aitem[1].posplatsync = &osplatsyncMine;
    EXPECT_EQ(OsPlatWaitAny(aitem, 2, 30, nullptr), OS_PLATWAIT_TIMEOUT);
    EXPECT_FALSE(OsPlatSyncMutexUnlock(&osplatsyncMine)); // not ours
    blRelease = true;
    bool blAbandoned = true;
    EXPECT_EQ(OsPlatWaitAny(aitem, 2, 5000, &blAbandoned), 1);
    EXPECT_FALSE(blAbandoned);
    thread.join();
    EXPECT_TRUE(OsPlatSyncMutexUnlock(&osplatsyncMine));
    close(aiPipe[0]);
    close(aiPipe[1]);
}

TEST(PlatSync, ANamedEventAndMutexOfOneNameAreDifferentObjects)
{
    std::string strName = UniqueName("kind");
    OsPlatSync osplatsyncEvent;
    OsPlatSync osplatsyncMutex;
    ASSERT_EQ(OsPlatSyncCreateNamed(&osplatsyncEvent, OS_PLATSYNC_EVENT, strName.c_str(), 0, nullptr), OS_PLATSYNC_OK);
    EXPECT_EQ(OsPlatSyncCreateNamed(&osplatsyncMutex, OS_PLATSYNC_MUTEX, strName.c_str(), 0, nullptr),
              OS_PLATSYNC_FAILED);
    EXPECT_EQ(OsPlatSyncOpenNamed(&osplatsyncMutex, OS_PLATSYNC_MUTEX, strName.c_str()), OS_PLATSYNC_NOTFOUND);
    OsPlatSyncClose(&osplatsyncEvent);
}
// A waiter of a named event that dies while waiting stops counting: sets
// with nobody left waiting leave the event set once, not once per set.
TEST(PlatSync, AWaiterThatDiedIsNotCounted)
{
    std::string strName = UniqueName("dead");
    OsPlatSync osplatsync;
    ASSERT_EQ(OsPlatSyncCreateNamed(&osplatsync, OS_PLATSYNC_EVENT, strName.c_str(), 0, nullptr), OS_PLATSYNC_OK);
    int aiReady[2];
    ASSERT_EQ(pipe(aiReady), 0);
    pid_t pid = fork();
    if (pid == 0)
    {
        OsPlatSync osplatsyncChild;
        if (OsPlatSyncOpenNamed(&osplatsyncChild, OS_PLATSYNC_EVENT, strName.c_str()) != OS_PLATSYNC_OK)
        {
            _exit(2);
        }
        OsPlatWaitItem item;
        item.posplatsync = &osplatsyncChild;
        if (write(aiReady[1], "r", 1) != 1)
        {
            _exit(3);
        }
        OsPlatWaitAny(&item, 1, OS_PLATWAIT_INFINITE, nullptr);
        _exit(4);
    }
    close(aiReady[1]);
    char ch = 0;
    ASSERT_EQ(read(aiReady[0], &ch, 1), 1);
    close(aiReady[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // into its wait
    kill(pid, SIGKILL);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(iStatus));
    for (int ii = 0; ii < 3; ++ii)
    {
        EXPECT_TRUE(OsPlatSyncEventSet(&osplatsync));
    }
    OsPlatWaitItem item;
    item.posplatsync = &osplatsync;
    EXPECT_EQ(OsPlatWaitAny(&item, 1, 0, nullptr), 0);
    EXPECT_EQ(OsPlatWaitAny(&item, 1, 0, nullptr), OS_PLATWAIT_TIMEOUT);
    OsPlatSyncClose(&osplatsync);
}

// A mutex object takes its mutex again (a count of its own) and releases
// it at the last matching unlock; another object is refused meanwhile.
TEST(PlatSync, MutexRecursionIsCountedInTheObject)
{
    MutexPair pair("recursive");
    ASSERT_TRUE(pair.blOk);
    OsPlatSync& osplatsyncMine = pair.osplatsyncMine;
    OsPlatSync& osplatsyncOther = pair.osplatsyncOther;
    EXPECT_FALSE(OsPlatSyncMutexUnlock(&osplatsyncMine)); // not held yet
    EXPECT_EQ(OsPlatSyncMutexTryLock(&osplatsyncMine), 0);
    EXPECT_EQ(OsPlatSyncMutexTryLock(&osplatsyncMine), 0);
    EXPECT_EQ(OsPlatSyncMutexTryLock(&osplatsyncOther), EBUSY);
    EXPECT_TRUE(OsPlatSyncMutexUnlock(&osplatsyncMine));
    EXPECT_EQ(OsPlatSyncMutexTryLock(&osplatsyncOther), EBUSY); // still held once
    EXPECT_TRUE(OsPlatSyncMutexUnlock(&osplatsyncMine));
    EXPECT_FALSE(OsPlatSyncMutexUnlock(&osplatsyncMine));
    EXPECT_EQ(OsPlatSyncMutexTryLock(&osplatsyncOther), 0); // released cleanly: not abandoned
    OsPlatWaitItem item;
    item.posplatsync = &osplatsyncMine;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OsPlatWaitAny(&item, 1, 50, nullptr), OS_PLATWAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40)); // waited, to the millisecond
    EXPECT_TRUE(OsPlatSyncMutexUnlock(&osplatsyncOther));
}
} // namespace
