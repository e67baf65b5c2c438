// Resource tables of any content. The input is a claimed file size (8 bytes,
// little-endian) and then a file's bytes:
//  - the trailer checker, given the file's last trailer-length bytes and the
//    claimed size, accepts only tables whose every block lies between the
//    content's end and the trailer's start, back to back, and builds them
//    back to the same table; what it refuses reads as no table at all;
//  - the file itself, read and written through the resource calls: reading
//    stays inside the file, and a write keeps the file's bytes in front and
//    gives a table that reads back.
#include "os_platresource.h"
#include "tqv_fuzzfolder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
void CheckTrailer(const uint8_t* a_pu8Trailer, uint64_t a_u64File)
{
    OsPlatResourceTable table;
    if (!OsPlatResourceParseTrailer(a_pu8Trailer, a_u64File, &table))
    {
        if (table.u64Content != a_u64File || !table.vslot.empty())
        {
            std::abort();
        }
        return;
    }
    if (a_u64File < OS_PLATRESOURCE_TRAILER || table.vslot.empty() || table.vslot.size() > OS_PLATRESOURCE_SLOTS)
    {
        std::abort();
    }
    const uint64_t u64TrailerStart = a_u64File - OS_PLATRESOURCE_TRAILER;
    uint64_t u64Next = table.u64Content;
    for (const OsPlatResourceSlot& slot : table.vslot)
    {
        if (slot.strName.empty() || slot.strName.size() >= OS_PLATRESOURCE_NAME || slot.u64Offset != u64Next ||
            slot.u64Offset > u64TrailerStart || slot.u64Size > u64TrailerStart - slot.u64Offset)
        {
            std::abort();
        }
        u64Next = slot.u64Offset + slot.u64Size;
    }
    if (u64Next != u64TrailerStart)
    {
        std::abort();
    }
    std::vector<uint8_t> vu8Built(OS_PLATRESOURCE_TRAILER);
    OsPlatResourceTable tableBack;
    if (!OsPlatResourceBuildTrailer(table, vu8Built.data()) ||
        !OsPlatResourceParseTrailer(vu8Built.data(), a_u64File, &tableBack) ||
        tableBack.u64Content != table.u64Content || tableBack.vslot.size() != table.vslot.size())
    {
        std::abort();
    }
    for (size_t sizet = 0; sizet < table.vslot.size(); ++sizet)
    {
        const OsPlatResourceSlot& slot = table.vslot[sizet];
        const OsPlatResourceSlot& slotBack = tableBack.vslot[sizet];
        if (slot.strName != slotBack.strName || slot.u64Offset != slotBack.u64Offset ||
            slot.u64Size != slotBack.u64Size)
        {
            std::abort();
        }
    }
}

// Writes sweep their folder for leftovers: a private one keeps that quick.
const std::string& Folder()
{
    return TqvFuzzFolder("tqv_fuzz_resource");
}

void CheckFile(const uint8_t* a_pu8File, size_t a_sizetFile)
{
    const std::string strPath = Folder() + "/file.bin";
    const std::string strFile(reinterpret_cast<const char*>(a_pu8File), a_sizetFile);
    FILE* pfile = std::fopen(strPath.c_str(), "wb");
    if (!pfile)
    {
        return;
    }
    bool blWritten = std::fwrite(strFile.data(), 1, strFile.size(), pfile) == strFile.size();
    if (std::fclose(pfile) != 0 || !blWritten)
    {
        unlink(strPath.c_str());
        return;
    }
    OsPlatResourceTable table;
    if (OsPlatResourceReadTable(strPath.c_str(), &table) != OS_PLATRESOURCE_OK || table.u64Content > a_sizetFile)
    {
        std::abort();
    }
    for (const OsPlatResourceSlot& slot : table.vslot)
    {
        std::vector<uint8_t> vu8;
        if (OsPlatResourceRead(strPath.c_str(), slot.strName.c_str(), &vu8) != OS_PLATRESOURCE_OK ||
            slot.u64Offset + vu8.size() > a_sizetFile)
        {
            std::abort();
        }
    }
    // A write succeeds on any readable file unless all slots are taken by
    // other names, keeps the file's own content in front and reads back.
    eosplatresource eosplatresult = OsPlatResourceWrite(strPath.c_str(), "FUZZ", "x", 1);
    if (eosplatresult == OS_PLATRESOURCE_NOFREESLOTS && table.vslot.size() == OS_PLATRESOURCE_SLOTS)
    {
        unlink(strPath.c_str());
        return;
    }
    if (eosplatresult != OS_PLATRESOURCE_OK)
    {
        std::abort();
    }
    std::vector<uint8_t> vu8;
    OsPlatResourceTable tableAfter;
    if (OsPlatResourceRead(strPath.c_str(), "FUZZ", &vu8) != OS_PLATRESOURCE_OK || vu8 != std::vector<uint8_t>{'x'} ||
        OsPlatResourceReadTable(strPath.c_str(), &tableAfter) != OS_PLATRESOURCE_OK ||
        tableAfter.u64Content != table.u64Content)
    {
        std::abort();
    }
    unlink(strPath.c_str());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizetData)
{
    if (a_sizetData < 8)
    {
        return 0;
    }
    uint64_t u64Claimed = 0;
    for (int i = 7; i >= 0; --i)
    {
        u64Claimed = (u64Claimed << 8) | a_pu8Data[i];
    }
    const uint8_t* pu8File = a_pu8Data + 8;
    const size_t sizetFile = a_sizetData - 8;
    if (sizetFile >= OS_PLATRESOURCE_TRAILER)
    {
        const uint8_t* pu8Trailer = pu8File + sizetFile - OS_PLATRESOURCE_TRAILER;
        CheckTrailer(pu8Trailer, u64Claimed);
        CheckTrailer(pu8Trailer, sizetFile);
    }
    CheckFile(pu8File, sizetFile);
    return 0;
}
