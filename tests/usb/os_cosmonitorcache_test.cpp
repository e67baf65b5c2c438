// The button-monitoring cache against the tests' fake family libraries: the
// requests of each road in order, with every failure and busy replies; the
// closing; button definitions and events into the slot and the family's
// ".events" file; callbacks whose user argument is no cache; the device
// comparison; the user state.
#include "os_cosdevicelibrary.h"
#include "os_cosmonitorcache.h"
#include "os_cosusbpnplist.h"
#include "tqv_logcapture.h"
#include "tqv_monitorfixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// Takes a copy of the first list and appends the second, so request order is kept and neither
// argument changes. The busy and unlock cases use it to put the shared tail behind their own
// beginning.
Lines Concat(const Lines& a_v1, const Lines& a_v2)
{
    Lines v = a_v1;
    v.insert(v.end(), a_v2.begin(), a_v2.end());
    return v;
}

// The pointer and count form a half-open range, so the count must be the number of strings and not
// the size in bytes. The callers take it from std::size on the array itself, which keeps the two
// in step when a request is added.
Lines Of(const char* const* a_psz, size_t a_sizet)
{
    return Lines(a_psz, a_psz + a_sizet);
}

// Gives an address in the text form of %p, so that a callback text can carry a real cache's
// address in its userargumentptr element.
std::string Pointer(const void* a_pv)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%p", a_pv);
    return sz;
}

// Number 1 is also the beginning of number 10, so a search that compares only a prefix would pick
// the wrong button. The program of button 10 contains the characters that end a CDATA section and
// must come through unchanged.
const std::string s_strButtons = "<ocpbuttons>\n"
                                 "\t\t<button>\n\t\t\t<buttonnumber>1</buttonnumber>\n\t\t\t<program>/bin/true</program>\n"
                                 "\t\t\t<owner>any</owner>\n\t\t</button>\n"
                                 "\t\t<button>\n\t\t\t<buttonnumber>10</buttonnumber>\n"
                                 "\t\t\t<program>/opt/ten]]>x</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n"
                                 "</ocpbuttons>";

// Adds nothing to the fixture; it only gives these tests their own suite name.
class MonitorCache : public MonitorTest
{
};

// Each case opens once and closes twice, and the log is emptied before each of these steps, so
// every comparison sees the requests of one step alone.
TEST_F(MonitorCache, EachRoadSendsTheContractsRequestsInOrder)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    // The driver road hands the family's button file to the library as it opens, so the file must
    // be there before the first cache initializes.
    WriteButtons("drv", s_strButtons);
    const Lines vOpen = Of(g_aszDeviceEntryOpen, std::size(g_aszDeviceEntryOpen));
    const Lines vClose = Of(g_aszDeviceEntryClose, std::size(g_aszDeviceEntryClose));
    const Lines vEventOpen = Of(g_aszDeviceEventOpen, std::size(g_aszDeviceEventOpen));
    const Lines vEventClose = Of(g_aszDeviceEventClose, std::size(g_aszDeviceEventClose));
    struct Case
    {
        const char* szName;
        std::string strXml;
        const char* szLoggedIn;
        Lines vOpen;
        Lines vClose;
    };
    // The lists hold what the library must have logged, in order. With nobody logged in, the event
    // road drops exactly the last opening request while the closing stays the same. The last three
    // cases reach no library, so both of their lists are empty.
    const Case acase[] = {
        {"driver road over USB", Device("drv", "usb"), "false", vOpen, vClose},
        {"event road, user logged in", Device("evt", "ether"), "true", vEventOpen, vEventClose},
        {"event road, nobody logged in", Device("evt", "usb"), "false", Lines(vEventOpen.begin(), vEventOpen.end() - 1),
         vEventClose},
        {"driver road is for USB only", Device("drv", "wifi"), "false", {}, {}},
        {"no family library", Device("nofamily", "usb"), "false", {}, {}},
        {"family name not one plain name", Device("../drv", "usb"), "false", {}, {}},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        ClearRequests();
        COsMonitorCache cache(0, c.strXml.c_str(), c.szLoggedIn, "1", "alice");
        // True is also expected in the cases that send nothing: a device without a usable road or
        // library counts as having nothing to monitor, not as a failure.
        EXPECT_TRUE(cache.InitializeButtonMonitoring());
        EXPECT_EQ(Requests(), c.vOpen);
        ClearRequests();
        EXPECT_TRUE(cache.CleanupButtonMonitoring(true, nullptr));
        EXPECT_EQ(Requests(), c.vClose);
        ClearRequests();
        // A repeated closing must succeed and send nothing, so callers need not track whether
        // monitoring is still open.
        EXPECT_TRUE(cache.CleanupButtonMonitoring(true, nullptr)) << "closed already";
        EXPECT_EQ(Requests(), Lines{});
    }
}

