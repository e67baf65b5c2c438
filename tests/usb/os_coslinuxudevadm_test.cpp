// The udevadm monitor: USB and network events into device records, the USB
// monitor keeping the caller's list and usb.list (seeded with the devices
// present), the network monitor keeping its own adapter list and nic.list
// (with the Wi-Fi networks), a failed start, and no child left behind.
//
// udevadm's monitor cannot be driven here (no udev daemon, no USB bus, no
// radio): its output, and that of lsusb, iwgetid and iwlist, comes from
// streams recorded in the real tools' formats (systemd 252, usbutils 014,
// wireless-tools 30), printed by stand-in scripts that the test build's tool
// paths point at; stdbuf is the real one.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosfile.h"
#include "os_coslinuxdiscovery.h"
#include "os_cosxmltask.h"
#include "tqv_faketool.h"
#include "tqv_logcapture.h"
#include "tqv_peer.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The banner ends in an empty line, just as an event does. Tests that put it before an event
// therefore also check that an empty line with no event ahead of it completes nothing.
const char* const s_szMonitorBanner = "monitor will print the received events for:\n"
                                      "UDEV - the event which udev sends out after rule processing\n\n";

// A USB event of "udevadm monitor --udev --property" for a device or one of
// its interfaces (same ids), with or without a serial number.
std::string UsbEvent(const char* a_szAction, const char* a_szDevtype, const char* a_szPid, const char* a_szSerial,
                     const char* a_szPath = "1-4")
{
    std::string strPath = std::string("/devices/pci0000:00/0000:00:14.0/usb1/") + a_szPath;
    std::string str = std::string("UDEV  [2412.105117] ") + a_szAction + "      " + strPath + " (usb)\n";
    str += std::string("ACTION=") + a_szAction + "\nDEVPATH=" + strPath + "\nSUBSYSTEM=usb\n";
    // Only the whole device gets a DEVNAME line; an interface event has none, though it repeats
    // the device's ids and serial number further down.
    if (std::strcmp(a_szDevtype, "usb_device") == 0)
    {
        str += "DEVNAME=/dev/bus/usb/001/007\n";
    }
    // PRODUCT gives the ids in hex without leading zeros, while the ID_ lines below pad them to
    // four digits: 4a9/1912/100 here goes with 04a9, 1912 and 0100 there.
    str += std::string("DEVTYPE=") + a_szDevtype + "\nPRODUCT=4a9/" + a_szPid + "/100\nTYPE=0/0/0\n";
    if (std::strcmp(a_szDevtype, "usb_interface") == 0)
    {
        // This text is fixed and names product 1912 whatever a_szPid says, so a caller that wants
        // an interface event should pass 1912, as the present ones do.
        str += "INTERFACE=255/255/255\nMODALIAS=usb:v04A9p1912d0100dc00dsc00dp00icFFiscFFipFFin00\n";
    }
    str += "SEQNUM=5012\nUSEC_INITIALIZED=2412102881\nID_VENDOR=Canon\nID_VENDOR_ENC=Canon\nID_VENDOR_ID=04a9\n"
           "ID_MODEL=CanoScan\nID_MODEL_ENC=CanoScan\nID_MODEL_ID=" +
           std::string(a_szPid) + "\nID_REVISION=0100\n";
    // A null serial leaves out both serial lines, which stands for a device that reports none; the
    // parser is then expected to give an empty string.
    if (a_szSerial)
    {
        str += std::string("ID_SERIAL=Canon_CanoScan_") + a_szSerial + "\nID_SERIAL_SHORT=" + a_szSerial + "\n";
    }
    // The closing empty line ends the event. Without it, events joined into one stream would run
    // into each other.
    str += "ID_BUS=usb\nID_USB_INTERFACES=:ffffff:\nID_VENDOR_FROM_DATABASE=Canon, Inc.\n"
           "ID_PATH=pci-0000:00:14.0-usb-0:4\nMAJOR=189\nMINOR=6\nTAGS=:seat:uaccess:\nCURRENT_TAGS=:seat:uaccess:\n\n";
    return str;
}

// A network event for an interface.
std::string NetEvent(const char* a_szAction, const char* a_szInterface, int a_iIndex, const char* a_szModel,
                     const char* a_szOui, const char* a_szMac)
{
    std::string strPath = std::string("/devices/pci0000:00/0000:00:1f.6/net/") + a_szInterface;
    std::string str = std::string("UDEV  [3011.482201] ") + a_szAction + "      " + strPath + " (net)\n";
    str += std::string("ACTION=") + a_szAction + "\nDEVPATH=" + strPath + "\nSUBSYSTEM=net\nINTERFACE=" + a_szInterface +
           "\nIFINDEX=" + std::to_string(a_iIndex) + "\nSEQNUM=5101\nUSEC_INITIALIZED=3011480012\n"
           "ID_NET_NAMING_SCHEME=v252\n";
    // Each of the three null checks leaves its line out altogether instead of writing an empty
    // value, so a case can show what the parser does when a property is missing.
    if (a_szMac)
    {
        str += std::string("ID_NET_NAME_MAC=") + a_szMac + "\n";
    }
    if (a_szOui)
    {
        str += std::string("ID_OUI_FROM_DATABASE=") + a_szOui + "\n";
    }
    // These ids have a 0x prefix, unlike the bare hex digits of the USB events.
    str += "ID_BUS=pci\nID_VENDOR_ID=0x8086\nID_MODEL_ID=0x15b7\n";
    if (a_szModel)
    {
        str += std::string("ID_MODEL_FROM_DATABASE=") + a_szModel + "\n";
    }
    str += "ID_NET_DRIVER=e1000e\nID_NET_LINK_FILE=/usr/lib/systemd/network/99-default.link\nTAGS=:systemd:\n\n";
    return str;
}

