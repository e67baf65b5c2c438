// The resource trailer as bytes: checking one read from a file and building
// a new one. Pure functions on memory: no file, log or allocation other than
// the table's own, so that hostile trailers can be checked in isolation.
#include "os_platresource.h"

#include <cstring>

namespace
{
static_assert(OS_PLATRESOURCE_TRAILER == 3584);
static_assert(sizeof(OS_PLATRESOURCE_MARKER) - 1 == 9);

constexpr size_t s_sizetMarkerRecord = OS_PLATRESOURCE_RECORDS - 1;
constexpr size_t s_sizetOffsetField = 32;
constexpr size_t s_sizetSizeField = 40;

uint64_t GetU64(const uint8_t* a_pu8)
{
    uint64_t u64 = 0;
    for (int i = 7; i >= 0; --i)
    {
        u64 = (u64 << 8) | a_pu8[i];
    }
    return u64;
}

void PutU64(uint8_t* a_pu8, uint64_t a_u64)
{
    for (int i = 0; i < 8; ++i)
    {
        a_pu8[i] = static_cast<uint8_t>(a_u64 >> (8 * i));
    }
}

// Byte offset of record n (0..63) inside the trailer.
size_t RecordOffset(size_t a_sizetRecord)
{
    return a_sizetRecord * OS_PLATRESOURCE_RECORD;
}

bool AllZero(const uint8_t* a_pu8, size_t a_sizet)
{
    for (size_t sizet = 0; sizet < a_sizet; ++sizet)
    {
        if (a_pu8[sizet])
        {
            return false;
        }
    }
    return true;
}
} // namespace

bool OsPlatResourceParseTrailer(const uint8_t* a_pu8Trailer, uint64_t a_u64File, OsPlatResourceTable* a_ptable)
{
    if (!a_ptable)
    {
        return false;
    }
    a_ptable->u64Content = a_u64File;
    a_ptable->vslot.clear();
    if (!a_pu8Trailer || a_u64File < OS_PLATRESOURCE_TRAILER ||
        std::memcmp(a_pu8Trailer + RecordOffset(s_sizetMarkerRecord), OS_PLATRESOURCE_MARKER,
                    sizeof(OS_PLATRESOURCE_MARKER) - 1) != 0)
    {
        return false;
    }
    // Every offset and size below is compared in 64 bits against the start of
    // the trailer, never added first: a sum could wrap around and pass.
    const uint64_t u64TrailerStart = a_u64File - OS_PLATRESOURCE_TRAILER;
    OsPlatResourceTable table{0, {}};
    bool blEnded = false;
    uint64_t u64Next = 0;
    for (size_t sizetSlot = OS_PLATRESOURCE_SLOTS; sizetSlot >= 1; --sizetSlot)
    {
        const uint8_t* pu8Slot = a_pu8Trailer + RecordOffset(sizetSlot);
        if (blEnded || !pu8Slot[0])
        {
            // Everything after the first empty slot must be empty too.
            if (!AllZero(pu8Slot, OS_PLATRESOURCE_RECORD))
            {
                return false;
            }
            blEnded = true;
            continue;
        }
        if (!std::memchr(pu8Slot, 0, OS_PLATRESOURCE_NAME))
        {
            return false;
        }
        const uint64_t u64Offset = GetU64(pu8Slot + s_sizetOffsetField);
        const uint64_t u64Size = GetU64(pu8Slot + s_sizetSizeField);
        if (table.vslot.empty())
        {
            table.u64Content = u64Offset;
            u64Next = u64Offset;
        }
        // Blocks lie back to back, start no later than the trailer and never
        // reach into it.
        if (u64Offset != u64Next || u64Offset > u64TrailerStart || u64Size > u64TrailerStart - u64Offset)
        {
            return false;
        }
        u64Next = u64Offset + u64Size;
        table.vslot.push_back({std::string(reinterpret_cast<const char*>(pu8Slot)), u64Offset, u64Size});
    }
    if (table.vslot.empty() || u64Next != u64TrailerStart)
    {
        return false;
    }
    *a_ptable = std::move(table);
    return true;
}

bool OsPlatResourceBuildTrailer(const OsPlatResourceTable& a_table, uint8_t* a_pu8Trailer)
{
    if (!a_pu8Trailer || a_table.vslot.empty() || a_table.vslot.size() > OS_PLATRESOURCE_SLOTS)
    {
        return false;
    }
    std::memset(a_pu8Trailer, 0, OS_PLATRESOURCE_TRAILER);
    for (size_t sizet = 0; sizet < a_table.vslot.size(); ++sizet)
    {
        const OsPlatResourceSlot& slot = a_table.vslot[sizet];
        if (slot.strName.empty() || slot.strName.size() >= OS_PLATRESOURCE_NAME)
        {
            return false;
        }
        uint8_t* pu8Slot = a_pu8Trailer + RecordOffset(OS_PLATRESOURCE_SLOTS - sizet);
        std::memcpy(pu8Slot, slot.strName.data(), slot.strName.size());
        PutU64(pu8Slot + s_sizetOffsetField, slot.u64Offset);
        PutU64(pu8Slot + s_sizetSizeField, slot.u64Size);
    }
    std::memcpy(a_pu8Trailer + RecordOffset(s_sizetMarkerRecord), OS_PLATRESOURCE_MARKER,
                sizeof(OS_PLATRESOURCE_MARKER) - 1);
    return true;
}
