#include "tqv_usbhttproad.h"

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusbhttp.h"
#include "tqv_logcapture.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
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
// The longest PIN the channel keeps (15 digits): no thread id, port, time or
// size in the log is that long, so none holds it by chance (a five-digit PIN
// once matched a thread id).
const char s_szPin[] = "907153428861530";
} // namespace

void TqvUsbHttpRoad::SetUp()
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 106, s_szTimeoutGetEvent);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 107, s_szCoolDown);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 108, s_szSettling);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 109, s_szWaiting);
    m_strProgram = m_tempdir.Join("scan-button");
    TqvWriteFile(m_strProgram, "#!/bin/sh\n");
    TqvWriteFile(m_tempdir.Join("test.buttons"),
                 "<ocpbuttons><displaystring>desk</displaystring><securitypin>" + std::string(s_szPin) +
                     "</securitypin><button><buttonnumber>2</buttonnumber><text>Scan</text>"
                     "<papersource>adf</papersource><program>" + m_strProgram + "</program></button></ocpbuttons>");
}

void TqvUsbHttpRoad::TearDown()
{
    OsServicesStop();
}

void TqvUsbHttpRoad::ButtonPressReachesTheEventsFile(TqvFakeScannerApi* a_pfake)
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
    ASSERT_TRUE(TqvWaitUntil(
        [&] { return TqvReadFile(strEvents).find("\"Event\":\"2\"") != std::string::npos; }, 20000));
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
    EXPECT_FALSE(logcapture.Contains(s_szPin)) << "the PIN was logged:\n" << logcapture.Text();
}
