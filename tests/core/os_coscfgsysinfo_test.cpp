// System information: the version bisection over fake predicates, the
// identity codes, and the real machine's figures compared with the system's
// own tools.
#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_platidentity.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Stands in for the system behind the version search: one true value for each field and a counter
// that shows how often the search had to ask.
struct Fake
{
    std::map<eoscfgversionfield, uint64_t> mapValue;
    int iCalls = 0;
};

int FakePredicate(eoscfgversionfield a_eField, uint64_t a_u64Candidate, void* a_pvContext)
{
    Fake* pfake = static_cast<Fake*>(a_pvContext);
    ++pfake->iCalls;
    // Reading through operator[] adds a missing field with the value 0, so a field the test did
    // not set behaves like one whose true value is 0.
    uint64_t u64 = pfake->mapValue[a_eField];
    // The sign tells where the true value lies relative to the candidate. With a value of 7,
    // candidate 8 gives -1, candidate 6 gives 1 and candidate 7 gives 0.
    return u64 < a_u64Candidate ? -1 : (u64 > a_u64Candidate ? 1 : 0);
}

// A predicate that never verifies as equal.
int NeverEqual(eoscfgversionfield, uint64_t, void*)
{
    return 1;
}

// Cuts blanks and line ends at the end only and leaves leading ones in place. A text of nothing
// but blanks becomes empty.
std::string Trim(const std::string& a_str)
{
    size_t sizetEnd = a_str.find_last_not_of(" \n\r\t");
    return sizetEnd == std::string::npos ? std::string() : a_str.substr(0, sizetEnd + 1);
}

// A non-zero exit code marks the test as failed but does not end it, so the output still comes
// back and the comparison that follows shows what the tool printed.
std::string RunTool(const std::string& a_strProgram, const std::vector<std::string>& a_vstrArgs)
{
    TqvRunResult result = TqvRun(a_strProgram, a_vstrArgs, {});
    EXPECT_EQ(result.iExitCode, 0) << a_strProgram;
    return Trim(result.strOutput);
}

TEST(SysInfoVersion, BisectionFindsEveryValueInItsBounds)
{
    struct Case
    {
        uint64_t u64Value;
        uint64_t u64High;
        bool blFound;
    };
    // Both bounds belong to the range, so 0 and 16 are found in 0..16 and 17 is not. The list also
    // has the values around the middle, the full 32-bit range, where adding the bounds in 32 bits
    // would overflow, and a range of the single value 0.
    const Case acase[] = {
        {0, 16, true},           {1, 16, true},   {7, 16, true},          {15, 16, true},
        {16, 16, true},          {8, 16, true},   {0xFFFFFFFF, 0xFFFFFFFF, true},
        {10586, 0xFFFFFFFF, true}, {17, 16, false}, {300, 255, false},     {0, 0, true},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::to_string(c.u64Value) + " in 0.." + std::to_string(c.u64High));
        Fake fake;
        fake.mapValue[OS_CFGVERSION_BUILD] = c.u64Value;
        // Starts from a value that no case expects, so a failed search has to write the 0 itself.
        uint64_t u64 = 12345;
        EXPECT_EQ(OsCfgVersionSearch(OS_CFGVERSION_BUILD, 0, c.u64High, FakePredicate, &fake, &u64), c.blFound);
        EXPECT_EQ(u64, c.blFound ? c.u64Value : 0);
        // Halving the 32-bit range takes about 32 steps, so 200 calls allow several questions in
        // each step. A search that counted up to 10586 would go far beyond that.
        EXPECT_LT(fake.iCalls, 200); // a bisection, not a walk
    }
    uint64_t u64 = 1;
    EXPECT_FALSE(OsCfgVersionSearch(OS_CFGVERSION_MAJOR, 0, 0xFFFF, NeverEqual, nullptr, &u64));
    EXPECT_EQ(u64, 0u);
}

