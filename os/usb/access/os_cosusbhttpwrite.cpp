// Sending a request over the HTTP channel: on the network through the
// socket's HTTP request, on USB as one frame on the bulk-out pipe whose reply
// the monitor thread reads. Also the registration delete and the test
// request of TQV_USBHTTPTEST.
#include "os_cosusbhttp.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosjson.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_cosusbhttpimpl.h"
#include "os_platclock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace
{
// Registration deletes while the scanner is busy.
constexpr int DELETE_TRIES = 10;
// The pause comes before every try except the first, so ten busy answers cost nine pauses, 9 x 500
// ms = 4.5 s, on top of the time the requests themselves take.
constexpr uint32_t DELETE_PAUSE_MS = 500;

// A tracked copy of the text for a caller (OS_MEM_FREE), null without memory.
char* TrackedCopy(const std::string& a_str)
{
    // The extra byte is for the terminator. An empty text still gets a block of one byte, so a
    // null result means failed allocation and never an empty reply.
    char* sz = static_cast<char*>(OS_MEM_ALLOC(a_str.size() + 1));
    if (sz)
    {
        std::memcpy(sz, a_str.data(), a_str.size());
        sz[a_str.size()] = '\0';
    }
    return sz;
}

// A null or empty body selects the short form without a body field. A body that is logged passes
// through the masking first, and new log lines that print bodies must do the same.
void LogRequest(const char* a_szMethod, const std::string& a_strUrl, int32_t a_i32TimeoutMs, const char* a_szBody)
{
    if (a_szBody && *a_szBody)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> req <%s> <%s> <%d> <%s>", a_szMethod, a_strUrl.c_str(), a_i32TimeoutMs,
                   OsUsbHttpMaskSecrets(a_szBody).c_str());
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> req <%s> <%s> <%d>", a_szMethod, a_strUrl.c_str(), a_i32TimeoutMs);
    }
}
} // namespace

