// Chunked lists: the one container of the system. A list keeps copies of
// fixed-size items in chunks of tracked memory; the pointer to an item stays
// valid until that item is removed, the list is cleared or destroyed.
//
// Walks run under the list's spin lock. LinkGetFirstAndLock, LinkFindAndLock
// (when it finds an item) and LinkCreateAndLock leave the list locked and
// record who holds it (name, source file, line, thread); LinkUnlock releases
// it. The lock is not re-entrant: a thread that takes it twice logs an error
// line and then waits for ever.
#pragma once

#include "os_types.h"

#include <cstdint>

// Compares an item with a key of the item's size: 0 when equal.
using OsLnkPfnCompare = int32_t (*)(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32Size);

// The default compare: -999 when either pointer is null, else 0, -1 or 1 by
// the first differing byte taken as unsigned.
int32_t OsLnkCompareBytes(const void* a_pvItem, const void* a_pvKey, uint32_t a_u32Size);

class COsLnkImpl;

class COsLnk
{
public:
    COsLnk(uint32_t a_u32ItemSize, uint32_t a_u32ItemsPerChunk, OsLnkPfnCompare a_pfncompare);
    ~COsLnk();
    COsLnk(const COsLnk&) = delete;
    COsLnk& operator=(const COsLnk&) = delete;

    // Stores a copy and ends with the list unlocked. Without a position the
    // call takes the lock itself; with one (after-item or new head) the caller
    // holds it from a walk and this call releases it.
    bool LinkCreate(const void* a_pvData, void* a_pvAfterItem, bool a_blNewHead);
    // Stores a copy and leaves the list locked; null on failure.
    void* LinkCreateAndLock(const void* a_pvData, void* a_pvAfterItem, bool a_blLock, bool a_blNewHead);
    // The first item (null on an empty list, which stays locked as well).
    void* LinkGetFirstAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, bool a_blLock);
    // The first item equal to the key with the list locked, or null with it unlocked.
    void* LinkFindAndLock(const char* a_szHolder, const char* a_szFile, int a_iLine, const void* a_pvKey);
    // The next item in list order, or null; the caller holds the lock.
    void* LinkGetNext(const void* a_pvItem);
    void LinkUnlock();
    bool LinkIsEmpty();
    // Removes the first item equal to the key, or every item with the clear-all flag.
    void LinkRemove(const void* a_pvKey, bool a_blClearAll, bool a_blLock);

    COsLnkImpl* m_poslnkimpl;
};
