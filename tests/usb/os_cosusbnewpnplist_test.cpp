// The client's watcher of its family's list files: callbacks on list and
// event changes (and while the service is absent), and the first-device
// change lists of Poll.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"
#include "tqv_child.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// What the owner was told, in order: "null" or the text.
struct Calls
{
    // Taken by both the callback and Take, so the watch may call back on a thread of its own while
    // the test thread collects the calls.
    std::mutex mutex;
    std::vector<std::string> vstr;

    // A static function fits the watcher's plain callback pointer; the user pointer handed back
    // with each call says which Calls object to fill.
    static void Callback(void* a_pvUser, const char* a_szText)
    {
        Calls* pcalls = static_cast<Calls*>(a_pvUser);
        std::lock_guard<std::mutex> lock(pcalls->mutex);
        // A null text is stored as the word "null", because a std::string must not be built from a
        // null pointer.
        pcalls->vstr.push_back(a_szText ? a_szText : "null");
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving the member out leaves it empty, so each Take returns only the calls made since
        // the one before. The steps below rely on that.
        return std::move(vstr);
    }
};

std::string List(const std::vector<std::string>& a_vstrModels)
{
    std::string str = "<devicelist>\r\n";
    for (const std::string& strModel : a_vstrModels)
    {
        // Entries differ in the model alone; vendor, product and serial number are the same for
        // all. When A gives way to B, the model name is therefore the only thing that tells the
        // two devices apart.
        str += "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[" + strModel +
               "]]></model>\r\n\t\t<folder><![CDATA[fam]]></folder>\r\n\t\t<vqscannerservice>true</vqscannerservice>\r\n\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t\t<pid>0x1234</pid>"
               "\r\n\t\t\t<serialnumber><![CDATA[SN]]></serialnumber>\r\n\t\t</usb>\r\n\t</device>\r\n";
    }
    return str + "</devicelist>";
}

// The records of a change list as "model:pnp".
std::vector<std::string> Records(COsDeviceList* a_posdevicelist)
{
    std::vector<std::string> vstr;
    if (!a_posdevicelist)
    {
        return vstr;
    }
    // Takes over the list. The first-element call locks it, so the unlock must follow the loop
    // even when nothing was found, and the delete comes after the unlock. The records are copied
    // into strings before that.
    for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("t", __FILE__, __LINE__); p;
         p = a_posdevicelist->LinkGetNext(p))
    {
        // The number after the colon is 1 for a device that appeared and 2 for one that went, so A
        // replaced by B reads "A:2", "B:1".
        vstr.push_back(std::string(p->szModelName) + ":" + std::to_string(p->lPnp));
    }
    a_posdevicelist->LinkUnlock();
    delete a_posdevicelist;
    return vstr;
}

// The processes the fake process search finds, as "name/flag".
std::vector<std::string> g_vstrRunning;
EOSSTS FakeProcessFind(const char* a_szName, uint8_t a_u8Service)
{
    // std::to_string widens the byte to an int, so flag 1 becomes the digit in
    // "vqscannerservice/1" and not a control character.
    std::string strKey = std::string(a_szName) + "/" + std::to_string(a_u8Service);
    return std::find(g_vstrRunning.begin(), g_vstrRunning.end(), strKey) != g_vstrRunning.end() ? OS_STS_SUCCESS
                                                                                                 : OS_STS_FAILURE;
}

class NewPnpList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The services come first, since the next lines use g_poscfg and ask for the list folder.
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "Fam");
        char szFolder[512] = "";
        OsUsbListsFolder(szFolder, sizeof(szFolder), false, true);
        // The buffer is used twice, first for the folder and then for the marker file, so the
        // folder has to be copied out before the second call overwrites it.
        m_strFolder = szFolder;
        OsUsbListsFile(szFolder, sizeof(szFolder), "online", true, true);
        m_strOnline = szFolder;
        // Files left by an earlier test would count as a present service or an old list. Removing
        // a file that does not exist is no error here.
        std::filesystem::remove(m_strOnline);
        std::filesystem::remove(m_strFolder + "/Fam.pnp.list");
        std::filesystem::remove(m_strFolder + "/Fam.events");
        // Other tests and programs of this machine may run a process of the
        // service's name: which processes run is the fake's to say.
        g_vstrRunning.clear();
        OsUsbSetProcessFindForTest(FakeProcessFind);
    }
    void TearDown() override
    {
        OsUsbSetProcessFindForTest(nullptr);
        OsServicesStop();
    }
    // A process that counts as the running service: a program file of that name.
    std::unique_ptr<TqvChild> StartService()
    {
        // The process search goes by name, so a copy of sleep under the service's process name is
        // enough. It sleeps for 600 seconds, far longer than the test looks for it.
        std::string strProgram = m_tempdir.Join(OS_USB_SERVICEPROCESS);
        std::filesystem::copy_file("/bin/sleep", strProgram, std::filesystem::copy_options::overwrite_existing);
        return std::make_unique<TqvChild>(strProgram, std::vector<std::string>{"600"}, std::vector<std::string>{});
    }
    std::string m_strFolder;
    std::string m_strOnline;
    TqvTempDir m_tempdir;
};