// Builds a list entry for vendor 04a9 with the given product id and name. It serves as a filter
// entry, and also as a plain record to put in a caller's list.
OsUsbFind Model(uint32_t a_u32Pid, const char* a_szName)
{
    OsUsbFind osusbfind;
    // Zeroing leaves the serial number empty. The tests count on that: an entry made here shows up
    // as "" in what Serials returns.
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.lVid = 0x04a9;
    osusbfind.lPid = a_u32Pid;
    osusbfind.bValid = 1;
    std::strcpy(osusbfind.szGroup, "models");
    std::strcpy(osusbfind.szModelName, a_szName);
    return osusbfind;
}

// What the callback saw, in order, and a wait for a number of records.
struct Seen
{
    // Guards vosusbfind, which the monitor fills through Callback while the test's own thread is
    // blocked in WaitFor or copying in Records.
    std::mutex mutex;
    std::condition_variable condvar;
    std::vector<OsUsbFind> vosusbfind;

    // Static, so that it can be passed as a plain function pointer; the Seen object comes back
    // through a_pvUser and must outlive the monitor's use of it. The record is copied, so the test
    // does not depend on how long the monitor keeps its own.
    static void Callback(OsUsbFind* a_posusbfind, void* a_pvUser)
    {
        auto* pseen = static_cast<Seen*>(a_pvUser);
        {
            std::lock_guard<std::mutex> lock(pseen->mutex);
            pseen->vosusbfind.push_back(*a_posusbfind);
        }
        // Notified after the lock is released, so that the woken thread does not at once block on
        // the same mutex.
        pseen->condvar.notify_all();
    }
    // Returns false if the count is not reached within 30 seconds. More records than asked for
    // also satisfy it, so a test that needs an exact number checks the size afterwards.
    bool WaitFor(size_t a_sizetCount)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so records that arrived before the call count
        // too, and a spurious wakeup does not end the wait.
        return condvar.wait_for(lock, std::chrono::seconds(30), [&] { return vosusbfind.size() >= a_sizetCount; });
    }
    // Returns a copy made under the lock, so the test can index it freely while further callbacks
    // arrive.
    std::vector<OsUsbFind> Records()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vosusbfind;
    }
};

// The serial numbers of a device list, in order.
std::vector<std::string> Serials(COsDeviceList* a_posdevicelist)
{
    // Walks the list under its lock and copies each serial number into a string of its own, so the
    // result stays valid after the unlock.
    std::vector<std::string> vstr;
    for (OsUsbFind* p = a_posdevicelist->LinkGetFirstAndLock("test", __FILE__, __LINE__); p;
         p = a_posdevicelist->LinkGetNext(p))
    {
        vstr.push_back(p->szSerialNumber);
    }
    // Stands after the loop so that it also runs for an empty list, where the first call returns
    // null but the name of that call says the lock was taken.
    a_posdevicelist->LinkUnlock();
    return vstr;
}

class LinuxUdevadm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
        OsUsbListsFolder(m_szFolder, sizeof(m_szFolder), false, true);
        // The buffer starts out empty, so a first character other than zero shows that a folder
        // name was filled in. ListFile and TearDown both build on that name.
        ASSERT_NE(m_szFolder[0], 0);
        // A static switch of the class, which outlasts this fixture; TearDown sets it back.
        COsDeviceList::SetArmed(true);
        // No real radio is asked: the network folder is a scratch one.
        OsLinuxToolPathSetForTest(OS_LINUXTOOL_SYSNET, m_tempdirSysNet.Path().c_str());
    }
    void TearDown() override
    {
        // Clears every tool path, not just the ones a test has set. The fake tools are locals of
        // the test bodies and are gone by now, so a path left behind would lead the next test to a
        // script that no longer belongs to anyone.
        for (int ii = 0; ii < OS_LINUXTOOL_COUNT; ++ii)
        {
            OsLinuxToolPathSetForTest(ii, nullptr);
        }
        COsDeviceList::SetArmed(false);
        std::filesystem::remove_all(m_szFolder);
        OsServicesStop();
    }
    std::string ListFile(const char* a_szName) const { return TqvReadFile(std::string(m_szFolder) + "/" + a_szName); }
    // Asks OsUsbListsFile for the path instead of joining it to m_szFolder. The tests read
    // usb.list through this method and nic.list through ListFile.
    std::string SharedListFile(const char* a_szName) const
    {
        char szPath[512];
        OsUsbListsFile(szPath, sizeof(szPath), a_szName, true, false);
        return TqvReadFile(szPath);
    }

    char m_szFolder[512] = "";
    // A member, so googletest's new fixture object per test brings a new folder, and a "wireless"
    // folder made by one test is not seen by another.
    TqvTempDir m_tempdirSysNet;
};

