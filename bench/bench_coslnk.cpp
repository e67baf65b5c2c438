// COsLnk append, find and remove at 10, 100 and 1,000 items against std::list.
#include "os_coslnk.h"
#include "os_cosmem.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>

namespace
{
// Times append, find and remove by key on COsLnk and the same steps on std::list, using 32-byte
// items that differ only in their id. Find and remove look for an item in the middle, so about
// half the list has to be passed in a search from the front. Every COsLnk benchmark creates its
// Tracker before the list, so that the list is destroyed first.
struct Item
{
    uint64_t u64Id;
    char szText[24];
    bool operator==(const Item& a_item) const { return u64Id == a_item.u64Id; }
};

Item MakeItem(uint64_t a_u64Id)
{
    // Zeroes szText too, because the std::list searches compare all 32 bytes with memcmp; leftover
    // bytes there would make equal ids differ.
    Item item{};
    item.u64Id = a_u64Id;
    return item;
}

// The tracker the list's chunks come from, for one benchmark.
struct Tracker
{
    Tracker() : posmem(std::make_unique<COsMem>(OS_MEM_METHOD_GLOBALALLOC, 1)) {}
    std::unique_ptr<COsMem> posmem;
};

// Appends N items to an empty list, then clears it (the chunks stay).
void BM_LnkAppend(benchmark::State& a_state)
{
    Tracker tracker;
    COsLnk oslnk(sizeof(Item), 32, nullptr);
    for (auto _ : a_state)
    {
        for (int64_t i = 0; i < a_state.range(0); ++i)
        {
            Item item = MakeItem(static_cast<uint64_t>(i));
            oslnk.LinkCreate(&item, nullptr, false);
        }
        // Empties the list within the timed loop, as clear does for std::list, so each pass starts
        // from nothing.
        oslnk.LinkRemove(nullptr, true, true);
    }
    // Counts appended items, so the rates for 10 and 1000 can be compared directly.
    a_state.SetItemsProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_LnkAppend)->Arg(10)->Arg(100)->Arg(1000);

void BM_ListAppend(benchmark::State& a_state)
{
    std::list<Item> list;
    for (auto _ : a_state)
    {
        for (int64_t i = 0; i < a_state.range(0); ++i)
        {
            list.push_back(MakeItem(static_cast<uint64_t>(i)));
        }
        // Frees every node, so the next pass allocates all of them again.
        list.clear();
    }
    a_state.SetItemsProcessed(a_state.iterations() * a_state.range(0));
}
BENCHMARK(BM_ListAppend)->Arg(10)->Arg(100)->Arg(1000);

// Finds the middle item of a list of N.
void BM_LnkFind(benchmark::State& a_state)
{
    Tracker tracker;
    COsLnk oslnk(sizeof(Item), 32, nullptr);
    for (int64_t i = 0; i < a_state.range(0); ++i)
    {
        Item item = MakeItem(static_cast<uint64_t>(i));
        oslnk.LinkCreate(&item, nullptr, false);
    }
    // For 1000 items this is id 500, with 500 items in front of it.
    Item itemKey = MakeItem(static_cast<uint64_t>(a_state.range(0) / 2));
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(oslnk.LinkFindAndLock("bench", __FILE_NAME__, __LINE__, &itemKey));
        // Each find returns with the lock held, so the unlock belongs to every pass and to its
        // time.
        oslnk.LinkUnlock();
    }
}
BENCHMARK(BM_LnkFind)->Arg(10)->Arg(100)->Arg(1000);

void BM_ListFind(benchmark::State& a_state)
{
    std::list<Item> list;
    for (int64_t i = 0; i < a_state.range(0); ++i)
    {
        list.push_back(MakeItem(static_cast<uint64_t>(i)));
    }
    Item itemKey = MakeItem(static_cast<uint64_t>(a_state.range(0) / 2));
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(std::find_if(list.begin(), list.end(), [&](const Item& a_item) {
            return std::memcmp(&a_item, &itemKey, sizeof(Item)) == 0;
        }));
    }
}
BENCHMARK(BM_ListFind)->Arg(10)->Arg(100)->Arg(1000);

// Removes the middle item of a list of N by key, then appends it again.
void BM_LnkRemove(benchmark::State& a_state)
{
    Tracker tracker;
    COsLnk oslnk(sizeof(Item), 32, nullptr);
    for (int64_t i = 0; i < a_state.range(0); ++i)
    {
        Item item = MakeItem(static_cast<uint64_t>(i));
        oslnk.LinkCreate(&item, nullptr, false);
    }
    uint64_t u64Next = static_cast<uint64_t>(a_state.range(0));
    // The item to remove stays at the same position. With 10 items, pass one removes id 5 and
    // appends 10, leaving 0 to 4 and 6 to 10; pass two removes 6, which now stands where 5 was.
    // The length is 10 again after each pass.
    uint64_t u64Remove = static_cast<uint64_t>(a_state.range(0) / 2);
    for (auto _ : a_state)
    {
        Item itemKey = MakeItem(u64Remove);
        oslnk.LinkRemove(&itemKey, false, true);
        Item item = MakeItem(u64Next);
        oslnk.LinkCreate(&item, nullptr, false);
        u64Remove = u64Remove + 1;
        u64Next++;
    }
}
BENCHMARK(BM_LnkRemove)->Arg(10)->Arg(100)->Arg(1000);

void BM_ListRemove(benchmark::State& a_state)
{
    std::list<Item> list;
    for (int64_t i = 0; i < a_state.range(0); ++i)
    {
        list.push_back(MakeItem(static_cast<uint64_t>(i)));
    }
    uint64_t u64Next = static_cast<uint64_t>(a_state.range(0));
    uint64_t u64Remove = static_cast<uint64_t>(a_state.range(0) / 2);
    for (auto _ : a_state)
    {
        Item itemKey = MakeItem(u64Remove);
        auto iter = std::find_if(list.begin(), list.end(), [&](const Item& a_item) {
            return std::memcmp(&a_item, &itemKey, sizeof(Item)) == 0;
        });
        // erase needs an iterator to a real item, not end(). That holds because u64Remove stays
        // below u64Next by a fixed distance, 5 for a list of 10, so its item has been appended and
        // not yet removed.
        list.erase(iter);
        list.push_back(MakeItem(u64Next));
        u64Remove = u64Remove + 1;
        u64Next++;
    }
}
BENCHMARK(BM_ListRemove)->Arg(10)->Arg(100)->Arg(1000);
} // namespace
