// The adapter object on a private network: a veth pair between this test's
// own network namespace and a peer namespace where python3-zeroconf answers
// as a scanner would. Our query is answered, the peer's announcement and its
// goodbye are read, and an address added and removed with "ip addr" gives
// one adapter update each. Root only (the test skips otherwise).
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosdnsnics.h"
#include "os_cosdnsrecordmgr.h"
#include "os_cosdnsresolver.h"
#include "os_cosfile.h"
#include "os_coslnk.h"
#include "os_cosmdnsmessage.h"
#include "os_cosusb.h"
#include "os_platclock.h"
#include "tqv_fakewlan.h"
#include "tqv_logcapture.h"
#include "tqv_mdnsmessage.h"
#include "tqv_netns.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Runs the adapter object against real sockets on a veth pair, with a hand-driven clock in place
// of the system's. Each test builds its own adapter object and fills it through UpdateList or
// AddAdapter; datagrams then go from Read into the fixture's queue, where ReadUntil parses,
// optionally stores and frees them. Kernel changes made with "ip" come back through Read as a
// cancel state, and the following UpdateList takes them in. UpdateList is rate limited by the test
// clock, so a test has to advance s_i64Now before it expects another enumeration.
int64_t s_i64Now = 1000000;
int64_t TestClock()
{
    return s_i64Now;
}

// What a response datagram says about the peer's service.
struct Seen
{
    // Both flags stay false for a datagram that does not parse, so a predicate asking for a query
    // or a response never matches a malformed one.
    bool blResponse = false;
    bool blQuery = false;
    std::vector<uint32_t> vu32PtrTtl; // TTLs of PTR records naming our service
};

// Matches the owner name and the target exactly, so PTR records of other instances add nothing.
// The lifetime is kept as it came, 0 included, because that is how the goodbye is recognised
// later.
bool OnRecord(void* a_pvContext, const OsMdnsRecord* a_posmdnsrecord)
{
    Seen* pseen = static_cast<Seen*>(a_pvContext);
    if (a_posmdnsrecord->usType == OS_MDNS_TYPE_PTR && std::strcmp(a_posmdnsrecord->szName, "_scanner._tcp.local") == 0 &&
        std::strcmp(a_posmdnsrecord->szTarget, "TqvScan._scanner._tcp.local") == 0)
    {
        pseen->vu32PtrTtl.push_back(a_posmdnsrecord->ulTtl);
    }
    return true;
}

// Every record of a response into the store, as one batch.
struct Batch
{
    // Points into the datagram being parsed, so a batch must not outlive that datagram.
    const OsNicAddress* posnicaddress;
    std::vector<std::unique_ptr<OsDnsRecord>> vprecord;
};

// A record that cannot be converted is dropped and its memory freed here; the visitor still
// returns true, so one unusable record does not cost the batch the others.
bool OnStoreRecord(void* a_pvContext, const OsMdnsRecord* a_posmdnsrecord)
{
    Batch* pbatch = static_cast<Batch*>(a_pvContext);
    auto precord = std::make_unique<OsDnsRecord>();
    if (OsDnsRecordFromMdns(precord.get(), a_posmdnsrecord, pbatch->posnicaddress))
    {
        pbatch->vprecord.push_back(std::move(precord));
    }
    return true;
}

// Takes over responses only: queries, malformed datagrams and responses without a convertible
// record return before the store is touched. That early return also keeps UpdateAndUnlock from
// running without an Update before it.
void Store(COsDnsRecordMgr* a_pstore, const OsDnsDatagram& a_osdnsdatagram)
{
    Batch batch{&a_osdnsdatagram.osnicaddress, {}};
    OsMdnsHeader osmdnsheader = {};
    OsMdnsVisitor osmdnsvisitor = {nullptr, OnStoreRecord, &batch};
    if (OsMdnsParse(OsDnsDatagramData(&a_osdnsdatagram), static_cast<size_t>(a_osdnsdatagram.i32Length),
                    &osmdnsheader, &osmdnsvisitor) != OS_MDNSPARSE_OK ||
        !(osmdnsheader.usFlags & 0x8000) || batch.vprecord.empty())
    {
        return;
    }
    for (size_t ii = 0; ii < batch.vprecord.size(); ++ii)
    {
        // The first record opens the batch and the others continue it. With three records the two
        // flags run true/false, false/true, false/true, and a single UpdateAndUnlock then closes
        // the batch.
        a_pstore->Update(batch.vprecord[ii].get(), ii == 0, ii != 0);
    }
    a_pstore->UpdateAndUnlock();
}