// One event and what the parser should make of it. When blComplete is false the last three fields
// are not looked at.
struct UsbCase
{
    const char* szName;
    std::string strEvent;
    bool blComplete;
    // 1 for an add, 2 for a remove, and 0 for other actions such as bind.
    int32_t lPnp;
    uint32_t u32Pid;
    const char* szSerial;
};

// Feeds events line by line, as the monitor would get them, and counts the lines for which the
// parser reports a finished record. One parser serves all the cases of the table, so anything left
// over from an event that did not complete would show in the next case.
TEST_F(LinuxUdevadm, OnlyWholeUsbDevicesCompleteAnEvent)
{
    // Starts from a complete device event and turns it into one from a child deeper in the tree,
    // which still carries the ids and serial number of its USB parent.
    std::string strChild = UsbEvent("add", "usb_device", "1912", "A1B2C3", "1-4/1-4:1.0/0003:04A9:1912.0001/hidraw0");
    // 13 is the length of "SUBSYSTEM=usb"; the 19 and 17 in the replacements below are likewise
    // the lengths of the texts searched for, the 19 including the line end.
    strChild.replace(strChild.find("SUBSYSTEM=usb"), 13, "SUBSYSTEM=hidraw");
    strChild.replace(strChild.find("DEVTYPE=usb_device\n"), 19, "");
    std::string strNoIds = UsbEvent("add", "usb_device", "1912", "A1B2C3");
    // Only ID_VENDOR_ID becomes zero; PRODUCT still says 4a9/1912/100, so the case also shows that
    // the parser does not fall back on that line.
    strNoIds.replace(strNoIds.find("ID_VENDOR_ID=04a9"), 17, "ID_VENDOR_ID=0000");
    const std::vector<UsbCase> vcase = {
        {"add of a device", UsbEvent("add", "usb_device", "1912", "A1B2C3"), true, 1, 0x1912, "A1B2C3"},
        {"its interface", UsbEvent("add", "usb_interface", "1912", "A1B2C3", "1-4/1-4:1.0"), false, 0, 0, ""},
        {"a child of another subsystem", strChild, false, 0, 0, ""},
        {"bind: no add or remove", UsbEvent("bind", "usb_device", "1912", "A1B2C3"), true, 0, 0x1912, "A1B2C3"},
        {"remove without serial", UsbEvent("remove", "usb_device", "1913", nullptr), true, 2, 0x1913, ""},
        {"zero vendor id", strNoIds, false, 0, 0, ""},
    };
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    for (const UsbCase& usbcase : vcase)
    {
        SCOPED_TRACE(usbcase.szName);
        OsUsbFind osusbfind;
        // Filled with a pattern instead of zeros, so that a field the parser fails to set cannot
        // pass for a correct zero. lAdapterIndex below depends on this, since no USB event sets
        // it.
        std::memset(&osusbfind, 0xa5, sizeof(osusbfind));
        int iComplete = 0;
        for (const std::string& strLine : TqvLines(s_szMonitorBanner + usbcase.strEvent))
        {
            // Counts instead of stopping at the first hit, so an event that completed twice would
            // fail as well.
            iComplete += oslinuxudevadm.ParseLineUsb(&osusbfind, strLine.c_str()) ? 1 : 0;
        }
        EXPECT_EQ(iComplete, usbcase.blComplete ? 1 : 0);
        if (usbcase.blComplete)
        {
            EXPECT_EQ(osusbfind.eosusbwire, OS_USBWIRE_USB);
            EXPECT_EQ(osusbfind.lPnp, usbcase.lPnp);
            EXPECT_EQ(osusbfind.lVid, 0x04a9u);
            EXPECT_EQ(osusbfind.lPid, usbcase.u32Pid);
            EXPECT_EQ(osusbfind.lRevision, 0x100u);
            EXPECT_STREQ(osusbfind.szSerialNumber, usbcase.szSerial);
            EXPECT_STREQ(osusbfind.szUsbSerialNumber, usbcase.szSerial);
            EXPECT_EQ(osusbfind.lAdapterIndex, 0u) << "the record was zeroed at the event's start";
        }
    }

    // With a filter only its devices complete, with their entry's fields.
    COsDeviceList osdevicelistFilter;
    // The filter knows product 1913 only. Of the two events that follow, the one for 1912 with
    // serial A1 must pass without a result, and the one for 1913 with serial B2 must complete.
    OsUsbFind osusbfindModel = Model(0x1913, "LiDE 500");
    osdevicelistFilter.LinkCreate(&osusbfindModel);
    COsLinuxUdevadm oslinuxudevadmFiltered(&osdevicelistFilter);
    std::vector<OsUsbFind> vcomplete;
    OsUsbFind osusbfind;
    std::memset(&osusbfind, 0, sizeof(osusbfind));
    for (const std::string& strLine :
         TqvLines(UsbEvent("add", "usb_device", "1912", "A1") + UsbEvent("add", "usb_device", "1913", "B2")))
    {
        if (oslinuxudevadmFiltered.ParseLineUsb(&osusbfind, strLine.c_str()))
        {
            // Copied at once, because the same record is reused for the lines that follow.
            vcomplete.push_back(osusbfind);
        }
    }
    ASSERT_EQ(vcomplete.size(), 1u);
    EXPECT_STREQ(vcomplete[0].szSerialNumber, "B2");
    // The event itself names the model CanoScan, so this name can only have come from the filter's
    // entry.
    EXPECT_STREQ(vcomplete[0].szModelName, "LiDE 500");
    EXPECT_EQ(vcomplete[0].lPnp, 1);
}

