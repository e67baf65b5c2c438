// Shared memory: OsMemSharedAlloc maps a view of a named file, or of an
// anonymous section (a memfd) whose link text is stored in the named file,
// and registers it in the tracker as a "memorymap" block; OsMemFree releases
// it through OsMemSharedRelease.
//
// Windows semantics kept by emulation:
// - The byte-0 lock is an open-file-description lock, so it belongs to the
//   view's open file as a Windows file lock belongs to its handle, and a
//   python or C peer's POSIX lock on byte 0 conflicts with it.
// - Delete-on-close of temporary files: every holder of a temporary file
//   keeps a shared lock on a far byte; the last one out removes the file.
// - Windows refuses to cut or replace a file that others map; Linux would
//   let it and the peers would fault on the lost pages. A file is therefore
//   cut or replaced only while this view's open file is its only holder, and
//   a view never reaches past the real end of its file or section.
#include "os_cosmemshared.h"

#include "os_coscfg.h"
#include "os_coscfgsysinfo.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosmemimpl.h"
#include "os_cosstring.h"
#include "os_platerror.h"
#include "os_platfilelock.h"
#include "os_platsection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace
{
constexpr uint32_t kCfgKeyForceMemoryMap = 122;

// A line at the caller's source position.
#define MEM_LOG_AT(file, line, level, ...) COsLog::Printf(g_poslog, (file), (line), (level), __VA_ARGS__)

std::atomic<int32_t> s_i32SharedMode{OS_SHAREDMODE_UNDEFINED};

uint64_t RaiseTo(uint64_t a_u64, uint64_t a_u64Unit)
{
    return (a_u64 + a_u64Unit - 1) / a_u64Unit * a_u64Unit;
}

void ErrorHere(const char* a_szSrcFile, int a_iLine)
{
    MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_ERROR, "mem>>> Error occurred here...");
}

// The disposition the Windows file open would have had (for the log line).
int Disposition(eossharedalloc a_eossharedalloc)
{
    switch (a_eossharedalloc)
    {
        case OS_SHAREDALLOC_OPEN: return 3;         // open existing
        case OS_SHAREDALLOC_OPENORCREATE: return 4; // open always
        default: return 2;                          // create always
    }
}

// What an allocation has opened so far; Close undoes it on a failure.
struct Opened
{
    int iFile = -1;
    int iSection = -1;
    bool blCreated = false;
    bool blLocked = false;    // the byte-0 lock
    bool blTemporary = false; // holds the delete-on-close mark
    char szAbsolute[OS_PATH_SIZE] = {};

    void Close()
    {
        if (iSection >= 0)
        {
            close(iSection);
            iSection = -1;
        }
        if (iFile >= 0)
        {
            // A file this call created is not left behind half made.
            if (blCreated)
            {
                OsFileUnlinkIfSame(szAbsolute, iFile);
            }
            close(iFile); // drops every lock of this open file
            iFile = -1;
        }
    }
};

