// The inside of the adapter object, shared by its files:
//   os_cosdnsnics.cpp        life cycle, cancel state, look-ups
//   os_cosdnsnicsnotify.cpp  notifications of the system, the record dump
//   os_cosdnsnicsupdate.cpp  the adapter and network enumeration, nic.list
//   os_cosdnsnicsadapter.cpp the sockets of one adapter address
//   os_cosdnsnicsio.cpp      the wait, receive and send
//   os_cosdnsnicsget.cpp     the adapter list text
//   os_cosdnsnicswifi.cpp    Wi-Fi connections on request
//   os_cosdnsnicsauto.cpp    reconnecting to scanners' own access points
//   os_cosdnsnicsprofile.cpp Wi-Fi profile texts and request paths
#pragma once

#include "os_cosdnsnics.h"
#include "os_platsync.h"
#include "os_platwlan.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The Wi-Fi connection saved by a Wi-Fi set for the revert. Guarded by
// COsDnsNicsImpl::m_mutexWifi.
struct OsDnsNicsSaved
{
    bool blSaved = false;
    bool blNoPrevious = false;          // the adapter was not connected before
    std::string strInterface;           // the adapter (its friendly name)
    std::vector<uint8_t> vu8SsidPrevious;
    std::string strProfilePrevious;
    std::vector<uint8_t> vu8SsidOurs;   // the network the service connected to
    std::string strProfileOurs;         // and the profile it used
};

class COsDnsNicsImpl
{
public:
    COsSocketInfoList* m_possocketinfolist = nullptr;
    COsLnk* m_poslnkNetworks = nullptr; // OsNicEntry records
    COsDeviceList* m_posdevicelist = nullptr;
    uint16_t m_u16NicListChecksum = 0;
    bool m_blNicListWritten = false;
    std::atomic<int32_t> m_i32Cancel{OSDNS_CANCEL_NONE};
    std::atomic<int64_t> m_i64ScanTime{0};
    OsPlatSync m_osplatsyncWake;        // an eventfd, waited on as a plain descriptor (not consumed)
    int m_iNetlink = -1;                // the link and address watch
    // When the update request of a new adapter is due (monotonic ns, 0 none):
    // the receive wait ends then.
    std::atomic<int64_t> m_i64UpdateDueNs{0};
    uint32_t m_au32ForcedIndex[64] = {}; // ForceNetAdapterIndex, 0 ends the table
    uint8_t* m_pu8Receive = nullptr;     // the 65,536-byte receive buffer
    std::mutex m_mutexWifi;
    OsDnsNicsSaved m_saved;

    const OsPlatWlanBackend* Wlan() const { return OsPlatWlanBackendGet(); }
    bool IndexAllowed(uint32_t a_u32Index) const;
};

// The receive buffer's size.
constexpr size_t OS_DNSNICS_RECEIVE = 65536;

// Wi-Fi profile texts (os_cosdnsnicsprofile.cpp).
// The built-in open profile: name, network in hexadecimal and as text, each
// entity-escaped, so that no name can add or change elements.
std::string OsDnsNicsProfileBuiltIn(const char* a_szName, const OsUsbSsid* a_posusbssid);
// Reads a profile text: its name, network (hex preferred, else name), the
// connection mode and whether it is open. False when it names no network or
// the hexadecimal network is not valid.
bool OsDnsNicsProfileRead(const std::string& a_strProfile, OsPlatWlanProfile* a_pprofile);
// The real path of a request file when it lies inside the service folder
// (the parent of the lists folder); empty otherwise (logged).
std::string OsDnsNicsRequestPath(const char* a_szRequest);
// The request's ".profile" sibling: the file-name part from its last "." on
// replaced (a name without "." gets ".profile" appended).
std::string OsDnsNicsProfilePath(const std::string& a_strRequest);
