// Pipes of an emulated scanner (tqv_usbemu.h) opened by hand into a device
// record, as an open leaves them: the pipe's file through the USB layer in
// its slot of ahPipe, with a transfer (aoverlapped) and a cancel event. For
// tests of the request and thread routines of a device object that run
// without its open.
//
//   TqvUsbHandOpen handopen(&osusbinfo);
//   handopen.Attach(pimpl, "SERIAL");
//   ASSERT_TRUE(handopen.OpenPipe(pscanner, OS_USBPIPE_CONTROL, -1));
//   ASSERT_TRUE(handopen.OpenPipe(pscanner, OS_USBPIPE_INTERRUPT, TQV_USBEMU_PIPE_INTERRUPT));
//   ...
//   handopen.Release(pimpl);   // before the object forgets the record
//
// The files and events belong to the record, as after a real open: a
// reconnection close of the device object (an unplug seen by a request)
// closes and parks them, and Release ends them all through the object's
// complete close of its pipes, so nothing is freed twice.
#pragma once

#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_cosusbnew.h"
#include "os_platusb.h"
#include "os_platusbevent.h"
#include "tqv_usbemu.h"

#include <cstring>

class TqvUsbHandOpen
{
public:
    explicit TqvUsbHandOpen(OsUsbInfo* a_posusbinfo) : m_posusbinfo(a_posusbinfo) {}

    // Makes the record that of the open emulated still-image scanner
    // (tqv_usbemu.h) with the serial number, online, and the object's
    // chosen and open device, with every pipe's default time-out.
    void Attach(COsUsbImpl* a_pimpl, const char* a_szSerialNumber)
    {
        std::memset(m_posusbinfo, 0, sizeof *m_posusbinfo);
        OsUsbFind& osusbfind = m_posusbinfo->osusbfind;
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.eosusbconnection = 1;
        osusbfind.eosusbversion = 0x200;
        osusbfind.lVid = 0x04a9;
        osusbfind.lPid = 0x1905;
        std::strcpy(osusbfind.szSerialNumber, a_szSerialNumber);
        std::strcpy(osusbfind.szGroup, "models");
        a_pimpl->m_posusbinfo = m_posusbinfo;
        a_pimpl->m_lIsOpen = 1;
        for (uint32_t& u32 : a_pimpl->m_aulSocketTimeout)
        {
            u32 = OS_USBIMPL_SOCKETTIMEOUTMS;
        }
    }

    // Opens the scanner's pipe (-1: the device file) into the slot of the
    // pipe kind, with its transfer and cancel events (kept when a
    // reconnection close left them): false when it cannot.
    bool OpenPipe(TqvUsbEmuScanner* a_pscanner, int32_t a_i32Pipe, int a_iEmuPipe)
    {
        COsPlatUsbFile* posplatusbfile = OS_USB_NEW(COsPlatUsbFile, "COsPlatUsbFile");
        if (!posplatusbfile || posplatusbfile->Open(a_pscanner->FileName(a_iEmuPipe).c_str()) != OS_PLATUSB_OK)
        {
            OS_USB_DELETE(posplatusbfile);
            return false;
        }
        m_posusbinfo->ahPipe[a_i32Pipe] = posplatusbfile;
        for (void** ppvSlot : {&m_posusbinfo->aoverlapped[a_i32Pipe], &m_posusbinfo->ahCancelEvent[a_i32Pipe]})
        {
            if (!*ppvSlot)
            {
                *ppvSlot = NewEvent();
            }
        }
        return m_posusbinfo->aoverlapped[a_i32Pipe] && m_posusbinfo->ahCancelEvent[a_i32Pipe];
    }
    // A local event for a slot of the record, which then owns it (null when
    // it cannot be made).
    static COsPlatUsbEvent* NewEvent()
    {
        COsPlatUsbEvent* posplatusbevent = OS_USB_NEW(COsPlatUsbEvent, "COsPlatUsbEvent");
        if (posplatusbevent && !posplatusbevent->CreateLocal())
        {
            OS_USB_DELETE(posplatusbevent);
        }
        return posplatusbevent;
    }
    COsPlatUsbFile* File(int32_t a_i32Pipe) const { return static_cast<COsPlatUsbFile*>(m_posusbinfo->ahPipe[a_i32Pipe]); }
    // Ends every file and event of the record (also those a reconnection
    // close parked) through the object's complete close of its pipes; the
    // object must still name the record.
    static void Release(COsUsbImpl* a_pimpl)
    {
        if (a_pimpl && a_pimpl->m_posusbinfo)
        {
            a_pimpl->ClosePipes(1);
        }
    }

private:
    OsUsbInfo* m_posusbinfo;
};
