// Construction and destruction of the device object's implementation: the
// role chosen by the monitor mode, and the fixed order of the tear-down.
//
//   mode 0   plain device object: lock file, ping lock file, probe; with a
//            device configuration it also publishes one device of its own
//            in pnp.list (the registration road, os_cosusbimplregister.cpp)
//   mode 4   client monitor, the pnp.list watch file object, lock file, probe
//   1, 2, 3  monitor and watch file object only: no probe, nothing to find
//            or open
#include "os_cosusbimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_costhread.h"
#include "os_cosusbhttp.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_cosusbprobe.h"
#include "os_cosxmltask.h"
#include "os_platenv.h"
#include "os_platfolder.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
constexpr char OS_USBIMPL_NEWPNPLIST[] = "<usenewpnplist>true</usenewpnplist>";

OsUsbHostKind HostKindReal()
{
    OsUsbHostKind osusbhostkind{};
    osusbhostkind.blWiaHost = OsUsbProbeModuleLoaded("wiawia.dll") ? 1 : 0;
    char szExecutable[OS_PATH_SIZE] = "";
    if (OsPlatModulePath(szExecutable, sizeof(szExecutable)))
    {
        const char* pszBase = std::strrchr(szExecutable, '/');
        pszBase = pszBase ? pszBase + 1 : szExecutable;
        osusbhostkind.blServiceHost = std::strcmp(pszBase, "vqscannerservice") == 0 ? 1 : 0;
    }
    return osusbhostkind;
}

std::atomic<OsUsbHostKindFn> s_pfnHostKind{nullptr};

template <typename T>
void FreeText(T*& a_p)
{
    if (a_p)
    {
        OS_MEM_FREE(a_p);
        a_p = nullptr;
    }
}

// TQV_DEBUGUSB whose first character is '1'.
uint8_t DebugUsb()
{
    std::string strValue;
    return OsPlatEnvGet("TQV_DEBUGUSB", &strValue) && !strValue.empty() && strValue[0] == '1' ? 1 : 0;
}
} // namespace

OsUsbHostKind OsUsbHostKindGet()
{
    const OsUsbHostKindFn pfn = s_pfnHostKind.load(std::memory_order_acquire);
    return pfn ? pfn() : HostKindReal();
}

void OsUsbHostKindSetForTest(OsUsbHostKindFn a_pfn)
{
    s_pfnHostKind.store(a_pfn, std::memory_order_release);
}

COsUsbImpl::COsUsbImpl(COsUsb* a_posusb) : m_posusb(a_posusb)
{
}

COsUsbImpl::~COsUsbImpl()
{
    Destroy(1);
}

