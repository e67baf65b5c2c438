// The static-address watch of the scanner service. Scanners that a family
// knows by a fixed address announce nothing, so the thread "staticipmonitor"
// pings each of them every ForceNetStaticipProbe ms and reports the changes
// to the road (CallbackDns) as add and remove records. While the device
// cache holds a USB, Ethernet or Wi-Fi device nothing is pinged and the
// present static-address devices are withdrawn, one per period.
//
// The thread waits on its wake event only, so a stop (deleting the thread
// object) ends every wait at once. It reads the device cache under the
// cache's lock and releases that lock before it calls the road; during a
// probe pass it holds only the lock of its own working copy.
#include "os_cosmonitor.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_cosusbping.h"
#include "os_platclock.h"
#include "os_cosusbnew.h"


namespace
{
constexpr uint32_t OS_CFGKEY_FORCENETSTATICIPPROBE = 134;
constexpr uint32_t OS_CFGKEY_FORCENETSTATICIPRETRIES = 135;
constexpr uint32_t OS_CFGKEY_FORCENETSTATICIPRETRYTIMEOUT = 136;
// The watch begins this long after the start.
constexpr uint32_t OS_STATICIP_FIRSTWAITMS = 10000;
// An absent scanner seen by another road less than this long ago is not pinged.
constexpr int64_t OS_STATICIP_RECENTSECONDS = 60;

long Item(uint32_t a_u32Key)
{
    return g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key) : 0;
}
} // namespace

int32_t COsMonitor::StaticipThread(COsThread* a_posthread)
{
    if (COsMonitor* posmonitor = static_cast<COsMonitor*>(a_posthread->GetArg()))
    {
        posmonitor->Staticip(a_posthread);
    }
    return 0;
}

void COsMonitor::Staticip(COsThread* a_posthread)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "staticip>>> started...");
    m_i32StaticipStarted = 1;
    a_posthread->WaitEvent(OsPlatSleepScaleMs(OS_STATICIP_FIRSTWAITMS), __FILE_NAME__, __LINE__);
    if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
    {
        OS_LOG(OS_LOG_ERROR, "staticip>>> early shutdown...");
        return;
    }
    const long lPeriod = Item(OS_CFGKEY_FORCENETSTATICIPPROBE);
    const int32_t i32Retries = static_cast<int32_t>(Item(OS_CFGKEY_FORCENETSTATICIPRETRIES));
    const int32_t i32RetryTimeout = static_cast<int32_t>(Item(OS_CFGKEY_FORCENETSTATICIPRETRYTIMEOUT));
    if (lPeriod <= 0 || !m_posdevicelistFilters || !m_posdevicelistCache)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "staticip>>> disabled...");
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "staticip>>> enabled...");
    COsDeviceList* posdevicelist = OS_USB_NEW(COsDeviceList, "COsDeviceList");
    if (!posdevicelist)
    {
        return;
    }
    for (OsUsbFind* p = m_posdevicelistFilters->LinkGetFirstAndLock("COsDnsMonitor::Staticip", __FILE_NAME__, __LINE__);
         p; p = m_posdevicelistFilters->LinkGetNext(p))
    {
        posdevicelist->LinkCreate(p);
    }
    m_posdevicelistFilters->LinkUnlock();

    a_posthread->WaitEvent(0, __FILE_NAME__, __LINE__);
    while (a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        bool blWithdraw = false;
        bool blReport = false;
        OsUsbFind osusbfindReport = {};
        OsUsbFind* p = m_posdevicelistCache->LinkGetFirstAndLock("COsDnsMonitor::Staticip", __FILE_NAME__, __LINE__);
        if (p && p->eosusbwire != OS_USBPIPE_STATICIP)
        {
            blWithdraw = true;
            for (p = m_posdevicelistCache->LinkGetNext(p); p; p = m_posdevicelistCache->LinkGetNext(p))
            {
                if (p->eosusbwire == OS_USBPIPE_STATICIP && p->bStaticip == 1)
                {
                    OS_LOG_DBG(OS_LOG_DEBUG, "staticip>>> remove device...<%s>", p->szIpdns);
                    p->bStaticip = 0;
                    osusbfindReport = *p;
                    osusbfindReport.lPnp = 2;
                    blReport = true;
                    break;
                }
            }
        }
        m_posdevicelistCache->LinkUnlock();

        if (blWithdraw)
        {
            if (blReport)
            {
                CallbackDns(&osusbfindReport);
            }
            for (OsUsbFind* q = posdevicelist->LinkGetFirstAndLock("COsDnsMonitor::Staticip", __FILE_NAME__, __LINE__);
                 q; q = posdevicelist->LinkGetNext(q))
            {
                if (q->eosusbwire == OS_USBPIPE_STATICIP)
                {
                    q->bStaticip = 0;
                }
            }
            posdevicelist->LinkUnlock();
        }
        else
        {
            for (OsUsbFind* q = posdevicelist->LinkGetFirstAndLock("COsDnsMonitor::Staticip", __FILE_NAME__, __LINE__);
                 q && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN; q = posdevicelist->LinkGetNext(q))
            {
                if (q->eosusbwire != OS_USBPIPE_STATICIP)
                {
                    continue;
                }
                if (q->bStaticip == 0 && q->llLastSeen != 0 && OsTimeNow() - q->llLastSeen < OS_STATICIP_RECENTSECONDS)
                {
                    continue;
                }
                const bool blAnswers = OsUsbPing(q->szIpdns, OsUsbPortNumber(q->szLockPortOut),
                                                 OsUsbPortNumber(q->szLockPortIn), i32Retries, i32RetryTimeout);
                if (blAnswers == (q->bStaticip == 1))
                {
                    continue;
                }
                OS_LOG_DBG(OS_LOG_DEBUG, blAnswers ? "staticip>>> add device...<%s>" : "staticip>>> remove device...<%s>",
                           q->szIpdns);
                q->bStaticip = blAnswers ? 1 : 0;
                osusbfindReport = *q;
                osusbfindReport.lPnp = blAnswers ? 1 : 2;
                CallbackDns(&osusbfindReport);
            }
            posdevicelist->LinkUnlock();
        }
        a_posthread->WaitEvent(static_cast<uint32_t>(lPeriod), __FILE_NAME__, __LINE__);
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "staticip>>> exiting thread...");
    OS_USB_DELETE(posdevicelist);
}