struct NicCase
{
    const char* szName;
    std::string strEvent;
    int32_t i32Wire; // 0: not complete
    const char* szDescription;
};

// The wire is judged by the interface name, without regard to case as WLAN0 shows, and otherwise
// by the network folder. The description is the model name if there is one, else the OUI name,
// else empty: the first case has both "Ethernet Connection (2) I219-LM" and "Intel" and expects
// the former.
TEST_F(LinuxUdevadm, NetworkEventsCompleteAdaptersOfAKnownWire)
{
    // A radio named by neither scheme shows by its "wireless" folder.
    std::filesystem::create_directories(m_tempdirSysNet.Join("mlan0/wireless"));
    // Has a folder but no "wireless" inside it, so that the existence of the interface folder
    // alone is not taken for a radio.
    std::filesystem::create_directories(m_tempdirSysNet.Join("dock0"));
    // A USB event given to the network parser, to show that other subsystems in the stream are
    // passed over.
    std::string strUsbEvent = UsbEvent("add", "usb_interface", "1912", "A1", "1-4/1-4:1.0");
    const std::vector<NicCase> vcase = {
        {"predictable wired", NetEvent("add", "enp0s31f6", 2, "Ethernet Connection (2) I219-LM", "Intel", "enx3c52"),
         OS_USBWIRE_ETHER, "Ethernet Connection (2) I219-LM"},
        {"predictable wireless", NetEvent("add", "wlp2s0", 3, nullptr, "Intel Corporate", "wlx8c1d"),
         OS_USBWIRE_WIFI, "Intel Corporate"},
        {"old wired name", NetEvent("remove", "eth0", 4, "82574L", nullptr, nullptr), OS_USBWIRE_ETHER, "82574L"},
        {"old wireless name", NetEvent("add", "WLAN0", 5, nullptr, nullptr, nullptr), OS_USBWIRE_WIFI, ""},
        {"radio by its folder", NetEvent("add", "mlan0", 6, nullptr, nullptr, nullptr), OS_USBWIRE_WIFI, ""},
        {"bridge", NetEvent("add", "dock0", 7, nullptr, nullptr, nullptr), 0, ""},
        {"loopback", NetEvent("add", "lo", 1, nullptr, nullptr, nullptr), 0, ""},
        {"name that is a path", NetEvent("add", "../mlan0", 8, nullptr, nullptr, nullptr), 0, ""},
        {"usb interface", strUsbEvent, 0, ""},
    };
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    for (const NicCase& niccase : vcase)
    {
        SCOPED_TRACE(niccase.szName);
        OsUsbFind osusbfind;
        std::memset(&osusbfind, 0xa5, sizeof(osusbfind));
        int iComplete = 0;
        for (const std::string& strLine : TqvLines(s_szMonitorBanner + niccase.strEvent))
        {
            iComplete += oslinuxudevadm.ParseLineNic(&osusbfind, strLine.c_str()) ? 1 : 0;
        }
        EXPECT_EQ(iComplete, niccase.i32Wire ? 1 : 0);
        if (niccase.i32Wire)
        {
            EXPECT_EQ(osusbfind.eosusbwire, niccase.i32Wire);
            EXPECT_STREQ(osusbfind.szNicDescription, niccase.szDescription);
            std::string strEvent = niccase.strEvent;
            // The expected name and index are looked up in the event text itself, so the table
            // needs no columns for them. The line end matters: an index of 2 must match
            // "IFINDEX=2" and not the start of a longer number.
            EXPECT_NE(strEvent.find(std::string("INTERFACE=") + osusbfind.szNicFriendlyName + "\n"), std::string::npos);
            EXPECT_NE(strEvent.find("IFINDEX=" + std::to_string(osusbfind.lAdapterIndex) + "\n"), std::string::npos);
            // The spaces tie the match to the action in the event's header line; the ACTION= line
            // has none around the word.
            EXPECT_EQ(osusbfind.lPnp, strEvent.find(" remove ") != std::string::npos ? 2 : 1);
        }
    }
}

