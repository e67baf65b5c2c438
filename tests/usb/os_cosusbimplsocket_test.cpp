// I/O requests of a network device against the fake network scanner: the
// pipes' connections are made by the test (the lock's exchange is not part
// of these tests), then requests go through COsUsbImpl::IoctlSocket and the
// scanner reports what it received.
#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_costhread.h"
#include "os_cosusbimpl.h"
#include "os_platclock.h"
#include "tqv_fakenetscanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t kLockId = 0x4242;

class NetPipes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_TRUE(m_scanner.Start({"--pipes", "bulkin,bulkout,interrupt", "--echo", "off"}));
        m_osusbinfo.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        m_pimpl = std::make_unique<COsUsbImpl>(nullptr);
        m_pimpl->m_posusbinfo = &m_osusbinfo;
        m_pimpl->m_lIsOpen = 1;
        m_pimpl->m_usSocketVersion = 1;
        m_pimpl->m_ulLockId = kLockId;
        for (uint32_t& ulTimeout : m_pimpl->m_aulSocketTimeout)
        {
            ulTimeout = 10000;
        }
        ASSERT_TRUE(Connect(OS_USBPIPE_BULKIN, "bulkin"));
        ASSERT_TRUE(Connect(OS_USBPIPE_BULKOUT, "bulkout"));
    }

    void TearDown() override
    {
        if (m_pimpl)
        {
            for (int32_t i32Pipe = 1; i32Pipe < OS_USBIMPL_PIPES; ++i32Pipe)
            {
                Disconnect(i32Pipe);
            }
            m_pimpl->m_posusbinfo = nullptr;
            m_pimpl.reset();
        }
        OsServicesStop();
    }

    // A connection of the pipe to the scanner's port of that name.
    bool Connect(int32_t a_i32Pipe, const std::string& a_strPort)
    {
        Disconnect(a_i32Pipe);
        auto* possocket = new COsSocket;
        std::string strPort = std::to_string(m_scanner.Port(a_strPort));
        if (possocket->Connect("127.0.0.1", strPort.c_str(), "test", 0, 0, 5000, true) != OS_STS_SUCCESS)
        {
            delete possocket;
            return false;
        }
        m_pimpl->SocketAttach(a_i32Pipe, possocket);
        // A connection made by hand stands for a reopen: a lost one earlier
        // took the device offline.
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        return m_scanner.Ok("waitconns " + a_strPort + " 1 10");
    }

    void Disconnect(int32_t a_i32Pipe)
    {
        if (COsSocket* possocket = m_pimpl->SocketDetach(a_i32Pipe))
        {
            possocket->Close(false);
            delete possocket;
        }
    }

    EOSSTS Ioctl(int32_t a_i32Kind, void* a_pvData, uint32_t a_ulSize, uint32_t* a_pulOut, void* a_pvCommand = nullptr,
                 uint32_t a_ulCommandSize = 0, uint8_t a_blLockTraffic = 0)
    {
        return m_pimpl->IoctlSocket(a_i32Kind, a_pvCommand, a_ulCommandSize, a_pvData, a_ulSize, a_pulOut,
                                    a_blLockTraffic, 0);
    }

    static bool IsPattern(const uint8_t* a_pb, uint32_t a_ulSize, uint32_t a_ulFrom)
    {
        for (uint32_t ul = 0; ul < a_ulSize; ++ul)
        {
            if (a_pb[ul] != (a_ulFrom + ul) % 251)
            {
                return false;
            }
        }
        return true;
    }

    TqvFakeNetScanner m_scanner;
    OsUsbInfo m_osusbinfo{};
    std::unique_ptr<COsUsbImpl> m_pimpl;
};
} // namespace

