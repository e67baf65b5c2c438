/*
 * Reads, replaces and removes named blocks in the table at the end of a file. Each public call
 * opens the file itself and has ReadTableFd fetch the last 3,584 bytes and hand them to
 * OsPlatResourceParseTrailer, so no state lives between calls. A read then looks up the name and
 * copies that one range. A write edits a list of blocks in memory, streams content, blocks and a
 * rebuilt trailer into a COsPlatFileReplace, and commits only after every step has succeeded; the
 * old descriptor stays open throughout as the source of the bytes that are kept.
 */
#include "os_platresource.h"

#include "os_platerror.h"
#include "os_platfilereplace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{
// Closes a descriptor at the end of a scope.
class CFd
{
public:
    // Takes ownership of the descriptor. A negative one from a failed open is accepted and never
    // closed, so callers can wrap first and test afterwards.
    explicit CFd(int a_iFd) : m_iFd(a_iFd) {}
    ~CFd()
    {
        if (m_iFd >= 0)
        {
            close(m_iFd);
        }
    }
    // A copy would close the same descriptor twice, the second time perhaps one that had since
    // been reused.
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    int Get() const { return m_iFd; }

private:
    int m_iFd;
};

// All or nothing: loops over short reads until the full count has arrived. It uses pread, so the
// descriptor's file position neither matters nor moves. On false, errno holds the reason, which
// callers turn into the last error.
bool ReadAt(int a_iFd, void* a_pv, size_t a_sizet, uint64_t a_u64Offset)
{
    uint8_t* pu8 = static_cast<uint8_t*>(a_pv);
    while (a_sizet)
    {
        ssize_t ssizet = pread(a_iFd, pu8, a_sizet, static_cast<off_t>(a_u64Offset));
        if (ssizet < 0 && errno == EINTR)
        {
            continue;
        }
        if (ssizet <= 0)
        {
            if (ssizet == 0)
            {
                // End of file does not set errno, so without this the caller would report a stale
                // value.
                errno = EIO; // the file shrank under us
            }
            return false;
        }
        pu8 += ssizet;
        a_sizet -= static_cast<size_t>(ssizet);
        a_u64Offset += static_cast<uint64_t>(ssizet);
    }
    return true;
}

// Copies a range of one file to the end of the new file.
bool CopyRange(int a_iFdFrom, uint64_t a_u64Offset, uint64_t a_u64Size, COsPlatFileReplace* a_posplatfilereplace)
{
    // Copies in pieces of at most 64 KiB, so memory use does not grow with the file: 150,000 bytes
    // go as 65,536, 65,536 and 18,928.
    uint8_t au8[65536];
    while (a_u64Size)
    {
        size_t sizet = a_u64Size < sizeof(au8) ? static_cast<size_t>(a_u64Size) : sizeof(au8);
        if (!ReadAt(a_iFdFrom, au8, sizet, a_u64Offset) || !a_posplatfilereplace->WriteAll(au8, sizet))
        {
            return false;
        }
        a_u64Offset += sizet;
        a_u64Size -= sizet;
    }
    return true;
}

eosplatresource ReadTableFd(int a_iFd, OsPlatResourceTable* a_ptable)
{
    struct stat statFile;
    if (fstat(a_iFd, &statFile) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    uint64_t u64File = static_cast<uint64_t>(statFile.st_size);
    // Set before any check, so a file too short for a trailer already counts as pure content with
    // no slots.
    a_ptable->u64Content = u64File;
    a_ptable->vslot.clear();
    if (u64File < OS_PLATRESOURCE_TRAILER)
    {
        return OS_PLATRESOURCE_OK;
    }
    uint8_t au8Trailer[OS_PLATRESOURCE_TRAILER];
    if (!ReadAt(a_iFd, au8Trailer, sizeof(au8Trailer), u64File - OS_PLATRESOURCE_TRAILER))
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    OsPlatResourceParseTrailer(au8Trailer, u64File, a_ptable); // a damaged table reads as none
    return OS_PLATRESOURCE_OK;
}

bool NameFits(const char* a_szName)
{
    // The terminator needs one byte of the 32-byte field, so 31 bytes fit and 32 do not.
    return a_szName && a_szName[0] && std::strlen(a_szName) < OS_PLATRESOURCE_NAME;
}

// Index in the table's slot list of the name, or -1.
long FindSlot(const OsPlatResourceTable& a_table, const char* a_szName)
{
    // Position n in the list is slot 62 - n. If two names match, the one in the higher slot wins.
    for (size_t sizet = 0; sizet < a_table.vslot.size(); ++sizet)
    {
        if (strcasecmp(a_table.vslot[sizet].strName.c_str(), a_szName) == 0)
        {
            return static_cast<long>(sizet);
        }
    }
    return -1;
}

// A block of the new file: from the old file (offset, size) or new bytes.
struct Block
{
    // A null pvData means the bytes come from the old file at u64Offset; otherwise they are the
    // caller's memory and u64Offset is not used. The pointer is borrowed and must stay valid until
    // the block is written.
    std::string strName;
    uint64_t u64Offset;
    uint64_t u64Size;
    const void* pvData;
};
} // namespace

