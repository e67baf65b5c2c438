// The texts of the device lock's exchange with a lock-capable scanner, as
// pure functions: the "resourcelock" and "resourceunlock" requests and the
// reading of the scanner's reply. The exchange itself (the lock file, the
// counted lock, the retries) is COsUsbImpl::DeviceLock in
// os_cosusbimpllock.cpp; this header keeps what can be checked without a
// device.
//
// The reply comes from a scanner, over USB or from a network peer: it is
// outside input. It is read only through OsXmlGetValue into fixed buffers,
// and every number in it is range-checked before use.
#pragma once

#include "os_cosusbdevicelock.h"
#include "os_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class COsUsbImpl;
class COsXmlTask;

// A waking scanner is asked again at most this many times in one lock call,
// whatever counts it reports.
constexpr int32_t OS_USBLOCK_WAKINGMAX = 30;

// The lock pipes' I/O seam: tests put a scripted scanner here; null (the
// default) sends through IoctlUsb or IoctlSocket by the device's wire.
using OsUsbLockIoFn = EOSSTS (*)(COsUsbImpl* a_posusbimpl, int32_t a_eosusbioctl, void* a_pvData, uint32_t a_ulSize,
                                 uint32_t* a_pulReturned, uint8_t a_blLockTraffic);
void OsUsbLockIoSetForTest(OsUsbLockIoFn a_pfn);

// The device lock's guard within one process: one holder at a time, and the
// holder's own thread never waits for itself. The lock steps run long (file
// waits, the exchange's 1 s retries, network waits), so other threads block
// here instead of spinning. A thread that comes back while it holds the
// guard (a failure path that releases the lock, a callback that unlocks) is
// told so and goes on under the hold it already has.
class COsUsbLockMutex
{
public:
    COsUsbLockMutex() = default;
    COsUsbLockMutex(const COsUsbLockMutex&) = delete;
    COsUsbLockMutex& operator=(const COsUsbLockMutex&) = delete;

    // Takes the guard: true when this call took it (Leave it then); false
    // when the calling thread holds it already (nothing to leave).
    bool Enter();
    void Leave();
    bool HeldByThisThread() const;

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_idOwner{};
};

// Holds the device lock's guard for a scope. A caller that says it holds the
// guard already is believed only when its thread really does; otherwise the
// guard is taken here. A thread that re-enters without saying so is logged
// (the tag names the operation) and goes on.
class COsUsbLockHold
{
public:
    COsUsbLockHold(COsUsbLockMutex* a_posusblockmutex, uint8_t a_blCallerHolds, const char* a_szTag);
    ~COsUsbLockHold();
    COsUsbLockHold(const COsUsbLockHold&) = delete;
    COsUsbLockHold& operator=(const COsUsbLockHold&) = delete;

private:
    COsUsbLockMutex* m_posusblockmutex;
    bool m_blTaken;
};

// The device lock of a device object as the USB probe sees it, so that the
// probe's presence check of the open device counts in the object's own
// lock instead of racing it on the same lock file: the device counts as
// locked while the object holds any reference, and a lock the probe asks
// for is one reference of the object, which the probe's owner hands back
// with Unlock (only a reference this adapter took).
class COsUsbImplProbeLock : public COsUsbDeviceLock
{
public:
    explicit COsUsbImplProbeLock(COsUsbImpl* a_posusbimpl) : m_posusbimpl(a_posusbimpl) {}
    bool IsDeviceLocked(const OsUsbFind& a_osusbfind) override;
    EOSSTS Lock(const OsUsbFind& a_osusbfind, int32_t a_i32TimeoutMs) override;
    void Unlock() override;
    // Whether the adapter holds a reference it took, which from now on is
    // the caller's (a later Unlock drops nothing): the reconnection counts
    // it into the reopened device's lock.
    bool TakeOver() { return m_blTaken.exchange(false); }

private:
    COsUsbImpl* m_posusbimpl;
    std::atomic<bool> m_blTaken{false};
};

// What a lock reply's status asks for.
enum eosusblockreply : int32_t
{
    OS_USBLOCKREPLY_SUCCESS = 0,  // "success": granted, with a lock id
    OS_USBLOCKREPLY_BUSY = 1,     // "busy": another user holds the scanner
    OS_USBLOCKREPLY_WAKING = 2,   // "waking": the scanner is waking up
    OS_USBLOCKREPLY_NOTOWNER = 3, // "notowner": the scanner refuses
    OS_USBLOCKREPLY_OTHER = 4,    // anything else, a missing status too
};

// Size of the buffer a lock reply is read into; at most one byte less is
// reply text, so a terminating zero always follows.
constexpr uint32_t OS_USBLOCK_REPLYSIZE = 1024;
// Size of the buffer an unlock answer is read into.
constexpr uint32_t OS_USBLOCK_UNLOCKREPLYSIZE = 512;

// The values of one lock reply.
struct OsUsbLockReply
{
    ::eosusblockreply eosusblockreply;
    char szStatus[32];       // the status text as sent (cut to the buffer)
    uint8_t blIds;           // the reply names the scanner's ids ("<vid>" occurs)
    uint16_t u16Vid;         // the hexadecimal <vid>; 0 without, or past 16 bits
    uint16_t u16Pid;         // the hexadecimal <pid>; 0 without, or past 16 bits
    uint32_t u32LockId;      // decimal <lockid>; 0 when missing or not a number
    char szWakingCount[16];  // <wakingcount> and <wakingmax> as sent
    char szWakingMax[16];
    uint8_t blInquiry;       // "<reportinquiry>" occurs: the reply carries the ports
};

// Reads a reply text (zero-terminated). Every field is set; a missing element
// reads as empty or 0.
void OsUsbLockReplyRead(const char* a_szReply, OsUsbLockReply* a_posusblockreply);

// A "waking" reply whose count has reached its maximum plus 3: the scanner
// will not wake. Counts that are no decimal number read as 0.
bool OsUsbLockWakingExpired(const OsUsbLockReply& a_osusblockreply);

// True when the reply's ids contradict the device record's: a nonzero record
// vendor id that differs, or a nonzero record product id that differs. A
// reply without ids contradicts nothing.
bool OsUsbLockIdsMismatch(const OsUsbLockReply& a_osusblockreply, uint32_t a_u32Vid, uint32_t a_u32Pid);

// Builds the lock request into the task builder: a task with the body
// element "resourcelock" holding "userid" (the user name, as CDATA with any
// "]]>" split), "getinquiry" ("true", only with the inquiry flag) and "pcid"
// (inside CDATA when it holds markup: it comes from a file). The task id is
// written before each send (COsXmlTask::SetTaskId). Null texts read as empty.
void OsUsbLockRequestBuild(COsXmlTask* a_posxmltask, const char* a_szUserName, const char* a_szPcid,
                           bool a_blInquiry);

// Builds the unlock request: task id, body "resourceunlock" with the one
// child "lockid", the lock id in decimal.
void OsUsbUnlockRequestBuild(COsXmlTask* a_posxmltask, uint32_t a_u32TaskId, uint32_t a_u32LockId);
