// HTTP requests of a socket: one request at a time to a scanner's web
// interface, the body handed to the caller in a tracked block, the HTTP
// status given back on every road, and the cancel from another thread.
// The transfer itself is the platform layer's (os_plathttp.h).
#include "os_cossockethttpimpl.h"

#include "os_coscfg.h"
#include "os_cossocket.h"
#include "os_cossocketimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platclock.h"
#include "os_plathttp.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{
constexpr char s_szUserAgent[] = "TQV HttpRequest/1.0";
// How long HttpCancel waits for the running request to end.
constexpr uint32_t s_u32CancelWaitMs = 500;
// Header lines logged per request.
constexpr int s_iHeaderLines = 63;

// Collects the response: the status of the last status line, the body in the
// caller's block (or nowhere when the caller does not want it).
class ResponseSink final : public COsPlatHttpSink
{
public:
    explicit ResponseSink(char* a_pchBuffer) : m_pchBuffer(a_pchBuffer) {}

    bool HttpHeaderLine(const char* a_pchLine, size_t a_sizetLine) override
    {
        int32_t i32Status = OsHttpStatusFromLine(a_pchLine, a_sizetLine);
        if (i32Status >= 0)
        {
            m_i32Status = i32Status;
        }
        if (a_sizetLine > 0 && m_iHeaderLines < s_iHeaderLines)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> header[%d]: %.*s", m_iHeaderLines, static_cast<int>(a_sizetLine),
                       a_pchLine);
            ++m_iHeaderLines;
        }
        return true;
    }

    bool HttpBody(const void* a_pvData, size_t a_sizetData) override
    {
        if (!m_pchBuffer)
        {
            return true; // not wanted
        }
        if (a_sizetData > OS_HTTP_RESPONSE_SIZE - m_sizetReceived)
        {
            m_blTooLarge = true;
            return false;
        }
        memcpy(m_pchBuffer + m_sizetReceived, a_pvData, a_sizetData);
        m_sizetReceived += a_sizetData;
        return true;
    }

    int32_t Status() const { return m_i32Status; }
    size_t Received() const { return m_sizetReceived; }
    bool TooLarge() const { return m_blTooLarge; }

private:
    char* m_pchBuffer;
    size_t m_sizetReceived = 0;
    int32_t m_i32Status = 0;
    int m_iHeaderLines = 0;
    bool m_blTooLarge = false;
};

// The certificate check is on unless the item is a number that reads 0.
bool VerifyCertificates()
{
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEHTTPCERTIFICATECHECK) : nullptr;
    if (!szItem || !*szItem)
    {
        return true;
    }
    char* pchEnd = nullptr;
    long lValue = strtol(szItem, &pchEnd, 0);
    return pchEnd == szItem || lValue != 0;
}
} // namespace

COsSocketHttp::COsSocketHttp() : m_blRunning(false), m_blClosed(false), m_u8Stop(0), m_posplathttp(nullptr) {}

COsSocketHttp::~COsSocketHttp()
{
    Close();
}

