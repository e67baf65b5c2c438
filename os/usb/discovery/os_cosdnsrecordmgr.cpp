// The DNS record store: its list, merging, expiry and the end of a batch.
#include "os_cosdnsrecordmgr.h"

#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_costime.h"

#include <cstddef>
#include <cstring>

namespace
{
// Records are removed by identity: the key given to the list is the item itself.
int32_t SameItem(const void* a_pvItem, const void* a_pvKey, uint32_t)
{
    return a_pvItem == a_pvKey ? 0 : 1;
}

bool IsKeptType(uint16_t a_usType)
{
    return a_usType == OS_MDNS_TYPE_A || a_usType == OS_MDNS_TYPE_PTR || a_usType == OS_MDNS_TYPE_TXT ||
           a_usType == OS_MDNS_TYPE_AAAA || a_usType == OS_MDNS_TYPE_SRV;
}

// The string count of a TXT record, within 0..256.
int32_t TxtCount(const OsDnsRecord* a_posdnsrecord)
{
    int32_t lCount = a_posdnsrecord->data.txt.lCount;
    const int32_t lMax = static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS);
    return lCount < 0 ? 0 : (lCount > lMax ? lMax : lCount);
}

// The bytes of the data union a record of the type uses.
size_t DataSize(const OsDnsRecord* a_posdnsrecord)
{
    switch (a_posdnsrecord->usType)
    {
    case OS_MDNS_TYPE_A:
        return sizeof(a_posdnsrecord->data.abIpv4);
    case OS_MDNS_TYPE_AAAA:
        return sizeof(a_posdnsrecord->data.abIpv6);
    case OS_MDNS_TYPE_PTR:
        return sizeof(a_posdnsrecord->data.szPtr);
    case OS_MDNS_TYPE_SRV:
        return sizeof(a_posdnsrecord->data.srv);
    case OS_MDNS_TYPE_TXT:
        return offsetof(OsDnsTxtData, aszString) + static_cast<size_t>(TxtCount(a_posdnsrecord)) * OS_DNSRECORD_TEXTSIZE;
    default:
        return 0;
    }
}

// Copies what the source's type uses, so that a stored record touches only
// the pages it needs; the rest of the destination is never read for that type.
void CopyRecord(OsDnsRecord* a_posdnsrecordDst, const OsDnsRecord* a_posdnsrecordSrc)
{
    a_posdnsrecordDst->usType = a_posdnsrecordSrc->usType;
    a_posdnsrecordDst->ulTtl = a_posdnsrecordSrc->ulTtl;
    std::memcpy(a_posdnsrecordDst->szOwner, a_posdnsrecordSrc->szOwner, sizeof(a_posdnsrecordDst->szOwner));
    a_posdnsrecordDst->szOwner[sizeof(a_posdnsrecordDst->szOwner) - 1] = 0;
    std::memcpy(&a_posdnsrecordDst->data, &a_posdnsrecordSrc->data, DataSize(a_posdnsrecordSrc));
    if (a_posdnsrecordSrc->usType == OS_MDNS_TYPE_TXT)
    {
        a_posdnsrecordDst->data.txt.lCount = TxtCount(a_posdnsrecordSrc);
    }
    a_posdnsrecordDst->osnicaddress = a_posdnsrecordSrc->osnicaddress;
}

// The key: interface index, type and owner name, and for a PTR record its
// target too. Every scanner of a service type answers with a PTR record of
// the same owner (the type), one per instance: keyed by the owner alone, the
// second scanner's PTR record would replace the first one's, and a goodbye
// of one instance would take another's pointer with it.
bool SameKey(const OsDnsRecord* a_posdnsrecordA, const OsDnsRecord* a_posdnsrecordB)
{
    return a_posdnsrecordA->osnicaddress.ulIndex == a_posdnsrecordB->osnicaddress.ulIndex &&
           a_posdnsrecordA->usType == a_posdnsrecordB->usType &&
           std::strcmp(a_posdnsrecordA->szOwner, a_posdnsrecordB->szOwner) == 0 &&
           (a_posdnsrecordA->usType != OS_MDNS_TYPE_PTR ||
            std::strcmp(a_posdnsrecordA->data.szPtr, a_posdnsrecordB->data.szPtr) == 0);
}
} // namespace

