/*
 * Runs a small DNS responder in a Python child process on a loopback UDP port and points the
 * resolver's test hook at it. Start writes the script to the temporary folder, launches it and
 * learns the port from its first output line; the hook is set only once that port is known. The
 * destructor clears the hook again.
 */
#include "tqv_dnsserver.h"

#include "os_platdns.h"
#include "tqv_testenv.h"

#include <cstdlib>

namespace
{
// The server's names: "scan.test" answers a CNAME first and
// then the A record of its target, "plain.test" one A record, "cname.test"
// only a CNAME, anything else "no such name".
const char s_szServer[] = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print("port %d" % s.getsockname()[1], flush=True)
def name(n):
    return b"".join(bytes([len(p)]) + p.encode() for p in n.split(".")) + b"\0"
def rr(owner, rtype, rdata):
    return owner + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata
while True:
    q, peer = s.recvfrom(512)
    qid = q[:2]
    end = 12
    labels = []
    while q[end] != 0:
        labels.append(q[end + 1:end + 1 + q[end]].decode())
        end += q[end] + 1
    question = q[12:end + 5]
    qname = ".".join(labels).lower()
    answers = []
    if qname == "scan.test":
        answers = [rr(b"\xc0\x0c", 5, name("alias.test")), rr(name("alias.test"), 1, bytes([10, 1, 2, 3]))]
    elif qname == "plain.test":
        answers = [rr(b"\xc0\x0c", 1, bytes([10, 9, 8, 7]))]
    elif qname == "7.8.9.10.in-addr.arpa":
        answers = [rr(b"\xc0\x0c", 12, name("plain.test"))]
    elif qname == "cname.test":
        answers = [rr(b"\xc0\x0c", 5, name("elsewhere.test"))]
    rcode = 0 if answers else 3
    header = qid + struct.pack(">HHHHH", 0x8180 | rcode, 1, len(answers), 0, 0)
    s.sendto(header + question + b"".join(answers), peer)
)PY";

} // namespace

TqvDnsServer::TqvDnsServer() = default;

TqvDnsServer::~TqvDnsServer()
{
    // This body runs before the members are destroyed, so the hook is cleared first. The child
    // then goes before the folder holding its script, as members are destroyed in reverse order of
    // declaration.
    OsPlatDnsSetServerForTest(nullptr, 0);
}

bool TqvDnsServer::Start()
{
    TqvWriteFile(m_tempdir.Join("server.py"), s_szServer);
    m_pchild = std::make_unique<TqvChild>("/usr/bin/python3", std::vector<std::string>{m_tempdir.Join("server.py")},
                                          std::vector<std::string>{});
    // Waiting for the newline ensures that the whole number has arrived. From "port 53124" the
    // offset of 5 below skips "port " and leaves 53124.
    if (!m_pchild->WaitFor("\n", 30) || m_pchild->Output().rfind("port ", 0) != 0)
    {
        return false;
    }
    int iPort = std::atoi(m_pchild->Output().c_str() + 5);
    if (iPort <= 0)
    {
        return false;
    }
    OsPlatDnsSetServerForTest("127.0.0.1", static_cast<uint16_t>(iPort));
    return true;
}
