// The HTTP channel against the fake scanner API on the network road:
// requests and statuses, the registration delete and its retries, the
// settings kept in ".inquiry" and the ".filter" refresh, the panel-button
// registration body, and event texts as the ".events" file gets them.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cossocket.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "os_platimage.h"
#include "tqv_fakescannerapi.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
// Runs python3 on the text (argv[1]) and gives what it prints.
std::string Python(const std::string& a_strCode, const std::string& a_strArg)
{
    // Code and text go as separate arguments, so the quotes and backslashes of a JSON text need no
    // escaping. The exit code isn't looked at: a script that fails shows up as output that doesn't
    // match.
    return TqvRun("/usr/bin/python3", {"-c", a_strCode, a_strArg}, {}).strOutput;
}

// Gives each test running services, a fake scanner and a channel that talks to it. The channel
// keeps its files, such as "test.inquiry" and "test.buttons", in a temporary folder of the test's
// own.
class UsbHttpNet : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // No sleep divisor: it would also shorten the requests' time-outs
        // below what the fake needs on a loaded machine.
        ASSERT_NE(m_fake.Port(), 0);
        // The -1 gives no maximum for the buttons, which the channel turns into 9. The button
        // tests below count on that number.
        m_pchannel = std::make_unique<COsUsbHttp>(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
        // The socket and the base URL are set by hand, which points the channel at the fake's
        // address.
        m_pchannel->m_possocket = new COsSocket();
        SStrCpy(m_pchannel->m_szBaseUrl, sizeof(m_pchannel->m_szBaseUrl),
                OsUsbHttpBaseUrl(m_fake.Host().c_str()).c_str());
    }
    void TearDown() override
    {
        // The channel has to go before the services stop. Left to the fixture's own destruction,
        // which runs after TearDown, it would outlive them.
        m_pchannel.reset();
        OsServicesStop();
    }
    TqvTempDir m_tempdir;
    TqvFakeScannerApi m_fake;
    std::unique_ptr<COsUsbHttp> m_pchannel;
};

// The function's result and the HTTP status are separate answers. A 403 is still a success of
// WriteRead, since a reply arrived, so callers must look at the status as well.
TEST_F(UsbHttpNet, WriteReadGivesTheReplyAndItsStatus)
{
    char* szReply = nullptr;
    uint32_t u32Reply = 0;
    int32_t i32Status = 0;
    ASSERT_EQ(m_pchannel->WriteRead("GET", "api/config/settings", nullptr, 0, &szReply, &u32Reply, 5000, 0,
                                    &i32Status),
              OS_STS_SUCCESS);
    ASSERT_NE(szReply, nullptr);
    EXPECT_EQ(i32Status, 200);
    EXPECT_EQ(u32Reply, std::strlen(szReply));
    EXPECT_NE(std::string(szReply).find("\"SerialNum\": \"SN1\""), std::string::npos) << szReply;
    // The reply is allocated by the call and belongs to the caller, who releases it with
    // OS_MEM_FREE.
    OS_MEM_FREE(szReply);

    // Scripted statuses are used up by the next matching requests, one for each. After that the
    // fake answers normally again.
    ASSERT_TRUE(m_fake.Script("GET api/config/settings", {403}));
    // A caller with no interest in the reply text may pass null for it and for its length.
    EXPECT_EQ(m_pchannel->WriteRead("GET", "api/config/settings", nullptr, 0, nullptr, nullptr, 5000, 0, &i32Status),
              OS_STS_SUCCESS);
    EXPECT_EQ(i32Status, 403);
}

