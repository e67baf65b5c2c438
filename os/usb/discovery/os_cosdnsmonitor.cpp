// The DNS-SD monitor's life cycle, service types, snapshot, dump and the
// forwards to the adapter object.
#include "os_cosdnsmonitorimpl.h"

#include "os_coscfg.h"
#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_costhread.h"
#include "os_costime.h"
#include "os_platclock.h"

#include <strings.h>

#include <cstring>
#include <new>

namespace
{
// Size in bytes of the text buffer that COsDnsMonitor::NicsGet allocates for its caller, 64 KiB.
constexpr size_t kNicsGetSize = 65536;

// Null counts as not alive, so Start and Stop can ask about threads that were not created, such as
// the re-query thread when it is switched off.
bool Alive(const COsThread* a_posthread)
{
    return a_posthread && a_posthread->IsAlive() == 2;
}

// Waits (bounded) until the word is set: true when it was.
bool WaitStarted(const std::atomic<int32_t>& a_i32Word)
{
    // The value is widened before the multiplication, because milliseconds times 1000000 soon
    // leaves 32 bits: 5000 ms are 5000000000 ns. The monotonic clock keeps the limit right when
    // the wall clock is set during the wait.
    const int64_t i64Deadline = OsPlatMonotonicNs() + static_cast<int64_t>(OS_DNSMONITOR_WAITMS) * 1000000;
    // Any value other than 0 ends the wait, so true says that the thread has answered and not that
    // it succeeded. Start looks at the value itself for the "dnsmonitor" thread.
    while (a_i32Word.load(std::memory_order_acquire) == 0)
    {
        if (OsPlatMonotonicNs() >= i64Deadline)
        {
            return false;
        }
        OsPlatSleepMs(1);
    }
    return true;
}
} // namespace

// Tells an item that is not set from one set to 0: a missing or empty text gives the default,
// while the text "0" gives 0. It also works without a configuration object, with the default.
long OsDnsMonitorItem(uint32_t a_u32Key, long a_lDefault)
{
    if (!g_poscfg)
    {
        return a_lDefault;
    }
    const char* szText = g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Key);
    if (!szText || !szText[0])
    {
        return a_lDefault;
    }
    return g_poscfg->GetLong(OS_CFGSECTION_MAIN, a_u32Key);
}

// The time source of the monitor: a clock set by SetClockForTest wins, otherwise OsTimeNow is
// used. The pointer is loaded once into a local, so it cannot change to null between the test and
// the call.
int64_t COsDnsMonitorImpl::Now() const
{
    COsDnsMonitor::OsDnsClockFn pfnNow = m_pfnNow.load(std::memory_order_acquire);
    return pfnNow ? pfnNow() : OsTimeNow();
}

// Hands the callback a private copy of the entry with lPnp set to the event, so the caller's entry
// keeps its own value. The callback runs on the calling thread. Without a callback nothing
// happens, and without memory the event is logged and dropped.
void COsDnsMonitorImpl::Report(const OsUsbFind* a_posusbfind, int32_t a_lPnp)
{
    if (!m_pfnCallback)
    {
        return;
    }
    // The entry is large (about 5 KiB): the copy lives on the heap.
    OsUsbFind* posusbfind = new (std::nothrow) OsUsbFind;
    if (!posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    OsUsbFindAssign(posusbfind, a_posusbfind);
    posusbfind->lPnp = a_lPnp;
    m_pfnCallback(posusbfind, m_pvCallbackUser);
    // The copy ends with the call: a callback that needs the entry later must copy it and not keep
    // the pointer.
    delete posusbfind;
}

// Builds the parts that live as long as the monitor; the adapter object and the record manager are
// made anew by Start. A constructor cannot return a failure, so each early return leaves
// m_blComplete unset and Start then refuses. The two lists passed in are only referred to and are
// not deleted by the destructor.
COsDnsMonitor::COsDnsMonitor(COsDeviceList* a_posdevicelistModels, COsDeviceList* a_posdevicelistFilters)
    : m_posdnsmonitorimpl(new (std::nothrow) COsDnsMonitorImpl)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    // An item that is not set yields 2, which like 0 leaves the browse tool off. Any other value
    // turns it on.
    const long lUseDnsSd = OsDnsMonitorItem(247, 2);
    pimpl->m_bUseDnsSd = lUseDnsSd != 0 && lUseDnsSd != 2;
    pimpl->m_posdevicelistModels = a_posdevicelistModels;
    pimpl->m_posdevicelistFilters = a_posdevicelistFilters;
    pimpl->m_posdevicelistNet = new (std::nothrow) COsDeviceList;
    if (!pimpl->m_posdevicelistNet)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
        return;
    }
    // The record table of one message: about 17 MB, allocated once and
    // never cleared as a whole (each kept record is cleared as it is taken).
    pimpl->m_aosdnsrecord =
        static_cast<OsDnsRecord*>(OS_MEM_ALLOC(sizeof(OsDnsRecord) * static_cast<size_t>(OS_DNSMONITOR_RECORDS)));
    pimpl->m_posthreadDnsMonitor = new (std::nothrow) COsThread;
    if (!pimpl->m_aosdnsrecord || !pimpl->m_posthreadDnsMonitor)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    // A value other than 0 in this item means no re-query thread is created. Start takes the null
    // pointer as the sign to finish after the "dnsmonitor" thread.
    if (OsDnsMonitorItem(244, 0) == 0)
    {
        pimpl->m_posthreadSurprise = new (std::nothrow) COsThread;
        if (!pimpl->m_posthreadSurprise)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return;
        }
    }
    pimpl->m_blComplete = true;
}

