// The device monitor driven through the device object: the failure values
// without an implementation or a monitor, the logged-in user kept for a
// restart of the monitor, the forwarding of the filter and adapter
// operations, and the walk over a snapshot (locked from the first record to
// the unlock, freed once).
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Installed by SetUp as the host kind, so the tests see the same zero answer on whatever machine
// runs them.
OsUsbHostKind HostNone()
{
    return OsUsbHostKind{0, 0};
}

// The record starts out zeroed, so fields not set here hold no stray bytes. Vendor and product are
// the same for all records; the tests tell them apart by the serial number alone.
OsUsbFind Record(const char* a_szSerial)
{
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = 0x1001;
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_szSerial);
    return osusbfind;
}

class UsbMonitorOps : public TqvMonitorServiceTest
{
protected:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
        // checked here before members such as m_psystem are used.
        if (HasFatalFailure())
        {
            return;
        }
        // The divisor is global and shortens waits to a thousandth. A test that needs a wait in
        // real time has to set it back to 1 itself, as the snapshot walk does.
        OsPlatSleepSetDivisorForTest(1000);
        OsUsbHostKindSetForTest(HostNone);
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        // The discovery monitors and reconnection threads stay off: the
        // service's start is tested, not them.
        g_poscfg->Set(OS_CFGSECTION_MAIN, 126, "0");
        g_poscfg->Set(OS_CFGSECTION_MAIN, 154, "0");
    }
    void TearDown() override
    {
        // The armed flag belongs to the class, not to one list, so a test that ends between start
        // and stop would otherwise pass it on to the next. These settings are undone before the
        // base takes its own fixture down.
        COsDeviceList::SetArmed(false);
        OsUsbHostKindSetForTest(nullptr);
        OsPlatSleepSetDivisorForTest(1);
        TqvMonitorServiceTest::TearDown();
    }
    // The mode decides what there is to test: mode 0 gives an implementation without a monitor,
    // while modes 1 and 3 with a device list, and mode 2 with a filter on disk, give one with a
    // monitor. The other arguments stay null or zero.
    static std::unique_ptr<COsUsb> Make(int32_t a_i32Mode, const char* a_szDeviceList = nullptr)
    {
        return std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, a_i32Mode, a_szDeviceList, "unique",
                                        nullptr, nullptr, 0, nullptr, 0);
    }
    // The scanner service's object over the acme filter.
    std::unique_ptr<COsUsb> Service()
    {
        // The filter goes to disk before the object is made, so it is there from construction on.
        TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
        return Make(2);
    }
    // Empties the monitor's own copy of the user, so that a repeat shows.
    static void ForgetMonitorUser(COsMonitor* a_posmonitor)
    {
        // A terminator in the first byte is enough, since the fields are read as C strings. The
        // copy in COsUsbImpl is left alone, so what the monitor holds after a later MonitorStart
        // can only have come from that start.
        a_posmonitor->m_szLoggedIn[0] = 0;
        a_posmonitor->m_szSessionId[0] = 0;
        a_posmonitor->m_szUserName[0] = 0;
    }
    // The bars keep empty fields visible: a lost session id reads "true||name", and three empty
    // fields read "||".
    static std::string MonitorUser(const COsMonitor* a_posmonitor)
    {
        return std::string(a_posmonitor->m_szLoggedIn) + "|" + a_posmonitor->m_szSessionId + "|" +
               a_posmonitor->m_szUserName;
    }
    // Same form as MonitorUser, but read from the implementation's copy, so the two can be held
    // against the same kind of expected text.
    static std::string SavedUser(const COsUsbImpl* a_posusbimpl)
    {
        return std::string(a_posusbimpl->m_szLoggedIn) + "|" + a_posusbimpl->m_szSessionId + "|" +
               a_posusbimpl->m_szUserName;
    }

};

// Each operation with the value it must answer; true when it did.
struct OpCase
{
    const char* szName;
    // The object is passed in, not captured, so one table serves both the object without an
    // implementation and the one without a monitor.
    std::function<bool(COsUsb*)> fnAnswersFailure;
};

