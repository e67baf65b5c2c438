// The HTTP channel's USB pipes on an emulated scanner (umockdev): frames go
// out on the bulk OUT endpoint and come back on bulk IN through the real USB
// layer and libusb. On its data pipes the emulated scanner plays its bulk IN
// with the bytes of the last bulk OUT reversed, so the frame written there is
// the reversed reply; on its web API pipes (0x03, 0x83) it answers the fake
// scanner API (tqv_fakescannerapi.h), so the channel's own requests, its
// replies' statuses and the whole road to the ".events" file run over them.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "tqv_devicelisttext.h"
#include "tqv_fakescannerapi.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"
#include "tqv_usbhttproad.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
std::string Reversed(std::string a_str)
{
    std::reverse(a_str.begin(), a_str.end());
    return a_str;
}

std::string ReplyFrame(char a_chType, const std::string& a_strText)
{
    const uint32_t u32Total = static_cast<uint32_t>(a_strText.size() + 8);
    std::string str(8, '\0');
    for (int i = 0; i < 4; ++i)
    {
        str[i] = static_cast<char>((u32Total >> (8 * i)) & 0xff);
    }
    str[4] = a_chType;
    return str + a_strText;
}

TEST(UsbEmuHttp, FramesTravelTheBulkPipesAndStopEndsAWait)
{
    if (!TqvUsbBench::InProcess())
    {
        GTEST_SKIP() << "runs under the umockdev preload (ctest sets it for UsbEmu* tests)";
    }
    TqvUsbBench bench;
    TqvUsbEmuScanner* pscanner = bench.Plug(TqvUsbEmuStillImage("HTTP-1"));
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        TqvTempDir tempdir;
        COsUsbHttp channel(-1, tempdir.Path().c_str(), nullptr, 0, nullptr, 0);
        SStrCpy(channel.m_osusbfind.szDevicefilename, sizeof(channel.m_osusbfind.szDevicefilename),
                pscanner->FileName().c_str());
        std::string strWhy;
        std::unique_ptr<COsUsbHttpPipes> ppipes(OsUsbHttpPipesOpen(&channel.m_osusbfind, 1, 2, &strWhy));
        ASSERT_TRUE(ppipes) << strWhy;
        channel.m_posusbhttppipes = ppipes.get();

        // A reply split over two frames of which the first is of another type.
        const std::string strFrames = ReplyFrame('8', "Status: 200\r\n\r\nnot this") +
                                      ReplyFrame('9', "HTTP/1.1 200 OK\r\nStatus: 200\r\n\r\n{\"ok\":1}");
        ASSERT_EQ(ppipes->Write(Reversed(strFrames).data(), strFrames.size(), 2000), OS_STS_SUCCESS);
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        ASSERT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, 2000, '9', 0, &i32Status), OS_STS_SUCCESS);
        ASSERT_NE(szReply, nullptr);
        EXPECT_EQ(std::string(szReply), "{\"ok\":1}");
        EXPECT_EQ(i32Status, 200);
        OS_MEM_FREE(szReply);

        // Nothing to read: the time-out, then the stop event, end the wait.
        const auto timepointStart = std::chrono::steady_clock::now();
        EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, 150, '9', 0, nullptr), OS_STS_TIMEOUT);
        EXPECT_GE(TqvMsSince(timepointStart), 140);
        channel.m_iStopFd = eventfd(1, EFD_CLOEXEC);
        ASSERT_GE(channel.m_iStopFd, 0);
        EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, -1, '9', 0, nullptr), OS_STS_CANCELLED);
        close(channel.m_iStopFd);
        channel.m_iStopFd = -1;

        // An unplugged scanner is offline.
        bench.Unplug(pscanner);
        EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, 2000, '9', 0, nullptr), OS_STS_DISCONNECTED);
        channel.m_posusbhttppipes = nullptr;
    }
    OsServicesStop();
}

// A scanner that speaks the web API on its endpoint-3 pipes, answered by the
// fake scanner API.
TqvUsbEmuSpec ApiScanner(const char* a_szSerial)
{
    TqvUsbEmuSpec spec = TqvUsbEmuStillImage(a_szSerial);
    spec.blApiPipes = true;
    return spec;
}