TEST_F(NetPipes, WriteSendsHeaderAndData)
{
    std::vector<uint8_t> vb(100, 0x5a);
    uint32_t ulOut = 1234;
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKOUT, vb.data(), 100, &ulOut));
    EXPECT_EQ(100u, ulOut);
    ASSERT_TRUE(m_scanner.Ok("wait bulkout 1 10"));
    const std::string strStat = m_scanner.Command("stat bulkout");
    EXPECT_EQ(116, TqvFakeNetScanner::Field(strStat, "total")) << strStat;
    EXPECT_EQ(1, TqvFakeNetScanner::Field(strStat, "version"));
    EXPECT_EQ(16, TqvFakeNetScanner::Field(strStat, "hdrlen"));
    EXPECT_EQ(0, TqvFakeNetScanner::Field(strStat, "reserved"));
    EXPECT_EQ(static_cast<long long>(kLockId), TqvFakeNetScanner::Field(strStat, "lockid"));
    EXPECT_EQ(100, TqvFakeNetScanner::Field(strStat, "datalen"));
    // An empty message is a header alone.
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, &ulOut));
    EXPECT_EQ(0u, ulOut);
    ASSERT_TRUE(m_scanner.Ok("wait bulkout 2 10"));
    EXPECT_EQ(16, TqvFakeNetScanner::Field(m_scanner.Command("stat bulkout"), "total"));
}

TEST_F(NetPipes, LongMessageThroughASmallBuffer)
{
    ASSERT_TRUE(m_scanner.Ok("msg bulkin 3000"));
    ASSERT_TRUE(m_scanner.Ok("msg bulkin 10"));
    std::vector<uint8_t> vb(1024);
    const uint32_t aulExpected[] = {1024, 1024, 952};
    uint32_t ulFrom = 0;
    for (uint32_t ulExpected : aulExpected)
    {
        uint32_t ulOut = 0;
        ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 1024, &ulOut));
        EXPECT_EQ(ulExpected, ulOut);
        EXPECT_TRUE(IsPattern(vb.data(), ulOut, ulFrom));
        ulFrom += ulOut;
    }
    // The next read starts with the next message's header.
    uint32_t ulOut = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 1024, &ulOut));
    EXPECT_EQ(10u, ulOut);
    EXPECT_TRUE(IsPattern(vb.data(), 10, 0));
}

TEST_F(NetPipes, PiecesAndVariableReads)
{
    struct Case
    {
        const char* szCommand;
        int32_t i32Kind;
        uint32_t ulSize;
        uint32_t ulOut;
        uint32_t ulRest; // delivered by a following full read
    };
    const Case acase[] = {
        {"msg bulkin 40 5,11", OS_USBIOCTL_BULKIN, 64, 40, 0},                 // header in two pieces
        {"msg bulkin 300 16,100,100", OS_USBIOCTL_BULKIN, 512, 300, 0},        // data in three pieces
        {"msg bulkin 64", OS_USBIOCTL_BULKIN, 64, 64, 0},                      // exactly fills the buffer
    };
    std::vector<uint8_t> vb(4096);
    for (const Case& c : acase)
    {
        ASSERT_TRUE(m_scanner.Ok(c.szCommand));
        uint32_t ulOut = 0;
        ASSERT_EQ(OS_STS_SUCCESS, Ioctl(c.i32Kind, vb.data(), c.ulSize, &ulOut)) << c.szCommand;
        EXPECT_EQ(c.ulOut, ulOut) << c.szCommand;
        EXPECT_TRUE(IsPattern(vb.data(), ulOut, 0)) << c.szCommand;
        if (c.ulRest)
        {
            ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 4096, &ulOut)) << c.szCommand;
            EXPECT_EQ(c.ulRest, ulOut) << c.szCommand;
            EXPECT_TRUE(IsPattern(vb.data(), ulOut, c.ulOut)) << c.szCommand;
        }
        EXPECT_EQ(0, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry) << c.szCommand;
    }
}

TEST_F(NetPipes, VariableReadTakesWhatOneReadBrings)
{
    // The header and the first 500 bytes now, the rest only after the read.
    std::string strFirst = TqvFakeNetScanner::HeaderHex(3016, 1, 16, 0, 1);
    std::string strRest;
    char szByte[3];
    for (uint32_t ul = 0; ul < 3000; ++ul)
    {
        std::snprintf(szByte, sizeof(szByte), "%02x", ul % 251);
        (ul < 500 ? strFirst : strRest) += szByte;
    }
    ASSERT_TRUE(m_scanner.Ok("send bulkin " + strFirst));
    std::vector<uint8_t> vb(4096);
    uint32_t ulOut = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKINVARIABLE, vb.data(), 4096, &ulOut));
    EXPECT_EQ(500u, ulOut);
    EXPECT_TRUE(IsPattern(vb.data(), 500, 0));
    EXPECT_EQ(1, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry);
    ASSERT_TRUE(m_scanner.Ok("send bulkin " + strRest));
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 4096, &ulOut));
    EXPECT_EQ(2500u, ulOut);
    EXPECT_TRUE(IsPattern(vb.data(), 2500, 500));
    EXPECT_EQ(0, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry);
}

