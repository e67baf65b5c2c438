// The device record of the scanner device layer and the free functions around
// it: filling and merging records field by field, Wi-Fi network names in
// their three forms, whole-record copies, the one-device XML fragment, the
// debug dump, the session-aware flag of device files, the device
// configuration text of a family library and the once-per-process choice of
// how this process finds devices.
//
// Every value that goes into a device-list, slot or adapter-list text passes
// through OsUsbXmlValue first: those texts are read by every local user's
// processes with a reader that decodes no entities and finds markers even
// inside CDATA, so a device name from the network must never carry markup.
#pragma once

#include "os_cosusbrebuildgate.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The connection kind of a device record.
enum eosusbwire : int32_t
{
    OS_USBWIRE_UNDEFINED = 0,
    OS_USBWIRE_USB = 1,
    OS_USBWIRE_ETHER = 2,
    OS_USBWIRE_WIFI = 4,
    OS_USBPIPE_1394 = 8,
    OS_USBPIPE_STATICIP = 16,
    OS_USBWIRE_LAST = 17, // the long-name table calls it "OS_USBPIPE_LAST"
};

// The long ("OS_USBWIRE_USB") and short ("usb") names of a wire value 0..17;
// "???" outside that range.
const char* OsUsbWireLongName(int32_t a_i32Wire);
const char* OsUsbWireShortName(int32_t a_i32Wire);

// One Wi-Fi network name: the raw bytes, as text and as hexadecimal digits.
// An empty hexadecimal form stands for no network.
struct OsUsbSsid
{
    char szSsidName[33];
    uint8_t abSsid[32];
    uint8_t bSsidLength;
    char szSsidNameHex[65];
};
static_assert(sizeof(OsUsbSsid) == 131);

// The device record. A flat value of fixed-size texts and numbers: zero-fill
// it before use, assign it whole for a faithful copy, merge it with
// OsUsbFindCopy where only known values are to be carried over.
struct OsUsbInfo;
struct OsUsbFind
{
    ::eosusbwire eosusbwire;
    char szGroup[16];
    char szModelName[32];
    char szSerialNumber[64];
    uint32_t sizetMaxChunkSize;
    OsUsbInfo* posusbinfo;
    uint32_t eosusbversion;
    uint32_t lVid;
    uint32_t lPid;
    uint8_t ab1394[256];
    int32_t eosusbconnection;
    char szHost[256];
    char szDevicefilename[32];
    char szDeviceType[32];
    char szFlatbedIntegrated[32];
    uint32_t ulFlags;
    int32_t lPnp;
    uint8_t bMonitorMark;
    char szDeviceFriendlyName[64];
    char szFolder[32];
    char szMfg[256];
    char szMdl[256];
    uint8_t bValid;
    uint8_t bFound;
    char szDirectory[512];
    char szResourceModelName[32];
    char szResourceDeviceType[32];
    char szResourceDevicefilename[32];
    uint32_t lAdapterIndex;
    char szNicDnsSuffix[256];
    char szNicDescription[128];
    char szNicFriendlyName[128];
    char szNicGuid[64];
    OsUsbSsid osusbssid;
    char szSsidAdhoc[16];
    uint32_t lMtu;
    char szIpdns[256];
    char szIpv4[32];
    char szIpv6[64];
    uint8_t abIpv4[4];
    uint8_t abIpv6[16];
    char szLockPortIn[16];
    char szLockPortOut[16];
    char szEventPortIn[16];
    char szServiceName[256];
    uint32_t lTtl;
    char szSrvTarget[256];
    char szMdnsName[256];
    uint16_t usPriority;
    uint16_t usWeight;
    char szTxtSerialNumber[64];
    char achTxt[1024];
    uint8_t bStaticip;
    uint32_t lRevision;
    char szUsbSerialNumber[64];
    uint8_t bSurpriseRemoval;
    int32_t lSurpriseCountdown;
    int64_t llTimeStamp;
    int64_t llLastSeen;
};

// Number of pipe kinds of an open device.
constexpr int OS_USBPIPE_COUNT = 14;

// Handles a pipe waits on.
struct OsUsbWaitList
{
    uint32_t u32Count;
    void* ahWait[8];
};

