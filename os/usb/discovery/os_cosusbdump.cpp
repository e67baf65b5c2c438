// The debug dump of a device record.
#include "os_cosusb.h"

#include "os_coscfg.h"
#include "os_coslog.h"

#include <cstdio>
#include <cstring>

namespace
{
// Calls the function for each NUL-separated TXT string of the record (the
// list ends at an empty string or at the end of the field).
template <typename F>
void ForEachTxt(const OsUsbFind& a_osusbfind, F a_f)
{
    // The end pointer bounds the walk by the size of the field, because a full field need not end
    // with a NUL.
    const char* pch = a_osusbfind.achTxt;
    const char* pchEnd = a_osusbfind.achTxt + sizeof(a_osusbfind.achTxt);
    // The bound is tested before the byte is read, so the walk does not look past the field.
    while (pch < pchEnd && *pch)
    {
        // The scan stops at the field's end if no NUL is found. That is why the callback gets a
        // length and must print with it instead of trusting a terminator.
        size_t sizet = strnlen(pch, static_cast<size_t>(pchEnd - pch));
        a_f(static_cast<int>(sizet), pch);
        // Steps over the string and its NUL. For "a=1" followed by "bc=2", the callback sees
        // lengths 3 and 4, and the walk goes through offsets 0, 4 and 9, stopping at the empty
        // string there.
        pch += sizet + 1;
    }
}
} // namespace

