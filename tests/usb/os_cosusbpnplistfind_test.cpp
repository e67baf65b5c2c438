// Questions put to pnp.list's slots (a device of a key, the slot of a text,
// whether a device file is free, the serial numbers), button events written
// into a device's slots, and the file watch.
#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosusbpnplist.h"
#include "os_platclock.h"
#include "tqv_logcapture.h"
#include "tqv_testenv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Drives the slot file from both sides inside one process: publisher objects kept by the fixture
// each hold an entry, while an observer created without a text asks questions or polls. Slot
// numbers in the expectations follow publishing order, since a live publisher keeps its slots, and
// destroying a publisher withdraws its entry. Results are checked through return codes and filled
// records, and for event updates also against the raw bytes of the file. Tests that depend on what
// an observer has already read create it before publishing and poll it at chosen points.
constexpr size_t S = OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE;

// Slot texts with their values in CDATA wherever the device-list writer puts them.
std::string Usb(const std::string& a_strFile, const char* a_szVid, const char* a_szPid, const std::string& a_strSerial,
                const std::string& a_strExtra = "")
{
    // The extra text goes in after the usb block, directly before the closing device tag. Every
    // text therefore still ends in the same 9 characters, which the event tests cut off to work
    // out where events belong.
    return "<device><devicetype>flatbed</devicetype><model><![CDATA[m]]></model><usb><vid>" + std::string(a_szVid) +
           "</vid><pid>" + a_szPid + "</pid><serialnumber><![CDATA[" + a_strSerial +
           "]]></serialnumber><devicefilename><![CDATA[" + a_strFile + "]]></devicefilename></usb>" + a_strExtra +
           "</device>";
}

std::string Wifi(const std::string& a_strName, uint32_t a_u32Adapter, const std::string& a_strAdhoc,
                 const std::string& a_strGuid, const std::string& a_strSsidHex)
{
    // The ids are fixed and the serial number is empty, so lookups of these devices turn on
    // adapter, guid, network and the ad-hoc flag. Keys meant to reach them must carry 0x40 and
    // 0x50.
    return "<device><devicetype>flatbed</devicetype><model><![CDATA[w]]></model><wifi><vid>0x0040</vid><pid>0x0050"
           "</pid><serialnumber><![CDATA[]]></serialnumber><nicguid>" +
           a_strGuid + "</nicguid><ssidnamehex><![CDATA[" + a_strSsidHex + "]]></ssidnamehex><ssidadhoc>" +
           a_strAdhoc + "</ssidadhoc><mdnsname><![CDATA[" + a_strName + "]]></mdnsname><adapterindex>" +
           std::to_string(a_u32Adapter) + "</adapterindex></wifi></device>";
}

// Returns raw bytes, NULs included, so callers wrap the result in c_str() to get the text. Slot 2
// starts at 2 * 4104 = 8208 and its data at 8216. One call must not ask for more than a slot's
// data, or it would run into the next slot's lock area; a two-slot entry is joined from two calls.
std::string FileData(const std::string& a_strFile, size_t a_sizetSlot, size_t a_sizetBytes)
{
    return a_strFile.substr(a_sizetSlot * S + OS_PNPLIST_LOCKSIZE, a_sizetBytes);
}

// Owns the publishers for the length of a test, so their entries stay live while the test body
// queries the file. A test withdraws a device by erasing its element.
class PnpListFind : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The services must be up before the path is built, because the folder comes from the
        // configuration object.
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsPlatSleepSetDivisorForTest(1000);
        m_strPath = std::string(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY)) + "/pnp.list";
        // A list left by an earlier test could hold other entries and shift the slot numbers the
        // tests expect. Removing a file that is not there is no error.
        std::filesystem::remove(m_strPath);
    }
    void TearDown() override
    {
        // The fixture's members would otherwise be destroyed only after TearDown, so the
        // publishers would withdraw their entries with the services already stopped.
        m_vpublishers.clear();
        OsPlatSleepSetDivisorForTest(1);
        OsServicesStop();
    }
    // Each text published by its own object, in slots 1, 2, ...
    void Publish(const std::vector<std::string>& a_vstrTexts)
    {
        for (const std::string& strText : a_vstrTexts)
        {
            // Slots are taken in sequence because the earlier objects stay alive. A text needing
            // two slots pushes the next one further: with texts of one, two and one slots the
            // entries start at 1, 2 and 4.
            m_vpublishers.emplace_back(COsUsbPnpList::Create(nullptr, strText.c_str(), nullptr));
            // A failed assertion here leaves only this helper, not the test that called it.
            ASSERT_NE(m_vpublishers.back(), nullptr);
        }
    }
    std::string m_strPath;
    std::vector<std::unique_ptr<COsUsbPnpList>> m_vpublishers;
};