// The probe's record: the device and the state of its open pipes, filled by
// device access. Handles and connections are owned by the record device
// access opened them into; a copy made with OsUsbInfoAssign only borrows them
// (bHandlesBorrowed) and must never close them.
struct OsUsbInfo
{
    OsUsbFind osusbfind;
    int32_t lProbeState; // 1 registered model, 2 found device
    void* apossocket[OS_USBPIPE_COUNT];
    void* ahPipe[OS_USBPIPE_COUNT];
    uint8_t ab18[OS_USBPIPE_COUNT][18];
    void* aoverlapped[OS_USBPIPE_COUNT];
    void* ahCancelEvent[OS_USBPIPE_COUNT];
    void* ahPauseEvent[OS_USBPIPE_COUNT];
    void* ahAlternateEvent[OS_USBPIPE_COUNT];
    void* ahMutex[OS_USBPIPE_COUNT];
    OsUsbWaitList aosusbwaitlist[OS_USBPIPE_COUNT];
    uint8_t bHandlesBorrowed;
};

// The pipe kinds of an open device. A caller's pipe list ends at the first
// OS_USBPIPE_UNDEFINED entry (or one above OS_USBPIPE_BULKOUTINTERRUPT); the
// copy kept by an open device holds each entry at the index of its kind.
enum eosusbpipe : int32_t
{
    OS_USBPIPE_UNDEFINED = 0,
    OS_USBPIPE_BULKIN = 1,
    OS_USBPIPE_BULKOUT = 2,
    OS_USBPIPE_CONTROL = 3, // the device itself; a request should not list it
    OS_USBPIPE_IMAGEFRONT = 4,
    OS_USBPIPE_IMAGEREAR = 5,
    OS_USBPIPE_INTERRUPT = 6,
    OS_USBPIPE_BULKINTERRUPT = 7, // an interrupt line on an interrupt or bulk endpoint
    OS_USBPIPE_LOCKIN = 8,
    OS_USBPIPE_LOCKOUT = 9,
    OS_USBPIPE_MGRIN = 10,
    OS_USBPIPE_MGROUT = 11,
    OS_USBPIPE_BULKOUTINTERRUPT = 12,
    OS_USBPIPE_LAST = 13,
};

// Pipe flags (bits, except the end marker).
constexpr uint32_t OS_USBPIPEFLAGS_UNDEFINED = 0x0;
constexpr uint32_t OS_USBPIPEFLAGS_PAUSE = 0x1;                  // cross-process mutex and pause event
constexpr uint32_t OS_USBPIPEFLAGS_ALTERNATE = 0x2;              // cross-process mutex and alternate event
constexpr uint32_t OS_USBPIPEFLAGS_MONITORBUTTONEVENTS = 0x4;    // interrupt line kept only for a WIA caller
constexpr uint32_t OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS = 0x8; // interrupt line kept only for other callers
constexpr uint32_t OS_USBPIPEFLAGS_BULKINTERRUPT = 0x10;         // an interrupt line, maybe on a bulk endpoint
constexpr uint32_t OS_USBPIPEFLAGS_LAST = 0x41;                  // PAUSE | REMOVEFROMNET, no bit of its own
constexpr uint32_t OS_USBPIPEFLAGS_REMOVEFROMWINDOWS = 0x20;     // dropped on Windows
constexpr uint32_t OS_USBPIPEFLAGS_REMOVEFROMNET = 0x40;         // dropped for devices not on the usb wire

// The names of the open description, in the order they are searched:
// 14 pipe kinds (value = index) and 9 pipe flags.
struct OsUsbName
{
    const char* szName;
    uint32_t u32Value;
};
constexpr int OS_USBPIPE_NAMES = 14;
constexpr int OS_USBPIPEFLAGS_NAMES = 9;
extern const OsUsbName g_aosusbnamePipe[OS_USBPIPE_NAMES];
extern const OsUsbName g_aosusbnamePipeFlags[OS_USBPIPEFLAGS_NAMES];

