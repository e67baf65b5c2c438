// A client's filter setting against a scanner service of its own process:
// the helper child runs the service's monitor over the filters folder,
// takes up every new ".filter" (as the service does when its HTTP side
// reports a changed filter), finds its scripted devices, and plays the HTTP
// side: the USB scanner's settings in ".inquiry" and the outcome of the
// panel set-up in ".pistatus" for a paired scanner.
//
// The plain road, the pairing-id hosts and the outcome of ".pistatus" need
// no service; the network road asks a fake scanner's web API; the USB road
// reads the device configuration of the family library the client holds.
#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_fakescannerapi.h"
#include "tqv_linetext.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_serviceprocess.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// The service helper: TQV_TEST_FILTERSERVICE holds its devices
// ("wire:pid:serial:address" separated by ";"), TQV_TEST_PISTATUS the
// outcome it writes for a paired scanner, TQV_TEST_INQUIRY the settings of
// the USB scanner it writes once a USB filter is loaded. It prints each
// filter text it takes up ("filter <text>") and the pairing id it finds when
// it writes the outcome ("pi <text>"), escaped.
TEST(FilterSetServiceChild, Run)
{
    const char* szScript = std::getenv("TQV_TEST_FILTERSERVICE");
    const char* szSystem = std::getenv("TQV_TEST_SYSTEMDIR");
    if (!szScript || !szSystem)
    {
        GTEST_SKIP() << "runs only as the scanner-service child";
    }
    const std::string strPiStatus = std::getenv("TQV_TEST_PISTATUS") ? std::getenv("TQV_TEST_PISTATUS") : "";
    const std::string strInquiry = std::getenv("TQV_TEST_INQUIRY") ? std::getenv("TQV_TEST_INQUIRY") : "";
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, szSystem);
    g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "0"); // the script stands in for the discovery monitors
    g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
    const std::string strRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    const std::string strFilters = strRoot + "/vqscannerservice/filters";
    const std::string strFilter = std::string(std::getenv("TQV_MONITORFOLDER")) + "/acme.filter";

    std::unique_ptr<COsMonitor> posmonitor;
    std::string strLoaded = "none";
    for (bool blFirst = true;; blFirst = false)
    {
        std::string strText = std::filesystem::exists(strFilter) ? TqvReadFile(strFilter) : "";
        if (strText != strLoaded && strText.find("<updating>") == std::string::npos)
        {
            strLoaded = strText;
            std::printf("filter %s\n", TqvEscapeLine(strText.c_str()).c_str());
            std::fflush(stdout);
            if (posmonitor)
            {
                posmonitor->MonitorStop();
                posmonitor.reset();
            }
            char szReport[256] = "";
            posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 1,
                                                      szReport, sizeof(szReport), 0);
            ASSERT_TRUE(posmonitor->MonitorStart(0));
            for (const std::string& strStep : TqvSplit(szScript, ';'))
            {
                std::vector<std::string> vstr = TqvSplit(strStep, ':');
                ASSERT_EQ(vstr.size(), 4u) << strStep;
                OsUsbFind osusbfind = {};
                osusbfind.eosusbwire = vstr[0] == "usb"      ? OS_USBWIRE_USB
                                       : vstr[0] == "ether"  ? OS_USBWIRE_ETHER
                                                             : OS_USBPIPE_STATICIP;
                osusbfind.lVid = 0x4a9;
                osusbfind.lPid = static_cast<uint32_t>(std::strtoul(vstr[1].c_str(), nullptr, 16));
                osusbfind.lPnp = 1;
                osusbfind.bValid = 1;
                SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), vstr[2].c_str());
                if (osusbfind.eosusbwire == OS_USBWIRE_USB)
                {
                    SStrPrintf(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan-%s",
                               vstr[2].c_str());
                    COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(posmonitor.get()));
                }
                else
                {
                    SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), vstr[3].c_str());
                    SStrCpy(osusbfind.szIpdns, sizeof(osusbfind.szIpdns), vstr[3].c_str());
                    SStrPrintf(osusbfind.szMdnsName, sizeof(osusbfind.szMdnsName), "scanner-%s.local",
                               vstr[2].c_str());
                    osusbfind.bStaticip = osusbfind.eosusbwire == OS_USBPIPE_STATICIP;
                    COsMonitor::CallbackDnsThunk(&osusbfind, posmonitor.get());
                }
            }
            // The HTTP side: a USB scanner's settings once its filter is
            // there, the outcome of a paired set-up.
            if (!strInquiry.empty() && strText.find("<usb>") != std::string::npos)
            {
                TqvWriteFile(strFilters + "/acme.inquiry", strInquiry);
            }
            if (!strPiStatus.empty() && std::filesystem::exists(strFilters + "/acme.pi"))
            {
                std::printf("pi %s\n", TqvEscapeLine(TqvReadFile(strFilters + "/acme.pi").c_str()).c_str());
                std::fflush(stdout);
                TqvWriteFile(strFilters + "/acme.pistatus", strPiStatus);
            }
            if (blFirst)
            {
                std::printf("service ready\n");
                std::fflush(stdout);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class MonitorFilterSet : public TqvMonitorServiceTest
{
public:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
        m_strRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
        m_strService = m_strRoot + "/vqscannerservice/filters/";
        std::filesystem::create_directories(m_strService);
        m_posmonitor = std::make_unique<COsMonitor>(OS_MONITORMODE_CLIENT, nullptr, nullptr, nullptr, nullptr, 0,
                                                    nullptr, 0, 0);
    }
    void TearDown() override
    {
        m_pchild.reset();
        m_posmonitor.reset();
        OsPlatSleepSetDivisorForTest(1);
        TqvMonitorServiceTest::TearDown();
    }
    void StartService(const std::string& a_strDevices, const std::string& a_strPiStatus,
                      const std::string& a_strInquiry = "")
    {
        m_pchild = std::make_unique<TqvChild>(
            "FilterSetServiceChild.Run",
            std::vector<std::string>{"TQV_TEST_FILTERSERVICE=" + a_strDevices, "TQV_TEST_SYSTEMDIR=" + m_psystem->Path(),
                                     "TQV_TEST_PISTATUS=" + a_strPiStatus, "TQV_TEST_INQUIRY=" + a_strInquiry});
        ASSERT_TRUE(m_pchild->WaitFor("service ready", 60)) << m_pchild->Output();
    }
    std::string Filter() const { return TqvReadFile(m_strFilters + "/acme.filter"); }
    // Runs the filter setting; the device list received, "null" for none.
    EOSSTS Set(const std::string& a_strFilter, const std::string& a_strPairingId, const char* a_szDirect,
               bool a_blList, std::string* a_pstrList = nullptr)
    {
        char* szList = nullptr;
        EOSSTS eossts = m_posmonitor->FilterSet(a_strFilter.c_str(), a_strPairingId.c_str(), a_szDirect,
                                                a_blList ? &szList : nullptr, nullptr, nullptr);
        if (a_pstrList)
        {
            *a_pstrList = szList ? szList : "null";
        }
        if (szList)
        {
            OS_MEM_FREE(szList);
        }
        return eossts;
    }

    // A client program of the family, which carries the family's device
    // configuration as its own (tqvclient): its status and device list
    // ("null" for none), or {-1, its output} when it did not end well.
    std::pair<int, std::string> RunClient(const std::vector<std::string>& a_vstrOptions)
    {
        std::vector<std::string> vstrOptions = a_vstrOptions;
        vstrOptions.insert(vstrOptions.end(), {"--item", std::to_string(OS_CFGKEY_MODELDIRECTORYREAL) + "=acme"});
        TqvChild child(TQV_CLIENT_PATH, TqvWithRoots(vstrOptions), {});
        const bool blEnded = child.WaitUntil(
            [](const std::string& a_strOutput) {
                const size_t pos = a_strOutput.find("\nlist ");
                return pos != std::string::npos && a_strOutput.find('\n', pos + 1) != std::string::npos;
            },
            100);
        const int iWait = child.Wait();
        std::pair<int, std::string> result{-1, child.Output()};
        for (const std::string& strLine : TqvSplit(child.Output(), '\n'))
        {
            if (strLine.rfind("status ", 0) == 0)
            {
                result.first = std::atoi(strLine.c_str() + 7);
            }
            else if (strLine.rfind("list ", 0) == 0)
            {
                result.second = TqvUnescapeLine(strLine.substr(5));
            }
        }
        if (!blEnded || !WIFEXITED(iWait) || WEXITSTATUS(iWait) != 0)
        {
            return {-1, child.Output()};
        }
        return result;
    }
    // The texts the service helper printed so far under the prefix.
    std::vector<std::string> ServiceLines(const std::string& a_strPrefix) const
    {
        std::vector<std::string> vstr;
        for (const std::string& strLine : TqvSplit(m_pchild->Output(), '\n'))
        {
            if (strLine.rfind(a_strPrefix + " ", 0) == 0)
            {
                vstr.push_back(TqvUnescapeLine(strLine.substr(a_strPrefix.size() + 1)));
            }
        }
        return vstr;
    }

    std::string m_strRoot;
    std::string m_strService;
    std::unique_ptr<COsMonitor> m_posmonitor;
    std::unique_ptr<TqvChild> m_pchild;
};

