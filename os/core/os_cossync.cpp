// COsSync: events and mutexes, unnamed, named or members of a group, with
// waits that can also end when a watched process ends.
#include "os_cossyncimpl.h"

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platthreadid.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace
{
// Takes one platform event or mutex from idle through create or open and back to idle. The public
// methods check that the implementation object exists and, where it matters, that its type fits,
// then hand over to helpers shared by both types. The state they share is COsSyncImpl, whose
// m_i32State is 0 when idle, 1 after a create and 2 after an open. A create or open comes first, a
// process to watch can be included after it, and a close must precede the next create or open. In
// a group, a wait reads the member list afresh and covers the members it can open.
constexpr char s_szPrefix[] = "Global\\";
// The terminator is left out, so the 8 bytes of the array give 7 characters to compare.
constexpr size_t s_sizetPrefix = sizeof(s_szPrefix) - 1;

const char* TypeName(eossynctype a_eossynctype)
{
    switch (a_eossynctype)
    {
        case OS_SYNCTYPE_EVENT: return "Event";
        case OS_SYNCTYPE_MUTEX: return "Mutex";
        case OS_SYNCTYPE_LAST: return "Last";
        default: return "Undefined";
    }
}

// The kind of the platform object is the mark of whether one is held. m_i32State is not enough,
// because Create and Open set it before they have obtained the object.
bool HasHandle(const COsSyncImpl* a_possyncimpl)
{
    return a_possyncimpl->m_osplatsync.eKind != OS_PLATSYNC_NONE;
}

// Compares the running thread with the one recorded by Create or Open, so for an opened mutex the
// opening thread counts as its creator. Waiting, unlocking and including a process all depend on
// this for mutexes; closing does not.
bool IsCreatorThread(const COsSyncImpl* a_possyncimpl)
{
    uint64_t u64Thread = OsPlatThreadId();
    if (u64Thread != a_possyncimpl->m_u64CreatorThread)
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu",
               static_cast<unsigned long long>(u64Thread),
               static_cast<unsigned long long>(a_possyncimpl->m_u64CreatorThread));
        return false;
    }
    return true;
}

// Ends the watch on a process. A descriptor the caller handed in stays the caller's and is just
// forgotten, while one opened by IncludeProcessId is closed here.
void DropWatch(COsSyncImpl* a_possyncimpl)
{
    if (a_possyncimpl->m_iProcessFd >= 0 && !a_possyncimpl->m_blProcessGiven)
    {
        close(a_possyncimpl->m_iProcessFd);
    }
    // These resets come after the test above, which needs both the descriptor and the ownership
    // flag.
    a_possyncimpl->m_iProcessFd = -1;
    a_possyncimpl->m_blProcessGiven = false;
    a_possyncimpl->m_u64ProcessId = 0;
}

// Closes whatever the object holds and returns it to idle.
void CloseImpl(COsSyncImpl* a_possyncimpl)
{
    if (HasHandle(a_possyncimpl))
    {
        OS_LOG_DBG(OS_LOG_DEBUG2, "sync>>> Close...%p (%s)", static_cast<void*>(a_possyncimpl),
                   a_possyncimpl->m_szName);
    }
    OsPlatSyncClose(&a_possyncimpl->m_osplatsync);
    DropWatch(a_possyncimpl);
    // Must run before the names and the slot are cleared below. Leaving compares the slot's name
    // with m_szName before freeing it, and needs m_szGroup to find the block file when the last
    // member goes.
    SyncGroupLeave(a_possyncimpl);
    a_possyncimpl->m_i32State = 0;
    a_possyncimpl->m_i32Kind = 0;
    std::memset(a_possyncimpl->m_szName, 0, sizeof(a_possyncimpl->m_szName));
    std::memset(a_possyncimpl->m_szGroup, 0, sizeof(a_possyncimpl->m_szGroup));
    a_possyncimpl->m_u64CreatorThread = 0;
    // An idle object has no type, which is why callers that accept an idle object test m_i32State
    // before they call IsType.
    a_possyncimpl->m_eossynctype = OS_SYNCTYPE_UNDEFINED;
    a_possyncimpl->m_u64Slot = 0;
    // The cleanup above may have set an error, and callers should not see it as their own.
    OsPlatSetLastError(0);
}