Seen Look(const OsDnsDatagram& a_osdnsdatagram)
{
    Seen seen;
    OsMdnsHeader osmdnsheader = {};
    OsMdnsVisitor osmdnsvisitor = {nullptr, OnRecord, &seen};
    if (OsMdnsParse(OsDnsDatagramData(&a_osdnsdatagram), static_cast<size_t>(a_osdnsdatagram.i32Length),
                    &osmdnsheader, &osmdnsvisitor) == OS_MDNSPARSE_OK)
    {
        // The top bit of the DNS header flags marks a response; a datagram that parsed without it
        // counts as a query.
        seen.blResponse = (osmdnsheader.usFlags & 0x8000) != 0;
        seen.blQuery = !seen.blResponse;
    }
    return seen;
}

// Brings up the namespaces, services, short retries, test clock and receive queue for each test.
// The adapter objects and the record store are locals of the test bodies, so they are destroyed
// before TearDown frees the queue and stops the services.
class DnsNicsNetwork : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strReason;
        if (!m_tqvnetns.Up(&strReason))
        {
            // Skipping leaves SetUp early, but TearDown still runs, with the queue pointer null
            // and m_blStarted false.
            GTEST_SKIP() << strReason;
        }
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // Set only once the start has succeeded, so that TearDown does not stop services that
        // never ran.
        m_blStarted = true;
        // Short retries: a failure must not sit through the defaults.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 188, "3");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 189, "50");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 230, "3");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 231, "10");
        // The state left by an earlier test is reset and the test clock installed before a test
        // body can build its adapter object, so the rate limit is measured in test time from the
        // start.
        OsDnsNicsResetForTest();
        OsNicClockSetForTest(TestClock);
        m_poslnkQueue = OsDnsDatagramQueueNew();
        ASSERT_NE(m_poslnkQueue, nullptr);
    }
    void TearDown() override
    {
        OsDnsDatagramQueueFree(m_poslnkQueue);
        OsNicClockSetForTest(nullptr);
        if (m_blStarted)
        {
            OsServicesStop();
        }
    }

    // Reads until a datagram matches (or the time is up): what it saw.
    Seen ReadUntil(COsDnsNics& a_osdnsnics, bool (*a_pfnMatch)(const Seen&), int a_iTimeoutMs)
    {
        // The time-out is counted in rounds of 100 ms, not measured: 5000 allows 50 calls of Read,
        // and a call that returns early still uses up its whole round.
        for (int iWaited = 0; iWaited < a_iTimeoutMs; iWaited += 100)
        {
            a_osdnsnics.Read(m_poslnkQueue, 100);
            Seen seenMatch;
            bool blMatch = false;
            void* pv = m_poslnkQueue->LinkGetFirstAndLock("test", __FILE__, __LINE__, true);
            for (; pv; pv = m_poslnkQueue->LinkGetNext(pv))
            {
                OsDnsDatagram* posdnsdatagram = static_cast<OsDnsDatagram*>(pv);
                // Holds for each datagram taken from the queue, matching or not: it must carry the
                // index of this test's end of the veth pair.
                EXPECT_EQ(posdnsdatagram->osnicaddress.ulIndex, m_tqvnetns.Index());
                Seen seen = Look(*posdnsdatagram);
                // Stored before the match is judged, so when a caller gets its match back the
                // store already reflects that datagram.
                if (m_pstore)
                {
                    Store(m_pstore, *posdnsdatagram);
                }
                OsDnsDatagramFree(posdnsdatagram);
                // The first match of a round is kept, but the walk goes on, since the remaining
                // datagrams still have to be stored and freed.
                if (!blMatch && a_pfnMatch(seen))
                {
                    seenMatch = seen;
                    blMatch = true;
                }
            }
            m_poslnkQueue->LinkUnlock();
            // The walk has freed the datagrams behind these entries, so the entries must be gone
            // before the next round walks the queue again.
            m_poslnkQueue->LinkRemove(nullptr, true, true);
            if (blMatch)
            {
                return seenMatch;
            }
        }
        // On a time-out the caller gets an empty result: no flag set and no lifetimes. That is why
        // the tests check vu32PtrTtl for emptiness before they read its first element.
        return Seen();
    }

    // Counts the names in the configured log folder that begin with "firewall_". The folder is
    // looked up at each call, and one that cannot be opened counts as 0 reports.
    static size_t FirewallReports()
    {
        size_t sizetCount = 0;
        DIR* pdir = opendir(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY));
        for (dirent* pdirent = pdir ? readdir(pdir) : nullptr; pdirent; pdirent = readdir(pdir))
        {
            sizetCount += std::strncmp(pdirent->d_name, "firewall_", 9) == 0;
        }
        if (pdir)
        {
            closedir(pdir);
        }
        return sizetCount;
    }

    // The model of the peer's service in the store, or empty when no whole device entry is there.
    std::string StoredModel()
    {
        OsUsbFind osusbfind = {};
        std::string strModel;
        if (m_pstore->DeviceGetFirst("test", __FILE_NAME__, __LINE__, &osusbfind, true))
        {
            strModel = osusbfind.szMdl;
        }
        // Runs whether or not a device was found, because the lookup leaves the store locked in
        // both cases.
        m_pstore->Unlock();
        return strModel;
    }

    TqvNetns m_tqvnetns;
    // Borrowed from the test that sets it, and null in the others, where ReadUntil then stores
    // nothing. It points to a local of the test body, so TearDown must not use it.
    COsDnsRecordMgr* m_pstore = nullptr;
    bool m_blStarted = false;
    COsLnk* m_poslnkQueue = nullptr;
};