// No button file is written here, which is why setocpbuttons appears in none of the lists. The
// script names one request and the reply it gets, and the list then shows how far the opening went
// and what was undone.
TEST_F(MonitorCache, FailuresAndBusyRepliesOfTheDriverRoad)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    const std::string strXml = Device("drv", "usb");
    // The tail of a successful opening: two callbacks are registered, then two resourceunlock
    // requests follow. A failing registercallback stops at the first one and never reaches the
    // unlocks.
    const Lines vRegister = {"registercallback", "registercallback", "resourceunlock", "resourceunlock"};
    struct Case
    {
        const char* szScript;
        // A failing interfaceopen still gives true, while failures at resourcelock, sessionbegin
        // or registercallback give false. A failing resourceunlock leaves the opening successful.
        bool blResult;
        Lines vRequests; // opening and the clean-up after a failure
    };
    // The clean-up also covers the step that failed: a null sessionbegin is still followed by
    // sessionend, and a null interfaceopen by interfaceclose. A failing resourcelock skips
    // sessionend, because no session was tried. Busy is retried up to five requests in all, so
    // four busy replies leave one try that can succeed, and a fifth busy reply makes the opening
    // fail.
    const Case acase[] = {
        {"interfaceopen=null", true, {"interfaceopen", "interfaceclose"}},
        {"interfaceopen=throw", true, {"interfaceopen", "interfaceclose"}},
        {"resourcelock=null", false, {"interfaceopen", "resourcelock", "interfaceclose"}},
        {"sessionbegin=null", false,
         {"interfaceopen", "resourcelock", "sessionbegin", "sessionend", "interfaceclose"}},
        {"registercallback=null", false,
         {"interfaceopen", "resourcelock", "sessionbegin", "registercallback", "sessionend", "interfaceclose"}},
        {"resourceunlock=null", true, Concat({"interfaceopen", "resourcelock", "sessionbegin"}, vRegister)},
        // Five busy replies: the last one is the answer.
        {"resourcelock=busy", false,
         {"interfaceopen", "resourcelock", "resourcelock", "resourcelock", "resourcelock", "resourcelock",
          "interfaceclose"}},
        // Four, then success.
        {"resourcelock=busy*4", true,
         Concat({"interfaceopen", "resourcelock", "resourcelock", "resourcelock", "resourcelock", "resourcelock",
                 "sessionbegin"},
                vRegister)},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szScript);
        ClearRequests();
        // Declared before the cache and therefore destroyed after it, so the script stays in force
        // for the whole life of the cache in this round.
        TqvScopedEnv envScript("TQV_DEVICELIB_SCRIPT", c.szScript);
        // Anything logged while this cache is destroyed at the end of the round is dropped by the
        // next round's ClearRequests and cannot spoil its list.
        COsMonitorCache cache(0, strXml.c_str(), "false", "1", "alice");
        // The clock runs around the opening alone, so neither the construction nor the reading of
        // the log counts as pause. A steady clock is not moved by changes of the system time.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cache.InitializeButtonMonitoring(), c.blResult);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(Requests(), c.vRequests);
        // Five busy replies with a pause of 1 s / 1000 each make at least 5 ms. Only a lower limit
        // is checked, since a loaded machine may take longer.
        if (std::string(c.szScript) == "resourcelock=busy")
        {
            // A second's pause (shortened a thousandfold) after every busy reply, the last one included.
            EXPECT_GE(elapsed, std::chrono::milliseconds(5));
        }
    }
}

