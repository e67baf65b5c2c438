// The scanner service as a helper program of the tests: a process that
// constructs the device object in the service's monitor mode and starts the
// monitor through it, then follows the commands of the test on its standard
// input. Tests drive it through TqvServiceProcess (tqv_serviceprocess.h).
//
//   tqvservice [--item KEY=VALUE]... [--registry DIR] [--sleepdivisor N]
//              [--sessionuser UID:GID]
//
//   --item          a configuration item of the main section, set after the
//                   services started (roots, SystemDirectory, ForceMonitorMask, ...)
//   --registry      the registry store's root (the USB road's device files)
//   --sleepdivisor  the platform layer's sleeps are shortened by this factor
//   --sessionuser   the logged-in user the service starts button programs as
//                   (in place of the console seat's user)
//
// The filters folder comes from TQV_MONITORFOLDER as in every service.
//
// Output, one line each, written whole:
//   report <text>          the filter-load report of the construction
//   started / stopped      after MonitorStart / MonitorStop
//   event <text>           each text the road hands to the event callback,
//                          before the service's own handler runs it
//   state N begin, cache <wire>:<serial> (the device cache in order, through
//   a snapshot of the device object), state N end
//   error <what>           and the program ends with 1
//   bye                    before the device object is destroyed
// Texts are escaped: "\\" "\n" "\r" "\t" stand for those characters.
//
// Commands (one a line):
//   add <wire> <pid> <serial>, remove <wire> <pid> <serial>
//                          a hand-made record of vendor 0x04a9 through the
//                          monitor's trampolines (wire usb, ether or wifi)
//   user <state> <session id> <user name>
//   state N, stop, start, quit (also at the end of the input)
#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_cosmonitor.h"
#include "os_cosstring.h"
#include "os_cosusb.h"
#include "os_cosusbimpl.h"
#include "os_platprocess.h"
#include "tqv_helperoptions.h"
#include "tqv_linetext.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

const char g_szOsServicesArguments[] =
    "<arguments>\n\t<uniquename>tqvservice</uniquename>\n\t<entity>application</entity>\n</arguments>";