TEST(SysInfoVersion, RecordFromAFakeSystem)
{
    Fake fake;
    fake.mapValue = {{OS_CFGVERSION_MAJOR, 6},         {OS_CFGVERSION_MINOR, 1},
                     {OS_CFGVERSION_BUILD, 7601},      {OS_CFGVERSION_PLATFORMID, 2},
                     {OS_CFGVERSION_SERVICEPACKMAJOR, 1}, {OS_CFGVERSION_SERVICEPACKMINOR, 0},
                     {OS_CFGVERSION_SUITE, 0x100},     {OS_CFGVERSION_PRODUCTTYPE, 3}};
    OsCfgVersionInfo osversion;
    ASSERT_TRUE(OsCfgGetVersionInfoEx(&osversion, FakePredicate, &fake));
    EXPECT_EQ(osversion.u32Size, 156u);
    EXPECT_EQ(osversion.u32Major, 6u);
    EXPECT_EQ(osversion.u32Minor, 1u);
    EXPECT_EQ(osversion.u32Build, 7601u);
    EXPECT_EQ(osversion.u32PlatformId, 2u);
    EXPECT_EQ(osversion.u32ServicePackMajor, 1u);
    EXPECT_EQ(osversion.u32SuiteMask, 0x100u);
    EXPECT_EQ(osversion.u32ProductType, 3u);
    // The text is put together from the service pack's major number, 1 in this record, as the fake
    // has no text to offer.
    EXPECT_STREQ(osversion.szServicePack, "Service Pack 1");
    // A field outside its bounds fails the whole record and reads 0.
    fake.mapValue[OS_CFGVERSION_PRODUCTTYPE] = 300;
    // One field out of bounds makes the call fail, yet the other fields are still filled in: the
    // build reads 7601 while the product type is 0. A caller has to look at the result before it
    // relies on the record as a whole.
    EXPECT_FALSE(OsCfgGetVersionInfoEx(&osversion, FakePredicate, &fake));
    EXPECT_EQ(osversion.u32ProductType, 0u);
    EXPECT_EQ(osversion.u32Build, 7601u);
}

// The queries go through g_poscfg, which exists only between start and stop. A failed start is
// fatal in SetUp, so the test body is then skipped and never meets a null pointer.
class SysInfo : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS); }
    void TearDown() override { OsServicesStop(); }
};

TEST_F(SysInfo, OsTextsFollowTheKernelAndCodesTheIdentity)
{
    std::string strRelease = RunTool("/usr/bin/uname", {"-r"});
    unsigned uMajor = 0;
    unsigned uMinor = 0;
    unsigned uPatch = 0;
    // The three numbers start at 0 because sscanf leaves a part untouched that it cannot read. A
    // release of "6.1.0-13" gives 6, 1 and 0, and whatever follows the third number is ignored.
    std::sscanf(strRelease.c_str(), "%u.%u.%u", &uMajor, &uMinor, &uPatch);
    char szVersion[16];
    // Each part takes at least two digits, so 6.1 becomes "0601" and 5.15 becomes "0515".
    std::snprintf(szVersion, sizeof(szVersion), "%02u%02u", uMajor, uMinor);
    EXPECT_STREQ(g_poscfg->InfoGetString(OS_CFGINFO_OS_VERSIONSTRING, 0, true), szVersion);
    EXPECT_STREQ(g_poscfg->InfoGetString(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), szVersion);
    // The numeric answer is the decimal reading, 601 for "0601". Reading it with base 0, as strtol
    // does for configuration items, would take the leading zero for octal and give 385.
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_KERNELVERSIONSTRING, 0, true), std::atoi(szVersion));
    EXPECT_STREQ(g_poscfg->InfoGetString(OS_CFGINFO_OS_BUILDSTRING, 0, true), std::to_string(uPatch).c_str());
    EXPECT_NE(std::string(g_poscfg->InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true)), "");
    EXPECT_STREQ(OsCfgOsName(), g_poscfg->InfoGetString(OS_CFGINFO_OS_NAMESTRING, 0, true));
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, true), 1);
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
    EXPECT_EQ(g_poscfg->InfoGetLongLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_SERVICEPACK, 0, true), 0);
    EXPECT_EQ(g_poscfg->InfoGetLong(5, 0, true), 0);
}

