// The scanner service's road through the device object, in a process of
// its own (the helper program tqvservice: the device object in the
// service's monitor mode, started through MonitorStart). Devices found and
// lost, from hand-made records, from emulated USB scanners plugged and
// unplugged, and from a network scanner at a static address, must reach the
// device cache (as the device object's snapshot shows it), the pnp.list slot
// named in the connected text, the family's ".pnp.list" in wire order and the
// event callback with the exact texts. A scanner re-plugged within the USB
// monitor's settling pause reaches every list under its new device file. The
// end-to-end test follows a family from its scanner's plug through a button
// press to the unplug.
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusbpnplist.h"
#include "tqv_eventtext.h"
#include "tqv_fakenetscanner.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_serviceprocess.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Slot i of pnp.list holds its text behind its lock area.
constexpr size_t TQV_SLOTSTRIDE = OS_PNPLIST_SLOTSIZE + OS_PNPLIST_LOCKSIZE;
constexpr size_t TQV_SLOTLOCK = OS_PNPLIST_LOCKSIZE;

class UsbServiceBase : public TqvMonitorServiceTest
{
protected:
    void SetUp() override
    {
        TqvMonitorServiceTest::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        m_psystem->AddFamily("acme", TqvFamily::Service, 0x1001);
        m_strRoot = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY);
    }

    // The service over the acme filter of these wires, with the options.
    std::unique_ptr<TqvServiceProcess> Service(const std::vector<TqvListDevice>& a_vdevice,
                                               std::vector<std::string> a_vstrOptions)
    {
        TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText(a_vdevice));
        // No reconnection threads: the road is followed, not the button sessions.
        a_vstrOptions.insert(a_vstrOptions.end(), {"--item", "154=0"});
        return std::make_unique<TqvServiceProcess>(a_vstrOptions,
                                                   std::vector<std::string>{"TQV_MONITORFOLDER=" + m_strFilters});
    }

    // The text of pnp.list's slot, "" for a free one.
    std::string Slot(uint32_t a_u32Slot) const
    {
        const std::string strFile = TqvReadFile(m_strRoot + "/pnp.list");
        const size_t pos = a_u32Slot * TQV_SLOTSTRIDE + TQV_SLOTLOCK;
        return pos < strFile.size() ? std::string(strFile.c_str() + pos) : std::string();
    }
    // The devices of the used slots 1 to 32.
    std::vector<std::string> Slots() const
    {
        std::vector<std::string> vstr;
        for (uint32_t u32Slot = 1; u32Slot <= 32; ++u32Slot)
        {
            for (const std::string& str : TqvTextDevices(Slot(u32Slot)))
            {
                vstr.push_back(str);
            }
        }
        std::sort(vstr.begin(), vstr.end());
        return vstr;
    }
    std::vector<std::string> FamilyFile(const std::string& a_strFamily = "acme") const
    {
        return TqvTextDevices(TqvReadFile(m_strLists + "/" + a_strFamily + ".pnp.list"));
    }

    // Checks the new event texts: each as its summary, and a connected
    // one's device text is exactly the text of the slot it names.
    std::vector<std::string> NewEvents(TqvServiceProcess* a_pservice, size_t* a_psizetSeen)
    {
        std::vector<std::string> vstrEvents = a_pservice->Events();
        std::vector<std::string> vstr;
        for (size_t sizet = *a_psizetSeen; sizet < vstrEvents.size(); ++sizet)
        {
            const std::string& strEvent = vstrEvents[sizet];
            vstr.push_back(TqvEventSummary(strEvent));
            const std::string strHead = "<callback>\n\t<event>connected</event>\n\t<slot>";
            if (strEvent.compare(0, strHead.size(), strHead) != 0)
            {
                continue;
            }
            const size_t posSlotEnd = strEvent.find("</slot>\n");
            const uint32_t u32Slot = static_cast<uint32_t>(std::stoul(strEvent.substr(strHead.size())));
            const std::string strDevice =
                strEvent.substr(posSlotEnd + 8, strEvent.size() - (posSlotEnd + 8) - std::string("\n</callback>").size());
            EXPECT_EQ(Slot(u32Slot), strDevice) << "the connected text names the slot that holds its device";
        }
        *a_psizetSeen = vstrEvents.size();
        return vstr;
    }

    // Checks the cache, the slots (sorted) and the family file. A removal's
    // text goes out before its device leaves them, and a road running on a
    // monitor thread is not ordered with the test's reads, so this waits
    // (bounded) for the state before it compares.
    void ExpectState(TqvServiceProcess* a_pservice, const std::vector<std::string>& a_vstrCache,
                     const std::vector<std::string>& a_vstrSlots)
    {
        std::vector<std::string> vstrCache;
        std::vector<std::string> vstrSlots;
        std::vector<std::string> vstrFamily;
        TqvWaitUntil(
            [&]
            {
                vstrCache = a_pservice->Cache();
                vstrSlots = Slots();
                vstrFamily = FamilyFile();
                return vstrCache == a_vstrCache && vstrSlots == a_vstrSlots && vstrFamily == a_vstrCache;
            },
            30000);
        EXPECT_EQ(vstrCache, a_vstrCache);
        EXPECT_EQ(vstrSlots, a_vstrSlots);
        EXPECT_EQ(vstrFamily, a_vstrCache) << "the family file lists the cache in its order";
    }

    // One step of a road: what it must send, and what the cache, the slots
    // (sorted) and the family file hold afterwards; the action is the test's.
    struct Step
    {
        const char* szDo;
        std::vector<std::string> vstrEvents;
        std::vector<std::string> vstrCache;
        std::vector<std::string> vstrSlots;
    };
    // Follows the steps; the number of texts the whole road must send, for
    // the caller to compare once the program ended (a late extra text shows
    // in a later step or there).
    size_t Follow(TqvServiceProcess* a_pservice, const std::vector<Step>& a_vstep,
                  const std::function<void(const std::string&)>& a_fnDo)
    {
        size_t sizetSeen = 0;
        size_t sizetExpected = 0;
        for (const Step& step : a_vstep)
        {
            SCOPED_TRACE(step.szDo);
            a_fnDo(step.szDo);
            sizetExpected += step.vstrEvents.size();
            EXPECT_TRUE(a_pservice->WaitEvents(sizetExpected)) << a_pservice->Output();
            ExpectState(a_pservice, step.vstrCache, step.vstrSlots);
            EXPECT_EQ(NewEvents(a_pservice, &sizetSeen), step.vstrEvents);
        }
        return sizetExpected;
    }

    std::string m_strRoot;
};

