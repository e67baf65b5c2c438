// The device lock as the registry probe's presence check sees it: whether
// the owner already holds a device's lock, and a request for it. Device
// access provides the full lock (the lock file and, for devices that take
// one, the lock exchange with the scanner); until an owner hands its own,
// the probe uses the lock-file form below.
//
// The lock file is "usb%04x%04x%s.lock" (vendor id, product id, serial
// number) in CommonDirectory, held on its first byte with an open-file lock,
// so that it conflicts with every other opener, this process's other
// objects included.
//
// A serial number comes from a USB descriptor or a network peer, so it is
// outside input: it becomes part of a file or object name only through
// OsUsbSerialNumberForName, and every process that names the same device
// therefore builds the same name.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <cstddef>
#include <cstdint>

class COsFile;

// The serial number as one safe part of a name: letters, digits, "_" and "-"
// stay as they are, every other byte becomes "%" and two upper-case
// hexadecimal digits ("/" gives "%2F"). Ordinary serial numbers come out
// unchanged, no result can hold a separator or be "." or "..", and two
// different serial numbers never give the same text. False, with the output
// empty, when the result does not fit (a null serial number reads as empty).
bool OsUsbSerialNumberForName(const char* a_szSerialNumber, char* a_szOut, size_t a_sizetOut);

// The device's lock-file name "usb%04x%04x%s.lock": the low 16 bits of the
// vendor and product ids, then the serial number through the helper above.
// False, with the output empty, when it does not fit.
bool OsUsbLockFileName(uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerialNumber, char* a_szOut,
                       size_t a_sizetOut);

class COsUsbDeviceLock
{
public:
    virtual ~COsUsbDeviceLock() = default;
    // True when this owner holds the device's lock now.
    virtual bool IsDeviceLocked(const OsUsbFind& a_osusbfind) = 0;
    // Requests the device's lock: 0 granted (or already held), 4 held by
    // another owner after the time-out, 1 on failure.
    virtual EOSSTS Lock(const OsUsbFind& a_osusbfind, int32_t a_i32TimeoutMs) = 0;
    // Releases it; nothing happens when it is not held.
    virtual void Unlock() = 0;
};

// The lock file alone.
class COsUsbDeviceLockFile : public COsUsbDeviceLock
{
public:
    COsUsbDeviceLockFile();
    ~COsUsbDeviceLockFile() override;

    bool IsDeviceLocked(const OsUsbFind& a_osusbfind) override;
    EOSSTS Lock(const OsUsbFind& a_osusbfind, int32_t a_i32TimeoutMs) override;
    void Unlock() override;

    // The lock file's path of the device in CommonDirectory; empty without
    // that folder or when the path does not fit.
    static void LockPath(const OsUsbFind& a_osusbfind, char* a_szOut, size_t a_sizetOut);

private:
    COsFile* m_posfile;
    char m_szPath[512];
};
