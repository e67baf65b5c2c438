// The two threads of a watch (see os_cosfilemonitorimpl.h for who does what
// and how they end).
#include "os_cosfilemonitorimpl.h"

#include "os_coslog.h"
#include "os_platclock.h"
#include "os_platwatch.h"

#include <sys/stat.h>

#include <chrono>

namespace
{
// Pause before a scan: lets a burst of writes end, so that it costs one scan.
constexpr uint32_t s_u32SettleMs = 100;
// How long the events thread waits for the monitor thread when it ends the watch itself.
constexpr int32_t s_i32MonitorEndMs = 5000;

// The watch whose callback is running on this thread and the kind of that call. They are kept per
// thread because the monitor thread can be reporting a failure while the events thread is
// reporting a change.
thread_local COsFileMonitor* t_posfilemonitorCurrent = nullptr;
thread_local eosfilemonitorcall t_eosfilemonitorcallCurrent = OS_FILEMONITORCALL_NONE;

// Runs on the monitor thread, with the status stored first so that the callback can read it. The
// callback's result is dropped here: OS_STS_CANCELLED ends a watch when it answers a change, not
// when it answers a failure.
void ReportFailure(COsFileMonitor* a_posfilemonitor)
{
    a_posfilemonitor->m_u32Status = OS_STS_FILENOTFOUND;
    OsFileMonitorCall(a_posfilemonitor, OS_FILEMONITORCALL_FAILURE);
}

bool SameTime(const struct timespec& a_timespecA, const struct timespec& a_timespecB)
{
    return a_timespecA.tv_sec == a_timespecB.tv_sec && a_timespecA.tv_nsec == a_timespecB.tv_nsec;
}

// File watch: true when the file's last-write time moved. A file that cannot
// be looked at fails the watch for now (status 257) but the watch goes on.
bool FileChanged(COsFileMonitor* a_posfilemonitor)
{
    struct stat st;
    if (stat(a_posfilemonitor->m_szTarget, &st) != 0)
    {
        OS_LOG(OS_LOG_ERROR, "monitor>>> GetFileTime failed...<%s>", a_posfilemonitor->m_szTarget);
        ReportFailure(a_posfilemonitor);
        return false;
    }
    // A successful look clears the status left by an earlier failure.
    a_posfilemonitor->m_u32Status = OS_STS_SUCCESS;
    // Compared for equality rather than for later, so a time set back to an older value counts as
    // a change too.
    if (SameTime(st.st_mtim, a_posfilemonitor->m_timespecModified))
    {
        return false;
    }
    // The new time becomes the reference, so further events for the same write find it equal and
    // give no second notice.
    a_posfilemonitor->m_timespecModified = st.st_mtim;
    return true;
}

// Takes the pending events: whether one concerns a watched name, and whether the watch has ended.
bool ReadEvents(COsFileMonitor* a_posfilemonitor, bool* a_pblRelevant)
{
    std::vector<OsPlatWatchEvent> vevent;
    bool blRead = OsPlatWatchRead(a_posfilemonitor->m_iWatchFd, &vevent);
    // A failed read counts as the end of the watch, yet the events already in the vector are still
    // examined.
    bool blGone = !blRead;
    for (const OsPlatWatchEvent& event : vevent)
    {
        // The end of the watch does not break the loop, so a relevant event in the same batch is
        // still reported. An overflow means events were lost, so it counts as relevant without a
        // name to test.
        if (event.u32What == OS_PLATWATCH_GONE)
        {
            blGone = true;
        }
        else if (event.u32What == OS_PLATWATCH_OVERFLOW ||
                 OsFileMonitorWants(a_posfilemonitor, event.strName.c_str()))
        {
            *a_pblRelevant = true;
        }
    }
    return !blGone;
}

// The counter is raised before the wake-up. In the reverse order the events thread could wake,
// find zero notices and go back to waiting with the change unhandled.
void Notice(COsFileMonitor* a_posfilemonitor)
{
    a_posfilemonitor->m_u32Notices++;
    a_posfilemonitor->m_posthreadEvents->SetEvent(1);
}

int32_t MonitorProc(COsThread* a_posthread)
{
    COsFileMonitor* posfilemonitor = static_cast<COsFileMonitor*>(a_posthread->GetArg());
    OS_LOG(OS_LOG_DEBUG, "file>>> COsFileImpl::Monitor: %llu %s", static_cast<unsigned long long>(OsGetCurrentThreadId()),
           posfilemonitor->m_szWatched);
    // Without a watch descriptor the failure is reported once and the loop is skipped, but the end
    // of the thread is still announced below.
    if (posfilemonitor->m_iWatchFd < 0)
    {
        ReportFailure(posfilemonitor);
    }
    else
    {
        OS_LOG(OS_LOG_DEBUG, "monitor>>> begin...<%s>", posfilemonitor->m_szWatched);
        for (;;)
        {
            if (posfilemonitor->m_blStop || a_posthread->GetCommand() != OS_THREADCOMMAND_RUN)
            {
                OS_LOG(OS_LOG_DEBUG, "monitor>>> end...<%s>", posfilemonitor->m_szWatched);
                break;
            }
            // The positions matter: index 0 is the stop request and index 1 the watch descriptor,
            // and the result of the wait is read that way.
            OsPlatWaitItem aitem[2];
            aitem[0].posplatsync = &posfilemonitor->m_osplatsyncStop;
            aitem[1].iFd = posfilemonitor->m_iWatchFd;
            int iIndex = OsPlatWaitAny(aitem, 2, OS_PLATWAIT_INFINITE, nullptr);
            if (iIndex == 0 || posfilemonitor->m_blStop)
            {
                OS_LOG(OS_LOG_DEBUG, "monitor>>> end...<%s>", posfilemonitor->m_szWatched);
                break;
            }
            bool blRelevant = false;
            // An index other than 1, such as a failed wait, leaves blWatching false without
            // reading, and the watch ends as failed.
            bool blWatching = iIndex == 1 && ReadEvents(posfilemonitor, &blRelevant);
            // A folder's change is judged later by the scan, a single file's here by its time.
            // This comes before the blWatching test so that a change arriving together with the
            // end of the watch is still passed on.
            if (blRelevant && (posfilemonitor->m_blFolder || FileChanged(posfilemonitor)))
            {
                Notice(posfilemonitor);
            }
            if (!blWatching)
            {
                OS_LOG(OS_LOG_ERROR, "monitor>>> FindNextChangeNotification failed...<%s>",
                       posfilemonitor->m_szWatched);
                ReportFailure(posfilemonitor);
                break;
            }
        }
    }
    {
        // Set under the mutex that LeaveWatch waits with; otherwise the notification could fall
        // between its test of the flag and its sleep, and be lost.
        std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexEnded);
        posfilemonitor->m_blMonitorEnded = true;
    }
    posfilemonitor->m_conditionEnded.notify_all();
    // A stop asked from inside a callback is carried out by the events thread.
    if (posfilemonitor->m_blStop)
    {
        // The stop request wakes the monitor thread alone, so the events thread, which waits
        // without limit, has to be woken from here to see m_blStop.
        posfilemonitor->m_posthreadEvents->SetEvent(1);
    }
    return 0;
}

