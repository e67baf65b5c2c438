// The DNS-SD monitor's message handling without sockets: datagrams built byte
// by byte go straight to the record filter and the entry builder, with a
// recording device callback and a test clock. Announcements, goodbyes,
// ageing without traffic, hostile messages, TXT values, service matching and
// the service type slots.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsmonitor.h"
#include "os_coslog.h"
#include "os_cosmdnsmessage.h"
#include "os_cosusb.h"
#include "tqv_dnsmonitortest.h"
#include "tqv_logcapture.h"
#include "tqv_mdnsmessage.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Each test builds messages, passes them through Feed to a monitor that has no sockets, and then
// looks at three results: the callback reports in m_vreport, the entries in the monitor's net
// list, and the net.list file in the lists folder. Time is this static counter in seconds, which
// SetUp resets to 50000 and which moves only when a test adds to it, so ageing can be checked to
// the second. A report with lPnp 1 is an arrival and one with lPnp 2 a removal. Tests that feed
// several rounds clear the reports and let the entry go before the next round.
std::atomic<int64_t> s_i64Now{50000};
int64_t TestNow()
{
    return s_i64Now.load();
}

// Holds its own copy of the entry, so a removal can still be examined after the entry has left the
// list.
struct Report
{
    int32_t lPnp;
    OsUsbFind osusbfind;
};

// The user pointer is the fixture's m_vreport, as given to Start. Each report is allocated
// separately, so a reference to one stays valid when the vector grows.
void Record(OsUsbFind* a_posusbfind, void* a_pvUser)
{
    auto* pvreport = static_cast<std::vector<std::unique_ptr<Report>>*>(a_pvUser);
    auto preport = std::make_unique<Report>();
    preport->lPnp = a_posusbfind->lPnp;
    OsUsbFindAssign(&preport->osusbfind, a_posusbfind);
    pvreport->push_back(std::move(preport));
}

// The vid is written with 0x and the pid without it; both are read as hexadecimal, so "00AB"
// becomes 0xAB.
const std::vector<std::string> s_vstrTxt = {"mdl=M", "mfg=F", "vid=0x1234", "pid=00AB", "sn=S1"};

class DnsMonitorRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), true, true);
        m_strFolder = szFolder;
        COsDeviceList::SetArmed(true);
        s_i64Now = 50000;
        // The scanner model: its group makes an entry a device of the lists.
        m_pdevicelistModels = TqvDnsModelList("ModelMdl");
        ASSERT_NE(m_pdevicelistModels, nullptr);
        // The monitor gets a bare pointer to the model list, which therefore has to outlive it;
        // TearDown keeps to that order.
        m_posdnsmonitor = std::make_unique<COsDnsMonitor>(m_pdevicelistModels.get(), nullptr);
        m_posdnsmonitor->SetClockForTest(TestNow);
        ASSERT_TRUE(m_posdnsmonitor->AddServiceType("_scanner._tcp.local"));
        // The callback is what Start would store; set it without sockets.
        ASSERT_FALSE(m_posdnsmonitor->Start(",", Record, &m_vreport));
        // Start takes a type list of its own, so the type is registered again afterwards; the
        // tests then have it whatever Start did with the slots.
        ASSERT_TRUE(m_posdnsmonitor->AddServiceType("_scanner._tcp.local"));
    }
    // The monitor goes first because it was given the model list's pointer. TearDown also runs
    // when an ASSERT in SetUp has failed, hence the check for a list that was never made.
    void TearDown() override
    {
        m_posdnsmonitor.reset();
        if (m_pdevicelistModels)
        {
            m_pdevicelistModels->LinkRemoveAll();
        }
        m_pdevicelistModels.reset();
        COsDeviceList::SetArmed(false);
        OsServicesStop();
    }

    // Feeds one datagram as the receive loop does: true when it was taken.
    bool Feed(const TqvMdnsMessage& a_message, uint16_t a_u16Port = 5353, uint32_t a_ulIndex = 3)
    {
        auto posdnsdatagram = std::make_unique<OsDnsDatagram>();
        // The interface index becomes the entry's adapter index, and AdapterCallback later finds
        // entries by it. The description is derived from it, so index 3 gives "veth3".
        posdnsdatagram->osnicaddress.ulIndex = a_ulIndex;
        posdnsdatagram->osnicaddress.lFamily = OS_NIC_FAMILY_IPV4;
        posdnsdatagram->osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
        std::snprintf(posdnsdatagram->osnicaddress.szDescription, sizeof(posdnsdatagram->osnicaddress.szDescription),
                      "veth%u", a_ulIndex);
        posdnsdatagram->u16SourcePort = a_u16Port;
        posdnsdatagram->i32Length = static_cast<int32_t>(a_message.Size());
        // The filter sees the source port and the raw bytes and decides on the whole message. Only
        // an accepted one goes on to LogRecordResources, with the same datagram record, so a
        // refused message cannot leave a partial entry.
        if (!m_posdnsmonitor->FilterResourceRecords(posdnsdatagram.get(), a_message.Data(),
                                                    static_cast<int32_t>(a_message.Size())))
        {
            return false;
        }
        m_posdnsmonitor->LogRecordResources(posdnsdatagram.get(), a_message.Data());
        return true;
    }
    // LinkGetFirstAndLock starts the walk and takes the lock; LinkUnlock must follow once after
    // the loop, also when the list was empty.
    size_t Entries()
    {
        size_t sizet = 0;
        COsDeviceList* pnet = m_posdnsmonitor->NetList();
        for (OsUsbFind* p = pnet->LinkGetFirstAndLock("test", __FILE__, __LINE__); p; p = pnet->LinkGetNext(p))
        {
            ++sizet;
        }
        pnet->LinkUnlock();
        return sizet;
    }
    // Reads the file from disk on each call, so a test sees what was last written and not just the
    // list in memory.
    std::string NetList() const { return TqvReadFile(m_strFolder + "/net.list"); }

    // Declared before the monitor, so the reverse order of member destruction would also end the
    // monitor first.
    std::unique_ptr<COsDeviceList> m_pdevicelistModels;
    std::unique_ptr<COsDnsMonitor> m_posdnsmonitor;
    // Start holds the address of this vector, so tests clear it in place.
    std::vector<std::unique_ptr<Report>> m_vreport;
    std::string m_strFolder;
};

TEST_F(DnsMonitorRecords, AnnouncementGivesOneCompleteEntryReportedOnce)
{
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt)));
    ASSERT_EQ(m_vreport.size(), 1u);
    const OsUsbFind& e = m_vreport[0]->osusbfind;
    EXPECT_EQ(m_vreport[0]->lPnp, 1);
    // The values come from different records of one message: host and port from SRV, addresses
    // from A and AAAA, sn, mdl and mfg from TXT. Group and model come from the fixture's model
    // list instead.
    struct
    {
        const char* szField;
        std::string strGot;
        std::string strWant;
    } acase[] = {
        {"service", e.szServiceName, "_scanner._tcp.local"}, {"mdns", e.szMdnsName, "X._scanner._tcp.local"},
        {"target", e.szSrvTarget, "x.local"},               {"port", e.szLockPortOut, "9000"},
        {"ipv4", e.szIpv4, "169.254.7.9"},                  {"ipv6", e.szIpv6, "fe80::7:9"},
        {"sn", e.szSerialNumber, "S1"},                     {"txtsn", e.szTxtSerialNumber, "S1"},
        {"mdl", e.szMdl, "M"},                              {"mfg", e.szMfg, "F"},
        {"nic", e.szNicDescription, "veth3"},               {"group", e.szGroup, "tqvgroup"},
        {"model", e.szModelName, "TqvModel"},
    };
    for (const auto& c : acase)
    {
        EXPECT_EQ(c.strGot, c.strWant) << c.szField;
    }
    EXPECT_EQ(e.lVid, 0x1234u);
    EXPECT_EQ(e.lPid, 0xABu);
    EXPECT_EQ(e.lAdapterIndex, 3u);
    // The time stamp is the test clock's value at the time of the message.
    EXPECT_EQ(e.llTimeStamp, s_i64Now.load());
    EXPECT_EQ(Entries(), 1u);
    EXPECT_NE(NetList().find("X._scanner._tcp.local"), std::string::npos) << NetList();
    // The same announcement again refreshes the entry without a new report.
    s_i64Now += 10;
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt)));
    EXPECT_EQ(m_vreport.size(), 1u);
    EXPECT_EQ(Entries(), 1u);
}

