// The item loader: points configuration items at the values of the shared
// INI file. Keys are taken exactly as written before "=" (no trimming), so
// "Debug = 5" sets nothing while "Debug= 5" sets Debug to 5.
#include "os_coscfgimpl.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
// Linear scan that ignores case and returns the first match. The table has no length: a row with a
// null name ends it, so a table without that row would be read past its end. A null table finds
// nothing.
const OsCfgTableRow* FindName(const OsCfgTableRow* a_ptable, const char* a_szName)
{
    if (!a_ptable)
    {
        return nullptr;
    }
    for (; a_ptable->szName; ++a_ptable)
    {
        if (strcasecmp(a_ptable->szName, a_szName) == 0)
        {
            return a_ptable;
        }
    }
    return nullptr;
}
} // namespace

// Walks to the parent folder first, then opens the last component relative to that folder's
// descriptor, so renaming a folder in between cannot redirect the open. The caller owns the
// returned descriptor; on -1 the reason is in errno.
int OsCfgOpenInOpenTree(const char* a_szPath, int a_iFlags, mode_t a_mode)
{
    char szAbsolute[OS_PATH_SIZE];
    if (!a_szPath || OsFilePathAbsolute(a_szPath, szAbsolute) != OS_STS_SUCCESS)
    {
        errno = EINVAL;
        return -1;
    }
    char szName[OS_PATH_SIZE];
    int iParent = OsFileWalkParent(szAbsolute, szName, sizeof(szName));
    if (iParent < 0)
    {
        if (errno == ELOOP)
        {
            OS_LOG(OS_LOG_WARNING, "file reached through a link, not opened...<%s>", a_szPath);
        }
        return -1;
    }
    // O_NOFOLLOW makes a link as the last component fail with ELOOP, and O_NONBLOCK lets a
    // read-only open of a FIFO return without waiting for a writer.
    int iFd = openat(iParent, szName, a_iFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, a_mode);
    // close() may overwrite errno, and callers tell ELOOP and ENOENT apart by it.
    int iErrnoOpen = errno;
    close(iParent);
    errno = iErrnoOpen;
    return iFd;
}

int OsCfgOpenConfigFile(const char* a_szPath)
{
    // Never through a link at any level of the open folders, never blocking
    // on a FIFO another user planted.
    int iFd = OsCfgOpenInOpenTree(a_szPath, O_RDONLY, 0);
    if (iFd < 0)
    {
        if (errno == ELOOP)
        {
            OS_LOG(OS_LOG_WARNING, "configuration file is a link, not read...<%s>", a_szPath);
        }
        return -1;
    }
    struct stat st;
    int iErrno = 0;
    // Type and owner are checked on the open descriptor, not the path, so the file examined is the
    // one later read.
    if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        OS_LOG(OS_LOG_WARNING, "configuration file is not a regular file, not read...<%s>", a_szPath);
        iErrno = EINVAL;
    }
    else if (geteuid() == 0 && st.st_uid != 0)
    {
        // Any user can write the open folders: root takes settings only from root's files.
        OS_LOG(OS_LOG_WARNING, "configuration file not owned by root, not read...<%s> %u", a_szPath,
               static_cast<unsigned>(st.st_uid));
        iErrno = EPERM;
    }
    if (iErrno)
    {
        close(iFd);
        errno = iErrno;
        return -1;
    }
    return iFd;
}

// Reads the file into m_szFileData and splits it there in place; the values handed to Set are
// pointers into that buffer.
EOSSTS COsCfgImpl::LoadFile()
{
    int iFd = OsCfgOpenConfigFile(m_szSharedConfigFilename);
    if (iFd < 0)
    {
        return errno == ENOENT ? OS_STS_FILENOTFOUND : OS_STS_FAILURE;
    }
    constexpr size_t sizetMax = sizeof(m_szFileData) - 1;
    size_t sizetRead = 0;
    ssize_t ssRead = 0;
    // read() may deliver less than asked, so it repeats until end of file, an error or a full
    // buffer.
    while (sizetRead < sizetMax && (ssRead = read(iFd, m_szFileData + sizetRead, sizetMax - sizetRead)) > 0)
    {
        sizetRead += static_cast<size_t>(ssRead);
    }
    char chMore = 0;
    // One extra byte tells a file that exactly fills the buffer from a longer one.
    bool blCut = sizetRead == sizetMax && read(iFd, &chMore, 1) == 1;
    close(iFd);
    if (ssRead < 0)
    {
        OS_LOG(OS_LOG_ERROR, "ReadFile failed...<%s>", m_szSharedConfigFilename);
        return OS_STS_FAILURE;
    }
    m_szFileData[sizetRead] = 0;
    if (blCut && chMore != '\n' && chMore != '\r')
    {
        // The last line does not end within the file's first 65,535 bytes:
        // drop it rather than load a cut value.
        char* szLastEnd = nullptr;
        // If the buffer already ends in a line end, the first step matches and nothing is lost.
        // With no line end at all, the whole text is emptied.
        for (char* sz = m_szFileData + sizetRead; sz > m_szFileData; --sz)
        {
            if (sz[-1] == '\n' || sz[-1] == '\r')
            {
                szLastEnd = sz;
                break;
            }
        }
        OS_LOG(OS_LOG_WARNING, "LoadFile dropped a cut last line...<%s>", m_szSharedConfigFilename);
        (szLastEnd ? szLastEnd : m_szFileData)[0] = 0;
    }

    // A file saved with a UTF-8 byte-order mark reads like one without.
    char* szText = m_szFileData;
    // Left in place, the mark would precede a "[" on the first line and hide that section header.
    if (std::memcmp(szText, "\xEF\xBB\xBF", 3) == 0)
    {
        szText += 3;
    }

    uint32_t u32Section = 0;
    uint32_t u32HostSection = 0;
    bool blInSection = false;
    char* szContext = nullptr;
    for (char* szLine = strtok_r(szText, "\r\n", &szContext); szLine;
         szLine = strtok_r(nullptr, "\r\n", &szContext))
    {
        if (!szLine[0] || szLine[0] == ';')
        {
            continue;
        }
        if (szLine[0] == '[')
        {
            if (char* szClose = std::strchr(szLine, ']'))
            {
                *szClose = 0;
            }
            const OsCfgTableRow* prowSection = FindName(g_aoscfgsection, szLine + 1);
            const OsCfgTableRow* prowHost = m_pszHostData ? FindName(m_poscfgHostSection, szLine + 1) : nullptr;
            // Id 0 means no match, so the keys of an unknown section are skipped until the next
            // header.
            u32Section = prowSection ? prowSection->u32Id : 0;
            u32HostSection = prowHost ? prowHost->u32Id : 0;
            blInSection = true;
            continue;
        }
        // The first "=" splits the line: "A=b=c" gives key "A" and value "b=c".
        char* szEquals = std::strchr(szLine, '=');
        if (!szEquals || !blInSection)
        {
            continue;
        }
        *szEquals = 0;
        char* szValue = szEquals + 1;
        // Only leading blanks go; trailing ones stay in the value.
        szValue += std::strspn(szValue, " \t");
        if (u32Section)
        {
            if (const OsCfgTableRow* prowKey = FindName(g_aoscfgkey, szLine))
            {
                Set(u32Section, prowKey->u32Id, szValue);
            }
        }
        // Not an alternative to the block above: one line can set both a built-in and a host item.
        if (u32HostSection)
        {
            if (const OsCfgTableRow* prowTag = FindName(m_poscfgHostTag, szLine))
            {
                Set(u32HostSection, prowTag->u32Id, szValue);
            }
        }
    }
    return OS_STS_SUCCESS;
}