// A closing asked for while another thread is inside the library (here
// between busy replies) waits for that opening to end: the library is
// never unloaded under a running call.
TEST_F(MonitorCache, ClosingWaitsForARunningOpening)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    // Busy without a count never ends, so the opening uses up its five tries and fails. With 50 ms
    // after each, it stays inside the library for about 250 ms, which leaves room for the closing
    // to arrive in the middle.
    TqvScopedEnv envScript("TQV_DEVICELIB_SCRIPT", "resourcelock=busy");
    OsPlatSleepSetDivisorForTest(20); // 50 ms after each busy reply
    COsMonitorCache cache(0, Device("drv", "usb").c_str(), "false", "1", "alice");
    // Starts as true, so the false expected below can only have come from the thread.
    bool blOpened = true;
    std::thread thread([&] { blOpened = cache.InitializeButtonMonitoring(); });
    // The closing may start only once the opening has reached the library. Started earlier, it
    // could run before the opening and there would be nothing to wait for.
    ASSERT_TRUE(WaitUntil([&] { return Count("resourcelock") >= 1; }));
    EXPECT_TRUE(cache.CleanupButtonMonitoring(false, nullptr));
    // The join comes before blOpened is read, because the thread writes that variable without any
    // other synchronization.
    thread.join();
    EXPECT_FALSE(blOpened);
    // All five resourcelock requests come before interfaceclose, so the closing did not cut the
    // retries short. There is one interfaceclose although both the failed opening and the closing
    // end the interface.
    EXPECT_EQ(Requests(), (Lines{"interfaceopen", "resourcelock", "resourcelock", "resourcelock", "resourcelock",
                                 "resourcelock", "interfaceclose"}))
        << "the closing's requests after the opening's last";
}

