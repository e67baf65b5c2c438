// Units outside the file layer that open, list or remove files of the open
// tree themselves: with a folder on the way swapped by another user for a
// link to a folder of theirs, nothing is made, read or removed there and the
// call fails as it does for any folder it cannot use.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosmonitorevents.h"
#include "os_cosringbuffer.h"
#include "os_cossocketshm.h"
#include "os_cossync.h"
#include "os_cosusbhttp.h"
#include "os_cosusbremote.h"
#include "os_platsharedfile.h"
#include "os_platsync.h"
#include "tqv_logcapture.h"
#include "tqv_runas.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kVid = 0x04b8;
constexpr uint32_t kPid = 0x0142;
constexpr int32_t kPipeBulkIn = 1;

// A name of this test process, so that parallel tests never meet in the
// machine-wide folder of named objects.
std::string Unique(const char* a_szWhat)
{
    return std::string("linkroad") + a_szWhat + std::to_string(getpid());
}

// A ring file as its creator leaves it: version 1, a total that fits the
// file, and the creator's process id in the user area.
std::string StaleRing(uint64_t a_u64Pid)
{
    std::string str(4096, '\0');
    str[0] = 1;
    str[1] = 1;
    int32_t i32Total = static_cast<int32_t>(str.size());
    std::memcpy(&str[2], &i32Total, sizeof(i32Total));
    std::memcpy(&str[OS_RINGBUFFER_USERAREAOFFSET], &a_u64Pid, sizeof(a_u64Pid));
    return str;
}

// The smallest BMP picture (one white pixel): a kind the picture road converts.
std::string OnePixelBmp()
{
    const unsigned char ab[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0xff, 0xff, 0xff, 0};
    return std::string(reinterpret_cast<const char*>(ab), sizeof(ab));
}

// The services started over a scratch tree as the company folder looks
// (TqvSwapTree): "open" writable by every user, "theirs" another user's.
class OpenFolderRoads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
        {
            GTEST_SKIP() << "needs root to let another user swap a folder for a link";
        }
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        ASSERT_NE(g_poscfg, nullptr);
    }
    void TearDown() override { OsServicesStop(); }

    std::string Join(const std::string& a_strName) const { return m_tree.Join(a_strName); }
    // The configuration keeps the text it is given: these live as long as the test.
    void SetCommon() { g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, m_strCommon.c_str()); }
    void SetLog() { g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, m_strLog.c_str()); }

    TqvSwapTree m_tree;
    TqvScopedEnv m_env{"TQV_APPDATADIR", Join("appdata").c_str()};
    const std::string m_strCommon = Join("open/common");
    const std::string m_strLog = Join("open/log");
};

