// Chunked lists: order and pointer stability against std::list, chunks,
// locking and holder rules.
#include "os_coslnk.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_THREAD__)
// The runtime's switch for a thread's memory accesses (g++ 12's header does
// not declare it).
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace
{
// Plain data of 24 bytes, so a whole item can be handed to the list by address and found again by
// its contents.
struct Item
{
    uint32_t u32Id;
    char szText[20];
};

// A memory manager (the list's chunks come from it) and a log to read.
class LnkTest
{
public:
    LnkTest()
        : m_strPath(m_tempdir.Join("lnk.log")),
          m_poslog(std::make_unique<COsLog>("tqvtest", m_strPath.c_str(), 0, nullptr)),
          m_posmem(std::make_unique<COsMem>(OS_MEM_METHOD_MALLOC, 1))
    {
        // The log becomes reachable through the global only here, after both members are built;
        // LogText() reads what the list reports through it.
        g_poslog = m_poslog.get();
    }
    // The memory manager goes first, while the global still points at a live log, and the global
    // is cleared before the log member dies. The tests declare their list after this object, so
    // the list returns its chunks before the manager is gone.
    ~LnkTest()
    {
        m_posmem.reset();
        g_poslog = nullptr;
    }
    int32_t LiveBlocks() const
    {
        // The raw count may include blocks the list does not own, so callers take a base value
        // first and compare differences.
        OsMemCounters counters{};
        m_posmem->GetCounters(&counters);
        return counters.i32Cc;
    }
    std::string LogText() const
    {
        // Reopens the file and reads it from the start, so repeated calls see lines added
        // meanwhile; the deadlock test polls this way.
        std::ifstream stream(m_strPath);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

private:
    // Declaration order matters: the path is built from the directory and the log from the path,
    // and destruction runs in reverse, so the directory outlives the log.
    TqvTempDir m_tempdir;
    std::string m_strPath;
    std::unique_ptr<COsLog> m_poslog;
    std::unique_ptr<COsMem> m_posmem;
};

Item MakeItem(uint32_t a_u32Id)
{
    // Zeroing clears the bytes behind the text, so two items made from the same id are identical
    // and one can serve as the key for the other. The longest text, "item-4294967295", takes 16 of
    // the 20 bytes with its terminator.
    Item item{};
    item.u32Id = a_u32Id;
    snprintf(item.szText, sizeof(item.szText), "item-%u", a_u32Id);
    return item;
}

// The ids in list order, walked under the lock.
std::vector<uint32_t> Ids(COsLnk& a_oslnk)
{
    std::vector<uint32_t> vu32;
    for (void* pv = a_oslnk.LinkGetFirstAndLock("test", __FILE_NAME__, __LINE__, true); pv; pv = a_oslnk.LinkGetNext(pv))
    {
        vu32.push_back(static_cast<Item*>(pv)->u32Id);
    }
    // One unlock serves both outcomes, because the walk ends with the lock held whether it visited
    // items or found the list empty. The caller must not hold the lock itself, or the walk above
    // would wait on it.
    a_oslnk.LinkUnlock();
    return vu32;
}

// True when another thread cannot take the list's lock within a short time.
bool LockedForOthers(COsLnk& a_oslnk, std::thread* a_pthread)
{
    // Shared with the thread, because on a timeout this function returns while the thread still
    // waits and sets the promise later.
    auto ppromise = std::make_shared<std::promise<void>>();
    std::future<void> future = ppromise->get_future();
    *a_pthread = std::thread([&a_oslnk, ppromise] {
        a_oslnk.LinkIsEmpty();
        ppromise->set_value();
    });
    // A timeout means the thread is still stuck in LinkIsEmpty(). It cannot be joined here, so the
    // caller gets it back and must unlock first, then join, and do so before passing the same
    // thread object again: assigning to a joinable std::thread terminates the program.
    return future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

TEST(Lnk, MatchesStdListUnderARandomTableOfOperations)
{
    LnkTest lnktest;
    COsLnk oslnk(sizeof(Item), 5, nullptr);
    std::list<Item> listModel;
    std::map<uint32_t, Item*> mapPointer; // where each stored item lives
    // The fixed seed repeats the same sequence of operations on every run, so a reported step
    // number can be reproduced.
    std::mt19937 rng(1234);
    uint32_t u32NextId = 1;
    for (int iStep = 0; iStep < 3000; ++iStep)
    {
        // Out of 100: 35 append, 15 insert after an item, 10 insert at the head, 39 remove one and
        // 1 clears the list.
        int iOperation = static_cast<int>(rng() % 100);
        // An empty model forces an append, since the other branches would take a remainder by zero
        // or remove from nothing.
        if (iOperation < 35 || listModel.empty())
        {
            Item item = MakeItem(u32NextId++);
            ASSERT_TRUE(oslnk.LinkCreate(&item, nullptr, false));
            listModel.push_back(item);
        }
        else if (iOperation < 50)
        {
            // After a random item, found by a walk that leaves the list locked.
            auto iter = std::next(listModel.begin(), static_cast<long>(rng() % listModel.size()));
            Item item = MakeItem(u32NextId++);
            void* pvAfter = oslnk.LinkFindAndLock("after", __FILE_NAME__, __LINE__, &*iter);
            ASSERT_EQ(pvAfter, mapPointer[iter->u32Id]);
            // The lock taken by the find is given up by this call: there is no unlock in this
            // branch, and the walk below takes the lock again.
            ASSERT_TRUE(oslnk.LinkCreate(&item, pvAfter, false));
            listModel.insert(std::next(iter), item);
        }
        else if (iOperation < 60)
        {
            Item item = MakeItem(u32NextId++);
            // Inserting at the head follows the same rule: lock first, and the create call
            // releases.
            oslnk.LinkGetFirstAndLock("head", __FILE_NAME__, __LINE__, true);
            ASSERT_TRUE(oslnk.LinkCreate(&item, nullptr, true));
            listModel.push_front(item);
        }
        else if (iOperation < 99)
        {
            auto iter = std::next(listModel.begin(), static_cast<long>(rng() % listModel.size()));
            // A copy, not the stored address, so the removal has to find the item by its contents.
            Item item = *iter;
            oslnk.LinkRemove(&item, false, true);
            // The address must be forgotten, as a later item may take over the slot. Ids are not
            // reused, so a stale entry could not be mistaken for a new item.
            mapPointer.erase(item.u32Id);
            listModel.erase(iter);
        }
        else
        {
            oslnk.LinkRemove(nullptr, true, true);
            mapPointer.clear();
            listModel.clear();
        }
        // Order, and every item still at the address it got when it was stored.
        std::vector<uint32_t> vu32Expected;
        for (const Item& item : listModel)
        {
            vu32Expected.push_back(item.u32Id);
        }
        ASSERT_EQ(Ids(oslnk), vu32Expected) << "step " << iStep;
        for (void* pv = oslnk.LinkGetFirstAndLock("check", __FILE_NAME__, __LINE__, true); pv; pv = oslnk.LinkGetNext(pv))
        {
            Item* pitem = static_cast<Item*>(pv);
            // emplace() records the address when an id is first seen and leaves an existing entry
            // alone. A moved item therefore shows up as a difference between the recorded and the
            // current address.
            auto [iter, blNew] = mapPointer.emplace(pitem->u32Id, pitem);
            EXPECT_EQ(iter->second, pitem) << "item " << pitem->u32Id << " moved at step " << iStep;
            EXPECT_EQ(std::string(pitem->szText), "item-" + std::to_string(pitem->u32Id));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % 16, 0u);
        }
        oslnk.LinkUnlock();
    }
}

TEST(Lnk, ChunksComeAndGoByTheFreeSlotRule)
{
    LnkTest lnktest;
    int32_t i32Base = lnktest.LiveBlocks();
    {
        // Four slots a chunk, so items 1 to 4 fill the first chunk and item 5 opens the second.
        COsLnk oslnk(sizeof(Item), 4, nullptr);
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base) << "no chunk before the first item";
        for (uint32_t u32 = 1; u32 <= 5; ++u32)
        {
            Item item = MakeItem(u32);
            ASSERT_TRUE(oslnk.LinkCreate(&item, nullptr, false));
        }
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base + 3) << "chunk table and two chunks";
        // Fewer than three free slots remain in the first chunk: the second stays.
        Item item5 = MakeItem(5);
        Item item1 = MakeItem(1);
        Item item2 = MakeItem(2);
        oslnk.LinkRemove(&item1, false, true);
        // The second chunk is now empty, but the first has only one free slot; removing item 2
        // makes that two, still too few to release the idle chunk.
        oslnk.LinkRemove(&item5, false, true);
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base + 3);
        oslnk.LinkRemove(&item2, false, true);
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base + 3);
        // Three free slots elsewhere: the idle chunk goes.
        Item item3 = MakeItem(3);
        oslnk.LinkRemove(&item3, false, true);
        // What remains is the chunk table and the first chunk, which still holds item 4.
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base + 2);
        EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{4}));
        oslnk.LinkRemove(nullptr, true, true);
        EXPECT_TRUE(oslnk.LinkIsEmpty());
        EXPECT_EQ(lnktest.LiveBlocks(), i32Base + 2) << "clearing keeps the chunks";
    }
    EXPECT_EQ(lnktest.LiveBlocks(), i32Base) << "destruction frees every chunk";
}

