// The in-memory Wi-Fi back end.
#include "tqv_fakewlan.h"

namespace
{
// The back end functions get no context argument, so they reach the test's object through this
// pointer and use it unchecked.
TqvFakeWlan* s_pfake = nullptr;

std::string Text(const std::vector<uint8_t>& a_vu8)
{
    return std::string(a_vu8.begin(), a_vu8.end());
}

bool Interfaces(std::vector<std::string>* a_pvstrName)
{
    a_pvstrName->clear();
    for (const auto& pair : s_pfake->m_mapcurrent)
    {
        a_pvstrName->push_back(pair.first);
    }
    return true;
}

// False for an unknown interface as well as a disconnected one; the output is then left untouched.
bool Current(const char* a_szInterface, OsPlatWlanConnection* a_pconnection)
{
    auto it = s_pfake->m_mapcurrent.find(a_szInterface);
    if (it == s_pfake->m_mapcurrent.end() || !it->second.blConnected)
    {
        return false;
    }
    a_pconnection->vu8Ssid.assign(it->second.strSsid.begin(), it->second.strSsid.end());
    a_pconnection->strProfile = it->second.strProfile;
    return true;
}

bool Networks(const char* a_szInterface, std::vector<OsPlatWlanNetwork>* a_pvnetwork)
{
    a_pvnetwork->clear();
    // Indexing adds an unknown name as a disconnected interface, which Interfaces lists from then
    // on.
    const TqvFakeWlan::Current& current = s_pfake->m_mapcurrent[a_szInterface];
    for (const std::string& strSsid : s_pfake->m_setstrAir)
    {
        OsPlatWlanNetwork network;
        network.vu8Ssid.assign(strSsid.begin(), strSsid.end());
        network.blConnected = current.blConnected && current.strSsid == strSsid;
        for (const auto& pair : s_pfake->m_mapprofile)
        {
            if (Text(pair.second.vu8Ssid) == strSsid)
            {
                // With several profiles for one SSID the last in name order wins: of "a" and "b",
                // "b" is reported.
                network.strProfile = pair.first;
            }
        }
        network.i32Signal = 70;
        a_pvnetwork->push_back(network);
    }
    return true;
}

bool Profiles(const char*, std::vector<OsPlatWlanProfile>* a_pvprofile)
{
    a_pvprofile->clear();
    for (const auto& pair : s_pfake->m_mapprofile)
    {
        a_pvprofile->push_back(pair.second);
    }
    return true;
}

bool ProfileStore(const char*, const OsPlatWlanProfile& a_profile)
{
    s_pfake->m_vstrJournal.push_back("store " + a_profile.strName + "|" + Text(a_profile.vu8Ssid));
    s_pfake->m_mapprofile[a_profile.strName] = a_profile;
    return true;
}

bool ProfileDelete(const char*, const char* a_szProfile)
{
    s_pfake->m_vstrJournal.push_back(std::string("delete ") + a_szProfile);
    // The journal entry is already written, so a delete of an unknown profile is recorded although
    // it fails.
    if (!s_pfake->m_mapprofile.erase(a_szProfile))
    {
        return false;
    }
    // The mark goes too, or a profile stored later under the same name would count as marked.
    s_pfake->m_setstrMarked.erase(a_szProfile);
    // A connection through the deleted profile ends with it.
    for (auto& pair : s_pfake->m_mapcurrent)
    {
        // Connections made without a profile have an empty profile name and stay up.
        if (pair.second.blConnected && pair.second.strProfile == a_szProfile)
        {
            pair.second = TqvFakeWlan::Current();
        }
    }
    return true;
}

bool MarkSet(const char* a_szProfile)
{
    s_pfake->m_vstrJournal.push_back(std::string("mark ") + a_szProfile);
    s_pfake->m_setstrMarked.insert(a_szProfile);
    return true;
}

bool MarkGet(const char* a_szProfile)
{
    // A mark counts only with its profile, as a mark file beside a deleted profile would not.
    return s_pfake->m_setstrMarked.count(a_szProfile) && s_pfake->m_mapprofile.count(a_szProfile);
}

bool Connect(const char* a_szInterface, const char* a_szProfile, const std::vector<uint8_t>& a_vu8Ssid)
{
    s_pfake->m_vstrJournal.push_back(std::string("connect ") + a_szProfile + "|" + Text(a_vu8Ssid));
    // Each failure below, like this one, leaves the interface's earlier connection as it was.
    if (s_pfake->m_blFailConnect)
    {
        return false;
    }
    std::string strSsid = Text(a_vu8Ssid);
    // A named profile decides the SSID and the passed one reaches just the journal: profile "home"
    // stored for "Attic" and called with "x" logs "connect home|x" but joins "Attic". With an
    // empty profile name the passed SSID is used.
    if (a_szProfile[0])
    {
        auto it = s_pfake->m_mapprofile.find(a_szProfile);
        if (it == s_pfake->m_mapprofile.end())
        {
            return false;
        }
        strSsid = Text(it->second.vu8Ssid);
    }
    if (!s_pfake->m_setstrAir.count(strSsid))
    {
        return false;
    }
    s_pfake->m_mapcurrent[a_szInterface] = {true, strSsid, a_szProfile};
    return true;
}

bool Disconnect(const char* a_szInterface)
{
    s_pfake->m_vstrJournal.push_back(std::string("disconnect ") + a_szInterface);
    s_pfake->m_mapcurrent[a_szInterface] = TqvFakeWlan::Current();
    return true;
}

bool Scan(const char* a_szInterface)
{
    s_pfake->m_vstrJournal.push_back(std::string("scan ") + a_szInterface);
    return true;
}

// Filled by position, so the order must follow the members of OsPlatWlanBackend. It is static
// because its address is handed over and has to outlive the constructor call.
const OsPlatWlanBackend s_backend = {Interfaces, Current, Networks, Profiles,   ProfileStore, ProfileDelete,
                                     MarkSet,    MarkGet, Connect,  Disconnect, Scan};
} // namespace

TqvFakeWlan::TqvFakeWlan()
{
    // Set before the back end is installed, so that no call can arrive while the pointer is still
    // null.
    s_pfake = this;
    OsPlatWlanBackendSetForTest(&s_backend);
}

TqvFakeWlan::~TqvFakeWlan()
{
    // The reverse of the constructor: the back end is taken out first, then the pointer it depends
    // on is cleared.
    OsPlatWlanBackendSetForTest(nullptr);
    s_pfake = nullptr;
}
