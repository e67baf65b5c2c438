// The configuration item store: addressing, host tables, lookups by name and
// numeric reads.
#include "os_coscfg.h"
#include "os_coscfgimpl.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Builds the store directly, without starting the services, so each test gets an empty one of its
// own. It lives on the heap because the item table and the text buffers make the object large.
std::unique_ptr<COsCfgImpl> NewImpl()
{
    return std::make_unique<COsCfgImpl>("tqvtest", OS_CFGENTITY_APPLICATION);
}

// Without host tables the valid range is sections 1 to 5 and keys 1 to 370. The cases sit on both
// sides of each edge: (1, 370) is stored and (1, 371) is refused, as are section 0, section 6 and
// key 0. A refused write leaves the read at an empty text, not at null.
TEST(CfgStore, ReadsAndWritesByNumber)
{
    auto pimpl = NewImpl();
    // Static because the store keeps the pointer it is given. A caller has to keep the text alive
    // for as long as the item is in use.
    static const char s_szValue[] = "value";
    struct Case
    {
        uint32_t u32Section;
        uint32_t u32Key;
        EOSSTS eosstsSet;
        bool blStored;
    };
    const Case acase[] = {
        {1, 1, OS_STS_SUCCESS, true},      {5, 369, OS_STS_SUCCESS, true},   {3, 40, OS_STS_SUCCESS, true},
        {1, 370, OS_STS_SUCCESS, true},    {1, 371, OS_STS_BADARGUMENT, false}, {0, 5, OS_STS_BADARGUMENT, false},
        {6, 1, OS_STS_BADARGUMENT, false},
        {1, 0, OS_STS_BADARGUMENT, false}, {1000, 5, OS_STS_BADARGUMENT, false},
        {1000, 1000, OS_STS_BADARGUMENT, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::to_string(c.u32Section) + "," + std::to_string(c.u32Key));
        EXPECT_STREQ(pimpl->Get(c.u32Section, c.u32Key), "");
        EXPECT_EQ(pimpl->Set(c.u32Section, c.u32Key, s_szValue), c.eosstsSet);
        if (c.blStored)
        {
            EXPECT_EQ(pimpl->Get(c.u32Section, c.u32Key), s_szValue); // the pointer itself, no copy
        }
        else
        {
            EXPECT_STREQ(pimpl->Get(c.u32Section, c.u32Key), "");
        }
    }
}

TEST(CfgStore, ANewStoreIsZeroWithoutTouchingEveryPage)
{
    // Fresh heap memory: a block larger than anything freed before, so the
    // store's pages come straight from the kernel.
    struct rusage ruBefore = {};
    struct rusage ruAfter = {};
    getrusage(RUSAGE_SELF, &ruBefore);
    auto pimpl = NewImpl();
    getrusage(RUSAGE_SELF, &ruAfter);
    // Writing to a fresh page costs one minor fault, so a constructor that cleared the whole
    // object would cause about lPages of them. Half of that is the limit, which leaves room for
    // the members that are really written and for unrelated faults.
    long lPages = static_cast<long>(sizeof(COsCfgImpl) / 4096);
    // Starting the store writes a few members, never the whole block (a
    // sanitizer's shadow memory adds a few faults of its own).
    EXPECT_LT(ruAfter.ru_minflt - ruBefore.ru_minflt, lPages / 2) << "of " << lPages << " pages";
    // ...and every member still reads zero: no item, no text, no pointer.
    for (uint32_t u32Section = 1; u32Section < OS_CFG_SECTIONS; ++u32Section)
    {
        for (uint32_t u32Key = 1; u32Key < OS_CFG_KEYS; ++u32Key)
        {
            // Items lie row by row, OS_CFG_KEYS to a section, so item (1, 5) is at OS_CFG_KEYS +
            // 5. Section 0 and key 0 have places in the array too but cannot be addressed, hence
            // both loops start at 1.
            ASSERT_EQ(pimpl->m_aszItem[u32Section * OS_CFG_KEYS + u32Key], nullptr) << u32Section << "," << u32Key;
        }
    }
    EXPECT_STREQ(pimpl->m_szRootDirectory, "");
    EXPECT_STREQ(pimpl->m_szLogDirectory, "");
    EXPECT_STREQ(pimpl->m_szBrand, "");
    EXPECT_EQ(pimpl->m_szFileData[sizeof(pimpl->m_szFileData) - 1], 0);
    EXPECT_EQ(pimpl->m_posfileLogLock, nullptr);
    EXPECT_EQ(pimpl->m_pszHostData, nullptr);
    EXPECT_EQ(pimpl->m_u8VersionOverridden, 0);
    EXPECT_STREQ(pimpl->m_szFudge, "tqvtest");
    // Not every member starts at zero: the log folder's status begins as "not created", so that
    // nobody takes the zeroed state for a folder that exists.
    EXPECT_EQ(pimpl->m_eosstsLogDirectory, OS_STS_LOGDIRNOTCREATED);
}

