// The whole road of a client driving a network scanner through the public
// device object, against the fake network scanner: found in pnp.list, its
// open description loaded from text, opened (lock exchange, data
// connections in the reply's order, the interrupt thread), bulk data both
// ways, interrupt messages through the kind-1 callback, a dropped connection
// reported as removed and added again with the lock taken anew, and a close
// that gives back the lock and every connection.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimplnetconn.h"
#include "os_cosusbpnplist.h"
#include "tqv_devicelisttext.h"
#include "tqv_fakenetscanner.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t g_u32Pid = 0x1906;

// What the host's callbacks received: interrupt messages and connection states.
struct Heard
{
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::vector<uint8_t>> vvu8Interrupt;
    std::vector<uint32_t> vu32States;

    bool Wait(const std::function<bool()>& a_fn)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(20), a_fn);
    }
    std::vector<uint32_t> States()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vu32States;
    }
};

EOSSTS OnInterrupt(OsUsbCallback* a_posusbcallback)
{
    Heard* pheard = static_cast<Heard*>(a_posusbcallback->pvArg);
    const uint8_t* pu8 = static_cast<const uint8_t*>(a_posusbcallback->osusbinterrupt.pvData);
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->vvu8Interrupt.emplace_back(pu8, pu8 + (pu8 ? a_posusbcallback->ulTransferred : 0));
    }
    pheard->cond.notify_all();
    return OS_STS_SUCCESS;
}

EOSSTS OnConnection(OsUsbCallback* a_posusbcallback)
{
    Heard* pheard = static_cast<Heard*>(a_posusbcallback->pvArg);
    {
        std::lock_guard<std::mutex> lock(pheard->mutex);
        pheard->vu32States.push_back(a_posusbcallback->eosusbconnection);
    }
    pheard->cond.notify_all();
    return OS_STS_SUCCESS;
}

const char s_szOpen[] = "<osusbopen>"
                        "<pipe><eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe></pipe>"
                        "<pipe><eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe></pipe>"
                        "<pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe></pipe>"
                        "<pipe><eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe></pipe>"
                        "<pipe><eosusbpipe>OS_USBPIPE_INTERRUPT</eosusbpipe>"
                        "<flag>OS_USBPIPEFLAGS_PAUSE</flag></pipe>"
                        "</osusbopen>";

class UsbNetRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_strCommon.c_str());
        OsUsbScannerServiceModeResetForTest();
        OsUsbNetConnEchoResetForTest();
        ASSERT_TRUE(m_scanner.Start({"--pipes", "bulkin,bulkout,interrupt", "--readtimeout", "5"}));

        const TqvListDevice device = m_scanner.ListDevice("N100", 0x4a9, g_u32Pid, "ROAD1");
        m_posusbpnplist.reset(COsUsbPnpList::Create(nullptr, TqvPnpDevice(device).c_str(), nullptr));
        ASSERT_NE(m_posusbpnplist, nullptr);
    }
    void TearDown() override
    {
        m_posusb.reset();
        m_posusbpnplist.reset();
        OsUsbScannerServiceModeResetForTest();
        OsServicesStop();
    }
    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Returned)
    {
        return m_posusb->Ioctl(a_i32Kind, nullptr, 0, a_pvData, a_u32Size, a_pu32Returned, 0);
    }
    std::string LockState() { return m_scanner.Command("lock"); }

    TqvScopedEnv m_env{"TQV_FORCEPROBE", "1"}; // the slot-file probe
    TqvTempDir m_tempdir;
    const std::string m_strCommon = m_tempdir.Join("common");
    TqvFakeNetScanner m_scanner;
    std::unique_ptr<COsUsbPnpList> m_posusbpnplist;
    std::unique_ptr<COsUsb> m_posusb;
    Heard m_heard; // outlives the device object: its threads report into it
};
} // namespace

