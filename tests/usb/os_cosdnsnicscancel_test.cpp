// The cancel state and the wake of the adapter object's wait, from another
// thread, without any adapter socket (nothing touches a network).
#include "os_coscfg.h"
#include "os_cosdnsnics.h"
#include "os_coslnk.h"
#include "os_platclock.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
TEST(DnsNicsCancel, WakeTimeOutAndExit)
{
    COsDnsNics osdnsnics(nullptr);
    COsLnk* poslnkQueue = OsDnsDatagramQueueNew();
    ASSERT_NE(poslnkQueue, nullptr);

    // A time-out asks for an adapter update.
    EXPECT_FALSE(osdnsnics.Read(poslnkQueue, 20));
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_UPDATE);

    // Another thread's cancel ends a long wait at once, with its state.
    osdnsnics.Cancel(OSDNS_CANCEL_NONE);
    osdnsnics.CancelReset(nullptr);
    std::thread thread([&osdnsnics]() {
        OsPlatSleepMs(50);
        osdnsnics.Cancel(OSDNS_CANCEL_SCANSSID);
    });
    const int64_t i64Start = OsPlatMonotonicNs();
    EXPECT_FALSE(osdnsnics.Read(poslnkQueue, 20000));
    thread.join();
    EXPECT_LT(OsPlatMonotonicNs() - i64Start, 10000000000LL);
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_SCANSSID);
    EXPECT_TRUE(poslnkQueue->LinkIsEmpty());

    // A cancel made while nobody waits ends the next wait.
    osdnsnics.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_FALSE(osdnsnics.Read(poslnkQueue, 20000));

    // Exit is final: neither a cancel nor a time-out replaces it.
    osdnsnics.Stop(nullptr);
    osdnsnics.Cancel(OSDNS_CANCEL_UPDATE);
    osdnsnics.CancelReset(nullptr);
    EXPECT_FALSE(osdnsnics.Read(poslnkQueue, 10));
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_EXIT);
    OsDnsDatagramQueueFree(poslnkQueue);
}
// The system's notifications as update requests: which WLAN codes and
// IP-interface kinds ask for an adapter update, and that an added
// interface asks only once its delay has passed (the wait keeps the time;
// nothing sleeps on the notifying thread). Exit is never replaced.
TEST(DnsNicsCancel, NotificationsTable)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 195, "300");
    struct Case
    {
        const char* szName;
        bool blWlan;
        uint32_t u32Source;
        uint32_t u32Code; // the IP-interface kind without WLAN data
        bool blUpdate;
    };
    const Case acase[] = {
        {"ACM scan complete", true, OS_DNSWLAN_SOURCE_ACM, 7, false},
        {"ACM scan failed", true, OS_DNSWLAN_SOURCE_ACM, 8, false},
        {"ACM connection complete", true, OS_DNSWLAN_SOURCE_ACM, 10, true},
        {"ACM disconnected", true, OS_DNSWLAN_SOURCE_ACM, 21, true},
        {"ACM interface arrival", true, OS_DNSWLAN_SOURCE_ACM, 13, true},
        {"ACM interface removal", true, OS_DNSWLAN_SOURCE_ACM, 14, true},
        {"ACM network available", true, OS_DNSWLAN_SOURCE_ACM, 19, true},
        {"ACM ad-hoc state", true, OS_DNSWLAN_SOURCE_ACM, 22, true},
        {"ACM other code", true, OS_DNSWLAN_SOURCE_ACM, 9, false},
        {"MSM connected", true, OS_DNSWLAN_SOURCE_MSM, 4, true},
        {"MSM disconnected", true, OS_DNSWLAN_SOURCE_MSM, 10, true},
        {"MSM other code", true, OS_DNSWLAN_SOURCE_MSM, 5, false},
        {"other source", true, 2, 10, false},
        {"IP parameter change", false, 0, OS_DNSNICNOTIFY_PARAMETER, false},
        {"IP interface deleted", false, 0, OS_DNSNICNOTIFY_DELETED, true},
        {"IP other kind", false, 0, 7, true},
    };
    COsDnsNics osdnsnics(nullptr);
    for (const Case& c : acase)
    {
        osdnsnics.Cancel(OSDNS_CANCEL_NONE);
        osdnsnics.CancelReset(nullptr);
        OsDnsWlanNotification oswlan = {c.u32Source, c.u32Code};
        COsDnsNics::NotificationCallback(&osdnsnics, nullptr, static_cast<int32_t>(c.u32Code),
                                         c.blWlan ? &oswlan : nullptr);
        EXPECT_EQ(osdnsnics.CancelGet(nullptr), c.blUpdate ? OSDNS_CANCEL_UPDATE : OSDNS_CANCEL_NONE) << c.szName;
    }

    // An added interface: nothing at once, the wait ends with the update
    // once the 300 ms have passed (long before its own time-out).
    COsLnk* poslnkQueue = OsDnsDatagramQueueNew();
    ASSERT_NE(poslnkQueue, nullptr);
    osdnsnics.Cancel(OSDNS_CANCEL_NONE);
    osdnsnics.CancelReset(nullptr);
    const int64_t i64Start = OsPlatMonotonicNs();
    COsDnsNics::IpInterfaceChangeThunk(&osdnsnics, nullptr, OS_DNSNICNOTIFY_ADDED);
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_NONE);
    EXPECT_FALSE(osdnsnics.Read(poslnkQueue, 20000));
    const int64_t i64Waited = OsPlatMonotonicNs() - i64Start;
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_UPDATE);
    EXPECT_GE(i64Waited, 290000000LL);
    EXPECT_LT(i64Waited, 10000000000LL);

    // The exit state stays whatever comes after it.
    osdnsnics.Stop(nullptr);
    OsDnsWlanNotification oswlan = {OS_DNSWLAN_SOURCE_MSM, 4};
    COsDnsNics::NotificationCallback(&osdnsnics, nullptr, 0, &oswlan);
    COsDnsNics::IpInterfaceChangeThunk(&osdnsnics, nullptr, OS_DNSNICNOTIFY_DELETED);
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_EXIT);
    OsDnsDatagramQueueFree(poslnkQueue);
    OsServicesStop();
}
// The record list on the console only while the device layer's verbose
// switch is on.
TEST(DnsNicsCancel, DumpPrintsTheListWhileVerbose)
{
    COsDnsNics osdnsnics(nullptr);
    OsUsbVerboseSet(false);
    testing::internal::CaptureStdout();
    osdnsnics.Dump();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    OsUsbVerboseSet(true);
    testing::internal::CaptureStdout();
    osdnsnics.Dump();
    OsUsbVerboseSet(false);
    EXPECT_EQ("\r\n*** List of NICs ***\r\n*** done ***\r\n", testing::internal::GetCapturedStdout());
}
} // namespace