TEST(Lnk, AFreedSlotIsReusedBeforeLaterOnesAndAfterAnUnknownItemAppends)
{
    LnkTest lnktest;
    COsLnk oslnk(sizeof(Item), 8, nullptr);
    std::vector<void*> vpv;
    for (uint32_t u32 = 1; u32 <= 4; ++u32)
    {
        Item item = MakeItem(u32);
        // Returns the stored address with the lock held, hence the unlock after each call. vpv[1]
        // is where item 2 lives.
        vpv.push_back(oslnk.LinkCreateAndLock(&item, nullptr, true, false));
        oslnk.LinkUnlock();
    }
    Item item2 = MakeItem(2);
    oslnk.LinkRemove(&item2, false, true);
    Item item9 = MakeItem(9);
    void* pv9 = oslnk.LinkCreateAndLock(&item9, nullptr, true, false);
    oslnk.LinkUnlock();
    EXPECT_EQ(pv9, vpv[1]) << "the storage of the removed item";
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{1, 3, 4, 9})) << "but the list order is insertion order";

    Item itemStranger = MakeItem(77);
    Item item10 = MakeItem(10);
    // An insert after a given item expects the lock to be held, even though this item was never in
    // the list; the create call releases it, so Ids() can lock again.
    oslnk.LinkGetFirstAndLock("stranger", __FILE_NAME__, __LINE__, true);
    ASSERT_TRUE(oslnk.LinkCreate(&item10, &itemStranger, false));
    EXPECT_EQ(Ids(oslnk), (std::vector<uint32_t>{1, 3, 4, 9, 10}));
}