// MonitorStart is left out because its answer differs between the two situations: failure without
// an implementation, success without a monitor. The two void operations have no value to check and
// return true; for them the callers' log checks do the work.
std::vector<OpCase> Operations()
{
    return {
        {"MonitorFilterGet", [](COsUsb* p) { return p->MonitorFilterGet() == nullptr; }},
        {"MonitorFilterSet",
         [](COsUsb* p) { return p->MonitorFilterSet("f", "", nullptr, nullptr, nullptr, nullptr) == OS_STS_FAILURE; }},
        {"MonitorGetSnapshot", [](COsUsb* p) { return p->MonitorGetSnapshot(false, true, 0) == nullptr; }},
        {"MonitorNicsGet", [](COsUsb* p) { return p->MonitorNicsGet() == nullptr; }},
        {"MonitorNicsRevert", [](COsUsb* p) { return !p->MonitorNicsRevert("r", "a"); }},
        {"MonitorNicsScanSsid", [](COsUsb* p) { return !p->MonitorNicsScanSsid("r", "a", nullptr); }},
        {"MonitorNicsSet", [](COsUsb* p) { return !p->MonitorNicsSet("<nics/>", "b"); }},
        {"MonitorStop", [](COsUsb* p) { p->MonitorStop(); return true; }},
        {"MonitorUserChanged", [](COsUsb* p) { p->MonitorUserChanged("true", "1", "name"); return true; }},
    };
}

TEST_F(UsbMonitorOps, WithoutImplementationEachOperationLogsAndAnswersItsFailureValue)
{
    auto posusb = Make(0);
    // Kept aside while the member is null and put back at the end, because the snapshot can only
    // be freed through it.
    COsUsbImpl* posusbimpl = posusb->m_posusbimpl;
    ASSERT_NE(posusbimpl, nullptr);
    posusb->m_posusbimpl = nullptr;
    const std::vector<OpCase> vopcase = Operations();
    for (const OpCase& c : vopcase)
    {
        // A new capture for each operation, so that the count of one belongs to that operation
        // alone.
        TqvLogCapture logcapture;
        EXPECT_TRUE(c.fnAnswersFailure(posusb.get())) << c.szName;
        EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 1u) << c.szName << ": " << logcapture.Text();
    }
    {
        TqvLogCapture logcapture;
        EXPECT_EQ(posusb->MonitorStart(0), OS_STS_FAILURE);
        EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 1u) << logcapture.Text();
    }

    // The walk needs only the snapshot; freeing goes through the implementation.
    COsDeviceList* posdevicelist = new COsDeviceList();
    const OsUsbFind osusbfindA = Record("A");
    ASSERT_TRUE(posdevicelist->LinkCreate(&osusbfindA));
    {
        TqvLogCapture logcapture;
        OsUsbFind* p = posusb->MonitorSnapshotGetFirst("t", __FILE__, __LINE__, posdevicelist);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->szSerialNumber, "A");
        // A is the only record, so the walk ends here. Reaching the end does not release the list;
        // that takes the separate unlock.
        EXPECT_EQ(posusb->MonitorSnapshotGetNext(posdevicelist, p), nullptr);
        posusb->MonitorSnapshotUnlock(posdevicelist);
        // One capture spans the walk and the free, so the absence is checked first: no message up
        // to here, then exactly one from the free.
        EXPECT_FALSE(logcapture.Contains("m_posusbimpl is null...")) << logcapture.Text();
        posusb->MonitorSnapshotFree(&posdevicelist);
        EXPECT_EQ(logcapture.Count("m_posusbimpl is null..."), 1u) << logcapture.Text();
        EXPECT_NE(posdevicelist, nullptr) << "nothing freed without an implementation";
    }
    // With the implementation back, the same call frees the list and sets the caller's pointer to
    // null.
    posusb->m_posusbimpl = posusbimpl;
    posusb->MonitorSnapshotFree(&posdevicelist);
    EXPECT_EQ(posdevicelist, nullptr);
}