TEST(MonitorPairingHosts, TokensBecomeHosts)
{
    struct Case
    {
        const char* szId;
        std::vector<std::string> vstrHosts;
    };
    const Case acase[] = {
        {"c0a80105", {"192.168.1.5"}},
        {"C0A8OlO5", {"192.168.1.5"}},
        {"c0a8Oi05", {"192.168.1.5"}},
        {"scanner.local 10.0.0.7", {"scanner.local", "10.0.0.7"}},
        {"c0a801", {"c0a801"}},
        {"printer1", {"printer1"}},
        {"  a  b ", {"a", "b"}},
        {"1 2 3 4 5 6 7 8 9", {"1", "2", "3", "4", "5", "6", "7", "8"}},
        {"", {}},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(OsMonitorPairingHosts(c.szId), c.vstrHosts) << c.szId;
    }
}

// The plain road writes the caller's filter without what only this
// computer's adapters know, keeps the panel file, and reports what
// ".pistatus" says (1 when it never comes); both answer files are gone after.
TEST_F(MonitorFilterSet, ThePlainRoadWritesTheFilterAndReportsThePanelOutcome)
{
    OsPlatSleepSetDivisorForTest(1000);
    const std::string strNetwork = "<devicelist><device><ether><vid>0x04a9</vid><pid>0x1001</pid><ipv4>10.0.0.9</ipv4>"
                                   "<adapterindex>3</adapterindex><lockportin>5001</lockportin><ipv4>keep</ipv4>"
                                   "</ether></device></devicelist>";
    const std::string strAdhoc = "<devicelist><device><wifi><ssidadhoc>true</ssidadhoc><ipv4>10.0.0.9</ipv4>"
                                 "<adapterindex>3</adapterindex></wifi></device></devicelist>";
    struct Case
    {
        const char* szStatus; // null: no .pistatus
        std::string strFilter;
        std::string strWritten;
        EOSSTS eossts;
    };
    const Case acase[] = {
        {"success", strNetwork,
         "<devicelist><device><ether><vid>0x04a9</vid><pid>0x1001</pid><ipv4></ipv4><adapterindex></adapterindex>"
         "<lockportin></lockportin><ipv4>keep</ipv4></ether></device></devicelist>",
         OS_STS_SUCCESS},
        {"busy", strAdhoc,
         "<devicelist><device><wifi><ssidadhoc>true</ssidadhoc><ipv4>10.0.0.9</ipv4><adapterindex></adapterindex>"
         "</wifi></device></devicelist>",
         OS_STS_BUSY},
        {"notowner", strAdhoc, "", OS_STS_NOTOWNER},
        {"fail", strAdhoc, "", OS_STS_SUCCESS},
        {nullptr, strAdhoc, "", OS_STS_FAILURE},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szStatus ? c.szStatus : "none");
        TqvWriteFile(m_strService + "acme.buttons", "<ocpbuttons></ocpbuttons>");
        TqvWriteFile(m_strService + "acme.pi", "c0a80105");
        if (c.szStatus)
        {
            TqvWriteFile(m_strService + "acme.pistatus", c.szStatus);
        }
        EXPECT_EQ(Set(c.strFilter, "", nullptr, false), c.eossts);
        if (!c.strWritten.empty())
        {
            EXPECT_EQ(Filter(), c.strWritten);
        }
        EXPECT_EQ(TqvReadFile(m_strService + "acme.buttons"), "<ocpbuttons></ocpbuttons>");
        for (const char* szGone : {"acme.btmp", "acme.pi", "acme.pistatus"})
        {
            EXPECT_FALSE(std::filesystem::exists(m_strService + szGone)) << szGone;
        }
    }
}

