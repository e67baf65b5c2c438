// The multicast DNS socket list without a network: records carry pipe
// descriptors in place of sockets, so that a test sees which record's
// descriptors a removal closed. The group membership itself is checked in
// the namespace tests of the adapters.
#include "os_cossocketinfo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{
int64_t s_i64Now = 1000;
int64_t TestClock()
{
    return s_i64Now;
}

class SocketInfoList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        s_i64Now = 1000;
        OsNicClockSetForTest(TestClock);
    }
    void TearDown() override { OsNicClockSetForTest(nullptr); }

    // A record of an IPv4 address on the interface, with two fresh descriptors.
    static OsSocketInfo Record(uint32_t a_u32Index, uint8_t a_u8Last)
    {
        OsSocketInfo ossocketinfo;
        OsSocketInfoInit(&ossocketinfo);
        ossocketinfo.osnicaddress.lFamily = OS_NIC_FAMILY_IPV4;
        ossocketinfo.osnicaddress.ulIndex = a_u32Index;
        const uint8_t ab[4] = {169, 254, 7, a_u8Last};
        std::memcpy(OsNicIpv4(&ossocketinfo.osnicaddress), ab, 4);
        int aiFd[2];
        EXPECT_EQ(pipe2(aiFd, O_CLOEXEC), 0);
        ossocketinfo.iSocketReceive = aiFd[0];
        ossocketinfo.iSocketSend = aiFd[1];
        return ossocketinfo;
    }
    static bool IsOpen(int a_iFd) { return fcntl(a_iFd, F_GETFD) != -1; }
};

TEST_F(SocketInfoList, RemoveFindsTheAddressNotJustTheAdapter)
{
    // One adapter with two addresses: removing the second must leave the
    // first's sockets open, whichever of the two was added first.
    for (int iOrder = 0; iOrder < 2; ++iOrder)
    {
        auto plist = std::make_unique<COsSocketInfoList>();
        COsSocketInfoList& ossocketinfolist = *plist;
        OsSocketInfo ossocketinfoA = Record(7, 1);
        OsSocketInfo ossocketinfoB = Record(7, 2);
        ASSERT_TRUE(ossocketinfolist.Add(iOrder ? &ossocketinfoB : &ossocketinfoA));
        ASSERT_TRUE(ossocketinfolist.Add(iOrder ? &ossocketinfoA : &ossocketinfoB));

        OsNicAddress osnicaddressOther = ossocketinfoB.osnicaddress;
        osnicaddressOther.ulIndex = 8; // same address, other adapter: not the record
        EXPECT_FALSE(ossocketinfolist.Remove(&osnicaddressOther, false));

        EXPECT_TRUE(ossocketinfolist.Remove(&ossocketinfoB.osnicaddress, false));
        EXPECT_FALSE(IsOpen(ossocketinfoB.iSocketReceive));
        EXPECT_FALSE(IsOpen(ossocketinfoB.iSocketSend));
        EXPECT_TRUE(IsOpen(ossocketinfoA.iSocketReceive));
        EXPECT_TRUE(IsOpen(ossocketinfoA.iSocketSend));
        EXPECT_TRUE(ossocketinfolist.Find(&ossocketinfoA.osnicaddress, false, nullptr));
        EXPECT_FALSE(ossocketinfolist.Find(&ossocketinfoB.osnicaddress, false, nullptr));
        EXPECT_FALSE(ossocketinfolist.Remove(&ossocketinfoB.osnicaddress, false));

        // The cast bits go to the addressed record only.
        ossocketinfolist.SetCast(&ossocketinfoA.osnicaddress, OS_SOCKETINFO_CAST_UNICAST);
        ossocketinfolist.SetCast(&ossocketinfoA.osnicaddress, OS_SOCKETINFO_CAST_MULTICAST);
        OsSocketInfo ossocketinfoFound;
        ASSERT_TRUE(ossocketinfolist.Find(&ossocketinfoA.osnicaddress, false, &ossocketinfoFound));
        EXPECT_EQ(ossocketinfoFound.i32Cast, 3);
        // The destructor closes what is left.
        const int iFd = ossocketinfoA.iSocketReceive;
        plist.reset();
        EXPECT_FALSE(IsOpen(iFd));
    }
}