TEST_F(UsbMonitorOps, WithoutMonitorStartLogsAndAnswersZeroAndTheRestAnswerTheirFailureValue)
{
    auto posusb = Make(0);
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    ASSERT_EQ(posusb->m_posusbimpl->m_posmonitor, nullptr);
    TqvLogCapture logcapture;
    // Two starts must give two messages, which shows that the message comes with every call and
    // not just the first.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(posusb->MonitorStart(1), OS_STS_SUCCESS);
    }
    EXPECT_EQ(logcapture.Count("m_posmonitor is NULL..."), 2u) << logcapture.Text();
    // Cleared so that the empty text expected below covers the forwarded operations and not the
    // two starts.
    logcapture.Clear();
    for (const OpCase& c : Operations())
    {
        EXPECT_TRUE(c.fnAnswersFailure(posusb.get())) << c.szName;
    }
    EXPECT_EQ(logcapture.Text(), "") << "the forwarders log nothing";
    // The table has just called MonitorUserChanged with "true", "1", "name", so "||" shows that
    // the implementation dropped the user instead of saving it for a later start.
    EXPECT_EQ(SavedUser(posusb->m_posusbimpl), "||") << "nothing is kept without a monitor";
}

// A client of mode 3 watches pnp.list in the common folder. When that
// folder is a plain file the start fails: the host is told (1), and the log
// names the real cause, not a lack of memory. With the folder back the same
// object starts.
TEST_F(UsbMonitorOps, AStartThatFailsAnswersOneWithItsCause)
{
    auto posusb = Make(3, "<devicelist></devicelist>");
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    ASSERT_NE(posusb->m_posusbimpl->m_posmonitor, nullptr);
    const std::string strRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    // Nothing can be opened below a plain file, so plainfile/pnp.list fails to open whatever
    // rights the test runs with.
    const std::string strPlain = m_tempdir.Path() + "/plainfile";
    TqvWriteFile(strPlain, "not a folder");
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, strPlain.c_str());
    {
        TqvLogCapture logcapture;
        EXPECT_EQ(posusb->MonitorStart(0), OS_STS_FAILURE);
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> Open failed...<" + strPlain + "/pnp.list>")) << logcapture.Text();
        EXPECT_FALSE(logcapture.Contains("OsMemNew failed")) << logcapture.Text();
    }
    // The same object is started again, so the failed start must not have left anything behind
    // that blocks a later one.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, strRoot.c_str());
    EXPECT_EQ(posusb->MonitorStart(0), OS_STS_SUCCESS);
    EXPECT_NE(posusb->m_posusbimpl->m_posmonitor->m_posusbpnplistWatch, nullptr);
    posusb->MonitorStop();
}

// The saved and monitor texts are listed separately because they differ when a text does not fit:
// the object then drops the whole user, the monitor just the text that was too long.
struct UserCase
{
    const char* szName;
    const char* szLoggedIn;
    const char* szSessionId;
    const char* szUserName;
    const char* szSaved;   // what the object keeps
    const char* szMonitor; // what the monitor was handed and keeps itself
    bool blRepeated;       // a later start hands the kept values again
};