// Two plain filter settings in a row with different display images: the
// second image is the one in place, whole, with its display text, and
// nothing is left beside it. A link planted at the image's name in the
// service's folder (open to every user) is replaced, not written through.
TEST_F(MonitorFilterSet, ANewDisplayImageReplacesTheOldOne)
{
    OsPlatSleepSetDivisorForTest(1000);
    const std::string strUser = g_poscfg->InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
    ASSERT_FALSE(strUser.empty());
    const std::string strImage = m_strService + strUser + ".displayimage";
    const std::string strFilter = "<devicelist><device><usb><vid>0x04a9</vid><pid>0x1001</pid></usb></device>"
                                  "</devicelist>";
    const std::string strFirst = m_tempdir.Join("first.png");
    const std::string strSecond = m_tempdir.Join("second.png");
    TqvWriteFile(strFirst, std::string("\x89PNG\r\n\x1a\n", 8) + "first image, the longer of the two");
    TqvWriteFile(strSecond, std::string("\x89PNG\r\n\x1a\n", 8) + "second image");
    auto SetWithDisplay = [&](const std::string& a_strImage, const char* a_szText) {
        TqvWriteFile(m_strService + "acme.pistatus", "success");
        return m_posmonitor->FilterSet(strFilter.c_str(), "", nullptr, nullptr, a_strImage.c_str(), a_szText);
    };

    TqvLogCapture logcapture;
    ASSERT_EQ(SetWithDisplay(strFirst, "Desk 1"), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strImage), TqvReadFile(strFirst));
    ASSERT_EQ(SetWithDisplay(strSecond, "Desk 2"), OS_STS_SUCCESS);
    EXPECT_EQ(TqvReadFile(strImage), TqvReadFile(strSecond));
    EXPECT_EQ(TqvReadFile(m_strService + strUser + ".displaystring"), "Desk 2");
    EXPECT_FALSE(logcapture.Contains("Error copying displayimage")) << logcapture.Text();

    const std::string strVictim = m_tempdir.Join("victim");
    TqvWriteFile(strVictim, "keep");
    std::filesystem::remove(strImage);
    std::filesystem::create_symlink(strVictim, strImage);
    ASSERT_EQ(SetWithDisplay(strFirst, "Desk 3"), OS_STS_SUCCESS);
    EXPECT_FALSE(std::filesystem::is_symlink(strImage));
    EXPECT_EQ(TqvReadFile(strImage), TqvReadFile(strFirst));
    EXPECT_EQ(TqvReadFile(strVictim), "keep");
    EXPECT_FALSE(logcapture.Contains("Error copying displayimage")) << logcapture.Text();
    for (const auto& entry : std::filesystem::directory_iterator(m_strService))
    {
        EXPECT_EQ(entry.path().filename().string().find(".tqvtmp."), std::string::npos) << entry.path();
    }
}

