// The registry probe's walks: the still-image class keys of the registry
// view, the device file's channel alignment (the USB version), the serial
// number from the USB enumeration keys and the "linked" check, for Probe
// (every registered model) and Online (the chosen device, then its lock).
// Both walks stop after subkey index 9999; a failed step goes on with the
// next index.
#include "os_cosusbprobelegacy.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_cosusbdevicelock.h"
#include "os_platregistry.h"
#include "os_platusb.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
constexpr char OS_LEGACY_CLASSKEY[] =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr char OS_LEGACY_USBENUMKEY[] = "SYSTEM\\CurrentControlSet\\Enum\\USB";
constexpr char OS_LEGACY_USBSCANENUMKEY[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";
constexpr char OS_LEGACY_CLASSGUID[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr char OS_LEGACY_USBSCAN[] = "\\\\.\\Usbscan";
constexpr uint32_t OS_LEGACY_MAXINDEX = 9999;
constexpr uint32_t OS_CFGKEY_FORCEDELAYADFFORFLATBED = 91;
constexpr uint32_t OS_CFGKEY_FORCENEWREGISTRYPROBE = 243;
constexpr int32_t OS_CFGINFO_OSVERSION = 8;
constexpr uint32_t OS_LEGACY_WINDOWS8 = 14;

// A string value of at most a_sizetMax characters.
bool RegString(const COsPlatRegKey& a_osplatregkey, const char* a_szName, size_t a_sizetMax, std::string* a_pstr)
{
    // Plain and expandable strings are both taken, the latter with their variables left as
    // written; a value of another type counts as missing.
    eosplatregtype eosplatregtype = OS_PLAT_REGTYPE_NONE;
    std::vector<uint8_t> vu8;
    if (a_osplatregkey.QueryValue(a_szName, &eosplatregtype, &vu8) != 0 ||
        (eosplatregtype != OS_PLAT_REGTYPE_SZ && eosplatregtype != OS_PLAT_REGTYPE_EXPAND_SZ))
    {
        return false;
    }
    // Registry strings need not end in a zero, so the length stops at the first zero or at the end
    // of the data, whichever comes first.
    a_pstr->assign(reinterpret_cast<const char*>(vu8.data()), strnlen(reinterpret_cast<const char*>(vu8.data()), vu8.size()));
    // A text that is too long gives false but has already been stored in the output, so a caller
    // that goes on after a false must clear it.
    return a_pstr->size() <= a_sizetMax;
}

// The attribute lets the compiler check the arguments against the format text.
std::string Format(const char* a_szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* a_szFormat, ...)
{
    char sz[512];
    va_list valist;
    va_start(valist, a_szFormat);
    int i = vsnprintf(sz, sizeof(sz), a_szFormat, valist);
    va_end(valist);
    // All or nothing: a text of up to 511 characters is returned whole, a longer one as an empty
    // string, because a shortened key path or device id would name something else.
    return i < 0 || static_cast<size_t>(i) >= sizeof(sz) ? std::string() : std::string(sz);
}

std::string Lower(std::string a_str)
{
    for (char& ch : a_str)
    {
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // above 127 may have.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return a_str;
}

// One step of a subkey walk, which ends after index 9999 at the latest: 1 a
// name, 0 a failed step (logged with the error and the index; the walk goes
// on), -1 the end.
int Step(const COsPlatRegKey& a_osplatregkey, uint32_t a_u32Index, std::string* a_pstrName, const char* a_szFailure)
{
    // Tested before the read, so index 9999 is still looked at and 10000 ends the walk. Without
    // this limit, a key whose reads keep failing would never end it, as failed steps are skipped.
    if (a_u32Index > OS_LEGACY_MAXINDEX)
    {
        return -1;
    }
    uint32_t u32 = a_osplatregkey.EnumKey(a_u32Index, a_pstrName);
    // Running out of subkeys is the normal end and is not logged.
    if (u32 == OS_PLAT_ERROR_NO_MORE_ITEMS)
    {
        return -1;
    }
    if (u32 != 0)
    {
        OS_LOG(OS_LOG_ERROR, "%s...%u %u", a_szFailure, u32, a_u32Index);
        return 0;
    }
    return 1;
}

// The 16-bit number after the marker ("vid_") in the text, case ignored, up
// to the next part ("&pid_..."); 0 when it is missing or refused.
uint32_t NumberAfter(const std::string& a_strText, const char* a_szMarker, int a_iBase)
{
    const char* sz = strcasestr(a_strText.c_str(), a_szMarker);
    const char* szEnd = nullptr;
    uint32_t u32 = 0;
    if (sz)
    {
        // With the marker "pid_" and base 16, "usb\vid_1234&pid_00ab" gives 0xab. The number stays
        // at the 0 set above when the marker is absent, so callers cannot tell a missing number
        // from a real 0.
        SStrToNumber(sz + std::strlen(a_szMarker), a_iBase, 0, 0xffff, a_szMarker, &u32, &szEnd);
    }
    return u32;
}

uint32_t HexAfter(const std::string& a_strText, const char* a_szMarker)
{
    return NumberAfter(a_strText, a_szMarker, 16);
}
} // namespace

// Decides whether a class subkey is a scanner worth asking. It fills the candidate as it goes, so
// after a false the candidate may be partly filled and must not be used.
bool COsUsbProbeLegacy::IsCandidate(const COsPlatRegKey& a_osplatregkeyClass, const std::string& a_strSubkey,
                                    Candidate* a_pcandidate, bool a_blLogFailures)
{
    // Device entries of a class key have numeric names such as "0000"; other subkeys, for instance
    // "Properties", are passed over before they are opened.
    if (a_strSubkey.empty() || !std::isdigit(static_cast<unsigned char>(a_strSubkey[0])))
    {
        return false;
    }
    COsPlatRegKey osplatregkey;
    uint32_t u32 = osplatregkey.OpenSubKey(a_osplatregkeyClass, a_strSubkey.c_str());
    if (u32 != 0)
    {
        // Probe passes true and gets the subkey's name in the message, Online passes false; either
        // way the subkey is refused.
        if (a_blLogFailures)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %u", a_strSubkey.c_str(), u32);
        }
        else
        {
            OS_LOG(OS_LOG_ERROR, "RegOpenKeyEx failed (continuing anyway)...%u", u32);
        }
        return false;
    }
    a_pcandidate->strSubkey = a_strSubkey;
    // Three conditions: a CreateFileName of at most 63 characters, the Usbscan prefix, and, if
    // m_szDevicefilename is set, equality with that one file. The comparisons ignore case.
    if (!RegString(osplatregkey, "CreateFileName", 63, &a_pcandidate->strFile) ||
        strncasecmp(a_pcandidate->strFile.c_str(), OS_LEGACY_USBSCAN, sizeof(OS_LEGACY_USBSCAN) - 1) != 0 ||
        (m_szDevicefilename[0] && strcasecmp(a_pcandidate->strFile.c_str(), m_szDevicefilename) != 0))
    {
        return false;
    }
    // The limit of 31 has room for an id with a revision: "usb\vid_1234&pid_5678&rev_0100" has 30
    // characters. An empty id is refused, since the serial number search depends on it.
    return RegString(osplatregkey, "MatchingDeviceId", 31, &a_pcandidate->strMatching) &&
           !a_pcandidate->strMatching.empty();
}

// Derives the USB version from the read alignment the driver reports for the device file. On
// failure the output is left untouched and the caller goes on to the next candidate or model.
bool COsUsbProbeLegacy::Version(const Candidate& a_candidate, uint32_t* a_pu32Version, bool a_blOnline)
{
    OsPlatUsbChannelAlign osplatusbchannelalign{};
    eosplatusb eosplatusbResult = OsPlatUsbQueryChannelAlign(a_candidate.strFile.c_str(), &osplatusbchannelalign);
    if (eosplatusbResult != OS_PLATUSB_OK)
    {
        // Only Online logs why the query failed; Probe passes false and skips the device silently.
        if (a_blOnline)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, eosplatusbResult == OS_PLATUSB_GONE
                                         ? "usbpnp>>> probe: error opening device..."
                                         : "usbpnp>>> probe: IOCTL_GET_CHANNEL_ALIGN_RQST failed...");
        }
        return false;
    }
    // The alignment follows the bulk packet sizes of USB: 1024 and up gives 0x300, 512 to 1023
    // gives 0x200, the rest 0x101. A value under 64 is logged and also ends up as 0x101, so it
    // does not fail the device.
    const uint32_t u32Read = osplatusbchannelalign.u32ReadDataAlignment;
    if (u32Read < 64)
    {
        OS_LOG(OS_LOG_ERROR, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", u32Read);
    }
    *a_pu32Version = u32Read >= 1024 ? 0x300 : u32Read >= 512 ? 0x200 : 0x101;
    return true;
}

