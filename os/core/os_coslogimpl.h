// Implementation of the log, shared by the writer (os_coslog.cpp) and the
// start header (os_coslogheader.cpp).
#pragma once

#include "os_coslog.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "os_platpages.h"

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int OS_LOG_SLOTS = 64;
constexpr size_t OS_LOG_LINEBUFFER = 1048576;
constexpr size_t OS_LOG_PREFIXSIZE = 4096;
constexpr size_t OS_LOG_FILTERSIZE = 128;
constexpr int OS_LOG_FILTERWORDS = 32; // the table's end included, so at most 31 words
constexpr size_t OS_LOG_SLOTLINE = 4096;  // a thread's own line buffer
constexpr size_t OS_LOG_COUNTERROOM = 16; // room for the line counter in front of the prefix

// Path and filter of the log. A running log never edits a published copy:
// COsLog::Start and the debug-folder step build a new one and publish it, so
// that writers read path and words without a lock. Old copies stay until the
// log goes away (a log is reconfigured a handful of times in its life).
struct COsLogSettings
{
    char szPath[OS_PATH_SIZE];
    char szWords[OS_LOG_FILTERSIZE];   // the words, split in place
    char szDisplay[OS_LOG_FILTERSIZE]; // the filter as given, for the start header
    const char* apszWord[OS_LOG_FILTERWORDS];
    COsLogSettings* psettingsOlder;
};

// Per-thread state, made when a thread writes its first line. Only the owning
// thread touches it, except the thread id, which other threads read when they
// look for their own slot or a free one. The owner clears the busy flag with
// release order after every line, and a thread that takes over the slot of a
// dead owner reads it with acquire order first, so everything the old owner
// wrote into the slot happens before the new owner's writes.
struct COsLogSlot
{
    std::atomic<uint64_t> u64ThreadId{0};
    uint32_t u32LastError;
    int32_t i32Line;
    std::atomic<uint8_t> u8Busy{0};
    char chLevel;
    OsTimeRecord timerecord;
    uint64_t u64Micro;
    char szSource[OS_PATH_SIZE];
    // The prefix after the line counter (" hhmmss... V. "), for the line and the start header.
    char szPrefix[OS_LOG_PREFIXSIZE];
    // The line as formatted outside the write lock: room for the counter,
    // then prefix, message and line end. A longer line takes the shared buffer.
    char achLine[OS_LOG_SLOTLINE];
};

// The bit of a level in the level gate: the levels 1 to 256 that are single
// bits stand for themselves; the other memory traces share 0x200 and every
// other level 0x400.
inline uint32_t OsLogLevelBit(uint32_t a_u32Level)
{
    if (a_u32Level && a_u32Level <= OS_LOG_MEM && (a_u32Level & (a_u32Level - 1)) == 0)
    {
        return a_u32Level;
    }
    bool blMemory = a_u32Level == OS_LOG_MEMVIRTUAL || a_u32Level == OS_LOG_MEMDSMALLOC || a_u32Level == OS_LOG_MEMDSMFREE;
    return blMemory ? 0x200u : 0x400u;
}

// Lock order: the write lock may be taken while holding nothing; the slot
// lock and the gate mutex are leaves (nothing is taken while holding them).
class COsLogImpl
{
public:
    // The level filter folded into one word (a bit per level class, see
    // OsLogLevelBit), so that a dropped line costs one load and one test.
    // Rebuilt under m_mutexGate from the words it depends on whenever one of
    // them changes: logging off, debug word, restrict and extra-trace switches.
    std::atomic<uint32_t> m_u32Gate{0};
    OsSpinWord m_u32SlotLock{0}; // guards the claim of thread slots
    // Guards the line counter, the shared line buffer, the file write of
    // every line and header line, and the publication of new settings. A
    // yielding spin lock, not a std::mutex: what it guards is one write(2)
    // of an already formatted line, and from 8 threads a std::mutex spent
    // that time in futex sleeps and wakes (2.5 per line, 2.5 times slower).
    struct WriteLock
    {
        OsSpinWord m_u32Word{0};
        void lock() { OsSpinLock(&m_u32Word); }
        void unlock() { OsSpinUnlock(&m_u32Word); }
    } m_lockWrite;
    std::mutex m_mutexGate;
    std::atomic<int32_t> m_i32Debug{0};
    std::atomic<uint8_t*> m_pu8Status{nullptr};
    std::atomic<int32_t> m_i32AssertMode{3};
    std::atomic<uint8_t> m_u8FirstLine{1};
    std::atomic<COsLogSettings*> m_psettings{nullptr};
    int32_t m_i32GivenDebug = 0;
    std::atomic<int32_t> m_i32Flag100{0};
    char m_szName[64] = {};
    std::atomic<uint8_t> m_u8Verbose{0};
    std::atomic<uint8_t> m_u8Extra{0};
    std::atomic<int32_t> m_i32Bit2{0};
    std::atomic<int32_t> m_i32HeaderPending{0};
    int32_t m_i32LineCounter = -1; // under the write lock
    std::atomic<int32_t> m_i32FlushMode{0};
    std::atomic<int32_t> m_i32Off{0};
    std::atomic<int32_t> m_i32ExtraTrace{0};
    std::atomic<uint8_t> m_u8DirectorySeen{0};
    std::atomic<uint8_t> m_u8Restrict{0};
    // Thread slots, made on first use (null until then) and freed with the log.
    std::atomic<COsLogSlot*> m_apslot[OS_LOG_SLOTS] = {};
    uint8_t m_u8OwnStatus = 9;
    // The line buffer lives with the log so that two logs in one process never
    // share it: zero pages, touched only as far as lines reach. Used under the
    // write lock for the start header and for lines too long for their slot.
    char* m_achLine = static_cast<char*>(OsPlatPagesAllocSparse(OS_LOG_LINEBUFFER));

    COsLogImpl() = default;
    ~COsLogImpl();
    COsLogImpl(const COsLogImpl&) = delete;
    COsLogImpl& operator=(const COsLogImpl&) = delete;

    // Publishes settings built by the caller (under the write lock).
    void Publish(COsLogSettings* a_psettings);
    // A copy of the current settings to change and publish; null when out of memory.
    COsLogSettings* CopySettings() const;
    // Rebuilds the level gate after a word it depends on changed.
    void RefreshGate();
    bool Passes(uint32_t a_u32Level) const
    {
        return (m_u32Gate.load(std::memory_order_relaxed) & OsLogLevelBit(a_u32Level)) != 0;
    }

    // Writes one text of the given length to the open file, whole.
    static void WriteAll(int a_iFd, const char* a_pch, size_t a_sizet);

    // Writes the start header through the slot (under the write lock),
    // counting its lines on the line counter.
    void WriteHeader(const COsLogSlot* a_pslot, int a_iFd, bool a_blNeutral);
};

// Writes the line counter as "%05d" does into the bytes that end before
// a_pchEnd (at most 11 of them) and returns how many it wrote.
size_t OsLogPutCounter(char* a_pchEnd, int32_t a_i32Counter);

// Splits the words text in place at blanks (and tabs) into the table, which
// ends with a null entry; words beyond the table's room are ignored.
void OsLogSplitWords(char* a_szWords, const char** a_apszWord);
