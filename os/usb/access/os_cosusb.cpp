// The public device object: a shell whose only member is its
// implementation. Every operation checks the implementation first and
// answers its failure value without one.
#include "os_cosusb.h"

#include "os_coslog.h"
#include "os_cosusbimpl.h"
#include "os_cosusbnew.h"
#include "os_platclock.h"

namespace
{
constexpr int OS_USB_CLOSETRIES = 100;
constexpr uint32_t OS_USB_CLOSEPAUSEMS = 10;
} // namespace

COsUsb::COsUsb(COsResource* a_posresourceDeviceConfig, const char* a_szDevicefilename,
               const char* a_szDeviceFriendlyName, const char* a_szSerialNumber, uint8_t a_blSkipClose,
               int32_t a_i32MonitorMode, const char* a_szDeviceList, const char* a_szUniqueName,
               OsMonitorCallback a_pfnCallback, void* a_pvUser, uint8_t a_blStartPrograms, char* a_szReport,
               uint32_t a_ulReportSize)
    : m_posusbimpl(nullptr)
{
    const OsUsbConstruct osusbconstruct{a_posresourceDeviceConfig,
                                        a_szDevicefilename,
                                        a_szDeviceFriendlyName,
                                        a_szSerialNumber,
                                        a_blSkipClose,
                                        a_i32MonitorMode,
                                        a_szDeviceList,
                                        a_szUniqueName,
                                        a_pfnCallback,
                                        a_pvUser,
                                        a_blStartPrograms,
                                        a_szReport,
                                        a_ulReportSize};
    COsUsbImpl* posusbimpl = OS_USB_NEW(COsUsbImpl, "COsUsbImpl", this);
    if (!posusbimpl)
    {
        return;
    }
    // A construction that leaves nothing usable gives no implementation.
    if (posusbimpl->Construct(osusbconstruct, 1) != OS_STS_SUCCESS)
    {
        OS_USB_DELETE(posusbimpl);
        return;
    }
    m_posusbimpl = posusbimpl;
}

COsUsb::~COsUsb()
{
    OS_LOG_DBG(OS_LOG_DEBUG, "In ~COsUsb...");
    Close(0, __FILE_NAME__, __LINE__);
    OS_USB_DELETE(m_posusbimpl);
}

void COsUsb::Close(uint8_t a_blFlag, const char* a_szFile, int32_t a_i32Line)
{
    if (!m_posusbimpl)
    {
        return;
    }
    // Another thread's Close (a device thread after a removal) answers
    // nonzero until it is done.
    for (int i = 0; i < OS_USB_CLOSETRIES; ++i)
    {
        if (m_posusbimpl->Close(a_blFlag, a_szFile, a_i32Line) == OS_STS_SUCCESS)
        {
            return;
        }
        OsPlatSleepMs(OS_USB_CLOSEPAUSEMS);
    }
    OS_LOG(OS_LOG_ERROR, "Unable to fully close COsUsbImpl, exiting anyways...");
}

EOSSTS COsUsb::Init(int32_t a_lWires, const char* a_szDeviceList, const char* a_szProbeOptions,
                    COsFile* a_posfileLibrary)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->Init(a_lWires, a_szDeviceList, a_szProbeOptions, a_posfileLibrary);
}

EOSSTS COsUsb::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindFirst(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindNext(a_posusbfind, a_szGroup);
}

EOSSTS COsUsb::FindFirstModel(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindFirstModel(a_posusbfind);
}

EOSSTS COsUsb::FindNextModel(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindNextModel(a_posusbfind);
}

EOSSTS COsUsb::FindFirstFound(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindFirstFound(a_posusbfind);
}

EOSSTS COsUsb::FindNextFound(OsUsbFind* a_posusbfind)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->FindNextFound(a_posusbfind);
}

const char* COsUsb::GetWireName(const OsUsbInfo* a_posusbinfo)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return "???";
    }
    return m_posusbimpl->WireName(a_posusbinfo);
}

EOSSTS COsUsb::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->LoadOsUsbOpen(a_szXml, a_posusbopen);
}

EOSSTS COsUsb::IsResourceAvailable(const char* a_szDevicefilename)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_BUSY;
    }
    return m_posusbimpl->IsResourceAvailable(a_szDevicefilename);
}

EOSSTS COsUsb::PnpListGetSerialNumbers(char* a_szOut, uint32_t a_ulSize)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->PnpListGetSerialNumbers(a_szOut, a_ulSize);
}

EOSSTS COsUsb::PnpAdd(const char* a_szText)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_BUSY;
    }
    return m_posusbimpl->PnpAdd(a_szText);
}

void COsUsb::Remove()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return;
    }
    m_posusbimpl->Remove();
}

EOSSTS COsUsb::DeviceIsReady()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->DeviceIsReady();
}

EOSSTS COsUsb::SetConnection(int32_t a_eosusbconnection)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->SetConnection(a_eosusbconnection);
}

void COsUsb::SetDisconnectWontUnlock(uint8_t a_blFlag)
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> m_posusbimpl is null...");
        return;
    }
    m_posusbimpl->SetDisconnectWontUnlock(a_blFlag);
}

void COsUsb::SetSessionEnd()
{
    if (m_posusbimpl)
    {
        m_posusbimpl->SetSessionEnd();
    }
}

const char* COsUsb::GetDeviceChangeText()
{
    if (!m_posusbimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return "";
    }
    return m_posusbimpl->GetDeviceChangeText();
}