// Follows one service through its whole life: announced, asked for, withdrawn. The same PTR match
// serves each stage, with the lifetime telling them apart, and the store is checked at the first
// and the last.
TEST_F(DnsNicsNetwork, QueryAnsweredAnnouncementAndGoodbyeRead)
{
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.RegisterNotifications());
    bool blChanged = false;
    EXPECT_TRUE(osdnsnics.UpdateList(&blChanged, nullptr, nullptr)); // nic.list written
    EXPECT_TRUE(blChanged);
    OsNicAddress osnicaddress = {};
    // Only works after UpdateList, which is what puts the adapter and its sockets into the object.
    ASSERT_TRUE(osdnsnics.FindSocketInfo(m_tqvnetns.Index(), &osnicaddress));
    char szAddress[64] = "";
    OsNicAddressText(&osnicaddress, szAddress, sizeof(szAddress));
    EXPECT_STREQ(szAddress, "169.254.77.1");
    EXPECT_EQ(osnicaddress.u8PrefixLength, 16);
    EXPECT_EQ(osnicaddress.eosusbwire, OS_USBWIRE_ETHER);
    std::string strGroups;
    ASSERT_EQ(m_tqvnetns.Ip({"maddr", "show", "dev", "tqv0"}, false, &strGroups), 0);
    EXPECT_NE(strGroups.find("224.0.0.251"), std::string::npos) << strGroups;

    // nic.list holds the adapter.
    char szNicList[512] = "";
    OsUsbListsFile(szNicList, sizeof(szNicList), "nic.list", false, false);
    const std::string strNicList = TqvReadFile(szNicList);
    EXPECT_NE(strNicList.find("<nicfriendlyname><![CDATA[tqv0]]></nicfriendlyname>"), std::string::npos) << strNicList;
    EXPECT_NE(strNicList.find("<ether>true</ether>"), std::string::npos) << strNicList;
    EXPECT_NE(strNicList.find(std::string("<nicguid>") + osnicaddress.szGuid + "</nicguid>"), std::string::npos)
        << strNicList;

    COsDnsRecordMgr osdnsrecordmgr;
    // Attached before the peer starts, so that every response ReadUntil sees from here on, the
    // goodbye included, reaches the store.
    m_pstore = &osdnsrecordmgr;
    std::string strReason;
    if (!m_tqvnetns.PeerStart(&strReason))
    {
        GTEST_SKIP() << strReason;
    }
    // The announcement: a response naming the service with a lifetime.
    ASSERT_TRUE(m_tqvnetns.PeerCommand("register TqvScan 9100", "registered", 20000));
    Seen seen = ReadUntil(
        osdnsnics, [](const Seen& a_seen) { return a_seen.blResponse && !a_seen.vu32PtrTtl.empty(); }, 5000);
    ASSERT_FALSE(seen.vu32PtrTtl.empty()) << "no announcement read";
    EXPECT_GT(seen.vu32PtrTtl[0], 0u);
    EXPECT_EQ(StoredModel(), "TqvModel");
    // Let the announcements end before asking.
    ReadUntil(osdnsnics, [](const Seen&) { return false; }, 1500);

    // Our query, answered by the peer.
    uint8_t abQuery[512];
    ASSERT_TRUE(OsMdnsWriteHeader(abQuery, sizeof(abQuery), 0));
    // Writes the question behind the header and returns the length of the whole message, or 0 on
    // failure. Here that is 12 bytes of header, 21 of name (1+8, 1+4, 1+5 and the closing zero)
    // and 4 of type and class: 37 in all.
    size_t sizetQuery = OsMdnsWriteQuestion(abQuery, sizeof(abQuery), OS_MDNS_HEADERSIZE, "_scanner._tcp.local",
                                            OS_MDNS_TYPE_PTR, OS_MDNS_CLASS_IN);
    ASSERT_GT(sizetQuery, 0u);
    EXPECT_EQ(osdnsnics.Write(abQuery, static_cast<int32_t>(sizetQuery), false), 0);
    // The unasked announcements were drained above with a predicate that never matches, so a
    // response arriving now can be put down to our query.
    seen = ReadUntil(
        osdnsnics, [](const Seen& a_seen) { return a_seen.blResponse && !a_seen.vu32PtrTtl.empty(); }, 5000);
    ASSERT_FALSE(seen.vu32PtrTtl.empty()) << "no answer to our query";
    EXPECT_GT(seen.vu32PtrTtl[0], 0u);

    // The goodbye: the same record with a lifetime of 0.
    ASSERT_TRUE(m_tqvnetns.PeerCommand("unregister", "unregistered", 20000));
    seen = ReadUntil(
        osdnsnics,
        [](const Seen& a_seen)
        {
            return a_seen.blResponse && !a_seen.vu32PtrTtl.empty() && a_seen.vu32PtrTtl[0] == 0;
        },
        5000);
    ASSERT_FALSE(seen.vu32PtrTtl.empty()) << "no goodbye read";
    // ReadUntil stored the goodbye before returning it, so the device has to be gone already,
    // without waiting for its old lifetime to run out.
    EXPECT_EQ(StoredModel(), "");
}

