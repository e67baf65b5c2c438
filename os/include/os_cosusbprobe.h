// The probe: how a client's device object enumerates scanners. The front
// (COsUsbProbe) picks one implementation when it is built, from the process's
// scanner-service mode and where it runs, and forwards every call to it:
//
//   COsUsbProbeLegacy      finds USB scanners itself (registry view and
//                          device files) when the service is not used;
//   COsUsbProbePnpList     reads the shared pnp.list slot file when the
//                          service is installed but this client does not
//                          read its lists;
//   COsUsbProbeNewPnpList  reads a list file the running service keeps:
//                          "usb.list", or the family's ".pnp.list".
//
// Every implementation keeps the same tables (32 registered models, 32 found
// devices, the chosen device) in COsUsbProbeImpl and answers the same walks.
// Tables never take a 33rd record: the extra one is left out with a log line.
//
// Locking: each implementation's m_mutex serialises its operations, so that
// the presence watch of an open device (another thread) never rewrites the
// tables while the owner walks them. The pointers a walk hands out stay valid
// until the owner's next Probe or RegisterDevicesForProbe; nothing else
// rewrites the tables behind them: the front's file watch only marks the
// probe dirty and the owner's next GetFirst probes again on its own thread.
#pragma once

#include "os_cosusb.h"
#include "os_types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class COsUsb;
class COsMonitor;
class COsFile;
class COsUsbDeviceLock;
class COsUsbProbeLegacy;
class COsUsbProbePnpList;
class COsUsbProbeNewPnpList;

// Records in the models table and in the found table.
constexpr int OS_USBPROBE_TABLE = 32;

// The implementations a front can hold.
enum eosusbprobekind : int32_t
{
    OS_USBPROBE_NONE = 0,
    OS_USBPROBE_LEGACY = 1,     // registry view and device files
    OS_USBPROBE_PNPLIST = 2,    // the pnp.list slot file
    OS_USBPROBE_USBLIST = 3,    // the service's "usb.list"
    OS_USBPROBE_FAMILYLIST = 4, // the service's "<family>.pnp.list"
};

// What the choice looks at besides the service mode: whether the process has
// loaded the image-acquisition library, the executable's path and the path of
// the module holding the services (both compared in lower case).
struct OsUsbProbeHost
{
    bool blWiaLoaded;
    const char* szExecutable;
    const char* szModule;
};

// The choice: mode other than 1 and 2 gives the registry probe; else the
// image-acquisition host, or the scanner service (or its test tool) whose
// services live in the device library, read "usb.list"; else the family flag
// gives the family list; else the slot file.
eosusbprobekind OsUsbProbeChoose(int32_t a_i32Mode, const OsUsbProbeHost& a_osusbprobehost, bool a_blFamilyList);
// True when the process has loaded the library, by path or by name ("wia.dll" stands for the
// platform's file name of it, "libwia.so").
bool OsUsbProbeModuleLoaded(const char* a_szLibrary);
// True when "wia.dll" or "wiawia.dll" is loaded: the process is an
// image-acquisition host, whose GetFirst waits for a device.
bool OsUsbProbeIsWiaHost();

// The tables and walks every implementation shares.
class COsUsbProbeImpl
{
public:
    explicit COsUsbProbeImpl(eosusbprobekind a_eosusbprobekind);
    virtual ~COsUsbProbeImpl();
    COsUsbProbeImpl(const COsUsbProbeImpl&) = delete;
    COsUsbProbeImpl& operator=(const COsUsbProbeImpl&) = delete;

    // Loads the models and reads the probe options (simulation, device file).
    virtual EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) = 0;
    // Fills the found table and chooses: 0 chosen, 6 nothing to choose.
    virtual EOSSTS Probe() = 0;
    // Whether the open (chosen) device is still there; the arguments are
    // those of the implementation (a record to fill, the watch that fired).
    virtual bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfile) = 0;

    eosusbprobekind Kind() const { return m_eosusbprobekind; }
    bool IsSimulation();
    // The found devices in table order, the first "models" one replaced by
    // the chosen record. Outside the registry probe, an image-acquisition
    // host walks again every 100 ms for up to 60 s while nothing comes up.
    OsUsbInfo* GetFirst();
    OsUsbInfo* GetNext();
    OsUsbInfo* GetFirstModel();
    OsUsbInfo* GetNextModel();
    OsUsbInfo* GetFirstFound();
    OsUsbInfo* GetNextFound();
    // The chosen record (valid after a Probe that answered 0).
    const OsUsbInfo* Chosen() const { return &m_osusbinfoChosen; }
    int ModelCount() const { return m_iModelCount; }
    int FoundCount() const { return m_iFoundCount; }

