// The line log: filters, thread slots, and one line appended per call to a
// file that is opened and closed every time, so that other processes may
// rotate, read or delete it between two lines.
//
// A call first tests the level gate (one word) and returns before anything
// else when the line is dropped. A written line is formatted in the calling
// thread's slot, outside any lock; the write lock covers only the line
// counter and the write itself, so threads wait on each other for the system
// call and never for another thread's formatting.
#include "os_coslog.h"

#include "os_coscfg.h"
#include "os_coslogimpl.h"
#include "os_cosfile.h"
#include "os_cosfileimpl.h"
#include "os_cosstring.h"
#include "os_costime.h"
#include "os_platerror.h"
#include "os_platfolder.h"
#include "os_platthreadid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

COsLogPointer g_poslog;

namespace
{
// Bits the log takes out of a given debug word into flags of their own.
constexpr int32_t kBit2 = 0x2;
constexpr int32_t kBit100 = 0x100;
constexpr int32_t kBitVerbose = 0x2000;
constexpr int32_t kBitExtraFlag = 0x4000;

// Source-name prefixes behind the filter words "TWAIN", "WIRE" and "XML".
struct FilterGroup
{
    const char* szWord;
    const char* szPrefixes;
};
const FilterGroup s_afiltergroup[] = {
    {"twain", "tqvds twain ds_"},
    {"wire", "os_cosusb os_cossocket os_cosringbuffer os_coshttp"},
    {"xml", "os_cosxml os_cosjson"},
};

char LevelCharacter(uint32_t a_u32Level)
{
    switch (a_u32Level)
    {
        case OS_LOG_ERROR: return 'E';
        case OS_LOG_WARNING: return 'A';
        case OS_LOG_PROTOCOL: return 'P';
        default: return '.';
    }
}

void LowerCase(char* a_sz)
{
    for (; *a_sz; ++a_sz)
    {
        *a_sz = static_cast<char>(std::tolower(static_cast<unsigned char>(*a_sz)));
    }
}

// Copies at most a_sizetOut - 1 bytes and terminates; a silent truncation,
// because the log must never report through itself.
void CopyTruncated(char* a_szOut, size_t a_sizetOut, const char* a_szIn)
{
    size_t sizet = a_szIn ? strnlen(a_szIn, a_sizetOut - 1) : 0;
    std::memcpy(a_szOut, a_szIn ? a_szIn : "", sizet);
    a_szOut[sizet] = 0;
}

// "os/core/OS_CosFile.cpp" -> "os_cosfile": lower case, cut at the last ".",
// last path component.
void SourceBaseName(const char* a_szSource, char* a_szOut, size_t a_sizetOut)
{
    const char* szBase = a_szSource ? a_szSource : "";
    for (const char* sz = szBase; *sz; ++sz)
    {
        if (*sz == '/' || *sz == '\\')
        {
            szBase = sz + 1;
        }
    }
    CopyTruncated(a_szOut, a_sizetOut, szBase);
    if (char* szDot = std::strrchr(a_szOut, '.'))
    {
        *szDot = 0;
    }
    LowerCase(a_szOut);
}

// The folder part of a path ("" when there is none, "/" for a file at the root).
void DirectoryOf(const char* a_szPath, char* a_szOut, size_t a_sizetOut)
{
    CopyTruncated(a_szOut, a_sizetOut, a_szPath);
    char* szLast = nullptr;
    for (char* sz = a_szOut; *sz; ++sz)
    {
        if (*sz == '/' || *sz == '\\')
        {
            szLast = sz;
        }
    }
    if (!szLast)
    {
        a_szOut[0] = 0;
    }
    else
    {
        szLast[szLast == a_szOut ? 1 : 0] = 0;
    }
}

bool DirectoryExists(const char* a_szPath)
{
    char szDirectory[OS_PATH_SIZE];
    DirectoryOf(a_szPath, szDirectory, sizeof(szDirectory));
    if (!szDirectory[0])
    {
        return true; // a bare file name lives in the current folder
    }
    struct stat st;
    return stat(szDirectory, &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the log file for appending. Never follows a symbolic link: an
// absolute path is reached through the file layer's walk, which refuses a
// link another user put on the way and reaches the run's log folder through
// the descriptor taken when it was made (so renaming the folder aside and
// putting a link in its place leads nowhere). A FIFO planted under the log's
// name cannot block a writer (non-blocking open); device nodes cannot be
// planted by ordinary users and hard links to other users' files are refused
// by the kernel (protected_hardlinks), so no stat per line is spent on the
// file's kind.
int OpenLogFile(const char* a_szPath)
{
    int iFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    return a_szPath[0] == '/' ? OsFileOpenAbsolute(a_szPath, iFlags) : open(a_szPath, iFlags, 0666);
}

// "%s/tqv_%s.log" with the value of TQV_LOGDIR and the UTC time; false when
// the variable is unset or empty.
bool LogDirPath(char* a_szPath, size_t a_sizetPath)
{
    char szLogDir[OS_PATH_SIZE];
    if (GetEnv("TQV_LOGDIR", "", sizeof(szLogDir), szLogDir, true) != OS_STS_SUCCESS || !szLogDir[0])
    {
        return false;
    }
    OsTimeRecord timerecord{};
    OsTimeGetUtc(&timerecord, nullptr);
    char szTime[32];
    OsTimeToString(&timerecord, szTime, sizeof(szTime));
    SStrPrintf(a_szPath, a_sizetPath, "%s/tqv_%s.log", szLogDir, szTime);
    return true;
}

// Resolves "x<variable>@rest": the variable's value (default ".") and the rest.
void ResolveVariable(const char* a_szPath, char* a_szOut, size_t a_sizetOut)
{
    const char* szAt = std::strrchr(a_szPath, '@');
    char szName[OS_PATH_SIZE] = {};
    size_t sizetName = static_cast<size_t>(szAt - a_szPath) - 1;
    if (sizetName >= sizeof(szName))
    {
        sizetName = sizeof(szName) - 1;
    }
    std::memcpy(szName, a_szPath + 1, sizetName);
    char szValue[OS_PATH_SIZE] = ".";
    if (szName[0])
    {
        GetEnv(szName, ".", sizeof(szValue), szValue, true);
    }
    SStrPrintf(a_szOut, a_sizetOut, "%s%s", szValue, szAt + 1);
}

// True when the path has the variable form (an "@" that is not its only
// character at the start).
bool IsVariablePath(const char* a_szPath)
{
    const char* szAt = std::strchr(a_szPath, '@');
    return szAt && !(szAt == a_szPath && !std::strchr(szAt + 1, '@'));
}

// The constructor's path rules.
void ConstructorPath(const char* a_szPath, char* a_szOut, size_t a_sizetOut)
{
    a_szOut[0] = 0;
    if (!a_szPath)
    {
        return;
    }
    if (!IsVariablePath(a_szPath))
    {
        CopyTruncated(a_szOut, a_sizetOut, a_szPath);
        return;
    }
    ResolveVariable(a_szPath, a_szOut, a_sizetOut);
    OsFileNormalizeSlashes(a_szOut, '/');
    // The extension is cut only from the file name, never from a folder such as "./".
    char* szDot = std::strrchr(a_szOut, '.');
    if (szDot && !std::strchr(szDot, '/'))
    {
        *szDot = 0;
    }
    char szModule[OS_PATH_SIZE] = {};
    OsPlatModulePath(szModule, sizeof(szModule));
    const char* szFile = std::strrchr(szModule, '/');
    char szModuleName[OS_PATH_SIZE];
    CopyTruncated(szModuleName, sizeof(szModuleName), szFile ? szFile + 1 : szModule);
    LowerCase(szModuleName);
    SStrCatf(a_szOut, a_sizetOut, "_%s.log", szModuleName);
    LogDirPath(a_szOut, a_sizetOut);
}

// TQV_ASSERT as a base-0 number ("0x2", "010" and "2" alike), 3 when unset
// or unreadable.
int32_t AssertModeFromEnvironment()
{
    char szValue[32];
    if (GetEnv("TQV_ASSERT", "3", sizeof(szValue), szValue, false) != OS_STS_SUCCESS)
    {
        return 3;
    }
    return static_cast<int32_t>(std::strtol(szValue, nullptr, 0));
}

// COsLog::Start's filter: words split at blanks and tabs, groups expanded,
// joined with one blank, lowered. Words that no longer fit are left out.
void ExpandFilter(const char* a_szFilter, char* a_szOut, size_t a_sizetOut)
{
    a_szOut[0] = 0;
    size_t sizetUsed = 0;
    const char* sz = a_szFilter;
    while (*sz)
    {
        while (*sz == ' ' || *sz == '\t')
        {
            ++sz;
        }
        const char* szWord = sz;
        while (*sz && *sz != ' ' && *sz != '\t')
        {
            ++sz;
        }
        size_t sizetWord = static_cast<size_t>(sz - szWord);
        if (!sizetWord)
        {
            break;
        }
        const char* szAdd = szWord;
        size_t sizetAdd = sizetWord;
        for (const FilterGroup& group : s_afiltergroup)
        {
            if (std::strlen(group.szWord) == sizetWord && strncasecmp(group.szWord, szWord, sizetWord) == 0)
            {
                szAdd = group.szPrefixes;
                sizetAdd = std::strlen(group.szPrefixes);
            }
        }
        if (sizetUsed + sizetAdd + (sizetUsed ? 1 : 0) >= a_sizetOut)
        {
            continue;
        }
        if (sizetUsed)
        {
            a_szOut[sizetUsed++] = ' ';
        }
        std::memcpy(a_szOut + sizetUsed, szAdd, sizetAdd);
        sizetUsed += sizetAdd;
        a_szOut[sizetUsed] = 0;
    }
    LowerCase(a_szOut);
}

// Word filter: one of the plain words must occur in the source name (when
// there are any), and none of the "~" words may.
bool PassesWords(const COsLogSettings* a_psettings, const char* a_szSource)
{
    bool blHasPlain = false;
    bool blPlainFound = false;
    for (const char* const* psz = a_psettings->apszWord; *psz; ++psz)
    {
        if (**psz == '~')
        {
            if ((*psz)[1] && std::strstr(a_szSource, *psz + 1))
            {
                return false;
            }
        }
        else
        {
            blHasPlain = true;
            blPlainFound = blPlainFound || std::strstr(a_szSource, *psz);
        }
    }
    return !blHasPlain || blPlainFound;
}

// The slot cached for the calling thread (checked against the slot's owner).
thread_local int t_iSlotHint = 0;

// The calling thread's slot, found by its id without a lock; a thread
// without one takes, under the slot lock, the first slot never made (making
// it now) or the first whose thread ended. Null when all belong to live threads.
COsLogSlot* ClaimSlot(COsLogImpl* a_pimpl)
{
    uint64_t u64Self = OsPlatThreadId();
    COsLogSlot* pslot = a_pimpl->m_apslot[t_iSlotHint].load(std::memory_order_acquire);
    if (pslot && pslot->u64ThreadId.load(std::memory_order_relaxed) == u64Self)
    {
        return pslot;
    }
    for (int i = 0; i < OS_LOG_SLOTS; ++i)
    {
        pslot = a_pimpl->m_apslot[i].load(std::memory_order_acquire);
        if (!pslot)
        {
            break; // slots are made in index order: none after this one either
        }
        if (pslot->u64ThreadId.load(std::memory_order_relaxed) == u64Self)
        {
            t_iSlotHint = i;
            return pslot;
        }
    }
    OsSpinLock(&a_pimpl->m_u32SlotLock);
    COsLogSlot* pslotTaken = nullptr;
    for (int i = 0; i < OS_LOG_SLOTS && !pslotTaken; ++i)
    {
        pslot = a_pimpl->m_apslot[i].load(std::memory_order_relaxed);
        if (!pslot)
        {
            // Buffers are left unfilled: every field is written before it is read.
            pslot = new (std::nothrow) COsLogSlot;
            if (!pslot)
            {
                break;
            }
            a_pimpl->m_apslot[i].store(pslot, std::memory_order_release);
        }
        uint64_t u64Owner = pslot->u64ThreadId.load(std::memory_order_relaxed);
        if (u64Owner == 0 || !OsPlatThreadIsAlive(u64Owner))
        {
            // Pairs with the old owner's last release of the flag; an owner
            // that died inside the writer left it set, which ends with it.
            (void)pslot->u8Busy.load(std::memory_order_acquire);
            pslot->u8Busy.store(0, std::memory_order_relaxed);
            pslot->u64ThreadId.store(u64Self, std::memory_order_release);
            t_iSlotHint = i;
            pslotTaken = pslot;
        }
    }
    OsSpinUnlock(&a_pimpl->m_u32SlotLock);
    return pslotTaken;
}
} // namespace

// By hand, as it runs under the write lock for every line, where each
// cycle adds to the wait of every other writer; a negative counter (after
// it wrapped) is rare enough for snprintf.
size_t OsLogPutCounter(char* a_pchEnd, int32_t a_i32Counter)
{
    char* pch = a_pchEnd;
    if (a_i32Counter < 0)
    {
        char szCounter[OS_LOG_COUNTERROOM];
        int iLength = snprintf(szCounter, sizeof(szCounter), "%05d", a_i32Counter);
        pch -= iLength;
        std::memcpy(pch, szCounter, static_cast<size_t>(iLength));
        return static_cast<size_t>(iLength);
    }
    uint32_t u32 = static_cast<uint32_t>(a_i32Counter);
    do
    {
        *--pch = static_cast<char>('0' + u32 % 10);
        u32 /= 10;
    } while (u32);
    while (a_pchEnd - pch < 5)
    {
        *--pch = '0';
    }
    return static_cast<size_t>(a_pchEnd - pch);
}

void OsLogSplitWords(char* a_szWords, const char** a_apszWord)
{
    int iWords = 0;
    char* sz = a_szWords;
    while (*sz && iWords < OS_LOG_FILTERWORDS - 1)
    {
        while (*sz == ' ' || *sz == '\t')
        {
            *sz++ = 0;
        }
        if (!*sz)
        {
            break;
        }
        a_apszWord[iWords++] = sz;
        while (*sz && *sz != ' ' && *sz != '\t')
        {
            ++sz;
        }
    }
    // Words beyond the table's room are cut off so that none is half-counted.
    *sz = 0;
    a_apszWord[iWords] = nullptr;
}

COsLogImpl::~COsLogImpl()
{
    for (std::atomic<COsLogSlot*>& apslot : m_apslot)
    {
        delete apslot.load();
    }
    OsPlatPagesFreeSparse(m_achLine, OS_LOG_LINEBUFFER);
    COsLogSettings* psettings = m_psettings.load();
    while (psettings)
    {
        COsLogSettings* psettingsOlder = psettings->psettingsOlder;
        delete psettings;
        psettings = psettingsOlder;
    }
}

void COsLogImpl::Publish(COsLogSettings* a_psettings)
{
    a_psettings->psettingsOlder = m_psettings.load();
    m_psettings.store(a_psettings, std::memory_order_release);
}

void COsLogImpl::RefreshGate()
{
    std::lock_guard<std::mutex> lock(m_mutexGate);
    uint32_t u32Gate = 0;
    if (!m_i32Off.load())
    {
        constexpr uint32_t kAlways = OS_LOG_ERROR | OS_LOG_WARNING;
        int32_t i32Debug = m_i32Debug.load();
        if (i32Debug & OS_LOG_DEBUGBIT_WIREONLY)
        {
            u32Gate = kAlways | OS_LOG_WIRE;
        }
        else if (i32Debug & OS_LOG_DEBUGBIT_MEMONLY)
        {
            u32Gate = kAlways | OsLogLevelBit(OS_LOG_MEM) | OsLogLevelBit(OS_LOG_MEMVIRTUAL);
        }
        else
        {
            u32Gate = ~OsLogLevelBit(OS_LOG_EXTRA);
        }
        // The restrict switch narrows what the debug word lets through.
        if (m_u8Restrict.load())
        {
            u32Gate &= kAlways | OS_LOG_PROTOCOL;
        }
        // Level 32 follows its own switch only.
        u32Gate &= ~OsLogLevelBit(OS_LOG_EXTRA);
        if (m_i32ExtraTrace.load())
        {
            u32Gate |= OsLogLevelBit(OS_LOG_EXTRA);
        }
    }
    m_u32Gate.store(u32Gate, std::memory_order_relaxed);
}

COsLogSettings* COsLogImpl::CopySettings() const
{
    COsLogSettings* psettings = new (std::nothrow) COsLogSettings();
    const COsLogSettings* psettingsNow = m_psettings.load(std::memory_order_acquire);
    if (psettings && psettingsNow)
    {
        std::memcpy(psettings->szPath, psettingsNow->szPath, sizeof(psettings->szPath));
        std::memcpy(psettings->szWords, psettingsNow->szWords, sizeof(psettings->szWords));
        std::memcpy(psettings->szDisplay, psettingsNow->szDisplay, sizeof(psettings->szDisplay));
        // The word pointers move along into the copy's own text.
        for (int i = 0; i < OS_LOG_FILTERWORDS; ++i)
        {
            psettings->apszWord[i] = psettingsNow->apszWord[i]
                                         ? psettings->szWords + (psettingsNow->apszWord[i] - psettingsNow->szWords)
                                         : nullptr;
        }
    }
    return psettings;
}

void COsLogImpl::WriteAll(int a_iFd, const char* a_pch, size_t a_sizet)
{
    while (a_sizet)
    {
        ssize_t ssWritten = write(a_iFd, a_pch, a_sizet);
        if (ssWritten < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssWritten <= 0)
        {
            return;
        }
        a_pch += ssWritten;
        a_sizet -= static_cast<size_t>(ssWritten);
    }
}

COsLog::COsLog(const char* a_szName, const char* a_szPath, int32_t a_i32Debug, const char* a_szFilter)
    : m_poslogimpl(new (std::nothrow) COsLogImpl())
{
    if (m_poslogimpl && !m_poslogimpl->m_achLine)
    {
        delete m_poslogimpl;
        m_poslogimpl = nullptr;
    }
    COsLogImpl* pimpl = m_poslogimpl;
    if (!pimpl)
    {
        return;
    }
    COsLogSettings* psettings = new (std::nothrow) COsLogSettings();
    if (!psettings)
    {
        delete pimpl;
        m_poslogimpl = nullptr;
        return;
    }
    pimpl->m_pu8Status = &pimpl->m_u8OwnStatus;
    CopyTruncated(pimpl->m_szName, sizeof(pimpl->m_szName), a_szName);
    pimpl->m_i32AssertMode = AssertModeFromEnvironment();

    int32_t i32Debug = a_i32Debug;
    pimpl->m_i32GivenDebug = a_i32Debug;
    pimpl->m_i32Flag100 = (i32Debug & kBit100) ? 1 : 0;
    pimpl->m_u8Verbose = (i32Debug & kBitVerbose) ? 1 : 0;
    pimpl->m_u8Extra = (i32Debug & kBitExtraFlag) ? 1 : 0;
    pimpl->m_i32ExtraTrace = (i32Debug & OS_LOG_DEBUGBIT_EXTRA) ? 1 : 0;
    pimpl->m_u8Restrict = (i32Debug & OS_LOG_DEBUGBIT_RESTRICT) ? 1 : 0;
    pimpl->m_i32Debug = i32Debug & ~(kBit100 | kBitVerbose | kBitExtraFlag | OS_LOG_DEBUGBIT_EXTRA);

    ConstructorPath(a_szPath, psettings->szPath, sizeof(psettings->szPath));
    if (a_szFilter)
    {
        CopyTruncated(psettings->szWords, sizeof(psettings->szWords), a_szFilter);
        CopyTruncated(psettings->szDisplay, sizeof(psettings->szDisplay), a_szFilter);
    }
    OsLogSplitWords(psettings->szWords, psettings->apszWord);
    pimpl->Publish(psettings);

    pimpl->m_i32HeaderPending = 1;
    pimpl->m_i32Off = psettings->szPath[0] ? 0 : 1;
    pimpl->RefreshGate();
}

COsLog::~COsLog()
{
    if (m_poslogimpl && m_poslogimpl->m_i32Debug)
    {
        COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, OS_LOG_DEBUG, "mem>>> addr:%p delete-object",
                       static_cast<void*>(m_poslogimpl));
    }
    if (g_poslog == this)
    {
        g_poslog = nullptr;
    }
    delete m_poslogimpl;
    m_poslogimpl = nullptr;
}

void COsLog::Start(const char* a_szPath, int32_t a_i32Debug, const char* a_szFilter, uint8_t* a_pu8Status)
{
    COsLogImpl* pimpl = m_poslogimpl;
    if (!pimpl)
    {
        return;
    }
    // The new path is worked out first: reading the environment may log, and
    // this thread must not hold the write lock then.
    char szPath[OS_PATH_SIZE] = {};
    if (a_szPath)
    {
        if (IsVariablePath(a_szPath))
        {
            ResolveVariable(a_szPath, szPath, sizeof(szPath));
        }
        else
        {
            CopyTruncated(szPath, sizeof(szPath), a_szPath);
        }
        LogDirPath(szPath, sizeof(szPath));
    }
    // The write lock keeps two reconfigurations, and the debug-folder step,
    // from publishing over each other.
    std::unique_lock lock(pimpl->m_lockWrite);
    pimpl->m_u8FirstLine = 1;
    COsLogSettings* psettings = pimpl->CopySettings();
    if (!psettings)
    {
        lock.unlock();
        pimpl->RefreshGate();
        return;
    }
    if (!a_szPath && !psettings->szPath[0])
    {
        pimpl->m_i32Off = 1;
        delete psettings;
        lock.unlock();
        pimpl->RefreshGate();
        return;
    }
    pimpl->m_i32Off = 0;

    if (a_szPath)
    {
        if (!pimpl->m_i32HeaderPending && std::strcmp(szPath, psettings->szPath) != 0)
        {
            pimpl->m_i32HeaderPending = 1;
        }
        std::memcpy(psettings->szPath, szPath, sizeof(szPath));
    }
    else
    {
        pimpl->m_i32HeaderPending = 0;
    }

    psettings->szDisplay[0] = 0;
    if (a_szFilter)
    {
        ExpandFilter(a_szFilter, psettings->szDisplay, sizeof(psettings->szDisplay));
        std::memcpy(psettings->szWords, psettings->szDisplay, sizeof(psettings->szWords));
        OsLogSplitWords(psettings->szWords, psettings->apszWord);
    }
    pimpl->Publish(psettings);

    pimpl->m_i32GivenDebug = a_i32Debug;
    if (a_i32Debug & kBit100)
    {
        pimpl->m_i32Flag100 = 1;
    }
    if (a_i32Debug & kBitVerbose)
    {
        pimpl->m_u8Verbose = 1;
    }
    if (a_i32Debug & kBitExtraFlag)
    {
        pimpl->m_u8Extra = 1;
    }
    if (a_i32Debug & kBit2)
    {
        pimpl->m_i32Bit2 = 1;
    }
    if (a_i32Debug & OS_LOG_DEBUGBIT_EXTRA)
    {
        pimpl->m_i32ExtraTrace = 1;
    }
    if (a_i32Debug & OS_LOG_DEBUGBIT_RESTRICT)
    {
        pimpl->m_u8Restrict = 1;
    }
    pimpl->m_i32Debug = a_i32Debug & ~(kBit100 | kBitVerbose | kBitExtraFlag | kBit2 | OS_LOG_DEBUGBIT_EXTRA);
    if (a_pu8Status)
    {
        pimpl->m_pu8Status = a_pu8Status;
    }
    lock.unlock();
    pimpl->RefreshGate();
    // The marker of a configured log: the first line that the new settings write.
    if (pimpl->m_i32Debug.load(std::memory_order_relaxed))
    {
        Printf(this, __FILE_NAME__, __LINE__, OS_LOG_PROTOCOL, "### OsServicesStart...");
    }
}

namespace
{
void WriteCall(COsLogImpl* a_pimpl, const char* a_szSource, int a_iLine, uint32_t a_u32Level, const char* a_szFormat,
               va_list a_valist);
void AssertSteps(COsLogImpl* a_pimpl, const char* a_szSource, int a_iLine, const char* a_szFormat, bool a_blFlushed);

// The gate of a call: true when the line goes on to be written. An
// assertion (level 64) whose line the gate drops still takes its steps.
inline bool Admitted(COsLogImpl* a_pimpl, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                     const char* a_szFormat)
{
    if (!a_pimpl || !a_szFormat)
    {
        return false;
    }
    if (a_pimpl->Passes(a_u32Level))
    {
        return true;
    }
    if (a_u32Level == OS_LOG_WARNING)
    {
        AssertSteps(a_pimpl, a_szSource, a_iLine, a_szFormat, false);
    }
    return false;
}
} // namespace

// The level gate is tested before anything else, the argument list included:
// a dropped line costs a few loads and a test more than an empty call.
void COsLog::Printf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                    const char* a_szFormat, ...)
{
    COsLogImpl* pimpl = a_poslog ? a_poslog->m_poslogimpl : nullptr;
    if (!Admitted(pimpl, a_szSource, a_iLine, a_u32Level, a_szFormat))
    {
        return;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    WriteCall(pimpl, a_szSource, a_iLine, a_u32Level, a_szFormat, valist);
    va_end(valist);
}

namespace
{
// The first line that reaches the file consults TQV_DEBUGDIR: a time-stamped
// log in that folder replaces the configured path.
void ApplyDebugDirectory(COsLogImpl* a_pimpl, const OsTimeRecord& a_timerecord)
{
    char szDebugDir[OS_PATH_SIZE];
    if (GetEnv("TQV_DEBUGDIR", "", sizeof(szDebugDir), szDebugDir, true) != OS_STS_SUCCESS || !szDebugDir[0])
    {
        return;
    }
    OsFileCreateDirectory(szDebugDir, nullptr);
    char szTime[32];
    OsTimeToString(&a_timerecord, szTime, sizeof(szTime));
    char szPath[OS_PATH_SIZE];
    SStrPrintf(szPath, sizeof(szPath), "%s/%s.log", szDebugDir, szTime);
    std::lock_guard lock(a_pimpl->m_lockWrite);
    if (COsLogSettings* psettings = a_pimpl->CopySettings())
    {
        std::memcpy(psettings->szPath, szPath, sizeof(szPath));
        a_pimpl->Publish(psettings);
    }
}

// Opens the log file; when that fails, creates the missing folders and tries
// again. The last resort is the standard error stream (2), never a fixed path.
int OpenOrCreate(const char* a_szPath)
{
    int iFd = OpenLogFile(a_szPath);
    if (iFd >= 0)
    {
        return iFd;
    }
    char szDirectory[OS_PATH_SIZE];
    DirectoryOf(a_szPath, szDirectory, sizeof(szDirectory));
    if (szDirectory[0])
    {
        OsFileCreateDirectory(szDirectory, nullptr);
        iFd = OpenLogFile(a_szPath);
    }
    return iFd >= 0 ? iFd : STDERR_FILENO;
}

// Formats prefix and message into the slot's own buffer, outside any lock,
// behind room for the counter. The length of prefix, message and line end, or
// 0 when the message does not fit there (or cannot be formatted).
size_t FormatInSlot(COsLogSlot* a_pslot, const char* a_szFormat, va_list a_valist)
{
    char* pchPrefix = a_pslot->achLine + OS_LOG_COUNTERROOM;
    size_t sizetPrefix = std::strlen(a_pslot->szPrefix);
    size_t sizetRoom = OS_LOG_SLOTLINE - OS_LOG_COUNTERROOM - 2;
    if (sizetPrefix >= sizetRoom)
    {
        return 0;
    }
    std::memcpy(pchPrefix, a_pslot->szPrefix, sizetPrefix);
    int iMessage = vsnprintf(pchPrefix + sizetPrefix, sizetRoom - sizetPrefix, a_szFormat, a_valist);
    if (iMessage < 0 || static_cast<size_t>(iMessage) >= sizetRoom - sizetPrefix)
    {
        return 0;
    }
    size_t sizetLine = sizetPrefix + static_cast<size_t>(iMessage);
    pchPrefix[sizetLine++] = '\r';
    pchPrefix[sizetLine++] = '\n';
    return sizetLine;
}

// Writes the line of one call under the write lock: the start header when one
// is pending, then counter, prefix, message and line end in one write. The
// lock covers the counter and the write (so that numbers follow the file
// order); the message was formatted before, in the slot, unless it did not
// fit there, and then it is formatted here into the shared line buffer.
bool WriteLine(COsLogImpl* a_pimpl, COsLogSlot* a_pslot, int a_iFd, uint32_t a_u32Level, bool a_blNeutral,
               size_t a_sizetFormatted, const char* a_szFormat, va_list a_valist)
{
    {
        std::lock_guard lock(a_pimpl->m_lockWrite);
        if (a_pimpl->m_i32HeaderPending.exchange(0))
        {
            a_pimpl->WriteHeader(a_pslot, a_iFd, a_blNeutral);
        }
        a_pimpl->m_i32LineCounter = a_blNeutral ? 0 : a_pimpl->m_i32LineCounter + 1;
        char achCounter[OS_LOG_COUNTERROOM];
        size_t sizetCounter = OsLogPutCounter(achCounter + sizeof(achCounter), a_pimpl->m_i32LineCounter);
        const char* pchCounter = achCounter + sizeof(achCounter) - sizetCounter;
        if (a_sizetFormatted)
        {
            char* pchLine = a_pslot->achLine + OS_LOG_COUNTERROOM - sizetCounter;
            std::memcpy(pchLine, pchCounter, sizetCounter);
            COsLogImpl::WriteAll(a_iFd, pchLine, sizetCounter + a_sizetFormatted);
        }
        else
        {
            char* pchLine = a_pimpl->m_achLine;
            std::memcpy(pchLine, pchCounter, sizetCounter);
            size_t sizetLine = sizetCounter;
            size_t sizetPrefix = std::strlen(a_pslot->szPrefix);
            std::memcpy(pchLine + sizetLine, a_pslot->szPrefix, sizetPrefix);
            sizetLine += sizetPrefix;
            int iMessage = SStrVprintf(pchLine + sizetLine, OS_LOG_LINEBUFFER - sizetLine - 2, a_szFormat, a_valist);
            if (iMessage < 0)
            {
                --sizetLine; // the prefix without its final blank
            }
            else
            {
                sizetLine += static_cast<size_t>(iMessage);
            }
            pchLine[sizetLine++] = '\r';
            pchLine[sizetLine++] = '\n';
            COsLogImpl::WriteAll(a_iFd, pchLine, sizetLine);
        }
    }
    // The flush waits for the disk outside the lock: the line is in the file
    // already, and other threads' lines need not wait for it.
    bool blFlush = a_pimpl->m_i32FlushMode.load(std::memory_order_relaxed) || (a_u32Level & 0x51);
    if (blFlush && a_iFd != STDERR_FILENO)
    {
        fdatasync(a_iFd);
    }
    return blFlush;
}

// Opens the log file, flushes it to disk and closes it.
void FlushPath(const char* a_szPath)
{
    if (!a_szPath[0])
    {
        return;
    }
    int iFd = OpenLogFile(a_szPath);
    if (iFd >= 0)
    {
        fdatasync(iFd);
        close(iFd);
    }
}

// Writes the line of one call; true when it reached the disk already.
bool WriteThroughSlot(COsLogImpl* a_pimpl, COsLogSlot* a_pslot, const char* a_szSource, int a_iLine,
                      uint32_t a_u32Level, uint32_t a_u32LastError, const char* a_szFormat, va_list a_valist)
{
    a_pslot->u32LastError = a_u32LastError;
    a_pslot->chLevel = LevelCharacter(a_u32Level);
    SourceBaseName(a_szSource, a_pslot->szSource, sizeof(a_pslot->szSource));
    a_pslot->i32Line = a_iLine;

    const COsLogSettings* psettings = a_pimpl->m_psettings.load(std::memory_order_acquire);
    if (a_u32Level != OS_LOG_ERROR && !PassesWords(psettings, a_pslot->szSource))
    {
        return false;
    }
    if (a_pimpl->m_i32Debug.load(std::memory_order_relaxed) & OS_LOG_DEBUGBIT_FLUSH)
    {
        a_pimpl->m_i32Debug.fetch_and(~OS_LOG_DEBUGBIT_FLUSH);
        a_pimpl->m_i32FlushMode = 1;
    }
    OsTimeGetLocal(&a_pslot->timerecord, 0, &a_pslot->u64Micro);

    if (!a_pimpl->m_u8DirectorySeen.load(std::memory_order_acquire))
    {
        if (!DirectoryExists(psettings->szPath))
        {
            return false;
        }
        a_pimpl->m_u8DirectorySeen = 1;
    }
    if (a_pimpl->m_u8FirstLine.load(std::memory_order_relaxed) && a_pimpl->m_u8FirstLine.exchange(0))
    {
        ApplyDebugDirectory(a_pimpl, a_pslot->timerecord);
        psettings = a_pimpl->m_psettings.load(std::memory_order_acquire);
    }

    int iFd = OpenOrCreate(psettings->szPath);
    bool blNeutral = (a_pimpl->m_i32Debug.load(std::memory_order_relaxed) & OS_LOG_DEBUGBIT_NEUTRAL) != 0;
    if (blNeutral)
    {
        a_pslot->timerecord.u16Hour = 0;
        a_pslot->timerecord.u16Minute = 0;
        a_pslot->timerecord.u16Second = 0;
        a_pslot->timerecord.u16Millisecond = 0;
        a_pslot->u32LastError = 0;
    }
    uint8_t* pu8Status = a_pimpl->m_pu8Status.load(std::memory_order_relaxed);
    int iStatus = pu8Status ? std::atomic_ref<uint8_t>(*pu8Status).load(std::memory_order_relaxed) : 1;
    // "%05.5d %02.2d%02.2d..." of the line format: the precisions that the zero
    // flag makes redundant for these non-negative fields are left out.
    snprintf(a_pslot->szPrefix, sizeof(a_pslot->szPrefix), " %02d%02d%02d%03d%03d %-32.32s %5d %5d T%04llu S%d V%c ",
             a_pslot->timerecord.u16Hour, a_pslot->timerecord.u16Minute, a_pslot->timerecord.u16Second,
             a_pslot->timerecord.u16Millisecond, static_cast<int>(a_pslot->u64Micro), a_pslot->szSource,
             a_pslot->i32Line, static_cast<int>(a_pslot->u32LastError),
             static_cast<unsigned long long>(a_pslot->u64ThreadId.load(std::memory_order_relaxed)), iStatus,
             a_pslot->chLevel);
    va_list valistCopy;
    va_copy(valistCopy, a_valist);
    size_t sizetFormatted = FormatInSlot(a_pslot, a_szFormat, valistCopy);
    va_end(valistCopy);
    bool blFlushed = WriteLine(a_pimpl, a_pslot, iFd, a_u32Level, blNeutral, sizetFormatted, a_szFormat, a_valist);
    if (iFd != STDERR_FILENO)
    {
        close(iFd);
    }
    return blFlushed;
}
// A line that passed the level gate: slot, word filter, file and write, then
// the assertion steps. Kept out of line so that the gate stays small.
__attribute__((noinline)) void WriteCall(COsLogImpl* a_pimpl, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                                         const char* a_szFormat, va_list a_valist)
{
    COsPlatLastErrorKeeper keeper;
    COsLogSlot* pslot = ClaimSlot(a_pimpl);
    // A slot already busy means this thread is inside the writer (a helper of
    // the writer logged): the line is dropped instead of recursing. Acquire
    // order: a thread id can come back for a new thread, which then finds the
    // dead thread's slot as its own and must see that thread's last writes.
    bool blFlushed = false;
    if (pslot && !pslot->u8Busy.load(std::memory_order_acquire))
    {
        pslot->u8Busy.store(1, std::memory_order_relaxed);
        blFlushed =
            WriteThroughSlot(a_pimpl, pslot, a_szSource, a_iLine, a_u32Level, keeper.Saved(), a_szFormat, a_valist);
        pslot->u8Busy.store(0, std::memory_order_release);
    }
    if (a_u32Level == OS_LOG_WARNING)
    {
        AssertSteps(a_pimpl, a_szSource, a_iLine, a_szFormat, blFlushed);
    }
}

// The end of every assertion call, whether its line was written or dropped:
// under the assert mode, the source, line and format (not the message) go to
// the standard error stream, and the log file is flushed to disk.
void AssertSteps(COsLogImpl* a_pimpl, const char* a_szSource, int a_iLine, const char* a_szFormat, bool a_blFlushed)
{
    int32_t i32AssertMode = a_pimpl->m_i32AssertMode.load(std::memory_order_relaxed);
    if (!i32AssertMode)
    {
        return;
    }
    if (a_pimpl->m_i32Debug.load(std::memory_order_relaxed) && (i32AssertMode & 2))
    {
        fprintf(stderr, "<%s> <%d> <%s>\r\n", a_szSource ? a_szSource : "", a_iLine, a_szFormat);
        fflush(stderr);
    }
    if (!a_blFlushed)
    {
        FlushPath(a_pimpl->m_psettings.load(std::memory_order_acquire)->szPath);
    }
}
} // namespace

void COsLog::Vprintf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                     const char* a_szFormat, va_list a_valist)
{
    COsLogImpl* pimpl = a_poslog ? a_poslog->m_poslogimpl : nullptr;
    if (!Admitted(pimpl, a_szSource, a_iLine, a_u32Level, a_szFormat))
    {
        return;
    }
    WriteCall(pimpl, a_szSource, a_iLine, a_u32Level, a_szFormat, a_valist);
}

