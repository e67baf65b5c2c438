// A fake scanner web API for tests of the HTTP channel (python3's
// http.server in a child process): the settings ("api/config/settings"),
// the panel-button registration and its delete ("api/scanner/event" POST and
// DELETE) and the event long poll ("api/scanner/event?...&LP", answered by a
// queued event or 408 after its Timeout seconds). With the frames flag the
// same API is also answered on a stream socket that stands for the USB
// scanner's two bulk pipes: requests and replies as frames (u32 total
// length, type, three zero bytes, HTTP text; the reply carries the
// request's type and a "Status: " line).
//
// The test steers it over HTTP on the same port: queue an event, script the
// statuses of the next requests, replace the settings, inject raw bytes on
// the USB stream, and read every request received.
#pragma once

#include "os_cosusbhttp.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class TqvFakeScannerApi
{
public:
    // Listens on the IPv4 address and port (0: one the system chooses).
    explicit TqvFakeScannerApi(bool a_blFrames = false, const std::string& a_strAddress = "127.0.0.1",
                               uint16_t a_u16Port = 0);
    ~TqvFakeScannerApi();
    TqvFakeScannerApi(const TqvFakeScannerApi&) = delete;
    TqvFakeScannerApi& operator=(const TqvFakeScannerApi&) = delete;

    uint16_t Port() const { return m_u16Port; }
    // "127.0.0.1:PORT", the host text of a network device record.
    std::string Host() const { return m_strAddress + ":" + std::to_string(m_u16Port); }
    // The test's end of the USB stream (-1 without frames).
    int UsbFd() const { return m_iUsbFd; }

    // Queues an event text for the next long poll.
    bool PushEvent(const std::string& a_strJson);
    // The next requests "METHOD path" (path without its query) get these statuses first.
    bool Script(const std::string& a_strKey, const std::vector<int>& a_viStatuses);
    // Replaces the SystemStatus members (a JSON object text).
    bool SetSettings(const std::string& a_strJsonObject);
    // Writes the bytes as they are onto the USB stream.
    bool RawFrame(const std::string& a_strBytes);
    // Every request so far as [method, path, body] triples (a JSON array text).
    std::string Log();
    // Waits up to the time-out until a request whose "METHOD path" begins
    // with the prefix has arrived that many times.
    bool WaitFor(const std::string& a_strPrefix, int a_iCount, int a_iTimeoutMs);
    // Requests whose "METHOD path" begins with the prefix, with their bodies.
    std::vector<std::string> Bodies(const std::string& a_strPrefix);

private:
    std::string Control(const std::string& a_strName, const std::string& a_strBody);

    std::string m_strAddress;
    pid_t m_pid = -1;
    int m_iInput = -1;
    int m_iUsbFd = -1;
    uint16_t m_u16Port = 0;
};

// The USB pipes of the channel over the fake's stream socket; installed
// with OsUsbHttpSetPipesOpenForTest by TqvFakeScannerUsb.
class TqvFakeScannerUsb
{
public:
    explicit TqvFakeScannerUsb(int a_iFd);
    ~TqvFakeScannerUsb();
    TqvFakeScannerUsb(const TqvFakeScannerUsb&) = delete;
    TqvFakeScannerUsb& operator=(const TqvFakeScannerUsb&) = delete;
};
