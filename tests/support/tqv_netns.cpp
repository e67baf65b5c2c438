// The private test network and its mDNS peer (see the header).
#include "tqv_netns.h"

#include "os_platclock.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace
{
// The peer reads one command per line from its input. The answers are flushed at once and have to
// stay exactly as they are, because PeerCommand compares whole lines. "register" takes a name, a
// port and optionally one TTL used for all records. "vanish" leaves through os._exit, so the
// service is never unregistered and no goodbye goes out, while "quit" or the end of input closes
// Zeroconf in order.
const char s_szPeerScript[] = R"PY(
import os, socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=['169.254.77.2'], ip_version=IPVersion.V4Only)
info = None
print('ready', flush=True)
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    if words[0] == 'register':
        ttl = {}
        if len(words) > 3:
            ttl = {'host_ttl': int(words[3]), 'other_ttl': int(words[3])}
        info = ServiceInfo('_scanner._tcp.local.', words[1] + '._scanner._tcp.local.',
                           addresses=[socket.inet_aton('169.254.77.2')], port=int(words[2]),
                           properties={'mdl': 'TqvModel', 'sn': 'SN42', 'vid': '0x1234', 'pid': '00AB'},
                           server=words[1].lower() + '.local.', **ttl)
        zc.register_service(info)
        print('registered', flush=True)
    elif words[0] == 'vanish':
        print('vanishing', flush=True)
        os._exit(0)
    elif words[0] == 'unregister':
        zc.unregister_service(info)
        print('unregistered', flush=True)
    elif words[0] == 'quit':
        break
zc.close()
)PY";

// The first argument is the source address, used both for the bind and as the multicast interface;
// each further argument is one datagram in hex. Port 0 lets the kernel choose the source port, so
// the datagrams normally do not come from 5353.
const char s_szSendScript[] = R"PY(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.bind((sys.argv[1], 0))
for text in sys.argv[2:]:
    s.sendto(bytes.fromhex(text), ('224.0.0.251', 5353))
)PY";

// The complete environment handed to the child programs, so that their messages stay untranslated
// whatever the locale of the test run.
const std::vector<std::string> s_vstrEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};

// Returns the exit code, or -1 when the program is not found or could not be run, so callers only
// need to compare with 0.
int Run(const std::vector<std::string>& a_vstrArgv, std::string* a_pstrOutput)
{
    std::string strPath;
    if (!OsPlatProcessResolve(a_vstrArgv[0].c_str(), &strPath))
    {
        return -1;
    }
    std::string strOutput;
    int iExit = -1;
    if (!OsPlatProcessRun(strPath.c_str(), a_vstrArgv, s_vstrEnv, &iExit, a_pstrOutput ? a_pstrOutput : &strOutput,
                          20000))
    {
        return -1;
    }
    return iExit;
}
} // namespace

// Undoes Up and PeerStart in reverse, and copes with an Up that stopped halfway, since each step
// has its own mark. The peer ends first because it runs in the namespace deleted next. It must run
// on the thread that called Up, because setns moves only the calling thread.
TqvNetns::~TqvNetns()
{
    if (m_blPeer)
    {
        PeerCommand("quit", "", 0);
        if (!OsPlatProcessWaitEnd(m_child, 3000))
        {
            // A peer that ignores "quit" is killed, then waited for again so that it has ended
            // before it is reaped.
            kill(m_child.pid, SIGKILL);
            OsPlatProcessWaitEnd(m_child, -1);
        }
        OsPlatProcessReap(&m_child);
        OsPlatProcessClosePipes(&m_child);
    }
    if (!m_strPeer.empty())
    {
        Run({"ip", "netns", "del", m_strPeer}, nullptr);
    }
    if (m_blMoved)
    {
        setns(m_iNsSaved, CLONE_NEWNET);
    }
    if (m_iNsSaved >= 0)
    {
        close(m_iNsSaved);
    }
}

