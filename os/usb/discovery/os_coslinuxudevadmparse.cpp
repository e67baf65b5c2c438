// The events of "udevadm monitor --udev --property": a header line
// "UDEV  [time] action devpath (subsystem)", one "KEY=value" line per
// property, and an empty line at the end. USB events complete a device only
// for a whole USB device (not its interfaces or child devices); network
// events complete an adapter once its wire is known.
#include "os_coslinuxdiscovery.h"

#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslinuxudevadmimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{
// The value of a property line "KEY=value" when the line has that key, else null.
const char* Property(const char* a_szLine, const char* a_szKey)
{
    size_t sizetKey = std::strlen(a_szKey);
    return std::strncmp(a_szLine, a_szKey, sizetKey) == 0 ? a_szLine + sizetKey : nullptr;
}

// A number of the value in the base, up to the limit: 0 when there is none.
uint32_t Number(const char* a_szValue, int a_iBase, unsigned long a_ulMax)
{
    char szValue[32];
    OsLinuxToolValue(szValue, sizeof(szValue), a_szValue);
    uint32_t u32 = 0;
    if (szValue[0])
    {
        SStrToNumber(szValue, a_iBase, 0, static_cast<uint32_t>(a_ulMax), "udevadm", &u32);
    }
    return u32;
}

// Starts an event at its header line: the record is zeroed and its pnp set
// from the action. False for any other line.
bool EventStart(COsLinuxUdevadmImpl* a_pimpl, OsUsbFind* a_posusbfind, const char* a_szLine)
{
    if (std::strncmp(a_szLine, "UDEV ", 5) != 0)
    {
        return false;
    }
    a_pimpl->m_bInEvent = 1;
    a_pimpl->m_szSubsystem[0] = 0;
    a_pimpl->m_szDevtype[0] = 0;
    std::memset(a_posusbfind, 0, sizeof(*a_posusbfind));
    if (std::strstr(a_szLine, " add "))
    {
        a_posusbfind->lPnp = 1;
    }
    else if (std::strstr(a_szLine, " remove "))
    {
        a_posusbfind->lPnp = 2;
    }
    return true;
}

// The subsystem and device type of the event, kept for its end.
bool EventKind(COsLinuxUdevadmImpl* a_pimpl, const char* a_szLine)
{
    if (const char* sz = Property(a_szLine, "SUBSYSTEM="))
    {
        OsLinuxToolValue(a_pimpl->m_szSubsystem, sizeof(a_pimpl->m_szSubsystem), sz);
        return true;
    }
    if (const char* sz = Property(a_szLine, "DEVTYPE="))
    {
        OsLinuxToolValue(a_pimpl->m_szDevtype, sizeof(a_pimpl->m_szDevtype), sz);
        return true;
    }
    return false;
}
// What a line is to both parsers.
enum class EventStep
{
    DONE,     // nothing more to do with it (a header, outside an event, the kind)
    ENDED,    // the event ended
    PROPERTY, // a property line for the parser
};

EventStep Step(COsLinuxUdevadmImpl* a_pimpl, OsUsbFind* a_posusbfind, const char* a_szLine)
{
    if (!a_posusbfind || !a_szLine || EventStart(a_pimpl, a_posusbfind, a_szLine) || !a_pimpl->m_bInEvent)
    {
        return EventStep::DONE;
    }
    if (std::strlen(a_szLine) <= 2)
    {
        a_pimpl->m_bInEvent = 0;
        return EventStep::ENDED;
    }
    return EventKind(a_pimpl, a_szLine) ? EventStep::DONE : EventStep::PROPERTY;
}
} // namespace

bool OsLinuxNicNameIsValid(const char* a_szInterface)
{
    if (!a_szInterface)
    {
        return false;
    }
    size_t sizet = std::strlen(a_szInterface);
    if (sizet == 0 || sizet > 15 || a_szInterface[0] == '-' || std::strcmp(a_szInterface, ".") == 0 ||
        std::strcmp(a_szInterface, "..") == 0)
    {
        return false;
    }
    for (size_t ii = 0; ii < sizet; ++ii)
    {
        unsigned char uch = static_cast<unsigned char>(a_szInterface[ii]);
        if (!((uch >= 'a' && uch <= 'z') || (uch >= 'A' && uch <= 'Z') || (uch >= '0' && uch <= '9') ||
              std::strchr("_-.:@", uch)))
        {
            return false;
        }
    }
    return true;
}

