// The device lock of the device object: the counted lock over the lock file,
// the exchange with a lock-capable scanner played by a scripted peer behind
// the lock's I/O seam (every reply status, the offline and busy allowances,
// the waking bound, the vendor and product check), the debug copy, and the
// lock file against other holders: a second object, a python3 process
// holding byte 0 with fcntl.lockf, and a second process of the tests.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusb.h"
#include "os_cosusbdevicelock.h"
#include "os_cosusbimpl.h"
#include "os_cosusbimpllock.h"
#include "os_cosxmlvalue.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_services.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The scanner's side of the exchange: each lock-in read takes the next
// scripted answer (a status and, for status 0, the reply text); each
// lock-out write is recorded and answers the next scripted write status.
struct ScriptedPeer
{
    // ScriptedIo holds this for a whole call. The tests fill and read the queues without it, which
    // works because they do so between calls of the lock and not during one.
    std::mutex mutex;
    std::deque<std::pair<EOSSTS, std::string>> dequeReplies;
    // An empty queue means that writes succeed, so a test fills it only to make a write fail.
    std::deque<EOSSTS> dequeWrites;
    std::vector<std::string> vecstrRequests;
    std::vector<uint8_t> vecblLockTraffic;
    int iReads = 0;
};

// The I/O seam is a plain function without a context argument, so the peer reaches it through this
// pointer. It has to be set before the seam is installed and stay set until the seam is removed.
ScriptedPeer* s_pscriptedpeer = nullptr;

// Plays one transfer. A lock-out write records the request and takes its result from dequeWrites;
// anything else is treated as a lock-in read, which takes the next entry of dequeReplies. The
// request is recorded even when its write is scripted to fail, so the number of requests equals
// the number of attempts.
EOSSTS ScriptedIo(COsUsbImpl*, int32_t a_eosusbioctl, void* a_pvData, uint32_t a_ulSize, uint32_t* a_pulReturned,
                  uint8_t a_blLockTraffic)
{
    ScriptedPeer& peer = *s_pscriptedpeer;
    std::lock_guard<std::mutex> lock(peer.mutex);
    if (a_eosusbioctl == OS_USBIOCTL_LOCKOUT)
    {
        peer.vecstrRequests.emplace_back(static_cast<const char*>(a_pvData), a_ulSize);
        peer.vecblLockTraffic.push_back(a_blLockTraffic);
        EOSSTS eossts = OS_STS_SUCCESS;
        if (!peer.dequeWrites.empty())
        {
            eossts = peer.dequeWrites.front();
            peer.dequeWrites.pop_front();
        }
        *a_pulReturned = eossts == OS_STS_SUCCESS ? a_ulSize : 0;
        return eossts;
    }
    EXPECT_EQ(a_eosusbioctl, OS_USBIOCTL_LOCKIN);
    ++peer.iReads;
    if (peer.dequeReplies.empty())
    {
        // A lock that reads more often than the script provides for gets a time-out here instead
        // of hanging the test. The returned count is left as the caller set it.
        return OS_STS_TIMEOUT;
    }
    // The pair is copied out of the queue, not bound by reference, because the next line destroys
    // the front element.
    auto [eossts, strReply] = peer.dequeReplies.front();
    peer.dequeReplies.pop_front();
    // A reply may fill the whole buffer: the lock must still end the text.
    size_t sizetCopy = std::min<size_t>(strReply.size(), a_ulSize);
    // Copies no terminating zero, so the lock can rely on the returned count alone to find the end
    // of the text.
    std::memcpy(a_pvData, strReply.data(), sizetCopy);
    *a_pulReturned = static_cast<uint32_t>(sizetCopy);
    return eossts;
}

// Builds the reply of the scanner around a status word. a_strMore goes behind the reportstatus
// element but still inside the task, so Reply("success", "<lockid>41</lockid>") is a grant with
// lock id 41.
std::string Reply(const std::string& a_strStatus, const std::string& a_strMore = "")
{
    return "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>\n"
           "\t<reportstatus>\n\t\t<status>" +
           a_strStatus + "</status>\n\t</reportstatus>\n" + a_strMore + "</task>\n";
}

