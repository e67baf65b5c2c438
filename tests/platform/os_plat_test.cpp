// The platform layer: last error, environment, identity, known folders, module path and the clock seam.
#include "os_platclock.h"
#include "os_platenv.h"
#include "os_platerror.h"
#include "os_platfolder.h"
#include "os_platidentity.h"
#include "os_platthreadid.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace
{
TEST(PlatError, LastErrorIsPerThread)
{
    OsPlatSetLastError(5);
    // 99 tells a thread that read 0 from one that never stored anything; the join makes the value
    // ready to read here.
    uint32_t u32Other = 99;
    std::thread thread([&] { u32Other = OsPlatGetLastError(); });
    thread.join();
    EXPECT_EQ(u32Other, 0u);
    EXPECT_EQ(OsPlatGetLastError(), 5u);
}

TEST(PlatError, ErrnoMapping)
{
    struct Case
    {
        int iErrno;
        uint32_t u32Error;
    };
    // EXDEV stands for an errno without a code of its own: it comes back as the number itself with
    // OS_PLAT_ERROR_ERRNO_FLAG set.
    const Case acase[] = {
        {0, OS_PLAT_ERROR_SUCCESS},           {ENOENT, OS_PLAT_ERROR_FILE_NOT_FOUND},
        {EACCES, OS_PLAT_ERROR_ACCESS_DENIED}, {EEXIST, OS_PLAT_ERROR_ALREADY_EXISTS},
        {ENOTEMPTY, OS_PLAT_ERROR_DIR_NOT_EMPTY}, {EXDEV, OS_PLAT_ERROR_ERRNO_FLAG | EXDEV},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsPlatErrorFromErrno(c.iErrno), c.u32Error) << c.iErrno;
    }
    // No other call may come between this and the next line, since it could change errno.
    errno = ENOENT;
    OsPlatSetLastErrorFromErrno();
    EXPECT_EQ(OsPlatGetLastError(), OS_PLAT_ERROR_FILE_NOT_FOUND);
}

TEST(PlatError, KeeperRestoresTheValue)
{
    OsPlatSetLastError(7);
    {
        // Takes the 7 on construction and puts it back at the end of the block, so the 8 set in
        // between is lost.
        COsPlatLastErrorKeeper keeper;
        OsPlatSetLastError(8);
    }
    EXPECT_EQ(OsPlatGetLastError(), 7u);
}

TEST(PlatEnv, SetGetUnsetAndList)
{
    // The '=' inside the value checks that the list splits an entry at the first '=' only, giving
    // "a=b" and not "a" or "b".
    EXPECT_TRUE(OsPlatEnvSet("TQV_PLATTEST", "a=b"));
    std::string strValue;
    EXPECT_TRUE(OsPlatEnvGet("TQV_PLATTEST", &strValue));
    EXPECT_EQ(strValue, "a=b");
    bool blListed = false;
    for (const auto& pair : OsPlatEnvList())
    {
        blListed |= pair.first == "TQV_PLATTEST" && pair.second == "a=b";
    }
    EXPECT_TRUE(blListed);
    EXPECT_TRUE(OsPlatEnvUnset("TQV_PLATTEST"));
    EXPECT_FALSE(OsPlatEnvGet("TQV_PLATTEST", &strValue));
    // A name that holds '=' or is empty could not be told apart in a NAME=value entry, so both are
    // refused.
    EXPECT_FALSE(OsPlatEnvSet("BAD=NAME", "x"));
    EXPECT_FALSE(OsPlatEnvSet("", "x"));
}

TEST(PlatEnv, ConcurrentReadersAndWritersAreSafe)
{
    std::thread writer([] {
        for (int ii = 0; ii < 2000; ++ii)
        {
            OsPlatEnvSet(("TQV_RACE_" + std::to_string(ii % 50)).c_str(), std::to_string(ii).c_str());
        }
    });
    std::string strValue;
    for (int ii = 0; ii < 2000; ++ii)
    {
        // The results are not looked at: these calls only have to overlap with the writer, which
        // adds and changes variables meanwhile.
        OsPlatEnvGet("PATH", &strValue);
        OsPlatEnvList();
    }
    writer.join();
    // Every variable holds the last value the writer gave it, whole.
    for (int ii = 0; ii < 50; ++ii)
    {
        const std::string strName = "TQV_RACE_" + std::to_string(ii);
        EXPECT_TRUE(OsPlatEnvGet(strName.c_str(), &strValue)) << strName;
        // The writer's last round over the 50 names runs from 1950 to 1999, and 1950 % 50 is 0, so
        // variable ii ends with 1950 + ii.
        EXPECT_EQ(strValue, std::to_string(1950 + ii)) << strName;
        OsPlatEnvUnset(strName.c_str());
    }
}