// Moves the calling thread into a new network namespace and links it by a veth pair to a second,
// named one for the peer. Threads and programs started from this thread afterwards inherit the new
// namespace; threads already running stay in the old one. On failure the steps done so far remain
// for the destructor to undo.
bool TqvNetns::Up(std::string* a_pstrReason)
{
    if (geteuid() != 0)
    {
        *a_pstrReason = "network namespaces need root";
        return false;
    }
    std::string strIp;
    if (!OsPlatProcessResolve("ip", &strIp))
    {
        *a_pstrReason = "the ip program (iproute2) is not installed";
        return false;
    }
    // Opened before unshare, since afterwards the same path names the new namespace. It has to be
    // thread-self: /proc/self would show the main thread's namespace.
    m_iNsSaved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_iNsSaved < 0 || unshare(CLONE_NEWNET) != 0)
    {
        *a_pstrReason = "no new network namespace could be made";
        return false;
    }
    m_blMoved = true;
    // Process 4321 gets "tqvpeer4321", so test programs running side by side do not collide.
    const std::string strPeer = "tqvpeer" + std::to_string(getpid());
    if (Ip({"netns", "add", strPeer}) != 0)
    {
        *a_pstrReason = "ip netns add failed";
        return false;
    }
    // Kept only after the add succeeded, so the destructor never deletes a namespace this object
    // did not make.
    m_strPeer = strPeer;
    // The order matters: tqv1 moves to the peer before it gets addresses, as a move would drop
    // them. With addrgenmode none set before the link goes up, the kernel adds no link-local
    // address of its own and fe80::77:1 stays the only one; nodad makes it usable without waiting
    // for duplicate detection.
    const std::vector<std::vector<std::string>> vvstrOurs = {
        {"link", "add", "tqv0", "type", "veth", "peer", "name", "tqv1"},
        {"link", "set", "tqv1", "netns", strPeer},
        {"link", "set", "tqv0", "addrgenmode", "none"},
        {"addr", "add", "169.254.77.1/16", "dev", "tqv0"},
        {"-6", "addr", "add", "fe80::77:1/64", "dev", "tqv0", "nodad"},
        {"link", "set", "tqv0", "up"},
    };
    for (const auto& vstr : vvstrOurs)
    {
        if (Ip(vstr) != 0)
        {
            *a_pstrReason = "ip " + vstr[0] + " " + vstr[1] + " failed";
            return false;
        }
    }
    // The far end is now visible only inside the peer's namespace, so these commands run with
    // a_blPeer set.
    const std::vector<std::vector<std::string>> vvstrPeer = {
        {"link", "set", "tqv1", "addrgenmode", "none"},
        {"addr", "add", "169.254.77.2/16", "dev", "tqv1"},
        {"-6", "addr", "add", "fe80::77:2/64", "dev", "tqv1", "nodad"},
        {"link", "set", "tqv1", "up"},
    };
    for (const auto& vstr : vvstrPeer)
    {
        if (Ip(vstr, true) != 0)
        {
            *a_pstrReason = "ip -n " + strPeer + " " + vstr[0] + " failed";
            return false;
        }
    }
    // The link is running once both ends are up; wait for it (bounded).
    const int64_t i64Deadline = OsPlatMonotonicNs() + 5000000000LL;
    std::string strOutput;
    while (OsPlatMonotonicNs() < i64Deadline)
    {
        // LOWER_UP reports the carrier, which needs both ends up; a plain UP only says that this
        // end was switched on.
        if (Ip({"-o", "link", "show", "tqv0"}, false, &strOutput) == 0 &&
            strOutput.find("LOWER_UP") != std::string::npos)
        {
            break;
        }
        OsPlatSleepMs(20);
    }
    // The index comes from the kernel, not from the text of ip's output, which
    // may be partial or an error message while the link is still settling.
    m_u32Index = if_nametoindex("tqv0");
    // The loop also ends at its deadline, so the last output is looked at again to tell the two
    // cases apart. if_nametoindex gives 0 for a missing interface.
    if (strOutput.find("LOWER_UP") == std::string::npos || !m_u32Index)
    {
        *a_pstrReason = "the veth link did not come up";
        return false;
    }
    return true;
}