// A plain device object whose chosen device is the record: a connected
// USB scanner 04a9:1906 "S123" with a lock-in pipe (a handle the lock
// only checks, since the scripted peer serves the pipe).
std::unique_ptr<COsUsb> MakeObject(OsUsbInfo* a_posusbinfo)
{
    *a_posusbinfo = OsUsbInfo();
    a_posusbinfo->osusbfind.eosusbwire = OS_USBWIRE_USB;
    // Vendor, product and serial number together make the name of the lock file: these values give
    // usb04a91906S123.lock, which LockFile spells out. Changing one of them here means changing it
    // there.
    a_posusbinfo->osusbfind.lVid = 0x04a9;
    a_posusbinfo->osusbfind.lPid = 0x1906;
    std::strcpy(a_posusbinfo->osusbfind.szSerialNumber, "S123");
    // 1 stands for a connected device. The time-out test sets 2 to make the device count as gone.
    a_posusbinfo->osusbfind.eosusbconnection = 1;
    a_posusbinfo->ahPipe[OS_USBPIPE_LOCKIN] = reinterpret_cast<void*>(uintptr_t{0x10});
    auto posusb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, "unique", nullptr,
                                           nullptr, 0, nullptr, 0);
    if (posusb->m_posusbimpl)
    {
        // The object borrows the record and does not get a copy. The record must therefore outlive
        // the object or be detached first, and a test can still change pipes or ids after this
        // call and have the next lock see it.
        posusb->m_posusbimpl->m_posusbinfo = a_posusbinfo;
    }
    return posusb;
}
// Forces the lock down to zero references while the record is still attached, then detaches the
// record, and destroys the object last. An empty pointer or an object without an implementation is
// accepted, so it can be called after a setup that stopped halfway.
void ReleaseObject(std::unique_ptr<COsUsb>* a_pposusb)
{
    if (*a_pposusb && (*a_pposusb)->m_posusbimpl)
    {
        (*a_pposusb)->m_posusbimpl->DeviceUnlock(1, 0);
        (*a_pposusb)->m_posusbimpl->m_posusbinfo = nullptr;
    }
    a_pposusb->reset();
}