TEST_F(PnpListFind, GetSlotNeedsVidPidAndSerialNumber)
{
    // Slots 1 and 3 share vendor id and serial number and differ only in the product id, and slots
    // 2 to 4 differ only in the serial number. A lookup that ignored either value would stop at
    // too early a slot.
    Publish({Usb("f1", "0x1234", "0x9999", "S1"), Usb("f2", "0x1234", "0x5678", "S2"),
             Usb("f3", "0x1234", "0x5678", "S1"), Usb("f4", "0x1234", "0x5678", "")});
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    struct Case
    {
        std::string strText;
        uint32_t u32Slot;
    };
    // A result of 0 can mean no match because slot 0 holds the header and never an entry. The
    // second text shows that ids are read as the same number with or without the 0x prefix. An
    // empty serial number finds the entry that has none, but a text lacking the product id and
    // serial number finds nothing.
    const Case acase[] = {
        {"<vid>0x1234</vid><pid>0x5678</pid><serialnumber><![CDATA[S1]]></serialnumber>", 3},
        {"<vid>1234</vid><pid>5678</pid><serialnumber><![CDATA[S2]]></serialnumber>", 2},
        {"<vid>0x1234</vid><pid>0x5678</pid><serialnumber><![CDATA[]]></serialnumber>", 4},
        {"<vid>0x1234</vid><pid>0x5678</pid><serialnumber><![CDATA[S9]]></serialnumber>", 0},
        {"<vid>0x1234</vid>", 0},
        {"", 0},
        // A serial number too long for its field is no empty one.
        {"<vid>0x1234</vid><pid>0x5678</pid><serialnumber><![CDATA[" + std::string(64, 'L') + "]]></serialnumber>", 0},
    };
    for (const Case& c : acase)
    {
        EXPECT_EQ(posusbpnplist->GetSlot(c.strText.c_str()), c.u32Slot) << c.strText;
    }
}

// A published value too long for its field does not read as empty, which
// would match any key (or any text without a serial number).
TEST_F(PnpListFind, ValueThatDoesNotFitMatchesNothing)
{
    const std::string strLong(64, 'L');
    // Each wifi entry has one overlong value and is otherwise well formed. Read as empty, the
    // first one's guid would equal the key's empty guid, and the second one's flag would make it a
    // device that is not ad-hoc, which matches on any adapter.
    Publish({Usb("u1", "0x1234", "0x5678", strLong), Wifi("w1.local", 3, "true", "{GUID-A}" + strLong, "6e6574"),
             Wifi("w2.local", 3, "true" + strLong, "{GUID-A}", "6e6574")});
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    OsUsbInfo info{};
    // Zeroed, so the serial number and guid stay empty. An empty serial number in a key accepts
    // any readable one, so the first lookup fails only because the published value cannot be read.
    OsUsbFind key{};
    key.eosusbwire = OS_USBWIRE_USB;
    key.lVid = 0x1234;
    key.lPid = 0x5678;
    EXPECT_EQ(posusbpnplist->Find(&info, &key, false), OS_STS_FILENOTFOUND) << "overlong serial number";
    key.eosusbwire = OS_USBWIRE_WIFI;
    key.lVid = 0x40;
    key.lPid = 0x50;
    // Adapter and network both agree with the published entries, which leaves the overlong values
    // as the reason for the refusal.
    key.lAdapterIndex = 3;
    std::strcpy(key.osusbssid.szSsidNameHex, "6e6574");
    EXPECT_EQ(posusbpnplist->Find(&info, &key, false), OS_STS_FILENOTFOUND) << "overlong guid or ad-hoc flag";
    m_vpublishers.erase(m_vpublishers.begin() + 2);
    EXPECT_EQ(posusbpnplist->Find(&info, &key, false), OS_STS_FILENOTFOUND) << "overlong guid";
    EXPECT_EQ(posusbpnplist->GetSlot("<vid>0x1234</vid><pid>0x5678</pid><serialnumber><![CDATA[]]></serialnumber>"), 0u);
}