using UsbService = UsbServiceBase;

TEST_F(UsbService, HandMadeRecordsTravelTheRoadAndTheStopClearsItsFiles)
{
    auto pservice = Service({TqvFilterDevice("usb", "acme", 0x1001), TqvFilterDevice("ether", "acme", 0x1001)},
                            {"--item", "126=0"});
    ASSERT_TRUE(pservice->Started()) << pservice->Output();
    EXPECT_NE(pservice->Output().find("report \\t<reportstatus>\\n\\t\\t<status>success</status>"),
              std::string::npos)
        << pservice->Output();
    const std::vector<Step> vstep = {
        {"add usb 1001 one", {"connected:1:usb:one"}, {"usb:one"}, {"usb:one"}},
        {"add usb 1001 two", {"connected:2:usb:two"}, {"usb:two", "usb:one"}, {"usb:one", "usb:two"}},
        {"add ether 1001 E", {"connected:3:ether:E"}, {"usb:two", "usb:one", "ether:E"},
         {"ether:E", "usb:one", "usb:two"}},
        {"add usb 1001 one", {}, {"usb:two", "usb:one", "ether:E"}, {"ether:E", "usb:one", "usb:two"}},
        {"add usb 2002 other", {}, {"usb:two", "usb:one", "ether:E"}, {"ether:E", "usb:one", "usb:two"}},
        {"remove usb 1001 one", {"disconnected:usb:one"}, {"usb:two", "ether:E"}, {"ether:E", "usb:two"}},
        {"remove ether 1001 E", {"disconnected:ether:E"}, {"usb:two"}, {"usb:two"}},
        {"remove ether 1001 E", {}, {"usb:two"}, {"usb:two"}},
    };
    const size_t sizetEvents =
        Follow(pservice.get(), vstep, [&](const std::string& a_str) { ASSERT_TRUE(pservice->Send(a_str)); });

    // A stop goes offline and deletes the family files; a second stop finds nothing to do.
    ASSERT_TRUE(pservice->Send("stop"));
    ASSERT_TRUE(pservice->Send("stop"));
    EXPECT_EQ(pservice->Cache(), std::vector<std::string>{"usb:two"}) << "the cache outlives a stop";
    EXPECT_FALSE(std::filesystem::exists(m_strLists + "/acme.pnp.list"));
    EXPECT_EQ(pservice->Quit(), 0) << pservice->Output();
    EXPECT_EQ(pservice->Events().size(), sizetEvents) << pservice->Output();
    EXPECT_EQ(Slots(), std::vector<std::string>{}) << "the slots end with the service";
}