// Stop has to come before the deletes, since the threads work with the list and the record table
// that are released here. For a monitor that is not running it returns at once. Parts that the
// constructor did not get to are null, which delete accepts.
COsDnsMonitor::~COsDnsMonitor()
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl)
    {
        return;
    }
    Stop();
    delete pimpl->m_posthreadSurprise;
    delete pimpl->m_posthreadDnsMonitor;
    if (pimpl->m_posdevicelistNet)
    {
        pimpl->m_posdevicelistNet->LinkRemoveAll();
    }
    delete pimpl->m_posdevicelistNet;
    if (pimpl->m_aosdnsrecord)
    {
        OS_MEM_FREE(pimpl->m_aosdnsrecord);
    }
    delete pimpl;
}

// Puts the type into the first free slot. False means that the table is full, the type is empty or
// it does not fit. Duplicates are not looked for and take a slot of their own.
bool COsDnsMonitor::AddServiceType(const char* a_szType)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !a_szType || !a_szType[0])
    {
        return false;
    }
    // Filling from the front keeps the used slots together, and ServiceMatch relies on that when
    // it stops at the first empty one.
    for (char* szSlot : pimpl->m_aszServiceType)
    {
        if (!szSlot[0])
        {
            // A type that does not fit is refused whole (logged) and the slot stays free.
            SStrCpy(szSlot, OS_DNSMONITOR_TYPESIZE, a_szType);
            return szSlot[0] != 0;
        }
    }
    return false;
}

void COsDnsMonitor::ClearServiceTypes()
{
    if (m_posdnsmonitorimpl)
    {
        // Empties the whole table at once, so no gap can arise between used slots. Until a type is
        // added again, ServiceMatch accepts every name.
        std::memset(m_posdnsmonitorimpl->m_aszServiceType, 0, sizeof(m_posdnsmonitorimpl->m_aszServiceType));
    }
}

// Tells whether a name ends in one of the wanted types. An empty table means no filter, so even a
// null name matches then. A final dot is ignored on both sides, and case does not matter, as is
// usual for DNS names.
bool COsDnsMonitor::ServiceMatch(const char* a_szName) const
{
    const COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_aszServiceType[0][0])
    {
        return true;
    }
    if (!a_szName)
    {
        return false;
    }
    size_t sizetName = std::strlen(a_szName);
    if (sizetName && a_szName[sizetName - 1] == '.')
    {
        --sizetName;
    }
    for (const char* szType : pimpl->m_aszServiceType)
    {
        if (!szType[0])
        {
            break;
        }
        size_t sizetType = std::strlen(szType);
        if (szType[sizetType - 1] == '.')
        {
            --sizetType;
        }
        // A type of just "." is empty after the cut and would match everything, so it is skipped.
        // The length test also keeps the subtraction below from wrapping.
        if (sizetType == 0 || sizetType > sizetName)
        {
            continue;
        }
        // The tail must begin at a label. "Office._ipp._tcp.local" has 22 characters and
        // "_ipp._tcp.local" has 15, so the tail starts at 7 with a dot before it and matches. In
        // "x_ipp._tcp.local" the character before the tail is 'x', so it does not.
        const char* szTail = a_szName + (sizetName - sizetType);
        if (strncasecmp(szTail, szType, sizetType) == 0 && (szTail == a_szName || szTail[-1] == '.'))
        {
            return true;
        }
    }
    return false;
}

bool COsDnsMonitor::UsesBrowseTool() const
{
    return m_posdnsmonitorimpl && m_posdnsmonitorimpl->m_bUseDnsSd;
}

