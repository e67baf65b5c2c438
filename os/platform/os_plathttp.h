// One HTTP/1.1 exchange at a time over libcurl's multi interface, in place of
// the platform's asynchronous HTTP service.
//
// Design. A COsPlatHttp owns one multi handle for its whole life; Run drives
// one easy handle on it from the calling thread: perform, then poll the
// transfer's sockets together with the multi handle's wake-up pipe. Cancel,
// from any thread, raises a flag and wakes that poll (curl_multi_wakeup), so
// a cancel ends the exchange within one turn of the loop, whatever phase it
// is in (resolve, connect, TLS, send, receive).
//
// Time-out. The time-out is an idle limit per phase: the exchange fails when
// nothing moved (no byte sent or received, no connection made) for that long.
// It is measured against the platform clock and shortened by the sleep
// divisor of os_platclock.h, so that tests need not sit through it.
//
// What goes out: the method as given, the caller's header lines, the user
// agent and, with a body, its Content-Length. libcurl's own extras (Accept,
// Content-Type of a form, Expect: 100-continue) are suppressed unless a
// caller's line names them. No proxy, no redirect, no connection reuse, no
// content decoding; only the http and https schemes. TLS certificates are
// verified (peer and host name) unless the request turns that off.
//
// What comes back: every response header line (status lines of interim and
// final responses included, line ends stripped) and the body, decoded from
// chunks, through the sink, as they arrive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum eosplathttpresult : int32_t
{
    OS_PLATHTTP_OK = 0,        // the whole response arrived
    OS_PLATHTTP_CANCELLED = 1, // Cancel ended it
    OS_PLATHTTP_TIMEDOUT = 2,  // nothing moved for the time-out
    OS_PLATHTTP_FAILED = 3,    // resolve, connect, TLS, send or receive failed
    OS_PLATHTTP_REFUSED = 4,   // the sink refused a header line or body bytes
    OS_PLATHTTP_SETUP = 5,     // the library could not be set up for the request
};

// Receives the response while Run runs, on Run's thread. Returning false
// ends the exchange with OS_PLATHTTP_REFUSED.
class COsPlatHttpSink
{
public:
    virtual bool HttpHeaderLine(const char* a_pchLine, size_t a_sizetLine) = 0;
    virtual bool HttpBody(const void* a_pvData, size_t a_sizetData) = 0;

protected:
    ~COsPlatHttpSink() = default;
};

struct OsPlatHttpRequest
{
    const char* szUrl = nullptr;           // "http://host:port/path" or "https://..."
    const char* szMethod = nullptr;        // sent as it is
    const void* pvBody = nullptr;          // may be null with length 0
    size_t sizetBody = 0;
    const char* const* pszHeaders = nullptr; // extra "Name: value" lines, ended by null
    const char* szUserAgent = nullptr;
    uint32_t u32TimeoutMs = 0;             // idle limit per phase (see above)
    bool blVerifyPeer = true;              // check the server's certificate and name
};

class COsPlatHttp
{
public:
    COsPlatHttp();
    ~COsPlatHttp();
    COsPlatHttp(const COsPlatHttp&) = delete;
    COsPlatHttp& operator=(const COsPlatHttp&) = delete;

    // Runs one exchange to its end. One Run at a time per object. On failure
    // a short reason (libcurl's words) is left in ErrorText.
    eosplathttpresult Run(const OsPlatHttpRequest& a_request, COsPlatHttpSink* a_psink);
    const char* ErrorText() const { return m_szError; }

    // Ends the running exchange, or the next one that has not yet called
    // ClearCancel. Any thread, while the object lives.
    void Cancel();
    // Forgets earlier cancels; the owner calls it before Run, under the same
    // lock as its Cancel calls, so that no cancel meant for this run is lost.
    void ClearCancel();

private:
    void* m_pvMulti;              // CURLM*, null when the library failed
    std::atomic<bool> m_blCancel; // set by Cancel, read by Run
    char m_szError[256];
};
