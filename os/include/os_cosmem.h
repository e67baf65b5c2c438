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

// Kind of a tracked block (the type of its tracker record).
enum eosmemtype : int32_t
{
    OS_MEMTYPE_UNDEFINED = 0, // free slot
    OS_MEMTYPE_MALLOC = 1,
    OS_MEMTYPE_GLOBALALLOC = 2,
    OS_MEMTYPE_VIRTUAL = 3,   // committed pages
    OS_MEMTYPE_MEMORYMAP = 4, // mapped view
    OS_MEMTYPE_EXTERNAL = 5,  // registered memory owned by someone else
    OS_MEMTYPE_DSM = 6,       // block of the host's memory manager
    OS_MEMTYPE_LAST = 7,
};

// Operations of COsMemImpl::Manage.
enum eosmemtracker : int32_t
{
    OS_MEMTRACKER_ADD = 1,
    OS_MEMTRACKER_REMOVE = 2,
    OS_MEMTRACKER_FINDBYADDRESS = 3,
    OS_MEMTRACKER_FINDBYNAME = 4,
    OS_MEMTRACKER_NEXTBYNAMEPART = 5,
    OS_MEMTRACKER_REMAP = 6,
};

enum eosmemaccess : int32_t
{
    OS_MEMACCESS_READONLY = 1,
    OS_MEMACCESS_READWRITE = 2,
};

// Flags of OsMemAlloc and OsMemFree; the low bits are also the trace level.
enum : uint32_t
{
    OS_MEM_FLAG_NORMAL = 256,       // ordinary memory
    OS_MEM_FLAG_VIRTUAL = 4352,     // committed pages (low 15 bits)
    OS_MEM_FLAG_HANDOVER = 0x8000,  // handed to (alloc) or received from (free) another module
    OS_MEM_FLAG_MOVABLE = 0x10000,  // movable global memory (also 0x200)
    OS_MEM_FLAG_MOVABLE2 = 0x200,
};

constexpr uint32_t OS_MEM_SLOTS = 2048; // tracker slots
constexpr size_t OS_MEM_PAD = 64;       // every block is this much larger than asked
// The allocation granularity of shared and mapped memory: the unit that file
// sizes of new mappings are raised to and that views start on. It is the
// Windows value (64 KiB), not the page, so that files made here have the
// sizes that peers and stored files of the format expect; every page size
// of the platform divides it.
constexpr uint64_t OS_MEM_ALLOCATION_GRANULARITY = 65536;

// One tracker record. Sizes are 64-bit so that no request is ever truncated.
struct OsMemRecord
{
    eosmemtype eosmemtypeBlock;
    void* pvAddress;
    uint64_t u64Size;
    uint64_t u64ViewOffset;
    uint64_t u64ViewSize;
    char szName[512];
    uint32_t u32SharedFlags;
    intptr_t iFile;
    void* pvMapping;
    uint32_t u32LockCount; // locks of a movable block
};

// Counters of the tracker: allocation requests, current blocks, releases,
// current bytes and their peak.
struct OsMemCounters
{
    int32_t i32Ac;
    int32_t i32Cc;
    int32_t i32Fc;
    uint64_t u64Cb;
    uint64_t u64Pb;
};

// ---------------------------------------------------------------- shared memory
// Views of files mapped into memory, or of anonymous sections handed to other
// processes through a small link text in a named file (os_cosmemshared.cpp).

// How shared memory is backed, decided once per process.
enum eossharedmode : int32_t
{
    OS_SHAREDMODE_UNDEFINED = 0,
    OS_SHAREDMODE_MAPFILEASNEEDED = 1,
    OS_SHAREDMODE_MAPFILEALL = 2,
    OS_SHAREDMODE_MAPPAGEFILEASNEEDED = 3,
    OS_SHAREDMODE_MAPPAGEFILEALL = 4,
    OS_SHAREDMODE_LAST = 5,
};