TEST(CfgStore, AStoreMadeInPlaceIsClearedToo)
{
    // Memory that is not zero (as on the stack): the constructor clears it.
    std::vector<unsigned char> vu8(sizeof(COsCfgImpl) + alignof(COsCfgImpl), 0xA5);
    void* pv = vu8.data();
    size_t sizetSpace = vu8.size();
    ASSERT_NE(std::align(alignof(COsCfgImpl), sizeof(COsCfgImpl), pv, sizetSpace), nullptr);
    // Placement with the global operator, so the object is built in exactly this memory and an
    // operator new of the class, which might supply zeroed memory, is not involved.
    COsCfgImpl* pimpl = ::new (pv) COsCfgImpl("inplace", OS_CFGENTITY_UTILITY);
    EXPECT_EQ(pimpl->Get(1, 1), std::string());
    EXPECT_EQ(pimpl->m_aszItem[OS_CFG_SECTIONS * OS_CFG_KEYS - 1], nullptr);
    EXPECT_STREQ(pimpl->m_szBrand, "");
    EXPECT_EQ(pimpl->m_posfileLogLock, nullptr);
    EXPECT_EQ(pimpl->m_pszEnvPairs, nullptr);
    EXPECT_STREQ(pimpl->m_szFudge, "inplace");
    // The vector owns only raw bytes, so the destructor has to be called by hand; delete would try
    // to free memory that did not come from new.
    pimpl->~COsCfgImpl();
}

// The same key number in sections 1 and 4 holds two independent values, and section 2 still reads
// as empty. Neither write may show through in another row.
TEST(CfgStore, KeysAreGlobalButSectionsSelectTheRow)
{
    auto pimpl = NewImpl();
    ASSERT_EQ(pimpl->Set(1, 10, "main"), OS_STS_SUCCESS);
    ASSERT_EQ(pimpl->Set(4, 10, "sizes"), OS_STS_SUCCESS);
    EXPECT_STREQ(pimpl->Get(1, 10), "main");
    EXPECT_STREQ(pimpl->Get(4, 10), "sizes");
    EXPECT_STREQ(pimpl->Get(2, 10), "");
}

TEST(CfgStore, HostTablesServeIdsFromThousand)
{
    // Two sections and three tags: counts 3 and 4, item (s, k) = data[(k - 1000) + 4 (s - 1000)].
    static const OsCfgTableRow s_asection[] = {{"HostA", 1001}, {"HostB", 1002}, {nullptr, 1000}};
    // The closing row with the null name is counted as well, which is why three tags give a row
    // width of 4. Item (1002, 1003) is therefore data[3 + 4 * 2] = data[11], and (1001, 1001) is
    // data[1 + 4] = data[5].
    static const OsCfgTableRow s_atag[] = {{"One", 1001}, {"Two", 1002}, {"Three", 1003}, {nullptr, 1000}};
    static const char* s_aszData[12] = {};
    for (int ii = 0; ii < 12; ++ii)
    {
        static char s_aszText[12][8];
        std::snprintf(s_aszText[ii], sizeof(s_aszText[ii]), "d%d", ii);
        s_aszData[ii] = s_aszText[ii];
    }
    char szTables[256];
    // The tables are handed over as addresses printed into text elements. The store works on the
    // host's own arrays from then on, so they are static here and outlive it.
    std::snprintf(szTables, sizeof(szTables), "<cfgsectionptr>%p</cfgsectionptr><cfgtagptr>%p</cfgtagptr><cfgdataptr>%p</cfgdataptr>",
                  static_cast<const void*>(s_asection), static_cast<const void*>(s_atag), static_cast<const void*>(s_aszData));
    auto pimpl = NewImpl();
    pimpl->SetHostTables(szTables);
    EXPECT_EQ(pimpl->m_u32HostSectionCount, 3u);
    EXPECT_EQ(pimpl->m_u32HostTagCount, 4u);
    EXPECT_STREQ(pimpl->Get(1002, 1003), "d11");
    EXPECT_STREQ(pimpl->Get(1001, 1001), "d5");
    EXPECT_STREQ(pimpl->Get(1003, 1001), ""); // section not below count + 1000
    EXPECT_STREQ(pimpl->Get(1001, 1004), ""); // key not below count + 1000
    EXPECT_STREQ(pimpl->Get(1000, 5), "");    // both must be at least 1000
    EXPECT_STREQ(pimpl->GetByName("hostb", "THREE"), "d11");
    // A write goes straight into the host's array: (1001, 1002) is data[2 + 4] = data[6], and the
    // host sees the new pointer there. Section 1003 equals 1000 plus the count of 3 and is
    // refused, as it is for reads.
    EXPECT_EQ(pimpl->Set(1001, 1002, "changed"), OS_STS_SUCCESS);
    EXPECT_STREQ(s_aszData[6], "changed");
    EXPECT_EQ(pimpl->Set(1003, 1002, "x"), OS_STS_BADARGUMENT);
}

