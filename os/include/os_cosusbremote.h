// Remote control of a pipe between processes that have the same scanner
// open: one process pauses another's I/O on a pipe, resumes it, or hands
// data to the other's pending read ("alternate data").
//
// The processes meet through named objects, one set per device (vendor id,
// product id, serial number) and pipe, named by OsUsbNamedObjectName:
//   - "mutex": held by the pausing or sending process for the whole pause or
//     hand-over; the kernel drops it when that process ends, and the next
//     taker sees it abandoned, so a killed controller never blocks the pipe;
//   - "pause_event": set by the pauser, taken (reset) by the paused process,
//     which the pauser reads as the acknowledgement;
//   - "alternate_event": set by the sender, taken by the receiver;
//   - "alternate.shm": a file in RootCommonDirectory holding OsUsbAlternate
//     and the data.
// Every object and the file are created 0660 (the owner and the scanner
// group, never every user), and the receiver maps the file only when this
// user or root owns it. The serial number enters the names only through
// OsUsbSerialNumberForName, so a serial from a device or a peer cannot
// carry a separator or "..".
#pragma once

#include "os_types.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

enum eosusbremotecontrol : int32_t
{
    OS_USBREMOTECONTROL_PAUSE = 1,
    OS_USBREMOTECONTROL_RESUME = 2,
    OS_USBREMOTECONTROL_ALTERNATE = 3,
};

// The head of the hand-over file, fixed-width and little-endian as written;
// the data follow it.
struct OsUsbAlternate
{
    uint32_t lVid;
    uint32_t lPid;
    char szSerialNumber[128];
    uint32_t sizetData;
};
static_assert(sizeof(OsUsbAlternate) == 140);
// The hand-over file is the data size plus this many bytes.
constexpr uint32_t OS_USBALTERNATE_OVERHEAD = 143;

// Mode of every remote-control object and file.
constexpr uint32_t OS_USBREMOTE_MODE = 0660;

// The name "tqv_%04x_%04x_%s_%s_%s" (vendor id, product id, serial number,
// pipe name, object kind) into the buffer. Pipes 1 to 12 have names
// ("bulkin" ... "bulkoutinterrupt"); any other pipe, a serial number that
// does not fit or a short buffer leave the text empty (logged) and give false.
bool OsUsbNamedObjectName(char* a_szName, size_t a_sizetName, uint32_t a_u32Vid, uint32_t a_u32Pid,
                          const char* a_szSerialNumber, int32_t a_i32Pipe, const char* a_szKind);
// The name of a named object as the platform opens it: "Global\" and the above.
bool OsUsbRemoteObjectName(char* a_szName, size_t a_sizetName, uint32_t a_u32Vid, uint32_t a_u32Pid,
                           const char* a_szSerialNumber, int32_t a_i32Pipe, const char* a_szKind);
struct OsPlatSync;
// Opens the live cross-process mutex of that name ("Global\..."), or
// creates it, not held, for the device's processes (OS_USBREMOTE_MODE).
bool OsUsbRemoteMutexOpen(OsPlatSync* a_posplatsync, const char* a_szName);
// The path of the hand-over file: RootCommonDirectory, "/", the name with
// the kind "alternate.shm".
bool OsUsbRemoteSharedPath(char* a_szPath, size_t a_sizetPath, uint32_t a_u32Vid, uint32_t a_u32Pid,
                           const char* a_szSerialNumber, int32_t a_i32Pipe);

// Receiving side: when alternate data wait for the pipe, copies them into the
// buffer (at most its size; *a_pblLost tells that more came), fills the head
// when given, and takes the alternate event. 0 taken, 14 nothing waiting,
// 1 when the event is set but the file cannot be read (the event is taken).
EOSSTS OsUsbAlternateTake(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                          void* a_pvBuffer, uint32_t a_u32Size, uint32_t* a_pu32Received,
                          OsUsbAlternate* a_posusbalternate, bool* a_pblLost);

// Receiving side of a pause: true when the pause event of the pipe is set;
// then it is taken, which the pauser reads as the acknowledgement.
bool OsUsbPauseTake(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe);


// The controller's side, one per device object: the pipe mutexes this
// process opened and a paused flag per pipe. Calls for one pipe are
// serialised; different pipes proceed independently.
class COsUsbRemote
{
public:
    COsUsbRemote();
    ~COsUsbRemote();
    COsUsbRemote(const COsUsbRemote&) = delete;
    COsUsbRemote& operator=(const COsUsbRemote&) = delete;

    // 0 done (also a WIA caller's pause or resume, which changes nothing), 1
    // failure or not supported, 4 another controller holds the pipe, 5 a
    // hand-over nobody took, 9 this object already pauses the pipe.
    EOSSTS Control(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                   int32_t a_eosusbremotecontrol, uint32_t a_u32Size, const void* a_pvData, bool a_blWia);
    bool IsPaused(int32_t a_i32Pipe);
    // Releases every held pipe and closes the mutexes (the complete close).
    void CloseAll();

private:
    static constexpr int kPipes = 13;
    EOSSTS Pause(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe);
    EOSSTS Alternate(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, int32_t a_i32Pipe,
                     uint32_t a_u32Size, const void* a_pvData);
    EOSSTS TakeMutex(int32_t a_i32Pipe, const char* a_szWhat);

    std::mutex m_amutex[kPipes];
    OsPlatSync* m_aposplatsync[kPipes];
    bool m_ablPaused[kPipes];
};
