// The HTTP channel to the web API of one scanner: over the network with
// ordinary HTTP requests, or over USB where the scanner's firmware speaks
// HTTP framed on its two bulk-interrupt pipes. It also keeps this computer's
// identifier (the PCID of "pcid.txt") and turns a user's picture into the
// small PNG the scanner's panel shows.
//
// Where each part lives:
//   - os/usb/access/os_cosusbhttpframe.cpp  the USB frame: building requests, checking lengths, reading replies
//   - os/usb/access/os_cosusbhttppcid.cpp   "pcid.txt": read, repaired, created
//   - os/usb/access/os_cosusbhttpimage.cpp  OsUsbUserImageToPng (codecs in os/platform/os_platimage*)
//   - os/usb/access/os_cosusbhttptext.cpp   JSON escaping, secret masking, base URLs
//   - os/usb/access/os_cosusbhttp.cpp       construction, start, stop, login state, buttons watch
//   - os/usb/access/os_cosusbhttpwrite.cpp  WriteRead on both roads, the registration delete, the test request
//   - os/usb/access/os_cosusbhttpusb.cpp    the USB pipes: open, close, drain, reading reply frames
//   - os/usb/access/os_cosusbhttpsettings.cpp  settings, ".inquiry" and ".filter"
//   - os/usb/access/os_cosusbhttpsetupfilter.cpp  OsUsbSetupFilterFile
//   - os/usb/access/os_cosusbhttpbuttons.cpp   the panel-button registration
//   - os/usb/access/os_cosusbhttpevents.cpp    the monitor thread, the long polls, the event thread
//
// Threads: the monitor thread alone reads the bulk-in pipe and runs the
// settings and registration requests; the program's threads call
// MonitorUserChanged and MonitorStop; the buttons watch only sets the
// re-register flag and interrupts the poll.
#pragma once

#include "os_cosusb.h"
#include "os_coswebapi.h"
#include "os_types.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// ---------------------------------------------------------------------------
// The USB frame, in both directions: a little-endian u32 total length (the
// 8 header bytes included), one type byte, three zero bytes, then the HTTP
// text without a terminating NUL.

constexpr size_t OS_USBHTTP_FRAMEHEADER = 8;
// Longest frame accepted from a device; a longer or shorter announced length
// is a broken frame and is dropped.
constexpr size_t OS_USBHTTP_FRAMEMAX = 16u * 1024u * 1024u;

// Frame types.
constexpr char OS_USBHTTP_FRAME_REQUEST = '9'; // GET and POST
constexpr char OS_USBHTTP_FRAME_DELETE = '8';
constexpr char OS_USBHTTP_FRAME_EVENT = 'E';   // the event long poll

// The request frame of the method ("GET", "POST", "DELETE") for the absolute
// URL (and the body of a POST). The type is '8' for DELETE, else '9', or the
// given one when it is not 0. False (logged "unrecognized method...<%s>") for
// another method.
bool OsUsbHttpFrameBuild(std::string* a_pstrFrame, const char* a_szMethod, const char* a_szUrl, const char* a_szBody,
                         uint32_t a_u32BodyLength, char a_chType);

// The total length announced by a frame header's first four bytes, when it
// lies between the header size and OS_USBHTTP_FRAMEMAX; else false.
bool OsUsbHttpFrameLength(const uint8_t* a_pu8Header4, size_t* a_psizetTotal);

// The parts of a reply frame's text: the header lines end with a line feed
// (carriage returns ignored), an empty line ends them, and the line holding
// "Status: " carries the decimal status. False when the text has no empty
// line or nothing after it (no body).
struct OsUsbHttpReplyParts
{
    int32_t i32Status = 0;
    std::string strBody;
};
bool OsUsbHttpReplyParse(const char* a_pchText, size_t a_sizetText, OsUsbHttpReplyParts* a_posusbhttpreplyparts);

// ---------------------------------------------------------------------------
// The PCID: this computer's identifier, a 36-character lower-case GUID text
// in "pcid.txt" of the test folder (when given) or of the scanner service's
// filters folder (created when missing). A file that holds anything else is
// replaced by a new identifier. True with the PCID in the buffer.
bool OsUsbHttpPcid(const char* a_szTestFolder, char* a_szPcid, size_t a_sizetPcid);
// The scanner service's filters folder, "vqscannerservice/filters" under
// RootCommonDirectory, created with open access when the flag asks; false
// without configuration.
bool OsUsbHttpFiltersFolder(char* a_szFolder, size_t a_sizetFolder, bool a_blCreate);