// Emulated USB scanners plugged and unplugged while the service runs.
class UsbEmuService : public UsbServiceBase
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TqvUsbBench::InProcess()) << "runs under umockdev's preload (ctest sets LD_PRELOAD)";
        m_pbench = std::make_unique<TqvUsbBench>();
        UsbServiceBase::SetUp();
    }
    void TearDown() override
    {
        UsbServiceBase::TearDown();
        m_pbench.reset();
    }

    std::unique_ptr<TqvUsbBench> m_pbench;
};

TEST_F(UsbEmuService, PluggedAndUnpluggedScannersTravelTheRoad)
{
    TqvUsbEmuScanner* pfirst = m_pbench->Plug(TqvUsbEmuStillImage("EMU-A", 0x1001)); // present at the start
    m_pbench->Plug(TqvUsbEmuStillImage("OTHER", 0x2002));                            // no filter names it
    TqvTempDir tempdirRegistry;
    TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
    std::vector<std::string> vstrEnv = m_pbench->ChildEnv();
    vstrEnv.push_back("TQV_MONITORFOLDER=" + m_strFilters);
    TqvServiceProcess service({"--item", "126=1", "--item", "154=0", "--registry", tempdirRegistry.Path(),
                               "--sleepdivisor", "10"},
                              vstrEnv);
    ASSERT_TRUE(service.Started()) << service.Output();

    TqvUsbEmuScanner* psecond = nullptr;
    const std::vector<Step> vstep = {
        {"start", {"connected:1:usb:EMU-A"}, {"usb:EMU-A"}, {"usb:EMU-A"}},
        {"plug B", {"connected:2:usb:EMU-B"}, {"usb:EMU-B", "usb:EMU-A"}, {"usb:EMU-A", "usb:EMU-B"}},
        {"unplug A", {"disconnected:usb:EMU-A"}, {"usb:EMU-B"}, {"usb:EMU-B"}},
        {"unplug B", {"disconnected:usb:EMU-B"}, {}, {}},
    };
    const size_t sizetEvents = Follow(&service, vstep, [&](const std::string& a_str) {
        if (a_str == "plug B")
        {
            psecond = m_pbench->Plug(TqvUsbEmuStillImage("EMU-B", 0x1001));
        }
        else if (a_str == "unplug A")
        {
            m_pbench->Unplug(pfirst);
        }
        else if (a_str == "unplug B")
        {
            m_pbench->Unplug(psecond);
        }
    });
    EXPECT_EQ(service.Quit(), 0) << service.Output();
    EXPECT_EQ(service.Events().size(), sizetEvents) << service.Output();
}