// Opens the named file as the mode says, never through a planted link and
// never blocking on a FIFO; joins the holders (and the temporary holders).
// False with errno.
bool OpenFile(eossharedalloc a_eossharedalloc, const char* a_szFile, bool a_blReadOnly, Opened* a_popened)
{
    if (OsFilePathAbsolute(a_szFile, a_popened->szAbsolute) != OS_STS_SUCCESS)
    {
        errno = ENOENT;
        return false;
    }
    const int iBase = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int iFd = -1;
    if (a_eossharedalloc != OS_SHAREDALLOC_OPEN)
    {
        iFd = OsFileOpenAbsolute(a_popened->szAbsolute, iBase | O_RDWR | O_CREAT | O_EXCL);
        a_popened->blCreated = iFd >= 0;
        if (iFd < 0 && errno != EEXIST)
        {
            return false;
        }
    }
    if (iFd < 0)
    {
        iFd = OsFileOpenAbsolute(a_popened->szAbsolute, iBase | (a_blReadOnly ? O_RDONLY : O_RDWR));
    }
    if (iFd < 0)
    {
        return false;
    }
    a_popened->iFile = iFd;
    struct stat st;
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        errno = EINVAL;
        return false;
    }
    // A file found under a second name may be a hard link planted in an open
    // folder to a file elsewhere, whose contents the view would change.
    if (!a_popened->blCreated && st.st_nlink != 1)
    {
        errno = EACCES;
        return false;
    }
    fcntl(iFd, F_SETFL, fcntl(iFd, F_GETFL) & ~O_NONBLOCK);
    if (a_popened->blCreated)
    {
        OsCfgSecurityApplyFd(OsCfgGetFileSecurityAttributes(), iFd);
    }
    if (OsPlatFileLockRange(iFd, OS_SHARED_HOLDERBYTE, 1, false) != OS_PLATLOCK_TAKEN)
    {
        return false;
    }
    if (a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY ||
        OsPlatFileLockQuery(iFd, OS_SHARED_TEMPORARYBYTE, 1) == OS_PLATLOCK_BUSY)
    {
        // A temporary file: hold its mark. Refused only while the last holder
        // has it exclusively, that is while it removes the file.
        if (OsPlatFileLockRange(iFd, OS_SHARED_TEMPORARYBYTE, 1, false) != OS_PLATLOCK_TAKEN)
        {
            errno = ENOENT;
            return false;
        }
        a_popened->blTemporary = true;
    }
    // Creation replaces the contents, which Windows refuses while another
    // process maps the file.
    if ((a_eossharedalloc == OS_SHAREDALLOC_CREATE || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY) &&
        !a_popened->blCreated)
    {
        // Only a file of root or this user has its contents replaced: another
        // user's file (planted in an open folder) keeps its owner and mode,
        // so the new contents would be theirs to read.
        if (st.st_uid != 0 && st.st_uid != geteuid())
        {
            errno = EACCES;
            return false;
        }
        if (!OsMemSharedSoleHolder(iFd))
        {
            errno = EBUSY;
            return false;
        }
        if (ftruncate(iFd, 0) != 0)
        {
            return false;
        }
    }
    return true;
}

// Decides the shared mode on first use. The items are read before the
// tracker lock is taken (the configuration may allocate).
void DecideMode(const char* a_szSrcFile, int a_iLine)
{
    if (s_i32SharedMode.load(std::memory_order_acquire) != OS_SHAREDMODE_UNDEFINED)
    {
        return;
    }
    long lForce = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, kCfgKeyForceMemoryMap) : 0;
    int32_t i32Platform = g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) : 0;
    int32_t i32Windows = g_poscfg ? g_poscfg->InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) : 0;
    OS_LOG_DBG(OS_LOG_DEBUG, "mem>>> ForceMemoryMap=%ld Platform=%d Windows=%d", lForce, i32Platform, i32Windows);
    int32_t i32Mode = lForce != 0 ? static_cast<int32_t>(lForce)
                                  : (i32Windows == 7 ? OS_SHAREDMODE_MAPFILEASNEEDED : OS_SHAREDMODE_MAPPAGEFILEASNEEDED);
    int32_t i32Undecided = OS_SHAREDMODE_UNDEFINED;
    if (s_i32SharedMode.compare_exchange_strong(i32Undecided, i32Mode) && OsLogIsDebug())
    {
        MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_DEBUG, "mem>>> shared mode is %s", OsMemSharedModeName(i32Mode));
    }
}
} // namespace

// ---------------------------------------------------------------- helpers

int32_t OsMemSharedModeGet()
{
    return s_i32SharedMode.load(std::memory_order_acquire);
}

void OsMemSharedModeStore(int32_t a_i32Mode)
{
    s_i32SharedMode.store(a_i32Mode, std::memory_order_release);
}

const char* OsMemSharedModeName(int32_t a_i32Mode)
{
    static const char* const s_asz[] = {"OS_SHAREDMODE_UNDEFINED", "OS_SHAREDMODE_MAPFILEASNEEDED",
                                        "OS_SHAREDMODE_MAPFILEALL", "OS_SHAREDMODE_MAPPAGEFILEASNEEDED",
                                        "OS_SHAREDMODE_MAPPAGEFILEALL", "OS_SHAREDMODE_LAST"};
    return (a_i32Mode >= 0 && a_i32Mode <= OS_SHAREDMODE_LAST) ? s_asz[a_i32Mode] : nullptr;
}

bool OsMemSharedSoleHolder(int a_iFd)
{
    if (OsPlatFileLockRange(a_iFd, OS_SHARED_HOLDERBYTE, 1, true) != OS_PLATLOCK_TAKEN)
    {
        return false;
    }
    OsPlatFileLockRange(a_iFd, OS_SHARED_HOLDERBYTE, 1, false);
    return true;
}

