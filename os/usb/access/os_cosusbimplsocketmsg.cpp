// Framing of the network pipes' messages; see os_cosusbimplsocketmsg.h.
#include "os_cosusbimplsocketmsg.h"

#include <algorithm>

namespace
{
// Shifting instead of copying memory gives little-endian bytes on any host: 272, or 0x110, is
// stored as 10 01 00 00.
void PutU32(uint8_t* a_pb, uint32_t a_u32)
{
    for (int iByte = 0; iByte < 4; ++iByte)
    {
        a_pb[iByte] = static_cast<uint8_t>(a_u32 >> (8 * iByte));
    }
}

// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more shifted
// by 24 would run into the sign bit.
uint32_t GetU32(const uint8_t* a_pb)
{
    return static_cast<uint32_t>(a_pb[0]) | (static_cast<uint32_t>(a_pb[1]) << 8) |
           (static_cast<uint32_t>(a_pb[2]) << 16) | (static_cast<uint32_t>(a_pb[3]) << 24);
}

uint16_t GetU16(const uint8_t* a_pb)
{
    return static_cast<uint16_t>(a_pb[0] | (a_pb[1] << 8));
}

// Reads until the count has arrived, each read asking for what is missing.
// A read that brings nothing though it reports success counts as a lost
// connection, so a misbehaving connection cannot spin here.
EOSSTS ReadAll(OsUsbSocketReader* a_posusbsocketreader, uint8_t* a_pb, uint32_t a_u32Count, uint32_t* a_pu32Got)
{
    *a_pu32Got = 0;
    while (*a_pu32Got < a_u32Count)
    {
        uint32_t u32Received = 0;
        EOSSTS eossts = a_posusbsocketreader->Read(a_pb + *a_pu32Got, a_u32Count - *a_pu32Got, &u32Received);
        // A reader reporting more than was asked must not push the offset past the buffer or make
        // the remaining count wrap.
        u32Received = std::min(u32Received, a_u32Count - *a_pu32Got);
        *a_pu32Got += u32Received;
        // The bytes are counted before the status is looked at, so data that arrived with a
        // failure still shows in the count.
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        if (u32Received == 0)
        {
            return OS_STS_DISCONNECTED;
        }
    }
    return OS_STS_SUCCESS;
}
} // namespace

// The caller must bound the data length, as SocketWrite does, so that adding 16 cannot wrap. Data
// of 100 bytes gives a total of 116.
void OsUsbSocketHeaderPack(uint8_t a_abHeader[OS_USBSOCKET_HEADERSIZE], uint32_t a_u32DataLength, uint32_t a_u32LockId)
{
    PutU32(a_abHeader, a_u32DataLength + OS_USBSOCKET_HEADERSIZE);
    a_abHeader[4] = static_cast<uint8_t>(OS_USBSOCKET_VERSION);
    a_abHeader[5] = static_cast<uint8_t>(OS_USBSOCKET_VERSION >> 8);
    a_abHeader[6] = static_cast<uint8_t>(OS_USBSOCKET_HEADERSIZE);
    a_abHeader[7] = static_cast<uint8_t>(OS_USBSOCKET_HEADERSIZE >> 8);
    PutU32(a_abHeader + 8, 0);
    PutU32(a_abHeader + 12, a_u32LockId);
}

void OsUsbSocketHeaderUnpack(const uint8_t a_abHeader[OS_USBSOCKET_HEADERSIZE], OsUsbSocketHeader* a_posusbsocketheader)
{
    a_posusbsocketheader->ulTotalLength = GetU32(a_abHeader);
    a_posusbsocketheader->usVersion = GetU16(a_abHeader + 4);
    a_posusbsocketheader->usHeaderLength = GetU16(a_abHeader + 6);
    a_posusbsocketheader->ulReserved = GetU32(a_abHeader + 8);
    a_posusbsocketheader->ulLockId = GetU32(a_abHeader + 12);
}

// A total below the header length is refused because the subtraction would wrap: 10 - 16 would
// give 4294967290. A total of 120 with a header length of 20 gives 100 data bytes, and a refused
// header leaves the length at 0.
EOSSTS OsUsbSocketHeaderCheck(const OsUsbSocketHeader& a_osusbsocketheader, uint32_t* a_pu32DataLength)
{
    *a_pu32DataLength = 0;
    if (a_osusbsocketheader.usHeaderLength < OS_USBSOCKET_HEADERSIZE ||
        a_osusbsocketheader.usHeaderLength > OS_USBSOCKET_MAXHEADER ||
        a_osusbsocketheader.ulTotalLength < a_osusbsocketheader.usHeaderLength ||
        a_osusbsocketheader.ulTotalLength > OS_USBSOCKET_MAXTOTAL)
    {
        return OS_STS_DISCONNECTED;
    }
    *a_pu32DataLength = a_osusbsocketheader.ulTotalLength - a_osusbsocketheader.usHeaderLength;
    return OS_STS_SUCCESS;
}

