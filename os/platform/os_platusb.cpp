// Opening device files, claims and transfers through libusb (see
// os_platusb.h), and the one mapping of libusb's results to eosplatusb.
#include "os_platusb.h"

#include <libusb.h>

#include <cstring>
#include <map>
#include <mutex>

// An open device of this process: one libusb handle and one claim, shared
// by every file of the device. Guarded by s_mutexOpen.
struct OsPlatUsbOpenDevice
{
    libusb_device_handle* phandle = nullptr;
    OsPlatUsbDevice device;
    int iRefs = 0;
};

// The cancel state of one file: the transfer in progress and the pending
// cancel, both under the mutex (Cancel comes from other threads).
struct COsPlatUsbFile::Cancelling
{
    std::mutex mutex;
    libusb_transfer* ptransfer = nullptr;
    bool blCancel = false;
};

namespace
{
// The libusb context and the open devices, by device file number. Lock
// order: s_mutexOpen, then a file's Cancelling::mutex is never taken inside it.
std::mutex s_mutexOpen;
libusb_context* s_pcontext = nullptr;
std::map<uint32_t, OsPlatUsbOpenDevice*> s_mapOpen;

void LIBUSB_CALL OnTransferDone(libusb_transfer* a_ptransfer)
{
    *static_cast<int*>(a_ptransfer->user_data) = 1;
}

// Releases one reference; the last closes the handle and, with no other
// device open, ends the context. s_mutexOpen held.
void ReleaseLocked(OsPlatUsbOpenDevice* a_popendevice)
{
    if (--a_popendevice->iRefs > 0)
    {
        return;
    }
    libusb_release_interface(a_popendevice->phandle, a_popendevice->device.osplatusbinterface.u8Number);
    libusb_close(a_popendevice->phandle);
    s_mapOpen.erase(a_popendevice->device.u32Number);
    delete a_popendevice;
    if (s_mapOpen.empty() && s_pcontext)
    {
        libusb_exit(s_pcontext);
        s_pcontext = nullptr;
    }
}

// Opens and claims the device: s_mutexOpen held.
eosplatusb OpenLocked(const OsPlatUsbDevice& a_device, OsPlatUsbOpenDevice** a_ppopendevice)
{
    auto it = s_mapOpen.find(a_device.u32Number);
    if (it != s_mapOpen.end())
    {
        ++it->second->iRefs;
        *a_ppopendevice = it->second;
        return OS_PLATUSB_OK;
    }
    if (!s_pcontext && libusb_init(&s_pcontext) != 0)
    {
        s_pcontext = nullptr;
        return OS_PLATUSB_FAILED;
    }
    libusb_device** ppdevice = nullptr;
    ssize_t ssCount = libusb_get_device_list(s_pcontext, &ppdevice);
    libusb_device_handle* phandle = nullptr;
    eosplatusb eosplatusb = OS_PLATUSB_GONE;
    for (ssize_t i = 0; i < ssCount; ++i)
    {
        if (libusb_get_bus_number(ppdevice[i]) == a_device.u32Bus &&
            libusb_get_device_address(ppdevice[i]) == a_device.u32Address)
        {
            eosplatusb = OsPlatUsbOutcomeFromError(libusb_open(ppdevice[i], &phandle));
            break;
        }
    }
    if (ssCount >= 0)
    {
        libusb_free_device_list(ppdevice, 1);
    }
    if (eosplatusb == OS_PLATUSB_OK)
    {
        // A kernel driver bound to the interface (a printer class driver of a
        // multi-function device) gives way while we hold the claim.
        libusb_set_auto_detach_kernel_driver(phandle, 1);
        eosplatusb = OsPlatUsbOutcomeFromError(libusb_claim_interface(phandle, a_device.osplatusbinterface.u8Number));
        if (eosplatusb != OS_PLATUSB_OK)
        {
            libusb_close(phandle);
        }
    }
    if (eosplatusb != OS_PLATUSB_OK)
    {
        if (s_mapOpen.empty())
        {
            libusb_exit(s_pcontext);
            s_pcontext = nullptr;
        }
        return eosplatusb;
    }
    auto* popendevice = new OsPlatUsbOpenDevice;
    popendevice->phandle = phandle;
    popendevice->device = a_device;
    popendevice->iRefs = 1;
    s_mapOpen[a_device.u32Number] = popendevice;
    *a_ppopendevice = popendevice;
    return OS_PLATUSB_OK;
}
} // namespace

const char* OsPlatUsbOutcomeName(eosplatusb a_eosplatusb)
{
    switch (a_eosplatusb)
    {
        case OS_PLATUSB_OK: return "ok";
        case OS_PLATUSB_TIMEOUT: return "timeout";
        case OS_PLATUSB_CANCELLED: return "cancelled";
        case OS_PLATUSB_STALLED: return "stalled";
        case OS_PLATUSB_GONE: return "gone";
        case OS_PLATUSB_BUSY: return "busy";
        case OS_PLATUSB_BADPARAM: return "bad parameter";
        case OS_PLATUSB_FAILED: return "failed";
    }
    return "???";
}