bool OsMemSharedResize(int a_iFd, uint64_t a_u64Size, const char* a_szName)
{
    struct stat st;
    if (fstat(a_iFd, &st) != 0)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> SetFilePointer failed...%llu", static_cast<unsigned long long>(a_u64Size));
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) == a_u64Size)
    {
        return true;
    }
    if (static_cast<uint64_t>(st.st_size) > a_u64Size && !OsMemSharedSoleHolder(a_iFd))
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> file not cut, another process maps it...<%s> %lld %llu", a_szName,
               static_cast<long long>(st.st_size), static_cast<unsigned long long>(a_u64Size));
        return false;
    }
    if (ftruncate(a_iFd, static_cast<off_t>(a_u64Size)) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_WARNING, "mem>>> SetEndOfFile failed...");
        return false;
    }
    return true;
}

int OsMemSharedSectionFd(const OsMemRecord& a_record)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(a_record.pvMapping)) - 1;
}

int OsMemSharedMapFd(const OsMemRecord& a_record)
{
    int iSection = OsMemSharedSectionFd(a_record);
    return iSection >= 0 ? iSection : static_cast<int>(a_record.iFile);
}

void OsMemSharedSetSectionFd(OsMemRecord* a_precord, int a_iFd)
{
    a_precord->pvMapping = reinterpret_cast<void*>(static_cast<intptr_t>(a_iFd + 1));
}

void OsMemSharedViewRange(const OsMemRecord& a_record, uint64_t a_u64Granularity, void** a_ppvBase,
                          size_t* a_psizetLength)
{
    uint8_t* pu8 = static_cast<uint8_t*>(a_record.pvAddress);
    if (a_record.u32SharedFlags & OS_SHAREDRECORD_MAPALL)
    {
        *a_ppvBase = pu8 - a_record.u64ViewOffset;
        *a_psizetLength = static_cast<size_t>(a_record.u64Size);
        return;
    }
    uint64_t u64Lead = a_record.u64ViewOffset % a_u64Granularity;
    *a_ppvBase = pu8 - u64Lead;
    *a_psizetLength = static_cast<size_t>(u64Lead + a_record.u64ViewSize);
}

