// The implementation behind the public device object COsUsb: everything the
// use of one device needs (the probe that finds devices, the chosen device,
// the open request, the per-pipe state of an open device, the device lock,
// the callbacks, the optional device monitor and this process's handle on
// pnp.list).
//
// The record keeps one member order for every facet of device access; each
// facet adds its operations in its own block below. A facet that needs a
// member the table lacks adds it at the end, in its block.
//
// Construction never throws: the constructor only zero-fills; Construct
// builds the role chosen by the monitor mode and answers 1 when the object is
// unusable, which the shell turns into a null implementation. Destroy tears
// down in a fixed order, starting with the pnp.list watch so that no watch
// callback runs into members already released. Rebuild runs Destroy(0) and
// Construct(take-watch 0) on the same object.
//
// Threads: construction, destruction, Init and the finds run on the host's
// thread. Flags that device threads, the pnp.list watch and the host share
// are atomics; the spin words (OsSpinWord) guard what their comments say.
#pragma once

#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusbimpllock.h"
#include "os_cosusbimplsocketmsg.h"
#include "os_cosusbremote.h"
#include "os_types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <vector>

class COsDeviceList;
class COsFile;
class COsMonitor;
class COsPlatUsbEvent;
class COsPlatUsbFile;
struct OsPlatUsbPipeConfiguration;
class COsResource;
class COsSocket;
class COsThread;
class COsUsbPnpList;
class COsUsbProbe;
class COsXmlTask;

// Pipes with a time-out, socket carry and ordering slot: kinds 0 to 12.
constexpr int OS_USBIMPL_PIPES = 13;
// Pipes with a remote-control object: kinds 1 to 12.
constexpr int OS_USBIMPL_REMOTEPIPES = 12;
// Every pipe time-out until a caller sets one.
constexpr uint32_t OS_USBIMPL_SOCKETTIMEOUTMS = 120000;
// Buffer size of each lock and unlock request builder.
constexpr uint32_t OS_USBIMPL_TASKSIZE = 65536;

// What the constructor of the public object hands to its implementation.
struct OsUsbConstruct
{
    COsResource* posresourceDeviceConfig; // registration road (mode 0)
    const char* szDevicefilename;         // registration road
    const char* szDeviceFriendlyName;     // registration road: selects the <device> entry
    const char* szSerialNumber;           // registration road
    uint8_t blSkipClose;
    int32_t i32MonitorMode; // 0 to 4
    const char* szDeviceList;
    const char* szUniqueName;      // monitor
    OsMonitorCallback pfnCallback; // monitor
    void* pvUser;                  // monitor
    uint8_t blStartPrograms;       // monitor
    char* szReport;                // monitor: filter-load report
    uint32_t ulReportSize;         // monitor
};

// Pipe files a reconnection close has closed while another thread (the
// interrupt thread, a request in flight) may still hold their address: they
// stay allocated, closed, so that such a thread finds a closed file and never
// freed memory.
class COsUsbClosedPipes
{
public:
    COsUsbClosedPipes() = default;
    ~COsUsbClosedPipes();
    COsUsbClosedPipes(const COsUsbClosedPipes&) = delete;
    COsUsbClosedPipes& operator=(const COsUsbClosedPipes&) = delete;

    // Takes over a closed file.
    void Park(COsPlatUsbFile* a_posplatusbfile);
    // Deletes every parked file: only once no thread of the device can hold one.
    void Free();
    size_t Count() const { return m_vpfile.size(); }

private:
    std::vector<COsPlatUsbFile*> m_vpfile;
};

class COsUsbImpl
{
public:
    // Zero-fills and records the owner; Construct does the rest.
    explicit COsUsbImpl(COsUsb* a_posusb);
    // Destroy(1).
    ~COsUsbImpl();
    COsUsbImpl(const COsUsbImpl&) = delete;
    COsUsbImpl& operator=(const COsUsbImpl&) = delete;

    // Construction and destruction
    // Builds the role of the monitor mode: 0, or 1 when the object cannot be
    // used (lock file, ping lock, probe, registration buffer or pnp list
    // failed). A failed task builder, monitor or watch file object leaves a
    // usable object without probe (0).
    EOSSTS Construct(const OsUsbConstruct& a_osusbconstruct, uint8_t a_blTakeWatch);
    // Stops the pnp.list watch (when it is deleted here), then releases in
    // order: pnp list, open device, monitor, texts, watch, threads, lock
    // files, probe, task builders, the record Init allocated. Leaves the
    // owner in place.
    void Destroy(uint8_t a_blDeleteWatch);
    // The registration road: publishes one USB device of this process in
    // pnp.list from the family's device configuration. 0 (also when the
    // friendly name matches no entry: nothing is published), 1 on failure.
    // Creates the probe and hands it this object's lock: 0, or 1.
    EOSSTS ProbeCreate();
    EOSSTS RegisterDevice(COsResource* a_posresource, const char* a_szDevicefilename,
                          const char* a_szDeviceFriendlyName, const char* a_szSerialNumber);

