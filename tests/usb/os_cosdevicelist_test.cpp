// The device list: matching rules, removal, the found sweep, snapshots, the
// lock DeviceFind leaves held, and loading the family libraries'
// configurations.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosresource.h"
#include "tqv_devicelibrary.h"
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
// The fields the matching rules look at, in one flat row so that a case fits on a line. A null
// text becomes an empty one in Make, and a null szSsid leaves the record's ssid zeroed.
struct Rec
{
    int32_t i32Wire;
    uint32_t u32Vid;
    uint32_t u32Pid;
    const char* szSerial;
    uint32_t u32Adapter;
    const char* szAdhoc;
    const char* szNicGuid;
    const char* szSsid;
};

// Builds a full record from a row; the caller owns it. Many calls pass the pointer of a temporary
// to LinkCreate, and that temporary dies at the end of the statement, so these tests count on the
// list keeping a copy of its own.
std::unique_ptr<OsUsbFind> Make(const Rec& a_rec)
{
    auto p = std::make_unique<OsUsbFind>();
    // Fields that Rec lacks, such as bFound, lPnp and szSrvTarget, start at zero; tests that need
    // them set them afterwards.
    std::memset(p.get(), 0, sizeof(OsUsbFind));
    p->eosusbwire = static_cast<eosusbwire>(a_rec.i32Wire);
    p->lVid = a_rec.u32Vid;
    p->lPid = a_rec.u32Pid;
    std::strcpy(p->szSerialNumber, a_rec.szSerial ? a_rec.szSerial : "");
    p->lAdapterIndex = a_rec.u32Adapter;
    std::strcpy(p->szSsidAdhoc, a_rec.szAdhoc ? a_rec.szAdhoc : "");
    std::strcpy(p->szNicGuid, a_rec.szNicGuid ? a_rec.szNicGuid : "");
    if (a_rec.szSsid)
    {
        OsUsbSsidFromString(&p->osusbssid, a_rec.szSsid);
    }
    return p;
}