// The socket decides the road: with m_possocket the request goes over the network, without it over
// the USB pipes. A reply handed out belongs to the caller, who releases it with OS_MEM_FREE. The
// reply length is written on success only, and several early returns leave the HTTP status
// untouched, so callers set it to 0 beforehand. The stop-on-error flag matters only when the
// monitor thread itself reads a USB reply.
EOSSTS COsUsbHttp::WriteRead(const char* a_szMethod, const char* a_szPath, const char* a_szBody,
                             uint32_t a_u32BodyLength, char** a_pszReply, uint32_t* a_pu32ReplyLength,
                             int32_t a_i32TimeoutMs, uint8_t a_u8StopOnError, int32_t* a_pi32HttpStatus)
{
    // Cleared before the arguments are checked, so that after any failure the caller finds null
    // here and can test the pointer before freeing it.
    if (a_pszReply)
    {
        *a_pszReply = nullptr;
    }
    if (!a_szMethod || !a_szPath)
    {
        return OS_STS_BADARGUMENT;
    }
    // The slash is added here, so paths come without a leading one, as in
    // "api/scanner/event?PCID=".
    const std::string strUrl = std::string(m_szBaseUrl) + "/" + a_szPath;
    // A null body forces the length to 0 whatever the caller passed. The body is copied by its
    // length, which gives the dump and the log a terminated text even if the caller's buffer has
    // no terminator.
    const uint32_t u32Body = a_szBody ? a_u32BodyLength : 0;
    const std::string strBody = a_szBody ? std::string(a_szBody, u32Body) : std::string();

    if (m_possocket)
    {
        if (m_pfnDump)
        {
            Dump("\n>>> REQUEST BEGIN", a_szMethod);
            Dump(strUrl.c_str(), a_szBody ? strBody.c_str() : nullptr);
            Dump(">>> REQUEST END", nullptr);
        }
        LogRequest(a_szMethod, strUrl, a_i32TimeoutMs, strBody.c_str());
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        // A socket carries one request at a time and the monitor thread's
        // long poll holds the channel's: another thread's request goes on a
        // socket of its own.
        COsSocket ossocketOwn;
        COsSocket* possocket = m_possocket;
        // The channel's own socket is used by the monitor thread itself, and by everyone while
        // there is no monitor thread.
        if (m_posthreadMonitor && OsGetCurrentThreadId() != m_posthreadMonitor->GetThreadId())
        {
            possocket = &ossocketOwn;
        }
        EOSSTS eossts = possocket->HttpRequest(strUrl.c_str(), a_szMethod, a_szBody, u32Body, &szReply, &u32Reply,
                                               a_i32TimeoutMs, 0, 0, a_pi32HttpStatus);
        if (eossts != OS_STS_SUCCESS)
        {
            if (szReply)
            {
                OS_MEM_FREE(szReply);
            }
            return eossts;
        }
        if (szReply)
        {
            Dump("\n>>> RESPONSE BEGIN", szReply);
            Dump(">>> RESPONSE END", nullptr);
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%d> <%s>", 0, szReply ? OsUsbHttpMaskSecrets(szReply).c_str() : "");
        // Ownership of the reply passes to the caller here; when nobody asked for the text it has
        // to be released at once.
        if (a_pszReply)
        {
            *a_pszReply = szReply;
        }
        else if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
        if (a_pu32ReplyLength)
        {
            *a_pu32ReplyLength = u32Reply;
        }
        return OS_STS_SUCCESS;
    }

    // USB.
    if (!m_posthreadMonitor || !m_posusbhttppipes)
    {
        return OS_STS_FAILURE;
    }
    // Read once into a local so that the test and the answer use the same value. A status other
    // than 0 ends the request before anything is written to the pipe.
    const int32_t i32Monitor = m_stsMonitor;
    if (i32Monitor != 0)
    {
        return static_cast<EOSSTS>(i32Monitor);
    }
    // Held until the return, the wait for the reply included. If it were released after the write,
    // a second request could clear the queue and throw away the reply the first one is waiting
    // for.
    std::lock_guard<std::mutex> lockguard(m_lockUsbWrite);
    std::string strFrame;
    if (!OsUsbHttpFrameBuild(&strFrame, a_szMethod, strUrl.c_str(), a_szBody, u32Body, 0))
    {
        return OS_STS_FAILURE;
    }
    // The frame starts with a header of OS_USBHTTP_FRAMEHEADER bytes; only the text behind it is
    // dumped and logged.
    const std::string strText = strFrame.substr(OS_USBHTTP_FRAMEHEADER);
    if (m_pfnDump)
    {
        Dump("\n>>> REQUEST BEGIN", strText.c_str());
        Dump(">>> REQUEST END", nullptr);
    }
    LogRequest(a_szMethod, strUrl, a_i32TimeoutMs, strBody.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> usb <%s>", OsUsbHttpMaskSecrets(strText.c_str()).c_str());

    // A reply still queued belongs to an earlier request that gave up
    // waiting: it must never be taken for this one's.
    {
        // The clearing must come before the write: once the frame is out, the monitor thread may
        // queue the real reply at any moment, and a later clear would lose it.
        std::lock_guard<std::mutex> lockguardQueues(m_mutexQueues);
        m_dequeSolicited.clear();
    }
    EOSSTS eossts = m_posusbhttppipes->Write(strFrame.data(), strFrame.size(), a_i32TimeoutMs);
    if (eossts == OS_STS_TIMEOUT)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> rsp <waitforsingleobject timeout>...%u", static_cast<uint32_t>(a_i32TimeoutMs));
        return OS_STS_TIMEOUT;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "event>>> rsp <writefile failed>...%u", static_cast<uint32_t>(eossts));
        return OS_STS_FAILURE;
    }
    // Without a reply or length pointer the call ends once the frame is written. A status pointer
    // alone does not make it wait.
    if (!a_pszReply && !a_pu32ReplyLength)
    {
        return OS_STS_SUCCESS;
    }

    std::string strReply;
    // The monitor thread is the one that fills the solicited queue, so waiting on that queue here
    // would be waiting for itself. It reads the pipe directly instead.
    if (OsGetCurrentThreadId() == m_posthreadMonitor->GetThreadId())
    {
        char* szReply = nullptr;
        uint32_t u32Reply = 0;
        // Only the first letter of the method counts: "DELETE" expects a delete frame, "GET" or
        // "POST" a request frame.
        const char chType = a_szMethod[0] == 'D' ? OS_USBHTTP_FRAME_DELETE : OS_USBHTTP_FRAME_REQUEST;
        eossts = MonitorUsbRead(&szReply, &u32Reply, a_i32TimeoutMs, chType, a_u8StopOnError, a_pi32HttpStatus);
        if (eossts != OS_STS_SUCCESS)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%d> <%s>", static_cast<int>(eossts),
                       szReply ? OsUsbHttpMaskSecrets(szReply).c_str() : "error");
            if (szReply)
            {
                OS_MEM_FREE(szReply);
            }
            return eossts;
        }
        strReply.assign(szReply ? szReply : "", u32Reply);
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
    }
    else
    {
        // The monitor thread's long poll files the reply in the solicited queue.
        std::unique_lock<std::mutex> uniquelock(m_mutexQueues);
        // A negative time-out becomes 0, which checks the queue once and gives up if it is empty.
        // The predicate also covers a reply that was queued before the wait began.
        const bool blGot = m_condSolicited.wait_for(
            uniquelock, std::chrono::milliseconds(a_i32TimeoutMs < 0 ? 0 : a_i32TimeoutMs),
            [this] { return !m_dequeSolicited.empty() || m_vblStopping; });
        // Stopping can end the wait with an empty queue, which is answered as a time-out too. A
        // reply that did arrive is still taken while stopping.
        if (!blGot || m_dequeSolicited.empty())
        {
            OS_LOG(OS_LOG_ERROR, "Timeout waiting for event reply on USB...");
            return OS_STS_TIMEOUT;
        }
        OsUsbHttpReply osusbhttpreply = std::move(m_dequeSolicited.front());
        m_dequeSolicited.pop_front();
        if (a_pi32HttpStatus)
        {
            *a_pi32HttpStatus = static_cast<int32_t>(osusbhttpreply.u32Status);
        }
        strReply = std::move(osusbhttpreply.strText);
    }
    if (!strReply.empty())
    {
        Dump("\n>>> RESPONSE BEGIN", strReply.c_str());
        Dump(">>> RESPONSE END", nullptr);
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> rsp <%d> <%s>", 0, OsUsbHttpMaskSecrets(strReply.c_str()).c_str());
    if (a_pszReply)
    {
        *a_pszReply = TrackedCopy(strReply);
        // An empty USB reply arrives as an empty text, so null here is a memory failure. The
        // request has already been sent by then.
        if (!*a_pszReply)
        {
            OS_LOG(OS_LOG_ERROR, "OsStrDup failed...");
            return OS_STS_FAILURE;
        }
    }
    if (a_pu32ReplyLength)
    {
        *a_pu32ReplyLength = static_cast<uint32_t>(strReply.size());
    }
    return OS_STS_SUCCESS;
}