    // Initialising and finding devices
    EOSSTS Init(int32_t a_lWires, const char* a_szDeviceList, const char* a_szProbeOptions, COsFile* a_posfileLibrary);
    EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
    EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
    EOSSTS FindFirstModel(OsUsbFind* a_posusbfind);
    EOSSTS FindNextModel(OsUsbFind* a_posusbfind);
    EOSSTS FindFirstFound(OsUsbFind* a_posusbfind);
    EOSSTS FindNextFound(OsUsbFind* a_posusbfind);
    EOSSTS FillFind(OsUsbFind* a_posusbfind, const OsUsbInfo* a_posusbinfo);
    // The wire name of the record (null: the chosen device); formatted names
    // live in a per-thread buffer until the thread's next formatted name.
    const char* WireName(const OsUsbInfo* a_posusbinfo);

    // The open description
    EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);

    // Public operations of the object itself
    EOSSTS DeviceIsReady();
    // 1 or 2 is stored and wakes the presence thread; anything else is refused (1).
    EOSSTS SetConnection(int32_t a_eosusbconnection);
    void SetDisconnectWontUnlock(uint8_t a_blFlag);
    void SetSessionEnd();
    // The text a pnp.list change callback is being given, null at other times.
    const char* GetDeviceChangeText();
    // This process's pnp.list handle, created on first use: 0, or 4.
    EOSSTS PnpListTake();
    EOSSTS IsResourceAvailable(const char* a_szDevicefilename);
    EOSSTS PnpListGetSerialNumbers(char* a_szOut, uint32_t a_ulSize);
    // Never create the handle: 1 (logged) without one.
    EOSSTS PnpAdd(const char* a_szText);
    void Remove();

    // The pnp.list watch of an open device (os_cosusbimplpnpwatch.cpp).
    // The watch's callback, with the implementation as the watch's user
    // value; the call made while the watch is set up is ignored. 0.
    static int32_t OnPnpListChange(COsFile* a_posfile);
    // Follows the open device through a change of the lists: gone (the
    // connection is set to removed), back on its wire (the lock dropped while
    // it was away is taken again, the connection set to added) or back on
    // another wire (Rebuild). A lock held while the device is away is
    // dropped and marked for retaking. 0.
    int32_t MonitorPnpList(COsFile* a_posfile);
    // Rebuilds the implementation in place as a plain device object that has
    // the device (the record of its new wire) open: the host is told of a
    // removal and, once the device is open again, of an arrival. Owner,
    // wires, library, texts, callbacks, open description and the watch
    // survive. 0; 1 when the texts could not be kept (nothing changed) or
    // the device could not be opened on its new wire (the host keeps the
    // removal it was told of) or the host's operations did not end in time
    // (the device is then set removed). Runs on the watch's thread behind
    // the shell's rebuild gate: the host's operations answer busy meanwhile.
    EOSSTS Rebuild(const OsUsbFind* a_posusbfind);

    // Opening and closing a device (os_cosusbimplopen*.cpp,
    // os_cosusbimplclose.cpp). Open sends the device by its wire: usb and
    // 1394 to OpenAndDeviceLock, the network wires to
    // OpenSocketAndDeviceLock. A null request reopens the device with the
    // stored one (the reconnection road). Close with flag 0 closes
    // completely; with 1 it closes the open pipes only and keeps the events,
    // the cross-process objects, the stored request and m_lIsOpen for a
    // reopen. Close answers 4 at once while another Close runs.
    EOSSTS Open(OsUsbOpen* a_posusbopen, uint8_t a_blReconnect);
    EOSSTS OpenAndDeviceLock(OsUsbOpen* a_posusbopen);
    EOSSTS Close(uint8_t a_blFlag, const char* a_szFile, int32_t a_i32Line);
    // The caller's handle of an open request: 0 for a device record of this
    // object, 1 for none, 3 for any other address (logged).
    EOSSTS OpenHandleCheck(const void* a_pvHandle);
    // Steps of the USB open: the driver's queries on the device file, the
    // pipe files with their events and cross-process objects, the presence
    // watch. Each answers 0 or the status that ends the open.
    EOSSTS OpenUsbDevice(const OsUsbOpen* a_posusbopenCaller);
    EOSSTS OpenUsbQuery(OsPlatUsbPipeConfiguration* a_ppipeconfiguration);
    EOSSTS OpenUsbPipeFiles(const OsPlatUsbPipeConfiguration& a_pipeconfiguration);
    EOSSTS OpenUsbPipeObjects(int32_t a_eosusbpipe);
    // The pnp.list watch or the presence thread. A watch that cannot start
    // is the answer; a presence thread that cannot start is told in
    // *a_peosstsThread (the open fails on it unless an interrupt thread
    // starts). *a_pblWatchStarted: this call started the watch.
    EOSSTS OpenUsbPresence(EOSSTS* a_peosstsThread, bool* a_pblWatchStarted);
    // Starts the pnp.list watch object on the family's list in the scanner
    // service's lists folder (the watch's status; 1 without the settings).
    EOSSTS PnpListWatchFamily(const char* a_szTag);
    // What a watch start means for the open: a missing list is no failure
    // (nothing to follow yet); a started watch sets m_blPnpListWatch.
    EOSSTS PnpListWatchOutcome(EOSSTS a_eosstsStart);
    // Stops and deletes a device thread (the interrupt thread: with a
    // network read of its connection cancelled first); from the thread
    // itself it is only asked to end.
    void StopThread(COsThread** a_pposthread, bool a_blInterrupt);
    // Lets a connection change in progress finish (bounded).
    void WaitConnectionChange();
    // Releases what the pipes of the device record hold: the files always
    // (a file another thread may still use is parked, closed, until the
    // complete release); with a_blComplete also the events and the
    // cross-process objects. Every slot it empties reads as invalid.
    void ClosePipes(uint8_t a_blComplete);

    // The device monitor (os_cosusbmonitorops.cpp): forwarders to
    // m_posmonitor that answer the shell's failure value without one (Start
    // logs and answers 0). The snapshot walk needs no object.
    EOSSTS MonitorStart(uint8_t a_bVerbose);
    void MonitorStop();
    // Keeps the values for a restart (a session id or user name that does
    // not fit keeps nothing to repeat) and hands them on as given.
    void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
    char* MonitorFilterGet();
    EOSSTS MonitorFilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect,
                            char** a_pszDeviceList, const char* a_szDisplayImage, const char* a_szDisplayString);
    COsDeviceList* MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire);
    char* MonitorNicsGet();
    bool MonitorNicsRevert(const char* a_szRequest, const char* a_szArgument);
    bool MonitorNicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread);
    bool MonitorNicsSet(const char* a_szSettings, const char* a_szSecond);
    static OsUsbFind* MonitorSnapshotGetFirst(const char* a_szHolder, const char* a_szFile, int32_t a_i32Line,
                                              COsDeviceList* a_posdevicelist);
    static OsUsbFind* MonitorSnapshotGetNext(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind);
    static void MonitorSnapshotUnlock(COsDeviceList* a_posdevicelist);
    static void DeviceListFree(COsDeviceList** a_pposdevicelist);

    // Callbacks, the interrupt thread and the presence threads
    // (os_cosusbimplcallback.cpp, os_cosusbimplconnection.cpp,
    // os_cosusbimplinterrupt.cpp, os_cosusbimplpresence.cpp).
    // Kinds 1, 4 and 5 go to the pipe's entry (any pipe outside 1..12: all
    // of them), the others to the device row: 0, or 1 for a kind outside 1..8.
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfnCallback,
                            void* a_pvArg);
    // Calls the registered entry with the record: its answer, 7 at once while
    // the device is closing, 0 when nothing is registered.
    EOSSTS InvokeCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallback* a_posusbcallback);
    // The one place where a connection change closes the device for a
    // reconnection, reopens it and tells the client (see the file). With
    // a_blLockHeld the caller holds the spin words: m_lConnectionSpin is not
    // taken and the device lock is told its guard is held.
    EOSSTS OsUsbSetConnection(int32_t a_eosusbconnection, uint8_t a_blReconnect, uint8_t a_blKeepLock,
                              uint8_t a_blLockHeld);
    // The kind-2 report of a connection state (1 added, 2 removed, 3 still
    // there): the callback's answer, or 0 when none is registered.
    EOSSTS ReportConnection(uint32_t a_u32State);
    // The thread bodies; their procedures are the friends declared below.
    EOSSTS InterruptThread(COsThread* a_posthread);
    EOSSTS MonitorUsbThread(COsThread* a_posthread);
    EOSSTS MonitorUsbThreadWia(COsThread* a_posthread);
    // Asks the probe whether the offline device is back; when it is, the
    // device is reopened (connection added): true.
    bool PresenceProbe();
    // One poll of the shared pnp.list by a presence thread: a change goes to
    // the kind-8 callback, during which GetDeviceChangeText gives it.
    void PollPnpList(COsUsbPnpList* a_posusbpnplist, char* a_szChange, size_t a_sizetChange, bool a_blQuiet);

    // USB I/O requests (os_cosusbimplioctl*.cpp). The link state is the
    // chosen device's eosusbconnection (1 online); the per-pipe objects are
    // those of os_cosusbimplioctlpipe.h.
    EOSSTS IoctlUsb(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                    uint32_t a_ulDataSize, uint32_t* a_pulReturned, uint8_t a_blLockTraffic, int32_t a_lReadTimeout);
    // Issues a transfer (code 0) or driver request on the pipe and waits for
    // it with the pipe's cancel, pause and alternate events: 0, 1, 2 (handed
    // over data longer than the buffer), 5, 7 (the connection was set to
    // removed) or 8.
    EOSSTS LocalDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulReturned, uint32_t a_ulTimeout,
                                OsUsbCallback* a_posusbcallback, COsThread* a_posthread, uint32_t a_ulReserved,
                                uint8_t a_blRead);
    // The pipe's previous time-out (ms); 0 asks for the driver's default.
    uint32_t SetTimeout(int32_t a_eosusbpipe, uint32_t a_ulMilliseconds);
    uint64_t SetChunkSize(int32_t a_eosusbwire, uint8_t a_blUseCached);
    EOSSTS GetDeviceInfo(char* a_szBuffer, uint32_t a_ulSize, uint32_t* a_pulNeeded);
    // Mode 0 every pipe, 1 the lock pipes only, 2 all but the lock pipes. 0.
    EOSSTS UsbResetAll(int32_t a_i32Mode);
    void TraceIoctl(int32_t a_i32Phase, int32_t a_eosusbioctl, const void* a_pvCommand, uint32_t a_ulCommandSize,
                    const void* a_pvData, uint32_t a_ulDataSize, uint32_t a_ulReturned, int32_t a_lReadTimeout);
    // Takes the data another process handed over for the pipe (remote
    // control): copies at most the buffer's size, tells how many bytes were
    // offered, fills the callback record's vendor, product and serial number
    // when one is given, and takes the pipe's alternate event. 0 taken; any
    // other value when nothing could be read.
    EOSSTS TakeAlternate(int32_t a_eosusbpipe, void* a_pvBuffer, uint32_t a_ulSize, uint32_t* a_pulReceived,
                         uint32_t* a_pulOffered, OsUsbCallback* a_posusbcallback);

    // The device lock (os_cosusbimpllock*.cpp) and the lock and data
    // connections of network devices (os_cosusbimplnetconn*.cpp). Every step
    // runs under m_lDeviceLockSpin; the helpers below expect the caller to
    // hold it.
    // Takes one reference: 0, 1 (the lock file cannot be opened, the device
    // went away during the wait, a connection object), 4 (held elsewhere or
    // busy), 7 (the scanner's ids differ), 16 (notowner) or an I/O result.
    EOSSTS DeviceLock(int32_t a_lTimeout, const char* a_szTag, uint8_t a_u8Note, uint8_t a_blForceExchange,
                      uint8_t a_blCallerHoldsSpin, uint16_t* a_pusVid, uint16_t* a_pusPid, uint8_t a_blResetPipes);
    // Drops one reference, or with force all of them: 0 or the status of
    // releasing the lock file's region.
    EOSSTS DeviceUnlock(uint8_t a_blForce, uint8_t a_blCallerHoldsSpin);
    // The reference count, read without the guard.
    int32_t IsDeviceLocked();
    // The lock across a device's absence (os_cosusbimpllockaway.cpp). A
    // removal sets the references aside and releases the lock; the
    // transient reference (the USB probe's, 0 or 1) is not the device's.
    void DeviceLockSetAside(int32_t a_lTransient, uint8_t a_blCallerHoldsSpin);
    // After a successful reopen, which took one reference when it locks
    // the device (a_blReopenLocks): the count becomes the other references
    // apart from the transient one, plus those set aside, at least the
    // reopen's; with none left the region is released. Nothing is counted
    // when nothing holds the region. What was set aside is given back
    // either way.
    void DeviceLockRestore(int32_t a_lTransient, uint8_t a_blReopenLocks, uint8_t a_blCallerHoldsSpin);
    // The complete close: every reference, those set aside too, is dropped.
    void DeviceLockDropAll(uint8_t a_blCallerHoldsSpin);
    // Closes every network connection of the device (any wire: nothing
    // happens on the usb wire).
    void FreeSockets();
    EOSSTS DeviceLockFile(int32_t a_lTimeout);
    void DeviceLockCopyCreate();
    void DeviceLockCopyDelete();
    int32_t DeviceLockRefDrop();
    void DeviceLockReleaseIfUnused();
    bool DeviceLockPipeHandleValid(int32_t a_eosusbpipe) const;
    bool DeviceLockScannerTookPart() const;
    void DeviceLockRequestsPrepare();
    void DeviceLockFail(const char* a_szLine, EOSSTS a_eossts);
    EOSSTS DeviceLockExchange(uint8_t a_blForceExchange, uint16_t* a_pusVid, uint16_t* a_pusPid,
                              uint8_t a_blResetPipes);
    EOSSTS DeviceLockIo(int32_t a_eosusbioctl, void* a_pvData, uint32_t a_ulSize, uint32_t* a_pulReturned,
                        uint8_t a_blLockTraffic);
    void DeviceUnlockScanner();
    void PingLockRelease();
    EOSSTS NetConnLockConnections(const char* a_szEcho, bool* a_pblLockInRan);
    EOSSTS NetConnDataConnections(const char* a_szEcho);
    EOSSTS NetConnConnect(int32_t a_eosusbpipe, uint32_t a_u32Port, const char* a_szEcho, int32_t a_i32Tries,
                          bool a_blLockConnection);
    EOSSTS NetConnEcho(void* a_pvSocket, const char* a_szEcho, int32_t a_i32TimeoutMs, const char* a_szEchoName);
    void NetConnClose(int32_t a_eosusbpipe);

    // Network pipes, the network open and remote control
    // (os_cosusbimplsocket*.cpp, os_cosusbimplnetopen*.cpp,
    // os_cosusbimplremote*.cpp). A pipe's connection is used under the
    // pipe's guard (m_amutexSocket); SocketDetach is the only way a
    // connection leaves the record for closing: it wakes a use that waits on
    // the connection and takes the guard first, so no connection is deleted
    // under another thread's read or write. No reconnection runs under a
    // guard.
    // One request of a network device: 0 or the request's failure (1, 4, 5,
    // 7, 8); the out count is the data moved, header excluded.
    EOSSTS IoctlSocket(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                       uint32_t a_ulDataSize, uint32_t* a_pulOut, uint8_t a_blLockTraffic, int32_t a_lReadTimeout);
    // Opens (with a request) or reopens (null) a network device; the lock's
    // exchange makes the connections. 3 for a handle that is no record of
    // this object.
    EOSSTS OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, uint8_t a_blLock, uint8_t a_blCallerHoldsSpin);
    EOSSTS InterruptThreadSocket(COsThread* a_posthread);
    EOSSTS RemoteControl(uint32_t a_ulVid, uint32_t a_ulPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                         int32_t a_eosusbremotecontrol, uint32_t a_ulSize, void* a_pvData);
    // The interrupt thread's pause check: only for a pipe flagged for pauses
    // and a caller that is no WIA driver; 0 otherwise.
    EOSSTS RemoteResume(OsUsbInfo* a_posusbinfo, int32_t a_eosusbpipe, int32_t a_i32Operation);
    // Puts a new connection of the pipe into the record.
    void SocketAttach(int32_t a_eosusbpipe, COsSocket* a_possocket);
    // Takes the pipe's connection out of the record for closing (null when
    // there is none) and drops what the pipe carried of its stream; see above.
    COsSocket* SocketDetach(int32_t a_eosusbpipe);
    bool SocketPresent(int32_t a_eosusbpipe);
    std::atomic_ref<void*> SocketEntry(int32_t a_eosusbpipe);
    EOSSTS SocketReconnect();
    EOSSTS SocketSetting(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand, uint32_t a_ulCommandSize,
                         void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut);
    EOSSTS SocketSimulate(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand, uint32_t a_ulCommandSize,
                          void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut);
    EOSSTS SocketWrite(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand, uint32_t a_ulCommandSize,
                       void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut, uint8_t a_blLockTraffic);
    EOSSTS SocketRead(int32_t a_eosusbioctl, int32_t a_eosusbpipe, void* a_pvCommand, uint32_t a_ulCommandSize,
                      void* a_pvData, uint32_t a_ulDataSize, uint32_t* a_pulOut, uint8_t a_blLockTraffic,
                      uint32_t a_ulReadTimeout);
    EOSSTS SocketInterrupt(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize);
    bool NetOpenKnownRecord(const void* a_pvHandle);
    EOSSTS NetOpenWatch();
    EOSSTS NetOpenInterruptThread();
    // The start both interrupt threads share: the device's ids copied for
    // the pause checks, and the report that the thread runs. False (logged)
    // when the argument is missing or names another pipe than the interrupt pipe.
    bool InterruptThreadBegin(COsThread* a_posthread, OsUsbInfo* a_posusbinfoCopy);
    // One round of the interrupt thread: serves the handed-over request
    // once; *a_pblEnd when the thread is to end.
    EOSSTS InterruptServe(COsThread* a_posthread, OsUsbInfo* a_posusbinfoCopy, bool* a_pblEnd);
    // The interrupt hand-over: the caller of an interrupt request stores it,
    // and the thread's flags change, under m_mutexInterruptHandOver (a flag
    // change wakes whoever waits on m_condInterruptHandOver).
    void InterruptRequestStore(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize);
    void InterruptFlagSet(std::atomic<uint8_t>* a_pblFlag, uint8_t a_blValue);
    // Stores the request, wakes the thread and waits until the thread has
    // accepted this very request (an acceptance counts even when the thread
    // has already ended it again), at most the bound: 0, or 1 when the
    // thread ended or did not accept in time.
    EOSSTS InterruptHandOver(COsThread* a_posthread, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                             uint32_t a_ulDataSize, uint32_t a_u32BoundMs);
    // The thread's copy of the stored request: false (logged) when it names
    // another pipe or has no data buffer, which the thread refuses.
    bool InterruptRequestTake(OsUsbInterrupt* a_posusbinterrupt);
    // The interrupt pipe's kind-1 callback, when registered: a message, or
    // with a_blEnded the thread's end on a failure.
    void InterruptCallback(const OsUsbInterrupt& a_osusbinterrupt, uint32_t a_ulTransferred, bool a_blEnded);

    // Static-address model discovery (os_cosusbimpldiscover.cpp). Asks the
    // scanner at the host for its ids with one lock exchange (the caller's
    // lock ports, or the first staticip model's; null, empty or zero port
    // texts count as not given) and writes the known staticip model of
    // those ids into the buffer as the device-list text of that one device,
    // with the host as given in <ipdns> and the given ports. The object must
    // be neither open nor locked; what the exchange changes is put back.
    // 0 (text written), 6 (no staticip model, host not resolved, no ids, no
    // model with those ids), 3 (no buffer, host or port text refused), 4
    // (object in use), 2 (text does not fit), 1; the buffer is empty
    // unless 0.
    EOSSTS DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                                 const char* a_szEventPortIn, char* a_szOut, uint32_t a_ulOut);
    EOSSTS Discover(COsDeviceList* a_posdevicelist, const char* a_szHost, const uint32_t* a_pu32Port,
                    const bool* a_pblPortGiven, char* a_szOut, uint32_t a_ulOut);
    // The exchange: 0 with the ids (0 when none came), or a failure.
    EOSSTS DiscoverIds(const OsUsbFind& a_osusbfindModel, const char* a_szHost, const uint32_t* a_pu32Port,
                       uint16_t* a_pu16Vid, uint16_t* a_pu16Pid);
    void DiscoverLockFileClose();
    EOSSTS DiscoverText(OsUsbFind* a_posusbfindModel, const char* a_szHost, const uint32_t* a_pu32Port,
                        const bool* a_pblPortGiven, char* a_szOut, uint32_t a_ulOut);

    // The record, in order.
    COsUsb* m_posusb{};
    std::atomic<int32_t> m_lIsOpen{};
    int32_t m_lWires{};
    OsUsbInfo* m_posusbinfo{};
    OsUsbOpen m_osusbopen{};
    uint32_t m_aulSocketTimeout[OS_USBIMPL_PIPES]{};
    OsUsbRetry m_aosusbretry[OS_USBPIPE_COUNT]{};
    std::atomic<uint8_t> m_blSilentArrival{};
    std::atomic<uint8_t> m_blDisableOsUsbSetConnection{};
    uint8_t m_blSkipClose{};
    std::atomic<uint8_t> m_blSessionEnd{};
    uint8_t m_blLockEndpoint{};
    int32_t m_aeosusbpipeOrder[OS_USBIMPL_PIPES]{};
    // Per pipe: a network message whose data spans several read requests.
    OsUsbSocketCarry m_aosusbsocketcarry[OS_USBIMPL_PIPES]{};
    char m_szDeviceLockFile[512]{};
    uint32_t m_ulTaskId{};
    COsXmlTask* m_posxmltaskLockInquiry{};
    COsXmlTask* m_posxmltaskLock{};
    COsXmlTask* m_posxmltaskUnlock{};
    std::atomic<uint8_t> m_blLockPending{};
    std::atomic<uint8_t> m_blUnlockPending{};
    std::atomic<uint8_t> m_blDeviceReady{};
    uint8_t m_blSimulation{};
    uint16_t m_usSocketVersion{};
    std::atomic<uint32_t> m_ulLockId{};
    uint32_t m_ulSocketReserved{};
    uint32_t m_aulSocketPort[OS_USBIMPL_PIPES]{};
    uint32_t m_ulMinimumDataXfer{};
    uint64_t m_u64ChunkSize{};
    std::atomic<uint8_t> m_blNoSystemResources{};
    // Set only while a pnp.list change callback runs.
    std::atomic<const char*> m_szDeviceChangeText{};
    // Indexed by pipe x 10 + kind; row 13 holds the device-wide kinds. A
    // simulation entry (kind 5) holds an OsUsbSimulationFn (reinterpret_cast).
    OsUsbCallbackFn m_apfnCallback[OS_USBCALLBACK_ROWS * OS_USBCALLBACK_KINDS]{};
    void* m_apvCallbackArg[OS_USBCALLBACK_ROWS * OS_USBCALLBACK_KINDS]{};
    OsUsbInterrupt m_osusbinterrupt{};
    COsThread* m_posthreadUsbMonitor{};
    COsThread* m_posthreadInterrupt{};
    COsFile* m_posfileDeviceLock{};
    COsFile* m_posfileDeviceLockCopy{};
    COsFile* m_posfilePingLock{};
    COsUsbPnpList* m_posusbpnplist{};
    COsUsbProbe* m_posusbprobe{};
    COsFile* m_posfilePnpListWatch{};
    std::atomic<uint8_t> m_blPnpListWatch{};
    std::atomic<uint8_t> m_blRelockPending{};
    uint8_t m_blDebugUsb{};
    std::atomic<uint8_t> m_blDisconnectWontUnlock{};
    std::atomic<uint8_t> m_blInterruptThreadUp{};
    char* m_szDeviceList{};
    char* m_szProbeOptions{};
    char* m_szOsUsbOpen{};
    uint8_t m_blUseNewPnpList{};
    COsFile* m_posfileLibrary{}; // not owned
    int32_t m_lDeviceLockInterval{};
    char m_szPcid[64]{};
    std::atomic<uint8_t> m_vblIsClosing{};
    OsSpinWord m_lConnectionSpin{};
    std::atomic<int32_t> m_eosusbconnection{};
    // Changed only under m_lDeviceLockSpin.
    std::atomic<int32_t> m_lDeviceLockRef{};
    // References a removal released, owed back when the device returns
    // (os_cosusbimpllockaway.cpp); changed only under m_lDeviceLockSpin.
    std::atomic<int32_t> m_lDeviceLockRefAway{};
    std::atomic<uint8_t> m_blScannerLocked{};
    // Guards the lock reference count and every lock step: a mutex that
    // knows its owner, so a lock step never waits for its own thread.
    COsUsbLockMutex m_lDeviceLockSpin;
    std::atomic<uint8_t> m_ablInterruptRunning[OS_USBPIPE_COUNT]{};
    std::atomic<uint8_t> m_blInterruptAccepted{};
    // One Close at a time.
    OsSpinWord m_lCloseSpin{};
    std::atomic<uint8_t> m_blCloseBusy{};
    COsMonitor* m_posmonitor{};
    char m_szLoggedIn[16]{};
    char m_szSessionId[16]{};
    char m_szUserName[256]{};
    void* m_ahRemoteControl[OS_USBIMPL_REMOTEPIPES]{};
    std::atomic<int32_t> m_lRemoteControlState{};
    uint8_t m_blWiaHost{};
    uint8_t m_blServiceHost{};
    // When the device was last removed, in monotonic nanoseconds
    // (OsPlatMonotonicNs): the presence thread waits a while before it
    // looks for the device again. 0 when that wait is over.
    std::atomic<int64_t> m_tRemoved{};

    // Whether Init allocated m_posusbinfo itself (an object without probe):
    // then destruction frees it.
    uint8_t m_blOwnUsbInfo{};

    // USB I/O requests: the driver's read and write time-out in seconds
    // (SetTimeout; 0 until set: transfers wait for the pipe's time-out only).
    std::atomic<uint32_t> m_ulDriverTimeoutSeconds{};

    // The lock the USB probe's presence check takes and checks: this
    // object's own (see os_cosusbimpllock.h).
    COsUsbImplProbeLock m_osusbimplprobelock{this};

    // Opening and closing: pipe files closed by a reconnection close, kept
    // (closed) while another thread may still hold them; freed by the
    // complete close and at the latest with the object. Used by Close only.
    COsUsbClosedPipes m_osusbclosedpipes;
    // Held by the pnp.list watch for a change of the lists and by the
    // complete close while it releases the device record (recursive: a
    // client's callback may close the device from within the change).
    std::recursive_mutex m_mutexPnpListChange;

    // Network pipes: the per-pipe guards, the detach lock, the retry records'
    // lock, the interrupt hand-over and the remote controller.
    std::mutex m_amutexSocket[OS_USBIMPL_PIPES];
    std::mutex m_mutexSocketDetach;
    std::mutex m_mutexSocketRetry;
    std::mutex m_mutexInterruptHandOver;
    std::condition_variable m_condInterruptHandOver;
    // Requests the interrupt thread has accepted so far (under the hand-over mutex).
    uint32_t m_u32InterruptAccepts{};
    COsUsbRemote m_osusbremote;