TEST_F(UsbMonitorOps, TheLastUserIsKeptAndRepeatedByAStartOnlyWhenLoggedIn)
{
    // Both strings are longer than their fields accept. They must outlive the table below, which
    // holds only their c_str() pointers.
    const std::string strSession16(16, '7');
    const std::string strName256(256, 'n');
    const UserCase auc[] = {
        {"logged in", "true", "1", "name", "true|1|name", "true|1|name", true},
        {"any other state is false", "yes", "2", "other", "false|2|other", "false|2|other", false},
        {"the state is compared exactly", "TRUE", "3", "x", "false|3|x", "false|3|x", false},
        {"missing texts", nullptr, nullptr, nullptr, "false||", "false||", false},
        {"a session id that does not fit", "true", strSession16.c_str(), "name", "false||", "true||name", false},
        {"a user name that does not fit", "true", "4", strName256.c_str(), "false||", "true|4|", false},
    };
    for (const UserCase& c : auc)
    {
        auto posusb = Make(1, "<devicelist></devicelist>");
        ASSERT_NE(posusb->m_posusbimpl, nullptr);
        COsMonitor* posmonitor = posusb->m_posusbimpl->m_posmonitor;
        ASSERT_NE(posmonitor, nullptr);
        // A user that was logged in before, so that every change must replace it.
        posusb->MonitorUserChanged("true", "9", "before");
        // This call must replace the earlier user completely. With three null texts the saved user
        // becomes "false||"; any leftover would show as part of "true|9|before".
        posusb->MonitorUserChanged(c.szLoggedIn, c.szSessionId, c.szUserName);
        EXPECT_EQ(SavedUser(posusb->m_posusbimpl), c.szSaved) << c.szName;
        EXPECT_EQ(MonitorUser(posmonitor), c.szMonitor) << c.szName;

        // Without this the monitor would still hold the texts from the call above, and a repeat by
        // the start could not be told from them.
        ForgetMonitorUser(posmonitor);
        EXPECT_EQ(posusb->MonitorStart(0), OS_STS_SUCCESS) << c.szName;
        // For "true|1|name" the start brings the user back. For "false|2|other" nothing is handed
        // over and the emptied monitor stays at "||". The session id that is too long also ends at
        // "||", because the object had saved "false||" although the monitor itself had kept
        // "true||name".
        EXPECT_EQ(MonitorUser(posmonitor), c.blRepeated ? c.szSaved : "||") << c.szName;
    }
}

TEST_F(UsbMonitorOps, AServiceStoppedAndStartedAgainLearnsTheUserEachTime)
{
    auto posusb = Service();
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    COsMonitor* posmonitor = posusb->m_posusbimpl->m_posmonitor;
    ASSERT_NE(posmonitor, nullptr);
    ASSERT_NE(posmonitor->m_posmonitoronline, nullptr);

    posusb->MonitorUserChanged("true", "1", "name"); // before any start
    for (int i = 0; i < 2; ++i)
    {
        // Emptied before each start, so the second round shows that the saved user survives a stop
        // and is handed over again, not just once.
        ForgetMonitorUser(posmonitor);
        EXPECT_EQ(posusb->MonitorStart(0), OS_STS_SUCCESS) << "start " << i;
        EXPECT_EQ(MonitorUser(posmonitor), "true|1|name") << "start " << i;
        EXPECT_TRUE(posmonitor->m_posmonitoronline->IsOnline()) << "start " << i;
        EXPECT_TRUE(COsDeviceList::IsArmed()) << "start " << i;
        posusb->MonitorStop();
        // The second stop finds the monitor already stopped and must change nothing.
        posusb->MonitorStop();
        EXPECT_FALSE(posmonitor->m_posmonitoronline->IsOnline()) << "stop " << i;
        EXPECT_FALSE(COsDeviceList::IsArmed()) << "stop " << i;
        // The pointer taken at the top is used again in the next round, which relies on stop
        // keeping the monitor object.
        EXPECT_EQ(posusb->m_posusbimpl->m_posmonitor, posmonitor) << "the monitor stays until destruction";
    }
}

