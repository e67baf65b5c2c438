// The store of multicast DNS records (A, AAAA, PTR, SRV and TXT) that the
// DNS-SD monitor takes from received messages, each tagged with the adapter
// it arrived on; and the device entries built from a service's records.
//
// Batches: one received message is merged as Update (lock flag set), further
// Updates (lock flag clear, keep flag set) and UpdateAndUnlock; the list lock
// is held from the first Update to UpdateAndUnlock. An Update with the keep
// flag clear runs the expiry pass, which marks records expired (state 2);
// they stay marked through the rest of the batch (later Updates reset only
// the new and replaced marks) and UpdateAndUnlock removes them.
//
// Where it lives: os/usb/discovery/os_cosdnsrecordmgr.cpp (store, merge,
// expiry) and os_cosdnsrecorddevice.cpp (device entries, TXT keys).
#pragma once

#include "os_cosmdnsmessage.h"
#include "os_cosnicaddress.h"
#include "os_cosusb.h"

#include <atomic>
#include <cstdint>

class COsLnk;

enum eosdnsrecordstate : int32_t
{
    OS_DNSRECORD_UNCHANGED = 0,
    OS_DNSRECORD_NEW = 1,
    OS_DNSRECORD_EXPIRED = 2,
    OS_DNSRECORD_REPLACED = 3,
};

constexpr uint32_t OS_DNSRECORD_TEXTSIZE = 256;
constexpr uint32_t OS_DNSRECORD_TXTSTRINGS = 256;
// Items per chunk of the store's list.
constexpr uint32_t OS_DNSRECORD_CHUNK = 512;

struct OsDnsSrvData
{
    char szTarget[OS_DNSRECORD_TEXTSIZE];
    uint16_t usPort;
    uint16_t usPriority;
    uint16_t usWeight;
};

struct OsDnsTxtData
{
    int32_t lCount;
    char aszString[OS_DNSRECORD_TXTSTRINGS][OS_DNSRECORD_TEXTSIZE];
};

// One stored record, found by its key: interface index, type and owner name
// (compared exactly), and for a PTR record also its target, since each
// instance of a service type has a PTR record of the same owner. The record is large (the TXT strings take 64 KiB), so
// the store copies only the part its type uses, and the list's chunks are
// zero pages the system commits only as records are written into them.
struct OsDnsRecord
{
    uint16_t usType; // OS_MDNS_TYPE_A, _PTR, _TXT, _AAAA, _SRV
    uint32_t ulTtl;
    char szOwner[OS_DNSRECORD_TEXTSIZE];
    union
    {
        uint8_t abIpv4[4];
        uint8_t abIpv6[16];
        char szPtr[OS_DNSRECORD_TEXTSIZE];
        OsDnsSrvData srv;
        OsDnsTxtData txt;
    } data;
    OsNicAddress osnicaddress; // the adapter; its interface index is part of the key
    int64_t llTimeStamp;       // seconds, of the Update that stored it
    int32_t lState;            // eosdnsrecordstate
};

// The record of a parsed one and the arrival adapter: false (record
// untouched) for a type the store does not keep. Only the fields the type
// uses are written. A TXT string ends at a zero byte of its own; strings
// after the 256th are left out.
bool OsDnsRecordFromMdns(OsDnsRecord* a_posdnsrecord, const OsMdnsRecord* a_posmdnsrecord,
                         const OsNicAddress* a_posnicaddress);

// The strings of a TXT record into the entry's achTxt (at most 1,023 bytes,
// each through the value helper) and the fields their keys name
// (displayname, lockportin, eventportin, mdl, mfg, pid, vid, sn; keys in any
// case). Ports are kept only as decimal 1..65535, ids only as 16-bit hex.
void OsDnsTxtToUsbFind(OsUsbFind* a_posusbfind, const OsDnsRecord* a_posdnsrecordTxt);

class COsDnsRecordMgr
{
public:
    COsDnsRecordMgr();
    ~COsDnsRecordMgr();
    COsDnsRecordMgr(const COsDnsRecordMgr&) = delete;
    COsDnsRecordMgr& operator=(const COsDnsRecordMgr&) = delete;

    // Merges the record (or none) and, unless the keep flag is set, runs the
    // expiry pass; the store stays locked on return (see above).
    void Update(const OsDnsRecord* a_posdnsrecord, bool a_blLock, bool a_blKeep);
    // Removes the expired records, clears every other mark and unlocks.
    void UpdateAndUnlock();
    // The next SRV record from the start (or after the given one) for which
    // a whole device entry can be built, with the entry filled (when given);
    // null when there is none. The walk runs under the list lock the first
    // call takes (lock flag) until Unlock.
    OsDnsRecord* DeviceGetFirst(const char* a_szHolder, const char* a_szFile, int a_iLine, OsUsbFind* a_posusbfind,
                                bool a_blLock);
    OsDnsRecord* DeviceGetNext(const OsDnsRecord* a_posdnsrecordPrevious, OsUsbFind* a_posusbfind);
    // Releases the lock of a device walk or a record walk.
    void Unlock();
    bool IsEmpty();
    // A walk over every stored record in list order, under the list lock the
    // first call takes (lock flag) until Unlock; for dumps and checks.
    OsDnsRecord* RecordGetFirst(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock);
    OsDnsRecord* RecordGetNext(const OsDnsRecord* a_posdnsrecordPrevious);

    // The clock of the time stamps and the expiry pass (seconds; null
    // restores OsTimeNow).
    using OsDnsClockFn = int64_t (*)();
    void SetClockForTest(OsDnsClockFn a_pfnNow);

private:
    COsLnk* List();
    void Expire(COsLnk* a_poslnk);
    OsDnsRecord* FindDevice(OsDnsRecord* a_posdnsrecordStart, OsUsbFind* a_posusbfind);

    std::atomic<COsLnk*> m_poslnk{nullptr};
    std::atomic<OsDnsClockFn> m_pfnNow;
};
