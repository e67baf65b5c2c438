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
        {100 * 1024, 120 * 1024, false, true}, // one size class of small areas
        {100 * 1024, 200 * 1024, false, false},
        {kMiB + 4096, 2 * kMiB, false, true}, // half a huge page or more: whole huge pages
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

TEST(PlatPages, AreasOfHalfAHugePageOrMoreAreWholeAlignedHugePages)
{
    constexpr size_t kHuge = 2 * kMiB;
    struct Case
    {
        size_t sizet;
        bool blZero;
    } acase[] = {{kMiB, false}, {kMiB + 1, true}, {kHuge, false}, {3 * kMiB + 5, false}, {5 * kMiB, true}};
    for (const Case& c : acase)
    {
        auto* pu8 = static_cast<uint8_t*>(OsPlatPagesAlloc(c.sizet, c.blZero));
        ASSERT_NE(pu8, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pu8) % kHuge, 0u) << c.sizet;
        size_t sizetWhole = (c.sizet + kHuge - 1) / kHuge * kHuge;
        if (c.blZero)
        {
            EXPECT_TRUE(AllZero(pu8, sizetWhole));
        }
        std::memset(pu8, 3, sizetWhole); // every byte of the whole huge pages is there to write
        OsPlatPagesFree(pu8, c.sizet, !c.blZero);
        if (!c.blZero)
        {
            EXPECT_EQ(OsPlatPagesAlloc(c.sizet, false), pu8);
            OsPlatPagesFree(pu8, c.sizet, false);
        }
        EXPECT_FALSE(IsMapped(pu8)) << c.sizet;
    }
}

TEST(PlatPages, SmallAreasAreKeptOnlyWithinTheLimitOfAreasKeptAsLeft)
{
    // Just under half a huge page: a small area of one power-of-two class.
    constexpr size_t kArea = kMiB - 4096;
    constexpr size_t kClass = kMiB;
    OsPlatPagesReleaseKept(); // what earlier readers in this process left
    ASSERT_EQ(OsPlatPagesKept(), 0u);
    std::vector<void*> vpv;
    for (size_t sizet = 0; sizet <= OS_PLAT_PAGES_KEPTASLEFT; sizet += kClass)
    {
        vpv.push_back(OsPlatPagesAlloc(kArea, false));
        ASSERT_NE(vpv.back(), nullptr);
        std::memset(vpv.back(), 0x6b, kArea);
    }
    size_t sizetKept = 0;
    for (void* pv : vpv)
    {
        OsPlatPagesFree(pv, kArea, true);
        bool blKept = OsPlatPagesKept() > sizetKept;
        EXPECT_EQ(blKept, sizetKept + kClass <= OS_PLAT_PAGES_KEPTASLEFT);
        EXPECT_EQ(IsMapped(pv), blKept) << "what is not kept goes back at once";
        sizetKept += blKept ? kClass : 0;
    }
    EXPECT_EQ(sizetKept, OS_PLAT_PAGES_KEPTASLEFT);
    // Leave nothing of this test kept; what was kept comes back as it was left.
    for (void* pv : vpv)
    {
        if (IsMapped(pv))
        {
            auto* pu8 = static_cast<uint8_t*>(OsPlatPagesAlloc(kArea, false));
            ASSERT_NE(pu8, nullptr);
            EXPECT_EQ(pu8[0], 0x6b);
            EXPECT_EQ(pu8[kArea - 1], 0x6b);
            OsPlatPagesFree(pu8, kArea, false);
        }
    }
    EXPECT_EQ(OsPlatPagesKept(), 0u);
}

