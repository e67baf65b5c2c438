// The probe over a device-list file that the running scanner service keeps
// in its lists folder: "usb.list" (every USB scanner the service sees; only
// the usb models count) or the family's ".pnp.list" (the devices published
// for this family). The path decides the variant. Devices are "models"
// entries of the file that match a registered model; the first is chosen.
// The file is written by the service and readable (and writable) by every
// local user: what is taken from it is checked first (DeviceIsSound).
#pragma once

#include "os_cosusbprobe.h"

class COsDeviceList;

class COsUsbProbeNewPnpList : public COsUsbProbeImpl
{
public:
    explicit COsUsbProbeNewPnpList(const char* a_szPath);
    ~COsUsbProbeNewPnpList() override;

    // Loads the models (a null text: the configuration of every device
    // library): 0, or 1 when they cannot be loaded.
    EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) override;
    // 0 chosen, 6 nothing found after the bounded waits (usb.list: up to
    // 10 s for the file to appear, then 10 reads 1 s apart).
    EOSSTS Probe() override;
    // Whether the chosen device is still listed (the second argument is not
    // used); the family variant rebuilds the found table from the file,
    // keeping the open-device state of a record of the same wire.
    bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfile) override;

    bool IsUsbList() const { return m_blUsbList; }
    const char* Path() const { return m_szPath; }

private:
    // Reads and loads the file into the file list: true when it holds entries.
    bool ReadList(bool a_blLog);
    // One read of Probe: true when a device was taken and chosen.
    bool ProbeAttempt();

    COsDeviceList* m_posdevicelistModels;
    COsDeviceList* m_posdevicelistFile;
    char m_szPath[512];
    bool m_blUsbList;
    OsUsbInfo m_aosusbinfoSaved[OS_USBPROBE_TABLE];
};
