// A client program of the family "acme" as a helper program of the tests: it
// carries the family's device configuration as its own "DEVICECONFIG"
// resource (put in after the link, tqvclientconfig.xml), as every program of
// a family does, runs one filter setting through a client monitor and ends.
//
//   tqvclient [--item KEY=VALUE]... [--sleepdivisor N] [--log PATH]
//             --filter TEXT [--pairingid TEXT] [--direct TEXT]
//
//   --item, --sleepdivisor  as every helper program (tqv_helperoptions.h)
//   --log                   the log is written to this file
//   --filter                the filter text (the USB road needs one that is
//                           not empty)
//   --pairingid             the pairing id (default empty: the USB road)
//   --direct                the direct flag (default none)
//
// The filters folder comes from TQV_MONITORFOLDER as in every monitor. The
// device list is always asked for.
//
// Output, one line each:
//   status N               the filter setting's status
//   list <text>            the device list received, "null" for none
//   error <what>           and the program ends with 1
// Texts are escaped: "\\" "\n" "\r" "\t" stand for those characters.
#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmonitor.h"
#include "tqv_helperoptions.h"
#include "tqv_linetext.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

const char g_szOsServicesArguments[] =
    "<arguments>\n\t<uniquename>tqvclient</uniquename>\n\t<entity>application</entity>\n</arguments>";

namespace
{
void Say(const std::string& a_strLine)
{
    std::fputs((a_strLine + "\n").c_str(), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    if (OsServicesStart(nullptr) != OS_STS_SUCCESS)
    {
        Say("error services");
        return 1;
    }
    const char* szFilter = nullptr;
    const char* szPairingId = "";
    const char* szDirect = nullptr;
    std::unique_ptr<COsLog> poslog;
    COsLog* poslogPrevious = g_poslog;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const char* szValue = argv[i + 1];
        if (std::strcmp(argv[i], "--filter") == 0)
        {
            szFilter = szValue;
        }
        else if (std::strcmp(argv[i], "--pairingid") == 0)
        {
            szPairingId = szValue;
        }
        else if (std::strcmp(argv[i], "--direct") == 0)
        {
            szDirect = szValue;
        }
        else if (std::strcmp(argv[i], "--log") == 0)
        {
            poslog = std::make_unique<COsLog>("tqvclient", szValue, 0, "");
            g_poslog = poslog.get();
        }
        else if (!TqvHelperOption(argv[i], szValue))
        {
            Say(std::string("error bad option: ") + argv[i]);
            return 1;
        }
    }
    if (!szFilter)
    {
        Say("error no --filter");
        return 1;
    }

    {
        COsMonitor osmonitor(OS_MONITORMODE_CLIENT, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
        char* szList = nullptr;
        const EOSSTS eossts = osmonitor.FilterSet(szFilter, szPairingId, szDirect, &szList, nullptr, nullptr);
        Say("status " + std::to_string(static_cast<int>(eossts)));
        Say("list " + (szList ? TqvEscapeLine(szList) : std::string("null")));
        if (szList)
        {
            OS_MEM_FREE(szList);
        }
    }
    g_poslog = poslogPrevious;
    poslog.reset();
    OsServicesStop();
    return 0;
}
