// The thread's "last system error": a thread-local value that every log line
// prints and that several operations clear or restore. It holds Windows-style
// error numbers so that the services compare against one vocabulary; Linux
// calls set it from errno through OsPlatSetLastErrorFromErrno.
#pragma once

#include <cstdint>

// Error numbers the services compare against.
enum : uint32_t
{
    OS_PLAT_ERROR_SUCCESS = 0,
    OS_PLAT_ERROR_INVALID_FUNCTION = 1,
    OS_PLAT_ERROR_FILE_NOT_FOUND = 2,
    OS_PLAT_ERROR_PATH_NOT_FOUND = 3,
    OS_PLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
    OS_PLAT_ERROR_ACCESS_DENIED = 5,
    OS_PLAT_ERROR_INVALID_HANDLE = 6,
    OS_PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
    OS_PLAT_ERROR_NOT_READY = 21,
    OS_PLAT_ERROR_GEN_FAILURE = 31,
    OS_PLAT_ERROR_NO_MORE_FILES = 18,
    OS_PLAT_ERROR_WRITE_PROTECT = 19,
    OS_PLAT_ERROR_SHARING_VIOLATION = 32,
    OS_PLAT_ERROR_LOCK_VIOLATION = 33,
    OS_PLAT_ERROR_HANDLE_EOF = 38,
    OS_PLAT_ERROR_NOT_SUPPORTED = 50,
    OS_PLAT_ERROR_FILE_EXISTS = 80,
    OS_PLAT_ERROR_INVALID_PARAMETER = 87,
    OS_PLAT_ERROR_BROKEN_PIPE = 109,
    OS_PLAT_ERROR_DISK_FULL = 112,
    OS_PLAT_ERROR_SEM_TIMEOUT = 121,
    OS_PLAT_ERROR_INSUFFICIENT_BUFFER = 122,
    OS_PLAT_ERROR_DIR_NOT_EMPTY = 145,
    OS_PLAT_ERROR_BUSY = 170,
    OS_PLAT_ERROR_ENVVAR_NOT_FOUND = 203,
    OS_PLAT_ERROR_ALREADY_EXISTS = 183,
    OS_PLAT_ERROR_FILENAME_EXCED_RANGE = 206,
    OS_PLAT_ERROR_NO_DATA = 232,
    OS_PLAT_ERROR_WAIT_TIMEOUT = 258,
    OS_PLAT_ERROR_NOT_A_REPARSE_POINT = 4390,
    OS_PLAT_ERROR_CANT_RESOLVE_FILENAME = 1921,
    OS_PLAT_ERROR_TIMEOUT = 1460,
    OS_PLAT_ERROR_CONNECTION_REFUSED = 1225,
    OS_PLAT_ERROR_INTERRUPTED = 1223, // operation cancelled
    OS_PLAT_ERROR_IO_PENDING = 997,
    OS_PLAT_ERROR_OPERATION_ABORTED = 995,
    OS_PLAT_ERROR_DEVICE_NOT_CONNECTED = 1167,
    OS_PLAT_ERROR_NO_SYSTEM_RESOURCES = 1450,
};

// errno values with no counterpart above are kept as this flag plus errno.
constexpr uint32_t OS_PLAT_ERROR_ERRNO_FLAG = 0x20000000u;

uint32_t OsPlatGetLastError();
void OsPlatSetLastError(uint32_t a_u32Error);

// Maps an errno value to the error vocabulary above.
uint32_t OsPlatErrorFromErrno(int a_iErrno);

// Sets the thread's last error from errno (the value of errno, by default).
void OsPlatSetLastErrorFromErrno(int a_iErrno);
void OsPlatSetLastErrorFromErrno();

// Keeps the thread's last error across a scope (the log never changes it).
class COsPlatLastErrorKeeper
{
public:
    COsPlatLastErrorKeeper() : m_u32Error(OsPlatGetLastError()) {}
    ~COsPlatLastErrorKeeper() { OsPlatSetLastError(m_u32Error); }
    uint32_t Saved() const { return m_u32Error; }
    COsPlatLastErrorKeeper(const COsPlatLastErrorKeeper&) = delete;
    COsPlatLastErrorKeeper& operator=(const COsPlatLastErrorKeeper&) = delete;

private:
    uint32_t m_u32Error;
};
