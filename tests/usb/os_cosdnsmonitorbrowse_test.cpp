// The DNS-SD monitor's browse-tool mode on a private network (the veth pair
// of tqv_netns, so that the adapter object knows the interface "tqv0"): the
// browse tool is a script standing in for it, printing lines in the tool's
// own format (avahi-browse's parsable lines, or a dns-sd browser's columns
// with its three lookups). Entries, refreshes, removals, hostile lines, the
// arguments the children get, a tool that ends and is started again, and
// Stop ending the threads and the children. Root only (skips otherwise).
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_cosdnsnics.h"
#include "os_coslinuxdiscovery.h"
#include "os_cossocketinfo.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_dnsmonitortest.h"
#include "tqv_faketool.h"
#include "tqv_netns.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// A TXT record's strings as a dns-sd browser prints them: hexadecimal bytes.
std::string TxtHex(const std::vector<std::string>& a_vstr)
{
    std::string str;
    char sz[8];
    for (const std::string& strString : a_vstr)
    {
        std::snprintf(sz, sizeof(sz), "%02x ", static_cast<unsigned>(strString.size()));
        str += sz;
        for (unsigned char uch : strString)
        {
            std::snprintf(sz, sizeof(sz), "%02x ", uch);
            str += sz;
        }
    }
    return str;
}

class DnsMonitorBrowse : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strReason;
        if (!m_tqvnetns.Up(&strReason))
        {
            GTEST_SKIP() << strReason;
        }
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        m_blStarted = true;
        g_poscfg->Set(OS_CFGSECTION_MAIN, 247, "1"); // the browse tool
        OsDnsNicsResetForTest();
        COsDeviceList::SetArmed(true);
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        m_strNetList = std::string(szFolder) + "/net.list";
        m_pdevicelistModels = TqvDnsModelList();
        ASSERT_NE(m_pdevicelistModels, nullptr);
    }
    void TearDown() override
    {
        m_posdnsmonitor.reset();
        OsLinuxToolPathSetForTest(OS_LINUXTOOL_AVAHIBROWSE, nullptr);
        if (m_pdevicelistModels)
        {
            m_pdevicelistModels->LinkRemoveAll();
        }
        m_pdevicelistModels.reset();
        if (m_blStarted)
        {
            COsDeviceList::SetArmed(false);
            OsServicesStop();
        }
    }
    void StartMonitor(const std::string& a_strTool)
    {
        OsLinuxToolPathSetForTest(OS_LINUXTOOL_AVAHIBROWSE, a_strTool.c_str());
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
        ASSERT_TRUE(m_posdnsmonitor->UsesBrowseTool());
        ASSERT_TRUE(m_posdnsmonitor->Start("_scanner._tcp.local", TqvDnsReports::Callback, &m_reports));
    }
    // Reads "net.list" until it holds the text (or, with the flag, no longer
    // does): the file is rewritten just after the report.
    bool WaitNetList(const std::string& a_strText, bool a_blPresent)
    {
        for (int i = 0; i < 500; ++i)
        {
            if ((TqvReadFile(m_strNetList).find(a_strText) != std::string::npos) == a_blPresent)
            {
                return true;
            }
            OsPlatSleepMs(10);
        }
        return false;
    }
    // How many entries the network list holds now.
    size_t NetListCount()
    {
        COsDeviceList* pnet = m_posdnsmonitor->NetList();
        size_t sizet = 0;
        for (OsUsbFind* p = pnet->LinkGetFirstAndLock("test", __FILE__, __LINE__); p; p = pnet->LinkGetNext(p))
        {
            ++sizet;
        }
        pnet->LinkUnlock();
        return sizet;
    }
    // Stop ends within 6 s, with no thread and no child left.
    void StopMonitor()
    {
        const int64_t i64Start = OsPlatMonotonicNs();
        m_posdnsmonitor->Stop();
        EXPECT_LT(OsPlatMonotonicNs() - i64Start, 6000000000LL);
        EXPECT_TRUE(TqvWaitNoChildren(5).empty()) << "a browse child outlived Stop";
    }

    TqvNetns m_tqvnetns;
    TqvTempDir m_tempdir;
    bool m_blStarted = false;
    std::string m_strNetList;
    std::unique_ptr<COsDeviceList> m_pdevicelistModels;
    std::unique_ptr<COsDnsMonitor> m_posdnsmonitor;
    TqvDnsReports m_reports;
};

