// The public operations of the device object whose bodies belong to the
// object itself: the small setters and getters, and this process's handle
// on pnp.list as seen through the device object (created on first use by
// the resource and serial-number queries, or by the registration road).
#include "os_cosusbimpl.h"

#include "os_coslog.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"

EOSSTS COsUsbImpl::DeviceIsReady()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> DeviceIsReady is being set to 1...");
    m_blDeviceReady = 1;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SetConnection(int32_t a_eosusbconnection)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> set device connection...%d", a_eosusbconnection);
    if (a_eosusbconnection != 1 && a_eosusbconnection != 2)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbconnection...%d", a_eosusbconnection);
        return OS_STS_FAILURE;
    }
    m_eosusbconnection = a_eosusbconnection;
    // The presence thread applies it (the image-acquisition variant
    // publishes or withdraws the device's entry).
    if (m_posthreadUsbMonitor)
    {
        m_posthreadUsbMonitor->SetEvent(1);
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::SetDisconnectWontUnlock(uint8_t a_blFlag)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> set disconnectwontunlock...%d", static_cast<int>(a_blFlag));
    m_blDisconnectWontUnlock = a_blFlag;
}

void COsUsbImpl::SetSessionEnd()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> set sessionend flag...");
    m_blSessionEnd = 1;
}

const char* COsUsbImpl::GetDeviceChangeText()
{
    return m_szDeviceChangeText.load();
}

EOSSTS COsUsbImpl::PnpListTake()
{
    if (m_posusbpnplist)
    {
        return OS_STS_SUCCESS;
    }
    m_posusbpnplist = COsUsbPnpList::Create(m_posusb, nullptr, nullptr);
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return OS_STS_BUSY;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::IsResourceAvailable(const char* a_szDevicefilename)
{
    const EOSSTS eossts = PnpListTake();
    return eossts != OS_STS_SUCCESS ? eossts : m_posusbpnplist->IsResourceAvailable(a_szDevicefilename);
}

EOSSTS COsUsbImpl::PnpListGetSerialNumbers(char* a_szOut, uint32_t a_ulSize)
{
    const EOSSTS eossts = PnpListTake();
    return eossts != OS_STS_SUCCESS ? eossts : m_posusbpnplist->GetSerialNumbers(a_szOut, a_ulSize);
}

EOSSTS COsUsbImpl::PnpAdd(const char* a_szText)
{
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "PnpAdd called at a bad time...");
        return OS_STS_FAILURE;
    }
    return m_posusbpnplist->Add(a_szText, nullptr, false);
}

void COsUsbImpl::Remove()
{
    if (!m_posusbpnplist)
    {
        OS_LOG(OS_LOG_ERROR, "Remove called at a bad time...");
        return;
    }
    m_posusbpnplist->FileRemoveEntry();
}
