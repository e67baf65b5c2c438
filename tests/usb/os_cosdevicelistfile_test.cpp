// The list files of the scanner service: rewritten only when their text
// changed, retried after a failed write, deleted by pattern, written only
// while armed; and a writer process against a reading one.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_cosmem.h"
#include "os_platclock.h"
#include "os_platdns.h"
#include "tqv_child.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace
{
// Even indexes become USB records and odd ones ETHER, and the product id is the index plus one, so
// List(3) holds ids 1, 2 and 3 on USB, ETHER and USB. Equal arguments give equal texts and another
// count or vendor id gives another text, which the rewrite tests depend on.
std::unique_ptr<COsDeviceList> List(int a_iDevices, uint32_t a_u32Vid = 0x4a9)
{
    auto posdevicelist = std::make_unique<COsDeviceList>();
    for (int ii = 0; ii < a_iDevices; ++ii)
    {
        OsUsbFind osusbfind;
        // Fields not set below stay zero or empty; without this, leftover stack bytes could reach
        // the text and make equal lists differ.
        std::memset(&osusbfind, 0, sizeof(osusbfind));
        osusbfind.eosusbwire = ii % 2 ? OS_USBWIRE_ETHER : OS_USBWIRE_USB;
        osusbfind.bValid = 1;
        std::strcpy(osusbfind.szGroup, "models");
        std::strcpy(osusbfind.szDeviceType, "adf");
        std::snprintf(osusbfind.szModelName, sizeof(osusbfind.szModelName), "model %d", ii);
        osusbfind.lVid = a_u32Vid;
        osusbfind.lPid = static_cast<uint32_t>(ii + 1);
        posdevicelist->LinkCreate(&osusbfind);
    }
    return posdevicelist;
}

// Gives the text that a written file has to match byte for byte. With no buffer passed in, the
// call returns a heap text that is freed here after the copy; a null result becomes an empty
// string.
std::string TextOf(COsDeviceList* a_posdevicelist)
{
    char* sz = COsDeviceList::CreateDeviceList(a_posdevicelist, false, nullptr, nullptr, 0, nullptr, false);
    std::string str = sz ? sz : "";
    OS_MEM_FREE(sz);
    return str;
}

class ListFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsUsbListsFolder(m_szFolder, sizeof(m_szFolder), true, true);
        // A folder that cannot be given comes back empty; going on with it would turn "/net.list"
        // into a path at the root.
        ASSERT_NE(m_szFolder[0], 0);
        m_strFolder = m_szFolder;
    }
    void TearDown() override
    {
        // Arming and the sleep divisor belong to the process, not to the fixture, so both are put
        // back here or the next test would inherit them. The disarmed test counts on this.
        COsDeviceList::SetArmed(false);
        OsPlatSleepSetDivisorForTest(1);
        std::filesystem::remove_all(m_strFolder);
        OsServicesStop();
    }
    // A null list asks for deletion instead of writing; the name may then be a pattern.
    void Update(const char* a_szName, COsDeviceList* a_posdevicelist)
    {
        COsDeviceList::UpdateFile(a_szName, a_posdevicelist, nullptr, false, __FILE__, __LINE__);
    }
    std::string File(const std::string& a_strName) const { return TqvReadFile(m_strFolder + "/" + a_strName); }
    // Writes past UpdateFile, so the writer's memory of its last text stays as it was. A planted
    // "stale" that survives an update therefore proves that nothing was written.
    void Plant(const std::string& a_strName, const std::string& a_strText) const
    {
        TqvWriteFile(m_strFolder + "/" + a_strName, a_strText);
    }

    char m_szFolder[512] = "";
    std::string m_strFolder;
};

