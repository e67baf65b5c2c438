// The browse-tool road of the DNS-SD monitor (ForceUseDnsSd neither 0 nor 2):
// instead of reading multicast DNS itself, "dnsmonitor" runs the system's
// DNS-SD browse tool and queues its output lines; "popendata" turns each
// line into a network device entry or a removal.
//
// The tool is avahi-browse ("-p -r -k <type>": resolved "=" lines carry the
// instance, host, address, port and TXT strings, "-" lines say an instance
// went). A dns-sd browser (its path ends in "dns-sd") prints column lines
// instead: each "Add" then costs three lookup children (resolve, address,
// TXT), each read for at most 50 lines with 100 ms per line. Every child
// gets an argument vector, never a shell, and names from the network go in
// only after the checks of os_cosdnsbrowse.h.
//
// Entries of this road carry a time-to-live of 120,000 and are never aged:
// they leave the list through a removal line, or with the list at Stop. An
// entry needs an IPv4 address and a port; a later good line for the same
// device (adapter, vendor id, serial number) refreshes them.
#include "os_cosdnsmonitorimpl.h"

#include "os_cosdevicelist.h"
#include "os_cosdnsbrowse.h"
#include "os_coslinuxdiscovery.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosnicaddress.h"
#include "os_cosstring.h"
#include "os_costhread.h"

#include <net/if.h>

#include <cstring>
#include <memory>
#include <new>

namespace
{
constexpr const char* kBrowseType = "_scanner._tcp";
constexpr const char* kServiceName = "_scanner._tcp.local";
constexpr uint32_t kBrowseTtl = 120000;
constexpr uint32_t kLookupLines = 50;
constexpr uint32_t kLookupLineMs = 100;
constexpr uint32_t kRespawnMs = 1000;
constexpr uint32_t kReadSliceMs = 500;
// Spawn flags of every child: no window, one attempt, streams on pipes.
constexpr uint32_t kSpawnFlags = OS_SPAWNFLAGS_NOWINDOW | OS_SPAWNFLAGS_NORETRY | OS_SPAWNFLAGS_STDIO;

const char* BaseName(const char* a_szPath)
{
    const char* szSlash = std::strrchr(a_szPath, '/');
    return szSlash ? szSlash + 1 : a_szPath;
}

EOSSTS SpawnBrowse(COsDnsMonitorImpl* a_pimpl)
{
    if (a_pimpl->m_blBrowseAvahi)
    {
        return a_pimpl->m_posthreadSpawn->Spawn(kSpawnFlags, a_pimpl->m_szDnsSd, a_pimpl->m_szDnsSd, "-p", "-r", "-k",
                                                kBrowseType, nullptr);
    }
    return a_pimpl->m_posthreadSpawn->Spawn(kSpawnFlags, a_pimpl->m_szDnsSd, a_pimpl->m_szDnsSd, "-B", kBrowseType,
                                            nullptr);
}

// The device entry being built for one line, with its adapter's fields.
// False when no adapter of that interface index is known.
bool FromAdapter(COsDnsNics* a_posdnsnics, uint32_t a_u32Index, OsUsbFind* a_posusbfind)
{
    OsNicAddress osnicaddress;
    if (!a_posdnsnics || !a_posdnsnics->FindSocketInfo(a_u32Index, &osnicaddress))
    {
        return false;
    }
    a_posusbfind->lAdapterIndex = a_u32Index;
    a_posusbfind->eosusbwire = osnicaddress.eosusbwire;
    SStrCpy(a_posusbfind->szNicGuid, sizeof(a_posusbfind->szNicGuid), osnicaddress.szGuid);
    SStrCpy(a_posusbfind->szNicDescription, sizeof(a_posusbfind->szNicDescription), osnicaddress.szDescription);
    SStrCpy(a_posusbfind->szNicFriendlyName, sizeof(a_posusbfind->szNicFriendlyName), osnicaddress.szFriendlyName);
    SStrCpy(a_posusbfind->szNicDnsSuffix, sizeof(a_posusbfind->szNicDnsSuffix), osnicaddress.szDnsSuffix);
    a_posusbfind->lMtu = osnicaddress.ulMtu;
    OsUsbSsidCopy(&a_posusbfind->osusbssid, &osnicaddress.osusbssid);
    return true;
}

// The instance's full name ("<instance>._scanner._tcp.local"): false when it
// does not fit.
bool FullName(const char* a_szInstance, char* a_szOut, size_t a_sizetOut)
{
    int i = SStrPrintf(a_szOut, a_sizetOut, "%s.%s", a_szInstance, kServiceName);
    return i > 0 && static_cast<size_t>(i) < a_sizetOut;
}

// Appends the entry (steps of an "Add"), or refreshes the address and port
// of the same device on the same adapter.
void AddBrowsed(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, OsUsbFind* a_posusbfind)
{
    COsDeviceList* pnet = a_pimpl->m_posdevicelistNet;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::PopenDataWindows", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        if (p->lAdapterIndex != a_posusbfind->lAdapterIndex || p->lVid != a_posusbfind->lVid ||
            std::strcmp(p->szSerialNumber, a_posusbfind->szSerialNumber) != 0)
        {
            continue;
        }
        bool blMoved = std::strcmp(p->szIpv4, a_posusbfind->szIpv4) != 0 ||
                       std::strcmp(p->szLockPortOut, a_posusbfind->szLockPortOut) != 0;
        if (blMoved)
        {
            SStrCpy(p->szIpv4, sizeof(p->szIpv4), a_posusbfind->szIpv4);
            SStrCpy(p->szHost, sizeof(p->szHost), a_posusbfind->szIpv4);
            std::memcpy(p->abIpv4, a_posusbfind->abIpv4, sizeof(p->abIpv4));
            SStrCpy(p->szLockPortOut, sizeof(p->szLockPortOut), a_posusbfind->szLockPortOut);
            SStrCpy(p->szSrvTarget, sizeof(p->szSrvTarget), a_posusbfind->szSrvTarget);
            a_pimpl->Report(p, 1);
        }
        pnet->LinkUnlock();
        if (blMoved)
        {
            a_posdnsmonitor->WriteNetList(true);
        }
        return;
    }
    pnet->LinkUnlock();
    OsUsbFind* p = pnet->LinkCreateAndLock(a_posusbfind);
    if (!p)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
        return;
    }
    a_pimpl->MergeModel(p);
    p->lTtl = kBrowseTtl;
    p->bValid = 1;
    p->bFound = 1;
    p->ulFlags = 0;
    p->lPnp = 1;
    SStrCpy(p->szUsbSerialNumber, sizeof(p->szUsbSerialNumber), p->szSerialNumber);
    SStrCpy(p->szHost, sizeof(p->szHost), p->szIpv4);
    SStrCpy(p->szServiceName, sizeof(p->szServiceName), kServiceName);
    a_pimpl->Report(p, 1);
    pnet->LinkUnlock();
    a_posdnsmonitor->WriteNetList(true);
}

