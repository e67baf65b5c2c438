// Per-thread named blocks and named globals.
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosxmltask.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Exercises memory blocks keyed by name and calling thread, and a list of named global pointers
// with optional release callbacks, both reached through COsMem. NamedTest gives a test its own
// COsMem, so the live block count starts at zero and reflects that test's requests. Tests with two
// live threads hand over through an atomic step counter, which fixes the order of allocate, free
// and recheck. The last test works on g_posmem instead, between OsServicesStart and
// OsServicesStop, because the release callbacks run during the stop.
class NamedTest
{
public:
    NamedTest() : m_posmem(std::make_unique<COsMem>(OS_MEM_METHOD_GLOBALALLOC, 1)) {}
    ~NamedTest() { m_posmem.reset(); }
    COsMem* Mem() { return m_posmem.get(); }
    int32_t LiveBlocks() const
    {
        OsMemCounters counters{};
        m_posmem->GetCounters(&counters);
        return counters.i32Cc;
    }

    // Frees the blocks of ended threads. A joined thread can still be seen by
    // the kernel for a moment while it finishes its exit, so the free is
    // repeated for a short while until the expected blocks are left.
    int32_t FreeEndedThreads(int32_t a_i32Expected)
    {
        auto timepointDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The free runs at least once, even when the count already matches, so a caller expecting
        // no change still tests that nothing more is released.
        do
        {
            m_posmem->ThreadSafeFree(nullptr, "a.cpp", 6, OS_MEM_FLAG_NORMAL);
            if (LiveBlocks() == a_i32Expected)
            {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < timepointDeadline);
        // On timeout this returns the real count, so the caller's comparison fails with the number
        // of blocks left instead of hanging.
        return LiveBlocks();
    }

private:
    std::unique_ptr<COsMem> m_posmem;
};

TEST(MemNamed, EachThreadHasItsOwnBlockWhichGrowsWithItsContents)
{
    NamedTest namedtest;
    COsMem* posmem = namedtest.Mem();
    auto pch = static_cast<char*>(posmem->ThreadSafeAlloc("work", 100, "a.cpp", 1, OS_MEM_FLAG_NORMAL));
    ASSERT_NE(pch, nullptr);
    // The text takes 19 bytes with its terminator, well inside the 100 requested, and later shows
    // whether growth copied the contents.
    std::strcpy(pch, "kept across growth");
    EXPECT_EQ(posmem->ThreadSafeAlloc("work", 50, "a.cpp", 2, OS_MEM_FLAG_NORMAL), pch) << "smaller: same block";
    EXPECT_EQ(posmem->ThreadSafeAlloc("work", 100, "a.cpp", 3, OS_MEM_FLAG_NORMAL), pch) << "equal: same block";
    // Growing from 100 to 100000 bytes may move the block, so pch must not be used from here on;
    // pchGrown replaces it.
    auto pchGrown = static_cast<char*>(posmem->ThreadSafeAlloc("work", 100000, "a.cpp", 4, OS_MEM_FLAG_NORMAL));
    ASSERT_NE(pchGrown, nullptr);
    EXPECT_STREQ(pchGrown, "kept across growth");
    EXPECT_EQ(namedtest.LiveBlocks(), 1) << "the old block went";

    void* pvOther = nullptr;
    // Joining at once makes pvOther readable here and leaves a block whose owner has ended, which
    // the sweep below needs.
    std::thread([&] { pvOther = posmem->ThreadSafeAlloc("work", 10, "b.cpp", 1, OS_MEM_FLAG_NORMAL); }).join();
    EXPECT_NE(pvOther, nullptr);
    EXPECT_NE(pvOther, pchGrown);
    // Three blocks are now live: this thread's "work" and "workspace", and the ended thread's
    // "work". The sweep must therefore leave exactly two.
    void* pvOtherName = posmem->ThreadSafeAlloc("workspace", 10, "a.cpp", 5, OS_MEM_FLAG_NORMAL);
    EXPECT_NE(pvOtherName, pchGrown) << "a longer name is another block";

    // Without a name only the blocks of ended threads go.
    EXPECT_EQ(namedtest.FreeEndedThreads(2), 2);
    // Ten bytes fit in the grown block, so getting the same address back proves that the sweep
    // spared this thread's "work".
    EXPECT_EQ(posmem->ThreadSafeAlloc("work", 10, "a.cpp", 7, OS_MEM_FLAG_NORMAL), pchGrown);
    // With a name, every thread's block of that name.
    posmem->ThreadSafeFree("work", "a.cpp", 8, OS_MEM_FLAG_NORMAL);
    EXPECT_EQ(namedtest.LiveBlocks(), 1);
    posmem->ThreadSafeFree("workspace", "a.cpp", 9, OS_MEM_FLAG_NORMAL);
    EXPECT_EQ(namedtest.LiveBlocks(), 0);
}

TEST(MemNamed, BadRequestsAreRefused)
{
    NamedTest namedtest;
    COsMem* posmem = namedtest.Mem();
    EXPECT_EQ(posmem->ThreadSafeAlloc(nullptr, 10, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr);
    EXPECT_EQ(posmem->ThreadSafeAlloc("", 10, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr);
    // Size and flag are valid here and the name is short, so the colon alone causes the refusal.
    EXPECT_EQ(posmem->ThreadSafeAlloc("a:b", 10, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr);
    EXPECT_EQ(posmem->ThreadSafeAlloc("x", 0, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr);
    EXPECT_EQ(posmem->ThreadSafeAlloc("x", 10, "a.cpp", 1, OS_LOG_DEBUG), nullptr);
    // 2^63 is one more than a signed 64-bit size can hold, so a size calculation that wrapped or
    // changed sign would show up here.
    EXPECT_EQ(posmem->ThreadSafeAlloc("x", 1ull << 63, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr);
    EXPECT_EQ(posmem->ThreadSafeAlloc(std::string(64, 'n').c_str(), 10, "a.cpp", 1, OS_MEM_FLAG_NORMAL), nullptr)
        << "longer than 63 characters";
    // A refused request must not leave a block behind, not even one allocated before the check
    // failed.
    EXPECT_EQ(namedtest.LiveBlocks(), 0);
}

TEST(MemNamed, FreeingANameLeavesTheBlocksOfOtherLiveThreads)
{
    NamedTest namedtest;
    COsMem* posmem = namedtest.Mem();
    // Step 1 means the other thread's block is filled, step 2 that this thread has freed its own.
    // The atomic stores also publish the plain variables written before them.
    std::atomic<int> iStep{0};
    char* pchTheirs = nullptr;
    std::string strTheirsAfter;
    void* pvTheirsAfter = nullptr;
    std::thread thread([&] {
        pchTheirs = static_cast<char*>(posmem->ThreadSafeAlloc("task", 100, "t.cpp", 1, OS_MEM_FLAG_NORMAL));
        // A failed allocation skips the copy but still reaches step 1, otherwise the main thread
        // would spin forever.
        if (pchTheirs)
        {
            std::strcpy(pchTheirs, "unfinished task of the other thread");
        }
        iStep = 1;
        while (iStep.load() != 2)
        {
            std::this_thread::yield();
        }
        // Asking for the same size returns the existing block if it survived; had it been freed,
        // this would create a new one without the text.
        pvTheirsAfter = posmem->ThreadSafeAlloc("task", 100, "t.cpp", 2, OS_MEM_FLAG_NORMAL);
        // The text is copied while the owning thread still runs, since its block may be released
        // once the thread has ended.
        strTheirsAfter = pvTheirsAfter ? static_cast<const char*>(pvTheirsAfter) : "";
    });
    while (iStep.load() != 1)
    {
        std::this_thread::yield();
    }
    auto pchMine = static_cast<char*>(posmem->ThreadSafeAlloc("task", 100, "m.cpp", 1, OS_MEM_FLAG_NORMAL));
    ASSERT_NE(pchMine, nullptr);
    std::strcpy(pchMine, "mine");
    // A builder destroyed on this thread releases this thread's block only.
    posmem->ThreadSafeFree("task", "m.cpp", 2, OS_MEM_FLAG_NORMAL);
    EXPECT_EQ(namedtest.LiveBlocks(), 1);
    iStep = 2;
    thread.join();
    ASSERT_NE(pchTheirs, nullptr);
    EXPECT_EQ(pvTheirsAfter, pchTheirs);
    EXPECT_EQ(strTheirsAfter, "unfinished task of the other thread");
    // The ended thread's block goes with the next call.
    EXPECT_EQ(namedtest.FreeEndedThreads(0), 0);
}

// The task builder in named mode keeps its text in the thread's block: one
// thread's builder going away must not empty another thread's unfinished task.
TEST(MemNamed, ANamedTaskBuilderDestroyedOnOneThreadLeavesTheOthersTask)
{
    NamedTest namedtest;
    std::atomic<int> iStep{0};
    std::string strTheirs;
    bool blTheirsError = true;
    std::thread thread([&] {
        COsXmlTask osxmltask("reply", 0);
        osxmltask.TaskBegin(7, 0, "unfinished");
        iStep = 1;
        while (iStep.load() != 2)
        {
            std::this_thread::yield();
        }
        // The task is completed only after the other builder of the same name is gone, so lost
        // text would show in the result.
        osxmltask.TaskEnd();
        blTheirsError = osxmltask.GetError(false);
        strTheirs = osxmltask.GetXmlTask() ? osxmltask.GetXmlTask() : "";
    });
    while (iStep.load() != 1)
    {
        std::this_thread::yield();
    }
    {
        // The inner scope ends this builder's life before step 2 is set. Both builders are named
        // "reply", so only the thread tells their blocks apart.
        COsXmlTask osxmltask("reply", 0);
        osxmltask.TaskBegin(8, 0, nullptr);
    }
    iStep = 2;
    thread.join();
    EXPECT_FALSE(blTheirsError);
    EXPECT_NE(strTheirs.find("<status>unfinished</status>"), std::string::npos) << strTheirs;
    // The id must be 7 from the other thread's TaskBegin; an 8 would mean that the two builders
    // shared one text.
    EXPECT_NE(strTheirs.find("id='00000000000000000007'"), std::string::npos) << strTheirs;
}

TEST(MemNamed, TheWholeNameIsTheKey)
{
    struct NameCase
    {
        std::string strFirst;
        std::string strSecond;
    };
    const std::string strLong40(40, 'p');
    // Each pair catches a different shortcut: a key cut before its end, a 63rd character that is
    // dropped, and a comparison that stops at the shorter name.
    const NameCase anamecase[] = {
        {strLong40 + "-first", strLong40 + "-second"}, // the same first 40 characters
        {std::string(62, 'q') + "1", std::string(62, 'q') + "2"}, // differ in the 63rd
        {"w", "work"},                                  // one name is the start of the other
    };
    for (const NameCase& namecase : anamecase)
    {
        NamedTest namedtest;
        COsMem* posmem = namedtest.Mem();
        auto pchFirst = static_cast<char*>(
            posmem->ThreadSafeAlloc(namecase.strFirst.c_str(), 100, "a.cpp", 1, OS_MEM_FLAG_NORMAL));
        auto pchSecond = static_cast<char*>(
            posmem->ThreadSafeAlloc(namecase.strSecond.c_str(), 100, "a.cpp", 2, OS_MEM_FLAG_NORMAL));
        ASSERT_NE(pchFirst, nullptr) << namecase.strFirst;
        ASSERT_NE(pchSecond, nullptr) << namecase.strSecond;
        EXPECT_NE(pchFirst, pchSecond) << namecase.strFirst;
        std::strcpy(pchSecond, "second");
        // Releasing the first name must not touch the second: freeing "w" has to leave "work" in
        // place.
        posmem->ThreadSafeFree(namecase.strFirst.c_str(), "a.cpp", 3, OS_MEM_FLAG_NORMAL);
        EXPECT_EQ(namedtest.LiveBlocks(), 1) << namecase.strFirst;
        auto pchAgain = static_cast<char*>(
            posmem->ThreadSafeAlloc(namecase.strSecond.c_str(), 10, "a.cpp", 4, OS_MEM_FLAG_NORMAL));
        EXPECT_EQ(pchAgain, pchSecond) << namecase.strSecond;
        EXPECT_STREQ(pchAgain ? pchAgain : "", "second");
        posmem->ThreadSafeFree(namecase.strSecond.c_str(), "a.cpp", 5, OS_MEM_FLAG_NORMAL);
        EXPECT_EQ(namedtest.LiveBlocks(), 0) << namecase.strSecond;
    }
    // A name too long to be a key is refused by the release as well, which frees nothing.
    NamedTest namedtest;
    const std::string str63(63, 'r');
    ASSERT_NE(namedtest.Mem()->ThreadSafeAlloc(str63.c_str(), 10, "a.cpp", 6, OS_MEM_FLAG_NORMAL), nullptr);
    // With 64 characters, a release that cut the name to 63 would match str63 and free its block,
    // dropping the count to 0.
    namedtest.Mem()->ThreadSafeFree((str63 + "s").c_str(), "a.cpp", 7, OS_MEM_FLAG_NORMAL);
    EXPECT_EQ(namedtest.LiveBlocks(), 1);
    namedtest.Mem()->ThreadSafeFree(str63.c_str(), "a.cpp", 8, OS_MEM_FLAG_NORMAL);
    EXPECT_EQ(namedtest.LiveBlocks(), 0);
    // The task builder refuses such a name too instead of cutting it to 63.
    COsXmlTask osxmltask((str63 + "s").c_str(), 0);
    // The error is already set after construction, before any task is begun.
    EXPECT_TRUE(osxmltask.GetError(false));
}

TEST(MemNamed, GlobalsAreSetOnceAndReadByName)
{
    NamedTest namedtest;
    COsMem* posmem = namedtest.Mem();
    int iValue = 1;
    int iOther = 2;
    EXPECT_FALSE(posmem->GlobalSet("a", &iValue, nullptr)) << "no list yet";
    EXPECT_EQ(posmem->GlobalGet("a"), nullptr);
    posmem->GlobalsCreate();
    EXPECT_TRUE(posmem->GlobalSet("a", &iValue, nullptr));
    EXPECT_FALSE(posmem->GlobalSet("a", &iOther, nullptr));
    EXPECT_EQ(posmem->GlobalGet("a"), &iValue) << "the first value stays";
    // Together with "a" this makes 21 entries, so the list must keep early and late names alike as
    // it fills.
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_TRUE(posmem->GlobalSet(("n" + std::to_string(i)).c_str(), &iOther, nullptr));
    }
    EXPECT_EQ(posmem->GlobalGet("n19"), &iOther);
    // "n" begins twenty stored names but was never stored itself, so a prefix match would wrongly
    // return a value.
    EXPECT_EQ(posmem->GlobalGet("n"), nullptr) << "names compare exactly";
    posmem->GlobalsDestroy();
    EXPECT_EQ(posmem->GlobalGet("a"), nullptr);
    EXPECT_EQ(namedtest.LiveBlocks(), 0);
}

TEST(MemNamed, ConcurrentSettersStoreANameOnce)
{
    NamedTest namedtest;
    COsMem* posmem = namedtest.Mem();
    posmem->GlobalsCreate();
    std::atomic<int> iStored{0};
    std::vector<std::thread> vthread;
    for (int t = 0; t < 8; ++t)
    {
        vthread.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
            {
                // Eight threads try the same 50 names, 400 attempts in all, and exactly one setter
                // per name may get true. The address of iStored merely serves as a non-null value.
                if (posmem->GlobalSet(("shared" + std::to_string(i)).c_str(), &iStored, nullptr))
                {
                    ++iStored;
                }
            }
        });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    EXPECT_EQ(iStored.load(), 50);
    // The list is destroyed only after every setter has been joined, so none can still be using
    // it.
    posmem->GlobalsDestroy();
}

// The callbacks receive nothing but the stored pointer, so the order in which they ran is recorded
// at file level.
std::vector<std::string> s_vstrReleased;

void ReleaseA(void* a_pv)
{
    s_vstrReleased.push_back(std::string("A:") + static_cast<const char*>(a_pv));
}

// A callback that uses the globals itself must not deadlock.
void ReleaseB(void* a_pv)
{
    s_vstrReleased.push_back(std::string("B:") + static_cast<const char*>(a_pv));
    // g_posmem is checked first, so "gone" covers both a null g_posmem and an entry no longer in
    // the list.
    s_vstrReleased.push_back(g_posmem && g_posmem->GlobalGet("first") ? "still there" : "gone");
}

TEST(MemNamed, ServicesStopRunsTheCallbacksInListOrder)
{
    TqvTempDir tempdir;
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    // The list keeps these addresses until the callbacks read them during the stop, so the buffers
    // are static.
    static char s_szFirst[] = "one";
    static char s_szSecond[] = "two";
    static char s_szThird[] = "three";
    ASSERT_TRUE(g_posmem->GlobalSet("first", s_szFirst, ReleaseA));
    ASSERT_TRUE(g_posmem->GlobalSet("second", s_szSecond, ReleaseB));
    ASSERT_TRUE(g_posmem->GlobalSet("third", s_szThird, nullptr));
    ASSERT_TRUE(g_posmem->GlobalSet("fourth", s_szThird, ReleaseA));
    EXPECT_EQ(g_posmem->GlobalGet("second"), s_szSecond);
    OsServicesStop();
    // "first" is already out of the list when the callback of "second" looks it up, hence "gone".
    // "third" has no callback and leaves no trace; "A:three" comes from "fourth", which shares its
    // buffer.
    EXPECT_EQ(s_vstrReleased, (std::vector<std::string>{"A:one", "B:two", "gone", "A:three"}));

    // A second start has a fresh, empty list.
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(g_posmem->GlobalGet("first"), nullptr);
    EXPECT_TRUE(g_posmem->GlobalSet("first", s_szFirst, nullptr));
    OsServicesStop();
}
} // namespace