const char s_szResolved[] = "=;tqv0;IPv4;Scanner\\032One;_scanner._tcp;local;scan-1.local;169.254.77.2;9100;"
                            "\"sn=SN42\" \"vid=0x1234\" \"pid=00AB\" \"mdl=TqvModel\"\n";

TEST_F(DnsMonitorBrowse, AvahiLinesAddRefreshAndRemoveEntries)
{
    TqvFakeTool tool("avahi-browse",
                     {
                         // Not yet resolved, hostile, of another interface, then the
                         // scanner, twice (the second adds nothing), and its IPv6 form.
                         std::string("+;tqv0;IPv4;Scanner\\032One;_scanner._tcp;local\n") +
                             "=;tqv0;IPv4;-oEvil;_scanner._tcp;local;scan-1.local;169.254.77.2;9100;\"sn=X\"\n" +
                             "=;tqvnone;IPv4;Other;_scanner._tcp;local;o.local;169.254.77.9;9100;\"sn=Y\"\n" +
                             s_szResolved + s_szResolved +
                             "=;tqv0;IPv6;Scanner\\032One;_scanner._tcp;local;scan-1.local;fe80::77:2;9100;\"sn=SN42\"\n",
                         // The scanner moved to another address: the entry follows.
                         "=;tqv0;IPv4;Scanner\\032One;_scanner._tcp;local;scan-1.local;169.254.77.3;9100;"
                         "\"sn=SN42\" \"vid=0x1234\" \"pid=00AB\"\n",
                         // A removal of another instance, then of the scanner.
                         "-;tqv0;IPv4;Nobody;_scanner._tcp;local\n-;tqv0;IPv4;Scanner\\032One;_scanner._tcp;local\n",
                     });
    StartMonitor(tool.Path());
    std::vector<std::string> vstr = m_reports.WaitCount(1, 10000);
    ASSERT_EQ(1u, vstr.size());
    EXPECT_EQ("1 Scanner One._scanner._tcp.local 169.254.77.2 9100 SN42", vstr[0]);
    // The entry in "net.list" carries what the monitor's other road gives.
    COsDeviceList* pnet = m_posdnsmonitor->NetList();
    OsUsbFind* p = pnet->LinkGetFirstAndLock("test", __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(120000u, p->lTtl);
    EXPECT_EQ(m_tqvnetns.Index(), p->lAdapterIndex);
    EXPECT_EQ(OS_USBWIRE_ETHER, p->eosusbwire);
    EXPECT_STREQ("169.254.77.2", p->szHost);
    EXPECT_STREQ("scan-1.local", p->szSrvTarget);
    EXPECT_STREQ("_scanner._tcp.local", p->szServiceName);
    EXPECT_STREQ("tqvgroup", p->szGroup) << "the model's entry is merged";
    EXPECT_STREQ("TqvModel", p->szMdl) << "the TXT record's names stay";
    EXPECT_EQ(169, p->abIpv4[0]);
    EXPECT_EQ(2, p->abIpv4[3]);
    EXPECT_EQ(nullptr, pnet->LinkGetNext(p));
    pnet->LinkUnlock();
    EXPECT_TRUE(WaitNetList("169.254.77.2", true));

    tool.Release(1);
    vstr = m_reports.WaitCount(2, 10000);
    ASSERT_EQ(2u, vstr.size());
    EXPECT_EQ("1 Scanner One._scanner._tcp.local 169.254.77.3 9100 SN42", vstr[1]);

    tool.Release(2);
    vstr = m_reports.WaitCount(3, 10000);
    ASSERT_EQ(3u, vstr.size());
    EXPECT_EQ("2 Scanner One._scanner._tcp.local 169.254.77.3 9100 SN42", vstr[2]);
    EXPECT_TRUE(pnet->LinkIsEmpty());
    EXPECT_TRUE(WaitNetList("169.254.77", false));
    StopMonitor();
}

// A tool script of the test: its path (named as the tool whose output it
// plays). Each start appends its arguments to "args" beside it.
std::string WriteTool(const TqvTempDir& a_tempdir, const std::string& a_strName, const std::string& a_strBody)
{
    const std::string strPath = a_tempdir.Join(a_strName);
    TqvWriteFile(strPath, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + a_tempdir.Join("args") + "'\n" + a_strBody);
    chmod(strPath.c_str(), 0755);
    return strPath;
}

// The dns-sd stand-in of a scanner "Scanner One" on the interface: the
// browse child announces it again every second until the file "seen"
// exists, then waits for "release" and reports its removal; the lookup
// children answer at once. With a_blTxtOnceEmpty the first TXT lookup ends
// without its line. A lookup gives up on a child silent for 100 ms and a
// busy machine may start the child later than that: each announcement runs
// the lookups again.
std::string WriteDnsSd(const TqvTempDir& a_tempdir, uint32_t a_u32Index, bool a_blTxtOnceEmpty)
{
    const std::string strIndex = std::to_string(a_u32Index);
    const std::string strSeen = a_tempdir.Join("seen");
    const std::string strTxtOnce = a_tempdir.Join("txtonce");
    const std::string strTxt = TxtHex({"sn=SN42", "vid=0x1234", "pid=00AB", "mdl=TqvModel"});
    return WriteTool(
        a_tempdir, "dns-sd",
        "case \"$1\" in\n"
        "-B) printf 'Browsing for _scanner._tcp\\n'\n"
        "    printf '17:35:01.123  ...STARTING...\\n'\n"
        "    printf '17:35:01.456  Add        2  " + strIndex + " local.   _scanner._tcp.   -oEvil\\n'\n"
        "    while [ ! -f '" + strSeen + "' ]; do\n"
        "      printf '17:35:01.456  Add        2  " + strIndex + " local.   _scanner._tcp.   Scanner One\\n'\n"
        "      i=0; while [ ! -f '" + strSeen + "' ] && [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done\n"
        "    done\n"
        "    while [ ! -f '" + a_tempdir.Join("release") + "' ]; do sleep 0.05; done\n"
        "    printf '17:35:09.000  Rmv        0  " + strIndex + " local.   _scanner._tcp.   Scanner One\\n'\n"
        "    exec sleep 1000;;\n"
        "-L) printf 'Lookup Scanner One._scanner._tcp.local\\n'\n"
        "    printf '17:35:01.600  Scanner One._scanner._tcp.local. can be reached at scan-1.local.:9100 (interface " +
            strIndex + ")\\n'\n"
        "    exec sleep 1000;;\n"
        "-Q) if [ \"$3\" = A ]; then\n"
        "      printf '17:35:02.000  Add     2 " + strIndex + " scan-1.local.   1   1 169.254.77.2\\n'\n"
        "    elif [ " + (a_blTxtOnceEmpty ? "! -f '" + strTxtOnce + "'" : "-n ''") + " ]; then\n"
        "      : > '" + strTxtOnce + "'; exit 0\n"
        "    else\n"
        "      printf '17:35:02.100  Add     2 " + strIndex + " Scanner One._scanner._tcp.local.  16   1 bytes: " +
            strTxt + "\\n'\n"
        "    fi\n"
        "    exec sleep 1000;;\n"
        "esac\n");
}

TEST_F(DnsMonitorBrowse, AToolThatEndsIsStartedAgain)
{
    // The first run prints the scanner and ends; the next one (a second
    // later) prints another scanner and stays.
    const std::string strArgs = m_tempdir.Join("args");
    const std::string strTool =
        WriteTool(m_tempdir, "avahi-browse",
                  "if [ $(wc -l < '" + strArgs + "') = 1 ]; then printf '%s' '" + s_szResolved +
                      "'; exit 0; fi\n"
                      "printf '%s\\n' '=;tqv0;IPv4;Second;_scanner._tcp;local;s2.local;169.254.77.4;9101;\"sn=SN43\"'\n"
                      "exec sleep 1000\n");
    const int64_t i64Start = OsPlatMonotonicNs();
    StartMonitor(strTool);
    std::vector<std::string> vstr = m_reports.WaitCount(2, 10000);
    ASSERT_EQ(2u, vstr.size());
    EXPECT_EQ("1 Scanner One._scanner._tcp.local 169.254.77.2 9100 SN42", vstr[0]);
    EXPECT_EQ("1 Second._scanner._tcp.local 169.254.77.4 9101 SN43", vstr[1]);
    EXPECT_GE(OsPlatMonotonicNs() - i64Start, 900000000LL) << "started again only after a pause";
    EXPECT_EQ("-p -r -k _scanner._tcp\n-p -r -k _scanner._tcp\n", TqvReadFile(strArgs));
    StopMonitor();
}

TEST_F(DnsMonitorBrowse, DnsSdColumnsWithTheirThreeLookups)
{
    const std::string strRelease = m_tempdir.Join("release");
    const std::string strSeen = m_tempdir.Join("seen");
    const std::string strTool = WriteDnsSd(m_tempdir, m_tqvnetns.Index(), false);
    StartMonitor(strTool);
    // A round whose lookups were given up on may report the scanner without
    // what they find first; the test waits for the whole report (a few
    // rounds of 2 s may pass on a busy machine).
    const std::string strReport = "Scanner One._scanner._tcp.local 169.254.77.2 9100 SN42";
    auto Reported = [&](const std::string& a_strReport)
    {
        const std::vector<std::string> vstrSeen = m_reports.WaitCount(0, 0);
        return std::find(vstrSeen.begin(), vstrSeen.end(), a_strReport) != vstrSeen.end();
    };
    const bool blWhole = TqvWaitUntil([&] { return Reported("1 " + strReport); }, 60000);
    TqvWriteFile(strSeen, "");
    ASSERT_TRUE(blWhole) << ::testing::PrintToString(m_reports.WaitCount(0, 0));
    // The removal takes every entry of the service (also one that a round
    // given up on made without the serial number).
    TqvWriteFile(strRelease, "");
    EXPECT_TRUE(TqvWaitUntil([&] { return Reported("2 " + strReport); }, 10000))
        << ::testing::PrintToString(m_reports.WaitCount(0, 0));
    EXPECT_EQ(NetListCount(), 0u);
    // Each child got its arguments as a vector: the instance name with its
    // blank is one argument; the hostile instance started nothing. Lines are
    // handled one after another, so every announcement's lookups ran before
    // the removal was reported, at least once all three in order (a child
    // given up on may have been killed before it wrote its line).
    const std::string strLookup = "-L Scanner One _scanner._tcp";
    const std::string strAddress = "-Q scan-1.local A";
    const std::string strTxtQuery = "-Q Scanner One._scanner._tcp.local TXT";
    const std::string strArgs = TqvReadFile(m_tempdir.Join("args"));
    EXPECT_NE(strArgs.find(strLookup + "\n" + strAddress + "\n" + strTxtQuery + "\n"), std::string::npos) << strArgs;
    const std::vector<std::string> vstrArgs = TqvSplit(strArgs, '\n');
    ASSERT_FALSE(vstrArgs.empty());
    EXPECT_EQ(vstrArgs[0], "-B _scanner._tcp");
    for (size_t sizet = 1; sizet < vstrArgs.size(); ++sizet)
    {
        EXPECT_TRUE(vstrArgs[sizet] == strLookup || vstrArgs[sizet] == strAddress || vstrArgs[sizet] == strTxtQuery)
            << strArgs;
    }
    StopMonitor();
}

// A round whose TXT lookup found nothing makes an entry without the serial
// number beside the whole one; the service's removal takes both, so no entry
// of a scanner that went stays in the list.
TEST_F(DnsMonitorBrowse, ARemovalTakesTheEntryOfARoundGivenUpOnToo)
{
    const std::string strRelease = m_tempdir.Join("release");
    const std::string strSeen = m_tempdir.Join("seen");
    const std::string strTool = WriteDnsSd(m_tempdir, m_tqvnetns.Index(), true);
    StartMonitor(strTool);
    // The first round's TXT lookup ends without its line; a later round
    // (announced again every second) finds the serial number.
    const bool blBoth = TqvWaitUntil([&] { return NetListCount() >= 2; }, 60000);
    TqvWriteFile(strSeen, "");
    ASSERT_TRUE(blBoth) << ::testing::PrintToString(m_reports.WaitCount(0, 0));
    const size_t sizetEntries = NetListCount();
    const size_t sizetBefore = m_reports.WaitCount(0, 0).size();
    TqvWriteFile(strRelease, "");
    const std::vector<std::string> vstr = m_reports.WaitCount(sizetBefore + sizetEntries, 10000);
    ASSERT_EQ(vstr.size(), sizetBefore + sizetEntries);
    EXPECT_NE(std::find(vstr.begin(), vstr.end(), "2 Scanner One._scanner._tcp.local 169.254.77.2 9100 SN42"),
              vstr.end());
    for (size_t sizet = sizetBefore; sizet < vstr.size(); ++sizet)
    {
        EXPECT_EQ(vstr[sizet].rfind("2 Scanner One._scanner._tcp.local", 0), 0u) << vstr[sizet];
    }
    EXPECT_EQ(NetListCount(), 0u);
    EXPECT_TRUE(WaitNetList("Scanner One", false));
    StopMonitor();
}

} // namespace