// Gives each test its own folder, configuration, scripted peer and device object. The object is
// made last in SetUp and released first in TearDown, since its final unlock may still need the
// peer, the seam and the services.
class DeviceLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(TqvServicesStartAt(m_tempdir.Path()), OS_STS_SUCCESS);
        // Sleeps run a thousand times faster, so a wait of 50000 ms takes 50 ms. Tests that depend
        // on the real time of another process set the divisor back to 1.
        OsPlatSleepSetDivisorForTest(1000);
        // The configuration keeps the text it is given.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, m_strCommon.c_str());
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_LOGDIRECTORY, m_tempdir.Path().c_str());
        s_pscriptedpeer = &m_peer;
        OsUsbLockIoSetForTest(ScriptedIo);
        m_posusb = MakeObject(&m_osusbinfo);
    }
    void TearDown() override
    {
        ReleaseObject(&m_posusb);
        OsUsbLockIoSetForTest(nullptr);
        s_pscriptedpeer = nullptr;
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    COsUsbImpl& Impl() { return *m_posusb->m_posusbimpl; }
    // Takes one reference with the default time-out of 0, which means a single attempt at the lock
    // file. The two null pointers say that the vendor and product ids of the reply are not wanted.
    EOSSTS Lock(int32_t a_lTimeout = 0) { return Impl().DeviceLock(a_lTimeout, "Test", 0, 0, 0, nullptr, nullptr, 0); }
    std::string LockFile() const { return m_tempdir.Join("common/usb04a91906S123.lock"); }
    // Whether another holder can take byte 0 of the lock file right now.
    bool RegionFree()
    {
        COsFile osfile;
        EOSSTS eossts =
            osfile.Open(LockFile().c_str(), OS_FILEOPEN_ALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
        if (eossts != OS_STS_SUCCESS)
        {
            // Reported as a failure of its own, because the false returned next would otherwise
            // satisfy a test that expects the region to be held.
            ADD_FAILURE() << "cannot open " << LockFile() << ": " << eossts;
            return false;
        }
        // The probe takes the region itself when it is free. It does so through its own open file,
        // so it conflicts with a lock held by an object of this same process as well.
        return osfile.TryLock(0, 1) == OS_STS_SUCCESS;
    }
    void Script(std::initializer_list<std::pair<EOSSTS, std::string>> a_list)
    {
        // Adds to what is already queued; replies left over from earlier in the test are served
        // first.
        for (const auto& item : a_list)
        {
            m_peer.dequeReplies.push_back(item);
        }
    }

    // Must stay the first member: members are initialized in the order of declaration, and
    // m_strCommon is built from this path.
    TqvTempDir m_tempdir;
    // A member and not a temporary, because the configuration refers to this text until the
    // services stop.
    const std::string m_strCommon = m_tempdir.Join("common");
    ScriptedPeer m_peer;
    // Declared before m_posusb so that it is destroyed after the object that points to it.
    OsUsbInfo m_osusbinfo{};
    std::unique_ptr<COsUsb> m_posusb;
};

struct ExchangeCase
{
    const char* szName;
    std::vector<std::pair<EOSSTS, std::string>> vecReplies;
    std::vector<EOSSTS> vecWrites;
    EOSSTS eosstsExpected;
    // Counts the attempts, including one whose write fails, so a case with no retry has 1.
    size_t sizetRequests;
    uint32_t u32LockId;
};

// Runs each scripted exchange on a fresh object and checks the result, the number of attempts and
// the state left behind. A grant must leave one reference, the scanner's lock id and a held
// region; a failure must leave none of the three.
TEST_F(DeviceLock, EveryReplyOfTheScannerHasItsResult)
{
    // A bound of 0 still leaves some room: a count of 2 gets another attempt, while a count of 3
    // in the case below ends with busy at once.
    const std::string strWaking = "<wakingcount>2</wakingcount><wakingmax>0</wakingmax>";
    // The third busy reply ends the exchange, and so does the third offline read; two of each are
    // tolerated. The last case uses up both allowances, four refusals in all, and is granted on
    // the fifth attempt. A read that itself returns OS_STS_BUSY is retried like a disconnected
    // one.
    const ExchangeCase acase[] = {
        {"granted", {{OS_STS_SUCCESS, Reply("success", "<lockid>41</lockid>")}}, {}, OS_STS_SUCCESS, 1, 41},
        {"busy three times", {{OS_STS_SUCCESS, Reply("busy")}, {OS_STS_SUCCESS, Reply("busy")}, {OS_STS_SUCCESS, Reply("busy")}}, {}, OS_STS_BUSY, 3, 0},
        {"busy twice, then granted",
         {{OS_STS_SUCCESS, Reply("busy")}, {OS_STS_SUCCESS, Reply("busy")}, {OS_STS_SUCCESS, Reply("success", "<lockid>5</lockid>")}},
         {},
         OS_STS_SUCCESS,
         3,
         5},
        {"waking within the scanner's bound",
         {{OS_STS_SUCCESS, Reply("waking", strWaking)}, {OS_STS_SUCCESS, Reply("success", "<lockid>6</lockid>")}},
         {},
         OS_STS_SUCCESS,
         2,
         6},
        {"waking past the scanner's bound",
         {{OS_STS_SUCCESS, Reply("waking", "<wakingcount>3</wakingcount><wakingmax>0</wakingmax>")}},
         {},
         OS_STS_BUSY,
         1,
         0},
        {"notowner", {{OS_STS_SUCCESS, Reply("notowner")}}, {}, OS_STS_NOTOWNER, 1, 0},
        {"unknown status", {{OS_STS_SUCCESS, Reply("jammed")}}, {}, OS_STS_BUSY, 1, 0},
        {"no status", {{OS_STS_SUCCESS, "<task><lockid>3</lockid></task>"}}, {}, OS_STS_BUSY, 1, 0},
        {"another scanner's ids", {{OS_STS_SUCCESS, Reply("success", "<vid>0x1111</vid><pid>0x1906</pid>")}}, {},
         OS_STS_DISCONNECTED, 1, 0},
        {"offline twice, then granted",
         {{OS_STS_DISCONNECTED, ""}, {OS_STS_BUSY, ""}, {OS_STS_SUCCESS, Reply("success", "<lockid>8</lockid>")}},
         {},
         OS_STS_SUCCESS,
         3,
         8},
        {"offline three times", {{OS_STS_DISCONNECTED, ""}, {OS_STS_DISCONNECTED, ""}, {OS_STS_DISCONNECTED, ""}},
         {}, OS_STS_DISCONNECTED, 3, 0},
        {"a read that fails otherwise", {{OS_STS_TIMEOUT, ""}}, {}, OS_STS_TIMEOUT, 1, 0},
        {"a write that fails", {}, {OS_STS_CANCELLED}, OS_STS_CANCELLED, 1, 0},
        {"busy and offline allowances are separate",
         {{OS_STS_SUCCESS, Reply("busy")}, {OS_STS_DISCONNECTED, ""}, {OS_STS_SUCCESS, Reply("busy")}, {OS_STS_DISCONNECTED, ""},
          {OS_STS_SUCCESS, Reply("success", "<lockid>9</lockid>")}},
         {},
         OS_STS_SUCCESS,
         5,
         9},
    };
    for (const ExchangeCase& c : acase)
    {
        // The old object goes before the new script is loaded and the requests are cleared, so its
        // unlock can neither use up replies of this case nor count as a request of it. The new
        // object also starts its task ids at 1 again, which the loop below relies on.
        ReleaseObject(&m_posusb);
        m_posusb = MakeObject(&m_osusbinfo);
        m_peer.dequeReplies.assign(c.vecReplies.begin(), c.vecReplies.end());
        m_peer.dequeWrites.assign(c.vecWrites.begin(), c.vecWrites.end());
        m_peer.vecstrRequests.clear();
        EXPECT_EQ(Lock(), c.eosstsExpected) << c.szName;
        EXPECT_EQ(m_peer.vecstrRequests.size(), c.sizetRequests) << c.szName;
        const bool blGranted = c.eosstsExpected == OS_STS_SUCCESS;
        EXPECT_EQ(Impl().IsDeviceLocked(), blGranted ? 1 : 0) << c.szName;
        EXPECT_EQ(Impl().m_blScannerLocked.load(), blGranted ? 1 : 0) << c.szName;
        EXPECT_EQ(Impl().m_ulLockId.load(), c.u32LockId) << c.szName;
        EXPECT_EQ(RegionFree(), !blGranted) << c.szName << ": a failed exchange keeps no region";
        // Each attempt sends the request again with a new task id.
        for (size_t ii = 0; ii < m_peer.vecstrRequests.size(); ++ii)
        {
            uint64_t u64Id = 0;
            ASSERT_TRUE(OsXmlTaskGetId(m_peer.vecstrRequests[ii].c_str(), &u64Id)) << c.szName;
            EXPECT_EQ(u64Id, ii + 1) << c.szName;
            EXPECT_NE(m_peer.vecstrRequests[ii].find("<resourcelock>"), std::string::npos);
            EXPECT_EQ(m_peer.vecblLockTraffic[ii], 1);
        }
    }
}

TEST_F(DeviceLock, AScannerThatKeepsWakingIsGivenUpOnAtTheCap)
{
    // There must be more replies than the cap allows attempts. Otherwise the queue would run dry
    // and the lock would end with a time-out instead of busy.
    for (int ii = 0; ii < 1000; ++ii)
    {
        // The count of 0 stays below the huge bound the scanner announces, so its own bound cannot
        // end the exchange and the lock's cap has to.
        m_peer.dequeReplies.push_back({OS_STS_SUCCESS, Reply("waking", "<wakingcount>0</wakingcount>"
                                                                       "<wakingmax>1000000</wakingmax>")});
    }
    EXPECT_EQ(Lock(), OS_STS_BUSY);
    // The first attempt plus one for each waking retry that the cap permits.
    EXPECT_EQ(m_peer.vecstrRequests.size(), static_cast<size_t>(OS_USBLOCK_WAKINGMAX + 1));
    EXPECT_TRUE(RegionFree());
}

TEST_F(DeviceLock, TheCountedLockTalksToTheScannerOnlyAtItsEnds)
{
    // An empty reportinquiry element is enough to count as an answer to the inquiry.
    Script({{OS_STS_SUCCESS, Reply("success", "<lockid>77</lockid><reportinquiry></reportinquiry>")},
            {OS_STS_SUCCESS, Reply("success")},
            {OS_STS_SUCCESS, Reply("success", "<lockid>78</lockid>")}});
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_NE(m_peer.vecstrRequests[0].find("<getinquiry>true</getinquiry>"), std::string::npos);
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 2);
    EXPECT_EQ(m_peer.vecstrRequests.size(), 1u) << "a further reference sends nothing";
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 1);
    EXPECT_EQ(m_peer.vecstrRequests.size(), 1u) << "no unlock request before the last reference";
    EXPECT_FALSE(RegionFree());
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 0);
    EXPECT_TRUE(RegionFree());
    ASSERT_EQ(m_peer.vecstrRequests.size(), 2u);
    EXPECT_NE(m_peer.vecstrRequests[1].find("<resourceunlock>"), std::string::npos);
    // The unlock must name the id that the grant handed out, 77 from the first reply.
    EXPECT_NE(m_peer.vecstrRequests[1].find("<lockid>77</lockid>"), std::string::npos);
    EXPECT_EQ(m_peer.vecblLockTraffic[1], 1) << "the unlock travels as lock traffic, so I/O never reopens";
    EXPECT_EQ(Impl().m_ulLockId.load(), 0u);
    // A not-forced unlock at 0 changes nothing.
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(m_peer.vecstrRequests.size(), 2u);
    // The inquiry was answered: later requests no longer ask for it.
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    ASSERT_EQ(m_peer.vecstrRequests.size(), 3u);
    EXPECT_EQ(m_peer.vecstrRequests[2].find("getinquiry"), std::string::npos);
    EXPECT_NE(m_peer.vecstrRequests[2].find("<resourcelock>"), std::string::npos);
    // A forced unlock at 3 releases everything.
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 3);
    EXPECT_EQ(Impl().DeviceUnlock(1, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 0);
    EXPECT_TRUE(RegionFree());
    // Lock, unlock, lock, unlock: the two further references sent nothing, and the forced unlock
    // sent one request for all three.
    EXPECT_EQ(m_peer.vecstrRequests.size(), 4u);
}

