// Watching a file or a folder from a file object: start, stop, what the
// callback may ask, and the change lists (see os_cosfilemonitorimpl.h).
#include "os_cosfilemonitorimpl.h"

#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_platwatch.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

namespace
{
// Stop time-out of each thread, as for every thread of the services.
constexpr int32_t s_i32ThreadStopMs = 70000;

bool ImplOrLog(const COsFile* a_posfile)
{
    if (!a_posfile->m_posfileimpl)
    {
        OS_LOG(OS_LOG_ERROR, "m_posfileimpl is null...");
        return false;
    }
    return true;
}

// Ends both threads of a watch: true when they ended, false (logged) when
// one did not, in which case its state must be kept for it (owner's thread only).
bool EndThreads(COsFileMonitor* a_posfilemonitor)
{
    OsFileMonitorRequestStop(a_posfilemonitor);
    a_posfilemonitor->m_posthreadMonitor->Stop(true, s_i32ThreadStopMs);
    a_posfilemonitor->m_posthreadEvents->Stop(true, s_i32ThreadStopMs);
    if (a_posfilemonitor->m_posthreadMonitor->IsAlive() == 2 || a_posfilemonitor->m_posthreadEvents->IsAlive() == 2)
    {
        OS_LOG(OS_LOG_ERROR, "file>>> a monitor thread did not end, its state is kept...<%s>",
               a_posfilemonitor->m_szWatched);
        return false;
    }
    return true;
}

// Everything up to the first call of the callback; the new watch, or null
// with the result in *a_peossts.
COsFileMonitor* Prepare(COsFile* a_posfile, bool a_blFolder, const char* a_szTag, const char* a_szAbsolute,
                        const char* a_szPatterns, OsFileMonitorCallback a_pfnCallback, void* a_pvUser,
                        EOSSTS* a_peossts)
{
    *a_peossts = OS_STS_FAILURE;
    COsFileMonitor* posfilemonitor = new (std::nothrow) COsFileMonitor;
    if (posfilemonitor)
    {
        posfilemonitor->m_posthreadMonitor.reset(new (std::nothrow) COsThread);
        posfilemonitor->m_posthreadEvents.reset(new (std::nothrow) COsThread);
    }
    if (!posfilemonitor || !posfilemonitor->m_posthreadMonitor || !posfilemonitor->m_posthreadEvents)
    {
        OS_LOG(OS_LOG_WARNING, "OsMemNew failed...<%s>", a_szAbsolute);
        delete posfilemonitor;
        return nullptr;
    }
    posfilemonitor->m_posfile = a_posfile;
    posfilemonitor->m_blFolder = a_blFolder;
    posfilemonitor->m_pfnCallback = a_pfnCallback;
    posfilemonitor->m_pvUser = a_pvUser;
    SStrCpy(posfilemonitor->m_szTag, sizeof(posfilemonitor->m_szTag), a_szTag ? a_szTag : "");
    SStrCpy(posfilemonitor->m_szTarget, sizeof(posfilemonitor->m_szTarget), a_szAbsolute);
    if (OsPlatSyncEventCreateLocal(&posfilemonitor->m_osplatsyncStop) != OS_PLATSYNC_OK)
    {
        OS_LOG(OS_LOG_ERROR, "monitor>>> CreateEventW failed...<%s>", a_szAbsolute);
        delete posfilemonitor;
        return nullptr;
    }
    if (a_blFolder)
    {
        SStrCpy(posfilemonitor->m_szFolder, sizeof(posfilemonitor->m_szFolder), a_szAbsolute);
        SStrCpy(posfilemonitor->m_szWatched, sizeof(posfilemonitor->m_szWatched), a_szAbsolute);
        OsFilePathAppend(posfilemonitor->m_szWatched, sizeof(posfilemonitor->m_szWatched), "*");
        OsFileMonitorSetPatterns(posfilemonitor, a_szPatterns);
    }
    else
    {
        SStrCpy(posfilemonitor->m_szWatched, sizeof(posfilemonitor->m_szWatched), a_szAbsolute);
        SStrCpy(posfilemonitor->m_szFolder, sizeof(posfilemonitor->m_szFolder), a_szAbsolute);
        size_t sizetFolder = 0;
        char* szName = nullptr;
        OsFilePathSplit(posfilemonitor->m_szFolder, &sizetFolder, &szName);
        SStrCpy(posfilemonitor->m_szName, sizeof(posfilemonitor->m_szName), szName);
        posfilemonitor->m_szFolder[sizetFolder ? sizetFolder : 1] = 0; // "/name" keeps "/"
    }
    // The watch is armed before the first look, so that no change falls
    // between the two. A failure is reported by the monitor thread (257).
    posfilemonitor->m_iWatchFd = OsPlatWatchOpen(posfilemonitor->m_szFolder);
    if (posfilemonitor->m_iWatchFd < 0)
    {
        OS_LOG(OS_LOG_ERROR, "monitor>>> FindFirstChangeNotificationW failed...<%s>", posfilemonitor->m_szWatched);
    }
    if (a_blFolder)
    {
        std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexRecords);
        OsFileMonitorScanLocked(posfilemonitor, true);
    }
    else
    {
        struct stat st;
        if (stat(a_szAbsolute, &st) == 0)
        {
            posfilemonitor->m_timespecModified = st.st_mtim;
        }
    }
    *a_peossts = OS_STS_SUCCESS;
    return posfilemonitor;
}

