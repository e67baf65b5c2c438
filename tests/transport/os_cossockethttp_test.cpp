// HTTP requests of a socket: the URL split, the status line and the text
// checks as tables, then whole requests against a python3 web server in
// clear text and over TLS: methods and headers, the status on every road,
// bodies of every shape, the size limit, cancel, stop flag, time-out.
#include "os_cossockethttpimpl.h"

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_platclock.h"

#include "tqv_httpserver.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace
{
TEST(SocketHttpUrl, SplitTakesTlsFromTheSchemeAndThePortFromTheHostPart)
{
    struct Case
    {
        const char* szUrl;
        bool blSecure;
        const char* szHost;
        uint16_t u16Port;
        const char* szPath;
    };
    const Case acase[] = {
        {"http://10.0.0.5:8443/api/x", false, "10.0.0.5", 8443, "/api/x"},
        {"https://10.0.0.5", true, "10.0.0.5", 443, ""},
        {"HTTPS://scanner.local:8443/p?q=1", true, "scanner.local", 8443, "/p?q=1"},
        {"http://10.0.0.5:443/", false, "10.0.0.5", 443, "/"},
        {"10.0.0.5:443/x", true, "10.0.0.5", 443, "/x"},
        {"10.0.0.5/x", false, "10.0.0.5", 80, "/x"},
        {"my_host:8080", false, "my_host", 8080, ""},
        {"http://10.0.0.5/a:99/b", false, "10.0.0.5", 80, "/a:99/b"},
        {"http://[::1]:8080/x", false, "[::1]", 8080, "/x"},
        {"https://[fe80::1]/", true, "[fe80::1]", 443, "/"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szUrl);
        // A fresh object for each row, so no field can pass on the strength of what an earlier row
        // left in it.
        OsHttpUrl osurl;
        ASSERT_TRUE(OsHttpUrlSplit(c.szUrl, &osurl));
        EXPECT_EQ(osurl.blSecure, c.blSecure);
        EXPECT_STREQ(osurl.szHost, c.szHost);
        EXPECT_EQ(osurl.u16Port, c.u16Port);
        EXPECT_STREQ(osurl.szPath, c.szPath);
    }
    OsHttpUrl osurl;
    // Composing writes the scheme from blSecure, not from the original text, so "HTTPS" comes back
    // in lower case.
    ASSERT_TRUE(OsHttpUrlSplit("HTTPS://scanner.local:8443/p", &osurl));
    char szOut[128];
    ASSERT_TRUE(OsHttpUrlCompose(osurl, szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "https://scanner.local:8443/p");
    // The composed text has 28 characters and a terminator. Ten bytes cannot hold it, and the call
    // must report that rather than hand back a shortened URL.
    EXPECT_FALSE(OsHttpUrlCompose(osurl, szOut, 10));
}

TEST(SocketHttpUrl, SplitRefusesWhatIsNotAHostAndPort)
{
    // Both long strings are named variables because the table below keeps only their c_str()
    // pointers. The second has a one-letter host and 1,029 characters in total, so it is refused
    // for what follows the host.
    const std::string strLongHost(256, 'a');
    const std::string strLongUrl = "http://h/" + std::string(1020, 'p');
    // Port 0 and port 65536 lie just outside the range 1 to 65535. An empty port, a user part, a
    // query or fragment with no slash before it, and brackets that are open, empty, badly filled
    // or followed by text are refused as well.
    const char* aszUrl[] = {
        "", "http://", "http://:80/x", "http://h:/x", "http://h:0", "http://h:65536", "http://h:123456",
        "http://h:12a/", "http://user@h/", "http://h?x=1", "http://h#f", "http://[::1", "http://[]/",
        "http://[zz::1]/", "http://[::1]x/", "http://h:8080:9/", strLongHost.c_str(), strLongUrl.c_str(),
    };
    for (const char* szUrl : aszUrl)
    {
        SCOPED_TRACE(szUrl);
        OsHttpUrl osurl;
        EXPECT_FALSE(OsHttpUrlSplit(szUrl, &osurl));
    }
    OsHttpUrl osurl;
    EXPECT_FALSE(OsHttpUrlSplit(nullptr, &osurl));
}

TEST(SocketHttpUrl, StatusComesFromAnyHttp1StatusLine)
{
    struct Case
    {
        const char* szLine;
        // -1 stands for "not a status line", which keeps it apart from every three-digit code.
        int32_t i32Status;
    };
    // The code must be three digits after a single space, followed by a space or the end: "404"
    // alone passes, "20", "2000" and "20x" do not. The minor version may be another digit, as in
    // 1.9, but "HTTP/2", lower case and leading text are refused.
    const Case acase[] = {
        {"HTTP/1.1 200 OK", 200},   {"HTTP/1.0 203 Old Style", 203}, {"HTTP/1.1 404", 404},
        {"HTTP/1.1 100 Continue", 100}, {"HTTP/1.9 599 x", 599},    {"HTTP/2 200", -1},
        {"HTTP/1.1 20 OK", -1},     {"HTTP/1.1 2000", -1},           {"HTTP/1.1 20x OK", -1},
        {"http/1.1 200 OK", -1},    {"X-HTTP/1.1 200", -1},          {"HTTP/1.x 200", -1},
        {"HTTP/1.1  200", -1},      {"Content-Length: 5", -1},       {"", -1},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szLine);
        EXPECT_EQ(OsHttpStatusFromLine(c.szLine, strlen(c.szLine)), c.i32Status);
    }
    // Only the given length counts: a status line cut after its code.
    EXPECT_EQ(OsHttpStatusFromLine("HTTP/1.1 301 Moved", 12), 301);
    // "HTTP/1.1 " takes 9 characters, so 12 include the whole code and 11 leave just "30", which
    // is no status.
    EXPECT_EQ(OsHttpStatusFromLine("HTTP/1.1 301", 11), -1);
}

TEST(SocketHttpUrl, UrlsAndMethodsThatCouldAddRequestLinesAreRefused)
{
    struct Case
    {
        // The same text goes through both checks, so each row also shows where the two rules
        // differ.
        const char* szText;
        bool blUrlClean;
        bool blMethodClean;
    };
    // The URL check looks at characters and length, not at the shape of a URL, which is why "GET"
    // passes it. The method check is narrower: it refuses a whole URL, and also the 18 letters of
    // the last row. A space or line break fails both, since either would end its part of the
    // request line early.
    const Case acase[] = {
        {"GET", true, true},
        {"M-SEARCH", true, true},
        {"http://10.0.0.5/api/scanner/event?PCID=1&LP", true, false},
        {"http://h/a b", false, false},
        {"http://h/a\r\nX-Injected: 1", false, false},
        {"GET\r\nX-Injected: 1", false, false},
        {"http://h/\n", false, false},
        {"http://h/\t", false, false},
        {"http://h/\x7f", false, false},
        {"", false, false},
        {"VERYLONGMETHODNAME", true, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szText);
        EXPECT_EQ(OsHttpUrlIsClean(c.szText), c.blUrlClean);
        EXPECT_EQ(OsHttpMethodIsClean(c.szText), c.blMethodClean);
    }
    EXPECT_TRUE(OsHttpUrlIsClean(("http://h/" + std::string(OS_HTTP_URL_MAX - 9, 'p')).c_str()));
    EXPECT_FALSE(OsHttpUrlIsClean(("http://h/" + std::string(OS_HTTP_URL_MAX - 8, 'p')).c_str()));
    EXPECT_FALSE(OsHttpUrlIsClean(nullptr));
    EXPECT_FALSE(OsHttpMethodIsClean(nullptr));
}

// Shortens the waits of the platform layer for the scope.
class ScopedSleepDivisor
{
public:
    // The divisor is set through a free function and so is not tied to one request object. The
    // destructor puts back 1, not the earlier value, so nested scopes would not restore the outer
    // divisor.
    explicit ScopedSleepDivisor(uint32_t a_u32Divisor) { OsPlatSleepSetDivisorForTest(a_u32Divisor); }
    ~ScopedSleepDivisor() { OsPlatSleepSetDivisorForTest(1); }
};

// One request's outcome, with the response block freed.
struct Reply
{
    EOSSTS eossts;
    int32_t i32Status;
    std::string strBody;
    // Tells an empty body from no body: "/size/0" succeeds with a block of length 0, while a
    // failed request gives no block. strBody is empty in both cases.
    bool blHadBlock;
};

// Makes one request and takes over the response block, so that the tests compare plain values and
// have nothing to free. With a_blWanted false both output pointers are null, which asks for the
// body to be dropped.
Reply Request(COsSocketHttp& a_oshttp, const std::string& a_strUrl, const char* a_szMethod = "GET",
              const std::string& a_strBody = std::string(), int32_t a_i32TimeoutMs = 10000, bool a_blWanted = true)
{
    // The outputs start with values no request would give. A failing request must itself set the
    // pointer to null and the length to 0; if it left the 1 in place, the code below would take it
    // for a block.
    char* pszResponse = reinterpret_cast<char*>(1);
    uint32_t u32Response = 99;
    Reply reply{OS_STS_FAILURE, -1, std::string(), false};
    reply.eossts = a_oshttp.Request(a_strUrl.c_str(), a_szMethod, a_strBody.empty() ? nullptr : a_strBody.data(),
                                    static_cast<uint32_t>(a_strBody.size()), a_blWanted ? &pszResponse : nullptr,
                                    a_blWanted ? &u32Response : nullptr, a_i32TimeoutMs, &reply.i32Status, false);
    if (a_blWanted && pszResponse)
    {
        reply.blHadBlock = true;
        reply.strBody.assign(pszResponse, u32Response);
        // The terminator lies behind the counted bytes, so u32Response does not include it and the
        // block is at least one byte longer.
        EXPECT_EQ(pszResponse[u32Response], '\0') << "the body is a text";
        // The response block belongs to the caller and goes back through OsMemFree, not free or
        // delete.
        OsMemFree(pszResponse, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1);
    }
    else if (a_blWanted)
    {
        EXPECT_EQ(u32Response, 0u);
    }
    return reply;
}

// The bytes "/size/N" is expected to send. The period of 251 does not divide the usual buffer
// sizes, so a lost or repeated piece shows: byte 4096 is 80 (4096 - 16 * 251), not 0 as at the
// start.
std::string Pattern(size_t a_sizet)
{
    std::string str(a_sizet, '\0');
    for (size_t sizet = 0; sizet < a_sizet; ++sizet)
    {
        str[sizet] = static_cast<char>(sizet % 251);
    }
    return str;
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort()
{
    // The zeroed sin_port lets the system choose a free port at bind. The number has to be read
    // before the close, and as there is no listen, connections to it are refused.
    int iFd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(iFd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
    socklen_t socklen = sizeof(sin);
    getsockname(iFd, reinterpret_cast<struct sockaddr*>(&sin), &socklen);
    close(iFd);
    return ntohs(sin.sin_port);
}

// "/echo" answers with the request as it arrived, so comparing the whole text also catches a
// header too many or in the wrong place.
TEST(SocketHttp, MethodsGoOutWithTheirHeadersAndNothingElse)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    COsSocketHttp oshttp;
    const std::string strHost = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\n";
    struct Case
    {
        const char* szMethod;
        std::string strBody;
        std::string strExpected;
    };
    // POST sends Content-Length even for an empty body, while GET and DELETE send none. The JSON
    // text is 9 bytes long. PUT gets a length but no content type, and DELETE alone gets an Accept
    // line.
    const Case acase[] = {
        {"GET", "", "GET /echo/a HTTP/1.1\n" + strHost + "User-Agent: TQV HttpRequest/1.0\n\n"},
        {"POST", "{\"key\":1}",
         "POST /echo/a HTTP/1.1\n" + strHost +
             "User-Agent: TQV HttpRequest/1.0\nContent-Type: application/json\nContent-Length: 9\n\n{\"key\":1}"},
        {"POST", "", "POST /echo/a HTTP/1.1\n" + strHost +
                         "User-Agent: TQV HttpRequest/1.0\nContent-Type: application/json\nContent-Length: 0\n\n"},
        {"DELETE", "",
         "DELETE /echo/a HTTP/1.1\n" + strHost + "User-Agent: TQV HttpRequest/1.0\nAccept: text/html, */*; q=0.01\n\n"},
        {"PUT", "abc", "PUT /echo/a HTTP/1.1\n" + strHost + "User-Agent: TQV HttpRequest/1.0\nContent-Length: 3\n\nabc"},
    };
    // One engine serves all rows in turn, so headers left over from a POST would show up in the
    // DELETE or PUT that follows.
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szMethod);
        Reply reply = Request(oshttp, server.Url("/echo/a"), c.szMethod, c.strBody);
        EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(reply.i32Status, 200);
        EXPECT_EQ(reply.strBody, c.strExpected);
    }
    // Without a scheme the port decides: clear text here.
    std::string strNoScheme = "127.0.0.1:" + std::to_string(server.Port()) + "/plain";
    Reply reply = Request(oshttp, strNoScheme);
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.strBody, "hello");
}

