/*
 * Runs a Python web server as a child process and tells the test its port. The script travels on
 * the command line, and two pipes join the processes: the child reports its port on standard
 * output and takes the end of its standard input as the order to quit. The start and stop
 * functions serve any script that keeps to this; TqvHttpServer uses them for the script below and
 * holds the child from constructor to destructor. In that script each connection has its own
 * thread and is closed after one request.
 */
#include "tqv_httpserver.h"

#include "tqv_testenv.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace
{
// The server. Arguments: [certificate key]. Prints its port, then serves
// until its standard input ends.
const char s_szServer[] = R"PY(
import http.server, os, select, socket, socketserver, ssl, struct, sys, threading, time

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def send(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.raw(body)

    def wait_client_gone(self, seconds):
        # Returns when the client closes (or resets) or after the time.
        readable, _, _ = select.select([self.connection], [], [], seconds)
        if readable:
            try:
                self.connection.recv(1)
            except OSError:
                pass

    def any_method(self):
        self.close_connection = True
        path = self.path
        if path == "/refuse":
            # Closes without reading the body: the client's sends fail.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.connection.close()
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path.startswith("/echo"):
            head = self.requestline + "\n" + "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()) + "\n"
            self.send(200, head.encode("latin-1") + body)
        elif path.startswith("/status/"):
            self.send(int(path[8:]), ("status " + path[8:]).encode())
        elif path == "/http10":
            self.raw(b"HTTP/1.0 203 Old Style\r\nContent-Type: text/plain\r\n\r\nversion one zero")
        elif path == "/chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                     b"5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n")
        elif path.startswith("/size/"):
            size = int(path[6:])
            self.send(200, bytes(i % 251 for i in range(size)))
        elif path == "/slow":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n")
            for _ in range(1000):
                try:
                    self.raw(b"x")
                except OSError:
                    return
                time.sleep(0.02)
        elif path == "/stall":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n")
            self.wait_client_gone(20)
        elif path == "/reset":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + b"r" * 100)
            time.sleep(0.3)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.connection.close()
        else:
            self.send(200, b"hello")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = any_method

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass

server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
)PY";
} // namespace

