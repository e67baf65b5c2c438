// COsUsbImpl::OsUsbSetConnection: the one place where a connection change
// closes the device for a reconnection, reopens it and tells the client.
//
// Raised by the interrupt thread and the I/O routines (a transfer that lost
// the device), by the presence threads (the device is back, gone, or asked
// to go) and by the pnp.list watch. m_lConnectionSpin serialises the changes;
// a caller that already holds the spin words says so (a_blLockHeld) and then
// neither the spin nor the device lock's guard is taken again.
//
// The client's connection callback (kind 2) is called after the spin is
// released when this call took it: a callback may close the device, and the
// complete close passes through the spin once before it stops the presence
// thread, so a callback run under it would wait for itself.
//
// The device lock across the absence: a removal sets the device's lock
// references aside and releases the lock (unless an interrupt request in
// progress keeps it); the return counts the reopen's reference, the probe's
// and those set aside as the one lock the device held before it went
// (os_cosusbimpllockaway.cpp), whichever road reported the change.
//
// Connection states: 1 added, 2 removed; the report carries 1, 2, or 3 for
// an "added" that finds the device still there.
#include "os_cosusbimpl.h"
#include "os_cosusbimplioctlpipe.h"

#include "os_coslog.h"
#include "os_platclock.h"

#include <atomic>

namespace
{
void SetLinkState(OsUsbInfo* a_posusbinfo, int32_t a_i32State)
{
    std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).store(a_i32State);
}

// The connection spin for the rest of a change, unless the caller holds it.
class ConnectionHold
{
public:
    ConnectionHold(OsSpinWord* a_pspin, bool a_blTake) : m_pspin(a_blTake ? a_pspin : nullptr)
    {
        if (m_pspin)
        {
            OsSpinLock(m_pspin);
        }
    }
    ~ConnectionHold() { Release(); }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;
    void Release()
    {
        if (m_pspin)
        {
            OsSpinUnlock(m_pspin);
            m_pspin = nullptr;
        }
    }
    // Takes it again when this change took it at first.
    void Retake(OsSpinWord* a_pspin, bool a_blTake)
    {
        if (a_blTake && !m_pspin)
        {
            m_pspin = a_pspin;
            OsSpinLock(m_pspin);
        }
    }

private:
    OsSpinWord* m_pspin;
};
} // namespace