// ---------------------------------------------------------------------------
// Converts the picture to a PNG of the size in LogDirectory/"user.png" and
// puts that path into the result; a PNG picture (known by its signature, not
// its name) is passed through as its own path. Only a regular picture file
// under OS_PLATIMAGE_MAXFILE bytes is read. The new file is written under a
// temporary name and renamed, so concurrent conversions never mix. False
// (logged) when the picture cannot be read, decoded or written.
bool OsUsbUserImageToPng(char* a_szResult, size_t a_sizetResult, uint32_t a_u32Width, uint32_t a_u32Height,
                         const char* a_szSource);

// ---------------------------------------------------------------------------
// Texts that cross the channel.

// The text as a JSON string value without its quotes: '"', '\' and control
// bytes escaped; a plain value comes back byte for byte.
std::string OsUsbHttpJsonEscape(const char* a_szValue);
// The text with the values of the secret members ("SecurityPin" and
// "PairingId", quoted or not) replaced by "****": for every log line and dump.
std::string OsUsbHttpMaskSecrets(const char* a_szText);
// "http://host", with an IPv6 address put in brackets.
std::string OsUsbHttpBaseUrl(const char* a_szHost);

// The settings kept in ".inquiry": the scanner's current values merged with
// the old ones (cleared first when Vid or Pid changed): an unreported USB
// connection, empty Ethernet, Wi-Fi and host-name values keep the old ones;
// the Ethernet carrier is always 1.
void OsUsbHttpMergeSettings(const OsWebApiSystemStatus& a_statusCurrent, OsWebApiSystemStatus* a_pstatusOld,
                            OsWebApiSystemStatus* a_pstatusNew);
// The ".inquiry" text of a record (30 values, escaped, no final line end).
std::string OsUsbHttpInquiryText(const OsWebApiSystemStatus& a_status);

// The set-up entry: starts the services, writes the family's ".filter"
// file in the shared filters folder from the USB devices of the family's
// device configuration and the non-USB devices the file held, and stops the
// services. True when the file was written.
bool OsUsbSetupFilterFile();
// Appends "\r\n\t" and each whole <device> element of the list that holds
// "<usb>" (or, without the flag, that does not); an element without its end
// tag ends the walk.
void OsUsbHttpAppendDevices(std::string* a_pstrOut, const std::string& a_strList, bool a_blUsb);

// ---------------------------------------------------------------------------
// The channel object.

class COsFile;
class COsSocket;
class COsThread;
class COsXml;
struct OsXmlCallback;

// One button of the panel registration.
struct OsUsbOcpButton
{
    int32_t i32Number;
    char szText[256];
    char szPaperSource[32];       // "ADF", "Flatbed" or "Either"
    char szGraphicLocation[32];   // "Left", "Top", "Bottom" or "Right"
    std::string strImage;         // the picture in Base64, empty when none
    char szProgram[OS_PATH_SIZE]; // the program the button starts
};

// A reply or event taken from the device, for the thread that wants it.
struct OsUsbHttpReply
{
    uint32_t u32Status;
    std::string strText;
};

// Highest button number a registration carries.
constexpr uint32_t OS_USBHTTP_MAXBUTTONS = 31;

// The request and response dump of a test program.
using OsUsbHttpDumpFn = void (*)(const char* a_szText);

// The two bulk-interrupt pipes of a USB scanner as the channel uses them.
// Reads also wake on the channel's stop and update events (eventfds).
class COsUsbHttpPipes
{
public:
    virtual ~COsUsbHttpPipes() = default;
    // Writes the whole frame: 0, 5 (the write was cancelled and its buffer
    // is no longer used), 7 device gone, 1.
    virtual EOSSTS Write(const void* a_pvData, size_t a_sizetData, int32_t a_i32TimeoutMs) = 0;
    // Reads at least one byte and at most the size: 0 with the count, 5
    // time-out (negative: none), 8 the stop event, 17 the update event (it
    // is consumed), 7 device gone, 1 read error.
    virtual EOSSTS Read(void* a_pvBuffer, size_t a_sizetBuffer, size_t* a_psizetRead, int32_t a_i32TimeoutMs,
                        int a_iStopFd, int a_iUpdateFd) = 0;
};
// Opens the bulk-interrupt pipes of the device: the bulk-in endpoint
// (number, without the direction bit) and the bulk-out one. Null with the
// reason when they cannot be had.
using OsUsbHttpPipesOpenFn = COsUsbHttpPipes* (*)(const OsUsbFind* a_posusbfind, uint8_t a_u8EndpointIn,
                                                  uint8_t a_u8EndpointOut, std::string* a_pstrWhy);