// Ends the watch from the events thread: the monitor thread is stopped and
// waited for, then the records go. The rest belongs to the owner.
void LeaveWatch(COsFileMonitor* a_posfilemonitor)
{
    OsFileMonitorRequestStop(a_posfilemonitor);
    {
        // The predicate also covers a monitor thread that ended before this wait began. On a
        // timeout the records are left as they are.
        std::unique_lock<std::mutex> lock(a_posfilemonitor->m_mutexEnded);
        if (!a_posfilemonitor->m_conditionEnded.wait_for(lock, std::chrono::milliseconds(s_i32MonitorEndMs),
                                                         [&]() { return a_posfilemonitor->m_blMonitorEnded; }))
        {
            OS_LOG(OS_LOG_ERROR, "file>>> timeout waiting for monitor thread to exit...");
            return;
        }
    }
    std::lock_guard<std::mutex> lock(a_posfilemonitor->m_mutexRecords);
    a_posfilemonitor->m_vrecord.clear();
}

int32_t EventsProc(COsThread* a_posthread)
{
    COsFileMonitor* posfilemonitor = static_cast<COsFileMonitor*>(a_posthread->GetArg());
    auto running = [&]() {
        return !posfilemonitor->m_blStop && a_posthread->GetCommand() == OS_THREADCOMMAND_RUN;
    };
    while (running())
    {
        a_posthread->WaitEvent(OS_THREAD_INFINITE, __FILE_NAME__, __LINE__);
        // Takes all pending notices at once. Three writes before the exchange and two during the
        // pause cost one scan, while a notice that arrives during the scan or the callback starts
        // another round.
        while (running() && posfilemonitor->m_u32Notices.exchange(0) > 0)
        {
            OsPlatSleepMs(s_u32SettleMs);
            // Whatever was noticed during the pause is covered by this scan.
            posfilemonitor->m_u32Notices = 0;
            if (!running())
            {
                break;
            }
            // A file watch needs no scan, since the monitor thread gave notice only after the
            // file's time had moved.
            bool blChanged = true;
            if (posfilemonitor->m_blFolder)
            {
                // The lock ends with this block, before the callback runs, so a callback that
                // takes the same mutex does not deadlock.
                std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexRecords);
                blChanged = OsFileMonitorScanLocked(posfilemonitor, false);
            }
            if (!blChanged)
            {
                continue;
            }
            if (OsFileMonitorCall(posfilemonitor, OS_FILEMONITORCALL_CHANGE) == OS_STS_CANCELLED)
            {
                OS_LOG(OS_LOG_DEBUG, "monitor>>> the callback ended the watch...<%s>", posfilemonitor->m_szWatched);
                OsFileMonitorRequestStop(posfilemonitor);
            }
            // Removed entries stay through the callback so that it can see them, and go
            // afterwards. Added and changed states remain until the next scan resets them.
            std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexRecords);
            OsFileMonitorDropRemovedLocked(posfilemonitor);
        }
    }
    if (posfilemonitor->m_blStop)
    {
        LeaveWatch(posfilemonitor);
    }
    return 0;
}
} // namespace