// Tells the two results of UpdateList apart: the return value says whether nic.list was written,
// blChanged whether the set of addresses changed. A second address on the same adapter changes the
// set but not the list text.
TEST_F(DnsNicsNetwork, AddressAddedAndRemovedGivesOneUpdateEach)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 195, "100"); // the new-address delay
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.RegisterNotifications());
    EXPECT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    EXPECT_EQ(FirewallReports(), 1u);
    // Within 5 seconds nothing is enumerated.
    bool blChanged = true;
    EXPECT_FALSE(osdnsnics.UpdateList(&blChanged, nullptr, nullptr));
    EXPECT_FALSE(blChanged);

    struct Removed
    {
        std::vector<std::string> vstrAddress;
    } removed;
    // Captures nothing, so it converts to the plain function pointer UpdateList takes; the vector
    // to fill travels through the context pointer.
    auto pfnRemoved = [](void* a_pvContext, const OsSocketInfo* a_possocketinfo)
    {
        char szAddress[64] = "";
        OsNicAddressText(&a_possocketinfo->osnicaddress, szAddress, sizeof(szAddress));
        static_cast<Removed*>(a_pvContext)->vstrAddress.push_back(szAddress);
    };
    // The address Find is asked for. Its prefix length stays 0 although the address is added as
    // /16, so the lookup has to succeed without it.
    OsNicAddress osnicaddressSecond = {};
    osnicaddressSecond.lFamily = OS_NIC_FAMILY_IPV4;
    osnicaddressSecond.ulIndex = m_tqvnetns.Index();
    const uint8_t abSecond[4] = {169, 254, 88, 1};
    std::memcpy(OsNicIpv4(&osnicaddressSecond), abSecond, 4);

    struct Step
    {
        std::vector<std::string> vstrIp;
        bool blSecondThere;
        std::vector<std::string> vstrRemoved;
    };
    const Step astep[] = {
        {{"addr", "add", "169.254.88.1/16", "dev", "tqv0"}, true, {}},
        {{"addr", "del", "169.254.88.1/16", "dev", "tqv0"}, false, {"169.254.88.1"}},
    };
    for (const Step& step : astep)
    {
        // The cancel state is cleared before the address changes. Clearing it afterwards could
        // wipe out the very notification the step waits for.
        osdnsnics.Cancel(OSDNS_CANCEL_NONE);
        osdnsnics.CancelReset(nullptr);
        ASSERT_EQ(m_tqvnetns.Ip(step.vstrIp), 0);
        // The change ends the wait at once (long before its time-out), with
        // the update state.
        const int64_t i64Start = OsPlatMonotonicNs();
        EXPECT_FALSE(osdnsnics.Read(m_poslnkQueue, 10000));
        // The update state alone would not prove a wake-up, since a wait that runs out is expected
        // to end in it too. Staying under 8 seconds of a 10-second time-out does.
        const bool blWoken = osdnsnics.CancelGet(nullptr) == OSDNS_CANCEL_UPDATE &&
                             OsPlatMonotonicNs() - i64Start < 8000000000LL;
        ASSERT_TRUE(blWoken);
        // Ten seconds of test time get past the 5-second limit; without this step UpdateList would
        // return without looking at the adapters.
        s_i64Now += 10;
        removed.vstrAddress.clear();
        EXPECT_FALSE(osdnsnics.UpdateList(&blChanged, pfnRemoved, &removed)); // the adapter list text is the same
        EXPECT_TRUE(blChanged);
        EXPECT_EQ(osdnsnics.Find(&osnicaddressSecond), step.blSecondThere);
        EXPECT_EQ(removed.vstrAddress, step.vstrRemoved);
        // The next update finds nothing more to do, and keeps the first address.
        s_i64Now += 10;
        EXPECT_FALSE(osdnsnics.UpdateList(&blChanged, pfnRemoved, &removed));
        EXPECT_FALSE(blChanged);
        EXPECT_TRUE(osdnsnics.FindSocketInfo(m_tqvnetns.Index(), nullptr));
    }
    // Neither the added nor the removed address led to another firewall report; the one from the
    // first update is still the only one.
    EXPECT_EQ(FirewallReports(), 1u);

    // A second adapter object writes nic.list once more; its firewall report
    // says what the first said and is deleted again.
    OsPlatSleepMs(5); // another millisecond in the report's name
    COsDnsNics osdnsnicsSecond(nullptr);
    s_i64Now += 10;
    EXPECT_TRUE(osdnsnicsSecond.UpdateList(nullptr, nullptr, nullptr));
    EXPECT_EQ(FirewallReports(), 1u);
}