// The panel description handed to the library on the driver road: buttons
// whose program or owner is gone are emptied, a file with no valid button
// is deleted (its buttons still sent), an unchanged file sends nothing, and
// a later change of the file is handed on by the folder watch.
TEST_F(MonitorCache, PanelButtonsAreCheckedAndHandedOn)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    const std::string strFile = m_strRoot + "/vqscannerservice/filters/drv.buttons";
    // Builds one button with the exact tabs and line breaks of the file format. They matter
    // because the rewritten file is compared character by character.
    auto Button = [](const std::string& a_strNumber, const std::string& a_strProgram, const std::string& a_strOwner) {
        return "\t\t<button>\n\t\t\t<buttonnumber>" + a_strNumber + "</buttonnumber>\n\t\t\t<program>" + a_strProgram +
               "</program>\n\t\t\t<owner>" + a_strOwner + "</owner>\n\t\t</button>\n";
    };
    // What remains of button 2 when its program or owner is gone: the number stays, program and
    // owner disappear, and an empty text element takes their place.
    const std::string strEmptied = "\t\t<button>\n\t\t\t<buttonnumber>2</buttonnumber>\n\t\t\t<text></text>\n\t\t</button>\n";
    // The owner is written in capitals here and in small letters elsewhere; both must pass as the
    // owner that needs no check.
    const std::string strValid = Button("1", "/bin/true", "ANY");
    const std::string strGone = Button("2", "/bin/no-such-program", "any");
    // The program exists here, so only the missing owner path can make this button invalid.
    const std::string strOwnerGone = Button("2", "/bin/true", "/bin/no-such-owner");
    const std::string strBlank = Button("3", "", "");
    struct Case
    {
        const char* szName;
        std::string strText;  // null text: no file
        std::string strAfter; // "" once deleted
        // Stays 1 even where the file ends up deleted: the buttons are sent whether or not a valid
        // one is left. It is 0 only when there was no file to read.
        size_t sizetSent;
    };
    // Button 1 remains beside an emptied button 2, so the file is rewritten and kept. Alone, a
    // missing program leaves no valid button and the file goes. A button with blank program and
    // owner does not count as valid either.
    const Case acase[] = {
        {"all valid", "<ocpbuttons>\n" + strValid + "</ocpbuttons>", "<ocpbuttons>\n" + strValid + "</ocpbuttons>", 1},
        {"a program gone", "<ocpbuttons>\n" + strValid + strGone + "</ocpbuttons>",
         "<ocpbuttons>\n" + strValid + strEmptied + "</ocpbuttons>", 1},
        {"an owner gone", "<ocpbuttons>\n" + strValid + strOwnerGone + "</ocpbuttons>",
         "<ocpbuttons>\n" + strValid + strEmptied + "</ocpbuttons>", 1},
        {"every program gone", "<ocpbuttons>\n" + strGone + "</ocpbuttons>", "", 1},
        {"a blank button keeps nothing alive", "<ocpbuttons>\n" + strBlank + "</ocpbuttons>", "", 1},
        {"no file", "", "", 0},
    };
    // Each round begins without a file, so a file left by the round before cannot stand in for the
    // "no file" case.
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        std::filesystem::remove(strFile);
        if (!c.strText.empty())
        {
            WriteButtons("drv", c.strText);
        }
        ClearRequests();
        COsMonitorCache cache(0, Device("drv", "usb").c_str(), "false", "1", "alice");
        ASSERT_TRUE(cache.InitializeButtonMonitoring());
        EXPECT_EQ(Count("setocpbuttons"), c.sizetSent);
        EXPECT_EQ(TqvReadFile(strFile), c.strAfter);
        // An empty text alone could also mean a file cut to nothing; this tells a deleted file
        // from an empty one.
        EXPECT_EQ(std::filesystem::exists(strFile), !c.strAfter.empty());
    }

    // The last case of the table left no file, so a valid one is written before the cache that is
    // to be updated opens.
    WriteButtons("drv", "<ocpbuttons>\n" + strValid + "</ocpbuttons>");
    COsMonitorCache cache(0, Device("drv", "usb").c_str(), "false", "1", "alice");
    ASSERT_TRUE(cache.InitializeButtonMonitoring());
    ClearRequests();
    // The library is locked and unlocked around the comparison, but setocpbuttons is left out
    // because the text equals the one sent at the opening.
    EXPECT_TRUE(cache.UpdateOcp(true)) << "the same text again";
    EXPECT_EQ(Requests(), (Lines{"resourcelock", "resourceunlock"}));
    // Emptied before the file is written, not after: the folder watch may react at once, and a
    // later clearing could throw its requests away.
    ClearRequests();
    WriteButtons("drv", "<ocpbuttons>\n" + strValid + Button("4", "/bin/true", "any") + "</ocpbuttons>");
    // resourceunlock is the last of the three requests, so once it is logged the whole list can be
    // compared.
    EXPECT_TRUE(WaitUntil([&] { return Count("resourceunlock") == 1; })) << "the watch hands the change on";
    EXPECT_EQ(Requests(), (Lines{"resourcelock", "setocpbuttons", "resourceunlock"}));
}