EOSSTS Start(COsFile* a_posfile, bool a_blFolder, const char* a_szTag, const char* a_szPath,
             const char* a_szPatterns, OsFileMonitorCallback a_pfnCallback, void* a_pvUser)
{
    if (!ImplOrLog(a_posfile))
    {
        return OS_STS_FAILURE;
    }
    if (!a_pfnCallback)
    {
        OS_LOG(OS_LOG_ERROR, "monitor>>> no callback...<%s>", a_szPath ? a_szPath : "(null)");
        return OS_STS_BADARGUMENT;
    }
    char szAbsolute[OS_PATH_SIZE];
    if (OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    OsFileRemoveTrailingSlash(szAbsolute);
    COsFileImpl* pimpl = a_posfile->m_posfileimpl;
    if (COsFileMonitor* posfilemonitorOld = pimpl->m_posfilemonitor)
    {
        // A watch that ended by itself (result 8, a stop from its callback) is
        // freed here; a running one is kept.
        if (!posfilemonitorOld->m_blStop || OsFileMonitorCurrent(nullptr) == posfilemonitorOld)
        {
            if (std::strcmp(posfilemonitorOld->m_szTarget, szAbsolute) == 0)
            {
                OS_LOG(OS_LOG_DEBUG, "Object is already in use (but this is okay in this instance)...<%s>",
                       szAbsolute);
                return OS_STS_SUCCESS;
            }
            OS_LOG(OS_LOG_WARNING, "Object is already in use...<%s> <%s>", szAbsolute, posfilemonitorOld->m_szTarget);
            return OS_STS_FAILURE;
        }
        a_posfile->MonitorStop();
    }
    // A folder watch shows itself as "<folder>/*": a folder for which that
    // does not fit is refused rather than shown (and reported) as an empty path.
    if (a_blFolder && std::strlen(szAbsolute) + 2 >= OS_PATH_SIZE)
    {
        OS_LOG(OS_LOG_ERROR, "path does not fit...<%s>", szAbsolute);
        return OS_STS_FAILURE;
    }
    struct stat st;
    if (stat(szAbsolute, &st) != 0 || (a_blFolder && !S_ISDIR(st.st_mode)))
    {
        OS_LOG(OS_LOG_ERROR, a_blFolder ? "Folder not found...<%s>" : "File not found...<%s>", szAbsolute);
        return OS_STS_FILENOTFOUND;
    }
    EOSSTS eossts = OS_STS_FAILURE;
    COsFileMonitor* posfilemonitor =
        Prepare(a_posfile, a_blFolder, a_szTag, szAbsolute, a_szPatterns, a_pfnCallback, a_pvUser, &eossts);
    if (!posfilemonitor)
    {
        return eossts;
    }
    pimpl->m_posfilemonitor = posfilemonitor;

    // The first call, on the caller's thread, before any thread runs.
    posfilemonitor->m_blInCallback = true;
    OsFileMonitorCall(posfilemonitor, OS_FILEMONITORCALL_FIRST);
    posfilemonitor->m_blInCallback = false;
    if (posfilemonitor->m_blStop)
    {
        // The callback asked to stop at once: nothing runs yet.
        a_posfile->MonitorStop();
        return OS_STS_SUCCESS;
    }

    char szThreadName[256];
    const char* szLast = std::strrchr(szAbsolute, OS_FILE_SEPARATOR);
    SStrPrintf(szThreadName, sizeof(szThreadName), a_blFolder ? "monitorfolder-%s" : "monitorfile-%s",
               szLast && szLast[1] ? szLast + 1 : szAbsolute);
    eossts = OsFileMonitorStartThreads(posfilemonitor, szThreadName);
    if (eossts != OS_STS_SUCCESS)
    {
        a_posfile->MonitorStop();
        return eossts;
    }
    OS_LOG(OS_LOG_DEBUG, "file>>> <%s> %llu", posfilemonitor->m_szTag,
           static_cast<unsigned long long>(OsGetCurrentThreadId()));
    return OS_STS_SUCCESS;
}

void FreeList(OsFileMonitorEntry** a_pposfilemonitorentry)
{
    if (!a_pposfilemonitorentry)
    {
        return;
    }
    OsFileMonitorEntry* pentry = *a_pposfilemonitorentry;
    while (pentry)
    {
        OsFileMonitorEntry* pentryNext = pentry->pNext;
        OS_MEM_FREE(pentry);
        pentry = pentryNext;
    }
    *a_pposfilemonitorentry = nullptr;
}

// Copies every record (the caller holds the records lock): false when memory ran out.
bool CopyLocked(const COsFileMonitor* a_posfilemonitor, OsFileMonitorEntry** a_pposfilemonitorentry)
{
    OsFileMonitorEntry** ppentryTail = a_pposfilemonitorentry;
    for (const OsFileMonitorRecord& record : a_posfilemonitor->m_vrecord)
    {
        OsFileMonitorEntry* pentry = static_cast<OsFileMonitorEntry*>(OS_MEM_ALLOC(sizeof(OsFileMonitorEntry)));
        if (!pentry)
        {
            OS_LOG(OS_LOG_WARNING, "OsMemNew filed...");
            FreeList(a_pposfilemonitorentry);
            return false;
        }
        std::memset(pentry, 0, sizeof(*pentry));
        SStrCpy(pentry->szPath, sizeof(pentry->szPath), record.strPath.c_str());
        pentry->eosfilemonitorstateEntry = record.eosfilemonitorstateRecord;
        pentry->u64Size = record.u64Size;
        pentry->u64Hash = record.u64Hash;
        pentry->u8Seen = record.blSeen ? 1 : 0;
        *ppentryTail = pentry;
        ppentryTail = &pentry->pNext;
    }
    return true;
}
} // namespace