TEST_F(OpenFolderRoads, AFolderSwappedForALinkLeadsNowhere)
{
    struct Road
    {
        const char* szWhat;
        // The folder below "open" that the other user swaps for the link.
        const char* szSwapped;
        // What the other user's folder holds before (root's files, as they
        // would be in a folder the link names): name and content.
        std::vector<std::pair<std::string, std::string>> vplant;
        // Runs the road with "open"'s path and the log: true when it gave
        // the failure it gives for a folder it cannot use.
        std::function<bool(const std::string&, const TqvLogCapture&)> fnRefused;
    };
    const std::string strGroup = Unique("group");
    const std::string strSerial = Unique("sn");
    char szShared[1024] = "";
    const Road aroad[] = {
        {"event group block", "common", {},
         [&](const std::string&, const TqvLogCapture& a_capture) {
             SetCommon();
             COsSync ossync;
             return ossync.EventCreate(Unique("member").c_str(), strGroup.c_str(), 0) == OS_STS_FAILURE &&
                    a_capture.Contains("sync>>> OsMemSharedAlloc failed...");
         }},
        {"ring file", "socket", {},
         [](const std::string& a_strOpen, const TqvLogCapture& a_capture) {
             COsRingBuffer osringbuffer;
             return osringbuffer.Create((a_strOpen + "/socket/r.socket").c_str(), true, 64) == OS_STS_FAILURE &&
                    a_capture.Contains("unable to create the memory...<" + a_strOpen + "/socket/r.socket>");
         }},
        {"stale ring sweep", "socket", {{"old.socket", StaleRing(2147483000u)}},
         [](const std::string& a_strOpen, const TqvLogCapture& a_capture) {
             return OsSocketShmSweepStale((a_strOpen + "/socket").c_str()) == 0 &&
                    !a_capture.Contains("sock>>> removed the stale ring");
         }},
        {"hand-over file made", "common", {},
         [&](const std::string&, const TqvLogCapture& a_capture) {
             SetCommon();
             OsUsbRemoteSharedPath(szShared, sizeof(szShared), kVid, kPid, strSerial.c_str(), kPipeBulkIn);
             COsUsbRemote osusbremote;
             const char achData[] = "data";
             return osusbremote.Control(kVid, kPid, strSerial.c_str(), kPipeBulkIn, OS_USBREMOTECONTROL_ALTERNATE,
                                        sizeof(achData), achData, false) == OS_STS_FAILURE &&
                    a_capture.Contains(std::string("usb>>> OsMemSharedAlloc failed...<") + szShared + ">");
         }},
        {"hand-over file read", "common", {{"hand-over", "planted"}},
         [&](const std::string&, const TqvLogCapture& a_capture) {
             SetCommon();
             char szName[256];
             OsPlatSync osplatsync;
             bool blExisted = false;
             if (!OsUsbRemoteObjectName(szName, sizeof(szName), kVid, kPid, strSerial.c_str(), kPipeBulkIn,
                                        "alternate_event") ||
                 OsPlatSyncCreateNamed(&osplatsync, OS_PLATSYNC_EVENT, szName, 0660, &blExisted) != OS_PLATSYNC_OK)
             {
                 return false;
             }
             OsPlatSyncEventSet(&osplatsync);
             uint8_t abBuffer[64];
             uint32_t u32Received = 0;
             bool blLost = false;
             EOSSTS eossts = OsUsbAlternateTake(kVid, kPid, strSerial.c_str(), kPipeBulkIn, abBuffer,
                                                sizeof(abBuffer), &u32Received, nullptr, &blLost);
             OsPlatSyncClose(&osplatsync);
             return eossts == OS_STS_FAILURE && u32Received == 0 &&
                    a_capture.Contains("usb>>> OsMemSharedAlloc failed...<");
         }},
        {"user picture", "log", {},
         [this](const std::string&, const TqvLogCapture& a_capture) {
             SetLog();
             char szResult[OS_PATH_SIZE];
             return !OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, Join("picture.bmp").c_str()) &&
                    a_capture.Contains("CreateStream failed...80004005 <" + Join("picture.bmp") + ">");
         }},
        {"PCID file", "filters", {{"pcid.txt", "not a GUID"}},
         [](const std::string& a_strOpen, const TqvLogCapture& a_capture) {
             char szPcid[64] = "";
             return !OsUsbHttpPcid((a_strOpen + "/filters").c_str(), szPcid, sizeof(szPcid)) &&
                    a_capture.Contains("OsFileWriteFile failed...<" + a_strOpen + "/filters/pcid.txt>");
         }},
        {"events scan", "lists", {{"acme.events", "{\"program\":\"/bin/true\"}"}},
         [](const std::string& a_strOpen, const TqvLogCapture& a_capture) {
             COsMonitorEvents osmonitorevents;
             return osmonitorevents.Scan((a_strOpen + "/lists").c_str(), (a_strOpen + "/filters").c_str()) == 0 &&
                    !a_capture.Contains("events>>>");
         }},
    };
    TqvWriteFile(Join("picture.bmp"), OnePixelBmp());
    for (const Road& road : aroad)
    {
        SCOPED_TRACE(road.szWhat);
        const std::string& strOpen = m_tree.Open();
        const std::string strLink = strOpen + "/" + road.szSwapped;
        const std::string& strTheirs = m_tree.Theirs();
        for (const std::string& strEntry : TqvListTree(strTheirs))
        {
            std::filesystem::remove_all(strTheirs + "/" + strEntry);
        }
        for (const auto& plant : road.vplant)
        {
            // The hand-over file carries the name the road asks for.
            std::string strName = plant.first;
            if (strName == "hand-over")
            {
                SetCommon();
                ASSERT_TRUE(OsUsbRemoteSharedPath(szShared, sizeof(szShared), kVid, kPid, strSerial.c_str(),
                                                  kPipeBulkIn));
                strName = std::strrchr(szShared, '/') + 1;
                OsPlatSharedFile osplatsharedfile;
                ASSERT_TRUE(OsPlatSharedFileCreate(&osplatsharedfile, AT_FDCWD, (strTheirs + "/" + strName).c_str(),
                                                   200, 0660));
                OsPlatSharedFileClose(&osplatsharedfile, -1, nullptr);
                continue;
            }
            TqvWriteFile(strTheirs + "/" + strName, plant.second);
            chmod((strTheirs + "/" + strName).c_str(), 0644);
        }
        ASSERT_TRUE(m_tree.SwapForLink(road.szSwapped));
        const std::vector<std::string> vstrBefore = TqvListTree(strTheirs);

        TqvLogCapture capture;
        EXPECT_TRUE(road.fnRefused(strOpen, capture)) << capture.Text();
        EXPECT_TRUE(capture.Contains("link refused in an open folder...")) << capture.Text();
        EXPECT_EQ(TqvListTree(strTheirs), vstrBefore) << "nothing made or removed in the link's target";
        for (const auto& plant : road.vplant)
        {
            if (plant.first != "hand-over")
            {
                EXPECT_EQ(TqvReadFile(strTheirs + "/" + plant.first), plant.second);
            }
        }
        struct stat st = {};
        EXPECT_EQ(lstat(strLink.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";
    }
}

// The same roads through a real folder in that place: the planted files are
// what each road would act on, so the refusals above are the links' doing.
TEST_F(OpenFolderRoads, ARealFolderInThatPlaceIsUsed)
{
    ASSERT_EQ(mkdir(Join("open/socket").c_str(), 0777), 0);
    TqvWriteFile(Join("open/socket/old.socket"), StaleRing(2147483000u));
    EXPECT_EQ(OsSocketShmSweepStale(Join("open/socket").c_str()), 1);
    EXPECT_FALSE(OsFileExists(Join("open/socket/old.socket").c_str()));

    COsRingBuffer osringbuffer;
    EXPECT_EQ(osringbuffer.Create(Join("open/socket/r.socket").c_str(), true, 64), OS_STS_SUCCESS);

    ASSERT_EQ(mkdir(Join("open/filters").c_str(), 0777), 0);
    TqvWriteFile(Join("open/filters/pcid.txt"), "not a GUID");
    char szPcid[64] = "";
    EXPECT_TRUE(OsUsbHttpPcid(Join("open/filters").c_str(), szPcid, sizeof(szPcid)));
    EXPECT_EQ(TqvReadFile(Join("open/filters/pcid.txt")), szPcid) << "the bad PCID replaced";

    ASSERT_EQ(mkdir(Join("open/log").c_str(), 0777), 0);
    SetLog();
    TqvWriteFile(Join("picture.bmp"), OnePixelBmp());
    char szResult[OS_PATH_SIZE];
    EXPECT_TRUE(OsUsbUserImageToPng(szResult, sizeof(szResult), 64, 64, Join("picture.bmp").c_str()));
    EXPECT_TRUE(OsFileExists(Join("open/log/user.png").c_str()));

    ASSERT_EQ(mkdir(Join("open/common").c_str(), 0777), 0);
    SetCommon();
    COsSync ossync;
    const std::string strGroup = Unique("group");
    ASSERT_EQ(ossync.EventCreate(Unique("member").c_str(), strGroup.c_str(), 0), OS_STS_SUCCESS);
    EXPECT_TRUE(OsFileExists(Join("open/common/" + strGroup).c_str()));
    ossync.EventClose();
    EXPECT_FALSE(OsFileExists(Join("open/common/" + strGroup).c_str())) << "the last member removes the block";
}
} // namespace