// The comparison is one of text, not of numbers: a leading zero or a trailing blank makes 01 and
// "1 " different from 1.
TEST_F(MonitorCache, ButtonNumbersMatchAsTheyAreWritten)
{
    WriteButtons("drv", s_strButtons);
    const std::string strXml = Device("drv", "usb");
    struct Case
    {
        const char* szText;
        const char* szProgram; // null: no match
    };
    // An empty buttonnumber element is passed over and the button element is used instead, so the
    // sixth text finds button 10. With neither element there is no match.
    const Case acase[] = {
        {"<buttonnumber>1</buttonnumber>", "/bin/true"},
        {"<buttonnumber>10</buttonnumber>", "/opt/ten]]>x"},
        {"<buttonnumber>01</buttonnumber>", nullptr},
        {"<buttonnumber>0</buttonnumber>", nullptr},
        {"<buttonnumber>1 </buttonnumber>", nullptr},
        {"<buttonnumber></buttonnumber><button>10</button>", "/opt/ten]]>x"},
        {"<button>1</button>", "/bin/true"},
        {"<buttonnumber>2</buttonnumber>", nullptr},
        {"", nullptr},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szText);
        char szButton[2048];
        bool blFound = COsMonitorCache::ButtonFind(strXml.c_str(), c.szText, szButton, sizeof(szButton));
        // Stops the test on a wrong result, since the buffer is not initialized and may be read
        // only after a match.
        ASSERT_EQ(blFound, c.szProgram != nullptr);
        if (c.szProgram)
        {
            EXPECT_NE(std::string(szButton).find(std::string("<program>") + c.szProgram + "</program>"),
                      std::string::npos)
                << szButton;
        }
    }
    char szButton[2048];
    EXPECT_FALSE(COsMonitorCache::ButtonFind(Device("../drv", "usb").c_str(), "<buttonnumber>1</buttonnumber>",
                                             szButton, sizeof(szButton)))
        << "a family name that is not one plain name reaches no path";
}

// An empty or absent serial number matches any other on the same wire with the same ids. The
// relation therefore does not carry over: SN1 matches the empty one and the empty one matches SN2,
// yet SN1 and SN2 are different devices.
TEST_F(MonitorCache, SameDeviceByWireIdsAndSerialNumber)
{
    struct Case
    {
        std::string strOne;
        std::string strTwo;
        bool blSame;
    };
    // Long serial numbers, as the writer puts them into CDATA (63 characters
    // is the longest a record holds), and one planted longer than any record.
    const std::string str52(52, 'S');
    // 62 letters and a final a make 63, the full length. Only the last character differs from the
    // variant ending in b, so a comparison that stops one short would wrongly call them equal.
    const std::string str63 = std::string(62, 'L') + "a";
    // Written by hand with 64 characters, one more than fits. Cut to 63 it would equal the text of
    // 63 S in the table, and that pair must be false.
    const std::string strPlanted = "<device><usb><vid>0x04a9</vid><pid>0x1001</pid><serialnumber><![CDATA[" +
                                   std::string(64, 'S') + "]]></serialnumber></usb></device>";
    // Serial numbers and hexadecimal ids are compared without regard to case, and the family name
    // plays no part: a and b with SN1 are the same device. The wire must agree, even between two
    // network wires, and two texts without a wire match each other but not a USB one.
    const Case acase[] = {
        {Device("a", "usb", str52), Device("a", "usb", str52), true},
        {Device("a", "usb", str52), Device("a", "usb", str52.substr(1) + "T"), false},
        {Device("a", "usb", str63), Device("a", "usb", std::string(62, 'l') + "A"), true},
        {Device("a", "usb", str63), Device("a", "usb", std::string(62, 'L') + "b"), false},
        {Device("a", "usb", str63), Device("a", "usb", ""), true},
        // A serial number that does not fit names no device, not even one without a serial number.
        {strPlanted, Device("a", "usb", ""), false},
        {strPlanted, strPlanted, false},
        {strPlanted, Device("a", "usb", std::string(64, 'S').substr(0, 63)), false},
        {Device("a", "usb", "SN1"), Device("b", "usb", "SN1"), true},
        {Device("a", "usb", "SN1"), Device("a", "usb", "sn1"), true},
        {Device("a", "usb", "SN1"), Device("a", "usb", ""), true},
        {Device("a", "usb", ""), Device("a", "usb", "SN2"), true},
        {Device("a", "usb", "SN1"), Device("a", "usb", "SN2"), false},
        {Device("a", "usb", "SN1"), Device("a", "ether", "SN1"), false},
        {Device("a", "wifi", "SN1"), Device("a", "staticip", "SN1"), false},
        {Device("a", "", "SN1"), Device("a", "", "SN1"), true},
        {Device("a", "", "SN1"), Device("a", "usb", "SN1"), false},
        {Device("a", "usb", "SN1", 0x1001), Device("a", "usb", "SN1", 0x1002), false},
        // A text without the element (a hand-made list) has no serial number.
        {"<device><usb><vid>0x04A9</vid><pid>0x1001</pid></usb></device>",
         "<device><usb><vid>0x04a9</vid><pid>0x1001</pid><serialnumber>X</serialnumber></usb></device>", true},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.strOne + " / " + c.strTwo);
        // Both orders are checked, so the answer may not depend on which device is named first.
        EXPECT_EQ(COsMonitorCache::IsDevice(c.strOne.c_str(), c.strTwo.c_str()), c.blSame);
        EXPECT_EQ(COsMonitorCache::IsDevice(c.strTwo.c_str(), c.strOne.c_str()), c.blSame);
    }
}

