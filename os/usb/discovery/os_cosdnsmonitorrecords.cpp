// Multicast DNS messages to network device entries: the records that matter
// are taken from an accepted message, each becomes an entry merged into the
// network list by its mDNS name or SRV target on the same adapter; entries
// whose time-to-live has run out are removed and reported, complete new
// entries are reported, and "net.list" is rewritten.
#include "os_cosdnsmonitorimpl.h"

#include "os_cosdevicelist.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_platmdns.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <new>

namespace
{
constexpr uint16_t kDropped = 0xFFFF; // a kept record that the second pass refused
// Bounds the pointer array on the stack. Targets beyond it are not collected, so their addresses
// are kept only if a live entry already names that host.
constexpr int32_t kSrvTargets = 128;

// Carries the state of one FilterResourceRecords call into OnRecord. The first three members are
// input; blService is the answer, true once a PTR, TXT or SRV record of a wanted service was kept.
struct Collect
{
    COsDnsMonitor* posdnsmonitor;
    COsDnsMonitorImpl* pimpl;
    const OsNicAddress* posnicaddress;
    bool blService;
};

// Builds each wanted record in the next free slot of m_aosdnsrecord and counts the slot only when
// the conversion succeeded, so a failed one is simply overwritten by the next record.
bool OnRecord(void* a_pvContext, const OsMdnsRecord* a_posmdnsrecord)
{
    Collect* pcollect = static_cast<Collect*>(a_pvContext);
    COsDnsMonitorImpl* pimpl = pcollect->pimpl;
    if (pimpl->m_lRecordCount >= OS_DNSMONITOR_RECORDS)
    {
        return false; // the rest of the message is ignored
    }
    const uint16_t usType = a_posmdnsrecord->usType;
    const bool blService = usType == OS_MDNS_TYPE_PTR || usType == OS_MDNS_TYPE_TXT || usType == OS_MDNS_TYPE_SRV;
    if (!blService && usType != OS_MDNS_TYPE_A && usType != OS_MDNS_TYPE_AAAA)
    {
        return true;
    }
    // Only PTR, TXT and SRV owners contain the service type. The owner of an A or AAAA record is a
    // host name, so addresses pass here and are judged later, when the SRV targets of the whole
    // message are known.
    if (blService && !pcollect->posdnsmonitor->ServiceMatch(a_posmdnsrecord->szName))
    {
        return true;
    }
    OsDnsRecord* posdnsrecord = &pimpl->m_aosdnsrecord[pimpl->m_lRecordCount];
    // Only the header and the part the type uses are written; the rest of
    // the 64 KiB record is never read for this type.
    std::memset(posdnsrecord, 0, offsetof(OsDnsRecord, data));
    // The memset above stops short of the data part, so the slot may still hold the string count
    // of an earlier message.
    if (usType == OS_MDNS_TYPE_TXT)
    {
        posdnsrecord->data.txt.lCount = 0;
    }
    if (!OsDnsRecordFromMdns(posdnsrecord, a_posmdnsrecord, pcollect->posnicaddress))
    {
        return true;
    }
    posdnsrecord->osnicaddress = *pcollect->posnicaddress;
    ++pimpl->m_lRecordCount;
    pcollect->blService = pcollect->blService || blService;
    if (g_poslog && g_poslog->IsVerbose())
    {
        OS_LOG(OS_LOG_DEBUG, "usbpnp>>> mdns %s...%-40s %4u %3u:<%s>", COsDnsMonitor::TypeName(usType),
               posdnsrecord->szOwner, posdnsrecord->ulTtl, pcollect->posnicaddress->ulIndex,
               pcollect->posnicaddress->szDescription);
    }
    return true;
}

// Handed to DeviceFoundRemoveIfNotFound by AgeEntries and AdapterCallback. A TTL of 0 is what
// tells the user's callback of a removal; an entry dropped with its adapter may still have had
// time left, so it is forced here.
void RemovedThunk(OsUsbFind* a_posusbfind, void* a_pvImpl)
{
    COsDnsMonitorImpl* pimpl = static_cast<COsDnsMonitorImpl*>(a_pvImpl);
    a_posusbfind->lTtl = 0;
    if (pimpl->m_pfnCallback)
    {
        pimpl->m_pfnCallback(a_posusbfind, pimpl->m_pvCallbackUser);
    }
}

// True for an entry that has all its parts but was not reported yet. The parts arrive in different
// records: the service name with PTR, the port with SRV, the IPv4 address with A. An entry with
// only an IPv6 address, or with SRV port 0, stays incomplete.
bool Complete(const OsUsbFind& a_r)
{
    static const uint8_t s_abZero[4] = {};
    return !a_r.bValid && a_r.szMdnsName[0] && a_r.szServiceName[0] && a_r.achTxt[0] && a_r.lTtl &&
           a_r.llTimeStamp && a_r.szLockPortOut[0] && std::memcmp(a_r.abIpv4, s_abZero, 4) != 0;
}

void LogEntry(const char* a_szWhat, const OsUsbFind& a_r, uint32_t a_ulTtl)
{
    OS_LOG(OS_LOG_DEBUG, "usbpnp>>> %s: if=%d com=%s dev=%s srv=%s hst=%s txt=%s ttl=%u/%llu lck=%s ip4=%d ip6=%d",
           a_szWhat, static_cast<int>(a_r.lAdapterIndex), a_r.bValid ? "yes" : "no", a_r.szMdnsName,
           a_r.szServiceName, a_r.szSrvTarget, a_r.achTxt, a_ulTtl, static_cast<unsigned long long>(a_r.llTimeStamp),
           a_r.szLockPortOut, a_r.abIpv4[0], a_r.abIpv6[0]);
}
} // namespace

