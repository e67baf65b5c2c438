// Wi-Fi connections over the in-memory back end: the state table of a set
// followed by a revert, hostile settings, and the request paths that other
// processes hand in.
#include "os_coscfg.h"
#include "os_cosdnsnics.h"
#include "os_cosusb.h"
#include "tqv_fakewlan.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
// This well-formed identifier is the default for every settings text, so a row that changes only
// the adapter name or the network name differs from a good request in one place.
const char s_szGuid[] = "{0a1b2c3d-4e5f-5a6b-8c7d-8e9f0a1b2c3d}";

// The adapter, network and profile names sit in CDATA sections, so a name such as "x</name>"
// reaches the parser as plain text. A name containing "]]>" would end its section early. The
// identifier and the hexadecimal name are inserted as they are. With a_strHex empty, the text name
// selects the network.
std::string Settings(const std::string& a_strSsid, const std::string& a_strHex, const std::string& a_strProfile,
                     bool a_blSave = true, const std::string& a_strNic = "wlan0", const std::string& a_strGuid = s_szGuid)
{
    return "<nicsset><save>" + std::string(a_blSave ? "true" : "false") + "</save><nicfriendlyname><![CDATA[" +
           a_strNic + "]]></nicfriendlyname><nicguid>" + a_strGuid + "</nicguid><ssidname><![CDATA[" + a_strSsid +
           "]]></ssidname><ssidnamehex>" + a_strHex + "</ssidnamehex><ssidprofile><![CDATA[" + a_strProfile +
           "]]></ssidprofile></nicsset>";
}

// GoogleTest constructs a new fixture for each test, so m_fake starts without entries from an
// earlier test, while the services are started and stopped around each body.
class Wifi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the rest of SetUp and the test body, but TearDown still runs.
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        // No adapter of this machine is ever used by these tests.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 187, "999999");
        OsDnsNicsResetForTest();
        char szLists[512] = "";
        OsUsbListsFolder(szLists, sizeof(szLists), false, true);
        ASSERT_NE(szLists[0], 0);
        // The service folder is the parent of the lists folder, found by cutting at the last
        // slash: "/a/b/lists" gives "/a/b". The result has no trailing slash, so the tests put one
        // in front of each file name.
        m_strService = std::string(szLists).substr(0, std::string(szLists).rfind('/'));
        m_fake.AddInterface("wlan0");
        for (const char* sz : {"Scan1", "Home", "Cafe", "Old"})
        {
            m_fake.AddNetwork(sz);
        }
    }
    void TearDown() override { OsServicesStop(); }

    std::string m_strService;
    TqvFakeWlan m_fake;
};

// The two names are compared only when blConnected is true; rows that expect no connection fill
// them with empty strings.
struct Expect
{
    bool blConnected;
    const char* szSsid;
    const char* szProfile;
};

void ExpectCurrent(TqvFakeWlan& a_fake, const Expect& a_expect, const std::string& a_strWhere)
{
    // Indexing the map inserts a default entry if the adapter has none, which is why the fake is
    // passed as a non-const reference.
    const TqvFakeWlan::Current& current = a_fake.m_mapcurrent["wlan0"];
    EXPECT_EQ(current.blConnected, a_expect.blConnected) << a_strWhere;
    if (a_expect.blConnected)
    {
        EXPECT_EQ(current.strSsid, a_expect.szSsid) << a_strWhere;
        EXPECT_EQ(current.strProfile, a_expect.szProfile) << a_strWhere;
    }
}

