// OsSocketPing: ICMP echo requests to a host until one of them is answered.
// Only an echo reply from the target that carries this request's identifier
// and sequence counts: the socket sees other ICMP traffic too (on loopback
// even its own requests).
#include "os_cossocket.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platclock.h"
#include "os_platicmp.h"
#include "os_platsocket.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace
{
// 12 bytes of header and counter, then five pattern words of 4 bytes each.
constexpr size_t s_sizetRequest = 32;
constexpr size_t s_sizetReply = 1044;

// The sequence number of the next request, process-wide.
std::atomic<uint16_t> s_u16Sequence{0};

// Low byte first, whatever the byte order of the machine. 0xDEADBEEF thus goes out through PutU32
// as EF BE AD DE.
void PutU16(uint8_t* a_pu8, uint16_t a_u16)
{
    a_pu8[0] = static_cast<uint8_t>(a_u16);
    a_pu8[1] = static_cast<uint8_t>(a_u16 >> 8);
}

void PutU32(uint8_t* a_pu8, uint32_t a_u32)
{
    PutU16(a_pu8, static_cast<uint16_t>(a_u32));
    PutU16(a_pu8 + 2, static_cast<uint16_t>(a_u32 >> 16));
}

// Type 8, code 0, the checksum, identifier, sequence, the low half of the
// counter and the 0xDEADBEEF pattern five times.
void BuildRequest(uint8_t* a_pu8Request, uint16_t a_u16Id, uint16_t a_u16Sequence)
{
    std::memset(a_pu8Request, 0, s_sizetRequest);
    a_pu8Request[0] = 8;
    PutU16(a_pu8Request + 4, a_u16Id);
    PutU16(a_pu8Request + 6, a_u16Sequence);
    PutU32(a_pu8Request + 8, static_cast<uint32_t>(OsPlatMonotonicNs()));
    for (size_t sizetAt = 12; sizetAt < s_sizetRequest; sizetAt += 4)
    {
        PutU32(a_pu8Request + sizetAt, 0xDEADBEEF);
    }
    // Must stay the last step: the checksum covers the whole request, with its own two bytes still
    // zero from the memset. A field changed after this would make the checksum wrong.
    PutU16(a_pu8Request + 2,
           static_cast<uint16_t>(COsMem::OsMemChecksum(a_pu8Request, static_cast<int32_t>(s_sizetRequest))));
}
} // namespace

EOSSTS OsSocketPing(const char* a_szHost, int32_t a_i32Count, int32_t a_i32TimeoutMs)
{
    uint32_t u32Target = 0;
    if (!OsPlatIcmpResolve(a_szHost, &u32Target))
    {
        OS_LOG(OS_LOG_ERROR, "gethostbyname failed...<%s>", a_szHost ? a_szHost : "");
        return OS_STS_FAILURE;
    }
    OsPlatIcmpSocket icmpsocket;
    if (!OsPlatIcmpOpen(&icmpsocket))
    {
        OS_LOG(OS_LOG_ERROR, "socket failed...");
        return OS_STS_FAILURE;
    }
    // Cut to 16 bits, so process 70000 uses 4464. Two processes can share a value, which is why a
    // reply is matched on sender and sequence as well.
    const uint16_t u16Own = static_cast<uint16_t>(getpid());
    uint8_t au8Request[s_sizetRequest];
    uint8_t au8Reply[s_sizetReply];
    // The time-out value also means "no answer yet" and keeps the loop going. A count of 0 or less
    // sends nothing and returns it unchanged.
    EOSSTS eossts = OS_STS_TIMEOUT;
    for (int32_t i32Try = 0; i32Try < a_i32Count && eossts == OS_STS_TIMEOUT; ++i32Try)
    {
        // Each try takes a new number, so a late reply to an earlier try does not count for this
        // one. The atomic add gives parallel pings different numbers, until the counter wraps from
        // 65535 to 0.
        const uint16_t u16Sequence = s_u16Sequence.fetch_add(1);
        BuildRequest(au8Request, u16Own, u16Sequence);
        if (!OsPlatIcmpSend(icmpsocket, u32Target, au8Request, sizeof(au8Request)))
        {
            OS_LOG(OS_LOG_ERROR, "sendto failed...");
            eossts = OS_STS_FAILURE;
            break;
        }
        // The identifier to expect is asked of the socket, because Linux puts its own into
        // requests sent through an unprivileged ICMP socket.
        const uint16_t u16Id = OsPlatIcmpIdentifier(icmpsocket, u16Own);
        const int64_t i64Start = OsPlatMonotonicNs();
        for (;;)
        {
            // Worked out again on each turn, so unrelated traffic cannot stretch the wait: with a
            // time-out of 1000 and 300 ms gone, 700 are left. The limit holds per try, so the
            // whole call can take about a_i32Count times as long. With a time-out of 0 or less,
            // requests are sent but no reply is read.
            int64_t i64Left = a_i32TimeoutMs - (OsPlatMonotonicNs() - i64Start) / 1000000;
            if (i64Left <= 0)
            {
                break;
            }
            OsPlatSocketWaitItem item;
            item.iFd = icmpsocket.iFd;
            int iIndex = OsPlatSocketWait(&item, 1, static_cast<int32_t>(i64Left));
            if (iIndex == OS_PLATSOCKET_WAIT_TIMEOUT)
            {
                break;
            }
            if (iIndex < 0)
            {
                OS_LOG(OS_LOG_ERROR, "recvfrom failed...");
                eossts = OS_STS_FAILURE;
                // Leaves only the waiting loop; the failure stored in eossts is what ends the
                // tries.
                break;
            }
            uint32_t u32From = 0;
            int64_t i64Received;
            // Reads everything already queued before waiting again. Packets that do not match are
            // dropped, and the outer loop goes on with the time left.
            while ((i64Received = OsPlatIcmpReceive(icmpsocket, au8Reply, sizeof(au8Reply), &u32From)) > 0)
            {
                if (OsPlatIcmpIsEchoReply(au8Reply, static_cast<size_t>(i64Received), icmpsocket.blRaw, u32From,
                                          u32Target, u16Id, u16Sequence))
                {
                    eossts = OS_STS_SUCCESS;
                    break;
                }
            }
            if (eossts == OS_STS_SUCCESS)
            {
                break;
            }
        }
    }
    // Failures after the open leave the loops by break rather than return, so that they all pass
    // this close.
    OsPlatIcmpClose(&icmpsocket);
    if (eossts == OS_STS_TIMEOUT)
    {
        OS_LOG(OS_LOG_ERROR, "ping failed: <%s>", a_szHost);
    }
    return eossts;
}
