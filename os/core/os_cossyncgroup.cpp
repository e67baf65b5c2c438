// The group block of COsSync: a small file in RootCommonDirectory that names
// up to eight members so that one wait covers them all. The block is guarded
// by a file lock on its byte 8, which the kernel drops when its holder dies,
// so a crashed member never blocks the others. It is read and written whole
// under that lock, never mapped: any local user may own or cut the file, and
// a cut mapping would fault (SIGBUS) in every process that maps it.
#include "os_cossyncimpl.h"

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

static_assert(offsetof(OsSyncGroup, u32Lock) == 8);
static_assert(offsetof(OsSyncGroup, au32Handle) == 12);
static_assert(offsetof(OsSyncGroup, aszName) == 44);
static_assert(offsetof(OsSyncGroup, u32Unused) == 4140);

namespace
{
bool LockBlock(int a_iFd, short a_sType)
{
    struct flock fl = {};
    fl.l_type = a_sType;
    fl.l_whence = SEEK_SET;
    fl.l_start = offsetof(OsSyncGroup, u32Lock);
    fl.l_len = sizeof(uint32_t);
    while (fcntl(a_iFd, a_sType == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl) != 0)
    {
        if (errno != EINTR)
        {
            return false;
        }
    }
    return true;
}

// A slot is free when empty or when the process that claimed it is gone.
bool SlotFree(uint32_t a_u32Value)
{
    return a_u32Value == 0 || (kill(static_cast<pid_t>(a_u32Value), 0) != 0 && errno == ESRCH);
}

// The block file's path in RootCommonDirectory: false when there is none.
bool BlockPath(const COsSyncImpl* a_possyncimpl, char* a_szPath, size_t a_sizetPath)
{
    const char* szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGKEY_ROOTCOMMONDIRECTORY) : nullptr;
    if (!szRoot || !szRoot[0] || !OsFileIsPlainComponent(a_possyncimpl->m_szGroup))
    {
        return false;
    }
    // Whole or not at all: a root that leaves no room would otherwise leave
    // the group's name alone, a file of the current folder.
    return OsFilePathJoin(a_szPath, a_sizetPath, szRoot, {a_possyncimpl->m_szGroup});
}

// Opens (or creates) the block file and makes the buffer its block is read
// into (the file is never mapped): 0, or 1 with the log written.
EOSSTS OpenBlock(COsSyncImpl* a_possyncimpl)
{
    char szPath[OS_PATH_SIZE] = {};
    bool blPath = BlockPath(a_possyncimpl, szPath, sizeof(szPath));
    int iFd = -1;
    bool blCreated = false;
    // The common folder is open to every user: its levels are walked (no
    // link followed on the way) and the block is opened relative to it.
    char szName[OS_PATH_SIZE];
    int iFolder = blPath ? OsFileOpenParentFolder(szPath, szName, sizeof(szName)) : -1;
    if (iFolder >= 0)
    {
        iFd = openat(iFolder, szName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        blCreated = iFd >= 0;
        if (iFd < 0 && errno == EEXIST)
        {
            iFd = openat(iFolder, szName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        }
        close(iFolder);
    }
    struct stat st;
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        if (iFd >= 0)
        {
            close(iFd);
        }
        OS_LOG(OS_LOG_WARNING, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", a_possyncimpl->m_szName,
               a_possyncimpl->m_szGroup);
        return OS_STS_FAILURE;
    }
    if (blCreated)
    {
        OsCfgSecurityApplyFd(OsCfgGetFileSecurityAttributes(), iFd);
    }
    // The size is settled under the block lock: the first to get there
    // (creator or not) gives an empty file its size.
    LockBlock(iFd, F_WRLCK);
    uint64_t u64Stored = 0;
    bool blOk = fstat(iFd, &st) == 0;
    if (blOk && st.st_size == 0)
    {
        u64Stored = sizeof(OsSyncGroup);
        blOk = ftruncate(iFd, sizeof(OsSyncGroup)) == 0 && pwrite(iFd, &u64Stored, sizeof(u64Stored), 0) == 8;
    }
    else if (blOk)
    {
        blOk = pread(iFd, &u64Stored, sizeof(u64Stored), 0) == 8;
        if (blOk && (u64Stored < sizeof(OsSyncGroup) || st.st_size < static_cast<off_t>(sizeof(OsSyncGroup))))
        {
            OS_LOG(OS_LOG_WARNING, "sync>>> mismatch detected in OsSyncGroup...%d < %d", static_cast<int>(u64Stored),
                   static_cast<int>(sizeof(OsSyncGroup)));
            LockBlock(iFd, F_UNLCK);
            close(iFd);
            return OS_STS_FAILURE;
        }
    }
    void* pv = blOk ? OS_MEM_ALLOC(sizeof(OsSyncGroup)) : nullptr;
    LockBlock(iFd, F_UNLCK);
    if (!pv)
    {
        close(iFd);
        OS_LOG(OS_LOG_WARNING, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", a_possyncimpl->m_szName,
               a_possyncimpl->m_szGroup);
        return OS_STS_FAILURE;
    }
    a_possyncimpl->m_iGroupFd = iFd;
    a_possyncimpl->m_possyncgroupBlock = static_cast<OsSyncGroup*>(pv);
    return OS_STS_SUCCESS;
}

// With the block lock held: the block from the file into the buffer. A file
// cut shorter by someone reads as a block of free slots (false).
bool ReadBlock(int a_iFd, OsSyncGroup* a_possyncgroup)
{
    if (pread(a_iFd, a_possyncgroup, sizeof(OsSyncGroup), 0) == static_cast<ssize_t>(sizeof(OsSyncGroup)))
    {
        return true;
    }
    std::memset(a_possyncgroup, 0, sizeof(OsSyncGroup));
    return false;
}

// With the block lock held: the buffer back into the file.
bool WriteBlock(int a_iFd, const OsSyncGroup* a_possyncgroup)
{
    return pwrite(a_iFd, a_possyncgroup, sizeof(OsSyncGroup), 0) == static_cast<ssize_t>(sizeof(OsSyncGroup));
}

void ReleaseBlock(COsSyncImpl* a_possyncimpl)
{
    if (a_possyncimpl->m_possyncgroupBlock)
    {
        OS_MEM_FREE(a_possyncimpl->m_possyncgroupBlock);
        a_possyncimpl->m_possyncgroupBlock = nullptr;
    }
    if (a_possyncimpl->m_iGroupFd >= 0)
    {
        close(a_possyncimpl->m_iGroupFd);
        a_possyncimpl->m_iGroupFd = -1;
    }
}

// With the block lock held: the last member to leave removes the block file,
// so that groups leave no files behind. Only the file this member has open
// is removed (the name may meanwhile stand for a newer block).
void RemoveBlockWhenEmpty(COsSyncImpl* a_possyncimpl)
{
    const OsSyncGroup* possyncgroup = a_possyncimpl->m_possyncgroupBlock;
    for (uint32_t u32Value : possyncgroup->au32Handle)
    {
        if (!SlotFree(u32Value))
        {
            return;
        }
    }
    char szPath[OS_PATH_SIZE] = {};
    char szAbsolute[OS_PATH_SIZE];
    if (BlockPath(a_possyncimpl, szPath, sizeof(szPath)) && OsFilePathAbsolute(szPath, szAbsolute) == OS_STS_SUCCESS)
    {
        OsFileUnlinkIfSame(szAbsolute, a_possyncimpl->m_iGroupFd);
    }
}

// With the block lock held: the block file was removed by its last member
// after this one opened it, so joining it would make a group of its own.
bool BlockRemoved(const COsSyncImpl* a_possyncimpl)
{
    struct stat st;
    return fstat(a_possyncimpl->m_iGroupFd, &st) == 0 && st.st_nlink == 0;
}
} // namespace