TEST_F(MonitorCache, WireIdsAndSerialNumberOfTheDeviceText)
{
    TqvLogCapture logcapture(1);
    // The static IP value is defined under the pipe constants, so the table casts it to the wire
    // type that GetWire returns.
    const struct
    {
        const char* szWire;
        eosusbwire eosusbwireExpected;
    } acase[] = {{"usb", OS_USBWIRE_USB}, {"ether", OS_USBWIRE_ETHER}, {"wifi", OS_USBWIRE_WIFI},
                 {"staticip", static_cast<eosusbwire>(OS_USBPIPE_STATICIP)}, {"", OS_USBWIRE_UNDEFINED}};
    for (const auto& c : acase)
    {
        COsMonitorCache cache(0, Device("drv", c.szWire, "AbC", 0x10ab).c_str(), "", "", "");
        EXPECT_EQ(cache.GetWire(), c.eosusbwireExpected) << c.szWire;
        // The ids and the serial number stand in the wire element; without
        // one the writer writes none of them.
        const bool blWire = c.eosusbwireExpected != OS_USBWIRE_UNDEFINED;
        // The text 0x04a9 is read as hexadecimal and gives 0x4a9. Without a wire element the
        // numbers must be 0 and the serial number an empty string, not null.
        EXPECT_EQ(cache.GetVid(), blWire ? 0x4a9u : 0u);
        EXPECT_EQ(cache.GetPid(), blWire ? 0x10abu : 0u);
        // The mixed case must survive: serial numbers are folded only when compared, not when
        // stored.
        EXPECT_STREQ(cache.GetSerialNumber(), blWire ? "AbC" : "");
    }
    // Counted over all five rounds: only the empty wire may log this, so the four known wires,
    // static IP included, must pass silently.
    EXPECT_EQ(logcapture.Count("unrecognized wire..."), 1u);
}