// The open-access record of named objects of the type.
const OsSecurityAttributes* Security(eossynctype a_eossynctype)
{
    return a_eossynctype == OS_SYNCTYPE_MUTEX ? OsCfgGetMutexSecurityAttributes() : OsCfgGetEventSecurityAttributes();
}

// Open logs these texts as well, so a failed open also reads as a failed create in the log.
const char* CreateFailure(eossynctype a_eossynctype)
{
    return a_eossynctype == OS_SYNCTYPE_MUTEX ? "sync>>> CreateMutex failed..." : "sync>>> CreateEvent failed...";
}

// Says why a named object was refused when the folder is not trusted.
void LogRefusal(eosplatsyncresult a_eResult)
{
    // Other results log nothing here; the callers follow with the general failure text in either
    // case.
    if (a_eResult == OS_PLATSYNC_REFUSED)
    {
        OS_LOG(OS_LOG_ERROR,
               "sync>>> refusing the folder of named objects, another user controls it...<%s>",
               OsPlatSyncFolder());
    }
}

// Checks the arguments first, then fills the object, makes the platform object and joins the group
// last. Failures after the state is set go through CloseImpl, so the object is idle again and can
// be reused.
EOSSTS Create(COsSyncImpl* a_possyncimpl, eossynctype a_eossynctype, const char* a_szName, const char* a_szGroup,
              uint8_t a_u8Flag)
{
    if (a_szName && !a_szName[0])
    {
        a_szName = nullptr; // an empty name makes an unnamed object
    }
    if (a_szGroup && !a_szGroup[0])
    {
        a_szGroup = nullptr;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "sync>>> Create(%s,%s,%s,%d)", TypeName(a_eossynctype), a_szName ? a_szName : "null",
               a_szGroup ? a_szGroup : "null", a_u8Flag);
    // A group block lists its members by name and others open them by that name, so an unnamed
    // object could not be reached.
    if (a_szGroup && !a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> cannot specify a group for an unnamed event...");
        return OS_STS_FAILURE;
    }
    // With this refusal, a missing name further down can only mean an event.
    if (a_eossynctype == OS_SYNCTYPE_MUTEX && !a_szName)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> a mutex must have a name...");
        return OS_STS_FAILURE;
    }
    // Tested before any field is written, so a second create fails without disturbing the object
    // already held.
    if (a_possyncimpl->m_i32State != 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> this object is already in use...");
        return OS_STS_FAILURE;
    }
    // Set before the type is checked; the failure paths below rely on CloseImpl to take it back to
    // 0.
    a_possyncimpl->m_i32State = 1;
    a_possyncimpl->m_eossynctype = a_eossynctype;
    a_possyncimpl->m_u64CreatorThread = OsPlatThreadId();
    SStrCpy(a_possyncimpl->m_szName, sizeof(a_possyncimpl->m_szName), a_szName ? a_szName : "");
    SStrCpy(a_possyncimpl->m_szGroup, sizeof(a_possyncimpl->m_szGroup), a_szGroup ? a_szGroup : "");
    // The kind is 1 for unnamed, 2 for named and 3 for a group member. Name "a" with group "g"
    // gives 3, and "a" alone gives 2. MutexUnlock accepts 2 and 3.
    a_possyncimpl->m_i32Kind = a_szGroup ? 3 : (a_szName ? 2 : 1);
    if (a_eossynctype != OS_SYNCTYPE_EVENT && a_eossynctype != OS_SYNCTYPE_MUTEX)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> unrecognized m_eossynctype...%d", a_eossynctype);
        CloseImpl(a_possyncimpl);
        return OS_STS_FAILURE;
    }
    eosplatsyncresult eResult;
    if (!a_szName)
    {
        eResult = OsPlatSyncEventCreateLocal(&a_possyncimpl->m_osplatsync);
    }
    else
    {
        char szPlatform[512];
        const OsSecurityAttributes* possecurity = Security(a_eossynctype);
        bool blExisted = false;
        // A name that cannot be turned into a platform name counts as a plain failure, and the
        // platform is not called.
        eResult = SyncPlatformName(a_szName, szPlatform, sizeof(szPlatform))
                      ? OsPlatSyncCreateNamed(&a_possyncimpl->m_osplatsync,
                                              a_eossynctype == OS_SYNCTYPE_MUTEX ? OS_PLATSYNC_MUTEX
                                                                                 : OS_PLATSYNC_EVENT,
                                              szPlatform, possecurity->u32FileMode, &blExisted)
                      : OS_PLATSYNC_FAILED;
    }
    if (eResult != OS_PLATSYNC_OK)
    {
        LogRefusal(eResult);
        OS_LOG(OS_LOG_ERROR, "%s", CreateFailure(a_eossynctype));
        CloseImpl(a_possyncimpl);
        return OS_STS_FAILURE;
    }
    // The platform object exists before the name is published in the block, so members that read
    // the name can open it. If joining fails, CloseImpl closes the object and frees what the join
    // had already allocated.
    if (a_szGroup && SyncGroupJoin(a_possyncimpl) != OS_STS_SUCCESS)
    {
        CloseImpl(a_possyncimpl);
        return OS_STS_FAILURE;
    }
    OsPlatSetLastError(0);
    return OS_STS_SUCCESS;
}