// The request kinds of COsUsb::Ioctl. Each addresses one pipe
// (OsUsbIoctlPipe); 35 to 38 are unassigned.
enum eosusbioctl : int32_t
{
    OS_USBIOCTL_UNDEFINED = 0,
    OS_USBIOCTL_BULKIN = 1,
    OS_USBIOCTL_BULKOUT = 2,
    OS_USBIOCTL_CONTROL = 3,
    OS_USBIOCTL_IMAGEFRONT = 4,
    OS_USBIOCTL_IMAGEREAR = 5,
    OS_USBIOCTL_INTERRUPT = 6,
    OS_USBIOCTL_CANCELIOBULKIN = 7,
    OS_USBIOCTL_CANCELIOBULKOUT = 8,
    OS_USBIOCTL_CANCELIOCONTROL = 9,
    OS_USBIOCTL_CANCELIOIMAGEFRONT = 10,
    OS_USBIOCTL_CANCELIOIMAGEREAR = 11,
    OS_USBIOCTL_CANCELIOINTERRUPT = 12,
    OS_USBIOCTL_TIMEOUTBULKIN = 13,
    OS_USBIOCTL_TIMEOUTBULKOUT = 14,
    OS_USBIOCTL_TIMEOUTCONTROL = 15,
    OS_USBIOCTL_TIMEOUTIMAGEFRONT = 16,
    OS_USBIOCTL_TIMEOUTIMAGEREAR = 17,
    OS_USBIOCTL_TIMEOUTINTERRUPT = 18,
    OS_USBIOCTL_RESETALL = 19,
    OS_USBIOCTL_SCSIIN = 20,
    OS_USBIOCTL_SCSIOUT = 21,
    OS_USBIOCTL_RETRYBULKIN = 22,
    OS_USBIOCTL_RETRYBULKOUT = 23,
    OS_USBIOCTL_RETRYCONTROL = 24,
    OS_USBIOCTL_RETRYIMAGEFRONT = 25,
    OS_USBIOCTL_RETRYIMAGEREAR = 26,
    OS_USBIOCTL_RETRYINTERRUPT = 27,
    OS_USBIOCTL_GETCHUNKSIZEBULKIN = 28,
    OS_USBIOCTL_GETCHUNKSIZEBULKOUT = 29,
    OS_USBIOCTL_GETCHUNKSIZECONTROL = 30,
    OS_USBIOCTL_GETCHUNKSIZEIMAGEFRONT = 31,
    OS_USBIOCTL_GETCHUNKSIZEIMAGEREAR = 32,
    OS_USBIOCTL_GETCHUNKSIZEINTERRUPT = 33,
    OS_USBIOCTL_SCANBEGIN = 34,
    OS_USBIOCTL_DEVICEINFO = 39,
    OS_USBIOCTL_SETMINIMUMDATAXFER = 40,
    OS_USBIOCTL_BULKINVARIABLE = 41,
    OS_USBIOCTL_IMAGEFRONTVARIABLE = 42,
    OS_USBIOCTL_IMAGEREARVARIABLE = 43,
    OS_USBIOCTL_LOCKIN = 44,
    OS_USBIOCTL_LOCKOUT = 45,
    OS_USBIOCTL_MGRIN = 46,
    OS_USBIOCTL_MGROUT = 47,
    OS_USBIOCTL_CANCELIOLOCKIN = 48,
    OS_USBIOCTL_CANCELIOLOCKOUT = 49,
    OS_USBIOCTL_CANCELIOMGRIN = 50, // addresses the lock-in pipe
    OS_USBIOCTL_CANCELIOMGROUT = 51, // addresses the lock-out pipe
    OS_USBIOCTL_BULKOUTINTERRUPT = 52,
    OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT = 53,
    OS_USBIOCTL_LAST = 54,
};
// The trace name of a request kind ("???" for 35 to 38 and outside 0..53).
const char* OsUsbIoctlName(int32_t a_i32Ioctl);
// The pipe a request kind addresses (0 outside 0..53).
int32_t OsUsbIoctlPipe(int32_t a_i32Ioctl);

// One pipe entry of an open request: the pipe kind, the endpoint (address
// byte), pipe flags and, for network devices, the pipe's TCP port text.
struct OsUsbOpenPipe
{
    int32_t eosusbpipe;
    uint8_t u8Endpoint;
    uint32_t ulFlags;
    char szSocketPort[16];
};

// The open request of device access, which the caller owns and zero-fills;
// it ends with a copy of the chosen device record.
struct OsUsbOpen
{
    void* pvHandle;
    uint8_t blModels;
    uint8_t blWia;
    uint8_t blNoDeviceLock;
    uint32_t ulLockTimeout;
    uint8_t u8Configuration;
    uint8_t u8Interface;
    uint8_t u8Alternate;
    OsUsbOpenPipe aosusbopenpipe[OS_USBPIPE_COUNT];
    uint8_t blKeepOsUsbOpen;
    char szResourceModelName[64];
    char szResourceDeviceType[64];
    char szResourceDeviceFileName[64];
    OsUsbFind osusbfind;
};