// A button pressed on the device: the event in its pnp.list slot and in the
// family's ".events" file, with a program path that tries to end the CDATA
// section kept inside it; callbacks that name no cache do nothing.
TEST_F(MonitorCache, AButtonEventReachesTheSlotAndTheEventsFile)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    TqvLogCapture logcapture(1);
    // A program whose path tries to end the event's CDATA section.
    const std::string strProgram = m_strRoot + "/ten]]>x";
    // The program file has to exist, because the opening empties any button whose program is gone
    // and button 10 would then have nothing to start.
    TqvWriteFile(strProgram, "");
    WriteButtons("drv", "<ocpbuttons>\n\t\t<button>\n\t\t\t<buttonnumber>10</buttonnumber>\n\t\t\t<program>" +
                            strProgram + "</program>\n\t\t\t<owner>any</owner>\n\t\t</button>\n</ocpbuttons>");
    const std::string strDevice = Device("drv", "usb");
    // Publishes the device in pnp.list, which gives the test a real slot. The number of that slot
    // goes into the cache's callback text below, and the event must later turn up there.
    std::unique_ptr<COsUsbPnpList> posusbpnplistPublisher(
        COsUsbPnpList::Create(nullptr, strDevice.c_str(), nullptr));
    ASSERT_NE(posusbpnplistPublisher, nullptr);
    const uint32_t u32Slot = posusbpnplistPublisher->m_u32OwnFirst;
    const std::string strXml = "<callback>\n\t<event>connected</event>\n\t<slot>" + std::to_string(u32Slot) +
                               "</slot>\n" + strDevice + "\n</callback>";
    COsMonitorCache cache(0, strXml.c_str(), "false", "1", "alice");
    // The opening registers the callbacks with the library, so it must come before Fire.
    ASSERT_TRUE(cache.InitializeButtonMonitoring());
    const std::string strEvents = m_strRoot + "/vqscannerservice/lists/drvfamily.events";

    OsUsbFind osusbfind{};
    // The events file takes its name from this folder field, not from the name drv that the device
    // text carries.
    std::strcpy(osusbfind.szFolder, "drvfamily");
    ASSERT_TRUE(Fire("drv", "device", "buttonevent", "<buttonnumber>10</buttonnumber>", &osusbfind));
    std::string strFile = TqvReadFile(strEvents);
    // The timestamp is not known in advance, so the fixed text before and after it is compared
    // separately. In the program path the > that would end the CDATA section becomes an
    // underscore: ten]]>x is written as ten]]_x.
    const std::string strHead = "<events><button><buttonnumber>10</buttonnumber><timestamp>";
    const std::string strTail =
        "</timestamp><programstart><![CDATA[" + m_strRoot + "/ten]]_x]]></programstart></button></events>";
    ASSERT_EQ(strFile.compare(0, strHead.size(), strHead), 0) << strFile;
    // Keeps the substr below within the text and makes sure that head and tail do not overlap.
    ASSERT_GE(strFile.size(), strHead.size() + strTail.size());
    EXPECT_EQ(strFile.substr(strFile.size() - strTail.size()), strTail);
    // Reading starts right after the opening timestamp tag, and atoll stops at the < of the
    // closing one. The 5 seconds below allow for a slow run.
    long long llStamp = std::atoll(strFile.c_str() + strHead.size());
    EXPECT_LE(std::llabs(llStamp - static_cast<long long>(std::time(nullptr))), 5);
    // The same text in the device's slot.
    std::string strSlot = TqvReadFile(m_strRoot + "/pnp.list")
                              .substr(u32Slot * (OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE) + OS_PNPLIST_LOCKSIZE,
                                      OS_PNPLIST_SLOTSIZE);
    // The slot is a block of fixed size, so c_str cuts the text at its first null byte. A lock
    // area stands before each slot, which is why the offset above adds one more lock size: slot 2
    // begins after two full pairs and a third lock.
    EXPECT_NE(std::string(strSlot.c_str()).find(strFile), std::string::npos) << strSlot.c_str();
    // An independent XML parser must accept the file, which it would not if the program path had
    // ended the CDATA section early.
    TqvRunResult result = TqvRun("/usr/bin/python3", {"-c", "import sys,xml.etree.ElementTree as E; E.parse(sys.argv[1])", strEvents}, {});
    EXPECT_EQ(result.iExitCode, 0) << result.strOutput;

    // Callbacks that name no cache, a record whose folder is no plain name.
    std::filesystem::remove(strEvents);
    struct Case
    {
        const char* szName;
        std::string strText;
        const char* szFolder;
        const char* szLog;
    };
    // The first two cases fail at the pointer. The other two carry the address of the live cache,
    // so they get past that check and fail at the callback name or at the folder. A number that is
    // not a listed cache must be reported, not followed.
    const Case acase[] = {
        {"unknown pointer", "<callbackname>buttonevent</callbackname><userargumentptr>0x1234</userargumentptr>"
                            "<buttonnumber>10</buttonnumber>",
         "drvfamily", "userargumentptr is not a device cache...<0x1234>"},
        {"no pointer", "<callbackname>buttonevent</callbackname><buttonnumber>10</buttonnumber>", "drvfamily",
         "userargumentptr is null..."},
        {"other callback name",
         "<callbackname>other</callbackname><userargumentptr>" + Pointer(&cache) +
             "</userargumentptr><buttonnumber>10</buttonnumber>",
         "drvfamily", "Unknown callbackname <other>..."},
        {"folder escapes",
         "<callbackname>buttonevent</callbackname><userargumentptr>" + Pointer(&cache) +
             "</userargumentptr><buttonnumber>10</buttonnumber>",
         "../drvfamily", "bad family name...<../drvfamily>"},
    };
    for (const Case& c : acase)
    {
        SCOPED_TRACE(c.szName);
        // Cleared in every round so that the message found belongs to this case and not to an
        // earlier one.
        logcapture.Clear();
        std::strcpy(osusbfind.szFolder, c.szFolder);
        COsMonitorCache::ButtonEventCallback(c.strText.c_str(), &osusbfind);
        EXPECT_FALSE(std::filesystem::exists(strEvents));
        // From the lists folder, ../drvfamily would lead one level up, so that place is checked as
        // well.
        EXPECT_FALSE(std::filesystem::exists(m_strRoot + "/vqscannerservice/drvfamily.events"));
        EXPECT_TRUE(logcapture.Contains(c.szLog)) << logcapture.Text();
    }
    COsMonitorCache::ButtonEventCallback(nullptr, nullptr);
    EXPECT_TRUE(logcapture.Contains("null argument..."));
}