// Finds the serial number by following the link backwards: under Enum\USB each hardware key has
// instance subkeys, and the one whose Driver value names the candidate's class subkey is the
// device. That instance key's own name is returned as the serial number.
bool COsUsbProbeLegacy::SerialNumber(const Candidate& a_candidate, std::string* a_pstrSerial,
                                     uint32_t* a_pu32Revision, std::string* a_pstrHardware)
{
    COsPlatRegKey osplatregkeyEnum;
    if (osplatregkeyEnum.Open(OS_PLAT_REGHIVE_LOCALMACHINE, OS_LEGACY_USBENUMKEY) != 0)
    {
        return false;
    }
    // Drops the leading "usb\", since the keys below Enum\USB are named without it:
    // "usb\vid_1234&pid_5678" becomes "vid_1234&pid_5678". An id of four characters or fewer
    // leaves nothing to look for, and the search ends in false.
    const std::string strWanted = a_candidate.strMatching.size() > 4 ? a_candidate.strMatching.substr(4) : "";
    // The form of the Driver value: the class id, a backslash and the class subkey, so subkey
    // "0003" is looked for as "{...}\0003". The comparison further down ignores case.
    const std::string strDriver = std::string(OS_LEGACY_CLASSGUID) + "\\" + a_candidate.strSubkey;
    std::string strHardware;
    for (uint32_t u32Index = 0;; ++u32Index)
    {
        const int iStep = Step(osplatregkeyEnum, u32Index, &strHardware, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)");
        if (iStep < 0)
        {
            break;
        }
        if (iStep == 0)
        {
            continue;
        }
        // Compares only the length of the wanted text, so a hardware key that goes on after it, as
        // in "VID_1234&PID_5678&REV_0100", matches too.
        if (strWanted.empty() || strncasecmp(strHardware.c_str(), strWanted.c_str(), strWanted.size()) != 0)
        {
            continue;
        }
        std::string strId = "usb\\" + Lower(strHardware);
        // For "usb\vid_1234&pid_5678&rev_0100" the revision becomes 100 and the hardware id loses
        // everything from "&rev_". The revision is read in base 10 because IsLinked prints it back
        // with %04u as "0100". Both outputs are set for each matching key, before an instance is
        // found, so they can hold values even when the method returns false.
        const size_t posRev = strId.find("&rev_");
        *a_pu32Revision = NumberAfter(strId, "&rev_", 10);
        *a_pstrHardware = posRev == std::string::npos ? strId : strId.substr(0, posRev);
        COsPlatRegKey osplatregkeyHardware;
        uint32_t u32 = osplatregkeyHardware.OpenSubKey(osplatregkeyEnum, strHardware.c_str());
        if (u32 != 0)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%u", u32);
            continue;
        }
        std::string strInstance;
        for (uint32_t u32Instance = 0;; ++u32Instance)
        {
            const int iStep =
                Step(osplatregkeyHardware, u32Instance, &strInstance, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)");
            if (iStep < 0)
            {
                break;
            }
            if (iStep == 0)
            {
                continue;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: check serial number...<%s>", strInstance.c_str());
            COsPlatRegKey osplatregkeyInstance;
            std::string strValue;
            if ((u32 = osplatregkeyInstance.OpenSubKey(osplatregkeyHardware, strInstance.c_str())) != 0)
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%u", u32);
                continue;
            }
            // An instance without a readable Driver value cannot be tied to the class subkey, so
            // the next one is tried.
            if (!RegString(osplatregkeyInstance, "Driver", 255, &strValue))
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegQueryValueEx failed (continuing anyway)...%d", 2);
                continue;
            }
            // Several units of the same model share the hardware key, and only the Driver value
            // tells them apart. An instance name over 127 characters is not accepted as a serial
            // number, and the search goes on.
            if (strcasecmp(strValue.c_str(), strDriver.c_str()) == 0 && strInstance.size() <= 127)
            {
                *a_pstrSerial = strInstance;
                return true;
            }
        }
    }
    return false;
}

