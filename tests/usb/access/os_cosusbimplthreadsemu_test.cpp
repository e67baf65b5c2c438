// The device threads of an opened USB device against emulated scanners
// (tests/support/tqv_usbemu.h), through the real find and open: unplugging
// the scanner reaches the connection callback as "removed" while the
// interrupt request waits for the device's return; a callback on the
// interrupt thread may close the device; the image-acquisition variant of
// the presence thread publishes the device in pnp.list while it is online
// and withdraws it when the host asks for offline.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"
#include "os_costhread.h"
#include "os_platregistry.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"
#include "tqv_usbemudevicetest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// What the callbacks saw, in order: kind-1 data and kind-2 states.
struct Events
{
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::vector<uint8_t>> vvu8Data;
    std::vector<uint32_t> vu32States;
    std::vector<EOSSTS> veosstsDuringClose;
    // Run on the callback's thread after recording (the record at hand).
    std::function<void(OsUsbCallback*)> fnOnData;

    bool WaitData(size_t a_sizetCount, int a_iMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(a_iMs), [&] { return vvu8Data.size() >= a_sizetCount; });
    }
    bool WaitStates(size_t a_sizetCount, int a_iMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(a_iMs),
                             [&] { return vu32States.size() >= a_sizetCount; });
    }
    std::vector<uint32_t> States()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vu32States;
    }
};

EOSSTS OnData(OsUsbCallback* a_posusbcallback)
{
    Events* pevents = static_cast<Events*>(a_posusbcallback->pvArg);
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_posusbcallback->osusbinterrupt.pvData);
    {
        std::lock_guard<std::mutex> lock(pevents->mutex);
        pevents->vvu8Data.emplace_back(pu8, pu8 + (pu8 ? a_posusbcallback->ulTransferred : 0));
    }
    pevents->cond.notify_all();
    if (pevents->fnOnData)
    {
        pevents->fnOnData(a_posusbcallback);
    }
    return OS_STS_SUCCESS;
}

EOSSTS OnConnection(OsUsbCallback* a_posusbcallback)
{
    Events* pevents = static_cast<Events*>(a_posusbcallback->pvArg);
    {
        std::lock_guard<std::mutex> lock(pevents->mutex);
        pevents->vu32States.push_back(a_posusbcallback->eosusbconnection);
    }
    pevents->cond.notify_all();
    return OS_STS_SUCCESS;
}

class UsbEmuDeviceThreads : public TqvUsbEmuDeviceTest
{
protected:
    UsbEmuDeviceThreads() : TqvUsbEmuDeviceTest("THR1") {}
    // A device object that found the scanner and opened it with bulk in 1,
    // bulk out 2 and, unless the caller is a WIA driver, an interrupt line on
    // 3; the callbacks are registered before the open.
    void Open(Events* a_pevents, bool a_blWia)
    {
        OpenFound(a_blWia, [&](COsUsb* a_posusb) {
            ASSERT_EQ(a_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OnData, a_pevents),
                      OS_STS_SUCCESS);
            ASSERT_EQ(a_posusb->RegisterCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, OnConnection, a_pevents),
                      OS_STS_SUCCESS);
        });
        if (HasFatalFailure())
        {
            return;
        }
        m_pimpl = m_posusb->m_posusbimpl;
        ASSERT_NE(m_pimpl->m_posthreadUsbMonitor, nullptr) << "the presence thread runs";
    }
    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvData, uint32_t a_u32Size)
    {
        uint32_t u32Returned = 0;
        return m_pimpl->IoctlUsb(a_i32Kind, nullptr, 0, a_pvData, a_u32Size, &u32Returned, 0, -1);
    }
    int32_t Link() { return OsUsbLinkState(m_pimpl->m_posusbinfo); }
    // Serial numbers in pnp.list now, as another process's object reads
    // them: a new object each time, since an object answers from the image
    // of the list it read when it took its handle.
    static std::string PnpListSerials()
    {
        COsUsb osusbOther(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
        char sz[4096] = {};
        EXPECT_EQ(osusbOther.PnpListGetSerialNumbers(sz, sizeof sz), OS_STS_SUCCESS);
        std::string str;
        for (const char* p = sz; *p; p += std::strlen(p) + 1)
        {
            str += std::string(str.empty() ? "" : " ") + p;
        }
        return str;
    }
    static bool Eventually(const std::function<bool()>& a_fn, int a_iMs)
    {
        const auto tp = std::chrono::steady_clock::now();
        while (!a_fn())
        {
            if (TqvMsSince(tp) > a_iMs)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    COsUsbImpl* m_pimpl = nullptr;
};
} // namespace

TEST_F(UsbEmuDeviceThreads, UnplugReportsRemovedAndKeepsTheInterruptRequestForTheReturn)
{
    Events events;
    Open(&events, false);
    ASSERT_NE(m_pimpl->m_posthreadInterrupt, nullptr);
    uint8_t au8[8];
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    m_pscanner->SendInterrupt({0x10, 0x20});
    ASSERT_TRUE(events.WaitData(1, 5000));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.vvu8Data.back(), (std::vector<uint8_t>{0x10, 0x20}));
    }

    TqvLogCapture logcapture(1);
    m_pbench->Unplug(m_pscanner);
    ASSERT_TRUE(events.WaitStates(1, 5000)) << logcapture.Text();
    EXPECT_EQ(events.States(), std::vector<uint32_t>{2});
    EXPECT_EQ(Link(), 2);
    EXPECT_EQ(m_pimpl->m_blDeviceReady.load(), 0);
    EXPECT_TRUE(m_pimpl->m_blInterruptAccepted.load()) << "the request outlives the device's absence";
    // The thread logs its offline wait once its request has returned, which
    // may be after the removal reached the callback.
    EXPECT_TRUE(logcapture.WaitFor("usb>>> InterruptThread offline...", 5000)) << logcapture.Text();
    EXPECT_EQ(m_pimpl->m_lIsOpen.load(), 1) << "closed for a reconnection only";

    // During and after the complete close no callback is called.
    m_posusb->Close(0, __FILE__, __LINE__);
    OsUsbCallback osusbcallback{};
    osusbcallback.pvArg = &events;
    EXPECT_EQ(m_pimpl->InvokeCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback),
              OS_STS_DISCONNECTED);
    EXPECT_EQ(events.States(), std::vector<uint32_t>{2});
}

