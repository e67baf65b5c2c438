// The process-wide line log. Every part of the system writes through
// COsLog::Printf with its source unit name and line, a level and a printf
// format; each call becomes at most one line of the log file, which is opened,
// appended and closed for every line.
#pragma once

#include "os_types.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>

// Levels of a log line (the level character in brackets).
enum eoslogflag : uint32_t
{
    OS_LOG_ERROR = 1,        // "E"
    OS_LOG_DEBUG2 = 2,       // "."
    OS_LOG_DEBUG = 4,        // "."
    OS_LOG_WIRE = 8,         // "." wire and data trace
    OS_LOG_EXTRA = 32,       // "." extra trace, written only under debug bit 0x400
    OS_LOG_WARNING = 64,     // "A" warning or assertion
    OS_LOG_PROTOCOL = 128,   // "P" protocol marker ("###" lines)
    OS_LOG_MEM = 256,        // "." ordinary memory trace
    OS_LOG_MEMVIRTUAL = 4352, // "." page-granular memory trace (0x1100)
    OS_LOG_MEMDSMALLOC = 0x8100,
    OS_LOG_MEMDSMFREE = 0x8200,
};

class COsLogImpl;

class COsLog
{
public:
    COsLog(const char* a_szName, const char* a_szPath, int32_t a_i32Debug, const char* a_szFilter);
    ~COsLog();
    COsLog(const COsLog&) = delete;
    COsLog& operator=(const COsLog&) = delete;

    // Writes at most one line; a null log stays silent. Never changes the
    // calling thread's last error.
    static void Printf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                       const char* a_szFormat, ...) __attribute__((format(printf, 5, 6)));
    static void Vprintf(COsLog* a_poslog, const char* a_szSource, int a_iLine, uint32_t a_u32Level,
                        const char* a_szFormat, va_list a_valist);

    // Reconfigures a running log (path, debug word, filter, status byte).
    void Start(const char* a_szPath, int32_t a_i32Debug, const char* a_szFilter, uint8_t* a_pu8Status);

    int32_t GetDebug() const;
    void SetDebug(int32_t a_i32Debug);
    int32_t IsExtraTrace() const;
    int32_t GetFlag100() const;
    bool IsVerbose() const;
    bool GetExtraFlag() const;
    void SetExtraFlag(bool a_blExtra);
    uint8_t GetStatus() const;
    void SetStatus(uint8_t a_u8Status);
    uint8_t GetStatusSet() const;
    bool IsFlushing() const;
    void SetAssertMode(int32_t a_i32Mode);
    int32_t SetOff(int32_t a_i32Off);
    void GetPath(char* a_szOut, size_t a_sizetOut) const;
    EOSSTS CopyPath(char* a_szOut, size_t a_sizetOut) const;
    void Flush();
    int32_t GetDebugDisplayLength() const;

    COsLogImpl* m_poslogimpl;
};

// The process-wide log pointer. Threads read it while OsServicesStop may
// clear it (a thread that a stop gave up on keeps running), so every read and
// write is atomic; otherwise it is used as a plain pointer.
class COsLogPointer
{
public:
    constexpr COsLogPointer() = default;
    COsLogPointer(const COsLogPointer&) = delete;
    COsLogPointer& operator=(const COsLogPointer&) = delete;

    COsLogPointer& operator=(COsLog* a_poslog)
    {
        m_poslog.store(a_poslog, std::memory_order_release);
        return *this;
    }
    operator COsLog*() const { return m_poslog.load(std::memory_order_acquire); }
    COsLog* operator->() const { return m_poslog.load(std::memory_order_acquire); }

private:
    std::atomic<COsLog*> m_poslog{nullptr};
};

// The process-wide log; null before OsServicesStart and after OsServicesStop.
extern COsLogPointer g_poslog;

// Clears the process-wide log pointer without destroying the object.
void OsLogClearGlobal();

// Debug-word bits that callers and tests name.
enum : int32_t
{
    OS_LOG_DEBUGBIT_FLUSH = 0x4,      // flush every line to disk
    OS_LOG_DEBUGBIT_WIREONLY = 0x10,  // of the debug levels only level 8
    OS_LOG_DEBUGBIT_NEUTRAL = 0x20,   // counter, time and last error print as 0
    OS_LOG_DEBUGBIT_MEMONLY = 0x40,   // of the debug levels only the memory traces
    OS_LOG_DEBUGBIT_HEAPCHECK = 0x200, // the tracker checks itself around every call
    OS_LOG_DEBUGBIT_EXTRA = 0x400,    // level 32 is written
    OS_LOG_DEBUGBIT_RESTRICT = 0x800, // only levels 1, 64 and 128 (and 32 under 0x400)
};

// Size of the current thread's stack, for the stop trace.
uint64_t OsLogStackSize();

// Logs the process memory figures at debug level.
void OsLogProcessMemory();

// The log's own bounded formatting, used only for the start header.
int LogSStrPrintf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
    __attribute__((format(printf, 3, 4)));
int LogSStrCatf(char* a_szBuffer, size_t a_sizetBuffer, const char* a_szFormat, ...)
    __attribute__((format(printf, 3, 4)));

// True while the process-wide log exists with a nonzero debug word: callers
// test it before lines of levels 2, 4, 8, 128 and the memory traces.
inline bool OsLogIsDebug()
{
    COsLog* poslog = g_poslog;
    return poslog && poslog->GetDebug() != 0;
}

// One log line from the calling source position through the process-wide log.
#define OS_LOG(level, ...) COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, (level), __VA_ARGS__)

// The same, only while debug logging is on.
#define OS_LOG_DBG(level, ...)                                                                   \
    do                                                                                           \
    {                                                                                            \
        if (OsLogIsDebug())                                                                      \
        {                                                                                        \
            COsLog::Printf(g_poslog, __FILE_NAME__, __LINE__, (level), __VA_ARGS__);             \
        }                                                                                        \
    } while (0)