// The list stays the monitor's property and must not be deleted by the caller. Stop empties it but
// keeps the object, which lives until the destructor. Null when the constructor could not create
// it.
COsDeviceList* COsDnsMonitor::NetList()
{
    return m_posdnsmonitorimpl ? m_posdnsmonitorimpl->m_posdevicelistNet : nullptr;
}

// Null goes back to the real clock. The store is atomic, so the clock can be exchanged while the
// threads call Now.
void COsDnsMonitor::SetClockForTest(OsDnsClockFn a_pfnNow)
{
    m_posdnsmonitorimpl->m_pfnNow.store(a_pfnNow, std::memory_order_release);
}

void COsDnsMonitor::SetPauseForTest(OsDnsPauseFn a_pfnPause, void* a_pvContext)
{
    // The context is stored before the function. A thread that loads the new function with acquire
    // order then also sees the context that belongs to it.
    m_posdnsmonitorimpl->m_pvPause.store(a_pvContext, std::memory_order_release);
    m_posdnsmonitorimpl->m_pfnPause.store(a_pfnPause, std::memory_order_release);
}

// The comma list is split into the service types, then the adapter object is built and published,
// and the threads start last because they use all of this. True is returned after the started
// threads have answered. A failure before m_blRunning is set returns directly; a later one goes
// through Stop.
bool COsDnsMonitor::Start(const char* a_szServiceTypes, OsDnsDeviceCallback a_pfnCallback, void* a_pvUser)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_blComplete || !a_szServiceTypes || !a_szServiceTypes[0])
    {
        return false;
    }
    // This test must stand before the types and the callback are replaced, because running threads
    // still use them.
    if (pimpl->m_blRunning)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start: already running...");
        return false;
    }
    // The browse road needs a tool and a thread object for its child process. Both are checked
    // before any state of the last run is changed.
    if (pimpl->m_bUseDnsSd)
    {
        if (!OsDnsMonitorBrowseTool(pimpl))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start: no DNS-SD browse tool (ForceUseDnsSd)...");
            return false;
        }
        if (!pimpl->m_posthreadSpawn)
        {
            pimpl->m_posthreadSpawn = new (std::nothrow) COsThread;
        }
        if (!pimpl->m_posthreadSpawn)
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
            return false;
        }
    }
    pimpl->m_pfnCallback = a_pfnCallback;
    pimpl->m_pvCallbackUser = a_pvUser;
    char szCopy[256];
    SStrCpy(szCopy, sizeof(szCopy), a_szServiceTypes);
    ClearServiceTypes();
    char* pszSave = nullptr;
    bool blToken = false;
    // strtok_r writes into its text, so it works on the copy. Only the comma separates: a blank
    // next to it stays part of the type and would be compared as such. Empty places as in "a,,b"
    // are skipped, and a list of commas alone gives no token and makes Start fail.
    for (char* szToken = strtok_r(szCopy, ",", &pszSave); szToken; szToken = strtok_r(nullptr, ",", &pszSave))
    {
        blToken = true;
        AddServiceType(szToken);
    }
    if (!blToken)
    {
        return false;
    }
    COsDnsNics* posdnsnics = new (std::nothrow) COsDnsNics(pimpl->m_posdevicelistFilters);
    if (!posdnsnics)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return false;
    }
    pimpl->m_posdnsrecordmgr = new (std::nothrow) COsDnsRecordMgr;
    if (!pimpl->m_posdnsrecordmgr)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMewNew failed...");
    }
    if (!posdnsnics->UpdateList(nullptr, nullptr, nullptr))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> UpdateList says it didn't write a nic.list file, which is odd, but we'll "
                             "keep going...");
    }
    posdnsnics->RegisterNotifications();
    // Published after the list is filled and the notifications are registered; the release store
    // lets a thread that loads the pointer see the object as prepared here.
    pimpl->m_posdnsnics.store(posdnsnics, std::memory_order_release);
    // Both words go back to 0 before the threads start. A value left from an earlier run would end
    // WaitStarted at once.
    pimpl->m_lMonitorStarted.store(0);
    pimpl->m_lSurpriseStarted.store(0);
    // Set before the first thread starts, because Stop does nothing while it is false and the
    // failure paths below depend on Stop to clean up.
    pimpl->m_blRunning = true;
    if (pimpl->m_posthreadDnsMonitor->Start("dnsmonitor", OsDnsMonitorProbeThread, this) != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
        Stop();
        return false;
    }
    // Three outcomes: no answer within the limit, an answer other than 1, or 1 for success. The
    // first two are handled alike.
    if (!WaitStarted(pimpl->m_lMonitorStarted) || pimpl->m_lMonitorStarted.load(std::memory_order_acquire) != 1)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start: dnsmonitor did not start in %u ms...", OS_DNSMONITOR_WAITMS);
        Stop();
        return false;
    }
    // The browse tool keeps its own entries alive: no re-query loop.
    if (pimpl->m_bUseDnsSd || !pimpl->m_posthreadSurprise)
    {
        return true;
    }
    // Started second, when "dnsmonitor" has already reported success. A failure here ends both
    // threads through Stop, so Start does not leave half a monitor running.
    if (pimpl->m_posthreadSurprise->Start("dnssurpriseremovalmonitor", OsDnsMonitorRequeryThread, this) !=
            OS_STS_SUCCESS ||
        !WaitStarted(pimpl->m_lSurpriseStarted))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Start failed...");
        Stop();
        return false;
    }
    return true;
}

