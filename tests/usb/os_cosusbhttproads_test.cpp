// The HTTP channel's threads on both roads against the same fake scanner
// API: from the start through settings and registration to a button pressed
// on the scanner that ends in the ".events" file with its program; the
// sequence number carried into the next poll; refused and broken frames on
// the USB road.
#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "os_platclock.h"
#include "tqv_devicelisttext.h"
#include "tqv_fakescannerapi.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
// Short waits: the poll's server time-out of 1 s and short cool-downs (the
// sleep divisor is left alone: it would shorten the client's poll time-out
// below the server's).
const char s_szTimeoutGetEvent[] = "6000";
const char s_szCoolDown[] = "200";
const char s_szSettling[] = "10";
const char s_szWaiting[] = "100";

bool WaitUntil(const std::function<bool()>& a_fn, int a_iTimeoutMs)
{
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    while (!a_fn())
    {
        if (std::chrono::steady_clock::now() > timepointEnd)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class UsbHttpRoads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        g_poscfg->Set(OS_CFGSECTION_MAIN, 106, s_szTimeoutGetEvent);
        g_poscfg->Set(OS_CFGSECTION_MAIN, 107, s_szCoolDown);
        g_poscfg->Set(OS_CFGSECTION_MAIN, 108, s_szSettling);
        g_poscfg->Set(OS_CFGSECTION_MAIN, 109, s_szWaiting);
        m_strProgram = m_tempdir.Join("scan-button");
        TqvWriteFile(m_strProgram, "#!/bin/sh\n");
        TqvWriteFile(m_tempdir.Join("test.buttons"),
                     "<ocpbuttons><displaystring>desk</displaystring><securitypin>55501</securitypin><button>"
                     "<buttonnumber>2</buttonnumber><text>Scan</text><papersource>adf</papersource>"
                     "<program>" + m_strProgram + "</program></button></ocpbuttons>");
    }
    void TearDown() override
    {
        OsServicesStop();
    }

    // Runs the whole road: start, registration, one button event, stop.
    void ButtonPressReachesTheEventsFile(TqvFakeScannerApi* a_pfake)
    {
        TqvLogCapture logcapture(0x1);
        auto pchannel = std::make_unique<COsUsbHttp>(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
        pchannel->MonitorUserChanged("true", "1", "alice");
        ASSERT_TRUE(pchannel->MonitorStart(nullptr));
        ASSERT_TRUE(a_pfake->WaitFor("POST api/scanner/event", 1, 20000)) << a_pfake->Log();
        ASSERT_TRUE(a_pfake->WaitFor("GET api/scanner/event?PCID=", 1, 20000)) << a_pfake->Log();
        // The settings were asked for and kept.
        EXPECT_FALSE(TqvReadFile(m_tempdir.Join("test.inquiry")).empty());

        ASSERT_TRUE(a_pfake->PushEvent(R"({"EventSeqNum":"7","Event":"2","program":"/bin/evil"})"));
        const std::string strEvents = m_tempdir.Join("test.events");
        ASSERT_TRUE(WaitUntil([&] { return TqvReadFile(strEvents).find("\"Event\":\"2\"") != std::string::npos; },
                              20000));
        const std::string strText = TqvReadFile(strEvents);
        EXPECT_NE(strText.find("\"username\":\"alice\",\"program\":\"" + m_strProgram + "\",\"EventSeqNum\":\"7\""),
                  std::string::npos)
            << strText;
        EXPECT_EQ(strText.find("/bin/evil"), std::string::npos) << strText;
        // Only this account may write the file its reader acts on.
        struct stat st{};
        ASSERT_EQ(stat(strEvents.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0022, 0u);
        // The next poll carries the sequence number.
        EXPECT_TRUE(a_pfake->WaitFor("GET api/scanner/event?PCID=" + std::string(pchannel->m_szPcid) +
                                         "&EventSeqNum=7&",
                                     1, 20000))
            << a_pfake->Log();

        // A request from another thread while the poll runs.
        char* szReply = nullptr;
        int32_t i32Status = 0;
        ASSERT_EQ(pchannel->WriteRead("GET", "api/config/settings", nullptr, 0, &szReply, nullptr, 10000, 0,
                                      &i32Status),
                  OS_STS_SUCCESS);
        ASSERT_NE(szReply, nullptr);
        EXPECT_NE(std::string(szReply).find("SN1"), std::string::npos);
        OS_MEM_FREE(szReply);

        pchannel->MonitorStop();
        EXPECT_TRUE(a_pfake->WaitFor("DELETE api/scanner/event?PCID=", 1, 5000));
        EXPECT_FALSE(logcapture.Contains("55501")) << "the PIN was logged";
    }

    TqvTempDir m_tempdir;
    std::string m_strProgram;
};

TEST_F(UsbHttpRoads, UsbButtonPressReachesTheEventsFile)
{
    TqvFakeScannerApi fake(true);
    ASSERT_NE(fake.Port(), 0);
    TqvFakeScannerUsb fakescannerusb(fake.UsbFd());
    TqvListDevice device("usb", "models", "S100", 0x4a9, 0x1234);
    device.strDevicefilename = "\\\\.\\Usbscan1001";
    TqvWriteFile(m_tempdir.Join("pnp.list"), TqvDeviceList({device}));
    ButtonPressReachesTheEventsFile(&fake);
}

TEST_F(UsbHttpRoads, NetworkButtonPressReachesTheEventsFile)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root: the fake scanner listens on port 80 of a loopback address";
    }
    // A loopback address of this process's own, so parallel tests never meet.
    const std::string strAddress = "127.77." + std::to_string((getpid() >> 8) & 0xff) + "." +
                                   std::to_string((getpid() & 0xff) | 1);
    TqvFakeScannerApi fake(false, strAddress, 80);
    ASSERT_NE(fake.Port(), 0);
    TqvListDevice device("ether", "models", "S100", 0x4a9, 0x1234);
    device.strIpv4 = strAddress;
    TqvWriteFile(m_tempdir.Join("pnp.list"), TqvDeviceList({device}));
    ButtonPressReachesTheEventsFile(&fake);
}

