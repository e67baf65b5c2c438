// The device monitor. One object per device object that asks for a monitor
// (monitor modes 1 to 4, eosmonitormode in os_cosmonitoronline.h):
//   1 a client with a fixed filter: holds the filter; writes adapter requests
//     for the service;
//   2 the scanner service: loads every family's filter, runs the USB, DNS-SD
//     and static-address watches, keeps the device cache, the per-device
//     pnp.list entries and each family's ".pnp.list", and hands every
//     connect and disconnect to its own event handler;
//   3 a client with an event callback, 4 a client without one: watch the
//     service's files.
//
// Locks. The road lock (m_mutexRoad) serialises the service road: each call
// of CallbackUsb or CallbackDns runs whole under it, the event callback and
// with it EventConnect / EventDisconnected included, so the device cache,
// the device entries and the callback see one change at a time. It is taken
// before any list lock (device cache, filter list, model list, the cache
// manager's list) and never while one of them is held; the discovery
// monitors call in with their own list locked, and nothing on the road waits
// for them. Inside the road the device cache may stay locked while the cache
// manager's list is walked (cache first, then manager), never the other way.
//
// A construction that stops early (a failed creation, a failed filter load)
// leaves the later members null; every operation copes with that.
//
// Where it lives (os/usb/monitor/): os_cosmonitor.cpp (construction,
// destruction, trampolines), os_cosmonitorfilter.cpp (family filters),
// os_cosmonitorroad.cpp (device callbacks and entries),
// os_cosmonitordevices.cpp (the device cache and family files),
// os_cosmonitordispatch.cpp (event handling of the service),
// os_cosmonitorsnapshot.cpp (snapshots and adapters), os_cosmonitorstart.cpp
// (start and stop), os_cosmonitorstaticip.cpp (the static-address watch),
// os_cosmonitorclient.cpp and os_cosmonitorclientlist.cpp (the client
// watchers), os_cosmonitorfilterset.cpp (a client's filter setting).
#pragma once

#include "os_cosmonitoronline.h"
#include "os_cosusb.h"
#include "os_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class COsDeviceList;
class COsDnsMonitor;
class COsDnsResolver;
class COsFile;
class COsMonitorCacheMgr;
class COsMonitorEvents;
class COsThread;
class COsUsbMonitor;
class COsUsbNewPnpList;
class COsUsbPnpList;
class COsWebApi;
struct OsWebApiSystemStatus;

// The event callback (OsMonitorCallback, os_cosusb.h) takes the event text
// and a pointer-sized user value: the service passes the monitor itself.
// The connection-change callback of the client watchers: a pointer to the
// 600-byte connection-change record of the device object.
using OsMonitorConnectionCallback = void (*)(void* a_pvRecord);

// Device entries of the service (pnp.list publications).
constexpr int OS_MONITOR_DEVICEENTRIES = 32;
// Family names and their size.
constexpr int OS_MONITOR_FAMILIES = 128;
constexpr size_t OS_MONITOR_FAMILYSIZE = 64;
// The event texts are built in buffers of this size; a text that would not
// fit is refused, never sent cut.
constexpr size_t OS_MONITOR_EVENTSIZE = 4096;
// The size of the filter text of FilterGet.
constexpr size_t OS_MONITOR_FILTERSIZE = 8192;
// How long a reader waits for a filter file's updating marker to go away,
// and the pause between reads.
constexpr int32_t OS_MONITOR_UPDATINGMS = 10000;
constexpr int32_t OS_MONITOR_UPDATINGPAUSEMS = 100;
// File locks of the filter and list files.
constexpr int32_t OS_MONITOR_FILELOCKMS = 10000;
constexpr int32_t OS_MONITOR_EMPTYLISTLOCKMS = 1000;

// The updating marker a filter writer leaves between its two writes.
constexpr char OS_MONITOR_UPDATING[] = "<updating>true</updating>";

// The hosts of a client's pairing id: at most 8 tokens separated by blanks;
// an 8-digit hexadecimal code (O, l and i read as 0, 1 and 1) becomes the
// dotted IPv4 address of its bytes, any other token stays as it is.
std::vector<std::string> OsMonitorPairingHosts(const char* a_szPairingId);

class COsMonitor
{
public:
    COsMonitor(int32_t a_eosmonitormode, const char* a_szFilter, const char* a_szUniqueName,
               OsMonitorCallback a_pfnCallback, void* a_pvUser, uint8_t a_bStartPrograms, char* a_szReport,
               size_t a_sizetReport, uint8_t a_bUseNewPnpList);
    ~COsMonitor();
    COsMonitor(const COsMonitor&) = delete;
    COsMonitor& operator=(const COsMonitor&) = delete;

