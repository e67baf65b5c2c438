/*
 * Plays a scanner's web API in a Python process that answers over HTTP and, in frames mode, also
 * over a socket pair carrying length-prefixed messages. Both ways share one state, so settings,
 * scripted statuses and queued events apply to either. TqvFakeScannerApi owns the process and the
 * test's socket end, and steers or inspects the script through requests to "/_control/" paths,
 * which stay out of the request log. TqvFakeScannerUsb plugs that socket into the USB-over-HTTP
 * layer through its open hook and a file-wide descriptor, so one fake is in force at a time.
 */
#include "tqv_fakescannerapi.h"

#include "tqv_httpserver.h"
#include "tqv_testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
// A request is logged first, then answered from the scripted statuses, and only then handled
// normally; a scripted status on a registration thus leaves the registration unchanged. An event
// poll waits for its Timeout, at least 0.2 seconds, and then answers 408. A frame's length counts
// its own 8 bytes, so 100 bytes of HTTP text are sent as 108. Each frame is answered on its own
// thread, so a waiting poll does not hold up later requests and replies can overtake each other.
// The process ends when its standard input or the frame socket is closed.
const char s_szFake[] = R"PY(
import http.server, json, os, select, socket, socketserver, struct, sys, threading, time, urllib.parse

class Api:
    """The scanner's web API: settings, the registration, the event long poll."""
    def __init__(self):
        self.lock = threading.Condition()
        self.settings = {"USB_HOST_CONNECTED": "1", "Vid": "0x04A9", "Pid": "0x1234", "SerialNum": "SN1",
                         "HostName": "fake", "UserMode": "SINGLE"}
        self.script = {}     # "METHOD path" -> statuses to answer first
        self.events = []     # event texts waiting for a poll
        self.log = []        # every request: [method, path, body]
        self.registered = False

    def scripted(self, method, path):
        key = method + " " + path.split("?")[0]
        with self.lock:
            statuses = self.script.get(key)
            if statuses:
                return statuses.pop(0)
        return None

    def handle(self, method, target, body):
        # target: the path with its query, without the scheme and host
        path = target.lstrip("/")
        with self.lock:
            self.log.append([method, path, body])
            self.lock.notify_all()
        status = self.scripted(method, path)
        if status is not None:
            return status, json.dumps({"status": status})
        base = path.split("?")[0]
        query = urllib.parse.parse_qs(path.split("?", 1)[1]) if "?" in path else {}
        if base == "api/config/settings" and method == "GET":
            with self.lock:
                return 200, json.dumps({"SystemStatus": self.settings})
        if base == "api/scanner/event" and method == "POST":
            try:
                json.loads(body)
            except ValueError:
                return 400, "{\"error\":\"bad json\"}"
            with self.lock:
                self.registered = True
            return 200, json.dumps({"Registered": {"EventSeqNum": "0"}})
        if base == "api/scanner/event" and method == "DELETE":
            with self.lock:
                was = self.registered
                self.registered = False
            return (200, "{}") if was else (404, "{}")
        if base == "api/scanner/event" and method == "GET":
            timeout = float(query.get("Timeout", ["1"])[0])
            deadline = time.monotonic() + max(timeout, 0.2)
            with self.lock:
                while not self.events:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return 408, "{}"
                    self.lock.wait(left)
                return 200, self.events.pop(0)
        return 404, "{}"

    def control(self, name, body):
        with self.lock:
            if name == "event":
                self.events.append(body)
                self.lock.notify_all()
            elif name == "script":
                for key, statuses in json.loads(body).items():
                    self.script.setdefault(key, []).extend(statuses)
            elif name == "settings":
                self.settings = json.loads(body)
            elif name == "log":
                return json.dumps(self.log)
            elif name == "registered":
                return "1" if self.registered else "0"
        return "ok"

api = Api()
frames_out = None
frames_lock = threading.Lock()

