// The interrupt thread of a USB device against an emulated scanner
// (tests/support/tqv_usbemu.h): interrupt data reach the pipe's kind-1
// callback, one wait after another, until the request is cancelled; a
// request the thread cannot serve is refused. The pipes are opened by the
// fixture through the USB layer into the record, as an open leaves them.
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_costhread.h"
#include "os_platclock.h"
#include "os_platerror.h"
#include "os_platusb.h"
#include "os_platusberror.h"
#include "os_platusbevent.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"
#include "tqv_usbhandopen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// What the kind-1 callback of the interrupt pipe saw.
struct Received
{
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<OsUsbCallback> vosusbcallback;
    std::vector<std::vector<uint8_t>> vvu8;
    std::vector<std::thread::id> vid;

    bool WaitFor(size_t a_sizetCount, int a_iMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::milliseconds(a_iMs),
                             [&] { return vosusbcallback.size() >= a_sizetCount; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vosusbcallback.size();
    }
};

EOSSTS OnInterrupt(OsUsbCallback* a_posusbcallback)
{
    Received* preceived = static_cast<Received*>(a_posusbcallback->pvArg);
    {
        std::lock_guard<std::mutex> lock(preceived->mutex);
        preceived->vosusbcallback.push_back(*a_posusbcallback);
        const uint8_t* pu8 = static_cast<const uint8_t*>(a_posusbcallback->osusbinterrupt.pvData);
        preceived->vvu8.emplace_back(pu8, pu8 + (pu8 ? a_posusbcallback->ulTransferred : 0));
        preceived->vid.push_back(std::this_thread::get_id());
    }
    preceived->cond.notify_all();
    return OS_STS_SUCCESS;
}

class UsbEmuInterruptThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        m_pscanner = m_pbench->Plug(TqvUsbEmuStillImage("IRQ1"));
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                            nullptr, 0, nullptr, 0);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
        m_pimpl = m_posusb->m_posusbimpl;
        m_handopen.Attach(m_pimpl, "IRQ1");
        ASSERT_TRUE(m_handopen.OpenPipe(m_pscanner, OS_USBPIPE_CONTROL, -1));
        ASSERT_TRUE(m_handopen.OpenPipe(m_pscanner, OS_USBPIPE_INTERRUPT, TQV_USBEMU_PIPE_INTERRUPT));
        m_pimpl->m_osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe = OS_USBPIPE_INTERRUPT;
    }
    void TearDown() override
    {
        StopThread();
        OsPlatSleepSetDivisorForTest(1);
        if (m_pimpl)
        {
            TqvUsbHandOpen::Release(m_pimpl);
            m_pimpl->m_lIsOpen = 0;
            m_pimpl->m_posusbinfo = nullptr;
        }
        m_posusb.reset();
        OsServicesStop();
        m_pbench.reset();
    }
    // Starts the interrupt thread as the open does: the request block names
    // the owner and the pipe, and the opener waits for the thread to report.
    void StartThread()
    {
        m_pimpl->m_osusbinterrupt = OsUsbInterrupt{};
        m_pimpl->m_osusbinterrupt.posusb = m_posusb.get();
        m_pimpl->m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
        // A thread started before reported too: only this one's report counts.
        m_pimpl->m_blInterruptThreadUp = 0;
        m_pimpl->m_posthreadInterrupt = new COsThread();
        ASSERT_EQ(m_pimpl->m_posthreadInterrupt->Start("InterruptThread", OsUsbInterruptThreadFriend,
                                                       &m_pimpl->m_osusbinterrupt),
                  OS_STS_SUCCESS);
        for (int i = 0; i < 500 && !m_pimpl->m_blInterruptThreadUp.load(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(m_pimpl->m_blInterruptThreadUp.load());
    }
    void StopThread()
    {
        if (m_pimpl && m_pimpl->m_posthreadInterrupt)
        {
            m_pimpl->m_posthreadInterrupt->Stop(false, 10000);
            delete m_pimpl->m_posthreadInterrupt;
            m_pimpl->m_posthreadInterrupt = nullptr;
        }
    }
    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvData, uint32_t a_u32Size)
    {
        uint32_t u32Returned = 0;
        return m_pimpl->IoctlUsb(a_i32Kind, nullptr, 0, a_pvData, a_u32Size, &u32Returned, 0, -1);
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    std::unique_ptr<COsUsb> m_posusb;
    COsUsbImpl* m_pimpl = nullptr;
    OsUsbInfo m_osusbinfo;
    TqvUsbHandOpen m_handopen{&m_osusbinfo};
    Received m_received;
};
} // namespace

