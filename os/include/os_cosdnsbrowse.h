// The output of the DNS-SD browse tools, line by line: the parsable lines of
// avahi-browse ("-p -r": "=" resolved, "-" gone, fields separated by ";")
// and the column lines of a dns-sd browser ("-B" browse, "-L" resolve, "-Q"
// address and TXT queries). Every line is outside input from the network:
// names are unescaped into plain bytes and then checked, and nothing of a
// line is ever cut to fit a field (a value that does not fit drops the line).
#pragma once

#include "os_cosdnsrecordmgr.h"

#include <cstddef>
#include <cstdint>

// Bytes of one queued output line, its terminator included.
constexpr uint32_t OS_DNSBROWSE_LINE = 1024;

// What a browse line says.
enum eosdnsbrowse : int32_t
{
    OS_DNSBROWSE_OTHER = 0,   // nothing of use (headers, "+" lines, malformed lines)
    OS_DNSBROWSE_ADD = 1,     // a service instance is there (resolved with avahi)
    OS_DNSBROWSE_REMOVE = 2,  // a service instance went
};

// One browse line, taken apart.
struct OsDnsBrowseLine
{
    int32_t eosdnsbrowse;
    char szInterface[32];     // avahi: the interface's name ("eth0", "enp3s0")
    int32_t lInterfaceIndex;  // dns-sd: the interface column (-1 when the line ends before it)
    char szProtocol[8];       // avahi: "IPv4" or "IPv6"
    char szInstance[256];     // the instance name, unescaped
    char szHost[256];         // avahi "=": the host (SRV target), without a final "."
    char szAddress[64];       // avahi "=": the address
    char szPort[16];          // avahi "=": the port, decimal 1..65535
    const char* pszTxt;       // avahi "=": the TXT field inside the parsed line (null otherwise)
};

// An avahi-browse "-p" line (a final line feed and carriage return allowed)
// for the service type (e.g. "_scanner._tcp") in the "local" domain. Lines of
// another type or domain, with a name that fails the checks below, or with a
// value that does not fit give OS_DNSBROWSE_OTHER. The TXT pointer points
// into the line, which must outlive the result.
int32_t OsDnsBrowseParseAvahi(const char* a_szLine, const char* a_szServiceType, OsDnsBrowseLine* a_posdnsbrowseline);

// A dns-sd browse line: after its 12-character time stamp, the word "Add" or
// "Rmv", flags, interface index, domain, service type and the instance name
// as the rest of the line (blanks included).
int32_t OsDnsBrowseParseDnsSd(const char* a_szLine, OsDnsBrowseLine* a_posdnsbrowseline);

// A name that may go into a child's argument vector or an entry: not empty,
// no leading "-", no control byte, no quote.
bool OsDnsBrowseNameIsSafe(const char* a_szName);

// avahi's TXT field ("\"k=v\" \"k2=v2\"", with "\\", "\"" and "\DDD" escapes)
// into the record's TXT strings: false when the field is malformed. Strings
// that do not fit a record string, or beyond the record's count, are left out
// (logged).
bool OsDnsBrowseTxtAvahi(const char* a_szTxt, OsDnsRecord* a_posdnsrecord);
// The hexadecimal bytes of a dns-sd TXT answer ("06 73 6e 3d ..."), a
// sequence of length-prefixed strings, into the record's TXT strings: false
// when a token is no byte or a length runs past the data.
bool OsDnsBrowseTxtBytes(const char* a_szHex, OsDnsRecord* a_posdnsrecord);

// The dns-sd lookups, one output line each. A resolve line ("<full name>
// can be reached at <host>.:<port> (interface N)"): the host without its
// final "." and the port, when the line begins (after the time stamp) with
// the full name and names the interface.
bool OsDnsBrowseResolveLine(const char* a_szLine, const char* a_szFullName, int32_t a_lInterfaceIndex,
                            char* a_szHost, size_t a_sizetHost, char* a_szPort, size_t a_sizetPort);
// An address answer ("Add flags if host type class address"): the IPv4
// address of the host on the interface.
bool OsDnsBrowseAddressLine(const char* a_szLine, const char* a_szHost, int32_t a_lInterfaceIndex, char* a_szIpv4,
                            size_t a_sizetIpv4);
// A TXT answer for the full name on the interface: its "bytes:" into the record.
bool OsDnsBrowseTxtLine(const char* a_szLine, const char* a_szFullName, int32_t a_lInterfaceIndex,
                        OsDnsRecord* a_posdnsrecord);