// Each row stores one record and looks it up with one key. blLoose chooses between the two sets of
// rules, and blVidPid makes a loose search stop at the ids.
TEST(DeviceList, DeviceFindRules)
{
    struct Case
    {
        const char* szName;
        Rec recStored;
        Rec recKey;
        bool blLoose;
        bool blVidPid;
        bool blMatch;
    };
    // In the strict rows an unset adapter, an empty serial or a key wire of 0 matches anything. An
    // ad hoc key of "true" also asks for the same guid and ssid: G1 against G2 fails, while
    // "false" ignores both. In the loose rows without blVidPid, wire 1 or 16 on either side drops
    // the serial, but between wires 2 and 4 it must be equal, and there an empty serial matches
    // just another empty one.
    const Case acase[] = {
        {"strict: ids and wire", {1, 0x4a9, 0x1, "A", 0, "", "", nullptr}, {1, 0x4a9, 0x1, "A", 0, "", "", nullptr}, false, false, true},
        {"strict: other pid", {1, 0x4a9, 0x1, "A", 0, "", "", nullptr}, {1, 0x4a9, 0x2, "A", 0, "", "", nullptr}, false, false, false},
        {"strict: key wire 0 matches any wire", {4, 0x4a9, 0x1, "", 0, "", "", nullptr}, {0, 0x4a9, 0x1, "", 0, "", "", nullptr}, false, false, true},
        {"strict: other wire", {4, 0x4a9, 0x1, "", 0, "", "", nullptr}, {2, 0x4a9, 0x1, "", 0, "", "", nullptr}, false, false, false},
        {"strict: adapters both set differ", {2, 1, 1, "", 3, "", "", nullptr}, {2, 1, 1, "", 4, "", "", nullptr}, false, false, false},
        {"strict: one adapter unset", {2, 1, 1, "", 0, "", "", nullptr}, {2, 1, 1, "", 4, "", "", nullptr}, false, false, true},
        {"strict: serials both set differ", {1, 1, 1, "A", 0, "", "", nullptr}, {1, 1, 1, "B", 0, "", "", nullptr}, false, false, false},
        {"strict: one serial empty", {1, 1, 1, "", 0, "", "", nullptr}, {1, 1, 1, "B", 0, "", "", nullptr}, false, false, true},
        {"strict: ad hoc false is like empty", {4, 1, 1, "", 0, "", "G1", "one"}, {4, 1, 1, "", 0, "false", "G2", "two"}, false, false, true},
        {"strict: ad hoc needs the guid", {4, 1, 1, "", 0, "", "G1", "one"}, {4, 1, 1, "", 0, "true", "G2", "one"}, false, false, false},
        {"strict: ad hoc guid ignores case", {4, 1, 1, "", 0, "", "guid", "one"}, {4, 1, 1, "", 0, "true", "GUID", "one"}, false, false, true},
        {"strict: ad hoc needs the ssid", {4, 1, 1, "", 0, "", "G", "one"}, {4, 1, 1, "", 0, "true", "G", "two"}, false, false, false},
        {"loose ids: serial ignored", {2, 1, 1, "A", 0, "", "", nullptr}, {2, 1, 1, "B", 0, "", "", nullptr}, true, true, true},
        {"loose: usb side", {1, 1, 1, "A", 0, "", "", nullptr}, {2, 1, 1, "B", 0, "", "", nullptr}, true, false, true},
        {"loose: staticip side", {2, 1, 1, "A", 0, "", "", nullptr}, {16, 1, 1, "B", 0, "", "", nullptr}, true, false, true},
        {"loose: network needs the serial", {2, 1, 1, "A", 0, "", "", nullptr}, {4, 1, 1, "B", 0, "", "", nullptr}, true, false, false},
        {"loose: empty serial equals only empty", {2, 1, 1, "", 0, "", "", nullptr}, {4, 1, 1, "B", 0, "", "", nullptr}, true, false, false},
        {"loose: same serial", {2, 1, 1, "A", 0, "", "", nullptr}, {4, 1, 1, "A", 0, "", "", nullptr}, true, false, true},
        {"loose: other ids", {1, 1, 1, "", 0, "", "", nullptr}, {1, 1, 2, "", 0, "", "", nullptr}, true, true, false},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // A new list for each row, so the record of an earlier case cannot answer for this one.
        COsDeviceList osdevicelist;
        ASSERT_TRUE(osdevicelist.LinkCreate(Make(c.recStored).get()));
        auto pKey = Make(c.recKey);
        // DeviceFind returns with the list locked even when it finds nothing. The guard unlocks at
        // the end of the pass, and because it is declared after the list it is destroyed before
        // it.
        COsDeviceListUnlock unlock(&osdevicelist);
        OsUsbFind* p = osdevicelist.DeviceFind("DeviceListTest", __FILE__, __LINE__, pKey.get(), c.blLoose, c.blVidPid);
        EXPECT_EQ(p != nullptr, c.blMatch);
    }
}

TEST(DeviceList, DeviceFindLeavesTheListLockedOnBothOutcomes)
{
    COsDeviceList osdevicelist;
    ASSERT_TRUE(osdevicelist.LinkCreate(Make({1, 1, 1, "", 0, "", "", nullptr}).get()));
    // Pid 1 is in the list and pid 2 is not, so the same check runs once for a hit and once for a
    // miss.
    for (uint32_t u32Pid : {1u, 2u})
    {
        auto pKey = Make({1, 1, u32Pid, "", 0, "", "", nullptr});
        std::atomic<bool> blWalked{false};
        // Declared outside the scope of the guard because it must be joined after the unlock. A
        // join inside would wait for a walk that itself waits for the lock.
        std::thread thread;
        {
            COsDeviceListUnlock unlock(&osdevicelist);
            OsUsbFind* p = osdevicelist.DeviceFind("DeviceListTest", __FILE__, __LINE__, pKey.get(), false, false);
            EXPECT_EQ(p != nullptr, u32Pid == 1);
            thread = std::thread([&]() {
                osdevicelist.LinkGetFirstAndLock("DeviceListTest::Other", __FILE__, __LINE__);
                blWalked = true;
                osdevicelist.LinkUnlock();
            });
            // Gives the other thread time to reach the lock. If it starts late the flag is still
            // false, so a slow machine does not make the check fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(blWalked) << "another walk waits while the finder holds the list";
        }
        // The guard is gone, so the walk can finish; the join makes sure it has before the flag is
        // read again.
        thread.join();
        EXPECT_TRUE(blWalked);
    }
}