COsFileMonitor::~COsFileMonitor()
{
    OsPlatWatchClose(m_iWatchFd.exchange(-1));
    OsPlatSyncClose(&m_osplatsyncStop);
}

EOSSTS COsFile::MonitorFile(const char* a_szTag, const char* a_szPath, OsFileMonitorCallback a_pfnCallback,
                            void* a_pvUser)
{
    return Start(this, false, a_szTag, a_szPath, nullptr, a_pfnCallback, a_pvUser);
}

EOSSTS COsFile::MonitorFolder(const char* a_szTag, const char* a_szFolder, const char* a_szPatterns,
                              OsFileMonitorCallback a_pfnCallback, void* a_pvUser)
{
    return Start(this, true, a_szTag, a_szFolder, a_szPatterns, a_pfnCallback, a_pvUser);
}

void COsFile::MonitorStop()
{
    if (!ImplOrLog(this))
    {
        return;
    }
    COsFileMonitor* posfilemonitor = m_posfileimpl->m_posfilemonitor;
    if (!posfilemonitor)
    {
        return;
    }
    if (OsFileMonitorCurrent(nullptr) == posfilemonitor)
    {
        // Inside this watch's callback: the watch's own threads end it once
        // the callback has returned; freeing it here would pull the state
        // from under them.
        OS_LOG(OS_LOG_DEBUG, "file>>> stop asked from the callback...<%s>", posfilemonitor->m_szWatched);
        OsFileMonitorRequestStop(posfilemonitor);
        return;
    }
    OS_LOG(OS_LOG_DEBUG, "file>>> COsFileImpl::MonitorStop: <%s>", posfilemonitor->m_szWatched);
    // The threads end before the watch leaves the object: a callback still
    // running on one of them asks the object about its watch.
    bool blEnded = EndThreads(posfilemonitor);
    m_posfileimpl->m_posfilemonitor = nullptr;
    if (blEnded)
    {
        delete posfilemonitor;
    }
}