// With retry, the delete is repeated while the scanner is busy and the final status decides the
// answer. Without it, one short request is sent and judged by its HTTP status alone.
EOSSTS COsUsbHttp::DeleteApiScannerEvent(uint8_t a_u8Drain, uint8_t a_u8Retry)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> DeleteApiScannerEvent enter(%d,%d)...", a_u8Drain, a_u8Retry);
    if (a_u8Drain)
    {
        DrainUsb();
    }
    const std::string strPath = std::string("api/scanner/event?PCID=") + m_szPcid;
    int32_t i32Status = 0;
    if (a_u8Retry)
    {
        EOSSTS eossts = OS_STS_FAILURE;
        for (int iTry = 0; iTry < DELETE_TRIES; ++iTry)
        {
            if (iTry > 0)
            {
                OsPlatSleepMs(DELETE_PAUSE_MS);
            }
            // Reset for each try: a 429 left over from the previous one would make a try that got
            // no status look busy again.
            i32Status = 0;
            char* szReply = nullptr;
            uint32_t u32Reply = 0;
            eossts = WriteRead("DELETE", strPath.c_str(), nullptr, 0, &szReply, &u32Reply, 2000, 1, &i32Status);
            if (szReply)
            {
                OS_MEM_FREE(szReply);
            }
            // 404 and 405 count as success, whatever WriteRead returned.
            if (i32Status == 404 || i32Status == 405)
            {
                eossts = OS_STS_SUCCESS;
                break;
            }
            // Busy: a 429 frame on USB (12), or the status on the network.
            if (i32Status == 429)
            {
                eossts = OS_STS_NODATA;
            }
            // Only the busy result leads to another try. With 429, 429, 200 the loop pauses twice,
            // about 1 s, and ends with the third result; a stop request ends it with the busy
            // result.
            if (eossts != OS_STS_NODATA || m_vblStopping)
            {
                break;
            }
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> DeleteApiScannerEvent exit...(%d)", i32Status);
        // 403 takes precedence over the transfer's own result.
        return i32Status == 403 ? OS_STS_NOTOWNER : eossts;
    }
    WriteRead("DELETE", strPath.c_str(), nullptr, 0, nullptr, nullptr, 100, 0, &i32Status);
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> DeleteApiScannerEvent exit...");
    if (i32Status == 200 || i32Status == 404 || i32Status == 405)
    {
        return OS_STS_SUCCESS;
    }
    return i32Status == 403 ? OS_STS_NOTOWNER : OS_STS_FAILURE;
}