TEST_F(PnpListFind, ResourceAvailability)
{
    // The third device names scan1 as its resource, so scan1 is busy although it also has an entry
    // of its own in slot 2. The name scan is a prefix of all three files and must still not be
    // found.
    Publish({Usb("scan0", "0x1", "0x2", "A"), Usb("scan1", "0x1", "0x3", "B"),
             Usb("scan2", "0x1", "0x4", "C",
                 "<resourcemodelname><![CDATA[r]]></resourcemodelname><resourcedevicetype>flatbed</resourcedevicetype>"
                 "<resourcedevicefilename><![CDATA[scan1]]></resourcedevicefilename>")});
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    EXPECT_EQ(posusbpnplist->IsResourceAvailable("scan0"), OS_STS_SUCCESS);
    EXPECT_EQ(posusbpnplist->IsResourceAvailable("scan1"), OS_STS_BUSY) << "another device's resource";
    EXPECT_EQ(posusbpnplist->IsResourceAvailable("scan9"), OS_STS_FILENOTFOUND);
    EXPECT_EQ(posusbpnplist->IsResourceAvailable("scan"), OS_STS_FILENOTFOUND) << "names compare whole";
}

TEST_F(PnpListFind, FindByKeyAndOwnEntry)
{
    Publish({Usb("u1", "0x1234", "0x5678", "S1"), Wifi("w1.local", 3, "true", "{GUID-A}", "6e6574"),
             Wifi("w2.local", 0, "false", "", "")});
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    auto Key = [](eosusbwire a_eosusbwire, uint32_t a_u32Vid, uint32_t a_u32Pid, const char* a_szSerial,
                  uint32_t a_u32Adapter, const char* a_szGuid, const char* a_szHex) {
        // Zeroed first, so fields not set below are empty. The copies are unbounded, so the
        // strings passed in must fit their fields. The model name is a marker: the published
        // devices are called m and w, so finding key in the result proves that the record was
        // copied from the key and not read from the slot.
        OsUsbFind k{};
        k.eosusbwire = a_eosusbwire;
        k.lVid = a_u32Vid;
        k.lPid = a_u32Pid;
        std::strcpy(k.szSerialNumber, a_szSerial);
        k.lAdapterIndex = a_u32Adapter;
        std::strcpy(k.szNicGuid, a_szGuid);
        std::strcpy(k.osusbssid.szSsidNameHex, a_szHex);
        std::strcpy(k.szModelName, "key");
        return k;
    };
    struct Case
    {
        const char* szName;
        OsUsbFind key;
        EOSSTS eossts;
    };
    // The last wifi device is not ad-hoc, so it accepts a wifi key with the right ids whatever the
    // adapter, guid or network. That is why mismatches of the ad-hoc device are tested further
    // down, once this one is withdrawn.
    const Case acase[] = {
        {"usb ids and serial", Key(OS_USBWIRE_USB, 0x1234, 0x5678, "S1", 0, "", ""), OS_STS_SUCCESS},
        {"usb without a serial", Key(OS_USBWIRE_USB, 0x1234, 0x5678, "", 0, "", ""), OS_STS_SUCCESS},
        {"usb other serial", Key(OS_USBWIRE_USB, 0x1234, 0x5678, "S2", 0, "", ""), OS_STS_FILENOTFOUND},
        {"usb other pid", Key(OS_USBWIRE_USB, 0x1234, 0x5679, "S1", 0, "", ""), OS_STS_FILENOTFOUND},
        {"ether has none", Key(OS_USBWIRE_ETHER, 0x1234, 0x5678, "S1", 0, "", ""), OS_STS_FILENOTFOUND},
        {"unknown wire", Key(OS_USBPIPE_1394, 0x1234, 0x5678, "S1", 0, "", ""), OS_STS_FILENOTFOUND},
        {"ad-hoc on its adapter and network", Key(OS_USBWIRE_WIFI, 0x40, 0x50, "", 3, "{guid-a}", "6e6574"),
         OS_STS_SUCCESS},
        {"not ad-hoc, any adapter", Key(OS_USBWIRE_WIFI, 0x40, 0x50, "", 7, "{GUID-B}", "00"), OS_STS_SUCCESS},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        OsUsbInfo info{};
        // A value Find does not leave behind, so the 2 expected after a match must have been
        // written by the call.
        info.lProbeState = 9;
        EXPECT_EQ(posusbpnplist->Find(&info, &c.key, false), c.eossts);
        if (c.eossts == OS_STS_SUCCESS)
        {
            EXPECT_STREQ(info.osusbfind.szModelName, "key") << "a copy of the key";
            EXPECT_EQ(info.lProbeState, 2);
            EXPECT_EQ(info.osusbfind.eosusbconnection, 1);
        }
    }
    // The ad-hoc device alone: another adapter or network does not match it.
    m_vpublishers.erase(m_vpublishers.begin() + 2);
    OsUsbInfo info{};
    // Only the guid differs from the published ad-hoc device here; the next key has the right guid
    // and a wrong adapter. Each mismatch is enough on its own.
    OsUsbFind key = Key(OS_USBWIRE_WIFI, 0x40, 0x50, "", 3, "{GUID-B}", "6e6574");
    EXPECT_EQ(posusbpnplist->Find(&info, &key, false), OS_STS_FILENOTFOUND);
    key = Key(OS_USBWIRE_WIFI, 0x40, 0x50, "", 4, "{GUID-A}", "6e6574");
    EXPECT_EQ(posusbpnplist->Find(&info, &key, false), OS_STS_FILENOTFOUND) << "adapter 4 is not 3";

    std::unique_ptr<COsUsbPnpList> posusbpnplistOwn(
        COsUsbPnpList::Create(nullptr, Usb("own0", "0xabcd", "0x12ef", "SN7").c_str(), nullptr));
    ASSERT_NE(posusbpnplistOwn, nullptr);
    info.lProbeState = 5;
    // With no key and the last argument true, Find describes the object's own entry. The fields
    // then come from the published text, with the ids converted from hex, and the probe state ends
    // as 0 where a match by key gives 2.
    ASSERT_EQ(posusbpnplistOwn->Find(&info, nullptr, true), OS_STS_SUCCESS);
    EXPECT_STREQ(info.osusbfind.szDevicefilename, "own0");
    EXPECT_EQ(info.osusbfind.lVid, 0xabcdu);
    EXPECT_EQ(info.osusbfind.lPid, 0x12efu);
    EXPECT_STREQ(info.osusbfind.szSerialNumber, "SN7");
    EXPECT_EQ(info.lProbeState, 0) << "the record is cleared first";
}