TEST_F(Wifi, SetThenRevertStateTable)
{
    struct Case
    {
        const char* szName;
        // Called without a check, so each row must supply a callable, even if it is an empty
        // lambda.
        std::function<void(TqvFakeWlan&)> pfnBefore;
        const char* szProfileSetting;            // <ssidprofile>
        // Compared as a whole vector, so the order counts too: a profile must be stored, then
        // marked, then connected, and an extra entry fails the row.
        std::vector<std::string> vstrSetJournal;
        Expect expectAfterSet;
        // May be nullptr, which leaves the function empty; the loop tests it before calling.
        std::function<void(TqvFakeWlan&)> pfnBetween; // the user acts between set and revert
        std::vector<std::string> vstrRevertJournal;
        Expect expectAfterRevert;
    };
    // The revert depends on who owns the profile. One stored by the set is deleted, and that also
    // ends the connection, so no "disconnect" entry appears. Another application's profile stays
    // and the adapter is disconnected instead. In the OldScan row the set has already deleted the
    // previous profile, so the revert connects by network name alone, journalled as "connect
    // |Old".
    const Case acase[] = {
        {"disconnected before: our profile goes, the adapter stays off",
         [](TqvFakeWlan&) {}, "",
         {"store Scan1|Scan1", "mark Scan1", "connect Scan1|Scan1"}, {true, "Scan1", "Scan1"},
         nullptr, {"delete Scan1"}, {false, "", ""}},
        {"a profile name other than the network's is marked and connected under that name",
         [](TqvFakeWlan&) {}, "ScanProfile",
         {"store ScanProfile|Scan1", "mark ScanProfile", "connect ScanProfile|Scan1"},
         {true, "Scan1", "ScanProfile"}, nullptr, {"delete ScanProfile"}, {false, "", ""}},
        {"another application's profile of the network is used, stored and marked never",
         [](TqvFakeWlan& a_fake) { a_fake.AddProfile("Theirs", "Scan1", false); }, "",
         {"connect Theirs|Scan1"}, {true, "Scan1", "Theirs"},
         nullptr, {"disconnect wlan0"}, {false, "", ""}},
        {"the previous connection comes back, its profile untouched",
         [](TqvFakeWlan& a_fake) { a_fake.AddProfile("Home", "Home", false); a_fake.Connect("wlan0", "Home", "Home"); },
         "", {"store Scan1|Scan1", "mark Scan1", "connect Scan1|Scan1"}, {true, "Scan1", "Scan1"},
         nullptr, {"delete Scan1", "connect Home|Home"}, {true, "Home", "Home"}},
        {"a previous profile of our own is deleted after the switch",
         [](TqvFakeWlan& a_fake) { a_fake.AddProfile("OldScan", "Old", true); a_fake.Connect("wlan0", "Old", "OldScan"); },
         "", {"store Scan1|Scan1", "mark Scan1", "connect Scan1|Scan1", "delete OldScan"}, {true, "Scan1", "Scan1"},
         nullptr, {"delete Scan1", "connect |Old"}, {true, "Old", ""}},
        {"the user moved on to a third network: nothing changes",
         [](TqvFakeWlan& a_fake) { a_fake.AddProfile("Home", "Home", false); a_fake.Connect("wlan0", "Home", "Home"); },
         "", {"store Scan1|Scan1", "mark Scan1", "connect Scan1|Scan1"}, {true, "Scan1", "Scan1"},
         [](TqvFakeWlan& a_fake) { a_fake.Connect("wlan0", "Cafe", ""); }, {}, {true, "Cafe", ""}},
        {"already on the network: nothing stored, nothing saved",
         [](TqvFakeWlan& a_fake) { a_fake.AddProfile("Mine", "Scan1", false); a_fake.Connect("wlan0", "Scan1", "Mine"); },
         "", {}, {true, "Scan1", "Mine"}, nullptr, {}, {true, "Scan1", "Mine"}},
    };
    for (const Case& c : acase)
    {
        // One fake serves all rows, so profiles, marks and the connection are emptied by hand; the
        // networks added in SetUp stay.
        m_fake.m_mapprofile.clear();
        m_fake.m_setstrMarked.clear();
        m_fake.m_mapcurrent["wlan0"] = TqvFakeWlan::Current();
        c.pfnBefore(m_fake);
        COsDnsNics osdnsnics(nullptr);
        // Cleared after pfnBefore, so that its preparations cannot be mistaken for steps of
        // NicsSet.
        m_fake.m_vstrJournal.clear();
        EXPECT_TRUE(osdnsnics.NicsSet("", Settings("Scan1", "", c.szProfileSetting).c_str())) << c.szName;
        EXPECT_EQ(m_fake.m_vstrJournal, c.vstrSetJournal) << c.szName;
        ExpectCurrent(m_fake, c.expectAfterSet, std::string(c.szName) + " (set)");
        if (c.pfnBetween)
        {
            c.pfnBetween(m_fake);
        }
        // Cleared after pfnBetween, so the user's own move to another network does not count as a
        // step of the revert.
        m_fake.m_vstrJournal.clear();
        // The result is true even in rows where the revert changes nothing, so the journal and the
        // final connection show what was really done.
        EXPECT_TRUE(osdnsnics.NicsRevert("x", "y")) << c.szName;
        EXPECT_EQ(m_fake.m_vstrJournal, c.vstrRevertJournal) << c.szName;
        ExpectCurrent(m_fake, c.expectAfterRevert, std::string(c.szName) + " (revert)");
        // The saved connection is forgotten: a second revert has nothing to do.
        TqvLogCapture tqvlogcapture(1);
        m_fake.m_vstrJournal.clear();
        EXPECT_TRUE(osdnsnics.NicsRevert("x", "y")) << c.szName;
        EXPECT_TRUE(m_fake.m_vstrJournal.empty()) << c.szName;
        // An empty journal alone would not prove that the saved connection is gone, because the
        // row with the third network has one on its first revert too. The log text names the
        // reason for the exit.
        EXPECT_TRUE(tqvlogcapture.Contains("COsDnsNics::NicsRevert: exit nothing to revert to...")) << c.szName;
    }
}