// How OsMemSharedAlloc opens the file.
enum eossharedalloc : int32_t
{
    OS_SHAREDALLOC_CREATE = 1,          // create, replacing the contents of an existing file
    OS_SHAREDALLOC_CREATETEMPORARY = 2, // the same, and the file goes when its last holder lets go
    OS_SHAREDALLOC_OPEN = 3,            // open an existing file
    OS_SHAREDALLOC_OPENORCREATE = 4,
};

// The byte-0 lock taken at opening.
enum eossharedlock : int32_t
{
    OS_SHAREDLOCK_NONE = 1,
    OS_SHAREDLOCK_TRY = 2,
    OS_SHAREDLOCK_TRYIFCREATED = 3, // only when this call created the file
};

// Flags of OsMemSharedAlloc.
enum : uint32_t
{
    OS_SHAREDFLAG_MAPALL = 0x1,         // map the whole mapping, point into it
    OS_SHAREDFLAG_PAGEFILE = 0x2,       // anonymous section behind a link
    OS_SHAREDFLAG_KEEPFILE = 0x4,       // a temporary creation stays file-backed
    OS_SHAREDFLAG_NOLINK = 0x8,         // no link detection at opening
    OS_SHAREDFLAG_READONLY = 0x10,      // with OS_SHAREDALLOC_OPEN only
    OS_SHAREDFLAG_RESIZE = 0x20,        // OS_SHAREDALLOC_OPEN sizes the file as a creation does
    OS_SHAREDFLAG_COPYONWRITE = 0x40,   // private view: writes stay in this process
    OS_SHAREDFLAG_CUTATRELEASE = 0x80,  // at release, cut the file back to the recorded size
    OS_SHAREDFLAG_SEQUENTIAL = 0x100,   // the file is read sequentially
    OS_SHAREDFLAG_KEEP = 0x200,         // kept in the record only
    OS_SHAREDFLAG_FLUSHATRELEASE = 0x400, // at release, flush the file to its device
};

// Flags of a view's tracker record (OsMemRecord::u32SharedFlags).
enum : uint32_t
{
    OS_SHAREDRECORD_LOCKED = 0x1,      // this view holds the byte-0 lock
    OS_SHAREDRECORD_MAPALL = 0x2,      // address = mapping base + view offset
    OS_SHAREDRECORD_READONLY = 0x4,
    OS_SHAREDRECORD_COPYONWRITE = 0x8,
    OS_SHAREDRECORD_TEMPORARY = 0x10,  // created temporary
    OS_SHAREDRECORD_FLUSHFILE = 0x20,  // flag 0x400
    OS_SHAREDRECORD_KEEP = 0x40,       // flag 0x200
    OS_SHAREDRECORD_CUTFILE = 0x80,    // flag 0x80
    OS_SHAREDRECORD_DELETEONCLOSE = 0x100, // holds the file's delete-on-close mark
};

// Answers of the byte-0 lock operations.
enum : int32_t
{
    OS_SHARED_HELD = 9,
    OS_SHARED_NOTHELD = 10,
};

// A view as the settings queries describe it.
struct OsMemSettings
{
    int32_t i32Slot;
    void* pvView;
    int32_t i32Type;
    uint32_t u32Size;
    uint32_t u32ViewOffset;
    uint32_t u32ViewSize;
    char szName[512];
};

// The largest gaps between the populated pages of the process, largest first.
constexpr uint32_t OS_MEM_CHUNKS = 16;
struct OsMemFreeChunkList
{
    uint64_t u64Count; // always OS_MEM_CHUNKS
    uint64_t au64Size[OS_MEM_CHUNKS];
};

// A host's memory-manager entry points.
using OsMemPfnAlloc = void* (*)(size_t a_sizetBytes);
using OsMemPfnFree = void (*)(void* a_pvBlock);
using OsMemPfnLock = void* (*)(void* a_pvBlock);
using OsMemPfnUnlock = void (*)(void* a_pvBlock);

