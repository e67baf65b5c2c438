// INI profiles: up to eight INI files kept in memory for keyed reads and
// edits, reloaded when the file changed on disk and written back on request.
//
// A slot holds the file's lines as consecutive NUL-terminated texts without
// line ends or blank lines; the first empty text ends the content.
#include "os_coscfg.h"

#include "os_coscfgimpl.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cossync.h"
#include "os_platerror.h"
#include "os_platfilereplace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr size_t s_sizetContent = 131072;
constexpr int s_iSlots = 8;

struct OsCfgProfile
{
    uint8_t u8Dirty;
    uint8_t au8Spare[7];
    uint64_t u64LastWrite; // 100-ns units since 1601, as the file system reported it at load
    char szName[OS_PATH_SIZE];
    char szContent[s_sizetContent];
};
static_assert(sizeof(OsCfgProfile) == 131600);

OsCfgProfile* s_aoscfgprofile[s_iSlots] = {};
OsSpinWord s_u32ProfileLock{0};

// Last-write time of an open file in 100-ns units since 1601.
uint64_t FileTimeOf(int a_iFd)
{
    struct stat st;
    if (fstat(a_iFd, &st) != 0)
    {
        return 0;
    }
    constexpr uint64_t u64EpochDifference = 11644473600ULL; // seconds from 1601 to 1970
    return (static_cast<uint64_t>(st.st_mtim.tv_sec) + u64EpochDifference) * 10000000ULL +
           static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
}

void NormalizeName(char* a_szOut, const char* a_szFile)
{
    SStrCpy(a_szOut, OS_PATH_SIZE, a_szFile);
    OsFileNormalizeSlashes(a_szOut, '/');
}

// Opens an INI file without following a link at any level of the open
// folders and without blocking; only a regular file is taken (a FIFO would
// hang the read).
int OpenProfileFile(const char* a_szName)
{
    int iFd = OsCfgOpenInOpenTree(a_szName, O_RDWR, 0);
    if (iFd < 0)
    {
        iFd = OsCfgOpenInOpenTree(a_szName, O_RDONLY, 0);
        if (iFd >= 0)
        {
            OS_LOG_DBG(OS_LOG_DEBUG, "profile opened readonly...<%s>", a_szName);
        }
    }
    struct stat st;
    if (iFd >= 0 && (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)))
    {
        OS_LOG(OS_LOG_WARNING, "profile is not a regular file...<%s>", a_szName);
        close(iFd);
        errno = EINVAL;
        return -1;
    }
    return iFd;
}

// Turns raw file bytes into the slot's line texts.
void ConvertContent(char* a_szContent, size_t a_sizetRead)
{
    const char* szIn = a_szContent;
    const char* szEnd = a_szContent + a_sizetRead;
    if (a_sizetRead >= 3 && std::memcmp(szIn, "\xEF\xBB\xBF", 3) == 0)
    {
        szIn += 3;
    }
    char* szOut = a_szContent;
    bool blLineOpen = false;
    for (; szIn < szEnd && *szIn; ++szIn)
    {
        if (*szIn == '\r')
        {
            continue;
        }
        if (*szIn == '\n')
        {
            if (blLineOpen)
            {
                *szOut++ = 0;
                blLineOpen = false;
            }
            continue;
        }
        *szOut++ = *szIn;
        blLineOpen = true;
    }
    if (blLineOpen)
    {
        *szOut++ = 0;
    }
    std::memset(szOut, 0, static_cast<size_t>(a_szContent + s_sizetContent - szOut));
}

// Reads the file into the slot; false when it cannot be opened.
bool LoadSlot(OsCfgProfile* a_pprofile)
{
    int iFd = OpenProfileFile(a_pprofile->szName);
    if (iFd < 0)
    {
        return false;
    }
    std::memset(a_pprofile->szContent, 0, s_sizetContent);
    // Two bytes stay free for the terminators of the last line and of the content.
    size_t sizetRead = 0;
    ssize_t ssRead;
    while (sizetRead < s_sizetContent - 2 &&
           (ssRead = read(iFd, a_pprofile->szContent + sizetRead, s_sizetContent - 2 - sizetRead)) > 0)
    {
        sizetRead += static_cast<size_t>(ssRead);
    }
    a_pprofile->u64LastWrite = FileTimeOf(iFd);
    close(iFd);
    ConvertContent(a_pprofile->szContent, sizetRead);
    a_pprofile->u8Dirty = 0;
    return true;
}