// No filter and no pairing id removes every file of the family in the
// filter folder, and no other family's.
TEST_F(MonitorFilterSet, NothingToFilterRemovesTheFamilysFiles)
{
    OsPlatSleepSetDivisorForTest(1000);
    for (const char* szName : {"acme.filter", "acme.inquiry", "acme.net", "acmex.filter", "other.filter"})
    {
        TqvWriteFile(m_strFilters + "/" + szName, "x");
    }
    TqvWriteFile(m_strService + "acme.pistatus", "success");
    EXPECT_EQ(Set("", "", nullptr, false), OS_STS_SUCCESS);
    std::vector<std::string> vstrLeft;
    for (const auto& entry : std::filesystem::directory_iterator(m_strFilters))
    {
        vstrLeft.push_back(entry.path().filename().string());
    }
    std::sort(vstrLeft.begin(), vstrLeft.end());
    EXPECT_EQ(vstrLeft, (std::vector<std::string>{"acmex.filter", "other.filter"}));
}

// A road that builds the filter and fails (here: this program carries no
// device configuration) is a failure even when the panel set-up says
// "success".
TEST_F(MonitorFilterSet, AFailedRoadIsNotTurnedIntoSuccessByThePanelOutcome)
{
    OsPlatSleepSetDivisorForTest(1000);
    TqvWriteFile(m_strService + "acme.pistatus", "success");
    std::string strList;
    EXPECT_EQ(Set("<devicelist></devicelist>", "", "true", true, &strList), OS_STS_FAILURE);
    EXPECT_EQ(strList, "null");
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pistatus"));
}