// Sends the one request described by a JSON file and logs the reply. An unset variable, a file
// that does not exist or text that does not load as JSON gives OS_STS_FAILURE.
EOSSTS COsUsbHttp::HttpTest()
{
    char szFile[512] = "";
    GetEnv("TQV_USBHTTPTEST", "", sizeof(szFile), szFile, true);
    if (!szFile[0] || !OsFileExists(szFile))
    {
        return OS_STS_FAILURE;
    }
    char* szText = nullptr;
    size_t sizetText = 0;
    EOSSTS eossts = OsLogReadFile(szFile, &szText, true, 0, &sizetText, -1);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    COsJson osjson;
    eossts = OS_STS_FAILURE;
    if (osjson.Load(szText))
    {
        char szMethod[16] = "";
        char szUri[1024] = "";
        char szTimeout[16] = "";
        // The body is part of the file, so a buffer of the file's size plus a terminator has room
        // for it.
        std::string strBody(sizetText + 1, '\0');
        osjson.GetCheck("method", szMethod, sizeof(szMethod));
        osjson.GetCheck("uri", szUri, sizeof(szUri));
        osjson.GetCheck("timeout", szTimeout, sizeof(szTimeout));
        osjson.GetCheck("body", strBody.data(), strBody.size());
        // Cuts the buffer back to the text, because its size is sent as the body length: with a
        // file of 1000 bytes and a body of 20, 1001 becomes 20.
        strBody.resize(std::strlen(strBody.c_str()));
        int32_t i32Timeout = 0;
        if (szTimeout[0])
        {
            SStrToNumber(szTimeout, 10, "timeout", &i32Timeout);
        }
        // The value starts at 0, so a missing time-out ends up here together with zero and
        // negative ones.
        if (i32Timeout <= 0)
        {
            i32Timeout = 5000;
        }
        char* szReply = nullptr;
        int32_t i32Status = 0;
        OS_LOG_DBG(OS_LOG_DEBUG, "httptest>>> req <%s> <%s> <%s>", szMethod, szUri,
                   OsUsbHttpMaskSecrets(strBody.c_str()).c_str());
        // An empty body is passed as null, which WriteRead treats as no body.
        eossts = WriteRead(szMethod, szUri, strBody.empty() ? nullptr : strBody.c_str(),
                           static_cast<uint32_t>(strBody.size()), &szReply, nullptr, i32Timeout, 0, &i32Status);
        OS_LOG_DBG(OS_LOG_DEBUG, "httptest>>> rsp <%d> <%d> <%s>", static_cast<int>(eossts), i32Status,
                   szReply ? OsUsbHttpMaskSecrets(szReply).c_str() : "");
        if (szReply)
        {
            OS_MEM_FREE(szReply);
        }
    }
    OsMemFree(szText, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1);
    return eossts;
}
