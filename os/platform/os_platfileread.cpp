/*
 * Drains a descriptor into a string, or scatters fixed-size records into a caller's buffer with
 * preadv. The record reader works in batches limited by IOV_MAX and counts only wanted bytes,
 * leaving the skipped part of each record out of its result.
 */
#include "os_platfileread.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

bool OsPlatReadToEnd(int a_iFd, std::string* a_pstr, size_t a_sizetMax)
{
    char ach[4096];
    for (;;)
    {
        ssize_t sszRead = read(a_iFd, ach, sizeof(ach));
        if (sszRead < 0 && errno == EINTR)
        {
            continue;
        }
        if (sszRead <= 0)
        {
            return true;
        }
        a_pstr->append(ach, static_cast<size_t>(sszRead));
        // Checked after the append, so the string can end up to 4096 bytes over the limit. Text
        // already in it beforehand counts too.
        if (a_pstr->size() > a_sizetMax)
        {
            return false;
        }
    }
}

int64_t OsPlatReadRecords(int a_iFd, uint64_t a_u64Offset, size_t a_sizetStride, size_t a_sizetSkip,
                          uint32_t a_u32Records, void* a_pvData)
{
    // Also refuses a stride of 0, which keeps the modulo below from dividing by zero.
    if (a_sizetSkip >= a_sizetStride)
    {
        errno = EINVAL;
        return -1;
    }
    const size_t sizetData = a_sizetStride - a_sizetSkip;
    // The skipped bytes of every record are read into one scratch area and dropped.
    std::vector<char> vchSkip(a_sizetSkip);
    // A record with a skipped part needs two vectors, so with an IOV_MAX of 1024 one call takes
    // 512 records instead of 1024.
    const uint32_t u32PerCall = static_cast<uint32_t>(a_sizetSkip ? IOV_MAX / 2 : IOV_MAX);
    struct iovec aiovec[IOV_MAX];
    char* pchData = static_cast<char*>(a_pvData);
    int64_t i64Placed = 0;
    for (uint32_t u32Done = 0; u32Done < a_u32Records;)
    {
        uint32_t u32Records = std::min(a_u32Records - u32Done, u32PerCall);
        int iVectors = 0;
        for (uint32_t u32Record = 0; u32Record < u32Records; ++u32Record)
        {
            if (a_sizetSkip)
            {
                aiovec[iVectors++] = {vchSkip.data(), a_sizetSkip};
            }
            aiovec[iVectors++] = {pchData + static_cast<size_t>(u32Done + u32Record) * sizetData, sizetData};
        }
        ssize_t sszRead;
        do
        {
            sszRead = preadv(a_iFd, aiovec, iVectors, static_cast<off_t>(a_u64Offset + u32Done * a_sizetStride));
        } while (sszRead < 0 && errno == EINTR);
        if (sszRead < 0)
        {
            // Discards the count of earlier batches, although their data is already in the buffer.
            return -1;
        }
        // A read that ends inside a record's skipped part placed none of its data.
        size_t sizetRead = static_cast<size_t>(sszRead);
        size_t sizetPart = sizetRead % a_sizetStride;
        // With stride 10 and skip 4, a read of 27 bytes holds two whole records (12 bytes) and 7
        // bytes of a third, of which 3 are data: 15 placed.
        i64Placed += static_cast<int64_t>(sizetRead / a_sizetStride * sizetData +
                                          (sizetPart > a_sizetSkip ? sizetPart - a_sizetSkip : 0));
        if (sizetRead < u32Records * a_sizetStride)
        {
            return i64Placed; // the file's end
        }
        u32Done += u32Records;
    }
    return i64Placed;
}
