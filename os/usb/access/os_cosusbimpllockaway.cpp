// The device lock across a device's absence: what a removal sets aside and
// the return gives back, so that a device that goes and comes back holds
// the lock it held before, counted once, whichever road brought it back.
//
// A removal (OsUsbSetConnection, removed) releases the lock while the
// device is away, so that the scanner's own lock and the network
// connections go with it and another process may use the device when it
// shows up elsewhere; but the references of this object are not forgotten:
// they are set aside in m_lDeviceLockRefAway. While the device is away a
// reference the host gives back (COsUsb::Unlock) is one of them.
//
// The return (OsUsbSetConnection, added) reopens the device, and the reopen
// takes the lock file's region again with a reference of its own. Beside it
// there may be the reference the USB probe took to see the device (the
// probe's region becomes the device's without a gap, so no other process
// slips in between), references the device kept while away (an interrupt
// request in progress keeps the lock) and references the host took while
// the device was away. Once the reopen holds the region, the count becomes
// the references the device holds apart from the probe's, plus those set
// aside; at least the reopen's own, since an open device holds its lock.
//
// Everything here runs under the device lock's guard (m_lDeviceLockSpin);
// a caller that holds it says so.
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"

#include "os_coslog.h"

void COsUsbImpl::DeviceLockSetAside(int32_t a_lTransient, uint8_t a_blCallerHoldsSpin)
{
    COsUsbLockHold osusblockhold(&m_lDeviceLockSpin, a_blCallerHoldsSpin, "COsUsbImpl::DeviceLockSetAside");
    const int32_t lHeld = m_lDeviceLockRef.load() - a_lTransient;
    if (lHeld > 0)
    {
        m_lDeviceLockRefAway.fetch_add(lHeld);
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: set aside while the device is away (ref=%d)...",
               m_lDeviceLockRefAway.load());
    DeviceUnlock(1, 1);
}

void COsUsbImpl::DeviceLockRestore(int32_t a_lTransient, uint8_t a_blReopenLocks, uint8_t a_blCallerHoldsSpin)
{
    COsUsbLockHold osusblockhold(&m_lDeviceLockSpin, a_blCallerHoldsSpin, "COsUsbImpl::DeviceLockRestore");
    const int32_t lAway = m_lDeviceLockRefAway.exchange(0);
    const int32_t lRef = m_lDeviceLockRef.load();
    if (lRef <= 0)
    {
        // Nothing holds the region (the lock is disabled, or neither the
        // reopen nor anyone else took it): nothing can be counted in it.
        return;
    }
    // The references beside the reopen's own and the transient one, and
    // those set aside.
    int32_t lHeld = lRef - (a_blReopenLocks ? 1 : 0) - a_lTransient + lAway;
    if (a_blReopenLocks && lHeld < 1)
    {
        lHeld = 1; // the reopen's own
    }
    if (lHeld <= 0)
    {
        // An open without device lock, and only the probe held the region.
        DeviceUnlock(1, 1);
        return;
    }
    m_lDeviceLockRef.store(lHeld);
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> COsUsbImpl::DeviceLock: held again after the device's return (ref=%d)...",
               lHeld);
}

void COsUsbImpl::DeviceLockDropAll(uint8_t a_blCallerHoldsSpin)
{
    COsUsbLockHold osusblockhold(&m_lDeviceLockSpin, a_blCallerHoldsSpin, "COsUsbImpl::DeviceLockDropAll");
    m_lDeviceLockRefAway.store(0);
    DeviceUnlock(1, 1);
}