    void SetConnectionCallback(OsMonitorConnectionCallback a_pfnCallback, uintptr_t a_uptrFirst,
                               uintptr_t a_uptrSecond);
    // Trampolines handed to the discovery monitors (the user value is the monitor).
    static void CallbackUsbThunk(OsUsbFind* a_posusbfind, uintptr_t a_uptrMonitor);
    static void CallbackDnsThunk(OsUsbFind* a_posusbfind, void* a_pvMonitor);

    // Filters of the program families.
    bool FilterLoad(char* a_szReport, size_t a_sizetReport);
    bool FilterAdd(const char* a_szFilter);
    void FilterRemove(const char* a_szFilter);
    char* FilterGet();
    // A client's filter for its family (the ".filter" file and companions
    // the scanner service answers through): 0, 1, 4 busy, 16 not the owner,
    // or the status of a failed read of the answer.
    EOSSTS FilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect, char** a_pszDeviceList,
                     const char* a_szDisplayImage, const char* a_szDisplayString);

    // The service road: a device found (lPnp 1) or lost (lPnp 2).
    void CallbackUsb(OsUsbFind* a_posusbfind);
    void CallbackDns(OsUsbFind* a_posusbfind);
    // The device cache (callers hold the road lock).
    bool CacheAdd(const OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindOut, uint8_t* a_pbAlreadyCached);
    void CacheRemove(const OsUsbFind* a_posusbfind);
    bool CacheRefresh();
    bool UpdatePnpListFiles();

    // The service's event handling (on the road, under its lock).
    static int32_t EventDispatchThunk(const char* a_szEvent, void* a_pvMonitor);
    int32_t EventDispatch(const char* a_szEvent);
    int32_t EventConnect(const char* a_szEvent);
    int32_t EventDisconnected(const char* a_szEvent);
    int32_t EventButton(const char* a_szEvent);

    // Start and stop (the service's discovery monitors and watches), and the
    // logged-in user handed to every button-monitoring cache.
    bool MonitorStart(uint8_t a_bVerbose);
    void MonitorStop();
    void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);

    // The client watchers: pnp.list's slots (mode 3), or the family's
    // ".pnp.list" and ".events" files, turned into <callback> texts.
    static int32_t MonitorPnpListCallback(COsFile* a_posfile);
    int32_t MonitorPnpListRegistercallback(COsFile* a_posfile);
    static void MonitorNewPnpListCallback(void* a_pvMonitor, const char* a_szText);
    int32_t MonitorNewPnpListRegistercallback(const char* a_szText);

    // The static-address watch: the thread "staticipmonitor" pings the
    // filter's static-address scanners and reports them to the road.
    static int32_t StaticipThread(COsThread* a_posthread);
    void Staticip(COsThread* a_posthread);

    // Snapshots and network adapters.
    COsDeviceList* MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire);
    char* NicsGet();
    bool NicsRevert(const char* a_szRequest, const char* a_szArgument);
    // The scan request: mode 1 writes it into the request file; mode 2 hands
    // the request, the text and the thread (whose stop ends the scan's wait;
    // null for the network monitor's own) to the adapter object.
    bool NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread);
    bool NicsSet(const char* a_szSettings, const char* a_szSecond);

    // The monitor mask of ForceMonitorMask (bit 1 USB, 2 DNS-SD, 4 static
    // addresses) as this platform allows it.
    static int32_t MonitorMask();
    // The connected and disconnected texts of a record: false (logged) when
    // the record gives no device text or the whole does not fit the buffer.
    static bool EventText(char* a_szOut, size_t a_sizetOut, const OsUsbFind* a_posusbfind, bool a_blConnected,
                          uint32_t a_u32Slot);
    // Reads a filter file whole, waiting while it holds the updating
    // marker (at most OS_MONITOR_UPDATINGMS): the text (OS_MEM_FREE) or null;
    // the status says why (0 read, 5 marker never cleared, else the read's).
    static char* FilterRead(const char* a_szPath, EOSSTS* a_peossts);

    // Members in the monitor's order.
    COsUsbMonitor* m_posusbmonitor = nullptr;
    COsThread* m_posthreadStaticip = nullptr;
    std::atomic<int32_t> m_i32StaticipStarted{0};
    COsDnsMonitor* m_posdnsmonitor = nullptr;
    COsDeviceList* m_posdevicelistFilters = nullptr;
    COsDeviceList* m_posdevicelistModels = nullptr;
    COsDnsResolver* m_posdnsresolver = nullptr;
    std::atomic<uint32_t> m_u32NotOwner{0};
    COsDeviceList* m_posdevicelistCache = nullptr;
    COsWebApi* m_poswebapi = nullptr;
    char m_szFilterFolder[512] = "";
    char m_szFilterText[OS_MONITOR_FILTERSIZE] = "";
    int32_t m_eosmonitormode = 0;
    char m_szUniqueName[64] = "";
    OsMonitorCallback m_pfnCallback = nullptr;
    void* m_pvUser = nullptr;
    uint8_t m_bStartPrograms = 0;
    OsMonitorConnectionCallback m_pfnConnectionCallback = nullptr;
    uintptr_t m_uptrConnectionFirst = 0;
    uintptr_t m_uptrConnectionSecond = 0;
    COsUsbPnpList* m_aposusbpnplist[OS_MONITOR_DEVICEENTRIES] = {};
    COsUsbPnpList* m_posusbpnplistWatch = nullptr;
    COsUsbNewPnpList* m_posusbnewpnplist = nullptr;
    COsFile* m_posfileEvents = nullptr;
    uint8_t m_bUseNewPnpList = 0;
    COsMonitorCacheMgr* m_posmonitorcachemgr = nullptr;
    char m_szLoggedIn[16] = "";
    char m_szSessionId[16] = "";
    char m_szUserName[256] = "";
    char m_aszFamily[OS_MONITOR_FAMILIES][OS_MONITOR_FAMILYSIZE] = {};
    COsMonitorOnline* m_posmonitoronline = nullptr;
    uint8_t m_bMonitoringSent = 0;
    uint8_t m_bUnregisterSent = 0;

    // The road lock (see the file's head).
    std::mutex m_mutexRoad;
    // Guards the stored user name, which the client watchers' threads set
    // from the service's files while the owner may set it too.
    std::mutex m_mutexUser;
    // What the events watch (m_posfileEvents) scans with; lives as long as the watch.
    COsMonitorEvents* m_posmonitorevents = nullptr;

