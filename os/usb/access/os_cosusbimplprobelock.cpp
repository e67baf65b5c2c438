// The device object's lock as the USB probe's presence check uses it
// (os_cosusbimpllock.h): the probe sees the open device through the
// object's own reference count and lock file.
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"

bool COsUsbImplProbeLock::IsDeviceLocked(const OsUsbFind&)
{
    return m_posusbimpl->IsDeviceLocked() > 0;
}

EOSSTS COsUsbImplProbeLock::Lock(const OsUsbFind&, int32_t a_i32TimeoutMs)
{
    const EOSSTS eossts = m_posusbimpl->DeviceLock(a_i32TimeoutMs, "COsUsbProbe::Online", 0, 0, 0, nullptr, nullptr, 0);
    if (eossts == OS_STS_SUCCESS)
    {
        m_blTaken = true;
    }
    return eossts;
}

void COsUsbImplProbeLock::Unlock()
{
    if (m_blTaken.exchange(false))
    {
        m_posusbimpl->DeviceUnlock(0, 0);
    }
}
