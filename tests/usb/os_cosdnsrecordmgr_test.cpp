// The DNS record store, driven by a test clock: merging and replacing,
// expiry by time and by goodbye (TTL 0) within a batch, the PTR cascade, and
// device entries with their TXT keys and the TXT overflow.
#include "os_cosdnsrecordmgr.h"
#include "os_coslog.h"
#include "os_cosmdnsmessage.h"
#include "tqv_logcapture.h"
#include "tqv_mdnsmessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
// The time in whole seconds that every store of these tests sees. TestNow takes no argument that
// could carry it, so it lives outside the fixture and keeps its value from one test to the next
// until SetUp or Batch sets it.
std::atomic<int64_t> s_llNow{1000};
int64_t TestNow()
{
    return s_llNow.load();
}

// One record of a case: type, owner, data (PTR or SRV target, TXT strings
// split at "|"), TTL and adapter index.
struct Rec
{
    uint16_t usType;
    std::string strOwner;
    std::string strData;
    uint32_t ulTtl;
    uint32_t ulIndex;
};

// Fields that a case doesn't name keep what the value-initialised record holds; the TXT branch
// counts up from there, so lCount has to start at zero.
std::unique_ptr<OsDnsRecord> Make(const Rec& a_rec)
{
    auto p = std::make_unique<OsDnsRecord>();
    p->usType = a_rec.usType;
    p->ulTtl = a_rec.ulTtl;
    std::snprintf(p->szOwner, sizeof(p->szOwner), "%s", a_rec.strOwner.c_str());
    p->osnicaddress.ulIndex = a_rec.ulIndex;
    p->osnicaddress.eosusbwire = OS_USBWIRE_ETHER;
    // The name follows from the index: adapter 2 becomes "eth2", which the device test looks for
    // in szNicFriendlyName.
    std::snprintf(p->osnicaddress.szFriendlyName, sizeof(p->osnicaddress.szFriendlyName), "eth%u", a_rec.ulIndex);
    switch (a_rec.usType)
    {
    case OS_MDNS_TYPE_A:
    {
        // Parts that sscanf can't read stay 0, so a short address text still gives four defined
        // bytes.
        unsigned au[4] = {};
        std::sscanf(a_rec.strData.c_str(), "%u.%u.%u.%u", &au[0], &au[1], &au[2], &au[3]);
        for (int i = 0; i < 4; ++i)
        {
            p->data.abIpv4[i] = static_cast<uint8_t>(au[i]);
        }
        break;
    }
    case OS_MDNS_TYPE_PTR:
        std::snprintf(p->data.szPtr, sizeof(p->data.szPtr), "%s", a_rec.strData.c_str());
        break;
    case OS_MDNS_TYPE_SRV:
        std::snprintf(p->data.srv.szTarget, sizeof(p->data.srv.szTarget), "%s", a_rec.strData.c_str());
        // Port, priority and weight are the same for every SRV record made here. The device test
        // expects them back as "5000", 1 and 2, so change both places together.
        p->data.srv.usPort = 5000;
        p->data.srv.usPriority = 1;
        p->data.srv.usWeight = 2;
        break;
    case OS_MDNS_TYPE_TXT:
    {
        size_t sizetStart = 0;
        // A trailing bar yields one last empty string. For "a|b|" the start goes 0, 2, 4; 4 equals
        // the size, which the condition still admits, and the substring there is empty. Data that
        // is empty as a whole yields no string at all, so lCount stays as it was.
        while (sizetStart <= a_rec.strData.size() && !a_rec.strData.empty())
        {
            size_t sizetBar = a_rec.strData.find('|', sizetStart);
            std::string str = a_rec.strData.substr(sizetStart, sizetBar == std::string::npos ? std::string::npos
                                                                                            : sizetBar - sizetStart);
            std::snprintf(p->data.txt.aszString[p->data.txt.lCount++], OS_DNSRECORD_TEXTSIZE, "%s", str.c_str());
            if (sizetBar == std::string::npos)
            {
                break;
            }
            sizetStart = sizetBar + 1;
        }
        break;
    }
    default:
        break;
    }
    return p;
}

