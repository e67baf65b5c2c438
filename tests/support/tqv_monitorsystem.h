// Program families for the device-monitor tests: a system folder below the
// test program's own (a trusted folder for libraries) holding each family's
// "lib/device.so" in one of the forms the scanner service meets, and the
// texts of filter files.
//
//   TqvMonitorSystem system;                      // SystemDirectory points here
//   system.AddFamily("acme", TqvFamily::Service, 0x1001);
//   TqvWriteFile(filters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
#pragma once

#include "tqv_devicelisttext.h"

#include <cstdint>
#include <string>
#include <vector>

enum class TqvFamily
{
    Service,       // loads, exports DeviceEvent, declares the scanner service
    NoDeviceEvent, // loads and declares the service, but lacks DeviceEvent
    NoService,     // loads and exports DeviceEvent, declares no service
    Unloadable,    // declares the service, but is no library
};

class TqvMonitorSystem
{
public:
    TqvMonitorSystem();
    ~TqvMonitorSystem();
    TqvMonitorSystem(const TqvMonitorSystem&) = delete;
    TqvMonitorSystem& operator=(const TqvMonitorSystem&) = delete;

    // The family's device library; its configuration names one model of
    // vendor 0x04a9 and the product id on every wire, in the family's folder.
    void AddFamily(const std::string& a_strFamily, TqvFamily a_tqvfamily, uint32_t a_u32Pid);
    // The family's device library: a copy of the built library given,
    // carrying the configuration text exactly as given as its resource.
    // False when either step failed.
    bool AddFamilyLibrary(const std::string& a_strFamily, const std::string& a_strLibrary,
                          const std::string& a_strConfig);
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// A filter entry of the family (vendor 0x04a9).
TqvListDevice TqvFilterDevice(const std::string& a_strWire, const std::string& a_strFamily, uint32_t a_u32Pid);
// A filter file's text: the entries with their <folder>.
std::string TqvFilterText(const std::vector<TqvListDevice>& a_vdevice);
