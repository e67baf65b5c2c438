// The cache manager: which cache of a device runs the reconnection thread
// as caches come and go over different wires, and walks over the caches.
#include "os_cosmonitorcache.h"
#include "tqv_monitorfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
class MonitorCacheMgr : public MonitorTest
{
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        // Threads that find no family library and sleep until stopped.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 203, "0");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 201, "0");
    }
};

TEST_F(MonitorCacheMgr, TheBestWireRunsTheThreadAndHandsItOn)
{
    struct Step
    {
        const char* szOp;     // "new" or "delete"
        const char* szName;   // the cache's name in this table
        const char* szWire;   // for "new"
        const char* szSerial; // for "new"
        std::set<std::string> setThreads; // the caches with a thread after the step
    };
    struct Case
    {
        const char* szName;
        std::vector<Step> vstep;
    };
    const std::vector<Case> vcase = {
        {"wifi then USB, then the USB cache goes",
         {{"new", "wifi", "wifi", "SN1", {"wifi"}},
          {"new", "usb", "usb", "SN1", {"usb"}},
          {"delete", "usb", "", "", {"wifi"}}}},
        {"the same wire twice: the newer runs it",
         {{"new", "one", "ether", "SN1", {"one"}}, {"new", "two", "ether", "SN1", {"two"}}}},
        {"a worse wire later changes nothing",
         {{"new", "usb", "usb", "SN1", {"usb"}}, {"new", "wifi", "wifi", "SN1", {"usb"}}}},
        {"a network cache with another serial number inherits nothing",
         {{"new", "ether", "ether", "SN1", {"ether"}},
          {"new", "usb", "usb", "SN9", {"usb"}},
          {"delete", "usb", "", "", {}}}},
        {"a network cache with the same serial number inherits",
         {{"new", "ether", "ether", "SN1", {"ether"}},
          {"new", "wifi", "wifi", "SN2", {"ether"}},
          {"new", "usb", "usb", "SN2", {"usb"}},
          {"delete", "usb", "", "", {"wifi"}}}},
        {"a USB cache inherits whatever its serial number",
         {{"new", "usb1", "usb", "SN1", {"usb1"}},
          {"new", "usb2", "usb", "SN2", {"usb2"}},
          {"delete", "usb2", "", "", {"usb1"}}}},
        // (Had the deleted cache run the thread, the wifi cache of its
        // serial number would inherit it.) Among the listed caches of one
        // wire the newest runs it, even when a worse wire comes last.
        {"deleting a cache without a thread starts nothing",
         {{"new", "ether1", "ether", "SN1", {"ether1"}},
          {"new", "ether2", "ether", "SN2", {"ether2"}},
          {"new", "wifi", "wifi", "SN1", {"ether2"}},
          {"delete", "ether1", "", "", {"ether2"}}}},
        {"other ids are another device",
         {{"new", "usb", "usb", "SN1", {"usb"}}, {"new", "other", "usb", "SN1/other", {"usb", "other"}}}},
    };
    for (const Case& c : vcase)
    {
        SCOPED_TRACE(c.szName);
        COsMonitorCacheMgr mgr;
        std::map<std::string, COsMonitorCache*> mapcache;
        for (const Step& step : c.vstep)
        {
            SCOPED_TRACE(std::string(step.szOp) + " " + step.szName);
            if (std::string(step.szOp) == "new")
            {
                std::string strSerial = step.szSerial;
                uint32_t u32Pid = 0x1001;
                if (strSerial.find("/other") != std::string::npos)
                {
                    strSerial = strSerial.substr(0, strSerial.find('/'));
                    u32Pid = 0x2002;
                }
                COsMonitorCache* posmonitorcache =
                    mgr.New(1, 1, Device("nofamily", step.szWire, strSerial, u32Pid).c_str(), "false", "1", "u");
                ASSERT_NE(posmonitorcache, nullptr);
                mapcache[step.szName] = posmonitorcache;
            }
            else
            {
                COsMonitorCache* posmonitorcache = mapcache[step.szName];
                mgr.Delete(&posmonitorcache);
                EXPECT_EQ(posmonitorcache, nullptr);
                mapcache.erase(step.szName);
            }
            std::set<std::string> setThreads;
            for (auto& [strName, posmonitorcache] : mapcache)
            {
                if (posmonitorcache->HasReconnectionThread())
                {
                    setThreads.insert(strName);
                }
            }
            EXPECT_EQ(setThreads, step.setThreads);
        }
    }
}