TEST_F(UsbNetRoad, FoundOpenedUsedReconnectedAndClosedThroughThePublicObject)
{
    const std::string strModels = TqvDeviceList({TqvListDevice("ether", "models", "N100", 0x4a9, g_u32Pid)});
    m_posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr,
                                        0, nullptr, 0);
    ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    ASSERT_EQ(m_posusb->Init(OS_USBWIRE_ETHER, strModels.c_str(), nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind osusbfind{};
    ASSERT_EQ(m_posusb->FindFirst(&osusbfind, "models"), OS_STS_SUCCESS);
    ASSERT_EQ(osusbfind.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_STREQ(osusbfind.szSerialNumber, "ROAD1");
    OsUsbOpen osusbopen{};
    ASSERT_EQ(m_posusb->LoadOsUsbOpen(s_szOpen, &osusbopen), OS_STS_SUCCESS);
    osusbopen.pvHandle = osusbfind.posusbinfo;
    osusbopen.ulLockTimeout = 5000;
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, OnInterrupt, &m_heard),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_posusb->RegisterCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED, OnConnection,
                                         &m_heard),
              OS_STS_SUCCESS);

    // The open: the scanner grants its lock and every data pipe is connected.
    ASSERT_EQ(m_posusb->Open(&osusbopen, 1), OS_STS_SUCCESS);
    EXPECT_EQ(TqvFakeNetScanner::Field(LockState(), "holder"), 1);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1);
    for (const char* szPipe : {"bulkin", "bulkout", "interrupt"})
    {
        EXPECT_TRUE(m_scanner.Ok(std::string("waitconns ") + szPipe + " 1 10")) << szPipe;
    }

    // Bulk data: a 100-byte write goes out as 116 bytes with its header; a
    // 3,000-byte message comes in through a 1,024-byte buffer.
    std::vector<uint8_t> vu8(1024, 0x5a);
    uint32_t u32Returned = 0;
    ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, vu8.data(), 100, &u32Returned), OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, 100u);
    ASSERT_TRUE(m_scanner.Ok("wait bulkout 1 10"));
    EXPECT_EQ(TqvFakeNetScanner::Field(m_scanner.Command("stat bulkout"), "total"), 116);
    ASSERT_TRUE(m_scanner.Ok("msg bulkin 3000"));
    for (uint32_t u32Expected : {1024u, 1024u, 952u})
    {
        ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, vu8.data(), 1024, &u32Returned), OS_STS_SUCCESS);
        EXPECT_EQ(u32Returned, u32Expected);
    }

    // Interrupt messages reach the kind-1 callback, each as it came.
    std::vector<uint8_t> vu8Interrupt(64);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_INTERRUPT, vu8Interrupt.data(), static_cast<uint32_t>(vu8Interrupt.size()),
                    &u32Returned),
              OS_STS_SUCCESS);
    ASSERT_TRUE(m_scanner.Ok("msghex interrupt 0a0b0c"));
    ASSERT_TRUE(m_scanner.Ok("msghex interrupt 11"));
    ASSERT_TRUE(m_heard.Wait([&] { return m_heard.vvu8Interrupt.size() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(m_heard.mutex);
        EXPECT_EQ(m_heard.vvu8Interrupt[0], (std::vector<uint8_t>{0x0a, 0x0b, 0x0c}));
        EXPECT_EQ(m_heard.vvu8Interrupt[1], (std::vector<uint8_t>{0x11}));
    }
    // The request ends: the thread sleeps until the next one.
    EXPECT_EQ(Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, &u32Returned), OS_STS_SUCCESS);
    for (int i = 0; i < 500 && m_posusb->m_posusbimpl->m_blInterruptAccepted.load(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(m_posusb->m_posusbimpl->m_blInterruptAccepted.load());
    EXPECT_TRUE(m_heard.States().empty());

    // The scanner drops the bulk-in connection (while no interrupt request is
    // out, whose thread would reconnect on its own): the read that finds it
    // gone fails and reports the device removed (the lock given back); the
    // next request reconnects, locking the scanner again, and reports the
    // device added; the pipes work again.
    const long long llLocksBefore = TqvFakeNetScanner::Field(LockState(), "locks");
    ASSERT_TRUE(m_scanner.Ok("drop bulkin"));
    ASSERT_TRUE(m_scanner.Ok("waitconns bulkin 0 10"));
    EXPECT_EQ(Ioctl(OS_USBIOCTL_BULKIN, vu8.data(), 1024, &u32Returned), OS_STS_DISCONNECTED);
    EXPECT_EQ(m_heard.States(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(TqvFakeNetScanner::Field(LockState(), "holder"), 0);
    ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKOUT, vu8.data(), 4, &u32Returned), OS_STS_SUCCESS);
    EXPECT_EQ(m_heard.States(), (std::vector<uint32_t>{2, 1})) << "removed, then added";
    EXPECT_GT(TqvFakeNetScanner::Field(LockState(), "locks"), llLocksBefore) << "the lock was asked for again";
    EXPECT_EQ(TqvFakeNetScanner::Field(LockState(), "holder"), 1);
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 1) << "the reconnection keeps the lock that holds its connections";
    ASSERT_TRUE(m_scanner.Ok("waitconns bulkin 1 10"));
    ASSERT_TRUE(m_scanner.Ok("msg bulkin 10"));
    ASSERT_EQ(Ioctl(OS_USBIOCTL_BULKIN, vu8.data(), 1024, &u32Returned), OS_STS_SUCCESS);
    EXPECT_EQ(u32Returned, 10u);

    // The close gives the scanner back and ends every connection.
    m_posusb->Close(0, __FILE__, __LINE__);
    EXPECT_EQ(TqvFakeNetScanner::Field(LockState(), "holder"), 0);
    for (const char* szPipe : {"bulkin", "bulkout", "interrupt", "lockout", "lockin"})
    {
        EXPECT_TRUE(m_scanner.Ok(std::string("waitconns ") + szPipe + " 0 10")) << szPipe;
    }
    EXPECT_EQ(m_posusb->IsDeviceLocked(), 0);
}