TEST_F(DnsMonitorRecords, GoodbyeReportsTheRemovalAndEmptiesTheList)
{
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt)));
    ASSERT_EQ(m_vreport.size(), 1u);
    // The last four arguments are times to live. Zero in all of them makes the same announcement a
    // goodbye.
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt, 0, 0, 0, 0)));
    ASSERT_EQ(m_vreport.size(), 2u);
    EXPECT_EQ(m_vreport[1]->lPnp, 2);
    EXPECT_STREQ(m_vreport[1]->osusbfind.szMdnsName, "X._scanner._tcp.local");
    // The entry is gone at once; no AgeEntries call is needed for a goodbye.
    EXPECT_EQ(Entries(), 0u);
    EXPECT_EQ(NetList().find("X._scanner._tcp.local"), std::string::npos) << NetList();
}

// Entries age by their time-to-live (at most 130 s) without any traffic:
// the removal pass alone, as the receive loop runs it on a read time-out,
// removes and reports them, and tells how long the next wait may be.
TEST_F(DnsMonitorRecords, EntriesAgeOutWithoutTrafficAfterTheirTimeToLive)
{
    // A time to live of 10 is kept as it is, while 4500 is cut to the limit of 130.
    struct
    {
        uint32_t u32Ttl;
        int64_t i64Life; // seconds until removal is due
    } acase[] = {{10, 10}, {4500, 130}};
    for (const auto& c : acase)
    {
        // Each round starts with no reports and an empty list, so the arrival is always report 0
        // and the removal report 1.
        m_vreport.clear();
        ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt, c.u32Ttl, c.u32Ttl, c.u32Ttl,
                                                      c.u32Ttl)));
        ASSERT_EQ(m_vreport.size(), 1u);
        // The result is the wait in milliseconds until the entry may be removed, which is one
        // second after its expiry: (10 + 1) * 1000 = 11000, and 131000 for the capped case.
        EXPECT_EQ(m_posdnsmonitor->AgeEntries(), static_cast<uint32_t>((c.i64Life + 1) * 1000)) << c.u32Ttl;
        s_i64Now += c.i64Life; // at the expiry: still there
        // An entry is removed only when the clock has passed its expiry, not when it equals it, so
        // one more second is left to wait.
        EXPECT_EQ(m_posdnsmonitor->AgeEntries(), 1000u) << c.u32Ttl;
        EXPECT_EQ(Entries(), 1u);
        s_i64Now += 1;
        // With no entry left there is nothing to wait for, and the largest 32-bit value says so.
        EXPECT_EQ(m_posdnsmonitor->AgeEntries(), 0xffffffffu) << c.u32Ttl;
        ASSERT_EQ(m_vreport.size(), 2u) << c.u32Ttl;
        EXPECT_EQ(m_vreport[1]->lPnp, 2);
        EXPECT_EQ(Entries(), 0u);
    }
}

