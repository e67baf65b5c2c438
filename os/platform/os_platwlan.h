// Wi-Fi connections behind one small back-end table: the Wi-Fi interfaces,
// their current connection and visible networks, stored profiles with an
// owner mark, connect, disconnect and scan.
//
// The real back end is NetworkManager, driven through its command-line
// client nmcli (started from an argument vector, never through a shell; its
// terse output parsed by the pure functions below). NetworkManager keeps no
// custom data with a profile, so the owner mark is a file per profile in a
// folder only root may write (OsPlatWlanMarkFolder): a mark that another
// user could plant would let them make the service delete their choice of
// profile. Tests install a back end of their own (OsPlatWlanBackendSetForTest);
// there is no radio here.
//
// Every slot is called from the thread of a request or from the monitor
// thread, with no lock of the caller held; the NetworkManager slots block
// while nmcli runs (bounded by its time-out). A slot answers false, with the
// last error set, when the back end refused or failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A stored profile, as much of it as the service uses.
struct OsPlatWlanProfile
{
    std::string strName;
    std::vector<uint8_t> vu8Ssid;
    bool blAuto = true;         // connects by itself ("auto" connection mode)
    bool blOpen = true;         // no security (the only kind the service creates)
};

// One network seen on an interface.
struct OsPlatWlanNetwork
{
    std::vector<uint8_t> vu8Ssid;
    std::string strProfile;     // the profile of the network, when one is stored
    bool blConnected = false;
    int32_t i32Signal = 0;      // 0..100
    std::string strSecurity;    // as the back end names it ("", "WPA2", ...)
};

// The interface's current connection.
struct OsPlatWlanConnection
{
    std::vector<uint8_t> vu8Ssid;
    std::string strProfile;     // empty when connected without a profile
};

struct OsPlatWlanBackend
{
    // The Wi-Fi interfaces by name.
    bool (*pfnInterfaces)(std::vector<std::string>* a_pvstrName);
    // The current connection; false when the interface is not connected.
    bool (*pfnCurrent)(const char* a_szInterface, OsPlatWlanConnection* a_pconnection);
    // The networks of the last scan.
    bool (*pfnNetworks)(const char* a_szInterface, std::vector<OsPlatWlanNetwork>* a_pvnetwork);
    // The stored Wi-Fi profiles usable on the interface.
    bool (*pfnProfiles)(const char* a_szInterface, std::vector<OsPlatWlanProfile>* a_pvprofile);
    // Stores the profile, replacing one of the same name. The NetworkManager
    // back end stores open profiles only: a pass phrase would have to pass
    // through nmcli's command line, which every local user can read.
    bool (*pfnProfileStore)(const char* a_szInterface, const OsPlatWlanProfile& a_profile);
    // Deletes the profile and its owner mark.
    bool (*pfnProfileDelete)(const char* a_szInterface, const char* a_szProfile);
    // The owner mark of a profile: set, and asked.
    bool (*pfnMarkSet)(const char* a_szProfile);
    bool (*pfnMarkGet)(const char* a_szProfile);
    // Connects with the stored profile, or, with an empty profile name, to
    // the network without one.
    bool (*pfnConnect)(const char* a_szInterface, const char* a_szProfile, const std::vector<uint8_t>& a_vu8Ssid);
    bool (*pfnDisconnect)(const char* a_szInterface);
    bool (*pfnScan)(const char* a_szInterface);
};

// The back end in use: the one a test set, else NetworkManager when nmcli is
// installed, else null (no Wi-Fi here).
const OsPlatWlanBackend* OsPlatWlanBackendGet();
// Test seam: the back end to use (null: back to the real one).
void OsPlatWlanBackendSetForTest(const OsPlatWlanBackend* a_pbackend);

// The folder of the NetworkManager back end's owner marks: "tqv-wlan" in
// the service run folder (TQV_RUNDIR, else /run), root-only.
std::string OsPlatWlanMarkFolder();

// Terse nmcli output ("-t"): the fields of one line, with "\:" and "\\"
// unescaped.
std::vector<std::string> OsPlatWlanNmFields(const std::string& a_strLine);
// "0a1B.." hexadecimal text to bytes; false for an odd length or a non-digit.
bool OsPlatWlanHexBytes(const std::string& a_strHex, std::vector<uint8_t>* a_pvu8);
// The networks of "nmcli -t -f IN-USE,SSID-HEX,SIGNAL,SECURITY device wifi list" output.
std::vector<OsPlatWlanNetwork> OsPlatWlanNmParseNetworks(const std::string& a_strOutput);
