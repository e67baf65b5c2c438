// A network scanner's own account of itself, the "SystemStatus" object of its
// web API's settings reply, turned into device records (one per connection
// kind it offers: USB, Ethernet, Wi-Fi, static address) completed from the
// devices already known, and into a device-list text holding only what
// matters for each kind.
//
// The reply comes from the network: every text value is percent-decoded and
// then passes the shared value helper (no "<", ">", NUL or control bytes
// reach a record), and the two address fields keep a value only when it is an
// IPv4 address. So do the host names a reverse lookup gives.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstdint>

class COsDeviceList;

struct OsWebApiSystemStatus
{
    int32_t iUsbHostConnected;
    int32_t iEth0CarrierDetected;
    char szEth0IpAddress[64];
    char szWifiIpAddress[64];
    char szEth0Netmask[64];
    char szWifiNetmask[64];
    char szEth0MacAddress[64];
    char szWifiMacAddress[64];
    int32_t iWifiSignalStrength;
    int32_t iWifiLinkQuality;
    char szWifiBitrate[16];
    char szWifiEssid[64];
    int32_t iLowPowerMode;
    int32_t iFlatbedConnected;
    char szSwUpdateStatus[64];
    char szWifiMode[16];
    char szEth0IpMode[16];
    char szWifiStaIpMode[16];
    char szUserMode[16];
    uint32_t u32Vid;
    uint32_t u32Pid;
    char szMfg[64];
    char szMdl[64];
    char szDisplayName[256];
    char szHostName[256];
    char szSerialNum[64];
    char szPlatformVersion[32];
    char szOcpGraphicFormat[64];
    char szOcpGraphicWidth[16];
    char szOcpGraphicHeight[16];
};

// Entries of the array BuildOsUsbFindArray gives, indexed by wire value; only
// 1 (usb), 2 (ether), 4 (wifi) and 16 (staticip) are ever filled.
constexpr uint32_t OS_WEBAPI_ENTRIES = 17;
// Bytes of the device-list text CreateDeviceList gives, and of one device in it.
constexpr size_t OS_WEBAPI_TEXTSIZE = 131072;
constexpr size_t OS_WEBAPI_DEVICESIZE = 4096;

// The reverse lookup of an address: 0 with the name, else the socket
// library's reason (11002: try again).
using OsWebApiNameOfAddressFn = int32_t (*)(const char* a_szIpv4, char* a_szOut, size_t a_sizetOut);

// Holds no state.
class COsWebApi
{
public:
    // Reads the reply's "SystemStatus" values into the record (zeroed first
    // with the flag): true when the reply parsed. A missing key empties its
    // field; a text too long for its field, or an address that is none,
    // leaves the field as it was.
    static bool Load(const char* a_szReply, OsWebApiSystemStatus* a_pstatus, bool a_blClear);
    // The 17 entries (OS_MEM_FREE), null without memory. Each is merged with
    // the strictly matching device of the list; the static entry's host
    // name is the host text, or the address's reverse name.
    static OsUsbFind* BuildOsUsbFindArray(const OsWebApiSystemStatus* a_pstatus, COsDeviceList* a_posdevicelist,
                                          const char* a_szHost);
    // The device-list text of the entries (a new OS_WEBAPI_TEXTSIZE block,
    // OS_MEM_FREE), null without memory.
    static char* CreateDeviceList(const OsWebApiSystemStatus* a_pstatus, const OsUsbFind* a_posusbfindArray,
                                  COsDeviceList* a_posdevicelist);
    // Replaces the reverse lookup (tests only; null restores the name service's).
    static void SetNameOfAddressForTest(OsWebApiNameOfAddressFn a_pfn);
};
