// The adapter object's life cycle, its cancel state and wake event, the
// link and address watch, and the look-ups of socket records.
#include "os_cosdnsnicsimpl.h"

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costhread.h"
#include "os_cosusbnew.h"
#include "os_platnic.h"

#include <cstdlib>
#include <cstring>

namespace
{
// "7,12" into the table (at most 64 non-zero numbers, 0 ends it).
void ReadForcedIndexes(uint32_t* a_pu32Table, size_t a_sizetTable)
{
    // Without a configuration object or an item the loop doesn't run, and only the closing 0 is
    // written, which leaves the table empty.
    const char* szItem = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, 187) : nullptr;
    size_t sizetCount = 0;
    // The bound keeps one slot back for the closing 0, so a 64-entry table takes at most 63
    // numbers.
    for (const char* p = szItem; p && *p && sizetCount < a_sizetTable - 1;)
    {
        char* pEnd = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. For "7,12" the first pass
        // stores 7 and stops at the comma, the second finds no number there and steps over it, and
        // the third stores 12.
        unsigned long ulIndex = std::strtoul(p, &pEnd, 0);
        if (pEnd == p)
        {
            // strtoul moved nothing, so skip one character by hand; otherwise the loop would stay
            // on the same separator forever.
            ++p;
            continue;
        }
        // A 0 in the text must not be stored, because it would end the table early and hide the
        // numbers after it.
        if (ulIndex != 0 && ulIndex <= 0xFFFFFFFFul)
        {
            a_pu32Table[sizetCount++] = static_cast<uint32_t>(ulIndex);
        }
        p = pEnd;
    }
    a_pu32Table[sizetCount] = 0;
}
} // namespace

// A datagram keeps its bytes either in the separate pbData buffer or inline in abData, and a set
// pbData wins. Readers go through here so that they need not know which one is in use.
const uint8_t* OsDnsDatagramData(const OsDnsDatagram* a_posdnsdatagram)
{
    return a_posdnsdatagram->pbData ? a_posdnsdatagram->pbData : a_posdnsdatagram->abData;
}

// Frees only the separate payload buffer, not the record itself, which may be a list element.
// Clearing the pointer makes a second call do nothing and turns OsDnsDatagramData back to the
// inline bytes.
void OsDnsDatagramFree(OsDnsDatagram* a_posdnsdatagram)
{
    if (a_posdnsdatagram && a_posdnsdatagram->pbData)
    {
        OS_MEM_FREE(a_posdnsdatagram->pbData);
        a_posdnsdatagram->pbData = nullptr;
    }
}

COsLnk* OsDnsDatagramQueueNew()
{
    return OS_USB_NEW(COsLnk, "COsLnk", static_cast<uint32_t>(sizeof(OsDnsDatagram)), 64u, OsLnkCompareBytes);
}

// Each queued record can own a payload buffer that the generic list knows nothing about, so the
// payloads are freed one by one before the list goes. A null queue is accepted.
void OsDnsDatagramQueueFree(COsLnk*& a_poslnkQueue)
{
    if (!a_poslnkQueue)
    {
        return;
    }
    void* pv = a_poslnkQueue->LinkGetFirstAndLock("OsDnsDatagramQueueFree", __FILE_NAME__, __LINE__, true);
    for (; pv; pv = a_poslnkQueue->LinkGetNext(pv))
    {
        OsDnsDatagramFree(static_cast<OsDnsDatagram*>(pv));
    }
    // The walk holds the list's lock, which has to be released before the list that contains it is
    // deleted.
    a_poslnkQueue->LinkUnlock();
    OS_USB_DELETE(a_poslnkQueue);
}

// An empty table means no restriction, so every index passes. Otherwise only listed indexes do:
// with 7 and 12 in the table, 12 is accepted and 8 refused.
bool COsDnsNicsImpl::IndexAllowed(uint32_t a_u32Index) const
{
    if (m_au32ForcedIndex[0] == 0)
    {
        return true;
    }
    for (size_t ii = 0; ii < sizeof(m_au32ForcedIndex) / sizeof(m_au32ForcedIndex[0]) && m_au32ForcedIndex[ii]; ++ii)
    {
        if (m_au32ForcedIndex[ii] == a_u32Index)
        {
            return true;
        }
    }
    return false;
}

// Failures to create the event or to find the Wi-Fi back end are only logged, and construction
// goes on. The device list is kept as a plain pointer and not deleted by the destructor, so it has
// to outlive this object's use of it.
COsDnsNics::COsDnsNics(COsDeviceList* a_posdevicelist) : m_posdnsnicsimpl(new COsDnsNicsImpl)
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    pimpl->m_posdevicelist = a_posdevicelist;
    pimpl->m_possocketinfolist = OS_USB_NEW(COsSocketInfoList, "COsSocketInfoList");
    ReadForcedIndexes(pimpl->m_au32ForcedIndex, sizeof(pimpl->m_au32ForcedIndex) / sizeof(pimpl->m_au32ForcedIndex[0]));
    if (OsPlatSyncEventCreateLocal(&pimpl->m_osplatsyncWake) != OS_PLATSYNC_OK)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> CreateEvent failed...");
    }
    if (!pimpl->Wlan())
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpbp>>> WLANAPI.DLL not installed...");
    }
    pimpl->m_poslnkNetworks =
        OS_USB_NEW(COsLnk, "COsLnk", static_cast<uint32_t>(sizeof(OsNicEntry)), 64u, OsLnkCompareBytes);
    pimpl->m_pu8Receive = static_cast<uint8_t*>(OS_MEM_ALLOC(OS_DNSNICS_RECEIVE));
}

