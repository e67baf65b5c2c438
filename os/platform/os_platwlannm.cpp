// The NetworkManager Wi-Fi back end: every slot runs nmcli once or a few
// times from an argument vector and reads its terse output. Owner marks are
// files in a root-only folder, one per profile, named by the profile name's
// hexadecimal form.
#include "os_platwlan.h"

#include "os_platerror.h"
#include "os_platprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace
{
// Limits one run, not one slot: Current may run nmcli twice, and Profiles runs it once more for
// each Wi-Fi profile.
constexpr int s_iNmcliTimeoutMs = 30000;
// Each byte becomes two hexadecimal digits, so 100 bytes make a 205-character file name with
// ".mark", within the usual limit of 255.
constexpr size_t s_sizetMarkNameMax = 100; // bytes of a profile name that can be marked

// Runs nmcli with the arguments: true when it exited with 0.
bool Nmcli(const std::vector<std::string>& a_vstrArgs, std::string* a_pstrOutput)
{
    std::string strPath;
    if (!OsPlatProcessResolve("nmcli", &strPath))
    {
        return false;
    }
    std::vector<std::string> vstrArgv{"nmcli"};
    vstrArgv.insert(vstrArgv.end(), a_vstrArgs.begin(), a_vstrArgs.end());
    std::string strOutput;
    int iExit = -1;
    // The C locale keeps nmcli's words untranslated, since the callers compare text such as "wifi"
    // and "no".
    if (!OsPlatProcessRun(strPath.c_str(), vstrArgv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, &iExit,
                          a_pstrOutput ? a_pstrOutput : &strOutput, s_iNmcliTimeoutMs))
    {
        return false;
    }
    if (iExit != 0)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_FUNCTION);
        return false;
    }
    return true;
}

// Splits at newlines. The final newline adds no empty element, but an empty line in between is
// kept.
std::vector<std::string> Lines(const std::string& a_strOutput)
{
    std::vector<std::string> vstr;
    size_t sizetAt = 0;
    while (sizetAt < a_strOutput.size())
    {
        size_t sizetEnd = a_strOutput.find('\n', sizetAt);
        if (sizetEnd == std::string::npos)
        {
            sizetEnd = a_strOutput.size();
        }
        vstr.push_back(a_strOutput.substr(sizetAt, sizetEnd - sizetAt));
        sizetAt = sizetEnd + 1;
    }
    return vstr;
}

// "NAME:value" lines of "nmcli -t -f a,b ... show" into the value of one name.
std::string Value(const std::string& a_strOutput, const std::string& a_strName)
{
    // The colon is part of the comparison, so a name that merely begins another one does not
    // match. For "GENERAL.STATE:100 (connected)" the result is "100 (connected)". A missing name
    // and an empty value both give an empty string.
    for (const std::string& strLine : Lines(a_strOutput))
    {
        if (strLine.compare(0, a_strName.size() + 1, a_strName + ":") == 0)
        {
            return strLine.substr(a_strName.size() + 1);
        }
    }
    return std::string();
}

bool Interfaces(std::vector<std::string>* a_pvstrName)
{
    a_pvstrName->clear();
    std::string strOutput;
    if (!Nmcli({"-t", "-f", "DEVICE,TYPE", "device"}, &strOutput))
    {
        return false;
    }
    for (const std::string& strLine : Lines(strOutput))
    {
        std::vector<std::string> vstr = OsPlatWlanNmFields(strLine);
        // An exact match, which leaves out related types such as "wifi-p2p". Without a Wi-Fi
        // device the list is empty and the call still succeeds.
        if (vstr.size() == 2 && vstr[1] == "wifi")
        {
            a_pvstrName->push_back(vstr[0]);
        }
    }
    return true;
}

bool Networks(const char* a_szInterface, std::vector<OsPlatWlanNetwork>* a_pvnetwork)
{
    std::string strOutput;
    // "--rescan no" reads the list NetworkManager already has, so this does not wait for the
    // radio; Scan asks for fresh results. On failure the caller's list is left untouched.
    if (!Nmcli({"-t", "-f", "IN-USE,SSID-HEX,SIGNAL,SECURITY", "device", "wifi", "list", "ifname", a_szInterface,
                "--rescan", "no"},
               &strOutput))
    {
        return false;
    }
    *a_pvnetwork = OsPlatWlanNmParseNetworks(strOutput);
    return true;
}

