// A small SNTP client (RFC 4330) in place of the platform's time-service
// tool: one request over UDP, the server's clock read from the reply.
#pragma once

#include <cstdint>

// True when the text can name a time server: a host name or an IPv4 or IPv6
// address (letters, digits, ".", "-", ":"; not beginning with "-").
bool OsPlatSntpIsServerName(const char* a_szServer);

// Asks the server (port 123, or the test port) for its time and gives the
// server's current time in nanoseconds since 1970 (the local clock corrected
// by the measured offset). False on a bad name, no answer within the time-out
// or an answer that is not a valid server reply.
bool OsPlatSntpQuery(const char* a_szServer, int a_iTimeoutMs, int64_t* a_pi64UnixNs);

// Sends the requests to another UDP port (tests run their own responder); 0 restores 123.
void OsPlatSntpSetPortForTest(uint16_t a_u16Port);
