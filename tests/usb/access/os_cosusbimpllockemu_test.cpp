// The device lock of the device object against a lock-capable emulated
// scanner (tests/support/tqv_usbemu.h, lock pipes 0x04 and 0x84): the
// resourcelock and resourceunlock texts travel the real USB layer and
// libusb, and the scanner's own lock answers them; then two processes
// contend for the one scanner, the lock file deciding between them and the
// scanner granting its lock to each in turn. The lock pipes are opened by
// the tests themselves through the USB layer into the record's per-pipe
// fields, as an open leaves them.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_platclock.h"
#include "os_platusb.h"
#include "os_platusbevent.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"
#include "tqv_usbemulock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint16_t kVid = 0x04a9;
constexpr uint16_t kPid = 0x1905;
const char s_szSerial[] = "LOCK1";

// A device object whose chosen device is the record: the connected USB
// scanner kVid:kPid s_szSerial.
std::unique_ptr<COsUsb> MakeObject(OsUsbInfo* a_posusbinfo)
{
    *a_posusbinfo = OsUsbInfo();
    a_posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_USB;
    a_posusbinfo->osusbfind.lVid = kVid;
    a_posusbinfo->osusbfind.lPid = kPid;
    std::strcpy(a_posusbinfo->osusbfind.szSerialNumber, s_szSerial);
    a_posusbinfo->osusbfind.eosusbconnection = 1;
    auto posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique", nullptr,
                                           nullptr, 0, nullptr, 0);
    if (posusb->m_posusbimpl)
    {
        posusb->m_posusbimpl->m_posusbinfo = a_posusbinfo;
        posusb->m_posusbimpl->m_lDeviceLockInterval = 50;
    }
    return posusb;
}

// The lock pipes of a scanner opened into the record, each with its
// completion and cancel events.
class LockPipes
{
public:
    eosplatusb Open(COsUsbImpl* a_pimpl, const std::string& a_strOut, const std::string& a_strIn)
    {
        eosplatusb eosplatusbResult = OpenOne(a_pimpl, OS_USBPIPE_LOCKOUT, a_strOut);
        if (eosplatusbResult == OS_PLATUSB_OK)
        {
            eosplatusbResult = OpenOne(a_pimpl, OS_USBPIPE_LOCKIN, a_strIn);
        }
        if (eosplatusbResult != OS_PLATUSB_OK)
        {
            Close(a_pimpl);
        }
        return eosplatusbResult;
    }
    void Close(COsUsbImpl* a_pimpl)
    {
        for (int32_t i32Pipe : {OS_USBPIPE_LOCKOUT, OS_USBPIPE_LOCKIN})
        {
            a_pimpl->m_posusbinfo->ahPipe[i32Pipe] = nullptr;
            a_pimpl->m_posusbinfo->aoverlapped[i32Pipe] = nullptr;
            a_pimpl->m_posusbinfo->ahCancelEvent[i32Pipe] = nullptr;
        }
        m_vpfile.clear();
        m_vpevent.clear();
    }

private:
    eosplatusb OpenOne(COsUsbImpl* a_pimpl, int32_t a_i32Pipe, const std::string& a_strName)
    {
        m_vpfile.push_back(std::make_unique<COsPlatUsbFile>());
        const eosplatusb eosplatusbResult = m_vpfile.back()->Open(a_strName.c_str());
        if (eosplatusbResult != OS_PLATUSB_OK)
        {
            return eosplatusbResult;
        }
        OsUsbInfo* posusbinfo = a_pimpl->m_posusbinfo;
        posusbinfo->ahPipe[a_i32Pipe] = m_vpfile.back().get();
        posusbinfo->aoverlapped[a_i32Pipe] = NewEvent();
        posusbinfo->ahCancelEvent[a_i32Pipe] = NewEvent();
        a_pimpl->m_osusbopen.aosusbopenpipe[a_i32Pipe].eosusbpipe = a_i32Pipe;
        a_pimpl->m_aulSocketTimeout[a_i32Pipe] = 5000;
        return OS_PLATUSB_OK;
    }
    COsPlatUsbEvent* NewEvent()
    {
        m_vpevent.push_back(std::make_unique<COsPlatUsbEvent>());
        EXPECT_TRUE(m_vpevent.back()->CreateLocal());
        return m_vpevent.back().get();
    }

