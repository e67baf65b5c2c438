// Memory reports: the report's name, its sections and tables with a fixed
// clock, the page map against pages whose state the test sets up, the free
// chunks, and the report left by an allocation failure.
#include "os_cosmem.h"

#include "os_coscfg.h"
#include "os_cosmemshared.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
TEST(MemReportPath, NamesCarryTheTimeBeforeTheExtension)
{
    struct Case
    {
        const char* szDirectory;
        const char* szFile;
        const char* szExpected; // null: refused
    };
    const std::string strFull = "/var/log/" + std::string(OS_PATH_SIZE - 1 - 9, 'l');    // fills a path
    const std::string strNoRoom = "/var/log/" + std::string(OS_PATH_SIZE - 20 - 9, 'l'); // no room for the name
    const std::string strOver = "/var/log/" + std::string(OS_PATH_SIZE - 9, 'l');        // does not fit itself
    const std::string strLongName = std::string(OS_PATH_SIZE, 'n') + ".txt";
    const Case acase[] = {
        {"/var/log/tqv", "TqvMemCrash.txt", "/var/log/tqv/TqvMemCrash_140307123.txt"},
        {"/var/log/tqv", nullptr, "/var/log/tqv/TqvMem_140307123.txt"},
        {"/var/log/tqv/", "report", "/var/log/tqv/report_140307123"},
        {"/var/log/tqv", "a.b.txt", "/var/log/tqv/a.b_140307123.txt"},
        {"/var/log/tqv", "../escape.txt", nullptr},
        {"/var/log/tqv", "sub/name.txt", nullptr},
        {"", "TqvMemCrash.txt", nullptr},
        {nullptr, nullptr, nullptr},
        // Whole or refused: never the name alone, a report of the current folder.
        {strFull.c_str(), nullptr, nullptr},
        {strNoRoom.c_str(), nullptr, nullptr},
        {strOver.c_str(), nullptr, nullptr},
        {"/var/log/tqv", strLongName.c_str(), nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(std::string(c.szDirectory ? c.szDirectory : "(null)") + " " + (c.szFile ? c.szFile : "(null)"));
        char szOut[OS_PATH_SIZE] = {};
        bool bl = OsMemReportPath(c.szDirectory, c.szFile, 14, 3, 7, 123, szOut, sizeof(szOut));
        EXPECT_EQ(bl, c.szExpected != nullptr);
        if (c.szExpected)
        {
            EXPECT_STREQ(szOut, c.szExpected);
        }
    }
    char szSmall[20];
    EXPECT_FALSE(OsMemReportPath("/var/log/tqv", nullptr, 14, 3, 7, 123, szSmall, sizeof(szSmall)));
}

std::vector<std::string> Lines(const std::string& a_strText)
{
    std::vector<std::string> vstr;
    std::istringstream stream(a_strText);
    for (std::string str; std::getline(stream, str);)
    {
        vstr.push_back(str);
    }
    return vstr;
}

// The services in a scratch folder and the report's clock fixed.
class MemReport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsMemReportSetTimeForTest(m_timeFixed, 123);
    }
    void TearDown() override
    {
        OsMemReportSetTimeForTest(-1, 0);
        OsServicesStop();
    }

    std::string LogFolder() const { return g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY); }
    // "hhmmss" of the fixed time in local time.
    std::string Clock(const char* a_szFormat) const
    {
        struct tm tmLocal;
        localtime_r(&m_timeFixed, &tmLocal);
        char sz[64];
        std::strftime(sz, sizeof(sz), a_szFormat, &tmLocal);
        return sz;
    }

    TqvTempDir m_appdata;
    TqvScopedEnv m_envAppData{"TQV_APPDATADIR", m_appdata.Path().c_str()};
    const time_t m_timeFixed = 1700000000;
};