// Removal takes one record per call, the first that matches, and an empty serial on either side
// counts as a match. The second half looks up a record by its service target and adapter.
TEST(DeviceList, LinkFreeAndFindByService)
{
    COsDeviceList osdevicelist;
    for (const char* szSerial : {"X", "", "Y"})
    {
        ASSERT_TRUE(osdevicelist.LinkCreate(Make({2, 7, 7, szSerial, 0, "", "", nullptr}).get()));
    }
    // Lists the serials in list order. The walk locks at its first step even when there is no
    // record, so the unlock stands after the loop and runs in each case.
    auto Serials = [&osdevicelist]() {
        std::string str;
        for (OsUsbFind* p = osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = osdevicelist.LinkGetNext(p))
        {
            str += std::string("[") + p->szSerialNumber + "]";
        }
        osdevicelist.LinkUnlock();
        return str;
    };
    // The list is X, empty, Y. X differs from Y, and the empty serial comes next and matches, so
    // it goes and the real Y stays.
    osdevicelist.LinkFree(Make({2, 7, 7, "Y", 0, "", "", nullptr}).get(), true);
    EXPECT_EQ(Serials(), "[X][Y]") << "the record with an empty serial matches first";
    osdevicelist.LinkFree(Make({2, 7, 7, "Z", 0, "", "", nullptr}).get(), true);
    EXPECT_EQ(Serials(), "[X][Y]") << "no record with another serial goes";
    osdevicelist.LinkFree(Make({4, 7, 7, "", 0, "", "", nullptr}).get(), true);
    EXPECT_EQ(Serials(), "[X][Y]") << "nor one of another wire";
    // An empty serial in the key matches the first record it meets, which is X, and the removal
    // stops there.
    osdevicelist.LinkFree(Make({2, 7, 7, "", 0, "", "", nullptr}).get(), true);
    EXPECT_EQ(Serials(), "[Y]");

    auto p = Make({2, 7, 7, "S", 5, "", "", nullptr});
    std::strcpy(p->szSrvTarget, "scan.local");
    osdevicelist.LinkCreate(p.get());
    // The key carries no ids, wire or serial, so the target and adapter 5 are what lead to the
    // record.
    auto pKey = Make({0, 0, 0, "", 5, "", "", nullptr});
    std::strcpy(pKey->szSrvTarget, "scan.local");
    {
        // The inner scope gives the lock back before the key is changed and the second search
        // takes the lock again.
        COsDeviceListUnlock unlock(&osdevicelist);
        OsUsbFind* pFound = osdevicelist.DeviceFindByService("t", __FILE__, __LINE__, 0, pKey.get(), 0);
        ASSERT_NE(pFound, nullptr);
        EXPECT_STREQ(pFound->szSerialNumber, "S");
    }
    // The target still fits but adapter 6 is not 5, so the same target on another adapter is no
    // match.
    pKey->lAdapterIndex = 6;
    COsDeviceListUnlock unlock(&osdevicelist);
    EXPECT_EQ(osdevicelist.DeviceFindByService("t", __FILE__, __LINE__, 0, pKey.get(), 0), nullptr);
}

// Passed to the sweep as its user pointer, so the callback can collect without globals.
struct Removed
{
    std::vector<std::string> vstr;
};
// Writes serial, lPnp and bValid into one string, so "usb:2:1" checks all three at once. It keeps
// text and not the pointer, since the record handed in is a copy made for the call.
void OnRemoved(OsUsbFind* a_posusbfind, void* a_pvUser)
{
    static_cast<Removed*>(a_pvUser)->vstr.push_back(std::string(a_posusbfind->szSerialNumber) + ":" +
                                                     std::to_string(a_posusbfind->lPnp) + ":" +
                                                     std::to_string(a_posusbfind->bValid));
}