// Ends the threads in a fixed order and then frees what they used. The waits are bounded, so it
// returns even when a thread hangs. Calling it again, or on a monitor that was not started, does
// no harm.
void COsDnsMonitor::Stop()
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_blRunning)
    {
        return;
    }
    // 1. The re-query loop: ask, wake, wait.
    if (Alive(pimpl->m_posthreadSurprise))
    {
        pimpl->m_posthreadSurprise->Stop(false, static_cast<int32_t>(OS_DNSMONITOR_WAITMS));
    }
    // 2. The receive loop: the adapter object's exit state ends its wait;
    // the browse road's read of its child is cancelled.
    if (pimpl->m_bUseDnsSd && Alive(pimpl->m_posthreadDnsMonitor))
    {
        pimpl->m_posthreadDnsMonitor->SetCommand(OS_THREADCOMMAND_STOP, true);
    }
    if (pimpl->m_posthreadSpawn)
    {
        // The child itself is killed by "dnsmonitor" on its way out: only
        // the cancel of the read may come from another thread.
        pimpl->m_posthreadSpawn->SpawnSignal();
    }
    // Loaded once and kept in a local: the member is set to null further down, but the object is
    // still needed for the delete.
    COsDnsNics* posdnsnics = pimpl->m_posdnsnics.load(std::memory_order_acquire);
    if (posdnsnics)
    {
        posdnsnics->Stop(pimpl->m_posthreadDnsMonitor);
    }
    if (Alive(pimpl->m_posthreadDnsMonitor))
    {
        pimpl->m_posthreadDnsMonitor->Stop(false, static_cast<int32_t>(OS_DNSMONITOR_WAITMS));
    }
    // 3. What the threads used; a thread that did not end in time keeps the
    // adapter object (it is never freed under a running thread).
    const bool blEnded = !Alive(pimpl->m_posthreadDnsMonitor) && !Alive(pimpl->m_posthreadSurprise);
    if (blEnded)
    {
        {
            // Waits for the calls of other threads still inside the object.
            std::unique_lock<std::shared_mutex> lock(pimpl->m_sharedmutexNics);
            pimpl->m_posdnsnics.store(nullptr, std::memory_order_release);
        }
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(posdnsnics));
        delete posdnsnics;
        delete pimpl->m_posdnsrecordmgr;
        pimpl->m_posdnsrecordmgr = nullptr;
        delete pimpl->m_posthreadSpawn;
        pimpl->m_posthreadSpawn = nullptr;
        // Cleared only when the threads have ended. Otherwise it stays true, so Start keeps
        // refusing and a later Stop tries again.
        pimpl->m_blRunning = false;
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> Stop: a monitor thread did not end in time...");
    }
    pimpl->m_posdevicelistNet->LinkRemoveAll();
}

// Builds a new list from the current entries while the net list is locked, so the set is of one
// moment. The caller owns the result and deletes it. Null stands for an empty net list as well as
// for a failure, since the new list is created with the first entry.
COsDeviceList* COsDnsMonitor::CacheGetSnapshot()
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_posdevicelistNet)
    {
        return nullptr;
    }
    COsDeviceList* posdevicelist = nullptr;
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::CacheGetSnapshot", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        if (!posdevicelist)
        {
            posdevicelist = new (std::nothrow) COsDeviceList;
            if (!posdevicelist)
            {
                OS_LOG(OS_LOG_WARNING, "OsMemNew failed...");
                break;
            }
        }
        if (!posdevicelist->LinkCreate(p))
        {
            OS_LOG(OS_LOG_WARNING, "LinkCreate failed...");
            // Running out of memory ends the copying but keeps what is there, so the snapshot may
            // be shorter than the net list. Leaving by break still reaches LinkUnlock; a return
            // here would keep the list locked.
            break;
        }
    }
    pnet->LinkUnlock();
    return posdevicelist;
}