// The channel's pipes found by UsbOpen (endpoint 3 both ways with a test
// folder), one request frame written, its reply read back: the status of
// the reply decides how the read ends.
TEST(UsbEmuHttp, RepliesOnTheApiPipesEndTheReadByTheirStatus)
{
    if (!TqvUsbBench::InProcess())
    {
        GTEST_SKIP() << "runs under the umockdev preload (ctest sets it for UsbEmu* tests)";
    }
    TqvUsbBench bench;
    TqvUsbEmuScanner* pscanner = bench.Plug(ApiScanner("HTTP-2"));
    TqvFakeScannerApi fake(true);
    ASSERT_NE(fake.Port(), 0);
    pscanner->ServeApi(fake.UsbFd());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        TqvTempDir tempdir;
        COsUsbHttp channel(-1, tempdir.Path().c_str(), nullptr, 0, nullptr, 0);
        SStrCpy(channel.m_osusbfind.szDevicefilename, sizeof(channel.m_osusbfind.szDevicefilename),
                pscanner->FileName().c_str());
        ASSERT_EQ(channel.UsbOpen(), OS_STS_SUCCESS);

        struct Case
        {
            const char* szName;
            const char* szMethod;
            const char* szPath;
            std::vector<int> viScript; // statuses the scanner answers first
            int iRequests;
            uint8_t u8StopOnError;
            int32_t i32TimeoutMs;
            EOSSTS eosstsExpected;
            int32_t i32Status;
            const char* szBody; // a part of the reply body handed out
        };
        const Case acase[] = {
            {"settings", "GET", "api/config/settings", {}, 1, 1, 5000, OS_STS_SUCCESS, 200, "\"SerialNum\": \"SN1\""},
            {"busy", "GET", "api/config/settings", {429}, 1, 0, 5000, OS_STS_NODATA, 429, nullptr},
            {"refused", "GET", "api/config/settings", {403}, 1, 0, 5000, OS_STS_NOTOWNER, 403, nullptr},
            {"scanner time-out with stop-on-error", "GET", "api/config/settings", {408}, 1, 1, 5000, OS_STS_FAILURE,
             408, nullptr},
            {"scanner time-out reads on to the next reply", "GET", "api/config/settings", {408}, 2, 0, 5000,
             OS_STS_SUCCESS, 200, "SystemStatus"},
            {"scanner time-out and nothing after it", "GET", "api/config/settings", {408}, 1, 0, 400, OS_STS_TIMEOUT,
             408, nullptr},
            // A DELETE goes out typed '8' and its reply, typed alike, is the one awaited.
            {"delete of no registration", "DELETE", "api/scanner/event?PCID=x", {}, 1, 1, 5000, OS_STS_FAILURE, 404,
             nullptr},
        };
        for (const Case& c : acase)
        {
            SCOPED_TRACE(c.szName);
            if (!c.viScript.empty())
            {
                const std::string strPath(c.szPath);
                ASSERT_TRUE(fake.Script(std::string(c.szMethod) + " " + strPath.substr(0, strPath.find('?')), c.viScript));
            }
            std::string strFrame;
            ASSERT_TRUE(OsUsbHttpFrameBuild(&strFrame, c.szMethod, (std::string("http://usb/") + c.szPath).c_str(),
                                            nullptr, 0, 0));
            for (int i = 0; i < c.iRequests; ++i)
            {
                ASSERT_EQ(channel.m_posusbhttppipes->Write(strFrame.data(), strFrame.size(), 2000), OS_STS_SUCCESS);
            }
            char* szReply = nullptr;
            uint32_t u32Reply = 0;
            int32_t i32Status = 0;
            const char chType = c.szMethod[0] == 'D' ? '8' : '9';
            EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, c.i32TimeoutMs, chType, c.u8StopOnError, &i32Status),
                      c.eosstsExpected);
            EXPECT_EQ(i32Status, c.i32Status);
            const std::string strReply = szReply ? std::string(szReply) : std::string();
            if (c.szBody)
            {
                EXPECT_NE(strReply.find(c.szBody), std::string::npos) << strReply;
                EXPECT_EQ(u32Reply, strReply.size());
            }
            else
            {
                EXPECT_EQ(szReply, nullptr) << strReply;
            }
            if (szReply)
            {
                OS_MEM_FREE(szReply);
            }
        }
        EXPECT_EQ(fake.Bodies("GET api/config/settings").size(), 7u) << fake.Log();
        channel.UsbClose();
    }
    OsServicesStop();
    pscanner->ServeApi(-1);
}

