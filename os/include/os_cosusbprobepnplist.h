// The probe over the shared pnp.list slot file, for a client when the
// scanner service is installed but this client does not read its lists:
// every device some process published is parsed into a record, the first
// registered model of the same wire and ids is laid over it, flatbeds go
// after the "models" devices and the first "models" device is chosen.
//
// The slot file is writable by every local user: each published device is
// checked before anything later opens or connects it (a device file
// "\\.\Usbscan" plus digits, a numeric IPv4 address, ports 1..65535), and a
// malformed one is skipped with the first 256 bytes of its text in the log.
//
// Online follows the open device (the chosen record, then what Online made
// of it) across its connections: usb before ether before wifi before a
// static address.
#pragma once

#include "os_cosusbprobe.h"

#include <string>

class COsUsbPnpList;
class COsDeviceList;

class COsUsbProbePnpList : public COsUsbProbeImpl
{
public:
    // Opens pnp.list without publishing anything (the monitor is not kept).
    COsUsbProbePnpList(COsUsb* a_posusb, COsMonitor* a_posmonitor);
    ~COsUsbProbePnpList() override;

    // Loads the models (a null text: this family's device configuration):
    // 0, or 1 when they cannot be loaded.
    EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) override;
    // Parses every published device: 0 chosen, 6 nothing to choose, or the
    // poll's failure.
    EOSSTS Probe() override;
    // Whether the open device is still published (the watched file decides
    // the road: a family ".pnp.list", else pnp.list); the record it now is
    // goes into the output when one is given.
    bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfile) override;

    // Parses a change text of published devices into the found table, then
    // orders it and chooses (Probe's work after the poll).
    EOSSTS ProbeText(const char* a_szText);
    // The open device's record as Online keeps it.
    const OsUsbFind& Work() const { return m_osusbfindWork; }
    bool IsOpen() const { return m_posusbpnplist != nullptr; }

private:
    // One <device> element into the record: false (logged) when it is
    // incomplete or malformed.
    bool ParseDevice(const char* a_szDevice, OsUsbFind* a_posusbfind);
    bool OnlineFamilyList(const char* a_szPath, OsUsbFind* a_posusbfindCandidate, int* a_piTaken);
    bool OnlinePnpList(OsUsbFind* a_posusbfind, OsUsbFind* a_posusbfindCandidate, int* a_piTaken, bool* a_pblDone);
    // Whether a listed entry is the open device.
    bool Matches(const OsUsbFind& a_osusbfindEntry) const;
    // The connection rules for one matching entry.
    void ApplyRules(const OsUsbFind& a_osusbfindEntry, int32_t a_i32Current, OsUsbFind* a_posusbfindCandidate,
                    int* a_piTaken);

    OsUsbFind m_osusbfindWork;
    COsUsbPnpList* m_posusbpnplist;
    COsUsb* m_posusb;
    std::string m_strPoll; // the poll buffer (65,536 bytes)
};
