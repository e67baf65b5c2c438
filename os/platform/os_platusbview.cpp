/*
 * Turns the list of attached USB scanners into registry keys and offers them to the registry
 * through a table of function pointers. Snapshot lists the devices and hands them to
 * OsPlatUsbViewBuild, which makes a whole new view each time, so nothing carries over from one
 * snapshot to the next. Covers decides which paths belong to the view. The Watch functions keep a
 * hot-plug object behind a void pointer: WatchStart creates it, WatchFd and WatchDrain use it, and
 * WatchStop deletes it.
 */
#include "os_platusbview.h"

#include <cstdio>

namespace
{
// In lower case and without a trailing backslash, as Covers compares bytes. They name the same
// four keys that OsPlatUsbViewBuild creates first, so the two lists must change together.
const char* const s_aszRoots[] = {
    "system\\currentcontrolset\\services\\usbscan\\enum",
    "system\\currentcontrolset\\enum\\usb",
    "system\\currentcontrolset\\control\\class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
    "system\\currentcontrolset\\control\\deviceclasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
};

// Folds ASCII letters only, whatever the locale; other bytes stay as they are. The view's map is
// keyed by this form.
std::string Lower(std::string a_str)
{
    for (char& c : a_str)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return a_str;
}

bool Covers(const std::string& a_strPath)
{
    for (const char* szRoot : s_aszRoots)
    {
        const std::string strRoot = szRoot;
        // an ancestor of the root (or the root), or a key below it
        if ((strRoot.compare(0, a_strPath.size(), a_strPath) == 0 &&
             (a_strPath.size() == strRoot.size() || a_strPath.empty() || strRoot[a_strPath.size()] == '\\')) ||
            (a_strPath.size() > strRoot.size() && a_strPath.compare(0, strRoot.size(), strRoot) == 0 &&
             a_strPath[strRoot.size()] == '\\'))
        {
            return true;
        }
    }
    return false;
}

// Adds the key and every missing ancestor, each listed in its parent.
OsPlatRegViewKey& AddKey(OsPlatRegView* a_pview, const std::vector<std::string>& a_vstrParts)
{
    // Needs at least one part, since the result is the key of the last one. An existing key is
    // returned with its values and first spelling kept. The parent pointer is held while the child
    // is inserted, so the map must keep references valid across inserts.
    std::string strPath;
    OsPlatRegViewKey* pkey = nullptr;
    for (const std::string& strPart : a_vstrParts)
    {
        std::string strChild = strPath.empty() ? Lower(strPart) : strPath + "\\" + Lower(strPart);
        if (a_pview->find(strChild) == a_pview->end())
        {
            (*a_pview)[strChild].strName = strPart;
            if (pkey)
            {
                pkey->vstrSubKeys.push_back(strPart);
            }
        }
        pkey = &(*a_pview)[strChild];
        strPath = strChild;
    }
    return *pkey;
}

void AddText(OsPlatRegViewKey* a_pkey, const char* a_szName, const std::string& a_strText)
{
    OsPlatRegViewValue value{a_szName, OS_PLAT_REGTYPE_SZ, std::vector<uint8_t>(a_strText.begin(), a_strText.end())};
    // The terminating zero is part of the data: "AB" is stored as 41 42 00.
    value.vu8Data.push_back(0);
    a_pkey->vvalue.push_back(std::move(value));
}

void AddDword(OsPlatRegViewKey* a_pkey, const char* a_szName, uint32_t a_u32)
{
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    a_pkey->vvalue.push_back({a_szName, OS_PLAT_REGTYPE_DWORD,
                              {static_cast<uint8_t>(a_u32), static_cast<uint8_t>(a_u32 >> 8),
                               static_cast<uint8_t>(a_u32 >> 16), static_cast<uint8_t>(a_u32 >> 24)}});
}

std::string Printf(const char* a_szFormat, unsigned a_u1, unsigned a_u2, unsigned a_u3 = 0)
{
    char sz[128];
    snprintf(sz, sizeof sz, a_szFormat, a_u1, a_u2, a_u3);
    return sz;
}

// Null means that listing failed; with no scanner attached the result is a view with the fixed
// keys and a "Count" of 0.
std::shared_ptr<const OsPlatRegView> Snapshot()
{
    std::vector<OsPlatUsbDevice> vdevice;
    if (!OsPlatUsbList(&vdevice))
    {
        return nullptr;
    }
    return std::make_shared<const OsPlatRegView>(OsPlatUsbViewBuild(vdevice));
}

void* WatchStart()
{
    auto* photplug = new COsPlatUsbHotplug;
    if (!photplug->Start())
    {
        delete photplug;
        return nullptr;
    }
    return photplug;
}

int WatchFd(void* a_pv)
{
    return static_cast<COsPlatUsbHotplug*>(a_pv)->Fd();
}

bool WatchDrain(void* a_pv)
{
    return static_cast<COsPlatUsbHotplug*>(a_pv)->Drain();
}

void WatchStop(void* a_pv)
{
    delete static_cast<COsPlatUsbHotplug*>(a_pv);
}

const OsPlatRegViewBackend s_backend = {Covers, Snapshot, WatchStart, WatchFd, WatchDrain, WatchStop};
} // namespace