// Reading reply frames: broken lengths end the read with 1 before any
// memory is taken; frames of another type are passed over; refusals map to
// their statuses.
TEST_F(UsbHttpRoads, UsbReplyFramesAreCheckedBeforeUse)
{
    struct Case
    {
        const char* szName;
        std::string strBytes;
        uint8_t u8StopOnError;
        EOSSTS eosstsExpected;
        std::string strBody;
    };
    auto Frame = [](char a_chType, const std::string& a_strText) {
        const uint32_t u32Total = static_cast<uint32_t>(a_strText.size() + 8);
        std::string str(8, '\0');
        for (int i = 0; i < 4; ++i)
        {
            str[i] = static_cast<char>((u32Total >> (8 * i)) & 0xff);
        }
        str[4] = a_chType;
        return str + a_strText;
    };
    const Case acase[] = {
        {"length 0", std::string("\0\0\0\0", 4), 0, OS_STS_FAILURE, ""},
        {"length 7", std::string("\7\0\0\0", 4), 0, OS_STS_FAILURE, ""},
        {"length 2^32 - 1", std::string("\xff\xff\xff\xff", 4), 0, OS_STS_FAILURE, ""},
        {"no body", Frame('9', "Status: 200\r\n\r\n"), 0, OS_STS_FAILURE, ""},
        {"another type first", Frame('8', "Status: 200\r\n\r\nno") + Frame('9', "Status: 200\r\n\r\nyes"), 0,
         OS_STS_SUCCESS, "yes"},
        {"busy", Frame('9', "Status: 429\r\n\r\n{}"), 0, OS_STS_NODATA, ""},
        {"refused", Frame('9', "Status: 403\r\n\r\n{}"), 0, OS_STS_NOTOWNER, ""},
        {"error with stop-on-error", Frame('9', "Status: 500\r\n\r\n{}"), 1, OS_STS_FAILURE, ""},
        {"408 without stop-on-error waits on", Frame('9', "Status: 408\r\n\r\n{}"), 0, OS_STS_TIMEOUT, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvFakeScannerApi fake(true);
        ASSERT_NE(fake.Port(), 0);
        TqvFakeScannerUsb fakescannerusb(fake.UsbFd());
        COsUsbHttp channel(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
        ASSERT_EQ(channel.UsbOpen(), OS_STS_SUCCESS);
        ASSERT_TRUE(fake.RawFrame(c.strBytes));
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        EXPECT_EQ(channel.MonitorUsbRead(&szReply, &u32Reply, 300, '9', c.u8StopOnError, nullptr), c.eosstsExpected);
        EXPECT_EQ(szReply ? std::string(szReply) : std::string(), c.strBody);
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
        channel.UsbClose();
    }
}
} // namespace
