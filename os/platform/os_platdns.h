// Address texts and DNS address queries in place of the Windows socket and
// DNS libraries: inet_ntop/inet_pton, and an A query through the system's
// resolver library (libresolv) whose answer is read record by record.
#pragma once

#include <cstddef>
#include <cstdint>

// Address families as the device layer counts them.
constexpr int32_t OS_PLAT_AF_INET = 2;
constexpr int32_t OS_PLAT_AF_INET6 = 23;

// The address (4 or 16 bytes in network order) as text; false for another
// family or when the text does not fit.
bool OsPlatAddressToString(int32_t a_i32Family, const void* a_pvAddress, char* a_szOut, size_t a_sizetOut);
// The text as an address (4 or 16 bytes); false when it is none.
bool OsPlatStringToAddress(int32_t a_i32Family, const char* a_szText, void* a_pvAddress);

// Asks the DNS for the host's A records and gives the address of the first
// record of type A in the answer (records of other types, such as a CNAME
// leading to it, are passed over). 0 on success, else the resolver's error
// (h_errno value) or -1 when the answer held no A record or was malformed.
int32_t OsPlatDnsQueryA(const char* a_szHost, uint8_t a_au8Address[4]);

// Sends the queries to this IPv4 server and port instead of the system's
// (tests run their own server on loopback; reverse names are then asked of
// it too); null restores the system's.
void OsPlatDnsSetServerForTest(const char* a_szIpv4, uint16_t a_u16Port);

// The name the system's name service gives the IPv4 address (a name is
// required, no numeric answer); false when there is none.
bool OsPlatDnsNameOfAddress(const char* a_szIpv4, char* a_szOut, size_t a_sizetOut);

// The same with the reason of a failure in the socket library's numbers:
// 0 found, OS_PLAT_DNS_TRYAGAIN when the name service failed for now (ask
// again), OS_PLAT_DNS_NONAME when there is no name.
constexpr int32_t OS_PLAT_DNS_TRYAGAIN = 11002;
constexpr int32_t OS_PLAT_DNS_NONAME = 11001;
int32_t OsPlatDnsNameOfAddressStatus(const char* a_szIpv4, char* a_szOut, size_t a_sizetOut);