TEST_F(SocketInfoList, AgeingAndRemovalOfUnusedRecords)
{
    COsSocketInfoList ossocketinfolist;
    // Added at 1000 (old) and 1001 (4 s before the sweep at 1005).
    OsSocketInfo ossocketinfoOld1 = Record(3, 1);
    OsSocketInfo ossocketinfoOld2 = Record(4, 1);
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoOld1));
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoOld2));
    s_i64Now = 1001;
    OsSocketInfo ossocketinfoYoung = Record(5, 1);
    ASSERT_TRUE(ossocketinfolist.Add(&ossocketinfoYoung));
    s_i64Now = 1005;
    ossocketinfolist.ClearAllAdapterFound();

    struct Seen
    {
        std::vector<uint32_t> vu32Index;
        std::vector<bool> vblOpenDuringCallback;
    } seen;
    auto pfnRemoved = [](void* a_pvContext, const OsSocketInfo* a_possocketinfo)
    {
        Seen* pseen = static_cast<Seen*>(a_pvContext);
        pseen->vu32Index.push_back(a_possocketinfo->osnicaddress.ulIndex);
        pseen->vblOpenDuringCallback.push_back(fcntl(a_possocketinfo->iSocketReceive, F_GETFD) != -1);
    };
    bool blRemoved = false;
    EXPECT_TRUE(ossocketinfolist.RemoveAllUnusedAdapters(pfnRemoved, &seen, &blRemoved));
    EXPECT_TRUE(blRemoved);
    EXPECT_EQ(std::set<uint32_t>(seen.vu32Index.begin(), seen.vu32Index.end()), (std::set<uint32_t>{3, 4}));
    EXPECT_EQ(seen.vu32Index.size(), 2u);
    EXPECT_EQ(seen.vblOpenDuringCallback, (std::vector<bool>{true, true}));
    EXPECT_FALSE(IsOpen(ossocketinfoOld1.iSocketSend));
    EXPECT_FALSE(IsOpen(ossocketinfoOld2.iSocketSend));
    EXPECT_TRUE(IsOpen(ossocketinfoYoung.iSocketSend));

    // A found mark set again keeps a record; nothing to remove says so.
    ossocketinfolist.ClearAllAdapterFound(); // the young one is 4 s old: kept
    blRemoved = true;
    EXPECT_TRUE(ossocketinfolist.RemoveAllUnusedAdapters(nullptr, nullptr, &blRemoved));
    EXPECT_FALSE(blRemoved);
    s_i64Now = 1006;
    ossocketinfolist.ClearAllAdapterFound();
    EXPECT_TRUE(ossocketinfolist.Find(&ossocketinfoYoung.osnicaddress, true, nullptr)); // seen again
    EXPECT_TRUE(ossocketinfolist.RemoveAllUnusedAdapters(nullptr, nullptr, &blRemoved));
    EXPECT_FALSE(blRemoved);
    EXPECT_TRUE(IsOpen(ossocketinfoYoung.iSocketSend));
}

TEST_F(SocketInfoList, AdapterGuidFromMac)
{
    const uint8_t abMac1[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    const uint8_t abMac2[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
    const uint8_t abZero[6] = {};
    char szA[64], szB[64], szC[64], szD[64], szE[64];
    OsNicGuidFromMac(abMac1, 6, "eth0", szA, sizeof(szA));
    OsNicGuidFromMac(abMac1, 6, "eth7", szB, sizeof(szB)); // the name does not count with a MAC
    OsNicGuidFromMac(abMac2, 6, "eth0", szC, sizeof(szC));
    OsNicGuidFromMac(abZero, 6, "tun0", szD, sizeof(szD));
    OsNicGuidFromMac(abZero, 6, "tun1", szE, sizeof(szE));
    const std::regex regexGuid("\\{[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\}");
    for (const char* sz : {szA, szC, szD, szE})
    {
        EXPECT_TRUE(std::regex_match(sz, regexGuid)) << sz;
    }
    EXPECT_STREQ(szA, szB);
    EXPECT_STRNE(szA, szC);
    EXPECT_STRNE(szD, szE);
}
} // namespace