// On true, m_aosdnsrecord holds the kept records for LogRecordResources, which has to use them
// before the next call reuses the array. Refusals after the argument check leave the count at 0.
bool COsDnsMonitor::FilterResourceRecords(const OsDnsDatagram* a_posdnsdatagram, const uint8_t* a_pu8Message,
                                          int32_t a_i32Length)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !pimpl->m_aosdnsrecord || !a_posdnsdatagram || !a_pu8Message || a_i32Length <= 0)
    {
        return false;
    }
    pimpl->m_wMessageId = 0;
    pimpl->m_lRecordCount = 0;
    OsMdnsHeader osmdnsheader = {};
    // This call only fetches the header, so that plain queries and wrong source ports are turned
    // away before any record is stored.
    if (OsMdnsParse(a_pu8Message, static_cast<size_t>(a_i32Length), &osmdnsheader, nullptr) != OS_MDNSPARSE_OK)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns message dropped, malformed...%d bytes if=%u", a_i32Length,
                   a_posdnsdatagram->osnicaddress.ulIndex);
        return false;
    }
    if (osmdnsheader.usAnswers == 0 && osmdnsheader.usAuthorities == 0 && osmdnsheader.usAdditionals == 0)
    {
        return false; // a plain query
    }
    // Answers count only from a responder's own port (a legacy resolver's
    // port carries queries, never answers to trust).
    if (a_posdnsdatagram->u16SourcePort != OS_PLATMDNS_PORT)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns message dropped, source port %u...if=%u",
                   a_posdnsdatagram->u16SourcePort, a_posdnsdatagram->osnicaddress.ulIndex);
        return false;
    }
    pimpl->m_wMessageId = osmdnsheader.usId;
    Collect collect = {this, pimpl, &a_posdnsdatagram->osnicaddress, false};
    OsMdnsVisitor osmdnsvisitor = {nullptr, OnRecord, &collect};
    const eosmdnsparse eosmdnsparseWalk =
        OsMdnsParse(a_pu8Message, static_cast<size_t>(a_i32Length), nullptr, &osmdnsvisitor);
    // STOPPED is accepted because OnRecord ends the walk itself when the array is full; the
    // records kept so far still count. After any other failure the whole set is discarded, so a
    // half-read message changes nothing in the list.
    if (eosmdnsparseWalk != OS_MDNSPARSE_OK && eosmdnsparseWalk != OS_MDNSPARSE_STOPPED)
    {
        pimpl->m_lRecordCount = 0;
        return false;
    }
    // Addresses alone do not identify a service. A message with nothing but A and AAAA records is
    // refused here even if a live entry targets that host.
    if (!collect.blService)
    {
        pimpl->m_lRecordCount = 0;
        return false;
    }
    // First pass: the SRV targets of the message.
    const char* apszTarget[kSrvTargets];
    int32_t i32Targets = 0;
    for (int32_t l = 0; l < pimpl->m_lRecordCount; ++l)
    {
        const OsDnsRecord& r = pimpl->m_aosdnsrecord[l];
        if (r.usType == OS_MDNS_TYPE_SRV && i32Targets < kSrvTargets)
        {
            // Points into m_aosdnsrecord instead of copying; the array does not move or change its
            // targets during this call.
            apszTarget[i32Targets++] = r.data.srv.szTarget;
        }
    }
    // Second pass: an address counts for a target of this message, or for
    // a live entry of the same adapter that targets it.
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    const uint32_t ulIndex = a_posdnsdatagram->osnicaddress.ulIndex;
    for (int32_t l = 0; l < pimpl->m_lRecordCount; ++l)
    {
        OsDnsRecord& r = pimpl->m_aosdnsrecord[l];
        if (r.usType != OS_MDNS_TYPE_A && r.usType != OS_MDNS_TYPE_AAAA)
        {
            continue;
        }
        bool blKeep = false;
        for (int32_t i = 0; i < i32Targets && !blKeep; ++i)
        {
            blKeep = strcasecmp(apszTarget[i], r.szOwner) == 0;
        }
        // An address with TTL 0 skips the search of the live entries. It counts only if the same
        // message also names its host as an SRV target.
        if (!blKeep && r.ulTtl != 0)
        {
            for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::FilterResourceRecords", __FILE_NAME__,
                                                          __LINE__);
                 p && !blKeep; p = pnet->LinkGetNext(p))
            {
                // DNS names compare without regard to case. The adapter has to match as well,
                // since the same host name may be seen on two networks.
                blKeep = p->lAdapterIndex == ulIndex && p->lTtl != 0 && strcasecmp(p->szSrvTarget, r.szOwner) == 0;
            }
            pnet->LinkUnlock();
        }
        if (!blKeep)
        {
            // Marked in place rather than taken out, so the other records keep their slots;
            // LogRecordResources and the print skip the mark.
            r.usType = kDropped;
        }
    }
    return true;
}