// Runs one round of a search: clear the marks, mark what is seen again, then remove the rest.
// Records of wire 16 keep their mark through the clearing, so they stay unless they were unmarked
// before.
TEST(DeviceList, FoundSweepSparesMarkedStaticipRecords)
{
    COsDeviceList osdevicelist;
    const Rec arec[] = {{1, 1, 1, "usb", 0, "", "", nullptr},      {16, 1, 1, "static1", 0, "", "", nullptr},
                        {2, 1, 1, "ether", 0, "", "", nullptr},    {16, 1, 1, "static0", 0, "", "", nullptr},
                        {4, 1, 1, "wifiseen", 0, "", "", nullptr}};
    for (const Rec& rec : arec)
    {
        auto p = Make(rec);
        // static0 alone starts without the mark, which sets it apart from static1, a record of the
        // same wire.
        p->bFound = std::strcmp(rec.szSerial, "static0") != 0;
        osdevicelist.LinkCreate(p.get());
    }
    osdevicelist.DeviceFoundClearAll();
    for (OsUsbFind* p = osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = osdevicelist.LinkGetNext(p))
    {
        if (std::strcmp(p->szSerialNumber, "wifiseen") == 0)
        {
            // Plays the part of a search that sees this device again. The mark is set on the
            // list's own record, while the walk holds the lock.
            p->bFound = 1;
        }
    }
    osdevicelist.LinkUnlock();
    Removed removed;
    osdevicelist.DeviceFoundRemoveIfNotFound(OnRemoved, &removed);
    // static0 goes because it had no mark to keep; usb and ether lost theirs in the clearing. The
    // removals are reported in the order the records were added.
    EXPECT_EQ(removed.vstr, (std::vector<std::string>{"usb:2:1", "ether:2:1", "static0:2:1"}));
    std::vector<std::string> vstrLeft;
    for (OsUsbFind* p = osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = osdevicelist.LinkGetNext(p))
    {
        vstrLeft.push_back(p->szSerialNumber);
        EXPECT_EQ(p->lPnp, 0) << "the list's records are not changed, only the copies";
    }
    osdevicelist.LinkUnlock();
    EXPECT_EQ(vstrLeft, (std::vector<std::string>{"static1", "wifiseen"}));
    // A sweep without a callback is allowed. The marks have not been cleared since the last one,
    // so it must not empty the list.
    osdevicelist.DeviceFoundRemoveIfNotFound(nullptr, nullptr);
    EXPECT_FALSE(osdevicelist.LinkIsEmpty());
}

TEST(DeviceList, Snapshots)
{
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(Make({1, 1, 1, "a", 0, "", "", nullptr}).get());
    osdevicelist.LinkCreate(Make({1, 1, 2, "b", 0, "", "", nullptr}).get());
    eosusbwire eosusbwireWifi = OS_USBWIRE_WIFI;
    // A filter that fits no record gives null, not an empty list, so a caller has to test the
    // result before walking it.
    EXPECT_EQ(osdevicelist.GetSnapshot(&eosusbwireWifi), nullptr);
    eosusbwire eosusbwireUsb = OS_USBWIRE_USB;
    // A null filter takes records of every wire; the USB filter gives the same two because both
    // records are on that wire. The casts give the two list entries one pointer type.
    for (const eosusbwire* p : {static_cast<const eosusbwire*>(nullptr), static_cast<const eosusbwire*>(&eosusbwireUsb)})
    {
        // The snapshot is a list of its own that the caller must delete, and it is walked and
        // unlocked like any other list.
        std::unique_ptr<COsDeviceList> psnapshot(osdevicelist.GetSnapshot(p));
        ASSERT_NE(psnapshot, nullptr);
        int iCount = 0;
        for (OsUsbFind* pRec = psnapshot->LinkGetFirstAndLock("t", __FILE__, __LINE__); pRec;
             pRec = psnapshot->LinkGetNext(pRec))
        {
            ++iCount;
        }
        psnapshot->LinkUnlock();
        EXPECT_EQ(iCount, 2);
    }
    COsDeviceList osdevicelistEmpty;
    EXPECT_EQ(osdevicelistEmpty.GetSnapshot(nullptr), nullptr);
}