// A 429 is tried again, up to ten requests in all. Other answers end the loop at once: 405 counts
// as success, 403 means the registration belongs to someone else.
TEST_F(UsbHttpNet, RegistrationDeleteRetriesWhileBusyAtMostTenTimes)
{
    struct Case
    {
        const char* szName;
        std::vector<int> viScript;
        uint8_t u8Retry;
        EOSSTS eosstsExpected;
        size_t sizetDeletes;
    };
    // Two scripted 429s and the fake's normal answer make three requests. Twelve 429s are more
    // than the loop may use, so it must stop at ten with OS_STS_NODATA.
    const Case acase[] = {
        {"busy twice, then not registered", {429, 429}, 1, OS_STS_SUCCESS, 3},
        {"refused", {403}, 1, OS_STS_NOTOWNER, 1},
        {"method not allowed ends the loop", {405}, 1, OS_STS_SUCCESS, 1},
        {"busy for ever stops after ten", std::vector<int>(12, 429), 1, OS_STS_NODATA, 10},
    };
    // The fake keeps all requests since the test began, so each row is judged by the difference
    // from the count before it.
    size_t sizetBefore = 0;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        if (!c.viScript.empty())
        {
            ASSERT_TRUE(m_fake.Script("DELETE api/scanner/event", c.viScript));
        }
        EXPECT_EQ(m_pchannel->DeleteApiScannerEvent(0, c.u8Retry), c.eosstsExpected);
        // The query carries the channel's own PCID, so a delete sent with another id, or with
        // none, wouldn't be counted.
        const size_t sizetNow = m_fake.Bodies("DELETE api/scanner/event?PCID=" + std::string(m_pchannel->m_szPcid)).size();
        EXPECT_EQ(sizetNow - sizetBefore, c.sizetDeletes);
        sizetBefore = sizetNow;
    }
    // The quick delete does not wait for the answer (100 ms): it only has to go out once.
    m_pchannel->DeleteApiScannerEvent(0, 0);
    // The request may still be on its way when the call returns, so the test waits up to five
    // seconds for one more than before.
    EXPECT_TRUE(m_fake.WaitFor("DELETE api/scanner/event", static_cast<int>(sizetBefore) + 1, 5000));
}