TEST_F(ListFiles, AnArmedWriterRewritesOnlyWhenChanged)
{
    COsDeviceList::SetArmed(true);
    auto plistA = List(2);
    auto plistB = List(3);
    Update("net.list", plistA.get());
    EXPECT_EQ(File("net.list"), TextOf(plistA.get()));

    Plant("net.list", "stale");
    Update("net.list", plistA.get());
    EXPECT_EQ(File("net.list"), "stale") << "the same text is not written again";
    Update("net.list", plistB.get());
    EXPECT_EQ(File("net.list"), TextOf(plistB.get()));
    std::filesystem::remove(m_strFolder + "/net.list");
    // The remembered text still equals this list, so the memory alone would skip the write; the
    // absent file has to be noticed as well.
    Update("net.list", plistB.get());
    EXPECT_EQ(File("net.list"), TextOf(plistB.get())) << "a missing file is written again";

    // A change that keeps every byte, only in another place, still counts.
    auto plistSwapped = List(3, 0x49a);
    // The last text written held vendor id 4a9 and this one holds 49a. A checksum that merely adds
    // up bytes would be equal for both and leave "stale" in place.
    Plant("net.list", "stale");
    Update("net.list", plistSwapped.get());
    EXPECT_EQ(File("net.list"), TextOf(plistSwapped.get()));

    // Names that differ in case share what was last written.
    Update("usb.list", plistA.get());
    // The planted file makes sure USB.LIST exists, since a missing file would be written whatever
    // the memory says. What remains to stop the write is the entry made under usb.list.
    Plant("USB.LIST", "stale");
    Update("USB.LIST", plistA.get());
    EXPECT_EQ(File("USB.LIST"), "stale");

    // A long name keeps its one entry: the same text is not written again,
    // and a name sharing its first bytes is still a name of its own.
    const std::string strLong(100, 'n');
    // These names have 107 characters and differ from the .b.list ones at the 102nd. A table that
    // cut its keys shorter would take both for one name and skip the first write of .b.list.
    Update((strLong + ".a.list").c_str(), plistA.get());
    Plant(strLong + ".a.list", "stale");
    Update((strLong + ".a.list").c_str(), plistA.get());
    EXPECT_EQ(File(strLong + ".a.list"), "stale");
    Plant(strLong + ".b.list", "stale");
    Update((strLong + ".b.list").c_str(), plistA.get());
    EXPECT_EQ(File(strLong + ".b.list"), TextOf(plistA.get()));

    // Beyond the table every call writes.
    for (int ii = 0; ii < 128; ++ii)
    {
        // Four names are remembered by now, so these bring the distinct names to 132 and leave no
        // entry for last.pnp.list.
        Update(("f" + std::to_string(ii) + ".pnp.list").c_str(), plistA.get());
    }
    TqvLogCapture capture;
    Plant("last.pnp.list", "stale");
    Update("last.pnp.list", plistA.get());
    EXPECT_TRUE(capture.Contains("usbpnp>>> COsDeviceList::UpdateFile: s_achecksum needs to be bigger..."));
    EXPECT_EQ(File("last.pnp.list"), TextOf(plistA.get()));
    Plant("last.pnp.list", "stale");
    // Same name and same text as the call before, yet the file is written again, because without
    // an entry there is nothing to compare with.
    Update("last.pnp.list", plistA.get());
    EXPECT_EQ(File("last.pnp.list"), TextOf(plistA.get()));

    // Names from outside never leave the folder.
    Update("../escape.list", plistA.get());
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/../escape.list"));
}

