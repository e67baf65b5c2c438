// The one helper that turns a device's serial number into part of a lock-file
// or object name: ordinary serial numbers stay as they are, everything else is
// escaped so that no name can leave its folder and no two devices share one.
#include "os_coscfg.h"
#include "os_cosusbdevicelock.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace
{
struct NameCase
{
    const char* szSerial;
    const char* szExpected;
};

TEST(UsbLockFileName, SerialNumbersBecomeOneSafePart)
{
    const NameCase aCase[] = {
        {"S123", "S123"},                    // ordinary serial numbers unchanged
        {"AB-12_cd", "AB-12_cd"},            // "-" and "_" are kept
        {"", ""},                            // no serial number
        {"a/b", "a%2Fb"},                    // a separator cannot reach the path
        {"..", "%2E%2E"},                    // nor a parent reference
        {"../../etc/x", "%2E%2E%2F%2E%2E%2Fetc%2Fx"},
        {"a\\b", "a%5Cb"},
        {"50%", "50%25"},                    // the escape character itself is escaped
        {"S N", "S%20N"},
        {"\xC3\xA9", "%C3%A9"},              // bytes above 127
        {"x\ty", "x%09y"},
    };
    for (const NameCase& namecase : aCase)
    {
        char szOut[256];
        ASSERT_TRUE(OsUsbSerialNumberForName(namecase.szSerial, szOut, sizeof(szOut))) << namecase.szSerial;
        EXPECT_STREQ(szOut, namecase.szExpected) << namecase.szSerial;
        EXPECT_EQ(std::strchr(szOut, '/'), nullptr);
    }
    char szOut[8];
    ASSERT_TRUE(OsUsbSerialNumberForName(nullptr, szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "");
}

TEST(UsbLockFileName, DifferentSerialNumbersNeverShareAName)
{
    // Pairs a lossy mapping (such as "every other byte becomes '_'") would merge.
    const char* aszSerial[] = {"a/b", "a_b", "a%2Fb", "a.b", "a%2Eb", "a b", "a%20b", "a-b"};
    std::set<std::string> setName;
    for (const char* szSerial : aszSerial)
    {
        char szName[256];
        ASSERT_TRUE(OsUsbLockFileName(0x1a2b, 0x3c4d, szSerial, szName, sizeof(szName)));
        setName.insert(szName);
    }
    EXPECT_EQ(setName.size(), std::size(aszSerial));
}

TEST(UsbLockFileName, TheNameTakesTheLowSixteenBitsOfTheIds)
{
    char szName[64];
    ASSERT_TRUE(OsUsbLockFileName(0x1a2b, 0x3c4d, "S123", szName, sizeof(szName)));
    EXPECT_STREQ(szName, "usb1a2b3c4dS123.lock");
    ASSERT_TRUE(OsUsbLockFileName(0x51a2b, 0xf0003c4d, "", szName, sizeof(szName)));
    EXPECT_STREQ(szName, "usb1a2b3c4d.lock");
    ASSERT_TRUE(OsUsbLockFileName(0x4a9, 0x1906, "x/y", szName, sizeof(szName)));
    EXPECT_STREQ(szName, "usb04a91906x%2Fy.lock");
}

TEST(UsbLockFileName, AResultThatDoesNotFitIsRefusedWhole)
{
    char szOut[6];
    std::memset(szOut, 'z', sizeof(szOut));
    EXPECT_TRUE(OsUsbSerialNumberForName("abcde", szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "abcde");
    EXPECT_FALSE(OsUsbSerialNumberForName("abcdef", szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "");
    EXPECT_FALSE(OsUsbSerialNumberForName("abc/", szOut, sizeof(szOut))) << "an escape is never cut in two";
    EXPECT_STREQ(szOut, "");
    char szName[20];
    EXPECT_FALSE(OsUsbLockFileName(1, 2, "0123456789", szName, sizeof(szName)));
    EXPECT_STREQ(szName, "");
    // The longest serial number a record holds, every byte escaped, still fits.
    std::string strLong(63, '/');
    char szLong[256];
    ASSERT_TRUE(OsUsbLockFileName(1, 2, strLong.c_str(), szLong, sizeof(szLong)));
    EXPECT_EQ(std::strlen(szLong), 3 + 8 + 63 * 3 + 5);
}

TEST(UsbLockFileName, TheProbesLockFileStaysInTheCommonFolder)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    TqvTempDir tempdir;
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, tempdir.Path().c_str());
    OsUsbFind osusbfind = {};
    osusbfind.lVid = 0x04a9;
    osusbfind.lPid = 0x1906;
    std::strcpy(osusbfind.szSerialNumber, "../../victim");
    char szPath[512];
    COsUsbDeviceLockFile::LockPath(osusbfind, szPath, sizeof(szPath));
    EXPECT_EQ(std::string(szPath), tempdir.Join("usb04a91906%2E%2E%2F%2E%2E%2Fvictim.lock"));
    {
        COsUsbDeviceLockFile lockfile;
        EXPECT_EQ(lockfile.Lock(osusbfind, 0), OS_STS_SUCCESS) << "an unusual serial number still gets its lock";
        EXPECT_TRUE(lockfile.IsDeviceLocked(osusbfind));
    }
    OsServicesStop();
}
} // namespace
