// The ids that make a USB device of vendor-specific class a scanner for the
// USB layer: those of the usb models of every device family installed on the
// machine (read once, from their device-configuration texts) and of the model
// lists that monitors and probes hand in.
#include "os_cosdevicelist.h"
#include "os_cosusbmonitor.h"
#include "os_platusb.h"

#include <mutex>
#include <set>

namespace
{
std::mutex s_mutex;
std::set<uint32_t> s_setIds; // vendor << 16 | product
bool s_blFamiliesRead = false;

void AddIds(COsDeviceList* a_posdevicelist)
{
    for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("OsUsbScannerIdsInstall", __FILE_NAME__, __LINE__); p;
         p = a_posdevicelist->LinkGetNext(p))
    {
        if (p->eosusbwire == OS_USBWIRE_USB && (p->lVid || p->lPid))
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_setIds.insert((p->lVid & 0xffff) << 16 | (p->lPid & 0xffff));
        }
    }
    a_posdevicelist->LinkUnlock();
}

bool IsListed(uint16_t a_u16Vid, uint16_t a_u16Pid)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_setIds.count(static_cast<uint32_t>(a_u16Vid) << 16 | a_u16Pid) != 0;
}
} // namespace

void OsUsbScannerIdsInstall(COsDeviceList* a_posdevicelistModels)
{
    bool blRead = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        blRead = s_blFamiliesRead;
        s_blFamiliesRead = true;
    }
    if (!blRead)
    {
        COsDeviceList osdevicelist;
        if (osdevicelist.Load(true, nullptr) == OS_STS_SUCCESS)
        {
            AddIds(&osdevicelist);
        }
    }
    if (a_posdevicelistModels)
    {
        AddIds(a_posdevicelistModels);
    }
    OsPlatUsbScannerIdsSet(IsListed);
}