int32_t COsLog::GetDebug() const
{
    return m_poslogimpl ? m_poslogimpl->m_i32Debug.load(std::memory_order_relaxed) : 0;
}

void COsLog::SetDebug(int32_t a_i32Debug)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_i32Debug = a_i32Debug;
        m_poslogimpl->RefreshGate();
    }
}

int32_t COsLog::IsExtraTrace() const { return m_poslogimpl ? m_poslogimpl->m_i32ExtraTrace.load() : 0; }
int32_t COsLog::GetFlag100() const { return m_poslogimpl ? m_poslogimpl->m_i32Flag100.load() : 0; }
bool COsLog::IsVerbose() const { return m_poslogimpl && m_poslogimpl->m_u8Verbose.load(); }
bool COsLog::GetExtraFlag() const { return m_poslogimpl && m_poslogimpl->m_u8Extra.load(); }

void COsLog::SetExtraFlag(bool a_blExtra)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_u8Extra = a_blExtra ? 1 : 0;
    }
}

uint8_t COsLog::GetStatus() const
{
    if (!m_poslogimpl)
    {
        return 0;
    }
    uint8_t* pu8Status = m_poslogimpl->m_pu8Status.load();
    return pu8Status ? std::atomic_ref<uint8_t>(*pu8Status).load() : 1;
}