// A displaced cache's thread is stopped once the list is unlocked: while
// the stop waits for that thread (inside its library, between busy
// replies), walks over the caches go on.
TEST_F(MonitorCacheMgr, WalksGoOnWhileADisplacedThreadStops)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    TqvScopedEnv envScript("TQV_DEVICELIB_SCRIPT", "resourcelock=busy");
    g_poscfg->Set(OS_CFGSECTION_MAIN, 203, "1");
    OsPlatSleepSetDivisorForTest(10); // 100 ms after each busy reply
    COsMonitorCacheMgr mgr;
    COsMonitorCache* posmonitorcacheOld = mgr.New(1, 1, Device("drv", "usb").c_str(), "false", "1", "u");
    ASSERT_NE(posmonitorcacheOld, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Count("resourcelock") >= 1; }));
    std::atomic<bool> blNewDone{false};
    std::thread thread([&] {
        mgr.New(1, 1, Device("drv", "usb").c_str(), "false", "1", "u");
        blNewDone = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return !posmonitorcacheOld->HasReconnectionThread(); }));
    size_t sizetCaches = 0;
    for (COsMonitorCache* p = mgr.GetFirstAndLock("test", __FILE__, __LINE__); p; p = mgr.GetNext())
    {
        ++sizetCaches;
    }
    mgr.Unlock();
    // The old thread's opening has not ended yet: its failure would close
    // the interface.
    EXPECT_EQ(Count("interfaceclose"), 0u) << "the walk waited for the stop";
    EXPECT_FALSE(blNewDone);
    EXPECT_EQ(sizetCaches, 1u) << "the new cache is listed once its predecessor's thread is gone";
    thread.join();
}

TEST_F(MonitorCacheMgr, WalksSeeEveryCacheInOrder)
{
    COsMonitorCacheMgr mgr;
    EXPECT_EQ(mgr.GetFirstAndLock("test", __FILE__, __LINE__), nullptr) << "no list yet";
    mgr.Unlock();
    std::vector<COsMonitorCache*> vposmonitorcache;
    for (const char* szWire : {"usb", "ether", "wifi"})
    {
        vposmonitorcache.push_back(mgr.New(1, 0, Device("nofamily", szWire).c_str(), "false", "1", "u"));
        ASSERT_NE(vposmonitorcache.back(), nullptr);
        EXPECT_FALSE(vposmonitorcache.back()->HasReconnectionThread()) << "no reconnection asked for";
    }
    std::vector<COsMonitorCache*> vposmonitorcacheWalk;
    for (COsMonitorCache* p = mgr.GetFirstAndLock("test", __FILE__, __LINE__); p; p = mgr.GetNext())
    {
        vposmonitorcacheWalk.push_back(p);
    }
    mgr.Unlock();
    EXPECT_EQ(vposmonitorcacheWalk, vposmonitorcache);
    mgr.Delete(&vposmonitorcache[1]);
    vposmonitorcacheWalk.clear();
    for (COsMonitorCache* p = mgr.GetFirstAndLock("test", __FILE__, __LINE__); p; p = mgr.GetNext())
    {
        vposmonitorcacheWalk.push_back(p);
    }
    mgr.Unlock();
    EXPECT_EQ(vposmonitorcacheWalk, (std::vector<COsMonitorCache*>{vposmonitorcache[0], vposmonitorcache[2]}));
    COsMonitorCache* posmonitorcacheNull = nullptr;
    mgr.Delete(&posmonitorcacheNull);
    mgr.Delete(nullptr);
}

TEST_F(MonitorCacheMgr, NoThreadWhenReconnectionIsSwitchedOff)
{
    g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
    COsMonitorCacheMgr mgr;
    COsMonitorCache* posmonitorcache = mgr.New(1, 1, Device("nofamily", "usb").c_str(), "false", "1", "u");
    ASSERT_NE(posmonitorcache, nullptr);
    EXPECT_FALSE(posmonitorcache->HasReconnectionThread());
}
} // namespace