// Attaches to an existing named object. An opened object never joins a group, so its waits cover
// just itself and a watched process.
EOSSTS Open(COsSyncImpl* a_possyncimpl, eossynctype a_eossynctype, const char* a_szName)
{
    OS_LOG_DBG(OS_LOG_DEBUG, "sync>>> Open(%s,%s)", TypeName(a_eossynctype), a_szName ? a_szName : "null");
    if (!a_szName || !a_szName[0])
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> a_szName is null or empty...");
        return OS_STS_FAILURE;
    }
    // As in Create, an object in use is refused before anything in it changes.
    if (a_possyncimpl->m_i32State != 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> this object is already in use...");
        return OS_STS_FAILURE;
    }
    a_possyncimpl->m_i32State = 2;
    a_possyncimpl->m_i32Kind = 2;
    a_possyncimpl->m_eossynctype = a_eossynctype;
    a_possyncimpl->m_u64CreatorThread = OsPlatThreadId();
    SStrCpy(a_possyncimpl->m_szName, sizeof(a_possyncimpl->m_szName), a_szName);
    if (a_eossynctype != OS_SYNCTYPE_EVENT && a_eossynctype != OS_SYNCTYPE_MUTEX)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> unrecognzied a_eossynctype...%d", a_eossynctype);
        CloseImpl(a_possyncimpl);
        return OS_STS_FAILURE;
    }
    // Opening never creates: an absent object is reported, not made and dropped.
    char szPlatform[512];
    OsPlatSetLastError(0);
    eosplatsyncresult eResult =
        SyncPlatformName(a_szName, szPlatform, sizeof(szPlatform))
            ? OsPlatSyncOpenNamed(&a_possyncimpl->m_osplatsync,
                                  a_eossynctype == OS_SYNCTYPE_MUTEX ? OS_PLATSYNC_MUTEX : OS_PLATSYNC_EVENT, szPlatform)
            : OS_PLATSYNC_FAILED;
    if (eResult != OS_PLATSYNC_OK)
    {
        LogRefusal(eResult);
        OS_LOG(OS_LOG_ERROR, "%s", CreateFailure(a_eossynctype));
        CloseImpl(a_possyncimpl);
        // The result is kept in a local, so it outlives CloseImpl, and the caller can tell an
        // absent object from other failures.
        return eResult == OS_PLATSYNC_NOTFOUND ? OS_STS_FILENOTFOUND : OS_STS_FAILURE;
    }
    OsPlatSetLastError(0);
    return OS_STS_SUCCESS;
}

