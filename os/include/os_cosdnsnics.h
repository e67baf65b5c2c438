// The network side of the DNS-SD monitor: the adapters of the machine and
// the Wi-Fi networks seen on them, one receiving and one sending multicast
// DNS socket per adapter address, the wait on all of them at once, the
// adapter list file "nic.list", and Wi-Fi connections made on request.
//
// Threads. The monitor thread runs Read, UpdateList and Write. Other threads
// only set the cancel state and signal the wake event (Cancel, NicsScanSsid
// with "UpdateList", Stop); the Wi-Fi requests (NicsSet, NicsRevert) run on
// the thread of the request and use only the Wi-Fi back end and the saved
// connection, which one mutex keeps whole. A change of the machine's links or
// addresses arrives on the netlink watch that Read waits on as well; it sets
// the update state and ends the wait, as a notification would.
//
// Socket records and network records are touched only under their lists'
// locks; the two locks are never held together.
#pragma once

#include "os_cossocketinfo.h"
#include "os_cosusb.h"

#include <cstddef>
#include <cstdint>

class COsDeviceList;
class COsLnk;
class COsThread;

// The cancel state of the adapter object.
enum eosdnscancel : int32_t
{
    OSDNS_CANCEL_NONE = 0,
    OSDNS_CANCEL_EXIT = 1, // never replaced once set
    OSDNS_CANCEL_UPDATE = 2,
    OSDNS_CANCEL_SCANSSID = 3,
};

// Bytes of a datagram kept inside the queue item.
constexpr int32_t OS_DNSDATAGRAM_INLINE = 512;

// One received datagram. A datagram of more than 512 bytes is held in a
// tracked block (pbData); release every queued item with OsDnsDatagramFree.
struct OsDnsDatagram
{
    uint8_t* pbData;
    uint8_t abData[OS_DNSDATAGRAM_INLINE];
    int32_t i32Length;
    OsNicAddress osnicaddress; // the adapter address of the socket it came in on
    uint16_t u16SourcePort;    // the sender's UDP port (responses count only from 5353)
};
// The datagram's bytes.
const uint8_t* OsDnsDatagramData(const OsDnsDatagram* a_posdnsdatagram);
// Frees the block of a large datagram (the item itself stays).
void OsDnsDatagramFree(OsDnsDatagram* a_posdnsdatagram);
// A new queue for Read: a list of OsDnsDatagram items (OS_USB_DELETE it
// after freeing each item's block, or with OsDnsDatagramQueueFree).
COsLnk* OsDnsDatagramQueueNew();
void OsDnsDatagramQueueFree(COsLnk*& a_poslnkQueue);

// One record of the network list: an adapter, or one Wi-Fi network seen on
// an adapter. The records of one adapter lie together.
struct OsNicEntry
{
    char szFriendlyName[256];
    char szDescription[256];
    uint8_t abGuid[16];       // the adapter identifier (OsGuid layout)
    OsUsbSsid osusbssid;      // empty in an adapter record
    char szProfile[256];
    uint8_t bConnected;
    uint8_t bSeen;
    uint8_t bPresent;
    uint8_t bAdapter;
    uint8_t bWifi;
    uint8_t bEther;
    int32_t i32IfType;        // 6 Ethernet, 71 IEEE 802.11
    int32_t i32ExpiryRetries;
    int64_t i64ExpiryTime;    // seconds
};

// A notification of the Wi-Fi service as the back end hands it on: its
// source (ACM 8, MSM 0x10) and code.
struct OsDnsWlanNotification
{
    uint32_t u32Source;
    uint32_t u32Code;
};
constexpr uint32_t OS_DNSWLAN_SOURCE_ACM = 8;
constexpr uint32_t OS_DNSWLAN_SOURCE_MSM = 0x10;

// Kinds of an IP-interface notification.
enum eosdnsnicnotify : int32_t
{
    OS_DNSNICNOTIFY_PARAMETER = 0, // a parameter of an interface changed
    OS_DNSNICNOTIFY_ADDED = 1,     // an interface or address came
    OS_DNSNICNOTIFY_DELETED = 2,   // one went
};

class COsDnsNicsImpl;

class COsDnsNics
{
public:
    // The owner's device list is kept for the Wi-Fi reconnection of the monitor.
    explicit COsDnsNics(COsDeviceList* a_posdevicelist);
    ~COsDnsNics();
    COsDnsNics(const COsDnsNics&) = delete;
    COsDnsNics& operator=(const COsDnsNics&) = delete;

