// The DNS-SD monitor of the scanner service: finds network scanners by
// multicast DNS over its own sockets (the adapter object COsDnsNics), keeps
// them in the network device list, writes that list to "net.list" and tells
// its owner of every scanner that comes (lPnp 1) or goes (lPnp 2).
//
// Threads. Start runs two threads: "dnsmonitor" reads the adapters' sockets
// and turns each accepted message into device entries; the
// "dnssurpriseremovalmonitor" thread asks the network again with a growing
// pause, so that scanners that answer nothing more age out. Both stop
// cooperatively: Stop asks, wakes them and waits; no thread is killed. In
// the browse-tool mode "dnsmonitor" runs the browse tool instead and a
// "popendata" thread turns its lines into entries (no re-query thread).
//
// What is accepted. A message counts only when it came in on one of our
// adapters from a source on that adapter's link (the adapter object checks
// that) and, for a response, from UDP port 5353. A malformed message is
// dropped whole with a debug line. Service records count only when their
// owner name ends, on a label boundary and in any case, in one of the
// configured service types.
//
// Ageing. An entry lives until its record's time-to-live has passed since
// its last refresh (never longer than 130 seconds), until a record with
// time-to-live 0 (a goodbye) names it, or until its adapter goes. Ageing runs
// after every accepted message and also when the socket wait times out; the
// wait is never longer than the time to the next expiry, so a scanner that
// loses power disappears without any other traffic.
//
// The device callback is called on the thread that made the change, with
// the network list locked: it must not use this monitor's list (no
// snapshot, dump or lookup from inside it). The entry it gets is a copy
// that lives during the call only.
//
// Where it lives: os/usb/discovery/os_cosdnsmonitor.cpp (life cycle, service
// types, snapshot, forwards), os_cosdnsmonitorquery.cpp (queries),
// os_cosdnsmonitorprobe.cpp (receive loop and adapter updates),
// os_cosdnsmonitorbrowse.cpp (the browse-tool mode),
// os_cosdnsmonitorrequery.cpp (re-query loop), os_cosdnsmonitorrecords.cpp
// (records to entries, ageing, reports), os_cosdnsmonitorprint.cpp (type and
// class names, the console print of a message).
#pragma once

#include "os_cosdnsnics.h"
#include "os_cosusb.h"

#include <cstdint>

class COsDeviceList;
class COsDnsMonitorImpl;

// Called with a copy of an entry: lPnp 1 added, 2 removed.
using OsDnsDeviceCallback = void (*)(OsUsbFind* a_posusbfind, void* a_pvUser);

// Query kinds of MonitorServiceQuery (a bit set).
constexpr int32_t OS_DNSQUERY_QM = 1; // multicast answer
constexpr int32_t OS_DNSQUERY_QU = 2; // unicast answer asked for

// Service type slots and their size.
constexpr int32_t OS_DNSMONITOR_TYPES = 8;
constexpr int32_t OS_DNSMONITOR_TYPESIZE = 32;
// Records of one message that are looked at.
constexpr int32_t OS_DNSMONITOR_RECORDS = 256;
// The longest life of an entry without a refresh (seconds).
constexpr int64_t OS_DNSMONITOR_AGEMAX = 130;
// Time limit of each start wait and of the wait for each thread's end.
constexpr uint32_t OS_DNSMONITOR_WAITMS = 5000;

class COsDnsMonitor
{
public:
    // The model and filter lists stay the owner's. An object whose
    // construction failed refuses Start.
    COsDnsMonitor(COsDeviceList* a_posdevicelistModels, COsDeviceList* a_posdevicelistFilters);
    ~COsDnsMonitor();
    COsDnsMonitor(const COsDnsMonitor&) = delete;
    COsDnsMonitor& operator=(const COsDnsMonitor&) = delete;

    // Comma-separated service types (the first eight of at most 31
    // characters each): true when the threads run. Each start wait is
    // bounded. A started monitor refuses a second Start; after Stop it may
    // be started again.
    bool Start(const char* a_szServiceTypes, OsDnsDeviceCallback a_pfnCallback, void* a_pvUser);
    // Stops both threads (cooperatively, within about 5 seconds each at
    // most) and frees the adapter object and the network list's entries.
    void Stop();

