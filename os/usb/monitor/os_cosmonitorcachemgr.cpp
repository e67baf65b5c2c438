// The manager of the button-monitoring caches: a list of cache pointers
// (native pointers, eight per chunk) and the rule that, among the caches of
// one vendor and product id, the cache on the lowest wire runs the
// reconnection thread (the newest among equals).
//
// New and Delete run one at a time (the operation mutex), so a cache found
// under the list lock stays alive after the lock is released: the threads
// of displaced caches are stopped only then, as a stop may take 70 s and
// walks of the list (the monitor's road) must not wait for it.
#include "os_cosmonitorcache.h"

#include "os_coslnk.h"
#include "os_coslog.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t OS_CACHEMGR_ITEMSPERCHUNK = 8;

COsMonitorCache* CacheOf(void* a_pvItem)
{
    return a_pvItem ? *static_cast<COsMonitorCache**>(a_pvItem) : nullptr;
}

bool SameIds(const COsMonitorCache* a_posmonitorcache, uint32_t a_u32Vid, uint32_t a_u32Pid)
{
    return a_posmonitorcache->GetVid() == a_u32Vid && a_posmonitorcache->GetPid() == a_u32Pid;
}

// A cache whose thread did not stop is left in memory (the thread uses it).
void DeleteCache(COsMonitorCache* a_posmonitorcache)
{
    a_posmonitorcache->ReconnectionStop();
    if (a_posmonitorcache->IsThreadDetached())
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> cache kept for a thread still running...<%p>",
               static_cast<void*>(a_posmonitorcache));
        return;
    }
    delete a_posmonitorcache;
}
} // namespace

COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnk(nullptr), m_pvCursor(nullptr), m_blLocked(false) {}

COsMonitorCacheMgr::~COsMonitorCacheMgr()
{
    std::lock_guard<std::mutex> lockOps(m_mutexOps);
    if (!m_poslnk)
    {
        return;
    }
    while (true)
    {
        void* pvItem =
            m_poslnk->LinkGetFirstAndLock("COsMonitorCacheMgr::~COsMonitorCacheMgr", __FILE_NAME__, __LINE__, true);
        COsMonitorCache* posmonitorcache = CacheOf(pvItem);
        if (!posmonitorcache)
        {
            m_poslnk->LinkUnlock();
            break;
        }
        m_poslnk->LinkRemove(&posmonitorcache, false, false);
        m_poslnk->LinkUnlock();
        DeleteCache(posmonitorcache);
    }
    delete m_poslnk;
    m_poslnk = nullptr;
}

COsMonitorCache* COsMonitorCacheMgr::New(uint8_t a_u8StartPrograms, uint8_t a_u8Reconnection, const char* a_szXml,
                                         const char* a_szLoggedIn, const char* a_szSessionId,
                                         const char* a_szUserName)
{
    std::lock_guard<std::mutex> lockOps(m_mutexOps);
    if (!m_poslnk)
    {
        m_poslnk = new (std::nothrow) COsLnk(sizeof(COsMonitorCache*), OS_CACHEMGR_ITEMSPERCHUNK, OsLnkCompareBytes);
        if (!m_poslnk || !m_poslnk->m_poslnkimpl)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
            delete m_poslnk;
            m_poslnk = nullptr;
            return nullptr;
        }
    }
    COsMonitorCache* posmonitorcache =
        new (std::nothrow) COsMonitorCache(a_u8StartPrograms, a_szXml, a_szLoggedIn, a_szSessionId, a_szUserName);
    if (!posmonitorcache || !posmonitorcache->GetXml())
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        delete posmonitorcache;
        return nullptr;
    }
    COsMonitorCache* posmonitorcacheCandidate = posmonitorcache;
    std::vector<COsMonitorCache*> vposmonitorcacheSame;
    if (a_u8Reconnection)
    {
        for (void* pvItem = m_poslnk->LinkGetFirstAndLock("COsMonitorCacheMgr::New", __FILE_NAME__, __LINE__, true);
             pvItem; pvItem = m_poslnk->LinkGetNext(pvItem))
        {
            COsMonitorCache* posmonitorcacheListed = CacheOf(pvItem);
            if (!posmonitorcacheListed ||
                !SameIds(posmonitorcacheListed, posmonitorcache->GetVid(), posmonitorcache->GetPid()))
            {
                continue;
            }
            vposmonitorcacheSame.push_back(posmonitorcacheListed);
            // The list runs from the oldest: a listed cache on the same wire
            // as a listed candidate is the newer one. The new cache is the
            // newest of all.
            const bool blBetter = posmonitorcacheListed->GetWire() < posmonitorcacheCandidate->GetWire() ||
                                  (posmonitorcacheListed->GetWire() == posmonitorcacheCandidate->GetWire() &&
                                   posmonitorcacheCandidate != posmonitorcache);
            if (blBetter)
            {
                posmonitorcacheCandidate = posmonitorcacheListed;
            }
        }
        m_poslnk->LinkUnlock();
        // Every cache of the device but the winner gives up its thread.
        for (COsMonitorCache* posmonitorcacheSame : vposmonitorcacheSame)
        {
            if (posmonitorcacheSame != posmonitorcacheCandidate)
            {
                posmonitorcacheSame->ReconnectionStop();
            }
        }
        posmonitorcacheCandidate->ReconnectionStart();
    }
    if (!m_poslnk->LinkCreate(&posmonitorcache, nullptr, false))
    {
        OS_LOG(OS_LOG_ERROR, "Add failed...");
        delete posmonitorcache;
        return nullptr;
    }
    return posmonitorcache;
}

