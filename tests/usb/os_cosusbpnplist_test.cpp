// The pnp.list slot file: its layout and header checks, where entries go,
// and what other processes (helpers of this program, a python3 peer with
// classic POSIX locks) see of each other's entries as <pnpchange> texts.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr size_t S = OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE; // 4104
constexpr size_t CHANGESIZE = 65536;

std::string Dev(const std::string& a_strModel, const std::string& a_strFile, const std::string& a_strType = "flatbed",
                const std::string& a_strExtra = "")
{
    return "<device><devicetype>" + a_strType + "</devicetype><model><![CDATA[" + a_strModel +
           "]]></model><devicefilename><![CDATA[" + a_strFile + "]]></devicefilename>" + a_strExtra + "</device>";
}

std::string PnpListPath()
{
    return std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY)) + "/pnp.list";
}

// The text of a slot as it lies in the file (its data, up to the first NUL).
std::string FileSlot(const std::string& a_strFile, size_t a_sizetSlot)
{
    if (a_strFile.size() < a_sizetSlot * S + S)
    {
        return "<beyond the end>";
    }
    return std::string(a_strFile.c_str() + a_sizetSlot * S + OS_PNPLIST_LOCKSIZE);
}

std::string Poll(COsUsbPnpList* a_posusbpnplist, bool a_blAll, EOSSTS* a_peossts = nullptr)
{
    std::vector<char> vch(CHANGESIZE, 'x');
    EOSSTS eossts = a_posusbpnplist->Poll(vch.data(), vch.size(), a_blAll, true);
    if (a_peossts)
    {
        *a_peossts = eossts;
    }
    else
    {
        EXPECT_EQ(eossts, OS_STS_SUCCESS);
    }
    return vch.data();
}

void SetOldTime(const std::string& a_strPath)
{
    std::filesystem::last_write_time(a_strPath,
                                     std::filesystem::last_write_time(a_strPath) - std::chrono::seconds(30));
}

class PnpList : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000); // lock waits take milliseconds
        m_strPath = PnpListPath();
        std::filesystem::remove(m_strPath);
    }
    void TearDown() override
    {
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    std::unique_ptr<COsUsbPnpList> Open(const char* a_szText = nullptr)
    {
        return std::unique_ptr<COsUsbPnpList>(COsUsbPnpList::Create(nullptr, a_szText, nullptr));
    }
    std::string m_strPath;
};