// Bytes used by the line texts (the offset of the ending empty text).
size_t ContentLength(const char* a_szContent)
{
    const char* sz = a_szContent;
    while (*sz)
    {
        sz += std::strlen(sz) + 1;
    }
    return static_cast<size_t>(sz - a_szContent);
}

// Replaces a_sizetOld bytes at the offset by the new bytes; false (nothing
// changed) when the content would not fit.
bool Splice(char* a_szContent, size_t a_sizetOffset, size_t a_sizetOld, const char* a_pchNew, size_t a_sizetNew)
{
    size_t sizetUsed = ContentLength(a_szContent);
    if (sizetUsed - a_sizetOld + a_sizetNew + 1 > s_sizetContent)
    {
        return false;
    }
    std::memmove(a_szContent + a_sizetOffset + a_sizetNew, a_szContent + a_sizetOffset + a_sizetOld,
                 sizetUsed - a_sizetOffset - a_sizetOld);
    std::memcpy(a_szContent + a_sizetOffset, a_pchNew, a_sizetNew);
    size_t sizetNewUsed = sizetUsed - a_sizetOld + a_sizetNew;
    std::memset(a_szContent + sizetNewUsed, 0, s_sizetContent - sizetNewUsed);
    return true;
}

bool IsHeader(const char* a_szLine)
{
    return a_szLine[0] == '[';
}

bool IsKeyLine(const char* a_szLine)
{
    return a_szLine[0] != ';' && std::strchr(a_szLine, '=');
}

char* NextLine(char* a_szLine)
{
    return a_szLine + std::strlen(a_szLine) + 1;
}

// The header line of the section, or null.
char* FindSection(char* a_szContent, const char* a_szHeader)
{
    for (char* szLine = a_szContent; *szLine; szLine = NextLine(szLine))
    {
        if (strcasecmp(szLine, a_szHeader) == 0)
        {
            return szLine;
        }
    }
    return nullptr;
}

// The slot holding the file, or null. Names compare as the file system does.
OsCfgProfile* FindSlot(const char* a_szName)
{
    for (OsCfgProfile* pprofile : s_aoscfgprofile)
    {
        if (!pprofile)
        {
            break;
        }
        if (std::strcmp(pprofile->szName, a_szName) == 0)
        {
            return pprofile;
        }
    }
    return nullptr;
}

void FreeSlot(int a_iSlot)
{
    if (s_aoscfgprofile[a_iSlot])
    {
        OS_MEM_FREE(s_aoscfgprofile[a_iSlot]);
        s_aoscfgprofile[a_iSlot] = nullptr;
    }
}

EOSSTS WriteSlotLocked(OsCfgProfile* a_pprofile);