TEST(Lnk, WalksLeaveTheLockAsDocumented)
{
    LnkTest lnktest;
    COsLnk oslnk(sizeof(Item), 4, nullptr);
    std::thread thread;
    EXPECT_EQ(oslnk.LinkGetFirstAndLock("empty", __FILE_NAME__, __LINE__, true), nullptr);
    EXPECT_TRUE(LockedForOthers(oslnk, &thread)) << "an empty list stays locked";
    // Unlock before join: the helper's thread is waiting for this lock and would otherwise never
    // end.
    oslnk.LinkUnlock();
    thread.join();

    Item item = MakeItem(1);
    oslnk.LinkCreate(&item, nullptr, false);
    Item itemMissing = MakeItem(2);
    EXPECT_EQ(oslnk.LinkFindAndLock("find", __FILE_NAME__, __LINE__, &itemMissing), nullptr);
    EXPECT_FALSE(LockedForOthers(oslnk, &thread)) << "a failed find unlocks";
    thread.join();
    EXPECT_NE(oslnk.LinkFindAndLock("find", __FILE_NAME__, __LINE__, &item), nullptr);
    EXPECT_TRUE(LockedForOthers(oslnk, &thread));
    oslnk.LinkUnlock();
    thread.join();

    // A null name and an empty file name are both refused. Null here means no lock was taken,
    // unlike the null from an empty list above, so no unlock may follow.
    EXPECT_EQ(oslnk.LinkGetFirstAndLock(nullptr, __FILE_NAME__, __LINE__, true), nullptr);
    EXPECT_EQ(oslnk.LinkGetFirstAndLock("x", "", 1, true), nullptr);
    EXPECT_FALSE(LockedForOthers(oslnk, &thread)) << "refused arguments take no lock";
    thread.join();
    EXPECT_NE(lnktest.LogText().find("null argument...<(null)> <os_coslnk_test.cpp>"), std::string::npos);
    // With the last argument false the walk starts without locking. It still returns the first
    // item but logs a complaint, because nobody holds the lock.
    EXPECT_NE(oslnk.LinkGetFirstAndLock("nolock", __FILE_NAME__, __LINE__, false), nullptr);
    EXPECT_NE(lnktest.LogText().find("somebody forgot to lock...<nolock>"), std::string::npos);
}