int TqvNetns::Ip(const std::vector<std::string>& a_vstrArgs, bool a_blPeer, std::string* a_pstrOutput)
{
    std::vector<std::string> vstrArgv{"ip"};
    if (a_blPeer)
    {
        // The option has to stand before the object: {"link", "set"} becomes "ip -n tqvpeer4321
        // link set". Without it the command acts on the namespace of the calling thread.
        vstrArgv.insert(vstrArgv.end(), {"-n", m_strPeer});
    }
    vstrArgv.insert(vstrArgv.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    return Run(vstrArgv, a_pstrOutput);
}

bool TqvNetns::PeerStart(std::string* a_pstrReason)
{
    // Debian's interpreter, which python3-zeroconf installs into (not
    // whichever python3 comes first in the caller's PATH).
    if (Run({"/usr/bin/python3", "-c", "import zeroconf"}, nullptr) != 0)
    {
        *a_pstrReason = "python3-zeroconf is not installed";
        return false;
    }
    std::string strIp;
    OsPlatProcessResolve("ip", &strIp);
    OsPlatChildStart start;
    // Points into strIp, which therefore has to live until the process has started.
    start.szProgram = strIp.c_str();
    // "ip netns exec" replaces itself with the interpreter, so the child's pid is the peer's own
    // and a kill reaches it.
    start.vstrArgv = {"ip", "netns", "exec", m_strPeer, "/usr/bin/python3", "-u", "-c", s_szPeerScript};
    start.vstrEnv = s_vstrEnv;
    start.blStdio = true;
    if (!OsPlatProcessStart(start, &m_child))
    {
        *a_pstrReason = "the peer did not start";
        return false;
    }
    // Set before the wait for "ready", so that the destructor also ends a peer that started but
    // never got that far.
    m_blPeer = true;
    std::string strLine;
    if (!ReadLine(&strLine, 20000) || strLine != "ready")
    {
        *a_pstrReason = "the peer did not get ready: " + strLine;
        return false;
    }
    return true;
}

// Sends through a short-lived process of its own, so it needs Up but not PeerStart. The source has
// to be an IPv4 address of the peer's namespace, because the script binds to it.
bool TqvNetns::PeerSend(const std::string& a_strSource, const std::vector<std::vector<uint8_t>>& a_vvu8)
{
    std::vector<std::string> vstrArgv = {"ip", "netns", "exec", m_strPeer, "/usr/bin/python3", "-c", s_szSendScript,
                                         a_strSource};
    for (const std::vector<uint8_t>& vu8 : a_vvu8)
    {
        static const char s_achHex[] = "0123456789abcdef";
        std::string strHex;
        for (uint8_t u8 : vu8)
        {
            // High half first, two digits per byte: 0x84 becomes "84", 0x07 becomes "07".
            strHex += s_achHex[u8 >> 4];
            strHex += s_achHex[u8 & 0xF];
        }
        vstrArgv.push_back(strHex);
    }
    return Run(vstrArgv, nullptr) == 0;
}

bool TqvNetns::PeerCommand(const std::string& a_strCommand, const std::string& a_strAnswer, int a_iTimeoutMs)
{
    const std::string strLine = a_strCommand + "\n";
    if (write(m_child.iFdIn, strLine.data(), strLine.size()) != static_cast<ssize_t>(strLine.size()))
    {
        return false;
    }
    // With no answer expected, success only means that the command was written; the destructor
    // sends "quit" this way.
    if (a_strAnswer.empty())
    {
        return true;
    }
    std::string strAnswer;
    return ReadLine(&strAnswer, a_iTimeoutMs) && strAnswer == a_strAnswer;
}

// Ends the peer without a goodbye, as a scanner that loses power would. The answer comes before
// the exit, so the end of the process is awaited separately; false also when it had to be killed.
bool TqvNetns::PeerVanish()
{
    if (!m_blPeer || !PeerCommand("vanish", "vanishing", 20000))
    {
        return false;
    }
    const bool blEnded = OsPlatProcessWaitEnd(m_child, 20000);
    if (!blEnded)
    {
        kill(m_child.pid, SIGKILL);
        OsPlatProcessWaitEnd(m_child, -1);
    }
    OsPlatProcessReap(&m_child);
    OsPlatProcessClosePipes(&m_child);
    // The destructor must not send "quit" into the closed pipes, and a peer started later must not
    // find leftover output of this one.
    m_blPeer = false;
    m_strPending.clear();
    return blEnded;
}

// Returns a socket on the mDNS port that has joined the group on tqv1, or -1 when a step failed.
// The caller owns it and closes it.
int TqvNetns::PeerMdnsSocket()
{
    // The socket is made by a thread of its own that enters the peer's
    // namespace; a socket keeps its namespace, the caller's thread stays.
    int iFd = -1;
    std::thread thread([&]() {
        const std::string strPath = "/var/run/netns/" + m_strPeer;
        int iNs = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (iNs < 0 || setns(iNs, CLONE_NEWNET) != 0)
        {
            if (iNs >= 0)
            {
                close(iNs);
            }
            return;
        }
        // The thread stays in the namespace without the descriptor.
        close(iNs);
        int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int iOn = 1;
        // The peer's Zeroconf may hold port 5353 in the same namespace; both options let the two
        // sockets share it.
        setsockopt(iSocket, SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof(iOn));
        setsockopt(iSocket, SOL_SOCKET, SO_REUSEPORT, &iOn, sizeof(iOn));
        sockaddr_in sockaddrin = {};
        sockaddrin.sin_family = AF_INET;
        sockaddrin.sin_port = htons(5353);
        ip_mreqn ipmreqn = {};
        inet_pton(AF_INET, "224.0.0.251", &ipmreqn.imr_multiaddr);
        // Looked up on this thread because tqv1 exists only in the peer's namespace.
        ipmreqn.imr_ifindex = static_cast<int>(if_nametoindex("tqv1"));
        if (iSocket < 0 || bind(iSocket, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin)) != 0 ||
            setsockopt(iSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &ipmreqn, sizeof(ipmreqn)) != 0)
        {
            if (iSocket >= 0)
            {
                close(iSocket);
            }
            return;
        }
        iFd = iSocket;
    });
    // The thread writes iFd and uses the captured locals by reference, so it must be over before
    // iFd is read.
    thread.join();
    return iFd;
}

