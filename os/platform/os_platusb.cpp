// Opening device files, claims and transfers through libusb (see
// os_platusb.h), and the one mapping of libusb's results to eosplatusb.
#include "os_platusb.h"

#include "os_platusbevent.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// An open device of this process: one libusb handle and one claim, shared
// by every file of the device. Guarded by s_mutexOpen.
struct OsPlatUsbOpenDevice
{
    libusb_device_handle* phandle = nullptr;
    OsPlatUsbDevice device;
    // Counts the files that share this record: OpenLocked starts it at 1 and adds one for a device
    // already open, ReleaseLocked takes one away and deletes the record at 0.
    int iRefs = 0;
};

// The cancel state of one file: the transfer in progress and the pending
// cancel, both under the mutex (Cancel comes from other threads).
// An overlapped transfer keeps its state here too: it ends on the layer's
// event thread, which marks it done and sets the caller's event.
struct COsPlatUsbFile::Cancelling
{
    std::mutex mutex;
    // What Cancel acts on. Start sets it after a successful submit and OnAsyncDone clears it,
    // while ptransferAsync stays set until End collects the result.
    libusb_transfer* ptransfer = nullptr;
    // Stays set when no transfer is running, so that the next Start is refused. Start, an End that
    // reports a cancelled transfer, ResetCancel and Open clear it.
    bool blCancel = false;
    // The overlapped transfer between Begin and End.
    libusb_transfer* ptransferAsync = nullptr;
    // The condition behind condDone: a transfer that completes before End starts to wait is still
    // noticed.
    bool blAsyncDone = false;
    std::condition_variable condDone;
    // The caller's event, not owned here; null for the synchronous calls.
    COsPlatUsbEvent* pevent = nullptr;
    // Kept in the file's state because libusb reads and writes it after BeginControl has returned.
    // It must not be resized while a transfer runs.
    std::vector<uint8_t> vu8Control; // setup packet and data of a control transfer
    void* pvControlData = nullptr;   // where the data of a control IN transfer go
};