EOSSTS COsSocketHttp::Request(const char* a_szUrl, const char* a_szMethod, const void* a_pvBody, uint32_t a_u32Body,
                              char** a_pszResponse, uint32_t* a_pu32Response, int32_t a_i32TimeoutMs,
                              int32_t* a_pi32Status, bool a_blDestroying)
{
    if (a_pi32Status)
    {
        *a_pi32Status = 0;
    }
    if (a_pszResponse)
    {
        *a_pszResponse = nullptr;
    }
    if (a_pu32Response)
    {
        *a_pu32Response = 0;
    }
    int32_t i32TimeoutMs = a_i32TimeoutMs < OS_HTTP_TIMEOUT_MIN ? OS_HTTP_TIMEOUT_MIN : a_i32TimeoutMs;

    // Start: checked and marked in one step, so that two threads never both
    // find the socket idle.
    COsPlatHttp* posplathttp = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_u8Stop)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> HttpRequest stopped...");
            return OS_STS_DISCONNECTED;
        }
        if (a_blDestroying || m_blClosed)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "event>>> HttpRequest socket closing...");
            return OS_STS_CANCELLED;
        }
        if (m_blRunning)
        {
            OS_LOG(OS_LOG_ERROR, "event>>> HttpRequest already running...");
            return OS_STS_CANCELLED;
        }
        if (!m_posplathttp)
        {
            m_posplathttp = new (std::nothrow) COsPlatHttp();
            if (!m_posplathttp)
            {
                OS_LOG(OS_LOG_ERROR, "event>>> WinHttpOpen failed...");
                return OS_STS_FAILURE;
            }
        }
        m_posplathttp->ClearCancel();
        m_blRunning = true;
        posplathttp = m_posplathttp;
    }

    EOSSTS eossts = OS_STS_FAILURE;
    char* pchResponse = nullptr;
    int32_t i32Status = 0;
    OsHttpUrl osurl;
    char szTarget[OS_HTTP_URL_MAX + 300];
    // The texts go into the request line and headers: a space, CR or LF from
    // a discovered host name must not add lines, so such texts are refused
    // (and not logged as they are).
    if (!OsHttpUrlIsClean(a_szUrl) || !OsHttpMethodIsClean(a_szMethod))
    {
        OS_LOG(OS_LOG_ERROR, "event>>> HttpRequest refused, url or method is not plain text...");
    }
    else if (!OsHttpUrlSplit(a_szUrl, &osurl) || !OsHttpUrlCompose(osurl, szTarget, sizeof(szTarget)))
    {
        OS_LOG(OS_LOG_ERROR, "event>>> WinHttpConnect failed...<%s>", a_szUrl);
    }
    else if (a_pszResponse && a_pu32Response &&
             !(pchResponse = static_cast<char*>(OsMemAlloc(OS_HTTP_RESPONSE_SIZE + 1, __FILE_NAME__, __LINE__,
                                                           OS_MEM_FLAG_NORMAL, 1, "HttpRequest"))))
    {
        OS_LOG(OS_LOG_ERROR, "event>>> WinHttpReadData failed...<%s>", a_szUrl);
    }
    else
    {
        const char* aszHeaders[2] = {nullptr, nullptr};
        if (strcmp(a_szMethod, "DELETE") == 0)
        {
            aszHeaders[0] = "Accept: text/html, */*; q=0.01";
        }
        else if (strcmp(a_szMethod, "POST") == 0)
        {
            aszHeaders[0] = "Content-Type: application/json";
        }
        bool blVerify = VerifyCertificates();
        if (osurl.blSecure && !blVerify)
        {
            OS_LOG(OS_LOG_WARNING, "event>>> certificate check off (ForceHttpCertificateCheck)...<%s>", a_szUrl);
        }
        OsPlatHttpRequest request;
        request.szUrl = szTarget;
        request.szMethod = a_szMethod;
        request.pvBody = a_pvBody;
        request.sizetBody = a_pvBody ? a_u32Body : 0;
        request.pszHeaders = aszHeaders;
        request.szUserAgent = s_szUserAgent;
        request.u32TimeoutMs = static_cast<uint32_t>(i32TimeoutMs);
        request.blVerifyPeer = blVerify;
        ResponseSink sink(pchResponse);
        eosplathttpresult eresult = posplathttp->Run(request, &sink);
        i32Status = sink.Status();
        switch (eresult)
        {
        case OS_PLATHTTP_OK:
            eossts = OS_STS_SUCCESS;
            break;
        case OS_PLATHTTP_CANCELLED:
            OS_LOG(OS_LOG_ERROR, "event>>> WinHttpSendRequest canceled...<%s>", a_szUrl);
            eossts = OS_STS_CANCELLED;
            break;
        case OS_PLATHTTP_TIMEDOUT:
        case OS_PLATHTTP_FAILED:
            OS_LOG(OS_LOG_ERROR, "event>>> HttpRequest failed in transfer...<%s> <%s>", a_szUrl,
                   posplathttp->ErrorText());
            eossts = OS_STS_CANCELLED;
            break;
        case OS_PLATHTTP_REFUSED:
            if (sink.TooLarge())
            {
                OS_LOG(OS_LOG_ERROR, "event>>> HttpRequest response larger than %u bytes...<%s>",
                       static_cast<unsigned>(OS_HTTP_RESPONSE_SIZE), a_szUrl);
            }
            else
            {
                OS_LOG(OS_LOG_ERROR, "event>>> HttpRequest response refused...<%s>", a_szUrl);
            }
            eossts = OS_STS_FAILURE;
            break;
        case OS_PLATHTTP_SETUP:
        default:
            OS_LOG(OS_LOG_ERROR, "event>>> WinHttpOpenRequest failed...<%s> <%s>", a_szUrl, posplathttp->ErrorText());
            eossts = OS_STS_FAILURE;
            break;
        }
        if (eossts == OS_STS_SUCCESS && pchResponse)
        {
            pchResponse[sink.Received()] = '\0';
            *a_pszResponse = pchResponse;
            *a_pu32Response = static_cast<uint32_t>(sink.Received());
        }
    }

    if (a_pi32Status)
    {
        *a_pi32Status = i32Status;
    }
    // End: a stop flag set meanwhile turns any result into 7.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blRunning = false;
        if (m_u8Stop)
        {
            eossts = OS_STS_DISCONNECTED;
        }
        m_condvar.notify_all();
    }
    if (eossts != OS_STS_SUCCESS && pchResponse)
    {
        if (a_pszResponse)
        {
            *a_pszResponse = nullptr;
        }
        if (a_pu32Response)
        {
            *a_pu32Response = 0;
        }
        OsMemFree(pchResponse, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1);
    }
    return eossts;
}