TEST_F(SysInfo, StopZeroesTheBlockSoTheNextStartLoadsAgain)
{
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18);
    OsPlatIdentity identity = OsPlatIdentityGet();
    // Only the local copy is changed, and it is then installed as the system's identity. The next
    // query still answers 18 because the block was already filled by the query before. Stop and
    // start empty it, and the query after that picks up the 12.
    identity.u32VersionCode = 12;
    OsPlatIdentitySetForTest(&identity);
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 18); // loaded once
    OsServicesStop();
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, true), 12);
    OsPlatIdentitySetForTest(nullptr);
}

TEST_F(SysInfo, ProcessorsMatchProcCpuinfo)
{
    EXPECT_EQ(g_poscfg->InfoGetCpuCount(), std::stoi(RunTool("/usr/bin/getconf", {"_NPROCESSORS_ONLN"})));
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_CPU_TOTAL, 0, true), g_poscfg->InfoGetCpuCount());
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, true), 64);
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_CPU_LEVEL, 0, true), 0);
#if defined(__x86_64__)
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, true), 64);
    std::ifstream stream("/proc/cpuinfo");
    std::string strVendor;
    std::set<std::string> setFlags;
    for (std::string strLine; std::getline(stream, strLine);)
    {
        size_t sizetColon = strLine.find(':');
        if (sizetColon == std::string::npos)
        {
            // A line without a colon separates the processors. Before a vendor has been read it is
            // merely skipped; after that it ends the first processor's entry, and the rest repeats
            // much the same for the others.
            if (!strVendor.empty())
            {
                break; // the first processor only
            }
            continue;
        }
        std::string strKey = Trim(strLine.substr(0, sizetColon));
        std::string strValue = strLine.substr(sizetColon + 1);
        // Drops the blanks after the colon. If nothing but blanks is left, find_first_not_of gives
        // npos, and substr would throw for it; the size is used instead and yields an empty text.
        strValue = strValue.substr(strValue.find_first_not_of(' ') == std::string::npos ? strValue.size()
                                                                                         : strValue.find_first_not_of(' '));
        if (strKey == "vendor_id")
        {
            strVendor = strValue;
        }
        else if (strKey == "flags")
        {
            // Splitting into whole words matters because flags contain one another: a plain text
            // search for "sse" would also hit "sse2" or "ssse3".
            std::istringstream streamFlags(strValue);
            for (std::string strFlag; streamFlags >> strFlag;)
            {
                setFlags.insert(strFlag);
            }
        }
    }
    EXPECT_EQ(g_poscfg->InfoGetString(OS_CFGINFO_CPU_VENDORSTRING, 0, true), strVendor);
    // The kernel keeps the model name it saw at boot, which a migrated
    // virtual machine may no longer present: only its form is checked.
    std::string strOurModel = g_poscfg->InfoGetString(OS_CFGINFO_CPU_MODELSTRING, 0, true);
    EXPECT_FALSE(strOurModel.empty());
    EXPECT_NE(strOurModel[0], ' ');
    // Features the compiler's runtime detects on its own are compared with
    // it (it reads the processor now); the others with the kernel's flags.
    __builtin_cpu_init();
    struct Feature
    {
        int32_t i32Id;
        const char* szFlag;
        int iRuntime; // -1: not known to the compiler's runtime
    };
    // The middle column is the kernel's spelling, which differs in places from the usual name:
    // SSE3 is listed as "pni". It decides the expected value only in rows with -1; in the others
    // it just labels the trace.
    const Feature afeature[] = {
        {OS_CFGINFO_CPU_IS_FPU, "fpu", -1},
        {OS_CFGINFO_CPU_IS_MMX, "mmx", __builtin_cpu_supports("mmx") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE, "sse", __builtin_cpu_supports("sse") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE2, "sse2", __builtin_cpu_supports("sse2") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE3, "pni", __builtin_cpu_supports("sse3") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSSE3, "ssse3", __builtin_cpu_supports("ssse3") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE41, "sse4_1", __builtin_cpu_supports("sse4.1") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE42, "sse4_2", __builtin_cpu_supports("sse4.2") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_SSE4A, "sse4a", __builtin_cpu_supports("sse4a") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_POPCNT, "popcnt", __builtin_cpu_supports("popcnt") ? 1 : 0},
        {OS_CFGINFO_CPU_IS_3DNOW, "3dnow", -1},
        {OS_CFGINFO_CPU_IS_HYPERTHREADING, "ht", -1},
    };
    // The index of the last processor. On a machine with one processor it is 0, and the second
    // check then repeats the first.
    int32_t i32Last = g_poscfg->InfoGetCpuCount() - 1;
    for (const Feature& feature : afeature)
    {
        SCOPED_TRACE(feature.szFlag);
        bool blFlag = feature.iRuntime >= 0 ? feature.iRuntime == 1 : setFlags.count(feature.szFlag) != 0;
        EXPECT_EQ(g_poscfg->InfoGetBool(feature.i32Id, 0, true), blFlag);
        EXPECT_EQ(g_poscfg->InfoGetBool(feature.i32Id, i32Last, true), blFlag); // copied to every CPU
        EXPECT_EQ(g_poscfg->InfoGetLongLong(feature.i32Id, 0, true), blFlag ? 1 : 0);
    }
    // The hypervisor vendor is filled exactly when a hypervisor is reported.
    bool blHypervisor = setFlags.count("hypervisor") != 0;
    EXPECT_EQ(std::string(g_poscfg->InfoGetString(OS_CFGINFO_CPU_HYPERVENDORSTRING, 0, true)).empty(), !blHypervisor);
    EXPECT_GE(OsCfgCpuCoresPerPackage(), 1u);
    // The array carries the request in and the answer out. All zeros ask for leaf 0, whose first
    // result is the highest basic leaf the processor supports; it must be at least 1, since leaf 1
    // holds the basic feature flags.
    uint32_t au32[4] = {0, 0, 0, 0};
    OsCfgCpuid(au32);
    EXPECT_GE(au32[0], 1u);