// Sets, replaces or removes the process whose end also ends a wait. It needs a created or opened
// object, since closing the object drops the watch too.
EOSSTS IncludeProcessId(COsSyncImpl* a_possyncimpl, uint64_t a_u64ProcessId, OsSyncHandle a_hProcess)
{
    if (!HasHandle(a_possyncimpl))
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> must create event or mutex first...");
        return OS_STS_FAILURE;
    }
    if (a_possyncimpl->m_eossynctype == OS_SYNCTYPE_MUTEX && !IsCreatorThread(a_possyncimpl))
    {
        return OS_STS_FAILURE;
    }
    // The old watch goes before the new one is checked, so a failed call leaves no process
    // watched. An id of 0 stops here and serves to remove the watch.
    DropWatch(a_possyncimpl);
    if (a_u64ProcessId == 0)
    {
        return OS_STS_SUCCESS;
    }
    // A handle of 0 means none was given, so the process is then looked up by its id.
    if (a_hProcess != 0)
    {
        // The handle is narrowed to an int descriptor below, so it must lie between 1 and
        // 2147483647. A value of 2147483648 is refused instead of being cut to another number.
        if (a_hProcess == static_cast<OsSyncHandle>(-1) || a_hProcess > INT32_MAX || a_hProcess < 0)
        {
            OS_LOG(OS_LOG_ERROR, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(a_u64ProcessId));
            return OS_STS_FAILURE;
        }
        a_possyncimpl->m_iProcessFd = static_cast<int>(a_hProcess);
        // Marks the descriptor as borrowed, so that DropWatch does not close it. The caller must
        // keep it open while it is watched.
        a_possyncimpl->m_blProcessGiven = true;
    }
    else
    {
        a_possyncimpl->m_iProcessFd = OsPlatProcessWatchOpen(a_u64ProcessId);
        if (a_possyncimpl->m_iProcessFd < 0)
        {
            OS_LOG(OS_LOG_ERROR, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(a_u64ProcessId));
            // Brings the descriptor back to -1 whatever negative value the failed open returned.
            DropWatch(a_possyncimpl);
            return OS_STS_FAILURE;
        }
    }
    a_possyncimpl->m_u64ProcessId = a_u64ProcessId;
    return OS_STS_SUCCESS;
}

// Copies the object's or a member's name into the caller's buffer.
void GiveName(char* a_szName, size_t a_sizetName, const char* a_szSource)
{
    // A null buffer means the caller does not want the name.
    if (a_szName)
    {
        SStrCpy(a_szName, a_sizetName, a_szSource);
    }
}

