// The USB road of the HTTP channel: opening the two bulk-interrupt pipes,
// reading whole frames from the bulk-in pipe (their announced length checked
// before any memory is taken for it), the read of one reply for the monitor
// thread's own requests, draining, and the queues of replies and events.
#include "os_cosusbhttp.h"

#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbhttpimpl.h"
#include "os_platusb.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace
{
// Slices of a blocking transfer between two looks at the stop and update events.
constexpr uint32_t SLICE_MS = 50;

// Consumes an eventfd that is set: true when it was.
bool TakeEvent(int a_iFd)
{
    if (a_iFd < 0)
    {
        return false;
    }
    // Polling with a zero time-out first keeps the read below from blocking on an event that is
    // not set.
    pollfd pfd{a_iFd, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN))
    {
        return false;
    }
    uint64_t u64 = 0;
    return read(a_iFd, &u64, sizeof(u64)) == static_cast<ssize_t>(sizeof(u64));
}

// Looks at the event without reading it, so it stays set and later calls see it too. Read uses
// this for the stop event, while an update event is used up by TakeEvent. A negative descriptor
// means there is no event to watch.
bool IsSet(int a_iFd)
{
    if (a_iFd < 0)
    {
        return false;
    }
    pollfd pfd{a_iFd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

// The pipes of a scanner through the platform's USB files. A transfer runs
// in slices so that the stop and update events are seen within a slice.
class COsUsbHttpPlatPipes final : public COsUsbHttpPipes
{
public:
    COsPlatUsbFile m_osplatusbfileIn;
    COsPlatUsbFile m_osplatusbfileOut;

    // Sends the data in a single Transfer, without slices and without looking at the stop event. A
    // transfer that ends well but short counts as a failure, so success means that all bytes went
    // out.
    EOSSTS Write(const void* a_pvData, size_t a_sizetData, int32_t a_i32TimeoutMs) override
    {
        uint32_t u32Done = 0;
        const eosplatusb eosplatusbResult =
            m_osplatusbfileOut.Transfer(const_cast<void*>(a_pvData), static_cast<uint32_t>(a_sizetData), &u32Done,
                                        a_i32TimeoutMs < 0 ? 0u : static_cast<uint32_t>(a_i32TimeoutMs));
        // The transfer has ended (done, timed out and cancelled, or failed)
        // before Transfer returns: the caller's buffer is free again.
        switch (eosplatusbResult)
        {
        case OS_PLATUSB_OK:
            return u32Done == a_sizetData ? OS_STS_SUCCESS : OS_STS_FAILURE;
        case OS_PLATUSB_TIMEOUT:
            return OS_STS_TIMEOUT;
        case OS_PLATUSB_GONE:
            return OS_STS_DISCONNECTED;
        default:
            return OS_STS_FAILURE;
        }
    }

    // Returns as soon as some bytes are there, which may be fewer than the buffer holds; callers
    // that need an exact count must loop. A negative time-out waits until data, an event or a
    // failure ends it.
    EOSSTS Read(void* a_pvBuffer, size_t a_sizetBuffer, size_t* a_psizetRead, int32_t a_i32TimeoutMs, int a_iStopFd,
                int a_iUpdateFd) override
    {
        *a_psizetRead = 0;
        int64_t i64Left = a_i32TimeoutMs;
        for (;;)
        {
            // Stop is tested before update, so when both are set the call is cancelled and the
            // update event is left unconsumed.
            if (IsSet(a_iStopFd))
            {
                return OS_STS_CANCELLED;
            }
            if (TakeEvent(a_iUpdateFd))
            {
                return OS_STS_UPDATE;
            }
            // The last slice is cut to what is left: a time-out of 120 runs as 50, 50 and 20 ms,
            // and the next round finds 0 and reports the time-out.
            const uint32_t u32Slice =
                a_i32TimeoutMs < 0 ? SLICE_MS : static_cast<uint32_t>(std::min<int64_t>(SLICE_MS, i64Left));
            if (a_i32TimeoutMs >= 0 && u32Slice == 0)
            {
                return OS_STS_TIMEOUT;
            }
            uint32_t u32Done = 0;
            // One transfer asks for at most 1 MiB; the rest of a longer frame is fetched by the
            // caller's next Read.
            const eosplatusb eosplatusbResult = m_osplatusbfileIn.Transfer(
                a_pvBuffer, static_cast<uint32_t>(std::min<size_t>(a_sizetBuffer, 1u << 20)), &u32Done, u32Slice);
            // Bytes are looked at before the result, so data that arrived in a slice that then
            // timed out is delivered rather than lost.
            if (u32Done > 0)
            {
                *a_psizetRead = u32Done;
                return OS_STS_SUCCESS;
            }
            switch (eosplatusbResult)
            {
            case OS_PLATUSB_OK:
            // An empty transfer is no error and no end of data; the wait goes on with the next
            // slice.
            case OS_PLATUSB_TIMEOUT:
                break;
            case OS_PLATUSB_GONE:
                return OS_STS_DISCONNECTED;
            default:
                return OS_STS_FAILURE;
            }
            if (a_i32TimeoutMs >= 0)
            {
                // The budget counts slices, not clock time: a slice that ends early without data
                // still costs its full length.
                i64Left -= u32Slice;
            }
        }
    }
};

} // namespace

// Returns a pipes object that the caller owns, or null with the reason in a_pstrWhy. Both pipes
// must open; on a failure half way, the unique_ptr disposes of the object along with any pipe
// already opened.
COsUsbHttpPipes* OsUsbHttpPipesOpen(const OsUsbFind* a_posusbfind, uint8_t a_u8EndpointIn, uint8_t a_u8EndpointOut,
                                    std::string* a_pstrWhy)
{
    OsPlatUsbDevice osplatusbdevice{};
    if (OsPlatUsbFind(a_posusbfind->szDevicefilename, &osplatusbdevice) != OS_PLATUSB_OK)
    {
        *a_pstrWhy = std::string("no such device ") + a_posusbfind->szDevicefilename;
        return nullptr;
    }
    std::unique_ptr<COsUsbHttpPlatPipes> ppipes(new (std::nothrow) COsUsbHttpPlatPipes());
    if (!ppipes)
    {
        *a_pstrWhy = "no memory";
        return nullptr;
    }
    const OsPlatUsbInterface& osplatusbinterface = osplatusbdevice.osplatusbinterface;
    for (int i = 0; i < osplatusbinterface.u8EndpointCount && i < OS_PLATUSB_MAX_ENDPOINTS; ++i)
    {
        const uint8_t u8Address = osplatusbinterface.aendpoint[i].u8Address;
        COsPlatUsbFile* posplatusbfile = nullptr;
        // USB marks the IN direction with the top bit of the endpoint address, so number 3 is 0x83
        // for bulk-in and 0x03 for bulk-out. The same number can therefore serve both pipes.
        if (u8Address == static_cast<uint8_t>(a_u8EndpointIn | 0x80))
        {
            posplatusbfile = &ppipes->m_osplatusbfileIn;
        }
        else if (u8Address == a_u8EndpointOut)
        {
            posplatusbfile = &ppipes->m_osplatusbfileOut;
        }
        // Skips endpoints that are not wanted, and also a second match for a pipe that is already
        // open: the first one wins.
        if (!posplatusbfile || posplatusbfile->IsOpen())
        {
            continue;
        }
        // The pipe name is the device name, a backslash and the endpoint's index in the interface,
        // not its address.
        const std::string strPipe = std::string(a_posusbfind->szDevicefilename) + "\\" + std::to_string(i);
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> CreateFile(%s=%s)",
                   posplatusbfile == &ppipes->m_osplatusbfileIn ? "bulkin" : "bulkout", strPipe.c_str());
        const eosplatusb eosplatusbOpen = posplatusbfile->Open(strPipe.c_str());
        if (eosplatusbOpen != OS_PLATUSB_OK)
        {
            *a_pstrWhy = "event>>> CreateFileW failed...<" + strPipe + "> " + OsPlatUsbOutcomeName(eosplatusbOpen);
            return nullptr;
        }
    }
    if (!ppipes->m_osplatusbfileIn.IsOpen() || !ppipes->m_osplatusbfileOut.IsOpen())
    {
        *a_pstrWhy = "Missing one or more pipes...";
        return nullptr;
    }
    return ppipes.release();
}