// The platform's opener: the pipes of the device file through the USB layer.
COsUsbHttpPipes* OsUsbHttpPipesOpen(const OsUsbFind* a_posusbfind, uint8_t a_u8EndpointIn, uint8_t a_u8EndpointOut,
                                    std::string* a_pstrWhy);
// Replaces the opener (tests; null restores the platform's).
void OsUsbHttpSetPipesOpenForTest(OsUsbHttpPipesOpenFn a_pfn);

class COsUsbHttp
{
public:
    // maxButtons -1 selects 9 (at most 31 are kept); the test folder is kept
    // only when it exists. Without the make-paths flag only the PCID is
    // settled (into the caller's buffer when one is given).
    COsUsbHttp(int32_t a_i32MaxButtons, const char* a_szTestFolder, OsUsbHttpDumpFn a_pfnDump, uint8_t a_u8MakePaths,
               char* a_szPcid, size_t a_sizetPcid);
    ~COsUsbHttp();
    COsUsbHttp(const COsUsbHttp&) = delete;
    COsUsbHttp& operator=(const COsUsbHttp&) = delete;

    // Starts the event and monitor threads for the first device of the
    // device-list text: true when both run and the monitor had no problem.
    bool MonitorStart(const char* a_szDeviceList);
    // Sets stop, deletes the registration quickly, stops the threads, then
    // closes what they waited on. Runs once.
    void MonitorStop();
    // The computer's login state ("true" while a user is logged in).
    void MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName);

    // One request to the scanner's web API (path relative to the base URL).
    // The reply is a tracked text (OS_MEM_FREE). 0, 1, 5, 7, 8, 12 (busy:
    // 429), 16 (refused: 403), or the transport's result.
    EOSSTS WriteRead(const char* a_szMethod, const char* a_szPath, const char* a_szBody, uint32_t a_u32BodyLength,
                     char** a_pszReply, uint32_t* a_pu32ReplyLength, int32_t a_i32TimeoutMs, uint8_t a_u8StopOnError,
                     int32_t* a_pi32HttpStatus);
    // Deletes this computer's registration; with retry at most 10 tries
    // 500 ms apart while the scanner is busy.
    EOSSTS DeleteApiScannerEvent(uint8_t a_u8Drain, uint8_t a_u8Retry);
    // The scanner's settings into the ".inquiry" file (and the ".filter"
    // file in the scanner service): 17 when the filter was rewritten.
    EOSSTS GetApiConfigSettings(uint8_t a_u8Renew);
    // Registers the panel buttons: 0, 257 nothing to register, 16, 8, 1.
    EOSSTS PostApiScannerEvent(uint8_t a_u8IncludeButtons, uint8_t a_u8Force);
    // Asks for a new registration (and interrupts the poll with the flag).
    bool UpdateOcp(uint8_t a_u8Wake);
    // The request of the file TQV_USBHTTPTEST names, when it names one.
    EOSSTS HttpTest();

    // USB transport of the monitor thread.
    EOSSTS UsbOpen();
    void UsbClose();
    void DrainUsb();
    // Reads frames until one of the expected type (0: any) gives a result;
    // in long-poll mode (no reply wanted) replies go to the queues.
    EOSSTS MonitorUsbRead(char** a_pszReply, uint32_t* a_pu32ReplyLength, int32_t a_i32TimeoutMs, char a_chType,
                          uint8_t a_u8StopOnError, int32_t* a_pi32HttpStatus);

    // Threads and their bodies.
    static int32_t MonitorThread(COsThread* a_posthread);
    static int32_t EventThread(COsThread* a_posthread);
    void Monitor(COsThread* a_posthread);
    EOSSTS MonitorUsbStart(COsThread* a_posthread);
    EOSSTS MonitorUsb(COsThread* a_posthread);
    EOSSTS MonitorNetwork(COsThread* a_posthread);
    void Event(COsThread* a_posthread);
    // The event text as written to the ".events" file: the scanner's members
    // after "timestamp", "username" and (for a button of the buttons file)
    // "program"; members of those names from the scanner are dropped. False
    // for a text that is not a JSON object.
    bool EventText(const char* a_szEvent, const char* a_szButtons, uint64_t a_u64Now, std::string* a_pstrOut);
    static int32_t UpdateOcpCallback(COsFile* a_posfile);

    // The <ocpbuttons> template and its callbacks.
    static const char* ButtonsTemplate();