// The link and address changes as the system's notifications: an arrival
// asks for the update once its delay has passed, a removal at once, a
// parameter change (the link's MTU) not at all (the wait runs to its own
// time-out).
TEST_F(DnsNicsNetwork, TheFirewallReportNeverGoesThroughALinkInPlaceOfTheLogFolder)
{
    if (geteuid() != 0)
    {
        GTEST_SKIP() << "needs root to let another user swap the log folder for a link";
    }
    // The log folder in an open folder, swapped by another user for a link
    // to a folder of theirs. The configuration keeps the text it is given.
    TqvSwapTree tree;
    // Static because the configuration still refers to this text when TearDown stops the services,
    // after the locals of the test body are gone.
    static std::string s_strLog;
    s_strLog = tree.Open() + "/log";
    ASSERT_TRUE(tree.SwapForLink("log"));
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, s_strLog.c_str());

    TqvLogCapture capture;
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.RegisterNotifications());
    EXPECT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr)); // nic.list written, the report tried
    EXPECT_TRUE(capture.Contains("link refused in an open folder...<" + s_strLog + "> <log>")) << capture.Text();
    // The folder behind the link must stay empty. The log line shows that the link was refused,
    // this check that nothing was written through it before or after.
    EXPECT_EQ(TqvListTree(tree.Theirs()), std::vector<std::string>{});
}

// All three steps expect the same cancel state, so only the elapsed time separates them: a delayed
// wake-up, an immediate one, and a wait that ran its full length.
TEST_F(DnsNicsNetwork, ArrivalsWaitTheirDelayRemovalsDoNotParametersAskNothing)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 195, "400");
    COsDnsNics osdnsnics(nullptr);
    ASSERT_TRUE(osdnsnics.RegisterNotifications());
    struct Step
    {
        std::vector<std::string> vstrIp;
        uint32_t u32TimeoutMs;
        int64_t i64MinMs;
        int64_t i64MaxMs;
    };
    // The bounds sit around the 400 ms delay. An arrival must take at least 380 ms, a removal less
    // than 350, which rules the delay out, and the MTU change at least 1150 of its 1200 ms
    // time-out.
    const Step astep[] = {
        {{"addr", "add", "169.254.88.1/16", "dev", "tqv0"}, 8000, 380, 5000},
        {{"addr", "del", "169.254.88.1/16", "dev", "tqv0"}, 8000, 0, 350},
        {{"link", "set", "tqv0", "mtu", "1400"}, 1200, 1150, 5000},
    };
    for (const Step& step : astep)
    {
        osdnsnics.Cancel(OSDNS_CANCEL_NONE);
        osdnsnics.CancelReset(nullptr);
        ASSERT_EQ(m_tqvnetns.Ip(step.vstrIp), 0);
        // Timed from after the "ip" command has returned, while the address was added a little
        // earlier. The measured wait can therefore be slightly shorter than the delay, hence 380
        // and not 400.
        const int64_t i64Start = OsPlatMonotonicNs();
        EXPECT_FALSE(osdnsnics.Read(m_poslnkQueue, step.u32TimeoutMs));
        const int64_t i64Ms = (OsPlatMonotonicNs() - i64Start) / 1000000;
        EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_UPDATE) << step.vstrIp[2];
        EXPECT_GE(i64Ms, step.i64MinMs) << step.vstrIp[2];
        EXPECT_LT(i64Ms, step.i64MaxMs) << step.vstrIp[2];
    }
}