namespace
{
// The function UsbOpen calls to get its pipes. It can be swapped at run time, so it is read and
// written under s_mutexPipesOpen.
OsUsbHttpPipesOpenFn s_pfnPipesOpen = OsUsbHttpPipesOpen;
std::mutex s_mutexPipesOpen;

// The decimal endpoint number of the first "<endpoint>" after the marker.
uint8_t EndpointAfter(const char* a_szConfig, const char* a_szMarker)
{
    const char* szMarker = std::strstr(a_szConfig, a_szMarker);
    if (!szMarker)
    {
        return 0;
    }
    const char* szStart = std::strstr(szMarker, "<endpoint>");
    if (!szStart)
    {
        // 0 stands for "not found" throughout; it cannot clash with a real result, because
        // endpoint 0 is the USB control endpoint and the accepted range starts at 1.
        return 0;
    }
    szStart += std::strlen("<endpoint>");
    const char* szEnd = std::strstr(szStart, "</endpoint>");
    if (!szEnd || szEnd - szStart > 15)
    {
        return 0;
    }
    const std::string strNumber(szStart, static_cast<size_t>(szEnd - szStart));
    uint8_t u8Number = 0;
    SStrToNumber(strNumber.c_str(), 10, 1, 15, "endpoint", &u8Number);
    return u8Number;
}
} // namespace