// Merging fills the gaps of a new status with the values of the old one, provided both describe
// the same device. With another Pid nothing of the old record may survive.
TEST(UsbHttpSettings, MergeKeepsWhatTheScannerLeftEmpty)
{
    OsWebApiSystemStatus old{};
    old.u32Vid = 0x4a9;
    old.u32Pid = 0x1234;
    old.iUsbHostConnected = 1;
    std::strcpy(old.szWifiIpAddress, "10.0.0.9");
    std::strcpy(old.szWifiEssid, "home");
    old.iWifiSignalStrength = 70;
    std::strcpy(old.szEth0IpAddress, "10.0.0.8");
    std::strcpy(old.szEth0MacAddress, "aa:bb");
    std::strcpy(old.szHostName, "oldhost");
    struct Case
    {
        const char* szName;
        uint32_t u32Pid;
        int32_t iUsb;
        const char* szWifiIp;
        const char* szHost;
        int32_t iExpectedUsb;
        const char* szExpectedWifiIp;
        const char* szExpectedEssid;
        const char* szExpectedEthMac;
        const char* szExpectedHost;
    };
    const Case acase[] = {
        {"empty values keep the old ones", 0x1234, 0, "", "", 1, "10.0.0.9", "home", "aa:bb", "oldhost"},
        {"reported values win", 0x1234, 2, "10.1.1.1", "new", 2, "10.1.1.1", "", "aa:bb", "new"},
        {"another Pid clears the old record", 0x9999, 0, "", "", 0, "", "", "", ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsWebApiSystemStatus current{};
        current.u32Vid = 0x4a9;
        current.u32Pid = c.u32Pid;
        current.iUsbHostConnected = c.iUsb;
        std::strcpy(current.szWifiIpAddress, c.szWifiIp);
        std::strcpy(current.szHostName, c.szHost);
        // The merge gets a pointer it may write through, so each row works on a copy and the
        // shared record stays as it was set up.
        OsWebApiSystemStatus oldCopy = old;
        OsWebApiSystemStatus merged{};
        OsUsbHttpMergeSettings(current, &oldCopy, &merged);
        EXPECT_EQ(merged.iUsbHostConnected, c.iExpectedUsb);
        // Neither record sets this field, yet the merged one holds 1 in each row, even after the
        // old record was cleared.
        EXPECT_EQ(merged.iEth0CarrierDetected, 1);
        EXPECT_STREQ(merged.szWifiIpAddress, c.szExpectedWifiIp);
        EXPECT_STREQ(merged.szWifiEssid, c.szExpectedEssid);
        EXPECT_STREQ(merged.szEth0MacAddress, c.szExpectedEthMac);
        EXPECT_STREQ(merged.szHostName, c.szExpectedHost);
    }
}

TEST_F(UsbHttpNet, SettingsAreKeptInTheInquiryFileAsValidJson)
{
    // A display name with a quote, a backslash and a tab: the file must stay JSON.
    ASSERT_TRUE(m_fake.SetSettings(R"({"USB_HOST_CONNECTED":"1","Vid":"0x04A9","Pid":"0x1234","SerialNum":"SN1",)"
                                   R"("HostName":"fake","WIFI_IP_ADDRESS":"10.0.0.9","WIFI_ESSID":"home",)"
                                   R"("DisplayName":"My \"big\" scanner \\ desk","UserMode":"MULTI"})"));
    // Fetches the settings, merges them with an earlier ".inquiry" file if there is one, and
    // writes the result back to it.
    ASSERT_EQ(m_pchannel->GetApiConfigSettings(0), OS_STS_SUCCESS);
    const std::string strInquiry = TqvReadFile(m_tempdir.Join("test.inquiry"));
    ASSERT_FALSE(strInquiry.empty());
    // The first 21 characters and the last one are fixed as exact bytes, the rest is checked
    // through a JSON parser.
    EXPECT_EQ(strInquiry.back(), '}');
    EXPECT_EQ(strInquiry.substr(0, 21), "{\n\t\"SystemStatus\": {\n");
    // The file holds 30 entries although the fake sent nine, so values that weren't reported are
    // written too. ETH0_CARRIER_DETECTED is one of them and comes out as 1.
    EXPECT_EQ(Python("import json,sys\nd=json.loads(sys.argv[1])['SystemStatus']\n"
                     "print(len(d), d['DisplayName'], d['ETH0_CARRIER_DETECTED'], d['Vid'], d['WIFI_ESSID'])",
                     strInquiry),
              "30 My \"big\" scanner \\ desk 1 0x04A9 home\n");
    EXPECT_STREQ(m_pchannel->m_webapistatus.szUserMode, "MULTI");

    // The scanner now leaves Wi-Fi empty: the file keeps the old values, and
    // the same identity again is no change (0).
    ASSERT_TRUE(m_fake.SetSettings(R"({"USB_HOST_CONNECTED":"1","Vid":"0x04A9","Pid":"0x1234","SerialNum":"SN1",)"
                                   R"("HostName":"fake","WIFI_IP_ADDRESS":""})"));
    ASSERT_EQ(m_pchannel->GetApiConfigSettings(0), OS_STS_SUCCESS);
    // The scanner sent an empty address and no network name at all. Both count as "not reported",
    // so both old values are still in the file.
    EXPECT_EQ(Python("import json,sys\nd=json.loads(sys.argv[1])['SystemStatus']\n"
                     "print(d['WIFI_IP_ADDRESS'], d['WIFI_ESSID'])",
                     TqvReadFile(m_tempdir.Join("test.inquiry"))),
              "10.0.0.9 home\n");
}

// A 429 is tried again, up to three requests in all. Another error status ends the call after one
// request, and its body isn't taken for settings.
TEST_F(UsbHttpNet, SettingsRetryThreeTimesWhileBusy)
{
    struct Case
    {
        const char* szName;
        std::vector<int> viScript;
        EOSSTS eosstsExpected;
        size_t sizetGets;
    };
    // An empty script leaves the fake to its normal answer. One 429 costs one extra request; three
    // use up the limit, so a fourth, which would have succeeded, is not sent.
    const Case acase[] = {
        {"a reply", {}, OS_STS_SUCCESS, 1},
        {"busy once", {429}, OS_STS_SUCCESS, 2},
        {"busy three times", {429, 429, 429}, OS_STS_FAILURE, 3},
        {"refused is never read as settings", {500}, OS_STS_FAILURE, 1},
    };
    size_t sizetBefore = 0;
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        if (!c.viScript.empty())
        {
            ASSERT_TRUE(m_fake.Script("GET api/config/settings", c.viScript));
        }
        EXPECT_EQ(m_pchannel->GetApiConfigSettings(0), c.eosstsExpected);
        // Counts the requests since the test began. The difference from the last row is what this
        // row caused.
        const size_t sizetNow = m_fake.Bodies("GET api/config/settings").size();
        EXPECT_EQ(sizetNow - sizetBefore, c.sizetGets);
        sizetBefore = sizetNow;
    }
}
// HttpTest reads the method, the address, the time-out and the body from the JSON file that the
// environment variable names, and sends that one request.
TEST_F(UsbHttpNet, TheTestRequestFileIsSentWhenTheVariableNamesOne)
{
    const std::string strFile = m_tempdir.Join("request.json");
    // The body is a JSON text inside a JSON string, so its quotes are escaped here. It must reach
    // the fake unescaped, as {"a":1}.
    TqvWriteFile(strFile, R"({"method":"POST","uri":"api/test/echo","timeout":"0","body":"{\"a\":1}"})");
    {
        TqvScopedEnv scopedenv("TQV_USBHTTPTEST", strFile.c_str());
        EXPECT_EQ(m_pchannel->HttpTest(), OS_STS_SUCCESS);
    }
    const std::vector<std::string> vstrBodies = m_fake.Bodies("POST api/test/echo");
    ASSERT_EQ(vstrBodies.size(), 1u);
    EXPECT_EQ(vstrBodies[0], "{\"a\":1}");
    // The variable is set but its file doesn't exist, which is a failure and not a request without
    // content.
    TqvScopedEnv scopedenvMissing("TQV_USBHTTPTEST", m_tempdir.Join("absent.json").c_str());
    EXPECT_EQ(m_pchannel->HttpTest(), OS_STS_FAILURE);
}