// Runs the whole USB path: the lsusb output seeds the list, then udevadm events change it, and
// each step is checked in the list, in usb.list and in the callback's records.
TEST_F(LinuxUdevadm, TheUsbMonitorSeedsTheCallersListAndFollowsPlugAndUnplug)
{
    // Present at the start: scanner C. Then A and B (same model, told apart
    // by their serial numbers) are plugged, A's interface and a device
    // change pass, and A is unplugged.
    std::string strLsusb = "\nBus 001 Device 002: ID 04a9:1912 Canon, Inc. CanoScan LiDE 400\n"
                           "Device Descriptor:\n"
                           "  idVendor           0x04a9 Canon, Inc.\n"
                           "  iSerial                 3 CCC333\n"
                           "    Interface Descriptor:\n"
                           "      Endpoint Descriptor:\n"
                           "        bEndpointAddress     0x81  EP 1 IN\n"
                           "        wMaxPacketSize     0x0200  1x 512 bytes\n";
    TqvFakeTool tqvfaketoolLsusb("lsusb", {strLsusb}, false);
    // The banner is printed without a release, while the second part waits for Release(1). That
    // gap lets the test look at the seeded state before any event can change it.
    TqvFakeTool tqvfaketoolUdevadm(
        "udevadm", {s_szMonitorBanner,
                    UsbEvent("add", "usb_device", "1912", "AAA111") + UsbEvent("add", "usb_device", "1912", "BBB222") +
                        UsbEvent("add", "usb_interface", "1912", "AAA111", "1-4/1-4:1.0") +
                        UsbEvent("remove", "usb_device", "1912", "AAA111")});
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_LSUSB, tqvfaketoolLsusb.Path().c_str());
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_UDEVADM, tqvfaketoolUdevadm.Path().c_str());

    COsDeviceList osdevicelistFilter;
    OsUsbFind osusbfindModel = Model(0x1912, "LiDE 400");
    osdevicelistFilter.LinkCreate(&osusbfindModel);
    // Declared outside the block that holds the monitor, so that it can be used after the monitor
    // is destroyed.
    COsDeviceList osdevicelistMonitored;
    Seen seen;
    {
        COsLinuxUdevadm oslinuxudevadm(&osdevicelistFilter);
        // The checks that follow do not wait, so the seeding, the writing of usb.list and the
        // callback for scanner C must all be done by the time MonitorStart returns.
        ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_UDEVADMMODE_USB, &osdevicelistMonitored, Seen::Callback, &seen));
        // Only the devices present, before any event.
        EXPECT_EQ(Serials(&osdevicelistMonitored), std::vector<std::string>({"CCC333"}));
        std::string strUsbList = SharedListFile("usb.list");
        EXPECT_NE(strUsbList.find("CCC333"), std::string::npos) << strUsbList;
        ASSERT_EQ(seen.Records().size(), 1u);

        tqvfaketoolUdevadm.Release(1);
        // Four is the seeded scanner plus two adds and one remove. The interface event comes
        // before the remove in the stream, so it has already been handled when the fourth record
        // arrives, and the size check below would catch a record made from it.
        ASSERT_TRUE(seen.WaitFor(4));
        std::vector<OsUsbFind> vosusbfind = seen.Records();
        ASSERT_EQ(vosusbfind.size(), 4u) << "the interface event is no device";
        const std::vector<std::pair<int32_t, std::string>> vexpected = {
            {1, "CCC333"}, {1, "AAA111"}, {1, "BBB222"}, {2, "AAA111"}};
        for (size_t ii = 0; ii < vexpected.size(); ++ii)
        {
            EXPECT_EQ(vosusbfind[ii].lPnp, vexpected[ii].first) << ii;
            EXPECT_STREQ(vosusbfind[ii].szSerialNumber, vexpected[ii].second.c_str()) << ii;
            EXPECT_STREQ(vosusbfind[ii].szModelName, "LiDE 400") << ii;
        }
        // Read straight after the callback, which requires that the list and usb.list are updated
        // before the record is reported. A and B share ids and even the port path, so removing by
        // anything but the serial number could take out the wrong one.
        EXPECT_EQ(Serials(&osdevicelistMonitored), std::vector<std::string>({"CCC333", "BBB222"}));
        strUsbList = SharedListFile("usb.list");
        EXPECT_NE(strUsbList.find("CCC333"), std::string::npos) << strUsbList;
        EXPECT_NE(strUsbList.find("BBB222"), std::string::npos) << strUsbList;
        EXPECT_EQ(strUsbList.find("AAA111"), std::string::npos) << strUsbList;
        oslinuxudevadm.MonitorStop();
        EXPECT_TRUE(TqvWaitNoChildren(5).empty()) << "the tool is reaped at the stop";
    }
    // The caller's list stays the caller's: alive and usable after the monitor went.
    OsUsbFind osusbfindMore = Model(0x1912, "LiDE 400");
    EXPECT_TRUE(osdevicelistMonitored.LinkCreate(&osusbfindMore));
    // CCC333, BBB222 and the entry just added, which has an empty serial number.
    EXPECT_EQ(Serials(&osdevicelistMonitored).size(), 3u);
}