    std::vector<std::unique_ptr<COsPlatUsbFile>> m_vpfile;
    std::vector<std::unique_ptr<COsPlatUsbEvent>> m_vpevent;
};

// The files of the lock pipes of the scanner.
std::pair<std::string, std::string> LockPipeNames(TqvUsbEmuScanner* a_pscanner)
{
    return {a_pscanner->FileName(a_pscanner->Pipe(0x04)), a_pscanner->FileName(a_pscanner->Pipe(0x84))};
}

// Opens the pipes, retrying for a while when another process still holds
// the scanner's interface (it lets go when its last file closes).
eosplatusb OpenWhenFree(LockPipes* a_plockpipes, COsUsbImpl* a_pimpl, const std::pair<std::string, std::string>& a_pair)
{
    const auto tp = std::chrono::steady_clock::now();
    eosplatusb eosplatusbResult = OS_PLATUSB_BUSY;
    while (eosplatusbResult == OS_PLATUSB_BUSY && TqvMsSince(tp) < 5000)
    {
        eosplatusbResult = a_plockpipes->Open(a_pimpl, a_pair.first, a_pair.second);
        if (eosplatusbResult == OS_PLATUSB_BUSY)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return eosplatusbResult;
}

// The lock file's folder (and the log folder) below the root; the
// configuration keeps the texts it is given, so they live on here.
void SetFolders(const std::string& a_strRoot)
{
    static std::string s_strRoot;
    static std::string s_strCommon;
    s_strRoot = a_strRoot;
    s_strCommon = a_strRoot + "/common";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, s_strCommon.c_str());
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, s_strRoot.c_str());
}

class UsbEmuDeviceLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        TqvUsbEmuSpec spec = TqvUsbEmuStillImage(s_szSerial, kPid);
        spec.blLockPipes = true;
        m_pscanner = m_pbench->Plug(spec);
        ASSERT_NE(m_pscanner->LockSide(), nullptr);
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        SetFolders(m_tempdir.Path());
        m_posusb = MakeObject(&m_osusbinfo);
        ASSERT_NE(m_posusb->m_posusbimpl, nullptr);
    }
    void TearDown() override
    {
        if (m_posusb && m_posusb->m_posusbimpl)
        {
            Impl().DeviceUnlock(1, 0);
            m_lockpipes.Close(&Impl());
            Impl().m_posusbinfo = nullptr;
        }
        m_posusb.reset();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
        m_pbench.reset();
    }
    COsUsbImpl& Impl() { return *m_posusb->m_posusbimpl; }
    EOSSTS Lock(int32_t a_lTimeout) { return Impl().DeviceLock(a_lTimeout, "Test", 0, 0, 0, nullptr, nullptr, 0); }
    TqvUsbEmuLockSide::Counts Scanner() { return m_pscanner->LockSide()->Snapshot(); }
    // Whether another holder can take byte 0 of the lock file right now.
    bool RegionFree()
    {
        const std::string strPath = m_tempdir.Join("common/usb04a91905LOCK1.lock");
        COsFile osfile;
        if (osfile.Open(strPath.c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) !=
            OS_STS_SUCCESS)
        {
            ADD_FAILURE() << "cannot open " << strPath;
            return false;
        }
        return osfile.TryLock(0, 1) == OS_STS_SUCCESS;
    }

    TqvTempDir m_tempdir;
    std::unique_ptr<TqvUsbBench> m_pbench;
    TqvUsbEmuScanner* m_pscanner = nullptr;
    OsUsbInfo m_osusbinfo{};
    std::unique_ptr<COsUsb> m_posusb;
    LockPipes m_lockpipes;
};