bool OsDnsRecordFromMdns(OsDnsRecord* a_posdnsrecord, const OsMdnsRecord* a_posmdnsrecord,
                         const OsNicAddress* a_posnicaddress)
{
    if (!a_posdnsrecord || !a_posmdnsrecord || !a_posnicaddress || !IsKeptType(a_posmdnsrecord->usType))
    {
        return false;
    }
    a_posdnsrecord->usType = a_posmdnsrecord->usType;
    a_posdnsrecord->ulTtl = a_posmdnsrecord->ulTtl;
    SStrCpy(a_posdnsrecord->szOwner, sizeof(a_posdnsrecord->szOwner), a_posmdnsrecord->szName);
    switch (a_posmdnsrecord->usType)
    {
    case OS_MDNS_TYPE_A:
        std::memcpy(a_posdnsrecord->data.abIpv4, a_posmdnsrecord->abAddress, 4);
        break;
    case OS_MDNS_TYPE_AAAA:
        std::memcpy(a_posdnsrecord->data.abIpv6, a_posmdnsrecord->abAddress, 16);
        break;
    case OS_MDNS_TYPE_PTR:
        SStrCpy(a_posdnsrecord->data.szPtr, sizeof(a_posdnsrecord->data.szPtr), a_posmdnsrecord->szTarget);
        break;
    case OS_MDNS_TYPE_SRV:
        SStrCpy(a_posdnsrecord->data.srv.szTarget, sizeof(a_posdnsrecord->data.srv.szTarget),
                a_posmdnsrecord->szTarget);
        a_posdnsrecord->data.srv.usPort = a_posmdnsrecord->usPort;
        a_posdnsrecord->data.srv.usPriority = a_posmdnsrecord->usPriority;
        a_posdnsrecord->data.srv.usWeight = a_posmdnsrecord->usWeight;
        break;
    default: // TXT
    {
        uint32_t u32Offset = 0;
        const uint8_t* pu8String = nullptr;
        uint32_t u32Length = 0;
        int32_t lCount = 0;
        while (OsMdnsTxtNext(a_posmdnsrecord, &u32Offset, &pu8String, &u32Length))
        {
            if (lCount == static_cast<int32_t>(OS_DNSRECORD_TXTSTRINGS))
            {
                OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns TXT strings after %u left out...<%s>",
                           OS_DNSRECORD_TXTSTRINGS, a_posdnsrecord->szOwner);
                break;
            }
            // A wire string is at most 255 bytes, so it always fits with its terminator.
            char* szString = a_posdnsrecord->data.txt.aszString[lCount++];
            std::memcpy(szString, pu8String, u32Length);
            szString[u32Length] = 0;
        }
        a_posdnsrecord->data.txt.lCount = lCount;
        break;
    }
    }
    a_posdnsrecord->osnicaddress = *a_posnicaddress;
    a_posdnsrecord->llTimeStamp = 0;
    a_posdnsrecord->lState = OS_DNSRECORD_UNCHANGED;
    return true;
}

COsDnsRecordMgr::COsDnsRecordMgr() : m_pfnNow(OsTimeNow)
{
}

COsDnsRecordMgr::~COsDnsRecordMgr()
{
    COsLnk* poslnk = m_poslnk.exchange(nullptr);
    if (poslnk)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p delete-object", static_cast<void*>(poslnk));
        delete poslnk;
    }
}

void COsDnsRecordMgr::SetClockForTest(OsDnsClockFn a_pfnNow)
{
    m_pfnNow.store(a_pfnNow ? a_pfnNow : OsTimeNow);
}

