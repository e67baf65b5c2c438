// Named memory: per-thread work blocks found by the name in their tracker
// record, and process-wide named values with release callbacks.
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmemimpl.h"
#include "os_cosstring.h"
#include "os_platthreadid.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// One named global.
struct OsMemGlobal
{
    char szName[128];
    void* pvValue;
    OsMemPfnRelease pfnrelease;
};

constexpr uint32_t kGlobalsPerChunk = 8;

// Longest block name: the whole name is the key, so a longer one is refused
// rather than cut (two names cut to the same text would share one block).
constexpr size_t kNameMax = 63;

// Room for ":name:thread:" with the longest name and a 64-bit thread id.
constexpr size_t kKeySize = kNameMax + 2 * sizeof(uint64_t) + 4;

#define MEM_LOG_AT(file, line, level, ...) COsLog::Printf(g_poslog, (file), (line), (level), __VA_ARGS__)

// The thread id inside a record name ":name:tid:", or 0 when the name is not
// of that form.
uint64_t ThreadOfName(const char* a_szName)
{
    if (a_szName[0] != ':')
    {
        return 0;
    }
    const char* szColon = std::strchr(a_szName + 1, ':');
    if (!szColon || !std::isxdigit(static_cast<unsigned char>(szColon[1])))
    {
        return 0;
    }
    return std::strtoull(szColon + 1, nullptr, 16);
}

// The calling thread's key of the name, ":name:thread:".
void ThreadKey(const char* a_szName, char* a_szKey, size_t a_sizetKey)
{
    SStrPrintf(a_szKey, a_sizetKey, ":%s:%llx:", a_szName, static_cast<unsigned long long>(OsPlatThreadId()));
}
} // namespace

void* COsMem::ThreadSafeAlloc(const char* a_szName, uint64_t a_u64Bytes, const char* a_szFile, int a_iLine,
                              uint32_t a_u32Flags)
{
    const char* szProblem = nullptr;
    if (!m_posmemimpl)
    {
        szProblem = "mem>>> m_posmemimpl is null...";
    }
    else if (!a_szName || !a_szName[0])
    {
        szProblem = "mem>>> a_szName is null or an empty string...";
    }
    else if (a_u64Bytes == 0)
    {
        szProblem = "mem>>> a_u64Bytes is 0...";
    }
    else if (a_u32Flags != OS_MEM_FLAG_NORMAL && a_u32Flags != OS_MEM_FLAG_VIRTUAL)
    {
        szProblem = "mem>>> a_eoslogflag must be normal or virtual...";
    }
    else if (std::strchr(a_szName, ':'))
    {
        szProblem = "mem>>> thread-safe names can't have colons in them...";
    }
    else if (std::strlen(a_szName) > kNameMax)
    {
        szProblem = "mem>>> thread-safe names can't be longer than 63 characters...";
    }
    else if (a_u64Bytes > SIZE_MAX / 2)
    {
        szProblem = "mem>>> a_u64Bytes is too large...";
    }
    if (szProblem)
    {
        OS_LOG(OS_LOG_WARNING, "%s", szProblem);
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
        return nullptr;
    }
    char szKey[kKeySize];
    ThreadKey(a_szName, szKey, sizeof(szKey));

    COsMemImpl* pimpl = m_posmemimpl;
    pimpl->Lock();
    // The record name is exactly the key, so the lookup compares whole names:
    // a name that merely contains the key (a mapped view's) is never taken.
    OsMemRecord* precordOld = pimpl->Manage(szKey, nullptr, nullptr, OS_MEMTRACKER_FINDBYNAME);
    if (precordOld && precordOld->u64Size >= a_u64Bytes + OS_MEM_PAD)
    {
        void* pvBlock = precordOld->pvAddress;
        pimpl->Unlock();
        return pvBlock;
    }
    void* pvOld = precordOld ? precordOld->pvAddress : nullptr;
    uint64_t u64OldSize = precordOld ? precordOld->u64Size : 0;
    void* pvBlock = Alloc(static_cast<size_t>(a_u64Bytes), a_szFile, a_iLine, a_u32Flags, 0, szKey);
    if (!pvBlock)
    {
        OS_LOG(OS_LOG_WARNING, "Alloc failed...");
        pimpl->Unlock();
        return nullptr;
    }
    if (pvOld)
    {
        std::memcpy(pvBlock, pvOld, static_cast<size_t>(u64OldSize));
        Free(pvOld, a_szFile, a_iLine, a_u32Flags, 0);
    }
    OsMemRecord* precord = pimpl->Manage(pvBlock, nullptr, nullptr, OS_MEMTRACKER_FINDBYADDRESS);
    if (precord)
    {
        SStrCpy(precord->szName, sizeof(precord->szName), szKey);
    }
    else
    {
        OS_LOG(OS_LOG_WARNING, "Manage failed while trying to grow thread-safe memory...");
    }
    pimpl->Unlock();
    return pvBlock;
}