TEST_F(Wifi, HostileSettingsAreRefusedOrKeptAsText)
{
    struct Refused
    {
        const char* szName;
        std::string strSettings;
    };
    // A network name holds at most 32 bytes. The 66 digits make 33 bytes and the 33 letters are
    // also one too many, while "41424" has five digits and leaves half a byte over.
    const Refused arefused[] = {
        {"odd hexadecimal name", Settings("", "41424", "")},
        {"not hexadecimal", Settings("", "41zz", "")},
        {"33 bytes in hex", Settings("", std::string(66, 'a'), "")},
        {"name over 32 bytes", Settings(std::string(33, 'n'), "", "")},
        {"bad identifier", Settings("Scan1", "", "", true, "wlan0", "{not-a-guid}")},
        {"unknown adapter", Settings("Scan1", "", "", true, "eth9")},
        {"no adapter", Settings("Scan1", "", "", true, "")},
        {"empty", ""},
    };
    // The same object takes all the refused settings and must still accept the valid ones that
    // follow.
    COsDnsNics osdnsnics(nullptr);
    for (const Refused& refused : arefused)
    {
        m_fake.m_vstrJournal.clear();
        EXPECT_FALSE(osdnsnics.NicsSet("", refused.strSettings.c_str())) << refused.szName;
        // A refusal has to come before the first journalled step, so no profile is left behind by
        // bad settings.
        EXPECT_TRUE(m_fake.m_vstrJournal.empty()) << refused.szName;
    }

    // Markup in a network or profile name stays text: the profile stored
    // holds exactly those bytes and no element the name tried to add.
    const std::string strSsid = "x</name><hex>41</hex>";
    // Pasted unescaped into a profile, this would close the name element and add a manual
    // connection mode; blAuto below would then not hold.
    const std::string strProfile = "p</name><connectionMode>manual</connectionMode><name>q";
    m_fake.AddNetwork(strSsid);
    m_fake.m_vstrJournal.clear();
    EXPECT_TRUE(osdnsnics.NicsSet("", Settings(strSsid, "", strProfile).c_str()));
    ASSERT_FALSE(m_fake.m_vstrJournal.empty());
    EXPECT_EQ(m_fake.m_vstrJournal[0], "store " + strProfile + "|" + strSsid);
    // This must stop the test before the indexing below, which would insert a default profile
    // under a missing name.
    ASSERT_EQ(m_fake.m_mapprofile.count(strProfile), 1u);
    EXPECT_TRUE(m_fake.m_mapprofile[strProfile].blAuto);
    EXPECT_TRUE(m_fake.m_mapprofile[strProfile].blOpen);

    // A hexadecimal name wins over the text name.
    m_fake.m_mapcurrent["wlan0"] = TqvFakeWlan::Current();
    m_fake.m_vstrJournal.clear();
    // The digits 53 63 61 6e 31 are the ASCII codes of "Scan1", whereas "Wrong" is no network of
    // the fake.
    EXPECT_TRUE(osdnsnics.NicsSet("", Settings("Wrong", "5363616e31", "").c_str()));
    EXPECT_EQ(m_fake.m_mapcurrent["wlan0"].strSsid, "Scan1");
}

