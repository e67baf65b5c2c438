// Multicast DNS intake: a scanner's announcement (PTR, SRV, TXT, A, AAAA)
// received, parsed and merged into the record store, against the floor of a
// plain recvfrom loop over the same datagrams on loopback; and the parse and
// the store on their own.
#include "../tests/support/tqv_mdnsmessage.h"
#include "os_cosdnsrecordmgr.h"
#include "os_cosmdnsmessage.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace
{
// Measures the intake path in stages, so that the cost of each can be read off by comparing
// figures. UdpPair carries the datagram over loopback, OsMdnsParse calls back once per record, and
// Intake turns each record into an OsDnsRecord and merges it into its COsDnsRecordMgr. All stages
// but the device walk use the one datagram from Announcement; the walk fills its own store first
// and times only the reading.
const TqvMdnsMessage& Announcement()
{
    // Built on the first call and then handed out by reference, so later passes do not pay for
    // building it.
    static const TqvMdnsMessage s_m = TqvMdnsMessage::Announcement(
        "Scanner 4711", "scan4711", 5000,
        {"txtvers=1", "displayname=Front desk scanner", "mdl=X900", "mfg=Acme", "vid=0x04b8", "pid=0x0142",
         "sn=AB12345678", "lockportin=5001", "eventportin=5002"});
    return s_m;
}

// A connected pair of UDP sockets on loopback.
struct UdpPair
{
    UdpPair()
    {
        iRecv = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        iSend = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = {};
        // The port stays zero from the initializer, so bind picks a free one. getsockname must
        // then write it back into sin before connect uses it as the destination.
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t socklen = sizeof(sin);
        bind(iRecv, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        getsockname(iRecv, reinterpret_cast<sockaddr*>(&sin), &socklen);
        // On a UDP socket this sends nothing; it only fixes the destination, so that send needs no
        // address.
        connect(iSend, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    }
    ~UdpPair()
    {
        close(iRecv);
        close(iSend);
    }
    // Sends the datagram and receives it: the length received.
    ssize_t RoundTrip(uint8_t* a_pu8Buffer, size_t a_sizetBuffer)
    {
        const TqvMdnsMessage& m = Announcement();
        // One thread can do both halves because the receiving socket queues the datagram until
        // recvfrom takes it.
        send(iSend, m.Data(), m.Size(), 0);
        sockaddr_in sinFrom;
        socklen_t socklen = sizeof(sinFrom);
        return recvfrom(iRecv, a_pu8Buffer, a_sizetBuffer, 0, reinterpret_cast<sockaddr*>(&sinFrom), &socklen);
    }
    int iRecv;
    int iSend;
};

// Merges every record of a datagram as one batch.
struct Intake
{
    // One heap record is reused for every conversion, so no record costs an allocation here.
    Intake() : prec(std::make_unique<OsDnsRecord>()) { osnicaddress.ulIndex = 2; }
    // Static because the visitor holds a plain function pointer; Take passes this as the context
    // that arrives in a_pv.
    static bool OnRecord(void* a_pv, const OsMdnsRecord* a_pr)
    {
        Intake* p = static_cast<Intake*>(a_pv);
        // A record that cannot be converted is skipped and leaves blFirst alone, so the batch
        // opens with the first record that was accepted.
        if (OsDnsRecordFromMdns(p->prec.get(), a_pr, &p->osnicaddress))
        {
            // The two flags are opposites. If five records of a datagram are accepted, the first
            // is passed true, false and the other four false, true.
            p->mgr.Update(p->prec.get(), p->blFirst, !p->blFirst);
            p->blFirst = false;
        }
        return true;
    }
    bool Take(const uint8_t* a_pu8, size_t a_sizet)
    {
        blFirst = true;
        OsMdnsVisitor osmdnsvisitor = {nullptr, OnRecord, this};
        bool blOk = OsMdnsParse(a_pu8, a_sizet, nullptr, &osmdnsvisitor) == OS_MDNSPARSE_OK;
        // blFirst is still true if nothing was accepted; then no batch was opened and there is
        // none to close. Otherwise the batch is closed whatever the parse returned.
        if (!blFirst)
        {
            mgr.UpdateAndUnlock();
        }
        return blOk;
    }
    // Kept between datagrams, so from the second Take on the same announcement meets a store that
    // was already given its records.
    COsDnsRecordMgr mgr;
    OsNicAddress osnicaddress{};
    std::unique_ptr<OsDnsRecord> prec;
    bool blFirst = true;
};

void BM_RecvfromFloor(benchmark::State& a_state)
{
    UdpPair udppair;
    // Larger than any UDP payload over IPv4 (65,507 bytes), so a datagram is not cut short.
    static uint8_t s_au8[65536];
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(udppair.RoundTrip(s_au8, sizeof(s_au8)));
    }
    a_state.SetItemsProcessed(a_state.iterations());
}
BENCHMARK(BM_RecvfromFloor);

void BM_RecvParseStore(benchmark::State& a_state)
{
    UdpPair udppair;
    static uint8_t s_au8[65536];
    Intake intake;
    for (auto _ : a_state)
    {
        ssize_t ssize = udppair.RoundTrip(s_au8, sizeof(s_au8));
        // A failed receive gives -1, which as a size_t would be a huge length; it is passed on as
        // an empty datagram instead.
        benchmark::DoNotOptimize(intake.Take(s_au8, ssize > 0 ? static_cast<size_t>(ssize) : 0));
    }
    a_state.SetItemsProcessed(a_state.iterations());
}
BENCHMARK(BM_RecvParseStore);

void BM_Parse(benchmark::State& a_state)
{
    const TqvMdnsMessage& m = Announcement();
    // Accepts every record and does nothing with it, so the difference to BM_ParseStore is the
    // cost of conversion and store.
    OsMdnsVisitor osmdnsvisitor = {nullptr, [](void*, const OsMdnsRecord*) { return true; }, nullptr};
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(OsMdnsParse(m.Data(), m.Size(), nullptr, &osmdnsvisitor));
    }
    a_state.SetItemsProcessed(a_state.iterations());
}
BENCHMARK(BM_Parse);

void BM_ParseStore(benchmark::State& a_state)
{
    const TqvMdnsMessage& m = Announcement();
    Intake intake;
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(intake.Take(m.Data(), m.Size()));
    }
    a_state.SetItemsProcessed(a_state.iterations());
}
BENCHMARK(BM_ParseStore);