// Tells whether the device is present now, as the class keys can outlive a device that was
// unplugged. One of two places is asked, depending on the system version and the configuration.
bool COsUsbProbeLegacy::IsLinked(uint32_t a_u32Vid, uint32_t a_u32Pid, uint32_t a_u32Revision,
                                 const std::string& a_strSerial)
{
    // The interface keys are used only with a configuration object, a version value below 14 and
    // the force setting at 0. Otherwise, and so without a configuration object, the list of the
    // usbscan service is used.
    const bool blOldRoad = g_poscfg &&
                           g_poscfg->InfoGetLong(OS_CFGINFO_OSVERSION, 0, false) < static_cast<int32_t>(OS_LEGACY_WINDOWS8) &&
                           g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCENEWREGISTRYPROBE) == 0;
    if (blOldRoad)
    {
        // The interface key of the ids, with the revision when there is one;
        // without one, the key of revision 0 is tried next.
        auto key = [&](bool a_blRevision, uint32_t a_u32Rev) {
            // This is the device interface path as the registry stores it, with # in place of the
            // backslashes. Ids 0x1234 and 0x5678, no revision and serial "ABC" give
            // "##?#USB#vid_1234&pid_5678#ABC#{...}". The inner Format result is a temporary that
            // lives until the outer call has returned, so its c_str is valid there.
            return Format("SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\%s\\##?#USB#vid_%04x&pid_%04x%s#%s#%s\\#\\Control",
                          OS_LEGACY_CLASSGUID, a_u32Vid, a_u32Pid, a_blRevision ? Format("&rev_%04u", a_u32Rev).c_str() : "",
                          a_strSerial.c_str(), OS_LEGACY_CLASSGUID);
        };
        std::string strKey = key(a_u32Revision != 0, a_u32Revision);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: trying...<%s>", strKey.c_str());
        COsPlatRegKey osplatregkey;
        uint32_t u32 = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, strKey.c_str());
        // Only a revision of 0 gets this second try, since 0 can also mean that the hardware key
        // carried none. The new path then ends the id with "&rev_0000".
        if (u32 != 0 && a_u32Revision == 0)
        {
            strKey = key(true, 0);
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: trying...<%s>", strKey.c_str());
            u32 = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, strKey.c_str());
        }
        if (u32 != 0)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %u", strKey.c_str(), u32);
            return false;
        }
        eosplatregtype eosplatregtype = OS_PLAT_REGTYPE_NONE;
        std::vector<uint8_t> vu8;
        // Linked must be a DWORD of exactly four bytes; the size check also protects the byte
        // access below.
        if (osplatregkey.QueryValue("Linked", &eosplatregtype, &vu8) != 0 || eosplatregtype != OS_PLAT_REGTYPE_DWORD ||
            vu8.size() != 4)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> RegQueryValueEx(Linked) not found...%s %d", strKey.c_str(), 2);
            return false;
        }
        // Joining the four bytes tests for zero without regard to byte order. Zero means the
        // interface is registered but not linked, thus not present.
        if (!(vu8[0] | vu8[1] | vu8[2] | vu8[3]))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> RegQueryValueEx(Linked) is 0...%s", strKey.c_str());
            return false;
        }
        return true;
    }
    COsPlatRegKey osplatregkey;
    uint32_t u32 = osplatregkey.Open(OS_PLAT_REGHIVE_LOCALMACHINE, OS_LEGACY_USBSCANENUMKEY);
    if (u32 != 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%s %u", OS_LEGACY_USBSCANENUMKEY, u32);
        return false;
    }
    // The instance, named without and with the revision.
    const std::string strOne = Format("USB\\VID_%04X&PID_%04X\\%s", a_u32Vid, a_u32Pid, a_strSerial.c_str());
    // The revision is always part of this second form, so a revision of 0 is looked for as
    // "&REV_0000".
    const std::string strTwo =
        Format("USB\\VID_%04X&PID_%04X&REV_%04u\\%s", a_u32Vid, a_u32Pid, a_u32Revision, a_strSerial.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: trying...<%s>", strOne.c_str());
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: also.....<%s>", strTwo.c_str());
    std::string strName;
    std::string strValue;
    // The service keeps its devices as values and not as subkeys, so Step does not fit and the
    // loop carries the same index limit itself.
    for (uint32_t u32Index = 0; u32Index <= OS_LEGACY_MAXINDEX; ++u32Index)
    {
        u32 = osplatregkey.EnumValue(u32Index, &strName);
        if (u32 == OS_PLAT_ERROR_NO_MORE_ITEMS)
        {
            break;
        }
        // RegString also sorts out the numeric values of this key, such as Count. A value that
        // cannot be read is skipped, and the search goes on with the next index.
        if (u32 == 0 && RegString(osplatregkey, strName.c_str(), 511, &strValue) &&
            (strcasecmp(strValue.c_str(), strOne.c_str()) == 0 || strcasecmp(strValue.c_str(), strTwo.c_str()) == 0))
        {
            return true;
        }
    }
    OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: we didn't find anything suitable in usbscan/enum...");
    return false;
}