// Writes the record to the log, then for some applications to standard output as well. The first
// test guards both outputs, so with debug logging off nothing is printed to the console either.
void OsUsbFindDump(const char* a_szTitle, const OsUsbFind* a_posusbfind)
{
    if (!OsLogIsDebug() || !a_posusbfind)
    {
        return;
    }
    const OsUsbFind& r = *a_posusbfind;
    // A null title becomes an empty one, since it is passed to a %s format in both outputs.
    const char* szTitle = a_szTitle ? a_szTitle : "";
    OS_LOG(OS_LOG_DEBUG, "*** %s ***", szTitle);
    OS_LOG(OS_LOG_DEBUG, "eosusbwire.................................%s %d", OsUsbWireLongName(r.eosusbwire),
           r.bMonitorMark);
    OS_LOG(OS_LOG_DEBUG, "Mdns/Service/Host..........................<%s> <%s> <%s>", r.szMdnsName, r.szServiceName,
           r.szSrvTarget);
    OS_LOG(OS_LOG_DEBUG, "DeviceFriendly/Friendly....................<%s>", r.szDeviceFriendlyName);
    OS_LOG(OS_LOG_DEBUG, "Group/Type/Integrated......................<%s> <%s> <%s>", r.szGroup, r.szDeviceType,
           r.szFlatbedIntegrated);
    OS_LOG(OS_LOG_DEBUG, "Mfg/Mdl....................................<%s> <%s>", r.szMfg, r.szMdl);
    OS_LOG(OS_LOG_DEBUG, "Model/Folder/Directory.....................<%s> <%s> <%s>", r.szModelName, r.szFolder,
           r.szDirectory);
    OS_LOG(OS_LOG_DEBUG, "Serial/USB Serial/Net Serial...............<%s> <%s> <%s>", r.szSerialNumber,
           r.szUsbSerialNumber, r.szTxtSerialNumber);
    // The masks keep the low 16 bits, so each identifier fits the four digits of its format. A
    // stored 0x12345 shows as 0x2345.
    OS_LOG(OS_LOG_DEBUG, "Version/VID/PID/Rev........................0x%x 0x%04x 0x%04x 0x%04x", r.eosusbversion,
           r.lVid & 0xffff, r.lPid & 0xffff, r.lRevision & 0xffff);
    // The index is logged as a signed number here but printed unsigned to the console below, so a
    // value with the top bit set looks different in the two outputs.
    OS_LOG(OS_LOG_DEBUG, "Adapter/IPv4/IPv6/LockIn/LockOut/EventIn...%d <%s>/<%s> <%s>/<%s>/<%s>",
           static_cast<int>(r.lAdapterIndex), r.szIpv4, r.szIpv6, r.szLockPortIn, r.szLockPortOut, r.szEventPortIn);
    OS_LOG(OS_LOG_DEBUG, "Suffix/Description/Friendly/MTU............<%s> <%s> <%s> %d", r.szNicDnsSuffix,
           r.szNicDescription, r.szNicFriendlyName, static_cast<int>(r.lMtu));
    OS_LOG(OS_LOG_DEBUG, "SSID/SSIDHEX...............................<%s> <%s>", r.osusbssid.szSsidName,
           r.osusbssid.szSsidNameHex);
    OS_LOG(OS_LOG_DEBUG, "Priority/Weight/TTL........................%d %d %d", r.usPriority, r.usWeight,
           static_cast<int>(r.lTtl));
    OS_LOG(OS_LOG_DEBUG, "Resource (flatbed).........................<%s> <%s> <%s>", r.szResourceModelName,
           r.szResourceDeviceType, r.szResourceDevicefilename);
    // The precision in %.*s limits the output to the length found by ForEachTxt.
    ForEachTxt(r, [](int a_iLength, const char* a_sz) {
        OS_LOG(OS_LOG_DEBUG, "Text.......................................%.*s", a_iLength, a_sz);
    });

    const char* szApplication = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_APPLICATION) : nullptr;
    // The application name only has to contain this text, so a longer name that includes it also
    // gets the console copy. A missing configuration ends the dump after the log part.
    if (!szApplication || !std::strstr(szApplication, "qumtxt"))
    {
        return;
    }
    // One format string covers the whole block, so a field added to it needs its argument at the
    // same position in the list below. The event port and the monitor mark appear only in the log.
    std::printf("\r\n*** %s ***\r\neosusbwire..............................%s\r\n"
                "Mdns/Service/Host.......................<%s> <%s> <%s>\r\n"
                "DeviceFriendly..........................<%s>\r\n"
                "Group/Type/Integrated...................<%s> <%s> <%s>\r\n"
                "Mfg/Mdl.................................<%s> <%s>\r\n"
                "Model/Folder/Directory..................<%s> <%s> <%s>\r\n"
                "Serial/USB Serial/Net Serial............<%s> <%s> <%s>\r\n"
                "Version/VID/PID/Rev.....................0x%x 0x%04x 0x%04x 0x%04x\r\n"
                "Adapter/IPv4/IPv6/LockIn/LockOut........%u <%s> <%s> <%s> <%s>\r\n"
                "Suffix/Description/Friendly/MTU.........<%s> <%s> <%s> %u\r\n"
                "SSID/SSIDHEX............................<%s> <%s>\r\n"
                "Priority/Weight/TTL.....................%u %u %u\r\n"
                "Resource (flatbed)......................<%s> <%s> <%s>\r\n",
                szTitle, OsUsbWireLongName(r.eosusbwire), r.szMdnsName, r.szServiceName, r.szSrvTarget,
                r.szDeviceFriendlyName, r.szGroup, r.szDeviceType, r.szFlatbedIntegrated, r.szMfg, r.szMdl,
                r.szModelName, r.szFolder, r.szDirectory, r.szSerialNumber, r.szUsbSerialNumber, r.szTxtSerialNumber,
                r.eosusbversion, r.lVid & 0xffff, r.lPid & 0xffff, r.lRevision & 0xffff, r.lAdapterIndex, r.szIpv4,
                r.szIpv6, r.szLockPortIn, r.szLockPortOut, r.szNicDnsSuffix, r.szNicDescription, r.szNicFriendlyName,
                r.lMtu, r.osusbssid.szSsidName, r.osusbssid.szSsidNameHex, r.usPriority, r.usWeight, r.lTtl,
                r.szResourceModelName, r.szResourceDeviceType, r.szResourceDevicefilename);
    // The TXT strings are walked a second time because their number varies and they cannot be part
    // of the fixed format above.
    ForEachTxt(r, [](int a_iLength, const char* a_sz) {
        std::printf("Text....................................%.*s\r\n", a_iLength, a_sz);
    });
    // Standard output is usually buffered when it goes to a pipe or file. The flush makes the
    // whole record visible to a reader at once.
    std::fflush(stdout);
}