COsFileMonitor* OsFileMonitorCurrent(eosfilemonitorcall* a_peosfilemonitorcall)
{
    if (a_peosfilemonitorcall)
    {
        *a_peosfilemonitorcall = t_eosfilemonitorcallCurrent;
    }
    return t_posfilemonitorCurrent;
}

// Saves and restores the outer values, so when one callback leads to another on the same thread,
// the outer one finds its own watch again on return.
int32_t OsFileMonitorCall(COsFileMonitor* a_posfilemonitor, eosfilemonitorcall a_eosfilemonitorcall)
{
    COsFileMonitor* posfilemonitorOuter = t_posfilemonitorCurrent;
    eosfilemonitorcall eosfilemonitorcallOuter = t_eosfilemonitorcallCurrent;
    t_posfilemonitorCurrent = a_posfilemonitor;
    t_eosfilemonitorcallCurrent = a_eosfilemonitorcall;
    int32_t i32Result = a_posfilemonitor->m_pfnCallback(a_posfilemonitor->m_posfile);
    t_posfilemonitorCurrent = posfilemonitorOuter;
    t_eosfilemonitorcallCurrent = eosfilemonitorcallOuter;
    return i32Result;
}

void OsFileMonitorRequestStop(COsFileMonitor* a_posfilemonitor)
{
    // The flag is set before the event, so the monitor thread finds it true once woken.
    a_posfilemonitor->m_blStop = true;
    OsPlatSyncEventSet(&a_posfilemonitor->m_osplatsyncStop);
}

// The events thread starts first because the monitor thread signals it as soon as it has something
// to report. If the second start fails, the first thread is stopped again.
EOSSTS OsFileMonitorStartThreads(COsFileMonitor* a_posfilemonitor, const char* a_szThreadName)
{
    EOSSTS eossts = a_posfilemonitor->m_posthreadEvents->Start("COsFileImpl::Monitor(events)", EventsProc,
                                                                a_posfilemonitor);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Start failed...<%s>", a_posfilemonitor->m_szWatched);
        return eossts;
    }
    eossts = a_posfilemonitor->m_posthreadMonitor->Start(a_szThreadName, MonitorProc, a_posfilemonitor);
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Start failed...<%s>", a_posfilemonitor->m_szWatched);
        a_posfilemonitor->m_posthreadEvents->Stop(true, 70000);
    }
    return eossts;
}