eosplatusb OsPlatUsbOutcomeFromError(int a_iLibusbError)
{
    switch (a_iLibusbError)
    {
        case LIBUSB_SUCCESS: return OS_PLATUSB_OK;
        case LIBUSB_ERROR_TIMEOUT: return OS_PLATUSB_TIMEOUT;
        case LIBUSB_ERROR_INTERRUPTED: return OS_PLATUSB_CANCELLED;
        case LIBUSB_ERROR_PIPE: return OS_PLATUSB_STALLED;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return OS_PLATUSB_GONE;
        case LIBUSB_ERROR_BUSY: return OS_PLATUSB_BUSY;
        case LIBUSB_ERROR_INVALID_PARAM:
        case LIBUSB_ERROR_NOT_SUPPORTED:
        case LIBUSB_ERROR_OVERFLOW: return OS_PLATUSB_BADPARAM;
        default: return OS_PLATUSB_FAILED;
    }
}

eosplatusb OsPlatUsbOutcomeFromStatus(int a_iTransferStatus)
{
    switch (a_iTransferStatus)
    {
        case LIBUSB_TRANSFER_COMPLETED: return OS_PLATUSB_OK;
        case LIBUSB_TRANSFER_TIMED_OUT: return OS_PLATUSB_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED: return OS_PLATUSB_CANCELLED;
        case LIBUSB_TRANSFER_STALL: return OS_PLATUSB_STALLED;
        case LIBUSB_TRANSFER_NO_DEVICE: return OS_PLATUSB_GONE;
        case LIBUSB_TRANSFER_OVERFLOW: return OS_PLATUSB_BADPARAM;
        default: return OS_PLATUSB_FAILED;
    }
}

COsPlatUsbFile::~COsPlatUsbFile()
{
    Close();
    delete m_pcancelling;
}

eosplatusb COsPlatUsbFile::Open(const char* a_szName)
{
    Close();
    OsPlatUsbDevice device;
    uint32_t u32Number = 0;
    int32_t i32Pipe = -1;
    if (!OsPlatUsbParseFileName(a_szName, &u32Number, &i32Pipe))
    {
        return OS_PLATUSB_BADPARAM;
    }
    eosplatusb eosplatusb = OsPlatUsbFind(a_szName, &device);
    if (eosplatusb != OS_PLATUSB_OK)
    {
        return eosplatusb;
    }
    std::lock_guard<std::mutex> lock(s_mutexOpen);
    eosplatusb = OpenLocked(device, &m_popendevice);
    if (eosplatusb != OS_PLATUSB_OK)
    {
        m_popendevice = nullptr;
        return eosplatusb;
    }
    m_i32Pipe = i32Pipe;
    if (!m_pcancelling)
    {
        m_pcancelling = new Cancelling;
    }
    m_pcancelling->blCancel = false;
    return OS_PLATUSB_OK;
}

void COsPlatUsbFile::Close()
{
    if (!m_popendevice)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexOpen);
    ReleaseLocked(m_popendevice);
    m_popendevice = nullptr;
    m_i32Pipe = -1;
}

const OsPlatUsbDevice* COsPlatUsbFile::Device() const
{
    return m_popendevice ? &m_popendevice->device : nullptr;
}

const OsPlatUsbEndpoint* COsPlatUsbFile::Endpoint() const
{
    return (m_popendevice && m_i32Pipe >= 0) ? &m_popendevice->device.osplatusbinterface.aendpoint[m_i32Pipe]
                                             : nullptr;
}

