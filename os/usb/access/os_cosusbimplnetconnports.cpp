// The port list and the connection order of a granted lock reply.
#include "os_cosusbimplnetconn.h"

#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosxmlvalue.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{
// Fills the port table from a lock reply and derives the order of the data connections from where
// the tags stand in the text. The ports are read first, because the ordering drops a tag whose
// port came out as 0. The two tables differ on purpose: one lists what is read, the other what
// gets a connection of its own.
struct PortTag
{
    const char* szOpen;
    const char* szClose;
    int32_t i32Slot;
};

// The bulk interrupt tag is read here but has no row in s_aordertag: its port only replaces the
// interrupt pipe's port when the connection is made.
constexpr PortTag s_aporttag[] = {
    {"<bulkin>", "</bulkin>", OS_USBSOCKETPORT_BULKIN},
    {"<bulkinterrupt>", "</bulkinterrupt>", OS_USBSOCKETPORT_BULKINTERRUPT},
    {"<bulkout>", "</bulkout>", OS_USBSOCKETPORT_BULKOUT},
    {"<control>", "</control>", OS_USBSOCKETPORT_CONTROL},
    {"<imagefront>", "</imagefront>", OS_USBSOCKETPORT_IMAGEFRONT},
    {"<imagerear>", "</imagerear>", OS_USBSOCKETPORT_IMAGEREAR},
    {"<interrupt>", "</interrupt>", OS_USBSOCKETPORT_INTERRUPT},
    {"<mgrin>", "</mgrin>", OS_USBSOCKETPORT_MGRIN},
    {"<mgrout>", "</mgrout>", OS_USBSOCKETPORT_MGROUT},
    {"<bulkoutinterrupt>", "</bulkoutinterrupt>", OS_USBSOCKETPORT_BULKOUTINTERRUPT},
};

// The tags that order the data connections, with their pipe kinds.
struct OrderTag
{
    const char* szOpen;
    int32_t i32Slot;
    int32_t eosusbpipe;
};

// The closing bracket is part of each search text, so "<bulkout>" does not match inside
// "<bulkoutinterrupt>". The last column must agree with the pipe kinds that the connection code
// looks up.
constexpr OrderTag s_aordertag[] = {
    {"<bulkin>", OS_USBSOCKETPORT_BULKIN, 1},
    {"<bulkoutinterrupt>", OS_USBSOCKETPORT_BULKOUTINTERRUPT, 12},
    {"<bulkout>", OS_USBSOCKETPORT_BULKOUT, 2},
    {"<control>", OS_USBSOCKETPORT_CONTROL, 3},
    {"<imagefront>", OS_USBSOCKETPORT_IMAGEFRONT, 4},
    {"<imagerear>", OS_USBSOCKETPORT_IMAGEREAR, 5},
    {"<interrupt>", OS_USBSOCKETPORT_INTERRUPT, 6},
    {"<mgrin>", OS_USBSOCKETPORT_MGRIN, 10},
    {"<mgrout>", OS_USBSOCKETPORT_MGROUT, 11},
};

// A text of decimal digits only, at most the limit (an empty text is 0);
// false otherwise.
bool DecimalValue(const char* a_szText, unsigned long long a_ullMax, const char* a_szField,
                  unsigned long long* a_pullValue)
{
    *a_pullValue = 0;
    return !a_szText[0] || SStrToNumber(a_szText, 10, 0, a_ullMax, a_szField, a_pullValue);
}
} // namespace

// The reply must not be null, and both arrays need room for 13 entries.
void OsUsbLockReplyPorts(const char* a_szReply, uint32_t* a_pulPort, int32_t* a_peosusbpipeOrder)
{
    for (const PortTag& porttag : s_aporttag)
    {
        char szValue[32] = "";
        OsXmlGetValue(a_szReply, porttag.szOpen, porttag.szClose, szValue, true);
        unsigned long long ullPort = 0;
        if (!DecimalValue(szValue, 65535, porttag.szOpen, &ullPort))
        {
            // A port the kernel would cut to 16 bits would connect elsewhere.
            OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: port out of range, treated as absent...%s <%s>",
                   porttag.szOpen, szValue);
            ullPort = 0;
        }
        // Written even when the tag is absent, so that no port of an earlier reply stays in the
        // table.
        a_pulPort[porttag.i32Slot] = static_cast<uint32_t>(ullPort);
    }
    char szTimeout[32] = "";
    OsXmlGetValue(a_szReply, "<readtimeout>", "</readtimeout>", szTimeout, true);
    unsigned long long ullSeconds = 0;
    // The limit is the widest possible, so that a large value is clamped below and not refused as
    // a port would be.
    if (!DecimalValue(szTimeout, ULLONG_MAX, "readtimeout", &ullSeconds))
    {
        OS_LOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::DeviceLock: readtimeout is no number...<%s>", szTimeout);
        ullSeconds = 0;
    }
    // Clamped before multiplying, so the product cannot overflow: 3000000 seconds become 2147483,
    // stored as 2147483000 ms.
    a_pulPort[OS_USBSOCKETPORT_READTIMEOUT] =
        static_cast<uint32_t>(std::min<unsigned long long>(ullSeconds, OS_USBSOCKET_READTIMEOUTMAX) * 1000);

    struct Placed
    {
        size_t sizetPosition;
        int32_t eosusbpipe;
    };
    // Each tag adds one entry at most, so the array cannot run over.
    Placed aplaced[std::size(s_aordertag)];
    size_t sizetPlaced = 0;
    for (const OrderTag& ordertag : s_aordertag)
    {
        const char* pch = std::strstr(a_szReply, ordertag.szOpen);
        // A reply with a usable control port ahead of a usable bulkin port, and no others, gives
        // the order 3, 1 and then zeros.
        if (pch && a_pulPort[ordertag.i32Slot] != 0)
        {
            aplaced[sizetPlaced++] = {static_cast<size_t>(pch - a_szReply), ordertag.eosusbpipe};
        }
    }
    std::stable_sort(aplaced, aplaced + sizetPlaced,
                     [](const Placed& a_a, const Placed& a_b) { return a_a.sizetPosition < a_b.sizetPosition; });
    for (int32_t ii = 0; ii < OS_USBSOCKETPORT_COUNT; ++ii)
    {
        a_peosusbpipeOrder[ii] = ii < static_cast<int32_t>(sizetPlaced) ? aplaced[ii].eosusbpipe : 0;
    }
}
