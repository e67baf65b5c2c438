// Device-list texts for the probe tests, written by hand so that a test can
// plant what a hostile local user could put into a list file or a slot; and
// the same devices as the system itself writes them (TqvWrittenDevice), for
// the readers of what the service and the clients hand on.
//
//   TqvListDevice d("usb", "models", "S100", 0x4a9, 0x1001);
//   d.strDevicefilename = "\\\\.\\Usbscan0";
//   std::string strList = TqvDeviceList({d});   // "<devicelist>...</devicelist>"
//
// Every device of a list carries the scanner-service marker the list reader
// asks for; the pnp form (TqvPnpDevice) is the text of one published slot.
// Values stand inside CDATA wherever the system writes them so; a value is
// put in as given, so a test can still plant a "]]>" of its own.
#pragma once

#include "os_cosusb.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TqvListDevice
{
    TqvListDevice(std::string a_strWire, std::string a_strGroup, std::string a_strModel, uint32_t a_u32Vid,
                  uint32_t a_u32Pid)
        : strWire(std::move(a_strWire)), strGroup(std::move(a_strGroup)), strModel(std::move(a_strModel)),
          u32Vid(a_u32Vid), u32Pid(a_u32Pid)
    {
    }

    std::string strWire;  // "usb", "ether", "wifi", "staticip" or "" (no wire element)
    std::string strGroup; // "models", "flatbed" or anything
    std::string strModel;
    uint32_t u32Vid;
    uint32_t u32Pid;
    std::string strDevicetype = "adf";
    std::string strSerial;
    std::string strDevicefilename;
    std::string strIpv4;
    std::string strMdnsname;
    std::string strIpdns;
    std::string strLockPortOut;
    std::string strFriendly = "friendly";
    std::string strDirectory = "/tmp";
    std::string strFolder = "acme";
    std::string strResourceModel; // with the next two: the resource of a flatbed
    std::string strResourceType;
    std::string strResourceFile;
    std::string strExtra; // put verbatim inside the wire element
};

// One <device> element of the list form, and the whole list.
std::string TqvDeviceElement(const TqvListDevice& a_device);
std::string TqvDeviceList(const std::vector<TqvListDevice>& a_vdevice);
// The device text of one pnp.list slot (its <device> element).
std::string TqvPnpDevice(const TqvListDevice& a_device);

// The record the device describes (wire "" is wire 0; the group, device
// type and texts as given), valid. A text longer than its field fails the
// calling test.
OsUsbFind TqvDeviceRecord(const TqvListDevice& a_device);
// One device text as the device-list writer produces it for the record
// (COsDeviceList::CreateDeviceList, pnp form): the text the service puts
// into slots, callbacks and the caches, values in CDATA. strExtra is not
// written.
std::string TqvWrittenDevice(const TqvListDevice& a_device);