#endif
}

TEST_F(SysInfo, MemoryMatchesProcMeminfo)
{
    std::ifstream stream("/proc/meminfo");
    uint64_t u64TotalKb = 0;
    for (std::string strLine; std::getline(stream, strLine);)
    {
        if (strLine.rfind("MemTotal:", 0) == 0)
        {
            // 9 is the length of "MemTotal:". strtoull skips the blanks that follow and stops at
            // the unit, so the unit need not be cut off.
            u64TotalKb = std::strtoull(strLine.c_str() + 9, nullptr, 10);
        }
    }
    int64_t i64Total = g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true);
    // The kernel states the figure in units of 1024 bytes while the query answers in bytes. The
    // total does not change while the system runs, so an exact comparison is possible.
    EXPECT_EQ(static_cast<uint64_t>(i64Total), u64TotalKb * 1024);
    int64_t i64Available = g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, true);
    EXPECT_GT(i64Available, 0);
    // Free memory changes from one moment to the next, so it can only be held against its bounds
    // and not against a second reading.
    EXPECT_LE(i64Available, i64Total);
    // The page file figure includes the physical memory. Without any swap space the two can be
    // equal, hence "at least" and not "more than".
    EXPECT_GE(g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_TOTALPAGEFILE, 0, true), i64Total);
    EXPECT_GT(g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, true), 0);
    EXPECT_LT(g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEVIRTUAL, 0, true),
              g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_TOTALVIRTUAL, 0, true));
    int64_t i64Load = g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_LOAD, 0, true);
    EXPECT_GE(i64Load, 0);
    EXPECT_LE(i64Load, 100);
    // The 32-bit query does not answer a 64-bit figure.
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 0);
}