void COsMem::ThreadSafeFree(const char* a_szName, const char* a_szFile, int a_iLine, uint32_t a_u32Flags)
{
    const char* szProblem = nullptr;
    if (!m_posmemimpl)
    {
        szProblem = "mem>>> m_posmemimpl is null...";
    }
    else if (a_szName && std::strchr(a_szName, ':'))
    {
        szProblem = "mem>>> thread-safe names can't have colons in them...";
    }
    else if (a_szName && std::strlen(a_szName) > kNameMax)
    {
        szProblem = "mem>>> thread-safe names can't be longer than 63 characters...";
    }
    if (szProblem)
    {
        OS_LOG(OS_LOG_WARNING, "%s", szProblem);
        MEM_LOG_AT(a_szFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
        return;
    }
    COsMemImpl* pimpl = m_posmemimpl;
    pimpl->Lock();
    // Only the calling thread's block of the name: another thread's block of
    // the same name is in use by that thread, which owns it until it ends.
    if (a_szName && a_szName[0])
    {
        char szKey[kKeySize];
        ThreadKey(a_szName, szKey, sizeof(szKey));
        OsMemRecord* precord = pimpl->Manage(szKey, nullptr, nullptr, OS_MEMTRACKER_FINDBYNAME);
        if (precord && precord->eosmemtypeBlock != OS_MEMTYPE_MEMORYMAP)
        {
            Free(precord->pvAddress, a_szFile, a_iLine, a_u32Flags, 0);
        }
    }
    // Blocks of threads that ended are collected on every call.
    for (uint32_t u32 = 0; u32 < OS_MEM_SLOTS; ++u32)
    {
        const OsMemRecord& record = pimpl->m_arecord[u32];
        if (record.szName[0] != ':' || record.eosmemtypeBlock == OS_MEMTYPE_MEMORYMAP || !pimpl->m_apvAddress[u32])
        {
            continue;
        }
        uint64_t u64Thread = ThreadOfName(record.szName);
        if (u64Thread && !OsPlatThreadIsAlive(u64Thread))
        {
            Free(pimpl->m_apvAddress[u32], a_szFile, a_iLine, a_u32Flags, 0);
        }
    }
    pimpl->Unlock();
}

void COsMem::GlobalsCreate()
{
    if (!m_posmemimpl)
    {
        OS_LOG(OS_LOG_WARNING, "impl is null...");
        return;
    }
    if (m_posmemimpl->m_poslnkGlobals.load())
    {
        return;
    }
    COsLnk* poslnk = new (std::nothrow) COsLnk(sizeof(OsMemGlobal), kGlobalsPerChunk, nullptr);
    if (!poslnk)
    {
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    COsLnk* poslnkNone = nullptr;
    if (!m_posmemimpl->m_poslnkGlobals.compare_exchange_strong(poslnkNone, poslnk))
    {
        delete poslnk; // another thread was first
        return;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(poslnk), 4, "COsLnk");
}

void COsMem::GlobalsDestroy()
{
    if (!m_posmemimpl)
    {
        OS_LOG(OS_LOG_WARNING, "impl is null...");
        return;
    }
    COsLnk* poslnk = m_posmemimpl->m_poslnkGlobals.exchange(nullptr);
    if (!poslnk)
    {
        return;
    }
    // The items are taken out under the lock; the callbacks run after it is
    // released, in list order, so that a callback may use the globals itself.
    uint32_t u32Items = 0;
    void* pvFirst = poslnk->LinkGetFirstAndLock("COsMemImpl::~COsMemImpl()", __FILE_NAME__, __LINE__, true);
    for (void* pv = pvFirst; pv; pv = poslnk->LinkGetNext(pv))
    {
        ++u32Items;
    }
    OsMemGlobal* pglobal =
        u32Items ? static_cast<OsMemGlobal*>(OS_MEM_ALLOC(sizeof(OsMemGlobal) * u32Items)) : nullptr;
    uint32_t u32Taken = 0;
    for (void* pv = pvFirst; pv && pglobal; pv = poslnk->LinkGetNext(pv))
    {
        pglobal[u32Taken++] = *static_cast<OsMemGlobal*>(pv);
    }
    poslnk->LinkRemove(nullptr, true, false);
    poslnk->LinkUnlock();
    for (uint32_t u32 = 0; u32 < u32Taken; ++u32)
    {
        if (pglobal[u32].pfnrelease)
        {
            pglobal[u32].pfnrelease(pglobal[u32].pvValue);
        }
    }
    if (pglobal)
    {
        OS_MEM_FREE(pglobal);
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(poslnk));
    delete poslnk;
}

bool COsMem::GlobalSet(const char* a_szName, void* a_pvValue, OsMemPfnRelease a_pfnrelease)
{
    if (!m_posmemimpl)
    {
        OS_LOG(OS_LOG_WARNING, "impl is null...");
        return false;
    }
    COsLnk* poslnk = m_posmemimpl->m_poslnkGlobals.load();
    if (!poslnk || !a_szName)
    {
        return false;
    }
    OsMemGlobal global{};
    SStrNcpy(global.szName, sizeof(global.szName), a_szName, sizeof(global.szName) - 1);
    global.pvValue = a_pvValue;
    global.pfnrelease = a_pfnrelease;
    // The duplicate check and the insertion form one step under the list lock.
    for (void* pv = poslnk->LinkGetFirstAndLock("COsMemImpl::GlobalSet", __FILE_NAME__, __LINE__, true); pv;
         pv = poslnk->LinkGetNext(pv))
    {
        if (std::strcmp(static_cast<OsMemGlobal*>(pv)->szName, global.szName) == 0)
        {
            poslnk->LinkUnlock();
            OS_LOG(OS_LOG_WARNING, "duplicate global name...<%s>", global.szName);
            return false;
        }
    }
    void* pvStored = poslnk->LinkCreateAndLock(&global, nullptr, false, false);
    poslnk->LinkUnlock();
    return pvStored != nullptr;
}

void* COsMem::GlobalGet(const char* a_szName)
{
    if (!m_posmemimpl)
    {
        OS_LOG(OS_LOG_WARNING, "impl is null...");
        return nullptr;
    }
    COsLnk* poslnk = m_posmemimpl->m_poslnkGlobals.load();
    if (!poslnk || !a_szName)
    {
        return nullptr;
    }
    void* pvValue = nullptr;
    for (void* pv = poslnk->LinkGetFirstAndLock("COsMemImpl::GlobalGet", __FILE_NAME__, __LINE__, true); pv;
         pv = poslnk->LinkGetNext(pv))
    {
        if (std::strcmp(static_cast<OsMemGlobal*>(pv)->szName, a_szName) == 0)
        {
            pvValue = static_cast<OsMemGlobal*>(pv)->pvValue;
            break;
        }
    }
    poslnk->LinkUnlock();
    return pvValue;
}