// A path that does not fit its buffer is no path at all: never a cut one,
// and never the tail alone (which would be taken from the current folder).
TEST_F(ListFiles, APathThatDoesNotFitIsEmpty)
{
    char szFull[512] = "";
    OsUsbListsFile(szFull, sizeof(szFull), "net.list", true, false);
    ASSERT_EQ(std::string(szFull), m_strFolder + "/net.list");
    const size_t sizetFolder = m_strFolder.size();
    const size_t sizetFile = std::strlen(szFull);
    // Walks each buffer size from 1 to one byte more than the file path. A path needs its length
    // plus one byte for the terminator: a folder of 10 characters fits from 11 bytes on, and with
    // "/net.list" added, 9 more, from 20 on. In between, the folder is given but the file path is
    // empty.
    for (size_t sizet = 1; sizet <= sizetFile + 1; ++sizet)
    {
        // Filling with 'x' makes an untouched buffer show up as a run of x instead of passing for
        // an empty result.
        std::string strOut(sizet, 'x');
        OsUsbListsFolder(strOut.data(), sizet, true, false);
        EXPECT_EQ(std::string(strOut.c_str()), sizet > sizetFolder ? m_strFolder : "") << sizet;
        strOut.assign(sizet, 'x');
        OsUsbListsFile(strOut.data(), sizet, "net.list", true, false);
        EXPECT_EQ(std::string(strOut.c_str()), sizet > sizetFile ? std::string(szFull) : "") << sizet;
    }
}

TEST_F(ListFiles, AFailedWriteIsRetriedAtTheNextCall)
{
    COsDeviceList::SetArmed(true);
    OsPlatSleepSetDivisorForTest(1000);
    auto plistA = List(1);
    auto plistB = List(2);
    Update("net.list", plistA.get());
    ASSERT_EQ(File("net.list"), TextOf(plistA.get()));
    {
        COsFile osfile; // holds the whole-file lock: the writer gives up
        ASSERT_EQ(osfile.Open((m_strFolder + "/net.list").c_str(), OS_FILEOPEN_EXISTING, OS_FILEACCESS_READWRITE,
                              OS_FILESHARE_READWRITE),
                  OS_STS_SUCCESS);
        ASSERT_EQ(osfile.Lock(0, 1, 0, "test", false), OS_STS_SUCCESS);
        TqvLogCapture capture;
        // The failed write must not be remembered as done. If it were, the next call with the same
        // list would find its text unchanged and the file would keep the old one for good.
        Update("net.list", plistB.get());
        EXPECT_TRUE(capture.Contains("usbpnp>>> OsFileWriteFile failed...")) << capture.Text();
        EXPECT_EQ(File("net.list"), TextOf(plistA.get()));
    }
    // The inner scope has ended and osfile with it, so the lock is gone before this second try.
    Update("net.list", plistB.get());
    EXPECT_EQ(File("net.list"), TextOf(plistB.get())) << "the changed text is written once the file is free";
}

// A file written by other means and made known to the writer is written
// again with the same text; only that name's memory goes.
TEST_F(ListFiles, AForgottenNameIsWrittenAgainWithTheSameText)
{
    COsDeviceList::SetArmed(true);
    auto plistA = List(2);
    Update("acme.pnp.list", plistA.get());
    Update("other.pnp.list", plistA.get());
    // Emptied rather than removed, since a missing file would be written again even without the
    // forget call.
    Plant("acme.pnp.list", "");
    Plant("other.pnp.list", "");
    COsDeviceList::UpdateFileForget("ACME.pnp.list");
    // A name that was never written is accepted and leaves the other entries alone.
    COsDeviceList::UpdateFileForget("never.pnp.list");
    Update("acme.pnp.list", plistA.get());
    Update("other.pnp.list", plistA.get());
    EXPECT_EQ(File("acme.pnp.list"), TextOf(plistA.get()));
    EXPECT_EQ(File("other.pnp.list"), "") << "the other name still holds its memory";
}