protected:
    // Clears the simulation model and device-file option, then reads the
    // options: "<simulation>true</simulation>" with <mdl>, "<simulation>once</simulation>"
    // ("*": the first model), and <devicefilename>.
    void ReadOptions(const char* a_szOptions);
    void ClearModels();
    // Appends a model (lProbeState 1, disconnected); false when the table is full.
    bool AddModel(const OsUsbFind& a_osusbfind);
    void ClearFound();
    // Appends a found device with the probe state; false when the table is full.
    bool AddFound(const OsUsbFind& a_osusbfind, int32_t a_lProbeState);
    // Moves "flatbed" records after neighbouring "models" ones, pass after pass.
    void SortFound();
    // The chosen record becomes the first "models" record: 0, or 6 without one.
    EOSSTS ChooseFirstModels();
    // The simulation road: found slot 0 becomes the requested model (the
    // first one for "*" or when the named one is not registered; with the
    // flag only usb models are named), given the simulated device file,
    // serial number and version, and is chosen. 6 without a model when
    // a_blNeedModel is set.
    EOSSTS ProbeSimulation(bool a_blNeedModel, bool a_blUsbOnly);

    // Whether a device read from a file any user may write is fit to be
    // opened or connected later: a device file "\\.\Usbscan" plus digits, a
    // numeric IPv4 address, ports 1..65535 (empty values pass). A refused
    // device is logged with the first 256 bytes of its text (or its names).
    static bool DeviceIsSound(const OsUsbFind& a_osusbfind, const char* a_szText);

    // Serialises every operation of the implementation (see the file header).
    std::recursive_mutex m_mutex;
    OsUsbInfo m_aosusbinfoModels[OS_USBPROBE_TABLE];
    OsUsbInfo m_aosusbinfoFound[OS_USBPROBE_TABLE];
    OsUsbInfo m_osusbinfoChosen;
    char m_szSimulationModel[64];
    char m_szDevicefilename[64]; // the device-file option (only the registry probe uses it)
    bool m_blSimulation;
    int m_iModelCount;
    int m_iFoundCount;
    int m_iModelCursor;
    int m_iFoundCursor;
    int m_iEnumCursor;
    bool m_blFirstModels;

private:
    const eosusbprobekind m_eosusbprobekind;
};

class COsUsbProbe
{
public:
    // Chooses and creates the implementation (OsUsbProbeChoose with the
    // process's own mode and host); the owner and monitor are kept by the
    // implementations that use them.
    COsUsbProbe(COsUsb* a_posusb, COsMonitor* a_posmonitor, bool a_blFamilyList);
    // Creates the given implementation whatever the process (tests, tools).
    COsUsbProbe(COsUsb* a_posusb, COsMonitor* a_posmonitor, eosusbprobekind a_eosusbprobekind);
    ~COsUsbProbe();
    COsUsbProbe(const COsUsbProbe&) = delete;
    COsUsbProbe& operator=(const COsUsbProbe&) = delete;

    // Each operation forwards to the implementation; without one it logs
    // "usbpnp>>> Not initialized..." and answers 1, false or null.
    EOSSTS RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions);
    EOSSTS Probe();
    bool IsSimulation();
    // Begins a walk; when the file watch saw a change since the last probe,
    // the slot file is probed again first (on this, the owner's, thread).
    OsUsbInfo* GetFirst();
    OsUsbInfo* GetNext();
    OsUsbInfo* GetFirstModel();
    OsUsbInfo* GetNextModel();
    OsUsbInfo* GetFirstFound();
    OsUsbInfo* GetNextFound();
    bool Online(OsUsbFind* a_posusbfind, COsFile* a_posfile);
    // Watches the family's ".pnp.list" (when the device configuration asks
    // for the new list) or "pnp.list" in the service's lists folder; true when
    // watching or when there is nothing to watch (registry probe).
    bool MonitorStart();

    eosusbprobekind Kind() const;
    // The lock the presence check (Online) of the registry probe takes and
    // checks; null: the probe's own lock file. Other probes take none.
    void SetDeviceLock(COsUsbDeviceLock* a_posusbdevicelock);
    // The implementation, or null when its creation failed.
    COsUsbProbeImpl* Impl() const;
    // True while a change seen by the watch waits for the owner's next walk.
    bool IsDirty() const { return m_blDirty.load(std::memory_order_acquire); }

    COsUsbProbeLegacy* m_posusbprobelegacy;
    COsUsbProbePnpList* m_posusbprobepnplist;
    COsUsbProbeNewPnpList* m_posusbprobenewpnplist;
    COsFile* m_posfileMonitor;

private:
    void Create(COsUsb* a_posusb, COsMonitor* a_posmonitor, eosusbprobekind a_eosusbprobekind);
    // The implementation for an operation; logs when there is none.
    COsUsbProbeImpl* Forward() const;
    static int32_t MonitorCallback(COsFile* a_posfile);

    std::atomic<bool> m_blDirty{false};
};
