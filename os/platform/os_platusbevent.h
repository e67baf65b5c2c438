// Manual-reset events of open USB devices: an event stays set until it is
// reset and every waiter sees it set, as the per-pipe completion, cancel,
// pause and alternate events of a device need.
//
// Each event is one descriptor that poll() reports readable while the event
// is set, so that a wait over a pipe's events is one poll:
//   - a local event is an eventfd whose count is nonzero while set;
//   - a named event ("Global\..." names, shared with other processes) is a
//     named event of the sync layer (os_platsync.h): a FIFO in the
//     machine-wide folder that holds a byte while set. Another process sees
//     the set (its wait wakes) and sees the reset (its poll finds no byte),
//     which the remote pause of a pipe relies on.
// Set and Reset may come from any thread; Create/Open/Close from one.
#pragma once

#include "os_platsync.h"

#include <cstddef>
#include <cstdint>

class COsPlatUsbEvent
{
public:
    COsPlatUsbEvent() = default;
    ~COsPlatUsbEvent();
    COsPlatUsbEvent(const COsPlatUsbEvent&) = delete;
    COsPlatUsbEvent& operator=(const COsPlatUsbEvent&) = delete;

    // An unnamed event, not set: false (last error set) when it cannot be made.
    bool CreateLocal();
    // Opens the live named event of that name (never creates one).
    eosplatsyncresult OpenNamed(const char* a_szName);
    // Opens the live named event or creates it, not set, with that mode
    // (0666 by default: every local user's process shares the device's
    // objects).
    eosplatsyncresult CreateNamed(const char* a_szName, uint32_t a_u32Mode = 0666);
    void Close();
    bool IsOpen() const { return Fd() >= 0; }

    bool Set();
    void Reset();
    bool IsSet() const;
    // Readable while set; -1 when closed.
    int Fd() const;

private:
    int m_iFd = -1;              // the eventfd of a local event
    OsPlatSync m_osplatsync;     // a named event
};

// Waits until one of the events is set: its index (the lowest of several),
// OS_PLATWAIT_TIMEOUT or OS_PLATWAIT_FAILED (also for a closed event or more
// than 16). Nothing is reset. OS_PLATWAIT_INFINITE waits for ever.
int OsPlatUsbEventWaitAny(COsPlatUsbEvent* const* a_apevent, size_t a_sizetEvents, uint32_t a_u32TimeoutMs);