// Takes the lock of group waits within the time-out. A plain mutex tried with
// a short back-off: group waits rarely meet, and a timed mutex's clock wait
// is not understood by the thread checker.
bool LockGroupWait(std::unique_lock<std::mutex>* a_plock, uint32_t a_u32TimeoutMs)
{
    if (a_u32TimeoutMs == OS_SYNC_INFINITE)
    {
        a_plock->lock();
        return true;
    }
    // The steady clock keeps the deadline right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(a_u32TimeoutMs);
    // The lock is tried before the deadline is looked at, so a time-out of 0 still makes one
    // attempt and then gives up at once, without sleeping.
    while (!a_plock->try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for the object, or for any member of its group, and for the watched process if there is
// one. It builds one list of items, waits on it, and turns the index that comes back into a status
// and a name.
EOSSTS WaitImpl(COsSyncImpl* a_possyncimpl, uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName)
{
    // A buffer without room is refused before the wait, so no event or mutex is taken whose name
    // could not be reported.
    if (a_szName && !a_sizetName)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> a_sizetName is 0 with a non-null a_szName...");
        return OS_STS_FAILURE;
    }
    if (a_possyncimpl->m_i32State == 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must create/open first...");
        return OS_STS_FAILURE;
    }
    if (!HasHandle(a_possyncimpl))
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> must create event or mutex first...");
        return OS_STS_FAILURE;
    }
    if (a_possyncimpl->m_eossynctype == OS_SYNCTYPE_MUTEX && !IsCreatorThread(a_possyncimpl))
    {
        return OS_STS_FAILURE;
    }
    bool blGroup = a_possyncimpl->m_possyncgroupBlock != nullptr;
    // Left unlocked at first because only group waits need it. Once taken it is held until return,
    // since the block copy and the opened members are shared by all group waits on this object.
    std::unique_lock<std::mutex> lockGroup(a_possyncimpl->m_mutexGroupWait, std::defer_lock);
    if (blGroup && !LockGroupWait(&lockGroup, a_u32TimeoutMs))
    {
        return OS_STS_TIMEOUT;
    }
    // The watched process first, then the object or every member in slot order.
    OsPlatWaitItem aitem[1 + OS_SYNC_GROUP_MEMBERS];
    // Runs parallel to aitem: the entry at an index holds the slot of the member at that index.
    // Both have one extra place for the process.
    uint32_t au32Slot[1 + OS_SYNC_GROUP_MEMBERS] = {};
    size_t sizetItems = 0;
    if (a_possyncimpl->m_iProcessFd >= 0)
    {
        // Only the descriptor is set here. The missing platform object is how this item is
        // recognized after the wait.
        aitem[sizetItems++].iFd = a_possyncimpl->m_iProcessFd;
    }
    if (!blGroup)
    {
        aitem[sizetItems++].posplatsync = &a_possyncimpl->m_osplatsync;
    }
    else
    {
        // Reads the block anew for each wait, so members that joined since the last one are
        // included. One that joins while this wait is running is not.
        if (!SyncGroupSnapshot(a_possyncimpl))
        {
            OS_LOG(OS_LOG_WARNING, "sync>>> unrecognized return from WaitForSingleObject...%d", -1);
            return OS_STS_FAILURE;
        }
        OsPlatSync* aposplatsync[OS_SYNC_GROUP_MEMBERS];
        // The offset keeps slots and items aligned. With a watched process and members in slots 0
        // and 2, the items are process, slot 0, slot 2, and au32Slot[1] is 0 and au32Slot[2] is 2.
        // Index 2 then leads to the name in slot 2.
        size_t sizetMembers = SyncGroupMembers(a_possyncimpl, aposplatsync, au32Slot + sizetItems);
        for (size_t ii = 0; ii < sizetMembers; ++ii)
        {
            aitem[sizetItems++].posplatsync = aposplatsync[ii];
        }
    }
    bool blAbandoned = false;
    int iIndex = OsPlatWaitAny(aitem, sizetItems, a_u32TimeoutMs, &blAbandoned);
    if (iIndex == OS_PLATWAIT_TIMEOUT)
    {
        return OS_STS_TIMEOUT;
    }
    // Negative values other than the time-out are failures, and must be caught before the value is
    // used as an index.
    if (iIndex < 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> unrecognized return from WaitForSingleObject...%d", iIndex);
        return OS_STS_FAILURE;
    }
    const OsPlatWaitItem& item = aitem[iIndex];
    // The watched process ended. The name buffer is left untouched, which sets this apart from an
    // abandoned mutex below with the same status.
    if (!item.posplatsync)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "sync>>> our process died...%ld", static_cast<long>(a_possyncimpl->m_u64ProcessId));
        return OS_STS_PROCESSENDED;
    }
    // The object's own name comes from the object itself, because outside a group there is no
    // block copy to read. For other members the slot gives the name, from the same copy the list
    // was built from.
    const char* szFired = item.posplatsync == &a_possyncimpl->m_osplatsync
                              ? a_possyncimpl->m_szName
                              : a_possyncimpl->m_possyncgroupCopy->aszName[au32Slot[iIndex]];
    if (blAbandoned)
    {
        // An abandoned object gives the same status as an ended process, but the name is filled
        // in, so the caller learns which one it was.
        OS_LOG(OS_LOG_ERROR, "sync>>> WaitForSingleObject returned WAIT_ABANDONED...");
        GiveName(a_szName, a_sizetName, szFired);
        return OS_STS_PROCESSENDED;
    }
    GiveName(a_szName, a_sizetName, szFired);
    return OS_STS_SUCCESS;
}

