// Synchronisation: spin locks on a 32-bit word, and COsSync events and
// mutexes (unnamed, named in the machine-wide "Global\" namespace, or members
// of a named group of up to eight that one wait covers). Waits are built on
// the pollable design of the platform layer (os/platform/os_platsync.h):
// local events are eventfds, named events FIFOs, a watched process a pidfd,
// and named mutexes locks the kernel holds, whose abandonment a wait reports.
#pragma once

#include "os_types.h"

#include <atomic>
#include <cstdint>

// A spin-lock word: 0 free, 1 taken. No owner, no recursion, no time-out. It
// also works inside shared memory.
using OsSpinWord = std::atomic<uint32_t>;
static_assert(OsSpinWord::is_always_lock_free);
static_assert(sizeof(OsSpinWord) == 4);

// Takes the word by an atomic change from 0 to 1, yielding between attempts.
void OsSpinLock(OsSpinWord* a_pu32Lock);
// One attempt: 0 taken, 4 busy.
EOSSTS OsSpinTryLock(OsSpinWord* a_pu32Lock);
// Releases the word by an atomic write of 0.
void OsSpinUnlock(OsSpinWord* a_pu32Lock);

enum eossynctype : int32_t
{
    OS_SYNCTYPE_UNDEFINED = 0,
    OS_SYNCTYPE_EVENT = 1,
    OS_SYNCTYPE_MUTEX = 2,
    OS_SYNCTYPE_LAST = 3,
};

// A time-out that never ends.
constexpr uint32_t OS_SYNC_INFINITE = 0xFFFFFFFFu;

// A platform handle: a descriptor, 0 for none. A given process handle of
// all bits set is refused.
using OsSyncHandle = intptr_t;

// The group block file shared by the members of a group, in
// RootCommonDirectory under the group name. A slot is in use while its
// value is nonzero; it holds the process id of the member's creator (a
// handle value means nothing in another process, so other processes reach a
// member by its name).
struct OsSyncGroup
{
    uint64_t u64Size;         // 4,144, written by the creator of the file
    uint32_t u32Lock;         // byte 8 carries the file lock that guards the block
    uint32_t au32Handle[8];   // member slots, 0 free
    char aszName[8][512];     // member names as their creators passed them
    uint32_t u32Unused;
};
static_assert(sizeof(OsSyncGroup) == 4144);
constexpr uint32_t OS_SYNC_GROUP_MEMBERS = 8;

class COsSyncImpl;

class COsSync
{
public:
    COsSync();
    ~COsSync();
    COsSync(const COsSync&) = delete;
    COsSync& operator=(const COsSync&) = delete;

    // An auto-reset event, initially not set: 0, or 1.
    EOSSTS EventCreate(const char* a_szName, const char* a_szGroup, uint8_t a_u8Flag);
    // 0 opened, 257 no such event, 1 failed.
    EOSSTS EventOpen(const char* a_szName);
    // Watches the process (0 removes the watch); a_hProcess 0 opens it by id.
    EOSSTS EventIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess);
    EOSSTS EventSet();
    void EventReset();
    // 0 signalled, 5 time-out, 13 watched process ended or mutex abandoned,
    // 1 failed; the fired member's name when a buffer is given.
    EOSSTS EventWait(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName);
    void EventClose();

    EOSSTS MutexCreate(const char* a_szName, const char* a_szGroup);
    EOSSTS MutexOpen(const char* a_szName);
    EOSSTS MutexIncludeProcessId(uint64_t a_u64ProcessId, OsSyncHandle a_hProcess);
    EOSSTS MutexLock(uint32_t a_u32TimeoutMs, char* a_szName, size_t a_sizetName);
    // Nonzero released, 0 refused.
    int MutexUnlock(const char* a_szName);
    void MutexClose();

    OsSyncHandle GetHandle() const;
    eossynctype GetType() const;
    EOSSTS GetName(char* a_szName, size_t a_sizetName) const;
    EOSSTS GetGroupName(char* a_szName, size_t a_sizetName) const;

    // The simple event interface.
    EOSSTS Init(const char* a_szName, bool a_blCreate);
    void Set();
    void Reset();
    EOSSTS Wait(uint32_t a_u32TimeoutMs);
    void Close();
    bool CheckImpl() const;

    COsSyncImpl* m_possyncimpl;
};
