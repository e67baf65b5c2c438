// The registry view of the attached USB scanners: the keys the still-image
// driver would keep in HKLM, published from OsPlatUsbList into the registry
// stand-in (os_platregistry.h), read-only. For each scanner, with N its
// device file number (os_platusb.h), <hw> "VID_vvvv&PID_pppp&REV_rrrr" and
// <inst> its instance name:
//
//   SYSTEM\CurrentControlSet\Services\usbscan\Enum
//       "Count" (DWORD, also 0), "0".."Count-1" = "USB\<hw>\<inst>"
//   SYSTEM\CurrentControlSet\Enum\USB\<hw>\<inst>
//       "Driver" = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}\NNNN"
//   SYSTEM\CurrentControlSet\Control\Class\{6bdd1fc6-...}\NNNN
//       "CreateFileName" = "\\.\UsbscanN", "MatchingDeviceId" =
//       "usb\vid_vvvv&pid_pppp", "ProviderName" (manufacturer string),
//       "DriverDesc" (product string)
//   SYSTEM\CurrentControlSet\Control\DeviceClasses\{6bdd1fc6-...} then
//       ##?#USB#VID_vvvv&PID_pppp#<inst>#{6bdd1fc6-...}\#\Control
//       (and the same with "&REV_rrrr" after the product id): "Linked" = 1
//
// NNNN is N with at least four digits. A hot-plug event (a USB device added
// or removed) is the view's change notification.
#pragma once

#include "os_platregistry.h"
#include "os_platusb.h"

#include <vector>

// The view's back end for the registry.
const OsPlatRegViewBackend* OsPlatUsbViewBackend();

// The view of a list of devices (what the back end's snapshot is made of).
OsPlatRegView OsPlatUsbViewBuild(const std::vector<OsPlatUsbDevice>& a_vdevice);

// The still-image class, as it stands in key names and "Driver" values.
constexpr const char* OS_PLATUSB_IMAGE_CLASS = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