TEST_F(DnsNicsNetwork, WifiNetworksInTheAdapterList)
{
    // The veth end plays a Wi-Fi adapter: the back end names it.
    TqvFakeWlan fake;
    fake.AddInterface("tqv0");
    fake.AddNetwork("Scan1");
    // Holds angle brackets and the sequence that would end a CDATA section early, so writing it
    // unchanged would break the structure of nic.list.
    fake.AddNetwork("<x>]]>&");
    fake.AddProfile("Scan1", "Scan1", false);
    fake.Connect("tqv0", "Scan1", "Scan1");
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    OsNicAddress osnicaddress = {};
    ASSERT_TRUE(osdnsnics.FindSocketInfo(m_tqvnetns.Index(), &osnicaddress));
    EXPECT_EQ(osnicaddress.eosusbwire, OS_USBWIRE_WIFI);
    EXPECT_STREQ(osnicaddress.osusbssid.szSsidName, "Scan1");

    // Builds one expected network entry down to its tabs and line ends. The file is compared as a
    // whole, so a change to the writer's layout has to be made here as well.
    auto ssid = [](const char* a_szName, const char* a_szHex, const char* a_szProfile, bool a_blConnected)
    {
        return std::string("\t\t\t<ssid>\r\n\t\t\t\t<ssidname><![CDATA[") + a_szName + "]]></ssidname>\r\n" +
               "\t\t\t\t<ssidnamehex><![CDATA[" + a_szHex + "]]></ssidnamehex>\r\n" +
               "\t\t\t\t<ssidprofile><![CDATA[" + a_szProfile + "]]></ssidprofile>\r\n" +
               "\t\t\t\t<connected>" + (a_blConnected ? "true" : "false") + "</connected>\r\n\t\t\t</ssid>\r\n";
    };
    const std::string strHead = std::string("\t<niclist>\r\n\t\t<nic>\r\n") +
                                "\t\t\t<nicfriendlyname><![CDATA[tqv0]]></nicfriendlyname>\r\n" +
                                "\t\t\t<nicdescription><![CDATA[tqv0]]></nicdescription>\r\n" +
                                "\t\t\t<nicguid>" + osnicaddress.szGuid + "</nicguid>\r\n" +
                                "\t\t\t<iftype>71</iftype>\r\n\t\t\t<wifi>true</wifi>\r\n";
    const std::string strTail = "\t\t</nic>\r\n\t</niclist>";
    // A name from the air carries no markup into the list.
    const std::string strHostile = ssid("_x_]]_&", "3c783e5d5d3e26", "", false);
    const std::string strScan = ssid("Scan1", "5363616e31", "Scan1", true);
    char szNicList[512] = "";
    OsUsbListsFile(szNicList, sizeof(szNicList), "nic.list", false, false);
    EXPECT_EQ(TqvReadFile(szNicList), strHead + strHostile + strScan + strTail);

    // A network gone from the air leaves the list at the first update after
    // its expiry (one second and one retry by default).
    fake.m_setstrAir.erase("<x>]]>&");
    // The same ten seconds serve two purposes: they pass the rate limit and let the vanished
    // network expire.
    s_i64Now += 10;
    EXPECT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    EXPECT_EQ(TqvReadFile(szNicList), strHead + strScan + strTail);
    // Unchanged: not written again.
    s_i64Now += 10;
    EXPECT_FALSE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
}

// Adds the link-local address by hand through AddAdapter instead of UpdateList, then uses
// multicast loopback to see its own queries, so no peer process is needed.
TEST_F(DnsNicsNetwork, Ipv6SocketsOnTheLinkLocalAddress)
{
    COsDnsNics osdnsnics(nullptr);
    OsNicAddress osnicaddress = {};
    osnicaddress.lFamily = OS_NIC_FAMILY_IPV6;
    osnicaddress.ulIndex = m_tqvnetns.Index();
    osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    osnicaddress.u8PrefixLength = 64;
    ASSERT_EQ(OsDnsStringToAddress(OS_NIC_FAMILY_IPV6, "fe80::77:1", osnicaddress.abIpv6), 1);
    bool blAdded = false;
    ASSERT_TRUE(osdnsnics.AddAdapter(&osnicaddress, &blAdded));
    EXPECT_TRUE(blAdded);
    // A duplicate is turned down with false, and blAdded is set back to false as well, not left at
    // its earlier true.
    EXPECT_FALSE(osdnsnics.AddAdapter(&osnicaddress, &blAdded)); // already there
    EXPECT_FALSE(blAdded);
    std::string strGroups;
    ASSERT_EQ(m_tqvnetns.Ip({"-6", "maddr", "show", "dev", "tqv0"}, false, &strGroups), 0);
    // ff02::fb is the link-local IPv6 multicast group of mDNS; it has to be joined for the
    // looped-back query to be received below.
    EXPECT_NE(strGroups.find("ff02::fb"), std::string::npos) << strGroups;
    // Our query goes out on the link and, looped back, comes in again on the
    // adapter's receiving socket.
    uint8_t abQuery[512];
    ASSERT_TRUE(OsMdnsWriteHeader(abQuery, sizeof(abQuery), 0));
    size_t sizetQuery = OsMdnsWriteQuestion(abQuery, sizeof(abQuery), OS_MDNS_HEADERSIZE, "_scanner._tcp.local",
                                            OS_MDNS_TYPE_PTR, OS_MDNS_CLASS_IN | OS_MDNS_CLASS_TOPBIT);
    EXPECT_EQ(osdnsnics.Write(abQuery, static_cast<int32_t>(sizetQuery), true), 0);
    auto isQuery = [](const Seen& a_seen) { return a_seen.blQuery; };
    EXPECT_TRUE(ReadUntil(osdnsnics, isQuery, 3000).blQuery);
    // A unicast query goes out once per socket record; multicast ones every time.
    EXPECT_EQ(osdnsnics.Write(abQuery, static_cast<int32_t>(sizetQuery), true), 0);
    // Write returned 0 although nothing went out, so its result does not show that a query was
    // sent. Only the silence on the receiving socket, for five rounds, does.
    EXPECT_FALSE(ReadUntil(osdnsnics, isQuery, 500).blQuery);
    // Sends the same bytes again, unicast bit included. It is the last argument of Write, not the
    // content of the query, that decides whether the once-only rule applies.
    EXPECT_EQ(osdnsnics.Write(abQuery, static_cast<int32_t>(sizetQuery), false), 0);
    EXPECT_TRUE(ReadUntil(osdnsnics, isQuery, 3000).blQuery);
}