// Combines two runs: the device state gives the profile name, and the network list gives the bytes
// of the network name. The state is matched by its leading number, so "100 (connected)" passes and
// "30 (disconnected)" does not.
bool Current(const char* a_szInterface, OsPlatWlanConnection* a_pconnection)
{
    *a_pconnection = OsPlatWlanConnection();
    std::string strOutput;
    if (!Nmcli({"-t", "-f", "GENERAL.STATE,GENERAL.CONNECTION", "device", "show", a_szInterface}, &strOutput))
    {
        return false;
    }
    // State 100 is "connected".
    if (Value(strOutput, "GENERAL.STATE").rfind("100", 0) != 0)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_NOT_SUPPORTED);
        return false;
    }
    a_pconnection->strProfile = Value(strOutput, "GENERAL.CONNECTION");
    std::vector<OsPlatWlanNetwork> vnetwork;
    if (Networks(a_szInterface, &vnetwork))
    {
        for (const OsPlatWlanNetwork& network : vnetwork)
        {
            if (network.blConnected)
            {
                a_pconnection->vu8Ssid = network.vu8Ssid;
                return true;
            }
        }
    }
    // Reached when the list failed or marks no network as in use. A profile name is then enough to
    // count as connected, and the network name stays empty.
    return !a_pconnection->strProfile.empty();
}

bool Profiles(const char*, std::vector<OsPlatWlanProfile>* a_pvprofile)
{
    a_pvprofile->clear();
    std::string strOutput;
    if (!Nmcli({"-t", "-f", "NAME,TYPE", "connection", "show"}, &strOutput))
    {
        return false;
    }
    for (const std::string& strLine : Lines(strOutput))
    {
        std::vector<std::string> vstr = OsPlatWlanNmFields(strLine);
        if (vstr.size() != 2 || vstr[1] != "802-11-wireless")
        {
            continue;
        }
        std::string strDetail;
        // The first list has only names and types, so each Wi-Fi profile needs a run of its own
        // for the details.
        if (!Nmcli({"-t", "-f", "802-11-wireless.ssid,connection.autoconnect,802-11-wireless-security.key-mgmt",
                    "connection", "show", "id", vstr[0]},
                   &strDetail))
        {
            // The profile may have been removed between the two runs; leaving it out keeps the
            // rest of the list usable.
            continue;
        }
        OsPlatWlanProfile profile;
        profile.strName = vstr[0];
        const std::string strSsid = Value(strDetail, "802-11-wireless.ssid");
        profile.vu8Ssid.assign(strSsid.begin(), strSsid.end());
        // Anything but an explicit "no" counts as automatic, a missing line included.
        profile.blAuto = Value(strDetail, "connection.autoconnect") != "no";
        const std::string strKeyMgmt = Value(strDetail, "802-11-wireless-security.key-mgmt");
        // A profile without a security section has no such line, so Value gives an empty string
        // and the profile counts as open.
        profile.blOpen = strKeyMgmt.empty() || strKeyMgmt == "--" || strKeyMgmt == "none";
        a_pvprofile->push_back(profile);
    }
    return true;
}

int MarkFolder(bool a_blCreate);
bool MarkName(const char* a_szProfile, std::string* a_pstrName);

// Deletes the profile and forgets its owner mark.
bool ProfileDelete(const char*, const char* a_szProfile)
{
    // The profile goes first: if nmcli refuses, the mark stays with the profile that still exists.
    if (!Nmcli({"connection", "delete", "id", a_szProfile}, nullptr))
    {
        return false;
    }
    std::string strName;
    // From here on the profile is gone, so a missing folder, a missing mark or a name too long to
    // be marked does not turn the result into a failure.
    int iFolder = MarkName(a_szProfile, &strName) ? MarkFolder(false) : -1;
    if (iFolder >= 0)
    {
        unlinkat(iFolder, strName.c_str(), 0);
        close(iFolder);
    }
    return true;
}

bool ProfileStore(const char* a_szInterface, const OsPlatWlanProfile& a_profile)
{
    // This check and the one on the characters come before anything is deleted, so a refused
    // profile leaves a stored one of the same name in place.
    if (!a_profile.blOpen || a_profile.vu8Ssid.empty() || a_profile.vu8Ssid.size() > 32)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_NOT_SUPPORTED);
        return false;
    }
    // nmcli takes the network name as text: bytes that are no printable
    // character cannot be given.
    std::string strSsid;
    for (uint8_t u8 : a_profile.vu8Ssid)
    {
        // Refuses the ASCII control characters, such as a tab (0x09) or a zero byte, which would
        // end the argument early. Bytes from 0x80 up pass, so UTF-8 names work.
        if (u8 < 0x20 || u8 == 0x7f)
        {
            OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
            return false;
        }
        strSsid += static_cast<char>(u8);
    }
    // NetworkManager allows several profiles with one name, and "connection add" would only add
    // another, so every profile of that name is deleted first. ProfileDelete also drops the owner
    // mark, so a mark that is still wanted must be set after storing.
    std::vector<OsPlatWlanProfile> vprofile;
    if (Profiles(a_szInterface, &vprofile))
    {
        for (const OsPlatWlanProfile& profile : vprofile)
        {
            if (profile.strName == a_profile.strName)
            {
                ProfileDelete(a_szInterface, profile.strName.c_str());
            }
        }
    }
    return Nmcli({"connection", "add", "type", "wifi", "ifname", a_szInterface, "con-name", a_profile.strName, "ssid",
                  strSsid, "connection.autoconnect", a_profile.blAuto ? "yes" : "no"},
                 nullptr);
}