// Release callback of a named global.
using OsMemPfnRelease = void (*)(void* a_pvValue);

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

    // Releases memory received from another module without the tracker.
    void FreeExternal(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock);
    // Registers memory owned by someone else: 0, or 1 when the tracker has no room.
    int32_t RegisterExternal(void* a_pvAddress, uint64_t a_u64Size);
    // Locks and unlocks a movable block (or a block of the host's manager).
    void* Lock(void* a_pvBlock);
    void Unlock(void* a_pvBlock);
    // Protection of committed pages (type 3): 0, or 1 on failure.
    int32_t SetAccess(void* a_pvAddress, eosmemaccess a_eosmemaccess);
    // Installs (item ForceUseGlobalAlloc 1) or clears the host's entry points: 0, or 1.
    int32_t SetMemoryManager(OsMemPfnAlloc a_pfnalloc, OsMemPfnFree a_pfnfree, OsMemPfnLock a_pfnlock,
                             OsMemPfnUnlock a_pfnunlock);
    // Logs the tracker slots (all, or the one of the address).
    void Dump(const void* a_pvAddress);
    uint32_t GetAllocationGranularity() const;
    // The counters, read under the tracker lock; false without implementation.
    bool GetCounters(OsMemCounters* a_pcounters) const;

    // Per-thread named work buffers. A thread asking again gets its block back,
    // grown (with the old contents) when the size asks for more. Thread ids are
    // reused by Linux, so a new thread may be handed the block of a thread that
    // ended: never expect the contents to be zero. The whole name is the key:
    // at most 63 characters, no ":"; other names are refused.
    void* ThreadSafeAlloc(const char* a_szName, uint64_t a_u64Bytes, const char* a_szFile, int a_iLine,
                          uint32_t a_u32Flags);
    // Frees the calling thread's block of the name (other threads' blocks of
    // that name stay theirs) and the blocks of threads that ended.
    void ThreadSafeFree(const char* a_szName, const char* a_szFile, int a_iLine, uint32_t a_u32Flags);

    // Named process-wide values with release callbacks.
    void GlobalsCreate();
    void GlobalsDestroy();
    bool GlobalSet(const char* a_szName, void* a_pvValue, OsMemPfnRelease a_pfnrelease);
    void* GlobalGet(const char* a_szName);

    // Encoders that read nothing of the object (os_cosmemutil.h holds the
    // rest of them). The checksum is 0 for null data or a length of 0 or less;
    // its low 16 bits are the one's-complement Internet checksum (RFC 1071) of
    // the data as little-endian 16-bit words, and only they are compared.
    static uint32_t OsMemChecksum(const void* a_pvData, int32_t a_i32Length);
    // URL-safe Base64 ("-" and "_"), padded with "=", zero-terminated; the
    // destination needs room for the text and a terminator. 0, or 1.
    static EOSSTS OsMemBase64Encode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const void* a_pvSrc,
                                    int32_t a_i32Src);
    // "%" and two hexadecimal digits become their byte; everything else is
    // copied. 0, 2 when the destination is smaller than the source, or 3 for
    // a missing buffer or a negative length. The count may be null.
    static EOSSTS OsMemPercentDecode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const char* a_szSrc,
                                     int32_t a_i32Src);
    // Letters and digits stand for themselves, every other byte becomes "%XX".
    // 0, 2 when the destination is smaller than 3 x length + 1, or 3 as above.
    static EOSSTS OsMemPercentEncode(char* a_szDst, int32_t a_i32Dst, int32_t* a_pi32Count, const void* a_pvSrc,
                                     int32_t a_i32Src);

    // Shared memory: a view of the named file (UTF-8; null for an unnamed
    // section) or of the section its link names. Sizes above 2 GiB are
    // refused; a view never reaches past the end of its file or section.
    // The view is released with OsMemFree. Null on failure (logged, and a
    // memory report is written).
    void* OsMemSharedAlloc(eossharedalloc a_eossharedalloc, const char* a_szFile, int64_t a_i64Size,
                           int64_t a_i64ViewOffset, int64_t a_i64ViewSize, eossharedlock a_eossharedlock,
                           uint32_t a_u32Flags, const char* a_szSrcFile, int a_iLine);
    // The byte-0 lock of a view's file: OS_SHARED_HELD or OS_SHARED_NOTHELD
    // (1 for a null address or without implementation). Never waits.
    int32_t SharedLock(void* a_pvMem, const char* a_szSrcFile, int a_iLine);
    int32_t SharedIsLocked(void* a_pvMem, const char* a_szSrcFile, int a_iLine);
    int32_t SharedUnlock(void* a_pvMem, const char* a_szSrcFile, int a_iLine);
    // Writes the view's pages from the address on back to the file: 0.
    int32_t SharedFlush(void* a_pvMem);
    // Only logs when the address is not a view: 0.
    int32_t SharedCheck(void* a_pvMem);
    // Moves the view to the offset (and size; 0 or less: to the end). A file
    // size below the recorded one shrinks the file, but only while no other
    // holder maps it. The new address, or null (the view is then released).
    void* Remap(void* a_pvMem, int64_t a_i64ViewOffset, int64_t a_i64ViewSize, const char* a_szSrcFile, int a_iLine,
                bool a_blLock, uint64_t a_u64FileSize);
    // 0 and the view's settings, or 1 when no view has that address (name).
    int32_t SharedGetSettings(const void* a_pvMem, OsMemSettings* a_posmemsettings, bool a_blQuiet);
    int32_t SharedGetSettingsByName(const char* a_szFile, OsMemSettings* a_posmemsettings, bool a_blQuiet);
    // Sets the process's shared mode: the previous one (logged), and 0 (quietly).
    int32_t SetSharedMode(int32_t a_i32Mode);
    int32_t SharedModeSet(int32_t a_i32Mode, const char* a_szSrcFile, int a_iLine);

    // Memory report into the log folder ("TqvMem_hhmmssmmm.txt", or the name
    // with that suffix before its extension): 0 when written. It allocates
    // nothing through the tracker, so it may run with the tracker locked.
    int32_t DumpSystem(const char* a_szFile);
    // Flushes the file systems and gives free heap memory back to the system.
    void CleanRam();

    COsMemImpl* m_posmemimpl;
};