namespace
{
// The libusb context and the open devices, by device file number. Lock
// order: s_mutexOpen, then a file's Cancelling::mutex is never taken inside it.
std::mutex s_mutexOpen;
// Null while no device is open: OpenLocked creates the context for the first device and
// ReleaseLocked ends it with the last.
libusb_context* s_pcontext = nullptr;
std::map<uint32_t, OsPlatUsbOpenDevice*> s_mapOpen;

// The event thread of the context: handles libusb's events while the context
// lives. Started with the context and stopped before it ends (s_mutexOpen
// held; the thread never takes it).
std::thread s_threadEvents;
// Atomic because the event thread reads it without holding s_mutexOpen.
std::atomic<bool> s_blEventsStop{false};

void EventLoop(libusb_context* a_pcontext)
{
    while (!s_blEventsStop.load(std::memory_order_acquire))
    {
        // Waits at most 200,000 microseconds (0.2 s) per round, so the stop flag is looked at
        // again even when no USB event arrives.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(a_pcontext, &tv, nullptr);
    }
}

void EventsStart()
{
    // An earlier EventsStop leaves the flag true; unless it is cleared before the thread starts,
    // the new loop would end at once.
    s_blEventsStop.store(false, std::memory_order_release);
    s_threadEvents = std::thread(EventLoop, s_pcontext);
}

void EventsStop()
{
    if (s_threadEvents.joinable())
    {
        // The flag has to be set before the interrupt: a thread woken first could find it still
        // false and go back to waiting. Joining with s_mutexOpen held cannot deadlock, since
        // neither the loop nor OnAsyncDone takes that mutex.
        s_blEventsStop.store(true, std::memory_order_release);
        libusb_interrupt_event_handler(s_pcontext);
        s_threadEvents.join();
    }
}

void ContextEnd()
{
    // The event thread works on the context, so it must have been joined before libusb_exit
    // destroys it.
    EventsStop();
    libusb_exit(s_pcontext);
    s_pcontext = nullptr;
}


// Releases one reference; the last closes the handle and, with no other
// device open, ends the context. s_mutexOpen held.
void ReleaseLocked(OsPlatUsbOpenDevice* a_popendevice)
{
    if (--a_popendevice->iRefs > 0)
    {
        return;
    }
    // The last reference is gone: the claim is given back while the handle is still valid, then
    // the handle is closed. The map entry goes before the record is deleted, because its key is
    // read from that record.
    libusb_release_interface(a_popendevice->phandle, a_popendevice->device.osplatusbinterface.u8Number);
    libusb_close(a_popendevice->phandle);
    s_mapOpen.erase(a_popendevice->device.u32Number);
    delete a_popendevice;
    if (s_mapOpen.empty() && s_pcontext)
    {
        ContextEnd();
    }
}

// Opens and claims the device: s_mutexOpen held.
eosplatusb OpenLocked(const OsPlatUsbDevice& a_device, OsPlatUsbOpenDevice** a_ppopendevice)
{
    // A device that is already open is shared, not opened again: a second file, for example on
    // another pipe, uses the same handle and claim and just raises the count.
    auto it = s_mapOpen.find(a_device.u32Number);
    if (it != s_mapOpen.end())
    {
        ++it->second->iRefs;
        *a_ppopendevice = it->second;
        return OS_PLATUSB_OK;
    }
    if (!s_pcontext)
    {
        if (libusb_init(&s_pcontext) != 0)
        {
            s_pcontext = nullptr;
            return OS_PLATUSB_FAILED;
        }
        // Overlapped transfers complete on this thread, so it has to run before the first one can
        // be submitted.
        EventsStart();
    }
    libusb_device** ppdevice = nullptr;
    ssize_t ssCount = libusb_get_device_list(s_pcontext, &ppdevice);
    libusb_device_handle* phandle = nullptr;
    // The result when the loop finds no match, and also when the list could not be read (a
    // negative count skips the loop).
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
    // On an error libusb hands out no list to free. Dropping the list's device references is
    // harmless to the device just opened, as its handle holds a reference of its own.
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
        // Undoes a context started for this attempt. If other devices are open, the context is
        // theirs too and must stay.
        if (s_mapOpen.empty())
        {
            ContextEnd();
        }
        return eosplatusb;
    }
    // Recorded in the map only after open and claim have both succeeded, so an entry there stands
    // for a usable handle with its interface claimed.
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
    // Reached by a value outside the enumeration; the result is a string literal in either case,
    // so the caller must not free it.
    return "???";
}

// For the return codes of libusb calls (0 or negative). Several codes share one outcome, and those
// not listed, such as an access or I/O error, become OS_PLATUSB_FAILED.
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

// For the status of a transfer that has ended, a separate set of numbers from the error codes, so
// the two mappings are not interchangeable. A completed transfer may still be shorter than asked
// for; the byte count from End tells.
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
    // Close has to come first: it waits for a running transfer, whose callback still uses the
    // state deleted next.
    Close();
    delete m_pcancelling;
}

eosplatusb COsPlatUsbFile::Open(const char* a_szName)
{
    // The file gives up its earlier device before the new name is even checked, so a failed Open
    // leaves it closed.
    Close();
    OsPlatUsbDevice device;
    uint32_t u32Number = 0;
    // Stays negative for a name without a pipe; such a file can do control transfers, but Begin
    // refuses it.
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
    OsPlatUsbOpenDevice* popendevice = nullptr;
    {
        // This lock ends with the block, before the file's own mutex is taken below, so the two
        // are not held together.
        std::lock_guard<std::mutex> lock(s_mutexOpen);
        eosplatusb = OpenLocked(device, &popendevice);
    }
    if (eosplatusb != OS_PLATUSB_OK)
    {
        return eosplatusb;
    }
    // Created at the first successful open and kept through Close until the destructor, so that
    // calls from other threads after a close still find a valid mutex.
    if (!m_pcancelling)
    {
        m_pcancelling = new Cancelling;
    }
    // Pipe, cancel flag and device change together under the mutex that Start holds when it reads
    // them. A cancel left from before the open is dropped here.
    std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
    m_i32Pipe = i32Pipe;
    m_pcancelling->blCancel = false;
    m_popendevice.store(popendevice);
    return OS_PLATUSB_OK;
}