def frame_write(data):
    with frames_lock:
        frames_out.sendall(data)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def any_method(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if self.path.startswith("/_control/"):
            name = self.path[len("/_control/"):]
            if name == "rawframe":
                frame_write(bytes.fromhex(body))
                reply = "ok"
            else:
                reply = api.control(name, body)
            status = 200
        else:
            status, reply = api.handle(self.command, self.path, body)
        data = reply.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_DELETE = do_PUT = any_method

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

def frames_reader(sock):
    # Requests framed on the bulk pipes: u32 total length, type, 3 zero bytes, HTTP text.
    buf = b""
    while True:
        data = sock.recv(65536)
        if not data:
            os._exit(0)
        buf += data
        while len(buf) >= 8:
            total = struct.unpack("<I", buf[:4])[0]
            if len(buf) < total:
                break
            frame, buf = buf[:total], buf[total:]
            threading.Thread(target=frames_answer, args=(frame,), daemon=True).start()

def frames_answer(frame):
    ftype = frame[4:5]
    text = frame[8:].decode("utf-8", "replace")
    head, _, body = text.partition("\r\n\r\n")
    method, url = head.split(" ")[0], head.split(" ")[1]
    target = url.split("://", 1)[1] if "://" in url else url
    target = target[target.find("/"):] if "/" in target else "/"
    status, reply = api.handle(method, target, body)
    out = ("HTTP/1.1 %d X\r\nStatus: %d\r\nContent-Type: application/json\r\n\r\n%s" % (status, status, reply)).encode()
    frame_write(struct.pack("<I", len(out) + 8) + ftype + b"\0\0\0" + out)

server = Server((sys.argv[2], int(sys.argv[3])), Handler)
if sys.argv[1] == "frames":
    frames_out = socket.socket(fileno=3)
    threading.Thread(target=frames_reader, args=(frames_out,), daemon=True).start()
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
# Ends when the test closes our standard input (or dies).
while sys.stdin.read(1):
    pass
os._exit(0)
)PY";

// One request to the fake's control port; the reply body.
std::string HttpCall(const std::string& a_strAddress, uint16_t a_u16Port, const std::string& a_strMethod, const std::string& a_strPath,
                     const std::string& a_strBody)
{
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iFd < 0)
    {
        return std::string();
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(a_u16Port);
    inet_pton(AF_INET, a_strAddress.c_str(), &sin.sin_addr);
    std::string strReply;
    if (connect(iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0)
    {
        // With HTTP/1.0 the server closes the connection after its reply, and that end of stream
        // is what finishes the receive loop below. A kept-open connection would leave the loop
        // waiting.
        const std::string strRequest = a_strMethod + " " + a_strPath + " HTTP/1.0\r\nContent-Length: " +
                                       std::to_string(a_strBody.size()) + "\r\n\r\n" + a_strBody;
        if (send(iFd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(strRequest.size()))
        {
            char ach[4096];
            ssize_t ssz = 0;
            while ((ssz = recv(iFd, ach, sizeof(ach), 0)) > 0)
            {
                strReply.append(ach, static_cast<size_t>(ssz));
            }
        }
    }
    close(iFd);
    const size_t sizetBody = strReply.find("\r\n\r\n");
    // The status line is not examined; only the text behind the first blank line counts. A failed
    // connection or send leaves the reply empty and so returns an empty string, which callers
    // comparing with "ok" treat as failure.
    return sizetBody == std::string::npos ? std::string() : strReply.substr(sizetBody + 4);
}

// The channel's pipes over a stream socket.
class FdPipes final : public COsUsbHttpPipes
{
public:
    // The descriptor is borrowed: this class does not close it, so pipes can be opened and dropped
    // repeatedly over the same socket.
    explicit FdPipes(int a_iFd) : m_iFd(a_iFd) {}
    EOSSTS Write(const void* a_pvData, size_t a_sizetData, int32_t a_i32TimeoutMs) override
    {
        const char* pch = static_cast<const char*>(a_pvData);
        size_t sizetDone = 0;
        // A stream socket may accept only part of the data, so the loop goes on from sizetDone.
        // The timeout applies to each wait and starts anew after every partial send; it does not
        // bound the whole write.
        while (sizetDone < a_sizetData)
        {
            pollfd pfd{m_iFd, POLLOUT, 0};
            if (poll(&pfd, 1, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs) != 1)
            {
                return OS_STS_TIMEOUT;
            }
            const ssize_t ssz = send(m_iFd, pch + sizetDone, a_sizetData - sizetDone, MSG_NOSIGNAL);
            if (ssz <= 0)
            {
                return OS_STS_DISCONNECTED;
            }
            sizetDone += static_cast<size_t>(ssz);
        }
        return OS_STS_SUCCESS;
    }
    EOSSTS Read(void* a_pvBuffer, size_t a_sizetBuffer, size_t* a_psizetRead, int32_t a_i32TimeoutMs, int a_iStopFd,
                int a_iUpdateFd) override
    {
        *a_psizetRead = 0;
        // poll skips entries with a negative descriptor and reports no events for them, so a
        // caller without a stop or update descriptor can pass -1.
        pollfd apfd[3] = {{m_iFd, POLLIN, 0}, {a_iStopFd, POLLIN, 0}, {a_iUpdateFd, POLLIN, 0}};
        const int iReady = poll(apfd, 3, a_i32TimeoutMs < 0 ? -1 : a_i32TimeoutMs);
        if (iReady == 0)
        {
            return OS_STS_TIMEOUT;
        }
        if (iReady < 0)
        {
            return OS_STS_FAILURE;
        }
        // Stop is looked at before update, and update before data. When several are ready at once,
        // the data stays in the socket for a later Read.
        if (a_iStopFd >= 0 && (apfd[1].revents & POLLIN))
        {
            return OS_STS_CANCELLED;
        }
        if (a_iUpdateFd >= 0 && (apfd[2].revents & POLLIN))
        {
            uint64_t u64 = 0;
            // Reading takes the signal off the update descriptor; for an eventfd these eight bytes
            // are its whole counter. Without it the next Read would report the same update again.
            // The stop descriptor is not read and so stays signalled for later calls.
            [[maybe_unused]] ssize_t ssz = read(a_iUpdateFd, &u64, sizeof(u64));
            return OS_STS_UPDATE;
        }
        // The socket keeps no message boundaries: one call may return part of a frame or several
        // frames together, and the reader has to assemble them by their length. Zero bytes mean
        // that the script's end was closed.
        const ssize_t ssz = recv(m_iFd, a_pvBuffer, a_sizetBuffer, 0);
        if (ssz <= 0)
        {
            return OS_STS_DISCONNECTED;
        }
        *a_psizetRead = static_cast<size_t>(ssz);
        return OS_STS_SUCCESS;
    }

private:
    int m_iFd;
};

// The open hook has no argument for user data, so the descriptor reaches OpenFdPipes through this
// variable; -1 means that no fake is plugged in. Being atomic, it can be set and read on different
// threads.
std::atomic<int> s_iUsbFd{-1};

COsUsbHttpPipes* OpenFdPipes(const OsUsbFind*, uint8_t, uint8_t, std::string* a_pstrWhy)
{
    const int iFd = s_iUsbFd;
    if (iFd < 0)
    {
        *a_pstrWhy = "no fake scanner";
        return nullptr;
    }
    return new FdPipes(iFd);
}
} // namespace

TqvFakeScannerApi::TqvFakeScannerApi(bool a_blFrames, const std::string& a_strAddress, uint16_t a_u16Port)
    : m_strAddress(a_strAddress)
{
    int aiUsb[2] = {-1, -1};
    // Without frames no pair is made and both descriptors stay -1. If the pair cannot be made, no
    // process is started.
    if (a_blFrames && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aiUsb) != 0)
    {
        return;
    }
    TqvPythonServer pythonserver;
    // The script opens the passed end of the pair as descriptor 3. A requested port of 0 lets the
    // system choose one, and the script prints the port it really got.
    TqvStartPythonServer(s_szFake, {a_blFrames ? "frames" : "http", a_strAddress, std::to_string(a_u16Port)},
                         aiUsb[1], &pythonserver);
    if (a_blFrames)
    {
        // The child has its own copy of this end. Were ours kept open, the test's end would not
        // see the end of the stream when the script exits.
        close(aiUsb[1]);
        m_iUsbFd = aiUsb[0];
    }
    m_pid = pythonserver.pid;
    m_iInput = pythonserver.iInput;
    m_u16Port = pythonserver.u16Port;
}