// Null puts the platform's own function back. The change affects later UsbOpen calls only; pipes
// that are already open stay as they are.
void OsUsbHttpSetPipesOpenForTest(OsUsbHttpPipesOpenFn a_pfn)
{
    std::lock_guard<std::mutex> lockguard(s_mutexPipesOpen);
    s_pfnPipesOpen = a_pfn ? a_pfn : OsUsbHttpPipesOpen;
}

// Finds the two endpoint numbers, opens the pipes and stores them in m_posusbhttppipes, which
// UsbClose later deletes. The member is set only on success. With a test folder the device
// configuration is not consulted and both numbers stay 3.
EOSSTS COsUsbHttp::UsbOpen()
{
    uint8_t u8In = 3;
    uint8_t u8Out = 3;
    if (!m_szTestFolder[0])
    {
        char* szConfig = OsUsbDeviceConfig(nullptr);
        if (!szConfig)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        u8In = EndpointAfter(szConfig, "OS_USBPIPE_BULKINTERRUPT");
        u8Out = EndpointAfter(szConfig, "OS_USBPIPE_BULKOUTINTERRUPT");
        // Both numbers have been copied out by now, so the text can go before they are checked and
        // the error return has nothing to free.
        OS_MEM_FREE(szConfig);
        if (!u8In || !u8Out)
        {
            OS_LOG(OS_LOG_ERROR, "missing interrupt info...<%s>", m_osusbfind.szDevicefilename);
            return OS_STS_FAILURE;
        }
    }
    OsUsbHttpPipesOpenFn pfnOpen = nullptr;
    {
        // The lock covers only the copy of the pointer, so opening a slow device does not hold up
        // another thread that needs the mutex.
        std::lock_guard<std::mutex> lockguard(s_mutexPipesOpen);
        pfnOpen = s_pfnPipesOpen;
    }
    std::string strWhy;
    COsUsbHttpPipes* posusbhttppipes = pfnOpen(&m_osusbfind, u8In, u8Out, &strWhy);
    if (!posusbhttppipes)
    {
        OS_LOG(OS_LOG_ERROR, "CreateFileW failed...<%s> %s", m_osusbfind.szDevicefilename, strWhy.c_str());
        return OS_STS_FAILURE;
    }
    // Only logs the configured times, turned from milliseconds into seconds (35000 shows as 35);
    // the waits themselves are passed with each Read and Write.
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> DeviceIoControl(IOCTL_SET_TIMEOUT) read=%u write=%u",
               static_cast<uint32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_TIMEOUTGETEVENT, 35000) / 1000),
               static_cast<uint32_t>(OsUsbHttpCfgLong(OS_USBHTTP_KEY_TIMEOUTFILTERSET, 10000) / 1000));
    m_posusbhttppipes = posusbhttppipes;
    return OS_STS_SUCCESS;
}