#define OS_USBHTTP_BUTTONCALLBACKS(X)                                                                                \
    X(EnterOcpbuttons) X(ExitOcpbuttons) X(ExitOcpbuttonsDisplayimage) X(ExitOcpbuttonsDisplaystring)                 \
    X(ExitOcpbuttonsSecuritypin) X(EnterOcpbuttonsButton) X(ExitOcpbuttonsButton)                                     \
    X(ExitOcpbuttonsButtonButtonnumber) X(ExitOcpbuttonsButtonText) X(ExitOcpbuttonsButtonPapersource)                \
    X(ExitOcpbuttonsButtonFilename) X(ExitOcpbuttonsButtonOcpgraphiclocation) X(ExitOcpbuttonsButtonProgram)
#define OS_USBHTTP_DECLARE(N)                                                                                        \
    static EOSSTS COsUsbHttp_##N(OsXmlCallback* a_posxmlcallback);                                                   \
    EOSSTS N(OsXmlCallback* a_posxmlcallback);
    OS_USBHTTP_BUTTONCALLBACKS(OS_USBHTTP_DECLARE)
#undef OS_USBHTTP_DECLARE

    // Logs a request or reply line and feeds the dump, secrets masked.
    void Dump(const char* a_szMarker, const char* a_szText);

    OsUsbFind m_osusbfind{};
    COsSocket* m_possocket = nullptr;
    COsXml* m_posxml = nullptr;
    COsFile* m_posfilebuttons = nullptr;
    char m_szButtonsFolder[OS_PATH_SIZE] = "";
    char m_szButtonsName[64] = "";
    char m_szButtonsPath[OS_PATH_SIZE] = "";
    char m_szBtmpPath[OS_PATH_SIZE] = "";
    uint16_t m_u16ButtonsChecksum = 0;
    std::string m_strButtonsLast; // the buttons text last registered (compared whole)
    char m_szPiPath[OS_PATH_SIZE] = "";
    char m_szEventsPath[OS_PATH_SIZE] = "";
    char m_szInquiryPath[OS_PATH_SIZE] = "";
    char m_szFilterPath[OS_PATH_SIZE] = "";
    char m_szLogoutPath[OS_PATH_SIZE] = "";
    char m_szAvatarsFolder[OS_PATH_SIZE] = "";
    char m_szTestFolder[OS_PATH_SIZE] = "";
    OsUsbHttpDumpFn m_pfnDump = nullptr;
    std::string m_strEventButtons;
    char m_szDisplayImageFile[OS_PATH_SIZE] = "";
    std::string m_strDisplayImage;
    char m_szDisplayString[256] = "";
    char m_szSecurityPin[16] = "";
    OsUsbOcpButton m_ocpbutton{};
    OsUsbOcpButton m_aocpbutton[OS_USBHTTP_MAXBUTTONS + 1]{};
    std::atomic<uint8_t> m_blRegister{0};
    uint32_t m_u32MaxButtons = 9;
    char m_szLoggedIn[16] = "";
    char m_szSessionId[16] = "";
    char m_szUserName[256] = "";
    std::mutex m_mutexUser; // the login texts, written by the program's thread
    uint8_t m_blMonitoringSent = 0;
    char m_szPcid[64] = "";
    std::atomic<uint32_t> m_u32EventSeqNum{0};
    char m_szBaseUrl[300] = "";
    COsThread* m_posthreadMonitor = nullptr;
    std::atomic<int32_t> m_stsMonitor{0};
    COsThread* m_posthreadEvent = nullptr;
    std::atomic<int32_t> m_stsEvent{0};
    char m_szPnpListPath[OS_PATH_SIZE] = "";
    std::mutex m_lockUsbWrite;
    OsWebApiSystemStatus m_webapistatus{};
    std::atomic<uint8_t> m_vblStopping{0};
    COsUsbHttpPipes* m_posusbhttppipes = nullptr;
    int m_iStopFd = -1;   // eventfd: ends a pending bulk-in read
    int m_iUpdateFd = -1; // eventfd: interrupts the long poll for a new registration
    std::mutex m_mutexQueues;
    std::condition_variable m_condSolicited;
    std::deque<OsUsbHttpReply> m_dequeSolicited;
    std::deque<OsUsbHttpReply> m_dequeUnsolicited;
};