EOSSTS COsFile::MonitorInfo(bool* a_pblInCallback, char* a_szPath, size_t a_sizetPath, EOSSTS* a_peosstsStatus,
                            OsFileMonitorCallback* a_ppfnCallback, void** a_ppvUser)
{
    if (!ImplOrLog(this))
    {
        return OS_STS_FAILURE;
    }
    const COsFileMonitor* posfilemonitor = m_posfileimpl->m_posfilemonitor;
    if (a_pblInCallback)
    {
        *a_pblInCallback = posfilemonitor && posfilemonitor->m_blInCallback;
    }
    if (a_szPath && a_sizetPath)
    {
        SStrCpy(a_szPath, a_sizetPath, posfilemonitor ? posfilemonitor->m_szWatched : "");
    }
    if (a_peosstsStatus)
    {
        *a_peosstsStatus = posfilemonitor ? static_cast<EOSSTS>(posfilemonitor->m_u32Status.load()) : OS_STS_SUCCESS;
    }
    if (a_ppfnCallback)
    {
        *a_ppfnCallback = posfilemonitor ? posfilemonitor->m_pfnCallback : nullptr;
    }
    if (a_ppvUser)
    {
        *a_ppvUser = posfilemonitor ? posfilemonitor->m_pvUser : nullptr;
    }
    return OS_STS_SUCCESS;
}

bool COsFile::MonitorGetChanges(OsFileMonitorEntry** a_pposfilemonitorentry)
{
    FreeList(a_pposfilemonitorentry);
    if (!ImplOrLog(this))
    {
        return false;
    }
    COsFileMonitor* posfilemonitor = m_posfileimpl->m_posfilemonitor;
    if (!posfilemonitor || !posfilemonitor->m_blFolder)
    {
        return posfilemonitor != nullptr;
    }
    eosfilemonitorcall eosfilemonitorcall = OS_FILEMONITORCALL_NONE;
    bool blInChange = OsFileMonitorCurrent(&eosfilemonitorcall) == posfilemonitor &&
                      eosfilemonitorcall == OS_FILEMONITORCALL_CHANGE;
    std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexRecords);
    bool blChanged = true;
    if (!blInChange)
    {
        // The states of the scan that called back are what a callback sees;
        // elsewhere a fresh scan judges the changes since the last one.
        OsFileMonitorDropRemovedLocked(posfilemonitor);
        blChanged = OsFileMonitorScanLocked(posfilemonitor, false);
    }
    if (a_pposfilemonitorentry && !CopyLocked(posfilemonitor, a_pposfilemonitorentry))
    {
        return false;
    }
    return blChanged;
}

void COsFile::MonitorFreeChanges(OsFileMonitorEntry** a_pposfilemonitorentry)
{
    FreeList(a_pposfilemonitorentry);
    if (!ImplOrLog(this) || !m_posfileimpl->m_posfilemonitor)
    {
        return;
    }
    COsFileMonitor* posfilemonitor = m_posfileimpl->m_posfilemonitor;
    std::lock_guard<std::mutex> lock(posfilemonitor->m_mutexRecords);
    OsFileMonitorDropRemovedLocked(posfilemonitor);
}