// Runs each class subkey through the same steps: IsCandidate, the id match, Version, SerialNumber,
// IsLinked and DeviceIsSound. What passes is added to the found list, from which the models are
// chosen at the end.
EOSSTS COsUsbProbeLegacy::Probe()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe enter...");
    if (m_blSimulation)
    {
        return ProbeSimulation(true, true);
    }
    // With no registered models the loop below still has to run once, with a null model that
    // accepts any id.
    const int iModels = m_iModelCount ? m_iModelCount : 1;
    // Only the first model decides about the wait, and only the first three letters of its type
    // count. Without a configuration object the delay is 0.
    if (OsUsbProbeIsWiaHost() && std::strncmp(m_aosusbinfoModels[0].osusbfind.szDeviceType, "adf", 3) == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: sleep to wait for a flatbed...");
        OS_SLEEP(static_cast<int32_t>(g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_FORCEDELAYADFFORFLATBED) : 0));
    }
    COsPlatRegKey osplatregkeyClass;
    uint32_t u32 = osplatregkeyClass.Open(OS_PLAT_REGHIVE_LOCALMACHINE, OS_LEGACY_CLASSKEY);
    if (u32 != 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> probe: RegOpenKeyEx failed...%u", u32);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe exit...");
        return OS_STS_FAILURE;
    }
    // Cleared only after the class key has opened, so a failed open leaves the earlier found list
    // and chosen device in place.
    ClearFound();
    std::memset(&m_osusbinfoChosen, 0, sizeof(m_osusbinfoChosen));
    std::string strSubkey;
    for (uint32_t u32Index = 0;; ++u32Index)
    {
        const int iStep = Step(osplatregkeyClass, u32Index, &strSubkey, "usbpnp>>> probe: RegEnumKeyEx failed");
        if (iStep < 0)
        {
            break;
        }
        // A new candidate for each index keeps texts of the previous subkey out of this one.
        Candidate candidate;
        if (iStep == 0)
        {
            continue;
        }
        if (strSubkey.size() > 15 || !IsCandidate(osplatregkeyClass, strSubkey, &candidate, true))
        {
            continue;
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: <%s> <%s> <%s>", strSubkey.c_str(), candidate.strMatching.c_str(),
                   candidate.strFile.c_str());
        // The candidate is tried against every model without stopping at a match, so two models
        // with the same ids can each add an entry for the one device.
        for (int iModel = 0; iModel < iModels; ++iModel)
        {
            const OsUsbFind* posusbfindModel = m_iModelCount ? &m_aosusbinfoModels[iModel].osusbfind : nullptr;
            // The whole id must be equal, not just its start: ids 0x1234 and 0x5678 give
            // "usb\vid_1234&pid_5678", and a matching id that carries a revision is passed over
            // here.
            if (posusbfindModel &&
                strcasecmp(candidate.strMatching.c_str(),
                           Format("usb\\vid_%04x&pid_%04x", posusbfindModel->lVid & 0xffff, posusbfindModel->lPid & 0xffff).c_str()) != 0)
            {
                continue;
            }
            uint32_t u32Version = 0;
            uint32_t u32Revision = 0;
            std::string strSerial;
            std::string strHardware;
            // Unlike Online, a device without a serial number is skipped here, with no substitute.
            if (!Version(candidate, &u32Version, false) ||
                !SerialNumber(candidate, &strSerial, &u32Revision, &strHardware))
            {
                continue;
            }
            // A model supplies its ids; without one they are read from the hardware id that
            // SerialNumber returned, where a missing number becomes 0.
            const uint32_t u32Vid = posusbfindModel ? posusbfindModel->lVid & 0xffff : HexAfter(strHardware, "vid_");
            const uint32_t u32Pid = posusbfindModel ? posusbfindModel->lPid & 0xffff : HexAfter(strHardware, "pid_");
            if (!IsLinked(u32Vid, u32Pid, u32Revision, strSerial))
            {
                continue;
            }
            OsUsbFind osusbfind;
            std::memset(&osusbfind, 0, sizeof(osusbfind));
            if (posusbfindModel)
            {
                OsUsbFindAssign(&osusbfind, posusbfindModel);
            }
            else
            {
                COsPlatRegKey osplatregkeyDevice;
                std::string strProvider;
                std::string strDescription;
                if (osplatregkeyDevice.OpenSubKey(osplatregkeyClass, strSubkey.c_str()) == 0)
                {
                    // The right-hand side runs only when RegString fails and empties the text,
                    // which may hold a value that was too long. The "true" is there only to
                    // complete the expression.
                    RegString(osplatregkeyDevice, "ProviderName", 255, &strProvider) || (strProvider.clear(), true);
                    RegString(osplatregkeyDevice, "DriverDesc", 63, &strDescription) || (strDescription.clear(), true);
                }
                // Without a model the record is built from the driver's entries: the provider
                // becomes the manufacturer, and the description serves as friendly name, model
                // name and mdl. If the key cannot be opened, these texts stay empty.
                osusbfind.eosusbwire = OS_USBWIRE_USB;
                SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
                SStrCpy(osusbfind.szDeviceType, sizeof(osusbfind.szDeviceType), "adf");
                osusbfind.lVid = u32Vid;
                osusbfind.lPid = u32Pid;
                SStrCpy(osusbfind.szMfg, sizeof(osusbfind.szMfg), strProvider.c_str());
                SStrCpy(osusbfind.szDeviceFriendlyName, sizeof(osusbfind.szDeviceFriendlyName), strDescription.c_str());
                SStrCpy(osusbfind.szModelName, sizeof(osusbfind.szModelName), strDescription.c_str());
                SStrCpy(osusbfind.szMdl, sizeof(osusbfind.szMdl), strDescription.c_str());
            }
            // These come after the model's data has been assigned, so that what was measured on
            // this device replaces whatever the model record holds in the same fields.
            SStrCpy(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), candidate.strFile.c_str());
            SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), strSerial.c_str());
            osusbfind.lRevision = u32Revision;
            osusbfind.eosusbversion = u32Version;
            osusbfind.eosusbconnection = 1;
            // A last check of the finished record, so every field it may look at has to be set
            // before.
            if (!DeviceIsSound(osusbfind, nullptr))
            {
                continue;
            }
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x <%s> rev_%04u", strSubkey.c_str(),
                       strHardware.c_str(), candidate.strFile.c_str(), u32Version, strSerial.c_str(), u32Revision);
            AddFound(osusbfind, 2);
        }
    }
    // Sorting precedes the choice, so the choice works on the ordered list. Its result is Probe's
    // result, also when nothing was found.
    SortFound();
    return ChooseFirstModels();
}