TEST_F(Wifi, RequestPathsStayInTheServiceFolder)
{
    // Each text names the same network in hexadecimal and differs only in the profile name, so the
    // name in the journal tells which file was read.
    auto profileText = [](const std::string& a_strName)
    {
        return "<?xml version=\"1.0\"?>\r\n<WLANProfile>\r\n\t<name>" + a_strName +
               "</name>\r\n\t<SSIDConfig>\r\n\t\t<SSID>\r\n\t\t\t<hex>5363616e31</hex>\r\n\t\t</SSID>\r\n"
               "\t</SSIDConfig>\r\n\t<connectionMode>auto</connectionMode>\r\n</WLANProfile>\r\n";
    };
    // Inside: a folder name with a dot; only the file name's suffix changes.
    const std::string strFolder = m_strService + "/req.d";
    ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
    TqvWriteFile(strFolder + "/request.txt", "x");
    TqvWriteFile(strFolder + "/request.profile", profileText("FromFile"));
    // Cutting the request path at the dot of "req.d" instead of the file name's last dot would
    // lead to this file, and "Decoy" would show up in the journal.
    TqvWriteFile(m_strService + "/req.profile", profileText("Decoy"));
    // Outside: a request with its own profile, and a link from inside to it.
    TqvTempDir tempdir;
    TqvWriteFile(tempdir.Join("request.txt"), "x");
    TqvWriteFile(tempdir.Join("request.profile"), profileText("Outside"));
    TqvWriteFile(m_strService + "/linked.txt", "x");
    // The link lies in the service folder by name but its target does not, so comparing the path
    // text alone would let "Outside" through.
    ASSERT_EQ(symlink(tempdir.Join("request.profile").c_str(), (m_strService + "/linked.profile").c_str()), 0);

    struct Case
    {
        std::string strRequest;
        const char* szStored;
    };
    // The second row contains ".." yet resolves to the same inside folder, so it must still find
    // its file. The last three rows do not fail: the set falls back to a profile named after the
    // network.
    const Case acase[] = {
        {strFolder + "/request.txt", "FromFile"},
        {strFolder + "/../req.d/request.txt", "FromFile"},
        {tempdir.Join("request.txt"), "Scan1"},       // built-in profile
        {m_strService + "/linked.txt", "Scan1"},      // the sibling leads outside
        {m_strService + "/missing.txt", "Scan1"},
    };
    COsDnsNics osdnsnics(nullptr);
    for (const Case& c : acase)
    {
        // Without this reset, a later row would start already connected to Scan1, and the set
        // would then journal nothing.
        m_fake.m_mapprofile.clear();
        m_fake.m_mapcurrent["wlan0"] = TqvFakeWlan::Current();
        m_fake.m_vstrJournal.clear();
        EXPECT_TRUE(osdnsnics.NicsSet(c.strRequest.c_str(), Settings("Scan1", "", "").c_str())) << c.strRequest;
        ASSERT_FALSE(m_fake.m_vstrJournal.empty()) << c.strRequest;
        EXPECT_EQ(m_fake.m_vstrJournal[0], std::string("store ") + c.szStored + "|Scan1") << c.strRequest;
    }

    // A scan request deletes its request file only inside the service folder.
    m_fake.m_vstrJournal.clear();
    // A path outside the folder does not fail the scan; only the deletion is withheld, as the two
    // journalled scans below confirm.
    EXPECT_TRUE(osdnsnics.NicsScanSsid(tempdir.Join("request.txt").c_str(), "", nullptr));
    EXPECT_TRUE(access(tempdir.Join("request.txt").c_str(), F_OK) == 0);
    EXPECT_TRUE(osdnsnics.NicsScanSsid((strFolder + "/request.txt").c_str(), "", nullptr));
    EXPECT_FALSE(access((strFolder + "/request.txt").c_str(), F_OK) == 0);
    EXPECT_EQ(m_fake.m_vstrJournal, (std::vector<std::string>{"scan wlan0", "scan wlan0"}));

    // "UpdateList" only hands the scan to the monitor thread.
    m_fake.m_vstrJournal.clear();
    EXPECT_TRUE(osdnsnics.NicsScanSsid("UpdateList", "", nullptr));
    EXPECT_TRUE(m_fake.m_vstrJournal.empty());
    int64_t i64ScanTime = 0;
    EXPECT_EQ(osdnsnics.CancelGet(&i64ScanTime), OSDNS_CANCEL_SCANSSID);
    EXPECT_GT(i64ScanTime, 0);
    // The order matters: exit is set first, and the later update request must not replace it.
    osdnsnics.Cancel(OSDNS_CANCEL_EXIT);
    osdnsnics.Cancel(OSDNS_CANCEL_UPDATE);
    EXPECT_EQ(osdnsnics.CancelGet(nullptr), OSDNS_CANCEL_EXIT);
}
} // namespace