// Runs in a second process: publishes the text of TQV_TEST_PNPTEXT, reports
// its slot, withdraws the entry once the file TQV_TEST_PNPWITHDRAW appears,
// and stays until killed.
TEST(PnpListChild, Publish)
{
    const char* szText = std::getenv("TQV_TEST_PNPTEXT");
    const char* szWithdraw = std::getenv("TQV_TEST_PNPWITHDRAW");
    if (!szText || !szWithdraw)
    {
        GTEST_SKIP() << "runs only as the publishing child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    COsUsbPnpList* posusbpnplist = COsUsbPnpList::Create(nullptr, szText, nullptr);
    ASSERT_NE(posusbpnplist, nullptr);
    std::printf("published %u\n", posusbpnplist->m_u32OwnFirst);
    std::fflush(stdout);
    while (!std::filesystem::exists(szWithdraw))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(posusbpnplist->FileRemoveEntry(), OS_STS_SUCCESS);
    std::printf("withdrawn\n");
    std::fflush(stdout);
    for (;;)
    {
        pause();
    }
}

TEST_F(PnpList, NewFileIsOneStrideWithTheHeader)
{
    auto posusbpnplist = Open();
    ASSERT_NE(posusbpnplist, nullptr);
    std::string strFile = TqvReadFile(m_strPath);
    ASSERT_EQ(strFile.size(), S);
    EXPECT_EQ(std::string(8, '\0'), strFile.substr(0, 8)) << "the lock area stays zero";
    EXPECT_EQ(FileSlot(strFile, 0),
              "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>");
    EXPECT_EQ(posusbpnplist->m_u32Slots, 1u);
    EXPECT_EQ(posusbpnplist->m_u32Version, 0u) << "this object made the file";
}

// Headers of a file anyone can write: every size outside its bounds, a
// product past the bounds, or a file too large is refused without a crash
// and without the file being touched.
TEST_F(PnpList, HostileHeadersAreRefused)
{
    auto Header = [](const std::string& a_strVersion, const std::string& a_strSlot, const std::string& a_strLock) {
        return "<header><version>" + a_strVersion + "</version><slotsize>" + a_strSlot + "</slotsize><locksize>" +
               a_strLock + "</locksize></header>";
    };
    struct Case
    {
        const char* szName;
        std::string strHeader;
        size_t sizetFile;
        const char* szLog; // null: accepted
    };
    const Case acase[] = {
        {"made here", Header("1", "4096", "8"), 2 * S, nullptr},
        {"largest sizes", Header("1", "65536", "4096"), 3 * (65536 + 4096), nullptr},
        {"smallest sizes", Header("7", "512", "8"), 4 * 520, nullptr},
        {"slot size too small", Header("1", "256", "8"), S, "Bad slotsize..."},
        {"slot size too large", Header("1", "65537", "8"), S, "Bad slotsize..."},
        {"slot size wraps 32 bits", Header("1", "4294967808", "8"), S, "Bad slotsize..."},
        {"slot size huge", Header("1", "99999999999999999999999", "8"), S, "Bad slotsize..."},
        {"slot size negative", Header("1", "-4096", "8"), S, "Bad slotsize..."},
        {"slot size zero", Header("1", "0", "8"), S, "Bad slotsize..."},
        {"slot size not a number", Header("1", "4k", "8"), S, "Bad slotsize..."},
        {"lock size too small", Header("1", "4096", "4"), S, "Bad locksize..."},
        {"lock size too large", Header("1", "4096", "4097"), S, "Bad locksize..."},
        {"lock size wraps", Header("1", "4096", "4294967296"), S, "Bad locksize..."},
        {"version zero", Header("0", "4096", "8"), S, "Bad version..."},
        {"no sizes", "<header><version>1</version></header>", S, "Bad slotsize..."},
        {"no header", "<header></header>", S, "Can't find the header..."},
        {"too many slots", Header("1", "512", "8"), (OS_PNPLIST_MAXSLOTS + 1) * 520, "pnp.list too large..."},
        {"image too large", Header("1", "65536", "8"), 257 * (65536 + 8), "pnp.list too large..."},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::string strFile(8, '\0');
        strFile += c.strHeader;
        strFile.resize(std::min<size_t>(c.sizetFile, 1 << 20), '\0');
        TqvWriteFile(m_strPath, strFile);
        std::filesystem::resize_file(m_strPath, c.sizetFile); // large ones sparse
        TqvLogCapture capture;
        auto posusbpnplist = Open();
        if (!c.szLog)
        {
            ASSERT_NE(posusbpnplist, nullptr) << capture.Text();
            EXPECT_EQ(posusbpnplist->m_u32Slots, c.sizetFile / (posusbpnplist->m_u32SlotSize +
                                                                 posusbpnplist->m_u32LockSize));
            EXPECT_EQ(Poll(posusbpnplist.get(), true), "");
            continue;
        }
        EXPECT_EQ(posusbpnplist, nullptr);
        EXPECT_TRUE(capture.Contains(std::string("usbpnp>>> ") + c.szLog)) << capture.Text();
        EXPECT_EQ(std::filesystem::file_size(m_strPath), c.sizetFile);
    }
}

// Something planted under the name in the shared folder is not opened: a
// link (its target stays as it was), a FIFO (no open that waits for a
// writer) or a folder; no object comes of it.
TEST_F(PnpList, PlantedNamesAreNotOpened)
{
    const std::string strTarget = m_strPath + ".target";
    TqvWriteFile(strTarget, "kept");
    struct Case
    {
        const char* szName;
        bool (*pfnPlant)(const std::string& a_strPath, const std::string& a_strTarget);
    };
    const Case acase[] = {
        {"link", [](const std::string& a_strPath, const std::string& a_strTarget) {
             return symlink(a_strTarget.c_str(), a_strPath.c_str()) == 0;
         }},
        {"dangling link", [](const std::string& a_strPath, const std::string& a_strTarget) {
             return symlink((a_strTarget + ".none").c_str(), a_strPath.c_str()) == 0;
         }},
        {"fifo", [](const std::string& a_strPath, const std::string&) { return mkfifo(a_strPath.c_str(), 0666) == 0; }},
        {"folder", [](const std::string& a_strPath, const std::string&) { return mkdir(a_strPath.c_str(), 0777) == 0; }},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove(m_strPath);
        ASSERT_TRUE(c.pfnPlant(m_strPath, strTarget));
        EXPECT_EQ(Open(), nullptr);
        EXPECT_EQ(Open(Dev("m", "f").c_str()), nullptr) << "nor as a publisher";
        EXPECT_EQ(TqvReadFile(strTarget), "kept");
        EXPECT_FALSE(std::filesystem::exists(strTarget + ".none"));
    }
    std::filesystem::remove(m_strPath);
    std::filesystem::remove(strTarget);
}

// A device file name too long to read gives a device no identity: the
// mDNS name behind it must not make it another device's copy, which would
// hide that device's removal.
TEST_F(PnpList, NameThatDoesNotFitIsNoIdentity)
{
    const std::string strByName = "<device><devicetype>flatbed</devicetype><model><![CDATA[m]]></model>"
                                  "<mdnsname><![CDATA[n.local]]></mdnsname></device>";
    const std::string strLong = "<device><devicetype>flatbed</devicetype><model><![CDATA[m]]></model>"
                                "<devicefilename><![CDATA[" +
                                std::string(300, 'f') + "]]></devicefilename><mdnsname><![CDATA[n.local]]></mdnsname></device>";
    auto posusbpnplist = Open();
    ASSERT_NE(posusbpnplist, nullptr);
    auto posusbpnplistByName = Open(strByName.c_str());
    auto posusbpnplistLong = Open(strLong.c_str());
    ASSERT_NE(posusbpnplistByName, nullptr);
    ASSERT_NE(posusbpnplistLong, nullptr);
    EXPECT_NE(Poll(posusbpnplist.get(), false).find("<mdnsname><![CDATA[n.local]]></mdnsname>"), std::string::npos);
    posusbpnplistByName.reset();
    EXPECT_NE(Poll(posusbpnplist.get(), false).find("<pnp>removed</pnp>"), std::string::npos);
}

// Where entries go: the first slot no live publisher holds, else new slots
// at the end; a text needs its NUL inside its own slots.
TEST_F(PnpList, EntriesTakeFreeSlotsOrNewOnesAtTheEnd)
{
    auto posusbpnplistA = Open(Dev("a", "fa").c_str());
    auto posusbpnplistB = Open(Dev("b", "fb").c_str());
    ASSERT_TRUE(posusbpnplistA && posusbpnplistB);
    EXPECT_EQ(posusbpnplistA->m_u32OwnFirst, 1u);
    EXPECT_EQ(posusbpnplistB->m_u32OwnFirst, 2u);
    ASSERT_EQ(posusbpnplistB->FileRemoveEntry(), OS_STS_SUCCESS);
    EXPECT_EQ(FileSlot(TqvReadFile(m_strPath), 2), "");

    auto posusbpnplistC = Open();
    ASSERT_NE(posusbpnplistC, nullptr);
    struct Case
    {
        size_t sizetLength;
        uint32_t u32First;
        uint32_t u32Count;
        size_t sizetFileSlots;
    };
    // One slot holds 4,095 bytes and the NUL; 4,096 bytes need two.
    const Case acase[] = {
        {200, 2, 1, 3},
        {5000, 3, 2, 5},
        {4095, 2, 1, 5},
        {4096, 5, 2, 7},
        {8191, 7, 2, 9},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.sizetLength);
        std::string strText = Dev("c", "fc", "flatbed", "<pad>");
        strText.insert(strText.size() - 9, c.sizetLength - strText.size(), 'p');
        ASSERT_EQ(strText.size(), c.sizetLength);
        uint32_t u32First = 0;
        ASSERT_EQ(posusbpnplistC->Add(strText.c_str(), &u32First, false), OS_STS_SUCCESS);
        EXPECT_EQ(u32First, c.u32First);
        EXPECT_EQ(posusbpnplistC->m_u32OwnCount, c.u32Count);
        std::string strFile = TqvReadFile(m_strPath);
        ASSERT_EQ(strFile.size(), c.sizetFileSlots * S);
        // The text runs through the slots' data, never their lock areas,
        // and ends with its NUL inside its own slots.
        std::string strJoined;
        for (uint32_t u32Index = 0; u32Index < c.u32Count; ++u32Index)
        {
            size_t sizetSlot = c.u32First + u32Index;
            EXPECT_EQ(strFile.substr(sizetSlot * S, 8), std::string(8, '\0'));
            strJoined += strFile.substr(sizetSlot * S + 8, OS_PNPLIST_SLOTSIZE);
        }
        EXPECT_EQ(std::string(strJoined.c_str()), strText);
        EXPECT_EQ(FileSlot(strFile, 1), Dev("a", "fa")) << "another live publisher's slot is kept";
        // The earlier entry's slots that were not reused are free again.
        for (size_t sizetSlot = 2; sizetSlot < c.sizetFileSlots; ++sizetSlot)
        {
            if (sizetSlot < c.u32First || sizetSlot >= c.u32First + c.u32Count)
            {
                EXPECT_EQ(strFile[sizetSlot * S + 8], '\0') << sizetSlot;
            }
        }
    }
    TqvLogCapture capture;
    std::string strLong(OS_PNPLIST_MAXENTRYSLOTS * OS_PNPLIST_SLOTSIZE, 'x');
    EXPECT_EQ(posusbpnplistC->Add(strLong.c_str(), nullptr, false), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("usbpnp>>> entry too long..."));
}