// Ignores its arguments and looks for the device in m_osusbinfoChosen. It repeats Probe's registry
// walk for that one id and takes the first candidate that is linked and whose lock is held or can
// be had.
bool COsUsbProbeLegacy::Online(OsUsbFind*, COsFile*)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_blSimulation)
    {
        return true;
    }
    COsPlatRegKey osplatregkeyClass;
    uint32_t u32 = osplatregkeyClass.Open(OS_PLAT_REGHIVE_LOCALMACHINE, OS_LEGACY_CLASSKEY);
    if (u32 != 0)
    {
        OS_LOG(OS_LOG_ERROR, "RegOpenKeyEx failed...%u", u32);
        return false;
    }
    ClearFound();
    // A reference into the object, so the writes at the end of the walk update the chosen record
    // itself and not a copy.
    OsUsbFind& rChosen = m_osusbinfoChosen.osusbfind;
    const std::string strMatching = Format("usb\\vid_%04x&pid_%04x", rChosen.lVid & 0xffff, rChosen.lPid & 0xffff);
    std::string strSubkey;
    for (uint32_t u32Index = 0;; ++u32Index)
    {
        const int iStep = Step(osplatregkeyClass, u32Index, &strSubkey, "RegEnumKeyEx failed (continuing anyway)");
        if (iStep < 0)
        {
            break;
        }
        Candidate candidate;
        if (iStep == 0)
        {
            continue;
        }
        // The id is compared before the device file is queried, so scanners of another id are left
        // alone.
        if (!IsCandidate(osplatregkeyClass, strSubkey, &candidate, false) ||
            strcasecmp(candidate.strMatching.c_str(), strMatching.c_str()) != 0)
        {
            continue;
        }
        uint32_t u32Version = 0;
        uint32_t u32Revision = 0;
        std::string strSerial;
        std::string strHardware;
        // A device file that does not answer rules the candidate out, even if its registry entries
        // are complete.
        if (!Version(candidate, &u32Version, true))
        {
            continue;
        }
        if (!SerialNumber(candidate, &strSerial, &u32Revision, &strHardware))
        {
            // The search goes on with a fixed serial number, so the outcome then rests on IsLinked
            // finding an entry under that name. The hardware id set here is used only for the log
            // below.
            OS_LOG(OS_LOG_ERROR, "No serial number (continuing anyway)...");
            strSerial = "00000000";
            strHardware = candidate.strMatching;
        }
        if (!IsLinked(rChosen.lVid & 0xffff, rChosen.lPid & 0xffff, u32Revision, strSerial))
        {
            continue;
        }
        // A lock this owner holds already is presence; only without it is
        // the lock requested (and then held, as the open device needs it).
        if (!m_posusbdevicelock || !m_posusbdevicelock->IsDeviceLocked(rChosen))
        {
            OsUsbWiaFlags osusbwiaflags{static_cast<uint8_t>(OsUsbProbeIsWiaHost() ? 1 : 0), 0};
            // The wait comes before the lock is requested; the flags tell it whether this process
            // is the WIA host.
            WaitForWia(&osusbwiaflags);
            // No lock object and a refused lock both mean the next candidate, so a true from this
            // walk implies that the device is locked.
            if (!m_posusbdevicelock || m_posusbdevicelock->Lock(rChosen, 0) != OS_STS_SUCCESS)
            {
                continue;
            }
        }
        // The file name can differ from the one Probe found, for example Usbscan1 after Usbscan0
        // when the device was plugged in again, so the record takes the current one.
        SStrCpy(rChosen.szDevicefilename, sizeof(rChosen.szDevicefilename), candidate.strFile.c_str());
        rChosen.eosusbversion = u32Version;
        // The chosen record is the open device's: its threads read the link
        // state while this runs.
        std::atomic_ref<int32_t>(rChosen.eosusbconnection).store(2);
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x", strSubkey.c_str(), strHardware.c_str(),
                   candidate.strFile.c_str(), u32Version);
        return true;
    }
    // No candidate passed. The link state in the chosen record is not written on this path, so the
    // caller has to go by the return value.
    return false;
}