void COsLog::SetStatus(uint8_t a_u8Status)
{
    uint8_t* pu8Status = m_poslogimpl ? m_poslogimpl->m_pu8Status.load() : nullptr;
    if (pu8Status)
    {
        std::atomic_ref<uint8_t>(*pu8Status).store(a_u8Status);
    }
}

uint8_t COsLog::GetStatusSet() const
{
    uint8_t* pu8Status = m_poslogimpl ? m_poslogimpl->m_pu8Status.load() : nullptr;
    if (!pu8Status)
    {
        return 0;
    }
    uint8_t u8Status = std::atomic_ref<uint8_t>(*pu8Status).load();
    if (u8Status == 9)
    {
        return 0;
    }
    return u8Status ? u8Status : 1;
}

bool COsLog::IsFlushing() const { return m_poslogimpl && m_poslogimpl->m_i32FlushMode.load(); }

void COsLog::SetAssertMode(int32_t a_i32Mode)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_i32AssertMode = a_i32Mode;
    }
}

int32_t COsLog::SetOff(int32_t a_i32Off)
{
    if (!m_poslogimpl)
    {
        return 1;
    }
    int32_t i32Old = m_poslogimpl->m_i32Off.exchange(a_i32Off);
    m_poslogimpl->RefreshGate();
    return i32Old;
}