// Merges one record's partial entry into the list, or appends it when no entry matches. Removal is
// not done here: a TTL of 0 is only stored in the entry, and AgeEntries then takes it out.
bool COsDnsMonitor::AddServiceRecord(uint16_t a_usType, const OsUsbFind* a_posusbfind)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    OsUsbFind* p = pnet->DeviceFindByService("COsDnsMonitor::AddServiceRecord", __FILE_NAME__, __LINE__, 0,
                                             a_posusbfind, 0);
    // The search leaves the list locked whether or not it found something, so each path from here
    // has its own unlock.
    if (p)
    {
        if (a_usType != OS_MDNS_TYPE_A && a_usType != OS_MDNS_TYPE_AAAA && a_usType != OS_MDNS_TYPE_PTR &&
            a_usType != OS_MDNS_TYPE_TXT && a_usType != OS_MDNS_TYPE_SRV)
        {
            pnet->LinkUnlock();
            return false;
        }
        OsUsbFindSetSurpriseRemoval(p, 0);
        OsUsbFindCopy(p, a_posusbfind);
        // The last record decides for the whole entry: a PTR with 4500 seconds followed by an SRV
        // with 120 leaves 120. Set explicitly so that a 0 gets through as well.
        p->lTtl = a_posusbfind->lTtl;
        p->lPnp = a_posusbfind->lTtl ? 1 : 2;
        pnet->LinkUnlock();
        return true;
    }
    pnet->LinkUnlock();
    // A goodbye for a device that is not listed needs no entry; one would be created only to be
    // removed at once.
    if (a_posusbfind->lTtl == 0)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> Skip this record...");
        return false;
    }
    // Later records find their entry by one of these two names, so an entry with neither could not
    // be completed.
    if (!a_posusbfind->szMdnsName[0] && !a_posusbfind->szSrvTarget[0])
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> No mdns name...");
        return false;
    }
    p = pnet->LinkCreateAndLock(a_posusbfind);
    if (!p)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> LinkCreateAndLock failed...");
        return false;
    }
    OsUsbFindSetSurpriseRemoval(p, 0);
    p->lPnp = 1;
    pnet->LinkUnlock();
    return true;
}