// One received message: the first Update takes the lock and runs the expiry
// pass, the others keep; an empty batch runs the expiry pass alone.
void Batch(COsDnsRecordMgr* a_pmgr, int64_t a_llNow, const std::vector<Rec>& a_vecrec)
{
    s_llNow = a_llNow;
    if (a_vecrec.empty())
    {
        // Without a record there is nothing to merge, but the lock still has to be taken here,
        // because UpdateAndUnlock below releases it for empty and filled batches alike.
        a_pmgr->Update(nullptr, true, false);
    }
    for (size_t sizet = 0; sizet < a_vecrec.size(); ++sizet)
    {
        // The second argument takes the lock and is true for the first record only; the third
        // suppresses the expiry pass and is true for the rest. The record from Make is destroyed
        // at the end of this statement, so the tests rely on the store having copied it.
        a_pmgr->Update(Make(a_vecrec[sizet]).get(), sizet == 0, sizet != 0);
    }
    a_pmgr->UpdateAndUnlock();
}

// The store as "type:owner@index" texts (A records with their address).
std::multiset<std::string> Contents(COsDnsRecordMgr* a_pmgr)
{
    // A multiset makes the comparison independent of the store's order, yet a record stored twice
    // still shows up as a surplus entry.
    std::multiset<std::string> set;
    // The last argument takes the lock for the whole walk. It is released only after the loop,
    // when all texts have been copied out of the records.
    for (OsDnsRecord* p = a_pmgr->RecordGetFirst("test", __FILE_NAME__, __LINE__, true); p;
         p = a_pmgr->RecordGetNext(p))
    {
        std::string str = std::to_string(p->usType) + ":" + p->szOwner + "@" + std::to_string(p->osnicaddress.ulIndex);
        if (p->usType == OS_MDNS_TYPE_A)
        {
            str += "=" + std::to_string(p->data.abIpv4[3]);
        }
        set.insert(str);
    }
    a_pmgr->Unlock();
    return set;
}

const char* kService = "_scanner._tcp.local";
const char* kInstance = "Scan A._scanner._tcp.local";

// A whole service on adapter 2: PTR, SRV, TXT and the host's A record, plus
// the A record of another host.
std::vector<Rec> Service(uint32_t a_ulTtl)
{
    // The records form a chain: the PTR's data is the owner of SRV and TXT, and the SRV's target
    // is the owner of the first A record. Nothing points to other.local, so it shows where a
    // cascade has to stop.
    return {{OS_MDNS_TYPE_PTR, kService, kInstance, a_ulTtl, 2},
            {OS_MDNS_TYPE_SRV, kInstance, "hosta.local", a_ulTtl, 2},
            {OS_MDNS_TYPE_TXT, kInstance, "mdl=X", a_ulTtl, 2},
            {OS_MDNS_TYPE_A, "hosta.local", "169.254.0.1", a_ulTtl, 2},
            {OS_MDNS_TYPE_A, "other.local", "169.254.0.2", a_ulTtl, 2}};
}

class DnsRecordMgr : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is shared by all tests, so a time left by an earlier one would shift every
        // expiry here.
        s_llNow = 1000;
        m_mgr.SetClockForTest(TestNow);
    }
    COsDnsRecordMgr m_mgr;
};

