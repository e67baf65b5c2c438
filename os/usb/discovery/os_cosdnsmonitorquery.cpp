// The PTR queries of the DNS-SD monitor: one datagram per repetition with one
// question per service type, uncompressed. A QU query (unicast answer asked
// for) carries the low 16 bits of the time as its id and class 0x8001; a QM
// query id 0 and class 1. Every adapter address gets each datagram; a QU
// query goes out only once per adapter address (the adapter object marks it).
#include "os_cosdnsmonitorimpl.h"

#include "os_coslog.h"
#include "os_cosmdnsmessage.h"
#include "os_costime.h"
#include "os_platclock.h"

namespace
{
constexpr size_t kQuerySize = 512;
} // namespace

int32_t COsDnsMonitor::MonitorServiceQuery(int32_t a_i32Kinds, int32_t a_i32Repeat, uint32_t a_u32PauseMs)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_aszServiceType[0][0])
    {
        return 1;
    }
    std::lock_guard<std::mutex> lock(pimpl->m_mutexQuery);
    int32_t i32Result = 0;
    for (int32_t i32Kind : {OS_DNSQUERY_QU, OS_DNSQUERY_QM})
    {
        if ((a_i32Kinds & i32Kind) == 0)
        {
            continue;
        }
        const bool blUnicast = i32Kind == OS_DNSQUERY_QU;
        for (int32_t i32Repeat = 0; i32Repeat < a_i32Repeat; ++i32Repeat)
        {
            if (i32Repeat > 0 && a_u32PauseMs > 0)
            {
                OsPlatSleepMs(a_u32PauseMs);
            }
            // Held for this message: Stop waits for it, and a query from
            // the service's thread after Stop finds none.
            COsDnsNicsHold osdnsnicshold(pimpl);
            COsDnsNics* posdnsnics = osdnsnicshold.Get();
            if (!posdnsnics)
            {
                return i32Result;
            }
            uint8_t au8Query[kQuerySize] = {};
            const uint16_t usId = blUnicast ? static_cast<uint16_t>(OsTimeNow() & 0xffff) : 0;
            OsMdnsWriteHeader(au8Query, sizeof(au8Query), usId);
            size_t sizetPosition = OS_MDNS_HEADERSIZE;
            for (const char* szType : pimpl->m_aszServiceType)
            {
                if (!szType[0])
                {
                    break;
                }
                size_t sizetNext = OsMdnsWriteQuestion(au8Query, sizeof(au8Query), sizetPosition, szType,
                                                       OS_MDNS_TYPE_PTR,
                                                       blUnicast ? (OS_MDNS_CLASS_TOPBIT | OS_MDNS_CLASS_IN)
                                                                 : OS_MDNS_CLASS_IN);
                if (sizetNext == 0)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> query: service type left out...<%s>", szType);
                    continue;
                }
                sizetPosition = sizetNext;
            }
            if (sizetPosition == OS_MDNS_HEADERSIZE)
            {
                return i32Result;
            }
            if (posdnsnics->Write(au8Query, static_cast<int32_t>(sizetPosition), blUnicast) == 7)
            {
                i32Result = 7;
            }
        }
    }
    return i32Result;
}
