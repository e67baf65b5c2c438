// What the request routines read of an open pipe: the per-pipe objects the
// open keeps in the device record (OsUsbInfo), by their types on this
// platform, and the pipe groups that decide how a request is issued.
//
//   ahPipe[p]            COsPlatUsbFile   the pipe's file (pipe 3: the device file)
//   aoverlapped[p]       COsPlatUsbEvent  set when the pipe's transfer has ended
//   ahCancelEvent[p]     COsPlatUsbEvent  set by a cancel request
//   ahPauseEvent[p]      COsPlatUsbEvent  set by another process pausing the pipe
//   ahAlternateEvent[p]  COsPlatUsbEvent  set by another process handing data over
//   ahMutex[p]           OsPlatSync       the pipe's cross-process mutex
#pragma once

#include "os_cosusb.h"
#include "os_platsync.h"
#include "os_platusb.h"
#include "os_platusbevent.h"

#include <atomic>

// The device's link state (1 online). The presence threads change it while
// requests run, so it is read as an atomic.
inline int32_t OsUsbLinkState(OsUsbInfo* a_posusbinfo)
{
    return std::atomic_ref<int32_t>(a_posusbinfo->osusbfind.eosusbconnection).load(std::memory_order_relaxed);
}

inline bool OsUsbPipeValid(int32_t a_i32Pipe)
{
    return a_i32Pipe >= 0 && a_i32Pipe < OS_USBPIPE_COUNT;
}
// One per-pipe slot of the record, read and written as an atomic: the open
// and the closes fill and empty the slots while device threads read them.
// An empty slot (null) is an invalid handle.
inline void* OsUsbSlotLoad(void* const& a_pvSlot)
{
    return std::atomic_ref<void*>(const_cast<void*&>(a_pvSlot)).load(std::memory_order_acquire);
}
inline void OsUsbSlotStore(void*& a_pvSlot, void* a_pv)
{
    std::atomic_ref<void*>(a_pvSlot).store(a_pv, std::memory_order_release);
}
inline COsPlatUsbFile* OsUsbPipeFile(const OsUsbInfo* a_posusbinfo, int32_t a_i32Pipe)
{
    return a_posusbinfo && OsUsbPipeValid(a_i32Pipe)
               ? static_cast<COsPlatUsbFile*>(OsUsbSlotLoad(a_posusbinfo->ahPipe[a_i32Pipe]))
               : nullptr;
}
inline COsPlatUsbEvent* OsUsbPipeEvent(void* const* a_aphEvent, int32_t a_i32Pipe)
{
    return OsUsbPipeValid(a_i32Pipe) ? static_cast<COsPlatUsbEvent*>(OsUsbSlotLoad(a_aphEvent[a_i32Pipe])) : nullptr;
}
inline OsPlatSync* OsUsbPipeMutex(const OsUsbInfo* a_posusbinfo, int32_t a_i32Pipe)
{
    return a_posusbinfo && OsUsbPipeValid(a_i32Pipe)
               ? static_cast<OsPlatSync*>(OsUsbSlotLoad(a_posusbinfo->ahMutex[a_i32Pipe]))
               : nullptr;
}

// Pipes read by plain transfers: bulk in, both image pipes, lock in, manager in.
inline bool OsUsbPipeIsRead(int32_t a_i32Pipe)
{
    return a_i32Pipe == OS_USBPIPE_BULKIN || a_i32Pipe == OS_USBPIPE_IMAGEFRONT || a_i32Pipe == OS_USBPIPE_IMAGEREAR ||
           a_i32Pipe == OS_USBPIPE_LOCKIN || a_i32Pipe == OS_USBPIPE_MGRIN;
}
// Pipes written by plain transfers: bulk out, lock out, manager out, bulk out of the interrupt line.
inline bool OsUsbPipeIsWrite(int32_t a_i32Pipe)
{
    return a_i32Pipe == OS_USBPIPE_BULKOUT || a_i32Pipe == OS_USBPIPE_LOCKOUT || a_i32Pipe == OS_USBPIPE_MGROUT ||
           a_i32Pipe == OS_USBPIPE_BULKOUTINTERRUPT;
}
// The pipe's name for log lines ("OS_USBPIPE_BULKIN"; "???" outside the table).
inline const char* OsUsbPipeLogName(int32_t a_i32Pipe)
{
    return OsUsbPipeValid(a_i32Pipe) ? g_aosusbnamePipe[a_i32Pipe].szName : "???";
}