// Helpers of this program publish, withdraw and crash; observers in this
// process see the exact change texts, with and without the all-devices flag.
TEST_F(PnpList, ProcessesPublishWithdrawAndCrash)
{
    auto posusbpnplistAll = Open();
    auto posusbpnplistFlatbed = Open();
    ASSERT_TRUE(posusbpnplistAll && posusbpnplistFlatbed);
    TqvTempDir tempdir;

    const std::string strT1 = Dev("m1", "f1");
    const std::string strT2 = Dev("m2", "f2", "adf");
    const std::string strT3 = Dev("m3", "f3");
    const std::string strT1Added = "<pnpchange>\n<device><pnp>added</pnp><devicetype>flatbed</devicetype><model><![CDATA["
                                   "m1]]></model><devicefilename><![CDATA[f1]]></devicefilename></device></pnpchange>";
    enum Action
    {
        START,
        WITHDRAW,
        KILL
    };
    struct Step
    {
        const char* szName;
        Action action;
        int iChild;
        std::string strText;
        const char* szSlot; // the slot a started child reports
        std::string strAll;
        std::string strFlatbed;
    };
    const Step astep[] = {
        {"A publishes a flatbed", START, 0, strT1, "published 1", strT1Added,
         "<pnpchange>\n<device><pnp>added</pnp><resource><devicetype>flatbed</devicetype><model><![CDATA[m1]]></model>"
         "<devicefilename><![CDATA[f1]]></devicefilename></resource></device></pnpchange>"},
        {"B publishes a feeder", START, 1, strT2, "published 2",
         "<pnpchange>\n<device><pnp>added</pnp><devicetype>adf</devicetype><model><![CDATA[m2]]></model>"
         "<devicefilename><![CDATA[f2]]></devicefilename></device></pnpchange>",
         ""},
        {"C publishes A's device again", START, 2, strT1, "published 3", strT1Added, ""},
        {"A crashes while C still has the device", KILL, 0, "", nullptr, "", ""},
        {"D takes A's reclaimed slot", START, 3, strT3, "published 1",
         "<pnpchange>\n<device><pnp>added</pnp><devicetype>flatbed</devicetype><model><![CDATA[m3]]></model>"
         "<devicefilename><![CDATA[f3]]></devicefilename></device></pnpchange>",
         "<pnpchange>\n<device><pnp>added</pnp><resource><devicetype>flatbed</devicetype><model><![CDATA[m3]]></model>"
         "<devicefilename><![CDATA[f3]]></devicefilename></resource></device></pnpchange>"},
        {"C withdraws the last copy", WITHDRAW, 2, "", "withdrawn",
         "<pnpchange>\n<device><pnp>removed</pnp><devicetype>flatbed</devicetype><model><![CDATA[m1]]></model>"
         "<devicefilename><![CDATA[f1]]></devicefilename></device></pnpchange>",
         "<pnpchange>\n<device><pnp>removed</pnp><resource><devicetype>flatbed</devicetype><model><![CDATA[m1]]>"
         "</model><devicefilename><![CDATA[f1]]></devicefilename></resource></device></pnpchange>"},
        {"B crashes", KILL, 1, "", nullptr,
         "<pnpchange>\n<device><pnp>removed</pnp><devicetype>adf</devicetype><model><![CDATA[m2]]></model>"
         "<devicefilename><![CDATA[f2]]></devicefilename></device></pnpchange>",
         ""},
    };
    std::unique_ptr<TqvChild> apchild[4];
    for (const Step& step : astep)
    {
        SCOPED_TRACE(step.szName);
        std::string strWithdraw = tempdir.Join("withdraw" + std::to_string(step.iChild));
        switch (step.action)
        {
        case START:
            apchild[step.iChild] = std::make_unique<TqvChild>(
                "PnpListChild.Publish",
                std::vector<std::string>{"TQV_TEST_PNPTEXT=" + step.strText, "TQV_TEST_PNPWITHDRAW=" + strWithdraw});
            ASSERT_TRUE(apchild[step.iChild]->WaitFor(step.szSlot, 30)) << apchild[step.iChild]->Output();
            break;
        case WITHDRAW:
            TqvWriteFile(strWithdraw, "");
            ASSERT_TRUE(apchild[step.iChild]->WaitFor(step.szSlot, 30)) << apchild[step.iChild]->Output();
            break;
        case KILL:
            apchild[step.iChild]->Kill(SIGKILL);
            break;
        }
        // A crash changes nothing in the file until a reader's clean-up:
        // the all-devices observer reads first.
        EXPECT_EQ(Poll(posusbpnplistAll.get(), true), step.strAll);
        EXPECT_EQ(Poll(posusbpnplistFlatbed.get(), false), step.strFlatbed);
        EXPECT_EQ(Poll(posusbpnplistAll.get(), true), "") << "each change is reported once";
    }
    std::string strFile = TqvReadFile(m_strPath);
    EXPECT_EQ(FileSlot(strFile, 1), strT3);
    EXPECT_EQ(FileSlot(strFile, 2), "") << "the crashed publisher's slot was zeroed";
    EXPECT_EQ(FileSlot(strFile, 3), "");
}

