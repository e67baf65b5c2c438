// The multicast DNS socket list: records per adapter address, found by
// family, address and interface index, closed by leaving the group on the
// adapter and closing both sockets.
#include "os_cossocketinfo.h"

#include "os_cosdnsresolver.h"
#include "os_coslnk.h"
#include "os_coslog.h"
#include "os_cosstring.h"
#include "os_cosstringdigest.h"
#include "os_costime.h"
#include "os_cosusbnew.h"
#include "os_platmdns.h"
#include "../../core/os_cosstringimpl.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace
{
// Process-wide override for the clock, read by OsNicClockNow and written by OsNicClockSetForTest.
// It is atomic because a setter and a reader may run on different threads. While it is null the
// system time is used.
std::atomic<OsNicClockFn> s_pfnClock{nullptr};

// A record younger than this keeps its found mark when ClearAllAdapterFound runs, so an adapter
// added a moment ago is not swept away before an enumeration has seen it.
constexpr int64_t s_i64FoundAgeSeconds = 5;

// In CloseRecord and OsNicAddressSame a family other than IPv6 is handled as IPv4.
// OsNicAddressText tests for IPv4 explicitly and leaves its text empty for other values.
bool IsIpv6(const OsNicAddress* a_posnicaddress)
{
    return a_posnicaddress->lFamily == OS_NIC_FAMILY_IPV6;
}

// Leaves the group on the adapter and closes both sockets of the record.
void CloseRecord(OsSocketInfo* a_possocketinfo)
{
    // This refers into the list's own record, so the caller must hold the list lock and must not
    // unlink the record until CloseRecord has returned.
    const OsNicAddress& osnicaddress = a_possocketinfo->osnicaddress;
    char szAddress[64] = "";
    OsNicAddressText(&osnicaddress, szAddress, sizeof(szAddress));
    if (IsIpv6(&osnicaddress))
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns remove nic index=%u desc=%s ipv6=%s port=5353",
                   osnicaddress.ulIndex, osnicaddress.szDescription, szAddress);
        // Membership belongs to the receive socket, so the group is left while that socket is
        // still open. IPv6 names the adapter by its index alone, hence the null address. A failure
        // is logged and the sockets are closed all the same.
        if (a_possocketinfo->iSocketReceive != OS_SOCKETINFO_NOSOCKET &&
            !OsPlatMdnsMembership(a_possocketinfo->iSocketReceive, false, true, nullptr, osnicaddress.ulIndex))
        {
            OS_LOG(OS_LOG_ERROR, "usbpnp>>> setsockopt(IPV6_DROP_MEMBERSHIP) failed: %u %s", osnicaddress.ulIndex,
                   osnicaddress.szFriendlyName);
        }
    }
    else
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> mdns remove nic index=%u desc=%s ipv4=%s port=5353",
                   osnicaddress.ulIndex, osnicaddress.szDescription, szAddress);
        // IPv4 passes the adapter's own address together with the index to select the membership
        // to drop.
        if (a_possocketinfo->iSocketReceive != OS_SOCKETINFO_NOSOCKET &&
            !OsPlatMdnsMembership(a_possocketinfo->iSocketReceive, false, false,
                                  OsNicIpv4(&osnicaddress), osnicaddress.ulIndex))
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "usbpnp>>> setsockopt(IP_DROP_MEMBERSHIP) failed: %u %s", osnicaddress.ulIndex,
                       osnicaddress.szFriendlyName);
        }
    }
    OsPlatMdnsClose(a_possocketinfo->iSocketReceive);
    // Resetting each handle right after its close keeps a second pass over the record from trying
    // to leave the group on a socket number that may since belong to something else.
    a_possocketinfo->iSocketReceive = OS_SOCKETINFO_NOSOCKET;
    OsPlatMdnsClose(a_possocketinfo->iSocketSend);
    a_possocketinfo->iSocketSend = OS_SOCKETINFO_NOSOCKET;
}
} // namespace

// Passing null puts OsTimeNow back in charge. The clock drives both the stamp set in Add and the
// age test in ClearAllAdapterFound, so a test can age records without waiting.
void OsNicClockSetForTest(OsNicClockFn a_pfnClock)
{
    s_pfnClock.store(a_pfnClock);
}

int64_t OsNicClockNow()
{
    // The pointer is loaded once into a local, so a change between the null test and the call
    // cannot lead to a call through null.
    OsNicClockFn pfnClock = s_pfnClock.load();
    return pfnClock ? pfnClock() : OsTimeNow();
}