// One unusable address is enough to turn down all three. The section address is null and the data
// address is odd, so no table is installed and the counts stay 0, and a later read in the host
// range finds nothing instead of following a bad pointer.
TEST(CfgStore, HostTablesRefuseNullOrMisalignedAddresses)
{
    auto pimpl = NewImpl();
    pimpl->SetHostTables("<cfgsectionptr>0</cfgsectionptr><cfgtagptr>1000</cfgtagptr><cfgdataptr>1003</cfgdataptr>");
    EXPECT_EQ(pimpl->m_pszHostData, nullptr);
    EXPECT_EQ(pimpl->m_u32HostSectionCount, 0u);
    EXPECT_STREQ(pimpl->Get(1001, 1001), "");
}

TEST(CfgStore, GetByNameSearchesTheBuiltInTables)
{
    auto pimpl = NewImpl();
    // Keys 6 and 7 both hold a value so that a lookup which returned the wrong one of the two
    // would be noticed. Names are compared without regard to case, for the section as well as for
    // the key.
    pimpl->Set(1, 6, "desktop");
    pimpl->Set(1, 7, "shared desktop");
    pimpl->Set(2, 268, "(c)");
    EXPECT_STREQ(pimpl->GetByName("dsIdentity", "desktopdirectory"), "desktop"); // 6, not 7
    EXPECT_STREQ(pimpl->GetByName("DSIDENTITY", "DesktopDirectory"), "desktop");
    EXPECT_STREQ(pimpl->GetByName("Brand", "copyright"), "(c)");
    EXPECT_STREQ(pimpl->GetByName("nosuchsection", "DesktopDirectory"), "");
    EXPECT_STREQ(pimpl->GetByName("dsIdentity", "nosuchkey"), "");
}

// Strictly rising ids rule out duplicates. With 370 as the last id and the four gaps checked in
// the loop, 370 - 4 = 366 rows can only mean that every other id is present exactly once.
TEST(CfgStore, KeyTableHasEveryNamedId)
{
    size_t sizetRows = 0;
    uint32_t u32Previous = 0;
    for (const OsCfgTableRow* prow = g_aoscfgkey; prow->szName; ++prow, ++sizetRows)
    {
        EXPECT_GT(prow->u32Id, u32Previous) << prow->szName;
        u32Previous = prow->u32Id;
        EXPECT_NE(prow->u32Id, 62u);
        EXPECT_NE(prow->u32Id, 264u);
        EXPECT_NE(prow->u32Id, 265u);
        EXPECT_NE(prow->u32Id, 276u);
    }
    EXPECT_EQ(sizetRows, 366u);
    EXPECT_EQ(u32Previous, 370u);
}

// With base 0 the prefix picks the number system, so "010" is octal and gives 8, not 10. Reading
// stops at the first character that does not fit: "12abc" gives 12 and an empty text gives 0,
// neither with an error.
TEST(CfgStore, NumbersAreReadWithBaseZero)
{
    struct Case
    {
        const char* szText;
        long lValue;
    };
    const Case acase[] = {{"0x10", 16}, {"010", 8}, {"", 0}, {"12abc", 12}, {"-3", -3}};
    for (const Case& c : acase)
    {
        EXPECT_EQ(std::strtol(c.szText, OsCfgEndPtr(), 0), c.lValue) << c.szText;
    }
}

