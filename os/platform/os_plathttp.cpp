/*
 * Drives one libcurl transfer on the calling thread and hands the response to the caller's sink
 * piece by piece. Run builds an easy handle from the request, attaches it to the object's multi
 * handle, then repeats the same turn: perform, look for the finished message, test the cancel
 * flag, test the idle limit, poll. The two callbacks feed the sink and count bytes in an Exchange
 * on Run's stack; Progress turns that count into the sign of life behind the idle limit. Apart
 * from the atomic flag and the wake-up used by Cancel, the state belongs to the thread inside Run.
 */
#include "os_plathttp.h"

#include "os_platclock.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
// The library's process-wide start, once; it is never undone, since other
// objects of the process may still use the library at exit.
bool GlobalInit()
{
    // Threads that build their first objects together wait in call_once for a single start. The
    // result is kept, so a failed start is not retried and later objects also end up without a
    // multi handle.
    static std::once_flag s_onceflag;
    static CURLcode s_curlcode = CURLE_FAILED_INIT;
    std::call_once(s_onceflag, [] { s_curlcode = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return s_curlcode == CURLE_OK;
}

// State of one Run shared with libcurl's callbacks (all on Run's thread).
struct Exchange
{
    COsPlatHttpSink* psink;
    bool blRefused;     // the sink said no
    uint64_t u64Moved;  // header and body bytes received so far
};

size_t OnHeader(char* a_pchData, size_t a_sizetSize, size_t a_sizetItems, void* a_pvExchange)
{
    Exchange* pexchange = static_cast<Exchange*>(a_pvExchange);
    size_t sizetBytes = a_sizetSize * a_sizetItems;
    // Counted before the sink is asked and with the line end included, so even the blank line
    // after the headers is progress.
    pexchange->u64Moved += sizetBytes;
    size_t sizetLine = sizetBytes;
    // Strips the line end: "X: 1\r\n" arrives as 6 bytes and goes on as 4, and the blank line that
    // closes a header block reaches the sink with length 0. The text has no terminating null, so
    // the length is the only bound.
    while (sizetLine > 0 && (a_pchData[sizetLine - 1] == '\n' || a_pchData[sizetLine - 1] == '\r'))
    {
        --sizetLine;
    }
    if (!pexchange->psink->HttpHeaderLine(a_pchData, sizetLine))
    {
        // Returning less than the given count makes libcurl end the transfer with a write error.
        // The flag lets Run tell this refusal from a genuine failure.
        pexchange->blRefused = true;
        return 0;
    }
    // The full count, not the stripped length, or libcurl would take the line for a short write.
    return sizetBytes;
}

size_t OnBody(char* a_pchData, size_t a_sizetSize, size_t a_sizetItems, void* a_pvExchange)
{
    Exchange* pexchange = static_cast<Exchange*>(a_pvExchange);
    size_t sizetBytes = a_sizetSize * a_sizetItems;
    pexchange->u64Moved += sizetBytes;
    if (!pexchange->psink->HttpBody(a_pchData, sizetBytes))
    {
        pexchange->blRefused = true;
        return 0;
    }
    return sizetBytes;
}

// True when one of the caller's lines sets the header of that name
// ("Name:" with its colon).
bool CallerNames(const char* const* a_pszHeaders, const char* a_szNameColon)
{
    // The colon is part of the comparison, so "Accept:" does not match "Accept-Language: en". Case
    // is ignored, as header names require, and a null list names nothing.
    size_t sizetName = strlen(a_szNameColon);
    for (const char* const* psz = a_pszHeaders; psz && *psz; ++psz)
    {
        if (strncasecmp(*psz, a_szNameColon, sizetName) == 0)
        {
            return true;
        }
    }
    return false;
}

// Everything that counts as progress for the idle limit: bytes either way and
// each connection stage reached.
uint64_t Progress(CURL* a_pcurl, const Exchange& a_exchange)
{
    // The zeros stand when libcurl cannot answer. With 200 bytes received, 50 sent, TCP connected
    // and TLS still pending the sum is 251; Run only checks whether it changed.
    curl_off_t offSent = 0;
    curl_off_t offConnect = 0;
    curl_off_t offAppConnect = 0;
    curl_easy_getinfo(a_pcurl, CURLINFO_SIZE_UPLOAD_T, &offSent);
    curl_easy_getinfo(a_pcurl, CURLINFO_CONNECT_TIME_T, &offConnect);
    curl_easy_getinfo(a_pcurl, CURLINFO_APPCONNECT_TIME_T, &offAppConnect);
    return a_exchange.u64Moved + static_cast<uint64_t>(offSent) + (offConnect > 0 ? 1 : 0) +
           (offAppConnect > 0 ? 1 : 0);
}
} // namespace

COsPlatHttp::COsPlatHttp() : m_pvMulti(nullptr), m_blCancel(false), m_szError{}
{
    if (GlobalInit())
    {
        m_pvMulti = curl_multi_init();
    }
}

COsPlatHttp::~COsPlatHttp()
{
    if (m_pvMulti)
    {
        // Run detaches its easy handle before it returns, so the multi handle is empty here
        // provided no Run is still active.
        curl_multi_cleanup(static_cast<CURLM*>(m_pvMulti));
    }
}

void COsPlatHttp::Cancel()
{
    // The flag goes up before the wake-up, so the loop finds it set once the poll returns. A
    // wake-up sent just before the poll starts is not lost: it makes that poll return at once.
    m_blCancel.store(true);
    if (m_pvMulti)
    {
        curl_multi_wakeup(static_cast<CURLM*>(m_pvMulti));
    }
}

void COsPlatHttp::ClearCancel()
{
    // A wake-up left over from an earlier cancel may cut the next poll short, which costs one
    // extra turn of the loop.
    m_blCancel.store(false);
}

eosplathttpresult COsPlatHttp::Run(const OsPlatHttpRequest& a_request, COsPlatHttpSink* a_psink)
{
    m_szError[0] = '\0';
    CURLM* pcurlm = static_cast<CURLM*>(m_pvMulti);
    if (!pcurlm || !a_request.szUrl || !a_request.szMethod || !a_psink)
    {
        snprintf(m_szError, sizeof(m_szError), "%s", pcurlm ? "missing argument" : "libcurl failed to start");
        return OS_PLATHTTP_SETUP;
    }
    CURL* pcurl = curl_easy_init();
    if (!pcurl)
    {
        snprintf(m_szError, sizeof(m_szError), "curl_easy_init failed");
        return OS_PLATHTTP_SETUP;
    }

    // Header list: the caller's lines, then blanks that keep libcurl's own
    // defaults out of the request.
    struct curl_slist* pslist = nullptr;
    bool blListOk = true;
    for (const char* const* psz = a_request.pszHeaders; psz && *psz && blListOk; ++psz)
    {
        // A failed append returns null but leaves the old list intact. Keeping the old pointer
        // lets the cleanup below free it.
        struct curl_slist* pslistNew = curl_slist_append(pslist, *psz);
        blListOk = pslistNew != nullptr;
        pslist = pslistNew ? pslistNew : pslist;
    }
    // A name with nothing after its colon tells libcurl to drop that header. A caller's
    // "content-type: text/plain" keeps the blank "Content-Type:" out of the list.
    for (const char* szBlank : {"Accept:", "Content-Type:", "Expect:"})
    {
        if (blListOk && !CallerNames(a_request.pszHeaders, szBlank))
        {
            struct curl_slist* pslistNew = curl_slist_append(pslist, szBlank);
            blListOk = pslistNew != nullptr;
            pslist = pslistNew ? pslistNew : pslist;
        }
    }

    Exchange exchange{a_psink, false, 0};
    char szCurlError[CURL_ERROR_SIZE] = {};
    // A time-out of 0 is raised to 1 ms before scaling; it does not mean "no limit".
    uint32_t u32IdleMs = OsPlatSleepScaleMs(a_request.u32TimeoutMs ? a_request.u32TimeoutMs : 1);
    CURLcode curlcode = blListOk ? CURLE_OK : CURLE_OUT_OF_MEMORY;
    // The first error sticks and turns the later calls into no-ops, so one check after the last
    // option is enough. A failed header list enters as such an error.
    auto setopt = [&](CURLoption a_option, auto a_value) {
        if (curlcode == CURLE_OK)
        {
            curlcode = curl_easy_setopt(pcurl, a_option, a_value);
        }
    };
    setopt(CURLOPT_ERRORBUFFER, szCurlError);
    setopt(CURLOPT_URL, a_request.szUrl);
    setopt(CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    setopt(CURLOPT_NOSIGNAL, 1L);
    setopt(CURLOPT_PROXY, "");
    setopt(CURLOPT_FOLLOWLOCATION, 0L);
    // This and the next option give each exchange a connection of its own: none is kept
    // afterwards, none is picked up from before.
    setopt(CURLOPT_FORBID_REUSE, 1L);
    setopt(CURLOPT_FRESH_CONNECT, 1L);
    setopt(CURLOPT_PATH_AS_IS, 1L);
    // A cancel during a name lookup leaves the lookup thread to finish on its
    // own instead of waiting for it.
    setopt(CURLOPT_QUICK_EXIT, 1L);
    // Bounds the whole connection phase. The idle limit alone would start afresh when TCP connects
    // and give TLS a second full period.
    setopt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(u32IdleMs));
    setopt(CURLOPT_SSL_VERIFYPEER, a_request.blVerifyPeer ? 1L : 0L);
    setopt(CURLOPT_SSL_VERIFYHOST, a_request.blVerifyPeer ? 2L : 0L);
    if (a_request.szUserAgent)
    {
        setopt(CURLOPT_USERAGENT, a_request.szUserAgent);
    }
    // libcurl keeps the pointer, not a copy, so the list must outlive the easy handle.
    setopt(CURLOPT_HTTPHEADER, pslist);
    setopt(CURLOPT_HEADERFUNCTION, OnHeader);
    setopt(CURLOPT_HEADERDATA, &exchange);
    setopt(CURLOPT_WRITEFUNCTION, OnBody);
    setopt(CURLOPT_WRITEDATA, &exchange);
    // The method goes out as it is; a body (or a POST) travels as libcurl's
    // "post fields", which the custom method then renames.
    bool blPost = strcmp(a_request.szMethod, "POST") == 0;
    // HEAD is tested first: libcurl then expects no response body, and a body in the request is
    // not sent.
    if (strcmp(a_request.szMethod, "HEAD") == 0)
    {
        setopt(CURLOPT_NOBODY, 1L);
    }
    else if (a_request.sizetBody > 0 || blPost)
    {
        // The explicit size lets the body contain null bytes. The data is not copied, so the
        // caller's buffer must stay valid until Run returns.
        setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a_request.sizetBody));
        setopt(CURLOPT_POSTFIELDS, a_request.pvBody && a_request.sizetBody ? a_request.pvBody : "");
        if (!blPost)
        {
            setopt(CURLOPT_CUSTOMREQUEST, a_request.szMethod);
        }
    }
    else if (strcmp(a_request.szMethod, "GET") != 0)
    {
        setopt(CURLOPT_CUSTOMREQUEST, a_request.szMethod);
    }
    // On either failure the easy handle is not attached, so it is freed without being removed
    // first.
    if (curlcode != CURLE_OK || curl_multi_add_handle(pcurlm, pcurl) != CURLM_OK)
    {
        snprintf(m_szError, sizeof(m_szError), "%s",
                 curlcode != CURLE_OK ? curl_easy_strerror(curlcode) : "curl_multi_add_handle failed");
        curl_easy_cleanup(pcurl);
        curl_slist_free_all(pslist);
        return OS_PLATHTTP_SETUP;
    }

    eosplathttpresult eresult = OS_PLATHTTP_FAILED;
    const int64_t i64IdleNs = static_cast<int64_t>(u32IdleMs) * 1000000LL;
    int64_t i64LastMoveNs = OsPlatMonotonicNs();
    uint64_t u64Progress = 0;
    for (;;)
    {
        int iStillRunning = 0;
        CURLMcode curlmcode = curl_multi_perform(pcurlm, &iStillRunning);
        if (curlmcode != CURLM_OK)
        {
            snprintf(m_szError, sizeof(m_szError), "%s", curl_multi_strerror(curlmcode));
            break;
        }
        bool blDone = false;
        int iQueued = 0;
        while (CURLMsg* pmsg = curl_multi_info_read(pcurlm, &iQueued))
        {
            if (pmsg->msg == CURLMSG_DONE && pmsg->easy_handle == pcurl)
            {
                blDone = true;
                curlcode = pmsg->data.result;
            }
        }
        // Completion is tested before the cancel flag: a response that finished in this turn
        // counts as OK even if Cancel came meanwhile.
        if (blDone)
        {
            if (curlcode == CURLE_OK)
            {
                eresult = OS_PLATHTTP_OK;
            }
            else
            {
                // The refusal is tested first because libcurl reports it as an ordinary write
                // error.
                eresult = exchange.blRefused                         ? OS_PLATHTTP_REFUSED
                          : curlcode == CURLE_OPERATION_TIMEDOUT ? OS_PLATHTTP_TIMEDOUT
                                                                     : OS_PLATHTTP_FAILED;
                snprintf(m_szError, sizeof(m_szError), "%s", szCurlError[0] ? szCurlError : curl_easy_strerror(curlcode));
            }
            break;
        }
        if (m_blCancel.load())
        {
            eresult = OS_PLATHTTP_CANCELLED;
            snprintf(m_szError, sizeof(m_szError), "cancelled");
            break;
        }
        int64_t i64NowNs = OsPlatMonotonicNs();
        uint64_t u64Now = Progress(pcurl, exchange);
        if (u64Now != u64Progress)
        {
            u64Progress = u64Now;
            i64LastMoveNs = i64NowNs;
        }
        // With a limit of 5000 ms and the last movement 1200 ms ago, 3800 ms are left for the
        // poll.
        int64_t i64LeftNs = i64IdleNs - (i64NowNs - i64LastMoveNs);
        if (i64LeftNs <= 0)
        {
            eresult = OS_PLATHTTP_TIMEDOUT;
            snprintf(m_szError, sizeof(m_szError), "nothing moved for %u ms", u32IdleMs);
            break;
        }
        // Rounded up to whole milliseconds: 0.4 ms left gives a wait of 1, where 0 would make the
        // loop spin. A poll that runs out decides nothing; the next turn measures again.
        curlmcode = curl_multi_poll(pcurlm, nullptr, 0, static_cast<int>((i64LeftNs + 999999) / 1000000), nullptr);
        if (curlmcode != CURLM_OK)
        {
            snprintf(m_szError, sizeof(m_szError), "%s", curl_multi_strerror(curlmcode));
            break;
        }
    }
    // The order matters: detach from the multi handle, free the easy handle, then free the list it
    // pointed to. After a cancel or time-out the removal is what aborts the transfer.
    curl_multi_remove_handle(pcurlm, pcurl);
    curl_easy_cleanup(pcurl);
    curl_slist_free_all(pslist);
    return eresult;
}