// Reports and deletes every entry of the adapter with that full name. An
// announcement whose lookups were given up on makes an entry of its own
// (without the serial number the match needs), and the service's removal is
// the only way such an entry ever leaves the list: it goes with the others.
void RemoveBrowsed(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, uint32_t a_u32Index,
                   const char* a_szFullName)
{
    COsDeviceList* pnet = a_pimpl->m_posdevicelistNet;
    OsUsbFind* pNext = nullptr;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::PopenDataWindows", __FILE_NAME__, __LINE__); p;
         p = pNext)
    {
        pNext = pnet->LinkGetNext(p);
        if (p->lAdapterIndex == a_u32Index && std::strcmp(p->szMdnsName, a_szFullName) == 0)
        {
            p->lTtl = 0;
            a_pimpl->Report(p, 2);
            // Exactly this entry, under the lock this walk holds.
            pnet->m_poslnk->LinkRemove(p, false, false);
        }
    }
    pnet->LinkUnlock();
    a_posdnsmonitor->WriteNetList(true);
}

// The address, port, target and TXT fields of an entry, each through the
// value helper where the list files carry it.
bool SetService(OsUsbFind* a_posusbfind, const char* a_szFullName, const char* a_szHost, const char* a_szPort,
                const char* a_szIpv4, const OsDnsRecord* a_posdnsrecordTxt)
{
    if (!OsUsbXmlValue(a_posusbfind->szMdnsName, sizeof(a_posusbfind->szMdnsName), a_szFullName, false, "mdnsname") ||
        !OsUsbXmlValue(a_posusbfind->szSrvTarget, sizeof(a_posusbfind->szSrvTarget), a_szHost, false, "srvtarget"))
    {
        return false;
    }
    SStrCpy(a_posusbfind->szLockPortOut, sizeof(a_posusbfind->szLockPortOut), a_szPort);
    if (a_szIpv4[0] && OsDnsStringToAddress(OS_NIC_FAMILY_IPV4, a_szIpv4, a_posusbfind->abIpv4) == 1)
    {
        SStrCpy(a_posusbfind->szIpv4, sizeof(a_posusbfind->szIpv4), a_szIpv4);
    }
    if (a_posdnsrecordTxt && a_posdnsrecordTxt->data.txt.lCount)
    {
        OsDnsTxtToUsbFind(a_posusbfind, a_posdnsrecordTxt);
    }
    return a_posusbfind->szIpv4[0] && a_posusbfind->szLockPortOut[0];
}