void COsLog::GetPath(char* a_szOut, size_t a_sizetOut) const
{
    if (m_poslogimpl && a_szOut && a_sizetOut)
    {
        CopyTruncated(a_szOut, a_sizetOut, m_poslogimpl->m_psettings.load()->szPath);
    }
}

EOSSTS COsLog::CopyPath(char* a_szOut, size_t a_sizetOut) const
{
    if (!m_poslogimpl)
    {
        return OS_STS_FAILURE;
    }
    const char* szPath = m_poslogimpl->m_psettings.load()->szPath;
    if (!a_szOut || !a_sizetOut || std::strlen(szPath) > a_sizetOut - 1)
    {
        return OS_STS_BADARGUMENT;
    }
    CopyTruncated(a_szOut, a_sizetOut, szPath);
    return OS_STS_SUCCESS;
}

void COsLog::Flush()
{
    if (m_poslogimpl)
    {
        FlushPath(m_poslogimpl->m_psettings.load()->szPath);
    }
}

int32_t COsLog::GetDebugDisplayLength() const
{
    if (!m_poslogimpl || !g_poscfg)
    {
        return 0;
    }
    return static_cast<int32_t>(g_poscfg->GetLong(OS_CFGSECTION_MAIN, OS_CFGKEY_DEBUGDISPLAYLENGTH));
}

void OsLogClearGlobal()
{
    g_poslog = nullptr;
}