// Unplug and plug in again while the interrupt request waits: removed,
// then added once the presence thread finds the scanner back (the lock
// the device kept while away stays its only reference); the request
// resumes on the new device once the client says it is ready.
TEST_F(UsbEmuDeviceThreads, ReplugReportsAddedAndTheInterruptWaitResumesWhenReady)
{
    Events events;
    Open(&events, false);
    uint8_t au8[8];
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    ASSERT_EQ(m_pimpl->IsDeviceLocked(), 1);
    TqvLogCapture logcapture(1);
    m_pbench->Unplug(m_pscanner);
    ASSERT_TRUE(events.WaitStates(1, 5000)) << logcapture.Text();
    m_pscanner = m_pbench->Replug(m_pscanner);
    ASSERT_TRUE(events.WaitStates(2, 10000)) << "the return was not seen\n" << logcapture.Text();
    EXPECT_EQ(events.States(), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(Link(), 1);
    EXPECT_EQ(m_pimpl->IsDeviceLocked(), 1) << "one reference, as after the first open";
    EXPECT_TRUE(logcapture.Contains("usb>>> Online reports true...")) << logcapture.Text();

    // Until the client is ready the thread keeps waiting offline.
    m_pscanner->SendInterrupt({0x31});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(events.vvu8Data.size(), 0u) << "the wait resumed before DeviceIsReady";
    ASSERT_EQ(m_posusb->DeviceIsReady(), OS_STS_SUCCESS);
    ASSERT_TRUE(events.WaitData(1, 5000)) << logcapture.Text();
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.vvu8Data.back(), std::vector<uint8_t>{0x31});
    }
    EXPECT_TRUE(logcapture.Contains("usb>>> InterruptThread online again...1")) << logcapture.Text();
    m_posusb->Close(0, __FILE__, __LINE__);
    EXPECT_EQ(m_pimpl->IsDeviceLocked(), 0);
}

// A client that closes the device from its interrupt callback: the close
// runs on the interrupt thread itself and neither waits for that thread nor
// for itself; the thread ends afterwards without touching the device.
TEST_F(UsbEmuDeviceThreads, InterruptCallbackMayCloseTheDevice)
{
    Events events;
    std::atomic<bool> blClosed{false};
    events.fnOnData = [&](OsUsbCallback* a_posusbcallback)
    {
        a_posusbcallback->posusb->Close(0, __FILE__, __LINE__);
        blClosed = true;
    };
    Open(&events, false);
    uint8_t au8[8];
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    TqvLogCapture logcapture(1);
    m_pscanner->SendInterrupt({0x42});
    ASSERT_TRUE(Eventually([&] { return blClosed.load(); }, 10000)) << "the close from the callback hangs\n"
                                                                      << logcapture.Text();
    EXPECT_EQ(m_pimpl->m_lIsOpen.load(), 0);
    EXPECT_EQ(m_pimpl->m_posthreadInterrupt, nullptr);
    EXPECT_EQ(m_pimpl->m_posthreadUsbMonitor, nullptr);
    ASSERT_TRUE(Eventually([&] { return !m_pimpl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT].load(); }, 5000))
        << "the interrupt thread did not end after the close";
    EXPECT_EQ(events.vvu8Data.size(), 1u);
    EXPECT_TRUE(events.States().empty()) << "a close is no removal";
}

// The image-acquisition driver's presence thread: the device's entry is in
// pnp.list while it is online; asked to go offline it closes for a
// reconnection, reports the removal and withdraws the entry.
TEST_F(UsbEmuDeviceThreads, WiaPresencePublishesWhileOnlineAndWithdrawsWhenAskedOffline)
{
    Events events;
    Open(&events, true);
    TqvLogCapture logcapture(1);
    ASSERT_TRUE(Eventually([&] { return PnpListSerials() == "THR1"; }, 5000)) << PnpListSerials() << logcapture.Text();

    ASSERT_EQ(m_posusb->SetConnection(2), OS_STS_SUCCESS);
    ASSERT_TRUE(events.WaitStates(1, 5000));
    EXPECT_EQ(events.States(), std::vector<uint32_t>{2});
    EXPECT_EQ(Link(), 2);
    EXPECT_TRUE(Eventually([&] { return PnpListSerials().empty(); }, 5000)) << PnpListSerials();
    m_posusb->Close(0, __FILE__, __LINE__);
    EXPECT_TRUE(PnpListSerials().empty()) << PnpListSerials();
}