// Works in two steps: under the lock each entry is marked through bFound, and after the unlock the
// unmarked ones are removed and reported. The result is the time in milliseconds until the next
// call is due, which the receive loop uses as its wait.
uint32_t COsDnsMonitor::AgeEntries()
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    const int64_t i64Now = pimpl->Now();
    int64_t i64Next = INT64_MAX;
    bool blRemove = false;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::LogRecordResources", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        // An entry without a time stamp (a static one) never ages.
        const int64_t i64Life = p->lTtl < OS_DNSMONITOR_AGEMAX ? p->lTtl : OS_DNSMONITOR_AGEMAX;
        const int64_t i64Expiry = p->llTimeStamp + i64Life;
        // The comparison is strict: stamped at 1000 with a life of 120, an entry is still kept at
        // 1120 and expires at 1121. A TTL of 0 expires at once, whatever the time stamp.
        const bool blExpired = p->lTtl == 0 || (p->llTimeStamp != 0 && i64Now > i64Expiry);
        // Written for live entries too, because the removal goes by this flag over the whole list
        // and a 0 left from an earlier pass would take out a live device.
        p->bFound = blExpired ? 0 : 1;
        if (blExpired)
        {
            blRemove = true;
            LogEntry("mdnsremove", *p, 0);
        }
        else if (p->llTimeStamp != 0 && i64Expiry < i64Next)
        {
            i64Next = i64Expiry;
        }
    }
    pnet->LinkUnlock();
    // LogRecordResources reads this right after its call, since the return value speaks only of
    // the wait.
    pimpl->m_blRemoved = blRemove;
    if (blRemove)
    {
        pnet->DeviceFoundRemoveIfNotFound(RemovedThunk, pimpl);
        WriteNetList(true);
    }
    // Nothing in the list can expire. The callers take the shorter of two waits, so this largest
    // value gives way to any other.
    if (i64Next == INT64_MAX)
    {
        return 0xffffffffu;
    }
    // Removal comes once the expiry has passed: one second after it.
    const int64_t i64Ms = (i64Next - i64Now + 1) * 1000;
    // With the next expiry at 1110 and the time at 1000 the wait is 111000 ms; an expiry equal to
    // now gives exactly 1000. The upper bound keeps a distant expiry within 31 bits.
    return i64Ms < 1000 ? 1000u : (i64Ms > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(i64Ms));
}