TEST_F(DeviceLock, TheIdsOfTheReplyAreHandedOutAndACheckedRecordAcceptsAny)
{
    // With both ids 0 there is nothing to compare the reply with, so foreign ids are accepted. The
    // table above shows the same vendor id 0x1111 refused when the record says 0x04a9.
    m_osusbinfo.osusbfind.lVid = 0;
    m_osusbinfo.osusbfind.lPid = 0;
    // The product id has no 0x prefix on purpose: it is still read as hexadecimal, giving 0x2222
    // and not decimal 2222.
    Script({{OS_STS_SUCCESS, Reply("success", "<vid>0x1111</vid><pid>2222</pid><lockid>1</lockid>")}});
    // Starting from 9 shows that the call really wrote both values.
    uint16_t usVid = 9;
    uint16_t usPid = 9;
    EXPECT_EQ(Impl().DeviceLock(3000, "DiscoverStaticipModel", 0, 1, 0, &usVid, &usPid, 0), OS_STS_SUCCESS);
    EXPECT_EQ(usVid, 0x1111);
    EXPECT_EQ(usPid, 0x2222);
}

TEST_F(DeviceLock, WithoutALockPipeTheFileAloneIsTheLock)
{
    // Both -1 and a null handle mean that there is no lock pipe; the second object below uses
    // null.
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = reinterpret_cast<void*>(intptr_t{-1});
    EXPECT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 1);
    EXPECT_TRUE(m_peer.vecstrRequests.empty());
    EXPECT_STREQ(Impl().m_szDeviceLockFile, LockFile().c_str());
    EXPECT_FALSE(RegionFree());
    // A second object of this process is another holder.
    OsUsbInfo osusbinfoOther{};
    auto posusbOther = MakeObject(&osusbinfoOther);
    osusbinfoOther.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    EXPECT_EQ(posusbOther->m_posusbimpl->DeviceLock(0, "Other", 0, 0, 0, nullptr, nullptr, 0), OS_STS_BUSY);
    EXPECT_EQ(posusbOther->m_posusbimpl->IsDeviceLocked(), 0);
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(posusbOther->m_posusbimpl->DeviceLock(0, "Other", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    ReleaseObject(&posusbOther);
}

TEST_F(DeviceLock, ALockFileThatCannotBeOpenedFailsEveryTimeUntilItCan)
{
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    // The common folder's place is taken by a plain file: nothing can be created in it.
    TqvWriteFile(m_tempdir.Join("common"), "x");
    TqvLogCapture logcapture;
    EXPECT_EQ(Lock(), OS_STS_FAILURE);
    EXPECT_EQ(Lock(), OS_STS_FAILURE) << "a failed open is never taken for a lock";
    EXPECT_EQ(Impl().IsDeviceLocked(), 0);
    // One message per call shows that the second lock tried to open the file again.
    EXPECT_EQ(logcapture.Count("device lock deviceLock failed to open Lock file"), 2u);
    EXPECT_EQ(logcapture.Count("device lock has been disabled"), 0u);
    ASSERT_EQ(unlink(m_tempdir.Join("common").c_str()), 0);
    EXPECT_EQ(Lock(), OS_STS_SUCCESS) << "the next lock opens the file";
    EXPECT_FALSE(RegionFree());
}

TEST_F(DeviceLock, AFifoOrLinkPlantedAtTheLockPathIsRefusedWithoutBlockingOrTouchingItsTarget)
{
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    // The folder has to exist before the first lock, since the entry is planted in it by the test.
    ASSERT_EQ(mkdir(m_strCommon.c_str(), 0777), 0);
    const std::string strTarget = m_tempdir.Join("target");
    const std::string strMissing = m_tempdir.Join("missing");
    TqvWriteFile(strTarget, "keep");
    struct PlantCase
    {
        const char* szName;
        int (*pfnPlant)(const std::string& a_strPath, const std::string& a_strTarget);
        // A reference, so it has to bind to strings that outlive the table, as the two locals
        // above do.
        const std::string& strTarget;
    };
    const PlantCase acase[] = {
        {"fifo", [](const std::string& a_strPath, const std::string&) { return mkfifo(a_strPath.c_str(), 0666); },
         strTarget},
        {"link to a file",
         [](const std::string& a_strPath, const std::string& a_strLinkTarget) {
             return symlink(a_strLinkTarget.c_str(), a_strPath.c_str());
         },
         strTarget},
        {"dangling link",
         [](const std::string& a_strPath, const std::string& a_strLinkTarget) {
             return symlink(a_strLinkTarget.c_str(), a_strPath.c_str());
         },
         strMissing},
    };
    for (const PlantCase& c : acase)
    {
        ASSERT_EQ(c.pfnPlant(LockFile(), c.strTarget), 0) << c.szName;
        EXPECT_EQ(Lock(), OS_STS_FAILURE) << c.szName;
        EXPECT_EQ(Impl().IsDeviceLocked(), 0) << c.szName;
        // Removes the planted entry and not what it points to. Without this the next case could
        // not plant its own, because mkfifo and symlink fail on an existing path.
        ASSERT_EQ(unlink(LockFile().c_str()), 0) << c.szName;
    }
    EXPECT_EQ(TqvReadFile(strTarget), "keep");
    EXPECT_NE(access(strMissing.c_str(), F_OK), 0) << "a dangling link must not create its target";
    EXPECT_EQ(Lock(), OS_STS_SUCCESS) << "a plain file in the link's place is the lock again";
    EXPECT_FALSE(RegionFree());
}

TEST_F(DeviceLock, TheDebugCopyExistsExactlyWhileLocked)
{
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    // The copy is looked for directly in the temporary folder, which SetUp made the log directory,
    // while the real lock file lies in the common folder below it.
    Impl().m_blDebugUsb = 1;
    const std::string strCopy = m_tempdir.Join("usb04a91906S123.lock");
    struct stat st;
    EXPECT_NE(stat(strCopy.c_str(), &st), 0);
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(stat(strCopy.c_str(), &st), 0);
    ASSERT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(stat(strCopy.c_str(), &st), 0) << "one reference is still held";
    EXPECT_EQ(Impl().DeviceUnlock(0, 0), OS_STS_SUCCESS);
    EXPECT_NE(stat(strCopy.c_str(), &st), 0);
}

TEST_F(DeviceLock, WithoutADeviceOrLockFileObjectNothingIsCounted)
{
    TqvLogCapture logcapture(1);
    Impl().m_posusbinfo = nullptr;
    // Success here does not mean that a lock is held: without a record the call passes and counts
    // nothing.
    EXPECT_EQ(Lock(), OS_STS_SUCCESS);
    EXPECT_EQ(Impl().IsDeviceLocked(), 0);
    EXPECT_EQ(Impl().DeviceUnlock(1, 0), OS_STS_SUCCESS);
    Impl().m_posusbinfo = &m_osusbinfo;
    std::unique_ptr<COsUsb> posusbMonitor = std::make_unique<COsUsb>(
        nullptr, nullptr, nullptr, nullptr, 0, 2, nullptr, "unique", nullptr, nullptr, 0, nullptr, 0);
    ASSERT_NE(posusbMonitor->m_posusbimpl, nullptr);
    ASSERT_EQ(posusbMonitor->m_posusbimpl->m_posfileDeviceLock, nullptr) << "a monitor-only object has no lock file";
    OsUsbInfo osusbinfo = m_osusbinfo;
    posusbMonitor->m_posusbimpl->m_posusbinfo = &osusbinfo;
    EXPECT_EQ(posusbMonitor->m_posusbimpl->DeviceLock(0, "Lock", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    EXPECT_EQ(posusbMonitor->m_posusbimpl->IsDeviceLocked(), 0);
    EXPECT_TRUE(logcapture.Contains("device lock has been disabled..."));
    // osusbinfo is declared after the object and so is destroyed before it. Detaching it here
    // keeps the object's destructor from seeing a dead record.
    posusbMonitor->m_posusbimpl->m_posusbinfo = nullptr;
}

// A python3 process holds byte 0 with a classic POSIX lock, which conflicts
// with the open-file-description lock of the object.
class PythonHolder
{
public:
    // Opening with a+ creates the file if needed, and LOCK_NB makes the script end without
    // printing HELD if the region is taken. After the timed unlock the process stays alive for
    // another 30 seconds, so the region comes free through that unlock and not through its exit.
    explicit PythonHolder(const std::string& a_strPath, double a_dSeconds)
        : m_child("/usr/bin/python3",
                  {"-c",
                   "import fcntl,sys,time\n"
                   "f=open(sys.argv[1],'a+')\n"
                   "fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0)\n"
                   "print('HELD',flush=True)\n"
                   "time.sleep(float(sys.argv[2]))\n"
                   "fcntl.lockf(f,fcntl.LOCK_UN,1,0)\n"
                   "print('FREE',flush=True)\n"
                   "time.sleep(30)\n",
                   a_strPath, std::to_string(a_dSeconds)},
                  {})
    {
    }
    TqvChild m_child;
};

TEST_F(DeviceLock, TheTimeOutOfTheFileWaitAgainstAnotherProcess)
{
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    // Python creates the file but not the folder, and no lock has run yet that could have made it.
    ASSERT_EQ(mkdir(m_tempdir.Join("common").c_str(), 0777), 0);
    TqvLogCapture logcapture(1);
    {
        PythonHolder pythonholder(LockFile(), 30);
        ASSERT_TRUE(pythonholder.m_child.WaitFor("HELD", 20));
        // 0: one attempt.
        EXPECT_EQ(Lock(0), OS_STS_BUSY);
        EXPECT_EQ(logcapture.Count("filelock once             lock...4"), 1u);
        // N: attempts every ForceDeviceLockInterval until N has passed.
        Impl().m_lDeviceLockInterval = 250;
        logcapture.Clear();
        EXPECT_EQ(Lock(1000), OS_STS_BUSY);
        // A time-out of 1000 ms at an interval of 250 ms gives 1000 / 250 = 4 attempts.
        EXPECT_EQ(logcapture.Count("filelock timed            lock...4"), 4u);
        // A device that is not connected gets one attempt, whatever the time-out.
        m_osusbinfo.osusbfind.eosusbconnection = 2;
        logcapture.Clear();
        EXPECT_EQ(Lock(-1), OS_STS_BUSY);
        EXPECT_EQ(logcapture.Count("filelock once"), 1u);
        EXPECT_EQ(logcapture.Count("filelock timed"), 0u);
        // A device that goes away during a wait without limit ends it with 1.
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        std::thread threadUnplug([this] {
            OsPlatSleepMs(50000); // 50 ms under the test's divisor
            // The waiting lock reads this field on another thread at the same time, so a plain
            // assignment would be a data race.
            std::atomic_ref<int32_t>(m_osusbinfo.osusbfind.eosusbconnection).store(2);
        });
        EXPECT_EQ(Lock(-1), OS_STS_FAILURE);
        // Joined before the field is set back to 1, so the late store of 2 cannot overwrite it.
        threadUnplug.join();
        m_osusbinfo.osusbfind.eosusbconnection = 1;
        EXPECT_EQ(Impl().IsDeviceLocked(), 0);
    }
    // -1 waits until the holder lets go.
    OsPlatSleepSetDivisorForTest(1);
    // In real time the holder keeps the region for about 300 ms, so an interval of 20 ms leaves
    // room for many attempts; the check below asks for just two.
    Impl().m_lDeviceLockInterval = 20;
    // This holder does not wait for the region, so the first one has to be gone by now. That is
    // why the first one lives in a block of its own.
    PythonHolder pythonholder(LockFile(), 0.3);
    ASSERT_TRUE(pythonholder.m_child.WaitFor("HELD", 20));
    logcapture.Clear();
    EXPECT_EQ(Lock(-1), OS_STS_SUCCESS);
    EXPECT_GE(logcapture.Count("filelock timed            lock...4"), 2u);
    EXPECT_EQ(Impl().IsDeviceLocked(), 1);
}

// The other side of TwoProcessesTakeTurns. It points its configuration at the parent's folder, so
// that both processes arrive at the same lock file, and reports its progress on standard output.
TEST(DeviceLockChild, HoldTheLockForAWhile)
{
    const char* szRoot = std::getenv("TQV_TEST_LOCKROOT");
    if (!szRoot)
    {
        GTEST_SKIP() << "runs as the second process of DeviceLock.TwoProcessesTakeTurns";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY, szRoot);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORYSHARED, szRoot);
    const std::string strCommon = std::string(szRoot) + "/common";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_COMMONDIRECTORY, strCommon.c_str());
    OsUsbInfo osusbinfo{};
    auto posusb = MakeObject(&osusbinfo);
    // No scripted peer is installed in this process, so the pipe must be cleared before the first
    // lock.
    osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    posusb->m_posusbimpl->m_lDeviceLockInterval = 20;
    ASSERT_EQ(posusb->m_posusbimpl->DeviceLock(-1, "Child", 0, 0, 0, nullptr, nullptr, 0), OS_STS_SUCCESS);
    std::printf("LOCKED\n");
    // Output to a pipe is buffered, and the parent waits for this line while the lock is still
    // held.
    std::fflush(stdout);
    // Long enough for the parent to see the line and make its one failing attempt before the lock
    // is released.
    OsPlatSleepMs(400);
    EXPECT_EQ(posusb->m_posusbimpl->DeviceUnlock(0, 0), OS_STS_SUCCESS);
    std::printf("UNLOCKED\n");
    std::fflush(stdout);
    posusb->m_posusbimpl->m_posusbinfo = nullptr;
    posusb.reset();
    OsServicesStop();
}

TEST_F(DeviceLock, TwoProcessesTakeTurns)
{
    m_osusbinfo.ahPipe[OS_USBPIPE_LOCKIN] = nullptr;
    // The child sleeps in real time, so this side has to wait in real time too.
    OsPlatSleepSetDivisorForTest(1);
    Impl().m_lDeviceLockInterval = 20;
    TqvChild child("DeviceLockChild.HoldTheLockForAWhile", {"TQV_TEST_LOCKROOT=" + m_tempdir.Path()});
    ASSERT_TRUE(child.WaitFor("LOCKED", 30)) << child.Output();
    EXPECT_EQ(Lock(0), OS_STS_BUSY) << "the other process holds the device";
    EXPECT_EQ(Lock(-1), OS_STS_SUCCESS) << "and lets it go";
    // The child prints this after its unlock, so the parent may already have the lock before the
    // line arrives; hence the wait instead of a direct look at the output.
    EXPECT_TRUE(child.WaitFor("UNLOCKED", 10)) << "the lock came free only by the other side's unlock";
    EXPECT_EQ(child.Wait(), 0) << child.Output();
}
} // namespace