TEST_F(NewPnpList, PathsFollowTheFamily)
{
    COsUsbNewPnpList watcher(nullptr);
    EXPECT_EQ(std::string(watcher.m_szListPath), m_strFolder + "/Fam.pnp.list");
    EXPECT_EQ(std::string(watcher.m_szEventsPath), m_strFolder + "/Fam.events");
    // The family is changed before the second watcher is made, because the paths are checked
    // straight after construction. "../x" would lead out of the list folder, so the path stays
    // empty.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "../x");
    COsUsbNewPnpList watcherBad(nullptr);
    EXPECT_STREQ(watcherBad.m_szListPath, "") << "a family that is no plain name gives no path";
}

TEST_F(NewPnpList, ServicePresenceNeedsTheMarkerAndTheProcess)
{
    struct Case
    {
        const char* szName;
        bool blMarker;
        std::vector<std::string> vstrRunning;
        bool blPresent;
    };
    // Two name and flag pairs count as the service: tarvoquenlyincscanner asked with 1 and
    // vqscannerservice asked with 0. Either will do, but only together with the marker; the last
    // case swaps the flags and must find nothing.
    const Case acase[] = {
        {"nothing", false, {}, false},
        {"the service without its marker", false, {"tarvoquenlyincscanner/1", "vqscannerservice/0"}, false},
        {"a marker without a service", true, {}, false},
        {"the service", true, {"tarvoquenlyincscanner/1"}, true},
        {"the service's process", true, {"vqscannerservice/0"}, true},
        {"names asked the other way round", true, {"tarvoquenlyincscanner/0", "vqscannerservice/1"}, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        if (c.blMarker)
        {
            // The marker is an empty file: that it exists is what counts, not what it holds.
            TqvWriteFile(m_strOnline, "");
        }
        else
        {
            std::filesystem::remove(m_strOnline);
        }
        g_vstrRunning = c.vstrRunning;
        EXPECT_EQ(COsUsbNewPnpList::ServicePresent(), c.blPresent);
    }

    // The real process search finds a program of the service's name.
    OsUsbSetProcessFindForTest(nullptr);
    TqvWriteFile(m_strOnline, "");
    auto pchild = StartService();
    bool blPresent = false;
    // A new process may not be visible under its program's name at once, so the search is repeated
    // up to 200 times, 10 ms apart, about two seconds in all.
    for (int i = 0; i < 200 && !blPresent; ++i)
    {
        blPresent = COsUsbNewPnpList::ServicePresent();
        std::this_thread::sleep_for(std::chrono::milliseconds(blPresent ? 0 : 10));
    }
    EXPECT_TRUE(blPresent);
}

TEST_F(NewPnpList, CheckCallsBackOnChangesAndWhileTheServiceIsAbsent)
{
    COsUsbNewPnpList watcher(nullptr);
    Calls calls;
    // The callback is set directly, without MonitorStart, so Check runs only when the test calls
    // it and the calls of each step can be compared exactly.
    watcher.m_pfnCallback = Calls::Callback;
    watcher.m_pvUser = &calls;
    const std::string strList = m_strFolder + "/Fam.pnp.list";
    const std::string strEvents = m_strFolder + "/Fam.events";
    TqvWriteFile(strList, List({"A"}));

    // No service: every check says read again.
    watcher.Check();
    // Nothing changed between the two checks, so the second "null" comes from the absent service
    // alone. The list is still remembered: the first step below rewrites it alike and expects no
    // call.
    watcher.Check();
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"null", "null"}));

    TqvWriteFile(m_strOnline, "");
    g_vstrRunning = {"vqscannerservice/0"};
    struct Step
    {
        const char* szName;
        const char* szList;   // null: removed
        const char* szEvents; // null: removed
        std::vector<std::string> vstrCalls;
    };
    const std::string strA = List({"A"});
    const std::string strB = List({"B"});
    // Each step is compared with the files the step before left, so their order matters. In "both
    // changed" the list goes from B back to A and the events to 3: the null for the list comes
    // first, then the event text. An event call carries the whole file, not just the added line.
    const Step astep[] = {
        {"same list rewritten", strA.c_str(), nullptr, {}},
        {"list changed", strB.c_str(), nullptr, {"null"}},
        {"first event", strB.c_str(), "<events>1</events>\n", {"<events>1</events>\n"}},
        {"another event line", strB.c_str(), "<events>1</events>\n<events>2</events>\n",
         {"<events>1</events>\n<events>2</events>\n"}},
        {"events rewritten alike", strB.c_str(), "<events>1</events>\n<events>2</events>\n", {}},
        {"both changed", strA.c_str(), "<events>3</events>\n", {"null", "<events>3</events>\n"}},
        {"event file gone", strA.c_str(), nullptr, {"null"}},
        {"list gone", nullptr, nullptr, {"null"}},
    };
    for (const Step& step : astep)
    {
        SCOPED_TRACE(step.szName);
        if (step.szList)
        {
            TqvWriteFile(strList, step.szList);
        }
        else
        {
            std::filesystem::remove(strList);
        }
        if (step.szEvents)
        {
            TqvWriteFile(strEvents, step.szEvents);
        }
        else
        {
            std::filesystem::remove(strEvents);
        }
        watcher.Check();
        EXPECT_EQ(calls.Take(), step.vstrCalls);
    }
}