TEST(SocketHttp, EveryRoadGivesItsResultAndStatus)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    TqvLogCapture logcapture;
    COsSocketHttp oshttp;
    const std::string strClosed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    struct Case
    {
        std::string strUrl;
        const char* szMethod;
        EOSSTS eossts;
        // The status is kept when the body fails later: "/reset" and the oversized body both
        // report 200. It is 0 when no status line was received, as for the closed port or a
        // refused URL.
        int32_t i32Status;
        std::string strBody; // expected when the result is 0
        const char* szLog;   // a line that must be logged, or null
    };
    // The order matters for the "/reset" and "/chunked" rows. The size limit is inclusive: 2097152
    // bytes (2 * 1024 * 1024) arrive whole, one more fails. Port 99999 is above 65535, so that
    // request ends without a status.
    const Case acase[] = {
        {server.Url("/status/404"), "GET", OS_STS_SUCCESS, 404, "status 404", nullptr},
        {server.Url("/http10"), "GET", OS_STS_SUCCESS, 203, "version one zero", nullptr},
        // A reset in mid-body, then a whole body on the same socket: no
        // bytes of the broken one stay in front.
        {server.Url("/reset"), "GET", OS_STS_CANCELLED, 200, "", "failed in transfer"},
        {server.Url("/chunked"), "GET", OS_STS_SUCCESS, 200, "hello, world", nullptr},
        {server.Url("/size/0"), "GET", OS_STS_SUCCESS, 200, "", nullptr},
        {server.Url("/size/2097152"), "GET", OS_STS_SUCCESS, 200, Pattern(2097152), nullptr},
        {server.Url("/size/2097153"), "GET", OS_STS_FAILURE, 200, "", "larger than 2097152 bytes"},
        {strClosed, "GET", OS_STS_CANCELLED, 0, "", "failed in transfer"},
        {"http://127.0.0.1:99999/x", "GET", OS_STS_FAILURE, 0, "", "WinHttpConnect failed"},
        {server.Url("/echo x"), "GET", OS_STS_FAILURE, 0, "", "not plain text"},
        {server.Url("/echo\r\nX-Injected: 1"), "GET", OS_STS_FAILURE, 0, "", "not plain text"},
        {server.Url("/echo"), "GET\r\nX-Injected: 1", OS_STS_FAILURE, 0, "", "not plain text"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strUrl);
        // Without this, a line logged for an earlier row could satisfy the check of a later one.
        logcapture.Clear();
        Reply reply = Request(oshttp, c.strUrl, c.szMethod);
        EXPECT_EQ(reply.eossts, c.eossts);
        EXPECT_EQ(reply.i32Status, c.i32Status);
        EXPECT_EQ(reply.blHadBlock, c.eossts == OS_STS_SUCCESS);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size, not two megabytes of
        // text.
        EXPECT_TRUE(reply.strBody == c.strBody) << reply.strBody.size() << " bytes";
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        }
    }
    // A body nobody wants is read and dropped, whatever its size.
    Reply reply = Request(oshttp, server.Url("/size/3000000"), "GET", "", 10000, false);
    // 3,000,000 bytes is above the 2,097,152 limit that failed a row above; the limit does not
    // apply when the caller takes no body.
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.i32Status, 200);
    // A server that drops the connection under a large upload fails the
    // request; the process lives on (no SIGPIPE).
    reply = Request(oshttp, server.Url("/refuse"), "POST", std::string(16 * 1024 * 1024, 'u'));
    EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
    // The connection went while the body was still being sent, so there was no status to report.
    EXPECT_EQ(reply.i32Status, 0);
}