TEST_F(LinuxUdevadm, EmulatedScannersArePlugsUnplugsAndReplugsOfTheUsbMonitor)
{
    // Two scanners of one model on a umockdev testbed, which the real lsusb
    // lists at the start. Their udev events cannot come from the emulation
    // (udevadm's monitor reads the udev daemon, which does not run here):
    // the stream recorded for them is released as the test unplugs and
    // re-plugs scanner A.
    TqvUsbBench tqvusbbench;
    TqvUsbEmuSpec specA = TqvUsbEmuStillImage("EMU-A");
    TqvUsbEmuSpec specB = specA;
    specB.strSerial = "EMU-B";
    // Kept so that this scanner can be unplugged later; B stays plugged throughout.
    TqvUsbEmuScanner* pscannerA = tqvusbbench.Plug(specA);
    tqvusbbench.Plug(specB);
    // Must be in place before MonitorStart, because lsusb runs as a child process and finds the
    // testbed through the environment it inherits.
    TqvScopedEnvList tqvscopedenvlist(tqvusbbench.ChildEnv());
    TqvFakeTool tqvfaketoolUdevadm("udevadm", {s_szMonitorBanner, UsbEvent("remove", "usb_device", "1905", "EMU-A"),
                                               UsbEvent("add", "usb_device", "1905", "EMU-A")});
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_UDEVADM, tqvfaketoolUdevadm.Path().c_str());

    COsDeviceList osdevicelistFilter;
    OsUsbFind osusbfindModel = Model(0x1905, "LiDE 200");
    osdevicelistFilter.LinkCreate(&osusbfindModel);
    COsDeviceList osdevicelistMonitored;
    Seen seen;
    COsLinuxUdevadm oslinuxudevadm(&osdevicelistFilter);
    ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_UDEVADMMODE_USB, &osdevicelistMonitored, Seen::Callback, &seen));
    struct Step
    {
        const char* szName;
        std::vector<std::string> vstrSerials; // of the monitored list, sorted
    };
    // Compares the list with the expected serials, then requires usb.list to name exactly those of
    // the two scanners that the list holds. The serials are sorted first, since the order lsusb
    // gives is not fixed and a scanner plugged again may land in another place.
    auto check = [&](const Step& a_step) {
        SCOPED_TRACE(a_step.szName);
        std::vector<std::string> vstrSerials = Serials(&osdevicelistMonitored);
        std::sort(vstrSerials.begin(), vstrSerials.end());
        EXPECT_EQ(vstrSerials, a_step.vstrSerials);
        std::string strUsbList = SharedListFile("usb.list");
        for (const char* szSerial : {"EMU-A", "EMU-B"})
        {
            bool blListed = std::find(vstrSerials.begin(), vstrSerials.end(), szSerial) != vstrSerials.end();
            EXPECT_EQ(strUsbList.find(szSerial) != std::string::npos, blListed) << szSerial << "\n" << strUsbList;
        }
    };
    check({"plugged at the start", {"EMU-A", "EMU-B"}});
    ASSERT_EQ(seen.Records().size(), 2u);

    // The emulated device goes first and the matching event second, so that the bus and the stream
    // agree when the monitor handles the event.
    tqvusbbench.Unplug(pscannerA);
    tqvfaketoolUdevadm.Release(1);
    // Two records came from the devices present at the start, so the unplug is the third and the
    // new plug the fourth, at indexes 2 and 3 below.
    ASSERT_TRUE(seen.WaitFor(3));
    check({"A unplugged", {"EMU-B"}});

    tqvusbbench.Plug(specA);
    tqvfaketoolUdevadm.Release(2);
    ASSERT_TRUE(seen.WaitFor(4));
    check({"A plugged again", {"EMU-A", "EMU-B"}});
    std::vector<OsUsbFind> vosusbfind = seen.Records();
    EXPECT_EQ(vosusbfind[2].lPnp, 2);
    EXPECT_EQ(vosusbfind[3].lPnp, 1);
    EXPECT_STREQ(vosusbfind[3].szSerialNumber, "EMU-A");
    EXPECT_STREQ(vosusbfind[3].szModelName, "LiDE 200");
    oslinuxudevadm.MonitorStop();
    EXPECT_TRUE(TqvWaitNoChildren(5).empty());
}

TEST_F(LinuxUdevadm, AStartThatCannotRunTheToolFailsAndLeavesNothing)
{
    // Holds one entry from the beginning, so that the check at the end can tell a list left alone
    // from one that was emptied or added to.
    COsDeviceList osdevicelistMonitored;
    OsUsbFind osusbfind = Model(0x1912, "LiDE 400");
    osdevicelistMonitored.LinkCreate(&osusbfind);
    Seen seen;
    struct Broken
    {
        int32_t eoslinuxtool;
        const char* szPath;
    };
    // Either program missing must fail the start, and in both modes. Each pass uses a new monitor
    // and a new log capture, so a message from an earlier pass cannot satisfy the check.
    for (const Broken& broken : {Broken{OS_LINUXTOOL_UDEVADM, "/nonexistent/udevadm"},
                                 Broken{OS_LINUXTOOL_STDBUF, "/nonexistent/stdbuf"}})
    {
        SCOPED_TRACE(broken.szPath);
        OsLinuxToolPathSetForTest(broken.eoslinuxtool, broken.szPath);
        for (int32_t eoslinuxudevadmmode : {OS_UDEVADMMODE_USB, OS_UDEVADMMODE_NIC})
        {
            COsLinuxUdevadm oslinuxudevadm(nullptr);
            TqvLogCapture logcapture;
            auto tpStart = std::chrono::steady_clock::now();
            EXPECT_FALSE(oslinuxudevadm.MonitorStart(eoslinuxudevadmmode, &osdevicelistMonitored, Seen::Callback, &seen));
            EXPECT_LT(std::chrono::steady_clock::now() - tpStart, std::chrono::seconds(5)) << "told, not timed out";
            EXPECT_TRUE(logcapture.Contains("Spawn failed..."));
            EXPECT_EQ(oslinuxudevadm.GetAdapterList(), nullptr);
        }
        // Put back before the next pass, so that just one tool is broken at a time.
        OsLinuxToolPathSetForTest(broken.eoslinuxtool, nullptr);
    }
    EXPECT_TRUE(seen.Records().empty());
    EXPECT_EQ(Serials(&osdevicelistMonitored), std::vector<std::string>({""}));
    EXPECT_TRUE(TqvWaitNoChildren(5).empty());
}