EOSSTS OsUsbSocketReadHeader(OsUsbSocketReader* a_posusbsocketreader, OsUsbSocketHeader* a_posusbsocketheader,
                             uint32_t* a_pu32DataLength, bool* a_pblProtocolError)
{
    *a_pu32DataLength = 0;
    *a_pblProtocolError = false;
    uint8_t abHeader[OS_USBSOCKET_HEADERSIZE] = {};
    uint32_t u32Got = 0;
    EOSSTS eossts = ReadAll(a_posusbsocketreader, abHeader, sizeof(abHeader), &u32Got);
    if (eossts != OS_STS_SUCCESS)
    {
        return eossts;
    }
    OsUsbSocketHeaderUnpack(abHeader, a_posusbsocketheader);
    // A refused header and a closed peer both return OS_STS_DISCONNECTED. The flag tells them
    // apart, and SocketRead needs it so that a bad header is not mapped to busy.
    if (OsUsbSocketHeaderCheck(*a_posusbsocketheader, a_pu32DataLength) != OS_STS_SUCCESS)
    {
        *a_pblProtocolError = true;
        return OS_STS_DISCONNECTED;
    }
    // A header length of 24 leaves 8 bytes to drop before the data; 16 leaves none and reads
    // nothing. The check above keeps the difference from going negative.
    return OsUsbSocketDrop(a_posusbsocketreader, a_posusbsocketheader->usHeaderLength - OS_USBSOCKET_HEADERSIZE);
}

// With 100 data bytes and a 60-byte buffer, the first call delivers 60 and carries 40. The second
// reads no header, delivers those 40, reports blOversize and clears the carry.
EOSSTS OsUsbSocketReadMessage(OsUsbSocketReader* a_posusbsocketreader, OsUsbSocketCarry* a_posusbsocketcarry,
                              void* a_pvBuffer, uint32_t a_u32Size, bool a_blSingleRead,
                              OsUsbSocketReadResult* a_posusbsocketreadresult)
{
    *a_posusbsocketreadresult = OsUsbSocketReadResult{};
    uint32_t u32Available = 0;
    if (a_posusbsocketcarry->blCarry)
    {
        u32Available = a_posusbsocketcarry->osusbsocketheader.ulTotalLength;
        a_posusbsocketreadresult->blOversize = a_u32Size > u32Available;
    }
    else
    {
        OsUsbSocketHeader osusbsocketheader{};
        EOSSTS eossts = OsUsbSocketReadHeader(a_posusbsocketreader, &osusbsocketheader, &u32Available,
                                              &a_posusbsocketreadresult->blProtocolError);
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
        a_posusbsocketreadresult->blNewHeader = true;
        a_posusbsocketreadresult->u32LockId = osusbsocketheader.ulLockId;
        a_posusbsocketcarry->osusbsocketheader = osusbsocketheader;
    }
    a_posusbsocketreadresult->u32Available = u32Available;
    // Bounded by the buffer and by the message, so a read neither overruns the caller's memory nor
    // takes bytes of the next header. If this is 0, no data is read and the call succeeds.
    uint32_t u32Wanted = std::min(a_u32Size, u32Available);
    uint32_t u32Got = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (u32Wanted > 0 && a_blSingleRead)
    {
        eossts = a_posusbsocketreader->Read(a_pvBuffer, u32Wanted, &u32Got);
        u32Got = std::min(u32Got, u32Wanted);
        if (eossts == OS_STS_SUCCESS && u32Got == 0)
        {
            eossts = OS_STS_DISCONNECTED;
        }
    }
    else if (u32Wanted > 0)
    {
        eossts = ReadAll(a_posusbsocketreader, static_cast<uint8_t*>(a_pvBuffer), u32Wanted, &u32Got);
    }
    a_posusbsocketreadresult->u32Received = u32Got;
    // What stays unread of the message is carried to the next read.
    a_posusbsocketcarry->osusbsocketheader.ulTotalLength = u32Available - u32Got;
    // This also runs after a failed data read: 30 of 100 bytes followed by a time-out leaves 70
    // carried.
    a_posusbsocketcarry->blCarry = u32Available > u32Got ? 1 : 0;
    return eossts;
}

// Takes at most 4096 bytes at a time: 10000 go as 4096, 4096 and 1808. ReadAll either delivers a
// whole piece or fails, so the loop reaches 0 or returns.
EOSSTS OsUsbSocketDrop(OsUsbSocketReader* a_posusbsocketreader, uint32_t a_u32Count)
{
    uint8_t abScratch[4096];
    while (a_u32Count > 0)
    {
        uint32_t u32Got = 0;
        EOSSTS eossts = ReadAll(a_posusbsocketreader, abScratch,
                                std::min<uint32_t>(a_u32Count, static_cast<uint32_t>(sizeof(abScratch))), &u32Got);
        a_u32Count -= u32Got;
        if (eossts != OS_STS_SUCCESS)
        {
            return eossts;
        }
    }
    return OS_STS_SUCCESS;
}
