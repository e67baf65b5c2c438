// Initialising the device object: the wires the host accepts, its family's
// device-list text (registered once with the probe), the probe options and,
// in simulation, the simulation callback of the device library.
#include "os_cosusbimpl.h"

#include "os_cosfile.h"
#include "os_cosfilelibrary.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbprobe.h"

namespace
{
constexpr int32_t OS_USBIMPL_WIRESMIN = 1;
constexpr int32_t OS_USBIMPL_WIRESMAX = 17;
} // namespace

EOSSTS COsUsbImpl::Init(int32_t a_lWires, const char* a_szDeviceList, const char* a_szProbeOptions,
                        COsFile* a_posfileLibrary)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "usb>>> Init(%d,%p,%p,%p)", a_lWires, static_cast<const void*>(a_szDeviceList),
               static_cast<const void*>(a_szProbeOptions), static_cast<void*>(a_posfileLibrary));
    if (m_lIsOpen)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    if (a_lWires < OS_USBIMPL_WIRESMIN || a_lWires > OS_USBIMPL_WIRESMAX)
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> please specify one or more valid wires...%d", a_lWires);
        return OS_STS_FAILURE;
    }

    // The first device-list text given is kept (a rebuild registers it
    // again); later ones are ignored.
    if (a_szDeviceList && !m_szDeviceList)
    {
        m_szDeviceList = OsStrDup(a_szDeviceList, __FILE_NAME__, __LINE__);
        if (!m_szDeviceList)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        if (m_posusbprobe && m_posusbprobe->RegisterDevicesForProbe(m_szDeviceList, a_szProbeOptions) !=
                                 OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> RegisterDevicesForProbe failed...");
            // Forget the copy: a later Init must register again rather than
            // report success with nothing registered.
            OS_MEM_FREE(m_szDeviceList);
            m_szDeviceList = nullptr;
            return OS_STS_FAILURE;
        }
    }
    if (a_szProbeOptions && !m_szProbeOptions)
    {
        m_szProbeOptions = OsStrDup(a_szProbeOptions, __FILE_NAME__, __LINE__);
        if (!m_szProbeOptions)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
    }
    if (a_posfileLibrary && !m_posfileLibrary)
    {
        m_posfileLibrary = a_posfileLibrary;
    }

    // No device chosen yet: fresh pipe time-outs, and for an object without
    // probe a record of its own, which nobody else fills.
    if (!m_posusbinfo)
    {
        m_lIsOpen = 0;
        for (uint32_t& rulTimeout : m_aulSocketTimeout)
        {
            rulTimeout = OS_USBIMPL_SOCKETTIMEOUTMS;
        }
        if (!m_posusbprobe)
        {
            m_posusbinfo = static_cast<OsUsbInfo*>(OS_MEM_ALLOC(sizeof(OsUsbInfo)));
            if (!m_posusbinfo)
            {
                OS_LOG(OS_LOG_ERROR, "usb>>> OsMemAlloc failed...");
                return OS_STS_FAILURE;
            }
            m_blOwnUsbInfo = 1;
        }
    }
    m_lWires = a_lWires;

    if (m_posusbprobe && a_posfileLibrary && m_posusbprobe->IsSimulation())
    {
        if (!a_posfileLibrary->IsLibraryLoaded())
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> osfile provided, but no library loaded...");
            return OS_STS_FAILURE;
        }
        void* pvProc = a_posfileLibrary->SharedLibraryGetProc("SimulationCallback", OS_LIBRARY_HELD,
                                                              OS_LIBRARYPROC_PLAIN);
        if (!pvProc)
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> SimulationCallback not found...");
            return OS_STS_FAILURE;
        }
        for (int iPipe = OS_USBPIPE_BULKIN; iPipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++iPipe)
        {
            const int iEntry = iPipe * OS_USBCALLBACK_KINDS + OS_USBCALLBACK_SIMULATION;
            m_apfnCallback[iEntry] = reinterpret_cast<OsUsbCallbackFn>(pvProc);
            m_apvCallbackArg[iEntry] = nullptr;
        }
    }
    return OS_STS_SUCCESS;
}