// On false the structure may still hold an open input or a running child that never told its port,
// so the caller has to pass it to TqvStopPythonServer in either case.
bool TqvStartPythonServer(const std::string& a_strScript, const std::vector<std::string>& a_vstrArgs, int a_iFd3,
                          TqvPythonServer* a_ppythonserver)
{
    int aiIn[2];
    int aiOut[2];
    // Close-on-exec keeps these descriptors out of other children. One that inherited the write
    // end would hold the server's input open, and closing it here would no longer end the server.
    if (pipe2(aiIn, O_CLOEXEC) != 0)
    {
        return false;
    }
    if (pipe2(aiOut, O_CLOEXEC) != 0)
    {
        close(aiIn[0]);
        close(aiIn[1]);
        return false;
    }
    std::vector<std::string> vstrArgs{"/usr/bin/python3", "-c", a_strScript};
    vstrArgs.insert(vstrArgs.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    std::vector<char*> vszArgv;
    // The pointers refer to the strings inside vstrArgs, so the list must be complete before this
    // loop and stay unchanged until the spawn.
    for (std::string& str : vstrArgs)
    {
        vszArgv.push_back(str.data());
    }
    vszArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so 0 and 1 stay open in python while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, aiIn[0], 0);
    posix_spawn_file_actions_adddup2(&actions, aiOut[1], 1);
    if (a_iFd3 >= 0)
    {
        // Comes after the two pipe copies, since a pipe end may itself have the number 3 and would
        // be replaced here before it was copied.
        posix_spawn_file_actions_adddup2(&actions, a_iFd3, 3);
    }
    pid_t pid = -1;
    int iError = posix_spawn(&pid, vszArgv[0], &actions, nullptr, vszArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept the write end of the output pipe, a child
    // that died early would cause no end of file and the loop below would wait out its time-out.
    close(aiIn[0]);
    close(aiOut[1]);
    a_ppythonserver->iInput = aiIn[1];
    // posix_spawn returns the error number itself. The input end is already in the structure and
    // is closed by the stop function; the output end is still local and has to be closed here.
    if (iError != 0)
    {
        close(aiOut[0]);
        return false;
    }
    a_ppythonserver->pid = pid;
    // The first line is the port; python starts within a few seconds even
    // on a loaded machine.
    std::string strLine;
    struct pollfd pfd = {aiOut[0], POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole loop. An early exit of the child also
    // wakes poll; read then returns 0 and the loop ends without a port.
    while (strLine.find('\n') == std::string::npos && poll(&pfd, 1, 20000) == 1)
    {
        char achBuffer[64];
        ssize_t ssRead = read(aiOut[0], achBuffer, sizeof(achBuffer));
        if (ssRead <= 0)
        {
            break;
        }
        strLine.append(achBuffer, static_cast<size_t>(ssRead));
    }
    // Nobody reads the child's output from here on, so a script that prints after its port line
    // gets a broken pipe.
    close(aiOut[0]);
    long lPort = strtol(strLine.c_str(), nullptr, 10);
    // Text that is empty or not a number gives 0, which means failure. The range is checked before
    // the cast because 65537 would otherwise turn into port 1.
    a_ppythonserver->u16Port = (lPort > 0 && lPort < 65536) ? static_cast<uint16_t>(lPort) : 0;
    return a_ppythonserver->u16Port != 0;
}

void TqvStopPythonServer(TqvPythonServer* a_ppythonserver)
{
    if (a_ppythonserver->iInput >= 0)
    {
        close(a_ppythonserver->iInput);
        a_ppythonserver->iInput = -1;
    }
    // The check matters beyond skipping work: kill with -1 would signal every process the user may
    // signal. Resetting the members makes a second call do nothing.
    if (a_ppythonserver->pid > 0)
    {
        kill(a_ppythonserver->pid, SIGTERM);
        int iStatus = 0;
        // Without this wait the ended child would remain as a zombie and still count in
        // TqvChildProcesses.
        waitpid(a_ppythonserver->pid, &iStatus, 0);
        a_ppythonserver->pid = -1;
    }
}

TqvHttpServer::TqvHttpServer(const std::string& a_strCertFile, const std::string& a_strKeyFile)
    : m_pid(-1), m_iInput(-1), m_u16Port(0), m_blTls(!a_strCertFile.empty())
{
    std::vector<std::string> vstrArgs;
    if (m_blTls)
    {
        // The script chooses TLS by its argument count: python sets sys.argv to "-c", certificate
        // and key, which is 3 and passes its test for more than 2. Without a certificate it is 1
        // and the server speaks clear text.
        vstrArgs.push_back(a_strCertFile);
        vstrArgs.push_back(a_strKeyFile);
    }
    TqvPythonServer pythonserver;
    // The result is not needed: a failed start shows as port 0, and whatever was opened is taken
    // over below so that the destructor can release it.
    TqvStartPythonServer(s_szServer, vstrArgs, -1, &pythonserver);
    m_pid = pythonserver.pid;
    m_iInput = pythonserver.iInput;
    m_u16Port = pythonserver.u16Port;
}

TqvHttpServer::~TqvHttpServer()
{
    TqvPythonServer pythonserver{m_pid, m_iInput, m_u16Port};
    TqvStopPythonServer(&pythonserver);
}

std::string TqvHttpServer::Url(const std::string& a_strPath) const
{
    // Uses the numeric address because the script binds to it and the certificate from
    // TqvMakeSelfSignedCert names it; "localhost" would not match that certificate.
    return std::string(m_blTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_u16Port) + a_strPath;
}

bool TqvMakeSelfSignedCert(const std::string& a_strFolder)
{
    // The key is written without a passphrase (-nodes), so the server can load it with nobody
    // there to type one. The address also stands as a subjectAltName, since modern TLS clients
    // compare an IP address with that entry and not with the CN.
    TqvRunResult result = TqvRun("/usr/bin/openssl",
                                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", a_strFolder + "/key.pem", "-out", a_strFolder + "/cert.pem", "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                 {});
    return result.iExitCode == 0;
}
