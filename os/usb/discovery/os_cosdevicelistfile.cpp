// The list files of the scanner service: a device list written into its
// lists folder only when its text changed since the last write of that
// name, and only while the service's device monitor has armed the writer.
#include "os_cosdevicelist.h"

#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <string_view>

namespace
{
constexpr int32_t OS_LISTFILE_LOCKMS = 10000;

// What was last written under a name. Besides the 16-bit sum a 64-bit hash
// is kept: the sum alone misses a change that only moves bytes (a vendor id
// of 0x04a9 becoming 0x049a).
struct OsListChecksum
{
    char szName[128]; // a whole plain component (at most 127 bytes), never a cut one
    uint16_t u16Checksum;
    uint64_t u64Hash;
    bool blWritten;
};

OsListChecksum s_achecksum[128];
OsSpinWord s_lockChecksum{0};
std::atomic<uint8_t> s_bArmed{0};

uint64_t Hash(const char* a_szText, size_t a_sizetLength)
{
    uint64_t u64 = 1469598103934665603ull; // FNV-1a
    for (size_t ii = 0; ii < a_sizetLength; ++ii)
    {
        u64 = (u64 ^ static_cast<unsigned char>(a_szText[ii])) * 1099511628211ull;
    }
    return u64;
}
} // namespace

void COsDeviceList::SetArmed(bool a_blArmed)
{
    s_bArmed.store(a_blArmed ? 1 : 0, std::memory_order_release);
}

bool COsDeviceList::IsArmed()
{
    return s_bArmed.load(std::memory_order_acquire) != 0;
}

void COsDeviceList::UpdateFileForget(const char* a_szName)
{
    if (!a_szName)
    {
        return;
    }
    OsSpinLock(&s_lockChecksum);
    for (OsListChecksum& checksum : s_achecksum)
    {
        if (!checksum.szName[0])
        {
            break;
        }
        if (strcasecmp(checksum.szName, a_szName) == 0)
        {
            checksum.blWritten = false;
            break;
        }
    }
    OsSpinUnlock(&s_lockChecksum);
}

void COsDeviceList::UpdateFile(const char* a_szName, COsDeviceList* a_posdevicelist,
                               const OsUsbFind* a_posusbfindFilter, bool a_blFamilyList, const char* a_szFile,
                               int a_iLine)
{
    // The name, or the pattern of a delete, must be one file name of the folder.
    if (!a_szName || !OsFileIsPlainComponent(a_szName))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: refused name...<%s>", a_szName ? a_szName : "");
        return;
    }
    OsListChecksum* pchecksum = nullptr;
    OsSpinLock(&s_lockChecksum);
    for (OsListChecksum& checksum : s_achecksum)
    {
        if (!checksum.szName[0])
        {
            SStrCpy(checksum.szName, sizeof(checksum.szName), a_szName);
            pchecksum = &checksum;
            break;
        }
        if (strcasecmp(checksum.szName, a_szName) == 0)
        {
            pchecksum = &checksum;
            break;
        }
    }
    OsSpinUnlock(&s_lockChecksum);
    if (!pchecksum)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger...");
    }

    char szPath[512] = "";
    OsUsbListsFile(szPath, sizeof(szPath), a_szName, true, true);
    if (!szPath[0])
    {
        return;
    }
    if (!a_posdevicelist)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDeviceList::UpdateFile: we've been told to delete the file...<%s>",
                   a_szName);
        OsFileDelete(szPath, OS_FILETYPE_FILE, false, true);
        return;
    }
    if (!IsArmed())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDeviceList::UpdateFile: disarmed...<%s>", a_szName);
        return;
    }
    char* szText = CreateDeviceList(a_posdevicelist, false, nullptr, nullptr, 0, a_posusbfindFilter, a_blFamilyList);
    if (!szText)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDeviceList::UpdateFile: COsDeviceList::CreateDeviceList failed...");
        return;
    }
    size_t sizetText = std::strlen(szText);
    uint16_t u16Checksum = static_cast<uint16_t>(COsMem::OsMemChecksum(szText, static_cast<int32_t>(sizetText)));
    uint64_t u64Hash = Hash(szText, sizetText);
    if (pchecksum)
    {
        OsSpinLock(&s_lockChecksum);
        bool blSame = pchecksum->blWritten && pchecksum->u16Checksum == u16Checksum && pchecksum->u64Hash == u64Hash;
        OsSpinUnlock(&s_lockChecksum);
        if (blSame && OsFileExists(szPath))
        {
            OS_MEM_FREE(szText);
            return;
        }
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> COsDeviceList::UpdateFile: %s %s %d %s", a_szName, a_szFile ? a_szFile : "",
               a_iLine, szText);
    EOSSTS eossts = OsLogWriteFile(szPath, szText, false, false, OS_LISTFILE_LOCKMS);
    if (eossts != OS_STS_SUCCESS)
    {
        // The old sum stays, so the next call writes again.
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsFileWriteFile failed...<%s> %d", szPath, eossts);
    }
    else if (pchecksum)
    {
        OsSpinLock(&s_lockChecksum);
        pchecksum->u16Checksum = u16Checksum;
        pchecksum->u64Hash = u64Hash;
        pchecksum->blWritten = true;
        OsSpinUnlock(&s_lockChecksum);
    }
    OS_MEM_FREE(szText);
}