void COsPlatUsbFile::Close()
{
    if (!IsOpen())
    {
        return;
    }
    // An overlapped transfer still out is ended first: its completion uses
    // this file's state. Another thread may be in End on it at the same time.
    if (Busy())
    {
        // Cancel merely asks for the end; End then waits until the callback has run and frees the
        // transfer. If another thread's End takes the transfer first, this one returns without it.
        Cancel();
        End(nullptr);
    }
    OsPlatUsbOpenDevice* popendevice = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
        // The exchange gives the pointer to one caller alone: of two threads closing at once, the
        // second gets null and returns, so the reference is released once.
        popendevice = m_popendevice.exchange(nullptr);
    }
    if (!popendevice)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(s_mutexOpen);
    ReleaseLocked(popendevice);
}

const OsPlatUsbDevice* COsPlatUsbFile::Device() const
{
    OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    // Points into the shared record, which this file's reference keeps alive; it must not be used
    // after Close.
    return popendevice ? &popendevice->device : nullptr;
}

const OsPlatUsbEndpoint* COsPlatUsbFile::Endpoint() const
{
    OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    // Null for a closed file and for one opened without a pipe. The pointer has the same lifetime
    // as the one from Device.
    return (popendevice && m_i32Pipe >= 0) ? &popendevice->device.osplatusbinterface.aendpoint[m_i32Pipe] : nullptr;
}

namespace
{
// The end of an overlapped transfer, on the event thread: marked done, the
// waiter woken and the caller's event set.
void LIBUSB_CALL OnAsyncDone(libusb_transfer* a_ptransfer)
{
    auto* pcancelling = static_cast<COsPlatUsbFile::Cancelling*>(a_ptransfer->user_data);
    // Start holds this mutex across the submit, so a transfer that completes at once waits here
    // until Start has stored its pointers. Otherwise Start would put back the ptransfer cleared
    // below.
    std::lock_guard<std::mutex> lock(pcancelling->mutex);
    pcancelling->blAsyncDone = true;
    pcancelling->ptransfer = nullptr;
    if (pcancelling->pevent)
    {
        // Set with the mutex held. End clears pevent under the same mutex, so the caller's event
        // is not touched for this transfer once End has returned.
        pcancelling->pevent->Set();
    }
    pcancelling->condDone.notify_all();
}
} // namespace