// The channel's threads over the emulated scanner's API pipes. The bench is
// made before the services start anything of libusb.
class UsbEmuHttpRoad : public TqvUsbHttpRoad
{
protected:
    void SetUp() override
    {
        if (!TqvUsbBench::InProcess())
        {
            GTEST_SKIP() << "runs under the umockdev preload (ctest sets it for UsbEmu* tests)";
        }
        m_pbench = std::make_unique<TqvUsbBench>();
        m_pscanner = m_pbench->Plug(ApiScanner("HTTP-3"));
        TqvUsbHttpRoad::SetUp();
        TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1905);
        device.strDevicefilename = m_pscanner->FileName();
        TqvWriteFile(m_tempdir.Join("pnp.list"), TqvDeviceList({device}));
    }
    void TearDown() override
    {
        if (m_pbench)
        {
            TqvUsbHttpRoad::TearDown();
            m_pscanner->ServeApi(-1);
            m_pbench.reset();
        }
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
};

TEST_F(UsbEmuHttpRoad, ButtonPressOverTheBulkPipesReachesTheEventsFile)
{
    TqvFakeScannerApi fake(true);
    ASSERT_NE(fake.Port(), 0);
    m_pscanner->ServeApi(fake.UsbFd());
    ButtonPressReachesTheEventsFile(&fake);
}

// The status of a long-poll reply: 408 polls again without a new
// registration, 429 (busy) polls again after a cool-down, another error
// registers again first, 403 ends the polling and takes the registration
// back.
TEST_F(UsbEmuHttpRoad, TheLongPollGoesOnOrEndsByTheStatusOfItsReply)
{
    struct Case
    {
        int iStatus;
        bool blEnds;
        size_t sizetPosts; // registrations once the answer has had its effect
    };
    const Case acase[] = {{408, false, 1}, {500, false, 2}, {429, false, 1}, {403, true, 1}};
    const std::string strPoll = "GET api/scanner/event?PCID=";
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.iStatus);
        TqvFakeScannerApi fake(true);
        ASSERT_NE(fake.Port(), 0);
        ASSERT_TRUE(fake.Script("GET api/scanner/event", {c.iStatus}));
        m_pscanner->ServeApi(fake.UsbFd());
        auto pchannel = std::make_unique<COsUsbHttp>(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
        pchannel->MonitorUserChanged("true", "1", "alice");
        ASSERT_TRUE(pchannel->MonitorStart(nullptr));
        ASSERT_TRUE(fake.WaitFor(strPoll, 1, 20000)) << fake.Log();
        if (c.blEnds)
        {
            // The registration goes, and no poll follows.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const std::string strLog = fake.Log();
            EXPECT_NE(strLog.find("\"DELETE\"", strLog.find("&LP\"")), std::string::npos) << strLog;
            EXPECT_EQ(fake.Bodies(strPoll).size(), 1u) << fake.Log();
            EXPECT_EQ(fake.Bodies("POST api/scanner/event").size(), c.sizetPosts) << fake.Log();
        }
        else
        {
            ASSERT_TRUE(fake.WaitFor(strPoll, 2, 20000)) << fake.Log();
            EXPECT_EQ(fake.Bodies("POST api/scanner/event").size(), c.sizetPosts) << fake.Log();
        }
        pchannel->MonitorStop();
        pchannel.reset();
        m_pscanner->ServeApi(-1);
    }
}
} // namespace