TEST_F(DnsRecordMgr, BatchesMergeExpireAndCascade)
{
    // Each step is one batch at its own time. The steps of a case run in order on one store, and
    // only the contents after the last step are compared.
    struct Step
    {
        int64_t llNow;
        std::vector<Rec> vecrec;
    };
    struct Case
    {
        const char* szCase;
        std::vector<Step> vecstep;
        std::multiset<std::string> setExpected;
    };
    // The leading numbers are the DNS type codes that Contents prints: 12 for PTR, 33 for SRV and
    // 16 for TXT.
    const std::string strPtr = std::string("12:") + kService + "@2";
    const std::string strSrv = std::string("33:") + kInstance + "@2";
    const std::string strTxt = std::string("16:") + kInstance + "@2";
    // Owners are compared with their case, so "H.local" stands beside "h.local". A TTL of 120 set
    // at 1000 still holds at 1120 and is over at 1121; refreshed at 1100 it runs to 1220, so the
    // pass at 1150 leaves it. The two goodbye PTR cases have no later step, so a goodbye at the
    // head must work by the end of its own batch. In the last case only the records on adapter 5
    // go.
    const Case acase[] = {
        {"same owner on the same adapter replaces, another adapter stores beside",
         {{1000,
           {{OS_MDNS_TYPE_A, "h.local", "10.0.0.1", 120, 2},
            {OS_MDNS_TYPE_A, "h.local", "10.0.0.7", 120, 2},
            {OS_MDNS_TYPE_A, "h.local", "10.0.0.9", 120, 3},
            {OS_MDNS_TYPE_A, "H.local", "10.0.0.8", 120, 2}}}},
         {"1:h.local@2=7", "1:h.local@3=9", "1:H.local@2=8"}},
        {"a record lives to its time stamp plus TTL",
         {{1000, {{OS_MDNS_TYPE_A, "h.local", "10.0.0.1", 120, 2}}}, {1120, {}}},
         {"1:h.local@2=1"}},
        {"a record one second past its TTL goes",
         {{1000, {{OS_MDNS_TYPE_A, "h.local", "10.0.0.1", 120, 2}}}, {1121, {}}},
         {}},
        {"a refreshed record starts its TTL again",
         {{1000, {{OS_MDNS_TYPE_A, "h.local", "10.0.0.1", 120, 2}}},
          {1100, {{OS_MDNS_TYPE_A, "h.local", "10.0.0.1", 120, 2}}},
          {1150, {}}},
         {"1:h.local@2=1"}},
        {"a goodbye PTR at the head of a batch of several records removes the service",
         {{1000, Service(4500)},
          {1001,
           {{OS_MDNS_TYPE_PTR, kService, kInstance, 0, 2},
            {OS_MDNS_TYPE_SRV, kInstance, "hosta.local", 0, 2},
            {OS_MDNS_TYPE_TXT, kInstance, "mdl=X", 0, 2}}}},
         {"1:other.local@2=2"}},
        {"PTR records of two instances stand side by side; one's goodbye leaves the other",
         {{1000,
           {{OS_MDNS_TYPE_PTR, kService, "B._scanner._tcp.local", 4500, 2},
            {OS_MDNS_TYPE_PTR, kService, "C._scanner._tcp.local", 4500, 2},
            {OS_MDNS_TYPE_PTR, kService, "B._scanner._tcp.local", 4500, 2}}},
          {1001, {{OS_MDNS_TYPE_PTR, kService, "C._scanner._tcp.local", 0, 2}}}},
         {strPtr}},
        {"a goodbye A record within a batch goes at the next expiry pass",
         {{1000, {{OS_MDNS_TYPE_A, "x.local", "10.0.0.5", 120, 2}}},
          {1001, {{OS_MDNS_TYPE_A, "y.local", "10.0.0.6", 120, 2}, {OS_MDNS_TYPE_A, "x.local", "10.0.0.5", 0, 2}}},
          {1002, {}}},
         {"1:y.local@2=6"}},
        {"an expiring PTR takes its instance's SRV, TXT and host address, not another host's",
         {{1000, Service(4500)},
          {1000, {{OS_MDNS_TYPE_PTR, kService, kInstance, 10, 2}}},
          {1011, {}}},
         {"1:other.local@2=2"}},
        {"the cascade stays on the PTR record's adapter",
         {{1000, Service(4500)},
          {1000,
           {{OS_MDNS_TYPE_PTR, kService, kInstance, 10, 5},
            {OS_MDNS_TYPE_SRV, kInstance, "hosta.local", 4500, 5}}},
          {1011, {}}},
         {strPtr, strSrv, strTxt, "1:hosta.local@2=1", "1:other.local@2=2"}},
    };
    for (const Case& c : acase)
    {
        // A store of its own for each case, so no record carries over; the clock has to be set on
        // each new store too.
        COsDnsRecordMgr mgr;
        mgr.SetClockForTest(TestNow);
        for (const Step& step : c.vecstep)
        {
            Batch(&mgr, step.llNow, step.vecrec);
        }
        EXPECT_EQ(Contents(&mgr), c.setExpected) << c.szCase;
        EXPECT_EQ(mgr.IsEmpty(), c.setExpected.empty()) << c.szCase;
    }
}