TEST(PlatIdentity, DefaultsToWindows10WorkstationAndCanBeReplaced)
{
    OsPlatIdentity identity = OsPlatIdentityGet();
    EXPECT_EQ(identity.u32PlatformCode, 1u);
    EXPECT_EQ(identity.u32VersionCode, 18u);
    EXPECT_EQ(identity.u32ProductType, OS_PLAT_PRODUCT_WORKSTATION);
    EXPECT_EQ(identity.u32SessionId, 1u);
    EXPECT_EQ(identity.u32IntegrityLevel, OS_PLAT_INTEGRITY_MEDIUM);
    EXPECT_FALSE(identity.blServiceProcess);

    // Starting from a copy keeps the defaults in the fields that are not changed here.
    OsPlatIdentity fake = identity;
    fake.u32VersionCode = 7;
    fake.blServiceProcess = true;
    fake.blDebuggerPresent = true;
    OsPlatIdentitySetForTest(&fake);
    EXPECT_EQ(OsPlatIdentityGet().u32VersionCode, 7u);
    EXPECT_TRUE(OsPlatIdentityGet().blServiceProcess);
    EXPECT_TRUE(OsPlatIsDebuggerPresent());
    // Null brings the defaults back. The replacement is process-wide, so without this call later
    // tests would see the fake identity.
    OsPlatIdentitySetForTest(nullptr);
    EXPECT_EQ(OsPlatIdentityGet().u32VersionCode, 18u);
}

TEST(PlatFolder, CommonAppDataFollowsTheVariable)
{
    char szFolder[512];
    {
        TqvScopedEnv appdata("TQV_APPDATADIR", "/tmp/x/");
        ASSERT_TRUE(OsPlatKnownFolder(OS_PLATFOLDER_COMMONAPPDATA, szFolder, sizeof(szFolder)));
        // The trailing slash of the variable is dropped, which also keeps "Desktop" from being
        // joined with two slashes.
        EXPECT_STREQ(szFolder, "/tmp/x");
        ASSERT_TRUE(OsPlatKnownFolder(OS_PLATFOLDER_COMMONDESKTOP, szFolder, sizeof(szFolder)));
        EXPECT_STREQ(szFolder, "/tmp/x/Desktop");
    }
    {
        TqvScopedEnv appdata("TQV_APPDATADIR", nullptr);
        ASSERT_TRUE(OsPlatKnownFolder(OS_PLATFOLDER_COMMONAPPDATA, szFolder, sizeof(szFolder)));
        EXPECT_STREQ(szFolder, "/var/lib");
    }
    ASSERT_TRUE(OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szFolder, sizeof(szFolder)));
    EXPECT_STREQ(szFolder, "/usr/lib");
    // "/usr/lib" needs 9 bytes with its NUL. A failure leaves an empty string, not a cut-off path.
    EXPECT_FALSE(OsPlatKnownFolder(OS_PLATFOLDER_SYSTEM, szFolder, 4)); // does not fit
    EXPECT_STREQ(szFolder, "");
}

TEST(PlatFolder, ModulePathIsThisProgram)
{
    char szPath[4096];
    ASSERT_TRUE(OsPlatModulePath(szPath, sizeof(szPath)));
    EXPECT_NE(std::strstr(szPath, "tqv_tests"), nullptr);
    char szOf[4096];
    ASSERT_TRUE(OsPlatModulePathOf(reinterpret_cast<const void*>(&OsPlatModulePath), szOf, sizeof(szOf)));
    EXPECT_STREQ(szOf, szPath); // the library is linked statically into the program
    // getpid lies in libc's shared object, so its address must lead to that file and not to the
    // program.
    ASSERT_TRUE(OsPlatModulePathOf(reinterpret_cast<const void*>(&getpid), szOf, sizeof(szOf)));
    EXPECT_NE(std::strstr(szOf, "libc"), nullptr);
}
} // namespace

TEST(PlatThreadId, AForkedChildHasItsOwnId)
{
    // Has to run before the fork, so that the child inherits an id that is already cached; the
    // system call on the next line is the independent reference.
    uint64_t u64Parent = OsPlatThreadId();
    ASSERT_EQ(u64Parent, static_cast<uint64_t>(syscall(SYS_gettid)));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The child's only thread is the one that forked, with the id cached.
        uint64_t u64Child = OsPlatThreadId();
        // The child reports through its exit status, as a failed expectation in its copy of the
        // process would not reach the parent. _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(u64Child == static_cast<uint64_t>(syscall(SYS_gettid)) && u64Child != u64Parent ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    // The exit status below only has a meaning if the child ended by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the child answered the parent's cached thread id";
}

TEST(PlatClock, WaitsThatAreNotSleepsScaleWithTheDivisor)
{
    struct Case
    {
        uint32_t u32Divisor;
        uint32_t u32Ms;
        uint32_t u32Scaled;
    };
    // Division rounds down, so 10 / 3 gives 3, but a wait that is not zero never becomes zero: 5 /
    // 10 is raised to 1. Zero stays zero, and a divisor of 0 acts like 1.
    const Case acase[] = {
        {1, 5000, 5000}, {10, 5000, 500}, {10, 5, 1}, {10, 0, 0}, {0, 700, 700}, {3, 10, 3},
    };
    for (const Case& c : acase)
    {
        OsPlatSleepSetDivisorForTest(c.u32Divisor);
        EXPECT_EQ(OsPlatSleepScaleMs(c.u32Ms), c.u32Scaled) << c.u32Divisor << " " << c.u32Ms;
    }
    // The divisor outlives the test, so it is set back to 1. The checks above are EXPECTs, which
    // don't return early and skip this.
    OsPlatSleepSetDivisorForTest(1);
}