TEST_F(UsbEmuInterruptThread, DataReachTheCallbackUntilTheRequestIsCancelled)
{
    // The fixture's: the thread may report into it until TearDown stops it.
    Received& received = m_received;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OnInterrupt, &received),
              OS_STS_SUCCESS);
    StartThread();
    uint8_t au8[8];
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    EXPECT_TRUE(m_pimpl->m_blInterruptAccepted.load());
    EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_FAILURE) << "one request at a time";

    // Each interrupt is one callback; the wait is issued again after each.
    const std::vector<std::vector<uint8_t>> vvu8Sent = {{0x11, 0x22, 0x33}, {0x44}, {0x01, 0x02, 0x03, 0x04, 0x05}};
    for (size_t i = 0; i < vvu8Sent.size(); ++i)
    {
        m_pscanner->SendInterrupt(vvu8Sent[i]);
        ASSERT_TRUE(received.WaitFor(i + 1, 5000)) << "interrupt " << i << " did not reach the callback";
    }
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ASSERT_EQ(received.vosusbcallback.size(), vvu8Sent.size());
        for (size_t i = 0; i < vvu8Sent.size(); ++i)
        {
            const OsUsbCallback& r = received.vosusbcallback[i];
            EXPECT_EQ(received.vvu8[i], vvu8Sent[i]) << i;
            EXPECT_EQ(r.ulSize, OS_USBCALLBACK_SIZE);
            EXPECT_EQ(r.eosusbpipe, static_cast<uint32_t>(OS_USBPIPE_INTERRUPT));
            EXPECT_EQ(r.eosusbcallback, static_cast<uint32_t>(OS_USBCALLBACK_TRANSFER));
            EXPECT_EQ(r.posusb, m_posusb.get());
            EXPECT_EQ(r.ulInterruptError, 0u);
            EXPECT_EQ(r.osusbinterrupt.pvData, au8) << "the request travels with the record";
            EXPECT_EQ(r.osusbinterrupt.ulDataSize, sizeof au8);
            EXPECT_NE(received.vid[i], std::this_thread::get_id()) << "called on the interrupt thread";
        }
    }

    // A cancel ends the request: the thread sleeps, an interrupt meanwhile
    // waits in the device, and the next request takes it.
    ASSERT_EQ(Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_FALSE(m_pimpl->m_blInterruptAccepted.load()) << "the cancel returned before the thread let go";
    m_pscanner->SendInterrupt({0x77});
    EXPECT_FALSE(received.WaitFor(vvu8Sent.size() + 1, 300)) << "an interrupt was read without a request";
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    ASSERT_TRUE(received.WaitFor(vvu8Sent.size() + 1, 5000));
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.vvu8.back(), std::vector<uint8_t>{0x77});
}

// A request without a data buffer is refused by the thread (which goes back
// to sleep, and takes the next good request); the caller hears of it within
// the hand-over's bound.
TEST_F(UsbEmuInterruptThread, RequestWithoutBufferIsRefusedAndTheThreadSleepsAgain)
{
    // The fixture's: the thread may report into it until TearDown stops it.
    Received& received = m_received;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OnInterrupt, &received),
              OS_STS_SUCCESS);
    StartThread();
    OsPlatSleepSetDivisorForTest(20); // the hand-over's 5 s bound becomes 250 ms
    {
        TqvLogCapture logcapture(1);
        EXPECT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 8), OS_STS_FAILURE);
        for (int i = 0; i < 200 && m_pimpl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT].load(); ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(logcapture.Contains("usb>>> the OsUsbInterrupt structure has invalid data in it")) << logcapture.Text();
        EXPECT_FALSE(m_pimpl->m_blInterruptAccepted.load());
    }
    OsPlatSleepSetDivisorForTest(1);
    uint8_t au8[4];
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS);
    m_pscanner->PressButton();
    ASSERT_TRUE(received.WaitFor(1, 5000));
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.vvu8.back(), std::vector<uint8_t>{0x01});
}

// How the thread ends while it serves a request: a stop ends it quietly; a
// failure that is neither a time-out, a cancel nor the device's loss ends it
// with a last callback carrying the error mark.
TEST_F(UsbEmuInterruptThread, ThreadEndsOnStopQuietlyAndOnAFailureWithTheErrorMark)
{
    // The fixture's: the thread may report into it until TearDown stops it.
    Received& received = m_received;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OnInterrupt, &received),
              OS_STS_SUCCESS);
    uint8_t au8[8];
    for (bool blFailure : {false, true})
    {
        StartThread();
        COsPlatUsbErrorInjectScope scope;
        if (blFailure)
        {
            // The driver refuses the wait as not supported (status 1).
            OsPlatUsbErrorInjectForTest(OS_USBPIPE_INTERRUPT, OS_PLAT_ERROR_NOT_SUPPORTED, 1);
        }
        TqvLogCapture logcapture(1);
        ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, au8, sizeof au8), OS_STS_SUCCESS) << logcapture.Text();
        COsThread* posthread = m_pimpl->m_posthreadInterrupt;
        const auto tp = std::chrono::steady_clock::now();
        if (blFailure)
        {
            EXPECT_EQ(posthread->Wait(5000), OS_STS_SUCCESS) << "the thread did not end on the failure";
            ASSERT_TRUE(received.WaitFor(1, 1000));
            std::lock_guard<std::mutex> lock(received.mutex);
            EXPECT_EQ(received.vosusbcallback.back().ulInterruptError, 1u);
            EXPECT_EQ(received.vosusbcallback.back().eosusbpipe, static_cast<uint32_t>(OS_USBPIPE_INTERRUPT));
            EXPECT_TRUE(logcapture.Contains("usb>>> InterruptThread unknown error...1")) << logcapture.Text();
        }
        else
        {
            posthread->Stop(false, 10000);
            EXPECT_NE(posthread->IsAlive(), 2);
            EXPECT_LT(TqvMsSince(tp), 3000) << "the wait looks at its thread's command about once a second";
            EXPECT_EQ(received.Count(), 0u) << "a stop is no failure: no error callback";
        }
        EXPECT_FALSE(m_pimpl->m_blInterruptAccepted.load());
        EXPECT_FALSE(m_pimpl->m_ablInterruptRunning[OS_USBPIPE_INTERRUPT].load());
        StopThread();
    }
}
