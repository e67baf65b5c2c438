// The pnp.list watch of an open device: every change of the shared device
// lists asks the probe whether the device is still there and on which wire,
// and turns the answer into a connection change, a drop and retake of the
// device lock, or a rebuild of the implementation when the device came back
// on another wire.
//
// The watch runs on its own thread, next to the host's thread and the device
// threads; the connection change and the device lock keep their own guards.
#include "os_cosusbimpl.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosusbprobe.h"

#include <cstring>
#include <mutex>

namespace
{
// Takes a text field of the device's current entry into the chosen record,
// only when the entry has one.
template <size_t N>
void TakeWhenSet(char (&a_szDst)[N], const char (&a_szSrc)[N])
{
    if (a_szSrc[0])
    {
        SStrCpy(a_szDst, N, a_szSrc);
    }
}
} // namespace

int32_t COsUsbImpl::OnPnpListChange(COsFile* a_posfile)
{
    bool blInCallback = false;
    void* pvUser = nullptr;
    if (!a_posfile || a_posfile->MonitorInfo(&blInCallback, nullptr, 0, nullptr, nullptr, &pvUser) != OS_STS_SUCCESS)
    {
        return 0;
    }
    // The call a watch makes while it is being set up reports no change.
    if (blInCallback || !pvUser)
    {
        return 0;
    }
    return static_cast<COsUsbImpl*>(pvUser)->MonitorPnpList(a_posfile);
}

int32_t COsUsbImpl::MonitorPnpList(COsFile* a_posfile)
{
    // A complete close releases the device record under the same guard, so
    // the record read here stays the open device's for the whole change.
    std::unique_lock<std::recursive_mutex> lock(m_mutexPnpListChange);
    if (m_vblIsClosing.load())
    {
        return 0; // the device closes, or has closed: nothing to follow
    }
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof osusbfind);
    bool blOnline = false;
    if (m_posusbprobe)
    {
        // The registry probe looks at the chosen device itself; the list
        // probes fill the record with the device's current entry.
        blOnline = m_posusbprobe->Online(&osusbfind, a_posfile);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Not initialized...");
    }

    OsUsbInfo* posusbinfo = m_posusbinfo;
    const int32_t eosusbwireChosen = posusbinfo ? posusbinfo->osusbfind.eosusbwire : OS_USBWIRE_UNDEFINED;
    if (posusbinfo && osusbfind.eosusbwire == eosusbwireChosen)
    {
        // A device that came back may have a new device file or service name.
        TakeWhenSet(posusbinfo->osusbfind.szDevicefilename, osusbfind.szDevicefilename);
        TakeWhenSet(posusbinfo->osusbfind.szMdnsName, osusbfind.szMdnsName);
    }

    if (!blOnline)
    {
        OsUsbSetConnection(2, 0, 0, 0);
    }
    else if (osusbfind.eosusbwire != OS_USBWIRE_UNDEFINED && osusbfind.eosusbwire != eosusbwireChosen)
    {
        // Back on another wire: the object continues on the new one. Nothing
        // of this object may be touched after the rebuild's answer (the
        // rebuild begins the object anew, its guard too).
        lock.unlock();
        Rebuild(&osusbfind);
        return 0;
    }
    else
    {
        if (m_blRelockPending.exchange(0))
        {
            // The lock this process held when the device went away is taken
            // again; a failure leaves the device unlocked, as the connection
            // change below then reports.
            DeviceLock(30000, "MonitorPnpList", 0, 0, 0, nullptr, nullptr, 0);
        }
        // The watch holds neither the connection guard nor the lock's guard,
        // so the change takes them itself: a presence or interrupt thread's
        // change of the same device then waits instead of running beside it.
        if (OsUsbSetConnection(1, 0, 0, 0) == OS_STS_SUCCESS)
        {
            return 0;
        }
    }

    // Gone, or not taken back: a lock this process holds is dropped now, so
    // that other processes can use the device meanwhile, and taken again when
    // the device is back on the same wire.
    if (IsDeviceLocked())
    {
        m_blRelockPending = 1;
        DeviceUnlock(1, 0);
    }
    return 0;
}