// The caller picks the log level: EventSet reports a wrong type as an error, the other callers as
// a warning.
bool IsType(const COsSyncImpl* a_possyncimpl, eossynctype a_eossynctype, uint32_t a_u32Level)
{
    if (a_possyncimpl->m_eossynctype != a_eossynctype)
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, a_u32Level,
                       a_eossynctype == OS_SYNCTYPE_EVENT ? "sync>>> sync type isn't an event...%d"
                                                          : "sync>>> sync type isn't a mutex...%d",
                       a_possyncimpl->m_eossynctype);
        return false;
    }
    return true;
}
} // namespace

// Puts the prefix before a name unless it is there already in any letter case. "lock" becomes
// "Global\lock", while "global\lock" is passed on unchanged, with its own case. Group members'
// names go through here too, so a member is opened under the name it was created with.
bool SyncPlatformName(const char* a_szName, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szName || !a_szOut || !a_sizetOut)
    {
        return false;
    }
    if (strncasecmp(a_szName, s_szPrefix, s_sizetPrefix) == 0)
    {
        return SStrPrintf(a_szOut, a_sizetOut, "%s", a_szName) >= 0;
    }
    return SStrPrintf(a_szOut, a_sizetOut, "%s%s", s_szPrefix, a_szName) >= 0;
}

// A failed allocation leaves the pointer null instead of throwing. The public methods therefore
// call CheckImpl before they touch it.
COsSync::COsSync() : m_possyncimpl(new (std::nothrow) COsSyncImpl)
{
}

COsSync::~COsSync()
{
    if (m_possyncimpl)
    {
        // Closes whatever the type, and before the delete, because the group slot and the
        // descriptors are released by CloseImpl.
        CloseImpl(m_possyncimpl);
        delete m_possyncimpl;
        m_possyncimpl = nullptr;
    }
}

bool COsSync::CheckImpl() const
{
    if (!m_possyncimpl)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> m_possyncimpl is null...");
        return false;
    }
    return true;
}

EOSSTS COsSync::EventCreate(const char* a_szName, const char* a_szGroup, uint8_t a_u8Flag)
{
    return CheckImpl() ? Create(m_possyncimpl, OS_SYNCTYPE_EVENT, a_szName, a_szGroup, a_u8Flag) : OS_STS_FAILURE;
}

EOSSTS COsSync::EventOpen(const char* a_szName)
{
    return CheckImpl() ? Open(m_possyncimpl, OS_SYNCTYPE_EVENT, a_szName) : OS_STS_FAILURE;
}

EOSSTS COsSync::EventIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess)
{
    // An idle object passes the type test here, so that IncludeProcessId reports the real cause,
    // that nothing has been created.
    if (!CheckImpl() || (m_possyncimpl->m_i32State && !IsType(m_possyncimpl, OS_SYNCTYPE_EVENT, OS_LOG_WARNING)))
    {
        return OS_STS_FAILURE;
    }
    return IncludeProcessId(m_possyncimpl, a_u64ProcessId, a_hProcess);
}

// Sets this object's own event, never another member's, even in a group.
EOSSTS COsSync::EventSet()
{
    if (!CheckImpl())
    {
        return OS_STS_FAILURE;
    }
    if (m_possyncimpl->m_i32State == 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must create/open first...");
        return OS_STS_FAILURE;
    }
    if (!IsType(m_possyncimpl, OS_SYNCTYPE_EVENT, OS_LOG_ERROR))
    {
        return OS_STS_FAILURE;
    }
    if (!HasHandle(m_possyncimpl))
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> must create event first...");
        return OS_STS_FAILURE;
    }
    if (!OsPlatSyncEventSet(&m_possyncimpl->m_osplatsync))
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> SetEvent failed...");
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