bool Connect(const char* a_szInterface, const char* a_szProfile, const std::vector<uint8_t>& a_vu8Ssid)
{
    // A null profile name is treated like an empty one: the network is then addressed by its own
    // name.
    if (a_szProfile && a_szProfile[0])
    {
        return Nmcli({"connection", "up", "id", a_szProfile, "ifname", a_szInterface}, nullptr);
    }
    return Nmcli({"device", "wifi", "connect", std::string(a_vu8Ssid.begin(), a_vu8Ssid.end()), "ifname",
                  a_szInterface},
                 nullptr);
}

bool Disconnect(const char* a_szInterface)
{
    return Nmcli({"device", "disconnect", a_szInterface}, nullptr);
}

bool Scan(const char* a_szInterface)
{
    return Nmcli({"device", "wifi", "rescan", "ifname", a_szInterface}, nullptr);
}

// The mark folder, opened without following a link: -1 unless it belongs to
// this user and nobody else may write it.
int MarkFolder(bool a_blCreate)
{
    const std::string strFolder = OsPlatWlanMarkFolder();
    if (a_blCreate)
    {
        // The result is ignored because the folder usually exists already; the open and the checks
        // below decide whether it can be used.
        mkdir(strFolder.c_str(), 0700);
    }
    int iFd = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return -1;
    }
    struct stat st;
    // Checks the opened descriptor, not the path, so the folder examined is the one the caller
    // goes on to use. 022 covers the write bits of group and others: mode 0755 passes, 0775 is
    // refused. On success the caller must close the descriptor.
    if (fstat(iFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022))
    {
        OsPlatSetLastError(OS_PLAT_ERROR_ACCESS_DENIED);
        close(iFd);
        return -1;
    }
    return iFd;
}

bool MarkName(const char* a_szProfile, std::string* a_pstrName)
{
    a_pstrName->clear();
    // Hexadecimal digits turn any profile name into a single file name, even one with a slash:
    // "a/b" becomes "612f62.mark". A null name ends up empty and is refused below.
    for (const char* p = a_szProfile; p && *p; ++p)
    {
        char sz[3];
        // Without the cast, a byte from 0x80 up could be sign-extended to eight digits, and the
        // buffer would keep only "ff".
        std::snprintf(sz, sizeof(sz), "%02x", static_cast<unsigned char>(*p));
        *a_pstrName += sz;
    }
    if (a_pstrName->empty() || a_pstrName->size() > 2 * s_sizetMarkNameMax)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    *a_pstrName += ".mark";
    return true;
}

bool MarkSet(const char* a_szProfile)
{
    std::string strName;
    int iFolder = MarkName(a_szProfile, &strName) ? MarkFolder(true) : -1;
    if (iFolder < 0)
    {
        return false;
    }
    // Opened relative to the checked folder, so its path is not resolved again. Setting an
    // existing mark simply rewrites it, and a symbolic link in its place makes the open fail.
    int iFd = openat(iFolder, strName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(iFolder);
    if (iFd < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return false;
    }
    static const char s_achMark[] = "vqscannerservice";
    // The terminating zero is not written, and a short write counts as failure.
    const bool blWritten = write(iFd, s_achMark, sizeof(s_achMark) - 1) == static_cast<ssize_t>(sizeof(s_achMark) - 1);
    close(iFd);
    return blWritten;
}

bool MarkGet(const char* a_szProfile)
{
    std::string strName;
    int iFolder = MarkName(a_szProfile, &strName) ? MarkFolder(false) : -1;
    if (iFolder < 0)
    {
        return false;
    }
    struct stat st;
    // The file's presence is the mark; its content is not read. A symbolic link is examined as
    // itself and so fails the regular-file test. False stands both for "not marked" and for a
    // failed check.
    const bool blMarked = fstatat(iFolder, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == geteuid();
    close(iFolder);
    return blMarked;
}

// The order must follow the members of OsPlatWlanBackend. MarkSet, MarkGet, Disconnect and Scan
// share one signature, so the compiler would not notice if two of them were swapped.
const OsPlatWlanBackend s_backendNm = {Interfaces, Current,    Networks, Profiles,   ProfileStore, ProfileDelete,
                                       MarkSet,    MarkGet,    Connect,  Disconnect, Scan};
} // namespace

const OsPlatWlanBackend* OsPlatWlanNmBackend()
{
    std::string strPath;
    // Looks for nmcli on every call, so installing or removing it takes effect without a restart.
    return OsPlatProcessResolve("nmcli", &strPath) ? &s_backendNm : nullptr;
}