// Clearing the pointer lets OsUsbHttpReadFrame and DrainUsb see that the pipes are closed, and
// makes a second call harmless.
void COsUsbHttp::UsbClose()
{
    delete m_posusbhttppipes;
    m_posusbhttppipes = nullptr;
}

void COsUsbHttp::DrainUsb()
{
    // Does nothing on any thread but the monitor thread: a read from elsewhere could take bytes
    // out of a frame that thread is receiving. The thread pointer is tested before its id is asked
    // for.
    if (!m_posthreadMonitor || !m_posusbhttppipes || OsGetCurrentThreadId() != m_posthreadMonitor->GetThreadId())
    {
        return;
    }
    // Whatever is waiting on the bulk-in pipe now is a leftover: drop it.
    std::unique_ptr<char[]> pchBuffer(new (std::nothrow) char[8192]);
    if (!pchBuffer)
    {
        return;
    }
    for (int i = 0; i < 64; ++i)
    {
        size_t sizetRead = 0;
        if (m_posusbhttppipes->Read(pchBuffer.get(), 8192, &sizetRead, 0, m_iStopFd, -1) != OS_STS_SUCCESS)
        {
            return;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> draining <%zu>", sizetRead);
    }
}

// Reads one whole frame: four length bytes, the rest of the header with the type at offset 4, then
// the reply text. A time-out or an update can end the call only before the first byte. Giving up
// later would leave the rest in the pipe, to be taken for the length of a new frame.
EOSSTS OsUsbHttpReadFrame(COsUsbHttp* a_posusbhttp, int32_t a_i32TimeoutMs, bool a_blWatchUpdate,
                          OsUsbHttpFrameIn* a_posusbhttpframein)
{
    COsUsbHttpPipes* posusbhttppipes = a_posusbhttp->m_posusbhttppipes;
    if (!posusbhttppipes)
    {
        return OS_STS_FAILURE;
    }
    uint8_t au8Header[OS_USBHTTP_FRAMEHEADER] = {};
    size_t sizetHave = 0;
    // The announced length, the first wait bounded by the time-out.
    while (sizetHave < 4)
    {
        size_t sizetRead = 0;
        // Asks only for the length bytes still missing. If 1 byte came first, the next call asks
        // for 3, waits without limit and no longer watches the update event; the stop event is
        // watched throughout.
        const EOSSTS eossts = posusbhttppipes->Read(au8Header + sizetHave, 4 - sizetHave, &sizetRead,
                                                    sizetHave ? -1 : a_i32TimeoutMs, a_posusbhttp->m_iStopFd,
                                                    a_blWatchUpdate && !sizetHave ? a_posusbhttp->m_iUpdateFd : -1);
        switch (eossts)
        {
        case OS_STS_SUCCESS:
            sizetHave += sizetRead;
            // Continues the while loop, not the switch.
            continue;
        case OS_STS_TIMEOUT:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <timeout>");
            return OS_STS_TIMEOUT;
        case OS_STS_CANCELLED:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <canceled>");
            return OS_STS_CANCELLED;
        case OS_STS_UPDATE:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <canceled-update>");
            return OS_STS_UPDATE;
        case OS_STS_DISCONNECTED:
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <offline>");
            return OS_STS_DISCONNECTED;
        default:
            OS_LOG(OS_LOG_ERROR, "GetOverlappedResult failed...%u", static_cast<uint32_t>(eossts));
            // A read error of another kind is reported as cancelled, after its real code has been
            // logged.
            return OS_STS_CANCELLED;
        }
    }
    size_t sizetTotal = 0;
    if (!OsUsbHttpFrameLength(au8Header, &sizetTotal))
    {
        // A length below the header or beyond the cap cannot be a frame of
        // ours; nothing of it is read into memory.
        OS_LOG(OS_LOG_ERROR, "event>>> rsp <bad frame length> %zu", sizetTotal);
        return OS_STS_FAILURE;
    }
    // The announced length includes the header, so the four bytes already read are copied to the
    // front and reading resumes at offset 4.
    std::string strFrame(sizetTotal, '\0');
    std::memcpy(strFrame.data(), au8Header, 4);
    sizetHave = 4;
    while (sizetHave < sizetTotal)
    {
        size_t sizetRead = 0;
        const EOSSTS eossts = posusbhttppipes->Read(strFrame.data() + sizetHave, sizetTotal - sizetHave, &sizetRead,
                                                    -1, a_posusbhttp->m_iStopFd, -1);
        if (eossts == OS_STS_SUCCESS)
        {
            sizetHave += sizetRead;
            continue;
        }
        // Only a lost device keeps its own code here; other results, a stop among them, come back
        // as cancelled.
        if (eossts == OS_STS_DISCONNECTED)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <offline>");
            return OS_STS_DISCONNECTED;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <canceled>");
        return OS_STS_CANCELLED;
    }
    a_posusbhttpframein->chType = strFrame[4];
    // The frame has been read to its end by now, so even when its text cannot be parsed the pipe
    // stands at the start of the next frame.
    if (!OsUsbHttpReplyParse(strFrame.data() + OS_USBHTTP_FRAMEHEADER, sizetTotal - OS_USBHTTP_FRAMEHEADER,
                             &a_posusbhttpframein->parts))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> no data...");
        return OS_STS_FAILURE;
    }
    // Runs for replies and events alike, so the event sequence number is up to date before the
    // caller sees the frame.
    if (a_posusbhttpframein->parts.i32Status == 200 &&
        a_posusbhttpframein->parts.strBody.find("EventSeqNum") != std::string::npos)
    {
        OsUsbHttpTakeSeqNum(a_posusbhttp, a_posusbhttpframein->parts.strBody, true);
    }
    return OS_STS_SUCCESS;
}