// Finds or loads the slot of the file. Under the profile lock.
OsCfgProfile* AcquireSlot(const char* a_szName, EOSSTS* a_peossts)
{
    *a_peossts = OS_STS_SUCCESS;
    if (OsCfgProfile* pprofile = FindSlot(a_szName))
    {
        int iFd = OpenProfileFile(a_szName);
        if (iFd >= 0)
        {
            uint64_t u64LastWrite = FileTimeOf(iFd);
            close(iFd);
            if (u64LastWrite != pprofile->u64LastWrite)
            {
                if (pprofile->u8Dirty)
                {
                    OS_LOG(OS_LOG_WARNING, "we're reloading over a dirty profile...");
                }
                LoadSlot(pprofile);
            }
        }
        return pprofile;
    }
    int iSlot = 0;
    while (iSlot < s_iSlots && s_aoscfgprofile[iSlot])
    {
        ++iSlot;
    }
    if (iSlot == s_iSlots)
    {
        for (int ii = 0; ii < s_iSlots; ++ii)
        {
            if (s_aoscfgprofile[ii]->u8Dirty)
            {
                WriteSlotLocked(s_aoscfgprofile[ii]);
            }
            FreeSlot(ii);
        }
        iSlot = 0;
    }
    OsCfgProfile* pprofile = static_cast<OsCfgProfile*>(OS_MEM_ALLOC(sizeof(OsCfgProfile)));
    if (!pprofile)
    {
        OS_LOG(OS_LOG_WARNING, "calloc failed...<%s>", a_szName);
        *a_peossts = OS_STS_FAILURE;
        return nullptr;
    }
    s_aoscfgprofile[iSlot] = pprofile;
    SStrCpy(pprofile->szName, sizeof(pprofile->szName), a_szName);
    if (!LoadSlot(pprofile))
    {
        *a_peossts = OS_STS_FAILURE;
    }
    return pprofile;
}

// Writes "\r\n"-ended lines with one blank line between a section's entries
// and what follows them.
bool WriteLines(int a_iFd, const char* a_szContent)
{
    int iHeaders = 0;
    bool blKeyFlag = false;
    std::string strOut;
    for (const char* szLine = a_szContent; *szLine; szLine += std::strlen(szLine) + 1)
    {
        if (IsHeader(szLine))
        {
            ++iHeaders;
            if (iHeaders > 1)
            {
                blKeyFlag = true;
            }
        }
        bool blCountsAsKey = IsKeyLine(szLine) && iHeaders <= 1;
        if (!blCountsAsKey && blKeyFlag)
        {
            strOut += "\r\n";
            iHeaders = IsHeader(szLine) ? 1 : 0;
            blKeyFlag = false;
        }
        strOut += szLine;
        strOut += "\r\n";
        if (blCountsAsKey)
        {
            blKeyFlag = true;
        }
    }
    size_t sizetDone = 0;
    while (sizetDone < strOut.size())
    {
        ssize_t ssWritten = write(a_iFd, strOut.data() + sizetDone, strOut.size() - sizetDone);
        if (ssWritten <= 0)
        {
            return false;
        }
        sizetDone += static_cast<size_t>(ssWritten);
    }
    return true;
}

