// The own lock of a lock-capable emulated scanner (tqv_usbemu.h): what the
// scanner answers to the "resourcelock" and "resourceunlock" texts that
// arrive on its lock-out pipe. No USB here: request text in, reply text out;
// the emulated scanner carries them over its lock pipes.
//
// Without a script the scanner grants its lock to one holder at a time (an
// open file of the device, which stands for a computer's process) with a new
// lock id, answers "busy" to every other holder while it is held, and takes
// the lock back on a "resourceunlock" with the holder's lock id or when the
// holder goes away (the emulated scanner learns that when the holder's
// process ends). Every reply carries the scanner's vendor and product
// ids in hexadecimal.
//
// Scripted answers (Script) are used first, one per "resourcelock", in
// order; each is one of:
//   "success"            grant as without a script (still "busy" when held by another)
//   "busy", "notowner"   that status
//   "waking C M"         status "waking" with wakingcount C and wakingmax M
//   "ids VID PID"        grant, but report these ids (hexadecimal)
//   ""                   a reply without any status element
//   any other word       that word as the status
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class TqvUsbEmuLockSide
{
public:
    TqvUsbEmuLockSide(uint16_t a_u16Vid, uint16_t a_u16Pid) : m_u16Vid(a_u16Vid), m_u16Pid(a_u16Pid) {}

    // The reply text to one request text of the holder (any key that tells
    // holders apart); empty for a text that is neither request.
    std::string Answer(const void* a_pvHolder, const std::string& a_strRequest);
    // The holder went away: a lock it held is free again.
    void Gone(const void* a_pvHolder);
    // Answers for the next "resourcelock" requests, used before the default.
    void Script(const std::vector<std::string>& a_vstrAnswers);

    struct Counts
    {
        bool blHeld = false;
        uint32_t u32LockId = 0;
        unsigned uGranted = 0;  // locks granted
        unsigned uReleased = 0; // locks taken back by a matching unlock
        unsigned uUnlocks = 0;  // "resourceunlock" texts received
        unsigned uBusy = 0;     // "busy" answers
        std::vector<std::string> vstrRequests; // every request text, in order
    };
    Counts Snapshot();

private:
    std::string Grant(const void* a_pvHolder, uint16_t a_u16Vid, uint16_t a_u16Pid);
    std::string Reply(const std::string& a_strBody) const;

    std::mutex m_mutex;
    uint16_t m_u16Vid;
    uint16_t m_u16Pid;
    const void* m_pvHolder = nullptr;
    uint32_t m_u32NextLockId = 0x2000;
    std::deque<std::string> m_dqScript;
    Counts m_counts;
};