// Two conditions must both hold before the ".filter" file is rewritten: the running application is
// the scanner service, and the identity differs from the one kept in ".inquiry". The three calls
// below miss the first, meet both, then miss the second.
TEST_F(UsbHttpNet, TheFilterIsRewrittenOnlyInTheScannerServiceAndForANewIdentity)
{
    static const char s_szFamily[] = "acme";
    static const char s_szService[] = "/opt/acme/vqscannerservice";
    static const char s_szOther[] = "/opt/acme/scanapp";
    // This must be set before the channel is built. The fixture's channel was made without it, so
    // the test replaces that channel.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, s_szFamily);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, s_szOther);
    // A channel built with the family, so that its ".filter" path is known.
    m_pchannel = std::make_unique<COsUsbHttp>(-1, m_tempdir.Path().c_str(), nullptr, 1, nullptr, 0);
    m_pchannel->m_possocket = new COsSocket();
    SStrCpy(m_pchannel->m_szBaseUrl, sizeof(m_pchannel->m_szBaseUrl), OsUsbHttpBaseUrl(m_fake.Host().c_str()).c_str());
    ASSERT_TRUE(m_pchannel->m_szFilterPath[0]);
    const std::string strFilter = m_pchannel->m_szFilterPath;
    // The folder may be left from an earlier run, so "already exists" is as good as "created".
    const EOSSTS eosstsFolder = OsFileCreateDirectory(strFilter.substr(0, strFilter.rfind("/")).c_str(), nullptr);
    ASSERT_TRUE(eosstsFolder == OS_STS_SUCCESS || eosstsFolder == OS_STS_ALREADYEXISTS);
    // The entry carries SN1, the serial number the fake reports, so it is this device's entry that
    // has to change.
    const std::string strOld =
        "<devicelist><device><usb><serialnumber><![CDATA[SN1]]></serialnumber></usb></device></devicelist>";
    TqvWriteFile(strFilter, strOld);

    // Not the scanner service: never rewritten.
    EXPECT_EQ(m_pchannel->GetApiConfigSettings(0), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFilter), strOld);
    // The scanner service with a changed identity: rewritten (17), then the same (0).
    ASSERT_EQ(unlink(m_tempdir.Join("test.inquiry").c_str()), 0);
    // The call above already stored this identity even though the application was another one.
    // Without removing the ".inquiry" file first, the next call would find nothing new and leave
    // the filter alone.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION, s_szService);
    EXPECT_EQ(m_pchannel->GetApiConfigSettings(0), OS_STS_UPDATE);
    const std::string strNew = TqvReadFile(strFilter);
    EXPECT_NE(strNew, strOld);
    EXPECT_EQ(TqvRun("/usr/bin/xmllint", {"--noout", strFilter}, {}).iExitCode, 0) << strNew;
    // The same identity again (kept in ".inquiry"): no change, the filter untouched.
    TqvWriteFile(strFilter, strOld);
    // The old text was put back by hand, so finding it unchanged afterwards shows that no rewrite
    // took place.
    EXPECT_EQ(m_pchannel->GetApiConfigSettings(0), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strFilter), strOld);
}

