// The byte coders of the compression container: move-to-front and the
// run-length coder (os_cosfilecompress.h gives its control codes). Both run
// in one pass without allocation; every write is checked against the
// capacity the caller gives, which for packing is also how the container
// writer learns that a block does not shrink.
#include "os_cosfilecompress.h"

#include "os_coslog.h"

#include <cstring>

namespace
{
// The list of byte values in their order of last use, the most recent first.
class CMoveToFrontList
{
public:
    CMoveToFrontList()
    {
        for (uint32_t u32 = 0; u32 < 256; ++u32)
        {
            m_au8List[u32] = static_cast<uint8_t>(u32);
        }
    }

    // Position of the byte in the list.
    uint8_t Find(uint8_t a_u8Byte) const
    {
        // After sorting, most bytes are among the last few used.
        for (uint8_t u8 = 0; u8 < 8; ++u8)
        {
            if (m_au8List[u8] == a_u8Byte)
            {
                return u8;
            }
        }
        return static_cast<uint8_t>(static_cast<const uint8_t*>(std::memchr(m_au8List, a_u8Byte, 256)) - m_au8List);
    }

    // Moves the entry at the position to the front (those before it one
    // place back) and answers it.
    uint8_t ToFront(uint8_t a_u8Position)
    {
        const uint8_t u8Byte = m_au8List[a_u8Position];
        if (a_u8Position != 0)
        {
            std::memmove(m_au8List + 1, m_au8List, a_u8Position);
            m_au8List[0] = u8Byte;
        }
        return u8Byte;
    }

private:
    uint8_t m_au8List[256];
};

bool HasRoom(uint32_t a_u32Capacity, uint32_t a_u32Length)
{
    if (a_u32Capacity < a_u32Length)
    {
        OS_LOG(OS_LOG_WARNING, "Output buffer is too small...");
        return false;
    }
    return true;
}
} // namespace

EOSSTS COsFileCompress::MoveToFront(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                    uint32_t a_u32Length)
{
    if (!HasRoom(a_u32Capacity, a_u32Length))
    {
        return OS_STS_FAILURE;
    }
    CMoveToFrontList list;
    for (uint32_t u32 = 0; u32 < a_u32Length; ++u32)
    {
        const uint8_t u8Position = list.Find(a_pu8Source[u32]);
        list.ToFront(u8Position);
        a_pu8Destination[u32] = u8Position;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileCompress::UnmoveToFront(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                      uint32_t a_u32Length)
{
    if (!HasRoom(a_u32Capacity, a_u32Length))
    {
        return OS_STS_FAILURE;
    }
    CMoveToFrontList list;
    for (uint32_t u32 = 0; u32 < a_u32Length; ++u32)
    {
        a_pu8Destination[u32] = list.ToFront(a_pu8Source[u32]);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsFileCompress::PackBits(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                 uint32_t a_u32Length, uint32_t* a_pu32Packed)
{
    // A control byte is written only when a literal or a run goes behind it,
    // so an empty one at the end never takes room: what does not fit the
    // capacity is a failure, whatever the coder would drop afterwards.
    const uint8_t* pu8 = a_pu8Source;
    uint32_t u32Control = 0;
    bool blPending = true; // the current control byte is a new 0 not yet written
    uint32_t u32Write = 0;
    uint32_t u32Read = 0;
    while (u32Read < a_u32Length)
    {
        if (u32Read + 2 < a_u32Length && pu8[u32Read] == pu8[u32Read + 1] && pu8[u32Read] == pu8[u32Read + 2])
        {
            // A run gets its own control byte, counting 2 to 127 copies.
            if (a_u32Capacity - u32Write < 2)
            {
                return OS_STS_FAILURE;
            }
            uint32_t u32Code = 129;
            u32Control = u32Write;
            a_pu8Destination[u32Write + 1] = pu8[u32Read++];
            u32Write += 2;
            while (u32Read + 1 < a_u32Length && u32Code < 255 && pu8[u32Read] == pu8[u32Read + 1])
            {
                ++u32Code;
                ++u32Read;
            }
            a_pu8Destination[u32Control] = static_cast<uint8_t>(u32Code);
            blPending = true;
            continue;
        }
        if (blPending)
        {
            if (u32Write >= a_u32Capacity)
            {
                return OS_STS_FAILURE;
            }
            u32Control = u32Write++;
            a_pu8Destination[u32Control] = 0;
            blPending = false;
        }
        if (u32Write >= a_u32Capacity)
        {
            return OS_STS_FAILURE;
        }
        a_pu8Destination[u32Write++] = pu8[u32Read++];
        blPending = ++a_pu8Destination[u32Control] == 127;
    }
    *a_pu32Packed = u32Write;
    return OS_STS_SUCCESS;
}

EOSSTS COsFileCompress::UnpackBits(uint8_t* a_pu8Destination, uint32_t a_u32Capacity, const uint8_t* a_pu8Source,
                                   uint32_t a_u32Packed, uint32_t* a_pu32Unpacked)
{
    uint32_t u32Read = 0;
    uint32_t u32Write = 0;
    // A control byte in the last position has nothing behind it and is ignored.
    while (u32Read + 1 < a_u32Packed)
    {
        const uint32_t u32Code = a_pu8Source[u32Read++];
        if (u32Code == 0)
        {
            continue;
        }
        if (u32Code < 128)
        {
            // Literals that run past the packed data, or past the capacity.
            if (u32Code > a_u32Packed - u32Read || u32Code > a_u32Capacity - u32Write)
            {
                OS_LOG(OS_LOG_ERROR, "PackBits failed: error unpacking...");
                return OS_STS_FAILURE;
            }
            std::memcpy(a_pu8Destination + u32Write, a_pu8Source + u32Read, u32Code);
            u32Write += u32Code;
            u32Read += u32Code;
            continue;
        }
        const uint8_t u8Byte = a_pu8Source[u32Read++];
        if (u32Code == 128)
        {
            continue;
        }
        const uint32_t u32Count = u32Code - 128;
        if (u32Count > a_u32Capacity - u32Write)
        {
            OS_LOG(OS_LOG_ERROR, "PackBits failed: error unpacking...");
            return OS_STS_FAILURE;
        }
        std::memset(a_pu8Destination + u32Write, u8Byte, u32Count);
        u32Write += u32Count;
    }
    *a_pu32Unpacked = u32Write;
    return OS_STS_SUCCESS;
}