TEST_F(NewPnpList, FolderWatchRunsTheCheck)
{
    COsUsbNewPnpList watcher(nullptr);
    Calls calls;
    ASSERT_EQ(watcher.MonitorStart(Calls::Callback, &calls), OS_STS_SUCCESS);
    EXPECT_EQ(calls.Take(), (std::vector<std::string>{"null"})) << "checked at once; no service";
    EXPECT_EQ(watcher.MonitorStart(Calls::Callback, &calls), OS_STS_FAILURE);
    // The other family's file is written first, so the watch has had its chance to report it by
    // the time the text of Fam.events arrives.
    TqvWriteFile(m_strFolder + "/other.events", "<events>x</events>");
    TqvWriteFile(m_strFolder + "/Fam.events", "<events>7</events>");
    std::vector<std::string> vstrSeen;
    for (int i = 0; i < 500; ++i)
    {
        std::vector<std::string> vstr = calls.Take();
        // With no service each check also adds a "null", and how many checks run depends on
        // timing. The calls are therefore gathered and searched for the text, for up to 500 rounds
        // of 10 ms.
        vstrSeen.insert(vstrSeen.end(), vstr.begin(), vstr.end());
        if (std::find(vstrSeen.begin(), vstrSeen.end(), "<events>7</events>") != vstrSeen.end())
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(std::find(vstrSeen.begin(), vstrSeen.end(), "<events>7</events>"), vstrSeen.end());
    EXPECT_EQ(std::find(vstrSeen.begin(), vstrSeen.end(), "<events>x</events>"), vstrSeen.end())
        << "another family's file is not this watcher's";
    // The watch holds a pointer to calls, which is declared after the watcher and so destroyed
    // before it. It has to be stopped while calls still exists.
    watcher.MonitorStop();
    EXPECT_EQ(watcher.m_posfileMonitor, nullptr);
}

// Poll compares the first device only; an emptied list reports the one
// device removed, like the other changes.
TEST_F(NewPnpList, PollReportsTheFirstDevicesChange)
{
    COsUsbNewPnpList watcher(nullptr);
    const std::string strList = m_strFolder + "/Fam.pnp.list";
    struct Step
    {
        const char* szName;
        std::string strList; // empty: the file removed
        std::vector<std::string> vstrRecords;
        bool blNull;
    };
    // Each step starts from what the last Poll saw. B followed by B and C gives null, since the
    // first device is still B. A text that cannot be read as a list counts as an emptied one, so C
    // is reported removed.
    const Step astep[] = {
        {"no file", "", {}, true},
        {"a device appears", List({"A"}), {"A:1"}, false},
        {"unchanged", List({"A"}), {}, true},
        {"replaced by another", List({"B"}), {"A:2", "B:1"}, false},
        {"a second device only", List({"B", "C"}), {}, true},
        {"emptied", "<devicelist>\r\n</devicelist>", {"B:2"}, false},
        {"still empty", "<devicelist></devicelist>", {}, true},
        {"back", List({"C"}), {"C:1"}, false},
        {"not a list", "<devicelist><device>", {"C:2"}, false},
    };
    for (const Step& step : astep)
    {
        SCOPED_TRACE(step.szName);
        if (step.strList.empty())
        {
            std::filesystem::remove(strList);
        }
        else
        {
            TqvWriteFile(strList, step.strList);
        }
        COsDeviceList* posdevicelist = watcher.Poll();
        // The pointer is tested before Records deletes the list. No change must give null, not a
        // list without records.
        EXPECT_EQ(posdevicelist == nullptr, step.blNull);
        EXPECT_EQ(Records(posdevicelist), step.vstrRecords);
    }
}
} // namespace
