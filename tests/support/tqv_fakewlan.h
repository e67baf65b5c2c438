// An in-memory Wi-Fi back end for tests (there is no radio here): Wi-Fi
// interfaces with their current connection, the networks in the air, stored
// profiles with owner marks, and a journal of the changing calls.
//
// Use: TqvFakeWlan fake; fake.AddInterface("wlan0"); fake.AddNetwork(...);
// the constructor installs the back end (OsPlatWlanBackendSetForTest) and the
// destructor removes it. One instance at a time.
#pragma once

#include "os_platwlan.h"

#include <map>
#include <set>
#include <string>
#include <vector>

class TqvFakeWlan
{
public:
    TqvFakeWlan();
    ~TqvFakeWlan();
    TqvFakeWlan(const TqvFakeWlan&) = delete;
    TqvFakeWlan& operator=(const TqvFakeWlan&) = delete;

    struct Current
    {
        bool blConnected = false;
        std::string strSsid;
        std::string strProfile;
    };

    void AddInterface(const std::string& a_strName) { m_mapcurrent[a_strName]; }
    // A network in the air, connectable without a profile.
    void AddNetwork(const std::string& a_strSsid) { m_setstrAir.insert(a_strSsid); }
    void AddProfile(const std::string& a_strName, const std::string& a_strSsid, bool a_blMarked)
    {
        OsPlatWlanProfile profile;
        profile.strName = a_strName;
        profile.vu8Ssid.assign(a_strSsid.begin(), a_strSsid.end());
        m_mapprofile[a_strName] = profile;
        if (a_blMarked)
        {
            m_setstrMarked.insert(a_strName);
        }
    }
    void Connect(const std::string& a_strInterface, const std::string& a_strSsid, const std::string& a_strProfile)
    {
        m_mapcurrent[a_strInterface] = {true, a_strSsid, a_strProfile};
    }

    std::map<std::string, Current> m_mapcurrent;
    std::set<std::string> m_setstrAir;
    std::map<std::string, OsPlatWlanProfile> m_mapprofile;
    std::set<std::string> m_setstrMarked;
    std::vector<std::string> m_vstrJournal; // "store NAME", "mark NAME", "connect NAME|SSID", "delete NAME", ...
    bool m_blFailConnect = false;
};