TEST_F(DnsNicsNetwork, HostileAndOffLinkDatagramsAreDropped)
{
    COsDnsNics osdnsnics(nullptr);
    EXPECT_TRUE(osdnsnics.UpdateList(nullptr, nullptr, nullptr));
    ASSERT_TRUE(osdnsnics.FindSocketInfo(m_tqvnetns.Index(), nullptr));
    // A source of the peer's link that is not on our adapter's prefix.
    ASSERT_EQ(m_tqvnetns.Ip({"addr", "add", "192.0.2.1/32", "dev", "tqv1"}, true), 0);
    TqvLogCapture tqvlogcapture(1);

    auto good = [](const char* a_szInstance)
    { return TqvMdnsMessage::Announcement(a_szInstance, "host", 9100, {"mdl=TqvModel"}).m_vecu8; };
    // The header takes 12 bytes, so the name at offset 12 is a pointer to offset 12, to itself. A
    // parser that followed it without a limit would never finish.
    TqvMdnsMessage loop;
    loop.Header(0, 0x8400, 0, 1, 0, 0).Pointer(12).Fixed(12, 1, 120, 2).Pointer(12);
    // A label of 64 bytes, one more than the 63 DNS allows.
    TqvMdnsMessage label;
    label.Header(0, 0x8400, 0, 1, 0, 0).Label(std::string(64, 'a')).U8(0).Fixed(1, 1, 120, 4).U32(0);
    // The record announces 40 bytes of data, but only 4 follow, so reading it in full would run
    // past the end of the datagram.
    TqvMdnsMessage past;
    past.Header(0, 0x8400, 0, 1, 0, 0).Name("x.local").Fixed(1, 1, 120, 40).U32(0);
    // The header promises two answers, and the second breaks off after its type. The first is
    // intact, yet the datagram has to be dropped as a whole.
    TqvMdnsMessage truncated;
    truncated.Header(0, 0x8400, 0, 2, 0, 0).Name("x.local").Fixed(1, 1, 120, 4).U32(0).Name("y.local").U16(1);
    // The malformed datagrams stand between two good ones, so the arrival of Good2 shows that
    // reading goes on after each drop.
    ASSERT_TRUE(m_tqvnetns.PeerSend("169.254.77.2", {good("Good1"), loop.m_vecu8, label.m_vecu8, past.m_vecu8,
                                                     truncated.m_vecu8, good("Good2")}));
    // Well formed, so its source address is the only reason to reject it.
    ASSERT_TRUE(m_tqvnetns.PeerSend("192.0.2.1", {good("OffLink")}));

    // Exactly the two good ones from the link come through.
    struct Instances
    {
        static bool Record(void* a_pvContext, const OsMdnsRecord* a_posmdnsrecord)
        {
            if (a_posmdnsrecord->usType == OS_MDNS_TYPE_PTR)
            {
                static_cast<std::vector<std::string>*>(a_pvContext)->push_back(a_posmdnsrecord->szTarget);
            }
            return true;
        }
    };
    std::vector<std::string> vstrInstance;
    int iDatagrams = 0;
    // Runs for up to 30 rounds until both instances are in, but for at least 5, so that a datagram
    // wrongly let through still has time to show up.
    for (int iWaited = 0; iWaited < 3000 && (vstrInstance.size() < 2 || iWaited < 500); iWaited += 100)
    {
        osdnsnics.Read(m_poslnkQueue, 100);
        void* pv = m_poslnkQueue->LinkGetFirstAndLock("test", __FILE__, __LINE__, true);
        for (; pv; pv = m_poslnkQueue->LinkGetNext(pv))
        {
            OsDnsDatagram* posdnsdatagram = static_cast<OsDnsDatagram*>(pv);
            OsMdnsVisitor osmdnsvisitor = {nullptr, Instances::Record, &vstrInstance};
            EXPECT_EQ(OsMdnsParse(OsDnsDatagramData(posdnsdatagram), static_cast<size_t>(posdnsdatagram->i32Length),
                                  nullptr, &osmdnsvisitor),
                      OS_MDNSPARSE_OK);
            OsDnsDatagramFree(posdnsdatagram);
            ++iDatagrams;
        }
        m_poslnkQueue->LinkUnlock();
        m_poslnkQueue->LinkRemove(nullptr, true, true);
    }
    // Counts datagrams and not only names, so one let through without a PTR record would be
    // noticed too.
    EXPECT_EQ(iDatagrams, 2);
    EXPECT_EQ(vstrInstance, (std::vector<std::string>{"Good1._scanner._tcp.local", "Good2._scanner._tcp.local"}));
    EXPECT_TRUE(tqvlogcapture.Contains("mdns drop, source not on link")) << tqvlogcapture.Text();
    EXPECT_TRUE(tqvlogcapture.Contains("mdns drop, malformed datagram")) << tqvlogcapture.Text();
}

