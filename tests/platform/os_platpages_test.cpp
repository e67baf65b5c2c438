// Whole pages for large buffers, and the pages kept for reuse.
#include "os_platpages.h"

#include "os_coslog.h"
#include "os_cosmem.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace
{
constexpr size_t kMiB = 1024 * 1024;

bool IsMapped(void* a_pv)
{
    return msync(a_pv, static_cast<size_t>(sysconf(_SC_PAGESIZE)), MS_ASYNC) == 0 || errno != ENOMEM;
}

bool AllZero(const void* a_pv, size_t a_sizet)
{
    const auto* pu8 = static_cast<const uint8_t*>(a_pv);
    return std::all_of(pu8, pu8 + a_sizet, [](uint8_t u8) { return u8 == 0; });
}

TEST(PlatPages, KeptPagesServeTheNextRequestOfTheirSizeButNeverAZeroOne)
{
    struct Case
    {
        size_t sizetKept;  // freed with its contents kept
        size_t sizetAsked; // then asked for
        bool blZero;
        bool blSame; // the kept area comes back
    } acase[] = {
        {3 * kMiB, 3 * kMiB, false, true},
        {3 * kMiB, 3 * kMiB + 100, false, true}, // the same whole huge pages
        {3 * kMiB, 5 * kMiB, false, false},
        {3 * kMiB, 3 * kMiB, true, false}, // a zero request never gets used pages
        {64 * 1024, 64 * 1024, false, true},
    };
    for (const Case& c : acase)
    {
        auto* pu8 = static_cast<uint8_t*>(OsPlatPagesAlloc(c.sizetKept, false));
        ASSERT_NE(pu8, nullptr);
        std::memset(pu8, 0x5a, c.sizetKept);
        OsPlatPagesFree(pu8, c.sizetKept, true);
        auto* pu8Again = static_cast<uint8_t*>(OsPlatPagesAlloc(c.sizetAsked, c.blZero));
        ASSERT_NE(pu8Again, nullptr);
        EXPECT_EQ(pu8Again == pu8, c.blSame) << c.sizetKept << " then " << c.sizetAsked;
        if (c.blZero)
        {
            EXPECT_TRUE(AllZero(pu8Again, c.sizetAsked));
        }
        std::memset(pu8Again, 1, c.sizetAsked); // every byte is there to write
        OsPlatPagesFree(pu8Again, c.sizetAsked, !c.blZero);
        if (!c.blSame)
        {
            // The first area is still kept: take it back so the next case starts clean.
            EXPECT_EQ(OsPlatPagesAlloc(c.sizetKept, false), pu8);
            OsPlatPagesFree(pu8, c.sizetKept, false);
        }
    }
}

TEST(PlatPages, NoMoreThanTheLimitIsKept)
{
    constexpr size_t kArea = 40 * kMiB;
    std::vector<void*> vpv;
    for (size_t sizet = 0; sizet <= OS_PLAT_PAGES_KEPT + kArea; sizet += kArea)
    {
        vpv.push_back(OsPlatPagesAlloc(kArea, false));
        ASSERT_NE(vpv.back(), nullptr);
    }
    size_t sizetKeptBefore = OsPlatPagesKept();
    size_t sizetKept = 0;
    for (void* pv : vpv)
    {
        size_t sizetBefore = OsPlatPagesKept();
        OsPlatPagesFree(pv, kArea, true);
        bool blKept = OsPlatPagesKept() > sizetBefore;
        EXPECT_EQ(blKept, sizetBefore + kArea <= OS_PLAT_PAGES_KEPT);
        EXPECT_EQ(IsMapped(pv), blKept) << "what is not kept goes back at once";
        sizetKept += blKept ? kArea : 0;
    }
    EXPECT_LE(OsPlatPagesKept(), OS_PLAT_PAGES_KEPT);
    EXPECT_EQ(OsPlatPagesKept(), sizetKeptBefore + sizetKept);
    // Leave nothing of this test kept.
    for (void* pv : vpv)
    {
        if (IsMapped(pv))
        {
            EXPECT_EQ(OsPlatPagesAlloc(kArea, false), pv);
            OsPlatPagesFree(pv, kArea, false);
        }
    }
}

TEST(PlatPages, CommittedPagesOfTheTrackerAreZeroAfterKeptOnes)
{
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1);
    constexpr size_t kArea = 3 * kMiB;
    void* pvKept = OsPlatPagesAlloc(kArea, false);
    ASSERT_NE(pvKept, nullptr);
    std::memset(pvKept, 0x77, kArea);
    OsPlatPagesFree(pvKept, kArea, true);
    void* pv = OsMemAlloc(kArea - OS_MEM_PAD, "pages.cpp", 1, OS_MEM_FLAG_VIRTUAL, 1, nullptr);
    ASSERT_NE(pv, nullptr);
    EXPECT_TRUE(AllZero(pv, kArea));
    OsMemFree(pv, "pages.cpp", 2, OS_MEM_FLAG_VIRTUAL, 1);
    EXPECT_EQ(OsPlatPagesAlloc(kArea, false), pvKept);
    OsPlatPagesFree(pvKept, kArea, false);
}
} // namespace