private:
    // Steps of LocalDeviceIoControl. Wait results besides a status:
    static constexpr int32_t WAIT_COMPLETED = -1; // the transfer ended
    static constexpr int32_t WAIT_REISSUE = -2;   // issue the request again
    EOSSTS SimulateDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                   void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulReturned, uint32_t a_ulTimeout,
                                   OsUsbCallback* a_posusbcallback, COsThread* a_posthread);
    EOSSTS RunDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                              void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulReturned, uint32_t a_ulTimeout,
                              OsUsbCallback* a_posusbcallback, COsThread* a_posthread, uint8_t a_blRead);
    uint32_t IssueDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulIoctl, void* a_pvIn, uint32_t a_ulInSize,
                                  void* a_pvOut, uint32_t a_ulOutSize, uint32_t* a_pulDone);
    int32_t WaitDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, uint32_t a_ulTimeout,
                                COsThread* a_posthread, void* a_pvOut, uint32_t a_ulOutSize,
                                OsUsbCallback* a_posusbcallback, uint32_t* a_pu32Error, uint32_t* a_pu32Done);
    int32_t PauseDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, COsPlatUsbEvent* a_peventDone);
    int32_t AlternateDeviceIoControl(int32_t a_eosusbpipe, COsPlatUsbFile* a_pfile, void* a_pvOut,
                                     uint32_t a_ulOutSize, OsUsbCallback* a_posusbcallback, uint32_t* a_pu32Error,
                                     uint32_t* a_pu32Done);
    EOSSTS CompleteDeviceIoControl(int32_t a_eosusbpipe, uint32_t a_ulReturned, uint32_t* a_pulReturned,
                                   OsUsbCallback* a_posusbcallback);
    EOSSTS OfflineDeviceIoControl(uint8_t a_blRead);
    EOSSTS HandInterrupt(void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize);
};

// Thread procedures of an open device: the interrupt thread (argument: the
// object's OsUsbInterrupt request, whose owner leads to the implementation)
// and the presence threads "usbmonitor" and "usbmonitorwia" (argument: the
// implementation).
int32_t OsUsbInterruptThreadFriend(COsThread* a_posthread);
int32_t OsUsbMonitorUsbThreadFriend(COsThread* a_posthread);
int32_t OsUsbMonitorUsbThreadWiaFriend(COsThread* a_posthread);
// The connection callback a client monitor calls (COsMonitor's
// OsMonitorConnectionCallback): the record's owner leads to the device
// object, whose kind-2 callback receives the record.
void OsUsbMonitorConnectionThunk(void* a_pvRecord);

// What the construction asks of the process it runs in: whether the
// image-acquisition driver library ("wiawia") is loaded, and whether this
// process is the scanner service. Tests replace the answer; null restores
// the real one.
struct OsUsbHostKind
{
    uint8_t blWiaHost;
    uint8_t blServiceHost;
};
using OsUsbHostKindFn = OsUsbHostKind (*)();
OsUsbHostKind OsUsbHostKindGet();
void OsUsbHostKindSetForTest(OsUsbHostKindFn a_pfn);