// Hostile and foreign datagrams are dropped whole: nothing reaches the list.
TEST_F(DnsMonitorRecords, HostileMessagesAreDroppedWithALogLine)
{
    // A DNS label may have at most 63 bytes, so 64 is the smallest length that breaks the rule.
    const std::string strLong(64, 'a');
    TqvMdnsMessage loop;
    // The header takes 12 bytes, so the first record's name starts at offset 12. A pointer to 12
    // there points at itself, and a reader that follows it without a limit would never end.
    loop.Header(0, 0x8400, 0, 1, 0, 0).Pointer(12).Fixed(12, 1, 120, 2).Pointer(12);
    TqvMdnsMessage forward;
    // The pointer lies at offsets 12 and 13 and leads to 14, the name right behind it. Compression
    // pointers may only lead back to earlier data, so this is refused although the target is
    // readable.
    forward.Header(0, 0x8400, 0, 1, 0, 0).Pointer(14).Name("_scanner._tcp.local").Fixed(12, 1, 120, 2).Pointer(14);
    TqvMdnsMessage label;
    label.Header(0, 0x8400, 0, 1, 0, 0).Name(strLong + "._scanner._tcp.local").Fixed(12, 1, 120, 2).Pointer(12);
    TqvMdnsMessage past;
    // The record announces 200 data bytes but only six follow, the length byte and "mdl=M".
    past.Header(0, 0x8400, 0, 1, 0, 0).Name("_scanner._tcp.local").Fixed(16, 1, 120, 200).Label("mdl=M");
    TqvMdnsMessage count;
    // Here the single record is well formed, but the header promises nine, so the reader runs out
    // of data at the second.
    count.Header(0, 0x8400, 0, 9, 0, 0).Name("_scanner._tcp.local").Fixed(16, 1, 120, 6).Label("mdl=M");
    TqvMdnsMessage shortHeader;
    // Five bytes are fewer than the 12 of a full header.
    shortHeader.U16(0).U16(0x8400).U8(0);
    const TqvMdnsMessage good = TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt);
    struct
    {
        const char* szName;
        const TqvMdnsMessage* pmessage;
        uint16_t u16Port;
        const char* szLog;
    } acase[] = {
        {"pointer loop", &loop, 5353, "mdns message dropped, malformed"},
        {"forward pointer", &forward, 5353, "mdns message dropped, malformed"},
        {"label over 63", &label, 5353, "mdns message dropped, malformed"},
        {"data past the end", &past, 5353, "mdns message dropped, malformed"},
        {"records past the end", &count, 5353, "mdns message dropped, malformed"},
        {"short header", &shortHeader, 5353, "mdns message dropped, malformed"},
        {"wrong source port", &good, 40000, "mdns message dropped, source port 40000"},
    };
    for (const auto& c : acase)
    {
        // The capture is made anew for each row, so a log line of an earlier row cannot satisfy
        // this one.
        TqvLogCapture logcapture(1);
        EXPECT_FALSE(Feed(*c.pmessage, c.u16Port)) << c.szName;
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << c.szName << "\n" << logcapture.Text();
        EXPECT_EQ(Entries(), 0u) << c.szName;
        EXPECT_TRUE(m_vreport.empty()) << c.szName;
    }
    // The same well-formed message from the responder's port is taken.
    EXPECT_TRUE(Feed(good, 5353));
    EXPECT_EQ(m_vreport.size(), 1u);
}