int32_t OsLinuxNicWire(const char* a_szInterface)
{
    if (!OsLinuxNicNameIsValid(a_szInterface))
    {
        return OS_USBWIRE_UNDEFINED;
    }
    if (strncasecmp(a_szInterface, "wl", 2) == 0)
    {
        return OS_USBWIRE_WIFI;
    }
    // Interfaces named by other schemes tell a radio by the folder the
    // kernel gives every wireless interface.
    char szWireless[512];
    OsLinuxToolPath(OS_LINUXTOOL_SYSNET, szWireless, sizeof(szWireless));
    if (szWireless[0] && SStrCatf(szWireless, sizeof(szWireless), "/%s/wireless", a_szInterface) > 0 &&
        OsFileExists(szWireless))
    {
        return OS_USBWIRE_WIFI;
    }
    if (strncasecmp(a_szInterface, "en", 2) == 0 || strncasecmp(a_szInterface, "eth", 3) == 0)
    {
        return OS_USBWIRE_ETHER;
    }
    return OS_USBWIRE_UNDEFINED;
}

bool COsLinuxUdevadmImpl::ParseLineUsb(OsUsbFind* a_posusbfind, const char* a_szLine)
{
    COsLinuxUdevadmImpl* pimpl = this;
    EventStep eventstep = Step(pimpl, a_posusbfind, a_szLine);
    if (eventstep == EventStep::DONE)
    {
        return false;
    }
    OsUsbFind& r = *a_posusbfind;
    if (eventstep == EventStep::ENDED)
    {
        // Only the device itself: its interfaces and the devices of other
        // subsystems below it carry the same ids and would count it again.
        if (!r.lVid || !r.lPid || std::strcmp(pimpl->m_szSubsystem, "usb") != 0 ||
            std::strcmp(pimpl->m_szDevtype, "usb_device") != 0)
        {
            return false;
        }
        r.eosusbwire = OS_USBWIRE_USB;
        if (!pimpl->m_posdevicelistFilter)
        {
            return true;
        }
        OsUsbFind* pentry =
            pimpl->m_posdevicelistFilter->DeviceFind("COsLinuxLsUsb::ParseLine", __FILE_NAME__, __LINE__, &r, true, true);
        if (pentry)
        {
            OsUsbFindCopy(&r, pentry);
        }
        pimpl->m_posdevicelistFilter->LinkUnlock();
        return pentry != nullptr;
    }
    if (const char* sz = Property(a_szLine, "ID_VENDOR_ID="))
    {
        r.lVid = Number(sz, 16, 0xffff);
    }
    else if (const char* sz = Property(a_szLine, "ID_MODEL_ID="))
    {
        r.lPid = Number(sz, 16, 0xffff);
    }
    else if (const char* sz = Property(a_szLine, "ID_REVISION="))
    {
        r.lRevision = Number(sz, 16, 0xffff);
    }
    else if (const char* sz = Property(a_szLine, "ID_SERIAL_SHORT="))
    {
        OsLinuxToolValue(r.szSerialNumber, sizeof(r.szSerialNumber), sz);
        OsLinuxToolValue(r.szUsbSerialNumber, sizeof(r.szUsbSerialNumber), sz);
    }
    return false;
}

bool COsLinuxUdevadmImpl::ParseLineNic(OsUsbFind* a_posusbfind, const char* a_szLine)
{
    COsLinuxUdevadmImpl* pimpl = this;
    EventStep eventstep = Step(pimpl, a_posusbfind, a_szLine);
    if (eventstep == EventStep::DONE)
    {
        return false;
    }
    OsUsbFind& r = *a_posusbfind;
    if (eventstep == EventStep::ENDED)
    {
        // Network interfaces only: other subsystems use INTERFACE= for other things.
        return r.eosusbwire != OS_USBWIRE_UNDEFINED && std::strcmp(pimpl->m_szSubsystem, "net") == 0;
    }
    if (const char* sz = Property(a_szLine, "ID_MODEL_FROM_DATABASE="))
    {
        OsLinuxToolValue(r.szNicDescription, sizeof(r.szNicDescription), sz);
    }
    else if (const char* sz = Property(a_szLine, "ID_OUI_FROM_DATABASE="))
    {
        if (!r.szNicDescription[0])
        {
            OsLinuxToolValue(r.szNicDescription, sizeof(r.szNicDescription), sz);
        }
    }
    else if (const char* sz = Property(a_szLine, "INTERFACE="))
    {
        OsLinuxToolValue(r.szNicFriendlyName, sizeof(r.szNicFriendlyName), sz);
        r.eosusbwire = static_cast<eosusbwire>(OsLinuxNicWire(r.szNicFriendlyName));
    }
    else if (const char* sz = Property(a_szLine, "ID_NET_NAME_MAC="))
    {
        OsLinuxToolValue(r.szNicGuid, sizeof(r.szNicGuid), sz);
    }
    else if (const char* sz = Property(a_szLine, "IFINDEX="))
    {
        r.lAdapterIndex = Number(sz, 10, 0x7fffffff);
    }
    return false;
}