// The process-wide memory manager; null before OsServicesStart and after OsServicesStop.
extern COsMem* g_posmem;

// Tracked, zero-filled allocation and its release, through the process-wide
// manager. Without one (before OsServicesStart, after OsServicesStop) the
// blocks come untracked from the runtime heap and OsMemFree returns them there.
void* OsMemAlloc(size_t a_sizetBytes, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock,
                 const char* a_szName);
void OsMemFree(void* a_pvBlock, const char* a_szFile, int a_iLine, uint32_t a_u32Flags, int a_iLock);

// Logs the tracker slots of the process-wide manager.
void OsMemDump(const void* a_pvAddress);

// Reserves an address range without access (nothing committed); null on failure.
void* OsMemReserveVirtual(uint64_t a_u64Size);
void OsMemFreeVirtual(void* a_pvAddress);

// Ordinary memory (trace class 256) from the calling source position, tracker locked.
#define OS_MEM_ALLOC(bytes) OsMemAlloc((bytes), __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1, nullptr)
#define OS_MEM_FREE(block) OsMemFree((block), __FILE_NAME__, __LINE__, OS_MEM_FLAG_NORMAL, 1)

// The sizes of the 16 largest gaps between the populated pages of the
// process, largest first: 0, or 1 (null list, or the pages cannot be read).
EOSSTS OsMemFreeChunks(OsMemFreeChunkList* a_posmemlist);