// Sets each field whose argument carries a value (nonzero number, non-null
// non-empty text, ...), in the record's field order from eosusbwire through
// llTimeStamp; a TXT or USB serial number also becomes szSerialNumber.
// False (logged) for a null record.
bool OsUsbFindSet(OsUsbFind* a_posusbfind, eosusbwire a_eosusbwire, const char* a_szGroup, const char* a_szModelName,
                  const char* a_szSerialNumber, uint32_t a_sizetMaxChunkSize, OsUsbInfo* a_posusbinfo,
                  uint32_t a_eosusbversion, uint32_t a_lVid, uint32_t a_lPid, const uint8_t* a_ab1394,
                  int32_t a_eosusbconnection, const char* a_szHost, const char* a_szDevicefilename,
                  const char* a_szDeviceType, const char* a_szFlatbedIntegrated, uint32_t a_ulFlags, int32_t a_lPnp,
                  uint8_t a_bMonitorMark, const char* a_szDeviceFriendlyName, const char* a_szFolder,
                  const char* a_szMfg, const char* a_szMdl, uint8_t a_bValid, uint8_t a_bFound,
                  const char* a_szDirectory, const char* a_szResourceModelName, const char* a_szResourceDeviceType,
                  const char* a_szResourceDevicefilename, uint32_t a_lAdapterIndex, const char* a_szNicDnsSuffix,
                  const char* a_szNicDescription, const char* a_szNicFriendlyName, const char* a_szNicGuid,
                  const OsUsbSsid* a_posusbssid, const char* a_szSsidAdhoc, uint32_t a_lMtu, const char* a_szIpdns,
                  const char* a_szIpv4, const char* a_szIpv6, const uint8_t* a_abIpv4, const uint8_t* a_abIpv6,
                  const char* a_szLockPortIn, const char* a_szLockPortOut, const char* a_szEventPortIn,
                  const char* a_szServiceName, uint32_t a_lTtl, const char* a_szSrvTarget, const char* a_szMdnsName,
                  uint16_t a_usPriority, uint16_t a_usWeight, const char* a_szTxtSerialNumber, const char* a_achTxt,
                  uint8_t a_bStaticip, uint32_t a_lRevision, const char* a_szUsbSerialNumber, int64_t a_llTimeStamp);

// Merges the source into the destination through OsUsbFindSet: empty source
// fields leave the destination's; the surprise-removal state and llLastSeen
// are never carried. False for a null argument.
bool OsUsbFindCopy(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc);

// Sets or clears the pending surprise removal; a staticip record refuses the
// flag. Clearing reloads the countdown from ForceNetSurpriseCountdown.
void OsUsbFindSetSurpriseRemoval(OsUsbFind* a_posusbfind, uint8_t a_bFlag);
// True when a pending surprise removal is due now; a postponed one clears the
// flag, counts down and sets the out byte.
bool OsUsbFindSurpriseCountdown(OsUsbFind* a_posusbfind, uint8_t* a_pbPostponed);

bool OsUsbSsidClear(OsUsbSsid* a_posusbssid);
bool OsUsbSsidCopy(OsUsbSsid* a_posusbssidDst, const OsUsbSsid* a_posusbssidSrc);
// From at most 64 hexadecimal digits, an even number of them; any other
// character is refused (logged).
bool OsUsbSsidFromHex(OsUsbSsid* a_posusbssid, const char* a_szHex);
// From a text or bytes of at most 32 bytes; the hexadecimal form is lower case.
bool OsUsbSsidFromString(OsUsbSsid* a_posusbssid, const char* a_szText);
bool OsUsbSsidFromBytes(OsUsbSsid* a_posusbssid, const uint8_t* a_pu8Bytes, uint32_t a_u32Length);

// Whole-record copies (also the bytes behind each terminator); a record
// assigned onto itself stays as it is. The info copy borrows the source's
// handles: its bHandlesBorrowed is set.
OsUsbFind* OsUsbFindAssign(OsUsbFind* a_posusbfindDst, const OsUsbFind* a_posusbfindSrc);
OsUsbInfo* OsUsbInfoAssign(OsUsbInfo* a_posusbinfoDst, const OsUsbInfo* a_posusbinfoSrc);