// Starts a transfer that the event thread completes. The time-out is
// libusb's own (it cancels the transfer when it expires); 0 waits for ever.
eosplatusb COsPlatUsbFile::Start(int a_iKind, uint8_t a_u8Endpoint, uint8_t* a_pu8, uint32_t a_u32Size,
                                 uint32_t a_u32TimeoutMs, COsPlatUsbEvent* a_pevent)
{
    if (a_pevent)
    {
        // Must precede the submit: a reset afterwards could wipe out the signal of a transfer that
        // has already completed. The event is therefore also unset when Start fails.
        a_pevent->Reset();
    }
    if (!m_pcancelling)
    {
        return OS_PLATUSB_BADPARAM;
    }
    std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
    OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    if (!popendevice)
    {
        return OS_PLATUSB_BADPARAM; // closed, also by another thread
    }
    // A negative kind, passed by Begin, means that type and address come from the file's pipe.
    // Only bulk and interrupt pipes are accepted; a control transfer brings its own kind and skips
    // this.
    if (a_iKind < 0)
    {
        const OsPlatUsbEndpoint& endpoint = popendevice->device.osplatusbinterface.aendpoint[m_i32Pipe];
        if (endpoint.u8Type != OS_PLATUSB_EP_BULK && endpoint.u8Type != OS_PLATUSB_EP_INTERRUPT)
        {
            return OS_PLATUSB_BADPARAM;
        }
        a_iKind = endpoint.u8Type == OS_PLATUSB_EP_BULK ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT;
        a_u8Endpoint = endpoint.u8Address;
    }
    // One transfer at a time per file. One that has completed still counts until End has collected
    // it.
    if (m_pcancelling->ptransferAsync)
    {
        return OS_PLATUSB_BADPARAM;
    }
    // A cancel that found nothing to stop is used up here: this Start reports cancelled, and the
    // next one goes out normally.
    if (m_pcancelling->blCancel)
    {
        m_pcancelling->blCancel = false;
        return OS_PLATUSB_CANCELLED;
    }
    libusb_transfer* ptransfer = libusb_alloc_transfer(0);
    if (!ptransfer)
    {
        return OS_PLATUSB_FAILED;
    }
    libusb_device_handle* phandle = popendevice->phandle;
    if (a_iKind == LIBUSB_TRANSFER_TYPE_CONTROL)
    {
        // Size and endpoint are not passed: libusb takes the length from the setup packet at the
        // head of the buffer, and the transfer goes to endpoint 0.
        libusb_fill_control_transfer(ptransfer, phandle, a_pu8, OnAsyncDone, m_pcancelling, a_u32TimeoutMs);
    }
    else if (a_iKind == LIBUSB_TRANSFER_TYPE_INTERRUPT)
    {
        libusb_fill_interrupt_transfer(ptransfer, phandle, a_u8Endpoint, a_pu8, static_cast<int>(a_u32Size),
                                       OnAsyncDone, m_pcancelling, a_u32TimeoutMs);
    }
    else
    {
        libusb_fill_bulk_transfer(ptransfer, phandle, a_u8Endpoint, a_pu8, static_cast<int>(a_u32Size), OnAsyncDone,
                                  m_pcancelling, a_u32TimeoutMs);
    }
    // Still true from the previous transfer; left so, End would take the new transfer as finished
    // without waiting for it.
    m_pcancelling->blAsyncDone = false;
    m_pcancelling->pevent = a_pevent;
    const int iError = libusb_submit_transfer(ptransfer);
    if (iError != 0)
    {
        // No callback follows a failed submit, so the transfer is freed here and the file stays
        // ready for another Start.
        m_pcancelling->pevent = nullptr;
        libusb_free_transfer(ptransfer);
        return OsPlatUsbOutcomeFromError(iError);
    }
    m_pcancelling->ptransfer = ptransfer;
    m_pcancelling->ptransferAsync = ptransfer;
    return OS_PLATUSB_OK;
}

eosplatusb COsPlatUsbFile::Begin(void* a_pvData, uint32_t a_u32Size, uint32_t a_u32TimeoutMs,
                                 COsPlatUsbEvent* a_pevent)
{
    // An empty transfer may have a null buffer. The upper bound is there because libusb's length
    // is a signed int. The buffer must stay valid until End returns, as the transfer works on it
    // directly.
    if (m_i32Pipe < 0 || (!a_pvData && a_u32Size > 0) || a_u32Size > 0x7fffffff)
    {
        return OS_PLATUSB_BADPARAM;
    }
    // The kind and endpoint are read under the file's lock in Start.
    return Start(-1, 0, static_cast<uint8_t*>(a_pvData), a_u32Size, a_u32TimeoutMs, a_pevent);
}