// One avahi-browse line.
void HandleAvahi(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, const char* a_szLine)
{
    OsDnsBrowseLine osdnsbrowseline;
    int32_t eosdnsbrowse = OsDnsBrowseParseAvahi(a_szLine, kBrowseType, &osdnsbrowseline);
    if (eosdnsbrowse == OS_DNSBROWSE_OTHER)
    {
        return;
    }
    // The kernel's index of the named interface is the adapter's index.
    uint32_t u32Index = if_nametoindex(osdnsbrowseline.szInterface);
    char szFullName[512];
    if (!u32Index || !FullName(osdnsbrowseline.szInstance, szFullName, sizeof(szFullName)))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line dropped (interface <%s> or name)...", osdnsbrowseline.szInterface);
        return;
    }
    if (eosdnsbrowse == OS_DNSBROWSE_REMOVE)
    {
        RemoveBrowsed(a_posdnsmonitor, a_pimpl, u32Index, szFullName);
        return;
    }
    if (std::strcmp(osdnsbrowseline.szProtocol, "IPv4") != 0)
    {
        // The own mDNS road and the lock connections are IPv4: an IPv6
        // resolution adds nothing the IPv4 one does not.
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> browse line skipped (%s)...", osdnsbrowseline.szProtocol);
        return;
    }
    auto posusbfind = std::make_unique<OsUsbFind>();
    auto posdnsrecord = std::make_unique<OsDnsRecord>();
    posdnsrecord->usType = OS_MDNS_TYPE_TXT;
    if (!FromAdapter(a_pimpl->m_posdnsnics.load(std::memory_order_acquire), u32Index, posusbfind.get()))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line dropped: no adapter %u...", u32Index);
        return;
    }
    if (!OsDnsBrowseTxtAvahi(osdnsbrowseline.pszTxt, posdnsrecord.get()))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line: malformed TXT field...");
        posdnsrecord->data.txt.lCount = 0;
    }
    if (!OsUsbIpv4IsValid(osdnsbrowseline.szAddress) ||
        !SetService(posusbfind.get(), szFullName, osdnsbrowseline.szHost, osdnsbrowseline.szPort,
                    osdnsbrowseline.szAddress, posdnsrecord.get()))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line dropped: no address or port...");
        return;
    }
    AddBrowsed(a_posdnsmonitor, a_pimpl, posusbfind.get());
}

// Reads a lookup child's lines (at most 50, 100 ms each) until the matcher
// takes one; the child is then killed without waiting. A stop of the thread
// ends the reading as well.
template <typename Match>
bool Lookup(COsThread* a_posthread, COsThread* a_posthreadLookup, Match a_match)
{
    COsLinuxToolLines lines(a_posthreadLookup);
    char szLine[OS_DNSBROWSE_LINE];
    bool blFound = false;
    for (uint32_t u32 = 0; u32 < kLookupLines && !blFound; ++u32)
    {
        if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN ||
            lines.Next(szLine, sizeof(szLine), kLookupLineMs) != OS_STS_SUCCESS)
        {
            break;
        }
        blFound = a_match(szLine);
    }
    a_posthreadLookup->SpawnKill(0);
    return blFound;
}

