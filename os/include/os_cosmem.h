// The memory manager: every buffer of the system is allocated and released
// through OsMemAlloc and OsMemFree with the caller's source position, so that
// the tracker can count, trace and dump them. Objects use plain new.
#pragma once

#include "os_types.h"

#include <cstdint>

enum eosmemmethod : int32_t
{
    OS_MEM_METHOD_MALLOC = 1,     // zero-filled blocks from the runtime heap
    OS_MEM_METHOD_GLOBALALLOC = 2, // zero-filled global memory (the default)
};

class COsMemImpl;

class COsMem
{
public:
    COsMem(int32_t a_i32Method, int32_t a_i32Release);
    ~COsMem();
    COsMem(const COsMem&) = delete;
    COsMem& operator=(const COsMem&) = delete;

    void* Alloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                const char* a_szName);
    void Free(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock);
    int32_t GetMethod() const;

    COsMemImpl* m_posmemimpl;
};

// The process-wide memory manager; null before OsServicesStart and after OsServicesStop.
extern COsMem* g_posmem;

// Tracked, zero-filled allocation and its release, through the process-wide manager.
void* OsMemAlloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                 const char* a_szName);
void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock);

// Ordinary memory (trace class 256) from the calling source position, tracker locked.
#define OS_MEM_ALLOC(bytes) OsMemAlloc((bytes), __FILE_NAME__, __LINE__, 256, 1, nullptr)
#define OS_MEM_FREE(block) OsMemFree((block), __FILE_NAME__, __LINE__, 256, 1)