TEST_F(SysInfo, HostUserAndVolume)
{
    std::string strHost = RunTool("/usr/bin/hostname", {});
    // Only the part before the first dot counts, so "box.lan" is compared as "box". With no dot
    // find gives npos, and substr then returns the whole name.
    strHost = strHost.substr(0, strHost.find('.'));
    EXPECT_EQ(g_poscfg->InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, true), strHost);
    EXPECT_EQ(g_poscfg->InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true), RunTool("/usr/bin/id", {"-un"}));
    EXPECT_STREQ(g_poscfg->InfoGetString(OS_CFGINFO_VOLUME_DEVICEID, 0, true), "/");
    std::string strSerial = g_poscfg->InfoGetString(OS_CFGINFO_VOLUME_SERIALNUMBER, 0, true);
    // Called directly and not through RunTool, because a root file system without a UUID, as in
    // many containers, is no failure here. An empty output just selects the other check.
    TqvRunResult result = TqvRun("/usr/bin/findmnt", {"-no", "UUID", "/"}, {});
    if (!Trim(result.strOutput).empty())
    {
        EXPECT_EQ(strSerial, Trim(result.strOutput));
    }
    else
    {
        // Eight hexadecimal digits and the 28 fixed characters after them make 36, the length of a
        // normal UUID. The digits depend on the machine, so only the length and the tail are
        // checked.
        EXPECT_EQ(strSerial.size(), 36u); // "%08x-0000-0000-0000-000000000000"
        EXPECT_EQ(strSerial.substr(8), "-0000-0000-0000-000000000000");
    }
}

// Run inside a copy of the test program named as the scanner service: it
// answers the user-name query with the brand item ServiceName (2, 275), not
// with the main item of the same number.
TEST_F(SysInfo, ScannerServiceUserNameChild)
{
    // In a normal run of all tests the variable is missing and the test steps aside. The next test
    // sets it for the copy that it starts.
    if (!std::getenv("TQV_TEST_SCANNERSERVICE"))
    {
        GTEST_SKIP() << "runs only inside a copy of the program named as the scanner service";
    }
    // The two items share one key number and differ only in the section, so the printed name
    // reveals which of them the query read.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SERVICENAME, "mainitem");
    g_poscfg->Set(OS_CFGSECTION_BRAND, OS_CFGKEY_SERVICENAME, "vqscannerservice");
    std::printf("user=<%s>\n", g_poscfg->InfoGetString(OS_CFGINFO_OS_USERNAME, 0, true));
}

TEST(SysInfoProgram, ScannerServiceAnswersWithItsServiceName)
{
    TqvTempDir tempdir;
    const std::string strCopy = tempdir.Join("vqscannerservice");
    // The program behaves as the scanner service because of its file name, so the running test
    // binary is copied under that name into the temporary folder and started from there.
    std::filesystem::copy_file("/proc/self/exe", strCopy);
    TqvRunResult result = TqvRun(strCopy, {"--gtest_filter=SysInfo.ScannerServiceUserNameChild"},
                                 {"TQV_TEST_SCANNERSERVICE=1", "TQV_APPDATADIR=" + tempdir.Path()});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;
    // The exit code alone would not do: a child that skipped its test also ends with 0. Only the
    // printed line proves that the query ran and which name it gave.
    EXPECT_NE(result.strOutput.find("user=<vqscannerservice>"), std::string::npos) << result.strOutput;
}