// One dns-sd browse line; an "Add" runs the three lookups.
void HandleDnsSd(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, COsThread* a_posthread,
                 COsThread* a_posthreadLookup, const char* a_szLine)
{
    OsDnsBrowseLine osdnsbrowseline;
    int32_t eosdnsbrowse = OsDnsBrowseParseDnsSd(a_szLine, &osdnsbrowseline);
    char szFullName[512];
    if (eosdnsbrowse == OS_DNSBROWSE_OTHER || osdnsbrowseline.lInterfaceIndex <= 0 ||
        !FullName(osdnsbrowseline.szInstance, szFullName, sizeof(szFullName)))
    {
        return;
    }
    const int32_t lIndex = osdnsbrowseline.lInterfaceIndex;
    if (eosdnsbrowse == OS_DNSBROWSE_REMOVE)
    {
        RemoveBrowsed(a_posdnsmonitor, a_pimpl, static_cast<uint32_t>(lIndex), szFullName);
        return;
    }
    const char* szTool = a_pimpl->m_szDnsSd;
    char szHost[256] = "";
    char szPort[16] = "";
    char szIpv4[32] = "";
    auto posdnsrecord = std::make_unique<OsDnsRecord>();
    posdnsrecord->usType = OS_MDNS_TYPE_TXT;
    if (a_posthreadLookup->Spawn(kSpawnFlags, szTool, szTool, "-L", osdnsbrowseline.szInstance, kBrowseType,
                                 nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
    }
    else
    {
        Lookup(a_posthread, a_posthreadLookup, [&](const char* a_szLine) {
            return OsDnsBrowseResolveLine(a_szLine, szFullName, lIndex, szHost, sizeof(szHost), szPort,
                                          sizeof(szPort));
        });
    }
    if (szHost[0] && OsDnsBrowseNameIsSafe(szHost))
    {
        if (a_posthreadLookup->Spawn(kSpawnFlags, szTool, szTool, "-Q", szHost, "A", nullptr) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Spawn failed...");
        }
        else
        {
            Lookup(a_posthread, a_posthreadLookup, [&](const char* a_szLine) {
                return OsDnsBrowseAddressLine(a_szLine, szHost, lIndex, szIpv4, sizeof(szIpv4));
            });
        }
    }
    if (a_posthreadLookup->Spawn(kSpawnFlags, szTool, szTool, "-Q", szFullName, "TXT", nullptr) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
    }
    else
    {
        Lookup(a_posthread, a_posthreadLookup, [&](const char* a_szLine) {
            return OsDnsBrowseTxtLine(a_szLine, szFullName, lIndex, posdnsrecord.get());
        });
    }
    COsDnsNics* posdnsnics = a_pimpl->m_posdnsnics.load(std::memory_order_acquire);
    auto posusbfind = std::make_unique<OsUsbFind>();
    if (!FromAdapter(posdnsnics, static_cast<uint32_t>(lIndex), posusbfind.get()))
    {
        if (posdnsnics)
        {
            posdnsnics->UpdateList(nullptr, nullptr, nullptr);
        }
        if (!FromAdapter(posdnsnics, static_cast<uint32_t>(lIndex), posusbfind.get()))
        {
            OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line dropped: no adapter %d...", static_cast<int>(lIndex));
            return;
        }
    }
    if (!SetService(posusbfind.get(), szFullName, szHost, szPort, szIpv4, posdnsrecord.get()))
    {
        OS_LOG(OS_LOG_WARNING, "usbpnp>>> browse line dropped: no address or port...");
        return;
    }
    AddBrowsed(a_posdnsmonitor, a_pimpl, posusbfind.get());
}

// "popendata": takes the queued lines in order and handles each.
int32_t PopenDataThread(COsThread* a_posthread)
{
    auto* posdnsmonitor = static_cast<COsDnsMonitor*>(a_posthread->GetArg());
    COsDnsMonitorImpl* pimpl = posdnsmonitor->m_posdnsmonitorimpl;
    COsThread* posthreadLookup = new (std::nothrow) COsThread;
    char* szLine = static_cast<char*>(OS_MEM_ALLOC(OS_DNSBROWSE_LINE));
    if (!posthreadLookup || !szLine)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
    }
    while (posthreadLookup && szLine && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN)
    {
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE_NAME__, __LINE__);
        for (;;)
        {
            if (a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
            {
                break;
            }
            void* pvLine = pimpl->m_poslnkLines->LinkGetFirstAndLock("COsDnsMonitor::PopenDataWindows", __FILE_NAME__,
                                                                     __LINE__, true);
            if (!pvLine)
            {
                pimpl->m_poslnkLines->LinkUnlock();
                break;
            }
            std::memcpy(szLine, pvLine, OS_DNSBROWSE_LINE);
            // The first equal line is this one: the queue keeps its order.
            pimpl->m_poslnkLines->LinkRemove(pvLine, false, false);
            pimpl->m_poslnkLines->LinkUnlock();
            if (pimpl->m_blBrowseAvahi)
            {
                HandleAvahi(posdnsmonitor, pimpl, szLine);
            }
            else
            {
                HandleDnsSd(posdnsmonitor, pimpl, a_posthread, posthreadLookup, szLine);
            }
        }
    }
    if (posthreadLookup)
    {
        posthreadLookup->SpawnKill(0);
    }
    delete posthreadLookup;
    if (szLine)
    {
        OS_MEM_FREE(szLine);
    }
    a_posthread->Exit();
    return 0;
}
} // namespace