// The state is written to user.list for either kind of family, but only the event library is told
// of it; the driver library gets no userchanged request.
TEST_F(MonitorCache, TheUserStateGoesToTheListAndToAnEventLibrary)
{
    TqvScopedEnv envLog("TQV_DEVICELIB_LOG", m_strLog.c_str());
    TqvScopedEnv envDefer("TQV_DEVICELIB_DEFER", "1");
    const std::string strUserList = m_strRoot + "/vqscannerservice/lists/user.list";
    struct Case
    {
        const char* szFamily;
        size_t sizetUserChanged; // requests on the change
    };
    for (const Case& c : {Case{"evt", 1}, Case{"drv", 0}})
    {
        SCOPED_TRACE(c.szFamily);
        COsMonitorCache cache(0, Device(c.szFamily, "usb").c_str(), "false", "1", "alice");
        ASSERT_TRUE(cache.InitializeButtonMonitoring());
        ClearRequests();
        // All three values differ from those given to the constructor, so the file can only hold
        // them if this call stored them. They are written one per line, with the CDATA end in the
        // name left as it is.
        cache.MonitorUserChanged("true", "2", "bob]]>x");
        EXPECT_EQ(TqvReadFile(strUserList), "true\n2\nbob]]>x");
        EXPECT_EQ(Count("userchanged"), c.sizetUserChanged);
        // Null arguments keep the stored values but still write the list and notify again. The log
        // is not cleared in between, so the count doubles: 2 for evt, still 0 for drv.
        cache.MonitorUserChanged(nullptr, nullptr, nullptr);
        EXPECT_EQ(TqvReadFile(strUserList), "true\n2\nbob]]>x") << "the stored state again";
        EXPECT_EQ(Count("userchanged"), 2 * c.sizetUserChanged);
    }
}
} // namespace
