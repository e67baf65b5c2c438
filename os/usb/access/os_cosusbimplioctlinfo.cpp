// The device information request: the open device's record as device-list
// XML of that one record, one indentation level less than in a list.
#include "os_cosusbimplioctl.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"

#include <cstring>

namespace
{
// Replaces every a_szFrom by a_szTo (one character shorter) in place.
void ReplaceShorter(char* a_sz, const char* a_szFrom, const char* a_szTo)
{
    const size_t sizetFrom = strlen(a_szFrom);
    const size_t sizetTo = strlen(a_szTo);
    char* pchWrite = a_sz;
    const char* pchRead = a_sz;
    while (*pchRead)
    {
        if (strncmp(pchRead, a_szFrom, sizetFrom) == 0)
        {
            memcpy(pchWrite, a_szTo, sizetTo);
            pchWrite += sizetTo;
            pchRead += sizetFrom;
        }
        else
        {
            *pchWrite++ = *pchRead++;
        }
    }
    *pchWrite = 0;
}
} // namespace

void OsUsbDeviceInfoOneTabLess(char* a_sz)
{
    if (!a_sz)
    {
        return;
    }
    // Outermost level first, so that each line loses exactly one tab.
    ReplaceShorter(a_sz, "\n\t<", "\n<");
    ReplaceShorter(a_sz, "\n\t\t<", "\n\t<");
    ReplaceShorter(a_sz, "\n\t\t\t<", "\n\t\t<");
}

EOSSTS OsUsbDeviceInfo(const OsUsbFind* a_posusbfind, char* a_szBuffer, uint32_t a_u32Size, uint32_t* a_pu32Needed)
{
    if (!a_szBuffer || a_u32Size == 0 || !a_posusbfind)
    {
        if (a_pu32Needed)
        {
            *a_pu32Needed = OS_USBDEVICEINFO_SIZE;
        }
        return OS_STS_SUCCESS;
    }
    OsUsbFind osusbfind = *a_posusbfind;
    osusbfind.bValid = 1;
    memset(a_szBuffer, 0, a_u32Size);
    COsDeviceList::CreateDeviceList(nullptr, false, &osusbfind, a_szBuffer, a_u32Size, nullptr, false);
    OsUsbDeviceInfoOneTabLess(a_szBuffer);
    if (a_pu32Needed)
    {
        *a_pu32Needed = static_cast<uint32_t>(strlen(a_szBuffer)) + 1;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "GetDeviceInfo: <%s>", a_szBuffer);
    return OS_STS_SUCCESS;
}
