// The fake network scanner of the tests (tqv_fakenetscanner.py) as a child
// process on loopback: its lock and data ports, and the control connection
// through which a test scripts it (see the script's head for the commands).
#pragma once

#include "tqv_child.h"
#include "tqv_devicelisttext.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TqvFakeNetScanner
{
public:
    TqvFakeNetScanner() = default;
    ~TqvFakeNetScanner();
    TqvFakeNetScanner(const TqvFakeNetScanner&) = delete;
    TqvFakeNetScanner& operator=(const TqvFakeNetScanner&) = delete;

    // Starts the script with its options ("--pipes", "bulkin,bulkout", ...)
    // and connects the control connection; false when either failed.
    bool Start(const std::vector<std::string>& a_vstrOptions = {});
    // The listening port of a pipe ("lockin", "lockout", "bulkin", ...); 0
    // when the scanner has no such pipe.
    int Port(const std::string& a_strPipe) const;
    // This scanner as an "ether" entry of a device list on loopback: the
    // model, ids and serial given, "<serial>._scanner._tcp.local" as its
    // mDNS name and this scanner's lock ports.
    TqvListDevice ListDevice(const std::string& a_strModel, uint32_t a_u32Vid, uint32_t a_u32Pid,
                             const std::string& a_strSerial) const;
    // Sends one control line and returns the answer line ("ok ..." or
    // "err ..."); "err io" when the control connection failed.
    std::string Command(const std::string& a_strLine);
    bool Ok(const std::string& a_strLine) { return Command(a_strLine).rfind("ok", 0) == 0; }
    // One counter of an answer like "ok count=3 bytes=9": the number after
    // "name="; -1 when absent.
    static long long Field(const std::string& a_strAnswer, const std::string& a_strName);
    // A 16-byte message header, little-endian, as the scanner's control
    // commands take it (hexadecimal).
    static std::string HeaderHex(uint32_t a_u32Total, uint16_t a_u16Version, uint16_t a_u16HeaderLength,
                                 uint32_t a_u32Reserved, uint32_t a_u32LockId);

private:
    std::unique_ptr<TqvChild> m_pchild;
    std::string m_strPorts;
    int m_iControl = -1;
    std::string m_strPending;
};

// A loopback port on which nothing listens: bound but not listening, so a
// connection to it is refused and no other program takes the port meanwhile.
class TqvClosedPort
{
public:
    TqvClosedPort();
    ~TqvClosedPort();
    TqvClosedPort(const TqvClosedPort&) = delete;
    TqvClosedPort& operator=(const TqvClosedPort&) = delete;

    int m_iPort = 0;

private:
    int m_iFd = -1;
};
