// Reading the descriptors a USB device reports: the 18-byte device
// descriptor followed by its configuration descriptor, as the kernel shows
// them in the sysfs attribute "descriptors". Pure: bytes in, fields out, no
// I/O. Made for untrusted input (a device writes these bytes): every length
// is checked against the end before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

// Endpoint transfer types (bmAttributes bits 0-1).
enum : uint8_t
{
    OS_PLATUSB_EP_CONTROL = 0,
    OS_PLATUSB_EP_ISOCHRONOUS = 1,
    OS_PLATUSB_EP_BULK = 2,
    OS_PLATUSB_EP_INTERRUPT = 3,
};

constexpr int OS_PLATUSB_MAX_ENDPOINTS = 16;

struct OsPlatUsbEndpoint
{
    uint8_t u8Address; // bit 7 set: IN
    uint8_t u8Type;    // OS_PLATUSB_EP_*
    uint16_t u16MaxPacket;
    uint8_t u8Interval;
};

struct OsPlatUsbInterface
{
    uint8_t u8Number;
    uint8_t u8Class;
    uint8_t u8SubClass;
    uint8_t u8Protocol;
    uint8_t u8EndpointCount;
    OsPlatUsbEndpoint aendpoint[OS_PLATUSB_MAX_ENDPOINTS];
};

constexpr int OS_PLATUSB_MAX_INTERFACES = 8;

struct OsPlatUsbDescriptors
{
    uint16_t u16Usb; // bcdUSB
    uint8_t u8DeviceClass;
    uint16_t u16Vid;
    uint16_t u16Pid;
    uint16_t u16Revision; // bcdDevice
    uint8_t u8ManufacturerIndex;
    uint8_t u8ProductIndex;
    uint8_t u8SerialIndex;
    // Alternate setting 0 of each interface of the first configuration.
    uint8_t u8InterfaceCount;
    OsPlatUsbInterface ainterface[OS_PLATUSB_MAX_INTERFACES];
};

// Parses the bytes: false when the device descriptor is not there or a
// descriptor runs past the end. Interfaces and endpoints beyond the tables'
// room are left out.
bool OsPlatUsbParseDescriptors(const uint8_t* a_pu8, size_t a_sizet, OsPlatUsbDescriptors* a_pdesc);

// The USB generation told by the largest bulk packet of the interface:
// 1,024 bytes or more 0x300, 512 or more 0x200, else 0x101.
uint32_t OsPlatUsbSpeedFromPacket(uint32_t a_u32MaxPacket);