bool OsMemSharedFlushView(const OsMemRecord& a_record, uint64_t a_u64Granularity)
{
    if (a_record.u32SharedFlags &
        (OS_SHAREDRECORD_READONLY | OS_SHAREDRECORD_COPYONWRITE | OS_SHAREDRECORD_TEMPORARY))
    {
        return true;
    }
    void* pvBase = nullptr;
    size_t sizetLength = 0;
    OsMemSharedViewRange(a_record, a_u64Granularity, &pvBase, &sizetLength);
    if (sizetLength && msync(pvBase, sizetLength, MS_SYNC) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_WARNING, "mem>>> FlushViewOfFile failed...");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- allocation

void* COsMem::OsMemSharedAlloc(eossharedalloc a_eossharedalloc, const char* a_szFile, int64_t a_i64Size,
                               int64_t a_i64ViewOffset, int64_t a_i64ViewSize, eossharedlock a_eossharedlock,
                               uint32_t a_u32Flags, const char* a_szSrcFile, int a_iLine)
{
    COsMemImpl* pimpl = m_posmemimpl;
    if (!pimpl)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> m_posmemimpl is null...");
        ErrorHere(a_szSrcFile, a_iLine);
        return nullptr;
    }
    if (a_i64ViewSize <= 0 && a_eossharedalloc != OS_SHAREDALLOC_OPEN)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> a_sizetView can only be -1 for OS_SHAREDALLOC_OPEN...");
        ErrorHere(a_szSrcFile, a_iLine);
        return nullptr;
    }
    if (a_eossharedalloc < OS_SHAREDALLOC_CREATE || a_eossharedalloc > OS_SHAREDALLOC_OPENORCREATE)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized a_eossharedalloc...<%d>", a_eossharedalloc);
        ErrorHere(a_szSrcFile, a_iLine);
        return nullptr;
    }
    // Sizes and offsets are 32-bit quantities for every peer of the format.
    if (a_i64Size > static_cast<int64_t>(OS_SHARED_MAXSIZE) || a_i64ViewOffset < 0 ||
        a_i64ViewOffset > static_cast<int64_t>(OS_SHARED_MAXSIZE) ||
        a_i64ViewSize > static_cast<int64_t>(OS_SHARED_MAXSIZE))
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> size above 2 GiB refused...<%s> %lld %lld %lld", a_szFile ? a_szFile : "(null file)",
               static_cast<long long>(a_i64Size), static_cast<long long>(a_i64ViewOffset),
               static_cast<long long>(a_i64ViewSize));
        ErrorHere(a_szSrcFile, a_iLine);
        return nullptr;
    }
    if (a_szFile && std::strlen(a_szFile) >= sizeof(OsMemRecord::szName))
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> CreateFile failed...<%s> %d", a_szFile, Disposition(a_eossharedalloc));
        ErrorHere(a_szSrcFile, a_iLine);
        return nullptr;
    }
    DecideMode(a_szSrcFile, a_iLine);
    const long lForce = g_poscfg ? g_poscfg->GetLong(OS_CFGSECTION_MAIN, kCfgKeyForceMemoryMap) : 0;
    const char* szName = a_szFile ? a_szFile : "(null file)";
    const uint64_t u64Granularity = OS_MEM_ALLOCATION_GRANULARITY;

    pimpl->Lock();
    const int32_t i32Mode = OsMemSharedModeGet();
    OsMemCounters& counters = pimpl->Global();
    counters.i32Ac++;
    counters.i32Cc++;

    uint32_t u32Flags = a_u32Flags;
    if (lForce == 2 || lForce == 4 || i32Mode == OS_SHAREDMODE_MAPFILEALL || i32Mode == OS_SHAREDMODE_MAPPAGEFILEALL)
    {
        u32Flags |= OS_SHAREDFLAG_MAPALL;
    }
    if (a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY && !(u32Flags & OS_SHAREDFLAG_KEEPFILE) &&
        ((lForce & 4) || i32Mode == OS_SHAREDMODE_MAPPAGEFILEASNEEDED || i32Mode == OS_SHAREDMODE_MAPPAGEFILEALL))
    {
        u32Flags |= OS_SHAREDFLAG_PAGEFILE;
    }
    const bool blReadOnly = a_eossharedalloc == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_READONLY);

    Opened opened;
    uint64_t u64Size = a_i64Size > 0 ? static_cast<uint64_t>(a_i64Size) : 0;
    uint64_t u64Map = 0;
    bool blOk = true;
    if (a_szFile)
    {
        // The file, its lock and its size.
        if (!OpenFile(a_eossharedalloc, a_szFile, blReadOnly, &opened))
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG(OS_LOG_WARNING, "mem>>> CreateFile failed...<%s> %d", a_szFile, Disposition(a_eossharedalloc));
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
        if (blOk && (u32Flags & OS_SHAREDFLAG_SEQUENTIAL))
        {
            posix_fadvise(opened.iFile, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        if (blOk)
        {
            bool blTry = a_eossharedlock == OS_SHAREDLOCK_TRY ||
                         (a_eossharedlock == OS_SHAREDLOCK_TRYIFCREATED && opened.blCreated);
            if (a_eossharedlock != OS_SHAREDLOCK_NONE && a_eossharedlock != OS_SHAREDLOCK_TRY &&
                a_eossharedlock != OS_SHAREDLOCK_TRYIFCREATED)
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> Unrecognized a_eossharedlock...<%d>", a_eossharedlock);
                ErrorHere(a_szSrcFile, a_iLine);
                blOk = false;
            }
            else if (blTry && !blReadOnly)
            {
                opened.blLocked = OsPlatFileLockRange(opened.iFile, 0, 1, true) == OS_PLATLOCK_TAKEN;
            }
        }
        struct stat st;
        if (blOk && fstat(opened.iFile, &st) != 0)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> CreateFile failed...<%s> %d", a_szFile, Disposition(a_eossharedalloc));
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
        uint64_t u64File = blOk ? static_cast<uint64_t>(st.st_size) : 0;
        if (blOk && a_eossharedalloc == OS_SHAREDALLOC_OPEN && a_i64Size <= 0)
        {
            u64Size = u64File;
        }
        // A small file may be a link. Only a temporary creation makes links,
        // so for the other modes an empty file is none.
        if (blOk && !(u32Flags & (OS_SHAREDFLAG_KEEPFILE | OS_SHAREDFLAG_NOLINK)) && u64File < OS_SHARED_LINKSIZE &&
            (u64File > 0 || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY))
        {
            u32Flags |= OS_SHAREDFLAG_PAGEFILE;
        }

        if (blOk && (u32Flags & OS_SHAREDFLAG_PAGEFILE) && a_eossharedalloc != OS_SHAREDALLOC_CREATETEMPORARY)
        {
            // Link opening.
            if (u64File >= OS_SHARED_LINKSIZE)
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> XML link overflow...(got %d, but only have %d)", static_cast<int>(u64File),
                       static_cast<int>(OS_SHARED_LINKSIZE));
                ErrorHere(a_szSrcFile, a_iLine);
                blOk = false;
            }
            char szLink[OS_SHARED_LINKSIZE] = {};
            ssize_t sstRead = blOk ? pread(opened.iFile, szLink, OS_SHARED_LINKSIZE - 1, 0) : -1;
            if (blOk && sstRead >= 7 && std::strncmp(szLink, "<osmem>", 7) == 0)
            {
                szLink[sstRead] = 0;
                opened.iSection = OsMemSharedLinkOpen(szLink, a_szFile, opened.iFile, !blReadOnly, &u64Size);
                if (opened.iSection < 0)
                {
                    ErrorHere(a_szSrcFile, a_iLine);
                    blOk = false;
                }
                u64Map = u64Size;
            }
            else
            {
                // Not a link: the file itself is mapped with the access asked for.
                u32Flags &= ~OS_SHAREDFLAG_PAGEFILE;
            }
        }
        // A plain file of another user (not root) is never mapped: that user
        // could cut it under the view, which then faults (SIGBUS) on the
        // next touch. Neither the byte-range marks nor a size check at map
        // time keep a hostile owner from it.
        if (blOk && !(u32Flags & OS_SHAREDFLAG_PAGEFILE) && st.st_uid != 0 && st.st_uid != geteuid())
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> file of another user not mapped...<%s> %u", a_szFile,
                   static_cast<unsigned>(st.st_uid));
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
        if (blOk && !(u32Flags & OS_SHAREDFLAG_PAGEFILE))
        {
            // File-backed mapping: a writable one covers the size raised to the
            // granularity and grows the file to it, as Windows does; a
            // read-only one covers the size and needs the file that long.
            uint64_t u64Raised = RaiseTo(u64Size, u64Granularity);
            if (a_eossharedalloc == OS_SHAREDALLOC_CREATE || a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY ||
                (a_eossharedalloc == OS_SHAREDALLOC_OPEN && (u32Flags & OS_SHAREDFLAG_RESIZE) && !blReadOnly))
            {
                OsMemSharedResize(opened.iFile, u64Raised, a_szFile);
            }
            else if (!blReadOnly && u64File < u64Raised)
            {
                OsMemSharedResize(opened.iFile, u64Raised, a_szFile);
            }
            u64Map = blReadOnly ? u64Size : u64Raised;
            if (fstat(opened.iFile, &st) != 0 || static_cast<uint64_t>(st.st_size) < u64Map || u64Map == 0)
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> CreateFileMapping failed...<%s>", a_szFile);
                ErrorHere(a_szSrcFile, a_iLine);
                blOk = false;
            }
        }
        if (blOk && (u32Flags & OS_SHAREDFLAG_PAGEFILE) && a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY)
        {
            // A new section, and its link at the start of the file.
            u64Map = RaiseTo(u64Size, u64Granularity);
            opened.iSection = OsPlatSectionCreate("link", u64Map);
            char szLink[OS_SHARED_LINKSIZE];
            int iLength = -1;
            if (opened.iSection < 0)
            {
                OS_LOG(OS_LOG_WARNING, "mem>>> CreateFileMapping (pagefile) failed (size = %d)...<%s>",
                       static_cast<int>(u64Map), a_szFile);
            }
            else
            {
                iLength = OsMemSharedLinkFormat(szLink, sizeof(szLink), static_cast<uint64_t>(getpid()),
                                                opened.iSection, u64Map);
            }
            if (iLength >= 0 && pwrite(opened.iFile, szLink, static_cast<size_t>(iLength) + 1, 0) != iLength + 1)
            {
                OsPlatSetLastErrorFromErrno();
                OS_LOG(OS_LOG_WARNING, "mem>>> CreateFileMapping (link) failed...<%s>", a_szFile);
                iLength = -1;
            }
            if (iLength < 0)
            {
                ErrorHere(a_szSrcFile, a_iLine);
                blOk = false;
            }
        }
    }
    else
    {
        // An unnamed section: no file, no link, no lock.
        u64Map = RaiseTo(u64Size, u64Granularity);
        opened.iSection = u64Map ? OsPlatSectionCreate("unnamed", u64Map) : -1;
        if (opened.iSection < 0)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> CreateFileMapping (pagefile) failed (size = %d)...<%s>",
                   static_cast<int>(u64Map), szName);
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
    }

    // The view.
    void* pvView = nullptr;
    uint64_t u64ViewOffset = static_cast<uint64_t>(a_i64ViewOffset);
    uint64_t u64ViewSize = 0;
    void* pvBase = MAP_FAILED;
    if (blOk)
    {
        if (u64ViewOffset >= u64Map)
        {
            OS_LOG(OS_LOG_WARNING, "mem>>> MapViewOfFile failed...<%s> %d %d", szName, static_cast<int>(u64ViewOffset),
                   static_cast<int>(a_i64ViewSize));
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
    }
    if (blOk)
    {
        u64ViewSize = u64Map - u64ViewOffset;
        if (a_i64ViewSize > 0 && static_cast<uint64_t>(a_i64ViewSize) < u64ViewSize)
        {
            u64ViewSize = static_cast<uint64_t>(a_i64ViewSize);
        }
        int iProt = blReadOnly && !(u32Flags & OS_SHAREDFLAG_COPYONWRITE) ? PROT_READ : PROT_READ | PROT_WRITE;
        int iShare = (u32Flags & OS_SHAREDFLAG_COPYONWRITE) ? MAP_PRIVATE : MAP_SHARED;
        int iFd = opened.iSection >= 0 ? opened.iSection : opened.iFile;
        uint64_t u64Lead = u64ViewOffset % u64Granularity;
        if (u32Flags & OS_SHAREDFLAG_MAPALL)
        {
            pvBase = mmap(nullptr, static_cast<size_t>(u64Map), iProt, iShare, iFd, 0);
            pvView = pvBase == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pvBase) + u64ViewOffset;
        }
        else
        {
            pvBase = mmap(nullptr, static_cast<size_t>(u64Lead + u64ViewSize), iProt, iShare, iFd,
                          static_cast<off_t>(u64ViewOffset - u64Lead));
            pvView = pvBase == MAP_FAILED ? nullptr : static_cast<uint8_t*>(pvBase) + u64Lead;
        }
        if (!pvView)
        {
            OsPlatSetLastErrorFromErrno();
            OS_LOG(OS_LOG_WARNING, "mem>>> MapViewOfFile failed...<%s> %d %d", szName, static_cast<int>(u64ViewOffset),
                   static_cast<int>(u64ViewSize));
            ErrorHere(a_szSrcFile, a_iLine);
            blOk = false;
        }
    }

    // Registration.
    OsMemRecord* precord = blOk ? pimpl->Manage(pvView, nullptr, nullptr, OS_MEMTRACKER_ADD) : nullptr;
    if (blOk && !precord)
    {
        OS_LOG(OS_LOG_WARNING, "mem>>> Manage failed...<%s>", szName);
        ErrorHere(a_szSrcFile, a_iLine);
        blOk = false;
    }
    if (!blOk)
    {
        if (pvView)
        {
            munmap(pvBase, (u32Flags & OS_SHAREDFLAG_MAPALL) ? static_cast<size_t>(u64Map)
                                                             : static_cast<size_t>(u64ViewOffset % u64Granularity +
                                                                                   u64ViewSize));
        }
        opened.Close();
        counters.i32Cc--;
        pimpl->DumpLocked(nullptr);
        OsMemReportWrite("TqvMemCrash.txt");
        pimpl->Unlock();
        return nullptr;
    }
    precord->eosmemtypeBlock = OS_MEMTYPE_MEMORYMAP;
    precord->pvAddress = pvView;
    precord->u64Size = u64Map;
    precord->u64ViewOffset = u64ViewOffset;
    precord->u64ViewSize = u64ViewSize;
    precord->iFile = opened.iFile;
    OsMemSharedSetSectionFd(precord, opened.iSection);
    auto Bit = [](bool a_bl, uint32_t a_u32) { return a_bl ? a_u32 : 0u; };
    uint32_t u32Record = Bit(opened.blLocked, OS_SHAREDRECORD_LOCKED) |
                         Bit(u32Flags & OS_SHAREDFLAG_MAPALL, OS_SHAREDRECORD_MAPALL) |
                         Bit(blReadOnly, OS_SHAREDRECORD_READONLY) |
                         Bit(u32Flags & OS_SHAREDFLAG_COPYONWRITE, OS_SHAREDRECORD_COPYONWRITE) |
                         Bit(a_eossharedalloc == OS_SHAREDALLOC_CREATETEMPORARY, OS_SHAREDRECORD_TEMPORARY) |
                         Bit(u32Flags & OS_SHAREDFLAG_FLUSHATRELEASE, OS_SHAREDRECORD_FLUSHFILE) |
                         Bit(u32Flags & OS_SHAREDFLAG_KEEP, OS_SHAREDRECORD_KEEP) |
                         Bit(u32Flags & OS_SHAREDFLAG_CUTATRELEASE, OS_SHAREDRECORD_CUTFILE) |
                         Bit(opened.blTemporary, OS_SHAREDRECORD_DELETEONCLOSE);
    precord->u32SharedFlags = u32Record;
    SStrCpy(precord->szName, sizeof(precord->szName), a_szFile ? a_szFile : "");
    OsMemSharedFlushView(*precord, u64Granularity);
    pimpl->CountAdded(static_cast<uint32_t>(precord - pimpl->m_arecord), u64Map);
    if (OsLogIsDebug())
    {
        OsMemCounters countersAll = pimpl->Sum();
        MEM_LOG_AT(a_szSrcFile, a_iLine, OS_LOG_MEMVIRTUAL,
                   "mem>>> f+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu %s", pvView,
                   static_cast<int>(u64Map), countersAll.i32Ac, countersAll.i32Fc, countersAll.i32Cc,
                   static_cast<unsigned long long>(countersAll.u64Cb),
                   static_cast<unsigned long long>(countersAll.u64Pb), szName);
    }
    pimpl->Unlock();
    return pvView;
}