bool OsDnsMonitorBrowseTool(COsDnsMonitorImpl* a_pimpl)
{
    OsLinuxToolPath(OS_LINUXTOOL_AVAHIBROWSE, a_pimpl->m_szDnsSd, sizeof(a_pimpl->m_szDnsSd));
    a_pimpl->m_blBrowseAvahi = std::strncmp(BaseName(a_pimpl->m_szDnsSd), "dns-sd", 6) != 0;
    return a_pimpl->m_szDnsSd[0] != 0;
}

void OsDnsMonitorBrowse(COsDnsMonitor* a_posdnsmonitor, COsDnsMonitorImpl* a_pimpl, COsThread* a_posthread)
{
    a_pimpl->m_poslnkLines = new (std::nothrow) COsLnk(OS_DNSBROWSE_LINE, 32, nullptr);
    a_pimpl->m_posthreadPopen = new (std::nothrow) COsThread;
    bool blStarted = a_pimpl->m_poslnkLines && a_pimpl->m_posthreadPopen &&
                     a_pimpl->m_posthreadPopen->Start("popendata", PopenDataThread, a_posdnsmonitor) ==
                         OS_STS_SUCCESS &&
                     SpawnBrowse(a_pimpl) == OS_STS_SUCCESS;
    if (!blStarted)
    {
        OS_LOG(OS_LOG_ERROR, "Spawn failed...");
    }
    // Start learns here whether the tool runs.
    a_pimpl->m_lMonitorStarted.store(blStarted ? 1 : -1, std::memory_order_release);
    COsLinuxToolLines lines(a_pimpl->m_posthreadSpawn);
    char* szLine = static_cast<char*>(OS_MEM_ALLOC(OS_DNSBROWSE_LINE));
    while (blStarted && szLine)
    {
        std::memset(szLine, 0, OS_DNSBROWSE_LINE);
        // Reads in slices, so that a stop is seen even when it came between
        // a cancel of the read and a new child.
        EOSSTS eossts = lines.Next(szLine, OS_DNSBROWSE_LINE, kReadSliceMs);
        if (eossts == OS_STS_CANCELLED || a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
        {
            break;
        }
        if (eossts == OS_STS_TIMEOUT)
        {
            continue;
        }
        if (eossts == OS_STS_SUCCESS)
        {
            if (!a_pimpl->m_poslnkLines->LinkCreate(szLine, nullptr, false))
            {
                OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreate failed...");
            }
            a_pimpl->m_posthreadPopen->SetEvent(1);
            continue;
        }
        // The tool ended (or its output failed): once more after a pause
        // that a stop cuts short.
        a_pimpl->m_posthreadSpawn->SpawnKill(kRespawnMs);
        if (a_posthread->WaitEvent(kRespawnMs, __FILE_NAME__, __LINE__) == OS_STS_SUCCESS ||
            a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
        {
            break;
        }
        if (SpawnBrowse(a_pimpl) != OS_STS_SUCCESS)
        {
            OS_LOG(OS_LOG_ERROR, "Spawn failed...");
            break;
        }
    }
    if (szLine)
    {
        OS_MEM_FREE(szLine);
    }
    a_pimpl->m_posthreadSpawn->SpawnKill(0);
    // The line queue outlives "popendata", which ends before it goes.
    if (a_pimpl->m_posthreadPopen)
    {
        a_pimpl->m_posthreadPopen->Stop(false, static_cast<int32_t>(OS_DNSMONITOR_WAITMS));
    }
    delete a_pimpl->m_posthreadPopen;
    a_pimpl->m_posthreadPopen = nullptr;
    delete a_pimpl->m_poslnkLines;
    a_pimpl->m_poslnkLines = nullptr;
}