void OsSocketInfoInit(OsSocketInfo* a_possocketinfo)
{
    if (!a_possocketinfo)
    {
        return;
    }
    std::memset(a_possocketinfo, 0, sizeof(*a_possocketinfo));
    // The zero fill is not enough for the sockets, because zero can be a real descriptor. Both
    // handles need the explicit no-socket value for CloseRecord to skip leaving the group.
    a_possocketinfo->iSocketReceive = OS_SOCKETINFO_NOSOCKET;
    a_possocketinfo->iSocketSend = OS_SOCKETINFO_NOSOCKET;
}

void OsSocketInfoSetFound(OsSocketInfo* a_possocketinfo)
{
    if (a_possocketinfo)
    {
        a_possocketinfo->bFound = 1;
    }
}

void OsSocketInfoSetUnicast(OsSocketInfo* a_possocketinfo, uint8_t a_bFlag)
{
    if (a_possocketinfo)
    {
        a_possocketinfo->bUnicastQuery = a_bFlag;
    }
}

// Two addresses match when family, interface index and address bytes all agree. The same IPv4
// address on index 3 and on index 4 therefore counts as two adapters. A null on either side gives
// false, which lets Find, SetCast and Remove treat a null address as no match.
bool OsNicAddressSame(const OsNicAddress* a_posnicaddressA, const OsNicAddress* a_posnicaddressB)
{
    if (!a_posnicaddressA || !a_posnicaddressB || a_posnicaddressA->lFamily != a_posnicaddressB->lFamily ||
        a_posnicaddressA->ulIndex != a_posnicaddressB->ulIndex)
    {
        return false;
    }
    if (IsIpv6(a_posnicaddressA))
    {
        return std::memcmp(a_posnicaddressA->abIpv6, a_posnicaddressB->abIpv6, 16) == 0;
    }
    return std::memcmp(OsNicIpv4(a_posnicaddressA), OsNicIpv4(a_posnicaddressB), 4) == 0;
}

void OsNicAddressText(const OsNicAddress* a_posnicaddress, char* a_szOut, size_t a_sizetOut)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    // The output is made empty first, so a null address or a family other than IPv4 and IPv6
    // yields an empty string rather than old buffer contents.
    a_szOut[0] = 0;
    if (!a_posnicaddress)
    {
        return;
    }
    if (IsIpv6(a_posnicaddress))
    {
        OsDnsAddressToString(OS_NIC_FAMILY_IPV6, a_posnicaddress->abIpv6, a_szOut, a_sizetOut);
    }
    else if (a_posnicaddress->lFamily == OS_NIC_FAMILY_IPV4)
    {
        OsDnsAddressToString(OS_NIC_FAMILY_IPV4, OsNicIpv4(a_posnicaddress), a_szOut, a_sizetOut);
    }
}

// Builds a stable GUID text by hashing a name made from the adapter's MAC, so the same MAC gives
// the same GUID each time. If the digest cannot be made, the output stays empty.
void OsNicGuidFromMac(const uint8_t* a_pu8Mac, size_t a_sizetMac, const char* a_szName, char* a_szOut,
                      size_t a_sizetOut)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    a_szOut[0] = 0;
    char szName[160] = "tqv-nic:";
    bool blZero = true;
    // At most 32 address bytes are used. The MAC 00 1b 21 0a 0b 0c turns the name into
    // "tqv-nic:00:1b:21:0a:0b:0c". A null or zero-length MAC adds nothing and leaves blZero true.
    for (size_t ii = 0; a_pu8Mac && ii < a_sizetMac && ii < 32; ++ii)
    {
        SStrCatf(szName, sizeof(szName), ii ? ":%02x" : "%02x", a_pu8Mac[ii]);
        blZero = blZero && a_pu8Mac[ii] == 0;
    }
    // An all-zero or absent MAC cannot tell adapters apart, so up to 64 characters of the adapter
    // name join the hash input. With a real MAC the name is left out, and renaming the adapter
    // does not change its GUID.
    if (blZero && a_szName)
    {
        SStrCatf(szName, sizeof(szName), "/%.64s", a_szName);
    }
    char szDigest[OS_SHA256_TEXT_SIZE] = "";
    if (SStrSha256(szDigest, sizeof(szDigest), szName, static_cast<int32_t>(std::strlen(szName))) != OS_STS_SUCCESS)
    {
        return;
    }
    uint8_t ab[16];
    for (int ii = 0; ii < 16; ++ii)
    {
        // Two hex digits of the digest text make one byte, so only the first 32 digits are used.
        ab[ii] = static_cast<uint8_t>(SStrHexDigit(szDigest[2 * ii]) << 4 | SStrHexDigit(szDigest[2 * ii + 1]));
    }
    // These two lines set the UUID version to 5 and the variant to the RFC 4122 form. For example,
    // 0xc7 in byte 6 becomes 0x57, and 0xe1 in byte 8 becomes 0xa1.
    ab[6] = static_cast<uint8_t>((ab[6] & 0x0f) | 0x50);
    ab[8] = static_cast<uint8_t>((ab[8] & 0x3f) | 0x80);
    std::snprintf(a_szOut, a_sizetOut,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", ab[0], ab[1], ab[2],
                  ab[3], ab[4], ab[5], ab[6], ab[7], ab[8], ab[9], ab[10], ab[11], ab[12], ab[13], ab[14], ab[15]);
}