// The fake back end journals what is asked of it, and each case compares that journal after one
// UpdateList. The adapter object is kept across the cases, so the setting, the profiles and the
// connection have to be picked up afresh at each update.
TEST_F(DnsNicsNetwork, AutoConnectToAScannersOwnNetwork)
{
    TqvFakeWlan fake;
    fake.AddInterface("tqv0");
    fake.AddNetwork("ScanAP");
    fake.AddNetwork("Home");
    COsDeviceList osdevicelist;
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_WIFI;
    // The device entry marks ScanAP as the scanner's own network; Home is in the air as well but
    // has no such entry.
    std::strcpy(osusbfind.szSsidAdhoc, "true");
    ASSERT_TRUE(OsUsbSsidFromString(&osusbfind.osusbssid, "ScanAP"));
    ASSERT_TRUE(osdevicelist.LinkCreate(&osusbfind));

    struct Case
    {
        const char* szName;
        const char* szEnabled;
        int iProfile;            // 0 none, 1 automatic, 2 manual
        bool blConnectedElsewhere;
        std::vector<std::string> vstrJournal;
    };
    const Case acase[] = {
        {"no profile: nothing is joined by the network's name alone", "1", 0, false, {}},
        {"an automatic profile is used", "1", 1, false, {"connect Mine|ScanAP"}},
        {"a manual profile keeps it off", "1", 2, false, {}},
        {"on another network: the automatic profile brings it back", "1", 1, true, {"connect Mine|ScanAP"}},
        {"on another network without a profile: left alone", "1", 0, true, {}},
        {"switched off", "0", 1, false, {}},
    };
    // Declared after the device list and the fake back end, and therefore destroyed before them,
    // since it works with both.
    COsDnsNics osdnsnics(&osdevicelist);
    for (const Case& c : acase)
    {
        g_poscfg->Set(OS_CFGSECTION_MAIN, 186, c.szEnabled);
        fake.m_mapprofile.clear();
        // Puts the adapter back to not connected, so that a case does not inherit the connection
        // of the one before.
        fake.m_mapcurrent["tqv0"] = TqvFakeWlan::Current();
        if (c.iProfile)
        {
            fake.AddProfile("Mine", "ScanAP", false);
            fake.m_mapprofile["Mine"].blAuto = c.iProfile == 1;
        }
        if (c.blConnectedElsewhere)
        {
            fake.Connect("tqv0", "Home", "");
        }
        // Cleared after the setup, so that only what UpdateList asks for is compared.
        fake.m_vstrJournal.clear();
        // Needed above all for the cases that expect an empty journal: under the rate limit
        // UpdateList would do nothing and they would pass without testing anything.
        s_i64Now += 10;
        osdnsnics.UpdateList(nullptr, nullptr, nullptr);
        EXPECT_EQ(fake.m_vstrJournal, c.vstrJournal) << c.szName;
    }
    // An adapter already on the scanner's network is left alone.
    g_poscfg->Set(OS_CFGSECTION_MAIN, 186, "1");
    fake.m_mapprofile.clear();
    fake.AddProfile("Mine", "ScanAP", false);
    fake.m_mapprofile["Mine"].blAuto = true;
    fake.Connect("tqv0", "ScanAP", "Mine");
    fake.m_vstrJournal.clear();
    s_i64Now += 10;
    osdnsnics.UpdateList(nullptr, nullptr, nullptr);
    EXPECT_TRUE(fake.m_vstrJournal.empty()) << fake.m_vstrJournal.size();
}
} // namespace