TEST_F(NetPipes, MalformedMessagesFailTheRead)
{
    struct Case
    {
        const char* szName;
        std::string strCommand;
        uint32_t ulOut;
    };
    const Case acase[] = {
        {"header length 8", "send bulkin " + TqvFakeNetScanner::HeaderHex(100, 1, 8, 0, 1), 0},
        {"total below the header", "send bulkin " + TqvFakeNetScanner::HeaderHex(10, 1, 16, 0, 1), 0},
        {"absurd total", "send bulkin " + TqvFakeNetScanner::HeaderHex(0xfffffff0u, 1, 16, 0, 1), 0},
        {"header cut short", "send bulkin 0102030405", 0},
        {"dropped mid-message", "dropmid bulkin 1000", 500},
    };
    std::vector<uint8_t> vb(2048);
    for (const Case& c : acase)
    {
        ASSERT_TRUE(Connect(OS_USBPIPE_BULKIN, "bulkin")) << c.szName;
        ASSERT_TRUE(m_scanner.Ok(c.strCommand)) << c.szName;
        if (c.strCommand.rfind("send", 0) == 0)
        {
            // The scanner goes quiet or away after the bad bytes.
            ASSERT_TRUE(m_scanner.Ok("drop bulkin")) << c.szName;
        }
        uint32_t ulOut = 0;
        EXPECT_EQ(OS_STS_DISCONNECTED, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 2048, &ulOut)) << c.szName;
        EXPECT_EQ(c.ulOut, ulOut) << c.szName;
        EXPECT_EQ(0, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry) << c.szName;
    }
}

TEST_F(NetPipes, SettingsAndRefusals)
{
    ASSERT_EQ(OS_STS_SUCCESS, g_poscfg->Set(OS_CFGSECTION_MAIN, 216, "1234"));
    uint32_t ulOut = 0;
    uint32_t ulCommand = 777;
    uint32_t ulOld = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, &ulOld, 4, &ulOut, &ulCommand, 4));
    EXPECT_EQ(10000u, ulOld);
    EXPECT_EQ(4u, ulOut);
    EXPECT_EQ(777u, m_pimpl->m_aulSocketTimeout[OS_USBPIPE_BULKIN]);
    // Without a command the default comes back and the old value is reported.
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, &ulOld, 4, &ulOut));
    EXPECT_EQ(777u, ulOld);
    EXPECT_EQ(1234u, m_pimpl->m_aulSocketTimeout[OS_USBPIPE_BULKIN]);

    uint32_t aulRetry[2] = {3, 9};
    uint32_t aulBack[2] = {};
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_RETRYBULKIN, aulBack, 8, &ulOut, aulRetry, 8));
    EXPECT_EQ(3u, aulBack[0]);
    EXPECT_EQ(9u, aulBack[1]);
    EXPECT_EQ(1234u, m_pimpl->m_aulSocketTimeout[OS_USBPIPE_BULKIN]) << "the second word is only kept";
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_RETRYBULKIN, aulBack, 8, &ulOut));
    EXPECT_EQ(0u, aulBack[0]);
    EXPECT_EQ(8u, ulOut);

    uint32_t ulChunk = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_GETCHUNKSIZECONTROL, &ulChunk, 4, &ulOut));
    EXPECT_EQ(4096u, ulChunk);
    uint64_t u64Chunk = 0;
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_GETCHUNKSIZEINTERRUPT, &u64Chunk, 8, &ulOut));
    EXPECT_EQ(8u, u64Chunk);
    EXPECT_EQ(8u, ulOut);
    uint32_t ulMinimum = 4000;
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_SETMINIMUMDATAXFER, &ulMinimum, 4, &ulOut));
    EXPECT_EQ(4000u, m_pimpl->m_ulMinimumDataXfer);

    struct Case
    {
        int32_t i32Kind;
        uint32_t ulSize;
        uint32_t ulCommandSize;
        EOSSTS eossts;
    };
    const Case acase[] = {
        {OS_USBIOCTL_TIMEOUTBULKOUT, 4, 3, OS_STS_FAILURE},       // command not four bytes
        {OS_USBIOCTL_TIMEOUTBULKOUT, 5, 0, OS_STS_FAILURE},       // data not four bytes
        {OS_USBIOCTL_RETRYINTERRUPT, 8, 4, OS_STS_FAILURE},
        {OS_USBIOCTL_GETCHUNKSIZECONTROL, 6, 0, OS_STS_FAILURE},
        {OS_USBIOCTL_SETMINIMUMDATAXFER, 3, 0, OS_STS_FAILURE},
        {OS_USBIOCTL_CONTROL, 4, 0, OS_STS_FAILURE},
        {OS_USBIOCTL_SCSIIN, 4, 0, OS_STS_FAILURE},
        {37, 4, 0, OS_STS_FAILURE},
        {0, 4, 0, OS_STS_FAILURE},
        {54, 4, 0, OS_STS_FAILURE},
        {OS_USBIOCTL_RESETALL, 0, 0, OS_STS_SUCCESS},
        {OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, 0, 0, OS_STS_SUCCESS}, // the bulk-out interrupt pipe's cancel
        {OS_USBIOCTL_CANCELIOBULKIN, 0, 0, OS_STS_SUCCESS},
    };
    uint8_t ab[16] = {};
    for (const Case& c : acase)
    {
        EXPECT_EQ(c.eossts, Ioctl(c.i32Kind, ab, c.ulSize, &ulOut, c.ulCommandSize ? ab : nullptr, c.ulCommandSize))
            << c.i32Kind;
    }
    // A device that is not open takes only lock traffic.
    m_pimpl->m_lIsOpen = 0;
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_BULKOUT, ab, 4, &ulOut));
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_RESETALL, nullptr, 0, &ulOut));
}