// One <device> fragment into the zero-filled buffer: with a record the pnp
// form of the device-list writer (empty for an invalid record or one without
// a group); without one, a usb fragment of the given names and the
// LogDirectory item. False, with the buffer empty, when the text does not fit.
bool OsUsbDeviceXml(char* a_szXml, size_t a_sizetXml, const OsUsbFind* a_posusbfind, const char* a_szModel,
                    const char* a_szFriendlyName, const char* a_szDeviceType, const char* a_szDevicefilename,
                    const char* a_szSerialNumber, const char* a_szResourceModelName,
                    const char* a_szResourceDeviceType, const char* a_szResourceDevicefilename);

// The record's fields as debug lines (and on the console for the "qumtxt" tool).
void OsUsbFindDump(const char* a_szTitle, const OsUsbFind* a_posusbfind);

// Whether device files are opened session-aware: 1 off, 2 on; decided once per process.
int32_t OsUsbFileFlagSessionAware();
// Forgets the decision (tests only).
void OsUsbFileFlagSessionAwareResetForTest();
// True unless the platform answers as a workstation product.
bool OsUsbIsServerProduct();

// The shared value helper of the device texts. Copies the value into the
// output with every byte that could break or inject markup replaced by "_":
// "<", ">" (so "]]>" cannot occur either), control bytes and bytes that are no
// valid UTF-8; for a plain (not CDATA) element "&" as well. A replaced value
// is logged with the field's name. True when the value was taken unchanged.
// Bytes are replaced one for one, so the safe value is as long as the value.
bool OsUsbXmlValue(std::string* a_pstrOut, const char* a_szValue, bool a_blPlain, const char* a_szField);
// The same into a fixed field. A value that does not fit is never cut: the
// field is left empty, "does not fit" is logged and the answer is false (a
// replaced value that fits is never empty).
bool OsUsbXmlValue(char* a_szOut, size_t a_sizetOut, const char* a_szValue, bool a_blPlain, const char* a_szField);

// True when the text is a decimal TCP port 1..65535 (digits only, at most five).
bool OsUsbPortIsValid(const char* a_szPort);
// The port of such a text; 0 when it is none (null, empty or refused).
uint32_t OsUsbPortNumber(const char* a_szPort);
// A 16-bit USB id (vid, pid) of a device text, a reply or a list:
// hexadecimal with an optional "0x". 0 when the text is null or empty, or
// when the checked reader refuses it (logged with the field's name): a wider
// value is no id, never its low 16 bits.
uint32_t OsUsbIdNumber(const char* a_szId, const char* a_szField);
// True when the text is a dotted IPv4 address in its canonical form.
bool OsUsbIpv4IsValid(const char* a_szIpv4);

// The "DEVICECONFIG" text of a module (null or empty: this program's own
// module) as a new tracked text the caller frees with OS_MEM_FREE; an empty
// text when the module has none, null only without memory.
char* OsUsbDeviceConfig(const char* a_szModule);
// True when the library's device configuration declares the scanner service.
// With an out pointer the configuration (the <devdevicelist> content) is
// handed over (OS_MEM_FREE), else freed; the out pointer is null on failure.
bool OsUsbDeviceConfigUsesService(const char* a_szLibrary, char** a_pszConfig);

// The device layer's verbose switch, set by the device monitor's start: the
// DNS-SD side then prints the adapters and messages it sees on the console.
void OsUsbVerboseSet(bool a_blVerbose);
bool OsUsbVerbose();

// How this process finds devices: 0 by itself (legacy), 1 through the
// pnp.list slot file, 2 through the running scanner service's lists. The
// choice is made once per process (thread-safe); in modes 1 and 2 each later
// call asks the online marker again.
int32_t OsUsbScannerServiceMode();
// Forgets the choice (tests only: each test of a process starts afresh).
void OsUsbScannerServiceModeResetForTest();

// What WaitForWia learns of the device object: whether this process is the
// image-acquisition driver, and whether it owns the device's interrupts.
struct OsUsbWiaFlags
{
    uint8_t bIsWia;
    uint8_t bOwnsInterrupts;
};
// Waits while the system's image-acquisition service is still starting.
void WaitForWia(const OsUsbWiaFlags* a_posusbwiaflags);
// The process search the device layer asks (WaitForWia, the list-file
// watcher): OsProcessFind without pid output, 0 found. Tests replace it;
// null restores OsProcessFind.
using OsUsbProcessFindFn = EOSSTS (*)(const char* a_szName, uint8_t a_u8Service);
EOSSTS OsUsbProcessFind(const char* a_szName, uint8_t a_u8Service);
void OsUsbSetProcessFindForTest(OsUsbProcessFindFn a_pfn);