// Writes the slot to a new file and puts it in place of the old one, so that
// a crash, a kill or a full disk never leaves a half-written file nor a
// temporary one beside it.
EOSSTS WriteSlotLocked(OsCfgProfile* a_pprofile)
{
    // The folder is reached without following a planted link, and the new
    // file goes into that very folder.
    char szAbsolute[OS_PATH_SIZE];
    char szBase[OS_PATH_SIZE];
    int iDirFd = OsFilePathAbsolute(a_pprofile->szName, szAbsolute) == OS_STS_SUCCESS
                     ? OsFileWalkParent(szAbsolute, szBase, sizeof(szBase))
                     : -1;
    COsPlatFileReplace osplatfilereplace;
    bool blBegun = iDirFd >= 0 && osplatfilereplace.BeginAt(iDirFd, szBase, 0666);
    struct stat stOld;
    // The old file's permission bits carry over; set-id bits never do, as
    // the old file may have been planted by another user.
    if (blBegun && fstatat(iDirFd, szBase, &stOld, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(stOld.st_mode))
    {
        fchmod(osplatfilereplace.Fd(), stOld.st_mode & 0777);
    }
    if (iDirFd >= 0)
    {
        close(iDirFd);
    }
    if (!blBegun)
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG_DBG(OS_LOG_DEBUG, "Could not truncate the file, it might be readonly...<%s>", a_pprofile->szName);
        return OS_STS_FAILURE;
    }
    if (!WriteLines(osplatfilereplace.Fd(), a_pprofile->szContent) || !osplatfilereplace.Commit())
    {
        OsPlatSetLastErrorFromErrno();
        OS_LOG_DBG(OS_LOG_DEBUG, "Could not truncate the file, it might be readonly...<%s>", a_pprofile->szName);
        return OS_STS_FAILURE;
    }
    // The new file's time, read through the same walk that reached its folder.
    int iFdNew = szAbsolute[0] ? OsFileOpenAbsolute(szAbsolute, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (iFdNew >= 0)
    {
        a_pprofile->u64LastWrite = FileTimeOf(iFdNew);
        close(iFdNew);
    }
    a_pprofile->u8Dirty = 0;
    OS_LOG_DBG(OS_LOG_DEBUG, "profile successfully written...<%s>", a_pprofile->szName);
    return OS_STS_SUCCESS;
}

class CProfileLock
{
public:
    CProfileLock() { OsSpinLock(&s_u32ProfileLock); }
    ~CProfileLock() { OsSpinUnlock(&s_u32ProfileLock); }
    CProfileLock(const CProfileLock&) = delete;
    CProfileLock& operator=(const CProfileLock&) = delete;
};

// Runs an edit on the cached profile of the file, under the profile lock;
// the file is first loaded through a read when it is not cached yet. The
// edit receives the slot and the normalised name and gives the result.
template <typename Edit>
EOSSTS EditProfile(const char* a_szFile, const char* a_szSection, Edit a_edit)
{
    char szName[OS_PATH_SIZE];
    NormalizeName(szName, a_szFile);
    bool blCached;
    {
        CProfileLock lock;
        blCached = FindSlot(szName) != nullptr;
    }
    if (!blCached)
    {
        char szIgnored[2];
        OsCfgProfileGet(a_szFile, a_szSection, "???", szIgnored, sizeof(szIgnored));
    }
    CProfileLock lock;
    OsCfgProfile* pprofile = FindSlot(szName);
    if (!pprofile)
    {
        OS_LOG(OS_LOG_ERROR, "failed to create profile...<%s>", szName);
        return OS_STS_FAILURE;
    }
    return a_edit(pprofile, szName);
}
} // namespace

EOSSTS OsCfgProfileGet(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szOut,
                       size_t a_sizetOut)
{
    if (a_szOut && a_sizetOut)
    {
        a_szOut[0] = 0;
    }
    if (!a_szFile || !a_szSection || !a_szKey || !a_szOut || !a_sizetOut)
    {
        return OS_STS_FAILURE;
    }
    char szName[OS_PATH_SIZE];
    NormalizeName(szName, a_szFile);
    CProfileLock lock;
    EOSSTS eossts;
    OsCfgProfile* pprofile = AcquireSlot(szName, &eossts);
    if (!pprofile || eossts != OS_STS_SUCCESS)
    {
        return OS_STS_FAILURE;
    }
    char szHeader[OS_PATH_SIZE];
    SStrPrintf(szHeader, sizeof(szHeader), "[%s]", a_szSection);
    char* szSection = FindSection(pprofile->szContent, szHeader);
    char szLookup[OS_PATH_SIZE];
    SStrPrintf(szLookup, sizeof(szLookup), "%s=", a_szKey);
    if (!szSection || std::strlen(szLookup) < 2)
    {
        return OS_STS_FAILURE;
    }
    size_t sizetLookup = std::strlen(szLookup);
    long lPosition = a_szKey[0] == '@' ? std::atol(a_szKey + 1) : -1;
    long lIndex = 0;
    for (char* szLine = NextLine(szSection); *szLine && !IsHeader(szLine); szLine = NextLine(szLine), ++lIndex)
    {
        const char* szValue = nullptr;
        if (lPosition >= 0)
        {
            if (lIndex != lPosition)
            {
                continue;
            }
            const char* szEquals = std::strchr(szLine, '=');
            if (!szEquals)
            {
                return OS_STS_FAILURE;
            }
            szValue = szEquals + 1;
        }
        else if (strncasecmp(szLine, szLookup, sizetLookup) == 0)
        {
            szValue = szLine + sizetLookup;
        }
        if (szValue)
        {
            SStrCpy(a_szOut, a_sizetOut, szValue);
            return a_szOut[0] || !szValue[0] ? OS_STS_SUCCESS : OS_STS_FAILURE;
        }
    }
    return OS_STS_FAILURE;
}