TEST_F(NetPipes, MissingConnectionIsNeverASuccess)
{
    Disconnect(OS_USBPIPE_BULKOUT);
    uint8_t ab[8] = {};
    uint32_t ulOut = 0;
    // Reopening finds no lock ports in this object: the write fails.
    EXPECT_NE(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKOUT, ab, sizeof(ab), &ulOut));
    EXPECT_EQ(0u, ulOut);
    // Lock traffic never reconnects: 1.
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_LOCKOUT, ab, sizeof(ab), &ulOut, nullptr, 0, 1));
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_LOCKIN, ab, sizeof(ab), &ulOut, nullptr, 0, 1));
    // An unlock after the lock connections went succeeds with nothing moved.
    const char szUnlock[] = "<resourceunlock><lockid>1</lockid></resourceunlock>";
    EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_LOCKOUT, const_cast<char*>(szUnlock), sizeof(szUnlock), &ulOut,
                                    nullptr, 0, 1));
    EXPECT_EQ(0u, ulOut);
}

TEST_F(NetPipes, CancelAndCloseWakeAWaitingRead)
{
    for (bool blDetach : {false, true})
    {
        ASSERT_TRUE(Connect(OS_USBPIPE_BULKIN, "bulkin"));
        std::atomic<EOSSTS> eossts{OS_STS_SUCCESS};
        std::atomic<bool> blDone{false};
        const int64_t llStart = OsPlatMonotonicNs();
        std::thread threadRead([&] {
            std::vector<uint8_t> vb(64);
            uint32_t ulOut = 0;
            eossts = Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 64, &ulOut);
            blDone = true;
        });
        OsPlatSleepMs(100);
        EXPECT_FALSE(blDone) << "the read waits for a message";
        if (blDetach)
        {
            // Closing the connection under the waiting read: the read is woken
            // and leaves before the connection goes.
            Disconnect(OS_USBPIPE_BULKIN);
        }
        else
        {
            uint32_t ulOut = 0;
            EXPECT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, &ulOut));
        }
        threadRead.join();
        EXPECT_NE(OS_STS_SUCCESS, eossts.load()) << blDetach;
        EXPECT_LT((OsPlatMonotonicNs() - llStart) / 1000000, 5000) << blDetach;
    }
}