TEST_F(DnsRecordMgr, MarksLastUntilTheNextUpdateOrTheEndOfTheBatch)
{
    // Walks without taking the lock, so the caller must already hold it, and leaves it held.
    auto States = [this] {
        std::vector<int32_t> vec;
        for (OsDnsRecord* p = m_mgr.RecordGetFirst("test", __FILE_NAME__, __LINE__, false); p;
             p = m_mgr.RecordGetNext(p))
        {
            vec.push_back(p->lState);
        }
        return vec;
    };
    // Takes the lock that is held up to UpdateAndUnlock. The third argument suppresses the expiry
    // pass, so the record stays NEW in spite of its TTL of 0.
    m_mgr.Update(Make({OS_MDNS_TYPE_A, "a.local", "10.0.0.1", 0, 1}).get(), true, true);
    EXPECT_EQ(States(), (std::vector<int32_t>{OS_DNSRECORD_NEW}));
    // This update does run the pass. The clock still stands at 1000, so a TTL of 0 expires at once
    // and doesn't get the grace of other TTLs, which last through their final second. The expired
    // record is only marked and remains in the list.
    m_mgr.Update(Make({OS_MDNS_TYPE_A, "b.local", "10.0.0.2", 60, 1}).get(), false, false);
    EXPECT_EQ(States(), (std::vector<int32_t>{OS_DNSRECORD_EXPIRED, OS_DNSRECORD_NEW}));
    // The same owner on the same adapter turns NEW into REPLACED, and without a pass the EXPIRED
    // mark of the other record stays as it was.
    m_mgr.Update(Make({OS_MDNS_TYPE_A, "b.local", "10.0.0.3", 60, 1}).get(), false, true);
    EXPECT_EQ(States(), (std::vector<int32_t>{OS_DNSRECORD_EXPIRED, OS_DNSRECORD_REPLACED}));
    // The end of the batch removes the records marked EXPIRED and sets the survivor back to
    // UNCHANGED, as the next two checks show.
    m_mgr.UpdateAndUnlock();
    EXPECT_EQ(Contents(&m_mgr), (std::multiset<std::string>{"1:b.local@1=3"}));
    // Called only for its lock, which States needs; the returned record isn't used.
    m_mgr.RecordGetFirst("test", __FILE_NAME__, __LINE__, true);
    EXPECT_EQ(States(), (std::vector<int32_t>{OS_DNSRECORD_UNCHANGED}));
    m_mgr.Unlock();
}

// Returns the owner names of the records that stand for devices, in the store's order, and on
// request a copy of each device entry.
std::vector<std::string> Devices(COsDnsRecordMgr* a_pmgr, std::vector<OsUsbFind>* a_pvec)
{
    std::vector<std::string> vec;
    auto pfind = std::make_unique<OsUsbFind>();
    for (OsDnsRecord* p = a_pmgr->DeviceGetFirst("test", __FILE_NAME__, __LINE__, pfind.get(), true); p;
         p = a_pmgr->DeviceGetNext(p, pfind.get()))
    {
        vec.push_back(p->szOwner);
        if (a_pvec)
        {
            // The copy has to be made before the next step, because DeviceGetNext fills the same
            // entry again.
            a_pvec->push_back(*pfind);
        }
    }
    a_pmgr->Unlock();
    return vec;
}