// strtol writes through this pointer, so sharing one between threads would be a data race. The
// address from the finished thread is only compared, never followed.
TEST(CfgStore, EndPointerIsPerThread)
{
    char** ppszMain = OsCfgEndPtr();
    char** ppszOther = nullptr;
    std::thread thread([&] { ppszOther = OsCfgEndPtr(); });
    thread.join();
    EXPECT_NE(ppszMain, ppszOther);
}

TEST(CfgStore, ModuleHandleStartsAsSentinelAndResolvesOnce)
{
    // Each test runs in its own process, so the handle is still unresolved here.
    EXPECT_EQ(g_pvOsModuleHandle, static_cast<const void*>(g_szOsModuleHandleSentinel));
    // The first call replaces the sentinel with the real handle, and the second must return the
    // same one. The handle was looked up here and not passed in from outside, so the "given" query
    // stays false.
    void* pvHandle = OsCfgGetModuleHandle();
    EXPECT_NE(pvHandle, nullptr);
    EXPECT_NE(pvHandle, static_cast<const void*>(g_szOsModuleHandleSentinel));
    EXPECT_FALSE(OsCfgModuleHandleGiven());
    EXPECT_EQ(OsCfgGetModuleHandle(), pvHandle);
}

TEST(CfgStore, ShellWithoutImplementationFails)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    // The implementation is taken out for a moment and put back before the stop, which still needs
    // it to shut down. Meanwhile Get and GetByName return null, unlike the empty text for an unset
    // item, whereas GetBrand still returns an empty text.
    COsCfgImpl* pimpl = g_poscfg->m_poscfgimpl;
    g_poscfg->m_poscfgimpl = nullptr;
    EXPECT_EQ(g_poscfg->Get(1, 1), nullptr);
    EXPECT_EQ(g_poscfg->Set(1, 1, "x"), OS_STS_FAILURE);
    EXPECT_EQ(g_poscfg->GetByName("dsIdentity", "Debug"), nullptr);
    EXPECT_STREQ(g_poscfg->GetBrand(0), "");
    g_poscfg->m_poscfgimpl = pimpl;
    OsServicesStop();
}

TEST(CfgStore, BrandIsIndentedByWidth)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    // The brand text mixes line ends and has a blank line in the middle. Width 0 returns it
    // untouched. Any other width tested here drops the blank line, ends lines with a bare line
    // feed and puts the indent before each: two tabs for 2, two spaces and four tabs for 6.
    std::snprintf(g_poscfg->m_poscfgimpl->m_szBrand, sizeof(g_poscfg->m_poscfgimpl->m_szBrand), "Acme\r\n\r\nScan\n");
    EXPECT_STREQ(g_poscfg->GetBrand(0), "Acme\r\n\r\nScan\n");
    EXPECT_STREQ(g_poscfg->GetBrand(2), "\t\tAcme\n\t\tScan\n");
    EXPECT_STREQ(g_poscfg->GetBrand(6), "  \t\t\t\tAcme\n  \t\t\t\tScan\n");
    OsServicesStop();
}

TEST(CfgStore, LiteralDefaultsAreInPlaceAfterStart)
{
    OsServicesStart(nullptr);
    ASSERT_NE(g_poscfg, nullptr);
    EXPECT_STREQ(g_poscfg->Get(1, 126), "7");     // ForceMonitorMask
    EXPECT_STREQ(g_poscfg->Get(1, 92), "WinSta0\\Default");
    EXPECT_STREQ(g_poscfg->Get(3, 41), "false");  // simulation
    EXPECT_STREQ(g_poscfg->Get(2, 267), "Tarvo");
    EXPECT_STREQ(g_poscfg->Get(1, 24), "");       // PrettyFamilyName: not set
    EXPECT_STREQ(g_poscfg->Get(1, 35), "0");      // Debug bound to its member
    std::string strOnes;
    // Builds 64 two-digit entries of 01, 128 characters in all, one entry for each coefficient of
    // an 8 by 8 JPEG block. A quantization table of ones divides by nothing, which fits the
    // quality of 100 in the item's name.
    for (int ii = 0; ii < 64; ++ii)
    {
        strOnes += "01";
    }
    EXPECT_EQ(std::string(g_poscfg->Get(5, 317)), strOnes); // JpegQuantization_Y_100
    EXPECT_STREQ(g_poscfg->GetByName("TQV_ALL.DS", "JpegQuantization_CbCr_100"), strOnes.c_str());
    EXPECT_EQ(g_poscfg->GetLong(1, 74), 177592500L);
    OsServicesStop();
}
} // namespace