TEST_F(MemReport, ReportHasItsSectionsTablesAndPageMap)
{
    // Pages whose state the page map must show: in one 256 KiB block, pages
    // 0 and 2 written, page 1 never touched, page 3 written then read-only.
    const size_t sizetBlock = 262144;
    auto* pu8Area = static_cast<uint8_t*>(
        mmap(nullptr, 2 * sizetBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pu8Area, MAP_FAILED);
    madvise(pu8Area, 2 * sizetBlock, MADV_NOHUGEPAGE); // one huge page would make every page resident
    uint8_t* pu8Block = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(pu8Area) + sizetBlock - 1) &
                                                   ~static_cast<uintptr_t>(sizetBlock - 1));
    pu8Block[0] = 1;
    pu8Block[2 * 4096] = 1;
    pu8Block[3 * 4096] = 1;
    ASSERT_EQ(mprotect(pu8Block + 3 * 4096, 4096, PROT_READ), 0);
    // A shared view shows in upper case.
    TqvTempDir tempdir;
    const std::string strShared = tempdir.Join("view.shm");
    auto* pchView = static_cast<char*>(g_posmem->OsMemSharedAlloc(OS_SHAREDALLOC_CREATE, strShared.c_str(), 4096, 0,
                                                                  4096, OS_SHAREDLOCK_NONE, 0, __FILE_NAME__, __LINE__));
    ASSERT_NE(pchView, nullptr);
    pchView[0] = 1;

    ASSERT_EQ(g_posmem->DumpSystem("TqvMemCrash.txt"), 0);
    const std::string strPath = LogFolder() + "/TqvMemCrash_" + Clock("%H%M%S") + "123.txt";
    const std::string strText = TqvReadFile(strPath);
    ASSERT_FALSE(strText.empty()) << strPath;
    EXPECT_EQ(strText.rfind("TQV Memory Dump (" + Clock("%Y/%m/%d %H:%M:%S") + ".123)\r\n\r\n", 0), 0u);

    const std::vector<std::string> vstr = Lines(strText);
    for (const std::string& str : vstr)
    {
        ASSERT_TRUE(!str.empty() && str.back() == '\r') << "every line ends in CR LF: " << str;
    }
    auto Find = [&](const std::string& a_str, size_t a_sizetFrom) {
        for (size_t sizet = a_sizetFrom; sizet < vstr.size(); ++sizet)
        {
            if (vstr[sizet] == a_str + "\r")
            {
                return sizet;
            }
        }
        return vstr.size();
    };
    const std::string strTildes(73, '~');
    const size_t sizetFree = Find("Top 16 Largest Contiguous Free Chunks in User-Space:", 0);
    const size_t sizetUsed = Find("Top 16 Largest Contiguous Used Chunks in User-Space:", sizetFree);
    const size_t sizetDlls = Find("DLLs", sizetUsed);
    const size_t sizetKey = Find("Key", sizetDlls);
    const size_t sizetDump = Find("Memory Dump", sizetKey);
    ASSERT_LT(sizetDump, vstr.size());
    EXPECT_EQ(sizetUsed, sizetFree + 18);
    EXPECT_EQ(vstr[sizetDlls + 1], "Address    Size     Filename\r");
    EXPECT_EQ(vstr[sizetDlls + 2], strTildes + "\r");
    EXPECT_EQ(vstr[sizetDump + 1], strTildes + "\r");
    EXPECT_NE(strText.find("Application:          "), std::string::npos);
    EXPECT_NE(strText.find("\r\nPages:            "), std::string::npos);

    // Both tables: 16 lines, largest first.
    static const std::regex s_regexChunk(R"(^  ([0-9A-F]{16}):([0-9A-F]{16}) +(\d+\.\d{3}) MB\r$)");
    for (size_t sizetTable : {sizetFree, sizetUsed})
    {
        double dPrevious = 1e30;
        for (size_t sizet = sizetTable + 1; sizet <= sizetTable + 16; ++sizet)
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(vstr[sizet], match, s_regexChunk)) << vstr[sizet];
            double d = std::stod(match[3].str());
            EXPECT_LE(d, dPrevious);
            dPrevious = d;
        }
        EXPECT_EQ(vstr[sizetTable + 17], "\r");
    }
    // Modules: sorted, the C library among them.
    std::vector<std::string> vstrModules(vstr.begin() + static_cast<long>(sizetDlls) + 3,
                                         vstr.begin() + static_cast<long>(sizetKey) - 1);
    ASSERT_FALSE(vstrModules.empty());
    EXPECT_LE(vstrModules.size(), 256u);
    EXPECT_TRUE(std::is_sorted(vstrModules.begin(), vstrModules.end()));
    bool blLibc = false;
    for (const std::string& str : vstrModules)
    {
        EXPECT_TRUE(std::regex_match(str, std::regex(R"(^[0-9A-F]{16} +\d+ .*\r$)"))) << str;
        blLibc |= str.find("libc.so") != std::string::npos;
    }
    EXPECT_TRUE(blLibc);
    // The page map: 64 characters per 256 KiB block, ascending.
    char szBlock[32];
    std::snprintf(szBlock, sizeof(szBlock), "%016llX ",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pu8Block)));
    char szViewBlock[32];
    std::snprintf(szViewBlock, sizeof(szViewBlock), "%016llX ",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pchView) & ~(sizetBlock - 1)));
    std::string strBlockLine;
    std::string strViewLine;
    static const std::regex s_regexMap(R"(^([0-9A-F]{16}) ([.rwxcgRWXCG]{64})\r$)");
    unsigned long long ullPrevious = 0;
    size_t sizetMapLines = 0;
    for (size_t sizet = sizetDump + 3; sizet < vstr.size(); ++sizet)
    {
        if (vstr[sizet] == "\r")
        {
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_match(vstr[sizet], match, s_regexMap)) << vstr[sizet];
        unsigned long long ull = std::stoull(match[1].str(), nullptr, 16);
        EXPECT_EQ(ull % sizetBlock, 0u);
        EXPECT_GT(ull, ullPrevious);
        ullPrevious = ull;
        ++sizetMapLines;
        if (vstr[sizet].rfind(szBlock, 0) == 0)
        {
            strBlockLine = match[2].str();
        }
        if (vstr[sizet].rfind(szViewBlock, 0) == 0)
        {
            strViewLine = match[2].str();
        }
    }
    EXPECT_GT(sizetMapLines, 0u);
    EXPECT_EQ(strBlockLine, "w.wr" + std::string(60, '.'));
    size_t sizetViewPage = (reinterpret_cast<uintptr_t>(pchView) % sizetBlock) / 4096;
    ASSERT_EQ(strViewLine.size(), 64u);
    EXPECT_EQ(strViewLine[sizetViewPage], 'W');

    OsMemFree(pchView, __FILE_NAME__, __LINE__, OS_MEM_FLAG_VIRTUAL, 1);
    munmap(pu8Area, 2 * sizetBlock);

    // Without a name: the default name.
    ASSERT_EQ(g_posmem->DumpSystem(nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(LogFolder() + "/TqvMem_" + Clock("%H%M%S") + "123.txt"));
}

