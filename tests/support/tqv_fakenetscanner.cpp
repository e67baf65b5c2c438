/*
 * Drives the Python scanner script over loopback TCP and also provides a port that refuses
 * connections. Start launches the script, keeps its announced ports as one searchable string and
 * connects the control socket; Port, ListDevice and Command work from that state and so need a
 * successful Start. Command sends one line and takes one line back, keeping surplus input in
 * m_strPending for the next call.
 */
#include "tqv_fakenetscanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

TqvClosedPort::TqvClosedPort()
{
    m_iFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t socklen = sizeof(sin);
    // The port in the address is still 0, so bind lets the system choose a free one and
    // getsockname reads it back. If a step fails, m_iPort stays 0.
    if (m_iFd >= 0 && bind(m_iFd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0 &&
        getsockname(m_iFd, reinterpret_cast<sockaddr*>(&sin), &socklen) == 0)
    {
        m_iPort = ntohs(sin.sin_port);
    }
}

TqvClosedPort::~TqvClosedPort()
{
    if (m_iFd >= 0)
    {
        close(m_iFd);
    }
}

TqvFakeNetScanner::~TqvFakeNetScanner()
{
    if (m_iControl >= 0)
    {
        close(m_iControl);
    }
}

bool TqvFakeNetScanner::Start(const std::vector<std::string>& a_vstrOptions)
{
    std::vector<std::string> vstrArgs{TQV_FAKENETSCANNER_PATH};
    vstrArgs.insert(vstrArgs.end(), a_vstrOptions.begin(), a_vstrOptions.end());
    m_pchild = std::make_unique<TqvChild>("/usr/bin/python3", vstrArgs, std::vector<std::string>{});
    if (!m_pchild->WaitFor("\n", 30))
    {
        return false;
    }
    const std::string& strOutput = m_pchild->Output();
    size_t sizetAt = strOutput.find("ports ");
    if (sizetAt == std::string::npos)
    {
        return false;
    }
    // Blanks on both sides let Port search for " name=" even for the first entry: "ports ctl=4001
    // lockin=4002" is kept as " ctl=4001 lockin=4002 ". The leading blank also stops a name from
    // matching the end of a longer one.
    m_strPorts = " " + strOutput.substr(sizetAt + 6, strOutput.find('\n', sizetAt) - sizetAt - 6) + " ";
    int iControl = Port("ctl");
    if (iControl <= 0)
    {
        return false;
    }
    m_iControl = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sockaddrin{};
    sockaddrin.sin_family = AF_INET;
    sockaddrin.sin_port = htons(static_cast<uint16_t>(iControl));
    sockaddrin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return m_iControl >= 0 &&
           connect(m_iControl, reinterpret_cast<sockaddr*>(&sockaddrin), sizeof(sockaddrin)) == 0;
}

int TqvFakeNetScanner::Port(const std::string& a_strPipe) const
{
    size_t sizetAt = m_strPorts.find(" " + a_strPipe + "=");
    // The 2 covers the blank and the equals sign: " ctl=" found at 0 puts the number at 0 + 3 + 2
    // = 5.
    return sizetAt == std::string::npos ? 0 : std::atoi(m_strPorts.c_str() + sizetAt + a_strPipe.size() + 2);
}

TqvListDevice TqvFakeNetScanner::ListDevice(const std::string& a_strModel, uint32_t a_u32Vid, uint32_t a_u32Pid,
                                             const std::string& a_strSerial) const
{
    TqvListDevice device("ether", "models", a_strModel, a_u32Vid, a_u32Pid);
    device.strSerial = a_strSerial;
    device.strIpv4 = "127.0.0.1";
    device.strMdnsname = a_strSerial + "._scanner._tcp.local";
    device.strLockPortOut = std::to_string(Port("lockout"));
    // TqvListDevice has no field for the inbound lock port, so it travels in strExtra. It is
    // therefore in the hand-built texts but not in the record.
    device.strExtra = "<lockportin>" + std::to_string(Port("lockin")) + "</lockportin>";
    return device;
}

std::string TqvFakeNetScanner::Command(const std::string& a_strLine)
{
    std::string strLine = a_strLine + "\n";
    // MSG_NOSIGNAL turns a closed connection into an error return, where a plain send would raise
    // SIGPIPE and could end the test program.
    if (m_iControl < 0 || send(m_iControl, strLine.data(), strLine.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(strLine.size()))
    {
        return "err io";
    }
    // The scanner answers every line; waits ("wait ... SECS") bound
    // themselves, so a minute is only the guard against a dead script.
    while (m_strPending.find('\n') == std::string::npos)
    {
        pollfd pollfdControl{m_iControl, POLLIN, 0};
        if (poll(&pollfdControl, 1, 60000) <= 0)
        {
            return "err io";
        }
        char ach[512];
        ssize_t sizet = recv(m_iControl, ach, sizeof(ach), 0);
        if (sizet <= 0)
        {
            return "err io";
        }
        m_strPending.append(ach, static_cast<size_t>(sizet));
    }
    size_t sizetEnd = m_strPending.find('\n');
    std::string strAnswer = m_strPending.substr(0, sizetEnd);
    // Only the answered line is removed; bytes received after it stay for the next call.
    m_strPending.erase(0, sizetEnd + 1);
    return strAnswer;
}

long long TqvFakeNetScanner::Field(const std::string& a_strAnswer, const std::string& a_strName)
{
    // The added blank lets a name at the very start match, and it shifts positions by one. The
    // position found is thus that of the name in the original answer: in "ok count=3", "count" is
    // at 3 and its number at 3 + 5 + 1 = 9.
    size_t sizetAt = (" " + a_strAnswer).find(" " + a_strName + "=");
    return sizetAt == std::string::npos ? -1 : std::atoll(a_strAnswer.c_str() + sizetAt + a_strName.size() + 1);
}

std::string TqvFakeNetScanner::HeaderHex(uint32_t a_u32Total, uint16_t a_u16Version, uint16_t a_u16HeaderLength,
                                         uint32_t a_u32Reserved, uint32_t a_u32LockId)
{
    // The version fills the low half of the second word and the header length the high half.
    // Version 1 with length 16 gives 0x00100001, written low byte first as "01001000".
    const uint32_t au32Words[] = {a_u32Total, static_cast<uint32_t>(a_u16Version) | (a_u16HeaderLength << 16u),
                                  a_u32Reserved, a_u32LockId};
    std::string strHex;
    char ach[3];
    for (uint32_t u32Word : au32Words)
    {
        for (int iByte = 0; iByte < 4; ++iByte)
        {
            std::snprintf(ach, sizeof(ach), "%02x", (u32Word >> (8 * iByte)) & 0xffu);
            strHex += ach;
        }
    }
    return strHex;
}
