// The re-query loop of the DNS-SD monitor ("dnssurpriseremovalmonitor"):
// after one QU query it asks the network again and again, first after 1
// second and then with the pause doubled up to 64 seconds, then every 96
// seconds (or with a fixed pause from ForceNetSurpriseRemovalWait). Before
// each query every network entry is marked; an answer clears the mark, and
// an entry that no answer refreshes ages out in the receive loop.
#include "os_cosdnsmonitorimpl.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_platclock.h"

namespace
{
constexpr uint32_t kBackOff[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 96000};
constexpr size_t kBackOffLast = sizeof(kBackOff) / sizeof(kBackOff[0]) - 1;

bool Running(COsThread* a_posthread)
{
    return a_posthread->GetCommand() == OS_THREADCOMMAND_RUN;
}

// One pause: the test's pause when one is set, else a wait on the thread's
// wake event (a stop request ends it). False when the loop is to end.
bool Pause(COsDnsMonitorImpl* a_pimpl, COsThread* a_posthread, uint32_t a_u32Ms)
{
    COsDnsMonitor::OsDnsPauseFn pfnPause = a_pimpl->m_pfnPause.load(std::memory_order_acquire);
    if (pfnPause && !pfnPause(a_pimpl->m_pvPause.load(std::memory_order_acquire), a_u32Ms))
    {
        return false;
    }
    if (!pfnPause)
    {
        a_posthread->WaitEvent(OsPlatSleepScaleMs(a_u32Ms), __FILE_NAME__, __LINE__);
    }
    return Running(a_posthread);
}

void Requery(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, COsThread* a_posthread)
{
    const uint32_t u32Wait = static_cast<uint32_t>(OsDnsMonitorItem(190, 0));
    uint32_t u32Count = static_cast<uint32_t>(OsDnsMonitorItem(191, 50));
    const uint32_t u32Sleep = static_cast<uint32_t>(OsDnsMonitorItem(192, 100));
    u32Count = u32Count < 1 ? 1 : u32Count;
    if (u32Sleep < 10)
    {
        u32Count = 10;
    }
    a_pimpl->m_lSurpriseStarted.store(1, std::memory_order_release);
    if (a_posdnsmonitor->MonitorServiceQuery(OS_DNSQUERY_QU, 1, 0) == 7)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
    }
    size_t sizetIndex = 0;
    while (a_pimpl->m_posdnsnics.load(std::memory_order_acquire) && Running(a_posthread))
    {
        uint32_t u32Pause = u32Wait;
        if (u32Wait == 0)
        {
            u32Pause = kBackOff[sizetIndex];
            sizetIndex = sizetIndex < kBackOffLast ? sizetIndex + 1 : kBackOffLast;
        }
        else
        {
            sizetIndex = 0;
        }
        if (g_poslog && g_poslog->IsVerbose())
        {
            OS_LOG(OS_LOG_DEBUG, "usbpbp>>> ***************************");
            OS_LOG(OS_LOG_DEBUG, "usbpbp>>> wait %d", static_cast<int>(u32Pause));
        }
        if (!Pause(a_pimpl, a_posthread, u32Pause))
        {
            break;
        }
        COsDeviceList* pnet = a_pimpl->m_posdevicelistNet;
        for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::SurpriseRemoval", __FILE_NAME__, __LINE__); p;
             p = pnet->LinkGetNext(p))
        {
            if (p->eosusbwire != OS_USBPIPE_STATICIP)
            {
                p->bSurpriseRemoval = 1;
            }
        }
        pnet->LinkUnlock();
        if (a_posdnsmonitor->MonitorServiceQuery(static_cast<int32_t>(OsDnsMonitorItem(239, 1)),
                                                 static_cast<int32_t>(OsDnsMonitorItem(240, 3)),
                                                 static_cast<uint32_t>(OsDnsMonitorItem(241, 250))) == 7)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> MonitorServiceQuery lost a socket...");
        }
        bool blGoOn = true;
        for (uint32_t u32 = 0; u32 < u32Count && blGoOn; ++u32)
        {
            blGoOn = Pause(a_pimpl, a_posthread, u32Sleep);
        }
        if (!blGoOn)
        {
            break;
        }
    }
}
} // namespace

int32_t OsDnsMonitorRequeryThread(COsThread* a_posthread)
{
    COsDnsMonitor* posdnsmonitor = static_cast<COsDnsMonitor*>(a_posthread->GetArg());
    Requery(posdnsmonitor, posdnsmonitor->m_posdnsmonitorimpl, a_posthread);
    a_posthread->Exit();
    return 0;
}
