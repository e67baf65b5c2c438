// The scanner service's road through the device object, in a process of
// its own (the helper program tqvservice: the device object in the
// service's monitor mode, started through MonitorStart). Devices found and
// lost, from hand-made records, from emulated USB scanners plugged and
// unplugged, and from a network scanner at a static address, must reach the
// device cache (as the device object's snapshot shows it), the pnp.list slot
// named in the connected text, the family's ".pnp.list" in wire order and the
// event callback with the exact texts.
#include "os_coscfg.h"
#include "os_cosusb.h"
#include "os_cosusbpnplist.h"
#include "tqv_eventtext.h"
#include "tqv_fakenetscanner.h"
#include "tqv_monitorservicefixture.h"
#include "tqv_serviceprocess.h"
#include "tqv_testenv.h"
#include "tqv_usbemu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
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
    std::vector<std::string> FamilyFile() const
    {
        return TqvTextDevices(TqvReadFile(m_strLists + "/acme.pnp.list"));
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
} // namespace
