// The registration road of a plain device object: a process that drives one
// USB device of its own publishes it in pnp.list, described by the <device>
// entry of its family's device configuration whose <devicefriendlyname> is
// the one the process was given.
#include "os_cosusbimpl.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosstring.h"
#include "os_cosusbnew.h"
#include "os_cosusbpnplist.h"
#include "os_cosxmlvalue.h"

#include <cstring>

namespace
{
// Room for one device entry and, later, for the description made from it. It is also the spare
// that leaves place for the terminator when the resource is empty.
constexpr size_t OS_USBIMPL_REGISTERWORK = 65536;
constexpr char OS_DEVICE_OPEN[] = "<device>";
constexpr char OS_DEVICE_CLOSE[] = "</device>";

// The first <device> entry whose friendly name is the given one (exact,
// case-sensitive), copied into the work buffer; false when none.
bool FindEntry(const char* a_szConfig, const char* a_szFriendlyName, char* a_szWork, size_t a_sizetWork)
{
    const size_t sizetOpen = std::strlen(OS_DEVICE_OPEN);
    for (const char* psz = std::strstr(a_szConfig, OS_DEVICE_OPEN); psz; psz = std::strstr(psz, OS_DEVICE_OPEN))
    {
        // Steps over the 8 characters of the opening tag, so the copy holds the inner text alone.
        psz += sizetOpen;
        const char* pszEnd = std::strstr(psz, OS_DEVICE_CLOSE);
        // An opening tag with no closing tag after it ends the search: strstr has looked to the
        // end of the text, so no later entry could be closed either.
        if (!pszEnd)
        {
            return false;
        }
        const size_t sizetEntry = static_cast<size_t>(pszEnd - psz);
        // The longest entry that fits has 65535 characters, since one byte is kept for the
        // terminator. A longer entry is passed over, not cut, and the search goes on.
        if (sizetEntry < a_sizetWork)
        {
            std::memcpy(a_szWork, psz, sizetEntry);
            a_szWork[sizetEntry] = 0;
            char szFriendly[64];
            OsXmlReadElement(a_szWork, "devicefriendlyname", szFriendly);
            if (std::strcmp(szFriendly, a_szFriendlyName) == 0)
            {
                return true;
            }
        }
        psz = pszEnd;
    }
    return false;
}
} // namespace

// Works in two steps over one buffer: the matching entry is read into an OsUsbFind, then the same
// buffer takes the description the list is created from. A missing entry or a device that cannot
// be described is logged and still gives success; failure stands for lack of memory or a list that
// could not be created.
EOSSTS COsUsbImpl::RegisterDevice(COsResource* a_posresource, const char* a_szDevicefilename,
                                  const char* a_szDeviceFriendlyName, const char* a_szSerialNumber)
{
    // A resource without data counts as size 0: the copy is skipped, the text is empty and no
    // entry is found.
    const uint32_t u32Size = a_posresource->GetData() ? a_posresource->GetSize() : 0;
    char* szConfig = static_cast<char*>(OS_MEM_ALLOC(static_cast<size_t>(u32Size) + OS_USBIMPL_REGISTERWORK));
    char* szWork = static_cast<char*>(OS_MEM_ALLOC(OS_USBIMPL_REGISTERWORK));
    if (!szConfig || !szWork)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        if (szConfig)
        {
            OS_MEM_FREE(szConfig);
        }
        if (szWork)
        {
            OS_MEM_FREE(szWork);
        }
        return OS_STS_FAILURE;
    }
    if (u32Size)
    {
        std::memcpy(szConfig, a_posresource->GetData(), u32Size);
    }
    // The resource comes as bytes with a size, while the string searches need an end mark.
    szConfig[u32Size] = 0;

    EOSSTS eossts = OS_STS_SUCCESS;
    OsUsbFind osusbfind{};
    char szModel[64] = "";
    char szDeviceType[64] = "";
    const bool blFound = FindEntry(szConfig, a_szDeviceFriendlyName, szWork, OS_USBIMPL_REGISTERWORK);
    if (blFound)
    {
        OsXmlReadElement(szWork, "model", szModel);
        OsXmlReadElement(szWork, "devicetype", szDeviceType);
    }
    // Both values are required: one that is missing or too long for its 64 bytes reads as empty,
    // and the device is not registered.
    if (!blFound || !szModel[0] || !szDeviceType[0])
    {
        OS_LOG(OS_LOG_ERROR, "Bad device config (can't find friendly name)...<%s> <%s>", a_szDeviceFriendlyName,
               szConfig);
    }
    else
    {
        osusbfind.eosusbwire = OS_USBWIRE_USB;
        osusbfind.bValid = 1;
        SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), a_szDevicefilename);
        SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_szSerialNumber ? a_szSerialNumber : "");
        SStrCpy(osusbfind.szUsbSerialNumber, sizeof(osusbfind.szUsbSerialNumber),
                a_szSerialNumber ? a_szSerialNumber : "");
        // Each value of the entry (CDATA removed) into its field; one that
        // does not fit leaves the field empty.
        OsXmlReadElement(szWork, "group", osusbfind.szGroup);
        OsXmlReadElement(szWork, "devicetype", osusbfind.szDeviceType);
        OsXmlReadElement(szWork, "model", osusbfind.szModelName);
        OsXmlReadElement(szWork, "devicefriendlyname", osusbfind.szDeviceFriendlyName);
        OsXmlReadElement(szWork, "folder", osusbfind.szFolder);
        OsXmlReadElement(szWork, "mfg", osusbfind.szMfg);
        OsXmlReadElement(szWork, "mdl", osusbfind.szMdl);
        // One buffer serves both ids, so vid is converted before pid overwrites it.
        char szId[16];
        OsXmlReadElement(szWork, "vid", szId);
        osusbfind.lVid = OsUsbIdNumber(szId, "vid");
        OsXmlReadElement(szWork, "pid", szId);
        osusbfind.lPid = OsUsbIdNumber(szId, "pid");

        // The entry's values must be in osusbfind by now, because its text is wiped here. The
        // zeroed buffer lets the test below notice a call that reported success but wrote nothing.
        std::memset(szWork, 0, OS_USBIMPL_REGISTERWORK);
        if (!OsUsbDeviceXml(szWork, OS_USBIMPL_REGISTERWORK, &osusbfind, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr) ||
            !szWork[0])
        {
            OS_LOG(OS_LOG_ERROR, "usb>>> the device could not be described for pnp.list...<%s>",
                   a_szDeviceFriendlyName);
        }
        else
        {
            m_posusbpnplist = COsUsbPnpList::Create(m_posusb, szWork, nullptr);
            if (!m_posusbpnplist)
            {
                OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
                eossts = OS_STS_FAILURE;
            }
        }
    }
    // The branches above fall through to here instead of returning, which is what frees both
    // buffers.
    OS_MEM_FREE(szConfig);
    OS_MEM_FREE(szWork);
    return eossts;
}
