// The receive loop of the DNS-SD monitor ("dnsmonitor"): static entries
// seeded from the model list, then one wait on the wake event, the change
// watch and every adapter socket; accepted messages become device entries,
// a time-out ages them, and a change of the adapters sends fresh queries.
#include "os_cosdnsmonitorimpl.h"

#include "os_cosdevicelist.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cossocketinfo.h"
#include "os_costhread.h"

#include <climits>
#include <new>

namespace
{
constexpr int64_t kUpdateSeconds = 5;

// Appends a copy of every static model entry, completed by the filter entry
// of the same ids, with a life that never ends.
void SeedStatic(COsDnsMonitorImpl* a_pimpl)
{
    COsDeviceList* pmodels = a_pimpl->m_posdevicelistModels;
    if (!pmodels)
    {
        return;
    }
    OsUsbFind* posusbfind = new (std::nothrow) OsUsbFind;
    if (!posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    bool blAppended = false;
    for (OsUsbFind* p = pmodels->LinkGetFirstAndLock("COsDnsMonitor::Probe()", __FILE_NAME__, __LINE__); p;
         p = pmodels->LinkGetNext(p))
    {
        if (p->eosusbwire != OS_USBPIPE_STATICIP)
        {
            continue;
        }
        OsUsbFindAssign(posusbfind, p);
        if (a_pimpl->m_posdevicelistFilters)
        {
            OsUsbFind* pFilter = a_pimpl->m_posdevicelistFilters->DeviceFind("COsDnsMonitor::Probe", __FILE_NAME__,
                                                                             __LINE__, posusbfind, true, true);
            if (pFilter)
            {
                OsUsbFindCopy(posusbfind, pFilter);
            }
            a_pimpl->m_posdevicelistFilters->LinkUnlock();
        }
        posusbfind->bValid = 1;
        posusbfind->bFound = 1;
        posusbfind->lTtl = INT_MAX;
        posusbfind->llTimeStamp = 0;
        if (!a_pimpl->m_posdevicelistNet->LinkCreate(posusbfind))
        {
            OS_LOG(OS_LOG_ERROR, "COsDeviceList::LinkCreate failed...");
            continue;
        }
        blAppended = true;
    }
    pmodels->LinkUnlock();
    delete posusbfind;
    if (blAppended)
    {
        COsDeviceList::UpdateFile("net.list", a_pimpl->m_posdevicelistNet, nullptr, false, __FILE_NAME__, __LINE__);
    }
}

// Re-reads the adapters; after a change, queries on the new ones. The
// adapter object reads the system at most once per 5 seconds: a request
// that comes sooner stays pending, and the answer is the longest wait before
// it is due (0xffffffff when none is pending).
uint32_t AdapterUpdate(COsDnsMonitor* a_posdnsmonitor, COsDnsNics* a_posdnsnics, bool* a_pblPending,
                       int64_t* a_pi64Last)
{
    const int64_t i64Now = OsNicClockNow();
    if (!*a_pblPending)
    {
        return 0xffffffffu;
    }
    if (*a_pi64Last != INT64_MIN && i64Now - *a_pi64Last < kUpdateSeconds)
    {
        return static_cast<uint32_t>((kUpdateSeconds - (i64Now - *a_pi64Last)) * 1000);
    }
    *a_pi64Last = i64Now;
    *a_pblPending = false;
    bool blChanged = false;
    a_posdnsnics->UpdateList(&blChanged, COsDnsMonitor::AdapterCallbackThunk, a_posdnsmonitor);
    if (!blChanged)
    {
        return 0xffffffffu;
    }
    int32_t i32Result = a_posdnsmonitor->MonitorServiceQuery(OS_DNSQUERY_QU, 1, 0);
    if (a_posdnsmonitor->MonitorServiceQuery(static_cast<int32_t>(OsDnsMonitorItem(238, 1)),
                                             static_cast<int32_t>(OsDnsMonitorItem(240, 3)),
                                             static_cast<uint32_t>(OsDnsMonitorItem(241, 250))) == 7 ||
        i32Result == 7)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
    }
    return 0xffffffffu;
}

bool Exiting(COsDnsNics* a_posdnsnics)
{
    if (a_posdnsnics->CancelGet(nullptr) != OSDNS_CANCEL_EXIT)
    {
        return false;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
    return true;
}

// Handles the queued datagrams: false when the exit state was seen.
bool HandleQueue(COsDnsMonitor* a_posdnsmonitor, COsDnsNics* a_posdnsnics, COsLnk* a_poslnkQueue)
{
    bool blGoOn = true;
    for (void* pv = a_poslnkQueue->LinkGetFirstAndLock("COsDnsMonitor::Probe", __FILE_NAME__, __LINE__, true); pv;
         pv = a_poslnkQueue->LinkGetNext(pv))
    {
        OsDnsDatagram* posdnsdatagram = static_cast<OsDnsDatagram*>(pv);
        if (blGoOn && Exiting(a_posdnsnics))
        {
            blGoOn = false;
        }
        if (blGoOn)
        {
            const uint8_t* pu8Message = OsDnsDatagramData(posdnsdatagram);
            if (a_posdnsmonitor->FilterResourceRecords(posdnsdatagram, pu8Message, posdnsdatagram->i32Length))
            {
                if (Exiting(a_posdnsnics))
                {
                    blGoOn = false;
                }
                else
                {
                    a_posdnsmonitor->LogRecordResources(posdnsdatagram, pu8Message);
                }
            }
        }
        OsDnsDatagramFree(posdnsdatagram);
    }
    a_poslnkQueue->LinkUnlock();
    a_poslnkQueue->LinkRemove(nullptr, true, true);
    return blGoOn;
}

uint32_t Shorter(uint32_t a_u32A, uint32_t a_u32B)
{
    return a_u32A < a_u32B ? a_u32A : a_u32B;
}

void Probe(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl)
{
    a_pimpl->m_lMonitorStarted.store(1, std::memory_order_release);
    SeedStatic(a_pimpl);
    COsLnk* poslnkQueue = OsDnsDatagramQueueNew();
    COsDnsNics* posdnsnicsFirst = a_pimpl->m_posdnsnics.load(std::memory_order_acquire);
    if (!poslnkQueue || !posdnsnicsFirst)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        OsDnsDatagramQueueFree(poslnkQueue);
        return;
    }
    // Start has just read the adapters, unless the adapter object's rate
    // limit held that read back (a start soon after a stop): one more read
    // is due once the limit allows it.
    int64_t i64LastUpdate = OsNicClockNow();
    bool blUpdatePending = true;
    uint32_t u32Timeout = Shorter(a_posdnsmonitor->AgeEntries(),
                                  AdapterUpdate(a_posdnsmonitor, posdnsnicsFirst, &blUpdatePending, &i64LastUpdate));
    for (;;)
    {
        COsDnsNics* posdnsnics = a_pimpl->m_posdnsnics.load(std::memory_order_acquire);
        // The exit state is looked at before every wait: a wake event reset
        // while an update was handled may have taken the stop's signal, but
        // never its state.
        if (!posdnsnics || Exiting(posdnsnics))
        {
            break;
        }
        if (posdnsnics->Read(poslnkQueue, u32Timeout))
        {
            if (Exiting(posdnsnics) || !HandleQueue(a_posdnsmonitor, posdnsnics, poslnkQueue))
            {
                break;
            }
            u32Timeout = Shorter(a_posdnsmonitor->AgeEntries(),
                                 AdapterUpdate(a_posdnsmonitor, posdnsnics, &blUpdatePending, &i64LastUpdate));
            continue;
        }
        const int32_t i32State = posdnsnics->CancelGet(nullptr);
        if (i32State == OSDNS_CANCEL_EXIT)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            break;
        }
        // Every wait that ends without datagrams ages the entries: the wait
        // is never longer than the time to the next expiry.
        u32Timeout = a_posdnsmonitor->AgeEntries();
        if (i32State == OSDNS_CANCEL_SCANSSID)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...");
            posdnsnics->CancelReset(nullptr);
            posdnsnics->CancelClear(OSDNS_CANCEL_SCANSSID);
            blUpdatePending = true;
            u32Timeout = Shorter(u32Timeout, AdapterUpdate(a_posdnsmonitor, posdnsnics, &blUpdatePending,
                                                           &i64LastUpdate));
            posdnsnics->NicsScanSsid(nullptr, nullptr, nullptr);
            u32Timeout = Shorter(u32Timeout, static_cast<uint32_t>(OsDnsMonitorItem(196, 60)) * 1000u);
            continue;
        }
        if (i32State == OSDNS_CANCEL_UPDATE)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...");
            posdnsnics->CancelReset(nullptr);
            posdnsnics->CancelClear(OSDNS_CANCEL_UPDATE);
            blUpdatePending = true;
        }
        u32Timeout = Shorter(u32Timeout, AdapterUpdate(a_posdnsmonitor, posdnsnics, &blUpdatePending,
                                                       &i64LastUpdate));
    }
    OsDnsDatagramQueueFree(poslnkQueue);
}
} // namespace

int32_t OsDnsMonitorProbeThread(COsThread* a_posthread)
{
    COsDnsMonitor* posdnsmonitor = static_cast<COsDnsMonitor*>(a_posthread->GetArg());
    if (posdnsmonitor->m_posdnsmonitorimpl->m_bUseDnsSd)
    {
        OsDnsMonitorBrowse(posdnsmonitor, posdnsmonitor->m_posdnsmonitorimpl, a_posthread);
    }
    else
    {
        Probe(posdnsmonitor, posdnsmonitor->m_posdnsmonitorimpl);
    }
    a_posthread->Exit();
    return 0;
}