// A python3 peer with classic POSIX locks (fcntl.lockf) and struct-packed
// slots: it lays the file out, holds a slot of its own and sees ours held.
TEST_F(PnpList, PythonPeerHoldsASlotAndSeesOurs)
{
    static const char s_szPeer[] = R"PY(
import fcntl, os, re, signal, struct, sys
path, slot, text = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode()
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
if os.fstat(fd).st_size == 0:
    header = b"<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>"
    os.pwrite(fd, struct.pack("8x4096s", header), 0)
head = os.pread(fd, 511, 8).split(b"\0")[0].decode()
ss = int(re.search(r"<slotsize>(\d+)</slotsize>", head).group(1))
ls = int(re.search(r"<locksize>(\d+)</locksize>", head).group(1))
stride = ss + ls
if os.fstat(fd).st_size < (slot + 1) * stride:
    os.ftruncate(fd, (slot + 1) * stride)
os.pwrite(fd, struct.pack("%dx%ds" % (ls, ss), text), slot * stride)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, slot * stride)
busy = []
for i in range(1, os.fstat(fd).st_size // stride):
    if i == slot:
        continue
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, i * stride)
        fcntl.lockf(fd, fcntl.LOCK_UN, 1, i * stride)
    except OSError:
        busy.append("%d:%s" % (i, os.pread(fd, ss, i * stride + ls).split(b"\0")[0].decode()))