TEST(Lnk, ASecondLockByTheSameThreadIsLoggedBeforeItWaits)
{
    LnkTest lnktest;
    COsLnk oslnk(sizeof(Item), 4, nullptr);
    Item item = MakeItem(1);
    oslnk.LinkCreate(&item, nullptr, false);
    std::atomic<bool> blDone{false};
    std::thread thread([&] {
        // The name, file and line given here are kept as the holder's and reappear in the message
        // about the second lock.
        oslnk.LinkGetFirstAndLock("holder-name", "holder.cpp", 42, true);
        oslnk.LinkIsEmpty(); // waits on its own lock
        blDone = true;
    });
    // Polls for up to 500 rounds of 2 ms, about a second plus the reading time, and stops as soon
    // as the message appears.
    for (int i = 0; i < 500 && lnktest.LogText().find("holder-name") == std::string::npos; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // EXPECT rather than ASSERT, so that a failure still reaches the unlock and the join; leaving
    // with a joinable thread would terminate the program.
    EXPECT_NE(lnktest.LogText().find("VE list already locked by this thread, waiting for ever...<holder-name> <holder.cpp> 42"),
              std::string::npos);
    EXPECT_FALSE(blDone);
    // This thread learnt from the log file's text that the stuck thread has
    // written the holder fields and logged them; the kernel orders that
    // hand-over, which the thread sanitizer cannot see, so the unlock's
    // writes of those fields are kept from it (its release still counts).
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
#endif
    // The unlock comes from a thread that did not take the lock, so the lock must not be bound to
    // its owner.
    oslnk.LinkUnlock(); // releases the stuck thread
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_end();
#endif
    thread.join();
    EXPECT_TRUE(blDone);
}

TEST(Lnk, CompareAndUnusableLists)
{
    LnkTest lnktest;
    uint8_t au8A[3] = {1, 2, 3};
    uint8_t au8B[3] = {1, 2, 200};
    EXPECT_EQ(OsLnkCompareBytes(nullptr, au8A, 3), -999);
    EXPECT_EQ(OsLnkCompareBytes(au8A, nullptr, 3), -999);
    EXPECT_EQ(OsLnkCompareBytes(au8A, au8A, 3), 0);
    EXPECT_EQ(OsLnkCompareBytes(au8A, au8B, 3), -1);
    // The result is only a sign, not the difference 197, and bytes count as unsigned: as a signed
    // value 200 would be -56 and the order would turn round.
    EXPECT_EQ(OsLnkCompareBytes(au8B, au8A, 3), 1);

    // The item size of 0 makes this list unusable: creating fails and it reports itself empty.
    COsLnk oslnk(0, 4, nullptr);
    EXPECT_FALSE(oslnk.LinkCreate(au8A, nullptr, false));
    EXPECT_TRUE(oslnk.LinkIsEmpty());
    EXPECT_NE(lnktest.LogText().find("size is == 0, or chunk is < 32"), std::string::npos);

    // A caller's compare decides what a key matches.
    COsLnk oslnkById(sizeof(Item), 4, [](const void* a_pvItem, const void* a_pvKey, uint32_t) -> int32_t {
        return static_cast<const Item*>(a_pvItem)->u32Id == *static_cast<const uint32_t*>(a_pvKey) ? 0 : 1;
    });
    Item item = MakeItem(5);
    oslnkById.LinkCreate(&item, nullptr, false);
    // The key is a bare id of four bytes, not an Item, which works because the compare above reads
    // no more than that and ignores the size argument.
    uint32_t u32Key = 5;
    void* pv = oslnkById.LinkFindAndLock("id", __FILE_NAME__, __LINE__, &u32Key);
    // Must stop here on null, as the next line reads the item; a failed find has already unlocked.
    ASSERT_NE(pv, nullptr);
    EXPECT_STREQ(static_cast<Item*>(pv)->szText, "item-5");
    oslnkById.LinkUnlock();
}
} // namespace