COsSocketInfoList::COsSocketInfoList()
    : m_poslnk(OS_USB_NEW(COsLnk, "COsLnk", static_cast<uint32_t>(sizeof(OsSocketInfo)), 64u, OsLnkCompareBytes))
{
}

// Each record's sockets are closed under the lock. The lock is then released before the list that
// holds it is deleted.
COsSocketInfoList::~COsSocketInfoList()
{
    if (!m_poslnk)
    {
        return;
    }
    OsSocketInfo* possocketinfo = GetFirstAndLock("COsSocketInfoList::~COsSocketInfoList", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        CloseRecord(possocketinfo);
    }
    Unlock();
    OS_USB_DELETE(m_poslnk);
}

// Stores a stamped copy marked as found, leaving the caller's record unchanged. This method does
// no search for an existing record of the same address. On false it has not closed the sockets
// named in the argument.
bool COsSocketInfoList::Add(const OsSocketInfo* a_possocketinfo)
{
    if (!m_poslnk || !a_possocketinfo)
    {
        return false;
    }
    OsSocketInfo ossocketinfo = *a_possocketinfo;
    ossocketinfo.i64TimeStamp = OsNicClockNow();
    ossocketinfo.bFound = 1;
    return m_poslnk->LinkCreate(&ossocketinfo, nullptr, false);
}

// First step of a refresh: clear the marks here, let Find set them again for adapters still
// present, then call RemoveAllUnusedAdapters to drop the rest.
void COsSocketInfoList::ClearAllAdapterFound()
{
    const int64_t i64Now = OsNicClockNow();
    OsSocketInfo* possocketinfo = GetFirstAndLock("COsSocketInfoList::ClearAllAdapterFound", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        // With a stamp of 100, a call at 104 keeps the mark and a call at 105 clears it. Finding a
        // record does not renew its stamp, so protection by age counts from Add.
        if (i64Now - possocketinfo->i64TimeStamp >= s_i64FoundAgeSeconds)
        {
            possocketinfo->bFound = 0;
        }
    }
    Unlock();
}

// Callers pair this with Unlock even when it returns null, since an empty list ends the walk just
// as its last record does. The returned record lives in the list and may be used only while the
// lock is held.
OsSocketInfo* COsSocketInfoList::GetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine)
{
    return m_poslnk ? static_cast<OsSocketInfo*>(m_poslnk->LinkGetFirstAndLock(a_szHolder, a_szFile, a_iLine, true))
                    : nullptr;
}

OsSocketInfo* COsSocketInfoList::GetNext(const OsSocketInfo* a_possocketinfo)
{
    return m_poslnk ? static_cast<OsSocketInfo*>(m_poslnk->LinkGetNext(a_possocketinfo)) : nullptr;
}

void COsSocketInfoList::Unlock()
{
    if (m_poslnk)
    {
        m_poslnk->LinkUnlock();
    }
}

// Pass a_blLockHeld as true only when the caller already holds the list lock. The walk then starts
// without taking it, and the lock is left for the caller to release.
bool COsSocketInfoList::Remove(const OsNicAddress* a_posnicaddress, bool a_blLockHeld)
{
    if (!m_poslnk || !a_posnicaddress)
    {
        return false;
    }
    OsSocketInfo* possocketinfo = a_blLockHeld ? static_cast<OsSocketInfo*>(m_poslnk->LinkGetFirstAndLock(
                                                     "COsSocketInfoList::Remove", __FILE_NAME__, __LINE__, false))
                                               : GetFirstAndLock("COsSocketInfoList::Remove", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        if (OsNicAddressSame(&possocketinfo->osnicaddress, a_posnicaddress))
        {
            break;
        }
    }
    bool blRemoved = false;
    if (possocketinfo)
    {
        // The sockets must be closed before the record is unlinked, because its handles are read
        // from the list's memory.
        CloseRecord(possocketinfo);
        // The item is the key: the list removes exactly this record.
        m_poslnk->LinkRemove(possocketinfo, false, false);
        blRemoved = true;
    }
    if (!a_blLockHeld)
    {
        Unlock();
    }
    return blRemoved;
}