// One transfer, run to its end on this thread: submitted, then libusb's
// events handled until its callback ran. The time-out is libusb's own (it
// cancels the transfer when it expires).
eosplatusb COsPlatUsbFile::Run(int a_iKind, uint8_t a_u8Endpoint, uint8_t* a_pu8, uint32_t a_u32Size,
                               uint32_t* a_pu32Done, uint32_t a_u32TimeoutMs)
{
    if (a_pu32Done)
    {
        *a_pu32Done = 0;
    }
    libusb_transfer* ptransfer = libusb_alloc_transfer(0);
    if (!ptransfer)
    {
        return OS_PLATUSB_FAILED;
    }
    int iCompleted = 0;
    libusb_device_handle* phandle = m_popendevice->phandle;
    if (a_iKind == LIBUSB_TRANSFER_TYPE_CONTROL)
    {
        libusb_fill_control_transfer(ptransfer, phandle, a_pu8, OnTransferDone, &iCompleted, a_u32TimeoutMs);
    }
    else if (a_iKind == LIBUSB_TRANSFER_TYPE_INTERRUPT)
    {
        libusb_fill_interrupt_transfer(ptransfer, phandle, a_u8Endpoint, a_pu8, static_cast<int>(a_u32Size),
                                       OnTransferDone, &iCompleted, a_u32TimeoutMs);
    }
    else
    {
        libusb_fill_bulk_transfer(ptransfer, phandle, a_u8Endpoint, a_pu8, static_cast<int>(a_u32Size),
                                  OnTransferDone, &iCompleted, a_u32TimeoutMs);
    }
    {
        std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
        if (m_pcancelling->blCancel)
        {
            m_pcancelling->blCancel = false;
            libusb_free_transfer(ptransfer);
            return OS_PLATUSB_CANCELLED;
        }
        int iError = libusb_submit_transfer(ptransfer);
        if (iError != 0)
        {
            libusb_free_transfer(ptransfer);
            return OsPlatUsbOutcomeFromError(iError);
        }
        m_pcancelling->ptransfer = ptransfer;
    }
    libusb_context* pcontext = s_pcontext; // stays while this file is open
    while (!iCompleted)
    {
        int iError = libusb_handle_events_completed(pcontext, &iCompleted);
        if (iError != 0 && iError != LIBUSB_ERROR_INTERRUPTED && !iCompleted)
        {
            libusb_cancel_transfer(ptransfer);
        }
    }
    eosplatusb eosplatusb = OsPlatUsbOutcomeFromStatus(ptransfer->status);
    {
        std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
        m_pcancelling->ptransfer = nullptr;
        if (eosplatusb == OS_PLATUSB_CANCELLED)
        {
            m_pcancelling->blCancel = false;
        }
    }
    if (a_pu32Done)
    {
        *a_pu32Done = static_cast<uint32_t>(ptransfer->actual_length);
    }
    libusb_free_transfer(ptransfer);
    return eosplatusb;
}

eosplatusb COsPlatUsbFile::Transfer(void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Done,
                                    uint32_t a_u32TimeoutMs)
{
    const OsPlatUsbEndpoint* pendpoint = Endpoint();
    if (!pendpoint || (!a_pvData && a_u32Size > 0) || a_u32Size > 0x7fffffff ||
        (pendpoint->u8Type != OS_PLATUSB_EP_BULK && pendpoint->u8Type != OS_PLATUSB_EP_INTERRUPT))
    {
        return OS_PLATUSB_BADPARAM;
    }
    int iKind = pendpoint->u8Type == OS_PLATUSB_EP_BULK ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT;
    return Run(iKind, pendpoint->u8Address, static_cast<uint8_t*>(a_pvData), a_u32Size, a_pu32Done, a_u32TimeoutMs);
}

eosplatusb COsPlatUsbFile::Control(const uint8_t a_au8Setup[8], void* a_pvData, uint32_t a_u32Size,
                                   uint32_t* a_pu32Done, uint32_t a_u32TimeoutMs)
{
    if (a_pu32Done)
    {
        *a_pu32Done = 0;
    }
    const uint32_t u32Length = a_au8Setup ? (a_au8Setup[6] | a_au8Setup[7] << 8) : 0;
    if (!m_popendevice || !a_au8Setup || u32Length > a_u32Size || (u32Length > 0 && !a_pvData))
    {
        return OS_PLATUSB_BADPARAM;
    }
    const bool blIn = (a_au8Setup[0] & 0x80) != 0;
    std::vector<uint8_t> vu8(8 + u32Length);
    std::memcpy(vu8.data(), a_au8Setup, 8);
    if (!blIn && u32Length > 0)
    {
        std::memcpy(vu8.data() + 8, a_pvData, u32Length);
    }
    uint32_t u32Done = 0;
    eosplatusb eosplatusb = Run(LIBUSB_TRANSFER_TYPE_CONTROL, 0, vu8.data(), 0, &u32Done, a_u32TimeoutMs);
    if (blIn && u32Done > 0)
    {
        std::memcpy(a_pvData, vu8.data() + 8, u32Done);
    }
    if (a_pu32Done)
    {
        *a_pu32Done = u32Done;
    }
    return eosplatusb;
}

eosplatusb COsPlatUsbFile::ClearHalt()
{
    const OsPlatUsbEndpoint* pendpoint = Endpoint();
    if (!pendpoint)
    {
        return OS_PLATUSB_BADPARAM;
    }
    return OsPlatUsbOutcomeFromError(libusb_clear_halt(m_popendevice->phandle, pendpoint->u8Address));
}

void COsPlatUsbFile::Cancel()
{
    if (!m_pcancelling)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
    m_pcancelling->blCancel = true;
    if (m_pcancelling->ptransfer)
    {
        libusb_cancel_transfer(m_pcancelling->ptransfer);
    }
}

void COsPlatUsbFile::ResetCancel()
{
    if (!m_pcancelling)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
    m_pcancelling->blCancel = false;
}