eosplatusb COsPlatUsbFile::BeginControl(const uint8_t a_au8Setup[8], void* a_pvData, uint32_t a_u32Size,
                                        uint32_t a_u32TimeoutMs, COsPlatUsbEvent* a_pevent)
{
    // Bytes 6 and 7 of the setup packet hold the data length, low byte first: 0x12, 0x00 gives 18
    // and 0x00, 0x01 gives 256. The caller's buffer may be larger than that, but not smaller.
    const uint32_t u32Length = a_au8Setup ? (a_au8Setup[6] | a_au8Setup[7] << 8) : 0;
    if (!IsOpen() || !a_au8Setup || u32Length > a_u32Size || (u32Length > 0 && !a_pvData) || Busy())
    {
        return OS_PLATUSB_BADPARAM;
    }
    // The top bit of the first setup byte is the direction: 0x80 reads from the device, 0x00
    // writes to it.
    const bool blIn = (a_au8Setup[0] & 0x80) != 0;
    std::vector<uint8_t>& vu8 = m_pcancelling->vu8Control; // not in use: no transfer runs
    // libusb wants setup packet and data in one block, so a request for 18 bytes takes 26. For an
    // OUT transfer the data is copied in behind the packet now; for IN that room is filled by the
    // device.
    vu8.assign(8 + u32Length, 0);
    std::memcpy(vu8.data(), a_au8Setup, 8);
    if (!blIn && u32Length > 0)
    {
        std::memcpy(vu8.data() + 8, a_pvData, u32Length);
    }
    // Null for OUT tells End that there is nothing to copy back. For IN, the caller's buffer must
    // remain valid until End.
    m_pcancelling->pvControlData = blIn ? a_pvData : nullptr;
    return Start(LIBUSB_TRANSFER_TYPE_CONTROL, 0, vu8.data(), 0, a_u32TimeoutMs, a_pevent);
}

bool COsPlatUsbFile::Busy() const
{
    if (!m_pcancelling)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
    // True from a successful Start until End takes the transfer, thus also after it has completed.
    return m_pcancelling->ptransferAsync != nullptr;
}

eosplatusb COsPlatUsbFile::End(uint32_t* a_pu32Done)
{
    if (a_pu32Done)
    {
        *a_pu32Done = 0;
    }
    if (!m_pcancelling)
    {
        return OS_PLATUSB_BADPARAM;
    }
    libusb_transfer* ptransfer = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_pcancelling->mutex);
        if (!m_pcancelling->ptransferAsync)
        {
            return OS_PLATUSB_BADPARAM;
        }
        // Has no time limit of its own: the transfer's time-out or a Cancel ends it. The second
        // condition wakes a thread whose transfer was taken by another End while it waited.
        m_pcancelling->condDone.wait(
            lock, [this] { return m_pcancelling->blAsyncDone || !m_pcancelling->ptransferAsync; });
        ptransfer = m_pcancelling->ptransferAsync;
        if (!ptransfer)
        {
            return OS_PLATUSB_CANCELLED; // another thread (a close) took the ended transfer
        }
        // Taking the pointer under the lock makes this thread the sole owner of the ended
        // transfer, which it can then read and free unlocked.
        m_pcancelling->ptransferAsync = nullptr;
        m_pcancelling->pevent = nullptr;
    }
    eosplatusb eosplatusb = OsPlatUsbOutcomeFromStatus(ptransfer->status);
    uint32_t u32Done = static_cast<uint32_t>(ptransfer->actual_length);
    // The count leaves out the setup packet, so the data starts at byte 8: an 18-byte answer is
    // copied from bytes 8 to 25.
    if (ptransfer->type == LIBUSB_TRANSFER_TYPE_CONTROL && m_pcancelling->pvControlData && u32Done > 0)
    {
        std::memcpy(m_pcancelling->pvControlData, m_pcancelling->vu8Control.data() + 8, u32Done);
    }
    m_pcancelling->pvControlData = nullptr;
    if (a_pu32Done)
    {
        *a_pu32Done = u32Done;
    }
    // The cancel has done its work on this transfer; if it stayed pending, the next Start would be
    // refused as well.
    if (eosplatusb == OS_PLATUSB_CANCELLED)
    {
        std::lock_guard<std::mutex> lock(m_pcancelling->mutex);
        m_pcancelling->blCancel = false;
    }
    libusb_free_transfer(ptransfer);
    return eosplatusb;
}

eosplatusb COsPlatUsbFile::Transfer(void* a_pvData, uint32_t a_u32Size, uint32_t* a_pu32Done,
                                    uint32_t a_u32TimeoutMs)
{
    if (a_pu32Done)
    {
        *a_pu32Done = 0;
    }
    // The blocking form is Begin without an event followed by End, so it obeys the same
    // one-transfer rule and can be cancelled from another thread. End is skipped if nothing was
    // started.
    const eosplatusb eosplatusb = Begin(a_pvData, a_u32Size, a_u32TimeoutMs, nullptr);
    return eosplatusb == OS_PLATUSB_OK ? End(a_pu32Done) : eosplatusb;
}