// ---------------------------------------------------------------------------
// The panel-button registration.

std::string s_strDump; // what the dump callback was given
// The callback gets the text and nothing else, no pointer to the test, so it collects into a
// string at file level.
void DumpInto(const char* a_szText)
{
    s_strDump += a_szText;
    s_strDump += "\n";
}

// Adds the files that buttons refer to: two programs, a real PNG, a named pipe and a text file
// that merely has an image's name.
class UsbHttpButtons : public UsbHttpNet
{
protected:
    void SetUp() override
    {
        // The base fixture has to run first, since the lines below use the channel it makes.
        UsbHttpNet::SetUp();
        m_pchannel->m_pfnDump = DumpInto;
        // The string outlives a test, so what an earlier one dumped has to be removed.
        s_strDump.clear();
        m_strProg1 = m_tempdir.Join("prog1");
        m_strProg2 = m_tempdir.Join("prog2");
        TqvWriteFile(m_strProg1, "#!/bin/sh\n");
        TqvWriteFile(m_strProg2, "#!/bin/sh\n");
        OsPlatImageRgb rgb;
        rgb.u32Width = 2;
        rgb.u32Height = 2;
        // Two by two pixels with three bytes each make 12 bytes, the size the encoder needs for
        // these dimensions.
        rgb.vu8Pixels.assign(12, 200);
        std::string strWhy;
        ASSERT_TRUE(OsPlatImageEncodePng(rgb, &m_strPicture, &strWhy));
        TqvWriteFile(m_tempdir.Join("pic.png"), m_strPicture);
        // Opening a named pipe for reading blocks until somebody writes to it. A channel that
        // opened any file it is given would hang here.
        ASSERT_EQ(mkfifo(m_tempdir.Join("fifo.png").c_str(), 0600), 0);
        // Has the ending of an image but not its content, so it must not be sent to the scanner as
        // a picture.
        TqvWriteFile(m_tempdir.Join("notimage.png"), "root:x:0:0:secret\n");
    }
    // Builds one button entry. The values go in as they are, without XML escaping, so a caller
    // must not pass "<" or "&".
    std::string Button(const std::string& a_strNumber, const std::string& a_strText, const std::string& a_strSource,
                       const std::string& a_strLocation, const std::string& a_strFile, const std::string& a_strProgram)
    {
        return "<button><buttonnumber>" + a_strNumber + "</buttonnumber><text>" + a_strText + "</text><papersource>" +
               a_strSource + "</papersource><ocpgraphiclocation>" + a_strLocation +
               "</ocpgraphiclocation><filename>" + a_strFile + "</filename><program>" + a_strProgram +
               "</program></button>";
    }
    std::string m_strProg1;
    std::string m_strProg2;
    std::string m_strPicture;
};