// Turns the records kept by FilterResourceRecords into partial entries, merges them one at a time,
// then removes what has expired and reports what has become complete.
void COsDnsMonitor::LogRecordResources(const OsDnsDatagram* a_posdnsdatagram, const uint8_t* a_pu8Message)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !a_posdnsdatagram)
    {
        return;
    }
    OsUsbFind* posusbfind = new (std::nothrow) OsUsbFind;
    if (!posusbfind)
    {
        OS_LOG(OS_LOG_ERROR, "usbpnp>>> OsMemNew failed...");
        return;
    }
    const OsNicAddress& nic = a_posdnsdatagram->osnicaddress;
    // Read once, so all records of a message get the same time stamp.
    const int64_t i64Now = pimpl->Now();
    for (int32_t l = 0; l < pimpl->m_lRecordCount; ++l)
    {
        const OsDnsRecord& r = pimpl->m_aosdnsrecord[l];
        if (r.usType == kDropped)
        {
            continue;
        }
        // The one scratch entry serves all records; without the clearing, an address or a port of
        // the previous record would be merged into another device.
        std::memset(posusbfind, 0, sizeof(*posusbfind));
        OsUsbFind& e = *posusbfind;
        e.eosusbwire = nic.eosusbwire;
        e.lAdapterIndex = nic.ulIndex;
        SStrCpy(e.szNicDnsSuffix, sizeof(e.szNicDnsSuffix), nic.szDnsSuffix);
        SStrCpy(e.szNicDescription, sizeof(e.szNicDescription), nic.szDescription);
        SStrCpy(e.szNicFriendlyName, sizeof(e.szNicFriendlyName), nic.szFriendlyName);
        OsUsbSsidCopy(&e.osusbssid, &nic.osusbssid);
        e.lMtu = nic.ulMtu;
        // The names link the records: PTR data and the SRV and TXT owners give szMdnsName, while
        // the SRV target and the A and AAAA owners give szSrvTarget. AddServiceRecord can thus
        // bring the parts of one device together.
        switch (r.usType)
        {
        case OS_MDNS_TYPE_A:
            OsUsbXmlValue(e.szSrvTarget, sizeof(e.szSrvTarget), r.szOwner, false, "srvtarget");
            std::memcpy(e.abIpv4, r.data.abIpv4, sizeof(e.abIpv4));
            OsDnsAddressToString(OS_NIC_FAMILY_IPV4, e.abIpv4, e.szIpv4, sizeof(e.szIpv4));
            break;
        case OS_MDNS_TYPE_AAAA:
            OsUsbXmlValue(e.szSrvTarget, sizeof(e.szSrvTarget), r.szOwner, false, "srvtarget");
            std::memcpy(e.abIpv6, r.data.abIpv6, sizeof(e.abIpv6));
            OsDnsAddressToString(OS_NIC_FAMILY_IPV6, e.abIpv6, e.szIpv6, sizeof(e.szIpv6));
            break;
        case OS_MDNS_TYPE_PTR:
            OsUsbXmlValue(e.szServiceName, sizeof(e.szServiceName), r.szOwner, false, "servicename");
            OsUsbXmlValue(e.szMdnsName, sizeof(e.szMdnsName), r.data.szPtr, false, "mdnsname");
            break;
        case OS_MDNS_TYPE_SRV:
            OsUsbXmlValue(e.szMdnsName, sizeof(e.szMdnsName), r.szOwner, false, "mdnsname");
            OsUsbXmlValue(e.szSrvTarget, sizeof(e.szSrvTarget), r.data.srv.szTarget, false, "srvtarget");
            // Port 0 leaves the text empty, and Complete then holds the entry back.
            if (r.data.srv.usPort != 0)
            {
                SStrPrintf(e.szLockPortOut, sizeof(e.szLockPortOut), "%u", r.data.srv.usPort);
            }
            e.usPriority = r.data.srv.usPriority;
            e.usWeight = r.data.srv.usWeight;
            break;
        // Only TXT can be left: OnRecord keeps five types, four have their own case, and refused
        // addresses were skipped above.
        default: // TXT
            OsUsbXmlValue(e.szMdnsName, sizeof(e.szMdnsName), r.szOwner, false, "mdnsname");
            OsDnsTxtToUsbFind(&e, &r);
            break;
        }
        e.lTtl = r.ulTtl;
        e.llTimeStamp = i64Now;
        AddServiceRecord(r.usType, &e);
    }
    delete posusbfind;
    // Removal pass, then the report pass.
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    // Has to come before the report pass, so that an entry whose goodbye was just merged is gone
    // before Complete looks at it. The wait it returns is not needed here; the receive loop asks
    // again after the queue.
    AgeEntries();
    bool blChanged = pimpl->m_blRemoved;
    const bool blVerbose = g_poslog && g_poslog->IsVerbose();
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::LogRecordResources", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        if (blVerbose)
        {
            LogEntry("mdnstest", *p, p->lTtl);
        }
        // Goes over the whole list, not only the entries this message touched; bValid keeps those
        // already reported from being reported again.
        if (!Complete(*p))
        {
            continue;
        }
        p->eosusbwire = nic.eosusbwire;
        SStrCpy(p->szNicGuid, sizeof(p->szNicGuid), nic.szGuid);
        OsUsbSsidCopy(&p->osusbssid, &nic.osusbssid);
        pimpl->MergeModel(p);
        // Set before Report, so that the copy given to the callback shows it. The callback runs
        // while the list is still locked.
        p->bValid = 1;
        pimpl->Report(p, 1);
        blChanged = true;
    }
    pnet->LinkUnlock();
    if (blChanged)
    {
        Dump();
    }
    // Rewritten after each message that gets this far, even when no device was reported or
    // removed.
    COsDeviceList::UpdateFile("net.list", pnet, nullptr, false, __FILE_NAME__, __LINE__);
    if (blChanged && a_pu8Message && OsUsbVerbose())
    {
        OsDnsMonitorPrint(pimpl, this, a_pu8Message, a_posdnsdatagram->i32Length);
    }
}

