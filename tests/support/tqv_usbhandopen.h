// Pipes of an emulated scanner (tqv_usbemu.h) opened by hand into a device
// record, as an open leaves them: the pipe's file through the USB layer in
// its slot of ahPipe, with a transfer (aoverlapped) and a cancel event. For
// tests of the request and thread routines of a device object that run
// without its open.
//
//   TqvUsbHandOpen handopen(&osusbinfo);
//   ASSERT_TRUE(handopen.OpenPipe(pscanner, OS_USBPIPE_CONTROL, -1));
//   ASSERT_TRUE(handopen.OpenPipe(pscanner, OS_USBPIPE_INTERRUPT, TQV_USBEMU_PIPE_INTERRUPT));
//
// The object owns the files and events: clear the record's use of them (or
// let the device object forget the record) before it goes.
#pragma once

#include "os_cosusb.h"
#include "os_platusb.h"
#include "os_platusbevent.h"
#include "tqv_usbemu.h"

#include <memory>
#include <vector>

class TqvUsbHandOpen
{
public:
    explicit TqvUsbHandOpen(OsUsbInfo* a_posusbinfo) : m_posusbinfo(a_posusbinfo) {}

    // Opens the scanner's pipe (-1: the device file) into the slot of the
    // pipe kind, with its transfer and cancel events: false when it cannot.
    bool OpenPipe(TqvUsbEmuScanner* a_pscanner, int32_t a_i32Pipe, int a_iEmuPipe)
    {
        m_vpfile.push_back(std::make_unique<COsPlatUsbFile>());
        if (m_vpfile.back()->Open(a_pscanner->FileName(a_iEmuPipe).c_str()) != OS_PLATUSB_OK)
        {
            return false;
        }
        m_posusbinfo->ahPipe[a_i32Pipe] = m_vpfile.back().get();
        m_posusbinfo->aoverlapped[a_i32Pipe] = NewEvent();
        m_posusbinfo->ahCancelEvent[a_i32Pipe] = NewEvent();
        return m_posusbinfo->aoverlapped[a_i32Pipe] && m_posusbinfo->ahCancelEvent[a_i32Pipe];
    }
    // A local event the object owns (null when it cannot be made).
    COsPlatUsbEvent* NewEvent()
    {
        m_vpevent.push_back(std::make_unique<COsPlatUsbEvent>());
        return m_vpevent.back()->CreateLocal() ? m_vpevent.back().get() : nullptr;
    }
    COsPlatUsbFile* File(int32_t a_i32Pipe) const { return static_cast<COsPlatUsbFile*>(m_posusbinfo->ahPipe[a_i32Pipe]); }
    // Closes every file and event (the record still names them).
    void Clear()
    {
        m_vpfile.clear();
        m_vpevent.clear();
    }

private:
    OsUsbInfo* m_posusbinfo;
    std::vector<std::unique_ptr<COsPlatUsbFile>> m_vpfile;
    std::vector<std::unique_ptr<COsPlatUsbEvent>> m_vpevent;
};