fcntl.lockf(fd, fcntl.LOCK_UN, 1, 0)
print("held busy=" + ",".join(busy), flush=True)
signal.pause()
)PY";
    const std::string strPeer = Dev("py", "fpy");
    {
        TqvChild peer("/usr/bin/python3", {"-c", s_szPeer, m_strPath, "2", strPeer}, {});
        ASSERT_TRUE(peer.WaitFor("held busy=\n", 30)) << peer.Output();
        auto posusbpnplist = Open();
        ASSERT_NE(posusbpnplist, nullptr) << "the peer's header is accepted";
        EXPECT_EQ(posusbpnplist->m_u32Version, 1u);
        EXPECT_EQ(Poll(posusbpnplist.get(), true),
                  "<pnpchange>\n<device><pnp>added</pnp><devicetype>flatbed</devicetype><model><![CDATA[py]]></model>"
                  "<devicefilename><![CDATA[fpy]]></devicefilename></device></pnpchange>");
        peer.Kill(SIGKILL);
        EXPECT_EQ(Poll(posusbpnplist.get(), true),
                  "<pnpchange>\n<device><pnp>removed</pnp><devicetype>flatbed</devicetype><model><![CDATA[py]]>"
                  "</model><devicefilename><![CDATA[fpy]]></devicefilename></device></pnpchange>");
        EXPECT_EQ(FileSlot(TqvReadFile(m_strPath), 2), "") << "the peer's slot is reclaimed";
    }
    auto posusbpnplistOwn = Open(Dev("own", "fown").c_str());
    ASSERT_NE(posusbpnplistOwn, nullptr);
    ASSERT_EQ(posusbpnplistOwn->m_u32OwnFirst, 1u);
    TqvChild peer("/usr/bin/python3", {"-c", s_szPeer, m_strPath, "3", strPeer}, {});
    ASSERT_TRUE(peer.WaitFor("held busy=1:" + Dev("own", "fown") + "\n", 30)) << peer.Output();
}