// The adapters and networks of a nic.list text, read by python3's XML parser:
// "name:iftype:wire[:ssid=connected,...]" per adapter, "ERR" when not well-formed.
std::string NicListSummary(const std::string& a_strPath)
{
    // The Python expression sees the path as a and joins one entry per nic element with
    // semicolons. An adapter without networks gives for example "enp0s31f6:6:ether"; a network
    // adds its name, the name in hex and whether it is connected, as in
    // ":HomeNet/486f6d654e6574=true".
    return TqvPythonEach(
               "';'.join(n.findtext('nicfriendlyname') + ':' + n.findtext('iftype') + ':' + "
               "('wifi' if n.find('wifi') is not None else 'ether' if n.find('ether') is not None else '-') + "
               "''.join(':' + s.findtext('ssidname') + '/' + s.findtext('ssidnamehex') + '=' + "
               "s.findtext('connected') for s in n.findall('ssid')) "
               "for n in __import__('xml.etree.ElementTree', fromlist=['x']).parse(a).getroot().findall('nic'))",
               {a_strPath})
        .at(0);
}

TEST_F(LinuxUdevadm, TheNetworkMonitorWritesNicListWithTheNetworksOfItsRadios)
{
    // Names the network in use, which is why HomeNet alone is expected as connected.
    TqvFakeTool tqvfaketoolIwgetid("iwgetid", {"wlp2s0    ESSID:\"HomeNet\"\n"}, false);
    // Four cells: the network in use, a name with quotes inside it, a name that would close a
    // CDATA section and open a tag, and an empty name, which must not appear in nic.list.
    TqvFakeTool tqvfaketoolIwlist(
        "iwlist", {"wlp2s0    Scan completed :\n"
                   "          Cell 01 - Address: 3C:52:82:A1:B2:C3\n"
                   "                    Channel:6\n"
                   "                    Quality=70/70  Signal level=-40 dBm  \n"
                   "                    Encryption key:on\n"
                   "                    ESSID:\"HomeNet\"\n"
                   "          Cell 02 - Address: 3C:52:82:A1:B2:C4\n"
                   "                    ESSID:\"Guest \"Cafe\"\"\n"
                   "          Cell 03 - Address: 3C:52:82:A1:B2:C5\n"
                   "                    ESSID:\"x]]><y a='1'>&\"\n"
                   "          Cell 04 - Address: 3C:52:82:A1:B2:C6\n"
                   "                    ESSID:\"\"\n"},
        false);
    // The wired adapter is added without a release and the rest follows on Release(1). The remove
    // event carries neither a model nor a MAC name, so the adapter must be found in the list
    // without them.
    TqvFakeTool tqvfaketoolUdevadm(
        "udevadm",
        {s_szMonitorBanner + NetEvent("add", "enp0s31f6", 2, "I219-LM <rev 2>", nullptr, "enx3c5282a1b2c3"),
         NetEvent("add", "wlp2s0", 3, "Wi-Fi 6 AX200", nullptr, "wlx8c1d96a1b2c3") +
             NetEvent("add", "docker0", 9, nullptr, nullptr, nullptr) +
             NetEvent("remove", "enp0s31f6", 2, nullptr, nullptr, nullptr)});
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_IWGETID, tqvfaketoolIwgetid.Path().c_str());
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_IWLIST, tqvfaketoolIwlist.Path().c_str());
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_UDEVADM, tqvfaketoolUdevadm.Path().c_str());

    // The caller's list is left alone in network mode.
    COsDeviceList osdevicelistCaller;
    OsUsbFind osusbfind = Model(0x1912, "LiDE 400");
    osdevicelistCaller.LinkCreate(&osusbfind);
    Seen seen;
    const std::string strNicList = std::string(m_szFolder) + "/nic.list";
    {
        COsLinuxUdevadm oslinuxudevadm(nullptr);
        ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_UDEVADMMODE_NIC, &osdevicelistCaller, Seen::Callback, &seen));
        ASSERT_TRUE(seen.WaitFor(1));
        EXPECT_EQ(NicListSummary(strNicList), "enp0s31f6:6:ether");
        const std::string strText = ListFile("nic.list");
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for how the text begins.
        EXPECT_EQ(strText.rfind("\t<niclist>\r\n\t\t<nic>\r\n\t\t\t<nicfriendlyname><![CDATA[enp0s31f6]]>"
                                "</nicfriendlyname>\r\n",
                                0),
                  0u)
            << strText;
        // Angle brackets become underscores even within CDATA, so "<rev 2>" is written as "_rev
        // 2_".
        EXPECT_NE(strText.find("\t\t\t<nicdescription><![CDATA[I219-LM _rev 2_]]></nicdescription>\r\n"),
                  std::string::npos)
            << strText;
        EXPECT_NE(strText.find("\t\t\t<nicguid>enx3c5282a1b2c3</nicguid>\r\n\t\t\t<iftype>6</iftype>\r\n"
                               "\t\t\t<ether>true</ether>\r\n\t\t</nic>\r\n\t</niclist>"),
                  std::string::npos)
            << strText;
        // Guards the subtraction in the next check, which would wrap around on a shorter text. 13
        // is the length of the ending: two for the line end, one for the tab and ten for the
        // closing tag.
        ASSERT_GT(strText.size(), 13u);
        EXPECT_EQ(strText.substr(strText.size() - 13), "\r\n\t</niclist>") << "no line end after the last line";

        tqvfaketoolUdevadm.Release(1);
        ASSERT_TRUE(seen.WaitFor(3));
        // The readable name has its angle brackets replaced, while the hex form keeps the original
        // bytes: "]]><" is written as "]]__" but stays 5d5d3e3c in hex. The ampersand is left as
        // it is, which CDATA allows.
        EXPECT_EQ(NicListSummary(strNicList), "wlp2s0:71:wifi:HomeNet/486f6d654e6574=true"
                                              ":Guest \"Cafe\"/477565737420224361666522=false"
                                              ":x]]__y a='1'_&/785d5d3e3c7920613d2731273e26=false");
        std::vector<OsUsbFind> vosusbfind = seen.Records();
        ASSERT_EQ(vosusbfind.size(), 3u) << "docker0 has no known wire";
        EXPECT_EQ(vosusbfind[1].eosusbwire, OS_USBWIRE_WIFI);
        EXPECT_STREQ(vosusbfind[1].szNicGuid, "wlx8c1d96a1b2c3");
        EXPECT_EQ(vosusbfind[2].lPnp, 2);
        COsDeviceList* posdevicelistAdapters = oslinuxudevadm.GetAdapterList();
        ASSERT_NE(posdevicelistAdapters, nullptr);
        // The adapters live in a list of the monitor's own, which exists between start and stop;
        // after MonitorStop the getter returns null again.
        EXPECT_NE(posdevicelistAdapters, &osdevicelistCaller);
        oslinuxudevadm.MonitorStop();
        EXPECT_EQ(oslinuxudevadm.GetAdapterList(), nullptr);
        EXPECT_TRUE(TqvWaitNoChildren(5).empty()) << "udevadm, iwgetid and iwlist are all reaped";
    }
    EXPECT_EQ(Serials(&osdevicelistCaller), std::vector<std::string>({""}));
}