// Zero areas of small pages stay mapped when released (unmapping written
// pages costs more than anything else a short run does) and come back
// cleared and writable to the next zero request of their whole-page size.
TEST(PlatPages, ReleasedZeroAreasComeBackClearedAndWritable)
{
    const size_t sizetPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct Case
    {
        size_t sizet;
        bool blSparse;   // asked for as a sparse table (else as zero pages)
        bool blReadOnly; // left read-only by its user
    } acase[] = {
        {36 * 1024, false, false},
        {110 * 1024 + 7, false, true},
        {1700 * 1024, true, false}, // a sparse table: small pages even past half a huge page
        {5 * kMiB, true, true},
    };
    OsPlatPagesReleaseKept();
    ASSERT_EQ(OsPlatPagesKeptZero(), 0u);
    for (const Case& c : acase)
    {
        size_t sizetWhole = (c.sizet + sizetPage - 1) / sizetPage * sizetPage;
        auto* pu8 = static_cast<uint8_t*>(c.blSparse ? OsPlatPagesAllocSparse(c.sizet) : OsPlatPagesAlloc(c.sizet, true));
        ASSERT_NE(pu8, nullptr);
        ASSERT_TRUE(AllZero(pu8, sizetWhole));
        std::memset(pu8, 0x5a, sizetWhole);
        if (c.blReadOnly)
        {
            ASSERT_EQ(mprotect(pu8, sizetWhole, PROT_READ), 0);
        }
        c.blSparse ? OsPlatPagesFreeSparse(pu8, c.sizet) : OsPlatPagesFree(pu8, c.sizet, false);
        EXPECT_TRUE(IsMapped(pu8)) << c.sizet;
        EXPECT_EQ(OsPlatPagesKeptZero(), sizetWhole) << c.sizet;
        auto* pu8Again = static_cast<uint8_t*>(OsPlatPagesAllocSparse(sizetWhole));
        ASSERT_EQ(pu8Again, pu8) << c.sizet;
        EXPECT_EQ(OsPlatPagesKeptZero(), 0u);
        EXPECT_TRUE(AllZero(pu8Again, sizetWhole)) << c.sizet;
        std::memset(pu8Again, 1, sizetWhole); // writable again
        OsPlatPagesFreeSparse(pu8Again, sizetWhole);
        OsPlatPagesReleaseKept();
        EXPECT_FALSE(IsMapped(pu8)) << c.sizet;
    }
}

TEST(PlatPages, ZeroAreasBeyondTheLimitGoBackAtOnce)
{
    constexpr size_t kArea = 3 * kMiB;
    OsPlatPagesReleaseKept();
    std::vector<void*> vpv;
    for (size_t sizet = 0; sizet <= OS_PLAT_PAGES_KEPTZERO; sizet += kArea)
    {
        vpv.push_back(OsPlatPagesAllocSparse(kArea));
        ASSERT_NE(vpv.back(), nullptr);
        std::memset(vpv.back(), 2, kArea);
    }
    size_t sizetKept = 0;
    for (void* pv : vpv)
    {
        OsPlatPagesFreeSparse(pv, kArea);
        bool blKept = sizetKept + kArea <= OS_PLAT_PAGES_KEPTZERO;
        EXPECT_EQ(IsMapped(pv), blKept);
        sizetKept += blKept ? kArea : 0;
        EXPECT_EQ(OsPlatPagesKeptZero(), sizetKept);
    }
    OsPlatPagesReleaseKept();
    EXPECT_EQ(OsPlatPagesKeptZero(), 0u);
    for (void* pv : vpv)
    {
        EXPECT_FALSE(IsMapped(pv));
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
TEST(PlatPages, CleanRamGivesBackEveryKeptPage)
{
    COsMem osmem(OS_MEM_METHOD_GLOBALALLOC, 1);
    struct Area
    {
        size_t sizet;
        void* pv;
    } aarea[] = {{64 * 1024, nullptr}, {3 * kMiB, nullptr}, {40 * kMiB, nullptr}};
    for (Area& area : aarea)
    {
        area.pv = OsPlatPagesAlloc(area.sizet, false);
        ASSERT_NE(area.pv, nullptr);
        std::memset(area.pv, 1, area.sizet);
    }
    for (Area& area : aarea)
    {
        OsPlatPagesFree(area.pv, area.sizet, true);
        EXPECT_TRUE(IsMapped(area.pv));
    }
    EXPECT_GT(OsPlatPagesKept(), 0u);
    osmem.CleanRam();
    EXPECT_EQ(OsPlatPagesKept(), 0u);
    for (const Area& area : aarea)
    {
        EXPECT_FALSE(IsMapped(area.pv)) << area.sizet;
    }
}
} // namespace