    // Sends the PTR queries of the service types: kinds (OS_DNSQUERY_*),
    // repetitions, pause between repetitions in ms. 0 sent, 7 a send failed
    // on some adapter, 1 no service type.
    int32_t MonitorServiceQuery(int32_t a_i32Kinds, int32_t a_i32Repeat, uint32_t a_u32PauseMs);

    // A new list with a copy of every entry (the caller deletes it), or null
    // when the list is empty.
    COsDeviceList* CacheGetSnapshot();
    // The entries as debug lines.
    void Dump();
    // Dump, then "net.list" when the flag is set.
    void WriteNetList(bool a_blWrite);
    // The adapter list text in a 65,536-byte tracked block (caller frees
    // with OS_MEM_FREE), or null.
    char* NicsGet();
    bool NicsRevert(const char* a_szRequest, const char* a_szText);
    // Hands the scan request to the adapter object with all three arguments;
    // without a thread of the caller's, the monitor's own thread stands in,
    // so that the scan's wait ends when the monitor stops and the adapter
    // object goes away. True in any case.
    bool NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread);
    // Forwards the settings and, when they were taken, queries once QU, once QM.
    bool NicsSet(const char* a_szRequest, const char* a_szSettings);
    // The browse-tool mode (ForceUseDnsSd neither 0 nor 2): the system's
    // DNS-SD browse tool finds the scanners (os_cosdnsmonitorbrowse.cpp).
    bool UsesBrowseTool() const;
    bool AddServiceType(const char* a_szType);
    void ClearServiceTypes();
    // True when no type is set, or when the name ends in one of the types
    // on a label boundary (case-insensitive; a trailing dot is ignored).
    bool ServiceMatch(const char* a_szName) const;

    // Per message (the "dnsmonitor" thread; tests call them directly).
    // Keeps the message's records that matter: true when a service record
    // (PTR, TXT or SRV) was kept. Malformed messages, responses from a port
    // other than 5353 and plain queries give false.
    bool FilterResourceRecords(const OsDnsDatagram* a_posdnsdatagram, const uint8_t* a_pu8Message,
                               int32_t a_i32Length);
    // Merges the kept records into the network list, ages, reports, writes
    // "net.list"; prints the message when verbose and something changed.
    void LogRecordResources(const OsDnsDatagram* a_posdnsdatagram, const uint8_t* a_pu8Message);
    // Merges one record's entry: true when the list changed.
    bool AddServiceRecord(uint16_t a_usType, const OsUsbFind* a_posusbfind);
    // Removes and reports every entry of a vanished adapter.
    void AdapterCallback(const OsSocketInfo* a_possocketinfo);
    static void AdapterCallbackThunk(void* a_pvMonitor, const OsSocketInfo* a_possocketinfo);
    // The removal pass alone: removes and reports the aged entries. The
    // milliseconds to the next expiry (OS_THREAD_INFINITE-like 0xffffffff
    // when no entry expires).
    uint32_t AgeEntries();

    // Record type and question class names.
    static const char* TypeName(uint16_t a_usType);
    static const char* ClassName(uint16_t a_usClass);

    // The network list (owned; valid while the object lives).
    COsDeviceList* NetList();

    // Test seams: the seconds clock of time stamps and ageing (null
    // restores OsTimeNow); the pause of the re-query loop, called with each
    // pause in ms instead of waiting on the thread's event; it answers false
    // to end the loop (null restores the wait).
    using OsDnsClockFn = int64_t (*)();
    using OsDnsPauseFn = bool (*)(void* a_pvContext, uint32_t a_u32PauseMs);
    void SetClockForTest(OsDnsClockFn a_pfnNow);
    void SetPauseForTest(OsDnsPauseFn a_pfnPause, void* a_pvContext);

    COsDnsMonitorImpl* m_posdnsmonitorimpl;
};