// Never arms itself, so the list given first is dropped with a log line, while null-list calls
// still delete. Of the five planted files the pattern takes two, the exact name one, and two
// remain.
TEST_F(ListFiles, ADisarmedProcessOnlyDeletes)
{
    auto plist = List(1);
    TqvLogCapture capture(1);
    Update("net.list", plist.get());
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/net.list"));
    EXPECT_TRUE(capture.Contains("usbpnp>>> COsDeviceList::UpdateFile: disarmed...<net.list>"));

    for (const char* szName : {"a.events", "b.events", "usb.list", "acme.pnp.list", "nic.list"})
    {
        Plant(szName, "x");
    }
    Update("*.events", nullptr);
    Update("nic.list", nullptr);
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/a.events"));
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/b.events"));
    EXPECT_FALSE(std::filesystem::exists(m_strFolder + "/nic.list"));
    EXPECT_TRUE(std::filesystem::exists(m_strFolder + "/usb.list"));
    EXPECT_TRUE(std::filesystem::exists(m_strFolder + "/acme.pnp.list"));
    EXPECT_TRUE(capture.Contains("we've been told to delete the file...<*.events>"));
}

// Runs in the second process: the service's writer changes net.list again and again.
TEST(ListFilesChild, Writer)
{
    const char* szRounds = std::getenv("TQV_TEST_LISTWRITER");
    if (!szRounds)
    {
        GTEST_SKIP() << "runs only as the list-writing child";
    }
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    COsDeviceList::SetArmed(true);
    auto plist1 = List(1);
    auto plist3 = List(3);
    std::printf("writing\n");
    // Output into a pipe is held back in the stdio buffer; without the flush the parent would wait
    // for "writing" in vain.
    std::fflush(stdout);
    for (int ii = 0; ii < std::atoi(szRounds); ++ii)
    {
        // The two lists alternate, so each round has a changed text and really writes. With 300
        // rounds the last index is 299, which is odd, so the one-device list is written last.
        COsDeviceList::UpdateFile("net.list", ii % 2 ? plist1.get() : plist3.get(), nullptr, false, __FILE__, __LINE__);
    }
    std::printf("written\n");
    std::fflush(stdout);
    OsServicesStop();
}

TEST_F(ListFiles, AReaderSeesOnlyWholeListsOfAWritingProcess)
{
    const std::string strPath = m_strFolder + "/net.list";
    TqvChild child("ListFilesChild.Writer", {"TQV_TEST_LISTWRITER=300"});
    ASSERT_TRUE(child.WaitFor("writing", 30)) << child.Output();
    int iReads = 0;
    int aiCounts[4] = {};
    // A wait of 0 seconds makes this a poll: reading goes on for as long as the child has not
    // reported its end.
    while (!child.WaitFor("written", 0))
    {
        char* szText = nullptr;
        size_t sizetText = 0;
        if (OsLogReadFile(strPath.c_str(), &szText, true, 0, &sizetText, 10000) != OS_STS_SUCCESS)
        {
            continue; // not written yet
        }
        // Copied with its length and freed at once, so the early exits below leave nothing behind.
        std::string strText(szText, sizetText);
        OS_MEM_FREE(szText);
        if (strText.empty())
        {
            continue;
        }
        ++iReads;
        // The closing tag is 13 characters long, so a list cut off anywhere before its end fails
        // here.
        ASSERT_EQ(strText.substr(strText.size() - 13), "</devicelist>") << strText;
        COsDeviceList osdevicelist;
        ASSERT_EQ(osdevicelist.Load(false, strText.c_str()), OS_STS_SUCCESS);
        int iCount = 0;
        for (OsUsbFind* p = osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = osdevicelist.LinkGetNext(p))
        {
            ++iCount;
        }
        // The lock taken with the first record is held over the whole walk and has to be released
        // even when the list is empty.
        osdevicelist.LinkUnlock();
        ASSERT_TRUE(iCount == 1 || iCount == 3) << strText;
        ++aiCounts[iCount];
    }
    EXPECT_EQ(WEXITSTATUS(child.Wait()), 0) << child.Output();
    // Without at least one full read the checks in the loop would have passed by never running.
    EXPECT_GT(iReads, 0);
    auto plist1 = List(1);
    EXPECT_EQ(File("net.list"), TextOf(plist1.get())) << "the last list written";
}
} // namespace