    // Sets the state (unless it is OSDNS_CANCEL_EXIT) and signals the wake event.
    void Cancel(int32_t a_i32State);
    // The state and the time of the last scan request.
    int32_t CancelGet(int64_t* a_pi64ScanTime);
    // Back to OSDNS_CANCEL_NONE when the state is still the one handled (a
    // newer request or the exit state stays); the wake event is untouched.
    void CancelClear(int32_t a_i32Handled);
    // Resets the wake event and gives the scan request time.
    void CancelReset(int64_t* a_pi64ScanTime);

    // Opens the watch of link and address changes: true on success.
    bool RegisterNotifications();
    // OSDNS_CANCEL_EXIT, wake, wait up to 5 s for the thread, close the watch.
    void Stop(COsThread* a_posthread);

    // Enumerates adapters and networks, opens sockets for new addresses,
    // removes vanished ones (the callback sees each removed record), writes
    // nic.list when its text changed: true when it was written. At most once
    // per 5 seconds in the process.
    bool UpdateList(bool* a_pblChanged, OsSocketInfoRemoved a_pfnRemoved, void* a_pvContext);
    // Opens and records the sockets of one adapter address.
    bool AddAdapter(const OsNicAddress* a_posnicaddress, bool* a_pblAdded);
    // True when a socket record of that address exists; its found mark is set.
    bool Find(const OsNicAddress* a_posnicaddress);
    // The address of the first socket record of that interface index.
    bool FindSocketInfo(uint32_t a_u32Index, OsNicAddress* a_posnicaddress);

    // Waits up to the time-out for datagrams on every adapter socket and
    // queues them: true when at least one was queued; false on time-out
    // (state OSDNS_CANCEL_UPDATE unless exiting), on the wake event and on a
    // link or address change (state OSDNS_CANCEL_UPDATE).
    bool Read(COsLnk* a_poslnkQueue, uint32_t a_u32TimeoutMs);
    // Sends the message on every adapter: 0, or 7 when some adapter's sends
    // all failed. A unicast query goes out once per socket record.
    int32_t Write(const void* a_pvMessage, int32_t a_i32Length, bool a_blUnicast);

    // The adapter list text (<niclist>), bounded by the size.
    bool NicsGet(char* a_szText, size_t a_sizetText);
    // Wi-Fi connections on request of the service (see os_cosdnsnicswifi.cpp).
    bool NicsSet(const char* a_szRequest, const char* a_szSettings);
    bool NicsRevert(const char* a_szRequest, const char* a_szText);
    bool NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread);
    // Brings a Wi-Fi adapter back onto the network of a scanner reached
    // through its own access point (the owner's device list), through that
    // network's automatic profile; UpdateList calls it after each enumeration.
    void AutoConnect();
    // Lists the socket records: on the console while the device layer's
    // verbose switch is on, in the log while the log's verbose bit is.
    void Dump();

    // Notifications of the system, into update requests for the receive
    // loop (from any thread; only the cancel state, the wake event and the
    // new-adapter timer are touched). With WLAN data the source and code
    // decide; without, the IP-interface kind: an added interface asks for
    // the update ForceNetNewAdapterDelay ms later (a timer the receive wait
    // keeps, never a sleep on the notifying thread), a parameter change for
    // none, anything else at once.
    static void NotificationCallback(void* a_pvNics, const void* a_pvRow, int32_t a_i32Type,
                                     const OsDnsWlanNotification* a_poswlannotification);
    static void IpInterfaceChangeThunk(void* a_pvNics, const void* a_pvRow, int32_t a_i32Type);

    // The socket records: the first with the list locked, the next, unlock;
    // and the removal of one record (its group left, its sockets closed).
    OsSocketInfo* SocketInfoFirst(const char* a_szHolder, const char* a_szFile, int a_iLine);
    OsSocketInfo* SocketInfoNext(const OsSocketInfo* a_possocketinfo);
    void SocketInfoUnlock();
    bool RemoveSocketInfo(const OsSocketInfo* a_possocketinfo);

    COsDnsNicsImpl* m_posdnsnicsimpl;
};

// Test seam: forgets the process-wide rate limit of the adapter updates and
// the checksum of the last firewall report.
void OsDnsNicsResetForTest();