// The network road: the first host of the pairing id does not answer, the
// second (an 8-digit code for the fake scanner's address) does; the filter
// built from its settings brings the service's answer for its Ethernet and
// static-address entries, and the paired set-up's outcome is reported.
TEST_F(MonitorFilterSet, TheNetworkRoadBuildsTheFilterFromTheScannersSettings)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root: the fake scanner listens on port 80 of a loopback address";
    }
    const int iHigh = (getpid() >> 8) & 0xff;
    const int iLow = (getpid() & 0xff) | 1;
    const std::string strAddress = "127.79." + std::to_string(iHigh) + "." + std::to_string(iLow);
    char szCode[16];
    std::snprintf(szCode, sizeof(szCode), "7f4f%02x%02x", iHigh, iLow);
    std::string strCode = szCode;
    for (char& ch : strCode)
    {
        ch = ch == '0' ? 'O' : ch == '1' ? 'l' : ch; // as a person might type it
    }
    TqvFakeScannerApi fake(false, strAddress, 80);
    ASSERT_NE(fake.Port(), 0);
    ASSERT_TRUE(fake.SetSettings("{\"Vid\": \"0x04a9\", \"Pid\": \"0x1001\", \"SerialNum\": \"NET1\", "
                                 "\"HostName\": \"scanner-net1\", \"ETH0_IP_ADDRESS\": \"" +
                                 strAddress + "\", \"ETH0_CARRIER_DETECTED\": \"1\", \"UserMode\": \"SINGLE\"}"));
    StartService("ether:1001:NET1:" + strAddress + ";staticip:1001:NET1:" + strAddress + ";usb:1001:U2:-",
                 "success");

    std::string strList;
    EXPECT_EQ(Set("", "127.0.0.1 " + strCode, nullptr, true, &strList), OS_STS_SUCCESS);
    EXPECT_TRUE(fake.WaitFor("GET api/config/settings", 1, 1000));
    const std::string strFilter = Filter();
    EXPECT_NE(strFilter.find("<ether>"), std::string::npos) << strFilter;
    EXPECT_NE(strFilter.find("<staticip>"), std::string::npos) << strFilter;
    EXPECT_NE(strList.find("<ether>"), std::string::npos) << strList;
    EXPECT_NE(strList.find("NET1"), std::string::npos) << strList;
    EXPECT_NE(strList.find("U2"), std::string::npos) << "the family's USB model joins the filter: " << strList;
    EXPECT_EQ(strList, TqvReadFile(m_strLists + "/acme.pnp.list"));
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pi"));
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pistatus"));
}

// The direct USB road: the filter is the USB devices of the device
// configuration this client holds, and the caller gets it at once.
TEST_F(MonitorFilterSet, TheUsbRoadBuildsTheFilterFromTheDeviceConfiguration)
{
    const std::string strLibrary = m_psystem->Path() + "/acme/lib/device.so";
    void* pvLibrary = dlopen(strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pvLibrary, nullptr) << dlerror();
    void* pvSaved = g_pvOsModuleHandle;
    g_pvOsModuleHandle = pvLibrary;

    std::string strList;
    OsPlatSleepSetDivisorForTest(1000);
    EXPECT_EQ(Set("<devicelist></devicelist>", "", "true", true, &strList), OS_STS_FAILURE)
        << "no panel outcome without a service";
    OsPlatSleepSetDivisorForTest(1);
    EXPECT_EQ(strList, Filter());
    EXPECT_EQ(strList.rfind("<devicelist>", 0), 0u) << strList;
    EXPECT_NE(strList.find("<usb>"), std::string::npos) << strList;
    for (const char* szGone : {"<ether>", "<wifi>", "<staticip>", "usenewpnplist"})
    {
        EXPECT_EQ(strList.find(szGone), std::string::npos) << szGone << " in " << strList;
    }

    g_pvOsModuleHandle = pvSaved;
    dlclose(pvLibrary);
}

// A USB scanner's settings as the service's HTTP side leaves them in
// ".inquiry".
std::string UsbInquiry(const std::string& a_strPid, const std::string& a_strSerial)
{
    return "{\"SystemStatus\": {\"USB_HOST_CONNECTED\": \"1\", \"Vid\": \"0x04a9\", \"Pid\": \"" + a_strPid +
           "\", \"SerialNum\": \"" + a_strSerial + "\"}}";
}