TEST_F(DnsRecordMgr, DeviceEntryNeedsSrvWithAddressPtrAndTxt)
{
    const char* kB = "Scan B._scanner._tcp.local";
    const char* kC = "Scan C._scanner._tcp.local";
    // All records arrive at 1000, so none has expired when the devices are read. Only the first
    // instance has the full set: SRV, an address for its target on the same adapter, PTR and TXT.
    Batch(&m_mgr, 1000,
          {{OS_MDNS_TYPE_A, "hosta.local", "169.254.0.1", 120, 2},
           {OS_MDNS_TYPE_PTR, kService, kInstance, 10, 2},
           {OS_MDNS_TYPE_SRV, kInstance, "hosta.local", 4500, 2},
           {OS_MDNS_TYPE_TXT, kInstance,
            "DisplayName=Front <desk>|lockportin=5001|eventportin=99999|MDL=X9|mfg=Acme|pid=0x01aF|vid=4b8|"
            "sn=SN1|other=1|",
            4500, 2},
           // B has no TXT record, C's SRV target has no address on its adapter.
           {OS_MDNS_TYPE_PTR, kService, kB, 4500, 2},
           {OS_MDNS_TYPE_SRV, kB, "hosta.local", 4500, 2},
           {OS_MDNS_TYPE_PTR, kService, kC, 4500, 3},
           {OS_MDNS_TYPE_SRV, kC, "hosta.local", 4500, 3},
           {OS_MDNS_TYPE_TXT, kC, "mdl=Y", 4500, 3}});
    std::vector<OsUsbFind> vecfind;
    // An assertion, because the checks below index the first entry and can't go on without it.
    ASSERT_EQ(Devices(&m_mgr, &vecfind), (std::vector<std::string>{kInstance}));
    const OsUsbFind& f = vecfind[0];
    EXPECT_EQ(f.lTtl, 10u) << "the smallest TTL of A, PTR, SRV and TXT";
    EXPECT_EQ(f.lAdapterIndex, 2u);
    EXPECT_EQ(f.eosusbwire, OS_USBWIRE_ETHER);
    EXPECT_STREQ(f.szNicFriendlyName, "eth2");
    EXPECT_EQ(f.abIpv4[3], 1);
    EXPECT_STREQ(f.szServiceName, kService);
    EXPECT_STREQ(f.szMdnsName, kInstance);
    EXPECT_STREQ(f.szSrvTarget, "hosta.local");
    EXPECT_STREQ(f.szLockPortOut, "5000");
    EXPECT_EQ(f.usPriority, 1);
    EXPECT_EQ(f.usWeight, 2);
    EXPECT_STREQ(f.szDeviceFriendlyName, "Front _desk_") << "markup from the network is replaced";
    EXPECT_STREQ(f.szLockPortIn, "5001");
    // The TXT record says 99999, which is above 65535, the highest port, so the field stays empty.
    EXPECT_STREQ(f.szEventPortIn, "") << "no port number";
    // The key is written "MDL" here and "mdl" in the announcement test, and both fill this field.
    EXPECT_STREQ(f.szMdl, "X9");
    EXPECT_STREQ(f.szMfg, "Acme");
    // Both ids are read as hexadecimal, with or without "0x" and in either letter case.
    EXPECT_EQ(f.lPid, 0x1afu);
    EXPECT_EQ(f.lVid, 0x4b8u);
    EXPECT_STREQ(f.szSerialNumber, "SN1");
    EXPECT_STREQ(f.szTxtSerialNumber, "SN1");
    // achTxt: every non-empty string with its zero byte, the empty one left out.
    std::vector<std::string> vecTxt;
    // The strings lie back to back, and the walk ends at the first empty one. An empty string
    // stored in between would hide all that follow it.
    for (const char* pch = f.achTxt; *pch; pch += std::strlen(pch) + 1)
    {
        vecTxt.emplace_back(pch);
    }
    EXPECT_EQ(vecTxt.size(), 9u);
    EXPECT_EQ(vecTxt.back(), "other=1");

    // Adding B's TXT record makes B a device too.
    Batch(&m_mgr, 1001, {{OS_MDNS_TYPE_TXT, kB, "mdl=Z", 4500, 2}});
    // The clock is at 1001 and the first instance's PTR lives to 1010, so that device is still
    // there. It comes first because its records were stored first.
    EXPECT_EQ(Devices(&m_mgr, nullptr), (std::vector<std::string>{kInstance, kB}));
}

TEST_F(DnsRecordMgr, TxtStringsStopBeforePassing1023Bytes)
{
    // Ten strings of 102 characters and one of 7: 10 x 103 = 1,030 bytes with
    // their zero bytes, so the tenth string does not fit any more.
    std::string strTxt;
    for (int i = 0; i < 10; ++i)
    {
        // Each string is one distinct letter and 101 fillers, so it has no "=" and can't be taken
        // for a key.
        strTxt += std::string(1, static_cast<char>('a' + i)) + std::string(101, 'x') + "|";
    }
    strTxt += "sn=late";
    TqvLogCapture logcapture(1);
    Batch(&m_mgr, 1000,
          {{OS_MDNS_TYPE_A, "hosta.local", "169.254.0.1", 120, 2},
           {OS_MDNS_TYPE_PTR, kService, kInstance, 4500, 2},
           {OS_MDNS_TYPE_SRV, kInstance, "hosta.local", 4500, 2},
           {OS_MDNS_TYPE_TXT, kInstance, strTxt, 4500, 2}});
    std::vector<OsUsbFind> vecfind;
    ASSERT_EQ(Devices(&m_mgr, &vecfind).size(), 1u);
    size_t sizetUsed = 0;
    int iStrings = 0;
    for (const char* pch = vecfind[0].achTxt; *pch; pch += std::strlen(pch) + 1, ++iStrings)
    {
        sizetUsed += std::strlen(pch) + 1;
    }
    EXPECT_EQ(iStrings, 9);
    // Nine strings take 927 bytes; a tenth would make 1,030, above the limit of 1,023.
    EXPECT_EQ(sizetUsed, 9u * 103u);
    // "sn=late" needs only 8 bytes and would still fit after the 927, so this shows that reading
    // stops at the first string that doesn't fit instead of skipping it.
    EXPECT_STREQ(vecfind[0].szSerialNumber, "") << "keys after the overflow are not read";
    EXPECT_TRUE(logcapture.Contains("Data overflow!!!"));
}