TEST_F(UsbMonitorOps, TheFilterAndAdapterOperationsReachTheMonitor)
{
    // The configured name matches both the file name acme.filter and the folder listed inside it.
    // MonitorFilterGet is expected to answer with that file's text unchanged.
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, "acme");
    const std::string strFilter = "<devicelist>\n\t<device><folder><![CDATA[acme]]></folder></device>\n</devicelist>\n";
    TqvWriteFile(m_strFilters + "/acme.filter", strFilter);
    auto posusb = Make(1, "<devicelist></devicelist>");
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    ASSERT_NE(posusb->m_posusbimpl->m_posmonitor, nullptr);

    const char* szFilter = posusb->MonitorFilterGet();
    ASSERT_NE(szFilter, nullptr);
    EXPECT_EQ(szFilter, std::string(posusb->m_posusbimpl->m_posmonitor->m_szFilterText)) << "held by the monitor";
    EXPECT_EQ(std::string(szFilter), strFilter);

    // The filter setting is the monitor's (its own suite covers its roads):
    // the call reaches it.
    {
        TqvLogCapture logcapture(1);
        // The return value is left unchecked; the entry message in the log is the proof that the
        // call arrived.
        posusb->MonitorFilterSet("", "", nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(logcapture.Contains("usbpnp>>> COsMonitor::FilterSet")) << logcapture.Text();
    }

    // A client with a fixed filter writes its adapter requests for the service.
    const std::string strRevert = m_tempdir.Join("revert.xml");
    // The first argument is the path of the request file. The revert request has no varying part,
    // so its whole text is compared.
    EXPECT_TRUE(posusb->MonitorNicsRevert(strRevert.c_str(), "arg"));
    EXPECT_EQ(TqvReadFile(strRevert), "<net>\n\t<revert>true</revert>\n</net>");
    const std::string strScan = m_tempdir.Join("scan.xml");
    EXPECT_TRUE(posusb->MonitorNicsScanSsid(strScan.c_str(), "a", nullptr));
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. The timestamp value that follows changes from run to run and is left out.
    EXPECT_EQ(TqvReadFile(strScan).rfind("<net>\r\n\t<scanssid>true</scanssid>\r\n\t<timestamp>", 0), 0u);
    TqvLogCapture logcapture;
    // Unlike revert and scan, setting the adapters is refused in this mode.
    EXPECT_FALSE(posusb->MonitorNicsSet("<nics/>", "b"));
    EXPECT_TRUE(logcapture.Contains("not valid for this mode...1")) << logcapture.Text();
    EXPECT_EQ(posusb->MonitorNicsGet(), nullptr) << "the service is not online";
}

TEST_F(UsbMonitorOps, ASnapshotIsLockedFromItsFirstRecordToItsUnlockAndFreedOnce)
{
    auto posusb = Service();
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    COsMonitor* posmonitor = posusb->m_posusbimpl->m_posmonitor;
    ASSERT_NE(posmonitor, nullptr);
    for (const char* sz : {"A", "B", "C"})
    {
        // The records go straight into the monitor's cache, so the snapshot has known contents
        // without a start or a real device.
        const OsUsbFind osusbfind = Record(sz);
        ASSERT_TRUE(posmonitor->m_posdevicelistCache->LinkCreate(&osusbfind));
    }
    COsDeviceList* posdevicelist = posusb->MonitorGetSnapshot(false, true, 0);
    ASSERT_NE(posdevicelist, nullptr);
    ASSERT_NE(posdevicelist, posmonitor->m_posdevicelistCache) << "a copy the caller owns";

    std::string strWalk;
    std::atomic<bool> blOtherIn{false};
    std::thread thread;
    // MonitorSnapshotGetFirst takes the lock for the whole walk. MonitorSnapshotGetNext moves on
    // under that lock, and the null that ends the loop leaves it held.
    for (OsUsbFind* p = posusb->MonitorSnapshotGetFirst("walk", __FILE__, __LINE__, posdevicelist); p;
         p = posusb->MonitorSnapshotGetNext(posdevicelist, p))
    {
        strWalk += p->szSerialNumber;
        // The thread is started once, at the first record, when the lock is already held. Started
        // before the loop, it could take the lock first and prove nothing.
        if (!thread.joinable())
        {
            // Another user of the list waits for the unlock.
            thread = std::thread([&] {
                posdevicelist->LinkGetFirstAndLock("other", __FILE__, __LINE__);
                blOtherIn = true;
                posdevicelist->LinkUnlock();
            });
        }
    }
    // Under the fixture's divisor the 100 ms would shrink to a tenth of a millisecond, too short
    // for the other thread to show that it got in.
    OsPlatSleepSetDivisorForTest(1);
    OsPlatSleepMs(100);
    EXPECT_FALSE(blOtherIn.load()) << "the list stays locked until the unlock";
    // The unlock has to come before the join: the thread is waiting for this lock, and joining
    // first would wait for it forever.
    posusb->MonitorSnapshotUnlock(posdevicelist);
    thread.join();
    EXPECT_TRUE(blOtherIn.load());
    EXPECT_EQ(strWalk, "ABC");

    TqvLogCapture logcapture(1);
    char szDeleted[128];
    // The address is written down before the free, because the pointer is null afterwards.
    std::snprintf(szDeleted, sizeof(szDeleted), "mem>>> addr:%p delete-object", static_cast<void*>(posdevicelist));
    COsDeviceList** pposdevicelist = &posdevicelist;
    posusb->MonitorSnapshotFree(pposdevicelist);
    EXPECT_EQ(posdevicelist, nullptr);
    // The second call finds a null list and the third a null address. Both must do nothing, so the
    // delete message for this address appears exactly once.
    posusb->MonitorSnapshotFree(pposdevicelist);
    posusb->MonitorSnapshotFree(nullptr);
    EXPECT_EQ(logcapture.Count(szDeleted), 1u) << logcapture.Text();
}