TqvFakeScannerApi::~TqvFakeScannerApi()
{
    // The server record was local to the constructor, so it is rebuilt here from the members that
    // kept its values. The process is stopped before the socket is closed, because the script
    // would also exit on its own at the end of that stream.
    TqvPythonServer pythonserver{m_pid, m_iInput, m_u16Port};
    TqvStopPythonServer(&pythonserver);
    if (m_iUsbFd >= 0)
    {
        close(m_iUsbFd);
    }
}

std::string TqvFakeScannerApi::Control(const std::string& a_strName, const std::string& a_strBody)
{
    return HttpCall(m_strAddress, m_u16Port, "POST", "/_control/" + a_strName, a_strBody);
}

bool TqvFakeScannerApi::PushEvent(const std::string& a_strJson)
{
    // Each queued event answers exactly one poll, in the order pushed, with the text passed on
    // unchanged. An event pushed while nobody polls waits for the next poll.
    return Control("event", a_strJson) == "ok";
}

bool TqvFakeScannerApi::Script(const std::string& a_strKey, const std::vector<int>& a_viStatuses)
{
    // The key is the method and the path without leading slash or query. Script("GET
    // api/config/settings", {503, 500}) sends {"GET api/config/settings":[503,500]}: the next two
    // such requests get 503 and 500, the third the normal answer. Further calls for the same key
    // add to the statuses still waiting.
    std::string str = "{\"" + a_strKey + "\":[";
    for (size_t i = 0; i < a_viStatuses.size(); ++i)
    {
        str += (i ? "," : "") + std::to_string(a_viStatuses[i]);
    }
    return Control("script", str + "]}") == "ok";
}