TEST_F(NetPipes, FreeSocketsLeavesNoCarryOfAWokenRead)
{
    // 500 of 3000 data bytes arrive: the message is carried on.
    std::string strFirst = TqvFakeNetScanner::HeaderHex(3016, 1, 16, 0, 1) + std::string(1000, '7');
    ASSERT_TRUE(m_scanner.Ok("send bulkin " + strFirst));
    std::vector<uint8_t> vb(4096);
    uint32_t ulOut = 0;
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKINVARIABLE, vb.data(), 4096, &ulOut));
    ASSERT_EQ(500u, ulOut);
    ASSERT_EQ(1, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry);
    // A read waits for the rest, holding the pipe, when every connection is
    // freed: it is woken, and nothing of the closed stream is carried on to
    // the connection that comes next.
    std::thread threadRead([&] {
        uint32_t ulRead = 0;
        EXPECT_NE(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_BULKIN, vb.data(), 4096, &ulRead));
    });
    const int64_t llDeadline = OsPlatMonotonicNs() + 5000LL * 1000000;
    bool blHeld = false;
    while (!blHeld && OsPlatMonotonicNs() < llDeadline)
    {
        blHeld = !m_pimpl->m_amutexSocket[OS_USBPIPE_BULKIN].try_lock();
        if (!blHeld)
        {
            m_pimpl->m_amutexSocket[OS_USBPIPE_BULKIN].unlock();
            OsPlatSleepMs(1);
        }
    }
    EXPECT_TRUE(blHeld) << "the read never took the pipe";
    // Time for the read to take the carry and wait for the data.
    OsPlatSleepMs(50);
    m_pimpl->FreeSockets();
    threadRead.join();
    EXPECT_FALSE(m_pimpl->SocketPresent(OS_USBPIPE_BULKIN));
    EXPECT_EQ(0, m_pimpl->m_aosusbsocketcarry[OS_USBPIPE_BULKIN].blCarry);
}

namespace
{
// The thread procedure of these tests: what the device object's own thread
// procedure does for a network device, with the implementation as argument.
COsUsbImpl* s_pimplInterrupt = nullptr;
int32_t InterruptProc(COsThread* a_posthread)
{
    s_pimplInterrupt->InterruptThreadSocket(a_posthread);
    return 0;
}
} // namespace

TEST_F(NetPipes, InterruptMessagesFillTheRequestBuffer)
{
    ASSERT_TRUE(Connect(OS_USBPIPE_INTERRUPT, "interrupt"));
    uint8_t abData[8] = {};
    uint32_t ulOut = 0;
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_INTERRUPT, abData, sizeof(abData), &ulOut))
        << "no interrupt thread yet";
    s_pimplInterrupt = m_pimpl.get();
    m_pimpl->m_osusbinterrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
    auto* posthread = new COsThread;
    ASSERT_EQ(OS_STS_SUCCESS, posthread->Start("InterruptThread", InterruptProc, &m_pimpl->m_osusbinterrupt));
    m_pimpl->m_posthreadInterrupt = posthread;
    for (int i = 0; i < 1000 && !m_pimpl->m_blInterruptThreadUp; ++i)
    {
        OsPlatSleepMs(5);
    }
    ASSERT_TRUE(m_pimpl->m_blInterruptThreadUp);
    ASSERT_EQ(OS_STS_SUCCESS, Ioctl(OS_USBIOCTL_INTERRUPT, abData, sizeof(abData), &ulOut));
    EXPECT_TRUE(m_pimpl->m_blInterruptAccepted);
    // A message longer than the buffer fills it; its rest is dropped, so the
    // next message lands whole, its header in two pieces.
    ASSERT_TRUE(m_scanner.Ok("msghex interrupt 0102030405060708090a0b0c0d0e0f10"));
    ASSERT_TRUE(m_scanner.Ok("msghex interrupt aabbcc 7,9"));
    // The buffer belongs to the interrupt thread until it ends: it is read
    // only after a lost connection (while waiting for a message) ended it.
    OsPlatSleepMs(1000);
    ASSERT_TRUE(m_scanner.Ok("drop interrupt"));
    EXPECT_EQ(OS_STS_SUCCESS, posthread->Wait(10000));
    EXPECT_NE(2, posthread->IsAlive());
    EXPECT_TRUE(abData[0] == 0xaa && abData[1] == 0xbb && abData[2] == 0xcc);
    EXPECT_EQ(4, abData[3]) << "the earlier message's bytes stay past the new one";
    EXPECT_FALSE(m_pimpl->m_blInterruptAccepted);
    EXPECT_EQ(OS_STS_FAILURE, Ioctl(OS_USBIOCTL_INTERRUPT, abData, sizeof(abData), &ulOut));
    m_pimpl->m_posthreadInterrupt = nullptr;
    delete posthread;
}
