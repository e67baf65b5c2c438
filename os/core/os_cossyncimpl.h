// The implementation behind COsSync, shared by its units (the object itself
// and its group block).
#pragma once

#include "os_cossync.h"
#include "os_platsync.h"

#include <mutex>

class COsSyncImpl
{
public:
    int32_t m_i32State = 0; // 0 idle, 1 created, 2 opened
    int32_t m_i32Kind = 0;  // 1 unnamed, 2 named, 3 member of a group
    char m_szName[512] = {};
    char m_szGroup[512] = {};
    uint64_t m_u64ProcessId = 0;
    uint64_t m_u64CreatorThread = 0;
    eossynctype m_eossynctype = OS_SYNCTYPE_UNDEFINED;
    OsPlatSync m_osplatsync;          // the event or mutex
    int m_iProcessFd = -1;            // pidfd of the watched process
    bool m_blProcessGiven = false;    // the caller gave the pidfd: never closed here
    uint64_t m_u64Slot = 0;           // this member's slot in the group block
    // This process's copy of the group block, read from and written back to
    // the file under the block lock (never mapped: the file lies in an open
    // folder, and its owner could cut a mapping under us, which faults).
    OsSyncGroup* m_possyncgroupBlock = nullptr;
    int m_iGroupFd = -1;              // the block file; its byte 8 is locked around every use
    OsSyncGroup* m_possyncgroupCopy = nullptr;   // private copy taken at each wait
    OsPlatSync m_aosplatsyncMember[OS_SYNC_GROUP_MEMBERS]; // other members, opened by name
    std::mutex m_mutexGroupWait;       // one group wait at a time uses the copy and the members
};

// The platform name: the name with "Global\" in front unless it begins with
// it in any letter case. False when it does not fit.
bool SyncPlatformName(const char* a_szName, char* a_szOut, size_t a_sizetOut);

// Maps the group block and claims the lowest free slot for this object.
EOSSTS SyncGroupJoin(COsSyncImpl* a_possyncimpl);
// Frees the slot, closes the members opened by name and unmaps the block.
void SyncGroupLeave(COsSyncImpl* a_possyncimpl);
// Copies the block into the private copy under the block lock.
bool SyncGroupSnapshot(COsSyncImpl* a_possyncimpl);
// After a snapshot: the platform object of every member in slot order (this
// object's own for its slot, the others opened by their names; members that
// are gone are left out), with their slots. Returns the count.
size_t SyncGroupMembers(COsSyncImpl* a_possyncimpl, OsPlatSync** a_aposplatsync, uint32_t* a_au32Slot);