// Takes one line from the peer, without its newline. A read may bring part of a line or several:
// after "registered\nabc" the call returns "registered" and "abc" waits in m_strPending. On a
// timeout or the end of output the unfinished text is handed out, which PeerStart puts into its
// reason.
bool TqvNetns::ReadLine(std::string* a_pstrLine, int a_iTimeoutMs)
{
    const int64_t i64Deadline = OsPlatMonotonicNs() + static_cast<int64_t>(a_iTimeoutMs) * 1000000;
    for (;;)
    {
        // Checked before the clock, so a line already received is returned even when no time is
        // left.
        const size_t sizetEnd = m_strPending.find('\n');
        if (sizetEnd != std::string::npos)
        {
            *a_pstrLine = m_strPending.substr(0, sizetEnd);
            m_strPending.erase(0, sizetEnd + 1);
            return true;
        }
        const int64_t i64Left = (i64Deadline - OsPlatMonotonicNs()) / 1000000;
        if (i64Left <= 0)
        {
            *a_pstrLine = m_strPending;
            return false;
        }
        // Both pipes are watched, since a peer blocked on a full error pipe would never write its
        // answer.
        pollfd apollfd[2] = {{m_child.iFdOut, POLLIN, 0}, {m_child.iFdErr, POLLIN, 0}};
        // After an interrupting signal both revents are still 0, so the loop just goes round again
        // with the time left.
        if (poll(apollfd, 2, static_cast<int>(i64Left)) < 0 && errno != EINTR)
        {
            return false;
        }
        char ach[4096];
        if (apollfd[1].revents)
        {
            // The peer's complaints go into the test's output.
            ssize_t ssize = read(m_child.iFdErr, ach, sizeof(ach));
            if (ssize > 0)
            {
                (void)!write(2, ach, static_cast<size_t>(ssize));
            }
        }
        if (apollfd[0].revents)
        {
            ssize_t ssize = read(m_child.iFdOut, ach, sizeof(ach));
            // 0 means the peer closed its output, usually because it ended, so no further line can
            // come.
            if (ssize <= 0)
            {
                *a_pstrLine = m_strPending;
                return false;
            }
            m_strPending.append(ach, static_cast<size_t>(ssize));
        }
    }
}