// The report's name may already name something planted in the log folder: a
// second name of a file elsewhere, or another user's file that would keep
// its owner and mode. Neither is written through.
TEST_F(MemReport, PlantedReportFileIsNotWrittenThrough)
{
    const std::string strPath = LogFolder() + "/TqvMemCrash_" + Clock("%H%M%S") + "123.txt";
    TqvTempDir tempdir;
    const std::string strElsewhere = tempdir.Join("elsewhere.txt");
    TqvWriteFile(strElsewhere, "kept as it is");
    ASSERT_EQ(link(strElsewhere.c_str(), strPath.c_str()), 0);
    EXPECT_EQ(g_posmem->DumpSystem("TqvMemCrash.txt"), 1);
    EXPECT_EQ(TqvReadFile(strElsewhere), "kept as it is");
    ASSERT_EQ(unlink(strPath.c_str()), 0);

    if (geteuid() != 0)
    {
        GTEST_SKIP() << "planting a file as another user needs root";
    }
    // The log folder open to every user, and the folders above it passable.
    for (std::filesystem::path path = std::filesystem::path(LogFolder()).parent_path();
         path.string().size() >= m_appdata.Path().size(); path = path.parent_path())
    {
        ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
    }
    ASSERT_EQ(chmod(LogFolder().c_str(), 01777), 0);
    ASSERT_EQ(TqvRunAs(TQV_UID_NOBODY, 0, [&]() {
                  TqvWriteFile(strPath, "nobody's text");
                  return chmod(strPath.c_str(), 0666);
              }),
              0);
    EXPECT_EQ(g_posmem->DumpSystem("TqvMemCrash.txt"), 1);
    EXPECT_EQ(TqvReadFile(strPath), "nobody's text");
    // This user's own file of that name is written as before.
    ASSERT_EQ(unlink(strPath.c_str()), 0);
    TqvWriteFile(strPath, "old");
    EXPECT_EQ(g_posmem->DumpSystem("TqvMemCrash.txt"), 0);
    EXPECT_EQ(TqvReadFile(strPath).rfind("TQV Memory Dump (", 0), 0u);
}