eosplatresource OsPlatResourceReadTable(const char* a_szPath, OsPlatResourceTable* a_ptable)
{
    if (!a_szPath || !a_ptable)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATRESOURCE_OPENFAILED;
    }
    CFd fd(open(a_szPath, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    return ReadTableFd(fd.Get(), a_ptable);
}

eosplatresource OsPlatResourceRead(const char* a_szPath, const char* a_szName, std::vector<uint8_t>* a_pvu8Data)
{
    if (!a_szPath || !a_szName || !a_pvu8Data)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATRESOURCE_OPENFAILED;
    }
    // Cleared first, so every later failure, including a name that is not found, leaves the caller
    // an empty vector.
    a_pvu8Data->clear();
    CFd fd(open(a_szPath, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    OsPlatResourceTable table;
    eosplatresource eosplatresult = ReadTableFd(fd.Get(), &table);
    if (eosplatresult != OS_PLATRESOURCE_OK)
    {
        return eosplatresult;
    }
    long lSlot = FindSlot(table, a_szName);
    if (lSlot < 0)
    {
        return OS_PLATRESOURCE_NOTFOUND;
    }
    const OsPlatResourceSlot& slot = table.vslot[static_cast<size_t>(lSlot)];
    // The table check has bounded this size by the trailer's start, so a corrupt size field cannot
    // ask for more memory than the file is long.
    a_pvu8Data->resize(static_cast<size_t>(slot.u64Size));
    // An empty block is a valid result, OK with no data, and needs no read.
    if (slot.u64Size && !ReadAt(fd.Get(), a_pvu8Data->data(), a_pvu8Data->size(), slot.u64Offset))
    {
        OsPlatSetLastErrorFromErrno();
        a_pvu8Data->clear();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    return OS_PLATRESOURCE_OK;
}

eosplatresource OsPlatResourceWrite(const char* a_szPath, const char* a_szName, const void* a_pvData,
                                    size_t a_sizetData)
{
    if (!a_szPath)
    {
        OsPlatSetLastError(OS_PLAT_ERROR_INVALID_PARAMETER);
        return OS_PLATRESOURCE_OPENFAILED;
    }
    if (!NameFits(a_szName))
    {
        return OS_PLATRESOURCE_BADNAME;
    }
    char szReal[PATH_MAX];
    // Resolved up front so that the replacement lands on the real file and not on the link
    // pointing to it.
    if (!realpath(a_szPath, szReal))
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    CFd fdOld(open(szReal, O_RDONLY | O_CLOEXEC));
    struct stat statOld;
    if (fdOld.Get() < 0 || fstat(fdOld.Get(), &statOld) != 0)
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_OPENFAILED;
    }
    OsPlatResourceTable table;
    eosplatresource eosplatresult = ReadTableFd(fdOld.Get(), &table);
    if (eosplatresult != OS_PLATRESOURCE_OK)
    {
        return eosplatresult;
    }

    // The new table, in slot order 62, 61, ...
    std::vector<Block> vblock;
    for (const OsPlatResourceSlot& slot : table.vslot)
    {
        vblock.push_back({slot.strName, slot.u64Offset, slot.u64Size, nullptr});
    }
    long lSlot = FindSlot(table, a_szName);
    // A null pointer or a zero length both ask for removal.
    bool blData = a_pvData && a_sizetData;
    if (blData)
    {
        if (lSlot >= 0)
        {
            // Changed in place to keep the slot. This branch comes before the slot count test, so
            // replacing still works with all 62 in use.
            vblock[static_cast<size_t>(lSlot)].pvData = a_pvData;
            vblock[static_cast<size_t>(lSlot)].u64Size = a_sizetData;
        }
        else if (vblock.size() >= OS_PLATRESOURCE_SLOTS)
        {
            return OS_PLATRESOURCE_NOFREESLOTS;
        }
        else
        {
            vblock.push_back({a_szName, 0, a_sizetData, a_pvData});
        }
    }
    else if (lSlot >= 0)
    {
        // Later blocks move up one position, which keeps the slots free of gaps as the table check
        // demands.
        vblock.erase(vblock.begin() + lSlot);
    }
    else
    {
        return OS_PLATRESOURCE_OK; // nothing to remove
    }

    // The new file: content, blocks in slot order, then the trailer.
    COsPlatFileReplace osplatfilereplace;
    // Begins with owner-only access; the old file's mode is applied just before the commit.
    if (!osplatfilereplace.Begin(szReal, 0600))
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_WRITEFAILED;
    }
    OsPlatResourceTable tableNew{table.u64Content, {}};
    bool blOk = CopyRange(fdOld.Get(), 0, table.u64Content, &osplatfilereplace);
    // Offsets are assigned afresh while copying. With 1,000 bytes of content and blocks of 10 and
    // 20, the blocks land at 1,000 and 1,010 and the trailer at 1,030. Removing the first puts the
    // other at 1,000, though it is still read from 1,010 in the old file.
    uint64_t u64Offset = table.u64Content;
    for (size_t sizet = 0; blOk && sizet < vblock.size(); ++sizet)
    {
        const Block& block = vblock[sizet];
        blOk = block.pvData ? osplatfilereplace.WriteAll(block.pvData, static_cast<size_t>(block.u64Size))
                            : CopyRange(fdOld.Get(), block.u64Offset, block.u64Size, &osplatfilereplace);
        tableNew.vslot.push_back({block.strName, u64Offset, block.u64Size});
        u64Offset += block.u64Size;
    }
    // With no blocks left the trailer is omitted, and the new file is exactly the old content.
    if (blOk && !vblock.empty())
    {
        uint8_t au8Trailer[OS_PLATRESOURCE_TRAILER];
        blOk = OsPlatResourceBuildTrailer(tableNew, au8Trailer) &&
               osplatfilereplace.WriteAll(au8Trailer, sizeof(au8Trailer));
    }
    // The order matters: the mode is set after the last write, since writing can clear set-user-ID
    // bits, and before Commit, so the file never appears under its name with the wrong mode. The
    // mask drops the file type bits of st_mode.
    if (!blOk || fchmod(osplatfilereplace.Fd(), statOld.st_mode & 07777) != 0 || !osplatfilereplace.Commit())
    {
        OsPlatSetLastErrorFromErrno();
        return OS_PLATRESOURCE_WRITEFAILED;
    }
    return OS_PLATRESOURCE_OK;
}