// The list, created on first use. Two threads that race here both build one;
// the loser deletes its own.
COsLnk* COsDnsRecordMgr::List()
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    if (poslnk)
    {
        return poslnk;
    }
    COsLnk* poslnkNew = new (std::nothrow) COsLnk(sizeof(OsDnsRecord), OS_DNSRECORD_CHUNK, SameItem);
    if (!poslnkNew || !poslnkNew->m_poslnkimpl)
    {
        delete poslnkNew;
        OS_LOG(OS_LOG_ERROR, "OsMemNew failed...");
        return nullptr;
    }
    if (!m_poslnk.compare_exchange_strong(poslnk, poslnkNew, std::memory_order_acq_rel))
    {
        delete poslnkNew;
        return poslnk;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> addr:%p  size:%7d  new %s", static_cast<void*>(poslnkNew),
               static_cast<int>(sizeof(COsLnk)), "COsLnk");
    return poslnkNew;
}

void COsDnsRecordMgr::Update(const OsDnsRecord* a_posdnsrecord, bool a_blLock, bool a_blKeep)
{
    COsLnk* poslnk = List();
    if (!poslnk)
    {
        return;
    }
    if (a_posdnsrecord && !IsKeptType(a_posdnsrecord->usType))
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsRecordMgr::Update: record type %u not kept...<%s>",
               a_posdnsrecord->usType, a_posdnsrecord->szOwner);
        a_posdnsrecord = nullptr;
    }
    OsDnsRecord* posdnsrecordFound = nullptr;
    // Only the new and replaced marks of the previous Update end here: an
    // expired mark lasts until UpdateAndUnlock, so that expiry within a batch
    // of several records really removes the record.
    for (auto* p = static_cast<OsDnsRecord*>(
             poslnk->LinkGetFirstAndLock("COsDnsRecordMgr::Update", __FILE_NAME__, __LINE__, a_blLock));
         p; p = static_cast<OsDnsRecord*>(poslnk->LinkGetNext(p)))
    {
        if (p->lState == OS_DNSRECORD_NEW || p->lState == OS_DNSRECORD_REPLACED)
        {
            p->lState = OS_DNSRECORD_UNCHANGED;
        }
        if (a_posdnsrecord && !posdnsrecordFound && SameKey(p, a_posdnsrecord))
        {
            posdnsrecordFound = p;
        }
    }
    if (a_posdnsrecord)
    {
        OsDnsRecord* posdnsrecordStored = posdnsrecordFound;
        if (!posdnsrecordStored)
        {
            // A fresh slot is zero: only the part the record uses is written.
            posdnsrecordStored = static_cast<OsDnsRecord*>(poslnk->LinkCreateAndLock(nullptr, nullptr, false, false));
        }
        if (posdnsrecordStored)
        {
            // A goodbye for a record this batch already expired (the PTR
            // cascade runs ahead of the service's own goodbyes) keeps it
            // expired; any other record found is replaced.
            bool blGone = posdnsrecordFound && posdnsrecordFound->lState == OS_DNSRECORD_EXPIRED &&
                          a_posdnsrecord->ulTtl == 0;
            CopyRecord(posdnsrecordStored, a_posdnsrecord);
            posdnsrecordStored->lState =
                blGone ? OS_DNSRECORD_EXPIRED : (posdnsrecordFound ? OS_DNSRECORD_REPLACED : OS_DNSRECORD_NEW);
            posdnsrecordStored->llTimeStamp = m_pfnNow.load()();
        }
    }
    if (!a_blKeep)
    {
        Expire(poslnk);
    }
}