bool TqvFakeScannerApi::SetSettings(const std::string& a_strJsonObject)
{
    // The object replaces the script's settings as a whole; names left out of it are gone and do
    // not keep their old values.
    return Control("settings", a_strJsonObject) == "ok";
}

bool TqvFakeScannerApi::RawFrame(const std::string& a_strBytes)
{
    // The bytes travel in hexadecimal because the script decodes request bodies as UTF-8 and would
    // replace invalid sequences. They are sent on without an added header, so the caller supplies
    // the frame's 8 bytes itself. This needs an object built with a_blFrames, as the script
    // otherwise has no frame socket.
    static const char s_achHex[] = "0123456789abcdef";
    std::string strHex;
    // The unsigned type matters: 0xff has to give the indexes 15 and 15, whereas a negative char
    // shifted right would index before the table.
    for (unsigned char uch : a_strBytes)
    {
        strHex += s_achHex[uch >> 4];
        strHex += s_achHex[uch & 15];
    }
    return Control("rawframe", strHex) == "ok";
}

std::string TqvFakeScannerApi::Log()
{
    // The reply is a JSON array of [method, path, body] entries, oldest first, covering every
    // request since the start. Paths have no leading slash but keep their query.
    return Control("log", "");
}

std::vector<std::string> TqvFakeScannerApi::Bodies(const std::string& a_strPrefix)
{
    // The log as lines "METHOD path<TAB>body in hexadecimal" through python's own json module.
    const std::string strLog = Log();
    // Bodies are printed in hexadecimal so that tabs and newlines inside them cannot be taken for
    // the separators of this line format.
    TqvRunResult run = TqvRun("/usr/bin/python3",
                              {"-c",
                               "import json,sys\nfor m,p,b in json.loads(sys.argv[1]):\n"
                               "  print(m+' '+p+'\\t'+b.encode().hex())",
                               strLog},
                              {});
    std::vector<std::string> vstr;
    size_t sizetLine = 0;
    while (sizetLine < run.strOutput.size())
    {
        const size_t sizetEnd = run.strOutput.find('\n', sizetLine);
        const std::string strLine = run.strOutput.substr(sizetLine, sizetEnd - sizetLine);
        sizetLine = sizetEnd == std::string::npos ? run.strOutput.size() : sizetEnd + 1;
        const size_t sizetTab = strLine.find('\t');
        // The prefix is compared with "METHOD path", so "GET api/scanner/event" also finds polls
        // with a query behind it, and an empty prefix takes every request.
        if (sizetTab == std::string::npos || strLine.compare(0, a_strPrefix.size(), a_strPrefix) != 0)
        {
            continue;
        }
        std::string strBody;
        // Two digits make one byte: "6f6b" becomes "ok". A request without a body gives an empty
        // string, which is still added and so still counts for WaitFor.
        for (size_t i = sizetTab + 1; i + 1 < strLine.size(); i += 2)
        {
            strBody += static_cast<char>(std::strtol(strLine.substr(i, 2).c_str(), nullptr, 16));
        }
        vstr.push_back(strBody);
    }
    return vstr;
}

bool TqvFakeScannerApi::WaitFor(const std::string& a_strPrefix, int a_iCount, int a_iTimeoutMs)
{
    // The count covers the whole log and not just what arrives during the call: after one earlier
    // match, waiting for a new one takes a count of 2. The first check is made even with a timeout
    // of 0. The deadline is looked at only between rounds, each of which fetches the log and runs
    // Python, so the call can last somewhat longer than asked.
    const auto timepointEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_iTimeoutMs);
    do
    {
        if (static_cast<int>(Bodies(a_strPrefix).size()) >= a_iCount)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < timepointEnd);
    return false;
}

TqvFakeScannerUsb::TqvFakeScannerUsb(int a_iFd)
{
    // The descriptor is set before the hook, so an open through the hook already finds it. It
    // remains the caller's and has to stay open while this object lives.
    s_iUsbFd = a_iFd;
    OsUsbHttpSetPipesOpenForTest(OpenFdPipes);
}

TqvFakeScannerUsb::~TqvFakeScannerUsb()
{
    // The reverse order of the constructor: the hook goes first, then the descriptor is forgotten,
    // but not closed.
    OsUsbHttpSetPipesOpenForTest(nullptr);
    s_iUsbFd = -1;
}