void COsSync::EventReset()
{
    if (!CheckImpl())
    {
        return;
    }
    if (m_possyncimpl->m_i32State == 0)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must create/open first...");
        return;
    }
    if (!IsType(m_possyncimpl, OS_SYNCTYPE_EVENT, OS_LOG_WARNING))
    {
        return;
    }
    if (!HasHandle(m_possyncimpl))
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must create event first...");
        return;
    }
    OsPlatSyncEventReset(&m_possyncimpl->m_osplatsync);
}

EOSSTS COsSync::EventWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName)
{
    // An idle object is let through so that WaitImpl can log that a create or open is needed.
    if (!CheckImpl() || (m_possyncimpl->m_i32State && !IsType(m_possyncimpl, OS_SYNCTYPE_EVENT, OS_LOG_WARNING)))
    {
        return OS_STS_FAILURE;
    }
    return WaitImpl(m_possyncimpl, a_u32TimeoutMs, a_szName, a_sizetName);
}

// Closing an idle object does nothing and logs nothing, so it may be repeated. An object that
// holds a mutex is left open.
void COsSync::EventClose()
{
    if (!CheckImpl() || m_possyncimpl->m_i32State == 0)
    {
        return;
    }
    if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> not an event...%d", m_possyncimpl->m_eossynctype);
        return;
    }
    CloseImpl(m_possyncimpl);
}

EOSSTS COsSync::MutexCreate(const char* a_szName, const char* a_szGroup)
{
    return CheckImpl() ? Create(m_possyncimpl, OS_SYNCTYPE_MUTEX, a_szName, a_szGroup, 0) : OS_STS_FAILURE;
}

EOSSTS COsSync::MutexOpen(const char* a_szName)
{
    return CheckImpl() ? Open(m_possyncimpl, OS_SYNCTYPE_MUTEX, a_szName) : OS_STS_FAILURE;
}

EOSSTS COsSync::MutexIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess)
{
    if (!CheckImpl() || (m_possyncimpl->m_i32State && !IsType(m_possyncimpl, OS_SYNCTYPE_MUTEX, OS_LOG_WARNING)))
    {
        return OS_STS_FAILURE;
    }
    return IncludeProcessId(m_possyncimpl, a_u64ProcessId, a_hProcess);
}

// In a group this can take any member's mutex. The name written to a_szName is the one to hand to
// MutexUnlock afterwards.
EOSSTS COsSync::MutexLock(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName)
{
    if (!CheckImpl() || (m_possyncimpl->m_i32State && !IsType(m_possyncimpl, OS_SYNCTYPE_MUTEX, OS_LOG_WARNING)))
    {
        return OS_STS_FAILURE;
    }
    return WaitImpl(m_possyncimpl, a_u32TimeoutMs, a_szName, a_sizetName);
}

// Returns 1 when the mutex was released and 0 otherwise. The name selects which one to release:
// the object's own or that of another group member.
int COsSync::MutexUnlock(const char* a_szName)
{
    if (!CheckImpl())
    {
        return 0;
    }
    COsSyncImpl* possyncimpl = m_possyncimpl;
    if (!a_szName || !a_szName[0])
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> a_szName is null...");
        return 0;
    }
    // An idle object has kind 0 and is stopped here, so no separate test of the state is needed.
    if (possyncimpl->m_i32Kind != 2 && possyncimpl->m_i32Kind != 3)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must be a named or in a group...");
        return 0;
    }
    if (!HasHandle(possyncimpl))
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> must create event or mutex first...");
        return 0;
    }
    if (!IsType(possyncimpl, OS_SYNCTYPE_MUTEX, OS_LOG_WARNING) || !IsCreatorThread(possyncimpl))
    {
        return 0;
    }
    OsPlatSync* posplatsync = nullptr;
    // The own name is tried first, which avoids locking and reading the block in the common case.
    if (std::strcmp(a_szName, possyncimpl->m_szName) == 0)
    {
        posplatsync = &possyncimpl->m_osplatsync;
    }
    else if (possyncimpl->m_possyncgroupBlock && SyncGroupSnapshot(possyncimpl))
    {
        // Another member: only one this thread took through a group wait
        // (and so holds open by its name) can be released here.
        for (uint32_t u32Slot = 0; u32Slot < OS_SYNC_GROUP_MEMBERS && !posplatsync; ++u32Slot)
        {
            // A slot value of 0 means nobody has claimed the slot, so its name does not count.
            if (possyncimpl->m_possyncgroupCopy->au32Handle[u32Slot] &&
                std::strcmp(possyncimpl->m_possyncgroupCopy->aszName[u32Slot], a_szName) == 0)
            {
                // The own slot has no entry in the member array, because SyncGroupMembers uses
                // m_osplatsync for it. With m_u64Slot at 2, a match in slot 2 gives the own object
                // and one in slot 5 gives m_aosplatsyncMember[5].
                posplatsync = u32Slot == possyncimpl->m_u64Slot ? &possyncimpl->m_osplatsync
                                                                : &possyncimpl->m_aosplatsyncMember[u32Slot];
            }
        }
    }
    // A member listed in the block but not opened by this object has no platform object, so it
    // ends here as not found.
    if (!posplatsync || posplatsync->eKind != OS_PLATSYNC_MUTEX)
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> mutex not found...<%s>", a_szName);
        return 0;
    }
    if (!OsPlatSyncMutexUnlock(posplatsync))
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> ReleaseMutex failed, not the owner...<%s>", a_szName);
        return 0;
    }
    return 1;
}