// Marks the records whose time ran out, and with an expiring PTR record the
// records of its service instance on the same adapter.
void COsDnsRecordMgr::Expire(COsLnk* a_poslnk)
{
    const int64_t llNow = m_pfnNow.load()();
    for (auto* p = static_cast<OsDnsRecord*>(
             a_poslnk->LinkGetFirstAndLock("COsDnsRecordMgr::Update", __FILE_NAME__, __LINE__, false));
         p; p = static_cast<OsDnsRecord*>(a_poslnk->LinkGetNext(p)))
    {
        if (p->lState == OS_DNSRECORD_EXPIRED || !IsKeptType(p->usType) ||
            (p->ulTtl != 0 && p->llTimeStamp + static_cast<int64_t>(p->ulTtl) >= llNow))
        {
            continue;
        }
        p->lState = OS_DNSRECORD_EXPIRED;
        if (p->usType != OS_MDNS_TYPE_PTR)
        {
            continue;
        }
        const char* szInstance = p->data.szPtr;
        const uint32_t ulIndex = p->osnicaddress.ulIndex;
        for (auto* q = static_cast<OsDnsRecord*>(
                 a_poslnk->LinkGetFirstAndLock("COsDnsRecordMgr::Update", __FILE_NAME__, __LINE__, false));
             q; q = static_cast<OsDnsRecord*>(a_poslnk->LinkGetNext(q)))
        {
            if (q->osnicaddress.ulIndex != ulIndex || std::strcmp(q->szOwner, szInstance) != 0)
            {
                continue;
            }
            if (q->usType == OS_MDNS_TYPE_TXT || q->usType == OS_MDNS_TYPE_PTR)
            {
                q->lState = OS_DNSRECORD_EXPIRED;
                continue;
            }
            if (q->usType != OS_MDNS_TYPE_SRV)
            {
                continue;
            }
            // The SRV record goes, and the addresses of its target host with
            // it, also when the SRV record had already run out on its own.
            q->lState = OS_DNSRECORD_EXPIRED;
            for (auto* r = static_cast<OsDnsRecord*>(
                     a_poslnk->LinkGetFirstAndLock("COsDnsRecordMgr::Update", __FILE_NAME__, __LINE__, false));
                 r; r = static_cast<OsDnsRecord*>(a_poslnk->LinkGetNext(r)))
            {
                if ((r->usType == OS_MDNS_TYPE_A || r->usType == OS_MDNS_TYPE_AAAA) &&
                    r->osnicaddress.ulIndex == ulIndex && std::strcmp(r->szOwner, q->data.srv.szTarget) == 0)
                {
                    r->lState = OS_DNSRECORD_EXPIRED;
                }
            }
        }
    }
}

void COsDnsRecordMgr::UpdateAndUnlock()
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    if (!poslnk)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> COsDnsRecordMgr::UpdateAndUnlock: no store...");
        return;
    }
    auto* p = static_cast<OsDnsRecord*>(
        poslnk->LinkGetFirstAndLock("COsDnsRecordMgr::UpdateAndUnlock()", __FILE_NAME__, __LINE__, false));
    while (p)
    {
        auto* pNext = static_cast<OsDnsRecord*>(poslnk->LinkGetNext(p));
        if (p->lState == OS_DNSRECORD_EXPIRED)
        {
            poslnk->LinkRemove(p, false, false);
        }
        else
        {
            p->lState = OS_DNSRECORD_UNCHANGED;
        }
        p = pNext;
    }
    poslnk->LinkUnlock();
}

void COsDnsRecordMgr::Unlock()
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    if (poslnk)
    {
        poslnk->LinkUnlock();
    }
}

bool COsDnsRecordMgr::IsEmpty()
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    return !poslnk || poslnk->LinkIsEmpty();
}

OsDnsRecord* COsDnsRecordMgr::RecordGetFirst(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock)
{
    COsLnk* poslnk = List();
    return poslnk ? static_cast<OsDnsRecord*>(poslnk->LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, a_blLock))
                  : nullptr;
}

OsDnsRecord* COsDnsRecordMgr::RecordGetNext(const OsDnsRecord* a_posdnsrecordPrevious)
{
    COsLnk* poslnk = m_poslnk.load(std::memory_order_acquire);
    return poslnk && a_posdnsrecordPrevious ? static_cast<OsDnsRecord*>(poslnk->LinkGetNext(a_posdnsrecordPrevious))
                                            : nullptr;
}