void COsSocketHttp::Cancel(uint8_t a_u8Stop)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "event>>> HttpCancel()");
    std::unique_lock<std::mutex> lock(m_mutex);
    m_u8Stop = a_u8Stop;
    if (m_blRunning && m_posplathttp)
    {
        m_posplathttp->Cancel();
        // Give the request the time it needs to wind up, and no more.
        m_condvar.wait_for(lock, std::chrono::milliseconds(OsPlatSleepScaleMs(s_u32CancelWaitMs)),
                           [this] { return !m_blRunning; });
    }
}

bool COsSocketHttp::Running()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blRunning;
}

void COsSocketHttp::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_blClosed)
        {
            return; // the destructor after an explicit close
        }
    }
    Cancel(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    // The transfer object is in use until the request has ended; the cancel
    // above makes that one turn of its loop.
    m_condvar.wait(lock, [this] { return !m_blRunning; });
    m_blClosed = true;
    delete m_posplathttp;
    m_posplathttp = nullptr;
}

// What a socket holds of its HTTP side: the engine, shared with the threads
// that are using it, so that Close can drop it while a cancel still runs.
struct OsSocketHttpState
{
    std::shared_ptr<COsSocketHttp> sposhttp;
};

namespace
{
// Guards m_psockethttp and m_pfnHttpRelease of every socket; held only to
// look the state up, to make it and to take it away.
std::mutex s_mutexHttpState;

// Called by COsSocket::Close: ends the running request and drops the state.
void ReleaseHttp(COsSocket* a_possocket)
{
    std::shared_ptr<COsSocketHttp> sposhttp;
    {
        std::lock_guard<std::mutex> lock(s_mutexHttpState);
        COsSocketImpl* pimpl = a_possocket->m_possocketimpl;
        if (pimpl->m_psockethttp)
        {
            sposhttp = std::move(pimpl->m_psockethttp->sposhttp);
            delete pimpl->m_psockethttp;
            pimpl->m_psockethttp = nullptr;
        }
    }
    if (sposhttp)
    {
        sposhttp->Close();
    }
}

// The socket's engine, made when asked to and there is none yet.
std::shared_ptr<COsSocketHttp> HttpState(COsSocketImpl* a_pimpl, bool a_blMake)
{
    std::lock_guard<std::mutex> lock(s_mutexHttpState);
    if (!a_pimpl->m_psockethttp && a_blMake)
    {
        std::shared_ptr<COsSocketHttp> sposhttp(new (std::nothrow) COsSocketHttp);
        OsSocketHttpState* pstate = sposhttp ? new (std::nothrow) OsSocketHttpState : nullptr;
        if (!pstate)
        {
            return nullptr;
        }
        pstate->sposhttp = std::move(sposhttp);
        a_pimpl->m_psockethttp = pstate;
        a_pimpl->m_pfnHttpRelease = ReleaseHttp;
    }
    return a_pimpl->m_psockethttp ? a_pimpl->m_psockethttp->sposhttp : nullptr;
}
} // namespace

EOSSTS COsSocket::HttpRequest(const char* a_szUrl, const char* a_szMethod, const void* a_pvBody,
                              uint32_t a_u32BodyLength, char** a_pszResponse, uint32_t* a_pu32ResponseLength,
                              int32_t a_i32TimeoutMs, uint32_t, uint32_t, int32_t* a_pi32Status)
{
    std::shared_ptr<COsSocketHttp> sposhttp = m_possocketimpl ? HttpState(m_possocketimpl, true) : nullptr;
    if (!sposhttp)
    {
        if (a_pszResponse)
        {
            *a_pszResponse = nullptr;
        }
        if (a_pu32ResponseLength)
        {
            *a_pu32ResponseLength = 0;
        }
        OS_LOG(OS_LOG_ERROR, m_possocketimpl ? "event>>> WinHttpOpen failed..." : "m_possocketimpl is null...");
        return OS_STS_FAILURE;
    }
    return sposhttp->Request(a_szUrl, a_szMethod, a_pvBody, a_u32BodyLength, a_pszResponse, a_pu32ResponseLength,
                             a_i32TimeoutMs, a_pi32Status, m_possocketimpl->m_u8Destroying.load() != 0);
}

void COsSocket::HttpCancel(uint8_t a_u8Stop)
{
    if (!m_possocketimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_possocketimpl is null...");
        return;
    }
    // A set stop flag must outlast this call, so it makes the state; a clear
    // one has nothing to do on a socket that never made a request.
    std::shared_ptr<COsSocketHttp> sposhttp = HttpState(m_possocketimpl, a_u8Stop != 0);
    if (sposhttp)
    {
        sposhttp->Cancel(a_u8Stop);
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "event>>> HttpCancel()");
    }
}
