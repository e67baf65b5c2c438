// The multicast DNS socket list: one record per adapter address with the
// adapter's description, the receiving socket joined to the multicast DNS
// group on that adapter, the sending socket bound to the adapter's address,
// and the marks of the adapter ageing sweep and of the replies seen on it.
//
// An adapter may carry several addresses, each with its own sockets, so a
// record is always found by family and address (and interface index), never
// by the interface index alone: removing one address must not close the
// sockets of another address of the same adapter.
//
// Sockets are descriptors that a poll reports readable; the receiving socket
// doubles as its own wait item, so the records need no separate events.
// Every walk runs under the list's lock (see os_coslnk.h for its rules).
#pragma once

#include "os_cosnicaddress.h"

#include <cstdint>

// The IPv4 address bytes of an adapter address (network order).
inline uint8_t* OsNicIpv4(OsNicAddress* a_posnicaddress)
{
    return reinterpret_cast<uint8_t*>(&a_posnicaddress->sockaddrin.sin_addr);
}
inline const uint8_t* OsNicIpv4(const OsNicAddress* a_posnicaddress)
{
    return reinterpret_cast<const uint8_t*>(&a_posnicaddress->sockaddrin.sin_addr);
}

// The descriptor of a socket that is not open.
constexpr int OS_SOCKETINFO_NOSOCKET = -1;

// Cast bits of a record.
enum : int32_t
{
    OS_SOCKETINFO_CAST_MULTICAST = 0x1, // a multicast reply came in on the adapter
    OS_SOCKETINFO_CAST_UNICAST = 0x2,   // a unicast reply came in on the adapter
};

// One record of the list.
struct OsSocketInfo
{
    uint8_t bFound;           // seen in the last enumeration; cleared by the ageing sweep
    int32_t i32Cast;          // OS_SOCKETINFO_CAST_* bits
    OsNicAddress osnicaddress;
    int iSocketReceive;       // joined to the group; OS_SOCKETINFO_NOSOCKET when not open
    int iSocketSend;          // bound to the adapter's address; OS_SOCKETINFO_NOSOCKET when not open
    uint8_t bUnicastQuery;    // a unicast query was already sent on this record
    int64_t i64TimeStamp;     // when it was added (OsTimeNow, seconds)
};

// A record with no sockets and nothing else set.
void OsSocketInfoInit(OsSocketInfo* a_possocketinfo);
// Set the found flag, or the unicast-query flag; nothing for a null record.
void OsSocketInfoSetFound(OsSocketInfo* a_possocketinfo);
void OsSocketInfoSetUnicast(OsSocketInfo* a_possocketinfo, uint8_t a_bFlag);

// True when both describe the same adapter address: the same family, the
// same address of that family and the same interface index.
bool OsNicAddressSame(const OsNicAddress* a_posnicaddressA, const OsNicAddress* a_posnicaddressB);
// The address as text ("169.254.1.2", "fe80::1"); empty for another family.
void OsNicAddressText(const OsNicAddress* a_posnicaddress, char* a_szOut, size_t a_sizetOut);

// The adapter identifier of an interface. Linux has no interface GUIDs, so
// one is derived from the MAC address: the first 16 bytes of the SHA-256
// digest of "tqv-nic:" and the MAC in lower-case hex with colons, with the
// version nibble 5 and the RFC 4122 variant bits set, written braced and in
// lower case ("{xxxxxxxx-xxxx-5xxx-[89ab]xxx-xxxxxxxxxxxx}").
// The same MAC gives the same identifier on every boot and in every process.
// An interface without a MAC (loopback, tunnels) gets the zero MAC's value
// combined with its name instead, so that it still has one stable identifier.
void OsNicGuidFromMac(const uint8_t* a_pu8Mac, size_t a_sizetMac, const char* a_szName, char* a_szOut,
                      size_t a_sizetOut);

// The seconds clock of the socket list's ageing and of the adapter updates
// rate limit: OsTimeNow, or a test's own (null restores OsTimeNow).
using OsNicClockFn = int64_t (*)();
void OsNicClockSetForTest(OsNicClockFn a_pfnClock);
int64_t OsNicClockNow();

class COsLnk;

// The removal callback: the context and a copy of the record (its sockets are
// still open while the callback runs and closed right after).
using OsSocketInfoRemoved = void (*)(void* a_pvContext, const OsSocketInfo* a_possocketinfo);

class COsSocketInfoList
{
public:
    COsSocketInfoList();
    // Closes every record's sockets.
    ~COsSocketInfoList();
    COsSocketInfoList(const COsSocketInfoList&) = delete;
    COsSocketInfoList& operator=(const COsSocketInfoList&) = delete;

    // Stores a copy with the current time and the found flag set; the list
    // owns the record's sockets from now on.
    bool Add(const OsSocketInfo* a_possocketinfo);
    // Clears the found flag of every record added 5 seconds ago or earlier
    // (a record younger than that is kept for this round).
    void ClearAllAdapterFound();
    // A locked walk; GetFirstAndLock leaves the list locked also when it is empty.
    OsSocketInfo* GetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine);
    OsSocketInfo* GetNext(const OsSocketInfo* a_possocketinfo);
    void Unlock();
    // Closes and removes the record of that adapter address. With the lock
    // flag the caller holds the lock (from a walk) and keeps it.
    bool Remove(const OsNicAddress* a_posnicaddress, bool a_blLockHeld);
    // Calls the callback with each record whose found flag is clear, then
    // closes and removes it; *a_pblRemoved tells whether any was removed.
    bool RemoveAllUnusedAdapters(OsSocketInfoRemoved a_pfnRemoved, void* a_pvContext, bool* a_pblRemoved);
    // ORs the bits into the cast bits of the record of that adapter address.
    void SetCast(const OsNicAddress* a_posnicaddress, int32_t a_i32Bits);
    // True when a record of that adapter address exists; with the flag its
    // found flag is set. The record is copied out when asked.
    bool Find(const OsNicAddress* a_posnicaddress, bool a_blSetFound, OsSocketInfo* a_possocketinfo);
    // The first record of that interface index, copied out.
    bool FindByIndex(uint32_t a_u32Index, OsSocketInfo* a_possocketinfo);

private:
    COsLnk* m_poslnk;
};
