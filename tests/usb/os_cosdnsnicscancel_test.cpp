// The cancel state and the wake of the adapter object's wait, from another
// thread, without any adapter socket (nothing touches a network).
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
} // namespace