TEST_F(SysInfo, ConcurrentFirstQueriesSeeWholeTexts)
{
    OsServicesStop(); // start from an unloaded block
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    // The expected texts are fetched before any thread starts, so that the threads' first queries
    // fall close together and meet a block that is still being filled.
    std::string strHost = RunTool("/usr/bin/hostname", {});
    strHost = strHost.substr(0, strHost.find('.'));
    std::string strUser = RunTool("/usr/bin/id", {"-un"});
    std::vector<std::thread> vthread;
    std::atomic<int> iBad{0};
    for (int i = 0; i < 8; ++i)
    {
        // The threads only count mismatches in an atomic, and the verdict is given once after the
        // joins. The comparisons are by content, so a half-written name counts as bad. The first
        // round meets the loading, and the other 49 check that the texts then stay whole.
        vthread.emplace_back([&] {
            for (int iRound = 0; iRound < 50; ++iRound)
            {
                if (strHost != g_poscfg->InfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false) ||
                    strUser != g_poscfg->InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false) ||
                    g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_AVAILABLEPHYSICAL, 0, false) <= 0)
                {
                    ++iBad;
                }
            }
        });
    }
    for (std::thread& thread : vthread)
    {
        thread.join();
    }
    EXPECT_EQ(iBad.load(), 0);
}

TEST_F(SysInfo, QueryCoverageTable)
{
    struct Case
    {
        int32_t i32Id;
        bool blLong;
        bool blLongLong;
        bool blBool;
        bool blString;
    };
    // The four flags tell which kinds of query answer an id: 4 has a number and a text, 10 only a
    // 64-bit number. 45, 0 and -1 belong to no item and are answered by none of the four.
    const Case acase[] = {
        {1, false, false, false, true},  {4, true, false, false, true},   {5, true, true, false, false},
        {9, false, false, false, true},  {10, false, true, false, false}, {16, true, true, false, false},
        {19, true, true, true, false},   {24, false, true, true, false},  {33, false, false, false, true},
        {34, true, true, false, false},  {36, false, false, false, true}, {40, true, true, true, false},
        {41, false, false, false, true}, {44, true, true, false, false},  {45, false, false, false, false},
        {0, false, false, false, false}, {-1, false, false, false, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.i32Id);
        // An unanswered id gives 0, false or "(nodata)"; an answered one need not be zero,
        // so only the unanswered results are pinned here.
        if (!c.blLong)
        {
            EXPECT_EQ(g_poscfg->InfoGetLong(c.i32Id, 0, true), 0);
        }
        if (!c.blLongLong)
        {
            EXPECT_EQ(g_poscfg->InfoGetLongLong(c.i32Id, 0, true), 0);
        }
        if (!c.blBool)
        {
            EXPECT_FALSE(g_poscfg->InfoGetBool(c.i32Id, 0, true));
        }
        // The text query is checked in both directions, since "(nodata)" is a clear sign of no
        // answer, whereas 0 or false may also be a genuine one.
        EXPECT_EQ(std::string(g_poscfg->InfoGetString(c.i32Id, 0, true)) == "(nodata)", !c.blString);
    }
    EXPECT_GT(g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, 0, true), 0);
    // A CPU index not below the count is refused for every id.
    int32_t i32Count = g_poscfg->InfoGetCpuCount();
    // Valid indexes run from 0 to the count less one, so the count itself is the first one
    // refused, and -1 is refused as well. This holds even for ids such as the system's name or its
    // memory, which do not depend on a processor.
    EXPECT_STREQ(g_poscfg->InfoGetString(OS_CFGINFO_OS_NAMESTRING, i32Count, true), "(nodata)");
    EXPECT_EQ(g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, i32Count, true), 0);
    EXPECT_EQ(g_poscfg->InfoGetLongLong(OS_CFGINFO_MEM_TOTALPHYSICAL, -1, true), 0);
    EXPECT_FALSE(g_poscfg->InfoGetBool(OS_CFGINFO_CPU_IS_FPU, i32Count, true));
}
} // namespace