// Records from a parsed datagram: the announcement fills one device entry.
TEST_F(DnsRecordMgr, ParsedAnnouncementBuildsTheDevice)
{
    TqvMdnsMessage m = TqvMdnsMessage::Announcement("Scan 1", "scan1", 5002, {"mdl=X9", "sn=S1"});
    // The visitor's callback is a lambda without captures, so everything it needs travels through
    // the void pointer. One record buffer serves all records in turn.
    struct Ctx
    {
        COsDnsRecordMgr* pmgr;
        OsNicAddress osnicaddress;
        std::unique_ptr<OsDnsRecord> prec;
        bool blFirst;
    } ctx{&m_mgr, {}, std::make_unique<OsDnsRecord>(), true};
    ctx.osnicaddress.ulIndex = 4;
    OsMdnsVisitor osmdnsvisitor = {nullptr,
                                   [](void* a_pv, const OsMdnsRecord* a_pr) {
                                       Ctx* p = static_cast<Ctx*>(a_pv);
                                       // The flag changes only after a record was accepted. A
                                       // refused record at the start therefore can't use up the
                                       // one call that takes the lock.
                                       if (OsDnsRecordFromMdns(p->prec.get(), a_pr, &p->osnicaddress))
                                       {
                                           p->pmgr->Update(p->prec.get(), p->blFirst, !p->blFirst);
                                           p->blFirst = false;
                                       }
                                       return true;
                                   },
                                   &ctx};
    ASSERT_EQ(OsMdnsParse(m.Data(), m.Size(), nullptr, &osmdnsvisitor), OS_MDNSPARSE_OK);
    // Releases the lock taken by the first accepted record, so the datagram must hold at least
    // one.
    m_mgr.UpdateAndUnlock();
    EXPECT_EQ(Contents(&m_mgr).size(), 5u);
    std::vector<OsUsbFind> vecfind;
    ASSERT_EQ(Devices(&m_mgr, &vecfind), (std::vector<std::string>{"Scan 1._scanner._tcp.local"}));
    EXPECT_STREQ(vecfind[0].szLockPortOut, "5002");
    EXPECT_STREQ(vecfind[0].szSrvTarget, "scan1.local");
    EXPECT_STREQ(vecfind[0].szMdl, "X9");
    EXPECT_EQ(vecfind[0].lAdapterIndex, 4u);
}

// The list's chunk holds 512 records of about 66 KB: only the pages written
// may be committed, not the whole zeroed chunk.
TEST_F(DnsRecordMgr, ChunkPagesAreCommittedOnlyAsRecordsAreWritten)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators commit memory their own way";
#else
    // The second number of statm is the count of resident pages; times the page size it gives
    // bytes. If the file can't be opened or read the result is 0, which the assertion on lBefore
    // catches.
    auto Resident = [] {
        long lPages = 0;
        long lResident = 0;
        FILE* pfile = std::fopen("/proc/self/statm", "r");
        if (pfile)
        {
            if (std::fscanf(pfile, "%ld %ld", &lPages, &lResident) != 2)
            {
                lResident = 0;
            }
            std::fclose(pfile);
        }
        return lResident * sysconf(_SC_PAGESIZE);
    };
    // Taken before the first record is stored, so that the allocation of the chunk falls between
    // the two readings.
    long lBefore = Resident();
    Batch(&m_mgr, 1000, Service(4500));
    long lAfter = Resident();
    ASSERT_GT(lBefore, 0);
    // Five records of about 66 KB come to roughly 330 KB, well below the 4 MiB allowed, while a
    // fully written chunk of 512 would add about 33 MB.
    EXPECT_LT(lAfter - lBefore, 4L << 20) << "a chunk is " << (512L * sizeof(OsDnsRecord) >> 20) << " MiB";
#endif
}
} // namespace