void COsMonitorCacheMgr::Delete(COsMonitorCache** a_pposmonitorcache)
{
    if (!a_pposmonitorcache || !*a_pposmonitorcache)
    {
        return;
    }
    std::lock_guard<std::mutex> lockOps(m_mutexOps);
    if (!m_poslnk)
    {
        return;
    }
    COsMonitorCache* posmonitorcache = *a_pposmonitorcache;
    *a_pposmonitorcache = nullptr;
    m_poslnk->LinkRemove(&posmonitorcache, false, true);
    const bool blStopped = posmonitorcache->ReconnectionStop();
    const uint32_t u32Vid = posmonitorcache->GetVid();
    const uint32_t u32Pid = posmonitorcache->GetPid();
    const std::string strSerial = posmonitorcache->GetSerialNumber();
    DeleteCache(posmonitorcache);
    if (!blStopped)
    {
        return;
    }
    // The duty passes to the best remaining cache of the device: a USB cache
    // of the ids, or a network cache of the same serial number.
    COsMonitorCache* posmonitorcacheHeir = nullptr;
    for (void* pvItem = m_poslnk->LinkGetFirstAndLock("COsMonitorCacheMgr::New", __FILE_NAME__, __LINE__, true); pvItem;
         pvItem = m_poslnk->LinkGetNext(pvItem))
    {
        COsMonitorCache* posmonitorcacheListed = CacheOf(pvItem);
        if (!posmonitorcacheListed || !SameIds(posmonitorcacheListed, u32Vid, u32Pid))
        {
            continue;
        }
        if (posmonitorcacheListed->GetWire() != OS_USBWIRE_USB &&
            std::strcmp(posmonitorcacheListed->GetSerialNumber(), strSerial.c_str()) != 0)
        {
            continue;
        }
        if (!posmonitorcacheHeir || posmonitorcacheListed->GetWire() < posmonitorcacheHeir->GetWire())
        {
            posmonitorcacheHeir = posmonitorcacheListed;
        }
    }
    m_poslnk->LinkUnlock();
    if (posmonitorcacheHeir)
    {
        posmonitorcacheHeir->ReconnectionStart();
    }
}

COsMonitorCache* COsMonitorCacheMgr::GetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine)
{
    if (!m_poslnk)
    {
        return nullptr;
    }
    m_pvCursor = m_poslnk->LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, true);
    m_blLocked = true;
    return CacheOf(m_pvCursor);
}

COsMonitorCache* COsMonitorCacheMgr::GetNext()
{
    if (!m_poslnk || !m_pvCursor)
    {
        return nullptr;
    }
    m_pvCursor = m_poslnk->LinkGetNext(m_pvCursor);
    return CacheOf(m_pvCursor);
}

void COsMonitorCacheMgr::Unlock()
{
    m_pvCursor = nullptr;
    if (m_poslnk && m_blLocked)
    {
        m_blLocked = false;
        m_poslnk->LinkUnlock();
    }
}