// Follows nic.list through a failed write, a retry, an unchanged list and a changed one. Each
// event is released by itself, and its callback marks the moment at which the file can be checked.
TEST_F(LinuxUdevadm, NicListIsWrittenOncePerChangeAndAgainAfterAFailedWrite)
{
    // A "change" event leaves the adapter list as it is.
    std::string strChange = NetEvent("change", "enp0s31f6", 2, "I219-LM", nullptr, "enx3c5282a1b2c3");
    TqvFakeTool tqvfaketoolUdevadm(
        "udevadm", {s_szMonitorBanner + NetEvent("add", "enp0s31f6", 2, "I219-LM", nullptr, "enx3c5282a1b2c3"),
                    strChange, strChange, NetEvent("add", "eth1", 4, nullptr, nullptr, nullptr)});
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_UDEVADM, tqvfaketoolUdevadm.Path().c_str());
    const std::string strNicList = std::string(m_szFolder) + "/nic.list";
    // The first write fails: a folder stands where the file goes.
    std::filesystem::create_directories(strNicList);
    Seen seen;
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    TqvLogCapture logcapture;
    // Network mode accepts a null caller's list, since it does not use one.
    ASSERT_TRUE(oslinuxudevadm.MonitorStart(OS_UDEVADMMODE_NIC, nullptr, Seen::Callback, &seen));
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> OsFileWriteFile failed..."));
    EXPECT_TRUE(std::filesystem::is_directory(strNicList));

    // The next event, though it changes nothing, writes the text not yet written.
    std::filesystem::remove(strNicList);
    tqvfaketoolUdevadm.Release(1);
    // A change event still reaches the callback although it leaves the adapter list as it was, and
    // this lets the test know that it has been handled.
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(NicListSummary(strNicList), "enp0s31f6:6:ether");

    // Now written, an unchanged list is not written again ...
    TqvWriteFile(strNicList, "stale");
    tqvfaketoolUdevadm.Release(2);
    ASSERT_TRUE(seen.WaitFor(3));
    EXPECT_EQ(TqvReadFile(strNicList), "stale");
    // ... and a changed one is.
    tqvfaketoolUdevadm.Release(3);
    ASSERT_TRUE(seen.WaitFor(4));
    EXPECT_EQ(NicListSummary(strNicList), "enp0s31f6:6:ether;eth1:6:ether");
    oslinuxudevadm.MonitorStop();
    EXPECT_TRUE(TqvWaitNoChildren(5).empty());
}

TEST_F(LinuxUdevadm, AnEmptyAdapterListIsTheBareElement)
{
    COsXmlTask osxmltask(nullptr, 65536);
    std::string strText;
    // A null list is accepted and gives the same element as a list without adapters, with no line
    // end after the closing tag.
    ASSERT_TRUE(OsLinuxNicListText(nullptr, &osxmltask, &strText));
    EXPECT_EQ(strText, "\t<niclist>\r\n\t</niclist>");
    // A refused interface name asks no tool.
    COsLinuxUdevadm oslinuxudevadm(nullptr);
    OsLinuxToolPathSetForTest(OS_LINUXTOOL_IWLIST, "/nonexistent/iwlist");
    // A name starting with a dash could be taken for an option, one with slashes for a path, and
    // the last, at 21 characters, is over Linux's limit of 15 for an interface name and has spaces
    // in it.
    for (const char* szName : {"-v", "../wlan0", "", "a very long interface"})
    {
        EXPECT_FALSE(oslinuxudevadm.AddSsids(szName, &osxmltask)) << szName;
    }
}
} // namespace