// Same rules as EventClose: quiet on an idle object, and refused with a warning when the object is
// an event.
void COsSync::MutexClose()
{
    if (!CheckImpl() || m_possyncimpl->m_i32State == 0)
    {
        return;
    }
    if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_MUTEX)
    {
        OS_LOG(OS_LOG_WARNING, "sync>>> sync type isn't a mutex...%d", m_possyncimpl->m_eossynctype);
        return;
    }
    CloseImpl(m_possyncimpl);
}

// Gives 0 when there is no descriptor. The descriptor is not duplicated and still belongs to this
// object, so the caller must not close it.
OsSyncHandle COsSync::GetHandle() const
{
    if (!CheckImpl() || m_possyncimpl->m_osplatsync.iFd < 0)
    {
        return 0;
    }
    return m_possyncimpl->m_osplatsync.iFd;
}

eossynctype COsSync::GetType() const
{
    return CheckImpl() ? m_possyncimpl->m_eossynctype : OS_SYNCTYPE_UNDEFINED;
}

// After a close the stored name is cleared, so this succeeds with an empty name.
EOSSTS COsSync::GetName(char* a_szName, size_t a_sizetName) const
{
    if (!CheckImpl())
    {
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szName, a_sizetName, m_possyncimpl->m_szName);
    return OS_STS_SUCCESS;
}

EOSSTS COsSync::GetGroupName(char* a_szName, size_t a_sizetName) const
{
    if (!CheckImpl())
    {
        return OS_STS_FAILURE;
    }
    SStrCpy(a_szName, a_sizetName, m_possyncimpl->m_szGroup);
    return OS_STS_SUCCESS;
}

// A null name with a_blCreate makes an unnamed event; without it there is nothing to open, so the
// call fails. An empty name is refused here, although EventCreate would take it as unnamed.
EOSSTS COsSync::Init(const char* a_szName, bool a_blCreate)
{
    if ((a_szName && !a_szName[0]) || (!a_szName && !a_blCreate))
    {
        OS_LOG(OS_LOG_WARNING, "bad argument...");
        return OS_STS_FAILURE;
    }
    return a_blCreate ? EventCreate(a_szName, nullptr, 1) : EventOpen(a_szName);
}

// The status is dropped, so a failure shows up in the log alone.
void COsSync::Set()
{
    EventSet();
}

void COsSync::Reset()
{
    EventReset();
}

EOSSTS COsSync::Wait(uint32_t a_u32TimeoutMs)
{
    if (!CheckImpl())
    {
        return OS_STS_SUCCESS;
    }
    // No buffer is passed, so if the event is in a group the caller does not learn which member
    // ended the wait.
    return EventWait(a_u32TimeoutMs, nullptr, 0);
}

void COsSync::Close()
{
    EventClose();
}