TEST_F(MemReport, FreeChunksAreTheLargestGapsFirst)
{
    TqvLogCapture logcapture;
    EXPECT_EQ(OsMemFreeChunks(nullptr), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("mem>>> a_posmemlist is null..."));
    OsMemFreeChunkList list;
    std::memset(&list, 0xA5, sizeof(list));
    ASSERT_EQ(OsMemFreeChunks(&list), OS_STS_SUCCESS);
    EXPECT_EQ(list.u64Count, 16u);
    for (uint32_t u32 = 1; u32 < 16; ++u32)
    {
        EXPECT_LE(list.au64Size[u32], list.au64Size[u32 - 1]);
    }
    // Resident pages lie inside mapped regions, so no gap between them is
    // smaller than the largest hole between the regions of the address space.
    std::istringstream stream(TqvReadFile("/proc/self/maps"));
    unsigned long long ullPreviousEnd = 0;
    unsigned long long ullHole = 0;
    for (std::string str; std::getline(stream, str);)
    {
        unsigned long long ullStart = std::stoull(str, nullptr, 16);
        unsigned long long ullEnd = std::stoull(str.substr(str.find('-') + 1), nullptr, 16);
        if (ullStart >= (1ull << 47))
        {
            break;
        }
        ullHole = std::max(ullHole, ullStart - ullPreviousEnd);
        ullPreviousEnd = ullEnd;
    }
    EXPECT_GE(list.au64Size[0], ullHole);
}

TEST_F(MemReport, AllocationFailureLeavesACrashReport)
{
    TqvLogCapture logcapture;
    // More than the machine can give: the heap refuses it.
    void* pv = OsMemAlloc(size_t{1} << 46, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1, nullptr);
    EXPECT_EQ(pv, nullptr);
    EXPECT_TRUE(std::filesystem::exists(LogFolder() + "/TqvMemCrash_" + Clock("%H%M%S") + "123.txt"));
    // The tracker lock was released again.
    void* pvSmall = OS_MEM_ALLOC(8);
    EXPECT_NE(pvSmall, nullptr);
    OS_MEM_FREE(pvSmall);
}

TEST_F(MemReport, CleanRamLogsTheFiguresAroundIt)
{
    TqvLogCapture logcapture;
    g_posmem->CleanRam();
    EXPECT_TRUE(logcapture.Contains("mem>>> CleanRam Before: FreePhysical:"));
    EXPECT_TRUE(logcapture.Contains("mem>>> CleanRam After:  FreePhysical:"));
}
} // namespace
