// The HTTP side of a socket: one request at a time to a scanner's web
// interface, its cancel from another thread, and the pure pieces it rests on
// (splitting the URL, reading a status line, refusing unsafe texts).
//
// Threads and locks. A socket holds its COsSocketHttp through a shared
// pointer (os_cossockethttp.cpp), so that a cancel on one thread keeps it
// alive while Close on another drops it. m_mutex guards every member below it. The requesting
// thread holds it only to check and mark the start and the end of its
// request; the transfer itself runs unlocked on that thread
// (COsPlatHttp::Run). HttpCancel takes it to set the stop flag and to wake
// the transfer, then waits on m_condvar (a bounded time) for the end.
// Close waits for the end without a bound before it frees the transfer
// object, which the waking transfer ends within one turn of its loop.
#pragma once

#include "os_types.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class COsPlatHttp;

// The response block handed to the caller holds this many body bytes, plus a
// terminating zero so that a body can be read as text.
constexpr size_t OS_HTTP_RESPONSE_SIZE = 0x200000;
// Every time-out is raised to at least this many milliseconds.
constexpr int32_t OS_HTTP_TIMEOUT_MIN = 5000;
// The longest URL and method taken.
constexpr size_t OS_HTTP_URL_MAX = 1024;
constexpr size_t OS_HTTP_METHOD_MAX = 16;

// The parts of a request URL.
struct OsHttpUrl
{
    bool blSecure;      // TLS
    char szHost[256];   // name or address; an IPv6 address keeps its brackets
    uint16_t u16Port;
    char szPath[OS_HTTP_URL_MAX + 1]; // from the first "/" on; empty when none
};

// Splits "[http://|https://]host[:port][/path]". The scheme (either case)
// decides TLS and the default port (80, 443); without a scheme the port
// decides: 443 is TLS, anything else clear text, default 80. The port is
// searched in the host part only, so a ":" in the path is left alone. The
// host is a name or IPv4 address (letters, digits, ".", "-", "_") or an IPv6
// address in brackets. False for anything else: an empty or malformed host,
// a port that is not 1 to 65535, a text too long.
bool OsHttpUrlSplit(const char* a_szUrl, OsHttpUrl* a_posurl);

// Writes "scheme://host:port/path" for the transfer; false when it does not fit.
bool OsHttpUrlCompose(const OsHttpUrl& a_osurl, char* a_szOut, size_t a_sizetOut);

// The status of a status line "HTTP/1.x NNN ..." (any minor version digit,
// three digits followed by a space or the end), or -1 for any other line.
int32_t OsHttpStatusFromLine(const char* a_pchLine, size_t a_sizetLine);

// True when the URL can go into a request line: 1 to OS_HTTP_URL_MAX bytes,
// no space, CR, LF or other control character.
bool OsHttpUrlIsClean(const char* a_szUrl);
// True when the method is a plain token of 1 to OS_HTTP_METHOD_MAX characters
// (letters, digits and the token signs of HTTP).
bool OsHttpMethodIsClean(const char* a_szMethod);

// The request engine behind COsSocket::HttpRequest and COsSocket::HttpCancel.
class COsSocketHttp
{
public:
    COsSocketHttp();
    ~COsSocketHttp();
    COsSocketHttp(const COsSocketHttp&) = delete;
    COsSocketHttp& operator=(const COsSocketHttp&) = delete;

    // One request (see COsSocket::HttpRequest). a_blDestroying is the
    // socket's destroying flag.
    EOSSTS Request(const char* a_szUrl, const char* a_szMethod, const void* a_pvBody, uint32_t a_u32Body,
                   char** a_pszResponse, uint32_t* a_pu32Response, int32_t a_i32TimeoutMs, int32_t* a_pi32Status,
                   bool a_blDestroying);
    // Stores the stop flag and ends the running request (see COsSocket::HttpCancel).
    void Cancel(uint8_t a_u8Stop);
    // The socket closes: cancel with the stop flag clear, wait for the
    // running request to end, free the transfer object. Later requests are
    // refused (8): a closing socket drops this object and makes a new one.
    void Close();
    // True while a request runs.
    bool Running();

private:
    std::mutex m_mutex;
    std::condition_variable m_condvar; // signalled when a request ends
    bool m_blRunning;                  // a request is between its start and its end
    bool m_blClosed;                   // Close has run
    uint8_t m_u8Stop;                  // set: every request ends with 7
    COsPlatHttp* m_posplathttp;        // made by the first request, kept until Close
};
