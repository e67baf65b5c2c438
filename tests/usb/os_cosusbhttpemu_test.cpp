// The HTTP channel's USB pipes on an emulated scanner (umockdev): frames go
// out on the bulk OUT endpoint and come back on bulk IN through the real USB
// layer and libusb. The emulated scanner plays its bulk IN with the bytes of
// the last bulk OUT reversed, so the frame written is the reversed reply.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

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
} // namespace
