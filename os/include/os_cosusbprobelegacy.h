// The registry probe: finds USB scanners itself when the family does not use
// the scanner service. It walks the still-image class keys of the registry
// view (os_platusbview.h publishes the attached scanners there), keeps the
// devices that match a registered model, asks each device file for its
// channel alignment (the USB version), finds its serial number and makes
// sure it is linked. Online repeats the walk for the chosen device and takes
// its device lock.
//
// The models come from a device-list text read through this class's own
// template of exported callbacks (Template()); the start-up self-check
// (CallbacksResolve) finds every one of them by its exported name.
//
// Bounds: subkey walks stop after index 9999 (Probe and Online alike); the
// models and found tables take 32 records and log the rest away.
#pragma once

#include "os_cosusbprobe.h"

#include <string>

class COsUsbDeviceLock;
class COsPlatRegKey;
struct OsXmlCallback;

class COsUsbProbeLegacy : public COsUsbProbeImpl
{
public:
    COsUsbProbeLegacy(COsUsb* a_posusb, COsMonitor* a_posmonitor);
    ~COsUsbProbeLegacy() override;

    // Loads the models through the template: 0, or the status of the step
    // that failed (1 for an unknown group or device type, after the models
    // read so far).
    EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) override;
    // 0 chosen, 6 nothing to choose, 1 when the class key cannot be opened.
    EOSSTS Probe() override;
    // True when the chosen device is there, linked and locked by this owner
    // (a lock it already holds counts without a new request).
    bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfile) override;

    // The device lock Online uses (not owned); null restores the lock file.
    void SetDeviceLock(COsUsbDeviceLock* a_posusbdevicelock);

    // The template text (1,079 characters) and the start-up self-check: true
    // when every callback the template names is found by its exported name.
    static const char* Template();
    static bool CallbacksResolve();

private:
    // One imaging class subkey that may be a device.
    struct Candidate
    {
        std::string strSubkey;
        std::string strFile;     // CreateFileName
        std::string strMatching; // MatchingDeviceId
    };
    bool IsCandidate(const COsPlatRegKey& a_osplatregkeyClass, const std::string& a_strSubkey, Candidate* a_pcandidate,
                     bool a_blLogFailures);
    // The serial number and revision of a candidate; the hardware id kept for logs.
    bool SerialNumber(const Candidate& a_candidate, std::string* a_pstrSerial, uint32_t* a_pu32Revision,
                      std::string* a_pstrHardware);
    // Whether the device's interface is linked: by the interface key on
    // systems before version code 14 (unless ForceNewRegistryProbe), else by
    // the usbscan list of instances (named with and without the revision).
    bool IsLinked(uint32_t a_u32Vid, uint32_t a_u32Pid, uint32_t a_u32Revision, const std::string& a_strSerial);
    bool Version(const Candidate& a_candidate, uint32_t* a_pu32Version, bool a_blOnline);

#define OS_PROBELEGACY_CALLBACKS(X)                                                                                   \
    X(EnterDevicelist) X(ExitDevicelist) X(EnterDevicelistDevice) X(ExitDevicelistDevice)                             \
    X(EnterDevicelistDeviceGroup) X(EnterDevicelistDeviceDevicetype) X(EnterDevicelistDeviceModel)                    \
    X(EnterDevicelistDeviceDevicefilename) X(EnterDevicelistDeviceMdnsname)                                           \
    X(EnterDevicelistDeviceDevicefriendlyname) X(EnterDevicelistDeviceFlatbedintegrated)                              \
    X(EnterDevicelistDeviceFolder) X(EnterDevicelistDeviceUsb) X(ExitDevicelistDeviceUsb)                             \
    X(EnterDevicelistDeviceUsbVid) X(EnterDevicelistDeviceUsbPid) X(EnterDevicelistDeviceUsbMfg)                      \
    X(EnterDevicelistDeviceUsbMdl)
#define OS_PROBELEGACY_DECLARE(N) static EOSSTS COsUsbProbeLegacy_##N(OsXmlCallback* a_posxmlcallback);
    OS_PROBELEGACY_CALLBACKS(OS_PROBELEGACY_DECLARE)
#undef OS_PROBELEGACY_DECLARE

    // The models-table slot the template callbacks fill (the model count's).
    OsUsbFind* Slot();

    COsUsb* m_posusb;
    COsMonitor* m_posmonitor; // kept, not used
    COsUsbDeviceLock* m_posusbdevicelock; // the owner's, or m_posusbdevicelockOwn
    COsUsbDeviceLock* m_posusbdevicelockOwn;
    OsUsbInfo m_osusbinfoOverflow; // the record of a device beyond the models table, dropped
};