EOSSTS OsCfgProfileSet(const char* a_szFile, const char* a_szSection, const char* a_szKey, const char* a_szValue)
{
    if (!a_szFile || !a_szSection || !a_szKey || !a_szValue)
    {
        return OS_STS_FAILURE;
    }
    return EditProfile(a_szFile, a_szSection, [&](OsCfgProfile* pprofile, const char* szName) {
        char szLookup[OS_PATH_SIZE];
        SStrPrintf(szLookup, sizeof(szLookup), "%s=", a_szKey);
        size_t sizetLookup = std::strlen(szLookup);
        char szHeader[OS_PATH_SIZE];
        SStrPrintf(szHeader, sizeof(szHeader), "[%s]", a_szSection);
        // The new entry line and its terminator.
        std::string strEntry = std::string(a_szKey) + "=" + a_szValue;
        char* szContent = pprofile->szContent;
        char* szSection = FindSection(szContent, szHeader);
        bool blDone = false;
        if (szSection)
        {
            if (sizetLookup < 2)
            {
                OS_LOG(OS_LOG_ERROR, "bad key...<%s>", a_szKey);
                return OS_STS_FAILURE;
            }
            char* szInsertAfter = szSection;
            char* szLine = NextLine(szSection);
            for (; *szLine && !IsHeader(szLine); szLine = NextLine(szLine))
            {
                if (strncasecmp(szLine, szLookup, sizetLookup) == 0)
                {
                    // The key keeps the spelling it has in the file; only the value changes.
                    size_t sizetOffset = static_cast<size_t>(szLine - szContent) + sizetLookup;
                    blDone = Splice(szContent, sizetOffset, std::strlen(szLine) - sizetLookup, a_szValue,
                                    std::strlen(a_szValue));
                    if (!blDone)
                    {
                        OS_LOG(OS_LOG_ERROR, "profile full...<%s>", szName);
                        return OS_STS_FAILURE;
                    }
                    break;
                }
                if (IsKeyLine(szLine))
                {
                    szInsertAfter = szLine;
                }
            }
            if (!blDone)
            {
                size_t sizetOffset = *szLine ? static_cast<size_t>(NextLine(szInsertAfter) - szContent)
                                             : static_cast<size_t>(szLine - szContent);
                blDone = Splice(szContent, sizetOffset, 0, strEntry.c_str(), strEntry.size() + 1);
            }
        }
        else
        {
            std::string strAppend = szHeader;
            strAppend.push_back('\0');
            strAppend += strEntry;
            strAppend.push_back('\0');
            blDone = Splice(szContent, ContentLength(szContent), 0, strAppend.data(), strAppend.size());
        }
        if (!blDone)
        {
            OS_LOG(OS_LOG_ERROR, "profile full...<%s>", szName);
            return OS_STS_FAILURE;
        }
        pprofile->u8Dirty = 1;
        return OS_STS_SUCCESS;
    });
}

EOSSTS OsCfgProfileDelete(const char* a_szFile, const char* a_szSection, const char* a_szKey)
{
    if (!a_szFile || !a_szSection || !a_szKey)
    {
        return OS_STS_FAILURE;
    }
    return EditProfile(a_szFile, a_szSection, [&](OsCfgProfile* pprofile, const char*) {
        char szHeader[OS_PATH_SIZE];
        SStrPrintf(szHeader, sizeof(szHeader), "[%s]", a_szSection);
        char* szSection = FindSection(pprofile->szContent, szHeader);
        if (!szSection)
        {
            return OS_STS_SUCCESS;
        }
        if (!a_szKey[0])
        {
            OS_LOG(OS_LOG_ERROR, "bad key...<%s>", a_szKey);
            return OS_STS_FAILURE;
        }
        char szLookup[OS_PATH_SIZE];
        SStrPrintf(szLookup, sizeof(szLookup), "%s=", a_szKey);
        size_t sizetLookup = std::strlen(szLookup);
        for (char* szLine = NextLine(szSection); *szLine && !IsHeader(szLine); szLine = NextLine(szLine))
        {
            if (strncasecmp(szLine, szLookup, sizetLookup) == 0)
            {
                Splice(pprofile->szContent, static_cast<size_t>(szLine - pprofile->szContent), std::strlen(szLine) + 1,
                       "", 0);
                break;
            }
        }
        pprofile->u8Dirty = 1;
        return OS_STS_SUCCESS;
    });
}