void COsDnsMonitorImpl::MergeModel(OsUsbFind* a_posusbfind)
{
    if (!m_posdevicelistModels)
    {
        return;
    }
    OsUsbFind* pModel = m_posdevicelistModels->DeviceFind("COsDnsMonitor::LogRecordResources", __FILE_NAME__,
                                                          __LINE__, a_posusbfind, true, true);
    if (pModel)
    {
        // The model is found by its ids; the names from the TXT record stay.
        OsUsbFind* pCopy = new (std::nothrow) OsUsbFind;
        if (pCopy)
        {
            // The model entry belongs to a shared list, so the names are blanked in a copy. If the
            // copy cannot be allocated, the device is still reported, only without the model's
            // data.
            OsUsbFindAssign(pCopy, pModel);
            pCopy->szDeviceFriendlyName[0] = 0;
            pCopy->szMfg[0] = 0;
            pCopy->szMdl[0] = 0;
            // Gives the copy the device's own connection kind, so the merge cannot replace it with
            // the model's.
            pCopy->eosusbwire = a_posusbfind->eosusbwire;
            OsUsbFindCopy(a_posusbfind, pCopy);
            delete pCopy;
        }
    }
    m_posdevicelistModels->LinkUnlock();
}

// Removes the entries of an adapter whose socket was dropped, with the same marking and removal as
// AgeEntries but without waiting for their TTL.
void COsDnsMonitor::AdapterCallback(const OsSocketInfo* a_possocketinfo)
{
    COsDnsMonitorImpl* pimpl = m_posdnsmonitorimpl;
    if (!pimpl || !a_possocketinfo)
    {
        return;
    }
    COsDeviceList* pnet = pimpl->m_posdevicelistNet;
    const uint32_t ulIndex = a_possocketinfo->osnicaddress.ulIndex;
    bool blRemove = false;
    for (OsUsbFind* p = pnet->LinkGetFirstAndLock("COsDnsMonitor::AdapterCallback", __FILE_NAME__, __LINE__); p;
         p = pnet->LinkGetNext(p))
    {
        // An entry with adapter index 0 is never matched, not even by a socket whose index is 0.
        const bool blGone = p->lAdapterIndex != 0 && p->lAdapterIndex == ulIndex;
        p->bFound = blGone ? 0 : 1;
        if (blGone)
        {
            blRemove = true;
            OS_LOG(OS_LOG_DEBUG, "usbpnp>>> device removal (network dropped)...<%s> <%s>", p->szDeviceFriendlyName,
                   p->szSrvTarget);
        }
    }
    pnet->LinkUnlock();
    if (blRemove)
    {
        pnet->DeviceFoundRemoveIfNotFound(RemovedThunk, pimpl);
    }
    WriteNetList(true);
}

// Lets UpdateList call back through a plain function pointer; the pointer passed along with it
// must be the COsDnsMonitor itself, not its impl.
void COsDnsMonitor::AdapterCallbackThunk(void* a_pvMonitor, const OsSocketInfo* a_possocketinfo)
{
    static_cast<COsDnsMonitor*>(a_pvMonitor)->AdapterCallback(a_possocketinfo);
}
