// Machine facts of the platform layer: the one-pass processor speed parse and
// the system's name, checked against fixtures and the machine's own files.
#include "os_platsysinfo.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(PlatSysInfo, ProcessorSpeedsComeFromOneCpuinfoText)
{
    struct Case
    {
        const char* szWhat;
        std::string strCpuinfo;
        // Its length doubles as the processor count given to the parser; -1 stands for a speed the
        // text doesn't tell.
        std::vector<int32_t> vi32Expected;
    };
    // The number on the processor line picks the slot, not the order of the blocks. Speeds round
    // to the nearest whole number, so 2994.374 gives 2994 and 1400.5 gives 1401.
    const Case acase[] = {
        {"every processor its own speed, rounded",
         "processor\t: 0\ncpu MHz\t\t: 2994.374\n\nprocessor\t: 1\ncpu MHz\t\t: 1400.5\n\n"
         "processor\t: 2\ncpu MHz\t\t: 3600.000\n",
         {2994, 1401, 3600}},
        {"listed out of order",
         "processor : 2\ncpu MHz : 300\nprocessor : 0\ncpu MHz : 100\nprocessor : 1\ncpu MHz : 200\n",
         {100, 200, 300}},
        {"a processor without a speed line stays unknown",
         "processor : 0\nmodel name : x\nprocessor : 1\ncpu MHz : 800\n", {-1, 800}},
        {"processors beyond the count are ignored", "processor : 0\ncpu MHz : 10\nprocessor : 5\ncpu MHz : 50\n",
         {10, -1}},
        {"a speed before any processor line belongs to none", "cpu MHz : 999\nprocessor : 1\ncpu MHz : 7\n",
         {-1, 7}},
        {"no final line feed", "processor : 0\ncpu MHz : 1234.4", {1234}},
        {"empty text", "", {-1, -1}},
    };
    for (const Case& c : acase)
    {
        // No case expects 42, so a slot the parser leaves unwritten shows up as a mismatch,
        // including one that should have become -1.
        std::vector<int32_t> vi32(c.vi32Expected.size(), 42);
        OsPlatCpuMhzFromText(c.strCpuinfo, vi32.data(), static_cast<uint32_t>(vi32.size()));
        EXPECT_EQ(vi32, c.vi32Expected) << c.szWhat;
    }
}

TEST(PlatSysInfo, EveryOnlineProcessorGetsASpeedWhereTheMachineTellsOne)
{
    uint32_t u32Count = OsPlatCpuCount();
    std::vector<int32_t> vi32Expected(u32Count);
    // The same parser run on the file's text gives the reference, so this test checks how the
    // speeds are fetched, not how they are parsed.
    OsPlatCpuMhzFromText(TqvReadFile("/proc/cpuinfo"), vi32Expected.data(), u32Count);
    std::vector<int32_t> vi32(u32Count, 42);
    OsPlatCpuMhzGet(vi32.data(), u32Count);
    for (uint32_t u32Cpu = 0; u32Cpu < u32Count; ++u32Cpu)
    {
        if (vi32Expected[u32Cpu] < 0)
        {
            continue; // no speed in /proc/cpuinfo: cpufreq's answer, or -1
        }
        // The speed moves between two reads: the same order of magnitude is enough.
        EXPECT_GT(vi32[u32Cpu], 0) << u32Cpu;
        // With 1000 expected, the two bounds let 226 to 4099 pass. The added 100 keeps the range
        // wide for very low speeds.
        EXPECT_LT(vi32[u32Cpu], vi32Expected[u32Cpu] * 4 + 100) << u32Cpu;
        EXPECT_GT(vi32[u32Cpu] * 4 + 100, vi32Expected[u32Cpu]) << u32Cpu;
    }
}

TEST(PlatSysInfo, OsNameIsThePrettyNameOfOsRelease)
{
    // python3's own reader of the file is the peer.
    TqvRunResult result = TqvRun("/usr/bin/python3",
                                 {"-c", "import platform; print(platform.freedesktop_os_release().get('PRETTY_NAME', ''))"}, {});
    // Python raises an error when it finds no os-release file, which fails the test here. A file
    // without the key prints an empty line and leads to the skip below.
    ASSERT_EQ(result.iExitCode, 0) << result.strOutput;
    // print ends its output with a line feed, which is not part of the name.
    std::string strExpected = result.strOutput.substr(0, result.strOutput.find('\n'));
    if (strExpected.empty())
    {
        GTEST_SKIP() << "this machine's os-release names no PRETTY_NAME";
    }
    EXPECT_EQ(OsPlatOsName(), strExpected);
}
} // namespace
