// A scripted web server for tests of HTTP clients: python3's http.server on
// 127.0.0.1 (a port the system chooses), in clear text or, given a
// certificate and key, over TLS. It runs as a child process that ends when
// the object goes (or when the test process dies: it watches its input).
//
// Paths it answers (any method):
//   /echo...       200, the request as received: the request line, the
//                  header lines "Name: value" in arrival order, an empty line,
//                  then the request body
//   /status/NNN    that status with the body "status NNN"
//   /http10        an HTTP/1.0 reply "203 Old Style", body "version one zero",
//                  ended by closing the connection
//   /chunked       200 with "hello, world" in two chunks
//   /size/N        200 with N bytes of the pattern byte i = i % 251
//   /slow          200 announcing 100,000 bytes, then one "x" every 20 ms
//                  (for at most 20 s, while the client stays)
//   /stall         200 announcing 10 bytes, then nothing (for at most 20 s,
//                  while the client stays)
//   /reset         200 announcing 1,000 bytes, 100 bytes "r", then a reset
//   anything else  200 with the body "hello"
//
// Use:
//   TqvHttpServer server;                      // or (strCert, strKey) for https
//   ASSERT_NE(server.Port(), 0);
//   std::string strUrl = server.Url("/echo");  // "http://127.0.0.1:PORT/echo"
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class TqvHttpServer
{
public:
    explicit TqvHttpServer(const std::string& a_strCertFile = std::string(),
                           const std::string& a_strKeyFile = std::string());
    ~TqvHttpServer();
    TqvHttpServer(const TqvHttpServer&) = delete;
    TqvHttpServer& operator=(const TqvHttpServer&) = delete;

    // The port it listens on; 0 when it did not start.
    uint16_t Port() const { return m_u16Port; }
    // "http://127.0.0.1:PORT" (or "https://...") followed by the path.
    std::string Url(const std::string& a_strPath) const;

private:
    pid_t m_pid;
    int m_iInput; // the child's standard input: closing it ends the child
    uint16_t m_u16Port;
    bool m_blTls;
};

// A python3 server script run as a child: the script's arguments follow
// "-c script"; an optional descriptor becomes the child's descriptor 3. The
// child prints its port as its first line and ends when its standard input
// closes. True when it started and told its port.
struct TqvPythonServer
{
    pid_t pid = -1;
    int iInput = -1; // the child's standard input: closing it ends the child
    uint16_t u16Port = 0;
};
bool TqvStartPythonServer(const std::string& a_strScript, const std::vector<std::string>& a_vstrArgs, int a_iFd3,
                          TqvPythonServer* a_ppythonserver);
// Ends the child (input closed, SIGTERM) and reaps it.
void TqvStopPythonServer(TqvPythonServer* a_ppythonserver);

// Writes a self-signed certificate for the address 127.0.0.1 (an EC key, one
// day) into the folder as "cert.pem" and "key.pem"; false when openssl failed.
bool TqvMakeSelfSignedCert(const std::string& a_strFolder);