// ---------------------------------------------------------------- release

void OsMemSharedRelease(COsMemImpl* a_pimpl, OsMemRecord* a_precord, const char* a_szSrcFile, int a_iLine)
{
    (void)a_szSrcFile;
    (void)a_iLine;
    const OsMemRecord record = *a_precord;
    const uint64_t u64Granularity = OS_MEM_ALLOCATION_GRANULARITY;
    OsMemSharedFlushView(record, u64Granularity);
    a_pimpl->Manage(record.pvAddress, nullptr, a_precord, OS_MEMTRACKER_REMOVE);
    void* pvBase = nullptr;
    size_t sizetLength = 0;
    OsMemSharedViewRange(record, u64Granularity, &pvBase, &sizetLength);
    // A view whose remapping failed has nothing mapped any more.
    if (sizetLength && munmap(pvBase, sizetLength) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_WARNING, "mem>>> UnmapViewOfFile failed...");
    }
    int iSection = OsMemSharedSectionFd(record);
    if (iSection >= 0)
    {
        close(iSection);
    }
    int iFile = static_cast<int>(record.iFile);
    if (iFile < 0)
    {
        return;
    }
    // A section's file is its link: the section's size is no size of it.
    if ((record.u32SharedFlags & OS_SHAREDRECORD_CUTFILE) && iSection < 0)
    {
        OsMemSharedResize(iFile, record.u64Size, record.szName);
    }
    if ((record.u32SharedFlags & OS_SHAREDRECORD_FLUSHFILE) &&
        !(record.u32SharedFlags &
          (OS_SHAREDRECORD_READONLY | OS_SHAREDRECORD_COPYONWRITE | OS_SHAREDRECORD_TEMPORARY)) &&
        fsync(iFile) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG(OS_LOG_WARNING, "mem>>> FlushFileBuffers failed...<%s>", record.szName);
    }
    if ((record.u32SharedFlags & OS_SHAREDRECORD_DELETEONCLOSE) &&
        OsPlatFileLockRange(iFile, OS_SHARED_TEMPORARYBYTE, 1, true) == OS_PLATLOCK_TAKEN)
    {
        // The last holder of a temporary file: the name goes while it still
        // names this file (a file put in its place meanwhile stays).
        char szAbsolute[OS_PATH_SIZE];
        if (OsFilePathAbsolute(record.szName, szAbsolute) == OS_STS_SUCCESS)
        {
            OsFileUnlinkIfSame(szAbsolute, iFile);
        }
    }
    close(iFile); // drops the byte-0 lock and the holder marks
}