// Reads frames until one of type a_chType settles the request; a type of 0 accepts the first frame
// that comes. On success the reply is a new zero-terminated buffer that the caller must free with
// OS_MEM_FREE. When the call fails, the reply pointer stays null.
EOSSTS COsUsbHttp::MonitorUsbRead(char** a_pszReply, uint32_t* a_pu32ReplyLength, int32_t a_i32TimeoutMs,
                                  char a_chType, uint8_t a_u8StopOnError, int32_t* a_pi32HttpStatus)
{
    if (a_pszReply)
    {
        *a_pszReply = nullptr;
    }
    for (;;)
    {
        OsUsbHttpFrameIn osusbhttpframein;
        // Each round starts with the full time-out again, so updates and stray frames can stretch
        // the total wait beyond a_i32TimeoutMs.
        EOSSTS eossts = OsUsbHttpReadFrame(this, a_i32TimeoutMs, true, &osusbhttpframein);
        if (eossts == OS_STS_UPDATE)
        {
            continue; // a new registration is due; the reply is still awaited
        }
        if (eossts != OS_STS_SUCCESS)
        {
            if (a_pu32ReplyLength)
            {
                *a_pu32ReplyLength = 0;
            }
            return eossts;
        }
        const int32_t i32Status = osusbhttpframein.parts.i32Status;
        if (a_chType && osusbhttpframein.chType != a_chType)
        {
            // An event that arrives while a reply is awaited is kept for the
            // event thread; any other stray frame is dropped.
            if (osusbhttpframein.chType == OS_USBHTTP_FRAME_EVENT && i32Status == 200)
            {
                OsUsbHttpQueue(this, false, 200, osusbhttpframein.parts.strBody);
            }
            continue;
        }
        if (a_pi32HttpStatus)
        {
            *a_pi32HttpStatus = i32Status;
        }
        if (i32Status != 200)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <error> <%d> <%s>", i32Status,
                       OsUsbHttpMaskSecrets(osusbhttpframein.parts.strBody.c_str()).c_str());
            // 429 and 403 are tested before a_u8StopOnError, so they end the call with their own
            // codes whatever that flag says.
            if (i32Status == 429)
            {
                return OS_STS_NODATA;
            }
            if (i32Status == 403)
            {
                return OS_STS_NOTOWNER;
            }
            if (a_u8StopOnError)
            {
                return OS_STS_FAILURE;
            }
            // Without a_u8StopOnError the wait goes on after an error. A 408 is just a request
            // that timed out and changes nothing, while any other status also sets m_blRegister to
            // ask for a new registration.
            if (i32Status != 408)
            {
                m_blRegister = 1;
            }
            continue;
        }
        if (a_pszReply)
        {
            char* szReply = static_cast<char*>(OS_MEM_ALLOC(osusbhttpframein.parts.strBody.size() + 1));
            if (!szReply)
            {
                OS_LOG(OS_LOG_ERROR, "OsStrDup failed...");
                if (a_pu32ReplyLength)
                {
                    *a_pu32ReplyLength = 0;
                }
                return OS_STS_FAILURE;
            }
            // The extra byte copies the terminator; the length reported below does not count it.
            std::memcpy(szReply, osusbhttpframein.parts.strBody.c_str(), osusbhttpframein.parts.strBody.size() + 1);
            *a_pszReply = szReply;
        }
        if (a_pu32ReplyLength)
        {
            *a_pu32ReplyLength = static_cast<uint32_t>(osusbhttpframein.parts.strBody.size());
        }
        return OS_STS_SUCCESS;
    }
}