COsDnsNics::~COsDnsNics()
{
    COsDnsNicsImpl* pimpl = m_posdnsnicsimpl;
    OS_USB_DELETE(pimpl->m_possocketinfolist);
    OS_USB_DELETE(pimpl->m_poslnkNetworks);
    OsPlatNicWatchClose(pimpl->m_iNetlink);
    OsPlatSyncClose(&pimpl->m_osplatsyncWake);
    if (pimpl->m_pu8Receive)
    {
        OS_MEM_FREE(pimpl->m_pu8Receive);
    }
    delete pimpl;
}

// Sets the cancel state and wakes the waiter. OSDNS_CANCEL_EXIT is final: once it is stored, no
// later request replaces it. Any other state is overwritten by the newest request.
void COsDnsNics::Cancel(int32_t a_i32State)
{
    int32_t i32Old = m_posdnsnicsimpl->m_i32Cancel.load();
    // A failed exchange reloads i32Old, so the test for EXIT is repeated against the current value
    // each time round.
    while (i32Old != OSDNS_CANCEL_EXIT && !m_posdnsnicsimpl->m_i32Cancel.compare_exchange_weak(i32Old, a_i32State))
    {
    }
    // The event is set after the state is stored, so a thread woken by it finds the new state. It
    // is also set when EXIT was already there.
    OsPlatSyncEventSet(&m_posdnsnicsimpl->m_osplatsyncWake);
}

// Clears a request only if it is still the one the caller handled. If another request arrived in
// the meantime the exchange fails and that request stays pending. EXIT is never cleared.
void COsDnsNics::CancelClear(int32_t a_i32Handled)
{
    if (a_i32Handled != OSDNS_CANCEL_EXIT)
    {
        m_posdnsnicsimpl->m_i32Cancel.compare_exchange_strong(a_i32Handled, OSDNS_CANCEL_NONE);
    }
}

int32_t COsDnsNics::CancelGet(int64_t* a_pi64ScanTime)
{
    if (a_pi64ScanTime)
    {
        *a_pi64ScanTime = m_posdnsnicsimpl->m_i64ScanTime.load();
    }
    return m_posdnsnicsimpl->m_i32Cancel.load();
}

void COsDnsNics::CancelReset(int64_t* a_pi64ScanTime)
{
    // Waiting doesn't consume the event, so it has to be reset by hand or the next wait would
    // return at once. The cancel state is left as it is; CancelClear deals with that.
    OsPlatSyncEventReset(&m_posdnsnicsimpl->m_osplatsyncWake);
    if (a_pi64ScanTime)
    {
        *a_pi64ScanTime = m_posdnsnicsimpl->m_i64ScanTime.load();
    }
}

bool COsDnsNics::RegisterNotifications()
{
    // A watch that is already open is kept, so repeated calls don't open a second descriptor.
    if (m_posdnsnicsimpl->m_iNetlink >= 0)
    {
        return true;
    }
    m_posdnsnicsimpl->m_iNetlink = OsPlatNicWatchOpen();
    if (m_posdnsnicsimpl->m_iNetlink < 0)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> m_pfnnotifyipinterfacechange failed...");
        return false;
    }
    return true;
}

void COsDnsNics::Stop(COsThread* a_posthread)
{
    // The exit state and the wake event come before the wait, so that the thread has been told to
    // leave by the time it is waited for, for at most 5000 ms.
    Cancel(OSDNS_CANCEL_EXIT);
    if (a_posthread)
    {
        a_posthread->Wait(5000);
    }
    OsPlatNicWatchClose(m_posdnsnicsimpl->m_iNetlink);
    // The -1 marks the watch as closed, so a later RegisterNotifications opens a new one.
    m_posdnsnicsimpl->m_iNetlink = -1;
}

bool COsDnsNics::Find(const OsNicAddress* a_posnicaddress)
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    return plist && plist->Find(a_posnicaddress, true, nullptr);
}

// Looks up a record by adapter index. The address is written only on success, and a null pointer
// turns the call into a plain test for existence.
bool COsDnsNics::FindSocketInfo(uint32_t a_u32Index, OsNicAddress* a_posnicaddress)
{
    COsSocketInfoList* plist = m_posdnsnicsimpl->m_possocketinfolist;
    OsSocketInfo ossocketinfo;
    if (!plist || !plist->FindByIndex(a_u32Index, &ossocketinfo))
    {
        return false;
    }
    if (a_posnicaddress)
    {
        *a_posnicaddress = ossocketinfo.osnicaddress;
    }
    return true;
}