// The scanner service's lists folder: "vqscannerservice/lists" under
// RootCommonDirectoryShared (the writers' view) or RootCommonDirectory (the
// readers'); with the flag it is created when missing. Empty when the
// configuration is not there.
void OsUsbListsFolder(char* a_szOut, size_t a_sizetOut, bool a_blShared, bool a_blCreate);
// A file of the lists folder; empty when the name is not one plain file name.
void OsUsbListsFile(char* a_szOut, size_t a_sizetOut, const char* a_szName, bool a_blShared, bool a_blCreate);
// True in the scanner service and its test tool: the Application item, in
// lower case, contains "vqscannerservice" or "qumtst".
bool OsUsbIsServiceProcess();

// A retry setting of one pipe, set and returned by the retry requests:
// attempts (0 counts as 1) and a time-out in milliseconds.
struct OsUsbRetry
{
    uint32_t ulAttempts;
    uint32_t ulTimeout;
};

class COsUsb;
class COsDeviceList;
class COsFile;
class COsResource;
class COsThread;
class COsUsbImpl;

// The kinds of callback a device object calls.
enum eosusbcallback : int32_t
{
    OS_USBCALLBACK_UNDEFINED = 0,
    OS_USBCALLBACK_TRANSFER = 1,          // per pipe: a transfer is done or the interrupt line died
    OS_USBCALLBACK_CONNECTIONCHANGED = 2, // device: removed (2), added (1) or still there (3)
    OS_USBCALLBACK_3 = 3,                 // device: stored only
    OS_USBCALLBACK_4 = 4,                 // per pipe: stored only
    OS_USBCALLBACK_SIMULATION = 5,        // per pipe: stands in for the device in simulation
    OS_USBCALLBACK_6 = 6,                 // device: stored only
    OS_USBCALLBACK_7 = 7,                 // device: stored only
    OS_USBCALLBACK_PNPLISTCHANGED = 8,    // device: the shared pnp.list changed
    OS_USBCALLBACK_LAST = 9,
};
// Rows and columns of the callback table: pipes 0..12 and row 13 for the
// device-wide kinds, 10 kinds per row.
constexpr int OS_USBCALLBACK_ROWS = 14;
constexpr int OS_USBCALLBACK_KINDS = 10;
constexpr int OS_USBCALLBACK_DEVICEROW = 13;

// The interrupt request handed to the interrupt thread: size (32, 0 when
// filled by the open), the owning device object, the pipe (6), the command
// and data buffers with their sizes and a spare word.
struct OsUsbInterrupt
{
    uint32_t ulSize;
    COsUsb* posusb;
    int32_t eosusbpipe;
    void* pvCommand;
    uint32_t ulCommandSize;
    void* pvData;
    uint32_t ulDataSize;
    uint32_t ulSpare;
};

// The record handed to a callback, zeroed before each use.
struct OsUsbCallback
{
    uint32_t ulSize;     // 600
    uint32_t eosusbpipe; // 13 for device-wide kinds; 0 in connection-change records
    uint32_t eosusbcallback;
    void* pvArg;         // the argument registered with the callback
    uint32_t ulAlternateVid;
    uint32_t ulAlternatePid;
    char szAlternateSerialNumber[512];
    uint32_t ulTimeout;  // the pipe's time-out in ms (kind 1)
    uint32_t ulReserved;
    uint32_t ulInterruptError; // 1 when the interrupt thread ended on an error
    OsUsbInterrupt osusbinterrupt; // kind 1 from the interrupt thread
    uint32_t ulTransferred;        // bytes transferred (kind 1)
    uint32_t eosusbconnection;     // kind 2: 1 added, 2 removed, 3 still connected
    COsUsb* posusb;                // the owning device object
};
// The size value a callback record carries.
constexpr uint32_t OS_USBCALLBACK_SIZE = 600;

// A callback of kinds 1, 2 and 8.
using OsUsbCallbackFn = EOSSTS (*)(OsUsbCallback* a_posusbcallback);
// The simulation callback (kind 5): request kind, cancel flag, command and
// its size, data and its size, returned size, time-out, callback record,
// thread.
using OsUsbSimulationFn = EOSSTS (*)(int32_t a_eosusbioctl, uint8_t a_u8Cancel, void* a_pvCommand,
                                     uint32_t a_ulCommandSize, void* a_pvData, uint32_t a_ulDataSize,
                                     uint32_t* a_pulReturned, uint32_t a_ulTimeout,
                                     OsUsbCallback* a_posusbcallback, COsThread* a_posthread);
