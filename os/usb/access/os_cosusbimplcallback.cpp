// The callback table of the device object: registration, the one call
// routine every raiser goes through, and the connection callback a client
// monitor hands back to the device object.
//
// The table is indexed by pipe x 10 + kind; per-pipe kinds (1, 4, 5) use the
// pipe's row, the device-wide kinds row 13. Entries are written by the host
// and read by the device threads, so both sides go through atomic_ref: a
// registration while the threads run is seen whole or not at all.
#include "os_cosusbimpl.h"

#include "os_coslog.h"
#include "os_cosmonitor.h"

#include <atomic>

namespace
{
bool IsPerPipeKind(int32_t a_eosusbcallback)
{
    return a_eosusbcallback == OS_USBCALLBACK_TRANSFER || a_eosusbcallback == OS_USBCALLBACK_4 ||
           a_eosusbcallback == OS_USBCALLBACK_SIMULATION;
}

void StoreEntry(COsUsbImpl* a_posusbimpl, int a_iEntry, OsUsbCallbackFn a_pfnCallback, void* a_pvArg)
{
    // The argument first: a reader that sees the new procedure sees its argument.
    std::atomic_ref<void*>(a_posusbimpl->m_apvCallbackArg[a_iEntry]).store(a_pvArg);
    std::atomic_ref<OsUsbCallbackFn>(a_posusbimpl->m_apfnCallback[a_iEntry]).store(a_pfnCallback);
}
} // namespace

EOSSTS COsUsbImpl::RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfnCallback,
                                    void* a_pvArg)
{
    if (a_eosusbcallback <= OS_USBCALLBACK_UNDEFINED || a_eosusbcallback >= OS_USBCALLBACK_LAST)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbcallback...%d", a_eosusbcallback);
        return OS_STS_FAILURE;
    }
    if (!IsPerPipeKind(a_eosusbcallback))
    {
        StoreEntry(this, OS_USBCALLBACK_DEVICEROW * OS_USBCALLBACK_KINDS + a_eosusbcallback, a_pfnCallback, a_pvArg);
    }
    else if (a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT)
    {
        StoreEntry(this, a_eosusbpipe * OS_USBCALLBACK_KINDS + a_eosusbcallback, a_pfnCallback, a_pvArg);
    }
    else
    {
        for (int iPipe = OS_USBPIPE_BULKIN; iPipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++iPipe)
        {
            StoreEntry(this, iPipe * OS_USBCALLBACK_KINDS + a_eosusbcallback, a_pfnCallback, a_pvArg);
        }
    }
    // A client of the family list learns of its device's comings and goings
    // through its monitor too: the monitor hands the record back here.
    if (a_eosusbcallback == OS_USBCALLBACK_CONNECTIONCHANGED && m_blUseNewPnpList && m_posmonitor)
    {
        m_posmonitor->SetConnectionCallback(OsUsbMonitorConnectionThunk, reinterpret_cast<uintptr_t>(a_pvArg),
                                            reinterpret_cast<uintptr_t>(m_posusb));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallback* a_posusbcallback)
{
    if (m_vblIsClosing.load())
    {
        return OS_STS_DISCONNECTED;
    }
    if (a_eosusbpipe < 0 || a_eosusbpipe >= OS_USBCALLBACK_ROWS || a_eosusbcallback < 0 ||
        a_eosusbcallback >= OS_USBCALLBACK_KINDS)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized callback...%d %d", a_eosusbpipe, a_eosusbcallback);
        return OS_STS_FAILURE;
    }
    const OsUsbCallbackFn pfnCallback =
        std::atomic_ref<OsUsbCallbackFn>(m_apfnCallback[a_eosusbpipe * OS_USBCALLBACK_KINDS + a_eosusbcallback])
            .load();
    if (!pfnCallback)
    {
        return OS_STS_SUCCESS;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> InvokeCallback begin (%d %d)", a_eosusbpipe, a_eosusbcallback);
    const EOSSTS eossts = pfnCallback(a_posusbcallback);
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> InvokeCallback end   (%d %d) returned=%d", a_eosusbpipe, a_eosusbcallback,
               static_cast<int>(eossts));
    return eossts;
}

EOSSTS COsUsbImpl::ReportConnection(uint32_t a_u32State)
{
    const int iEntry = OS_USBCALLBACK_DEVICEROW * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_CONNECTIONCHANGED;
    if (!std::atomic_ref<OsUsbCallbackFn>(m_apfnCallback[iEntry]).load())
    {
        return OS_STS_SUCCESS;
    }
    OsUsbCallback osusbcallback{};
    osusbcallback.ulSize = OS_USBCALLBACK_SIZE;
    osusbcallback.eosusbpipe = 0;
    osusbcallback.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
    osusbcallback.pvArg = std::atomic_ref<void*>(m_apvCallbackArg[iEntry]).load();
    osusbcallback.eosusbconnection = a_u32State;
    osusbcallback.posusb = m_posusb;
    return InvokeCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED, &osusbcallback);
}

void OsUsbMonitorConnectionThunk(void* a_pvRecord)
{
    OsUsbCallback* posusbcallback = static_cast<OsUsbCallback*>(a_pvRecord);
    if (!posusbcallback || !posusbcallback->posusb || !posusbcallback->posusb->m_posusbimpl)
    {
        return;
    }
    posusbcallback->posusb->m_posusbimpl->InvokeCallback(OS_USBCALLBACK_DEVICEROW, OS_USBCALLBACK_CONNECTIONCHANGED,
                                                         posusbcallback);
}