// The USB road without the direct flag, in a client program that carries the
// family's device configuration: the service first gets the configuration's
// USB devices as the filter, its HTTP side answers with the scanner's
// settings in ".inquiry" (an inquiry left from before is not taken), the
// filter built from them brings the service's list of the family's present
// devices, which the caller receives, and the outcome of the panel set-up
// for the empty pairing id is reported.
TEST_F(MonitorFilterSet, TheUsbRoadBuildsTheFilterFromTheScannersInquiry)
{
    TqvWriteFile(m_strService + "acme.inquiry", UsbInquiry("0x1002", "OLD"));
    StartService("usb:1001:U1:-;ether:1001:NET1:192.0.2.9", "success", UsbInquiry("0x1001", "U1"));

    const std::pair<int, std::string> result = RunClient({"--filter", "<devicelist></devicelist>"});
    EXPECT_EQ(result.first, 0) << result.second;
    const std::string& strList = result.second;
    EXPECT_EQ(strList, TqvReadFile(m_strLists + "/acme.pnp.list"));
    EXPECT_NE(strList.find("<usb>"), std::string::npos) << strList;
    EXPECT_NE(strList.find("U1"), std::string::npos) << strList;
    for (const char* szNot : {"NET1", "<ether>", "<wifi>", "<staticip>"})
    {
        EXPECT_EQ(strList.find(szNot), std::string::npos) << szNot << " in " << strList;
    }

    // The filters the service took up: the configuration's USB devices
    // first, the one built from the fresh inquiry last.
    ASSERT_TRUE(m_pchild->WaitFor("\npi ", 10)) << m_pchild->Output();
    std::vector<std::string> vstrFilters;
    for (const std::string& strFilter : ServiceLines("filter"))
    {
        if (strFilter.find("</devicelist>") != std::string::npos)
        {
            vstrFilters.push_back(strFilter);
        }
    }
    ASSERT_GE(vstrFilters.size(), 2u) << m_pchild->Output();
    const std::string& strConfig = vstrFilters.front();
    EXPECT_EQ(strConfig.rfind("<devicelist><device>", 0), 0u) << strConfig;
    EXPECT_NE(strConfig.find("<usb><vid>0x04a9</vid><pid>0x1001</pid></usb>"), std::string::npos) << strConfig;
    for (const char* szNot : {"<ether>", "<wifi>", "<staticip>", "usenewpnplist"})
    {
        EXPECT_EQ(strConfig.find(szNot), std::string::npos) << szNot << " in " << strConfig;
    }
    const std::string& strBuilt = vstrFilters.back();
    EXPECT_EQ(strBuilt, Filter());
    EXPECT_NE(strBuilt.find("<usb>"), std::string::npos) << strBuilt;
    EXPECT_NE(strBuilt.find("1001"), std::string::npos) << strBuilt;
    EXPECT_EQ(strBuilt.find("1002"), std::string::npos) << "the old inquiry was taken: " << strBuilt;
    // The service may take up the filter more than once while it is being
    // written; each time the pairing id it finds is the empty text.
    const std::vector<std::string> vstrPi = ServiceLines("pi");
    EXPECT_FALSE(vstrPi.empty());
    EXPECT_EQ(std::count(vstrPi.begin(), vstrPi.end(), ""), static_cast<std::ptrdiff_t>(vstrPi.size()))
        << "the USB road pairs with the empty text: " << m_pchild->Output();
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pi"));
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pistatus"));
}

// When the service's HTTP side never answers, the USB road ends after its
// wait with a failure, and an inquiry left from an earlier filter change is
// not taken for the answer.
TEST_F(MonitorFilterSet, TheUsbRoadFailsWhenNoInquiryArrives)
{
    TqvWriteFile(m_strService + "acme.inquiry", UsbInquiry("0x1001", "OLD"));
    TqvWriteFile(m_strService + "acme.pistatus", "success");
    const std::string strLog = m_tempdir.Join("client.log");

    const auto tpStart = std::chrono::steady_clock::now();
    const std::pair<int, std::string> result =
        RunClient({"--sleepdivisor", "100", "--log", strLog, "--filter", "<devicelist></devicelist>"});
    EXPECT_LT(std::chrono::steady_clock::now() - tpStart, std::chrono::seconds(30));
    EXPECT_EQ(result.first, static_cast<int>(OS_STS_FAILURE)) << result.second;
    EXPECT_EQ(result.second, "null");
    const std::string strText = TqvReadFile(strLog);
    EXPECT_NE(strText.find("usbpnp>>> .inquiry data never arrived..."), std::string::npos) << strText;
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.inquiry"));
    const std::string strFilter = Filter();
    EXPECT_NE(strFilter.find("<usb><vid>0x04a9</vid><pid>0x1001</pid></usb>"), std::string::npos) << strFilter;
    EXPECT_EQ(strFilter.find("<ether>"), std::string::npos) << strFilter;
    EXPECT_FALSE(std::filesystem::exists(m_strService + "acme.pi"));
}
} // namespace