// The event callback of a device monitor: event text and user value; its
// result is ignored.
using OsMonitorCallback = int32_t (*)(const char* a_szEvent, void* a_pvUser);

// The public device object: a shell over its implementation. Every
// operation checks the implementation first and answers its failure value
// without one; none throws.
class COsUsb
{
public:
    // Monitor mode 0 is a plain device object (arguments 1 to 4 may publish
    // one device of this process in pnp.list); 4 adds a client monitor; 1, 2
    // and 3 make a monitor only (no probe: nothing can be found or opened).
    // Arguments 8 to 13 go to the monitor.
    COsUsb(COsResource* a_posresourceDeviceConfig, const char* a_szDevicefilename, const char* a_szDeviceFriendlyName,
           const char* a_szSerialNumber, uint8_t a_blSkipClose, int32_t a_i32MonitorMode, const char* a_szDeviceList,
           const char* a_szUniqueName, OsMonitorCallback a_pfnCallback, void* a_pvUser, uint8_t a_blStartPrograms,
           char* a_szReport, uint32_t a_ulReportSize);
    // Closes (retrying while another Close is busy) and deletes the implementation.
    ~COsUsb();
    COsUsb(const COsUsb&) = delete;
    COsUsb& operator=(const COsUsb&) = delete;

    // Initialising and finding devices.
    EOSSTS Init(int32_t a_lWires, const char* a_szDeviceList, const char* a_szProbeOptions, COsFile* a_posfileLibrary);
    EOSSTS FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup);
    EOSSTS FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup);
    EOSSTS FindFirstModel(OsUsbFind* a_posusbfind);
    EOSSTS FindNextModel(OsUsbFind* a_posusbfind);
    EOSSTS FindFirstFound(OsUsbFind* a_posusbfind);
    EOSSTS FindNextFound(OsUsbFind* a_posusbfind);
    // The wire name of the record, or of the chosen device for null.
    const char* GetWireName(const OsUsbInfo* a_posusbinfo);

    // Asks the scanner at a fixed address (host name or address text) for
    // its ids and writes the known staticip model of those ids into the
    // buffer as the device-list text of that one device, with the host in
    // <ipdns> and each given port (null, empty or "0": the model's own) in
    // its element; the buffer is empty when nothing was found. Only for an
    // object that is neither open nor locked.
    void DiscoverStaticipModel(const char* a_szHost, const char* a_szLockPortOut, const char* a_szLockPortIn,
                               const char* a_szEventPortIn, char* a_szOut, uint32_t a_ulSize);

    // Fills the caller's open request from an osusbopen text.
    EOSSTS LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen);

    // Whether a device file is free of other processes' use: 0 free, 4 busy
    // (or failure), 257 not listed in pnp.list.
    EOSSTS IsResourceAvailable(const char* a_szDevicefilename);
    // The serial numbers of pnp.list's devices, each ended by a NUL.
    EOSSTS PnpListGetSerialNumbers(char* a_szOut, uint32_t a_ulSize);
    // Publishes or withdraws this process's pnp.list entry (only once the
    // object has its pnp.list handle).
    EOSSTS PnpAdd(const char* a_szText);
    void Remove();
    // The device lock: Lock takes one reference (the time-out in ms),
    // IsDeviceLocked answers the count, Unlock drops one.
    EOSSTS Lock(int32_t a_lTimeout);
    int32_t IsDeviceLocked();
    EOSSTS Unlock();
    // One request on a pipe of the open device. The data size may not exceed
    // the chunk size of the device's wire; usb and 1394 devices are served by
    // the USB road, ether, wifi and staticip devices by the network road. The
    // last argument is the read time-out of a network read (ms, 0 or less:
    // the pipe's own).
    EOSSTS Ioctl(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                 uint32_t a_ulDataSize, uint32_t* a_pulReturned, int32_t a_lReadTimeout);
    // Sets a pipe's time-out in seconds (0: the default); answers the old one
    // in milliseconds.
    uint32_t SetTimeout(int32_t a_eosusbpipe, uint32_t a_ulSeconds);
    // Pauses, resumes or hands data over to the process that has the same
    // device's pipe open.
    EOSSTS RemoteControl(uint32_t a_ulVid, uint32_t a_ulPid, const char* a_szSerialNumber, int32_t a_eosusbpipe,
                         int32_t a_eosusbremotecontrol, uint32_t a_ulSize, void* a_pvData);
    // Whether a network scanner accepts a connection on its lock-out port
    // (os_cosusbping.h); needs no device object.
    static bool Ping(const char* a_szHost, uint32_t a_u32PortOut, uint32_t a_u32PortIn, int32_t a_i32Retries,
                     int32_t a_i32TimeoutMs);

    EOSSTS DeviceIsReady();
    EOSSTS SetConnection(int32_t a_eosusbconnection);
    void SetDisconnectWontUnlock(uint8_t a_blFlag);
    void SetSessionEnd();
    const char* GetDeviceChangeText();

    // Opens the device the request's handle names (a record FindFirst or
    // FindNext handed out), or with a null request reopens the chosen device
    // with the stored request; the flag goes to the network open.
    EOSSTS Open(OsUsbOpen* a_posusbopen, uint8_t a_blFlag);

    // Registers a callback (OsUsbCallbackFn; a simulation entry, kind 5, is
    // an OsUsbSimulationFn cast to it) with its argument: kinds 1, 4 and 5
    // for the pipe (any pipe outside 1..12: every pipe), the other kinds for
    // the device. 0, or 1 for a kind outside 1..8. Callbacks run on the
    // thread that raised them (the interrupt thread, a presence thread or
    // the caller of a transfer) and are not called while the device closes.
    EOSSTS RegisterCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfnCallback,
                            void* a_pvArg);

    // Closes through the implementation, up to 100 times 10 ms apart while it
    // answers nonzero (another Close busy).
    void Close(uint8_t a_blFlag, const char* a_szFile, int32_t a_i32Line);

    // The device monitor of a monitor mode (os_cosusbmonitorops.cpp). Start
    // answers 0 when the monitor started and also when there is none (mode
    // 0), 1 when it could not start (its log lines say why), and repeats
    // the last logged-in user to the monitor. The filter text is
    // held by the monitor; the adapter list text and a snapshot are the
    // caller's (OS_MEM_FREE, MonitorSnapshotFree). A snapshot is walked
    // GetFirst (which locks it), GetNext until null, Unlock, then freed; the
    // walk checks only the snapshot it is given.
    EOSSTS MonitorStart(uint8_t a_bVerbose);
    void MonitorStop();
    void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);
    char* MonitorFilterGet();
    // Sets this client's family filter through the scanner service (the
    // monitor's FilterSet): its status, 1 without a monitor.
    EOSSTS MonitorFilterSet(const char* a_szFilter, const char* a_szPairingId, const char* a_szDirect,
                            char** a_pszDeviceList, const char* a_szDisplayImage, const char* a_szDisplayString);
    COsDeviceList* MonitorGetSnapshot(bool a_blFiles, bool a_blCache, int32_t a_i32Wire);
    char* MonitorNicsGet();
    bool MonitorNicsRevert(const char* a_szRequest, const char* a_szArgument);
    bool MonitorNicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread);
    bool MonitorNicsSet(const char* a_szSettings, const char* a_szSecond);
    OsUsbFind* MonitorSnapshotGetFirst(const char* a_szHolder, const char* a_szFile, int32_t a_i32Line,
                                       COsDeviceList* a_posdevicelist);
    OsUsbFind* MonitorSnapshotGetNext(COsDeviceList* a_posdevicelist, const OsUsbFind* a_posusbfind);
    void MonitorSnapshotUnlock(COsDeviceList* a_posdevicelist);
    // Deletes the snapshot and clears the caller's pointer; nothing for a
    // null address or pointer, so a second call does nothing.
    void MonitorSnapshotFree(COsDeviceList** a_pposdevicelist);

    // The implementation, null when it could not be created.
    COsUsbImpl* m_posusbimpl;
    // Keeps the operations out of a rebuild of the implementation in place:
    // while one runs they answer their busy value (4 for a status).
    COsUsbRebuildGate m_osusbrebuildgate;

private:
    // The request itself, once it has passed the gate.
    EOSSTS IoctlGated(int32_t a_eosusbioctl, void* a_pvCommand, uint32_t a_ulCommandSize, void* a_pvData,
                      uint32_t a_ulDataSize, uint32_t* a_pulReturned, int32_t a_lReadTimeout);
};