void COsDnsMonitor::Dump()
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    // Leaves before the list is locked when debug logging is off, so the calls from WriteNetList
    // then cost next to nothing.
    if (!pimpl || !pimpl->m_posdevicelistNet || !g_poslog || g_poslog->GetDebug() == 0)
    {
        return;
    }
    OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns dmp *****************");
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::Dump", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns dmp %s index=%u desc=%s %04x/%04x sn=%s %s",
               OsUsbWireShortName(p->eosusbwire), p->lAdapterIndex, p->szNicDescription, p->lVid, p->lPid,
               p->szTxtSerialNumber, p->szDeviceFriendlyName);
    }
    // Needed for an empty list too: LinkGetFirstAndLock takes the lock even when the loop body
    // does not run.
    pnet->LinkUnlock();
}

void COsDnsMonitor::WriteNetList(bool a_blWrite)
{
    // The dump to the log does not depend on a_blWrite; the flag decides only about the file
    // "net.list".
    Dump();
    if (a_blWrite && m_posdnsmonitorimpl && m_posdnsmonitorimpl->m_posdevicelistNet)
    {
        COsDeviceList::UpdateFile("net.list", m_posdnsmonitorimpl->m_posdevicelistNet, nullptr, false, __FILE_NAME__,
                                  __LINE__);
    }
}

// Returns the adapter text in a buffer that the caller releases with OS_MEM_FREE. Null means no
// adapter object, which is the case before Start and after a completed Stop, or no memory, or a
// failed query.
char* COsDnsMonitor::NicsGet()
{
    if (!m_posdnsmonitorimpl)
    {
        return nullptr;
    }
    // The hold keeps the adapter object alive until this method returns: Stop cannot delete it in
    // the meantime, because it first waits for such calls to finish.
    COsDnsNicsHold osdnsnicshold(m_posdnsmonitorimpl);
    COsDnsNics* posdnsnics = osdnsnicshold.Get();
    if (!posdnsnics)
    {
        return nullptr;
    }
    char* szText = static_cast<char*>(OS_MEM_ALLOC(kNicsGetSize));
    if (!szText)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return nullptr;
    }
    if (!posdnsnics->NicsGet(szText, kNicsGetSize))
    {
        OS_LOG(OS_LOG_ERROR, "NicsGet failed...");
        OS_MEM_FREE(szText);
        return nullptr;
    }
    return szText;
}

// False covers both a monitor without an adapter object and a refusal by the object itself; the
// caller cannot tell them apart.
bool COsDnsMonitor::NicsRevert(const char* a_szRequest, const char* a_szText)
{
    if (!m_posdnsmonitorimpl)
    {
        return false;
    }
    COsDnsNicsHold osdnsnicshold(m_posdnsmonitorimpl);
    return osdnsnicshold.Get() && osdnsnicshold.Get()->NicsRevert(a_szRequest, a_szText);
}

// The result is true in every case, also when there is no adapter object and nothing was scanned,
// so it must not be read as the success of the scan. Without a thread from the caller, the
// "dnsmonitor" thread object is passed on.
bool COsDnsMonitor::NicsScanSsid(const char* a_szRequest, const char* a_szText, COsThread* a_posthread)
{
    if (!m_posdnsmonitorimpl)
    {
        return true;
    }
    COsDnsNicsHold osdnsnicshold(m_posdnsmonitorimpl);
    if (COsDnsNics* posdnsnics = osdnsnicshold.Get())
    {
        posdnsnics->NicsScanSsid(a_szRequest, a_szText,
                                 a_posthread ? a_posthread : m_posdnsmonitorimpl->m_posthreadDnsMonitor);
    }
    return true;
}

bool COsDnsMonitor::NicsSet(const char* a_szRequest, const char* a_szSettings)
{
    if (!m_posdnsmonitorimpl)
    {
        return false;
    }
    {
        // The hold lives in its own block and is released before the queries below go out, so they
        // do not run while this thread keeps Stop waiting for the adapter object.
        COsDnsNicsHold osdnsnicshold(m_posdnsmonitorimpl);
        if (!osdnsnicshold.Get() || !osdnsnicshold.Get()->NicsSet(a_szRequest, a_szSettings))
        {
            return false;
        }
    }
    // Reached only when the new settings were taken. The services are then asked for again, first
    // with a QU and then with a QM query, because other adapters may now be in use. Their outcome
    // does not change the result.
    MonitorServiceQuery(OS_DNSQUERY_QU, 1, 0);
    MonitorServiceQuery(OS_DNSQUERY_QM, 1, 0);
    return true;
}