// Takes the event sequence number out of a JSON body and stores it in the object. If the body does
// not load, the key is missing or the value is "skip", the old number stays. a_blUsb chooses the
// log texts, the size limit for the value and whether a plain "0" is accepted silently.
void OsUsbHttpTakeSeqNum(COsUsbHttp* a_posusbhttp, const std::string& a_strBody, bool a_blUsb)
{
    COsJson osjson;
    if (!osjson.Load(a_strBody.c_str()))
    {
        OS_LOG(OS_LOG_ERROR, a_blUsb ? "event>>> load failed...<%s>" : "Load failed...<%s>",
               OsUsbHttpMaskSecrets(a_strBody.c_str()).c_str());
        return;
    }
    char szValue[64] = "";
    // A registration reply carries the number one level down, inside Registered; other bodies have
    // it at the top.
    const char* szKey =
        a_strBody.find("Registered") != std::string::npos ? "Registered.EventSeqNum" : "EventSeqNum";
    if (!osjson.GetCheck(szKey, szValue, a_blUsb ? 64 : 32))
    {
        return;
    }
    if (std::strcmp(szValue, "skip") == 0)
    {
        return;
    }
    uint32_t u32Value = 0;
    SStrToNumber(szValue, 10, "EventSeqNum", &u32Value);
    // Stored before it is judged, so a value that comes out as 0 replaces the old number and is
    // merely logged. On the USB road a literal "0" is not logged either.
    a_posusbhttp->m_u32EventSeqNum = u32Value;
    if (u32Value == 0 && (!a_blUsb || std::strcmp(szValue, "0") != 0))
    {
        OS_LOG(OS_LOG_ERROR,
               a_blUsb ? "event>>> bad EventSeqNum...<%s> (but we'll keep going)"
                       : "bad EventSeqNum...<%s> (but we'll keep going)",
               OsUsbHttpMaskSecrets(a_strBody.c_str()).c_str());
    }
}

// Appends a reply to one of two queues and wakes its reader: waiters on m_condSolicited for
// solicited replies, the event thread for the rest. The entry is queued before the wake-up, so a
// woken reader finds it there.
void OsUsbHttpQueue(COsUsbHttp* a_posusbhttp, bool a_blSolicited, uint32_t a_u32Status, const std::string& a_strText)
{
    {
        std::lock_guard<std::mutex> lockguard(a_posusbhttp->m_mutexQueues);
        std::deque<OsUsbHttpReply>& deque =
            a_blSolicited ? a_posusbhttp->m_dequeSolicited : a_posusbhttp->m_dequeUnsolicited;
        deque.push_back(OsUsbHttpReply{a_u32Status, a_strText});
        if (a_blSolicited)
        {
            a_posusbhttp->m_condSolicited.notify_all();
        }
    }
    // Done after the lock is released, so the event thread does not wake only to wait for the
    // mutex. Without an event thread the entry simply stays queued.
    if (!a_blSolicited && a_posusbhttp->m_posthreadEvent)
    {
        a_posusbhttp->m_posthreadEvent->SetEvent(1);
    }
}