private:
    // The road's halves.
    void DeviceAdded(OsUsbFind* a_posusbfind, bool a_blUsb);
    void DeviceRemovedUsb(const OsUsbFind* a_posusbfind);
    void DeviceRemovedNet(const OsUsbFind* a_posusbfind);
    void ModelOnlyAdded(OsUsbFind* a_posusbfind);
    // Sends the text to the callback (logged first).
    void SendEvent(const char* a_szText);
    // Deletes the first device entry whose own device the test accepts.
    void EntryRemove(const OsUsbFind* a_posusbfind, bool a_blUsb);
    // Deletes the first button-monitoring cache of the device text.
    void ButtonCacheDelete(const char* a_szDevice, const char* a_szHolder);
    // The filter setting's roads (os_cosmonitorfilterset.cpp): the display
    // files, the network road (true when the filter is to be built from the
    // array), the USB road and the publication of the built filter.
    void FilterSetDisplay(const std::string& a_strFilters, const char* a_szDisplayImage,
                          const char* a_szDisplayString);
    bool FilterSetNetwork(const std::string& a_strPairingId, const std::string& a_strInquiry,
                          const std::string& a_strFilterPath, const std::string& a_strPnpList,
                          const std::string& a_strPiStatus, const std::string& a_strPi,
                          COsDeviceList* a_posdevicelistModels, OsWebApiSystemStatus* a_pstatus,
                          OsUsbFind** a_pposusbfindArray);
    void FilterSetUsb(const char* a_szDirect, const std::string& a_strInquiry, const std::string& a_strFilterPath,
                      const std::string& a_strPnpList, const std::string& a_strPiStatus, const std::string& a_strPi,
                      COsDeviceList* a_posdevicelistModels, OsWebApiSystemStatus* a_pstatus, OsUsbFind** a_pposusbfindArray, char** a_pszDeviceList,
                      bool* a_pblSuccess, bool* a_pblCreateList);
    bool FilterSetPublish(const OsWebApiSystemStatus* a_pstatus, const OsUsbFind* a_posusbfindArray,
                          COsDeviceList* a_posdevicelistModels, const std::string& a_strFilterPath, const std::string& a_strPnpList,
                          char** a_pszDeviceList);
    // The client watchers' halves: the family list's change and its events.
    void ClientListChanged();
    void ClientEvents(const char* a_szText);
    // Asks an added network scanner whether this computer may use it (a
    // scanner in single-user mode that refuses it sets the not-owner byte).
    void ClientAskScanner(const OsUsbFind& a_osusbfind);
    // Starts the program of the button of the device's cache.
    void ClientStartProgram(const std::string& a_strDeviceXml, const char* a_szNumber);
    // Sends a client text: logged, then to the callback when there is one.
    void ClientSend(const char* a_szText);
    // The stored user name (a copy, taken under m_mutexUser).
    std::string UserName();
    void UserNameSet(const char* a_szUserName);
    // Records the family name in the table.
    void FamilyRecord(const char* a_szFamily);
    // The client modes' start: the events watch inside the service's process.
    bool ClientStart();
    // Stops and deletes the events watch.
    void EventsWatchStop();
    // The static-address entries of a client snapshot get the host names of
    // the family's own filter and the addresses they resolve to.
    void StaticipRefresh(COsDeviceList* a_posdevicelist);
};