const OsPlatRegViewBackend* OsPlatUsbViewBackend()
{
    return &s_backend;
}

OsPlatRegView OsPlatUsbViewBuild(const std::vector<OsPlatUsbDevice>& a_vdevice)
{
    OsPlatRegView view;
    const std::string strClass = OS_PLATUSB_IMAGE_CLASS;
    OsPlatRegViewKey& keyEnum = AddKey(&view, {"SYSTEM", "CurrentControlSet", "Services", "usbscan", "Enum"});
    AddKey(&view, {"SYSTEM", "CurrentControlSet", "Enum", "USB"});
    AddKey(&view, {"SYSTEM", "CurrentControlSet", "Control", "Class", strClass});
    AddKey(&view, {"SYSTEM", "CurrentControlSet", "Control", "DeviceClasses", strClass});
    AddDword(&keyEnum, "Count", static_cast<uint32_t>(a_vdevice.size()));
    // Position in the list, not the device number: a lone scanner with number 7 is value "0" here,
    // but its driver key is "0007".
    uint32_t u32Index = 0;
    for (const OsPlatUsbDevice& device : a_vdevice)
    {
        const std::string strIds = Printf("VID_%04X&PID_%04X", device.u16Vid, device.u16Pid);
        const std::string strHardware = strIds + Printf("&REV_%04X", device.u16Revision, 0);
        const std::string strNumber = Printf("%04u", device.u32Number, 0);
        AddText(&view[Lower("system\\currentcontrolset\\services\\usbscan\\enum")], std::to_string(u32Index++).c_str(),
                "USB\\" + strHardware + "\\" + device.strInstance);

        OsPlatRegViewKey& keyInstance =
            AddKey(&view, {"SYSTEM", "CurrentControlSet", "Enum", "USB", strHardware, device.strInstance});
        AddText(&keyInstance, "Driver", strClass + "\\" + strNumber);

        // The same number text ends the "Driver" value above, which leads a reader here. Device
        // numbers must differ within the list, or two scanners would append their values to one
        // key.
        OsPlatRegViewKey& keyDriver = AddKey(&view, {"SYSTEM", "CurrentControlSet", "Control", "Class", strClass,
                                                      strNumber});
        AddText(&keyDriver, "CreateFileName", device.szDeviceFile);
        AddText(&keyDriver, "MatchingDeviceId", Lower("usb\\" + strIds));
        AddText(&keyDriver, "ProviderName", device.strManufacturer);
        AddText(&keyDriver, "DriverDesc", device.strProduct);

        // Two interface keys per scanner, one without and one with the revision, so a lookup by
        // either form finds it. The lone "#" is a key level of its own above "Control".
        for (const std::string& strId : {strIds, strHardware})
        {
            OsPlatRegViewKey& keyControl =
                AddKey(&view, {"SYSTEM", "CurrentControlSet", "Control", "DeviceClasses", strClass,
                               "##?#USB#" + strId + "#" + device.strInstance + "#" + strClass, "#", "Control"});
            AddDword(&keyControl, "Linked", 1);
        }
    }
    return view;
}
