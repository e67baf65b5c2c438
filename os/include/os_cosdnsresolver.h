// Host names of network scanners to IPv4 address texts, before a connection
// is made: the name may already be an address, the scanner service's
// "net.list" may know it, or the DNS answers it.
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>

class COsDnsResolver
{
public:
    COsDnsResolver();
    ~COsDnsResolver();
    COsDnsResolver(const COsDnsResolver&) = delete;
    COsDnsResolver& operator=(const COsDnsResolver&) = delete;

    // 0 when an IPv4 address text was written, 1 otherwise (the output is
    // empty then). The net.list walk and the DNS query lock nothing but the
    // file while it is read.
    int32_t QueryA(const char* a_szHost, char* a_szAddress, size_t a_sizetAddress);

    bool m_blDnsQuery; // DNS queries are available
};

// The process-wide address conversions: family 2 (4 bytes) and 23 (16 bytes).
// The address as text into the output (the output, or null).
char* OsDnsAddressToString(int32_t a_i32Family, const void* a_pvAddress, char* a_szOut, size_t a_sizetOut);
// The text as an address: 1 on success, 0 otherwise.
int32_t OsDnsStringToAddress(int32_t a_i32Family, const char* a_szText, void* a_pvAddress);