// TXT values from the network are checked before they reach the entry.
TEST_F(DnsMonitorRecords, TxtValuesAreCheckedBeforeUse)
{
    // Ports must be decimal numbers from 1 to 65535, so 70000, 0 and "6x" leave the field empty.
    // Keys match in either case, as "MDL" shows. In a display name "<" and ">" become "_" while
    // "&" stays, and a vid that is not hexadecimal gives 0.
    struct
    {
        std::string strTxt;
        const char* szField;
        std::string (*pfnGet)(const OsUsbFind&);
        std::string strWant;
    } acase[] = {
        {"lockportin=631", "lockportin", [](const OsUsbFind& e) { return std::string(e.szLockPortIn); }, "631"},
        {"lockportin=70000", "lockportin", [](const OsUsbFind& e) { return std::string(e.szLockPortIn); }, ""},
        {"LOCKPORTIN=0", "lockportin", [](const OsUsbFind& e) { return std::string(e.szLockPortIn); }, ""},
        {"eventportin=6x", "eventportin", [](const OsUsbFind& e) { return std::string(e.szEventPortIn); }, ""},
        {"displayname=<a>&b", "displayname",
         [](const OsUsbFind& e) { return std::string(e.szDeviceFriendlyName); }, "_a_&b"},
        {"MDL=Upper", "mdl", [](const OsUsbFind& e) { return std::string(e.szMdl); }, "Upper"},
        {"vid=zz", "vid", [](const OsUsbFind& e) { return std::to_string(e.lVid); }, "0"},
    };
    int i = 0;
    for (const auto& c : acase)
    {
        m_vreport.clear();
        const std::string strInstance = "T" + std::to_string(i++);
        ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement(strInstance, "t", 9000, {"sn=1", c.strTxt})));
        // A bad value costs only its own field; the device is still reported.
        ASSERT_EQ(m_vreport.size(), 1u) << c.strTxt;
        EXPECT_EQ(c.pfnGet(m_vreport[0]->osusbfind), c.strWant) << c.strTxt;
        // The goodbye takes the entry out again, so the next row, which uses a new instance name,
        // starts with an empty list.
        ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement(strInstance, "t", 9000, {"sn=1"}, 0, 0, 0, 0)));
    }
}

// An address record for a host that no SRV record of the message names and
// no entry targets makes no entry; an entry is never reported without an
// IPv4 address.
TEST_F(DnsMonitorRecords, AddressWithoutServiceMakesNoEntry)
{
    TqvMdnsMessage m;
    m.Header(0, 0x8400, 0, 2, 0, 0);
    // Keeps the offset at which the service name will start, so the PTR data can be the label "Y"
    // followed by a pointer back to it: two bytes each, matching the data length of 4.
    const uint16_t usService = static_cast<uint16_t>(m.Size());
    m.Name("_scanner._tcp.local").Fixed(12, 1, 120, 4).Label("Y").Pointer(usService);
    m.Name("other.local").Fixed(1, 1, 120, 4).U8(10).U8(0).U8(0).U8(5);
    // The message itself is well formed and is accepted; what is tested is that the unrelated
    // address goes nowhere.
    ASSERT_TRUE(Feed(m));
    COsDeviceList* pnet = m_posdnsmonitor->NetList();
    // The PTR record may have left an entry for "Y", so the walk does not demand an empty list. It
    // checks that no entry took over the foreign host or the 10 of its address.
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("test", __FILE__, __LINE__); p; p = pnet->LinkGetNext(p))
    {
        EXPECT_STRNE(p->szSrvTarget, "other.local");
        EXPECT_EQ(p->abIpv4[0], 0);
    }
    pnet->LinkUnlock();
    EXPECT_TRUE(m_vreport.empty());
}

TEST_F(DnsMonitorRecords, AdapterGoneRemovesItsEntriesOnly)
{
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("X", "x", 9000, s_vstrTxt), 5353, 3));
    ASSERT_TRUE(Feed(TqvMdnsMessage::Announcement("Z", "z", 9001, s_vstrTxt), 5353, 4));
    ASSERT_EQ(m_vreport.size(), 2u);
    OsSocketInfo ossocketinfo;
    OsSocketInfoInit(&ossocketinfo);
    // Only the interface index is filled in, so it alone has to be enough to select the entries to
    // remove.
    ossocketinfo.osnicaddress.ulIndex = 3;
    m_posdnsmonitor->AdapterCallback(&ossocketinfo);
    ASSERT_EQ(m_vreport.size(), 3u);
    EXPECT_EQ(m_vreport[2]->lPnp, 2);
    EXPECT_STREQ(m_vreport[2]->osusbfind.szMdnsName, "X._scanner._tcp.local");
    EXPECT_EQ(Entries(), 1u);
    EXPECT_NE(NetList().find("Z._scanner._tcp.local"), std::string::npos);
    EXPECT_EQ(NetList().find("X._scanner._tcp.local"), std::string::npos);
}

