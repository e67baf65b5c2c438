// First form of the log: the exact line format, written by open/append/close,
// levels 1 and 64 always and the others while the debug word is nonzero.
#include "os_coslog.h"

#include "os_platerror.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

COsLog* g_poslog = nullptr;

class COsLogImpl
{
public:
    std::mutex m_mutexWrite;
    std::atomic<int32_t> m_i32Debug{0};
    std::atomic<int32_t> m_i32Off{0};
    std::atomic<int32_t> m_i32LineCounter{-1};
    uint8_t m_u8OwnStatus = 9;
    uint8_t* m_pu8Status = nullptr;
    char m_szName[64] = {};
    char m_szPath[OS_PATH_SIZE] = {};
    char m_szFilter[128] = {};
};

namespace
{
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

// "os_cosfile.cpp" or "/x/OS_CosFile.cpp" -> "os_cosfile"
std::string SourceBaseName(const char* a_szSource)
{
    if (!a_szSource)
    {
        return std::string();
    }
    const char* szBase = a_szSource;
    for (const char* sz = a_szSource; *sz; ++sz)
    {
        if (*sz == '/' || *sz == '\\')
        {
            szBase = sz + 1;
        }
    }
    std::string str(szBase);
    size_t sizetDot = str.rfind('.');
    if (sizetDot != std::string::npos && sizetDot > 0)
    {
        str.resize(sizetDot);
    }
    for (char& ch : str)
    {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return str;
}

bool DirectoryOfExists(const char* a_szPath)
{
    std::string strDir(a_szPath);
    size_t sizetSlash = strDir.find_last_of('/');
    if (sizetSlash == std::string::npos)
    {
        return true;
    }
    strDir.resize(sizetSlash == 0 ? 1 : sizetSlash);
    struct stat st;
    return stat(strDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CopyBounded(char* a_szOut, size_t a_sizetOut, const char* a_szIn)
{
    if (!a_szOut || !a_sizetOut)
    {
        return;
    }
    size_t sizet = a_szIn ? std::strlen(a_szIn) : 0;
    if (sizet >= a_sizetOut)
    {
        sizet = a_sizetOut - 1;
    }
    if (sizet)
    {
        std::memcpy(a_szOut, a_szIn, sizet);
    }
    a_szOut[sizet] = 0;
}
} // namespace

COsLog::COsLog(const char* a_szName, const char* a_szPath, int32_t a_i32Debug, const char* a_szFilter)
    : m_poslogimpl(new (std::nothrow) COsLogImpl)
{
    if (!m_poslogimpl)
    {
        return;
    }
    m_poslogimpl->m_pu8Status = &m_poslogimpl->m_u8OwnStatus;
    CopyBounded(m_poslogimpl->m_szName, sizeof(m_poslogimpl->m_szName), a_szName);
    Start(a_szPath, a_i32Debug, a_szFilter, nullptr);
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
    if (!m_poslogimpl)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_poslogimpl->m_mutexWrite);
    CopyBounded(m_poslogimpl->m_szPath, sizeof(m_poslogimpl->m_szPath), a_szPath);
    CopyBounded(m_poslogimpl->m_szFilter, sizeof(m_poslogimpl->m_szFilter), a_szFilter);
    m_poslogimpl->m_i32Debug = a_i32Debug;
    if (a_pu8Status)
    {
        m_poslogimpl->m_pu8Status = a_pu8Status;
    }
}

void COsLog::Printf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                    const char* a_szFormat, ...)
{
    va_list valist;
    va_start(valist, a_szFormat);
    Vprintf(a_poslog, a_szSource, a_iLine, a_u32Level, a_szFormat, valist);
    va_end(valist);
}

void COsLog::Vprintf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                     const char* a_szFormat, va_list a_valist)
{
    if (!a_poslog || !a_poslog->m_poslogimpl || !a_szFormat)
    {
        return;
    }
    COsPlatLastErrorKeeper keeper;
    COsLogImpl* pimpl = a_poslog->m_poslogimpl;
    if (pimpl->m_i32Off || !pimpl->m_szPath[0])
    {
        return;
    }
    if (a_u32Level != OS_LOG_ERROR && a_u32Level != OS_LOG_WARNING && pimpl->m_i32Debug == 0)
    {
        return;
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmLocal;
    localtime_r(&tv.tv_sec, &tmLocal);
    char szMessage[8192];
    vsnprintf(szMessage, sizeof(szMessage), a_szFormat, a_valist);
    std::string strSource = SourceBaseName(a_szSource);

    std::lock_guard<std::mutex> lock(pimpl->m_mutexWrite);
    if (!DirectoryOfExists(pimpl->m_szPath))
    {
        return;
    }
    int32_t i32Line = ++pimpl->m_i32LineCounter;
    // "%05.5d %02.2d..." of the line format, written without the precision
    // that the zero flag makes redundant for these non-negative fields.
    char szPrefix[512];
    snprintf(szPrefix, sizeof(szPrefix), "%05d %02d%02d%02d%03d%03d %-32.32s %5d %5d T%04llu S%d V%c ",
             i32Line, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, static_cast<int>(tv.tv_usec / 1000),
             static_cast<int>(tv.tv_usec % 1000), strSource.c_str(), a_iLine, static_cast<int>(keeper.Saved()),
             static_cast<unsigned long long>(syscall(SYS_gettid)),
             pimpl->m_pu8Status ? static_cast<int>(*pimpl->m_pu8Status) : 1, LevelCharacter(a_u32Level));
    std::string strLine = std::string(szPrefix) + szMessage + "\r\n";
    int iFd = open(pimpl->m_szPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (iFd < 0)
    {
        return;
    }
    ssize_t ssWritten = write(iFd, strLine.data(), strLine.size());
    (void)ssWritten;
    close(iFd);
}

int32_t COsLog::GetDebug() const { return m_poslogimpl ? m_poslogimpl->m_i32Debug.load() : 0; }
void COsLog::SetDebug(int32_t a_i32Debug)
{
    if (m_poslogimpl)
    {
        m_poslogimpl->m_i32Debug = a_i32Debug;
    }
}
int32_t COsLog::IsExtraTrace() const { return 0; }
int32_t COsLog::GetFlag100() const { return 0; }
bool COsLog::IsVerbose() const { return false; }
bool COsLog::GetExtraFlag() const { return false; }
void COsLog::SetExtraFlag(bool) {}
uint8_t COsLog::GetStatus() const
{
    if (!m_poslogimpl)
    {
        return 0;
    }
    return m_poslogimpl->m_pu8Status ? *m_poslogimpl->m_pu8Status : 1;
}
void COsLog::SetStatus(uint8_t a_u8Status)
{
    if (m_poslogimpl && m_poslogimpl->m_pu8Status)
    {
        *m_poslogimpl->m_pu8Status = a_u8Status;
    }
}
uint8_t COsLog::GetStatusSet() const
{
    if (!m_poslogimpl || !m_poslogimpl->m_pu8Status || *m_poslogimpl->m_pu8Status == 9)
    {
        return 0;
    }
    return *m_poslogimpl->m_pu8Status ? *m_poslogimpl->m_pu8Status : 1;
}
bool COsLog::IsFlushing() const { return false; }
void COsLog::SetAssertMode(int32_t) {}
int32_t COsLog::SetOff(int32_t a_i32Off)
{
    if (!m_poslogimpl)
    {
        return 1;
    }
    return m_poslogimpl->m_i32Off.exchange(a_i32Off);
}
void COsLog::GetPath(char* a_szOut, size_t a_sizetOut) const
{
    if (m_poslogimpl && a_szOut)
    {
        CopyBounded(a_szOut, a_sizetOut, m_poslogimpl->m_szPath);
    }
}
EOSSTS COsLog::CopyPath(char* a_szOut, size_t a_sizetOut) const
{
    if (!m_poslogimpl)
    {
        return OS_STS_FAILURE;
    }
    if (!a_szOut || !a_sizetOut || std::strlen(m_poslogimpl->m_szPath) > a_sizetOut - 1)
    {
        return OS_STS_BADARGUMENT;
    }
    CopyBounded(a_szOut, a_sizetOut, m_poslogimpl->m_szPath);
    return OS_STS_SUCCESS;
}
void COsLog::Flush() {}
int32_t COsLog::GetDebugDisplayLength() const { return 0; }

void OsLogClearGlobal()
{
    g_poslog = nullptr;
}

uint64_t OsLogStackSize()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
    {
        return 0;
    }
    size_t sizetStack = 0;
    pthread_attr_getstacksize(&attr, &sizetStack);
    pthread_attr_destroy(&attr);
    return sizetStack;
}

void OsLogProcessMemory() {}

int LogSStrPrintf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
{
    if (!a_szBuffer || !a_sizetBuffer || !a_szFormat)
    {
        return -1;
    }
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = vsnprintf(a_szBuffer, a_sizetBuffer, a_szFormat, valist);
    va_end(valist);
    return (iLength < 0 || static_cast<size_t>(iLength) >= a_sizetBuffer) ? -1 : iLength;
}

int LogSStrCatf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
{
    if (!a_szBuffer || !a_sizetBuffer || !a_szFormat)
    {
        return -1;
    }
    size_t sizetUsed = std::strlen(a_szBuffer);
    va_list valist;
    va_start(valist, a_szFormat);
    int iLength = vsnprintf(a_szBuffer + sizetUsed, a_sizetBuffer - sizetUsed, a_szFormat, valist);
    va_end(valist);
    return (iLength < 0 || sizetUsed + static_cast<size_t>(iLength) >= a_sizetBuffer) ? -1
                                                                                       : static_cast<int>(sizetUsed) + iLength;
}
