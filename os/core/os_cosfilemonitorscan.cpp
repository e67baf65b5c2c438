// The folder scan of a watch: which names a watch follows, and whether a
// tracked file was added, removed or changed. A change is judged by the size
// and a 64-bit hash of the whole content, so that reordered bytes (two
// entries of equal length swapped) count as a change. The watched folder is
// writable by others: entries are opened without following a link, a FIFO
// or device is never opened for reading, and no open blocks.
#include "os_cosfilemonitorimpl.h"

#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosstring.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace
{
void LowerCopy(char* a_szDst, size_t a_sizetDst, const char* a_szSrc)
{
    SStrCpy(a_szDst, a_sizetDst, a_szSrc);
    for (char* pch = a_szDst; *pch; pch++)
    {
        *pch = static_cast<char>(std::tolower(static_cast<unsigned char>(*pch)));
    }
}

OsFileMonitorRecord* FindRecord(COsFileMonitor* a_posfilemonitor, const std::string& a_strPath)
{
    for (OsFileMonitorRecord& record : a_posfilemonitor->m_vrecord)
    {
        if (record.strPath == a_strPath)
        {
            return &record;
        }
    }
    return nullptr;
}

// A readable descriptor of the watched folder, reached without following a
// link planted on the way: -1 with errno.
int OpenFolder(const char* a_szFolder)
{
    int iPath = OsFileWalkDirectory(a_szFolder, false, nullptr, nullptr);
    if (iPath < 0)
    {
        return -1;
    }
    int iFd = openat(iPath, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int iErrno = errno;
    close(iPath);
    errno = iErrno;
    return iFd;
}
} // namespace

uint64_t OsFileMonitorHash(uint64_t a_u64Hash, const void* a_pvData, size_t a_sizetData)
{
    // Eight bytes a step (each step depends on the one before, so the order
    // of the words counts), then the bytes left one by one.
    constexpr uint64_t u64Prime = 0x100000001b3ull;
    const unsigned char* pb = static_cast<const unsigned char*>(a_pvData);
    size_t sizet = 0;
    for (; sizet + 8 <= a_sizetData; sizet += 8)
    {
        uint64_t u64Word;
        std::memcpy(&u64Word, pb + sizet, sizeof(u64Word));
        a_u64Hash = (a_u64Hash ^ u64Word) * u64Prime;
        a_u64Hash ^= a_u64Hash >> 29;
    }
    for (; sizet < a_sizetData; sizet++)
    {
        a_u64Hash = (a_u64Hash ^ pb[sizet]) * u64Prime;
    }
    return a_u64Hash;
}

void OsFileMonitorSetPatterns(COsFileMonitor* a_posfilemonitor, const char* a_szPatterns)
{
    LowerCopy(a_posfilemonitor->m_szPatternText, sizeof(a_posfilemonitor->m_szPatternText),
              a_szPatterns && a_szPatterns[0] ? a_szPatterns : "*");
    a_posfilemonitor->m_u32Patterns = 0;
    char* szContext = nullptr;
    uint32_t u32Ignored = 0;
    for (char* szPattern = SStrTok(a_posfilemonitor->m_szPatternText, ";", &szContext); szPattern;
         szPattern = SStrTok(nullptr, ";", &szContext))
    {
        if (a_posfilemonitor->m_u32Patterns < OS_FILEMONITOR_PATTERNS)
        {
            a_posfilemonitor->m_apszPattern[a_posfilemonitor->m_u32Patterns++] = szPattern;
        }
        else
        {
            u32Ignored++;
        }
    }
    if (u32Ignored)
    {
        OS_LOG(OS_LOG_WARNING, "monitor>>> only %u patterns are kept, %u ignored...<%s>", OS_FILEMONITOR_PATTERNS,
               u32Ignored, a_posfilemonitor->m_szTarget);
    }
    if (a_posfilemonitor->m_u32Patterns == 0)
    {
        // Only separators: every name, as for no pattern at all.
        SStrCpy(a_posfilemonitor->m_szPatternText, sizeof(a_posfilemonitor->m_szPatternText), "*");
        a_posfilemonitor->m_apszPattern[a_posfilemonitor->m_u32Patterns++] = a_posfilemonitor->m_szPatternText;
    }
}

bool OsFileMonitorWants(const COsFileMonitor* a_posfilemonitor, const char* a_szName)
{
    if (!a_posfilemonitor->m_blFolder)
    {
        return std::strcmp(a_szName, a_posfilemonitor->m_szName) == 0;
    }
    char szLower[OS_PATH_SIZE];
    LowerCopy(szLower, sizeof(szLower), a_szName);
    for (uint32_t u32 = 0; u32 < a_posfilemonitor->m_u32Patterns; u32++)
    {
        if (SStrWildcardMatch(a_posfilemonitor->m_apszPattern[u32], szLower) == 0)
        {
            return true;
        }
    }
    return false;
}

bool OsFileMonitorHashFile(int a_iFolderFd, const char* a_szName, uint64_t* a_pu64Size, uint64_t* a_pu64Hash)
{
    int iFd = openat(a_iFolderFd, a_szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    struct stat st;
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(iFd);
        return false;
    }
    uint64_t u64Size = 0;
    uint64_t u64Hash = OS_FILEMONITOR_HASHSEED;
    // The content is hashed in whole blocks whatever sizes the reads return,
    // so the same bytes always give the same value.
    char ach[16384];
    size_t sizetFill = 0;
    bool blOk = true;
    for (;;)
    {
        ssize_t ssizet = read(iFd, ach + sizetFill, sizeof(ach) - sizetFill);
        if (ssizet < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssizet > 0)
        {
            sizetFill += static_cast<size_t>(ssizet);
            u64Size += static_cast<uint64_t>(ssizet);
        }
        if (ssizet <= 0 || sizetFill == sizeof(ach))
        {
            u64Hash = OsFileMonitorHash(u64Hash, ach, sizetFill);
            sizetFill = 0;
        }
        if (ssizet <= 0)
        {
            blOk = ssizet == 0;
            break;
        }
    }
    close(iFd);
    *a_pu64Size = u64Size;
    *a_pu64Hash = u64Hash;
    return blOk;
}

bool OsFileMonitorScanLocked(COsFileMonitor* a_posfilemonitor, bool a_blFirst)
{
    int iFolder = OpenFolder(a_posfilemonitor->m_szFolder);
    DIR* pdir = iFolder >= 0 ? fdopendir(iFolder) : nullptr;
    if (!pdir)
    {
        // The folder cannot be read now: nothing is judged removed for that.
        if (iFolder >= 0)
        {
            close(iFolder);
        }
        OS_LOG(OS_LOG_ERROR, "monitor>>> cannot read the folder...<%s>", a_posfilemonitor->m_szFolder);
        return false;
    }
    for (OsFileMonitorRecord& record : a_posfilemonitor->m_vrecord)
    {
        record.blSeen = false;
    }
    bool blChanged = false;
    while (struct dirent* pdirent = readdir(pdir))
    {
        const char* szName = pdirent->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
        {
            continue;
        }
        // Only regular files count; anything else is never opened.
        if (pdirent->d_type != DT_REG && pdirent->d_type != DT_UNKNOWN)
        {
            continue;
        }
        if (!OsFileMonitorWants(a_posfilemonitor, szName))
        {
            continue;
        }
        std::string strPath = std::string(a_posfilemonitor->m_szFolder) + OS_FILE_SEPARATOR + szName;
        // Any local user may name a file here: a path that would not fit an
        // entry's path is not tracked rather than handed out cut or empty.
        if (strPath.size() >= OS_PATH_SIZE)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "monitor>>> path too long, not tracked...<%s>", szName);
            continue;
        }
        if (pdirent->d_type == DT_UNKNOWN)
        {
            struct stat st;
            if (fstatat(dirfd(pdir), szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            {
                continue;
            }
        }
        uint64_t u64Size = 0;
        uint64_t u64Hash = 0;
        bool blRead = OsFileMonitorHashFile(dirfd(pdir), szName, &u64Size, &u64Hash);
        OsFileMonitorRecord* precord = FindRecord(a_posfilemonitor, strPath);
        if (precord)
        {
            // A file that cannot be read now keeps its state for this scan.
            precord->blSeen = true;
            if (!blRead)
            {
                continue;
            }
            precord->eosfilemonitorstateRecord = OS_FILEMONITOR_UNCHANGED;
            if (precord->u64Size != u64Size || precord->u64Hash != u64Hash)
            {
                precord->eosfilemonitorstateRecord = OS_FILEMONITOR_CHANGED;
                precord->u64Size = u64Size;
                precord->u64Hash = u64Hash;
                blChanged = true;
            }
            continue;
        }
        if (!blRead)
        {
            continue;
        }
        a_posfilemonitor->m_vrecord.push_back(
            {strPath, a_blFirst ? OS_FILEMONITOR_UNCHANGED : OS_FILEMONITOR_ADDED, u64Size, u64Hash, true});
        blChanged = true;
    }
    closedir(pdir);
    for (OsFileMonitorRecord& record : a_posfilemonitor->m_vrecord)
    {
        if (!record.blSeen && record.eosfilemonitorstateRecord != OS_FILEMONITOR_REMOVED)
        {
            record.eosfilemonitorstateRecord = OS_FILEMONITOR_REMOVED;
            blChanged = true;
        }
    }
    return blChanged && !a_blFirst;
}

void OsFileMonitorDropRemovedLocked(COsFileMonitor* a_posfilemonitor)
{
    std::vector<OsFileMonitorRecord>& vrecord = a_posfilemonitor->m_vrecord;
    for (size_t sizet = 0; sizet < vrecord.size();)
    {
        if (vrecord[sizet].eosfilemonitorstateRecord == OS_FILEMONITOR_REMOVED)
        {
            vrecord.erase(vrecord.begin() + static_cast<std::ptrdiff_t>(sizet));
        }
        else
        {
            sizet++;
        }
    }
}