// Each comparison is against the reading just before it, never an older
// one: a device, its events changed twice, a two-slot entry that grows the
// file and its withdrawal, each reported once, and a poll after each change
// that finds nothing new.
TEST_F(PnpList, EachReadingIsComparedWithTheOneBefore)
{
    auto posusbpnplist = Open();
    ASSERT_NE(posusbpnplist, nullptr);
    auto posusbpnplistOne = Open(Dev("a", "fa").c_str());
    ASSERT_NE(posusbpnplistOne, nullptr);
    ASSERT_EQ(posusbpnplistOne->m_u32OwnFirst, 1u);
    std::unique_ptr<COsUsbPnpList> posusbpnplistLong;
    const std::string strLong = Dev("long", "flong", "flatbed", "<pad>" + std::string(4200, 'p') + "</pad>");
    auto Inner = [](const std::string& a_strText) { return a_strText.substr(8, a_strText.size() - 17); };
    struct Step
    {
        const char* szName;
        std::function<void()> fnChange;
        std::string strChange;
    };
    const Step astep[] = {
        {"published", [] {}, "<device><pnp>added</pnp>" + Dev("a", "fa").substr(8)},
        {"events appended",
         [&] { ASSERT_EQ(posusbpnplistOne->UpdateEvents(1, 0, "<events><e>scan</e></events>"), OS_STS_SUCCESS); },
         "<device><pnp>events</pnp>" + Inner(Dev("a", "fa", "flatbed", "<events><e>scan</e></events>")) +
             "</device>"},
        {"events replaced",
         [&] { ASSERT_EQ(posusbpnplistOne->UpdateEvents(1, 0, "<events><e>copy</e></events>"), OS_STS_SUCCESS); },
         "<device><pnp>events</pnp>" + Inner(Dev("a", "fa", "flatbed", "<events><e>copy</e></events>")) +
             "</device>"},
        {"two slots at the end",
         [&] {
             posusbpnplistLong.reset(COsUsbPnpList::Create(nullptr, strLong.c_str(), nullptr));
             ASSERT_NE(posusbpnplistLong, nullptr);
             ASSERT_EQ(posusbpnplistLong->m_u32OwnFirst, 2u);
         },
         "<device><pnp>added</pnp>" + strLong.substr(8)},
        {"two slots withdrawn", [&] { posusbpnplistLong.reset(); }, "<device><pnp>removed</pnp>" + strLong.substr(8)},
    };
    for (const Step& step : astep)
    {
        SCOPED_TRACE(step.szName);
        step.fnChange();
        EXPECT_EQ(Poll(posusbpnplist.get(), true), "<pnpchange>\n" + step.strChange + "</pnpchange>");
        EXPECT_EQ(Poll(posusbpnplist.get(), true), "") << "nothing new since the reading before";
    }
    EXPECT_EQ(posusbpnplist->m_u32Slots, 4u);
}