TEST(SocketHttp, TheTimeOutIsAtLeastFiveSecondsAndEndsAStalledBody)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    ScopedSleepDivisor divisor(10); // 5,000 ms last 500 ms
    COsSocketHttp oshttp;
    auto start = std::chrono::steady_clock::now();
    // The 100 ms are raised to 5,000, and the divisor makes that 500 ms of real time. Taken as
    // given, 100 ms would have ended after about 10.
    Reply reply = Request(oshttp, server.Url("/stall"), "GET", "", 100);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
    // The header came before the stall, so its status survives the time-out although the body is
    // lost.
    EXPECT_EQ(reply.i32Status, 200);
    EXPECT_FALSE(reply.blHadBlock);
    EXPECT_GE(elapsed, std::chrono::milliseconds(450)) << "a 100 ms time-out is raised to 5,000 ms";
    // Below the undivided 5,000 ms, so the test also notices if the divisor had no effect.
    EXPECT_LT(elapsed, std::chrono::milliseconds(4000));
}

TEST(SocketHttp, CancelFromAnotherThreadAndTheStopFlag)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    TqvLogCapture logcapture;
    COsSocketHttp oshttp;

    // A plain cancel ends the running request with 8.
    std::atomic<bool> blDone{false};
    // Cancels again and again because a plain cancel that finds no request running is not kept for
    // the next one; a single early call could be lost.
    std::thread threadCancel([&] {
        while (!blDone.load())
        {
            oshttp.Cancel(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = std::chrono::steady_clock::now();
    Reply reply = Request(oshttp, server.Url("/slow"));
    // Must come before the join, or the cancelling thread would loop forever.
    blDone.store(true);
    threadCancel.join();
    EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
    EXPECT_FALSE(reply.blHadBlock);
    // Half of the request's own 10,000 ms time-out, so it was the cancel that ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A second request while one runs is refused; the stop flag ends the
    // running one with 7 and every later one until it is cleared.
    EOSSTS eosstsSlow = OS_STS_SUCCESS;
    std::thread threadSlow([&] { eosstsSlow = Request(oshttp, server.Url("/slow")).eossts; });
    // Waits up to 5 seconds for the first request to be under way. Without it the second could
    // start first and the refusal would hit the wrong one.
    for (int i = 0; i < 1000 && !oshttp.Running(); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(oshttp.Running());
    EOSSTS eosstsSecond = Request(oshttp, server.Url("/echo")).eossts;
    EXPECT_EQ(eosstsSecond, OS_STS_CANCELLED);
    EXPECT_TRUE(logcapture.Contains("event>>> HttpRequest already running...")) << logcapture.Text();
    oshttp.Cancel(1);
    threadSlow.join();
    // Read after the join, which is what makes the plain variable fit to share between the
    // threads.
    EXPECT_EQ(eosstsSlow, OS_STS_DISCONNECTED);
    reply = Request(oshttp, server.Url("/echo"));
    EXPECT_EQ(reply.eossts, OS_STS_DISCONNECTED);
    // The flag stops the request before it gets any answer, hence status 0 even though the server
    // is up.
    EXPECT_EQ(reply.i32Status, 0);
    EXPECT_FALSE(reply.blHadBlock);
    // Cancel(0) also clears the stop flag, so the same engine works again.
    oshttp.Cancel(0);
    reply = Request(oshttp, server.Url("/chunked"));
    EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
    EXPECT_EQ(reply.strBody, "hello, world");
}

TEST(SocketHttp, CloseEndsTheRunningRequestBeforeItReturns)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    COsSocketHttp oshttp;
    // -1 means the request has not returned yet. It is atomic because the loop below reads it
    // while the other thread may be writing.
    std::atomic<int> iResult{-1};
    std::thread threadSlow([&] { iResult.store(Request(oshttp, server.Url("/slow")).eossts); });
    // Close until it met the request running: after that Close the request
    // has ended.
    for (int i = 0; i < 500 && iResult.load() == -1; ++i)
    {
        oshttp.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    threadSlow.join();
    // The result is the same if a Close came before the request began, because a closed engine
    // answers with 8 too.
    EXPECT_EQ(iResult.load(), OS_STS_CANCELLED);
    // A closed engine takes no more requests.
    Reply reply = Request(oshttp, server.Url("/chunked"));
    EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
    EXPECT_FALSE(reply.blHadBlock);
}

TEST(SocketHttp, OnlyTheFirstCloseCancels)
{
    TqvLogCapture logcapture(1);
    {
        // The inner scope destroys the engine before the log is read, so anything its destructor
        // logs is counted as well.
        COsSocketHttp oshttp;
        oshttp.Close();
        oshttp.Close();
    }
    std::string strLog = logcapture.Text();
    size_t sizetFirst = strLog.find("event>>> HttpCancel()");
    ASSERT_NE(sizetFirst, std::string::npos) << strLog;
    // Searching from one past the first hit finds a second cancel line if there is one.
    EXPECT_EQ(strLog.find("event>>> HttpCancel()", sizetFirst + 1), std::string::npos) << strLog;
}

// The same through the socket: HttpRequest, HttpCancel and Close.
EOSSTS SocketRequest(COsSocket& a_ossocket, const std::string& a_strUrl, std::string* a_pstrBody, int32_t* a_pi32Status)
{
    char* pszResponse = nullptr;
    uint32_t u32Response = 0;
    EOSSTS eossts =
        a_ossocket.HttpRequest(a_strUrl.c_str(), "GET", nullptr, 0, &pszResponse, &u32Response, 10000, 0, 0, a_pi32Status);
    // The tests reuse one string for several requests; clearing it keeps an earlier body from
    // passing as the result of a failed one.
    a_pstrBody->clear();
    if (pszResponse)
    {
        a_pstrBody->assign(pszResponse, u32Response);
        OsMemFree(pszResponse, __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1);
    }
    return eossts;
}

TEST(SocketHttp, ASocketRunsRequestsKeepsTheStopFlagAndClosesTheRunningOne)
{
    TqvHttpServer server;
    ASSERT_NE(server.Port(), 0);
    TqvLogCapture logcapture(1);
    COsSocket ossocket;
    std::string strBody;
    int32_t i32Status = -1;
    // A stop flag set before the first request holds for it.
    ossocket.HttpCancel(1);
    // The flag outlives the request it refused: only the HttpCancel(0) below lets the same URL
    // through.
    EXPECT_EQ(SocketRequest(ossocket, server.Url("/http10"), &strBody, &i32Status), OS_STS_DISCONNECTED);
    ossocket.HttpCancel(0);
    EXPECT_EQ(SocketRequest(ossocket, server.Url("/http10"), &strBody, &i32Status), OS_STS_SUCCESS);
    EXPECT_EQ(i32Status, 203);
    EXPECT_EQ(strBody, "version one zero");
    // The response's header lines are logged at debug level.
    EXPECT_TRUE(logcapture.Contains("event>>> header[0]: HTTP/1.0 203 Old Style")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("event>>> header[1]: Content-Type: text/plain")) << logcapture.Text();
    EXPECT_TRUE(logcapture.Contains("event>>> HttpCancel()")) << logcapture.Text();

    // Close ends a running request (8) before it returns, and the socket
    // makes requests again afterwards.
    std::atomic<int> iResult{-1};
    std::thread threadSlow([&] {
        std::string strSlow;
        int32_t i32SlowStatus = 0;
        iResult.store(SocketRequest(ossocket, server.Url("/slow"), &strSlow, &i32SlowStatus));
    });
    // Unlike the engine, the socket takes requests again after Close. A Close that comes too early
    // therefore does not stop the request, and the loop repeats it until one meets the request
    // running.
    for (int i = 0; i < 500 && iResult.load() == -1; ++i)
    {
        EXPECT_EQ(ossocket.Close(false), OS_STS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    threadSlow.join();
    EXPECT_EQ(iResult.load(), OS_STS_CANCELLED);
    EXPECT_EQ(SocketRequest(ossocket, server.Url("/chunked"), &strBody, &i32Status), OS_STS_SUCCESS);
    EXPECT_EQ(strBody, "hello, world");
    EXPECT_EQ(i32Status, 200);
}

TEST(SocketHttp, HttpsVerifiesTheCertificateUnlessTheItemTurnsItOff)
{
    TqvTempDir tempdir;
    ASSERT_TRUE(TqvMakeSelfSignedCert(tempdir.Path()));
    // Given a certificate and a key the server speaks TLS, and Url() then gives https addresses.
    // The files must exist by now, so the certificate is made first.
    TqvHttpServer server(tempdir.Join("cert.pem"), tempdir.Join("key.pem"));
    ASSERT_NE(server.Port(), 0);
    const std::string strPort = std::to_string(server.Port());
    // Set before OsServicesStart, so that the services start with the temporary directory as their
    // data directory.
    TqvScopedEnv appdata("TQV_APPDATADIR", tempdir.Path().c_str());
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    // The check is on by default, without any item having been set.
    EXPECT_STREQ(g_poscfg->GetByName("dsIdentity", "ForceHttpCertificateCheck"), "1");
    {
        // The inner scope ends the engine and the log capture before OsServicesStop below.
        TqvLogCapture logcapture;
        COsSocketHttp oshttp;
        // The self-signed certificate is refused by default.
        Reply reply = Request(oshttp, server.Url("/echo"));
        EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
        // The handshake fails before any HTTP is exchanged, so there is no status.
        EXPECT_EQ(reply.i32Status, 0);
        // The scheme decides, not the port: http:// to the TLS port is
        // clear text, which the server does not answer.
        reply = Request(oshttp, "http://127.0.0.1:" + strPort + "/echo");
        EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
        EXPECT_EQ(reply.i32Status, 0);
        EXPECT_FALSE(logcapture.Contains("certificate check off"));

        // The item is read for each request: the engine that refused the certificate above accepts
        // it from the next request on, with no restart.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEHTTPCERTIFICATECHECK, "0");
        reply = Request(oshttp, server.Url("/echo"), "POST", "{}");
        EXPECT_EQ(reply.eossts, OS_STS_SUCCESS);
        EXPECT_EQ(reply.i32Status, 200);
        EXPECT_NE(reply.strBody.find("Content-Type: application/json\n"), std::string::npos) << reply.strBody;
        EXPECT_TRUE(logcapture.Contains("event>>> certificate check off (ForceHttpCertificateCheck)...<" +
                                        server.Url("/echo") + ">"))
            << logcapture.Text();
        // A server that drops the connection under a large upload fails
        // the request; the process lives on (no SIGPIPE).
        const std::string strLarge(16 * 1024 * 1024, 'u');
        reply = Request(oshttp, server.Url("/refuse"), "POST", strLarge);
        EXPECT_EQ(reply.eossts, OS_STS_CANCELLED);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEHTTPCERTIFICATECHECK, "1");
        // Turning the check back on takes effect at once; the successful request made while it was
        // off does not carry over to this one.
        EXPECT_EQ(Request(oshttp, server.Url("/echo")).eossts, OS_STS_CANCELLED);
    }
    OsServicesStop();
}
} // namespace