// Makes a library configuration with one model in the models group, its device list wrapped in
// CDATA. a_blMarker adds the vqscannerservice line, the one difference between the libraries that
// count in a load of all families and the one that does not.
std::string Models(const char* a_szModel, bool a_blMarker)
{
    return std::string("<devdevicelist><![CDATA[<devicelist>\r\n\t<device>\r\n\t\t<group>models</group>\r\n"
                       "\t\t<devicetype>adf</devicetype>\r\n\t\t<model>") +
           a_szModel + "</model>\r\n" +
           (a_blMarker ? "\t\t<vqscannerservice>true</vqscannerservice>\r\n" : "") +
           "\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t</usb>\r\n\t</device>\r\n</devicelist>]]></devdevicelist>";
}

std::vector<std::string> ModelNames(COsDeviceList& a_osdevicelist)
{
    std::vector<std::string> vstr;
    for (OsUsbFind* p = a_osdevicelist.LinkGetFirstAndLock("t", __FILE__, __LINE__); p; p = a_osdevicelist.LinkGetNext(p))
    {
        vstr.push_back(p->szModelName);
    }
    a_osdevicelist.LinkUnlock();
    // Sorted because the order in which a folder's entries are read is not fixed, so the names can
    // be compared with a plain vector.
    std::sort(vstr.begin(), vstr.end());
    return vstr;
}

// Load(true) goes through the family folders below the system folder, while Load(false) reads the
// one family named in the configuration, here alpha. Both replace what the list held.
TEST(DeviceList, LoadFromTheFamilyLibraries)
{
    ASSERT_EQ(OsServicesStart(nullptr), OS_STS_SUCCESS);
    TqvTempDir tempdir;
    const std::string strSystem = tempdir.Join("system");
    std::filesystem::create_directories(strSystem);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_SYSTEMDIRECTORY, strSystem.c_str());
    static const char s_szModel[] = "alpha";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGKEY_MODELDIRECTORYREAL, s_szModel);
    COsDeviceList osdevicelist;
    // A record from before the load; the list being empty afterwards shows that Load clears it
    // even when it finds no library.
    osdevicelist.LinkCreate(Make({1, 1, 1, "old", 0, "", "", nullptr}).get());
    EXPECT_EQ(osdevicelist.Load(true, nullptr), OS_STS_SUCCESS) << "an empty system folder";
    EXPECT_TRUE(osdevicelist.LinkIsEmpty());
    EXPECT_EQ(osdevicelist.Load(false, nullptr), OS_STS_SUCCESS) << "a missing library is skipped";
    EXPECT_TRUE(osdevicelist.LinkIsEmpty());

    ASSERT_TRUE(TqvWriteDeviceLibrary(strSystem + "/alpha/lib/device.so", Models("Alpha One", true)));
    ASSERT_TRUE(TqvWriteDeviceLibrary(strSystem + "/beta/lib/device.so", Models("Beta One", true)));
    // Has no marker, so its model must stay out of the full load.
    ASSERT_TRUE(TqvWriteDeviceLibrary(strSystem + "/gamma/lib/device.so", Models("Gamma One", false)));
    // Carries the marker, so the leading dot of its folder is what keeps it out.
    ASSERT_TRUE(TqvWriteDeviceLibrary(strSystem + "/.hidden/lib/device.so", Models("Hidden", true)));
    // A family folder without a library and, below, a plain file among the folders: neither may
    // stop the load or turn its status into a failure.
    std::filesystem::create_directories(strSystem + "/empty");
    TqvWriteFile(strSystem + "/afile", "");
    EXPECT_EQ(osdevicelist.Load(true, nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(ModelNames(osdevicelist), (std::vector<std::string>{"Alpha One", "Beta One"}));
    EXPECT_EQ(osdevicelist.Load(false, nullptr), OS_STS_SUCCESS);
    // Beta One came with the full load and is gone now, so loading a single family does not add to
    // the earlier result.
    EXPECT_EQ(ModelNames(osdevicelist), (std::vector<std::string>{"Alpha One"}));
    OsServicesStop();
}
} // namespace