// Device entries over a store of 40 services (200 records).
void BM_DeviceWalk200(benchmark::State& a_state)
{
    Intake intake;
    for (int i = 0; i < 40; ++i)
    {
        // Service and host names differ for each i, so the announcements do not merge into one
        // another.
        TqvMdnsMessage m = TqvMdnsMessage::Announcement("Scanner " + std::to_string(i), "scan" + std::to_string(i),
                                                        5000, {"mdl=X900", "sn=AB" + std::to_string(i)});
        intake.Take(m.Data(), m.Size());
    }
    auto posusbfind = std::make_unique<OsUsbFind>();
    for (auto _ : a_state)
    {
        int iDevices = 0;
        for (OsDnsRecord* p = intake.mgr.DeviceGetFirst("bench", __FILE_NAME__, __LINE__, posusbfind.get(), true); p;
             p = intake.mgr.DeviceGetNext(p, posusbfind.get()))
        {
            iDevices++;
        }
        // Ends the walk begun by DeviceGetFirst; it comes after the last use of p and once per
        // pass.
        intake.mgr.Unlock();
        benchmark::DoNotOptimize(iDevices);
    }
    // Counts services, not walks: 1,000 passes are reported as 40,000 items.
    a_state.SetItemsProcessed(a_state.iterations() * 40);
}
BENCHMARK(BM_DeviceWalk200);
} // namespace