EOSSTS COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, uint8_t a_blReconnect, uint8_t a_blKeepLock,
                                      uint8_t a_blLockHeld)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "OsUsbSetConnection: %d %d %d", a_eosusbconnection, static_cast<int>(a_blReconnect),
               static_cast<int>(a_blKeepLock));
    OsUsbInfo* posusbinfo = m_posusbinfo;
    if (!posusbinfo)
    {
        OS_LOG(OS_LOG_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
        return OS_STS_FAILURE;
    }
    if (m_vblIsClosing.load())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    if (m_blDisableOsUsbSetConnection.load())
    {
        OS_LOG_DBG(OS_LOG_DEBUG,
                   "OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    const bool blTake = a_blLockHeld == 0;
    ConnectionHold hold(&m_lConnectionSpin, blTake);
    const bool blSessionEnded = m_blSessionEnd.load() != 0;

    if (a_eosusbconnection == 1)
    {
        if (OsUsbLinkState(posusbinfo) == 1)
        {
            hold.Release();
            return ReportConnection(3);
        }
        const bool blSilent = m_blSilentArrival.load() != 0;
        if (!blSilent)
        {
            OS_LOG(OS_LOG_DEBUG, "!!! Device has been added...");
        }
        EOSSTS eossts = OS_STS_FAILURE;
        // Whether the reopen takes a lock reference of its own.
        bool blReopenLocks = m_osusbopen.blNoDeviceLock == 0;
        switch (posusbinfo->osusbfind.eosusbwire)
        {
            case OS_USBWIRE_USB:
            case OS_USBPIPE_1394: eossts = OpenAndDeviceLock(nullptr); break;
            case OS_USBWIRE_ETHER:
            case OS_USBWIRE_WIFI:
            case OS_USBPIPE_STATICIP:
                SetLinkState(posusbinfo, 1);
                eossts = OpenSocketAndDeviceLock(nullptr, a_blReconnect ? 0 : 1, a_blLockHeld);
                blReopenLocks = blReopenLocks && !a_blReconnect;
                break;
            default:
                OS_LOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized eosusbwire...%d",
                       static_cast<int>(posusbinfo->osusbfind.eosusbwire));
                break;
        }
        // The reference the USB probe took to see the device is counted in
        // the device's lock from here on, never beside it.
        const int32_t i32ProbeRef = m_osusbimplprobelock.TakeOver() ? 1 : 0;
        if (eossts != OS_STS_SUCCESS)
        {
            // Offline again: the lock is released and what the device held
            // waits for its next return.
            DeviceLockSetAside(i32ProbeRef, a_blLockHeld);
            SetLinkState(posusbinfo, 2);
            return eossts;
        }
        // The device holds the lock it held before it went, counted once:
        // the reopen's own reference and the probe's stand for it. (This
        // also serves the disconnect-won't-unlock setting, which asks for
        // the lock to stay taken after the reopen.)
        DeviceLockRestore(i32ProbeRef, blReopenLocks ? 1 : 0, a_blLockHeld);
        if (blSilent)
        {
            m_blSilentArrival = 0;
            return OS_STS_SUCCESS;
        }
        if (blSessionEnded)
        {
            return OS_STS_SUCCESS;
        }
        hold.Release();
        eossts = ReportConnection(1);
        if (eossts != OS_STS_SUCCESS)
        {
            // The client does not take the device back: it stays offline.
            OS_LOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", static_cast<int>(eossts));
            hold.Retake(&m_lConnectionSpin, blTake);
            Close(1, "OsUsbSetConnection", __LINE__);
            SetLinkState(posusbinfo, 2);
        }
        return eossts;
    }

    if (a_eosusbconnection == 2)
    {
        if (a_blReconnect)
        {
            // A forced reconnection: no report. Before any lock request the
            // coming arrival is not reported either.
            Close(1, "OsUsbSetConnection", __LINE__);
            SetLinkState(posusbinfo, 2);
            if (std::atomic_ref<uint32_t>(m_ulTaskId).load() == 0)
            {
                m_blSilentArrival = 1;
            }
            if (!a_blKeepLock && !m_blInterruptAccepted.load())
            {
                DeviceLockSetAside(0, a_blLockHeld);
            }
            return OS_STS_SUCCESS;
        }
        if (OsUsbLinkState(posusbinfo) != 1)
        {
            return OS_STS_SUCCESS; // already offline
        }
        OS_LOG(OS_LOG_DEBUG, "!!! Device has been removed...");
        m_tRemoved = OsPlatMonotonicNs();
        Close(1, "OsUsbSetConnection", __LINE__);
        // Offline also when another thread's close kept this one from
        // closing the pipes (it answers 4 at once).
        SetLinkState(posusbinfo, 2);
        // An interrupt request in progress keeps the lock for the device's
        // return; otherwise it is released and given back on the return.
        if (!m_blInterruptAccepted.load())
        {
            DeviceLockSetAside(0, a_blLockHeld);
        }
        const int iEntry = OS_USBCALLBACK_DEVICEROW * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_CONNECTIONCHANGED;
        if (blSessionEnded || !std::atomic_ref<OsUsbCallbackFn>(m_apfnCallback[iEntry]).load())
        {
            return OS_STS_SUCCESS;
        }
        m_blDeviceReady = 0;
        hold.Release();
        const EOSSTS eossts = ReportConnection(2);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", static_cast<int>(eossts));
        }
        return eossts;
    }

    OS_LOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized a_eosusbconnection...%d", a_eosusbconnection);
    return OS_STS_FAILURE;
}
