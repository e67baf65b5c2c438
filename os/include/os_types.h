// Basic types shared by every unit of the services layer: the status code that
// every operation returns and a few helpers for fixed-size text fields.
#pragma once

#include <cstddef>
#include <cstdint>

// The status every operation returns. Failures are returned, never thrown.
enum EOSSTS : int
{
    OS_STS_SUCCESS = 0,
    OS_STS_FAILURE = 1,            // general failure
    OS_STS_BUFFERTOOSMALL = 2,     // output buffer too small
    OS_STS_BADARGUMENT = 3,        // bad argument or object not open
    OS_STS_BUSY = 4,               // busy or lock not obtained (retry)
    OS_STS_TIMEOUT = 5,
    OS_STS_NOSUCHNODE = 6,         // no such node or nothing found
    OS_STS_DISCONNECTED = 7,       // disconnected or device off-line
    OS_STS_CANCELLED = 8,
    OS_STS_ALREADYHELD = 9,        // already held (a pause this object already holds)
    OS_STS_NODATA = 12,            // no data yet (retry later)
    OS_STS_PROCESSENDED = 13,      // the watched process or thread ended
    OS_STS_NOTFOUND = 14,          // not found, empty or full
    OS_STS_NOTOWNER = 16,          // not the owner of the device lock
    OS_STS_UPDATE = 17,            // settings changed
    OS_STS_FILENOTFOUND = 257,     // file or named object not found, or no more entries
    OS_STS_ACCESSDENIED = 258,
    OS_STS_CANNOTCREATE = 259,
    OS_STS_SHARINGVIOLATION = 260,
    OS_STS_ALREADYEXISTS = 261,
    OS_STS_LOGDIRNOTCREATED = 262, // log directory not yet created
};

// Paths are UTF-8 texts of at most this many bytes, terminator included.
constexpr size_t OS_PATH_SIZE = 512;

// Size of a fixed text field, for bounded copies into members.
template <size_t N>
constexpr size_t OsSizeOf(const char (&)[N])
{
    return N;
}
