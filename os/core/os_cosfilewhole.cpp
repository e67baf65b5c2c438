// Reading and replacing a whole file under the lock on its byte 0: the
// protocol that keeps the readers and writers of shared list, marker and text
// files in different processes apart.
#include "os_cosfile.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_platerror.h"

#include <cstring>
#include <memory>

namespace
{
void LogQuietable(bool a_blQuiet, const char* a_szFormat, const char* a_szFilename)
{
    if (a_blQuiet)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, a_szFormat, a_szFilename);
    }
    else
    {
        OS_LOG(OS_LOG_ERROR, a_szFormat, a_szFilename);
    }
}

// Takes the byte-0 lock unless the time-out is negative: 0, 5 on time-out, else the failure.
EOSSTS LockWholeFile(COsFile& a_osfile, const char* a_szFilename, int32_t a_i32TimeoutMs, bool* a_pblLocked)
{
    *a_pblLocked = false;
    if (a_i32TimeoutMs < 0)
    {
        return OS_STS_SUCCESS;
    }
    EOSSTS eossts = a_osfile.Lock(0, 1, a_i32TimeoutMs, a_szFilename, true);
    if (eossts == OS_STS_BUSY)
    {
        OS_LOG_DBG(OS_LOG_DEBUG, "Lock timeout...<%s>", a_szFilename);
        return OS_STS_TIMEOUT;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OS_LOG(OS_LOG_ERROR, "Lock failed...<%s> %d", a_szFilename, static_cast<int>(eossts));
        return eossts;
    }
    *a_pblLocked = true;
    return OS_STS_SUCCESS;
}

