// A private network for one test: the calling thread moves into a new
// network namespace of its own, a second namespace ("tqvpeer<pid>") holds
// the peer, and a veth pair joins them with link-local addresses:
//   ours  tqv0  169.254.77.1/16  fe80::77:1/64
//   peer  tqv1  169.254.77.2/16  fe80::77:2/64
// Nothing of the machine's own interfaces is touched and nothing is sent
// anywhere else. The destructor stops the peer, deletes the peer namespace
// (which removes the veth pair) and moves the thread back.
//
// Needs root and the ip program: Up() answers false with the reason
// otherwise, and the test skips with it.
//
// The mDNS peer is python3-zeroconf inside the peer namespace, bound to the
// peer's address only. It reads commands on its standard input and answers
// one line each:
//   register NAME PORT [TTL]
//                        publishes NAME._scanner._tcp.local with a TXT
//                        record (mdl=TqvModel, sn=SN42, vid=0x1234,
//                        pid=00AB), records with that time-to-live when
//                        given, then "registered"
//   vanish               ends at once without a goodbye ("vanishing")
//   unregister           sends the goodbye (TTL 0), then "unregistered"
//   quit                 closes it
#pragma once

#include "os_platprocess.h"

#include <cstdint>
#include <string>
#include <vector>

class TqvNetns
{
public:
    TqvNetns() = default;
    ~TqvNetns();
    TqvNetns(const TqvNetns&) = delete;
    TqvNetns& operator=(const TqvNetns&) = delete;

    // Builds the network; false with the reason when it cannot.
    bool Up(std::string* a_pstrReason);
    // Runs ip in our namespace (or, with the flag, in the peer's): its exit code.
    int Ip(const std::vector<std::string>& a_vstrArgs, bool a_blPeer = false, std::string* a_pstrOutput = nullptr);
    // The interface index of tqv0.
    uint32_t Index() const { return m_u32Index; }

    // Starts the mDNS peer; false when python3-zeroconf is missing.
    bool PeerStart(std::string* a_pstrReason);
    // Sends the datagrams from the peer namespace to 224.0.0.251:5353, from
    // the given source address of the peer's link (no responder involved).
    bool PeerSend(const std::string& a_strSource, const std::vector<std::vector<uint8_t>>& a_vvu8);
    // The peer ends without a goodbye, as a scanner that loses power: true
    // when it ended.
    bool PeerVanish();
    // A UDP socket in the peer's namespace, bound to port 5353 and joined to
    // 224.0.0.251 on tqv1 (it sees what we send there): -1 on failure. The
    // caller closes it.
    int PeerMdnsSocket();
    // Sends a command and waits (bounded) for its answer line: true when it came.
    bool PeerCommand(const std::string& a_strCommand, const std::string& a_strAnswer, int a_iTimeoutMs);

private:
    bool ReadLine(std::string* a_pstrLine, int a_iTimeoutMs);

    int m_iNsSaved = -1;
    bool m_blMoved = false;
    std::string m_strPeer;
    uint32_t m_u32Index = 0;
    OsPlatChild m_child;
    bool m_blPeer = false;
    std::string m_strPending;
};