EOSSTS OsCfgProfileWrite(const char* a_szFile)
{
    if (!a_szFile)
    {
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "trying to write profile...<%s>", a_szFile);
    char szName[OS_PATH_SIZE];
    NormalizeName(szName, a_szFile);
    CProfileLock lock;
    OsCfgProfile* pprofile = FindSlot(szName);
    if (!pprofile)
    {
        OS_LOG(OS_LOG_ERROR, "s_aoscfgprofile is full...sorry...<%s>", szName);
        return OS_STS_FAILURE;
    }
    if (!pprofile->u8Dirty)
    {
        return OS_STS_SUCCESS;
    }
    return WriteSlotLocked(pprofile);
}

void OsCfgProfileFreeAll()
{
    CProfileLock lock;
    for (int ii = 0; ii < s_iSlots; ++ii)
    {
        FreeSlot(ii);
    }
}

// ---------------------------------------------------------------------------
// The same operations through the configuration, and the program's const.ini
// ---------------------------------------------------------------------------

#define OS_CFG_NEED_IMPL()                   \
    if (!m_poscfgimpl)                       \
    {                                        \
        OS_LOG(OS_LOG_WARNING, "null impl..."); \
        return OS_STS_FAILURE;               \
    }

EOSSTS COsCfg::ProfileGetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szOut,
                                size_t a_sizetOut)
{
    OS_CFG_NEED_IMPL();
    return OsCfgProfileGet(a_szFile, a_szSection, a_szKey, a_szOut, a_sizetOut);
}

EOSSTS COsCfg::ProfileSetString(const char* a_szFile, const char* a_szSection, const char* a_szKey,
                                const char* a_szValue)
{
    OS_CFG_NEED_IMPL();
    return OsCfgProfileSet(a_szFile, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey)
{
    OS_CFG_NEED_IMPL();
    return OsCfgProfileDelete(a_szFile, a_szSection, a_szKey);
}

EOSSTS COsCfg::ProfileWrite(const char* a_szFile)
{
    OS_CFG_NEED_IMPL();
    return OsCfgProfileWrite(a_szFile);
}

EOSSTS COsCfg::ConstIniGetString(const char* a_szSection, const char* a_szKey, char* a_szOut, size_t a_sizetOut)
{
    OS_CFG_NEED_IMPL();
    const char* szConstIni = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINI);
    const char* szFile = OsFileExists(szConstIni) ? szConstIni : Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED);
    return OsCfgProfileGet(szFile, a_szSection, a_szKey, a_szOut, a_sizetOut);
}

EOSSTS COsCfg::ConstIniSetString(const char* a_szSection, const char* a_szKey, const char* a_szValue)
{
    OS_CFG_NEED_IMPL();
    const char* szConstIni = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINI);
    const char* szShared = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED);
    if (std::strcmp(szConstIni, szShared) != 0 && !OsFileExists(szConstIni) && OsFileExists(szShared))
    {
        OsFileCopy(szShared, szConstIni); // the program's own INI file starts as a copy
    }
    return OsCfgProfileSet(szConstIni, a_szSection, a_szKey, a_szValue);
}

EOSSTS COsCfg::ConstIniWrite()
{
    OS_CFG_NEED_IMPL();
    const char* szConstIni = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINI);
    const char* szShared = Get(OS_CFGSECTION_MAIN, OS_CFGKEY_CONSTINISHARED);
    if (std::strcmp(szConstIni, szShared) != 0 && !OsFileExists(szConstIni))
    {
        return OS_STS_SUCCESS;
    }
    return OsCfgProfileWrite(szConstIni);
}