// More slots than a fixed table of reported marks would hold: a device far
// out is reported once, and nothing is written past the marks.
TEST_F(PnpList, DevicesBeyondSlot527AreReported)
{
    auto posusbpnplist = Open();
    ASSERT_NE(posusbpnplist, nullptr);
    std::string strFile = TqvReadFile(m_strPath);
    strFile.resize(600 * S, '\0');
    const std::string strText = Dev("far", "ffar");
    std::memcpy(&strFile[590 * S + 8], strText.c_str(), strText.size());
    TqvWriteFile(m_strPath, strFile);
    COsFile osfileHolder; // a live publisher of slot 590
    ASSERT_EQ(osfileHolder.Open(m_strPath.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE,
                                OS_FILESHARE_READWRITE),
              OS_STS_SUCCESS);
    ASSERT_EQ(osfileHolder.Lock(590 * S, 1, 0, "holder", false), OS_STS_SUCCESS);
    EXPECT_EQ(Poll(posusbpnplist.get(), true),
              "<pnpchange>\n<device><pnp>added</pnp><devicetype>flatbed</devicetype><model><![CDATA[far]]></model>"
              "<devicefilename><![CDATA[ffar]]></devicefilename></device></pnpchange>");
    EXPECT_EQ(posusbpnplist->m_u32Slots, 600u);
    EXPECT_EQ(Poll(posusbpnplist.get(), true), "");
}

// Without the all-devices flag a poll of an unchanged file returns at once;
// a write in the same clock tick as the last poll's reading is still seen.
TEST_F(PnpList, PollFollowsTheFileTime)
{
    auto posusbpnplist = Open();
    auto posusbpnplistPublisher = Open(Dev("t", "ft").c_str());
    ASSERT_TRUE(posusbpnplist && posusbpnplistPublisher);
    SetOldTime(m_strPath);
    EXPECT_NE(Poll(posusbpnplist.get(), false), "");
    {
        // Holding the whole-file lock elsewhere: a poll that tried it would fail.
        COsFile osfileHolder;
        ASSERT_EQ(osfileHolder.Open(m_strPath.c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE,
                                    OS_FILESHARE_READWRITE),
                  OS_STS_SUCCESS);
        ASSERT_EQ(osfileHolder.Lock(0, 1, 0, "holder", false), OS_STS_SUCCESS);
        EOSSTS eossts = OS_STS_FAILURE;
        EXPECT_EQ(Poll(posusbpnplist.get(), false, &eossts), "");
        EXPECT_EQ(eossts, OS_STS_SUCCESS) << "the unchanged file was not locked";
        SetOldTime(m_strPath); // a new time: now the poll waits for the lock and gives up
        EXPECT_EQ(Poll(posusbpnplist.get(), false, &eossts), "");
        EXPECT_EQ(eossts, OS_STS_BUSY);
    }
    EXPECT_EQ(Poll(posusbpnplist.get(), false), "");

    // A fresh time: the publisher's next write may keep it (same size, same tick).
    std::filesystem::last_write_time(m_strPath, std::filesystem::file_time_type::clock::now());
    EXPECT_EQ(Poll(posusbpnplist.get(), false), "");
    auto timeBefore = std::filesystem::last_write_time(m_strPath);
    ASSERT_EQ(posusbpnplistPublisher->FileRemoveEntry(), OS_STS_SUCCESS);
    std::filesystem::last_write_time(m_strPath, timeBefore);
    EXPECT_EQ(Poll(posusbpnplist.get(), false),
              "<pnpchange>\n<device><pnp>removed</pnp><resource><devicetype>flatbed</devicetype><model><![CDATA[t]]>"
              "</model><devicefilename><![CDATA[ft]]></devicefilename></resource></device></pnpchange>");

    TqvLogCapture capture;
    EXPECT_EQ(posusbpnplist->Poll(nullptr, 10, true, true), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("usbpnp>>> bad argument..."));
}

// A change text that does not fit the caller's buffer is not cut: nothing is
// lost, the next poll with room reports it.
TEST_F(PnpList, ChangeTextThatDoesNotFitIsReportedLater)
{
    auto posusbpnplist = Open();
    auto posusbpnplistPublisher = Open(Dev("big", "fbig").c_str());
    ASSERT_TRUE(posusbpnplist && posusbpnplistPublisher);
    char szSmall[32];
    TqvLogCapture capture;
    EXPECT_EQ(posusbpnplist->Poll(szSmall, sizeof(szSmall), true, true), OS_STS_BUFFERTOOSMALL);
    EXPECT_STREQ(szSmall, "");
    EXPECT_TRUE(capture.Contains("usbpnp>>> pnpchange does not fit..."));
    EXPECT_EQ(Poll(posusbpnplist.get(), true),
              "<pnpchange>\n<device><pnp>added</pnp><devicetype>flatbed</devicetype><model><![CDATA[big]]></model>"
              "<devicefilename><![CDATA[fbig]]></devicefilename></device></pnpchange>");
}
} // namespace