// Each answer of the scanner over its lock pipes, and what the lock makes of
// it: the result, the requests sent, and on success the lock id the scanner
// granted, which the unlock hands back so that the scanner is free again.
TEST_F(UsbEmuDeviceLock, EveryAnswerOverTheLockPipesHasItsResult)
{
    OsPlatSleepSetDivisorForTest(1000); // the 1 s pauses between attempts
    const auto names = LockPipeNames(m_pscanner);
    ASSERT_EQ(m_lockpipes.Open(&Impl(), names.first, names.second), OS_PLATUSB_OK);
    struct Case
    {
        const char* szName;
        std::vector<std::string> vstrScript;
        EOSSTS eosstsExpected;
        size_t sizetRequests;
        const char* szLog;
    };
    const Case acase[] = {
        {"granted", {}, OS_STS_SUCCESS, 1, nullptr},
        {"busy twice, then granted", {"busy", "busy"}, OS_STS_SUCCESS, 3, "busy...(1 > 0)"},
        {"busy three times", {"busy", "busy", "busy"}, OS_STS_BUSY, 3, "scanner reports busy...(ref=0)...4"},
        {"waking below its bound, then granted", {"waking 2 0"}, OS_STS_SUCCESS, 2, "waking...<2> <0>"},
        {"waking at its bound", {"waking 3 0"}, OS_STS_BUSY, 1, "timeout waiting for scanner to wake...<3> <0>"},
        {"not the owner", {"notowner"}, OS_STS_NOTOWNER, 1, "scanner reports notowner...(ref=0)...16"},
        {"no status", {""}, OS_STS_BUSY, 1, "unrecognized error...<>"},
        {"unknown status", {"asleep"}, OS_STS_BUSY, 1, "unrecognized error...<asleep>"},
        // Last: the scanner grants its lock before the ids are found wrong,
        // and no unlock follows (the lock was never the device's).
        {"another device's ids", {"ids 04a9 1906"}, OS_STS_DISCONNECTED, 1,
         "VID/PID mismatch: vid=0x04a9/0x04a9 pid=0x1906/0x1905"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        TqvLogCapture logcapture(1);
        m_pscanner->LockSide()->Script(c.vstrScript);
        const TqvUsbEmuLockSide::Counts countsBefore = Scanner();
        ASSERT_EQ(Lock(0), c.eosstsExpected) << logcapture.Text();
        const TqvUsbEmuLockSide::Counts counts = Scanner();
        ASSERT_EQ(counts.vstrRequests.size() - countsBefore.vstrRequests.size(), c.sizetRequests);
        for (size_t i = countsBefore.vstrRequests.size(); i < counts.vstrRequests.size(); ++i)
        {
            const std::string& strRequest = counts.vstrRequests[i];
            EXPECT_NE(strRequest.find("<resourcelock>"), std::string::npos) << strRequest;
            EXPECT_NE(strRequest.find("<pcid>" + std::string(Impl().m_szPcid) + "</pcid>"), std::string::npos)
                << strRequest;
        }
        if (c.szLog)
        {
            EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
        }
        if (c.eosstsExpected != OS_STS_SUCCESS)
        {
            EXPECT_EQ(Impl().IsDeviceLocked(), 0);
            EXPECT_TRUE(RegionFree());
            EXPECT_EQ(Impl().m_ulLockId.load(), 0u);
            continue;
        }
        EXPECT_EQ(Impl().IsDeviceLocked(), 1);
        EXPECT_FALSE(RegionFree());
        ASSERT_TRUE(counts.blHeld);
        EXPECT_EQ(Impl().m_ulLockId.load(), counts.u32LockId);
        EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
        const TqvUsbEmuLockSide::Counts countsAfter = Scanner();
        EXPECT_FALSE(countsAfter.blHeld) << countsAfter.vstrRequests.back();
        EXPECT_EQ(countsAfter.uReleased, counts.uReleased + 1);
        EXPECT_NE(countsAfter.vstrRequests.back().find("<lockid>" + std::to_string(counts.u32LockId) + "</lockid>"),
                  std::string::npos)
            << countsAfter.vstrRequests.back();
        EXPECT_TRUE(RegionFree());
    }
}

// The second process: takes the whole lock of the scanner (lock file and
// the scanner's own lock over its pipes), holds it a while, gives it back
// and lets the pipes go.
TEST(UsbEmuDeviceLockChild, HoldTheScannerForAWhile)
{
    const char* szRoot = std::getenv("TQV_TEST_LOCKROOT");
    const char* szOut = std::getenv("TQV_TEST_LOCKOUT");
    const char* szIn = std::getenv("TQV_TEST_LOCKIN");
    if (!szRoot || !szOut || !szIn)
    {
        GTEST_SKIP() << "runs as the second process of UsbEmuDeviceLock.TwoProcessesContendForOneScanner";
    }
    // The configuration keeps the text of the root it is given.
    static const std::string s_strRoot(szRoot);
    ASSERT_EQ(TqvServicesStartAt(s_strRoot), OS_STS_SUCCESS);
    SetFolders(s_strRoot);
    OsUsbInfo osusbinfo{};
    auto posusb = MakeObject(&osusbinfo);
    ASSERT_NE(posusb->m_posusbimpl, nullptr);
    COsUsbImpl& impl = *posusb->m_posusbimpl;
    LockPipes lockpipes;
    ASSERT_EQ(lockpipes.Open(&impl, szOut, szIn), OS_PLATUSB_OK);
    ASSERT_EQ(impl.DeviceLock(-1, "Child", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    std::printf("LOCKED %u\n", impl.m_ulLockId.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(impl.DeviceUnlock(0, 0), OS_STS_SUCCESS);
    lockpipes.Close(&impl);
    std::printf("UNLOCKED\n");
    std::fflush(stdout);
    impl.m_posusbinfo = nullptr;
    posusb.reset();
    OsServicesStop();
}

// Two processes and one scanner: while the other process holds it, a lock
// with time-out 0 fails at once and one with time-out N after N, both
// without a word to the scanner; -1 waits until the other lets go. The
// scanner's own lock then goes to this process over its pipes.
TEST_F(UsbEmuDeviceLock, TwoProcessesContendForOneScanner)
{
    const auto names = LockPipeNames(m_pscanner);
    TqvChild child("UsbEmuDeviceLockChild.HoldTheScannerForAWhile",
                   {"TQV_TEST_LOCKROOT=" + m_tempdir.Path(), "TQV_TEST_LOCKOUT=" + names.first,
                    "TQV_TEST_LOCKIN=" + names.second});
    ASSERT_TRUE(child.WaitFor("LOCKED", 30)) << child.Output();
    const TqvUsbEmuLockSide::Counts countsChild = Scanner();
    ASSERT_TRUE(countsChild.blHeld);
    ASSERT_EQ(countsChild.uGranted, 1u);

    TqvLogCapture logcapture(1);
    auto tp = std::chrono::steady_clock::now();
    EXPECT_EQ(Lock(0), OS_STS_BUSY);
    EXPECT_LT(TqvMsSince(tp), 250);
    EXPECT_EQ(logcapture.Count("filelock once             lock...4"), 1u) << logcapture.Text();
    tp = std::chrono::steady_clock::now();
    EXPECT_EQ(Lock(300), OS_STS_BUSY);
    EXPECT_GE(TqvMsSince(tp), 300);
    EXPECT_EQ(logcapture.Count("filelock timed            lock...4"), 6u) << logcapture.Text();
    EXPECT_EQ(Scanner().vstrRequests.size(), countsChild.vstrRequests.size()) << "the scanner was asked";
    EXPECT_EQ(Impl().IsDeviceLocked(), 0);

    // -1: until the other process has given the scanner back.
    ASSERT_EQ(Lock(-1), OS_STS_SUCCESS);
    EXPECT_TRUE(child.WaitFor("UNLOCKED", 10)) << child.Output();
    const TqvUsbEmuLockSide::Counts countsFree = Scanner();
    EXPECT_FALSE(countsFree.blHeld);
    EXPECT_EQ(countsFree.uReleased, 1u) << "the other process's unlock named its lock id";

    // With the pipes open the next reference asks the scanner for its lock.
    ASSERT_EQ(OpenWhenFree(&m_lockpipes, &Impl(), names), OS_PLATUSB_OK);
    ASSERT_EQ(Lock(0), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 2);
    const TqvUsbEmuLockSide::Counts countsOurs = Scanner();
    EXPECT_TRUE(countsOurs.blHeld);
    EXPECT_EQ(countsOurs.uGranted, 2u);
    EXPECT_EQ(Impl().m_ulLockId.load(), countsOurs.u32LockId);
    EXPECT_NE(countsOurs.u32LockId, countsChild.u32LockId);
    // The scanner hears of the release only with the last reference.
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Scanner().uUnlocks, countsOurs.uUnlocks);
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Scanner().uReleased, 2u);
    EXPECT_FALSE(Scanner().blHeld);
    EXPECT_EQ(child.Wait(), 0) << child.Output();
}
} // namespace