namespace
{
std::mutex s_mutexOut;

void Say(const std::string& a_strLine)
{
    std::lock_guard<std::mutex> lock(s_mutexOut);
    std::fputs((a_strLine + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The road's callback: the text goes out first, then to the service's handler.
int32_t Recorder(const char* a_szEvent, void* a_pvMonitor)
{
    Say("event " + TqvEscapeLine(a_szEvent));
    return COsMonitor::EventDispatchThunk(a_szEvent, a_pvMonitor);
}

bool Feed(COsMonitor* a_posmonitor, const std::string& a_strWhat, const std::string& a_strWire, uint32_t a_u32Pid,
          const std::string& a_strSerial)
{
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = a_strWire == "usb"     ? OS_USBWIRE_USB
                           : a_strWire == "ether" ? OS_USBWIRE_ETHER
                           : a_strWire == "wifi"  ? OS_USBWIRE_WIFI
                                                  : OS_USBWIRE_UNDEFINED;
    if (osusbfind.eosusbwire == OS_USBWIRE_UNDEFINED || (a_strWhat != "add" && a_strWhat != "remove"))
    {
        return false;
    }
    osusbfind.lVid = 0x4a9;
    osusbfind.lPid = a_u32Pid;
    osusbfind.lPnp = a_strWhat == "add" ? 1 : 2;
    osusbfind.bValid = 1;
    SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
    SStrCpy(osusbfind.szSerialNumber, sizeof(osusbfind.szSerialNumber), a_strSerial.c_str());
    if (osusbfind.eosusbwire == OS_USBWIRE_USB)
    {
        SStrPrintf(osusbfind.szDevicefilename, sizeof(osusbfind.szDevicefilename), "\\\\.\\Usbscan-%s",
                   a_strSerial.c_str());
        COsMonitor::CallbackUsbThunk(&osusbfind, reinterpret_cast<uintptr_t>(a_posmonitor));
        return true;
    }
    osusbfind.lAdapterIndex = 3;
    SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), "192.0.2.7");
    SStrPrintf(osusbfind.szMdnsName, sizeof(osusbfind.szMdnsName), "scanner-%s.local", a_strSerial.c_str());
    COsMonitor::CallbackDnsThunk(&osusbfind, a_posmonitor);
    return true;
}

// The device cache in order, as the device object's snapshot walk sees it.
void State(COsUsb* a_posusb, const std::string& a_strNumber)
{
    Say("state " + a_strNumber + " begin");
    COsDeviceList* posdevicelist = a_posusb->MonitorGetSnapshot(false, true, 0);
    if (posdevicelist)
    {
        for (OsUsbFind* p = a_posusb->MonitorSnapshotGetFirst("tqvservice", __FILE__, __LINE__, posdevicelist); p;
             p = a_posusb->MonitorSnapshotGetNext(posdevicelist, p))
        {
            Say(std::string("cache ") + OsUsbWireShortName(p->eosusbwire) + ":" + TqvEscapeLine(p->szSerialNumber));
        }
        a_posusb->MonitorSnapshotUnlock(posdevicelist);
        a_posusb->MonitorSnapshotFree(&posdevicelist);
    }
    Say("state " + a_strNumber + " end");
}

int Run(COsUsb* a_posusb, COsMonitor* a_posmonitor)
{
    for (std::string strLine; std::getline(std::cin, strLine);)
    {
        std::istringstream stream(strLine);
        std::string strCommand;
        stream >> strCommand;
        if (strCommand == "add" || strCommand == "remove")
        {
            std::string strWire;
            std::string strPid;
            std::string strSerial;
            stream >> strWire >> strPid >> strSerial;
            if (!Feed(a_posmonitor, strCommand, strWire,
                      static_cast<uint32_t>(std::strtoul(strPid.c_str(), nullptr, 16)), strSerial))
            {
                Say("error bad record: " + strLine);
                return 1;
            }
        }
        else if (strCommand == "user")
        {
            std::string strState;
            std::string strSession;
            std::string strName;
            stream >> strState >> strSession >> strName;
            a_posusb->MonitorUserChanged(strState.c_str(), strSession.c_str(), strName.c_str());
        }
        else if (strCommand == "state")
        {
            std::string strNumber;
            stream >> strNumber;
            State(a_posusb, strNumber);
        }
        else if (strCommand == "stop")
        {
            a_posusb->MonitorStop();
            Say("stopped");
        }
        else if (strCommand == "start")
        {
            a_posusb->MonitorStart(0);
            Say("started");
        }
        else if (strCommand == "quit")
        {
            break;
        }
        else
        {
            Say("error unknown command: " + strLine);
            return 1;
        }
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (OsServicesStart(nullptr) != OS_STS_SUCCESS)
    {
        Say("error services");
        return 1;
    }
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (TqvHelperOption(argv[i], argv[i + 1]))
        {
            continue;
        }
        unsigned uUid = 0;
        unsigned uGid = 0;
        if (std::strcmp(argv[i], "--sessionuser") == 0 && std::sscanf(argv[i + 1], "%u:%u", &uUid, &uGid) == 2)
        {
            const OsPlatSessionUser sessionuser{true, static_cast<uid_t>(uUid), static_cast<gid_t>(uGid)};
            OsPlatSessionUserSetForTest(&sessionuser);
            continue;
        }
        Say(std::string("error bad option: ") + argv[i]);
        return 1;
    }

    int iResult = 1;
    {
        char szReport[512] = "";
        COsUsb osusb(nullptr, nullptr, nullptr, nullptr, 0, 2, nullptr, nullptr, nullptr, nullptr, 0, szReport,
                     sizeof(szReport));
        COsMonitor* posmonitor = osusb.m_posusbimpl ? osusb.m_posusbimpl->m_posmonitor : nullptr;
        Say("report " + TqvEscapeLine(szReport));
        if (!posmonitor || !posmonitor->m_pfnCallback)
        {
            Say("error the service's monitor was not built");
        }
        else
        {
            // The service's handler stays behind the recorder.
            posmonitor->m_pfnCallback = Recorder;
            osusb.MonitorStart(0);
            Say("started");
            iResult = Run(&osusb, posmonitor);
        }
        Say("bye");
    }
    OsServicesStop();
    return iResult;
}