TEST_F(DnsMonitorRecords, ServiceMatchIsACaseInsensitiveSuffixOnALabelBoundary)
{
    // "X_scanner._tcp.local" ends in the type but has no dot before it, so it is refused. One
    // trailing dot on the name is ignored, but further text such as ".evil" is not.
    struct
    {
        const char* szName;
        bool blWant;
    } acase[] = {
        {"_scanner._tcp.local", true},         {"X._scanner._tcp.local", true},
        {"X._SCANNER._TCP.LOCAL", true},       {"X._scanner._tcp.local.", true},
        {"X_scanner._tcp.local", false},       {"_scanner._tcp.local.evil", false},
        {"_scanner._tcp.localx", false},       {"_printer._tcp.local", false},
        {"canner._tcp.local", false},          {"", false},
    };
    for (const auto& c : acase)
    {
        EXPECT_EQ(m_posdnsmonitor->ServiceMatch(c.szName), c.blWant) << c.szName;
    }
    m_posdnsmonitor->ClearServiceTypes();
    // With no types registered the filter is open and every name matches.
    EXPECT_TRUE(m_posdnsmonitor->ServiceMatch("anything.local"));
}

TEST_F(DnsMonitorRecords, ServiceTypeSlotsTakeEightTypesThatFit)
{
    // SetUp left one type registered. Without this call the eighth type of the loop would not find
    // a free slot.
    m_posdnsmonitor->ClearServiceTypes();
    const std::string strLong = "_" + std::string(30, 'l') + ".local"; // 37 characters
    EXPECT_FALSE(m_posdnsmonitor->AddServiceType(strLong.c_str()));
    for (int i = 0; i < 8; ++i)
    {
        const std::string strType = "_t" + std::to_string(i) + "._tcp.local";
        EXPECT_TRUE(m_posdnsmonitor->AddServiceType(strType.c_str())) << strType;
    }
    EXPECT_FALSE(m_posdnsmonitor->AddServiceType("_t8._tcp.local"));
    EXPECT_TRUE(m_posdnsmonitor->ServiceMatch("a._t0._tcp.local"));
    EXPECT_TRUE(m_posdnsmonitor->ServiceMatch("a._t7._tcp.local"));
    EXPECT_FALSE(m_posdnsmonitor->ServiceMatch("a._t8._tcp.local"));
    // The refused type was not stored in a shortened form either, so its names do not match.
    EXPECT_FALSE(m_posdnsmonitor->ServiceMatch(("a." + strLong).c_str()));
    // An empty list and a null list both make Start return false, like the lone comma in SetUp.
    EXPECT_FALSE(m_posdnsmonitor->Start("", Record, nullptr));
    EXPECT_FALSE(m_posdnsmonitor->Start(nullptr, Record, nullptr));
}

TEST_F(DnsMonitorRecords, TypeAndClassNames)
{
    // The table collects ten returned pointers before the first comparison, so results such as
    // "0x2a" and "0x7" must not share one buffer that the next call overwrites. In a class the top
    // bit selects QU or QM and the rest gives the name: 0x80FF is 0x8000 plus 255, hence "ALL/QU".
    // Unknown numbers come out as lower-case hexadecimal.
    struct
    {
        const char* szGot;
        const char* szWant;
    } acase[] = {
        {COsDnsMonitor::TypeName(1), "A"},         {COsDnsMonitor::TypeName(33), "SRV"},
        {COsDnsMonitor::TypeName(41), "OPT"},      {COsDnsMonitor::TypeName(255), "ALL"},
        {COsDnsMonitor::TypeName(0xFF02), "WINSR"}, {COsDnsMonitor::TypeName(42), "0x2a"},
        {COsDnsMonitor::ClassName(0x8001), "INTERNET/QU"}, {COsDnsMonitor::ClassName(1), "INTERNET/QM"},
        {COsDnsMonitor::ClassName(0x80FF), "ALL/QU"},      {COsDnsMonitor::ClassName(7), "0x7"},
    };
    for (const auto& c : acase)
    {
        EXPECT_STREQ(c.szGot, c.szWant);
    }
}
} // namespace