TEST_F(UsbMonitorOps, TheWalkRefusesWhatItIsNotGiven)
{
    auto posusb = Make(0);
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    COsDeviceList devicelist;
    const OsUsbFind osusbfindA = Record("A");
    ASSERT_TRUE(devicelist.LinkCreate(&osusbfindA));
    // A valid record is needed for the cases with a null list. The lock is released at once so
    // that the list is free again for the check at the end; the record still belongs to the list.
    OsUsbFind* posusbfind = devicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__);
    devicelist.LinkUnlock();
    ASSERT_NE(posusbfind, nullptr);

    // The shell cases go through COsUsb, the others call the static functions of COsUsbImpl
    // directly. The expected text tells which layer refused: a null list is stopped in COsUsb with
    // "m_posusbimpl is null...", even though the implementation exists here, while a null record
    // with a valid list is answered with "argument is null...".
    struct NullCase
    {
        const char* szName;
        // The functions capture locals by reference, so the table must not outlive this test.
        std::function<bool()> fnAnswersNull;
        const char* szLog;
    };
    COsUsb* p = posusb.get();
    const NullCase anc[] = {
        {"shell first", [&] { return !p->MonitorSnapshotGetFirst("t", __FILE__, __LINE__, nullptr); },
         "m_posusbimpl is null..."},
        {"shell next", [&] { return !p->MonitorSnapshotGetNext(nullptr, posusbfind); }, "m_posusbimpl is null..."},
        {"shell next without record", [&] { return !p->MonitorSnapshotGetNext(&devicelist, nullptr); },
         "argument is null..."},
        {"shell unlock", [&] { p->MonitorSnapshotUnlock(nullptr); return true; }, "m_posusbimpl is null..."},
        {"first", [&] { return !COsUsbImpl::MonitorSnapshotGetFirst("t", __FILE__, __LINE__, nullptr); },
         "argument is null..."},
        {"next", [&] { return !COsUsbImpl::MonitorSnapshotGetNext(nullptr, posusbfind); }, "argument is null..."},
        {"unlock", [&] { COsUsbImpl::MonitorSnapshotUnlock(nullptr); return true; }, "argument is null..."},
    };
    for (const NullCase& c : anc)
    {
        TqvLogCapture logcapture;
        EXPECT_TRUE(c.fnAnswersNull()) << c.szName;
        EXPECT_EQ(logcapture.Count(c.szLog), 1u) << c.szName << ": " << logcapture.Text();
    }

    // A snapshot without its list yields nothing and is not locked.
    COsLnk* poslnk = devicelist.m_poslnk;
    devicelist.m_poslnk = nullptr;
    EXPECT_EQ(p->MonitorSnapshotGetFirst("t", __FILE__, __LINE__, &devicelist), nullptr);
    // Put back before the other thread uses the list and before the list is destroyed, since both
    // need it.
    devicelist.m_poslnk = poslnk;
    // A plain bool is enough because it is read only after the join. The walk test reads its flag
    // while the thread may still be running and therefore needs an atomic.
    bool blFree = false;
    std::thread thread([&] {
        devicelist.LinkGetFirstAndLock("other", __FILE__, __LINE__);
        blFree = true;
        devicelist.LinkUnlock();
    });
    // If the refused call had kept the lock, the thread would still be waiting for it and the join
    // would not return.
    thread.join();
    EXPECT_TRUE(blFree);
}
} // namespace