// Opens the file with read and write sharing and takes the byte-0 lock:
// 0, 1 when it cannot be opened, 5 on a lock time-out, else the lock failure.
EOSSTS OpenAndLock(COsFile& a_osfile, const char* a_szFilename, eosfileopen a_eosfileopen,
                   eosfileaccess a_eosfileaccess, bool a_blQuiet, int32_t a_i32TimeoutMs, bool* a_pblLocked)
{
    *a_pblLocked = false;
    if (a_osfile.Open(a_szFilename, a_eosfileopen, a_eosfileaccess, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    {
        LogQuietable(a_blQuiet, "Open failed...<%s>", a_szFilename);
        OsPlatSetLastError(0);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = LockWholeFile(a_osfile, a_szFilename, a_i32TimeoutMs, a_pblLocked);
    if (eossts != OS_STS_SUCCESS)
    {
        OsPlatSetLastError(0);
    }
    return eossts;
}

// Releases the byte-0 lock and the file; a failure already reported leaves no last error behind.
EOSSTS UnlockAndClose(COsFile& a_osfile, bool a_blLocked, EOSSTS a_eossts)
{
    if (a_blLocked)
    {
        a_osfile.Unlock(0, 1);
    }
    a_osfile.Close();
    if (a_eossts != OS_STS_SUCCESS)
    {
        OsPlatSetLastError(0);
    }
    return a_eossts;
}

// Reads up to a_u64Bytes, looping on short reads; the count read (stops at end of file).
EOSSTS ReadFully(COsFile& a_osfile, char* a_pchBuffer, uint64_t a_u64Bytes, uint64_t* a_pu64Read)
{
    *a_pu64Read = 0;
    while (*a_pu64Read < a_u64Bytes)
    {
        uint64_t u64Chunk = a_u64Bytes - *a_pu64Read;
        uint32_t u32Read = 0;
        if (a_osfile.Read(a_pchBuffer + *a_pu64Read, u64Chunk > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(u64Chunk),
                          &u32Read) != OS_STS_SUCCESS)
        {
            return OS_STS_FAILURE;
        }
        if (u32Read == 0)
        {
            break;
        }
        *a_pu64Read += u32Read;
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS OsLogReadFile(const char* a_szFilename, void* a_pvDestination, bool a_blQuiet, size_t a_sizetBuffer,
                     size_t* a_psizetRead, int32_t a_i32TimeoutMs)
{
    if (!a_szFilename || !a_pvDestination)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "OsLogReadFile(%s)", a_szFilename);
    char** ppchAllocated = a_sizetBuffer ? nullptr : static_cast<char**>(a_pvDestination);
    char* pchBuffer = a_sizetBuffer ? static_cast<char*>(a_pvDestination) : nullptr;
    if (pchBuffer)
    {
        std::memset(pchBuffer, 0, a_sizetBuffer);
    }
    else
    {
        *ppchAllocated = nullptr;
    }
    if (a_psizetRead)
    {
        *a_psizetRead = 0;
    }
    auto posfile = std::make_unique<COsFile>();
    bool blLocked = false;
    EOSSTS eossts = OpenAndLock(*posfile, a_szFilename, OS_FILEOPEN_EXISTING, OS_FILEACCESS_READ, a_blQuiet, a_i32TimeoutMs, &blLocked);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    uint64_t u64Size = 0;
    if (posfile->Size64(&u64Size) != OS_STS_SUCCESS)
    {
        LogQuietable(a_blQuiet, "Size failed...<%s>", a_szFilename);
        eossts = OS_STS_FAILURE;
    }
    else if (ppchAllocated)
    {
        // A new block of size + 1, so that the text is always terminated.
        char* pchBlock = static_cast<char*>(OS_MEM_ALLOC(u64Size + 1));
        uint64_t u64Read = 0;
        if (!pchBlock)
        {
            OS_LOG(OS_LOG_ERROR, "OsMemAlloc failed...");
            eossts = OS_STS_FAILURE;
        }
        else if (ReadFully(*posfile, pchBlock, u64Size, &u64Read) != OS_STS_SUCCESS)
        {
            LogQuietable(a_blQuiet, "Read failed...<%s>", a_szFilename);
            OS_MEM_FREE(pchBlock);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            *ppchAllocated = pchBlock;
            if (a_psizetRead)
            {
                *a_psizetRead = static_cast<size_t>(u64Read);
            }
        }
    }
    else
    {
        // Never beyond the caller's buffer: at most size - 1 bytes and a zero.
        uint64_t u64Room = a_sizetBuffer - 1;
        uint64_t u64Read = 0;
        if (ReadFully(*posfile, pchBuffer, u64Size < u64Room ? u64Size : u64Room, &u64Read) != OS_STS_SUCCESS)
        {
            LogQuietable(a_blQuiet, "Read failed...<%s>", a_szFilename);
            std::memset(pchBuffer, 0, a_sizetBuffer);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            pchBuffer[u64Read] = 0;
            if (a_psizetRead)
            {
                *a_psizetRead = static_cast<size_t>(u64Read);
            }
            if (u64Size > u64Room)
            {
                OS_LOG(OS_LOG_WARNING, "buffer too small...%zu <%s>", a_sizetBuffer, a_szFilename);
                eossts = OS_STS_BUFFERTOOSMALL;
            }
        }
    }
    return UnlockAndClose(*posfile, blLocked, eossts);
}

EOSSTS OsLogWriteFile(const char* a_szFilename, const char* a_szText, bool a_blQuiet, bool a_blFlush,
                      int32_t a_i32TimeoutMs)
{
    if (!a_szFilename || !a_szText)
    {
        OS_LOG(OS_LOG_ERROR, "null argument...");
        return OS_STS_FAILURE;
    }
    OS_LOG_DBG(OS_LOG_DEBUG, "OsLogWriteFile(%s)", a_szFilename);
    auto posfile = std::make_unique<COsFile>();
    bool blLocked = false;
    EOSSTS eossts = OpenAndLock(*posfile, a_szFilename, OS_FILEOPEN_ALWAYS, OS_FILEACCESS_WRITE, a_blQuiet, a_i32TimeoutMs, &blLocked);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    // Truncate only under the lock, so that readers never see a half-truncated file.
    if (posfile->SetFilePointer64(OS_FILEPOINTER_BEGIN, 0) != OS_STS_SUCCESS ||
        posfile->SetEndOfFile() != OS_STS_SUCCESS)
    {
        LogQuietable(a_blQuiet, "Write failed...<%s>", a_szFilename);
        eossts = OS_STS_FAILURE;
    }
    size_t sizetText = std::strlen(a_szText);
    size_t sizetDone = 0;
    while (eossts == OS_STS_SUCCESS && sizetDone < sizetText)
    {
        // Every byte must reach the file: a short write is retried, a write of nothing fails.
        size_t sizetChunk = sizetText - sizetDone;
        uint32_t u32Written = 0;
        if (posfile->Write(a_szText + sizetDone, sizetChunk > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(sizetChunk),
                           &u32Written) != OS_STS_SUCCESS ||
            u32Written == 0)
        {
            LogQuietable(a_blQuiet, "Write failed...<%s>", a_szFilename);
            eossts = OS_STS_FAILURE;
            break;
        }
        sizetDone += u32Written;
    }
    if (eossts == OS_STS_SUCCESS && a_blFlush && posfile->Flush() != OS_STS_SUCCESS)
    {
        LogQuietable(a_blQuiet, "Write failed...<%s>", a_szFilename);
        eossts = OS_STS_FAILURE;
    }
    return UnlockAndClose(*posfile, blLocked, eossts);
}