TEST_F(UsbHttpButtons, RegistrationBodyCarriesOnlyUsableButtonsEscapedAndEncoded)
{
    const std::string strLabel(255, '!'); // 765 bytes once percent-encoded
    // Six buttons go in and three come out. Number 0 is below the range, 10 is above the maximum
    // of 9, and the program of 3 doesn't exist. The quote in the PIN and the slash in the display
    // name test the escaping.
    const std::string strButtons =
        "<ocpbuttons><displaystring>Desk 7/B</displaystring><securitypin>98\"7654</securitypin>" +
        Button("0", "zero", "adf", "leftoftext", "", m_strProg1) +
        Button("10", "over the maximum", "adf", "leftoftext", "", m_strProg1) +
        Button("3", "missing program", "adf", "leftoftext", "", m_tempdir.Join("absent")) +
        Button("1", "Scan to PDF", "AdF", "topoftext", m_tempdir.Join("pic.png"), m_strProg1) +
        Button("2", "Flat", "Flatbed", "RightOfText", m_tempdir.Join("fifo.png"), m_strProg2) +
        Button("4", strLabel, "either", "bottomoftext", m_tempdir.Join("notimage.png"), m_strProg2) +
        "</ocpbuttons>";
    TqvWriteFile(m_tempdir.Join("test.buttons"), strButtons);
    TqvLogCapture logcapture(0x1);
    // The second 1 forces the registration; the call further down passes 0 and sends nothing.
    ASSERT_EQ(m_pchannel->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
    const std::vector<std::string> vstrPosts = m_fake.Bodies("POST api/scanner/event");
    ASSERT_EQ(vstrPosts.size(), 1u);
    // Decodes the body with Python instead of comparing raw text, so the order of keys doesn't
    // matter. With validate=True the decoder rejects characters outside the Base64 alphabet, line
    // breaks included.
    const std::string strCheck = Python(
        "import base64,json,sys,urllib.parse\n"
        "d=json.loads(sys.argv[1])\n"
        "print(d['EventType'], d['EventSeqNum'], d['SecurityPin'], urllib.parse.unquote(d['DisplayString']),"
        " 'PairingId' in d, len(d['PCID']), d['DisplayImage'] == '')\n"
        "for b in d['EventButtons']:\n"
        "  img = base64.b64decode(b['Image'], validate=True) if b['Image'] else b''\n"
        "  t = urllib.parse.unquote(b['Text'])\n"
        "  print(b['ButtonNumber'], t if len(t) < 20 else len(t), b['PaperSource'], b['OcpGraphicLocation'],"
        " img[:8].hex())\n",
        vstrPosts[0]);
    // Button 1 carries a picture that begins with the eight-byte PNG signature. Button 2 had
    // unknown words for source and position and falls back to Either and Left. The pipe and the
    // text file give an empty image, but their buttons are kept.
    EXPECT_EQ(strCheck, "SetOcpButtons 0 98\"7654 Desk 7/B False 36 True\n"
                        "1 Scan to PDF ADF Top 89504e470d0a1a0a\n"
                        "2 Flat Either Left \n"
                        "4 255 Either Bottom \n");
    // The PIN never reaches a log line or the dump in clear.
    // Looked for in every form it takes on the way (as written, JSON-,
    // XML- and percent-escaped): its digits alone also turn up inside log
    // timestamps.
    for (const char* szPin : {"98\"7654", "98\\\"7654", "98&quot;7654", "98%227654"})
    {
        EXPECT_FALSE(logcapture.Contains(szPin)) << szPin << "\n" << logcapture.Text();
    }
    // Finding the key shows that the dump really covered this body. Without that, the missing
    // digits on the next line would prove nothing.
    EXPECT_NE(s_strDump.find("SecurityPin"), std::string::npos);
    EXPECT_EQ(s_strDump.find("7654"), std::string::npos) << s_strDump;
    EXPECT_TRUE(logcapture.Contains("unrecognized ocpgraphiclocation...<RightOfText>..using leftoftext"));
    EXPECT_TRUE(logcapture.Contains("unrecognized papersource...<Flatbed>..using either"));

    // The same file again, without force: nothing to do and nothing sent.
    EXPECT_EQ(m_pchannel->PostApiScannerEvent(1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(m_fake.Bodies("POST api/scanner/event").size(), 1u);
}

TEST_F(UsbHttpButtons, WithoutUsableButtonsTheArrayIsLeftOutAndMarkersDisable)
{
    // The one button has number 12, above the maximum of 9, so no usable button is left.
    TqvWriteFile(m_tempdir.Join("test.buttons"),
                 "<ocpbuttons>" + Button("12", "x", "adf", "leftoftext", "", m_strProg1) + "</ocpbuttons>");
    // The registration is still sent, just without the EventButtons key.
    ASSERT_EQ(m_pchannel->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
    const std::vector<std::string> vstrPosts = m_fake.Bodies("POST api/scanner/event");
    ASSERT_EQ(vstrPosts.size(), 1u);
    EXPECT_EQ(Python("import json,sys\nd=json.loads(sys.argv[1])\nprint('EventButtons' in d, d['JobInfoId'])",
                     vstrPosts[0]),
              "False 0\n");

    // A .btmp marker without a buttons file disables the registration.
    ASSERT_EQ(unlink(m_tempdir.Join("test.buttons").c_str()), 0);
    TqvWriteFile(m_tempdir.Join("test.btmp"), "");
    EXPECT_EQ(m_pchannel->PostApiScannerEvent(1, 1), OS_STS_FILENOTFOUND);
    // The count is still one from the first half, so the refused call sent nothing.
    EXPECT_EQ(m_fake.Bodies("POST api/scanner/event").size(), 1u);
}

TEST(UsbHttpButtonsMax, ButtonNumbersAreClampedTo31)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    {
        TqvTempDir tempdir;
        // A negative number means "not given" and becomes 9. Numbers up to 31 are kept and larger
        // ones are cut to 31.
        const struct
        {
            int32_t i32Given;
            uint32_t u32Kept;
        } acase[] = {{-1, 9}, {5, 5}, {31, 31}, {40, 31}};
        for (const auto& c : acase)
        {
            // The channel lives for one round, and the block around the loop ends before the
            // services stop.
            COsUsbHttp channel(c.i32Given, tempdir.Path().c_str(), nullptr, 0, nullptr, 0);
            EXPECT_EQ(channel.m_u32MaxButtons, c.u32Kept) << c.i32Given;
        }
    }
    OsServicesStop();
}

// ---------------------------------------------------------------------------
// Event texts for the ".events" file.

TEST_F(UsbHttpNet, EventTextsGetTheirProgramOnlyFromTheButtonsFile)
{
    // Tells the channel who is logged on. That name goes into each event text below, whatever user
    // the event itself claims.
    m_pchannel->MonitorUserChanged("true", "1", "alice");
    // The program path has a double slash and a backslash. It must come out as "/opt/tools/scan".
    const std::string strButtons =
        "<ocpbuttons><button><buttonnumber>2</buttonnumber><program>/opt//tools\\scan</program></button>"
        "</ocpbuttons>";
    struct Case
    {
        const char* szName;
        std::string strEvent;
        bool blTaken;
        std::string strExpected;
    };
    // Time stamp, user and program are put in front of the event's own members. Event "2" finds
    // its program in the buttons text, while "99" and "monitoring" match no button and get none.
    // The last text is 6 + 1020 + 2 = 1028 bytes long and is refused for its length alone.
    const Case acase[] = {
        {"a button", R"({"EventSeqNum":"7","Event":"2"})", true,
         R"({"timestamp":"123","username":"alice","program":"/opt/tools/scan","EventSeqNum":"7","Event":"2"})"},
        {"its own program and user are dropped", R"({"Event":"99","program":"/bin/evil","username":"root"})", true,
         R"({"timestamp":"123","username":"alice","Event":"99"})"},
        {"nested objects stay whole", R"({"a":{"b":"{x}","c":[1,{"d":2}]},"Event":"2"})", true,
         R"({"timestamp":"123","username":"alice","program":"/opt/tools/scan","a":{"b":"{x}","c":[1,{"d":2}]},"Event":"2"})"},
        {"an event by name names no button", R"({"Event":"monitoring"})", true,
         R"({"timestamp":"123","username":"alice","Event":"monitoring"})"},
        {"not JSON", "{\"Event\":", false, ""},
        {"an array", "[{\"Event\":\"2\"}]", false, ""},
        {"too long", "{\"x\":\"" + std::string(1020, 'a') + "\"}", false, ""},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvLogCapture capture;
        std::string strOut;
        // The 123 is the time stamp to write. When the event is refused the result is false and
        // the output stays empty.
        EXPECT_EQ(m_pchannel->EventText(c.strEvent.c_str(), strButtons.c_str(), 123, &strOut), c.blTaken);
        EXPECT_EQ(strOut, c.strExpected);
        EXPECT_FALSE(capture.Contains("number refused")) << "no case holds a bad number\n" << capture.Text();
    }
}

} // namespace