EOSSTS SyncGroupJoin(COsSyncImpl* a_possyncimpl)
{
    a_possyncimpl->m_possyncgroupCopy = static_cast<OsSyncGroup*>(OS_MEM_ALLOC(sizeof(OsSyncGroup)));
    if (!a_possyncimpl->m_possyncgroupCopy)
    {
        OS_LOG(OS_LOG_ERROR, "sync>>> OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    for (int i = 0;; ++i)
    {
        if (OpenBlock(a_possyncimpl) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        LockBlock(a_possyncimpl->m_iGroupFd, F_WRLCK);
        if (!BlockRemoved(a_possyncimpl))
        {
            break;
        }
        LockBlock(a_possyncimpl->m_iGroupFd, F_UNLCK);
        ReleaseBlock(a_possyncimpl);
        if (i == 100)
        {
            OS_LOG(OS_LOG_WARNING, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", a_possyncimpl->m_szName,
                   a_possyncimpl->m_szGroup);
            return OS_STS_FAILURE;
        }
    }
    OsSyncGroup* possyncgroup = a_possyncimpl->m_possyncgroupBlock;
    ReadBlock(a_possyncimpl->m_iGroupFd, possyncgroup);
    for (uint32_t u32Slot = 0; u32Slot < OS_SYNC_GROUP_MEMBERS; ++u32Slot)
    {
        if (SlotFree(possyncgroup->au32Handle[u32Slot]))
        {
            possyncgroup->au32Handle[u32Slot] = static_cast<uint32_t>(getpid());
            std::memset(possyncgroup->aszName[u32Slot], 0, sizeof(possyncgroup->aszName[u32Slot]));
            SStrCpy(possyncgroup->aszName[u32Slot], sizeof(possyncgroup->aszName[u32Slot]), a_possyncimpl->m_szName);
            if (WriteBlock(a_possyncimpl->m_iGroupFd, possyncgroup))
            {
                a_possyncimpl->m_u64Slot = u32Slot;
                LockBlock(a_possyncimpl->m_iGroupFd, F_UNLCK);
                return OS_STS_SUCCESS;
            }
            break; // the file cannot be written: no slot is held
        }
    }
    LockBlock(a_possyncimpl->m_iGroupFd, F_UNLCK);
    OS_LOG(OS_LOG_WARNING, "sync>>> m_possyncgroupShared is full...<%s> <%s>", a_possyncimpl->m_szName,
           a_possyncimpl->m_szGroup);
    // Not a member: leaving must not free a slot someone else holds.
    a_possyncimpl->m_u64Slot = OS_SYNC_GROUP_MEMBERS;
    return OS_STS_FAILURE;
}

void SyncGroupLeave(COsSyncImpl* a_possyncimpl)
{
    OsSyncGroup* possyncgroup = a_possyncimpl->m_possyncgroupBlock;
    if (possyncgroup)
    {
        LockBlock(a_possyncimpl->m_iGroupFd, F_WRLCK);
        uint64_t u64Slot = a_possyncimpl->m_u64Slot;
        if (ReadBlock(a_possyncimpl->m_iGroupFd, possyncgroup) && u64Slot < OS_SYNC_GROUP_MEMBERS &&
            possyncgroup->au32Handle[u64Slot] == static_cast<uint32_t>(getpid()) &&
            std::strncmp(possyncgroup->aszName[u64Slot], a_possyncimpl->m_szName, sizeof(possyncgroup->aszName[0])) == 0)
        {
            possyncgroup->au32Handle[u64Slot] = 0;
            std::memset(possyncgroup->aszName[u64Slot], 0, sizeof(possyncgroup->aszName[u64Slot]));
            WriteBlock(a_possyncimpl->m_iGroupFd, possyncgroup);
        }
        RemoveBlockWhenEmpty(a_possyncimpl);
        LockBlock(a_possyncimpl->m_iGroupFd, F_UNLCK);
    }
    ReleaseBlock(a_possyncimpl);
    for (OsPlatSync& osplatsync : a_possyncimpl->m_aosplatsyncMember)
    {
        OsPlatSyncClose(&osplatsync);
    }
    if (a_possyncimpl->m_possyncgroupCopy)
    {
        OS_MEM_FREE(a_possyncimpl->m_possyncgroupCopy);
        a_possyncimpl->m_possyncgroupCopy = nullptr;
    }
}

bool SyncGroupSnapshot(COsSyncImpl* a_possyncimpl)
{
    if (!a_possyncimpl->m_possyncgroupBlock || !a_possyncimpl->m_possyncgroupCopy ||
        !LockBlock(a_possyncimpl->m_iGroupFd, F_WRLCK))
    {
        return false;
    }
    ReadBlock(a_possyncimpl->m_iGroupFd, a_possyncimpl->m_possyncgroupCopy);
    LockBlock(a_possyncimpl->m_iGroupFd, F_UNLCK);
    // Every user may write the block: names are terminated here before use.
    for (auto& szName : a_possyncimpl->m_possyncgroupCopy->aszName)
    {
        szName[sizeof(szName) - 1] = 0;
    }
    return true;
}

size_t SyncGroupMembers(COsSyncImpl* a_possyncimpl, OsPlatSync** a_aposplatsync, uint32_t* a_au32Slot)
{
    const OsSyncGroup* possyncgroup = a_possyncimpl->m_possyncgroupCopy;
    eosplatsynckind eKind = a_possyncimpl->m_eossynctype == OS_SYNCTYPE_MUTEX ? OS_PLATSYNC_MUTEX : OS_PLATSYNC_EVENT;
    size_t sizetCount = 0;
    for (uint32_t u32Slot = 0; u32Slot < OS_SYNC_GROUP_MEMBERS; ++u32Slot)
    {
        OsPlatSync& osplatsyncMember = a_possyncimpl->m_aosplatsyncMember[u32Slot];
        if (u32Slot == a_possyncimpl->m_u64Slot)
        {
            a_aposplatsync[sizetCount] = &a_possyncimpl->m_osplatsync;
            a_au32Slot[sizetCount++] = u32Slot;
            continue;
        }
        char szPlatform[512];
        char szMapped[sizeof(osplatsyncMember.szName)];
        bool blUsed = possyncgroup->au32Handle[u32Slot] != 0 &&
                      SyncPlatformName(possyncgroup->aszName[u32Slot], szPlatform, sizeof(szPlatform)) &&
                      OsPlatSyncMapName(szPlatform, szMapped, sizeof(szMapped));
        if (!blUsed)
        {
            OsPlatSyncClose(&osplatsyncMember);
            continue;
        }
        // Reopen when the slot now names another member.
        if (osplatsyncMember.eKind != OS_PLATSYNC_NONE && std::strcmp(osplatsyncMember.szName, szMapped) != 0)
        {
            OsPlatSyncClose(&osplatsyncMember);
        }
        if (osplatsyncMember.eKind == OS_PLATSYNC_NONE &&
            OsPlatSyncOpenNamed(&osplatsyncMember, eKind, szPlatform) != OS_PLATSYNC_OK)
        {
            continue; // the member is gone; its slot will be reclaimed
        }
        a_aposplatsync[sizetCount] = &osplatsyncMember;
        a_au32Slot[sizetCount++] = u32Slot;
    }
    return sizetCount;
}