eosplatusb COsPlatUsbFile::Control(const uint8_t a_au8Setup[8], void* a_pvData, uint32_t a_u32Size,
                                   uint32_t* a_pu32Done, uint32_t a_u32TimeoutMs)
{
    if (a_pu32Done)
    {
        *a_pu32Done = 0;
    }
    const eosplatusb eosplatusb = BeginControl(a_au8Setup, a_pvData, a_u32Size, a_u32TimeoutMs, nullptr);
    return eosplatusb == OS_PLATUSB_OK ? End(a_pu32Done) : eosplatusb;
}

eosplatusb COsPlatUsbFile::QueryDeviceDescriptor(uint8_t a_au8Descriptor[18]) const
{
    const OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    if (!popendevice)
    {
        return OS_PLATUSB_BADPARAM;
    }
    // Answered from the copy stored when the device was found, without a request to the device.
    std::memcpy(a_au8Descriptor, popendevice->device.au8DeviceDescriptor, 18);
    return OS_PLATUSB_OK;
}

eosplatusb COsPlatUsbFile::QueryPipeConfiguration(OsPlatUsbPipeConfiguration* a_ppipeconfiguration) const
{
    const OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    if (!popendevice)
    {
        return OS_PLATUSB_BADPARAM;
    }
    OsPlatUsbPipeConfigurationFromInterface(popendevice->device.osplatusbinterface, a_ppipeconfiguration);
    return OS_PLATUSB_OK;
}

eosplatusb COsPlatUsbFile::QueryChannelAlign(OsPlatUsbChannelAlign* a_palign) const
{
    const OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    if (!popendevice)
    {
        return OS_PLATUSB_BADPARAM;
    }
    OsPlatUsbAlignFromInterface(popendevice->device.osplatusbinterface, a_palign);
    return OS_PLATUSB_OK;
}

void OsPlatUsbPipeConfigurationFromInterface(const OsPlatUsbInterface& a_interface,
                                             OsPlatUsbPipeConfiguration* a_ppipeconfiguration)
{
    std::memset(a_ppipeconfiguration, 0, sizeof *a_ppipeconfiguration);
    // Limits the count to what the result array can hold; further endpoints are left out. Entries
    // past the count stay zero from the memset.
    const uint32_t u32Count = std::min<uint32_t>(a_interface.u8EndpointCount, OS_PLATUSB_MAX_PIPES);
    a_ppipeconfiguration->u32Count = u32Count;
    for (uint32_t u32 = 0; u32 < u32Count; ++u32)
    {
        const OsPlatUsbEndpoint& endpoint = a_interface.aendpoint[u32];
        a_ppipeconfiguration->apipeinfo[u32] = {endpoint.u16MaxPacket, endpoint.u8Address, endpoint.u8Interval,
                                                endpoint.u8Type};
    }
}

eosplatusb COsPlatUsbFile::ClearHalt()
{
    const OsPlatUsbEndpoint* pendpoint = Endpoint();
    if (!pendpoint)
    {
        return OS_PLATUSB_BADPARAM;
    }
    const OsPlatUsbOpenDevice* popendevice = m_popendevice.load();
    // Goes to the device at once as a blocking request, outside Start and End, so a pending cancel
    // does not affect it.
    return popendevice ? OsPlatUsbOutcomeFromError(libusb_clear_halt(popendevice->phandle, pendpoint->u8Address))
                       : OS_PLATUSB_BADPARAM;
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
        // Returns before the transfer has ended; the callback reports the end later. Under the
        // mutex, a non-null ptransfer means OnAsyncDone has not yet marked it done, so End cannot
        // have freed it.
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
    // Forgets a pending cancel so that the next Start is not refused; a transfer already told to
    // stop still ends as cancelled.
    m_pcancelling->blCancel = false;
}