EOSSTS COsUsbImpl::Construct(const OsUsbConstruct& a_osusbconstruct, uint8_t a_blTakeWatch)
{
    m_usSocketVersion = 1;
    m_lDeviceLockInterval = g_poscfg ? static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, 232)) : 250;
    const OsUsbHostKind osusbhostkind = OsUsbHostKindGet();
    m_blWiaHost = osusbhostkind.blWiaHost;
    m_blServiceHost = osusbhostkind.blServiceHost;

    // This computer's identifier for the lock requests: the HTTP channel
    // settles "pcid.txt" (created when missing); without it the text stays empty.
    COsUsbHttp* posusbhttp = OS_USB_NEW(COsUsbHttp, "COsUsbHttp", -1, nullptr, nullptr, static_cast<uint8_t>(0),
                                        m_szPcid, sizeof(m_szPcid));
    OS_USB_DELETE(posusbhttp);

    // A missing task builder leaves an object without probe: usable, but it
    // finds and opens nothing.
    m_posxmltaskLockInquiry = OS_USB_NEW(COsXmlTask, "COsXmlTask", nullptr, OS_USBIMPL_TASKSIZE);
    m_posxmltaskLock = m_posxmltaskLockInquiry ? OS_USB_NEW(COsXmlTask, "COsXmlTask", nullptr, OS_USBIMPL_TASKSIZE)
                                               : nullptr;
    m_posxmltaskUnlock = m_posxmltaskLock ? OS_USB_NEW(COsXmlTask, "COsXmlTask", nullptr, OS_USBIMPL_TASKSIZE)
                                          : nullptr;
    if (!m_posxmltaskUnlock)
    {
        return OS_STS_SUCCESS;
    }

    m_blUseNewPnpList =
        a_osusbconstruct.szDeviceList && std::strstr(a_osusbconstruct.szDeviceList, OS_USBIMPL_NEWPNPLIST) ? 1 : 0;

    const int32_t i32Mode = a_osusbconstruct.i32MonitorMode;
    if (i32Mode >= 1 && i32Mode <= 4)
    {
        m_posmonitor = OS_USB_NEW(COsMonitor, "COsMonitor", i32Mode, a_osusbconstruct.szDeviceList,
                                  a_osusbconstruct.szUniqueName, a_osusbconstruct.pfnCallback, a_osusbconstruct.pvUser,
                                  a_osusbconstruct.blStartPrograms, a_osusbconstruct.szReport,
                                  static_cast<size_t>(a_osusbconstruct.ulReportSize), m_blUseNewPnpList);
        if (!m_posmonitor)
        {
            return OS_STS_SUCCESS;
        }
        if (a_blTakeWatch)
        {
            m_blPnpListWatch = 0;
            m_posfilePnpListWatch = OS_USB_NEW(COsFile, "COsFile");
            if (!m_posfilePnpListWatch)
            {
                return OS_STS_SUCCESS;
            }
        }
        if (i32Mode != 4)
        {
            return OS_STS_SUCCESS;
        }
        m_blDebugUsb = DebugUsb();
        m_blSkipClose = a_osusbconstruct.blSkipClose;
        m_posfileDeviceLock = OS_USB_NEW(COsFile, "COsFile");
        if (!m_posfileDeviceLock)
        {
            OS_LOG(OS_LOG_ERROR, "ResourceLock: device lock OsMemNew failed...");
            return OS_STS_FAILURE;
        }
        return ProbeCreate();
    }

    m_blDebugUsb = DebugUsb();
    m_blSkipClose = a_osusbconstruct.blSkipClose;
    m_posfileDeviceLock = OS_USB_NEW(COsFile, "COsFile");
    m_posfilePingLock = m_posfileDeviceLock ? OS_USB_NEW(COsFile, "COsFile") : nullptr;
    if (!m_posfilePingLock)
    {
        OS_LOG(OS_LOG_ERROR, "ResourceLock: device lock OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    if (a_osusbconstruct.posresourceDeviceConfig && a_osusbconstruct.szDevicefilename &&
        a_osusbconstruct.szDeviceFriendlyName)
    {
        if (RegisterDevice(a_osusbconstruct.posresourceDeviceConfig, a_osusbconstruct.szDevicefilename,
                           a_osusbconstruct.szDeviceFriendlyName, a_osusbconstruct.szSerialNumber) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
    }
    return ProbeCreate();
}

EOSSTS COsUsbImpl::ProbeCreate()
{
    m_posusbprobe = OS_USB_NEW(COsUsbProbe, "COsUsbProbe", m_posusb, m_posmonitor, m_blUseNewPnpList != 0);
    if (!m_posusbprobe)
    {
        return OS_STS_FAILURE;
    }
    // The presence check of the open device counts in this object's lock.
    m_posusbprobe->SetDeviceLock(&m_osusbimplprobelock);
    return OS_STS_SUCCESS;
}

void COsUsbImpl::Destroy(uint8_t a_blDeleteWatch)
{
    // First of all: no pnp.list watch callback may run into what follows.
    if (a_blDeleteWatch && m_posfilePnpListWatch)
    {
        m_posfilePnpListWatch->MonitorStop();
    }
    OS_USB_DELETE(m_posusbpnplist);
    Close(0, "COsUsbImpl::~COsUsbImpl", __LINE__);
    if (m_posmonitor)
    {
        m_posmonitor->MonitorStop();
        OS_USB_DELETE(m_posmonitor);
    }
    FreeText(m_szDeviceList);
    FreeText(m_szProbeOptions);
    FreeText(m_szOsUsbOpen);
    if (a_blDeleteWatch)
    {
        OS_USB_DELETE(m_posfilePnpListWatch);
    }
    OS_USB_DELETE(m_posthreadInterrupt);
    OS_USB_DELETE(m_posthreadUsbMonitor);
    OS_USB_DELETE(m_posfileDeviceLock);
    OS_USB_DELETE(m_posfileDeviceLockCopy);
    OS_USB_DELETE(m_posfilePingLock);
    OS_USB_DELETE(m_posusbprobe);
    OS_USB_DELETE(m_posxmltaskLockInquiry);
    OS_USB_DELETE(m_posxmltaskLock);
    OS_USB_DELETE(m_posxmltaskUnlock);
    // The record Init allocated for an object without probe is ours; a
    // probe's record is the probe's.
    if (m_blOwnUsbInfo && m_posusbinfo)
    {
        OS_MEM_FREE(m_posusbinfo);
    }
    m_blOwnUsbInfo = 0;
    m_posusbinfo = nullptr;
}