// Unplugged and plugged again 300 ms later (the service's USB monitor waits
// a second for changes to settle, so both fall into one scan): the scanner
// comes back at a new address, and usb.list, its pnp.list slot and the
// family's list must all end with the new device file, which the texts
// announce as a removal of the old one and an arrival of the new one.
TEST_F(UsbEmuService, AQuickReplugReachesEveryListUnderItsNewDeviceFile)
{
    TqvUsbEmuScanner* pscanner = m_pbench->Plug(TqvUsbEmuStillImage("EMU-Q", 0x1001));
    TqvTempDir tempdirRegistry;
    TqvWriteFile(m_strFilters + "/acme.filter", TqvFilterText({TqvFilterDevice("usb", "acme", 0x1001)}));
    std::vector<std::string> vstrEnv = m_pbench->ChildEnv();
    vstrEnv.push_back("TQV_MONITORFOLDER=" + m_strFilters);
    TqvServiceProcess service({"--item", "126=1", "--item", "154=0", "--registry", tempdirRegistry.Path()}, vstrEnv);
    ASSERT_TRUE(service.Started()) << service.Output();
    ASSERT_TRUE(service.WaitEvents(1)) << service.Output();

    // Where each list names the scanner's device file.
    auto lists = [&] {
        return std::vector<std::string>{TqvReadFile(m_strLists + "/usb.list"), Slot(1),
                                        TqvReadFile(m_strLists + "/acme.pnp.list")};
    };
    auto named = [](const std::string& a_strText, const std::string& a_strFile) {
        return a_strText.find("<devicefilename><![CDATA[" + a_strFile + "]]></devicefilename>") != std::string::npos;
    };
    const std::string strOld = pscanner->FileName();
    for (const std::string& strList : lists())
    {
        EXPECT_TRUE(named(strList, strOld)) << strList;
    }

    m_pbench->Unplug(pscanner);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the gap under test, not a synchronisation
    pscanner = m_pbench->Replug(pscanner);
    const std::string strNew = pscanner->FileName();
    ASSERT_NE(strNew, strOld);

    ASSERT_TRUE(service.WaitEvents(3)) << service.Output();
    auto settled = [&] {
        for (const std::string& strList : lists())
        {
            if (!named(strList, strNew) || named(strList, strOld))
            {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(TqvWaitUntil(settled, 30000)) << service.Output();
    const std::vector<std::string> vstrEvents = service.Events();
    ASSERT_EQ(vstrEvents.size(), 3u) << service.Output();
    EXPECT_EQ(TqvEventSummary(vstrEvents[1]), "disconnected:usb:EMU-Q");
    EXPECT_TRUE(named(vstrEvents[1], strOld)) << vstrEvents[1];
    EXPECT_EQ(TqvEventSummary(vstrEvents[2]), "connected:1:usb:EMU-Q");
    EXPECT_TRUE(named(vstrEvents[2], strNew)) << vstrEvents[2];
    for (const std::string& strList : lists())
    {
        EXPECT_TRUE(named(strList, strNew)) << strList;
        EXPECT_FALSE(named(strList, strOld)) << strList;
    }
    EXPECT_EQ(service.Cache(), std::vector<std::string>{"usb:EMU-Q"});
    EXPECT_EQ(service.Quit(), 0) << service.Output();
}

TEST_F(UsbService, ANetworkScannerAtAStaticAddressComesAndGoes)
{
    auto pscanner = std::make_unique<TqvFakeNetScanner>();
    ASSERT_TRUE(pscanner->Start()) << "python3 fake scanner";
    const int iLockOut = pscanner->Port("lockout");
    ASSERT_GT(iLockOut, 0);
    TqvListDevice device = TqvFilterDevice("staticip", "acme", 0x1001);
    device.strIpdns = "127.0.0.1";
    device.strLockPortOut = std::to_string(iLockOut);
    // The watch pings every 200 ms, once with a short time-out.
    auto pservice = Service({device}, {"--item", "126=4", "--item", "134=200", "--item", "135=1", "--item",
                                       "136=300", "--sleepdivisor", "100"});
    ASSERT_TRUE(pservice->Started()) << pservice->Output();
    size_t sizetSeen = 0;
    ASSERT_TRUE(pservice->WaitEvents(1)) << pservice->Output();
    EXPECT_EQ(NewEvents(pservice.get(), &sizetSeen), std::vector<std::string>{"connected:1:staticip:"});
    ExpectState(pservice.get(), {"staticip:"}, {"staticip:"});

    pscanner.reset(); // the scanner goes away
    ASSERT_TRUE(pservice->WaitEvents(2)) << pservice->Output();
    EXPECT_EQ(NewEvents(pservice.get(), &sizetSeen), std::vector<std::string>{"disconnected:staticip:"});
    ExpectState(pservice.get(), {}, {});
    EXPECT_EQ(pservice->Quit(), 0) << pservice->Output();
    EXPECT_EQ(pservice->Events().size(), 2u) << pservice->Output();
}

// The scanner service end to end, as a program family meets it: the service
// as its own process in the service's monitor mode over a scratch root; the
// family "famA" with a device library built by the tests (it records every
// task it receives and reads the scanner's buttons itself, through libusb);
// the family's device configuration and filter written byte for byte in the
// list form of the device-list text (CDATA values, group "models", device
// type "adf", tab indentation, CR LF line ends); an emulated USB scanner of
// the family and the fake network scanner at a static address. Plug: the
// callback texts, the slots and the family's list. A button pressed on the
// scanner (interrupt data): the library's requests, the operator panel, the
// slot's events, the ".events" file and the button's program with its
// argument vector. Unplug: removal everywhere.
class UsbEmuServiceEndToEnd : public UsbEmuService
{
protected:
    void SetUp() override
    {
        UsbEmuService::SetUp();
        if (HasFatalFailure())
        {
            return;
        }
        // The button program lies where no ordinary user can change it: a
        // folder of root's own below /run (a build tree below /tmp passes
        // through a folder every user can write, which the trust check refuses).
        char szBase[] = "/run/tqvprograms.XXXXXX";
        ASSERT_NE(mkdtemp(szBase), nullptr) << "no folder of root's own for the button program (/run)";
        m_strPrograms = szBase;
        chmod(m_strPrograms.c_str(), 0755);
        m_strOut = m_tempdir.Join("out");
        m_strTasks = m_tempdir.Join("tasks");
        std::filesystem::create_directories(m_strOut);
        std::filesystem::create_directories(m_strTasks);
        m_strButtons = m_strRoot + "/vqscannerservice/filters/famA.buttons";
        m_strTempButtons = m_strRoot + "/vqscannerservice/filters/famA.new";
        std::filesystem::create_directories(m_strRoot + "/vqscannerservice/filters");
    }
    void TearDown() override
    {
        if (!m_strPrograms.empty())
        {
            std::error_code errorcode;
            std::filesystem::remove_all(m_strPrograms, errorcode);
        }
        UsbEmuService::TearDown();
    }

    // A program that writes its arguments, one a line, into the out folder.
    // The service hands its own environment on to the programs it starts,
    // and here that holds the test's LD_PRELOAD: umockdev's library and, in
    // the sanitizer stages, the sanitizer's runtime. The thread sanitizer's
    // runtime preloaded into a program built without it (the shell) kills
    // that program at its first setjmp, before its first line runs, so the
    // script is run by a shell started without the test's preloads, as a
    // family's program runs on a machine.
    std::string Program(const std::string& a_strName) const
    {
        const std::string strPath = m_strPrograms + "/" + a_strName;
        const std::string strOut = m_strOut + "/" + a_strName;
        TqvWriteFile(strPath, "#!/usr/bin/env -S -u LD_PRELOAD /bin/sh\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                  strOut + ".tmp\"\nmv \"" + strOut + ".tmp\" \"" + strOut + "\"\n");
        chmod(strPath.c_str(), 0755);
        return strPath;
    }

    // The tasks the family library received, in order, each exactly.
    std::vector<std::string> Tasks() const
    {
        std::vector<std::string> vstrNames;
        for (const auto& entry : std::filesystem::directory_iterator(m_strTasks))
        {
            vstrNames.push_back(entry.path().filename().string());
        }
        std::sort(vstrNames.begin(), vstrNames.end());
        std::vector<std::string> vstr;
        for (const std::string& strName : vstrNames)
        {
            vstr.push_back(TqvReadFile(m_strTasks + "/" + strName));
        }
        return vstr;
    }
    // Each task's request: the first element after the task's header.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> vstr;
        for (const std::string& strTask : Tasks())
        {
            const size_t posOpen = strTask.find('<', strTask.find("'>") + 2) + 1;
            vstr.push_back(strTask.substr(posOpen, strTask.find_first_of(">\n", posOpen) - posOpen));
        }
        return vstr;
    }

    std::string m_strPrograms;
    std::string m_strOut;
    std::string m_strTasks;
    std::string m_strButtons;
    std::string m_strTempButtons;
};

// One device element of the list form.
std::string ListDevice(const std::string& a_strModel, const std::string& a_strWire)
{
    return "\t<device>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[" +
           a_strModel + "]]></model>\r\n\t\t<devicefriendlyname><![CDATA[" + a_strModel +
           " scanner]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[famA]]></folder>\r\n"
           "\t\t<vqscannerservice>true</vqscannerservice>\r\n" +
           a_strWire + "\t</device>\r\n";
}

const char s_szUsbWire[] = "\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t\t<pid>0x1905</pid>\r\n"
                           "\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
                           "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n"
                           "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n"
                           "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n\t\t</usb>\r\n";

std::string StaticWire(int a_iLockPortOut)
{
    return "\t\t<staticip>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t\t<pid>0x1906</pid>\r\n"
           "\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
           "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n"
           "\t\t\t<ipdns><![CDATA[127.0.0.1]]></ipdns>\r\n\t\t\t<ipv4><![CDATA[127.0.0.1]]></ipv4>\r\n"
           "\t\t\t<lockportin></lockportin>\r\n\t\t\t<lockportout>" +
           std::to_string(a_iLockPortOut) + "</lockportout>\r\n\t\t\t<eventportin></eventportin>\r\n\t\t</staticip>\r\n";
}

// The pnp form of the emulated scanner's record, as the service publishes it.
std::string PnpUsbDevice(const std::string& a_strDirectory, const std::string& a_strSerial,
                         const std::string& a_strFile)
{
    return "<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<version>1</version>\r\n\t\t<group>models</group>\r\n"
           "\t\t<devicetype>adf</devicetype>\r\n\t\t<model><![CDATA[FamA S1905]]></model>\r\n"
           "\t\t<devicefriendlyname><![CDATA[FamA S1905 scanner]]></devicefriendlyname>\r\n"
           "\t\t<directory><![CDATA[" +
           a_strDirectory + "]]></directory>\r\n\t\t<folder><![CDATA[famA]]></folder>\r\n"
                            "\t\t<usb>\r\n\t\t\t<vid>0x04a9</vid>\r\n\t\t\t<pid>0x1905</pid>\r\n"
                            "\t\t\t<mfg><![CDATA[]]></mfg>\r\n\t\t\t<mdl><![CDATA[]]></mdl>\r\n"
                            "\t\t\t<serialnumber><![CDATA[" +
           a_strSerial + "]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA[" + a_strFile +
           "]]></devicefilename>\r\n\t\t\t<speed><![CDATA[0x200]]></speed>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

TEST_F(UsbEmuServiceEndToEnd, PlugButtonAndUnplugTravelFromTheScannerToTheFamily)
{
    // The family: its library with its configuration, its filter, its buttons.
    const std::string strDeviceList = "<devicelist>\r\n" + ListDevice("FamA S1905", s_szUsbWire) + "</devicelist>";
    ASSERT_TRUE(m_psystem->AddFamilyLibrary(
        "famA", TQV_FAMILYLIB_PATH,
        "<devconfig>\r\n\t<devdevicelist>" + strDeviceList + "</devdevicelist>\r\n</devconfig>\r\n"));
    {
        // The fixture is the list form as this system's writer makes it.
        COsDeviceList osdevicelist;
        ASSERT_EQ(osdevicelist.Load(false, strDeviceList.c_str()), OS_STS_SUCCESS);
        char* szWritten = COsDeviceList::CreateDeviceList(&osdevicelist, false, nullptr, nullptr, 0, nullptr, false);
        ASSERT_NE(szWritten, nullptr);
        EXPECT_EQ(std::string(szWritten), strDeviceList);
        OS_MEM_FREE(szWritten);
    }
    auto pnetscanner = std::make_unique<TqvFakeNetScanner>();
    ASSERT_TRUE(pnetscanner->Start()) << "python3 fake scanner";
    ASSERT_GT(pnetscanner->Port("lockout"), 0);
    TqvWriteFile(m_strFilters + "/famA.filter",
                 "<devicelist>\r\n" + ListDevice("FamA S1905", s_szUsbWire) +
                     ListDevice("FamA N1906", StaticWire(pnetscanner->Port("lockout"))) + "</devicelist>");
    const std::string strProgram = Program("tqvfamascan");
    const std::string strButtons = "<ocpbuttons>\n\t<displaystring>FamA</displaystring>\n\t<button>\n"
                                   "\t\t<buttonnumber>3</buttonnumber>\n\t\t<text>Scan to PDF</text>\n"
                                   "\t\t<papersource>adf</papersource>\n\t\t<program>" +
                                   strProgram +
                                   "</program>\n\t\t<owner>any</owner>\n"
                                   "\t\t<argument><![CDATA[--to \"my documents\"]]></argument>\n"
                                   "\t\t<argument>--button</argument>\n\t</button>\n</ocpbuttons>\n";
    TqvWriteFile(m_strButtons, strButtons);

    // The service: USB and static-address watches (the latter every 200 ms),
    // button sessions on, programs started as this user.
    TqvTempDir tempdirRegistry;
    std::vector<std::string> vstrEnv = m_pbench->ChildEnv();
    vstrEnv.push_back("TQV_MONITORFOLDER=" + m_strFilters);
    vstrEnv.push_back("TQV_FAMILYLIB_LOG=" + m_strTasks);
    TqvServiceProcess service({"--item", "126=5", "--item", "134=200", "--item", "135=1", "--item", "136=300",
                               "--item", std::to_string(OS_CFGKEY_APPLICATION) + "=/usr/sbin/vqscannerservice",
                               "--registry", tempdirRegistry.Path(), "--sleepdivisor", "100", "--sessionuser",
                               std::to_string(geteuid()) + ":" + std::to_string(getegid())},
                              vstrEnv);
    ASSERT_TRUE(service.Started()) << service.Output();
    EXPECT_NE(service.Output().find("report \\t<reportstatus>\\n\\t\\t<status>success</status>"), std::string::npos)
        << service.Output();
    size_t sizetSeen = 0;

    // The network scanner answers: it is published.
    ASSERT_TRUE(service.WaitEvents(1)) << service.Output();
    EXPECT_EQ(NewEvents(&service, &sizetSeen), std::vector<std::string>{"connected:1:staticip:"});
    EXPECT_EQ(FamilyFile("famA"), std::vector<std::string>{"staticip:"});

    // Plug: the USB scanner is published, and the static-address scanner
    // withdrawn while a better wire is there.
    TqvUsbEmuScanner* pscanner = m_pbench->Plug(TqvUsbEmuStillImage("FAMA-1"));
    ASSERT_TRUE(service.WaitEvents(3)) << service.Output();
    EXPECT_EQ(NewEvents(&service, &sizetSeen),
              (std::vector<std::string>{"connected:2:usb:FAMA-1", "disconnected:staticip:"}));
    const std::string strConnected = service.Events()[1];
    const size_t posDirectory = strConnected.find("<directory><![CDATA[") + 20;
    const std::string strDirectory = strConnected.substr(posDirectory, strConnected.find("]]>", posDirectory) - posDirectory);
    EXPECT_EQ(strConnected, "<callback>\n\t<event>connected</event>\n\t<slot>2</slot>\n" +
                                PnpUsbDevice(strDirectory, "FAMA-1", pscanner->FileName()) + "\n</callback>");
    // The withdrawal's text goes out before the device leaves the cache and its slot.
    EXPECT_TRUE(TqvWaitUntil(
        [&] {
            return Slots() == std::vector<std::string>{"usb:FAMA-1"} &&
                   service.Cache() == std::vector<std::string>{"usb:FAMA-1"} &&
                   FamilyFile("famA") == std::vector<std::string>{"usb:FAMA-1"};
        },
        10000))
        << TqvReadFile(m_strLists + "/famA.pnp.list");
    EXPECT_EQ(Slot(2), PnpUsbDevice(strDirectory, "FAMA-1", pscanner->FileName()));

    // The family library opens the button session, the panel included.
    const std::vector<std::string> vstrOpening = {"interfaceopen",    "resourcelock",     "sessionbegin",
                                                  "setocpbuttons",    "registercallback", "registercallback",
                                                  "resourceunlock",   "resourceunlock"};
    ASSERT_TRUE(TqvWaitUntil([&] { return Requests().size() >= vstrOpening.size(); }, 30000)) << service.Output();
    std::vector<std::string> vstrTasks = Tasks();
    EXPECT_EQ(Requests(), vstrOpening);
    EXPECT_NE(vstrTasks[0].find("<callername>vqscannerservice</callername>"), std::string::npos) << vstrTasks[0];
    EXPECT_NE(vstrTasks[0].find("<devicefilename><![CDATA[" + pscanner->FileName() + "]]></devicefilename>"),
              std::string::npos)
        << vstrTasks[0];
    const std::string strPanel = "<setocpbuttons>\n\t<displaystring>FamA</displaystring>\n\t<ocpbuttonitem>\n"
                                 "\t\t<buttonnumber>3</buttonnumber>\n\t\t<text>Scan to PDF</text>\n";
    EXPECT_NE(vstrTasks[3].find(strPanel), std::string::npos) << vstrTasks[3];
    EXPECT_NE(vstrTasks[3].find("</ocpbuttonitem>\n</setocpbuttons>\n\n</task>"), std::string::npos) << vstrTasks[3];
    EXPECT_NE(vstrTasks[4].find("<callbackname>buttonevent</callbackname>"), std::string::npos) << vstrTasks[4];
    EXPECT_NE(vstrTasks[5].find("<callbackname>connectionchange</callbackname>"), std::string::npos) << vstrTasks[5];

    // A button pressed on the scanner: its program runs with its arguments,
    // and the event is in the slot and the family's ".events" file.
    pscanner->SendInterrupt({3});
    ASSERT_TRUE(TqvWaitUntil([&] { return std::filesystem::exists(m_strOut + "/tqvfamascan"); }, 30000))
        << service.Output();
    EXPECT_EQ(TqvReadFile(m_strOut + "/tqvfamascan"), "--to \"my documents\"\n--button\n");
    const std::string strEvents = TqvReadFile(m_strLists + "/famA.events");
    EXPECT_EQ(strEvents.rfind("<events><button><buttonnumber>3</buttonnumber><timestamp>", 0), 0u) << strEvents;
    EXPECT_NE(strEvents.find("</timestamp><programstart><![CDATA[" + strProgram +
                             "]]></programstart></button></events>"),
              std::string::npos)
        << strEvents;
    EXPECT_NE(Slot(2).find("<events><button><buttonnumber>3</buttonnumber>"), std::string::npos) << Slot(2);

    // The family changes its panel: the library is handed the new one.
    const size_t sizetBefore = Tasks().size();
    std::string strButtonsNew = strButtons;
    strButtonsNew.replace(strButtonsNew.find("Scan to PDF"), 11, "Scan to mail");
    // Replaced whole (a reader never sees half of it); a change seen twice
    // finds the same text the second time and sends no panel.
    TqvWriteFile(m_strTempButtons, strButtonsNew);
    std::filesystem::rename(m_strTempButtons, m_strButtons);
    ASSERT_TRUE(TqvWaitUntil([&] { return Tasks().size() >= sizetBefore + 3; }, 30000)) << service.Output();
    vstrTasks = Tasks();
    std::vector<std::string> vstrRequests = Requests();
    ASSERT_GE(vstrRequests.size(), sizetBefore + 3);
    EXPECT_EQ(std::vector<std::string>(vstrRequests.begin() + static_cast<long>(sizetBefore),
                                       vstrRequests.begin() + static_cast<long>(sizetBefore) + 3),
              (std::vector<std::string>{"resourcelock", "setocpbuttons", "resourceunlock"}));
    EXPECT_NE(vstrTasks[sizetBefore + 1].find("<text>Scan to mail</text>"), std::string::npos);
    EXPECT_EQ(std::count(vstrRequests.begin(), vstrRequests.end(), "setocpbuttons"), 2);

    // Unplug: the USB scanner leaves every list and its session closes; the
    // static-address scanner is published again, and leaves when it goes.
    m_pbench->Unplug(pscanner);
    ASSERT_TRUE(service.WaitEvents(5)) << service.Output();
    EXPECT_EQ(NewEvents(&service, &sizetSeen),
              (std::vector<std::string>{"disconnected:usb:FAMA-1", "connected:1:staticip:"}));
    EXPECT_TRUE(TqvWaitUntil(
        [&] {
            const std::vector<std::string> vstr = Requests();
            return vstr.size() >= 2 && vstr[vstr.size() - 2] == "sessionend" && vstr.back() == "interfaceclose";
        },
        30000))
        << "the button session closes";
    pnetscanner.reset();
    ASSERT_TRUE(service.WaitEvents(6)) << service.Output();
    EXPECT_EQ(NewEvents(&service, &sizetSeen), std::vector<std::string>{"disconnected:staticip:"});
    // The text goes out before the device leaves the cache and its slot.
    EXPECT_TRUE(TqvWaitUntil(
        [&] { return service.Cache().empty() && Slots().empty() && FamilyFile("famA").empty(); }, 10000))
        << TqvReadFile(m_strLists + "/famA.pnp.list");
    EXPECT_EQ(service.Quit(), 0) << service.Output();
}
} // namespace