// Closes and unlinks the records whose found mark is clear. The return value is true in every
// case, so a_pblRemoved is what tells whether anything went.
bool COsSocketInfoList::RemoveAllUnusedAdapters(OsSocketInfoRemoved a_pfnRemoved, void* a_pvContext,
                                                bool* a_pblRemoved)
{
    if (a_pblRemoved)
    {
        *a_pblRemoved = false;
    }
    OsSocketInfo* possocketinfo =
        GetFirstAndLock("COsSocketInfoList::RemoveAllUnusedAdapters", __FILE_NAME__, __LINE__);
    while (possocketinfo)
    {
        if (possocketinfo->bFound)
        {
            possocketinfo = GetNext(possocketinfo);
            continue;
        }
        // The callback gets a copy, so nothing it does to that record alters the list. It runs
        // before CloseRecord, with the sockets still open and the list lock held.
        OsSocketInfo ossocketinfo = *possocketinfo;
        if (a_pfnRemoved)
        {
            a_pfnRemoved(a_pvContext, &ossocketinfo);
        }
        CloseRecord(possocketinfo);
        m_poslnk->LinkRemove(possocketinfo, false, false);
        if (a_pblRemoved)
        {
            *a_pblRemoved = true;
        }
        // The walk starts again: the removal may have moved the items.
        possocketinfo = static_cast<OsSocketInfo*>(m_poslnk->LinkGetFirstAndLock(
            "COsSocketInfoList::RemoveAllUnusedAdapters", __FILE_NAME__, __LINE__, false));
    }
    Unlock();
    return true;
}

void COsSocketInfoList::SetCast(const OsNicAddress* a_posnicaddress, int32_t a_i32Bits)
{
    OsSocketInfo* possocketinfo = GetFirstAndLock("COsSocketInfoList::SetCast", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        if (OsNicAddressSame(&possocketinfo->osnicaddress, a_posnicaddress))
        {
            // Bits are only added, so earlier ones stay set for the life of the record. An unknown
            // address changes nothing and is not reported.
            possocketinfo->i32Cast |= a_i32Bits;
            break;
        }
    }
    Unlock();
}

// On a match the caller receives a copy it can read after the lock is gone, and on a miss the
// output is left untouched. The socket handles in the copy still belong to the list and may be
// closed by a later removal.
bool COsSocketInfoList::Find(const OsNicAddress* a_posnicaddress, bool a_blSetFound, OsSocketInfo* a_possocketinfo)
{
    bool blFound = false;
    OsSocketInfo* possocketinfo = GetFirstAndLock("COsSocketInfoList::Find", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        if (OsNicAddressSame(&possocketinfo->osnicaddress, a_posnicaddress))
        {
            if (a_blSetFound)
            {
                // The mark is set before the copy is taken, so the copy shows it too.
                OsSocketInfoSetFound(possocketinfo);
            }
            if (a_possocketinfo)
            {
                *a_possocketinfo = *possocketinfo;
            }
            blFound = true;
            break;
        }
    }
    Unlock();
    return blFound;
}

bool COsSocketInfoList::FindByIndex(uint32_t a_u32Index, OsSocketInfo* a_possocketinfo)
{
    bool blFound = false;
    OsSocketInfo* possocketinfo = GetFirstAndLock("COsSocketInfoList::FindByIndex", __FILE_NAME__, __LINE__);
    for (; possocketinfo; possocketinfo = GetNext(possocketinfo))
    {
        // An adapter with both an IPv4 and an IPv6 record has one index for the two, so the first
        // in list order is returned. Unlike Find, this does not touch the found mark.
        if (possocketinfo->osnicaddress.ulIndex == a_u32Index)
        {
            if (a_possocketinfo)
            {
                *a_possocketinfo = *possocketinfo;
            }
            blFound = true;
            break;
        }
    }
    Unlock();
    return blFound;
}