// Events go into the device's own slots: replaced when present, appended
// when not, refused when they do not fit, and written slot by slot.
TEST_F(PnpListFind, UpdateEventsStaysInsideTheEntry)
{
    std::unique_ptr<COsUsbPnpList> posusbpnplistObserver(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    const std::string strOne = Usb("e1", "0x1", "0x2", "A");
    // The 4,200 padding characters alone exceed the 4,096 bytes of one slot, so this entry takes
    // slots 2 and 3. The third device lands in slot 4, right behind it, where any overrun would
    // show.
    std::string strTwo = Usb("e2", "0x1", "0x3", "B", "<pad>" + std::string(4200, 'p') + "</pad>");
    Publish({strOne, strTwo, Usb("e3", "0x1", "0x4", "C")});
    ASSERT_NE(posusbpnplistObserver, nullptr);
    std::vector<char> vchChange(65536);
    // Takes in the three additions, so the later poll compares against this reading. Without it
    // the first device would be reported as added, not as having changed events.
    ASSERT_EQ(posusbpnplistObserver->Poll(vchChange.data(), vchChange.size(), true, true), OS_STS_SUCCESS);
    COsUsbPnpList& one = *m_vpublishers[0];
    COsUsbPnpList& two = *m_vpublishers[1];
    ASSERT_EQ(one.m_u32OwnFirst, 1u);
    ASSERT_EQ(two.m_u32OwnFirst, 2u);
    ASSERT_EQ(two.m_u32OwnCount, 2u);

    // 9 is the length of the closing device tag; events are placed directly in front of it.
    const std::string strWithEvents = strOne.substr(0, strOne.size() - 9) + "<events><e>scan</e></events></device>";
    struct Case
    {
        const char* szName;
        uint32_t u32Slot;
        std::string strEvents;
        EOSSTS eossts;
        std::string strSlot1; // what slot 1 holds after
    };
    // The order matters, since each case starts from the slot as the one before left it. The
    // refused updates and the one for slot 40 must all leave the copy event in place. The file has
    // only slots 0 to 4 here, and naming a slot past its end counts as success with nothing
    // written, while the header's slot is an error.
    const Case acase[] = {
        {"appended", 1, "<events><e>scan</e></events>", OS_STS_SUCCESS, strWithEvents},
        {"replaced", 1, "<events><e>copy</e></events>", OS_STS_SUCCESS,
         strOne.substr(0, strOne.size() - 9) + "<events><e>copy</e></events></device>"},
        {"too long for one slot", 1, "<events>" + std::string(4096, 'x') + "</events>", OS_STS_FAILURE,
         strOne.substr(0, strOne.size() - 9) + "<events><e>copy</e></events></device>"},
        {"slot 0", 0, "<events></events>", OS_STS_FAILURE,
         strOne.substr(0, strOne.size() - 9) + "<events><e>copy</e></events></device>"},
        {"beyond the file", 40, "<events></events>", OS_STS_SUCCESS,
         strOne.substr(0, strOne.size() - 9) + "<events><e>copy</e></events></device>"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(one.UpdateEvents(c.u32Slot, 0, c.strEvents.c_str()), c.eossts);
        std::string strFile = TqvReadFile(m_strPath);
        EXPECT_EQ(std::string(FileData(strFile, 1, OS_PNPLIST_SLOTSIZE).c_str()), c.strSlot1);
        EXPECT_EQ(strFile.substr(2 * S, 8), std::string(8, '\0')) << "the next slot's lock area";
        // The two-slot text fills its first slot completely, with no NUL there, so the full 4,096
        // bytes are compared.
        EXPECT_EQ(std::string(FileData(strFile, 2, OS_PNPLIST_SLOTSIZE).c_str()), strTwo.substr(0, 4096));
    }
    // Several updates were made since the last reading, but a poll compares readings, so there is
    // one change carrying the final events and the scan event never appears.
    ASSERT_EQ(posusbpnplistObserver->Poll(vchChange.data(), vchChange.size(), true, true), OS_STS_SUCCESS);
    EXPECT_EQ(std::string(vchChange.data()),
              "<pnpchange>\n<device><pnp>events</pnp><devicetype>flatbed</devicetype><model><![CDATA[m]]></model>"
              "<usb><vid>0x1</vid><pid>0x2</pid><serialnumber><![CDATA[A]]></serialnumber><devicefilename><![CDATA["
              "e1]]></devicefilename></usb><events><e>copy</e></events></device></pnpchange>");

    // A two-slot entry: the events cross into its second slot's data, and
    // the lock area between the two slots stays as it was.
    std::string strEvents = "<events>" + std::string(3000, 'v') + "</events>";
    // The text is 4,416 bytes long, so the events go in at byte 4,407, which is 311 bytes into the
    // data of slot 3. With 3,017 bytes of events the result is 7,433 bytes, which fits the 8,192
    // of two slots along with its NUL.
    ASSERT_EQ(two.UpdateEvents(2, 0, strEvents.c_str()), OS_STS_SUCCESS);
    std::string strFile = TqvReadFile(m_strPath);
    EXPECT_EQ(strFile.substr(3 * S, 8), std::string(8, '\0'));
    std::string strJoined = FileData(strFile, 2, OS_PNPLIST_SLOTSIZE) + FileData(strFile, 3, OS_PNPLIST_SLOTSIZE);
    EXPECT_EQ(std::string(strJoined.c_str()), strTwo.substr(0, strTwo.size() - 9) + strEvents + "</device>");
    EXPECT_EQ(std::string(FileData(strFile, 4, OS_PNPLIST_SLOTSIZE).c_str()), Usb("e3", "0x1", "0x4", "C"));
    // The tags add 17 bytes, so the text would come to 8,192 + 17 = 8,209 bytes, more than the two
    // slots hold.
    std::string strTooLong = "<events>" + std::string(8192 - strTwo.size(), 'v') + "</events>";
    TqvLogCapture capture;
    EXPECT_EQ(two.UpdateEvents(2, 0, strTooLong.c_str()), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("usbpnp>>> events do not fit the slot..."));
    EXPECT_EQ(TqvReadFile(m_strPath), strFile) << "a refused update writes nothing";
}

TEST_F(PnpListFind, SerialNumbersOfTheCurrentImage)
{
    // Created before the devices are published, so its image holds no entries until it polls.
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    Publish({Usb("s1", "0x1", "0x2", "AAA"), Usb("s2", "0x1", "0x3", "BB")});
    char szOut[64];
    // Filled with a non-zero byte so that an empty result must have been written by the call.
    std::memset(szOut, 'x', sizeof(szOut));
    ASSERT_EQ(posusbpnplist->GetSerialNumbers(szOut, sizeof(szOut)), OS_STS_SUCCESS);
    EXPECT_STREQ(szOut, "") << "no new reading: the image is from before";
    std::vector<char> vchChange(65536);
    ASSERT_EQ(posusbpnplist->Poll(vchChange.data(), vchChange.size(), true, true), OS_STS_SUCCESS);
    ASSERT_EQ(posusbpnplist->GetSerialNumbers(szOut, sizeof(szOut)), OS_STS_SUCCESS);
    // Each number ends in a NUL and one more NUL closes the list: 4 + 3 + 1 = 8 bytes. The
    // explicit lengths are needed because a plain string comparison would stop after AAA.
    EXPECT_EQ(std::string(szOut, 8), std::string("AAA\0BB\0\0", 8));
    // One byte too few. The buffer still holds the list from the call before, so the zeros checked
    // next show that a failed call clears it and leaves no partial list.
    EXPECT_EQ(posusbpnplist->GetSerialNumbers(szOut, 7), OS_STS_BUFFERTOOSMALL);
    EXPECT_EQ(std::string(szOut, 7), std::string(7, '\0'));
}

TEST_F(PnpListFind, MonitorCallsBackAtOnceAndOnChanges)
{
    std::unique_ptr<COsUsbPnpList> posusbpnplist(COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    ASSERT_NE(posusbpnplist, nullptr);
    // The counters are atomic because later callbacks can arrive while the test thread is reading
    // them.
    struct Seen
    {
        std::atomic<int> iFirst{0};
        std::atomic<int> iLater{0};
    } seen;
    // The lambda captures nothing and finds its counters through the user pointer given to
    // MonitorStart. The flag tells the call made during the start from those made for later
    // changes.
    auto Callback = [](COsFile* a_posfile) -> int32_t {
        bool blInCallback = false;
        void* pvUser = nullptr;
        a_posfile->MonitorInfo(&blInCallback, nullptr, 0, nullptr, nullptr, &pvUser);
        Seen* pseen = static_cast<Seen*>(pvUser);
        (blInCallback ? pseen->iFirst : pseen->iLater)++;
        return 0;
    };
    ASSERT_EQ(posusbpnplist->MonitorStart(Callback, &seen), OS_STS_SUCCESS);
    // The first callback has already run when MonitorStart returns, so no waiting is needed here.
    EXPECT_EQ(seen.iFirst.load(), 1);
    TqvLogCapture capture;
    EXPECT_EQ(posusbpnplist->MonitorStart(Callback, &seen), OS_STS_FAILURE);
    EXPECT_TRUE(capture.Contains("usbpnp>>> pnp.list file monitor is already running..."));
    // Moves the file's time back so that publishing changes it even within the same clock tick.
    std::filesystem::last_write_time(m_strPath,
                                     std::filesystem::last_write_time(m_strPath) - std::chrono::seconds(30));
    Publish({Usb("m1", "0x1", "0x2", "M")});
    // Waits about five seconds at most (500 times 10 ms) and ends at the first later callback.
    for (int i = 0; i < 500 && seen.iLater.load() == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The count is not fixed, because setting the time and publishing both alter the file.
    EXPECT_GE(seen.iLater.load(), 1);
    // Stopped explicitly because the counters are declared after the list object and would be
    // destroyed before it, while the monitor still held their address.
    posusbpnplist->MonitorStop();
    EXPECT_EQ(posusbpnplist->m_posfileMonitor, nullptr);
}
} // namespace
